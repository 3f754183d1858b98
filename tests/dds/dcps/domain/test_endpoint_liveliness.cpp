// The liveliness rules driven through their time arguments: the
// manual-by-participant round of a participant's writers and a reader's
// lease check of a matched writer.
#include <gtest/gtest.h>

#include <cstdint>

#include "endpoint.h"

namespace {

// Passes clock readings to two liveliness functions as plain nanosecond counts, so the tests need
// neither sleeps nor real endpoints. The manual round carries its state from call to call in the
// caller's last_assertion, which makes the order of calls matter. The lease check gets all its
// input by value, so its table rows are independent.
constexpr uint64_t kSecond = 1000000000ULL;

TEST(EndpointLiveliness, ManualWriterNeverAssertedNeverLosesLiveliness) {
  const uint64_t period = 2 * kSecond;
  uint64_t last_assertion = 0;
  // Zero stands for never asserted. The first round is already 10 s past zero with a 2 s period,
  // so elapsed time alone would report a loss.
  for (uint64_t now = 10 * kSecond; now < 100 * kSecond; now += period) {
    EXPECT_EQ(liveliness_manual_round(period, now, &last_assertion), ManualLivelinessRound::kNothing) << now;
  }
  EXPECT_EQ(last_assertion, 0u);
}

TEST(EndpointLiveliness, ManualWriterAssertedOnceLosesItAfterThePeriodOnce) {
  const uint64_t period = 2 * kSecond;
  uint64_t last_assertion = 50 * kSecond;
  struct Round {
    uint64_t now;
    ManualLivelinessRound expected;
  } rounds[] = {
      {50 * kSecond, ManualLivelinessRound::kAssert},
      {51 * kSecond, ManualLivelinessRound::kAssert},
      {52 * kSecond - 1, ManualLivelinessRound::kAssert},
      {52 * kSecond, ManualLivelinessRound::kLost},  // the period has passed
      {54 * kSecond, ManualLivelinessRound::kNothing},
      {90 * kSecond, ManualLivelinessRound::kNothing},
  };
  // The rows must stay in time order because they share last_assertion: the loss at 52 s is what
  // makes the round at 54 s report nothing.
  for (const Round &r : rounds) {
    EXPECT_EQ(liveliness_manual_round(period, r.now, &last_assertion), r.expected) << r.now;
  }
  // Asserting again starts over.
  last_assertion = 91 * kSecond;
  EXPECT_EQ(liveliness_manual_round(period, 92 * kSecond, &last_assertion), ManualLivelinessRound::kAssert);
  EXPECT_EQ(liveliness_manual_round(period, 94 * kSecond, &last_assertion), ManualLivelinessRound::kLost);
}

TEST(EndpointLiveliness, AssertionStampedAfterTheRoundsClockIsWithinThePeriod) {
  uint64_t last_assertion = 10 * kSecond;
  // The clock is 1 s behind the stamp; a plain unsigned subtraction would wrap to a huge age and
  // look expired.
  EXPECT_EQ(liveliness_manual_round(kSecond, 9 * kSecond, &last_assertion), ManualLivelinessRound::kAssert);
  EXPECT_EQ(last_assertion, 10 * kSecond);
}

TEST(EndpointLiveliness, WriterLeaseCheckTable) {
  const uint64_t lease = 3 * kSecond;
  // With last at 9 s the lease ends at 12 s: at 10 s the delay is 2 s, at 12 s it is 0, and one
  // nanosecond later the writer is lost. The manual round differs, losing at exactly one period.
  struct Case {
    const char *what;
    uint64_t now, last;
    bool alive;
    WriterLeaseCheck expected;
  } cases[] = {
      {"heard within the lease: check again when it would end", 10 * kSecond, 9 * kSecond, true, {false, 2 * kSecond}},
      {"heard exactly a lease ago: not yet expired", 12 * kSecond, 9 * kSecond, true, {false, 0}},
      {"expired while alive: lost, no further check", 12 * kSecond + 1, 9 * kSecond, true, {true, 0}},
      {"expired while already lost: look again after a lease", 20 * kSecond, 9 * kSecond, false, {false, lease}},
      {"heard after the clock was read", 10 * kSecond, 11 * kSecond, true, {false, lease}},
      {"never heard, early", 1 * kSecond, 0, true, {false, 2 * kSecond}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const WriterLeaseCheck got = liveliness_writer_lease(lease, c.now, c.last, c.alive);
    EXPECT_EQ(got.lost, c.expected.lost);
    // The delay is compared only for a writer not lost, so the 0 in the lost row is a filler.
    if (!got.lost) {
      EXPECT_EQ(got.delay, c.expected.delay);
    }
  }
}

}  // namespace
