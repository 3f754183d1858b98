// Listener resolution and the raise-status recipe.
#include "listener.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "condition.h"
#include "pthread_guard.h"

namespace {

// The entity whose listener this thread is calling, if any: its own delete
// from inside the listener must not wait for that call.
thread_local EntityHeader *t_listener_of = nullptr;

void leave_listener(EntityHeader *entity) {
  std::atomic_ref<uint32_t> calls(entity->listener_calls);
  if ((calls.fetch_sub(1) & ENTITY_LISTENERS_CLOSED) != 0) calls.notify_all();
}

// Every slot is stored with one generic type; callers that raise a status
// know its real one. The detour through void(*)() is the cast the compiler
// accepts between function types.
template <typename Fn>
Entity_status_callback as_callback(Fn fn) {
  return reinterpret_cast<Entity_status_callback>(reinterpret_cast<void (*)()>(fn));
}

// One status of an endpoint: own slot, then the group's, then (not for
// built-in endpoints) the participant's; each only with its mask's bit.
Entity_status_callback resolve_one(uint32_t bit, Entity_status_callback own, dds_StatusMask own_mask,
                                   Entity_status_callback group, dds_StatusMask group_mask,
                                   Entity_status_callback participant, dds_StatusMask participant_mask, bool builtin) {
  if (own != nullptr && (own_mask & bit) != 0) return own;
  if (group != nullptr && (group_mask & bit) != 0) return group;
  if (!builtin && participant != nullptr && (participant_mask & bit) != 0) return participant;
  return nullptr;
}

// The writer callbacks of a listener in slot order (all four listener kinds
// that have them lay them out alike).
template <typename Listener>
void writer_slots(const Listener *l, Entity_status_callback out[4]) {
  if (l == nullptr) {
    for (int i = 0; i < 4; ++i) out[i] = nullptr;
    return;
  }
  out[0] = as_callback(l->on_offered_deadline_missed);
  out[1] = as_callback(l->on_offered_incompatible_qos);
  out[2] = as_callback(l->on_liveliness_lost);
  out[3] = as_callback(l->on_publication_matched);
}

template <typename Listener>
void reader_slots(const Listener *l, Entity_status_callback out[7]) {
  if (l == nullptr) {
    for (int i = 0; i < 7; ++i) out[i] = nullptr;
    return;
  }
  out[0] = as_callback(l->on_requested_deadline_missed);
  out[1] = as_callback(l->on_requested_incompatible_qos);
  out[2] = as_callback(l->on_sample_rejected);
  out[3] = as_callback(l->on_liveliness_changed);
  out[4] = as_callback(l->on_data_available);
  out[5] = as_callback(l->on_subscription_matched);
  out[6] = as_callback(l->on_sample_lost);
}

}  // namespace

void DataWriterListener_resolve(Entity_status_callback resolved[4], const dds_DataWriterListener *own,
                                dds_StatusMask own_mask, const dds_PublisherListener *publisher,
                                dds_StatusMask publisher_mask, const dds_DomainParticipantListener *participant,
                                dds_StatusMask participant_mask, bool builtin) {
  Entity_status_callback o[4], g[4], p[4];
  writer_slots(own, o);
  writer_slots(publisher, g);
  writer_slots(participant, p);
  for (int i = 0; i < 4; ++i) {
    resolved[i] =
        resolve_one(WRITER_LISTENER_STATUSES[i], o[i], own_mask, g[i], publisher_mask, p[i], participant_mask, builtin);
  }
}

void DataReaderListener_resolve(Entity_status_callback resolved[7], const dds_DataReaderListener *own,
                                dds_StatusMask own_mask, const dds_SubscriberListener *subscriber,
                                dds_StatusMask subscriber_mask, const dds_DomainParticipantListener *participant,
                                dds_StatusMask participant_mask, bool builtin) {
  Entity_status_callback o[7], g[7], p[7];
  reader_slots(own, o);
  reader_slots(subscriber, g);
  reader_slots(participant, p);
  for (int i = 0; i < 7; ++i) {
    resolved[i] = resolve_one(READER_LISTENER_STATUSES[i], o[i], own_mask, g[i], subscriber_mask, p[i],
                              participant_mask, builtin);
  }
}

Entity_status_callback TopicListener_resolve(const dds_TopicListener *own, dds_StatusMask own_mask,
                                             const dds_DomainParticipantListener *participant,
                                             dds_StatusMask participant_mask) {
  return resolve_one(
      STATUS_INCONSISTENT_TOPIC, own != nullptr ? as_callback(own->on_inconsistent_topic) : nullptr, own_mask, nullptr,
      0, participant != nullptr ? as_callback(participant->on_inconsistent_topic) : nullptr, participant_mask, false);
}

dds_on_data_on_readers_fn SubscriberListener_resolve_data_on_readers(const dds_SubscriberListener *own,
                                                                     dds_StatusMask own_mask,
                                                                     const dds_DomainParticipantListener *participant,
                                                                     dds_StatusMask participant_mask, bool builtin) {
  if (own != nullptr && own->on_data_on_readers != nullptr && (own_mask & STATUS_DATA_ON_READERS) != 0) {
    return own->on_data_on_readers;
  }
  if (!builtin && participant != nullptr && participant->on_data_on_readers != nullptr &&
      (participant_mask & STATUS_DATA_ON_READERS) != 0) {
    return participant->on_data_on_readers;
  }
  return nullptr;
}

// ---- Listener calls of a deleted entity -------------------------------------------

korvo::dcps::ListenerCall::ListenerCall(EntityHeader *entity) : entity_(entity) {
  // One read-modify-write on the word the delete closes: either the delete
  // sees this call running and waits, or this call sees the delete.
  if ((std::atomic_ref<uint32_t>(entity->listener_calls).fetch_add(1) & ENTITY_LISTENERS_CLOSED) != 0) {
    leave_listener(entity);
    entity_ = nullptr;
    return;
  }
  outer_ = t_listener_of;
  t_listener_of = entity;
}

korvo::dcps::ListenerCall::~ListenerCall() {
  if (entity_ == nullptr) return;
  t_listener_of = outer_;
  leave_listener(entity_);
}

void Entity_close_listeners(EntityHeader *entity) {
  std::atomic_ref<uint32_t> calls(entity->listener_calls);
  uint32_t now = calls.fetch_or(ENTITY_LISTENERS_CLOSED) | ENTITY_LISTENERS_CLOSED;
  const uint32_t own = t_listener_of == entity ? 1 : 0;
  while ((now & ~ENTITY_LISTENERS_CLOSED) > own) {
    calls.wait(now);
    now = calls.load();
  }
}

void Entity_reopen_listeners(EntityHeader *entity) {
  std::atomic_ref<uint32_t>(entity->listener_calls).fetch_and(~ENTITY_LISTENERS_CLOSED);
}

// ---- Raising a status -------------------------------------------------------------

void Entity_callback_status(void *entity, void *callback, void *status) {
  {
    korvo::dcps::ListenerCall call(static_cast<EntityHeader *>(entity));
    if (call.runs()) reinterpret_cast<Entity_status_callback>(callback)(entity, status);
  }
  EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
}

void Entity_callback_status_cancel(korvo_event_node *node) {
  auto *entity = reinterpret_cast<EntityHeader *>(static_cast<uintptr_t>(node->word2));
  EntityRef_release(&entity->ref);
  std::free(reinterpret_cast<void *>(static_cast<uintptr_t>(node->word4)));
}

bool Entity_raise_status(const EntityStatusSite *site, const StatusChange *change) {
  void *copy = nullptr;
  korvo::MutexGuard guard(site->status_mutex);
  if (change->update != nullptr) change->update(change->record, change->arg);
  // Conditions read the word without the status mutex.
  std::atomic_ref<uint32_t> changes(*site->status_changes);
  changes.fetch_or(change->bit);
  if (change->callback != nullptr) {
    // Without memory for the copy the status is reported as if nobody
    // listened: it stays changed and the wait sets learn of it.
    copy = std::malloc(change->record_size);
    if (copy != nullptr) {
      if (change->copy_out != nullptr) {
        change->copy_out(copy, change->record);
      } else {
        std::memcpy(copy, change->record, change->record_size);
      }
      changes.fetch_and(~change->bit);
      if (change->reset_changes != nullptr) change->reset_changes(change->record);
    }
  }
  guard.unlock();
  if (copy == nullptr) {
    // Evaluated outside the status mutex: an entity's trigger may take it.
    dds_StatusCondition *condition = site->condition;
    if (condition != nullptr && condition->head.get_trigger_value(&condition->head)) {
      Condition_signal_waitsets(&condition->head);
    }
    return false;
  }
  if (EntityRef_acquire(&site->entity->ref) == nullptr) {
    std::free(copy);
    return false;
  }
  return korvo_event_add4(site->callback_engine, ENTITY_EVENT_STATUS_CALLBACK, 0,
                          reinterpret_cast<uintptr_t>(&Entity_callback_status),
                          reinterpret_cast<uintptr_t>(site->entity), reinterpret_cast<uintptr_t>(change->callback),
                          reinterpret_cast<uintptr_t>(copy), Entity_callback_status_cancel);
}
