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

#include "datawriter.h"
#include "endpoint.h"

#include "alloc_counter.h"

namespace {

// Args: sample bytes (64 or 16384), keyed (0/1), matched reader (0/1).
void BM_Write(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  const bool keyed = state.range(1) != 0;
  const bool matched = state.range(2) != 0;
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipant *participant = dds_DomainParticipantFactory_create_participant_w_props(
      factory, 48, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  if (participant == nullptr) {
    state.SkipWithError("no participant");
    return;
  }
  const std::string meta = std::string("!a{(type=P,member=2)i(name=id") + (keyed ? ",key" : "") +
                           ")[(name=data,dimension=" + std::to_string(bytes - 4) + ")B()";
  dds_TypeSupport *type = dds_TypeSupport_create(meta.c_str());
  dds_TypeSupport_register_type(type, participant, "P");
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(participant, "BenchWrite", "P", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *publisher =
      dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_DataWriterQos qos{};
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;  // every record is stored
  qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
  qos.history.depth = 64;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  DomainParticipantProxy remote{};
  const uint8_t prefix[12] = {0x01, 0x0f, 0x77, 0x66, 0, 0, 0, 9, 0, 0, 0, 3};
  std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
  DataReaderInfo *info = nullptr;
  if (matched) {
    info = DataReaderInfo_create(&remote, 0x00000107);
    info->qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
    DataReaderProxy_create(info, writer, 0);
  }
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
  if (info != nullptr) DataReaderInfo_delete(info);
  dds_Publisher_delete_datawriter(publisher, writer);
  dds_DomainParticipant_delete_publisher(participant, publisher);
  dds_DomainParticipant_delete_topic(participant, topic);
  dds_DomainParticipantFactory_delete_participant(factory, participant);
  dds_TypeSupport_delete(type);
}
BENCHMARK(BM_Write)->ArgsProduct({{64, 16384}, {0, 1}, {0, 1}})->ArgNames({"bytes", "keyed", "matched"});

}  // namespace

BENCHMARK_MAIN();
