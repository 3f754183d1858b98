// The domain participant record and the participant's internal operations:
// creation, enabling, teardown and freeing; the entity-id allocator; the
// tables of publishers, subscribers, local writers and readers and remote
// participants with their iterators; the event dispatch of its two engines
// and the cancel callback of its events; the receive callback and filter it
// hands to its I/O set.
//
// Ownership and threading:
// - The participant's EntityRef is its lifetime count: one count for the
//   factory's listing (released at the end of DomainParticipant_delete), one
//   per queued event that names it, one per table lookup handed out.
// - Each table has its own lock: the publisher and subscriber lists, the
//   writer and reader maps a plain mutex each; the three topic maps one
//   recursive mutex; the type registry its own mutex; the remote-participant
//   map a read-write lock; the entity-id counter its mutex; the enabled flag
//   the gate's mutex. None of them is held while a child is deleted.
// - Objects handed out of a table carry a raised reference the caller drops;
//   an iterator keeps its table locked until it has run to its end. The
//   application's foreach callbacks run on a referenced snapshot with no
//   table lock held (entity_snapshot.h).
// - The protocol engine ("event-dp%u") runs protocol work, the callback
//   engine ("callback-dp%u") listener calls; both dispatch through
//   DomainParticipant_dispatch_event.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <korvodds/collections.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "entity.h"
#include "event.h"
#include "json_fwd.h"
#include "rtps_io.h"
#include "rtps_mobility.h"
#include "rtps_participant.h"
#include "type_registry.h"

struct DomainParticipantProxy;
struct Data;

// Names of the participant creation properties.
inline constexpr const char *PARTICIPANT_PROP_ON_REMOTE_PARTICIPANT_CHANGED =
    "dcps.participant.listener.on_remote_participant_changed";
inline constexpr const char *PARTICIPANT_PROP_ON_REMOTE_PUBLICATION_CHANGED =
    "dcps.participant.listener.on_remote_publication_changed";
inline constexpr const char *PARTICIPANT_PROP_ON_REMOTE_SUBSCRIPTION_CHANGED =
    "dcps.participant.listener.on_remote_subscription_changed";
inline constexpr const char *PARTICIPANT_PROP_ON_NETWORK_CHANGED = "dcps.participant.listener.on_network_changed";
inline constexpr const char *PARTICIPANT_PROP_INTERFACE_IP = "rtps.interface.ip";
inline constexpr const char *PARTICIPANT_PROP_STATIC_DISCOVERY_ID = "korvodds.static_discovery.id";

// The remote-change callbacks an application installs through the creation
// properties: (participant, record, handle or null) and (participant, record).
typedef void (*DomainParticipant_remote_changed_fn)(dds_DomainParticipant *participant, void *data, void *handle);
typedef void (*DomainParticipant_network_changed_fn)(dds_DomainParticipant *participant, void *data);

// The record handed to the network-changed callback.
struct DomainParticipantNetworkChange {
  char name[256];
  char address[256];
};

inline constexpr size_t PARTICIPANT_NAME_MAX = 256;

// The DCPS domain participant: the protocol record it derives from, and what
// the DCPS interface adds (name, listener, factory, topics, registered types,
// publishers and subscribers, status condition, application callbacks).
struct dds_DomainParticipant : RtpsParticipant {
  char name[PARTICIPANT_NAME_MAX];         // entity name; written without a lock
  dds_DomainParticipantListener listener;  // stored without a lock
  dds_StatusMask listener_mask;
  uint64_t listener_context;
  dds_DomainParticipantFactory *factory;  // constant after create
  pthread_mutex_t topic_mutex;            // recursive
  pn_hashmap *topics;                     // suffixed name -> dds_Topic *; topic_mutex
  pn_hashmap *topic_indexes;              // topic name -> index record; topic_mutex
  pn_hashmap *content_filtered_topics;    // name -> dds_ContentFilteredTopic *; topic_mutex
  TypeRegistry types;                     // registered type supports (own lock)
  pthread_mutex_t publisher_mutex;
  pn_linkedlist *publishers;  // of dds_Publisher *; publisher_mutex
  pthread_mutex_t subscriber_mutex;
  pn_linkedlist *subscribers;        // of dds_Subscriber *; subscriber_mutex
  dds_Publisher *builtin_publisher;  // set during create, cleared during delete
  dds_Subscriber *builtin_subscriber;
  void *monitor;             // monitoring state (owned), or null
  void *persistent_service;  // persistence service, or null
  dds_StatusCondition *condition;
  DomainParticipant_remote_changed_fn on_remote_participant_changed;
  DomainParticipant_remote_changed_fn on_remote_publication_changed;
  DomainParticipant_remote_changed_fn on_remote_subscription_changed;
  DomainParticipant_network_changed_fn on_network_changed;
  MobilityParticipant mobility;  // registered with the factory's watcher, or unused
  uint8_t mobility_registered;
};

// The DCPS participant a protocol record belongs to (every one belongs to one).
inline dds_DomainParticipant *dcps_of(RtpsParticipant *p) {
  return static_cast<dds_DomainParticipant *>(p);
}
inline const dds_DomainParticipant *dcps_of(const RtpsParticipant *p) {
  return static_cast<const dds_DomainParticipant *>(p);
}

// ---- Life cycle ---------------------------------------------------------------

dds_ReturnCode_t DomainParticipant_create(dds_DomainParticipantFactory *factory, dds_DomainId_t domain_id,
                                          uint16_t participant_id, const dds_DomainParticipantQos *qos,
                                          const dds_DomainParticipantListener *listener, dds_StatusMask mask,
                                          const dds_StringProperty *props, dds_DomainParticipant **out);
// True when the participant was still registered with its factory; the
// teardown runs in both cases (false and nothing done for null).
bool DomainParticipant_delete(dds_DomainParticipant *participant);
// The EntityRef destructor.
void DomainParticipant_free(void *participant);

// ---- Tables ---------------------------------------------------------------------

bool DomainParticipant_add_publisher(dds_DomainParticipant *participant, dds_Publisher *publisher);
bool DomainParticipant_remove_publisher(dds_DomainParticipant *participant, dds_Publisher *publisher);
bool DomainParticipant_add_subscriber(dds_DomainParticipant *participant, dds_Subscriber *subscriber);
bool DomainParticipant_remove_subscriber(dds_DomainParticipant *participant, dds_Subscriber *subscriber);

// ---- Operations used by the other entities ------------------------------------------

// True, having logged why, while the participant cannot be deleted: it still
// has a publisher or subscriber besides its built-in ones (each is named), or
// the caller runs on one of the participant's own engines (a listener).
bool DomainParticipant_refuses_delete(const dds_DomainParticipant *participant);
bool DomainParticipant_invoke_network_changed(dds_DomainParticipant *participant, const char *name,
                                              const char *address);
korvo::json::Value DomainParticipantQos_dump(const dds_DomainParticipantQos *qos);
korvo::json::Value DomainParticipant_dump(const dds_DomainParticipant *participant);

// Queue the application's remote-change callback (when installed) with a
// fresh copy of the remote entity's data: handle is the proxy / info that
// appeared or changed, or null when it disappeared. True when no callback is
// installed or the event was queued.
struct DataWriterInfo;
struct DataReaderInfo;
bool DomainParticipant_invoke_remote_participant_changed(dds_DomainParticipant *participant,
                                                         DomainParticipantProxy *proxy, DomainParticipantProxy *handle);
bool DomainParticipant_invoke_remote_publication_changed(dds_DomainParticipant *participant, DataWriterInfo *info,
                                                         DataWriterInfo *handle);
bool DomainParticipant_invoke_remote_subscription_changed(dds_DomainParticipant *participant, DataReaderInfo *info,
                                                          DataReaderInfo *handle);
// Fill a publication / subscription record from a remote writer's / reader's
// info (under the info's lock); the record must be zeroed or finalized.
bool DomainParticipant_fill_publication_data(dds_PublicationBuiltinTopicData *data, DataWriterInfo *info);
bool DomainParticipant_fill_subscription_data(dds_SubscriptionBuiltinTopicData *data, DataReaderInfo *info);

// The distributed security log, on the security plug-in's request (run on
// the protocol engine): the writer of "DDS:Security:LogTopic" on the
// built-in publisher, made once and kept in the participant's security-log
// slot; and one log entry (a DDS::Security::BuiltinLoggingType sample, kept
// by the caller) written through it, nothing when there is no writer.
void DomainParticipant_create_BuiltinDistributeSecureLogWriter(dds_DomainParticipant *participant);
void DomainParticipant_write_security_log(dds_DomainParticipant *participant, const void *entry);

// The callback engine's events that call the application (remote and network
// changes, statistics): run one, or give back what it holds. The participant
// hands both to its protocol side; posters of these events use the second as
// the cancel callback.
void DomainParticipant_dispatch_application_event(korvo_event_node *node);
void DomainParticipant_cancel_application_event(korvo_event_node *node);

extern "C" {
// The participant's type registry (the type-support layer registers into it).
TypeRegistry *DomainParticipant_get_type_registry(struct dds_DomainParticipant *participant);
}
