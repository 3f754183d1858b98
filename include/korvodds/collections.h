/* Container library: element-type and allocator registries, the common container
 * heads, iteration, and the lists, queue, maps, sets, skip list and range set. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/*
 * Overview
 * --------
 * Every element is one pointer-sized word: integer element types are stored by
 * value in the word ((void *)(intptr_t)n), text and record types as pointers to
 * the caller's data. What an element means (hash, equality, order) comes from the
 * element-type registry, chosen by index when a container is built; memory comes
 * from the allocator registry, also chosen by index. Both sets of functions are
 * copied into the container's head, so operations never consult the registries.
 *
 * Operations are function slots in the container record itself; call them with
 * the container as first argument:   list->add(list, e);   map->get(map, key);
 *
 * Containers never own their elements and never lock: an owner that shares a
 * container between threads guards it with its own lock.
 *
 * Result convention: container operations answer 1 for success and 0 for failure
 * (or an element, or null); the two registration functions answer 0 for success
 * and 1 for failure.
 */

/* ---- Element types ---------------------------------------------------------- */

/* Element type indexes registered when the library loads. */
#define PN_TYPE_INT32 0u
#define PN_TYPE_INT64 1u
#define PN_TYPE_UINT32 2u
#define PN_TYPE_UINT64 3u
#define PN_TYPE_STRING 4u  /* NUL-terminated text, by pointer */
#define PN_TYPE_POINTER 5u /* pointer identity */
/* Registered at start-up by their owners. */
#define PN_TYPE_GUID_PREFIX 6u /* 12 bytes, by pointer */
#define PN_TYPE_GUID 7u        /* 16 bytes, by pointer */
#define PN_TYPE_READER_PROXY 8u
#define PN_TYPE_RANGESET 9u
#define PN_TYPE_STATIC_TOPIC 11u
/* Number of rows of the element-type registry (indexes 0 to 16). */
#define PN_TYPE_COUNT 17u

/* Allocator index of the system allocator; the registry has 2 rows. */
#define PN_POOL_SYSTEM 0u
#define PN_POOL_COUNT 2u

typedef uint64_t (*pn_hash_fn)(const void *element);
typedef bool (*pn_equals_fn)(const void *stored, const void *probe);
typedef int (*pn_compare_fn)(const void *a, const void *b);

typedef void *(*pn_malloc_fn)(size_t size);
typedef void (*pn_free_fn)(void *ptr);
typedef void *(*pn_calloc_fn)(size_t count, size_t size);
typedef void *(*pn_realloc_fn)(void *ptr, size_t size);

/* One row of the element-type registry. A row is registered when `hash` is set. */
typedef struct data_operation {
  pn_hash_fn hash;
  pn_equals_fn equals;
  pn_compare_fn compare;
} data_operation;

/* One row of the allocator registry. A row is registered when `malloc` is set. */
typedef struct pool_operation {
  pn_malloc_fn malloc;
  pn_free_fn free;
  pn_calloc_fn calloc;
  pn_realloc_fn realloc;
} pool_operation;

/* Overwrites element-type row `index` (containers built earlier keep the functions
 * they copied). Returns 0 on success, 1 when index > 16. */
KORVO_API int pn_register_type(uint32_t index, pn_hash_fn hash, pn_equals_fn equals, pn_compare_fn compare);

/* Overwrites allocator row `index`. Returns 0 on success, 1 when index > 1. */
KORVO_API int pn_register_pool(uint32_t index, pn_malloc_fn malloc_fn, pn_free_fn free_fn, pn_calloc_fn calloc_fn,
                               pn_realloc_fn realloc_fn);

/* The registered row, or NULL when the index is out of range or the row is empty. */
KORVO_API const data_operation *pn_data_ops(uint32_t index);
KORVO_API const pool_operation *pn_pool_ops(uint32_t index);

/* Element functions of the built-in types. The integer types read the element word
 * itself; the 32-bit ones look at its low half only. Compares answer -1, 0 or 1. */
KORVO_API uint64_t int32_hash(const void *e);
KORVO_API bool int32_equals(const void *stored, const void *probe);
KORVO_API int int32_compare(const void *a, const void *b);
KORVO_API uint64_t int64_hash(const void *e);
KORVO_API bool int64_equals(const void *stored, const void *probe);
KORVO_API int int64_compare(const void *a, const void *b);
KORVO_API uint64_t uint32_hash(const void *e);
KORVO_API bool uint32_equals(const void *stored, const void *probe);
KORVO_API int uint32_compare(const void *a, const void *b);
KORVO_API uint64_t uint64_hash(const void *e);
KORVO_API bool uint64_equals(const void *stored, const void *probe);
KORVO_API int uint64_compare(const void *a, const void *b);
/* Text: hash = (length << 32) + a 32-bit multiplicative hash seeded with 5555;
 * equality and order as strcmp. */
KORVO_API uint64_t string_hash(const void *text);
KORVO_API bool string_equals(const void *stored, const void *probe);
KORVO_API int string_compare(const void *a, const void *b);
KORVO_API uint64_t uintptr_hash(const void *e);
KORVO_API bool uintptr_equals(const void *stored, const void *probe);
KORVO_API int uintptr_compare(const void *a, const void *b);
/* 12-byte GUID prefix by pointer: hash = LE u64 of bytes 0-7 + LE u32 of bytes 8-11;
 * equality and order by the bytes (order -1/0/1). */
KORVO_API uint64_t dodeca_hash(const void *prefix);
KORVO_API bool dodeca_equals(const void *stored, const void *probe);
KORVO_API int dodeca_compare(const void *a, const void *b);
/* 16-byte GUID by pointer: hash = sum of the two LE u64 halves; bytes for the rest. */
KORVO_API uint64_t hexadeca_hash(const void *guid);
KORVO_API bool hexadeca_equals(const void *stored, const void *probe);
KORVO_API int hexadeca_compare(const void *a, const void *b);
/* Range set (pn_rangeset *) judged by its user_data word; order is unsigned. */
KORVO_API uint64_t rangeset_hash(const void *set);
KORVO_API bool rangeset_equals(const void *stored, const void *probe);
KORVO_API int rangeset_compare(const void *a, const void *b);

/* ---- Iteration -------------------------------------------------------------- */

/* Caller-provided storage for one iteration; each container uses as many words as
 * it needs. Iteration never allocates. */
typedef struct pn_iterator {
  void *word[6];
} pn_iterator;

/* Iteration protocol: init(&it, container or view); while (has_next(&it)) { e =
 * next(&it); optionally one remove(&it) or add(&it, x) }. Changing the container
 * other than through the same iterator during an iteration is not allowed.
 * `add` is NULL in tables that cannot insert (hash set, map views). */
typedef struct pn_iterator_ops {
  void (*init)(pn_iterator *it, void *container);
  bool (*has_next)(pn_iterator *it);
  void *(*next)(pn_iterator *it);
  int (*add)(pn_iterator *it, void *element);
  void *(*remove)(pn_iterator *it);
} pn_iterator_ops;

/* ---- Common heads ------------------------------------------------------------ */

/* Element functions and allocator copied from the registries at construction. An
 * owner may overwrite hash/equals/compare before first use to give one container
 * its own order; every allocation of the container goes through the copies. */
#define PN_ELEMENT_HEAD  \
  uint32_t type;         \
  pn_hash_fn hash;       \
  pn_equals_fn equals;   \
  pn_compare_fn compare; \
  uint32_t pool;         \
  pn_malloc_fn malloc;   \
  pn_free_fn free;       \
  pn_calloc_fn calloc;   \
  pn_realloc_fn realloc;

/* Head of every list, queue, set and range set record:
 *   is_empty: size is 0;  contains: an element equal to the probe is held;
 *   add: 1 added, 0 not;  remove: 1 removed, 0 not;  clear: drop every element;
 *   size: element count (a range set counts its ranges);
 *   user_data: the owner's word, never read by the library except for type 9;
 *   iterator: the container's iteration table. */
#define PN_COLLECTION_HEAD                                 \
  PN_ELEMENT_HEAD                                          \
  bool (*is_empty)(const void *self);                      \
  bool (*contains)(const void *self, const void *element); \
  int (*add)(void *self, void *element);                   \
  int (*remove)(void *self, const void *element);          \
  void (*clear)(void *self);                               \
  uint64_t size;                                           \
  void *user_data;                                         \
  const pn_iterator_ops *iterator;

typedef struct pn_collection {
  PN_COLLECTION_HEAD
} pn_collection;

/* Positional list slots, shared by the array lists, the linked list and the skip
 * list. Indexes count from 0; an index outside [0, size) answers NULL or 0.
 *   get: element at index;  get_by_element: stored element at index_of(probe);
 *   set: stores and answers the replaced element (NULL when out of range);
 *   remove_at: removes and answers the element;  add_at: 1 inserted, 0 not;
 *   index_of: position of the element equal to the probe, -1 when absent. */
#define PN_LIST_SLOTS                                           \
  void *(*get)(const void *self, int32_t index);                \
  void *(*get_by_element)(const void *self, const void *probe); \
  void *(*set)(void *self, int32_t index, void *element);       \
  void *(*remove_at)(void *self, int32_t index);                \
  int (*add_at)(void *self, int32_t index, void *element);      \
  int32_t (*index_of)(const void *self, const void *probe);

/* Slots at both ends of a list: add_* answer 1 or 0; remove_* and get_* answer
 * the element, or NULL when the list is empty. */
#define PN_DEQUE_SLOTS                         \
  int (*add_first)(void *self, void *element); \
  int (*add_last)(void *self, void *element);  \
  void *(*remove_first)(void *self);           \
  void *(*remove_last)(void *self);            \
  void *(*get_first)(const void *self);        \
  void *(*get_last)(const void *self);

typedef struct pn_list {
  PN_COLLECTION_HEAD
  PN_LIST_SLOTS
} pn_list;

struct pn_map_view;

/* Head of a map record (the element type is the key type):
 *   get: value for key or NULL;  get_key: the stored key equal to the probe;
 *   put: 1 inserted, 0 when the key is present (nothing replaced) or memory is
 *   short;  update: 1 replaced, 0 key absent;  remove: the removed value or NULL;
 *   contains_value: some entry holds this value word;  size: entry count.
 * The three views belong to the map and live as long as it does. */
#define PN_MAP_HEAD                                            \
  PN_ELEMENT_HEAD                                              \
  bool (*is_empty)(const void *self);                          \
  void *(*get)(const void *self, const void *key);             \
  void *(*get_key)(const void *self, const void *key);         \
  int (*put)(void *self, void *key, void *value);              \
  int (*update)(void *self, const void *key, void *value);     \
  void *(*remove)(void *self, const void *key);                \
  void (*clear)(void *self);                                   \
  bool (*contains_key)(const void *self, const void *key);     \
  bool (*contains_value)(const void *self, const void *value); \
  struct pn_map_view *entry_view;                              \
  struct pn_map_view *key_view;                                \
  struct pn_map_view *value_view;                              \
  uint64_t size;

typedef struct pn_map {
  PN_MAP_HEAD
} pn_map;

/* A view of a map: iterate it with its `iterator` table, init(&it, view). The
 * entry view yields pointers to a {key, value} copy held in the iterator; the key
 * and value views yield keys and values. A view's `remove` answers the address of
 * the removed {key, value} copy; views cannot `add`. */
typedef struct pn_map_view {
  PN_COLLECTION_HEAD
  struct pn_map *map;
} pn_map_view;

typedef struct pn_map_entry {
  void *key;
  void *value;
} pn_map_entry;

/* Base constructors of the concrete containers: a record of `record_size` bytes
 * with the element functions and allocator copied in, `size` 0 and the common
 * emptiness test; every other slot is zero. NULL when the element type or the
 * allocator is not registered, the size is too small, or memory is short. */
KORVO_API void *pn_collection_create(uint32_t type, uint32_t pool, size_t record_size);
KORVO_API void *pn_list_create(uint32_t type, uint32_t pool, size_t record_size);
KORVO_API void *pn_queue_create(uint32_t type, uint32_t pool, size_t record_size);
KORVO_API void *pn_set_create(uint32_t type, uint32_t pool, size_t record_size);
KORVO_API void *pn_map_create(uint32_t type, uint32_t pool, size_t record_size);
/* Free the record alone through its own `free` slot; NULL is ignored. */
KORVO_API void pn_list_destroy(void *list);
KORVO_API void pn_queue_destroy(void *queue);
KORVO_API void pn_set_destroy(void *set);
KORVO_API void pn_map_destroy(void *map);

/* First item a map view yields: the first key of a key view, the first value of a
 * value view or an entry view; NULL when the map is empty or view is NULL. */
KORVO_API void *pn_entry_set_get_first(const pn_map_view *view);

/* ---- Array list and sorted array list --------------------------------------- */

/* Elements in positions 0 to size-1 of `array` (capacity slots, never shrinks).
 * The array list keeps insertion order and doubles when full. The sorted array
 * list keeps `compare` order (equal elements in insertion order), grows to
 * floor(capacity * 1.5 + 1), and refuses `set` and `add_at` with 0. */
typedef struct pn_arraylist {
  PN_COLLECTION_HEAD
  PN_LIST_SLOTS
  uint64_t capacity;
  void **array;
} pn_arraylist;

typedef pn_arraylist pn_sortedarraylist;

/* NULL when the element type or allocator is unregistered or memory is short. A
 * capacity of 0 is taken as 1. */
KORVO_API pn_arraylist *pn_arraylist_create(uint32_t type, uint32_t pool, uint64_t capacity);
/* As above; a capacity of 0 answers NULL. */
KORVO_API pn_sortedarraylist *pn_sortedarraylist_create(uint32_t type, uint32_t pool, uint64_t capacity);
/* Free the array and the record (never the elements); NULL is ignored. */
KORVO_API void pn_arraylist_destroy(pn_arraylist *list);
KORVO_API void pn_sortedarraylist_destroy(pn_sortedarraylist *list);

/* ---- Linked list ------------------------------------------------------------ */

typedef struct pn_linkedlist_node {
  struct pn_linkedlist_node *prev;
  struct pn_linkedlist_node *next;
  void *element;
} pn_linkedlist_node;

/* Doubly linked list. `add_at` with an index >= size appends; `rotate` moves the
 * first element to the end (nothing for fewer than two). `head`/`tail` are the
 * first and last node, both NULL when empty. */
typedef struct pn_linkedlist {
  PN_COLLECTION_HEAD
  PN_LIST_SLOTS
  PN_DEQUE_SLOTS
  void (*rotate)(void *self);
  pn_linkedlist_node *head;
  pn_linkedlist_node *tail;
} pn_linkedlist;

/* NULL when the element type or allocator is unregistered or memory is short. */
KORVO_API pn_linkedlist *pn_linkedlist_create(uint32_t type, uint32_t pool);
/* Frees every node and the record; NULL is ignored. */
KORVO_API void pn_linkedlist_destroy(pn_linkedlist *list);

/* ---- Array queue ------------------------------------------------------------ */

/* Bounded FIFO on a ring of `slot_count` (= capacity + 1) slots, one always free:
 * empty when head == tail, full when (tail + 1) % slot_count == head. Position i
 * from the oldest element lives in array[(head + i) % slot_count]. `add` is
 * `enqueue`; `contains` and `remove` answer 0.
 *   enqueue: 1, or 0 when full;  dequeue, peek: oldest element or NULL;
 *   get/set(offset): the slot at offset from the oldest (NULL when empty; the
 *   caller keeps offset within [0, size));  is_available: room for one more;
 *   resize(capacity, drop): 1 when the capacity changed; the oldest elements
 *   that no longer fit are given to `drop` (when not NULL); 0 for capacity 0,
 *   the current capacity, or no memory (queue untouched). */
typedef struct pn_arrayqueue {
  PN_COLLECTION_HEAD
  int (*enqueue)(void *self, void *element);
  void *(*dequeue)(void *self);
  void *(*get)(const void *self, int32_t offset);
  void *(*set)(void *self, int32_t offset, void *element);
  void *(*peek)(const void *self);
  bool (*is_available)(const void *self);
  int (*resize)(void *self, uint64_t capacity, void (*drop)(void *element));
  uint64_t head;
  uint64_t tail;
  uint64_t slot_count;
  void **array;
} pn_arrayqueue;

/* NULL for capacity 0, an unregistered type or allocator, or no memory. */
KORVO_API pn_arrayqueue *pn_arrayqueue_create(uint32_t type, uint32_t pool, uint64_t capacity);
/* Frees the array and the record; NULL is ignored. */
KORVO_API void pn_arrayqueue_destroy(pn_arrayqueue *queue);

/* ---- Hash map and hash set -------------------------------------------------- */

/* Separate chaining over `bucket_count` (a power of two) buckets, each NULL or an
 * array list of pointers to {key, value} entries; the map doubles its buckets
 * before a put that would make size exceed `threshold` (= 0.75 * bucket_count). */
typedef struct pn_hashmap {
  PN_MAP_HEAD
  pn_arraylist **buckets;
  uint64_t bucket_count;
  uint64_t threshold;
} pn_hashmap;

/* bucket_count = smallest power of two >= capacity (1 for 0 or 1). NULL when the
 * key type or allocator is unregistered, the capacity is too large, or memory is
 * short. */
KORVO_API pn_hashmap *pn_hashmap_create(uint32_t type, uint32_t pool, uint64_t capacity);
/* Frees entries, buckets, views and the record (never keys or values); NULL ok. */
KORVO_API void pn_hashmap_destroy(pn_hashmap *map);

/* Set over an inner hash map whose keys are the elements. `get` answers the stored
 * element equal to the probe. `size` mirrors the inner map's size. Its iterator
 * yields elements; its `remove` answers the address of the removed {element,
 * marker} copy; `add` is not provided. */
typedef struct pn_hashset {
  PN_COLLECTION_HEAD
  uint64_t capacity;
  void *(*get)(const void *self, const void *probe);
  pn_hashmap *map;
} pn_hashset;

/* NULL as for pn_hashmap_create. */
KORVO_API pn_hashset *pn_hashset_create(uint32_t type, uint32_t pool, uint64_t capacity);
/* Destroys the inner map and frees the record; NULL is ignored. */
KORVO_API void pn_hashset_destroy(pn_hashset *set);

/* ---- Skip list -------------------------------------------------------------- */

#define PN_SKIPLIST_LEVELS 8

struct pn_skiplist_node;
struct pn_skiplist;

/* Head link of one level: the level's last and first node and the position
 * (counted from 1) of its first node, or size + 1 when the level is empty. */
typedef struct pn_skiplist_link {
  struct pn_skiplist_node *last;
  struct pn_skiplist_node *first;
  uint64_t width;
} pn_skiplist_link;

/* Iterate a skip list through one of these: init(&it, view) with view->iterator. */
typedef struct pn_skiplist_view {
  struct pn_skiplist *list;
  const pn_iterator_ops *iterator;
  void *spare;
} pn_skiplist_view;

/* Ordered list (by the head's `compare`, equal elements in insertion order) with
 * logarithmic search and positional access. `set` always answers 0; `add_first`
 * and `add_last` refuse an element that would not land at that end; `add_at`
 * accepts only index 0 (as add_first) or size - 1 (as add_last). `get_last`
 * answers the earliest-added of the trailing elements that compare equal to the
 * last one, and `remove_last` removes that one. The head's `iterator` slot is
 * not used: iterate through `forward_view` or `backward_view`. */
typedef struct pn_skiplist {
  PN_COLLECTION_HEAD
  PN_LIST_SLOTS
  PN_DEQUE_SLOTS
  pn_skiplist_link links[PN_SKIPLIST_LEVELS];
  pn_skiplist_view *forward_view;
  pn_skiplist_view *backward_view;
} pn_skiplist;

/* NULL when the element type or allocator is unregistered or memory is short. */
KORVO_API pn_skiplist *pn_skiplist_create(uint32_t type, uint32_t pool);
/* Frees the views, every node and the record; NULL is ignored. */
KORVO_API void pn_skiplist_destroy(pn_skiplist *list);

/* ---- Range set -------------------------------------------------------------- */

typedef struct pn_range {
  int64_t first;
  int64_t last;
} pn_range;

typedef struct pn_rangeset_window {
  int64_t low;
  int64_t high;
} pn_rangeset_window;

/* Set of int64 numbers (elements are the numbers in the word) kept as sorted,
 * disjoint, non-touching ranges, optionally limited to the window [low, high]
 * (set when low or high is non-zero). `size` counts ranges.
 *   add/remove/contains(n): refuse numbers outside the window with 0;
 *   add_range: 1 when merged in, 0 for a NULL argument, an empty range after
 *   clamping to the window, or no memory;
 *   is_complete: one range covering the whole window;
 *   is_complete2(bound): the first range covers [low, bound];
 *   bitmap/bitmap2(base_out, bits, bit_count, from_first[, bound]): writes the
 *   missing numbers as set bits (MSB first, bit k = number base + k) into
 *   bit_count / 32 words and answers the number of meaningful bits;
 *   dump: prints the set to standard output.
 * Iterate the ranges with ranges->iterator, init(&it, ranges). */
typedef struct pn_rangeset {
  PN_COLLECTION_HEAD
  int (*add_range)(void *self, const pn_range *range);
  bool (*is_complete)(const void *self);
  bool (*is_complete2)(const void *self, int64_t bound);
  uint32_t (*bitmap)(const void *self, int64_t *base, uint32_t *bits, uint32_t bit_count, bool from_first);
  uint32_t (*bitmap2)(const void *self, int64_t *base, uint32_t *bits, uint32_t bit_count, bool from_first,
                      int64_t bound);
  void (*dump)(const void *self);
  pn_arraylist *ranges;
  pn_rangeset_window window;
} pn_rangeset;

/* `window` is copied (NULL: no window). NULL when the allocator is unregistered
 * or memory is short. */
KORVO_API pn_rangeset *pn_rangeset_create(uint32_t pool, const pn_rangeset_window *window);
/* Frees every range, the list and the record; NULL is ignored. */
KORVO_API void pn_rangeset_destroy(pn_rangeset *set);

KORVO_END_DECLS
