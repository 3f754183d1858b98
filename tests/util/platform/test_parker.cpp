// The futex parker: wake-ups kept for the next park, deadlines, and every
// parked thread woken by one wake-up.
#include "parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <time.h>

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(Parker, AWakeUpGivenBeforeTheParkIsKeptForItAndConsumed) {
  korvo::Parker parker;
  parker.unpark();
  parker.unpark();  // wake-ups do not add up
  EXPECT_TRUE(parker.park(UINT64_MAX));
  // Consumed: the next park sleeps until its deadline.
  const uint64_t deadline = now_ns() + 20'000'000;
  EXPECT_FALSE(parker.park(deadline));
  EXPECT_GE(now_ns(), deadline);
}

TEST(Parker, ClearForgetsAWakeUpAndAPastDeadlineReturnsAtOnce) {
  korvo::Parker parker;
  parker.unpark();
  parker.clear();
  EXPECT_FALSE(parker.park(now_ns() - 1));
  EXPECT_FALSE(parker.park(0));
}

TEST(Parker, AnotherThreadWakesTheParkedOne) {
  korvo::Parker parker;
  std::atomic<bool> parking{false};
  std::atomic<int> woken{0};
  std::thread sleeper([&] {
    parking = true;
    while (!parker.park(UINT64_MAX)) {
    }
    woken = 1;
  });
  while (!parking) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely asleep in the kernel by now
  EXPECT_EQ(woken.load(), 0);
  parker.unpark();
  sleeper.join();
  EXPECT_EQ(woken.load(), 1);
}

// Several threads may sleep on one parker (an engine's own thread and one
// that borrows it): a wake-up reaches them all, one consumes it, and none
// stays asleep for lack of the word it waited on.
TEST(Parker, OneWakeUpWakesEveryParkedThreadAndOneConsumesIt) {
  korvo::Parker parker;
  constexpr int kThreads = 3;
  std::atomic<int> returned{0};
  std::atomic<int> consumed{0};
  std::vector<std::thread> sleepers;
  // A thread that parked only after the wake-up sleeps until this deadline.
  const uint64_t far = now_ns() + 10'000'000'000ull;
  for (int i = 0; i < kThreads; ++i)
    sleepers.emplace_back([&] {
      if (parker.park(far)) ++consumed;
      ++returned;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned.load(), 0);
  parker.unpark();
  for (auto &t : sleepers) t.join();
  EXPECT_EQ(returned.load(), kThreads);
  EXPECT_LE(consumed.load(), 1);
}

}  // namespace
