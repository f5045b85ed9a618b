#!/usr/bin/env bash
# The program on real Whisper weights: fetches the models once (into a cache outside the checkout),
# speaks the test texts, and runs the tests labelled real_model of a build with each model. Ends
# with one line saying whether they ran, and the word error rate and detected language per model,
# compute type and clip.
# Skips, saying so, only where the model hub cannot be reached.
#
# usage: scripts/real-model-tests.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/release, configured and built here if needed: under the sanitizers
#   a real model decodes a hundred times slower.
# Environment: see scripts/real-model-common.sh; ZT_JOBS (default 4) for building.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/real-model-common.sh
build=${1:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=ON >/dev/null
fi
started=$(date +%s)

make_speech
prepare_real_model_home
cmake --build "$build" -j "${ZT_JOBS:-4}" --target transcribe_real_model_tests zoltiv-transcribe \
  >/dev/null

report=$(mktemp "${TMPDIR:-/tmp}/zt-real-model.XXXXXX")
trap 'rm -f "$report"' EXIT
failed=
for real_model_repo in $real_model_repos; do
  status=0
  model=$(fetch_real_model "$build/tools/transcribe/zoltiv-transcribe") || status=$?
  if [ "$status" -eq 3 ]; then
    echo "real-model tests: SKIPPED, the model hub cannot be reached"
    exit 0
  fi
  if [ "$status" -ne 0 ]; then
    failed+=" (could not fetch $real_model_repo)"
    continue
  fi
  ZT_REAL_MODEL=$model ZT_REAL_MODEL_NAME=$real_model_repo ZT_SPEECH_DIR=$speech_dir \
    ZT_REAL_MODEL_REPORT=$report QT_QPA_PLATFORM=offscreen \
    ctest --test-dir "$build" -L real_model --output-on-failure || failed+=" ($real_model_repo)"
done

# model, compute type, clip, detected language, word error rate: one line per clip.
summary=$(sort -k1,1 -k2,2r -k3,3 "$report" | awk -F'\t' '
  $1 "/" $2 != group { printf "%s%s %s:", (group == "" ? "" : ";"), $1, $2; group = $1 "/" $2 }
  { printf " %s %.1f%% %s", $3, 100 * $5, $4 }')
seconds=$(($(date +%s) - started))
if [ -z "$failed" ] && [ -s "$report" ]; then
  echo "real-model tests: RAN in ${seconds} s, word error rates and languages: $summary"
else
  echo "real-model tests: FAILED$failed in ${seconds} s: $summary"
  exit 1
fi
