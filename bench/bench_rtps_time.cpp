// Time base and configuration tree: the per-call cost of the library clock
// (one monotonic read plus an offset after calibration), of the wire-time
// conversions on every sent and received time stamp, and of a tree lookup.

#include <benchmark/benchmark.h>

#include <cstring>

#include <korvodds/yconfig.h>

#include "rtps_time.h"

namespace {

void BM_rtps_time(benchmark::State &state) {
  (void)rtps_time();  // calibrate outside the loop, as start-up does
  for (auto _ : state) benchmark::DoNotOptimize(rtps_time());
}
BENCHMARK(BM_rtps_time);

void BM_wiretime_round_trip(benchmark::State &state) {
  const auto mode = static_cast<uint32_t>(state.range(0));
  rtps_Time t = 1700000000123456789ULL;
  for (auto _ : state) {
    rtps_WireTime w;
    rtps_time_to_wiretime_mode(t, &w, mode);
    benchmark::DoNotOptimize(t = rtps_wiretime_to_time_mode(&w, mode) + 1);
  }
}
BENCHMARK(BM_wiretime_round_trip)->Arg(RTPS_WIRETIME_STANDARD)->Arg(RTPS_WIRETIME_CONNEXT);

void BM_yconfig_lookup(benchmark::State &state) {
  const char *text =
      "WIRE:\n  interface:\n    - {domain: default, interface: auto}\n    - {domain: 5, interface: eth0}\n"
      "  rtps: {sndbuf: 1048576, rcvbuf: 1048576}\nDATA: {mtu: 1472}\n";
  yconfig *tree = yconfig_create_from_yaml(text, std::strlen(text));
  for (auto _ : state) {
    benchmark::DoNotOptimize(yconfig_get(tree, "/WIRE/interface[1]/interface"));
    benchmark::DoNotOptimize(yconfig_get_datatypes(tree, "/WIRE/rtps/sndbuf"));
  }
  yconfig_destroy(tree);
}
BENCHMARK(BM_yconfig_lookup);

}  // namespace

BENCHMARK_MAIN();
