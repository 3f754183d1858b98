// Wait sets: attach, detach, wait and wake-up.
#include "waitset.h"

#include <time.h>

#include <cstdlib>
#include <new>

#include "condition.h"
#include "entity_log_internal.h"
#include "pthread_guard.h"

namespace {

// Lets one thread sleep until an attached condition is true, and lets conditions wake it.
// Attaching links both sides: the list tells the waiter what to evaluate, and the association lets
// a condition's signal reach the wait set's parker. A wait evaluates the list, parks if nothing is
// true, and evaluates again after each wake-up. The waiter mutex is held for the whole wait, which
// admits one waiter and keeps deletion out. The conditions mutex guards the list and is free
// during the sleep, so conditions can be attached and detached meanwhile.
constexpr int32_t DURATION_INFINITE_SEC = 0x7FFFFFFF;
constexpr uint32_t DURATION_INFINITE_NSEC = 0xFFFFFFFFu;
constexpr uint32_t NSEC_PER_SEC = 1000000000u;

Condition *condition_at(dds_ConditionSeq *seq, uint32_t i) {
  return static_cast<Condition *>(dds_ConditionSeq_get(seq, i));
}

// Answers the list's length when the condition is absent, so callers compare against the length
// under the same hold of the conditions mutex.
uint32_t find_condition(dds_WaitSet *waitset, Condition *condition) {
  const uint32_t n = dds_ConditionSeq_length(waitset->conditions);
  for (uint32_t i = 0; i < n; ++i) {
    if (condition_at(waitset->conditions, i) == condition) return i;
  }
  return n;
}

// Append the true conditions to `out`, in attach order. Trigger values are
// read under the conditions mutex only (each condition takes what it needs).
void evaluate(dds_WaitSet *waitset, dds_ConditionSeq *out) {
  korvo::MutexGuard guard(&waitset->conditions_mutex);
  const uint32_t n = dds_ConditionSeq_length(waitset->conditions);
  for (uint32_t i = 0; i < n; ++i) {
    Condition *c = condition_at(waitset->conditions, i);
    if (c->get_trigger_value(c)) (void)dds_ConditionSeq_add(out, c);
  }
}

bool valid_duration(const dds_Duration_t &d) {
  // Either field alone makes the duration infinite, so 5 s with nanosec 0xFFFFFFFF passes here,
  // while 0 s with nanosec 1000000000 fails below.
  if (d.sec == DURATION_INFINITE_SEC || d.nanosec == DURATION_INFINITE_NSEC) return true;
  return d.sec >= 0 && d.nanosec < NSEC_PER_SEC;
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool reached(const timespec &now, const timespec &deadline) {
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DCPS_LOG(GLOG_LEVEL_ERROR, "WaitSet Null pointer: %s", name);
  return true;
}

// Waits for a wake-up (until the deadline when one is given) and consumes it.
void sleep_for_signal(dds_WaitSet *waitset, const timespec *deadline) {
  // The parker gets an absolute time in nanoseconds: a deadline of 12 s and 500 ns becomes
  // 12000000500. UINT64_MAX stands for no deadline.
  waitset->parker.park(deadline == nullptr ? UINT64_MAX
                                           : uint64_t(deadline->tv_sec) * NSEC_PER_SEC + uint64_t(deadline->tv_nsec));
}

}  // namespace

// The wait set outlives the call because its deletion first dissociates
// from every condition under the condition's own mutex, which
// Condition_signal_waitsets holds around this call.
void WaitSet_wakeup(dds_WaitSet *waitset) {
  if (waitset == nullptr) return;
  // Takes neither mutex of the wait set: the caller may hold a condition's mutex, while attach and
  // evaluate enter conditions with the conditions mutex already held, the opposite order.
  waitset->parker.unpark();
}

dds_WaitSet *dds_WaitSet_create(void) {
  auto *waitset = static_cast<dds_WaitSet *>(std::calloc(1, sizeof(dds_WaitSet)));
  if (waitset == nullptr) return nullptr;
  waitset->conditions = dds_ConditionSeq_create(8);
  if (waitset->conditions == nullptr) {
    std::free(waitset);
    return nullptr;
  }
  // calloc runs no constructors, so the parker is built in place here and destroyed by hand in
  // dds_WaitSet_delete.
  new (&waitset->parker) korvo::Parker();
  pthread_mutex_init(&waitset->waiter_mutex, nullptr);
  pthread_mutex_init(&waitset->conditions_mutex, nullptr);
  return waitset;
}

dds_ReturnCode_t dds_WaitSet_delete(dds_WaitSet *self) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  // Freeing a wait set under its waiter would leave that thread asleep on
  // freed memory: refuse instead.
  // Manual: a guard cannot try-lock, and the mutex is destroyed right after its unlock.
  if (pthread_mutex_trylock(&self->waiter_mutex) != 0) return dds_RETCODE_PRECONDITION_NOT_MET;
  {
    korvo::MutexGuard guard(&self->conditions_mutex);
    // Removing from the back keeps n - 1 a valid index as the list shrinks: three conditions go as
    // 2, 1, 0.
    for (uint32_t n = dds_ConditionSeq_length(self->conditions); n > 0; --n) {
      auto *condition = static_cast<Condition *>(dds_ConditionSeq_remove(self->conditions, n - 1));
      (void)Condition_dissociate(condition, self);
    }
  }
  dds_ConditionSeq_delete(self->conditions);
  self->parker.~Parker();
  pthread_mutex_destroy(&self->conditions_mutex);
  pthread_mutex_unlock(&self->waiter_mutex);
  pthread_mutex_destroy(&self->waiter_mutex);
  std::free(self);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_WaitSet_attach_condition(dds_WaitSet *self, dds_Condition *cond) {
  if (null_arg(self, "self") || null_arg(cond, "cond")) return dds_RETCODE_ERROR;
  auto *condition = static_cast<Condition *>(cond);
  korvo::MutexGuard guard(&self->conditions_mutex);
  // A duplicate attach succeeds without a second association, so one detach always undoes it.
  if (find_condition(self, condition) < dds_ConditionSeq_length(self->conditions)) {
    guard.unlock();
    DCPS_LOG(GLOG_LEVEL_DEBUG, "WaitSet Attach duplicate coniditon to the waitset");
    return dds_RETCODE_OK;
  }
  // Associated before it is listed, so that a failed append has only the association to undo and
  // the list never keeps an unassociated condition.
  if (!Condition_associate(condition, self)) {
    guard.unlock();
    DCPS_LOG(GLOG_LEVEL_ERROR, "WaitSet Failed to associate condition to the waitset");
    return dds_RETCODE_ERROR;
  }
  if (dds_ConditionSeq_add(self->conditions, condition) == 0) {
    (void)Condition_dissociate(condition, self);
    guard.unlock();
    DCPS_LOG(GLOG_LEVEL_ERROR, "WaitSet Failed to add condition to the waitset");
    return dds_RETCODE_ERROR;
  }
  // A thread already waiting must see a condition that is true right now.
  // Evaluated while the list still holds the condition: once the mutex is
  // left, another thread may detach it and drop the last count.
  const bool triggered = condition->get_trigger_value(condition);
  guard.unlock();
  // Woken after the unlock, because the waiter needs the conditions mutex to evaluate the list.
  if (triggered) WaitSet_wakeup(self);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_WaitSet_detach_condition(dds_WaitSet *self, dds_Condition *cond) {
  if (null_arg(self, "self") || null_arg(cond, "cond")) return dds_RETCODE_ERROR;
  auto *condition = static_cast<Condition *>(cond);
  korvo::MutexGuard guard(&self->conditions_mutex);
  const uint32_t at = find_condition(self, condition);
  if (at == dds_ConditionSeq_length(self->conditions)) return dds_RETCODE_PRECONDITION_NOT_MET;
  (void)dds_ConditionSeq_remove(self->conditions, at);
  (void)Condition_dissociate(condition, self);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_WaitSet_get_conditions(dds_WaitSet *self, dds_ConditionSeq *attached_conditions) {
  if (null_arg(self, "self") || null_arg(attached_conditions, "attached_conditions")) return dds_RETCODE_ERROR;
  dds_ReturnCode_t rc = dds_RETCODE_OK;
  korvo::MutexGuard guard(&self->conditions_mutex);
  const uint32_t n = dds_ConditionSeq_length(self->conditions);
  for (uint32_t i = 0; i < n && rc == dds_RETCODE_OK; ++i) {
    // Appends to whatever the caller's sequence already holds; after a failure the entries added
    // so far stay in it.
    if (dds_ConditionSeq_add(attached_conditions, dds_ConditionSeq_get(self->conditions, i)) == 0) {
      rc = dds_RETCODE_ERROR;
    }
  }
  return rc;
}

dds_ReturnCode_t dds_WaitSet_wait(dds_WaitSet *self, dds_ConditionSeq *active_conditions,
                                  const dds_Duration_t *timeout) {
  if (null_arg(self, "self") || null_arg(active_conditions, "active_conditions") || null_arg(timeout, "timeout")) {
    return dds_RETCODE_ERROR;
  }
  if (!valid_duration(*timeout)) {
    DCPS_LOG(GLOG_LEVEL_ERROR, "WaitSet Invalid parameter: a_timeout");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // Manual: a guard cannot try-lock.
  if (pthread_mutex_trylock(&self->waiter_mutex) != 0) return dds_RETCODE_PRECONDITION_NOT_MET;

  // Leftover entries would count as active conditions in the length tests below.
  while (dds_ConditionSeq_length(active_conditions) > 0) {
    (void)dds_ConditionSeq_remove(active_conditions, dds_ConditionSeq_length(active_conditions) - 1);
  }
  evaluate(self, active_conditions);
  if (dds_ConditionSeq_length(active_conditions) > 0) {
    // The answer is already known, so a pending wake-up is dropped instead of cutting short the
    // next wait's sleep.
    self->parker.clear();
  } else if (timeout->sec != 0 || timeout->nanosec != 0) {
    const bool infinite = timeout->sec == DURATION_INFINITE_SEC || timeout->nanosec == DURATION_INFINITE_NSEC;
    timespec deadline = monotonic_now();
    if (!infinite) {
      deadline.tv_sec += timeout->sec;
      deadline.tv_nsec += static_cast<long>(timeout->nanosec);
      // Both parts are below one second, so one carry is enough: 10.7 s plus 1.5 s gives 11 s and
      // 1200000000 ns, then 12 s and 200000000 ns.
      if (deadline.tv_nsec >= static_cast<long>(NSEC_PER_SEC)) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= NSEC_PER_SEC;
      }
    }
    // A wake-up proves nothing by itself, since the condition may be false again or detached by
    // the time it is evaluated. The deadline is absolute, so extra rounds do not lengthen the
    // wait.
    while (dds_ConditionSeq_length(active_conditions) == 0 && (infinite || !reached(monotonic_now(), deadline))) {
      sleep_for_signal(self, infinite ? nullptr : &deadline);
      evaluate(self, active_conditions);
    }
  }
  pthread_mutex_unlock(&self->waiter_mutex);
  // The list decides, not the clock: a condition found true in the last evaluation gives OK even
  // past the deadline. A zero timeout gets here after a single evaluation.
  return dds_ConditionSeq_length(active_conditions) > 0 ? dds_RETCODE_OK : dds_RETCODE_TIMEOUT;
}
