// The publisher: the data writers of one participant under one QoS and one
// listener, and the engine "pub-%08X" that does their deferred work
// (asynchronous sending, resends, history vacuuming, and every 30 ms the
// heartbeats and pending submessages of the reliable writers).
//
// Ownership and threading:
// - The participant creates and deletes publishers; the record lives until
//   its last reference (engine events in flight, snapshot entries, callers).
// - `writers_lock` (recursive) guards the writer table and its version; it is
//   taken before any lock of a writer. Every table entry holds a reference.
// - `queue_lock` guards the send queue and the queued flags of the writers in
//   it; no other lock is taken while it is held.
// - The engine thread works on its private snapshot of the writer table and
//   never holds `writers_lock` while sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "json_fwd.h"

struct dds_DataWriter;
struct DataReaderInfo;
struct DataReaderProxy;
struct MatchResult;

// Engine events of a publisher; the argument (word 1) is a referenced object
// that the handler releases after the work.
enum : uint32_t {
  PUBLISHER_EVENT_RESEND = 0x2000,     // DataWriter: send requested samples again
  PUBLISHER_EVENT_HEARTBEAT = 0x2001,  // Publisher: periodic heartbeats and flushes
  PUBLISHER_EVENT_ASYNC = 0x2002,      // Publisher: drain the send queue
  PUBLISHER_EVENT_VACUUM = 0x2003,     // DataWriter: drop acknowledged samples
};
inline constexpr uint64_t PUBLISHER_HEARTBEAT_PERIOD_NS = 30000000;
inline constexpr uint8_t PUBLISHER_ENTITY_KIND = 0x08;

// The protocol side of a publisher: its writers and the engine that sends
// for them. The DCPS publisher derives from it (one allocation, one count).
struct RtpsPublisher {
  EntityHeader header;                 // class id 3; ref destructor Publisher_free; get_guid Publisher_get_guid
  dds_PublisherQos qos;                // owns its partition sequence
  dds_DomainParticipant *participant;  // one reference held; constant after create
  uint32_t entity_id;                  // kind 0x08; constant after create
  std::atomic<bool> enabled;

  std::recursive_mutex writers_lock;
  std::map<uint32_t, dds_DataWriter *> writers;  // by entity id; guarded by writers_lock
  uint64_t writers_version;                      // guarded by writers_lock

  std::atomic<bool> suspended;

  korvo_event *engine;  // "pub-%08X"; null until started

  std::mutex queue_lock;
  std::vector<dds_DataWriter *> send_queue;  // guarded by queue_lock; each entry one reference
  // The engine's drain batch: the send queue is swapped into it under the
  // lock and walked without it. Engine thread only.
  std::vector<dds_DataWriter *> drain_batch;

  // The engine's copy of the writer table, refreshed when writers_version
  // moves. Engine thread only (and deletion, after the engine stopped).
  std::vector<dds_DataWriter *> snapshot;  // each entry one reference
  uint64_t snapshot_version;
};

// The DCPS publisher: name, listener and status condition on top.
struct dds_Publisher : RtpsPublisher {
  char name[256];
  dds_PublisherListener listener;
  void *listener_context;
  dds_StatusMask listener_mask;
  dds_StatusCondition *statuscondition;  // enabled statuses 0: never triggers
};

// ---- Life cycle ---------------------------------------------------------------

// A new publisher (not enabled) registered with the participant, its engine
// running; null after the failing step's log line.
dds_Publisher *Publisher_create(dds_DomainParticipant *participant, const dds_PublisherQos *qos,
                                const dds_PublisherListener *listener, dds_StatusMask mask);
// Delete the writers, unregister from the participant, stop the engine and
// release the creation reference. The participant's answer.
bool Publisher_delete(dds_Publisher *publisher);
// The destructor run by the last reference.
void Publisher_free(void *object);
// Delete every writer of the publisher, one at a time outside the table lock.
void Publisher_delete_writers(dds_Publisher *publisher);

// ---- Writers ------------------------------------------------------------------

// Insert (false when the entity id is taken) or remove (false when absent) a
// writer; on success the table takes or drops its reference.
bool Publisher_add_datawriter(dds_Publisher *publisher, dds_DataWriter *writer);
bool Publisher_remove_datawriter(dds_Publisher *publisher, dds_DataWriter *writer);
// Queue the writer for asynchronous sending: once however often it is asked
// before the engine runs, and one drain event per burst. False when the event
// could not be posted.
bool Publisher_enqueue_async_sending(dds_Publisher *publisher, dds_DataWriter *writer);
// Take the writer out of the send queue (it is being destroyed).
void Publisher_remove_from_queue(dds_Publisher *publisher, dds_DataWriter *writer);
// Every writer re-resolves its callbacks (the publisher's listener changed).
void Publisher_update_available_listener(dds_Publisher *publisher);

// ---- Engine -------------------------------------------------------------------

void Publisher_dispatch_event(korvo_event_node *node);
// Cancel callback of events 0x2001 and 0x2002.
void Publisher_on_event_canceled(korvo_event_node *node);

// ---- Matching after a QoS change ------------------------------------------------

// What one re-matching of a writer against a remote participant's readers
// carries to the callbacks.
struct PublisherMatchContext {
  dds_Publisher *publisher;
  DataReaderProxy *existing;  // the writer's proxy for this reader, or null
  int32_t inconsistent_topics;
  int32_t incompatible_qos;
};
void Publisher_on_writer_matched_info(dds_DataWriter *writer, DataReaderInfo *reader, void *context);
void Publisher_on_writer_unmatched_info(dds_DataWriter *writer, DataReaderInfo *reader, const MatchResult *result,
                                        void *context);
// Match one writer again against the readers one remote participant has
// announced (those of the writer's topic and type): new matches get a proxy,
// pairs that no longer match lose theirs, and the inconsistent-topic and
// incompatible-QoS findings are raised once for the lot. Discovery hands the
// readers of each remote participant in turn.
void Publisher_rematch_writer(dds_Publisher *publisher, dds_DataWriter *writer, DataReaderInfo *const *readers,
                              size_t count);
// After a QoS change: every writer of the publisher is announced again and
// re-matched against the readers each remote participant announced.
void Publisher_rematch(dds_Publisher *publisher);

// ---- Identity and dumps ----------------------------------------------------------

// Prefix of the participant followed by the entity id (host order). OK.
dds_ReturnCode_t Publisher_get_guid(void *publisher, dds_GUID_t *guid);
korvo::json::Value Publisher_dump(dds_Publisher *publisher);
korvo::json::Value PublisherQos_dump(const dds_PublisherQos *qos);
