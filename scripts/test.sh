#!/usr/bin/env bash
# Installs every package set (the tests start the program, so they need what starting needs too),
# builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer, runs the whole test
# suite, runs each fuzzer for a bounded time, then runs the Windows cross-build's tests under Wine.
# Golden reference data is used when ZT_GOLDEN_DIR names its folder; tests needing it skip without
# it, and fail without it when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --all

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_SANITIZE=ON \
  -DZT_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
ZT_EXPECTED_CPU_LEVEL=$(bash scripts/cpu-level.sh)
export ZT_EXPECTED_CPU_LEVEL
# The media fixtures this run makes with Linux tools are kept for the Windows build's tests.
rm -rf build/fixtures
ZT_FIXTURE_RECORD=$PWD/build/fixtures ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The vector loops' AVX2 and AVX-512 copies compiled from files of their own, as MSVC builds
# them: the kernel tests on every level this processor has, and the check that the level objects
# share no inline code with the rest of the program.
levels=build/levels
cmake -S . -B "$levels" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BUILD_TESTS=ON \
  -DZT_VECTOR_LEVELS_BY_FILE=ON
cmake --build "$levels" -j "$(nproc)" --target recognizer_kernels_test
"$levels/tests/recognizer/kernels/recognizer_kernels_test"
ctest --test-dir "$levels" -R '^VectorisedCopies\.' --output-on-failure

# The recognition job's thread and the run controller under ThreadSanitizer. Their tests need
# neither Qt nor the speech engine, so this build is a handful of small libraries.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_SANITIZE_THREAD=ON \
  -DZT_BUILD_TESTS=ON
cmake --build "$tsan" -j "$(nproc)" --target app_run_tests app_recognition_tests
for suite in run/app_run_tests recognition/app_recognition_tests; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/tests/app/$suite"
done

# The fuzzers (clang, libFuzzer) in a build of their own: each runs for a bounded time over its
# seeds, and any finding fails the run.
fuzz=build/fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZT_BUILD_TESTS=OFF -DZT_BUILD_FUZZERS=ON
cmake --build "$fuzz" --target zt_fuzzers -j "$(nproc)"
ctest --test-dir "$fuzz" -L fuzz --output-on-failure -j "$(nproc)"

# The Windows cross-build's tests under Wine, with the media fixtures the run above made.
ZT_FIXTURE_REPLAY=$PWD/build/fixtures bash scripts/windows-cross-test.sh

# Everything the builds read and the tests ran must come from the install lists' packages: a
# package that is merely present on this machine would hide a gap that breaks a fresh one.
bash scripts/check-dependency-owners.sh "$build" "$levels" "$tsan" "$fuzz" build/mingw
