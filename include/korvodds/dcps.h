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

/* ---- Topics and content-filtered topics ---------------------------------- */

/* ---- Publishers ---------------------------------------------------------- */

/* ---- Subscribers --------------------------------------------------------- */

/* A subscriber groups a participant's data readers under one QoS and one
 * listener. A null self is logged ("Subscriber Null pointer: self") and
 * answers ERROR (1), null or 0 unless stated otherwise. */

/* A topic or content-filtered topic, where either may be given. */
typedef struct dds_TopicDescription dds_TopicDescription;

/* A new data reader of a_topic (a topic or content-filtered topic), enabled
 * when the subscriber is enabled and autoenables; null for a null topic or
 * QoS, an inconsistent QoS or a refusal by the security plug-in. */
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
 * reader; ALREADY_DELETED when the reader was not in the table. */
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
KORVO_API void *dds_Subscriber_get_listener_context(dds_Subscriber *self);
/* Store the context and answer the previous one. */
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
/* Call back for every reader until it answers false: false then, else true. */
KORVO_API bool dds_Subscriber_foreach_datareaders(dds_Subscriber *self, bool (*callback)(dds_DataReader *reader));
/* Pretty JSON text of the QoS (free with dds_free), or null. */
KORVO_API char *dds_SubscriberQos_dump_as_string(const dds_SubscriberQos *qos);

/* ---- Data writers -------------------------------------------------------- */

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
 * ERROR for a null argument. The incompatible-QoS status appends one word
 * per policy id to status->policies when that sequence is given: the policy
 * id in the low 32 bits, its count in the high 32 bits. */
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

KORVO_END_DECLS
