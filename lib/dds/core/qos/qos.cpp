// QoS records: policy id and name constants, the exported default records,
// the standard defaults, and create, finalize and copy of every record kind.
//
// A record owns its sequences. Copy first takes over the fixed members and
// then gives the destination its own clones, so destination and source never
// share a sequence, not even after a failed copy.

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "qos.h"

// ---- Exported constants -------------------------------------------------------

#define KORVO_QOS_DEFINE_ID(NAME, ID) const dds_QosPolicyId_t dds_##NAME##_QOS_POLICY_ID = ID;
// A namespace-scope const has internal linkage in C++ unless an earlier declaration says extern,
// so the export of these constants rests on the declarations in the included headers.
#define KORVO_QOS_DEFINE_NAME(NAME, TEXT) const char *const dds_##NAME##_QOS_POLICY_NAME = TEXT;
// The two list macros call the macro they are given for their entries, so policies are added in
// those lists and not here, and the helper macros can be undefined right after use.
DDS_QOS_POLICY_IDS(KORVO_QOS_DEFINE_ID)
DDS_QOS_POLICY_NAMES(KORVO_QOS_DEFINE_NAME)
#undef KORVO_QOS_DEFINE_ID
#undef KORVO_QOS_DEFINE_NAME
const int32_t dds_THE_NUMBER_OF_QOS_POLICIES = 27;

// ---- Default records ------------------------------------------------------------

dds_DomainParticipantQos dds_PARTICIPANT_QOS_DEFAULT;
// Static storage starts these records zeroed, with null sequences, until qos_defaults_init fills
// them. Before that fill the create functions still succeed, since they make their own lists, but
// copying an unfilled topic, group, endpoint or participant default fails on its null sequence.
dds_TopicQos dds_TOPIC_QOS_DEFAULT;
dds_PublisherQos dds_PUBLISHER_QOS_DEFAULT;
dds_SubscriberQos dds_SUBSCRIBER_QOS_DEFAULT;
dds_DataWriterQos dds_DATAWRITER_QOS_DEFAULT;
dds_DataReaderQos dds_DATAREADER_QOS_DEFAULT;
// Holds one flag and no sequence, so it is filled, created and copied by plain assignment.
dds_DomainParticipantFactoryQos BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT;

// The layouts are shared with the generated QoS types and with applications.
static_assert(sizeof(dds_UserDataQosPolicy) == 260 && alignof(dds_UserDataQosPolicy) == 4);
// These checks hold only with 8-byte pointers. In the writer record data_representation starts at
// 384 and the record ends at 416, which leaves 32 bytes: exactly the four sequence pointers that
// detach_lists clears. In the topic record 376 plus one pointer gives 384.
static_assert(sizeof(dds_DurabilityServiceQosPolicy) == 28);
static_assert(sizeof(dds_PresentationQosPolicy) == 8);
static_assert(sizeof(dds_TypeConsistencyEnforcementQosPolicy) == 12);
static_assert(sizeof(dds_DomainParticipantFactoryQos) == 1);
static_assert(offsetof(dds_DataWriterQos, user_data) == 108);
static_assert(offsetof(dds_DataWriterQos, data_representation) == 384);
static_assert(sizeof(dds_DataWriterQos) == 416);
static_assert(offsetof(dds_DataReaderQos, user_data) == 68);
static_assert(offsetof(dds_DataReaderQos, data_representation) == 360);
static_assert(offsetof(dds_DataReaderQos, type_consistency) == 368);
static_assert(sizeof(dds_DataReaderQos) == 408);
static_assert(offsetof(dds_TopicQos, data_representation) == 376 && sizeof(dds_TopicQos) == 384);
static_assert(offsetof(dds_DomainParticipantQos, property) == 264);
static_assert(offsetof(dds_PublisherQos, partition) == 8 && offsetof(dds_PublisherQos, group_data) == 16);

namespace {

// The same pair of values that the conversions in rtps_time.h read and write as an infinite
// duration.
constexpr dds_Duration_t kInfinite{0x7fffffff, 0xffffffffu};
constexpr dds_Duration_t kZero{0, 0};
// 100,000,000 ns, so 100 ms; the blocking time of every standard reliability policy below.
constexpr dds_Duration_t kBlocking{0, 100000000u};
// Starting capacity, not length: sequences made with it are empty.
constexpr uint32_t kListCapacity = 2;
// Partition capacity used by the create functions and by the standard subscriber record.
constexpr uint32_t kPartitionCapacity = 8;

// ---- Owned sequences, by record kind -------------------------------------------
// Each kind lists its sequences once: make (fresh empty ones), release
// (delete and null), detach (null without deleting, after a member copy).

template <typename Q>
constexpr bool kIsEndpoint = std::is_same_v<Q, dds_DataWriterQos> || std::is_same_v<Q, dds_DataReaderQos>;
// Publisher and subscriber records share the members partition, group_data, presentation and
// entity_factory, so one branch serves both.
template <typename Q>
constexpr bool kIsGroup = std::is_same_v<Q, dds_PublisherQos> || std::is_same_v<Q, dds_SubscriberQos>;

// For pointers that belong to another record. After a member-wise copy both records point at the
// same sequences, and deleting through the copy would free those of the source.
template <typename Q>
void detach_lists(Q *q) {
  // The branches not taken are discarded at compile time, so each may name members that other
  // record kinds lack. A sequence added to a record needs a line here and in release_lists,
  // make_lists and copy_record.
  if constexpr (kIsEndpoint<Q>) {
    q->data_representation.value = nullptr;
    q->property.value = nullptr;
    q->property.binary_value = nullptr;
    q->data_tags.tags = nullptr;
  } else if constexpr (kIsGroup<Q>) {
    q->partition.name = nullptr;
  } else if constexpr (std::is_same_v<Q, dds_TopicQos>) {
    q->data_representation.value = nullptr;
  } else if constexpr (std::is_same_v<Q, dds_DomainParticipantQos>) {
    q->property.value = nullptr;
    q->property.binary_value = nullptr;
  }
}

// Expects the record to own its sequences. It also runs on partly built records, where the
// pointers not reached yet are null.
template <typename Q>
void release_lists(Q *q) {
  if constexpr (kIsEndpoint<Q>) {
    dds_DataRepresentationIdSeq_delete(q->data_representation.value);
    dds_PropertySeq_delete(q->property.value);
    dds_BinaryPropertySeq_delete(q->property.binary_value);
    dds_TagSeq_delete(q->data_tags.tags);
  } else if constexpr (kIsGroup<Q>) {
    dds_StringSeq_delete(q->partition.name);  // frees every name too
  } else if constexpr (std::is_same_v<Q, dds_TopicQos>) {
    dds_DataRepresentationIdSeq_delete(q->data_representation.value);
  } else if constexpr (std::is_same_v<Q, dds_DomainParticipantQos>) {
    dds_PropertySeq_delete(q->property.value);
    dds_BinaryPropertySeq_delete(q->property.binary_value);
  }
  // Nulling the pointers after the delete keeps a second finalize from reaching freed sequences.
  detach_lists(q);
}

// Fresh empty sequences; false (and none left behind) when memory is short.
template <typename Q>
bool make_lists(Q *q, uint32_t partition_capacity) {
  // The pointers may still be those of the default record that create_from copied, so they are
  // dropped and not deleted. It also leaves null in every slot that a failed creation below never
  // reaches.
  detach_lists(q);
  bool ok = true;
  if constexpr (kIsEndpoint<Q>) {
    // The chain stops at the first failed creation; later slots keep the null set above.
    ok = (q->data_representation.value = dds_DataRepresentationIdSeq_create(kListCapacity)) != nullptr &&
         (q->property.value = dds_PropertySeq_create(kListCapacity)) != nullptr &&
         (q->property.binary_value = dds_BinaryPropertySeq_create(kListCapacity)) != nullptr &&
         (q->data_tags.tags = dds_TagSeq_create(kListCapacity)) != nullptr;
  } else if constexpr (kIsGroup<Q>) {
    ok = (q->partition.name = dds_StringSeq_create(partition_capacity)) != nullptr;
  } else if constexpr (std::is_same_v<Q, dds_TopicQos>) {
    ok = (q->data_representation.value = dds_DataRepresentationIdSeq_create(kListCapacity)) != nullptr;
  } else if constexpr (std::is_same_v<Q, dds_DomainParticipantQos>) {
    ok = (q->property.value = dds_PropertySeq_create(kListCapacity)) != nullptr &&
         (q->property.binary_value = dds_BinaryPropertySeq_create(kListCapacity)) != nullptr;
  }
  // Gives back the sequences made before the failure, so a record ends up with all of its lists or
  // with none. Callers rely on this when they test a single pointer.
  if (!ok) release_lists(q);
  return ok;
}

// The inline data member that create zeroes.
template <typename Q>
void zero_data(Q *q) {
  // A data value held by the default record therefore does not reach a record made by create,
  // whereas copy_record carries it over.
  if constexpr (kIsEndpoint<Q> || std::is_same_v<Q, dds_DomainParticipantQos>) {
    std::memset(&q->user_data, 0, sizeof q->user_data);
  } else if constexpr (kIsGroup<Q>) {
    std::memset(&q->group_data, 0, sizeof q->group_data);
  } else if constexpr (std::is_same_v<Q, dds_TopicQos>) {
    std::memset(&q->topic_data, 0, sizeof q->topic_data);
  }
}

// Takes the fixed members from the default but gives the record new empty lists, so properties,
// tags or partition names held by the default are not inherited. The old content of `qos` is
// overwritten unread, so a record that owns sequences must be finalized first.
template <typename Q>
dds_ReturnCode_t create_from(Q *qos, const Q &current_default, uint32_t partition_capacity = kPartitionCapacity) {
  // Creating a default record from itself would zero its data and drop its own sequences without
  // deleting them.
  if (qos == nullptr || qos == &current_default) return dds_RETCODE_BAD_PARAMETER;
  *qos = current_default;
  zero_data(qos);
  // When memory is short the record keeps the copied fixed values with all sequences null.
  return make_lists(qos, partition_capacity) ? dds_RETCODE_OK : dds_RETCODE_OUT_OF_RESOURCES;
}

// Releases the sequences only. The fixed members keep their values, and the storage of the record
// stays with the caller.
template <typename Q>
dds_ReturnCode_t finalize(Q *qos) {
  if (qos == nullptr) return dds_RETCODE_BAD_PARAMETER;
  release_lists(qos);
  return dds_RETCODE_OK;
}

// Clones `source` into `*out`; a null source gives an empty sequence of
// capacity 1 when `empty_for_null`, else fails.
template <typename Seq>
bool clone_into(Seq **out, const Seq *source, Seq *(*clone)(const Seq *), Seq *(*create)(uint32_t),
                bool empty_for_null) {
  // Here the caller decides what a null source means: for optional lists it stands for an empty
  // one, for the others it marks a record that was never filled.
  if (source == nullptr) {
    if (!empty_for_null) return false;
    *out = create(1);
  } else {
    *out = clone(source);
  }
  return *out != nullptr;
}

// Sequences that `dst` already holds are overwritten, not deleted, so a filled destination must be
// finalized before the call.
template <typename Q>
dds_ReturnCode_t copy_record(Q *dst, const Q *src) {
  if (dst == nullptr || src == nullptr) return dds_RETCODE_BAD_PARAMETER;
  // Has to come before the detach below, which would make a record copied onto itself lose its own
  // sequences.
  if (dst == src) return dds_RETCODE_OK;
  *dst = *src;
  // Until this line both records point at the sequences of the source. Detaching first means that
  // a clone failing below leaves null and not a shared pointer.
  detach_lists(dst);
  bool ok = true;
  if constexpr (kIsEndpoint<Q>) {
    // An endpoint must have its representation list, while null property, binary property and tag
    // lists are accepted and become empty ones. A record with only data_representation set
    // therefore copies successfully and comes out with all four lists.
    ok = clone_into(&dst->data_representation.value, src->data_representation.value, dds_DataRepresentationIdSeq_clone,
                    dds_DataRepresentationIdSeq_create, false) &&
         clone_into(&dst->property.value, src->property.value, dds_PropertySeq_clone, dds_PropertySeq_create, true) &&
         clone_into(&dst->property.binary_value, src->property.binary_value, dds_BinaryPropertySeq_clone,
                    dds_BinaryPropertySeq_create, true) &&
         clone_into(&dst->data_tags.tags, src->data_tags.tags, dds_TagSeq_clone, dds_TagSeq_create, true);
  } else if constexpr (kIsGroup<Q>) {
    // A group record with a null partition list is refused; one without partition names needs an
    // empty sequence instead.
    ok = clone_into(&dst->partition.name, src->partition.name, dds_StringSeq_clone, dds_StringSeq_create, false);
  } else if constexpr (std::is_same_v<Q, dds_TopicQos>) {
    ok = clone_into(&dst->data_representation.value, src->data_representation.value, dds_DataRepresentationIdSeq_clone,
                    dds_DataRepresentationIdSeq_create, false);
  } else if constexpr (std::is_same_v<Q, dds_DomainParticipantQos>) {
    // Stricter than for endpoints: both property lists must exist in the source.
    ok = clone_into(&dst->property.value, src->property.value, dds_PropertySeq_clone, dds_PropertySeq_create, false) &&
         clone_into(&dst->property.binary_value, src->property.binary_value, dds_BinaryPropertySeq_clone,
                    dds_BinaryPropertySeq_create, false);
  }
  // After a failure the destination owns the clones made so far and holds null for the rest, so it
  // can be finalized as usual. The code does not tell a null source list from a failed clone.
  return ok ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

// ---- Standard values -------------------------------------------------------------

constexpr dds_DurabilityServiceQosPolicy kDurabilityService{kZero, dds_KEEP_LAST_HISTORY_QOS, 1, -1, -1, -1};
constexpr dds_LivelinessQosPolicy kLiveliness{dds_AUTOMATIC_LIVELINESS_QOS, kInfinite};
// The depth is -1 here but 1 in kDurabilityService. Records that copy this history and need a
// depth of one must set it, as fill_endpoint does.
constexpr dds_HistoryQosPolicy kHistory{dds_KEEP_LAST_HISTORY_QOS, -1};
// -1 is the unlimited length of the DDS standard, here for all three limits.
constexpr dds_ResourceLimitsQosPolicy kResourceLimits{-1, -1, -1};

// The standard values into `q` (whose sequences are not released here).
template <typename Q>
Q *fill_standard(Q *q, uint32_t partition_capacity = kListCapacity) {
  // Null is passed through, so the factory-default getters return null for a null argument.
  if (q == nullptr) return nullptr;
  *q = Q{};
  // The policies that writer, reader and topic records have in common; what differs by kind
  // follows in the next chain.
  if constexpr (kIsEndpoint<Q> || std::is_same_v<Q, dds_TopicQos>) {
    q->durability.kind = dds_VOLATILE_DURABILITY_QOS;
    q->deadline.period = kInfinite;
    q->latency_budget.duration = kZero;
    q->liveliness = kLiveliness;
    q->destination_order.kind = dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS;
    q->history = kHistory;
    q->resource_limits = kResourceLimits;
    q->ownership.kind = dds_SHARED_OWNERSHIP_QOS;
  }
  if constexpr (std::is_same_v<Q, dds_DataWriterQos>) {
    q->durability_service = kDurabilityService;
    // Writers offer reliable delivery, while reader and topic records below start as best effort.
    q->reliability = {dds_RELIABLE_RELIABILITY_QOS, kBlocking};
    q->transport_priority.value = 0;
    q->lifespan.duration = kInfinite;
    q->ownership_strength.value = 0;
    q->writer_data_lifecycle.autodispose_unregistered_instances = 1;
  } else if constexpr (std::is_same_v<Q, dds_DataReaderQos>) {
    q->reliability = {dds_BEST_EFFORT_RELIABILITY_QOS, kBlocking};
    q->time_based_filter.minimum_separation = kZero;
    q->reader_data_lifecycle = {kInfinite, kZero};
    // Filled by position in the member order of the header. Reordering the flags there would
    // change their meaning here without a compile error, as the size check still passes.
    q->type_consistency = {dds_ALLOW_TYPE_COERCION, 1, 1, 0, 0, 0};
  } else if constexpr (std::is_same_v<Q, dds_TopicQos>) {
    q->durability_service = kDurabilityService;
    q->reliability = {dds_BEST_EFFORT_RELIABILITY_QOS, kBlocking};
    q->transport_priority.value = 0;
    q->lifespan.duration = kInfinite;
  } else if constexpr (kIsGroup<Q>) {
    q->presentation = {dds_INSTANCE_PRESENTATION_QOS, 0, 0};
    q->entity_factory.autoenable_created_entities = 1;
  } else if constexpr (std::is_same_v<Q, dds_DomainParticipantQos>) {
    q->entity_factory.autoenable_created_entities = 1;
  }
  (void)make_lists(q, partition_capacity);
  // Returned even when the lists could not be made. A caller learns of that only by testing the
  // sequence pointers, which are then all null.
  return q;
}

}  // namespace

extern "C" {

dds_ReturnCode_t dds_DomainParticipantFactoryQos_create(dds_DomainParticipantFactoryQos *qos) {
  if (qos == nullptr || qos == &BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT) return dds_RETCODE_BAD_PARAMETER;
  *qos = BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT;
  return dds_RETCODE_OK;
}
// This and the following entry points bind the templates to one record type and its exported
// default, giving C callers plain functions.
dds_ReturnCode_t dds_DomainParticipantQos_create(dds_DomainParticipantQos *qos) {
  return create_from(qos, dds_PARTICIPANT_QOS_DEFAULT);
}
dds_ReturnCode_t dds_PublisherQos_create(dds_PublisherQos *qos) {
  return create_from(qos, dds_PUBLISHER_QOS_DEFAULT);
}
dds_ReturnCode_t dds_SubscriberQos_create(dds_SubscriberQos *qos) {
  return create_from(qos, dds_SUBSCRIBER_QOS_DEFAULT);
}
dds_ReturnCode_t dds_TopicQos_create(dds_TopicQos *qos) {
  return create_from(qos, dds_TOPIC_QOS_DEFAULT);
}
dds_ReturnCode_t dds_DataWriterQos_create(dds_DataWriterQos *qos) {
  return create_from(qos, dds_DATAWRITER_QOS_DEFAULT);
}
dds_ReturnCode_t dds_DataReaderQos_create(dds_DataReaderQos *qos) {
  return create_from(qos, dds_DATAREADER_QOS_DEFAULT);
}

// There is no sequence to release, so only the null check remains.
dds_ReturnCode_t dds_DomainParticipantFactoryQos_finalize(dds_DomainParticipantFactoryQos *qos) {
  return qos == nullptr ? dds_RETCODE_BAD_PARAMETER : dds_RETCODE_OK;
}
dds_ReturnCode_t dds_DomainParticipantQos_finalize(dds_DomainParticipantQos *qos) {
  return finalize(qos);
}
dds_ReturnCode_t dds_PublisherQos_finalize(dds_PublisherQos *qos) {
  return finalize(qos);
}
dds_ReturnCode_t dds_SubscriberQos_finalize(dds_SubscriberQos *qos) {
  return finalize(qos);
}
dds_ReturnCode_t dds_TopicQos_finalize(dds_TopicQos *qos) {
  return finalize(qos);
}
dds_ReturnCode_t dds_DataWriterQos_finalize(dds_DataWriterQos *qos) {
  return finalize(qos);
}
dds_ReturnCode_t dds_DataReaderQos_finalize(dds_DataReaderQos *qos) {
  return finalize(qos);
}

dds_ReturnCode_t dds_DomainParticipantFactoryQos_copy(dds_DomainParticipantFactoryQos *destination,
                                                      const dds_DomainParticipantFactoryQos *source) {
  if (destination == nullptr || source == nullptr) return dds_RETCODE_BAD_PARAMETER;
  // The flag is the whole record, so a copy onto itself needs no special case.
  destination->entity_factory = source->entity_factory;
  return dds_RETCODE_OK;
}
dds_ReturnCode_t dds_DomainParticipantQos_copy(dds_DomainParticipantQos *d, const dds_DomainParticipantQos *s) {
  return copy_record(d, s);
}
dds_ReturnCode_t dds_PublisherQos_copy(dds_PublisherQos *d, const dds_PublisherQos *s) {
  return copy_record(d, s);
}
dds_ReturnCode_t dds_SubscriberQos_copy(dds_SubscriberQos *d, const dds_SubscriberQos *s) {
  return copy_record(d, s);
}
dds_ReturnCode_t dds_TopicQos_copy(dds_TopicQos *d, const dds_TopicQos *s) {
  return copy_record(d, s);
}
dds_ReturnCode_t dds_DataWriterQos_copy(dds_DataWriterQos *d, const dds_DataWriterQos *s) {
  return copy_record(d, s);
}
dds_ReturnCode_t dds_DataReaderQos_copy(dds_DataReaderQos *d, const dds_DataReaderQos *s) {
  return copy_record(d, s);
}

// The getters write standard values, not the current exported defaults, which configuration may
// have changed. They do not release sequences already in the record; qos_defaults_init finalizes
// its records before calling them.
dds_DomainParticipantQos *dds_DomainParticipantFactory_get_factory_default_participant_qos(
    dds_DomainParticipantQos *qos) {
  return fill_standard(qos);
}
dds_PublisherQos *dds_DomainParticipantFactory_get_factory_default_publisher_qos(dds_PublisherQos *qos) {
  // The publisher list starts with room for 2 names and the subscriber list with room for 8. Both
  // are empty, so the records still compare equal in their partitions.
  return fill_standard(qos, kListCapacity);
}
dds_SubscriberQos *dds_DomainParticipantFactory_get_factory_default_subscriber_qos(dds_SubscriberQos *qos) {
  return fill_standard(qos, kPartitionCapacity);
}
dds_TopicQos *dds_DomainParticipantFactory_get_factory_default_topic_qos(dds_TopicQos *qos) {
  return fill_standard(qos);
}
dds_DataWriterQos *dds_DomainParticipantFactory_get_factory_default_datawriter_qos(dds_DataWriterQos *qos) {
  return fill_standard(qos);
}
dds_DataReaderQos *dds_DomainParticipantFactory_get_factory_default_datareader_qos(dds_DataReaderQos *qos) {
  return fill_standard(qos);
}

}  // extern "C"
