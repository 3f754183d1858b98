// Hash map (separate chaining over a power-of-two bucket array, grown at a load
// of three quarters) with entry, key and value views, and the hash set built on it.
#include <korvodds/collections.h>

#include "pn_internal.h"

namespace {

using korvo::pn::self_as;
using korvo::pn::to_word;
using korvo::pn::word;
using Map = pn_hashmap;
using Entry = pn_map_entry;

uint64_t threshold_for(uint64_t bucket_count) {
  return uint64_t(double(bucket_count) * 0.75);
}

uint64_t bucket_of(const Map *m, const void *key) {
  return m->hash(key) & (m->bucket_count - 1);
}

Entry *entry_at(const pn_arraylist *bucket, uint64_t pos) {
  return static_cast<Entry *>(bucket->array[pos]);
}

// The entry whose key equals the probe; its bucket and position when asked.
Entry *find(const Map *m, const void *key, uint64_t *bucket_out = nullptr, uint64_t *pos_out = nullptr) {
  uint64_t b = bucket_of(m, key);
  const pn_arraylist *bucket = m->buckets[b];
  if (bucket == nullptr) return nullptr;
  for (uint64_t i = 0; i < bucket->size; ++i) {
    Entry *e = entry_at(bucket, i);
    if (m->equals(e->key, key)) {
      if (bucket_out != nullptr) *bucket_out = b;
      if (pos_out != nullptr) *pos_out = i;
      return e;
    }
  }
  return nullptr;
}

pn_arraylist *new_bucket(const Map *m) {
  return pn_arraylist_create(m->type, m->pool, 1);
}

void destroy_buckets(const Map *m, pn_arraylist **buckets, uint64_t count, bool free_entries) {
  for (uint64_t b = 0; b < count; ++b) {
    pn_arraylist *bucket = buckets[b];
    if (bucket == nullptr) continue;
    if (free_entries)
      for (uint64_t i = 0; i < bucket->size; ++i) m->free(bucket->array[i]);
    pn_arraylist_destroy(bucket);
  }
  m->free(buckets);
}

// Removes the entry at (b, pos): frees it, drops an emptied bucket list.
void *take_entry(Map *m, uint64_t b, uint64_t pos, Entry *copy) {
  pn_arraylist *bucket = m->buckets[b];
  auto *e = static_cast<Entry *>(bucket->remove_at(bucket, int32_t(pos)));
  if (copy != nullptr) *copy = *e;
  void *value = e->value;
  m->free(e);
  if (bucket->size == 0) {
    pn_arraylist_destroy(bucket);
    m->buckets[b] = nullptr;
  }
  --m->size;
  return value;
}

// Doubles the buckets. An entry of old bucket b stays at b or moves to b plus
// the old count: the old bucket lists stay where they are and keep the entries
// that stay, and only the entries that move get new lists (first all of them,
// so that a shortage of memory leaves the map unchanged; then the old lists
// drop them, which allocates nothing). The map keeps its address, its views
// and the element functions in its head. False (map unchanged) when memory is
// short.
bool grow(Map *m) {
  const uint64_t old_count = m->bucket_count;
  uint64_t count = old_count * 2;
  if (count == 0 || korvo::pn::slot_bytes(count) == 0) return false;
  auto **buckets = static_cast<pn_arraylist **>(m->calloc(size_t(count), sizeof(void *)));
  if (buckets == nullptr) return false;
  const auto moves = [&](const Entry *e, uint64_t b) { return (m->hash(e->key) & (count - 1)) != b; };
  for (uint64_t b = 0; b < old_count; ++b) {
    const pn_arraylist *old = m->buckets[b];
    for (uint64_t i = 0; old != nullptr && i < old->size; ++i) {
      Entry *e = entry_at(old, i);
      if (!moves(e, b)) continue;
      pn_arraylist *&to = buckets[b + old_count];
      if (to == nullptr) to = new_bucket(m);
      if (to == nullptr || !to->add(to, e)) {
        destroy_buckets(m, buckets, count, false);
        return false;
      }
    }
  }
  for (uint64_t b = 0; b < old_count; ++b) {
    pn_arraylist *old = m->buckets[b];
    if (old == nullptr) continue;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < old->size; ++i)
      if (!moves(entry_at(old, i), b)) old->array[kept++] = old->array[i];
    old->size = kept;
    if (kept == 0)
      pn_arraylist_destroy(old);
    else
      buckets[b] = old;
  }
  m->free(m->buckets);
  m->buckets = buckets;
  m->bucket_count = count;
  m->threshold = threshold_for(count);
  return true;
}

int map_put(void *self, void *key, void *value) {
  Map *m = self_as<Map>(self);
  if (m->size + 1 > m->threshold && !grow(m)) return 0;
  if (find(m, key) != nullptr) return 0;
  uint64_t b = bucket_of(m, key);
  bool created = false;
  if (m->buckets[b] == nullptr) {
    if ((m->buckets[b] = new_bucket(m)) == nullptr) return 0;
    created = true;
  }
  auto *e = static_cast<Entry *>(m->malloc(sizeof(Entry)));
  if (e != nullptr) *e = Entry{key, value};
  if (e == nullptr || !m->buckets[b]->add(m->buckets[b], e)) {
    m->free(e);
    if (created) {
      pn_arraylist_destroy(m->buckets[b]);
      m->buckets[b] = nullptr;
    }
    return 0;
  }
  ++m->size;
  return 1;
}

void *map_get(const void *self, const void *key) {
  Entry *e = find(self_as<Map>(self), key);
  return e != nullptr ? e->value : nullptr;
}

void *map_get_key(const void *self, const void *key) {
  Entry *e = find(self_as<Map>(self), key);
  return e != nullptr ? e->key : nullptr;
}

int map_update(void *self, const void *key, void *value) {
  Entry *e = find(self_as<Map>(self), key);
  if (e == nullptr) return 0;
  e->value = value;
  return 1;
}

void *map_remove(void *self, const void *key) {
  Map *m = self_as<Map>(self);
  uint64_t b = 0, pos = 0;
  if (find(m, key, &b, &pos) == nullptr) return nullptr;
  return take_entry(m, b, pos, nullptr);
}

bool map_contains_key(const void *self, const void *key) {
  return find(self_as<Map>(self), key) != nullptr;
}

bool map_contains_value(const void *self, const void *value) {
  const Map *m = self_as<Map>(self);
  for (uint64_t b = 0; b < m->bucket_count; ++b) {
    const pn_arraylist *bucket = m->buckets[b];
    for (uint64_t i = 0; bucket != nullptr && i < bucket->size; ++i)
      if (entry_at(bucket, i)->value == value) return true;
  }
  return false;
}

void map_clear(void *self) {
  Map *m = self_as<Map>(self);
  for (uint64_t b = 0; b < m->bucket_count; ++b) {
    pn_arraylist *bucket = m->buckets[b];
    if (bucket == nullptr) continue;
    for (uint64_t i = 0; i < bucket->size; ++i) m->free(bucket->array[i]);
    bucket->clear(bucket);
  }
  m->size = 0;
}

// ---- views: five words {map, bucket index, position, key copy, value copy} ----
// The hash set runs the same code on the last five of its six words.

Map *w_map(void *const *w) {
  return static_cast<Map *>(w[0]);
}

void w_init(void **w, Map *m) {
  w[0] = m;
  uint64_t b = 0;
  while (b < m->bucket_count && m->buckets[b] == nullptr) ++b;
  w[1] = to_word(b);
  w[2] = to_word(uint64_t(0));
  w[3] = w[4] = nullptr;
}

bool w_has_next(void **w) {
  const Map *m = w_map(w);
  uint64_t b = word(w[1]);
  if (b < m->bucket_count && m->buckets[b] != nullptr && word(w[2]) < m->buckets[b]->size) return true;
  for (++b; b < m->bucket_count; ++b) {
    if (m->buckets[b] != nullptr && m->buckets[b]->size > 0) {
      w[1] = to_word(b);
      w[2] = to_word(uint64_t(0));
      return true;
    }
  }
  w[1] = to_word(m->bucket_count);
  w[2] = to_word(uint64_t(0));
  return false;
}

// Copies the next entry into words 3 and 4 and answers their address.
Entry *w_next(void **w) {
  if (!w_has_next(w)) return nullptr;
  const Map *m = w_map(w);
  uint64_t pos = word(w[2]);
  const Entry *e = entry_at(m->buckets[word(w[1])], pos);
  w[2] = to_word(pos + 1);
  w[3] = e->key;
  w[4] = e->value;
  return reinterpret_cast<Entry *>(&w[3]);
}

// Removes the entry the last `next` returned; answers the address of its copy.
Entry *w_remove(void **w) {
  Map *m = w_map(w);
  uint64_t b = word(w[1]);
  uint64_t pos = word(w[2]);
  if (b >= m->bucket_count || m->buckets[b] == nullptr || pos == 0 || pos > m->buckets[b]->size) return nullptr;
  w[2] = to_word(pos - 1);
  auto *copy = reinterpret_cast<Entry *>(&w[3]);
  take_entry(m, b, pos - 1, copy);
  return copy;
}

void view_init(pn_iterator *it, void *view) {
  w_init(it->word, reinterpret_cast<Map *>(static_cast<pn_map_view *>(view)->map));
}
bool view_has_next(pn_iterator *it) {
  return w_has_next(it->word);
}
void *view_remove(pn_iterator *it) {
  return w_remove(it->word);
}
void *entry_next(pn_iterator *it) {
  return w_next(it->word);
}
void *key_next(pn_iterator *it) {
  Entry *e = w_next(it->word);
  return e != nullptr ? e->key : nullptr;
}
void *value_next(pn_iterator *it) {
  Entry *e = w_next(it->word);
  return e != nullptr ? e->value : nullptr;
}

const pn_iterator_ops hashmap_entry_iterator = {view_init, view_has_next, entry_next, nullptr, view_remove};
const pn_iterator_ops hashmap_key_iterator = {view_init, view_has_next, key_next, nullptr, view_remove};
const pn_iterator_ops hashmap_value_iterator = {view_init, view_has_next, value_next, nullptr, view_remove};

pn_map_view *new_view(Map *m, const pn_iterator_ops *ops) {
  auto *v = static_cast<pn_map_view *>(m->calloc(1, sizeof(pn_map_view)));
  if (v != nullptr) {
    v->iterator = ops;
    v->map = reinterpret_cast<pn_map *>(m);
  }
  return v;
}

// ---- hash set: the elements are the keys of the inner map ----

using Set = pn_hashset;

// Membership marker: the value of every entry of a set's inner map.
const char dummy_element = 0;
void *marker() {
  return const_cast<char *>(&dummy_element);
}

void refresh(Set *s) {
  s->size = s->map->size;
}

int set_add(void *self, void *e) {
  Set *s = self_as<Set>(self);
  int added = s->map->put(s->map, e, marker());
  refresh(s);
  return added;
}

int set_remove(void *self, const void *e) {
  Set *s = self_as<Set>(self);
  void *v = s->map->remove(s->map, e);
  refresh(s);
  return v == marker() ? 1 : 0;
}

bool set_contains(const void *self, const void *e) {
  const Set *s = self_as<Set>(self);
  return s->map->contains_key(s->map, e);
}

void *set_get(const void *self, const void *e) {
  const Set *s = self_as<Set>(self);
  return s->map->get_key(s->map, e);
}

void set_clear(void *self) {
  Set *s = self_as<Set>(self);
  s->map->clear(s->map);
  refresh(s);
}

// Six words: {set, then a key-view iteration of the inner map}.
void set_it_init(pn_iterator *it, void *set) {
  it->word[0] = set;
  w_init(it->word + 1, static_cast<Set *>(set)->map);
}
bool set_it_has_next(pn_iterator *it) {
  return w_has_next(it->word + 1);
}
void *set_it_next(pn_iterator *it) {
  Entry *e = w_next(it->word + 1);
  return e != nullptr ? e->key : nullptr;
}
void *set_it_remove(pn_iterator *it) {
  Entry *copy = w_remove(it->word + 1);
  refresh(static_cast<Set *>(it->word[0]));
  return copy;
}

const pn_iterator_ops hashset_iterator = {set_it_init, set_it_has_next, set_it_next, nullptr, set_it_remove};

}  // namespace

extern "C" {

pn_hashmap *pn_hashmap_create(uint32_t type, uint32_t pool, uint64_t capacity) {
  uint64_t count = 1;
  while (count < capacity) {
    if (count > (uint64_t(1) << 60)) return nullptr;
    count *= 2;
  }
  if (korvo::pn::slot_bytes(count) == 0) return nullptr;
  auto *m = static_cast<Map *>(pn_map_create(type, pool, sizeof(Map)));
  if (m == nullptr) return nullptr;
  m->buckets = static_cast<pn_arraylist **>(m->calloc(size_t(count), sizeof(void *)));
  m->bucket_count = count;
  m->threshold = threshold_for(count);
  m->entry_view = new_view(m, &hashmap_entry_iterator);
  m->key_view = new_view(m, &hashmap_key_iterator);
  m->value_view = new_view(m, &hashmap_value_iterator);
  if (m->buckets == nullptr || m->entry_view == nullptr || m->key_view == nullptr || m->value_view == nullptr) {
    pn_hashmap_destroy(m);
    return nullptr;
  }
  m->get = map_get;
  m->get_key = map_get_key;
  m->put = map_put;
  m->update = map_update;
  m->remove = map_remove;
  m->clear = map_clear;
  m->contains_key = map_contains_key;
  m->contains_value = map_contains_value;
  return m;
}

void pn_hashmap_destroy(pn_hashmap *map) {
  if (map == nullptr) return;
  if (map->buckets != nullptr) destroy_buckets(map, map->buckets, map->bucket_count, true);
  map->free(map->entry_view);
  map->free(map->key_view);
  map->free(map->value_view);
  pn_map_destroy(map);
}

void *pn_entry_set_get_first(const pn_map_view *view) {
  if (view == nullptr || view->map == nullptr) return nullptr;
  pn_iterator it{};
  w_init(it.word, reinterpret_cast<Map *>(view->map));
  Entry *e = w_next(it.word);
  if (e == nullptr) return nullptr;
  // The entry copy lives in this frame's iterator, so an entry view answers the
  // entry's value rather than an address that would dangle.
  return view->iterator == &hashmap_key_iterator ? e->key : e->value;
}

pn_hashset *pn_hashset_create(uint32_t type, uint32_t pool, uint64_t capacity) {
  auto *s = static_cast<Set *>(pn_set_create(type, pool, sizeof(Set)));
  if (s == nullptr) return nullptr;
  s->map = pn_hashmap_create(type, pool, capacity);
  if (s->map == nullptr) {
    pn_set_destroy(s);
    return nullptr;
  }
  s->capacity = capacity;
  s->contains = set_contains;
  s->add = set_add;
  s->remove = set_remove;
  s->clear = set_clear;
  s->iterator = &hashset_iterator;
  s->get = set_get;
  return s;
}

void pn_hashset_destroy(pn_hashset *set) {
  if (set == nullptr) return;
  pn_hashmap_destroy(set->map);
  pn_set_destroy(set);
}

}  // extern "C"
