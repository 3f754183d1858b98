// The event engine: events per second posted from four threads and
// dispatched by the engine's thread, and the time from posting an immediate
// event to its dispatch (median and 99th percentile, in nanoseconds), for a
// lone event reaching an engine without work and for events posted under load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <korvodds/arch.h>
#include <korvodds/glog.h>

#include "event.h"

namespace {

constexpr uint32_t kType = 0x200;

// Written by the engine's thread only; read after `dispatched` says so.
std::vector<uint64_t> g_latencies;
std::atomic<uint64_t> g_dispatched{0};

void on_dispatch(korvo_event_node *node) {
  g_latencies.push_back(arch_monotime() - node->word1);
  g_dispatched.fetch_add(1, std::memory_order_release);
}

class Engine {
 public:
  Engine() {
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN);
    g_latencies.clear();
    g_latencies.reserve(1 << 22);
    g_dispatched.store(0);
    engine_ = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
    korvo_event_init(engine_, "bench");
    korvo_event_start(engine_, on_dispatch);
  }
  ~Engine() {
    korvo_event_stop(engine_);
    korvo_event_destroy(engine_);
  }
  korvo_event *get() const { return engine_; }
  void wait_dispatched(uint64_t n) const {
    while (g_dispatched.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }

 private:
  korvo_event *engine_;
};

void report_latency(benchmark::State &state) {
  std::vector<uint64_t> &v = g_latencies;
  if (v.empty()) return;
  auto at = [&](double q) {
    auto it = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), it, v.end());
    return static_cast<double>(*it);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
}

// Four threads post as fast as they can; one iteration ends when the engine
// has dispatched all of their events.
void BM_Throughput4Posters(benchmark::State &state) {
  constexpr int kPosters = 4;
  const uint64_t per_poster = static_cast<uint64_t>(state.range(0));
  Engine engine;
  uint64_t expected = 0;
  for (auto _ : state) {
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (uint64_t i = 0; i < per_poster; ++i) korvo_event_add(engine.get(), kType, 0, arch_monotime(), nullptr);
      });
    }
    for (std::thread &t : posters) t.join();
    expected += kPosters * per_poster;
    engine.wait_dispatched(expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  report_latency(state);
}
BENCHMARK(BM_Throughput4Posters)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One event at a time: each post finds the engine without work, finishing an
// empty pass or asleep on its condition variable, so the latency includes
// the wake-up.
void BM_LatencyIdleEngine(benchmark::State &state) {
  Engine engine;
  uint64_t expected = 0;
  for (auto _ : state) {
    korvo_event_add(engine.get(), kType, 0, arch_monotime(), nullptr);
    engine.wait_dispatched(++expected);
  }
  report_latency(state);
}
BENCHMARK(BM_LatencyIdleEngine)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
