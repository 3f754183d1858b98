// Incremental XCDR run: blocks of a payload in any order give -10 until the
// sample is complete, then 0 and the sample xcdr_deserialize gives for the
// whole payload; missing blocks become -3 at the end; bad blocks are refused.
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_incremental.h>

#include "cdr/meta/cdr_test_util.h"
#include "test_incremental_sample.h"
#include "test_keyholder_gen.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using Bytes = std::vector<uint8_t>;

using Sample = korvo::cdr::test::PiecesSample;
const std::string kType = korvo::cdr::test::pieces_type(",appendable");
const Sample &kSample = korvo::cdr::test::kPiecesSample;

Bytes payload(const Meta &meta, const void *sample, uint32_t version, uint32_t endian) {
  Bytes out(static_cast<size_t>(xcdr_get_buffer_size_w_version(meta.get(), sample, true, version)));
  const int64_t n =
      xcdr_serialize_w_version(meta.get(), sample, out.data(), static_cast<uint32_t>(out.size()), endian, version);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Blocks over [cuts[i], cuts[i + 1]) of `all`.
std::vector<xcdr_block> blocks_of(Bytes &all, const std::vector<uint64_t> &cuts) {
  std::vector<xcdr_block> blocks;
  for (size_t i = 1; i < cuts.size(); ++i) {
    blocks.push_back(xcdr_block{all.data() + cuts[i - 1], cuts[i - 1], 0, cuts[i] - cuts[i - 1], 0});
  }
  return blocks;
}

struct SampleFree {
  const cdr_meta *meta;
  void operator()(void *p) const { cdr_free(meta, p); }
};
using SamplePtr = std::unique_ptr<void, SampleFree>;

TEST(XcdrRun, ReverseOrderCompletesWithTheFirstBlock) {
  Meta meta = parse(kType);
  for (const uint32_t version : {1u, 2u}) {
    for (const uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
      Bytes all = payload(meta, &kSample, version, endian);
      ASSERT_FALSE(all.empty());
      // Cuts inside the header, the int32, the string's length and text, and the double.
      std::vector<uint64_t> cuts = {0, 2, 6, 10, 15, 30, all.size() - 5, all.size()};
      std::vector<xcdr_block> blocks = blocks_of(all, cuts);
      void *whole = nullptr;
      ASSERT_EQ(xcdr_deserialize(meta.get(), all.data(), static_cast<uint32_t>(all.size()), &whole), 0);
      const SamplePtr expected(whole, SampleFree{meta.get()});
      const SamplePtr sample(cdr_alloc(meta.get()), SampleFree{meta.get()});
      xcdr_stream run;
      ASSERT_EQ(xcdr_init_stream(&run, meta.get()), 0);
      for (size_t i = blocks.size() - 1; i > 0; --i) {
        EXPECT_EQ(xcdr_update_stream(&run, &blocks[i], sample.get()), CDR_INCOMPLETE_BUFFER);
      }
      EXPECT_EQ(xcdr_update_stream(&run, &blocks[0], sample.get()), 0);
      EXPECT_TRUE(cdr_equals(meta.get(), expected.get(), sample.get()));
      EXPECT_STREQ(static_cast<Sample *>(sample.get())->s, korvo::cdr::test::kPiecesText);
      EXPECT_EQ(xcdr_final_stream(&run, nullptr), 0);
    }
  }
}

TEST(XcdrRun, MissingBlockIsOutOfBufferAtTheEnd) {
  Meta meta = parse(kType);
  Bytes all = payload(meta, &kSample, 2, XCDR_LITTLE_ENDIAN);
  std::vector<xcdr_block> blocks = blocks_of(all, {0, 12, 20, all.size()});
  const SamplePtr sample(cdr_alloc(meta.get()), SampleFree{meta.get()});
  xcdr_stream run;
  ASSERT_EQ(xcdr_init_stream(&run, meta.get()), 0);
  EXPECT_EQ(xcdr_update_stream(&run, &blocks[0], sample.get()), CDR_INCOMPLETE_BUFFER);
  EXPECT_EQ(xcdr_update_stream(&run, &blocks[2], sample.get()), CDR_INCOMPLETE_BUFFER);
  LogCapture log;
  EXPECT_EQ(xcdr_final_stream(&run, sample.get()), CDR_OUT_OF_BUFFER);
  EXPECT_NE(log.text().find("Failed to deserialize data: Out of buffer"), std::string::npos);
  EXPECT_EQ(run.buffer.blocks, nullptr);  // released
}

// A block whose front the caller no longer holds (skip) joins from the
// first byte it provides; another block must cover what it skips.
TEST(XcdrRun, SkippedFrontIsCoveredByAnotherBlock) {
  Meta meta = parse(kType);
  Bytes all = payload(meta, &kSample, 2, XCDR_BIG_ENDIAN);
  const SamplePtr sample(cdr_alloc(meta.get()), SampleFree{meta.get()});
  xcdr_stream run;
  ASSERT_EQ(xcdr_init_stream(&run, meta.get()), 0);
  xcdr_block tail{all.data() + 10, 4, 6, all.size() - 4, 0};  // covers 4.., provides 10..
  xcdr_block head{all.data(), 0, 0, 8, 0};                    // covers 0..8
  EXPECT_EQ(xcdr_update_stream(&run, &tail, sample.get()), CDR_INCOMPLETE_BUFFER);
  EXPECT_EQ(xcdr_update_stream(&run, &head, sample.get()), CDR_INCOMPLETE_BUFFER);  // 8..10 missing
  xcdr_block middle{all.data() + 6, 6, 0, 6, 0};
  EXPECT_EQ(xcdr_update_stream(&run, &middle, sample.get()), 0);
  EXPECT_STREQ(static_cast<Sample *>(sample.get())->s, korvo::cdr::test::kPiecesText);
  EXPECT_EQ(xcdr_final_stream(&run, nullptr), 0);
}

TEST(XcdrRun, BadArguments) {
  Meta meta = parse(kType);
  xcdr_stream run;
  const SamplePtr sample(cdr_alloc(meta.get()), SampleFree{meta.get()});
  EXPECT_EQ(xcdr_init_stream(nullptr, meta.get()), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_init_stream(&run, nullptr), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_update_stream(nullptr, nullptr, sample.get()), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_final_stream(nullptr, nullptr), CDR_INVALID_ARGUMENT);
  ASSERT_EQ(xcdr_init_stream(&run, meta.get()), 0);
  EXPECT_EQ(xcdr_update_stream(&run, nullptr, nullptr), CDR_INVALID_ARGUMENT);
  uint8_t byte = 0;
  xcdr_block skip_beyond{&byte, 0, 2, 1, 0};
  xcdr_block wraps{&byte, UINT64_MAX, 0, 2, 0};
  xcdr_block no_bytes{nullptr, 0, 0, 4, 0};
  for (xcdr_block *bad : {&skip_beyond, &wraps, &no_bytes}) {
    EXPECT_EQ(xcdr_update_stream(&run, bad, sample.get()), CDR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(xcdr_update_stream(&run, nullptr, sample.get()), CDR_INCOMPLETE_BUFFER);
  EXPECT_EQ(xcdr_final_stream(&run, nullptr), 0);
}

// Random types and samples, each payload cut into random blocks (some
// repeated, some overlapping) fed in random order: every update before the
// last needed block answers -10, the run ends with the whole-payload sample.
TEST(XcdrRun, RandomBlocksInAnyOrder) {
  std::mt19937 rng(113);
  korvo::cdr::test::KeyedTypeGen types(rng);
  for (int round = 0; round < 250; ++round) {
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    const SamplePtr source(korvo::cdr::test::random_sample(rng, meta.get()), SampleFree{meta.get()});
    const uint32_t version = 1 + (round & 1);
    const uint32_t endian = (round & 2) != 0 ? XCDR_BIG_ENDIAN : XCDR_LITTLE_ENDIAN;
    Bytes all = payload(meta, source.get(), version, endian);
    ASSERT_FALSE(all.empty()) << text;
    void *whole = nullptr;
    ASSERT_EQ(xcdr_deserialize(meta.get(), all.data(), static_cast<uint32_t>(all.size()), &whole), 0) << text;
    const SamplePtr expected(whole, SampleFree{meta.get()});

    std::vector<uint64_t> cuts = {0, all.size()};
    for (int i = korvo::cdr::test::roll(rng, 0, 8); i > 0; --i) {
      cuts.push_back(std::uniform_int_distribution<uint64_t>(1, all.size() - 1)(rng));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<xcdr_block> blocks = blocks_of(all, cuts);
    blocks.push_back(blocks[static_cast<size_t>(korvo::cdr::test::roll(rng, 0, static_cast<int>(blocks.size()) - 1))]);
    if (all.size() > 6) blocks.push_back(xcdr_block{all.data() + 3, 3, 0, 3, 0});  // overlaps its neighbours
    std::shuffle(blocks.begin(), blocks.end(), rng);

    const SamplePtr sample(cdr_alloc(meta.get()), SampleFree{meta.get()});
    xcdr_stream run;
    ASSERT_EQ(xcdr_init_stream(&run, meta.get()), 0);
    int32_t rc = CDR_INCOMPLETE_BUFFER;
    size_t used = 0;
    while (rc == CDR_INCOMPLETE_BUFFER && used < blocks.size())
      rc = xcdr_update_stream(&run, &blocks[used++], sample.get());
    ASSERT_EQ(rc, 0) << text << " round " << round;
    // Completion needs every byte up to the last value: the blocks fed hold them.
    std::vector<std::pair<uint64_t, uint64_t>> fed;
    for (size_t i = 0; i < used; ++i) fed.emplace_back(blocks[i].start, blocks[i].start + blocks[i].length);
    std::sort(fed.begin(), fed.end());
    uint64_t covered = 0;
    for (const auto &[from, to] : fed) {
      if (from <= covered) covered = std::max(covered, to);
    }
    EXPECT_GE(covered + 3, all.size()) << text;  // at most the final padding may be missing
    EXPECT_TRUE(cdr_equals(meta.get(), expected.get(), sample.get())) << text;
    EXPECT_EQ(xcdr_final_stream(&run, nullptr), 0);
  }
}

// A payload arriving one byte at a time is decoded a few times, not once per
// byte: a pass clears the sample and decodes it again, so a mark left in the
// sample after an update survives exactly when that update ran no pass.
TEST(XcdrRun, ManySmallBlocksAreDecodedAFewTimes) {
  struct S {
    int32_t tag;
    cdr_sequence *data;
  };
  Meta meta = parse("!a{(type=P,member=2,final)i(name=tag)<(name=data)B()");
  std::vector<uint8_t> octets(65524);
  for (size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<uint8_t>(i * 7);
  S source{7, cdr_sequence_create_from(octets.data(), static_cast<uint32_t>(octets.size()), 1)};
  Bytes all = payload(meta, &source, 2, XCDR_LITTLE_ENDIAN);
  cdr_sequence_delete(source.data);
  ASSERT_EQ(all.size(), 65536u);
  std::vector<uint64_t> cuts;
  for (uint64_t i = 0; i <= all.size(); ++i) cuts.push_back(i);
  std::vector<xcdr_block> blocks = blocks_of(all, cuts);
  const SamplePtr sample(cdr_alloc(meta.get()), SampleFree{meta.get()});
  auto *s = static_cast<S *>(sample.get());
  xcdr_stream run;
  ASSERT_EQ(xcdr_init_stream(&run, meta.get()), 0);
  constexpr int32_t kMark = 0x5A5A5A5A;
  int passes = 0;
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    s->tag = kMark;
    ASSERT_EQ(xcdr_update_stream(&run, &blocks[i], sample.get()), CDR_INCOMPLETE_BUFFER) << i;
    if (s->tag != kMark) ++passes;
    ASSERT_LE(passes, 8) << "after block " << i;
  }
  ASSERT_EQ(xcdr_update_stream(&run, &blocks.back(), sample.get()), 0);
  EXPECT_EQ(s->tag, 7);
  ASSERT_NE(s->data, nullptr);
  ASSERT_EQ(s->data->length, octets.size());
  EXPECT_EQ(std::memcmp(s->data->data, octets.data(), octets.size()), 0);
  EXPECT_EQ(xcdr_final_stream(&run, nullptr), 0);
}

}  // namespace
