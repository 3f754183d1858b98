// Number parsers: the documented cases, then agreement with the C library on
// random texts wherever the documented differences do not apply.
#include <korvodds/arch.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "str_cat.h"

namespace {

// Checks the arch_ number parsers in two ways. Tables pair a text with the value, the end offset
// and the errno it must give, and the loops clear errno before a call so that the code read
// afterwards belongs to it. Seeded random tests then hand one text to our parser and to the C
// library and compare the results. Integers must match exactly in value, end and errno, while
// decimals may differ by a tiny relative error.
struct IntegerCase {
  const char *text;
  int base;
  int64_t value;
  ptrdiff_t end;  // offset of the end pointer
  int error;      // errno afterwards (0 = untouched)
};

// End offsets count skipped white space and the sign: five control characters, a space, the plus
// and two digits make 9 for "+42x". A hex prefix with no hex digit after it is read as the lone
// zero, so "0x" ends at 1. Texts without digits and unusable bases both give EINVAL with the end
// at the start.
const IntegerCase kSignedCases[] = {
    {"  -0x1F", 0, -31, 7, 0},
    {"0x", 16, 0, 1, 0},
    {"0x", 0, 0, 1, 0},
    {"0xg", 16, 0, 1, 0},
    {"0X1a", 16, 26, 4, 0},
    {"1a", 16, 26, 2, 0},
    {"017", 0, 15, 3, 0},
    {"019", 0, 1, 2, 0},  // 9 is no octal digit
    {"17", 0, 17, 2, 0},
    {"\t\n\v\f\r +42x", 10, 42, 9, 0},
    {"zZ", 36, 35 * 36 + 35, 2, 0},
    {"101", 2, 5, 3, 0},
    {"9223372036854775807", 10, INT64_MAX, 19, 0},
    {"9223372036854775808", 10, INT64_MAX, 19, ERANGE},
    {"-9223372036854775808", 10, INT64_MIN, 20, 0},
    {"-9223372036854775809", 10, INT64_MIN, 20, ERANGE},
    {"99999999999999999999999abc", 10, INT64_MAX, 23, ERANGE},  // digits still consumed
    {"", 10, 0, 0, EINVAL},
    {"   ", 10, 0, 0, EINVAL},
    {"-", 10, 0, 0, EINVAL},
    {" +x", 0, 0, 0, EINVAL},
    {"12", 1, 0, 0, EINVAL},
    {"12", 37, 0, 0, EINVAL},
    {"12", -3, 0, 0, EINVAL},
};

TEST(ArchStrtoll, DocumentedCases) {
  for (const IntegerCase &c : kSignedCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
    char *end = nullptr;
    errno = 0;
    EXPECT_EQ(arch_strtoll(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    // The same extreme values are expected here, so this holds only where the result of
    // arch_strtol spans 64 bits.
    EXPECT_EQ(arch_strtol(c.text, nullptr, c.base), c.value);  // end may be null
  }
}

// A minus sign wraps modulo 2^64 without an error: "-1" gives UINT64_MAX and "-2" one less. Only a
// magnitude above UINT64_MAX is ERANGE, and the result is then UINT64_MAX whatever the sign.
TEST(ArchStrtoull, DocumentedCases) {
  const struct {
    const char *text;
    int base;
    uint64_t value;
    ptrdiff_t end;
    int error;
  } cases[] = {
      {"-1", 10, UINT64_MAX, 2, 0},
      {"-2", 10, UINT64_MAX - 1, 2, 0},
      {"18446744073709551615", 10, UINT64_MAX, 20, 0},
      {"18446744073709551616", 10, UINT64_MAX, 20, ERANGE},
      {"-18446744073709551616", 10, UINT64_MAX, 21, ERANGE},
      {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 18, 0},
      {"0x10000000000000000", 0, UINT64_MAX, 19, ERANGE},
      {"0777", 0, 511, 4, 0},
      {"", 0, 0, 0, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char *end = nullptr;
    errno = 0;
    EXPECT_EQ(arch_strtoull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(arch_strtoul(c.text, nullptr, c.base), c.value);
  }
}

TEST(ArchStrtold, DocumentedCases) {
  const struct {
    const char *text;
    long double value;
    ptrdiff_t end;  // -1: end pointer untouched
    int error;
  } cases[] = {
      {"1.5e3", 1500.0L, 5, 0},
      {"  -2.25", -2.25L, 7, 0},
      {"+.5", 0.5L, 3, 0},
      {"5.", 5.0L, 2, 0},
      {"5.x", 5.0L, 2, 0},
      {"1e", 1.0L, 2, 0},  // the e is consumed even without digits
      {"1e+", 1.0L, 3, 0},
      {"2E-2", 0.02L, 4, 0},
      {"007", 7.0L, 3, 0},
      {"0e20000", 0.0L, 7, 0},  // zero is no overflow, whatever its exponent
      {"abc", 0.0L, -1, ERANGE},
      {".", 0.0L, -1, ERANGE},
      {"-.e5", 0.0L, -1, ERANGE},
      {"", 0.0L, -1, ERANGE},
      {"1e-20000", 0.0L, -1, ERANGE},
      {"-1e20000", -HUGE_VALL, -1, ERANGE},
      {"1e99999999999999999999", HUGE_VALL, -1, ERANGE},
      {"1e4933", HUGE_VALL, 6, ERANGE},  // in the exponent range, but too large
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The end pointer starts outside the text, so a parser that leaves it alone can be told from
    // one that sets it to offset 0.
    char sentinel = 0;
    char *end = &sentinel;
    errno = 0;
    const long double v = arch_strtold(c.text, &end);
    if (c.value == 0) {
      EXPECT_EQ(v, 0.0L);
    } else {
      EXPECT_EQ(v, c.value);
    }
    if (c.end < 0)
      EXPECT_EQ(end, &sentinel);
    else
      EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.error);
  }
  // Minus zero compares equal to zero, so the table cannot see a lost sign. Both a written zero
  // and an underflow to zero must keep it.
  EXPECT_TRUE(std::signbit(arch_strtold("-0", nullptr)));
  EXPECT_TRUE(std::signbit(arch_strtold("-1e-20000", nullptr)));
  EXPECT_EQ(arch_strtod("0.1", nullptr), 0.1);
  EXPECT_EQ(arch_strtof("0.1", nullptr), 0.1f);
}

TEST(ArchStrtold, VeryLongDigitStringsStayFinite) {
  // Ten thousand digits scaled back down: the value is 1.0, not inf / inf.
  const std::string ones = korvo::test::cat("1", std::string(10000, '0'), "e-10000");
  errno = 0;
  EXPECT_NEAR(static_cast<double>(arch_strtold(ones.c_str(), nullptr)), 1.0, 1e-15);
  EXPECT_EQ(errno, 0);
  // The digits alone are 2.5e-10001, far below the smallest long double, and the exponent 10001
  // brings them back to 2.5.
  const std::string small = korvo::test::cat("0.", std::string(10000, '0'), "25e10001");
  EXPECT_NEAR(static_cast<double>(arch_strtold(small.c_str(), nullptr)), 2.5, 1e-15);
  // With no exponent at all, the digits themselves must overflow: 6000 nines are about 1e6000.
  const std::string huge = std::string(6000, '9');
  errno = 0;
  EXPECT_EQ(arch_strtold(huge.c_str(), nullptr), HUGE_VALL);
  EXPECT_EQ(errno, ERANGE);
}

// Random texts drawn from the characters that matter to integer parsing.
std::string random_integer_text(std::mt19937_64 &rng) {
  // Two of the eleven-digit pieces in a row make 22 decimal digits, more than 64 bits hold, so
  // overflow is exercised too.
  static const std::string kPieces[] = {" ", "\t", "+", "-", "0", "0x", "0X", "1", "7",          "8",
                                        "9", "a",  "f", "g", "z", "Z",  "x",  ".", "99999999999"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1), count(0, 8);
  std::string text;
  for (size_t n = count(rng); n > 0; --n) text += kPieces[pick(rng)];
  return text;
}

TEST(ArchStrtoll, AgreesWithTheCLibraryOnRandomTexts) {
  std::mt19937_64 rng(20261212);
  std::uniform_int_distribution<int> base_pick(-1, 36);
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string text = random_integer_text(rng);
    // Both -1 and 0 become base 0, which makes prefix detection twice as likely as any single
    // other base.
    const int base = std::max(0, base_pick(rng));
    if (base == 1) continue;  // invalid bases are checked in the table
    char *ours_end = nullptr, *libc_end = nullptr;
    errno = 0;
    const int64_t ours = arch_strtoll(text.c_str(), &ours_end, base);
    // Saved at once, because errno is cleared again for the C library's turn.
    const int ours_errno = errno;
    errno = 0;
    const long long libc = std::strtoll(text.c_str(), &libc_end, base);
    const int libc_errno = errno;
    if (ours_end == text.c_str() && ours_errno == EINVAL) {
      // No digits: the C library reports nothing; we report EINVAL.
      EXPECT_EQ(libc_end, text.c_str()) << text;
      EXPECT_EQ(libc, 0) << text;
      continue;
    }
    ++compared;
    ASSERT_EQ(ours, libc) << '"' << text << "\" base " << base;
    // Both parsers read the same buffer, so equal pointers mean equal offsets.
    ASSERT_EQ(ours_end, libc_end) << '"' << text << "\" base " << base;
    ASSERT_EQ(ours_errno, libc_errno) << '"' << text << "\" base " << base;

    errno = 0;
    const uint64_t uours = arch_strtoull(text.c_str(), &ours_end, base);
    const int uours_errno = errno;
    errno = 0;
    const unsigned long long ulibc = std::strtoull(text.c_str(), &libc_end, base);
    ASSERT_EQ(uours, ulibc) << '"' << text << "\" base " << base;
    ASSERT_EQ(ours_end, libc_end) << text;
    ASSERT_EQ(uours_errno, errno) << text;
  }
  // Guards against a run that passes only because nearly every text was skipped.
  EXPECT_GT(compared, 50000);
}

TEST(ArchStrtold, AgreesWithTheCLibraryOnRandomDecimals) {
  std::mt19937_64 rng(1321);
  // The bounds keep results within long double range: 22 whole digits with exponent 300 stay below
  // 1e322, and the smallest nonzero value is 1e-322. That is why errno must stay 0 below.
  std::uniform_int_distribution<int> digit(0, 9), length(0, 22), coin(0, 3), exponent(-300, 300);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + digit(rng));
    return s;
  };
  for (int i = 0; i < 100000; ++i) {
    std::string text = coin(rng) == 0 ? " " : "";
    if (coin(rng) == 0) text += coin(rng) < 2 ? "-" : "+";
    const std::string whole = digits(length(rng));
    const std::string fraction = coin(rng) == 0 ? "" : korvo::test::cat(".", digits(length(rng)));
    // A fraction shorter than two characters is empty or a bare point.
    if (whole.empty() && fraction.size() < 2) continue;  // no digit at all: checked in the table
    text += whole + fraction;
    if (coin(rng) != 0) text += korvo::test::cat(coin(rng) < 2 ? "e" : "E", std::to_string(exponent(rng)));
    // The tail must stay unread. Even after a lone "0" it forms no hex number, since y is no hex
    // digit.
    text += coin(rng) == 0 ? "xyz" : "";

    char *ours_end = nullptr, *libc_end = nullptr;
    errno = 0;
    const long double ours = arch_strtold(text.c_str(), &ours_end);
    EXPECT_EQ(errno, 0) << text;
    const long double libc = std::strtold(text.c_str(), &libc_end);
    ASSERT_EQ(ours_end, libc_end) << text;
    // Our scaling rounds a few times; the C library rounds once.
    const long double tolerance = std::fabs(libc) * 1e-16L;
    // The tolerance is relative, so when the C library returns zero ours must be exactly zero.
    ASSERT_LE(std::fabs(ours - libc), tolerance) << text;
    // Needed for zeros, whose difference is zero whatever their signs.
    ASSERT_EQ(std::signbit(ours), std::signbit(libc)) << text;
  }
}

}  // namespace
