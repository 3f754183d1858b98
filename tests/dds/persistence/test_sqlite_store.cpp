// The SQLite persistence service against real files: the service table, the
// store names and schema (checked with python's hashlib and the sqlite3
// program), the batching rules seen through the statement observer, the
// retry bound of a database that stays broken, and the read-only driver.
#include <gtest/gtest.h>
#include <korvodds/persistence.h>
#include <korvodds/typesupport.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "buffer.h"
#include "data.h"
#include "eventually.h"
#include "persistence_types.h"
#include "sqlite_backend.h"

namespace {

using namespace korvo::persist;
using korvo::test::eventually;

// The same bytes go into each sample's source prefix and into the GUIDs the read-only driver test
// builds, so a GUID made from them names a writer that this fake participant registered.
const uint8_t kPrefix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
int g_participant_token;
// Only the address counts. Nothing in this file looks behind the pointer; fake_participant_info
// just compares it.
auto *const kParticipant = reinterpret_cast<dds_DomainParticipant *>(&g_participant_token);

// The domain is 0 for the one known participant, which is why writer_file and reader_file also
// pass 0 when they work out a store's path.
bool fake_participant_info(const dds_DomainParticipant *p, int32_t *domain, uint8_t prefix[12]) {
  if (p != kParticipant) return false;
  *domain = 0;
  std::memcpy(prefix, kPrefix, 12);
  return true;
}
// The QoS blob of these tests: the retention policy's bytes.
void *fake_serialize(const dds_DataWriterQos *qos, uint32_t *length) {
  *length = sizeof qos->durability_service;
  // The block comes from malloc and passes to the caller. The length is already set here, so a
  // failed allocation shows only as a null result.
  void *bytes = std::malloc(*length);
  if (bytes != nullptr) std::memcpy(bytes, &qos->durability_service, *length);
  return bytes;
}
bool fake_deserialize(const void *bytes, uint32_t length, dds_DataWriterQos *out) {
  // The blob carries no header or version, so its exact size is the only check. On success only
  // durability_service is written and the other QoS fields keep what the caller had there.
  if (length != sizeof out->durability_service) return false;
  std::memcpy(&out->durability_service, bytes, length);
  return true;
}
// Positional initialisation: participant info, serialize, deserialize. The object has static
// lifetime, so the pointer given to install_host stays valid in every test.
const Host kHost = {fake_participant_info, fake_serialize, fake_deserialize};

// Runs the command through the shell and returns its standard output. The exit status is dropped:
// a tool that is missing or fails shows up as an empty or different string in the comparison that
// follows.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Strips the end only, because the command line tools finish their output with a newline. Leading
// blanks stay and would make a comparison fail.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What the observer saw: rows of each statement, whether it ran, and on
// which thread.
struct Seen {
  uint32_t rows;
  bool ok;
  std::thread::id thread;
};
// Statements run on the engine thread as well as on the inserting thread, so every access to
// g_seen takes this lock.
std::mutex g_seen_lock;
std::vector<Seen> g_seen;
// Called on the thread that ran the statement. The id taken here is what lets the batching tests
// tell a timer flush from a flush made inside insert.
void observer(void *, uint32_t rows, bool ok) {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  g_seen.push_back({rows, ok, std::this_thread::get_id()});
}
// Returns a copy, so a test can walk the list, or keep it as a snapshot, while the engine thread
// goes on adding entries.
std::vector<Seen> seen() {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  return g_seen;
}
void clear_seen() {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  g_seen.clear();
}

// Builds a record the caller owns and must hand to Data_free. The tests do so right after insert,
// even though the storage may still have the sample queued. The fill value lands in the first key
// hash byte only.
Data *sample(int64_t seq, uint8_t fill = 0) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  std::memcpy(d->source_prefix, kPrefix, 12);
  d->writer_id = 0x102;
  d->sample.sequence_number = seq;
  // Both timestamps grow with the sequence number: sequence 5 gives 1700000000000000005.
  d->timestamp = d->source_timestamp = 1700000000ull * 1000000000ull + uint64_t(seq);
  d->sample.lifespan_expiration = ~0ull;
  d->sample.key_hash[0] = fill;
  // Eight bytes: a 4-byte CDR encapsulation header, whose second byte 1 marks little-endian, then
  // the member v. The copy takes the first four bytes of seq, which on a little-endian host are
  // its low half, so sequence 5 carries v = 5.
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, 8));
  bytes[1] = 1;
  std::memcpy(bytes + 4, &seq, 4);
  return d;
}

// Gives each test its own directory, and with it its own metadata database, so endpoint rows count
// from 1 in every test. The service is made on first use, which lets a test choose its flags or
// work without one.
class SqliteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/korvo_persist_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The slash matters because the prefix is put directly in front of the file names, as with the
    // metadata file.
    prefix_ = dir_ + "/";
    install_host(&kHost);
    type_ = dds_TypeSupport_create("!a{(type=X,member=1)i(name=v)");
    ASSERT_NE(type_, nullptr);
    clear_seen();
    set_statement_observer(observer, nullptr);
  }
  void TearDown() override {
    // The observer goes first, so statements run during the release are not recorded. The service
    // goes before the type its endpoints were described with, and the directory goes last, once
    // the service has let go of its files.
    set_statement_observer(nullptr, nullptr);
    if (service_ != nullptr) service_->vtbl->release(service_);
    dds_TypeSupport_delete(type_);
    (void)run("rm -rf '" + dir_ + "'");
  }

  // The flags count only on the call that creates the service; later calls return the existing one
  // whatever they pass. A test that wants other flags must release service_ and set it to null
  // first, as ReaderRowsKeepTheirStates does.
  dds_PersistentService *service(uint8_t enable_reader = 1, uint8_t bulk = 1) {
    if (service_ == nullptr) {
      const dds_PersistentServiceDesc desc{dds_PERSISTENT_KIND_SQLITE, enable_reader, bulk, prefix_.c_str()};
      EXPECT_EQ(dds_PersistentService_create(kParticipant, &desc, &service_), dds_RETCODE_OK);
    }
    return service_;
  }

  // Each call registers a new row, even for an entity id used before, so the second writer of a
  // test stores into writer_file(2). With max_samples at -1 the number of kept samples is not
  // limited.
  dds_InstanceStorage *writer(uint32_t entity_id, int32_t max_samples = -1) {
    dds_DataWriterQos qos{};
    qos.durability_service.history_kind = dds_KEEP_LAST_HISTORY_QOS;
    qos.durability_service.max_samples = max_samples;
    const dds_PersistentEndpoint e{1, kParticipant, entity_id, "T", "X", type_, &qos, nullptr, 0};
    dds_InstanceStorage *s = nullptr;
    EXPECT_EQ(service()->vtbl->create_instance_storage(service(), &e, &s), dds_RETCODE_OK);
    return s;
  }

  // The user data carries the identity. Calling again with the same text finds the same row and
  // file, unlike writer(), and this is how tests reopen a store. The length leaves out the
  // terminating zero.
  dds_InstanceStorage *reader(const char *user_data) {
    const dds_PersistentEndpoint e{0,
                                   kParticipant,
                                   0x107,
                                   "T",
                                   "X",
                                   type_,
                                   nullptr,
                                   reinterpret_cast<const uint8_t *>(user_data),
                                   uint32_t(std::strlen(user_data))};
    dds_InstanceStorage *s = nullptr;
    EXPECT_EQ(service()->vtbl->create_instance_storage(service(), &e, &s), dds_RETCODE_OK);
    return s;
  }

  // The row is the endpoint's number in the metadata database. Topic and type must match the "T"
  // and "X" that writer() and reader() register, since they are part of the hashed name.
  std::string writer_file(int64_t row) { return sqlite::store_path(prefix_, 0, true, row, "T", "X"); }
  std::string reader_file(int64_t row) { return sqlite::store_path(prefix_, 0, false, row, "T", "X"); }
  // The SQL is wrapped in single quotes for the shell, so it must not contain one itself. The
  // query runs in another process and therefore sees only what has been committed.
  std::string query(const std::string &file, const std::string &sql) {
    return trim(run("sqlite3 '" + file + "' '" + sql + "'"));
  }

  // Both ends are included, and a range with from above to inserts nothing. A failed ASSERT leaves
  // only this helper, not the calling test.
  void insert_each(dds_InstanceStorage *s, int64_t from, int64_t to) {
    for (int64_t q = from; q <= to; ++q) {
      Data *d = sample(q);
      ASSERT_EQ(s->vtbl->insert(s, d), 0);
      Data_free(d);
    }
  }

  std::string dir_;
  std::string prefix_;
  dds_TypeSupport *type_ = nullptr;
  // Null means that TearDown has nothing to release. A test that drops the last reference itself
  // must set this back to null.
  dds_PersistentService *service_ = nullptr;
};

// ---- Service table ---------------------------------------------------------------------

TEST_F(SqliteStore, ServiceTable) {
  // A marker that is never dereferenced. Finding it unchanged after the refused calls shows that a
  // failed create leaves the output pointer alone.
  dds_PersistentService *out = reinterpret_cast<dds_PersistentService *>(0x1);
  dds_PersistentServiceDesc desc{0, 0, 0, prefix_.c_str()};
  EXPECT_EQ(dds_PersistentService_create(kParticipant, &desc, &out), dds_RETCODE_BAD_PARAMETER);
  // Kind 0 counts as a bad parameter, while a nonzero kind that is not known counts as
  // unsupported.
  desc.kind = 7;
  EXPECT_EQ(dds_PersistentService_create(kParticipant, &desc, &out), dds_RETCODE_UNSUPPORTED);
  EXPECT_EQ(out, reinterpret_cast<dds_PersistentService *>(0x1));
  // A prefix that leaves no room for the store names is refused.
  const std::string long_prefix(1000, 'p');
  desc = {dds_PERSISTENT_KIND_SQLITE, 0, 0, long_prefix.c_str()};
  EXPECT_EQ(dds_PersistentService_create(kParticipant, &desc, &out), dds_RETCODE_BAD_PARAMETER);

  dds_PersistentService *s = service(1, 0);
  dds_PersistentServiceDesc got{};
  ASSERT_EQ(s->vtbl->get_desc(s, &got), dds_RETCODE_OK);
  EXPECT_EQ(got.kind, dds_PERSISTENT_KIND_SQLITE);
  EXPECT_EQ(got.enable_reader, 1);
  EXPECT_EQ(got.enable_reader_bulk_insert, 0);
  EXPECT_STREQ(got.text, prefix_.c_str());
  EXPECT_EQ(s->vtbl->acquire(nullptr), -1);
  // Both calls return the new reference count. Create leaves it at 1, so two acquires give 2 and
  // 3, and three releases give 2, 1 and 0.
  EXPECT_EQ(s->vtbl->acquire(s), 2);
  EXPECT_EQ(s->vtbl->acquire(s), 3);
  EXPECT_EQ(s->vtbl->release(s), 2);
  EXPECT_EQ(s->vtbl->release(s), 1);
  EXPECT_EQ(s->vtbl->release(s), 0);  // freed here, once
  // Without this TearDown would release the freed service again.
  service_ = nullptr;
}

// ---- Names and identities --------------------------------------------------------------

TEST_F(SqliteStore, StoreNameIsTheMd5OfTheNamingRule) {
  // Room for 32 hex digits and the terminating zero.
  char digits[33];
  store_digits(0, true, 1, "T", "X", digits);
  EXPECT_STREQ(digits, "e09605206e8ad2712c99b6efbd3ba332");
  // Python builds the same input independently: the domain as four little-endian bytes, the word
  // for the endpoint kind, the row as four more bytes, then topic and type.
  const std::string python =
      trim(run("python3 -c 'import hashlib,struct;print(hashlib.md5(struct.pack(\"<i\",0)+b\"datawriter\"+"
               "struct.pack(\"<i\",1)+b\"T\"+b\"X\").hexdigest())'"));
  EXPECT_EQ(python, digits);
  // The second case changes every input. Topic and type are joined with no separator, so the hash
  // sees TopicType.
  store_digits(3, false, 7, "Topic", "Type", digits);
  const std::string reader =
      trim(run("python3 -c 'import hashlib,struct;print(hashlib.md5(struct.pack(\"<i\",3)+b\"datareader\"+"
               "struct.pack(\"<i\",7)+b\"TopicType\").hexdigest())'"));
  EXPECT_EQ(reader, digits);
}

TEST_F(SqliteStore, ReaderIdentityTable) {
  // The order of the keys is free, a blank before the value is dropped while one inside it stays,
  // and unknown parts are skipped. A missing namespace is fine but a missing name is not. The
  // nickname row catches a plain text search, which would find "name=" inside it.
  struct Row {
    const char *user_data;
    bool ok;
    const char *name;
    const char *name_space;
  } rows[] = {
      {"name=sensor;namespace=plant1", true, "sensor", "plant1"},
      {"namespace=plant1;name=sensor", true, "sensor", "plant1"},
      {"name= a b;x", true, "a b", ""},
      {"name=n", true, "n", ""},
      {"name=s1;namespace=plant1", true, "s1", "plant1"},
      {"", false, "", ""},
      {"namespace=p", false, "", ""},
      {"nickname=x", false, "", ""},
  };
  for (const Row &r : rows) {
    char name[IDENTITY_MAX + 1];
    char space[IDENTITY_MAX + 1];
    const bool ok = reader_identity(reinterpret_cast<const uint8_t *>(r.user_data), uint32_t(std::strlen(r.user_data)),
                                    name, space);
    EXPECT_EQ(ok, r.ok) << r.user_data;
    // The two output buffers are compared only for accepted rows; nothing is expected of them
    // after a refusal.
    if (!ok) continue;
    EXPECT_STREQ(name, r.name) << r.user_data;
    EXPECT_STREQ(space, r.name_space) << r.user_data;
  }
  // Too long for the field: no identity rather than a cut one.
  const std::string long_name = "name=" + std::string(256, 'n');
  char name[IDENTITY_MAX + 1];
  char space[IDENTITY_MAX + 1];
  EXPECT_FALSE(
      reader_identity(reinterpret_cast<const uint8_t *>(long_name.data()), uint32_t(long_name.size()), name, space));
}

// ---- Schema ------------------------------------------------------------------------------

TEST_F(SqliteStore, MetaDataSchemaAndWalMode) {
  // Creating the service is enough to set up the metadata database; no endpoint is registered
  // here.
  service();
  const std::string meta = prefix_ + "persistent_service_meta_data";
  // WAL mode is recorded in the database file, so a separate sqlite3 process can read it back.
  EXPECT_EQ(query(meta, "PRAGMA journal_mode"), "wal");
  const std::string schema = query(meta, ".schema");
  // The search text ends in a blank and a parenthesis. Without them the datawriter table would
  // already be found in the line that creates the datawriter_qos table.
  for (const char *table : {"tb_korvodds_persistent_service_datawriter_qos", "tb_korvodds_persistent_service_type_info",
                            "tb_korvodds_persistent_service_topic", "tb_korvodds_persistent_service_reader",
                            "tb_korvodds_persistent_service_datawriter"})
    EXPECT_NE(schema.find(std::string("CREATE TABLE ") + table + " ("), std::string::npos) << table;
  EXPECT_NE(schema.find("CREATE UNIQUE INDEX uni_domain_id_and_topic_id"), std::string::npos);
  EXPECT_NE(schema.find("CREATE INDEX idx_writer ON"), std::string::npos);
  // A second service over the same prefix finds the tables.
  dds_PersistentService *again = nullptr;
  const dds_PersistentServiceDesc desc{dds_PERSISTENT_KIND_SQLITE, 0, 0, prefix_.c_str()};
  ASSERT_EQ(dds_PersistentService_create(kParticipant, &desc, &again), dds_RETCODE_OK);
  again->vtbl->release(again);
  // The whole schema text is compared, so a table or index that the second service added, dropped
  // or changed would show.
  EXPECT_EQ(query(meta, ".schema"), schema);
}

// ---- Batching ------------------------------------------------------------------------------

TEST_F(SqliteStore, SingleSampleIsWrittenByTheEngineThread) {
  dds_InstanceStorage *w = writer(0x102);
  // One sample neither fills a batch nor is followed by a later insert, so only the timer can
  // write it.
  insert_each(w, 1, 1);
  ASSERT_TRUE(eventually([] { return !seen().empty(); }));
  const Seen first = seen()[0];
  EXPECT_EQ(first.rows, 1u);
  EXPECT_TRUE(first.ok);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(w->vtbl->destroy(w), 0);
  // Still one row after destroy: the sample already written is not written a second time.
  EXPECT_EQ(query(writer_file(1), "SELECT count(*) FROM tb_korvodds_persistent_service_writer_data"), "1");
}

// 150 samples inserted within 1 ms: the 150th insert writes them in its own
// thread. Attempts whose inserts took longer than 1 ms (a loaded machine)
// follow another rule and are tried again.
TEST_F(SqliteStore, FullBatchIsWrittenByTheInsertingThread) {
  // The same 150 samples leave a writer storage as one statement, but a reader storage with bulk
  // insert as two, 142 + 8 = 150 rows.
  struct Case {
    bool is_writer;
    std::vector<uint32_t> statements;
  } cases[] = {{false, {142, 8}}, {true, {150}}};
  // Sequences run on across attempts because a reader attempt reopens the same file, where earlier
  // attempts left their rows.
  int64_t seq = 1;
  for (const Case &c : cases) {
    bool done = false;
    for (int attempt = 0; attempt < 20 && !done; ++attempt) {
      dds_InstanceStorage *s = c.is_writer ? writer(0x102) : reader("name=r1;namespace=p");
      std::vector<Data *> batch;
      // The samples are built before the clock starts, so allocation does not use up the
      // millisecond.
      for (int i = 0; i < 150; ++i) batch.push_back(sample(seq++));
      clear_seen();
      // The 150th insert must come within 1 ms of the first.
      const auto start = std::chrono::steady_clock::now();
      // Inserts the first 149. The last one stands apart so that the time can be checked just
      // before it.
      for (size_t i = 0; i + 1 < batch.size(); ++i) ASSERT_EQ(s->vtbl->insert(s, batch[i]), 0);
      // The limit of 900 microseconds leaves about 100 for the 150th insert to arrive within the
      // millisecond.
      const bool quick = std::chrono::steady_clock::now() - start < std::chrono::microseconds(900);
      ASSERT_EQ(s->vtbl->insert(s, batch.back()), 0);
      // The snapshot is taken before destroy, which flushes too and would otherwise blur which
      // call wrote the rows.
      const std::vector<Seen> after = seen();
      for (Data *d : batch) Data_free(d);
      ASSERT_EQ(s->vtbl->destroy(s), 0);
      // A slow attempt is dropped only after its samples are freed and its storage is destroyed,
      // so the next attempt starts clean.
      if (!quick) continue;
      done = true;
      ASSERT_EQ(after.size(), c.statements.size());
      for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].rows, c.statements[i]);
        EXPECT_EQ(after[i].thread, std::this_thread::get_id());
      }
      // The timer was cancelled: nothing else ran.
      EXPECT_EQ(seen().size(), after.size());
    }
    EXPECT_TRUE(done) << "no attempt inserted 150 samples within 1 ms";
  }
}

TEST_F(SqliteStore, SampleAfterTwoMillisecondsFlushesAtOnce) {
  bool done = false;
  for (int attempt = 0; attempt < 20 && !done; ++attempt) {
    dds_InstanceStorage *w = writer(0x102);
    clear_seen();
    const auto start = std::chrono::steady_clock::now();
    // Each attempt uses its own pair of sequences: 1 and 2, then 3 and 4.
    insert_each(w, 2 * attempt + 1, 2 * attempt + 1);
    // sleep_for waits at least this long, so the second insert always comes 2 ms or more after the
    // first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    insert_each(w, 2 * attempt + 2, 2 * attempt + 2);
    // Beyond 80 ms the timer might have written the first sample by itself, so such an attempt
    // proves nothing and is repeated.
    const bool in_time = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(80);
    const std::vector<Seen> after = seen();
    EXPECT_EQ(w->vtbl->destroy(w), 0);
    if (!in_time) continue;
    done = true;
    // One statement holding both samples, run by this thread: the second insert took the waiting
    // first sample along.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rows, 2u);
    EXPECT_EQ(after[0].thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(done);
}

TEST_F(SqliteStore, KeepLastRetentionTrimsToTheHighestSequences) {
  // Of 25 samples a limit of 10 keeps 16 to 25, hence the lowest is 25 - 10 + 1 = 16. With -1 all
  // 25 stay.
  struct Case {
    int32_t max_samples;
    const char *count;
    const char *lowest;
  } cases[] = {{10, "10", "16"}, {-1, "25", "1"}};
  int64_t row = 0;
  for (const Case &c : cases) {
    dds_InstanceStorage *w = writer(0x102, c.max_samples);
    // Each writer() call registers a new row, so the first case is checked in file 1 and the
    // second in file 2.
    ++row;
    insert_each(w, 1, 25);
    ASSERT_EQ(w->vtbl->destroy(w), 0);
    EXPECT_EQ(query(writer_file(row), "SELECT count(*) FROM tb_korvodds_persistent_service_writer_data"), c.count);
    EXPECT_EQ(query(writer_file(row), "SELECT min(sender_sequence) FROM tb_korvodds_persistent_service_writer_data"),
              c.lowest);
  }
}

// Another connection holds the write lock: the statement fails, its samples
// stay at the front of the queue in order, and a later try writes them.
TEST_F(SqliteStore, FailedStatementRequeuesInOrder) {
  dds_InstanceStorage *w = writer(0x102);
  sqlite3 *blocker = nullptr;
  ASSERT_EQ(sqlite3_open(writer_file(1).c_str(), &blocker), SQLITE_OK);
  // An exclusive transaction takes the write lock now rather than at its first write, so the lock
  // is held before the first sample is inserted.
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  insert_each(w, 1, 3);
  // The lock is kept until at least one statement has failed; released sooner, it might let the
  // first try succeed and leave the requeue untested.
  ASSERT_TRUE(eventually([] {
    for (const Seen &s : seen())
      if (!s.ok) return true;
    return false;
  }));
  ASSERT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(blocker);
  // Sample 4 joins the queue behind the three that failed. Destroy then flushes whatever is still
  // waiting.
  insert_each(w, 4, 4);
  ASSERT_EQ(w->vtbl->destroy(w), 0);
  // Sorting by _id gives the order in which rows were written. Sorting by sequence would hide
  // samples that were requeued in the wrong order.
  EXPECT_EQ(query(writer_file(1),
                  "SELECT group_concat(sender_sequence) FROM (SELECT sender_sequence FROM "
                  "tb_korvodds_persistent_service_writer_data ORDER BY _id)"),
            "1,2,3,4");
}

TEST_F(SqliteStore, DestroyWritesWhatIsQueued) {
  dds_InstanceStorage *r = reader("name=r1");
  insert_each(r, 1, 5);
  // Nothing waits for the timer here, so destroy itself has to write the five samples before the
  // query runs.
  ASSERT_EQ(r->vtbl->destroy(r), 0);
  EXPECT_EQ(query(reader_file(1), "SELECT count(*) FROM tb_korvodds_persistent_service_reader_data"), "5");
}

// A database that stays locked: every call that must flush first comes back
// with an error within the retry bound, and the samples are given up.
TEST_F(SqliteStore, BrokenDatabaseIsGivenUpWithinTheBound) {
  dds_InstanceStorage *r = reader("name=r1");
  sqlite3 *blocker = nullptr;
  ASSERT_EQ(sqlite3_open(reader_file(1).c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  int64_t seq = 1;
  // Every round inserts a fresh sample first, so each operation finds something it must flush.
  // Destroy comes last because it ends the storage even though it returns an error.
  for (int op = 0; op < 4; ++op) {
    Data *d = sample(seq++);
    ASSERT_EQ(r->vtbl->insert(r, d), 0);
    const auto start = std::chrono::steady_clock::now();
    int32_t rc = 0;
    switch (op) {
      case 0:
        rc = r->vtbl->update(r, d);
        break;
      case 1:
        rc = r->vtbl->remove(r, d);
        break;
      case 2:
        // select hands each record over to the callback, which has to free it. Returning 1 lets
        // the walk go on.
        rc = r->vtbl->select(
            r, [](void *, Data *x) { return (Data_free(x), 1); }, nullptr);
        break;
      default:
        rc = r->vtbl->destroy(r);
        r = nullptr;
        break;
    }
    EXPECT_EQ(rc, -1) << op;
    // The bound is well under a second; this limit only catches a caller
    // that waits for the database for good.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << op;
    // The test's own reference is freed in every round, also after the storage has given the
    // sample up.
    Data_free(d);
  }
  sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
}

// Insert, update, take and read back through a reader storage of each kind.
TEST_F(SqliteStore, ReaderRowsKeepTheirStates) {
  for (uint8_t bulk : {0, 1}) {
    // service() ignores its flags once a service exists, so the old one is released before the
    // other bulk setting is asked for.
    if (service_ != nullptr) service_->vtbl->release(service_);
    service_ = nullptr;
    service(1, bulk);
    // Separate names give separate stores, so the second round does not read the rows of the
    // first.
    const std::string identity = bulk ? "name=bulk" : "name=plain";
    dds_InstanceStorage *r = reader(identity.c_str());
    std::vector<Data *> kept;
    for (int64_t q = 1; q <= 4; ++q) {
      // Sequence 2 gets the fill value 0 and the others get 7, so one row takes the path for an
      // empty key hash.
      Data *d = sample(q, q == 2 ? 0 : 7);
      ASSERT_EQ(r->vtbl->insert(r, d), 0);
      kept.push_back(d);
    }
    // The states are changed in the record and reach the file through update. kept[2], removed
    // below, is sequence 3.
    kept[0]->sample.sample_state = DATA_SAMPLE_READ;
    kept[0]->sample.view_state = DATA_VIEW_NOT_NEW;
    EXPECT_EQ(r->vtbl->update(r, kept[0]), 0);
    EXPECT_EQ(r->vtbl->remove(r, kept[2]), 0);
    ASSERT_EQ(r->vtbl->destroy(r), 0);
    // The same identity opens the same file again, so what select returns comes from disk and not
    // from the storage just destroyed.
    r = reader(identity.c_str());
    std::vector<Data *> back;
    ASSERT_EQ(r->vtbl->select(
                  r, [](void *c, Data *x) { return (static_cast<std::vector<Data *> *>(c)->push_back(x), 1); }, &back),
              0);
    // Four inserted and one removed leave sequences 1, 2 and 4, in that order. The records now
    // belong to this test, which frees them at the end of the round.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->sample.sequence_number, 1);
    EXPECT_EQ(back[0]->sample.sample_state, DATA_SAMPLE_READ);
    EXPECT_EQ(back[0]->sample.view_state, DATA_VIEW_NOT_NEW);
    EXPECT_EQ(back[1]->sample.sequence_number, 2);
    EXPECT_EQ(back[1]->sample.sample_state, DATA_SAMPLE_NOT_READ);
    EXPECT_EQ(back[1]->sample.key_hash[0], 0);  // stored as NULL, read back as zero
    EXPECT_EQ(back[2]->sample.sequence_number, 4);
    EXPECT_EQ(std::memcmp(back[2]->source_prefix, kPrefix, 12), 0);
    EXPECT_EQ(back[2]->writer_id, 0x102u);
    for (Data *d : back) Data_free(d);
    for (Data *d : kept) Data_free(d);
    ASSERT_EQ(r->vtbl->destroy(r), 0);
  }
}

// The threads of this process.
size_t thread_count() {
  // Linux lists one entry per thread in this directory. The pid is put into the command beforehand
  // because the shell and ls run as processes of their own.
  return size_t(std::atoi(trim(run("ls /proc/" + std::to_string(getpid()) + "/task | wc -l")).c_str()));
}

// Many storages made, fed every millisecond and destroyed, some of them
// just as their batch's timer flush comes due; the engine thread ends with
// the last one (run under ThreadSanitizer too).
TEST_F(SqliteStore, StressCreateInsertDestroy) {
  service();
  // Counted after the service exists, so any thread the service itself keeps is part of the
  // baseline.
  const size_t baseline = thread_count();
  int64_t seq = 1;
  const std::string path = reader_file(1);
  for (int c = 0; c < 1000; ++c) {
    // One file reopened every cycle, without registering the reader again.
    dds_InstanceStorage *w = sqlite::ReaderBulkStorage_create(path, 1);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 2; ++i) {
      insert_each(w, seq, seq);
      ++seq;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every fiftieth waits for its timer, to destroy while the flush runs.
    if (c % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(97000 + 250 * (c / 50)));
    ASSERT_EQ(w->vtbl->destroy(w), 0);
  }
  // Polled because the engine thread may still be winding down when the last destroy returns.
  EXPECT_TRUE(eventually([&] { return thread_count() == baseline; })) << thread_count() << " vs " << baseline;
}

// The domain's stored writers are forgotten and their emptied files go; a
// writer whose file is already gone is not given an empty one.
TEST_F(SqliteStore, DropWriterDataTables) {
  for (uint32_t id : {0x102u, 0x202u, 0x302u}) {
    dds_InstanceStorage *w = writer(id);
    insert_each(w, 1, 3);
    ASSERT_EQ(w->vtbl->destroy(w), 0);
  }
  // Row 3 loses its file before the drop, so the loop below also checks that the drop does not
  // create it again.
  ASSERT_EQ(std::remove(writer_file(3).c_str()), 0);
  dds_PersistentService *s = service();
  ASSERT_EQ(s->vtbl->drop_writer_data_tables(s), dds_RETCODE_OK);
  for (int64_t row = 1; row <= 3; ++row) EXPECT_NE(access(writer_file(row).c_str(), F_OK), 0) << row;
  EXPECT_EQ(
      query(prefix_ + "persistent_service_meta_data", "SELECT count(*) FROM tb_korvodds_persistent_service_datawriter"),
      "0");
  // Nothing left to drop.
  EXPECT_EQ(s->vtbl->drop_writer_data_tables(s), dds_RETCODE_OK);
}

// ---- Read-only driver ------------------------------------------------------------------------

TEST_F(SqliteStore, ReadOnlyDriverTable) {
  // The stored writer's GUID is the lookup key. The other entity id given to create is the one the
  // returned records carry.
  uint8_t guid[16];
  // Writer 1: 1 to 10 without 4.
  {
    dds_InstanceStorage *w = writer(0x102);
    insert_each(w, 1, 3);
    insert_each(w, 5, 10);
    ASSERT_EQ(w->vtbl->destroy(w), 0);
  }
  endpoint_guid(kPrefix, 0x102, guid);
  dds_PersistentService *s = service();
  BufferDriver *d = nullptr;
  ASSERT_EQ(s->vtbl->create_readonly_bufferdriver(s, 0x202, guid, &d), dds_RETCODE_OK);
  EXPECT_EQ(d->seq_first, 0u);
  EXPECT_EQ(d->seq_last, 10u);
  // Nine rows are stored, yet last and capacity are both 10: the missing sequence 4 is not
  // subtracted.
  EXPECT_EQ(d->capacity, 10u);
  Data *out[1024];
  // Ten records come back for nine rows. Sequence 4, at index 3, is filled with a record that has
  // no data, so positions still match sequences. The records belong to the driver and are not
  // freed here.
  ASSERT_EQ(d->sample_get_by_seq(d, out, 20, 1, 10), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i]->sample.sequence_number, i + 1);
    EXPECT_EQ(out[i]->writer_id, 0x202u);
    EXPECT_EQ(Data_has_data(out[i]), i != 3) << i;
  }
  // A second call frees the first call's records (LeakSanitizer would tell).
  ASSERT_EQ(d->sample_get_by_seq(d, out, 2, 5, 10), 2u);
  EXPECT_EQ(out[0]->sample.sequence_number, 5);
  EXPECT_EQ(d->sample_get_by_keyhash(d, out, 4, guid), 0u);
  d->destroy(d);

  // Writer 2 (entity 0x302): 2 and 5.
  {
    dds_InstanceStorage *w = writer(0x302);
    insert_each(w, 2, 2);
    insert_each(w, 5, 5);
    ASSERT_EQ(w->vtbl->destroy(w), 0);
  }
  endpoint_guid(kPrefix, 0x302, guid);
  ASSERT_EQ(s->vtbl->create_readonly_bufferdriver(s, 0x402, guid, &d), dds_RETCODE_OK);
  uint32_t bits[8] = {};
  uint64_t first = 1;
  uint64_t last = 8;
  d->bitmap_gap(d, bits, 8, &first, &last);
  // Of the range 1 to 8 with 2 and 5 stored, the call narrows the bounds to the first gap between
  // stored samples: first is the stored 2 and last is 4, just before the stored 5. Bit 0 is the
  // top bit of the word and stands for first.
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(last, 4u);
  EXPECT_EQ(bits[0], 0x60000000u);  // bits 1 and 2: sequences 3 and 4
  // A range without stored sequences: every bit.
  first = 6;
  last = 9;
  // Cleared so that bits left from the call before cannot pass for a result of this one.
  bits[0] = 0;
  d->bitmap_gap(d, bits, 8, &first, &last);
  EXPECT_EQ(bits[0], 0xffffffffu);
  d->destroy(d);

  // Writer 3 (entity 0x502): 600 samples; a page gives at most 512.
  {
    dds_InstanceStorage *w = writer(0x502);
    insert_each(w, 1, 600);
    ASSERT_EQ(w->vtbl->destroy(w), 0);
  }
  endpoint_guid(kPrefix, 0x502, guid);
  ASSERT_EQ(s->vtbl->create_readonly_bufferdriver(s, 0x602, guid, &d), dds_RETCODE_OK);
  // The caller has room for 1000 records and asks for 600, so the page limit alone cuts the result
  // to 512.
  EXPECT_EQ(d->sample_get_by_seq(d, out, 1000, 1, 600), 512u);
  d->destroy(d);

  // A file that cannot be opened gives no driver.
  EXPECT_EQ(sqlite::ReadOnlyDriver_create(kPrefix, 0x702, dir_ + "/missing/dir/file", 1), nullptr);
  // No writer with this id was ever registered, so the lookup itself fails.
  endpoint_guid(kPrefix, 0x999, guid);
  EXPECT_EQ(s->vtbl->create_readonly_bufferdriver(s, 0x702, guid, &d), dds_RETCODE_ERROR);
}

}  // namespace
