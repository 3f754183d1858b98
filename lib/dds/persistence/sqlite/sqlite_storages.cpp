// The three SQLite storage kinds: the batched writer storage (trimmed to its
// retention), the batched reader storage and the reader storage that writes
// one row per insert.
#include <cstring>
#include <new>
#include <string>

#include "batch.h"
#include "sqlite_backend.h"

namespace korvo::persist::sqlite {

namespace {

// Both multi-row heads end at VALUES so that statement_text can append any number of row groups.
// OR IGNORE makes SQLite skip a row that breaks a uniqueness constraint while the step still ends
// in SQLITE_DONE, so storing the same sample twice is not an error. The column order here fixes
// the binding order in writer_run.
constexpr const char *kWriterHead =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_writer_data (writer_id, serialized_data, "
    "source_timestamp, sender_sequence, keyhash) VALUES ";
constexpr const char *kWriterRow = "(?, ?, ?, ?, ?)";
// bind_reader_row binds in this column order, and kReaderInsert lists the same seven columns. A
// column added or moved in one of them has to change in the other, in kReaderRow and in the
// binding offsets.
constexpr const char *kReaderHead =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_reader_data (  reader_id,   keyhash,   source_timestamp,  "
    " expire_timestamp,   serialized_data,   sender_guid,   sender_sequence) VALUES ";
constexpr const char *kReaderRow = "(?, ?, ?, ?, ?, ?, ?)";
// The inner query picks the newest rows of one writer by sequence number and the outer DELETE
// drops that writer's others. With sequences 1 to 5 and a limit of 2, rows 4 and 5 stay and 1 to 3
// go. The writer id is bound twice so that other writers sharing the table are untouched.
constexpr const char *kTrim =
    "DELETE FROM tb_korvodds_persistent_service_writer_data WHERE   writer_id = ? AND   _id NOT IN (   SELECT _id "
    "FROM tb_korvodds_persistent_service_writer_data    WHERE writer_id = ?    ORDER BY sender_sequence DESC    "
    "LIMIT ? )";
constexpr const char *kWriterDelete =
    "DELETE FROM tb_korvodds_persistent_service_writer_data WHERE writer_id = ? AND sender_sequence = ? ";
constexpr const char *kWriterSelect =
    "SELECT   serialized_data,   source_timestamp,   keyhash,   sender_sequence FROM "
    "tb_korvodds_persistent_service_writer_data WHERE   writer_id = ? ORDER BY sender_sequence";
constexpr const char *kReaderInsert =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_reader_data(   reader_id,   keyhash,   source_timestamp,  "
    " expire_timestamp,   serialized_data,   sender_guid,   sender_sequence ) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char *kReaderUpdate =
    "UPDATE tb_korvodds_persistent_service_reader_data SET   view_state = ? ,   sample_state = ? WHERE   reader_id "
    "= ? AND   source_timestamp = ? AND   sender_guid = ? AND   sender_sequence = ? ";
// Taking a sample only flags its row. The row stays in the table, and kReaderSelect hides it
// through its is_taken = 0 condition.
constexpr const char *kReaderTake =
    "UPDATE tb_korvodds_persistent_service_reader_data SET   is_taken = true WHERE   reader_id = ? AND   "
    "source_timestamp = ? AND   sender_guid = ? AND   sender_sequence = ? ";
// Ordering by _id rather than by sequence replays rows in row id order, across all senders. The
// column positions are read by number in ReaderRows::select, so the two must change together.
constexpr const char *kReaderSelect =
    "SELECT   serialized_data,   source_timestamp,   expire_timestamp,   keyhash,   view_state,   sample_state,   "
    "sender_guid,   sender_sequence FROM tb_korvodds_persistent_service_reader_data WHERE   reader_id = ? AND   "
    "is_taken = 0 ORDER BY _id";

// An all-zero hash counts as no key, which bind_reader_row stores as NULL.
bool zero_key(const uint8_t *key) {
  for (int i = 0; i < 16; ++i)
    if (key[i] != 0) return false;
  return true;
}

// Repeats the row group with commas between: two writer rows give "(?, ?, ?, ?, ?),(?, ?, ?, ?,
// ?)", ten parameters in all. The row count must be at least 1, because a bare VALUES does not
// parse. Building the string can throw std::bad_alloc, which bulk_prepare catches.
std::string statement_text(const char *head, const char *row, uint32_t rows) {
  std::string text(head);
  for (uint32_t i = 0; i < rows; ++i) {
    if (i != 0) text += ',';
    text += row;
  }
  return text;
}

// The payload bytes of a sample, serialized now when it holds only its
// deserialized form.
bool bind_payload(sqlite3_stmt *s, int at, Data *d) {
  // The data is fetched before the size because this call may be the one that serializes the
  // sample.
  const void *bytes = Data_get_serialized_data(d);
  const uint64_t size = Data_get_serialized_size(d);
  // Binding a null pointer as a blob would store SQL NULL. A zero-length zeroblob keeps the column
  // an empty blob instead.
  if (bytes == nullptr) return sqlite3_bind_zeroblob(s, at, 0) == SQLITE_OK;
  // SQLITE_STATIC avoids copying the payload, so the sample must stay alive and unchanged until
  // the statement has been stepped and its bindings cleared.
  return sqlite3_bind_blob64(s, at, bytes, size, SQLITE_STATIC) == SQLITE_OK;
}

// Binds the seven reader columns starting at parameter number at, which lets the single-row insert
// (at = 1) and each group of the batched insert share it. The first failing bind stops the chain
// and returns false, leaving earlier parameters bound.
bool bind_reader_row(sqlite3_stmt *s, int at, int64_t row, Data *d) {
  // The GUID is built in a local array that is gone before the statement runs, hence
  // SQLITE_TRANSIENT, which makes SQLite take its own copy.
  uint8_t guid[16];
  endpoint_guid(d->source_prefix, d->writer_id, guid);
  const uint8_t *key = d->sample.key_hash;
  return sqlite3_bind_int64(s, at, row) == SQLITE_OK &&
         (zero_key(key) ? sqlite3_bind_null(s, at + 1) : sqlite3_bind_blob(s, at + 1, key, 16, SQLITE_TRANSIENT)) ==
             SQLITE_OK &&
         sqlite3_bind_int64(s, at + 2, store_seconds(d->source_timestamp)) == SQLITE_OK &&
         sqlite3_bind_int64(s, at + 3, store_seconds(d->sample.lifespan_expiration)) == SQLITE_OK &&
         bind_payload(s, at + 4, d) && sqlite3_bind_blob(s, at + 5, guid, 16, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_int64(s, at + 6, d->sample.sequence_number) == SQLITE_OK;
}

// Identify a reader row: row id, source second, sender GUID, sequence.
bool bind_reader_key(sqlite3_stmt *s, int at, int64_t row, const Data *d) {
  uint8_t guid[16];
  endpoint_guid(d->source_prefix, d->writer_id, guid);
  return sqlite3_bind_int64(s, at, row) == SQLITE_OK &&
         sqlite3_bind_int64(s, at + 1, store_seconds(d->source_timestamp)) == SQLITE_OK &&
         sqlite3_bind_blob(s, at + 2, guid, 16, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_int64(s, at + 3, d->sample.sequence_number) == SQLITE_OK;
}

// Run a prepared statement once, then reset it and clear its bindings.
int step_once(sqlite3_stmt *s) {
  const int rc = sqlite3_step(s);
  // SQLite refuses new bindings on a statement that has been stepped but not reset, so this is
  // what makes the statement reusable.
  sqlite3_reset(s);
  // A reset alone keeps the bindings. Clearing them drops the uncopied payload pointers, which the
  // caller may free once this returns.
  sqlite3_clear_bindings(s);
  return rc;
}

// ---- Reader rows (both reader kinds) -------------------------------------------------------

struct ReaderRows {
  sqlite3 *db = nullptr;
  int64_t row = 0;
  sqlite3_stmt *update = nullptr;
  sqlite3_stmt *take = nullptr;

  // If the second prepare fails, the first statement stays in take, and close() finalizes it.
  bool prepare() {
    return sqlite3_prepare_v2(db, kReaderTake, -1, &take, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, kReaderUpdate, -1, &update, nullptr) == SQLITE_OK;
  }
  // Statements are finalized before the connection because sqlite3_close refuses to close while
  // any are outstanding. SQLite accepts null in these calls, so a partly prepared object can be
  // closed too.
  void close() {
    sqlite3_finalize(update);
    sqlite3_finalize(take);
    sqlite3_close(db);
    update = take = nullptr;
    db = nullptr;
  }
  // Parameters 1 and 2 carry the new states and 3 to 6 the row key. Exactly one row must change: a
  // key that matches no stored row returns -1 even though the statement itself ran.
  int32_t set_state(Data *d) {
    const bool ok = sqlite3_bind_int(update, 1, static_cast<int>(d->sample.view_state)) == SQLITE_OK &&
                    sqlite3_bind_int(update, 2, static_cast<int>(d->sample.sample_state)) == SQLITE_OK &&
                    bind_reader_key(update, 3, row, d) && step_once(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
    if (!ok) PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error: %s on %s", sqlite3_errmsg(db), "update");
    return ok ? 0 : -1;
  }
  // Success means that the statement ran. Unlike set_state, the number of changed rows is not
  // checked, so a key that matches nothing also returns 0.
  int32_t mark_taken(Data *d) {
    const bool ok = bind_reader_key(take, 1, row, d) && step_once(take) == SQLITE_DONE;
    if (!ok) PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error: %s on %s", sqlite3_errmsg(db), "delete");
    return ok ? 0 : -1;
  }
  // Builds one record per untaken row and hands it to the sink. A nonzero return passes ownership
  // of the record to the sink and continues; zero leaves the record to be freed here and ends the
  // scan as a success.
  int32_t select(dds_InstanceStorage_sink sink, void *context) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, kReaderSelect, -1, &s, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(s, 1, row) != SQLITE_OK) {
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error: %s on %s", sqlite3_errmsg(db), "_select");
      // A failed prepare leaves s null, which finalize accepts; a failed bind leaves a real
      // statement that must be released.
      sqlite3_finalize(s);
      return -1;
    }
    int rc;
    int32_t result = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Data *r = record_with_payload(sqlite3_column_blob(s, 0), sqlite3_column_bytes(s, 0));
      if (r == nullptr) {
        result = -1;
        break;
      }
      // The column holds whole seconds and the record uses nanoseconds, so a stored 12 becomes
      // 12000000000. Any fraction of a second is not restored.
      r->source_timestamp = static_cast<uint64_t>(sqlite3_column_int64(s, 1)) * 1000000000u;
      r->sample.lifespan_expiration = static_cast<uint64_t>(sqlite3_column_int64(s, 2)) * 1000000000u;
      // A NULL key, written for an all-zero hash, fails the type test and leaves key_hash as
      // record_with_payload set it. The length test keeps the 16-byte copy inside the column's
      // data.
      if (sqlite3_column_type(s, 3) == SQLITE_BLOB && sqlite3_column_bytes(s, 3) == 16)
        std::memcpy(r->sample.key_hash, sqlite3_column_blob(s, 3), 16);
      r->sample.view_state = static_cast<uint32_t>(sqlite3_column_int(s, 4));
      r->sample.sample_state = static_cast<uint32_t>(sqlite3_column_int(s, 5));
      if (sqlite3_column_bytes(s, 6) == 16) split_guid(sqlite3_column_blob(s, 6), r);
      r->sample.sequence_number = sqlite3_column_int64(s, 7);
      if (sink(context, r) == 0) {
        Data_free(r);
        // Marks a stop requested by the sink as a normal end, so the check after the loop does not
        // report it as an SQLite error.
        rc = SQLITE_DONE;
        break;
      }
    }
    // A failed record allocation has already set result, so only a step that ended in something
    // other than SQLITE_DONE is logged here.
    if (result == 0 && rc != SQLITE_DONE) {
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error: %s on %s", sqlite3_errmsg(db), "_select");
      result = -1;
    }
    sqlite3_finalize(s);
    return result;
  }
};

// ---- Plain reader storage -----------------------------------------------------------------

struct ReaderStorage {
  dds_InstanceStorage head;
  ReaderRows rows;
  sqlite3_stmt *insert = nullptr;
};

ReaderStorage *reader(dds_InstanceStorage *self) {
  return reinterpret_cast<ReaderStorage *>(self);
}

// Also cleans up after a failed ReaderStorage_create, when some statements or the connection may
// still be null. The insert statement belongs to this type, so it has to be finalized before
// rows.close() closes the connection.
int32_t reader_destroy(dds_InstanceStorage *self) {
  if (self == nullptr) return -1;
  ReaderStorage *r = reader(self);
  sqlite3_finalize(r->insert);
  r->rows.close();
  delete r;
  return 0;
}

int32_t reader_insert(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  ReaderStorage *r = reader(self);
  const bool ok = bind_reader_row(r->insert, 1, r->rows.row, d) && step_once(r->insert) == SQLITE_DONE;
  if (!ok) PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s", sqlite3_errmsg(r->rows.db));
  return ok ? 0 : -1;
}

int32_t reader_update(dds_InstanceStorage *self, Data *d) {
  return self == nullptr || d == nullptr ? -1 : reader(self)->rows.set_state(d);
}

int32_t reader_remove(dds_InstanceStorage *self, Data *d) {
  return self == nullptr || d == nullptr ? -1 : reader(self)->rows.mark_taken(d);
}

int32_t reader_select(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context) {
  return self == nullptr || sink == nullptr ? -1 : reader(self)->rows.select(sink, context);
}

const dds_InstanceStorageVtbl kReaderVtbl = {reader_destroy, reader_insert, reader_update, reader_remove,
                                             reader_select};

// ---- Batched storages ----------------------------------------------------------------------

struct BulkBase : BatchedStorage {
  sqlite3 *db = nullptr;
  int64_t row = 0;
  sqlite3_stmt *batch = nullptr;  // guarded by statement_mutex
};

// The base and rows each hold a copy of the same connection and row id: the base copy serves the
// batch insert, the rows copy serves updates, takes and selects. The connection must be closed
// only once, through rows.
struct BulkReader : BulkBase {
  ReaderRows rows;
};

struct Writer : BulkBase {
  Service *service = nullptr;  // one reference
  dds_DurabilityServiceQosPolicy retention{};
  sqlite3_stmt *remove = nullptr;
};

// Replaces the batch statement with one for the given number of rows. The old one is finalized and
// the pointer cleared first, so a failure leaves batch null rather than dangling. The next run
// must use the same row count: fewer rows would leave trailing parameters NULL, and more would
// fail to bind.
bool bulk_prepare(BatchedStorage *s, uint32_t rows, const char *head, const char *row) {
  auto *b = static_cast<BulkBase *>(s);
  sqlite3_finalize(b->batch);
  b->batch = nullptr;
  std::string text;
  try {
    text = statement_text(head, row, rows);
  } catch (const std::bad_alloc &) {
    // Turns an allocation failure into the same false result as an SQLite error, so no exception
    // leaves the hook.
    return false;
  }
  if (sqlite3_prepare_v2(b->db, text.c_str(), static_cast<int>(text.size()), &b->batch, nullptr) != SQLITE_OK) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error: %s on %s", sqlite3_errmsg(b->db), "bulk_insert");
    return false;
  }
  return true;
}

bool bulk_finish(BulkBase *b, bool bound) {
  // When a bind failed the statement is not run, but it is still reset and cleared so that it
  // keeps no pointers into the samples. The -1 is not SQLITE_DONE, so this path falls into the
  // error branch.
  const int rc = bound ? step_once(b->batch) : (sqlite3_reset(b->batch), sqlite3_clear_bindings(b->batch), -1);
  if (rc != SQLITE_DONE) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error: %s on %s", sqlite3_errmsg(b->db), "bulk_insert");
    return false;
  }
  return true;
}

void bulk_release_statement(BatchedStorage *s) {
  auto *b = static_cast<BulkBase *>(s);
  sqlite3_finalize(b->batch);
  b->batch = nullptr;
}

bool writer_prepare(BatchedStorage *s, uint32_t rows) {
  return bulk_prepare(s, rows, kWriterHead, kWriterRow);
}

bool writer_run(BatchedStorage *s, Data *const *samples, uint32_t rows) {
  auto *w = static_cast<Writer *>(s);
  bool bound = true;
  for (uint32_t i = 0; i < rows && bound; ++i) {
    Data *d = samples[i];
    // SQLite numbers parameters from 1 and each row uses five, so row 0 starts at 1, row 1 at 6
    // and row 2 at 11.
    const int at = static_cast<int>(i) * 5 + 1;
    // The writer table takes d->timestamp, not the source_timestamp field that reader rows use,
    // and writer_select restores the same field. The key hash is bound even when it is all zero.
    // Payload and key are not copied, so the samples must outlive bulk_finish.
    bound = sqlite3_bind_int64(w->batch, at, w->row) == SQLITE_OK && bind_payload(w->batch, at + 1, d) &&
            sqlite3_bind_int64(w->batch, at + 2, store_seconds(d->timestamp)) == SQLITE_OK &&
            sqlite3_bind_int64(w->batch, at + 3, d->sample.sequence_number) == SQLITE_OK &&
            sqlite3_bind_blob(w->batch, at + 4, d->sample.key_hash, 16, SQLITE_STATIC) == SQLITE_OK;
  }
  return bulk_finish(w, bound);
}

// Keep the newest max_samples rows when the retention is KEEP_LAST.
void writer_trim(BatchedStorage *s) {
  auto *w = static_cast<Writer *>(s);
  const int32_t max = w->retention.max_samples;
  // Nothing is trimmed for another history kind, for a negative limit, or while fewer rows than
  // the limit are counted. A limit of 0 passes this test and removes all rows of the writer.
  if (w->retention.history_kind != dds_KEEP_LAST_HISTORY_QOS || max == -1 || max < 0 ||
      w->stored_rows < static_cast<uint64_t>(max))
    return;
  sqlite3_stmt *st = nullptr;
  const bool ok = sqlite3_prepare_v2(w->db, kTrim, -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_bind_int64(st, 1, w->row) == SQLITE_OK && sqlite3_bind_int64(st, 2, w->row) == SQLITE_OK &&
                  sqlite3_bind_int(st, 3, max) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  if (ok) {
    // The count is lowered only after the delete succeeded. With a limit of 10 and 12 rows
    // counted, two rows go and the count becomes 10; after a failure it keeps its old value.
    w->stored_rows = static_cast<uint64_t>(max);
  } else {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "Failed to delete samples in persistent storage. reason: %s on %s",
                sqlite3_errmsg(w->db), "bulk_insert");
  }
  // Ends the delete statement, whether it worked or not, before the checkpoint runs on the same
  // connection. The checkpoint result is ignored, so a failed checkpoint does not affect the trim.
  sqlite3_finalize(st);
  (void)sqlite3_exec(w->db, "pragma wal_checkpoint(full)", nullptr, nullptr, nullptr);
}

bool reader_bulk_prepare(BatchedStorage *s, uint32_t rows) {
  return bulk_prepare(s, rows, kReaderHead, kReaderRow);
}

bool reader_bulk_run(BatchedStorage *s, Data *const *samples, uint32_t rows) {
  auto *r = static_cast<BulkReader *>(s);
  bool bound = true;
  // Seven parameters per row: row 0 starts at 1, row 1 at 8. The loop stops at the first failed
  // bind, and bulk_finish then discards the whole batch without running it.
  for (uint32_t i = 0; i < rows && bound; ++i)
    bound = bind_reader_row(r->batch, static_cast<int>(i) * 7 + 1, r->row, samples[i]);
  return bulk_finish(r, bound);
}

const BatchOps kWriterOps = {150, 199, writer_prepare, writer_run, bulk_release_statement, writer_trim, nullptr};
// The reader fills the slot that holds writer_trim in the writer table with null, as reader rows
// have no retention trimming here.
const BatchOps kReaderOps = {150, 142, reader_bulk_prepare, reader_bulk_run, bulk_release_statement, nullptr, nullptr};

// The object has to be deleted as its full type so that the members added by Writer are destroyed.
// free_bulk_reader does the same for its type.
void free_writer(BatchedStorage *s) {
  delete static_cast<Writer *>(s);
}
void free_bulk_reader(BatchedStorage *s) {
  delete static_cast<BulkReader *>(s);
}

// The handle points at the head inside BatchedStorage, so the cast goes to that type first and
// only then down to Writer. It is valid only for handles made by WriterStorage_create.
Writer *writer(dds_InstanceStorage *self) {
  return static_cast<Writer *>(reinterpret_cast<BatchedStorage *>(self));
}
BulkReader *bulk_reader(dds_InstanceStorage *self) {
  return static_cast<BulkReader *>(reinterpret_cast<BatchedStorage *>(self));
}

// Also serves as cleanup for a half-built writer, so every resource may still be null. The batch
// layer is closed first, while the connection is open, because its hooks work on that connection.
// A failed close changes only the return value; the teardown still runs to the end.
int32_t writer_destroy(dds_InstanceStorage *self) {
  if (self == nullptr) return -1;
  Writer *w = writer(self);
  const bool ok = w->engine == nullptr || BatchedStorage_close(w);
  {
    std::lock_guard<std::recursive_mutex> lock(w->statement_mutex);
    sqlite3_finalize(w->remove);
    w->remove = nullptr;
    if (w->db != nullptr) (void)sqlite3_exec(w->db, "pragma wal_checkpoint(full)", nullptr, nullptr, nullptr);
    sqlite3_close(w->db);
    w->db = nullptr;
  }
  // Gives back the reference taken in WriterStorage_create. It is null if creation failed before
  // the reference was kept.
  if (w->service != nullptr) w->service->head.vtbl->release(&w->service->head);
  w->service = nullptr;
  BatchedStorage_release(w);
  return ok ? 0 : -1;
}

int32_t writer_insert(dds_InstanceStorage *self, Data *d) {
  return self == nullptr ? -1 : BatchedStorage_insert(writer(self), d);
}

// Reports success without touching the database: the writer table statements here have no view or
// sample state column to update.
int32_t writer_update(dds_InstanceStorage *, Data *) {
  return 0;
}

int32_t writer_remove(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  Writer *w = writer(self);
  // The sample may still be waiting in a batch. Without this flush the DELETE would find no row
  // and fail the one-row check below, and the batch could store the sample afterwards.
  if (!BatchedStorage_flush_all(w)) return -1;
  std::lock_guard<std::recursive_mutex> lock(w->statement_mutex);
  const bool ok = sqlite3_bind_int64(w->remove, 1, w->row) == SQLITE_OK &&
                  sqlite3_bind_int64(w->remove, 2, d->sample.sequence_number) == SQLITE_OK &&
                  step_once(w->remove) == SQLITE_DONE && sqlite3_changes(w->db) == 1;
  if (!ok) PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(w->db), "delete");
  return ok ? 0 : -1;
}

int32_t writer_select(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context) {
  if (self == nullptr || sink == nullptr) return -1;
  Writer *w = writer(self);
  // Held for the whole scan, including the sink calls. The mutex is recursive, so a sink that
  // calls back into this storage on the same thread does not block on it.
  std::lock_guard<std::recursive_mutex> lock(w->statement_mutex);
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(w->db, kWriterSelect, -1, &s, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(s, 1, w->row) != SQLITE_OK) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(w->db), "_select");
    sqlite3_finalize(s);
    return -1;
  }
  int rc;
  int32_t result = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Data *r = record_with_payload(sqlite3_column_blob(s, 0), sqlite3_column_bytes(s, 0));
    if (r == nullptr) {
      result = -1;
      break;
    }
    r->timestamp = static_cast<uint64_t>(sqlite3_column_int64(s, 1)) * 1000000000u;
    if (sqlite3_column_type(s, 2) == SQLITE_BLOB && sqlite3_column_bytes(s, 2) == 16)
      std::memcpy(r->sample.key_hash, sqlite3_column_blob(s, 2), 16);
    // Rows arrive in ascending sequence order, unlike the reader scan, which follows row ids. The
    // record passes to the sink under the same rule as there: nonzero keeps it, zero stops the
    // scan and it is freed here.
    r->sample.sequence_number = sqlite3_column_int64(s, 3);
    if (sink(context, r) == 0) {
      Data_free(r);
      rc = SQLITE_DONE;
      break;
    }
  }
  if (result == 0 && rc != SQLITE_DONE) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(w->db), "_select");
    result = -1;
  }
  sqlite3_finalize(s);
  return result;
}

const dds_InstanceStorageVtbl kWriterVtbl = {writer_destroy, writer_insert, writer_update, writer_remove,
                                             writer_select};

int32_t bulk_reader_destroy(dds_InstanceStorage *self) {
  if (self == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  const bool ok = r->engine == nullptr || BatchedStorage_close(r);
  {
    std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
    // Both copies must name the same connection before rows closes it, and the base copy is
    // cleared afterwards so that no closed handle is left behind.
    r->rows.db = r->db;
    r->rows.close();
    r->db = nullptr;
  }
  BatchedStorage_release(r);
  return ok ? 0 : -1;
}

int32_t bulk_reader_insert(dds_InstanceStorage *self, Data *d) {
  return self == nullptr ? -1 : BatchedStorage_insert(bulk_reader(self), d);
}

int32_t bulk_reader_update(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  // Pending inserts have to reach the table first, or the update would match no row and set_state
  // would return -1. The remove and select below flush for the same reason: they can only see rows
  // already written.
  if (!BatchedStorage_flush_all(r)) return -1;
  std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
  return r->rows.set_state(d);
}

int32_t bulk_reader_remove(dds_InstanceStorage *self, Data *d) {
  if (self == nullptr || d == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  if (!BatchedStorage_flush_all(r)) return -1;
  std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
  return r->rows.mark_taken(d);
}

int32_t bulk_reader_select(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context) {
  if (self == nullptr || sink == nullptr) return -1;
  BulkReader *r = bulk_reader(self);
  if (!BatchedStorage_flush_all(r)) return -1;
  std::lock_guard<std::recursive_mutex> lock(r->statement_mutex);
  return r->rows.select(sink, context);
}

const dds_InstanceStorageVtbl kBulkReaderVtbl = {bulk_reader_destroy, bulk_reader_insert, bulk_reader_update,
                                                 bulk_reader_remove, bulk_reader_select};

}  // namespace

dds_InstanceStorage *WriterStorage_create(Service *service, const std::string &path, int64_t row_id,
                                          const dds_DurabilityServiceQosPolicy &retention) {
  auto *w = new (std::nothrow) Writer();
  if (w == nullptr) return nullptr;
  w->head.vtbl = &kWriterVtbl;
  w->row = row_id;
  w->retention = retention;
  // Until init succeeds the object is deleted directly; after it, cleanup goes through
  // writer_destroy, which releases the batch layer as well.
  if (!BatchedStorage_init(w, &kWriterOps, free_writer)) {
    delete w;
    return nullptr;
  }
  // A result of 1 or less is treated as a service that can no longer be used, so creation fails.
  // w->service is still null at this point, so writer_destroy does not release the reference a
  // second time.
  if (service->head.vtbl->acquire(&service->head) <= 1) {
    service->head.vtbl->release(&service->head);
    writer_destroy(&w->head);
    return nullptr;
  }
  w->service = service;
  w->db = open_store(path, true, "SQLiteWriterInstanceStorage_create");
  if (w->db == nullptr || sqlite3_prepare_v2(w->db, kWriterDelete, -1, &w->remove, nullptr) != SQLITE_OK) {
    // With no connection there is no SQLite message to read, so only a failed prepare is logged
    // here.
    if (w->db != nullptr)
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(w->db),
                  "SQLiteWriterInstanceStorage_create");
    writer_destroy(&w->head);
    return nullptr;
  }
  return &w->head;
}

dds_InstanceStorage *ReaderBulkStorage_create(const std::string &path, int64_t row_id) {
  auto *r = new (std::nothrow) BulkReader();
  if (r == nullptr) return nullptr;
  r->head.vtbl = &kBulkReaderVtbl;
  r->row = r->rows.row = row_id;
  if (!BatchedStorage_init(r, &kReaderOps, free_bulk_reader)) {
    delete r;
    return nullptr;
  }
  // One connection is opened and stored in both places. rows.prepare() then builds the update and
  // take statements, while the batch insert is left to the reader_bulk_prepare hook.
  r->db = r->rows.db = open_store(path, false, "SQLiteReaderBulkInsertInstanceStorage_create");
  if (r->db == nullptr || !r->rows.prepare()) {
    if (r->db != nullptr)
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(r->db),
                  "SQLiteReaderBulkInsertInstanceStorage_create");
    bulk_reader_destroy(&r->head);
    return nullptr;
  }
  return &r->head;
}

dds_InstanceStorage *ReaderStorage_create(const std::string &path, int64_t row_id) {
  auto *r = new (std::nothrow) ReaderStorage();
  if (r == nullptr) return nullptr;
  r->head.vtbl = &kReaderVtbl;
  r->rows.row = row_id;
  r->rows.db = open_store(path, false, "SQLiteReaderInstanceStorage_create");
  // The checks run in order and stop at the first failure, so no statement is prepared on a null
  // connection. reader_destroy then releases whatever was created.
  if (r->rows.db == nullptr || !r->rows.prepare() ||
      sqlite3_prepare_v2(r->rows.db, kReaderInsert, -1, &r->insert, nullptr) != SQLITE_OK) {
    if (r->rows.db != nullptr)
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(r->rows.db),
                  "SQLiteReaderInstanceStorage_create");
    reader_destroy(&r->head);
    return nullptr;
  }
  return &r->head;
}

}  // namespace korvo::persist::sqlite
