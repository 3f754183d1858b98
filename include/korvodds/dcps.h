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
 * still has data writers; ALREADY_DELETED when the deletion fails. */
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

/* ---- Topics and content-filtered topics ---------------------------------- */

/* ---- Publishers ---------------------------------------------------------- */

/* ---- Subscribers --------------------------------------------------------- */

/* ---- Data writers -------------------------------------------------------- */

/* ---- Data readers -------------------------------------------------------- */

KORVO_END_DECLS
