// The publisher's protocol side: its writer table, the engine "pub-%08X"
// with its asynchronous send queue, the periodic heartbeat run and the
// deferred writer work (resends, history vacuuming).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "dcps_log.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_time.h"
#include "rtps_writer.h"

namespace {

RtpsPublisher *acquire(RtpsPublisher *publisher) {
  return static_cast<RtpsPublisher *>(EntityRef_acquire(&publisher->header.ref));
}

void release(RtpsPublisher *publisher) {
  EntityRef_release(&publisher->header.ref);
}

void release_writers(std::vector<RtpsWriter *> &writers) {
  for (RtpsWriter *writer : writers) EntityRef_release(&writer->header.ref);
  writers.clear();
}

// Post the next periodic run, `delay` ns from now, with a reference of its
// own (the cancel callback drops it when the engine refuses the event).
void arm_heartbeat(RtpsPublisher *publisher, uint64_t delay) {
  RtpsPublisher *ref = acquire(publisher);
  if (ref == nullptr) return;
  korvo_event_add(publisher->engine, PUBLISHER_EVENT_HEARTBEAT, delay, reinterpret_cast<uint64_t>(ref),
                  Publisher_on_event_canceled);
}

// Drain the send queue: swap it out under the lock, so that writers queue
// again while the drained ones are sent.
void drain_send_queue(RtpsPublisher *publisher) {
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    publisher->drain_batch.swap(publisher->send_queue);
    for (RtpsWriter *writer : publisher->drain_batch) writer->async_queued.store(0);
  }
  // Each queued writer sends what its history holds; the queue's
  // references keep them alive until then.
  for (RtpsWriter *writer : publisher->drain_batch) DataWriter_deliver(writer);
  release_writers(publisher->drain_batch);
}

// Refresh the engine's copy of the writer table when it changed; the table
// lock is held only for the copy, never while sending.
bool refresh_snapshot(RtpsPublisher *publisher) {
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

// Let the copy go; the next refresh rebuilds it whatever the version.
// The copy is the engine thread's own; only the version is shared.
void drop_snapshot(RtpsPublisher *publisher) {
  {
    std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
    publisher->snapshot_version = publisher->writers_version - 1;
  }
  // Released outside the lock: the last count runs a writer's destructor.
  release_writers(publisher->snapshot);
}

// When the periodic run next has work (library time; UINT64_MAX: none).
uint64_t next_work(RtpsPublisher *publisher) {
  refresh_snapshot(publisher);
  uint64_t next = UINT64_MAX;
  for (RtpsWriter *writer : publisher->snapshot) {
    if (!DataWriter_is_reliable(writer) || writer->enabled.load() == 0) continue;
    next = std::min(next, DataWriter_next_periodic_work(writer));
  }
  return next;
}

void periodic_run(RtpsPublisher *publisher) {
  // The snapshot keeps the writers alive while their heartbeats go out.
  refresh_snapshot(publisher);
  const uint64_t now = rtps_time();
  for (RtpsWriter *writer : publisher->snapshot) {
    if (!DataWriter_is_reliable(writer) || writer->enabled.load() == 0) continue;
    DataWriter_send_heartbeat_if_needed(writer, now);
    DataWriter_flush_if_pending(writer);
  }
  uint64_t next = next_work(publisher);
  if (next == UINT64_MAX) {
    // Nothing left: stop. A writer that queued a submessage while the flag
    // was still set did not queue a run; this second look takes every
    // writer's queue lock after the flag is cleared, so it sees that
    // submessage, or that writer sees the flag cleared and queues the run.
    publisher->heartbeat_armed.store(false);
    next = next_work(publisher);
    if (next == UINT64_MAX || publisher->heartbeat_armed.exchange(true)) {
      // No run is queued to refresh the copy: a writer deleted from now on
      // must not stay alive in it.
      drop_snapshot(publisher);
      return;
    }
  }
  const uint64_t later = rtps_time();
  arm_heartbeat(publisher, next > later + PUBLISHER_HEARTBEAT_PERIOD_NS ? next - later : PUBLISHER_HEARTBEAT_PERIOD_NS);
}

void release_event_writer(korvo_event_node *node) {
  auto *writer = reinterpret_cast<RtpsWriter *>(node->word1);
  if (writer != nullptr) EntityRef_release(&writer->header.ref);
}

}  // namespace

bool Publisher_start_engine(RtpsPublisher *publisher) {
  char name[24];
  std::snprintf(name, sizeof name, "pub-%08X", publisher->entity_id);
  publisher->engine = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  bool started = publisher->engine != nullptr && korvo_event_init(publisher->engine, name);
  if (started) {
    try {
      publisher->send_queue.reserve(16);
      publisher->drain_batch.reserve(16);
    } catch (const std::bad_alloc &) {
      started = false;
    }
  }
  return started && korvo_event_start(publisher->engine, Publisher_dispatch_event);
}

void Publisher_arm_heartbeat(RtpsPublisher *publisher) {
  if (!publisher->heartbeat_armed.exchange(true)) arm_heartbeat(publisher, PUBLISHER_HEARTBEAT_PERIOD_NS);
}

void Publisher_want_heartbeat(RtpsPublisher *publisher, bool armed) {
  if (!armed) Publisher_arm_heartbeat(publisher);
}

void Publisher_stop_engine(RtpsPublisher *publisher) {
  if (publisher->engine != nullptr) {
    korvo_event_stop(publisher->engine);
    korvo_event_cancel_all(publisher->engine);
  }
  std::vector<RtpsWriter *> queued;
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    queued.swap(publisher->send_queue);
    for (RtpsWriter *writer : queued) writer->async_queued.store(0);
  }
  release_writers(queued);
  release_writers(publisher->drain_batch);
  release_writers(publisher->snapshot);
}

void Publisher_destroy_engine(RtpsPublisher *publisher) {
  if (publisher->engine != nullptr) korvo_event_destroy(publisher->engine);
  publisher->engine = nullptr;
}

// ---- Writers ------------------------------------------------------------------

bool Publisher_add_datawriter(RtpsPublisher *publisher, RtpsWriter *writer) {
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

bool Publisher_remove_datawriter(RtpsPublisher *publisher, RtpsWriter *writer) {
  RtpsWriter *held = nullptr;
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

bool Publisher_enqueue_async_sending(RtpsPublisher *publisher, RtpsWriter *writer) {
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
  RtpsPublisher *ref = acquire(publisher);
  if (ref == nullptr) return false;
  return korvo_event_add(publisher->engine, PUBLISHER_EVENT_ASYNC, 1, reinterpret_cast<uint64_t>(ref),
                         Publisher_on_event_canceled);
}

void Publisher_remove_from_queue(RtpsPublisher *publisher, RtpsWriter *writer) {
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

// ---- Engine -------------------------------------------------------------------

void Publisher_dispatch_event(korvo_event_node *node) {
  switch (node->type) {
    case PUBLISHER_EVENT_RESEND:
      if (node->word1 != 0) DataWriter_resend_data(reinterpret_cast<RtpsWriter *>(node->word1));
      release_event_writer(node);
      break;
    case PUBLISHER_EVENT_VACUUM:
      if (node->word1 != 0) DataWriter_vacuum_buffer(reinterpret_cast<RtpsWriter *>(node->word1));
      release_event_writer(node);
      break;
    case PUBLISHER_EVENT_HEARTBEAT: {
      auto *publisher = reinterpret_cast<RtpsPublisher *>(node->word1);
      periodic_run(publisher);
      release(publisher);
      break;
    }
    case PUBLISHER_EVENT_ASYNC: {
      auto *publisher = reinterpret_cast<RtpsPublisher *>(node->word1);
      drain_send_queue(publisher);
      release(publisher);
      break;
    }
    default:
      break;
  }
}

void Publisher_on_event_canceled(korvo_event_node *node) {
  auto *publisher = reinterpret_cast<RtpsPublisher *>(node->word1);
  if (publisher == nullptr) return;
  std::vector<RtpsWriter *> dropped;
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    dropped.swap(publisher->send_queue);
    // A writer whose drain never comes may queue again.
    for (RtpsWriter *writer : dropped) writer->async_queued.store(0);
  }
  release_writers(dropped);
  release(publisher);
}

// ---- Identity -----------------------------------------------------------------

dds_ReturnCode_t Publisher_get_guid(void *object, dds_GUID_t *guid) {
  auto *self = static_cast<RtpsPublisher *>(object);
  std::memcpy(guid->prefix, self->participant->rtps.guid_prefix, sizeof guid->prefix);
  guid->entity_id = self->entity_id;
  return dds_RETCODE_OK;
}
