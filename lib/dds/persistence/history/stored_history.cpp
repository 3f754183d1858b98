// The read-only history driver over a stored writer's rows: see
// stored_history.h.
#include "stored_history.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "config.h"

namespace korvo::persist {

namespace {

// `head` has to stay the first member: the callbacks receive a BufferDriver pointer and of() casts
// it straight back to the Driver. `name` is a borrowed pointer, so the string must outlive the
// driver.
struct Driver {
  BufferDriver head;
  std::unique_ptr<StoredRows> rows;
  std::vector<Data *> page;  // the records of the last page, one count each
  uint8_t prefix[12] = {};
  uint32_t entity_id = 0;
  const char *name = "";
};

Driver *of(BufferDriver *d) {
  return reinterpret_cast<Driver *>(d);
}

void free_page(Driver *d) {
  for (Data *r : d->page) Data_free(r);
  d->page.clear();
}

// `page` holds raw pointers that the vector would not release, so their counts are dropped before
// the delete; `rows` goes with the Driver through its unique_ptr.
void destroy(BufferDriver *base) {
  Driver *d = of(base);
  free_page(d);
  delete d;
}

// The store is read only, and found by sequence number only.
bool add_nothing(BufferDriver *, Data *, bool) {
  return false;
}
bool add_gap_nothing(BufferDriver *, uint64_t) {
  return false;
}
uint64_t remove_nothing(BufferDriver *, uint64_t, uint64_t, bool) {
  return 0;
}
uint32_t by_keyhash_nothing(BufferDriver *, Data **, uint32_t, const uint8_t *) {
  return 0;
}
uint64_t bitmap_nothing(BufferDriver *, uint32_t *, uint32_t *, uint32_t, uint64_t *, uint64_t *to) {
  return *to;
}
void skip_nothing(BufferDriver *, uint64_t) {}
bool grow_nothing(BufferDriver *, uint32_t) {
  return false;
}

void dump(BufferDriver *base, const char *prefix, FILE *file) {
  std::fprintf(file, "%s%s\n%s  seq_first: %llu\n%s  seq_last:  %llu\n", prefix, of(base)->name, prefix,
               static_cast<unsigned long long>(base->seq_first), prefix,
               static_cast<unsigned long long>(base->seq_last));
}

// A page holds at most four drain steps' worth of records.
uint32_t page_limit(uint32_t count) {
  // Without a configuration, or with a batch size of 0, a step counts as 128 records, which caps
  // the page at 512.
  const Config *c = KORVODDS_CONFIG;
  const uint32_t per_step = c != nullptr && c->data.sample_batch_size != 0 ? c->data.sample_batch_size : 128;
  return std::min(count, 4 * per_step);
}

// Keep a record in the page and hand it out; false when memory is short.
bool hand_out(Driver *d, Data *r, Data **out, uint32_t *i) {
  try {
    // The page takes over the count before the caller sees the pointer, so free_page can release
    // every record handed out. On failure `out` and `i` stay as they were.
    d->page.push_back(r);
  } catch (const std::bad_alloc &) {
    Data_free(r);
    return false;
  }
  out[(*i)++] = r;
  return true;
}

// A record of this writer numbered `seq`: a stored sample's, or one without
// data for a number the store does not hold.
Data *own(const Driver *d, Data *r, uint64_t seq) {
  r->kind = RTPS_KIND_DATA;
  std::memcpy(r->source_prefix, d->prefix, 12);
  r->writer_id = d->entity_id;
  r->sample.sequence_number = static_cast<int64_t>(seq);
  return r;
}

Data *placeholder(const Driver *d, uint64_t seq) {
  Data *r = Data_alloc();
  return r != nullptr ? own(d, r, seq) : nullptr;
}

// Fills `out` without holes: after clamping, out[k] carries number from + k. With rows 5 and 8, a
// request for 5..8 yields 5, placeholders 6 and 7, then 8. Numbers after the last row read get no
// placeholder, and a failure midway still returns the unbroken run so far. The page keeps the
// counts, so the next call that passes the range check releases these records.
uint32_t sample_get_by_seq(BufferDriver *base, Data **out, uint32_t count, uint64_t from, uint64_t to) {
  Driver *d = of(base);
  // seq_first is exclusive, one below the lowest number on offer.
  from = std::max(from, base->seq_first + 1);
  to = std::min(to, base->seq_last);
  if (count == 0 || to < from) return 0;
  if (to - from >= count) to = from + count - 1;
  free_page(d);
  const uint32_t limit = page_limit(count);
  StoredRows &rows = *d->rows;
  if (!rows.start(from, to, limit, true)) return 0;
  uint32_t i = 0;
  bool full = false;
  uint64_t stored = 0;
  while (!full && rows.next(&stored)) {
    for (uint64_t q = from + i; q < stored; ++q) {
      Data *p = i < limit ? placeholder(d, q) : nullptr;
      if (p == nullptr || !hand_out(d, p, out, &i)) {
        full = true;
        break;
      }
    }
    // Placeholders can fill the page exactly, as with limit 4, from 1 and the first row at 5; stop
    // before a record is built that has no place.
    if (full || i >= limit) break;
    Data *r = rows.record();
    if (r == nullptr) break;
    r->sample.payload_is_serialized = 1;
    if (!hand_out(d, own(d, r, stored), out, &i)) break;
  }
  rows.finish();
  return i;
}

// Bit k set: number first + k is not stored (a GAP).
uint64_t bitmap_gap(BufferDriver *base, uint32_t *bits, uint32_t n, uint64_t *first, uint64_t *last) {
  Driver *d = of(base);
  *first = std::max(*first, base->seq_first + 1);
  const uint32_t words = (n + 31) / 32;
  if (*last >= *first) {
    StoredRows &rows = *d->rows;
    uint64_t stored = 0;
    // A limit of n rows is enough, since each row uses up at least one of the n bits.
    const bool started = rows.start(*first, *last, n, false);
    const bool any = started && rows.next(&stored);
    // No rows and no failure means the whole range is a gap. A failed walk must not look like
    // that, so it marks nothing and shrinks the range to its first number.
    if (started && !any && !rows.failed()) {
      std::fill(bits, bits + words, ~0u);
    } else if (!any) {
      std::fill(bits, bits + words, 0u);
      *last = *first;
    } else {
      std::fill(bits, bits + words, 0u);
      uint64_t marked = *first;
      uint32_t k = 0;
      bool more = true;
      // Marks the numbers before each row, then steps over the row. With first 10, n 8 and rows 10
      // and 13, bits 1 and 2 are set (0x60000000, high bit first) and `last` becomes 12; numbers
      // after the last row read are not reported as gaps.
      while (more && k < n) {
        for (; k < n && *first + k < stored; ++k) {
          bits[k / 32] |= 1u << (31 - k % 32);
          marked = *first + k;
        }
        if (k < n) ++k;  // the stored one stays clear
        more = rows.next(&stored);
      }
      *last = marked;
    }
    if (started) rows.finish();
  }
  // The all-gap case can leave `last` beyond the bitmap: first 10, last 100 and n 32 are cut to
  // 41.
  if (n > 0 && *last >= *first + n - 1) *last = *first + n - 1;
  return *last;
}

}  // namespace

BufferDriver *StoredHistoryDriver_create(StoredRows *rows, const uint8_t prefix[12], uint32_t entity_id,
                                         const char *name, const StoredBounds &bounds) {
  // Owned from the first line, so each early null return frees the rows too.
  std::unique_ptr<StoredRows> owned(rows);
  if (!owned) return nullptr;
  auto *d = new (std::nothrow) Driver();
  if (d == nullptr) return nullptr;
  try {
    // clear() keeps this capacity, so pages of up to 1024 records need no allocation in hand_out.
    d->page.reserve(1024);
  } catch (const std::bad_alloc &) {
    delete d;
    return nullptr;
  }
  d->rows = std::move(owned);
  std::memcpy(d->prefix, prefix, 12);
  d->entity_id = entity_id;
  d->name = name;
  BufferDriver &h = d->head;
  h.destroy = destroy;
  h.sample_add = add_nothing;
  h.sample_add_gap = add_gap_nothing;
  h.sample_remove_by_seq = remove_nothing;
  h.sample_get_by_seq = sample_get_by_seq;
  h.sample_get_by_keyhash = by_keyhash_nothing;
  h.bitmap = bitmap_nothing;
  h.bitmap_gap = bitmap_gap;
  h.skip = skip_nothing;
  h.grow = grow_nothing;
  h.dump = dump;
  // An empty store serves nothing, whatever its MIN and MAX read as.
  const uint64_t min = bounds.held > 0 ? bounds.min : 0;
  const uint64_t max = bounds.held > 0 ? bounds.max : 0;
  h.held = bounds.held;
  // Rows 5..9 with three held give seq_first 4, seq_last 9 and capacity 5, holes included.
  h.seq_first = min > 0 ? min - 1 : 0;
  h.seq_last = max;
  h.capacity = max >= min && bounds.held > 0 ? static_cast<uint32_t>(max - min + 1) : 0;
  return &d->head;
}

}  // namespace korvo::persist
