// Skip list: ordered insertion with equal keys, positional access, end rules,
// views, and a randomized differential test against a reference sequence with
// the width bookkeeping checked after every step.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "pn_skiplist.h"
#include "test_pn_pool.h"

namespace {

using korvo::pn::skip_link;
using korvo::test::n;
using korvo::test::w;

// Elements ordered by key, equal only to themselves.
struct Item {
  // The key alone decides the order. Two items with the same key tie, yet they remain different
  // elements because equality goes by address.
  int key;
  int id;
};
// Compares instead of subtracting, so no pair of keys can overflow the result.
int by_key(const void *a, const void *b) {
  int x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

pn_skiplist *items_list(uint32_t pool = 0) {
  // The list keeps the pointer type's equality and only its order is replaced. Position therefore
  // comes from the key, and identity from the address.
  pn_skiplist *l = pn_skiplist_create(PN_TYPE_POINTER, pool);
  if (l != nullptr) l->compare = by_key;  // an owner's own order, set before the first add
  return l;
}

// Checks every link and width of every level against the level-0 order; answers
// the elements in list order.
std::vector<void *> check_structure(const pn_skiplist *l) {
  // The level-0 walk comes first because it fixes each node's position; the widths of all the
  // levels are then checked against those positions.
  std::vector<void *> order;
  std::map<const pn_skiplist_node *, uint64_t> position;
  const pn_skiplist_node *prev = nullptr;
  for (pn_skiplist_node *x = l->links[0].first; x != nullptr; x = skip_link(x, 0).next) {
    EXPECT_EQ(skip_link(x, 0).prev, prev);
    EXPECT_LT(x->level, uint64_t(PN_SKIPLIST_LEVELS));
    if (prev != nullptr) {
      EXPECT_LE(l->compare(prev->element, x->element), 0);
    }
    // Positions count from 1, which leaves 0 for the head and size + 1 for the end.
    position[x] = order.size() + 1;
    order.push_back(x->element);
    prev = x;
  }
  EXPECT_EQ(l->links[0].last, prev);
  EXPECT_EQ(order.size(), l->size);
  for (uint64_t k = 0; k < PN_SKIPLIST_LEVELS; ++k) {
    const pn_skiplist_link &head = l->links[k];
    uint64_t end = l->size + 1;
    // A width is the distance to the next node of the level in level-0 steps. With four elements,
    // a level holding only the third has a head width of 3 and a node width of 5 - 3 = 2; a level
    // with no nodes has a head width of 5.
    EXPECT_EQ(head.width, head.first != nullptr ? position[head.first] : end) << "level " << k;
    const pn_skiplist_node *before = nullptr;
    uint64_t on_level = 0;
    for (pn_skiplist_node *x = head.first; x != nullptr; x = skip_link(x, k).next) {
      EXPECT_GE(x->level, k);
      EXPECT_EQ(skip_link(x, k).prev, before);
      pn_skiplist_node *next = skip_link(x, k).next;
      EXPECT_EQ(skip_link(x, k).width, (next != nullptr ? position[next] : end) - position[x])
          << "level " << k << " position " << position[x];
      before = x;
      ++on_level;
    }
    EXPECT_EQ(head.last, before);
    uint64_t expected = 0;
    // A node of level L is linked on levels 0 to L. Counting those with level >= k catches a node
    // that an upper chain lost, which the link checks alone would not show.
    for (const auto &[node, pos] : position) expected += node->level >= k;
    EXPECT_EQ(on_level, expected) << "level " << k;
  }
  return order;
}

std::vector<int64_t> values(const pn_skiplist *l) {
  std::vector<int64_t> out;
  for (void *e : check_structure(l)) out.push_back(n(e));
  return out;
}

TEST(PnSkipList, OrderAndPositionalAccess) {
  pn_skiplist *l = pn_skiplist_create(PN_TYPE_INT64, 0);
  ASSERT_NE(l, nullptr);
  // The second round repeats everything after clear, so state left over from the first would show
  // up in the order or the widths.
  for (int round = 0; round < 2; ++round) {
    for (int v : {30, 20, 10, 40}) ASSERT_EQ(l->add(l, w(v)), 1);
    EXPECT_EQ(values(l), (std::vector<int64_t>{10, 20, 30, 40}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(n(l->get(l, i)), 10 * (i + 1));
    EXPECT_EQ(l->get(l, 4), nullptr);
    EXPECT_EQ(l->get(l, -1), nullptr);
    l->clear(l);
    EXPECT_EQ(l->size, 0u);
    EXPECT_EQ(values(l), std::vector<int64_t>{});
  }
  // 7 and 500 have no common factor, so v * 7 % 500 yields each number from 0 to 499 once, out of
  // order: 0, 7, 14 and so on. Once sorted, the element at index i is i.
  for (int v = 0; v < 500; ++v) ASSERT_EQ(l->add(l, w(v * 7 % 500)), 1);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(n(l->get(l, i)), i);
  EXPECT_EQ(l->index_of(l, w(123)), 123);
  EXPECT_EQ(l->index_of(l, w(500)), -1);
  EXPECT_TRUE(l->contains(l, w(499)));
  EXPECT_FALSE(l->contains(l, w(-1)));
  EXPECT_EQ(l->set(l, 0, w(1)), nullptr);
  pn_skiplist_destroy(l);
  pn_skiplist_destroy(nullptr);
}

TEST(PnSkipList, EqualKeysAndEnds) {
  pn_skiplist *l = items_list();
  ASSERT_NE(l, nullptr);
  Item a{5, 1}, b{5, 2}, c{3, 3}, d{9, 4}, e{3, 5};
  ASSERT_EQ(l->add(l, &a), 1);
  // An equal key goes behind those already held, so the order is a, b. get_last still answers a,
  // although b is at the last index.
  ASSERT_EQ(l->add(l, &b), 1);
  EXPECT_EQ(l->get_last(l), &a);  // earliest of the trailing equal run
  EXPECT_EQ(l->get(l, 1), &b);
  EXPECT_EQ(l->remove_last(l), &a);
  EXPECT_EQ(check_structure(l), std::vector<void *>{&b});

  EXPECT_EQ(l->add_first(l, &d), 0);  // would not be first
  ASSERT_EQ(l->add_first(l, &c), 1);
  ASSERT_EQ(l->add_first(l, &e), 1);  // equal to the first: after the equal run
  EXPECT_EQ(check_structure(l), (std::vector<void *>{&c, &e, &b}));
  // c has key 3, below the last key of 5, so appending it would break the order.
  EXPECT_EQ(l->add_last(l, &c), 0);
  ASSERT_EQ(l->add_last(l, &d), 1);
  EXPECT_EQ(l->add_at(l, 1, &a), 0);  // between the ends: refused
  // Index 4 equals the size and is refused; index 3, the last one in use, is what leads to
  // add_last. The same pointer may be held twice, as d is afterwards.
  EXPECT_EQ(l->add_at(l, 4, &a), 0);
  ASSERT_EQ(l->add_at(l, 3, &d), 1);  // as add_last
  EXPECT_EQ(check_structure(l), (std::vector<void *>{&c, &e, &b, &d, &d}));
  EXPECT_EQ(l->get_by_element(l, &e), &e);
  // The stranger ties with c and e in the order but is a different object, so lookups and remove
  // must not settle for an equal key.
  Item stranger{3, 99};
  EXPECT_EQ(l->get_by_element(l, &stranger), nullptr);
  EXPECT_FALSE(l->contains(l, &stranger));
  EXPECT_EQ(l->remove(l, &stranger), 0);
  EXPECT_EQ(l->remove_first(l), &c);
  // With c gone the list is e, b, d, d, so index 1 is b. Three elements are left, and index 3 is
  // then past the end.
  EXPECT_EQ(l->remove_at(l, 1), &b);
  EXPECT_EQ(l->remove_at(l, 3), nullptr);
  EXPECT_EQ(check_structure(l), (std::vector<void *>{&e, &d, &d}));
  l->clear(l);
  // add_at refuses even index 0 on an empty list, while add_first accepts the same item.
  EXPECT_EQ(l->add_at(l, 0, &a), 0);  // empty list
  EXPECT_EQ(l->add_first(l, &a), 1);
  // b ties with a, the only element, but is not in the list, so remove must leave a alone.
  EXPECT_EQ(l->remove(l, &b), 0);
  EXPECT_EQ(l->remove(l, &a), 1);
  EXPECT_EQ(l->remove(l, &a), 0);
  EXPECT_EQ(l->get_first(l), nullptr);
  EXPECT_EQ(l->get_last(l), nullptr);
  EXPECT_EQ(l->remove_first(l), nullptr);
  EXPECT_EQ(l->remove_last(l), nullptr);
  EXPECT_EQ(l->get_by_element(l, &a), nullptr);
  pn_skiplist_destroy(l);

  pn_skiplist *u = pn_skiplist_create(PN_TYPE_UINT32, 0);
  // 0 is a null word here. remove reports success by its return code, so a null element can still
  // be seen to go.
  ASSERT_EQ(u->add(u, w(0)), 1);
  EXPECT_EQ(u->remove(u, w(0)), 1);
  EXPECT_TRUE(u->is_empty(u));
  pn_skiplist_destroy(u);
}

TEST(PnSkipList, Views) {
  pn_skiplist *l = pn_skiplist_create(PN_TYPE_INT32, 0);
  ASSERT_NE(l, nullptr);
  pn_iterator it;
  // The iterator is initialised with the view and not the list; both views belong to the list and
  // must cope with it being empty.
  for (pn_skiplist_view *v : {l->forward_view, l->backward_view}) {
    EXPECT_EQ(v->list, l);
    v->iterator->init(&it, v);
    EXPECT_FALSE(v->iterator->has_next(&it));
    EXPECT_EQ(v->iterator->next(&it), nullptr);
  }
  for (int v : {2, 3, 1}) l->add(l, w(v));
  std::vector<int64_t> forward, backward;
  pn_skiplist_view *f = l->forward_view, *b = l->backward_view;
  f->iterator->init(&it, f);
  while (f->iterator->has_next(&it)) forward.push_back(n(f->iterator->next(&it)));
  // The views only read: add and remove are refused even after a full walk, and the size stays 3.
  EXPECT_EQ(f->iterator->add(&it, w(4)), 0);
  EXPECT_EQ(f->iterator->remove(&it), nullptr);
  b->iterator->init(&it, b);
  while (b->iterator->has_next(&it)) backward.push_back(n(b->iterator->next(&it)));
  EXPECT_EQ(forward, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(backward, (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(l->size, 3u);
  pn_skiplist_destroy(l);
}

// Reference model: a plain sequence with the same rules.
struct Model {
  // The pointers are borrowed: the test's pool owns the items and must outlive the model's use of
  // them.
  std::vector<Item *> seq;

  // Index of the first item in the run of equal keys at the end: for keys 1, 5, 5 it is 1. The
  // sequence must not be empty, because size() - 1 would wrap around.
  size_t trailing_first() const {
    size_t i = seq.size() - 1;
    while (i > 0 && seq[i - 1]->key == seq.back()->key) --i;
    return i;
  }
  void add(Item *e) {
    // upper_bound puts an equal key after its run, as the list does: adding 5 to 3, 5, 5 inserts
    // at index 3.
    auto at = std::upper_bound(seq.begin(), seq.end(), e, [](Item *x, Item *y) { return x->key < y->key; });
    seq.insert(at, e);
  }
  int remove(Item *e) {
    if (seq.empty()) return 0;
    auto erase = [&](size_t i) {
      seq.erase(seq.begin() + long(i));
      return 1;
    };
    if (seq.size() == 1) return seq[0] == e ? erase(0) : 0;
    // Matching goes by pointer within the run of equal keys. The search order matters only for a
    // pointer held more than once: the earliest copy goes from the front run, the latest from the
    // back run, and the earliest from any run between.
    if (seq.front()->key == e->key)
      for (size_t i = 0; i < seq.size() && seq[i]->key == e->key; ++i)
        if (seq[i] == e) return erase(i);
    if (seq.back()->key == e->key) {
      for (size_t i = seq.size(); i-- > 0 && seq[i]->key == e->key;)
        if (seq[i] == e) return erase(i);
      return 0;
    }
    for (size_t i = 0; i < seq.size(); ++i)
      if (seq[i] == e) return erase(i);
    return 0;
  }
};

TEST(PnSkipList, RandomizedDifferential) {
  std::mt19937 rng(2024);
  pn_skiplist *l = items_list();
  ASSERT_NE(l, nullptr);
  Model ref;
  // Holding items through unique_ptr keeps their addresses stable when the vector grows; the list
  // and the model store those addresses. Removed items stay here and later serve as absent ones.
  std::vector<std::unique_ptr<Item>> pool;
  auto fresh = [&] {
    // Only twelve keys are drawn, so long runs of equal keys are common.
    pool.push_back(std::make_unique<Item>(Item{int(rng() % 12), int(pool.size())}));
    return pool.back().get();
  };
  // Needs a pool with at least one item, since the remainder by zero is undefined; the callers use
  // fresh() when it is empty.
  auto any_item = [&] { return pool[rng() % pool.size()].get(); };
  uint64_t max_level = 0;
  for (int step = 0; step < 20000; ++step) {
    size_t size = ref.seq.size();
    // Keep the list between a few and ~150 elements.
    unsigned op = rng() % (size > 150 ? 5 : 10);
    // Operations 0 to 4 never add. Above 150 elements only those are drawn, so the list cannot
    // grow further until it shrinks.
    switch (op) {
      case 0: {  // remove by element (present or not)
        Item *e = pool.empty() ? fresh() : any_item();
        // Both sides change here, each exactly once, which keeps the list and the model in step.
        ASSERT_EQ(l->remove(l, e), ref.remove(e)) << "step " << step;
        break;
      }
      case 1: {  // remove_at, including both ends
        // The index may equal the size, which must be refused with null.
        int32_t i = size == 0 ? 0 : int32_t(rng() % (size + 1));
        void *got = l->remove_at(l, i);
        Item *want = nullptr;
        if (size_t(i) < size) {
          // Removing at the last index takes the first item of the trailing equal run: with keys
          // 1, 5, 5, index 2 removes the item at index 1.
          size_t at = size_t(i) == size - 1 ? ref.trailing_first() : size_t(i);
          want = ref.seq[at];
          ref.seq.erase(ref.seq.begin() + long(at));
        }
        ASSERT_EQ(got, want) << "step " << step;
        break;
      }
      case 2:  // get_last / remove_last / remove_first
        if (size == 0) {
          ASSERT_EQ(l->get_last(l), nullptr);
          ASSERT_EQ(l->remove_last(l), nullptr);
        } else if (rng() % 2) {
          ASSERT_EQ(l->get_last(l), ref.seq[ref.trailing_first()]);
          ASSERT_EQ(l->remove_last(l), ref.seq[ref.trailing_first()]);
          // The model is changed only after both calls are compared, as they must answer the same
          // item.
          ref.seq.erase(ref.seq.begin() + long(ref.trailing_first()));
        } else {
          ASSERT_EQ(l->remove_first(l), ref.seq.front());
          ref.seq.erase(ref.seq.begin());
        }
        break;
      case 3: {  // get(i) across the whole range
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(l->get(l, int32_t(i)), ref.seq[i]);
        ASSERT_EQ(l->get(l, int32_t(size)), nullptr);
        break;
      }
      case 4: {  // lookups
        Item *e = pool.empty() ? fresh() : any_item();
        bool present = std::find(ref.seq.begin(), ref.seq.end(), e) != ref.seq.end();
        ASSERT_EQ(l->contains(l, e), present);
        ASSERT_EQ(l->get_by_element(l, e), present ? e : nullptr);
        auto at = std::find(ref.seq.begin(), ref.seq.end(), e);
        ASSERT_EQ(l->index_of(l, e), present ? int32_t(at - ref.seq.begin()) : -1);
        break;
      }
      case 5: {  // add_first / add_last with their refusals
        Item *e = fresh();
        bool first = rng() % 2;
        // Equal keys are allowed at either end. An accepted item lands where an ordinary add would
        // put it, so the model uses add for both.
        bool ok = size == 0 || (first ? ref.seq.front()->key >= e->key : ref.seq.back()->key <= e->key);
        ASSERT_EQ(first ? l->add_first(l, e) : l->add_last(l, e), ok ? 1 : 0);
        if (ok) ref.add(e);
        break;
      }
      default: {
        Item *e = fresh();
        ASSERT_EQ(l->add(l, e), 1);
        ref.add(e);
      }
    }
    std::vector<void *> got = check_structure(l);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.seq.begin(), ref.seq.end())) << "step " << step;
    // The checks in check_structure do not stop the test by themselves; this ends it at the first
    // step that broke a link or width.
    if (::testing::Test::HasFailure()) FAIL() << "structure broken at step " << step;
    for (pn_skiplist_node *x = l->links[0].first; x != nullptr; x = skip_link(x, 0).next)
      max_level = std::max(max_level, x->level);
  }
  EXPECT_GE(max_level, 3u);  // the upper levels were exercised
  pn_skiplist_destroy(l);
}

using PnSkipListMemory = korvo::test::CountingPool;

TEST_F(PnSkipListMemory, FailuresChangeNothing) {
  // Each budget lets one more allocation succeed before the failure, and the fixture then checks
  // that the blocks obtained before it were released.
  for (int64_t budget = 0; budget < 3; ++budget) {
    fail_after(budget);
    EXPECT_EQ(pn_skiplist_create(PN_TYPE_INT64, korvo::test::kPool), nullptr);
  }
  never_fail();
  pn_skiplist *l = pn_skiplist_create(PN_TYPE_INT64, korvo::test::kPool);
  ASSERT_NE(l, nullptr);
  for (int v : {1, 2, 3}) l->add(l, w(v));
  fail_after(0);
  // 0 belongs at the front and 5 at the back, so the order would allow all three calls; what
  // refuses them is the missing node.
  EXPECT_EQ(l->add(l, w(0)), 0);
  EXPECT_EQ(l->add_first(l, w(0)), 0);
  EXPECT_EQ(l->add_last(l, w(5)), 0);
  never_fail();
  EXPECT_EQ(values(l), (std::vector<int64_t>{1, 2, 3}));
  pn_skiplist_destroy(l);
}

}  // namespace
