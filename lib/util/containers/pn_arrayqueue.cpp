// Bounded FIFO queue on a ring of element slots with one slot always free, with
// positional access relative to the oldest element and a dropping resize.
#include <korvodds/collections.h>

#include "pn_internal.h"

namespace {

using korvo::pn::self_as;
using Queue = pn_arrayqueue;

// Keeps elements between head, the oldest, and tail, the next free slot, both wrapping at
// slot_count. Equal positions mean empty, and a tail right behind head means full; that is why the
// ring has one slot more than its capacity. The size is stored as well, and functions that move
// head or tail must bring it up to date, since peek and the iterators read it. Iterators hold an
// offset from head, not a slot.
uint64_t advance(const Queue *q, uint64_t slot) {
  return (slot + 1) % q->slot_count;
}
// Slot 0 is handled apart, because subtracting one from an unsigned 0 would give a huge number
// instead of the last slot.
uint64_t step_back(const Queue *q, uint64_t slot) {
  return slot == 0 ? q->slot_count - 1 : slot - 1;
}

// Slot at a signed offset from the oldest element, always inside the ring.
uint64_t slot_at(const Queue *q, int64_t offset) {
  int64_t n = int64_t(q->slot_count);
  int64_t r = offset % n;
  // The remainder takes the sign of the offset. With 5 slots and head 3, offset -1 becomes 4 and
  // leads to slot 2, the one before head.
  if (r < 0) r += n;
  return (q->head + uint64_t(r)) % q->slot_count;
}

bool is_full(const Queue *q) {
  return advance(q, q->tail) == q->head;
}

void refresh_size(Queue *q) {
  // Adding slot_count first keeps the unsigned difference from wrapping below zero: with 5 slots,
  // head 3 and tail 1 it is (1 + 5 - 3) % 5 = 3.
  q->size = (q->tail + q->slot_count - q->head) % q->slot_count;
}

int q_enqueue(void *self, void *e) {
  Queue *q = self_as<Queue>(self);
  if (is_full(q)) return 0;
  q->array[q->tail] = e;
  q->tail = advance(q, q->tail);
  refresh_size(q);
  return 1;
}

void *q_dequeue(void *self) {
  Queue *q = self_as<Queue>(self);
  if (q->head == q->tail) return nullptr;
  void *e = q->array[q->head];
  q->head = advance(q, q->head);
  refresh_size(q);
  return e;
}

void *q_peek(const void *self) {
  const Queue *q = self_as<Queue>(self);
  return q->size == 0 ? nullptr : q->array[q->head];
}

void *q_get(const void *self, int32_t offset) {
  const Queue *q = self_as<Queue>(self);
  return q->head == q->tail ? nullptr : q->array[slot_at(q, offset)];
}

void *q_set(void *self, int32_t offset, void *e) {
  Queue *q = self_as<Queue>(self);
  if (q->head == q->tail) return nullptr;
  uint64_t slot = slot_at(q, offset);
  void *old = q->array[slot];
  q->array[slot] = e;
  return old;
}

bool q_is_available(const void *self) {
  return !is_full(self_as<Queue>(self));
}

void q_clear(void *self) {
  Queue *q = self_as<Queue>(self);
  // The elements are merely forgotten; unlike q_resize, this has no callback to hand them to.
  q->head = q->tail;
  q->size = 0;
}

int q_resize(void *self, uint64_t capacity, void (*drop)(void *)) {
  Queue *q = self_as<Queue>(self);
  // Also refuses the present capacity, and the largest value, for which capacity + 1 would wrap to
  // 0.
  if (capacity == 0 || capacity == q->slot_count - 1 || capacity == UINT64_MAX) return 0;
  // Allocated before anything is dropped, so a failure leaves the queue as it was.
  void **grown = korvo::pn::alloc_slots(q, capacity + 1);
  if (grown == nullptr) return 0;
  // The oldest go first: shrinking a queue of 5 elements to capacity 3 drops the two at head. With
  // a null `drop` they just leave the queue.
  while (q->size > capacity) {
    void *e = q->array[q->head];
    q->head = advance(q, q->head);
    --q->size;
    if (drop != nullptr) drop(e);
  }
  uint64_t n = 0;
  // Unrolls the ring, oldest element into slot 0. At most `capacity` elements remain, so tail = n
  // is still a valid slot of the new array.
  for (uint64_t s = q->head; s != q->tail; s = advance(q, s)) grown[n++] = q->array[s];
  q->free(q->array);
  q->array = grown;
  q->head = 0;
  q->tail = n;
  q->size = n;
  // Changed only after the copy, since advance() must wrap at the old count while the old array is
  // being read.
  q->slot_count = capacity + 1;
  return 1;
}

// Lookup by probe is not offered by this queue; the stub fills the slot with a fixed answer.
bool q_contains(const void *, const void *) {
  return false;
}
int q_remove(void *, const void *) {
  return 0;
}

// ---- iteration: {queue, offset from head of the next element} ----

Queue *it_queue(pn_iterator *it) {
  return static_cast<Queue *>(it->word[0]);
}
uint64_t it_offset(const pn_iterator *it) {
  return korvo::pn::word(it->word[1]);
}
void it_set_offset(pn_iterator *it, uint64_t o) {
  it->word[1] = korvo::pn::to_word(o);
}

void it_init(pn_iterator *it, void *queue) {
  it->word[0] = queue;
  it_set_offset(it, 0);
}

bool it_has_next(pn_iterator *it) {
  return it_offset(it) < it_queue(it)->size;
}

void *it_next(pn_iterator *it) {
  Queue *q = it_queue(it);
  uint64_t o = it_offset(it);
  if (o >= q->size) return nullptr;
  it_set_offset(it, o + 1);
  return q->array[(q->head + o) % q->slot_count];
}

// Inserts e where the last `next` returned its element, moving that element and
// the later ones one slot toward the tail.
int it_add(pn_iterator *it, void *e) {
  Queue *q = it_queue(it);
  uint64_t o = it_offset(it);
  if (o == 0 || o > q->size || is_full(q)) return 0;
  uint64_t place = (q->head + o - 1) % q->slot_count;
  // Works from the tail backward so that no element is overwritten before it has moved. With a, b,
  // c in slots 0 to 2 and b returned last, c and b move to slots 3 and 2 and e takes slot 1. The
  // offset then goes from 2 to 3, so c is still next.
  for (uint64_t s = q->tail; s != place;) {
    uint64_t prev = step_back(q, s);
    q->array[s] = q->array[prev];
    s = prev;
  }
  q->array[place] = e;
  q->tail = advance(q, q->tail);
  refresh_size(q);
  it_set_offset(it, o + 1);
  return 1;
}

// Removes the element the last `next` returned, moving later ones toward head.
void *it_remove(pn_iterator *it) {
  Queue *q = it_queue(it);
  uint64_t o = it_offset(it);
  if (o == 0 || o > q->size) return nullptr;
  uint64_t place = (q->head + o - 1) % q->slot_count;
  void *e = q->array[place];
  uint64_t last = step_back(q, q->tail);
  // With a, b, c, d and b returned last, c and d each move one slot toward head and tail steps
  // back. The offset drops from 2 to 1, where c now is.
  for (uint64_t s = place; s != last; s = advance(q, s)) q->array[s] = q->array[advance(q, s)];
  q->tail = last;
  refresh_size(q);
  it_set_offset(it, o - 1);
  return e;
}

const pn_iterator_ops arrayqueue_iterator = {it_init, it_has_next, it_next, it_add, it_remove};

}  // namespace

extern "C" {

pn_arrayqueue *pn_arrayqueue_create(uint32_t type, uint32_t pool, uint64_t capacity) {
  // The largest value is refused because the extra free slot would make the slot count wrap to 0.
  if (capacity == 0 || capacity == UINT64_MAX) return nullptr;
  auto *q = static_cast<Queue *>(pn_queue_create(type, pool, sizeof(Queue)));
  if (q == nullptr) return nullptr;
  q->array = korvo::pn::alloc_slots(q, capacity + 1);
  if (q->array == nullptr) {
    pn_queue_destroy(q);
    return nullptr;
  }
  q->slot_count = capacity + 1;
  q->head = q->tail = 0;
  q->contains = q_contains;
  q->add = q_enqueue;
  q->remove = q_remove;
  q->clear = q_clear;
  q->iterator = &arrayqueue_iterator;
  q->enqueue = q_enqueue;
  q->dequeue = q_dequeue;
  q->get = q_get;
  q->set = q_set;
  q->peek = q_peek;
  q->is_available = q_is_available;
  q->resize = q_resize;
  return q;
}

void pn_arrayqueue_destroy(pn_arrayqueue *queue) {
  if (queue == nullptr) return;
  // Freed before the queue, whose own function pointer does the freeing.
  queue->free(queue->array);
  pn_queue_destroy(queue);
}

}  // extern "C"
