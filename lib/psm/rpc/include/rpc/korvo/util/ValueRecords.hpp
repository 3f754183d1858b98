// Helpers of the generated request-reply value classes for the members that
// hold containers: sequences (std::vector) and arrays (std::array) of numbers,
// enumerations, texts, value classes or further sequences, at any depth. They
// copy such members deeply (a library text belongs to the one value that
// holds it), release them, compare them by value, and convert them to and
// from the plain records that the library's type support serializes.
//
// The library lays a plain record out this way: a sequence member is a
// pointer to a cdr_sequence that holds numbers, enumerations and bitmasks
// inline at their size and every other element (a text, a record, a
// sequence) in a pointer slot; an array holds its elements inline, texts and
// sequences as their pointers and records as whole records. The library
// sequences and element records that a conversion makes are listed in the
// member's bookkeeping (`Kept`) and deleted by `forget`, which the value
// class calls before its next conversion and when it is destroyed; what they
// point to (texts, element storage) stays the value's.
#pragma once

#include <korvodds/dds.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <rpc/korvo/util/StreamFlagSaver.hpp>

namespace korvo::util {

// A generated value class: it converts itself to its plain record.
template <typename T, typename = void>
struct is_value_class : std::false_type {};
template <typename T>
struct is_value_class<T, std::void_t<decltype(std::declval<T &>().convertToDataType())>> : std::true_type {};
template <typename T>
using record_of_t = decltype(std::declval<T &>().convertToDataType());

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_std_array : std::false_type {};
template <typename T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

// A library text (dds_String, dds_Wstring): owned by the value holding it.
template <typename T>
inline constexpr bool is_text_v = std::is_same_v<T, char *> || std::is_same_v<T, uint16_t *>;
// Held inline in a library sequence.
template <typename T>
inline constexpr bool is_inline_v = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// A new library text with the content of `text` (a null one gives an empty text).
inline char *copy_text(const char *text) {
  char *copy = dds_strdup(text != nullptr ? text : "");
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}
inline uint16_t *copy_text(const uint16_t *text) {
  static const uint16_t empty[1] = {0};
  uint16_t *copy = dds_wcsdup(text != nullptr ? text : empty);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

// A copy of `value` that owns copies of every text in it.
template <typename T>
T deep_copy(const T &value) {
  if constexpr (is_text_v<T>) {
    return copy_text(value);
  } else if constexpr (is_vector<T>::value) {
    T out;
    out.reserve(value.size());
    for (const auto &e : value) out.push_back(deep_copy(e));
    return out;
  } else if constexpr (is_std_array<T>::value) {
    T out{};
    for (std::size_t i = 0; i < value.size(); i++) out[i] = deep_copy(value[i]);
    return out;
  } else {
    return value;
  }
}

// Frees every text in `value` (leaving null) and empties its sequences.
template <typename T>
void release(T &value) noexcept {
  if constexpr (is_text_v<T>) {
    dds_free(value);
    value = nullptr;
  } else if constexpr (is_vector<T>::value) {
    for (auto &e : value) release(e);
    value.clear();
  } else if constexpr (is_std_array<T>::value) {
    for (auto &e : value) release(e);
  }
}

// Gives every text of an array a new empty text; what they held is not freed.
template <typename T>
void fresh_texts(T &value) {
  if constexpr (is_text_v<T>) {
    value = copy_text(static_cast<const std::remove_pointer_t<T> *>(nullptr));
  } else if constexpr (is_std_array<T>::value) {
    for (auto &e : value) fresh_texts(e);
  }
}

// Equality by value: texts by content, containers element by element.
template <typename T>
bool same_value(const T &a, const T &b) {
  if constexpr (is_text_v<T>) {
    return same_text(a, b);
  } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
      if (!same_value(a[i], b[i])) return false;
    return true;
  } else {
    return a == b;
  }
}

// ---- Conversions ----------------------------------------------------------

// The library sequences one member's conversions made (cdr_sequence pointers).
using Kept = std::vector<void *>;

// Deletes what earlier conversions made; the records they gave out end here.
inline void forget(Kept &kept) noexcept {
  for (void *s : kept) cdr_sequence_delete(static_cast<cdr_sequence *>(s));
  kept.clear();
}

namespace detail {

inline cdr_sequence *kept_sequence(uint32_t capacity, uint32_t element_size, Kept &kept) {
  cdr_sequence *s = cdr_sequence_create(capacity, element_size);
  if (s == nullptr) throw std::bad_alloc();
  try {
    kept.push_back(s);
  } catch (...) {
    cdr_sequence_delete(s);
    throw;
  }
  return s;
}

inline void *slot(const cdr_sequence *s, uint32_t i) {
  void *p = nullptr;
  std::memcpy(&p, static_cast<const unsigned char *>(s->data) + std::size_t{i} * sizeof p, sizeof p);
  return p;
}

}  // namespace detail

template <typename T>
cdr_sequence *to_sequence(std::vector<T> &value, Kept &kept);

// Fills `record` (the plain record's member) from `value`. Texts and
// elements are not copied: the record points into the value, and stays valid
// while the value lives unchanged.
template <typename T, typename R>
void to_record(T &value, R &record, Kept &kept) {
  if constexpr (is_std_array<T>::value) {
    static_assert(std::is_array_v<R> && std::extent_v<R> == std::tuple_size_v<T>, "array layout");
    for (std::size_t i = 0; i < value.size(); i++) to_record(value[i], record[i], kept);
  } else if constexpr (is_vector<T>::value) {
    record = to_sequence(value, kept);
  } else if constexpr (std::is_same_v<T, std::string>) {
    record = const_cast<char *>(value.c_str());
  } else if constexpr (is_value_class<T>::value) {
    record = value.convertToDataType();
  } else {
    record = value;
  }
}

// As above for a member without sequences, which makes nothing to keep.
template <typename T, typename R>
void to_record(T &value, R &record) {
  Kept none;
  to_record(value, record, none);
}

// A library sequence holding `value` as the library lays it out.
template <typename T>
cdr_sequence *to_sequence(std::vector<T> &value, Kept &kept) {
  if (value.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("sequence too long");
  const auto n = static_cast<uint32_t>(value.size());
  if constexpr (is_inline_v<T>) {
    cdr_sequence *s = detail::kept_sequence(n, sizeof(T), kept);
    if (n > 0) std::memcpy(s->data, value.data(), sizeof(T) * n);
    s->length = n;
    return s;
  } else {
    cdr_sequence *s = detail::kept_sequence(n, sizeof(void *), kept);
    cdr_sequence *records = nullptr;
    if constexpr (is_value_class<T>::value) records = detail::kept_sequence(n, sizeof(record_of_t<T>), kept);
    for (uint32_t i = 0; i < n; i++) {
      void *p = nullptr;
      if constexpr (is_value_class<T>::value) {
        p = new (static_cast<record_of_t<T> *>(records->data) + i) record_of_t<T>(value[i].convertToDataType());
        records->length = i + 1;
      } else if constexpr (is_vector<T>::value) {
        p = to_sequence(value[i], kept);
      } else if constexpr (std::is_same_v<T, std::string>) {
        p = const_cast<char *>(value[i].c_str());
      } else {
        static_assert(is_text_v<T>, "element kind");
        p = value[i];
      }
      std::memcpy(static_cast<unsigned char *>(s->data) + std::size_t{i} * sizeof p, &p, sizeof p);
    }
    s->length = n;
    return s;
  }
}

// The record of a pointer-held value, null when it is absent.
template <typename T>
record_of_t<T> *held_record(T *value, Kept &kept) {
  if (value == nullptr) return nullptr;
  cdr_sequence *storage = detail::kept_sequence(1, sizeof(record_of_t<T>), kept);
  auto *r = new (storage->data) record_of_t<T>(value->convertToDataType());
  storage->length = 1;
  return r;
}

template <typename T>
void from_sequence(const cdr_sequence *s, std::vector<T> &out);

// Fills `out`, which owns nothing yet, from a plain record's member: texts
// copied (a null text gives an empty one), records turned into values.
template <typename R, typename T>
void from_record(const R &record, T &out) {
  if constexpr (is_std_array<T>::value) {
    static_assert(std::is_array_v<R> && std::extent_v<R> == std::tuple_size_v<T>, "array layout");
    for (std::size_t i = 0; i < out.size(); i++) from_record(record[i], out[i]);
  } else if constexpr (is_vector<T>::value) {
    from_sequence(record, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = record != nullptr ? record : "";
  } else if constexpr (is_text_v<T>) {
    out = copy_text(record);
  } else if constexpr (is_value_class<T>::value) {
    out = T(record);
  } else {
    out = record;
  }
}

// Fills `out` from a library sequence laid out as to_sequence makes it (a
// null sequence is empty). A sequence whose element size does not fit the
// elements gives an empty vector.
template <typename T>
void from_sequence(const cdr_sequence *s, std::vector<T> &out) {
  out.clear();
  const uint32_t n = cdr_sequence_length(s);
  if (n == 0) return;
  if constexpr (is_inline_v<T>) {
    if (s->element_size != sizeof(T)) return;
    out.resize(n);
    std::memcpy(out.data(), s->data, sizeof(T) * n);
  } else {
    if (s->element_size != sizeof(void *)) return;
    out.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
      void *p = detail::slot(s, i);
      if constexpr (is_value_class<T>::value) {
        if (p != nullptr)
          out.emplace_back(*static_cast<const record_of_t<T> *>(p));
        else
          out.emplace_back();
      } else if constexpr (is_vector<T>::value) {
        out.emplace_back();
        from_sequence(static_cast<const cdr_sequence *>(p), out.back());
      } else if constexpr (std::is_same_v<T, std::string>) {
        out.emplace_back(p != nullptr ? static_cast<const char *>(p) : "");
      } else {
        static_assert(is_text_v<T>, "element kind");
        out.push_back(nullptr);
        out.back() = copy_text(static_cast<const std::remove_pointer_t<T> *>(p));
      }
    }
  }
}

}  // namespace korvo::util
