// The subscriber: the group of a participant's data readers under one
// SubscriberQos and one listener, with the DATA_ON_READERS status its readers
// raise. It has no thread of its own; its readers' work runs on the
// participant's engines.
//
// Ownership and threading:
// - The participant holds the creation reference; every reader holds one more
//   (the reader table holds one on each reader in turn).
// - `readers_lock` (recursive) guards `readers`; it is held during enable,
//   lookups, walks, listener updates, notify and dumps. Teardown, the
//   re-matching after a QoS change and the application's foreach callback
//   never call into a reader while holding it: they take a referenced reader
//   (or a referenced snapshot) and let go first.
// - `status_changes` is changed with atomic bit operations from the protocol
//   engine (a reader received data) and application threads (a reader handed
//   samples out).
// - The listener record and its resolved callback are replaced without a
//   lock; a notification raised meanwhile may use the old callback.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <korvodds/collections.h>
#include <korvodds/dcps.h>

#include "datareader.h"
#include "entity.h"
#include "entity_snapshot.h"
#include "json_fwd.h"
#include "pthread_guard.h"
#include "rtps_publisher.h"

struct DataWriterInfo;
struct DataWriterProxy;
struct MatchResult;

// Entity kind byte of a subscriber's id.
inline constexpr uint8_t SUBSCRIBER_ENTITY_KIND = 0x09;
// The statuses a subscriber's listener may be used for.
inline constexpr dds_StatusMask SUBSCRIBER_LISTENER_MASK = 0x57c4;
inline constexpr size_t SUBSCRIBER_NAME_SIZE = 256;

// The DCPS subscriber: name, listener, reader table and DATA_ON_READERS.
struct dds_Subscriber : RtpsSubscriber {
  char name[SUBSCRIBER_NAME_SIZE];            // at most 255 characters
  dds_SubscriberListener listener;            // replaced without a lock
  dds_on_data_on_readers_fn data_on_readers;  // resolved callback, or null
  void *listener_context;
  dds_StatusMask listener_mask;           // a subset of SUBSCRIBER_LISTENER_MASK
  pthread_mutex_t readers_lock;           // recursive; guards readers
  pn_hashmap *readers;                    // entity id -> dds_DataReader, each referenced
  dds_StatusCondition *status_condition;  // enabled statuses: DATA_ON_READERS only
  uint32_t status_changes;                // atomic; DATA_ON_READERS
};

// The DCPS subscriber a protocol record belongs to (every one belongs to one).
inline dds_Subscriber *dcps_of(RtpsSubscriber *p) {
  return static_cast<dds_Subscriber *>(p);
}
inline const dds_Subscriber *dcps_of(const RtpsSubscriber *p) {
  return static_cast<const dds_Subscriber *>(p);
}

// Re-matching state handed through the matching rules to the callbacks below.
struct SubscriberMatchContext {
  dds_Subscriber *subscriber;
  DataWriterProxy *existing;  // the reader's proxy of the writer already, or null
  DataReaderMatchCounters counters;
};

// ---- Internal operations ------------------------------------------------------

// A new subscriber (not enabled) in the participant's table, or null (logged).
dds_Subscriber *Subscriber_create(dds_DomainParticipant *participant, const dds_SubscriberQos *qos,
                                  const dds_SubscriberListener *listener, dds_StatusMask mask);
// Delete every reader, leave the participant's table and drop the creation
// reference. The result of DomainParticipant_remove_subscriber.
bool Subscriber_delete(dds_Subscriber *subscriber);
// Destructor of the last reference.
void Subscriber_free(void *subscriber);
// The reader table entry of a reader (its constructor and destructor call
// these). Add takes a reference; remove drops it. False when absent/present.
bool Subscriber_add_datareader(dds_Subscriber *subscriber, dds_DataReader *reader);
bool Subscriber_remove_datareader(dds_Subscriber *subscriber, dds_DataReader *reader);
// Resolve on_data_on_readers (own, else the participant's unless this is the
// built-in subscriber), then let every reader re-resolve its callbacks.
void Subscriber_update_available_listener(dds_Subscriber *subscriber);
// The participant's GUID prefix and the subscriber's entity id.
dds_ReturnCode_t Subscriber_get_guid(void *subscriber, dds_GUID_t *guid);
// JSON dumps.
korvo::json::Value Subscriber_dump(dds_Subscriber *subscriber);
korvo::json::Value SubscriberQos_dump(const dds_SubscriberQos *qos);

// Matching callbacks of the re-matching after a QoS change; `context` is a
// SubscriberMatchContext.
// Re-match a reader with the writers one remote participant announced (those
// of the reader's topic and type): new matches get a proxy, pairs that no
// longer match lose theirs, and the refusals are raised once for the lot.
void Subscriber_rematch_reader(dds_Subscriber *subscriber, dds_DataReader *reader, DataWriterInfo *const *writers,
                               size_t count);
void Subscriber_on_reader_matched_info(RtpsReader *reader, DataWriterInfo *info, void *context);
void Subscriber_on_reader_unmatched_info(RtpsReader *reader, DataWriterInfo *info, const MatchResult *result,
                                         void *context);

// Status-condition operations installed in the subscriber's condition.
dds_ReturnCode_t Subscriber_StatusCondition_set_enabled_statuses(dds_StatusCondition *cond, dds_StatusMask mask);
bool Subscriber_StatusCondition_get_trigger_value(void *cond);

// Call fn(reader) for every reader of the table under the readers lock, in
// table order, until it answers false; false then, else true. fn must not
// add or remove readers of this subscriber nor call the application; a walk
// that does goes through Subscriber_call_readers.
template <typename Fn>
bool Subscriber_walk_readers(dds_Subscriber *subscriber, Fn &&fn) {
  korvo::MutexGuard guard(&subscriber->readers_lock);
  pn_iterator it;
  const pn_iterator_ops *ops = subscriber->readers->value_view->iterator;
  ops->init(&it, subscriber->readers->value_view);
  bool all = true;
  while (all && ops->has_next(&it)) all = fn(static_cast<dds_DataReader *>(ops->next(&it)));
  return all;
}

// The same with the readers lock let go while fn runs (entity_snapshot.h):
// fn may create and delete readers; a reader deleted before its turn is
// skipped. May throw std::bad_alloc before fn is first called.
template <typename Fn>
bool Subscriber_call_readers(dds_Subscriber *subscriber, Fn &&fn) {
  korvo::dcps::EntitySnapshot<dds_DataReader> readers;
  Subscriber_walk_readers(subscriber, [&readers](dds_DataReader *reader) {
    readers.keep(reader);
    return true;
  });
  const auto listed = [subscriber](dds_DataReader *reader) {
    korvo::MutexGuard guard(&subscriber->readers_lock);
    const void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(reader->entity_id));
    return subscriber->readers->get(subscriber->readers, key) == reader;
  };
  return readers.each(listed, fn);
}

// DATA_ON_READERS on the subscriber's status-changes word (atomic).
void Subscriber_raise_data_on_readers(dds_Subscriber *subscriber);
void Subscriber_clear_data_on_readers(dds_Subscriber *subscriber);
