// Allocation counter of a benchmark program: every malloc, calloc and realloc
// of the process goes through here (operator new included), so a benchmark
// can report allocations per operation. Include it in exactly one source of a
// program: it replaces the C library's allocation entry points.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
}

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" void *malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *ptr, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
