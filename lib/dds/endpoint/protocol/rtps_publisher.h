// The protocol side of the two groups: a publisher's writers and the engine
// "pub-%08X" that does their deferred work (asynchronous sending, resends,
// history vacuuming, and the periodic run for the heartbeats and pending
// submessages of the reliable writers), and what matching needs of a
// subscriber.
//
// The periodic run is queued only while it has work: a reliable writer with
// queued submessages (every 30 ms) or a reliable reader that has not
// acknowledged everything (at its next heartbeat's time, never sooner than
// 30 ms). A run that finds none stops; the writer that queues a submessage
// next queues the run again. `heartbeat_armed` says whether a run is queued:
// the writer reads it under its submessage lock, and the run clears it
// before it looks at every writer's queue under that lock once more, so
// that one of the two always sees the other.
//
// Ownership and threading:
// - The DCPS publisher and subscriber derive from these records (one
//   allocation, one lifetime count).
// - `writers_lock` (recursive) guards the writer table and its version; it is
//   taken before any lock of a writer. Every table entry holds a reference.
// - `queue_lock` guards the send queue and the queued flags of the writers in
//   it; no other lock is taken while it is held.
// - The engine thread works on its private snapshot of the writer table and
//   never holds `writers_lock` while sending.
// - Only this side takes these locks: the DCPS publisher walks its writers
//   through Publisher_with_writers, which holds `writers_lock` for it.
// - The group QoS lock (`qos_lock` of a publisher, `qos_mutex` of a
//   subscriber) is held while set_qos replaces `qos` (Group_swap_qos) and
//   while anything that may run on another thread reads it (Group_read_qos:
//   matching, announcing, the security plug-in's questions, creation, dumps).
//   Nothing else is taken under it; matching takes it inside the endpoint's
//   own QoS lock (endpoint before group).
// - The set_qos lock (`set_qos_lock`, `set_qos_mutex`) makes one group's
//   set_qos calls one at a time; it is the first lock such a call takes and
//   is held while it matches and announces the group's endpoints again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "pthread_guard.h"

struct RtpsWriter;
struct RtpsParticipant;

// Engine events of a publisher; the argument (word 1) is a referenced object
// that the handler releases after the work.
enum : uint32_t {
  PUBLISHER_EVENT_RESEND = 0x2000,     // DataWriter: send requested samples again
  PUBLISHER_EVENT_HEARTBEAT = 0x2001,  // Publisher: periodic heartbeats and flushes
  PUBLISHER_EVENT_ASYNC = 0x2002,      // Publisher: drain the send queue
  PUBLISHER_EVENT_VACUUM = 0x2003,     // DataWriter: drop acknowledged samples
};
// The shortest time between two periodic runs.
inline constexpr uint64_t PUBLISHER_HEARTBEAT_PERIOD_NS = 30000000;
inline constexpr uint8_t PUBLISHER_ENTITY_KIND = 0x08;

// The protocol side of a publisher: its writers and the engine that sends
// for them. The DCPS publisher derives from it (one allocation, one count).
struct RtpsPublisher {
  EntityHeader header;   // class id 3; ref destructor Publisher_free; get_guid Publisher_get_guid
  dds_PublisherQos qos;  // owns its partition sequence; replaced under qos_lock
  // Held while set_qos replaces `qos` and while another thread reads it: a
  // replaced QoS frees its partition names. A leaf lock (see the top).
  std::mutex qos_lock;
  // Held through a whole set_qos: only set_qos replaces `qos`, so it reads
  // the stored record without qos_lock, and two calls at once would compare
  // against a record the other frees.
  std::mutex set_qos_lock;
  RtpsParticipant *participant;  // one reference held; constant after create
  uint32_t entity_id;            // kind 0x08; constant after create
  std::atomic<bool> enabled;

  std::recursive_mutex writers_lock;
  std::map<uint32_t, RtpsWriter *> writers;  // by entity id; guarded by writers_lock
  uint64_t writers_version;                  // guarded by writers_lock

  std::atomic<bool> suspended;

  korvo_event *engine;  // "pub-%08X"; null until started
  // A periodic run is queued (or being run); see the top of this file.
  std::atomic<bool> heartbeat_armed;

  std::mutex queue_lock;
  std::vector<RtpsWriter *> send_queue;  // guarded by queue_lock; each entry one reference
  // The engine's drain batch: the send queue is swapped into it under the
  // lock and walked without it. Engine thread only.
  std::vector<RtpsWriter *> drain_batch;

  // The engine's copy of the writer table, refreshed when writers_version
  // moves. Engine thread only (and deletion, after the engine stopped).
  std::vector<RtpsWriter *> snapshot;  // each entry one reference
  uint64_t snapshot_version;
};

// The protocol side of a subscriber: what matching and announcing its
// readers need of the group. The DCPS subscriber derives from it.
struct RtpsSubscriber {
  EntityHeader head;      // class id 4; destructor Subscriber_free
  dds_SubscriberQos qos;  // own copy; owns its partition sequence; replaced under qos_mutex
  // As the publisher's qos_lock: held while set_qos replaces `qos` and while
  // another thread reads it. A leaf lock.
  pthread_mutex_t qos_mutex;
  pthread_mutex_t set_qos_mutex;  // as the publisher's set_qos_lock
  RtpsParticipant *participant;   // referenced; constant after create
  uint32_t entity_id;             // kind 0x09; constant after create
  uint8_t enabled;                // atomic
};

// ---- Group QoS ----------------------------------------------------------------

// visit(const dds_PublisherQos &) or visit(const dds_SubscriberQos &) under
// the group's QoS lock; answers what visit answers. The visit takes no lock.
template <typename F>
decltype(auto) Group_read_qos(RtpsPublisher *publisher, F &&visit) {
  std::lock_guard<std::mutex> guard(publisher->qos_lock);
  return visit(static_cast<const dds_PublisherQos &>(publisher->qos));
}
template <typename F>
decltype(auto) Group_read_qos(RtpsSubscriber *subscriber, F &&visit) {
  korvo::MutexGuard guard(&subscriber->qos_mutex);
  return visit(static_cast<const dds_SubscriberQos &>(subscriber->qos));
}
// Swap `*qos` in as the group's QoS under its QoS lock; the replaced record
// is left in `*qos` for the caller to finalize.
inline void Group_swap_qos(RtpsPublisher *publisher, dds_PublisherQos *qos) {
  std::lock_guard<std::mutex> guard(publisher->qos_lock);
  std::swap(publisher->qos, *qos);
}
inline void Group_swap_qos(RtpsSubscriber *subscriber, dds_SubscriberQos *qos) {
  korvo::MutexGuard guard(&subscriber->qos_mutex);
  std::swap(subscriber->qos, *qos);
}

// ---- Writers ------------------------------------------------------------------

// visit(const std::map<uint32_t, RtpsWriter *> &writers) under
// `writers_lock`; answers what visit answers. The lock is recursive: the
// visit may take a writer's locks and call back into the table, never delete
// a writer.
template <typename F>
decltype(auto) Publisher_with_writers(RtpsPublisher *publisher, F &&visit) {
  std::lock_guard<std::recursive_mutex> lock(publisher->writers_lock);
  return visit(static_cast<const std::map<uint32_t, RtpsWriter *> &>(publisher->writers));
}
// Insert (false when the entity id is taken) or remove (false when absent) a
// writer; on success the table takes or drops its reference.
bool Publisher_add_datawriter(RtpsPublisher *publisher, RtpsWriter *writer);
bool Publisher_remove_datawriter(RtpsPublisher *publisher, RtpsWriter *writer);
// Queue the writer for asynchronous sending: once however often it is asked
// before the engine runs, and one drain event per burst. False when the event
// could not be posted.
bool Publisher_enqueue_async_sending(RtpsPublisher *publisher, RtpsWriter *writer);
// Take the writer out of the send queue (it is being destroyed).
void Publisher_remove_from_queue(RtpsPublisher *publisher, RtpsWriter *writer);
// ---- Engine -------------------------------------------------------------------

// Start the engine "pub-%08X" (false when it cannot run); arm its periodic
// heartbeat run; stop it and drop what its queues hold; free it once the
// publisher's last reference goes.
bool Publisher_start_engine(RtpsPublisher *publisher);
void Publisher_arm_heartbeat(RtpsPublisher *publisher);
// Queue the periodic run unless it is queued already: a reliable writer
// queued a submessage (data, heartbeat or gap), so a flush or a heartbeat
// may be due. `armed` is heartbeat_armed as the writer read it under its
// submessage lock; nothing is done when it was set.
void Publisher_want_heartbeat(RtpsPublisher *publisher, bool armed);
void Publisher_stop_engine(RtpsPublisher *publisher);
void Publisher_destroy_engine(RtpsPublisher *publisher);

void Publisher_dispatch_event(korvo_event_node *node);
// Cancel callback of events 0x2001 and 0x2002.
void Publisher_on_event_canceled(korvo_event_node *node);

// Prefix of the participant followed by the entity id (host order). OK.
dds_ReturnCode_t Publisher_get_guid(void *publisher, dds_GUID_t *guid);
