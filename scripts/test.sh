#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the format check;
#   2. the library, programs and benchmarks as users build them (Release,
#      -O3) with warnings as errors: the optimiser's extra warnings stay clean;
#   3. every fuzz target within one time budget (scripts/fuzz.sh);
#   4. the tests, built under AddressSanitizer + UndefinedBehaviorSanitizer
#      (Debug, assertions on) with warnings as errors, and the whole suite.
# The component-graph check runs on each configured tree. Each phase's wall
# time is printed at the end.
#   KORVO_TEST_SANITIZE=0  the suite without sanitizers instead (Release)
#   KORVO_TEST_FUZZ=0      skip fuzzing (KORVO_FUZZ_BUDGET sets its time)
#   KORVO_TEST_TSAN=1      add a pass under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

phase_names=()
phase_times=()
# phase NAME COMMAND...: runs one phase, timing it; a failing phase ends the
# run (the commands of a phase chain with && since `set -e` does not reach
# into a command run as a condition).
phase() {
  local name=$1; shift
  local start=$SECONDS rc=0
  echo "==== $name"
  "$@" || rc=$?
  phase_names+=("$name")
  phase_times+=($((SECONDS - start)))
  if [ "$rc" -ne 0 ]; then
    echo "==== $name FAILED"
    exit "$rc"
  fi
}
report() {
  echo "==== phase times (wall seconds, $jobs cores)"
  local i total=0
  for i in "${!phase_names[@]}"; do
    printf '  %-28s %6d\n' "${phase_names[$i]}" "${phase_times[$i]}"
    total=$((total + phase_times[i]))
  done
  printf '  %-28s %6d\n' "total" "$total"
}
trap report EXIT

configure() {
  local dir=$1; shift
  # The component graph: declared dependencies and every include against
  # docs/architecture.md.
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && python3 scripts/check_includes.py "$dir"
}
build() { cmake --build "$1" -j "$jobs"; }
suite() { (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 600); }

phase deps bash scripts/deps.sh
phase format bash scripts/check_format.sh

# Users build Release (-O3): the optimiser's extra warnings must stay clean.
# The tests are built once, in the pass below: a second build of them costs
# more than the rest of the run.
if [ "${KORVO_TEST_SANITIZE:-1}" != 0 ]; then
  phase "configure release" configure build -DCMAKE_BUILD_TYPE=Release -DKORVO_BUILD_TESTS=OFF
  phase "build release" build build
else
  phase "configure release" configure build -DCMAKE_BUILD_TYPE=Release
  phase "build release" build build
  phase "suite release" suite build
fi

if [ "${KORVO_TEST_FUZZ:-1}" != 0 ]; then
  phase fuzz bash scripts/fuzz.sh
fi

if [ "${KORVO_TEST_SANITIZE:-1}" != 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Line tables only (-g1): a sanitizer report still names file and line for
  # every frame, and the machine code is the same; the type and variable
  # records only a debugger reads are left out. The build takes about a
  # seventh less CPU time and a fifth less disk.
  phase "configure asan" configure build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=address,undefined \
    -DKORVO_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  phase "build asan" build build-asan
  phase "suite asan" suite build-asan
fi
if [ "${KORVO_TEST_TSAN:-0}" != 0 ]; then
  export TSAN_OPTIONS=halt_on_error=1
  phase "configure tsan" configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_SANITIZE=thread \
    -DKORVO_BUILD_BENCH=OFF
  phase "build tsan" build build-tsan
  phase "suite tsan" suite build-tsan
fi
