// A reliable KEEP_ALL stream into a reader whose bounded cache keeps
// refusing samples for room (the application takes a few samples at a
// time): the cases, the sample, and the run that writes on one thread while
// this one takes, then checks that every sample arrived once and in order.
// The caller makes and links the writer and the reader (one participant or
// two). A writer that stops answering the reader's requests leaves it
// waiting; the run ends at its patience bound (nothing here measures time).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>

#include "eventually.h"

namespace korvo::test {

struct BoundedStreamSample {
  int32_t n;
  uint8_t pad[60];
};
inline constexpr const char *kBoundedStreamMeta = "!a{(type=Numbered,member=2)i(name=n)[(name=pad,dimension=60)B()";
inline constexpr const char *kBoundedStreamType = "Numbered";

// A sample too large for a socket-sized pace window to let more than a few
// run ahead, yet small enough that a reader of the writer's own process gets
// it through the publisher's drain, a batch at a time, with the whole window.
struct BoundedStreamMediumSample {
  int32_t n;
  uint8_t pad[16380];
};
inline constexpr const char *kBoundedStreamMediumMeta =
    "!a{(type=MediumNumbered,member=2)i(name=n)[(name=pad,dimension=16380)B()";
inline constexpr const char *kBoundedStreamMediumType = "MediumNumbered";

// A sample large enough that a writer hands it to a reader of its own process
// on the writing thread, straight into the reader's cache.
struct BoundedStreamLargeSample {
  int32_t n;
  uint8_t pad[98300];
};
inline constexpr const char *kBoundedStreamLargeMeta =
    "!a{(type=LargeNumbered,member=2)i(name=n)[(name=pad,dimension=98300)B()";
inline constexpr const char *kBoundedStreamLargeType = "LargeNumbered";

struct BoundedStreamCase {
  const char *name;
  int32_t written;
  int32_t reader_cache;  // the reader's max_samples
  int32_t per_take;      // samples one take asks for
};

// One sample a take into a cache of four refuses almost every sample once;
// a take of a few into a cache of sixteen refuses a burst now and then.
inline auto bounded_stream_cases() {
  return ::testing::Values(BoundedStreamCase{"OneAtATimeIntoFour", 600, 4, 1},
                           BoundedStreamCase{"FewAtATimeIntoSixteen", 3000, 16, 5});
}
inline std::string bounded_stream_name(const ::testing::TestParamInfo<BoundedStreamCase> &info) {
  return info.param.name;
}

// Writes c.written numbered samples on another thread while this one takes
// them c.per_take at a time; expects all of them, once and in order.
template <typename Sample = BoundedStreamSample>
void expect_bounded_stream_passes(dds_DataWriter *writer, dds_DataReader *reader, const BoundedStreamCase &c,
                                  std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  std::atomic<int32_t> failed{0};
  std::thread writing([&] {
    Sample sample{};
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
  const bool all = eventually(
      [&] {
        while (dds_DataReader_take(reader, data, infos, c.per_take, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                   dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
            if (info->valid_data) got.push_back(static_cast<const Sample *>(dds_DataSeq_get(data, i))->n);
          }
          dds_DataReader_return_loan(reader, data, infos);
        }
        return got.size() >= size_t(c.written);
      },
      patience);
  writing.join();
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);

  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(all) << got.size() << " of " << c.written << " samples arrived, the last "
                   << (got.empty() ? -1 : got.back());
  ASSERT_EQ(got.size(), size_t(c.written));
  for (int32_t n = 0; n < c.written; ++n) ASSERT_EQ(got[size_t(n)], n) << "at position " << n;
}

}  // namespace korvo::test
