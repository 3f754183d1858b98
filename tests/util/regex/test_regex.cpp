// Regular-expression matcher: a table of patterns and texts, compile errors,
// and random patterns checked against a plain backtracking matcher.
#include <korvodds/regex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "str_cat.h"

namespace {

struct Case {
  const char *pattern;
  const char *text;
  int index;
  int length;
};

const Case kCases[] = {
    {"^a.c$", "abc", 0, 3},
    {"^a.c$", "abcd", -1, 0},
    {"b+", "aabbbc", 2, 3},
    {"ab?", "ab", 0, 1},  // zero occurrences are tried first
    {"ab?c", "abc", 0, 3},
    {"x*", "", -1, 0},
    {"x*", "y", 0, 0},
    {"[-a-c]", "-", 0, 1},
    {"[-a-c]", "b", 0, 1},
    {"[-a-c]", "d", -1, 0},
    {"[a-c-]", "b", 0, 1},
    {"[a-c-]", "-", -1, 0},  // the scan stops at the range's hyphen
    {"[a\\-]", "-", 0, 1},   // an escaped hyphen before it matches
    {"[^0-9]", "x", 0, 1},
    {"[^0-9]", "5", -1, 0},
    {"a|b", "a|b", 0, 3},
    {"a|b", "a", -1, 0},
    {"(a){2}", "x(a){2}", 1, 6},
    {"caf\xc3\xa9", "un caf\xc3\xa9", 3, 5},
    {"[\x80-\xff]+", "ab\xe9\xc3z", 2, 2},
    {"[ -~]", "\xe9", -1, 0},
    {"a\\.b", "a.b", 0, 3},
    {"a\\.b", "axb", -1, 0},
    {"\\d+\\s\\w+", "port 7410 udp", 5, 8},
    {"\\D\\W\\S", "1a-b", 1, 3},
    {"[\\]]", "x]", 1, 1},
    {"[\\d_]+", "ab_12c", 2, 3},
    {"[]", "abc", -1, 0},   // an empty class matches nothing
    {"[^]", "abc", 0, 1},   // an inverted empty class matches everything
    {"ab\\", "xab", 1, 2},  // a trailing backslash gives no token
    {".", "\n", 0, 1},      // the point matches line breaks
    {"a*$", "baaa", 1, 3},
    {"$", "abc", -1, 0},  // only an empty match at the end
    {"^", "", 0, 0},      // anchored: the end rule does not apply
    {"^$", "", 0, 0},
    {"a$b", "a$b", -1, 0},  // "$" elsewhere matches nothing
    {"*a", "a", -1, 0},     // nor does a quantifier with no token before it
    {"a+?", "aaa", -1, 0},  // nor does a quantifier right after another
    {"a**", "aa", -1, 0},
    {"^x+y?", "xxyz", 0, 2},
    {"a[bc]*c", "abcbcd", 0, 5},
};

TEST(Regex, TableOfPatterns) {
  for (const Case &c : kCases) {
    int length = -7;
    EXPECT_EQ(re_match_pattern(c.pattern, c.text, &length), c.index) << c.pattern << " in " << c.text;
    EXPECT_EQ(length, c.length) << c.pattern << " in " << c.text;
  }
}

TEST(Regex, MalformedPatternsAndLimits) {
  re_buffer buf;
  for (const char *bad : {"[abc", "x[a\\", "[^", "[", "ab[^"}) {
    EXPECT_EQ(re_compile(bad, &buf), nullptr) << bad;
    int length = 3;
    EXPECT_EQ(re_match_pattern(bad, "abc", &length), -1) << bad;
    EXPECT_EQ(length, 0);
  }
  EXPECT_EQ(re_matchp(nullptr, "abc", nullptr), -1);
  EXPECT_EQ(re_compile(nullptr, &buf), nullptr);

  // An empty pattern compiles to no tokens.
  ASSERT_NE(re_compile("", &buf), nullptr);
  EXPECT_EQ(buf.tokens[0].type, RE_UNUSED);

  // Classes share a 512-byte store whose byte 0 stays zero.
  const std::string big = korvo::test::cat("[", std::string(510, 'x'), "]");  // 1 + 510 + NUL
  ASSERT_NE(re_compile(big.c_str(), &buf), nullptr);
  EXPECT_EQ(buf.classes[0], 0);
  EXPECT_EQ(buf.tokens[0].value.ccl, buf.classes + 1);
  EXPECT_EQ(re_compile(korvo::test::cat("[", std::string(511, 'x'), "]").c_str(), &buf), nullptr);
  EXPECT_EQ(re_compile((big + "[]").c_str(), &buf), nullptr);
  EXPECT_NE(re_compile(korvo::test::cat("[", std::string(508, 'x'), "\\]]").c_str(), &buf), nullptr);
  EXPECT_EQ(re_compile(korvo::test::cat("[", std::string(509, 'x'), "\\]]").c_str(), &buf), nullptr);

  // Only 255 tokens are compiled; the rest of the pattern is ignored.
  const std::string many = korvo::test::cat(std::string(255, 'a'), "b");
  ASSERT_NE(re_compile(many.c_str(), &buf), nullptr);
  EXPECT_EQ(buf.tokens[254].type, RE_CHAR);
  EXPECT_EQ(buf.tokens[255].type, RE_UNUSED);
  int length = 0;
  EXPECT_EQ(re_match_pattern(many.c_str(), korvo::test::cat("x", std::string(255, 'a')).c_str(), &length), 1);
  EXPECT_EQ(length, 255);
}

// A token array filled to RE_MAX_TOKENS needs no terminator: matching reads
// no token beyond it (anchored or not). Heap arrays of exactly that size let
// the address sanitizer see any read past the end.
TEST(Regex, FullTokenArrayWithoutTerminator) {
  std::vector<re_token> plain(RE_MAX_TOKENS);
  for (re_token &t : plain) {
    t.type = RE_CHAR;
    t.value.ch = 'a';
  }
  int length = 0;
  EXPECT_EQ(re_matchp(plain.data(), ("x" + std::string(RE_MAX_TOKENS, 'a')).c_str(), &length), 1);
  EXPECT_EQ(length, RE_MAX_TOKENS);
  EXPECT_EQ(re_matchp(plain.data(), std::string(RE_MAX_TOKENS - 1, 'a').c_str(), &length), -1);

  std::vector<re_token> anchored = plain;
  anchored[0].type = RE_BEGIN;
  EXPECT_EQ(re_matchp(anchored.data(), std::string(RE_MAX_TOKENS - 1, 'a').c_str(), &length), 0);
  EXPECT_EQ(length, RE_MAX_TOKENS - 1);
  EXPECT_EQ(re_matchp(anchored.data(), ("x" + std::string(RE_MAX_TOKENS, 'a')).c_str(), &length), -1);
}

// Nested quantifiers make a backtracking matcher take exponential time on
// texts that almost match; this one stays linear.
TEST(Regex, NestedQuantifiersOnLongTexts) {
  const std::string text(20000, 'a');
  int length = 0;
  EXPECT_EQ(re_match_pattern("a*a*a*a*a*a*a*a*a*a*b", text.c_str(), &length), -1);
  EXPECT_EQ(re_match_pattern("a*a*a*a*a*a*a*a*a*a*$", text.c_str(), &length), 0);
  EXPECT_EQ(length, 20000);
}

TEST(Regex, PrintListsTokens) {
  re_buffer buf;
  ASSERT_NE(re_compile("^a[b-d]\\d*[^x]$", &buf), nullptr);
  ::testing::internal::CaptureStdout();
  re_print(buf.tokens);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "type: BEGIN\ntype: CHAR 'a'\ntype: CHAR_CLASS [b-d]\ntype: DIGIT\ntype: STAR\n"
            "type: INV_CHAR_CLASS [x]\ntype: END\n");
}

// ---- reference: the backtracking reading, written out plainly ----------------

bool ref_kind(char k, unsigned char c) {
  const bool digit = c >= '0' && c <= '9';
  const bool word = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const bool space = std::strchr(" \t\n\v\f\r", c) != nullptr && c != 0;
  switch (k) {
    case 'd':
      return digit;
    case 'D':
      return !digit;
    case 'w':
      return word;
    case 'W':
      return !word;
    case 's':
      return space;
    case 'S':
      return !space;
    default:
      return c == static_cast<unsigned char>(k);
  }
}

bool ref_class(unsigned char c, const unsigned char *cls) {
  const size_t n = std::strlen(reinterpret_cast<const char *>(cls));
  for (size_t i = 0; i < n; ++i) {
    if (c != '-' && cls[i] != '-' && i + 2 < n + 0 && cls[i + 1] == '-' &&
        static_cast<signed char>(c) >= static_cast<signed char>(cls[i]) &&
        static_cast<signed char>(c) <= static_cast<signed char>(cls[i + 2]))
      return true;
    if (cls[i] == '\\') {
      ++i;
      if (ref_kind(static_cast<char>(cls[i]), c)) return true;
    } else if (cls[i] == c) {
      return c != '-' || i == 0 || i + 1 == n;
    }
  }
  return false;
}

bool ref_one(const re_token &t, unsigned char c) {
  switch (t.type) {
    case RE_DOT:
      return true;
    case RE_CHAR:
      return c == t.value.ch;
    case RE_CHAR_CLASS:
      return ref_class(c, t.value.ccl);
    case RE_INV_CHAR_CLASS:
      return !ref_class(c, t.value.ccl);
    case RE_DIGIT:
      return ref_kind('d', c);
    case RE_NOT_DIGIT:
      return ref_kind('D', c);
    case RE_ALPHA:
      return ref_kind('w', c);
    case RE_NOT_ALPHA:
      return ref_kind('W', c);
    case RE_WHITESPACE:
      return ref_kind('s', c);
    case RE_NOT_WHITESPACE:
      return ref_kind('S', c);
    default:
      return false;
  }
}

// Length of the first success of the pattern at s, in backtracking order.
std::optional<size_t> ref_here(const re_token *p, const unsigned char *s) {
  if (p[0].type == RE_UNUSED) return 0;
  const uint8_t next = p[1].type;
  if (next == RE_QUESTIONMARK) {
    if (auto r = ref_here(p + 2, s)) return r;
    if (*s != 0 && ref_one(p[0], *s)) {
      if (auto r = ref_here(p + 2, s + 1)) return *r + 1;
    }
    return std::nullopt;
  }
  if (next == RE_STAR || next == RE_PLUS) {
    size_t n = 0;
    while (s[n] != 0 && ref_one(p[0], s[n])) ++n;
    const size_t least = next == RE_STAR ? 0 : 1;
    for (size_t k = n + 1; k-- > least;) {
      if (auto r = ref_here(p + 2, s + k)) return *r + k;
    }
    return std::nullopt;
  }
  if (p[0].type == RE_END && next == RE_UNUSED) return *s == 0 ? std::optional<size_t>(0) : std::nullopt;
  if (*s != 0 && ref_one(p[0], *s)) {
    if (auto r = ref_here(p + 1, s + 1)) return *r + 1;
  }
  return std::nullopt;
}

int ref_match(const re_token *p, const char *text, int *length) {
  *length = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  if (p[0].type == RE_BEGIN) {
    auto r = ref_here(p + 1, s);
    if (!r) return -1;
    *length = static_cast<int>(*r);
    return 0;
  }
  const size_t n = std::strlen(text);
  for (size_t i = 0; i <= n; ++i) {
    if (auto r = ref_here(p, s + i)) {
      if (i == n) return -1;
      *length = static_cast<int>(*r);
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(Regex, RandomPatternsAgreeWithBacktracking) {
  std::mt19937 rng(7410);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char *const atoms[] = {"a",   "b",   "c",   ".", "[ab]", "[^a]",   "[a-c]", "[-b]", "\\d",
                               "\\w", "\\s", "\\W", "-", "1",    "[\\d_]", "$",     "^"};
  const char *const quantifiers[] = {"", "", "", "?", "*", "+"};
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern = pick(4) == 0 ? "^" : "";
    const int atoms_n = 1 + pick(5);
    for (int i = 0; i < atoms_n; ++i) {
      pattern += atoms[pick(static_cast<int>(std::size(atoms)))];
      pattern += quantifiers[pick(static_cast<int>(std::size(quantifiers)))];
    }
    if (pick(4) == 0) pattern += "$";
    std::string text;
    const int len = pick(9);
    for (int i = 0; i < len; ++i) text += "abc1 _-x"[pick(8)];

    re_buffer buf;
    re_t re = re_compile(pattern.c_str(), &buf);
    ASSERT_NE(re, nullptr) << pattern;
    int want_len = 0;
    const int want = ref_match(re, text.c_str(), &want_len);
    int got_len = -5;
    const int got = re_matchp(re, text.c_str(), &got_len);
    ASSERT_EQ(got, want) << pattern << " in \"" << text << '"';
    ASSERT_EQ(got_len, want_len) << pattern << " in \"" << text << '"';
    matched += got >= 0;
  }
  EXPECT_GT(matched, 2000);  // both outcomes are well represented
  EXPECT_LT(matched, 15000);
}

}  // namespace
