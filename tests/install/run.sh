#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds and runs a small C
# program against the installed tree: through pkg-config and through the
# CMake package of a C-only project, each with both libraries. Also checks
# the layout and the shared library's exports. Arguments: the build folder, then flags the compiler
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
         share/doc/vorn/ssl-certificates.md share/doc/vorn/design.md share/man/man1/vorn.1; do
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

# A program linked with the static library needs no libvorn.so at run time.
static_only() {
  if readelf -d "$1" | grep -q 'NEEDED.*libvorn\.so'; then
    echo "$1 needs libvorn.so" >&2
    exit 1
  fi
}

# pkg-config: shared, then static from a copy of the tree without the shared
# library, where only the archives can satisfy -lvorn.
export PKG_CONFIG_PATH=${pc%/vorn.pc}
libdir=$(pkg-config --variable=libdir vorn)
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $extra "$here/transfer.c" -o "$work/transfer" \
   $(pkg-config --cflags --libs vorn) -Wl,-rpath,"$libdir"
"$work/transfer"
cp -a "$prefix" "$work/static"
rm -f "$work/static/$lib"/libvorn.so*
# shellcheck disable=SC2046,SC2086
PKG_CONFIG_PATH=$work/static/$lib/pkgconfig \
  cc -std=c11 -Wall -Wextra -Werror $extra "$here/transfer.c" -o "$work/transfer_static" \
     $(PKG_CONFIG_PATH=$work/static/$lib/pkgconfig pkg-config --static --cflags --libs vorn)
static_only "$work/transfer_static"
"$work/transfer_static"

# find_package(vorn) from a C-only project.
cmake -S "$here/package" -B "$work/package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/package" >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; exit 1; }
"$work/package/transfer_shared"
static_only "$work/package/transfer_static"
"$work/package/transfer_static"
