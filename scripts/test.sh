#!/usr/bin/env bash
# Installs every package set (the tests start the program, so they need what starting needs too),
# builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole test
# suite, runs each fuzzer for a bounded time, then runs the Windows cross-build's tests under Wine.
# Golden reference data is used when ZT_GOLDEN_DIR names its folder; tests needing it skip without
# it, and fail without it when CI is set.
#
# Each step prints one line with its wall time when it ends, and the run closes with all of them
# and their total, so that the output says where the time went.
set -euo pipefail
cd "$(dirname "$0")/.."

run_started=$(date +%s)
step_lines=()
# step NAME COMMAND...: runs the command as one timed step; a failing step ends the run, after the
# lines of the steps so far.
step() {
  local name=$1 started status=0
  shift
  started=$(date +%s)
  # In a subshell of its own with errexit on: a command tested by "||" would run on past a
  # failure inside it.
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  step_lines+=("$(printf 'step: %-34s %5d s%s' "$name" $(($(date +%s) - started)) \
    "$([ "$status" -eq 0 ] || echo "  FAILED ($status)")")")
  echo "${step_lines[-1]}"
  if [ "$status" -ne 0 ]; then
    steps_summary
    exit "$status"
  fi
}
steps_summary() {
  echo "---- where the time went ----"
  printf '%s\n' "${step_lines[@]}"
  printf 'step: %-34s %5d s\n' total $(($(date +%s) - run_started))
}

step install bash scripts/install-deps.sh --all
# No engine folder includes one that the level table of recognizer/README.md puts above it.
step "engine levels" bash scripts/check-engine-levels.sh

build=build/asan
native_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_SANITIZE=ON \
    -DZT_BUILD_TESTS=ON
  cmake --build "$build" -j "$(nproc)"
}
step "native build (ASan+UBSan)" native_build

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
ZT_EXPECTED_CPU_LEVEL=$(bash scripts/cpu-level.sh)
export ZT_EXPECTED_CPU_LEVEL
# The media fixtures this run makes with Linux tools are kept for the Windows build's tests.
rm -rf build/fixtures
# The tests on real weights run from a Release build of their own, below.
native_tests() {
  ZT_FIXTURE_RECORD=$PWD/build/fixtures ctest --test-dir "$build" --output-on-failure \
    -j "$(nproc)" -LE real_model
}
step "native tests" native_tests

# The recognition job's thread and the run controller under ThreadSanitizer, and one loaded model
# serving two transcriptions at once (one thread each: OpenMP's runtime is not instrumented).
tsan=build/tsan
thread_sanitizer() {
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_SANITIZE_THREAD=ON \
    -DZT_BUILD_TESTS=ON
  cmake --build "$tsan" -j "$(nproc)" --target app_run_tests app_recognition_tests \
    recognizer_shared_model_tests
  local suite
  for suite in app/run/app_run_tests app/recognition/app_recognition_tests \
    recognizer/pipeline/recognizer_shared_model_tests; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/tests/$suite"
  done
}
step ThreadSanitizer thread_sanitizer

# The fuzzers (clang, libFuzzer) in a build of their own: each runs for a bounded time over its
# seeds, and any finding fails the run.
fuzz=build/fuzz
fuzzers() {
  cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DZT_BUILD_TESTS=OFF -DZT_BUILD_FUZZERS=ON
  cmake --build "$fuzz" --target zt_fuzzers -j "$(nproc)"
  ctest --test-dir "$fuzz" -L fuzz --output-on-failure -j "$(nproc)"
}
step fuzzers fuzzers

# The program on real Whisper weights from the model hub (fetched once into a cache outside the
# checkout): the detected language and the word error rate on speech the project synthesises.
step "real-model tests" bash scripts/real-model-tests.sh

# The Windows dependencies (nothing to do when the cache is warm), then the Windows cross-build's
# tests under Wine, with the media fixtures the run above made.
windows_dependencies() { bash scripts/windows-deps.sh >/dev/null; }
step "Windows dependencies" windows_dependencies
windows_tests() { ZT_FIXTURE_REPLAY=$PWD/build/fixtures bash scripts/windows-cross-test.sh; }
step "Windows build and tests" windows_tests

# Everything the builds read and the tests ran must come from the install lists' packages: a
# package that is merely present on this machine would hide a gap that breaks a fresh one.
step "dependency check" bash scripts/check-dependency-owners.sh "$build" "$tsan" "$fuzz" \
  build/release build/mingw

steps_summary
