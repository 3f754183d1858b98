// What the end-to-end benchmarks share: a blob sample type of a given size,
// a taker that waits on unread samples, the echo loop, and one side of a
// Ping/Pong exchange (a participant with a writer of one topic and a reader
// of the other). The echo side writes back the samples whose id is 0 or
// more; samples carrying a negative id are data only.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dds/dcps/domain/exchange_flow.h"
#include "dds/dcps/domain/exchange_support.h"

namespace korvo::bench {

// A configuration file for this process and the ones it starts (they
// inherit KORVODDS_CONFIG): a quiet log, 127.0.0.1 only, big socket
// buffers, shared memory when `shm_mib` is not 0, and datagrams of up to
// `mtu` bytes when it is not 0 (the library's default otherwise). The caller
// removes the file at `path` when done.
inline bool write_bench_config(std::string &path, uint32_t shm_mib, uint32_t mtu = 0) {
  char name[] = "/tmp/korvo-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  std::string config = R"(
LOGGING: {type: stdout, level: error}
WIRE:
  interface: 127.0.0.1
  rtps: {sndbuf: 4194304, rcvbuf: 4194304}
  enable_loopback: false
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)";
  // The whole section: a key left out is logged as undefined.
  config += "DATA:\n  shmem_size: " + std::to_string(shm_mib) +
            "\n  buffer_capacity: 512\n  mtu: " + (mtu != 0 ? std::to_string(mtu) : std::string("auto")) + "\n";
  const bool written = write(fd, config.data(), config.size()) == ssize_t(config.size());
  close(fd);
  path = name;
  return written && setenv("KORVODDS_CONFIG", name, 1) == 0;
}

// Samples with this id are counted, never echoed.
inline constexpr int32_t kDataId = -1;

// A 4-byte id followed by an octet array: `bytes` in all.
inline std::string blob_meta(uint32_t bytes) {
  return korvo::test::cat("!a{(type=Blob,member=2)i(name=id)[(name=data,dimension=", std::to_string(bytes - 4), ")B()");
}

// Takes samples as they come, with a wait set on unread samples.
class Taker {
 public:
  explicit Taker(dds_DataReader *reader) : reader_(reader) {
    unread_ = dds_DataReader_create_readcondition(reader, dds_NOT_READ_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                                  dds_ANY_INSTANCE_STATE);
    waitset_ = dds_WaitSet_create();
    dds_WaitSet_attach_condition(waitset_, reinterpret_cast<dds_Condition *>(unread_));
    active_ = dds_ConditionSeq_create(1);
    data_ = dds_DataSeq_create(64);
    infos_ = dds_SampleInfoSeq_create(64);
  }
  ~Taker() {
    dds_DataSeq_delete(data_);
    dds_SampleInfoSeq_delete(infos_);
    dds_ConditionSeq_delete(active_);
    dds_WaitSet_detach_condition(waitset_, reinterpret_cast<dds_Condition *>(unread_));
    dds_WaitSet_delete(waitset_);
    dds_DataReader_delete_readcondition(reader_, unread_);
  }
  Taker(const Taker &) = delete;
  Taker &operator=(const Taker &) = delete;
  // Calls fn(sample) for what arrives within `wait`; false when nothing did.
  template <typename Fn>
  bool take(dds_Duration_t wait, Fn fn) {
    if (dds_WaitSet_wait(waitset_, active_, &wait) != dds_RETCODE_OK) return false;
    while (dds_DataReader_take(reader_, data_, infos_, 64, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                               dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(data_); ++i) {
        const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos_, i));
        if (info->valid_data) fn(dds_DataSeq_get(data_, i));
      }
      dds_DataReader_return_loan(reader_, data_, infos_);
    }
    return true;
  }
  template <typename Fn>
  bool take(int32_t seconds, Fn fn) {
    return take(dds_Duration_t{seconds, 0}, fn);
  }

 private:
  dds_DataReader *reader_;
  dds_ReadCondition *unread_ = nullptr;
  dds_WaitSet *waitset_ = nullptr;
  dds_ConditionSeq *active_ = nullptr;
  dds_DataSeq *data_ = nullptr;
  dds_SampleInfoSeq *infos_ = nullptr;
};

// The echo loop: until `stop`, or until nothing came for a while when
// `stop` is null.
inline void echo(dds_DataReader *ping, dds_DataWriter *pong, const std::atomic<bool> *stop) {
  Taker taker(ping);
  for (;;) {
    if (stop != nullptr && stop->load()) return;
    const bool any = taker.take(1, [&](void *sample) {
      int32_t id;
      std::memcpy(&id, sample, sizeof id);
      if (id >= 0) dds_DataWriter_write(pong, sample, dds_HANDLE_NIL);
    });
    if (!any && stop == nullptr) return;
  }
}

// One side of the exchange: a participant with the Ping and Pong topics,
// a writer of one and a reader of the other. A `window` above 0 bounds the
// writer's KEEP_ALL history to that many samples (its resource limits), so
// that a write blocks while that many are unacknowledged; 0 leaves the
// default bound (the configured buffer capacity).
struct Side {
  Side(dds_DomainId_t domain, uint32_t bytes, bool pinger, int32_t window = 0)
      : meta(blob_meta(bytes)), participant(domain, meta.c_str(), "Blob", "Ping") {
    if (!participant.ok()) return;
    dds_Topic *ping = participant.topic();
    dds_Topic *pong = participant.second_topic("Pong");
    korvo::test::WriterQos wq{korvo::test::flow_writer_qos(60)};
    if (window > 0) {
      wq.qos.resource_limits.max_samples = window;
      wq.qos.resource_limits.max_samples_per_instance = window;
    }
    korvo::test::ReaderQos rq{korvo::test::flow_reader_qos()};
    writer = participant.writer(wq.qos, pinger ? ping : pong);
    reader = participant.reader(rq.qos, reinterpret_cast<dds_TopicDescription *>(pinger ? pong : ping));
  }
  bool ok() const { return writer != nullptr && reader != nullptr; }

  std::string meta;
  korvo::test::FlowParticipant participant;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
};

// One side linked with the side of another process over loopback UDP: the
// other participant, its writer matched with our reader and its reader with
// our writer. Each side sends the addresses of its writer and reader through
// `out`; the first side sends before it learns the other's, the second
// links first and then answers, so that it is ready to receive when the
// first side hears from it. Delete the side's endpoints before this object.
class ProcessLink {
 public:
  ProcessLink(Side &side, int in, int out, bool first) {
    if (first && !send_own(side, out)) return;
    korvo::test::PeerAddress writer{}, reader{};
    if (!writer.receive(in) || !reader.receive(in)) return;
    korvo::test::WriterQos wq{korvo::test::flow_writer_qos(60)};
    korvo::test::ReaderQos rq{korvo::test::flow_reader_qos()};
    using korvo::test::Path;
    remote_ = std::make_unique<korvo::test::RemoteParticipant>(side.participant.participant(), writer, Path::kUdp);
    remote_writer_ = std::make_unique<korvo::test::RemoteWriter>(side.reader, *remote_, writer.entity_id, wq.qos);
    remote_reader_ = std::make_unique<korvo::test::RemoteReader>(side.writer, *remote_, reader.entity_id, rq.qos);
    ok_ = remote_->ok(Path::kUdp) && remote_writer_->ok() && remote_reader_->ok();
    if (ok_ && !first) ok_ = send_own(side, out);
  }
  ProcessLink(const ProcessLink &) = delete;
  ProcessLink &operator=(const ProcessLink &) = delete;
  bool ok() const { return ok_; }

 private:
  static bool send_own(Side &side, int out) {
    using korvo::test::PeerAddress;
    return PeerAddress::of(side.participant.participant(), side.writer->entity_id).send(out) &&
           PeerAddress::of(side.participant.participant(), side.reader->entity_id).send(out);
  }

  bool ok_ = false;
  std::unique_ptr<korvo::test::RemoteParticipant> remote_;
  std::unique_ptr<korvo::test::RemoteWriter> remote_writer_;
  std::unique_ptr<korvo::test::RemoteReader> remote_reader_;
};

}  // namespace korvo::bench
