// The application's take path alone: samples of ddsperf's KeyedSeq type
// (a sequence<octet> payload) put into a keyed reader's history cache as the
// receive path leaves them, then taken with a loan and the loan returned,
// per sample the time of take plus return_loan and the allocations they
// make (the receive path and the records' making are outside both figures).
// Args: sample bytes on the wire (64 B and 1 KiB as ddsperf counts them),
// samples per take. Run it under in-netns: it creates a participant.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>
#include <korvodds/xcdr_key.h>

#include "alloc_counter.h"
#include "data.h"
#include "datareader.h"
#include "rtps_time.h"

namespace {

// struct KeyedSeq { unsigned long seq; @key unsigned long keyval; sequence<octet> baggage; };
constexpr const char *kKeyedSeqType = "!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()";
constexpr uint32_t kFixedPart = 12;

struct KeyedSeq {
  uint32_t seq;
  uint32_t keyval;
  cdr_sequence *baggage;
};

// One participant with a RELIABLE KEEP_ALL reader of KeyedSeq (ddsperf's
// data QoS) and the serialized payload of one sample.
class Reader {
 public:
  explicit Reader(uint32_t bytes) {
    factory_ = dds_DomainParticipantFactory_get_instance();
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant_ = dds_DomainParticipantFactory_create_participant_w_props(factory_, 47, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                           nullptr, 0, props);
    if (participant_ == nullptr) return;
    type_ = dds_TypeSupport_create(kKeyedSeqType);
    if (type_ == nullptr || dds_TypeSupport_register_type(type_, participant_, "KeyedSeq") != dds_RETCODE_OK) return;
    dds_Topic *topic =
        dds_DomainParticipant_create_topic(participant_, "TakeBench", "KeyedSeq", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Subscriber *subscriber =
        dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    dds_DataReaderQos qos;
    if (topic == nullptr || subscriber == nullptr ||
        dds_Subscriber_get_default_datareader_qos(subscriber, &qos) != dds_RETCODE_OK)
      return;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    qos.resource_limits.max_samples = qos.resource_limits.max_samples_per_instance = 10000;
    reader =
        dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);

    std::vector<uint8_t> octets(bytes > kFixedPart ? bytes - kFixedPart : 0, 0x5a);
    KeyedSeq sample{1, 0, cdr_sequence_create_from(octets.data(), uint32_t(octets.size()), 1)};
    uint64_t size = 0;
    auto *serialized = static_cast<uint8_t *>(dds_TypeSupport_serialize_w_repr_id(type_, &sample, &size, 0));
    if (serialized != nullptr) payload_.assign(serialized, serialized + size);
    std::free(serialized);
    if (xcdr_get_keyhash(type_->meta, &sample, false, key_hash_) != 0) payload_.clear();
    cdr_sequence_delete(sample.baggage);
    data = dds_DataSeq_create(0);
    infos = dds_SampleInfoSeq_create(0);
  }
  ~Reader() {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    if (participant_ != nullptr) {
      dds_DomainParticipant_delete_contained_entities(participant_);
      dds_DomainParticipantFactory_delete_participant(factory_, participant_);
    }
    dds_TypeSupport_delete(type_);
    dds_DomainParticipantFactory_shutdown();
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  bool ok() const { return reader != nullptr && !payload_.empty(); }

  // A DATA record of the sample as the receive path hands it to the cache.
  bool push(int64_t sn) {
    Data *d = Data_alloc();
    if (d == nullptr) return false;
    d->kind = RTPS_KIND_DATA;
    d->flags = 0x01;
    d->writer_id = 0x00000102;
    d->source_timestamp = rtps_time();
    d->timestamp = d->source_timestamp;
    d->sample.sequence_number = sn;
    d->sample.lifespan_expiration = ~rtps_Time(0);
    std::memcpy(d->sample.key_hash, key_hash_, sizeof key_hash_);
    std::memcpy(Data_alloc_serialized(d, payload_.size()), payload_.data(), payload_.size());
    return rhc_push(&reader->cache, d, rtps_time());
  }

  dds_DataReader *reader = nullptr;
  dds_DataSeq *data = nullptr;
  dds_SampleInfoSeq *infos = nullptr;

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_TypeSupport *type_ = nullptr;
  std::vector<uint8_t> payload_;
  uint8_t key_hash_[16]{};
};

// Args: sample bytes, samples per take.
void BM_TakeReturnLoan(benchmark::State &state) {
  const auto bytes = uint32_t(state.range(0));
  const auto batch = int32_t(state.range(1));
  uint64_t taken = 0;
  uint64_t allocations = 0;
  uint64_t octets = 0;
  {
    Reader r(bytes);
    if (!r.ok()) {
      state.SkipWithError("no reader");
      return;
    }
    int64_t sn = 0;
    // One take of everything pushed, then the loan back.
    auto round = [&](bool counted) {
      for (int32_t i = 0; i < batch; ++i) {
        if (!r.push(++sn)) return false;
      }
      const uint64_t before = g_allocations.load(std::memory_order_relaxed);
      const auto start = std::chrono::steady_clock::now();
      if (dds_DataReader_take(r.reader, r.data, r.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                              dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK)
        return false;
      const uint32_t n = dds_DataSeq_length(r.data);
      for (uint32_t i = 0; i < n; ++i) {
        const auto *s = static_cast<const KeyedSeq *>(dds_DataSeq_get(r.data, i));
        if (s != nullptr) octets += cdr_sequence_length(s->baggage);
      }
      if (dds_DataReader_return_loan(r.reader, r.data, r.infos) != dds_RETCODE_OK) return false;
      const auto end = std::chrono::steady_clock::now();
      if (counted) {
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        taken += n;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      }
      return true;
    };
    // Warm: the pools the path draws on reach their usual size first.
    for (int i = 0; i < 64; ++i) {
      if (!round(false)) {
        state.SkipWithError("take failed");
        return;
      }
    }
    for (auto _ : state) {
      if (!round(true)) {
        state.SkipWithError("take failed");
        return;
      }
    }
  }
  benchmark::DoNotOptimize(octets);
  if (taken == 0) return;
  state.SetItemsProcessed(int64_t(taken));
  state.counters["allocs_per_sample"] = double(allocations) / double(taken);
}
BENCHMARK(BM_TakeReturnLoan)
    ->ArgsProduct({{64, 1024}, {1, 32, 512}})
    ->ArgNames({"bytes", "batch"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
