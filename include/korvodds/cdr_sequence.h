/* Generic sequence: the growable array behind every IDL sequence member of a
 * sample and every DCPS sequence type, with one family of typed operations per element kind. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

struct cdr_sequence;

/* Observer of additions and removals. `value` is the element widened to 64
 * bits: unsigned kinds zero-extended, signed kinds sign-extended, floats
 * truncated toward zero (NaN gives 0, out-of-range values saturate), pointers
 * as their address. */
typedef void (*cdr_sequence_hook)(struct cdr_sequence *seq, uint32_t index, uint64_t value);

/* Elements of `element_size` bytes stored contiguously in `data` (system
 * allocator). Invariant: length <= capacity. The sequence never owns what its
 * elements point to. Codecs may fill `data` directly and then set `length`. */
typedef struct cdr_sequence {
  void *data;                    /* capacity * element_size bytes */
  uint32_t capacity;             /* elements the storage holds */
  uint32_t length;               /* elements in use */
  uint32_t element_size;         /* bytes per element */
  cdr_sequence_hook add_hook;    /* optional: after an element was added */
  cdr_sequence_hook remove_hook; /* optional: after an element was removed */
} cdr_sequence;

/* A new empty sequence with room for `capacity` elements (0 is allowed: the
 * first addition grows it). Returns the sequence, or null when the byte size
 * does not fit or memory is short. */
KORVO_API cdr_sequence *cdr_sequence_create(uint32_t capacity, uint32_t element_size);
/* As cdr_sequence_create, with the two hooks stored (either may be null). */
KORVO_API cdr_sequence *cdr_sequence_create2(uint32_t capacity, uint32_t element_size, cdr_sequence_hook add_hook,
                                             cdr_sequence_hook remove_hook);
/* A sequence of capacity and length `count` holding a copy of `count` elements
 * of `array`. Returns null on failure or when `array` is null and count > 0. */
KORVO_API cdr_sequence *cdr_sequence_create_from(const void *array, uint32_t count, uint32_t element_size);
/* A copy with the same capacity, length, element size and hooks; elements are
 * copied bitwise (pointed-to data is shared). Returns null for a null sequence,
 * one without storage, or when memory is short. */
KORVO_API cdr_sequence *cdr_sequence_clone(const cdr_sequence *seq);
/* Frees the storage and the record, never what elements point to. Null is ignored. */
KORVO_API void cdr_sequence_delete(cdr_sequence *seq);

/* The field; 0 for a null sequence. */
KORVO_API uint32_t cdr_sequence_length(const cdr_sequence *seq);
KORVO_API uint32_t cdr_sequence_capacity(const cdr_sequence *seq);
KORVO_API uint32_t cdr_sequence_element_size(const cdr_sequence *seq);
/* The element storage (null for null); valid until the next growth. */
KORVO_API void *cdr_sequence_toarray(const cdr_sequence *seq);
/* Sets the length to 0; storage, capacity and elements' pointees stay; no hook.
 * Null is ignored. */
KORVO_API void cdr_sequence_clear(cdr_sequence *seq);

/* Typed operations, one family per element kind K (the sequence is never null):
 *
 * cdr_sequence_add_K(seq, v) -> 1, or 0 when element_size differs from the
 *   kind's size or growth failed (sequence unchanged). Grows by doubling (a
 *   capacity of 0 grows to 1); calls add_hook(seq, old length, v).
 * cdr_sequence_add_at_K(seq, index, v) -> 1/0 as add; inserts at index
 *   (index >= length appends) and calls add_hook with the position used.
 * cdr_sequence_remove_K(seq, index) -> the removed value; later elements move
 *   down; remove_hook(seq, index, value). 0 (null, 0.0) when index >= length.
 * cdr_sequence_get_K(seq, index) -> the value, 0 (null, 0.0) when index >= length.
 * cdr_sequence_set_K(seq, index, v) -> the old value, or 0 and nothing stored
 *   on a size mismatch or index >= length. No hook.
 * cdr_sequence_add_array_K(seq, array, n) -> 1, or 0 on a size mismatch, a
 *   null array with n > 0, or failed growth (unchanged). Appends n values; no hook.
 * cdr_sequence_get_array_K(seq, out, start, n) -> the number of values copied
 *   from position start: min(n, length - start); 0 on a size mismatch, null
 *   out or start >= length.
 *
 * Strings (str, wstr) and uptr values are stored as given: never duplicated
 * or freed here. */
#define CDR_SEQUENCE_DECLARE_KIND(K, T)                                                        \
  KORVO_API int cdr_sequence_add_##K(cdr_sequence *seq, T value);                              \
  KORVO_API int cdr_sequence_add_at_##K(cdr_sequence *seq, uint32_t index, T value);           \
  KORVO_API T cdr_sequence_remove_##K(cdr_sequence *seq, uint32_t index);                      \
  KORVO_API T cdr_sequence_get_##K(const cdr_sequence *seq, uint32_t index);                   \
  KORVO_API T cdr_sequence_set_##K(cdr_sequence *seq, uint32_t index, T value);                \
  KORVO_API int cdr_sequence_add_array_##K(cdr_sequence *seq, T const *array, uint32_t count); \
  KORVO_API uint32_t cdr_sequence_get_array_##K(const cdr_sequence *seq, T *out, uint32_t start, uint32_t count);

CDR_SEQUENCE_DECLARE_KIND(boolean, bool)
CDR_SEQUENCE_DECLARE_KIND(u8, uint8_t)
CDR_SEQUENCE_DECLARE_KIND(s8, int8_t)
CDR_SEQUENCE_DECLARE_KIND(c, char)
CDR_SEQUENCE_DECLARE_KIND(u16, uint16_t)
CDR_SEQUENCE_DECLARE_KIND(s16, int16_t)
CDR_SEQUENCE_DECLARE_KIND(wc, uint16_t)
CDR_SEQUENCE_DECLARE_KIND(u32, uint32_t)
CDR_SEQUENCE_DECLARE_KIND(s32, int32_t)
CDR_SEQUENCE_DECLARE_KIND(f32, float)
CDR_SEQUENCE_DECLARE_KIND(u64, uint64_t)
CDR_SEQUENCE_DECLARE_KIND(s64, int64_t)
CDR_SEQUENCE_DECLARE_KIND(f64, double)
CDR_SEQUENCE_DECLARE_KIND(uptr, uintptr_t)
CDR_SEQUENCE_DECLARE_KIND(str, char *)
CDR_SEQUENCE_DECLARE_KIND(wstr, uint16_t *)

#undef CDR_SEQUENCE_DECLARE_KIND

KORVO_END_DECLS
