// Skip list of 8 levels whose links carry widths: ordered insertion with equal
// elements kept in insertion order, logarithmic search and positional access.
//
// Positions count from 1 in the width bookkeeping (the head is position 0). The
// head link of a level holds the position of the level's first node, or size + 1
// when the level is empty; a node's width at a level is the distance to its next
// node there, or to position size + 1 for the level's last node.
#include "pn_skiplist.h"

#include <cstddef>

#include "pn_internal.h"

namespace {

using korvo::pn::self_as;
using korvo::pn::skip_link;
using korvo::pn::SkipLink;
using List = pn_skiplist;
using Node = pn_skiplist_node;
constexpr int kLevels = PN_SKIPLIST_LEVELS;

Node *first_node(const List *l) {
  return l->links[0].first;
}
Node *last_node(const List *l) {
  return l->links[0].last;
}
Node *next0(Node *n) {
  return skip_link(n, 0).next;
}
Node *prev0(Node *n) {
  return skip_link(n, 0).prev;
}

// One draw per insertion: the level is the largest k <= 7 with r * 3^k < 2^31, so
// a node reaches level k with probability about 3^-k. A per-thread generator
// keeps the process's rand() state untouched.
uint64_t draw_level() {
  thread_local uint64_t state = 0x9E3779B97F4A7C15ull;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  uint64_t r = (state * 0x2545F4914F6CDD1Dull) >> 33;  // 31 bits
  uint64_t level = 0;
  for (uint64_t p = 3; level + 1 < kLevels && r * p < (uint64_t(1) << 31); p *= 3) ++level;
  return level;
}

void reset_links(List *l) {
  for (pn_skiplist_link &h : l->links) h = pn_skiplist_link{nullptr, nullptr, 1};
}

int sl_add(void *self, void *e) {
  List *l = self_as<List>(self);
  uint64_t top = draw_level();
  auto *node = static_cast<Node *>(l->calloc(1, sizeof(Node) + (top + 1) * sizeof(SkipLink)));
  if (node == nullptr) return 0;
  node->element = e;
  node->level = top;

  // For each level: the last node that compares <= e and its position (null/0:
  // the head). Appending skips the search: every level's last node precedes e.
  Node *pred[kLevels];
  uint64_t pos[kLevels];
  Node *last = last_node(l);
  if (last == nullptr || l->compare(last->element, e) <= 0) {
    for (int k = 0; k < kLevels; ++k) {
      pred[k] = l->links[k].last;
      pos[k] = pred[k] != nullptr ? l->size + 1 - skip_link(pred[k], k).width : 0;
    }
  } else {
    Node *cur = nullptr;
    uint64_t cur_pos = 0;
    for (int k = kLevels - 1; k >= 0; --k) {
      for (;;) {
        Node *nxt = cur != nullptr ? skip_link(cur, k).next : l->links[k].first;
        if (nxt == nullptr || l->compare(nxt->element, e) > 0) break;
        cur_pos += cur != nullptr ? skip_link(cur, k).width : l->links[k].width;
        cur = nxt;
      }
      pred[k] = cur;
      pos[k] = cur_pos;
    }
  }
  uint64_t p = pos[0] + 1;

  for (int k = int(top) + 1; k < kLevels; ++k) {
    if (pred[k] != nullptr)
      ++skip_link(pred[k], k).width;
    else
      ++l->links[k].width;
  }
  for (int k = 0; k <= int(top); ++k) {
    SkipLink &mine = skip_link(node, k);
    pn_skiplist_link &head = l->links[k];
    uint64_t q = pos[k];
    uint64_t &w = pred[k] != nullptr ? skip_link(pred[k], k).width : head.width;
    Node *&after = pred[k] != nullptr ? skip_link(pred[k], k).next : head.first;
    mine.width = q + w + 1 - p;
    w = p - q;
    mine.prev = pred[k];
    mine.next = after;
    if (after != nullptr)
      skip_link(after, k).prev = node;
    else
      head.last = node;
    after = node;
  }
  ++l->size;
  return 1;
}

// Unlinks and frees the node, repairing widths on every level; answers its element.
void *unlink(List *l, Node *x) {
  uint64_t top = x->level;
  Node *p = skip_link(x, top).prev;
  for (uint64_t k = top + 1; k < kLevels; ++k) {
    while (p != nullptr && p->level < k) p = skip_link(p, p->level).prev;
    if (p != nullptr)
      --skip_link(p, k).width;
    else
      --l->links[k].width;
  }
  for (uint64_t k = 0; k <= top; ++k) {
    SkipLink &mine = skip_link(x, k);
    pn_skiplist_link &head = l->links[k];
    if (mine.prev != nullptr) {
      skip_link(mine.prev, k).width += mine.width - 1;
      skip_link(mine.prev, k).next = mine.next;
    } else {
      head.width += mine.width - 1;
      head.first = mine.next;
    }
    if (mine.next != nullptr)
      skip_link(mine.next, k).prev = mine.prev;
    else
      head.last = mine.prev;
  }
  void *e = x->element;
  l->free(x);
  --l->size;
  return e;
}

// Node at 0-based index (in range): descend from the highest level whose first
// node is not beyond the target position.
Node *node_at(const List *l, uint64_t index) {
  uint64_t t = index + 1;
  int d = 0;
  for (int k = kLevels - 1; k >= 1; --k) {
    if (l->links[k].width <= t) {
      d = k;
      break;
    }
  }
  Node *cur = l->links[d].first;
  uint64_t remaining = t - l->links[d].width;
  for (int k = d; k >= 0; --k) {
    while (skip_link(cur, k).width <= remaining) {
      remaining -= skip_link(cur, k).width;
      cur = skip_link(cur, k).next;
    }
  }
  return cur;
}

// Earliest of the trailing elements that compare equal to the last one.
Node *last_of_equals(const List *l) {
  Node *n = last_node(l);
  if (n == nullptr) return nullptr;
  while (prev0(n) != nullptr && l->compare(prev0(n)->element, last_node(l)->element) == 0) n = prev0(n);
  return n;
}

// First node of the run of elements that compare equal to e, or null.
Node *run_start(const List *l, const void *e) {
  Node *cur = nullptr;  // last node found that orders strictly before e
  for (int k = kLevels - 1; k >= 0; --k) {
    for (;;) {
      Node *nxt = cur != nullptr ? skip_link(cur, k).next : l->links[k].first;
      if (nxt == nullptr || l->compare(nxt->element, e) >= 0) break;
      cur = nxt;
    }
  }
  Node *candidate = cur != nullptr ? next0(cur) : first_node(l);
  return candidate != nullptr && l->compare(candidate->element, e) == 0 ? candidate : nullptr;
}

// First node of e's run that also satisfies equals, scanning the run forward.
Node *find_equal(const List *l, const void *e) {
  for (Node *n = run_start(l, e); n != nullptr && l->compare(n->element, e) == 0; n = next0(n))
    if (l->equals(n->element, e)) return n;
  return nullptr;
}

bool sl_contains(const void *self, const void *e) {
  return find_equal(self_as<List>(self), e) != nullptr;
}

void *sl_get_by_element(const void *self, const void *e) {
  Node *n = find_equal(self_as<List>(self), e);
  return n != nullptr ? n->element : nullptr;
}

int sl_remove(void *self, const void *e) {
  List *l = self_as<List>(self);
  if (l == nullptr || l->size == 0) return 0;
  Node *first = first_node(l);
  if (l->size == 1) {
    if (!l->equals(first->element, e)) return 0;
    unlink(l, first);
    return 1;
  }
  // Leading run, front to back.
  if (l->compare(first->element, e) == 0) {
    for (Node *n = first; n != nullptr && l->compare(n->element, e) == 0; n = next0(n)) {
      if (l->equals(n->element, e)) {
        unlink(l, n);
        return 1;
      }
    }
  }
  // Trailing run, back to front: the qualifying element nearest the end.
  Node *last = last_node(l);
  if (l->compare(last->element, e) == 0) {
    for (Node *n = last; n != nullptr && l->compare(n->element, e) == 0; n = prev0(n)) {
      if (l->equals(n->element, e)) {
        unlink(l, n);
        return 1;
      }
    }
    return 0;
  }
  Node *n = find_equal(l, e);
  if (n == nullptr) return 0;
  unlink(l, n);
  return 1;
}

void *sl_get(const void *self, int32_t index) {
  const List *l = self_as<List>(self);
  if (index < 0 || uint64_t(index) >= l->size) return nullptr;
  if (index == 0) return first_node(l)->element;
  if (uint64_t(index) == l->size - 1) return last_node(l)->element;
  return node_at(l, uint64_t(index))->element;
}

void *sl_remove_at(void *self, int32_t index) {
  List *l = self_as<List>(self);
  if (index < 0 || uint64_t(index) >= l->size) return nullptr;
  if (index == 0) return unlink(l, first_node(l));
  if (uint64_t(index) == l->size - 1) return unlink(l, last_of_equals(l));
  return unlink(l, node_at(l, uint64_t(index)));
}

void *sl_remove_first(void *self) {
  List *l = self_as<List>(self);
  return l->size == 0 ? nullptr : unlink(l, first_node(l));
}

void *sl_remove_last(void *self) {
  List *l = self_as<List>(self);
  return l->size == 0 ? nullptr : unlink(l, last_of_equals(l));
}

void *sl_get_first(const void *self) {
  const List *l = self_as<List>(self);
  return l->size == 0 ? nullptr : first_node(l)->element;
}

void *sl_get_last(const void *self) {
  Node *n = last_of_equals(self_as<List>(self));
  return n != nullptr ? n->element : nullptr;
}

int sl_add_first(void *self, void *e) {
  List *l = self_as<List>(self);
  if (l->size > 0 && l->compare(first_node(l)->element, e) < 0) return 0;
  return sl_add(l, e);
}

int sl_add_last(void *self, void *e) {
  List *l = self_as<List>(self);
  if (l->size > 0 && l->compare(last_node(l)->element, e) > 0) return 0;
  return sl_add(l, e);
}

int sl_add_at(void *self, int32_t index, void *e) {
  List *l = self_as<List>(self);
  if (index < 0 || uint64_t(index) >= l->size) return 0;
  if (index == 0) return sl_add_first(l, e);
  if (uint64_t(index) == l->size - 1) return sl_add_last(l, e);
  return 0;
}

void *sl_set(void *, int32_t, void *) {
  return nullptr;
}

int32_t sl_index_of(const void *self, const void *e) {
  const List *l = self_as<List>(self);
  int32_t i = 0;
  for (Node *n = first_node(l); n != nullptr && i >= 0; n = next0(n), ++i)
    if (l->equals(n->element, e)) return i;
  return -1;
}

void sl_clear(void *self) {
  List *l = self_as<List>(self);
  for (Node *n = first_node(l); n != nullptr;) {
    Node *next = next0(n);
    l->free(n);
    n = next;
  }
  reset_links(l);
  l->size = 0;
}

// ---- views: four words {list, node last returned, node to return, direction} ----

enum Direction : uintptr_t { kForward = 0, kBackward = 1 };

void start(pn_iterator *it, List *l, Direction d) {
  it->word[0] = l;
  it->word[1] = nullptr;
  it->word[2] = d == kForward ? first_node(l) : last_node(l);
  it->word[3] = reinterpret_cast<void *>(uintptr_t(d));
}

void forward_init(pn_iterator *it, void *view) {
  start(it, static_cast<pn_skiplist_view *>(view)->list, kForward);
}
void backward_init(pn_iterator *it, void *view) {
  start(it, static_cast<pn_skiplist_view *>(view)->list, kBackward);
}
// The head's own table (not the documented way to iterate) walks the list itself.
void list_init(pn_iterator *it, void *list) {
  start(it, static_cast<List *>(list), kForward);
}

bool it_has_next(pn_iterator *it) {
  return it->word[2] != nullptr;
}

void *it_next(pn_iterator *it) {
  auto *n = static_cast<Node *>(it->word[2]);
  if (n == nullptr) return nullptr;
  it->word[1] = n;
  bool forward = reinterpret_cast<uintptr_t>(it->word[3]) == kForward;
  it->word[2] = forward ? next0(n) : prev0(n);
  return n->element;
}

int it_add(pn_iterator *, void *) {
  return 0;
}
void *it_remove(pn_iterator *) {
  return nullptr;
}

const pn_iterator_ops skiplist_forward_iterator = {forward_init, it_has_next, it_next, it_add, it_remove};
const pn_iterator_ops skiplist_backward_iterator = {backward_init, it_has_next, it_next, it_add, it_remove};
const pn_iterator_ops skiplist_list_iterator = {list_init, it_has_next, it_next, it_add, it_remove};

pn_skiplist_view *new_view(List *l, const pn_iterator_ops *ops) {
  auto *v = static_cast<pn_skiplist_view *>(l->calloc(1, sizeof(pn_skiplist_view)));
  if (v != nullptr) *v = pn_skiplist_view{l, ops, nullptr};
  return v;
}

}  // namespace

extern "C" {

pn_skiplist *pn_skiplist_create(uint32_t type, uint32_t pool) {
  auto *l = static_cast<List *>(pn_list_create(type, pool, sizeof(List)));
  if (l == nullptr) return nullptr;
  reset_links(l);
  l->forward_view = new_view(l, &skiplist_forward_iterator);
  l->backward_view = new_view(l, &skiplist_backward_iterator);
  if (l->forward_view == nullptr || l->backward_view == nullptr) {
    pn_skiplist_destroy(l);
    return nullptr;
  }
  l->contains = sl_contains;
  l->add = sl_add;
  l->remove = sl_remove;
  l->clear = sl_clear;
  l->iterator = &skiplist_list_iterator;
  l->get = sl_get;
  l->get_by_element = sl_get_by_element;
  l->set = sl_set;
  l->remove_at = sl_remove_at;
  l->add_at = sl_add_at;
  l->index_of = sl_index_of;
  l->add_first = sl_add_first;
  l->add_last = sl_add_last;
  l->remove_first = sl_remove_first;
  l->remove_last = sl_remove_last;
  l->get_first = sl_get_first;
  l->get_last = sl_get_last;
  return l;
}

void pn_skiplist_destroy(pn_skiplist *list) {
  if (list == nullptr) return;
  sl_clear(list);
  list->free(list->forward_view);
  list->free(list->backward_view);
  pn_list_destroy(list);
}

}  // extern "C"
