// Data sharing between two participants of this host: a writer whose topic
// the configuration gives a data-sharing segment serializes its samples into
// the segment's slots, a reader reaching it through shared memory copies
// them out of the segment (only the record without its payload travels the
// inbox), slots come back once their samples are acknowledged, and a loaned
// sample written in the process is read where it was written. The extended
// sample info carries the writer, the numbers and the times on every path.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <korvodds/arch_shm.h>
#include <korvodds/cdr_sequence.h>

#include "child_process.h"
#include "dds/core/config/config_test_support.h"
#include "dds/dcps/domain/topic_side.h"
#include "eventually.h"
#include "exchange_flow.h"
#include "exchange_support.h"

namespace korvo::test {
namespace {

// The participants are linked by hand over the path under test; in domains
// of their own, discovery never finds the peer and races the hand-made link.
constexpr dds_DomainId_t kDomain = 73;
constexpr dds_DomainId_t kReaderDomain = 77;
constexpr uint32_t kBlobBytes = 4000;
constexpr uint32_t kSlots = 4;  // the configuration's max_samples for "Shared*"
struct Blob {
  int32_t id;
  uint8_t data[kBlobBytes];
};
const std::string kBlobMeta =
    cat("!a{(type=Blob,member=2)i(name=id,key)[(name=data,dimension=", std::to_string(kBlobBytes), ")B()");

void fill(Blob &blob, int32_t id) {
  blob.id = id;
  for (uint32_t i = 0; i < kBlobBytes; ++i) blob.data[i] = static_cast<uint8_t>((i * 13 + uint32_t(id) * 5) % 251);
}

// The sample numbers the slots of a writer's segment hold now, and whether
// every slot is free again (nobody holds it beyond the segment's own count).
std::multiset<int64_t> slot_numbers(const dds_DataWriter *writer, bool *all_free) {
  std::multiset<int64_t> numbers;
  *all_free = true;
  const DataWriterShare &share = writer->share;
  for (uint32_t i = 1; i < share.slot_count; ++i) {
    const auto *head =
        reinterpret_cast<const DataStreamRef *>(share.base + DATAWRITER_SHARE_HEADER + uint64_t(i) * share.slot_size);
    numbers.insert(std::atomic_ref<const int64_t>(head->sequence_number).load());
    if (std::atomic_ref<const int32_t>(head->count).load() != 1) *all_free = false;
  }
  return numbers;
}

class DataSharing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr); }
  void start(Path path, const char *topic) {
    a = std::make_unique<FlowParticipant>(kDomain, kBlobMeta.c_str(), "Blob", topic);
    b = std::make_unique<FlowParticipant>(kReaderDomain, kBlobMeta.c_str(), "Blob", topic);
    ASSERT_TRUE(a->ok());
    ASSERT_TRUE(b->ok());
    ASSERT_NE(b->participant()->rtps.io.params.shm, 0) << "the test's configuration file is in force";
    // The default QoS records exist once the library runs, not before.
    WriterQos wq{flow_writer_qos()};
    ReaderQos rq{flow_reader_qos()};
    writer = a->writer(wq.qos);
    reader = b->reader(rq.qos);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    link = std::make_unique<Exchange>(writer, reader, path);
    ASSERT_TRUE(link->ok());
  }
  void TearDown() override {
    if (a != nullptr) a->delete_endpoints();
    if (b != nullptr) b->delete_endpoints();
    link.reset();
    a.reset();
    b.reset();
    dds_DomainParticipantFactory_shutdown();
  }

  // Write ids [first, first + count) with source times {1000 + id, 7}, and
  // wait until the reader acknowledged them.
  void write_round(int32_t first, int32_t count) {
    auto blob = std::make_unique<Blob>();
    for (int32_t id = first; id < first + count; ++id) {
      fill(*blob, id);
      const dds_Time_t stamp{1000 + id, 7};
      ASSERT_EQ(dds_DataWriter_write_w_timestamp(writer, blob.get(), dds_HANDLE_NIL, &stamp), dds_RETCODE_OK);
    }
    const dds_Duration_t limit{30, 0};
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &limit), dds_RETCODE_OK);
  }

  // Take ids [first, first + count) with extended infos and check each
  // sample and what its info says of the writer, the number and the times.
  void take_round(int32_t first, int32_t count) {
    dds_DataSeq *data = dds_DataSeq_create(kSlots);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(kSlots);
    ASSERT_EQ(dds_DataReader_take_w_sampleinfoex(reader, data, infos, count, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                                 dds_ANY_INSTANCE_STATE),
              dds_RETCODE_OK);
    ASSERT_EQ(dds_DataSeq_length(data), uint32_t(count));
    auto expected = std::make_unique<Blob>();
    const uint32_t id_be = __builtin_bswap32(writer->entity_id);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t id = first + i;
      SCOPED_TRACE(id);
      const auto *ex = static_cast<const dds_SampleInfoEx *>(dds_SampleInfoSeq_get(infos, uint32_t(i)));
      ASSERT_TRUE(ex->info.valid_data);
      const auto *got = static_cast<const Blob *>(dds_DataSeq_get(data, uint32_t(i)));
      fill(*expected, id);
      EXPECT_EQ(got->id, id);
      EXPECT_EQ(std::memcmp(got->data, expected->data, kBlobBytes), 0);
      EXPECT_EQ(ex->info.source_timestamp.sec, 1000 + id);
      EXPECT_EQ(ex->info.source_timestamp.nanosec, 7u);
      EXPECT_NE(ex->info.publication_handle, dds_HANDLE_NIL);
      EXPECT_NE(ex->info.instance_handle, dds_HANDLE_NIL);
      EXPECT_EQ(std::memcmp(ex->src_guid_prefix, writer->participant->rtps.guid_prefix, 12), 0);
      EXPECT_EQ(ex->src_entity_id, id_be) << "most significant byte first";
      EXPECT_EQ(ex->seq, int64_t(id) + 1);
      const uint8_t key[16] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
      EXPECT_EQ(std::memcmp(ex->key_hash, key, 16), 0);
      EXPECT_GT(ex->reception_timestamp.sec, 1000 + id) << "received now, written in the distant past";
    }
    EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
  }

  std::unique_ptr<FlowParticipant> a, b;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
  std::unique_ptr<Exchange> link;
};

// Every path, with and without the writer's segment: the samples and their
// extended infos arrive alike. Through shared memory with a segment, only
// the records travel the inbox: their payloads are read from the slots.
class DataSharingPaths : public DataSharing, public ::testing::WithParamInterface<std::tuple<Path, bool>> {};

TEST_P(DataSharingPaths, SamplesAndExtendedInfosArriveAndSlotsComeBackOnceAcknowledged) {
  const auto [path, shared] = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(path, shared ? "SharedBlob" : "PlainBlob"));
  ASSERT_EQ(dds_DataWriter_is_data_sharing_enabled(writer), shared);

  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int32_t first = round * int32_t(kSlots);
    ASSERT_NO_FATAL_FAILURE(write_round(first, kSlots));
    ASSERT_NO_FATAL_FAILURE(take_round(first, kSlots));
    if (!shared) continue;
    // Each round's samples went into the slots: the earlier rounds' slots
    // came back once acknowledged and were filled again.
    bool all_free = false;
    const std::multiset<int64_t> numbers = slot_numbers(writer, &all_free);
    std::multiset<int64_t> expected;
    for (int64_t seq = first + 1; seq <= first + int64_t(kSlots); ++seq) expected.insert(seq);
    EXPECT_EQ(numbers, expected);
    // The slots come back with the acknowledgement, but not at the instant
    // the wait for it ends: the thread that notes a reader's answer lets
    // the history release the samples just after, and the sending thread
    // lets go of its last datagram's records only after the reader could
    // answer. A round written meanwhile goes to the heap, as a busy segment
    // should, and would not show the slots' reuse.
    EXPECT_TRUE(eventually([&] {
      slot_numbers(writer, &all_free);
      return all_free;
    })) << "every slot free once the round is acknowledged and taken";
  }

  // Read as the sending threads write them: a late heartbeat may still count.
  const RTPSSendCounters unicast = rtps_read_sent(writer->io.base.unicast);
  const RTPSSendCounters shm = rtps_read_sent(writer->io.base.shm);
  switch (path) {
    case Path::kInProcess:
      EXPECT_EQ(unicast.packets + shm.packets, 0u);
      break;
    case Path::kSharedMemory:
      EXPECT_GT(shm.packets, 0u);
      EXPECT_EQ(unicast.packets, 0u);
      if (shared) {
        // Twelve records without payload, and as many heartbeats (88 bytes
        // each) as the timing brings, stay under a payload and a few hundred
        // bytes a datagram; a payload sent along would add 4,000 bytes.
        EXPECT_LT(shm.bytes, uint64_t(kBlobBytes) + 120 * shm.packets) << "no payload went through the inbox";
      } else {
        EXPECT_GT(shm.bytes, uint64_t(3 * kSlots * kBlobBytes));
      }
      break;
    case Path::kUdp:
      EXPECT_GT(unicast.packets, 0u);
      EXPECT_EQ(shm.packets, 0u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DataSharingPaths,
                         ::testing::Combine(::testing::Values(Path::kInProcess, Path::kSharedMemory, Path::kUdp),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Path, bool>> &info) {
                           return std::string(path_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "Shared" : "Plain");
                         });

// A loaned sample written in the process is handed to the reader as the
// slot itself, and its slot is not lent again while the reader holds it.
TEST_F(DataSharing, LoanedSampleIsReadInItsSlotAndHeldUntilReturned) {
  ASSERT_NO_FATAL_FAILURE(start(Path::kInProcess, "SharedBlob"));
  void *loan = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(dds_DataWriter_get_loan(writer, &loan, &size), dds_RETCODE_OK);
  ASSERT_GE(size, sizeof(Blob));
  fill(*static_cast<Blob *>(loan), 5);
  ASSERT_EQ(dds_DataWriter_write(writer, loan, dds_HANDLE_NIL), dds_RETCODE_OK);
  const dds_Duration_t limit{30, 0};
  ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &limit), dds_RETCODE_OK);

  void *lent = nullptr;
  dds_SampleInfoEx ex{};
  ASSERT_EQ(dds_DataReader_take_next_loaned_sample(reader, &lent, &ex), dds_RETCODE_OK);
  ASSERT_TRUE(ex.info.valid_data);
  EXPECT_EQ(lent, loan) << "read where it was written";
  EXPECT_EQ(ex.seq, 1);
  EXPECT_TRUE(dds_DataReader_is_data_consistent(reader, lent, &ex));
  auto expected = std::make_unique<Blob>();
  fill(*expected, 5);
  EXPECT_EQ(std::memcmp(lent, expected.get(), sizeof(Blob)), 0);

  // The reader still holds the slot: every other slot is lent, that one never.
  std::vector<void *> loans;
  void *next = nullptr;
  while (dds_DataWriter_get_loan(writer, &next, &size) == dds_RETCODE_OK) {
    EXPECT_NE(next, loan);
    loans.push_back(next);
  }
  EXPECT_EQ(loans.size(), kSlots - 1);
  for (void *l : loans) EXPECT_EQ(dds_DataWriter_return_loaned_sample(writer, l), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataReader_return_loaned_sample(reader, lent), dds_RETCODE_OK);
}

// Samples read where they were written outlive their writer: the reader's
// unread samples and a sample it holds on loan still read right after the
// writer and its segment are gone, and give their slots back without harm.
TEST_F(DataSharing, SamplesInTheSegmentOutliveTheirWriter) {
  ASSERT_NO_FATAL_FAILURE(start(Path::kInProcess, "SharedBlob"));
  // Ids 0 and 2 written from loans (the reader's record is the slot itself),
  // id 1 serialized into a slot.
  for (int32_t id = 0; id < 3; ++id) {
    void *loan = nullptr;
    uint32_t size = 0;
    if (id != 1) {
      ASSERT_EQ(dds_DataWriter_get_loan(writer, &loan, &size), dds_RETCODE_OK);
      fill(*static_cast<Blob *>(loan), id);
      ASSERT_EQ(dds_DataWriter_write(writer, loan, dds_HANDLE_NIL), dds_RETCODE_OK);
    } else {
      auto blob = std::make_unique<Blob>();
      fill(*blob, id);
      ASSERT_EQ(dds_DataWriter_write(writer, blob.get(), dds_HANDLE_NIL), dds_RETCODE_OK);
    }
  }
  const dds_Duration_t limit{30, 0};
  ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &limit), dds_RETCODE_OK);
  void *lent = nullptr;
  dds_SampleInfoEx ex{};
  ASSERT_EQ(dds_DataReader_take_next_loaned_sample(reader, &lent, &ex), dds_RETCODE_OK);
  ASSERT_NE(lent, nullptr);

  // The writer's record goes once its last holder (an event, a timer) lets
  // it go; its segment's fate is what this test is about.
  WeakRef *weak = WeakRef_create(&writer->header.ref);
  ASSERT_NE(weak, nullptr);
  a->delete_endpoints();
  link.reset();
  writer = nullptr;
  EXPECT_TRUE(eventually([&] {
    EntityRef *alive = WeakRef_lock(weak);
    if (alive != nullptr) EntityRef_release(alive);
    return alive == nullptr;
  }));
  WeakRef_release(weak);

  auto expected = std::make_unique<Blob>();
  fill(*expected, 0);
  EXPECT_EQ(std::memcmp(lent, expected.get(), sizeof(Blob)), 0);
  dds_DataSeq *data = dds_DataSeq_create(kSlots);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(kSlots);
  ASSERT_EQ(dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  uint32_t valid = 0;
  for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
    if (!static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
    const auto *got = static_cast<const Blob *>(dds_DataSeq_get(data, i));
    fill(*expected, int32_t(valid) + 1);
    EXPECT_EQ(std::memcmp(got, expected.get(), sizeof(Blob)), 0) << i;
    ++valid;
  }
  EXPECT_EQ(valid, 2u);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  EXPECT_EQ(dds_DataReader_return_loaned_sample(reader, lent), dds_RETCODE_OK);
}

// A reader in another process that cannot reach the writer's segment (its
// name is gone before the reader's process looks for it, as when the shared
// file system was cleaned or is not the writer's) still receives every
// sample whole through shared memory: the payloads travel in the records.
constexpr dds_DomainId_t kProcessDomain = 74;
constexpr auto kPatience = std::chrono::seconds(60);  // a guard against hangs only
struct Var {
  int32_t id;
  cdr_sequence *bytes;
};
const char *const kVarMeta = "!a{(type=Var,member=2)i(name=id,key)<(name=bytes)B()";
// Whole and fragmented samples, up to nearly a slot (4200 bytes).
constexpr uint32_t kVarSizes[] = {0, 1, 300, 1400, 2900, 4100};
constexpr int32_t kVarSamples = 18;

uint32_t var_size(int32_t id) {
  return kVarSizes[uint32_t(id) % std::size(kVarSizes)];
}
uint8_t var_byte(int32_t id, uint32_t i) {
  return static_cast<uint8_t>((i * 7 + uint32_t(id) * 31) % 253);
}
std::vector<uint8_t> var_bytes(int32_t id) {
  std::vector<uint8_t> bytes(var_size(id));
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = var_byte(id, i);
  return bytes;
}

// The reader's side: every id once, each with its own bytes.
int read_every_var(const ChildSignal &go, const ChildSignal &done) {
  if (!go.heard('g')) return 10;
  TopicSide side(kProcessDomain, kVarMeta, "Var", "SharedVar");
  if (!side.ok()) return 11;
  dds_DataReader *r = side.reader([](dds_DataReaderQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  });
  if (r == nullptr || !reader_matched(r, 1, kPatience)) return 12;
  std::map<int32_t, std::vector<uint8_t>> got;
  int64_t samples = 0;
  eventually(
      [&] {
        dds_DataSeq *data = dds_DataSeq_create(8);
        dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(8);
        if (dds_DataReader_take(r, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            if (!static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
            const auto *v = static_cast<const Var *>(dds_DataSeq_get(data, i));
            const auto *bytes = static_cast<const uint8_t *>(cdr_sequence_toarray(v->bytes));
            got[v->id].assign(bytes, bytes + cdr_sequence_length(v->bytes));
            ++samples;
          }
          dds_DataReader_return_loan(r, data, infos);
        }
        dds_DataSeq_delete(data);
        dds_SampleInfoSeq_delete(infos);
        return samples >= kVarSamples;
      },
      kPatience);
  done.tell('d');
  if (samples != kVarSamples || int32_t(got.size()) != kVarSamples) {
    std::fprintf(stderr, "%lld samples of %zu ids, %d written\n", static_cast<long long>(samples), got.size(),
                 kVarSamples);
    return 13;
  }
  for (const auto &[id, bytes] : got) {
    if (bytes != var_bytes(id)) {
      std::fprintf(stderr, "id %d: %zu bytes, not the %u written\n", id, bytes.size(), var_size(id));
      return 14;
    }
  }
  return 0;
}

TEST(DataSharingAcrossProcesses, ReaderThatCannotReachTheSegmentGetsEverySampleWhole) {
  ChildSignal go;
  ChildSignal done;
  ASSERT_TRUE(go.open() && done.open());
  Child reader(fork_into([&] { return read_every_var(go, done); }));
  ASSERT_GT(reader.pid(), 0);

  TopicSide side(kProcessDomain, kVarMeta, "Var", "SharedVar");
  ASSERT_TRUE(side.ok());
  dds_DataWriter *w = side.writer([](dds_DataWriterQos &q) { q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS; });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(dds_DataWriter_is_data_sharing_enabled(w));
  // The writer keeps its mapping; the reader's process will find no segment.
  const char *segment = w->share.shm.name;
  ASSERT_EQ(shm_unlink(segment), 0) << segment;
  ASSERT_FALSE(arch_shm_is_connectable(segment));
  ASSERT_TRUE(go.tell('g'));
  ASSERT_TRUE(writer_matched(w, 1, kPatience));

  // A round at a time: the segment has kSlots slots, and a slot comes back
  // once its sample is acknowledged.
  for (int32_t first = 0; first < kVarSamples; first += int32_t(kSlots)) {
    for (int32_t id = first; id < std::min<int32_t>(first + int32_t(kSlots), kVarSamples); ++id) {
      std::vector<uint8_t> bytes = var_bytes(id);
      Var sample{id, cdr_sequence_create_from(bytes.data(), uint32_t(bytes.size()), 1)};
      ASSERT_NE(sample.bytes, nullptr);
      EXPECT_EQ(dds_DataWriter_write(w, &sample, dds_HANDLE_NIL), dds_RETCODE_OK) << id;
      cdr_sequence_delete(sample.bytes);
    }
    const dds_Duration_t limit{30, 0};
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(w, &limit), dds_RETCODE_OK) << "round from " << first;
  }
  EXPECT_TRUE(done.heard('d'));
  EXPECT_EQ(reader.reap(), 0);
  EXPECT_GT(w->io.base.shm.packets, 0u) << "the records crossed shared memory";
  EXPECT_EQ(w->io.base.unicast.packets, 0u);
}

}  // namespace
}  // namespace korvo::test

// Shared memory and the data-sharing entries are in the configuration file,
// which must be in place before the library starts.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvo::test::TempDir dir;
  const std::string path = dir.write("korvodds.yaml", R"(
LOGGING: {type: stdout, level: error}
WIRE:
  interface: 127.0.0.1
  rtps: {sndbuf: 1048576, rcvbuf: 1048576}
  enable_loopback: false
DATA:
  shmem_size: 8
  data_sharing:
    - {topic: "Shared*", kind: explicit, max_samples: 4, max_size_per_sample: 4200}
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)");
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
