/* idl_string: the growable, NUL-terminated text buffer with an explicit length
 * that the IDL front-end and the code generators build all their text in. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Forms:
 * - owned string: `data` is a heap block of `capacity` bytes (front-end
 *   allocator), the byte at `len` is 0 and len + 1 <= capacity; released with
 *   idl_string_free (or idl_string_destroy for a record from
 *   idl_string_create);
 * - view: `data` points into text owned elsewhere, `capacity` is all ones and
 *   `view` is 1, so no growth test ever asks for room; never freed, and valid
 *   only while the text it points into is unchanged;
 * - the empty record (all fields zero): what operations that make a new
 *   string return when they fail.
 * The text may hold NUL bytes: operations work by `len`, except the two
 * tokenizers, which also stop at a NUL. Positions are byte offsets with
 * start <= end <= len; out-of-range positions are clamped to the text.
 * Growth failures log "Unable to allocate memory" (level 4) and return false
 * with the string unchanged; operations that make a new string log "Out of
 * memory: Unable to allocate memory" (level 6) and return the empty record. */
typedef struct idl_string {
  char *data;
  uint64_t len;      /* bytes of text, terminator not counted */
  uint64_t capacity; /* bytes behind data; all ones in a view */
  uint8_t view;      /* 1: a view into text it does not own */
} idl_string;

#define IDL_STRING_VIEW_CAPACITY UINT64_MAX

/* Lifecycle. */
/* Heap record with len 0 and a zero-filled block of `capacity` bytes (no
 * block for capacity 0). Null when the record (silently) or the block (after
 * the growth-failure message) cannot be allocated. */
idl_string *idl_string_create(uint64_t capacity);
/* Frees the block and the record of idl_string_create. Null is ignored. */
void idl_string_destroy(idl_string *s);
/* Frees the block of an owned string; data null, len 0, capacity 0. */
void idl_string_free(idl_string *s);
/* New owned copy of n bytes: len n, capacity n + 1. */
idl_string idl_string_strdup(const char *bytes, uint64_t n);

/* Growth and appends: true, or false after the growth-failure message. When
 * capacity < len + n + 1 the block is reallocated to n + 1 + 2 * capacity
 * bytes (append_char: when capacity < len + 2, to 2 * capacity + 2). */
bool idl_string_try_grow(idl_string *s, uint64_t n);
bool idl_string_append_set(idl_string *s, char c, uint64_t n);
bool idl_string_append_char(idl_string *s, char c);
bool idl_string_append_string(idl_string *s, const char *bytes, uint64_t n);
bool idl_string_append_string2(idl_string *s, const idl_string *other);
bool idl_string_append_format(idl_string *s, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Edits in place. */
/* Replaces the text by n bytes; no growth: the caller guarantees capacity >= n + 1. */
void idl_string_copy(idl_string *s, const char *bytes, uint64_t n);
/* Blanks every byte of the text and makes the last one a line feed (a line of
 * preprocessed text turned into an empty line of the same width). Nothing
 * happens to an empty text. */
void idl_string_set(idl_string *s);
/* Empties the text, keeping the block (nothing happens without a block). */
void idl_string_clear(idl_string *s);
/* Inserts n bytes at pos; true, or false after the growth-failure message. */
bool idl_string_insert(idl_string *s, uint64_t pos, const char *bytes, uint64_t n);
/* Replaces bytes [start, end) by n bytes; true, or false after the
 * growth-failure message (growth is tested as for appending all n bytes). */
bool idl_string_overwrite(idl_string *s, uint64_t start, uint64_t end, const char *bytes, uint64_t n);
/* Removes bytes [start, end). */
void idl_string_remove(idl_string *s, uint64_t start, uint64_t end);
/* Removes the first n bytes (at most the whole text). */
void idl_string_remove_from_start(idl_string *s, uint64_t n);
/* Drops the last n bytes (at most the whole text). */
void idl_string_remove_from_end(idl_string *s, uint64_t n);

/* New owned strings. */
/* Cuts s at pos: returns the bytes from pos on as a new string (capacity one
 * more than its length) and leaves s with the bytes before pos. On failure s
 * stays whole. */
idl_string idl_string_divide(idl_string *s, uint64_t pos);
/* a's text, one '/', b's text (capacity a.len + b.len + 2). */
idl_string idl_string_concat_path(const idl_string *a, const idl_string *b);
/* Copies with ASCII letters made upper- or lower-case. */
idl_string idl_string_upper(const idl_string *s);
idl_string idl_string_lower(const idl_string *s);

/* Views. */
/* The text without leading blanks (space, \t, \n, \v, \f, \r); for a text of
 * blanks only, a view of length 0 at its end. */
idl_string idl_string_lstrip(const idl_string *s);
/* Token walk over NUL-terminated text: scans from s->data (or, when s is
 * null, from rest->data) for the first c before the terminating NUL. Found:
 * returns a view up to and including the c and moves rest->data just past it
 * (rest->len 0, rest->capacity all ones). Not found: the empty record, rest
 * untouched. */
idl_string idl_string_token_by_char(const idl_string *s, char c, idl_string *rest);
/* Token walk by offset: from *pos, a view up to and including the next c, or
 * up to the end of the text when no c comes before the end or a NUL byte;
 * *pos moves to the token's end. At the end of the text: the empty record. */
idl_string idl_string_token_by_char2(const idl_string *s, char c, uint64_t *pos);

KORVO_END_DECLS
