/* Plain CDR without encapsulation header: the bounded byte buffer, the sample
 * codec driven by a laid-out cdr_meta, and the allocator entry points of bindings. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvodds/cdr.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* A caller-owned byte buffer with bounds. A null `buf` makes a size-only
 * pass: writes only move `idx` (set `len` to 0xFFFFFFFF for that). */
typedef struct cdr_buffer {
  uint8_t *buf; /* the bytes, or null for a size-only pass */
  uint32_t idx; /* position of the next byte */
  uint32_t len; /* capacity */
} cdr_buffer;

/* Byte order of every operation: with `host_order` true values are copied as
 * the machine stores them (little endian), otherwise each 2-, 4- and 8-byte
 * value is byte-swapped. Alignment counts from the buffer start.
 *
 * Encoding: primitives, enums and bitmasks with their CDR size and alignment;
 * strings as a uint32 length counting the NUL, then the bytes and the NUL (a
 * null string is the length 0); wide strings as a uint32 count of 16-bit
 * units, then the units; sequences as a uint32 count, then the elements;
 * arrays as their elements; structs as the base part, then the members in
 * declaration order; unions as the discriminator (with its own type), then
 * the branch its value selects (nothing when none is selected). External
 * members are followed to their value (a null one is written as its zero
 * value); an optional member is a presence byte 0 or 1, then the value when
 * present. Non-serialized members are left out. The decoder leaves a string,
 * wide string or sequence sent empty (length 0) null. */

/* buf = bytes, idx = 0, len = length. Null buffer is ignored. */
KORVO_API void cdr_buffer_init(cdr_buffer *buffer, uint8_t *bytes, uint32_t length);
/* Pads to `align` (0: none) with zero bytes, then writes `count` values of
 * `size` bytes (swapped unless host order; a null `values` or `buf` only
 * moves idx). Returns count * size; -1 for a null buffer; -3 ("Out of
 * buffer: ...") when the values do not fit, nothing changed; -6 ("Illegal
 * data size: %u") for a size other than 1, 2, 4 or 8 that must be swapped. */
KORVO_API int64_t cdr_buffer_write(cdr_buffer *buffer, const void *values, uint32_t count, uint32_t size,
                                   uint32_t align, bool host_order);
/* Skips the padding to `align`, then reads `count` values of `size` bytes
 * into `values`. Returns count * size; -1 ("buf is NULL", "buf->buf is NULL",
 * "data is NULL"); -3 ("Out of buffer: ...") when the bytes end first, nothing
 * changed; -6 for a size other than 1, 2, 4 or 8 that must be swapped. */
KORVO_API int64_t cdr_buffer_read(cdr_buffer *buffer, void *values, uint32_t count, uint32_t size, uint32_t align,
                                  bool host_order);
/* Pads idx to a multiple of n (a power of two) with zero bytes. Returns the
 * pad (0 when none); -1 for a null buffer or when the pad does not fit. */
KORVO_API int32_t cdr_buffer_roundup(cdr_buffer *buffer, uint32_t n);

/* Encodes a sample into bytes[0..length) and pads the result with zeros to a
 * multiple of 4. A null sample encodes as the zero value (empty strings and
 * sequences). Returns the length written; -1 for null bytes ("Buffer is
 * NULL"); -3 when the buffer is too small; -4 ("Illegal CDR Type") for a
 * description it cannot encode or a null meta; -2 when memory is short. */
KORVO_API int64_t cdr_serialize(const cdr_meta *meta, const void *sample, uint8_t *bytes, uint32_t length,
                                bool host_order);
/* What cdr_serialize would return for the sample (host order), or its
 * negative code. */
KORVO_API int64_t cdr_buffer_size(const cdr_meta *meta, const void *sample);
/* Decodes bytes[0..length) into a new zero-filled sample (free it with
 * cdr_free) and sets *out. Every length read is checked against the bytes
 * left before anything is allocated, and a text is always terminated inside
 * the length it was sent with. Returns 0; -1 for null bytes ("Buffer is
 * NULL") or a null out or meta; -2 when memory is short; -3 when the bytes
 * end early; -4 for a description it cannot decode ("Invalid CDR metadata").
 * On failure nothing stays allocated and *out is untouched. */
KORVO_API int32_t cdr_deserialize(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void **out,
                                  bool host_order);
/* As cdr_deserialize into the caller's zero-filled sample of record 0's size.
 * On failure the sample keeps what was decoded; release it with cdr_clear or
 * cdr_free. */
KORVO_API int32_t cdr_deserialize_direct(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void *sample,
                                         bool host_order);

/* The process allocator, so that bindings allocate and free sample memory
 * with the allocator the library uses: malloc, free, calloc, realloc, strdup. */
KORVO_API void *cdr_c_malloc(size_t size);
KORVO_API void cdr_c_free(void *pointer);
KORVO_API void *cdr_c_calloc(size_t count, size_t size);
KORVO_API void *cdr_c_realloc(void *pointer, size_t size);
KORVO_API char *cdr_c_strdup(const char *text);

/* ---- Resumable plain CDR stream ------------------------------------------
 * Decodes one plain CDR payload handed over in pieces that may come out of
 * order: pieces wait until the bytes before them have arrived and the byte
 * order is known; the sample is complete once the payload decodes whole.
 * One thread uses a stream at a time. Its output sample is reference counted
 * (atomically), may outlive the stream and is freed exactly once. */
typedef struct cdr_stream cdr_stream;

/* A new stream for the laid-out type `meta` (not owned; it must outlive the
 * stream and its output) and stores it in *result. Returns 1; 0 when result
 * or meta is null ("Failed to initialize CDR stream context: Invalid
 * argument") or memory is short ("... Out of memory"). */
KORVO_API int32_t cdr_stream_init(cdr_stream **result, const cdr_meta *meta);
/* Fixes the byte order (little: true for little endian) the first time it is
 * called; later calls change nothing. Null is ignored. */
KORVO_API void cdr_stream_set_endian(cdr_stream *stream, bool little);
/* Hands over the piece bytes[0..size) found at payload offset `offset` (the
 * bytes are copied). A type that takes no bytes completes on the first call
 * made once the byte order is known, an empty piece included. Returns the
 * number of payload bytes this call added to the in-order part (waiting
 * pieces it joined included), 0 when nothing was added (the piece waits, was
 * given before, or the stream is complete), -1
 * for a null stream or bytes or offset + size beyond 2^32 - 1, -2 when memory
 * is short, or the decoder's code (-4, -7) when the payload breaks the type. */
KORVO_API int32_t cdr_stream_update(cdr_stream *stream, const uint8_t *bytes, uint32_t offset, uint32_t size);
/* True once the whole sample has been decoded (false for null). */
KORVO_API bool cdr_stream_is_complete(const cdr_stream *stream);
/* True when the byte at `offset` has already been handed over in order, or a
 * waiting piece starts there (false for null). */
KORVO_API bool cdr_stream_contains(const cdr_stream *stream, uint32_t offset);
/* A new reference to the decoded sample when the stream is complete (release
 * it with cdr_stream_free), else null. */
KORVO_API void *cdr_stream_get_output(cdr_stream *stream);
/* A zero-filled, reference-counted sample of record 0's size (count 1), or
 * null for a null meta or when memory is short ("Failed to allocate CDR data
 * buffer: Out of memory"). */
KORVO_API void *cdr_stream_alloc(const cdr_meta *meta);
/* Raises the count of a sample from cdr_stream_alloc. Returns the sample, or
 * null when its count was no longer above 0 ("Race condition detected:
 * Failed to access data") or it is null. */
KORVO_API void *cdr_stream_acquire_ref(void *sample);
/* Lowers the count; the last release frees what the sample owns and its
 * memory. Null is ignored. */
KORVO_API void cdr_stream_free(void *sample);
/* Releases the stream's reference to its output, its waiting pieces and the
 * stream itself. Null is ignored. */
KORVO_API void cdr_stream_fini(cdr_stream *stream);

KORVO_END_DECLS
