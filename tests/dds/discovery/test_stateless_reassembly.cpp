// Reassembly of fragmented handshake messages at the stateless reader: the
// same bounded reassembly SPDP uses, with the time given by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "auth_endpoints.h"
#include "data.h"
#include "fragment_reassembly_internal.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;

class StatelessReassembly : public ::testing::Test {
 protected:
  StatelessReassembly() {
    for (size_t i = 0; i < sample_.size(); ++i) sample_[i] = uint8_t(i * 7 + 3);
  }
  // A fragment of the 3000-byte sample cut in pieces of 1000, from `sender`.
  Data *fragment(uint8_t sender, int64_t seq, uint32_t number, uint32_t fragment_size = 1000,
                 uint32_t sample_size = 3000, size_t size = 1000) {
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA_FRAG;
    d->source_prefix[0] = 0x5e;
    d->source_prefix[11] = sender;
    d->sample.sequence_number = seq;
    d->sample.fragment_starting_num = number;
    d->sample.fragments_in_submessage = 1;
    d->sample.fragment_size = fragment_size;
    d->sample.sample_size = sample_size;
    if (size != 0) {
      auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, size));
      const size_t from = size_t(number > 0 ? number - 1 : 0) * fragment_size;
      for (size_t i = 0; i < size; ++i) bytes[i] = from + i < sample_.size() ? sample_[from + i] : 0;
    }
    return d;
  }
  Data *add(Data *fragment, uint64_t now) { return stateless_reassemble(receiver_, fragment, now); }
  void expect_whole(Data *whole, int64_t seq) {
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->kind, RTPS_KIND_DATA);
    EXPECT_EQ(whole->sample.sequence_number, seq);
    EXPECT_EQ(whole->sample.fragment_size, 0u);
    ASSERT_EQ(Data_get_serialized_size(whole), sample_.size());
    EXPECT_EQ(std::memcmp(Data_get_serialized_data(whole), sample_.data(), sample_.size()), 0);
    Data_free(whole);
  }

  uint8_t receiver_[12] = {0xee, 0x01};
  std::vector<uint8_t> sample_ = std::vector<uint8_t>(3000);
};

TEST_F(StatelessReassembly, FragmentsOutOfOrderAssemble) {
  const uint64_t t = 10 * kSecond;
  EXPECT_EQ(add(fragment(1, 5, 3), t), nullptr);
  EXPECT_EQ(add(fragment(1, 5, 1), t), nullptr);
  EXPECT_EQ(add(fragment(1, 5, 1), t), nullptr);  // a repeat changes nothing
  expect_whole(add(fragment(1, 5, 2), t), 5);
}

TEST_F(StatelessReassembly, NewerSequenceNumberDiscardsTheOlder) {
  const uint64_t t = 20 * kSecond;
  EXPECT_EQ(add(fragment(2, 7, 1), t), nullptr);
  EXPECT_EQ(add(fragment(2, 7, 2), t), nullptr);
  // Sample 8 starts: it needs all three of its own fragments.
  EXPECT_EQ(add(fragment(2, 8, 3), t), nullptr);
  EXPECT_EQ(add(fragment(2, 8, 1), t), nullptr);
  expect_whole(add(fragment(2, 8, 2), t), 8);
  // Sample 7's partial state is gone: its last fragment completes nothing.
  EXPECT_EQ(add(fragment(2, 7, 3), t), nullptr);
}

TEST_F(StatelessReassembly, PartialSampleStaleAfterOneSecondIsDropped) {
  const uint64_t t = 30 * kSecond;
  EXPECT_EQ(add(fragment(3, 1, 1), t), nullptr);
  EXPECT_EQ(add(fragment(3, 1, 2), t), nullptr);
  // Another sender's fragment a second later sweeps the stale partial sample.
  EXPECT_EQ(add(fragment(4, 1, 1), t + kSecond), nullptr);
  EXPECT_EQ(add(fragment(3, 1, 3), t + kSecond), nullptr);
  // Within the second a partial sample stays.
  EXPECT_EQ(add(fragment(3, 1, 1), t + kSecond + kSecond / 2), nullptr);
  expect_whole(add(fragment(3, 1, 2), t + kSecond + kSecond / 2), 1);
  // Sender 4's and sender 3's partial samples go stale too.
  EXPECT_EQ(add(fragment(5, 1, 1), t + 5 * kSecond), nullptr);
  EXPECT_EQ(add(fragment(5, 1, 2), t + 5 * kSecond), nullptr);
  expect_whole(add(fragment(5, 1, 3), t + 5 * kSecond), 1);
}

TEST_F(StatelessReassembly, HostileNumbersAreRefused) {
  const uint64_t t = 40 * kSecond;
  struct Bad {
    const char *name;
    uint32_t number, fragment_size, sample_size;
    size_t size;
  } bad[] = {
      {"fragment beyond the sample", 4, 1000, 3000, 1000},
      {"fragment number 0", 0, 1000, 3000, 1000},
      {"fragment size 0", 1, 0, 3000, 10},
      {"sample above the cap", 1, 1000, REASSEMBLY_SAMPLE_MAX + 1, 1000},
      {"huge sample size", 1, 1000, 0xffffffffu, 1000},
      {"payload shorter than the fragment", 1, 1000, 3000, 100},
      {"no payload", 1, 1000, 3000, 0},
      {"sample size 0", 1, 1000, 0, 1000},
      {"fragments too small for the sample", 1, 8, REASSEMBLY_SAMPLE_MAX, 8},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(add(fragment(6, 1, b.number, b.fragment_size, b.sample_size, b.size), t), nullptr);
  }
  // None of them left a partial sample behind: a fresh sample assembles from
  // its own three fragments.
  EXPECT_EQ(add(fragment(6, 2, 1), t), nullptr);
  EXPECT_EQ(add(fragment(6, 2, 2), t), nullptr);
  expect_whole(add(fragment(6, 2, 3), t), 2);
}

// Spoofed senders each keeping one fragment in flight fill the table (by
// count with small samples, by bytes with the largest); a sender that comes
// later still gets its sample through, as the table gives way to it.
TEST_F(StatelessReassembly, SendersHoldingOneFragmentEachDoNotShutOutOthers) {
  struct Case {
    const char *name;
    uint64_t at;
    uint32_t hoarder_sample_size;
  } cases[] = {
      {"as many senders as contexts", 60 * kSecond, 3000},
      {"largest samples", 70 * kSecond, REASSEMBLY_SAMPLE_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t i = 0; i < REASSEMBLY_CONTEXTS_MAX; ++i)
      EXPECT_EQ(add(fragment(uint8_t(100 + i), 1, 1, 1000, c.hoarder_sample_size), c.at), nullptr);
    EXPECT_EQ(add(fragment(7, 3, 1), c.at + 1), nullptr);
    EXPECT_EQ(add(fragment(7, 3, 2), c.at + 2), nullptr);
    expect_whole(add(fragment(7, 3, 3), c.at + 3), 3);
  }
}

TEST_F(StatelessReassembly, WholeDataPassesThrough) {
  Data *plain = Data_alloc();
  plain->kind = RTPS_KIND_DATA;
  EXPECT_EQ(add(plain, 50 * kSecond), plain);
  Data_free(plain);
  EXPECT_EQ(stateless_reassemble(receiver_, nullptr, 0), nullptr);
}

}  // namespace
