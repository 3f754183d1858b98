// The library's hidden QoS records (standard defaults, built-in endpoints,
// built-in topic templates), their start-up fill, the QoS comparisons and the
// release of a profile set.

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "qos.h"

// Holds the process-wide default QoS records, fills and releases them, and compares records of the
// same kind. qos_defaults_init first releases old sequences, then writes the standard values, and
// only then builds the built-in endpoint records, since most of those are copies of the exported
// writer and reader defaults. The table kEndpoints drives both the fill and the release of these
// endpoint records. The comparisons read their arguments without changing them, in a full and a
// request-offered form for endpoints. free_profile ends the life of a profile map together with
// the records in it.
dds_PublisherQos USER_PUBLISHER_QOS_STANDARD_DEFAULT;
dds_SubscriberQos USER_SUBSCRIBER_QOS_STANDARD_DEFAULT;
dds_DataWriterQos USER_DATAWRITER_QOS_STANDARD_DEFAULT;
dds_DataReaderQos USER_DATAREADER_QOS_STANDARD_DEFAULT;

// The built-in records are reached through kEndpoints. A record missing from that table would stay
// zeroed and would not be released.
dds_DataWriterQos BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT;
dds_DataReaderQos BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT;
dds_DataWriterQos BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT;
dds_DataReaderQos BUILTIN_PARTICIPANT_READER_QOS_DEFAULT;
dds_DataWriterQos BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT;
dds_DataReaderQos BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT;
dds_DataWriterQos BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT;
dds_DataReaderQos BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT;
dds_DataWriterQos BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER_QOS_DEFAULT;
dds_DataReaderQos BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER_QOS_DEFAULT;
dds_DataWriterQos BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER_QOS_DEFAULT;
dds_DataReaderQos BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER_QOS_DEFAULT;

namespace {

// How a built-in endpoint record departs from the writer or reader default it
// starts from. kKeep leaves the copied value.
constexpr uint32_t kKeep = 0xffffffffu;

// kCopyDefault clones the exported default as it stands at the time of the fill; kStandard writes
// the standard values anew and does not depend on the exported records.
enum class Start { kCopyDefault, kStandard };

// One row of differences. Durability and reliability may be kKeep, but history has no such case:
// fill_endpoint stores it unconditionally.
struct EndpointOverride {
  Start start;
  uint32_t durability;
  // True sets the liveliness lease duration to zero; false leaves the infinite one of the standard
  // values.
  bool zero_lease;
  uint32_t reliability;
  uint32_t history;  // KEEP_LAST takes depth 1; KEEP_ALL keeps the copied depth
};

// Builds the base record, then applies the overrides. Both ways of building overwrite the sequence
// pointers of `q`, so it must have been released before. The overrides are applied even when a
// list could not be allocated; the result reports the failure.
template <typename Q>
bool fill_endpoint(Q *q, const EndpointOverride &o) {
  bool ok;
  if (o.start == Start::kStandard) {
    if constexpr (std::is_same_v<Q, dds_DataWriterQos>)
      dds_DomainParticipantFactory_get_factory_default_datawriter_qos(q);
    else
      dds_DomainParticipantFactory_get_factory_default_datareader_qos(q);
    // Two pointers are enough to test, because the standard fill leaves either all four lists or
    // none.
    ok = q->data_representation.value != nullptr && q->data_tags.tags != nullptr;
  } else {
    // Needs the exported defaults to be filled already, since a copy fails when the source has no
    // representation list.
    if constexpr (std::is_same_v<Q, dds_DataWriterQos>)
      ok = dds_DataWriterQos_copy(q, &dds_DATAWRITER_QOS_DEFAULT) == dds_RETCODE_OK;
    else
      ok = dds_DataReaderQos_copy(q, &dds_DATAREADER_QOS_DEFAULT) == dds_RETCODE_OK;
  }
  if (o.durability != kKeep) q->durability.kind = o.durability;
  if (o.zero_lease) q->liveliness.lease_duration = {0, 0};
  if (o.reliability != kKeep) q->reliability.kind = o.reliability;
  q->history.kind = o.history;
  // The standard depth is -1. A KEEP_LAST row thus ends with depth 1, while a KEEP_ALL row keeps
  // the -1 it started with.
  if (o.history == dds_KEEP_LAST_HISTORY_QOS) q->history.depth = 1;
  return ok;
}

// The pointers refer to the global records above; the table owns nothing.
struct EndpointPair {
  dds_DataWriterQos *writer;
  EndpointOverride writer_override;
  dds_DataReaderQos *reader;
  EndpointOverride reader_override;
};

// Short names that keep each row of the table on one line.
constexpr uint32_t TL = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
constexpr uint32_t RELIABLE = dds_RELIABLE_RELIABILITY_QOS;
constexpr uint32_t BEST_EFFORT = dds_BEST_EFFORT_RELIABILITY_QOS;
constexpr uint32_t KEEP_LAST = dds_KEEP_LAST_HISTORY_QOS;
constexpr uint32_t KEEP_ALL = dds_KEEP_ALL_HISTORY_QOS;
constexpr Start COPY = Start::kCopyDefault;

// How long the built-in participant reader keeps a participant that left.
constexpr dds_Duration_t kParticipantPurgeDelay = {1, 0};

// In start-up order, writer before reader.
const EndpointPair kEndpoints[] = {
    {&BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT,
     {COPY, TL, false, kKeep, KEEP_LAST},
     &BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT,
     {COPY, TL, false, RELIABLE, KEEP_LAST}},
    // The reader keeps each participant's latest announcement only: peers
    // announce every few seconds for as long as they live.
    {&BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT,
     {COPY, TL, true, BEST_EFFORT, KEEP_ALL},
     &BUILTIN_PARTICIPANT_READER_QOS_DEFAULT,
     {COPY, TL, true, kKeep, KEEP_LAST}},
    {&BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT,
     {COPY, TL, true, kKeep, KEEP_ALL},
     &BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT,
     {COPY, TL, true, RELIABLE, KEEP_ALL}},
    {&BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT,
     {COPY, TL, true, kKeep, KEEP_ALL},
     &BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT,
     {COPY, TL, true, RELIABLE, KEEP_ALL}},
    {&BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER_QOS_DEFAULT,
     {COPY, TL, true, BEST_EFFORT, KEEP_ALL},
     &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER_QOS_DEFAULT,
     {COPY, TL, true, kKeep, KEEP_ALL}},
    {&BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER_QOS_DEFAULT,
     {Start::kStandard, kKeep, true, kKeep, KEEP_ALL},
     &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER_QOS_DEFAULT,
     {Start::kStandard, kKeep, true, RELIABLE, KEEP_ALL}},
};

// A lists-complete check after a standard fill (the fill itself cannot report).
bool has_lists(const dds_DataWriterQos &q) {
  // Tests all four lists that an endpoint record owns.
  return q.data_representation.value && q.property.value && q.property.binary_value && q.data_tags.tags;
}
bool has_lists(const dds_DataReaderQos &q) {
  return q.data_representation.value && q.property.value && q.property.binary_value && q.data_tags.tags;
}

bool same_duration(const dds_Duration_t &a, const dds_Duration_t &b) {
  return a.sec == b.sec && a.nanosec == b.nanosec;
}

// Compares only the bytes in use, so leftovers beyond `size` do not matter. With size 3 in both
// records, just the first three bytes of `value` count.
template <typename D>
bool same_data(const D &a, const D &b) {
  if (a.size != b.size) return false;
  // Sizes are equal at this point, and zero or a negative size means that there is nothing to
  // compare.
  if (a.size <= 0) return true;
  // Limits the read to the array, so a size larger than its capacity cannot run past the end.
  const size_t n = static_cast<size_t>(a.size) < sizeof a.value ? static_cast<size_t>(a.size) : sizeof a.value;
  return std::memcmp(a.value, b.value, n) == 0;
}

// Order matters: the names A, B and B, A count as different, although they hold the same
// partitions.
bool same_partitions(const dds_StringSeq *a, const dds_StringSeq *b) {
  // Also covers two null sequences.
  if (a == b) return true;
  const uint32_t n = dds_StringSeq_length(a);
  if (n != dds_StringSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const char *x = dds_StringSeq_get(a, i);
    const char *y = dds_StringSeq_get(b, i);
    // Skips identical pointers and two null names, so that strcmp below never receives a null.
    if (x == y) continue;
    if (x == nullptr || y == nullptr || std::strcmp(x, y) != 0) return false;
  }
  return true;
}

// Compared member by member, as is type consistency below, so padding bytes cannot influence the
// result. QosPolicy_equal refuses to compile for records with padding.
bool same_presentation(const dds_PresentationQosPolicy &a, const dds_PresentationQosPolicy &b) {
  return a.access_scope == b.access_scope && a.coherent_access == b.coherent_access &&
         a.ordered_access == b.ordered_access;
}

bool same_type_consistency(const dds_TypeConsistencyEnforcementQosPolicy &a,
                           const dds_TypeConsistencyEnforcementQosPolicy &b) {
  return a.kind == b.kind && a.ignore_sequence_bounds == b.ignore_sequence_bounds &&
         a.ignore_string_bounds == b.ignore_string_bounds && a.ignore_member_names == b.ignore_member_names &&
         a.prevent_type_widening == b.prevent_type_widening && a.force_type_validation == b.force_type_validation;
}

// The request-offered members both endpoint kinds have.
template <typename Q>
bool same_rxo_common(const Q &a, const Q &b) {
  // Tests equality, not compatibility: a reliable and a best-effort record differ here even where
  // the standard would let them match. Of reliability only the kind counts, so two records with
  // different blocking times are still equal; the full comparisons include that time.
  return a.durability.kind == b.durability.kind && same_duration(a.deadline.period, b.deadline.period) &&
         same_duration(a.latency_budget.duration, b.latency_budget.duration) &&
         a.liveliness.kind == b.liveliness.kind &&
         same_duration(a.liveliness.lease_duration, b.liveliness.lease_duration) &&
         a.reliability.kind == b.reliability.kind && a.destination_order.kind == b.destination_order.kind &&
         a.ownership.kind == b.ownership.kind &&
         DataRepresentationIds_equal(a.data_representation.value, b.data_representation.value);
}

template <typename Q>
bool group_equal(const Q *a, const Q *b) {
  // Two null records are equal, and a null never equals a given record. The other record
  // comparisons follow the same rule.
  if (a == nullptr || b == nullptr) return a == b;
  // The cheap fixed members come first and the partition names, which need a walk through strings,
  // come last.
  return same_presentation(a->presentation, b->presentation) && a->group_data.size == b->group_data.size &&
         a->entity_factory.autoenable_created_entities == b->entity_factory.autoenable_created_entities &&
         same_data(a->group_data, b->group_data) && same_partitions(a->partition.name, b->partition.name);
}

}  // namespace

// The ids are compared by position, so the same ids in a different order count as a difference.
bool DataRepresentationIds_equal(const dds_DataRepresentationIdSeq *a, const dds_DataRepresentationIdSeq *b) {
  if (a == b) return true;
  const uint32_t n = dds_DataRepresentationIdSeq_length(a);
  if (n != dds_DataRepresentationIdSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (dds_DataRepresentationIdSeq_get(a, i) != dds_DataRepresentationIdSeq_get(b, i)) return false;
  return true;
}

// The order of the steps matters: release, standard values, endpoint records, purge delays. Every
// step runs even after an allocation failure, and the result gathers all of them. Configuration
// overrides made earlier are lost and must be applied again.
bool qos_defaults_init() {
  // The fills below overwrite sequence pointers without deleting them, so a second run would leak
  // the old lists without this call.
  qos_defaults_release();
  dds_DomainParticipantFactory_get_factory_default_participant_qos(&dds_PARTICIPANT_QOS_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_topic_qos(&dds_TOPIC_QOS_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_publisher_qos(&dds_PUBLISHER_QOS_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_subscriber_qos(&dds_SUBSCRIBER_QOS_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&dds_DATAWRITER_QOS_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&dds_DATAREADER_QOS_DEFAULT);
  // Filled like the exported defaults but kept apart, so that later changes to those leave a
  // standard reference to compare with.
  dds_DomainParticipantFactory_get_factory_default_publisher_qos(&USER_PUBLISHER_QOS_STANDARD_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_subscriber_qos(&USER_SUBSCRIBER_QOS_STANDARD_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&USER_DATAWRITER_QOS_STANDARD_DEFAULT);
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&USER_DATAREADER_QOS_STANDARD_DEFAULT);
  // This record has no getter for its standard value, so its one flag is set directly.
  BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT.entity_factory.autoenable_created_entities = 1;

  // The getters report no failure, so the lists are checked here. For the participant one pointer
  // is enough: the binary list is made last, and a failure releases both.
  bool ok = dds_PARTICIPANT_QOS_DEFAULT.property.binary_value != nullptr &&
            dds_TOPIC_QOS_DEFAULT.data_representation.value != nullptr &&
            dds_PUBLISHER_QOS_DEFAULT.partition.name != nullptr &&
            dds_SUBSCRIBER_QOS_DEFAULT.partition.name != nullptr && has_lists(dds_DATAWRITER_QOS_DEFAULT) &&
            has_lists(dds_DATAREADER_QOS_DEFAULT) && USER_PUBLISHER_QOS_STANDARD_DEFAULT.partition.name &&
            USER_SUBSCRIBER_QOS_STANDARD_DEFAULT.partition.name && has_lists(USER_DATAWRITER_QOS_STANDARD_DEFAULT) &&
            has_lists(USER_DATAREADER_QOS_STANDARD_DEFAULT);
  for (const EndpointPair &p : kEndpoints) {
    // The call stands before `&& ok` on purpose. The other way round, the first failure would
    // short-circuit and leave the remaining records unfilled.
    ok = fill_endpoint(p.writer, p.writer_override) && ok;
    ok = fill_endpoint(p.reader, p.reader_override) && ok;
  }
  // Participants that left (disposed, or gone with their lease) leave the
  // built-in topic after a while whether or not the application read them:
  // joins and departures would otherwise pile up for the process's life.
  dds_ReaderDataLifecycleQosPolicy &lifecycle = BUILTIN_PARTICIPANT_READER_QOS_DEFAULT.reader_data_lifecycle;
  // Must follow the loop, which writes the whole reader record and would replace these delays with
  // the copied ones. Both become one second.
  lifecycle.autopurge_disposed_samples_delay = kParticipantPurgeDelay;
  lifecycle.autopurge_nowriter_samples_delay = kParticipantPurgeDelay;
  return ok;
}

// Finalizing nulls the sequences, so this may run before the first fill and again after a
// shutdown. The factory record is left out because it owns none. Fixed members keep their old
// values until the next fill.
void qos_defaults_release() {
  dds_DomainParticipantQos_finalize(&dds_PARTICIPANT_QOS_DEFAULT);
  dds_TopicQos_finalize(&dds_TOPIC_QOS_DEFAULT);
  dds_PublisherQos_finalize(&dds_PUBLISHER_QOS_DEFAULT);
  dds_SubscriberQos_finalize(&dds_SUBSCRIBER_QOS_DEFAULT);
  dds_DataWriterQos_finalize(&dds_DATAWRITER_QOS_DEFAULT);
  dds_DataReaderQos_finalize(&dds_DATAREADER_QOS_DEFAULT);
  dds_PublisherQos_finalize(&USER_PUBLISHER_QOS_STANDARD_DEFAULT);
  dds_SubscriberQos_finalize(&USER_SUBSCRIBER_QOS_STANDARD_DEFAULT);
  dds_DataWriterQos_finalize(&USER_DATAWRITER_QOS_STANDARD_DEFAULT);
  dds_DataReaderQos_finalize(&USER_DATAREADER_QOS_STANDARD_DEFAULT);
  // Walks the same table as the fill, so an endpoint added there is released without a change
  // here.
  for (const EndpointPair &p : kEndpoints) {
    dds_DataWriterQos_finalize(p.writer);
    dds_DataReaderQos_finalize(p.reader);
  }
}

bool PublisherQos_equal(const dds_PublisherQos *a, const dds_PublisherQos *b) {
  return group_equal(a, b);
}
bool SubscriberQos_equal(const dds_SubscriberQos *a, const dds_SubscriberQos *b) {
  return group_equal(a, b);
}

// Policies without padding are compared as raw bytes, including parts that the request-offered
// form skips, such as the blocking time, history and resource limits. A policy that gains padding
// stops compiling in QosPolicy_equal and then needs a member-wise helper.
bool DataWriterQos_equal(const dds_DataWriterQos *a, const dds_DataWriterQos *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return QosPolicy_equal(a->durability, b->durability) &&
         QosPolicy_equal(a->durability_service, b->durability_service) && QosPolicy_equal(a->deadline, b->deadline) &&
         QosPolicy_equal(a->latency_budget, b->latency_budget) && QosPolicy_equal(a->liveliness, b->liveliness) &&
         QosPolicy_equal(a->reliability, b->reliability) &&
         QosPolicy_equal(a->destination_order, b->destination_order) && QosPolicy_equal(a->history, b->history) &&
         QosPolicy_equal(a->resource_limits, b->resource_limits) &&
         QosPolicy_equal(a->transport_priority, b->transport_priority) && QosPolicy_equal(a->lifespan, b->lifespan) &&
         QosPolicy_equal(a->ownership, b->ownership) && QosPolicy_equal(a->ownership_strength, b->ownership_strength) &&
         QosPolicy_equal(a->writer_data_lifecycle, b->writer_data_lifecycle) && same_data(a->user_data, b->user_data) &&
         DataRepresentationIds_equal(a->data_representation.value, b->data_representation.value);
}

// Has the policies of the writer comparison except ownership strength and writer lifecycle, with
// topic_data in place of user_data.
bool TopicQos_equal(const dds_TopicQos *a, const dds_TopicQos *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return same_data(a->topic_data, b->topic_data) && QosPolicy_equal(a->durability, b->durability) &&
         QosPolicy_equal(a->durability_service, b->durability_service) && QosPolicy_equal(a->deadline, b->deadline) &&
         QosPolicy_equal(a->latency_budget, b->latency_budget) && QosPolicy_equal(a->liveliness, b->liveliness) &&
         QosPolicy_equal(a->reliability, b->reliability) &&
         QosPolicy_equal(a->destination_order, b->destination_order) && QosPolicy_equal(a->history, b->history) &&
         QosPolicy_equal(a->resource_limits, b->resource_limits) &&
         QosPolicy_equal(a->transport_priority, b->transport_priority) && QosPolicy_equal(a->lifespan, b->lifespan) &&
         QosPolicy_equal(a->ownership, b->ownership) &&
         DataRepresentationIds_equal(a->data_representation.value, b->data_representation.value);
}

// Type consistency goes through its own helper; the other fixed policies are compared as bytes. A
// new policy in the record must be added here by hand, or a difference in it goes unnoticed.
bool DataReaderQos_equal(const dds_DataReaderQos *a, const dds_DataReaderQos *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return QosPolicy_equal(a->durability, b->durability) && QosPolicy_equal(a->deadline, b->deadline) &&
         QosPolicy_equal(a->latency_budget, b->latency_budget) && QosPolicy_equal(a->liveliness, b->liveliness) &&
         QosPolicy_equal(a->reliability, b->reliability) &&
         QosPolicy_equal(a->destination_order, b->destination_order) && QosPolicy_equal(a->history, b->history) &&
         QosPolicy_equal(a->resource_limits, b->resource_limits) && QosPolicy_equal(a->ownership, b->ownership) &&
         QosPolicy_equal(a->time_based_filter, b->time_based_filter) &&
         QosPolicy_equal(a->reader_data_lifecycle, b->reader_data_lifecycle) &&
         same_type_consistency(a->type_consistency, b->type_consistency) && same_data(a->user_data, b->user_data) &&
         DataRepresentationIds_equal(a->data_representation.value, b->data_representation.value);
}

bool DataWriterQos_rxo_equal(const dds_DataWriterQos *a, const dds_DataWriterQos *b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Ownership strength exists only on writers, so it is tested here and not among the common
  // members.
  return same_rxo_common(*a, *b) && a->ownership_strength.value == b->ownership_strength.value;
}

// The time-based filter, type consistency, history and user data of a reader do not count here;
// DataReaderQos_equal covers them.
bool DataReaderQos_rxo_equal(const dds_DataReaderQos *a, const dds_DataReaderQos *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return same_rxo_common(*a, *b);
}

// The position is the load kind, so swapping the two entries would silently exchange the strict
// and the loose comparison. The index is not checked here.
const DataWriterQosEqual DATAWRITER_QOS_EQUAL_TABLE[2] = {DataWriterQos_rxo_equal, DataWriterQos_equal};
const DataReaderQosEqual DATAREADER_QOS_EQUAL_TABLE[2] = {DataReaderQos_rxo_equal, DataReaderQos_equal};

// Takes ownership of the map and its content; the caller's pointer is dangling afterwards.
void free_profile(pn_hashmap *profiles) {
  if (profiles == nullptr) return;
  pn_iterator it;
  const pn_iterator_ops *ops = profiles->entry_view->iterator;
  ops->init(&it, profiles->entry_view);
  while (ops->has_next(&it)) {
    // The entry is the map's own, so its key and value are freed here but the entry itself is left
    // to the destroy call.
    auto *entry = static_cast<pn_map_entry *>(ops->next(&it));
    auto *profile = static_cast<FactoryProfile *>(entry->value);
    // An entry without a profile still has a key to free.
    if (profile != nullptr) {
      // The lists inside the records have to go before the profile, whose memory holds the only
      // pointers to them.
      dds_DataWriterQos_finalize(&profile->datawriter_qos);
      dds_DataReaderQos_finalize(&profile->datareader_qos);
      dds_DomainParticipantQos_finalize(&profile->participant_qos);
      // Profiles and keys are released with free, so whoever fills the map must allocate both with
      // malloc or a relative of it.
      std::free(profile);
    }
    std::free(entry->key);
  }
  // Comes last because the loop reads its entries from the map. From the first free until here the
  // map holds dangling keys and must not be searched.
  pn_hashmap_destroy(profiles);
}
