// The protocol side of a domain participant: its record, the entity-id
// allocator, the tables of its local writers and readers and of the remote
// participants, the event dispatch of its two engines and the receive path
// it hands to its I/O set.
//
// Ownership and threading:
// - The DCPS participant derives from RtpsParticipant: one allocation, one
//   lifetime count (`entity.ref`): one count for the factory's listing, one
//   per queued event that names it, one per table lookup handed out.
// - Each table has its own lock: the writer and reader maps a plain mutex
//   each; the remote-participant map a read-write lock; the entity-id counter
//   its mutex; the enabled flag the gate's mutex. None of them is held while
//   an endpoint is deleted.
// - Objects handed out of a table carry a raised reference the caller drops;
//   an iterator keeps its table locked until it has run to its end.
// - Only this side takes the record's locks: what the DCPS side and discovery
//   need under one (a walk over a table, the QoS the announcement reads) runs
//   through the functions below, which hold it for them.
// - The protocol engine ("event-dp%u") runs protocol work, the callback
//   engine ("callback-dp%u") listener calls; both dispatch through
//   DomainParticipant_dispatch_event.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <korvodds/collections.h>
#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "pthread_guard.h"
#include "reorder_buffer.h"
#include "rtps_io.h"

struct DomainParticipantProxy;
struct Data;
struct RtpsWriter;
struct RtpsReader;
struct RtpsPublisher;
struct RtpsSubscriber;
struct DataWriterInfo;
struct DataReaderInfo;
struct RtpsParticipant;

// Entity id of the participant itself.
inline constexpr uint32_t PARTICIPANT_ENTITY_ID = 0x000001c1u;
// Highest participant id the port mapping and the id search use.
inline constexpr uint16_t PARTICIPANT_MAX_ID = 119;
// Bytes of a datagram a secured participant leaves to the message protection.
inline constexpr uint32_t PARTICIPANT_SECURITY_OVERHEAD = 76;
// The entity-id counter restarts at 1 when it would reach this value.
inline constexpr uint32_t PARTICIPANT_ENTITY_KEY_LIMIT = 0x1000000u;

// Participant event codes of the protocol and callback engines.
enum : uint32_t {
  PARTICIPANT_EVENT_ANNOUNCE = 0x100,
  PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS = 0x101,
  PARTICIPANT_EVENT_MANUAL_LIVELINESS = 0x102,
  PARTICIPANT_EVENT_WRITER_LIVELINESS = 0x103,
  PARTICIPANT_EVENT_LEASE_CHECK = 0x104,
  PARTICIPANT_EVENT_REMOTE_PARTICIPANT_CHANGED = 0x105,
  PARTICIPANT_EVENT_REMOTE_PUBLICATION_CHANGED = 0x106,
  PARTICIPANT_EVENT_REMOTE_SUBSCRIPTION_CHANGED = 0x107,
  PARTICIPANT_EVENT_NETWORK_CHANGED = 0x108,
  PARTICIPANT_EVENT_READER_LIVELINESS = 0x112,
  PARTICIPANT_EVENT_STATISTICS = 0x127,
  PARTICIPANT_EVENT_DATA = 0x300,
  PARTICIPANT_EVENT_WRITER_DEADLINE = 0x801,
  PARTICIPANT_EVENT_SECURE_PARTICIPANT_WRITE = 0x1000,
  PARTICIPANT_EVENT_SECURE_PUBLICATIONS_WRITE = 0x1001,
  PARTICIPANT_EVENT_SECURE_SUBSCRIPTIONS_WRITE = 0x1002,
  PARTICIPANT_EVENT_SECURE_PARTICIPANT_MESSAGE_WRITE = 0x1003,
  PARTICIPANT_EVENT_VOLATILE_MESSAGE_WRITE = 0x1005,
  PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT = 0x1006,
  PARTICIPANT_EVENT_SECURITY_LOG = 0x1007,
  PARTICIPANT_EVENT_CREATE_SECURITY_LOG_WRITER = 0x1008,
  PARTICIPANT_EVENT_FINISH_AUTH_EXCHANGE = 0x100A,
  PARTICIPANT_EVENT_WRITER_DATA = 0x100B,
  PARTICIPANT_EVENT_READER_DATA = 0x100C,
};
// The highest participant code the table covers.
inline constexpr uint32_t PARTICIPANT_EVENT_MAX = 0x100C;

// Built-in endpoint set bits (the standard bits 0 to 11, DDS-Security 16 to 27).
enum : uint32_t {
  BUILTIN_ENDPOINT_PARTICIPANT_WRITER = 0x1,
  BUILTIN_ENDPOINT_PARTICIPANT_READER = 0x2,
  BUILTIN_ENDPOINT_PUBLICATIONS_WRITER = 0x4,
  BUILTIN_ENDPOINT_PUBLICATIONS_READER = 0x8,
  BUILTIN_ENDPOINT_SUBSCRIPTIONS_WRITER = 0x10,
  BUILTIN_ENDPOINT_SUBSCRIPTIONS_READER = 0x20,
  BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER = 0x400,
  BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER = 0x800,
  BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_WRITER = 0x10000,
  BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_READER = 0x20000,
  BUILTIN_ENDPOINT_SUBSCRIPTIONS_SECURE_WRITER = 0x40000,
  BUILTIN_ENDPOINT_SUBSCRIPTIONS_SECURE_READER = 0x80000,
  BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_WRITER = 0x100000,
  BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_READER = 0x200000,
  BUILTIN_ENDPOINT_STATELESS_MESSAGE_WRITER = 0x400000,
  BUILTIN_ENDPOINT_STATELESS_MESSAGE_READER = 0x800000,
  BUILTIN_ENDPOINT_VOLATILE_MESSAGE_SECURE_WRITER = 0x1000000,
  BUILTIN_ENDPOINT_VOLATILE_MESSAGE_SECURE_READER = 0x2000000,
  BUILTIN_ENDPOINT_PARTICIPANT_SECURE_WRITER = 0x4000000,
  BUILTIN_ENDPOINT_PARTICIPANT_SECURE_READER = 0x8000000,
};
// Without a security handle the DDS-Security bits are cleared.
inline constexpr uint32_t BUILTIN_ENDPOINT_NON_SECURE_MASK = 0xF000FFFFu;

// The 21 built-in endpoint slots, in record order.
enum BuiltinEndpointSlot : uint32_t {
  BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER,
  BUILTIN_SLOT_PARTICIPANT_WRITER,
  BUILTIN_SLOT_PUBLICATIONS_WRITER,
  BUILTIN_SLOT_SUBSCRIPTIONS_WRITER,
  BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER,
  BUILTIN_SLOT_PARTICIPANT_READER,
  BUILTIN_SLOT_PUBLICATIONS_READER,
  BUILTIN_SLOT_SUBSCRIPTIONS_READER,
  BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_WRITER,
  BUILTIN_SLOT_PARTICIPANT_SECURE_WRITER,
  BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER,
  BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER,
  BUILTIN_SLOT_STATELESS_MESSAGE_WRITER,
  BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_WRITER,
  BUILTIN_SLOT_SECURITY_LOG_WRITER,
  BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_READER,
  BUILTIN_SLOT_PARTICIPANT_SECURE_READER,
  BUILTIN_SLOT_PUBLICATIONS_SECURE_READER,
  BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_READER,
  BUILTIN_SLOT_STATELESS_MESSAGE_READER,
  BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_READER,
  BUILTIN_SLOT_COUNT
};

inline constexpr size_t PARTICIPANT_STATIC_ID_MAX = 256;
// What the protocol side hands to the DCPS side of a participant: the
// events of the callback engine that call the application (remote-change and
// network-change callbacks, statistics), to run or, when they are dropped,
// to give back what they hold. Installed at creation.
struct RtpsParticipantUpcalls {
  void (*dispatch_event)(korvo_event_node *node);
  void (*cancel_event)(korvo_event_node *node);
  // Discovery learnt of a remote participant, publication or subscription
  // (handle: the record that appeared or changed, null: it went): the
  // application's remote-change callback, when it installed one. True when
  // none is installed or the call was queued.
  bool (*remote_participant_changed)(RtpsParticipant *participant, DomainParticipantProxy *proxy,
                                     DomainParticipantProxy *handle);
  bool (*remote_publication_changed)(RtpsParticipant *participant, DataWriterInfo *info, DataWriterInfo *handle);
  bool (*remote_subscription_changed)(RtpsParticipant *participant, DataReaderInfo *info, DataReaderInfo *handle);
  // Discovery connected the built-in endpoints of a new remote participant:
  // what the participant runs beyond them (monitoring) connects as well.
  void (*remote_participant_connected)(RtpsParticipant *participant, DomainParticipantProxy *record);
  // The participant of this process whose GUID prefix is `prefix`, with a
  // count, when in-process delivery is on; else null.
  RtpsParticipant *(*find_local)(RtpsParticipant *participant, const uint8_t prefix[12]);
  // The security plug-in's log requests (events 0x1008 and 0x1007): make
  // the participant's security-log writer; write one log entry through it
  // when it exists (the caller keeps the entry).
  void (*create_security_log_writer)(RtpsParticipant *participant);
  void (*write_security_log)(RtpsParticipant *participant, const void *entry);
};

// What discovery runs for the participant's protocol side: the SPDP
// announcement and lease-check events, the participant-message liveliness
// rounds, the soliciting of unknown peers, the security plug-in's events and
// the end of a handshake. Discovery installs it when it takes the participant
// on (Discovery_attach); null: a participant without discovery.
struct RtpsDiscoveryHooks {
  // Event 0x100: announce the participant through its SPDP writer, to one
  // remote participant or (destination null) to all.
  void (*on_announce)(RtpsWriter *spdp_writer, DomainParticipantProxy *destination);
  // Event 0x104: the lease check of one remote participant.
  void (*on_lease_check)(DomainParticipantProxy *record, RtpsParticipant *participant);
  // Events 0x101 and 0x102: assert the participant's liveliness to every
  // remote participant (automatic or manual kind).
  void (*on_liveliness)(RtpsParticipant *participant, bool manual);
  // A built-in reader heard a writer of a participant it has no record of:
  // announce this participant to it. The caller keeps its record.
  void (*solicit_participant)(RtpsReader *reader, const Data *record);
  // The security plug-in's events 0x1000 to 0x1006; true when run. The
  // dispatcher then releases the first word (the writer reference) and, for
  // 0x1004 and 0x1005, frees the GUID copy.
  bool (*on_security_event)(korvo_event_node *node);
  // The end of the handshake with `record`'s participant: its key-exchange
  // endpoints, the plug-in's crypto announcement (owned from then on, or
  // null) and the built-in connection.
  void (*finish_authentication)(DomainParticipantProxy *record, void *announcement);
};

// The protocol side of a domain participant: its GUID prefix and I/O set, the
// protocol and callback engines, the entity-id allocator, the tables of its
// local writers and readers and of the remote participants, the built-in
// endpoints and the discovery state. The DCPS participant derives from it,
// so both share one allocation and one lifetime count.
struct RtpsParticipant {
  EntityHeader entity;                    // class id 1; destructor DomainParticipant_free
  const RtpsParticipantUpcalls *upcalls;  // the DCPS participant's; constant after create
  const RtpsDiscoveryHooks *discovery;    // set before the participant is enabled, or null
  dds_DomainParticipantQos qos;
  RTPSEnableGate gate;      // the enabled flag with its mutex and condition
  uint32_t domain_id;       // 0..232; constant after create
  uint16_t participant_id;  // 0..119; constant after create
  pthread_mutex_t entity_id_mutex;
  uint32_t entity_id_counter;  // guarded by entity_id_mutex
  uint32_t entity_key_floor;   // keys up to here are static discovery's; guarded by entity_id_mutex
  pthread_rwlock_t proxy_lock;
  pn_hashmap *proxies;  // GUID prefix -> DomainParticipantProxy *; proxy_lock
  pthread_mutex_t writer_mutex;
  pn_hashmap *writers;  // entity id -> RtpsWriter *; writer_mutex
  pthread_mutex_t reader_mutex;
  pn_hashmap *readers;                          // entity id -> RtpsReader *; reader_mutex
  void *builtin_endpoints[BUILTIN_SLOT_COUNT];  // writers/readers, each with a raised reference, or null
  uint8_t io_started;                           // the I/O set is open (stopped and closed by teardown and free)
  RTPSParticipantIO rtps;                       // GUID prefix, I/O set, security handle, payload limit, interface
  pthread_mutex_t announcement_mutex;           // guards the two below
  Data *announcement;                           // cached SPDP announcement, or null
  uint64_t spdp_sequence;                       // raised by every QoS change
  korvo_event *event_engine;                    // "event-dp%u", owned
  korvo_event *callback_engine;                 // "callback-dp%u", owned
  // The two leases (minima over the participant's writers) and the posting
  // of their rounds: a round re-arming itself on the event engine's thread
  // while a writer changes the lease must leave one round, not two.
  std::mutex liveliness_mutex;
  dds_Duration_t automatic_liveliness;  // liveliness_mutex
  dds_Duration_t manual_liveliness;     // liveliness_mutex
  uint64_t last_liveliness;             // ns of the last manual assertion, 0 when none; atomic
  pn_hashset *static_writers;           // statically configured writers, or null
  pn_hashset *static_readers;
  void *static_discovery;  // static-discovery handle, or null
  char static_discovery_id[PARTICIPANT_STATIC_ID_MAX];
  uint32_t builtin_endpoint_set;  // the built-in endpoints this participant created
  // Shared by the reorder buffers of every writer proxy of its readers: what
  // remote writers make it reassemble, all together, stays within one limit.
  reorder_budget reassembly_budget;
  // Samples addressed to this participant by a remote writer it has not yet
  // heard announced; made on the first one, owned (early_records.cpp).
  std::atomic<struct EarlyRecords *> early_records;
};

// ---- Samples ahead of their writer's announcement ------------------------------
// A remote writer that matched one of this participant's readers may send
// its first sample before this participant has heard the writer announced:
// the two travel apart. Such a sample, sent to this participant by name, is
// kept for a short while and routed once the announcement came, so that a
// writer writing once right after its match is not lost to that race.

// Keep `record` (the caller's count, taken when true): a plain DATA of a
// user writer, addressed to this participant, on a participant without
// security. False leaves the record with the caller.
bool DomainParticipant_hold_early_record(RtpsParticipant *participant, Data *record);
// Route what is kept of the writer `prefix`:`writer_id`, in arrival order;
// called once the writer's announcement was matched.
void DomainParticipant_route_early_records(RtpsParticipant *participant, const uint8_t prefix[12], uint32_t writer_id);
// Release everything kept (the participant goes).
void DomainParticipant_drop_early_records(RtpsParticipant *participant);

// ---- Locks ----------------------------------------------------------------------

// Make (destroy) the record's own locks: the entity-id mutex, the three table
// locks and the announcement mutex.
void DomainParticipant_init_locks(RtpsParticipant *participant);
void DomainParticipant_destroy_locks(RtpsParticipant *participant);

// ---- QoS and announcement -------------------------------------------------------
// The announcement builder reads the QoS on the protocol thread while the
// application may set it: both sides go through the announcement mutex.

// Swap `*qos` in as the participant's QoS (the old record is left in `*qos`)
// and raise the announcement's sequence count, in one hold of the mutex.
void DomainParticipant_swap_qos(RtpsParticipant *participant, dds_DomainParticipantQos *qos);
// visit(const dds_DomainParticipantQos &) under the announcement mutex;
// answers what visit answers.
template <typename F>
decltype(auto) DomainParticipant_read_qos(RtpsParticipant *participant, F &&visit) {
  korvo::MutexGuard guard(&participant->announcement_mutex);
  return visit(static_cast<const dds_DomainParticipantQos &>(participant->qos));
}
// The announcement's sequence count, raised first when `raise`.
uint64_t DomainParticipant_announcement_sequence(RtpsParticipant *participant, bool raise);

// ---- Identity -------------------------------------------------------------------

dds_ReturnCode_t DomainParticipant_get_guid(void *participant, dds_GUID_t *guid);
// The GUID prefix of a participant on `nic` created at `now_ns` by process
// `pid`: IPv4 interfaces lead with their address (0x43 0x6f 0x72 0x65 for
// 0.0.0.0), IPv6 ones with 0x01 0x11 and the address's last two bytes; then
// (seconds | nanoseconds) and (pid | bswap32(domain + id)), little-endian.
void DomainParticipant_form_guid_prefix(uint8_t prefix[12], const arch_nicinfo *nic, uint64_t now_ns, uint32_t pid,
                                        uint32_t domain_id, uint16_t participant_id);
// (key << 8) | kind with the key counting from 1 and wrapping to 1.
uint32_t DomainParticipant_alloc_entityId(RtpsParticipant *participant, uint8_t kind);
// Keep keys 1 to `count` for the statically described endpoints: the
// counter never hands them out again, also after it wraps.
void DomainParticipant_reserve_entity_keys(RtpsParticipant *participant, uint32_t count);
// The fixed entity id of the described writer (reader) that a new endpoint of
// this publisher (subscriber), topic and QoS is, taken out of the bound
// participant's id set with its description in *entry; 0 (and *entry null)
// when the participant is not bound or nothing described matches. The
// group's QoS is compared under its QoS lock.
uint32_t DomainParticipant_take_static_writer_id(RtpsParticipant *participant, RtpsPublisher *group,
                                                 dds_TopicDescription *topic, const dds_DataWriterQos *qos,
                                                 const void **entry);
uint32_t DomainParticipant_take_static_reader_id(RtpsParticipant *participant, RtpsSubscriber *group,
                                                 dds_TopicDescription *topic, const dds_DataReaderQos *qos,
                                                 const void **entry);

// ---- Tables ---------------------------------------------------------------------

// Keyed by the entity's own entity id (read through its header's get_guid,
// which must be set before the entity is added).
bool DomainParticipant_add_datawriter(RtpsParticipant *participant, RtpsWriter *writer);
bool DomainParticipant_add_datareader(RtpsParticipant *participant, RtpsReader *reader);
bool DomainParticipant_remove_datawriter(RtpsParticipant *participant, uint32_t entity_id);
bool DomainParticipant_remove_datareader(RtpsParticipant *participant, uint32_t entity_id);
// The entity with its reference raised, or null.
RtpsWriter *DomainParticipant_get_datawriter(RtpsParticipant *participant, uint32_t entity_id);
RtpsReader *DomainParticipant_get_datareader(RtpsParticipant *participant, uint32_t entity_id);

// Hands each local writer (reader) of the table to `visit` under the table's
// mutex, until visit answers false; false when a visit stopped the walk. A
// visit must not delete an entity nor take a lock above the table's.
template <typename F>
bool DomainParticipant_each_writer(RtpsParticipant *participant, F &&visit) {
  if (participant->writers == nullptr) return true;
  korvo::MutexGuard guard(&participant->writer_mutex);
  pn_iterator it;
  pn_map_view *values = participant->writers->value_view;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it))
    if (!visit(static_cast<RtpsWriter *>(values->iterator->next(&it)))) return false;
  return true;
}
template <typename F>
bool DomainParticipant_each_reader(RtpsParticipant *participant, F &&visit) {
  if (participant->readers == nullptr) return true;
  korvo::MutexGuard guard(&participant->reader_mutex);
  pn_iterator it;
  pn_map_view *values = participant->readers->value_view;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it))
    if (!visit(static_cast<RtpsReader *>(values->iterator->next(&it)))) return false;
  return true;
}
// Whether the table lists `entity` (compared, never followed).
bool DomainParticipant_holds_datawriter(RtpsParticipant *participant, const void *entity);
bool DomainParticipant_holds_datareader(RtpsParticipant *participant, const void *entity);

// The table holds one count on each remote participant record: add takes
// it (false when the participant is not enabled, the record is dying or its
// prefix is taken), remove gives it back; get answers the record with a
// count for the caller, or null.
bool DomainParticipant_add_participant_proxy(RtpsParticipant *participant, DomainParticipantProxy *proxy);
// Records in the participant's table (its own among them, once discovered).
uint64_t DomainParticipant_participant_proxy_count(RtpsParticipant *participant);
bool DomainParticipant_remove_participant_proxy(RtpsParticipant *participant, const uint8_t prefix[12]);
DomainParticipantProxy *DomainParticipant_get_participant_proxy(RtpsParticipant *participant, const uint8_t prefix[12]);
DomainParticipantProxy *DomainParticipant_get_participant_proxy_by_instance_handle(RtpsParticipant *participant,
                                                                                   dds_InstanceHandle_t handle);
DomainParticipantProxy *DomainParticipant_get_participant_proxy_by_topic_key(RtpsParticipant *participant,
                                                                             const uint8_t key[12]);
// visit(DomainParticipantProxy *) on the record `handle` names, under the
// table's read lock so that it stays listed meanwhile; false (and no visit)
// when the table does not hold it. The handle is compared, never followed.
template <typename F>
bool DomainParticipant_with_participant_proxy(RtpsParticipant *participant, const void *handle, F &&visit) {
  korvo::ReadGuard guard(&participant->proxy_lock);
  if (handle == nullptr || !participant->proxies->contains_value(participant->proxies, handle)) return false;
  visit(static_cast<DomainParticipantProxy *>(const_cast<void *>(handle)));
  return true;
}
// Every record the table holds, each counted (the caller releases them): a
// walk that sends or matches works on this copy, never under the table's
// lock, which the receive path takes in its own order.
std::vector<DomainParticipantProxy *> DomainParticipant_counted_participant_proxies(RtpsParticipant *participant);

// Every record the table holds, no count raised, appended to *out under the
// table's write lock: for the participant's deletion, the only one to remove
// them afterwards.
void DomainParticipant_collect_participant_proxies(RtpsParticipant *participant,
                                                   std::vector<DomainParticipantProxy *> *out);

// An iterator over a table. Creating it locks the table; the has_next call
// that finds nothing more unlocks it and frees the record (so it must be run
// to its end). next answers the entry has_next found.
struct DomainParticipantIterator {
  bool (*has_next)(DomainParticipantIterator *iterator);
  void *(*next)(DomainParticipantIterator *iterator);
  pn_iterator position;
  RtpsParticipant *participant;
  const char *topic_name;  // filter or null (copied into topic_filter)
  const char *type_name;   // filter or null (copied into type_filter)
  void *current;
  char topic_filter[256];
  char type_filter[256];
  // The topic filter names the topic as discovery announces it: a reader of
  // a content-filtered topic goes by its related topic's name.
  bool announced;
};
// The shared empty iterator: has_next answers false at once.
DomainParticipantIterator *DomainParticipant_empty_iterator();
DomainParticipantIterator *DomainParticipant_lookup_datawriter(RtpsParticipant *participant, const char *topic_name,
                                                               const char *type_name);
DomainParticipantIterator *DomainParticipant_lookup_datareader(RtpsParticipant *participant, const char *topic_name,
                                                               const char *type_name);
// The readers that a remote writer of that topic and type may match: those
// whose topic, or whose content-filtered topic's related topic, has the name.
DomainParticipantIterator *DomainParticipant_lookup_announced_datareader(RtpsParticipant *participant,
                                                                         const char *topic_name, const char *type_name);
DomainParticipantIterator *DomainParticipant_get_participant_proxies(RtpsParticipant *participant);
bool datawriter_iterator_has_next(DomainParticipantIterator *iterator);
void *datawriter_iterator_next(DomainParticipantIterator *iterator);
bool datareader_iterator_has_next(DomainParticipantIterator *iterator);
void *datareader_iterator_next(DomainParticipantIterator *iterator);
bool participant_proxy_iterator_has_next(DomainParticipantIterator *iterator);
void *participant_proxy_iterator_next(DomainParticipantIterator *iterator);

// ---- Events ---------------------------------------------------------------------

// The handler of both engines.
void DomainParticipant_dispatch_event(korvo_event_node *node);
// The cancel callback of every participant event: releases what the event's
// words hold (per event type).
void DomainParticipant_cancel_event(korvo_event_node *node);
// The callback of in-process deliveries: queues the records on the engine.
void domain_participant_callback(Data **records, size_t count, void *participant);
// The callback of the receive threads: routes the records on the calling
// thread when it can take the engine's pass at once, else queues them.
void domain_participant_receive_callback(Data **records, size_t count, void *participant);
// The receive filter handed to the I/O set (true keeps the datagram).
bool DomainParticipant_message_filter(Data *first, void *participant);

// True while the participant is enabled.
bool DomainParticipant_is_enabled(const RtpsParticipant *participant);
// The built-in endpoint of a slot (no reference raised), or null.
inline RtpsWriter *DomainParticipant_builtin_writer(RtpsParticipant *participant, BuiltinEndpointSlot slot) {
  return static_cast<RtpsWriter *>(participant->builtin_endpoints[slot]);
}
inline RtpsReader *DomainParticipant_builtin_reader(RtpsParticipant *participant, BuiltinEndpointSlot slot) {
  return static_cast<RtpsReader *>(participant->builtin_endpoints[slot]);
}
// Recompute the automatic and manual-by-participant liveliness periods over
// the enabled user writers and re-arm their rounds when a period changed.
// False when a round could not be posted.
bool DomainParticipant_update_liveliness(RtpsParticipant *participant);
// Post the first liveliness rounds of a participant being enabled (none for
// an infinite lease). False when a round could not be posted.
bool DomainParticipant_start_liveliness(RtpsParticipant *participant);
// How often a liveliness round (events 0x101 and 0x102) runs for the
// smallest lease `lease` (ns) of the participant's writers of its kind:
// twice per lease, so that a reader, which counts the lease from the last
// message it received, hears the next one before the lease runs out even
// when a message comes late. Infinite stays infinite.
uint64_t DomainParticipant_liveliness_round_interval(uint64_t lease);

// ---- Secured receive ------------------------------------------------------------

// Decode a secured submessage (SEC_PREFIX) or a secured message (SRTPS_PREFIX)
// received by the participant and queue what it carried as received records.
// The caller keeps its record.
void DomainParticipant_on_encoded_submessage(RtpsParticipant *participant, Data *record);
void DomainParticipant_on_encoded_rtps_message(RtpsParticipant *participant, Data *record);
// Complete the security handshake with one remote participant; takes the
// crypto announcement (destroyed when nothing takes it over).
void DomainParticipant_finish_auth_exchange(RtpsParticipant *participant, const uint8_t remote_prefix[12],
                                            void *crypto_announcement);
