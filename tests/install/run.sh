#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds and runs a small C
# program against the installed tree: through pkg-config, and through the
# CMake package with both libraries. Also checks the layout and the shared
# library's exports. Arguments: the build folder, then flags the compiler
# needs for this configuration (the sanitizer flags in the asan build).
set -euo pipefail
build=$1
extra=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

# Layout (the library folder is lib/ or a multiarch one below it).
pc=$(find "$prefix" -name vorn.pc -path '*/pkgconfig/*' | head -1)
[ -n "$pc" ] || { echo "not installed: vorn.pc" >&2; exit 1; }
lib=${pc%/pkgconfig/vorn.pc}
lib=${lib#"$prefix"/}
for f in bin/vorn include/vorn/vorn.h "$lib/libvorn.a" "$lib/libvornplatform.a" \
         "$lib/libvorn.so" "$lib/cmake/vorn/vornConfig.cmake" \
         share/doc/vorn/ssl-certificates.md share/doc/vorn/design.md; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
"$prefix/bin/vorn" --version | head -1

# The shared library exports exactly the functions the public headers declare.
declared=$(grep -ohE '\bvorn_[a-z0-9_]+[[:space:]]*\(' "$prefix"/include/vorn/*.h |
           tr -d '( \t' | sort -u)
exported=$(nm -D --defined-only "$prefix/$lib/libvorn.so" | awk '{print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "exports differ from the public declarations (< declared, > exported):" >&2
  diff <(echo "$declared") <(echo "$exported") >&2 || true
  exit 1
fi

# pkg-config.
export PKG_CONFIG_PATH=${pc%/vorn.pc}
libdir=$(pkg-config --variable=libdir vorn)
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $extra "$here/transfer.c" -o "$work/transfer" \
   $(pkg-config --cflags --libs vorn) -Wl,-rpath,"$libdir"
"$work/transfer"

# find_package(vorn).
cmake -S "$here/package" -B "$work/package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/package" >/dev/null
"$work/package/transfer_shared"
"$work/package/transfer_static"
