// Process-shared locks inside a real segment: recursion, busy and dead
// owners across processes, and condition waits signalled from another process.
#include <korvodds/arch_shm.h>

#include "test_arch_shm_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using korvo::test::Child;
using korvo::test::exited_ok;
using korvo::test::Pipe;
using korvo::test::ShmName;
using korvo::test::spawn;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kLongWait = 20'000 * kMs;  // only a guard: every wait here is woken

// What the tests keep in the segment besides the locks, at the offsets the
// packet pool uses for its first pair.
struct Shared {
  std::atomic<int32_t> flag;
  std::atomic<int32_t> woken;
};
constexpr std::size_t kMutexAt = 0;
constexpr std::size_t kCondAt = 40;
constexpr std::size_t kSharedAt = 192;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class ArchShmLock : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }

  void open(bool notify_all) {
    std::strncpy(shm_.name, name_.c_str(), sizeof shm_.name - 1);
    shm_.size = 4096;
    ASSERT_TRUE(arch_shm_open(&shm_));
    base_ = static_cast<char *>(shm_.addr);
    mutex_ = arch_shm_mutex_open("test/lock", base_ + kMutexAt);
    cond_ = arch_shm_cond_open("test/cond", base_ + kCondAt, notify_all);
    ASSERT_NE(mutex_, nullptr);
    ASSERT_NE(cond_, nullptr);
    shared_ = new (base_ + kSharedAt) Shared{};
  }

  void TearDown() override {
    if (shm_.addr != nullptr) {
      EXPECT_EQ(arch_shm_cond_close(cond_), 0);
      EXPECT_EQ(arch_shm_mutex_close(mutex_), 0);
    }
    arch_shm_close(&shm_);
  }

  // What a user process does: map the segment itself and look the locks up.
  struct User {
    arch_shm shm{};
    arch_shm_mutex *mutex = nullptr;
    arch_shm_cond *cond = nullptr;
    Shared *shared = nullptr;
  };
  User connect() const {
    User u;
    std::memcpy(u.shm.name, shm_.name, sizeof u.shm.name);
    u.shm.size = shm_.size;
    if (!arch_shm_connect(&u.shm)) return u;
    char *base = static_cast<char *>(u.shm.addr);
    u.mutex = arch_shm_mutex_connect("test/lock", base + kMutexAt);
    u.cond = arch_shm_cond_connect("test/cond", base + kCondAt);
    u.shared = reinterpret_cast<Shared *>(base + kSharedAt);
    return u;
  }

  // connect() and lock the mutex; `mutex` is null when either failed.
  User connect_locked() const {
    User u = connect();
    if (u.cond == nullptr || arch_shm_mutex_lock(u.mutex) != 0) u.mutex = nullptr;
    return u;
  }

  // Whether another process finds the mutex free (and takes and releases it),
  // which tells that this process released it as often as it locked it.
  bool free_for_another_process() const {
    return exited_ok(spawn([&] {
      User u = connect();
      return u.mutex != nullptr && arch_shm_mutex_trylock(u.mutex) == 0 && arch_shm_mutex_unlock(u.mutex) == 0;
    }));
  }

  ShmName name_{"lock"};
  arch_shm shm_{};
  char *base_ = nullptr;
  arch_shm_mutex *mutex_ = nullptr;
  arch_shm_cond *cond_ = nullptr;
  Shared *shared_ = nullptr;
};

TEST_F(ArchShmLock, NullAndMisplacedArgumentsAreRefused) {
  EXPECT_EQ(arch_shm_mutex_open(nullptr, base_ + 256), nullptr);
  EXPECT_EQ(arch_shm_mutex_open("m", nullptr), nullptr);
  EXPECT_EQ(arch_shm_mutex_open("m", base_ + 257), nullptr);  // misaligned
  EXPECT_EQ(arch_shm_mutex_connect(nullptr, base_), nullptr);
  EXPECT_EQ(arch_shm_mutex_connect("m", nullptr), nullptr);
  EXPECT_EQ(arch_shm_mutex_connect("m", base_ + 1), nullptr);
  EXPECT_EQ(arch_shm_cond_open(nullptr, base_ + 256, true), nullptr);
  EXPECT_EQ(arch_shm_cond_open("c", nullptr, true), nullptr);
  EXPECT_EQ(arch_shm_cond_open("c", base_ + 260, true), nullptr);
  EXPECT_EQ(arch_shm_cond_connect(nullptr, base_ + kCondAt), nullptr);
  EXPECT_EQ(arch_shm_cond_connect("c", nullptr), nullptr);
  EXPECT_EQ(arch_shm_mutex_connect("m", base_ + kMutexAt), mutex_);
  EXPECT_EQ(arch_shm_cond_connect("c", base_ + kCondAt), cond_);

  EXPECT_EQ(arch_shm_mutex_lock(nullptr), -1);
  EXPECT_EQ(arch_shm_mutex_trylock(nullptr), -1);
  EXPECT_EQ(arch_shm_mutex_timedlock(nullptr, kMs), -1);
  EXPECT_EQ(arch_shm_mutex_unlock(nullptr), -1);
  EXPECT_EQ(arch_shm_mutex_close(nullptr), -1);
  EXPECT_EQ(arch_shm_cond_close(nullptr), -1);
  arch_shm_cond_notify(nullptr);
  arch_shm_cond_wait(nullptr, mutex_, 0);
  arch_shm_cond_wait(cond_, nullptr, 0);
  arch_shm_mutex_disconnect();
  arch_shm_cond_disconnect();
  EXPECT_EQ(cond_->notify_all, 1);
}

TEST_F(ArchShmLock, MutexIsRecursiveForItsOwner) {
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);
  EXPECT_EQ(arch_shm_mutex_lock(mutex_), 0);
  EXPECT_EQ(arch_shm_mutex_trylock(mutex_), 0);
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_FALSE(free_for_another_process());  // locked three times, released twice
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(free_for_another_process());
}

TEST_F(ArchShmLock, MutexHeldByAnotherProcessIsBusy) {
  Pipe locked, release;
  Child child = spawn([&] {
    User u = connect_locked();
    if (u.mutex == nullptr) return false;
    locked.send();
    const bool told = release.receive();
    return told && arch_shm_mutex_unlock(u.mutex) == 0;
  });
  ASSERT_TRUE(locked.receive());
  EXPECT_EQ(arch_shm_mutex_trylock(mutex_), EBUSY);
  EXPECT_EQ(arch_shm_mutex_timedlock(mutex_, 10 * kMs), ETIMEDOUT);  // the bound, not a wait for the unlock
  EXPECT_EQ(arch_shm_mutex_timedlock(mutex_, 0), ETIMEDOUT);
  release.send();
  EXPECT_EQ(arch_shm_mutex_lock(mutex_), 0);  // waits for the child's unlock
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(exited_ok(child));
}

// A process that dies holding the mutex (twice, recursively) leaves it to the
// next locker, which owns it once and leaves it usable for everyone.
TEST_F(ArchShmLock, MutexOfADeadOwnerIsRecovered) {
  enum class By { kLock, kTrylock, kTimedlock };
  for (const By by : {By::kLock, By::kTrylock, By::kTimedlock}) {
    SCOPED_TRACE(static_cast<int>(by));
    Child child = spawn([&] {
      User u = connect_locked();
      if (u.mutex == nullptr) return false;
      if (arch_shm_mutex_lock(u.mutex) != 0) return false;
      u.shared->flag = 1;
      ::_exit(0);  // dies holding the lock
      return false;
    });
    ASSERT_TRUE(exited_ok(child));
    ASSERT_EQ(shared_->flag, 1);
    shared_->flag = 0;

    const int32_t rc = by == By::kLock      ? arch_shm_mutex_lock(mutex_)
                       : by == By::kTrylock ? arch_shm_mutex_trylock(mutex_)
                                            : arch_shm_mutex_timedlock(mutex_, kLongWait);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
    // The dead owner's count is gone and the mutex is consistent again.
    EXPECT_TRUE(free_for_another_process());
    EXPECT_EQ(arch_shm_mutex_lock(mutex_), 0);
    EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  }
}

TEST_F(ArchShmLock, TimedWaitReturnsAtItsDeadline) {
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);
  auto start = std::chrono::steady_clock::now();
  arch_shm_cond_wait(cond_, mutex_, 0);
  EXPECT_LT(since(start).count(), 1000);
  start = std::chrono::steady_clock::now();
  arch_shm_cond_wait(cond_, mutex_, 50 * kMs);
  EXPECT_GE(since(start).count(), 45);
  // The caller holds the mutex again (once) after either wait.
  EXPECT_FALSE(free_for_another_process());
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(free_for_another_process());
}

// The parent holds the mutex while it starts the child, so the child's
// notification can only come once the parent waits (the wait releases it).
TEST_F(ArchShmLock, ConditionIsSignalledFromAnotherProcess) {
  Pipe go;
  Child child = spawn([&] {
    User u = connect();
    if (u.cond == nullptr || !go.receive()) return false;
    if (arch_shm_mutex_lock(u.mutex) != 0) return false;
    u.shared->flag = 1;
    arch_shm_cond_notify(u.cond);
    return arch_shm_mutex_unlock(u.mutex) == 0;
  });
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);
  go.send();
  const auto start = std::chrono::steady_clock::now();
  arch_shm_cond_wait(cond_, mutex_, kLongWait);
  EXPECT_EQ(shared_->flag, 1);
  EXPECT_LT(since(start).count(), 10'000);  // woken, not timed out
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(exited_ok(child));
}

// Two processes wait; one notification of a wake-all condition wakes both.
TEST_F(ArchShmLock, NotifyAllWakesEveryWaitingProcess) {
  Pipe waiting;
  auto waiter = [&] {
    User u = connect_locked();
    if (u.mutex == nullptr) return false;
    waiting.send();  // still holding the mutex: the parent gets it only once we wait
    arch_shm_cond_wait(u.cond, u.mutex, kLongWait);
    const bool notified = u.shared->flag == 1;
    u.shared->woken += 1;
    return arch_shm_mutex_unlock(u.mutex) == 0 && notified;
  };
  Child a = spawn(waiter);
  Child b = spawn(waiter);
  ASSERT_TRUE(waiting.receive());
  ASSERT_TRUE(waiting.receive());
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);  // both children are inside their wait now
  shared_->flag = 1;
  arch_shm_cond_notify(cond_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(exited_ok(a));
  EXPECT_TRUE(exited_ok(b));
  EXPECT_LT(since(start).count(), 10'000);
  EXPECT_EQ(shared_->woken, 2);
}

// A timeout so long that now + timeout overflows must still wait, not end at
// once with a deadline wrapped into the past.
TEST_F(ArchShmLock, HugeTimeoutWaitsUntilNotified) {
  Pipe waiting, returned;
  Child child = spawn([&] {
    User u = connect_locked();
    if (u.mutex == nullptr) return false;
    waiting.send();
    arch_shm_cond_wait(u.cond, u.mutex, UINT64_MAX);
    returned.send();
    return arch_shm_mutex_unlock(u.mutex) == 0;
  });
  ASSERT_TRUE(waiting.receive());
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);
  EXPECT_FALSE(returned.receive(200));  // still waiting
  arch_shm_cond_notify(cond_);
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(returned.receive());
  EXPECT_TRUE(exited_ok(child));
}

// A waiter's process killed inside its wait must not wedge the condition: the
// others are still woken and closing it returns.
TEST_F(ArchShmLock, KilledWaiterBlocksNeitherNotifyNorClose) {
  Pipe waiting;
  Child victim = spawn([&] {
    User u = connect_locked();
    if (u.mutex == nullptr) return false;
    waiting.send();
    arch_shm_cond_wait(u.cond, u.mutex, UINT64_MAX);
    return false;
  });
  ASSERT_TRUE(waiting.receive());
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);  // the victim is waiting now
  ASSERT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  victim.kill();

  Child survivor = spawn([&] {
    User u = connect_locked();
    if (u.mutex == nullptr) return false;
    waiting.send();
    arch_shm_cond_wait(u.cond, u.mutex, kLongWait);
    const bool notified = u.shared->flag == 1;
    return arch_shm_mutex_unlock(u.mutex) == 0 && notified;
  });
  ASSERT_TRUE(waiting.receive());
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);
  shared_->flag = 1;
  arch_shm_cond_notify(cond_);
  ASSERT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(exited_ok(survivor));

  ::alarm(30);  // a close that hangs fails the test instead of stalling it
  EXPECT_EQ(arch_shm_cond_close(cond_), 0);
  ::alarm(0);
}

// A process dying with the mutex while the parent waits on the condition:
// the parent's wait takes the mutex back and repairs it, so it stays usable.
TEST_F(ArchShmLock, WaitRecoversAMutexWhoseOwnerDied) {
  Pipe go;
  Child child = spawn([&] {
    User u = connect();
    if (u.cond == nullptr || !go.receive()) return false;
    if (arch_shm_mutex_lock(u.mutex) != 0) return false;  // granted once the parent waits
    u.shared->flag = 1;
    arch_shm_cond_notify(u.cond);
    ::_exit(0);  // dies holding the lock
    return false;
  });
  ASSERT_EQ(arch_shm_mutex_lock(mutex_), 0);
  go.send();
  arch_shm_cond_wait(cond_, mutex_, kLongWait);
  EXPECT_EQ(shared_->flag, 1);
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
  EXPECT_TRUE(exited_ok(child));
  EXPECT_TRUE(free_for_another_process());  // not left unrecoverable
  EXPECT_EQ(arch_shm_mutex_lock(mutex_), 0);
  EXPECT_EQ(arch_shm_mutex_unlock(mutex_), 0);
}

}  // namespace
