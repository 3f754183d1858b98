#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, with the format check, the
# include check and every fuzz target for a bounded time. Set KORVO_TEST_SANITIZE=0
# to skip the sanitizer pass, KORVO_TEST_FUZZ=0 to skip fuzzing
# (KORVO_FUZZ_SECONDS sets the time per target); KORVO_TEST_TSAN=1 adds a pass
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

bash scripts/check_format.sh

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  # The component graph: declared dependencies and every include against
  # docs/architecture.md.
  python3 scripts/check_includes.py "$dir"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Everything as users build it (-O3), tests and benchmarks included, with
# warnings as errors: the optimiser's extra warnings must stay clean too. Built
# only; the suite runs in the other passes.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-release -j "$jobs"
# Every fuzz target for a bounded time (KORVO_TEST_FUZZ=0 skips them).
if [ "${KORVO_TEST_FUZZ:-1}" != 0 ]; then
  bash scripts/fuzz.sh
fi
if [ "${KORVO_TEST_SANITIZE:-1}" != 0 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=address,undefined -DKORVO_BUILD_BENCH=OFF
fi
if [ "${KORVO_TEST_TSAN:-0}" != 0 ]; then
  TSAN_OPTIONS=halt_on_error=1 \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_SANITIZE=thread -DKORVO_BUILD_BENCH=OFF
fi
