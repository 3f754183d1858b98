// Typed readers of the configuration: accepted forms, the exact messages of
// what they reject, and destinations left unchanged on failure.

#include "config_test_support.h"

namespace {

using korvo::test::Lines;
using korvo::test::LogCapture;
using korvo::test::tree_of;

// Cases run in table order against shared destinations, so one result shows up in the next: 0x10
// stores 16 in i32, and the failed read of 1.5 then reports 16 as the default, not the initial 7.
// Reordering the table changes the expected messages.
TEST(ConfigReaders, IntegerReadersTestTheTypeFirst) {
  auto t = tree_of(R"(
hex: 0x10
frac: 1.5
neg: -1
big: 300
map: {a: 1}
)");
  struct Case {
    const char *what;
    std::function<bool()> read;
    bool ok;
    Lines lines;
  };
  int32_t i32 = 7;
  uint32_t u32 = 9;
  int8_t i8 = -3;
  uint8_t u8 = 5;
  int64_t i64 = -4;
  // The largest value makes the message prove unsigned printing: 18446744073709551615, where a
  // signed conversion would show -1.
  uint64_t u64 = UINT64_MAX;
  const yconfig *y = t.get();
  // The lambdas capture by reference and run in the loop below, while a log capture is active. The
  // last reader argument decides about an absent key: true gives a warning and a false result,
  // false gives silent success. A value out of range is reported even with false, as 300 shows for
  // INT8 and UINT8.
  Case cases[] = {
      {"hex int32", [&] { return config_int32(y, "/hex", &i32, true); }, true, {}},
      {"fraction int32",
       [&] { return config_int32(y, "/frac", &i32, true); },
       false,
       {"W Config [/frac] cannot be represented by INT32. Use default value [16]"}},
      {"negative uint32",
       [&] { return config_uint32(y, "/neg", &u32, true); },
       false,
       {"W Config [/neg] cannot be represented by UINT32. Use default value [9]"}},
      {"300 int8",
       [&] { return config_int8(y, "/big", &i8, false); },
       false,
       {"W Config [/big] cannot be represented by INT8. Use default value [-3]"}},
      {"300 uint8",
       [&] { return config_uint8(y, "/big", &u8, false); },
       false,
       {"W Config [/big] cannot be represented by UINT8. Use default value [5]"}},
      {"absent quiet", [&] { return config_int64(y, "/none", &i64, false); }, true, {}},
      {"absent reported",
       [&] { return config_int64(y, "/none", &i64, true); },
       false,
       {"W Config [/none] is undefined. Use default value [-4]"}},
      {"mapping counts as absent",
       [&] { return config_uint64(y, "/map", &u64, true); },
       false,
       {"W Config [/map] is undefined. Use default value [18446744073709551615]"}},
      {"negative int64", [&] { return config_int64(y, "/neg", &i64, true); }, true, {}},
  };
  for (Case &c : cases) {
    LogCapture log;
    EXPECT_EQ(c.read(), c.ok) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
  }
  // Two reads have written by now: 0x10 into i32 and, in the last case, -1 into i64, which still
  // held -4 when its warning was printed.
  EXPECT_EQ(i32, 16);
  EXPECT_EQ(u32, 9u);
  EXPECT_EQ(i8, -3);
  EXPECT_EQ(u8, 5);
  EXPECT_EQ(i64, -1);
  EXPECT_EQ(u64, UINT64_MAX);
}

TEST(ConfigReaders, BooleansAndTexts) {
  auto t = tree_of("yes: TRUE\nno: 'yes'\nmap: {a: 1}\nlong: abcdefgh\n");
  const yconfig *y = t.get();
  {
    LogCapture log;
    uint8_t b = 0;
    EXPECT_TRUE(config_bool(y, "/yes", &b, true));
    EXPECT_EQ(b, 1);
    // The quoted text yes is not a boolean here, and passing false does not silence that warning;
    // it lets the absent key on the next line succeed.
    EXPECT_FALSE(config_bool(y, "/no", &b, false));
    EXPECT_TRUE(config_bool(y, "/none", &b, false));
    EXPECT_FALSE(config_bool(y, "/none", &b, true));
    EXPECT_EQ(b, 1);
    EXPECT_EQ(log.lines(), (Lines{"W Config [/no] cannot be represented by BOOL. Use default value [true]",
                                  "W Config [/none] is undefined. Use default value [true]"}));
  }
  {
    LogCapture log;
    const char *text = "unchanged";
    // With size 0 the destination is the address of a pointer, which the reader sets; with a
    // nonzero size it is a character buffer to fill.
    EXPECT_FALSE(config_string(y, "/none", &text, 0));
    EXPECT_FALSE(config_string(y, "/map", &text, 0));
    EXPECT_STREQ(text, "unchanged");
    EXPECT_TRUE(config_string(y, "/long", &text, 0));
    EXPECT_STREQ(text, "abcdefgh");
    // Filled without a terminator, so the comparison holds only if the reader writes one. Four
    // bytes take abc plus the terminator, and cutting eight characters down to three counts as
    // success with no message.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(config_string(y, "/long", small, sizeof small));
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(log.lines(), (Lines{"E Config Invalid configuration. [/none] is undefined.",
                                  "E Config Invalid configuration. [/map] cannot be represented by string in yaml"}));
  }
}

TEST(ConfigReaders, LengthsAndDomainIds) {
  auto t = tree_of(R"(
unl: length_unlimited
m1: -1
m2: -2
word: many
d: DEFAULT
d0: 0
d232: 232
d233: 233
dx: abc
)");
  const yconfig *y = t.get();
  LogCapture log;
  int32_t v = 5;
  EXPECT_TRUE(config_length(y, "/unl", &v));
  EXPECT_EQ(v, -1);
  v = 5;
  EXPECT_TRUE(config_length(y, "/m1", &v));
  EXPECT_EQ(v, -1);
  // -2 fits INT32 and fails only the length check, giving one line; the word many already fails
  // the integer read, giving that warning and then the length error.
  EXPECT_FALSE(config_length(y, "/m2", &v));
  EXPECT_FALSE(config_length(y, "/word", &v));
  EXPECT_EQ(v, -1);

  int32_t d = 9;
  EXPECT_TRUE(config_domain_id(y, "/d", &d));
  EXPECT_EQ(d, -1);
  EXPECT_TRUE(config_domain_id(y, "/d0", &d));
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(config_domain_id(y, "/d232", &d));
  EXPECT_EQ(d, 232);
  // 233 is the first id past the accepted upper limit of 232. DEFAULT was stored as -1, which
  // cannot be confused with domain 0.
  EXPECT_FALSE(config_domain_id(y, "/d233", &d));
  EXPECT_FALSE(config_domain_id(y, "/dx", &d));
  EXPECT_EQ(d, 232);
  EXPECT_EQ(log.lines(), (Lines{"E Config Invalid configuration. [/m2: -2] cannot be represented by length.",
                                "W Config [/word] cannot be represented by INT32. Use default value [-1]",
                                "E Config Invalid configuration. [/word: many] cannot be represented by length.",
                                "E Config Invalid configuration. [/d233: 233] cannot be represented by domainId",
                                "E Config Invalid configuration. [/dx: abc] cannot be represented by domainId"}));
}

TEST(ConfigReaders, Durations) {
  auto t = tree_of(R"(
inf: {sec: duration_infinite_sec, nanosec: 5}
zero: {sec: DURATION_ZERO_SEC, nanosec: DURATION_ZERO_NSEC}
infn: {sec: 1, nanosec: DURATION_INFINITE_NSEC}
neg: {sec: -1, nanosec: 0}
bign: {sec: 1, nanosec: 1000000000}
half: {sec: 3}
plain: 5
empty: {}
)");
  const yconfig *y = t.get();
  LogCapture log;
  dds_Duration_t d{1, 2};
  EXPECT_TRUE(config_duration(y, "/inf", &d));
  // The two fields are converted separately: infinite seconds leave the 5 nanoseconds as written.
  EXPECT_EQ(d.sec, 0x7FFFFFFF);
  EXPECT_EQ(d.nanosec, 5u);
  EXPECT_TRUE(config_duration(y, "/zero", &d));
  EXPECT_EQ(d.sec, 0);
  EXPECT_EQ(d.nanosec, 0u);
  // The infinite marker 0xFFFFFFFF is accepted as nanoseconds, although an ordinary count of
  // 1000000000 is already too large.
  EXPECT_TRUE(config_duration(y, "/infn", &d));
  EXPECT_EQ(d.nanosec, 0xFFFFFFFFu);
  d = {1, 2};
  // These five reads must fail without touching either field. The half entry has a valid sec of 3,
  // so storing sec before nanosec was known to be good would show up in the checks below.
  EXPECT_FALSE(config_duration(y, "/neg", &d));
  EXPECT_FALSE(config_duration(y, "/bign", &d));
  EXPECT_FALSE(config_duration(y, "/half", &d));
  EXPECT_FALSE(config_duration(y, "/plain", &d));  // not a mapping: no message
  EXPECT_FALSE(config_duration(y, "/empty", &d));
  EXPECT_EQ(d.sec, 1);
  EXPECT_EQ(d.nanosec, 2u);
  EXPECT_EQ(log.lines(),
            (Lines{"W Config [/neg] cannot be parsed by duration. Use default value [sec: 1, nanosec: 2]",
                   "W Config [/bign] cannot be parsed by duration. Use default value [sec: 1, nanosec: 2]",
                   "E Config Invalid configuration. [/half/nanosec] is undefined.",
                   "W Config [/half] cannot be parsed by duration. Use default value [sec: 1, nanosec: 2]"}));
}

// A time is held as one count of nanoseconds: sec 2 and nanosec 500 become 2 * 1000000000 + 500 =
// 2000000500.
TEST(ConfigReaders, Times) {
  auto t = tree_of(R"(
ok: {sec: 2, nanosec: 500}
neg: {sec: -1, nanosec: 0}
invalid: {sec: time_invalid_sec, nanosec: 0}
invalidn: {sec: 1, nanosec: TIME_INVALID_NSEC}
bign: {sec: 1, nanosec: 1000000000}
plain: 3
)");
  const yconfig *y = t.get();
  LogCapture log;
  uint64_t v = 10000000000ULL;
  // An absent key succeeds silently and leaves the value alone; a plain number, which durations
  // reject without a message, is reported here.
  EXPECT_TRUE(config_time(y, "/absent", &v));
  EXPECT_EQ(v, 10000000000ULL);
  for (const char *bad : {"/neg", "/invalid", "/invalidn", "/bign", "/plain"}) EXPECT_FALSE(config_time(y, bad, &v));
  EXPECT_EQ(v, 10000000000ULL);
  // The warning shows this value as the pair 2147483647 and 4294967295, not as the result of
  // dividing it by 1000000000.
  uint64_t inf = UINT64_MAX;
  EXPECT_FALSE(config_time(y, "/plain", &inf));
  EXPECT_TRUE(config_time(y, "/ok", &v));
  EXPECT_EQ(v, 2000000500ULL);
  const char *fmt = "W Config [%s] cannot be parsed by time. Use default value [sec: 10, nanosec: 0]";
  Lines expected;
  for (const char *bad : {"/neg", "/invalid", "/invalidn", "/bign", "/plain"}) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, bad);
    expected.push_back(line);
  }
  expected.push_back(
      "W Config [/plain] cannot be parsed by time. Use default value [sec: 2147483647, nanosec: 4294967295]");
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
