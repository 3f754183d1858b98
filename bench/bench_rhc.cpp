// The reader history cache: samples per second through push and take for a
// growing number of instances, and the cost of a NOT_READ read that finds
// nothing new (what the data-available repeat and read conditions pay).
// The records are made once and recycled: the bench keeps a count on each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rhc.h"

namespace {

dds_DataReaderQos bench_qos() {
  dds_DataReaderQos q{};
  q.history = {dds_KEEP_LAST_HISTORY_QOS, 4};
  q.resource_limits = {-1, -1, -1};
  q.deadline.period = {0x7fffffff, 0xffffffffu};
  q.reader_data_lifecycle.autopurge_nowriter_samples_delay = {0x7fffffff, 0xffffffffu};
  q.reader_data_lifecycle.autopurge_disposed_samples_delay = {0x7fffffff, 0xffffffffu};
  return q;
}

// A keyed cache and one record per instance; the bench keeps a count on each.
struct Bench {
  explicit Bench(int64_t keys) : items(size_t(keys)) {
    const dds_DataReaderQos qos = bench_qos();
    rhc_init(&cache, nullptr, 0x107, &qos, nullptr, nullptr, 1);
    for (int64_t k = 0; k < keys; ++k) {
      Data *d = Data_alloc();
      d->kind = RTPS_KIND_DATA;
      d->writer_id = 0x102;
      std::memcpy(d->sample.key_hash, &k, sizeof k);
      records.push_back(d);
    }
  }
  ~Bench() {
    rhc_fini(&cache);
    for (Data *d : records) Data_free(d);
  }
  void push_all() {
    for (Data *d : records) rhc_push(&cache, Data_acquire(d), 1);
  }
  int32_t pull(uint32_t sample_mask, bool take) {
    const int32_t k = rhc_pull(&cache, items.data(), uint32_t(items.size()), RHC_HANDLE_NIL, sample_mask, RHC_ANY_STATE,
                               RHC_ANY_STATE, take);
    for (int32_t i = 0; i < k; ++i) Data_free(items[size_t(i)].record);
    return k;
  }

  rhc cache;
  std::vector<Data *> records;
  std::vector<rhc_item> items;
};

// Arg: instances. One push per instance, then one take of everything.
void BM_PushTake(benchmark::State &state) {
  Bench b(state.range(0));
  for (auto _ : state) {
    b.push_all();
    b.pull(RHC_ANY_STATE, true);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PushTake)->Arg(1)->Arg(64)->Arg(4096);

// Arg: instances, each holding one sample already read.
void BM_ReadNothingNew(benchmark::State &state) {
  Bench b(state.range(0));
  b.push_all();
  b.pull(RHC_ANY_STATE, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.pull(DATA_SAMPLE_NOT_READ, false));
    benchmark::DoNotOptimize(rhc_has(&b.cache, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, RHC_ANY_STATE, RHC_ANY_STATE));
  }
}
BENCHMARK(BM_ReadNothingNew)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
