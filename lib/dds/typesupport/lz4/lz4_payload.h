// The LZ4-compressed data representation (0x8001) of a serialized payload:
// the 4-byte header (0x80, the XCDR1 byte-order byte, the block count
// big-endian) followed by one LZ4 block of the XCDR1 body; and the scratch
// buffer a writer compresses from and a reader decompresses into.
//
// The block count is ceil(body / 32767), so count x 32767 bounds the body a
// reader must make room for. A reader never trusts it beyond its own cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

inline constexpr uint16_t XCDR_LZ4_DATA_REPRESENTATION = 0x8001;
inline constexpr uint32_t LZ4_PAYLOAD_BLOCK_SIZE = 32767;
inline constexpr size_t LZ4_PAYLOAD_HEADER_SIZE = 4;
// Bodies longer than 65535 blocks have no block count: they are refused.
inline constexpr uint64_t LZ4_PAYLOAD_MAX_BODY = uint64_t(65535) * LZ4_PAYLOAD_BLOCK_SIZE;

// ceil(body / 32767) for an XCDR1 serialization of `size` bytes (header
// included); 0 for an empty body or one beyond LZ4_PAYLOAD_MAX_BODY.
uint16_t lz4_payload_block_count(size_t size);

// Room `lz4_payload_compress` may need for an XCDR1 serialization of `size`
// bytes: 4 + LZ4's bound of the body; 0 when it cannot be compressed (no
// body, or a body beyond the block count or LZ4's input limit).
size_t lz4_payload_bound(size_t size);

// Compress the XCDR1 serialization `xcdr1` (`size` bytes, encapsulation
// 00 00 or 00 01) into `out`, which holds `capacity` bytes; the input is not
// changed. Bytes written (4 + the compressed body), or 0 for another
// encapsulation, a body that cannot be compressed or too small an `out`.
// `acceleration` 1 is LZ4's default; larger values trade ratio for speed.
size_t lz4_payload_compress(const uint8_t *xcdr1, size_t size, uint8_t *out, size_t capacity, int32_t acceleration);

// True when `payload` starts with the header of this representation.
bool lz4_payload_is_compressed(const uint8_t *payload, size_t size);

// Bytes the decompressed form of `payload` may take (4 + block count x
// 32767); 0 when it is not a compressed payload or its block count is 0.
size_t lz4_payload_decompressed_capacity(const uint8_t *payload, size_t size);

// Decompress `payload` into `out` as an XCDR1 serialization (header 00 00 or
// 00 01, options 0, then the body). `capacity` is the room in `out`; nothing
// is written past it whatever the header claims. Up to three zero bytes
// after the block (the padding of the DATA submessage it came in) are
// allowed. Bytes written (4 + body), or 0 when the payload is not a valid
// compressed payload or its body does not fit.
size_t lz4_payload_decompress(const uint8_t *payload, size_t size, uint8_t *out, size_t capacity);

// A scratch buffer that only grows, in steps of 4096 bytes, and is reused
// from one sample to the next. Its users hold `lock` from filling it until
// they are done with its bytes.
class Lz4Scratch {
 public:
  Lz4Scratch() = default;
  Lz4Scratch(const Lz4Scratch &) = delete;
  Lz4Scratch &operator=(const Lz4Scratch &) = delete;
  ~Lz4Scratch();

  // At least `size` bytes (the caller holds `lock`), or null when they
  // cannot be had: more than `cap` bytes, or out of memory (the old buffer
  // is then gone and the capacity 0).
  uint8_t *reserve(size_t size, size_t cap);
  size_t capacity() const { return capacity_; }

  std::mutex lock;

 private:
  uint8_t *buffer_ = nullptr;
  size_t capacity_ = 0;
};
