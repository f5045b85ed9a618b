#!/usr/bin/env bash
# Builds the platform-independent libraries and their tests for 64-bit Windows with MinGW-w64 and
# runs the tests under Wine, so the Windows code paths (wide-character environment and executable
# path, atomic replacement, CR LF line ends, Cyrillic paths) run for real on a Linux machine.
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
for tool in x86_64-w64-mingw32-g++-posix "$wine"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-cross-test: $tool is missing (install g++-mingw-w64-x86-64 and wine64)" >&2
    exit 1
  fi
done

# utf8proc, which Debian does not ship for MinGW, built from its source package.
utf8proc=$(bash scripts/windows-deps.sh utf8proc)
build=build/mingw
PKG_CONFIG_LIBDIR="$utf8proc/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR= \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$utf8proc" -DZT_PORTABLE_CORE_ONLY=ON -DZT_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# A prefix of our own, made fresh when missing: CI starts from a clean machine.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="Z:${utf8proc//\//\\}\\bin"
if [ ! -d "$WINEPREFIX" ]; then
  echo "Creating the Wine prefix…"
  if ! "$wine" cmd /c exit >/dev/null 2>&1; then
    echo "windows-cross-test: Wine could not start" >&2
    exit 1
  fi
fi
ctest --test-dir "$build" --output-on-failure
