// The reader history cache: accepting samples (filter, ownership, limits,
// instance state), handing them out by state masks, the deadline check and
// the purge of dead instances.
#include "rhc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <korvodds/glog.h>

#include "ref_core.h"
#include "rhc_table_internal.h"
#include "rtps_param_values.h"
#include "rtps_time.h"

#define RHC_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)

using korvo::rhc::Instance;
using korvo::rhc::Sample;

// The cache's sample count, kept in the cache's `held` so that it can be read
// without the lock; changed only under the lock, so plain loads and stores
// do.
class HeldCount {
 public:
  explicit HeldCount(std::atomic<uint32_t> &mirror) : mirror_(mirror) { set(0); }
  HeldCount(const HeldCount &) = delete;
  HeldCount &operator=(const HeldCount &) = delete;
  ~HeldCount() { set(0); }
  operator uint32_t() const { return mirror_.load(std::memory_order_relaxed); }
  HeldCount &operator++() { return set(*this + 1); }
  HeldCount &operator--() { return set(*this - 1); }
  HeldCount &operator-=(uint32_t n) { return set(*this - n); }

 private:
  HeldCount &set(uint32_t n) {
    mirror_.store(n, std::memory_order_relaxed);
    return *this;
  }
  std::atomic<uint32_t> &mirror_;
};

struct rhc_core {
  explicit rhc_core(std::atomic<uint32_t> &held) : sample_count(held) {}
  korvo::rhc::SamplePool samples;
  korvo::rhc::InstanceTable instances;
  Instance *single = nullptr;  // keyless caches: the one instance
  HeldCount sample_count;
  bool has_storage = false;
  rhc_storage storage{};
  // Set while the stored records are loaded (before the cache is shared):
  // they keep the sample and view states they were stored with.
  bool restoring = false;
  // Instances that missed their deadline, collected under the lock and
  // reported after it; its capacity is kept between checks.
  std::vector<rhc_handle> missed;
  // The held instances of a pull, sorted; its capacity is kept between pulls.
  std::vector<Instance *> pull_order;
  // A sample was refused for room since samples last left; `room` is set
  // when they then leave, and on_room runs for it after the lock.
  bool refused_for_room = false;
  bool room = false;
  // No held sample expires before this (lifespan); samples are swept out
  // only once it has passed, so a cache without lifespans never walks them.
  rtps_Time next_expiry = RTPS_TIME_INFINITE;
};

namespace {

// Status info bits of a sample's inline QoS.
constexpr uint32_t STATUS_DISPOSED = 0x1;
constexpr uint32_t STATUS_UNREGISTERED = 0x2;

using Lock = std::unique_lock<std::mutex>;

rtps_Time elapsed_since(rtps_Time now, rtps_Time then) {
  return now > then ? now - then : 0;
}

// Sums of times and durations stop at "never".
rtps_Time saturated_add(rtps_Time t, rtps_Time d) {
  return d >= RTPS_TIME_INFINITE - t ? RTPS_TIME_INFINITE : t + d;
}

// The GUID of a record's writer, entity id most significant byte first as on
// the wire, so that comparing bytes orders GUIDs as the protocol does.
void record_writer(const rhc *cache, const Data *record, rhc_writer *out) {
  out->id = record->sample.writer_proxy;
  std::memcpy(out->guid, record->source_prefix, sizeof(rtps_GuidPrefix));
  const uint32_t id = record->writer_id;
  out->guid[12] = uint8_t(id >> 24);
  out->guid[13] = uint8_t(id >> 16);
  out->guid[14] = uint8_t(id >> 8);
  out->guid[15] = uint8_t(id);
  // Only ownership needs the strength; a shared cache does not ask for it.
  out->strength = cache->exclusive && cache->hooks.writer_strength != nullptr
                      ? cache->hooks.writer_strength(cache->hooks.context, record->sample.writer_proxy)
                      : 0;
}

void clear_owner(Instance *inst) {
  inst->has_owner = false;
  inst->owner_strength = INT32_MIN;
  std::memset(inst->owner_guid, 0, sizeof(inst->owner_guid));
}

bool owned_by(const Instance *inst, const rhc_writer *writer) {
  return inst->has_owner && std::memcmp(inst->owner_guid, writer->guid, sizeof(inst->owner_guid)) == 0;
}

// Exclusive ownership: a stronger owner, or an equal one with a smaller GUID,
// keeps the instance.
bool ownership_refuses(const Instance *inst, const rhc_writer *writer) {
  if (!inst->has_owner) return false;
  if (writer->strength != inst->owner_strength) return writer->strength < inst->owner_strength;
  return std::memcmp(writer->guid, inst->owner_guid, sizeof(inst->owner_guid)) > 0;
}

bool remove_writer(Instance *inst, const void *id) {
  auto it = std::find(inst->writers.begin(), inst->writers.end(), id);
  if (it == inst->writers.end()) return false;
  *it = inst->writers.back();
  inst->writers.pop_back();
  return true;
}

bool has_writer(const Instance *inst, const void *id) {
  return std::find(inst->writers.begin(), inst->writers.end(), id) != inst->writers.end();
}

void storage_call(rhc_core *core, int32_t (*op)(void *, Data *), Data *record) {
  if (core->has_storage && op != nullptr) op(core->storage.self, record);
}

// A fresh instance record: no samples, no writers, no owner, ALIVE and NEW.
void instance_reset(Instance *inst) {
  inst->head = inst->tail = nullptr;
  inst->count = inst->not_read = 0;
  inst->writers.clear();
  inst->last_reception = inst->last_source = 0;
  inst->received = false;
  inst->deadline_due = RTPS_TIME_INFINITE;
  clear_owner(inst);
  inst->view_state = DATA_VIEW_NEW;
  inst->instance_state = DATA_INSTANCE_ALIVE;
  inst->key_sample = nullptr;
  inst->autopurge_armed = false;
  inst->purge_when_read = false;
  inst->lent = 0;
  inst->purge_on_return = false;
}

// Samples or an instance left the cache: a refusal for room waiting on it
// may be retried.
void note_room(rhc_core *core) {
  if (core->refused_for_room) {
    core->refused_for_room = false;
    core->room = true;
  }
}

// Under the lock: whether on_room is due (then cleared).
bool take_room(rhc_core *core) {
  if (core == nullptr || !core->room) return false;
  core->room = false;
  return true;
}

// After the lock.
void tell_room(const rhc *cache, bool room) {
  if (room && cache->hooks.on_room != nullptr) cache->hooks.on_room(cache->hooks.context);
}

void release_samples(rhc_core *core, Instance *inst, bool to_storage) {
  for (Sample *s = inst->head; s != nullptr;) {
    Sample *next = s->next;
    if (to_storage) storage_call(core, core->storage.remove, s->record);
    Data_free(s->record);
    core->samples.put(s);
    s = next;
  }
  core->sample_count -= inst->count;
  inst->head = inst->tail = nullptr;
  inst->count = inst->not_read = 0;
  core->instances.note_count(inst);
}

// A record's lifespan expiry; a record that never had one set (0) does not
// expire.
rtps_Time expiry_of(const Data *record) {
  const rtps_Time expiry = record->sample.lifespan_expiration;
  return expiry == 0 ? RTPS_TIME_INFINITE : expiry;
}

// Drop the instance's samples whose lifespan ended before `now`: an expired
// sample is gone for the application as if it had never arrived. Answers
// the earliest expiry of the samples left.
rtps_Time drop_expired(rhc_core *core, Instance *inst, rtps_Time now) {
  rtps_Time earliest = RTPS_TIME_INFINITE;
  Sample *prev = nullptr;
  for (Sample *s = inst->head; s != nullptr;) {
    Sample *next = s->next;
    const rtps_Time expiry = expiry_of(s->record);
    if (expiry >= now) {
      earliest = std::min(earliest, expiry);
      prev = s;
      s = next;
      continue;
    }
    (prev != nullptr ? prev->next : inst->head) = next;
    if (inst->tail == s) inst->tail = prev;
    --inst->count;
    --core->sample_count;
    if (!s->read) --inst->not_read;
    note_room(core);
    storage_call(core, core->storage.remove, s->record);
    Data_free(s->record);
    core->samples.put(s);
    s = next;
  }
  core->instances.note_count(inst);
  return earliest;
}

void purge(rhc *cache, Instance *inst, bool makes_room = true);
bool purge_due(const Instance *inst);

// Under the lock, before anything is handed out or looked at: once the
// earliest expiry has passed, every expired sample leaves the cache. An
// instance waiting to be purged once read goes when nothing unread is left.
// Without samples that expire the clock is not even read.
void expire(rhc *cache) {
  rhc_core *core = cache->core;
  if (core == nullptr || core->next_expiry == RTPS_TIME_INFINITE) return;
  const rtps_Time now = rtps_time();
  if (core->next_expiry >= now) return;
  rtps_Time earliest = RTPS_TIME_INFINITE;
  if (!cache->keyed) {
    earliest = drop_expired(core, core->single, now);
  } else {
    for (Instance *inst = core->instances.first(); inst != nullptr;) {
      Instance *next = inst->next_live;
      earliest = std::min(earliest, drop_expired(core, inst, now));
      if (purge_due(inst)) purge(cache, inst);
      inst = next;
    }
  }
  core->next_expiry = earliest;
}

// Release everything the instance holds and give its slot back; its handle
// names nothing from now on. An instance made for a sample the cache then
// refused makes no room going (`makes_room` false): it never held any.
void purge(rhc *cache, Instance *inst, bool makes_room) {
  rhc_core *core = cache->core;
  if (makes_room) note_room(core);
  if (inst->autopurge_armed && cache->hooks.timer_cancel != nullptr)
    cache->hooks.timer_cancel(cache->hooks.context, RHC_TIMER_AUTOPURGE, korvo::rhc::handle_of(inst));
  release_samples(core, inst, true);
  inst->writers.clear();
  Data_free(inst->key_sample);
  inst->key_sample = nullptr;
  inst->autopurge_armed = inst->purge_when_read = inst->purge_on_return = false;
  inst->lent = 0;
  core->instances.destroy(inst);
}

void disarm_autopurge(rhc *cache, Instance *inst) {
  if (inst->autopurge_armed && cache->hooks.timer_cancel != nullptr)
    cache->hooks.timer_cancel(cache->hooks.context, RHC_TIMER_AUTOPURGE, korvo::rhc::handle_of(inst));
  inst->autopurge_armed = false;
  inst->purge_when_read = false;
  inst->purge_on_return = false;
}

// Whether a dead instance whose purge is due may go now: not while the
// application holds a sample of it (the invalid sample that reports the
// disposal names the instance, and its handle must keep working until the
// loan is returned).
bool purge_due(const Instance *inst) {
  return inst->lent == 0 && (inst->purge_on_return || (inst->purge_when_read && inst->not_read == 0));
}

// Arm the purge of a dead instance after `delay`. A delay of 0 never drops
// what the application has not seen: the instance goes once it holds no
// NOT_READ sample and none of its samples is lent, at once when that is
// already so. Answers true when the instance was purged here.
bool arm_autopurge(rhc *cache, Instance *inst, rtps_Time delay) {
  if (delay == RTPS_TIME_INFINITE) return false;
  disarm_autopurge(cache, inst);
  if (delay == 0) {
    if (inst->not_read == 0 && inst->lent == 0) {
      purge(cache, inst);
      return true;
    }
    inst->purge_when_read = true;
    return false;
  }
  if (cache->hooks.timer_post != nullptr) {
    cache->hooks.timer_post(cache->hooks.context, RHC_TIMER_AUTOPURGE, korvo::rhc::handle_of(inst), delay);
    inst->autopurge_armed = true;
  }
  return false;
}

// A writer left a dead instance or an alive one. An ALIVE instance left
// without writers becomes NOT_ALIVE_NO_WRITERS; a disposed one stays
// NOT_ALIVE_DISPOSED (its writers leaving afterwards takes nothing back), and
// is purged after the no-writers delay when that comes sooner.
void writer_left(rhc *cache, Instance *inst) {
  if (!inst->writers.empty()) return;
  if (inst->instance_state == DATA_INSTANCE_ALIVE) {
    inst->instance_state = DATA_INSTANCE_NOT_ALIVE_NO_WRITERS;
    arm_autopurge(cache, inst, cache->nowriters_purge_delay);
  } else if (inst->instance_state == DATA_INSTANCE_NOT_ALIVE_DISPOSED &&
             cache->nowriters_purge_delay < cache->disposed_purge_delay) {
    arm_autopurge(cache, inst, cache->nowriters_purge_delay);
  }
}

// The instance state that a sample's status info leads to (keyed caches),
// with the writer sets and purge timers that go with it. A disposal wins over
// an unregistration in the same sample: the instance is NOT_ALIVE_DISPOSED.
void apply_status(rhc *cache, Instance *inst, uint32_t status, const void *writer) {
  const bool disposed = (status & STATUS_DISPOSED) != 0;
  const bool unregistered = (status & STATUS_UNREGISTERED) != 0;
  if (!disposed && !unregistered) {
    if (inst->instance_state != DATA_INSTANCE_ALIVE) {
      inst->instance_state = DATA_INSTANCE_ALIVE;
      inst->view_state = DATA_VIEW_NEW;
      disarm_autopurge(cache, inst);
    }
    return;
  }
  if (disposed && inst->instance_state != DATA_INSTANCE_NOT_ALIVE_DISPOSED) {
    inst->instance_state = DATA_INSTANCE_NOT_ALIVE_DISPOSED;
    if (arm_autopurge(cache, inst, cache->disposed_purge_delay)) return;
  }
  if (unregistered) {
    remove_writer(inst, writer);
    writer_left(cache, inst);
  }
}

bool states_match(const Instance *inst, uint32_t view_mask, uint32_t instance_mask) {
  return (inst->view_state & view_mask) != 0 && (inst->instance_state & instance_mask) != 0;
}

bool instance_has(const Instance *inst, uint32_t sample_mask, uint32_t view_mask, uint32_t instance_mask) {
  if (inst->count == 0) return false;
  if (sample_mask == RHC_ANY_STATE && view_mask == RHC_ANY_STATE && instance_mask == RHC_ANY_STATE) return true;
  if (!states_match(inst, view_mask, instance_mask)) return false;
  return ((sample_mask & DATA_SAMPLE_NOT_READ) != 0 && inst->not_read > 0) ||
         ((sample_mask & DATA_SAMPLE_READ) != 0 && inst->count > inst->not_read);
}

// Pull the matching samples of one instance into out[0 .. room). Answers how
// many were written.
uint32_t pull_instance(rhc *cache, Instance *inst, rhc_item *out, uint32_t room, uint32_t sample_mask,
                       uint32_t view_mask, uint32_t instance_mask, bool take, bool lend) {
  rhc_core *core = cache->core;
  if (room == 0 || !instance_has(inst, sample_mask, view_mask, instance_mask)) return 0;
  const rhc_handle handle = cache->keyed ? korvo::rhc::handle_of(inst) : RHC_HANDLE_NIL;
  uint32_t n = 0;
  Sample *prev = nullptr;
  for (Sample *s = inst->head; s != nullptr && n < room;) {
    Sample *next = s->next;
    const uint32_t state = s->read ? DATA_SAMPLE_READ : DATA_SAMPLE_NOT_READ;
    if ((sample_mask & state) == 0) {
      prev = s;
      s = next;
      continue;
    }
    rhc_item &item = out[n++];
    item.instance = handle;
    item.sample_state = state;
    item.view_state = uint16_t(inst->view_state);
    item.instance_state = uint16_t(inst->instance_state);
    if (!s->read) --inst->not_read;
    if (take) {
      item.record = s->record;
      (prev != nullptr ? prev->next : inst->head) = next;
      if (inst->tail == s) inst->tail = prev;
      --inst->count;
      --core->sample_count;
      note_room(core);
      storage_call(core, core->storage.remove, s->record);
      core->samples.put(s);
    } else {
      // The cache holds a count, so this cannot meet a dying record.
      item.record = Data_acquire(s->record);
      s->read = true;
      storage_call(core, core->storage.update, s->record);
      prev = s;
    }
    s = next;
  }
  if (take) core->instances.note_count(inst);
  // The application has now seen the instance as it is.
  if (n > 0) inst->view_state = DATA_VIEW_NOT_NEW;
  if (lend && cache->keyed) inst->lent += n;
  return n;
}

void reject(const rhc *cache, rhc_rejected_reason reason, rhc_handle instance) {
  if (cache->hooks.on_sample_rejected != nullptr)
    cache->hooks.on_sample_rejected(cache->hooks.context, reason, instance);
}

uint32_t limit_of(int32_t qos_value) {
  return static_cast<uint32_t>(qos_value);
}

// Sink of the storage's select: the stored records, each with a count.
void collect_stored(void *context, Data *record) {
  auto *records = static_cast<std::vector<Data *> *>(context);
  if (record == nullptr) return;
  try {
    records->push_back(record);
  } catch (const std::bad_alloc &) {
    Data_free(record);
  }
}

void load_storage(rhc *cache, rtps_EntityId reader_id, rhc_storage *storage, rtps_Time now) {
  std::vector<Data *> records;
  try {
    records.reserve(1024);
  } catch (const std::bad_alloc &) {
    RHC_LOG(GLOG_LEVEL_FATAL, "out of memory: Cannot create arraylist");
    RHC_LOG(GLOG_LEVEL_WARN, "[%05x:%s]: Do not retrieve data through the persistent service.", reader_id, "");
    return;
  }
  const int32_t rc = storage->select != nullptr ? storage->select(storage->self, collect_stored, &records) : 0;
  if (rc != 0) {
    for (Data *r : records) Data_free(r);
    if (storage->destroy != nullptr) storage->destroy(storage->self);
    return;
  }
  // Stored records are pushed without the storage attached (they are stored
  // already), with their stored states; a record the cache refuses now is
  // dropped, not retried.
  {
    Lock lock(cache->lock);
    cache->core->restoring = true;
  }
  for (Data *r : records) {
    r->timestamp = now;
    if (!rhc_push(cache, r, now)) Data_free(r);
  }
  Lock lock(cache->lock);
  cache->core->restoring = false;
  cache->core->storage = *storage;
  cache->core->has_storage = true;
}

}  // namespace

bool rhc_init(rhc *cache, const void *reader, rtps_EntityId reader_id, const dds_DataReaderQos *qos,
              rhc_storage *storage, const rhc_hooks *hooks, rtps_Time now) {
  if (cache == nullptr || qos == nullptr) return false;
  {
    Lock lock(cache->lock);
    if (cache->core != nullptr) return false;
    cache->reader = reader;
    cache->keyed = rhc_is_keyed_kind(reader_id) ? 1 : 0;
    cache->keep_all = qos->history.kind == dds_KEEP_ALL_HISTORY_QOS ? 1 : 0;
    cache->exclusive = qos->ownership.kind == dds_EXCLUSIVE_OWNERSHIP_QOS ? 1 : 0;
    cache->by_source = qos->destination_order.kind == dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS ? 1 : 0;
    cache->minimum_separation = rtps_dds_duration_to_time(&qos->time_based_filter.minimum_separation);
    if (cache->minimum_separation == RTPS_TIME_INFINITE) cache->minimum_separation = 0;
    cache->deadline_period = rtps_dds_duration_to_time(&qos->deadline.period);
    cache->disposed_purge_delay =
        rtps_dds_duration_to_time(&qos->reader_data_lifecycle.autopurge_disposed_samples_delay);
    cache->nowriters_purge_delay =
        rtps_dds_duration_to_time(&qos->reader_data_lifecycle.autopurge_nowriter_samples_delay);
    cache->max_samples = limit_of(qos->resource_limits.max_samples);
    cache->max_instances = limit_of(qos->resource_limits.max_instances);
    if (cache->keep_all) {
      cache->per_instance_limit = limit_of(qos->resource_limits.max_samples_per_instance);
    } else {
      // A depth of 0 would keep nothing; one sample is the least a history holds.
      cache->per_instance_limit = qos->history.depth == 0 ? 1 : limit_of(qos->history.depth);
    }
    cache->hooks = hooks != nullptr ? *hooks : rhc_hooks{};

    rhc_core *core = new (std::nothrow) rhc_core(cache->held);
    if (core == nullptr) {
      RHC_LOG(GLOG_LEVEL_FATAL,
              cache->keyed ? "out of memory: Cannot allocate hashmap" : "out of memory: Cannot allocate linkedlist");
      return false;
    }
    if (!cache->keyed) {
      core->single = core->instances.create(nullptr);
      if (core->single == nullptr) {
        RHC_LOG(GLOG_LEVEL_FATAL, "out of memory: Cannot allocate linkedlist");
        delete core;
        return false;
      }
      instance_reset(core->single);
      core->single->deadline_due = saturated_add(now, cache->deadline_period);
    }
    cache->core = core;
  }
  if (storage != nullptr) load_storage(cache, reader_id, storage, now);
  if (cache->deadline_period != RTPS_TIME_INFINITE && cache->hooks.timer_post != nullptr) {
    Lock lock(cache->lock);
    cache->hooks.timer_post(cache->hooks.context, RHC_TIMER_DEADLINE, RHC_HANDLE_NIL, cache->deadline_period);
  }
  return true;
}

void rhc_fini(rhc *cache) {
  if (cache == nullptr) return;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  if (core == nullptr) return;
  if (cache->deadline_period != RTPS_TIME_INFINITE && cache->hooks.timer_cancel != nullptr)
    cache->hooks.timer_cancel(cache->hooks.context, RHC_TIMER_DEADLINE, RHC_HANDLE_NIL);
  while (Instance *inst = core->instances.first()) {
    disarm_autopurge(cache, inst);
    release_samples(core, inst, false);
    Data_free(inst->key_sample);
    inst->key_sample = nullptr;
    core->instances.destroy(inst);
  }
  if (core->has_storage && core->storage.destroy != nullptr) core->storage.destroy(core->storage.self);
  cache->core = nullptr;
  lock.unlock();
  delete core;
}

bool rhc_push(rhc *cache, Data *record, rtps_Time now) {
  return rhc_offer(cache, record, now) == RHC_OFFER_KEPT;
}

rhc_offer_result rhc_offer(rhc *cache, Data *record, rtps_Time now) {
  if (cache == nullptr || record == nullptr || !Data_is_sample(record)) return RHC_OFFER_DISCARDED;
  // Data whose lifespan ended on its way here is never kept (a dispose or
  // unregister still changes its instance).
  if (expiry_of(record) < now && Data_has_data(record)) return RHC_OFFER_DISCARDED;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  if (core == nullptr) return RHC_OFFER_DISCARDED;

  // 1. The instance.
  uint32_t status = 0;
  Instance *inst = core->single;
  bool created = false;
  if (cache->keyed) {
    if (record->sample.inline_qos_length != 0) rtps_Parameter_load(record, true, PID_STATUS_INFO, &status);
    inst = core->instances.find(record->sample.key_hash);
    if (inst == nullptr) {
      if ((status & STATUS_UNREGISTERED) != 0) {
        // Nothing to unregister: consumed without making an instance.
        lock.unlock();
        Data_free(record);
        return RHC_OFFER_KEPT;
      }
      if (core->instances.live() >= cache->max_instances) {
        core->refused_for_room = true;
        lock.unlock();
        reject(cache, RHC_REJECTED_BY_INSTANCES_LIMIT, RHC_HANDLE_NIL);
        return RHC_OFFER_NO_ROOM;
      }
      inst = core->instances.create(record->sample.key_hash);
      if (inst == nullptr) {
        RHC_LOG(GLOG_LEVEL_FATAL, "out of memory: Cannot allocate linkedlist");
        core->refused_for_room = true;
        return RHC_OFFER_NO_ROOM;
      }
      instance_reset(inst);
      inst->key_sample = Data_acquire(record);
      created = true;
    }
  }
  const rhc_handle handle = cache->keyed ? korvo::rhc::handle_of(inst) : RHC_HANDLE_NIL;
  // An instance made for a sample that is then refused holds nothing and was
  // never registered by a writer: it goes again, so that refused samples do
  // not use up max_instances. A refusal for room (a limit, or memory short)
  // is remembered so that on_room tells when samples leave again.
  auto refuse = [&](rhc_rejected_reason reason, rhc_offer_result result) {
    if (created) purge(cache, inst, false);
    if (result == RHC_OFFER_NO_ROOM) core->refused_for_room = true;
    lock.unlock();
    if (reason != 0) reject(cache, reason, created ? RHC_HANDLE_NIL : handle);
    return result;
  };

  // 2. Time-based filter.
  if (cache->minimum_separation != 0 && inst->received &&
      elapsed_since(now, inst->last_reception) < cache->minimum_separation)
    return refuse(rhc_rejected_reason(0), RHC_OFFER_DISCARDED);

  // 3. Exclusive ownership.
  rhc_writer writer;
  record_writer(cache, record, &writer);
  if (cache->exclusive && ownership_refuses(inst, &writer)) return refuse(rhc_rejected_reason(0), RHC_OFFER_DISCARDED);

  // Destination order by source timestamp: a sample older than the
  // instance's last accepted one came too late to change it.
  if (cache->by_source && inst->received && record->source_timestamp < inst->last_source)
    return refuse(rhc_rejected_reason(0), RHC_OFFER_DISCARDED);

  // 4. Resource limits.
  Sample *dropped = nullptr;
  if (cache->keep_all) {
    if (core->sample_count >= cache->max_samples) return refuse(RHC_REJECTED_BY_SAMPLES_LIMIT, RHC_OFFER_NO_ROOM);
    if (inst->count >= cache->per_instance_limit)
      return refuse(RHC_REJECTED_BY_SAMPLES_PER_INSTANCE_LIMIT, RHC_OFFER_NO_ROOM);
  } else if (inst->count >= cache->per_instance_limit) {
    dropped = inst->head;
  } else if (core->sample_count >= cache->max_samples) {
    return refuse(RHC_REJECTED_BY_SAMPLES_LIMIT, RHC_OFFER_NO_ROOM);
  }
  Sample *node = core->samples.get();
  if (node == nullptr) {
    RHC_LOG(GLOG_LEVEL_FATAL, "out of memory: Cannot allocate linkedlist node");
    return refuse(rhc_rejected_reason(0), RHC_OFFER_NO_ROOM);
  }
  node->record = record;
  node->next = nullptr;
  node->read = core->restoring && record->sample.sample_state == DATA_SAMPLE_READ;
  if (core->restoring && record->sample.view_state == DATA_VIEW_NOT_NEW) inst->view_state = DATA_VIEW_NOT_NEW;
  (inst->tail != nullptr ? inst->tail->next : inst->head) = node;
  inst->tail = node;
  ++inst->count;
  if (!node->read) ++inst->not_read;
  ++core->sample_count;
  if (dropped != nullptr) {
    // KEEP_LAST: the newest sample pushes the oldest out.
    inst->head = dropped->next;
    --inst->count;
    --core->sample_count;
    if (!dropped->read) --inst->not_read;
    storage_call(core, core->storage.remove, dropped->record);
    Data_free(dropped->record);
    core->samples.put(dropped);
  }
  core->instances.note_count(inst);

  // 5. Accepted.
  storage_call(core, core->storage.insert, record);
  core->next_expiry = std::min(core->next_expiry, expiry_of(record));
  inst->last_reception = now;
  inst->last_source = record->source_timestamp;
  inst->received = true;
  inst->deadline_due = saturated_add(now, cache->deadline_period);

  // 6. Writers and instance state. A writer that cannot be recorded still
  // has its dispose or unregister applied: the state change is the sample.
  if (cache->keyed) {
    if (writer.id != nullptr && !has_writer(inst, writer.id)) {
      try {
        inst->writers.push_back(writer.id);
      } catch (const std::bad_alloc &) {
        RHC_LOG(GLOG_LEVEL_WARN, "Failed to register datawriter to instance");
      }
    }
    apply_status(cache, inst, status, writer.id);
  }

  // 7. Ownership follows the latest accepted sample.
  if (cache->exclusive) {
    if ((status & STATUS_UNREGISTERED) != 0) {
      clear_owner(inst);
    } else {
      inst->has_owner = true;
      inst->owner_strength = writer.strength;
      std::memcpy(inst->owner_guid, writer.guid, sizeof(inst->owner_guid));
    }
  }
  // A disposal purged at once (purge delay 0) may have made room.
  const bool room = take_room(core);
  lock.unlock();
  tell_room(cache, room);
  return RHC_OFFER_KEPT;
}

namespace {

// A pull visits the held instances alone, sorted, when they are fewer than
// one in kWalkPerHeld of the live ones; otherwise it walks the live list.
constexpr uint64_t kWalkPerHeld = 8;

// The held instances into `order`, in handle order (creation order, as the
// live list holds them); false when memory for the list is short.
bool gather_held(const korvo::rhc::InstanceTable &instances, std::vector<Instance *> &order) {
  order.clear();
  try {
    for (Instance *inst = instances.first_held(); inst != nullptr; inst = inst->next_held) order.push_back(inst);
  } catch (const std::bad_alloc &) {
    return false;
  }
  std::sort(order.begin(), order.end(), [](const Instance *a, const Instance *b) { return a->serial < b->serial; });
  return true;
}

int32_t pull_locked(rhc *cache, rhc_item *out, uint32_t n, rhc_handle instance, uint32_t sample_mask,
                    uint32_t view_mask, uint32_t instance_mask, bool take, bool lend) {
  rhc_core *core = cache->core;
  if (core == nullptr) return 0;
  if (!cache->keyed) {
    if (instance != RHC_HANDLE_NIL) return -1;
    return int32_t(pull_instance(cache, core->single, out, n, sample_mask, view_mask, instance_mask, take, lend));
  }
  uint32_t pulled = 0;
  auto visit = [&](Instance *inst) {
    pulled += pull_instance(cache, inst, out + pulled, n - pulled, sample_mask, view_mask, instance_mask, take, lend);
    if (purge_due(inst)) purge(cache, inst);
  };
  if (instance != RHC_HANDLE_NIL) {
    Instance *inst = core->instances.find(instance);
    if (inst == nullptr) return -1;
    visit(inst);
    return int32_t(pulled);
  }
  // Few of many instances holding samples: those alone, in handle order as
  // the walk would meet them. A take of every instance's samples walked all
  // of them each time, and a listener taking from 100,000 instances spent
  // two thirds of its thread there. Instances holding nothing have nothing
  // to pull; one due for its purge goes when its last sample is taken or
  // given back, so skipping the empty ones leaves none behind.
  if (uint64_t(core->instances.held()) * kWalkPerHeld < core->instances.live() &&
      gather_held(core->instances, core->pull_order)) {
    for (Instance *inst : core->pull_order) {
      if (pulled >= n) break;
      visit(inst);
    }
    return int32_t(pulled);
  }
  for (Instance *inst = core->instances.first(); inst != nullptr && pulled < n;) {
    Instance *next = inst->next_live;
    visit(inst);
    inst = next;
  }
  return int32_t(pulled);
}

}  // namespace

namespace {

int32_t pull_or_lend(rhc *cache, rhc_item *out, uint32_t n, rhc_handle instance, uint32_t sample_mask,
                     uint32_t view_mask, uint32_t instance_mask, bool take, bool lend) {
  if (cache == nullptr || (out == nullptr && n != 0)) return 0;
  uint32_t needed = 0;  // never set: no more than n are asked for
  return rhc_pull_sized(cache, out, n, n, instance, sample_mask, view_mask, instance_mask, take, lend, &needed);
}

bool has_locked(rhc *cache, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask, uint32_t instance_mask) {
  rhc_core *core = cache->core;
  if (!cache->keyed)
    return instance == RHC_HANDLE_NIL && instance_has(core->single, sample_mask, view_mask, instance_mask);
  if (instance != RHC_HANDLE_NIL) {
    const Instance *inst = core->instances.find(instance);
    return inst != nullptr && instance_has(inst, sample_mask, view_mask, instance_mask);
  }
  // Only an instance holding samples can have one that matches.
  for (const Instance *inst = core->instances.first_held(); inst != nullptr; inst = inst->next_held)
    if (instance_has(inst, sample_mask, view_mask, instance_mask)) return true;
  return false;
}

}  // namespace

int32_t rhc_pull(rhc *cache, rhc_item *out, uint32_t n, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask,
                 uint32_t instance_mask, bool take) {
  return pull_or_lend(cache, out, n, instance, sample_mask, view_mask, instance_mask, take, false);
}

int32_t rhc_pull_sized(rhc *cache, rhc_item *out, uint32_t capacity, uint32_t limit, rhc_handle instance,
                       uint32_t sample_mask, uint32_t view_mask, uint32_t instance_mask, bool take, bool lend,
                       uint32_t *needed) {
  *needed = 0;
  if (cache == nullptr) return 0;
  // Empty: nothing to hand out or expire. Samples offered meanwhile come
  // with a data-available notice of their own.
  if (instance == RHC_HANDLE_NIL && cache->held.load(std::memory_order_relaxed) == 0) return 0;
  Lock lock(cache->lock);
  if (cache->core == nullptr) return 0;
  expire(cache);
  const uint32_t n = std::min<uint32_t>(limit, cache->core->sample_count);
  if (n > capacity) {
    *needed = n;
    return 0;
  }
  if (out == nullptr && n != 0) return 0;
  const int32_t pulled = pull_locked(cache, out, n, instance, sample_mask, view_mask, instance_mask, take, lend);
  const bool room = take_room(cache->core);
  lock.unlock();
  tell_room(cache, room);
  return pulled;
}

int32_t rhc_lend(rhc *cache, rhc_item *out, uint32_t n, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask,
                 uint32_t instance_mask, bool take) {
  return pull_or_lend(cache, out, n, instance, sample_mask, view_mask, instance_mask, take, true);
}

void rhc_return(rhc *cache, const rhc_handle *instances, const uint32_t *counts, uint32_t n) {
  if (cache == nullptr || instances == nullptr || n == 0) return;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  if (core == nullptr || !cache->keyed) return;
  for (uint32_t i = 0; i < n; ++i) {
    Instance *inst = core->instances.find(instances[i]);
    // A handle given back twice, or one this cache never lent, changes nothing.
    if (inst == nullptr || inst->lent == 0) continue;
    const uint32_t count = counts != nullptr ? counts[i] : 1;
    inst->lent -= std::min(count, inst->lent);
    if (inst->lent == 0 && purge_due(inst)) purge(cache, inst);
  }
  const bool room = take_room(core);
  lock.unlock();
  tell_room(cache, room);
}

bool rhc_has(rhc *cache, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask, uint32_t instance_mask) {
  if (cache == nullptr) return false;
  Lock lock(cache->lock);
  if (cache->core == nullptr) return false;
  // Room made by expired samples leaving is told by the next pull: this
  // question may be asked where calling back into the reader is not welcome.
  expire(cache);
  return has_locked(cache, instance, sample_mask, view_mask, instance_mask);
}

rhc_handle rhc_get_inst(rhc *cache, const rtps_KeyHash key_hash) {
  if (cache == nullptr || key_hash == nullptr) return RHC_HANDLE_NIL;
  Lock lock(cache->lock);
  if (cache->core == nullptr || !cache->keyed) return RHC_HANDLE_NIL;
  const Instance *inst = cache->core->instances.find(key_hash);
  return inst != nullptr ? korvo::rhc::handle_of(inst) : RHC_HANDLE_NIL;
}

rhc_handle rhc_get_next_inst(rhc *cache, rhc_handle previous) {
  if (cache == nullptr) return RHC_HANDLE_NIL;
  Lock lock(cache->lock);
  if (cache->core == nullptr || !cache->keyed) return RHC_HANDLE_NIL;
  // The live list is in handle order: the successor of a live instance is its
  // next; a handle that names nothing (purged, or 0) needs the walk.
  const Instance *inst = cache->core->instances.find(previous);
  if (inst != nullptr) return inst->next_live != nullptr ? korvo::rhc::handle_of(inst->next_live) : RHC_HANDLE_NIL;
  for (inst = cache->core->instances.first(); inst != nullptr; inst = inst->next_live)
    if (korvo::rhc::handle_of(inst) > previous) return korvo::rhc::handle_of(inst);
  return RHC_HANDLE_NIL;
}

Data *rhc_get_data_by_inst(rhc *cache, rhc_handle instance) {
  if (cache == nullptr) return nullptr;
  Lock lock(cache->lock);
  if (cache->core == nullptr || !cache->keyed) return nullptr;
  const Instance *inst = cache->core->instances.find(instance);
  return inst != nullptr ? Data_acquire(inst->key_sample) : nullptr;
}

bool rhc_get_key_hash(rhc *cache, rhc_handle instance, rtps_KeyHash out) {
  if (cache == nullptr || out == nullptr) return false;
  Lock lock(cache->lock);
  if (cache->core == nullptr || !cache->keyed) return false;
  const Instance *inst = cache->core->instances.find(instance);
  if (inst == nullptr) return false;
  std::memcpy(out, inst->key_hash, sizeof(rtps_KeyHash));
  return true;
}

void rhc_remove_datawriter_proxy(rhc *cache, const rhc_writer *writer) {
  if (cache == nullptr || writer == nullptr) return;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  if (core == nullptr) return;
  if (!cache->keyed) {
    if (cache->exclusive && owned_by(core->single, writer)) clear_owner(core->single);
    return;
  }
  for (Instance *inst = core->instances.first(); inst != nullptr;) {
    Instance *next = inst->next_live;
    if (remove_writer(inst, writer->id)) {
      // The owner going hands the instance over to the next strongest writer
      // that writes it, whether or not other writers remain.
      if (cache->exclusive && owned_by(inst, writer)) clear_owner(inst);
      writer_left(cache, inst);
    }
    inst = next;
  }
  const bool room = take_room(core);
  lock.unlock();
  tell_room(cache, room);
}

void rhc_update_ownership_strength(rhc *cache, const rhc_writer *writer) {
  if (cache == nullptr || writer == nullptr) return;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  if (core == nullptr || !cache->exclusive) return;
  if (!cache->keyed) {
    if (owned_by(core->single, writer)) core->single->owner_strength = writer->strength;
    return;
  }
  for (Instance *inst = core->instances.first(); inst != nullptr; inst = inst->next_live)
    if (owned_by(inst, writer)) inst->owner_strength = writer->strength;
}

void rhc_on_deadline(rhc *cache, rtps_Time now) {
  if (cache == nullptr) return;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  const rtps_Time p = cache->deadline_period;
  if (core == nullptr || p == RTPS_TIME_INFINITE || p == 0) return;
  std::vector<rhc_handle> missed;
  missed.swap(core->missed);
  missed.clear();
  rtps_Time earliest = RTPS_TIME_INFINITE;
  auto check = [&](Instance *inst, bool alive_only, rhc_handle report) {
    if (inst->deadline_due <= now) {
      if (!alive_only || inst->instance_state == DATA_INSTANCE_ALIVE) {
        if (cache->exclusive) clear_owner(inst);
        try {
          missed.push_back(report);
        } catch (const std::bad_alloc &) {
          RHC_LOG(GLOG_LEVEL_FATAL, "out of memory: Cannot report a missed deadline");
        }
      }
      // The next due time on the grid of the last reception, after now.
      const rtps_Time periods = (now - inst->deadline_due) / p + 1;
      inst->deadline_due =
          saturated_add(inst->deadline_due, periods > RTPS_TIME_INFINITE / p ? RTPS_TIME_INFINITE : p * periods);
    }
    earliest = std::min(earliest, inst->deadline_due);
  };
  if (!cache->keyed) {
    check(core->single, false, RHC_HANDLE_NIL);
  } else if (core->instances.first() == nullptr) {
    earliest = saturated_add(now, p);
  } else {
    for (Instance *inst = core->instances.first(); inst != nullptr; inst = inst->next_live)
      check(inst, true, korvo::rhc::handle_of(inst));
  }
  if (earliest != RTPS_TIME_INFINITE && earliest > now && cache->hooks.timer_post != nullptr)
    cache->hooks.timer_post(cache->hooks.context, RHC_TIMER_DEADLINE, RHC_HANDLE_NIL, earliest - now);
  lock.unlock();
  // Reported outside the lock: the reader raises a status under its own
  // mutex, and read-condition evaluation takes that mutex before this one.
  if (cache->hooks.on_deadline_missed != nullptr)
    for (rhc_handle h : missed) cache->hooks.on_deadline_missed(cache->hooks.context, h);
  lock.lock();
  if (cache->core != nullptr) cache->core->missed.swap(missed);
}

void rhc_on_autopurge(rhc *cache, rhc_handle instance, rtps_Time now) {
  (void)now;
  if (cache == nullptr) return;
  Lock lock(cache->lock);
  rhc_core *core = cache->core;
  if (core == nullptr || !cache->keyed) return;
  Instance *inst = core->instances.find(instance);
  if (inst == nullptr) return;
  inst->autopurge_armed = false;
  // Revived since the timer was armed: its cancel came too late.
  if (inst->instance_state == DATA_INSTANCE_ALIVE) return;
  // Samples of it are lent: it goes when they are back.
  if (inst->lent != 0) {
    inst->purge_on_return = true;
    return;
  }
  purge(cache, inst);
  const bool room = take_room(core);
  lock.unlock();
  tell_room(cache, room);
}

uint32_t rhc_sample_count(rhc *cache) {
  if (cache == nullptr) return 0;
  Lock lock(cache->lock);
  return cache->core != nullptr ? cache->core->sample_count : 0;
}

uint32_t rhc_instance_count(rhc *cache) {
  if (cache == nullptr) return 0;
  Lock lock(cache->lock);
  return cache->core != nullptr ? cache->core->instances.live() : 0;
}
