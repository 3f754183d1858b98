// Time base: the calibrated clock, public time records, both wire-time modes,
// and the library logger made from the configuration.

#include <random>
#include <vector>

#include <korvodds/arch.h>

#include "config_test_support.h"
#include "rtps_time.h"

namespace {

using korvo::test::default_config;
using korvo::test::LogCapture;
using korvo::test::TempDir;

constexpr uint64_t kSec = 1000000000ULL;

TEST(RtpsTime, ClockFollowsTheMonotonicClock) {
  const uint64_t wall = arch_time();
  const rtps_Time first = rtps_time();
  // The values are unsigned, so the smaller is taken from the larger; a plain difference could
  // wrap to a huge number and fail the five-second tolerance.
  EXPECT_LT(first > wall ? first - wall : wall - first, 5 * kSec);
  const rtps_Time second = rtps_time();
  EXPECT_GE(second, first);
}

TEST(RtpsTime, PublicRecords) {
  dds_Time_t t{-1, 0};
  EXPECT_FALSE(dds_Time_is_valid(&t));
  // Validity does not limit the nanoseconds to one second: two thousand million of them pass,
  // while a negative second does not.
  t = {0, 2000000000u};
  EXPECT_TRUE(dds_Time_is_valid(&t));
  EXPECT_FALSE(dds_Time_is_valid(nullptr));
  dds_Duration_t d{-5, 0};
  EXPECT_FALSE(dds_Duration_is_valid(&d));
  EXPECT_FALSE(dds_Duration_is_valid(nullptr));

  // Either half alone makes a duration infinite: {5, 0xFFFFFFFF} through its nanoseconds and
  // {0x7FFFFFFF, 0} through its seconds.
  struct Case {
    dds_Duration_t in;
    rtps_Time ns;
  } to_time[] = {
      {{5, 0xFFFFFFFFu}, RTPS_TIME_INFINITE},
      {{0x7FFFFFFF, 0}, RTPS_TIME_INFINITE},
      {{2, 5}, 2 * kSec + 5},
      {{0, 0}, 0},
  };
  for (const Case &c : to_time) EXPECT_EQ(rtps_dds_duration_to_time(&c.in), c.ns);
  const dds_Time_t time{3, 7};
  EXPECT_EQ(rtps_dds_time_to_time(&time), 3 * kSec + 7);

  // Second 2147483647 doubles as the infinite marker, so that many seconds come back as the
  // infinite pair, and 2147483646 is the last second that stays finite.
  struct Back {
    rtps_Time ns;
    int32_t sec;
    uint32_t nanosec;
  } to_duration[] = {
      {2147483647ULL * kSec, 0x7FFFFFFF, 0xFFFFFFFFu},
      {2147483646ULL * kSec + 999999999, 2147483646, 999999999},
      {RTPS_TIME_INFINITE, 0x7FFFFFFF, 0xFFFFFFFFu},
      {1500000000ULL, 1, 500000000},
  };
  for (const Back &b : to_duration) {
    dds_Duration_t out{};
    EXPECT_EQ(rtps_time_to_dds_duration(b.ns, &out), &out);
    EXPECT_EQ(out.sec, b.sec) << b.ns;
    EXPECT_EQ(out.nanosec, b.nanosec) << b.ns;
  }
}

// A time goes to the wire and back unchanged, whole seconds included, in both
// modes. The nanoseconds where a rounding error would show are the edges of the
// second and the neighbours of the nanoseconds a wire fraction holds exactly
// (multiples of 10^9 / 2^9); a seeded sweep covers the rest of the second and
// the range of the seconds.
bool round_trips(uint64_t seconds, uint64_t ns, uint32_t mode) {
  const rtps_Time value = seconds * kSec + ns;
  rtps_WireTime w{};
  rtps_time_to_wiretime_mode(value, &w, mode);
  // The seconds field is compared on its own because a wrong second offset by a wrong fraction
  // could still convert back to the same value.
  return rtps_wiretime_to_time_mode(&w, mode) == value && static_cast<uint64_t>(w.seconds) == seconds;
}

TEST(RtpsTime, WireTimeRoundTripsInBothModes) {
  // The shift loses nothing, since 10^9 is 2^9 * 1953125.
  constexpr uint64_t kExactStep = kSec >> 9;    // 1953125 ns = 2^23 fraction units
  constexpr uint64_t kMaxSeconds = 0x7FFFFFFE;  // 0x7FFFFFFF is the infinite time in mode CONNEXT
  std::vector<uint64_t> edges = {0, 1, 2, 3, kSec / 3};
  edges.insert(edges.end(), {kSec / 2 - 1, kSec / 2, kSec / 2 + 1, kSec - 3, kSec - 2, kSec - 1});
  // This visits the 511 exact points inside the second, each with both neighbours; zero and the
  // last nanoseconds are already listed above.
  for (uint64_t exact = kExactStep; exact < kSec; exact += kExactStep) {
    edges.insert(edges.end(), {exact - 1, exact, exact + 1});
  }
  for (uint32_t mode : {RTPS_WIRETIME_STANDARD, RTPS_WIRETIME_CONNEXT}) {
    uint64_t failures = 0;
    auto check = [&](uint64_t seconds, uint64_t ns) {
      // A failing case always raises the counter, but only the first four are printed, so a broken
      // conversion does not flood the output of a sweep of two million.
      if (!round_trips(seconds, ns, mode) && ++failures < 5) {
        ADD_FAILURE() << "mode " << mode << " seconds " << seconds << " ns " << ns;
      }
    };
    for (uint64_t seconds : {uint64_t{0}, uint64_t{7}, kMaxSeconds}) {
      for (uint64_t ns : edges) check(seconds, ns);
    }
    // Adding the mode gives each mode its own sequence of cases.
    std::mt19937_64 random(0x4B6F72766FULL + mode);  // fixed seed: every run checks the same cases
    std::uniform_int_distribution<uint64_t> any_ns(0, kSec - 1);
    std::uniform_int_distribution<uint64_t> any_seconds(0, kMaxSeconds);
    // Even rounds stay at second 7 to sample the nanoseconds densely; odd rounds draw the seconds
    // too.
    for (int i = 0; i < 2000000; ++i) check(i % 2 == 0 ? 7 : any_seconds(random), any_ns(random));
    EXPECT_EQ(failures, 0u) << "mode " << mode;
  }
}

TEST(RtpsTime, WireTimeFixedPoints) {
  rtps_WireTime w{};
  // Half a second is half of 2^32 fraction units, hence 0x80000000.
  rtps_time_to_wiretime_mode(1500000000ULL, &w, RTPS_WIRETIME_STANDARD);
  EXPECT_EQ(w.seconds, 1);
  EXPECT_EQ(w.fraction, 0x80000000u);
  EXPECT_EQ(rtps_wiretime_to_time_mode(&w, RTPS_WIRETIME_STANDARD), 1500000000ULL);

  // This fraction lies less than a nanosecond below the next second, so it rounds up and carries
  // into the seconds, giving exactly 8.
  const rtps_WireTime almost{7, 0xFFFFFFFFu};
  EXPECT_EQ(rtps_wiretime_to_time_mode(&almost, RTPS_WIRETIME_CONNEXT), 8 * kSec);
  // In this mode the seconds alone mark infinity, whatever the fraction holds.
  for (uint32_t fraction : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    const rtps_WireTime inf{0x7FFFFFFF, fraction};
    EXPECT_EQ(rtps_wiretime_to_time_mode(&inf, RTPS_WIRETIME_CONNEXT), RTPS_TIME_CONNEXT_INFINITE);
  }
  EXPECT_EQ(rtps_wiretime_to_time_mode(nullptr, RTPS_WIRETIME_CONNEXT), RTPS_TIME_CONNEXT_INFINITE);
  // The signed field is read back as unsigned: -1 becomes 4294967295 seconds, not a negative or
  // infinite time.
  const rtps_WireTime minus_one{-1, 0};
  EXPECT_EQ(rtps_wiretime_to_time_mode(&minus_one, RTPS_WIRETIME_CONNEXT), 0xFFFFFFFFULL * kSec);

  // An infinite duration survives the trip to the wire and back in both modes.
  for (uint32_t mode : {RTPS_WIRETIME_STANDARD, RTPS_WIRETIME_CONNEXT}) {
    const dds_Duration_t infinite{0x7FFFFFFF, 0xFFFFFFFFu};
    rtps_time_to_wiretime_mode(rtps_dds_duration_to_time(&infinite), &w, mode);
    EXPECT_EQ(w.seconds, 0x7FFFFFFF);
    EXPECT_EQ(w.fraction, 0xFFFFFFFFu);
    dds_Duration_t back{};
    rtps_time_to_dds_duration(rtps_wiretime_to_time_mode(&w, mode), &back);
    EXPECT_EQ(back.sec, 0x7FFFFFFF) << mode;
    EXPECT_EQ(back.nanosec, 0xFFFFFFFFu) << mode;
  }
}

TEST(RtpsTime, ConfiguredModeSelectsTheConversion) {
  // The first half relies on there being no configuration, so one left behind by another test must
  // stop this one.
  ASSERT_EQ(KORVODDS_CONFIG, nullptr);
  rtps_WireTime w{};
  rtps_time_to_wiretime(kSec / 3, &w);  // no configuration: STANDARD
  EXPECT_EQ(w.fraction, 0x55555554u);   // ceiling of 1431655763.6
  auto config = default_config();
  config->extra.ntp_time_method = RTPS_WIRETIME_CONNEXT;
  KORVODDS_CONFIG = config.get();
  rtps_time_to_wiretime(kSec / 3, &w);
  // The product is shifted down and truncated, giving 1431655763, one less than the STANDARD
  // result above. The two expectations therefore tell the modes apart.
  EXPECT_EQ(w.fraction, static_cast<uint32_t>((333333333ULL * 0x89705F41ULL) >> 29));
  EXPECT_EQ(rtps_wiretime_to_time(&w), kSec / 3);
  // The pointer is borrowed from the local config object, so it must be cleared before that object
  // goes out of scope.
  KORVODDS_CONFIG = nullptr;
}

TEST(RtpsLogger, FileLoggerAtTheExpandedPathAndOnlyOnce) {
  ASSERT_EQ(KORVODDS_LOG, nullptr);
  TempDir dir;
  // The path holds a ${pid} placeholder, which the logger must expand; the test later opens the
  // file under the real process id with \".0\" appended.
  const std::string file =
      dir.write("c.yaml", "LOGGING:\n  type: file\n  level: info\n  file:\n    path: \"" + dir.path() +
                              "/dds_${pid}\"\n    max_size: 65536\n    max_rotation: 2\n"
                              "    max_lifespan: 0\n");
  auto config = default_config();
  ASSERT_TRUE(config_load(config.get(), file.c_str()));
  KORVODDS_CONFIG = config.get();

  ASSERT_TRUE(logger_init());
  glog *first = KORVODDS_LOG;
  ASSERT_NE(first, nullptr);
  // A second start succeeds but keeps the existing logger, as the unchanged pointer shows.
  EXPECT_TRUE(logger_init());
  EXPECT_EQ(KORVODDS_LOG, first);
  GLOG_WRITE(KORVODDS_LOG, GLOG_LEVEL_WARN, "Test line %d", 42);
  logger_shutdown();
  EXPECT_EQ(KORVODDS_LOG, nullptr);
  // Shutting down with no logger present must be harmless.
  logger_shutdown();
  KORVODDS_CONFIG = nullptr;

  std::ifstream in(dir.path() + "/dds_" + std::to_string(getpid()) + ".0");
  ASSERT_TRUE(in.good());
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(" W KorvoDDS Test line 42"), std::string::npos) << line;
}

TEST(RtpsLogger, UnwritableFileIsReported) {
  TempDir dir;
  auto config = default_config();
  config->logging.type = GLOG_TYPE_FILE;
  // The parent directory does not exist, so the log file cannot be created.
  config->logging.path = "/nonexistent-dir/for/korvo/log";
  KORVODDS_CONFIG = config.get();
  {
    // The capture lives only in this block and ends before the configuration is cleared.
    LogCapture log;
    EXPECT_FALSE(logger_init());
    EXPECT_EQ(KORVODDS_LOG, nullptr);
    EXPECT_EQ(log.lines(), (korvo::test::Lines{"E Logger Failed to create korvodds logger"}));
  }
  KORVODDS_CONFIG = nullptr;
}

}  // namespace
