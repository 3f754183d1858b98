// Pools, handles and the key index of the reader history cache.
#include "rhc_table_internal.h"

#include <cstring>
#include <new>

namespace korvo::rhc {

namespace {

// Key hashes are MD5 digests or keys copied as they are (often mostly zero):
// mix all 16 bytes so either spreads over the table.
uint64_t key_hash_mix(const uint8_t *key) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, key, 8);
  std::memcpy(&b, key + 8, 8);
  uint64_t x = a ^ (b * 0x9E3779B97F4A7C15ULL) ^ (b >> 29);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// A new zeroed chunk of `n` records kept in `chunks`, or null when memory is
// short.
template <typename T>
T *add_chunk(std::vector<std::unique_ptr<T[]>> &chunks, size_t n) {
  std::unique_ptr<T[]> chunk(new (std::nothrow) T[n]());
  if (chunk == nullptr) return nullptr;
  try {
    chunks.push_back(std::move(chunk));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return chunks.back().get();
}

}  // namespace

Sample *SamplePool::get() {
  if (free_ == nullptr) {
    Sample *nodes = add_chunk(chunks_, CHUNK);
    if (nodes == nullptr) return nullptr;
    for (size_t i = 0; i < CHUNK; ++i) put(&nodes[i]);
  }
  Sample *node = free_;
  free_ = node->next;
  // The next node was most likely given back by the application's take on
  // another core: ask for its line now, so that the next sample's get and
  // fill do not wait for it.
  if (free_ != nullptr) __builtin_prefetch(free_, 1, 3);
  return node;
}

void SamplePool::put(Sample *node) {
  node->record = nullptr;
  node->next = free_;
  free_ = node;
}

bool InstanceTable::grow_slots() {
  if (slot_count_ >= MAX_SLOTS) return false;
  Instance *nodes = add_chunk(chunks_, CHUNK);
  if (nodes == nullptr) return false;
  // Hand the new slots out lowest first.
  for (size_t i = CHUNK; i-- > 0;) {
    nodes[i].slot = slot_count_ + uint32_t(i);
    nodes[i].next_free = free_;
    free_ = &nodes[i];
  }
  slot_count_ += uint32_t(CHUNK);
  return true;
}

Instance *InstanceTable::create(const rtps_KeyHash key_hash) {
  if (free_ == nullptr && !grow_slots()) return nullptr;
  Instance *inst = free_;
  if (inst->slot >= MAX_SLOTS) return nullptr;
  if (key_hash != nullptr) {
    std::memcpy(inst->key_hash, key_hash, sizeof(rtps_KeyHash));
    if (!index_insert(inst)) return nullptr;
  } else {
    std::memset(inst->key_hash, 0, sizeof(rtps_KeyHash));
  }
  free_ = inst->next_free;
  inst->next_free = nullptr;
  inst->serial = next_serial_++;
  inst->prev_held = inst->next_held = nullptr;
  inst->in_held = false;
  inst->prev_live = live_tail_;
  inst->next_live = nullptr;
  (live_tail_ != nullptr ? live_tail_->next_live : live_head_) = inst;
  live_tail_ = inst;
  ++live_count_;
  return inst;
}

void InstanceTable::note_count(Instance *inst) {
  if (inst->count == 0) {
    leave_held(inst);
    return;
  }
  if (inst->in_held) return;
  inst->prev_held = nullptr;
  inst->next_held = held_head_;
  if (held_head_ != nullptr) held_head_->prev_held = inst;
  held_head_ = inst;
  inst->in_held = true;
  ++held_count_;
}

void InstanceTable::leave_held(Instance *inst) {
  if (!inst->in_held) return;
  (inst->prev_held != nullptr ? inst->prev_held->next_held : held_head_) = inst->next_held;
  if (inst->next_held != nullptr) inst->next_held->prev_held = inst->prev_held;
  inst->prev_held = inst->next_held = nullptr;
  inst->in_held = false;
  --held_count_;
}

void InstanceTable::destroy(Instance *inst) {
  leave_held(inst);
  if (!index_.empty() && find(inst->key_hash) == inst) index_remove(inst);
  (inst->prev_live != nullptr ? inst->prev_live->next_live : live_head_) = inst->next_live;
  (inst->next_live != nullptr ? inst->next_live->prev_live : live_tail_) = inst->prev_live;
  inst->prev_live = inst->next_live = nullptr;
  inst->serial = 0;
  inst->next_free = free_;
  free_ = inst;
  --live_count_;
}

Instance *InstanceTable::find(int64_t handle) const {
  if (handle <= 0) return nullptr;
  const uint64_t h = uint64_t(handle);
  const uint64_t low = h & MAX_SLOTS;
  if (low == 0 || low > slot_count_) return nullptr;
  Instance *inst = slot(uint32_t(low - 1));
  return inst->serial != 0 && inst->serial == (h >> SLOT_BITS) ? inst : nullptr;
}

size_t InstanceTable::index_probe(const uint8_t *key) const {
  const size_t mask = index_.size() - 1;
  size_t i = key_hash_mix(key) & mask;
  while (index_[i] != nullptr && std::memcmp(index_[i]->key_hash, key, sizeof(rtps_KeyHash)) != 0) i = (i + 1) & mask;
  return i;
}

Instance *InstanceTable::find(const rtps_KeyHash key_hash) const {
  if (index_.empty()) return nullptr;
  return index_[index_probe(key_hash)];
}

bool InstanceTable::index_grow() {
  std::vector<Instance *> bigger;
  try {
    bigger.assign(index_.empty() ? 16 : index_.size() * 2, nullptr);
  } catch (const std::bad_alloc &) {
    return false;
  }
  bigger.swap(index_);
  for (Instance *inst : bigger) {
    if (inst != nullptr) index_[index_probe(inst->key_hash)] = inst;
  }
  return true;
}

bool InstanceTable::index_insert(Instance *inst) {
  if ((indexed_ + 1) * 2 > index_.size() && !index_grow()) return false;
  index_[index_probe(inst->key_hash)] = inst;
  ++indexed_;
  return true;
}

void InstanceTable::index_remove(const Instance *inst) {
  const size_t mask = index_.size() - 1;
  size_t hole = index_probe(inst->key_hash);
  index_[hole] = nullptr;
  --indexed_;
  // Move back every later entry of the cluster whose home is not between the
  // hole and its place, so probing never stops early at the hole.
  for (size_t i = (hole + 1) & mask; index_[i] != nullptr; i = (i + 1) & mask) {
    const size_t home = key_hash_mix(index_[i]->key_hash) & mask;
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    index_[hole] = index_[i];
    index_[i] = nullptr;
    hole = i;
  }
}

}  // namespace korvo::rhc
