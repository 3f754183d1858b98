// A reliable KEEP_ALL stream between a writer and a reader of one
// participant, whose records are handed over inside the process. A reader
// whose bounded cache keeps refusing samples for room (the application takes
// one sample at a time) still gets every sample, once and in order: each
// refused sample is sent again as soon as the reader has room and asks for
// it, however many repairs came before.
//
// The periodic heartbeat is an hour apart here, so nothing but the
// writer's answers to the reader's requests can move the stream along; a
// writer that stopped answering leaves the reader waiting, and the case
// ends at its patience bound (nothing here measures time).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "bounded_stream.h"
#include "dds/core/config/config_test_support.h"
#include "dds/dcps/domain/topic_side.h"

namespace {

using korvo::test::BoundedStreamCase;

constexpr dds_DomainId_t kDomain = 191;
constexpr std::chrono::milliseconds kPatience{20000};

class InProcessStream : public ::testing::TestWithParam<BoundedStreamCase> {};

// The stream of one case, with samples of the given type.
template <typename Sample>
void run_case(const BoundedStreamCase &c, const char *meta, const char *type) {
  korvo::test::TopicSide side(kDomain, meta, type, "InProcessStream");
  ASSERT_TRUE(side.ok());
  dds_DataReader *reader = side.reader([&](dds_DataReaderQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    q.resource_limits.max_samples = q.resource_limits.max_samples_per_instance = c.reader_cache;
  });
  ASSERT_NE(reader, nullptr);
  dds_DataWriter *writer = side.writer([&](dds_DataWriterQos &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    q.resource_limits.max_samples = q.resource_limits.max_samples_per_instance = c.written;
  });
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(korvo::test::writer_matched(writer, 1, kPatience));
  korvo::test::expect_bounded_stream_passes<Sample>(writer, reader, c, kPatience);
}

TEST_P(InProcessStream, ASlowReaderWithABoundedCacheGetsEverySampleInOrder) {
  run_case<korvo::test::BoundedStreamSample>(GetParam(), korvo::test::kBoundedStreamMeta,
                                             korvo::test::kBoundedStreamType);
}

// Samples this large go into the reader's cache on the writing thread; one
// the full cache refuses is left unacknowledged and repaired as before.
TEST_P(InProcessStream, ASlowReaderOfLargeSamplesGetsEverySampleInOrder) {
  run_case<korvo::test::BoundedStreamLargeSample>(GetParam(), korvo::test::kBoundedStreamLargeMeta,
                                                  korvo::test::kBoundedStreamLargeType);
}

// A reader of the writer's own participant is asked for an acknowledgement
// only every few samples. Waiting for the acknowledgements of any sample
// ends with the reader's answer, long before the periodic heartbeat (an
// hour here): the wait asks for it. Single samples written after the last
// wait ended go out at once, each with or without a heartbeat by its number.
TEST(InProcessAcknowledgement, WaitingForAcknowledgementsEndsWhateverTheSampleNumber) {
  korvo::test::TopicSide side(kDomain + 1, korvo::test::kBoundedStreamMeta, korvo::test::kBoundedStreamType,
                              "InProcessAck");
  ASSERT_TRUE(side.ok());
  auto reliable = [](auto &q) {
    q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  };
  dds_DataReader *reader = side.reader(reliable);
  dds_DataWriter *writer = side.writer(reliable);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(korvo::test::writer_matched(writer, 1, kPatience));
  korvo::test::BoundedStreamSample sample{};
  const dds_Duration_t patience{5, 0};
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    sample.n = i;
    ASSERT_EQ(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &patience), dds_RETCODE_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InProcessStream, korvo::test::bounded_stream_cases(), korvo::test::bounded_stream_name);

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvo::test::TempDir dir;
  const std::string path = dir.write("korvodds.yaml", R"(
LOGGING: {type: stdout, level: error}
HEARTBEAT_INTERVAL: {sec: 3600, nanosec: 0}
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
)");
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  return RUN_ALL_TESTS();
}
