// A growable text buffer that writes through to the caller's text and length
// variables, so the caller always sees the current text. Each growth adds the
// size of the new piece plus one byte; the text ends with a zero byte after
// every formatted write. The caller owns (and frees) the text; closing the
// stream frees only the stream.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct Sstream;

// How the text is reallocated: std::realloc unless a test injects another.
using SstreamRealloc = void *(*)(void *ptr, size_t size);

// A stream over a new zero-filled text of 16 bytes (stored in *text, with 0 in
// *length), or null (nothing stored) when memory is short.
Sstream *sstream_open(char **text, size_t *length);
Sstream *sstream_open_with(char **text, size_t *length, SstreamRealloc reallocate);
// Appends `count` bytes (no zero byte is added): `count`, or -1 for a null
// stream or bytes, or when the text cannot grow (text and length unchanged).
int64_t sstream_write(Sstream *self, const void *bytes, size_t count);
// Appends the formatted text and its zero byte: the number of characters
// added, or a negative number (text and length unchanged).
int sstream_printf(Sstream *self, const char *format, ...) __attribute__((format(printf, 2, 3)));
int sstream_vprintf(Sstream *self, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// Frees the stream (not the text); 0. Null is ignored.
int sstream_close(Sstream *self);
