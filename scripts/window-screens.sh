#!/usr/bin/env bash
# Takes a picture of every state of the main window (start, file chosen, running, done, the
# dictionary window, the error box, after the error) into build/screens/LABEL/, and, given a
# second label, counts the pixels that differ between the two sets (ImageMagick's AE metric).
#
#   scripts/window-screens.sh [--build DIR] LABEL [EARLIER_LABEL]
#
# The window runs with a synthetic model in the portable "models" folder beside the driver and a
# spoken sentence made by espeak-ng, both made once and kept, so every run sees the same input.
# On Linux the pictures come from a private Xvfb display (so the desktop's fonts, theme and scale
# stay out of them); on Windows and macOS the driver uses the current desktop.
set -euo pipefail

build=build/asan
if [ "${1:-}" = "--build" ]; then
  build=$2
  shift 2
fi
label=${1:?usage: window-screens.sh [--build DIR] LABEL [EARLIER_LABEL]}
earlier=${2:-}
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

exe=
case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*) exe=.exe ;;
esac

cmake --build "$build" -j4 --target window-screens make-test-model >/dev/null
screens=build/screens
bin=$screens/bin
input=$screens/input
mkdir -p "$bin/models" "$input"
cp "$build/tests/app/window/window-screens$exe" "$bin/"
model=$bin/models/faster-whisper-small
if [ ! -f "$model/model.bin" ]; then
  "$build/tools/make-test-model/make-test-model$exe" --out "$model" --dims custom --layers 1 --d-model 64 --heads 2 \
    --text-ctx 32 --seed 7
fi
# Without the voice detector's weights beside it the program would try to download them.
vad=${ZT_VAD_WEIGHTS:-${ZT_GOLDEN_DIR:+$ZT_GOLDEN_DIR/pipeline/vad/silero_vad_v6.onnx}}
if [ -z "$vad" ] || [ ! -f "$vad" ]; then
  echo "window-screens: set ZT_GOLDEN_DIR (or ZT_VAD_WEIGHTS) to find silero_vad_v6.onnx" >&2
  exit 1
fi
cp "$vad" "$bin/models/silero_vad_v6.onnx"
if [ ! -f "$input/lecture.wav" ]; then
  espeak-ng -v ru -s 150 -w "$input/lecture.wav" "Добрый день. Сегодня мы поговорим о монтаже."
fi
# Not media at all: recognition fails and the window shows its error box.
printf 'not a media file\n' >"$input/broken.mp4"

# The system libraries' one-time allocations are no leaks of the program's.
export LSAN_OPTIONS="suppressions=$repo/scripts/lsan.supp:print_suppressions=0"
out=$screens/$label
rm -rf "$out"
run=("$bin/window-screens$exe" --out "$out" --data "$screens/data" --media "$repo/$input/lecture.wav"
  --broken "$repo/$input/broken.mp4")
if [ -n "$exe" ] || [ "$(uname -s)" = Darwin ]; then
  "${run[@]}"
else
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "${run[@]}"
fi

if [ -n "$earlier" ]; then
  status=0
  for picture in "$screens/$earlier"/*.png; do
    name=$(basename "$picture")
    differing=$(compare -metric AE "$picture" "$out/$name" "$out/diff-$name" 2>&1 >/dev/null) ||
      true
    echo "$name: $differing pixels differ"
    [ "$differing" = 0 ] || status=1
  done
  exit "$status"
fi
