// The three ODBC storage kinds: the batched writer storage (trimmed to its
// retention), the batched reader storage and the reader storage that writes
// one row per insert. Each has its own connection; one that the driver finds
// dead stays closed, and the storage answers -1 from then on.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "data.h"
#include "odbc_backend.h"

namespace korvo::persist::odbc {

namespace {

// Writes samples to an endpoint's table, reads them back as Data records, and changes or deletes
// single rows, over a connection the storage owns. The batched kinds pass inserts to
// BatchedStorage, which is given kWriterOps or kReaderOps to prepare a multi-row statement, fill
// it and run it; the plain reader executes one prepared insert per call. Both reader kinds share
// ReaderRows for state changes, taken marks and selects. In the batched kinds statement_mutex
// guards the statements, and a lost connection is reported to the engine after that mutex is let
// go. Statements are freed before their connection.
constexpr const char *kWriterHead =
    "INSERT INTO {T} (writer_id, keyhash, serialized_data, source_timestamp, sender_sequence) VALUES ";
// One group per row, repeated by bulk_prepare. The five marks follow the column list in
// kWriterHead, and writer_run binds in that order with a stride of 5.
constexpr const char *kWriterRow = "(?, ?, ?, ?, ?)";
// Seven marks per row, matched by the stride of 7 in reader_bulk_run. The column order is set by
// the dialect's reader_bulk_head.
constexpr const char *kReaderRow = "(?, ?, ?, ?, ?, ?, ?)";
// Keeps the newest rows: every row at or below the first one past the
// newest N goes. (A LIMIT inside an IN subquery on the table being deleted
// from is refused by MariaDB.)
constexpr const char *kTrim =
    "DELETE FROM {T} WHERE writer_id = ? AND sender_sequence <= (SELECT keep_from.seq FROM (SELECT sender_sequence AS "
    "seq FROM {T} WHERE writer_id = ? ORDER BY sender_sequence DESC LIMIT 1 OFFSET ?) AS keep_from)";
// The trim above, with sequences 1 to 10 and N = 3, skips 10, 9 and 8, lands on 7 and deletes 1 to
// 7. With N rows or fewer the subquery is empty, the comparison gives NULL and nothing is deleted.
// This statement removes one sample by its exact sequence.
constexpr const char *kWriterDelete = "DELETE FROM {T} WHERE   writer_id = ? AND   sender_sequence = ? ";
// The payload's length is the first column, because it must be known before the payload, the last
// column, is read.
constexpr const char *kWriterSelect =
    "SELECT   length(serialized_data),   source_timestamp,   keyhash,   sender_sequence,   serialized_data FROM {T} "
    "WHERE   writer_id = ? ORDER BY sender_sequence";
// Removing a sample from a reader storage flags the row and leaves it in the table. Time, sender
// GUID and sequence must equal the inserted values, which is why both sides go through
// fill_reader_key.
constexpr const char *kReaderTake =
    "UPDATE {T} SET   is_taken= true WHERE   reader_id = ? AND   source_timestamp = ? AND   sender_guid = ? AND   "
    "sender_sequence = ? ";

constexpr uint32_t kThreshold = 1000;
// Rows in the largest statement, and also the size of Writer's `values`. At 5 parameters a row,
// 419 rows make 2095 parameters.
constexpr uint32_t kWriterRows = 419;
// At 7 parameters a row, 299 rows make 2093 parameters.
constexpr uint32_t kReaderRows = 299;

bool zero_key(const uint8_t *key) {
  for (int i = 0; i < 16; ++i)
    if (key[i] != 0) return false;
  return true;
}

// Caps the expiry at 2147483647 seconds, the largest signed 32-bit value. An expiry of 3000000000
// seconds is stored as 2147483647, while 1000 stays 1000.
int64_t clamp_expiry(uint64_t ns) {
  const int64_t s = store_seconds(ns);
  return s > 0x7FFFFFFF ? 0x7FFFFFFF : s;
}

// The values of one row while its statement runs.
struct RowValues {
  GuidValue key;
  SQLLEN key_ind;
  GuidValue sender;
  SQLLEN sender_ind;
  SQL_TIMESTAMP_STRUCT source;
  SQL_TIMESTAMP_STRUCT expiry;
  Blob blob;
  SQLLEN blob_ind;
  int64_t seq;
};

void fill_key(RowValues &v, const Data *d, Dialect dialect) {
  const uint8_t *key = d->sample.key_hash;
  // A key hash of sixteen zero bytes is stored as SQL NULL, and get_guid turns NULL back into
  // zeros, so the round trip gives the same bytes.
  v.key_ind = zero_key(key) ? SQL_NULL_DATA : 0;
  guid_to_value(key, dialect, &v.key);
}

// Fills the part that identifies a reader's row: sender GUID, source time and sequence. Inserts,
// state changes and taken marks all call it, so a later update computes the same values the insert
// stored.
void fill_reader_key(RowValues &v, const Data *d, Dialect dialect) {
  uint8_t guid[16];
  endpoint_guid(d->source_prefix, d->writer_id, guid);
  guid_to_value(guid, dialect, &v.sender);
  v.sender_ind = 0;
  // The time is stored in whole seconds, so update and take must use this same conversion;
  // comparing with the raw nanoseconds would match no row.
  v.source = store_time(store_seconds(d->source_timestamp));
  v.seq = d->sample.sequence_number;
}

// Hand every fetched row of `s` to the sink as the record `fill` makes of
// it (null: the row could not be read); 0, or -1 after a log line.
template <class Fill>
int32_t hand_rows(Stmt &s, dds_InstanceStorage_sink sink, void *context, Fill fill) {
  SQLRETURN rc;
  while (ok(rc = s.fetch())) {
    Data *r = fill();
    if (r == nullptr) {
      rc = SQL_ERROR;
      break;
    }
    // A sink that returns 0 has not kept the record, so it is freed here and the walk stops. With
    // any other result the record belongs to the sink.
    if (sink(context, r) == 0) {
      Data_free(r);
      // Stopping early is not an error; this value makes the check below return 0.
      rc = SQL_NO_DATA;
      break;
    }
  }
  if (rc != SQL_NO_DATA) {
    s.log("_select");
    return -1;
  }
  return 0;
}

bool get_guid(Stmt &s, SQLUSMALLINT col, Dialect d, uint8_t out[16], bool *null) {
  GuidValue v{};
  SQLLEN got = 0;
  // MySQL delivers the column as 16 raw bytes, the other dialects as an SQLGUID structure;
  // guid_from_value needs the dialect to know which member was filled.
  const SQLRETURN rc = d == DIALECT_MYSQL ? s.env->api.GetData(s.h, col, SQL_C_BINARY, v.bytes, 16, &got)
                                          : s.env->api.GetData(s.h, col, SQL_C_GUID, &v.guid, sizeof v.guid, &got);
  if (!ok(rc)) return false;
  *null = got == SQL_NULL_DATA;
  if (*null) {
    std::memset(out, 0, 16);
  } else {
    guid_from_value(v, d, out);
  }
  return true;
}

bool get_time(Stmt &s, SQLUSMALLINT col, int64_t *seconds) {
  SQL_TIMESTAMP_STRUCT t{};
  SQLLEN got = 0;
  // NULL counts as a failure here, so a row without a time cannot be turned into a record.
  if (!ok(s.env->api.GetData(s.h, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &got)) || got == SQL_NULL_DATA) return false;
  *seconds = stored_seconds(t);
  return true;
}

// `type` must name a C type of the same width as T, because the driver writes by `type` whatever
// `out` points to.
template <class T>
bool get_int(Stmt &s, SQLUSMALLINT col, SQLSMALLINT type, T *out) {
  SQLLEN got = 0;
  return ok(s.env->api.GetData(s.h, col, type, out, sizeof *out, &got)) && got != SQL_NULL_DATA;
}

// Open the storage's connection and make sure its table exists.
bool open_table(Service *svc, Conn &conn, const std::string &table, bool writer, const char *digits,
                const char *place) {
  // The storage connects by itself with the service's connection string, so its statements do not
  // run on the connection that the service mutex guards.
  conn.env = svc->env;
  conn.dialect = svc->conn.dialect;
  if (!conn.open(svc->connect, place)) return false;
  const int exists = table_exists(conn, table.c_str(), place);
  if (exists < 0) return false;
  if (exists == 1) return true;
  const DialectText &t = text_of(conn.dialect);
  // `digits` is used for the reader table; writer storages pass null.
  return run_definition(conn, writer ? t.writer_data : t.reader_data, table.c_str(), digits, place);
}

// ---- Reader rows (both reader kinds) ------------------------------------------------------

struct ReaderRows {
  Conn conn;
  int64_t row = 0;
  std::string table;
  Stmt update;
  Stmt take;
  Stmt insert;            // the plain kind's
  Stmt *batch = nullptr;  // the batched kind's multi-row statement
  // A member and not a local, since bind_key leaves its addresses in the statements until execute.
  RowValues v{};          // the values of update and take
  int32_t states[2] = {};

  bool prepare(const char *place) {
    const DialectText &t = text_of(conn.dialect);
    if (!update.alloc(conn) || !take.alloc(conn)) {
      // No statement handle exists when alloc fails, so the diagnostic is read from the
      // connection.
      error_log(conn.env, SQL_HANDLE_DBC, conn.dbc, place);
      return false;
    }
    if (!update.prepare(with_table(t.reader_update, table))) {
      update.log(place);
      return false;
    }
    if (!take.prepare(with_table(kReaderTake, table))) {
      take.log(place);
      return false;
    }
    return true;
  }
  // Statements first: closing the connection frees them in the driver
  // manager.
  void close() {
    // The batch statement lives in BulkBase but runs on this connection, so it has to be reset
    // here with the others. For the plain kind the pointer is null.
    if (batch != nullptr) batch->reset();
    update.reset();
    take.reset();
    insert.reset();
    conn.close();
  }
  // After a failed statement: whether the connection is gone (then closed).
  bool lost() {
    // A failed statement on a living connection gives false and leaves everything usable; a bad
    // row does not end the storage.
    if (!conn.is_dead()) return false;
    close();
    return true;
  }
  // Takes four parameters starting at `at`: reader row id, source time, sender GUID, sequence.
  // set_state starts at 3, after its two states, and mark_taken at 1; both statements must list
  // the columns in this order.
  bool bind_key(Stmt &s, SQLUSMALLINT at, const Data *d) {
    fill_reader_key(v, d, conn.dialect);
    return s.bind_i64(at, &row) && s.bind_time(at + 1, &v.source) &&
           s.bind_guid(at + 2, conn.dialect, &v.sender, &v.sender_ind) && s.bind_i64(at + 3, &v.seq);
  }
  // 0, -1; `dead` tells a connection found dead.
  int32_t set_state(const Data *d, bool *dead) {
    *dead = false;
    if (!conn) return -1;
    states[0] = static_cast<int32_t>(d->sample.view_state);
    states[1] = static_cast<int32_t>(d->sample.sample_state);
    if (update.bind_i32(1, &states[0]) && update.bind_i32(2, &states[1]) && bind_key(update, 3, d) && update.execute())
      return 0;
    *dead = lost();
    return -1;
  }
  int32_t mark_taken(const Data *d, bool *dead) {
    *dead = false;
    if (!conn) return -1;
    if (bind_key(take, 1, d) && take.execute()) return 0;
    // Logged before lost(), which may free the statement and its diagnostics with it.
    take.log("delete");
    *dead = lost();
    return -1;
  }
  int32_t select(dds_InstanceStorage_sink sink, void *context) {
    if (!conn) return -1;
    Stmt s(conn);
    if (!s || !s.prepare(with_table(text_of(conn.dialect).reader_select, table)) || !s.bind_i64(1, &row) ||
        !s.execute()) {
      s.log("_select");
      return -1;
    }
    const Dialect d = conn.dialect;
    // Fixed-size columns go into locals first and the record is made by read_payload last, so a
    // failure in the first eight columns has nothing to free. The columns are read in ascending
    // order, 1 to 9.
    return hand_rows(s, sink, context, [&]() -> Data * {
      SQLLEN size = 0;
      int64_t source = 0, expiry = 0, seq = 0;
      int32_t view = 0, sample = 0;
      uint8_t key[16], sender[16];
      bool null_key = false, null_sender = false;
      if (!get_int(s, 1, SQL_C_SBIGINT, &size) || !get_time(s, 2, &source) || !get_time(s, 3, &expiry) ||
          !get_guid(s, 4, d, key, &null_key) || !get_int(s, 5, SQL_C_LONG, &view) ||
          !get_int(s, 6, SQL_C_LONG, &sample) || !get_guid(s, 7, d, sender, &null_sender) ||
          !get_int(s, 8, SQL_C_SBIGINT, &seq))
        return nullptr;
      Data *r = read_payload(s, 9, size);
      if (r == nullptr) return nullptr;
      // The table holds whole seconds, so 1700000000 comes back as 1700000000000000000 ns and the
      // original fraction of a second is gone.
      r->source_timestamp = static_cast<uint64_t>(source) * 1000000000u;
      r->sample.lifespan_expiration = static_cast<uint64_t>(expiry) * 1000000000u;
      std::memcpy(r->sample.key_hash, key, 16);
      r->sample.view_state = static_cast<uint32_t>(view);
      r->sample.sample_state = static_cast<uint32_t>(sample);
      // The reverse of endpoint_guid in fill_reader_key: the stored GUID is taken apart into the
      // record's sender fields.
      split_guid(sender, r);
      r->sample.sequence_number = seq;
      return r;
    });
  }
};

// ---- Plain reader storage ------------------------------------------------------------------

struct ReaderStorage {
  dds_InstanceStorage head;
  Env *env = nullptr;  // one count
  ReaderRows rows;
  RowValues v{};
};

ReaderStorage *reader(dds_InstanceStorage *self) {
  return reinterpret_cast<ReaderStorage *>(self);
}

int32_t reader_destroy(dds_InstanceStorage *self) {
  if (self == nullptr) return -1;
  ReaderStorage *r = reader(self);
  r->rows.close();
  // The environment is remembered across the delete and released last, because the connection and
  // statements call the driver through it.
  Env *env = r->env;
  delete r;
  Env_release(env);
  return 0;
}

int32_t reader_insert(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  ReaderStorage *r = reader(self);
  if (!r->rows.conn) return -1;
  const Dialect dialect = r->rows.conn.dialect;
  // The values live in the storage, so the addresses bound below stay good from one call to the
  // next.
  RowValues &v = r->v;
  fill_key(v, d, dialect);
  fill_reader_key(v, d, dialect);
  v.expiry = store_time(clamp_expiry(d->sample.lifespan_expiration));
  Stmt &s = r->rows.insert;
  // The order here is row, key, source time, expiry, payload, sender, sequence. It differs from
  // that of reader_bulk_run; each follows its own statement text.
  if (s.bind_i64(1, &r->rows.row) && s.bind_guid(2, dialect, &v.key, &v.key_ind) && s.bind_time(3, &v.source) &&
      s.bind_time(4, &v.expiry) && s.bind_payload(5, dialect, d, &v.blob, &v.blob_ind) &&
      s.bind_guid(6, dialect, &v.sender, &v.sender_ind) && s.bind_i64(7, &v.seq) && s.execute())
    return 0;
  s.log("insert");
  (void)r->rows.lost();
  return -1;
}

int32_t reader_update(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  ReaderStorage *r = reader(self);
  bool dead = false;
  return r->rows.set_state(d, &dead);
}

int32_t reader_remove(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  ReaderStorage *r = reader(self);
  bool dead = false;
  return r->rows.mark_taken(d, &dead);
}

int32_t reader_select(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context) {
  return self == nullptr || sink == nullptr ? -1 : reader(self)->rows.select(sink, context);
}

// Filled by position in the order of dds_InstanceStorageVtbl; kWriterVtbl and kBulkReaderVtbl
// follow the same order.
const dds_InstanceStorageVtbl kReaderVtbl = {reader_destroy, reader_insert, reader_update, reader_remove,
                                             reader_select};

// ---- Batched storages ----------------------------------------------------------------------

struct BulkBase : BatchedStorage {
  Env *env = nullptr;    // one count
  Conn *conn = nullptr;  // the kind's connection
  int64_t row = 0;
  std::string table;
  Stmt batch;                     // guarded by statement_mutex
  std::vector<RowValues> values;  // one per row of the largest statement
};

struct BulkReader : BulkBase {
  ReaderRows rows;
};

struct Writer : BulkBase {
  Conn own;
  dds_DurabilityServiceQosPolicy retention{};
  Stmt remove;
  Stmt trim;  // prepared when the retention is KEEP_LAST with a limit
  // Bound by address like `keep`, so these scalars are members and not locals.
  int64_t seq = 0;
  int32_t keep = 0;
};

bool bulk_prepare(BatchedStorage *s, uint32_t rows, const char *head, const char *row, const char *tail) {
  auto *b = static_cast<BulkBase *>(s);
  std::string text;
  try {
    // For three writer rows the text is the head with the table name filled in, then `(?, ?, ?, ?,
    // ?),(?, ?, ?, ?, ?),(?, ?, ?, ?, ?)`, then the tail. The row count is part of the text, so a
    // batch of another size needs another prepare.
    text = with_table(head, b->table);
    for (uint32_t i = 0; i < rows; ++i) {
      if (i != 0) text += ',';
      text += row;
    }
    text += tail;
  } catch (const std::bad_alloc &) {
    return false;
  }
  // A connection closed by an earlier loss is caught first. On failure the log comes before the
  // reset, which drops the handle that holds the diagnostics.
  if (!*b->conn || !b->batch.alloc(*b->conn) || !b->batch.prepare(text)) {
    b->batch.log("bulk_insert");
    b->batch.reset();
    return false;
  }
  return true;
}

void bulk_release_statement(BatchedStorage *s) {
  static_cast<BulkBase *>(s)->batch.reset();
}

bool bulk_run(BulkBase *b) {
  if (b->batch.execute()) return true;
  b->batch.log("bulk_insert");
  return false;
}

bool writer_prepare(BatchedStorage *s, uint32_t rows) {
  return bulk_prepare(s, rows, kWriterHead, kWriterRow, "");
}

// `rows` has to be the count the statement was prepared for, and no more than kWriterRows, the
// size of `values`.
bool writer_run(BatchedStorage *s, Data *const *samples, uint32_t rows) {
  auto *w = static_cast<Writer *>(s);
  const Dialect dialect = w->own.dialect;
  Stmt &st = w->batch;
  for (uint32_t i = 0; i < rows; ++i) {
    Data *d = samples[i];
    RowValues &v = w->values[i];
    fill_key(v, d, dialect);
    v.source = store_time(store_seconds(d->timestamp));
    v.seq = d->sample.sequence_number;
    // Parameters count from 1 and each row takes five: row 0 uses 1 to 5, row 2 uses 11 to 15, and
    // row 418, the last of a full batch, uses 2091 to 2095. That fits the 16-bit parameter number.
    const auto at = static_cast<SQLUSMALLINT>(i * 5 + 1);
    if (!st.bind_i64(at, &w->row) || !st.bind_guid(at + 1, dialect, &v.key, &v.key_ind) ||
        !st.bind_payload(at + 2, dialect, d, &v.blob, &v.blob_ind) || !st.bind_time(at + 3, &v.source) ||
        !st.bind_i64(at + 4, &v.seq)) {
      st.log("bulk_insert");
      return false;
    }
  }
  return bulk_run(w);
}

// Keep the newest max_samples rows when the retention is KEEP_LAST.
void writer_trim(BatchedStorage *s) {
  auto *w = static_cast<Writer *>(s);
  const int32_t max = w->retention.max_samples;
  // `trim` is unset unless the retention is KEEP_LAST with a limit of 0 or more, and it is tested
  // first so that a negative limit is never cast to unsigned. With a limit of 100, a count of 99
  // returns here and a count of 120 goes on to the delete.
  if (!w->trim || w->stored_rows < static_cast<uint64_t>(max)) return;
  w->keep = max;
  // The row id is bound twice, once for the outer delete and once for the subquery, before the
  // limit that serves as the offset.
  if (w->trim.bind_i64(1, &w->row) && w->trim.bind_i64(2, &w->row) && w->trim.bind_i32(3, &w->keep) &&
      w->trim.execute()) {
    // The count is set back only on success. After a failure it stays at or above the limit, so
    // the next call tries again.
    w->stored_rows = static_cast<uint64_t>(max);
  } else {
    w->trim.log("bulk_insert");
  }
}

// Meant to be called with statement_mutex held, as writer_remove does, since it frees the
// statements that the mutex guards.
bool writer_lost(BatchedStorage *s) {
  auto *w = static_cast<Writer *>(s);
  if (!w->own.is_dead()) return false;
  w->batch.reset();
  w->remove.reset();
  w->trim.reset();
  w->own.close();
  return true;
}

bool reader_bulk_prepare(BatchedStorage *s, uint32_t rows) {
  auto *r = static_cast<BulkReader *>(s);
  const DialectText &t = text_of(r->rows.conn.dialect);
  return bulk_prepare(s, rows, t.reader_bulk_head, kReaderRow, t.reader_bulk_tail);
}

bool reader_bulk_run(BatchedStorage *s, Data *const *samples, uint32_t rows) {
  auto *r = static_cast<BulkReader *>(s);
  const Dialect dialect = r->rows.conn.dialect;
  Stmt &st = r->batch;
  for (uint32_t i = 0; i < rows; ++i) {
    Data *d = samples[i];
    RowValues &v = r->values[i];
    fill_key(v, d, dialect);
    fill_reader_key(v, d, dialect);
    v.expiry = store_time(clamp_expiry(d->sample.lifespan_expiration));
    // Row i starts at i * 7 + 1: row 0 uses 1 to 7, row 1 uses 8 to 14, and row 298 uses 2087 to
    // 2093.
    const auto at = static_cast<SQLUSMALLINT>(i * 7 + 1);
    // The sender comes before the times and the payload here, unlike in the plain insert.
    if (!st.bind_i64(at, &r->row) || !st.bind_guid(at + 1, dialect, &v.key, &v.key_ind) ||
        !st.bind_guid(at + 2, dialect, &v.sender, &v.sender_ind) || !st.bind_time(at + 3, &v.source) ||
        !st.bind_time(at + 4, &v.expiry) || !st.bind_payload(at + 5, dialect, d, &v.blob, &v.blob_ind) ||
        !st.bind_i64(at + 6, &v.seq)) {
      st.log("bulk_insert");
      return false;
    }
  }
  return bulk_run(r);
}

bool reader_lost(BatchedStorage *s) {
  auto *r = static_cast<BulkReader *>(s);
  return r->rows.lost();
}

const BatchOps kWriterOps = {kThreshold,  kWriterRows, writer_prepare, writer_run, bulk_release_statement,
                             writer_trim, writer_lost};
// The null entry stands where kWriterOps has writer_trim: reader tables are not trimmed after a
// batch.
const BatchOps kReaderOps = {kThreshold, kReaderRows, reader_bulk_prepare, reader_bulk_run, bulk_release_statement,
                             nullptr,    reader_lost};

// The last step of a writer's life, given to BatchedStorage_init as its free function. It does not
// close anything in order; once the connection is open, writer_destroy has to come first.
void free_writer(BatchedStorage *s) {
  auto *w = static_cast<Writer *>(s);
  Env *env = w->env;
  delete w;
  Env_release(env);
}
void free_bulk_reader(BatchedStorage *s) {
  auto *r = static_cast<BulkReader *>(s);
  Env *env = r->env;
  delete r;
  Env_release(env);
}

Writer *writer(dds_InstanceStorage *self) {
  // Goes by way of BatchedStorage, whose head the caller holds, and lets static_cast find the
  // derived object.
  return static_cast<Writer *>(reinterpret_cast<BatchedStorage *>(self));
}
BulkReader *bulk_reader(dds_InstanceStorage *self) {
  return static_cast<BulkReader *>(reinterpret_cast<BatchedStorage *>(self));
}

int32_t writer_destroy(dds_InstanceStorage *self) {
  if (self == nullptr) return -1;
  Writer *w = writer(self);
  // Closing the engine comes before the statements go and outside statement_mutex. If it fails,
  // the rest is still released and the failure shows only in the return value.
  const bool ok_close = w->engine == nullptr || BatchedStorage_close(w);
  {
    std::lock_guard<std::recursive_mutex> lock(w->statement_mutex);
    w->remove.reset();
    w->trim.reset();
    w->batch.reset();
    w->own.close();
  }
  BatchedStorage_release(w);
  return ok_close ? 0 : -1;
}

int32_t writer_insert(dds_InstanceStorage *self, Data *d) {
  return self == nullptr ? -1 : BatchedStorage_insert(writer(self), d);
}

int32_t writer_update(dds_InstanceStorage *, Data *) {
  // The writer table has no view or sample state columns, so there is nothing to change and the
  // call succeeds.
  return 0;
}

int32_t writer_remove(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  Writer *w = writer(self);
  // The sample may still be waiting in a batch. Without the flush the delete would find no row and
  // the sample would be written afterwards.
  if (!BatchedStorage_flush_all(w)) return -1;
  bool dead = false;
  {
    std::lock_guard<std::recursive_mutex> lock(w->statement_mutex);
    // Tested under the mutex, because the flush or another thread may have closed the connection
    // in the meantime.
    if (!w->own) return -1;
    w->seq = d->sample.sequence_number;
    if (w->remove.bind_i64(1, &w->row) && w->remove.bind_i64(2, &w->seq) && w->remove.execute()) return 0;
    dead = writer_lost(w);
  }
  // Lock order: the storage mutex is not taken under the statement mutex.
  if (dead) BatchedStorage_connection_dead(w);
  return -1;
}

int32_t writer_select(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context) {
  if (self == nullptr || sink == nullptr) return -1;
  Writer *w = writer(self);
  // Held during the whole walk, sink calls included, so a slow sink keeps other statement users
  // waiting.
  std::lock_guard<std::recursive_mutex> lock(w->statement_mutex);
  if (!w->own) return -1;
  Stmt s(w->own);
  if (!s || !s.prepare(with_table(kWriterSelect, w->table)) || !s.bind_i64(1, &w->row) || !s.execute()) {
    s.log("_select");
    return -1;
  }
  const Dialect d = w->own.dialect;
  return hand_rows(s, sink, context, [&]() -> Data * {
    SQLLEN size = 0;
    int64_t written = 0, seq = 0;
    uint8_t key[16];
    bool null_key = false;
    if (!get_int(s, 1, SQL_C_SBIGINT, &size) || !get_time(s, 2, &written) || !get_guid(s, 3, d, key, &null_key) ||
        !get_int(s, 4, SQL_C_SBIGINT, &seq))
      return nullptr;
    // Made only after the other columns have been read, so the failure exit above has no record to
    // free.
    Data *r = read_payload(s, 5, size);
    if (r == nullptr) return nullptr;
    r->timestamp = static_cast<uint64_t>(written) * 1000000000u;
    std::memcpy(r->sample.key_hash, key, 16);
    r->sample.sequence_number = seq;
    return r;
  });
}

const dds_InstanceStorageVtbl kWriterVtbl = {writer_destroy, writer_insert, writer_update, writer_remove,
                                             writer_select};

int32_t bulk_reader_destroy(dds_InstanceStorage *self) {
  if (self == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  const bool ok_close = r->engine == nullptr || BatchedStorage_close(r);
  {
    std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
    // Also resets the batch statement, through ReaderRows::batch.
    r->rows.close();
  }
  BatchedStorage_release(r);
  return ok_close ? 0 : -1;
}

int32_t bulk_reader_insert(dds_InstanceStorage *self, Data *d) {
  return self == nullptr ? -1 : BatchedStorage_insert(bulk_reader(self), d);
}

template <class Op>
int32_t bulk_reader_change(dds_InstanceStorage *self, Data *d, Op op) {
  if (self == nullptr || d == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  if (!BatchedStorage_flush_all(r)) return -1;
  bool dead = false;
  int32_t rc;
  {
    std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
    rc = op(r, &dead);
  }
  if (dead) BatchedStorage_connection_dead(r);
  return rc;
}

int32_t bulk_reader_update(dds_InstanceStorage *self, Data *d) {
  return bulk_reader_change(self, d, [d](BulkReader *r, bool *dead) { return r->rows.set_state(d, dead); });
}

int32_t bulk_reader_remove(dds_InstanceStorage *self, Data *d) {
  return bulk_reader_change(self, d, [d](BulkReader *r, bool *dead) { return r->rows.mark_taken(d, dead); });
}

int32_t bulk_reader_select(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context) {
  if (self == nullptr || sink == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  // Samples still waiting in a batch are written first, so the select sees them too.
  if (!BatchedStorage_flush_all(r)) return -1;
  std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
  return r->rows.select(sink, context);
}

const dds_InstanceStorageVtbl kBulkReaderVtbl = {bulk_reader_destroy, bulk_reader_insert, bulk_reader_update,
                                                 bulk_reader_remove, bulk_reader_select};

// One more count on the service's environment for a storage.
Env *take_env(Service *svc) {
  // The service holds a count of its own, so a good acquire gives at least 2. A result of 1 or
  // less means nobody else held the environment, and the count is given back.
  if (Env_acquire(svc->env) <= 1) {
    Env_release(svc->env);
    return nullptr;
  }
  return svc->env;
}

}  // namespace

dds_InstanceStorage *WriterStorage_create(Service *svc, const std::string &table, int64_t row_id,
                                          const dds_DurabilityServiceQosPolicy &retention) {
  constexpr const char *kPlace = "ODBCWriterInstanceStorage_create";
  Env *env = take_env(svc);
  if (env == nullptr) return nullptr;
  auto *w = new (std::nothrow) Writer();
  if (w == nullptr) {
    Env_release(env);
    return nullptr;
  }
  w->head.vtbl = &kWriterVtbl;
  w->env = env;
  w->conn = &w->own;
  w->row = row_id;
  w->retention = retention;
  try {
    w->table = table;
    // Sized once for the largest batch and not resized again, so the elements' addresses stay put
    // while they are bound.
    w->values.resize(kWriterRows);
  } catch (const std::bad_alloc &) {
    free_writer(w);
    return nullptr;
  }
  // Up to here failures call free_writer directly, since nothing is open yet. After this succeeds
  // the engine exists, and failures go through writer_destroy, which shuts it down first.
  if (!BatchedStorage_init(w, &kWriterOps, free_writer)) {
    free_writer(w);
    return nullptr;
  }
  if (!open_table(svc, w->own, table, true, nullptr, kPlace) || !w->remove.alloc(w->own) ||
      !w->remove.prepare(with_table(kWriterDelete, table))) {
    writer_destroy(&w->head);
    return nullptr;
  }
  // Keeping all samples, or a negative limit, leaves `trim` unprepared, and writer_trim then does
  // nothing. A limit of 0 is accepted: the offset is then 0 and a trim deletes all of the writer's
  // rows.
  if (retention.history_kind == dds_KEEP_LAST_HISTORY_QOS && retention.max_samples >= 0 &&
      (!w->trim.alloc(w->own) || !w->trim.prepare(with_table(kTrim, table)))) {
    w->trim.log(kPlace);
    writer_destroy(&w->head);
    return nullptr;
  }
  return &w->head;
}

dds_InstanceStorage *ReaderStorage_create(Service *svc, const std::string &table, const char *digits, int64_t row_id,
                                          bool bulk) {
  Env *env = take_env(svc);
  if (env == nullptr) return nullptr;
  if (bulk) {
    constexpr const char *kPlace = "ODBCReaderBulkInsertInstanceStorage_create";
    auto *r = new (std::nothrow) BulkReader();
    if (r == nullptr) {
      Env_release(env);
      return nullptr;
    }
    r->head.vtbl = &kBulkReaderVtbl;
    r->env = env;
    // BulkBase and ReaderRows each need the connection, batch statement, row id and table name.
    // The first two are shared by pointer, the last two are kept as copies that must agree.
    r->conn = &r->rows.conn;
    r->rows.batch = &r->batch;
    r->row = r->rows.row = row_id;
    try {
      r->table = r->rows.table = table;
      r->values.resize(kReaderRows);
    } catch (const std::bad_alloc &) {
      free_bulk_reader(r);
      return nullptr;
    }
    if (!BatchedStorage_init(r, &kReaderOps, free_bulk_reader)) {
      free_bulk_reader(r);
      return nullptr;
    }
    // The single-row statements are prepared now, while the batch statement waits until
    // reader_bulk_prepare is called with a row count.
    if (!open_table(svc, r->rows.conn, table, false, digits, kPlace) || !r->rows.prepare(kPlace)) {
      bulk_reader_destroy(&r->head);
      return nullptr;
    }
    return &r->head;
  }
  constexpr const char *kPlace = "ODBCReaderInstanceStorage_create";
  auto *r = new (std::nothrow) ReaderStorage();
  if (r == nullptr) {
    Env_release(env);
    return nullptr;
  }
  r->head.vtbl = &kReaderVtbl;
  r->env = env;
  r->rows.row = row_id;
  bool ok_open = true;
  try {
    r->rows.table = table;
  } catch (const std::bad_alloc &) {
    ok_open = false;
  }
  // The chain stops at the first failure, so statements are prepared only on an open connection
  // with its table in place.
  ok_open = ok_open && open_table(svc, r->rows.conn, table, false, digits, kPlace) && r->rows.prepare(kPlace);
  if (ok_open && (!r->rows.insert.alloc(r->rows.conn) ||
                  !r->rows.insert.prepare(with_table(text_of(r->rows.conn.dialect).reader_insert, table)))) {
    r->rows.insert.log(kPlace);
    ok_open = false;
  }
  if (!ok_open) {
    // Serves a half-built storage as well: it closes what was opened, deletes the object and gives
    // back the environment count taken at the top.
    reader_destroy(&r->head);
    return nullptr;
  }
  return &r->head;
}

}  // namespace korvo::persist::odbc
