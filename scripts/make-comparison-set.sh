#!/usr/bin/env bash
# The comparison set (Russian, English and mixed speech between silence, noise and tones, and a
# file of more than an hour) in build/comparison-set, made from the speech clips of tests/speech.
# Generated, never committed; a second run with unchanged texts costs a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/real-model-common.sh
make_speech
make_speech tests/speech/comparison-texts build/speech-comparison
[ -x "$speech_venv/$venv_bin/python" ] || "$python" -m venv "$speech_venv"
"$speech_venv/$venv_bin/python" -c 'import numpy' 2>/dev/null ||
  "$speech_venv/$venv_bin/python" -m pip install -q numpy
"$speech_venv/$venv_bin/python" tests/speech/comparison_set.py --speech "$speech_dir" \
  --more-speech build/speech-comparison --out build/comparison-set
