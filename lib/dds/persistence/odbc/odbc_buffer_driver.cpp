// The read-only history driver over a stored writer's table: pages of stored
// samples by sequence number, placeholders for the numbers not stored, and
// the GAP bitmaps over them; nothing it does changes the store.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "buffer.h"
#include "config.h"
#include "data.h"
#include "odbc_backend.h"

namespace korvo::persist::odbc {

namespace {

constexpr const char *kBounds =
    "SELECT    MIN(sender_sequence),    MAX(sender_sequence), COUNT(*) FROM {T} WHERE   writer_id = ? ";
constexpr const char *kPage =
    "SELECT   sender_sequence,   keyhash,    LENGTH(serialized_data),   source_timestamp,   serialized_data FROM {T} "
    "WHERE   writer_id = ? AND   sender_sequence BETWEEN ? AND ? ORDER BY sender_sequence ASC LIMIT ?";
constexpr const char *kGap =
    "SELECT   sender_sequence FROM {T} WHERE   writer_id = ? AND   sender_sequence BETWEEN ? AND ? ORDER BY "
    "sender_sequence ASC LIMIT ?";

struct Driver {
  BufferDriver head;
  Env *env = nullptr;        // one count
  std::vector<Data *> page;  // the records of the last page, one count each
  int64_t row = 0;
  Conn conn;
  Stmt page_stmt;
  Stmt gap_stmt;
  uint8_t prefix[12] = {};
  uint32_t entity_id = 0;
  int64_t params[3] = {};
  int32_t limit = 0;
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
  d->page_stmt.reset();
  d->gap_stmt.reset();
  d->conn.close();
  free_page(d);
  Env *env = d->env;
  delete d;
  Env_release(env);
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
  std::fprintf(file, "%sODBCReadOnlyBufferDriver\n%s  seq_first: %llu\n%s  seq_last:  %llu\n", prefix, prefix,
               static_cast<unsigned long long>(base->seq_first), prefix,
               static_cast<unsigned long long>(base->seq_last));
}

uint32_t page_limit(uint32_t count) {
  const Config *c = KORVODDS_CONFIG;
  const uint32_t per_step = c != nullptr && c->data.sample_batch_size != 0 ? c->data.sample_batch_size : 128;
  return std::min(count, 4 * per_step);
}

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

// After a failed statement: a dead connection is closed, and the driver
// serves nothing from then on.
void close_if_dead(Driver *d) {
  if (!d->conn.is_dead()) return;
  d->page_stmt.reset();
  d->gap_stmt.reset();
  d->conn.close();
}

// Bind the writer row, the range and the limit, and run `s`.
bool run_range(Driver *d, Stmt &s, uint64_t from, uint64_t to, uint32_t limit) {
  d->params[0] = d->row;
  d->params[1] = static_cast<int64_t>(from);
  d->params[2] = static_cast<int64_t>(to);
  d->limit = static_cast<int32_t>(std::min<uint32_t>(limit, 0x7FFFFFFF));
  return s.bind_i64(1, &d->params[0]) && s.bind_i64(2, &d->params[1]) && s.bind_i64(3, &d->params[2]) &&
         s.bind_i32(4, &d->limit) && s.execute();
}

// One stored row of a page as a record, or null.
Data *row_record(Driver *d, uint64_t *stored) {
  Stmt &s = d->page_stmt;
  int64_t seq = 0;
  SQLLEN size = 0, got = 0;
  SQL_TIMESTAMP_STRUCT t{};
  GuidValue key{};
  SQLLEN key_got = 0;
  const Api &a = d->env->api;
  const bool mysql = d->conn.dialect == DIALECT_MYSQL;
  if (!ok(a.GetData(s.h, 1, SQL_C_SBIGINT, &seq, sizeof seq, &got)) ||
      !ok(mysql ? a.GetData(s.h, 2, SQL_C_BINARY, key.bytes, 16, &key_got)
                : a.GetData(s.h, 2, SQL_C_GUID, &key.guid, sizeof key.guid, &key_got)) ||
      !ok(a.GetData(s.h, 3, SQL_C_SBIGINT, &size, sizeof size, &got)) ||
      !ok(a.GetData(s.h, 4, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &got)))
    return nullptr;
  *stored = static_cast<uint64_t>(seq);
  Data *r = read_payload(s, 5, size);
  if (r == nullptr) return nullptr;
  r->timestamp = (static_cast<uint64_t>(stored_seconds(t)) + 1) * 1000000000u;
  r->source_timestamp = r->timestamp;
  if (key_got != SQL_NULL_DATA) guid_from_value(key, d->conn.dialect, r->sample.key_hash);
  r->sample.sequence_number = seq;
  std::memcpy(r->source_prefix, d->prefix, 12);
  r->writer_id = d->entity_id;
  return r;
}

uint32_t sample_get_by_seq(BufferDriver *base, Data **out, uint32_t count, uint64_t from, uint64_t to) {
  Driver *d = of(base);
  from = std::max(from, base->seq_first + 1);
  to = std::min(to, base->seq_last);
  if (count == 0 || to < from) return 0;
  if (to - from >= count) to = from + count - 1;
  free_page(d);
  if (!d->conn) return 0;
  const uint32_t limit = page_limit(count);
  Stmt &s = d->page_stmt;
  if (!run_range(d, s, from, to, limit)) {
    s.log("sample_get_by_seq");
    close_if_dead(d);
    return 0;
  }
  uint32_t i = 0;
  bool full = false;
  while (!full && ok(s.fetch())) {
    uint64_t stored = 0;
    Data *r = row_record(d, &stored);
    if (r == nullptr) break;
    for (uint64_t q = from + i; q < stored; ++q) {
      Data *p = i < limit ? placeholder(d, q) : nullptr;
      if (p == nullptr || !hand_out(d, p, out, &i)) {
        full = true;
        break;
      }
    }
    if (full || i >= limit || !hand_out(d, r, out, &i)) {
      if (full || i >= limit) Data_free(r);
      break;
    }
  }
  s.close_cursor();
  return i;
}

uint64_t bitmap_gap(BufferDriver *base, uint32_t *bits, uint32_t n, uint64_t *first, uint64_t *last) {
  Driver *d = of(base);
  *first = std::max(*first, base->seq_first + 1);
  const uint32_t words = (n + 31) / 32;
  if (*last >= *first && d->conn) {
    Stmt &s = d->gap_stmt;
    if (!run_range(d, s, *first, *last, n)) {
      s.log("bitmap_gap");
      close_if_dead(d);
      return *last;
    }
    SQLRETURN rc = s.fetch();
    if (rc == SQL_NO_DATA) {
      std::fill(bits, bits + words, ~0u);
    } else if (!ok(rc)) {
      std::fill(bits, bits + words, 0u);
      *last = *first;
    } else {
      std::fill(bits, bits + words, 0u);
      uint64_t marked = *first;
      uint32_t k = 0;
      while (ok(rc) && k < n) {
        int64_t stored = 0;
        SQLLEN got = 0;
        if (!ok(d->env->api.GetData(s.h, 1, SQL_C_SBIGINT, &stored, sizeof stored, &got))) break;
        for (; k < n && *first + k < static_cast<uint64_t>(stored); ++k) {
          bits[k / 32] |= 1u << (31 - k % 32);
          marked = *first + k;
        }
        if (k < n) ++k;  // the stored one stays clear
        rc = s.fetch();
      }
      *last = marked;
    }
    s.close_cursor();
  }
  if (n > 0 && *last >= *first + n - 1) *last = *first + n - 1;
  return *last;
}

}  // namespace

BufferDriver *ReadOnlyDriver_create(Service *svc, uint32_t entity_id, const std::string &table, int64_t row_id) {
  constexpr const char *kPlace = "ODBCReadOnlyBufferDriver_create";
  if (Env_acquire(svc->env) <= 1) {
    Env_release(svc->env);
    return nullptr;
  }
  auto *d = new (std::nothrow) Driver();
  if (d == nullptr) {
    Env_release(svc->env);
    return nullptr;
  }
  d->env = svc->env;
  try {
    d->page.reserve(1024);
  } catch (const std::bad_alloc &) {
    destroy(&d->head);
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
  std::memcpy(d->prefix, svc->prefix, 12);
  d->entity_id = entity_id;
  d->row = row_id;
  d->conn.env = svc->env;
  d->conn.dialect = svc->conn.dialect;
  if (!d->conn.open(svc->connect, kPlace)) {
    destroy(&d->head);
    return nullptr;
  }
  int64_t min = 0, max = 0, held = 0;
  SQLLEN got = 0;
  Stmt bounds(d->conn);
  const Api &a = svc->env->api;
  const bool bounds_ok = bounds && bounds.prepare(with_table(kBounds, table)) && bounds.bind_i64(1, &d->row) &&
                         bounds.execute() && ok(bounds.fetch()) &&
                         ok(a.GetData(bounds.h, 1, SQL_C_SBIGINT, &min, sizeof min, &got)) &&
                         ok(a.GetData(bounds.h, 2, SQL_C_SBIGINT, &max, sizeof max, &got)) &&
                         ok(a.GetData(bounds.h, 3, SQL_C_SBIGINT, &held, sizeof held, &got));
  if (!bounds_ok) {
    bounds.log(kPlace);
    destroy(&d->head);
    return nullptr;
  }
  if (held == 0) min = max = 0;
  if (!d->page_stmt.alloc(d->conn) || !d->page_stmt.prepare(with_table(kPage, table)) || !d->gap_stmt.alloc(d->conn) ||
      !d->gap_stmt.prepare(with_table(kGap, table))) {
    d->page_stmt.log(kPlace);
    d->gap_stmt.log(kPlace);
    destroy(&d->head);
    return nullptr;
  }
  const auto umin = static_cast<uint64_t>(min);
  const auto umax = static_cast<uint64_t>(max);
  h.held = static_cast<uint64_t>(held);
  h.seq_first = umin > 0 ? umin - 1 : 0;
  h.seq_last = umax;
  h.capacity = umax >= umin && held > 0 ? static_cast<uint32_t>(umax - umin + 1) : 0;
  return &d->head;
}

}  // namespace korvo::persist::odbc
