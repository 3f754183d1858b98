// Test helper: allocation hooks for the IDL front-end and its PEG runtime that
// fail from the n-th allocation on, to drive every out-of-memory path.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <korvodds/peg.h>

#include "memory.h"

namespace korvo::test {

// While `g_limited`, each allocation spends one of `g_allocations_left`; none
// left, it fails.
inline bool g_limited = false;
inline long g_allocations_left = 0;

inline bool take_allocation() {
  if (!g_limited) return true;
  if (g_allocations_left == 0) return false;
  g_allocations_left--;
  return true;
}
inline void *limited_malloc(size_t n) {
  return take_allocation() ? std::malloc(n) : nullptr;
}
inline void *limited_calloc(size_t n, size_t m) {
  return take_allocation() ? std::calloc(n, m) : nullptr;
}
inline void *limited_realloc(void *p, size_t n) {
  return take_allocation() ? std::realloc(p, n) : nullptr;
}

// Both sets of hooks change together: the runtime frees what the front-end
// allocates.
inline void use_limited_allocation() {
  korvoidl_set_mem_func(limited_malloc, std::free, limited_calloc, limited_realloc);
  waxeye_set_mem_func(limited_malloc, std::free, limited_calloc, limited_realloc);
}
inline void use_c_allocation() {
  korvoidl_set_mem_func(std::malloc, std::free, std::calloc, std::realloc);
  waxeye_set_mem_func(std::malloc, std::free, std::calloc, std::realloc);
}

}  // namespace korvo::test
