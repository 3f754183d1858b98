// The condition family: the head every condition starts with, guard
// conditions, the slots of read and query conditions, and the links between a
// condition and the wait sets it is attached to.
//
// Ownership and threading:
// - A condition's lifetime is its EntityRef: one count for its creator and one
//   per wait set it is attached to; the last release frees it.
// - `mutex` guards `waitsets` only. Trigger values are read without it: the
//   guard condition's byte is an atomic, every other condition's
//   get_trigger_value takes what it needs itself.
// - Lock order: a wait set's conditions mutex, then a condition's mutex, then a
//   wait set's signal mutex (Condition_signal_waitsets holds the condition's
//   mutex while it wakes the wait sets, so a wait set that is being detached
//   or deleted is never woken after it left the list).
#pragma once

#include <pthread.h>

#include <cstdint>

#include <korvodds/dcps.h>
#include <korvodds/dcps_seq.h>

#include "ref.h"

typedef bool (*Condition_get_trigger_value_fn)(void *condition);

// The head of every condition, in this order.
struct Condition {
  uint8_t trigger_value;                             // atomic; guard conditions and base status conditions
  pthread_mutex_t mutex;                             // guards waitsets
  dds_InstanceHandleSeq *waitsets;                   // addresses of the attached wait sets; guarded by mutex
  Condition_get_trigger_value_fn get_trigger_value;  // constant after create
  EntityRef ref;                                     // creator + one per attached wait set
};

struct dds_GuardCondition {
  Condition head;
};

// Read and query conditions: the head, then the reader's operations in this
// order. The data reader fills them when it creates the condition.
struct dds_ReadCondition {
  Condition head;
  dds_SampleStateMask (*get_sample_state_mask)(dds_ReadCondition *self);
  dds_ViewStateMask (*get_view_state_mask)(dds_ReadCondition *self);
  dds_InstanceStateMask (*get_instance_state_mask)(dds_ReadCondition *self);
  dds_DataReader *(*get_datareader)(dds_ReadCondition *self);
};

struct dds_QueryCondition {
  dds_ReadCondition base;
  const char *(*get_query_expression)(dds_QueryCondition *self);
  dds_ReturnCode_t (*get_query_parameters)(dds_QueryCondition *self, dds_StringSeq *parameters);
  dds_ReturnCode_t (*set_query_parameters)(dds_QueryCondition *self, const dds_StringSeq *parameters);
};

// Fill a zeroed head: mutex, a wait-set list of capacity 4, the trigger
// operation, an EntityRef of count 1 with `destructor`. False when the list
// cannot be made (nothing to undo then).
bool Condition_init(Condition *condition, void *object, Condition_get_trigger_value_fn get_trigger_value,
                    EntityRef_destructor destructor);
// Destroy the mutex and the list (the record itself is the owner's).
void Condition_fini(Condition *condition);
// Add the wait set to the list unless present; a new entry takes a count on
// the condition. False for null arguments, a dying condition, or when the
// list cannot grow.
bool Condition_associate(Condition *condition, dds_WaitSet *waitset);
// Remove the wait set and drop the count it held; true when it was present.
bool Condition_dissociate(Condition *condition, dds_WaitSet *waitset);
// Wake every attached wait set (under the condition's mutex).
void Condition_signal_waitsets(Condition *condition);
