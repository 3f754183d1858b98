// The wait set: blocks one application thread until one of its attached
// conditions triggers, re-evaluating them on every wake-up.
//
// Ownership and threading:
// - The wait set holds a count on every attached condition (through
//   Condition_associate); conditions never hold the wait set, they only know
//   its address while it is in their list.
// - `waiter_mutex` is held for a whole wait and taken with a try-lock: one
//   waiter at a time, others are refused rather than queued. Deleting takes it
//   the same way, so a wait set is never freed under its waiter.
// - `conditions_mutex` guards `conditions`; never held while sleeping.
// - The waiter sleeps on `parker` until a wake-up or a deadline on the
//   monotonic clock, so a wall-clock step neither ends nor stretches a wait.
//   Evaluation never runs while it sleeps.
// - Lock order: conditions_mutex, then a condition's mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <korvodds/dcps.h>
#include <korvodds/dcps_seq.h>

#include "parker.h"

struct dds_WaitSet {
  pthread_mutex_t waiter_mutex;
  pthread_mutex_t conditions_mutex;
  dds_ConditionSeq *conditions;  // attach order; guarded by conditions_mutex
  korvo::Parker parker;          // a wake-up nobody consumed yet is kept here
};

// Wake the waiter, or end its next sleep at once; null is ignored.
void WaitSet_wakeup(dds_WaitSet *waitset);
