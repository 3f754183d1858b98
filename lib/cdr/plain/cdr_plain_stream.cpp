// Resumable plain CDR stream: gathers the pieces of one payload in offset
// order and decodes the bytes gathered so far with the plain decoder each
// time they grow. A payload carries no total length, so "complete" means the
// in-order bytes decode whole; running short only means "wait for more".
//
// Ownership: the stream owns its gathered bytes, its waiting pieces (copies)
// and one reference to its output sample. The output sample is preceded by a
// 16-byte header {int32 count, const cdr_meta *}; the last release frees it.
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>

#include "cdr_plain_internal.h"
#include "cdr_sample_walk.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct OutputHeader {
  int32_t count;
  const cdr_meta *meta;
};
static_assert(sizeof(OutputHeader) == 16, "the output header is 16 bytes");

OutputHeader *header_of(void *sample) {
  return reinterpret_cast<OutputHeader *>(static_cast<uint8_t *>(sample) - 16);
}

// A piece that arrived before the bytes in front of it.
struct Piece {
  uint32_t offset;
  uint32_t size;
  uint8_t *bytes;  // owned copy
  Piece *next;     // in order of offset
};

constexpr uint32_t kUnknown = 0, kLittle = 1, kBig = 2;

}  // namespace

struct cdr_stream {
  const cdr_meta *meta;
  uint32_t next_offset;  // end of the in-order bytes
  uint32_t byte_order;   // kUnknown, kLittle, kBig
  bool complete;
  bool decoded;    // the in-order bytes were decoded at least once
  uint8_t *bytes;  // the in-order bytes [0, next_offset)
  uint32_t capacity;
  Piece *pending;
  void *output;
};

namespace {

void log_update(const char *what) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Failed to update CDR stream context: %s", what);
}

// Appends bytes[skip..size) of a piece that starts at or before next_offset.
bool append(cdr_stream &s, const uint8_t *bytes, uint32_t offset, uint32_t size) {
  const uint32_t skip = s.next_offset - offset;
  if (skip >= size) return true;  // nothing new
  const uint32_t n = size - skip;
  if (uint64_t{s.next_offset} + n > s.capacity) {
    uint64_t want = std::max<uint64_t>(uint64_t{s.capacity} * 2, uint64_t{s.next_offset} + n);
    want = std::min<uint64_t>(want, UINT32_MAX);
    auto *grown = static_cast<uint8_t *>(std::realloc(s.bytes, want));
    if (grown == nullptr) return false;
    s.bytes = grown;
    s.capacity = static_cast<uint32_t>(want);
  }
  std::memcpy(s.bytes + s.next_offset, bytes + skip, n);
  s.next_offset += n;
  return true;
}

// Joins waiting pieces that now touch the in-order bytes.
bool drain(cdr_stream &s) {
  while (s.pending != nullptr && s.pending->offset <= s.next_offset) {
    Piece *p = s.pending;
    if (!append(s, p->bytes, p->offset, p->size)) return false;
    s.pending = p->next;
    std::free(p->bytes);
    std::free(p);
  }
  return true;
}

// Keeps a copy of a piece that cannot join yet; of two pieces at one offset
// the longer stays.
bool park(cdr_stream &s, const uint8_t *bytes, uint32_t offset, uint32_t size) {
  Piece **at = &s.pending;
  while (*at != nullptr && (*at)->offset < offset) at = &(*at)->next;
  if (size == 0 || (*at != nullptr && (*at)->offset == offset && (*at)->size >= size)) return true;
  auto *p = static_cast<Piece *>(std::malloc(sizeof(Piece)));
  auto *copy = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr || copy == nullptr) {
    std::free(p);
    std::free(copy);
    return false;
  }
  std::memcpy(copy, bytes, size);
  *p = Piece{offset, size, copy, *at};
  if (*at != nullptr && (*at)->offset == offset) {
    p->next = (*at)->next;
    std::free((*at)->bytes);
    std::free(*at);
  }
  *at = p;
  return true;
}

// Decodes the in-order bytes afresh into the (released and zeroed) output.
int32_t decode(cdr_stream &s) {
  korvo::cdr::cdr_free_any(s.meta, s.meta, s.output);
  std::memset(s.output, 0, s.meta->size);
  const int32_t rc = korvo::cdr::plain_decode_quiet(s.meta, s.bytes, s.next_offset, s.output, s.byte_order == kLittle);
  s.decoded = true;
  if (rc == CDR_OK) {
    s.complete = true;
    return CDR_OK;
  }
  return rc == CDR_OUT_OF_BUFFER ? CDR_OK : rc;
}

}  // namespace

extern "C" {

void *cdr_stream_alloc(const cdr_meta *meta) {
  if (meta == nullptr) return nullptr;
  auto *block = static_cast<uint8_t *>(std::calloc(1, sizeof(OutputHeader) + meta->size + 1));
  if (block == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Failed to allocate CDR data buffer: Out of memory");
    return nullptr;
  }
  auto *header = reinterpret_cast<OutputHeader *>(block);
  header->count = 1;
  header->meta = meta;
  return block + sizeof(OutputHeader);
}

void *cdr_stream_acquire_ref(void *sample) {
  if (sample == nullptr) return nullptr;
  std::atomic_ref<int32_t> count(header_of(sample)->count);
  int32_t seen = count.load();
  do {
    if (seen <= 0) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Race condition detected: Failed to access data");
      return nullptr;
    }
  } while (!count.compare_exchange_weak(seen, seen + 1));
  return sample;
}

void cdr_stream_free(void *sample) {
  if (sample == nullptr) return;
  OutputHeader *header = header_of(sample);
  if (std::atomic_ref<int32_t>(header->count).fetch_sub(1) != 1) return;
  korvo::cdr::cdr_free_any(header->meta, header->meta, sample);
  std::free(header);
}

int32_t cdr_stream_init(cdr_stream **result, const cdr_meta *meta) {
  if (result == nullptr || meta == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Failed to initialize CDR stream context: Invalid argument");
    return 0;
  }
  auto *s = static_cast<cdr_stream *>(std::calloc(1, sizeof(cdr_stream)));
  void *output = s != nullptr ? cdr_stream_alloc(meta) : nullptr;
  if (output == nullptr) {
    std::free(s);
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Failed to initialize CDR stream context: Out of memory");
    return 0;
  }
  s->meta = meta;
  s->output = output;
  *result = s;
  return 1;
}

void cdr_stream_set_endian(cdr_stream *stream, bool little) {
  if (stream != nullptr && stream->byte_order == kUnknown) stream->byte_order = little ? kLittle : kBig;
}

bool cdr_stream_is_complete(const cdr_stream *stream) {
  return stream != nullptr && stream->complete;
}

bool cdr_stream_contains(const cdr_stream *stream, uint32_t offset) {
  if (stream == nullptr) return false;
  if (offset < stream->next_offset) return true;
  for (const Piece *p = stream->pending; p != nullptr && p->offset <= offset; p = p->next) {
    if (p->offset == offset) return true;
  }
  return false;
}

int32_t cdr_stream_update(cdr_stream *stream, const uint8_t *bytes, uint32_t offset, uint32_t size) {
  if (stream == nullptr || bytes == nullptr || uint64_t{offset} + size > UINT32_MAX) {
    log_update("Invalid argument");
    return CDR_NULL_BUFFER;
  }
  cdr_stream &s = *stream;
  if (s.complete || s.output == nullptr) return 0;
  const uint32_t before = s.next_offset;
  if (s.byte_order != kUnknown && offset <= s.next_offset) {
    if (!append(s, bytes, offset, size)) {
      log_update("Out of memory");
      return CDR_OUT_OF_MEMORY;
    }
  } else if (!park(s, bytes, offset, size)) {
    log_update("Out of memory");
    return CDR_OUT_OF_MEMORY;
  }
  if (s.byte_order != kUnknown && !drain(s)) {
    log_update("Out of memory");
    return CDR_OUT_OF_MEMORY;
  }
  const uint32_t added = s.next_offset - before;
  // No new bytes leaves the answer as it was, except for the empty prefix: a
  // type that takes no bytes is whole before any byte arrives, so the first
  // update once the byte order is known decodes it even when it adds nothing.
  if (added == 0 && (s.decoded || s.byte_order == kUnknown)) return 0;
  const int32_t rc = decode(s);
  return rc != CDR_OK ? rc : static_cast<int32_t>(std::min<uint32_t>(added, INT32_MAX));
}

void *cdr_stream_get_output(cdr_stream *stream) {
  if (stream == nullptr || stream->output == nullptr || !stream->complete) return nullptr;
  return cdr_stream_acquire_ref(stream->output);
}

void cdr_stream_fini(cdr_stream *stream) {
  if (stream == nullptr) return;
  cdr_stream_free(stream->output);
  while (stream->pending != nullptr) {
    Piece *p = stream->pending;
    stream->pending = p->next;
    std::free(p->bytes);
    std::free(p);
  }
  std::free(stream->bytes);
  std::free(stream);
}

}  // extern "C"
