// Number parsers of the platform layer. They are written out rather than
// delegated to the C library so that their behaviour does not depend on the
// locale or the library version: configuration texts parse the same
// everywhere. Their deliberate differences from strtoll/strtold are documented
// in arch.h (EINVAL for no digits, the long double parser's exponent rules).
#include <korvodds/arch.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Value of `c` as a digit (0-9, then A-Z / a-z as 10..35), or 99.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

struct ParsedInteger {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  bool valid = false;  // at least one digit in a valid base
};

// Shared integer scanner. `positive_limit` and `negative_limit` bound the
// magnitude for each sign; beyond them the remaining digits are consumed
// and `overflow` is set.
ParsedInteger scan_integer(const char *text, char **end, int base, uint64_t positive_limit, uint64_t negative_limit) {
  ParsedInteger result;
  const char *p = text;
  if (base != 0 && (base < 2 || base > 36)) {
    errno = EINVAL;
    if (end != nullptr) *end = const_cast<char *>(text);
    return result;
  }
  while (is_space(*p)) ++p;
  if (*p == '+' || *p == '-') result.negative = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = *p == '0' ? 8 : 10;
  }
  const uint64_t limit = result.negative ? negative_limit : positive_limit;
  const uint64_t cutoff = limit / static_cast<uint64_t>(base);
  const int last_digit = static_cast<int>(limit % static_cast<uint64_t>(base));
  const char *digits = p;
  for (int d; (d = digit_value(*p)) < base; ++p) {
    if (result.overflow) continue;
    if (result.magnitude > cutoff || (result.magnitude == cutoff && d > last_digit)) {
      result.overflow = true;
      continue;
    }
    result.magnitude = result.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (p == digits) {
    errno = EINVAL;
    if (end != nullptr) *end = const_cast<char *>(text);
    return result;
  }
  result.valid = true;
  if (result.overflow) errno = ERANGE;
  if (end != nullptr) *end = const_cast<char *>(p);
  return result;
}

constexpr int kMaxDecimalExponent = 16384;
constexpr int kMinDecimalExponent = -16381;
constexpr int kSignificantDigits = 40;
constexpr int64_t kExponentClamp = 1'000'000'000;

}  // namespace

extern "C" {

int64_t arch_strtoll(const char *text, char **end, int32_t base) {
  const ParsedInteger r = scan_integer(text, end, base, INT64_MAX, uint64_t{1} << 63);
  if (!r.valid) return 0;
  if (r.overflow) return r.negative ? INT64_MIN : INT64_MAX;
  // Negation in unsigned arithmetic: 2^63 becomes INT64_MIN without overflow.
  return static_cast<int64_t>(r.negative ? uint64_t{0} - r.magnitude : r.magnitude);
}

int64_t arch_strtol(const char *text, char **end, int32_t base) {
  return arch_strtoll(text, end, base);
}

uint64_t arch_strtoull(const char *text, char **end, int32_t base) {
  const ParsedInteger r = scan_integer(text, end, base, UINT64_MAX, UINT64_MAX);
  if (!r.valid) return 0;
  if (r.overflow) return UINT64_MAX;
  return r.negative ? uint64_t{0} - r.magnitude : r.magnitude;
}

uint64_t arch_strtoul(const char *text, char **end, int32_t base) {
  return arch_strtoull(text, end, base);
}

long double arch_strtold(const char *text, char **end) {
  const char *p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  // Digits beyond kSignificantDigits cannot change a long double (64-bit
  // mantissa, about 19.3 decimal digits); they only move the exponent.
  // Accumulating them all would overflow to infinity on long texts and turn
  // "1<9000 zeros>e-9000" into infinity / infinity.
  long double value = 0;
  int64_t exponent = 0;  // decimal exponent, kept within +-kExponentClamp
  int significant = 0;
  bool any_digit = false;
  for (; *p >= '0' && *p <= '9'; ++p, any_digit = true) {
    if (significant < kSignificantDigits) {
      value = value * 10 + (*p - '0');
      if (value != 0) ++significant;
    } else if (exponent < kExponentClamp) {
      ++exponent;  // a dropped integer digit still counts as a power of ten
    }
  }
  if (*p == '.' && (any_digit || (p[1] >= '0' && p[1] <= '9'))) {
    for (++p; *p >= '0' && *p <= '9'; ++p, any_digit = true) {
      if (significant < kSignificantDigits && exponent > -kExponentClamp) {
        value = value * 10 + (*p - '0');
        if (value != 0) ++significant;
        --exponent;
      }
    }
  }
  if (!any_digit) {
    errno = ERANGE;
    return 0;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool negative_exponent = false;
    if (*p == '+' || *p == '-') negative_exponent = *p++ == '-';
    int64_t written = 0;
    // Digits beyond what matters only keep the exponent out of range.
    for (; *p >= '0' && *p <= '9'; ++p)
      if (written < kExponentClamp) written = written * 10 + (*p - '0');
    exponent += negative_exponent ? -written : written;
  }
  if (negative) value = -value;
  if (value == 0) {
    // Zero stays zero whatever its exponent: "0e20000" is no overflow.
    if (end != nullptr) *end = const_cast<char *>(p);
    return value;
  }
  if (exponent > kMaxDecimalExponent) {
    errno = ERANGE;
    return value < 0 ? -HUGE_VALL : HUGE_VALL;
  }
  if (exponent < kMinDecimalExponent) {
    errno = ERANGE;
    return value < 0 ? -0.0L : 0.0L;
  }
  // Scale by 10^|exponent|, the power built by repeated squaring.
  long double power = 10;
  for (uint64_t e = static_cast<uint64_t>(exponent < 0 ? -exponent : exponent); e != 0; e >>= 1) {
    if (e & 1) value = exponent < 0 ? value / power : value * power;
    power *= power;
  }
  if (std::isinf(value)) errno = ERANGE;
  if (end != nullptr) *end = const_cast<char *>(p);
  return value;
}

double arch_strtod(const char *text, char **end) {
  return static_cast<double>(arch_strtold(text, end));
}

float arch_strtof(const char *text, char **end) {
  return static_cast<float>(arch_strtold(text, end));
}

}  // extern "C"
