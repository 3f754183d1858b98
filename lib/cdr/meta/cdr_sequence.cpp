// Generic sequence: contiguous elements of one size, grown by doubling, with
// typed operations generated from one template per element kind.
#include <korvodds/cdr_sequence.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <malloc.h>

#include "large_block_cache.h"

namespace {

// The storage of large sequences (a big sample's octets, decoded and freed
// once per sample) is kept a while once freed, so that the next one reuses
// memory that is still faulted in. Blocks are the C allocator's, measured by
// it: whatever storage a sequence holds when deleted, the stash records its
// real size. Medium ones count too: a reader returning a loan of a window of
// 16 or 64 KiB samples frees them together, and the allocator gave the pages
// back to the system and faulted them in again for the next window.
constexpr size_t kStashFrom = size_t(8) << 10;
constinit korvo::pn::LargeBlockCache g_large{kStashFrom, korvo::pn::LargeBlockCache::kCapacity};

void *storage_alloc(size_t bytes) {
  size_t got = 0;
  void *kept = g_large.take(bytes, &got);
  return kept != nullptr ? kept : std::malloc(bytes == 0 ? 1 : bytes);
}

// `bytes`: what the sequence's capacity says it holds. A block from the
// stash is at most twice what was asked, and the allocator rounds up by
// less than that, so storage whose capacity is below half the stash's
// smallest block cannot be one it keeps: a small sequence (a sample's few
// octets, decoded and freed once per sample) goes back at once, without
// asking the allocator for the block's real size.
void storage_free(void *data, size_t bytes) {
  if (data != nullptr && bytes >= kStashFrom / 2 && g_large.keep(data, malloc_usable_size(data))) return;
  std::free(data);
}

// Byte size of `count` elements, or false when no allocation can hold it.
bool byte_size(uint64_t count, uint32_t element_size, size_t *out) {
  const uint64_t bytes = count * element_size;  // both below 2^32: no wrap in 64 bits
  if (bytes > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) return false;
  *out = static_cast<size_t>(bytes);
  return true;
}

// Makes room for `needed` elements: doubles the capacity (starting from 1 for
// an empty one) until it holds them. Leaves the sequence unchanged on failure.
bool reserve(cdr_sequence *seq, uint64_t needed) {
  if (needed <= seq->capacity) return true;
  if (needed > std::numeric_limits<uint32_t>::max()) return false;
  uint64_t capacity = seq->capacity == 0 ? 1 : seq->capacity;
  while (capacity < needed) capacity *= 2;
  if (capacity > std::numeric_limits<uint32_t>::max()) capacity = needed;
  size_t bytes = 0;
  if (!byte_size(capacity, seq->element_size, &bytes)) return false;
  void *data = std::realloc(seq->data, bytes == 0 ? 1 : bytes);
  if (data == nullptr) return false;
  seq->data = data;
  seq->capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Element value as the hooks receive it.
template <typename T>
uint64_t widen(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    const double v = static_cast<double>(value);
    if (std::isnan(v)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    if (v >= 9223372036854775808.0) return static_cast<uint64_t>(v);
    if (v < -9223372036854775808.0) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
  } else {
    return static_cast<uint64_t>(value);
  }
}

// Reads one element of the sequence's own size into a T (no size check: the
// getters and remove read whatever is stored). Booleans read their byte, so
// any stored value gives a valid bool.
template <typename T>
T load(const cdr_sequence *seq, uint32_t index) {
  const char *at = static_cast<const char *>(seq->data) + size_t{index} * seq->element_size;
  const size_t n = sizeof(T) < seq->element_size ? sizeof(T) : seq->element_size;
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t byte = 0;
    std::memcpy(&byte, at, n);
    return byte != 0;
  } else {
    T value{};
    std::memcpy(&value, at, n);
    return value;
  }
}

template <typename T>
T *slots(const cdr_sequence *seq) {
  return static_cast<T *>(seq->data);
}

template <typename T>
bool fits(const cdr_sequence *seq) {
  return seq->element_size == sizeof(T);
}

template <typename T>
struct Ops {
  static int add(cdr_sequence *seq, T value) {
    if (!fits<T>(seq) || !reserve(seq, uint64_t{seq->length} + 1)) return 0;
    const uint32_t index = seq->length;
    std::memcpy(slots<T>(seq) + index, &value, sizeof(T));
    seq->length = index + 1;
    if (seq->add_hook != nullptr) seq->add_hook(seq, index, widen(value));
    return 1;
  }

  static int add_at(cdr_sequence *seq, uint32_t index, T value) {
    if (!fits<T>(seq) || !reserve(seq, uint64_t{seq->length} + 1)) return 0;
    T *data = slots<T>(seq);
    if (index < seq->length) {
      std::memmove(data + index + 1, data + index, size_t{seq->length - index} * sizeof(T));
    } else {
      index = seq->length;
    }
    std::memcpy(data + index, &value, sizeof(T));
    seq->length += 1;
    if (seq->add_hook != nullptr) seq->add_hook(seq, index, widen(value));
    return 1;
  }

  static T remove(cdr_sequence *seq, uint32_t index) {
    if (index >= seq->length) return T{};
    const T value = load<T>(seq, index);
    char *base = static_cast<char *>(seq->data);
    const size_t esize = seq->element_size;
    std::memmove(base + index * esize, base + (size_t{index} + 1) * esize, size_t{seq->length - index - 1} * esize);
    seq->length -= 1;
    if (seq->remove_hook != nullptr) seq->remove_hook(seq, index, widen(value));
    return value;
  }

  static T get(const cdr_sequence *seq, uint32_t index) {
    if (index >= seq->length) return T{};
    return load<T>(seq, index);
  }

  static T set(cdr_sequence *seq, uint32_t index, T value) {
    if (!fits<T>(seq) || index >= seq->length) return T{};
    const T old = load<T>(seq, index);
    std::memcpy(slots<T>(seq) + index, &value, sizeof(T));
    return old;
  }

  static int add_array(cdr_sequence *seq, T const *array, uint32_t count) {
    if (!fits<T>(seq) || (array == nullptr && count > 0)) return 0;
    if (count == 0) return 1;
    if (!reserve(seq, uint64_t{seq->length} + count)) return 0;
    std::memcpy(slots<T>(seq) + seq->length, array, size_t{count} * sizeof(T));
    seq->length += count;
    return 1;
  }

  static uint32_t get_array(const cdr_sequence *seq, T *out, uint32_t start, uint32_t count) {
    if (!fits<T>(seq) || out == nullptr || start >= seq->length) return 0;
    const uint32_t available = seq->length - start;
    const uint32_t n = count < available ? count : available;
    if (n > 0) std::memcpy(out, slots<T>(seq) + start, size_t{n} * sizeof(T));
    return n;
  }
};

cdr_sequence *make(uint32_t capacity, uint32_t element_size, cdr_sequence_hook add_hook,
                   cdr_sequence_hook remove_hook) {
  size_t bytes = 0;
  if (!byte_size(capacity, element_size, &bytes)) return nullptr;
  auto *seq = static_cast<cdr_sequence *>(std::calloc(1, sizeof(cdr_sequence)));
  if (seq == nullptr) return nullptr;
  // Always hold storage, also for capacity 0, so that "no storage" keeps
  // meaning a sequence that was never set up.
  seq->data = storage_alloc(bytes);
  if (seq->data == nullptr) {
    std::free(seq);
    return nullptr;
  }
  seq->capacity = capacity;
  seq->element_size = element_size;
  seq->add_hook = add_hook;
  seq->remove_hook = remove_hook;
  return seq;
}

}  // namespace

extern "C" {

cdr_sequence *cdr_sequence_create(uint32_t capacity, uint32_t element_size) {
  return make(capacity, element_size, nullptr, nullptr);
}

cdr_sequence *cdr_sequence_create2(uint32_t capacity, uint32_t element_size, cdr_sequence_hook add_hook,
                                   cdr_sequence_hook remove_hook) {
  return make(capacity, element_size, add_hook, remove_hook);
}

cdr_sequence *cdr_sequence_create_from(const void *array, uint32_t count, uint32_t element_size) {
  if (array == nullptr && count > 0) return nullptr;
  cdr_sequence *seq = make(count, element_size, nullptr, nullptr);
  if (seq == nullptr) return nullptr;
  if (count > 0) std::memcpy(seq->data, array, size_t{count} * element_size);
  seq->length = count;
  return seq;
}

cdr_sequence *cdr_sequence_clone(const cdr_sequence *seq) {
  if (seq == nullptr || seq->data == nullptr) return nullptr;
  cdr_sequence *copy = make(seq->capacity, seq->element_size, seq->add_hook, seq->remove_hook);
  if (copy == nullptr) return nullptr;
  const uint32_t length = seq->length <= seq->capacity ? seq->length : seq->capacity;
  if (length > 0) std::memcpy(copy->data, seq->data, size_t{length} * seq->element_size);
  copy->length = length;
  return copy;
}

void cdr_sequence_delete(cdr_sequence *seq) {
  if (seq == nullptr) return;
  storage_free(seq->data, size_t{seq->capacity} * seq->element_size);
  std::free(seq);
}

uint32_t cdr_sequence_length(const cdr_sequence *seq) {
  return seq == nullptr ? 0 : seq->length;
}

uint32_t cdr_sequence_capacity(const cdr_sequence *seq) {
  return seq == nullptr ? 0 : seq->capacity;
}

uint32_t cdr_sequence_element_size(const cdr_sequence *seq) {
  return seq == nullptr ? 0 : seq->element_size;
}

void *cdr_sequence_toarray(const cdr_sequence *seq) {
  return seq == nullptr ? nullptr : seq->data;
}

void cdr_sequence_clear(cdr_sequence *seq) {
  if (seq != nullptr) seq->length = 0;
}

#define CDR_SEQUENCE_DEFINE_KIND(K, T)                                                                   \
  int cdr_sequence_add_##K(cdr_sequence *seq, T value) {                                                 \
    return Ops<T>::add(seq, value);                                                                      \
  }                                                                                                      \
  int cdr_sequence_add_at_##K(cdr_sequence *seq, uint32_t index, T value) {                              \
    return Ops<T>::add_at(seq, index, value);                                                            \
  }                                                                                                      \
  T cdr_sequence_remove_##K(cdr_sequence *seq, uint32_t index) {                                         \
    return Ops<T>::remove(seq, index);                                                                   \
  }                                                                                                      \
  T cdr_sequence_get_##K(const cdr_sequence *seq, uint32_t index) {                                      \
    return Ops<T>::get(seq, index);                                                                      \
  }                                                                                                      \
  T cdr_sequence_set_##K(cdr_sequence *seq, uint32_t index, T value) {                                   \
    return Ops<T>::set(seq, index, value);                                                               \
  }                                                                                                      \
  int cdr_sequence_add_array_##K(cdr_sequence *seq, T const *array, uint32_t count) {                    \
    return Ops<T>::add_array(seq, array, count);                                                         \
  }                                                                                                      \
  uint32_t cdr_sequence_get_array_##K(const cdr_sequence *seq, T *out, uint32_t start, uint32_t count) { \
    return Ops<T>::get_array(seq, out, start, count);                                                    \
  }

CDR_SEQUENCE_DEFINE_KIND(boolean, bool)
CDR_SEQUENCE_DEFINE_KIND(u8, uint8_t)
CDR_SEQUENCE_DEFINE_KIND(s8, int8_t)
CDR_SEQUENCE_DEFINE_KIND(c, char)
CDR_SEQUENCE_DEFINE_KIND(u16, uint16_t)
CDR_SEQUENCE_DEFINE_KIND(s16, int16_t)
CDR_SEQUENCE_DEFINE_KIND(wc, uint16_t)
CDR_SEQUENCE_DEFINE_KIND(u32, uint32_t)
CDR_SEQUENCE_DEFINE_KIND(s32, int32_t)
CDR_SEQUENCE_DEFINE_KIND(f32, float)
CDR_SEQUENCE_DEFINE_KIND(u64, uint64_t)
CDR_SEQUENCE_DEFINE_KIND(s64, int64_t)
CDR_SEQUENCE_DEFINE_KIND(f64, double)
CDR_SEQUENCE_DEFINE_KIND(uptr, uintptr_t)
CDR_SEQUENCE_DEFINE_KIND(str, char *)
CDR_SEQUENCE_DEFINE_KIND(wstr, uint16_t *)

#undef CDR_SEQUENCE_DEFINE_KIND

}  // extern "C"
