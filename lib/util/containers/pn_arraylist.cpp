// Array list (insertion order, positional access) and sorted array list (kept in
// the element type's order) over one contiguous array of element words.
#include <korvodds/collections.h>

#include <cstring>

#include "pn_internal.h"

namespace {

using korvo::pn::alloc_slots;
using korvo::pn::self_as;
using List = pn_arraylist;

// Both lists use the same struct and differ in the function pointers: create() fills in the shared
// ones, and each public create function adds its own add, set, index_of and iterator. Shared
// functions call through those pointers, so a removal by probe scans one kind of list and
// binary-searches the other. The elements are bare pointers that the list never frees. The sorted
// kind relies on its order for searching and therefore refuses writes at a chosen position.
bool in_range(const List *l, int32_t index) {
  return index >= 0 && uint64_t(index) < l->size;
}

// Replaces the array by one of `capacity` slots; false (list unchanged) on failure.
bool regrow(List *l, uint64_t capacity) {
  // Also catches a doubling that wraps: 2^63 slots times two gives 0.
  if (capacity <= l->capacity) return false;
  size_t bytes = korvo::pn::slot_bytes(capacity);
  if (bytes == 0) return false;
  // Held in a local first, so that a null result does not overwrite the pointer to the array still
  // in use.
  auto *grown = static_cast<void **>(l->realloc(l->array, bytes));
  if (grown == nullptr) return false;
  l->array = grown;
  l->capacity = capacity;
  return true;
}

bool grow_doubling(List *l) {
  return l->size < l->capacity || regrow(l, l->capacity * 2);
}

bool grow_sorted(List *l) {
  if (l->size < l->capacity) return true;
  // Grows by half plus one: 1 becomes 2, 4 becomes 7, 10 becomes 16. Without the added one, a
  // capacity of 1 would round down to 1 again and never grow.
  double next = double(l->capacity) * 1.5 + 1;
  // The limit is 2^64; converting a double that large to uint64_t is undefined.
  if (next >= 18446744073709551616.0) return false;
  return regrow(l, uint64_t(next));
}

// The caller has already made room for one more and keeps pos <= size. The ranges overlap, hence
// memmove; at pos == size nothing moves and this is an append.
void insert_at(List *l, uint64_t pos, void *e) {
  std::memmove(l->array + pos + 1, l->array + pos, (l->size - pos) * sizeof(void *));
  l->array[pos] = e;
  ++l->size;
}

// Needs pos < size. Taking position 1 of [a, b, c, d] moves c and d down and leaves size 3; the
// capacity does not shrink.
void *take_at(List *l, uint64_t pos) {
  void *e = l->array[pos];
  std::memmove(l->array + pos, l->array + pos + 1, (l->size - pos - 1) * sizeof(void *));
  --l->size;
  return e;
}

// ---- slots shared by both kinds ----

void *list_get(const void *self, int32_t index) {
  const List *l = self_as<List>(self);
  return in_range(l, index) ? l->array[index] : nullptr;
}

void *list_get_by_element(const void *self, const void *probe) {
  const List *l = self_as<List>(self);
  // A probe that is not found gives index -1, which the range check in get turns into null.
  return l->get(l, l->index_of(l, probe));
}

bool list_contains(const void *self, const void *probe) {
  const List *l = self_as<List>(self);
  return l->index_of(l, probe) != -1;
}

void *list_remove_at(void *self, int32_t index) {
  List *l = self_as<List>(self);
  return in_range(l, index) ? take_at(l, uint64_t(index)) : nullptr;
}

int list_remove(void *self, const void *probe) {
  List *l = self_as<List>(self);
  int32_t i = l->index_of(l, probe);
  if (i < 0) return 0;
  take_at(l, uint64_t(i));
  return 1;
}

void list_clear(void *self) {
  // The array and its capacity stay for reuse.
  self_as<List>(self)->size = 0;
}

// ---- array list ----

int array_add(void *self, void *e) {
  List *l = self_as<List>(self);
  if (!grow_doubling(l)) return 0;
  l->array[l->size++] = e;
  return 1;
}

int array_add_at(void *self, int32_t index, void *e) {
  List *l = self_as<List>(self);
  // An index equal to the size is allowed and appends. The index is tested before growing, so a
  // bad one costs no allocation.
  if (index < 0 || uint64_t(index) > l->size || !grow_doubling(l)) return 0;
  insert_at(l, uint64_t(index), e);
  return 1;
}

void *array_set(void *self, int32_t index, void *e) {
  List *l = self_as<List>(self);
  if (!in_range(l, index)) return nullptr;
  void *old = l->array[index];
  l->array[index] = e;
  return old;
}

int32_t array_index_of(const void *self, const void *probe) {
  const List *l = self_as<List>(self);
  // The search ends at INT32_MAX because a later position could not be returned as int32_t.
  for (uint64_t i = 0; i < l->size && i <= uint64_t(INT32_MAX); ++i)
    if (l->equals(l->array[i], probe)) return int32_t(i);
  return -1;
}

// ---- sorted array list ----

int sorted_add(void *self, void *e) {
  List *l = self_as<List>(self);
  if (!grow_sorted(l)) return 0;
  void **a = l->array;
  uint64_t n = l->size;
  // Elements that arrive in order need one comparison and no move. An element equal to the last
  // goes behind it, so equal ones keep their order of insertion.
  if (n == 0 || l->compare(a[n - 1], e) <= 0) {
    a[n] = e;
    ++l->size;
    return 1;
  }
  // Upper bound: after every element that compares <= e.
  uint64_t lo = 0, hi = n - 1;  // a[n - 1] compares > e
  // Adding 20 to [10, 20, 20, 30] starts with lo 0 and hi 3; mid 1 and then mid 2 compare equal
  // and push lo to 3, so the new 20 lands after the others.
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    if (l->compare(a[mid], e) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  insert_at(l, lo, e);
  return 1;
}

// Refused, as a position chosen by the caller could break the order that the binary searches
// depend on.
int sorted_add_at(void *, int32_t, void *) {
  return 0;
}
void *sorted_set(void *, int32_t, void *) {
  return nullptr;
}

int32_t sorted_index_of(const void *self, const void *probe) {
  const List *l = self_as<List>(self);
  uint64_t lo = 0, hi = l->size;
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    int c = l->compare(l->array[mid], probe);
    // Looking for 20 in [10, 20, 20, 30] hits mid 2 first; position 3 is not equal, so the result
    // is 2. The hit is decided by compare, the steps after it by equals.
    if (c == 0) {
      // Last of the following elements that are equal to the probe.
      while (mid + 1 < l->size && l->equals(l->array[mid + 1], probe)) ++mid;
      return mid <= uint64_t(INT32_MAX) ? int32_t(mid) : -1;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// ---- iteration: {list, position of the next element} ----

List *it_list(pn_iterator *it) {
  return static_cast<List *>(it->word[0]);
}
uint64_t it_pos(const pn_iterator *it) {
  return korvo::pn::word(it->word[1]);
}
void it_set_pos(pn_iterator *it, uint64_t pos) {
  it->word[1] = korvo::pn::to_word(pos);
}

void it_init(pn_iterator *it, void *list) {
  it->word[0] = list;
  it_set_pos(it, 0);
}

bool it_has_next(pn_iterator *it) {
  return it_pos(it) < it_list(it)->size;
}

void *it_next(pn_iterator *it) {
  List *l = it_list(it);
  uint64_t pos = it_pos(it);
  if (pos >= l->size) return nullptr;
  it_set_pos(it, pos + 1);
  return l->array[pos];
}

// Removes the element the last `next` returned.
void *it_remove(pn_iterator *it) {
  List *l = it_list(it);
  uint64_t pos = it_pos(it);
  if (pos == 0 || pos > l->size) return nullptr;
  // Later elements have moved down by one, so the position follows. After next returned index 2
  // the position is 3; removal sets it to 2, where the following element now is.
  it_set_pos(it, pos - 1);
  return take_at(l, pos - 1);
}

int array_it_add(pn_iterator *it, void *e) {
  List *l = it_list(it);
  uint64_t pos = it_pos(it);
  if (pos > uint64_t(INT32_MAX) || !l->add_at(l, int32_t(pos), e)) return 0;
  // Steps past the new element, so the next call returns the one that was due before the
  // insertion.
  it_set_pos(it, pos + 1);
  return 1;
}

int sorted_it_add(pn_iterator *it, void *e) {
  List *l = it_list(it);
  return l->add(l, e);
}

const pn_iterator_ops arraylist_iterator = {it_init, it_has_next, it_next, array_it_add, it_remove};
const pn_iterator_ops sortedarraylist_iterator = {it_init, it_has_next, it_next, sorted_it_add, it_remove};

List *create(uint32_t type, uint32_t pool, uint64_t capacity) {
  auto *l = static_cast<List *>(pn_list_create(type, pool, sizeof(List)));
  if (l == nullptr) return nullptr;
  l->array = alloc_slots(l, capacity);
  // Only the list itself exists at this point, so it is destroyed without freeing an array.
  if (l->array == nullptr) {
    pn_list_destroy(l);
    return nullptr;
  }
  l->capacity = capacity;
  l->contains = list_contains;
  l->remove = list_remove;
  l->clear = list_clear;
  l->get = list_get;
  l->get_by_element = list_get_by_element;
  l->remove_at = list_remove_at;
  return l;
}

void destroy(List *l) {
  if (l == nullptr) return;
  // The array goes first, because the function that frees it is read from the list.
  l->free(l->array);
  pn_list_destroy(l);
}

}  // namespace

extern "C" {

pn_arraylist *pn_arraylist_create(uint32_t type, uint32_t pool, uint64_t capacity) {
  // Doubling 0 would give 0 again and no element could ever be added, so the least capacity is 1.
  List *l = create(type, pool, capacity == 0 ? 1 : capacity);
  if (l == nullptr) return nullptr;
  l->add = array_add;
  l->add_at = array_add_at;
  l->set = array_set;
  l->index_of = array_index_of;
  l->iterator = &arraylist_iterator;
  return l;
}

pn_sortedarraylist *pn_sortedarraylist_create(uint32_t type, uint32_t pool, uint64_t capacity) {
  if (capacity == 0) return nullptr;
  List *l = create(type, pool, capacity);
  if (l == nullptr) return nullptr;
  l->add = sorted_add;
  l->add_at = sorted_add_at;
  l->set = sorted_set;
  l->index_of = sorted_index_of;
  l->iterator = &sortedarraylist_iterator;
  return l;
}

void pn_arraylist_destroy(pn_arraylist *list) {
  destroy(list);
}
void pn_sortedarraylist_destroy(pn_sortedarraylist *list) {
  destroy(list);
}

}  // extern "C"
