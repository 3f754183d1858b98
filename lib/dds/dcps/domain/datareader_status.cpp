// The data reader's statuses: the status condition's rule, the status
// getters (a read clears the change counts and the bit), the statuses the
// history cache and the matching rules raise, and the cache's hooks with
// its timers on the participant's protocol engine.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "participant.h"
#include "rtps_time.h"
#include "entity_live.h"

using korvo::dcps::MutexGuard;

namespace {

// Answers true for a null pointer, so the getters can join several tests with || and stop at the
// first null argument, which is then the one named in the log.
bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: %s", name);
  return true;
}

// The slot of a status in the resolved callbacks (READER_LISTENER_STATUSES).
enum ReaderSlot : int {
  // The values are indices into reader->resolved, so they must keep the order in which that array
  // is filled. A shifted value would hand one status to the callback of another.
  SLOT_DEADLINE_MISSED = 0,
  SLOT_INCOMPATIBLE_QOS = 1,
  SLOT_SAMPLE_REJECTED = 2,
  SLOT_LIVELINESS_CHANGED = 3,
  SLOT_DATA_AVAILABLE = 4,
  SLOT_SUBSCRIPTION_MATCHED = 5,
  SLOT_SAMPLE_LOST = 6,
};

// Gathers what Entity_raise_status needs to work on this reader. Apart from the condition and the
// callback engine, which are pointers already, it holds addresses of the reader's own fields, so a
// site is valid only while the reader exists. Each raise builds a new one on its stack.
EntityStatusSite site_of(dds_DataReader *reader) {
  return EntityStatusSite{&reader->head, &reader->status_mutex, &reader->status_changes, reader->status_condition,
                          reader->participant->callback_engine};
}

// Fetches the callback through Entity_load_callback instead of reading the slot directly. The
// raises below call it anew each time, so a callback changed between two raises is picked up by
// the second.
Entity_status_callback resolved(dds_DataReader *reader, ReaderSlot slot) {
  return Entity_load_callback(reader->resolved[slot]);
}

// Copy a status out under the status mutex, then mark it read.
template <typename Status, typename Reset>
dds_ReturnCode_t read_status(dds_DataReader *self, Status *out, const Status &record, uint32_t bit, Reset reset) {
  // Copy, bit and reset happen under one lock, so a raise holding the same mutex cannot slip a
  // change in between the copy and the reset, where it would be lost.
  MutexGuard guard(&self->status_mutex);
  *out = record;
  // The bit is cleared atomically because the status condition and get_status_changes load this
  // word without taking the status mutex here.
  std::atomic_ref<uint32_t>(self->status_changes).fetch_and(~bit);
  // The reset must follow the copy. A record with total 5 and change 2 reaches the caller as 5 and
  // 2 and is left as 5 and 0; the other way round the caller would see a change of 0.
  reset();
  return dds_RETCODE_OK;
}

// ---- Cache hooks -----------------------------------------------------------------

void hook_sample_rejected(void *context, rhc_rejected_reason reason, rhc_handle instance) {
  // The cache knows its owner only as an untyped context. These hooks cast it back to the reader
  // that DataReader_cache_hooks stored there.
  DataReader_on_sample_rejected(static_cast<dds_DataReader *>(context), reason, instance);
}

void hook_deadline_missed(void *context, rhc_handle instance) {
  DataReader_on_deadline_missed(static_cast<dds_DataReader *>(context), instance);
}

void hook_room(void *context) {
  DataReader_on_room(static_cast<dds_DataReader *>(context));
}

// Gives the cache the strength of a matched writer, read from the proxy behind the reference. A
// null writer counts as strength 0.
int32_t hook_writer_strength(void *, const EntityRef *writer) {
  if (writer == nullptr) return 0;
  auto *proxy = static_cast<const DataWriterProxy *>(writer->object);
  // The load is atomic because the strength may change meanwhile. Relaxed order is enough for a
  // single number that guards no other data.
  return std::atomic_ref<const int32_t>(proxy->strength).load(std::memory_order_relaxed);
}

// The timer events hold a reader reference, released after the call or on
// cancel.
void event_deadline(void *object) {
  // The reader cannot go away while the cache works on the deadline, because the event still holds
  // the reference taken in hook_timer_post. It is dropped last, and the reader must not be touched
  // after that.
  auto *reader = static_cast<dds_DataReader *>(object);
  rhc_on_deadline(&reader->cache, rtps_time());
  korvo::dcps::release_entity(reader);
}

void event_autopurge(void *object, void *instance) {
  auto *reader = static_cast<dds_DataReader *>(object);
  // The instance handle travelled as a plain word in the event and is turned back from a pointer
  // to a handle here.
  rhc_on_autopurge(&reader->cache, static_cast<rhc_handle>(reinterpret_cast<uintptr_t>(instance)), rtps_time());
  korvo::dcps::release_entity(reader);
}

// Cancel path of both timer kinds. The event function will not run, so the reference it would have
// released is released here, taken from word2, where hook_timer_post put the reader.
void timer_event_cancel(korvo_event_node *node) {
  korvo::dcps::release_entity(reinterpret_cast<void *>(static_cast<uintptr_t>(node->word2)));
}

// Identifies one timer by reader and instance. The cancel filter receives a single 64-bit key, too
// small for both values, so the address of this pair is passed instead.
struct TimerKey {
  uint64_t reader;
  uint64_t instance;
};

// Compares both words, because the engine belongs to the participant and can hold timers of
// several readers. Matching on the instance alone could cancel the timer of another reader.
bool select_timer(const korvo_event_node *node, uint64_t key) {
  const auto *k = reinterpret_cast<const TimerKey *>(static_cast<uintptr_t>(key));
  return node->word2 == k->reader && node->word3 == k->instance;
}

// Arms one timer for a kind and instance, replacing an earlier one. The reference for the new
// event is taken first, so that the release done by cancelling the old event cannot be the
// reader's last. If the reader can no longer be acquired, nothing is armed and an existing timer
// is left alone.
void hook_timer_post(void *context, rhc_timer_kind kind, rhc_handle instance, uint64_t delay) {
  auto *reader = static_cast<dds_DataReader *>(context);
  if (korvo::dcps::acquire_entity(reader) == nullptr) return;
  const auto word = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reader));
  korvo_event *engine = reader->participant->event_engine;
  // An armed timer of the same kind and instance is replaced.
  TimerKey key{word, static_cast<uint64_t>(instance)};
  // The key is a local passed by address, so it serves only for the length of this cancel call.
  // The kind narrows the search as well: a deadline timer and an autopurge timer of one instance
  // do not replace each other.
  korvo_event_cancel(engine, kind, select_timer, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&key)));
  const uint64_t function = kind == RHC_TIMER_DEADLINE ? reinterpret_cast<uintptr_t>(&event_deadline)
                                                       : reinterpret_cast<uintptr_t>(&event_autopurge);
  // The order of the last words matters: the reader lands in word2 and the instance in word3,
  // which select_timer and timer_event_cancel read back. From here on the event owns the reference
  // taken above.
  korvo_event_add3(engine, kind, delay, function, word, static_cast<uint64_t>(instance), timer_event_cancel);
}

// Takes no reference of its own; those of the cancelled events are given back by
// timer_event_cancel.
void hook_timer_cancel(void *context, rhc_timer_kind kind, rhc_handle instance) {
  auto *reader = static_cast<dds_DataReader *>(context);
  TimerKey key{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reader)), static_cast<uint64_t>(instance)};
  korvo_event_cancel(reader->participant->event_engine, kind, select_timer,
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&key)));
}

}  // namespace

namespace korvo::dcps {

// The initializer is positional, so the hooks must stand in the member order of rhc_hooks. The
// reader goes in as the bare context without a reference, so the cache must not call the hooks
// after the reader is gone.
rhc_hooks DataReader_cache_hooks(dds_DataReader *reader) {
  return rhc_hooks{
      reader,   hook_sample_rejected, hook_deadline_missed, hook_writer_strength, hook_timer_post, hook_timer_cancel,
      hook_room};
}

void DataReader_cancel_lease_events(dds_DataReader *reader) {
  korvo_event *engine = reader->participant->event_engine;
  // Without an engine there are no events to cancel.
  if (engine == nullptr) return;
  korvo_event_cancel(engine, PARTICIPANT_EVENT_READER_LIVELINESS, uintptr_t{1},
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reader)));
}

}  // namespace korvo::dcps

// ---- Status condition -------------------------------------------------------------

// Runs under the condition's mutex while the reader exists.
bool DataReader_StatusCondition_get_trigger_value(void *cond) {
  auto *condition = static_cast<dds_StatusCondition *>(cond);
  auto *reader = static_cast<dds_DataReader *>(condition->entity);
  // The answer is worked out from the current change bits each time, not from the stored trigger
  // value.
  const bool triggers = StatusCondition_triggers(condition, std::atomic_ref<uint32_t>(reader->status_changes).load());
  // The fresh answer is also stored in the condition's head, so readers of that field see the
  // latest result.
  std::atomic_ref<uint8_t>(condition->head.trigger_value).store(triggers ? 1 : 0);
  return triggers;
}

dds_ReturnCode_t DataReader_StatusCondition_set_enabled_statuses(dds_StatusCondition *cond, dds_StatusMask mask) {
  if (cond == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: cond");
    return dds_RETCODE_ERROR;
  }
  // Foreign bits are logged but do not fail the call. They are masked off in the store below, so a
  // mask made up only of such bits enables nothing and still returns OK.
  if ((mask & ~DATAREADER_STATUS_MASK) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataReader The mask contained some statuses that are not allowed: %x", mask);
  }
  std::atomic_ref<uint32_t>(cond->enabled_statuses).store(mask & DATAREADER_STATUS_MASK);
  return dds_RETCODE_OK;
}

// ---- Statuses raised on the reader ----------------------------------------------------

void DataReader_raise_requested_incompatible_qos(dds_DataReader *reader, int32_t count) {
  // Adds count to both totals in one raise, so three new mismatches make one status change of 3.
  // Zero or a negative count raises nothing.
  if (count <= 0) return;
  const EntityStatusSite site = site_of(reader);
  // The copy for the listener has a layout of its own, so its size is that of MatchQosStatusCopy
  // and the last function builds it from the counts, the last policy and the policy table. The two
  // raises below have no such function and give the size of the record itself.
  const StatusChange change{
      STATUS_REQUESTED_INCOMPATIBLE_QOS,
      &reader->statuses.requested_incompatible_qos,
      sizeof(MatchQosStatusCopy),
      [](void *record, void *arg) {
        dds_RequestedIncompatibleQosStatus &s = static_cast<DataReaderIncompatibleQosStatus *>(record)->status;
        const int32_t n = *static_cast<int32_t *>(arg);
        status_count_add(&s.total_count, n);
        status_count_add(&s.total_count_change, n);
      },
      &count,
      [](void *record) { static_cast<DataReaderIncompatibleQosStatus *>(record)->status.total_count_change = 0; },
      resolved(reader, SLOT_INCOMPATIBLE_QOS),
      [](void *copy, const void *record) {
        const auto *r = static_cast<const DataReaderIncompatibleQosStatus *>(record);
        match_qos_status_copy(static_cast<MatchQosStatusCopy *>(copy), r->status.total_count,
                              r->status.total_count_change, r->status.last_policy_id, r->policies);
      }};
  Entity_raise_status(&site, &change);
}

void DataReader_on_sample_rejected(dds_DataReader *reader, uint32_t reason, int64_t instance) {
  // The lambdas capture nothing, as they have to convert to plain function pointers. Reason and
  // instance therefore travel together behind one untyped pointer.
  struct Arg {
    uint32_t reason;
    int64_t instance;
  } arg{reason, instance};
  const EntityStatusSite site = site_of(reader);
  const StatusChange change{
      STATUS_SAMPLE_REJECTED,
      &reader->statuses.sample_rejected,
      sizeof(reader->statuses.sample_rejected),
      [](void *record, void *a) {
        auto *s = static_cast<dds_SampleRejectedStatus *>(record);
        const auto *r = static_cast<Arg *>(a);
        status_count_add(&s->total_count, 1);
        status_count_add(&s->total_count_change, 1);
        s->last_reason = r->reason;
        s->last_instance_handle = static_cast<dds_InstanceHandle_t>(r->instance);
      },
      &arg,
      [](void *record) { static_cast<dds_SampleRejectedStatus *>(record)->total_count_change = 0; },
      resolved(reader, SLOT_SAMPLE_REJECTED)};
  // site, change and arg are all locals, so the raise must be done with their addresses when it
  // returns.
  Entity_raise_status(&site, &change);
}

// Called through the cache hook for one instance at a time, so each call adds exactly 1. The last
// handle is overwritten, so only the latest instance that missed its deadline is remembered.
void DataReader_on_deadline_missed(dds_DataReader *reader, int64_t instance) {
  const EntityStatusSite site = site_of(reader);
  const StatusChange change{
      STATUS_REQUESTED_DEADLINE_MISSED,
      &reader->statuses.requested_deadline_missed,
      sizeof(reader->statuses.requested_deadline_missed),
      [](void *record, void *a) {
        auto *s = static_cast<dds_RequestedDeadlineMissedStatus *>(record);
        s->total_count += 1;
        s->total_count_change += 1;
        s->last_instance_handle = static_cast<dds_InstanceHandle_t>(*static_cast<int64_t *>(a));
      },
      &instance,
      [](void *record) { static_cast<dds_RequestedDeadlineMissedStatus *>(record)->total_count_change = 0; },
      resolved(reader, SLOT_DEADLINE_MISSED)};
  Entity_raise_status(&site, &change);
}

// ---- Status getters -----------------------------------------------------------------

// The listener's copy is written as the matching layer's image of this record.
static_assert(sizeof(dds_RequestedIncompatibleQosStatus) == sizeof(MatchQosPublicStatus) &&
                  offsetof(dds_RequestedIncompatibleQosStatus, policies) == offsetof(MatchQosPublicStatus, policies) &&
                  offsetof(dds_RequestedIncompatibleQosStatus, last_policy_id) ==
                      offsetof(MatchQosPublicStatus, last_policy_id),
              "the public incompatible-QoS status has the layout the copy is written in");

extern "C" {

dds_StatusCondition *dds_DataReader_get_statuscondition(dds_DataReader *self) {
  // The deletion test comes first here and in the getters below, so a deleted reader is reported
  // as such before the arguments are looked at.
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (null_arg(self, "self")) return nullptr;
  // The condition remains the reader's; no reference is added for the caller.
  return self->status_condition;
}

dds_StatusMask dds_DataReader_get_status_changes(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return 0;
  if (self == nullptr) return 0;
  // Only enabled statuses are reported: with bits 0110 changed and 0010 enabled the result is
  // 0010. The call clears nothing, so a bit that is hidden now shows up once its status is
  // enabled, if it has not been read by then.
  return std::atomic_ref<uint32_t>(self->status_changes).load() &
         dds_StatusCondition_get_enabled_statuses(self->status_condition);
}

dds_ReturnCode_t dds_DataReader_get_sample_lost_status(dds_DataReader *self, dds_SampleLostStatus *status) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(status, "status")) return dds_RETCODE_ERROR;
  auto &s = self->statuses.sample_lost;
  // The reset captures the record by reference and clears the change count alone; the running
  // total survives each read.
  return read_status(self, status, s, STATUS_SAMPLE_LOST, [&s] { s.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataReader_get_sample_rejected_status(dds_DataReader *self, dds_SampleRejectedStatus *status) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(status, "status")) return dds_RETCODE_ERROR;
  auto &s = self->statuses.sample_rejected;
  return read_status(self, status, s, STATUS_SAMPLE_REJECTED, [&s] { s.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataReader_get_liveliness_changed_status(dds_DataReader *self,
                                                              dds_LivelinessChangedStatus *status) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(status, "status")) return dds_RETCODE_ERROR;
  auto &s = self->statuses.liveliness_changed;
  // Liveliness keeps two change counts, for writers gained and lost as alive, and both restart
  // together after the copy.
  return read_status(self, status, s, STATUS_LIVELINESS_CHANGED, [&s] {
    s.alive_count_change = 0;
    s.not_alive_count_change = 0;
  });
}

dds_ReturnCode_t dds_DataReader_get_requested_deadline_missed_status(dds_DataReader *self,
                                                                     dds_RequestedDeadlineMissedStatus *status) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(status, "status")) return dds_RETCODE_ERROR;
  auto &s = self->statuses.requested_deadline_missed;
  return read_status(self, status, s, STATUS_REQUESTED_DEADLINE_MISSED, [&s] { s.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataReader_get_subscription_matched_status(dds_DataReader *self,
                                                                dds_SubscriptionMatchedStatus *status) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(status, "status")) return dds_RETCODE_ERROR;
  auto &s = self->statuses.subscription_matched;
  return read_status(self, status, s, STATUS_SUBSCRIPTION_MATCHED, [&s] {
    s.total_count_change = 0;
    s.current_count_change = 0;
  });
}

dds_ReturnCode_t dds_DataReader_get_requested_incompatible_qos_status(dds_DataReader *self,
                                                                      dds_RequestedIncompatibleQosStatus *status) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(status, "status")) return dds_RETCODE_ERROR;
  MutexGuard guard(&self->status_mutex);
  DataReaderIncompatibleQosStatus &s = self->statuses.requested_incompatible_qos;
  // The caller's own sequence pointer is saved because the struct assignment overwrites each field
  // of *status, this pointer included. Putting it back keeps the caller's sequence as the one to
  // fill and keeps the reader's internal pointer from leaking out.
  dds_QosPolicyCountSeq *policies = status->policies;
  *status = s.status;
  status->policies = policies;
  // The sequence receives the whole table, replacing what it held.
  if (!match_qos_policies_fill(policies, s.policies)) return dds_RETCODE_ERROR;
  // Bit and change count are cleared only after the policy table was filled. If filling fails, the
  // call returns ERROR with both untouched, so a later read still reports the change, though the
  // counts in *status have already been written.
  std::atomic_ref<uint32_t>(self->status_changes).fetch_and(~STATUS_REQUESTED_INCOMPATIBLE_QOS);
  s.status.total_count_change = 0;
  return dds_RETCODE_OK;
}

}  // extern "C"
