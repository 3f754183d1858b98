// The exported publisher calls: writer creation and deletion, QoS, listener,
// enabling, the default writer QoS and the queries.
#include <korvodds/arch.h>
#include <korvodds/export.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dcps_text.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "entity_live.h"
#include "entity_snapshot.h"
#include "participant.h"
#include "publisher.h"
#include "qos.h"
#include "rtps_time.h"
#include "topic.h"
#include "json_dump.h"

namespace {

// Implements the exported calls on a publisher and the JSON dumps of it and its QoS. Checks on
// handles and arguments come before the work, and work that creates, deletes or copies largely
// runs inside korvo::guard with a fallback answer. The writer creation variants all end in
// create_writer, which fills one DataWriterCreateDesc. Writers are reached through
// Publisher_with_writers, which holds the table lock during the walk, and the QoS is read and
// replaced through Group_read_qos and Group_swap_qos. A QoS change that can affect matching ends
// in Publisher_rematch.
constexpr int32_t UNLIMITED_AS = 65536;

// Returns from the enclosing function, or from the enclosing lambda when used in one. The argument
// is stringised, so the log names the parameter exactly as it is spelled at the call.
#define PUBLISHER_NULL_CHECK(arg, result)                               \
  do {                                                                  \
    if ((arg) == nullptr) {                                             \
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Null pointer: %s", #arg); \
      return result;                                                    \
    }                                                                   \
  } while (0)

// Turns a negative limit, meaning unlimited, into a large number so that two limits compare as
// plain integers: -1 becomes 65536, which is above 100, while 100 and 0 stay as they are.
int32_t effective(int32_t limit) {
  return limit < 0 ? UNLIMITED_AS : limit;
}

// Position counts: A,B and B,A are different, so a mere reordering is treated as a change. A null
// name equals an empty one, and strcmp never sees a null pointer.
bool partitions_equal(const dds_StringSeq *a, const dds_StringSeq *b) {
  const uint32_t n = dds_StringSeq_length(a);
  if (n != dds_StringSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const char *x = dds_StringSeq_get(a, i);
    const char *y = dds_StringSeq_get(b, i);
    if (std::strcmp(x != nullptr ? x : "", y != nullptr ? y : "") != 0) return false;
  }
  return true;
}

bool presentation_equal(const dds_PresentationQosPolicy &a, const dds_PresentationQosPolicy &b) {
  return a.access_scope == b.access_scope && a.coherent_access == b.coherent_access &&
         a.ordered_access == b.ordered_access;
}

// The size is clamped so that a negative or oversized value cannot make memcmp read outside the
// array. Sizes are compared first, so the length taken from a also fits b; bytes beyond the size
// are ignored.
bool group_data_equal(const dds_GroupDataQosPolicy &a, const dds_GroupDataQosPolicy &b) {
  const int32_t size = std::clamp(a.size, 0, DDS_QOS_DATA_MAX);
  return a.size == b.size && std::memcmp(a.value, b.value, static_cast<size_t>(size)) == 0;
}

// The common end of the creation calls. Checks go from cheap to deep: null, then live handles,
// then the topic's class and participant, since the later ones read through the pointers the
// earlier ones have vetted.
dds_DataWriter *create_writer(dds_Publisher *self, dds_Topic *a_topic, const dds_DataWriterQos *qos,
                              const dds_DataWriterListener *listener, dds_StatusMask mask,
                              const dds_StringProperty *props) {
  PUBLISHER_NULL_CHECK(self, nullptr);
  PUBLISHER_NULL_CHECK(a_topic, nullptr);
  PUBLISHER_NULL_CHECK(qos, nullptr);
  if (!korvo::dcps::live(self, ENTITY_CLASS_PUBLISHER, "Publisher", "self") ||
      !TopicDescription_live(a_topic, "Publisher", "a_topic"))
    return nullptr;
  auto *topic = reinterpret_cast<dds_TopicDescription *>(a_topic);
  // Checked before the participant callback below is called through the record, because the cast
  // above proves nothing about what the caller passed.
  if (topic->header.class_id != ENTITY_CLASS_TOPIC_DESCRIPTION) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Invalid parameter: a_topic");
    return nullptr;
  }
  // A writer and its topic must share one participant, compared by address.
  if (topic->participant(topic) != self->participant) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Illegal association: a_topic->participant != self->participant");
    return nullptr;
  }

  // Zero initialised: entity_id 0 means that no id has been chosen yet, and static_entry stays
  // empty unless the participant fills it below.
  DataWriterCreateDesc desc{};
  desc.publisher = self;
  desc.topic = topic;
  desc.qos = qos;
  desc.listener = listener;
  desc.mask = mask;
  desc.announce = true;
  desc.props = props;
  if (props != nullptr && dds_StringProperty_contains(props, "dcps.datawriter.entityid") != 0) {
    // The value slot carries the entity id itself, not text.
    desc.entity_id =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dds_StringProperty_get(props, "dcps.datawriter.entityid")));
  }
  // An id from the properties wins. Without one, or with an explicit 0, the participant is asked
  // for a statically configured id and may fill static_entry along with it.
  if (desc.entity_id == 0)
    desc.entity_id = DomainParticipant_take_static_writer_id(self->participant, self, topic, qos, &desc.static_entry);

  dds_DataWriter *writer = DataWriter_create_w_desc(&desc);
  if (writer == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher Cannot create DataWriter");
    return nullptr;
  }
  // Another thread's set_qos may be replacing the QoS meanwhile.
  const bool autoenable = Group_read_qos(
      self, [](const dds_PublisherQos &group) { return group.entity_factory.autoenable_created_entities != 0; });
  // With the publisher still disabled the writer is returned disabled, and dds_Publisher_enable
  // picks it up from the table later. The result of enabling is not passed on: the caller gets the
  // writer either way.
  if (self->enabled.load() && autoenable) dds_DataWriter_enable(writer);
  return writer;
}

}  // namespace

extern "C" {

dds_DataWriter *dds_Publisher_create_datawriter_w_props(dds_Publisher *self, dds_Topic *a_topic,
                                                        const dds_DataWriterQos *qos,
                                                        const dds_DataWriterListener *listener, dds_StatusMask mask,
                                                        const struct dds_StringProperty *props) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  return korvo::guard<dds_DataWriter *>(nullptr,
                                        [&] { return create_writer(self, a_topic, qos, listener, mask, props); });
}

dds_DataWriter *dds_Publisher_create_datawriter(dds_Publisher *self, dds_Topic *a_topic, const dds_DataWriterQos *qos,
                                                const dds_DataWriterListener *listener, dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  return dds_Publisher_create_datawriter_w_props(self, a_topic, qos, listener, mask, nullptr);
}

// Carries the number in the pointer slot of a property: 0x103 becomes the pointer value 0x103,
// which create_writer casts back without dereferencing it. The value must therefore not be read as
// text. The second, zeroed element ends the list, and the array lives only for this call.
dds_DataWriter *dds_Publisher_create_datawriter2(dds_Publisher *self, uint32_t entity_id, dds_Topic *a_topic,
                                                 const dds_DataWriterQos *qos, const dds_DataWriterListener *listener,
                                                 dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  dds_StringProperty props[2] = {};
  props[0].name = const_cast<char *>("dcps.datawriter.entityid");
  props[0].value = reinterpret_cast<char *>(static_cast<uintptr_t>(entity_id));
  return dds_Publisher_create_datawriter_w_props(self, a_topic, qos, listener, mask, props);
}

dds_DataWriter *dds_Publisher_create_datawriter_w_profile(dds_Publisher *self, dds_Topic *a_topic,
                                                          const char *profile_name,
                                                          const dds_DataWriterListener *listener, dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  return korvo::guard<dds_DataWriter *>(nullptr, [&]() -> dds_DataWriter * {
    PUBLISHER_NULL_CHECK(self, nullptr);
    dds_DataWriterQos qos{};
    // The QoS is finalized on failure too, since the lookup may have filled part of it before
    // giving up.
    if (dds_DomainParticipantFactory_get_datawriter_qos_from_profile(profile_name, &qos) != dds_RETCODE_OK) {
      dds_DataWriterQos_finalize(&qos);
      return nullptr;
    }
    dds_DataWriter *writer = dds_Publisher_create_datawriter(self, a_topic, &qos, listener, mask);
    dds_DataWriterQos_finalize(&qos);
    return writer;
  });
}

// Both handles must be live before a_datawriter->publisher is read. ALREADY_DELETED is also the
// answer when DataWriter_delete itself reports false, for example because another thread came
// first.
dds_ReturnCode_t dds_Publisher_delete_datawriter(dds_Publisher *self, dds_DataWriter *a_datawriter) {
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(a_datawriter, dds_RETCODE_ERROR);
  if (!korvo::dcps::live(self, ENTITY_CLASS_PUBLISHER, "Publisher", "self") ||
      !korvo::dcps::live(a_datawriter, ENTITY_CLASS_DATAWRITER, "Publisher", "a_datawriter"))
    return dds_RETCODE_ALREADY_DELETED;
  if (a_datawriter->publisher != self) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Illegal association: a_datawriter->publisher != self");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  return korvo::guard(dds_RETCODE_ERROR,
                      [&] { return DataWriter_delete(a_datawriter) ? dds_RETCODE_OK : dds_RETCODE_ALREADY_DELETED; });
}

// Compares at most 256 characters of the topic name. With several writers on one topic the first
// in table order is returned, and no reference is taken for the caller.
dds_DataWriter *dds_Publisher_lookup_datawriter(dds_Publisher *self, const char *topic_name) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  PUBLISHER_NULL_CHECK(self, nullptr);
  PUBLISHER_NULL_CHECK(topic_name, nullptr);
  return Publisher_with_writers(self, [topic_name](const auto &writers) -> dds_DataWriter * {
    for (auto &[id, writer] : writers) {
      if (std::strncmp(writer->topic->name(writer->topic), topic_name, 256) == 0) return dcps_of(writer);
    }
    return nullptr;
  });
}

// Empties the publisher but leaves it alive and registered, so new writers can be created in it
// afterwards.
dds_ReturnCode_t dds_Publisher_delete_contained_entities(dds_Publisher *self) {
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  if (!korvo::dcps::live(self, ENTITY_CLASS_PUBLISHER, "Publisher", "self")) return dds_RETCODE_ALREADY_DELETED;
  return korvo::guard<dds_ReturnCode_t>(dds_RETCODE_ERROR, [&]() -> dds_ReturnCode_t {
    Publisher_delete_writers(self);
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t dds_Publisher_set_qos(dds_Publisher *self, const dds_PublisherQos *qos) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(qos, dds_RETCODE_ERROR);
  return korvo::guard<dds_ReturnCode_t>(dds_RETCODE_ERROR, [&]() -> dds_ReturnCode_t {
    // Held from the comparisons to the end of the re-matching, so two concurrent changes cannot
    // interleave. It also lets the code below read self->qos directly, as the swap happens under
    // this same lock.
    std::lock_guard<std::mutex> serial(self->set_qos_lock);
    // The copy is made first, so a failed copy leaves the stored QoS whole.
    const bool creation = self->qos.partition.name == nullptr;
    // A null partition name marks the first call, made by Publisher_create, when every policy may
    // still be chosen freely. Later calls may not alter the presentation.
    if (!creation) {
      if (!presentation_equal(self->qos.presentation, qos->presentation)) {
        DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Immutable policy: presentation");
        return dds_RETCODE_IMMUTABLE_POLICY;
      }
      // Partitions are frozen only when the participant has a security handle and the publisher
      // has at least one writer. In other cases a partition change is accepted and leads to a new
      // matching.
      const bool has_writers = Publisher_with_writers(self, [](const auto &writers) { return !writers.empty(); });
      if (self->participant->rtps.security_handle != nullptr && has_writers &&
          !partitions_equal(self->qos.partition.name, qos->partition.name)) {
        DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Immutable policy: partition");
        return dds_RETCODE_IMMUTABLE_POLICY;
      }
    }
    // Worked out before the swap, while the old values are still there to compare with.
    // Presentation is missing from the list because a later call that changes it has already been
    // refused.
    const bool changed =
        creation || !group_data_equal(self->qos.group_data, qos->group_data) ||
        self->qos.entity_factory.autoenable_created_entities != qos->entity_factory.autoenable_created_entities ||
        !partitions_equal(self->qos.partition.name, qos->partition.name);
    // Handed its own stored QoS, the publisher has nothing to copy or replace.
    if (&self->qos == qos) return dds_RETCODE_OK;
    dds_PublisherQos copy{};
    dds_ReturnCode_t rc = dds_PublisherQos_copy(&copy, qos);
    if (rc != dds_RETCODE_OK) {
      dds_PublisherQos_finalize(&copy);
      return rc;
    }
    // Matching and announcing on other threads read the partition names.
    Group_swap_qos(self, &copy);
    dds_PublisherQos_finalize(&copy);  // now the replaced QoS
    // On the first call there are no writers to match, and an equal QoS cannot alter a match. A
    // change of group data or of autoenable alone does go on to the re-matching, since writers are
    // announced again there.
    if (creation || !changed) return dds_RETCODE_OK;
    // Partitions decide matches: every writer is announced and matched again.
    Publisher_rematch(self);
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t dds_Publisher_get_qos(dds_Publisher *self, dds_PublisherQos *qos) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(qos, dds_RETCODE_ERROR);
  // The copy is made inside the read, so a set_qos on another thread cannot replace the partition
  // names halfway through.
  return Group_read_qos(self, [qos](const dds_PublisherQos &group) { return dds_PublisherQos_copy(qos, &group); });
}

// The listener structure is copied, so the caller's may go out of scope; null stores an empty one.
// It must be stored before the writers are told, because they resolve their callbacks anew from
// these fields. During creation the table is still empty and that walk does nothing.
dds_ReturnCode_t dds_Publisher_set_listener(dds_Publisher *self, const dds_PublisherListener *listener,
                                            dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  self->listener = listener != nullptr ? *listener : dds_PublisherListener{};
  self->listener_mask = mask;
  Publisher_update_available_listener(self);
  return dds_RETCODE_OK;
}

// An empty listener is returned for a null or deleted publisher, which looks the same as one that
// was never set.
dds_PublisherListener dds_Publisher_get_listener(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return {};
  if (self == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Null pointer: self");
    return dds_PublisherListener{};
  }
  return self->listener;
}

void *dds_Publisher_get_listener_context(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  return self->listener_context;
}

// Returns the context it replaces. The context is kept apart from the listener, so
// dds_Publisher_set_listener leaves it as it is.
void *dds_Publisher_set_listener_context(dds_Publisher *self, void *context) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  return std::exchange(self->listener_context, context);
}

dds_ReturnCode_t dds_Publisher_enable(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  // Tested before the flag is touched, so a refused call leaves the publisher disabled and can
  // simply be repeated once the participant is enabled.
  if (!DomainParticipant_is_enabled(self->participant)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher Participant is not enabled");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // The exchange lets one caller through to the walk; a repeated or concurrent call finds true and
  // gets OK with a warning.
  if (self->enabled.exchange(true)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher Already enabled");
    return dds_RETCODE_OK;
  }
  // The flag is set before this walk, so a writer being created meanwhile can see it in
  // create_writer. The walk does not look at autoenable_created_entities: writers already in the
  // table are enabled regardless.
  Publisher_with_writers(self, [](const auto &writers) {
    for (auto &[id, writer] : writers) dds_DataWriter_enable(dcps_of(writer));
  });
  return dds_RETCODE_OK;
}

// The condition belongs to the publisher and is freed in Publisher_free, so the pointer must not
// be used beyond the publisher's life.
dds_StatusCondition *dds_Publisher_get_statuscondition(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  PUBLISHER_NULL_CHECK(self, nullptr);
  return self->statuscondition;
}

dds_StatusMask dds_Publisher_get_status_changes(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return 0;
  PUBLISHER_NULL_CHECK(self, 0);
  return 0;
}

// The handle is the record's address, so it is unique only among entities alive at the same time.
dds_InstanceHandle_t dds_Publisher_get_instance_handle(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_HANDLE_NIL;
  PUBLISHER_NULL_CHECK(self, 0);
  return reinterpret_cast<dds_InstanceHandle_t>(self);
}

dds_ReturnCode_t dds_Publisher_suspend_publications(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  self->suspended.store(true);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Publisher_resume_publications(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  // A flag, not a counter: after two suspends a single resume ends the suspension, and a second
  // resume gets PRECONDITION_NOT_MET.
  return self->suspended.exchange(false) ? dds_RETCODE_OK : dds_RETCODE_PRECONDITION_NOT_MET;
}

dds_ReturnCode_t dds_Publisher_begin_coherent_changes(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  return dds_RETCODE_ERROR;
}

dds_ReturnCode_t dds_Publisher_end_coherent_changes(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  return dds_RETCODE_ERROR;
}

// Asks the writers one after another against a single deadline, so max_wait bounds the wait for
// the whole publisher and not for each writer. The table lock is held throughout, which keeps the
// set of writers fixed until the answer.
dds_ReturnCode_t dds_Publisher_wait_for_acknowledgments(dds_Publisher *self, const dds_Duration_t *max_wait) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(max_wait, dds_RETCODE_ERROR);
  if (!dds_Duration_is_valid(max_wait)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Invalid parameter: max_wait");
    return dds_RETCODE_ERROR;
  }
  if (!self->enabled.load()) return dds_RETCODE_NOT_ENABLED;
  return Publisher_with_writers(self, [max_wait](const auto &writers) -> dds_ReturnCode_t {
    const rtps_Time wait = rtps_dds_duration_to_time(max_wait);
    const rtps_Time start = rtps_time();
    // Compares before adding so that the sum cannot overflow. If infinite were 1000 and start 900,
    // a wait of 200 exceeds the 100 left and becomes infinite, while a wait of 50 gives 950.
    const rtps_Time deadline = wait > RTPS_TIME_INFINITE - start ? RTPS_TIME_INFINITE : start + wait;
    // A writer past the deadline is still asked, with nothing left to wait:
    // one whose readers all acknowledged is no reason for a time-out, however
    // long the writers before it took (or the thread was preempted).
    for (auto &[id, writer] : writers) {
      const rtps_Time now = rtps_time();
      dds_Duration_t remaining;
      // With a wait of 100 ms, a first writer that takes 70 leaves 30 for the second; once the
      // deadline has passed the value is 0 rather than negative. An infinite deadline is passed on
      // undiminished.
      rtps_time_to_dds_duration(deadline == RTPS_TIME_INFINITE ? RTPS_TIME_INFINITE
                                : now >= deadline              ? 0
                                                               : deadline - now,
                                &remaining);
      const dds_ReturnCode_t rc = dds_DataWriter_wait_for_acknowledgments(dcps_of(writer), &remaining);
      // A writer that is not enabled is skipped. The first other failure, a time-out included,
      // ends the walk, and the writers after it are not asked.
      if (rc != dds_RETCODE_OK && rc != dds_RETCODE_NOT_ENABLED) return rc;
    }
    return dds_RETCODE_OK;
  });
}

dds_DomainParticipant *dds_Publisher_get_participant(dds_Publisher *self) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  PUBLISHER_NULL_CHECK(self, nullptr);
  return dcps_of(self->participant);
}

// Checks the QoS completely before changing anything. The result goes into the global
// dds_DATAWRITER_QOS_DEFAULT, so it is not confined to this publisher: self serves only for the
// handle checks.
dds_ReturnCode_t dds_Publisher_set_default_datawriter_qos(dds_Publisher *self, const dds_DataWriterQos *qos) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(qos, dds_RETCODE_ERROR);
  if (!dds_Duration_is_valid(&qos->reliability.max_blocking_time)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Invalid policy: reliability.max_blocking_time");
    return dds_RETCODE_ERROR;
  }
  // With max_samples 100 and max_samples_per_instance -1 the comparison is 65536 > 100 and the QoS
  // is refused; swapped round, 100 > 65536 is false and it passes.
  if (effective(qos->resource_limits.max_samples_per_instance) > effective(qos->resource_limits.max_samples)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "Publisher Inconsistent policy: resource_limits.max_samples, resource_limits.max_samples_per_instance");
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  // The depth matters only for KEEP_LAST. Together with the check above this keeps depth <=
  // max_samples_per_instance <= max_samples: depth 10 with 5 per instance is refused, depth 5 with
  // an unlimited count passes.
  if (qos->history.kind == dds_KEEP_LAST_HISTORY_QOS &&
      effective(qos->history.depth) > effective(qos->resource_limits.max_samples_per_instance)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "Publisher Inconsistent policy: history.depth, resource_limits.max_samples_per_instance");
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  if (qos->deadline.period.sec < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Invalid policy: deadline_qos");
    return dds_RETCODE_ERROR;
  }
  if (qos->ownership_strength.value < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Invalid policy: ownership_strength.value");
    return dds_RETCODE_ERROR;
  }
  if (qos->transport_priority.value < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Inconsistent policy: transport_priority.value");
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  if (qos->data_representation.value == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Publisher Invalid policy: data_representation.value");
    return dds_RETCODE_ERROR;
  }
  return korvo::guard<dds_ReturnCode_t>(dds_RETCODE_ERROR, [&]() -> dds_ReturnCode_t {
    // Given the default itself there is nothing to copy; copying first and
    // replacing afterwards never frees what is being copied.
    if (qos != &dds_DATAWRITER_QOS_DEFAULT) {
      dds_DataWriterQos copy{};
      const dds_ReturnCode_t rc = dds_DataWriterQos_copy(&copy, qos);
      if (rc != dds_RETCODE_OK) {
        dds_DataWriterQos_finalize(&copy);
        return rc;
      }
      dds_DataWriterQos_finalize(&dds_DATAWRITER_QOS_DEFAULT);
      // A plain assignment that hands the sequences owned by the copy to the default, so the copy
      // must not be finalized after it.
      dds_DATAWRITER_QOS_DEFAULT = copy;
    }
    // Reached with such a depth under KEEP_ALL, where the depth was not checked, or under
    // KEEP_LAST when the limits are as large: depth 70000 with both limits at 80000 passes the
    // checks and is stored as -1. Exactly 65536 stays.
    if (dds_DATAWRITER_QOS_DEFAULT.history.depth > UNLIMITED_AS) {
      DOMAIN_LOG(GLOG_LEVEL_WARN,
                 "Publisher history.depth is exceeds the maximum allowed, history.depth is set as "
                 "dds_LENGTH_UNLIMITED");
      dds_DATAWRITER_QOS_DEFAULT.history.depth = -1;
    }
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t dds_Publisher_get_default_datawriter_qos(dds_Publisher *self, dds_DataWriterQos *qos) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(qos, dds_RETCODE_ERROR);
  return dds_DataWriterQos_copy(qos, &dds_DATAWRITER_QOS_DEFAULT);
}

// Overwrites the policies a topic and a writer share and leaves the writer's others, such as
// ownership_strength, as they were. The target must be an initialised QoS, because its old
// representation sequence is deleted here.
dds_ReturnCode_t dds_Publisher_copy_from_topic_qos(dds_Publisher *self, dds_DataWriterQos *a_datawriter_qos,
                                                   const dds_TopicQos *a_topic_qos) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  PUBLISHER_NULL_CHECK(self, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(a_datawriter_qos, dds_RETCODE_ERROR);
  PUBLISHER_NULL_CHECK(a_topic_qos, dds_RETCODE_ERROR);
  dds_DataWriterQos &w = *a_datawriter_qos;
  const dds_TopicQos &t = *a_topic_qos;
  w.durability = t.durability;
  w.durability_service = t.durability_service;
  w.deadline = t.deadline;
  w.latency_budget = t.latency_budget;
  w.liveliness = t.liveliness;
  w.reliability = t.reliability;
  w.destination_order = t.destination_order;
  w.history = t.history;
  w.resource_limits = t.resource_limits;
  w.transport_priority = t.transport_priority;
  w.lifespan = t.lifespan;
  w.ownership = t.ownership;
  // The representation is the one policy here that is copied as an owned sequence, so it is cloned
  // rather than assigned. If cloning fails the call returns ERROR with the other policies already
  // written and a null sequence, which dds_Publisher_set_default_datawriter_qos would refuse.
  dds_DataRepresentationIdSeq *clone = dds_DataRepresentationIdSeq_clone(t.data_representation.value);
  if (w.data_representation.value != nullptr) dds_DataRepresentationIdSeq_delete(w.data_representation.value);
  w.data_representation.value = clone;
  return clone == nullptr ? dds_RETCODE_ERROR : dds_RETCODE_OK;
}

// No length is passed, so the buffer must have room for the full 256 bytes of the name field.
dds_ReturnCode_t dds_Publisher_get_name(dds_Publisher *self, char *buffer) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || buffer == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(buffer, sizeof self->name, self->name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Publisher_set_name(dds_Publisher *self, const char *name) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(self->name, sizeof self->name, name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Publisher_get_contained_entities(dds_Publisher *self, dds_InstanceHandleSeq *seq) {
  if (korvo::dcps::deleted(self, "Publisher")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || seq == nullptr) return dds_RETCODE_ERROR;
  // Handles are appended and the sequence is not cleared first. If an addition fails, those added
  // before it stay in the sequence.
  return Publisher_with_writers(self, [seq](const auto &writers) -> dds_ReturnCode_t {
    for (auto &[id, writer] : writers) {
      if (dds_InstanceHandleSeq_add(seq, reinterpret_cast<dds_InstanceHandle_t>(writer)) == 0) return dds_RETCODE_ERROR;
    }
    return dds_RETCODE_OK;
  });
}

// Looks at the name of the writer itself, unlike dds_Publisher_lookup_datawriter, which goes by
// topic name. Among equal names the first in table order wins.
dds_DataWriter *dds_Publisher_get_contained_datawriter_by_name(dds_Publisher *self, const char *name) {
  if (korvo::dcps::deleted(self, "Publisher")) return nullptr;
  if (self == nullptr || name == nullptr) return nullptr;
  return Publisher_with_writers(self, [name](const auto &writers) -> dds_DataWriter * {
    for (auto &[id, writer] : writers) {
      if (std::strcmp(dcps_of(writer)->name, name) == 0) return dcps_of(writer);
    }
    return nullptr;
  });
}

// Collects the writers under the table lock and calls back after letting it go, so the callback
// may itself create or delete writers.
bool dds_Publisher_foreach_datawriters(dds_Publisher *self, bool (*callback)(dds_DataWriter *writer)) {
  if (self == nullptr || callback == nullptr) return false;
  return korvo::guard(false, [&] {
    korvo::dcps::EntitySnapshot<dds_DataWriter> writers;
    Publisher_with_writers(self, [&writers](const auto &table) {
      for (auto &[id, writer] : table) writers.keep(dcps_of(writer));
    });
    // Tells whether a snapshot entry is still in the table. The pointer is compared as well as the
    // id, so a different writer that has taken over the same entity id does not count as the old
    // one.
    const auto listed = [self](dds_DataWriter *writer) {
      return Publisher_with_writers(self, [writer](const auto &table) {
        const auto at = table.find(writer->entity_id);
        return at != table.end() && at->second == writer;
      });
    };
    return writers.each(listed, callback);
  });
}

// The text is duplicated because the string it comes from dies with the expression; the copy
// belongs to the caller.
char *dds_PublisherQos_dump_as_string(const dds_PublisherQos *qos) {
  PUBLISHER_NULL_CHECK(qos, nullptr);
  return korvo::guard<char *>(nullptr,
                              [&] { return arch_strdup(korvo::json::to_pretty(PublisherQos_dump(qos)).c_str()); });
}

}  // extern "C"

// ---- Dumps ----------------------------------------------------------------------

korvo::json::Value PublisherQos_dump(const dds_PublisherQos *qos) {
  korvo::json::Value out = korvo::json::Value::object();
  korvo::json::set_path(out, "presentation.access_scope", static_cast<int64_t>(qos->presentation.access_scope));
  korvo::json::set_path(out, "presentation.coherent_access", qos->presentation.coherent_access != 0);
  korvo::json::set_path(out, "presentation.ordered_access", qos->presentation.ordered_access != 0);
  korvo::json::Value names = korvo::json::Value::array();
  for (uint32_t i = 0; i < dds_StringSeq_length(qos->partition.name); ++i) {
    const char *name = dds_StringSeq_get(qos->partition.name, i);
    names.push_back(name != nullptr ? name : "");
  }
  korvo::json::set_path(out, "partition.name", std::move(names));
  // Two hex digits for each byte and one terminator: 3 bytes need 7 characters. The size is
  // clamped below so that the digits fit whatever the QoS claims.
  char hex[2 * DDS_QOS_DATA_MAX + 1];
  const size_t size = static_cast<size_t>(std::clamp(qos->group_data.size, 0, DDS_QOS_DATA_MAX));
  korvo::json::set_path(out, "group_data", arch_hexstring(qos->group_data.value, size, hex));
  korvo::json::set_path(out, "entity_factory.autoenable_created_entities",
                        qos->entity_factory.autoenable_created_entities != 0);
  return out;
}

// The QoS and the writers are read one after the other, each under its own protection, so the dump
// is not a single instant. DataWriter_dump runs with the table lock held, in keeping with the rule
// that this lock comes before a writer's own.
korvo::json::Value Publisher_dump(dds_Publisher *publisher) {
  korvo::json::Value out = korvo::json::Value::object();
  out["TYPE"] = "Publisher";
  out["entityId"] = publisher->entity_id;
  out["is_enabled"] = publisher->enabled.load();
  out["qos"] = Group_read_qos(publisher, [](const dds_PublisherQos &group) { return PublisherQos_dump(&group); });
  korvo::json::Value writers = korvo::json::Value::array();
  Publisher_with_writers(publisher, [&writers](const auto &table) {
    for (auto &[id, writer] : table) writers.push_back(DataWriter_dump(dcps_of(writer)));
  });
  out["datawriters"] = std::move(writers);
  return out;
}
