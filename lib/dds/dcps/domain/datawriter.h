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
//   released before a listener event is posted. It is the only lock this
//   side takes on the writer.
// - The protocol record's locks (the matched-reader set, the sequence
//   counter, the submessage queue, the drain) are the protocol side's
//   (rtps_writer.h): this side reads the matched readers through
//   DataWriter_with_proxies, the sequence through DataWriter_last_sequence
//   and DataWriter_continue_sequence_after, and empties the set at deletion
//   through DataWriter_first_datareader_proxy.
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

// The DCPS writer a protocol record belongs to (every one belongs to one).
inline dds_DataWriter *dcps_of(RtpsWriter *p) {
  return static_cast<dds_DataWriter *>(p);
}
inline const dds_DataWriter *dcps_of(const RtpsWriter *p) {
  return static_cast<const dds_DataWriter *>(p);
}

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

// The upcalls every DCPS writer installs in its protocol side.
const RtpsWriterUpcalls *DataWriter_upcalls();

// ---- Dumps ----------------------------------------------------------------------

korvo::json::Value DataWriter_dump(dds_DataWriter *writer);
korvo::json::Value DataWriterQos_dump(const dds_DataWriterQos *qos);

// LIVELINESS_LOST by `count` (the writer's liveliness lease ran out).
void DataWriter_try_invoke_liveliness_lost(dds_DataWriter *writer, int32_t count);
