// The protocol side of a data reader: its record, the matched-writer list,
// matching, and the receive path (DATA, DATA_FRAG, GAP, HEARTBEAT,
// HEARTBEAT_FRAG, the ACKNACK and NACK_FRAG answers, sample order, the writer
// lease check).
//
// Ownership and threading:
// - The DCPS reader derives from RtpsReader: one allocation, one lifetime
//   count (`head.ref`); events queued for the reader hold their own.
// - `proxy_mutex` (recursive) guards `proxies`; a holder may look a proxy up
//   again. A DataWriterInfo lock is taken only after it is released.
// - The receive path runs on the participant's protocol engine; what it must
//   tell the DCPS side (a sample to keep, a match, a lost sample, a changed
//   liveliness) goes through `upcalls`.
// - `enabled` is read by the engines without a lock (atomic byte);
//   received_sample_count and received_sample_bytes are raised atomically.
// - Only this side takes the record's locks (`proxy_mutex`,
//   `deferred_ack_mutex`, `lz4_mutex`): the DCPS side goes through the calls
//   below, which hold them for it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>

#include <korvodds/collections.h>
#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "lz4_payload.h"
#include "pthread_guard.h"
#include "rhc.h"
#include "rtps_io.h"

struct Data;
struct xcdr_plan;
struct cdr_meta;
struct DataWriterInfo;
struct DataWriterProxy;
struct MatchResult;
struct MatchQosFindings;
struct dds_TopicDescription;
struct RtpsParticipant;
struct RtpsSubscriber;
struct RtpsReader;

// A positive acknowledgement (or a NACK held back) waiting for the end of
// the protocol engine's round.
struct DeferredAck {
  DataWriterProxy *proxy;  // counted
  Data *record;
};

// Kind bytes of application readers.
inline constexpr uint8_t DATAREADER_KIND_KEYED = 0x07;
inline constexpr uint8_t DATAREADER_KIND_KEYLESS = 0x04;
// Built-in readers with handlers of their own.
inline constexpr uint32_t DATAREADER_ID_SPDP = 0x000100C7;
inline constexpr uint32_t DATAREADER_ID_STATELESS_MESSAGE = 0x000201C4;
inline constexpr uint32_t DATAREADER_ID_PUBLICATIONS = 0x000003C7;
inline constexpr uint32_t DATAREADER_ID_SUBSCRIPTIONS = 0x000004C7;
inline constexpr uint32_t DATAREADER_ID_PARTICIPANT_MESSAGE = 0x000200C7;
// Security admission answers: refused, announced through the secure
// subscriptions writer; any other value: the plain one.
inline constexpr uint32_t DATAREADER_ADMISSION_REFUSED = 2;
inline constexpr uint32_t DATAREADER_ADMISSION_SECURE = 0;
// Unlimited resource limits and depths count as this many.
inline constexpr int32_t DATAREADER_UNLIMITED = 65536;

// Handler of received DATA and DATA_FRAG records: 0 accepted, -1 dropped.
typedef int (*DataReader_process_fn)(RtpsReader *reader, Data *record);
// Called with every accepted sample before it enters the cache; it owns the
// reference it is given on the record.
typedef void (*DataReader_on_data_fn)(RtpsReader *reader, Data *record);

// What the history cache did with a sample offered to it (the offer upcall).
enum RtpsReaderOffer : uint32_t {
  // Kept, or handled as the reader's QoS asks (replaced, filtered, a weaker
  // owner's): the sample may be acknowledged.
  RTPS_READER_OFFER_KEPT = 0,
  // Refused for now (a resource limit, memory short): a reliable reader
  // withholds its acknowledgement so that the writer sends it again.
  RTPS_READER_OFFER_NO_ROOM = 1,
};

// What the protocol side tells the DCPS side of a reader. Installed when the
// reader is made; every slot is set.
struct RtpsReaderUpcalls {
  // Keep one accepted sample (the upcall takes the caller's count): true
  // when the history cache took it.
  bool (*deliver)(RtpsReader *reader, Data *record);
  // Samples were delivered in this round of the protocol engine: the
  // application hears of them at the end of the round.
  void (*samples_delivered)(RtpsReader *reader);
  // The application hears now that data arrived.
  void (*data_available)(RtpsReader *reader);
  // SAMPLE_LOST by `count`.
  void (*sample_lost)(RtpsReader *reader, uint64_t count);
  // SUBSCRIPTION_MATCHED: a writer matched (+1) or its proxy went (-1).
  void (*subscription_matched)(RtpsReader *reader, DataWriterProxy *proxy, bool matched);
  // LIVELINESS_CHANGED by the deltas of one writer; `notify` false only
  // re-evaluates the status condition.
  void (*liveliness_changed)(RtpsReader *reader, DataWriterProxy *proxy, int32_t alive, int32_t not_alive, bool notify);
  // A matched writer's samples leave the cache (it lost liveliness).
  void (*writer_gone)(RtpsReader *reader, DataWriterProxy *proxy);
  // A matched writer announced another ownership strength.
  void (*writer_strength_changed)(RtpsReader *reader, const rhc_writer *writer);
  // INCONSISTENT_TOPIC of the reader's topic (a filtered topic: its related
  // topic) grows by `count`.
  void (*inconsistent_topic)(RtpsReader *reader, int32_t count);
  // A matching check found incompatible policies: their counts join the
  // REQUESTED_INCOMPATIBLE_QOS status (the raise follows, once per round).
  void (*count_incompatible_qos)(RtpsReader *reader, const MatchQosFindings *findings);
  // REQUESTED_INCOMPATIBLE_QOS grows by `count` refused writers.
  void (*requested_incompatible_qos)(RtpsReader *reader, int32_t count);
  // Offer one accepted sample to the history cache (the upcall takes the
  // caller's count, whatever the answer): whether it may be acknowledged.
  RtpsReaderOffer (*offer)(RtpsReader *reader, Data *record);
};

// The protocol side of a data reader: what the wire needs of it (matched
// writers with their reorder buffers, acknowledgements, the delivery record),
// apart from what the DCPS interface adds on top. The DCPS reader derives
// from it, so both share one allocation and one lifetime count.
struct RtpsReader {
  EntityHeader head;                 // class id 6; destructor DataReader_free
  dds_DataReaderQos qos;             // owns its sequences
  DataReader_on_data_fn on_data;     // null for application readers; set once before enabling
  RtpsParticipant *participant;      // referenced; constant after create
  RtpsSubscriber *subscriber;        // referenced; constant after create
  const RtpsReaderUpcalls *upcalls;  // the DCPS reader's; constant after create
  uint32_t entity_id;                // key << 8 | kind; constant after create
  uint8_t enabled;                   // atomic
  dds_TopicDescription *topic;       // referenced; constant after create

  pthread_mutex_t proxy_mutex;  // recursive; guards proxies
  pn_linkedlist *proxies;       // DataWriterProxy, one reference each

  // Acknowledgements waiting for the end of the protocol engine's round.
  korvo_event_nextick_handle deferred_ack_tick;  // 0: none queued
  // Guards the three below and each proxy's deferred_slot. One ACKNACK per
  // writer at most, each entry holding a count on its proxy. The array
  // grows to the most writers answered in one round and is kept (freed
  // with the reader): a steady stream of answers allocates nothing.
  pthread_mutex_t deferred_ack_mutex;
  DeferredAck *deferred_acks;
  uint32_t deferred_ack_count;
  uint32_t deferred_ack_capacity;
  // The ACKNACKs asking again for samples the cache refused, once it made
  // room (DataReader_on_room).
  korvo_event_nextick_handle room_ack_tick;  // 0: none queued

  DataReader_process_fn process;   // constant after create
  uint64_t received_sample_count;  // atomic
  uint64_t received_sample_bytes;  // atomic
  uint32_t security_admission;     // constant after create

  pthread_mutex_t lz4_mutex;  // guards lz4_scratch (made on the first compressed payload)
  Lz4Scratch *lz4_scratch;    // owned; null until needed
  xcdr_plan *plan;            // atomic; the type's compiled decoding walk, made on first use; owned
  // Held while set_qos replaces `qos` and while matching reads it: a
  // replaced QoS frees its sequences, which a match on the protocol
  // engine's thread may be reading.
  pthread_mutex_t qos_mutex;
  // Orders the reader's announcements before its deletion notice: one
  // written after the notice would bring the reader back on every peer for
  // good. `withdrawn` is set with the notice; guarded by announce_mutex.
  pthread_mutex_t announce_mutex;
  uint8_t withdrawn;
  // Held over one matching of the reader with one writer record, from the
  // look-up of the proxy an earlier match left to the outcome (recursive).
  // Discovery taking the writer's new announcement and the subscriber
  // re-matching after its QoS changed would otherwise each act on a proxy
  // the other has just made or deleted, and the pair could stay unmatched.
  pthread_mutex_t match_mutex;

  RTPSReaderIO io;       // what the delivery paths read and count of the reader
  void *storage;         // persistent instance storage, or null
  uint8_t static_bound;  // bound to a statically described reader; not announced
};

// ---- Identity and locks -----------------------------------------------------------

// The participant's GUID prefix and the reader's entity id.
dds_ReturnCode_t DataReader_get_guid(void *reader, dds_GUID_t *guid);
// Make (destroy) the record's locks: `proxy_mutex` and `match_mutex`
// (recursive), `deferred_ack_mutex`, `lz4_mutex`, `qos_mutex`, `announce_mutex`.
void DataReader_init_locks(RtpsReader *reader);
void DataReader_destroy_locks(RtpsReader *reader);
// The reader's decompression scratch, made on first use under `lz4_mutex`;
// null when memory is short. The scratch's own lock guards its use.
inline Lz4Scratch *DataReader_lz4_scratch(RtpsReader *reader) {
  korvo::MutexGuard guard(&reader->lz4_mutex);
  if (reader->lz4_scratch == nullptr) reader->lz4_scratch = new (std::nothrow) Lz4Scratch();
  return reader->lz4_scratch;
}

// The outcomes of matching a reader with a writer record: a match, or a
// refusal with its reasons. `context` is the caller's.
typedef void (*DataReader_matched_fn)(RtpsReader *reader, DataWriterInfo *info, void *context);
typedef void (*DataReader_unmatched_fn)(RtpsReader *reader, DataWriterInfo *info, const MatchResult *result,
                                        void *context);

// ---- Matched writers ----------------------------------------------------------------

// The matched-writer list: the proxy equal to an application's handle, with a
// raised reference, or null; handles are looked up, never dereferenced.
DataWriterProxy *DataReader_get_datawriter_proxy_by_instance_handle(RtpsReader *reader, dds_InstanceHandle_t handle);
// Insert into / remove from the matched-writer list (the list holds one
// reference per proxy).
bool DataReader_add_datawriter_proxy(RtpsReader *reader, DataWriterProxy *proxy);
bool DataReader_remove_datawriter_proxy(RtpsReader *reader, DataWriterProxy *proxy);
// Hands each matched writer's proxy to `visit` under `proxy_mutex`, until
// visit answers false; false when a visit stopped the walk. The visit may look
// a proxy up again (the mutex is recursive), never take a DataWriterInfo lock.
template <typename F>
bool DataReader_each_datawriter_proxy(RtpsReader *reader, F &&visit) {
  korvo::MutexGuard guard(&reader->proxy_mutex);
  for (pn_linkedlist_node *node = reader->proxies->head; node != nullptr; node = node->next)
    if (!visit(static_cast<DataWriterProxy *>(node->element))) return false;
  return true;
}
// For the reader's deletion, which never deletes a proxy under the list's
// mutex: the first matched writer with a raised reference in *proxy; a proxy
// already dying is unlinked here instead (*proxy null). False once the list
// is empty.
bool DataReader_first_datawriter_proxy(RtpsReader *reader, DataWriterProxy **proxy);

// Decide whether the reader and the writer record match (type, QoS,
// partitions, keyed-ness), counting refused policies into the reader's
// requested incompatible-QoS status, then run on_matched or on_unmatched
// (outside every lock of the reader and the record).
void is_datareader_matched_writer_info(RtpsReader *reader, DataWriterInfo *info, void *context,
                                       DataReader_matched_fn on_matched, DataReader_unmatched_fn on_unmatched);
// The proxy of writer (prefix, entity id) with a raised reference, or null.
// Entity id 0 matches any proxy; a null or all-zero prefix matches by entity
// id alone.
DataWriterProxy *DataReader_get_datawriter_proxy(RtpsReader *reader, const uint8_t *prefix, uint32_t entity_id);
// The first sequence number of the proxy's writer the reader has not taken
// into its cache (nor given up on): the base its next ACKNACK would carry.
// Called where the reader's receive path runs (a pass of its participant's
// protocol engine).
int64_t DataReader_acknowledged_base(DataWriterProxy *proxy);

// ---- Receive path -------------------------------------------------------------
// Run on the participant's protocol engine. Each handler takes the caller's
// count on `record` over (it is released before return) and expects the
// reader to be enabled; DATA and DATA_FRAG records carry their matched
// writer proxy in `sample.writer_proxy`.

// The reader's compiled plan of its type (`plan`), made on first use by
// whichever thread asks first; null without a description or memory.
const xcdr_plan *DataReader_plan(RtpsReader *reader, const cdr_meta *meta);

void DataReader_on_data(RtpsReader *reader, Data *record);
void DataReader_on_data_frag(RtpsReader *reader, Data *record);
void DataReader_on_gap(RtpsReader *reader, Data *record);
void DataReader_on_heartbeat(RtpsReader *reader, Data *record);
void DataReader_on_heartbeat_frag(RtpsReader *reader, Data *record);
// The process function of application readers: 0 accepted, -1 dropped
// (the record was released either way).
int DataReader_process(RtpsReader *reader, Data *record);
// The writer's sequence numbers 1 to `last` reached the reader another way
// (static discovery builds them on this side): the window moves past them as
// if they had been received and delivered, so the next acknowledgement says
// the reader holds them. Runs on the protocol engine like the handlers.
void DataReader_mark_received(RtpsReader *reader, DataWriterProxy *proxy, int64_t last);

// Acknowledge `proxy`'s writer now (a positive acknowledgement waits for the
// end of the engine's drain round); NACK_FRAG of one sample. 0 when sent,
// queued or not due (reader disabled or not RELIABLE), 1 on failure.
int DataReader_send_acknack(RtpsReader *reader, DataWriterProxy *proxy);
int DataReader_send_nack_frag(RtpsReader *reader, DataWriterProxy *proxy, int64_t writer_sn, uint32_t bitmap_base,
                              uint32_t num_bits, const uint32_t *bitmap);
// Drop the acknowledgements still waiting for the end of the round (the
// reader is going), with the proxy references they hold.
// Drop the pending acknowledgements (and their counts on the proxies); the
// array stays for the reader's end, which frees it.
void DataReader_drop_deferred_acks(RtpsReader *reader);

// Claim `*handle` and queue fn(engine, reader, 0, 0) at the end of the
// protocol engine's round, holding a count on the reader that the callback
// drops; nothing when a round is claimed already. The callback starts with
// DataReader_take_tick, which clears the claim (true when there was one), so
// that what is added after it queues a new round.
void DataReader_queue_tick(RtpsReader *reader, korvo_event_nextick_handle *handle, korvo_event_nextick_fn fn);
bool DataReader_take_tick(korvo_event_nextick_handle *handle);

// The history cache made room after it refused a sample (any thread): a
// reliable reader asks its matched writers, at the end of the protocol
// engine's round, for what it has not kept, so that a refused sample comes
// again without waiting for the writer's next heartbeat.
void DataReader_on_room(RtpsReader *reader);

// SAMPLE_LOST by `count` (the lost callback of every writer proxy's reorder
// buffer; `reader` is the RtpsReader).
void DataReader_on_sample_lost(void *reader, uint64_t count);
// The writer-lease check of one matched writer (event 0x112: W1 reader,
// W2 proxy, each holding a count that the handler releases).
void DataReader_on_liveliness(RtpsReader *reader, DataWriterProxy *proxy);
