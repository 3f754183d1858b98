// The publisher: the data writers of one participant under one QoS and one
// listener, and the engine "pub-%08X" that does their deferred work
// (asynchronous sending, resends, history vacuuming, and every 30 ms the
// heartbeats and pending submessages of the reliable writers).
//
// Ownership and threading:
// - The participant creates and deletes publishers; the record lives until
//   its last reference (engine events in flight, snapshot entries, callers).
// - The writer table, its lock (`writers_lock`, recursive, taken before any
//   lock of a writer) and the send queue with its `queue_lock` are the
//   protocol record's (rtps_publisher.h); this side walks the table only
//   through Publisher_with_writers, which holds the lock for the walk. Every
//   table entry holds a reference. The application's foreach callback runs
//   on a referenced snapshot with the lock let go.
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
#include "rtps_publisher.h"

struct dds_DataWriter;
struct DataReaderInfo;
struct DataReaderProxy;
struct MatchResult;

// The DCPS publisher: name, listener and status condition on top.
struct dds_Publisher : RtpsPublisher {
  char name[256];
  dds_PublisherListener listener;
  void *listener_context;
  dds_StatusMask listener_mask;
  dds_StatusCondition *statuscondition;  // enabled statuses 0: never triggers
};

// The DCPS publisher a protocol record belongs to (every one belongs to one).
inline dds_Publisher *dcps_of(RtpsPublisher *p) {
  return static_cast<dds_Publisher *>(p);
}
inline const dds_Publisher *dcps_of(const RtpsPublisher *p) {
  return static_cast<const dds_Publisher *>(p);
}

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

// Every writer re-resolves its callbacks (the publisher's listener changed).
void Publisher_update_available_listener(dds_Publisher *publisher);

// ---- Matching after a QoS change ------------------------------------------------

// What one re-matching of a writer against a remote participant's readers
// carries to the callbacks.
struct PublisherMatchContext {
  dds_Publisher *publisher;
  DataReaderProxy *existing;  // the writer's proxy for this reader, or null
  int32_t inconsistent_topics;
  int32_t incompatible_qos;
};
void Publisher_on_writer_matched_info(RtpsWriter *writer, DataReaderInfo *reader, void *context);
void Publisher_on_writer_unmatched_info(RtpsWriter *writer, DataReaderInfo *reader, const MatchResult *result,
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

korvo::json::Value Publisher_dump(dds_Publisher *publisher);
korvo::json::Value PublisherQos_dump(const dds_PublisherQos *qos);
