// The walk over a stored writer's rows in its SQLite file, under the shared
// read-only history driver.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "sqlite_backend.h"
#include "stored_history.h"

namespace korvo::persist::sqlite {

namespace {

// Reads one writer's stored samples back through a read-only connection. ReadOnlyDriver_create
// opens Rows, which prepares its two walk statements and reads the sequence bounds, then passes it
// to the shared history driver. A walk is start, next until it returns false, then finish; failed
// tells an error from the plain end. Walks share the current statement and the failure flag, so
// only one can run at a time.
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

// The rows of one writer in its file, through the statements prepared
// once; the file is opened read-only and shared.
class Rows final : public StoredRows {
 public:
  // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones and
  // would leave the file open.
  ~Rows() override {
    sqlite3_finalize(page_);
    sqlite3_finalize(gap_);
    sqlite3_close(db_);
  }

  bool open(const std::string &path, int64_t row, StoredBounds *bounds) {
    row_ = row;
    for (int left = kOpenAttempts; left > 0; --left) {
      if (sqlite3_open_v2(path.c_str(), &db_, kReadOnlyFlags, nullptr) == SQLITE_OK) break;
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s retry count: %d",
                  db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory", kPlace, left);
      // A failed open can still hand back a connection, so it is closed before the next try, after
      // its message was logged.
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_ == nullptr) return false;
    sqlite3_stmt *b = nullptr;
    const bool ok = sqlite3_prepare_v2(db_, kPage, -1, &page_, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(db_, kGap, -1, &gap_, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(db_, kBounds, -1, &b, nullptr) == SQLITE_OK &&
                    sqlite3_bind_int64(b, 1, row) == SQLITE_OK && sqlite3_step(b) == SQLITE_ROW;
    if (!ok) {
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(db_), kPlace);
      sqlite3_finalize(b);
      return false;
    }
    // An aggregate without GROUP BY yields one row even when nothing matches. For a writer with no
    // rows MIN and MAX are NULL, which read as 0, so held == 0 marks the empty store.
    bounds->min = static_cast<uint64_t>(sqlite3_column_int64(b, 0));
    bounds->max = static_cast<uint64_t>(sqlite3_column_int64(b, 1));
    bounds->held = static_cast<uint64_t>(sqlite3_column_int64(b, 2));
    sqlite3_finalize(b);
    return true;
  }

  bool start(uint64_t from, uint64_t to, uint32_t limit, bool samples) override {
    s_ = samples ? page_ : gap_;
    failed_ = false;
    // SQLite takes a negative LIMIT as no limit, so the limit is clamped before the cast:
    // 0xFFFFFFFF would otherwise become -1. Binding also needs a statement that was reset, which
    // is why finish must end the previous walk.
    if (sqlite3_bind_int64(s_, 1, row_) == SQLITE_OK &&
        sqlite3_bind_int64(s_, 2, static_cast<int64_t>(from)) == SQLITE_OK &&
        sqlite3_bind_int64(s_, 3, static_cast<int64_t>(to)) == SQLITE_OK &&
        sqlite3_bind_int(s_, 4, static_cast<int>(std::min<uint32_t>(limit, 0x7FFFFFFF))) == SQLITE_OK)
      return true;
    sqlite3_reset(s_);
    return false;
  }

  bool next(uint64_t *seq) override {
    const int rc = sqlite3_step(s_);
    failed_ = rc != SQLITE_ROW && rc != SQLITE_DONE;
    if (rc != SQLITE_ROW) return false;
    *seq = static_cast<uint64_t>(sqlite3_column_int64(s_, s_ == page_ ? 2 : 0));
    return true;
  }

  bool failed() const override { return failed_; }

  Data *record() override {
    Data *r = record_with_payload(sqlite3_column_blob(s_, 1), sqlite3_column_bytes(s_, 1));
    if (r == nullptr) return nullptr;
    // The stored value is raised by one and then scaled: 10 becomes 11000000000. Both timestamps
    // get the same result.
    r->timestamp = (static_cast<uint64_t>(sqlite3_column_int64(s_, 3)) + 1) * 1000000000u;
    r->source_timestamp = r->timestamp;
    if (sqlite3_column_type(s_, 0) == SQLITE_BLOB && sqlite3_column_bytes(s_, 0) == 16)
      std::memcpy(r->sample.key_hash, sqlite3_column_blob(s_, 0), 16);
    return r;
  }

  void finish() override { sqlite3_reset(s_); }

 private:
  static constexpr const char *kPlace = "SQLiteReadOnlyBufferDriver_create";
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *page_ = nullptr;
  sqlite3_stmt *gap_ = nullptr;
  sqlite3_stmt *s_ = nullptr;  // the walk's statement
  int64_t row_ = 0;
  bool failed_ = false;
};

}  // namespace

BufferDriver *ReadOnlyDriver_create(const uint8_t prefix[12], uint32_t entity_id, const std::string &path,
                                    int64_t row_id) {
  auto *rows = new (std::nothrow) Rows();
  if (rows == nullptr) return nullptr;
  StoredBounds bounds;
  // Rows is deleted here only when open fails; its destructor then frees whatever was prepared.
  if (!rows->open(path, row_id, &bounds)) {
    delete rows;
    return nullptr;
  }
  return StoredHistoryDriver_create(rows, prefix, entity_id, "SQLiteReadOnlyBufferDriver", bounds);
}

}  // namespace korvo::persist::sqlite
