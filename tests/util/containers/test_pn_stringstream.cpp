// Text builder: growth points, NUL handling, formatting and buffer hand-over.
#include <korvodds/stringstream.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every byte from length to capacity - 1 must stay zero.
void expect_zero_tail(const pn_stringstream &s) {
  // ASSERT_EQ returns from this helper only, so after the first nonzero byte the calling test
  // still goes on. With capacity 0 the loop reads nothing.
  for (uint32_t i = s.length; i < s.capacity; ++i) ASSERT_EQ(s.buffer[i], 0) << "byte " << i;
}

// The capacities in the table fit one rule: double until length + 1 is below the capacity, so one
// byte stays spare beyond the terminator. From 1024, 1022 characters fit because 1023 < 1024,
// while 1023 characters need 2048. From 2, five characters go through 4 to 8, since 6 < 8. An
// initial 0 with nothing appended still ends at 2.
TEST(PnStringstream, GrowthPoints) {
  struct Case {
    uint32_t initial;
    size_t appended;
    uint32_t capacity;
  } cases[] = {
      {1024, 1022, 1024}, {1024, 1023, 2048}, {1, 1, 4}, {0, 0, 2}, {0, 1, 4}, {2, 5, 8},
  };
  for (const Case &c : cases) {
    pn_stringstream s;
    ASSERT_EQ(pn_stringstream_init(&s, c.initial), &s);
    std::string piece(c.appended, 'x');
    ASSERT_EQ(pn_stringstream_append(&s, piece.data(), piece.size()), 1);
    EXPECT_EQ(s.capacity, c.capacity) << c.initial << " + " << c.appended;
    EXPECT_EQ(s.length, c.appended);
    // Building the string from the bare pointer stops at the first NUL, so this also proves that
    // the text is terminated at its length.
    EXPECT_EQ(std::string(s.buffer), piece);
    expect_zero_tail(s);
    pn_stringstream_finalize(&s);
  }
}

TEST(PnStringstream, AppendKeepsTextAcrossManyGrowths) {
  pn_stringstream s;
  ASSERT_NE(pn_stringstream_init(&s, 1), nullptr);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_EQ(pn_stringstream_append_str(&s, piece.c_str()), 1);
    expected += piece;
    // The strict inequality must hold after each append, not just at the end, because the next
    // append starts from this state.
    ASSERT_LT(s.length + 1, s.capacity);
  }
  expect_zero_tail(s);
  // The buffer changes owner here: the record is left with a null pointer and zero counts, and the
  // caller must release the text with free.
  char *text = pn_stringstream_get(&s);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(expected, text);
  EXPECT_EQ(s.buffer, nullptr);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(s.length, 0u);
  std::free(text);
  pn_stringstream_finalize(&s);  // frees nothing
}

TEST(PnStringstream, EmbeddedNulBytes) {
  pn_stringstream s;
  ASSERT_NE(pn_stringstream_init(&s, 16), nullptr);
  const char data[5] = {'a', 'b', '\0', 'c', 'd'};
  // All five bytes count towards the length although copying stops at the NUL, so 'c' and 'd' are
  // lost and their places stay zero.
  ASSERT_EQ(pn_stringstream_append(&s, data, 5), 1);
  EXPECT_EQ(s.length, 5u);
  EXPECT_EQ(std::memcmp(s.buffer, "ab\0\0\0", 6), 0);  // bytes after the NUL stay zero
  expect_zero_tail(s);

  // A NUL added alone stays; a later growth keeps the text only up to it.
  pn_stringstream t;
  ASSERT_NE(pn_stringstream_init(&t, 8), nullptr);
  ASSERT_EQ(pn_stringstream_append_str(&t, "xy"), 1);
  ASSERT_EQ(pn_stringstream_add_char(&t, '\0'), 1);
  // Four characters still fit in capacity 8, so nothing has been reallocated yet and the 'z'
  // behind the NUL is intact.
  ASSERT_EQ(pn_stringstream_add_char(&t, 'z'), 1);
  EXPECT_EQ(std::memcmp(t.buffer, "xy\0z", 4), 0);
  // Length 14 needs capacity 16. The growth carries over just "xy", so the 'z' at index 3 turns to
  // zero, yet the new digits still start at index 4, the old length.
  ASSERT_EQ(pn_stringstream_append_str(&t, "0123456789"), 1);
  EXPECT_EQ(t.length, 14u);
  // The literal is split because "\0" directly followed by digits would be read as one longer
  // octal escape.
  EXPECT_EQ(std::memcmp(t.buffer,
                        "xy\0\0"
                        "0123456789",
                        14),
            0);
  expect_zero_tail(t);
  pn_stringstream_finalize(&s);
  pn_stringstream_finalize(&t);
}

TEST(PnStringstream, FormatAppendsExactlyTheFormattedCharacters) {
  pn_stringstream s;
  ASSERT_NE(pn_stringstream_init(&s, 4), nullptr);
  // The width in %5.2f pads 3.14 to five characters, which gives the blank after the second bar
  // and 14 characters in total.
  ASSERT_EQ(pn_stringstream_append_fmt(&s, "[%d|%s|%5.2f]", -42, "ab", 3.14159), 1);
  EXPECT_STREQ(s.buffer, "[-42|ab| 3.14]");
  EXPECT_EQ(s.length, std::strlen("[-42|ab| 3.14]"));
  ASSERT_EQ(pn_stringstream_append_fmt(&s, "%s", ""), 1);
  EXPECT_EQ(s.length, std::strlen("[-42|ab| 3.14]"));
  pn_stringstream_finalize(&s);
}

TEST(PnStringstream, LongFormattedPiecesAreKeptWhole) {
  // Pieces around and above the 1,024-byte local formatting buffer, starting
  // from capacity 0: no loop, no truncation.
  for (size_t n : {1023u, 1024u, 1025u, 5000u}) {
    pn_stringstream s;
    ASSERT_NE(pn_stringstream_init(&s, 0), nullptr);
    std::string piece(n, 'q');
    // The angle brackets add two characters, so the formatted lengths are 1025, 1026, 1027 and
    // 5002.
    ASSERT_EQ(pn_stringstream_append_fmt(&s, "<%s>", piece.c_str()), 1) << n;
    EXPECT_EQ(s.length, n + 2);
    EXPECT_EQ(std::string(s.buffer), "<" + piece + ">");
    expect_zero_tail(s);
    pn_stringstream_finalize(&s);
  }
}

TEST(PnStringstream, RefusalsLeaveTheTextAlone) {
  pn_stringstream s;
  EXPECT_EQ(pn_stringstream_init(nullptr, 8), nullptr);
  EXPECT_EQ(pn_stringstream_init_w_pool(&s, 1, 8), nullptr);  // row 1 unregistered
  EXPECT_EQ(pn_stringstream_init_w_pool(&s, 7, 8), nullptr);
  ASSERT_NE(pn_stringstream_init(&s, 8), nullptr);
  ASSERT_EQ(pn_stringstream_append_str(&s, "ok"), 1);
  EXPECT_EQ(pn_stringstream_append(nullptr, "a", 1), 0);
  EXPECT_EQ(pn_stringstream_append(&s, nullptr, 1), 0);
  EXPECT_EQ(pn_stringstream_append_fmt(&s, nullptr), 0);
  EXPECT_EQ(pn_stringstream_append_fmt(nullptr, "%d", 1), 0);
  // A length that would outgrow the 32-bit fields is refused before any copy.
  EXPECT_EQ(pn_stringstream_append(&s, "x", size_t(UINT32_MAX)), 0);
  EXPECT_STREQ(s.buffer, "ok");
  EXPECT_EQ(s.length, 2u);

  pn_stringstream_finalize(&s);
  EXPECT_EQ(pn_stringstream_get(&s), nullptr);
  // After finalize an append is refused rather than allocating a new buffer; only another init
  // makes the record usable.
  EXPECT_EQ(pn_stringstream_append_str(&s, "x"), 0);  // no buffer any more
  EXPECT_EQ(pn_stringstream_add_char(&s, 'x'), 0);
  EXPECT_EQ(pn_stringstream_get(nullptr), nullptr);
  pn_stringstream_finalize(nullptr);
  pn_stringstream_finalize(&s);

  // A record can be initialised again after finalize.
  ASSERT_NE(pn_stringstream_init(&s, 2), nullptr);
  ASSERT_EQ(pn_stringstream_append_str(&s, "again"), 1);
  EXPECT_STREQ(s.buffer, "again");
  pn_stringstream_finalize(&s);
}

}  // namespace
