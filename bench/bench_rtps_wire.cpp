// RTPS wire format: datagrams parsed per second (and heap allocations per
// datagram) for a 1,472-byte datagram of HEARTBEATs and ACKNACKs and for
// INFO_TS + DATA with a 1 KiB payload, and messages written per second for
// the latter.

#include <benchmark/benchmark.h>

#include "dds/rtps/wire/test_rtps_support.h"
#include "rtps_parse.h"

#include "alloc_counter.h"

namespace {

using namespace korvo::test;

void parse_datagram(benchmark::State &state, const Bytes &datagram) {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN);
  static Data *records[RTPS_MAX_RECORDS_PER_MESSAGE];
  Bytes buffer = datagram;
  size_t count = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    uint8_t *cursor = buffer.data();
    uint32_t remaining = uint32_t(buffer.size());
    count = rtps_read_Data(&cursor, &remaining, records, RTPS_MAX_RECORDS_PER_MESSAGE, nullptr, nullptr);
    for (size_t i = 0; i < count; ++i) Data_free(records[i]);
  }
  state.counters["datagrams/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["records"] = double(count);
  state.counters["allocs_per_datagram"] =
      double(g_allocations.load() - before) / double(state.iterations() == 0 ? 1 : state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * datagram.size()));
}

void BM_ParseHeartbeatAckNack1472(benchmark::State &state) {
  const Bytes datagram = heartbeat_acknack_datagram(1472);
  parse_datagram(state, datagram);
}
BENCHMARK(BM_ParseHeartbeatAckNack1472);

void BM_ParseInfoTsData1KiB(benchmark::State &state) {
  const Bytes datagram = info_ts_data_datagram(1024);
  parse_datagram(state, datagram);
}
BENCHMARK(BM_ParseInfoTsData1KiB);

void BM_WriteInfoTsData1KiB(benchmark::State &state) {
  Bytes payload(1024, 0x5a);
  payload[0] = 0x00;
  payload[1] = 0x01;
  payload[2] = payload[3] = 0;
  RecordPtr d = make_sample(RTPS_KIND_DATA, 42, {}, payload);
  MessagePtr m = new_message(1472);
  for (auto _ : state) {
    // What the sender does per message: reset, header, INFO_TS, DATA, close.
    m->write_pos = m->gathered_pos = m->gather_count = m->total_length = 0;
    IOMessage_write_RTPSHeader(m.get(), kSender);
    IOMessage_write_InfoTimestampMessage(m.get(), 1700000000, 0x80000000u);
    IOMessage_write_DataMessage(m.get(), d.get());
    IOMessage_finish(m.get());
    benchmark::DoNotOptimize(m->total_length);
  }
  state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteInfoTsData1KiB);

}  // namespace

BENCHMARK_MAIN();
