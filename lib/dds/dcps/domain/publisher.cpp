// The publisher's life cycle, writer table, engine and asynchronous send
// queue.
#include "publisher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "datawriter.h"
#include "domain_log_internal.h"
#include "participant.h"

namespace {

dds_Publisher *acquire(dds_Publisher *publisher) {
  return static_cast<dds_Publisher *>(EntityRef_acquire(&publisher->header.ref));
}

void release(dds_Publisher *publisher) {
  EntityRef_release(&publisher->header.ref);
}

void release_writers(std::vector<dds_DataWriter *> &writers) {
  for (dds_DataWriter *writer : writers) EntityRef_release(&writer->header.ref);
  writers.clear();
}

// Post the next periodic run with a reference of its own (the cancel
// callback drops it when the engine refuses the event).
void arm_heartbeat(dds_Publisher *publisher) {
  dds_Publisher *ref = acquire(publisher);
  if (ref == nullptr) return;
  korvo_event_add(publisher->engine, PUBLISHER_EVENT_HEARTBEAT, PUBLISHER_HEARTBEAT_PERIOD_NS,
                  reinterpret_cast<uint64_t>(ref), Publisher_on_event_canceled);
}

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

void register_class_once() {
  static std::once_flag once;
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_PUBLISHER, &PUBLISHER_CLASS_OPS); });
}

// Drain the send queue: swap it out under the lock, so that writers queue
// again while the drained ones are sent.
void drain_send_queue(dds_Publisher *publisher) {
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    publisher->drain_batch.swap(publisher->send_queue);
    for (dds_DataWriter *writer : publisher->drain_batch) writer->async_queued.store(0);
  }
  // Each queued writer sends what its history holds; the queue's
  // references keep them alive until then.
  for (dds_DataWriter *writer : publisher->drain_batch) DataWriter_deliver(writer);
  release_writers(publisher->drain_batch);
}

// Refresh the engine's copy of the writer table when it changed; the table
// lock is held only for the copy, never while sending.
bool refresh_snapshot(dds_Publisher *publisher) {
  std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
  if (publisher->snapshot_version == publisher->writers_version) return true;
  const size_t count = publisher->writers.size();
  if (publisher->snapshot.capacity() < count) {
    try {
      publisher->snapshot.reserve(count * 2);
    } catch (const std::bad_alloc &) {
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "Publisher out of memory");
      return false;
    }
  }
  release_writers(publisher->snapshot);
  for (auto &[id, writer] : publisher->writers) {
    if (EntityRef_acquire(&writer->header.ref) != nullptr) publisher->snapshot.push_back(writer);
  }
  publisher->snapshot_version = publisher->writers_version;
  return true;
}

void periodic_run(dds_Publisher *publisher) {
  // The snapshot keeps the writers alive while their heartbeats go out.
  refresh_snapshot(publisher);
  const uint64_t now = rtps_time();
  for (dds_DataWriter *writer : publisher->snapshot) {
    if (!DataWriter_is_reliable(writer) || writer->enabled.load() == 0) continue;
    DataWriter_send_heartbeat_if_needed(writer, now);
    DataWriter_flush_if_pending(writer);
  }
  arm_heartbeat(publisher);
}

void release_event_writer(korvo_event_node *node) {
  auto *writer = reinterpret_cast<dds_DataWriter *>(node->word1);
  if (writer != nullptr) EntityRef_release(&writer->header.ref);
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
  EntityRef_init(&self->header.ref, self, Publisher_free);
  self->header.get_guid = Publisher_get_guid;
  self->participant = static_cast<dds_DomainParticipant *>(EntityRef_acquire(&participant->entity.ref));
  if (self->participant == nullptr) {
    release(self);
    return nullptr;
  }
  self->entity_id = DomainParticipant_alloc_entityId(participant, PUBLISHER_ENTITY_KIND);

  dds_ReturnCode_t rc = dds_Publisher_set_listener(self, listener, mask);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
    release(self);
    return nullptr;
  }
  rc = dds_Publisher_set_qos(self, qos);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(rc));
    release(self);
    return nullptr;
  }

  if (!DomainParticipant_add_publisher(participant, self)) {
    const uint8_t *p = participant->rtps.guid_prefix;
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "Publisher Cannot add Publisher(entityId=%08x) to DomainParticipant(guidPrefix=%02x%02x%02x%02x "
               "%02x%02x%02x%02x %02x%02x%02x%02x)",
               self->entity_id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
    release(self);
    return nullptr;
  }

  char name[24];
  std::snprintf(name, sizeof name, "pub-%08X", self->entity_id);
  self->engine = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  bool started = self->engine != nullptr && korvo_event_init(self->engine, name);
  if (started) {
    try {
      self->send_queue.reserve(16);
      self->drain_batch.reserve(16);
    } catch (const std::bad_alloc &) {
      started = false;
    }
  }
  if (started) started = korvo_event_start(self->engine, Publisher_dispatch_event);
  if (!started) {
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

  arm_heartbeat(self);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Publisher Publisher(entityId=%08x) is created", self->entity_id);
  return self;
}

void Publisher_delete_writers(dds_Publisher *publisher) {
  // Never delete a writer while holding the table lock: it removes itself.
  for (;;) {
    dds_DataWriter *writer = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
      if (publisher->writers.empty()) return;
      // The table's own count keeps every entry alive, so this never fails.
      writer = static_cast<dds_DataWriter *>(EntityRef_acquire(&publisher->writers.begin()->second->header.ref));
    }
    if (!DataWriter_delete(writer)) Publisher_remove_datawriter(publisher, writer);
    EntityRef_release(&writer->header.ref);
  }
}

bool Publisher_delete(dds_Publisher *publisher) {
  if (publisher == nullptr) return false;
  Publisher_delete_writers(publisher);

  bool removed = DomainParticipant_remove_publisher(publisher->participant, publisher);

  if (publisher->engine != nullptr) {
    korvo_event_stop(publisher->engine);
    korvo_event_cancel_all(publisher->engine);
  }
  std::vector<dds_DataWriter *> queued;
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    queued.swap(publisher->send_queue);
    for (dds_DataWriter *writer : queued) writer->async_queued.store(0);
  }
  release_writers(queued);
  release_writers(publisher->drain_batch);
  release_writers(publisher->snapshot);

  release(publisher);
  return removed;
}

void Publisher_free(void *object) {
  auto *self = static_cast<dds_Publisher *>(object);
  if (self->statuscondition != nullptr) StatusCondition_delete(self->statuscondition);
  dds_PublisherQos_finalize(&self->qos);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Publisher Publisher(entityId=%08x) is deleted", self->entity_id);
  if (self->engine != nullptr) korvo_event_destroy(self->engine);
  if (self->participant != nullptr) EntityRef_release(&self->participant->entity.ref);
  delete self;
}

// ---- Writers ------------------------------------------------------------------

bool Publisher_add_datawriter(dds_Publisher *publisher, dds_DataWriter *writer) {
  std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
  if (publisher->writers.count(writer->entity_id) != 0) return false;
  if (EntityRef_acquire(&writer->header.ref) == nullptr) return false;
  try {
    publisher->writers.emplace(writer->entity_id, writer);
  } catch (const std::bad_alloc &) {
    EntityRef_release(&writer->header.ref);
    return false;
  }
  ++publisher->writers_version;
  return true;
}

bool Publisher_remove_datawriter(dds_Publisher *publisher, dds_DataWriter *writer) {
  dds_DataWriter *held = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
    auto it = publisher->writers.find(writer->entity_id);
    if (it == publisher->writers.end() || it->second != writer) return false;
    held = it->second;
    publisher->writers.erase(it);
    ++publisher->writers_version;
  }
  EntityRef_release(&held->header.ref);
  return true;
}

bool Publisher_enqueue_async_sending(dds_Publisher *publisher, dds_DataWriter *writer) {
  if (writer->async_queued.load() != 0) return true;
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    was_empty = publisher->send_queue.empty();
    if (writer->async_queued.load() == 0) {
      if (EntityRef_acquire(&writer->header.ref) == nullptr) return false;
      try {
        publisher->send_queue.push_back(writer);
      } catch (const std::bad_alloc &) {
        EntityRef_release(&writer->header.ref);
        return false;
      }
      writer->async_queued.store(1);
    }
  }
  // A non-empty queue already has its drain event pending.
  if (!was_empty) return true;
  dds_Publisher *ref = acquire(publisher);
  if (ref == nullptr) return false;
  return korvo_event_add(publisher->engine, PUBLISHER_EVENT_ASYNC, 1, reinterpret_cast<uint64_t>(ref),
                         Publisher_on_event_canceled);
}

void Publisher_remove_from_queue(dds_Publisher *publisher, dds_DataWriter *writer) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    for (auto it = publisher->send_queue.begin(); it != publisher->send_queue.end(); ++it) {
      if (*it == writer) {
        publisher->send_queue.erase(it);
        found = true;
        break;
      }
    }
  }
  // Released outside the lock: the last count runs the writer's destructor.
  if (found) EntityRef_release(&writer->header.ref);
}

void Publisher_update_available_listener(dds_Publisher *publisher) {
  std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
  for (auto &[id, writer] : publisher->writers) DataWriter_update_available_listener(writer);
}

// ---- Engine -------------------------------------------------------------------

void Publisher_dispatch_event(korvo_event_node *node) {
  switch (node->type) {
    case PUBLISHER_EVENT_RESEND:
      if (node->word1 != 0) DataWriter_resend_data(reinterpret_cast<dds_DataWriter *>(node->word1));
      release_event_writer(node);
      break;
    case PUBLISHER_EVENT_VACUUM:
      if (node->word1 != 0) DataWriter_vacuum_buffer(reinterpret_cast<dds_DataWriter *>(node->word1));
      release_event_writer(node);
      break;
    case PUBLISHER_EVENT_HEARTBEAT: {
      auto *publisher = reinterpret_cast<dds_Publisher *>(node->word1);
      periodic_run(publisher);
      release(publisher);
      break;
    }
    case PUBLISHER_EVENT_ASYNC: {
      auto *publisher = reinterpret_cast<dds_Publisher *>(node->word1);
      drain_send_queue(publisher);
      release(publisher);
      break;
    }
    default:
      break;
  }
}

void Publisher_on_event_canceled(korvo_event_node *node) {
  auto *publisher = reinterpret_cast<dds_Publisher *>(node->word1);
  if (publisher == nullptr) return;
  std::vector<dds_DataWriter *> dropped;
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    dropped.swap(publisher->send_queue);
    // A writer whose drain never comes may queue again.
    for (dds_DataWriter *writer : dropped) writer->async_queued.store(0);
  }
  release_writers(dropped);
  release(publisher);
}

// ---- Identity -----------------------------------------------------------------

dds_ReturnCode_t Publisher_get_guid(void *object, dds_GUID_t *guid) {
  auto *self = static_cast<dds_Publisher *>(object);
  std::memcpy(guid->prefix, self->participant->rtps.guid_prefix, sizeof guid->prefix);
  guid->entity_id = self->entity_id;
  return dds_RETCODE_OK;
}
