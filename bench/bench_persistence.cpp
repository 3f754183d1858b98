// Writes per second into a PERSISTENT writer, with its SQLite storage (the
// participant has a service over a temporary directory) and without (the
// same writer on a participant without a service), for 64 B and 1 KiB
// samples. Run with --benchmark_repetitions for medians and spread.
#include <benchmark/benchmark.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Args: sample bytes (64 or 1024), storage (0/1).
void BM_PersistentWrite(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  const bool storage = state.range(1) != 0;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/korvo_bench_persist_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  // The trailing slash puts the database files inside the temporary directory, where the final
  // removal takes them along. The string must outlive `props`, which holds its pointer.
  const std::string prefix = std::string(pattern) + "/";
  dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"},
                                {"korvodds.persistent_service.type", "SQLite"},
                                {"korvodds.persistent_service.sqlite.file_prefix", prefix.c_str()},
                                {"korvodds.persistent_service.enable_reader", "false"},
                                {"korvodds.persistent_service.enable_reader_bulk_insert", "true"},
                                {nullptr, nullptr}};
  // Moving the terminator up to index 1 leaves only the interface address in the list, so the
  // service type and all settings after it drop out.
  if (!storage) props[1] = {nullptr, nullptr};
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipant *participant = dds_DomainParticipantFactory_create_participant_w_props(
      factory, 49, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  // The id takes 4 bytes and the array the rest, 60 for a 64-byte sample and 1020 for 1024, so the
  // sample in memory is exactly `bytes` long.
  const std::string meta = "!a{(type=P,member=2)i(name=id)[(name=data,dimension=" + std::to_string(bytes - 4) + ")B()";
  dds_TypeSupport *type = dds_TypeSupport_create(meta.c_str());
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_DataWriter *writer = nullptr;
  // The type must be registered under "P" before the topic can refer to it by that name.
  if (participant != nullptr && type != nullptr &&
      dds_TypeSupport_register_type(type, participant, "P") == dds_RETCODE_OK) {
    topic = dds_DomainParticipant_create_topic(participant, "BenchPersist", "P", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_DataWriterQos qos{};
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    // Durability stays PERSISTENT in both variants, so the storage argument changes the
    // participant's properties and not the writer's QoS.
    qos.durability.kind = dds_PERSISTENT_DURABILITY_QOS;
    qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
    // The type has no key, so all samples belong to one instance and this depth bounds the whole
    // history.
    qos.history.depth = 64;
    if (topic != nullptr && publisher != nullptr)
      writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
  }
  // A failure in any step above leaves `writer` null, so this one test covers them all, and the
  // clean-up below still runs.
  if (writer == nullptr) {
    state.SkipWithError("no writer");
  } else {
    std::vector<uint8_t> sample(bytes, 0x5a);
    uint64_t writes = 0;
    for (auto _ : state) {
      // The running count goes over the id field, so successive samples differ while the payload
      // stays 0x5a.
      std::memcpy(sample.data(), &writes, 4);
      if (dds_DataWriter_write(writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) {
        state.SkipWithError("write failed");
        break;
      }
      ++writes;
    }
    // Only writes that returned OK are counted, so a run cut short does not claim the failed one.
    state.SetItemsProcessed(int64_t(writes));
    state.SetBytesProcessed(int64_t(writes) * bytes);
  }
  if (participant != nullptr) {
    // DDS refuses to delete a participant that still contains entities, so the topic, publisher
    // and writer go first.
    dds_DomainParticipant_delete_contained_entities(participant);
    dds_DomainParticipantFactory_delete_participant(factory, participant);
  }
  dds_TypeSupport_delete(type);
  (void)std::system((std::string("rm -rf '") + pattern + "'").c_str());
}
// This gives four runs, each sample size once without and once with storage.
BENCHMARK(BM_PersistentWrite)->ArgsProduct({{64, 1024}, {0, 1}})->ArgNames({"bytes", "storage"});

}  // namespace

BENCHMARK_MAIN();
