// Linked list: ends, positions, rotation, iteration with insertion and removal,
// link consistency, and failed node allocation.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <vector>

#include "test_pn_pool.h"

namespace {

using korvo::test::n;
using korvo::test::w;

// Walks the list both ways, checking links, head/tail and size agree.
std::vector<int64_t> checked(const pn_linkedlist *l) {
  // Both walks build the same left-to-right order: the forward one appends, the backward one
  // inserts at the front. Comparing them catches a next chain and a prev chain that disagree. The
  // checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  std::vector<int64_t> forward, backward;
  const pn_linkedlist_node *prev = nullptr;
  // The step moves prev on before x, so after the loop prev is the last node reached, or null for
  // an empty list. That lets the tail check below hold in both cases.
  for (const pn_linkedlist_node *x = l->head; x != nullptr; prev = x, x = x->next) {
    EXPECT_EQ(x->prev, prev);
    forward.push_back(n(x->element));
  }
  EXPECT_EQ(l->tail, prev);
  for (const pn_linkedlist_node *x = l->tail; x != nullptr; x = x->prev)
    backward.insert(backward.begin(), n(x->element));
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), l->size);
  EXPECT_EQ(l->head == nullptr, l->tail == nullptr);
  return forward;
}

// The caller owns the list and must destroy it. The values are stored in the element pointers
// themselves, so there is no element memory to free.
pn_linkedlist *make(std::initializer_list<int64_t> values, uint32_t pool = 0) {
  pn_linkedlist *l = pn_linkedlist_create(PN_TYPE_INT32, pool);
  for (int64_t v : values) l->add(l, w(v));
  return l;
}

TEST(PnLinkedList, EndsAndPositions) {
  pn_linkedlist *l = make({5, 0, 7});
  ASSERT_NE(l, nullptr);
  // The element 0 is a null pointer once wrapped, so this also shows that a null word is found
  // like any other value.
  EXPECT_EQ(l->index_of(l, w(0)), 1);
  EXPECT_EQ(l->index_of(l, w(9)), -1);
  EXPECT_TRUE(l->contains(l, w(7)));
  EXPECT_EQ(l->add_at(l, 100, w(8)), 1);  // beyond the end: appended
  EXPECT_EQ(l->add_at(l, 0, w(1)), 1);
  // The list grows from 5, 0, 7 to 5, 0, 7, 8, then 1, 5, 0, 7, 8, and now 1, 5, 2, 0, 7, 8. The
  // negative index after it is refused and changes nothing.
  EXPECT_EQ(l->add_at(l, 2, w(2)), 1);
  EXPECT_EQ(l->add_at(l, -1, w(2)), 0);
  EXPECT_EQ(checked(l), (std::vector<int64_t>{1, 5, 2, 0, 7, 8}));
  EXPECT_EQ(n(l->get(l, 4)), 7);
  EXPECT_EQ(l->get(l, 6), nullptr);
  // set answers the element it replaces, here 0, which reads the same as null. That the 3 was
  // really stored is shown further down, where remove finds it once.
  EXPECT_EQ(n(l->set(l, 3, w(3))), 0);
  EXPECT_EQ(l->set(l, 6, w(3)), nullptr);
  EXPECT_EQ(n(l->remove_at(l, 2)), 2);
  // Five elements remain, so index 5 is one past the end.
  EXPECT_EQ(l->remove_at(l, 5), nullptr);
  EXPECT_EQ(n(l->get_first(l)), 1);
  EXPECT_EQ(n(l->get_last(l)), 8);
  EXPECT_EQ(n(l->remove_first(l)), 1);
  EXPECT_EQ(n(l->remove_last(l)), 8);
  EXPECT_EQ(l->add_first(l, w(4)), 1);
  EXPECT_EQ(l->add_last(l, w(9)), 1);
  EXPECT_EQ(l->remove(l, w(3)), 1);
  EXPECT_EQ(l->remove(l, w(3)), 0);
  EXPECT_EQ(n(l->get_by_element(l, w(7))), 7);
  // With both ends removed the list was 5, 3, 7. Adding 4 and 9 gives 4, 5, 3, 7, 9, and removing
  // 3 leaves these four.
  EXPECT_EQ(checked(l), (std::vector<int64_t>{4, 5, 7, 9}));
  l->clear(l);
  EXPECT_TRUE(l->is_empty(l));
  EXPECT_EQ(checked(l), std::vector<int64_t>{});
  EXPECT_EQ(l->remove_first(l), nullptr);
  EXPECT_EQ(l->remove_last(l), nullptr);
  EXPECT_EQ(l->get_first(l), nullptr);
  EXPECT_EQ(l->size, 0u);
  EXPECT_EQ(l->index_of(nullptr, w(1)), -1);
  pn_linkedlist_destroy(l);
  pn_linkedlist_destroy(nullptr);
}

TEST(PnLinkedList, Rotate) {
  pn_linkedlist *l = make({});
  // An empty list and a list of one element have nothing to move, so rotate must leave their links
  // and ends as they are.
  l->rotate(l);
  EXPECT_EQ(checked(l), std::vector<int64_t>{});
  l->add(l, w(1));
  l->rotate(l);
  EXPECT_EQ(checked(l), std::vector<int64_t>{1});
  l->add(l, w(2));
  l->add(l, w(3));
  // The head goes to the tail: 1, 2, 3 becomes 2, 3, 1.
  l->rotate(l);
  EXPECT_EQ(checked(l), (std::vector<int64_t>{2, 3, 1}));
  pn_linkedlist_destroy(l);
}

TEST(PnLinkedList, IteratorAddAndRemove) {
  pn_linkedlist *l = make({1, 2});
  const pn_iterator_ops *ops = l->iterator;
  pn_iterator it;
  ops->init(&it, l);
  // No element has been returned yet, so there is nothing for remove to take out.
  EXPECT_EQ(ops->remove(&it), nullptr);
  ASSERT_EQ(ops->add(&it, w(9)), 1);  // before any next: at the front, not visited
  std::vector<int64_t> visited;
  while (ops->has_next(&it)) visited.push_back(n(ops->next(&it)));
  EXPECT_EQ(visited, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(checked(l), (std::vector<int64_t>{9, 1, 2}));

  ops->init(&it, l);
  EXPECT_EQ(n(ops->next(&it)), 9);
  ASSERT_EQ(ops->add(&it, w(5)), 1);  // after 9; becomes the last returned
  EXPECT_EQ(n(ops->remove(&it)), 5);
  EXPECT_EQ(ops->remove(&it), nullptr);  // twice in a row
  // Removing the added 5 must not disturb the cursor: the walk goes on with 1, the element that
  // followed 9 before the insertion.
  EXPECT_EQ(n(ops->next(&it)), 1);
  EXPECT_EQ(n(ops->remove(&it)), 1);
  ASSERT_EQ(ops->add(&it, w(6)), 1);  // after a remove: where the removed one was
  EXPECT_EQ(checked(l), (std::vector<int64_t>{9, 6, 2}));
  EXPECT_EQ(n(ops->next(&it)), 2);
  // checked then confirms that the list's tail moved back to 6.
  EXPECT_EQ(n(ops->remove(&it)), 2);  // the tail
  EXPECT_FALSE(ops->has_next(&it));
  EXPECT_EQ(checked(l), (std::vector<int64_t>{9, 6}));
  pn_linkedlist_destroy(l);
}

using PnLinkedListMemory = korvo::test::CountingPool;

TEST_F(PnLinkedListMemory, FailedNodeAllocationChangesNothing) {
  // The list is built while allocation still works; only the calls after fail_after(0) are refused
  // a node.
  pn_linkedlist *l = make({1, 2, 3}, korvo::test::kPool);
  ASSERT_NE(l, nullptr);
  fail_after(0);
  EXPECT_EQ(l->add(l, w(4)), 0);
  EXPECT_EQ(l->add_first(l, w(4)), 0);
  EXPECT_EQ(l->add_at(l, 1, w(4)), 0);
  pn_iterator it;
  l->iterator->init(&it, l);
  // Steps past 1 so that the refused add is one into the middle, between 1 and 2.
  l->iterator->next(&it);
  EXPECT_EQ(l->iterator->add(&it, w(4)), 0);
  never_fail();
  EXPECT_EQ(checked(l), (std::vector<int64_t>{1, 2, 3}));
  pn_linkedlist_destroy(l);  // frees every node: the fixture checks none is left
}

}  // namespace
