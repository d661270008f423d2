#!/usr/bin/env bash
# Fuzzes with clang's libFuzzer (AddressSanitizer and UBSan built in):
#   tests/fuzz/run.sh NAME SECONDS                   one target
#   tests/fuzz/run.sh --all SECONDS [--jobs N] [NAME...]
#                                                    every target (or the named
#                                                    ones), N at a time (default 4)
# Each corpus grows in tests/fuzz/corpus/NAME (not committed) and is kept
# between runs; the seeds in tests/fuzz/NAME are read as well. Crash, leak,
# time-out and out-of-memory inputs land in build/fuzz/artifacts/NAME/, the
# output in build/fuzz/logs/NAME.log. A summary line per target follows the
# run (seconds run, executions, new corpus entries, corpus size, inputs
# left, the fuzzer's exit status); run.sh exits 1 when any target left such
# an input or failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/build/fuzz"
usage="usage: run.sh NAME SECONDS | run.sh --all SECONDS [--jobs N] [NAME...]"

all=0
jobs=4
if [ "${1:-}" = "--all" ]; then
  all=1
  shift
fi
seconds=${1:?$usage}
shift
names=()
if [ "$all" = 0 ]; then
  names=("$seconds")
  seconds=${1:-60}
  shift || true
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=${2:?$usage}; shift 2 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
case "$seconds$jobs" in
  *[!0-9]*) echo "$usage" >&2; exit 2 ;;
esac
if [ ${#names[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = replay_main ] || names+=("$name")
  done
fi
for name in "${names[@]}"; do
  if [ ! -f "$root/tests/fuzz/$name.cpp" ]; then
    echo "run.sh: no fuzz target $name" >&2
    exit 2
  fi
done

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run.sh: fuzzing needs clang with libFuzzer: apt-get install clang" >&2
  exit 2
fi
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_FUZZ=ON >/dev/null
fi
cmake --build "$dir" -j "${VORN_BUILD_JOBS:-6}" --target "${names[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p "$dir/logs"

# One target for its time; the log gets the wall-clock seconds at its end.
fuzz_one() {
  local name=$1 corpus="$root/tests/fuzz/corpus/$1" art="$dir/artifacts/$1/"
  mkdir -p "$corpus" "$art"
  local start=$SECONDS rc=0
  (cd "$dir" && exec "$dir/bin/fuzz_$name" -max_total_time="$seconds" -max_len=4096 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$art" "$corpus" \
      "$root/tests/fuzz/$name") >"$dir/logs/$name.log" 2>&1 || rc=$?
  echo "run.sh: wall seconds $((SECONDS - start)) exit $rc" >>"$dir/logs/$name.log"
}

summary() {
  local name=$1 log="$dir/logs/$1.log"
  local ran code execs added corpus found
  ran=$(sed -n 's/^run.sh: wall seconds \([0-9]*\).*/\1/p' "$log")
  code=$(sed -n 's/^run.sh: wall seconds [0-9]* exit \([0-9]*\)$/\1/p' "$log")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  corpus=$(find "$root/tests/fuzz/corpus/$name" -type f | wc -l)
  found=$(find "$dir/artifacts/$name" -type f -newer "$stamp" | wc -l)
  printf '%-24s %6ss %12s %8s %8s %6s %5s\n' "$name" "${ran:-?}" "${execs:-?}" "${added:-?}" \
    "$corpus" "$found" "${code:-?}"
  [ "$found" = 0 ] && [ "${code:-1}" = 0 ]
}

stamp=$(mktemp "$dir/run-stamp.XXXXXX")
trap 'rm -f "$stamp"' EXIT
if [ "$all" = 0 ]; then
  fuzz_one "${names[0]}" &
  tail -n +1 --pid=$! -F "$dir/logs/${names[0]}.log" 2>/dev/null || true
  wait
else
  running=0
  for name in "${names[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "run.sh: fuzzing $name for ${seconds}s"
    fuzz_one "$name" &
    running=$((running + 1))
  done
  wait
fi

printf '%-24s %7s %12s %8s %8s %6s %5s\n' target "ran" executions "new" corpus found exit
status=0
for name in "${names[@]}"; do
  summary "$name" || status=1
done
if [ "$status" != 0 ]; then
  echo "run.sh: inputs that failed are in $dir/artifacts/NAME/, the output in $dir/logs/" >&2
fi
exit "$status"
