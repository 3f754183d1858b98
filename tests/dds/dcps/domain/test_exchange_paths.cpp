// One behaviour suite over the three ways a sample travels between two
// participants of this host: handed over inside the process, through the
// receiver's shared-memory inbox, and over loopback UDP. The same
// assertions hold on every path: a keyed reliable burst arrives in order per
// instance and once, samples far above the datagram size arrive whole, and
// an LZ4-compressed sample reads back raw as XCDR1 and typed as itself. A
// writer and a reader of one participant pass the same burst.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dds/core/config/config_test_support.h"
#include "exchange_expect.h"
#include "exchange_flow.h"
#include "exchange_support.h"

namespace korvo::test {
namespace {

// The participants are linked by hand over the path under test; in domains
// of their own, discovery never finds the peer and races the hand-made link.
constexpr dds_DomainId_t kDomain = 72;
constexpr dds_DomainId_t kReaderDomain = 75;

// A keyless sample with an id and a fixed block of bytes well above the
// datagram size, so that it travels in fragments wherever the path has them.
constexpr uint32_t kBigBytes = 100000;
struct Big {
  int32_t id;
  uint8_t data[kBigBytes];
};
const std::string kBigMeta =
    cat("!a{(type=Big,member=2)i(name=id)[(name=data,dimension=", std::to_string(kBigBytes), ")B()");

class ExchangePaths : public ::testing::TestWithParam<Path> {
 protected:
  // The default QoS records the tests start from exist once the library runs.
  void SetUp() override { ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr); }
  // Both participants carry the topic of `meta` and `type_name`; a writer
  // on the first and a reader on the second are linked over the path.
  void start(const dds_DataWriterQos &wq, const dds_DataReaderQos &rq, const char *meta = kFlowMeta,
             const char *type_name = kFlowType) {
    a = std::make_unique<FlowParticipant>(kDomain, meta, type_name);
    b = std::make_unique<FlowParticipant>(kReaderDomain, meta, type_name);
    ASSERT_TRUE(a->ok());
    ASSERT_TRUE(b->ok());
    ASSERT_NE(b->participant()->rtps.io.params.shm, 0) << "the test's configuration file is in force";
    writer = a->writer(wq);
    reader = b->reader(rq);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    link = std::make_unique<Exchange>(writer, reader, GetParam());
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

  // Every sample went the path's way and no other.
  void expect_path_taken() {
    const RTPSWriterIO &io = writer->io.base;
    const uint64_t unicast = rtps_read_sent(io.unicast).packets;
    const uint64_t shm = rtps_read_sent(io.shm).packets;
    switch (GetParam()) {
      case Path::kInProcess:
        EXPECT_EQ(unicast + shm, 0u);
        break;
      case Path::kSharedMemory:
        EXPECT_GT(shm, 0u);
        EXPECT_EQ(unicast, 0u);
        break;
      case Path::kUdp:
        EXPECT_GT(unicast, 0u);
        EXPECT_EQ(shm, 0u);
        break;
    }
    EXPECT_EQ(rtps_read_sent(io.multicast).packets, 0u);
  }

  std::unique_ptr<FlowParticipant> a, b;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
  std::unique_ptr<Exchange> link;
};

TEST_P(ExchangePaths, KeyedReliableBurstArrivesInOrderPerInstanceOnce) {
  WriterQos wq{flow_writer_qos()};
  ReaderQos rq{flow_reader_qos()};
  ASSERT_NO_FATAL_FAILURE(start(wq.qos, rq.qos));
  constexpr int32_t kSamples = 5000;
  constexpr int32_t kInstances = 5;
  expect_burst_passes(writer, reader, kInstances, kSamples);
  expect_acknowledged(writer);
  expect_path_taken();
  dds_DataSeq *data = dds_DataSeq_create(1);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(1);
  EXPECT_EQ(
      dds_DataReader_take(reader, data, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_NO_DATA)
      << "nothing arrived twice";
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
}

// A writer and a reader of one participant: the participant's own records
// are drained by the thread that delivers them, while the engine's own
// thread waits for what that thread leaves.
TEST(OneParticipantExchange, KeyedReliableBurstArrivesInOrderPerInstanceOnce) {
  ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr);
  {
    FlowParticipant p(kDomain);
    ASSERT_TRUE(p.ok());
    WriterQos wq{flow_writer_qos()};
    ReaderQos rq{flow_reader_qos()};
    dds_DataWriter *writer = p.writer(wq.qos);
    dds_DataReader *reader = p.reader(rq.qos);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    {
      Exchange link(writer, reader, Path::kInProcess);
      ASSERT_TRUE(link.ok());
      constexpr int32_t kSamples = 20000;
      constexpr int32_t kInstances = 5;
      expect_burst_passes(writer, reader, kInstances, kSamples);
      expect_acknowledged(writer);
      const RTPSWriterIO &io = writer->io.base;
      EXPECT_EQ(
          rtps_read_sent(io.unicast).packets + rtps_read_sent(io.shm).packets + rtps_read_sent(io.multicast).packets,
          0u)
          << "no datagram left the process";
      p.delete_endpoints();
    }
  }
  dds_DomainParticipantFactory_shutdown();
}

TEST_P(ExchangePaths, SamplesFarAboveTheDatagramSizeArriveWhole) {
  WriterQos wq{flow_writer_qos()};
  ReaderQos rq{flow_reader_qos()};
  ASSERT_NO_FATAL_FAILURE(start(wq.qos, rq.qos, kBigMeta.c_str(), "Big"));
  constexpr int32_t kSamples = 20;
  auto sample = std::make_unique<Big>();
  auto fill = [](Big &s, int32_t id) {
    s.id = id;
    for (uint32_t i = 0; i < kBigBytes; ++i) s.data[i] = static_cast<uint8_t>((i * 31 + uint32_t(id) * 7) % 251);
  };
  auto written = std::async(std::launch::async, [&] {
    for (int32_t id = 0; id < kSamples; ++id) {
      fill(*sample, id);
      if (dds_DataWriter_write(writer, sample.get(), dds_HANDLE_NIL) != dds_RETCODE_OK) return false;
    }
    return true;
  });
  auto expected = std::make_unique<Big>();
  int32_t next = 0;
  dds_ReadCondition *unread = dds_DataReader_create_readcondition(reader, dds_NOT_READ_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                                                  dds_ANY_INSTANCE_STATE);
  dds_WaitSet *waitset = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(waitset, reinterpret_cast<dds_Condition *>(unread)), dds_RETCODE_OK);
  dds_ConditionSeq *active = dds_ConditionSeq_create(1);
  dds_DataSeq *data = dds_DataSeq_create(4);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(4);
  const dds_Duration_t quiet{30, 0};  // a guard against a hang only
  while (next < kSamples && dds_WaitSet_wait(waitset, active, &quiet) == dds_RETCODE_OK) {
    while (dds_DataReader_take(reader, data, infos, 4, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                               dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
        const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
        ASSERT_TRUE(info->valid_data);
        const auto *got = static_cast<const Big *>(dds_DataSeq_get(data, i));
        fill(*expected, next);
        EXPECT_EQ(got->id, next);
        EXPECT_EQ(std::memcmp(got->data, expected->data, kBigBytes), 0) << "sample " << next;
        ++next;
      }
      dds_DataReader_return_loan(reader, data, infos);
    }
  }
  EXPECT_EQ(next, kSamples);
  EXPECT_TRUE(written.get());
  expect_acknowledged(writer);
  expect_path_taken();
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  dds_ConditionSeq_delete(active);
  dds_WaitSet_detach_condition(waitset, reinterpret_cast<dds_Condition *>(unread));
  dds_WaitSet_delete(waitset);
  dds_DataReader_delete_readcondition(reader, unread);
}

TEST_P(ExchangePaths, CompressedSampleReadsBackRawAsXcdr1AndTypedAsItself) {
  WriterQos wq{flow_writer_qos()};
  dds_DataRepresentationIdSeq_add(wq.qos.data_representation.value, static_cast<int16_t>(0x8001));
  ReaderQos rq{flow_reader_qos()};
  ASSERT_NO_FATAL_FAILURE(start(wq.qos, rq.qos, kBigMeta.c_str(), "Big"));
  auto sample = std::make_unique<Big>();
  sample->id = 9;
  for (uint32_t i = 0; i < kBigBytes; ++i) sample->data[i] = static_cast<uint8_t>(i / 1000);  // compresses well
  std::vector<uint8_t> xcdr1(4 + 4 + kBigBytes);
  ASSERT_EQ(
      dds_TypeSupport_serialize_direct_w_repr_id(a->type(), sample.get(), xcdr1.data(), uint32_t(xcdr1.size()), 0),
      int64_t(xcdr1.size()));
  ASSERT_EQ(dds_DataWriter_write(writer, sample.get(), dds_HANDLE_NIL), dds_RETCODE_OK);
  expect_acknowledged(writer);

  dds_DataSeq *data = dds_DataSeq_create(1);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(1);
  dds_UnsignedLongSeq *sizes = dds_UnsignedLongSeq_create(1);
  ASSERT_EQ(dds_DataReader_raw_read(reader, data, infos, sizes, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                    dds_ANY_INSTANCE_STATE),
            dds_RETCODE_OK);
  ASSERT_EQ(dds_DataSeq_length(data), 1u);
  const auto *raw = static_cast<const uint8_t *>(dds_DataSeq_get(data, 0));
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(dds_UnsignedLongSeq_get(sizes, 0), xcdr1.size());
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(std::memcmp(raw + 4, xcdr1.data() + 4, xcdr1.size() - 4), 0);
  EXPECT_EQ(dds_DataReader_raw_return_loan(reader, data, infos, sizes), dds_RETCODE_OK);

  ASSERT_EQ(
      dds_DataReader_take(reader, data, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_OK);
  ASSERT_EQ(dds_DataSeq_length(data), 1u);
  const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, 0));
  ASSERT_TRUE(info->valid_data);
  const auto *got = static_cast<const Big *>(dds_DataSeq_get(data, 0));
  EXPECT_EQ(got->id, 9);
  EXPECT_EQ(std::memcmp(got->data, sample->data, kBigBytes), 0);
  EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  dds_UnsignedLongSeq_delete(sizes);
}

// A receiving data queue of eight records between a fast writer and its
// reader in one process: the delivering thread is held back until the
// receiver's engine takes the queue instead of records being dropped, so a
// best-effort reader gets every sample, as a reliable one does.
TEST_P(ExchangePaths, ASmallDataQueueHoldsTheWriterBackInsteadOfDropping) {
  if (GetParam() != Path::kInProcess) GTEST_SKIP() << "the delivering thread is the writer's only in process";
  for (const dds_ReliabilityQosPolicyKind kind : {dds_RELIABLE_RELIABILITY_QOS, dds_BEST_EFFORT_RELIABILITY_QOS}) {
    SCOPED_TRACE(kind == dds_RELIABLE_RELIABILITY_QOS ? "reliable" : "best effort");
    SetUp();
    // Set while no participant runs; the engines read it on every use.
    const uint64_t saved = KORVODDS_CONFIG->extra.event_data_buffer_max_size;
    KORVODDS_CONFIG->extra.event_data_buffer_max_size = 8;
    WriterQos wq{flow_writer_qos()};
    ReaderQos rq{flow_reader_qos()};
    wq.qos.reliability.kind = kind;
    rq.qos.reliability.kind = kind;
    ASSERT_NO_FATAL_FAILURE(start(wq.qos, rq.qos));
    constexpr int32_t kSamples = 5000;
    constexpr int32_t kInstances = 5;
    expect_burst_passes(writer, reader, kInstances, kSamples);
    // The writer's own thread waits up to 50 ms for room; the publisher's
    // thread, which sends a reliable writer's bursts, only 5 ms, so on a
    // loaded machine a reliable record may still be dropped there and come
    // back by a repair. A best-effort writer sends from the writing thread.
    if (kind == dds_BEST_EFFORT_RELIABILITY_QOS) {
      EXPECT_EQ(korvo_event_data_dropped(b->participant()->event_engine), 0u);
    }
    expect_path_taken();
    a->delete_endpoints();
    b->delete_endpoints();
    link.reset();
    a.reset();
    b.reset();
    KORVODDS_CONFIG->extra.event_data_buffer_max_size = saved;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ExchangePaths, ::testing::Values(Path::kInProcess, Path::kSharedMemory, Path::kUdp),
                         [](const ::testing::TestParamInfo<Path> &info) { return std::string(path_name(info.param)); });

}  // namespace
}  // namespace korvo::test

// Shared memory is switched on by the configuration file, which must be in
// place before the library starts. A participant's own multicast would land
// in the small data queue the tests measure, so it is left out here.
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
  allow_loopback: false
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)");
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
