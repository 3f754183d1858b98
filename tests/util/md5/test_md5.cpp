// MD5 against the RFC 1321 test suite, fed in one call, byte by byte and in
// uneven chunks, through both the internal and the exported interface.
#include <korvodds/md5.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The input is a std::string so that long values can be built by repetition. The digest is
// lower-case hex, the form that hex() returns.
struct Vector {
  std::string input;
  const char *digest;
};

// The last row is exactly 15,625 blocks of 64 bytes, so its padding takes a block of its own.
const Vector kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

// Taking the array by reference keeps its size of 16 in the type, so a buffer of another length
// does not compile. The high half of each byte comes first: 0xd4 becomes "d4".
std::string hex(const uint8_t (&digest)[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Feeds `input` in chunks of `chunk` bytes (0 = one call).
std::string digest_of(const std::string &input, size_t chunk) {
  crypto_md5_ctx context;
  crypto_md5_init(&context);
  // A chunk of 0 needs its own branch, because the loop below would not advance.
  if (chunk == 0) {
    crypto_md5_update(&context, input.data(), input.size());
  } else {
    // The last chunk may be shorter: 26 bytes in sevens go in as 7, 7, 7 and 5. Empty input skips
    // the loop, so final directly follows init.
    for (size_t i = 0; i < input.size(); i += chunk)
      crypto_md5_update(&context, input.data() + i, std::min(chunk, input.size() - i));
  }
  uint8_t digest[16];
  crypto_md5_final(digest, &context);
  return hex(digest);
}

TEST(Md5, Rfc1321SuiteOneShotByteByByteAndChunked) {
  for (const Vector &v : kSuite) {
    // Labels a failure with a short prefix and the length, as one input is a million bytes long.
    SCOPED_TRACE(v.input.substr(0, 20) + " (" + std::to_string(v.input.size()) + " bytes)");
    EXPECT_EQ(digest_of(v.input, 0), v.digest);
    EXPECT_EQ(digest_of(v.input, 1), v.digest);
    // Chunks of 7 do not divide 64, so blocks must be assembled across calls; 64 feeds whole
    // blocks, and 65 leaves a growing remainder.
    EXPECT_EQ(digest_of(v.input, 7), v.digest);
    EXPECT_EQ(digest_of(v.input, 64), v.digest);
    EXPECT_EQ(digest_of(v.input, 65), v.digest);
  }
}

TEST(Md5, PaddingBoundaries) {
  // Lengths where the padding fits the last block or needs one more.
  const std::pair<size_t, const char *> kBoundaries[] = {
      {55, "04364420e25c512fd958a70738aa8f72"},  {56, "668a72d5ba17f08e62dabcafad6db14b"},
      {57, "693037871c4a9d3d8685018905cb530a"},  {63, "7dc2ca208106a2f703567bdff99d8981"},
      {64, "c1bb4f81d892b2d57947682aeb252456"},  {65, "1bc932052302d074bdec39795fe00cf6"},
      {119, "ab347a5f68c8a443cfcddc633f12c24f"}, {120, "fb98667f98096de92620b64f46e1c5b5"},
      {128, "d69cb61a6ee87200676eb0d4b90edbcb"},
  };
  // Padding takes at least 9 bytes: one marker byte and an 8-byte length. So 55 bytes fill one
  // block exactly, 55 + 9 = 64, while 56 need a second; 119 and 120 repeat this one block later.
  for (const auto &[n, expected] : kBoundaries) {
    const std::string input(n, 'x');
    EXPECT_EQ(digest_of(input, 0), expected) << n;
    EXPECT_EQ(digest_of(input, 1), expected) << n;
    EXPECT_EQ(digest_of(input, 13), expected) << n;
  }
}

TEST(Md5, ExportedInterfaceMatchesAndNullDataWithZeroLengthIsAccepted) {
  dds_md5_ctx *context = dds_md5_ctx_alloc();
  ASSERT_NE(context, nullptr);
  dds_md5_init(context);
  // The empty update must leave the state unchanged, since the digest below is that of plain
  // "abc".
  dds_md5_update(context, nullptr, 0);
  dds_md5_update(context, "a", 1);
  dds_md5_update(context, "b", 1);
  dds_md5_update(context, "c", 1);
  uint8_t digest[16];
  dds_md5_final(digest, context);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  // Re-initialised, the context serves a new digest.
  dds_md5_init(context);
  // With no update after init, the result must be the digest of empty input, free of the earlier
  // "abc".
  dds_md5_final(digest, context);
  EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
  dds_md5_ctx_free(context);
  dds_md5_ctx_free(nullptr);
}

}  // namespace
