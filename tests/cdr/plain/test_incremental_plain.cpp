// Resumable plain CDR stream: pieces in any order, before and after the byte
// order is known, values and texts split between pieces, output references.
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>

#include "cdr/meta/cdr_test_util.h"
#include "cdr/keys/test_incremental_sample.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using Bytes = std::vector<uint8_t>;

using Sample = korvo::cdr::test::PiecesSample;
const std::string kType = korvo::cdr::test::pieces_type("");
const Sample &kSample = korvo::cdr::test::kPiecesSample;

// Serializes the shared sample into a 128-byte buffer and trims it to the count returned. A result
// of zero or less gives an empty vector, so a caller can test for failure with empty(). If the
// sample grows, the buffer size and the limit passed to cdr_serialize must change together.
Bytes encode(const Meta &meta, bool little) {
  Bytes out(128);
  const int64_t n = cdr_serialize(meta.get(), &kSample, out.data(), 128, little);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Owns one stream for a scope, so it is finished even when an ASSERT leaves the test early. A copy
// would finish the same stream twice.
struct Stream {
  explicit Stream(const Meta &meta) { EXPECT_EQ(cdr_stream_init(&s, meta.get()), 1); }
  ~Stream() { cdr_stream_fini(s); }
  // Gives the half-open range [from, to) of the encoding. The same from serves as pointer offset
  // and stream offset, so each byte arrives at its own position. It must not exceed to, because
  // the unsigned length would wrap.
  int32_t give(const Bytes &all, uint32_t from, uint32_t to) {
    return cdr_stream_update(s, all.data() + from, from, to - from);
  }
  cdr_stream *s = nullptr;
};

TEST(CdrStream, PiecesInReverseOrderCompleteOnTheFirst) {
  Meta meta = parse(kType);
  for (const bool little : {true, false}) {
    const Bytes all = encode(meta, little);
    ASSERT_FALSE(all.empty());
    Stream st(meta);
    cdr_stream_set_endian(st.s, little);
    // Cuts inside the int32, the string's length, its text and a double.
    const std::vector<uint32_t> cuts = {
        0, 2, 6, 11, 19, static_cast<uint32_t>(all.size()) - 3, static_cast<uint32_t>(all.size())};
    // Walks back from the tail and stops before [0, 2). With seven cuts that makes five pieces,
    // none of which can be decoded while byte 0 is missing, so each call returns 0 although its
    // bytes are kept.
    for (size_t i = cuts.size() - 1; i > 1; --i) {
      EXPECT_EQ(st.give(all, cuts[i - 1], cuts[i]), 0);
      EXPECT_FALSE(cdr_stream_is_complete(st.s));
      EXPECT_EQ(cdr_stream_get_output(st.s), nullptr);
      EXPECT_TRUE(cdr_stream_contains(st.s, cuts[i - 1]));
    }
    // Two bytes close the gap, yet the result is the size of the whole encoding: the count covers
    // every byte decoded by this call, including those held from earlier ones.
    EXPECT_EQ(st.give(all, 0, cuts[1]), static_cast<int32_t>(all.size()));
    ASSERT_TRUE(cdr_stream_is_complete(st.s));
    void *out = cdr_stream_get_output(st.s);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(cdr_equals(meta.get(), &kSample, out));
    cdr_stream_free(out);
  }
}

TEST(CdrStream, PieceBeforeTheByteOrderWaits) {
  Meta meta = parse(kType);
  const Bytes all = encode(meta, false);
  Stream st(meta);
  EXPECT_EQ(st.give(all, 0, 10), 0);  // byte order not known yet
  EXPECT_TRUE(cdr_stream_contains(st.s, 0));
  // The sample was encoded big-endian. If the second call took effect, the numbers would be read
  // with their bytes swapped and the comparison below would fail.
  cdr_stream_set_endian(st.s, false);
  cdr_stream_set_endian(st.s, true);  // too late: changes nothing
  // The ten waiting bytes are counted here, in the first update after the byte order is set.
  EXPECT_EQ(st.give(all, 10, static_cast<uint32_t>(all.size())), static_cast<int32_t>(all.size()));
  void *out = cdr_stream_get_output(st.s);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(cdr_equals(meta.get(), &kSample, out));
  cdr_stream_free(out);
}

TEST(CdrStream, ValueSplitTwoAndTwo) {
  Meta meta = parse("!a{(type=P,member=1)I(name=v)");
  const Bytes all = {0x78, 0x56, 0x34, 0x12};
  Stream st(meta);
  cdr_stream_set_endian(st.s, true);
  // Half of a uint32 already counts as consumed, so the two halves return 2 and 2. Little-endian
  // 78 56 34 12 then gives 0x12345678.
  EXPECT_EQ(st.give(all, 0, 2), 2);
  EXPECT_FALSE(cdr_stream_is_complete(st.s));
  EXPECT_EQ(st.give(all, 0, 2), 0);  // given before: nothing changes
  EXPECT_EQ(st.give(all, 2, 4), 2);
  void *out = cdr_stream_get_output(st.s);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*static_cast<uint32_t *>(out), 0x12345678u);
  EXPECT_EQ(st.give(all, 2, 4), 0);  // complete
  cdr_stream_free(out);
}

TEST(CdrStream, TypeOfNoBytesCompletesOnAnEmptyPiece) {
  // What cdr_deserialize decodes from no bytes, the stream does too.
  for (const char *type : {"!a{(type=S,member=0)", "!a{(type=P,member=1)[(name=r,dimension=3){(type=E,member=0)"}) {
    Meta meta = parse(type);
    ASSERT_TRUE(meta) << type;
    // The length is 0, but the pointer still has to be non-null, since a null buffer is an error
    // of its own.
    const uint8_t byte = 0;
    void *whole = nullptr;
    ASSERT_EQ(cdr_deserialize(meta.get(), &byte, 0, &whole, true), CDR_OK) << type;
    cdr_free(meta.get(), whole);
    Stream st(meta);
    EXPECT_EQ(cdr_stream_update(st.s, &byte, 0, 0), 0);  // byte order not known yet
    EXPECT_FALSE(cdr_stream_is_complete(st.s));
    cdr_stream_set_endian(st.s, true);
    // The result is 0 both before and after completion, so only cdr_stream_is_complete tells the
    // two states apart.
    EXPECT_EQ(cdr_stream_update(st.s, &byte, 0, 0), 0);
    ASSERT_TRUE(cdr_stream_is_complete(st.s)) << type;
    void *out = cdr_stream_get_output(st.s);
    EXPECT_NE(out, nullptr);
    cdr_stream_free(out);
  }
}

TEST(CdrStream, OutputOutlivesTheStream) {
  Meta meta = parse(kType);
  const Bytes all = encode(meta, true);
  cdr_stream *s = nullptr;
  ASSERT_EQ(cdr_stream_init(&s, meta.get()), 1);
  cdr_stream_set_endian(s, true);
  ASSERT_GT(cdr_stream_update(s, all.data(), 0, static_cast<uint32_t>(all.size())), 0);
  void *out = cdr_stream_get_output(s);
  // The output holds its own reference, so finishing the stream first must leave the sample and
  // its text readable.
  cdr_stream_fini(s);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(static_cast<Sample *>(out)->s, korvo::cdr::test::kPiecesText);
  EXPECT_EQ(cdr_stream_acquire_ref(out), out);
  // One release for the reference from cdr_stream_get_output and one for the reference just
  // acquired.
  cdr_stream_free(out);
  cdr_stream_free(out);  // the last reference frees it (the sanitizer build checks)
}

TEST(CdrStream, BadArguments) {
  Meta meta = parse(kType);
  cdr_stream *s = nullptr;
  EXPECT_EQ(cdr_stream_init(nullptr, meta.get()), 0);
  EXPECT_EQ(cdr_stream_init(&s, nullptr), 0);
  ASSERT_EQ(cdr_stream_init(&s, meta.get()), 1);
  const uint8_t byte = 0;
  EXPECT_EQ(cdr_stream_update(nullptr, &byte, 0, 1), CDR_NULL_BUFFER);
  EXPECT_EQ(cdr_stream_update(s, nullptr, 0, 1), CDR_NULL_BUFFER);
  // UINT32_MAX plus one byte wraps to 0 in 32 bits, so the end of this piece cannot be
  // represented.
  EXPECT_EQ(cdr_stream_update(s, &byte, UINT32_MAX, 1), CDR_NULL_BUFFER);
  EXPECT_FALSE(cdr_stream_is_complete(nullptr));
  EXPECT_EQ(cdr_stream_get_output(nullptr), nullptr);
  EXPECT_EQ(cdr_stream_alloc(nullptr), nullptr);
  cdr_stream_fini(s);
  cdr_stream_fini(nullptr);
  cdr_stream_free(nullptr);
}

// Random cuts in random order, overlapping and repeated pieces included.
TEST(CdrStream, RandomPiecesInAnyOrder) {
  Meta meta = parse(kType);
  std::mt19937 rng(8);
  for (int round = 0; round < 300; ++round) {
    const bool little = (round & 1) != 0;
    const Bytes all = encode(meta, little);
    const auto size = static_cast<uint32_t>(all.size());
    std::vector<uint32_t> cuts = {0, size};
    // Adds zero to six inner cuts. The same cut may be drawn twice: 0, 7, 7, size yields [0, 7),
    // the empty piece [7, 7) and [7, size).
    for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i) {
      cuts.push_back(std::uniform_int_distribution<uint32_t>(1, size - 1)(rng));
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    for (size_t i = 1; i < cuts.size(); ++i) pieces.emplace_back(cuts[i - 1], cuts[i]);
    // There is at least one piece to repeat, because cuts starts out with both 0 and size.
    pieces.push_back(pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)]);  // repeated
    std::shuffle(pieces.begin(), pieces.end(), rng);
    Stream st(meta);
    if (round % 3 != 0) cdr_stream_set_endian(st.s, little);
    int64_t total = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // The list has two or more entries, so this index is at least 1 and an update still follows.
      // Without extra cuts the whole encoding is given twice: in a late round the first copy waits
      // and the repeat gets it decoded.
      if (i == pieces.size() / 2) cdr_stream_set_endian(st.s, little);  // late for every third round
      const int32_t n = st.give(all, pieces[i].first, pieces[i].second);
      ASSERT_GE(n, 0);
      total += n;
    }
    ASSERT_TRUE(cdr_stream_is_complete(st.s)) << "round " << round;
    // Repeated and empty pieces must add nothing, otherwise the sum would exceed the encoded size.
    EXPECT_EQ(total, size);
    void *out = cdr_stream_get_output(st.s);
    EXPECT_TRUE(cdr_equals(meta.get(), &kSample, out));
    cdr_stream_free(out);
  }
}

}  // namespace
