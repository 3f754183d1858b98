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

#include "alloc_counter.h"
#include "flow_support.h"

namespace {

using korvo::bench::echo;
using korvo::bench::ProcessLink;
using korvo::bench::Side;
using korvo::bench::Taker;
using korvo::test::Exchange;
using korvo::test::Path;

// Each side in a domain of its own: discovery never finds the peer and
// races the hand-made link (which then fails, the peer already known).
constexpr dds_DomainId_t kDomain = 74;
constexpr dds_DomainId_t kEchoDomain = 76;
constexpr int32_t kBurstId = korvo::bench::kDataId;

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
  // Every allocation of the process while the round trips run: with the
  // echo in this process too, that is both writes, sends, receives and takes.
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!round_trip(id++)) {
      state.SkipWithError("echo lost");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const uint64_t allocations = g_allocations.load() - allocations_before;
  if (!latencies.empty()) state.counters["allocs_per_round_trip"] = double(allocations) / double(latencies.size());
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
    Side a(kDomain, bytes, true);
    Side b(kEchoDomain, bytes, false);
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
  Side b(kEchoDomain, bytes, false);
  if (!b.ok()) return 1;
  {
    ProcessLink link(b, in, out, false);
    if (!link.ok()) return 1;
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
    Side a(kDomain, bytes, true);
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
    {
      ProcessLink link(a, from_echo[0], to_echo[1], true);
      if (!link.ok()) {
        state.SkipWithError("no echo process");
      } else {
        measure(state, a, bytes);
      }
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
  std::string path;
  if (!korvo::bench::write_bench_config(path, 64)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(path.c_str());
  return 0;
}
