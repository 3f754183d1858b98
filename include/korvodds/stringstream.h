/* Text builder: appends pieces to a growing, always NUL-terminated buffer that
 * the caller finally takes with pn_stringstream_get (and frees) or drops. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* The record belongs to the caller (usually a local variable); the builder owns
 * only `buffer` until pn_stringstream_get hands it over. While `buffer` is set,
 * every byte from `length` to `capacity` - 1 is zero, so the text is always
 * terminated. Memory comes from an allocator of the container library's
 * registry (see collections.h), copied in at initialisation.
 *
 * Typical use:
 *   pn_stringstream s;
 *   if (!pn_stringstream_init(&s, 256)) return NULL;
 *   pn_stringstream_append_str(&s, "name=");
 *   pn_stringstream_append_fmt(&s, "%d", 42);
 *   char *text = pn_stringstream_get(&s);   // caller frees with s.free / free()
 *   pn_stringstream_finalize(&s);           // always; frees what is still held
 */
typedef struct pn_stringstream {
  void *(*malloc)(size_t size);
  void (*free)(void *ptr);
  void *(*calloc)(size_t count, size_t size);
  void *(*realloc)(void *ptr, size_t size);
  char *buffer;      /* NULL when the builder holds no text */
  uint32_t capacity; /* bytes allocated for buffer */
  uint32_t length;   /* bytes of text */
} pn_stringstream;

/* Prepares the record with a zeroed buffer of `capacity` bytes from allocator
 * `pool` (a capacity of 0 is taken as 1). Returns the record, or NULL when the
 * record is NULL or the allocator unregistered (record untouched), or when the
 * buffer cannot be allocated (record left without buffer). */
KORVO_API pn_stringstream *pn_stringstream_init_w_pool(pn_stringstream *s, uint32_t pool, uint32_t capacity);
/* pn_stringstream_init_w_pool with the system allocator (pool 0). */
KORVO_API pn_stringstream *pn_stringstream_init(pn_stringstream *s, uint32_t capacity);

/* Appends n bytes of data; `length` grows by n. Copying stops at a NUL byte in
 * data and the rest of the n bytes stays zero. Doubles the capacity until
 * length + n < capacity - 1. Returns 1, or 0 for a NULL argument, a builder
 * without buffer, a text that would reach 4 GiB, or no memory (text unchanged). */
KORVO_API int pn_stringstream_append(pn_stringstream *s, const char *data, size_t n);
/* Appends a whole NUL-terminated text. Returns 1 or 0 as pn_stringstream_append. */
KORVO_API int pn_stringstream_append_str(pn_stringstream *s, const char *text);
/* Appends one byte. Returns 1 or 0 as pn_stringstream_append. */
KORVO_API int pn_stringstream_add_char(pn_stringstream *s, char c);
/* Appends the printf-style formatting of the arguments, of any length. Returns 1,
 * or 0 for a NULL argument, a builder without buffer, a formatting error or no
 * memory (text unchanged). */
KORVO_API int pn_stringstream_append_fmt(pn_stringstream *s, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Hands the text to the caller, who frees it with the builder's allocator (`free`
 * of the record). The record is left without buffer, capacity and length 0.
 * Returns NULL when the record is NULL or holds no buffer. */
KORVO_API char *pn_stringstream_get(pn_stringstream *s);
/* Frees the buffer still held, if any, and leaves the record without buffer,
 * capacity and length 0. NULL is ignored. */
KORVO_API void pn_stringstream_finalize(pn_stringstream *s);

KORVO_END_DECLS
