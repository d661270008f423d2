#!/usr/bin/env bash
# Fuzzes one target with clang's libFuzzer: tests/fuzz/run.sh NAME SECONDS
# The corpus grows in tests/fuzz/corpus/NAME (not committed); the seeds in
# tests/fuzz/NAME are read as well. Crashes land in build/fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
name=${1:?usage: run.sh NAME SECONDS}
seconds=${2:-60}
dir="$root/build/fuzz"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "run.sh: fuzzing needs clang with libFuzzer: apt-get install clang" >&2
  exit 2
fi
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_FUZZ=ON >/dev/null
fi
cmake --build "$dir" --target "fuzz_$name"
corpus="$root/tests/fuzz/corpus/$name"
mkdir -p "$corpus"
cd "$dir"
exec "$dir/bin/fuzz_$name" -max_total_time="$seconds" -max_len=4096 "$corpus" "$root/tests/fuzz/$name"
