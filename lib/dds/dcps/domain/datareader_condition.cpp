// The data reader's read conditions: created on the reader, true while its
// history cache holds a sample matching the condition's three state masks,
// deleted with the reader. A condition reaches its reader only through the
// reader's weak reference, so a wait set that outlives the reader sees a
// false condition instead of a freed reader.
#include <atomic>
#include <cstdlib>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "entity_live.h"

using korvo::rt::SpinGuard;

namespace {

DataReaderReadCondition *read_condition(void *cond) {
  return static_cast<DataReaderReadCondition *>(cond);
}

bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: %s", name);
  return true;
}

// After a change of the reader's list, under readcondition_lock.
void store_count(dds_DataReader *reader) {
  std::atomic_ref<uint32_t>(reader->readcondition_count)
      .store(uint32_t(reader->readconditions->size), std::memory_order_relaxed);
}

// Take the condition out of the reader's list; true when it was there.
bool unlink(dds_DataReader *reader, dds_ReadCondition *condition) {
  SpinGuard guard(reader->readcondition_lock);
  const bool removed = reader->readconditions->remove(reader->readconditions, condition) == 1;
  store_count(reader);
  return removed;
}

}  // namespace

bool DataReader_ReadCondition_get_trigger_value(void *cond) {
  DataReaderReadCondition *condition = read_condition(cond);
  EntityRef *ref = WeakRef_lock(condition->reader);
  if (ref == nullptr) {
    std::atomic_ref<uint8_t>(condition->base.head.trigger_value).store(0);
    return false;
  }
  auto *reader = static_cast<dds_DataReader *>(ref->object);
  const bool triggers = rhc_has(&reader->cache, RHC_HANDLE_NIL, condition->sample_state_mask,
                                condition->view_state_mask, condition->instance_state_mask);
  EntityRef_release(ref);
  std::atomic_ref<uint8_t>(condition->base.head.trigger_value).store(triggers ? 1 : 0);
  return triggers;
}

dds_SampleStateMask DataReader_ReadCondition_get_sample_state_mask(dds_ReadCondition *cond) {
  return read_condition(cond)->sample_state_mask;
}

dds_ViewStateMask DataReader_ReadCondition_get_view_state_mask(dds_ReadCondition *cond) {
  return read_condition(cond)->view_state_mask;
}

dds_InstanceStateMask DataReader_ReadCondition_get_instance_state_mask(dds_ReadCondition *cond) {
  return read_condition(cond)->instance_state_mask;
}

// The reader as long as it exists; no reference is handed out with it.
dds_DataReader *DataReader_ReadCondition_get_datareader(dds_ReadCondition *cond) {
  EntityRef *ref = WeakRef_lock(read_condition(cond)->reader);
  if (ref == nullptr) return nullptr;
  auto *reader = static_cast<dds_DataReader *>(ref->object);
  EntityRef_release(ref);
  return reader;
}

void ReadCondition_free(void *cond) {
  DataReaderReadCondition *condition = read_condition(cond);
  Condition_fini(&condition->base.head);
  WeakRef_release(condition->reader);
  std::free(condition);
}

void DataReader_signal_readconditions(dds_DataReader *reader) {
  SpinGuard guard(reader->readcondition_lock);
  for (pn_linkedlist_node *node = reader->readconditions->head; node != nullptr; node = node->next) {
    auto *condition = static_cast<dds_ReadCondition *>(node->element);
    if (condition->head.get_trigger_value(&condition->head)) Condition_signal_waitsets(&condition->head);
  }
}

extern "C" {

dds_ReadCondition *dds_DataReader_create_readcondition(dds_DataReader *self, dds_SampleStateMask sample_states,
                                                       dds_ViewStateMask view_states,
                                                       dds_InstanceStateMask instance_states) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (null_arg(self, "self")) return nullptr;
  auto *condition = static_cast<DataReaderReadCondition *>(std::calloc(1, sizeof(DataReaderReadCondition)));
  if (condition == nullptr) return nullptr;
  if (!Condition_init(&condition->base.head, condition, DataReader_ReadCondition_get_trigger_value,
                      ReadCondition_free)) {
    std::free(condition);
    return nullptr;
  }
  condition->base.get_sample_state_mask = DataReader_ReadCondition_get_sample_state_mask;
  condition->base.get_view_state_mask = DataReader_ReadCondition_get_view_state_mask;
  condition->base.get_instance_state_mask = DataReader_ReadCondition_get_instance_state_mask;
  condition->base.get_datareader = DataReader_ReadCondition_get_datareader;
  condition->sample_state_mask = sample_states;
  condition->view_state_mask = view_states;
  condition->instance_state_mask = instance_states;
  condition->reader = WeakRef_acquire(self->weak);
  bool added = false;
  if (condition->reader != nullptr) {
    SpinGuard guard(self->readcondition_lock);
    added = self->readconditions->add(self->readconditions, &condition->base) == 1;
    store_count(self);
  }
  if (!added) {
    EntityRef_release(&condition->base.head.ref);
    return nullptr;
  }
  return &condition->base;
}

dds_QueryCondition *dds_DataReader_create_querycondition(dds_DataReader *self, dds_SampleStateMask, dds_ViewStateMask,
                                                         dds_InstanceStateMask, const char *query_expression,
                                                         const dds_StringSeq *query_parameters) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (!null_arg(self, "self") && !null_arg(query_expression, "query_expression")) {
    null_arg(query_parameters, "query_parameters");
  }
  return nullptr;
}

dds_ReturnCode_t dds_DataReader_delete_readcondition(dds_DataReader *self, dds_ReadCondition *a_condition) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(a_condition, "a_condition")) return dds_RETCODE_ERROR;
  // Only a condition found in this reader's list is touched: another
  // reader's condition (or any other pointer) is refused unread.
  if (!unlink(self, a_condition)) return dds_RETCODE_PRECONDITION_NOT_MET;
  EntityRef_release(&a_condition->head.ref);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataReader_delete_contained_entities(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  DataReader_delete_readconditions(self);
  return dds_RETCODE_OK;
}

}  // extern "C"

// Also run when the reader is freed, after it left the set of live entities
// that the exported call above checks.
void DataReader_delete_readconditions(dds_DataReader *self) {
  for (;;) {
    dds_ReadCondition *condition;
    {
      SpinGuard guard(self->readcondition_lock);
      condition = static_cast<dds_ReadCondition *>(self->readconditions->remove_first(self->readconditions));
      store_count(self);
    }
    if (condition == nullptr) break;
    // Released outside the spin lock: the last release frees the condition.
    EntityRef_release(&condition->head.ref);
  }
}
