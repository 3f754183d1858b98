// Range set: int64 numbers kept as sorted, disjoint, non-touching ranges within
// an optional window, with completeness tests and a missing-number bitmap in the
// most-significant-bit-first order of the RTPS number sets.
#include <korvodds/collections.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "pn_internal.h"

namespace {

using korvo::pn::self_as;
using korvo::pn::word;
using Set = pn_rangeset;

int64_t number(const void *e) {
  return int64_t(word(e));
}

// A window with both ends zero means no window, and then every int64 number is accepted.
bool has_window(const Set *s) {
  return s->window.low != 0 || s->window.high != 0;
}
bool outside(const Set *s, int64_t n) {
  return has_window(s) && (n < s->window.low || n > s->window.high);
}

pn_range *range_at(const Set *s, uint64_t i) {
  return static_cast<pn_range *>(s->ranges->array[i]);
}
uint64_t count(const Set *s) {
  return s->ranges->size;
}

// Index of the first range whose last is >= n (count(s) when none).
uint64_t lower(const Set *s, int64_t n) {
  // Binary search, which works because the ranges are sorted and disjoint, so their last values
  // rise with the index. With [1, 3] and [5, 7], n = 4 gives 1 and n = 8 gives 2.
  uint64_t lo = 0, hi = count(s);
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    if (range_at(s, mid)->last < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Expects i to come from lower for the same n. That range already ends at or after n, so only its
// start is left to check.
bool holds(const Set *s, uint64_t i, int64_t n) {
  return i < count(s) && range_at(s, i)->first <= n;
}

pn_range *new_range(const Set *s, int64_t first, int64_t last) {
  auto *r = static_cast<pn_range *>(s->calloc(1, sizeof(pn_range)));
  if (r != nullptr) *r = pn_range{first, last};
  return r;
}

// The list stores pointers to separately allocated ranges, so the pointer that `remove_at` returns
// has to be freed here.
void drop_range(Set *s, uint64_t i) {
  s->free(s->ranges->remove_at(s->ranges, int32_t(i)));
}

// The caller picks an i that keeps the list sorted. When the list cannot take the new range it is
// freed again, so a failure leaves the set as it was.
bool insert_range(Set *s, uint64_t i, int64_t first, int64_t last) {
  pn_range *r = new_range(s, first, last);
  if (r == nullptr) return false;
  if (!s->ranges->add_at(s->ranges, int32_t(i), r)) {
    s->free(r);
    return false;
  }
  return true;
}

// The size in the head counts ranges, not numbers, and the shared emptiness test reads it. Each
// change to the range list has to end here.
void sync(Set *s) {
  s->size = count(s);
}

int rs_add(void *self, void *e) {
  Set *s = self_as<Set>(self);
  int64_t n = number(e);
  if (outside(s, n)) return 0;
  uint64_t i = lower(s, n);
  if (holds(s, i, n)) return 0;
  // Here ranges before i end below n and range i (if any) starts above n.
  bool joins_prev = i > 0 && range_at(s, i - 1)->last + 1 == n;
  bool joins_next = i < count(s) && range_at(s, i)->first - 1 == n;
  // The number fills the gap between two ranges: adding 4 to [1, 3] and [5, 7] stretches the first
  // to [1, 7] and drops the second. Without the merge, touching ranges would remain and a full
  // window would not count as a single range.
  if (joins_prev && joins_next) {
    range_at(s, i - 1)->last = range_at(s, i)->last;
    drop_range(s, i);
  } else if (joins_prev) {
    range_at(s, i - 1)->last = n;
  } else if (joins_next) {
    range_at(s, i)->first = n;
  } else if (!insert_range(s, i, n, n)) {
    return 0;
  }
  sync(s);
  return 1;
}

bool rs_contains(const void *self, const void *e) {
  const Set *s = self_as<Set>(self);
  int64_t n = number(e);
  return !outside(s, n) && holds(s, lower(s, n), n);
}

int rs_remove(void *self, const void *e) {
  Set *s = self_as<Set>(self);
  int64_t n = number(e);
  if (outside(s, n)) return 0;
  uint64_t i = lower(s, n);
  if (!holds(s, i, n)) return 0;
  pn_range *r = range_at(s, i);
  if (r->first == n && r->last == n) {
    drop_range(s, i);
  } else if (r->first == n) {
    r->first = n + 1;
  } else if (r->last == n) {
    r->last = n - 1;
  } else {
    // Splits the range: removing 5 from [1, 9] inserts [6, 9] and then shortens the old one to [1,
    // 4]. The insertion comes first because it can fail, and the set must then be unchanged. r
    // stays valid, since the list moves only pointers.
    if (!insert_range(s, i + 1, n + 1, r->last)) return 0;
    r->last = n - 1;
  }
  sync(s);
  return 1;
}

void rs_clear(void *self) {
  Set *s = self_as<Set>(self);
  for (uint64_t i = 0; i < count(s); ++i) s->free(range_at(s, i));
  s->ranges->clear(s->ranges);
  sync(s);
}

// Clips the range to the window, so a partly outside range is stored in part. Returns 1 even if
// all its numbers were already held, unlike rs_add, which returns 0 for a number it has.
int rs_add_range(void *self, const pn_range *range) {
  Set *s = self_as<Set>(self);
  if (s == nullptr || range == nullptr) return 0;
  int64_t first = range->first, last = range->last;
  if (has_window(s)) {
    first = std::max(first, s->window.low);
    last = std::min(last, s->window.high);
  }
  if (first > last) return 0;  // nothing left to store
  // Absorb every range that overlaps or touches [first, last]: those from lo
  // (first range with last >= first - 1) up to hi (first range with first > last + 1).
  uint64_t lo = first == INT64_MIN ? 0 : lower(s, first - 1);
  uint64_t hi = lo;
  while (hi < count(s) && (last == INT64_MAX || range_at(s, hi)->first <= last + 1)) ++hi;
  if (lo == hi) {
    if (!insert_range(s, lo, first, last)) return 0;
  } else {
    // Reuses range lo for the union, so this path needs no memory. Adding [4, 10] to [1, 3], [6,
    // 8] and [12, 14] gives lo = 0 and hi = 2, and leaves [1, 10] and [12, 14].
    pn_range *merged = range_at(s, lo);
    merged->first = std::min(merged->first, first);
    merged->last = std::max(range_at(s, hi - 1)->last, last);
    // Dropping from the back keeps the lower indexes valid while the list shrinks.
    for (uint64_t k = hi - 1; k > lo; --k) drop_range(s, k);
  }
  sync(s);
  return 1;
}

bool rs_is_complete(const void *self) {
  const Set *s = self_as<Set>(self);
  return count(s) == 1 && has_window(s) && range_at(s, 0)->first <= s->window.low &&
         range_at(s, 0)->last >= s->window.high;
}

// Only the first range has to reach from the window's low end to the bound; further ranges may
// follow it. Without a window the answer is false.
bool rs_is_complete2(const void *self, int64_t bound) {
  const Set *s = self_as<Set>(self);
  return has_window(s) && count(s) >= 1 && range_at(s, 0)->first <= s->window.low && range_at(s, 0)->last >= bound;
}

// Wrapping arithmetic on int64 values, as the bit counts are unsigned anyway.
int64_t wsub(int64_t a, int64_t b) {
  return int64_t(uint64_t(a) - uint64_t(b));
}
// d is the distance from the base to the last number reported on, so d + 1 bits carry meaning,
// capped at the bitmap's size: d = 9 with 32 bits gives 10.
uint64_t meaningful(uint32_t bits, int64_t d) {
  return std::min<uint64_t>(bits, uint64_t(d) + 1);
}

// Shared by bitmap and bitmap2: `upper` is high or the bound; `bounded` limits the
// ranges to the bound; `base_known` says whether a base other than 0 is reported.
uint32_t fill_bitmap(const Set *s, int64_t *base_out, uint32_t *bits, uint32_t bit_count, bool from_first,
                     int64_t upper, bool bounded, bool base_known, bool complete) {
  if (base_out == nullptr || bits == nullptr) return 0;
  uint32_t b = bit_count - bit_count % 32;  // whole words only
  int64_t low = s->window.low;
  if (count(s) == 0) {
    std::memset(bits, 0xFF, b / 8);
    *base_out = !from_first && base_known ? low : 0;
    return uint32_t(meaningful(b, wsub(upper, low)));
  }
  if (complete) {
    *base_out = !from_first && base_known ? int64_t(uint64_t(upper) + 1) : 0;
    // Nothing is missing, so `bits` is left unwritten and the caller has to go by the zero count.
    return 0;
  }
  // Each number starts as missing, and the loop below clears the bits of those held. With window
  // [1, 10], ranges [3, 4] and [7, 7] and 32 bits, the base is 1, offsets 2, 3 and 6 are cleared,
  // and the result is 10 meaningful bits.
  std::memset(bits, 0xFF, b / 8);
  const pn_range *first = range_at(s, 0);
  int64_t base, d;
  if (!from_first && low != first->first) {
    base = low;
    d = wsub(first->first, low);
  } else {
    // Nothing is missing before the first range here, so the bitmap starts at that range's last
    // number, and its first bit stands for a number that is held.
    base = bounded ? std::min(first->last, upper) : first->last;
    d = 0;
  }
  for (uint64_t i = 0; i < count(s); ++i) {
    const pn_range *r = range_at(s, i);
    if (bounded && r->first > upper) break;
    int64_t last = bounded ? std::min(r->last, upper) : r->last;
    d = wsub(last, base);
    // Offsets from base, in unsigned arithmetic so no value can overflow.
    if (r->first >= base && uint64_t(r->first) - uint64_t(base) >= b) break;
    // With b zero, `b - 1` below would wrap to a huge value. A range that ends before the base has
    // no bit to clear.
    if (b == 0 || last < base) continue;
    uint64_t from = r->first > base ? uint64_t(r->first) - uint64_t(base) : 0;
    uint64_t to = std::min<uint64_t>(uint64_t(last) - uint64_t(base), b - 1);
    // Offset 0 is the top bit of word 0. Offset 33 falls in word 1 under the mask 0x40000000.
    for (uint64_t k = from; k <= to; ++k) bits[k / 32] &= ~(uint32_t(1) << (31 - k % 32));
  }
  int64_t final_last = range_at(s, count(s) - 1)->last;
  // Numbers after the final range are missing too, so the meaningful length is stretched to the
  // upper end. In the example above d goes from 6 to 9.
  if (!from_first && (bounded ? upper > final_last : upper != final_last)) d = wsub(upper, base);
  *base_out = base;
  return uint32_t(meaningful(b, d));
}

uint32_t rs_bitmap(const void *self, int64_t *base, uint32_t *bits, uint32_t bit_count, bool from_first) {
  const Set *s = self_as<Set>(self);
  return fill_bitmap(s, base, bits, bit_count, from_first, s->window.high, false, has_window(s), rs_is_complete(s));
}

// Looks at numbers up to the bound only. With window [1, 10], ranges [1, 4] and [7, 7] and bound 4
// the result is 0, although 5 and 6 are not held.
uint32_t rs_bitmap2(const void *self, int64_t *base, uint32_t *bits, uint32_t bit_count, bool from_first,
                    int64_t bound) {
  const Set *s = self_as<Set>(self);
  return fill_bitmap(s, base, bits, bit_count, from_first, bound, true, s->window.low != 0 || bound != 0,
                     rs_is_complete2(s, bound));
}

void rs_dump(const void *self) {
  const Set *s = self_as<Set>(self);
  std::printf("Rangeset@%p\n", self);
  std::printf("* is complete:    %s\n", rs_is_complete(s) ? "true" : "false");
  std::printf("* expected range: [%" PRId64 " ~ %" PRId64 "]\n", s->window.low, s->window.high);
  std::printf("* range list:     ");
  for (uint64_t i = 0; i < count(s); ++i)
    std::printf("[%" PRId64 " ~ %" PRId64 "] ", range_at(s, i)->first, range_at(s, i)->last);
  std::printf("\n");
}

// Iterating the set itself walks its ranges (as iterating `ranges` does), but
// cannot change them: ranges belong to the set and only its slots may free them.
void it_init(pn_iterator *it, void *set) {
  pn_arraylist *ranges = static_cast<Set *>(set)->ranges;
  // Hands the iterator over to the range list. The functions below expect this call to leave that
  // list in word 0.
  ranges->iterator->init(it, ranges);
}
bool it_has_next(pn_iterator *it) {
  return static_cast<pn_arraylist *>(it->word[0])->iterator->has_next(it);
}
void *it_next(pn_iterator *it) {
  return static_cast<pn_arraylist *>(it->word[0])->iterator->next(it);
}
int it_add(pn_iterator *, void *) {
  return 0;
}
void *it_remove(pn_iterator *) {
  return nullptr;
}

const pn_iterator_ops rangeset_iterator = {it_init, it_has_next, it_next, it_add, it_remove};

}  // namespace

extern "C" {

pn_rangeset *pn_rangeset_create(uint32_t pool, const pn_rangeset_window *window) {
  auto *s = static_cast<Set *>(pn_collection_create(PN_TYPE_INT64, pool, sizeof(Set)));
  if (s == nullptr) return nullptr;
  s->ranges = pn_arraylist_create(PN_TYPE_POINTER, pool, 32);
  if (s->ranges == nullptr) {
    // Frees the record alone, which is enough here because no range exists yet.
    pn_list_destroy(s);
    return nullptr;
  }
  s->window = window != nullptr ? *window : pn_rangeset_window{0, 0};
  s->contains = rs_contains;
  s->add = rs_add;
  s->remove = rs_remove;
  s->clear = rs_clear;
  s->iterator = &rangeset_iterator;
  s->add_range = rs_add_range;
  s->is_complete = rs_is_complete;
  s->is_complete2 = rs_is_complete2;
  s->bitmap = rs_bitmap;
  s->bitmap2 = rs_bitmap2;
  s->dump = rs_dump;
  return s;
}

// The ranges are freed first, while the list still points to them, then the list, and last the
// record that holds the free function.
void pn_rangeset_destroy(pn_rangeset *set) {
  if (set == nullptr) return;
  rs_clear(set);
  pn_arraylist_destroy(set->ranges);
  pn_list_destroy(set);
}

}  // extern "C"
