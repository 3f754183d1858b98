// Lent samples as an application sees them across two participants on
// loopback, for a type whose samples own memory (a sequence<octet>, the
// shape of ddsperf's KeyedSeq): a loan held by the application keeps its
// bytes while later samples are taken and given back, and samples taken
// one after another, whose memory the reader may use again once a loan is
// back, each hold their own sample's octets whatever the lengths before
// them (growing, shrinking, empty).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <korvodds/cdr_sequence.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "dds/dcps/domain/topic_side.h"
#include "eventually.h"

namespace {

constexpr dds_DomainId_t kDomain = 64;
constexpr auto kPatience = std::chrono::seconds(60);  // a guard against hangs only

struct KeyedSeq {
  uint32_t seq;
  uint32_t keyval;
  cdr_sequence *baggage;
};
const char *const kKeyedSeqMeta = "!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()";

class Side : public korvo::test::TopicSide {
 public:
  Side() : TopicSide(kDomain, kKeyedSeqMeta, "KeyedSeq", "LentSamples") {}
};

// The octets of sample `seq`: its length and a pattern no other sample of
// the test shares at the same place.
std::vector<uint8_t> octets_of(uint32_t seq, uint32_t length) {
  std::vector<uint8_t> v(length);
  for (uint32_t i = 0; i < length; ++i) v[i] = uint8_t(seq * 31 + i * 7 + 1);
  return v;
}

// What a lent sample holds, or why it is not what sample `seq` of `length`
// octets should be ("" when it is).
std::string mismatch(const KeyedSeq *s, uint32_t seq, uint32_t length) {
  if (s == nullptr) return "no sample";
  if (s->seq != seq) return "seq " + std::to_string(s->seq) + " instead of " + std::to_string(seq);
  const uint32_t got = cdr_sequence_length(s->baggage);
  if (got != length) return "sample " + std::to_string(seq) + ": " + std::to_string(got) + " octets";
  const std::vector<uint8_t> want = octets_of(seq, length);
  const auto *bytes = static_cast<const uint8_t *>(cdr_sequence_toarray(s->baggage));
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] != want[i]) return "sample " + std::to_string(seq) + ": octet " + std::to_string(i) + " differs";
  }
  return "";
}

// A loan of a read or take: the two sequences, given back at the end.
class Loan {
 public:
  explicit Loan(dds_DataReader *r) : r_(r), data_(dds_DataSeq_create(0)), infos_(dds_SampleInfoSeq_create(0)) {}
  ~Loan() {
    give_back();
    dds_DataSeq_delete(data_);
    dds_SampleInfoSeq_delete(infos_);
  }
  Loan(const Loan &) = delete;
  Loan &operator=(const Loan &) = delete;

  // Take at most `max` samples; true when any came.
  bool take(int32_t max) {
    return dds_DataReader_take(r_, data_, infos_, max, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                               dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK;
  }
  // Take until `n` samples are held (or the patience ran out).
  bool take_until(uint32_t n) {
    return korvo::test::eventually(
        [&] {
          if (length() < n) (void)take(int32_t(n - length()));
          return length() >= n;
        },
        kPatience);
  }
  uint32_t length() const { return dds_DataSeq_length(data_); }
  const KeyedSeq *sample(uint32_t i) const {
    const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos_, i));
    if (info == nullptr || !info->valid_data) return nullptr;
    return static_cast<const KeyedSeq *>(dds_DataSeq_get(data_, i));
  }
  void give_back() {
    if (length() != 0) {
      EXPECT_EQ(dds_DataReader_return_loan(r_, data_, infos_), dds_RETCODE_OK);
    }
  }

 private:
  dds_DataReader *r_;
  dds_DataSeq *data_;
  dds_SampleInfoSeq *infos_;
};

void reliable_keep_all_writer(dds_DataWriterQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
}
void reliable_keep_all_reader(dds_DataReaderQos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
}

// Two participants: `a` writes, `b` reads.
class LentSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    w = a.writer(reliable_keep_all_writer);
    r = b.reader(reliable_keep_all_reader);
    ASSERT_TRUE(w != nullptr && r != nullptr);
    ASSERT_TRUE(korvo::test::writer_matched(w, 1, kPatience) && korvo::test::reader_matched(r, 1, kPatience));
  }
  void write(uint32_t seq, uint32_t length) {
    const std::vector<uint8_t> octets = octets_of(seq, length);
    KeyedSeq s{seq, 0, cdr_sequence_create_from(octets.data(), length, 1)};
    ASSERT_NE(s.baggage, nullptr);
    EXPECT_EQ(dds_DataWriter_write(w, &s, dds_HANDLE_NIL), dds_RETCODE_OK);
    cdr_sequence_delete(s.baggage);
  }

  Side a, b;
  dds_DataWriter *w = nullptr;
  dds_DataReader *r = nullptr;
};

// Octet counts of the samples, one after another: growing past the room an
// earlier sample left, shrinking, empty, and back.
const uint32_t kLengths[] = {52, 1012, 3, 0, 200, 129, 128, 5000, 1, 0, 0, 64, 4000, 17, 1012, 52};

// Each sample taken alone and given back before the next: whatever memory
// the reader uses again holds the new sample's octets only.
TEST_F(LentSamples, EachTakenSampleHoldsItsOwnOctets) {
  uint32_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (const uint32_t length : kLengths) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << length << " octets");
      write(++seq, length);
      Loan loan(r);
      ASSERT_TRUE(loan.take_until(1));
      ASSERT_EQ(loan.length(), 1u);
      EXPECT_EQ(mismatch(loan.sample(0), seq, length), "");
    }
  }
}

// Samples taken a few at a time, two loans out at once and the first given
// back while the second is held, the lengths as above.
TEST_F(LentSamples, SamplesTakenTogetherHoldTheirOwnOctets) {
  uint32_t seq = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const uint32_t first = seq + 1;
    for (const uint32_t length : kLengths) write(++seq, length);
    std::optional<Loan> early(std::in_place, r);
    ASSERT_TRUE(early->take_until(5));
    Loan late(r);
    ASSERT_TRUE(late.take_until(uint32_t(std::size(kLengths)) - early->length()));
    const uint32_t n_early = early->length();
    for (uint32_t i = 0; i < n_early; ++i) EXPECT_EQ(mismatch(early->sample(i), first + i, kLengths[i]), "") << i;
    early.reset();
    for (uint32_t i = 0; i < late.length(); ++i)
      EXPECT_EQ(mismatch(late.sample(i), first + n_early + i, kLengths[n_early + i]), "") << i;
  }
}

// A loan the application holds keeps its bytes while later samples of every
// length are taken and given back, by the sequence calls and by the single
// loaned-sample calls alike.
TEST_F(LentSamples, HeldLoanKeepsItsBytes) {
  write(1, 1012);
  Loan held(r);
  ASSERT_TRUE(held.take_until(1));
  write(2, 52);
  void *single = nullptr;
  dds_SampleInfoEx info{};
  ASSERT_TRUE(korvo::test::eventually(
      [&] { return dds_DataReader_take_next_loaned_sample(r, &single, &info) == dds_RETCODE_OK; }, kPatience));
  ASSERT_TRUE(info.info.valid_data);

  uint32_t seq = 2;
  const dds_Duration_t patience{60, 0};
  for (int round = 0; round < 4; ++round) {
    for (const uint32_t length : kLengths) write(++seq, length);
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &patience), dds_RETCODE_OK);
    // Half taken into sequences, the rest one by one, all given back.
    Loan loan(r);
    ASSERT_TRUE(loan.take(int32_t(std::size(kLengths)) / 2));
    void *next = nullptr;
    dds_SampleInfoEx next_info{};
    uint32_t singles = 0;
    while (dds_DataReader_take_next_loaned_sample(r, &next, &next_info) == dds_RETCODE_OK) {
      ++singles;
      if (next != nullptr) {
        EXPECT_EQ(dds_DataReader_return_loaned_sample(r, next), dds_RETCODE_OK);
      }
    }
    EXPECT_EQ(loan.length() + singles, uint32_t(std::size(kLengths)));
    loan.give_back();
    EXPECT_EQ(mismatch(held.sample(0), 1, 1012), "") << "round " << round;
    EXPECT_EQ(mismatch(static_cast<const KeyedSeq *>(single), 2, 52), "") << "round " << round;
  }
  EXPECT_EQ(dds_DataReader_return_loaned_sample(r, single), dds_RETCODE_OK);
}

// Large octet sequences reach a loan without a copy of their bytes, so a
// held loan must keep them whatever becomes of the sample's record: taken
// out of the cache, the samples after it taken and given back, the writer
// deleted. The octets stay those of the sample taken.
TEST_F(LentSamples, HeldLoanOfALargeSampleOutlivesItsRecordAndWriter) {
  write(1, 65536);
  Loan held(r);
  ASSERT_TRUE(held.take_until(1));
  const uint32_t lengths[] = {65536, 1012, 70000, 4096, 0, 65536};
  uint32_t seq = 1;
  for (const uint32_t length : lengths) {
    write(++seq, length);
    Loan loan(r);
    ASSERT_TRUE(loan.take_until(1));
    EXPECT_EQ(mismatch(loan.sample(0), seq, length), "");
  }
  ASSERT_EQ(dds_Publisher_delete_datawriter(dds_DataWriter_get_publisher(w), w), dds_RETCODE_OK);
  w = nullptr;
  EXPECT_EQ(mismatch(held.sample(0), 1, 65536), "");
}

}  // namespace
