// The counting core shared by every reference-counted holder of the runtime
// (the reference holders, the Data record and shared-pool slot heads), a tiny
// spin lock over one byte, and the logger the runtime writes to.
//
// Counts are plain signed 32-bit fields because several of them sit in fixed
// record layouts (some of them in shared memory); every access goes through
// std::atomic_ref with sequentially consistent ordering.
#pragma once

#include <atomic>
#include <cstdint>

#include <sched.h>

#include <korvodds/arch.h>

#include <korvodds/glog.h>

#include "rtps_time.h"

namespace korvo::rt {

// The library logger, or the process-wide fallback while it does not exist.
inline glog *runtime_log() {
  return library_log();
}

// Raise `count` by one unless it has already dropped to zero (or below): a
// dying holder is never revived and never written to (a compare-and-swap
// loop, not an add that would briefly bring it back).
inline bool count_try_acquire(int32_t &count) {
  std::atomic_ref<int32_t> c(count);
  int32_t seen = c.load();
  while (seen > 0) {
    if (c.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

// The same, logging `race_message` at level 6 when the holder was dying.
inline bool count_acquire(int32_t &count, const char *race_message) {
  if (count_try_acquire(count)) return true;
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "%s", race_message);
  return false;
}

// Drop one count; true only for the caller that took it from 1 to 0.
inline bool count_release(int32_t &count) {
  return std::atomic_ref<int32_t>(count).fetch_sub(1) == 1;
}

inline int32_t count_read(int32_t &count) {
  return std::atomic_ref<int32_t>(count).load();
}

// The count of an object no other thread can see yet; whatever publishes the
// object (a queue, a lock, an exchange) orders this store, so it need not
// wait for the object's other stores as a sequentially consistent one would.
inline void count_init(int32_t &count, int32_t value) {
  std::atomic_ref<int32_t>(count).store(value, std::memory_order_relaxed);
}

// A spin lock over one zero-initialised byte (0 free, 1 held). Backs off with
// a yield so that a holder preempted mid-section is not starved.
void spin_backoff(uint32_t spins);

// The longest a thread that just finished work looks for more before it
// sleeps (ns): a stream's next record or datagram usually comes within
// microseconds, and the sleep and its wake-up cost far more where thread
// switches are slow. 0 when the process may run on one CPU only, where
// the look would only keep the thread that brings the work waiting.
uint32_t look_before_sleep();

// How long one thread looks for work before it sleeps, learned from its own
// waits. A look yields the CPU between glances to a thread that has work on
// it. After a look that found nothing the thread sleeps; when work woke it
// within the longest look, the next look lasts that long and a quarter
// more, so that a stream whose gaps are a little longer than the last look
// (a round trip's reply, the next burst of a busy writer) is met by
// looking, not by a sleep and a wake-up each time; when it slept longer,
// the next look halves, down to none. A paced stream with long gaps thus
// sleeps at once in each gap: each glance that yields is a system call,
// and a look of even 2 us cost streams of 5,000 evenly spaced samples a
// second a fifth more CPU per sample (86 against 71 us, both processes).
// The wait that follows a look of none still teaches the next. Used by its
// own thread only.
class LookPace {
 public:
  LookPace() = default;  // never looks
  // `most`: the longest look in ns (look_before_sleep()); 0 never looks.
  explicit LookPace(uint32_t most) : most_(most) {}

  // Looks for up to the current length: true as soon as `found()` is.
  // False when the thread is to sleep (then call woke() when it wakes).
  template <typename Found>
  bool look(Found &&found) {
    if (most_ == 0) return false;
    const uint64_t start = arch_monotime();
    if (look_ == 0) {
      // Not even a glance: the sleep that follows ends at once for work
      // already there, and a receive thread's glance is a system call
      // (about 1.2 us where the guest's system calls are slow).
      missed_at_ = start;
      return false;
    }
    const uint64_t until = start + look_;
    while (!found()) {
      if (arch_monotime() >= until) {
        missed_at_ = start;
        return false;
      }
      sched_yield();
    }
    return true;
  }

  // The thread woke after the sleep that followed a look that found nothing.
  void woke() {
    if (missed_at_ == 0) return;
    const uint64_t waited = arch_monotime() - missed_at_;
    missed_at_ = 0;
    if (waited <= most_) {
      const uint64_t next = waited + waited / 4;
      look_ = uint32_t(next > most_ ? most_ : next);
    } else {
      look_ /= 2;
    }
  }

 private:
  uint32_t most_ = 0;
  uint32_t look_ = 0;
  uint64_t missed_at_ = 0;  // when the look that found nothing began; 0: none
};

inline bool spin_try_lock(uint8_t &flag) {
  return std::atomic_ref<uint8_t>(flag).exchange(1, std::memory_order_acquire) == 0;
}

inline void spin_lock(uint8_t &flag) {
  std::atomic_ref<uint8_t> f(flag);
  for (uint32_t spins = 0;; ++spins) {
    if (f.exchange(1, std::memory_order_acquire) == 0) return;
    while (f.load(std::memory_order_relaxed) != 0) spin_backoff(spins++);
  }
}

inline void spin_unlock(uint8_t &flag) {
  std::atomic_ref<uint8_t>(flag).store(0, std::memory_order_release);
}

class SpinGuard {
 public:
  explicit SpinGuard(uint8_t &flag) : flag_(flag) { spin_lock(flag_); }
  ~SpinGuard() { spin_unlock(flag_); }
  SpinGuard(const SpinGuard &) = delete;
  SpinGuard &operator=(const SpinGuard &) = delete;

 private:
  uint8_t &flag_;
};

}  // namespace korvo::rt
