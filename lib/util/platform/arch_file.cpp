// Files, memory and string helpers of the platform layer.
#include <korvodds/arch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fnmatch.h>

extern "C" {

// Thin C-callable wrappers around the C library, several adding a rule for null or zero-length
// input. None shares state with another; copies from the dup helpers come from malloc, so
// arch_free releases them. The existence test really opens the file for reading, so an unreadable
// file counts as absent.
bool arch_fexists(const char *path) {
  if (path == nullptr) return false;
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

char *arch_realpath(const char *path, char *buffer) {
  return path != nullptr ? ::realpath(path, buffer) : nullptr;
}

int32_t arch_fnmatch(const char *pattern, const char *text) {
  // Zero means a match; without flags, '*' also matches '/'.
  return ::fnmatch(pattern, text, 0);
}

void *arch_malloc(size_t size) {
  return std::malloc(size);
}

void arch_free(void *pointer) {
  std::free(pointer);
}

void *arch_memcpy(void *destination, const void *source, size_t length) {
  return length != 0 ? std::memcpy(destination, source, length) : destination;
}

char *arch_strdup(const char *text) {
  return text != nullptr ? ::strdup(text) : nullptr;
}

char *arch_strndup(const char *text, size_t n) {
  return text != nullptr ? ::strndup(text, n) : nullptr;
}

void *arch_memdup(const void *block, size_t size) {
  // A zero size still allocates one byte, so null can only mean that memory ran out.
  void *copy = std::malloc(size != 0 ? size : 1);
  if (copy != nullptr && size != 0) std::memcpy(copy, block, size);
  return copy;
}

char *arch_strsep(char **cursor, const char *delimiters) {
  char *token = *cursor;
  if (token == nullptr) return nullptr;
  char *stop = token + std::strcspn(token, delimiters);
  // Adjacent delimiters give empty tokens: "a,,b" yields "a", "", "b", then null.
  if (*stop == '\0') {
    *cursor = nullptr;
  } else {
    *stop = '\0';
    *cursor = stop + 1;
  }
  return token;
}

char *arch_hexstring(const void *bytes, size_t n, char *out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto *in = static_cast<const unsigned char *>(bytes);
  // out needs 2 * n + 1 characters; the byte 0xAF becomes "af".
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xF];
  }
  out[2 * n] = '\0';
  return out;
}

}  // extern "C"
