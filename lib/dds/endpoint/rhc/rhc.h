// The reader history cache: the samples a data reader has received in order
// and that wait for the application's read or take, kept per instance.
//
// The cache applies the reader's time-based filter, exclusive ownership and
// resource limits, follows each instance's state from the writers' status
// info, checks the deadline and purges dead instances. It lies below the
// entity layer: what it needs of its reader (raising statuses, posting and
// cancelling timers, a writer's ownership strength) goes through the hooks
// record that the reader fills in.
//
// Ownership and threading:
// - The reader embeds one `rhc` (constructed: it holds a std::mutex);
//   rhc_init fills it, rhc_fini empties it. The record holds the constants,
//   the lock and a pointer to the cache's state, which is null before
//   rhc_init and after rhc_fini: a timer handler that comes late finds it
//   null and does nothing.
// - One mutex per cache guards the instances, the samples, the sample count,
//   the owners and the pools. The receive path, read and take threads, read
//   condition evaluation, the timer handlers and liveliness changes all take
//   it; none of them blocks while holding it.
// - The cache holds one count on every record it keeps and one on each
//   instance's key sample. A pulled record carries a count of its own.
// - Sample and view states live in the cache, not in the shared record: a
//   record lent to one reader thread is never written by another pull.
// - Instance handles are never reused: a handle names one instance for good,
//   and once that instance is purged every call given the handle answers
//   "no such instance" (BAD_PARAMETER) instead of touching freed memory.
// - Steady state allocates nothing: sample and instance nodes come from
//   pools that only grow; the key index grows only with the instance count.
//
// Hooks: on_sample_rejected runs after the lock is released; on_deadline_missed
// also runs outside the lock (the owner changes are made under it first).
// writer_strength, timer_post and timer_cancel run under the lock and must
// not call back into the cache. The reader turns a fired timer into
// rhc_on_deadline or rhc_on_autopurge.
//
// Lifespan: a sample whose lifespan expiry has passed leaves the cache
// before the next pull or question (it is never handed out). Destination
// order by source timestamp: a sample stamped before the last one accepted
// for its instance is discarded.
//
// States: an instance is NEW from its first sample, and again after it comes
// back from NOT_ALIVE, until a pull hands one of its samples out. A deadline
// is missed when an instance's period (from its last sample) ends without a
// sample: reported once per such period. When the owner of an exclusive
// instance goes (unregisters, is removed, misses a deadline) the next sample
// of any writer of the instance takes it over. A purge delay of 0 purges an
// instance once the application has been handed every sample it holds (the
// dispose or unregister included) and has given back those it was lent
// (rhc_lend, rhc_return), never before. A disposed instance stays
// NOT_ALIVE_DISPOSED when its writers then leave; only an ALIVE one becomes
// NOT_ALIVE_NO_WRITERS.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>

#include "data.h"

struct rhc_core;

// An instance handle: 0 names nothing. Later instances get larger handles.
typedef int64_t rhc_handle;
inline constexpr rhc_handle RHC_HANDLE_NIL = 0;

// Why a sample was refused (the SAMPLE_REJECTED status's last_reason).
enum rhc_rejected_reason : uint32_t {
  RHC_REJECTED_BY_INSTANCES_LIMIT = 1,
  RHC_REJECTED_BY_SAMPLES_LIMIT = 2,
  RHC_REJECTED_BY_SAMPLES_PER_INSTANCE_LIMIT = 3,
};

// Event type codes the reader posts the cache's timers with (function-call
// events on the participant's protocol engine).
enum rhc_timer_kind : uint32_t {
  RHC_TIMER_DEADLINE = 0x40000000,   // then rhc_on_deadline(cache, now)
  RHC_TIMER_AUTOPURGE = 0x50000000,  // then rhc_on_autopurge(cache, instance, now)
};

// State masks: bit sets over the state values of data.h (DATA_SAMPLE_*,
// DATA_VIEW_*, DATA_INSTANCE_*); a state matches when its bit is set.
inline constexpr uint32_t RHC_ANY_STATE = 0xFFFF;

// The data-writer side of a sample, as ownership and the writer sets see it.
struct rhc_writer {
  const void *id;    // identity: the proxy's EntityRef (a record's writer_proxy)
  uint8_t guid[16];  // prefix, then the entity id most significant byte first
  int32_t strength;  // its current ownership_strength
};

// What the cache needs of its reader. Every function may be null (nothing is
// called, and a missing writer_strength counts as strength 0).
struct rhc_hooks {
  void *context;
  // A sample was refused by a resource limit; `instance` is 0 for the
  // instances limit.
  void (*on_sample_rejected)(void *context, rhc_rejected_reason reason, rhc_handle instance);
  // An ALIVE instance (keyed), or the one instance of a keyless cache
  // (`instance` 0), went a deadline period without a sample.
  void (*on_deadline_missed)(void *context, rhc_handle instance);
  // The ownership strength of the writer whose proxy is `writer` (a record's
  // writer_proxy; may be null).
  int32_t (*writer_strength)(void *context, const EntityRef *writer);
  // Arm the timer `kind` for `instance` (0 for the deadline) to fire after
  // `delay` ns; an armed timer of the same kind and instance is replaced.
  void (*timer_post)(void *context, rhc_timer_kind kind, rhc_handle instance, uint64_t delay);
  // Disarm the timer `kind` of `instance` when it is armed.
  void (*timer_cancel)(void *context, rhc_timer_kind kind, rhc_handle instance);
  // Samples or instances left a cache that refused a sample for a resource
  // limit since the last call: a reader that withheld the acknowledgement of
  // the refused sample asks for it again. Runs after the lock is released,
  // once per refusal-then-room.
  void (*on_room)(void *context);
};

// A persistence storage of the reader's samples (the persistence service's
// instance storage, seen through its operations). `select` hands every stored
// record (with a count for the receiver) to `sink` and answers 0 when all
// were handed over; the others answer 0 on success. The cache calls insert
// for every sample it accepts, update for a sample read, remove for a sample
// taken, all under its lock, and destroy from rhc_fini.
struct rhc_storage {
  void *self;
  int32_t (*select)(void *self, void (*sink)(void *sink_context, Data *record), void *sink_context);
  int32_t (*insert)(void *self, Data *record);
  int32_t (*update)(void *self, Data *record);
  int32_t (*remove)(void *self, Data *record);
  void (*destroy)(void *self);
};

// One pulled sample: the record with a count for the receiver, its instance
// (0 for a keyless cache) and the states its sample info reports. The sample
// state is the one the sample had before this pull: NOT_READ on its first
// read or take, READ afterwards.
struct rhc_item {
  Data *record;
  rhc_handle instance;
  uint32_t sample_state;
  uint16_t view_state;
  uint16_t instance_state;
};

// The cache a reader embeds. Fields constant after rhc_init, except `core`
// (guarded by `lock`).
struct rhc {
  const void *reader = nullptr;                          // the owning reader (for diagnostics)
  uint8_t keyed = 0;                                     // the reader's entity kind is keyed (low four bits 2 or 7)
  uint8_t keep_all = 0;                                  // history KEEP_ALL
  uint8_t exclusive = 0;                                 // ownership EXCLUSIVE
  uint8_t by_source = 0;                                 // destination order BY_SOURCE_TIMESTAMP
  rtps_Time minimum_separation = 0;                      // time_based_filter, ns; 0 = none
  rtps_Time deadline_period = RTPS_TIME_INFINITE;        // RTPS_TIME_INFINITE = none
  rtps_Time disposed_purge_delay = RTPS_TIME_INFINITE;   // RTPS_TIME_INFINITE = never
  rtps_Time nowriters_purge_delay = RTPS_TIME_INFINITE;  // RTPS_TIME_INFINITE = never
  uint32_t max_samples = 0;                              // unsigned: a negative (unlimited) QoS value is never reached
  uint32_t max_instances = 0;
  uint32_t per_instance_limit = 0;  // KEEP_ALL: max_samples_per_instance; KEEP_LAST: depth
  rhc_hooks hooks{};
  std::mutex lock;           // guards everything behind `core`
  rhc_core *core = nullptr;  // everything else; null before init and after fini
  // The samples held, stored under `lock` whenever they change: a pull of
  // every instance finds an empty cache without taking the lock, which the
  // receiving thread holds for each sample it offers. A listener's last take
  // of a round finds nothing, and took the lock from the receiving thread
  // only to learn that.
  std::atomic<uint32_t> held{0};
};

// True for an entity id whose kind (low byte) has 2 or 7 in its low four
// bits: a keyed reader.
inline bool rhc_is_keyed_kind(rtps_EntityId entity_id) {
  const uint32_t k = entity_id & 0x0F;
  return k == 0x02 || k == 0x07;
}

// Fill the cache from the reader's QoS and entity id and attach the storage
// (null for none), whose stored records are then pushed as received at `now`
// (records the cache refuses are dropped). The deadline timer is armed when
// the period is finite. False (cache left not initialised, storage untouched)
// when memory is short or `cache` or `qos` is null.
bool rhc_init(rhc *cache, const void *reader, rtps_EntityId reader_id, const dds_DataReaderQos *qos,
              rhc_storage *storage, const rhc_hooks *hooks, rtps_Time now);
// Disarm the timers, release every record and key sample, destroy the
// storage. Safe on a cache never initialised or already finalised.
void rhc_fini(rhc *cache);

// Offer a received record (DATA or DATA_FRAG, complete) that arrived at `now`.
// True: the cache took the caller's count over (kept the record, or consumed
// an unregister of an unknown instance). False: the caller still owns it
// (time-based filter, a weaker writer of an exclusive instance, a resource
// limit, or memory short).
bool rhc_push(rhc *cache, Data *record, rtps_Time now);

// What rhc_offer did with a record.
enum rhc_offer_result : uint32_t {
  RHC_OFFER_KEPT = 0,       // the cache took the caller's count over
  RHC_OFFER_DISCARDED = 1,  // handled as the QoS asks (time-based filter, a weaker
                            // exclusive writer): nothing to retry; the caller keeps the count
  RHC_OFFER_NO_ROOM = 2,    // a resource limit (or memory) refused it for now; the caller
                            // keeps the count, and on_room runs once room is made
};
// rhc_push telling a refusal for room apart from a discard.
rhc_offer_result rhc_offer(rhc *cache, Data *record, rtps_Time now);

// Hand out at most `n` matching samples into `out`, oldest first per
// instance: of `instance` alone, or of every instance (0) in handle order.
// With `take` they leave the cache. Answers the number written; -1
// (dds_RETCODE_BAD_PARAMETER for the caller) when `instance` names no
// instance of this cache (never given, or purged).
int32_t rhc_pull(rhc *cache, rhc_item *out, uint32_t n, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask,
                 uint32_t instance_mask, bool take);
// rhc_pull for samples the application keeps until it gives them back (a
// loan): an instance of a keyed cache whose samples are lent is not purged
// (its handle keeps naming it) until rhc_return has given every one back.
int32_t rhc_lend(rhc *cache, rhc_item *out, uint32_t n, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask,
                 uint32_t instance_mask, bool take);
// rhc_pull, or rhc_lend with `lend`, sized under the same lock: at most
// `limit` samples, and at most as many as the cache holds. When that is more
// than the `capacity` entries of `out`, nothing is handed out, 0 is answered
// and *needed says how many entries to bring to the next call (the cache may
// hold more or fewer by then); otherwise *needed is 0.
int32_t rhc_pull_sized(rhc *cache, rhc_item *out, uint32_t capacity, uint32_t limit, rhc_handle instance,
                       uint32_t sample_mask, uint32_t view_mask, uint32_t instance_mask, bool take, bool lend,
                       uint32_t *needed);
// Give back lent samples: counts[i] samples of instance instances[i] (an
// item's `instance`; counts null: one sample per handle); a dead instance
// whose purge was due goes now. Handles this cache never lent, or no longer
// names, are ignored, and no instance gives back more than it lent.
void rhc_return(rhc *cache, const rhc_handle *instances, const uint32_t *counts, uint32_t n);
// Whether a sample matches the masks (of `instance`, or of any instance for
// 0); with all three masks RHC_ANY_STATE, whether any sample is held. False
// for an unknown instance.
bool rhc_has(rhc *cache, rhc_handle instance, uint32_t sample_mask, uint32_t view_mask, uint32_t instance_mask);

// The instance of a key hash (keyed caches), or 0.
rhc_handle rhc_get_inst(rhc *cache, const rtps_KeyHash key_hash);
// The live instance with the smallest handle above `previous`, or 0.
rhc_handle rhc_get_next_inst(rhc *cache, rhc_handle previous);
// The instance's key sample with a count for the caller, or null for an
// unknown instance.
Data *rhc_get_data_by_inst(rhc *cache, rhc_handle instance);
// The instance's key hash into `out`; false for an unknown instance.
bool rhc_get_key_hash(rhc *cache, rhc_handle instance, rtps_KeyHash out);

// A writer went (its proxy is being deleted or lost liveliness): it leaves
// every instance and loses it as owner; ALIVE instances left without writers
// become NOT_ALIVE_NO_WRITERS (disposed ones stay NOT_ALIVE_DISPOSED).
void rhc_remove_datawriter_proxy(rhc *cache, const rhc_writer *writer);
// A writer's ownership strength changed: the instances it owns follow.
void rhc_update_ownership_strength(rhc *cache, const rhc_writer *writer);

// Timer handlers (the reader calls them when the timers it armed fire).
// Deadline: report the instances that missed it and re-arm the timer at the
// earliest next due time. Autopurge: purge the instance when it is still not
// alive (an instance whose purge delay is 0 is purged only once the
// application has seen every sample it holds).
void rhc_on_deadline(rhc *cache, rtps_Time now);
void rhc_on_autopurge(rhc *cache, rhc_handle instance, rtps_Time now);

// Samples held, and instances held (diagnostics and tests).
uint32_t rhc_sample_count(rhc *cache);
uint32_t rhc_instance_count(rhc *cache);
