// One thread's sleep until another wakes it, on a futex word.
// Without the mutex of a condition variable a wake-up costs the waker one
// system call, and only when the thread sleeps; the woken thread pays none
// (glibc marks a mutex taken back after a condition wait as contended, so
// its release cost the woken thread a second call).
//
// Threading: any thread may unpark() or park(). A wake-up wakes every
// thread parked then, and one of them consumes it; one given while nobody
// parks is kept, and the next park() returns at once and consumes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvo {

class Parker {
 public:
  // Wakes the parked thread, or makes the next park() return at once.
  void unpark();

  // Sleeps until unpark() or `deadline` (CLOCK_MONOTONIC ns; UINT64_MAX:
  // none) and consumes the wake-up; true when there was one. May also return
  // early (a signal): callers look again at what they wait for.
  bool park(uint64_t deadline);

  // Forgets a wake-up nobody consumed.
  void clear() { word_.store(kIdle, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kWoken = 1;
  std::atomic<uint32_t> word_{kIdle};  // the futex word
  // Threads in park(). Raised before the word is looked at and read after
  // it is set (both sequentially consistent): a waker either sees a waiter
  // or the waiter's futex call sees the word set and does not sleep.
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace korvo
