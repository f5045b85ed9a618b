#!/usr/bin/env bash
# The Windows program and the native one on the same speech with real weights: float32, language
# detected, voice filter on. The segments of the two (times, texts, tokens) must be equal, as the
# two builds run one engine. Called by scripts/windows-cross-test.sh with the unpacked program,
# inside its Wine prefix (WINEPREFIX); skips, saying so, where the model hub cannot be reached, and
# outside CI where the voice detector's weights are not given.
#
# usage: scripts/real-model-wine-check.sh WINDOWS_PROGRAM.exe [NATIVE_PROGRAM]
#   NATIVE_PROGRAM defaults to build/asan/tools/transcribe/zoltiv-transcribe
# Environment: WINE (default /usr/lib/wine/wine64), and those of scripts/real-model-common.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/real-model-common.sh
[ $# -ge 1 ] || { echo "usage: $0 WINDOWS_PROGRAM.exe [NATIVE_PROGRAM]" >&2; exit 2; }
windows_program=$1
native_program=${2:-build/asan/tools/transcribe/zoltiv-transcribe}
wine=${WINE:-/usr/lib/wine/wine64}
fail() {
  echo "real-model Wine check: $*" >&2
  exit 1
}

status=0
model=$(fetch_real_model "$native_program") || status=$?
if [ "$status" -eq 3 ]; then
  echo "real-model Wine check: SKIPPED, the model hub cannot be reached"
  exit 0
fi
[ "$status" -eq 0 ] || fail "could not fetch $real_model_repo"
make_speech
prepare_real_model_home
# The detector's weights come with the golden data: without it the check has nothing to run the
# voice filter with, which CI, where the data is always passed in, must not pass over.
if [ -z "${ZT_VAD_WEIGHTS:-}" ]; then
  [ "${CI:-}" != true ] || fail "no voice detector weights (ZT_VAD_WEIGHTS or ZT_GOLDEN_DIR)"
  echo "real-model Wine check: SKIPPED, no voice detector weights (set ZT_VAD_WEIGHTS or ZT_GOLDEN_DIR)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zt-wine-real.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Each program finds the detector's weights where a user's copy would have them: the native one
# in its data folder, the Windows one beside itself as in the portable folder.
case "$(uname -s)" in
  Darwin) native_data="$work/home/Library/Application Support/ZOLTIV-Transcriber" ;;
  *) native_data="$work/home/.local/share/ZOLTIV-Transcriber" ;;
esac
mkdir -p "$native_data/models" "$work/native" "$work/windows"
cp "$ZT_VAD_WEIGHTS" "$native_data/models/silero_vad_v6.onnx"
windows_models=$(dirname "$windows_program")/models
mkdir -p "$windows_models"
[ -f "$windows_models/silero_vad_v6.onnx" ] || cp "$ZT_VAD_WEIGHTS" "$windows_models/"
windows_path() { echo "Z:${1//\//\\}"; }
# A repository id stays one; a folder is named as Windows sees it.
windows_model=$model
[ -d "$model" ] && windows_model=$(windows_path "$model")

# Two windows of Russian (the second decoded after the first's text), in Russian as the program's
# default asks, since tiny takes espeak-ng's Russian for another language when left to detect it;
# and English with the language detected, as in the real-model test.
english=$speech_dir/en_harbor-piper-ljspeech.wav
[ -f "$english" ] || english=$speech_dir/en_harbor-espeak-en.wav
runs=("ru:$speech_dir/ru_trip-espeak-ru.wav" "auto:$english")
clips=()
for run in "${runs[@]}"; do
  language=${run%%:*}
  clip=${run#*:}
  clips+=("$clip")
  options=(--compute-type float32 --language "$language" --vad silero --json)
  HOME=$work/home "$native_program" "${options[@]}" --model "$model" --output-dir "$work/native" \
    "$clip" >"$work/native.log" 2>&1 || fail "the native program failed: $(tail -3 "$work/native.log")"
  "$wine" "$windows_program" "${options[@]}" --model "$windows_model" \
    --output-dir "$(windows_path "$work/windows")" "$(windows_path "$clip")" >"$work/windows.log" 2>&1 ||
    fail "the Windows program failed: $(tail -3 "$work/windows.log")"
done

"$python" - "$work/native" "$work/windows" "${clips[@]}" <<'EOF'
import json, sys
from pathlib import Path

native, windows, clips = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3:]
fields = ("start", "end", "text", "tokens")
bad = False
for clip in clips:
    name = Path(clip).with_suffix(".json").name
    ours = json.loads((native / name).read_text("utf-8"))
    theirs = json.loads((windows / name).read_text("utf-8"))
    a = [[s[f] for f in fields] for s in ours["segments"]]
    b = [[s[f] for f in fields] for s in theirs["segments"]]
    if a == b and ours["info"]["language"] == theirs["info"]["language"]:
        print(f"real-model Wine check: {name}: {len(a)} segments equal "
              f"({ours['info']['language']})")
        continue
    bad = True
    first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    print(f"real-model Wine check: {name}: segments differ from segment {first + 1}: "
          f"native {a[first:first + 1]}, Windows {b[first:first + 1]}", file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
