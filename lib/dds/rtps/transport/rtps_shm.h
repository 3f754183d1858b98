// The shared-memory transport: participants on one host put images of their
// Data records into a slot of the receiver's packet pool, and the receiver's
// "shm" thread turns them back into Data records for its callback.
//
// Ownership and threading: the shared-memory engine owns the participant's
// inbox pool and its one "shm" thread, the pool's only reader, which calls the
// participant's callback on its own thread and alone updates the engine's
// receive counters. Senders in any thread or process fill the slots they
// borrowed without a lock (only the ring operations lock) and update their own
// writer's or reader's sent counters atomically.
//
// Slot format (shared between processes of the same build): the 12-byte slot
// header, then records back to back, the header's `size` being their total
// length; at most 1,820 records. A record is bytes 0-63 of the Data image,
// then a tail by kind (image offset 58): HEARTBEAT 64-87, GAP, ACKNACK and
// NACK_FRAG 64-119, HEARTBEAT_FRAG 64-79, DATA and DATA_FRAG 64-207 followed
// by the inline-QoS bytes (length at offset 96) and, unless the data-sharing
// slot index at offset 104 is set, the serialized payload (length at 144);
// any other kind, the head alone. Writer records carry the receiver's prefix
// in bytes 14-25; reader records (ACKNACK, NACK_FRAG) travel as the reader
// holds them and have their two prefixes swapped on arrival.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "participant_proxy.h"
#include "rtps_engine.h"

// The sent-packet and sent-byte pair of a writer or reader for shared memory.
struct RTPSSendCounters {
  uint64_t packets;  // atomic
  uint64_t bytes;    // atomic
};

// Count one packet of `bytes` sent (null: nothing counted). The counters are
// statistics that order nothing, so relaxed.
inline void rtps_count_sent(RTPSSendCounters *counters, uint64_t bytes) {
  if (counters == nullptr) return;
  std::atomic_ref<uint64_t>(counters->packets).fetch_add(1, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(counters->bytes).fetch_add(bytes, std::memory_order_relaxed);
}

// The counters as they stand while senders may still count (a late
// heartbeat): read the way they are written.
inline RTPSSendCounters rtps_read_sent(const RTPSSendCounters &counters) {
  return {std::atomic_ref<const uint64_t>(counters.packets).load(std::memory_order_relaxed),
          std::atomic_ref<const uint64_t>(counters.bytes).load(std::memory_order_relaxed)};
}

// One record for one destination: the remote participant (null: multicast)
// and the record. Items for one remote participant stand next to each other.
struct RTPSDeliveryItem {
  DomainParticipantProxy *remote;
  Data *data;
};

// Bytes the record takes in a slot (64-bit: a sample's lengths are not
// bounded here).
uint64_t rtps_shm_record_length(const Data *data);
// Write the record at `out` (room for rtps_shm_record_length bytes), with
// `destination` in image bytes 14-25 when not null. Returns the bytes written.
uint64_t rtps_shm_write_record(uint8_t *out, const Data *data, const rtps_GuidPrefix *destination);
// Turn the records of `size` untrusted bytes into Data records (each with one
// count for the caller): at most `maximum`; a record that overruns the bytes,
// a DATA_FRAG whose fragments do not fit its sample or its bytes, or a record
// that cannot be allocated ends the slot (the rest is dropped). Bitmaps keep
// at most the record's 256 bits, as from the wire.
size_t rtps_shm_read_slot(const uint8_t *bytes, uint32_t size, Data **records, size_t maximum);

// Open the participant's inbox `name` of `size` bytes and start the "shm"
// thread. False (logged, nothing left open) on failure. Any gate must be set
// before.
bool RTPSEngine_SHM_open(RTPSEngine *engine, const char *name, uint64_t size, RTPSEngineCallback callback,
                         void *participant);
// The UDP engine's stop.
void RTPSEngine_SHM_stop(RTPSEngine *engine, bool join);
// Stop with join, then close the pool (which removes the segment name).
void RTPSEngine_SHM_close(RTPSEngine *engine);
// Whether the pool is mapped.
bool RTPSEngine_SHM_is_running(RTPSEngine *engine);
// One receive pass: up to 64 ready slots (waiting at most 15 ms for one),
// each delivered to the callback (also with a count of 0), then given back.
void shm_poll(RTPSEngine *engine);

// Records of a local writer for `remote`, whose pool is connected: pack as
// many consecutive items for `remote` as fit into each borrowed large slot.
// Returns the number of items consumed; fewer than the items for `remote`
// when the receiver has no free large slot. A record larger than an empty
// slot is dropped (logged) and counted as consumed.
size_t rtps_deliver_from_writer_shm(RTPSSendCounters *writer_counters, DomainParticipantProxy *remote,
                                    const RTPSDeliveryItem *items, size_t count);
// Acknowledgements of a local reader, one small slot each. False when no
// small slot was free (the rest is not sent).
bool rtps_deliver_from_reader_shm(RTPSSendCounters *reader_counters, pktpool *pool, Data *const *records, size_t count);
