// The ODBC persistence service: creation with the shared tables, writer and
// reader registration, stored-writer lookups and the domain's clean-up.
#include <korvodds/typesupport.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "odbc_backend.h"

namespace korvo::persist::odbc {

namespace {

// Keeps a registry of types, topics, QoS blobs, writers and readers in shared tables, and hands
// out storages whose table names are built from the registry's row ids. Service_create binds the
// driver environment, connects and makes sure the shared tables exist; callers then work through
// kServiceVtbl on a counted handle. Registration goes from type row to topic row to endpoint row,
// because each step stores or matches the id of the one before. Lookups, registration and clean-up
// hold the service mutex, and the helpers beneath them rely on it. A writer's table is found again
// by rebuilding its name from the stored row id, topic and type.
constexpr const char *kTypeSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_type_info WHERE   _name = ? AND   meta_str = ? LIMIT 1";
// The type row id is part of the match: the same topic and type name with another type_info_id is
// a different topic.
constexpr const char *kTopicSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_topic WHERE _name = ? AND type_name = ? AND type_info_id = ? "
    "LIMIT 1";
// Matches on the whole serialized QoS, so writers whose QoS serializes to the same bytes share one
// row.
constexpr const char *kQosSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_datawriter_qos WHERE   serialized_data = ? LIMIT 1";
// Type, topic, QoS and reader rows are looked up after an insert-unless-present; a writer row is
// not. A writer that registers again asks for a new row, and the new row id goes into its table
// name.
constexpr const char *kWriterInsert =
    "INSERT INTO tb_korvodds_persistent_service_datawriter (  domain_id,   topic_id,   qos_id,   _guid ) VALUES (?, "
    "?, ?, ?)";
// Domain, topic, name and namespace together identify a reader, so one that comes back under the
// same identity gets its old row id and with it its old table.
constexpr const char *kReaderSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_reader WHERE   domain_id = ? AND   topic_id = ? AND   _name = ? "
    "AND   namespace = ? LIMIT 1";
// get_writer_info reads these six columns by position, 1 to 6, so a change to the select list must
// be matched there. The joins are inner: a writer whose topic, type or QoS row is missing is not
// found.
constexpr const char *kWriterLookup =
    "SELECT   domain_id,   tb_korvodds_persistent_service_topic._name,   "
    "tb_korvodds_persistent_service_topic.type_name,   tb_korvodds_persistent_service_type_info._name,   "
    "tb_korvodds_persistent_service_type_info.meta_str,   "
    "tb_korvodds_persistent_service_datawriter_qos.serialized_data "
    "FROM tb_korvodds_persistent_service_datawriter JOIN tb_korvodds_persistent_service_topic ON "
    "tb_korvodds_persistent_service_datawriter.topic_id = tb_korvodds_persistent_service_topic._id JOIN "
    "tb_korvodds_persistent_service_type_info ON tb_korvodds_persistent_service_topic.type_info_id = "
    "tb_korvodds_persistent_service_type_info._id JOIN tb_korvodds_persistent_service_datawriter_qos ON "
    "tb_korvodds_persistent_service_datawriter.qos_id = tb_korvodds_persistent_service_datawriter_qos._id WHERE "
    "tb_korvodds_persistent_service_datawriter._guid = ? ";
// Where several rows carry the same GUID, the one with the highest _id wins.
constexpr const char *kWriterByGuid =
    "SELECT   tb_korvodds_persistent_service_datawriter._id,   tb_korvodds_persistent_service_topic._name,   "
    "tb_korvodds_persistent_service_topic.type_name FROM tb_korvodds_persistent_service_datawriter JOIN "
    "tb_korvodds_persistent_service_topic ON tb_korvodds_persistent_service_datawriter.topic_id = "
    "tb_korvodds_persistent_service_topic._id WHERE _guid = ? ORDER BY tb_korvodds_persistent_service_datawriter._id "
    "DESC LIMIT 1 ";
// Yields the parts table_name needs to rebuild a writer's table name: row id, topic name and type
// name.
constexpr const char *kWritersOfDomain =
    "SELECT   tb_korvodds_persistent_service_datawriter._id,   tb_korvodds_persistent_service_topic._name,   "
    "tb_korvodds_persistent_service_topic.type_name FROM tb_korvodds_persistent_service_datawriter JOIN "
    "tb_korvodds_persistent_service_topic ON tb_korvodds_persistent_service_datawriter.topic_id = "
    "tb_korvodds_persistent_service_topic._id WHERE domain_id = ? ";
constexpr const char *kDropDomainWriters = "DELETE FROM tb_korvodds_persistent_service_datawriter WHERE domain_id= ?";

// Service_create hands out the address of Service::head. The cast back works only while head sits
// at the very start of Service.
Service *of(dds_PersistentService *self) {
  return reinterpret_cast<Service *>(self);
}

// Read column `col` as text of any length into `out`; false on failure.
bool get_text(Stmt &s, SQLUSMALLINT col, std::string *out) {
  out->clear();
  char buf[4096];
  for (;;) {
    SQLLEN got = 0;
    // Repeated GetData calls on one column deliver it in pieces, and `got` is the length still
    // left before the call. A text of 10000 bytes arrives as 4095, 4095 and 1810 bytes; the first
    // two calls report truncation, the third plain success.
    const SQLRETURN rc = s.env->api.GetData(s.h, col, SQL_C_CHAR, buf, sizeof buf, &got);
    if (rc == SQL_NO_DATA) return true;
    if (!ok(rc)) return false;
    // A NULL column counts as read and leaves `out` empty, so callers cannot tell it from an empty
    // text.
    if (got == SQL_NULL_DATA) return true;
    // The driver ends each piece with a NUL, so a full buffer holds 4095 characters. A length of
    // exactly 4096 is therefore already cut, hence `>=`.
    const size_t n =
        got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buf) ? sizeof buf - 1 : static_cast<size_t>(got);
    out->append(buf, n);
    if (rc == SQL_SUCCESS) return true;
  }
}

// Reads a binary column of any length in pieces, as get_text does for text. A NULL column gives an
// empty vector and true.
bool get_bytes(Stmt &s, SQLUSMALLINT col, std::vector<uint8_t> *out) {
  out->clear();
  uint8_t buf[4096];
  for (;;) {
    SQLLEN got = 0;
    const SQLRETURN rc = s.env->api.GetData(s.h, col, SQL_C_BINARY, buf, sizeof buf, &got);
    if (rc == SQL_NO_DATA) return true;
    if (!ok(rc)) return false;
    if (got == SQL_NULL_DATA) return true;
    // Binary data has no terminator, so the whole buffer counts and a length of exactly 4096 still
    // fits. With 10000 bytes the pieces are 4096, 4096 and 1808.
    const size_t n =
        got == SQL_NO_TOTAL || got > static_cast<SQLLEN>(sizeof buf) ? sizeof buf : static_cast<size_t>(got);
    out->insert(out->end(), buf, buf + n);
    if (rc == SQL_SUCCESS) return true;
  }
}

// Run the insert-unless-present statement, then the select of its row id;
// `bind` binds the same parameters to each. -1 after a log line.
template <class Bind>
int64_t upsert_id(const Conn &c, const char *insert, const char *select, const char *place, Bind bind) {
  Stmt s(c);
  if (!s) {
    error_log(c.env, SQL_HANDLE_DBC, c.dbc, place);
    return -1;
  }
  // `bind` runs once for the insert and once for the select. Both statements must therefore take
  // the same parameters in the same order, and whatever `bind` points at must live until this
  // function returns.
  if (!s.prepare(insert) || !bind(s) || !s.execute()) {
    s.log(place);
    return -1;
  }
  // The one handle serves both statements, so the insert's cursor state is closed before the
  // select is prepared on it.
  s.close_cursor();
  int64_t id = -1;
  SQLLEN got = 0;
  // The id comes from a select and not from the insert, because the insert adds nothing when the
  // row is already there. A fetch that finds no row counts as a failure.
  if (!s.prepare(select) || !bind(s) || !s.execute() ||
      !ok(c.env->api.BindCol(s.h, 1, SQL_C_SBIGINT, &id, sizeof id, &got)) || !ok(s.fetch())) {
    s.log(place);
    return -1;
  }
  s.close_cursor();
  return id;
}

// The topic row (and its type row) of an endpoint; -1 on failure.
int64_t topic_row(Service *svc, const dds_PersistentEndpoint *e) {
  constexpr const char *kPlace = "ODBCPersistentService_get_topic_and_type_info_id";
  const DialectText &t = text_of(svc->conn.dialect);
  char *meta = dds_TypeSupport_extract_metastring(e->type);
  const char *type_info_name = dds_TypeSupport_get_type_name(e->type);
  // Either value may be the missing one; free accepts null, so one exit covers both cases.
  if (meta == nullptr || type_info_name == nullptr) {
    std::free(meta);
    return -1;
  }
  SQLLEN l1 = 0, l2 = 0, l3 = 0;
  // The type row comes first because the topic row stores its id. The lambda binds the addresses
  // of meta and the length variables, which is fine as upsert_id executes both statements before
  // it returns.
  const int64_t type_id = upsert_id(svc->conn, t.insert_type_info, kTypeSelect, kPlace, [&](Stmt &s) {
    return s.bind_text(1, type_info_name, &l1, 255) && s.bind_text(2, meta, &l2, std::strlen(meta) + 1, true);
  });
  // Not earlier: until upsert_id is done, the bound parameter still points into this string.
  std::free(meta);
  if (type_id < 1) return -1;
  // Names longer than the columns are refused rather than cut.
  if (std::strlen(e->topic_name) > 255 || std::strlen(e->type_name) > 255) return -1;
  // type_id is bound by address, so it has to stay a local of this function and not a temporary
  // inside the lambda.
  return upsert_id(svc->conn, t.insert_topic, kTopicSelect, kPlace, [&](Stmt &s) {
    return s.bind_text(1, e->topic_name, &l1, 255) && s.bind_text(2, e->type_name, &l2, 255) &&
           s.bind_i64(3, &type_id) && (void(l3), true);
  });
}

// Stores the rows a writer depends on, topic and then QoS, before the writer row that refers to
// both by id. Returns the new writer row id, or -1.
int64_t register_writer(Service *svc, const dds_PersistentEndpoint *e) {
  const int64_t topic_id = topic_row(svc, e);
  if (topic_id < 1) return -1;
  const Host *h = host();
  uint32_t qos_length = 0;
  // The serialized QoS is a heap block owned by this function; a host without the hook counts as a
  // failure, like a null result.
  void *qos = h != nullptr && h->serialize_writer_qos != nullptr ? h->serialize_writer_qos(e->writer_qos, &qos_length)
                                                                 : nullptr;
  if (qos == nullptr) return -1;
  Blob blob{qos, static_cast<SQLLEN>(qos_length)};
  SQLLEN indicator = 0;
  const Dialect d = svc->conn.dialect;
  // The blob is handed over while the statement executes, not when it is bound. It must outlive
  // the insert and the select inside upsert_id, and is freed right after.
  const int64_t qos_id = upsert_id(svc->conn, text_of(d).insert_qos, kQosSelect, "ODBCPersistentService_create_qos",
                                   [&](Stmt &s) { return s.bind_blob_at_exec(1, d, &blob, &indicator); });
  std::free(qos);
  if (qos_id < 1) return -1;
  uint8_t guid[16];
  // The GUID is made of the participant's prefix and the writer's entity id; get_writer_info and
  // create_readonly_bufferdriver later find the row by this value.
  endpoint_guid(svc->prefix, e->entity_id, guid);
  GuidValue value;
  guid_to_value(guid, d, &value);
  SQLLEN guid_ind = 0;
  Stmt s(svc->conn);
  int64_t row = -1;
  SQLLEN got = 0;
  if (!s || !s.prepare(kWriterInsert) || !s.bind_i32(1, &svc->domain_id) || !s.bind_i64(2, &topic_id) ||
      !s.bind_i64(3, &qos_id) || !s.bind_guid(4, d, &value, &guid_ind) || !s.execute()) {
    s.log("ODBCPersistentService_create_instance_storage");
    return -1;
  }
  s.close_cursor();
  // Asks the database for the id the insert just produced. This has to run on the same connection
  // with no other insert in between, which the service mutex held by create_instance_storage
  // ensures.
  if (!s.exec_direct(text_of(d).last_id) || !ok(svc->env->api.BindCol(s.h, 1, SQL_C_SBIGINT, &row, sizeof row, &got)) ||
      !ok(s.fetch())) {
    s.log("ODBCPersistentService_create_instance_storage");
    return -1;
  }
  s.close_cursor();
  return row;
}

dds_ReturnCode_t create_for_writer(Service *svc, const dds_PersistentEndpoint *e, dds_InstanceStorage **out) {
  // The owner check keeps an endpoint of another participant out: its row would otherwise be
  // stored with this service's GUID prefix and domain.
  if (e->owner != svc->participant || e->writer_qos == nullptr) return dds_RETCODE_BAD_PARAMETER;
  const int64_t row = register_writer(svc, e);
  if (row < 1) return dds_RETCODE_ERROR;
  // drop_writer_data_tables and create_readonly_bufferdriver rebuild this name from the stored
  // rows. A change in the arguments here must be made there too, or they will look for a different
  // table.
  const std::string table = table_name(svc->domain_id, true, row, e->topic_name, e->type_name);
  dds_InstanceStorage *storage = WriterStorage_create(svc, table, row, e->writer_qos->durability_service);
  if (storage == nullptr) return dds_RETCODE_ERROR;
  *out = storage;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t create_for_reader(Service *svc, const dds_PersistentEndpoint *e, dds_InstanceStorage **out) {
  if (!svc->enable_reader) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "Failed to create instance stroage for reader. enable_reader is false");
    return dds_RETCODE_ERROR;
  }
  if (e->owner != svc->participant) return dds_RETCODE_BAD_PARAMETER;
  char name[IDENTITY_MAX + 1];
  char name_space[IDENTITY_MAX + 1];
  // A reader is known by the name and namespace taken from its user data and not by its GUID.
  // Without a usable identity it is refused before anything is written.
  if (!reader_identity(e->user_data, e->user_data_length, name, name_space)) return dds_RETCODE_BAD_PARAMETER;
  const int64_t topic_id = topic_row(svc, e);
  if (topic_id < 1) return dds_RETCODE_ERROR;
  SQLLEN l1 = 0, l2 = 0;
  const int64_t row = upsert_id(svc->conn, text_of(svc->conn.dialect).insert_reader, kReaderSelect,
                                "ODBCPersistentService_get_reader_id", [&](Stmt &s) {
                                  // The parameter order is that of kReaderSelect: domain, topic,
                                  // name, namespace. The dialect's insert_reader is bound through
                                  // the same lambda and has to agree with it.
                                  return s.bind_i32(1, &svc->domain_id) && s.bind_i64(2, &topic_id) &&
                                         s.bind_text(3, name, &l1, 256) && s.bind_text(4, name_space, &l2, 256);
                                });
  if (row < 1) return dds_RETCODE_ERROR;
  char digits[33];
  // Besides returning the name, table_name fills `digits`, which is passed on to the definition of
  // the reader table.
  const std::string table = table_name(svc->domain_id, false, row, e->topic_name, e->type_name, digits);
  dds_InstanceStorage *storage = ReaderStorage_create(svc, table, digits, row, svc->enable_reader_bulk_insert != 0);
  if (storage == nullptr) return dds_RETCODE_ERROR;
  *out = storage;
  return dds_RETCODE_OK;
}

// ---- The service table ---------------------------------------------------------------------

int64_t acquire(dds_PersistentService *self) {
  return self == nullptr ? -1 : count_acquire(&of(self)->count);
}

void free_service(Service *svc) {
  // The environment is null when creation failed before it was bound. Otherwise the connection
  // closes first, as it still calls the driver through the environment.
  if (svc->env != nullptr) {
    svc->conn.close();
    Env_release(svc->env);
  }
  delete svc;
}

// Returns the count that is left. At 0 the service is already deleted, so the caller must not
// touch the handle again.
int64_t release(dds_PersistentService *self) {
  if (self == nullptr) return -1;
  Service *svc = of(self);
  const int64_t left = count_release(&svc->count);
  if (left == 0) free_service(svc);
  return left;
}

// Look the writer with this GUID up on `s` (prepared with `sql`).
bool lookup_guid(Service *svc, Stmt &s, const char *sql, const uint8_t guid[16], GuidValue *value, SQLLEN *indicator) {
  // The value and the indicator belong to the caller because the statement keeps their addresses
  // for as long as the parameter is bound.
  guid_to_value(guid, svc->conn.dialect, value);
  *indicator = 0;
  // The fetch is part of the lookup: on success `s` stands on the row and its columns can be read,
  // while an unknown GUID gives false just as a database error does.
  return s.prepare(sql) && s.bind_guid(1, svc->conn.dialect, value, indicator) && s.execute() && ok(s.fetch());
}

dds_ReturnCode_t get_writer_info(dds_PersistentService *self, const uint8_t guid[16], int32_t *domain_id,
                                 char *topic_name, char *type_name, char *type_info_name, char *metastring,
                                 dds_DataWriterQos *qos) {
  if (self == nullptr || guid == nullptr || domain_id == nullptr || topic_name == nullptr || type_name == nullptr ||
      type_info_name == nullptr || metastring == nullptr || qos == nullptr)
    return dds_RETCODE_BAD_PARAMETER;
  constexpr const char *kPlace = "ODBCPersistentService_get_writer_info";
  Service *svc = of(self);
  // One thread at a time on the service's connection.
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  Stmt s(svc->conn);
  if (!s) {
    error_log(svc->env, SQL_HANDLE_DBC, svc->conn.dbc, kPlace);
    return dds_RETCODE_ERROR;
  }
  GuidValue value;
  SQLLEN indicator;
  // An unknown GUID ends here too, so the caller gets dds_RETCODE_ERROR and no separate "not
  // found" answer.
  if (!lookup_guid(svc, s, kWriterLookup, guid, &value, &indicator)) {
    s.log(kPlace);
    return dds_RETCODE_ERROR;
  }
  int32_t domain = 0;
  SQLLEN got = 0;
  std::string texts[4];
  std::vector<uint8_t> blob;
  // The columns are read in ascending order, which ODBC drivers may insist on for GetData.
  if (!ok(svc->env->api.GetData(s.h, 1, SQL_C_LONG, &domain, sizeof domain, &got)) || !get_text(s, 2, &texts[0]) ||
      !get_text(s, 3, &texts[1]) || !get_text(s, 4, &texts[2]) || !get_text(s, 5, &texts[3]) ||
      !get_bytes(s, 6, &blob)) {
    s.log(kPlace);
    return dds_RETCODE_ERROR;
  }
  // A text that does not fit fails rather than being cut: a cut metastring
  // would build another type.
  char *outs[4] = {topic_name, type_name, type_info_name, metastring};
  // All four lengths are checked before the first copy, so an oversized text leaves every output
  // untouched. `>=` reserves one byte for the NUL: the longest accepted text is
  // dds_PERSISTENT_TEXT_MAX - 1 bytes.
  for (const std::string &t : texts)
    if (t.size() >= dds_PERSISTENT_TEXT_MAX) return dds_RETCODE_ERROR;
  for (int i = 0; i < 4; ++i) std::memcpy(outs[i], texts[i].c_str(), texts[i].size() + 1);
  const Host *h = host();
  // By now the texts are already copied out, so a failure in the QoS step leaves them filled.
  // domain_id is written last and only on success; callers should go by the return code alone.
  if (h == nullptr || h->deserialize_writer_qos == nullptr || blob.empty() ||
      !h->deserialize_writer_qos(blob.data(), static_cast<uint32_t>(blob.size()), qos))
    return dds_RETCODE_ERROR;
  *domain_id = domain;
  return dds_RETCODE_OK;
}

// Works in three steps: collect the table names of this domain's writers, delete the writer rows,
// then drop those tables that exist and are empty. The names must come first because they are
// built from the rows that the second step deletes.
dds_ReturnCode_t drop_writer_data_tables(dds_PersistentService *self) {
  if (self == nullptr) return dds_RETCODE_BAD_PARAMETER;
  constexpr const char *kPlace = "ODBCPersistentService_drop_writer_data_tables";
  Service *svc = of(self);
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  Stmt walk(svc->conn);
  if (!walk) {
    error_log(svc->env, SQL_HANDLE_DBC, svc->conn.dbc, kPlace);
    return dds_RETCODE_ERROR;
  }
  std::set<std::string> tables;
  if (!walk.prepare(kWritersOfDomain) || !walk.bind_i32(1, &svc->domain_id) || !walk.execute()) {
    walk.log(kPlace);
    return dds_RETCODE_ERROR;
  }
  SQLRETURN rc;
  while (ok(rc = walk.fetch())) {
    int64_t row = 0;
    SQLLEN got = 0;
    std::string topic, type;
    if (!ok(svc->env->api.GetData(walk.h, 1, SQL_C_SBIGINT, &row, sizeof row, &got)) || !get_text(walk, 2, &topic) ||
        !get_text(walk, 3, &type)) {
      walk.log(kPlace);
      return dds_RETCODE_ERROR;
    }
    tables.insert(table_name(svc->domain_id, true, row, topic.c_str(), type.c_str()));
  }
  // The loop ends on errors as well as at the end of the rows. Going on with a partial list would
  // delete writer rows whose tables could no longer be named.
  if (rc != SQL_NO_DATA) {
    walk.log(kPlace);
    return dds_RETCODE_ERROR;
  }
  // `walk` is prepared again below for the delete and later runs the counts, so its cursor is
  // closed before each reuse.
  walk.close_cursor();
  if (!walk.prepare(kDropDomainWriters) || !walk.bind_i32(1, &svc->domain_id) || !walk.execute()) {
    walk.log(kPlace);
    return dds_RETCODE_ERROR;
  }
  walk.close_cursor();
  Stmt drop(svc->conn);
  for (const std::string &table : tables) {
    // Only the connection's own tables are looked at.
    const int exists = table_exists(svc->conn, table.c_str(), kPlace);
    if (exists < 0) return dds_RETCODE_ERROR;
    if (exists == 0) continue;
    int64_t count = -1;
    SQLLEN got = 0;
    // SQL parameters can stand for values but not for table names, so the name is joined into the
    // text.
    const std::string count_sql = "SELECT count(*) FROM " + table;
    if (!walk.exec_direct(count_sql.c_str()) || !ok(walk.fetch()) ||
        !ok(svc->env->api.GetData(walk.h, 1, SQL_C_SBIGINT, &count, sizeof count, &got))) {
      walk.log(kPlace);
      return dds_RETCODE_ERROR;
    }
    walk.close_cursor();
    // A table that still holds rows is kept, though its writer row is gone by now.
    if (count != 0) continue;
    const std::string drop_sql = "DROP TABLE " + table;
    if (!drop.exec_direct(drop_sql.c_str())) {
      SQLCHAR state[6] = {};
      SQLINTEGER native = 0;
      SQLCHAR message[256];
      SQLSMALLINT length = 0;
      (void)svc->env->api.GetDiagRec(SQL_HANDLE_STMT, drop.h, 1, state, &native, message, sizeof message, &length);
      const char *st = reinterpret_cast<const char *>(state);
      // SQLSTATE 42S02 means the table does not exist, for instance because it went away after the
      // check above; 42000 covers syntax and access errors. Both are passed over and the loop goes
      // on with the next table. If no diagnostic can be read, `state` stays empty, matches neither
      // and the call fails.
      if (strcasecmp(st, "42000") != 0 && strcasecmp(st, "42S02") != 0) {
        drop.log(kPlace);
        return dds_RETCODE_ERROR;
      }
    }
    drop.close_cursor();
  }
  return dds_RETCODE_OK;
}

dds_ReturnCode_t create_instance_storage(dds_PersistentService *self, const dds_PersistentEndpoint *e,
                                         dds_InstanceStorage **out) {
  if (self == nullptr || e == nullptr || out == nullptr || e->topic_name == nullptr || e->type_name == nullptr ||
      e->type == nullptr)
    return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  // The mutex stays held while the storage is built, so registration and table creation for one
  // endpoint finish before another starts on this service.
  return e->is_writer ? create_for_writer(svc, e, out) : create_for_reader(svc, e, out);
}

dds_ReturnCode_t create_readonly_bufferdriver(dds_PersistentService *self, uint32_t entity_id, const uint8_t guid[16],
                                              BufferDriver **out) {
  if (self == nullptr || guid == nullptr || out == nullptr) return dds_RETCODE_BAD_PARAMETER;
  constexpr const char *kPlace = "ODBCPersistentService_create_readonly_bufferdriver";
  Service *svc = of(self);
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  Stmt s(svc->conn);
  GuidValue value;
  SQLLEN indicator;
  int64_t row = 0;
  SQLLEN got = 0;
  std::string topic, type;
  if (!s || !lookup_guid(svc, s, kWriterByGuid, guid, &value, &indicator) ||
      !ok(svc->env->api.GetData(s.h, 1, SQL_C_SBIGINT, &row, sizeof row, &got)) || !get_text(s, 2, &topic) ||
      !get_text(s, 3, &type)) {
    s.log(kPlace);
    return dds_RETCODE_ERROR;
  }
  s.close_cursor();
  BufferDriver *driver =
      ReadOnlyDriver_create(svc, entity_id, table_name(svc->domain_id, true, row, topic.c_str(), type.c_str()), row);
  if (driver == nullptr) return dds_RETCODE_ERROR;
  *out = driver;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t get_desc(dds_PersistentService *self, dds_PersistentServiceDesc *out) {
  if (self == nullptr || out == nullptr) return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  out->kind = dds_PERSISTENT_KIND_ODBC;
  out->enable_reader = svc->enable_reader;
  out->enable_reader_bulk_insert = svc->enable_reader_bulk_insert;
  // The text is borrowed from the service and not copied: it is valid only while the caller keeps
  // a count on the service.
  out->text = svc->connect.c_str();
  return dds_RETCODE_OK;
}

// Filled by position, so the order has to follow the members of dds_PersistentServiceVtbl.
const dds_PersistentServiceVtbl kServiceVtbl = {
    acquire, release, get_writer_info, drop_writer_data_tables, create_instance_storage, create_readonly_bufferdriver,
    get_desc};

}  // namespace

dds_ReturnCode_t Service_create(dds_DomainParticipant *participant, const dds_PersistentServiceDesc *desc,
                                dds_PersistentService **out) {
  if (participant == nullptr || out == nullptr || desc == nullptr || desc->text == nullptr)
    return dds_RETCODE_BAD_PARAMETER;
  const Host *h = host();
  int32_t domain_id = 0;
  uint8_t prefix[12] = {};
  // The domain and GUID prefix are fixed here for the service's lifetime; table names and writer
  // GUIDs are built from them.
  if (h == nullptr || h->participant_info == nullptr || !h->participant_info(participant, &domain_id, prefix))
    return dds_RETCODE_BAD_PARAMETER;
  auto *svc = new (std::nothrow) Service();
  if (svc == nullptr) return dds_RETCODE_ERROR;
  svc->head.vtbl = &kServiceVtbl;
  svc->participant = participant;
  svc->domain_id = domain_id;
  std::memcpy(svc->prefix, prefix, 12);
  svc->enable_reader = desc->enable_reader;
  svc->enable_reader_bulk_insert = desc->enable_reader_bulk_insert;
  try {
    // The allocation above reports failure as null, but copying the text can still throw. The
    // exception is caught here so that it does not leave through the API.
    svc->connect = desc->text;
  } catch (const std::bad_alloc &) {
    delete svc;
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  svc->env = Env_bind();
  if (svc->env == nullptr) {
    delete svc;
    return dds_RETCODE_ERROR;
  }
  svc->conn.env = svc->env;
  bool unsupported = false;
  if (!svc->conn.open(svc->connect, "ODBCPersistentService_create", &unsupported)) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "ODBCPersistentService cannot connect to %s", config_mask_secret(desc->text));
    // Once the environment is bound, failures go through release, which closes the connection and
    // returns the environment; a plain delete would do neither.
    release(&svc->head);
    return unsupported ? dds_RETCODE_UNSUPPORTED : dds_RETCODE_ERROR;
  }
  const DialectText &t = text_of(svc->conn.dialect);
  for (int i = 0; i < 5; ++i) {
    const int exists = table_exists(svc->conn, SHARED_TABLES[i], "ODBCPersistentService_create");
    // SHARED_TABLES and the dialect's definitions run in parallel: entry i of one creates the
    // table named by entry i of the other. Existing tables are left as they are, so a later start
    // reuses their rows.
    if (exists < 0 || (exists == 0 && !run_definition(svc->conn, t.definitions[i], nullptr, nullptr,
                                                      "ODBCPersistentService_create"))) {
      release(&svc->head);
      return dds_RETCODE_ERROR;
    }
  }
  *out = &svc->head;
  return dds_RETCODE_OK;
}

}  // namespace korvo::persist::odbc
