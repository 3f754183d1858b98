// MD5 message digest after RFC 1321, written from the RFC's description:
// 64-byte blocks, four rounds of sixteen steps, little-endian words.
#include <korvodds/md5.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// Hashes a message that arrives in pieces of arbitrary size. A context must pass through init,
// then updates, then final. Update sends full blocks to transform, which folds them into the four
// state words, and keeps the unfinished tail in the context's buffer. Final pads through update
// itself and then writes out the state. The dds_ functions forward to the crypto_ ones and add
// heap allocation of the context.
constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t load_le32(const uint8_t *p) {
  // Assembling the word from single bytes works for unaligned input and on hosts of either byte
  // order: 01 02 03 04 gives 0x04030201. Widening before the shift keeps p[3] << 24 out of signed
  // arithmetic.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    // The quotient picks the round; k picks the message word in that round's order. Step 17, for
    // example, is in the second round and reads word (5 * 17 + 1) % 16 = 6.
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // The sums rely on unsigned arithmetic wrapping modulo 2^32.
    const uint32_t rotated = std::rotl(a + f + x[k] + kSine[i], kShift[i / 16][i % 4]);
    // The order matters: each word takes its neighbour's old value, and b is still the old b when
    // the rotated sum is added.
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // Adding to the previous state, not replacing it, chains each block to all those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void crypto_md5_init(crypto_md5_ctx *context) {
  context->bit_count = 0;
  std::memcpy(context->state, kInitialState, sizeof kInitialState);
}

void crypto_md5_update(crypto_md5_ctx *context, const void *data, uint64_t length) {
  if (length == 0) return;  // data may then be null
  const auto *in = static_cast<const uint8_t *>(data);
  // Bytes waiting in the buffer follow from the bit count, so no separate fill counter can drift
  // from it.
  uint64_t used = (context->bit_count >> 3) & 63;
  context->bit_count += length << 3;
  if (used != 0) {
    // Tops up the waiting block first. With 60 bytes waiting and 10 new ones, 4 complete the block
    // and 6 are left for the tail copy below.
    const uint64_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(context->buffer + used, in, take);
    in += take;
    length -= take;
    used += take;
    if (used < 64) return;
    transform(context->state, context->buffer);
  }
  for (; length >= 64; in += 64, length -= 64) transform(context->state, in);
  // The buffer is empty by now, so the tail of at most 63 bytes goes to its start.
  if (length != 0) std::memcpy(context->buffer, in, length);
}

void crypto_md5_final(uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH], crypto_md5_ctx *context) {
  uint8_t length_bytes[8];
  // The length must be taken before padding, because the updates below add to bit_count.
  const uint64_t bits = context->bit_count;
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  // Pad with one 1 bit and zeros up to 56 bytes modulo 64, then the length.
  static constexpr uint8_t kPadding[64] = {0x80};
  const uint64_t used = (bits >> 3) & 63;
  // With 3 bytes waiting, 53 padding bytes reach 56. With 56 waiting the length no longer fits, so
  // 64 padding bytes run into a second block.
  crypto_md5_update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  crypto_md5_update(context, length_bytes, 8);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  // The cleared context needs init before it can hash again.
  std::memset(context, 0, sizeof *context);
}

// Returns null when memory runs out. The context is uninitialised until dds_md5_init runs, and
// dds_md5_ctx_free releases it.
dds_md5_ctx *dds_md5_ctx_alloc(void) {
  return static_cast<dds_md5_ctx *>(std::malloc(sizeof(dds_md5_ctx)));
}

void dds_md5_init(dds_md5_ctx *context) {
  crypto_md5_init(context);
}

void dds_md5_update(dds_md5_ctx *context, const void *data, uint64_t length) {
  crypto_md5_update(context, data, length);
}

void dds_md5_final(uint8_t *digest_out, dds_md5_ctx *context) {
  crypto_md5_final(digest_out, context);
}

void dds_md5_ctx_free(dds_md5_ctx *context) {
  std::free(context);
}

}  // extern "C"
