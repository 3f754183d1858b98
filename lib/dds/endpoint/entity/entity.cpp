// The generic entity operations, the context slots, the exported status masks
// and status conditions.
#include "entity.h"

#include <atomic>
#include <cstdlib>

#include "entity_log_internal.h"
#include "entity_registry.h"
#include "pthread_guard.h"

// Provides the calls that work on any kind of entity, the status conditions that report an
// entity's state, and a small table of user values per entity. A generic call first asks the
// registry whether the entity was deleted, then uses the class id in the entity's header to pick
// the operations its class registered; guid and context calls read the header directly. A status
// condition can outlive its entity: deletion clears the back pointer under the condition's mutex,
// and later queries see null. Classes must be registered before generic calls on their entities
// can succeed.
const dds_StatusMask dds_INCONSISTENT_TOPIC_STATUS = STATUS_INCONSISTENT_TOPIC;
const dds_StatusMask dds_OFFERED_DEADLINE_MISSED_STATUS = STATUS_OFFERED_DEADLINE_MISSED;
const dds_StatusMask dds_REQUESTED_DEADLINE_MISSED_STATUS = STATUS_REQUESTED_DEADLINE_MISSED;
const dds_StatusMask dds_OFFERED_INCOMPATIBLE_QOS_STATUS = STATUS_OFFERED_INCOMPATIBLE_QOS;
const dds_StatusMask dds_REQUESTED_INCOMPATIBLE_QOS_STATUS = STATUS_REQUESTED_INCOMPATIBLE_QOS;
const dds_StatusMask dds_SAMPLE_LOST_STATUS = STATUS_SAMPLE_LOST;
const dds_StatusMask dds_SAMPLE_REJECTED_STATUS = STATUS_SAMPLE_REJECTED;
const dds_StatusMask dds_DATA_ON_READERS_STATUS = STATUS_DATA_ON_READERS;
const dds_StatusMask dds_DATA_AVAILABLE_STATUS = STATUS_DATA_AVAILABLE;
const dds_StatusMask dds_LIVELINESS_LOST_STATUS = STATUS_LIVELINESS_LOST;
const dds_StatusMask dds_LIVELINESS_CHANGED_STATUS = STATUS_LIVELINESS_CHANGED;
const dds_StatusMask dds_PUBLICATION_MATCHED_STATUS = STATUS_PUBLICATION_MATCHED;
const dds_StatusMask dds_SUBSCRIPTION_MATCHED_STATUS = STATUS_SUBSCRIPTION_MATCHED;

namespace {

constexpr uint8_t CLASS_COUNT = 7;  // ids 1..6; 0 unused
// Static storage starts out null, so a class that has not registered is found as null and reported
// by ops_of.
std::atomic<const EntityClassOps *> class_ops[CLASS_COUNT];

// True when `self` names an entity already deleted (logged): the generic
// calls answer for it without reading the record.
bool deleted(const void *self) {
  if (!EntityRegistry_deleted(self)) return false;
  DCPS_LOG(GLOG_LEVEL_ERROR, "ENTITY Already deleted: self");
  return true;
}

// The class operations of `self`, logging a null entity or an unknown class.
const EntityClassOps *ops_of(void *self) {
  if (self == nullptr) {
    DCPS_LOG(GLOG_LEVEL_ERROR, "ENTITY Null pointer: self");
    return nullptr;
  }
  // Must come before the header is read, as the record of a deleted entity may no longer be valid
  // memory.
  if (deleted(self)) return nullptr;
  const uint8_t id = static_cast<EntityHeader *>(self)->class_id;
  // The range check guards the array access. Id 9 gives null without a lookup; id 0 reads a slot
  // that registration refuses to fill, so it is null as well. Both end in the log line below.
  const EntityClassOps *ops = id < CLASS_COUNT ? class_ops[id].load(std::memory_order_acquire) : nullptr;
  if (ops == nullptr) DCPS_LOG(GLOG_LEVEL_ERROR, "ENTITY Unkownn class id: %02x", id);
  return ops;
}

// The rule of a fresh status condition: it reports the head's own trigger byte.
// StatusCondition_install replaces it with the entity's rule.
bool base_trigger(void *condition) {
  return std::atomic_ref<uint8_t>(static_cast<Condition *>(condition)->trigger_value).load() != 0;
}

dds_StatusMask enabled_of(dds_StatusCondition *self) {
  return std::atomic_ref<uint32_t>(self->enabled_statuses).load();
}

// Base rule: the mask only narrows (participants and publishers).
dds_ReturnCode_t base_set_enabled(dds_StatusCondition *self, dds_StatusMask mask) {
  // Bits can be cleared but not brought back. From the initial all-ones mask, setting 0x3 leaves
  // 0x3, and then setting 0x6 leaves 0x2. The atomic AND keeps this true when two threads narrow
  // the mask at once.
  std::atomic_ref<uint32_t>(self->enabled_statuses).fetch_and(mask);
  return dds_RETCODE_OK;
}

// Entity rule: the mask is replaced by the given bits the entity can raise.
dds_ReturnCode_t entity_set_enabled_statuses(dds_StatusCondition *self, dds_StatusMask mask) {
  // Foreign bits are reported but do not fail the call. With accepted statuses 0x6, a mask of 0x5
  // logs and then stores 0x4, and the caller still gets OK.
  if ((mask & ~self->accepted_statuses) != 0) {
    DCPS_LOG(GLOG_LEVEL_VERBOSE, "Condition status mask 0x%x has bits outside 0x%x; they are ignored", mask,
             self->accepted_statuses);
  }
  std::atomic_ref<uint32_t>(self->enabled_statuses).store(mask & self->accepted_statuses);
  return dds_RETCODE_OK;
}

dds_Entity *entity_of(dds_StatusCondition *self) {
  // Taken because StatusCondition_delete clears the pointer under the same mutex. The result is
  // null after that, and otherwise carries no count, so it does not keep the entity alive.
  korvo::MutexGuard guard(&self->head.mutex);
  void *entity = self->entity;
  return entity;
}

// The entity's rule, as long as the entity exists.
bool guarded_entity_trigger(void *condition) {
  auto *self = static_cast<dds_StatusCondition *>(condition);
  // Held for the whole rule, so StatusCondition_delete waits until a running evaluation has
  // finished with the entity. In turn the entity's rule must not lock this mutex, which rules out
  // attaching, detaching or signalling this condition from inside it.
  korvo::MutexGuard guard(&self->head.mutex);
  const bool triggers = self->entity != nullptr && self->entity_trigger(self);
  return triggers;
}

// Destructor for the condition's EntityRef, run when the creator and all attached wait sets have
// let go.
void StatusCondition_free(void *object) {
  auto *condition = static_cast<dds_StatusCondition *>(object);
  Condition_fini(&condition->head);
  std::free(condition);
}

bool null_condition(const void *self) {
  if (self != nullptr) return false;
  DCPS_LOG(GLOG_LEVEL_ERROR, "Condition Null pointer: self");
  return true;
}

}  // namespace

void Entity_register_class(uint8_t class_id, const EntityClassOps *ops) {
  // Ids outside 1..6 are ignored without a log entry.
  if (class_id == 0 || class_id >= CLASS_COUNT) return;
  // The release store pairs with the acquire load in ops_of, so a thread that sees the pointer
  // also sees the filled table. The table is not copied: it has to be complete before this call
  // and stay in place afterwards.
  class_ops[class_id].store(ops, std::memory_order_release);
}

// ---- Status conditions --------------------------------------------------------

dds_StatusCondition *StatusCondition_create(void *entity) {
  auto *condition = static_cast<dds_StatusCondition *>(std::calloc(1, sizeof(dds_StatusCondition)));
  if (condition == nullptr) return nullptr;
  // The condition is both the object to free and the owner of the head, and its count of 1 belongs
  // to the caller until StatusCondition_delete.
  if (!Condition_init(&condition->head, condition, base_trigger, StatusCondition_free)) {
    std::free(condition);
    return nullptr;
  }
  condition->entity = entity;
  // Starts with all bits enabled, and with all bits accepted below, until an entity installs its
  // own limits.
  condition->enabled_statuses = 0xFFFFFFFFu;
  condition->get_enabled_statuses = enabled_of;
  condition->set_enabled_statuses = base_set_enabled;
  condition->get_entity = entity_of;
  condition->accepted_statuses = 0xFFFFFFFFu;
  return condition;
}

void StatusCondition_install(dds_StatusCondition *condition, Condition_get_trigger_value_fn trigger,
                             dds_StatusMask initial_mask, dds_StatusMask accepted) {
  // Set before the trigger slot is switched, because guarded_entity_trigger calls it without a
  // null check. These fields are plain writes without a lock, so installation belongs before the
  // condition is shared with other threads.
  condition->entity_trigger = trigger;
  condition->head.get_trigger_value = guarded_entity_trigger;
  condition->accepted_statuses = accepted;
  condition->set_enabled_statuses = entity_set_enabled_statuses;
  // The initial mask is stored as given, without the cut to `accepted` that later changes go
  // through, so the caller passes one that already fits.
  std::atomic_ref<uint32_t>(condition->enabled_statuses).store(initial_mask);
}

void StatusCondition_delete(dds_StatusCondition *condition) {
  if (condition == nullptr) return;
  korvo::MutexGuard guard(&condition->head.mutex);
  // Cuts the link before the creator's count is dropped. A condition still attached to a wait set
  // survives, and from here on guarded_entity_trigger answers false for it.
  condition->entity = nullptr;
  // Unlocked before the release, since the last release destroys this mutex.
  guard.unlock();
  EntityRef_release(&condition->head.ref);
}

bool StatusCondition_triggers(dds_StatusCondition *condition, uint32_t status_changes) {
  // One common bit is enough: changes 0x6 with enabled 0x4 trigger, changes 0x2 do not.
  return (status_changes & enabled_of(condition)) != 0;
}

bool dds_StatusCondition_get_trigger_value(dds_StatusCondition *self) {
  // Calls whatever rule the head currently holds, base_trigger or the guarded entity rule, and
  // answers false for a null condition.
  return null_condition(self) ? false : self->head.get_trigger_value(&self->head);
}

dds_StatusMask dds_StatusCondition_get_enabled_statuses(dds_StatusCondition *self) {
  return null_condition(self) ? 0 : self->get_enabled_statuses(self);
}

dds_ReturnCode_t dds_StatusCondition_set_enabled_statuses(dds_StatusCondition *self, dds_StatusMask mask) {
  return null_condition(self) ? dds_RETCODE_ERROR : self->set_enabled_statuses(self, mask);
}

dds_Entity *dds_StatusCondition_get_entity(dds_StatusCondition *self) {
  return null_condition(self) ? nullptr : self->get_entity(self);
}

// ---- Entities -------------------------------------------------------------------

dds_ReturnCode_t dds_Entity_enable(dds_Entity *self) {
  // Checked here as well as in ops_of, which reports a deleted entity only as null. This way the
  // caller gets ALREADY_DELETED instead of the general error.
  if (deleted(self)) return dds_RETCODE_ALREADY_DELETED;
  const EntityClassOps *ops = ops_of(self);
  return ops == nullptr || ops->enable == nullptr ? dds_RETCODE_ERROR : ops->enable(self);
}

dds_StatusCondition *dds_Entity_get_statuscondition(dds_Entity *self) {
  const EntityClassOps *ops = ops_of(self);
  // Null covers a null, deleted or unknown entity as well as a class that offers no status
  // condition.
  return ops == nullptr || ops->get_statuscondition == nullptr ? nullptr : ops->get_statuscondition(self);
}

dds_StatusMask dds_Entity_get_status_changes(dds_Entity *self) {
  const EntityClassOps *ops = ops_of(self);
  // Zero stands for failure as well as for no changes; failures found by ops_of also leave a log
  // entry.
  return ops == nullptr || ops->get_status_changes == nullptr ? 0 : ops->get_status_changes(self);
}

dds_InstanceHandle_t dds_Entity_get_instance_handle(dds_Entity *self) {
  if (self == nullptr) {
    DCPS_LOG(GLOG_LEVEL_ERROR, "ENTITY Null pointer: self");
    return 0;
  }
  if (deleted(self)) return 0;  // the nil handle
  // The handle is the record's address, so it is unique among living entities, but an address can
  // be used again after its entity is gone.
  return static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(self));
}

dds_ReturnCode_t dds_Entity_get_guid(dds_Entity *self, dds_GUID_t *guid) {
  if (self == nullptr || guid == nullptr) return dds_RETCODE_BAD_PARAMETER;
  if (deleted(self)) return dds_RETCODE_ALREADY_DELETED;
  auto *header = static_cast<EntityHeader *>(self);
  // Taken from a slot in the entity's own header and not from the class operations, so this call
  // works without a registered class.
  return header->get_guid == nullptr ? dds_RETCODE_ERROR : header->get_guid(self, guid);
}

// Zero is returned for a null or deleted entity and for an identifier not found, so a stored value
// of 0 looks the same as none.
uint64_t dds_Entity_get_context(dds_Entity *self, uint32_t identifier) {
  if (self == nullptr || deleted(self)) return 0;
  auto *header = static_cast<EntityHeader *>(self);
  const uint8_t used = std::atomic_ref<uint8_t>(header->context_count).load();
  // The bound on the slot count is tested as well, so the loop stays inside the array whatever the
  // count byte holds.
  for (uint8_t i = 0; i < used && i < ENTITY_CONTEXT_SLOTS; ++i) {
    if (std::atomic_ref<uint32_t>(header->context[i].identifier).load() == identifier) {
      return std::atomic_ref<uint64_t>(header->context[i].value).load();
    }
  }
  return 0;
}

// Replaces the value when the identifier is already present, otherwise takes a new slot. Slots are
// not given back, so false is returned once all are used by other identifiers; storing 0 keeps the
// slot.
bool dds_Entity_set_context(dds_Entity *self, uint32_t identifier, uint64_t value) {
  if (self == nullptr || deleted(self)) return false;
  auto *header = static_cast<EntityHeader *>(self);
  std::atomic_ref<uint8_t> count(header->context_count);
  uint8_t used = count.load();
  for (uint8_t i = 0; i < used && i < ENTITY_CONTEXT_SLOTS; ++i) {
    if (std::atomic_ref<uint32_t>(header->context[i].identifier).load() == identifier) {
      std::atomic_ref<uint64_t>(header->context[i].value).store(value);
      return true;
    }
  }
  // Claim the next slot; the count never passes 4.
  while (used < ENTITY_CONTEXT_SLOTS) {
    // On failure `used` is reloaded with the current count and the loop tests it again. With a
    // count of 2 the winner raises it to 3 and owns slot 2; the loser sees 3 and tries for slot 3,
    // or stops if the table is full.
    if (count.compare_exchange_weak(used, static_cast<uint8_t>(used + 1))) {
      // The value goes in before the identifier, so a reader that matches the identifier stored
      // below already finds this value.
      std::atomic_ref<uint64_t>(header->context[used].value).store(value);
      std::atomic_ref<uint32_t>(header->context[used].identifier).store(identifier);
      return true;
    }
  }
  return false;
}
