// The reader history cache and memory: once its pools have grown to the
// working set, pushing, reading, taking and purging allocate nothing; and an
// allocation that fails anywhere leaves a cache that still works and frees
// everything.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_failure.h"
#include "rhc_test_support.h"

namespace korvo::test {
namespace {

constexpr int kKeys = 32;

// One round of a reader's life: every key gets three samples (KEEP_LAST 2
// drops the oldest) and a dispose; reading the NOT_READ samples hands the
// dispose out, which purges the instance (purge delay 0); a take collects
// whatever is left. The records come from `records` (made beforehand, so
// that only the cache's own work is looked at).
void round(rhc *cache, std::vector<Data *> &records, rtps_Time now) {
  rhc_item items[16];
  for (Data *d : records) {
    if (!rhc_push(cache, d, now)) Data_free(d);
  }
  records.clear();
  int32_t k;
  while ((k = rhc_pull(cache, items, 16, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, RHC_ANY_STATE, RHC_ANY_STATE, false)) >
         0) {
    for (int32_t i = 0; i < k; ++i) Data_free(items[i].record);
  }
  k = rhc_pull(cache, items, 16, RHC_HANDLE_NIL, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true);
  for (int32_t i = 0; i < k; ++i) Data_free(items[i].record);
}

void make_round(TestWriter &w, std::vector<Data *> &records, int64_t &sn) {
  for (int key = 0; key < kKeys; ++key)
    for (int j = 0; j < 3; ++j) records.push_back(make_sample(w, key, ++sn));
  for (int key = 0; key < kKeys; ++key) records.push_back(make_sample(w, key, ++sn, kDispose));
}

dds_DataReaderQos steady_qos() {
  dds_DataReaderQos qos = reader_qos();
  qos.history = {dds_KEEP_LAST_HISTORY_QOS, 2};
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(0);
  return qos;
}

TEST(RhcAlloc, SteadyStateAllocatesNothing) {
  const dds_DataReaderQos qos = steady_qos();
  TestWriter w(1);
  rhc cache;
  ASSERT_TRUE(rhc_init(&cache, nullptr, kKeyedReader, &qos, nullptr, nullptr, kSecond));
  std::vector<Data *> records;
  records.reserve(8 * kKeys);
  int64_t sn = 0;
  make_round(w, records, sn);
  round(&cache, records, kSecond);  // warm-up: the pools and the index grow
  ASSERT_EQ(rhc_instance_count(&cache), 0u);

  for (int r = 0; r < 3; ++r) {
    make_round(w, records, sn);
    fail_allocation(1);  // the next operator new of this thread fails
    round(&cache, records, kSecond);
    const bool allocated = allocation_failed();
    fail_allocation(0);
    EXPECT_FALSE(allocated) << "round " << r;
    EXPECT_EQ(rhc_instance_count(&cache), 0u);
    EXPECT_EQ(rhc_sample_count(&cache), 0u);
  }
  rhc_fini(&cache);
}

// Fails the 1st, 2nd, ... allocation of a cache's whole life in turn, until
// a life meets no failure; the records are made before each life.
TEST(RhcAlloc, EveryFailedAllocationIsSurvived) {
  const dds_DataReaderQos qos = steady_qos();
  TestWriter w(1);
  uint64_t failures = 0;
  for (uint64_t n = 1; n < 10000; ++n) {
    std::vector<Data *> records;
    records.reserve(8 * kKeys);
    int64_t sn = 0;
    make_round(w, records, sn);
    rhc cache;
    fail_allocation(n);
    bool empty = false;
    if (rhc_init(&cache, nullptr, kKeyedReader, &qos, nullptr, nullptr, kSecond)) {
      round(&cache, records, kSecond);
      empty = rhc_sample_count(&cache) == 0 && rhc_instance_count(&cache) == 0;
      rhc_fini(&cache);
    }
    const bool failed = allocation_failed();
    fail_allocation(0);
    for (Data *d : records) Data_free(d);  // left over when init failed
    if (!failed) {
      EXPECT_TRUE(empty);
      break;
    }
    ++failures;
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace korvo::test
