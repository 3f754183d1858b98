// The writer instance table: the instances a data writer has registered,
// found by key hash or handle, with their state, key sample and deadline time.
//
// Ownership and threading:
// - The writer owns its table; the table owns its instance records and each
//   instance's registered key sample (one count).
// - `mutex` (recursive, so operations may nest) guards the maps, the
//   instances and the withdrawn list. The write path (user threads), the
//   deadline timer and the discovery writers use the table concurrently.
// - `last_pushed` of the table is an atomic, updated without the mutex.
//
// - The sample store (on only when the table was made storable; writers
//   leave it off): buffers attach to it, withdraw hands it their oldest
//   samples, pull reads or takes them back. The store owns one count on each
//   stored sample; the stored records and the buffer table are guarded by
//   `mutex` as well. withdraw walks a buffer under that buffer's mutex and
//   takes the table's inside it, so the table's mutex is never held while a
//   buffer's is taken.
//
// Lifecycle: register makes an instance ALIVE (handles 100, 101, ... in
// registration order); dispose makes it NOT_ALIVE_DISPOSED; unregister by its
// last writer withdraws it (ALIVE becomes NOT_ALIVE_NO_WRITERS, a disposed
// instance stays disposed). A withdrawn instance whose last sample every
// reliable reader has acknowledged is purged (InstanceDriver_purge_acked), so
// max_instances counts live instances, not every key ever written.
#pragma once

#include <korvodds/dds_qos.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "buffer.h"
#include "data.h"

struct InstanceKey {
  uint8_t bytes[16];
  bool operator==(const InstanceKey &o) const;
};
struct InstanceKeyHash {
  size_t operator()(const InstanceKey &k) const;
};

struct Instance;

// A sample the store holds: the record (one count), the buffer it came from
// (null once that buffer detached) and its instance.
struct StoredSample {
  Data *data;
  Buffer *buffer;
  Instance *instance;
  uint64_t order;  // arrival number: orders samples of equal source timestamps
};
// Oldest source timestamp first, then arrival.
struct StoredBefore {
  bool operator()(const StoredSample *a, const StoredSample *b) const;
};
using StoredSamples = std::set<StoredSample *, StoredBefore>;

// A buffer attached to the store: its strength, since when it holds samples
// the store has not taken (UINT64_MAX: none pending) and its liveliness.
struct StoreBuffer {
  Buffer *buffer;  // null: a free entry
  int32_t strength;
  uint64_t pending_since;
  bool alive;
};

struct Instance {
  uint64_t handle;
  InstanceKey key_hash;
  std::vector<Buffer *> writers;  // the buffers that registered it and still do
  uint64_t last_pushed_time;      // wall-clock ns of its last write
  uint64_t deadline_counted;      // end of the last deadline period reported missed
  uint64_t last_seq;              // highest sequence number written for it; see note_sample
  uint32_t view_state;            // DATA_VIEW_*
  uint32_t instance_state;        // DATA_INSTANCE_*
  Data *key_sample;               // owned
  Instance *next_withdrawn;       // withdrawn list; guarded by the table's mutex
  bool withdrawn;                 // on the withdrawn list
  InstanceSeqs seqs;              // its samples in the writer's history; guarded by the history's mutex
  StoredSamples stored;           // the store's samples of it; guarded by the table's mutex
  uint32_t owner;                 // buffer-table entry owning it (exclusive ownership), 0: none
};

struct InstanceDriver {
  // Constant after create.
  bool keyed;
  bool storable;
  bool exclusive;
  uint32_t destination_order;
  uint32_t max_samples;
  uint32_t max_instances;
  uint32_t max_samples_per_instance;
  uint32_t history_kind;
  uint32_t depth;
  uint32_t reliability_kind;
  dds_Duration_t max_blocking_time;
  uint32_t size_per_instance;
  uint64_t minimum_separation;  // ns; samples of an instance closer than this are not stored

  std::recursive_mutex mutex;
  std::unordered_map<InstanceKey, Instance *, InstanceKeyHash> by_key;  // guarded by mutex
  std::map<uint64_t, Instance *> by_handle;                             // guarded by mutex
  Instance *withdrawn_head;                                             // guarded by mutex
  uint64_t next_handle;                                                 // guarded by mutex
  std::atomic<uint64_t> last_pushed_time;                               // keyless deadline clock
  std::mutex deadline_mutex;                                            // guards deadline_counted
  uint64_t deadline_counted;                                            // keyless: as Instance's
  // The store, guarded by mutex: the buffer table (entry 0 a placeholder
  // that owns nothing), its used range [buffers_low, buffers_high) and the
  // entry pending longest (0: none); the keyless topic's one instance; every
  // stored sample, oldest first.
  std::vector<StoreBuffer> buffers;
  uint32_t buffers_low;
  uint32_t buffers_high;
  uint32_t longest_pending;
  Instance keyless;
  StoredSamples stored;
  uint64_t stored_order;
};

// The writer's table: resource limits and history from its QoS (negative
// limits and depth stored as 65536, an unlimited max_instances as no cap), keyed, exclusive ownership. The sample
// store is off. Null after its level-6 line when memory is short.
// `storable` switches the sample store on, with `minimum_separation` (null:
// none) between stored samples of one instance.
InstanceDriver *InstanceDriver_memory(const dds_ResourceLimitsQosPolicy *limits, const dds_HistoryQosPolicy *history,
                                      const dds_DestinationOrderQosPolicy *order,
                                      const dds_ReliabilityQosPolicy *reliability, bool keyed, bool exclusive,
                                      bool storable = false, const dds_Duration_t *minimum_separation = nullptr);
void InstanceDriver_destroy(InstanceDriver *d);
// Free every instance (the caller holds no other reference to the table).
void InstanceDriver_clear(InstanceDriver *d);

bool InstanceDriver_has(InstanceDriver *d, const uint8_t key_hash[16]);
// A new ALIVE instance with the next handle, writer set {b}; takes over the
// caller's count on the key sample on success. 0 at max_instances (counting
// instances not yet purged) or when memory is short.
uint64_t InstanceDriver_register(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b, Data *key_sample);
// A write through b of a known key: b joins the writer set (reviving an
// unregistered instance), a disposed instance becomes ALIVE again. Answers
// the handle, 0 when the key is unknown.
uint64_t InstanceDriver_update(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b);
// InstanceDriver_update and, for a known key, the last write time = now (as
// InstanceDriver_update_last_pushed_time_at), under one hold of the table's
// lock: the write path's one visit to a table its acknowledgements share.
uint64_t InstanceDriver_update_at(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b, uint64_t now);
// The table's (and the instance's, when h names one) last write time = now.
void InstanceDriver_update_last_pushed_time_at(InstanceDriver *d, uint64_t h, uint64_t now);
// Record that the sample numbered seq belongs to instance i (dispose and
// unregister records included), so a withdrawn instance is kept until seq is
// acknowledged. Takes no lock: the writer numbers its samples, notes them and
// purges withdrawn instances under its one sequence lock.
void InstanceDriver_note_sample(Instance *i, uint64_t seq);
uint64_t InstanceDriver_get_handle_by_keyhash(InstanceDriver *d, const uint8_t key_hash[16]);
uint64_t InstanceDriver_get_handle_by_handle(InstanceDriver *d, uint64_t h);
bool InstanceDriver_copy_keyhash(InstanceDriver *d, uint64_t h, uint8_t out[16]);
// The registered key sample, no count taken; null for an unknown handle.
Data *InstanceDriver_get_data_by_handle(InstanceDriver *d, uint64_t h);
// State becomes NOT_ALIVE_DISPOSED; false when absent or already disposed.
bool InstanceDriver_dispose_by_handle(InstanceDriver *d, uint64_t h);
bool InstanceDriver_dispose_by_keyhash(InstanceDriver *d, const uint8_t key_hash[16]);
// b leaves the writer set; when it was the last writer the instance is
// withdrawn (ALIVE becomes NOT_ALIVE_NO_WRITERS; a disposed one stays
// disposed). 0 on success; -1 when h is unknown or b does not hold it.
int InstanceDriver_unregister_by_handle(InstanceDriver *d, uint64_t h, Buffer *b);
int InstanceDriver_unregister_by_keyhash(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b);
void InstanceDriver_unregister_by_buffer(InstanceDriver *d, Buffer *b);
// Remove an instance that is not ALIVE with its key sample.
void InstanceDriver_purge_by_handle(InstanceDriver *d, uint64_t h);
// Purge the withdrawn instances whose last sample is at or below acked,
// taking what they still hold out of `history` (when not null); answers
// how many.
uint32_t InstanceDriver_purge_acked(InstanceDriver *d, uint64_t acked, Buffer *history = nullptr);
// The instance h names (null for an unknown handle): its positions in the
// writer's history and the last sample noted for it. The record stays while
// the instance is registered, and a withdrawn one until purged.
Instance *InstanceDriver_entry(InstanceDriver *d, uint64_t h);
// The smallest handle greater than h, or 0.
uint64_t InstanceDriver_get_next_handle(InstanceDriver *d, uint64_t h);
uint64_t InstanceDriver_count(InstanceDriver *d);

typedef void (*InstanceDriver_deadline_fn)(uint64_t handle, void *arg);
// Call back every instance (keyless: handle 0 and the table's clock) not
// written for more than `period` ns; answers the next due time (0: none).
uint64_t InstanceDriver_check_deadline(InstanceDriver *d, uint64_t period, InstanceDriver_deadline_fn callback,
                                       void *arg);
// The same against a given clock reading (the timer's own now).
uint64_t InstanceDriver_check_deadline_at(InstanceDriver *d, uint64_t now, uint64_t period,
                                          InstanceDriver_deadline_fn callback, void *arg);
void InstanceDriver_dump(InstanceDriver *d, const char *prefix, FILE *file);

// ---- The sample store (acts only on a storable table) -------------------------

// b takes the first free buffer-table entry from 1 (its index into b->id),
// with `strength`, alive and nothing pending; owners are recomputed. False
// when the table is not storable, b is attached already or memory is short.
bool InstanceDriver_attach(InstanceDriver *d, Buffer *b, int32_t strength);
// b's entry is emptied; stored samples from b forget it; owners recomputed.
void InstanceDriver_detach(InstanceDriver *d, Buffer *b);
// Take at most 256 of b's oldest samples into the store (see the collect
// rules in instance_store.cpp); `now` dates what b still holds. Answers how
// many were taken.
uint32_t InstanceDriver_withdraw(InstanceDriver *d, Buffer *b, uint64_t now);
// Room for b's samples: -1 without b; else the table's headroom, or for a
// keyed table with headroom the room left in the instances b wrote.
int64_t InstanceDriver_available(InstanceDriver *d, Buffer *b);
// Sample state NOT_READ, view and instance state unknown (0xffff), then
// push: the store takes over the caller's count on success. `from` is the
// buffer it came from (the instance's writer), or null.
bool InstanceDriver_init_state_and_push(InstanceDriver *d, Buffer *from, Data *sample);
// What InstanceDriver_pull matches: any state.
inline constexpr uint32_t INSTANCE_ANY_STATE = 0xffff;
// The stored samples of instance h (0: of the whole table), oldest first,
// whose sample state equals `sample_state` and whose instance's view and
// instance states equal `view_state` and `instance_state` (each
// INSTANCE_ANY_STATE for any), at most max, into out. take hands the
// samples over; read gives each a count of the caller's. take, and read
// unless quiet, mark them READ and stamp the instance's states and rank on
// them (a NEW instance then turns NOT_NEW). Answers how many.
uint32_t InstanceDriver_pull(InstanceDriver *d, uint64_t h, Data **out, uint32_t max, uint32_t sample_state,
                             uint32_t view_state, uint32_t instance_state, bool take, bool quiet);
// Stored samples held (all instances).
uint64_t InstanceDriver_stored(InstanceDriver *d);
// The buffer owning instance h under exclusive ownership, or null.
Buffer *InstanceDriver_owner(InstanceDriver *d, uint64_t h);
// Change b's strength or liveliness and recompute the owners; false (and
// a level-1 line naming b's writer) when b is not attached.
bool InstanceDriver_update_ownership_by_strength(InstanceDriver *d, Buffer *b, int32_t strength);
bool InstanceDriver_update_ownership_by_liveliness(InstanceDriver *d, Buffer *b, bool alive);
