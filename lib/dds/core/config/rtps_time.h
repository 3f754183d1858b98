// Time base of the library (wall-clock nanoseconds fixed once against the
// monotonic clock), its conversions, and the library logger KORVODDS_LOG.
//
// The clock calibrates on its first call (library start-up); afterwards
// rtps_time is one monotonic read plus an offset and may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <korvodds/dds_basic.h>
#include <korvodds/glog.h>

// Nanoseconds since 1970-01-01 UTC; RTPS_TIME_INFINITE is an infinite duration.
typedef uint64_t rtps_Time;
inline constexpr rtps_Time RTPS_TIME_INFINITE = UINT64_MAX;

// Largest nanosecond count that still converts to a finite dds_Duration_t.
inline constexpr rtps_Time RTPS_TIME_MAX_FINITE_DURATION = 2147483646999999999ULL;

// In mode CONNEXT a wire time with seconds 0x7FFFFFFF reads as this value.
inline constexpr rtps_Time RTPS_TIME_CONNEXT_INFINITE = 2147483649147483647ULL;

// RTPS wire time: seconds and a fraction of a second in units of 2^-32 s.
struct rtps_WireTime {
  int32_t seconds;
  uint32_t fraction;
};

// Wire-time conversion modes (configuration key NTP_TIME_METHOD).
enum : uint32_t { RTPS_WIRETIME_STANDARD = 0, RTPS_WIRETIME_CONNEXT = 1 };

// Current wall-clock time.
rtps_Time rtps_time();

// True when the record is given and its seconds are not negative.
bool dds_Time_is_valid(const dds_Time_t *time);
bool dds_Duration_is_valid(const dds_Duration_t *duration);

// RTPS_TIME_INFINITE for seconds 0x7FFFFFFF or nanoseconds 0xFFFFFFFF; else
// seconds * 10^9 + nanoseconds.
rtps_Time rtps_dds_duration_to_time(const dds_Duration_t *duration);
rtps_Time rtps_dds_time_to_time(const dds_Time_t *time);
// Infinite (0x7FFFFFFF, 0xFFFFFFFF) above RTPS_TIME_MAX_FINITE_DURATION.
dds_Duration_t *rtps_time_to_dds_duration(rtps_Time time, dds_Duration_t *out);

// Wire conversions in the configured mode (STANDARD while no configuration
// exists). RTPS_TIME_INFINITE goes to the wire as (0x7FFFFFFF, 0xFFFFFFFF).
rtps_WireTime *rtps_time_to_wiretime(rtps_Time time, rtps_WireTime *out);
rtps_Time rtps_wiretime_to_time(const rtps_WireTime *wire);
// The same in an explicit mode.
rtps_WireTime *rtps_time_to_wiretime_mode(rtps_Time time, rtps_WireTime *out, uint32_t mode);
rtps_Time rtps_wiretime_to_time_mode(const rtps_WireTime *wire, uint32_t mode);

extern "C" {
// The library logger; null until logger_init succeeds.
extern glog *KORVODDS_LOG;
}

// The library logger, or the process-wide fallback while it does not exist
// (before the factory starts, or after it shut down).
inline glog *library_log() {
  glog *log = std::atomic_ref<glog *>(KORVODDS_LOG).load(std::memory_order_acquire);
  return log != nullptr ? log : std::atomic_ref<glog *>(GLOG_GLOBAL_INSTANCE).load(std::memory_order_acquire);
}

// Create KORVODDS_LOG from the configuration's logging section (reading the
// configuration first when needed). True when the logger exists afterwards.
bool logger_init();
// Destroy KORVODDS_LOG (once, whatever the number of calls).
void logger_shutdown();
