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
#include <cstring>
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
// The type name and the field name here match the name registered in open_side and the field of
// Sample. Writers pass a Sample by address and readers cast taken data back to it, so the three
// have to change together.
const char *kMeta = "!a{(type=X,member=1)i(name=v)";

struct Sample {
  int32_t v;
};

// Returns what the command prints on standard output, without its trailing newlines, so a result
// can be compared with a plain string such as "wal". Neither a popen failure nor the exit status
// is reported: a command that fails without printing yields an empty string.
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

// The pointers start out null, so close_side can tell whether open_side got as far as a
// participant.
struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
};

// A participant on loopback, with the SQLite service over `prefix` when it
// is not empty, and the topic T of type X unless `topic` is false.
bool open_side(Side &s, const std::string &prefix, bool topic = true, bool readers = false) {
  s.factory = dds_DomainParticipantFactory_get_instance();
  if (s.factory == nullptr) return false;
  // A list of name and value pairs that ends at the first null pair. The prefix is passed as a
  // pointer into the caller's string, which outlives the create call below.
  dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"},
                                {"korvodds.persistent_service.type", "SQLite"},
                                {"korvodds.persistent_service.sqlite.file_prefix", prefix.c_str()},
                                {"korvodds.persistent_service.enable_reader", readers ? "true" : "false"},
                                {"korvodds.persistent_service.enable_reader_bulk_insert", "true"},
                                {nullptr, nullptr}};
  // Moving the end of the list up to the second entry drops every persistence property at once.
  // With an empty prefix only the interface address is left, whatever `readers` says.
  if (prefix.empty()) props[1] = {nullptr, nullptr};
  s.participant = dds_DomainParticipantFactory_create_participant_w_props(
      s.factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  // Without a topic the participant alone decides success, and type and topic stay null.
  if (s.participant == nullptr || !topic) return s.participant != nullptr;
  s.type = dds_TypeSupport_create(kMeta);
  if (s.type == nullptr || dds_TypeSupport_register_type(s.type, s.participant, "X") != dds_RETCODE_OK) return false;
  s.topic = dds_DomainParticipant_create_topic(s.participant, "T", "X", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  return s.topic != nullptr;
}

// The order matters: DDS refuses to delete a participant that still contains entities, and the
// type support goes only after the participant it was registered with. The factory is shut down
// last. A process may open another Side afterwards, because open_side fetches the factory instance
// again.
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
  // Counted from the start of the run, without the base: the row deleted is base + missing. In the
  // case "gap", 4 removes the row that holds the value 3, since values start at 0.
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
  // A KEEP_ALL writer drops nothing, so a limit below the sample count could block or fail a
  // write. Both limits therefore follow the count: 10000 samples give 10016.
  qos.resource_limits.max_samples = c.count + 16;
  qos.resource_limits.max_samples_per_instance = c.count + 16;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  // Test hook: the numbering (and the history's window) starts above base.
  if (c.base != 0) {
    // Writer and history are moved by the same amount, and before the first write, so that they
    // agree on the next number. With a base of 2147483653 the first sample gets 2147483654, which
    // is past the signed 32-bit range.
    DataWriter_continue_sequence_after(writer, c.base);
    Buffer_skip(writer->history, c.base);
  }
  // The value i goes out under sequence number base + i + 1. The reader's expected list and the
  // deleted row both rely on this.
  for (int32_t i = 0; i < c.count; ++i) {
    const Sample sample{i};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  // Deleting the writer writes out what its storage still queues.
  CHILD_CHECK(dds_Publisher_delete_datawriter(pub, writer) == dds_RETCODE_OK);
  close_side(s);
  return 0;
}

// Serves the stored samples of the writer whose GUID is given as hex text. It opens no topic and
// registers no type: the virtual writer is created from a publisher and the GUID alone.
int virtual_process(const std::string &prefix, const std::string &guid_hex, const ChildSignal &ready) {
  Side s;
  CHILD_CHECK(open_side(s, prefix, false));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  uint8_t guid[16];
  // Checked before the parsing, as stoul throws on an empty string. It also catches a query that
  // found no row or several: two GUIDs with a newline between them would be 65 characters long.
  CHILD_CHECK(guid_hex.size() == 32);
  // Each byte comes from two digits: i = 0 takes characters 0 and 1, i = 15 takes 30 and 31, and
  // "0a" becomes 10.
  for (int i = 0; i < 16; ++i) guid[i] = uint8_t(std::stoul(guid_hex.substr(2 * i, 2), nullptr, 16));
  dds_DataWriter *writer = VirtualDataWriter_create(pub, guid, nullptr, 0);
  CHILD_CHECK(writer != nullptr);
  // Told only once the writer exists, because the parent starts the reader on this signal and the
  // reader has to be the late one.
  CHILD_CHECK(ready.tell('v'));
  pause();  // until the test is done with it
  close_side(s);
  return 0;
}

int reader_process(const Case &c) {
  Side s;
  // The empty prefix leaves this participant without a persistence service, so what the reader
  // receives has to come from the other process and not from the files.
  CHILD_CHECK(open_side(s, ""));
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  // A VOLATILE reader would get only samples written after it joined, and none are written by
  // then.
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);
  // The value i was stored under number i + 1 of the run. With count 10 and missing 4 the list is
  // 0, 1, 2, 4 and so on to 9; a missing of 0 matches nothing and leaves the list whole.
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < c.count; ++i)
    if (i + 1 != c.missing) expected.push_back(i);
  std::vector<int32_t> got;
  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  // Ends when enough samples have arrived or after 20000 empty takes in a row, at least 20
  // seconds. The idle count restarts with each successful take, so a slow but steady replay does
  // not time out. A timeout leaves the list short and the comparison at the end fails.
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
      // An entry without valid data only reports a change of state and has no sample to read.
      if (info->valid_data) got.push_back(static_cast<const Sample *>(dds_DataSeq_get(data, i))->v);
    }
    // Both sequences are used again by the next take, so the loan goes back first. The values have
    // been copied out by then.
    dds_DataReader_return_loan(reader, data, infos);
  }
  // Nothing more arrives than was stored.
  usleep(200000);
  // The loop above stops at the expected count and would not notice a surplus. Late extras or
  // duplicates are appended here, so the comparison below fails on them.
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
  // One comparison covers number, values and order.
  CHILD_CHECK(got == expected);
  close_side(s);
  return 0;
}

class PersistenceE2E : public ::testing::TestWithParam<Case> {};

// The processes run one after another on the same files: the writer has exited before the tools
// read them, and a row is deleted before the virtual writer opens them. Only the server and the
// reader overlap.
TEST_P(PersistenceE2E, StoredHistoryReachesALateJoiner) {
  const Case c = GetParam();
  // mkdtemp writes the final name over the X characters, so this must be a writable array, and
  // `dir` is taken from it only after the call.
  char pattern[] = "/tmp/korvo_persist_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // The prefix is put directly in front of each file name, so the slash is what places the files
  // inside the directory.
  const std::string prefix = dir + "/";
  const std::string capture = cat(dir, "/replay.pcapng");
  std::string decoded;
  const int rc = korvo::test::run_in_netns([&]() -> int {
    CHILD_CHECK(exit_code(fork_into([&] { return writer_process(prefix, c); })) == 0);

    // The files, read by the independent tools.
    const std::string digits =
        run("python3 -c 'import hashlib,struct;print(hashlib.md5(struct.pack(\"<i\",0)+b\"datawriter\"+"
            "struct.pack(\"<i\",1)+b\"T\"+b\"X\").hexdigest())'");
    // The name of the data file is an MD5 over two little-endian integers, the word "datawriter",
    // the topic and the type. Python computes it without the library's code, and the fixed value
    // also catches a python run that printed nothing.
    CHILD_CHECK(digits == "e09605206e8ad2712c99b6efbd3ba332");
    const std::string file = prefix + digits;
    const std::string meta = prefix + "persistent_service_meta_data";
    CHILD_CHECK(run("sqlite3 " + file + " 'SELECT count(*) FROM tb_korvodds_persistent_service_writer_data'") ==
                std::to_string(c.count));
    // The store keeps the writer's own numbering: the lowest number is 1 for a base of 0, and
    // 2147483654 in the case "high_sequence".
    CHILD_CHECK(
        run("sqlite3 " + file + " 'SELECT min(sender_sequence) FROM tb_korvodds_persistent_service_writer_data'") ==
        std::to_string(c.base + 1));
    // SQLite records WAL mode in the database file itself, so another process can still see it
    // after the writer has gone.
    CHILD_CHECK(run("sqlite3 " + meta + " 'PRAGMA journal_mode'") == "wal");
    CHILD_CHECK(run("sqlite3 " + file + " 'PRAGMA journal_mode'") == "wal");
    const std::string schema = run("sqlite3 " + meta + " .schema");
    // SQLite keeps the text of a CREATE TABLE statement as it was written, so the match depends on
    // the exact spacing.
    CHILD_CHECK(schema.find("CREATE TABLE tb_korvodds_persistent_service_datawriter (  _id INTEGER PRIMARY KEY "
                            "AUTOINCREMENT NOT NULL,   domain_id INTEGER NOT NULL,") != std::string::npos);
    // There is no WHERE clause: the directory is fresh and one writer has used it, so one row is
    // expected. The 16 bytes come out as 32 hex digits.
    const std::string guid =
        run("sqlite3 " + meta + " 'SELECT lower(hex(_guid)) FROM tb_korvodds_persistent_service_datawriter'");
    // changes() prints the number of rows deleted, so the answer "1" proves that the row existed
    // and that nothing else went with it.
    if (c.missing != 0)
      CHILD_CHECK(run("sqlite3 " + file +
                      " 'DELETE FROM tb_korvodds_persistent_service_writer_data WHERE "
                      "sender_sequence = " +
                      std::to_string(c.base + uint64_t(c.missing)) + "; SELECT changes()'") == "1");

    ChildSignal ready;
    CHILD_CHECK(ready.open());
    // The capture starts before server and reader, so that it covers their whole exchange. The -1
    // of the other cases makes the stop below a no-op.
    const pid_t dumper = c.missing != 0 ? korvo::test::start_capture(capture) : -1;
    const pid_t server = fork_into([&] { return virtual_process(prefix, guid, ready); });
    CHILD_CHECK(ready.heard('v'));
    // The result is kept and not checked at once, so that the server and the capture are stopped
    // even when the reader failed.
    const int reader_rc = exit_code(fork_into([&] { return reader_process(c); }));
    kill(server, SIGTERM);
    (void)exit_code(server);
    if (dumper > 0) korvo::test::stop_capture(dumper, capture);
    return reader_rc;
  });
  EXPECT_CHILD_OK(rc);
  // A replay that failed is already reported above, so its capture is not examined. The decoder
  // may also answer that there is nothing to decode, and then the GAP checks are skipped.
  if (c.missing != 0 && rc == 0) {
    decoded = korvo::test::decode_capture(capture);
    if (decoded != "(no capture to decode)") {
      EXPECT_NE(decoded.find("GAP"), std::string::npos) << decoded.substr(0, 4000);
      // The number on the wire is `missing` itself because the case with a deleted sample has a
      // base of 0; here it is 4.
      EXPECT_NE(decoded.find(cat("gapStart: ", std::to_string(c.missing))), std::string::npos)
          << decoded.substr(0, 4000);
    }
  }
  (void)run("rm -rf '" + dir + "'");
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Runs, PersistenceE2E,
                         ::testing::Values(Case{"ten_thousand", 10000, 0, 0}, Case{"gap", 10, 4, 0},
                                           Case{"high_sequence", 10, 0, (uint64_t(1) << 31) + 5}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// ---- Reader history --------------------------------------------------------------------------

// A KEEP_ALL reader named by its USER_DATA, on topic T.
dds_DataReader *named_reader(Side &s, const char *identity) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (sub == nullptr) return nullptr;
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  // The bytes go in without a terminating zero and the size carries the length. The identity has
  // to fit the value buffer, as no length is checked here.
  const size_t n = std::strlen(identity);
  std::memcpy(qos.user_data.value, identity, n);
  qos.user_data.size = int32_t(n);
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  return reader;
}

// A copy of what a loaned sample and its info said, so that it stays valid after the loan is
// returned.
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
  // Both calls take the same arguments. A take removes the samples from the reader; a read leaves
  // them there and marks them READ.
  const auto call = take ? dds_DataReader_take : dds_DataReader_read;
  // No data and an error both give an empty result, so callers check the size.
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
int first_life_body(const std::string &prefix, const ChildSignal &done) {
  Side s;
  CHILD_CHECK(open_side(s, prefix, true, true));
  dds_DataReader *reader = named_reader(s, "name=r1;namespace=p");
  CHILD_CHECK(reader != nullptr);
  Side w;
  // The writer's participant has no persistence service, so the rows on disk can come only from
  // the reader.
  CHILD_CHECK(open_side(w, ""));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(w.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, w.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  // The reader keeps the default VOLATILE durability, so samples written before the two have
  // matched would never reach it.
  CHILD_CHECK(korvo::test::eventually([&] {
    dds_PublicationMatchedStatus m{};
    dds_DataWriter_get_publication_matched_status(writer, &m);
    return m.current_count == 1;
  }));
  for (int32_t i = 0; i < 100; ++i) {
    const Sample sample{i};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  const dds_Duration_t wait{60, 0};
  // Once all 100 samples are acknowledged they have arrived at the reader, so the single pulls
  // below need no retries.
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &wait) == dds_RETCODE_OK);
  // The take removes 0 to 39 and the read marks 40 to 49 as READ, while 50 to 99 stay untouched.
  // That leaves the 60 samples, 10 of them READ, which later_life expects.
  const std::vector<Got> taken = pull(reader, 40, true);
  CHILD_CHECK(taken.size() == 40 && taken.front().v == 0 && taken.back().v == 39);
  const std::vector<Got> read = pull(reader, 10, false);
  CHILD_CHECK(read.size() == 10 && read.front().v == 40 && read.back().v == 49);
  // Read and take wrote the queued rows out first: everything is on disk.
  CHILD_CHECK(done.tell('k'));
  // Nothing is closed before the kill, so the stored rows cannot depend on an orderly shutdown.
  pause();
  return 0;
}

// When a check in the body fails, it returns without having told 'k'. The extra signal then wakes
// the parent, which is still listening.
int first_life(const std::string &prefix, const ChildSignal &done) {
  const int rc = first_life_body(prefix, done);
  (void)done.tell('f');  // the parent must not wait for good
  return rc;
}

// A later life of the same identity: the 60 untaken samples with their
// stored states (`all_read`: every one READ by now).
int later_life(const std::string &prefix, const char *identity, bool all_read) {
  Side s;
  CHILD_CHECK(open_side(s, prefix, true, true));
  dds_DataReader *reader = named_reader(s, identity);
  CHILD_CHECK(reader != nullptr);
  // No writer exists in this process, so the samples come from the store and are there without
  // waiting. Reading instead of taking keeps the rows for the next life but turns all of them
  // READ.
  const std::vector<Got> got = pull(reader, dds_LENGTH_UNLIMITED, false);
  std::fprintf(stderr, "%s: %zu samples\n", identity, got.size());
  CHILD_CHECK(got.size() == 60);
  for (size_t i = 0; i < got.size(); ++i) {
    CHILD_CHECK(got[i].v == int32_t(40 + i));
    // The state reported is the one from before this read. In the first later life 40 to 49 are
    // READ and 50 to 99 are not; in the second one all 60 are.
    const bool read_before = all_read || got[i].v < 50;
    CHILD_CHECK(got[i].sample_state == (read_before ? dds_READ_SAMPLE_STATE : dds_NOT_READ_SAMPLE_STATE));
    CHILD_CHECK(got[i].view_state == dds_NOT_NEW_VIEW_STATE);
  }
  close_side(s);
  return 0;
}

TEST(PersistentReader, UntakenSamplesSurviveAKill) {
  char pattern[] = "/tmp/korvo_persist_reader_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string prefix = dir + "/";
  const int rc = korvo::test::run_in_netns([&]() -> int {
    ChildSignal done;
    CHILD_CHECK(done.open());
    const pid_t first = fork_into([&] { return first_life(prefix, done); });
    CHILD_CHECK(done.heard('k'));
    kill(first, SIGKILL);
    // Death by a signal shows up as 100 plus its number, so 109 here. Any other code would mean
    // that the process ended by itself before the kill.
    CHILD_CHECK(exit_code(first) == 100 + SIGKILL);
    // The two lives depend on their order: this one reads all the samples, which is why the next
    // passes true for `all_read`.
    CHILD_CHECK(exit_code(fork_into([&] { return later_life(prefix, "name=r1;namespace=p", false); })) == 0);
    // The same identity written the other way round finds the same rows.
    CHILD_CHECK(exit_code(fork_into([&] { return later_life(prefix, "namespace=p;name=r1", true); })) == 0);
    return 0;
  });
  EXPECT_CHILD_OK(rc);
  (void)run("rm -rf '" + dir + "'");
}

namespace {

// ---- Who gets a storage ----------------------------------------------------------------------

int count_rows(const std::string &prefix, const char *table) {
  // Asks through a separate sqlite3 process while the participant is still open, so it counts only
  // rows already committed.
  return std::atoi(
      run("sqlite3 " + prefix + "persistent_service_meta_data 'SELECT count(*) FROM " + table + "'").c_str());
}

int entities_body(const std::string &prefix) {
  Side s;
  CHILD_CHECK(open_side(s, prefix, true, true));
  dds_PersistentService *service = nullptr;
  CHILD_CHECK(DomainParticipant_get_persistent_service(s.participant, &service) != nullptr);
  dds_PersistentServiceDesc desc{};
  CHILD_CHECK(service->vtbl->get_desc(service, &desc) == dds_RETCODE_OK);
  // Shows that the properties set in open_side have reached the service: its kind, the reader
  // switch and the file prefix.
  CHILD_CHECK(desc.kind == dds_PERSISTENT_KIND_SQLITE && desc.enable_reader == 1 && prefix == desc.text);
  // Gives back the reference obtained above. A remaining count of at least 1 means that the
  // service is still held elsewhere.
  CHILD_CHECK(service->vtbl->release(service) >= 1);

  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_DataWriterQos wq;
  dds_DataWriterQos_copy(&wq, &dds_DATAWRITER_QOS_DEFAULT);
  wq.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  CHILD_CHECK(dds_Publisher_create_datawriter(pub, s.topic, &wq, nullptr, 0) != nullptr);
  CHILD_CHECK(count_rows(prefix, "tb_korvodds_persistent_service_datawriter") == 0);
  // Only the durability differs from the writer before, so it alone explains the step from no row
  // to one. The count of 1 also shows that the query itself works.
  wq.durability.kind = dds_PERSISTENT_DURABILITY_QOS;
  CHILD_CHECK(dds_Publisher_create_datawriter(pub, s.topic, &wq, nullptr, 0) != nullptr);
  CHILD_CHECK(count_rows(prefix, "tb_korvodds_persistent_service_datawriter") == 1);
  dds_DataWriterQos_finalize(&wq);

  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  struct Row {
    int32_t history;
    const char *identity;
    // The total number of stored readers after this row, not the change. The one reader that gets
    // a storage comes last, so the others can all expect 0.
    int readers_after;
  } rows[] = {{dds_KEEP_LAST_HISTORY_QOS, "name=a", 0},
              {dds_KEEP_ALL_HISTORY_QOS, "", 0},  // no identity: created without storage
              {dds_KEEP_ALL_HISTORY_QOS, "nickname=x", 0},
              {dds_KEEP_ALL_HISTORY_QOS, "name=b", 1}};
  for (const Row &r : rows) {
    dds_DataReaderQos rq;
    dds_DataReaderQos_copy(&rq, &dds_DATAREADER_QOS_DEFAULT);
    rq.history.kind = dds_HistoryQosPolicyKind(r.history);
    std::memcpy(rq.user_data.value, r.identity, std::strlen(r.identity));
    rq.user_data.size = int32_t(std::strlen(r.identity));
    dds_DataReader *reader =
        dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &rq, nullptr, 0);
    dds_DataReaderQos_finalize(&rq);
    // Being refused a storage is no error: the reader has to be created in all the cases.
    CHILD_CHECK(reader != nullptr);
    CHILD_CHECK(count_rows(prefix, "tb_korvodds_persistent_service_reader") == r.readers_after);
  }
  close_side(s);

  // Without a service the participant lives on without persistence.
  Side plain;
  CHILD_CHECK(open_side(plain, ""));
  // The out pointer may be null here since only the return value matters.
  CHILD_CHECK(DomainParticipant_get_persistent_service(plain.participant, nullptr) == nullptr);
  close_side(plain);
  return 0;
}

TEST(PersistentEntities, WhoGetsAStorage) {
  char pattern[] = "/tmp/korvo_persist_entities_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  EXPECT_CHILD_OK(korvo::test::run_in_netns([&] { return entities_body(dir + "/"); }));
  (void)run("rm -rf '" + dir + "'");
}

}  // namespace
