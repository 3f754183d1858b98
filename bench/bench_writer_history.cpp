// Stores into a writer's history: records per second pushed into a full
// window (the oldest leaving), keyed and unkeyed, for 64 B and 16 KiB
// payloads, with the heap allocations made per store. The window holds
// records by reference, so the payload size should not change the rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "buffer.h"
#include "instance.h"
#include "rtps_time.h"

#include "alloc_counter.h"

namespace {

constexpr uint32_t kDepth = 64;
constexpr uint8_t kKeys = 16;

// Args: payload bytes, keyed (0/1). The records are made once and recycled:
// the bench holds a count on each, so the record that leaves the window is
// the one stored again under the next sequence number, as a writer reusing
// its sample storage would.
void BM_HistoryStore(benchmark::State &state) {
  const auto payload = static_cast<size_t>(state.range(0));
  const bool keyed = state.range(1) != 0;
  const uint8_t guid[16] = {1};
  const dds_ResourceLimitsQosPolicy limits{-1, -1, -1};
  const dds_HistoryQosPolicy history{dds_KEEP_LAST_HISTORY_QOS, static_cast<int32_t>(kDepth)};
  const dds_DestinationOrderQosPolicy order{dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS};
  const dds_ReliabilityQosPolicy reliability{dds_RELIABLE_RELIABILITY_QOS, {0, 100000000}};
  InstanceDriver *table = InstanceDriver_memory(&limits, &history, &order, &reliability, keyed, false);
  Buffer *buffer =
      Buffer_create(BUFFER_DROP_OLD, BUFFER_ACK_DROP, BUFFER_GET_NOT_HOLE, BufferDriver_memory(kDepth), table, guid);
  std::vector<Data *> records(kDepth + 1);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i] = Data_alloc();
    records[i]->kind = RTPS_KIND_DATA;
    records[i]->sample.key_hash[15] = static_cast<uint8_t>(i % kKeys);
    Data_alloc_serialized(records[i], payload);
  }
  if (keyed) {
    for (uint8_t k = 0; k < kKeys; ++k) {
      InstanceDriver_register(table, records[k]->sample.key_hash, buffer, Data_clone(records[k]));
    }
  }
  uint64_t seq = 0;
  auto store = [&] {
    Data *d = records[seq % records.size()];
    d->sample.sequence_number = static_cast<rtps_SequenceNumber>(++seq);
    // As the write path does: the instance and its write time in one visit.
    const uint64_t now = rtps_time();
    if (keyed) {
      const uint64_t handle = InstanceDriver_update_at(table, d->sample.key_hash, buffer, now);
      InstanceDriver_note_sample(InstanceDriver_entry(table, handle), seq);
    } else {
      InstanceDriver_update_last_pushed_time_at(table, 0, now);
    }
    Data_acquire(d);  // the window's count; the bench keeps its own
    if (!Buffer_push(buffer, d, nullptr, nullptr)) Data_free(d);
  };
  // Fill the window so that every measured store drops the oldest.
  for (uint32_t i = 0; i < 2 * kDepth; ++i) store();
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) store();
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_store"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  Buffer_delete(buffer);
  InstanceDriver_destroy(table);
  for (Data *d : records) Data_free(d);
}

BENCHMARK(BM_HistoryStore)->ArgNames({"bytes", "keyed"})->ArgsProduct({{64, 16384}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
