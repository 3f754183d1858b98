// Condition heads, guard conditions and the public accessors of read and
// query conditions.
#include "condition.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "entity_log_internal.h"
#include "pthread_guard.h"
#include "waitset.h"

namespace {

// Keeps the links between conditions and wait sets, implements guard conditions, and forwards the
// public read and query condition calls to functions stored in the condition. A wait set is
// recorded as its address, held as an integer in the condition's handle list, and each entry owns
// one count on the condition. Setting a guard condition to true stores the value and then wakes
// the wait sets in that list. Lists are read and changed under the condition's mutex, but counts
// are released after it is unlocked, because the last release destroys the mutex.
uint64_t waitset_word(dds_WaitSet *waitset) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(waitset));
}

// Index of the wait set in the list, or the length when absent. Under the mutex.
uint32_t find_waitset(Condition *condition, dds_WaitSet *waitset) {
  const uint32_t n = dds_InstanceHandleSeq_length(condition->waitsets);
  for (uint32_t i = 0; i < n; ++i) {
    // Compared as addresses, so two wait sets are equal only if they are the same object. With two
    // entries and no match the function returns 2, which callers compare with the length to detect
    // absence.
    if (static_cast<uint64_t>(dds_InstanceHandleSeq_get(condition->waitsets, i)) == waitset_word(waitset)) return i;
  }
  return n;
}

// Adapter with the signature that the head's trigger slot expects. The cast holds because the head
// is the first member of a guard condition, so both share one address.
bool guard_trigger(void *condition) {
  return dds_GuardCondition_get_trigger_value(static_cast<dds_GuardCondition *>(condition));
}

// Destructor given to the EntityRef, run by the last release. The head is torn down before the
// memory that contains it is freed.
void GuardCondition_free(void *object) {
  auto *guard = static_cast<dds_GuardCondition *>(object);
  Condition_fini(&guard->head);
  std::free(guard);
}

// Returns true when the pointer is null, after logging it, so a caller can test and leave in one
// line with its own neutral value.
bool null_self(const void *self) {
  if (self != nullptr) return false;
  DCPS_LOG(GLOG_LEVEL_ERROR, "Condition Null pointer: self");
  return true;
}

}  // namespace

bool Condition_init(Condition *condition, void *object, Condition_get_trigger_value_fn get_trigger_value,
                    EntityRef_destructor destructor) {
  // The list is made first because it is the one step here whose failure is checked. Leaving at
  // this point means no mutex exists yet, so the caller just frees its memory and must not call
  // Condition_fini.
  condition->waitsets = dds_InstanceHandleSeq_create(4);
  if (condition->waitsets == nullptr) return false;
  pthread_mutex_init(&condition->mutex, nullptr);
  condition->trigger_value = 0;
  condition->get_trigger_value = get_trigger_value;
  // `object` is what the destructor will receive, so it has to be the start of the allocation when
  // the destructor frees it.
  EntityRef_init(&condition->ref, object, destructor);
  return true;
}

// Meant for the destructor, after the last count is gone. Each list entry holds a count, so no
// wait set is attached any more by then.
void Condition_fini(Condition *condition) {
  pthread_mutex_destroy(&condition->mutex);
  dds_InstanceHandleSeq_delete(condition->waitsets);
  condition->waitsets = nullptr;
}

bool Condition_associate(Condition *condition, dds_WaitSet *waitset) {
  if (condition == nullptr || waitset == nullptr) return false;
  bool ok = true;
  bool undo_count = false;
  korvo::MutexGuard guard(&condition->mutex);
  // An index equal to the length means not yet listed. Attaching the same wait set again skips
  // this block and returns true without a second entry or a second count, so one dissociate is
  // enough to undo it.
  if (find_waitset(condition, waitset) == dds_InstanceHandleSeq_length(condition->waitsets)) {
    // The entry's count is taken first, so that the list never names a wait
    // set whose hold on the condition is missing.
    if (EntityRef_acquire(&condition->ref) == nullptr) {
      ok = false;
    } else if (dds_InstanceHandleSeq_add(condition->waitsets,
                                         static_cast<dds_InstanceHandle_t>(waitset_word(waitset))) == 0) {
      ok = false;
      // Only noted here and carried out after the unlock: if the creator's count has gone
      // meanwhile, this release is the last one and destroys the mutex.
      undo_count = true;
    }
  }
  guard.unlock();
  if (undo_count) EntityRef_release(&condition->ref);
  return ok;
}

bool Condition_dissociate(Condition *condition, dds_WaitSet *waitset) {
  if (condition == nullptr || waitset == nullptr) return false;
  korvo::MutexGuard guard(&condition->mutex);
  // The index is valid only while the mutex is held, so search and removal happen in one locked
  // section. Two threads detaching the same wait set cannot both find it, and the count is dropped
  // once.
  const uint32_t at = find_waitset(condition, waitset);
  const bool present = at < dds_InstanceHandleSeq_length(condition->waitsets);
  if (present) (void)dds_InstanceHandleSeq_remove(condition->waitsets, at);
  guard.unlock();
  // Released after the unlock: this may be the last count, which frees the mutex.
  if (present) EntityRef_release(&condition->ref);
  return present;
}

// The mutex stays locked through the whole loop, so WaitSet_wakeup must not call back into
// associate, dissociate or this function for the same condition.
void Condition_signal_waitsets(Condition *condition) {
  if (condition == nullptr) return;
  korvo::MutexGuard guard(&condition->mutex);
  const uint32_t n = dds_InstanceHandleSeq_length(condition->waitsets);
  for (uint32_t i = 0; i < n; ++i) {
    // Reverses waitset_word: the handle goes back through uintptr_t to the address it was made
    // from.
    WaitSet_wakeup(
        reinterpret_cast<dds_WaitSet *>(static_cast<uintptr_t>(dds_InstanceHandleSeq_get(condition->waitsets, i))));
  }
}

// ---- Exported ------------------------------------------------------------------

dds_GuardCondition *dds_GuardCondition_create(void) {
  // Zeroed memory is what Condition_init expects, and it makes a new guard condition start
  // untriggered.
  auto *guard = static_cast<dds_GuardCondition *>(std::calloc(1, sizeof(dds_GuardCondition)));
  if (guard == nullptr) return nullptr;
  if (!Condition_init(&guard->head, guard, guard_trigger, GuardCondition_free)) {
    // Plain free, since a failed Condition_init leaves neither mutex nor list behind.
    std::free(guard);
    return nullptr;
  }
  return guard;
}

void dds_GuardCondition_delete(dds_GuardCondition *self) {
  if (self == nullptr) return;
  // Drops the creator's count only. A guard condition that is still attached to a wait set lives
  // on until that wait set lets go of it.
  EntityRef_release(&self->head.ref);
}

dds_ReturnCode_t dds_GuardCondition_set_trigger_value(dds_GuardCondition *self, bool value) {
  if (null_self(self)) return dds_RETCODE_ERROR;
  // Stored before the wake-up, so a wait set woken by this call finds the new value when it reads
  // the trigger.
  std::atomic_ref<uint8_t>(self->head.trigger_value).store(value ? 1 : 0);
  // Only true wakes anyone; going back to false changes the value quietly. Setting true twice
  // signals twice, as the old value is not compared.
  if (value) Condition_signal_waitsets(&self->head);
  return dds_RETCODE_OK;
}

bool dds_GuardCondition_get_trigger_value(dds_GuardCondition *self) {
  if (null_self(self)) return false;
  return std::atomic_ref<uint8_t>(self->head.trigger_value).load() != 0;
}

bool dds_Condition_get_trigger_value(dds_Condition *self) {
  if (null_self(self)) return false;
  auto *head = static_cast<Condition *>(self);
  // Works for each kind of condition, because all of them begin with this head and the slot holds
  // the rule of the actual kind. The rule gets the head's address and casts it back to its own
  // type.
  return head->get_trigger_value(head);
}

bool dds_ReadCondition_get_trigger_value(dds_ReadCondition *self) {
  if (null_self(self)) return false;
  return self->head.get_trigger_value(&self->head);
}

dds_SampleStateMask dds_ReadCondition_get_sample_state_mask(dds_ReadCondition *self) {
  // A null condition yields the empty mask, which a caller can tell from a real answer only by the
  // log entry.
  return null_self(self) ? 0 : self->get_sample_state_mask(self);
}

dds_ViewStateMask dds_ReadCondition_get_view_state_mask(dds_ReadCondition *self) {
  return null_self(self) ? 0 : self->get_view_state_mask(self);
}

dds_InstanceStateMask dds_ReadCondition_get_instance_state_mask(dds_ReadCondition *self) {
  return null_self(self) ? 0 : self->get_instance_state_mask(self);
}

dds_DataReader *dds_ReadCondition_get_datareader(dds_ReadCondition *self) {
  return null_self(self) ? nullptr : self->get_datareader(self);
}

bool dds_QueryCondition_get_trigger_value(dds_QueryCondition *self) {
  // A query condition starts with a read condition, so the calls shared by both kinds go through
  // `base` to the read condition functions. Only the expression and parameter calls below have
  // slots of their own.
  return null_self(self) ? false : dds_ReadCondition_get_trigger_value(&self->base);
}

dds_SampleStateMask dds_QueryCondition_get_sample_state_mask(dds_QueryCondition *self) {
  return null_self(self) ? 0 : dds_ReadCondition_get_sample_state_mask(&self->base);
}

dds_ViewStateMask dds_QueryCondition_get_view_state_mask(dds_QueryCondition *self) {
  return null_self(self) ? 0 : dds_ReadCondition_get_view_state_mask(&self->base);
}

dds_InstanceStateMask dds_QueryCondition_get_instance_state_mask(dds_QueryCondition *self) {
  return null_self(self) ? 0 : dds_ReadCondition_get_instance_state_mask(&self->base);
}

dds_DataReader *dds_QueryCondition_get_datareader(dds_QueryCondition *self) {
  return null_self(self) ? nullptr : dds_ReadCondition_get_datareader(&self->base);
}

const char *dds_QueryCondition_get_query_expression(dds_QueryCondition *self) {
  return null_self(self) ? nullptr : self->get_query_expression(self);
}

dds_ReturnCode_t dds_QueryCondition_get_query_parameters(dds_QueryCondition *self, dds_StringSeq *query_parameters) {
  if (null_self(self)) return dds_RETCODE_ERROR;
  // Both pointers are checked before the slot is called, so the reader's function can rely on
  // having a sequence to fill.
  if (query_parameters == nullptr) {
    DCPS_LOG(GLOG_LEVEL_ERROR, "Condition Null pointer: query_parameters");
    return dds_RETCODE_ERROR;
  }
  return self->get_query_parameters(self, query_parameters);
}

dds_ReturnCode_t dds_QueryCondition_set_query_parameters(dds_QueryCondition *self,
                                                         const dds_StringSeq *query_parameters) {
  if (null_self(self)) return dds_RETCODE_ERROR;
  // A null sequence is an error and does not mean that the parameters are to be cleared.
  if (query_parameters == nullptr) {
    DCPS_LOG(GLOG_LEVEL_ERROR, "Condition Null pointer: query_parameters");
    return dds_RETCODE_ERROR;
  }
  return self->set_query_parameters(self, query_parameters);
}
