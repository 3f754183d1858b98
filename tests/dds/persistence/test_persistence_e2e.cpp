// Persistent writer history across processes, with the files on disk: one
// process writes through a PERSISTENT writer and exits; the sqlite3 program
// and python's hashlib check the files it left; a second process serves the
// stored history again through a virtual writer, and a late-joining
// TRANSIENT_LOCAL reader in a third process receives exactly the stored
// samples, in order (a missing one as a GAP, which tshark decodes).
#include <gtest/gtest.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/persistence.h>
#include <korvodds/typesupport.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "buffer.h"
#include "datawriter.h"
#include "eventually.h"
#include "netns_child.h"
#include "pcap_capture.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;
using korvo::test::ChildSignal;
using korvo::test::exit_code;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 0;
constexpr int kWaitSteps = 20000;  // of 1 ms: a bound, not a measure
const char *kMeta = "!a{(type=X,member=1)i(name=v)";

struct Sample {
  int32_t v;
};

std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
};

// A participant on loopback, with the SQLite service over `prefix` when it
// is not empty, and the topic T of type X unless `topic` is false.
bool open_side(Side &s, const std::string &prefix, bool topic = true) {
  s.factory = dds_DomainParticipantFactory_get_instance();
  if (s.factory == nullptr) return false;
  dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"},
                                {"korvodds.persistent_service.type", "SQLite"},
                                {"korvodds.persistent_service.sqlite.file_prefix", prefix.c_str()},
                                {"korvodds.persistent_service.enable_reader", "false"},
                                {"korvodds.persistent_service.enable_reader_bulk_insert", "true"},
                                {nullptr, nullptr}};
  if (prefix.empty()) props[1] = {nullptr, nullptr};
  s.participant = dds_DomainParticipantFactory_create_participant_w_props(
      s.factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  if (s.participant == nullptr || !topic) return s.participant != nullptr;
  s.type = dds_TypeSupport_create(kMeta);
  if (s.type == nullptr || dds_TypeSupport_register_type(s.type, s.participant, "X") != dds_RETCODE_OK) return false;
  s.topic = dds_DomainParticipant_create_topic(s.participant, "T", "X", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  return s.topic != nullptr;
}

void close_side(Side &s) {
  if (s.participant != nullptr) {
    dds_DomainParticipant_delete_contained_entities(s.participant);
    dds_DomainParticipantFactory_delete_participant(s.factory, s.participant);
  }
  dds_TypeSupport_delete(s.type);
  dds_DomainParticipantFactory_shutdown();
}

struct Case {
  const char *name;
  int32_t count;
  int32_t missing;  // a sequence number deleted from the store before the replay (0: none)
  uint64_t base;    // the writer's sequence numbers start after this
};

int writer_process(const std::string &prefix, const Case &c) {
  Side s;
  CHILD_CHECK(open_side(s, prefix));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.durability.kind = dds_PERSISTENT_DURABILITY_QOS;
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.resource_limits.max_samples = c.count + 16;
  qos.resource_limits.max_samples_per_instance = c.count + 16;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  // Test hook: the numbering (and the history's window) starts above base.
  if (c.base != 0) {
    DataWriter_continue_sequence_after(writer, c.base);
    Buffer_skip(writer->history, c.base);
  }
  for (int32_t i = 0; i < c.count; ++i) {
    const Sample sample{i};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  // Deleting the writer writes out what its storage still queues.
  CHILD_CHECK(dds_Publisher_delete_datawriter(pub, writer) == dds_RETCODE_OK);
  close_side(s);
  return 0;
}

int virtual_process(const std::string &prefix, const std::string &guid_hex, const ChildSignal &ready) {
  Side s;
  CHILD_CHECK(open_side(s, prefix, false));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  uint8_t guid[16];
  CHILD_CHECK(guid_hex.size() == 32);
  for (int i = 0; i < 16; ++i) guid[i] = uint8_t(std::stoul(guid_hex.substr(2 * i, 2), nullptr, 16));
  dds_DataWriter *writer = VirtualDataWriter_create(pub, guid, nullptr, 0);
  CHILD_CHECK(writer != nullptr);
  CHILD_CHECK(ready.tell('v'));
  pause();  // until the test is done with it
  close_side(s);
  return 0;
}

int reader_process(const Case &c) {
  Side s;
  CHILD_CHECK(open_side(s, ""));
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < c.count; ++i)
    if (i + 1 != c.missing) expected.push_back(i);
  std::vector<int32_t> got;
  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  for (int idle = 0; got.size() < expected.size() && idle < kWaitSteps;) {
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
    dds_DataReader_return_loan(reader, data, infos);
  }
  // Nothing more arrives than was stored.
  usleep(200000);
  if (dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                          dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (info->valid_data) got.push_back(static_cast<const Sample *>(dds_DataSeq_get(data, i))->v);
    }
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  std::fprintf(stderr, "%s: received %zu of %zu\n", c.name, got.size(), expected.size());
  CHILD_CHECK(got == expected);
  close_side(s);
  return 0;
}

class PersistenceE2E : public ::testing::TestWithParam<Case> {};

TEST_P(PersistenceE2E, StoredHistoryReachesALateJoiner) {
  const Case c = GetParam();
  char pattern[] = "/tmp/korvo_persist_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string prefix = dir + "/";
  const std::string capture = cat(dir, "/replay.pcapng");
  std::string decoded;
  const int rc = korvo::test::run_in_netns([&]() -> int {
    CHILD_CHECK(exit_code(fork_into([&] { return writer_process(prefix, c); })) == 0);

    // The files, read by the independent tools.
    const std::string digits =
        run("python3 -c 'import hashlib,struct;print(hashlib.md5(struct.pack(\"<i\",0)+b\"datawriter\"+"
            "struct.pack(\"<i\",1)+b\"T\"+b\"X\").hexdigest())'");
    CHILD_CHECK(digits == "e09605206e8ad2712c99b6efbd3ba332");
    const std::string file = prefix + digits;
    const std::string meta = prefix + "persistent_service_meta_data";
    CHILD_CHECK(run("sqlite3 " + file + " 'SELECT count(*) FROM tb_korvodds_persistent_service_writer_data'") ==
                std::to_string(c.count));
    CHILD_CHECK(
        run("sqlite3 " + file + " 'SELECT min(sender_sequence) FROM tb_korvodds_persistent_service_writer_data'") ==
        std::to_string(c.base + 1));
    CHILD_CHECK(run("sqlite3 " + meta + " 'PRAGMA journal_mode'") == "wal");
    CHILD_CHECK(run("sqlite3 " + file + " 'PRAGMA journal_mode'") == "wal");
    const std::string schema = run("sqlite3 " + meta + " .schema");
    CHILD_CHECK(schema.find("CREATE TABLE tb_korvodds_persistent_service_datawriter (  _id INTEGER PRIMARY KEY "
                            "AUTOINCREMENT NOT NULL,   domain_id INTEGER NOT NULL,") != std::string::npos);
    const std::string guid =
        run("sqlite3 " + meta + " 'SELECT lower(hex(_guid)) FROM tb_korvodds_persistent_service_datawriter'");
    if (c.missing != 0)
      CHILD_CHECK(run("sqlite3 " + file +
                      " 'DELETE FROM tb_korvodds_persistent_service_writer_data WHERE "
                      "sender_sequence = " +
                      std::to_string(c.base + uint64_t(c.missing)) + "; SELECT changes()'") == "1");

    ChildSignal ready;
    CHILD_CHECK(ready.open());
    const pid_t dumper = c.missing != 0 ? korvo::test::start_capture(capture) : -1;
    const pid_t server = fork_into([&] { return virtual_process(prefix, guid, ready); });
    CHILD_CHECK(ready.heard('v'));
    const int reader_rc = exit_code(fork_into([&] { return reader_process(c); }));
    kill(server, SIGTERM);
    (void)exit_code(server);
    if (dumper > 0) korvo::test::stop_capture(dumper, capture);
    return reader_rc;
  });
  EXPECT_CHILD_OK(rc);
  if (c.missing != 0 && rc == 0) {
    decoded = korvo::test::decode_capture(capture);
    if (decoded != "(no capture to decode)") {
      EXPECT_NE(decoded.find("GAP"), std::string::npos) << decoded.substr(0, 4000);
      EXPECT_NE(decoded.find(cat("gapStart: ", std::to_string(c.missing))), std::string::npos)
          << decoded.substr(0, 4000);
    }
  }
  (void)run("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Runs, PersistenceE2E,
                         ::testing::Values(Case{"ten_thousand", 10000, 0, 0}, Case{"gap", 10, 4, 0},
                                           Case{"high_sequence", 10, 0, (uint64_t(1) << 31) + 5}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
