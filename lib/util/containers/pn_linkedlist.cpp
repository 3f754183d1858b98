// Doubly linked list: cheap insertion and removal at both ends, positional access
// by walking from the front, and rotation of the first element to the end.
#include <korvodds/collections.h>

#include "pn_internal.h"

namespace {

using korvo::pn::self_as;
using List = pn_linkedlist;
using Node = pn_linkedlist_node;

// Takes the node from the list's own allocator, because unlink gives it back through `l->free`.
// Both links stay null until link_after sets them.
Node *new_node(List *l, void *e) {
  auto *n = static_cast<Node *>(l->malloc(sizeof(Node)));
  if (n != nullptr) *n = Node{nullptr, nullptr, e};
  return n;
}

// Links n after `prev` (at the front when prev is null).
void link_after(List *l, Node *prev, Node *n) {
  n->prev = prev;
  // The successor has to be read before `prev->next` or `l->head` is overwritten below, or the
  // rest of the chain would be lost.
  n->next = prev != nullptr ? prev->next : l->head;
  if (n->next != nullptr)
    n->next->prev = n;
  else
    l->tail = n;
  if (prev != nullptr)
    prev->next = n;
  else
    l->head = n;
  ++l->size;
}

// Repairs head, tail, the neighbours and size, then frees the node.
void *unlink(List *l, Node *n) {
  if (n->prev != nullptr)
    n->prev->next = n->next;
  else
    l->head = n->next;
  if (n->next != nullptr)
    n->next->prev = n->prev;
  else
    l->tail = n->prev;
  --l->size;
  // The element is read out before the node that holds it is freed. The element itself is handed
  // back, not freed.
  void *e = n->element;
  l->free(n);
  return e;
}

// Walks from the head, so the cost grows with the index even for the last element. A negative
// index or one at or past the size gives null.
Node *node_at(const List *l, int32_t index) {
  if (index < 0 || uint64_t(index) >= l->size) return nullptr;
  Node *n = l->head;
  for (int32_t i = 0; i < index; ++i) n = n->next;
  return n;
}

int add_after(List *l, Node *prev, void *e) {
  Node *n = new_node(l, e);
  if (n == nullptr) return 0;
  link_after(l, prev, n);
  return 1;
}

// On an empty list the tail is null, which link_after reads as "at the front", so the first
// element needs no case of its own.
int ll_add_last(void *self, void *e) {
  List *l = self_as<List>(self);
  return add_after(l, l->tail, e);
}

int ll_add_first(void *self, void *e) {
  return add_after(self_as<List>(self), nullptr, e);
}

// An index at or past the size appends instead of failing: with [a, b], index 5 adds after b,
// while index 1 links the new node after node 0. Only a negative index or a shortage of memory
// gives 0.
int ll_add_at(void *self, int32_t index, void *e) {
  List *l = self_as<List>(self);
  if (index < 0) return 0;
  if (index == 0) return add_after(l, nullptr, e);
  if (uint64_t(index) >= l->size) return add_after(l, l->tail, e);
  return add_after(l, node_at(l, index - 1), e);
}

void *ll_get(const void *self, int32_t index) {
  Node *n = node_at(self_as<List>(self), index);
  return n != nullptr ? n->element : nullptr;
}

// Swaps the element in place and returns the old one, which the caller then has to look after. A
// null result can mean a bad index or a stored null.
void *ll_set(void *self, int32_t index, void *e) {
  Node *n = node_at(self_as<List>(self), index);
  if (n == nullptr) return nullptr;
  void *old = n->element;
  n->element = e;
  return old;
}

void *ll_remove_at(void *self, int32_t index) {
  List *l = self_as<List>(self);
  Node *n = node_at(l, index);
  return n != nullptr ? unlink(l, n) : nullptr;
}

void *ll_remove_first(void *self) {
  List *l = self_as<List>(self);
  return l->head != nullptr ? unlink(l, l->head) : nullptr;
}

void *ll_remove_last(void *self) {
  List *l = self_as<List>(self);
  return l->tail != nullptr ? unlink(l, l->tail) : nullptr;
}

void *ll_get_first(const void *self) {
  const List *l = self_as<List>(self);
  return l->head != nullptr ? l->head->element : nullptr;
}

void *ll_get_last(const void *self) {
  const List *l = self_as<List>(self);
  return l->tail != nullptr ? l->tail->element : nullptr;
}

// Returns the first match from the front. `*index` is written only on a hit, and ll_index_of
// relies on this by presetting it to -1.
Node *find(const List *l, const void *probe, int32_t *index) {
  int32_t i = 0;
  for (Node *n = l->head; n != nullptr && i >= 0; n = n->next, ++i) {
    if (l->equals(n->element, probe)) {
      if (index != nullptr) *index = i;
      return n;
    }
  }
  return nullptr;
}

int32_t ll_index_of(const void *self, const void *probe) {
  if (self == nullptr) return -1;
  int32_t i = -1;
  find(self_as<List>(self), probe, &i);
  return i;
}

bool ll_contains(const void *self, const void *probe) {
  return find(self_as<List>(self), probe, nullptr) != nullptr;
}

// Returns the stored element, not the probe. The two can be different pointers when the type
// compares contents, as string_equals does.
void *ll_get_by_element(const void *self, const void *probe) {
  Node *n = find(self_as<List>(self), probe, nullptr);
  return n != nullptr ? n->element : nullptr;
}

int ll_remove(void *self, const void *probe) {
  List *l = self_as<List>(self);
  Node *n = find(l, probe, nullptr);
  if (n == nullptr) return 0;
  unlink(l, n);
  return 1;
}

void ll_clear(void *self) {
  List *l = self_as<List>(self);
  while (l->head != nullptr) unlink(l, l->head);
}

void ll_rotate(void *self) {
  List *l = self_as<List>(self);
  // With a single node, `first->next` is null and the new head could not be dereferenced below, so
  // short lists return unchanged.
  if (l->size < 2) return;
  Node *first = l->head;
  l->head = first->next;
  l->head->prev = nullptr;
  first->prev = l->tail;
  first->next = nullptr;
  // The old tail must be linked to the moved node before `l->tail` is replaced. [a, b, c] becomes
  // [b, c, a] with no allocation and the same size.
  l->tail->next = first;
  l->tail = first;
}

// ---- iteration: {list, node the last `next` returned, node `next` returns} ----

List *it_list(pn_iterator *it) {
  return static_cast<List *>(it->word[0]);
}

void it_init(pn_iterator *it, void *list) {
  it->word[0] = list;
  it->word[1] = nullptr;
  it->word[2] = static_cast<List *>(list)->head;
}

bool it_has_next(pn_iterator *it) {
  return it->word[2] != nullptr;
}

void *it_next(pn_iterator *it) {
  auto *n = static_cast<Node *>(it->word[2]);
  if (n == nullptr) return nullptr;
  it->word[1] = n;
  // The successor is saved now, so it_remove can free the returned node without breaking the walk.
  // The saved node must itself stay in the list until the following `next`.
  it->word[2] = n->next;
  return n->element;
}

int it_add(pn_iterator *it, void *e) {
  List *l = it_list(it);
  Node *n = new_node(l, e);
  if (n == nullptr) return 0;
  auto *last = static_cast<Node *>(it->word[1]);
  if (last != nullptr) {
    link_after(l, last, n);
    // Making the new node the last one keeps repeated adds in order: after `next` returned a,
    // adding x and then y gives a, x, y. A `remove` at this point takes out the added node.
    it->word[1] = n;
  } else {
    // No element returned (before the first `next`, or after a `remove`): e goes
    // just before the node `next` returns, so it is not visited; before the
    // first `next` that is the front of the list.
    auto *cursor = static_cast<Node *>(it->word[2]);
    link_after(l, cursor != nullptr ? cursor->prev : l->tail, n);
  }
  return 1;
}

void *it_remove(pn_iterator *it) {
  Node *last = static_cast<Node *>(it->word[1]);
  if (last == nullptr) return nullptr;
  // Forgetting the node before it is freed makes a second `remove` without a `next` in between
  // return null instead of unlinking freed memory.
  it->word[1] = nullptr;
  return unlink(it_list(it), last);
}

const pn_iterator_ops linkedlist_iterator = {it_init, it_has_next, it_next, it_add, it_remove};

}  // namespace

extern "C" {

pn_linkedlist *pn_linkedlist_create(uint32_t type, uint32_t pool) {
  auto *l = static_cast<List *>(pn_list_create(type, pool, sizeof(List)));
  if (l == nullptr) return nullptr;
  l->contains = ll_contains;
  l->add = ll_add_last;
  l->remove = ll_remove;
  l->clear = ll_clear;
  l->iterator = &linkedlist_iterator;
  l->get = ll_get;
  l->get_by_element = ll_get_by_element;
  l->set = ll_set;
  l->remove_at = ll_remove_at;
  l->add_at = ll_add_at;
  l->index_of = ll_index_of;
  l->add_first = ll_add_first;
  l->add_last = ll_add_last;
  l->remove_first = ll_remove_first;
  l->remove_last = ll_remove_last;
  l->get_first = ll_get_first;
  l->get_last = ll_get_last;
  l->rotate = ll_rotate;
  l->head = l->tail = nullptr;
  return l;
}

// Frees the nodes while the record still holds the allocator functions, then the record. The
// elements are not freed.
void pn_linkedlist_destroy(pn_linkedlist *list) {
  if (list == nullptr) return;
  ll_clear(list);
  pn_list_destroy(list);
}

}  // extern "C"
