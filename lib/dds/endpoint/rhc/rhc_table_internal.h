// The storage of the reader history cache: pooled sample nodes, pooled
// instance records with never-reused handles, the key-hash index and the
// list of live instances in handle order.
//
// Nothing here locks: the cache's mutex guards all of it. Memory is only
// ever added (in chunks) while the cache lives and is returned by the
// destructors, so once the pools and the index have grown to the working
// set, creating and purging instances and storing and dropping samples
// allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data.h"

namespace korvo::rhc {

// One held sample: the record (one count) and the cache's sample state.
struct Sample {
  Data *record;
  Sample *next;  // newer sample of the instance, or the next free node
  bool read;     // handed out at least once (READ), else NOT_READ
};

// One instance. A free record has `serial` 0.
struct Instance {
  uint64_t serial;  // creation number; with the slot it makes the handle
  uint32_t slot;    // constant: position in the table
  rtps_KeyHash key_hash;
  Sample *head;  // oldest
  Sample *tail;  // newest
  uint32_t count;
  uint32_t not_read;
  std::vector<const void *> writers;  // writer identities; capacity kept across reuse
  rtps_Time last_reception;
  rtps_Time last_source;
  bool received;           // has accepted a sample (the time-based filter starts then)
  rtps_Time deadline_due;  // the end of the current deadline period; last reception + k periods
  bool has_owner;
  int32_t owner_strength;
  uint8_t owner_guid[16];
  uint32_t view_state;
  uint32_t instance_state;
  Data *key_sample;      // one count; the first record of the instance
  bool autopurge_armed;  // a purge timer is posted for it
  bool purge_when_read;  // purge as soon as no NOT_READ sample is left (and none is lent)
  bool purge_on_return;  // its purge came while samples were lent: purge once they are back
  uint32_t lent;         // samples lent by rhc_lend and not yet given back by rhc_return
  Instance *prev_live;   // live list, handle order
  Instance *next_live;
  Instance *next_free;
  Instance *prev_held;  // held list (instances holding samples), no order
  Instance *next_held;
  bool in_held;
};

// Handles: serial in the upper bits, slot + 1 in the low 24 bits, so a
// handle is never 0, names one instance for good and grows with creation.
inline constexpr uint32_t SLOT_BITS = 24;
inline constexpr uint32_t MAX_SLOTS = (1u << SLOT_BITS) - 1;

inline int64_t handle_of(const Instance *inst) {
  return int64_t((inst->serial << SLOT_BITS) | (uint64_t(inst->slot) + 1));
}

class SamplePool {
 public:
  SamplePool() = default;
  SamplePool(const SamplePool &) = delete;
  SamplePool &operator=(const SamplePool &) = delete;
  // A node (fields unset), or null when memory is short.
  Sample *get();
  void put(Sample *node);

 private:
  static constexpr size_t CHUNK = 256;
  std::vector<std::unique_ptr<Sample[]>> chunks_;
  Sample *free_ = nullptr;
};

// Instance records, their handles, the key index and the live list.
class InstanceTable {
 public:
  InstanceTable() = default;
  InstanceTable(const InstanceTable &) = delete;
  InstanceTable &operator=(const InstanceTable &) = delete;

  // A new live instance at the end of the live list, entered in the key index
  // when `key_hash` is given; fields other than the serial, slot and links
  // are the caller's. Null when memory is short or every slot is taken.
  Instance *create(const rtps_KeyHash key_hash);
  // Take the instance out of the index and the live list and free its slot
  // (its samples and key sample are the caller's to release first).
  void destroy(Instance *inst);

  Instance *find(const rtps_KeyHash key_hash) const;
  Instance *find(int64_t handle) const;
  Instance *first() const { return live_head_; }
  uint32_t live() const { return live_count_; }

  // The instances holding samples, in no order: a cache of many instances
  // of which few hold samples is pulled and looked at through them alone,
  // not by walking every instance. Call note_count after an instance's
  // sample count changed; it enters the list or leaves it.
  void note_count(Instance *inst);
  Instance *first_held() const { return held_head_; }
  uint32_t held() const { return held_count_; }

 private:
  static constexpr size_t CHUNK = 64;
  Instance *slot(uint32_t index) const { return &chunks_[index / CHUNK][index % CHUNK]; }
  bool grow_slots();
  bool index_insert(Instance *inst);
  void index_remove(const Instance *inst);
  bool index_grow();
  void leave_held(Instance *inst);
  size_t index_probe(const uint8_t *key) const;

  std::vector<std::unique_ptr<Instance[]>> chunks_;
  uint32_t slot_count_ = 0;
  Instance *free_ = nullptr;
  uint64_t next_serial_ = 1;
  Instance *live_head_ = nullptr;
  Instance *live_tail_ = nullptr;
  uint32_t live_count_ = 0;
  Instance *held_head_ = nullptr;
  uint32_t held_count_ = 0;
  // Open addressing with linear probing over a power-of-two table, at most
  // half full; removal shifts the cluster back, so there are no tombstones.
  std::vector<Instance *> index_;
  uint32_t indexed_ = 0;
};

}  // namespace korvo::rhc
