// Process-shared mutexes and condition variables placed inside a segment.
//
// Every peer that maps the segment can write these bytes, so they hold no
// pointers and no list the system would follow: a mutex is one futex word
// (free, or the owner's thread id with a waiters bit) and the owner's lock
// count; a condition is one futex word counting notifications. A process
// that dies holding a mutex does not block the others: a locker that finds
// the owner's thread gone takes the mutex over. Waits sleep in bounded slices
// so that an owner's death is noticed even though nobody wakes the waiters,
// and every wait with a deadline ends at it whatever a peer wrote here.
#include <korvodds/arch_shm.h>
#include <korvodds/arch.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define KORVO_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define KORVO_TSAN_RELEASE(p) __tsan_release(p)
#else
#define KORVO_TSAN_ACQUIRE(p) (void)(p)
#define KORVO_TSAN_RELEASE(p) (void)(p)
#endif

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000ULL;
constexpr uint32_t kWaiters = 0x8000'0000U;
constexpr uint32_t kOwnerMask = ~kWaiters;
// Thread ids stay below the largest pid_max the kernel accepts (2^22).
constexpr uint32_t kThreadIdLimit = 1U << 22;
// Longest sleep between two looks at the owner: a dead owner wakes nobody.
constexpr uint64_t kOwnerCheckSlice = 50'000'000ULL;
constexpr uint64_t kForever = UINT64_MAX;

std::atomic_ref<uint32_t> word(uint32_t &w) {
  return std::atomic_ref<uint32_t>(w);
}

// Thread ids are kept per thread (every lock and unlock asks), and asked
// again after a fork(): the child's one thread has an id of its own.
std::atomic<uint64_t> g_forks{0};
thread_local uint64_t t_id_forks = UINT64_MAX;
thread_local uint32_t t_id = 0;
void forked_child() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, forked_child);

uint32_t self_id() {
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (t_id_forks != forks) {
    t_id = static_cast<uint32_t>(::gettid());
    t_id_forks = forks;
  }
  return t_id;
}

// Whether the thread's state is "zombie" or "dead": it exited but was not
// reaped yet (a child process whose parent has not waited for it). False
// when its state cannot be read.
bool exited_unreaped(uint32_t thread) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", thread);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "pid (name) S ...": the name may hold anything, the state follows its
  // last ')'.
  const char *end = std::strrchr(text, ')');
  if (end == nullptr || end + 2 >= text + n) return false;
  return end[2] == 'Z' || end[2] == 'X';
}

// Whether `owner` names a live thread. A word that names no possible thread
// (a peer's garbage) counts as a dead owner. A signal probe that is refused
// for want of permission still proves the thread exists.
bool owner_alive(uint32_t owner) {
  if (owner == 0 || owner >= kThreadIdLimit) return false;
  if (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) return false;
  return !exited_unreaped(owner);
}

// Sleeps while *addr holds `expected`, at most `nanos`; shared between
// processes (not the private futex). Wake-ups, time-outs, signals and a
// changed word all just return.
void futex_wait(uint32_t *addr, uint32_t expected, uint64_t nanos) {
  // The kernel counts up to 2^63 ns from now: a longer wait is that long.
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(INT64_MAX) / kNanosPerSecond / 2;
  const uint64_t seconds = nanos / kNanosPerSecond;
  const timespec relative{static_cast<time_t>(seconds > kMaxSeconds ? kMaxSeconds : seconds),
                          static_cast<long>(nanos % kNanosPerSecond)};
  ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, &relative, nullptr, 0);
}

void futex_wake(uint32_t *addr, int count) {
  ::syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

uint64_t deadline_after(uint64_t timeout) {
  if (timeout == kForever) return kForever;
  const uint64_t now = arch_monotime();
  return timeout > kForever - 1 - now ? kForever - 1 : now + timeout;
}

enum class Wait { kNone, kUntil };

// Takes the mutex for the calling thread: at once (kNone) or waiting until
// the monotonic `deadline` (kForever: without end).
int32_t acquire(arch_shm_mutex *mutex, Wait wait, uint64_t deadline) {
  auto state = word(mutex->state);
  const uint32_t me = self_id();
  uint32_t seen = state.load(std::memory_order_acquire);
  if ((seen & kOwnerMask) == me) {
    if (mutex->depth == UINT32_MAX) return EAGAIN;
    ++mutex->depth;
    return 0;
  }
  // After a sleep others may sleep too: the word keeps its waiters bit so the
  // next unlock wakes one of them.
  uint32_t claim = me;
  for (;;) {
    if (seen == 0) {
      if (state.compare_exchange_weak(seen, claim, std::memory_order_acquire, std::memory_order_acquire)) break;
      continue;
    }
    if (!owner_alive(seen & kOwnerMask)) {
      if (state.compare_exchange_strong(seen, me | (seen & kWaiters), std::memory_order_acquire,
                                        std::memory_order_acquire))
        break;
      continue;
    }
    if (wait == Wait::kNone) return EBUSY;
    uint64_t slice = kOwnerCheckSlice;
    if (deadline != kForever) {
      const uint64_t now = arch_monotime();
      if (now >= deadline) return ETIMEDOUT;
      if (deadline - now < slice) slice = deadline - now;
    }
    if ((seen & kWaiters) == 0 &&
        !state.compare_exchange_strong(seen, seen | kWaiters, std::memory_order_acquire, std::memory_order_acquire))
      continue;
    futex_wait(&mutex->state, seen | kWaiters, slice);
    claim = me | kWaiters;
    seen = state.load(std::memory_order_acquire);
  }
  mutex->depth = 1;
  KORVO_TSAN_ACQUIRE(mutex);
  return 0;
}

bool aligned_for(const void *place, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(place) % alignment == 0;
}

template <class T>
T *object_at(const char *name, void *place) {
  if (name == nullptr || place == nullptr || !aligned_for(place, alignof(T))) return nullptr;
  return static_cast<T *>(place);
}

}  // namespace

extern "C" {

arch_shm_mutex *arch_shm_mutex_open(const char *name, void *place) {
  auto *mutex = object_at<arch_shm_mutex>(name, place);
  if (mutex == nullptr) return nullptr;
  *mutex = arch_shm_mutex{};
  // Publish the fresh record through its lock word (a fence would do the
  // same, but the thread sanitizer cannot follow fences).
  word(mutex->state).store(0, std::memory_order_release);
  return mutex;
}

arch_shm_mutex *arch_shm_mutex_connect(const char *name, void *place) {
  return object_at<arch_shm_mutex>(name, place);
}

int32_t arch_shm_mutex_close(arch_shm_mutex *mutex) {
  return mutex != nullptr ? 0 : -1;
}

void arch_shm_mutex_disconnect(void) {}

int32_t arch_shm_mutex_lock(arch_shm_mutex *mutex) {
  return mutex != nullptr ? acquire(mutex, Wait::kUntil, kForever) : -1;
}

int32_t arch_shm_mutex_trylock(arch_shm_mutex *mutex) {
  return mutex != nullptr ? acquire(mutex, Wait::kNone, 0) : -1;
}

int32_t arch_shm_mutex_timedlock(arch_shm_mutex *mutex, uint64_t timeout) {
  if (mutex == nullptr) return -1;
  return acquire(mutex, Wait::kUntil, timeout == kForever ? kForever - 1 : deadline_after(timeout));
}

int32_t arch_shm_mutex_unlock(arch_shm_mutex *mutex) {
  if (mutex == nullptr) return -1;
  auto state = word(mutex->state);
  if ((state.load(std::memory_order_relaxed) & kOwnerMask) != self_id()) return EPERM;
  if (mutex->depth > 1) {
    --mutex->depth;
    return 0;
  }
  mutex->depth = 0;
  KORVO_TSAN_RELEASE(mutex);
  if ((state.exchange(0, std::memory_order_release) & kWaiters) != 0) futex_wake(&mutex->state, 1);
  return 0;
}

arch_shm_cond *arch_shm_cond_open(const char *name, void *place, bool notify_all) {
  auto *cond = object_at<arch_shm_cond>(name, place);
  if (cond == nullptr) return nullptr;
  *cond = arch_shm_cond{};
  cond->notify_all = notify_all ? 1 : 0;
  word(cond->sequence).store(0, std::memory_order_release);
  return cond;
}

arch_shm_cond *arch_shm_cond_connect(const char *name, void *place) {
  return object_at<arch_shm_cond>(name, place);
}

int32_t arch_shm_cond_close(arch_shm_cond *cond) {
  if (cond == nullptr) return -1;
  // Live waiters are woken (their bounded waits end anyway); a dead one
  // holds nothing, so closing never waits for it.
  word(cond->sequence).fetch_add(1, std::memory_order_release);
  futex_wake(&cond->sequence, INT_MAX);
  return 0;
}

void arch_shm_cond_disconnect(void) {}

void arch_shm_cond_notify(arch_shm_cond *cond) {
  if (cond == nullptr) return;
  word(cond->sequence).fetch_add(1, std::memory_order_release);
  futex_wake(&cond->sequence, cond->notify_all != 0 ? INT_MAX : 1);
}

void arch_shm_cond_wait(arch_shm_cond *cond, arch_shm_mutex *mutex, uint64_t timeout) {
  if (cond == nullptr || mutex == nullptr) return;
  if ((word(mutex->state).load(std::memory_order_relaxed) & kOwnerMask) != self_id()) return;
  // The count is read while the mutex is held: a notification made after the
  // mutex is released changes it, and the sleep below then ends at once.
  const uint32_t sequence = word(cond->sequence).load(std::memory_order_acquire);
  const uint32_t depth = mutex->depth;
  mutex->depth = 1;
  arch_shm_mutex_unlock(mutex);
  if (timeout > 0) futex_wait(&cond->sequence, sequence, timeout);
  // Taken back however long it takes, as before the wait; an owner that died
  // meanwhile is taken over.
  if (acquire(mutex, Wait::kUntil, kForever) == 0) mutex->depth = depth;
}

}  // extern "C"
