// The live-entity set: shards of address -> class id.
#include "entity_registry.h"

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr size_t SHARD_COUNT = 16;
// Removed addresses remembered per shard; the oldest are forgotten first, so
// an application that creates and deletes entities forever stays bounded.
constexpr size_t DEAD_PER_SHARD = 256;

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<const void *, uint8_t> live;  // guarded by lock
  std::unordered_set<const void *> dead;           // guarded by lock
  std::deque<const void *> dead_order;             // guarded by lock; oldest first
};

// Built on first use and never destroyed: entities may still be deleted by
// the library's unload, after static destructors have begun.
std::array<Shard, SHARD_COUNT> &shards() {
  static auto *all = new std::array<Shard, SHARD_COUNT>;
  return *all;
}

Shard &shard_of(const void *entity) {
  // Records are at least 16-byte aligned: the low bits say nothing.
  const auto bits = reinterpret_cast<uintptr_t>(entity) >> 4;
  return shards()[(bits ^ (bits >> 8)) % SHARD_COUNT];
}

}  // namespace

bool EntityRegistry_add(const void *entity, uint8_t class_id) {
  if (entity == nullptr) return false;
  Shard &s = shard_of(entity);
  try {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    s.live[entity] = class_id;
    s.dead.erase(entity);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool EntityRegistry_remove(const void *entity) {
  if (entity == nullptr) return false;
  Shard &s = shard_of(entity);
  std::unique_lock<std::shared_mutex> guard(s.lock);
  if (s.live.erase(entity) == 0) return false;
  try {
    if (s.dead.insert(entity).second) s.dead_order.push_back(entity);
    while (s.dead_order.size() > DEAD_PER_SHARD) {
      s.dead.erase(s.dead_order.front());
      s.dead_order.pop_front();
    }
  } catch (const std::bad_alloc &) {
    // Memory is short: the address just goes unremembered.
  }
  return true;
}

bool EntityRegistry_live(const void *entity, uint8_t class_id) {
  if (entity == nullptr) return false;
  Shard &s = shard_of(entity);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  const auto it = s.live.find(entity);
  return it != s.live.end() && it->second == class_id;
}

bool EntityRegistry_deleted(const void *entity) {
  if (entity == nullptr) return false;
  Shard &s = shard_of(entity);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  return s.dead.find(entity) != s.dead.end();
}

void EntityRegistry_forget(const void *entity) {
  if (entity == nullptr) return;
  Shard &s = shard_of(entity);
  std::unique_lock<std::shared_mutex> guard(s.lock);
  s.dead.erase(entity);
}
