// The walk over a stored writer's rows in its table on the database server,
// under the shared read-only history driver.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "odbc_backend.h"
#include "stored_history.h"

namespace korvo::persist::odbc {

namespace {

// Reads one stored writer's history back from its table, in sequence order. ReadOnlyDriver_create
// takes an environment count and builds a Rows, whose open() connects, reads the stored bounds and
// prepares the two range statements. A walk is start(), then next() until it answers false, with
// record() after a next() that succeeded, and finish() to close the cursor. One statement, page or
// gap, is current at a time, and failed() tells an error from the end of the rows.
constexpr const char *kBounds =
    "SELECT    MIN(sender_sequence),    MAX(sender_sequence), COUNT(*) FROM {T} WHERE   writer_id = ? ";
// The payload's length comes before the payload so that record() knows how much to allocate, and
// the payload comes last because the columns are read from left to right.
constexpr const char *kPage =
    "SELECT   sender_sequence,   keyhash,    LENGTH(serialized_data),   source_timestamp,   serialized_data FROM {T} "
    "WHERE   writer_id = ? AND   sender_sequence BETWEEN ? AND ? ORDER BY sender_sequence ASC LIMIT ?";
// Takes the same four parameters in the same order as kPage, so start() binds either statement
// alike.
constexpr const char *kGap =
    "SELECT   sender_sequence FROM {T} WHERE   writer_id = ? AND   sender_sequence BETWEEN ? AND ? ORDER BY "
    "sender_sequence ASC LIMIT ?";

// The rows of one writer in its table, over a connection of the walk's own
// and the statements prepared once. A connection found dead is closed, and
// nothing is served from then on.
class Rows final : public StoredRows {
 public:
  explicit Rows(Env *env) : env_(env) {}
  // The statements go first, while their connection is open; the members' own destructors would
  // run only after conn_.close(). The environment count goes last, since the frees before it go
  // through its function table.
  ~Rows() override {
    page_.reset();
    gap_.reset();
    conn_.close();
    Env_release(env_);
  }

  bool open(const Service *svc, const std::string &table, int64_t row, StoredBounds *bounds) {
    row_ = row;
    conn_.env = env_;
    conn_.dialect = svc->conn.dialect;
    if (!conn_.open(svc->connect, kPlace)) return false;
    int64_t min = 0, max = 0, held = 0;
    SQLLEN got = 0;
    Stmt b(conn_);
    const Api &a = env_->api;
    // With no rows MIN and MAX are NULL, which GetData reports in got while min and max keep their
    // 0, so an empty writer has bounds 0 and 0 and holds 0.
    const bool bounds_ok = b && b.prepare(with_table(kBounds, table)) && b.bind_i64(1, &row_) && b.execute() &&
                           ok(b.fetch()) && ok(a.GetData(b.h, 1, SQL_C_SBIGINT, &min, sizeof min, &got)) &&
                           ok(a.GetData(b.h, 2, SQL_C_SBIGINT, &max, sizeof max, &got)) &&
                           ok(a.GetData(b.h, 3, SQL_C_SBIGINT, &held, sizeof held, &got));
    if (!bounds_ok) {
      b.log(kPlace);
      return false;
    }
    if (!page_.alloc(conn_) || !page_.prepare(with_table(kPage, table)) || !gap_.alloc(conn_) ||
        !gap_.prepare(with_table(kGap, table))) {
      page_.log(kPlace);
      gap_.log(kPlace);
      return false;
    }
    bounds->min = static_cast<uint64_t>(min);
    bounds->max = static_cast<uint64_t>(max);
    bounds->held = static_cast<uint64_t>(held);
    return true;
  }

  bool start(uint64_t from, uint64_t to, uint32_t limit, bool samples) override {
    s_ = samples ? &page_ : &gap_;
    failed_ = false;
    if (!conn_) return false;
    params_[0] = row_;
    params_[1] = static_cast<int64_t>(from);
    params_[2] = static_cast<int64_t>(to);
    // The limit is bound as a signed 32-bit value: 0xFFFFFFFF becomes 2147483647 instead of -1.
    limit_ = static_cast<int32_t>(std::min<uint32_t>(limit, 0x7FFFFFFF));
    if (s_->bind_i64(1, &params_[0]) && s_->bind_i64(2, &params_[1]) && s_->bind_i64(3, &params_[2]) &&
        s_->bind_i32(4, &limit_) && s_->execute())
      return true;
    s_->log(samples ? "sample_get_by_seq" : "bitmap_gap");
    close_if_dead();
    return false;
  }

  bool next(uint64_t *seq) override {
    const SQLRETURN rc = s_->fetch();
    // Running out of rows is no failure; any other unsuccessful fetch is.
    failed_ = rc != SQL_NO_DATA && !ok(rc);
    if (!ok(rc)) return false;
    int64_t stored = 0;
    SQLLEN got = 0;
    if (!ok(env_->api.GetData(s_->h, 1, SQL_C_SBIGINT, &stored, sizeof stored, &got))) {
      failed_ = true;
      return false;
    }
    *seq = static_cast<uint64_t>(stored);
    return true;
  }

  bool failed() const override { return failed_; }

  // Columns 2 to 5 of the page statement, in order as unbound columns must be.
  Data *record() override {
    SQLLEN size = 0, got = 0;
    SQL_TIMESTAMP_STRUCT t{};
    GuidValue key{};
    SQLLEN key_got = 0;
    const Api &a = env_->api;
    const bool mysql = conn_.dialect == DIALECT_MYSQL;
    if (!ok(mysql ? a.GetData(s_->h, 2, SQL_C_BINARY, key.bytes, 16, &key_got)
                  : a.GetData(s_->h, 2, SQL_C_GUID, &key.guid, sizeof key.guid, &key_got)) ||
        !ok(a.GetData(s_->h, 3, SQL_C_SBIGINT, &size, sizeof size, &got)) ||
        !ok(a.GetData(s_->h, 4, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &got)))
      return nullptr;
    Data *r = read_payload(*s_, 5, size);
    if (r == nullptr) return nullptr;
    // Whole seconds become nanoseconds, one second up: a stored 100 gives 101000000000.
    r->timestamp = (static_cast<uint64_t>(stored_seconds(t)) + 1) * 1000000000u;
    r->source_timestamp = r->timestamp;
    // A NULL key hash leaves the record's key_hash as read_payload returned it.
    if (key_got != SQL_NULL_DATA) guid_from_value(key, conn_.dialect, r->sample.key_hash);
    return r;
  }

  void finish() override { s_->close_cursor(); }

 private:
  static constexpr const char *kPlace = "ODBCReadOnlyBufferDriver_create";

  // Freed handles become null, so a later start() stops at its conn_ test before it touches a
  // statement.
  void close_if_dead() {
    if (!conn_.is_dead()) return;
    page_.reset();
    gap_.reset();
    conn_.close();
  }

  Env *env_;  // one count
  Conn conn_;
  Stmt page_;
  Stmt gap_;
  Stmt *s_ = &page_;  // the walk's statement
  int64_t row_ = 0;
  int64_t params_[3] = {};
  int32_t limit_ = 0;
  bool failed_ = false;
};

}  // namespace

BufferDriver *ReadOnlyDriver_create(Service *svc, uint32_t entity_id, const std::string &table, int64_t row_id) {
  if (Env_acquire(svc->env) <= 1) {
    Env_release(svc->env);
    return nullptr;
  }
  auto *rows = new (std::nothrow) Rows(svc->env);
  if (rows == nullptr) {
    Env_release(svc->env);
    return nullptr;
  }
  StoredBounds bounds;
  if (!rows->open(svc, table, row_id, &bounds)) {
    // Rows has taken over the environment count, so deleting it gives the count back and no
    // separate release is needed.
    delete rows;
    return nullptr;
  }
  return StoredHistoryDriver_create(rows, svc->prefix, entity_id, "ODBCReadOnlyBufferDriver", bounds);
}

}  // namespace korvo::persist::odbc
