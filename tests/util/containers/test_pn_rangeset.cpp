// Range set: merging, splitting, window limits, completeness, the missing-number
// bitmaps, a randomized check against a plain set, and failed allocations.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_pn_pool.h"

namespace {

using korvo::test::w;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// The ranges, checked to be sorted, disjoint and non-touching.
Ranges ranges(const pn_rangeset *s) {
  Ranges out;
  pn_iterator it;
  const pn_iterator_ops *ops = s->ranges->iterator;
  ops->init(&it, s->ranges);
  while (ops->has_next(&it)) {
    auto *r = static_cast<pn_range *>(ops->next(&it));
    EXPECT_LE(r->first, r->last);
    if (!out.empty()) {
      // Ranges that touch must have been merged, so at least one number is missing between two
      // neighbours: after [1, 2] the next may start at 4 but not at 3. The sum is formed only when
      // another range follows, so a last range ending at INT64_MAX does not overflow it.
      EXPECT_GE(r->first, out.back().second + 2);
    }
    out.emplace_back(r->first, r->last);
  }
  // size counts ranges, not numbers: 1, 2 and 4 give a size of 2.
  EXPECT_EQ(out.size(), s->size);
  return out;
}

// Adds the numbers one at a time, so merging by add is exercised as well. The caller destroys the
// set.
pn_rangeset *make(int64_t low, int64_t high, std::initializer_list<int64_t> present, uint32_t pool = 0) {
  pn_rangeset_window window{low, high};
  pn_rangeset *s = pn_rangeset_create(pool, &window);
  for (int64_t v : present) s->add(s, w(v));
  return s;
}

TEST(PnRangeSet, AddWithinAWindow) {
  pn_rangeset *s = make(1, 4, {1, 2, 4});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ranges(s), (Ranges{{1, 2}, {4, 4}}));
  EXPECT_FALSE(s->is_complete(s));
  // The three refusals have two causes: 0 and 5 lie outside the window, and 2 is already present.
  EXPECT_EQ(s->add(s, w(0)), 0);
  EXPECT_EQ(s->add(s, w(5)), 0);
  EXPECT_EQ(s->add(s, w(2)), 0);
  EXPECT_FALSE(s->contains(s, w(3)));
  EXPECT_FALSE(s->contains(s, w(5)));
  // 3 closes the gap between [1, 2] and [4, 4], so two ranges become one and size drops from 2 to
  // 1.
  EXPECT_EQ(s->add(s, w(3)), 1);
  EXPECT_EQ(ranges(s), (Ranges{{1, 4}}));
  EXPECT_TRUE(s->is_complete(s));
  EXPECT_EQ(s->size, 1u);
  // is_complete2 takes its own upper bound in place of the window's high end; here 1 to 3 must be
  // present.
  EXPECT_TRUE(s->is_complete2(s, 3));
  s->clear(s);
  EXPECT_TRUE(s->is_empty(s));
  EXPECT_FALSE(s->is_complete2(s, 1));
  // clear drops the ranges but keeps the window.
  EXPECT_EQ(s->window.high, 4);
  pn_rangeset_destroy(s);
  pn_rangeset_destroy(nullptr);
}

TEST(PnRangeSet, RemoveSplitsAndTrims) {
  pn_rangeset *s = pn_rangeset_create(0, nullptr);
  ASSERT_NE(s, nullptr);
  pn_range all{1, 10};
  ASSERT_EQ(s->add_range(s, &all), 1);
  // Removing a number inside a range splits it in two, while removing the first or last number
  // only trims it.
  EXPECT_EQ(s->remove(s, w(5)), 1);
  EXPECT_EQ(ranges(s), (Ranges{{1, 4}, {6, 10}}));
  EXPECT_EQ(s->remove(s, w(1)), 1);
  EXPECT_EQ(s->remove(s, w(10)), 1);
  EXPECT_EQ(ranges(s), (Ranges{{2, 4}, {6, 9}}));
  EXPECT_EQ(s->remove(s, w(5)), 0);
  // This splits [2, 4] into [2, 2] and [4, 4]; removing 2 next then takes away the whole first
  // piece.
  EXPECT_EQ(s->remove(s, w(3)), 1);
  EXPECT_EQ(s->remove(s, w(2)), 1);
  EXPECT_EQ(ranges(s), (Ranges{{4, 4}, {6, 9}}));
  EXPECT_EQ(s->remove(s, w(4)), 1);  // a single-number range goes
  EXPECT_EQ(ranges(s), (Ranges{{6, 9}}));
  EXPECT_FALSE(s->is_complete(s));  // no window: never complete
  pn_rangeset_destroy(s);
}

TEST(PnRangeSet, AddRangeMerges) {
  pn_rangeset *s = pn_rangeset_create(0, nullptr);
  ASSERT_NE(s, nullptr);
  pn_range r{1, 4};
  ASSERT_EQ(s->add_range(s, &r), 1);
  // 5 is the number right after 4, so the ranges touch and merge although they share no number.
  // The next range, ending at 0, does the same from below.
  r = {5, 9};
  ASSERT_EQ(s->add_range(s, &r), 1);
  EXPECT_EQ(ranges(s), (Ranges{{1, 9}}));
  r = {-3, 0};
  ASSERT_EQ(s->add_range(s, &r), 1);
  EXPECT_EQ(ranges(s), (Ranges{{-3, 9}}));
  r = {20, 30};
  s->add_range(s, &r);
  r = {40, 50};
  s->add_range(s, &r);
  r = {12, 12};
  s->add_range(s, &r);
  EXPECT_EQ(ranges(s), (Ranges{{-3, 9}, {12, 12}, {20, 30}, {40, 50}}));
  r = {11, 39};  // touches 9? no; absorbs 12, 20-30 and touches 40-50
  ASSERT_EQ(s->add_range(s, &r), 1);
  EXPECT_EQ(ranges(s), (Ranges{{-3, 9}, {11, 50}}));
  // The ranges at both limits of int64_t are there for the neighbour tests: one below INT64_MIN or
  // one above INT64_MAX cannot be represented.
  r = {INT64_MIN, INT64_MIN + 1};
  ASSERT_EQ(s->add_range(s, &r), 1);
  r = {60, INT64_MAX};
  ASSERT_EQ(s->add_range(s, &r), 1);
  EXPECT_EQ(s->add(s, w(INT64_MAX)), 0);
  // INT64_MIN + 2 directly follows the first range and extends it, whereas INT64_MAX just above
  // was already covered.
  EXPECT_EQ(s->add(s, w(INT64_MIN + 2)), 1);
  EXPECT_EQ(ranges(s), (Ranges{{INT64_MIN, INT64_MIN + 2}, {-3, 9}, {11, 50}, {60, INT64_MAX}}));
  // A range whose first is above its last is refused, as are null arguments.
  r = {5, 4};
  EXPECT_EQ(s->add_range(s, &r), 0);
  EXPECT_EQ(s->add_range(s, nullptr), 0);
  EXPECT_EQ(s->add_range(nullptr, &r), 0);
  pn_rangeset_destroy(s);

  pn_rangeset *win = make(10, 20, {});
  r = {0, 12};
  ASSERT_EQ(win->add_range(win, &r), 1);  // clamped to the window
  r = {30, 40};
  EXPECT_EQ(win->add_range(win, &r), 0);  // nothing left after clamping
  // Clamping cuts this to [18, 20], as it cut [0, 12] to [10, 12]. The numbers 13 to 17 stay
  // missing, so the two do not merge.
  r = {18, 99};
  ASSERT_EQ(win->add_range(win, &r), 1);
  EXPECT_EQ(ranges(win), (Ranges{{10, 12}, {18, 20}}));
  pn_rangeset_destroy(win);
}

// One row of the bitmap table: the set to build, the from_first argument, and the expected
// results. base is the number that bit 0 stands for, and count is how many numbers the bitmap
// describes.
struct BitmapCase {
  const char *name;
  int64_t low, high;
  std::vector<int64_t> present;
  // With false the bitmap runs to the window's high end. With true and numbers present it ends at
  // the last one held: for 3 and 6 it covers 3 to 6, a count of 4.
  bool from_first;
  int64_t base;
  uint32_t word0;
  uint32_t count;
};

TEST(PnRangeSet, Bitmap) {
  // Bit 0 is the top bit of a word and a 1 marks a missing number. In "head missing", 3 and 6 of 1
  // to 8 are present, which gives 1101 1011, or 0xDB; the bits past the count stay 1. When the
  // head is present, the base is the last number of the first range, so bit 0 is 0.
  const BitmapCase cases[] = {
      {"head present", 1, 8, {1, 2, 3, 6}, false, 3, 0x6FFFFFFF, 6},
      {"head missing", 1, 8, {3, 6}, false, 1, 0xDBFFFFFF, 8},
      {"complete", 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}, false, 9, 0, 0},
      {"complete from first", 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 0, 0},
      {"empty", 1, 8, {}, false, 1, 0xFFFFFFFF, 8},
      {"empty from first", 1, 8, {}, true, 0, 0xFFFFFFFF, 8},
      {"from first", 1, 8, {3, 6}, true, 3, 0x6FFFFFFF, 4},
  };
  for (const BitmapCase &c : cases) {
    pn_rangeset_window window{c.low, c.high};
    pn_rangeset *s = pn_rangeset_create(0, &window);
    for (int64_t v : c.present) s->add(s, w(v));
    // The pattern makes writes visible: with a bit count of 32 only the first word may change. The
    // base likewise starts at a value that no row expects.
    uint32_t bits[2] = {0x12345678, 0x12345678};
    int64_t base = -99;
    uint32_t count = s->bitmap(s, &base, bits, 32, c.from_first);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    // The two complete rows have a count of 0, and for them the content of the word is left
    // unchecked.
    if (c.count != 0 || c.present.empty()) {
      EXPECT_EQ(bits[0], c.word0) << c.name;
    }
    EXPECT_EQ(bits[1], 0x12345678u) << c.name << ": wrote past bit_count";
    pn_rangeset_destroy(s);
  }
}

TEST(PnRangeSet, BitmapSpansWordsAndBounds) {
  // The ranges are [1, 2], [40, 41] and [70, 70]. From base 2 up to 100 there are 99 numbers, so a
  // limit of 64 bits caps the count at 64 and covers 2 to 65, which leaves 70 out.
  pn_rangeset *s = make(1, 100, {1, 2, 40, 41, 70});
  uint32_t bits[3];
  int64_t base = 0;
  // Base 2 (last of the first range): present 2, 40, 41 -> bits 0, 38, 39.
  ASSERT_EQ(s->bitmap(s, &base, bits, 64, false), 64u);
  EXPECT_EQ(base, 2);
  EXPECT_EQ(bits[0], 0x7FFFFFFFu);
  EXPECT_EQ(bits[1], 0xFCFFFFFFu);  // bits 38 and 39 are bits 6 and 7 of word 1
  // bitmap2 bounded at 41: the range 70 is ignored and 41 is the upper end.
  base = 0;
  // From 2 to 41 there are 40 numbers. The third word lies wholly past that count and is still
  // filled with ones.
  ASSERT_EQ(s->bitmap2(s, &base, bits, 96, false, 41), 40u);
  EXPECT_EQ(base, 2);
  EXPECT_EQ(bits[1], 0xFCFFFFFFu);
  EXPECT_EQ(bits[2], 0xFFFFFFFFu);
  EXPECT_FALSE(s->is_complete2(s, 3));
  EXPECT_TRUE(s->is_complete2(s, 2));
  // Nothing is missing up to the bound, so the count is 0 and the base is the number after it, 3.
  ASSERT_EQ(s->bitmap2(s, &base, bits, 32, false, 2), 0u);  // complete up to 2
  EXPECT_EQ(base, 3);
  // A bit count that is not a whole number of words writes whole words only.
  bits[1] = 0x55555555;
  // 40 bits hold one whole word, so bits[1] must keep its value.
  s->bitmap(s, &base, bits, 40, false);
  EXPECT_EQ(bits[1], 0x55555555u);
  EXPECT_EQ(s->bitmap(s, &base, bits, 0, false), 0u);
  EXPECT_EQ(s->bitmap(s, nullptr, bits, 32, false), 0u);
  pn_rangeset_destroy(s);
}

TEST(PnRangeSet, RandomOperationsMatchAPlainSet) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(5);
  pn_rangeset *s = make(-50, 50, {});
  std::set<int64_t> ref;
  for (int step = 0; step < 5000; ++step) {
    // The draw gives -60 to 60, ten numbers beyond the window on each side.
    int64_t v = int64_t(rng() % 121) - 60;  // also outside the window
    bool inside = v >= -50 && v <= 50;
    switch (rng() % 3) {
      case 0:
        // The model is read before it is updated: add answers 1 only for a number inside the
        // window that was absent.
        ASSERT_EQ(s->add(s, w(v)), inside && !ref.count(v) ? 1 : 0);
        if (inside) ref.insert(v);
        break;
      case 1:
        ASSERT_EQ(s->remove(s, w(v)), ref.count(v) ? 1 : 0);
        ref.erase(v);
        break;
      default: {
        int64_t last = v + int64_t(rng() % 8);
        pn_range r{v, last};
        // Tells whether anything is left of the range after clamping. Unlike add, add_range
        // answers 1 even if all of those numbers were already present.
        bool any = std::max<int64_t>(v, -50) <= std::min<int64_t>(last, 50);
        ASSERT_EQ(s->add_range(s, &r), any ? 1 : 0);
        for (int64_t x = std::max<int64_t>(v, -50); x <= std::min<int64_t>(last, 50); ++x) ref.insert(x);
      }
    }
    std::set<int64_t> got;
    for (auto [first, last] : ranges(s))
      for (int64_t x = first; x <= last; ++x) got.insert(x);
    // Expanding the ranges compares the numbers held; the call to ranges also checks at each step
    // that they are sorted and merged.
    ASSERT_EQ(got, ref) << "step " << step;
    // The window from -50 to 50 holds 101 numbers.
    ASSERT_EQ(s->is_complete(s), ref.size() == 101u);
  }
  pn_rangeset_destroy(s);
}

TEST(PnRangeSet, DumpAndElementType) {
  pn_rangeset *s = make(1, 8, {1, 2, 5});
  testing::internal::CaptureStdout();
  s->dump(s);
  std::string out = testing::internal::GetCapturedStdout();
  char head[64];
  // The dump prints the set's address, which changes between runs, so the expected first line is
  // built from the same pointer.
  std::snprintf(head, sizeof head, "Rangeset@%p\n", static_cast<void *>(s));
  EXPECT_EQ(out, std::string(head) +
                     "* is complete:    false\n"
                     "* expected range: [1 ~ 8]\n"
                     "* range list:     [1 ~ 2] [5 ~ 5] \n");
  pn_rangeset *t = make(1, 8, {});
  // Hash, equality and order of a set as an element come from user_data, not from its ranges: the
  // hash is 7, and 7 sorts before 9.
  s->user_data = w(7);
  t->user_data = w(9);
  EXPECT_EQ(rangeset_hash(s), 7u);
  EXPECT_FALSE(rangeset_equals(s, t));
  EXPECT_EQ(rangeset_compare(s, t), -1);
  pn_rangeset_destroy(s);
  pn_rangeset_destroy(t);
}

using PnRangeSetMemory = korvo::test::CountingPool;

TEST_F(PnRangeSetMemory, FailuresChangeNothing) {
  // Budgets of 0, 1 and 2 make the first, second and third allocation fail in turn. The fixture's
  // count of live blocks shows whether the earlier ones were given back.
  for (int64_t budget = 0; budget < 3; ++budget) {
    fail_after(budget);
    EXPECT_EQ(pn_rangeset_create(korvo::test::kPool, nullptr), nullptr);
  }
  never_fail();
  // A window of 0 to 0 sets no limit: 1, 2, 3 and 7 are all accepted.
  pn_rangeset *s = make(0, 0, {1, 2, 3, 7}, korvo::test::kPool);
  ASSERT_NE(s, nullptr);
  fail_after(0);
  EXPECT_EQ(s->remove(s, w(2)), 0);  // the split needs a new range
  // 5 touches neither [1, 3] nor [7, 7], and 10 to 12 touches nothing either, so both need a new
  // range and fail without one.
  EXPECT_EQ(s->add(s, w(5)), 0);
  pn_range r{10, 12};
  EXPECT_EQ(s->add_range(s, &r), 0);
  never_fail();
  EXPECT_EQ(ranges(s), (Ranges{{1, 3}, {7, 7}}));
  pn_rangeset_destroy(s);
}

}  // namespace
