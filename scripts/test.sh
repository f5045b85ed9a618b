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
native_tests() {
  ZT_FIXTURE_RECORD=$PWD/build/fixtures ctest --test-dir "$build" --output-on-failure \
    -j "$(nproc)"
}
step "native tests" native_tests

# The vector loops' AVX2 and AVX-512 copies compiled from files of their own, as MSVC builds
# them: the kernel tests on every level this processor has, and the check that the level objects
# share no inline code with the rest of the program.
levels=build/levels
level_copies() {
  cmake -S . -B "$levels" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BUILD_TESTS=ON \
    -DZT_VECTOR_LEVELS_BY_FILE=ON
  cmake --build "$levels" -j "$(nproc)" --target recognizer_kernels_test
  "$levels/tests/recognizer/kernels/recognizer_kernels_test"
  ctest --test-dir "$levels" -R '^VectorisedCopies\.' --output-on-failure
}
step "level copies" level_copies

# The recognition job's thread and the run controller under ThreadSanitizer. Their tests need
# neither Qt nor the speech engine, so this build is a handful of small libraries.
tsan=build/tsan
thread_sanitizer() {
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_SANITIZE_THREAD=ON \
    -DZT_BUILD_TESTS=ON
  cmake --build "$tsan" -j "$(nproc)" --target app_run_tests app_recognition_tests
  local suite
  for suite in run/app_run_tests recognition/app_recognition_tests; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/tests/app/$suite"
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

# The Windows dependencies (nothing to do when the cache is warm), then the Windows cross-build's
# tests under Wine, with the media fixtures the run above made.
windows_dependencies() { bash scripts/windows-deps.sh >/dev/null; }
step "Windows dependencies" windows_dependencies
windows_tests() { ZT_FIXTURE_REPLAY=$PWD/build/fixtures bash scripts/windows-cross-test.sh; }
step "Windows build and tests" windows_tests

# Everything the builds read and the tests ran must come from the install lists' packages: a
# package that is merely present on this machine would hide a gap that breaks a fresh one.
step "dependency check" bash scripts/check-dependency-owners.sh "$build" "$levels" "$tsan" \
  "$fuzz" build/mingw

steps_summary
