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

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "bounded_stream.h"
#include "dds/core/config/config_test_support.h"
#include "dds/dcps/domain/topic_side.h"
#include "datawriter.h"

namespace {

using korvo::test::BoundedStreamCase;

constexpr dds_DomainId_t kDomain = 191;
// 193 and 194 belong to the remote-stream tests, which run beside these.
constexpr dds_DomainId_t kDurableDomain = 195;
constexpr dds_DomainId_t kOrderDomain = 196;
constexpr std::chrono::milliseconds kPatience{20000};

class InProcessStream : public ::testing::TestWithParam<BoundedStreamCase> {};

// RELIABLE and KEEP_ALL, on either end of a stream.
template <typename Qos>
void reliable_keep_all(Qos &q) {
  q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  q.history.kind = dds_KEEP_ALL_HISTORY_QOS;
}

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

// Samples of 16 KiB go to the reader in batches, hundreds ahead of its
// acknowledgements; a full cache refuses most of a batch, and each refused
// sample is repaired in order.
TEST_P(InProcessStream, ASlowReaderOfSamplesDrainedInBatchesGetsEverySampleInOrder) {
  run_case<korvo::test::BoundedStreamMediumSample>(GetParam(), korvo::test::kBoundedStreamMediumMeta,
                                                   korvo::test::kBoundedStreamMediumType);
}

// Samples this large go into the reader's cache on the writing thread; one
// the full cache refuses is left unacknowledged and repaired as before.
TEST_P(InProcessStream, ASlowReaderOfLargeSamplesGetsEverySampleInOrder) {
  run_case<korvo::test::BoundedStreamLargeSample>(GetParam(), korvo::test::kBoundedStreamLargeMeta,
                                                  korvo::test::kBoundedStreamLargeType);
}

// A RELIABLE KEEP_ALL writer and reader of small numbered samples in one
// participant.
struct ReliablePair {
  ReliablePair(dds_DomainId_t domain, const char *topic)
      : side(domain, korvo::test::kBoundedStreamMeta, korvo::test::kBoundedStreamType, topic) {
    if (!side.ok()) return;
    auto reliable = [](auto &q) { reliable_keep_all(q); };
    reader = side.reader(reliable);
    writer = side.writer(reliable);
  }
  bool matched() const {
    return reader != nullptr && writer != nullptr && korvo::test::writer_matched(writer, 1, kPatience);
  }

  korvo::test::TopicSide side;
  dds_DataReader *reader = nullptr;
  dds_DataWriter *writer = nullptr;
};

// A reader of the writer's own participant is asked for an acknowledgement
// only every few samples. Waiting for the acknowledgements of any sample
// ends with the reader's answer, long before the periodic heartbeat (an
// hour here): the wait asks for it. Single samples written after the last
// wait ended go out at once, each with or without a heartbeat by its number.
TEST(InProcessAcknowledgement, WaitingForAcknowledgementsEndsWhateverTheSampleNumber) {
  const ReliablePair pair(kDomain + 1, "InProcessAck");
  ASSERT_TRUE(pair.matched());
  dds_DataWriter *writer = pair.writer;
  korvo::test::BoundedStreamSample sample{};
  const dds_Duration_t patience{5, 0};
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    sample.n = i;
    ASSERT_EQ(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &patience), dds_RETCODE_OK);
  }
}

// Takes whatever `reader` holds now, appending the numbers to `got`.
void take_numbers(dds_DataReader *reader, std::vector<int32_t> &got) {
  dds_DataSeq *data = dds_DataSeq_create(0);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
  while (dds_DataReader_take(reader, data, infos, 64, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                             dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (info->valid_data)
        got.push_back(static_cast<const korvo::test::BoundedStreamSample *>(dds_DataSeq_get(data, i))->n);
    }
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
}

// A write whose reader kept up goes out at once, from the writing thread,
// while a sample before it may still wait for the publisher's drain (that
// thread took the work but has not sent it yet). The one sent at once must
// not leave the reader of this process without the one before: it asks for
// it, although no periodic heartbeat comes for an hour here. Sample 8 is
// made to wait for the drain (a publish threshold of one byte sends every
// sample through it), with the drain held back until sample 9 went out.
// The eighth sample before carried a heartbeat, so the periodic one is not
// due either.
TEST(InProcessOrder, ASampleSentAtOnceBehindOneLeftToTheDrainLeavesNoHole) {
  const ReliablePair pair(kOrderDomain, "InProcessOrder");
  ASSERT_TRUE(pair.matched());
  dds_DataReader *reader = pair.reader;
  dds_DataWriter *writer = pair.writer;
  korvo::test::BoundedStreamSample sample{};
  const dds_Duration_t patience{5, 0};
  // Each acknowledged before the next: all sent at once, none left with the
  // publisher's thread, and the next write is not ahead of its reader.
  for (sample.n = 0; sample.n < 8; ++sample.n) {
    ASSERT_EQ(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
    ASSERT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &patience), dds_RETCODE_OK);
  }
  std::vector<int32_t> got;
  ASSERT_TRUE(korvo::test::eventually([&] {
    take_numbers(reader, got);
    return got.size() >= 8;
  }));

  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::promise<void> holding;
  std::thread drain_holder([&] {
    std::lock_guard<std::recursive_mutex> hold(writer->drain_mutex);
    holding.set_value();
    std::lock_guard<std::mutex> wait(gate);
  });
  holding.get_future().wait();
  const uint32_t threshold = writer->publish_threshold;
  writer->publish_threshold = 1;
  sample.n = 8;
  EXPECT_EQ(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
  writer->publish_threshold = threshold;
  // The publisher's thread took the writer and waits for the drain's lock.
  EXPECT_TRUE(korvo::test::eventually([&] { return writer->async_queued.load() == 0; }));
  sample.n = 9;
  EXPECT_EQ(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
  closed.unlock();
  drain_holder.join();

  EXPECT_TRUE(korvo::test::eventually(
      [&] {
        take_numbers(reader, got);
        return got.size() >= 10;
      },
      std::chrono::seconds(5)))
      << got.size() << " of 10 samples arrived";
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A durable stream of small samples to readers of the writer's process. The
// writer's history has room for fewer samples than are written, so once it is
// full each write gives up the oldest sample every reader acknowledged. The
// reader there from the start gets every sample once and in order; one that
// joins mid-stream gets the history kept then and the rest of the stream,
// without a gap. No write fails: the readers' acknowledgements make the room.
TEST(InProcessDurableStream, ALateReaderGetsTheKeptHistoryThenTheStream) {
  korvo::test::TopicSide side(kDurableDomain, korvo::test::kBoundedStreamMeta, korvo::test::kBoundedStreamType,
                              "InProcessDurable");
  ASSERT_TRUE(side.ok());
  auto durable = [](auto &q) {
    reliable_keep_all(q);
    q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  };
  constexpr int32_t kKept = 1000;
  constexpr int32_t kBefore = 2000;
  constexpr int32_t kTotal = 8000;
  dds_DataWriter *writer = side.writer([&](dds_DataWriterQos &q) {
    durable(q);
    q.resource_limits.max_samples = q.resource_limits.max_samples_per_instance = kKept;
    // A loaded machine may keep the readers from answering for a while: a
    // write waits for them rather than failing (before the mending, every
    // write past the full history failed, however long it waited).
    q.reliability.max_blocking_time = {5, 0};
  });
  dds_DataReader *early = side.reader(durable);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(early, nullptr);
  ASSERT_TRUE(korvo::test::writer_matched(writer, 1, kPatience));
  std::atomic<int32_t> failed{0};
  auto write = [&](int32_t from, int32_t to) {
    korvo::test::BoundedStreamSample sample{};
    // The first failure ends the writing: each one waited the blocking time.
    for (sample.n = from; sample.n < to && failed.load() == 0; ++sample.n)
      if (dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) != dds_RETCODE_OK) failed.fetch_add(1);
  };
  std::vector<int32_t> got_early;
  std::vector<int32_t> got_late;
  std::thread first([&] { write(0, kBefore); });
  // The early reader takes while the first part is written: the writer
  // needs its acknowledgements for room.
  (void)korvo::test::eventually(
      [&] {
        take_numbers(early, got_early);
        return got_early.size() >= size_t(kBefore);
      },
      kPatience);
  first.join();
  dds_DataReader *late = side.reader(durable);
  ASSERT_NE(late, nullptr);
  std::thread rest([&] { write(kBefore, kTotal); });
  const bool all = korvo::test::eventually(
      [&] {
        take_numbers(early, got_early);
        take_numbers(late, got_late);
        return got_early.size() >= size_t(kTotal) && !got_late.empty() && got_late.back() == kTotal - 1;
      },
      kPatience);
  rest.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(all) << got_early.size() << " of " << kTotal << " to the early reader, the late one's last "
                   << (got_late.empty() ? -1 : got_late.back());
  ASSERT_EQ(got_early.size(), size_t(kTotal));
  for (int32_t n = 0; n < kTotal; ++n) ASSERT_EQ(got_early[size_t(n)], n) << "early reader, position " << n;
  ASSERT_FALSE(got_late.empty());
  EXPECT_LE(got_late.front(), kBefore) << "the late reader missed part of the stream";
  for (size_t i = 1; i < got_late.size(); ++i) ASSERT_EQ(got_late[i], got_late[i - 1] + 1) << "late reader, at " << i;
  const dds_Duration_t patience{5, 0};
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &patience), dds_RETCODE_OK);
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
