// The read-only history driver over a stored writer's file: pages of stored
// samples by sequence number, placeholders for the numbers not stored, and
// the GAP bitmaps over them; nothing it does changes the store.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "buffer.h"
#include "config.h"
#include "sqlite_backend.h"

namespace korvo::persist::sqlite {

namespace {

constexpr const char *kBounds =
    "SELECT    MIN(sender_sequence),    MAX(sender_sequence), COUNT(*) FROM tb_korvodds_persistent_service_writer_data "
    "WHERE   writer_id = ? ";
constexpr const char *kPage =
    "SELECT   keyhash,   serialized_data,   sender_sequence,   source_timestamp FROM "
    "tb_korvodds_persistent_service_writer_data WHERE   writer_id = ? AND   sender_sequence BETWEEN ? AND ? ORDER BY "
    "sender_sequence ASC LIMIT ?";
constexpr const char *kGap =
    "SELECT   sender_sequence FROM tb_korvodds_persistent_service_writer_data WHERE   writer_id = ? AND   "
    "sender_sequence BETWEEN ? AND ? ORDER BY sender_sequence ASC LIMIT ?";
constexpr int kOpenAttempts = 10;
// SQLITE_OPEN_READONLY | SQLITE_OPEN_SHAREDCACHE.
constexpr int kReadOnlyFlags = 0x20001;

struct Driver {
  BufferDriver head;
  std::vector<Data *> page;  // the records of the last page, one count each
  int64_t row = 0;
  sqlite3 *db = nullptr;
  sqlite3_stmt *page_stmt = nullptr;
  sqlite3_stmt *gap_stmt = nullptr;
  uint8_t prefix[12] = {};
  uint32_t entity_id = 0;
};

Driver *of(BufferDriver *d) {
  return reinterpret_cast<Driver *>(d);
}

void free_page(Driver *d) {
  for (Data *r : d->page) Data_free(r);
  d->page.clear();
}

void destroy(BufferDriver *base) {
  Driver *d = of(base);
  sqlite3_finalize(d->page_stmt);
  sqlite3_finalize(d->gap_stmt);
  sqlite3_close(d->db);
  free_page(d);
  delete d;
}

bool add_nothing(BufferDriver *, Data *, bool) {
  return false;
}
bool add_gap_nothing(BufferDriver *, uint64_t) {
  return false;
}
uint64_t remove_nothing(BufferDriver *, uint64_t, uint64_t, bool) {
  return 0;
}
// The stored history is found by sequence number only.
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
  std::fprintf(file, "%sSQLiteReadOnlyBufferDriver\n%s  seq_first: %llu\n%s  seq_last:  %llu\n", prefix, prefix,
               static_cast<unsigned long long>(base->seq_first), prefix,
               static_cast<unsigned long long>(base->seq_last));
}

uint32_t page_limit(uint32_t count) {
  const Config *c = KORVODDS_CONFIG;
  const uint32_t per_step = c != nullptr && c->data.sample_batch_size != 0 ? c->data.sample_batch_size : 128;
  return std::min(count, 4 * per_step);
}

// Keep a record in the page and hand it out; false when memory is short.
bool hand_out(Driver *d, Data *r, Data **out, uint32_t *i) {
  try {
    d->page.push_back(r);
  } catch (const std::bad_alloc &) {
    Data_free(r);
    return false;
  }
  out[(*i)++] = r;
  return true;
}

Data *placeholder(const Driver *d, uint64_t seq) {
  Data *r = Data_alloc();
  if (r == nullptr) return nullptr;
  r->kind = RTPS_KIND_DATA;
  std::memcpy(r->source_prefix, d->prefix, 12);
  r->writer_id = d->entity_id;
  r->sample.sequence_number = static_cast<int64_t>(seq);
  return r;
}

uint32_t sample_get_by_seq(BufferDriver *base, Data **out, uint32_t count, uint64_t from, uint64_t to) {
  Driver *d = of(base);
  from = std::max(from, base->seq_first + 1);
  to = std::min(to, base->seq_last);
  if (count == 0 || to < from) return 0;
  if (to - from >= count) to = from + count - 1;
  free_page(d);
  const uint32_t limit = page_limit(count);
  sqlite3_stmt *s = d->page_stmt;
  if (sqlite3_bind_int64(s, 1, d->row) != SQLITE_OK || sqlite3_bind_int64(s, 2, static_cast<int64_t>(from)) ||
      sqlite3_bind_int64(s, 3, static_cast<int64_t>(to)) || sqlite3_bind_int(s, 4, static_cast<int>(limit))) {
    sqlite3_reset(s);
    return 0;
  }
  uint32_t i = 0;
  bool full = false;
  while (!full && sqlite3_step(s) == SQLITE_ROW) {
    const uint64_t stored = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
    for (uint64_t q = from + i; q < stored; ++q) {
      if (i >= limit) {
        full = true;
        break;
      }
      Data *r = placeholder(d, q);
      if (r == nullptr || !hand_out(d, r, out, &i)) {
        full = true;
        break;
      }
    }
    if (full || i >= limit) break;
    Data *r = record_with_payload(sqlite3_column_blob(s, 1), sqlite3_column_bytes(s, 1));
    if (r == nullptr) break;
    r->timestamp = (static_cast<uint64_t>(sqlite3_column_int64(s, 3)) + 1) * 1000000000u;
    r->source_timestamp = r->timestamp;
    if (sqlite3_column_type(s, 0) == SQLITE_BLOB && sqlite3_column_bytes(s, 0) == 16)
      std::memcpy(r->sample.key_hash, sqlite3_column_blob(s, 0), 16);
    r->sample.sequence_number = static_cast<int64_t>(stored);
    r->sample.payload_is_serialized = 1;
    std::memcpy(r->source_prefix, d->prefix, 12);
    r->writer_id = d->entity_id;
    if (!hand_out(d, r, out, &i)) break;
  }
  sqlite3_reset(s);
  return i;
}

uint64_t bitmap_gap(BufferDriver *base, uint32_t *bits, uint32_t n, uint64_t *first, uint64_t *last) {
  Driver *d = of(base);
  *first = std::max(*first, base->seq_first + 1);
  const uint32_t words = (n + 31) / 32;
  if (*last >= *first) {
    sqlite3_stmt *s = d->gap_stmt;
    (void)sqlite3_bind_int64(s, 1, d->row);
    (void)sqlite3_bind_int64(s, 2, static_cast<int64_t>(*first));
    (void)sqlite3_bind_int64(s, 3, static_cast<int64_t>(*last));
    (void)sqlite3_bind_int(s, 4, static_cast<int>(n));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      std::fill(bits, bits + words, ~0u);
    } else if (rc != SQLITE_ROW) {
      std::fill(bits, bits + words, 0u);
      *last = *first;
    } else {
      std::fill(bits, bits + words, 0u);
      uint64_t marked = *first;
      uint32_t k = 0;
      while (rc == SQLITE_ROW && k < n) {
        const uint64_t stored = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
        for (; k < n && *first + k < stored; ++k) {
          bits[k / 32] |= 1u << (31 - k % 32);
          marked = *first + k;
        }
        if (k < n) ++k;  // the stored one stays clear
        rc = sqlite3_step(s);
      }
      *last = marked;
    }
    sqlite3_reset(s);
  }
  if (n > 0 && *last >= *first + n - 1) *last = *first + n - 1;
  return *last;
}

}  // namespace

BufferDriver *ReadOnlyDriver_create(const uint8_t prefix[12], uint32_t entity_id, const std::string &path,
                                    int64_t row_id) {
  auto *d = new (std::nothrow) Driver();
  if (d == nullptr) return nullptr;
  try {
    d->page.reserve(1024);
  } catch (const std::bad_alloc &) {
    delete d;
    return nullptr;
  }
  BufferDriver &h = d->head;
  h.capacity = 0xFFFFFFFFu;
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
  std::memcpy(d->prefix, prefix, 12);
  d->entity_id = entity_id;
  d->row = row_id;
  for (int left = kOpenAttempts; left > 0; --left) {
    if (sqlite3_open_v2(path.c_str(), &d->db, kReadOnlyFlags, nullptr) == SQLITE_OK) break;
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s retry count: %d",
                d->db != nullptr ? sqlite3_errmsg(d->db) : "out of memory", "SQLiteReadOnlyBufferDriver_create", left);
    sqlite3_close(d->db);
    d->db = nullptr;
  }
  if (d->db == nullptr) {
    destroy(&d->head);
    return nullptr;
  }
  sqlite3_stmt *bounds = nullptr;
  const bool ok = sqlite3_prepare_v2(d->db, kPage, -1, &d->page_stmt, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(d->db, kGap, -1, &d->gap_stmt, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(d->db, kBounds, -1, &bounds, nullptr) == SQLITE_OK &&
                  sqlite3_bind_int64(bounds, 1, row_id) == SQLITE_OK && sqlite3_step(bounds) == SQLITE_ROW;
  if (!ok) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(d->db), "SQLiteReadOnlyBufferDriver_create");
    sqlite3_finalize(bounds);
    destroy(&d->head);
    return nullptr;
  }
  const uint64_t min = static_cast<uint64_t>(sqlite3_column_int64(bounds, 0));
  const uint64_t max = static_cast<uint64_t>(sqlite3_column_int64(bounds, 1));
  h.held = static_cast<uint64_t>(sqlite3_column_int64(bounds, 2));
  sqlite3_finalize(bounds);
  // An empty file reads MIN and MAX as 0: nothing to serve.
  h.seq_first = min > 0 ? min - 1 : 0;
  h.seq_last = max;
  h.capacity = max >= min && h.held > 0 ? static_cast<uint32_t>(max - min + 1) : 0;
  return &d->head;
}

}  // namespace korvo::persist::sqlite
