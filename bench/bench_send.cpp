// Samples and datagrams per second from dds_DataWriter_write through the
// writer's sending to 1 and to 8 matched remote readers, each a UDP socket on
// loopback that a drain thread empties, for 64 B and 16 KiB samples (the
// latter in DATA_FRAGs), with the heap allocations per write. The readers are
// best-effort and each sits on a participant of its own, so every write is
// one unicast send per reader; the multicast switch is held off so that the
// loopback interface, which has no multicast route here, carries it all.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "dds/dcps/domain/loopback_writer.h"

#include "alloc_counter.h"

namespace {

// The far ends: one bound socket per reader and a thread that reads them
// empty until stopped.
class Sinks {
 public:
  explicit Sinks(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint16_t port = 0;
      fds_.push_back(korvo::test::bind_loopback_udp(&port));
      ports_.push_back(port);
    }
    thread_ = std::thread([this] { drain(); });
  }
  ~Sinks() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  Sinks(const Sinks &) = delete;
  Sinks &operator=(const Sinks &) = delete;

  uint16_t port(size_t i) const { return ports_[i]; }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void drain() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<uint8_t> buffer(70000);
    while (!stop_.load(std::memory_order_relaxed)) {
      if (poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (const pollfd &p : polls) {
        if ((p.revents & POLLIN) == 0) continue;
        while (recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
          received_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  std::vector<int> fds_;
  std::vector<uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Writes until the benchmark has its figures; every write is sent at once.
void run(benchmark::State &state, dds_DataWriter *writer, uint32_t bytes, size_t readers) {
  std::vector<uint8_t> sample(bytes, 0x5a);
  for (int i = 0; i < 256; ++i) dds_DataWriter_write(writer, sample.data(), dds_HANDLE_NIL);
  RTPSSendCounters &sent = writer->io.base.unicast;
  const uint64_t datagrams_before = std::atomic_ref<uint64_t>(sent.packets).load();
  const uint64_t allocations_before = g_allocations.load();
  uint64_t writes = 0;
  for (auto _ : state) {
    if (dds_DataWriter_write(writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) {
      state.SkipWithError("write failed");
      break;
    }
    ++writes;
  }
  const uint64_t allocations = g_allocations.load() - allocations_before;
  const uint64_t datagrams = std::atomic_ref<uint64_t>(sent.packets).load() - datagrams_before;
  state.counters["datagrams"] = benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
  state.counters["allocs_per_write"] = writes != 0 ? double(allocations) / double(writes) : 0.0;
  state.SetItemsProcessed(int64_t(writes));
  state.SetBytesProcessed(int64_t(writes * bytes * readers));
}

// Args: sample bytes (64 or 16384), matched readers (1 or 8).
void BM_Send(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  const auto readers = static_cast<size_t>(state.range(1));
  dds_DomainParticipantFactory_get_instance();
  const int32_t multicast_minimum = KORVODDS_CONFIG->extra.multicast_minimum_participant_count;
  KORVODDS_CONFIG->extra.multicast_minimum_participant_count = INT32_MAX;
  {
    const std::string meta =
        std::string("!a{(type=S,member=2)i(name=id)[(name=data,dimension=") + std::to_string(bytes - 4) + ")B()";
    korvo::test::LoopbackWriter bench(49, meta.c_str(), "BenchSend", [](dds_DataWriterQos &qos) {
      qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
      qos.history.depth = 64;
    });
    Sinks sinks(readers);
    for (size_t i = 0; i < readers && bench.writer() != nullptr; ++i)
      bench.add_reader(sinks.port(i), static_cast<uint8_t>(10 + i), dds_BEST_EFFORT_RELIABILITY_QOS);
    if (bench.writer() == nullptr)
      state.SkipWithError("no writer");
    else
      run(state, bench.writer(), bytes, readers);
  }
  KORVODDS_CONFIG->extra.multicast_minimum_participant_count = multicast_minimum;
}
BENCHMARK(BM_Send)->ArgsProduct({{64, 16384}, {1, 8}})->ArgNames({"bytes", "readers"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
