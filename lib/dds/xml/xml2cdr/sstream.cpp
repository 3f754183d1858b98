// The growable text stream.
#include "sstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <korvodds/glog.h>

#include "rtps_time.h"

// Appends bytes or formatted text to a heap buffer whose address and length live in the caller's
// variables. Both kinds of append first ask one helper for room, then write at the current length
// and advance it. Since the stream keeps pointers to those variables, they must outlive it, and
// the text address may change with each append.
#define SSTREAM_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {
constexpr size_t kInitialCapacity = 16;
}

struct Sstream {
  char **text;
  size_t *length;
  size_t capacity;
  SstreamRealloc reallocate;
};

namespace {

// Makes room for `extra` more bytes plus a zero byte; false (text unchanged)
// when the text cannot grow.
bool reserve(Sstream *self, size_t extra) {
  // The strict comparison keeps one byte for the closing zero. With capacity 16 and length 10, 5
  // more bytes fit; 6 do not, and the capacity becomes 16 + 6 + 1 = 23.
  if (extra < self->capacity - *self->length) return true;
  if (extra > SIZE_MAX / 2 - self->capacity) {
    SSTREAM_LOG(GLOG_LEVEL_FATAL, "XML/Sstream out of memory: Cannot reallocate string stream");
    return false;
  }
  const size_t capacity = self->capacity + extra + 1;
  auto *text = static_cast<char *>(self->reallocate(*self->text, capacity));
  if (text == nullptr) {
    SSTREAM_LOG(GLOG_LEVEL_FATAL, "XML/Sstream out of memory: Cannot reallocate string stream");
    return false;
  }
  // sstream_write adds no zero byte, so the new tail is cleared to end the text after it.
  std::memset(text + self->capacity, 0, capacity - self->capacity);
  *self->text = text;
  self->capacity = capacity;
  return true;
}

}  // namespace

Sstream *sstream_open_with(char **text, size_t *length, SstreamRealloc reallocate) {
  if (text == nullptr || length == nullptr) return nullptr;
  // The first buffer comes from calloc, so an injected reallocate must accept a calloc block.
  auto *self =
      new (std::nothrow) Sstream{text, length, kInitialCapacity, reallocate != nullptr ? reallocate : std::realloc};
  if (self == nullptr) return nullptr;
  auto *buffer = static_cast<char *>(std::calloc(1, kInitialCapacity));
  if (buffer == nullptr) {
    SSTREAM_LOG(GLOG_LEVEL_FATAL, "XML/Sstream out of memory: Cannot allocate string stream");
    delete self;
    return nullptr;
  }
  *text = buffer;
  *length = 0;
  return self;
}

Sstream *sstream_open(char **text, size_t *length) {
  return sstream_open_with(text, length, nullptr);
}

int64_t sstream_write(Sstream *self, const void *bytes, size_t count) {
  if (self == nullptr) {
    SSTREAM_LOG(GLOG_LEVEL_ERROR, "XML/Sstream Null pointer: self");
    return -1;
  }
  if (bytes == nullptr) {
    SSTREAM_LOG(GLOG_LEVEL_ERROR, "XML/Sstream Null pointer: buf");
    return -1;
  }
  // The count is returned as int64_t, so a larger one could not be reported.
  if (count > INT64_MAX || !reserve(self, count)) {
    SSTREAM_LOG(GLOG_LEVEL_ERROR, "XML/Sstream Cannot enlarge string stream");
    return -1;
  }
  std::memcpy(*self->text + *self->length, bytes, count);
  *self->length += count;
  return static_cast<int64_t>(count);
}

int sstream_vprintf(Sstream *self, const char *format, va_list args) {
  if (self == nullptr) {
    SSTREAM_LOG(GLOG_LEVEL_ERROR, "XML/Sstream Null pointer: self");
    return -1;
  }
  va_list measure;
  // Formatting runs twice, to measure and to write, and a va_list can be walked only once, so the
  // measuring pass uses a copy.
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0) {
    SSTREAM_LOG(GLOG_LEVEL_ERROR, "XML/Sstream Cannot get stream length");
    return needed;
  }
  if (!reserve(self, static_cast<size_t>(needed))) return -1;
  const size_t room = self->capacity - *self->length;
  const int written = std::vsnprintf(*self->text + *self->length, room, format, args);
  if (written < 0) {
    (*self->text)[*self->length] = '\0';
    SSTREAM_LOG(GLOG_LEVEL_ERROR, "XML/Sstream Cannot print to string stream");
    return written;
  }
  *self->length += static_cast<size_t>(written);
  return written;
}

int sstream_printf(Sstream *self, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = sstream_vprintf(self, format, args);
  va_end(args);
  return result;
}

int sstream_close(Sstream *self) {
  // The text stays with the caller.
  delete self;
  return 0;
}
