// A reliable KEEP_ALL stream between a writer and a reader of two
// participants of this process, linked by hand over loopback UDP: every
// record crosses a socket, none is handed over inside the process. A reader
// whose bounded cache keeps refusing samples for room (the application takes
// a few samples at a time) still gets every sample, once and in order: the
// sample holding its window back is sent again as soon as the reader asks
// for it, however many repairs the writer made for it before.
//
// The periodic heartbeat is an hour apart here, so nothing but the
// writer's answers to the reader's requests can move the stream along; a
// writer that stopped answering leaves the reader waiting, and the case
// ends at its patience bound (nothing here measures time).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bounded_stream.h"
#include "dds/core/config/config_test_support.h"
#include "exchange_flow.h"
#include "exchange_support.h"

namespace korvo::test {
namespace {

// Each side in a domain of its own: discovery never finds the peer and
// races the hand-made link.
constexpr dds_DomainId_t kWriterDomain = 193;
constexpr dds_DomainId_t kReaderDomain = 194;

// Whether every reader the writer is matched with lives in another
// participant it reaches over the wire, not by hand-over in this process.
bool all_remote(dds_DataWriter *writer) {
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  if (writer->proxies.empty()) return false;
  for (const DataReaderProxy *proxy : writer->proxies) {
    if (DomainParticipantProxy_is_local(proxy->participant_proxy)) return false;
  }
  return true;
}

class RemoteStream : public ::testing::TestWithParam<BoundedStreamCase> {
 protected:
  void TearDown() override { dds_DomainParticipantFactory_shutdown(); }
};

TEST_P(RemoteStream, ASlowReaderWithABoundedCacheGetsEverySampleInOrder) {
  const BoundedStreamCase c = GetParam();
  FlowParticipant a(kWriterDomain, kBoundedStreamMeta, kBoundedStreamType, "RemoteStream");
  FlowParticipant b(kReaderDomain, kBoundedStreamMeta, kBoundedStreamType, "RemoteStream");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(a.participant()->rtps.io.params.shm, 0) << "shared memory is off here";
  WriterQos wq{flow_writer_qos()};
  wq.qos.resource_limits.max_samples = wq.qos.resource_limits.max_samples_per_instance = c.written;
  ReaderQos rq{flow_reader_qos()};
  rq.qos.resource_limits.max_samples = rq.qos.resource_limits.max_samples_per_instance = c.reader_cache;
  dds_DataWriter *writer = a.writer(wq.qos);
  dds_DataReader *reader = b.reader(rq.qos);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  auto link = std::make_unique<Exchange>(writer, reader, Path::kUdp);
  ASSERT_TRUE(link->ok());
  ASSERT_TRUE(all_remote(writer)) << "the reader must be reached over UDP";

  expect_bounded_stream_passes(writer, reader, c);
  EXPECT_GT(std::atomic_ref<uint64_t>(writer->io.base.unicast.packets).load(), 0u)
      << "the samples crossed loopback UDP";
  a.delete_endpoints();
  b.delete_endpoints();
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteStream, bounded_stream_cases(), bounded_stream_name);

}  // namespace
}  // namespace korvo::test

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvo::test::TempDir dir;
  const std::string path = dir.write("korvodds.yaml", R"(
LOGGING: {type: stdout, level: error}
HEARTBEAT_INTERVAL: {sec: 3600, nanosec: 0}
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)");
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
