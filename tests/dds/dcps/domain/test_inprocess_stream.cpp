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
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "dds/core/config/config_test_support.h"
#include "dds/dcps/domain/topic_side.h"
#include "eventually.h"

namespace {

constexpr dds_DomainId_t kDomain = 191;
constexpr std::chrono::milliseconds kPatience{20000};

struct Numbered {
  int32_t n;
  uint8_t pad[60];
};
const char *kMeta = "!a{(type=Numbered,member=2)i(name=n)[(name=pad,dimension=60)B()";

struct Case {
  const char *name;
  int32_t written;
  int32_t reader_cache;  // the reader's max_samples
  int32_t per_take;      // samples one take asks for
};

class InProcessStream : public ::testing::TestWithParam<Case> {};

TEST_P(InProcessStream, ASlowReaderWithABoundedCacheGetsEverySampleInOrder) {
  const Case c = GetParam();
  korvo::test::TopicSide side(kDomain, kMeta, "Numbered", "InProcessStream");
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

  std::atomic<int32_t> failed{0};
  std::thread writing([&] {
    Numbered sample{};
    for (int32_t n = 0; n < c.written; ++n) {
      sample.n = n;
      // A paced or blocked write may time out; the sample is then written again.
      dds_ReturnCode_t rc;
      while ((rc = dds_DataWriter_write(writer, &sample, 0)) == dds_RETCODE_TIMEOUT) {
      }
      if (rc != dds_RETCODE_OK) failed.fetch_add(1);
    }
  });

  dds_DataSeq *data = dds_DataSeq_create(0);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
  std::vector<int32_t> got;
  const bool all = korvo::test::eventually(
      [&] {
        while (dds_DataReader_take(reader, data, infos, c.per_take, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                   dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
            if (info->valid_data) got.push_back(static_cast<const Numbered *>(dds_DataSeq_get(data, i))->n);
          }
          dds_DataReader_return_loan(reader, data, infos);
        }
        return got.size() >= size_t(c.written);
      },
      kPatience);
  writing.join();
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);

  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(all) << got.size() << " of " << c.written << " samples arrived, the last "
                   << (got.empty() ? -1 : got.back());
  ASSERT_EQ(got.size(), size_t(c.written));
  for (int32_t n = 0; n < c.written; ++n) ASSERT_EQ(got[size_t(n)], n) << "at position " << n;
}

// One sample a take into a cache of four refuses almost every sample once;
// a take of a few into a cache of sixteen refuses a burst now and then.
INSTANTIATE_TEST_SUITE_P(Cases, InProcessStream,
                         ::testing::Values(Case{"OneAtATimeIntoFour", 600, 4, 1},
                                           Case{"FewAtATimeIntoSixteen", 3000, 16, 5}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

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
