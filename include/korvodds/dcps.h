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
 * when the writer was already deleted. */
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
 * stopped, else true. */
KORVO_API bool dds_Publisher_foreach_datawriters(dds_Publisher *self, bool (*callback)(dds_DataWriter *writer));
/* The QoS as pretty-printed JSON text, freed by the caller (free()); null for
 * a null QoS. */
KORVO_API char *dds_PublisherQos_dump_as_string(const dds_PublisherQos *qos);

/* ---- Subscribers --------------------------------------------------------- */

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

/* ---- Data readers -------------------------------------------------------- */

KORVO_END_DECLS
