// Samples flowing between two participants of one process whose endpoints
// are linked by hand, with shared memory off so that everything crosses
// loopback UDP: a reliable writer's burst arrives whole, in order and once.
#include <gtest/gtest.h>

#include <memory>

#include "exchange_expect.h"
#include "exchange_flow.h"
#include "exchange_support.h"

namespace korvo::test {
namespace {

class ExchangeUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Linked by hand below; in domains of their own, discovery never finds
    // the peer and races the hand-made link.
    a = std::make_unique<FlowParticipant>(71);
    b = std::make_unique<FlowParticipant>(76);
    ASSERT_TRUE(a->ok());
    ASSERT_TRUE(b->ok());
    ASSERT_EQ(a->participant()->rtps.io.params.shm, 0) << "shared memory is off here";
  }
  // Takes the writer's QoS record over.
  void start(dds_DataWriterQos writer_qos) {
    WriterQos wq{writer_qos};
    ReaderQos rq{flow_reader_qos()};
    writer = a->writer(wq.qos);
    reader = b->reader(rq.qos);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    link = std::make_unique<Exchange>(writer, reader, Path::kUdp);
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

  std::unique_ptr<FlowParticipant> a, b;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
  std::unique_ptr<Exchange> link;
};

TEST_F(ExchangeUdp, TenThousandReliableSamplesArriveInOrderOnce) {
  ASSERT_NO_FATAL_FAILURE(start(flow_writer_qos()));
  constexpr int32_t kSamples = 10000;
  constexpr int32_t kInstances = 4;
  expect_burst_passes(writer, reader, kInstances, kSamples);
  expect_acknowledged(writer);
  EXPECT_GT(writer->io.base.unicast.packets, 0u) << "the samples crossed loopback UDP";
  EXPECT_EQ(writer->io.base.shm.packets, 0u);
  // Nothing more comes: no sample was delivered twice.
  dds_DataSeq *data = dds_DataSeq_create(1);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(1);
  EXPECT_EQ(
      dds_DataReader_take(reader, data, infos, 1, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
      dds_RETCODE_NO_DATA);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
}

// Once every reader has acknowledged (wait_for_acknowledgments answers OK),
// a KEEP_ALL history that was full has room: the next write fits at once,
// even with no time to block. The acknowledgement is noted on the receiving
// thread just before the history lets the samples go, so a write right
// after the wait could find the history still full; it hears the
// acknowledgements itself before it fails.
TEST_F(ExchangeUdp, AFullHistoryHasRoomOnceEverythingIsAcknowledged) {
  constexpr int32_t kBound = 4;
  constexpr int32_t kRounds = 3000;
  dds_DataWriterQos qos = flow_writer_qos(0);
  qos.resource_limits.max_samples = qos.resource_limits.max_samples_per_instance = kBound;
  ASSERT_NO_FATAL_FAILURE(start(qos));
  dds_DataSeq *data = dds_DataSeq_create(kBound);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(kBound);
  int32_t refused = 0;
  int32_t taken = 0;
  for (int32_t round = 0; round < kRounds; ++round) {
    for (int32_t i = 0; i < kBound; ++i) {
      const FlowSample sample = flow_sample(0, round * kBound + i);
      if (dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) != dds_RETCODE_OK) ++refused;
    }
    const dds_Duration_t limit{30, 0};
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &limit), dds_RETCODE_OK);
    while (dds_DataReader_take(reader, data, infos, kBound, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                               dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      taken += int32_t(dds_DataSeq_length(data));
      dds_DataReader_return_loan(reader, data, infos);
    }
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  EXPECT_EQ(refused, 0) << "writes refused although every reader had acknowledged the history";
  EXPECT_EQ(taken, kRounds * kBound);
}

}  // namespace
}  // namespace korvo::test
