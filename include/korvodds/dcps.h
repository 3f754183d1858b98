/* The DCPS interface of applications: entities, their statuses and listeners,
 * conditions and wait sets. Every function documents its return codes here. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* ---- Entities and conditions --------------------------------------------- */

/* Every entity (participant, topic, publisher, subscriber, writer, reader) may
 * be passed where a dds_Entity is expected, every condition where a
 * dds_Condition is; both are therefore untyped. */
typedef void dds_Entity;
typedef void dds_Condition;

typedef struct dds_DomainParticipant dds_DomainParticipant;
typedef struct dds_Topic dds_Topic;
typedef struct dds_ContentFilteredTopic dds_ContentFilteredTopic;
typedef struct dds_Publisher dds_Publisher;
typedef struct dds_Subscriber dds_Subscriber;
typedef struct dds_DataWriter dds_DataWriter;
typedef struct dds_DataReader dds_DataReader;
typedef struct dds_GuardCondition dds_GuardCondition;
typedef struct dds_StatusCondition dds_StatusCondition;
typedef struct dds_ReadCondition dds_ReadCondition;
typedef struct dds_QueryCondition dds_QueryCondition;
typedef struct dds_WaitSet dds_WaitSet;

/* A GUID as entities report it: the participant's 12-byte prefix and the
 * entity id (byte order as the reporting call states). */
typedef struct dds_GUID_t {
  uint8_t prefix[12];
  uint32_t entity_id;
} dds_GUID_t;

/* ---- Statuses ------------------------------------------------------------ */

typedef uint32_t dds_StatusKind;
typedef uint32_t dds_StatusMask;
typedef uint32_t dds_SampleStateMask;
typedef uint32_t dds_ViewStateMask;
typedef uint32_t dds_InstanceStateMask;

/* The status bits: INCONSISTENT_TOPIC 0x1, OFFERED_DEADLINE_MISSED 0x2,
 * REQUESTED_DEADLINE_MISSED 0x4, OFFERED_INCOMPATIBLE_QOS 0x20,
 * REQUESTED_INCOMPATIBLE_QOS 0x40, SAMPLE_LOST 0x80, SAMPLE_REJECTED 0x100,
 * DATA_ON_READERS 0x200, DATA_AVAILABLE 0x400, LIVELINESS_LOST 0x800,
 * LIVELINESS_CHANGED 0x1000, PUBLICATION_MATCHED 0x2000,
 * SUBSCRIPTION_MATCHED 0x4000. */
KORVO_API extern const dds_StatusMask dds_INCONSISTENT_TOPIC_STATUS;
KORVO_API extern const dds_StatusMask dds_OFFERED_DEADLINE_MISSED_STATUS;
KORVO_API extern const dds_StatusMask dds_REQUESTED_DEADLINE_MISSED_STATUS;
KORVO_API extern const dds_StatusMask dds_OFFERED_INCOMPATIBLE_QOS_STATUS;
KORVO_API extern const dds_StatusMask dds_REQUESTED_INCOMPATIBLE_QOS_STATUS;
KORVO_API extern const dds_StatusMask dds_SAMPLE_LOST_STATUS;
KORVO_API extern const dds_StatusMask dds_SAMPLE_REJECTED_STATUS;
KORVO_API extern const dds_StatusMask dds_DATA_ON_READERS_STATUS;
KORVO_API extern const dds_StatusMask dds_DATA_AVAILABLE_STATUS;
KORVO_API extern const dds_StatusMask dds_LIVELINESS_LOST_STATUS;
KORVO_API extern const dds_StatusMask dds_LIVELINESS_CHANGED_STATUS;
KORVO_API extern const dds_StatusMask dds_PUBLICATION_MATCHED_STATUS;
KORVO_API extern const dds_StatusMask dds_SUBSCRIPTION_MATCHED_STATUS;

typedef struct dds_InconsistentTopicStatus {
  int32_t total_count;
  int32_t total_count_change;
} dds_InconsistentTopicStatus;

typedef struct dds_OfferedDeadlineMissedStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_InstanceHandle_t last_instance_handle;
} dds_OfferedDeadlineMissedStatus;

typedef struct dds_RequestedDeadlineMissedStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_InstanceHandle_t last_instance_handle;
} dds_RequestedDeadlineMissedStatus;

/* An incompatible-QoS status: the policies that failed, one count each. */
typedef struct dds_OfferedIncompatibleQosStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_QosPolicyId_t last_policy_id;
  dds_QosPolicyCountSeq *policies;
} dds_OfferedIncompatibleQosStatus;

typedef struct dds_RequestedIncompatibleQosStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_QosPolicyId_t last_policy_id;
  dds_QosPolicyCountSeq *policies;
} dds_RequestedIncompatibleQosStatus;

typedef struct dds_SampleLostStatus {
  int32_t total_count;
  int32_t total_count_change;
} dds_SampleLostStatus;

typedef uint32_t dds_SampleRejectedStatusKind;
enum {
  dds_NOT_REJECTED = 0,
  dds_REJECTED_BY_INSTANCES_LIMIT = 1,
  dds_REJECTED_BY_SAMPLES_LIMIT = 2,
  dds_REJECTED_BY_SAMPLES_PER_INSTANCE_LIMIT = 3
};

typedef struct dds_SampleRejectedStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_SampleRejectedStatusKind last_reason;
  dds_InstanceHandle_t last_instance_handle;
} dds_SampleRejectedStatus;

typedef struct dds_LivelinessLostStatus {
  int32_t total_count;
  int32_t total_count_change;
} dds_LivelinessLostStatus;

typedef struct dds_LivelinessChangedStatus {
  int32_t alive_count;
  int32_t not_alive_count;
  int32_t alive_count_change;
  int32_t not_alive_count_change;
  dds_InstanceHandle_t last_publication_handle;
} dds_LivelinessChangedStatus;

typedef struct dds_PublicationMatchedStatus {
  int32_t total_count;
  int32_t total_count_change;
  int32_t current_count;
  int32_t current_count_change;
  dds_InstanceHandle_t last_subscription_handle;
} dds_PublicationMatchedStatus;

typedef struct dds_SubscriptionMatchedStatus {
  int32_t total_count;
  int32_t total_count_change;
  int32_t current_count;
  int32_t current_count_change;
  dds_InstanceHandle_t last_publication_handle;
} dds_SubscriptionMatchedStatus;

/* ---- Listeners -------------------------------------------------------------
 * A listener is a record of callbacks; any slot may be null. An entity copies
 * the record and uses a slot only for the statuses of its mask. Callbacks run
 * on the participant's callback thread, one after another, never in the thread
 * that raised the status; the status pointer is valid until the call returns,
 * and a delivered status counts as read. */

typedef void (*dds_on_inconsistent_topic_fn)(dds_Topic *topic, const dds_InconsistentTopicStatus *status);
typedef void (*dds_on_offered_deadline_missed_fn)(dds_DataWriter *writer,
                                                  const dds_OfferedDeadlineMissedStatus *status);
typedef void (*dds_on_offered_incompatible_qos_fn)(dds_DataWriter *writer,
                                                   const dds_OfferedIncompatibleQosStatus *status);
typedef void (*dds_on_liveliness_lost_fn)(dds_DataWriter *writer, const dds_LivelinessLostStatus *status);
typedef void (*dds_on_publication_matched_fn)(dds_DataWriter *writer, const dds_PublicationMatchedStatus *status);
typedef void (*dds_on_requested_deadline_missed_fn)(dds_DataReader *reader,
                                                    const dds_RequestedDeadlineMissedStatus *status);
typedef void (*dds_on_requested_incompatible_qos_fn)(dds_DataReader *reader,
                                                     const dds_RequestedIncompatibleQosStatus *status);
typedef void (*dds_on_sample_rejected_fn)(dds_DataReader *reader, const dds_SampleRejectedStatus *status);
typedef void (*dds_on_liveliness_changed_fn)(dds_DataReader *reader, const dds_LivelinessChangedStatus *status);
typedef void (*dds_on_data_available_fn)(dds_DataReader *reader);
typedef void (*dds_on_subscription_matched_fn)(dds_DataReader *reader, const dds_SubscriptionMatchedStatus *status);
typedef void (*dds_on_sample_lost_fn)(dds_DataReader *reader, const dds_SampleLostStatus *status);
typedef void (*dds_on_data_on_readers_fn)(dds_Subscriber *subscriber);

typedef struct dds_TopicListener {
  dds_on_inconsistent_topic_fn on_inconsistent_topic;
} dds_TopicListener;

typedef struct dds_DataWriterListener {
  dds_on_offered_deadline_missed_fn on_offered_deadline_missed;
  dds_on_offered_incompatible_qos_fn on_offered_incompatible_qos;
  dds_on_liveliness_lost_fn on_liveliness_lost;
  dds_on_publication_matched_fn on_publication_matched;
} dds_DataWriterListener;

typedef struct dds_PublisherListener {
  dds_on_offered_deadline_missed_fn on_offered_deadline_missed;
  dds_on_offered_incompatible_qos_fn on_offered_incompatible_qos;
  dds_on_liveliness_lost_fn on_liveliness_lost;
  dds_on_publication_matched_fn on_publication_matched;
} dds_PublisherListener;

typedef struct dds_DataReaderListener {
  dds_on_requested_deadline_missed_fn on_requested_deadline_missed;
  dds_on_requested_incompatible_qos_fn on_requested_incompatible_qos;
  dds_on_sample_rejected_fn on_sample_rejected;
  dds_on_liveliness_changed_fn on_liveliness_changed;
  dds_on_data_available_fn on_data_available;
  dds_on_subscription_matched_fn on_subscription_matched;
  dds_on_sample_lost_fn on_sample_lost;
} dds_DataReaderListener;

typedef struct dds_SubscriberListener {
  dds_on_requested_deadline_missed_fn on_requested_deadline_missed;
  dds_on_requested_incompatible_qos_fn on_requested_incompatible_qos;
  dds_on_sample_rejected_fn on_sample_rejected;
  dds_on_liveliness_changed_fn on_liveliness_changed;
  dds_on_data_available_fn on_data_available;
  dds_on_subscription_matched_fn on_subscription_matched;
  dds_on_sample_lost_fn on_sample_lost;
  dds_on_data_on_readers_fn on_data_on_readers;
} dds_SubscriberListener;

typedef struct dds_DomainParticipantListener {
  dds_on_inconsistent_topic_fn on_inconsistent_topic;
  dds_on_offered_deadline_missed_fn on_offered_deadline_missed;
  dds_on_offered_incompatible_qos_fn on_offered_incompatible_qos;
  dds_on_liveliness_lost_fn on_liveliness_lost;
  dds_on_publication_matched_fn on_publication_matched;
  dds_on_requested_deadline_missed_fn on_requested_deadline_missed;
  dds_on_requested_incompatible_qos_fn on_requested_incompatible_qos;
  dds_on_sample_rejected_fn on_sample_rejected;
  dds_on_liveliness_changed_fn on_liveliness_changed;
  dds_on_data_available_fn on_data_available;
  dds_on_subscription_matched_fn on_subscription_matched;
  dds_on_sample_lost_fn on_sample_lost;
  dds_on_data_on_readers_fn on_data_on_readers;
} dds_DomainParticipantListener;

/* ---- Entity operations -------------------------------------------------------
 * A null entity is logged ("ENTITY Null pointer: self"), as is a record that
 * is no entity ("ENTITY Unkownn class id: %02x"). */

/* The entity's enable. OK, or what it answers; ERROR for null or no entity. */
KORVO_API dds_ReturnCode_t dds_Entity_enable(dds_Entity *self);
/* The entity's status condition; null for null or no entity. */
KORVO_API dds_StatusCondition *dds_Entity_get_statuscondition(dds_Entity *self);
/* The statuses changed since last read (always 0 for participants and
 * publishers); 0 for null or no entity. */
KORVO_API dds_StatusMask dds_Entity_get_status_changes(dds_Entity *self);
/* The entity's handle (its address); 0 for null. */
KORVO_API dds_InstanceHandle_t dds_Entity_get_instance_handle(dds_Entity *self);
/* The entity's GUID: BAD_PARAMETER for a null argument, ERROR for a class that
 * has none, else the class's answer (OK). */
KORVO_API dds_ReturnCode_t dds_Entity_get_guid(dds_Entity *self, dds_GUID_t *guid);
/* Four application words per entity, each under an identifier of the
 * application's choosing. get answers 0 for an unknown identifier or a null
 * entity; set replaces an existing identifier's value or takes a free slot and
 * answers true, false when the four slots are taken or the entity is null. */
KORVO_API uint64_t dds_Entity_get_context(dds_Entity *self, uint32_t identifier);
KORVO_API bool dds_Entity_set_context(dds_Entity *self, uint32_t identifier, uint64_t value);

/* ---- Conditions ------------------------------------------------------------
 * A null condition is logged ("Condition Null pointer: self") and answers
 * false, 0, null or ERROR. */

/* Whether the condition is true now. */
KORVO_API bool dds_Condition_get_trigger_value(dds_Condition *self);

/* A new guard condition (false), or null when memory is short. */
KORVO_API dds_GuardCondition *dds_GuardCondition_create(void);
/* Give up the creator's hold; an attached condition lives until detached or
 * until its wait set is deleted. Null is ignored. */
KORVO_API void dds_GuardCondition_delete(dds_GuardCondition *self);
/* Store the value and, when true, wake every wait set it is attached to. OK. */
KORVO_API dds_ReturnCode_t dds_GuardCondition_set_trigger_value(dds_GuardCondition *self, bool value);
KORVO_API bool dds_GuardCondition_get_trigger_value(dds_GuardCondition *self);

/* A status condition is true when one of its entity's changed statuses is in
 * its enabled mask. set_enabled_statuses keeps only the bits the entity can
 * raise (a participant's and a publisher's condition never trigger); OK. */
KORVO_API bool dds_StatusCondition_get_trigger_value(dds_StatusCondition *self);
KORVO_API dds_StatusMask dds_StatusCondition_get_enabled_statuses(dds_StatusCondition *self);
KORVO_API dds_ReturnCode_t dds_StatusCondition_set_enabled_statuses(dds_StatusCondition *self, dds_StatusMask mask);
KORVO_API dds_Entity *dds_StatusCondition_get_entity(dds_StatusCondition *self);

/* Read conditions answer their reader's view: the trigger value, the three
 * state masks (0 for null) and the reader (null for null). */
KORVO_API bool dds_ReadCondition_get_trigger_value(dds_ReadCondition *self);
KORVO_API dds_SampleStateMask dds_ReadCondition_get_sample_state_mask(dds_ReadCondition *self);
KORVO_API dds_ViewStateMask dds_ReadCondition_get_view_state_mask(dds_ReadCondition *self);
KORVO_API dds_InstanceStateMask dds_ReadCondition_get_instance_state_mask(dds_ReadCondition *self);
KORVO_API dds_DataReader *dds_ReadCondition_get_datareader(dds_ReadCondition *self);

/* Query conditions (never created by this library; the accessors exist for
 * completeness). The parameter calls answer the condition's result, ERROR for
 * a null argument. */
KORVO_API bool dds_QueryCondition_get_trigger_value(dds_QueryCondition *self);
KORVO_API dds_SampleStateMask dds_QueryCondition_get_sample_state_mask(dds_QueryCondition *self);
KORVO_API dds_ViewStateMask dds_QueryCondition_get_view_state_mask(dds_QueryCondition *self);
KORVO_API dds_InstanceStateMask dds_QueryCondition_get_instance_state_mask(dds_QueryCondition *self);
KORVO_API dds_DataReader *dds_QueryCondition_get_datareader(dds_QueryCondition *self);
KORVO_API const char *dds_QueryCondition_get_query_expression(dds_QueryCondition *self);
KORVO_API dds_ReturnCode_t dds_QueryCondition_get_query_parameters(dds_QueryCondition *self,
                                                                   dds_StringSeq *query_parameters);
KORVO_API dds_ReturnCode_t dds_QueryCondition_set_query_parameters(dds_QueryCondition *self,
                                                                   const dds_StringSeq *query_parameters);

/* ---- Wait sets -------------------------------------------------------------
 * One thread waits on a wait set at a time. Null arguments are logged
 * ("WaitSet Null pointer: <name>") and answer ERROR. */

/* A new wait set, or null when memory is short. */
KORVO_API dds_WaitSet *dds_WaitSet_create(void);
/* Detach every condition and free the wait set: OK; PRECONDITION_NOT_MET
 * (nothing done) while another thread waits on it. */
KORVO_API dds_ReturnCode_t dds_WaitSet_delete(dds_WaitSet *self);
/* OK, also when already attached (listed once); ERROR when memory is short. */
KORVO_API dds_ReturnCode_t dds_WaitSet_attach_condition(dds_WaitSet *self, dds_Condition *cond);
/* OK; PRECONDITION_NOT_MET when the condition is not attached. */
KORVO_API dds_ReturnCode_t dds_WaitSet_detach_condition(dds_WaitSet *self, dds_Condition *cond);
/* Append the attached conditions in attach order (the sequence is not emptied
 * first): OK, ERROR when an append fails. */
KORVO_API dds_ReturnCode_t dds_WaitSet_get_conditions(dds_WaitSet *self, dds_ConditionSeq *attached_conditions);
/* Block until an attached condition is true or the timeout (monotonic clock;
 * zero: do not block; sec 0x7fffffff or nanosec 0xffffffff: no limit) ends.
 * The output is emptied, then receives the true conditions in attach order.
 * OK when one is true, TIMEOUT when none; BAD_PARAMETER for an invalid
 * duration; PRECONDITION_NOT_MET at once while another thread waits. */
KORVO_API dds_ReturnCode_t dds_WaitSet_wait(dds_WaitSet *self, dds_ConditionSeq *active_conditions,
                                            const dds_Duration_t *timeout);

/* ---- Domain participants ------------------------------------------------- */

/* Null arguments are logged ("Participant Null pointer: self" and the like)
 * and answer ERROR, 0 or null. */

/* Enable the participant: its built-in publisher and subscriber, its first
 * announcement and its liveliness timers. OK (also when already enabled). */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_enable(dds_DomainParticipant *self);
/* Replace the QoS with a deep copy (no policy is checked): OK or the copy's
 * code. get: a deep copy into qos. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_set_qos(dds_DomainParticipant *self,
                                                         const dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_qos(dds_DomainParticipant *self, dds_DomainParticipantQos *qos);
/* Store the listener (null clears it) and mask, then re-resolve the listeners
 * of the user publishers, subscribers and topics. OK. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_set_listener(dds_DomainParticipant *self,
                                                              const dds_DomainParticipantListener *listener,
                                                              dds_StatusMask mask);
/* The listener by value (all null for null self). */
KORVO_API dds_DomainParticipantListener dds_DomainParticipant_get_listener(dds_DomainParticipant *self);
/* An application word beside the listener: get reads it; set stores a new one
 * and answers the previous. */
KORVO_API uint64_t dds_DomainParticipant_get_listener_context(dds_DomainParticipant *self);
KORVO_API uint64_t dds_DomainParticipant_set_listener_context(dds_DomainParticipant *self, uint64_t context);
KORVO_API dds_StatusCondition *dds_DomainParticipant_get_statuscondition(dds_DomainParticipant *self);
/* Always 0: a participant has no statuses of its own. */
KORVO_API dds_StatusMask dds_DomainParticipant_get_status_changes(dds_DomainParticipant *self);
/* The participant's handle: its address. */
KORVO_API dds_InstanceHandle_t dds_DomainParticipant_get_instance_handle(dds_DomainParticipant *self);
/* A new publisher (enabled at once when the participant is enabled and its
 * QoS auto-enables), or null ("Participant Cannot create Publisher"). */
KORVO_API dds_Publisher *dds_DomainParticipant_create_publisher(dds_DomainParticipant *self,
                                                                const dds_PublisherQos *qos,
                                                                const dds_PublisherListener *listener,
                                                                dds_StatusMask mask);
/* OK; PRECONDITION_NOT_MET for another participant's publisher or one that
 * still has data writers (each logged); ALREADY_DELETED when the publisher or
 * the participant was deleted already. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_delete_publisher(dds_DomainParticipant *self,
                                                                  dds_Publisher *publisher);
/* The same for subscribers (blocked while data readers remain). */
KORVO_API dds_Subscriber *dds_DomainParticipant_create_subscriber(dds_DomainParticipant *self,
                                                                  const dds_SubscriberQos *qos,
                                                                  const dds_SubscriberListener *listener,
                                                                  dds_StatusMask mask);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_delete_subscriber(dds_DomainParticipant *self,
                                                                   dds_Subscriber *subscriber);
KORVO_API dds_Subscriber *dds_DomainParticipant_get_builtin_subscriber(dds_DomainParticipant *self);
/* The domain id (0 for null). */
KORVO_API int32_t dds_DomainParticipant_get_domain_id(dds_DomainParticipant *self);
/* True when the handle names one of the participant's topics, publishers,
 * subscribers, writers or readers. */
KORVO_API bool dds_DomainParticipant_contains_entity(dds_DomainParticipant *self, dds_InstanceHandle_t handle);
/* The time base split into seconds and nanoseconds. OK. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_current_time(dds_DomainParticipant *self,
                                                                  dds_Time_t *current_time);
/* The entity name: at most 255 characters copied out of or into it; ERROR
 * (no message) for a null argument. get copies into a 256-byte buffer. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_name(dds_DomainParticipant *self, char *name);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_set_name(dds_DomainParticipant *self, const char *name);
/* The process-wide default publisher, subscriber and topic QoS records: set
 * changes them for every participant; get copies them out. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_set_default_publisher_qos(dds_DomainParticipant *self,
                                                                           const dds_PublisherQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_default_publisher_qos(dds_DomainParticipant *self,
                                                                           dds_PublisherQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_set_default_subscriber_qos(dds_DomainParticipant *self,
                                                                            const dds_SubscriberQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_default_subscriber_qos(dds_DomainParticipant *self,
                                                                            dds_SubscriberQos *qos);
/* set checks the policies first: ERROR for an invalid blocking time,
 * deadline or transport priority, INCONSISTENT_POLICY for resource limits or
 * history depth that contradict each other. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_set_default_topic_qos(dds_DomainParticipant *self,
                                                                       const dds_TopicQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_default_topic_qos(dds_DomainParticipant *self, dds_TopicQos *qos);
/* The QoS as pretty-printed JSON text ("entity_factory.autoenable_created_entities"
 * and "user_data" in hexadecimal), freed by the caller (free()); null for a
 * null QoS. dump prints the same text to standard output. */
KORVO_API char *dds_DomainParticipantQos_dump_as_string(const dds_DomainParticipantQos *qos);
KORVO_API void dds_DomainParticipantQos_dump(const dds_DomainParticipantQos *qos);
/* The static-discovery binding of the participant (opaque), or null when it
 * has none or self is null. */
KORVO_API void *dds_DomainParticipant_get_static_discovery_handle(dds_DomainParticipant *self);

/* ---- Topics and content-filtered topics ---------------------------------- */

/* A topic description is the common head of a topic and a content-filtered
 * topic; either may be passed where a dds_TopicDescription is expected. A null
 * self is logged ("Topic Null pointer: self") and answers 1 (ERROR) or null
 * unless stated otherwise. */
typedef struct dds_TopicDescription dds_TopicDescription;
typedef struct dds_MultiTopic dds_MultiTopic;

/* The description's name, type name and participant (a content-filtered
 * topic: its own name, its related topic's type name and participant). */
KORVO_API const char *dds_TopicDescription_get_name(dds_TopicDescription *self);
KORVO_API const char *dds_TopicDescription_get_type_name(dds_TopicDescription *self);
KORVO_API dds_DomainParticipant *dds_TopicDescription_get_participant(dds_TopicDescription *self);

/* The same three on a topic (they accept either kind). */
KORVO_API const char *dds_Topic_get_name(dds_Topic *self);
KORVO_API const char *dds_Topic_get_type_name(dds_Topic *self);
KORVO_API dds_DomainParticipant *dds_Topic_get_participant(dds_Topic *self);

/* Replace the QoS in force (a content-filtered topic: its related topic's).
 * OK; ERROR for a null argument or an invalid QoS; INCONSISTENT_POLICY (8)
 * for inconsistent limits; IMMUTABLE_POLICY (7) when a policy other than
 * topic_data, deadline, latency_budget, transport_priority and lifespan would
 * change. Nothing is re-announced. */
KORVO_API dds_ReturnCode_t dds_Topic_set_qos(dds_Topic *self, const dds_TopicQos *qos);
/* Copy the QoS in force into qos (which the caller finalizes first): OK,
 * ERROR for a null argument or when the sequence cannot be copied. */
KORVO_API dds_ReturnCode_t dds_Topic_get_qos(dds_Topic *self, dds_TopicQos *qos);
/* The current default QoS of each kind (as the configuration file, read
 * first when it has not been, and the set-default calls left it) copied into
 * qos, whatever the profile name; the factory variant copies the factory's
 * default. The named profiles are read through the factory's
 * get_*_qos_from_profile calls. qos's old sequences are not freed. OK; ERROR
 * for a null qos or when a sequence cannot be copied (qos then holds what was
 * copied so far; the caller finalizes it). */
KORVO_API dds_ReturnCode_t dds_TopicQos_from_profile(const char *profile, dds_TopicQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantQos_from_profile(const char *profile, dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_PublisherQos_from_profile(const char *profile, dds_PublisherQos *qos);
KORVO_API dds_ReturnCode_t dds_SubscriberQos_from_profile(const char *profile, dds_SubscriberQos *qos);
KORVO_API dds_ReturnCode_t dds_DataWriterQos_from_profile(const char *profile, dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_DataReaderQos_from_profile(const char *profile, dds_DataReaderQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactoryQos_from_profile(const char *profile,
                                                                        dds_DomainParticipantFactoryQos *qos);
/* The QoS as pretty JSON text (the caller frees it), or null. */
KORVO_API char *dds_TopicQos_dump_as_string(const dds_TopicQos *qos);

/* Install the listener (null clears it) for the statuses of mask (only
 * INCONSISTENT_TOPIC is accepted; other bits are logged and dropped). OK;
 * BAD_PARAMETER when self is not a topic. */
KORVO_API dds_ReturnCode_t dds_Topic_set_listener(dds_Topic *self, const dds_TopicListener *listener,
                                                  dds_StatusMask mask);
/* The topic's listener (null for a content-filtered topic or none). */
KORVO_API const dds_TopicListener *dds_Topic_get_listener(dds_Topic *self);
/* The application's listener context; set answers the old one. A
 * content-filtered topic stores nothing and answers null. */
KORVO_API void *dds_Topic_get_listener_context(dds_Topic *self);
KORVO_API void *dds_Topic_set_listener_context(dds_Topic *self, void *context);
/* OK: a topic has no disabled state. */
KORVO_API dds_ReturnCode_t dds_Topic_enable(dds_Topic *self);
KORVO_API dds_StatusCondition *dds_Topic_get_statuscondition(dds_Topic *self);
/* The changed statuses that the status condition has enabled. */
KORVO_API dds_StatusMask dds_Topic_get_status_changes(dds_Topic *self);
KORVO_API dds_InstanceHandle_t dds_Topic_get_instance_handle(dds_Topic *self);
/* Copy the status and mark it read (its change count becomes 0). OK; ERROR
 * for a null argument. */
KORVO_API dds_ReturnCode_t dds_Topic_get_inconsistent_topic_status(dds_Topic *self,
                                                                   dds_InconsistentTopicStatus *a_status);

/* A content-filtered topic's name, its related topic's type name and
 * participant, the related topic and the filter expression text. */
KORVO_API const char *dds_ContentFilteredTopic_get_name(dds_ContentFilteredTopic *self);
KORVO_API const char *dds_ContentFilteredTopic_get_type_name(dds_ContentFilteredTopic *self);
KORVO_API dds_DomainParticipant *dds_ContentFilteredTopic_get_participant(dds_ContentFilteredTopic *self);
KORVO_API dds_Topic *dds_ContentFilteredTopic_get_related_topic(dds_ContentFilteredTopic *self);
KORVO_API const char *dds_ContentFilteredTopic_get_filter_expression(dds_ContentFilteredTopic *self);
/* Copy the parameters into seq: OK when all were copied, else ERROR (also
 * for a null argument). */
KORVO_API dds_ReturnCode_t dds_ContentFilteredTopic_get_expression_parameters(dds_ContentFilteredTopic *self,
                                                                              dds_StringSeq *seq);
/* Install a copy of seq as the parameters (%0 is the first). Evaluations that
 * already started finish with the parameters they began with. OK;
 * BAD_PARAMETER (logged, the old parameters stay) when the expression names a
 * parameter beyond seq or a parameter's value cannot compare with its field
 * (a text where the field is a number); ERROR for a null argument or when
 * memory is short. */
KORVO_API dds_ReturnCode_t dds_ContentFilteredTopic_set_expression_parameters(dds_ContentFilteredTopic *self,
                                                                              const dds_StringSeq *seq);

/* Multi-topics are not supported: the getters answer null, the parameter
 * calls ERROR. */
KORVO_API const char *dds_MultiTopic_get_type_name(dds_MultiTopic *self);
KORVO_API const char *dds_MultiTopic_get_name(dds_MultiTopic *self);
KORVO_API dds_DomainParticipant *dds_MultiTopic_get_participant(dds_MultiTopic *self);
KORVO_API const char *dds_MultiTopic_get_subscription_expression(dds_MultiTopic *self);
KORVO_API dds_ReturnCode_t dds_MultiTopic_get_expression_parameters(dds_MultiTopic *self, dds_StringSeq *seq);
KORVO_API dds_ReturnCode_t dds_MultiTopic_set_expression_parameters(dds_MultiTopic *self, const dds_StringSeq *seq);

/* The participant's topics. Null arguments are logged ("Participant Null
 * pointer: <name>") and answer null or ERROR. */

/* A new topic of a registered type; every call makes a new topic, and topics
 * of one name are told apart by an index (1, 2, ...). Null (BAD_PARAMETER
 * logged) for a name that cannot cross the wire whole: empty, or longer than
 * the 255 characters the endpoint records keep. Null when the type is
 * not registered, the QoS differs from the existing topics of that name,
 * the listener or QoS cannot be set, or security refuses it. */
KORVO_API dds_Topic *dds_DomainParticipant_create_topic(dds_DomainParticipant *self, const char *topic_name,
                                                        const char *type_name, const dds_TopicQos *qos,
                                                        const dds_TopicListener *a_listener, dds_StatusMask mask);
/* OK; PRECONDITION_NOT_MET for another participant's topic or while a writer,
 * reader or content-filtered topic uses the topic's name; ALREADY_DELETED for
 * a deleted topic or participant; ERROR otherwise. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_delete_topic(dds_DomainParticipant *self, dds_Topic *a_topic);
/* A topic of that name, looked for until the timeout passes (not a new
 * reference); null at the timeout or for an invalid timeout. */
KORVO_API dds_Topic *dds_DomainParticipant_find_topic(dds_DomainParticipant *self, const char *topic_name,
                                                      const dds_Duration_t *timeout);
/* The topic of that name with the index-th lowest index (0: the lowest), else
 * the first of that name, else null. */
KORVO_API dds_TopicDescription *dds_DomainParticipant_lookup_topicdescription_w_index(dds_DomainParticipant *self,
                                                                                      const char *name, uint32_t index);
KORVO_API dds_TopicDescription *dds_DomainParticipant_lookup_topicdescription(dds_DomainParticipant *self,
                                                                              const char *name);
/* A topic narrowed by a filter expression with parameters %0..%n over a topic
 * of the same participant; null for a syntax error, a topic of another
 * participant or when memory is short. Null too (with a line saying what is
 * wrong) for an expression that could never let a sample through: a field the
 * type does not have (or one without a comparable value), a %n beyond the
 * parameters given, or a comparison of a number with a text.
 * LIKE matches shell wildcards, not SQL's: '*' any run of characters, '?' one
 * character, [abc] one of a set; '%' and '_' match only themselves.
 * The name, like a topic's, has 1 to 255 characters. */
KORVO_API dds_ContentFilteredTopic *dds_DomainParticipant_create_contentfilteredtopic(
    dds_DomainParticipant *self, const char *name, dds_Topic *related_topic, const char *filter_expression,
    const dds_StringSeq *expression_parameters);
/* OK; PRECONDITION_NOT_MET while a writer or reader uses it; ALREADY_DELETED
 * for a deleted one; ERROR for a null argument. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_delete_contentfilteredtopic(
    dds_DomainParticipant *self, dds_ContentFilteredTopic *a_contentfilteredtopic);
/* Not supported: null and ERROR. */
KORVO_API dds_MultiTopic *dds_DomainParticipant_create_multitopic(dds_DomainParticipant *self, const char *name,
                                                                  const char *type_name,
                                                                  const char *subscription_expression,
                                                                  const dds_StringSeq *expression_parameters);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_delete_multitopic(dds_DomainParticipant *self,
                                                                   dds_MultiTopic *a_multitopic);
/* Delete every publisher and subscriber the application created (with their
 * writers and readers), then its content-filtered topics and topics: OK, or
 * the first failure's code. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_delete_contained_entities(dds_DomainParticipant *self);
/* The first topic of that name (not a new reference), or null. */
KORVO_API dds_Topic *dds_DomainParticipant_get_contained_topic_by_name(dds_DomainParticipant *self, const char *name);
/* Call fn on each topic (built-in ones only when asked) until it answers
 * false; false then (or when memory runs short), else true. fn runs with no
 * lock held and may create or delete topics: it sees the topics of the
 * call's start that are still there when their turn comes. */
KORVO_API bool dds_DomainParticipant_foreach_topics(dds_DomainParticipant *self, bool (*fn)(dds_Topic *topic),
                                                    bool include_builtin);

/* The nil instance handle and the unlimited length of sequences and limits. */
KORVO_API extern const dds_InstanceHandle_t dds_HANDLE_NIL; /* 0 */
KORVO_API extern const int32_t dds_LENGTH_UNLIMITED;        /* -1 */

/* A built-in topic key: the entity id in the first word. */
typedef struct dds_BuiltinTopicKey_t {
  uint32_t value[3];
} dds_BuiltinTopicKey_t;

/* A discovered participant: its GUID prefix and user data. */
typedef struct dds_ParticipantBuiltinTopicData {
  uint8_t key[12];
  dds_UserDataQosPolicy user_data;
} dds_ParticipantBuiltinTopicData;

/* A discovered writer. The sequences and the type information are owned:
 * release them with PublicationBuiltinTopicData_finalize. */
typedef struct dds_PublicationBuiltinTopicData {
  dds_BuiltinTopicKey_t key;
  uint8_t participant_key[12];
  char topic_name[256];
  char type_name[256];
  void *type_information; /* owned XTypes TypeInformation sample, or null */
  dds_DurabilityQosPolicy durability;
  dds_DurabilityServiceQosPolicy durability_service;
  dds_DeadlineQosPolicy deadline;
  dds_LatencyBudgetQosPolicy latency_budget;
  dds_LivelinessQosPolicy liveliness;
  dds_ReliabilityQosPolicy reliability;
  dds_LifespanQosPolicy lifespan;
  dds_UserDataQosPolicy user_data;
  dds_OwnershipQosPolicy ownership;
  dds_OwnershipStrengthQosPolicy ownership_strength;
  dds_DestinationOrderQosPolicy destination_order;
  dds_PresentationQosPolicy presentation;
  dds_PartitionQosPolicy partition;
  dds_TopicDataQosPolicy topic_data;
  dds_GroupDataQosPolicy group_data;
  dds_DataRepresentationQosPolicy representation;
  dds_DataTagQosPolicy data_tags;
} dds_PublicationBuiltinTopicData;

/* A discovered reader; owned parts as for publications. */
typedef struct dds_SubscriptionBuiltinTopicData {
  dds_BuiltinTopicKey_t key;
  uint8_t participant_key[12];
  char topic_name[256];
  char type_name[256];
  void *type_information; /* owned XTypes TypeInformation sample, or null */
  dds_DurabilityQosPolicy durability;
  dds_DeadlineQosPolicy deadline;
  dds_LatencyBudgetQosPolicy latency_budget;
  dds_LivelinessQosPolicy liveliness;
  dds_ReliabilityQosPolicy reliability;
  dds_OwnershipQosPolicy ownership;
  dds_DestinationOrderQosPolicy destination_order;
  dds_UserDataQosPolicy user_data;
  dds_TimeBasedFilterQosPolicy time_based_filter;
  dds_PresentationQosPolicy presentation;
  dds_PartitionQosPolicy partition;
  dds_TopicDataQosPolicy topic_data;
  dds_GroupDataQosPolicy group_data;
  dds_DataRepresentationQosPolicy representation;
  dds_TypeConsistencyEnforcementQosPolicy type_consistency;
  dds_DataTagQosPolicy data_tags;
} dds_SubscriptionBuiltinTopicData;

/* Delete the partition names (with their texts), the representation ids, the
 * type information and the data tags, then zero the record. Null is ignored. */
KORVO_API void PublicationBuiltinTopicData_finalize(dds_PublicationBuiltinTopicData *data);
KORVO_API void SubscriptionBuiltinTopicData_finalize(dds_SubscriptionBuiltinTopicData *data);

/* Ignore a discovered participant, writer or reader by its handle. The handle
 * is looked up in the participant's tables first: BAD_PARAMETER when it names
 * nothing there; OK the first time, ERROR when it was already ignored.
 * ignore_topic: always ERROR. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_ignore_participant(dds_DomainParticipant *self,
                                                                    dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_ignore_publication(dds_DomainParticipant *self,
                                                                    dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_ignore_subscription(dds_DomainParticipant *self,
                                                                     dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_ignore_topic(dds_DomainParticipant *self, dds_InstanceHandle_t handle);
/* Send a manual-by-participant liveliness message to every remote participant
 * (nothing when the manual lease is infinite): OK. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_assert_liveliness(dds_DomainParticipant *self);
/* Append the handle of every remote participant not ignored: OK; ERROR when
 * an append fails. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_discovered_participants(
    dds_DomainParticipant *self, dds_InstanceHandleSeq *participant_handles);
/* Key and user data of a discovered participant: OK; PRECONDITION_NOT_MET for
 * an unknown handle. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_discovered_participant_data(
    dds_DomainParticipant *self, dds_ParticipantBuiltinTopicData *participant_data, dds_InstanceHandle_t handle);
/* Topics are not discovered: always ERROR. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_discovered_topics(dds_DomainParticipant *self,
                                                                       dds_InstanceHandleSeq *topic_handles);
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_discovered_topic_data(dds_DomainParticipant *self,
                                                                           void *topic_data,
                                                                           dds_InstanceHandle_t handle);
/* Sequences of entity pointers (cdr_sequence of pointer-sized elements, added
 * and read with cdr_sequence_add_uptr / cdr_sequence_get_uptr). */
typedef cdr_sequence dds_PublisherSeq;
typedef cdr_sequence dds_SubscriberSeq;
typedef cdr_sequence dds_TopicSeq;
typedef cdr_sequence dds_TypeSupportSeq;
/* Fill each given sequence (null ones are skipped): the publishers with the
 * built-in one, the user subscribers, the topics, the registered type
 * supports. ERROR for a null self or a failed append. */
KORVO_API dds_ReturnCode_t dds_DomainParticipant_get_contained_entities(dds_DomainParticipant *self,
                                                                        dds_PublisherSeq *publishers,
                                                                        dds_SubscriberSeq *subscribers,
                                                                        dds_TopicSeq *topics,
                                                                        dds_TypeSupportSeq *typesupports);
/* The first publisher / subscriber (built-in ones included) or type support
 * of that name, or null. */
KORVO_API dds_Publisher *dds_DomainParticipant_get_contained_publisher_by_name(dds_DomainParticipant *self,
                                                                               const char *name);
KORVO_API dds_Subscriber *dds_DomainParticipant_get_contained_subscriber_by_name(dds_DomainParticipant *self,
                                                                                 const char *name);
KORVO_API struct dds_TypeSupport *dds_DomainParticipant_get_contained_typesupport_by_name(dds_DomainParticipant *self,
                                                                                          const char *name);
KORVO_API struct dds_TypeSupport *dds_DomainParticipant_get_contained_typesupport_by_type_name(
    dds_DomainParticipant *self, const char *type_name);
/* Call fn on each publisher / subscriber (the built-in one only when asked) or
 * type support until it answers false: false then (or when memory runs
 * short), else true. fn runs with no lock held and may create or delete
 * entities of the same kind: it sees those of the call's start that are
 * still there when their turn comes. */
KORVO_API bool dds_DomainParticipant_foreach_publishers(dds_DomainParticipant *self,
                                                        bool (*fn)(dds_Publisher *publisher), bool include_builtin);
KORVO_API bool dds_DomainParticipant_foreach_subscribers(dds_DomainParticipant *self,
                                                         bool (*fn)(dds_Subscriber *subscriber), bool include_builtin);
KORVO_API bool dds_DomainParticipant_foreach_typesupports(dds_DomainParticipant *self,
                                                          bool (*fn)(struct dds_TypeSupport *typesupport));
/* The 16-byte hash of a type metastring by the configured method ("metastring":
 * MD5 of the normalised metastring, "typeobject": MD5 of the XCDR1 TypeObject,
 * "none": zeros). False when the metastring does not parse. */
KORVO_API bool dds_DomainParticipant_generate_typehash(dds_DomainParticipant *self, const char *metastring,
                                                       uint8_t hash[16]);
/* The participant's own SPDP data as a PL_CDR_BE parameter list after a 4-byte
 * encapsulation header: the list's length, 0 when it does not fit capacity. */
KORVO_API uint32_t DomainParticipant_get_serialized_pdp_be(dds_DomainParticipant *self, void *unused, uint8_t *buffer,
                                                           uint32_t capacity);

/* ---- Publishers ---------------------------------------------------------- */

/* A null publisher is logged ("Publisher Null pointer: self") and answers
 * ERROR or null unless stated otherwise; other null arguments are logged as
 * "Publisher Null pointer: <name>". */

struct dds_StringProperty;
struct dds_TypeSupport;

/* Properties of writer creation: "dcps.datawriter.entityid" (value slot: the
 * entity id itself), "dcps.datawriter.data_sharing_qos" (value slot: a
 * pointer to a dds_DataWriterDataSharingQos) and
 * "dcps.datawriter.publish_mode_qos" (value slot: a pointer to a
 * dds_DataWriterPublishModeQos). */
typedef struct dds_DataWriterDataSharingQos {
  uint32_t kind; /* 0 disable, 1 auto, 2 explicit */
  uint64_t max_samples;
  uint64_t max_size_per_sample;
} dds_DataWriterDataSharingQos;
enum { dds_DATA_SHARING_DISABLE = 0, dds_DATA_SHARING_AUTO = 1, dds_DATA_SHARING_EXPLICIT = 2 };

typedef struct dds_DataWriterPublishModeQos {
  uint32_t kind;                   /* dds_SYNC_PUBLISH_MODE, dds_ASYNC_PUBLISH_MODE, dds_AUTO_PUBLISH_MODE */
  uint32_t threshold_payload_size; /* 0: from the participant's payload limit */
} dds_DataWriterPublishModeQos;
enum { dds_SYNC_PUBLISH_MODE = 0, dds_ASYNC_PUBLISH_MODE = 1, dds_AUTO_PUBLISH_MODE = 2 };

/* A new writer of the topic (which must belong to the publisher's
 * participant), or null: null topic or QoS, an inconsistent QoS, memory. It is
 * enabled when the publisher is enabled and autoenable_created_entities holds. */
KORVO_API dds_DataWriter *dds_Publisher_create_datawriter(dds_Publisher *self, dds_Topic *a_topic,
                                                          const dds_DataWriterQos *qos,
                                                          const dds_DataWriterListener *listener, dds_StatusMask mask);
/* The same with creation properties (null-name-terminated, or null). */
KORVO_API dds_DataWriter *dds_Publisher_create_datawriter_w_props(dds_Publisher *self, dds_Topic *a_topic,
                                                                  const dds_DataWriterQos *qos,
                                                                  const dds_DataWriterListener *listener,
                                                                  dds_StatusMask mask,
                                                                  const struct dds_StringProperty *props);
/* The same with a fixed entity id (key << 8 | kind). */
KORVO_API dds_DataWriter *dds_Publisher_create_datawriter2(dds_Publisher *self, uint32_t entity_id, dds_Topic *a_topic,
                                                           const dds_DataWriterQos *qos,
                                                           const dds_DataWriterListener *listener, dds_StatusMask mask);
/* The same with the writer QoS of a named profile; null for an unknown one. */
KORVO_API dds_DataWriter *dds_Publisher_create_datawriter_w_profile(dds_Publisher *self, dds_Topic *a_topic,
                                                                    const char *profile_name,
                                                                    const dds_DataWriterListener *listener,
                                                                    dds_StatusMask mask);
/* OK; PRECONDITION_NOT_MET for a writer of another publisher; ALREADY_DELETED
 * when the writer or the publisher was already deleted (the address is not
 * read). */
KORVO_API dds_ReturnCode_t dds_Publisher_delete_datawriter(dds_Publisher *self, dds_DataWriter *a_datawriter);
/* The first writer whose topic is named topic_name, or null (no reference is
 * added). */
KORVO_API dds_DataWriter *dds_Publisher_lookup_datawriter(dds_Publisher *self, const char *topic_name);
/* Delete every writer; OK. */
KORVO_API dds_ReturnCode_t dds_Publisher_delete_contained_entities(dds_Publisher *self);
/* Presentation never changes once created (IMMUTABLE_POLICY); with security
 * and writers neither do the partitions. A change of partitions or group data
 * announces the writers again and re-matches them. */
KORVO_API dds_ReturnCode_t dds_Publisher_set_qos(dds_Publisher *self, const dds_PublisherQos *qos);
/* Copy the QoS into the caller's record (whose sequences are not freed). */
KORVO_API dds_ReturnCode_t dds_Publisher_get_qos(dds_Publisher *self, dds_PublisherQos *qos);
/* Copy the callbacks (null clears them) and the mask; the writers re-resolve
 * theirs. OK. */
KORVO_API dds_ReturnCode_t dds_Publisher_set_listener(dds_Publisher *self, const dds_PublisherListener *listener,
                                                      dds_StatusMask mask);
/* The listener by value; all slots null for a null publisher. */
KORVO_API dds_PublisherListener dds_Publisher_get_listener(dds_Publisher *self);
KORVO_API void *dds_Publisher_get_listener_context(dds_Publisher *self);
/* Store the context; answers the previous one. */
KORVO_API void *dds_Publisher_set_listener_context(dds_Publisher *self, void *context);
/* PRECONDITION_NOT_MET while the participant is not enabled; OK (also when
 * already enabled). Enables every writer it has. */
KORVO_API dds_ReturnCode_t dds_Publisher_enable(dds_Publisher *self);
KORVO_API dds_StatusCondition *dds_Publisher_get_statuscondition(dds_Publisher *self);
/* Always 0: a publisher has no status of its own. */
KORVO_API dds_StatusMask dds_Publisher_get_status_changes(dds_Publisher *self);
KORVO_API dds_InstanceHandle_t dds_Publisher_get_instance_handle(dds_Publisher *self);
/* OK. Suspension holds nothing back. */
KORVO_API dds_ReturnCode_t dds_Publisher_suspend_publications(dds_Publisher *self);
/* PRECONDITION_NOT_MET when not suspended; OK. */
KORVO_API dds_ReturnCode_t dds_Publisher_resume_publications(dds_Publisher *self);
/* Coherent sets are not supported: always ERROR. */
KORVO_API dds_ReturnCode_t dds_Publisher_begin_coherent_changes(dds_Publisher *self);
KORVO_API dds_ReturnCode_t dds_Publisher_end_coherent_changes(dds_Publisher *self);
/* Wait until every reliable writer's samples are acknowledged: OK, TIMEOUT,
 * NOT_ENABLED for a disabled publisher, ERROR for an invalid duration. */
KORVO_API dds_ReturnCode_t dds_Publisher_wait_for_acknowledgments(dds_Publisher *self, const dds_Duration_t *max_wait);
KORVO_API dds_DomainParticipant *dds_Publisher_get_participant(dds_Publisher *self);
/* Change or read the process-wide default writer QoS (dds_DATAWRITER_QOS_DEFAULT).
 * set: ERROR for an invalid policy, INCONSISTENT_POLICY for inconsistent limits. */
KORVO_API dds_ReturnCode_t dds_Publisher_set_default_datawriter_qos(dds_Publisher *self, const dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_Publisher_get_default_datawriter_qos(dds_Publisher *self, dds_DataWriterQos *qos);
/* Copy the topic's policies that a writer shares into the writer QoS; OK,
 * ERROR when the data representation cannot be cloned. */
KORVO_API dds_ReturnCode_t dds_Publisher_copy_from_topic_qos(dds_Publisher *self, dds_DataWriterQos *a_datawriter_qos,
                                                             const dds_TopicQos *a_topic_qos);
/* Copy at most 255 characters out of or into the name; ERROR (no log) for a
 * null argument. */
KORVO_API dds_ReturnCode_t dds_Publisher_get_name(dds_Publisher *self, char *buffer);
KORVO_API dds_ReturnCode_t dds_Publisher_set_name(dds_Publisher *self, const char *name);
/* Append every writer's handle; ERROR when an append fails or for a null argument. */
KORVO_API dds_ReturnCode_t dds_Publisher_get_contained_entities(dds_Publisher *self, dds_InstanceHandleSeq *seq);
/* The first writer of that name, or null. */
KORVO_API dds_DataWriter *dds_Publisher_get_contained_datawriter_by_name(dds_Publisher *self, const char *name);
/* Call back every writer in table order until one answers false; false when
 * stopped, for a null argument or when memory runs short, else true. The
 * callback runs with no lock held and may create or delete writers: it sees
 * the writers of the call's start that are still there when their turn
 * comes. */
KORVO_API bool dds_Publisher_foreach_datawriters(dds_Publisher *self, bool (*callback)(dds_DataWriter *writer));
/* The QoS as pretty-printed JSON text, freed by the caller (free()); null for
 * a null QoS. */
KORVO_API char *dds_PublisherQos_dump_as_string(const dds_PublisherQos *qos);

/* ---- Subscribers --------------------------------------------------------- */

/* A subscriber groups a participant's data readers under one QoS and one
 * listener. A null self is logged ("Subscriber Null pointer: self") and
 * answers ERROR (1), null or 0 unless stated otherwise. */

/* A new data reader of a_topic (a topic or content-filtered topic of the
 * subscriber's participant), enabled when the subscriber is enabled and
 * autoenables; null for a null topic or QoS, a topic of another participant,
 * an invalid or inconsistent QoS, a taken entity id, or a participant whose
 * security does not admit the reader. */
KORVO_API dds_DataReader *dds_Subscriber_create_datareader(dds_Subscriber *self, dds_TopicDescription *a_topic,
                                                           const dds_DataReaderQos *qos,
                                                           const dds_DataReaderListener *listener, dds_StatusMask mask);
/* The same with a given entity id (0: allocate one), for built-in endpoints. */
KORVO_API dds_DataReader *dds_Subscriber_create_datareader2(dds_Subscriber *self, uint32_t entity_id,
                                                            dds_TopicDescription *a_topic, const dds_DataReaderQos *qos,
                                                            const dds_DataReaderListener *listener,
                                                            dds_StatusMask mask);
/* The same with the QoS of a named profile; null for an unknown profile. */
KORVO_API dds_DataReader *dds_Subscriber_create_datareader_w_profile(dds_Subscriber *self,
                                                                     dds_TopicDescription *a_topic,
                                                                     const char *profile_name,
                                                                     const dds_DataReaderListener *listener,
                                                                     dds_StatusMask mask);
/* OK; ERROR for a null reader; PRECONDITION_NOT_MET for another subscriber's
 * reader or while samples it lent are not returned (logged with their count);
 * ALREADY_DELETED when the reader or the subscriber was deleted already (the
 * address is not read). */
KORVO_API dds_ReturnCode_t dds_Subscriber_delete_datareader(dds_Subscriber *self, dds_DataReader *a_datareader);
/* The first reader whose topic has this name (no reference added), or null. */
KORVO_API dds_DataReader *dds_Subscriber_lookup_datareader(dds_Subscriber *self, const char *topic_name);
/* Delete every reader: OK. */
KORVO_API dds_ReturnCode_t dds_Subscriber_delete_contained_entities(dds_Subscriber *self);
/* Not supported: always ERROR. */
KORVO_API dds_ReturnCode_t dds_Subscriber_get_datareaders(dds_Subscriber *self, dds_DataReaderSeq *readers,
                                                          dds_SampleStateMask sample_states,
                                                          dds_ViewStateMask view_states,
                                                          dds_InstanceStateMask instance_states);
/* Queue an on_data_available call for every reader with such a callback and
 * samples in its cache: OK. */
KORVO_API dds_ReturnCode_t dds_Subscriber_notify_datareaders(dds_Subscriber *self);
/* Not supported: always ERROR. */
KORVO_API dds_ReturnCode_t dds_Subscriber_begin_access(dds_Subscriber *self);
KORVO_API dds_ReturnCode_t dds_Subscriber_end_access(dds_Subscriber *self);
/* OK (also when nothing changed); IMMUTABLE_POLICY for a changed
 * presentation; ERROR for a null argument or a failed copy. A change
 * re-announces and re-matches the readers. */
KORVO_API dds_ReturnCode_t dds_Subscriber_set_qos(dds_Subscriber *self, const dds_SubscriberQos *qos);
/* Copy the QoS out: OK; ERROR for a null argument or a failed copy. */
KORVO_API dds_ReturnCode_t dds_Subscriber_get_qos(dds_Subscriber *self, dds_SubscriberQos *qos);
/* Replace the listener (null clears it) and its mask; bits outside 0x57c4
 * are dropped. OK. */
KORVO_API dds_ReturnCode_t dds_Subscriber_set_listener(dds_Subscriber *self, const dds_SubscriberListener *listener,
                                                       dds_StatusMask mask);
/* The listener record; all null for a null self. */
KORVO_API dds_SubscriberListener dds_Subscriber_get_listener(dds_Subscriber *self);
/* The context; null for a null self. */
KORVO_API void *dds_Subscriber_get_listener_context(dds_Subscriber *self);
/* Store the context and answer the previous one (null for a null self). */
KORVO_API void *dds_Subscriber_set_listener_context(dds_Subscriber *self, void *context);
/* Enable the subscriber and its readers: OK (also when already enabled);
 * PRECONDITION_NOT_MET while the participant is not enabled. */
KORVO_API dds_ReturnCode_t dds_Subscriber_enable(dds_Subscriber *self);
KORVO_API dds_StatusCondition *dds_Subscriber_get_statuscondition(dds_Subscriber *self);
/* The changed statuses enabled on the status condition (DATA_ON_READERS). */
KORVO_API dds_StatusMask dds_Subscriber_get_status_changes(dds_Subscriber *self);
KORVO_API dds_InstanceHandle_t dds_Subscriber_get_instance_handle(dds_Subscriber *self);
KORVO_API dds_DomainParticipant *dds_Subscriber_get_participant(dds_Subscriber *self);
/* Replace the process-wide default reader QoS: OK; ERROR for a null or
 * invalid QoS; INCONSISTENT_POLICY for inconsistent limits or a deadline
 * shorter than the time-based filter. */
KORVO_API dds_ReturnCode_t dds_Subscriber_set_default_datareader_qos(dds_Subscriber *self,
                                                                     const dds_DataReaderQos *qos);
/* Copy the process-wide default reader QoS out: OK; ERROR for a null qos or
 * a failed copy. */
KORVO_API dds_ReturnCode_t dds_Subscriber_get_default_datareader_qos(dds_Subscriber *self, dds_DataReaderQos *qos);
/* Copy the topic-level policies into a reader QoS: OK; ERROR for a null
 * argument or when the data representation cannot be cloned. */
KORVO_API dds_ReturnCode_t dds_Subscriber_copy_from_topic_qos(dds_Subscriber *self, dds_DataReaderQos *a_datareader_qos,
                                                              const dds_TopicQos *a_topic_qos);
/* The name (at most 255 characters; get's buffer holds 256): OK; ERROR for a
 * null argument. */
KORVO_API dds_ReturnCode_t dds_Subscriber_get_name(dds_Subscriber *self, char *buffer);
KORVO_API dds_ReturnCode_t dds_Subscriber_set_name(dds_Subscriber *self, const char *name);
/* Append every reader's handle: OK; ERROR for a null argument or a failed
 * append. */
KORVO_API dds_ReturnCode_t dds_Subscriber_get_contained_entities(dds_Subscriber *self,
                                                                 dds_InstanceHandleSeq *contained_entities);
/* The first reader of this name, or null. */
KORVO_API dds_DataReader *dds_Subscriber_get_contained_datareader_by_name(dds_Subscriber *self, const char *name);
/* Call back for every reader until it answers false: false then (or when
 * memory runs short), else true. The callback runs with no lock held and may
 * create or delete readers: it sees the readers of the call's start that are
 * still there when their turn comes. */
KORVO_API bool dds_Subscriber_foreach_datareaders(dds_Subscriber *self, bool (*callback)(dds_DataReader *reader));
/* Pretty JSON text of the QoS (free with dds_free), or null. */
KORVO_API char *dds_SubscriberQos_dump_as_string(const dds_SubscriberQos *qos);

/* ---- Data writers -------------------------------------------------------- */

/* A null writer is logged ("DataWriter Null pointer: self") and answers
 * ERROR, null, 0 or false; other null arguments are logged as
 * "DataWriter Null pointer: <name>". */

/* PRECONDITION_NOT_MET while the publisher is not enabled; OK. */
KORVO_API dds_ReturnCode_t dds_DataWriter_enable(dds_DataWriter *self);
/* Durability, durability service, reliability, history, resource limits,
 * destination order, liveliness and ownership kind never change
 * (IMMUTABLE_POLICY), nor do data tags and data representation once set.
 * INCONSISTENT_POLICY for inconsistent limits or a negative transport
 * priority; ERROR for invalid values. */
KORVO_API dds_ReturnCode_t dds_DataWriter_set_qos(dds_DataWriter *self, const dds_DataWriterQos *qos);
/* Copy the QoS into the caller's record (whose sequences are not freed). */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_qos(dds_DataWriter *self, dds_DataWriterQos *qos);
/* Copy the callbacks (null clears them) and keep mask & 0x6822. OK. */
KORVO_API dds_ReturnCode_t dds_DataWriter_set_listener(dds_DataWriter *self, const dds_DataWriterListener *listener,
                                                       dds_StatusMask mask);
KORVO_API dds_DataWriterListener dds_DataWriter_get_listener(dds_DataWriter *self);
KORVO_API void *dds_DataWriter_get_listener_context(dds_DataWriter *self);
/* Store the context; answers the previous one. */
KORVO_API void *dds_DataWriter_set_listener_context(dds_DataWriter *self, void *context);
KORVO_API dds_StatusCondition *dds_DataWriter_get_statuscondition(dds_DataWriter *self);
/* The changed statuses within the condition's enabled mask. */
KORVO_API dds_StatusMask dds_DataWriter_get_status_changes(dds_DataWriter *self);
KORVO_API dds_InstanceHandle_t dds_DataWriter_get_instance_handle(dds_DataWriter *self);
KORVO_API dds_Topic *dds_DataWriter_get_topic(dds_DataWriter *self);
KORVO_API dds_Publisher *dds_DataWriter_get_publisher(dds_DataWriter *self);
KORVO_API struct dds_TypeSupport *dds_DataWriter_get_typesupport(dds_DataWriter *self);
/* Copy at most 255 characters out of or into the name; ERROR (no log) for a
 * null argument. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_name(dds_DataWriter *self, char *buffer);
KORVO_API dds_ReturnCode_t dds_DataWriter_set_name(dds_DataWriter *self, const char *name);
/* The participant's prefix and the entity id in big-endian byte order. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_guid(dds_DataWriter *self, dds_GUID_t *guid);
/* Copy the status and mark it read (change counts reset). */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_liveliness_lost_status(dds_DataWriter *self,
                                                                     dds_LivelinessLostStatus *status);
KORVO_API dds_ReturnCode_t dds_DataWriter_get_offered_deadline_missed_status(dds_DataWriter *self,
                                                                             dds_OfferedDeadlineMissedStatus *status);
/* The policies sequence, when given, receives one count per policy id. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_offered_incompatible_qos_status(dds_DataWriter *self,
                                                                              dds_OfferedIncompatibleQosStatus *status);
KORVO_API dds_ReturnCode_t dds_DataWriter_get_publication_matched_status(dds_DataWriter *self,
                                                                         dds_PublicationMatchedStatus *status);
/* NOT_ENABLED for a disabled writer; OK. */
KORVO_API dds_ReturnCode_t dds_DataWriter_assert_liveliness(dds_DataWriter *self);
/* Wait until every reliable reader acknowledged the samples written so far:
 * OK (at once for a best-effort writer or a zero wait), TIMEOUT, NOT_ENABLED,
 * ERROR for an invalid duration. */
KORVO_API dds_ReturnCode_t dds_DataWriter_wait_for_acknowledgments(dds_DataWriter *self,
                                                                   const dds_Duration_t *max_wait);
/* Append the handle of every matched reader; ERROR when an append fails. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_matched_subscriptions(dds_DataWriter *self,
                                                                    dds_InstanceHandleSeq *subscription_handles);
/* What the matched reader of `subscription_handle` announced, copied into
 * subscription_data (zeroed or finalized; release what it then owns with
 * SubscriptionBuiltinTopicData_finalize): OK; PRECONDITION_NOT_MET when the
 * handle is no reader of this writer or the reader is ignored; ERROR for a
 * null argument or when a sequence cannot be copied. */
KORVO_API dds_ReturnCode_t
dds_DataWriter_get_matched_subscription_data(dds_DataWriter *self, dds_SubscriptionBuiltinTopicData *subscription_data,
                                             dds_InstanceHandle_t subscription_handle);
/* The matched reader's GUID (big-endian entity id); PRECONDITION_NOT_MET when
 * the handle is no reader of this writer. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_guid_from_subscription_handle(dds_DataWriter *self,
                                                                            dds_InstanceHandle_t handle,
                                                                            dds_GUID_t *guid);
/* Data sharing: a slot of the writer's segment to fill and write in place.
 * OUT_OF_RESOURCES without data sharing or when every slot is on loan or
 * being read; OK with the payload and its size. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_loan(dds_DataWriter *self, void **sample, uint32_t *size);
/* Give a loaned slot back without writing it. OK; BAD_PARAMETER for a pointer
 * that is no slot of this writer. */
KORVO_API dds_ReturnCode_t dds_DataWriter_return_loaned_sample(dds_DataWriter *self, void *sample);
KORVO_API bool dds_DataWriter_is_data_sharing_enabled(dds_DataWriter *self);
/* The QoS as pretty-printed JSON text, freed by the caller (free()); null for
 * a null QoS. */
KORVO_API char *dds_DataWriterQos_dump_as_string(const dds_DataWriterQos *qos);

/* Writing. The instance handle arguments of write are not used. A writer
 * that is not enabled answers NOT_ENABLED; a sample refused by the writer's
 * content filter BAD_PARAMETER; a full history OUT_OF_RESOURCES, or TIMEOUT
 * after the reliability max_blocking_time of a RELIABLE KEEP_ALL writer. */
KORVO_API dds_ReturnCode_t dds_DataWriter_write(dds_DataWriter *self, const void *instance_data,
                                                dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_DataWriter_write_w_timestamp(dds_DataWriter *self, const void *instance_data,
                                                            dds_InstanceHandle_t handle,
                                                            const dds_Time_t *source_timestamp);
/* The buffer holds an encapsulated serialization of `size` bytes; it is
 * copied (or compressed) and never changed. */
KORVO_API dds_ReturnCode_t dds_DataWriter_raw_write(dds_DataWriter *self, const void *raw_data, uint32_t size);
KORVO_API dds_ReturnCode_t dds_DataWriter_raw_write_w_timestamp(dds_DataWriter *self, const void *raw_data,
                                                                uint32_t size, const dds_Time_t *source_timestamp);
/* Writes with a sample identity: the SampleInfoEx's src_guid_prefix,
 * src_entity_id and seq travel with the sample (readers find them in the
 * SampleInfoEx their extended reads fill). write_w_sampleinfoex stamps the
 * sample with info.source_timestamp as given; raw_write_w_sampleinfoex
 * stamps it with the current time, which it stores into
 * info.source_timestamp, and a keyed writer files the bytes under the
 * SampleInfoEx's key_hash. ERROR for a null SampleInfoEx; otherwise as
 * write and raw_write. */
struct dds_SampleInfoEx;
KORVO_API dds_ReturnCode_t dds_DataWriter_write_w_sampleinfoex(dds_DataWriter *self, const void *instance_data,
                                                               const struct dds_SampleInfoEx *sampleinfoex);
KORVO_API dds_ReturnCode_t dds_DataWriter_raw_write_w_sampleinfoex(dds_DataWriter *self, const void *raw_data,
                                                                   uint32_t size,
                                                                   struct dds_SampleInfoEx *sampleinfoex);
/* The instance's handle, or dds_HANDLE_NIL (keyless writer, not enabled, or
 * the instance table is full). Nothing is sent. */
KORVO_API dds_InstanceHandle_t dds_DataWriter_register_instance(dds_DataWriter *self, const void *instance_data);
KORVO_API dds_InstanceHandle_t dds_DataWriter_register_instance_w_timestamp(dds_DataWriter *self,
                                                                            const void *instance_data,
                                                                            const dds_Time_t *source_timestamp);
/* Fill key_holder with the key of the instance. ILLEGAL_OPERATION for a
 * keyless writer, BAD_PARAMETER for an unknown handle. */
KORVO_API dds_ReturnCode_t dds_DataWriter_get_key_value(dds_DataWriter *self, void *key_holder,
                                                        dds_InstanceHandle_t handle);
KORVO_API dds_InstanceHandle_t dds_DataWriter_lookup_instance(dds_DataWriter *self, const void *instance_data);
/* The instance is named by the sample, the handle, or both (then they must
 * agree: PRECONDITION_NOT_MET otherwise); an instance never registered gives
 * BAD_PARAMETER, a keyless writer PRECONDITION_NOT_MET. */
KORVO_API dds_ReturnCode_t dds_DataWriter_dispose(dds_DataWriter *self, const void *instance_data,
                                                  dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_DataWriter_dispose_w_timestamp(dds_DataWriter *self, const void *instance_data,
                                                              dds_InstanceHandle_t handle,
                                                              const dds_Time_t *source_timestamp);
/* With autodispose_unregistered_instances the unregister is followed by a
 * dispose. Unregistering a disposed instance is allowed. */
KORVO_API dds_ReturnCode_t dds_DataWriter_unregister_instance(dds_DataWriter *self, const void *instance_data,
                                                              dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_DataWriter_unregister_instance_w_timestamp(dds_DataWriter *self,
                                                                          const void *instance_data,
                                                                          dds_InstanceHandle_t handle,
                                                                          const dds_Time_t *source_timestamp);

/* ---- Data readers -------------------------------------------------------- */

/* A null self is logged ("DataReader Null pointer: self") and answers ERROR
 * (1), null or 0 unless stated otherwise. */

typedef struct dds_TypeSupport dds_TypeSupport;

/* A new read condition over the three state masks, or null when memory is
 * short. It lives until deleted or until its reader is deleted. */
KORVO_API dds_ReadCondition *dds_DataReader_create_readcondition(dds_DataReader *self,
                                                                 dds_SampleStateMask sample_states,
                                                                 dds_ViewStateMask view_states,
                                                                 dds_InstanceStateMask instance_states);
/* Not supported: always null. */
KORVO_API dds_QueryCondition *dds_DataReader_create_querycondition(
    dds_DataReader *self, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
    dds_InstanceStateMask instance_states, const char *query_expression, const dds_StringSeq *query_parameters);
/* OK; PRECONDITION_NOT_MET for a condition of another reader; ERROR for a
 * null argument. */
KORVO_API dds_ReturnCode_t dds_DataReader_delete_readcondition(dds_DataReader *self, dds_ReadCondition *a_condition);
/* Delete every read condition: OK. */
KORVO_API dds_ReturnCode_t dds_DataReader_delete_contained_entities(dds_DataReader *self);
KORVO_API dds_StatusCondition *dds_DataReader_get_statuscondition(dds_DataReader *self);
/* The changed statuses enabled on the status condition; 0 for null. */
KORVO_API dds_StatusMask dds_DataReader_get_status_changes(dds_DataReader *self);
/* OK; PRECONDITION_NOT_MET while the subscriber is not enabled. */
KORVO_API dds_ReturnCode_t dds_DataReader_enable(dds_DataReader *self);
/* OK; IMMUTABLE_POLICY for a change of resource limits, reliability,
 * history, destination order, liveliness, ownership, durability, or of data
 * tags or representations once set; INCONSISTENT_POLICY for inconsistent
 * limits or a deadline shorter than the time-based filter; ERROR for a null
 * or invalid QoS. The QoS is unchanged after a failure. */
KORVO_API dds_ReturnCode_t dds_DataReader_set_qos(dds_DataReader *self, const dds_DataReaderQos *qos);
/* Copy the QoS out: OK; ERROR for a null argument or a failed copy. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_qos(dds_DataReader *self, dds_DataReaderQos *qos);
/* Replace the listener (null clears it) and its mask; bits outside 0x55c4
 * are dropped. OK. */
KORVO_API dds_ReturnCode_t dds_DataReader_set_listener(dds_DataReader *self, const dds_DataReaderListener *listener,
                                                       dds_StatusMask mask);
/* The listener record; all null for a null self. */
KORVO_API dds_DataReaderListener dds_DataReader_get_listener(dds_DataReader *self);
KORVO_API void *dds_DataReader_get_listener_context(dds_DataReader *self);
/* Store the context and answer the previous one. */
KORVO_API void *dds_DataReader_set_listener_context(dds_DataReader *self, void *context);
KORVO_API dds_InstanceHandle_t dds_DataReader_get_instance_handle(dds_DataReader *self);
KORVO_API dds_TopicDescription *dds_DataReader_get_topicdescription(dds_DataReader *self);
KORVO_API dds_Subscriber *dds_DataReader_get_subscriber(dds_DataReader *self);
/* The topic's type support; null for null (not logged). */
KORVO_API dds_TypeSupport *dds_DataReader_get_typesupport(dds_DataReader *self);
/* The name (at most 255 characters; get's buffer holds 256): OK; ERROR for a
 * null argument. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_name(dds_DataReader *self, char *buffer);
KORVO_API dds_ReturnCode_t dds_DataReader_set_name(dds_DataReader *self, const char *name);
/* Copy a status out and mark it read (its bit and change counts cleared): OK;
 * ERROR for a null argument. The incompatible-QoS status fills
 * status->policies, when that sequence is given, with one element per policy
 * id (its previous elements are removed): each element is the 8-byte image
 * of {int32_t policy_id; int32_t count;}. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_sample_lost_status(dds_DataReader *self, dds_SampleLostStatus *status);
KORVO_API dds_ReturnCode_t dds_DataReader_get_sample_rejected_status(dds_DataReader *self,
                                                                     dds_SampleRejectedStatus *status);
KORVO_API dds_ReturnCode_t dds_DataReader_get_liveliness_changed_status(dds_DataReader *self,
                                                                        dds_LivelinessChangedStatus *status);
KORVO_API dds_ReturnCode_t
dds_DataReader_get_requested_deadline_missed_status(dds_DataReader *self, dds_RequestedDeadlineMissedStatus *status);
KORVO_API dds_ReturnCode_t
dds_DataReader_get_requested_incompatible_qos_status(dds_DataReader *self, dds_RequestedIncompatibleQosStatus *status);
KORVO_API dds_ReturnCode_t dds_DataReader_get_subscription_matched_status(dds_DataReader *self,
                                                                          dds_SubscriptionMatchedStatus *status);
/* Append the handle of every matched, not ignored writer: OK; ERROR for a
 * null argument or a failed append. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_matched_publications(dds_DataReader *self,
                                                                   dds_InstanceHandleSeq *publication_handles);
/* What the matched writer of `publication_handle` announced, copied into
 * publication_data (zeroed or finalized; release what it then owns with
 * PublicationBuiltinTopicData_finalize): OK; PRECONDITION_NOT_MET when the
 * handle is no writer of this reader or the writer is ignored; ERROR for a
 * null argument or when a sequence cannot be copied. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_matched_publication_data(
    dds_DataReader *self, dds_PublicationBuiltinTopicData *publication_data, dds_InstanceHandle_t publication_handle);
/* The GUID of a matched writer (entity id most significant byte first): OK;
 * PRECONDITION_NOT_MET for a handle that is no matched writer of this
 * reader; ERROR for a null argument. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_guid_from_publication_handle(dds_DataReader *self,
                                                                           dds_InstanceHandle_t handle,
                                                                           dds_GUID_t *guid);
/* Not supported: always ERROR. */
KORVO_API dds_ReturnCode_t dds_DataReader_wait_for_historical_data(dds_DataReader *self,
                                                                   const dds_Duration_t *max_wait);
/* Pretty JSON text of the QoS (free with dds_free), or null. */
KORVO_API char *dds_DataReaderQos_dump_as_string(const dds_DataReaderQos *qos);

/* ---- Reading and taking samples ---- */

/* Sample, view and instance state masks (passed unchanged to the cache). */
#define dds_READ_SAMPLE_STATE 0x0001u
#define dds_NOT_READ_SAMPLE_STATE 0x0002u
#define dds_ANY_SAMPLE_STATE 0xFFFFu
#define dds_NEW_VIEW_STATE 0x0001u
#define dds_NOT_NEW_VIEW_STATE 0x0002u
#define dds_ANY_VIEW_STATE 0xFFFFu
#define dds_ALIVE_INSTANCE_STATE 0x0001u
#define dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE 0x0002u
#define dds_NOT_ALIVE_NO_WRITERS_INSTANCE_STATE 0x0004u
#define dds_NOT_ALIVE_INSTANCE_STATE 0x0006u
#define dds_ANY_INSTANCE_STATE 0xFFFFu

/* One per returned sample; the reader owns it until the loan is returned.
 * The generation and rank counters stay 0. */
typedef struct dds_SampleInfo {
  uint32_t sample_state;
  uint32_t view_state;
  uint32_t instance_state;
  dds_Time_t source_timestamp;
  dds_InstanceHandle_t instance_handle;
  dds_InstanceHandle_t publication_handle;
  int32_t disposed_generation_count;
  int32_t no_writers_generation_count;
  int32_t sample_rank;
  int32_t generation_rank;
  int32_t absolute_generation_rank;
  bool valid_data;
} dds_SampleInfo;

/* The sample info with the writer's identity, sequence number, key hash and
 * reception time. */
typedef struct dds_SampleInfoEx {
  dds_SampleInfo info;
  uint8_t src_guid_prefix[12];
  uint32_t src_entity_id;
  int64_t seq;
  uint8_t key_hash[16];
  dds_Time_t reception_timestamp;
} dds_SampleInfoEx;

/* Read or take: appends one element and one info per sample handed out
 * (valid_data false with a null element, or with the data when a content
 * filter refuses it). max_samples dds_LENGTH_UNLIMITED (negative) sizes the
 * result by the samples available (at most 65536 per call; the QoS
 * resource_limits.max_samples caps it too). OK; NO_DATA when none matches;
 * NOT_ENABLED; ERROR for a null argument; OUT_OF_RESOURCES when memory is
 * short (nothing is appended then). Give everything back with
 * dds_DataReader_return_loan. */
KORVO_API dds_ReturnCode_t dds_DataReader_read(dds_DataReader *self, dds_DataSeq *data_values,
                                               dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                               dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                               dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_take(dds_DataReader *self, dds_DataSeq *data_values,
                                               dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                               dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                               dds_InstanceStateMask instance_states);
/* As read and take, the infos being dds_SampleInfoEx. */
KORVO_API dds_ReturnCode_t dds_DataReader_read_w_sampleinfoex(dds_DataReader *self, dds_DataSeq *data_values,
                                                              dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                              dds_SampleStateMask sample_states,
                                                              dds_ViewStateMask view_states,
                                                              dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_take_w_sampleinfoex(dds_DataReader *self, dds_DataSeq *data_values,
                                                              dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                              dds_SampleStateMask sample_states,
                                                              dds_ViewStateMask view_states,
                                                              dds_InstanceStateMask instance_states);
/* With the masks of a read condition of this reader (ERROR for null,
 * BAD_PARAMETER for a condition of another reader). */
KORVO_API dds_ReturnCode_t dds_DataReader_read_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                           dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                           const dds_ReadCondition *a_condition);
KORVO_API dds_ReturnCode_t dds_DataReader_take_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                           dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                           const dds_ReadCondition *a_condition);
/* One instance of a keyed reader (ILLEGAL_OPERATION on a keyless one);
 * BAD_PARAMETER for a handle this reader never gave or whose instance is
 * gone. */
KORVO_API dds_ReturnCode_t dds_DataReader_read_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                                        dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                        dds_InstanceHandle_t a_handle,
                                                        dds_SampleStateMask sample_states,
                                                        dds_ViewStateMask view_states,
                                                        dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_take_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                                        dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                        dds_InstanceHandle_t a_handle,
                                                        dds_SampleStateMask sample_states,
                                                        dds_ViewStateMask view_states,
                                                        dds_InstanceStateMask instance_states);
/* The instance after previous_handle (0: the first); NO_DATA when there is
 * none. */
KORVO_API dds_ReturnCode_t dds_DataReader_read_next_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                                             dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                             dds_InstanceHandle_t previous_handle,
                                                             dds_SampleStateMask sample_states,
                                                             dds_ViewStateMask view_states,
                                                             dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_take_next_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                                             dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                             dds_InstanceHandle_t previous_handle,
                                                             dds_SampleStateMask sample_states,
                                                             dds_ViewStateMask view_states,
                                                             dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_read_next_instance_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                                         dds_SampleInfoSeq *sample_infos,
                                                                         int32_t max_samples,
                                                                         dds_InstanceHandle_t previous_handle,
                                                                         const dds_ReadCondition *a_condition);
KORVO_API dds_ReturnCode_t dds_DataReader_take_next_instance_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                                         dds_SampleInfoSeq *sample_infos,
                                                                         int32_t max_samples,
                                                                         dds_InstanceHandle_t previous_handle,
                                                                         const dds_ReadCondition *a_condition);
/* Give back what a read or take lent: OK; ERROR for a null argument;
 * PRECONDITION_NOT_MET, with nothing released, when the sequences hold
 * elements this reader did not lend (filled by the application, returned
 * already, or of different lengths); ALREADY_DELETED for a deleted reader.
 * Read, take and the loaned-sample calls answer ALREADY_DELETED for a
 * deleted reader too. */
KORVO_API dds_ReturnCode_t dds_DataReader_return_loan(dds_DataReader *self, dds_DataSeq *data_values,
                                                      dds_SampleInfoSeq *sample_infos);
/* One not yet read sample of any instance, deserialized (deep copy) into the
 * caller's sample: OK (valid_data tells whether it holds data); NO_DATA. */
KORVO_API dds_ReturnCode_t dds_DataReader_read_next_sample(dds_DataReader *self, void *data_value,
                                                           dds_SampleInfo *sample_info);
KORVO_API dds_ReturnCode_t dds_DataReader_take_next_sample(dds_DataReader *self, void *data_value,
                                                           dds_SampleInfo *sample_info);
KORVO_API dds_ReturnCode_t dds_DataReader_take_next_sample_w_info_ex(dds_DataReader *self, void *data_value,
                                                                     dds_SampleInfoEx *sample_info);
/* As the two above, the sample lent (*sample; null when unusable) until
 * dds_DataReader_return_loaned_sample. */
KORVO_API dds_ReturnCode_t dds_DataReader_read_next_loaned_sample(dds_DataReader *self, void **sample,
                                                                  dds_SampleInfoEx *sample_info);
KORVO_API dds_ReturnCode_t dds_DataReader_take_next_loaned_sample(dds_DataReader *self, void **sample,
                                                                  dds_SampleInfoEx *sample_info);
KORVO_API dds_ReturnCode_t dds_DataReader_return_loaned_sample(dds_DataReader *self, void *sample);
/* True when the lent sample was not overwritten since it was lent. */
KORVO_API bool dds_DataReader_is_data_consistent(dds_DataReader *self, void *sample,
                                                 const dds_SampleInfoEx *sample_info);
KORVO_API bool dds_DataReader_is_data_sharing_enabled(dds_DataReader *self);
/* Serialized payloads (encapsulation header first; the LZ4 representation
 * comes back decompressed as XCDR1) and their sizes. Return them with
 * dds_DataReader_raw_return_loan. */
KORVO_API dds_ReturnCode_t dds_DataReader_raw_read(dds_DataReader *self, dds_DataSeq *data_values,
                                                   dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_data_sizes,
                                                   int32_t max_samples, dds_SampleStateMask sample_states,
                                                   dds_ViewStateMask view_states,
                                                   dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_raw_take(dds_DataReader *self, dds_DataSeq *data_values,
                                                   dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_data_sizes,
                                                   int32_t max_samples, dds_SampleStateMask sample_states,
                                                   dds_ViewStateMask view_states,
                                                   dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_raw_read_w_sampleinfoex(
    dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos,
    dds_UnsignedLongSeq *raw_data_sizes, int32_t max_samples, dds_SampleStateMask sample_states,
    dds_ViewStateMask view_states, dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_raw_take_w_sampleinfoex(
    dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos,
    dds_UnsignedLongSeq *raw_data_sizes, int32_t max_samples, dds_SampleStateMask sample_states,
    dds_ViewStateMask view_states, dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_DataReader_raw_return_loan(dds_DataReader *self, dds_DataSeq *data_values,
                                                          dds_SampleInfoSeq *sample_infos,
                                                          dds_UnsignedLongSeq *raw_data_sizes);
/* Fill a key holder from an instance's key: OK; ILLEGAL_OPERATION for a
 * keyless reader; BAD_PARAMETER for an unknown handle; ERROR for null. */
KORVO_API dds_ReturnCode_t dds_DataReader_get_key_value(dds_DataReader *self, void *key_holder,
                                                        dds_InstanceHandle_t handle);
/* The instance of a sample's key, or 0 (unknown, keyless reader, null). */
KORVO_API dds_InstanceHandle_t dds_DataReader_lookup_instance(dds_DataReader *self, const void *instance_data);

/* ---- Readers and writers of the built-in string and bytes types ----
 * dds::String is written and read as the text itself; the other three pass
 * their sample records (xtypes.h) to the generic calls of the same name. The
 * four types are keyless: KeyedString and KeyedBytes carry their key as an
 * ordinary first field, so all samples of one topic form one instance. */
struct dds_KeyedString;
struct dds_Bytes;
struct dds_KeyedBytes;

KORVO_API dds_ReturnCode_t dds_StringDataWriter_write(dds_DataWriter *self, const char *data,
                                                      dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_StringDataWriter_write_w_timestamp(dds_DataWriter *self, const char *data,
                                                                  dds_InstanceHandle_t handle,
                                                                  const dds_Time_t *source_timestamp);

/* The sample-record calls of KeyedString, Bytes and KeyedBytes writers. */
#define DDS_BUILTIN_STRING_WRITER_CALLS(T)                                                                             \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_write(dds_DataWriter *self, const struct dds_##T *data,               \
                                                       dds_InstanceHandle_t handle);                                   \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_write_w_timestamp(dds_DataWriter *self, const struct dds_##T *data,   \
                                                                   dds_InstanceHandle_t handle,                        \
                                                                   const dds_Time_t *source_timestamp);                \
  KORVO_API dds_InstanceHandle_t dds_##T##DataWriter_register_instance(dds_DataWriter *self,                           \
                                                                       const struct dds_##T *data);                    \
  KORVO_API dds_InstanceHandle_t dds_##T##DataWriter_register_instance_w_timestamp(                                    \
      dds_DataWriter *self, const struct dds_##T *data, const dds_Time_t *source_timestamp);                           \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_unregister_instance(dds_DataWriter *self, const struct dds_##T *data, \
                                                                     dds_InstanceHandle_t handle);                     \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_unregister_instance_w_timestamp(                                      \
      dds_DataWriter *self, const struct dds_##T *data, dds_InstanceHandle_t handle,                                   \
      const dds_Time_t *source_timestamp);                                                                             \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_dispose(dds_DataWriter *self, const struct dds_##T *data,             \
                                                         dds_InstanceHandle_t handle);                                 \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_dispose_w_timestamp(dds_DataWriter *self, const struct dds_##T *data, \
                                                                     dds_InstanceHandle_t handle,                      \
                                                                     const dds_Time_t *source_timestamp);              \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_get_key_value(dds_DataWriter *self, struct dds_##T *key_holder,       \
                                                               dds_InstanceHandle_t handle);                           \
  KORVO_API dds_InstanceHandle_t dds_##T##DataWriter_lookup_instance(dds_DataWriter *self, const struct dds_##T *data);
DDS_BUILTIN_STRING_WRITER_CALLS(KeyedString)
DDS_BUILTIN_STRING_WRITER_CALLS(Bytes)
DDS_BUILTIN_STRING_WRITER_CALLS(KeyedBytes)

/* The keyed writers' calls that build the sample from a key (value "" for
 * KeyedString, no octet sequence for KeyedBytes); handle 0 where one is due. */
#define DDS_BUILTIN_KEYED_WRITER_CALLS(T)                                                                            \
  KORVO_API dds_InstanceHandle_t dds_##T##DataWriter_register_instance_w_key(dds_DataWriter *self, const char *key); \
  KORVO_API dds_InstanceHandle_t dds_##T##DataWriter_register_instance_w_key_w_timestamp(                            \
      dds_DataWriter *self, const char *key, const dds_Time_t *source_timestamp);                                    \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_unregister_instance_w_key(dds_DataWriter *self, const char *key);   \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_unregister_instance_w_key_w_timestamp(                              \
      dds_DataWriter *self, const char *key, const dds_Time_t *source_timestamp);                                    \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_dispose_w_key(dds_DataWriter *self, const char *key);               \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_dispose_w_key_w_timestamp(dds_DataWriter *self, const char *key,    \
                                                                           const dds_Time_t *source_timestamp);      \
  KORVO_API dds_ReturnCode_t dds_##T##DataWriter_get_key_value_w_key(dds_DataWriter *self, const char *key,          \
                                                                     dds_InstanceHandle_t handle);                   \
  KORVO_API dds_InstanceHandle_t dds_##T##DataWriter_lookup_instance_w_key(dds_DataWriter *self, const char *key);
DDS_BUILTIN_KEYED_WRITER_CALLS(KeyedString)
DDS_BUILTIN_KEYED_WRITER_CALLS(KeyedBytes)

KORVO_API dds_ReturnCode_t dds_KeyedStringDataWriter_write_string_w_key(dds_DataWriter *self, const char *key,
                                                                        const char *value, dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_KeyedStringDataWriter_write_string_w_key_w_timestamp(dds_DataWriter *self,
                                                                                    const char *key, const char *value,
                                                                                    dds_InstanceHandle_t handle,
                                                                                    const dds_Time_t *source_timestamp);
/* length bytes of `bytes` from `offset` on: BAD_PARAMETER for a negative
 * offset or length; ERROR when the octet sequence cannot be made. */
KORVO_API dds_ReturnCode_t dds_KeyedBytesDataWriter_write_bytes_w_key(dds_DataWriter *self, const char *key,
                                                                      const uint8_t *bytes, int32_t offset,
                                                                      int32_t length, dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_KeyedBytesDataWriter_write_bytes_w_key_w_timestamp(dds_DataWriter *self, const char *key,
                                                                                  const uint8_t *bytes, int32_t offset,
                                                                                  int32_t length,
                                                                                  dds_InstanceHandle_t handle,
                                                                                  const dds_Time_t *source_timestamp);
KORVO_API dds_ReturnCode_t dds_BytesDataWriter_write_w_bytes(dds_DataWriter *self, const uint8_t *bytes, int32_t offset,
                                                             int32_t length, dds_InstanceHandle_t handle);
KORVO_API dds_ReturnCode_t dds_BytesDataWriter_write_w_bytes_w_timestamp(dds_DataWriter *self, const uint8_t *bytes,
                                                                         int32_t offset, int32_t length,
                                                                         dds_InstanceHandle_t handle,
                                                                         const dds_Time_t *source_timestamp);

/* dds::String readers hand out copies of the texts (and of the infos), which
 * the caller gives back with dds_StringDataReader_return_loan. Results as
 * dds_DataReader_read; OUT_OF_RESOURCES when a copy cannot be made. */
KORVO_API dds_ReturnCode_t dds_StringDataReader_read(dds_DataReader *self, dds_StringSeq *data_values,
                                                     dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                     dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                                     dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_StringDataReader_take(dds_DataReader *self, dds_StringSeq *data_values,
                                                     dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                     dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                                     dds_InstanceStateMask instance_states);
KORVO_API dds_ReturnCode_t dds_StringDataReader_read_w_condition(dds_DataReader *self, dds_StringSeq *data_values,
                                                                 dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                                 const dds_ReadCondition *a_condition);
KORVO_API dds_ReturnCode_t dds_StringDataReader_take_w_condition(dds_DataReader *self, dds_StringSeq *data_values,
                                                                 dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                                 const dds_ReadCondition *a_condition);
/* One not yet read text copied into data_value, which must hold the longest
 * text the topic carries and its terminating zero: nothing checks it. Prefer
 * the _w_size forms. */
KORVO_API dds_ReturnCode_t dds_StringDataReader_read_next_sample(dds_DataReader *self, char *data_value,
                                                                 dds_SampleInfo *sample_info);
KORVO_API dds_ReturnCode_t dds_StringDataReader_take_next_sample(dds_DataReader *self, char *data_value,
                                                                 dds_SampleInfo *sample_info);
/* As above into a buffer of `size` bytes, never written past: a longer text
 * is cut to size - 1 characters (terminated) and the call answers
 * OUT_OF_RESOURCES (the sample counts as read or taken). BAD_PARAMETER for
 * size 0. */
KORVO_API dds_ReturnCode_t dds_StringDataReader_read_next_sample_w_size(dds_DataReader *self, char *data_value,
                                                                        uint32_t size, dds_SampleInfo *sample_info);
KORVO_API dds_ReturnCode_t dds_StringDataReader_take_next_sample_w_size(dds_DataReader *self, char *data_value,
                                                                        uint32_t size, dds_SampleInfo *sample_info);
KORVO_API dds_ReturnCode_t dds_StringDataReader_return_loan(dds_DataReader *self, dds_StringSeq *data_values,
                                                            dds_SampleInfoSeq *sample_infos);

/* KeyedString, Bytes and KeyedBytes readers: the generic calls, lending
 * pointers to the type's samples. */
#define DDS_BUILTIN_STRING_READER_CALLS(T)                                                                          \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_read(                                                              \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_SampleStateMask sample_states, dds_ViewStateMask view_states, dds_InstanceStateMask instance_states);     \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_take(                                                              \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_SampleStateMask sample_states, dds_ViewStateMask view_states, dds_InstanceStateMask instance_states);     \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_read_w_condition(                                                  \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      const dds_ReadCondition *a_condition);                                                                        \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_take_w_condition(                                                  \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      const dds_ReadCondition *a_condition);                                                                        \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_read_next_sample(dds_DataReader *self, struct dds_##T *data_value, \
                                                                  dds_SampleInfo *sample_info);                     \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_take_next_sample(dds_DataReader *self, struct dds_##T *data_value, \
                                                                  dds_SampleInfo *sample_info);                     \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_read_instance(                                                     \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_InstanceHandle_t a_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,              \
      dds_InstanceStateMask instance_states);                                                                       \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_take_instance(                                                     \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_InstanceHandle_t a_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,              \
      dds_InstanceStateMask instance_states);                                                                       \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_read_next_instance(                                                \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_InstanceHandle_t previous_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,       \
      dds_InstanceStateMask instance_states);                                                                       \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_take_next_instance(                                                \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_InstanceHandle_t previous_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,       \
      dds_InstanceStateMask instance_states);                                                                       \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_read_next_instance_w_condition(                                    \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_InstanceHandle_t previous_handle, const dds_ReadCondition *a_condition);                                  \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_take_next_instance_w_condition(                                    \
      dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,         \
      dds_InstanceHandle_t previous_handle, const dds_ReadCondition *a_condition);                                  \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_return_loan(dds_DataReader *self, dds_DataSeq *data_values,        \
                                                             dds_SampleInfoSeq *sample_infos);                      \
  KORVO_API dds_ReturnCode_t dds_##T##DataReader_get_key_value(dds_DataReader *self, struct dds_##T *key_holder,    \
                                                               dds_InstanceHandle_t handle);                        \
  KORVO_API dds_InstanceHandle_t dds_##T##DataReader_lookup_instance(dds_DataReader *self,                          \
                                                                     const struct dds_##T *instance_data);
DDS_BUILTIN_STRING_READER_CALLS(KeyedString)
DDS_BUILTIN_STRING_READER_CALLS(Bytes)
DDS_BUILTIN_STRING_READER_CALLS(KeyedBytes)

KORVO_END_DECLS
