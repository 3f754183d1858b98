// Compile-time proof that the generated QoS structures lay out like the
// leading members of the live QoS records, which is what lets a live
// participant, writer or reader QoS be handed to the generated type support
// as a sample (persistence blobs, static-discovery hashes, monitoring).
//
// Only these three records (and the policies inside them) are identical; the
// generated topic, publisher and subscriber QoS keep topic and group data as
// bounded sequences while the live records hold an inline buffer.

#include <cstddef>

#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>

#include "builtin_types.h"

namespace {

// Same offset and width of one member in a generated and a live structure.
#define KORVO_SAME_MEMBER(GEN, LIVE, MEMBER)                                                 \
  static_assert(offsetof(GEN, MEMBER) == offsetof(LIVE, MEMBER), #GEN "." #MEMBER " moved"); \
  static_assert(sizeof(GEN::MEMBER) == sizeof(LIVE::MEMBER), #GEN "." #MEMBER " has another width");

// A policy laid out exactly like its live record.
#define KORVO_SAME_POLICY(NAME) static_assert(sizeof(DDS_##NAME) == sizeof(dds_##NAME), #NAME " has another size");

KORVO_SAME_POLICY(Duration_t)
KORVO_SAME_MEMBER(DDS_Duration_t, dds_Duration_t, sec)
KORVO_SAME_MEMBER(DDS_Duration_t, dds_Duration_t, nanosec)

// clang-format off
#define KORVO_SHARED_POLICIES(X)                                                                     \
  X(UserDataQosPolicy) X(EntityFactoryQosPolicy) X(DurabilityQosPolicy) X(DurabilityServiceQosPolicy) \
  X(DeadlineQosPolicy) X(LatencyBudgetQosPolicy) X(LivelinessQosPolicy) X(ReliabilityQosPolicy)       \
  X(DestinationOrderQosPolicy) X(HistoryQosPolicy) X(ResourceLimitsQosPolicy)                         \
  X(TransportPriorityQosPolicy) X(LifespanQosPolicy) X(OwnershipQosPolicy)                            \
  X(OwnershipStrengthQosPolicy) X(WriterDataLifecycleQosPolicy) X(ReaderDataLifecycleQosPolicy)       \
  X(TimeBasedFilterQosPolicy) X(DataRepresentationQosPolicy) X(TypeConsistencyEnforcementQosPolicy)
// clang-format on
KORVO_SHARED_POLICIES(KORVO_SAME_POLICY)

KORVO_SAME_MEMBER(DDS_UserDataQosPolicy, dds_UserDataQosPolicy, value)
KORVO_SAME_MEMBER(DDS_UserDataQosPolicy, dds_UserDataQosPolicy, size)
KORVO_SAME_MEMBER(DDS_DurabilityServiceQosPolicy, dds_DurabilityServiceQosPolicy, service_cleanup_delay)
KORVO_SAME_MEMBER(DDS_DurabilityServiceQosPolicy, dds_DurabilityServiceQosPolicy, history_kind)
KORVO_SAME_MEMBER(DDS_DurabilityServiceQosPolicy, dds_DurabilityServiceQosPolicy, history_depth)
KORVO_SAME_MEMBER(DDS_DurabilityServiceQosPolicy, dds_DurabilityServiceQosPolicy, max_samples)
KORVO_SAME_MEMBER(DDS_DurabilityServiceQosPolicy, dds_DurabilityServiceQosPolicy, max_instances)
KORVO_SAME_MEMBER(DDS_DurabilityServiceQosPolicy, dds_DurabilityServiceQosPolicy, max_samples_per_instance)
KORVO_SAME_MEMBER(DDS_LivelinessQosPolicy, dds_LivelinessQosPolicy, lease_duration)
KORVO_SAME_MEMBER(DDS_ReliabilityQosPolicy, dds_ReliabilityQosPolicy, max_blocking_time)
KORVO_SAME_MEMBER(DDS_HistoryQosPolicy, dds_HistoryQosPolicy, depth)
KORVO_SAME_MEMBER(DDS_ResourceLimitsQosPolicy, dds_ResourceLimitsQosPolicy, max_samples_per_instance)
KORVO_SAME_MEMBER(DDS_ReaderDataLifecycleQosPolicy, dds_ReaderDataLifecycleQosPolicy, autopurge_disposed_samples_delay)
KORVO_SAME_MEMBER(DDS_DataRepresentationQosPolicy, dds_DataRepresentationQosPolicy, value)
KORVO_SAME_MEMBER(DDS_TypeConsistencyEnforcementQosPolicy, dds_TypeConsistencyEnforcementQosPolicy,
                  ignore_sequence_bounds)
KORVO_SAME_MEMBER(DDS_TypeConsistencyEnforcementQosPolicy, dds_TypeConsistencyEnforcementQosPolicy,
                  force_type_validation)

// The enumerations keep the live values.
constexpr bool same_value(int generated, int live) {
  return generated == live;
}
static_assert(same_value(DDS_BEST_EFFORT_RELIABILITY_QOS, dds_BEST_EFFORT_RELIABILITY_QOS) &&
              same_value(DDS_RELIABLE_RELIABILITY_QOS, dds_RELIABLE_RELIABILITY_QOS));
static_assert(same_value(DDS_KEEP_ALL_HISTORY_QOS, dds_KEEP_ALL_HISTORY_QOS) &&
              same_value(DDS_EXCLUSIVE_OWNERSHIP_QOS, dds_EXCLUSIVE_OWNERSHIP_QOS) &&
              same_value(DDS_ALLOW_TYPE_COERCION, dds_ALLOW_TYPE_COERCION) &&
              same_value(DDS_TRANSIENT_LOCAL_DURABILITY_QOS, dds_TRANSIENT_LOCAL_DURABILITY_QOS) &&
              same_value(DDS_MANUAL_BY_TOPIC_LIVELINESS_QOS, dds_MANUAL_BY_TOPIC_LIVELINESS_QOS));

// The three records: every generated member where the live one is, and the
// live record no shorter than the generated one (it goes on with properties
// and data tags, which have no CDR form).
// clang-format off
#define KORVO_PARTICIPANT(X) X(user_data) X(entity_factory)
#define KORVO_WRITER(X)                                                                                   \
  X(durability) X(durability_service) X(deadline) X(latency_budget) X(liveliness) X(reliability)          \
  X(destination_order) X(history) X(resource_limits) X(transport_priority) X(lifespan) X(user_data)       \
  X(ownership) X(ownership_strength) X(writer_data_lifecycle) X(data_representation)
#define KORVO_READER(X)                                                                                   \
  X(durability) X(deadline) X(latency_budget) X(liveliness) X(reliability) X(destination_order)           \
  X(history) X(resource_limits) X(user_data) X(ownership) X(time_based_filter) X(reader_data_lifecycle)   \
  X(data_representation) X(type_consistency)
// clang-format on

#define KORVO_PARTICIPANT_MEMBER(M) KORVO_SAME_MEMBER(DDS_DomainParticipantQos, dds_DomainParticipantQos, M)
#define KORVO_WRITER_MEMBER(M) KORVO_SAME_MEMBER(DDS_DataWriterQos, dds_DataWriterQos, M)
#define KORVO_READER_MEMBER(M) KORVO_SAME_MEMBER(DDS_DataReaderQos, dds_DataReaderQos, M)
KORVO_PARTICIPANT(KORVO_PARTICIPANT_MEMBER)
KORVO_WRITER(KORVO_WRITER_MEMBER)
KORVO_READER(KORVO_READER_MEMBER)

static_assert(offsetof(dds_DomainParticipantQos, property) >= sizeof(DDS_DomainParticipantQos));
static_assert(offsetof(dds_DataWriterQos, property) >= sizeof(DDS_DataWriterQos));
static_assert(offsetof(dds_DataReaderQos, property) >= sizeof(DDS_DataReaderQos));

}  // namespace
