// Array queue: ring bounds, wrap-around, offsets, resize with drops, and
// iteration that inserts and removes in the middle of a wrapped ring.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <vector>

#include "test_pn_pool.h"

namespace {

using korvo::test::n;
using korvo::test::w;

// Reads the elements from head to tail through get, so the queue keeps them, and checks size
// against the ring: with head 1, tail 0 and 4 slots, (0 + 4 - 1) % 4 = 3. Adding slot_count first
// keeps the unsigned subtraction from going below zero.
std::vector<int64_t> drain_copy(const pn_arrayqueue *q) {
  std::vector<int64_t> out;
  for (int32_t i = 0; uint64_t(i) < q->size; ++i) out.push_back(n(q->get(q, i)));
  EXPECT_EQ(q->size, (q->tail + q->slot_count - q->head) % q->slot_count);
  return out;
}

TEST(PnArrayQueue, BoundsAndFifoOrder) {
  EXPECT_EQ(pn_arrayqueue_create(PN_TYPE_INT64, 0, 0), nullptr);
  pn_arrayqueue *q = pn_arrayqueue_create(PN_TYPE_INT64, 0, 3);
  ASSERT_NE(q, nullptr);
  // One slot stays empty, so that head equal to tail means an empty queue and not a full one; 3
  // elements therefore need 4 slots.
  EXPECT_EQ(q->slot_count, 4u);
  EXPECT_EQ(q->dequeue(q), nullptr);
  EXPECT_EQ(q->peek(q), nullptr);
  EXPECT_EQ(q->get(q, 0), nullptr);
  EXPECT_EQ(q->set(q, 0, w(1)), nullptr);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q->enqueue(q, w(i)), 1);
  EXPECT_FALSE(q->is_available(q));
  EXPECT_EQ(q->enqueue(q, w(4)), 0);
  EXPECT_EQ(q->add(q, w(4)), 0);
  EXPECT_EQ(q->contains(q, w(1)), false);
  EXPECT_EQ(q->remove(q, w(1)), 0);
  EXPECT_EQ(n(q->dequeue(q)), 1);
  ASSERT_EQ(q->add(q, w(4)), 1);  // takes the last slot; tail wraps to slot 0
  EXPECT_EQ(q->tail, 0u);
  EXPECT_EQ(drain_copy(q), (std::vector<int64_t>{2, 3, 4}));
  // Positions count from the head, not from slot 0: the head is in slot 1, so position 2 is slot
  // 3, which holds 4.
  EXPECT_EQ(n(q->set(q, 2, w(40))), 4);
  EXPECT_EQ(n(q->peek(q)), 2);
  q->clear(q);
  EXPECT_TRUE(q->is_empty(q));
  EXPECT_EQ(q->peek(q), nullptr);
  EXPECT_EQ(q->size, 0u);
  ASSERT_EQ(q->enqueue(q, w(7)), 1);
  EXPECT_EQ(q->size, 1u);
  pn_arrayqueue_destroy(q);
  pn_arrayqueue_destroy(nullptr);
}

// Filled by record_drop, which gets only the element and so needs a place outside the test; each
// test clears it before the resize it checks.
std::vector<int64_t> dropped;
void record_drop(void *e) {
  dropped.push_back(n(e));
}

TEST(PnArrayQueue, ResizeDropsTheOldest) {
  pn_arrayqueue *q = pn_arrayqueue_create(PN_TYPE_INT64, 0, 5);
  ASSERT_NE(q, nullptr);
  q->enqueue(q, w(0));
  q->enqueue(q, w(0));
  q->dequeue(q);
  q->dequeue(q);  // head is now slot 2, so the ring wraps below
  for (int i = 1; i <= 5; ++i) q->enqueue(q, w(i));
  EXPECT_EQ(q->resize(q, 0, record_drop), 0);
  EXPECT_EQ(q->resize(q, 5, record_drop), 0);
  dropped.clear();
  // The elements lie in slots 2 to 5 and then 0. The newest three are laid out again from slot 0,
  // and 1 and 2 go to the callback, oldest first.
  ASSERT_EQ(q->resize(q, 3, record_drop), 1);
  EXPECT_EQ(dropped, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(q->head, 0u);
  EXPECT_EQ(q->slot_count, 4u);
  EXPECT_EQ(drain_copy(q), (std::vector<int64_t>{3, 4, 5}));
  ASSERT_EQ(q->resize(q, 6, nullptr), 1);  // growing keeps everything
  EXPECT_EQ(drain_copy(q), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_TRUE(q->is_available(q));
  pn_arrayqueue_destroy(q);
}

TEST(PnArrayQueue, IterationOverAWrappedRing) {
  pn_arrayqueue *q = pn_arrayqueue_create(PN_TYPE_INT64, 0, 4);
  ASSERT_NE(q, nullptr);
  // Moves head and tail to slot 3 of 5, so the next two elements end at the ring's edge.
  for (int i = 0; i < 3; ++i) q->enqueue(q, w(0));
  for (int i = 0; i < 3; ++i) q->dequeue(q);
  for (int i = 1; i <= 2; ++i) q->enqueue(q, w(i));  // slots 3, 4: tail wraps to 0
  ASSERT_EQ(q->tail, 0u);
  const pn_iterator_ops *ops = q->iterator;
  pn_iterator it;
  ops->init(&it, q);
  EXPECT_EQ(ops->remove(&it), nullptr);
  EXPECT_EQ(n(ops->next(&it)), 1);
  ASSERT_EQ(ops->add(&it, w(9)), 1);  // 9 takes 1's place, 1 moves toward the tail
  EXPECT_EQ(drain_copy(q), (std::vector<int64_t>{9, 1, 2}));
  EXPECT_EQ(n(ops->next(&it)), 2);  // the one after the element last returned
  EXPECT_EQ(q->tail, 1u);
  // 2 sits in slot 0 after the insertion, so its removal brings the tail from 1 back to 0.
  EXPECT_EQ(n(ops->remove(&it)), 2);
  EXPECT_EQ(q->tail, 0u);
  EXPECT_FALSE(ops->has_next(&it));
  ops->init(&it, q);
  ops->next(&it);
  ops->next(&it);
  EXPECT_EQ(n(ops->remove(&it)), 1);  // tail steps back from slot 0 to the last slot
  EXPECT_EQ(q->tail, 4u);
  EXPECT_EQ(drain_copy(q), std::vector<int64_t>{9});
  for (int i = 10; i < 13; ++i) q->enqueue(q, w(i));
  EXPECT_FALSE(q->is_available(q));
  ops->init(&it, q);
  ops->next(&it);
  EXPECT_EQ(ops->add(&it, w(99)), 0);  // full
  EXPECT_EQ(drain_copy(q), (std::vector<int64_t>{9, 10, 11, 12}));
  pn_arrayqueue_destroy(q);
}

using PnArrayQueueMemory = korvo::test::CountingPool;

TEST_F(PnArrayQueueMemory, FailedResizeLeavesTheQueue) {
  fail_after(1);
  EXPECT_EQ(pn_arrayqueue_create(PN_TYPE_INT64, korvo::test::kPool, 2), nullptr);
  never_fail();
  pn_arrayqueue *q = pn_arrayqueue_create(PN_TYPE_INT64, korvo::test::kPool, 2);
  ASSERT_NE(q, nullptr);
  q->enqueue(q, w(1));
  q->enqueue(q, w(2));
  fail_after(0);
  dropped.clear();
  // Shrinking to 1 would drop the oldest element, but the allocation fails first; the callback
  // must not run, or the caller would be told of losing an element the queue still holds.
  EXPECT_EQ(q->resize(q, 1, record_drop), 0);
  never_fail();
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(drain_copy(q), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(q->slot_count, 3u);
  pn_arrayqueue_destroy(q);
}

}  // namespace
