// Listener resolution (which callback serves a status of an entity) and the
// one way every entity raises a status: as a listener call on the
// participant's callback engine, or by waking the wait sets of its status
// condition.
//
// Threading: listener calls never run in the raising thread; they run one
// after another on the callback engine, in the order the statuses were
// raised. The resolved callbacks are replaced without a lock; a status raised
// meanwhile may still use the old one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"

// A listener callback as stored once resolved: (entity, status copy).
typedef void (*Entity_status_callback)(void *entity, const void *status);

// An entity's resolved slots are replaced by set_listener and read without a
// lock by the threads that raise its statuses: both sides go through these.
inline Entity_status_callback Entity_load_callback(Entity_status_callback &slot) {
  return std::atomic_ref<Entity_status_callback>(slot).load();
}
inline void Entity_store_callbacks(Entity_status_callback *slots, const Entity_status_callback *resolved, size_t n) {
  for (size_t i = 0; i < n; ++i) std::atomic_ref<Entity_status_callback>(slots[i]).store(resolved[i]);
}

// The status bits of the data writer's listener slots, in slot order.
inline constexpr uint32_t WRITER_LISTENER_STATUSES[4] = {STATUS_OFFERED_DEADLINE_MISSED,
                                                         STATUS_OFFERED_INCOMPATIBLE_QOS, STATUS_LIVELINESS_LOST,
                                                         STATUS_PUBLICATION_MATCHED};
// The status bits of the data reader's listener slots, in slot order.
inline constexpr uint32_t READER_LISTENER_STATUSES[7] = {STATUS_REQUESTED_DEADLINE_MISSED,
                                                         STATUS_REQUESTED_INCOMPATIBLE_QOS,
                                                         STATUS_SAMPLE_REJECTED,
                                                         STATUS_LIVELINESS_CHANGED,
                                                         STATUS_DATA_AVAILABLE,
                                                         STATUS_SUBSCRIPTION_MATCHED,
                                                         STATUS_SAMPLE_LOST};

// Built-in endpoints have both bits 6 and 7 of their entity id's kind set.
inline bool Entity_is_builtin(uint32_t entity_id) {
  return (entity_id & 0xC0u) == 0xC0u;
}

// The resolved callbacks of a writer, in WRITER_LISTENER_STATUSES order:
// its own slot when set and its mask has the bit, else its publisher's under
// the same two conditions, else (not for built-in writers) the participant's
// likewise, else null. Any listener may be null.
void DataWriterListener_resolve(Entity_status_callback resolved[4], const dds_DataWriterListener *own,
                                dds_StatusMask own_mask, const dds_PublisherListener *publisher,
                                dds_StatusMask publisher_mask, const dds_DomainParticipantListener *participant,
                                dds_StatusMask participant_mask, bool builtin);
// The same for a reader, in READER_LISTENER_STATUSES order, through its
// subscriber's first seven slots.
void DataReaderListener_resolve(Entity_status_callback resolved[7], const dds_DataReaderListener *own,
                                dds_StatusMask own_mask, const dds_SubscriberListener *subscriber,
                                dds_StatusMask subscriber_mask, const dds_DomainParticipantListener *participant,
                                dds_StatusMask participant_mask, bool builtin);
// A topic's on_inconsistent_topic: its own, else the participant's.
Entity_status_callback TopicListener_resolve(const dds_TopicListener *own, dds_StatusMask own_mask,
                                             const dds_DomainParticipantListener *participant,
                                             dds_StatusMask participant_mask);
// A subscriber's on_data_on_readers: its own, else (not for the built-in
// subscriber) the participant's.
dds_on_data_on_readers_fn SubscriberListener_resolve_data_on_readers(const dds_SubscriberListener *own,
                                                                     dds_StatusMask own_mask,
                                                                     const dds_DomainParticipantListener *participant,
                                                                     dds_StatusMask participant_mask, bool builtin);

// Event type of a status listener call on the callback engine: a call of
// word 1 with words 2, 3 and 4, after which word 4 is freed.
inline constexpr uint32_t ENTITY_EVENT_STATUS_CALLBACK = 0x34000000;

// Calls callback(entity, status), then releases the entity's reference (the
// poster's). The dispatcher frees the status copy afterwards.
void Entity_callback_status(void *entity, void *callback, void *status);
// The cancel function of the event: releases the entity (word 2) and frees
// the status copy (word 4).
void Entity_callback_status_cancel(korvo_event_node *node);

// What raising a status needs of its entity; fixed for the entity's life.
struct EntityStatusSite {
  EntityHeader *entity;
  pthread_mutex_t *status_mutex;   // guards status_changes and the status records
  uint32_t *status_changes;        // the entity's changed-status word
  dds_StatusCondition *condition;  // the entity's status condition
  korvo_event *callback_engine;    // the participant's callback engine
};

// A status count moved by n: the counts are 32-bit and the numbers behind
// them (lost sequence numbers, matches, rejected samples) come from peers,
// so they stop at INT32_MAX (and INT32_MIN) instead of wrapping.
inline void status_count_add(int32_t *count, int64_t n) {
  const int64_t sum = int64_t(*count) + (n > INT32_MAX ? int64_t(INT32_MAX) : n < INT32_MIN ? int64_t(INT32_MIN) : n);
  *count = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
}

// One status change, described by its raiser.
struct StatusChange {
  uint32_t bit;                             // the status's bit
  void *record;                             // the entity's status record
  size_t record_size;                       // the size of the listener's copy
  void (*update)(void *record, void *arg);  // counts and changes; under the status mutex
  void *arg;
  void (*reset_changes)(void *record);  // after a listener copy: the status is read
  Entity_status_callback callback;      // the resolved callback, or null
  // Writes the listener's copy (record_size bytes, freed as one block) from
  // the record, under the status mutex, for a record that is not itself the
  // public status; null: the copy is the record's bytes.
  void (*copy_out)(void *copy, const void *record) = nullptr;
};

// Raise the status: under the status mutex update the record and set the
// bit; then, without a callback, wake the status condition's wait sets when
// it triggers (the status stays changed until read); with one, hand a copy to
// the callback engine (bit cleared, change counts reset: the listener call
// reads the status). True when a listener call was posted.
bool Entity_raise_status(const EntityStatusSite *site, const StatusChange *change);
