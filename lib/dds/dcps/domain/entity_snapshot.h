// The entries of an entity table taken out under the table's lock, so that
// the application can be called back on each of them with no lock held.
//
// Ownership and threading:
// - Each entry keeps one reference, taken under the table's lock and dropped
//   with the snapshot, so a record stays readable while the walk is on even
//   when a callback deleted its entity.
// - The walk hands an entry out only while its table still lists it (the
//   `listed` check takes the table's lock for a moment, never across the
//   callback): an entity a callback deleted is skipped, one a callback
//   created is not part of the walk. An entity another thread deletes
//   during its own callback stays readable until the callback returns.
#pragma once

#include <vector>

#include "entity.h"

namespace korvo::dcps {

template <typename T>
class EntitySnapshot {
 public:
  EntitySnapshot() = default;
  ~EntitySnapshot() {
    for (T *entity : entries_) release_entity(entity);
  }
  EntitySnapshot(const EntitySnapshot &) = delete;
  EntitySnapshot &operator=(const EntitySnapshot &) = delete;

  // Under the table's lock: keep `entity` with a reference, unless it is
  // being destroyed already. May throw std::bad_alloc (before the count is
  // taken, so nothing leaks).
  void keep(T *entity) {
    if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.empty() ? 8 : 2 * entries_.size());
    if (acquire_entity(entity) != nullptr) entries_.push_back(entity);
  }

  // fn(entity) for each kept entity, in table order, that listed(entity)
  // still finds, until fn answers false: false then, else true.
  template <typename Listed, typename Fn>
  bool each(Listed &&listed, Fn &&fn) const {
    for (T *entity : entries_)
      if (listed(entity) && !fn(entity)) return false;
    return true;
  }

 private:
  std::vector<T *> entries_;
};

}  // namespace korvo::dcps
