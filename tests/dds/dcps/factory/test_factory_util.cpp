// The utilities exported beside the factory: UTF-16, wide-string copies,
// return-code texts, public log levels, time helpers and property lookups.
#include <korvodds/factory.h>

#include "factory_test_support.h"

namespace korvo::test {
namespace {

using Lines = std::vector<std::string>;
using U16 = std::vector<uint16_t>;
using U32 = std::vector<uint32_t>;

// The library works on zero-terminated text, so a terminator is added to a copy and the result is
// read up to its own. A zero inside the text would therefore cut it short. The returned buffer
// belongs to the caller and goes back through dds_free.
U16 utf16_of(const U32 &text) {
  U32 in = text;
  in.push_back(0);
  uint16_t *out = dds_wide_to_utf16(in.data());
  U16 result;
  for (const uint16_t *p = out; *p != 0; ++p) result.push_back(*p);
  dds_free(out);
  return result;
}

// The same steps in the other direction, so that cases can be written and compared as plain
// vectors.
U32 wide_of(const U16 &text) {
  U16 in = text;
  in.push_back(0);
  uint32_t *out = dds_utf16_to_wide(in.data());
  U32 result;
  for (const uint32_t *p = out; *p != 0; ++p) result.push_back(*p);
  dds_free(out);
  return result;
}

// Above FFFF, 0x10000 is subtracted and the remaining 20 bits are split in two. For 1F600 that
// leaves F600: the upper ten bits are 3D, giving D83D, and the lower ten are 200, giving DE00.
// FFFF is the last value that fits one unit, 10000 the first that needs a pair.
TEST(FactoryUtil, Utf16RoundTripsAboveFFFF) {
  const struct {
    const char *what;
    U32 wide;
    U16 utf16;
  } cases[] = {
      {"empty", {}, {}},
      {"BMP unit for unit", {0x41, 0xE9, 0xFFFF}, {0x41, 0xE9, 0xFFFF}},
      {"first pair", {0x10000}, {0xD800, 0xDC00}},
      {"emoji among BMP", {0x61, 0x1F600, 0x62}, {0x61, 0xD83D, 0xDE00, 0x62}},
      {"last code point", {0x10FFFF}, {0xDBFF, 0xDFFF}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf16_of(c.wide), c.utf16);
    EXPECT_EQ(wide_of(c.utf16), c.wide);
  }
}

// Only a high surrogate (D800-DBFF) followed by a low one (DC00-DFFF) is a
// pair; a bit test would also join F800 with FC00, or a high with a high.
TEST(FactoryUtil, LoneSurrogatesStayThemselves) {
  // The bit-test rows work because F800 & D800 is D800 and FC00 & DC00 is DC00, though both units
  // lie outside the surrogate ranges. In "high high low" only the first unit passes through alone;
  // the second must still be free to pair with the third. A high at the end is followed by the
  // terminator, which is no low surrogate.
  const struct {
    const char *what;
    U16 utf16;
    U32 wide;
  } cases[] = {
      {"lone high then letter", {0xD800, 0x41}, {0xD800, 0x41}},
      {"lone high at the end", {0x41, 0xDBFF}, {0x41, 0xDBFF}},
      {"lone low", {0xDC00, 0x41}, {0xDC00, 0x41}},
      {"low before high", {0xDC00, 0xD800}, {0xDC00, 0xD800}},
      {"high high low", {0xD800, 0xD800, 0xDC00}, {0xD800, 0x10000}},
      {"units matching the bit test", {0xF800, 0xFC00}, {0xF800, 0xFC00}},
      {"high then bit-test low", {0xD800, 0xFC00}, {0xD800, 0xFC00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wide_of(c.utf16), c.wide);
  }
  EXPECT_EQ(dds_wide_to_utf16(nullptr), nullptr);
  EXPECT_EQ(dds_utf16_to_wide(nullptr), nullptr);
}

TEST(FactoryUtil, WcsdupAndMemory) {
  const uint16_t text[] = {0x48, 0xD83D, 0xDE00, 0};
  uint16_t *copy = dds_wcsdup(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  // Four units are compared so that the terminator is covered too. The copy goes unit by unit, and
  // the surrogate pair counts as two.
  EXPECT_EQ(U16(copy, copy + 4), U16(text, text + 4));
  dds_free(copy);
  EXPECT_EQ(dds_wcsdup(nullptr), nullptr);
  auto *zeroed = static_cast<uint8_t *>(dds_calloc(3, 5));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(zeroed[i], 0);
  dds_free(zeroed);
  void *block = dds_malloc(32);
  EXPECT_NE(block, nullptr);
  dds_free(block);
}

// The position in the table is the numeric code, 0 to 13, so the order of the texts is part of the
// check.
TEST(FactoryUtil, ReturnCodeTexts) {
  const char *const texts[] = {"RETCODE_OK",
                               "RETCODE_ERROR",
                               "RETCODE_UNSUPPORTED",
                               "RETCODE_BAD_PARAMETER",
                               "RETCODE_PRECONDITION_NOT_MET",
                               "RETCODE_OUT_OF_RESOURCES",
                               "RETCODE_NOT_ENABLED",
                               "RETCODE_IMMUTABLE_POLICY",
                               "RETCODE_INCONSISTENT_POLICY",
                               "RETCODE_ALREADY_DELETED",
                               "RETCODE_TIMEOUT",
                               "RETCODE_NO_DATA",
                               "RETCODE_ILLEGAL_OPERATION",
                               "RETCODE_NOT_ALLOWED_BY_SECURITY"};
  for (int code = 0; code < 14; ++code) EXPECT_STREQ(dds_ReturnCode_to_string(code), texts[code]) << code;
  ASSERT_NE(fake_get_instance(), nullptr);
  for (dds_ReturnCode_t code : {14, -1, INT32_MIN}) {
    SCOPED_TRACE(code);
    // These lines are warnings, so the capture is opened at the verbose level instead of the error
    // level. A new capture for each code shows that every call logs exactly one line.
    LibraryLogCapture log(GLOG_LEVEL_VERBOSE);
    EXPECT_STREQ(dds_ReturnCode_to_string(code), "Unknown");
    EXPECT_EQ(log.lines(), (Lines{"W ParticipantFactory Unknown ReturnCode"}));
  }
}

TEST(FactoryUtil, PublicLogLevels) {
  ASSERT_NE(fake_get_instance(), nullptr);
  // The level belongs to the one library logger and would outlast this test, so it is put back at
  // the end.
  const int32_t saved = glog_get_level(KORVODDS_LOG);
  const struct {
    int32_t set, logger, get;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 6, 5}};
  // Public levels 0 to 4 equal the logger's own, but public 5 is logger level 6, and reading it
  // back must give 5 again.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.set);
    dds_DomainParticipantFactory_set_loglevel(c.set);
    EXPECT_EQ(glog_get_level(KORVODDS_LOG), c.logger);
    EXPECT_EQ(dds_DomainParticipantFactory_get_loglevel(), c.get);
  }
  for (int32_t ignored : {6, -1, 100}) {
    dds_DomainParticipantFactory_set_loglevel(ignored);
    // The last case above left the logger at 6, so an unchanged 6 means that the value was ignored
    // and not clamped.
    EXPECT_EQ(glog_get_level(KORVODDS_LOG), 6) << ignored;
  }
  glog_set_level(KORVODDS_LOG, 5);  // the logger's own severe level has no public name
  EXPECT_EQ(dds_DomainParticipantFactory_get_loglevel(), 0);
  glog_set_level(KORVODDS_LOG, saved);
}

// The result is the distance between the times, never negative. For {10, 100} and {7, 999999999} a
// second is borrowed: 100 + 1000000000 - 999999999 = 101 nanoseconds and 10 - 7 - 1 = 2 seconds.
// The last row spans 4294967295 seconds, too many for a signed 32-bit field, and gives the
// infinite duration.
TEST(FactoryUtil, TimeDiffIsSymmetric) {
  const struct {
    dds_Time_t a, b;
    dds_Duration_t diff;
  } cases[] = {
      {{5, 0}, {5, 0}, {0, 0}},
      {{10, 100}, {7, 999999999}, {2, 101}},
      {{0, 1}, {0, 999999999}, {0, 999999998}},
      {{-1, 500000000}, {1, 0}, {1, 500000000}},
      {{INT32_MIN, 0}, {INT32_MAX, 0}, {INT32_MAX, 0xFFFFFFFFu}},  // no finite duration holds it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a.sec);
    for (const auto &[x, y] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      // Starts with values that match no row, so a call that returned OK without writing the
      // result would be noticed.
      dds_Duration_t d{-7, 7};
      ASSERT_EQ(dds_Time_diff(&x, &y, &d), dds_RETCODE_OK);
      EXPECT_EQ(d.sec, c.diff.sec);
      EXPECT_EQ(d.nanosec, c.diff.nanosec);
    }
  }
  dds_Duration_t d;
  EXPECT_EQ(dds_Time_diff(nullptr, &cases[0].a, &d), dds_RETCODE_BAD_PARAMETER);
}

TEST(FactoryUtil, CurrentTimeAndSleep) {
  const rtps_Time before = rtps_time();
  dds_Time_t now;
  ASSERT_EQ(dds_Time_get_current_time(&now), dds_RETCODE_OK);
  const rtps_Time after = rtps_time();
  // The cast comes before the multiplication, because seconds times 1000000000 would not fit in 32
  // bits. The sum must lie between the two clock readings taken around the call.
  const rtps_Time got = rtps_Time(now.sec) * 1000000000ULL + now.nanosec;
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  // Checked apart from the sum, which would look the same if a whole second had been left in the
  // nanoseconds.
  EXPECT_LT(now.nanosec, 1000000000u);
  const dds_Duration_t zero{0, 0}, negative{-1, 0};
  EXPECT_EQ(dds_Time_sleep(&zero), dds_RETCODE_OK);
  EXPECT_EQ(dds_Time_sleep(&negative), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_Time_get_current_time(nullptr), dds_RETCODE_BAD_PARAMETER);
}

TEST(FactoryUtil, StringProperties) {
  // The entry with the null name ends the list, whatever its value. The two entries named "a" show
  // that the first match wins, and the cases below that case counts and a prefix is not enough.
  const dds_StringProperty props[] = {
      {"rtps.interface.ip", "127.0.0.1"}, {"a", "first"}, {"a", "second"}, {nullptr, "after the end"}};
  const struct {
    const char *name;
    const char *value;
  } cases[] = {{"rtps.interface.ip", "127.0.0.1"}, {"a", "first"}, {"A", nullptr}, {"rtps.interface", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(dds_StringProperty_get(props, c.name), c.value);
    EXPECT_EQ(dds_StringProperty_contains(props, c.name), c.value != nullptr ? 1 : 0);
  }
  EXPECT_EQ(dds_StringProperty_get(nullptr, "a"), nullptr);
  EXPECT_EQ(dds_StringProperty_contains(nullptr, "a"), 0);
  // The end entry has a null name as well, so a null search must not match it and return its text.
  EXPECT_EQ(dds_StringProperty_get(props, nullptr), nullptr);
}

}  // namespace
}  // namespace korvo::test
