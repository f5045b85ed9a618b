#!/usr/bin/env bash
# One command for the whole comparison with the reference pipeline: installs it and converts the
# models (once), builds our Release tools, makes the comparison set (once), then prints the
# fidelity and word error rate tables, the speed and memory table at 1, 2 and 4 threads, and the
# memory trace over the hour-long file.
#
#   scripts/reference/run-all.sh [SPEECH_FOLDER [BENCH_FILE...]]
#
# Without a folder the comparison set of scripts/make-comparison-set.sh is used: its Russian,
# English and mixed files, both parts, for fidelity and accuracy (the hour-long file is left out
# there: it is for the memory trace), and the bench on BENCH_FILE (default: the 32 s Russian
# clip of the speech fixtures). A SPEECH_FOLDER holds .wav files named ru_*, en_* (or set_ru,
# set_en) or anything else (detected language), each with the spoken text beside it as .txt.
# ZT_BENCH_RUNS (default 3) runs of each engine at each thread count; ZT_MEMORY_MINUTES (default
# 4) of the long file for each engine.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/reference/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j4 --target zoltiv-transcribe

case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*) py="${ZT_REFERENCE_VENV:-$root/build/reference-venv}/Scripts/python" ;;
  *) py="${ZT_REFERENCE_VENV:-$root/build/reference-venv}/bin/python" ;;
esac

memory=()
if [ $# -eq 0 ]; then
  "$root/scripts/make-comparison-set.sh"
  speech="$root/build/comparison-set"
  memory=(--memory-file "$speech/set_long.wav" --memory-minutes "${ZT_MEMORY_MINUTES:-4}")
  set -- "$root/build/speech/ru_trip-espeak-ru.wav"
else
  speech=$1
  shift
  [ $# -gt 0 ] || set -- "$(ls "$speech"/*.wav | head -n 1)"
fi

"$py" "$root/scripts/reference/compare.py" --set "$speech" --model small --exclude set_long.wav
"$py" "$root/scripts/reference/bench.py" --model small --runs "${ZT_BENCH_RUNS:-3}" \
  "${memory[@]}" --files "$@"
