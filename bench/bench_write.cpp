// Writes per second from dds_DataWriter_write to the record stored in the
// writer's history, for 64 B and 16 KiB fixed-size samples, keyed and
// unkeyed, with and without a matched reader (a discovered reader that never
// acknowledges, on a loopback participant), with the heap allocations made
// per write.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "dds/dcps/domain/loopback_writer.h"

#include "alloc_counter.h"

namespace {

// Args: sample bytes (64 or 16384), keyed (0/1), matched reader (0/1).
void BM_Write(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  const bool keyed = state.range(1) != 0;
  const bool matched = state.range(2) != 0;
  const std::string meta = std::string("!a{(type=P,member=2)i(name=id") + (keyed ? ",key" : "") +
                           ")[(name=data,dimension=" + std::to_string(bytes - 4) + ")B()";
  korvo::test::LoopbackWriter bench(48, meta.c_str(), "BenchWrite", [](dds_DataWriterQos &qos) {
    qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;  // every record is stored
    qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
    qos.history.depth = 64;
  });
  dds_DataWriter *writer = bench.writer();
  if (writer == nullptr) {
    state.SkipWithError("no writer");
    return;
  }
  // A discovered reader without a locator: the sending runs, nothing leaves.
  if (matched) bench.add_reader(0, 3, dds_BEST_EFFORT_RELIABILITY_QOS);
  std::vector<uint8_t> sample(bytes, 0x5a);
  int32_t id = 0;
  // Warm up: instances, the compiled plan and the history window exist.
  for (int i = 0; i < 256; ++i) {
    std::memcpy(sample.data(), &(id = i % 16), 4);
    dds_DataWriter_write(writer, sample.data(), dds_HANDLE_NIL);
  }
  const uint64_t before = g_allocations.load();
  uint64_t writes = 0;
  for (auto _ : state) {
    std::memcpy(sample.data(), &(id = int32_t(writes % 16)), 4);
    if (dds_DataWriter_write(writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) {
      state.SkipWithError("write failed");
      break;
    }
    ++writes;
  }
  state.counters["allocs_per_write"] = writes != 0 ? double(g_allocations.load() - before) / double(writes) : 0.0;
  state.SetItemsProcessed(int64_t(writes));
  state.SetBytesProcessed(int64_t(writes) * bytes);
}
BENCHMARK(BM_Write)->ArgsProduct({{64, 16384}, {0, 1}, {0, 1}})->ArgNames({"bytes", "keyed", "matched"});

}  // namespace

BENCHMARK_MAIN();
