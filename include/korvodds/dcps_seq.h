/* DCPS sequence types: the 26 dds_*Seq collections of the public interface,
 * each a cdr_sequence with a fixed element kind, plus dds_strdup. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/cdr_sequence.h>
#include <korvodds/dds_basic.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* A heap copy of `text` (free with free()), or null when memory is short or
 * `text` is null. */
KORVO_API char *dds_strdup(const char *text);
/* Heap copy of a string of 16-bit units ended by a 0 unit, or null (null
 * text, memory short). */
KORVO_API uint16_t *dds_wcsdup(const uint16_t *text);

/* Element records of the owning sequences. Texts are NUL-terminated and
 * allocated with the system allocator; the sequence that holds a record owns
 * it and everything it points to. */
typedef struct dds_Property_t {
  char *name;
  char *value;
  uint8_t propagate; /* boolean */
} dds_Property_t;

typedef struct dds_BinaryProperty_t {
  char *name;
  cdr_sequence *value; /* a dds_OctetSeq */
  uint8_t propagate;   /* boolean */
} dds_BinaryProperty_t;

typedef struct dds_Tag {
  char *name;
  char *value;
} dds_Tag;

/* Samples of the built-in types dds::KeyedString, dds::Bytes and
 * dds::KeyedBytes (korvodds/xtypes.h); every pointer may be null. */
typedef struct dds_KeyedString {
  char *key;
  char *value;
} dds_KeyedString;
typedef struct dds_Bytes {
  struct cdr_sequence *value; /* a dds_OctetSeq */
} dds_Bytes;
typedef struct dds_KeyedBytes {
  char *key;
  struct cdr_sequence *value; /* a dds_OctetSeq */
} dds_KeyedBytes;

/* The sequence types, one row each:
 *   type name (dds_<T>Seq), element type, cdr_sequence kind of its accessors,
 *   capacity rule of create (AS_GIVEN: n; ZERO_TO_ONE: n, 0 becomes 1;
 *   AT_MOST_8: min(n, 8), 0 becomes 1), elements (WORDS: values or pointers
 *   stored as given, never freed; otherwise owned: duplicated by clone and
 *   copy, freed by delete).
 * Entity, sample and sample-info pointers are untyped here; a QoS policy
 * count is carried as its 8-byte image. */
#define DDS_SEQ_TABLE(X)                                                        \
  X(InstanceHandle, dds_InstanceHandle_t, uptr, AS_GIVEN, WORDS)                \
  X(String, char *, str, AS_GIVEN, STRINGS)                                     \
  X(Wstring, uint16_t *, wstr, AS_GIVEN, WSTRINGS)                              \
  X(QosPolicyCount, uint64_t, uptr, AS_GIVEN, WORDS)                            \
  X(DataReader, void *, uptr, AS_GIVEN, WORDS)                                  \
  X(DataWriter, void *, uptr, AS_GIVEN, WORDS)                                  \
  X(Condition, void *, uptr, AS_GIVEN, WORDS)                                   \
  X(SampleInfo, void *, uptr, ZERO_TO_ONE, WORDS)                               \
  X(Data, void *, uptr, ZERO_TO_ONE, WORDS)                                     \
  X(DataRepresentationId, dds_DataRepresentationId_t, s16, AS_GIVEN, WORDS)     \
  X(DynamicData, void *, uptr, ZERO_TO_ONE, WORDS)                              \
  X(Property, dds_Property_t *, uptr, AT_MOST_8, PROPERTIES)                    \
  X(BinaryProperty, dds_BinaryProperty_t *, uptr, AT_MOST_8, BINARY_PROPERTIES) \
  X(Tag, dds_Tag *, uptr, AT_MOST_8, TAGS)                                      \
  X(Char, char, c, ZERO_TO_ONE, WORDS)                                          \
  X(Wchar, uint16_t, wc, ZERO_TO_ONE, WORDS)                                    \
  X(Octet, uint8_t, u8, ZERO_TO_ONE, WORDS)                                     \
  X(Short, int16_t, s16, ZERO_TO_ONE, WORDS)                                    \
  X(UnsignedShort, uint16_t, u16, ZERO_TO_ONE, WORDS)                           \
  X(Long, int32_t, s32, ZERO_TO_ONE, WORDS)                                     \
  X(UnsignedLong, uint32_t, u32, ZERO_TO_ONE, WORDS)                            \
  X(LongLong, int64_t, s64, ZERO_TO_ONE, WORDS)                                 \
  X(UnsignedLongLong, uint64_t, u64, ZERO_TO_ONE, WORDS)                        \
  X(Float, float, f32, ZERO_TO_ONE, WORDS)                                      \
  X(Double, double, f64, ZERO_TO_ONE, WORDS)                                    \
  X(Boolean, uint8_t, u8, ZERO_TO_ONE, WORDS)                                   \
  X(KeyedString, dds_KeyedString *, uptr, AS_GIVEN, KEYED_STRINGS)              \
  X(Bytes, dds_Bytes *, uptr, AS_GIVEN, BYTES)                                  \
  X(KeyedBytes, dds_KeyedBytes *, uptr, AS_GIVEN, KEYED_BYTES)

/* Types with create2 (all but the property and tag sequences). */
/* clang-format off */
#define DDS_SEQ_WITH_CREATE2(X)                                                                 \
  X(InstanceHandle) X(String) X(Wstring) X(QosPolicyCount) X(DataReader) X(DataWriter)          \
  X(Condition) X(SampleInfo) X(Data) X(DataRepresentationId) X(DynamicData) X(Char) X(Wchar)    \
  X(Octet) X(Short) X(UnsignedShort) X(Long) X(UnsignedLong) X(LongLong) X(UnsignedLongLong)    \
  X(Float) X(Double) X(Boolean) X(KeyedString) X(Bytes) X(KeyedBytes)
/* clang-format on */
/* Types with element_size. */
#define DDS_SEQ_WITH_ELEMENT_SIZE(X) \
  X(InstanceHandle) X(String) X(Wstring) X(DataRepresentationId) X(KeyedString) X(Bytes) X(KeyedBytes)
/* Types with toarray (the primitive element types). */
/* clang-format off */
#define DDS_SEQ_WITH_TOARRAY(X)                                                                \
  X(Char, char) X(Wchar, uint16_t) X(Octet, uint8_t) X(Short, int16_t)                        \
  X(UnsignedShort, uint16_t) X(Long, int32_t) X(UnsignedLong, uint32_t) X(LongLong, int64_t)  \
  X(UnsignedLongLong, uint64_t) X(Float, float) X(Double, double) X(Boolean, uint8_t)
/* clang-format on */

/* Every type T with element E has:
 *   dds_TSeq_create(capacity) -> a new sequence (capacity by the rule above),
 *     or null when memory is short.
 *   dds_TSeq_clone(seq) -> a copy (owned elements duplicated), or null for
 *     null or when memory is short. Property and BinaryProperty sequences
 *     answer an empty sequence of capacity 1 for null.
 *   dds_TSeq_delete(seq): frees the sequence and, for owning types, every
 *     element with what it points to. Null is ignored.
 *   dds_TSeq_length / _capacity(seq) -> the field, 0 for null.
 *   dds_TSeq_add(seq, e) -> 1, or 0 for null or when it cannot grow. An owning
 *     sequence takes the element over.
 *   dds_TSeq_add_at(seq, index, e) -> as add; inserts at index (index at or
 *     beyond the length appends).
 *   dds_TSeq_remove(seq, index) -> the removed element (the caller owns it), or
 *     0 / null / 0.0 for null or an index at or beyond the length.
 *   dds_TSeq_get(seq, index) -> the element, or 0 / null / 0.0 likewise.
 *   dds_TSeq_add_array(seq, array, count) -> 1, or 0 for null, a null array
 *     with count > 0, or when it cannot grow.
 *   dds_TSeq_get_array(seq, out, start, count) -> the number of elements
 *     copied from position start (at most count), 0 for null.
 * dds_DataRepresentationIdSeq_get and _remove answer -1 for a null sequence. */
#define DDS_SEQ_DECLARE(T, E, KIND, CAPACITY, ELEMENTS)                                    \
  typedef cdr_sequence dds_##T##Seq;                                                       \
  KORVO_API dds_##T##Seq *dds_##T##Seq_create(uint32_t capacity);                          \
  KORVO_API dds_##T##Seq *dds_##T##Seq_clone(const dds_##T##Seq *seq);                     \
  KORVO_API void dds_##T##Seq_delete(dds_##T##Seq *seq);                                   \
  KORVO_API uint32_t dds_##T##Seq_length(const dds_##T##Seq *seq);                         \
  KORVO_API uint32_t dds_##T##Seq_capacity(const dds_##T##Seq *seq);                       \
  KORVO_API int dds_##T##Seq_add(dds_##T##Seq *seq, E element);                            \
  KORVO_API int dds_##T##Seq_add_at(dds_##T##Seq *seq, uint32_t index, E element);         \
  KORVO_API E dds_##T##Seq_remove(dds_##T##Seq *seq, uint32_t index);                      \
  KORVO_API E dds_##T##Seq_get(const dds_##T##Seq *seq, uint32_t index);                   \
  KORVO_API int dds_##T##Seq_add_array(dds_##T##Seq *seq, E const *array, uint32_t count); \
  KORVO_API uint32_t dds_##T##Seq_get_array(const dds_##T##Seq *seq, E *out, uint32_t start, uint32_t count);
/* dds_TSeq_create2(capacity, add hook, remove hook): as create, with hooks. */
#define DDS_SEQ_DECLARE_CREATE2(T)                                                            \
  KORVO_API dds_##T##Seq *dds_##T##Seq_create2(uint32_t capacity, cdr_sequence_hook add_hook, \
                                               cdr_sequence_hook remove_hook);
/* dds_TSeq_element_size(seq) -> the element size in bytes, 0 for null. */
#define DDS_SEQ_DECLARE_ELEMENT_SIZE(T) KORVO_API uint32_t dds_##T##Seq_element_size(const dds_##T##Seq *seq);
/* dds_TSeq_toarray(seq) -> the element storage, valid until the next growth;
 * null for null. */
#define DDS_SEQ_DECLARE_TOARRAY(T, E) KORVO_API E *dds_##T##Seq_toarray(const dds_##T##Seq *seq);

DDS_SEQ_TABLE(DDS_SEQ_DECLARE)
DDS_SEQ_WITH_CREATE2(DDS_SEQ_DECLARE_CREATE2)
DDS_SEQ_WITH_ELEMENT_SIZE(DDS_SEQ_DECLARE_ELEMENT_SIZE)
DDS_SEQ_WITH_TOARRAY(DDS_SEQ_DECLARE_TOARRAY)

#undef DDS_SEQ_DECLARE
#undef DDS_SEQ_DECLARE_CREATE2
#undef DDS_SEQ_DECLARE_ELEMENT_SIZE
#undef DDS_SEQ_DECLARE_TOARRAY

/* Copies of the owning sequences. Each empties the destination first (its
 * elements removed and freed, last to first), then appends a duplicate of
 * every source element (a null element, or null texts inside a record, stay
 * null). Returns the number of elements appended: the source length on
 * success, less when memory ran short; 0 when either sequence is null or the
 * source is empty. The sample sequences of the built-in keyed-string and
 * bytes types own their samples, and through them the texts (duplicated by
 * dds_strdup) and octet sequences (by dds_OctetSeq_clone); their clone
 * makes the copy with the capacity of the source. */
#define DDS_SEQ_WITH_COPY(X) X(String) X(Wstring) X(Property) X(BinaryProperty) X(KeyedString) X(Bytes) X(KeyedBytes)
/* dds_TSeq_delayed_delete(seq): the same as dds_TSeq_delete. */
#define DDS_SEQ_WITH_DELAYED_DELETE(X) X(String) X(KeyedString) X(Bytes) X(KeyedBytes)
#define DDS_SEQ_DECLARE_COPY(T) \
  KORVO_API uint32_t dds_##T##Seq_copy(dds_##T##Seq *destination, const dds_##T##Seq *source);
#define DDS_SEQ_DECLARE_DELAYED_DELETE(T) KORVO_API void dds_##T##Seq_delayed_delete(dds_##T##Seq *seq);
DDS_SEQ_WITH_COPY(DDS_SEQ_DECLARE_COPY)
DDS_SEQ_WITH_DELAYED_DELETE(DDS_SEQ_DECLARE_DELAYED_DELETE)
#undef DDS_SEQ_DECLARE_COPY
#undef DDS_SEQ_DECLARE_DELAYED_DELETE

KORVO_END_DECLS
