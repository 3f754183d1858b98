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
#pragma once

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
#include "instance.h"
#include "lz4_payload.h"
#include "rtps_io.h"

struct RtpsWriter;
struct RtpsParticipant;
struct RtpsPublisher;
struct dds_TopicDescription;
struct DataReaderProxy;
struct DomainParticipantProxy;

// One built submessage waiting to be sent, with its destination (null: all).
struct DataWriterSubmessage {
  DomainParticipantProxy *destination;  // one reference held, or null
  Data *data;                           // one count held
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

struct RtpsWriter {
  EntityHeader header;                 // class id 5; ref destructor DataWriter_free; get_guid DataWriter_get_guid
  dds_DataWriterQos qos;               // owned
  dds_DomainParticipant *participant;  // one reference; constant after create
  dds_Publisher *publisher;            // one reference; constant after create
  uint32_t entity_id;                  // constant after create
  std::atomic<uint8_t> enabled;
  std::atomic<bool> registered;  // in the participant's writer table
  dds_TopicDescription *topic;   // one reference; constant after create

  std::shared_mutex proxies_lock;
  std::vector<DataReaderProxy *> proxies;  // guarded by proxies_lock; ordered by participant proxy
  uint64_t reliable_proxy_count;           // guarded by proxies_lock
  // The lowest ack_base over the reliable readers not ignored (INT64_MAX
  // with none): stored under proxies_lock, read by every write without it.
  std::atomic<int64_t> ack_floor{INT64_MAX};
  // Orders the walks that store ack_floor, so that an older walk never
  // stores over a newer one.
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

  std::recursive_mutex drain_mutex;
  std::atomic<uint64_t> pushed_sample_count;
  std::atomic<uint64_t> pushed_sample_bytes;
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
