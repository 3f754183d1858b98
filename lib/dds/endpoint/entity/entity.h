// What every DCPS entity shares: the common entity header, the generic entity
// operations (dispatched by class id), the context slots, the status bits and
// the status condition each entity owns.
//
// Ownership and threading:
// - The header sits at the start of every entity record; its EntityRef is the
//   entity's lifetime count.
// - Context slots are written without a lock (the in-use count with an atomic
//   increment); setting the same identifier from two threads at once is the
//   application's to avoid.
// - An entity class registers its operations once, before its first entity
//   exists (Entity_register_class); the table is read without a lock.
// - A status condition lives while its entity or any wait set holds it (the
//   condition's EntityRef); its enabled mask is an atomic word. Its entity's
//   trigger runs under the condition's mutex, which StatusCondition_delete
//   takes to cut the link to the entity.
#pragma once

#include <cstdint>

#include <korvodds/dcps.h>

#include "condition.h"
#include "ref.h"

// Class ids of the common entity header.
enum : uint8_t {
  ENTITY_CLASS_PARTICIPANT = 1,
  ENTITY_CLASS_TOPIC_DESCRIPTION = 2,
  ENTITY_CLASS_PUBLISHER = 3,
  ENTITY_CLASS_SUBSCRIBER = 4,
  ENTITY_CLASS_DATAWRITER = 5,
  ENTITY_CLASS_DATAREADER = 6,
};
// Sub-kinds of topic descriptions.
enum : uint8_t { TOPIC_KIND_TOPIC = 1, TOPIC_KIND_CONTENT_FILTERED = 2 };

// The status bits, for use in constant expressions (the exported
// dds_*_STATUS constants have the same values).
enum : uint32_t {
  STATUS_INCONSISTENT_TOPIC = 0x1,
  STATUS_OFFERED_DEADLINE_MISSED = 0x2,
  STATUS_REQUESTED_DEADLINE_MISSED = 0x4,
  STATUS_OFFERED_INCOMPATIBLE_QOS = 0x20,
  STATUS_REQUESTED_INCOMPATIBLE_QOS = 0x40,
  STATUS_SAMPLE_LOST = 0x80,
  STATUS_SAMPLE_REJECTED = 0x100,
  STATUS_DATA_ON_READERS = 0x200,
  STATUS_DATA_AVAILABLE = 0x400,
  STATUS_LIVELINESS_LOST = 0x800,
  STATUS_LIVELINESS_CHANGED = 0x1000,
  STATUS_PUBLICATION_MATCHED = 0x2000,
  STATUS_SUBSCRIPTION_MATCHED = 0x4000,
};

inline constexpr uint8_t ENTITY_CONTEXT_SLOTS = 4;

struct EntityContextSlot {
  uint32_t identifier;
  uint64_t value;
};

typedef dds_ReturnCode_t (*Entity_get_guid_fn)(void *entity, dds_GUID_t *guid);

// At the start of every entity record, in this order.
struct EntityHeader {
  uint8_t class_id;  // constant after create
  uint8_t sub_kind;  // topic descriptions only; constant after create
  EntityContextSlot context[ENTITY_CONTEXT_SLOTS];
  uint8_t context_count;        // atomic, at most 4
  EntityRef ref;                // the entity's lifetime count
  Entity_get_guid_fn get_guid;  // the class's; constant after create
  uint32_t listener_calls;      // atomic: listener calls running, and
                                // ENTITY_LISTENERS_CLOSED once deleting
};

// The operations of an entity class that the generic calls dispatch to.
struct EntityClassOps {
  dds_ReturnCode_t (*enable)(void *entity);
  dds_StatusCondition *(*get_statuscondition)(void *entity);
  dds_StatusMask (*get_status_changes)(void *entity);
};

// Install the operations of a class (ids 1 to 6); null removes them. Records
// of a class without operations are treated like an unknown class.
void Entity_register_class(uint8_t class_id, const EntityClassOps *ops);

// ---- Status conditions --------------------------------------------------------

struct dds_StatusCondition {
  Condition head;
  void *entity;               // null once the entity let go; guarded by head.mutex
  uint32_t enabled_statuses;  // atomic
  dds_StatusMask (*get_enabled_statuses)(dds_StatusCondition *self);
  dds_ReturnCode_t (*set_enabled_statuses)(dds_StatusCondition *self, dds_StatusMask mask);
  dds_Entity *(*get_entity)(dds_StatusCondition *self);
  dds_StatusMask accepted_statuses;               // the entity variant's bits; constant after install
  Condition_get_trigger_value_fn entity_trigger;  // the entity's rule; constant after install
};

// A new condition of `entity`: the base operations (the trigger is the stored
// byte, which nothing sets; set_enabled_statuses only narrows the mask),
// enabled mask all ones, count 1. Null when memory is short. The entity then
// installs its own operations and initial mask (StatusCondition_install).
dds_StatusCondition *StatusCondition_create(void *entity);
// Give the condition the entity's trigger and mask rule: `trigger` decides
// from the entity's status changes (StatusCondition_triggers helps), the
// mask becomes `initial_mask`, and set_enabled_statuses keeps only the bits
// of `accepted` (logging the others).
void StatusCondition_install(dds_StatusCondition *condition, Condition_get_trigger_value_fn trigger,
                             dds_StatusMask initial_mask, dds_StatusMask accepted);
// Release the entity's hold; freed when the last wait set lets go too. From
// then on the condition no longer looks at the entity (it is false), so a wait
// set still holding it never reads a freed entity.
void StatusCondition_delete(dds_StatusCondition *condition);
// True when `status_changes` has a bit of the enabled mask.
bool StatusCondition_triggers(dds_StatusCondition *condition, uint32_t status_changes);

// ---- Listener calls of a deleted entity ----------------------------------------
//
// An application frees what its listener uses once the entity's delete has
// returned, so no listener call may outlive that delete. A listener call of
// an entity runs inside a korvo::dcps::ListenerCall, which drops the call once
// the entity is being deleted; Entity_close_listeners, on deletion, makes
// later calls drop and waits for those running on other threads. A listener
// that deletes its own entity is not waited for (it would wait for itself).
inline constexpr uint32_t ENTITY_LISTENERS_CLOSED = 0x80000000u;
void Entity_close_listeners(EntityHeader *entity);
// Opens them again after a delete that was refused.
void Entity_reopen_listeners(EntityHeader *entity);

namespace korvo::dcps {

// Every entity record begins with the common header.
inline EntityHeader *header_of(void *entity) {
  return static_cast<EntityHeader *>(entity);
}
inline void *acquire_entity(void *entity) {
  return entity == nullptr ? nullptr : EntityRef_acquire(&header_of(entity)->ref);
}
inline void release_entity(void *entity) {
  if (entity != nullptr) EntityRef_release(&header_of(entity)->ref);
}

// One listener call of `entity`, on the thread that makes it: runs() is
// false when the entity is being deleted, and the call must then be dropped.
// The caller holds a reference on the entity for the object's life.
class ListenerCall {
 public:
  explicit ListenerCall(EntityHeader *entity);
  ~ListenerCall();
  ListenerCall(const ListenerCall &) = delete;
  ListenerCall &operator=(const ListenerCall &) = delete;
  bool runs() const { return entity_ != nullptr; }

 private:
  EntityHeader *entity_;
  EntityHeader *outer_ = nullptr;  // the call this thread was making before
};

}  // namespace korvo::dcps
