// The writer instance table: registration, dispose, unregister, purge of
// withdrawn instances and the offered-deadline check.
#include "instance.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "history_log_internal.h"
#include "instance_store_internal.h"
#include "rtps_time.h"

namespace {

// Stored in place of a negative limit, so later comparisons can treat every limit as a plain
// unsigned count.
constexpr uint32_t UNLIMITED_AS = 65536;
// Handles start well above 0 because 0 is the failure answer of register, update and the lookups,
// and the end marker of InstanceDriver_get_next_handle.
constexpr uint64_t FIRST_HANDLE = 100;

// Maps a QoS limit to its stored form: -1 becomes 65536, while 0 and positive values pass through
// unchanged.
uint32_t limit(int32_t value) {
  return value < 0 ? UNLIMITED_AS : static_cast<uint32_t>(value);
}

// The parameter decays to a pointer, so the copy is sized by k.bytes; the caller must supply 16
// readable bytes.
InstanceKey key_of(const uint8_t key_hash[16]) {
  InstanceKey k;
  std::memcpy(k.bytes, key_hash, sizeof k.bytes);
  return k;
}

Instance *find_key(InstanceDriver *d, const uint8_t key_hash[16]) {
  return InstanceTable_find_key(d, key_hash);
}

// An unknown handle, 0 included, gives null. Call with the table's mutex held: the pointer is only
// good while nobody can purge the record.
Instance *find_handle(InstanceDriver *d, uint64_t h) {
  auto it = d->by_handle.find(h);
  return it == d->by_handle.end() ? nullptr : it->second;
}

bool holds(const Instance *i, const Buffer *b) {
  return Instance_written_by(i, b);
}

// Releases the record alone. The caller must take it out of both maps and the withdrawn list, or
// drop those as a whole, because they would otherwise keep a dangling pointer. The store lets go
// first, while the record can still be read.
void free_instance(InstanceDriver *d, Instance *i) {
  InstanceStore_forget(d, i);
  Data_free(i->key_sample);
  delete i;
}

// Walks the links rather than the records, so removing the head needs no special case: link then
// points at withdrawn_head itself. A target that is not on the list leaves everything unchanged.
void unlink_withdrawn(InstanceDriver *d, Instance *target) {
  for (Instance **link = &d->withdrawn_head; *link != nullptr; link = &(*link)->next_withdrawn) {
    if (*link == target) {
      *link = target->next_withdrawn;
      target->next_withdrawn = nullptr;
      target->withdrawn = false;
      return;
    }
  }
}

// Removes one instance completely. The list and both maps are cleaned before the free, since they
// are searched through fields of the record.
void erase(InstanceDriver *d, Instance *i) {
  if (i->withdrawn) unlink_withdrawn(d, i);
  d->by_key.erase(i->key_hash);
  d->by_handle.erase(i->handle);
  free_instance(d, i);
}

// True only on a real transition, so a repeated dispose answers false. Writers and the withdrawn
// list are left alone: a disposed instance is still registered until its writers leave.
bool dispose(Instance *i) {
  if (i == nullptr || i->instance_state == DATA_INSTANCE_NOT_ALIVE_DISPOSED) return false;
  i->instance_state = DATA_INSTANCE_NOT_ALIVE_DISPOSED;
  return true;
}

// Shared by all unregister entry points; the caller holds the table's mutex. With writers {a, b},
// removing a returns 0 and changes neither state nor list; removing b then empties the set and
// withdraws the instance. A further call for b returns -1.
int unregister(InstanceDriver *d, Instance *i, Buffer *b) {
  if (i == nullptr) return -1;
  auto it = std::find(i->writers.begin(), i->writers.end(), b);
  if (it == i->writers.end()) return -1;
  i->writers.erase(it);
  // Runs after b has left the writer set, so the recomputation sees the remaining writers.
  if (d->exclusive) InstanceStore_recompute_owners(d);
  if (!i->writers.empty()) return 0;
  // Disposed-then-unregistered is the common pattern: the instance stays
  // disposed and is withdrawn like an unregistered one.
  if (i->instance_state == DATA_INSTANCE_ALIVE) i->instance_state = DATA_INSTANCE_NOT_ALIVE_NO_WRITERS;
  // Linking a record that is already on the list would turn the list into a loop, and the purge
  // walk would not end.
  if (!i->withdrawn) {
    i->withdrawn = true;
    i->next_withdrawn = d->withdrawn_head;
    d->withdrawn_head = i;
  }
  return 0;
}

// Saturating a + b.
uint64_t add_sat(uint64_t a, uint64_t b) {
  // Comparing against the remaining headroom detects the overflow without performing it.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The next due time of a clock last written at t, and whether a period
// without a write ended that was not counted yet. `counted` is the end of
// the last period counted: however often or early the check runs (a timer
// that fires ahead of time, a second timer after a QoS change), each missed
// period counts once.
uint64_t next_due(uint64_t t, uint64_t now, uint64_t period, uint64_t *counted, bool *overdue) {
  // A write stamped later than this clock reading counts as written now; otherwise the unsigned
  // subtraction below would wrap to a huge elapsed time.
  t = std::min(t, now);
  const uint64_t elapsed = now - t;
  // With t = 1000, period = 100 and now = 1150, one period has ended, at 1100. If counted was
  // lower, the check is overdue, counted becomes 1100 and the answer is 1200. A second check at
  // 1180 computes 1100 again, which is not above counted, so it reports nothing.
  const uint64_t periods = elapsed / period;
  const uint64_t ended = periods > UINT64_MAX / period ? UINT64_MAX : add_sat(t, period * periods);
  *overdue = elapsed > period && ended > *counted;
  if (*overdue) *counted = ended;
  // Tested before the multiplication below, which could wrap and yield a due time in the past.
  if (periods + 1 > UINT64_MAX / period) return UINT64_MAX;
  return add_sat(t, period * (periods + 1));
}

}  // namespace

bool InstanceKey::operator==(const InstanceKey &o) const {
  return std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

size_t InstanceKeyHash::operator()(const InstanceKey &k) const {
  // Key hashes are MD5 digests or zero-padded keys: fold both halves so that
  // short keys in the first bytes still spread.
  uint64_t a;
  uint64_t b;
  // Copied rather than cast, because the byte array need not be aligned for a 64-bit read.
  std::memcpy(&a, k.bytes, 8);
  std::memcpy(&b, k.bytes + 8, 8);
  // Multiplying b before the XOR keeps a key with two equal halves from cancelling to zero. When
  // the second half is all zero, the hash depends on a alone.
  const uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  // The low bits of a product depend only on the low bits of its factors, so the high bits are
  // folded down for tables that pick buckets from the low ones.
  return static_cast<size_t>(h ^ (h >> 31));
}

InstanceDriver *InstanceDriver_memory(const dds_ResourceLimitsQosPolicy *limits, const dds_HistoryQosPolicy *history,
                                      const dds_DestinationOrderQosPolicy *order,
                                      const dds_ReliabilityQosPolicy *reliability, bool keyed, bool exclusive,
                                      bool storable, const dds_Duration_t *minimum_separation) {
  // The parentheses matter: they zero the plain members first, and fields not assigned below, such
  // as deadline_counted, rely on that.
  auto *d = new (std::nothrow) InstanceDriver();
  if (d == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "InstanceDriver out of memory: Cannot create InstanceDriver");
    return nullptr;
  }
  d->keyed = keyed;
  d->storable = storable;
  d->minimum_separation = minimum_separation != nullptr ? rtps_dds_duration_to_time(minimum_separation) : 0;
  // No instance is registered yet, so a plain delete is enough here, without InstanceDriver_clear.
  if (!InstanceStore_init(d)) {
    delete d;
    HISTORY_LOG(GLOG_LEVEL_FATAL, "InstanceDriver out of memory: Cannot create InstanceDriver");
    return nullptr;
  }
  d->exclusive = exclusive;
  d->destination_order = static_cast<uint32_t>(order->kind);
  d->max_samples = limit(limits->max_samples);
  // Unlimited instances are not capped: the table holds what is registered
  // and purges what was withdrawn and acknowledged.
  d->max_instances = limits->max_instances < 0 ? UINT32_MAX : limit(limits->max_instances);
  d->max_samples_per_instance = limit(limits->max_samples_per_instance);
  d->history_kind = static_cast<uint32_t>(history->kind);
  d->depth = limit(history->depth);
  d->reliability_kind = static_cast<uint32_t>(reliability->kind);
  d->max_blocking_time = reliability->max_blocking_time;
  // The per-instance limit applies only when both kinds match; any other combination uses the
  // history depth. With depth 1 and a per-instance limit of 10, the result is 10 in the first case
  // and 1 otherwise.
  d->size_per_instance = d->reliability_kind == 2 && d->history_kind == 1 ? d->max_samples_per_instance : d->depth;
  d->withdrawn_head = nullptr;
  d->next_handle = FIRST_HANDLE;
  d->last_pushed_time.store(0, std::memory_order_relaxed);
  HISTORY_LOG(GLOG_LEVEL_VERBOSE,
              "InstanceDriver created with (max_samples[%d] max_samples_per_instance[%d] max_instances[%d] depth[%d])",
              static_cast<int>(d->max_samples), static_cast<int>(d->max_samples_per_instance),
              static_cast<int>(d->max_instances), static_cast<int>(d->depth));
  return d;
}

// Takes no lock itself. Both maps point at the same records, so only by_handle is walked; freeing
// through by_key too would free each record twice. next_handle is not reset, so handles given out
// afterwards do not repeat earlier ones.
void InstanceDriver_clear(InstanceDriver *d) {
  InstanceStore_forget(d, &d->keyless);
  for (auto &entry : d->by_handle) free_instance(d, entry.second);
  d->by_handle.clear();
  d->by_key.clear();
  // The list ran through the records just freed, so its head must be dropped with them.
  d->withdrawn_head = nullptr;
}

// Accepts null. The maps hold raw pointers, so the records must be freed before the table goes.
void InstanceDriver_destroy(InstanceDriver *d) {
  if (d == nullptr) return;
  InstanceDriver_clear(d);
  delete d;
}

bool InstanceDriver_has(InstanceDriver *d, const uint8_t key_hash[16]) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return find_key(d, key_hash) != nullptr;
}

// Also answers 0 when the key is already registered, even by another buffer; joining a known
// instance is the job of InstanceDriver_update. On every 0 the caller still owns key_sample.
uint64_t InstanceDriver_register(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b, Data *key_sample) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  if (d->by_handle.size() >= d->max_instances || find_key(d, key_hash) != nullptr) return 0;
  auto *i = new (std::nothrow) Instance();
  if (i == nullptr) return 0;
  try {
    i->key_hash = key_of(key_hash);
    i->handle = d->next_handle;
    i->writers.push_back(b);
    d->by_key.emplace(i->key_hash, i);
    // The two maps must agree: if the second insertion throws, the first is undone, or by_key
    // would point at the record deleted below.
    try {
      d->by_handle.emplace(i->handle, i);
    } catch (...) {
      d->by_key.erase(i->key_hash);
      throw;
    }
  } catch (...) {
    // A plain delete, because the record has not been offered to the store and does not hold the
    // key sample yet.
    delete i;
    return 0;
  }
  // Advanced only after both insertions succeeded, so a failed registration uses up no handle.
  ++d->next_handle;
  i->view_state = DATA_VIEW_NEW;
  i->instance_state = DATA_INSTANCE_ALIVE;
  // Ownership passes here, after the insertions that can throw.
  i->key_sample = key_sample;
  if (d->exclusive) InstanceStore_offer(d, i, b);
  return i->handle;
}

namespace {

// The common part of both update functions; the caller holds the mutex. It finds the instance,
// adds b to its writers if needed and revives it.
Instance *update_locked(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b) {
  Instance *i = find_key(d, key_hash);
  if (i == nullptr) return nullptr;
  if (!holds(i, b)) {
    try {
      // Done before any state changes, so running out of memory leaves the instance as it was; the
      // caller then answers 0, as for an unknown key.
      i->writers.push_back(b);
    } catch (...) {
      return nullptr;
    }
    // A write after unregister registers the writer again: the instance lives.
    if (i->instance_state != DATA_INSTANCE_ALIVE) {
      // Also reached when b joins an instance that another writer disposed but still holds.
      i->instance_state = DATA_INSTANCE_ALIVE;
      i->view_state = DATA_VIEW_NEW;
    }
    // A live instance left on the list would be freed by the next purge whose acknowledged number
    // reaches its last_seq.
    if (i->withdrawn) unlink_withdrawn(d, i);
    if (d->exclusive) InstanceStore_offer(d, i, b);
  } else if (i->instance_state == DATA_INSTANCE_NOT_ALIVE_DISPOSED) {
    // Only the disposed state needs handling here: NOT_ALIVE_NO_WRITERS is set when the writer set
    // is empty, which cannot be while b is in it.
    i->instance_state = DATA_INSTANCE_ALIVE;
    i->view_state = DATA_VIEW_NEW;
  }
  return i;
}

}  // namespace

uint64_t InstanceDriver_update(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  const Instance *i = update_locked(d, key_hash, b);
  return i == nullptr ? 0 : i->handle;
}

// For an unknown key neither clock moves, unlike InstanceDriver_update_last_pushed_time_at, which
// sets the table's clock whatever the handle.
uint64_t InstanceDriver_update_at(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b, uint64_t now) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  Instance *i = update_locked(d, key_hash, b);
  if (i == nullptr) return 0;
  d->last_pushed_time.store(now, std::memory_order_relaxed);
  i->last_pushed_time = now;
  return i->handle;
}

void InstanceDriver_update_last_pushed_time_at(InstanceDriver *d, uint64_t h, uint64_t now) {
  d->last_pushed_time.store(now, std::memory_order_relaxed);
  // Handle 0 names no instance, so a keyless write returns without taking the mutex.
  if (h == 0) return;
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  if (Instance *i = find_handle(d, h)) i->last_pushed_time = now;
}

void InstanceDriver_note_sample(Instance *i, uint64_t seq) {
  // The number never goes down, so noting samples out of order cannot make an instance purgeable
  // too early.
  i->last_seq = std::max(i->last_seq, seq);
}

uint64_t InstanceDriver_get_handle_by_keyhash(InstanceDriver *d, const uint8_t key_hash[16]) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  Instance *i = find_key(d, key_hash);
  return i == nullptr ? 0 : i->handle;
}

// An existence test: echoes h when it is registered, withdrawn instances included until they are
// purged.
uint64_t InstanceDriver_get_handle_by_handle(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return find_handle(d, h) == nullptr ? 0 : h;
}

// On false, out is left untouched.
bool InstanceDriver_copy_keyhash(InstanceDriver *d, uint64_t h, uint8_t out[16]) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  Instance *i = find_handle(d, h);
  if (i == nullptr) return false;
  std::memcpy(out, i->key_hash.bytes, sizeof i->key_hash.bytes);
  return true;
}

// The pointer is borrowed from the instance and outlives the lock taken here, so it must not be
// used once the instance may have been purged.
Data *InstanceDriver_get_data_by_handle(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  Instance *i = find_handle(d, h);
  return i == nullptr ? nullptr : i->key_sample;
}

bool InstanceDriver_dispose_by_handle(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return dispose(find_handle(d, h));
}

bool InstanceDriver_dispose_by_keyhash(InstanceDriver *d, const uint8_t key_hash[16]) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return dispose(find_key(d, key_hash));
}

int InstanceDriver_unregister_by_handle(InstanceDriver *d, uint64_t h, Buffer *b) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return unregister(d, find_handle(d, h), b);
}

int InstanceDriver_unregister_by_keyhash(InstanceDriver *d, const uint8_t key_hash[16], Buffer *b) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return unregister(d, find_key(d, key_hash), b);
}

void InstanceDriver_unregister_by_buffer(InstanceDriver *d, Buffer *b) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  // Instances b does not hold answer -1, which is ignored. The loop may run over the map because
  // unregister only links records into the withdrawn list and never erases them.
  for (auto &entry : d->by_handle) unregister(d, entry.second, b);
}

// Ignores unknown handles and ALIVE instances. Being withdrawn is not required: a disposed
// instance that still has writers is removed as well.
void InstanceDriver_purge_by_handle(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  Instance *i = find_handle(d, h);
  if (i != nullptr && i->instance_state != DATA_INSTANCE_ALIVE) erase(d, i);
}

Instance *InstanceDriver_entry(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return find_handle(d, h);
}

// Unlinks in place during a single walk. With withdrawn instances whose last_seq is 5 and 9, acked
// = 7 frees the first, keeps the second and answers 1. An instance for which no sample was noted
// has last_seq 0 and goes at the first purge.
uint32_t InstanceDriver_purge_acked(InstanceDriver *d, uint64_t acked, Buffer *history) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  uint32_t purged = 0;
  Instance **link = &d->withdrawn_head;
  while (*link != nullptr) {
    Instance *i = *link;
    if (i->last_seq <= acked) {
      *link = i->next_withdrawn;
      i->withdrawn = false;
      d->by_key.erase(i->key_hash);
      d->by_handle.erase(i->handle);
      // Must come before the free, because seqs is part of the record.
      if (history != nullptr) Buffer_forget_instance(history, &i->seqs);
      free_instance(d, i);
      ++purged;
    } else {
      // Advance only past a kept record; after a removal, link already leads to the successor.
      link = &i->next_withdrawn;
    }
  }
  return purged;
}

// Walks the table without holding an iterator: start at 0 and pass back each answer. With handles
// 100 and 102, 0 gives 100, 100 gives 102 and 102 gives 0. A handle purged in between still works:
// 101 gives 102.
uint64_t InstanceDriver_get_next_handle(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  auto it = d->by_handle.upper_bound(h);
  return it == d->by_handle.end() ? 0 : it->first;
}

// Counts withdrawn instances too until they are purged, the same number InstanceDriver_register
// compares with max_instances.
uint64_t InstanceDriver_count(InstanceDriver *d) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  return d->by_handle.size();
}

uint64_t InstanceDriver_check_deadline_at(InstanceDriver *d, uint64_t now, uint64_t period,
                                          InstanceDriver_deadline_fn callback, void *arg) {
  // No period (or an infinite one) has nothing to miss.
  if (period == 0 || period == RTPS_TIME_INFINITE) return 0;
  bool overdue = false;
  if (!d->keyed) {
    // The keyless check avoids the table's mutex. The callback runs with this non-recursive lock
    // held, so it must not start another deadline check on the same table.
    std::lock_guard<std::mutex> counting(d->deadline_mutex);
    const uint64_t due =
        next_due(d->last_pushed_time.load(std::memory_order_relaxed), now, period, &d->deadline_counted, &overdue);
    if (overdue && callback != nullptr) callback(0, arg);
    return due;
  }
  // Held across the callbacks. They may call back into the table from this thread, but must not
  // purge instances, as that could invalidate the iterator of this loop.
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  uint64_t earliest = 0;
  for (auto &entry : d->by_handle) {
    const uint64_t due =
        next_due(entry.second->last_pushed_time, now, period, &entry.second->deadline_counted, &overdue);
    if (overdue && callback != nullptr) callback(entry.first, arg);
    // 0 stands for nothing found yet, which no computed due time can equal since the period is at
    // least 1. Due times 1300 and 1250 give 1250; an empty table gives 0.
    if (earliest == 0 || due < earliest) earliest = due;
  }
  return earliest;
}

uint64_t InstanceDriver_check_deadline(InstanceDriver *d, uint64_t period, InstanceDriver_deadline_fn callback,
                                       void *arg) {
  // The clock is read once, so all instances are judged against the same moment.
  return InstanceDriver_check_deadline_at(d, rtps_time(), period, callback, arg);
}

// Holds the mutex until the last line is written, so the output is one consistent picture, but
// other users of the table wait for the file.
void InstanceDriver_dump(InstanceDriver *d, const char *prefix, FILE *file) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  std::fprintf(file, "\33[33mMemoryInstanceBuffer: \33[0m%s\n", prefix);
  std::fprintf(file, "  pointer: %p\n", static_cast<void *>(d));
  std::fprintf(file, "  resource limits: max_samples %u max_instances %u max_samples_per_instance %u\n", d->max_samples,
               d->max_instances, d->max_samples_per_instance);
  std::fprintf(file, "  history: %s depth %u\n", d->history_kind == 1 ? "keep_all" : "keep_last", d->depth);
  std::fprintf(file, "  storable: %d\n", d->storable ? 1 : 0);
  std::fprintf(file, "  instance count: %zu\n", d->by_handle.size());
  // Counts what the sample store holds, not the samples in the writer's history.
  std::fprintf(file, "  sample count: %zu\n", d->stored.size());
  std::fprintf(file, "  size_per_instance: %u\n", d->size_per_instance);
  std::fprintf(file, "%s\n", std::string(60, '-').c_str());
  std::fputs("HANDLE   | KEY                              | DATA\n", file);
  // Instances appear in ascending handle order, each followed by its stored samples, oldest first.
  // The 16 key bytes print as 32 hex digits, which fits the KEY column.
  for (auto &entry : d->by_handle) {
    std::fprintf(file, "%08ld | ", static_cast<long>(entry.first));
    for (uint8_t byte : entry.second->key_hash.bytes) std::fprintf(file, "%02x", byte);
    std::fputs(" | ( INSTANCE )\n", file);
    for (const StoredSample *stored : entry.second->stored)
      std::fprintf(file, "         | sample %-25llu | %p\n",
                   static_cast<unsigned long long>(stored->data->sample.sequence_number),
                   static_cast<void *>(stored->data));
  }
}
