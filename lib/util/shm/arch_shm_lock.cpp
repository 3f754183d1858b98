// Process-shared mutexes and condition variables placed inside a segment.
//
// All their state lives in the segment; the creator initialises them once and
// every other process only takes pointers to them. Mutexes are robust: when a
// process dies holding one, the next locker (in any process) is told so by
// the system, marks it consistent and carries on as its owner, so a crashed
// peer cannot wedge the others.
#include <korvodds/arch_shm.h>
#include <korvodds/arch.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000ULL;

// `place` as a T, or null when it is null or misaligned for T.
template <class T>
T *object_at(const char *name, void *place) {
  if (name == nullptr || place == nullptr) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(place) % alignof(T) != 0) return nullptr;
  return static_cast<T *>(place);
}

// The result of a lock call, with a dead owner's mutex made consistent: the
// caller owns it either way.
int32_t recovered(pthread_mutex_t *mutex, int rc) {
  return rc == EOWNERDEAD ? pthread_mutex_consistent(mutex) : rc;
}

// now + timeout (nanoseconds on the same clock), saturating instead of
// wrapping.
timespec deadline_after(uint64_t now, uint64_t timeout) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t at = timeout > max - now ? max : now + timeout;
  return timespec{static_cast<time_t>(at / kNanosPerSecond), static_cast<long>(at % kNanosPerSecond)};
}

// An initialised attribute object of type A, released on scope exit.
template <class A, int (*Init)(A *), int (*Destroy)(A *)>
class Attr {
 public:
  Attr() : ok_(Init(&attr_) == 0) {}
  Attr(const Attr &) = delete;
  Attr &operator=(const Attr &) = delete;
  ~Attr() {
    if (ok_) Destroy(&attr_);
  }
  // Null when initialisation failed.
  A *get() { return ok_ ? &attr_ : nullptr; }

 private:
  A attr_;
  bool ok_;
};

// Recursive, shared between processes, recoverable after an owner's death.
bool init_mutex(pthread_mutex_t *mutex) {
  Attr<pthread_mutexattr_t, pthread_mutexattr_init, pthread_mutexattr_destroy> attr;
  pthread_mutexattr_t *a = attr.get();
  return a != nullptr && pthread_mutexattr_settype(a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutexattr_setpshared(a, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_mutexattr_setrobust(a, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(mutex, a) == 0;
}

// Shared between processes; deadlines on the real-time clock.
bool init_cond(pthread_cond_t *cond) {
  Attr<pthread_condattr_t, pthread_condattr_init, pthread_condattr_destroy> attr;
  pthread_condattr_t *a = attr.get();
  return a != nullptr && pthread_condattr_setpshared(a, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_condattr_setclock(a, CLOCK_REALTIME) == 0 && pthread_cond_init(cond, a) == 0;
}

}  // namespace

extern "C" {

arch_shm_mutex *arch_shm_mutex_open(const char *name, void *place) {
  auto *mutex = object_at<arch_shm_mutex>(name, place);
  if (mutex == nullptr) return nullptr;
  return init_mutex(&mutex->mutex) ? mutex : nullptr;
}

arch_shm_mutex *arch_shm_mutex_connect(const char *name, void *place) {
  return object_at<arch_shm_mutex>(name, place);
}

int32_t arch_shm_mutex_close(arch_shm_mutex *mutex) {
  return mutex != nullptr ? pthread_mutex_destroy(&mutex->mutex) : -1;
}

void arch_shm_mutex_disconnect(void) {}

// Manual: these take the mutex for the caller (consistent again after a dead owner); arch_shm_mutex_unlock frees it.
int32_t arch_shm_mutex_lock(arch_shm_mutex *mutex) {
  if (mutex == nullptr) return -1;
  return recovered(&mutex->mutex, pthread_mutex_lock(&mutex->mutex));
}

int32_t arch_shm_mutex_trylock(arch_shm_mutex *mutex) {
  if (mutex == nullptr) return -1;
  return recovered(&mutex->mutex, pthread_mutex_trylock(&mutex->mutex));
}

int32_t arch_shm_mutex_timedlock(arch_shm_mutex *mutex, uint64_t timeout) {
  if (mutex == nullptr) return -1;
  // The system's timed lock takes a real-time deadline (its monotonic variant
  // is unknown to the thread sanitizer); the bound is kept on the monotonic
  // clock by trying again when a step of the real-time clock ended a wait early.
  // A free mutex, or a dead owner's, is taken without a deadline at all (the
  // thread sanitizer also only knows a dead owner's recovery by the try-lock).
  if (const int32_t rc = recovered(&mutex->mutex, pthread_mutex_trylock(&mutex->mutex)); rc != EBUSY) return rc;
  const uint64_t start = arch_monotime();
  const uint64_t end =
      timeout > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max() : start + timeout;
  for (;;) {
    const uint64_t now = arch_monotime();
    const uint64_t left = now >= end ? 0 : end - now;
    const timespec deadline = deadline_after(arch_time(), left);
    const int32_t rc = recovered(&mutex->mutex, pthread_mutex_timedlock(&mutex->mutex, &deadline));
    if (rc != ETIMEDOUT || left == 0 || arch_monotime() >= end) return rc;
  }
}

int32_t arch_shm_mutex_unlock(arch_shm_mutex *mutex) {
  return mutex != nullptr ? pthread_mutex_unlock(&mutex->mutex) : -1;
}

arch_shm_cond *arch_shm_cond_open(const char *name, void *place, bool notify_all) {
  auto *cond = object_at<arch_shm_cond>(name, place);
  if (cond == nullptr || !init_cond(&cond->cond)) return nullptr;
  cond->notify_all = notify_all ? 1 : 0;
  return cond;
}

arch_shm_cond *arch_shm_cond_connect(const char *name, void *place) {
  return object_at<arch_shm_cond>(name, place);
}

int32_t arch_shm_cond_close(arch_shm_cond *cond) {
  if (cond == nullptr) return -1;
  // The system's destroy waits for every waiter to leave, and a waiter whose
  // process was killed never leaves. Nothing else needs releasing: wake the
  // live waiters (their bounded waits end anyway) and leave the bytes to the
  // segment.
  pthread_cond_broadcast(&cond->cond);
  return 0;
}

void arch_shm_cond_disconnect(void) {}

void arch_shm_cond_notify(arch_shm_cond *cond) {
  if (cond == nullptr) return;
  if (cond->notify_all != 0) {
    pthread_cond_broadcast(&cond->cond);
  } else {
    pthread_cond_signal(&cond->cond);
  }
}

void arch_shm_cond_wait(arch_shm_cond *cond, arch_shm_mutex *mutex, uint64_t timeout) {
  if (cond == nullptr || mutex == nullptr) return;
  const timespec deadline = deadline_after(arch_time(), timeout);
  // Time-outs, spurious wake-ups and notifications all just return. The mutex
  // is taken back before returning; when its owner died meanwhile it must be
  // made consistent here, or the caller's unlock would leave it unusable.
  recovered(&mutex->mutex, pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline));
}

}  // extern "C"
