// Test helper: a replaced global operator new that fails the n-th allocation
// of the calling thread, and a sweep that fails each allocation of a call in turn.
#pragma once

#include <cstdint>

namespace korvo::test {

// From now on, the `n`-th operator new of this thread (1 = the next one)
// throws std::bad_alloc (the nothrow forms answer null); 0 disarms.
void fail_allocation(uint64_t n);
// Whether the armed failure has happened since fail_allocation.
bool allocation_failed();

// Runs `run()` with the 1st, 2nd, ... allocation failing, until a run makes
// fewer allocations than the one set to fail; after each run (with nothing
// armed, so that the checks may allocate) calls `check(result, failed)`,
// where `failed` says whether the run met the failure. Returns how many runs
// met one, so that a test can tell the sweep reached an allocating path.
template <typename Run, typename Check>
uint64_t sweep_allocation_failures(Run &&run, Check &&check, uint64_t limit = 100000) {
  uint64_t failures = 0;
  for (uint64_t n = 1; n <= limit; ++n) {
    fail_allocation(n);
    auto result = run();
    const bool failed = allocation_failed();
    fail_allocation(0);
    check(result, failed);
    if (!failed) break;
    ++failures;
  }
  return failures;
}

}  // namespace korvo::test
