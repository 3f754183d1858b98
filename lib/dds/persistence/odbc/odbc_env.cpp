// The driver manager bound at run time, the shared environment, diagnostics,
// connections, statements with data sent at execution, and the dialects.
#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "data.h"
#include "odbc_backend.h"

namespace korvo::persist::odbc {

namespace {

// Binds the ODBC driver manager at run time and wraps its handles for the rest of the back end.
// Env_bind loads the library, fills the function table and shares one counted environment, guarded
// by this mutex. Conn::open connects through that environment, finds the dialect and sets the
// session to UTC, and a Stmt allocated on the connection prepares, binds, executes and fetches.
// Parameters are bound by address, so values must outlive execute(), which also sends blobs piece
// by piece. Handles are released in reverse order: statements, connection, environment.
std::mutex g_env_mutex;
// Changed only under the mutex, but atomic so that Env_current can read it without locking.
std::atomic<Env *> g_env{nullptr};

// F is deduced from the slot, so the symbol gets the exact type declared in Api.
template <class F>
bool resolve(void *library, const char *name, F *slot) {
  void *p = dlsym(library, name);
  if (p == nullptr) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "The ODBC driver manager lacks %s", name);
    return false;
  }
  *slot = reinterpret_cast<F>(p);
  return true;
}

// The chain stops at the first missing name, so only that one is logged, and the slots after it
// stay null.
bool resolve_all(Env *e) {
  Api &a = e->api;
  void *l = e->library;
  return resolve(l, "SQLAllocHandle", &a.AllocHandle) && resolve(l, "SQLFreeHandle", &a.FreeHandle) &&
         resolve(l, "SQLSetEnvAttr", &a.SetEnvAttr) && resolve(l, "SQLDriverConnect", &a.DriverConnect) &&
         resolve(l, "SQLDisconnect", &a.Disconnect) && resolve(l, "SQLGetInfo", &a.GetInfo) &&
         resolve(l, "SQLGetConnectAttr", &a.GetConnectAttr) && resolve(l, "SQLExecDirect", &a.ExecDirect) &&
         resolve(l, "SQLPrepare", &a.Prepare) && resolve(l, "SQLBindParameter", &a.BindParameter) &&
         resolve(l, "SQLExecute", &a.Execute) && resolve(l, "SQLPutData", &a.PutData) &&
         resolve(l, "SQLParamData", &a.ParamData) && resolve(l, "SQLBindCol", &a.BindCol) &&
         resolve(l, "SQLFetch", &a.Fetch) && resolve(l, "SQLGetData", &a.GetData) &&
         resolve(l, "SQLCloseCursor", &a.CloseCursor) && resolve(l, "SQLGetDiagRec", &a.GetDiagRec) &&
         resolve(l, "SQLFreeStmt", &a.FreeStmt);
}

// Also takes a half-built Env: a null handle or library is skipped. The handle goes before dlclose
// because FreeHandle is a function of that library.
void free_env(Env *e) {
  if (e->handle != SQL_NULL_HENV && e->api.FreeHandle != nullptr) e->api.FreeHandle(SQL_HANDLE_ENV, e->handle);
  if (e->library != nullptr) dlclose(e->library);
  delete e;
}

// Resend a call the driver answers SQL_STILL_EXECUTING, a bounded number of
// times.
template <class F>
SQLRETURN patiently(F call) {
  // One first call plus at most 1000 resends; after that the caller sees SQL_STILL_EXECUTING,
  // which ok() counts as failure.
  SQLRETURN rc = call();
  for (int i = 0; rc == SQL_STILL_EXECUTING && i < STILL_EXECUTING_TRIES; ++i) rc = call();
  return rc;
}

// Send a blob in chunks of at most PUT_CHUNK bytes (one empty chunk for an
// empty blob).
bool put_blob(Env *e, SQLHSTMT h, const Blob *b) {
  const auto *p = static_cast<const uint8_t *>(b->bytes);
  SQLLEN left = b->size;
  // The test comes last so that an empty blob still makes one PutData call of length 0. A blob of
  // 250 bytes goes out as 100, 100 and 50.
  do {
    const SQLLEN n = left < static_cast<SQLLEN>(PUT_CHUNK) ? left : static_cast<SQLLEN>(PUT_CHUNK);
    auto *chunk = const_cast<uint8_t *>(p);
    if (!ok(patiently([&] { return e->api.PutData(h, chunk, n); }))) return false;
    p += n;
    left -= n;
  } while (left > 0);
  return true;
}

}  // namespace

// ---- The environment -------------------------------------------------------------------

Env *Env_current() {
  return g_env.load(std::memory_order_acquire);
}

// The caller must already know the Env to be alive, through a count of its own or of its service;
// no lock is taken here.
int64_t Env_acquire(Env *e) {
  return e == nullptr ? -1 : e->count.fetch_add(1) + 1;
}

int64_t Env_release(Env *e) {
  if (e == nullptr) return -1;
  // The count drops under the same mutex that Env_bind takes, so no one can pick up an environment
  // whose count has just reached 0.
  std::lock_guard<std::mutex> lock(g_env_mutex);
  const int64_t left = e->count.fetch_sub(1) - 1;
  if (left == 0) {
    if (g_env.load() == e) g_env.store(nullptr);
    free_env(e);
  }
  return left;
}

Env *Env_bind() {
  std::lock_guard<std::mutex> lock(g_env_mutex);
  if (Env *e = g_env.load(); e != nullptr) {
    // The new count belongs to the caller, who must release it; a fresh Env starts at 1 for the
    // same reason.
    e->count.fetch_add(1);
    return e;
  }
  auto *e = new (std::nothrow) Env();
  if (e == nullptr) return nullptr;
  // The unversioned name exists only with the development package.
  for (const char *name : {"libodbc.so", "libodbc.so.2"}) {
    // RTLD_NODELETE keeps the library's code mapped after dlclose, so a later bind finds it still
    // in memory.
    e->library = dlopen(name, RTLD_NOW | RTLD_NODELETE);
    if (e->library != nullptr) break;
  }
  if (e->library == nullptr) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "Failed to load libodbc.so");
    delete e;
    return nullptr;
  }
  // The ODBC version must be set before a connection is allocated on the environment. Function
  // resolution comes first because AllocHandle is itself one of the resolved slots.
  if (!resolve_all(e) || e->api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e->handle) == SQL_ERROR ||
      e->api.SetEnvAttr(e->handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) == SQL_ERROR) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "Failed to set up the ODBC environment");
    free_env(e);
    return nullptr;
  }
  // Published only when complete, so a reader in Env_current never sees an Env with empty slots.
  g_env.store(e, std::memory_order_release);
  return e;
}

// ---- Diagnostics -------------------------------------------------------------------------

void error_log(Env *e, SQLSMALLINT type, SQLHANDLE handle, const char *place) {
  if (e == nullptr || handle == SQL_NULL_HANDLE) return;
  std::string text;
  // Diagnostic records are numbered from 1. The loop ends at the first number without a record and
  // reads at most 31.
  for (SQLSMALLINT i = 1; i < 32; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = e->api.GetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
    if (!ok(rc)) break;
    text += "state: ";
    text += reinterpret_cast<const char *>(state);
    text += " error message: ";
    text += reinterpret_cast<const char *>(message);
    text += "(error code " + std::to_string(native) + ") ";
  }
  if (text.empty()) return;
  // Each record's text ends in a space, so "%son %s" prints as "...(error code 5) on PLACE".
  PERSIST_LOG(GLOG_LEVEL_ERROR, "%son %s", text.c_str(), place != nullptr ? place : "");
}

// ---- Connections ---------------------------------------------------------------------------

Dialect dialect_of(const char *dbms_name) {
  std::string lower(dbms_name);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A substring is enough, so a name with more words around "MariaDB" still matches.
  if (lower.find("mariadb") != std::string::npos || lower.find("mysql") != std::string::npos) return DIALECT_MYSQL;
  if (lower.find("postgresql") != std::string::npos) return DIALECT_POSTGRESQL;
  return DIALECT_NONE;
}

// Needs env set beforehand. Each failing path leaves dbc null, so the Conn tests false and close()
// does nothing more.
bool Conn::open(const std::string &connect, const char *place, bool *unsupported) {
  if (unsupported != nullptr) *unsupported = false;
  if (env->api.AllocHandle(SQL_HANDLE_DBC, env->handle, &dbc) == SQL_ERROR) {
    dbc = SQL_NULL_HDBC;
    return false;
  }
  SQLCHAR completed[1024];
  SQLSMALLINT completed_length = 0;
  auto *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(connect.c_str()));
  if (env->api.DriverConnect(dbc, nullptr, text, static_cast<SQLSMALLINT>(connect.size()), completed, sizeof completed,
                             &completed_length, SQL_DRIVER_NOPROMPT) == SQL_ERROR) {
    error_log(env, SQL_HANDLE_DBC, dbc, place);
    env->api.FreeHandle(SQL_HANDLE_DBC, dbc);
    dbc = SQL_NULL_HDBC;
    return false;
  }
  // The completed string carries the password: it is not kept.
  std::memset(completed, 0, sizeof completed);
  // A caller that has preset the dialect skips this question to the server.
  if (dialect == DIALECT_NONE) {
    SQLCHAR name[1024] = {};
    SQLSMALLINT length = 0;
    // One byte is held back so that the zeroed buffer stays terminated.
    if (env->api.GetInfo(dbc, SQL_DBMS_NAME, name, sizeof name - 1, &length) == SQL_ERROR) {
      close();
      return false;
    }
    dialect = dialect_of(reinterpret_cast<const char *>(name));
    if (dialect == DIALECT_NONE) {
      if (unsupported != nullptr) *unsupported = true;
      close();
      return false;
    }
  }
  // Times are stored as UTC calendar time, so that the local clock's
  // repeated autumn hour cannot make two times equal or reorder them;
  // MariaDB keeps explicit TIMESTAMP defaults, so an UPDATE never rewrites
  // a time column.
  static const char *const kMysqlSession[] = {"SET time_zone = '+00:00'",
                                              "SET SESSION explicit_defaults_for_timestamp = ON", nullptr};
  static const char *const kPostgresSession[] = {"SET TIME ZONE 'UTC'", nullptr};
  Stmt s(*this);
  if (!s) {
    close();
    return false;
  }
  for (const char *const *q = dialect == DIALECT_MYSQL ? kMysqlSession : kPostgresSession; *q != nullptr; ++q) {
    if (!s.exec_direct(*q)) {
      s.log(place);
      // The statement must be freed before its connection; left to its destructor, it would be
      // freed after close() had already ended it.
      s.reset();
      close();
      return false;
    }
    s.close_cursor();
  }
  return true;
}

// ODBC won't free a connected handle, so the disconnect comes first. A second call finds dbc null
// and returns.
void Conn::close() {
  if (dbc == SQL_NULL_HDBC) return;
  (void)env->api.Disconnect(dbc);
  env->api.FreeHandle(SQL_HANDLE_DBC, dbc);
  dbc = SQL_NULL_HDBC;
}

// No connection counts as dead. A driver that can't answer the question counts as alive, so a
// failed query alone closes nothing.
bool Conn::is_dead() const {
  if (dbc == SQL_NULL_HDBC) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = env->api.GetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, sizeof dead, nullptr);
  return ok(rc) && dead == SQL_CD_TRUE;
}

// ---- Statements ---------------------------------------------------------------------------

bool Stmt::alloc(const Conn &c) {
  // A Stmt can be allocated again: the old handle is freed through the old env before env is
  // replaced.
  reset();
  env = c.env;
  if (c.dbc == SQL_NULL_HDBC || env->api.AllocHandle(SQL_HANDLE_STMT, c.dbc, &h) == SQL_ERROR) {
    h = SQL_NULL_HSTMT;
    return false;
  }
  return true;
}

void Stmt::reset() {
  if (h != SQL_NULL_HSTMT) env->api.FreeHandle(SQL_HANDLE_STMT, h);
  h = SQL_NULL_HSTMT;
}

// Old parameter and column bindings are dropped first, so a reused handle keeps no pointers to
// earlier variables.
bool Stmt::prepare(const char *sql) {
  (void)env->api.FreeStmt(h, SQL_RESET_PARAMS);
  (void)env->api.FreeStmt(h, SQL_UNBIND);
  auto *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
  return ok(patiently([&] { return env->api.Prepare(h, text, SQL_NTS); }));
}

bool Stmt::exec_direct(const char *sql) {
  auto *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
  const SQLRETURN rc = patiently([&] { return env->api.ExecDirect(h, text, SQL_NTS); });
  // SQL_NO_DATA is the answer of an UPDATE or DELETE that matched no row, and that is no error
  // here.
  return ok(rc) || rc == SQL_NO_DATA;
}

// With two blobs, Execute answers SQL_NEED_DATA, ParamData names the first token, its bytes are
// sent, ParamData names the second, and the third ParamData ends the run with the statement's real
// result.
bool Stmt::execute() {
  SQLRETURN rc = patiently([&] { return env->api.Execute(h); });
  while (rc == SQL_NEED_DATA) {
    SQLPOINTER token = nullptr;
    rc = patiently([&] { return env->api.ParamData(h, &token); });
    if (rc != SQL_NEED_DATA) break;
    // The token is the address given to BindParameter, so it must be a Blob; any other pointer
    // bound at execution would be misread.
    if (token == nullptr || !put_blob(env, h, static_cast<const Blob *>(token))) {
      rc = SQL_ERROR;
      break;
    }
  }
  return ok(rc) || rc == SQL_NO_DATA;
}

SQLRETURN Stmt::fetch() {
  return patiently([&] { return env->api.Fetch(h); });
}

// SQL_CLOSE does nothing when no cursor is open, whereas SQLCloseCursor reports an error; the
// prepared text and bindings stay.
void Stmt::close_cursor() {
  (void)env->api.FreeStmt(h, SQL_CLOSE);
}

// Only the address is stored. The value is read at execute(), so a statement can run again with a
// new value without rebinding.
bool Stmt::bind_i64(SQLUSMALLINT at, const int64_t *v) {
  return ok(env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, const_cast<int64_t *>(v), 0,
                                   nullptr));
}

bool Stmt::bind_i32(SQLUSMALLINT at, const int32_t *v) {
  return ok(env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, const_cast<int32_t *>(v), 0,
                                   nullptr));
}

// Both text and *length must live until execute() returns. The size is the column's declared size,
// not the text's length.
bool Stmt::bind_text(SQLUSMALLINT at, const char *text, SQLLEN *length, SQLULEN size, bool long_text) {
  *length = static_cast<SQLLEN>(std::strlen(text));
  return ok(env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_CHAR, long_text ? SQL_LONGVARCHAR : SQL_VARCHAR, size,
                                   0, const_cast<char *>(text), *length + 1, length));
}

// The indicator is input as well as output: set to SQL_NULL_DATA beforehand it binds NULL, and any
// other value is replaced by the size in bytes.
bool Stmt::bind_guid(SQLUSMALLINT at, Dialect d, void *value, SQLLEN *indicator) {
  if (d == DIALECT_MYSQL) {
    if (*indicator != SQL_NULL_DATA) *indicator = 16;
    return ok(env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_BINARY, 16, 0, value, 16, indicator));
  }
  if (*indicator != SQL_NULL_DATA) *indicator = sizeof(SQLGUID);
  return ok(
      env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_GUID, SQL_GUID, 16, 0, value, sizeof(SQLGUID), indicator));
}

// 19 is the length of "yyyy-mm-dd hh:mm:ss", with 0 digits of fraction.
bool Stmt::bind_time(SQLUSMALLINT at, SQL_TIMESTAMP_STRUCT *value) {
  return ok(env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, 0, value,
                                   sizeof *value, nullptr));
}

bool Stmt::bind_blob_at_exec(SQLUSMALLINT at, Dialect d, Blob *blob, SQLLEN *indicator) {
  *indicator = SQL_LEN_DATA_AT_EXEC(blob->size);
  // The declared column size is at least 1, even for an empty blob.
  const auto column = static_cast<SQLULEN>(blob->size > 0 ? blob->size : 1);
  return ok(env->api.BindParameter(h, at, SQL_PARAM_INPUT, SQL_C_BINARY, text_of(d).payload_sql_type, column, 0, blob,
                                   0, indicator));
}

bool Stmt::bind_payload(SQLUSMALLINT at, Dialect d, Data *sample, Blob *blob, SQLLEN *indicator) {
  blob->bytes = Data_get_serialized_data(sample);
  // A sample without serialized data is sent as an empty blob, not as NULL, since the payload
  // columns are NOT NULL.
  blob->size = blob->bytes != nullptr ? static_cast<SQLLEN>(Data_get_serialized_size(sample)) : 0;
  if (blob->bytes == nullptr) blob->bytes = "";
  return bind_blob_at_exec(at, d, blob, indicator);
}

// ---- Values ------------------------------------------------------------------------------

void guid_to_value(const uint8_t bytes[16], Dialect d, GuidValue *out) {
  if (d == DIALECT_MYSQL) {
    std::memcpy(out->bytes, bytes, 16);
    return;
  }
  // The UUID's text shows the 16 bytes in order.
  out->guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  // Shifts build the fields, so the result doesn't depend on the host's byte order: bytes 0x12 and
  // 0x34 give 0x1234.
  out->guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out->guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(out->guid.Data4, bytes + 8, 8);
}

// Exact inverse of guid_to_value for the same dialect; with another dialect the union would be
// read in the wrong form.
void guid_from_value(const GuidValue &v, Dialect d, uint8_t out[16]) {
  if (d == DIALECT_MYSQL) {
    std::memcpy(out, v.bytes, 16);
    return;
  }
  const uint32_t d1 = v.guid.Data1;
  out[0] = static_cast<uint8_t>(d1 >> 24);
  out[1] = static_cast<uint8_t>(d1 >> 16);
  out[2] = static_cast<uint8_t>(d1 >> 8);
  out[3] = static_cast<uint8_t>(d1);
  out[4] = static_cast<uint8_t>(v.guid.Data2 >> 8);
  out[5] = static_cast<uint8_t>(v.guid.Data2);
  out[6] = static_cast<uint8_t>(v.guid.Data3 >> 8);
  out[7] = static_cast<uint8_t>(v.guid.Data3);
  std::memcpy(out + 8, v.guid.Data4, 8);
}

// tm counts years from 1900 and months from 0: zero seconds gives 70 + 1900 = 1970 and month 0 + 1
// = 1.
SQL_TIMESTAMP_STRUCT store_time(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  SQL_TIMESTAMP_STRUCT out{};
  out.year = static_cast<SQLSMALLINT>(tm.tm_year + 1900);
  out.month = static_cast<SQLUSMALLINT>(tm.tm_mon + 1);
  out.day = static_cast<SQLUSMALLINT>(tm.tm_mday);
  out.hour = static_cast<SQLUSMALLINT>(tm.tm_hour);
  out.minute = static_cast<SQLUSMALLINT>(tm.tm_min);
  out.second = static_cast<SQLUSMALLINT>(tm.tm_sec);
  return out;
}

int64_t stored_seconds(const SQL_TIMESTAMP_STRUCT &t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // timegm reads the fields as UTC, matching gmtime_r in store_time; mktime would shift them by
  // the local zone. The fraction is ignored.
  return static_cast<int64_t>(timegm(&tm));
}

Data *read_payload(Stmt &s, SQLUSMALLINT col, SQLLEN size) {
  Data *r = record_with_payload(nullptr, 0);
  if (r == nullptr) return nullptr;
  // A size of 0 or less gives a record without payload, and the column isn't read.
  if (size <= 0) return r;
  auto *payload = static_cast<uint8_t *>(Data_alloc_serialized(r, static_cast<size_t>(size)));
  if (payload == nullptr) {
    Data_free(r);
    return nullptr;
  }
  SQLLEN done = 0;
  while (done < size) {
    SQLLEN got = 0;
    const SQLRETURN rc = s.env->api.GetData(s.h, col, SQL_C_BINARY, payload + done, size - done, &got);
    if (!ok(rc) || got == SQL_NULL_DATA) break;
    // When the data is cut short, the driver may report the whole remaining length or
    // SQL_NO_TOTAL, so the count is limited to the room given. With 300 bytes wanted and 100 done,
    // a report of 500 adds 200.
    done += got == SQL_NO_TOTAL || got > size - done ? size - done : got;
    if (rc == SQL_SUCCESS) break;
  }
  // A short read gives up the whole record, so no caller gets a partly filled payload.
  if (done != size) {
    Data_free(r);
    return nullptr;
  }
  return r;
}

// ---- Tables ------------------------------------------------------------------------------

std::string table_name(int32_t domain_id, bool writer, int64_t row_id, const char *topic, const char *type,
                       char digits[33]) {
  // Stands in when the caller doesn't want the digits back; a caller's own buffer needs 33
  // characters too.
  char own[33];
  char *d = digits != nullptr ? digits : own;
  store_digits(domain_id, writer, row_id, topic, type, d);
  return std::string(writer ? "tb_writer_" : "tb_reader_") + d;
}

// The three answers are 1, 0 and -1, so the result can't be tested as a plain boolean: -1 would
// count as true.
int table_exists(const Conn &c, const char *table, const char *place) {
  Stmt s(c);
  int64_t count = 0;
  SQLLEN length = 0;
  SQLLEN got = 0;
  if (!s || !s.prepare(text_of(c.dialect).table_exists) || !s.bind_text(1, table, &length, 255) || !s.execute() ||
      !ok(c.env->api.BindCol(s.h, 1, SQL_C_SBIGINT, &count, sizeof count, &got))) {
    s.log(place);
    return -1;
  }
  const SQLRETURN rc = s.fetch();
  if (rc == SQL_NO_DATA) return 0;
  if (!ok(rc)) {
    s.log(place);
    return -1;
  }
  return count > 0 ? 1 : 0;
}

std::string with_table(const char *statement, const std::string &table) {
  std::string q(statement);
  // Each search starts again at the front, so the table name must not contain {T} itself.
  for (size_t at; (at = q.find("{T}")) != std::string::npos;) q.replace(at, 3, table);
  return q;
}

// Stops at the first statement that fails. A null table or digits leaves its mark in the text,
// which suits definitions that don't use it.
bool run_definition(const Conn &c, const char *const *statements, const char *table, const char *digits,
                    const char *place) {
  Stmt s(c);
  if (!s) return false;
  for (; *statements != nullptr; ++statements) {
    std::string q(*statements);
    for (const auto &[mark, value] : {std::pair{std::string_view("{T}"), table}, {"{D}", digits}}) {
      for (size_t at; value != nullptr && (at = q.find(mark)) != std::string::npos;) q.replace(at, 3, value);
    }
    if (!s.exec_direct(q.c_str())) {
      s.log(place);
      return false;
    }
    // The one handle serves every statement in the list, so it is cleared before the next.
    s.close_cursor();
  }
  return true;
}

}  // namespace korvo::persist::odbc
