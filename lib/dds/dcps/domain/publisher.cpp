// The publisher's life cycle and listener.
#include "publisher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "datawriter.h"
#include "dcps_log.h"
#include "entity_registry.h"
#include "participant.h"

namespace {

// Builds, tears down and frees a publisher record. Creation goes through fixed stages: class
// operations, reference count, participant reference, listener, QoS, registration with the
// participant, engine, status condition, entity registry, heartbeat. A failure before registration
// needs just a release of the creation reference, which ends in Publisher_free; a later one goes
// through Publisher_delete, which undoes registration and engine too. Deletion closes the way in
// first, then removes the writers, then stops the engine, while memory stays until the last
// reference is gone.
dds_ReturnCode_t publisher_enable(void *entity) {
  return dds_Publisher_enable(static_cast<dds_Publisher *>(entity));
}
dds_StatusCondition *publisher_statuscondition(void *entity) {
  return dds_Publisher_get_statuscondition(static_cast<dds_Publisher *>(entity));
}
dds_StatusMask publisher_status_changes(void *) {
  return 0;
}
const EntityClassOps PUBLISHER_CLASS_OPS = {publisher_enable, publisher_statuscondition, publisher_status_changes};

// The first Publisher_create installs the class operations; call_once makes concurrent first
// creations wait until the table is in place.
void register_class_once() {
  static std::once_flag once;
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_PUBLISHER, &PUBLISHER_CLASS_OPS); });
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------

dds_Publisher *Publisher_create(dds_DomainParticipant *participant, const dds_PublisherQos *qos,
                                const dds_PublisherListener *listener, dds_StatusMask mask) {
  register_class_once();
  auto *self = new (std::nothrow) dds_Publisher{};
  if (self == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Publisher out of memory");
    return nullptr;
  }
  self->header.class_id = ENTITY_CLASS_PUBLISHER;
  // Must come before the first dds_Publisher call on this record: those start with a deleted()
  // check on the address, and the allocator may hand out an address an earlier entity had.
  EntityRegistry_forget(self);
  // From here on a failure path releases the reference instead of calling delete, so
  // Publisher_free must cope with a half-built record, such as one with a null participant or
  // status condition.
  EntityRef_init(&self->header.ref, self, Publisher_free);
  self->header.get_guid = Publisher_get_guid;
  self->participant = static_cast<RtpsParticipant *>(EntityRef_acquire(&participant->entity.ref));
  if (self->participant == nullptr) {
    EntityRef_release(&self->header.ref);
    return nullptr;
  }
  self->entity_id = DomainParticipant_alloc_entityId(participant, PUBLISHER_ENTITY_KIND);

  dds_ReturnCode_t rc = dds_Publisher_set_listener(self, listener, mask);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
    EntityRef_release(&self->header.ref);
    return nullptr;
  }
  // The zeroed record has a null partition.name, which dds_Publisher_set_qos takes as the first
  // call: immutability checks and re-matching are skipped.
  rc = dds_Publisher_set_qos(self, qos);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(rc));
    EntityRef_release(&self->header.ref);
    return nullptr;
  }

  if (!DomainParticipant_add_publisher(participant, self)) {
    const uint8_t *p = participant->rtps.guid_prefix;
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "Publisher Cannot add Publisher(entityId=%08x) to DomainParticipant(guidPrefix=%02x%02x%02x%02x "
               "%02x%02x%02x%02x %02x%02x%02x%02x)",
               self->entity_id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
    EntityRef_release(&self->header.ref);
    return nullptr;
  }

  // The participant now lists the publisher, so failures from here on use Publisher_delete; a bare
  // release would leave it listed.
  if (!Publisher_start_engine(self)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Cannot create publisher thread: returncode=%s",
               dds_ReturnCode_to_string(dds_RETCODE_OUT_OF_RESOURCES));
    Publisher_delete(self);
    return nullptr;
  }

  self->statuscondition = StatusCondition_create(self);
  if (self->statuscondition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Publisher out of memory: Cannot create StatusCondition for Publisher");
    Publisher_delete(self);
    return nullptr;
  }
  // A publisher has no status of its own: its condition never triggers.
  std::atomic_ref<uint32_t>(self->statuscondition->enabled_statuses).store(0);

  if (!EntityRegistry_add(self, ENTITY_CLASS_PUBLISHER)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Publisher out of memory");
    Publisher_delete(self);
    return nullptr;
  }
  // Armed last, when no step that can fail remains.
  Publisher_arm_heartbeat(self);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Publisher Publisher(entityId=%08x) is created", self->entity_id);
  return self;
}

void Publisher_delete_writers(dds_Publisher *publisher) {
  // Never delete a writer while holding the table lock: it removes itself.
  for (;;) {
    dds_DataWriter *writer = Publisher_with_writers(publisher, [](const auto &writers) -> dds_DataWriter * {
      if (writers.empty()) return nullptr;
      // The table's own count keeps every entry alive, so this never fails.
      auto *first = static_cast<dds_DataWriter *>(writers.begin()->second);
      (void)EntityRef_acquire(&first->header.ref);
      return first;
    });
    if (writer == nullptr) return;
    // When the delete reports false the entry is taken out here; otherwise the next pass would
    // fetch the same first writer again and the loop would not end.
    if (!DataWriter_delete(writer)) Publisher_remove_datawriter(publisher, writer);
    EntityRef_release(&writer->header.ref);
  }
}

// The order matters: listeners and registry entry go first, writers next while the engine still
// runs, and the creation reference last. The record may outlive the call if others hold
// references.
bool Publisher_delete(dds_Publisher *publisher) {
  if (publisher == nullptr) return false;
  // A listener call running now still finds its publisher live until it ends.
  Entity_close_listeners(&publisher->header);
  (void)EntityRegistry_remove(publisher);
  Publisher_delete_writers(publisher);

  bool removed =
      DomainParticipant_remove_publisher(static_cast<dds_DomainParticipant *>(publisher->participant), publisher);

  Publisher_stop_engine(publisher);
  EntityRef_release(&publisher->header.ref);
  return removed;
}

void Publisher_free(void *object) {
  auto *self = static_cast<dds_Publisher *>(object);
  if (self->statuscondition != nullptr) StatusCondition_delete(self->statuscondition);
  dds_PublisherQos_finalize(&self->qos);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Publisher Publisher(entityId=%08x) is deleted", self->entity_id);
  Publisher_destroy_engine(self);
  // Released after the engine is destroyed, so the participant outlives everything torn down
  // above. Null when Publisher_create failed to acquire it.
  if (self->participant != nullptr) EntityRef_release(&self->participant->entity.ref);
  delete self;
}

void Publisher_update_available_listener(dds_Publisher *publisher) {
  Publisher_with_writers(publisher, [](const auto &writers) {
    for (auto &[id, writer] : writers) DataWriter_update_available_listener(static_cast<dds_DataWriter *>(writer));
  });
}
