// The participant's public operations: QoS and listener, publishers and
// subscribers, the domain id, contained entities, name and time, the
// process-wide default QoS records, the type registry, the network-changed
// callback and the dump.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <korvodds/arch.h>

#include "dcps_text.h"
#include "config.h"
#include "datareader.h"
#include "datareader_internal.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "entity_live.h"
#include "monitor.h"
#include "participant.h"
#include "pthread_guard.h"
#include "spdp.h"
#include "publisher.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"
#include "json_dump.h"

namespace {

// The null-argument line every operation opens with.
bool present(const void *p, const char *name) {
  if (p != nullptr) return true;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: %s", name);
  return false;
}

// Each publisher or subscriber of a list under the list's mutex.
template <typename T, typename F>
bool each(pthread_mutex_t *mutex, pn_linkedlist *list, F &&f) {
  // Stays true for an empty list or when f accepts every element. The first false from f ends the
  // walk and becomes the result, which contains_entity relies on to report a match.
  bool go_on = true;
  // Held for the whole walk, so f runs with the list locked and should stay short.
  korvo::MutexGuard guard(mutex);
  pn_iterator it;
  list->iterator->init(&it, list);
  while (go_on && list->iterator->has_next(&it)) go_on = f(static_cast<T *>(list->iterator->next(&it)));
  return go_on;
}

// Searches the map's values rather than its keys, so a caller can ask about a bare pointer without
// knowing the entity's name or reading through the pointer.
bool map_holds(pthread_mutex_t *mutex, pn_hashmap *map, const void *value) {
  korvo::MutexGuard guard(mutex);
  return map->contains_value(map, value);
}

// True, naming them in the log, while the publisher still has writers.
bool publisher_has_writers(dds_Publisher *publisher) {
  std::string held;
  Publisher_with_writers(publisher, [&held](const auto &writers) {
    for (auto &[id, writer] : writers) {
      char line[300];
      // snprintf cuts an entry at 299 characters, so a very long topic name shortens the log line
      // instead of overrunning the buffer. The separator is written before an entry once held has
      // text, giving "DataWriter(...), DataWriter(...)".
      std::snprintf(line, sizeof line, "%sDataWriter(entityId=%08x, topic=%s)", held.empty() ? "" : ", ", unsigned(id),
                    writer->topic->name(writer->topic));
      held += line;
    }
  });
  // Each writer adds non-empty text, so an empty string means that there were no writers.
  if (held.empty()) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot delete Publisher(entityId=%08x): it still holds %s",
             publisher->entity_id, held.c_str());
  return true;
}

// The same for a subscriber's readers.
bool subscriber_has_readers(dds_Subscriber *subscriber) {
  std::string held;
  Subscriber_walk_readers(subscriber, [&held](dds_DataReader *reader) {
    char line[300];
    std::snprintf(line, sizeof line, "%sDataReader(entityId=%08x, topic=%s)", held.empty() ? "" : ", ",
                  reader->entity_id, korvo::dcps::topic_name(reader->topic));
    held += line;
    // True keeps the walk going, so the log names all the readers and not just the first.
    return true;
  });
  if (held.empty()) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot delete Subscriber(entityId=%08x): it still holds %s",
             subscriber->entity_id, held.c_str());
  return true;
}

// Inverts live() so that callers can chain it with || in their early exits. The class id states
// which kind of entity the pointer has to be.
bool gone(const void *entity, uint8_t class_id, const char *name) {
  return !korvo::dcps::live(entity, class_id, "Participant", name);
}

// Accepts a normalized, non-negative duration or the DDS infinite value, whose nanosec lies
// outside the normal range. So {1, 999999999} and {0x7fffffff, 0xffffffff} pass, while {1,
// 1000000000} and {-1, 0} fail.
bool duration_valid(const dds_Duration_t &d) {
  return d.sec >= 0 && (d.nanosec < 1000000000u || (d.sec == 0x7fffffff && d.nanosec == 0xffffffffu));
}

// DDS writes "unlimited" as a negative number, which would compare as smaller than any real limit.
// Mapping it to 65536 lets the consistency checks use plain comparisons: -1 becomes 65536 and 10
// stays 10.
int32_t limit_or_max(int32_t v) {
  return v < 0 ? 65536 : v;
}

}  // namespace

extern "C" {

// Hands out the address of the registry embedded in the participant, so the pointer is valid only
// as long as the participant is and must not be freed.
TypeRegistry *DomainParticipant_get_type_registry(struct dds_DomainParticipant *participant) {
  return participant != nullptr ? &participant->types : nullptr;
}

dds_ReturnCode_t dds_DomainParticipant_set_qos(dds_DomainParticipant *self, const dds_DomainParticipantQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // Setting the participant's own record on itself changes nothing, so it returns before any copy,
  // swap or publication.
  if (qos == &self->qos) return dds_RETCODE_OK;
  // The announcement builder reads the QoS on the protocol thread: the new
  // record is built aside and swapped in under the lock both hold.
  dds_DomainParticipantQos fresh{};
  const dds_ReturnCode_t rc = dds_DomainParticipantQos_copy(&fresh, qos);
  // The live QoS has not been touched yet, so a failed copy only has to release whatever fresh
  // already received.
  if (rc != dds_RETCODE_OK) {
    dds_DomainParticipantQos_finalize(&fresh);
    return rc;
  }
  DomainParticipant_swap_qos(self, &fresh);
  // Whatever fresh holds after the swap is released here, once the swap call has returned.
  dds_DomainParticipantQos_finalize(&fresh);
  // Published after the swap, so the monitor is told about the participant with its new QoS in
  // place.
  dds_monitor_DomainParticipantDescription_publish(self);
  return rc;
}

dds_ReturnCode_t dds_DomainParticipant_get_qos(dds_DomainParticipant *self, dds_DomainParticipantQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // The copy is made inside the callback because current is only lent for the duration of the
  // read. The copy's return code is what the callback hands back.
  return DomainParticipant_read_qos(
      self, [qos](const dds_DomainParticipantQos &current) { return dds_DomainParticipantQos_copy(qos, &current); });
}

dds_ReturnCode_t dds_DomainParticipant_set_listener(dds_DomainParticipant *self,
                                                    const dds_DomainParticipantListener *listener,
                                                    dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self")) return dds_RETCODE_ERROR;
  // The listener struct is copied by value, so the caller's own struct may go away afterwards. A
  // null listener stores an empty one, which removes the callbacks.
  self->listener = listener != nullptr ? *listener : dds_DomainParticipantListener{};
  self->listener_mask = mask;
  // The listener and mask have to be stored before these walks, because the contained entities are
  // told here to update which listener is available to them. The built-in publisher and subscriber
  // are passed over.
  if (self->publishers != nullptr)
    each<dds_Publisher>(&self->publisher_mutex, self->publishers, [self](dds_Publisher *pub) {
      if (pub != self->builtin_publisher) Publisher_update_available_listener(pub);
      return true;
    });
  if (self->subscribers != nullptr)
    each<dds_Subscriber>(&self->subscriber_mutex, self->subscribers, [self](dds_Subscriber *sub) {
      if (sub != self->builtin_subscriber) Subscriber_update_available_listener(sub);
      return true;
    });
  if (self->topics != nullptr) {
    // Topics live in a map, not a list, so each() does not fit and the value view is walked by
    // hand under the topic mutex.
    korvo::MutexGuard guard(&self->topic_mutex);
    pn_iterator it;
    pn_map_view *values = self->topics->value_view;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it))
      Topic_update_available_listener(static_cast<dds_Topic *>(values->iterator->next(&it)));
  }
  return dds_RETCODE_OK;
}

// Returns a copy, so changing it has no effect until it is passed to set_listener. A deleted or
// null participant gives an empty listener.
dds_DomainParticipantListener dds_DomainParticipant_get_listener(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return {};
  if (!present(self, "self")) return dds_DomainParticipantListener{};
  return self->listener;
}

uint64_t dds_DomainParticipant_get_listener_context(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return 0;
  return self->listener_context;
}

uint64_t dds_DomainParticipant_set_listener_context(dds_DomainParticipant *self, uint64_t context) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return 0;
  const uint64_t previous = self->listener_context;
  self->listener_context = context;
  return previous;
}

dds_StatusCondition *dds_DomainParticipant_get_statuscondition(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (!present(self, "self")) return nullptr;
  return self->condition;
}

dds_StatusMask dds_DomainParticipant_get_status_changes(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return 0;
  if (!present(self, "self")) return 0;
  // A live participant also answers 0: no status of its own is reported here.
  return 0;
}

dds_InstanceHandle_t dds_DomainParticipant_get_instance_handle(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_HANDLE_NIL;
  if (!present(self, "self")) return 0;
  // The handle is simply the participant's address. contains_entity relies on the same convention
  // when it turns a handle back into a pointer.
  return static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(self));
}

dds_Publisher *dds_DomainParticipant_create_publisher(dds_DomainParticipant *self, const dds_PublisherQos *qos,
                                                      const dds_PublisherListener *listener, dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (!present(self, "self") || !present(qos, "qos") || gone(self, ENTITY_CLASS_PARTICIPANT, "self")) return nullptr;
  dds_Publisher *publisher = Publisher_create(self, qos, listener, mask);
  if (publisher == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot create Publisher");
    return nullptr;
  }
  // A new publisher is enabled at once only if the participant is already enabled and its QoS asks
  // for it; otherwise the application has to enable it. The result of enabling is dropped, so a
  // publisher that could not be enabled is still returned.
  if (DomainParticipant_is_enabled(self) && self->qos.entity_factory.autoenable_created_entities)
    (void)dds_Publisher_enable(publisher);
  return publisher;
}

// The checks run from cheap to specific: null pointers, then liveness and class, then ownership,
// then remaining writers. Nothing is changed until all of them pass.
dds_ReturnCode_t dds_DomainParticipant_delete_publisher(dds_DomainParticipant *self, dds_Publisher *publisher) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(publisher, "publisher")) return dds_RETCODE_ERROR;
  // This has to come before publisher->participant is read, since that field means something only
  // in a live publisher.
  if (gone(self, ENTITY_CLASS_PARTICIPANT, "self") || gone(publisher, ENTITY_CLASS_PUBLISHER, "publisher"))
    return dds_RETCODE_ALREADY_DELETED;
  if (publisher->participant != self) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Illegal association: publisher->participant != self");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // Writers are not deleted along with their publisher: the application must delete them first,
  // and the log names the ones still there.
  if (publisher_has_writers(publisher)) return dds_RETCODE_PRECONDITION_NOT_MET;
  // A false result is reported as already deleted, the same answer a caller gets when the liveness
  // check above fails.
  return Publisher_delete(publisher) ? dds_RETCODE_OK : dds_RETCODE_ALREADY_DELETED;
}

dds_Subscriber *dds_DomainParticipant_create_subscriber(dds_DomainParticipant *self, const dds_SubscriberQos *qos,
                                                        const dds_SubscriberListener *listener, dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (!present(self, "self") || !present(qos, "qos") || gone(self, ENTITY_CLASS_PARTICIPANT, "self")) return nullptr;
  dds_Subscriber *subscriber = Subscriber_create(self, qos, listener, mask);
  if (subscriber == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot create Subscriber");
    return nullptr;
  }
  // Same rule as for publishers: enabling needs both an enabled participant and the autoenable
  // flag, and a failure to enable does not take the subscriber away from the caller.
  if (DomainParticipant_is_enabled(self) && self->qos.entity_factory.autoenable_created_entities)
    (void)dds_Subscriber_enable(subscriber);
  return subscriber;
}

// Mirrors delete_publisher, with readers in place of writers: a subscriber of another participant,
// or one that still has readers, is refused with PRECONDITION_NOT_MET and left as it was.
dds_ReturnCode_t dds_DomainParticipant_delete_subscriber(dds_DomainParticipant *self, dds_Subscriber *subscriber) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(subscriber, "subscriber")) return dds_RETCODE_ERROR;
  if (gone(self, ENTITY_CLASS_PARTICIPANT, "self") || gone(subscriber, ENTITY_CLASS_SUBSCRIBER, "subscriber"))
    return dds_RETCODE_ALREADY_DELETED;
  if (subscriber->participant != self) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Illegal association: subscriber->participant != self");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  if (subscriber_has_readers(subscriber)) return dds_RETCODE_PRECONDITION_NOT_MET;
  return Subscriber_delete(subscriber) ? dds_RETCODE_OK : dds_RETCODE_ALREADY_DELETED;
}

dds_Subscriber *dds_DomainParticipant_get_builtin_subscriber(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (!present(self, "self")) return nullptr;
  // No reference is taken here for the caller, so the pointer should not be used beyond the
  // participant's life.
  return self->builtin_subscriber;
}

// The error answer 0 is also a valid DDS domain id, so the result alone cannot tell a deleted or
// null participant from one in domain 0.
int32_t dds_DomainParticipant_get_domain_id(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return 0;
  if (!present(self, "self")) return 0;
  return int32_t(self->domain_id);
}

// Looks for the handle among topics, publishers, subscribers, writers and readers in turn, taking
// each table's lock separately. Type supports and the participant itself are not looked up.
bool dds_DomainParticipant_contains_entity(dds_DomainParticipant *self, dds_InstanceHandle_t handle) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return false;
  if (!present(self, "self")) return false;
  if (handle == 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid handle");
    return false;
  }
  // The pointer comes straight from the caller's number and may be stale or made up, so this
  // function only compares it and never reads through it.
  const void *entity = reinterpret_cast<const void *>(uintptr_t(handle));
  if (map_holds(&self->topic_mutex, self->topics, entity)) return true;
  // Answers true for a different entity, so that each() keeps walking, and false on a match. With
  // publishers A, B and C and the handle of B, the walk stops at B, each() returns false, and the
  // negation below turns that into "contained".
  const auto is = [entity](const void *e) { return e != entity; };
  if (!each<dds_Publisher>(&self->publisher_mutex, self->publishers, is)) return true;
  if (!each<dds_Subscriber>(&self->subscriber_mutex, self->subscribers, is)) return true;
  return DomainParticipant_holds_datawriter(self, entity) || DomainParticipant_holds_datareader(self, entity);
}

dds_ReturnCode_t dds_DomainParticipant_get_current_time(dds_DomainParticipant *self, dds_Time_t *current_time) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(current_time, "current_time")) return dds_RETCODE_ERROR;
  const rtps_Time now = rtps_time();
  // rtps_time counts nanoseconds here, so 2500000000 splits into sec 2 and nanosec 500000000.
  current_time->sec = int32_t(now / 1000000000u);
  current_time->nanosec = uint32_t(now % 1000000000u);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DomainParticipant_get_name(dds_DomainParticipant *self, char *name) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  // The copy is bounded by PARTICIPANT_NAME_MAX and not by the caller's buffer, whose size is
  // unknown, so that buffer must have room for PARTICIPANT_NAME_MAX characters.
  korvo::dcps::copy_text(name, PARTICIPANT_NAME_MAX, self->name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DomainParticipant_set_name(dds_DomainParticipant *self, const char *name) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(self->name, PARTICIPANT_NAME_MAX, name);
  return dds_RETCODE_OK;
}

// The default record belongs to the process, not to self: the participant is only checked, and the
// new default is seen through every other participant as well.
dds_ReturnCode_t dds_DomainParticipant_set_default_publisher_qos(dds_DomainParticipant *self,
                                                                 const dds_PublisherQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // Without this exit, passing the default record itself would finalize it and then copy from what
  // had just been released.
  if (qos == &dds_PUBLISHER_QOS_DEFAULT) return dds_RETCODE_OK;
  dds_PublisherQos_finalize(&dds_PUBLISHER_QOS_DEFAULT);
  return dds_PublisherQos_copy(&dds_PUBLISHER_QOS_DEFAULT, qos);
}

dds_ReturnCode_t dds_DomainParticipant_get_default_publisher_qos(dds_DomainParticipant *self, dds_PublisherQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // Copies the shared record into the caller's, so later edits to qos do not alter the default.
  return dds_PublisherQos_copy(qos, &dds_PUBLISHER_QOS_DEFAULT);
}

dds_ReturnCode_t dds_DomainParticipant_set_default_subscriber_qos(dds_DomainParticipant *self,
                                                                  const dds_SubscriberQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // As for publishers, the default must not be finalized while it is also the source of the copy.
  if (qos == &dds_SUBSCRIBER_QOS_DEFAULT) return dds_RETCODE_OK;
  dds_SubscriberQos_finalize(&dds_SUBSCRIBER_QOS_DEFAULT);
  return dds_SubscriberQos_copy(&dds_SUBSCRIBER_QOS_DEFAULT, qos);
}

dds_ReturnCode_t dds_DomainParticipant_get_default_subscriber_qos(dds_DomainParticipant *self, dds_SubscriberQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  return dds_SubscriberQos_copy(qos, &dds_SUBSCRIBER_QOS_DEFAULT);
}

// Checks the whole record before touching the process-wide default, so a rejected QoS leaves the
// old default in force. Malformed values return ERROR, while values that contradict each other
// return INCONSISTENT_POLICY.
dds_ReturnCode_t dds_DomainParticipant_set_default_topic_qos(dds_DomainParticipant *self, const dds_TopicQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  if (!duration_valid(qos->reliability.max_blocking_time)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid policy: reliability.max_blocking_time");
    return dds_RETCODE_ERROR;
  }
  // Both limits are normalized before they are compared. With max_samples 100 and
  // max_samples_per_instance -1, the second becomes 65536, which exceeds 100, so the pair is
  // rejected; with both at -1 they are equal and pass.
  const int32_t max_samples = limit_or_max(qos->resource_limits.max_samples);
  const int32_t per_instance = limit_or_max(qos->resource_limits.max_samples_per_instance);
  if (per_instance > max_samples) {
    DOMAIN_LOG(
        GLOG_LEVEL_ERROR,
        "Participant Inconsistent policy: resource_limits.max_samples, resource_limits.max_samples_per_instance");
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  // Depth matters only for KEEP_LAST, so other history kinds skip this check. A depth of 10 with 5
  // samples per instance is refused, because an instance could not hold the history it promises.
  if (qos->history.kind == dds_KEEP_LAST_HISTORY_QOS && limit_or_max(qos->history.depth) > per_instance) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "Participant Inconsistent policy: history.depth, resource_limits.max_samples_per_instance");
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  if (qos->deadline.period.sec < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid policy: deadline_qos");
    return dds_RETCODE_ERROR;
  }
  if (qos->transport_priority.value < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid policy: transport_priority.value");
    return dds_RETCODE_ERROR;
  }
  // Reached only after validation, so passing the default record itself still has its values
  // checked before this returns without copying.
  if (qos == &dds_TOPIC_QOS_DEFAULT) return dds_RETCODE_OK;
  dds_TopicQos_finalize(&dds_TOPIC_QOS_DEFAULT);
  return dds_TopicQos_copy(&dds_TOPIC_QOS_DEFAULT, qos);
}

dds_ReturnCode_t dds_DomainParticipant_get_default_topic_qos(dds_DomainParticipant *self, dds_TopicQos *qos) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  return dds_TopicQos_copy(qos, &dds_TOPIC_QOS_DEFAULT);
}

// The caller owns the returned string and releases it with arch_free, as the printing variant
// below does. The JSON is built inside guard, with nullptr as the fallback result.
char *dds_DomainParticipantQos_dump_as_string(const dds_DomainParticipantQos *qos) {
  if (!present(qos, "qos")) return nullptr;
  return korvo::guard<char *>(
      nullptr, [qos] { return arch_strdup(korvo::json::to_pretty(DomainParticipantQos_dump(qos)).c_str()); });
}

void dds_DomainParticipantQos_dump(const dds_DomainParticipantQos *qos) {
  char *text = dds_DomainParticipantQos_dump_as_string(qos);
  // Covers both a null qos and a string that could not be built; nothing is printed in either
  // case.
  if (text == nullptr) return;
  std::printf("%s\n", text);
  arch_free(text);
}

void *dds_DomainParticipant_get_static_discovery_handle(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (!present(self, "self")) return nullptr;
  return self->static_discovery;
}

}  // extern "C"

// Queues the application's network-changed callback on the callback engine instead of calling it
// here. With no callback installed there is nothing to deliver, and that counts as success; false
// means that the notification could not be prepared or queued.
bool DomainParticipant_invoke_network_changed(dds_DomainParticipant *participant, const char *name,
                                              const char *address) {
  if (participant == nullptr || participant->on_network_changed == nullptr) return true;
  // The name and address are copied to the heap because the event may be handled after this
  // function has returned and the caller's strings are gone.
  auto *change = static_cast<DomainParticipantNetworkChange *>(std::calloc(1, sizeof(DomainParticipantNetworkChange)));
  if (change == nullptr) return false;
  korvo::dcps::copy_text(change->name, sizeof change->name, name);
  korvo::dcps::copy_text(change->address, sizeof change->address, address);
  // The queued event carries a bare participant pointer, so it needs a reference of its own. If
  // none can be had, the change record has no receiver and is freed here.
  if (EntityRef_acquire(&participant->entity.ref) == nullptr) {
    std::free(change);
    return false;
  }
  // The delay is 0, and the three arguments are the callback, the participant and the change
  // record. The callback pointer is read now, so replacing on_network_changed later does not
  // affect an event already queued.
  return korvo_event_add3(participant->callback_engine, PARTICIPANT_EVENT_NETWORK_CHANGED, 0,
                          uint64_t(reinterpret_cast<uintptr_t>(participant->on_network_changed)),
                          uint64_t(reinterpret_cast<uintptr_t>(participant)),
                          uint64_t(reinterpret_cast<uintptr_t>(change)), DomainParticipant_cancel_application_event);
}

korvo::json::Value DomainParticipantQos_dump(const dds_DomainParticipantQos *qos) {
  korvo::json::Value out = korvo::json::Value::object();
  out["entity_factory.autoenable_created_entities"] = qos->entity_factory.autoenable_created_entities != 0;
  // Two hex digits per byte at the largest permitted size, plus the terminator.
  char hex[2 * DDS_QOS_DATA_MAX + 1];
  // Keeps the size within both the data array and the hex buffer: a negative size becomes 0 and
  // one above DDS_QOS_DATA_MAX is cut to it.
  const size_t size = static_cast<size_t>(std::clamp(qos->user_data.size, 0, DDS_QOS_DATA_MAX));
  out["user_data"] = arch_hexstring(qos->user_data.value, size, hex);
  return out;
}

korvo::json::Value DomainParticipant_dump(const dds_DomainParticipant *participant) {
  using korvo::json::Value;
  if (participant == nullptr) return Value(nullptr);
  // The dump changes no settings, but locking the mutexes and calling the helpers needs a
  // non-const participant.
  auto *p = const_cast<dds_DomainParticipant *>(participant);
  Value dump = Value::object();
  dump["TYPE"] = "DomainParticipant";
  dump["qos"] = DomainParticipantQos_dump(&p->qos);
  dump["is_enabled"] = DomainParticipant_is_enabled(p);
  // Twelve prefix bytes at two digits each, plus a terminator, make 25.
  char prefix[25];
  // Each call writes two digits and a terminator that the next call overwrites. The last one, at i
  // = 11, starts at offset 22 and puts the final terminator at offset 24.
  for (int i = 0; i < 12; ++i) std::snprintf(prefix + 2 * i, 3, "%02x", p->rtps.guid_prefix[i]);
  dump["guidPrefix"] = prefix;
  dump["domainId"] = p->domain_id;
  dump["participantId"] = p->participant_id;
  // An engine may be absent or have no thread yet; both count as not running, and the thread is
  // queried only when there is one.
  const auto running = [](korvo_event *engine) {
    return engine != nullptr && engine->thread.load() != nullptr && arch_thread_is_running(engine->thread.load());
  };
  korvo::json::set_path(dump, "engine.event", running(p->event_engine));
  korvo::json::set_path(dump, "engine.callback", running(p->callback_engine));
  dump["proxies"] = Value::array();
  Value topics = Value::array();
  {
    // The block ends before the publisher list is locked, so this function holds only one of its
    // table locks at a time.
    korvo::MutexGuard guard(&p->topic_mutex);
    pn_iterator it;
    pn_map_view *values = p->topics->value_view;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it))
      topics.push_back(Topic_dump(static_cast<dds_Topic *>(values->iterator->next(&it))));
  }
  dump["topics"] = std::move(topics);
  Value publishers = Value::array();
  // The publisher's JSON is built while the list is locked, so no publisher can be unlinked
  // between being found and being dumped.
  each<dds_Publisher>(&p->publisher_mutex, p->publishers, [&](dds_Publisher *pub) {
    publishers.push_back(Publisher_dump(pub));
    return true;
  });
  dump["publishers"] = std::move(publishers);
  Value subscribers = Value::array();
  each<dds_Subscriber>(&p->subscriber_mutex, p->subscribers, [&](dds_Subscriber *sub) {
    subscribers.push_back(Subscriber_dump(sub));
    return true;
  });
  dump["subscribers"] = std::move(subscribers);
  return dump;
}

// The second argument is ignored. guard is given 0 as its fallback, so a caller should take 0 to
// mean that no announcement was written.
extern "C" uint32_t DomainParticipant_get_serialized_pdp_be(dds_DomainParticipant *self, void * /*unused*/,
                                                            uint8_t *buffer, uint32_t capacity) {
  return korvo::guard(uint32_t{0}, [&] { return Spdp_get_serialized_pdp_be(self, buffer, capacity); });
}
