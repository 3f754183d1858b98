// Hash map and hash set: sizing and growth points, put/update semantics, views
// with removal, text keys, and failed allocations.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_pn_pool.h"

namespace {

using korvo::test::n;
using korvo::test::w;

// Every key the entry view yields, checked against the key and value views.
std::map<int64_t, int64_t> entries(pn_hashmap *m) {
  std::map<int64_t, int64_t> out;
  pn_iterator it;
  const pn_iterator_ops *ops = m->entry_view->iterator;
  ops->init(&it, m->entry_view);
  while (ops->has_next(&it)) {
    auto *e = static_cast<pn_map_entry *>(ops->next(&it));
    EXPECT_TRUE(out.emplace(n(e->key), n(e->value)).second) << "key seen twice";
  }
  EXPECT_EQ(out.size(), m->size);
  std::vector<int64_t> keys, values;
  for (pn_map_view *v : {m->key_view, m->value_view}) {
    v->iterator->init(&it, v);
    while (v->iterator->has_next(&it)) (v == m->key_view ? keys : values).push_back(n(v->iterator->next(&it)));
  }
  EXPECT_EQ(keys.size(), out.size());
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) EXPECT_EQ(out[keys[i]], values[i]);
  return out;
}

TEST(PnHashMap, SizingAndGrowthPoints) {
  pn_hashmap *big = pn_hashmap_create(PN_TYPE_STRING, 0, 10);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->bucket_count, 16u);
  EXPECT_EQ(big->threshold, 12u);
  pn_hashmap_destroy(big);
  pn_hashmap *zero = pn_hashmap_create(PN_TYPE_STRING, 0, 0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->bucket_count, 1u);
  EXPECT_EQ(zero->threshold, 0u);
  pn_hashmap_destroy(zero);

  // From capacity 1: the 1st put grows to 2 buckets, the 2nd to 4, the 4th to 8,
  // the 7th to 16.
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_INT64, 0, 1);
  ASSERT_NE(m, nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> after;
  for (int i = 1; i <= 13; ++i) {
    ASSERT_EQ(m->put(m, w(i), w(-i)), 1);
    after.emplace_back(m->bucket_count, m->threshold);
  }
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(after[0], P(2, 1));
  EXPECT_EQ(after[1], P(4, 3));
  EXPECT_EQ(after[2], P(4, 3));
  EXPECT_EQ(after[3], P(8, 6));
  EXPECT_EQ(after[5], P(8, 6));
  EXPECT_EQ(after[6], P(16, 12));
  EXPECT_EQ(after[11], P(16, 12));
  EXPECT_EQ(after[12], P(32, 24));
  std::map<int64_t, int64_t> expected;
  for (int i = 1; i <= 13; ++i) expected[i] = -i;
  EXPECT_EQ(entries(m), expected);
  pn_hashmap_destroy(m);
}

TEST(PnHashMap, PutUpdateRemove) {
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_INT64, 0, 4);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->is_empty(m));
  ASSERT_EQ(m->put(m, w(1), w(10)), 1);
  EXPECT_EQ(m->put(m, w(1), w(11)), 0);  // no replacement
  EXPECT_EQ(n(m->get(m, w(1))), 10);
  EXPECT_EQ(m->update(m, w(2), w(20)), 0);  // absent: nothing inserted
  EXPECT_FALSE(m->contains_key(m, w(2)));
  EXPECT_EQ(m->update(m, w(1), w(12)), 1);
  EXPECT_EQ(n(m->get(m, w(1))), 12);
  EXPECT_TRUE(m->contains_value(m, w(12)));
  EXPECT_FALSE(m->contains_value(m, w(10)));
  EXPECT_EQ(n(m->get_key(m, w(1))), 1);
  EXPECT_EQ(m->get(m, w(3)), nullptr);
  EXPECT_EQ(m->get_key(m, w(3)), nullptr);
  EXPECT_EQ(n(m->remove(m, w(1))), 12);
  EXPECT_EQ(m->remove(m, w(1)), nullptr);
  EXPECT_TRUE(m->is_empty(m));
  pn_hashmap_destroy(m);
  pn_hashmap_destroy(nullptr);
}

TEST(PnHashMap, TextKeysMatchByContent) {
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_STRING, 0, 64);
  ASSERT_NE(m, nullptr);
  char key[] = "DDS::Topic";
  ASSERT_EQ(m->put(m, key, w(7)), 1);
  std::string probe = "DDS::Topic";
  EXPECT_EQ(n(m->get(m, probe.c_str())), 7);
  EXPECT_EQ(m->get_key(m, probe.c_str()), key);
  EXPECT_EQ(m->put(m, const_cast<char *>(probe.c_str()), w(8)), 0);
  EXPECT_EQ(m->get(m, "DDS::Topid"), nullptr);
  pn_hashmap_destroy(m);
}

TEST(PnHashMap, ViewsRemoveAndClear) {
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_INT64, 0, 8);
  ASSERT_NE(m, nullptr);
  // Keys 1 and 9 share a bucket (8 buckets); 2 and 3 are alone in theirs.
  for (int k : {1, 9, 2, 3}) ASSERT_EQ(m->put(m, w(k), w(k * 10)), 1);
  EXPECT_EQ(n(pn_entry_set_get_first(m->key_view)), 1);
  EXPECT_EQ(n(pn_entry_set_get_first(m->value_view)), 10);
  EXPECT_EQ(n(pn_entry_set_get_first(m->entry_view)), 10);
  EXPECT_EQ(pn_entry_set_get_first(nullptr), nullptr);

  pn_iterator it;
  const pn_iterator_ops *ops = m->value_view->iterator;
  EXPECT_EQ(ops->add, nullptr);
  ops->init(&it, m->value_view);
  EXPECT_EQ(ops->remove(&it), nullptr);  // nothing returned yet
  std::vector<int64_t> removed;
  while (ops->has_next(&it)) {
    int64_t v = n(ops->next(&it));
    if (v == 20 || v == 10) {
      auto *copy = static_cast<pn_map_entry *>(ops->remove(&it));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(n(copy->value), v);
      removed.push_back(n(copy->key));
    }
  }
  EXPECT_EQ(removed, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m->buckets[2], nullptr);  // emptied bucket list is freed
  EXPECT_EQ(entries(m), (std::map<int64_t, int64_t>{{3, 30}, {9, 90}}));

  m->clear(m);
  EXPECT_EQ(m->size, 0u);
  EXPECT_TRUE(entries(m).empty());
  EXPECT_EQ(pn_entry_set_get_first(m->value_view), nullptr);
  ASSERT_EQ(m->put(m, w(9), w(1)), 1);
  EXPECT_EQ(entries(m), (std::map<int64_t, int64_t>{{9, 1}}));
  pn_hashmap_destroy(m);
}

TEST(PnHashMap, RandomOperationsMatchAReferenceMap) {
  std::mt19937_64 rng(11);
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_UINT64, 0, 1);
  ASSERT_NE(m, nullptr);
  std::map<int64_t, int64_t> ref;
  for (int step = 0; step < 4000; ++step) {
    int64_t k = int64_t(rng() % 300) << 20;  // low bits all zero: stresses bucket choice
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_EQ(m->put(m, w(k), w(step)), ref.count(k) ? 0 : 1);
        ref.emplace(k, step);
        break;
      case 2:
        ASSERT_EQ(n(m->remove(m, w(k))), ref.count(k) ? ref[k] : 0);
        ref.erase(k);
        break;
      default:
        ASSERT_EQ(m->update(m, w(k), w(-step)), ref.count(k) ? 1 : 0);
        if (ref.count(k)) ref[k] = -step;
    }
    ASSERT_EQ(m->size, ref.size());
  }
  EXPECT_EQ(entries(m), ref);
  pn_hashmap_destroy(m);
}

TEST(PnHashSet, AddRemoveAndIterate) {
  pn_hashset *s = pn_hashset_create(PN_TYPE_INT32, 0, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 4u);
  EXPECT_EQ(s->add(s, w(5)), 1);
  EXPECT_EQ(s->size, 1u);
  EXPECT_EQ(s->add(s, w(5)), 0);
  EXPECT_EQ(s->size, 1u);
  EXPECT_TRUE(s->contains(s, w(5)));
  EXPECT_EQ(n(s->get(s, w(5))), 5);
  EXPECT_EQ(s->remove(s, w(5)), 1);
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(s->remove(s, w(5)), 0);
  EXPECT_TRUE(s->is_empty(s));

  for (int i = 0; i < 20; ++i) s->add(s, w(i));
  const pn_iterator_ops *ops = s->iterator;
  EXPECT_EQ(ops->add, nullptr);
  pn_iterator it;
  ops->init(&it, s);
  std::set<int64_t> seen;
  while (ops->has_next(&it)) {
    int64_t e = n(ops->next(&it));
    seen.insert(e);
    if (e % 2 == 0) {
      auto *copy = static_cast<pn_map_entry *>(ops->remove(&it));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(n(copy->key), e);
    }
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(s->size, 10u);
  EXPECT_FALSE(s->contains(s, w(4)));
  EXPECT_TRUE(s->contains(s, w(5)));
  ops->init(&it, s);
  while (ops->has_next(&it)) {
    ops->next(&it);
    ops->remove(&it);
  }
  EXPECT_TRUE(s->is_empty(s));
  s->add(s, w(1));
  s->clear(s);
  EXPECT_EQ(s->size, 0u);
  pn_hashset_destroy(s);
  pn_hashset_destroy(nullptr);
}

using PnHashMapMemory = korvo::test::CountingPool;

TEST_F(PnHashMapMemory, FailedPutsLeaveTheMapAsItWas) {
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_INT64, korvo::test::kPool, 4);
  ASSERT_NE(m, nullptr);
  // 6 and 7 change buckets when the map grows to 8 (new lists), 1 stays.
  for (int k : {1, 6, 7}) ASSERT_EQ(m->put(m, w(k), w(k)), 1);
  std::map<int64_t, int64_t> before = entries(m);
  // The 4th put must grow; fail each allocation of the growth (and of the
  // put after it) in turn, until the put goes through.
  int64_t budget = 0;
  for (; budget < 16; ++budget) {
    fail_after(budget);
    const int put = m->put(m, w(4), w(4));
    never_fail();
    if (put == 1) break;
    // A growth that went through before the entry's own allocation failed
    // may stay; the entries never change.
    EXPECT_TRUE(m->bucket_count == 4u || m->bucket_count == 8u) << budget;
    EXPECT_EQ(entries(m), before) << budget;
  }
  EXPECT_GE(budget, 5);  // the bucket array, the two moved entries' lists (record and array each)
  EXPECT_EQ(m->bucket_count, 8u);
  EXPECT_EQ(m->size, 4u);
  // Entry allocation failure on a put that needs no growth.
  fail_after(2);  // key 13's new bucket list (record, array) succeeds, its entry fails
  EXPECT_EQ(m->put(m, w(13), w(13)), 0);
  never_fail();
  EXPECT_FALSE(m->contains_key(m, w(13)));
  EXPECT_EQ(m->buckets[13 % 8], nullptr);  // the list made for it is released
  EXPECT_EQ(m->size, 4u);
  pn_hashmap_destroy(m);

  for (int64_t budget = 0; budget < 6; ++budget) {
    fail_after(budget);
    pn_hashset *s = pn_hashset_create(PN_TYPE_INT64, korvo::test::kPool, 2);
    never_fail();
    pn_hashset_destroy(s);  // whatever was built is released (checked at teardown)
  }
}

}  // namespace
