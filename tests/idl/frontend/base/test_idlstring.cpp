// String buffer: growth rule, edits, new strings, views and token walks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "idlstring.h"
#include "memory.h"

namespace {

// Tests the string buffer on records whose data, length, capacity and view flag are all checked
// directly. Most tests build a block of known capacity, hand it to a guard that frees it at scope
// end, run one or more edits, then compare the bytes and the capacity. The comparison copies
// exactly the stored length, so zero bytes inside the text count and the terminator has to be
// checked separately. The allocation-failure test swaps the library's memory hooks for ones that
// read a shared flag, and the guard puts the C functions back on the way out.
std::string text(const idl_string &s) {
  return std::string(s.data, s.len);
}

// Owned string holding `t` with exactly `capacity` bytes of block.
idl_string owned(const std::string &t, uint64_t capacity) {
  // The capacity must be at least one more than the length of the text. The copy does no bounds
  // check and writes no terminator; the terminator is the first zeroed byte left after the text.
  idl_string s{};
  s.data = static_cast<char *>(korvoidl_calloc(capacity, 1));
  std::copy(t.begin(), t.end(), s.data);
  s.len = t.size();
  s.capacity = capacity;
  return s;
}

// Takes over the block and frees it at scope end, also when an ASSERT leaves the test early. Do
// not copy an Owned: both copies would hold the same pointer and free it twice.
struct Owned {
  idl_string s;
  Owned(const std::string &t, uint64_t capacity) : s(owned(t, capacity)) {}
  explicit Owned(idl_string from) : s(from) {}
  ~Owned() { idl_string_free(&s); }
};

// Allocation hooks that can be told to fail.
bool g_fail = false;
void *failing_malloc(size_t n) {
  return g_fail ? nullptr : std::malloc(n);
}
void *failing_calloc(size_t n, size_t m) {
  return g_fail ? nullptr : std::calloc(n, m);
}
void *failing_realloc(void *p, size_t n) {
  return g_fail ? nullptr : std::realloc(p, n);
}

// Scope guard for the hooks. The flag is cleared before the C functions return, so a test that
// stops at an ASSERT leaves nothing failing behind it.
struct FailingAllocator {
  FailingAllocator() { korvoidl_set_mem_func(failing_malloc, std::free, failing_calloc, failing_realloc); }
  ~FailingAllocator() {
    g_fail = false;
    korvoidl_set_mem_func(std::malloc, std::free, std::calloc, std::realloc);
  }
};

TEST(IdlString, GrowthRule) {
  Owned a("abc", 4);  // capacity is one more than the length
  ASSERT_TRUE(idl_string_append_string(&a.s, "", 0));
  EXPECT_EQ(a.s.capacity, 4u);  // room for 0 more bytes already
  ASSERT_TRUE(idl_string_append_string(&a.s, "d", 1));
  // Growth adds the new bytes, one terminator and twice the old capacity: 1 + 1 + 2 * 4 = 10.
  EXPECT_EQ(a.s.capacity, 1u + 1u + 2u * 4u);
  EXPECT_EQ(text(a.s), "abcd");
  EXPECT_EQ(a.s.data[a.s.len], '\0');

  idl_string *c = idl_string_create(0);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(idl_string_append_char(c, 'x'));
  // The same rule from capacity 0 gives 2 * 0 + 1 + 1 = 2. The next character needs 3 bytes, so
  // the block grows to 2 * 2 + 1 + 1 = 6.
  EXPECT_EQ(c->capacity, 2u);
  ASSERT_TRUE(idl_string_append_char(c, 'y'));
  EXPECT_EQ(c->capacity, 6u);
  EXPECT_EQ(text(*c), "xy");
  idl_string_destroy(c);

  idl_string *z = idl_string_create(8);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->len, 0u);
  EXPECT_EQ(z->view, 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(z->data[i], '\0');
  idl_string_destroy(z);
}

TEST(IdlString, AppendsKeepTheTerminator) {
  Owned s(idl_string{});  // the empty record grows like any owned string
  ASSERT_TRUE(idl_string_append_set(&s.s, '-', 3));
  ASSERT_TRUE(idl_string_append_char(&s.s, '>'));
  // The explicit length 4 keeps the zero byte and the 'z' after it; a copy that stopped at the
  // first zero would hold only "xy".
  Owned other(idl_string_strdup("xy\0z", 4));
  ASSERT_TRUE(idl_string_append_string2(&s.s, &other.s));
  EXPECT_EQ(text(s.s), std::string("--->xy\0z", 8));
  EXPECT_EQ(s.s.data[s.s.len], '\0');
  ASSERT_TRUE(idl_string_try_grow(&s.s, 100));
  // Room for 100 more bytes on top of the 8 in use, plus the terminator, means at least 109.
  // Growing reserves space and leaves the length alone.
  EXPECT_GE(s.s.capacity, s.s.len + 101);
  EXPECT_EQ(s.s.len, 8u);
}

TEST(IdlString, FormatGrowsOnceAndFormatsAll) {
  Owned s("ab", 4);
  const std::string longer(50, 'q');
  ASSERT_TRUE(idl_string_append_format(&s.s, "%s-%d", longer.c_str(), 42));
  EXPECT_EQ(text(s.s), "ab" + longer + "-42");
  // The formatted text is 50 + 3 = 53 bytes, so one growth from capacity 4 gives 8 + 53 + 1 = 62.
  // A second growth step would show as a larger number.
  EXPECT_EQ(s.s.capacity, 2u * 4u + 53u + 1u);
  ASSERT_TRUE(idl_string_append_format(&s.s, "%c", '!'));
  EXPECT_EQ(text(s.s), "ab" + longer + "-42!");
}

TEST(IdlString, OverwriteEqualsRemoveThenInsert) {
  const std::string base = "0123456789";
  // The replaced range 3 to 6 excludes its end, so it holds the three bytes "345". The
  // replacements are empty, shorter, equal and longer; the last makes 15 bytes and has to outgrow
  // the 11-byte block.
  for (const std::string repl : {"", "ab", "abc", "abcdefgh"}) {
    Owned a(base, base.size() + 1);
    Owned b(base, base.size() + 1);
    ASSERT_TRUE(idl_string_overwrite(&a.s, 3, 6, repl.data(), repl.size()));
    idl_string_remove(&b.s, 3, 6);
    ASSERT_TRUE(idl_string_insert(&b.s, 3, repl.data(), repl.size()));
    EXPECT_EQ(text(a.s), text(b.s)) << repl;
    EXPECT_EQ(text(a.s), "012" + repl + "6789");
    EXPECT_EQ(a.s.data[a.s.len], '\0');
    EXPECT_EQ(b.s.data[b.s.len], '\0');
  }
}

TEST(IdlString, RemovalsCopyAndClear) {
  Owned s("abc", 4);
  idl_string_remove_from_start(&s.s, 1);
  EXPECT_EQ(text(s.s), "bc");
  EXPECT_EQ(s.s.data[2], '\0');
  idl_string_remove_from_start(&s.s, 2);
  EXPECT_EQ(s.s.len, 0u);
  EXPECT_EQ(s.s.data[0], '\0');

  Owned t("abcdef", 7);
  idl_string_remove_from_end(&t.s, 2);
  EXPECT_EQ(text(t.s), "abcd");
  EXPECT_EQ(t.s.data[4], '\0');
  idl_string_copy(&t.s, "xyz", 3);
  EXPECT_EQ(text(t.s), "xyz");
  EXPECT_EQ(t.s.data[3], '\0');
  idl_string_clear(&t.s);
  EXPECT_EQ(t.s.len, 0u);
  // Clearing only empties the text; the block and its capacity of 7 stay for reuse.
  EXPECT_EQ(t.s.capacity, 7u);

  // Copy into a caller's stack buffer wrapped as a view.
  char buf[4];
  // The capacity of 4 is exactly "abc" plus its terminator, so the copy fits without growing. The
  // last field marks a view, which does not own the stack buffer.
  idl_string v{buf, 0, sizeof buf, 1};
  idl_string_copy(&v, "abc", 3);
  EXPECT_STREQ(buf, "abc");
}

TEST(IdlString, SetBlanksALineKeepingItsBreak) {
  char line[] = "  x\nrest";
  // The length of 4 covers "  x\n" and stops before "rest". The 'x' turns into a space, while the
  // line feed and the text beyond the view stay as they were.
  idl_string v{line, 4, IDL_STRING_VIEW_CAPACITY, 1};
  idl_string_set(&v);
  EXPECT_STREQ(line, "   \nrest");
}

TEST(IdlString, NewStrings) {
  Owned s("abcdef", 7);
  Owned tail(idl_string_divide(&s.s, 2));
  EXPECT_EQ(text(tail.s), "cdef");
  // The tail gets a block of its own with 4 bytes plus the terminator, and the source is cut and
  // terminated at the split point.
  EXPECT_EQ(tail.s.capacity, 5u);
  EXPECT_EQ(text(s.s), "ab");
  EXPECT_EQ(s.s.data[2], '\0');

  Owned empty("", 1);
  Owned file(idl_string_strdup("x.idl", 5));
  Owned p1(idl_string_concat_path(&empty.s, &file.s));
  // The separator is added without looking at the directory: an empty one gives a leading slash,
  // and "a/" below gives a double slash.
  EXPECT_EQ(text(p1.s), "/x.idl");
  Owned dir(idl_string_strdup("/usr/include", 12));
  Owned p2(idl_string_concat_path(&dir.s, &file.s));
  EXPECT_EQ(text(p2.s), "/usr/include/x.idl");
  // Both lengths plus two bytes, one for the separator and one for the terminator: 12 + 5 + 2 =
  // 19.
  EXPECT_EQ(p2.s.capacity, 12u + 5u + 2u);
  Owned slash(idl_string_strdup("a/", 2));
  Owned p3(idl_string_concat_path(&slash.s, &file.s));
  EXPECT_EQ(text(p3.s), "a//x.idl");

  Owned mixed(idl_string_strdup("a1_b\xe9Z", 6));
  Owned up(idl_string_upper(&mixed.s));
  Owned low(idl_string_lower(&mixed.s));
  // Only ASCII letters change case. The byte 0xe9 passes through both ways, and the source keeps
  // its own text because each result is a new string.
  EXPECT_EQ(text(up.s), "A1_B\xe9Z");
  EXPECT_EQ(text(low.s), "a1_b\xe9z");
  EXPECT_EQ(up.s.capacity, 7u);
  EXPECT_EQ(text(mixed.s), "a1_b\xe9Z");
}

TEST(IdlString, Lstrip) {
  Owned blanks("   ", 4);
  idl_string v = idl_string_lstrip(&blanks.s);
  EXPECT_EQ(v.len, 0u);
  // With nothing but blanks the view is empty and points at the terminator, 3 bytes in. It shares
  // the source's block, so it is not freed here and must not outlive the source.
  EXPECT_EQ(v.data, blanks.s.data + 3);
  EXPECT_EQ(v.view, 1);
  EXPECT_EQ(v.capacity, IDL_STRING_VIEW_CAPACITY);

  Owned none("", 1);
  v = idl_string_lstrip(&none.s);
  EXPECT_EQ(v.len, 0u);
  EXPECT_EQ(v.data, none.s.data);

  Owned mixed(" \t\r\n\v\fab c", 11);
  v = idl_string_lstrip(&mixed.s);
  EXPECT_EQ(text(v), "ab c");
}

TEST(IdlString, TokenWalks) {
  Owned lines("a\nb", 4);
  uint64_t pos = 0;
  // This walk keeps its place in `pos` and returns the last piece even without a delimiter. At the
  // end it returns null data and leaves `pos` at the length, 3.
  idl_string t = idl_string_token_by_char2(&lines.s, '\n', &pos);
  EXPECT_EQ(text(t), "a\n");
  EXPECT_EQ(t.view, 1);
  t = idl_string_token_by_char2(&lines.s, '\n', &pos);
  EXPECT_EQ(text(t), "b");
  EXPECT_EQ(pos, 3u);
  t = idl_string_token_by_char2(&lines.s, '\n', &pos);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(pos, 3u);

  Owned carets("x^y^z", 6);
  idl_string rest{};
  // This walk keeps its place in `rest`, and a null source means carry on from there. Unlike the
  // walk above, a last piece without a delimiter ("z") is not returned. `rest` has length 0
  // although text follows, so its length cannot tell whether the walk is done.
  t = idl_string_token_by_char(&carets.s, '^', &rest);
  EXPECT_EQ(text(t), "x^");
  EXPECT_EQ(rest.len, 0u);
  EXPECT_EQ(rest.capacity, IDL_STRING_VIEW_CAPACITY);
  t = idl_string_token_by_char(nullptr, '^', &rest);
  EXPECT_EQ(text(t), "y^");
  char *before = rest.data;
  t = idl_string_token_by_char(nullptr, '^', &rest);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(rest.data, before);  // untouched when no delimiter follows
}

TEST(IdlString, AllocationFailures) {
  // Declared before the strings, so it is destroyed after them and they are still freed while its
  // hooks are installed.
  FailingAllocator hooks;
  Owned s("abc", 4);
  char *block = s.s.data;
  // From here each edit needs more than the 4 bytes of "abc" and its terminator, so each must
  // allocate and fail. The block, text and capacity must come out unchanged.
  g_fail = true;
  EXPECT_FALSE(idl_string_append_char(&s.s, 'd'));
  EXPECT_FALSE(idl_string_append_string(&s.s, "de", 2));
  EXPECT_FALSE(idl_string_append_format(&s.s, "%d", 12345));
  EXPECT_FALSE(idl_string_insert(&s.s, 1, "zz", 2));
  EXPECT_FALSE(idl_string_overwrite(&s.s, 0, 1, "zz", 2));
  EXPECT_FALSE(idl_string_try_grow(&s.s, 1));
  EXPECT_EQ(s.s.data, block);
  EXPECT_EQ(text(s.s), "abc");
  EXPECT_EQ(s.s.capacity, 4u);

  idl_string d = idl_string_divide(&s.s, 1);
  EXPECT_EQ(d.data, nullptr);
  EXPECT_EQ(d.capacity, 0u);
  EXPECT_EQ(text(s.s), "abc");  // left whole
  EXPECT_EQ(idl_string_strdup("x", 1).data, nullptr);
  EXPECT_EQ(idl_string_upper(&s.s).data, nullptr);
  EXPECT_EQ(idl_string_concat_path(&s.s, &s.s).data, nullptr);
  EXPECT_EQ(idl_string_create(16), nullptr);
  // Allocation works again, so the next two failures come from the size arithmetic: length 3 plus
  // a count near the 64-bit maximum does not fit.
  g_fail = false;

  // Sizes that do not fit 64 bits fail instead of wrapping.
  EXPECT_FALSE(idl_string_try_grow(&s.s, UINT64_MAX - 1));
  EXPECT_FALSE(idl_string_append_set(&s.s, 'x', UINT64_MAX));
  EXPECT_EQ(text(s.s), "abc");
}

}  // namespace
