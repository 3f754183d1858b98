// The data writer entity: its record, construction from a creation
// descriptor (with the dcps.datawriter. creation properties), enabling, QoS
// changes, listeners and statuses, the matched-reader set, waiting for
// acknowledgements, data-sharing loans, dumps, deletion and freeing.
//
// Ownership and threading:
// - Writers are created through their publisher and registered with it and
//   with the participant; the record lives until its last reference (queued
//   events, proxies, sending threads), then DataWriter_free runs.
// - `status_lock` guards the four statuses and `status_changes`; it is
//   released before a listener event is posted.
// - `proxies_lock` (read-write) guards the matched-reader set and the
//   reliable count; queries read, add and remove write.
// - `seq_lock` guards `seq` and the push into the history.
// - `submessage_lock` (spin) guards the outgoing submessage queue.
// - `drain_mutex` (recursive) is held around a drain of the writer.
// - The loan counter, the pushed-sample counters and the flags marked atomic
//   change without a lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <korvodds/arch_shm.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/xcdr.h>

#include "buffer.h"
#include "entity.h"
#include "event.h"
#include "instance.h"
#include "json_fwd.h"
#include "listener.h"
#include "lz4_payload.h"
#include "match.h"
#include "rtps_io.h"
#include "rtps_writer.h"

struct dds_Publisher;
struct dds_TopicDescription;
struct DataReaderInfo;
struct DataReaderProxy;
struct MatchResult;

// The statuses a writer raises (its listener mask and condition keep only these).
inline constexpr dds_StatusMask DATAWRITER_STATUS_MASK = 0x6822;
inline constexpr int32_t DATAWRITER_QOS_POLICY_COUNT = MATCH_QOS_POLICY_COUNT;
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

// The OFFERED_INCOMPATIBLE_QOS status as the writer keeps it: one count per
// policy id, indexed by the id.
struct DataWriterIncompatibleQosStatus {
  int32_t total_count;
  int32_t total_count_change;
  dds_QosPolicyId_t last_policy_id;
  QosPolicyCount policies[DATAWRITER_QOS_POLICY_COUNT];  // the matching rules count into them
};

// The DCPS data writer: the protocol record it derives from, and what the
// DCPS interface adds (name, listener, statuses, status condition).
// `status_lock` guards the four statuses and `status_changes`; it is
// released before a listener event is posted.
struct dds_DataWriter : RtpsWriter {
  char name[256];
  dds_DataWriterListener listener;
  Entity_status_callback resolved[4];  // per WRITER_LISTENER_STATUSES slot
  void *listener_context;
  dds_StatusMask listener_mask;  // & 0x6822
  std::atomic<bool> created;     // creation finished (QoS changes re-announce from then on)
  std::atomic<bool> deleted;     // DataWriter_delete ran

  dds_LivelinessLostStatus liveliness_lost;
  DataWriterIncompatibleQosStatus offered_incompatible_qos;
  dds_OfferedDeadlineMissedStatus offered_deadline_missed;
  dds_PublicationMatchedStatus publication_matched;
  dds_StatusCondition *statuscondition;
  uint32_t status_changes;      // written under status_lock, read atomically
  pthread_mutex_t status_lock;  // guards the four statuses and status_changes
  EntityStatusSite status_site;
};

// What the publisher (or the virtual writer) hands to DataWriter_create_w_desc.
struct DataWriterCreateDesc {
  dds_Publisher *publisher;
  uint32_t entity_id;  // 0: allocate
  dds_TopicDescription *topic;
  const dds_DataWriterQos *qos;
  const dds_DataWriterListener *listener;
  dds_StatusMask mask;
  uint64_t heartbeat_period;  // ns; 0: from the configuration
  bool announce;              // publish the writer through SEDP
  bool no_storage;            // never attach a persistence storage
  BufferDriver *driver;       // null: the in-memory driver
  const uint8_t (*ignore)[16];
  uint32_t ignore_count;
  const dds_StringProperty *props;
  const void *static_entry;  // the static-discovery writer description behind entity_id, or null
};

// ---- Life cycle ---------------------------------------------------------------

// A new writer (not enabled), registered with its publisher and participant;
// null after the failing step's log line.
dds_DataWriter *DataWriter_create_w_desc(const DataWriterCreateDesc *desc);
// Tear the writer down; true when its publisher still held it.
bool DataWriter_delete(dds_DataWriter *writer);
// The destructor run by the last reference.
void DataWriter_free(void *object);

// ---- Listener and statuses -------------------------------------------------------

// Re-resolve the four callbacks (the publisher's or participant's listener changed).
void DataWriter_update_available_listener(dds_DataWriter *writer);
// Announce the writer again through discovery (its publisher's QoS changed:
// peers learn the new partitions and group data). Built-in, statically
// discovered and unannounced writers are skipped.
void DataWriter_announce_changed(dds_DataWriter *writer);
bool DataWriter_StatusCondition_get_trigger_value(void *condition);
dds_ReturnCode_t DataWriter_StatusCondition_set_enabled_statuses(dds_StatusCondition *condition, dds_StatusMask mask);
// OFFERED_DEADLINE_MISSED for one instance.
void deadline_missed(uint64_t handle, dds_DataWriter *writer);
// OFFERED_INCOMPATIBLE_QOS grows by `count` (matching found violations).
void DataWriter_raise_offered_incompatible_qos(dds_DataWriter *writer, int32_t count, dds_QosPolicyId_t last_policy);
// PUBLICATION_MATCHED when a reader proxy is created (+1 on all counts, the
// reader as last handle) or freed (current count -1).
void DataWriter_publication_matched(dds_DataWriter *writer, dds_InstanceHandle_t reader, bool matched);
// Cancel callback of the writer's queued events.
void DataWriter_event_cancel(korvo_event_node *node);

// ---- Matched readers ---------------------------------------------------------------

bool DataWriter_add_datareader_proxy(dds_DataWriter *writer, DataReaderProxy *proxy);
bool DataWriter_remove_datareader_proxy(dds_DataWriter *writer, DataReaderProxy *proxy);
// With its reference raised, or null; a zero entity id or null prefix filters nothing.
DataReaderProxy *DataWriter_get_datareader_proxy(dds_DataWriter *writer, const uint8_t *prefix, uint32_t entity_id);
DataReaderProxy *DataWriter_get_datareader_proxy_by_instance_handle(dds_DataWriter *writer,
                                                                    dds_InstanceHandle_t handle);

// ---- Matching ----------------------------------------------------------------------

typedef void (*DataWriter_matched_fn)(dds_DataWriter *writer, DataReaderInfo *reader, void *context);
typedef void (*DataWriter_unmatched_fn)(dds_DataWriter *writer, DataReaderInfo *reader, const MatchResult *result,
                                        void *context);
// Decide whether the writer matches the reader (counting QoS violations into
// the writer's offered incompatible-QoS entries), then call one of the two.
void is_datawriter_matched_reader_info(dds_DataWriter *writer, DataReaderInfo *reader, void *context,
                                       DataWriter_matched_fn on_matched, DataWriter_unmatched_fn on_unmatched);

// ---- Identity and dumps ----------------------------------------------------------

// Prefix of the participant followed by the entity id (host order). OK.
dds_ReturnCode_t DataWriter_get_guid(void *writer, dds_GUID_t *guid);
bool DataWriter_is_builtin(const dds_DataWriter *writer);
bool DataWriter_is_reliable(const dds_DataWriter *writer);
korvo::json::Value DataWriter_dump(dds_DataWriter *writer);
korvo::json::Value DataWriterQos_dump(const dds_DataWriterQos *qos);

// ---- Data-sharing slots ------------------------------------------------------------

// The next slot of the writer's segment that nobody holds (its count is the
// segment's own 1), taken by raising the count to 2 atomically; null when the
// writer has no segment or every slot is on loan, still written or still read.
DataStreamRef *DataWriter_take_slot(dds_DataWriter *writer);
// The slot head in front of `sample` when it is the payload of one of the
// writer's slots, else null.
DataStreamRef *DataWriter_slot_of(dds_DataWriter *writer, const void *sample);
// The index of a slot head of the writer's segment (1 to n).
int64_t DataWriter_slot_index(const dds_DataWriter *writer, const DataStreamRef *slot);

// ---- Write path ----------------------------------------------------------------

// Serialize `sample` as the writer's representation (XCDR1, XCDR2 or LZ4)
// into a new payload of `data`; true when `data` now carries it.
bool DataWriter_serialize_data(dds_DataWriter *writer, Data *data, const void *sample, bool use_shm);
// Stamp, file under its instance and push a serialized record into the
// history; on OK the record belongs to the writer, otherwise to the caller.
dds_ReturnCode_t DataWriter_convey_data(dds_DataWriter *writer, Data *data, const dds_Time_t *source_timestamp);
// Number the record and push it into the history (blocking up to
// max_blocking_time on a full RELIABLE KEEP_ALL history), then publish it by
// the writer's mode. On OK the record belongs to the writer; otherwise it
// stays the caller's and the sequence number is as before.
dds_ReturnCode_t DataWriter_try_write_data(dds_DataWriter *writer, Data *data);
// DataWriter_try_write_data, freeing the record on failure.
dds_ReturnCode_t DataWriter_write_data(dds_DataWriter *writer, Data *data);
// Number the record (the last sequence number plus one) and keep it in the
// history without sending it: readers that already hold it another way need
// nothing, any other reader gets it by the ordinary history delivery and
// repair. On OK the record belongs to the writer; otherwise it stays the
// caller's (OUT_OF_RESOURCES: the history is full).
dds_ReturnCode_t DataWriter_keep_data(dds_DataWriter *writer, Data *data);
// Under the drain mutex: drain the history to the matched readers and flush
// the queued submessages (the publisher's asynchronous-sending event).
void DataWriter_deliver(dds_DataWriter *writer);
// A payload-less DATA with status info 3 (disposed and unregistered), or null.
Data *DataWriter_create_dummy_data(dds_DataWriter *writer);
// Replace the history entry kept for `key_hash` by a payload-less copy with
// the same sequence number.
void DataWriter_replace_empty_data_by_keyhash(dds_DataWriter *writer, const uint8_t key_hash[16]);
// ---- Sending ------------------------------------------------------------------------

// Hand the queued submessages to the delivery path. Called with the queue's
// spin lock held (`submessage_lock`); releases it before delivering.
void DataWriter_flush(dds_DataWriter *writer);
// Take and release the queue's spin lock, flushing when anything is queued.
void DataWriter_flush_if_pending(dds_DataWriter *writer);
// Queue one DATA (one count of data is taken) to a participant or, null, to all.
void DataWriter_send_data(dds_DataWriter *writer, Data *data, bool flush, DomainParticipantProxy *destination);
// 0 or dds_RETCODE_OUT_OF_RESOURCES. Both zero first and last: the buffer's range.
dds_ReturnCode_t DataWriter_send_heartbeat(dds_DataWriter *writer, DataReaderProxy *proxy, bool flush, bool liveliness,
                                           bool final, uint64_t first, uint64_t last);
dds_ReturnCode_t DataWriter_send_heartbeat_frag(dds_DataWriter *writer, DataReaderProxy *proxy, bool flush,
                                                uint64_t seq, uint32_t last_fragment);
void DataWriter_send_gap(dds_DataWriter *writer, bool flush, uint64_t from, uint64_t to,
                         DomainParticipantProxy *destination);
void DataWriter_send_gap_for_skip(dds_DataWriter *writer, bool flush, uint64_t base,
                                  DomainParticipantProxy *destination);
// Consumes one count of data.
void DataWriter_send_data_frag(dds_DataWriter *writer, Data *data, bool flush, DataReaderProxy *proxy,
                               uint32_t fragment_size);
// Bring every matched reader up to date; the caller holds drain_mutex and
// flushes the queue afterwards.
void DataWriter_drain(dds_DataWriter *writer);
// Send one freshly buffered sample at once; the caller keeps its count.
void DataWriter_send_data_sync(dds_DataWriter *writer, Data *data);
void DataWriter_send_data_sync_unisend(dds_DataWriter *writer, DataReaderProxy *proxy, uint64_t first, uint64_t last,
                                       Data *data);
void DataWriter_send_data_sync_multisend(dds_DataWriter *writer, DataReaderProxy *const *proxies, size_t count,
                                         uint64_t first, uint64_t last, Data *data);

// An iterator over the matched readers, filtered by participant prefix
// and/or reader entity id; it holds the set's read lock until has_next
// answers false (which also frees it): run it to its end.
struct DataReaderProxiesIterator {
  bool (*has_next)(DataReaderProxiesIterator *self);
  DataReaderProxy *(*next)(DataReaderProxiesIterator *self);
};
DataReaderProxiesIterator *DataWriter_get_datareader_proxies(dds_DataWriter *writer, const uint8_t *prefix,
                                                             uint32_t entity_id);
DataReaderProxy *datareader_proxies_iterator_next(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case1(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case2(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case3(DataReaderProxiesIterator *self);
bool datareader_proxies_iterator_has_next_case4(DataReaderProxiesIterator *self);

// Match callbacks a new writer hands to is_datawriter_matched_reader_info.
// The unmatched one counts into `counters` (int32_t[2]: inconsistent topics,
// incompatible QoS).
void DataWriter_on_writer_matched_info(dds_DataWriter *writer, DataReaderInfo *reader, void *context);
void DataWriter_on_writer_unmatched_info(dds_DataWriter *writer, DataReaderInfo *reader, const MatchResult *result,
                                         void *counters);

// ---- Reliability responses ------------------------------------------------------------

// The dispatcher's handlers of a received ACKNACK or NACK_FRAG (they release it).
void DataWriter_on_acknack(dds_DataWriter *writer, Data *acknack);
void DataWriter_on_nack_frag(dds_DataWriter *writer, Data *nack_frag);
void DataWriter_enqueue_resending(dds_DataWriter *writer, DataReaderProxy *proxy);
// Publisher events 0x2000, 0x2001 and 0x2003.
void DataWriter_resend_data(dds_DataWriter *writer);
void DataWriter_send_heartbeat_if_needed(dds_DataWriter *writer, uint64_t now);
void DataWriter_send_heartbeat_unicast_if_needed(dds_DataWriter *writer, uint64_t now, DataReaderProxy *proxy,
                                                 uint64_t first, uint64_t last);
void DataWriter_send_heartbeat_multicast_if_needed(dds_DataWriter *writer, uint64_t now,
                                                   DataReaderProxy *const *proxies, size_t count, uint64_t first,
                                                   uint64_t last);
void DataWriter_vacuum_buffer(dds_DataWriter *writer);
// A write blocked on a full history: a HEARTBEAT that asks for an answer
// to every reliable reader that has not acknowledged all of it.
void DataWriter_solicit_acknowledgements(dds_DataWriter *writer);
// Participant events 0x801 and 0x103.
void DataWriter_on_deadline(dds_DataWriter *writer);
void DataWriter_on_liveliness(dds_DataWriter *writer);
void DataWriter_try_invoke_liveliness_lost(dds_DataWriter *writer, int32_t count);
