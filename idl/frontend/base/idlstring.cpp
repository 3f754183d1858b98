// The front-end's text buffer: growth, edits, new strings and views.
#include "idlstring.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "memory.h"

namespace {

// Keeps text in a heap block with a separate length and a terminator behind it. Appends and
// inserts first ask grow_for() for room, then write, then update the length, so a failed growth
// leaves the text as it was. New strings are built at their exact size, while strips and tokens
// are views that share the source's bytes. Allocation goes through the front-end's hooks, and
// failures are logged here before the caller sees them.
constexpr uint64_t kMax = UINT64_MAX;

void growth_failed() {
  KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Unable to allocate memory");
}

idl_string new_string_failed() {
  KORVOIDL_WRITE(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
  return idl_string{};
}

idl_string view_of(char *data, uint64_t len) {
  return idl_string{data, len, kMax, 1};
}

// Reallocates the block to `capacity` bytes; on failure the string is unchanged.
bool reallocate(idl_string *s, uint64_t capacity) {
  // Where size_t is 32 bits wide, the cast below would cut a larger capacity down to a small
  // block.
  if (capacity > SIZE_MAX) {
    growth_failed();
    return false;
  }
  void *block = korvoidl_realloc(s->data, static_cast<size_t>(capacity));
  if (block == nullptr) {
    growth_failed();
    return false;
  }
  s->data = static_cast<char *>(block);
  s->capacity = capacity;
  return true;
}

// The growth rule: when capacity < len + n + 1, grow to n + 1 + 2 * capacity.
// Sums that would not fit 64 bits are a failed growth, not a wrapped size.
bool grow_for(idl_string *s, uint64_t n) {
  if (n > kMax - 1 - s->len) {
    growth_failed();
    return false;
  }
  // With capacity 4, len 3 and n 5, 9 bytes are needed, so the block grows to 5 + 1 + 8 = 14. The
  // test above keeps this sum from wrapping, and the one below does the same for the doubled
  // capacity.
  if (s->capacity >= s->len + n + 1) return true;
  if (s->capacity > (kMax - n - 1) / 2) {
    growth_failed();
    return false;
  }
  return reallocate(s, n + 1 + 2 * s->capacity);
}

// A new owned string of n bytes copied from `bytes` (which may be null for n 0).
idl_string fresh_copy(const char *bytes, uint64_t n) {
  // n + 1 must still fit size_t, so SIZE_MAX itself is refused.
  if (n >= SIZE_MAX) return new_string_failed();
  auto *data = static_cast<char *>(korvoidl_malloc(static_cast<size_t>(n + 1)));
  if (data == nullptr) return new_string_failed();
  if (n > 0) std::memcpy(data, bytes, static_cast<size_t>(n));
  data[n] = '\0';
  return idl_string{data, n, n + 1, 0};
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Map>
idl_string mapped_copy(const idl_string *s, Map map) {
  idl_string r = fresh_copy(s->data, s->len);
  // After a failed copy r.len is 0, so the loop is skipped and the empty record is returned.
  for (uint64_t i = 0; i < r.len; i++) r.data[i] = map(r.data[i]);
  return r;
}

}  // namespace

idl_string *idl_string_create(uint64_t capacity) {
  auto *s = static_cast<idl_string *>(korvoidl_malloc(sizeof(idl_string)));
  if (s == nullptr) return nullptr;
  *s = idl_string{};
  // With capacity 0 data stays null, and the first append allocates the block.
  if (capacity > 0) {
    void *block = capacity <= SIZE_MAX ? korvoidl_calloc(static_cast<size_t>(capacity), 1) : nullptr;
    if (block == nullptr) {
      growth_failed();
      korvoidl_free(s);
      return nullptr;
    }
    s->data = static_cast<char *>(block);
    s->capacity = capacity;
  }
  return s;
}

void idl_string_destroy(idl_string *s) {
  if (s == nullptr) return;
  korvoidl_free(s->data);
  korvoidl_free(s);
}

// Unlike idl_string_destroy, this needs a non-null record. Zeroing the capacity makes a later
// append allocate afresh.
void idl_string_free(idl_string *s) {
  korvoidl_free(s->data);
  s->data = nullptr;
  s->len = 0;
  s->capacity = 0;
}

idl_string idl_string_strdup(const char *bytes, uint64_t n) {
  return fresh_copy(bytes, n);
}

bool idl_string_try_grow(idl_string *s, uint64_t n) {
  return grow_for(s, n);
}

// Even n 0 on an empty record allocates one byte, so success always leaves a terminated text.
bool idl_string_append_set(idl_string *s, char c, uint64_t n) {
  if (!grow_for(s, n)) return false;
  if (n > 0) std::memset(s->data + s->len, c, static_cast<size_t>(n));
  s->len += n;
  s->data[s->len] = '\0';
  return true;
}

bool idl_string_append_char(idl_string *s, char c) {
  if (s->len > kMax - 2) {
    growth_failed();
    return false;
  }
  // Room for the character and the terminator. Appending one by one to an empty record gives
  // capacities 2, 6, 14.
  if (s->capacity < s->len + 2) {
    if (s->capacity > (kMax - 2) / 2) {
      growth_failed();
      return false;
    }
    if (!reallocate(s, 2 * s->capacity + 2)) return false;
  }
  s->data[s->len++] = c;
  s->data[s->len] = '\0';
  return true;
}

bool idl_string_append_string(idl_string *s, const char *bytes, uint64_t n) {
  if (!grow_for(s, n)) return false;
  if (n > 0) std::memmove(s->data + s->len, bytes, static_cast<size_t>(n));
  s->len += n;
  s->data[s->len] = '\0';
  return true;
}

bool idl_string_append_string2(idl_string *s, const idl_string *other) {
  return idl_string_append_string(s, other->data, other->len);
}

bool idl_string_append_format(idl_string *s, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int measured = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  bool ok = measured >= 0 && grow_for(s, static_cast<uint64_t>(measured));
  if (ok) {
    const uint64_t room = s->capacity - s->len;
    const int written =
        std::vsnprintf(s->data + s->len, static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX)), format, again);
    ok = written >= 0;
    // room counts the terminator, hence room - 1 as the upper limit. With len 3, capacity 14 and
    // two characters written, room is 11 and len becomes 5.
    if (ok) s->len += std::min<uint64_t>(static_cast<uint64_t>(written), room - 1);
  }
  va_end(again);
  return ok;
}

void idl_string_copy(idl_string *s, const char *bytes, uint64_t n) {
  if (n > 0) std::memmove(s->data, bytes, static_cast<size_t>(n));
  s->len = n;
  s->data[n] = '\0';
}

// The length is kept: "abcd" becomes three spaces and a line feed.
void idl_string_set(idl_string *s) {
  if (s->len == 0) return;
  std::memset(s->data, ' ', static_cast<size_t>(s->len));
  s->data[s->len - 1] = '\n';
}

void idl_string_clear(idl_string *s) {
  if (s->data == nullptr) return;
  s->data[0] = '\0';
  s->len = 0;
}

bool idl_string_insert(idl_string *s, uint64_t pos, const char *bytes, uint64_t n) {
  pos = std::min(pos, s->len);
  if (!grow_for(s, n)) return false;
  // Taken only after grow_for(), which may have moved the block.
  char *at = s->data + pos;
  std::memmove(at + n, at, static_cast<size_t>(s->len - pos + 1));
  if (n > 0) std::memcpy(at, bytes, static_cast<size_t>(n));
  s->len += n;
  return true;
}

// Clamping end first and start against it ensures start <= end <= len. Replacing [1, 3) of
// "abcdef" by "XYZ" moves "def" to offset 4 and gives "aXYZdef", len 6 - 2 + 3 = 7.
bool idl_string_overwrite(idl_string *s, uint64_t start, uint64_t end, const char *bytes, uint64_t n) {
  end = std::min(end, s->len);
  start = std::min(start, end);
  if (!grow_for(s, n)) return false;
  std::memmove(s->data + start + n, s->data + end, static_cast<size_t>(s->len - end + 1));
  if (n > 0) std::memcpy(s->data + start, bytes, static_cast<size_t>(n));
  s->len = s->len - (end - start) + n;
  return true;
}

void idl_string_remove(idl_string *s, uint64_t start, uint64_t end) {
  end = std::min(end, s->len);
  start = std::min(start, end);
  if (start == end) return;
  std::memmove(s->data + start, s->data + end, static_cast<size_t>(s->len - end + 1));
  s->len -= end - start;
}

void idl_string_remove_from_start(idl_string *s, uint64_t n) {
  n = std::min(n, s->len);
  // Also covers an empty text, whose data may be null and must not be written.
  if (n == 0) return;
  std::memmove(s->data, s->data + n, static_cast<size_t>(s->len - n));
  s->len -= n;
  s->data[s->len] = '\0';
}

void idl_string_remove_from_end(idl_string *s, uint64_t n) {
  n = std::min(n, s->len);
  if (n == 0) return;
  s->len -= n;
  s->data[s->len] = '\0';
}

idl_string idl_string_divide(idl_string *s, uint64_t pos) {
  pos = std::min(pos, s->len);
  idl_string tail = fresh_copy(s->data + pos, s->len - pos);
  // A successful copy has a block even for 0 bytes, so null data can only mean failure.
  if (tail.data == nullptr) return tail;
  s->len = pos;
  s->data[pos] = '\0';
  return tail;
}

idl_string idl_string_concat_path(const idl_string *a, const idl_string *b) {
  // Each test keeps the next one from wrapping. Lengths 3 and 4 give len 8 in a block of 9 bytes.
  if (a->len > kMax - 2 || b->len > kMax - 2 - a->len || a->len + b->len + 2 > SIZE_MAX) return new_string_failed();
  const uint64_t len = a->len + b->len + 1;
  auto *data = static_cast<char *>(korvoidl_malloc(static_cast<size_t>(len + 1)));
  if (data == nullptr) return new_string_failed();
  if (a->len > 0) std::memcpy(data, a->data, static_cast<size_t>(a->len));
  data[a->len] = '/';
  if (b->len > 0) std::memcpy(data + a->len + 1, b->data, static_cast<size_t>(b->len));
  data[len] = '\0';
  return idl_string{data, len, len + 1, 0};
}

idl_string idl_string_upper(const idl_string *s) {
  return mapped_copy(s, [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
}

idl_string idl_string_lower(const idl_string *s) {
  return mapped_copy(s, [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
}

idl_string idl_string_lstrip(const idl_string *s) {
  uint64_t i = 0;
  while (i < s->len && is_blank(s->data[i])) i++;
  return view_of(s->data == nullptr ? nullptr : s->data + i, s->len - i);
}

// Pass s for the first token and null afterwards, with the same rest. For "a;b" and ';' the first
// call returns "a;"; the second returns the empty record and leaves rest->data at "b".
idl_string idl_string_token_by_char(const idl_string *s, char c, idl_string *rest) {
  char *start = s != nullptr ? s->data : rest->data;
  if (start == nullptr) return idl_string{};
  char *p = start;
  while (*p != '\0' && *p != c) p++;
  if (*p == '\0' || c == '\0') return idl_string{};
  rest->data = p + 1;
  rest->len = 0;
  rest->capacity = kMax;
  return view_of(start, static_cast<uint64_t>(p - start) + 1);
}

idl_string idl_string_token_by_char2(const idl_string *s, char c, uint64_t *pos) {
  if (*pos >= s->len) return idl_string{};
  uint64_t end = s->len;
  // A NUL ends the search but not the token: end stays at len, so the bytes behind the NUL belong
  // to this last token.
  for (uint64_t i = *pos; i < s->len && s->data[i] != '\0'; i++) {
    if (s->data[i] == c) {
      end = i + 1;
      break;
    }
  }
  idl_string token = view_of(s->data + *pos, end - *pos);
  *pos = end;
  return token;
}
