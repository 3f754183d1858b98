// Samples flowing end to end between two participants whose endpoints are
// linked by hand: round-trip latency (a sample to an echo and back, p50 and
// p99 as counters) and samples per second of a burst until it is
// acknowledged, RELIABLE KEEP_ALL, for 64 B, 1 KiB, 16 KiB and 64 KiB
// samples, between two participants of this process over loopback UDP and
// over shared memory, and between two processes over loopback UDP.
//
// The echo side takes every sample of the "Ping" topic and writes the ones
// with an id of 0 or more back on "Pong"; burst samples carry id -1. In the
// two-process case the echo is this program run again with --flow-echo.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dds/dcps/domain/exchange_flow.h"
#include "dds/dcps/domain/exchange_support.h"

namespace {

using korvo::test::Exchange;
using korvo::test::FlowParticipant;
using korvo::test::Path;
using korvo::test::PeerAddress;
using korvo::test::ReaderQos;
using korvo::test::RemoteParticipant;
using korvo::test::RemoteReader;
using korvo::test::RemoteWriter;
using korvo::test::WriterQos;

constexpr dds_DomainId_t kDomain = 74;
constexpr int32_t kBurstId = -1;

std::string blob_meta(uint32_t bytes) {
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
  // Calls fn(sample) for what arrives within `wait` seconds; false when
  // nothing did.
  template <typename Fn>
  bool take(int32_t wait, Fn fn) {
    const dds_Duration_t limit{wait, 0};
    if (dds_WaitSet_wait(waitset_, active_, &limit) != dds_RETCODE_OK) return false;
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
void echo(dds_DataReader *ping, dds_DataWriter *pong, const std::atomic<bool> *stop) {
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
// a writer of one and a reader of the other.
struct Side {
  Side(uint32_t bytes, bool pinger) : meta(blob_meta(bytes)), participant(kDomain, meta.c_str(), "Blob", "Ping") {
    if (!participant.ok()) return;
    dds_Topic *ping = participant.topic();
    dds_Topic *pong = participant.second_topic("Pong");
    WriterQos wq{korvo::test::flow_writer_qos(60)};
    ReaderQos rq{korvo::test::flow_reader_qos()};
    writer = participant.writer(wq.qos, pinger ? ping : pong);
    reader = participant.reader(rq.qos, reinterpret_cast<dds_TopicDescription *>(pinger ? pong : ping));
  }
  bool ok() const { return writer != nullptr && reader != nullptr; }

  std::string meta;
  FlowParticipant participant;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
};

// The measurements of one pinging side against an echo.
void measure(benchmark::State &state, Side &side, uint32_t bytes) {
  std::vector<uint8_t> sample(bytes, 0x5a);
  Taker pongs(side.reader);
  auto round_trip = [&](int32_t id) {
    std::memcpy(sample.data(), &id, sizeof id);
    if (dds_DataWriter_write(side.writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) return false;
    bool back = false;
    while (!back) {
      if (!pongs.take(10, [&](void *s) { back = back || std::memcmp(s, &id, sizeof id) == 0; })) return false;
    }
    return true;
  };
  for (int32_t i = 0; i < 50; ++i) {
    if (!round_trip(i)) {
      state.SkipWithError("no echo");
      return;
    }
  }
  std::vector<double> latencies;
  latencies.reserve(100000);
  int32_t id = 1000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!round_trip(id++)) {
      state.SkipWithError("echo lost");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
  state.counters["rtt_p50_us"] = at(0.50);
  state.counters["rtt_p99_us"] = at(0.99);

  // The burst: as many samples as fit in 32 MiB (at most 5000), written back
  // to back, until every one is acknowledged.
  const int32_t burst = int32_t(std::min<uint32_t>(5000, (32u << 20) / bytes));
  std::memcpy(sample.data(), &kBurstId, sizeof kBurstId);
  const auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < burst; ++i) {
    if (dds_DataWriter_write(side.writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) {
      state.SkipWithError("burst write failed");
      return;
    }
  }
  const dds_Duration_t limit{60, 0};
  if (dds_DataWriter_wait_for_acknowledgments(side.writer, &limit) != dds_RETCODE_OK) {
    state.SkipWithError("burst not acknowledged");
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["samples_per_s"] = double(burst) / seconds;
  state.counters["MiB_per_s"] = double(burst) * bytes / seconds / (1 << 20);
}

// Args: sample bytes, path (0 UDP, 1 shared memory) between two participants
// of this process.
void BM_FlowInProcess(benchmark::State &state) {
  const auto bytes = uint32_t(state.range(0));
  const Path path = state.range(1) == 0 ? Path::kUdp : Path::kSharedMemory;
  {
    Side a(bytes, true);
    Side b(bytes, false);
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("no endpoints");
      return;
    }
    auto link = std::make_unique<Exchange>(a.writer, b.reader, path);
    if (!link->ok() || !link->add(b.writer, a.reader)) {
      state.SkipWithError("no link");
      return;
    }
    std::atomic<bool> stop{false};
    std::thread echoing(echo, b.reader, b.writer, &stop);
    measure(state, a, bytes);
    stop.store(true);
    echoing.join();
    a.participant.delete_endpoints();
    b.participant.delete_endpoints();
  }
  dds_DomainParticipantFactory_shutdown();
}
BENCHMARK(BM_FlowInProcess)
    ->ArgsProduct({{64, 1024, 16384, 65536}, {0, 1}})
    ->ArgNames({"bytes", "shm"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The echo process: --flow-echo BYTES IN OUT.
int echo_process(uint32_t bytes, int in, int out) {
  Side b(bytes, false);
  if (!b.ok()) return 1;
  PeerAddress peer{};
  if (!peer.receive(in)) return 1;  // the pinger's writer
  PeerAddress pong_reader{};
  if (!pong_reader.receive(in)) return 1;
  WriterQos wq{korvo::test::flow_writer_qos(60)};
  ReaderQos rq{korvo::test::flow_reader_qos()};
  {
    RemoteParticipant pinger(b.participant.participant(), peer, Path::kUdp);
    RemoteWriter remote_writer(b.reader, pinger, peer.entity_id, wq.qos);
    RemoteReader remote_reader(b.writer, pinger, pong_reader.entity_id, rq.qos);
    if (!pinger.ok(Path::kUdp) || !remote_writer.ok() || !remote_reader.ok()) return 1;
    if (!PeerAddress::of(b.participant.participant(), b.reader->entity_id).send(out)) return 1;
    if (!PeerAddress::of(b.participant.participant(), b.writer->entity_id).send(out)) return 1;
    std::atomic<bool> stop{false};
    std::thread echoing(echo, b.reader, b.writer, &stop);
    char done = 0;
    (void)read(in, &done, 1);  // the pinger closes its end when it is done
    stop.store(true);
    echoing.join();
    b.participant.delete_endpoints();
  }
  return 0;
}

// Args: sample bytes; the echo runs in a second process, over loopback UDP.
void BM_FlowTwoProcesses(benchmark::State &state) {
  const auto bytes = uint32_t(state.range(0));
  int to_echo[2], from_echo[2];
  if (pipe(to_echo) != 0 || pipe(from_echo) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  {
    Side a(bytes, true);
    if (!a.ok()) {
      state.SkipWithError("no endpoints");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      // A fresh program: this process's library state is not the child's.
      close(to_echo[1]);
      close(from_echo[0]);
      const std::string b = std::to_string(bytes), in = std::to_string(to_echo[0]), out = std::to_string(from_echo[1]);
      execl("/proc/self/exe", "bench_flow", "--flow-echo", b.c_str(), in.c_str(), out.c_str(), nullptr);
      _exit(127);
    }
    close(to_echo[0]);
    close(from_echo[1]);
    PeerAddress echo_reader{}, echo_writer{};
    const bool linked = PeerAddress::of(a.participant.participant(), a.writer->entity_id).send(to_echo[1]) &&
                        PeerAddress::of(a.participant.participant(), a.reader->entity_id).send(to_echo[1]) &&
                        echo_reader.receive(from_echo[0]) && echo_writer.receive(from_echo[0]);
    if (!linked) {
      state.SkipWithError("no echo process");
    } else {
      WriterQos wq{korvo::test::flow_writer_qos(60)};
      ReaderQos rq{korvo::test::flow_reader_qos()};
      RemoteParticipant echoer(a.participant.participant(), echo_reader, Path::kUdp);
      RemoteReader remote_reader(a.writer, echoer, echo_reader.entity_id, rq.qos);
      RemoteWriter remote_writer(a.reader, echoer, echo_writer.entity_id, wq.qos);
      measure(state, a, bytes);
      close(to_echo[1]);
      to_echo[1] = -1;
      a.participant.delete_endpoints();
    }
    if (to_echo[1] >= 0) close(to_echo[1]);
    close(from_echo[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
  }
  dds_DomainParticipantFactory_shutdown();
}
BENCHMARK(BM_FlowTwoProcesses)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(65536)
    ->ArgName("bytes")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Shared memory on, a quiet log; the echo process reads the same file.
int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--flow-echo") == 0)
    return echo_process(uint32_t(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  char path[] = "/tmp/korvo-bench-flow-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  const char config[] = R"(
LOGGING: {type: stdout, level: error}
WIRE:
  interface: 127.0.0.1
  rtps: {sndbuf: 4194304, rcvbuf: 4194304}
  enable_loopback: false
DATA:
  shmem_size: 64
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)";
  const bool written = write(fd, config, sizeof config - 1) == ssize_t(sizeof config - 1);
  close(fd);
  if (!written || setenv("KORVODDS_CONFIG", path, 1) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(path);
  return 0;
}
