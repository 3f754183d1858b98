// Array list and sorted array list: growth, positional edges, sorted order with
// equal elements, iteration, and failed growth.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "test_pn_pool.h"

namespace {

using korvo::test::n;
using korvo::test::w;

// The 32-bit element types look at the low half only, so a word with a tag in
// its high half is an element equal to the plain value yet distinguishable.
void *tagged(uint32_t value, uint32_t tag) {
  // The tag fills the upper 32 bits, so tagged(2, 1) is the word 0x0000000100000002: an INT32 list
  // compares it as 2, while a comparison of the pointers still sees the tag.
  return reinterpret_cast<void *>((uint64_t(tag) << 32) | value);
}

// Copies the first size slots, reading each pointer-sized slot as an integer; slots between size
// and capacity are left out. Suits lists whose elements are the 64-bit values themselves.
std::vector<int64_t> contents(const pn_arraylist *l) {
  return std::vector<int64_t>(reinterpret_cast<int64_t *>(l->array), reinterpret_cast<int64_t *>(l->array) + l->size);
}

TEST(PnArrayList, CapacityAndGrowth) {
  pn_arraylist *l = pn_arraylist_create(PN_TYPE_INT64, 0, 0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->capacity, 1u);
  uint64_t seen[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(l->add(l, w(i)), 1);
    // Read after each add, this shows that the array grows only when an add finds it full: the
    // third add takes it from 2 to 4, and the fourth fits without growth.
    seen[i] = l->capacity;
  }
  EXPECT_EQ(seen[0], 1u);
  EXPECT_EQ(seen[1], 2u);
  EXPECT_EQ(seen[2], 4u);
  EXPECT_EQ(seen[3], 4u);
  pn_arraylist_destroy(l);

  EXPECT_EQ(pn_sortedarraylist_create(PN_TYPE_INT64, 0, 0), nullptr);
  pn_sortedarraylist *s = pn_sortedarraylist_create(PN_TYPE_INT64, 0, 1);
  ASSERT_NE(s, nullptr);
  std::vector<uint64_t> capacities;
  for (int i = 0; i < 26; ++i) {
    ASSERT_EQ(s->add(s, w(100 - i)), 1);
    if (capacities.empty() || capacities.back() != s->capacity) capacities.push_back(s->capacity);
  }
  // Each step is the old capacity plus its half, rounded down, plus one: 7 + 3 + 1 = 11, then 11 +
  // 5 + 1 = 17. The 26 adds just fill the last one.
  EXPECT_EQ(capacities, (std::vector<uint64_t>{1, 2, 4, 7, 11, 17, 26}));
  pn_sortedarraylist_destroy(s);
  pn_arraylist_destroy(nullptr);
}

TEST(PnArrayList, PositionalEdges) {
  pn_arraylist *l = pn_arraylist_create(PN_TYPE_INT64, 0, 2);
  ASSERT_NE(l, nullptr);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(l->add(l, w(i * 10)), 1);
  // add_at takes positions 0 to size, so with three elements 3 is the last valid one.
  EXPECT_EQ(l->add_at(l, 4, w(99)), 0);  // size + 1
  EXPECT_EQ(l->add_at(l, -1, w(99)), 0);
  ASSERT_EQ(l->add_at(l, 3, w(40)), 1);  // size: appends
  ASSERT_EQ(l->add_at(l, 0, w(0)), 1);
  ASSERT_EQ(l->add_at(l, 2, w(15)), 1);
  EXPECT_EQ(contents(l), (std::vector<int64_t>{0, 10, 15, 20, 30, 40}));
  EXPECT_EQ(l->get(l, 6), nullptr);
  EXPECT_EQ(l->get(l, -1), nullptr);
  EXPECT_EQ(l->set(l, 6, w(1)), nullptr);
  EXPECT_EQ(l->remove_at(l, 6), nullptr);
  EXPECT_EQ(n(l->set(l, 1, w(11))), 10);
  EXPECT_EQ(n(l->remove_at(l, 0)), 0);
  EXPECT_EQ(l->index_of(l, w(30)), 3);
  EXPECT_EQ(l->index_of(l, w(31)), -1);
  EXPECT_TRUE(l->contains(l, w(40)));
  EXPECT_EQ(n(l->get_by_element(l, w(40))), 40);
  EXPECT_EQ(l->get_by_element(l, w(41)), nullptr);
  EXPECT_EQ(l->remove(l, w(15)), 1);
  EXPECT_EQ(l->remove(l, w(15)), 0);
  EXPECT_EQ(contents(l), (std::vector<int64_t>{11, 20, 30, 40}));
  uint64_t capacity = l->capacity;
  l->clear(l);
  EXPECT_TRUE(l->is_empty(l));
  EXPECT_EQ(l->capacity, capacity);
  pn_arraylist_destroy(l);
}

TEST(PnSortedArrayList, EqualElementsKeepInsertionOrder) {
  pn_sortedarraylist *s = pn_sortedarraylist_create(PN_TYPE_INT32, 0, 2);
  ASSERT_NE(s, nullptr);
  for (uint32_t v : {3u, 1u, 2u}) ASSERT_EQ(s->add(s, tagged(v, 0)), 1);
  ASSERT_EQ(s->add(s, tagged(2, 1)), 1);
  ASSERT_EQ(s->add(s, tagged(2, 2)), 1);  // 1, 2, 2, 3 + another 2 -> position 3
  // Comparing the pointers tells the three 2s apart: tags 0, 1, 2 in that order mean a new element
  // goes behind its equals.
  EXPECT_EQ(s->array[1], tagged(2, 0));
  EXPECT_EQ(s->array[2], tagged(2, 1));
  EXPECT_EQ(s->array[3], tagged(2, 2));
  EXPECT_EQ(s->array[4], tagged(3, 0));
  EXPECT_EQ(s->index_of(s, w(2)), 3);  // the last of the equal run
  EXPECT_EQ(s->index_of(s, w(5)), -1);
  // Placing by position could break the sorted order, so both calls are refused even for a valid
  // position and leave the list unchanged.
  EXPECT_EQ(s->set(s, 0, w(9)), nullptr);
  EXPECT_EQ(s->add_at(s, 0, w(0)), 0);
  EXPECT_EQ(s->array[0], tagged(1, 0));
  // Takes out one of the three 2s, not the whole run; 3 moves from position 4 to 3.
  EXPECT_EQ(s->remove(s, w(2)), 1);
  EXPECT_EQ(s->size, 4u);
  EXPECT_EQ(s->array[3], tagged(3, 0));
  EXPECT_EQ(s->remove(s, w(7)), 0);
  pn_sortedarraylist_destroy(s);
}

TEST(PnSortedArrayList, MatchesStableSortOnRandomInput) {
  std::mt19937 rng(7);
  pn_sortedarraylist *s = pn_sortedarraylist_create(PN_TYPE_INT32, 0, 1);
  ASSERT_NE(s, nullptr);
  std::vector<void *> ref;
  auto low = [](void *e) { return int32_t(uint32_t(reinterpret_cast<uintptr_t>(e))); };
  for (uint32_t i = 0; i < 600; ++i) {
    // Only 41 values, -20 to 20, over 600 adds force runs of equal elements, and the step number
    // as tag makes each word unique, so the final comparison also checks the order within a run.
    void *e = tagged(uint32_t(int32_t(rng() % 41) - 20), i);
    ASSERT_EQ(s->add(s, e), 1);
    auto at = std::upper_bound(ref.begin(), ref.end(), e, [&](void *a, void *b) { return low(a) < low(b); });
    ref.insert(at, e);
  }
  ASSERT_EQ(std::vector<void *>(s->array, s->array + s->size), ref);
  pn_sortedarraylist_destroy(s);
}

TEST(PnArrayList, IteratorAddAndRemove) {
  pn_arraylist *l = pn_arraylist_create(PN_TYPE_INT64, 0, 1);
  ASSERT_NE(l, nullptr);
  for (int i = 0; i < 5; ++i) l->add(l, w(i));
  pn_iterator it;
  const pn_iterator_ops *ops = l->iterator;
  ops->init(&it, l);
  EXPECT_EQ(ops->remove(&it), nullptr);  // nothing returned yet
  std::vector<int64_t> visited;
  while (ops->has_next(&it)) {
    int64_t v = n(ops->next(&it));
    visited.push_back(v);
    if (v == 1) {
      // 100 goes in behind the element just returned, and the iterator steps over it: visited has
      // no 100.
      ASSERT_EQ(ops->add(&it, w(100)), 1);  // lands at position 2
    }
    if (v == 3) {
      // Removal closes the gap under the iterator, whose position must step back with it, or 4
      // would be skipped.
      ASSERT_EQ(n(ops->remove(&it)), 3);
    }
  }
  EXPECT_EQ(visited, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(contents(l), (std::vector<int64_t>{0, 1, 100, 2, 4}));
  EXPECT_EQ(ops->next(&it), nullptr);

  // The sorted list's iterator inserts in order and keeps its position.
  pn_sortedarraylist *s = pn_sortedarraylist_create(PN_TYPE_INT64, 0, 4);
  for (int i : {10, 20, 30}) s->add(s, w(i));
  s->iterator->init(&it, s);
  EXPECT_EQ(n(s->iterator->next(&it)), 10);
  // 25 goes to its sorted place between 20 and 30, not behind the 10 just returned, so the walk
  // still meets it.
  ASSERT_EQ(s->iterator->add(&it, w(25)), 1);
  EXPECT_EQ(n(s->iterator->next(&it)), 20);
  EXPECT_EQ(n(s->iterator->next(&it)), 25);
  pn_sortedarraylist_destroy(s);
  pn_arraylist_destroy(l);
}

using PnArrayListMemory = korvo::test::CountingPool;

TEST_F(PnArrayListMemory, FailedGrowthLeavesTheListAsItWas) {
  EXPECT_EQ(pn_arraylist_create(PN_TYPE_INT64, 5, 1), nullptr);  // no such allocator
  fail_after(1);                                                 // the record, not the array
  EXPECT_EQ(pn_arraylist_create(PN_TYPE_INT64, korvo::test::kPool, 1), nullptr);
  never_fail();
  for (bool sorted : {false, true}) {
    pn_arraylist *l = sorted ? pn_sortedarraylist_create(PN_TYPE_INT64, korvo::test::kPool, 2)
                             : pn_arraylist_create(PN_TYPE_INT64, korvo::test::kPool, 2);
    ASSERT_NE(l, nullptr);
    // Two elements fill the capacity of 2, so the next add has to allocate.
    l->add(l, w(1));
    l->add(l, w(2));
    fail_after(0);
    EXPECT_EQ(l->add(l, w(3)), 0);
    // The sorted list refuses add_at in any case, so only the plain list can show a failed growth
    // here.
    if (!sorted) {
      EXPECT_EQ(l->add_at(l, 0, w(3)), 0);
    }
    never_fail();
    EXPECT_EQ(contents(l), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(l->capacity, 2u);
    EXPECT_EQ(l->add(l, w(3)), 1);
    pn_arraylist_destroy(l);
  }
}

}  // namespace
