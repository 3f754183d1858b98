// YAML configuration tree: which value types a scalar text fits, and the typed
// getters. Both parse with the platform layer's number parsers so that the
// tree and the configuration readers agree on every text.

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <strings.h>

#include <korvodds/arch.h>

#include "yconfig_internal.h"

namespace {

using korvo::yconfig_detail::find_scalar;

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True for an empty string as well, so a number that ends exactly at the end of the text passes
// the callers' check on what follows it.
bool only_space(const char *s) {
  while (is_space(*s)) ++s;
  return *s == '\0';
}

bool equals_ignore_case(const char *a, const char *b) {
  return strcasecmp(a, b) == 0;
}

constexpr uint32_t kString = YCONFIG_DATATYPE_STRING;
constexpr uint32_t kOutOfRange = YCONFIG_DATATYPE_OUT_OF_RANGE;

// Integer bits of a text that holds only a number (and blanks); kString alone
// when anything else follows. Sets `done` when the answer is final.
uint32_t integer_bits(const char *s, bool &done) {
  done = false;
  char *end = const_cast<char *>(s);
  // The parser's limit value can also be a valid result: -9223372036854775808 itself fits. Only
  // ERANGE tells the two apart, so errno is cleared before the call and saved straight after it.
  errno = 0;
  if (*s == '-') {
    const int64_t v = arch_strtoll(s, &end, 0);
    const int err = errno;
    if (end == s || !only_space(end)) return kString;
    if (v == INT64_MIN && err == ERANGE) {
      done = true;
      return kString | kOutOfRange;
    }
    // Tests run from the widest type to the narrowest, and each narrower fit adds a bit to the
    // mask. For example, -200 passes the first two tests, is below INT8_MIN and gives 0x2150,
    // while -5 gives 0x2154.
    if (v < INT32_MIN) return 0x2100;
    if (v < INT16_MIN) return 0x2140;
    if (v < INT8_MIN) return 0x2150;
    return 0x2154;
  }
  const uint64_t v = arch_strtoull(s, &end, 0);
  const int err = errno;
  if (end == s || !only_space(end)) return kString;
  if (v == UINT64_MAX && err == ERANGE) {
    done = true;
    return kString | kOutOfRange;
  }
  // Without a minus sign, signed and unsigned limits alternate, so the order of the tests matters.
  // 40000 exceeds INT16_MAX but not UINT16_MAX and gives 0x23E0; 200 exceeds only INT8_MAX and
  // gives 0x23F8.
  if (v >= (UINT64_C(1) << 63)) return 0x2200;
  if (v > INT32_MAX) return v <= UINT32_MAX ? 0x2380 : 0x2300;
  if (v > INT16_MAX) return v <= UINT16_MAX ? 0x23E0 : 0x23C0;
  if (v <= INT8_MAX) return 0x23FC;
  return v <= UINT8_MAX ? 0x23F8 : 0x23F0;
}

// Adds the floating-point bits to `bits`.
uint32_t float_bits(const char *s, uint32_t bits) {
  char *end = const_cast<char *>(s);
  errno = 0;
  const long double ld = arch_strtold(s, &end);
  if (end == s || !only_space(end)) return bits;
  // A zero counts as out of range only with ERANGE, which separates underflow from a written 0.
  if (std::isinf(ld) || (ld == 0.0L && errno == ERANGE)) return bits | kOutOfRange;

  errno = 0;
  const double d = arch_strtod(s, nullptr);
  if (std::fabs(d) > DBL_MAX || (d == 0.0 && errno == ERANGE)) return bits | YCONFIG_DATATYPE_LDOUBLE;
  bits |= YCONFIG_DATATYPE_LDOUBLE | YCONFIG_DATATYPE_DOUBLE;

  errno = 0;
  const float f = arch_strtof(s, nullptr);
  // Each narrower type is parsed afresh from the text and drops out by itself: 1e39 overflows
  // float, so it keeps the double and long double bits only.
  if (std::fabs(f) > FLT_MAX || (f == 0.0f && errno == ERANGE)) return bits;
  return bits | YCONFIG_DATATYPE_FLOAT;
}

uint32_t datatypes_of(const char *s) {
  const size_t length = std::strlen(s);
  // One-character texts are settled here without parsing, so the numeric steps below see only
  // longer ones.
  if (length == 1) return (*s >= '0' && *s <= '9') ? 0x3FFEu : 0x2002u;
  if (equals_ignore_case(s, "true") || equals_ignore_case(s, "false")) return 0x2001u;
  if (only_space(s)) return kString;
  while (is_space(*s)) ++s;
  bool done = false;
  // Leading blanks are already skipped, because integer_bits looks for the minus sign in the first
  // character. For "1.5" it stops at the point and returns kString with done false, so float_bits
  // still gets its turn. An integer too large for 64 bits sets done and gets no floating-point
  // bits.
  const uint32_t bits = integer_bits(s, done);
  if (done) return bits;
  return float_bits(s, bits);
}

}  // namespace

extern "C" {

uint32_t yconfig_get_datatypes(const yconfig *tree, const char *path) {
  const char *s = find_scalar(tree, path);
  return s == nullptr ? 0 : datatypes_of(s);
}

// Any text other than "true" in some letter case gives false, including "1" and "true" with blanks
// around it.
bool yconfig_get_bool(const yconfig *tree, const char *path) {
  const char *s = find_scalar(tree, path);
  return s != nullptr && equals_ignore_case(s, "true");
}

// An empty scalar and a missing one both give '\0'.
char yconfig_get_char(const yconfig *tree, const char *path) {
  const char *s = find_scalar(tree, path);
  return s == nullptr ? '\0' : s[0];
}

// Integers: parsed at full width, then converted to the result's width (a
// value that does not fit wraps, as documented).
#define KORVO_YCONFIG_INT_GETTER(name, type, parser)                          \
  type name(const yconfig *tree, const char *path) {                          \
    const char *s = find_scalar(tree, path);                                  \
    return s == nullptr ? type{0} : static_cast<type>(parser(s, nullptr, 0)); \
  }

// Base 0 lets the prefix choose the radix, so "0x10" reads as 16. A text of 300 becomes 44 as
// int8_t.
KORVO_YCONFIG_INT_GETTER(yconfig_get_int8, int8_t, arch_strtol)
KORVO_YCONFIG_INT_GETTER(yconfig_get_int16, int16_t, arch_strtol)
KORVO_YCONFIG_INT_GETTER(yconfig_get_int32, int32_t, arch_strtol)
KORVO_YCONFIG_INT_GETTER(yconfig_get_uint8, uint8_t, arch_strtoul)
KORVO_YCONFIG_INT_GETTER(yconfig_get_uint16, uint16_t, arch_strtoul)
KORVO_YCONFIG_INT_GETTER(yconfig_get_uint32, uint32_t, arch_strtoul)
KORVO_YCONFIG_INT_GETTER(yconfig_get_int64, int64_t, arch_strtoll)
KORVO_YCONFIG_INT_GETTER(yconfig_get_uint64, uint64_t, arch_strtoull)
#undef KORVO_YCONFIG_INT_GETTER

float yconfig_get_float(const yconfig *tree, const char *path) {
  const char *s = find_scalar(tree, path);
  return s == nullptr ? 0.0f : arch_strtof(s, nullptr);
}

// A result of 0.0 may also mean that there is no scalar at the path; yconfig_get_datatypes returns
// 0 in that case.
double yconfig_get_double(const yconfig *tree, const char *path) {
  const char *s = find_scalar(tree, path);
  return s == nullptr ? 0.0 : arch_strtod(s, nullptr);
}

long double yconfig_get_ldouble(const yconfig *tree, const char *path) {
  const char *s = find_scalar(tree, path);
  return s == nullptr ? 0.0L : arch_strtold(s, nullptr);
}

}  // extern "C"
