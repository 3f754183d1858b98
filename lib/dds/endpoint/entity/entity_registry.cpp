// The live-entity set: shards of address -> class id.
#include "entity_registry.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace {

constexpr size_t SHARD_COUNT = 16;

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<const void *, uint8_t> live;  // guarded by lock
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
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool EntityRegistry_remove(const void *entity) {
  if (entity == nullptr) return false;
  Shard &s = shard_of(entity);
  std::unique_lock<std::shared_mutex> guard(s.lock);
  return s.live.erase(entity) != 0;
}

bool EntityRegistry_live(const void *entity, uint8_t class_id) {
  if (entity == nullptr) return false;
  Shard &s = shard_of(entity);
  std::shared_lock<std::shared_mutex> guard(s.lock);
  const auto it = s.live.find(entity);
  return it != s.live.end() && it->second == class_id;
}
