// Private helpers shared by the container sources: element-word conversions and
// overflow-checked allocation through a container's copied allocator.
#pragma once

#include <korvodds/collections.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace korvo::pn {

inline uint64_t word(const void *e) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e));
}
inline void *to_word(uint64_t v) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}
inline void *to_word(int64_t v) {
  return reinterpret_cast<void *>(static_cast<intptr_t>(v));
}

// Byte size of `count` pointer-sized slots, or 0 when it does not fit in size_t.
inline size_t slot_bytes(uint64_t count) {
  if (count == 0 || count > std::numeric_limits<size_t>::max() / sizeof(void *)) return 0;
  return static_cast<size_t>(count) * sizeof(void *);
}

// Allocates `count` slots with the owner's malloc; null on overflow or no memory.
template <class Owner>
void **alloc_slots(const Owner *owner, uint64_t count) {
  size_t bytes = slot_bytes(count);
  return bytes == 0 ? nullptr : static_cast<void **>(owner->malloc(bytes));
}

// Typed access to `self` of a slot function.
template <class T>
inline T *self_as(void *p) {
  return static_cast<T *>(p);
}
template <class T>
inline const T *self_as(const void *p) {
  return static_cast<const T *>(p);
}

// Common emptiness test installed by the base constructors.
bool collection_is_empty(const void *self);

}  // namespace korvo::pn
