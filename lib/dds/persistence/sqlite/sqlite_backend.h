// The SQLite back end of the persistence service: one meta-data file with
// the shared tables, one file per persistent writer and reader.
//
// Threading: SQLite runs in multi-thread mode, so a connection is never used
// by two threads at once. The service's connection is used under its
// recursive mutex (get_writer_info included); every storage and read-only
// driver has a connection of its own, used under the storage's statement
// mutex (batched kinds), the reader cache's lock (the plain reader kind) or
// the writer history's lock (drivers).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "persistence_types.h"

struct BufferDriver;

namespace korvo::persist::sqlite {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE.
inline constexpr int OPEN_FLAGS = 0x40006;
inline constexpr const char *META_FILE = "persistent_service_meta_data";
inline constexpr size_t PATH_MAX_BYTES = 1024;

struct Service {
  dds_PersistentService head;
  const dds_DomainParticipant *participant;  // not owned; constant after create
  int32_t domain_id;                         // constant after create
  uint8_t prefix[12];                        // the participant's GUID prefix
  std::recursive_mutex mutex;                // guards meta
  sqlite3 *meta;
  std::string file_prefix;  // constant after create
  uint8_t enable_reader;
  uint8_t enable_reader_bulk_insert;
  std::atomic<int64_t> count{1};
};

dds_ReturnCode_t Service_create(dds_DomainParticipant *participant, const dds_PersistentServiceDesc *desc,
                                dds_PersistentService **out);

// The file of an endpoint's store: the prefix and the 32 digits.
std::string store_path(const std::string &prefix, int32_t domain_id, bool writer, int64_t row_id,
                       const char *topic_name, const char *type_name);

// Open (creating) an endpoint file in WAL mode and make sure its data table
// exists; null after "sqlite error: %s on %s" with `who`.
sqlite3 *open_store(const std::string &path, bool writer, const char *who);

// Whether a table exists in the connection's database (-1 on error).
int table_exists(sqlite3 *db, const char *table);

// The storages: null after their log line.
dds_InstanceStorage *WriterStorage_create(Service *service, const std::string &path, int64_t row_id,
                                          const dds_DurabilityServiceQosPolicy &retention);
dds_InstanceStorage *ReaderStorage_create(const std::string &path, int64_t row_id);
dds_InstanceStorage *ReaderBulkStorage_create(const std::string &path, int64_t row_id);

// The read-only driver over a writer's file: null after its log lines.
BufferDriver *ReadOnlyDriver_create(const uint8_t prefix[12], uint32_t entity_id, const std::string &path,
                                    int64_t row_id);

}  // namespace korvo::persist::sqlite
