// LZ4 payload framing over liblz4's block functions.

#include "lz4_payload.h"

#include <lz4.h>

#include <cstdlib>
#include <cstring>

namespace {

// The XCDR1 byte-order byte of a plain CDR encapsulation (00 00 big-endian,
// 00 01 little-endian), or -1 for any other.
int plain_cdr_order(const uint8_t *header) {
  if (header[0] != 0 || header[1] > 1) return -1;
  return header[1];
}

}  // namespace

uint16_t lz4_payload_block_count(size_t size) {
  if (size <= LZ4_PAYLOAD_HEADER_SIZE) return 0;
  const uint64_t body = size - LZ4_PAYLOAD_HEADER_SIZE;
  if (body > LZ4_PAYLOAD_MAX_BODY) return 0;
  return static_cast<uint16_t>((body + LZ4_PAYLOAD_BLOCK_SIZE - 1) / LZ4_PAYLOAD_BLOCK_SIZE);
}

size_t lz4_payload_bound(size_t size) {
  if (lz4_payload_block_count(size) == 0) return 0;
  const size_t body = size - LZ4_PAYLOAD_HEADER_SIZE;
  if (body > size_t(LZ4_MAX_INPUT_SIZE)) return 0;
  const int bound = LZ4_compressBound(static_cast<int>(body));
  return bound > 0 ? LZ4_PAYLOAD_HEADER_SIZE + size_t(bound) : 0;
}

size_t lz4_payload_compress(const uint8_t *xcdr1, size_t size, uint8_t *out, size_t capacity, int32_t acceleration) {
  if (xcdr1 == nullptr || out == nullptr || size < LZ4_PAYLOAD_HEADER_SIZE) return 0;
  const int order = plain_cdr_order(xcdr1);
  const uint16_t blocks = lz4_payload_block_count(size);
  if (order < 0 || blocks == 0 || capacity <= LZ4_PAYLOAD_HEADER_SIZE) return 0;
  const size_t body = size - LZ4_PAYLOAD_HEADER_SIZE;
  if (body > size_t(LZ4_MAX_INPUT_SIZE)) return 0;
  size_t room = capacity - LZ4_PAYLOAD_HEADER_SIZE;
  if (room > size_t(LZ4_MAX_INPUT_SIZE)) room = LZ4_MAX_INPUT_SIZE;
  const int written = LZ4_compress_fast(reinterpret_cast<const char *>(xcdr1 + LZ4_PAYLOAD_HEADER_SIZE),
                                        reinterpret_cast<char *>(out + LZ4_PAYLOAD_HEADER_SIZE), static_cast<int>(body),
                                        static_cast<int>(room), acceleration < 1 ? 1 : acceleration);
  if (written <= 0) return 0;
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>(order);
  out[2] = static_cast<uint8_t>(blocks >> 8);
  out[3] = static_cast<uint8_t>(blocks);
  return LZ4_PAYLOAD_HEADER_SIZE + size_t(written);
}

bool lz4_payload_is_compressed(const uint8_t *payload, size_t size) {
  return payload != nullptr && size >= LZ4_PAYLOAD_HEADER_SIZE && payload[0] == 0x80 && payload[1] <= 1;
}

size_t lz4_payload_decompressed_capacity(const uint8_t *payload, size_t size) {
  if (!lz4_payload_is_compressed(payload, size)) return 0;
  const size_t blocks = (size_t(payload[2]) << 8) | payload[3];
  return blocks == 0 ? 0 : LZ4_PAYLOAD_HEADER_SIZE + blocks * LZ4_PAYLOAD_BLOCK_SIZE;
}

size_t lz4_payload_decompress(const uint8_t *payload, size_t size, uint8_t *out, size_t capacity) {
  const size_t claimed = lz4_payload_decompressed_capacity(payload, size);
  if (claimed == 0 || out == nullptr || capacity <= LZ4_PAYLOAD_HEADER_SIZE) return 0;
  const size_t compressed = size - LZ4_PAYLOAD_HEADER_SIZE;
  size_t room = (claimed < capacity ? claimed : capacity) - LZ4_PAYLOAD_HEADER_SIZE;
  if (compressed > size_t(LZ4_MAX_INPUT_SIZE)) return 0;
  if (room > size_t(LZ4_MAX_INPUT_SIZE)) room = LZ4_MAX_INPUT_SIZE;
  // A payload that travelled whole in an RTPS DATA submessage arrives with
  // the submessage's padding: up to three zero bytes after the block, which
  // the header has no room to count. An LZ4 block ends with a run of
  // literals that must end exactly at the end of the input, so a block read
  // with bytes after it, or cut short, fails; the longest length that
  // decodes, trying the padding's zeros away one by one, is the block's own.
  int body = -1;
  for (size_t pad = 0; pad <= 3 && pad < compressed && body < 0; ++pad) {
    if (pad != 0 && payload[size - pad] != 0) break;
    body = LZ4_decompress_safe(reinterpret_cast<const char *>(payload + LZ4_PAYLOAD_HEADER_SIZE),
                               reinterpret_cast<char *>(out + LZ4_PAYLOAD_HEADER_SIZE),
                               static_cast<int>(compressed - pad), static_cast<int>(room));
  }
  if (body < 0) return 0;
  out[0] = 0x00;
  out[1] = payload[1];
  out[2] = 0x00;
  out[3] = 0x00;
  return LZ4_PAYLOAD_HEADER_SIZE + size_t(body);
}

Lz4Scratch::~Lz4Scratch() {
  std::free(buffer_);
}

uint8_t *Lz4Scratch::reserve(size_t size, size_t cap) {
  if (size <= capacity_) return buffer_;
  if (size > cap) return nullptr;
  const size_t rounded = (size + 4095) / 4096 * 4096;
  std::free(buffer_);
  buffer_ = static_cast<uint8_t *>(std::malloc(rounded));
  capacity_ = buffer_ != nullptr ? rounded : 0;
  return buffer_;
}
