// The ODBC back end of the persistence service: the driver manager, loaded
// at run time (the library never links it), the process-wide environment,
// the two SQL dialects (1: MySQL/MariaDB, 2: PostgreSQL), and the
// connection and statement helpers every ODBC storage and driver uses.
//
// Threading: an ODBC connection is used by one thread at a time. The
// service's connection is used under its recursive mutex (get_writer_info
// included); every storage and read-only driver opens a connection of its
// own, used under the storage's statement mutex (batched kinds), the reader
// cache's lock (the plain reader kind) or the writer history's lock
// (drivers).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "persistence_types.h"

struct BufferDriver;
struct Data;

namespace korvo::persist::odbc {

// The driver-manager entry points, resolved by name. Every ODBC call of the
// back end goes through this table (tests may wrap a slot).
struct Api {
  decltype(&::SQLAllocHandle) AllocHandle;
  decltype(&::SQLFreeHandle) FreeHandle;
  decltype(&::SQLSetEnvAttr) SetEnvAttr;
  decltype(&::SQLDriverConnect) DriverConnect;
  decltype(&::SQLDisconnect) Disconnect;
  decltype(&::SQLGetInfo) GetInfo;
  decltype(&::SQLGetConnectAttr) GetConnectAttr;
  decltype(&::SQLExecDirect) ExecDirect;
  decltype(&::SQLPrepare) Prepare;
  decltype(&::SQLBindParameter) BindParameter;
  decltype(&::SQLExecute) Execute;
  decltype(&::SQLPutData) PutData;
  decltype(&::SQLParamData) ParamData;
  decltype(&::SQLBindCol) BindCol;
  decltype(&::SQLFetch) Fetch;
  decltype(&::SQLGetData) GetData;
  decltype(&::SQLCloseCursor) CloseCursor;
  decltype(&::SQLGetDiagRec) GetDiagRec;
  decltype(&::SQLFreeStmt) FreeStmt;
};

// The process-wide environment: the loaded driver manager and its
// environment handle. Every service, storage and driver holds one count.
struct Env {
  std::atomic<int64_t> count{1};
  void *library = nullptr;
  SQLHENV handle = SQL_NULL_HENV;
  Api api{};
};

// The current environment with one more count, binding the driver manager
// when there is none; null after a log line.
Env *Env_bind();
// One more count on a live environment; the new count (-1 for null).
int64_t Env_acquire(Env *env);
// One count less; the release that reaches 0 frees the handle, closes the
// library and clears the current environment. The new count (-1 for null).
int64_t Env_release(Env *env);
// The environment now bound, without a count (null when none): for tests.
Env *Env_current();

// Writes "state: ... error message: ...(error code N) ... on PLACE" with
// every diagnostic record of the handle, at error level; nothing for none.
void error_log(Env *env, SQLSMALLINT type, SQLHANDLE handle, const char *place);

// The payload sent at execution in chunks of at most 100 bytes.
inline constexpr size_t PUT_CHUNK = 100;
// Resends of a call the driver answers SQL_STILL_EXECUTING.
inline constexpr int STILL_EXECUTING_TRIES = 1000;

// Whether a call succeeded (SQL_SUCCESS or SQL_SUCCESS_WITH_INFO).
inline bool ok(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

enum Dialect : int32_t { DIALECT_NONE = 0, DIALECT_MYSQL = 1, DIALECT_POSTGRESQL = 2 };

// The dialect of a DBMS name, in any case; DIALECT_NONE for other servers.
Dialect dialect_of(const char *dbms_name);

// A connection of its own to the data source.
struct Conn {
  Env *env = nullptr;  // not owned here
  SQLHDBC dbc = SQL_NULL_HDBC;
  Dialect dialect = DIALECT_NONE;

  // Connect with the connect string, learn the dialect (when `dialect` is
  // DIALECT_NONE) and set the session up (UTC times). False after logging
  // the diagnostics with `place`; `unsupported` tells a server of neither
  // dialect.
  bool open(const std::string &connect, const char *place, bool *unsupported = nullptr);
  // Disconnect and free the handle (no-op without one).
  void close();
  // After a failed statement: whether the driver says the connection is
  // dead. The caller then frees its statements and closes it (closing
  // frees the connection's statements in the driver manager).
  bool is_dead() const;
  explicit operator bool() const { return dbc != SQL_NULL_HDBC; }
};

// A payload sent at execution: the token its parameter is bound with.
struct Blob {
  const void *bytes;
  SQLLEN size;
};

// A statement handle that frees itself. Calls answer true on
// SQL_SUCCESS/SQL_SUCCESS_WITH_INFO (and SQL_NO_DATA for statements that
// change no row).
struct Stmt {
  Env *env = nullptr;
  SQLHSTMT h = SQL_NULL_HSTMT;

  Stmt() = default;
  explicit Stmt(const Conn &c) { alloc(c); }
  ~Stmt() { reset(); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  bool alloc(const Conn &c);
  void reset();
  explicit operator bool() const { return h != SQL_NULL_HSTMT; }

  bool prepare(const char *sql);
  bool prepare(const std::string &sql) { return prepare(sql.c_str()); }
  bool exec_direct(const char *sql);
  // Run the prepared statement, sending every data-at-execution payload
  // (bound with a `Data` record as its token).
  bool execute();
  SQLRETURN fetch();
  void close_cursor();
  // Parameter binding helpers (1-based).
  bool bind_i64(SQLUSMALLINT at, const int64_t *v);
  bool bind_i32(SQLUSMALLINT at, const int32_t *v);
  bool bind_text(SQLUSMALLINT at, const char *text, SQLLEN *length, SQLULEN size, bool long_text = false);
  bool bind_guid(SQLUSMALLINT at, Dialect d, void *value, SQLLEN *indicator);
  bool bind_time(SQLUSMALLINT at, SQL_TIMESTAMP_STRUCT *value);
  // The payload of a sample, sent at execution; `blob` and `indicator`
  // must live until execute() returns.
  bool bind_payload(SQLUSMALLINT at, Dialect d, struct Data *sample, Blob *blob, SQLLEN *indicator);
  // A blob sent at execution (the blob is its token).
  bool bind_blob_at_exec(SQLUSMALLINT at, Dialect d, Blob *blob, SQLLEN *indicator);
  void log(const char *place) const { error_log(env, SQL_HANDLE_STMT, h, place); }
};

// A GUID as the dialect binds it: 16 bytes (dialect 1) or an SQLGUID with
// the same 16 bytes in text order (dialect 2).
union GuidValue {
  uint8_t bytes[16];
  SQLGUID guid;
};
void guid_to_value(const uint8_t bytes[16], Dialect d, GuidValue *out);
void guid_from_value(const GuidValue &v, Dialect d, uint8_t out[16]);

// Stored times are UTC calendar time of whole seconds (fraction 0).
SQL_TIMESTAMP_STRUCT store_time(int64_t seconds);
int64_t stored_seconds(const SQL_TIMESTAMP_STRUCT &t);

// A DATA record with the `size` payload bytes of column `col` of the
// current row (read with SQLGetData), or null.
Data *read_payload(Stmt &s, SQLUSMALLINT col, SQLLEN size);

// Statement texts of a dialect.
struct DialectText {
  const char *table_exists;
  const char *const *definitions[5];  // the shared tables, in creation order (null-terminated lists)
  const char *const *writer_data;     // %s: the table name
  const char *const *reader_data;     // %s: the table name, then the digits
  const char *insert_type_info;
  const char *insert_topic;
  const char *insert_reader;
  const char *insert_qos;
  const char *last_id;
  const char *reader_insert;     // %s: table
  const char *reader_bulk_head;  // %s: table
  const char *reader_bulk_tail;
  const char *reader_update;  // %s: table
  const char *reader_select;  // {T}: table; the payload is the last column
  SQLSMALLINT payload_sql_type;
};
const DialectText &text_of(Dialect d);
extern const char *const SHARED_TABLES[5];

// The table name of an endpoint: "tb_writer_" or "tb_reader_" and the digits.
std::string table_name(int32_t domain_id, bool writer, int64_t row_id, const char *topic, const char *type,
                       char digits[33] = nullptr);
// Whether a table exists in the connection's own database or schema (-1
// on error, after a log line with `place`).
int table_exists(const Conn &c, const char *table, const char *place);
// A statement with every {T} replaced by the table name.
std::string with_table(const char *statement, const std::string &table);
// Run a dialect's list of statements (a definition) with each %s filled
// from `args` in order.
bool run_definition(const Conn &c, const char *const *statements, const char *a1, const char *a2, const char *place);

struct Service {
  dds_PersistentService head;
  Env *env = nullptr;  // one count
  Conn conn;           // guarded by mutex
  const dds_DomainParticipant *participant = nullptr;
  int32_t domain_id = 0;
  uint8_t prefix[12] = {};
  std::recursive_mutex mutex;
  std::string connect;  // the connect string; printed only masked
  std::atomic<int64_t> count{1};
  uint8_t enable_reader = 0;
  uint8_t enable_reader_bulk_insert = 0;
};

dds_ReturnCode_t Service_create(dds_DomainParticipant *participant, const dds_PersistentServiceDesc *desc,
                                dds_PersistentService **out);

// The storages and the read-only driver: null after their log lines.
dds_InstanceStorage *WriterStorage_create(Service *service, const std::string &table, int64_t row_id,
                                          const dds_DurabilityServiceQosPolicy &retention);
dds_InstanceStorage *ReaderStorage_create(Service *service, const std::string &table, const char *digits,
                                          int64_t row_id, bool bulk);
BufferDriver *ReadOnlyDriver_create(Service *service, uint32_t entity_id, const std::string &table, int64_t row_id);

}  // namespace korvo::persist::odbc
