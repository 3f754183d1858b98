// The futex calls behind korvo::Parker.
#include "parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace korvo {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

void Parker::unpark() {
  word_.store(kWoken);
  if (waiters_.load() != 0)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool Parker::park(uint64_t deadline) {
  if (word_.load(std::memory_order_acquire) != kWoken) {
    waiters_.fetch_add(1);
    // Sleeps only while the word is idle: a wake-up given since returns at once.
    auto *word = reinterpret_cast<uint32_t *>(&word_);
    if (deadline == UINT64_MAX) {
      ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, kIdle, nullptr, nullptr, 0);
    } else {
      // The bitset form takes an absolute CLOCK_MONOTONIC time.
      const timespec until{static_cast<time_t>(deadline / 1000000000ULL), static_cast<long>(deadline % 1000000000ULL)};
      ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, kIdle, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  return word_.exchange(kIdle, std::memory_order_acquire) == kWoken;
}

}  // namespace korvo
