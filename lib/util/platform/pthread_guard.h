// Scoped holders of pthread mutexes and read-write locks: taken on
// construction, released on destruction, or earlier by unlock().
#pragma once

#include <pthread.h>

namespace korvo {

// Holds `*target` from construction to destruction. Like std::unique_lock,
// unlock() releases it early and lock() takes it back; the destructor
// releases it only when held.
template <class Lock, int (*Acquire)(Lock *), int (*Release)(Lock *)>
class PthreadGuard {
 public:
  [[nodiscard]] explicit PthreadGuard(Lock *target) : target_(target) { lock(); }
  ~PthreadGuard() {
    if (held_) Release(target_);
  }
  PthreadGuard(const PthreadGuard &) = delete;
  PthreadGuard &operator=(const PthreadGuard &) = delete;

  void lock() {
    Acquire(target_);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    Release(target_);
  }

 private:
  Lock *target_;
  bool held_ = false;
};

using MutexGuard = PthreadGuard<pthread_mutex_t, pthread_mutex_lock, pthread_mutex_unlock>;
using ReadGuard = PthreadGuard<pthread_rwlock_t, pthread_rwlock_rdlock, pthread_rwlock_unlock>;
using WriteGuard = PthreadGuard<pthread_rwlock_t, pthread_rwlock_wrlock, pthread_rwlock_unlock>;

}  // namespace korvo
