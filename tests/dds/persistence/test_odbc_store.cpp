// The ODBC persistence service against real PostgreSQL and MariaDB servers,
// started once for this program (in its own network namespace) on
// 127.0.0.1 and removed at its end. What was stored is read back with psql
// and mariadb, not through the library.
#include <gtest/gtest.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/persistence.h>
#include <korvodds/typesupport.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "buffer.h"
#include "child_process.h"
#include "data.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "pcap_capture.h"
#include "odbc_backend.h"
#include "persistence_types.h"
#include "ref_core.h"

namespace {

using namespace korvo::persist;

// Every record from sample() carries this prefix and the fake participant reports it too, so
// endpoint_guid(kPrefix, id) yields the identity under which a stored writer is looked up again.
const uint8_t kPrefix[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Only the address matters: it gives a unique non-null value to pass as a participant. The fakes
// compare the pointer and do not look behind it.
int g_participant_token;
auto *const kParticipant = reinterpret_cast<dds_DomainParticipant *>(&g_participant_token);

// Answers for the token participant only, in domain 0. For another pointer it returns false and
// leaves both outputs untouched.
bool fake_participant_info(const dds_DomainParticipant *p, int32_t *domain, uint8_t prefix[12]) {
  if (p != kParticipant) return false;
  *domain = 0;
  std::memcpy(prefix, kPrefix, 12);
  return true;
}
// The QoS blob of these tests: the retention policy's bytes, then
// g_qos_padding bytes of noise (a large QoS).
uint32_t g_qos_padding = 0;
// Returns a malloc'ed buffer that passes to the caller, or null when memory runs out; *length is
// already set by then. With g_qos_padding at 0 the blob is just the raw bytes of
// durability_service.
void *fake_serialize(const dds_DataWriterQos *qos, uint32_t *length) {
  const uint32_t head = sizeof qos->durability_service;
  *length = head + g_qos_padding;
  auto *bytes = static_cast<uint8_t *>(std::malloc(*length));
  if (bytes == nullptr) return nullptr;
  std::memcpy(bytes, &qos->durability_service, head);
  // The shift term makes each run of 256 bytes differ from the one before: byte 0 is 0 while byte
  // 256 is 1, because 256 * 131 wraps to 0 and i >> 8 adds 1. A blob with swapped or repeated
  // blocks would therefore not compare equal.
  for (uint32_t i = 0; i < g_qos_padding; ++i) bytes[head + i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return bytes;
}
// A longer blob is accepted because the padding follows the policy bytes and is ignored. Only
// durability_service is filled in; the other fields of *out keep what the caller put there.
bool fake_deserialize(const void *bytes, uint32_t length, dds_DataWriterQos *out) {
  if (length < sizeof out->durability_service) return false;
  std::memcpy(&out->durability_service, bytes, sizeof out->durability_service);
  return true;
}
// SetUp installs these three functions, which lets the storage tests run the service with the
// token instead of a real participant.
const Host kHost = {fake_participant_info, fake_serialize, fake_deserialize};

// Runs a shell command and returns what it printed, less trailing newlines and blanks, so a
// one-row answer compares directly with a literal. The exit status is dropped, and a failed popen
// looks the same as a command that printed nothing.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Set once by Servers::SetUp and read by the helpers that find the env files and call the script.
// Empty means that no directory was made, which TearDown checks.
std::string g_dir;
std::string g_script = KORVO_ODBC_SERVERS_SCRIPT;

// Returns the rest of the first line that begins with key and '='. Including the '=' in the match
// keeps PORT from matching a longer name such as PORTS. A missing file or key gives an empty
// string, and the file is read again on each call.
std::string env_value(const std::string &file, const std::string &key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Both servers for the whole program; stopped and removed at its end, also
// when a test fails.
class Servers : public ::testing::Environment {
 public:
  // mkdtemp writes the final name into pattern, which is why it is a local array and not a string
  // literal. The script also receives this process's id.
  void SetUp() override {
    char pattern[] = "/tmp/korvo_odbc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Recorded before the script runs, so that TearDown also stops and removes what a start that
    // failed halfway has left.
    g_dir = pattern;
    ASSERT_EQ(std::system(("bash " + g_script + " start " + g_dir + " " + std::to_string(getpid())).c_str()), 0)
        << "the database servers did not start";
  }
  void TearDown() override {
    if (!g_dir.empty()) (void)std::system(("bash " + g_script + " stop " + g_dir).c_str());
  }
};

// env does two jobs: it is the stem of the file with the server's port and password (pg gives
// pg.env), and the prefix of the script's commands (pg gives pg-kill and pg-start). name becomes
// the suffix of the test names.
struct Server {
  const char *name;
  const char *env;
  odbc::Dialect dialect;
};
const Server kServers[] = {{"PostgreSQL", "pg", odbc::DIALECT_POSTGRESQL}, {"MariaDB", "my", odbc::DIALECT_MYSQL}};

std::string password(const Server &s) {
  return env_value(g_dir + "/" + s.env + ".env", "PASSWORD");
}

// Builds the string from the port and password the script wrote. ByteaAsLongVarBinary makes the
// PostgreSQL driver present bytea columns as long binary data, the form in which payloads can be
// sent in pieces.
std::string connect_string(const Server &s) {
  const std::string file = g_dir + "/" + s.env + ".env";
  const std::string port = env_value(file, "PORT");
  if (s.dialect == odbc::DIALECT_POSTGRESQL)
    return "Driver={PostgreSQL ANSI};Server=127.0.0.1;Port=" + port + ";Database=korvo;Uid=korvo;Pwd=" + password(s) +
           ";ByteaAsLongVarBinary=1;";
  return "Driver={MariaDB Unicode};Server=127.0.0.1;Port=" + port + ";Database=korvo;Uid=korvo;Pwd=" + password(s) +
         ";";
}

// A query through the server's own client; rows on lines, columns by '|'.
std::string sql(const Server &s, const std::string &query) {
  // The query ends up between double quotes in a shell command, so it may contain single quotes
  // but no double quotes, dollar signs or backticks. Error text from the client is part of the
  // result, so a failed query shows up in the comparison.
  const std::string file = g_dir + "/" + s.env + ".env";
  const std::string port = env_value(file, "PORT");
  // The options switch off the startup file, notices, headers and alignment, which leaves bare
  // rows with '|' between the columns. The password goes through the environment so that psql does
  // not prompt for it.
  if (s.dialect == odbc::DIALECT_POSTGRESQL)
    return run("PGPASSWORD=" + password(s) + " psql -X -q -t -A -h 127.0.0.1 -p " + port + " -U korvo -d korvo -c \"" +
               query + "\" 2>&1");
  // The batch client separates columns with tabs, which tr turns into '|' so that one expected
  // string can serve both servers. The session runs in UTC, so time columns are not shifted by the
  // server's zone.
  return run("MYSQL_PWD=" + password(s) + " mariadb --no-defaults -N -B -h 127.0.0.1 -P " + port +
             " -u korvo korvo -e \"SET time_zone = '+00:00'; " + query + "\" 2>&1 | tr '\\t' '|'");
}

// Builds a record as if received from writer 0x102. The caller owns it and gives it back with
// Data_free. The payload depends on seq, for example 1, 8, 15 and so on for seq 1, so samples with
// neighbouring numbers cannot be mistaken for each other.
Data *sample(int64_t seq, uint8_t fill = 0, size_t size = 8) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  std::memcpy(d->source_prefix, kPrefix, 12);
  d->writer_id = 0x102;
  d->sample.sequence_number = seq;
  // Times are whole seconds, the resolution in which the store keeps them: seq 1 gives 1700000001
  // s. The modulo keeps the offset under 1000 s, even for sequence numbers above 2^31.
  d->timestamp = d->source_timestamp = 1700000000ull * 1000000000ull + uint64_t(seq % 1000) * 1000000000ull;
  d->sample.lifespan_expiration = ~0ull;
  d->sample.key_hash[0] = fill;
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, size));
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seq);
  return d;
}

// The sizes are compared first, so memcmp runs only over a length that both payloads have.
bool same_payload(Data *a, Data *b) {
  return Data_get_serialized_size(a) == Data_get_serialized_size(b) &&
         std::memcmp(Data_get_serialized_data(a), Data_get_serialized_data(b), Data_get_serialized_size(a)) == 0;
}

// The callback for select: context is the vector to fill. The tests free each collected record
// themselves, so the vector takes over the reference. Returning 1 lets select go on to the next
// row.
int collect(void *context, Data *record) {
  static_cast<std::vector<Data *> *>(context)->push_back(record);
  return 1;
}

// Each test runs once per server on a freshly emptied database. Services made through service()
// are released by TearDown, whereas the storages from writer() and reader() have to be destroyed
// by the test itself.
class OdbcStore : public ::testing::TestWithParam<Server> {
 protected:
  // Recreating the schema or database also restarts the row ids. The first writer or reader a test
  // registers therefore gets id 1, which writer_table(1) and reader_table(1) count on.
  void SetUp() override {
    install_host(&kHost);
    type_ = dds_TypeSupport_create("!a{(type=X,member=1)i(name=v)");
    ASSERT_NE(type_, nullptr);
    connect_ = connect_string(GetParam());
    // Each test starts from an empty database.
    const std::string drop_all = GetParam().dialect == odbc::DIALECT_POSTGRESQL
                                     ? "DROP SCHEMA public CASCADE; CREATE SCHEMA public;"
                                     : "SET FOREIGN_KEY_CHECKS=0; DROP DATABASE korvo; CREATE DATABASE korvo;";
    (void)sql(GetParam(), drop_all);
  }
  void TearDown() override {
    // Services go first and the type last, because the endpoints registered with them were
    // described with type_.
    for (dds_PersistentService *s : services_) s->vtbl->release(s);
    dds_TypeSupport_delete(type_);
  }

  // A failure is recorded without stopping the test, and null is returned, so callers assert on
  // the result. A created service is remembered in services_, and a test that releases it early
  // must also clear that list.
  dds_PersistentService *service(uint8_t enable_reader = 1, uint8_t bulk = 0) {
    const dds_PersistentServiceDesc desc{dds_PERSISTENT_KIND_ODBC, enable_reader, bulk, connect_.c_str()};
    dds_PersistentService *s = nullptr;
    EXPECT_EQ(dds_PersistentService_create(kParticipant, &desc, &s), dds_RETCODE_OK);
    if (s != nullptr) services_.push_back(s);
    return s;
  }

  // A negative max_samples means KEEP_ALL; otherwise the store keeps the last max_samples, for
  // example 10. The QoS and the endpoint description are locals and exist only until
  // create_instance_storage returns.
  dds_InstanceStorage *writer(dds_PersistentService *svc, uint32_t entity_id, int32_t max_samples = -1) {
    dds_DataWriterQos qos{};
    qos.durability_service.history_kind = max_samples < 0 ? dds_KEEP_ALL_HISTORY_QOS : dds_KEEP_LAST_HISTORY_QOS;
    qos.durability_service.max_samples = max_samples;
    const dds_PersistentEndpoint e{1, kParticipant, entity_id, "T", "X", type_, &qos, nullptr, 0};
    dds_InstanceStorage *s = nullptr;
    EXPECT_EQ(svc->vtbl->create_instance_storage(svc, &e, &s), dds_RETCODE_OK);
    return s;
  }

  // The user data text is the reader's identity: a second call with the same text reopens the rows
  // stored by the first. Its length is passed without the terminating zero, and a reader passes no
  // writer QoS.
  dds_InstanceStorage *reader(dds_PersistentService *svc, const char *user_data) {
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
    EXPECT_EQ(svc->vtbl->create_instance_storage(svc, &e, &s), dds_RETCODE_OK);
    return s;
  }

  // The table name is derived from the domain, the kind of endpoint, its row id in the shared
  // table, and the topic and type names. A test that knows the row id can therefore query the
  // table directly.
  std::string writer_table(int64_t row) { return odbc::table_name(0, true, row, "T", "X"); }
  std::string reader_table(int64_t row) { return odbc::table_name(0, false, row, "T", "X"); }

  dds_TypeSupport *type_ = nullptr;
  std::string connect_;
  std::vector<dds_PersistentService *> services_;
};

TEST_P(OdbcStore, DialectAndSharedTablesCreatedOnce) {
  dds_PersistentService *a = service();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(odbc::Env_current() != nullptr ? reinterpret_cast<odbc::Service *>(a)->conn.dialect : 0,
            GetParam().dialect);
  dds_PersistentServiceDesc desc{};
  ASSERT_EQ(a->vtbl->get_desc(a, &desc), dds_RETCODE_OK);
  EXPECT_EQ(desc.kind, dds_PERSISTENT_KIND_ODBC);
  EXPECT_EQ(std::string(desc.text), connect_);
  const std::string count_tables =
      GetParam().dialect == odbc::DIALECT_POSTGRESQL
          ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name "
            "LIKE 'tb_korvodds_%'"
          : "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE "
            "'tb_korvodds_%'";
  // Only the service exists at this point, so these five are the shared tables and no endpoint has
  // added its own yet. The same count after the second service shows that it did not create them
  // again.
  EXPECT_EQ(sql(GetParam(), count_tables), "5");
  // A second service finds the tables and shares the environment.
  odbc::Env *env = odbc::Env_current();
  dds_PersistentService *b = service();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(odbc::Env_current(), env);
  EXPECT_EQ(sql(GetParam(), count_tables), "5");
  // The driver manager is mapped once.
  std::set<std::string> mapped;
  // The maps file has one line per mapped segment, so a single library appears several times.
  // Collecting the text after the last blank, the path, in a set leaves one entry per distinct
  // file.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int mappings = 0;
  while (std::getline(maps, line)) {
    if (line.find("libodbc.so") != std::string::npos) {
      mapped.insert(line.substr(line.rfind(' ') + 1));
      ++mappings;
    }
  }
  EXPECT_EQ(mapped.size(), 1u);
  // Releasing both frees the environment; a third service binds a new one.
  for (dds_PersistentService *s : services_) s->vtbl->release(s);
  // The services have just been released by hand; without this, TearDown would release them a
  // second time.
  services_.clear();
  EXPECT_EQ(odbc::Env_current(), nullptr);
  ASSERT_NE(service(), nullptr);
  EXPECT_NE(odbc::Env_current(), nullptr);
}

TEST_P(OdbcStore, WriterHistoryAbove2To31StoredAndReplayedExact) {
  dds_PersistentService *svc = service();
  ASSERT_NE(svc, nullptr);
  dds_InstanceStorage *w = writer(svc, 0x102);
  ASSERT_NE(w, nullptr);
  // The first number is 2147483653, just beyond what a signed 32-bit integer holds, so a column,
  // parameter or cast that is too narrow anywhere on the way would change it.
  const int64_t base = (int64_t{1} << 31) + 5;
  std::vector<Data *> written;
  for (int64_t i = 0; i < 40; ++i) {
    written.push_back(sample(base + i, static_cast<uint8_t>(i + 1)));
    ASSERT_EQ(w->vtbl->insert(w, written.back()), 0);
  }
  // Inserts may still be queued. Destroying the storage writes them out, so the count through the
  // server's own client has to come after this.
  ASSERT_EQ(w->vtbl->destroy(w), 0);
  const std::string table = writer_table(1);
  EXPECT_EQ(sql(GetParam(), "SELECT count(*), min(sender_sequence), max(sender_sequence) FROM " + table),
            "40|" + std::to_string(base) + "|" + std::to_string(base + 39));
  // Served again through the read-only driver.
  uint8_t guid[16];
  // The storage is already gone; the driver finds the stored history by this GUID alone, made from
  // the same prefix and entity id the writer registered with.
  endpoint_guid(kPrefix, 0x102, guid);
  BufferDriver *driver = nullptr;
  ASSERT_EQ(svc->vtbl->create_readonly_bufferdriver(svc, 0x555, guid, &driver), dds_RETCODE_OK);
  // The lower bound is one below the first stored number, 2147483652 for a first sample of
  // 2147483653, while seq_last is the number of the last sample itself.
  EXPECT_EQ(driver->seq_first, uint64_t(base - 1));
  EXPECT_EQ(driver->seq_last, uint64_t(base + 39));
  Data *out[64] = {};
  ASSERT_EQ(driver->sample_get_by_seq(driver, out, 64, uint64_t(base), uint64_t(base + 39)), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(out[i]->sample.sequence_number, base + i);
    EXPECT_EQ(out[i]->sample.key_hash[0], uint8_t(i + 1));
    EXPECT_TRUE(same_payload(out[i], written[size_t(i)]));
    // Replayed samples carry the entity id given to the driver, not the 0x102 they were written
    // under.
    EXPECT_EQ(out[i]->writer_id, 0x555u);
  }
  driver->destroy(driver);
  for (Data *d : written) Data_free(d);
  // drop_writer_data_tables forgets the domain's writers.
  EXPECT_EQ(svc->vtbl->drop_writer_data_tables(svc), dds_RETCODE_OK);
  EXPECT_EQ(sql(GetParam(), "SELECT count(*) FROM tb_korvodds_persistent_service_datawriter"), "0");
}

TEST_P(OdbcStore, KeepLastTrimsToMaxSamples) {
  dds_PersistentService *svc = service();
  ASSERT_NE(svc, nullptr);
  dds_InstanceStorage *w = writer(svc, 0x102, 10);
  ASSERT_NE(w, nullptr);
  for (int64_t q = 1; q <= 35; ++q) {
    Data *d = sample(q);
    ASSERT_EQ(w->vtbl->insert(w, d), 0);
    // The record is given back straight after the insert, although its row may still be queued.
    // The test thus also requires the storage to hold on to what it needs.
    Data_free(d);
  }
  // With 35 samples and a limit of 10, numbers 26 to 35 must remain. They are counted only after
  // destroy, when the last batch and its trimming are done.
  ASSERT_EQ(w->vtbl->destroy(w), 0);
  EXPECT_EQ(sql(GetParam(), "SELECT count(*), min(sender_sequence), max(sender_sequence) FROM " + writer_table(1)),
            "10|26|35");
}

TEST_P(OdbcStore, ReaderStatesTakesAndNullKeyHash) {
  dds_PersistentService *svc = service();
  ASSERT_NE(svc, nullptr);
  dds_InstanceStorage *r = reader(svc, "name=sensor;namespace=plant");
  ASSERT_NE(r, nullptr);
  Data *a = sample(1, 0);  // no key hash
  Data *b = sample(2, 9);
  Data *c = sample(3, 7);
  for (Data *d : {a, b, c}) ASSERT_EQ(r->vtbl->insert(r, d), 0);
  // Read: NOT_READ -> READ (1), NEW -> NOT_NEW (2).
  for (Data *d : {b, c}) {
    d->sample.sample_state = 1;
    d->sample.view_state = 2;
    ASSERT_EQ(r->vtbl->update(r, d), 0);
  }
  // The state update left the row's time alone: the take finds it.
  ASSERT_EQ(r->vtbl->remove(r, c), 0);
  // psql prints booleans as t and f where mariadb prints 1 and 0, and the state columns need a
  // cast on PostgreSQL to print as integers. Hence two column lists and two expected texts.
  const bool pg = GetParam().dialect == odbc::DIALECT_POSTGRESQL;
  const std::string columns = pg ? "view_state::integer, sample_state::integer, keyhash IS NULL, is_taken"
                                 : "view_state, sample_state, keyhash IS NULL, is_taken";
  // Sample 1 keeps its initial states and has a NULL key hash, since its hash is all zero. Sample
  // 3 is still there: for a reader, remove marks the row as taken, while for a writer it deletes
  // the row.
  EXPECT_EQ(
      sql(GetParam(), "SELECT sender_sequence, " + columns + " FROM " + reader_table(1) + " ORDER BY sender_sequence"),
      pg ? "1|1|2|t|f\n2|2|1|f|f\n3|2|1|f|t" : "1|1|2|1|0\n2|2|1|0|0\n3|2|1|0|1");
  // Stored times are UTC calendar time of the source time's seconds.
  EXPECT_EQ(sql(GetParam(), "SELECT count(*) FROM " + reader_table(1) +
                                " WHERE source_timestamp = '2023-11-14 22:13:21' AND sender_sequence = 1"),
            "1");
  ASSERT_EQ(r->vtbl->destroy(r), 0);
  // The same identity finds its untaken samples with their states.
  r = reader(svc, "name=sensor;namespace=plant");
  ASSERT_NE(r, nullptr);
  std::vector<Data *> got;
  ASSERT_EQ(r->vtbl->select(r, collect, &got), 0);
  // Three rows are in the table, but sample 3 is marked as taken and select leaves it out.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->sample.sequence_number, 1);
  EXPECT_EQ(got[0]->sample.key_hash[0], 0);
  EXPECT_EQ(got[1]->sample.sequence_number, 2);
  EXPECT_EQ(got[1]->sample.view_state, 2u);
  EXPECT_EQ(got[1]->sample.sample_state, 1u);
  // The division and multiplication cut the expected time to whole seconds, because the fraction
  // is not stored.
  EXPECT_EQ(got[1]->source_timestamp, b->source_timestamp / 1000000000u * 1000000000u);
  EXPECT_TRUE(same_payload(got[1], b));
  for (Data *d : got) Data_free(d);
  for (Data *d : {a, b, c}) Data_free(d);
  ASSERT_EQ(r->vtbl->destroy(r), 0);
}

// The large payload: 1 MiB. psqlODBC regrows its buffer on every 100-byte
// chunk, which a sanitizer's allocator turns into copying the whole buffer
// each time (minutes for 1 MiB); sanitized builds send 128 KiB to it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro and Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call if it stood in the
// same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// Sent in pieces of 100 bytes, 1 MiB takes 10486 calls and 128 KiB takes 1311.
size_t big_payload(const Server &s) {
  return kSanitized && s.dialect == odbc::DIALECT_POSTGRESQL ? size_t(128) << 10 : size_t(1) << 20;
}

std::vector<SQLLEN> g_chunks;
decltype(&::SQLPutData) g_put_data = nullptr;
// Stands in for SQLPutData in the environment's function table: it notes the length and passes the
// call on. g_put_data must hold the real function before this one is installed.
SQLRETURN counting_put_data(SQLHSTMT h, SQLPOINTER data, SQLLEN length) {
  g_chunks.push_back(length);
  return g_put_data(h, data, length);
}

TEST_P(OdbcStore, PayloadsLeaveInChunksAtExecution) {
  dds_PersistentService *svc = service();
  ASSERT_NE(svc, nullptr);
  dds_InstanceStorage *r = reader(svc, "name=chunks");
  ASSERT_NE(r, nullptr);
  odbc::Env *env = odbc::Env_current();
  // The table belongs to the environment that all services share, so the real entry is saved here
  // and put back as soon as the small insert has been checked.
  g_put_data = env->api.PutData;
  env->api.PutData = counting_put_data;
  g_chunks.clear();
  Data *small = sample(1, 1, 250);
  ASSERT_EQ(r->vtbl->insert(r, small), 0);
  // A payload of 250 bytes leaves as 100, 100 and 50. The lengths are there when insert returns
  // because this service has bulk inserts off, so the reader's row is not queued.
  EXPECT_EQ(g_chunks, (std::vector<SQLLEN>{100, 100, 50}));
  env->api.PutData = g_put_data;
  Data *big = sample(2, 2, big_payload(GetParam()));
  ASSERT_EQ(r->vtbl->insert(r, big), 0);
  std::vector<Data *> got;
  ASSERT_EQ(r->vtbl->select(r, collect, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same_payload(got[0], small));
  EXPECT_TRUE(same_payload(got[1], big));
  for (Data *d : got) Data_free(d);
  Data_free(small);
  Data_free(big);
  ASSERT_EQ(r->vtbl->destroy(r), 0);
}

// Everything the process writes to its standard output and error while
// `fn` runs (then written through to standard error as well).
template <class Fn>
std::string captured_output(Fn fn) {
  // Text buffered earlier must reach the old destinations before the descriptors are switched, or
  // it would be counted as output of fn.
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/korvo_odbc_log_XXXXXX";
  const int fd = mkstemp(path);
  // Working on descriptors 1 and 2 instead of the C streams also catches direct writes and the
  // output of child processes. The duplicates are what restores the original destinations below.
  const int out = dup(1), err = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  fn();
  // Flushed while the descriptors still point at the file; otherwise the last lines from fn would
  // go to the terminal and be missing from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  std::fputs(text.c_str(), stderr);
  return text;
}

// The search moves on by one character after a hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST_P(OdbcStore, DeadConnectionsAnswerAtOnceAndARestartStoresAgain) {
  const std::string kill = std::string(GetParam().env) + "-kill";
  const std::string start = std::string(GetParam().env) + "-start";
  std::string log;
  {
    dds_PersistentService *svc = service();
    ASSERT_NE(svc, nullptr);
    dds_InstanceStorage *w = writer(svc, 0x102);
    dds_InstanceStorage *r = reader(svc, "name=dead");
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    Data *d1 = sample(1, 1);
    ASSERT_EQ(w->vtbl->insert(w, d1), 0);
    ASSERT_EQ(r->vtbl->insert(r, d1), 0);
    // This also empties the queue while the server is still alive, so the number of lost samples
    // logged later covers samples 2 to 4 only.
    ASSERT_EQ(w->vtbl->remove(w, d1), 0);  // written out, then deleted
    ASSERT_EQ(std::system(("bash " + g_script + " " + kill + " " + g_dir).c_str()), 0);
    log = captured_output([&] {
      std::vector<Data *> queued;
      // The batch timer stays out of the way until the first operation has
      // met the dead server: on a loaded machine it could otherwise flush
      // the first inserts alone, and fewer samples would be lost.
      StorageEngine *engine = StorageEngine_get_instance();
      ASSERT_NE(engine, nullptr);
      korvo::rt::spin_lock(engine->engine->drain_lock);
      // The inserts are queued; the first operation that reaches the server
      // finds it gone, and every later one answers at once. That is the
      // remove, or on a slow machine an insert whose batch grew older than
      // its age limit (a millisecond) and was flushed by it.
      std::vector<int> answers;
      for (int64_t q = 2; q <= 4; ++q) {
        queued.push_back(sample(q, 1));
        answers.push_back(w->vtbl->insert(w, queued.back()));
      }
      answers.push_back(w->vtbl->remove(w, queued[0]));
      // The first -1 splits the answers. If the remove meets the dead server they are 0, 0, 0, -1
      // and three samples are lost; if the third insert does, they are 0, 0, -1, -1 and two are
      // lost. A 0 after the first -1 would mean that the failure was forgotten.
      const auto dead = std::find(answers.begin(), answers.end(), -1);
      EXPECT_NE(dead, answers.end());
      EXPECT_TRUE(std::all_of(answers.begin(), dead, [](int rc) { return rc == 0; }));
      EXPECT_TRUE(std::all_of(dead, answers.end(), [](int rc) { return rc == -1; }));
      korvo::rt::spin_unlock(engine->engine->drain_lock);
      korvo_event_drain(engine->engine, false);
      StorageEngine_release(engine);
      EXPECT_EQ(r->vtbl->insert(r, queued[0]), -1);
      // Later operations answer at once.
      EXPECT_EQ(w->vtbl->insert(w, queued[1]), -1);
      EXPECT_EQ(w->vtbl->remove(w, queued[1]), -1);
      EXPECT_EQ(r->vtbl->insert(r, queued[1]), -1);
      EXPECT_EQ(r->vtbl->update(r, queued[1]), -1);
      std::vector<Data *> got;
      EXPECT_EQ(r->vtbl->select(r, collect, &got), -1);
      // Tearing a storage down succeeds even though its connection is dead, so a lost server does
      // not keep an application from deleting its endpoints.
      EXPECT_EQ(w->vtbl->destroy(w), 0);
      EXPECT_EQ(r->vtbl->destroy(r), 0);
      // No service while the server is down; the reason is logged masked.
      const dds_PersistentServiceDesc desc{dds_PERSISTENT_KIND_ODBC, 1, 0, connect_.c_str()};
      dds_PersistentService *none = nullptr;
      EXPECT_EQ(dds_PersistentService_create(kParticipant, &desc, &none), dds_RETCODE_ERROR);
      EXPECT_EQ(none, nullptr);
      for (Data *d : queued) Data_free(d);
    });
    Data_free(d1);
  }
  // Many operations fail after the loss, but the lost samples are reported once and not again by
  // each of them.
  EXPECT_EQ(occurrences(log, "queued samples lost"), 1u) << log;
  // What was queued when the server was found gone: all three inserts, or
  // those before the insert that met it.
  EXPECT_TRUE(log.find("3 queued samples lost") != std::string::npos ||
              log.find("2 queued samples lost") != std::string::npos ||
              log.find("1 queued samples lost") != std::string::npos)
      << log;
  // Both checks are needed: the missing password alone would also hold if nothing about the
  // connection had been logged, and the mask shows that the connect string was.
  EXPECT_EQ(log.find(password(GetParam())), std::string::npos);
  EXPECT_NE(log.find("********"), std::string::npos);
  // After a restart a new service stores again.
  ASSERT_EQ(std::system(("bash " + g_script + " " + start + " " + g_dir).c_str()), 0);
  dds_PersistentService *again = service();
  ASSERT_NE(again, nullptr);
  dds_InstanceStorage *w = writer(again, 0x103);
  ASSERT_NE(w, nullptr);
  Data *d = sample(7);
  ASSERT_EQ(w->vtbl->insert(w, d), 0);
  ASSERT_EQ(w->vtbl->destroy(w), 0);
  Data_free(d);
  // (PostgreSQL's SERIAL may jump after a crash: the newest row counts.)
  const std::string row = sql(GetParam(), "SELECT max(_id) FROM tb_korvodds_persistent_service_datawriter");
  EXPECT_EQ(sql(GetParam(), "SELECT count(*) FROM " + writer_table(std::atoll(row.c_str()))), "1");
}

TEST_P(OdbcStore, RepeatedAutumnHourKeepsOrderAndDistance) {
  const char *old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the string that getenv returned. After that,
  // old only tells whether the variable was set at all.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  dds_PersistentService *svc = service();
  ASSERT_NE(svc, nullptr);
  dds_InstanceStorage *r = reader(svc, "name=autumn");
  ASSERT_NE(r, nullptr);
  // 02:30 CEST and 02:30 CET on 29 October 2023, an hour apart.
  const uint64_t first = 1698539400ull * 1000000000ull;
  Data *a = sample(1, 1);
  Data *b = sample(2, 1);
  a->source_timestamp = first;
  b->source_timestamp = first + 3600ull * 1000000000ull;
  // In this zone both times read 02:30 on the clock. A store that went through local time would
  // give them the same value or swap them; going through UTC keeps the 3600 s between them.
  ASSERT_EQ(r->vtbl->insert(r, a), 0);
  ASSERT_EQ(r->vtbl->insert(r, b), 0);
  std::vector<Data *> got;
  ASSERT_EQ(r->vtbl->select(r, collect, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->source_timestamp, a->source_timestamp);
  EXPECT_EQ(got[1]->source_timestamp, b->source_timestamp);
  for (Data *d : got) Data_free(d);
  Data_free(a);
  Data_free(b);
  ASSERT_EQ(r->vtbl->destroy(r), 0);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A metastring of `members` int members named with the given stem, and a
// last one named `last` when it is not empty.
std::string metastring(int members, const std::string &stem, const std::string &last = "") {
  // The header has to state the number of members that follow. metastring(2, "a", "z") gives
  // member=3 with the members a0, a1 and z.
  std::string m = "!a{(type=X,member=" + std::to_string(members + (last.empty() ? 0 : 1)) + ")";
  for (int i = 0; i < members; ++i) m += "i(name=" + stem + std::to_string(i) + ")";
  if (!last.empty()) m += "i(name=" + last + ")";
  return m;
}

TEST_P(OdbcStore, LongMetastringsAndLargeQosRegister) {
  dds_PersistentService *svc = service();
  ASSERT_NE(svc, nullptr);
  // Two metastrings that share their first 600 characters, and one of 10 KB.
  const std::string common(40, 'c');
  // The header with 13 members takes 21 characters, the twelve long members 590 and the opening of
  // the last one 7, so the first two texts part at offset 618. Types told apart only by a shorter
  // prefix would end up sharing one row.
  const std::string texts[] = {metastring(12, common, "alpha"), metastring(12, common, "beta"),
                               metastring(700, "member_")};
  g_qos_padding = 4096;
  // Incremented before use, so the three writers get the ids 0x201 to 0x203, and the lookup at the
  // end asks for the first.
  uint32_t entity = 0x200;
  std::vector<std::string> stored;  // the type supports' own forms
  for (const std::string &text : texts) {
    dds_TypeSupport *type = dds_TypeSupport_create(text.c_str());
    ASSERT_NE(type, nullptr) << text.substr(0, 80);
    char *meta = dds_TypeSupport_extract_metastring(type);
    ASSERT_NE(meta, nullptr);
    stored.emplace_back(meta);
    std::free(meta);
    dds_DataWriterQos qos{};
    qos.durability_service.history_kind = dds_KEEP_ALL_HISTORY_QOS;
    qos.durability_service.max_samples = -1;
    const dds_PersistentEndpoint e{1, kParticipant, ++entity, "T", "X", type, &qos, nullptr, 0};
    dds_InstanceStorage *s = nullptr;
    EXPECT_EQ(svc->vtbl->create_instance_storage(svc, &e, &s), dds_RETCODE_OK);
    if (s != nullptr) s->vtbl->destroy(s);
    dds_TypeSupport_delete(type);
  }
  // Reset for the tests that follow, since the padding is a global that fake_serialize reads on
  // each call.
  g_qos_padding = 0;
  // This form of mismatch takes no end for the second string, so it relies on the two texts
  // differing before stored[1] ends. The check confirms that the library's own form still has the
  // long common prefix.
  const auto differ = std::mismatch(stored[0].begin(), stored[0].end(), stored[1].begin()).first - stored[0].begin();
  EXPECT_GE(differ, 600);
  EXPECT_GE(stored[2].size(), 10000u);
  EXPECT_EQ(sql(GetParam(), "SELECT count(*) FROM tb_korvodds_persistent_service_type_info"), "3");
  // Three types give three rows, but the writers share one QoS, padding included, so its 4 KB blob
  // is stored once and reused.
  EXPECT_EQ(sql(GetParam(), "SELECT count(*) FROM tb_korvodds_persistent_service_datawriter_qos"), "1");
  EXPECT_EQ(sql(GetParam(), "SELECT max(length(meta_str)) FROM tb_korvodds_persistent_service_type_info"),
            std::to_string(stored[2].size()));
  // The stored writer's QoS and type come back whole.
  uint8_t guid[16];
  endpoint_guid(kPrefix, 0x201, guid);
  int32_t domain = -1;
  // get_writer_info is given no buffer sizes, so the test asks for the writer with a short type:
  // its metastring of 624 characters fits, while the 10 KB one would not.
  char topic[1024], type_name[1024], info[1024], meta[1024];
  dds_DataWriterQos qos{};
  ASSERT_EQ(svc->vtbl->get_writer_info(svc, guid, &domain, topic, type_name, info, meta, &qos), dds_RETCODE_OK);
  EXPECT_EQ(domain, 0);
  EXPECT_STREQ(topic, "T");
  EXPECT_STREQ(type_name, "X");
  EXPECT_EQ(std::string(meta), stored[0]);
  EXPECT_EQ(qos.durability_service.max_samples, -1);
}

// ---- Across processes, through the DCPS entities -----------------------------------

struct Sample {
  // The layout has to match the metastring i(name=v), because samples are passed to write and read
  // back from take as untyped pointers.
  int32_t v;
};

// What one participant of a child process uses. Members stay null until open_side has created
// them, and close_side skips the participant steps when there is none.
struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
};

// A participant on loopback, with the ODBC service when `connect` is not
// empty, and the topic T of type X unless `topic` is false.
bool open_side(Side &s, const std::string &connect, bool topic = true, bool readers = false) {
  s.factory = dds_DomainParticipantFactory_get_instance();
  if (s.factory == nullptr) return false;
  dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"},
                                {"korvodds.persistent_service.type", "ODBC"},
                                {"korvodds.persistent_service.odbc.connect_string", connect.c_str()},
                                {"korvodds.persistent_service.enable_reader", readers ? "true" : "false"},
                                {"korvodds.persistent_service.enable_reader_bulk_insert", "true"},
                                {nullptr, nullptr}};
  // A null name ends the list, so blanking the second entry drops all the persistence settings and
  // keeps only the interface.
  if (connect.empty()) props[1] = {nullptr, nullptr};
  s.participant = dds_DomainParticipantFactory_create_participant_w_props(s.factory, 0, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
  // Without a topic the work is done once the participant exists, and s.type and s.topic stay
  // null.
  if (s.participant == nullptr || !topic) return s.participant != nullptr;
  s.type = dds_TypeSupport_create("!a{(type=X,member=1)i(name=v)");
  if (s.type == nullptr || dds_TypeSupport_register_type(s.type, s.participant, "X") != dds_RETCODE_OK) return false;
  s.topic = dds_DomainParticipant_create_topic(s.participant, "T", "X", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  return s.topic != nullptr;
}

// Readers, writers and topics go before the participant that contains them, the type after the
// participant it was registered with, and the factory last.
void close_side(Side &s) {
  if (s.participant != nullptr) {
    dds_DomainParticipant_delete_contained_entities(s.participant);
    dds_DomainParticipantFactory_delete_participant(s.factory, s.participant);
  }
  dds_TypeSupport_delete(s.type);
  dds_DomainParticipantFactory_shutdown();
}

constexpr int32_t kStored = 10000;
constexpr int kWaitSteps = 20000;  // of 1 ms: a bound, not a measure

int writer_process(const std::string &connect) {
  Side s;
  CHILD_CHECK(open_side(s, connect));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.durability.kind = dds_PERSISTENT_DURABILITY_QOS;
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  // The writer keeps its whole history, so both limits leave room for all 10000 samples plus 16;
  // with less, a write could block or fail once the limit is reached.
  qos.resource_limits.max_samples = kStored + 16;
  qos.resource_limits.max_samples_per_instance = kStored + 16;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  for (int32_t i = 0; i < kStored; ++i) {
    const Sample sample{i};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  // Deleting the writer writes out what its storage still queues.
  CHILD_CHECK(dds_Publisher_delete_datawriter(pub, writer) == dds_RETCODE_OK);
  close_side(s);
  return 0;
}

int virtual_process(const std::string &connect, const std::string &guid_hex, const korvo::test::ChildSignal &ready) {
  Side s;
  // No topic or type is created here: the virtual writer is made from the GUID alone and has to
  // get both from the database.
  CHILD_CHECK(open_side(s, connect, false));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  uint8_t guid[16];
  CHILD_CHECK(guid_hex.size() == 32);
  // Two hex digits make one byte, so "0a" becomes 10. The length check above guarantees that all
  // 16 pairs are there.
  for (int i = 0; i < 16; ++i) guid[i] = uint8_t(std::stoul(guid_hex.substr(2 * i, 2), nullptr, 16));
  dds_DataWriter *writer = VirtualDataWriter_create(pub, guid, nullptr, 0);
  CHILD_CHECK(writer != nullptr);
  // Sent only once the writer exists, so that the parent starts the late joiner when there is
  // something to discover.
  CHILD_CHECK(ready.tell('v'));
  pause();  // until the test is done with it
  close_side(s);
  return 0;
}

int late_joiner_process() {
  Side s;
  // The empty connect string leaves this process without the database, so whatever it receives has
  // come over the network from the replaying process.
  CHILD_CHECK(open_side(s, ""));
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  // Asks for samples written before the reader existed; a volatile reader would be matched but not
  // given the stored history.
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);
  std::vector<int32_t> got;
  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  // idle counts empty takes in a row and returns to 0 whenever data arrives. It limits the silence
  // between arrivals, not the time for the whole transfer.
  for (int idle = 0; got.size() < size_t(kStored) && idle < kWaitSteps;) {
    const dds_ReturnCode_t rc = dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                    dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
    if (rc == dds_RETCODE_NO_DATA) {
      ++idle;
      usleep(1000);
      continue;
    }
    CHILD_CHECK(rc == dds_RETCODE_OK);
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (info->valid_data) got.push_back(static_cast<const Sample *>(dds_DataSeq_get(data, i))->v);
    }
    // The samples are on loan from the reader, so their values are copied out first and the
    // sequences handed back before the next take.
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  std::fprintf(stderr, "late joiner: received %zu of %d\n", got.size(), kStored);
  CHILD_CHECK(got.size() == size_t(kStored));
  // With the size already checked, comparing each position with its index rules out gaps,
  // duplicates and reordering at once.
  for (int32_t i = 0; i < kStored; ++i) CHILD_CHECK(got[size_t(i)] == i);
  close_side(s);
  return 0;
}

TEST_P(OdbcStore, StoredHistoryReachesALateJoinerInAnotherProcess) {
  using korvo::test::exit_code;
  using korvo::test::fork_into;
  // The writing process has ended before anything else starts, so the history can come only from
  // the database.
  ASSERT_EQ(exit_code(fork_into([&] { return writer_process(connect_); })), 0);
  const Server &server = GetParam();
  const std::string row = sql(server, "SELECT max(_id) FROM tb_korvodds_persistent_service_datawriter");
  const std::string table = writer_table(std::atoll(row.c_str()));
  EXPECT_EQ(sql(server, "SELECT count(*), min(sender_sequence), max(sender_sequence) FROM " + table), "10000|1|10000");
  // PostgreSQL prints a UUID with dashes and MariaDB returns upper-case hex; both are brought to
  // 32 plain hex digits, the form virtual_process parses. The emptied database holds one writer,
  // so there is one row.
  const std::string guid =
      sql(server, server.dialect == odbc::DIALECT_POSTGRESQL
                      ? "SELECT replace(_guid::text, '-', '') FROM tb_korvodds_persistent_service_datawriter"
                      : "SELECT lower(hex(_guid)) FROM tb_korvodds_persistent_service_datawriter");
  ASSERT_EQ(guid.size(), 32u) << guid;
  korvo::test::ChildSignal ready;
  ASSERT_TRUE(ready.open());
  const pid_t replay = fork_into([&] { return virtual_process(connect_, guid, ready); });
  ASSERT_TRUE(ready.heard('v'));
  EXPECT_EQ(exit_code(fork_into(late_joiner_process)), 0);
  kill(replay, SIGTERM);
  (void)exit_code(replay);
}

// Puts the identity into the reader's user data, without its terminating zero, which is how the
// service recognises the same reader in a later process. Returns null if the subscriber or the
// reader cannot be created.
dds_DataReader *named_reader(Side &s, const char *identity) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (sub == nullptr) return nullptr;
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  const size_t n = std::strlen(identity);
  std::memcpy(qos.user_data.value, identity, n);
  qos.user_data.size = int32_t(n);
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  return reader;
}

struct Got {
  int32_t v;
  uint32_t sample_state;
  uint32_t view_state;
};

// read or take of at most max samples, any state.
std::vector<Got> pull(dds_DataReader *reader, int32_t max, bool take) {
  std::vector<Got> got;
  dds_DataSeq *data = dds_DataSeq_create(128);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(128);
  // Both functions have the same signature, so one code path serves both. A result other than OK,
  // such as no data, brings no loan and gives an empty vector.
  const auto call = take ? dds_DataReader_take : dds_DataReader_read;
  if (call(reader, data, infos, max, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) ==
      dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (info->valid_data)
        got.push_back({static_cast<const Sample *>(dds_DataSeq_get(data, i))->v, info->sample_state, info->view_state});
    }
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return got;
}

// Receives 100 samples (from a writer of a second participant), takes 40,
// reads 10, then waits to be killed.
int first_life(const std::string &connect, const korvo::test::ChildSignal &done) {
  Side s;
  CHILD_CHECK(open_side(s, connect, true, true));
  dds_DataReader *reader = named_reader(s, "name=r1;namespace=p");
  CHILD_CHECK(reader != nullptr);
  Side w;
  // The writing participant has no persistence service, so only the reader's side stores anything.
  CHILD_CHECK(open_side(w, ""));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(w.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, w.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  // The reader asks for no history, so samples written before the match would not reach it and the
  // counts below would be off.
  for (int step = 0;; ++step) {
    dds_PublicationMatchedStatus m{};
    dds_DataWriter_get_publication_matched_status(writer, &m);
    if (m.current_count == 1) break;
    CHILD_CHECK(step < kWaitSteps);
    usleep(1000);
  }
  for (int32_t i = 0; i < 100; ++i) {
    const Sample sample{i};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  const dds_Duration_t wait{60, 0};
  // Once all 100 samples are acknowledged, the reader has received them, and the take and read
  // below see a full cache instead of whatever has arrived so far.
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &wait) == dds_RETCODE_OK);
  const std::vector<Got> taken = pull(reader, 40, true);
  CHILD_CHECK(taken.size() == 40 && taken.front().v == 0 && taken.back().v == 39);
  const std::vector<Got> read = pull(reader, 10, false);
  CHILD_CHECK(read.size() == 10 && read.front().v == 40 && read.back().v == 49);
  // Read and take wrote the queued rows out first: everything is stored.
  CHILD_CHECK(done.tell('k'));
  // The parent ends this process with SIGKILL, so no destructor or flush runs and what survives is
  // what the database already holds.
  pause();
  return 0;
}

// A later life of the same identity: the 60 untaken samples with their
// stored states.
int later_life(const std::string &connect) {
  Side s;
  CHILD_CHECK(open_side(s, connect, true, true));
  dds_DataReader *reader = named_reader(s, "name=r1;namespace=p");
  CHILD_CHECK(reader != nullptr);
  // There is no writer in this life, so the 60 samples (100 less the 40 taken) have to come from
  // the store.
  const std::vector<Got> got = pull(reader, dds_LENGTH_UNLIMITED, false);
  std::fprintf(stderr, "later life: %zu samples\n", got.size());
  CHILD_CHECK(got.size() == 60);
  for (size_t i = 0; i < got.size(); ++i) {
    CHILD_CHECK(got[i].v == int32_t(40 + i));
    // Samples 40 to 49 were read in the first life and come back as read; 50 to 99 were not.
    CHILD_CHECK(got[i].sample_state == (got[i].v < 50 ? dds_READ_SAMPLE_STATE : dds_NOT_READ_SAMPLE_STATE));
    // The view state belongs to the instance, which the first life had already seen with its take,
    // so even samples that were never read are not new.
    CHILD_CHECK(got[i].view_state == dds_NOT_NEW_VIEW_STATE);
  }
  close_side(s);
  return 0;
}

TEST_P(OdbcStore, KilledReaderFindsItsUntakenSamplesWithTheirStates) {
  using korvo::test::exit_code;
  using korvo::test::fork_into;
  korvo::test::ChildSignal done;
  ASSERT_TRUE(done.open());
  const pid_t first = fork_into([&] { return first_life(connect_, done); });
  // The answer is kept and checked only after the child has been killed and reaped, so a child
  // that never reports does not stay behind.
  const bool heard = done.heard('k');
  kill(first, SIGKILL);
  (void)exit_code(first);
  ASSERT_TRUE(heard);
  // What the server holds, read by its own client: 40 taken (never read),
  // 10 read, 50 neither.
  const Server &server = GetParam();
  const std::string row = sql(server, "SELECT max(_id) FROM tb_korvodds_persistent_service_reader");
  const std::string table = reader_table(std::atoll(row.c_str()));
  const std::string taken = server.dialect == odbc::DIALECT_POSTGRESQL ? "is_taken::integer" : "is_taken";
  const std::string states = server.dialect == odbc::DIALECT_POSTGRESQL ? "sample_state::integer" : "sample_state";
  // The three groups add up to the 100 samples received. Taken rows still have sample state 2
  // because they went straight to taken without a read.
  EXPECT_EQ(sql(server, "SELECT " + taken + ", " + states + ", count(*) FROM " + table + " GROUP BY " + taken + ", " +
                            states + " ORDER BY 1, 2"),
            "0|1|10\n0|2|50\n1|2|40");
  // Started after the query, because reading the remaining samples may change the states that the
  // query checks.
  EXPECT_EQ(exit_code(fork_into([&] { return later_life(connect_); })), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, OdbcStore, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server> &info) { return std::string(info.param.name); });

// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment object and deletes it.
const auto *const g_servers = ::testing::AddGlobalTestEnvironment(new Servers);

}  // namespace
