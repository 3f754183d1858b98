// The records of the far side of a match: what discovery knows of a remote
// writer or reader (DataWriterInfo, DataReaderInfo) and the state a local
// endpoint keeps for one matched remote endpoint (DataWriterProxy on a local
// reader, DataReaderProxy on a local writer).
//
// Ownership and threading:
// - All four records are counted by their embedded EntityRef (`ref`, whose
//   object is the record itself) and freed by their *_free destructor when
//   the last count goes.
// - An info is owned by its creator (the count create answers) and by every
//   proxy made from it (one count each). It holds its participant proxy.
// - A proxy is owned by its info's `proxies` list and by its local endpoint's
//   matched table (one count each). It holds its info and its local endpoint;
//   its views (`qos`, `group_qos`, `topic_data`, `topic_name`, `type_name`)
//   point into the info and stay valid because the proxy holds the info.
// - `proxies_lock` guards `proxies` only; it is never held while an
//   endpoint's table lock or status mutex is taken. A proxies iterator holds
//   it from creation until its has_next answers false.
// - An info's `lock` is held while discovery rewrites names, type
//   description and QoS of an existing record; readers of those fields that
//   run while discovery may rewrite them hold it too.
// - Only this side takes these locks: discovery and the DCPS side work under
//   one through EndpointInfo_with_lock, DataWriterInfo_with_proxies and the
//   iterators.
// - A DataReaderProxy's `ack_lock` guards the acknowledgement state (ack_*,
//   nack_frag, nack_frag_pending) and the repair credit (repair_*); its
//   fragment requests are allocated by the first NACK_FRAG (a reader that
//   never asks for fragments, a silent peer's, costs none) and freed with
//   the proxy; its
//   `lock` is taken for writing by the senders that move `seq_sent` and
//   `heartbeat_sent_time`.
// - A DataWriterProxy's counters and reorder buffer belong to the
//   participant's protocol engine thread, which runs every receive handler
//   and uses the window while holding `lock` for reading. Its `lock` is
//   taken for writing by a liveliness change (which decides from
//   `is_alive` and moves it) and by the deletion that releases the window.
// - The remote participant record is discovery's: it outlives the infos
//   and proxies of its endpoints (they hold no count on it), and discovery
//   keeps the infos in its tables, so the delete functions answer false
//   for an info no table holds.
// - `ignored` and `is_alive` are single bytes read and written atomically.
//
// A matched endpoint's instance handle is the address of its proxy; a handle
// given by the application is only ever compared with the proxies a table
// holds, never followed.
#pragma once

#include <pthread.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <korvodds/arch_shm.h>
#include <korvodds/collections.h>
#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>

#include "json_fwd.h"
#include "participant_proxy.h"
#include "pthread_guard.h"
#include "ref.h"
#include "reorder_buffer.h"

// Texts announced by a peer (entity, topic and type names) are kept in
// fixed fields of this size, terminator included; longer ones are cut.
inline constexpr size_t ENDPOINT_TEXT_MAX = 256;

// How an announced type hash was made (the configuration's TYPEHASH_METHOD
// codes).
enum : uint32_t {
  TYPEHASH_METHOD_NONE = 0,
  TYPEHASH_METHOD_TYPEOBJECT = 1,
  TYPEHASH_METHOD_METASTRING = 2,
};

// The locator kind a writer announces its data-sharing segment with; the
// first eight bytes of its address carry the segment size (little-endian).
inline constexpr int32_t RTPS_LOCATOR_KIND_DATA_SHARING = 16;

// Largest data-sharing segment a peer may make a reader map.
inline constexpr uint64_t DATA_SHARING_SEGMENT_MAX = uint64_t(1) << 32;

// Bit of the first security word: the endpoint is discovered through the
// secure discovery endpoints.
inline constexpr uint32_t ENDPOINT_SECURITY_DISCOVERY_PROTECTED = 0x4;

// A writer's data-sharing segment as one process maps it.
struct DataSharingSegment {
  arch_shm shm;
  uint8_t owner;  // set on the writing side only; constant after create
  void *base;     // the mapped address, null when nothing is mapped
};

// Key type 8 orders a writer's set of matched-reader records so that the
// records of one remote participant are adjacent: by the record's key word
// (the address of its remote participant record, found at this offset of
// the record, right after its leading read-write lock), then by the record's
// own address. Two elements are equal only when they are the same record,
// so removing one record never unlinks another of the same participant.
inline constexpr size_t READER_PROXY_KEY_OFFSET =
    (sizeof(pthread_rwlock_t) + alignof(void *) - 1) / alignof(void *) * alignof(void *);
uint64_t readerproxy_hash(const void *proxy);
bool readerproxy_equals(const void *stored, const void *probe);
int readerproxy_compare(const void *a, const void *b);

struct DataWriterProxy;
struct RtpsWriter;
struct RtpsReader;
struct RtpsParticipant;
struct rhc_writer;
struct DataReaderProxy;

struct DataWriterInfo {
  uint8_t guid[16];                           // prefix + entity id (big-endian); constant after create
  DomainParticipantProxy *participant_proxy;  // the writer's participant; constant after create
  uint32_t entity_id;                         // constant after create
  char name[ENDPOINT_TEXT_MAX];               // guarded by lock
  dds_DataWriterQos qos;                      // guarded by lock
  dds_PublisherQos group_qos;                 // guarded by lock; owns its partition names
  dds_TopicDataQosPolicy topic_data;          // guarded by lock
  pthread_mutex_t lock;
  char topic_name[ENDPOINT_TEXT_MAX];  // guarded by lock
  char type_name[ENDPOINT_TEXT_MAX];   // guarded by lock
  char *cdrmeta;                       // owned, or null; guarded by lock
  uint32_t typehash_method;            // TYPEHASH_METHOD_*; guarded by lock
  uint8_t typehash[16];                // guarded by lock
  void *type_information;              // owned DDS_XTypes_TypeInformation sample, or null
  pthread_mutex_t proxies_lock;
  pn_linkedlist *proxies;     // DataWriterProxy, one count each; guarded by proxies_lock
  uint8_t closed;             // set when the info is deleted: no proxy joins; guarded by proxies_lock
  uint32_t security_info[2];  // endpoint attributes, plug-in attributes
  uint8_t ignored;            // atomic
  uint8_t discovery_secured;  // announced through a secure SEDP writer; guarded by lock
  uint8_t holds_participant;  // holds a count on participant_proxy (taken when a table took it)
  EntityRef ref;
  DataSharingSegment data_sharing;
};

struct DataReaderInfo {
  DomainParticipantProxy *participant_proxy;  // constant after create
  uint8_t guid[16];                           // constant after create
  uint32_t entity_id;                         // constant after create
  char name[ENDPOINT_TEXT_MAX];
  dds_DataReaderQos qos;
  dds_SubscriberQos group_qos;  // owns its partition names
  dds_TopicDataQosPolicy topic_data;
  pthread_mutex_t lock;
  char topic_name[ENDPOINT_TEXT_MAX];
  char type_name[ENDPOINT_TEXT_MAX];
  char *cdrmeta;
  uint32_t typehash_method;
  uint8_t typehash[16];
  void *type_information;
  pthread_mutex_t proxies_lock;
  pn_linkedlist *proxies;  // DataReaderProxy, one count each; guarded by proxies_lock
  uint8_t closed;          // set when the info is deleted: no proxy joins; guarded by proxies_lock
  uint32_t security_info[2];
  uint8_t ignored;            // atomic
  uint8_t discovery_secured;  // as for writers
  uint8_t holds_participant;  // as for writers
  EntityRef ref;
};

// One NACK_FRAG a reader sent for one sequence number.
struct DataReaderProxyNackFrag {
  int64_t seq;
  uint64_t base;
  uint32_t num_bits;
  uint32_t bitmap[8];
  uint32_t count;
};

inline constexpr size_t READER_PROXY_NACK_FRAG_SLOTS = 256;
// Samples one reader's requests may have resent per heartbeat period: a
// whole window, so that any single request is answered in full.
inline constexpr int32_t READER_PROXY_REPAIR_BUDGET = 256;

struct DataReaderProxy {
  pthread_rwlock_t lock;
  // Also the word that orders a writer's proxy set (key type 8), so that
  // the proxies of one remote participant are adjacent.
  DomainParticipantProxy *participant_proxy;  // constant after create
  DataReaderInfo *info;                       // counted; constant after create
  RtpsWriter *writer;                         // counted; constant after create
  uint32_t entity_id;                         // the reader's; constant after create
  const dds_DataReaderQos *qos;               // views into info
  const dds_SubscriberQos *group_qos;
  // The reader's reliability and durability kinds, taken at match: they
  // cannot change, while discovery rewrites the info's QoS in place when
  // the reader is announced again, and the writer's threads read these
  // without the info's lock.
  uint8_t reliable;
  uint8_t volatile_reader;
  const dds_TopicDataQosPolicy *topic_data;
  const char *topic_name;
  const char *type_name;
  int64_t heartbeat_sent_time;  // ns; only moves forward; guarded by lock
  uint32_t count_acknack;
  uint32_t count_nack_frag;
  int64_t seq_sent;     // only moves forward; guarded by lock
  int64_t seq_history;  // non-VOLATILE reader: writer's last sequence number at match, else 0
  int64_t seq_skip;     // VOLATILE reader: writer's last sequence number at match, else 0
  int64_t hb_time;      // ns
  uint64_t crypto_handle;
  pthread_mutex_t ack_lock;
  int64_t ack_base;  // guarded by ack_lock (and the rest down to nack_frag)
  uint32_t ack_num_bits;
  uint32_t ack_count;
  uint32_t ack_bitmap[8];
  // READER_PROXY_NACK_FRAG_SLOTS requests by sequence number mod 256, or
  // null before the first NACK_FRAG (none pending then).
  DataReaderProxyNackFrag *nack_frag;
  // Slots of nack_frag still waiting for their fragments (num_bits != 0): an
  // ACKNACK that follows the NACK_FRAGs keeps asking for those samples.
  uint32_t nack_frag_pending;
  // Samples the writer may still resend to this reader in the current
  // heartbeat period, and when that period began (ns): repeated requests
  // reflect at most this much. Acknowledged progress gives credit back.
  int32_t repair_credit;
  int64_t repair_period_start;
  int64_t repair_credited_base;  // highest ACKNACK base that gave credit back
  // The base last resent alone, without credit (0: none); under ack_lock.
  int64_t repair_base_alone;
  uint8_t resend_queued;
  // Data-sharing samples go to the reader as slot numbers alone until it
  // shows that its process cannot read the writer's segment (it never mapped
  // it): it asks again for a sample it was sent that way, and once more after
  // the resend. `pool_repaired` (atomic) is that sample; `pool_unreachable`
  // (atomic) is set from then on, and payloads travel in the records.
  int64_t pool_repaired;
  uint8_t pool_unreachable;
  // Periodic heartbeats sent since the reader last answered (atomic): a
  // reader that never answers is sent them ever more rarely.
  uint32_t heartbeats_unanswered;
  EntityRef ref;
};

// The key-type-8 functions read the ordering word at this offset.
static_assert(offsetof(DataReaderProxy, participant_proxy) == READER_PROXY_KEY_OFFSET);

struct DataWriterProxy {
  pthread_rwlock_t lock;
  DomainParticipantProxy *participant_proxy;  // constant after create
  DataWriterInfo *info;                       // counted; constant after create
  RtpsReader *reader;                         // counted; constant after create
  uint32_t entity_id;                         // the writer's; constant after create
  const dds_DataWriterQos *qos;               // views into info
  const dds_PublisherQos *group_qos;
  // Taken from the info under its lock: discovery rewrites the info's QoS
  // in place when the writer is announced again, and the reader's threads
  // read these without that lock. The liveliness cannot change; the
  // strength and the lifespan (ns, UINT64_MAX when infinite) can, and each
  // announcement of a matched writer stores them again (both atomic).
  dds_LivelinessQosPolicy liveliness;
  int32_t strength;
  uint64_t lifespan;
  const dds_TopicDataQosPolicy *topic_data;
  const char *topic_name;
  const char *type_name;
  uint32_t count_heartbeat;
  uint32_t count_acknack;
  uint32_t count_heartbeat_frag;
  uint32_t count_nack_frag;
  // The fragments already asked for (under lock): the sample, the highest
  // fragment number asked, and when its holes were last all asked (ns).
  int64_t nack_frag_sn;
  uint32_t nack_frag_upto;
  int64_t nack_frag_time;
  int64_t seq_first;
  int64_t seq_last;
  int64_t received_bytes;
  int64_t received_samples;
  struct reorder_buffer reorder_buffer;
  int64_t last_hb_time;  // ns
  uint8_t is_alive;      // atomic; 1 at creation
  uint8_t unmatched;     // atomic; 1 once the reader counted the writer gone
  uint64_t crypto_handle;
  // 1 + the index of this writer's pending acknowledgement in the reader's
  // deferred_acks, 0 when none; guarded by the reader's deferred_ack_mutex.
  uint32_t deferred_slot;
  EntityRef ref;  // Data_set_writer_proxy takes this
};

// An iterator over an info's proxies. It holds the info's proxies_lock from
// creation until has_next first answers false, which also frees it: a caller
// must run it to its end.
struct ProxyIterator {
  bool (*has_next)(ProxyIterator *self);
  void *(*next)(ProxyIterator *self);
};

// ---- Infos ----------------------------------------------------------------------

// visit() under the info's lock, for the code that rewrites the described
// names, type and QoS or reads them while they may be rewritten; answers what
// visit answers.
template <typename Info, typename F>
requires std::same_as<Info, DataWriterInfo> || std::same_as<Info, DataReaderInfo>
decltype(auto) EndpointInfo_with_lock(Info *info, F &&visit) {
  korvo::MutexGuard guard(&info->lock);
  return visit();
}
// visit(const pn_linkedlist *proxies) under the info's proxies_lock; answers
// what visit answers. The visit may change a proxy's liveliness, never link
// or unlink one.
template <typename F>
decltype(auto) DataWriterInfo_with_proxies(DataWriterInfo *info, F &&visit) {
  korvo::MutexGuard guard(&info->proxies_lock);
  return visit(static_cast<const pn_linkedlist *>(info->proxies));
}

// A new info with one count for the caller, zeroed, its GUID and entity id
// set, the default writer QoS, and, when `data_sharing_locator` is a
// data-sharing locator of a segment this process can reach, that segment
// mapped. Null when memory is short or the announced segment cannot be
// mapped (size 0, above DATA_SHARING_SEGMENT_MAX, or beyond the segment's
// real size).
DataWriterInfo *DataWriterInfo_create(DomainParticipantProxy *participant_proxy, uint32_t entity_id,
                                      const rtps_Locator *data_sharing_locator);
DataReaderInfo *DataReaderInfo_create(DomainParticipantProxy *participant_proxy, uint32_t entity_id);
// Take the info out of its participant record's table, delete every proxy
// made from it, then drop the caller's count. Answers whether the info left
// a participant table.
bool DataWriterInfo_delete(DataWriterInfo *info);
bool DataReaderInfo_delete(DataReaderInfo *info);
// Link or unlink a proxy (taking or dropping the list's count); true when
// the list changed.
bool DataWriterInfo_add_proxy(DataWriterInfo *info, DataWriterProxy *proxy);
bool DataWriterInfo_remove_proxy(DataWriterInfo *info, DataWriterProxy *proxy);
bool DataReaderInfo_add_proxy(DataReaderInfo *info, DataReaderProxy *proxy);
bool DataReaderInfo_remove_proxy(DataReaderInfo *info, DataReaderProxy *proxy);
// Whether the info's list holds the proxy (a deleted info's holds none).
bool DataWriterInfo_lists_proxy(DataWriterInfo *info, DataWriterProxy *proxy);
bool DataReaderInfo_lists_proxy(DataReaderInfo *info, DataReaderProxy *proxy);
ProxyIterator *DataWriterInfo_get_proxies(DataWriterInfo *info);
ProxyIterator *DataReaderInfo_get_proxies(DataReaderInfo *info);
bool datawriterinfo_proxies_iterator_has_next(ProxyIterator *self);
void *datawriterinfo_proxies_iterator_next(ProxyIterator *self);
bool datareaderinfo_proxies_iterator_has_next(ProxyIterator *self);
void *datareaderinfo_proxies_iterator_next(ProxyIterator *self);
// Destructors run by the last release of `ref`.
void DataWriterInfo_free(void *info);
void DataReaderInfo_free(void *info);

// ---- A remote participant's tables of its writers and readers ----------------------
// Keyed by entity id, each under its own mutex of the record. The table holds
// one count per record, and each record so registered one count on its
// participant record (given back when the info is freed; the participant
// record's deletion empties the tables, which breaks the cycle). A record
// without tables (not made by discovery) holds nothing.

// Insert under the info's entity id, taking a count; false when the id is
// taken, the table is missing or memory is short.
bool DomainParticipantProxy_add_datawriter_info(DomainParticipantProxy *record, DataWriterInfo *info);
bool DomainParticipantProxy_add_datareader_info(DomainParticipantProxy *record, DataReaderInfo *info);
// Remove the entry and give back the table's count; true when it was there.
bool DomainParticipantProxy_remove_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id);
bool DomainParticipantProxy_remove_datareader_info(DomainParticipantProxy *record, uint32_t entity_id);
// The info with a count for the caller, or null.
DataWriterInfo *DomainParticipantProxy_get_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id);
DataReaderInfo *DomainParticipantProxy_get_datareader_info(DomainParticipantProxy *record, uint32_t entity_id);
bool DomainParticipantProxy_contains_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id);
bool DomainParticipantProxy_contains_datareader_info(DomainParticipantProxy *record, uint32_t entity_id);

// Hands `visit` the discovered writers (readers) of each of the participant's
// remote participants in turn whose topic and type names equal the given
// ones (256 bytes compared). The records are counted for the visit and no
// table lock is held during it, so the visit may match, create and delete
// proxies.
void DomainParticipant_visit_remote_datawriter_infos(
    RtpsParticipant *participant, const char *topic_name, const char *type_name,
    const std::function<void(DomainParticipantProxy *, DataWriterInfo *const *, size_t)> &visit);
void DomainParticipant_visit_remote_datareader_infos(
    RtpsParticipant *participant, const char *topic_name, const char *type_name,
    const std::function<void(DomainParticipantProxy *, DataReaderInfo *const *, size_t)> &visit);

// ---- Proxies --------------------------------------------------------------------

// A proxy linked into the info and the writer's matched-reader table, with
// PUBLICATION_MATCHED raised on the writer; null on failure (nothing left
// behind).
DataReaderProxy *DataReaderProxy_create(DataReaderInfo *info, RtpsWriter *writer, uint64_t crypto_handle);
DataReaderProxy *DataReaderProxy_create2(DataReaderInfo *info, RtpsWriter *writer, uint64_t crypto_handle);
// The same for a reader that holds the writer's sequence numbers 1 to
// `delivered` already (static discovery built them on its side): they count
// as sent, so the history delivery does not push them; the reader's negative
// acknowledgement still has them repaired.
DataReaderProxy *DataReaderProxy_create_w_delivered(DataReaderInfo *info, RtpsWriter *writer, uint64_t crypto_handle,
                                                    int64_t delivered);
// A proxy linked into the info and the reader's matched-writer table, with
// SUBSCRIPTION_MATCHED raised on the reader; null on failure.
DataWriterProxy *DataWriterProxy_create(DataWriterInfo *info, RtpsReader *reader, uint64_t crypto_handle);
// A matched writer announced again: stores anew, under the info's lock, the
// changeable policies the reader's threads read without it (strength,
// lifespan), and answers the writer as the reader's history cache knows it,
// with its strength now.
rhc_writer DataWriterProxy_reannounced(DataWriterProxy *proxy, DataWriterInfo *info);
// Unlink from the info and the local endpoint; true when the local endpoint
// still listed it (this call ended the match).
bool DataReaderProxy_delete(DataReaderProxy *proxy);
bool DataWriterProxy_delete(DataWriterProxy *proxy);
void DataReaderProxy_free(void *proxy);
void DataWriterProxy_free(void *proxy);

// The matched writer enters (membership, alive) or leaves (membership, not
// alive) the reader's set of matched writers, or only changes liveliness
// (no membership). Updates LIVELINESS_CHANGED and the writer lease event.
void DataWriterProxy_change_liveliness(DataWriterProxy *proxy, RtpsReader *reader, bool membership, bool alive);
// The writer was heard from at `when` (ns; its lease runs from the latest time
// heard; an earlier time changes nothing).
void DataWriterProxy_heard(DataWriterProxy *proxy, uint64_t when);
// The writer asserted its liveliness at `when`: heard, and alive again for
// its reader when it had lost liveliness.
void DataWriterProxy_assert_liveliness(DataWriterProxy *proxy, uint64_t when);

// ---- Dumps ----------------------------------------------------------------------

korvo::json::Value DataWriterInfo_dump(DataWriterInfo *info);
korvo::json::Value DataReaderInfo_dump(DataReaderInfo *info);
korvo::json::Value DataWriterProxy_dump(DataWriterProxy *proxy);
korvo::json::Value DataReaderProxy_dump(DataReaderProxy *proxy);

// ---- Liveliness decisions ---------------------------------------------------------
// Pure rules over times in nanoseconds of one clock, so that the timer
// handlers that apply them can be exercised with any time.

// What a manual-by-participant liveliness round does.
enum class ManualLivelinessRound : uint8_t {
  kAssert,   // asserted within the period: announce liveliness again
  kLost,     // asserted once, not within the period: the writers lose liveliness
  kNothing,  // never asserted (or already reported lost)
};

// The round at `now` for a participant whose manual-by-participant period
// is `period`; `*last_assertion` is the time of the last assertion, 0 when
// none is pending. A lost round clears it (only if no assertion came in
// meanwhile), so that the loss is reported once and a participant whose
// writers never assert never loses liveliness.
ManualLivelinessRound liveliness_manual_round(uint64_t period, uint64_t now, uint64_t *last_assertion);

// What a reader's lease check of one matched writer decides.
struct WriterLeaseCheck {
  bool lost;       // the lease ran out while the writer counted as alive: no further check
  uint64_t delay;  // otherwise: check again after this long
};

// The check at `now` of a writer last heard of at `last` with lease `lease`.
WriterLeaseCheck liveliness_writer_lease(uint64_t lease, uint64_t now, uint64_t last, bool alive);

// The policies a publication or subscription record shares with the writer
// or reader QoS it describes (the application's built-in topic data and the
// records SEDP decodes fill them alike).
template <typename Qos, typename Record>
void BuiltinTopicData_copy_common_policies(const Qos &qos, Record *data) {
  data->durability = qos.durability;
  data->deadline = qos.deadline;
  data->latency_budget = qos.latency_budget;
  data->liveliness = qos.liveliness;
  data->reliability = qos.reliability;
  data->ownership = qos.ownership;
  data->destination_order = qos.destination_order;
  std::memcpy(&data->user_data, &qos.user_data, sizeof data->user_data);
}
