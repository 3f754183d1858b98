/* QoS records of every entity kind with their policy records, the exported
 * policy ids and names, the process-wide default records and their helpers. */
#pragma once

#include <stdint.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* ---- Policy kinds (unsigned 32-bit words) -------------------------------- */

typedef uint32_t dds_DurabilityQosPolicyKind;
enum {
  dds_VOLATILE_DURABILITY_QOS = 0,
  dds_TRANSIENT_LOCAL_DURABILITY_QOS = 1,
  dds_TRANSIENT_DURABILITY_QOS = 2,
  dds_PERSISTENT_DURABILITY_QOS = 3
};

typedef uint32_t dds_PresentationQosPolicyAccessScopeKind;
enum { dds_INSTANCE_PRESENTATION_QOS = 0, dds_TOPIC_PRESENTATION_QOS = 1, dds_GROUP_PRESENTATION_QOS = 2 };

typedef uint32_t dds_OwnershipQosPolicyKind;
enum { dds_SHARED_OWNERSHIP_QOS = 0, dds_EXCLUSIVE_OWNERSHIP_QOS = 1 };

typedef uint32_t dds_LivelinessQosPolicyKind;
enum {
  dds_AUTOMATIC_LIVELINESS_QOS = 0,
  dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS = 1,
  dds_MANUAL_BY_TOPIC_LIVELINESS_QOS = 2
};

typedef uint32_t dds_ReliabilityQosPolicyKind;
enum { dds_BEST_EFFORT_RELIABILITY_QOS = 1, dds_RELIABLE_RELIABILITY_QOS = 2 };

typedef uint32_t dds_DestinationOrderQosPolicyKind;
enum { dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS = 0, dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS = 1 };

typedef uint32_t dds_HistoryQosPolicyKind;
enum { dds_KEEP_LAST_HISTORY_QOS = 0, dds_KEEP_ALL_HISTORY_QOS = 1 };

typedef uint32_t dds_TypeConsistencyKind;
enum { dds_DISALLOW_TYPE_COERCION = 0, dds_ALLOW_TYPE_COERCION = 1 };

/* ---- Policy ids and names ------------------------------------------------ */

typedef int32_t dds_QosPolicyId_t;

/* Every exported policy id: X(NAME, id). */
#define DDS_QOS_POLICY_IDS(X)         \
  X(INVALID, 0)                       \
  X(USERDATA, 1)                      \
  X(DURABILITY, 2)                    \
  X(PRESENTATION, 3)                  \
  X(DEADLINE, 4)                      \
  X(LATENCYBUDGET, 5)                 \
  X(OWNERSHIP, 6)                     \
  X(OWNERSHIPSTRENGTH, 7)             \
  X(LIVELINESS, 8)                    \
  X(TIMEBASEDFILTER, 9)               \
  X(PARTITION, 10)                    \
  X(RELIABILITY, 11)                  \
  X(DESTINATIONORDER, 12)             \
  X(HISTORY, 13)                      \
  X(RESOURCELIMITS, 14)               \
  X(ENTITYFACTORY, 15)                \
  X(WRITERDATALIFECYCLE, 16)          \
  X(READERDATALIFECYCLE, 17)          \
  X(TOPICDATA, 18)                    \
  X(GROUPDATA, 19)                    \
  X(TRANSPORTPRIORITY, 20)            \
  X(LIFESPAN, 21)                     \
  X(DURABILITYSERVICE, 22)            \
  X(DATA_REPRESENTATION, 23)          \
  X(TYPE_CONSISTENCY_ENFORCEMENT, 24) \
  X(PROPERTY, 25)                     \
  X(DATATAG, 26)

/* Every exported policy name text: X(NAME, text). The group-data name reads
 * "TransportPriority" and transport priority has no name of its own: existing
 * applications compare against these exact texts. */
#define DDS_QOS_POLICY_NAMES(X)                                 \
  X(USERDATA, "UserData")                                       \
  X(DURABILITY, "Durability")                                   \
  X(PRESENTATION, "Presentation")                               \
  X(DEADLINE, "Deadline")                                       \
  X(LATENCYBUDGET, "LatencyBudget")                             \
  X(OWNERSHIP, "Ownership")                                     \
  X(OWNERSHIPSTRENGTH, "OwnershipStrength")                     \
  X(LIVELINESS, "Liveliness")                                   \
  X(TIMEBASEDFILTER, "TimeBasedFilter")                         \
  X(PARTITION, "Partition")                                     \
  X(RELIABILITY, "Reliability")                                 \
  X(DESTINATIONORDER, "DestinationOrder")                       \
  X(HISTORY, "History")                                         \
  X(RESOURCELIMITS, "ResourceLimits")                           \
  X(ENTITYFACTORY, "EntityFactory")                             \
  X(WRITERDATALIFECYCLE, "WriterDataLifecycle")                 \
  X(READERDATALIFECYCLE, "ReaderDataLifecycle")                 \
  X(TOPICDATA, "TopicData")                                     \
  X(GROUPDATA, "TransportPriority")                             \
  X(LIFESPAN, "Lifespan")                                       \
  X(DURABILITYSERVICE, "DurabilityService")                     \
  X(DATA_REPRESENTATION, "DataRepresentation")                  \
  X(TYPE_CONSISTENCY_ENFORCEMENT, "TypeConsistencyEnforcement") \
  X(PROPERTY, "Property")                                       \
  X(DATATAG, "DataTags")

#define DDS_QOS_DECLARE_ID(NAME, ID) KORVO_API extern const dds_QosPolicyId_t dds_##NAME##_QOS_POLICY_ID;
#define DDS_QOS_DECLARE_NAME(NAME, TEXT) KORVO_API extern const char *const dds_##NAME##_QOS_POLICY_NAME;
DDS_QOS_POLICY_IDS(DDS_QOS_DECLARE_ID)
DDS_QOS_POLICY_NAMES(DDS_QOS_DECLARE_NAME)
#undef DDS_QOS_DECLARE_ID
#undef DDS_QOS_DECLARE_NAME

/* Ids 0 to 26. */
KORVO_API extern const int32_t dds_THE_NUMBER_OF_QOS_POLICIES;

/* ---- Policy records ------------------------------------------------------- */

/* Inline octet values hold at most this many bytes. */
#define DDS_QOS_DATA_MAX 256

typedef struct dds_UserDataQosPolicy {
  uint8_t value[DDS_QOS_DATA_MAX];
  int32_t size; /* bytes used */
} dds_UserDataQosPolicy;

typedef struct dds_DurabilityQosPolicy {
  dds_DurabilityQosPolicyKind kind;
} dds_DurabilityQosPolicy;

typedef struct dds_PresentationQosPolicy {
  dds_PresentationQosPolicyAccessScopeKind access_scope;
  uint8_t coherent_access; /* boolean */
  uint8_t ordered_access;  /* boolean */
} dds_PresentationQosPolicy;

typedef struct dds_DeadlineQosPolicy {
  dds_Duration_t period;
} dds_DeadlineQosPolicy;

typedef struct dds_LatencyBudgetQosPolicy {
  dds_Duration_t duration;
} dds_LatencyBudgetQosPolicy;

typedef struct dds_OwnershipQosPolicy {
  dds_OwnershipQosPolicyKind kind;
} dds_OwnershipQosPolicy;

typedef struct dds_OwnershipStrengthQosPolicy {
  int32_t value;
} dds_OwnershipStrengthQosPolicy;

typedef struct dds_LivelinessQosPolicy {
  dds_LivelinessQosPolicyKind kind;
  dds_Duration_t lease_duration;
} dds_LivelinessQosPolicy;

typedef struct dds_TimeBasedFilterQosPolicy {
  dds_Duration_t minimum_separation;
} dds_TimeBasedFilterQosPolicy;

typedef struct dds_PartitionQosPolicy {
  dds_StringSeq *name; /* owned, with owned texts */
} dds_PartitionQosPolicy;

typedef struct dds_ReliabilityQosPolicy {
  dds_ReliabilityQosPolicyKind kind;
  dds_Duration_t max_blocking_time;
} dds_ReliabilityQosPolicy;

typedef struct dds_DestinationOrderQosPolicy {
  dds_DestinationOrderQosPolicyKind kind;
} dds_DestinationOrderQosPolicy;

typedef struct dds_HistoryQosPolicy {
  dds_HistoryQosPolicyKind kind;
  int32_t depth;
} dds_HistoryQosPolicy;

typedef struct dds_ResourceLimitsQosPolicy {
  int32_t max_samples;
  int32_t max_instances;
  int32_t max_samples_per_instance;
} dds_ResourceLimitsQosPolicy;

typedef struct dds_EntityFactoryQosPolicy {
  uint8_t autoenable_created_entities; /* boolean */
} dds_EntityFactoryQosPolicy;

typedef struct dds_WriterDataLifecycleQosPolicy {
  uint8_t autodispose_unregistered_instances; /* boolean */
} dds_WriterDataLifecycleQosPolicy;

typedef struct dds_ReaderDataLifecycleQosPolicy {
  dds_Duration_t autopurge_nowriter_samples_delay;
  dds_Duration_t autopurge_disposed_samples_delay;
} dds_ReaderDataLifecycleQosPolicy;

typedef struct dds_TopicDataQosPolicy {
  uint8_t value[DDS_QOS_DATA_MAX];
  int32_t size;
} dds_TopicDataQosPolicy;

typedef struct dds_GroupDataQosPolicy {
  uint8_t value[DDS_QOS_DATA_MAX];
  int32_t size;
} dds_GroupDataQosPolicy;

typedef struct dds_TransportPriorityQosPolicy {
  int32_t value;
} dds_TransportPriorityQosPolicy;

typedef struct dds_LifespanQosPolicy {
  dds_Duration_t duration;
} dds_LifespanQosPolicy;

typedef struct dds_DurabilityServiceQosPolicy {
  dds_Duration_t service_cleanup_delay;
  dds_HistoryQosPolicyKind history_kind;
  int32_t history_depth;
  int32_t max_samples;
  int32_t max_instances;
  int32_t max_samples_per_instance;
} dds_DurabilityServiceQosPolicy;

typedef struct dds_DataRepresentationQosPolicy {
  dds_DataRepresentationIdSeq *value; /* owned, 16-bit ids */
} dds_DataRepresentationQosPolicy;

typedef struct dds_TypeConsistencyEnforcementQosPolicy {
  dds_TypeConsistencyKind kind;
  uint8_t ignore_sequence_bounds; /* booleans */
  uint8_t ignore_string_bounds;
  uint8_t ignore_member_names;
  uint8_t prevent_type_widening;
  uint8_t force_type_validation;
} dds_TypeConsistencyEnforcementQosPolicy;

typedef struct dds_PropertyQosPolicy {
  dds_PropertySeq *value;              /* owned */
  dds_BinaryPropertySeq *binary_value; /* owned */
} dds_PropertyQosPolicy;

typedef struct dds_DataTagQosPolicy {
  dds_TagSeq *tags; /* owned */
} dds_DataTagQosPolicy;

/* ---- Entity QoS records ----------------------------------------------------
 * A record owns its sequences: finalize deletes them. Copy overwrites the
 * destination's sequence pointers with clones without deleting what they
 * pointed to, so a destination must be zeroed or finalized first. */

typedef struct dds_DomainParticipantFactoryQos {
  dds_EntityFactoryQosPolicy entity_factory;
} dds_DomainParticipantFactoryQos;

typedef struct dds_DomainParticipantQos {
  dds_UserDataQosPolicy user_data;
  dds_EntityFactoryQosPolicy entity_factory;
  dds_PropertyQosPolicy property;
} dds_DomainParticipantQos;

typedef struct dds_PublisherQos {
  dds_PresentationQosPolicy presentation;
  dds_PartitionQosPolicy partition;
  dds_GroupDataQosPolicy group_data;
  dds_EntityFactoryQosPolicy entity_factory;
} dds_PublisherQos;

typedef struct dds_SubscriberQos {
  dds_PresentationQosPolicy presentation;
  dds_PartitionQosPolicy partition;
  dds_GroupDataQosPolicy group_data;
  dds_EntityFactoryQosPolicy entity_factory;
} dds_SubscriberQos;

typedef struct dds_TopicQos {
  dds_TopicDataQosPolicy topic_data;
  dds_DurabilityQosPolicy durability;
  dds_DurabilityServiceQosPolicy durability_service;
  dds_DeadlineQosPolicy deadline;
  dds_LatencyBudgetQosPolicy latency_budget;
  dds_LivelinessQosPolicy liveliness;
  dds_ReliabilityQosPolicy reliability;
  dds_DestinationOrderQosPolicy destination_order;
  dds_HistoryQosPolicy history;
  dds_ResourceLimitsQosPolicy resource_limits;
  dds_TransportPriorityQosPolicy transport_priority;
  dds_LifespanQosPolicy lifespan;
  dds_OwnershipQosPolicy ownership;
  dds_DataRepresentationQosPolicy data_representation;
} dds_TopicQos;

typedef struct dds_DataWriterQos {
  dds_DurabilityQosPolicy durability;
  dds_DurabilityServiceQosPolicy durability_service;
  dds_DeadlineQosPolicy deadline;
  dds_LatencyBudgetQosPolicy latency_budget;
  dds_LivelinessQosPolicy liveliness;
  dds_ReliabilityQosPolicy reliability;
  dds_DestinationOrderQosPolicy destination_order;
  dds_HistoryQosPolicy history;
  dds_ResourceLimitsQosPolicy resource_limits;
  dds_TransportPriorityQosPolicy transport_priority;
  dds_LifespanQosPolicy lifespan;
  dds_UserDataQosPolicy user_data;
  dds_OwnershipQosPolicy ownership;
  dds_OwnershipStrengthQosPolicy ownership_strength;
  dds_WriterDataLifecycleQosPolicy writer_data_lifecycle;
  dds_DataRepresentationQosPolicy data_representation;
  dds_PropertyQosPolicy property;
  dds_DataTagQosPolicy data_tags;
} dds_DataWriterQos;

typedef struct dds_DataReaderQos {
  dds_DurabilityQosPolicy durability;
  dds_DeadlineQosPolicy deadline;
  dds_LatencyBudgetQosPolicy latency_budget;
  dds_LivelinessQosPolicy liveliness;
  dds_ReliabilityQosPolicy reliability;
  dds_DestinationOrderQosPolicy destination_order;
  dds_HistoryQosPolicy history;
  dds_ResourceLimitsQosPolicy resource_limits;
  dds_UserDataQosPolicy user_data;
  dds_OwnershipQosPolicy ownership;
  dds_TimeBasedFilterQosPolicy time_based_filter;
  dds_ReaderDataLifecycleQosPolicy reader_data_lifecycle;
  dds_DataRepresentationQosPolicy data_representation;
  dds_TypeConsistencyEnforcementQosPolicy type_consistency;
  dds_PropertyQosPolicy property;
  dds_DataTagQosPolicy data_tags;
} dds_DataReaderQos;

/* ---- Process-wide default records ------------------------------------------
 * Filled with the standard defaults when the library starts, then overridden
 * by the configuration file; the participant's and the factory's set-default
 * calls change them for everybody. They are not locked: callers that change
 * defaults while other threads create entities serialise that themselves. */
KORVO_API extern dds_DomainParticipantQos dds_PARTICIPANT_QOS_DEFAULT;
KORVO_API extern dds_TopicQos dds_TOPIC_QOS_DEFAULT;
KORVO_API extern dds_PublisherQos dds_PUBLISHER_QOS_DEFAULT;
KORVO_API extern dds_SubscriberQos dds_SUBSCRIBER_QOS_DEFAULT;
KORVO_API extern dds_DataWriterQos dds_DATAWRITER_QOS_DEFAULT;
KORVO_API extern dds_DataReaderQos dds_DATAREADER_QOS_DEFAULT;

/* ---- Create: the current defaults with fresh empty sequences ---------------
 * The inline user, topic or group data is zeroed, every other fixed member is
 * copied from the current default record of the kind, and every sequence is a
 * new empty one (capacity 2; partitions capacity 8).
 * Returns dds_RETCODE_OK, or dds_RETCODE_BAD_PARAMETER for a null record or
 * the default record itself (the factory variant: the factory's own default),
 * or dds_RETCODE_OUT_OF_RESOURCES when a sequence cannot be allocated (the
 * sequences made so far are released again). */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactoryQos_create(dds_DomainParticipantFactoryQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantQos_create(dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_PublisherQos_create(dds_PublisherQos *qos);
KORVO_API dds_ReturnCode_t dds_SubscriberQos_create(dds_SubscriberQos *qos);
KORVO_API dds_ReturnCode_t dds_TopicQos_create(dds_TopicQos *qos);
KORVO_API dds_ReturnCode_t dds_DataWriterQos_create(dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_DataReaderQos_create(dds_DataReaderQos *qos);

/* ---- Finalize: delete the owned sequences and null their pointers ----------
 * Returns dds_RETCODE_OK, or dds_RETCODE_BAD_PARAMETER for a null record. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactoryQos_finalize(dds_DomainParticipantFactoryQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantQos_finalize(dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_PublisherQos_finalize(dds_PublisherQos *qos);
KORVO_API dds_ReturnCode_t dds_SubscriberQos_finalize(dds_SubscriberQos *qos);
KORVO_API dds_ReturnCode_t dds_TopicQos_finalize(dds_TopicQos *qos);
KORVO_API dds_ReturnCode_t dds_DataWriterQos_finalize(dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_DataReaderQos_finalize(dds_DataReaderQos *qos);

/* ---- Copy: fixed members, then clones of the source's sequences ------------
 * The destination's previous sequences are not deleted (finalize it first).
 * Writer and reader: a source without a data representation sequence gives
 * dds_RETCODE_ERROR after the fixed members were copied; a missing property,
 * binary property or tag sequence gives an empty one. Participant, publisher,
 * subscriber and topic: dds_RETCODE_ERROR when a clone cannot be made.
 * After an error the destination holds the fixed members and the clones made
 * so far (the others null) and never shares a sequence with the source; the
 * caller finalizes it. Copying a record onto itself changes nothing.
 * Returns dds_RETCODE_OK, dds_RETCODE_ERROR as above, or
 * dds_RETCODE_BAD_PARAMETER for a null argument. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactoryQos_copy(dds_DomainParticipantFactoryQos *destination,
                                                                const dds_DomainParticipantFactoryQos *source);
KORVO_API dds_ReturnCode_t dds_DomainParticipantQos_copy(dds_DomainParticipantQos *destination,
                                                         const dds_DomainParticipantQos *source);
KORVO_API dds_ReturnCode_t dds_PublisherQos_copy(dds_PublisherQos *destination, const dds_PublisherQos *source);
KORVO_API dds_ReturnCode_t dds_SubscriberQos_copy(dds_SubscriberQos *destination, const dds_SubscriberQos *source);
KORVO_API dds_ReturnCode_t dds_TopicQos_copy(dds_TopicQos *destination, const dds_TopicQos *source);
KORVO_API dds_ReturnCode_t dds_DataWriterQos_copy(dds_DataWriterQos *destination, const dds_DataWriterQos *source);
KORVO_API dds_ReturnCode_t dds_DataReaderQos_copy(dds_DataReaderQos *destination, const dds_DataReaderQos *source);

/* ---- Standard defaults ------------------------------------------------------
 * Write the built-in standard values into the record, with fresh empty
 * sequences, without looking at the default records or the configuration
 * (the record's previous sequences are not deleted). Return the record; null
 * for a null record. A sequence that cannot be allocated stays null. */
KORVO_API dds_DomainParticipantQos *dds_DomainParticipantFactory_get_factory_default_participant_qos(
    dds_DomainParticipantQos *qos);
KORVO_API dds_PublisherQos *dds_DomainParticipantFactory_get_factory_default_publisher_qos(dds_PublisherQos *qos);
KORVO_API dds_SubscriberQos *dds_DomainParticipantFactory_get_factory_default_subscriber_qos(dds_SubscriberQos *qos);
KORVO_API dds_TopicQos *dds_DomainParticipantFactory_get_factory_default_topic_qos(dds_TopicQos *qos);
KORVO_API dds_DataWriterQos *dds_DomainParticipantFactory_get_factory_default_datawriter_qos(dds_DataWriterQos *qos);
KORVO_API dds_DataReaderQos *dds_DomainParticipantFactory_get_factory_default_datareader_qos(dds_DataReaderQos *qos);

KORVO_END_DECLS
