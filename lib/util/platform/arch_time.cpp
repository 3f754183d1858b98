// Clocks and sleeping.
#include <korvodds/arch.h>

#include <cerrno>
#include <ctime>

namespace {

// Reads the system clocks as a single count of nanoseconds and splits such counts into seconds and
// remainder for timespec and sleeping: 1500000000 becomes 1 and 500000000.
constexpr uint64_t kNanosPerSecond = 1'000'000'000ULL;

uint64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" {

bool arch_init(void) {
  return true;
}

void arch_shutdown(void) {}

uint64_t arch_time(void) {
  return read_clock(CLOCK_REALTIME);
}

uint64_t arch_monotime(void) {
  // Setting the wall clock does not move this one, so it suits measuring intervals.
  return read_clock(CLOCK_MONOTONIC);
}

uint64_t arch_epoch(void) {
  return static_cast<uint64_t>(::time(nullptr));
}

struct timespec *arch_time_to_timespec(uint64_t nanoseconds) {
  // Each thread has its own record, which its next call overwrites.
  thread_local timespec record{};
  record.tv_sec = static_cast<time_t>(nanoseconds / kNanosPerSecond);
  record.tv_nsec = static_cast<long>(nanoseconds % kNanosPerSecond);
  return &record;
}

void arch_sleep(uint64_t nanoseconds) {
  const timespec ts{static_cast<time_t>(nanoseconds / kNanosPerSecond),
                    static_cast<long>(nanoseconds % kNanosPerSecond)};
  // One call: an interrupting signal ends the sleep, as documented.
  nanosleep(&ts, nullptr);
}

}  // extern "C"
