// Element-type and allocator registries, the built-in element functions and the
// base constructors every container record is built on.
#include <korvodds/collections.h>

#include <cstdlib>
#include <cstring>

#include "pn_internal.h"

namespace {

using korvo::pn::word;

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Registries. Rows 0-5 and allocator row 0 exist from load time (constant
// initialisation); other rows are written once at start-up and only read after.
data_operation data_operations[PN_TYPE_COUNT] = {
    {int32_hash, int32_equals, int32_compare},    {int64_hash, int64_equals, int64_compare},
    {uint32_hash, uint32_equals, uint32_compare}, {uint64_hash, uint64_equals, uint64_compare},
    {string_hash, string_equals, string_compare}, {uintptr_hash, uintptr_equals, uintptr_compare},
};

pool_operation pool_operations[PN_POOL_COUNT] = {
    {std::malloc, std::free, std::calloc, std::realloc},
};

// Builds the value byte by byte, so the result is the same on any host byte order and the pointer
// needs no alignment. The bytes 01 02 00 00 give 513.
uint32_t load_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t load_le64(const unsigned char *p) {
  return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32;
}

// memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
int byte_order(const void *a, const void *b, size_t n) {
  int c = std::memcmp(a, b, n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool map_is_empty(const void *self) {
  return static_cast<const pn_map *>(self)->size == 0;
}

// Allocates a zeroed record for a head of `head_size` bytes, or null.
void *create_record(uint32_t type, uint32_t pool, size_t record_size, size_t head_size) {
  const data_operation *ops = pn_data_ops(type);
  const pool_operation *mem = pn_pool_ops(pool);
  // An unregistered type or allocator, or a record too small for its head, is refused here.
  // fill_element_head relies on this and uses both rows without a check.
  if (ops == nullptr || mem == nullptr || record_size < head_size) return nullptr;
  // Everything a concrete constructor does not fill must read as empty, so the
  // record always starts zeroed (the caller's user_data included).
  return mem->calloc(1, record_size);
}

// A template because collection and map heads are separate types with the same field names. The
// functions are copied into the record, so registering a row again later does not affect
// containers that already exist.
template <class Head>
void fill_element_head(Head *h, uint32_t type, uint32_t pool) {
  const data_operation *ops = pn_data_ops(type);
  const pool_operation *mem = pn_pool_ops(pool);
  h->type = type;
  h->hash = ops->hash;
  h->equals = ops->equals;
  h->compare = ops->compare;
  h->pool = pool;
  h->malloc = mem->malloc;
  h->free = mem->free;
  h->calloc = mem->calloc;
  h->realloc = mem->realloc;
  h->size = 0;
}

}  // namespace

namespace korvo::pn {

// Works for any record that begins with a pn_collection, as long as the container keeps `size`
// current.
bool collection_is_empty(const void *self) {
  return static_cast<const pn_collection *>(self)->size == 0;
}

}  // namespace korvo::pn

extern "C" {

// Returns 0 on success and 1 for an index out of range, the reverse of the containers' own add
// functions. An occupied row is overwritten, and a null hash makes the row count as unregistered.
int pn_register_type(uint32_t index, pn_hash_fn hash, pn_equals_fn equals, pn_compare_fn compare) {
  if (index >= PN_TYPE_COUNT) return 1;
  data_operations[index] = data_operation{hash, equals, compare};
  return 0;
}

int pn_register_pool(uint32_t index, pn_malloc_fn malloc_fn, pn_free_fn free_fn, pn_calloc_fn calloc_fn,
                     pn_realloc_fn realloc_fn) {
  if (index >= PN_POOL_COUNT) return 1;
  pool_operations[index] = pool_operation{malloc_fn, free_fn, calloc_fn, realloc_fn};
  return 0;
}

const data_operation *pn_data_ops(uint32_t index) {
  // The hash pointer doubles as the "in use" mark: rows not yet registered are zero and give null,
  // which makes the base constructors fail for that type.
  if (index >= PN_TYPE_COUNT || data_operations[index].hash == nullptr) return nullptr;
  return &data_operations[index];
}

const pool_operation *pn_pool_ops(uint32_t index) {
  if (index >= PN_POOL_COUNT || pool_operations[index].malloc == nullptr) return nullptr;
  return &pool_operations[index];
}

// The 32-bit types compare and test equality on the low half of the word only, so
// they hash that half too: equal elements must land in the same bucket whatever
// the caller left in the high half (sign extension, for instance).
uint64_t int32_hash(const void *e) {
  return uint32_t(word(e));
}
bool int32_equals(const void *a, const void *b) {
  return uint32_t(word(a)) == uint32_t(word(b));
}
int int32_compare(const void *a, const void *b) {
  // The low half is reinterpreted as signed: a word of 0xFFFFFFFF orders as -1 here, but as
  // 4294967295 in uint32_compare.
  return three_way(int32_t(uint32_t(word(a))), int32_t(uint32_t(word(b))));
}

// The value is its own hash. The hash map masks it with the bucket count less one, so key 10 among
// 8 buckets lands in bucket 2.
uint64_t int64_hash(const void *e) {
  return word(e);
}
bool int64_equals(const void *a, const void *b) {
  return word(a) == word(b);
}
int int64_compare(const void *a, const void *b) {
  return three_way(int64_t(word(a)), int64_t(word(b)));
}

uint64_t uint32_hash(const void *e) {
  return uint32_t(word(e));
}
bool uint32_equals(const void *a, const void *b) {
  return uint32_t(word(a)) == uint32_t(word(b));
}
int uint32_compare(const void *a, const void *b) {
  return three_way(uint32_t(word(a)), uint32_t(word(b)));
}

uint64_t uint64_hash(const void *e) {
  return word(e);
}
bool uint64_equals(const void *a, const void *b) {
  return word(a) == word(b);
}
int uint64_compare(const void *a, const void *b) {
  return three_way(word(a), word(b));
}

// Expects a zero-terminated string and not null. For "a" the low half is 5555 * 33 + 97 = 183412.
// Bytes five to eight of each whole group are skipped, so strings that differ only there hash
// alike and string_equals has to tell them apart.
uint64_t string_hash(const void *text) {
  const auto *p = static_cast<const unsigned char *>(text);
  size_t length = std::strlen(static_cast<const char *>(text));
  uint32_t h = 5555;
  size_t i = 0;
  // Whole 8-byte groups before the terminator contribute their first four bytes.
  for (; length - i >= 8; i += 8) h = h * 33u + load_le32(p + i);
  // The tail byte by byte, each byte taken as a signed 8-bit value.
  for (; i < length; ++i) h = h * 33u + uint32_t(int32_t(int8_t(p[i])));
  // h has 32 bits, so the sum never carries into the length in the upper half. Strings of
  // different length below 4 GiB therefore get different hashes, though they may still share a
  // bucket.
  return (uint64_t(length) << 32) + h;
}

bool string_equals(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Passes on the raw strcmp result, so callers may rely on its sign but not on -1 and 1.
int string_compare(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Pointers are hashed, compared and ordered by address; what they point to is not read.
uint64_t uintptr_hash(const void *e) {
  return word(e);
}
bool uintptr_equals(const void *a, const void *b) {
  return a == b;
}
int uintptr_compare(const void *a, const void *b) {
  return three_way(word(a), word(b));
}

// Reads exactly 12 bytes as a 64-bit and a 32-bit number and adds them, wrapping on overflow. The
// bytes must not change while the element is a key, or it would be looked up in the wrong bucket.
uint64_t dodeca_hash(const void *prefix) {
  const auto *p = static_cast<const unsigned char *>(prefix);
  return load_le64(p) + load_le32(p + 8);
}
bool dodeca_equals(const void *a, const void *b) {
  return std::memcmp(a, b, 12) == 0;
}
int dodeca_compare(const void *a, const void *b) {
  return byte_order(a, b, 12);
}

// Adds the two 8-byte halves, so swapping them gives the same hash; hexadeca_equals compares all
// 16 bytes and keeps such keys apart.
uint64_t hexadeca_hash(const void *guid) {
  const auto *p = static_cast<const unsigned char *>(guid);
  return load_le64(p) + load_le64(p + 8);
}
bool hexadeca_equals(const void *a, const void *b) {
  return std::memcmp(a, b, 16) == 0;
}
int hexadeca_compare(const void *a, const void *b) {
  return byte_order(a, b, 16);
}

// A range set is identified by its `user_data` pointer, not by its numbers. Two sets whose
// `user_data` is still null count as equal, and changing the pointer while the set is a map key
// would make it unfindable.
uint64_t rangeset_hash(const void *set) {
  return word(static_cast<const pn_rangeset *>(set)->user_data);
}
bool rangeset_equals(const void *a, const void *b) {
  return static_cast<const pn_rangeset *>(a)->user_data == static_cast<const pn_rangeset *>(b)->user_data;
}
int rangeset_compare(const void *a, const void *b) {
  return three_way(word(static_cast<const pn_rangeset *>(a)->user_data),
                   word(static_cast<const pn_rangeset *>(b)->user_data));
}

// `record_size` is the size of the whole concrete record, which must begin with a pn_collection.
// Only the head and the emptiness test are filled in; the other function slots stay null until the
// concrete constructor sets them.
void *pn_collection_create(uint32_t type, uint32_t pool, size_t record_size) {
  auto *c = static_cast<pn_collection *>(create_record(type, pool, record_size, sizeof(pn_collection)));
  if (c == nullptr) return nullptr;
  fill_element_head(c, type, pool);
  c->is_empty = korvo::pn::collection_is_empty;
  return c;
}

void *pn_list_create(uint32_t type, uint32_t pool, size_t record_size) {
  return pn_collection_create(type, pool, record_size);
}
void *pn_queue_create(uint32_t type, uint32_t pool, size_t record_size) {
  return pn_collection_create(type, pool, record_size);
}
void *pn_set_create(uint32_t type, uint32_t pool, size_t record_size) {
  return pn_collection_create(type, pool, record_size);
}

// Maps have a head of their own, so they need their own emptiness test and are released with
// pn_map_destroy.
void *pn_map_create(uint32_t type, uint32_t pool, size_t record_size) {
  auto *m = static_cast<pn_map *>(create_record(type, pool, record_size, sizeof(pn_map)));
  if (m == nullptr) return nullptr;
  fill_element_head(m, type, pool);
  m->is_empty = map_is_empty;
  return m;
}

// Frees only the record, with the free function stored in it. Nodes, buckets or ranges have to be
// released before, because the allocator functions go with the record.
void pn_list_destroy(void *list) {
  if (list != nullptr) static_cast<pn_collection *>(list)->free(list);
}
void pn_queue_destroy(void *queue) {
  pn_list_destroy(queue);
}
void pn_set_destroy(void *set) {
  pn_list_destroy(set);
}
void pn_map_destroy(void *map) {
  if (map != nullptr) static_cast<pn_map *>(map)->free(map);
}

}  // extern "C"
