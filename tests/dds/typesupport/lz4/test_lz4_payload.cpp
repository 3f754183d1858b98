// The LZ4 representation of a payload: its header and block count, a body
// that decompresses independently with liblz4, refusal of what it cannot
// carry, and decompression that never trusts a peer's header beyond the room
// it was given.

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <vector>

#include "lz4_payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An XCDR1 serialization of `size` bytes (header included) with a body that
// compresses but is not trivial.
Bytes xcdr1(size_t size, uint8_t order = 1) {
  Bytes b(size);
  b[0] = 0;
  b[1] = order;
  b[2] = b[3] = 0;
  for (size_t i = 4; i < size; ++i) b[i] = static_cast<uint8_t>((i * 7) % 23 + (i / 1000));
  return b;
}

Bytes compress(const Bytes &in, int32_t acceleration = 1) {
  Bytes out(lz4_payload_bound(in.size()));
  out.resize(lz4_payload_compress(in.data(), in.size(), out.data(), out.size(), acceleration));
  return out;
}

TEST(Lz4Payload, LargeSampleCarriesItsBlockCountAndDecompressesIndependently) {
  const Bytes sample = xcdr1(70000);
  const Bytes payload = compress(sample);
  ASSERT_GT(payload.size(), 4u);
  EXPECT_LT(payload.size(), sample.size());
  EXPECT_EQ(payload[0], 0x80);
  EXPECT_EQ(payload[1], 0x01);
  EXPECT_EQ(payload[2], 0x00);
  EXPECT_EQ(payload[3], 0x03);  // ceil(69996 / 32767)

  // liblz4 alone gives the body back, byte for byte.
  Bytes body(sample.size() - 4);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(payload.data() + 4),
                                    reinterpret_cast<char *>(body.data()), int(payload.size() - 4), int(body.size()));
  ASSERT_EQ(n, int(body.size()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), sample.begin() + 4));

  // And so does the reader's side, with the XCDR1 header put back.
  Bytes out(lz4_payload_decompressed_capacity(payload.data(), payload.size()));
  EXPECT_EQ(out.size(), 4u + 3u * 32767u);
  out.resize(lz4_payload_decompress(payload.data(), payload.size(), out.data(), out.size()));
  EXPECT_EQ(out, sample);
}

// A payload that came whole in a DATA submessage carries the submessage's
// zero padding after its block; it decodes as if the padding were not there.
// Other trailing bytes or a cut block are refused.
TEST(Lz4Payload, SubmessagePaddingAfterTheBlockIsIgnored) {
  const Bytes sample = xcdr1(5001);
  const Bytes payload = compress(sample);
  ASSERT_GT(payload.size(), 4u);
  const struct {
    const char *what;
    Bytes tail;
    size_t cut;
    bool decodes;
  } cases[] = {
      {"as compressed", {}, 0, true},
      {"one byte of padding", {0}, 0, true},
      {"two bytes of padding", {0, 0}, 0, true},
      {"three bytes of padding", {0, 0, 0}, 0, true},
      {"four zero bytes are no padding", {0, 0, 0, 0}, 0, false},
      {"a trailing byte that is not zero", {0, 7}, 0, false},
      {"a block cut short", {}, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes received(payload.begin(), payload.end() - ptrdiff_t(c.cut));
    received.insert(received.end(), c.tail.begin(), c.tail.end());
    Bytes out(lz4_payload_decompressed_capacity(received.data(), received.size()));
    out.resize(lz4_payload_decompress(received.data(), received.size(), out.data(), out.size()));
    if (c.decodes)
      EXPECT_EQ(out, sample);
    else
      EXPECT_TRUE(out.empty());
  }
}

TEST(Lz4Payload, BlockCountsAndBounds) {
  const struct {
    size_t size;
    uint16_t blocks;
  } cases[] = {{0, 0}, {4, 0}, {5, 1}, {4 + 32767, 1}, {4 + 32768, 2}, {70000, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(lz4_payload_block_count(c.size), c.blocks);
    EXPECT_EQ(lz4_payload_bound(c.size) == 0, c.blocks == 0);
  }
  EXPECT_EQ(lz4_payload_block_count(4 + LZ4_PAYLOAD_MAX_BODY + 1), 0);
}

TEST(Lz4Payload, BigEndianBodyKeepsItsOrderByte) {
  const Bytes sample = xcdr1(100, 0);
  const Bytes payload = compress(sample, 8);
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(payload[1], 0x00);
  Bytes out(4 + 32767);
  out.resize(lz4_payload_decompress(payload.data(), payload.size(), out.data(), out.size()));
  EXPECT_EQ(out, sample);
}

TEST(Lz4Payload, OnlyPlainCdrIsCompressedAndTheInputStaysAsItWas) {
  for (uint8_t id : {0x02, 0x03, 0x06, 0x07}) {
    Bytes sample = xcdr1(64);
    sample[1] = id;
    const Bytes before = sample;
    Bytes out(lz4_payload_bound(sample.size()));
    EXPECT_EQ(lz4_payload_compress(sample.data(), sample.size(), out.data(), out.size(), 1), 0u) << int(id);
    EXPECT_EQ(sample, before);
  }
  const Bytes sample = xcdr1(64);
  Bytes small(8);
  EXPECT_EQ(lz4_payload_compress(sample.data(), sample.size(), small.data(), small.size(), 1), 0u);
}

TEST(Lz4Payload, DecompressionNeverGoesBeyondItsRoom) {
  const Bytes sample = xcdr1(70000);
  Bytes payload = compress(sample);
  // Too little room for what the body really holds.
  Bytes out(40000, 0xEE);
  EXPECT_EQ(lz4_payload_decompress(payload.data(), payload.size(), out.data(), out.size() - 16), 0u);
  for (size_t i = out.size() - 16; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
  // A header that understates the body: its claim bounds the room.
  payload[3] = 1;
  Bytes big(200000);
  EXPECT_EQ(lz4_payload_decompress(payload.data(), payload.size(), big.data(), big.size()), 0u);
  // No blocks, a short header, another first byte, broken blocks.
  payload[3] = 0;
  payload[2] = 0;
  EXPECT_EQ(lz4_payload_decompressed_capacity(payload.data(), payload.size()), 0u);
  EXPECT_EQ(lz4_payload_decompress(payload.data(), payload.size(), big.data(), big.size()), 0u);
  const Bytes shorty = {0x80, 0x01, 0x00};
  EXPECT_EQ(lz4_payload_decompress(shorty.data(), shorty.size(), big.data(), big.size()), 0u);
  const Bytes other = {0x00, 0x01, 0x00, 0x01, 0x10, 0x41};
  EXPECT_FALSE(lz4_payload_is_compressed(other.data(), other.size()));
  const Bytes broken = {0x80, 0x01, 0x00, 0x01, 0xF0, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(lz4_payload_decompress(broken.data(), broken.size(), big.data(), big.size()), 0u);
}

TEST(Lz4Payload, ScratchGrowsInPagesUpToItsCap) {
  Lz4Scratch scratch;
  std::lock_guard<std::mutex> hold(scratch.lock);
  uint8_t *a = scratch.reserve(10, 1 << 20);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(scratch.capacity(), 4096u);
  EXPECT_EQ(scratch.reserve(4096, 1 << 20), a);  // reused
  ASSERT_NE(scratch.reserve(4097, 1 << 20), nullptr);
  EXPECT_EQ(scratch.capacity(), 8192u);
  EXPECT_EQ(scratch.reserve((1 << 20) + 1, 1 << 20), nullptr);  // beyond the cap
  EXPECT_EQ(scratch.capacity(), 8192u);                         // and the old buffer kept
}

}  // namespace
