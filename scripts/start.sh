#!/usr/bin/env bash
# Installs what is needed, builds the program (optimised) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --start --build

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF
cmake --build "$build" --target zoltiv-transcriber -j "$(nproc)"

program="$build/app/window/zoltiv-transcriber"
if [ ! -x "$program" ]; then
  echo "The window is not built yet; nothing to start." >&2
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No graphical display is available (DISPLAY and WAYLAND_DISPLAY are unset);" \
       "start $program from a desktop session." >&2
  exit 0
fi
exec "$program"
