// The SQLite persistence service: the meta-data file, registration of
// writers and readers, stored-writer lookups and the domain's clean-up.
#include <korvodds/typesupport.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "data.h"
#include "sqlite_backend.h"

namespace korvo::persist::sqlite {

namespace {

// Keeps a registry database of types, topics, writer QoS, writers and readers, whose row ids help
// name the separate data files. Service_create opens the registry and installs kServiceVtbl,
// through which callers reach the other operations. Creating a storage registers the endpoint,
// derives its path from the new or found row and opens the file; a later lookup by GUID derives a
// writer's path again from the same values. Entry points that query the registry hold the service
// mutex, and the registration helpers rely on that. The reference count decides when the
// connection is closed.
constexpr const char *kCreateWriterQos =
    "CREATE TABLE tb_korvodds_persistent_service_datawriter_qos (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT "
    "NULL,   serialized_data BLOB NOT NULL)";
constexpr const char *kCreateTypeInfo =
    "CREATE TABLE tb_korvodds_persistent_service_type_info (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,   "
    "_name VARCHAR(255) NOT NULL,   meta_str TEXT NOT NULL,    UNIQUE(     _name,      meta_str) )";
// type_info_id is part of the key, so the same topic and type names with a different metastring
// make a separate topic row. A reader of that topic then gets its own row too, and with it a store
// path built from another row id.
constexpr const char *kCreateTopic =
    "CREATE TABLE tb_korvodds_persistent_service_topic (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,   _name "
    "VARCHAR(255) NOT NULL,   type_name VARCHAR(255) NOT NULL,   type_info_id INTEGER NOT NULL,    UNIQUE(     "
    "_name,      type_name,      type_info_id))";
// The UNIQUE columns are a reader's whole identity. They make the INSERT OR IGNORE of
// kReaderInsert do nothing for a reader that is already known, so that kReaderSelect finds its
// earlier row.
constexpr const char *kCreateReader =
    "CREATE TABLE tb_korvodds_persistent_service_reader (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,   "
    "namespace VARCHAR(255) NOT NULL,   _name VARCHAR(255) NOT NULL,   domain_id INTEGER NOT NULL,   topic_id "
    "INTEGER NOT NULL,    UNIQUE (     namespace,      _name,      domain_id,      topic_id) );CREATE UNIQUE INDEX "
    "uni_domain_id_and_topic_id ON tb_korvodds_persistent_service_reader (  namespace,   _name,   domain_id,   "
    "topic_id)";
constexpr const char *kCreateWriter =
    "CREATE TABLE tb_korvodds_persistent_service_datawriter (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,   "
    "domain_id INTEGER NOT NULL,   topic_id INTEGER NOT NULL,   qos_id INTEGER NOT NULL,   _guid BINARY(16) NOT "
    "NULL,    CONSTRAINT fk_writer_and_topic FOREIGN KEY(topic_id) REFERENCES "
    "tb_korvodds_persistent_service_topic(_id),    CONSTRAINT fk_writer_and_qos FOREIGN KEY(qos_id) REFERENCES "
    "tb_korvodds_persistent_service_datawriter_qos(_id));CREATE INDEX idx_writer ON "
    "tb_korvodds_persistent_service_datawriter (  domain_id,   topic_id,   qos_id)";
// A sequence number occurs once per writer_id, so a walk ordered by sender_sequence has no ties
// and can go on from the last number seen.
constexpr const char *kCreateWriterData =
    "CREATE TABLE tb_korvodds_persistent_service_writer_data (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,   "
    "writer_id INTEGER NOT NULL,   source_timestamp TIMESTAMP NOT NULL,   serialized_data BLOB NOT NULL,   "
    "sender_sequence INTEGER NOT NULL,   keyhash BINARY(16),    UNIQUE(       writer_id,        sender_sequence) "
    ");CREATE INDEX idx_writer_id ON tb_korvodds_persistent_service_writer_data (  writer_id)";
// The unique index keeps one copy of a sample per reader: the same sender GUID, source timestamp
// and sequence number cannot be stored twice under one reader_id. keyhash may be NULL, unlike the
// sender's columns.
constexpr const char *kCreateReaderData =
    "CREATE TABLE tb_korvodds_persistent_service_reader_data (  _id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,   "
    "reader_id INTEGER NOT NULL,   keyhash BINARY(16),   source_timestamp TIMESTAMP NOT NULL,   expire_timestamp "
    "TIMESTAMP NOT NULL,   serialized_data BLOB NOT NULL,   sender_guid BINARY(16) NOT NULL,   sender_sequence "
    "INTEGER NOT NULL,   view_state TINYINT NOT NULL DEFAULT 1,   sample_state TINYINT NOT NULL DEFAULT 2,   "
    "is_taken BOOLEAN NOT NULL DEFAULT false);CREATE UNIQUE INDEX uni_writer_guid_and_sequence_no ON "
    "tb_korvodds_persistent_service_reader_data (  reader_id,   sender_guid,   source_timestamp,   sender_sequence "
    ");CREATE INDEX idx_keyhash ON tb_korvodds_persistent_service_reader_data (  keyhash);CREATE INDEX "
    "idx_reader_id_and_taken ON tb_korvodds_persistent_service_reader_data (  reader_id,   is_taken );";

// In each insert and select pair below that goes through upsert_id, the parameters stand in the
// same order, because one function binds both. Reordering one statement alone would store or look
// up values in the wrong columns.
constexpr const char *kTypeInsert =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_type_info (  _name,   meta_str) VALUES (?, ?)";
constexpr const char *kTypeSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_type_info WHERE   _name = ? AND   meta_str = ? LIMIT 1";
constexpr const char *kTopicInsert =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_topic (  _name,   type_name,   type_info_id) VALUES (?, "
    "?, ?)";
constexpr const char *kTopicSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_topic WHERE   _name = ? AND   type_name = ? AND   type_info_id "
    "= ? LIMIT 1";
constexpr const char *kQosInsert =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_datawriter_qos (serialized_data) VALUES (?)";
constexpr const char *kQosSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_datawriter_qos WHERE   serialized_data = ? LIMIT 1";
constexpr const char *kWriterInsert =
    "INSERT INTO tb_korvodds_persistent_service_datawriter (  domain_id,   topic_id,   qos_id,   _guid ) VALUES (?, "
    "?, ?, ?)";
constexpr const char *kReaderInsert =
    "INSERT OR IGNORE INTO tb_korvodds_persistent_service_reader (   namespace,   _name,   domain_id,   topic_id) "
    "VALUES (?, ?, ?, ?) ";
constexpr const char *kReaderSelect =
    "SELECT _id FROM tb_korvodds_persistent_service_reader WHERE   namespace = ? AND   _name = ? AND   domain_id = "
    "? AND   topic_id = ? LIMIT 1";
// get_writer_info reads these columns by position, 0 for the domain up to 5 for the QoS blob, so
// the order must change in both places. The joins are inner: a writer whose topic, type or QoS row
// is gone is not found at all.
constexpr const char *kWriterLookup =
    "SELECT   domain_id,   tb_korvodds_persistent_service_topic._name,   "
    "tb_korvodds_persistent_service_topic.type_name,"
    "   tb_korvodds_persistent_service_type_info._name,   tb_korvodds_persistent_service_type_info.meta_str,   "
    "tb_korvodds_persistent_service_datawriter_qos.serialized_data FROM tb_korvodds_persistent_service_datawriter    "
    "JOIN tb_korvodds_persistent_service_topic ON tb_korvodds_persistent_service_datawriter.topic_id = "
    "tb_korvodds_persistent_service_topic._id    JOIN tb_korvodds_persistent_service_type_info ON "
    "tb_korvodds_persistent_service_topic.type_info_id = tb_korvodds_persistent_service_type_info._id    JOIN "
    "tb_korvodds_persistent_service_datawriter_qos ON tb_korvodds_persistent_service_datawriter.qos_id = "
    "tb_korvodds_persistent_service_datawriter_qos._id WHERE tb_korvodds_persistent_service_datawriter._guid = ? ";
// Column order is id, topic name, type name, as in kWritersOfDomain; both callers feed the three
// values to store_path.
constexpr const char *kWriterByGuid =
    "SELECT   tb_korvodds_persistent_service_datawriter._id,   tb_korvodds_persistent_service_topic._name,   "
    "tb_korvodds_persistent_service_topic.type_name FROM tb_korvodds_persistent_service_datawriter    JOIN "
    "tb_korvodds_persistent_service_topic ON tb_korvodds_persistent_service_datawriter.topic_id = "
    "tb_korvodds_persistent_service_topic._id WHERE   _guid = ? LIMIT 1 ";
constexpr const char *kWritersOfDomain =
    "SELECT   tb_korvodds_persistent_service_datawriter._id,   tb_korvodds_persistent_service_topic._name,   "
    "tb_korvodds_persistent_service_topic.type_name FROM tb_korvodds_persistent_service_datawriter JOIN "
    "tb_korvodds_persistent_service_topic ON tb_korvodds_persistent_service_datawriter.topic_id = "
    "tb_korvodds_persistent_service_topic._id WHERE domain_id = ? ";
constexpr const char *kEmptyWriterFile = "DELETE FROM tb_korvodds_persistent_service_writer_data WHERE writer_id = ? ";
// There is no writer_id filter here on purpose of the check that uses it: the count covers the
// whole file, so rows under another id also keep the file from being removed.
constexpr const char *kCountWriterFile = "SELECT count(*) FROM tb_korvodds_persistent_service_writer_data";
constexpr const char *kDropDomainWriters = "DELETE FROM tb_korvodds_persistent_service_datawriter WHERE domain_id = ? ";

// sqlite3_config acts on the whole process, so the flag is shared by all services rather than kept
// in each one.
std::once_flag g_sqlite_config;

// A prepared statement that finalizes itself.
struct Stmt {
  sqlite3_stmt *s = nullptr;
  // A failed prepare leaves s null, which the bool operator reports. The result code is dropped
  // because the connection keeps the message for sqlite3_errmsg.
  Stmt(sqlite3 *db, const char *sql) { (void)sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  // A copy would finalize the same statement a second time.
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  explicit operator bool() const { return s != nullptr; }
};

Service *of(dds_PersistentService *self) {
  // The cast works because head is the first member of Service; another member placed before it
  // would break every entry of the table.
  return reinterpret_cast<Service *>(self);
}

// Insert-unless-present then select of one id; -1 on failure. `bind` binds
// the same values to both statements.
template <class Bind>
int64_t upsert_id(sqlite3 *db, const char *insert, const char *select, Bind bind) {
  // The insert's outcome does not tell whether a row was added or ignored, and last_insert_rowid
  // would be stale after an ignored one. The id is therefore read back by value. Both statements
  // are finalized on return, so bound buffers need to live only until then.
  Stmt ins(db, insert);
  if (!ins || !bind(ins.s) || sqlite3_step(ins.s) != SQLITE_DONE) return -1;
  Stmt sel(db, select);
  if (!sel || !bind(sel.s) || sqlite3_step(sel.s) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(sel.s, 0);
}

// The topic row (and its type row) of an endpoint; -1 on failure.
int64_t topic_row(sqlite3 *db, const dds_PersistentEndpoint *e) {
  char *meta = dds_TypeSupport_extract_metastring(e->type);
  const char *type_info_name = dds_TypeSupport_get_type_name(e->type);
  if (meta == nullptr || type_info_name == nullptr) {
    // Either of the two may be the missing one; free accepts null, so the metastring is released
    // in both cases.
    std::free(meta);
    return -1;
  }
  const int64_t type_id = upsert_id(db, kTypeInsert, kTypeSelect, [&](sqlite3_stmt *s) {
    return sqlite3_bind_text(s, 1, type_info_name, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_text(s, 2, meta, -1, SQLITE_STATIC) == SQLITE_OK;
  });
  // SQLITE_STATIC makes SQLite use the caller's buffer without copying it. The metastring can be
  // freed only here, after upsert_id has finalized both statements that refer to it.
  std::free(meta);
  // AUTOINCREMENT ids start at 1, so values below that cover the -1 of a failure and are never
  // used as a key.
  if (type_id < 1) return -1;
  return upsert_id(db, kTopicInsert, kTopicSelect, [&](sqlite3_stmt *s) {
    return sqlite3_bind_text(s, 1, e->topic_name, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_text(s, 2, e->type_name, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_int64(s, 3, type_id) == SQLITE_OK;
  });
}

// Builds the rows a writer depends on first, topic with type and then QoS, since the writer row
// stores their ids. Returns the new writer's row id, or -1 at the first step that fails; rows
// added before that stay. The caller holds the service mutex.
int64_t register_writer(Service *svc, const dds_PersistentEndpoint *e) {
  sqlite3 *db = svc->meta;
  const int64_t topic_id = topic_row(db, e);
  if (topic_id < 1) return -1;
  const Host *h = host();
  uint32_t qos_length = 0;
  // A host that is not set or has no serializer gives a null blob, and the writer is then refused.
  // The returned buffer belongs to this function and is freed once the QoS row is found.
  void *qos = h != nullptr && h->serialize_writer_qos != nullptr ? h->serialize_writer_qos(e->writer_qos, &qos_length)
                                                                 : nullptr;
  if (qos == nullptr) return -1;
  const int64_t qos_id = upsert_id(db, kQosInsert, kQosSelect, [&](sqlite3_stmt *s) {
    return sqlite3_bind_blob(s, 1, qos, static_cast<int>(qos_length), SQLITE_STATIC) == SQLITE_OK;
  });
  std::free(qos);
  if (qos_id < 1) return -1;
  uint8_t guid[16];
  // The GUID is made from the service's participant prefix and the entity id. It is the key by
  // which get_writer_info and create_readonly_bufferdriver find this writer again.
  endpoint_guid(svc->prefix, e->entity_id, guid);
  Stmt ins(db, kWriterInsert);
  if (!ins || sqlite3_bind_int(ins.s, 1, svc->domain_id) != SQLITE_OK ||
      sqlite3_bind_int64(ins.s, 2, topic_id) != SQLITE_OK || sqlite3_bind_int64(ins.s, 3, qos_id) != SQLITE_OK ||
      sqlite3_bind_blob(ins.s, 4, guid, 16, SQLITE_STATIC) != SQLITE_OK || sqlite3_step(ins.s) != SQLITE_DONE)
    return -1;
  // This is a plain INSERT that has just succeeded, so the connection's last row id is this
  // writer's. The mutex matters here: another insert on the connection in between would change the
  // value.
  return sqlite3_last_insert_rowid(db);
}

dds_ReturnCode_t create_for_writer(Service *svc, const dds_PersistentEndpoint *e, dds_InstanceStorage **out) {
  // An endpoint of another participant is refused, because its GUID would be built with this
  // service's prefix and its row filed under this service's domain.
  if (e->owner != svc->participant || e->writer_qos == nullptr) return dds_RETCODE_BAD_PARAMETER;
  const int64_t row = register_writer(svc, e);
  if (row < 1) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error:%s", sqlite3_errmsg(svc->meta));
    return dds_RETCODE_ERROR;
  }
  // The path depends on the row id, so registration has to come first. If the storage then fails
  // to open, the registry row remains.
  const std::string path = store_path(svc->file_prefix, svc->domain_id, true, row, e->topic_name, e->type_name);
  dds_InstanceStorage *storage = WriterStorage_create(svc, path, row, e->writer_qos->durability_service);
  if (storage == nullptr) return dds_RETCODE_ERROR;
  *out = storage;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t create_for_reader(Service *svc, const dds_PersistentEndpoint *e, dds_InstanceStorage **out) {
  // Checked before anything is written, so a service with readers switched off registers no topic
  // or reader row for them.
  if (!svc->enable_reader) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "Failed to create instance stroage for reader. enable_reader is false");
    return dds_RETCODE_ERROR;
  }
  char name[IDENTITY_MAX + 1];
  char name_space[IDENTITY_MAX + 1];
  // The reader is known by a name and namespace taken from its user data, not by its GUID. A
  // reader that returns with the same pair, domain and topic row gets its earlier row and thus the
  // same path.
  if (!reader_identity(e->user_data, e->user_data_length, name, name_space)) return dds_RETCODE_ERROR;
  const int64_t topic_id = topic_row(svc->meta, e);
  // A failed topic row skips the reader insert and falls into the same error branch below.
  const int64_t row = topic_id < 1 ? -1 : upsert_id(svc->meta, kReaderInsert, kReaderSelect, [&](sqlite3_stmt *s) {
    return sqlite3_bind_text(s, 1, name_space, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_text(s, 2, name, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_int(s, 3, svc->domain_id) == SQLITE_OK && sqlite3_bind_int64(s, 4, topic_id) == SQLITE_OK;
  });
  // Without its own row the reader would share a store with every other
  // unregistered one.
  if (row < 1) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite3 error:%s", sqlite3_errmsg(svc->meta));
    return dds_RETCODE_ERROR;
  }
  const std::string path = store_path(svc->file_prefix, svc->domain_id, false, row, e->topic_name, e->type_name);
  dds_InstanceStorage *storage =
      svc->enable_reader_bulk_insert ? ReaderBulkStorage_create(path, row) : ReaderStorage_create(path, row);
  if (storage == nullptr) return dds_RETCODE_ERROR;
  *out = storage;
  return dds_RETCODE_OK;
}

// ---- The service table -----------------------------------------------------------------

int64_t acquire(dds_PersistentService *self) {
  return self == nullptr ? -1 : count_acquire(&of(self)->count);
}

int64_t release(dds_PersistentService *self) {
  if (self == nullptr) return -1;
  Service *svc = of(self);
  // The count is taken down without the mutex. The caller that gets 0 closes the connection and
  // frees the service, mutex included, so nobody may still be inside another entry point by then.
  const int64_t left = count_release(&svc->count);
  if (left == 0) {
    sqlite3_close(svc->meta);
    delete svc;
  }
  return left;
}

bool copy_text(char *out, const unsigned char *text) {
  // A NULL column is copied as an empty string rather than treated as a failure.
  const char *t = text != nullptr ? reinterpret_cast<const char *>(text) : "";
  const size_t n = std::strlen(t);
  // The terminator needs a byte as well, so the longest text accepted is dds_PERSISTENT_TEXT_MAX -
  // 1 bytes. Output buffers must hold dds_PERSISTENT_TEXT_MAX bytes.
  if (n >= dds_PERSISTENT_TEXT_MAX) return false;
  std::memcpy(out, t, n + 1);
  return true;
}

dds_ReturnCode_t get_writer_info(dds_PersistentService *self, const uint8_t guid[16], int32_t *domain_id,
                                 char *topic_name, char *type_name, char *type_info_name, char *metastring,
                                 dds_DataWriterQos *qos) {
  if (self == nullptr || guid == nullptr || domain_id == nullptr || topic_name == nullptr || type_name == nullptr ||
      type_info_name == nullptr || metastring == nullptr || qos == nullptr)
    return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  // Declared after the lock, so it is finalized before the mutex is released. The column pointers
  // read below belong to this statement and stay valid because it is not stepped again.
  Stmt st(svc->meta, kWriterLookup);
  if (!st) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(svc->meta),
                "SQLitePersistentService_get_writer_info");
    return dds_RETCODE_ERROR;
  }
  // An unknown GUID ends here too, as a step without a row, and returns the same error code as a
  // database failure but without a log line.
  if (sqlite3_bind_blob(st.s, 1, guid, 16, SQLITE_STATIC) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
    return dds_RETCODE_ERROR;
  // A text that does not fit fails rather than being cut: a cut metastring
  // would build another type.
  if (!copy_text(topic_name, sqlite3_column_text(st.s, 1)) || !copy_text(type_name, sqlite3_column_text(st.s, 2)) ||
      !copy_text(type_info_name, sqlite3_column_text(st.s, 3)) || !copy_text(metastring, sqlite3_column_text(st.s, 4)))
    return dds_RETCODE_ERROR;
  const Host *h = host();
  const void *blob = sqlite3_column_blob(st.s, 5);
  const int length = sqlite3_column_bytes(st.s, 5);
  // SQLite returns a null pointer for a zero-length blob, so an empty QoS fails as well. domain_id
  // is written last, after this succeeds, while the text buffers may already be filled when an
  // error is returned.
  if (h == nullptr || h->deserialize_writer_qos == nullptr || blob == nullptr ||
      !h->deserialize_writer_qos(blob, static_cast<uint32_t>(length), qos))
    return dds_RETCODE_ERROR;
  *domain_id = sqlite3_column_int(st.s, 0);
  return dds_RETCODE_OK;
}

// Empties and removes the data files of the domain's writers, then deletes their registry rows.
// The files come first because their paths can be worked out only from those rows. Reader rows and
// reader files are left alone.
dds_ReturnCode_t drop_writer_data_tables(dds_PersistentService *self) {
  if (self == nullptr) return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  {
    // The inner scope finalizes this SELECT before the DELETE on the same table is run.
    Stmt st(svc->meta, kWritersOfDomain);
    if (!st || sqlite3_bind_int(st.s, 1, svc->domain_id) != SQLITE_OK) {
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(svc->meta),
                  "SQLitePersistentService_drop_writer_data_tables");
      return dds_RETCODE_ERROR;
    }
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      const int64_t row = sqlite3_column_int64(st.s, 0);
      const auto *topic = reinterpret_cast<const char *>(sqlite3_column_text(st.s, 1));
      const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(st.s, 2));
      // Built at once, since the two text pointers are valid only until the next step of the
      // statement.
      const std::string path =
          store_path(svc->file_prefix, svc->domain_id, true, row, topic ? topic : "", type ? type : "");
      // A missing file has nothing to empty: it is not created.
      sqlite3 *db = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        continue;
      }
      // Stays -1 unless both the delete and the count ran, so a file that could not be emptied is
      // kept. With three rows for this writer and one under another id, the delete takes three,
      // left is 1 and the file stays.
      int64_t left = -1;
      {
        Stmt del(db, kEmptyWriterFile);
        Stmt count(db, kCountWriterFile);
        if (del && count && sqlite3_bind_int64(del.s, 1, row) == SQLITE_OK && sqlite3_step(del.s) == SQLITE_DONE &&
            sqlite3_step(count.s) == SQLITE_ROW) {
          left = sqlite3_column_int64(count.s, 0);
        } else {
          PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(db),
                      "SQLitePersistentService_drop_writer_data_tables");
        }
      }
      // The inner scope has already finalized both statements; otherwise this close would be
      // refused and the files would be removed under an open connection.
      sqlite3_close(db);
      if (left == 0) {
        // In WAL mode SQLite keeps side files next to the database, so they go with it. Those
        // already gone make remove fail, which is ignored.
        for (const char *suffix : {"", "-wal", "-shm"}) (void)std::remove((path + suffix).c_str());
      }
    }
    // Anything but SQLITE_DONE means that some writers were not visited. Returning before the
    // DELETE keeps their rows, so a later call can still find the files.
    if (rc != SQLITE_DONE) {
      PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(svc->meta),
                  "SQLitePersistentService_drop_writer_data_tables");
      return dds_RETCODE_ERROR;
    }
  }
  Stmt drop(svc->meta, kDropDomainWriters);
  if (!drop || sqlite3_bind_int(drop.s, 1, svc->domain_id) != SQLITE_OK || sqlite3_step(drop.s) != SQLITE_DONE) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(svc->meta),
                "SQLitePersistentService_drop_writer_data_tables");
    return dds_RETCODE_ERROR;
  }
  return dds_RETCODE_OK;
}

dds_ReturnCode_t create_instance_storage(dds_PersistentService *self, const dds_PersistentEndpoint *e,
                                         dds_InstanceStorage **out) {
  if (self == nullptr || e == nullptr || out == nullptr || e->topic_name == nullptr || e->type_name == nullptr ||
      e->type == nullptr)
    return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  // Held for the whole registration and the opening of the storage, as both helpers use the
  // registry connection without locking it themselves.
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  return e->is_writer ? create_for_writer(svc, e, out) : create_for_reader(svc, e, out);
}

dds_ReturnCode_t create_readonly_bufferdriver(dds_PersistentService *self, uint32_t entity_id, const uint8_t guid[16],
                                              BufferDriver **out) {
  if (self == nullptr || guid == nullptr || out == nullptr) return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  std::lock_guard<std::recursive_mutex> lock(svc->mutex);
  Stmt st(svc->meta, kWriterByGuid);
  // The GUID names the stored writer whose rows are read; entity_id is only passed on to the new
  // driver.
  if (!st || sqlite3_bind_blob(st.s, 1, guid, 16, SQLITE_STATIC) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", sqlite3_errmsg(svc->meta),
                "SQLitePersistentService_create_readonly_bufferdriver");
    return dds_RETCODE_ERROR;
  }
  const int64_t row = sqlite3_column_int64(st.s, 0);
  const auto *topic = reinterpret_cast<const char *>(sqlite3_column_text(st.s, 1));
  const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(st.s, 2));
  const std::string path =
      store_path(svc->file_prefix, svc->domain_id, true, row, topic ? topic : "", type ? type : "");
  BufferDriver *driver = ReadOnlyDriver_create(svc->prefix, entity_id, path, row);
  if (driver == nullptr) return dds_RETCODE_ERROR;
  *out = driver;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t get_desc(dds_PersistentService *self, dds_PersistentServiceDesc *out) {
  if (self == nullptr || out == nullptr) return dds_RETCODE_BAD_PARAMETER;
  Service *svc = of(self);
  out->kind = dds_PERSISTENT_KIND_SQLITE;
  out->enable_reader = svc->enable_reader;
  out->enable_reader_bulk_insert = svc->enable_reader_bulk_insert;
  // Points into the service's own string without a copy, so the text may be used only while the
  // caller keeps the service alive.
  out->text = svc->file_prefix.c_str();
  return dds_RETCODE_OK;
}

// The entries are positional and must follow the member order of dds_PersistentServiceVtbl.
const dds_PersistentServiceVtbl kServiceVtbl = {
    acquire, release, get_writer_info, drop_writer_data_tables, create_instance_storage, create_readonly_bufferdriver,
    get_desc};

}  // namespace

// ---- Shared helpers --------------------------------------------------------------------

std::string store_path(const std::string &prefix, int32_t domain_id, bool writer, int64_t row_id,
                       const char *topic_name, const char *type_name) {
  // Room for the 32 digits and a terminator. The digits are derived from all the arguments after
  // the prefix, so whoever reopens a store has to pass the same values it was created with.
  char digits[33];
  store_digits(domain_id, writer, row_id, topic_name, type_name, digits);
  return prefix + digits;
}

int table_exists(sqlite3 *db, const char *table) {
  // The tbl_name column also matches the indexes of a table, which does no harm, since they exist
  // only along with it. No row means 0, and an error stays apart as -1 so that callers do not try
  // to create the table then.
  Stmt st(db, "SELECT * from sqlite_master WHERE tbl_name = ? LIMIT 1");
  if (!st || sqlite3_bind_text(st.s, 1, table, -1, SQLITE_STATIC) != SQLITE_OK) return -1;
  const int rc = sqlite3_step(st.s);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

sqlite3 *open_store(const std::string &path, bool writer, const char *who) {
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, OPEN_FLAGS, nullptr) == SQLITE_OK;
  if (ok) {
    (void)sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    (void)sqlite3_exec(db, "PRAGMA mmap_size = 134217728", nullptr, nullptr, nullptr);
    const char *table =
        writer ? "tb_korvodds_persistent_service_writer_data" : "tb_korvodds_persistent_service_reader_data";
    const int exists = table_exists(db, table);
    ok = exists == 1 || (exists == 0 && sqlite3_exec(db, writer ? kCreateWriterData : kCreateReaderData, nullptr,
                                                     nullptr, nullptr) == SQLITE_OK);
  }
  if (!ok) {
    PERSIST_LOG(GLOG_LEVEL_ERROR, "sqlite error: %s on %s", db != nullptr ? sqlite3_errmsg(db) : "out of memory", who);
    // The message is logged before this, as it belongs to the connection. Closing a null one is
    // harmless.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

dds_ReturnCode_t Service_create(dds_DomainParticipant *participant, const dds_PersistentServiceDesc *desc,
                                dds_PersistentService **out) {
  if (participant == nullptr || out == nullptr || desc == nullptr || desc->text == nullptr)
    return dds_RETCODE_BAD_PARAMETER;
  // The store names need room for the 32 digits after the prefix.
  if (std::strlen(desc->text) + 32 + std::strlen(META_FILE) >= PATH_MAX_BYTES) return dds_RETCODE_BAD_PARAMETER;
  const Host *h = host();
  int32_t domain_id = 0;
  uint8_t prefix[12] = {};
  if (h == nullptr || h->participant_info == nullptr || !h->participant_info(participant, &domain_id, prefix))
    return dds_RETCODE_BAD_PARAMETER;
  // SQLite started by the application first refuses the mode change
  // (SQLITE_MISUSE) and stays serialized, which is safe too.
  std::call_once(g_sqlite_config, [] { (void)sqlite3_config(SQLITE_CONFIG_MULTITHREAD); });
  auto *svc = new (std::nothrow) Service();
  if (svc == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  svc->head.vtbl = &kServiceVtbl;
  svc->participant = participant;
  svc->domain_id = domain_id;
  std::memcpy(svc->prefix, prefix, 12);
  svc->enable_reader = desc->enable_reader;
  svc->enable_reader_bulk_insert = desc->enable_reader_bulk_insert;
  try {
    // The copy may allocate, and the exception is turned into a return code here. No connection is
    // open yet, so a plain delete is enough.
    svc->file_prefix = desc->text;
  } catch (const std::bad_alloc &) {
    delete svc;
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  const std::string meta = svc->file_prefix + META_FILE;
  // The timeout is in milliseconds: a statement waits up to two minutes for another connection's
  // lock on the registry before it reports busy.
  bool ok = sqlite3_open_v2(meta.c_str(), &svc->meta, OPEN_FLAGS, nullptr) == SQLITE_OK &&
            sqlite3_busy_timeout(svc->meta, 120000) == SQLITE_OK;
  if (ok) (void)sqlite3_exec(svc->meta, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  static constexpr struct {
    const char *table;
    const char *definition;
  } kTables[] = {{"tb_korvodds_persistent_service_datawriter_qos", kCreateWriterQos},
                 {"tb_korvodds_persistent_service_type_info", kCreateTypeInfo},
                 {"tb_korvodds_persistent_service_topic", kCreateTopic},
                 {"tb_korvodds_persistent_service_reader", kCreateReader},
                 {"tb_korvodds_persistent_service_datawriter", kCreateWriter}};
  // Each table is created only when it is absent, so an existing registry keeps its rows. The
  // first failure stops the loop and leads to the clean-up below.
  for (const auto &t : kTables) {
    if (!ok) break;
    const int exists = table_exists(svc->meta, t.table);
    ok = exists == 1 || (exists == 0 && sqlite3_exec(svc->meta, t.definition, nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  if (!ok) {
    // The count starts at one, so this release is the last one and closes the connection as well
    // as freeing the service. out has not been written at this point.
    release(&svc->head);
    return dds_RETCODE_ERROR;
  }
  *out = &svc->head;
  return dds_RETCODE_OK;
}

}  // namespace korvo::persist::sqlite
