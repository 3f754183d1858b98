// Text builder over a zeroed, doubling buffer taken from the allocator registry.
#include <korvodds/stringstream.h>

#include <korvodds/collections.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Texts stay below 4 GiB: capacity and length are 32-bit.
constexpr uint64_t kMaxCapacity = UINT32_MAX;

// Copies at most n bytes of text, stopping at a NUL byte; the destination is
// already zero, so whatever is not copied stays zero.
void copy_text(char *dst, const char *src, size_t n) {
  const void *nul = std::memchr(src, '\0', n);
  size_t len = nul != nullptr ? size_t(static_cast<const char *>(nul) - src) : n;
  std::memcpy(dst, src, len);
}

// Makes room so that length + n < capacity - 1, doubling the capacity. False (and
// nothing changed) when the text would outgrow 32 bits or memory is short.
bool reserve(pn_stringstream *s, size_t n) {
  uint64_t need = uint64_t(s->length) + n;  // must stay below capacity - 1
  if (n > kMaxCapacity || need + 2 > kMaxCapacity) return false;
  uint64_t capacity = s->capacity;  // at least 1 while a buffer is held
  if (need < capacity - 1) return true;
  while (need >= capacity - 1) capacity *= 2;
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  auto *grown = static_cast<char *>(s->calloc(1, size_t(capacity)));
  if (grown == nullptr) return false;
  copy_text(grown, s->buffer, s->length);
  s->free(s->buffer);
  s->buffer = grown;
  s->capacity = uint32_t(capacity);
  return true;
}

}  // namespace

extern "C" {

pn_stringstream *pn_stringstream_init_w_pool(pn_stringstream *s, uint32_t pool, uint32_t capacity) {
  const pool_operation *mem = pn_pool_ops(pool);
  if (s == nullptr || mem == nullptr) return nullptr;
  // A zero capacity cannot hold even the terminator; the smallest usable one is 1.
  if (capacity == 0) capacity = 1;
  s->length = 0;
  s->buffer = static_cast<char *>(mem->calloc(1, capacity));
  if (s->buffer == nullptr) {
    s->capacity = 0;
    return nullptr;
  }
  s->capacity = capacity;
  s->malloc = mem->malloc;
  s->free = mem->free;
  s->calloc = mem->calloc;
  s->realloc = mem->realloc;
  return s;
}

pn_stringstream *pn_stringstream_init(pn_stringstream *s, uint32_t capacity) {
  return pn_stringstream_init_w_pool(s, PN_POOL_SYSTEM, capacity);
}

int pn_stringstream_append(pn_stringstream *s, const char *data, size_t n) {
  if (s == nullptr || data == nullptr || s->buffer == nullptr) return 0;
  if (!reserve(s, n)) return 0;
  copy_text(s->buffer + s->length, data, n);
  s->length += uint32_t(n);
  return 1;
}

int pn_stringstream_append_str(pn_stringstream *s, const char *text) {
  if (text == nullptr) return 0;
  return pn_stringstream_append(s, text, std::strlen(text));
}

int pn_stringstream_add_char(pn_stringstream *s, char c) {
  return pn_stringstream_append(s, &c, 1);
}

int pn_stringstream_append_fmt(pn_stringstream *s, const char *format, ...) {
  if (s == nullptr || format == nullptr || s->buffer == nullptr) return 0;
  char local[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  int ok = 0;
  if (n >= 0 && size_t(n) < sizeof local) {
    ok = pn_stringstream_append(s, local, size_t(n));
  } else if (n >= 0) {
    // A long piece is formatted in full into a buffer of its own size rather
    // than cut at the local buffer's end.
    auto *piece = static_cast<char *>(s->malloc(size_t(n) + 1));
    if (piece != nullptr) {
      int m = std::vsnprintf(piece, size_t(n) + 1, format, again);
      if (m == n) ok = pn_stringstream_append(s, piece, size_t(n));
      s->free(piece);
    }
  }
  va_end(again);
  return ok;
}

char *pn_stringstream_get(pn_stringstream *s) {
  if (s == nullptr || s->buffer == nullptr) return nullptr;
  char *text = s->buffer;
  s->buffer = nullptr;
  s->capacity = 0;
  s->length = 0;
  return text;
}

void pn_stringstream_finalize(pn_stringstream *s) {
  if (s == nullptr) return;
  if (s->buffer != nullptr) s->free(s->buffer);
  s->buffer = nullptr;
  s->capacity = 0;
  s->length = 0;
}

}  // extern "C"
