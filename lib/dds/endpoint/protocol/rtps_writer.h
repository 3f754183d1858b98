// The protocol side of a data writer: what the wire needs of it (history,
// matched readers and their acknowledgements, the outgoing submessage queue,
// serialization state, the delivery record) apart from what the DCPS
// interface adds on top (listener, statuses, status condition, name).
//
// The DCPS writer (dds_DataWriter) derives from this record, so the two share
// one allocation and one lifetime count (`header.ref`). Code of the protocol
// side works on RtpsWriter only; what it must tell the DCPS side (a match, a
// lost liveliness, a missed deadline) goes through `upcalls`.
//
// Ownership and threading:
// - `proxies_lock` (read-write) guards the matched-reader set and the
//   reliable count; queries read, add and remove write.
// - `seq_lock` guards `seq` and the push into the history.
// - `submessage_lock` (spin) guards the outgoing submessage queue.
// - `drain_mutex` (recursive) is held around a drain of the writer.
// - `resend_lock` guards the resend list.
// - The loan counter, the pushed-sample counters and the flags marked atomic
//   change without a lock; the rest is constant after create.
// - Only this side takes these locks: the DCPS side and discovery go through
//   the sequence and matched-reader calls below, which hold them for them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <korvodds/arch_shm.h>
#include <korvodds/dcps.h>
#include <korvodds/xcdr.h>

#include "buffer.h"
#include "entity.h"
#include "event.h"
#include "instance.h"
#include "lz4_payload.h"
#include "rtps_io.h"

struct RtpsWriter;
struct RtpsParticipant;
struct RtpsPublisher;
struct dds_TopicDescription;
struct DataReaderProxy;
struct DomainParticipantProxy;
struct DataReaderInfo;
struct MatchResult;
struct MatchQosFindings;

// The security plug-in's answer at creation: refused, announced through the
// secure publications writer; any other value: the plain one.
inline constexpr uint32_t DATAWRITER_PROTECTION_REFUSED = 2;
inline constexpr uint32_t DATAWRITER_PROTECTION_SECURE = 0;
// Bytes in front of every slot payload of a data-sharing segment.
inline constexpr uint32_t DATAWRITER_SHARE_SLOT_HEAD = 48;
// Bytes in front of the first slot: the slot size and the slot count.
inline constexpr uint32_t DATAWRITER_SHARE_HEADER = 8;

enum : uint32_t { DATAWRITER_PUBLISH_SYNC = 0, DATAWRITER_PUBLISH_ASYNC = 1, DATAWRITER_PUBLISH_AUTO = 2 };
enum : int16_t { DATAWRITER_REPRESENTATION_LZ4 = static_cast<int16_t>(0x8001) };

// One built submessage waiting to be sent, with its destination (null: all).
struct DataWriterSubmessage {
  DomainParticipantProxy *destination;  // null: all
  Data *data;                           // one count held
  uint8_t holds_destination;            // one count held on destination
};

// The writer's own data-sharing segment.
struct DataWriterShare {
  arch_shm shm;
  std::atomic<uint32_t> loan_counter;
  uint8_t *base;        // the mapped segment, null when data sharing is off
  uint32_t slot_size;   // head + payload
  uint32_t slot_count;  // payload slots + slot 0
};

// What the delivery paths read of the writer, and the way back from there to
// the writer (the hooks they call receive the delivery record).
struct DataWriterIO {
  RTPSWriterIO base;  // first: a pointer to it is a pointer to the record
  RtpsWriter *writer;
};

// What the protocol side tells the DCPS side of a writer. Installed when the
// writer is made; every slot is set.
struct RtpsWriterUpcalls {
  // PUBLICATION_MATCHED: a reader proxy was made (+1 on all counts, the
  // reader as last handle) or freed (current count -1).
  void (*publication_matched)(RtpsWriter *writer, dds_InstanceHandle_t reader, bool matched);
  // A matching check found incompatible policies: their counts join the
  // OFFERED_INCOMPATIBLE_QOS status (the raise follows, once per round).
  void (*count_incompatible_qos)(RtpsWriter *writer, const MatchQosFindings *findings);
  // OFFERED_INCOMPATIBLE_QOS grows by `count` refused readers.
  void (*offered_incompatible_qos)(RtpsWriter *writer, int32_t count);
  // INCONSISTENT_TOPIC of the writer's topic grows by `count`.
  void (*inconsistent_topic)(RtpsWriter *writer, int32_t count);
  // OFFERED_DEADLINE_MISSED for one instance.
  void (*deadline_missed)(RtpsWriter *writer, uint64_t instance);
  // LIVELINESS_LOST by `count` (the writer's liveliness lease ran out).
  void (*liveliness_lost)(RtpsWriter *writer, int32_t count);
};

struct RtpsWriter {
  EntityHeader header;               // class id 5; ref destructor DataWriter_free; get_guid DataWriter_get_guid
  dds_DataWriterQos qos;             // owned
  RtpsParticipant *participant;      // one reference; constant after create
  RtpsPublisher *publisher;          // one reference; constant after create
  const RtpsWriterUpcalls *upcalls;  // the DCPS writer's; constant after create
  uint32_t entity_id;                // constant after create
  std::atomic<uint8_t> enabled;
  std::atomic<bool> registered;  // in the participant's writer table
  dds_TopicDescription *topic;   // one reference; constant after create

  std::shared_mutex proxies_lock;
  std::vector<DataReaderProxy *> proxies;  // guarded by proxies_lock; ordered by participant proxy
  uint64_t reliable_proxy_count;           // guarded by proxies_lock
  // The size of `proxies`, stored under proxies_lock: every write of a
  // VOLATILE writer asks whether anybody is matched, and the shared lock
  // bounced the lock's line between the writing thread and the drain.
  std::atomic<uint32_t> proxy_count{0};
  // The lowest ack_base over the reliable readers not ignored (INT64_MAX
  // with none): stored under proxies_lock, read by every write without it.
  std::atomic<int64_t> ack_floor{INT64_MAX};
  // Whether every reliable reader of ack_floor takes the records by
  // hand-over inside this process: no socket buffer of theirs to overrun.
  // Stored with ack_floor.
  std::atomic<bool> floor_in_process{false};
  uint64_t pace_stalled;  // written under the history's mutex, read without it (Buffer_pace)
  // Orders the walks that store ack_floor, so that an older walk never
  // stores over a newer one.
  // Held while set_qos replaces `qos` and while matching reads it: a
  // replaced QoS frees its sequences, which a match on the protocol
  // engine's thread may be reading.
  std::mutex qos_lock;
  // Orders the writer's announcements before its deletion notice: one
  // written after the notice would bring the writer back on every peer for
  // good. `withdrawn` is set with the notice; guarded by announce_lock.
  std::mutex announce_lock;
  bool withdrawn = false;
  // Held over one matching of the writer with one reader record, from the
  // look-up of the proxy an earlier match left to the outcome: two
  // matchings at once (discovery, the publisher's re-matching after its QoS
  // changed) would otherwise each act on a proxy the other has just made or
  // deleted.
  std::recursive_mutex match_lock;
  std::mutex ack_floor_lock;
  // The highest position a vacuum has handed to Buffer_acked: an
  // acknowledgement that cannot pass it has nothing to vacuum.
  std::atomic<int64_t> vacuumed_to{0};

  std::mutex seq_lock;
  uint64_t seq;  // guarded by seq_lock: the last sequence number given out
  InstanceDriver *instances;
  Buffer *history;
  uint32_t heartbeat_count;               // atomic
  uint32_t heartbeat_frag_count;          // atomic
  uint64_t latency_budget;                // ns
  std::atomic<uint64_t> last_liveliness;  // ns; 0 after liveliness was lost
  std::atomic<uint64_t> repair_request_count;
  uint8_t batch;

  uint8_t submessage_lock;  // spin lock over the queue below
  DataWriterSubmessage *submessages;
  uint32_t submessage_count;
  uint32_t submessage_capacity;
  // One thread at a time hands the queue to the delivery path, so that the
  // writer's submessages reach the wire in the order they were queued (a
  // HEARTBEAT never ahead of the samples it covers). While `flushing`, what
  // other threads queue is sent by the flushing thread (`flusher`) when its
  // delivery returns. Both guarded by submessage_lock.
  bool flushing = false;
  pthread_t flusher{};

  std::recursive_mutex drain_mutex;
  // The history's last sequence number when a drain last ran (stored under
  // drain_mutex): a streaming write compares its own with it.
  std::atomic<uint64_t> drained_to{0};
  std::atomic<uint64_t> pushed_sample_count;
  std::atomic<uint64_t> pushed_sample_bytes;
  // A sample was too large for the write path's one-pass serialization, or
  // the type has no compiled walk: size every sample first.
  std::atomic<bool> one_pass_missed{false};
  void *storage;  // persistence instance storage, or null

  uint8_t (*ignore)[16];  // GUIDs of readers never matched; entity ids in host order
  uint32_t ignore_count;
  const void *static_entry;  // the static-discovery writer entry, or null

  DataWriterShare share;
  uint32_t discovery_protection;  // 0: announced through the secure publications writer
  uint8_t unicast_only;
  std::atomic<uint8_t> vacuum_pending;
  std::atomic<uint8_t> async_queued;  // in the publisher's send queue; changed under its queue lock

  std::mutex resend_lock;
  std::vector<DataReaderProxy *> resend_list;  // guarded by resend_lock; each entry one reference
  // The room of the list a resend pass took, handed to the list at the
  // next pass: requests queued while a pass runs allocate nothing.
  std::vector<DataReaderProxy *> resend_spare;  // guarded by resend_lock; empty

  uint32_t publish_mode;
  uint32_t publish_threshold;
  uint64_t heartbeat_period;  // ns

  Lz4Scratch lz4;  // XCDR1 image compressed from, under its own lock
  int32_t lz4_acceleration;
  // The type's compiled XCDR walk, made on the first write; freed with the
  // writer (the topic's type support, whose description it reads, outlives it).
  std::atomic<xcdr_plan *> plan;
  int16_t data_representation;

  // What the delivery paths read: entity id, the broadcast flag, the send
  // counters (unicast, multicast, shared memory) and the reader crypto hook.
  DataWriterIO io;
};

// Cancel callback of the writer's queued events.
void DataWriter_event_cancel(korvo_event_node *node);

// ---- Sequence numbers --------------------------------------------------------------

// The next sequence number, given out under seq_lock.
inline uint64_t DataWriter_next_sequence(RtpsWriter *writer) {
  std::lock_guard<std::mutex> lock(writer->seq_lock);
  return ++writer->seq;
}
// The last sequence number given out.
inline uint64_t DataWriter_last_sequence(RtpsWriter *writer) {
  std::lock_guard<std::mutex> lock(writer->seq_lock);
  return writer->seq;
}
// Numbering continues after `last` when that lies beyond the last number
// given out (a history that already holds stored samples).
inline void DataWriter_continue_sequence_after(RtpsWriter *writer, uint64_t last) {
  std::lock_guard<std::mutex> lock(writer->seq_lock);
  if (last > writer->seq) writer->seq = last;
}

// ---- Matched readers ---------------------------------------------------------------

// visit(const std::vector<DataReaderProxy *> &proxies, uint64_t reliable_count)
// under the set's read lock; answers what visit answers. The visit may not
// create or delete a proxy.
template <typename F>
decltype(auto) DataWriter_with_proxies(RtpsWriter *writer, F &&visit) {
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  return visit(static_cast<const std::vector<DataReaderProxy *> &>(writer->proxies),
               static_cast<uint64_t>(writer->reliable_proxy_count));
}
// For the writer's deletion, which never deletes a proxy under the set's
// lock: the first matched reader with a raised reference in *proxy; a proxy
// already dying is unlinked here instead (*proxy null). False once the set
// is empty.
bool DataWriter_first_datareader_proxy(RtpsWriter *writer, DataReaderProxy **proxy);
bool DataWriter_add_datareader_proxy(RtpsWriter *writer, DataReaderProxy *proxy);
bool DataWriter_remove_datareader_proxy(RtpsWriter *writer, DataReaderProxy *proxy);
// With its reference raised, or null; a zero entity id or null prefix filters nothing.
DataReaderProxy *DataWriter_get_datareader_proxy(RtpsWriter *writer, const uint8_t *prefix, uint32_t entity_id);
DataReaderProxy *DataWriter_get_datareader_proxy_by_instance_handle(RtpsWriter *writer, dds_InstanceHandle_t handle);

// ---- Matching ----------------------------------------------------------------------

typedef void (*DataWriter_matched_fn)(RtpsWriter *writer, DataReaderInfo *reader, void *context);
typedef void (*DataWriter_unmatched_fn)(RtpsWriter *writer, DataReaderInfo *reader, const MatchResult *result,
                                        void *context);
// Decide whether the writer matches the reader (counting QoS violations into
// the writer's offered incompatible-QoS entries), then call one of the two.
void is_datawriter_matched_reader_info(RtpsWriter *writer, DataReaderInfo *reader, void *context,
                                       DataWriter_matched_fn on_matched, DataWriter_unmatched_fn on_unmatched);

// ---- Identity and dumps ----------------------------------------------------------

// Prefix of the participant followed by the entity id (host order). OK.
dds_ReturnCode_t DataWriter_get_guid(void *writer, dds_GUID_t *guid);
bool DataWriter_is_builtin(const RtpsWriter *writer);
bool DataWriter_is_reliable(const RtpsWriter *writer);

// ---- Data-sharing slots ------------------------------------------------------------

// The next slot of the writer's segment that nobody holds (its count is the
// segment's own 1), taken by raising the count to 2 atomically; null when the
// writer has no segment or every slot is on loan, still written or still read.
DataStreamRef *DataWriter_take_slot(RtpsWriter *writer);
// The slot head in front of `sample` when it is the payload of one of the
// writer's slots, else null.
DataStreamRef *DataWriter_slot_of(RtpsWriter *writer, const void *sample);
// The index of a slot head of the writer's segment (1 to n).
int64_t DataWriter_slot_index(const RtpsWriter *writer, const DataStreamRef *slot);

// ---- Write path ----------------------------------------------------------------

// Serialize `sample` as the writer's representation (XCDR1, XCDR2 or LZ4)
// into a new payload of `data`; true when `data` now carries it.
bool DataWriter_serialize_data(RtpsWriter *writer, Data *data, const void *sample, bool use_shm);
// Stamp, file under its instance and push a serialized record into the
// history; on OK the record belongs to the writer, otherwise to the caller.
// `identity`, when given, travels as the sample identity (its publication
// GUID and sequence number).
dds_ReturnCode_t DataWriter_convey_data(RtpsWriter *writer, Data *data, const dds_SampleInfoEx *identity,
                                        const dds_Time_t *source_timestamp);
// Number the record and push it into the history (blocking up to
// max_blocking_time on a full RELIABLE KEEP_ALL history), then publish it by
// the writer's mode. On OK the record belongs to the writer; otherwise it
// stays the caller's and the sequence number is as before.
dds_ReturnCode_t DataWriter_try_write_data(RtpsWriter *writer, Data *data);
// DataWriter_try_write_data, freeing the record on failure.
dds_ReturnCode_t DataWriter_write_data(RtpsWriter *writer, Data *data);
// Number the record (the last sequence number plus one) and keep it in the
// history without sending it: readers that already hold it another way need
// nothing, any other reader gets it by the ordinary history delivery and
// repair. On OK the record belongs to the writer; otherwise it stays the
// caller's (OUT_OF_RESOURCES: the history is full).
dds_ReturnCode_t DataWriter_keep_data(RtpsWriter *writer, Data *data);
// Under the drain mutex: drain the history to the matched readers and flush
// the queued submessages (the publisher's asynchronous-sending event).
void DataWriter_deliver(RtpsWriter *writer);
// A payload-less DATA with status info 3 (disposed and unregistered), or null.
Data *DataWriter_create_dummy_data(RtpsWriter *writer);
// Replace the history entry kept for `key_hash` by a payload-less copy with
// the same sequence number.
void DataWriter_replace_empty_data_by_keyhash(RtpsWriter *writer, const uint8_t key_hash[16]);
// The writer's operations behind the exported write, register, dispose and
// unregister calls (each as its exported call documents it).
dds_ReturnCode_t DataWriter_write_w_timestamp(RtpsWriter *self, const void *instance_data, dds_InstanceHandle_t handle,
                                              const dds_Time_t *source_timestamp);
dds_ReturnCode_t DataWriter_write(RtpsWriter *self, const void *instance_data, dds_InstanceHandle_t handle);
dds_ReturnCode_t DataWriter_raw_write_w_timestamp(RtpsWriter *self, const void *raw_data, uint32_t size,
                                                  const dds_Time_t *source_timestamp);
dds_ReturnCode_t DataWriter_raw_write(RtpsWriter *self, const void *raw_data, uint32_t size);
dds_ReturnCode_t DataWriter_write_w_sampleinfoex(RtpsWriter *self, const void *instance_data,
                                                 const dds_SampleInfoEx *sampleinfoex);
dds_ReturnCode_t DataWriter_raw_write_w_sampleinfoex(RtpsWriter *self, const void *raw_data, uint32_t size,
                                                     dds_SampleInfoEx *sampleinfoex);
dds_InstanceHandle_t DataWriter_register_instance_w_timestamp(RtpsWriter *self, const void *instance_data,
                                                              const dds_Time_t *source_timestamp);
dds_InstanceHandle_t DataWriter_register_instance(RtpsWriter *self, const void *instance_data);
dds_InstanceHandle_t DataWriter_lookup_instance(RtpsWriter *self, const void *instance_data);
dds_ReturnCode_t DataWriter_get_key_value(RtpsWriter *self, void *key_holder, dds_InstanceHandle_t handle);
dds_ReturnCode_t DataWriter_dispose_w_timestamp(RtpsWriter *self, const void *instance_data,
                                                dds_InstanceHandle_t handle, const dds_Time_t *source_timestamp);
dds_ReturnCode_t DataWriter_dispose(RtpsWriter *self, const void *instance_data, dds_InstanceHandle_t handle);
dds_ReturnCode_t DataWriter_unregister_instance_w_timestamp(RtpsWriter *self, const void *instance_data,
                                                            dds_InstanceHandle_t handle,
                                                            const dds_Time_t *source_timestamp);
dds_ReturnCode_t DataWriter_unregister_instance(RtpsWriter *self, const void *instance_data,
                                                dds_InstanceHandle_t handle);
// The writer is being deleted (still enabled) and has matched readers: with
// autodispose_unregistered_instances set, every instance it still has
// registered is unregistered and disposed for them, so that they hold it
// NOT_ALIVE_DISPOSED as after an explicit unregister; then the writer
// lingers, up to a second, until its reliable readers have acknowledged
// everything it wrote, so that the last records are not lost to the end of
// the match.
void DataWriter_end_before_delete(RtpsWriter *self);

// ---- Sending ------------------------------------------------------------------------

// Hand the queued submessages to the delivery path. Called with the queue's
// spin lock held (`submessage_lock`); releases it before delivering. When
// another thread is flushing, it leaves the queue to that thread, which
// sends it next; a flush from inside this thread's own delivery sends at
// once.
void DataWriter_flush(RtpsWriter *writer);
// Take and release the queue's spin lock, flushing when anything is queued.
void DataWriter_flush_if_pending(RtpsWriter *writer);
// Queue one DATA (one count of data is taken) to a participant or, null, to all.
void DataWriter_send_data(RtpsWriter *writer, Data *data, bool flush, DomainParticipantProxy *destination);
// 0 or dds_RETCODE_OUT_OF_RESOURCES. Both zero first and last: the buffer's range.
dds_ReturnCode_t DataWriter_send_heartbeat(RtpsWriter *writer, DataReaderProxy *proxy, bool flush, bool liveliness,
                                           bool final, uint64_t first, uint64_t last);
dds_ReturnCode_t DataWriter_send_heartbeat_frag(RtpsWriter *writer, DataReaderProxy *proxy, bool flush, uint64_t seq,
                                                uint32_t last_fragment);
void DataWriter_send_gap(RtpsWriter *writer, bool flush, uint64_t from, uint64_t to,
                         DomainParticipantProxy *destination);
void DataWriter_send_gap_for_skip(RtpsWriter *writer, bool flush, uint64_t base, DomainParticipantProxy *destination);
// Consumes one count of data.
void DataWriter_send_data_frag(RtpsWriter *writer, Data *data, bool flush, DataReaderProxy *proxy,
                               uint32_t fragment_size);
// Bring every matched reader up to date; the caller holds drain_mutex and
// flushes the queue afterwards.
void DataWriter_drain(RtpsWriter *writer);
// Send one freshly buffered sample at once; the caller keeps its count.
void DataWriter_send_data_sync(RtpsWriter *writer, Data *data);
void DataWriter_send_data_sync_unisend(RtpsWriter *writer, DataReaderProxy *proxy, uint64_t first, uint64_t last,
                                       Data *data);
void DataWriter_send_data_sync_multisend(RtpsWriter *writer, DataReaderProxy *const *proxies, size_t count,
                                         uint64_t first, uint64_t last, Data *data);

// An iterator over the matched readers, filtered by participant prefix
// and/or reader entity id; it holds the set's read lock until has_next
// answers false (which also frees it): run it to its end.
struct DataReaderProxiesIterator {
  bool (*has_next)(DataReaderProxiesIterator *self);
  DataReaderProxy *(*next)(DataReaderProxiesIterator *self);
};
DataReaderProxiesIterator *DataWriter_get_datareader_proxies(RtpsWriter *writer, const uint8_t *prefix,
                                                             uint32_t entity_id);
DataReaderProxy *datareader_proxies_iterator_next(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case1(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case2(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case3(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case4(DataReaderProxiesIterator *self);

// Match callbacks a new writer hands to is_datawriter_matched_reader_info.
// The unmatched one counts into `counters` (int32_t[2]: inconsistent topics,
// incompatible QoS).
void DataWriter_on_writer_matched_info(RtpsWriter *writer, DataReaderInfo *reader, void *context);
void DataWriter_on_writer_unmatched_info(RtpsWriter *writer, DataReaderInfo *reader, const MatchResult *result,
                                         void *counters);

// ---- Reliability responses ------------------------------------------------------------

// The dispatcher's handlers of a received ACKNACK or NACK_FRAG (they release it).
void DataWriter_on_acknack(RtpsWriter *writer, Data *acknack);
void DataWriter_on_nack_frag(RtpsWriter *writer, Data *nack_frag);
void DataWriter_enqueue_resending(RtpsWriter *writer, DataReaderProxy *proxy);
// Publisher events 0x2000, 0x2001 and 0x2003.
void DataWriter_resend_data(RtpsWriter *writer);
void DataWriter_send_heartbeat_if_needed(RtpsWriter *writer, uint64_t now);
// When the publisher's periodic run next has work for this writer (library
// time): 0 while submessages wait in its queue, the earliest time a heartbeat
// to a reader that has not acknowledged everything falls due, UINT64_MAX when
// there is nothing to do until the writer queues a submessage again.
uint64_t DataWriter_next_periodic_work(RtpsWriter *writer);
// The periodic heartbeat's period toward a reader that left `unanswered` of
// them unanswered: the writer's own for the first few, then doubling with
// each one more, up to the longer of the writer's period and the ceiling. A
// peer that vanished without a word (or never meant to answer) costs one
// heartbeat every couple of seconds per writer instead of a steady stream
// until its lease ends.
inline constexpr uint32_t kHeartbeatsBeforeBackoff = 4;
inline constexpr uint64_t kHeartbeatBackoffCeiling = 2000000000ull;  // ns
uint64_t writer_heartbeat_backoff(uint64_t period, uint32_t unanswered);
void DataWriter_send_heartbeat_unicast_if_needed(RtpsWriter *writer, uint64_t now, DataReaderProxy *proxy,
                                                 uint64_t first, uint64_t last);
void DataWriter_send_heartbeat_multicast_if_needed(RtpsWriter *writer, uint64_t now, DataReaderProxy *const *proxies,
                                                   size_t count, uint64_t first, uint64_t last);
void DataWriter_vacuum_buffer(RtpsWriter *writer);
// A write blocked on a full history: a HEARTBEAT that asks for an answer
// to every reliable reader that has not acknowledged all of it (with
// `in_process`, to such readers of this process only).
void DataWriter_solicit_acknowledgements(RtpsWriter *writer, bool in_process = false);
// Participant events 0x801 and 0x103.
void DataWriter_on_deadline(RtpsWriter *writer);
void DataWriter_on_liveliness(RtpsWriter *writer);

dds_ReturnCode_t DataWriter_wait_for_acknowledgments(RtpsWriter *self, const dds_Duration_t *max_wait);
