// The reader history cache from several threads at once: one thread inserts
// (as the receive path does) while one application thread reads and another
// takes. Built with -DKORVO_SANITIZE=thread this is the data-race check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "rhc_test_support.h"

namespace korvo::test {
namespace {

constexpr int kKeys = 16;
constexpr int64_t kSamples = 20000;

TEST(RhcThreads, OneInserterTwoReadersEverySampleTakenOnce) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = {dds_KEEP_ALL_HISTORY_QOS, 1};
  qos.resource_limits = {64, -1, 8};
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.initialised);
  std::atomic<bool> done{false};

  // Reader: NOT_READ samples by instance, checking what it is lent.
  std::vector<int64_t> read_sns;
  std::thread reader([&] {
    rhc_item items[8];
    rhc_handle inst = RHC_HANDLE_NIL;
    while (!done.load()) {
      inst = rhc_get_next_inst(&h.cache, inst);
      const int32_t k = rhc_pull(&h.cache, items, 8, inst, DATA_SAMPLE_NOT_READ, RHC_ANY_STATE, RHC_ANY_STATE, false);
      for (int32_t i = 0; i < std::max(k, 0); ++i) {
        EXPECT_EQ(items[i].sample_state, DATA_SAMPLE_NOT_READ);
        read_sns.push_back(items[i].record->sample.sequence_number);
        Data_free(items[i].record);
      }
      if (Data *key = rhc_get_data_by_inst(&h.cache, inst)) Data_free(key);
      (void)rhc_has(&h.cache, RHC_HANDLE_NIL, DATA_SAMPLE_READ, RHC_ANY_STATE, RHC_ANY_STATE);
    }
  });

  // Taker: everything, oldest first per instance.
  std::vector<int64_t> taken;
  std::thread taker([&] {
    rhc_item items[8];
    while (!done.load()) {
      const int32_t k = rhc_pull(&h.cache, items, 8, RHC_HANDLE_NIL, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true);
      for (int32_t i = 0; i < k; ++i) {
        taken.push_back(items[i].record->sample.sequence_number);
        Data_free(items[i].record);
      }
      if (k == 0) std::this_thread::yield();
    }
  });

  // Inserter: a refused push (cache full) is offered again until the taker
  // has made room, so every sample gets in exactly once.
  for (int64_t sn = 1; sn <= kSamples; ++sn) {
    Data *d = make_sample(w, int(sn % kKeys), sn);
    while (!rhc_push(&h.cache, d, h.now)) std::this_thread::yield();
  }
  done.store(true);
  reader.join();
  taker.join();

  for (const Pulled &p : h.take_all()) taken.push_back(p.sn);
  ASSERT_EQ(taken.size(), size_t(kSamples));
  // Per key, samples come out in the order they went in.
  std::vector<int64_t> last(kKeys, 0);
  for (int64_t sn : taken) {
    EXPECT_GT(sn, last[size_t(sn % kKeys)]);
    last[size_t(sn % kKeys)] = sn;
  }
  std::sort(taken.begin(), taken.end());
  for (int64_t i = 0; i < kSamples; ++i) ASSERT_EQ(taken[size_t(i)], i + 1);
  // A NOT_READ read hands each sample out at most once.
  std::sort(read_sns.begin(), read_sns.end());
  EXPECT_EQ(std::adjacent_find(read_sns.begin(), read_sns.end()), read_sns.end());
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
}

}  // namespace
}  // namespace korvo::test
