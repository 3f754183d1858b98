// The data reader entity: its record, creation from the subscriber's
// descriptor, QoS rules, listeners and statuses, status and read conditions,
// enabling and deletion. The receive path and read/take work on the same
// record from their own files.
//
// Ownership and threading:
// - The subscriber's table and the participant's table each hold a reference;
//   events queued for the reader hold their own. `DataReader_delete` unlinks
//   the reader and drops the creation reference; `DataReader_free` runs when
//   the last reference goes.
// - The protocol record's locks (`proxy_mutex` over the matched writers,
//   the deferred acknowledgements, the decompression scratch) are the
//   protocol side's (rtps_reader.h): this side walks the matched writers
//   through DataReader_each_datawriter_proxy, empties them at deletion through
//   DataReader_first_datawriter_proxy, and makes and destroys those locks
//   through DataReader_init_locks and DataReader_destroy_locks.
// - `readcondition_lock` (one-byte spin lock) guards `readconditions` against
//   the protocol engine, which walks the list to wake wait sets.
// - `status_mutex` guards the status records; `status_changes` is read by the
//   status condition without it and its DATA_AVAILABLE bit is set and cleared
//   from several threads with atomic bit operations.
// - `enabled` is read by the engines without a lock (atomic byte).
// - received_sample_count and received_sample_bytes are raised atomically.
// - Lock order: status_mutex before a status condition's mutex; the
//   matched-writer walk never takes a DataWriterInfo's lock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <korvodds/collections.h>
#include <korvodds/dcps.h>

#include "entity.h"
#include "event.h"
#include "json_fwd.h"
#include "listener.h"
#include "match.h"
#include "ref.h"
#include "rhc.h"
#include "rtps_io.h"
#include "rtps_reader.h"

struct Data;
class Lz4Scratch;
struct xcdr_plan;
struct DataWriterInfo;
struct DataWriterProxy;
struct MatchResult;
struct dds_TopicDescription;
namespace korvo::dcps {
class LentSamples;
}

inline constexpr size_t DATAREADER_NAME_SIZE = 256;
// The statuses a reader raises, listens to and lets its condition enable.
inline constexpr dds_StatusMask DATAREADER_STATUS_MASK = 0x55C4;
// Function-call event of a data-available notification on the callback
// engine: DataReader_on_data_available(reader, callback, kind), kind 1 the
// reader's on_data_available, 2 the subscriber's on_data_on_readers.
inline constexpr uint32_t DATAREADER_EVENT_DATA_AVAILABLE = 0x30000000;

// REQUESTED_INCOMPATIBLE_QOS as the reader keeps it: the counts of every
// policy id in place. `status.policies` stays null in the live record.
struct DataReaderIncompatibleQosStatus {
  dds_RequestedIncompatibleQosStatus status;
  QosPolicyCount policies[MATCH_QOS_POLICY_COUNT];  // policies[i].policy_id == i
};

// The reader's statuses; guarded by status_mutex.
struct DataReaderStatuses {
  dds_SampleLostStatus sample_lost;
  dds_SampleRejectedStatus sample_rejected;
  dds_LivelinessChangedStatus liveliness_changed;
  DataReaderIncompatibleQosStatus requested_incompatible_qos;
  dds_RequestedDeadlineMissedStatus requested_deadline_missed;
  dds_SubscriptionMatchedStatus subscription_matched;
};

// The DCPS data reader: the protocol record it derives from, and what the
// DCPS interface adds (name, listener, statuses, conditions, the history
// cache the application reads).
struct DataReaderLoans;

struct dds_DataReader : RtpsReader {
  char name[DATAREADER_NAME_SIZE];     // empty at creation
  dds_DataReaderListener listener;     // replaced without a lock
  Entity_status_callback resolved[7];  // READER_LISTENER_STATUSES order
  void *listener_context;
  dds_StatusMask listener_mask;  // a subset of DATAREADER_STATUS_MASK

  uint8_t readcondition_lock;     // spin lock; guards readconditions
  pn_linkedlist *readconditions;  // dds_ReadCondition, one reference each
  // The list's size, stored under readcondition_lock: the receive path reads
  // it without the lock (atomic) to skip readers without read conditions.
  uint32_t readcondition_count;

  // The data-available notification, once per round of the protocol engine.
  korvo_event_nextick_handle data_available_tick;  // 0: none queued
  uint8_t data_arrived;                            // atomic
  // A data-available event waits on the callback engine and has not started:
  // the listener it calls will see what arrives meanwhile. Atomic.
  uint8_t listener_pending;

  rhc cache;  // the samples waiting for read and take; constant fields after create

  DataReaderStatuses statuses;            // guarded by status_mutex
  dds_StatusCondition *status_condition;  // constant after create
  uint32_t status_changes;                // atomic
  pthread_mutex_t status_mutex;

  // The sample infos read and take lent and return_loan has not taken back
  // (own lock; made at creation): what tells the reader's own loans from
  // sequences the application filled, and a reader with loans out from one
  // that may be deleted.
  DataReaderLoans *loans;
  // The decoded samples read and take lend, kept for reuse once returned;
  // atomic: made on the first sample decoded into one, closed when the
  // reader is freed (it outlives the reader while samples are lent).
  korvo::dcps::LentSamples *lent_samples;

  WeakRef *weak;    // read conditions hold it
  uint8_t created;  // atomic; creation finished (QoS changes re-announce from then on)
  uint8_t deleted;  // atomic; DataReader_delete ran
};

// The DCPS reader a protocol record belongs to (every one belongs to one).
inline dds_DataReader *dcps_of(RtpsReader *p) {
  return static_cast<dds_DataReader *>(p);
}
inline const dds_DataReader *dcps_of(const RtpsReader *p) {
  return static_cast<const dds_DataReader *>(p);
}

// What the subscriber hands to the reader's constructor.
struct DataReaderCreateDesc {
  dds_Subscriber *subscriber;
  uint32_t entity_id;  // 0: allocate one
  dds_TopicDescription *topic;
  const dds_DataReaderQos *qos;
  const dds_DataReaderListener *listener;  // may be null
  dds_StatusMask mask;
  uint8_t announce;          // announce the new reader through SEDP
  const void *static_entry;  // the static-discovery reader description behind entity_id, or null
};

// Counts the matching rules gather for a reader's creation.
struct DataReaderMatchCounters {
  int32_t inconsistent_topic;
  int32_t incompatible_qos;
};

// Read conditions: the condition head and slots, then what they need.
struct DataReaderReadCondition {
  dds_ReadCondition base;
  uint32_t sample_state_mask;
  uint32_t view_state_mask;
  uint32_t instance_state_mask;
  WeakRef *reader;  // the reader's weak reference
};

// ---- Internal operations ------------------------------------------------------

// A new reader registered in its subscriber and participant, matched against
// the writers known and announced (when asked); null (logged) on failure.
dds_DataReader *DataReader_create_w_desc(const DataReaderCreateDesc *desc);
// Disable, announce as deleted, unlink, drop proxies and pending
// acknowledgements, drop the creation reference. The subscriber's removal
// result.
bool DataReader_delete(dds_DataReader *reader);
// Destructor of the last reference.
void DataReader_free(void *reader);
// Re-resolve the seven callbacks (own, subscriber's, participant's).
void DataReader_update_available_listener(dds_DataReader *reader);
// JSON dumps.
korvo::json::Value DataReader_dump(dds_DataReader *reader);
korvo::json::Value DataReaderQos_dump(const dds_DataReaderQos *qos);

// Status-condition operations.
bool DataReader_StatusCondition_get_trigger_value(void *cond);
dds_ReturnCode_t DataReader_StatusCondition_set_enabled_statuses(dds_StatusCondition *cond, dds_StatusMask mask);

// Read-condition slots and trigger.
bool DataReader_ReadCondition_get_trigger_value(void *cond);
dds_SampleStateMask DataReader_ReadCondition_get_sample_state_mask(dds_ReadCondition *cond);
dds_ViewStateMask DataReader_ReadCondition_get_view_state_mask(dds_ReadCondition *cond);
dds_InstanceStateMask DataReader_ReadCondition_get_instance_state_mask(dds_ReadCondition *cond);
dds_DataReader *DataReader_ReadCondition_get_datareader(dds_ReadCondition *cond);
void ReadCondition_free(void *cond);
// Wake the wait sets of every read condition that is true now.
void DataReader_signal_readconditions(dds_DataReader *reader);
// Delete every read condition of the reader (also once it is no longer live).
void DataReader_delete_readconditions(dds_DataReader *reader);

// Announce the reader (again) through the participant's subscriptions writer
// that its security admission chooses; nothing for built-in, vendor-specific
// or statically bound readers.
void DataReader_announce(dds_DataReader *reader, bool qos_changed);
// Publish the reader's monitoring description (nothing without monitoring).
void DataReader_describe(dds_DataReader *reader);
// Announce the reader again and match it anew against the known writers
// after its subscriber's QoS changed.
void DataReader_rematch(dds_DataReader *reader, dds_Subscriber *subscriber);

// The data-available notification (event DATAREADER_EVENT_DATA_AVAILABLE):
// calls the listener when the reader is enabled and queues itself again
// while unread samples remain; releases the reader reference the event
// holds. The cancel function releases that reference.
void DataReader_on_data_available(void *reader, void *callback, void *kind);
void DataReader_on_data_available_cancel_event(korvo_event_node *node);

// Statuses the history cache raises: SAMPLE_REJECTED (reason and instance)
// and REQUESTED_DEADLINE_MISSED (instance; 0 for a keyless reader).
void DataReader_on_sample_rejected(dds_DataReader *reader, uint32_t reason, int64_t instance);
void DataReader_on_deadline_missed(dds_DataReader *reader, int64_t instance);

// Raise REQUESTED_INCOMPATIBLE_QOS by `count` refusals (the per-policy counts
// were raised by the matching rules under the status mutex).
void DataReader_raise_requested_incompatible_qos(dds_DataReader *reader, int32_t count);

// Turn the refusals a matching round counted into INCONSISTENT_TOPIC on the
// reader's topic (a filtered topic's related topic) and
// REQUESTED_INCOMPATIBLE_QOS on the reader.
void DataReader_report_refusals(dds_DataReader *reader, const DataReaderMatchCounters *counters);

// Matching callbacks of the reader's creation and of discovery; `context` is
// a DataReaderMatchCounters.
void DataReader_on_reader_matched_info(RtpsReader *reader, DataWriterInfo *info, void *context);
void DataReader_on_reader_unmatched_info(RtpsReader *reader, DataWriterInfo *info, const MatchResult *result,
                                         void *context);

// The upcalls every DCPS reader installs in its protocol side.
const RtpsReaderUpcalls *DataReader_upcalls();
// Tell the application that data arrived: DATA_AVAILABLE and DATA_ON_READERS,
// the listener event, or the status and read conditions.
void DataReader_invoke_data_available(dds_DataReader *reader);

// ---- Read and take --------------------------------------------------------------

// The sample of a pulled record: into `target` (a caller's sample, deep
// copy) or, for null, a new sample (free with dds_TypeSupport_free); null
// when the record holds no usable data.
void *DataReader_deserialize(dds_DataReader *reader, Data *record, void *target);
// Fill a zeroed sample info (a dds_SampleInfoEx when `extended`) from a
// pulled record.
void DataReader_extract_sampleinfo(dds_DataReader *reader, const rhc_item *item, dds_SampleInfo *info, bool extended);
// The loan ledger of a reader: made at creation (null when memory is short),
// freed with the reader; the number of loans not yet returned.
DataReaderLoans *DataReaderLoans_create();
void DataReaderLoans_delete(DataReaderLoans *loans);
size_t DataReader_loans_outstanding(dds_DataReader *reader);
// Give back what a read, take or raw read lent (sizes null unless raw):
// PRECONDITION_NOT_MET, touching nothing, when the sequences hold a sample
// info this reader did not lend (filled by the application, or returned
// already) or their lengths differ.
dds_ReturnCode_t DataReader_return_loan(dds_DataReader *reader, dds_DataSeq *data_values,
                                        dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *sizes, bool raw);
