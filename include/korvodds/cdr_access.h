/* Field accessors: read and write single members of a sample in memory by its
 * type description, addressed by record index or by field handle. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/cdr.h>
#include <korvodds/cdr_sequence.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Two addressing forms of every accessor:
 *   cdr_<op>(meta, sample, index, ...): the member is record meta[index]; its
 *     storage is at sample + meta[index].offset - meta->offset. `meta` is
 *     normally record 0 with the sample start and `index` what cdr_get_index
 *     answers; any struct record may serve with the address of its storage.
 *   cdr_field_<op>(field, sample, ...): the member is field->meta; its storage
 *     is at sample + field->offset (a handle filled by cdr_get_field).
 * Descriptions, samples and out pointers must be valid; an index beyond the
 * description or a member outside the base's storage is refused (-1, or the
 * value forms' 0/null).
 *
 * A member held by pointer (optional or external, of a kind other than
 * string, wide string or sequence, whose slots are their own pointers) is
 * read and written through its slot's pointer: getters answer 1 when it is
 * null, setters allocate the value first (zeroed, the type's size). Strings
 * and sequences are stored as given (the sample owns them afterwards; the
 * previous pointer is not released).
 *
 * Result codes: 0 done; 1 the member is held by pointer and absent (nothing
 * read); -1 refused: a typed access to a member of another kind ("CDR type is
 * wrong" at level 4 on GLOG_GLOBAL_INSTANCE), a value that does not fit the
 * member's storage, a failed allocation. */

/* Kinds of the typed accessors: name and value type. Typed getters resolve
 * aliases before they compare the kind; typed setters compare the member
 * record's own kind (a typedef'd member is refused). */
/* clang-format off */
#define CDR_ACCESS_KINDS(X)                                                                      \
  X(s8, int8_t) X(s16, int16_t) X(s32, int32_t) X(s64, int64_t) X(u8, uint8_t) X(u16, uint16_t) \
  X(u32, uint32_t) X(u64, uint64_t) X(f32, float) X(f64, double) X(bool, bool) X(char, char)    \
  X(wchar, uint16_t) X(string, char *) X(wstring, uint16_t *)
/* clang-format on */

/* Leading parameters of the two forms, for getters and setters. */
#define CDR_ACCESS_INDEX_GET const cdr_meta *meta, const void *sample, uint16_t index
#define CDR_ACCESS_INDEX_SET const cdr_meta *meta, void *sample, uint16_t index
#define CDR_ACCESS_FIELD_GET const cdr_field *field, const void *sample
#define CDR_ACCESS_FIELD_SET const cdr_field *field, void *sample

/* Per kind k with value type T:
 *   get_k(..., T *value) -> 0, 1 or -1 (kind test, see above).
 *   get_k_value(...) -> the value without a kind test; 0 (0.0, null) when
 *     absent or refused.
 *   set_k(..., T value) -> 0 or -1.
 *   get_array_k_value(..., position) -> element `position` of an array member
 *     (no kind test); 0 when the member is not an array, the array is absent or
 *     the position is not below its element count.
 *   set_array_k_value(..., position, value) -> 0, or -1 when the array's
 *     element record is not of kind k ("CDR type is wrong"), the member is no
 *     array or the position is out of range. */
/* (One macro per form: a kind name such as `bool` must be pasted at once,
 * before C's <stdbool.h> could expand it.) */
#define CDR_ACCESS_INDEX_KIND(k, T)                                               \
  KORVO_API int32_t cdr_get_##k(CDR_ACCESS_INDEX_GET, T *value);                  \
  KORVO_API T cdr_get_##k##_value(CDR_ACCESS_INDEX_GET);                          \
  KORVO_API int32_t cdr_set_##k(CDR_ACCESS_INDEX_SET, T value);                   \
  KORVO_API T cdr_get_array_##k##_value(CDR_ACCESS_INDEX_GET, uint32_t position); \
  KORVO_API int32_t cdr_set_array_##k##_value(CDR_ACCESS_INDEX_SET, uint32_t position, T value);
#define CDR_ACCESS_FIELD_KIND(k, T)                                                     \
  KORVO_API int32_t cdr_field_get_##k(CDR_ACCESS_FIELD_GET, T *value);                  \
  KORVO_API T cdr_field_get_##k##_value(CDR_ACCESS_FIELD_GET);                          \
  KORVO_API int32_t cdr_field_set_##k(CDR_ACCESS_FIELD_SET, T value);                   \
  KORVO_API T cdr_field_get_array_##k##_value(CDR_ACCESS_FIELD_GET, uint32_t position); \
  KORVO_API int32_t cdr_field_set_array_##k##_value(CDR_ACCESS_FIELD_SET, uint32_t position, T value);

/* Untyped access to the first N bits of a member's value, without a kind
 * test: get_N_bit -> 0, 1 (absent) or -1 (does not fit); set_N_bit -> 0, or -1
 * (does not fit, no memory). A member held by pointer is read and written
 * through its pointer; a setter allocates an absent value. */
#define CDR_ACCESS_DECLARE_BITS(P, GET, SET, N)                \
  KORVO_API int32_t P##get_##N##_bit(GET, uint##N##_t *value); \
  KORVO_API int32_t P##set_##N##_bit(SET, uint##N##_t value);

/* Arrays (member kind '['): get_array -> 0 with the element count and the
 *   first element's address (null for an absent array), or -1;
 *   get_array_value / get_array_size give those two parts (null / 0 when refused).
 *   Arrays of structs hold their elements inline: get_array_struct_value
 *   answers the element's address, set_array_struct_value copies the
 *   element's bytes from `value` (a shallow copy: the sample owns what the
 *   copied struct points to).
 * Sequences (kind '<'): the cdr_sequence pointer in the member's slot; set
 *   stores the caller's sequence unchanged. -1 (null) for another kind.
 * Unions (kind 'u'): the discriminator at the start of the union's storage,
 *   1, 2, 4 or 8 bytes by its record's size, zero-extended; another width logs
 *   "Invalid union discriminator size" (level 4) and answers -1. set writes
 *   the discriminator only. -1 without a message for another kind.
 * Bitmasks (kind 'm', width by bit_bound: up to 8 one byte, 16 two, 32 four,
 *   else eight) and enums (kind 'e', width by size: 0-1 one byte, 2 two, 3-4
 *   four, else eight), taken from the linked type when there is one; values
 *   zero-extended. get/set test the kind ("CDR type is wrong"); the value forms
 *   do not. */
#define CDR_ACCESS_DECLARE_AGGREGATES(P, GET, SET)                                        \
  KORVO_API int32_t P##get_array(GET, uint32_t *count, void **first);                     \
  KORVO_API void *P##get_array_value(GET);                                                \
  KORVO_API uint32_t P##get_array_size(GET);                                              \
  KORVO_API void *P##get_array_struct_value(GET, uint32_t position);                      \
  KORVO_API int32_t P##set_array_struct_value(SET, uint32_t position, const void *value); \
  KORVO_API int32_t P##get_sequence(GET, cdr_sequence **value);                           \
  KORVO_API cdr_sequence *P##get_sequence_value(GET);                                     \
  KORVO_API int32_t P##set_sequence(SET, cdr_sequence *value);                            \
  KORVO_API int32_t P##get_union(GET, uint64_t *value);                                   \
  KORVO_API uint64_t P##get_union_value(GET);                                             \
  KORVO_API int32_t P##set_union(SET, uint64_t value);                                    \
  KORVO_API int32_t P##get_bitmask(GET, uint64_t *value);                                 \
  KORVO_API uint64_t P##get_bitmask_value(GET);                                           \
  KORVO_API int32_t P##set_bitmask(SET, uint64_t value);                                  \
  KORVO_API int32_t P##get_enum(GET, uint64_t *value);                                    \
  KORVO_API uint64_t P##get_enum_value(GET);                                              \
  KORVO_API int32_t P##set_enum(SET, uint64_t value);

CDR_ACCESS_KINDS(CDR_ACCESS_INDEX_KIND)
CDR_ACCESS_KINDS(CDR_ACCESS_FIELD_KIND)
CDR_ACCESS_DECLARE_BITS(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, 8)
CDR_ACCESS_DECLARE_BITS(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, 16)
CDR_ACCESS_DECLARE_BITS(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, 32)
CDR_ACCESS_DECLARE_BITS(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, 64)
CDR_ACCESS_DECLARE_BITS(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, 8)
CDR_ACCESS_DECLARE_BITS(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, 16)
CDR_ACCESS_DECLARE_BITS(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, 32)
CDR_ACCESS_DECLARE_BITS(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, 64)
CDR_ACCESS_DECLARE_AGGREGATES(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET)
CDR_ACCESS_DECLARE_AGGREGATES(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET)

#undef CDR_ACCESS_INDEX_KIND
#undef CDR_ACCESS_FIELD_KIND
#undef CDR_ACCESS_DECLARE_BITS
#undef CDR_ACCESS_DECLARE_AGGREGATES

KORVO_END_DECLS
