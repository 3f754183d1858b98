// Time base: the calibrated wall clock and the conversions between internal
// nanoseconds, the public time records and the two RTPS wire-time modes.

#include "rtps_time.h"

#include <time.h>

#include <atomic>

#include <korvodds/arch.h>

#include "config.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ULL;
constexpr int32_t kInfiniteSec = 0x7FFFFFFF;
constexpr uint32_t kInfiniteNsec = 0xFFFFFFFFu;

// Calibration state. Written by the first rtps_time call (start-up, before
// other threads use the clock) and only read afterwards; relaxed atomics keep
// that lock-free path free of data races.
std::atomic<uint64_t> rtps_time_offset{0};
std::atomic<uint64_t> rtps_monotime_base{0};
std::atomic<uint64_t> rtps_realtime_base{0};

void calibrate() {
  uint64_t real = arch_time();
  uint64_t mono = arch_monotime();
  uint64_t offset = real - mono;
  timespec res{};
  if (clock_getres(CLOCK_REALTIME, &res) == 0 && res.tv_sec == 0 && res.tv_nsec <= 1000) {
    // Keep the sample in which the two readings lay closest together: the
    // largest real - monotonic difference.
    for (int i = 0; i < 1000; ++i) {
      const uint64_t r = arch_time();
      const uint64_t m = arch_monotime();
      if (m + offset < r) {
        offset = r - m;
        real = r;
        mono = m;
      }
    }
  }
  rtps_realtime_base.store(real, std::memory_order_relaxed);
  rtps_monotime_base.store(mono, std::memory_order_relaxed);
  rtps_time_offset.store(offset, std::memory_order_relaxed);
}

uint32_t configured_mode() {
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  return config == nullptr ? RTPS_WIRETIME_STANDARD : config->extra.ntp_time_method;
}

// floor(2^61 / 10^9): nanoseconds to 2^-32 fractions in mode CONNEXT.
constexpr uint64_t kConnextToWire = 0x89705F41ULL;
// 10^9 * 2^34 rounded up in its low word: 2^-32 fractions back to nanoseconds.
constexpr unsigned __int128 kConnextFromWire = (static_cast<unsigned __int128>(0xEE6B2800ULL) << 32) | 0x5EE6308DULL;

}  // namespace

rtps_Time rtps_time() {
  const uint64_t mono = arch_monotime();
  const uint64_t offset = rtps_time_offset.load(std::memory_order_relaxed);
  if (offset != 0 && mono >= rtps_monotime_base.load(std::memory_order_relaxed)) return mono + offset;
  calibrate();
  return arch_monotime() + rtps_time_offset.load(std::memory_order_relaxed);
}

bool dds_Time_is_valid(const dds_Time_t *time) {
  return time != nullptr && time->sec >= 0;
}

bool dds_Duration_is_valid(const dds_Duration_t *duration) {
  return duration != nullptr && duration->sec >= 0;
}

rtps_Time rtps_dds_duration_to_time(const dds_Duration_t *duration) {
  if (duration->sec == kInfiniteSec || duration->nanosec == kInfiniteNsec) return RTPS_TIME_INFINITE;
  return static_cast<uint64_t>(static_cast<int64_t>(duration->sec) * static_cast<int64_t>(kNsPerSec)) +
         duration->nanosec;
}

rtps_Time rtps_dds_time_to_time(const dds_Time_t *time) {
  return static_cast<uint64_t>(static_cast<int64_t>(time->sec) * static_cast<int64_t>(kNsPerSec)) + time->nanosec;
}

dds_Duration_t *rtps_time_to_dds_duration(rtps_Time time, dds_Duration_t *out) {
  if (time > RTPS_TIME_MAX_FINITE_DURATION) {
    out->sec = kInfiniteSec;
    out->nanosec = kInfiniteNsec;
  } else {
    out->sec = static_cast<int32_t>(time / kNsPerSec);
    out->nanosec = static_cast<uint32_t>(time % kNsPerSec);
  }
  return out;
}

rtps_WireTime *rtps_time_to_wiretime_mode(rtps_Time time, rtps_WireTime *out, uint32_t mode) {
  if (time == RTPS_TIME_INFINITE) {
    // Dividing would put a finite time ~584 years ahead on the wire.
    out->seconds = kInfiniteSec;
    out->fraction = kInfiniteNsec;
    return out;
  }
  const uint64_t ns = time % kNsPerSec;
  out->seconds = static_cast<int32_t>(static_cast<uint32_t>(time / kNsPerSec));
  if (mode == RTPS_WIRETIME_CONNEXT)
    out->fraction = static_cast<uint32_t>((ns * kConnextToWire) >> 29);
  else
    out->fraction = static_cast<uint32_t>(((ns << 32) + kNsPerSec - 1) / kNsPerSec);  // ceiling
  return out;
}

rtps_Time rtps_wiretime_to_time_mode(const rtps_WireTime *wire, uint32_t mode) {
  if (mode == RTPS_WIRETIME_CONNEXT) {
    if (wire == nullptr || wire->seconds == kInfiniteSec) return RTPS_TIME_CONNEXT_INFINITE;
    if (wire->seconds == -1 && wire->fraction == 0) return 0xFFFFFFFFULL * kNsPerSec;
    const unsigned __int128 product = (static_cast<unsigned __int128>(wire->fraction) << 29) * kConnextFromWire;
    uint64_t ns = static_cast<uint64_t>(product >> 95);
    if (wire->fraction != 0 && wire->fraction != kConnextToWire) ++ns;
    int64_t seconds = wire->seconds;
    if (ns == kNsPerSec) {
      ns = 0;
      ++seconds;
    }
    return static_cast<uint64_t>(seconds * static_cast<int64_t>(kNsPerSec)) + ns;
  }
  if (wire == nullptr) return RTPS_TIME_INFINITE;
  // Round the fraction to the nearest nanosecond.
  const uint64_t ns = (static_cast<uint64_t>(wire->fraction) * kNsPerSec + (1ULL << 31)) >> 32;
  return static_cast<uint64_t>(static_cast<int64_t>(wire->seconds) * static_cast<int64_t>(kNsPerSec)) + ns;
}

rtps_WireTime *rtps_time_to_wiretime(rtps_Time time, rtps_WireTime *out) {
  return rtps_time_to_wiretime_mode(time, out, configured_mode());
}

rtps_Time rtps_wiretime_to_time(const rtps_WireTime *wire) {
  return rtps_wiretime_to_time_mode(wire, configured_mode());
}
