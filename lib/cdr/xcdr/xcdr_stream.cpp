// XCDR stream context and buffer primitives: alignment from the origin,
// bounds-checked writes and reads over a flat buffer or a list of pieces, and
// byte swapping between the data's order and the machine's.
#include "xcdr_codec.h"

namespace korvo::xcdr {

// Copies or, with a null destination, skips n bytes across piece boundaries, moving the piece
// position and the stream cursor together. With pieces of 3 and 5 bytes, taking 4 from the start
// copies 3, then 1, and ends at entry 1, offset 1. Running out midway keeps what was already
// consumed, so callers compare n with bytes_left first.
int32_t vector_take(xcdr_stream &s, uint8_t *destination, uint64_t n) {
  xcdr_buffer &b = s.buffer;
  while (n > 0) {
    if (b.entry_index >= b.entry_count) return CDR_OUT_OF_BUFFER;
    const xcdr_piece &piece = b.entries[b.entry_index];
    if (b.entry_offset >= piece.length) {
      // A used-up piece is left only when more bytes are wanted, so a take ending exactly on a
      // boundary stays at that piece's end. Empty pieces are passed over here too.
      b.entry_index += 1;
      b.entry_offset = 0;
      continue;
    }
    const uint64_t step = std::min(n, piece.length - b.entry_offset);
    if (destination != nullptr) {
      std::memcpy(destination, piece.base + b.entry_offset, step);
      destination += step;
    }
    b.entry_offset += step;
    s.cursor += step;
    n -= step;
  }
  return CDR_OK;
}

int32_t read_slow(xcdr_stream &s, void *destination, uint64_t count, uint32_t size, uint32_t align, bool log) {
  if (s.buffer.mode != XCDR_BUFFER_VECTOR) return CDR_NOT_IMPLEMENTED;
  // Like a flat read, padding that does not fit leaves the cursor in place:
  // a decoder that tolerates a short member goes on from the same byte.
  const uint64_t pad = padding(s, align);
  if (pad > bytes_left(s)) return CDR_OUT_OF_BUFFER;
  if (const int32_t rc = vector_take(s, nullptr, pad); rc != CDR_OK) return rc;
  // Fail before copying anything when the pieces cannot hold the value.
  if (count * size > bytes_left(s)) return CDR_OUT_OF_BUFFER;
  auto *to = static_cast<uint8_t *>(destination);
  if (const int32_t rc = vector_take(s, to, count * size); rc != CDR_OK) return rc;
  // Swapping waits until the value is whole in the destination, because its bytes may straddle two
  // pieces. A skip has nothing to swap.
  if (to != nullptr && must_swap(s, size) && !swap_values(to, count, size)) {
    (void)log;  // pieces are swapped after assembly; the size is refused silently
    return CDR_INVALID_ARGUMENT;
  }
  return CDR_OK;
}

uint64_t bytes_left(const xcdr_stream &s) {
  const xcdr_buffer &b = s.buffer;
  switch (b.mode) {
    case XCDR_BUFFER_FLAT:
      // A cursor beyond the capacity yields 0 instead of wrapping to a huge unsigned count.
      return b.capacity > s.cursor ? b.capacity - s.cursor : 0;
    case XCDR_BUFFER_VECTOR: {
      uint64_t left = 0;
      for (uint32_t i = b.entry_index; i < b.entry_count; ++i) {
        const uint64_t length = b.entries[i].length;
        // Only the current piece can be partly consumed: pieces of 4 and 6 bytes at entry 0,
        // offset 3 leave 1 + 6 = 7.
        left += i == b.entry_index ? (length > b.entry_offset ? length - b.entry_offset : 0) : length;
      }
      return left;
    }
    default:
      return UINT64_MAX;  // blocks: bytes may still arrive
  }
}

int32_t rewind(xcdr_stream &s, uint64_t n) {
  if (n > s.cursor) return CDR_INVALID_ARGUMENT;
  xcdr_buffer &b = s.buffer;
  if (b.mode == XCDR_BUFFER_VECTOR) {
    uint64_t left = n;
    // Steps back piece by piece. With pieces of 3 and 5 bytes at entry 1, offset 1, rewinding 2
    // uses up that 1 byte, enters entry 0 at its end, offset 3, and stops at offset 2.
    while (left > 0) {
      if (b.entry_offset >= left) {
        b.entry_offset -= left;
        break;
      }
      left -= b.entry_offset;
      if (b.entry_index == 0) return CDR_INVALID_ARGUMENT;
      b.entry_index -= 1;
      b.entry_offset = b.entries[b.entry_index].length;
    }
  } else if (b.mode != XCDR_BUFFER_FLAT) {
    return CDR_NOT_IMPLEMENTED;
  }
  s.cursor -= n;
  return CDR_OK;
}

}  // namespace korvo::xcdr

using namespace korvo::xcdr;

extern "C" {

int32_t xcdr_stream_init(xcdr_stream *stream, uint32_t endian, uint32_t version, uint32_t encoding,
                         const xcdr_buffer *buffer) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  stream->native_endian = XCDR_LITTLE_ENDIAN;
  stream->endian = endian;
  stream->version = version;
  stream->encoding = encoding;
  stream->cursor = 0;
  stream->origin = 0;
  // An 8-byte value at offset 4 therefore needs no padding in version 2, but 4 bytes in version 1.
  stream->max_align = version == XCDR_VERSION_2 ? 4 : 8;
  if (buffer != nullptr) {
    // The descriptor is copied, so the stream advances its own piece position and the caller's
    // structure stays unchanged.
    stream->buffer = *buffer;
  } else {
    stream->buffer = xcdr_buffer{};
  }
  return CDR_OK;
}

int32_t xcdr_buffer_write(xcdr_stream *stream, const void *source, uint32_t count, uint32_t size, uint32_t align) {
  if (stream == nullptr || stream->buffer.mode != XCDR_BUFFER_FLAT) return CDR_INVALID_ARGUMENT;
  return write_flat(*stream, source, count, size, align);
}

int32_t xcdr_buffer_read(xcdr_stream *stream, void *destination, uint32_t count, uint32_t size, uint32_t align) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  return read(*stream, destination, count, size, align);
}

int32_t xcdr_buffer_read_word(xcdr_stream *stream, void *destination, uint32_t size, uint32_t align) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  return read(*stream, destination, 1, size, align);
}

int32_t xcdr_buffer_align(xcdr_stream *stream, uint32_t n) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  return xcdr_buffer_forward(stream, padding(*stream, n));
}

int32_t xcdr_buffer_forward(xcdr_stream *stream, uint64_t n) {
  if (stream == nullptr) return CDR_INVALID_ARGUMENT;
  xcdr_stream &s = *stream;
  switch (s.buffer.mode) {
    case XCDR_BUFFER_FLAT:
      // Without flat storage the cursor moves unbounded, so it can count a size; with storage, the
      // skip must fit.
      if (s.buffer.data != nullptr && n > bytes_left(s)) return CDR_OUT_OF_BUFFER;
      s.cursor += n;
      return CDR_OK;
    case XCDR_BUFFER_VECTOR:
      // Checking first keeps a failed skip from moving the position partway.
      if (n > bytes_left(s)) return CDR_OUT_OF_BUFFER;
      return vector_take(s, nullptr, n);
    default:
      return CDR_NOT_IMPLEMENTED;
  }
}

}  // extern "C"
