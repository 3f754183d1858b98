// The sample store of the instance table: buffers attach and withdraw their
// oldest samples into it under the history and resource limits, exclusive
// ownership picks which buffer's samples an instance keeps, and pull reads
// or takes them back with their sample, view and instance states. Writers
// make their tables with the store off; for them only the registry acts.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "history_log_internal.h"
#include "instance.h"
#include "instance_store_internal.h"
#include "rtps_time.h"

namespace {

constexpr uint64_t NOT_PENDING = UINT64_MAX;
constexpr uint32_t COLLECT_MAX = 256;
constexpr uint32_t FIRST_BUFFER_TABLE = 8;

// The buffer-table entry of b, 0 when it is not attached.
uint32_t entry_of(const InstanceDriver *d, const Buffer *b) {
  if (b == nullptr) return 0;
  for (uint32_t e = d->buffers_low; e < d->buffers_high; ++e)
    if (d->buffers[e].buffer == b) return e;
  return 0;
}

bool holds(const Instance *i, const Buffer *b) {
  return Instance_written_by(i, b);
}

// The writer GUID's entity id as a number: the GUIDs then compare as their
// bytes with the entity id in network byte order.
uint32_t entity_id_of(const Buffer *b) {
  uint32_t id;
  std::memcpy(&id, b->writer_guid + 12, 4);
  return id;
}

// Whether entry a should own an instance rather than entry b: the higher
// strength, then the lower writer GUID.
bool beats(const InstanceDriver *d, uint32_t a, uint32_t b) {
  if (b == 0) return true;
  const StoreBuffer &x = d->buffers[a];
  const StoreBuffer &y = d->buffers[b];
  if (x.strength != y.strength) return x.strength > y.strength;
  const int prefix = std::memcmp(x.buffer->writer_guid, y.buffer->writer_guid, 12);
  if (prefix != 0) return prefix < 0;
  return entity_id_of(x.buffer) < entity_id_of(y.buffer);
}

// Entries that may own: attached and alive.
bool eligible(const InstanceDriver *d, uint32_t e) {
  return e != 0 && d->buffers[e].buffer != nullptr && d->buffers[e].alive;
}

void recompute_owner(InstanceDriver *d, Instance *i) {
  uint32_t owner = 0;
  for (uint32_t e = d->buffers_low; e < d->buffers_high; ++e)
    if (eligible(d, e) && holds(i, d->buffers[e].buffer) && beats(d, e, owner)) owner = e;
  i->owner = owner;
}

// The used range and the entry pending longest, after the table changed.
void recompute_range(InstanceDriver *d) {
  uint32_t low = uint32_t(d->buffers.size());
  uint32_t high = 1;
  uint32_t longest = 0;
  for (uint32_t e = 1; e < d->buffers.size(); ++e) {
    const StoreBuffer &entry = d->buffers[e];
    if (entry.buffer == nullptr) continue;
    low = std::min(low, e);
    high = e + 1;
    if (entry.pending_since != NOT_PENDING && (longest == 0 || entry.pending_since < d->buffers[longest].pending_since))
      longest = e;
  }
  d->buffers_low = std::min(low, high);
  d->buffers_high = high;
  d->longest_pending = longest;
}

void log_not_attached(const Buffer *b) {
  const uint8_t *g = b->writer_guid;
  const uint32_t id = entity_id_of(b);
  HISTORY_LOG(GLOG_LEVEL_DEBUG,
              "InstanceDriver Buffer(%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x) is not "
              "attached",
              g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], (id >> 24) & 0xff,
              (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
}

Instance *find_key(InstanceDriver *d, const uint8_t key_hash[16]) {
  return InstanceTable_find_key(d, key_hash);
}

// Take one stored sample out of both lists; the caller has its count.
Data *unlink(InstanceDriver *d, StoredSample *s) {
  d->stored.erase(s);
  s->instance->stored.erase(s);
  Data *data = s->data;
  delete s;
  return data;
}

// The instance a sample goes to (registered when new), or null after the
// log line when it cannot be had.
Instance *instance_for(InstanceDriver *d, Buffer *from, Data *sample) {
  if (!d->keyed) {
    Instance *i = &d->keyless;
    if (from != nullptr && !holds(i, from)) {
      try {
        i->writers.push_back(from);
      } catch (...) {
        return nullptr;
      }
      if (d->exclusive) InstanceStore_offer(d, i, from);
    }
    return i;
  }
  const uint8_t *key = sample->sample.key_hash;
  if (find_key(d, key) == nullptr) {
    Data *key_sample = Data_clone(sample);
    if (key_sample == nullptr) {
      HISTORY_LOG(GLOG_LEVEL_ERROR, "InstanceDriver out of memory: cannot allocate clone_data");
      return nullptr;
    }
    if (InstanceDriver_register(d, key, from, key_sample) == 0) Data_free(key_sample);
  } else if (Data_has_data(sample)) {
    (void)InstanceDriver_update(d, key, from);
  }
  Instance *i = find_key(d, key);
  if (i == nullptr) {
    char text[33];
    for (int n = 0; n < 16; ++n) std::snprintf(text + 2 * n, 3, "%02x", key[n]);
    HISTORY_LOG(GLOG_LEVEL_DEBUG, "InstanceDriver Cannot get InstanceSet by keyhash(%s)", text);
  }
  return i;
}

// Make room under the history and resource limits: KEEP_ALL refuses,
// KEEP_LAST gives up the instance's (or the table's) oldest sample.
bool make_room(InstanceDriver *d, Instance *i) {
  const bool keep_all = d->history_kind == dds_KEEP_ALL_HISTORY_QOS;
  StoredSamples *from = nullptr;
  if (d->keyed && i->stored.size() >= d->size_per_instance)
    from = &i->stored;
  else if (d->stored.size() >= d->max_samples)
    from = &d->stored;
  if (from == nullptr) return true;
  if (keep_all || from->empty()) return false;
  Data_free(unlink(d, *from->begin()));
  return true;
}

bool push(InstanceDriver *d, Buffer *from, Data *sample) {
  if (!d->storable) return false;
  Instance *i = instance_for(d, from, sample);
  if (i == nullptr || !make_room(d, i)) return false;
  auto *s = new (std::nothrow) StoredSample{sample, from, i, d->stored_order};
  if (s == nullptr) return false;
  try {
    d->stored.insert(s);
    try {
      i->stored.insert(s);
    } catch (...) {
      d->stored.erase(s);
      throw;
    }
  } catch (...) {
    delete s;
    return false;
  }
  ++d->stored_order;
  const uint64_t now = rtps_time();
  i->last_pushed_time = now;
  d->last_pushed_time.store(now, std::memory_order_relaxed);
  return true;
}

bool init_state_and_push(InstanceDriver *d, Buffer *from, Data *sample) {
  sample->sample.sample_state = DATA_SAMPLE_NOT_READ;
  sample->sample.view_state = INSTANCE_ANY_STATE;
  sample->sample.instance_state = INSTANCE_ANY_STATE;
  return push(d, from, sample);
}

// Buffer_collect's callback: 1 stored, 0 not wanted, -1 stop.
int collect(Buffer *b, Data *sample, void *arg) {
  auto *d = static_cast<InstanceDriver *>(arg);
  if (sample == nullptr || Buffer_entry_kind(sample) != BUFFER_ENTRY_SAMPLE) return 0;
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  Instance *known = d->keyed ? find_key(d, sample->sample.key_hash) : &d->keyless;
  if (known != nullptr && d->minimum_separation != 0 && known->last_pushed_time != 0 &&
      sample->source_timestamp < known->last_pushed_time + d->minimum_separation)
    return 0;
  if (d->exclusive && known != nullptr) {
    // A first write offers b the instance before ownership decides, so a
    // stronger writer takes it over from its first sample on.
    if (!holds(known, b)) {
      if (d->keyed)
        (void)InstanceDriver_update(d, sample->sample.key_hash, b);
      else if (instance_for(d, b, sample) == nullptr)
        return -1;
    }
    if (known->owner != 0 && d->buffers[known->owner].buffer != b) return 0;
  }
  return init_state_and_push(d, b, sample) ? 1 : -1;
}

// Change b's buffer-table entry and recompute the owners; false after the
// level-1 line when b is not attached.
template <typename Change>
bool change_entry(InstanceDriver *d, Buffer *b, Change &&change) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const uint32_t e = entry_of(d, b);
  if (e == 0) {
    if (b != nullptr) log_not_attached(b);
    return false;
  }
  change(d->buffers[e]);
  InstanceStore_recompute_owners(d);
  return true;
}

}  // namespace

bool StoredBefore::operator()(const StoredSample *a, const StoredSample *b) const {
  if (a->data->source_timestamp != b->data->source_timestamp)
    return a->data->source_timestamp < b->data->source_timestamp;
  return a->order < b->order;
}

bool InstanceStore_init(InstanceDriver *d) {
  try {
    d->buffers.assign(FIRST_BUFFER_TABLE, StoreBuffer{nullptr, 0, NOT_PENDING, false});
  } catch (...) {
    return false;
  }
  d->buffers[0].strength = -1;  // the placeholder: never attached, never owns
  d->buffers_low = 1;
  d->buffers_high = 1;
  d->longest_pending = 0;
  d->keyless.handle = 0;
  d->keyless.view_state = DATA_VIEW_NEW;
  d->keyless.instance_state = DATA_INSTANCE_ALIVE;
  d->keyless.key_sample = nullptr;
  d->keyless.owner = 0;
  d->stored_order = 0;
  return true;
}

void InstanceStore_forget(InstanceDriver *d, Instance *i) {
  while (!i->stored.empty()) Data_free(unlink(d, *i->stored.begin()));
}

// A table without the store (a writer's) has no buffer to own anything: its
// registrations and unregistrations cost nothing here.
void InstanceStore_offer(InstanceDriver *d, Instance *i, Buffer *b) {
  if (!d->storable) return;
  const uint32_t e = entry_of(d, b);
  if (eligible(d, e) && beats(d, e, i->owner)) i->owner = e;
}

void InstanceStore_recompute_owners(InstanceDriver *d) {
  if (!d->storable) return;
  for (auto &entry : d->by_handle) recompute_owner(d, entry.second);
  if (!d->keyed) recompute_owner(d, &d->keyless);
}

bool InstanceDriver_attach(InstanceDriver *d, Buffer *b, int32_t strength) {
  if (b == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  if (!d->storable || entry_of(d, b) != 0) return false;
  uint32_t e = 1;
  while (e < d->buffers.size() && d->buffers[e].buffer != nullptr) ++e;
  if (e == d->buffers.size()) {
    try {
      d->buffers.resize(d->buffers.size() * 2, StoreBuffer{nullptr, 0, NOT_PENDING, false});
    } catch (...) {
      return false;
    }
  }
  d->buffers[e] = StoreBuffer{b, strength, NOT_PENDING, true};
  b->id = e;
  recompute_range(d);
  InstanceStore_recompute_owners(d);
  return true;
}

void InstanceDriver_detach(InstanceDriver *d, Buffer *b) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const uint32_t e = entry_of(d, b);
  if (e == 0) return;
  d->buffers[e] = StoreBuffer{nullptr, 0, NOT_PENDING, false};
  for (StoredSample *s : d->stored)
    if (s->buffer == b) s->buffer = nullptr;
  recompute_range(d);
  InstanceStore_recompute_owners(d);
}

uint32_t InstanceDriver_withdraw(InstanceDriver *d, Buffer *b, uint64_t now) {
  {
    std::lock_guard<std::recursive_mutex> lock(d->mutex);
    if (b == nullptr || entry_of(d, b) == 0) return 0;
  }
  const bool empty = Buffer_held(b) == 0;
  // Walked under b's mutex, the callback taking the table's inside it.
  const uint32_t taken = empty ? 0 : Buffer_collect(b, collect, d, COLLECT_MAX);
  const bool still_held = !empty && Buffer_held(b) != 0;
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const uint32_t e = entry_of(d, b);
  if (e == 0) return taken;
  StoreBuffer &entry = d->buffers[e];
  if (empty || (taken > 0 && !still_held))
    entry.pending_since = NOT_PENDING;
  else if (taken > 0)
    entry.pending_since = now;
  else
    entry.pending_since = std::min(entry.pending_since, now);
  recompute_range(d);
  return taken;
}

int64_t InstanceDriver_available(InstanceDriver *d, Buffer *b) {
  if (b == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const int64_t headroom = int64_t(d->max_samples) - int64_t(d->stored.size());
  if (!d->keyed || headroom <= 0) return headroom;
  int64_t room = 0;
  for (auto &entry : d->by_handle) {
    const Instance *i = entry.second;
    if (!holds(i, b)) continue;
    const int64_t left = int64_t(d->size_per_instance) - int64_t(i->stored.size());
    if (left > 0) room += left;
  }
  return room;
}

bool InstanceDriver_init_state_and_push(InstanceDriver *d, Buffer *from, Data *sample) {
  if (sample == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return init_state_and_push(d, from, sample);
}

uint32_t InstanceDriver_pull(InstanceDriver *d, uint64_t h, Data **out, uint32_t max, uint32_t sample_state,
                             uint32_t view_state, uint32_t instance_state, bool take, bool quiet) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const StoredSamples *walk = &d->stored;
  if (h != 0) {
    auto it = d->by_handle.find(h);
    if (it == d->by_handle.end()) return 0;
    walk = &it->second->stored;
  }
  auto matches = [](uint32_t wanted, uint32_t state) { return wanted == INSTANCE_ANY_STATE || wanted == state; };
  // Chosen first, then handed out: a take changes the lists walked.
  std::vector<StoredSample *> chosen;
  for (StoredSample *s : *walk) {
    if (chosen.size() >= max) break;
    if (matches(sample_state, s->data->sample.sample_state) && matches(view_state, s->instance->view_state) &&
        matches(instance_state, s->instance->instance_state))
      chosen.push_back(s);
  }
  uint32_t count = 0;
  for (StoredSample *s : chosen) {
    Instance *i = s->instance;
    Data *data = s->data;
    if (take) {
      (void)unlink(d, s);
    } else if (Data_acquire(data) == nullptr) {
      HISTORY_LOG(GLOG_LEVEL_ERROR, "InstanceDriver Failed to increase data ref count");
      break;
    }
    if (take || !quiet) {
      if (data->sample.sample_state == DATA_SAMPLE_NOT_READ) data->sample.sample_state = DATA_SAMPLE_READ;
      data->sample.view_state = i->view_state;
      if (i->view_state == DATA_VIEW_NEW) i->view_state = DATA_VIEW_NOT_NEW;
      data->sample.instance_state = i->instance_state;
      data->sample.sample_rank = int32_t(i->stored.size());
    }
    out[count++] = data;
  }
  return count;
}

uint64_t InstanceDriver_stored(InstanceDriver *d) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return d->stored.size();
}

Buffer *InstanceDriver_owner(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const Instance *i = &d->keyless;
  if (h != 0) {
    auto it = d->by_handle.find(h);
    if (it == d->by_handle.end()) return nullptr;
    i = it->second;
  }
  return i->owner != 0 ? d->buffers[i->owner].buffer : nullptr;
}

bool InstanceDriver_update_ownership_by_strength(InstanceDriver *d, Buffer *b, int32_t strength) {
  return change_entry(d, b, [strength](StoreBuffer &entry) { entry.strength = strength; });
}

bool InstanceDriver_update_ownership_by_liveliness(InstanceDriver *d, Buffer *b, bool alive) {
  return change_entry(d, b, [alive](StoreBuffer &entry) { entry.alive = alive; });
}
