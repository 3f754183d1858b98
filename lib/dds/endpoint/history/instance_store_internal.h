// What the instance table's registry and its sample store share: the
// lookups both make, and what the registry asks of the store. Each runs
// with the table's mutex held.
#pragma once

#include <algorithm>
#include <cstring>

#include "instance.h"

// The instance of a key hash, or null.
inline Instance *InstanceTable_find_key(InstanceDriver *d, const uint8_t key_hash[16]) {
  InstanceKey k;
  std::memcpy(k.bytes, key_hash, sizeof k.bytes);
  auto it = d->by_key.find(k);
  return it == d->by_key.end() ? nullptr : it->second;
}
// Whether b is in the instance's writer set.
inline bool Instance_written_by(const Instance *i, const Buffer *b) {
  return std::find(i->writers.begin(), i->writers.end(), b) != i->writers.end();
}

// The buffer table with its placeholder entry and the keyless instance;
// false when memory is short.
bool InstanceStore_init(InstanceDriver *d);
// Free the stored samples of instance i (and take them off the table's list).
void InstanceStore_forget(InstanceDriver *d, Instance *i);
// b registered or first wrote i: under exclusive ownership b owns i when it
// beats i's owner.
void InstanceStore_offer(InstanceDriver *d, Instance *i, Buffer *b);
// Every instance's owner again, after a change of the buffer table or of a
// writer set.
void InstanceStore_recompute_owners(InstanceDriver *d);
