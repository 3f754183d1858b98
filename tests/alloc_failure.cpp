// The replaced global allocation functions behind alloc_failure.h. Link this
// file into a test program once; unarmed, every form is plain malloc/free.
#include "alloc_failure.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Per thread, so that threads of the code under test or of the test runner do
// not move the count of the thread that armed it.
thread_local uint64_t t_countdown = 0;
thread_local bool t_failed = false;

// Counts down to a single failure per arming. After fail_allocation(3), two calls leave 2 and 1
// and succeed, and the third reaches 0, sets t_failed and fails. The counter then rests at 0,
// which means unarmed, so later allocations succeed again.
bool fails_now() {
  if (t_countdown == 0) return false;
  if (--t_countdown != 0) return false;
  t_failed = true;
  return true;
}

// Shared by all the operator new forms. Null means either the armed failure or a malloc that
// really ran out, but only the armed one sets t_failed.
void *allocate(std::size_t size, std::size_t align) {
  if (fails_now()) return nullptr;
  // malloc(0) may answer null, which the callers would take for a failure, while operator new has
  // to give a real pointer even for size 0.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 100 bytes at alignment 64 become 128.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void *allocate_or_throw(std::size_t size, std::size_t align) {
  void *p = allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace korvo::test {

// Clearing the flag here lets a caller read allocation_failed() for the latest arming alone, so
// read it before disarming with 0.
void fail_allocation(uint64_t n) {
  t_countdown = n;
  t_failed = false;
}

bool allocation_failed() {
  return t_failed;
}

}  // namespace korvo::test

void *operator new(std::size_t size) {
  return allocate_or_throw(size, 0);
}
void *operator new[](std::size_t size) {
  return allocate_or_throw(size, 0);
}
void *operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void *operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
// The nothrow forms use allocate directly: an exception leaving a noexcept function would end the
// program.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size, 0);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size, 0);
}
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}

// One free serves every delete form, because malloc and aligned_alloc memory are both released by
// it.
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(p);
}
