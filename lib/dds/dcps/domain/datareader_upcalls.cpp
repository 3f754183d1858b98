// What the protocol side of a data reader tells its DCPS side: samples to
// keep in the history cache, the data-available notification once per round
// of the protocol engine, and the statuses that matching, a lost sample and a
// writer's liveliness change (SUBSCRIPTION_MATCHED, SAMPLE_LOST,
// LIVELINESS_CHANGED, REQUESTED_INCOMPATIBLE_QOS).
#include <atomic>
#include <cstring>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "participant.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"

namespace {

// The listener slots (READER_LISTENER_STATUSES order).
constexpr int kSlotLivelinessChanged = 3;
constexpr int kSlotDataAvailable = 4;
constexpr int kSlotSubscriptionMatched = 5;
constexpr int kSlotSampleLost = 6;
// The reader's or the subscriber's listener is called (word 4 of the event).
constexpr uint64_t kNotifyReader = 1;
constexpr uint64_t kNotifySubscriber = 2;

// The downcast is unchecked: it holds only when the RtpsReader is the base part of a
// dds_DataReader, so the upcall table at the end must be given to no other kind of reader.
dds_DataReader *dcps(RtpsReader *reader) {
  return static_cast<dds_DataReader *>(reader);
}

// Reads the callback in effect for one slot at the moment of the call, so a listener set later is
// picked up by the next status rather than by one already being raised.
Entity_status_callback resolved(dds_DataReader *reader, int slot) {
  return Entity_load_callback(reader->resolved[slot]);
}

// Gathers pointers to the reader's own members for Entity_raise_status. The result owns nothing
// and is valid only while the reader lives; its callback engine is null for a reader without a
// participant.
EntityStatusSite site_of(dds_DataReader *reader) {
  return {&reader->head, &reader->status_mutex, &reader->status_changes, reader->status_condition,
          reader->participant != nullptr ? reader->participant->callback_engine : nullptr};
}

// Waitsets are signalled only when the condition's trigger value is true at this moment, so the
// status bit has to be set before this is called. A null condition is accepted and ignored.
void wake(dds_StatusCondition *condition) {
  if (condition != nullptr && condition->head.get_trigger_value(&condition->head)) {
    Condition_signal_waitsets(&condition->head);
  }
}

// ---- Samples and the data-available notification ---------------------------------------

bool deliver(RtpsReader *reader, Data *record) {
  // Ownership of the record leaves the caller either way: the cache keeps it on true, and on false
  // it is freed here before the refusal is reported.
  if (rhc_push(&dcps(reader)->cache, record, rtps_time())) return true;
  Data_free(record);
  return false;
}

// A sample the cache discards as the QoS asks is handled: only a refusal for
// room keeps the writer from forgetting it.
RtpsReaderOffer offer(RtpsReader *reader, Data *record) {
  const rhc_offer_result result = rhc_offer(&dcps(reader)->cache, record, rtps_time());
  // This is the one outcome where the record lives on in the cache. Every other result frees it
  // below, even when RTPS_READER_OFFER_KEPT is returned, so the caller must not touch the record
  // after the call.
  if (result == RHC_OFFER_KEPT) return RTPS_READER_OFFER_KEPT;
  Data_free(record);
  return result == RHC_OFFER_NO_ROOM ? RTPS_READER_OFFER_NO_ROOM : RTPS_READER_OFFER_KEPT;
}

// Hands the listener call to the callback engine instead of making it on the calling thread. The
// callback and its kind are fixed when the event is posted, and listener_pending folds further
// calls into the event already waiting.
void post_data_available(dds_DataReader *reader, void *callback, uint64_t kind) {
  // Samples handed over one write at a time would otherwise post (and wake
  // the callback thread for) one event each.
  std::atomic_ref<uint8_t> pending(reader->listener_pending);
  // The exchange returns the old value, so of several threads arriving together only the one that
  // turns 0 into 1 goes on to post.
  if (pending.exchange(1) != 0) return;
  korvo_event *engine = reader->participant->callback_engine;
  // At most one listener event per reader waits on the callback engine.
  korvo_event_cancel(engine, DATAREADER_EVENT_DATA_AVAILABLE, uintptr_t{2},
                     uint64_t(reinterpret_cast<uintptr_t>(reader)));
  // The event carries the reader as a bare word, so a reference is taken first to keep it alive
  // until the event is handled. If none can be had, the flag goes back to 0; left at 1 it would
  // block later notifications.
  if (korvo::dcps::acquire_entity(reader) == nullptr) {
    pending.store(0);
    return;
  }
  // The words are the handler, the reader, the callback and the kind, in that order. The cancel
  // above looks for the reader in word 2, so reordering them would break the replacement of a
  // waiting event.
  korvo_event_add4(engine, DATAREADER_EVENT_DATA_AVAILABLE, 0,
                   reinterpret_cast<uintptr_t>(&DataReader_on_data_available), reinterpret_cast<uintptr_t>(reader),
                   reinterpret_cast<uintptr_t>(callback), kind, DataReader_on_data_available_cancel_event);
}

// The queued tick arrives with a reference on the reader, given back at the end on every path,
// including those where nothing is notified.
void nextick_on_data(korvo_event *, uint64_t word, uint64_t, uint64_t) {
  auto *reader = reinterpret_cast<dds_DataReader *>(uintptr_t(word));
  // The tick is taken before the enabled test, so a disabled reader uses it up too. Its
  // data_arrived flag is left as it was, because the exchange below is not reached.
  if (DataReader_take_tick(&reader->data_available_tick) && std::atomic_ref<uint8_t>(reader->enabled).load() != 0) {
    // The flag is cleared before the notification goes out, so a sample arriving meanwhile sets it
    // again and is not swallowed by this round.
    if (std::atomic_ref<uint8_t>(reader->data_arrived).exchange(0) != 0) DataReader_invoke_data_available(reader);
  }
  korvo::dcps::release_entity(reader);
}

// Samples left the reorder buffer for the cache: one notification at the end
// of the protocol engine's round, however many arrived.
void samples_delivered(RtpsReader *reader) {
  dds_DataReader *r = dcps(reader);
  // Stored before the tick is queued, so that nextick_on_data finds the flag set however soon it
  // runs.
  std::atomic_ref<uint8_t>(r->data_arrived).store(1);
  DataReader_queue_tick(reader, &r->data_available_tick, nextick_on_data);
}

// ---- Statuses ----------------------------------------------------------------------------

void sample_lost(RtpsReader *reader, uint64_t count) {
  dds_DataReader *r = dcps(reader);
  // Caps the count before it becomes signed: a gap of 3,000,000,000 samples is counted as
  // 2,147,483,647.
  int64_t n = count > uint64_t(INT32_MAX) ? INT32_MAX : int64_t(count);
  const EntityStatusSite site = site_of(r);
  const StatusChange change{STATUS_SAMPLE_LOST,
                            &r->statuses.sample_lost,
                            sizeof(r->statuses.sample_lost),
                            [](void *record, void *arg) {
                              auto *s = static_cast<dds_SampleLostStatus *>(record);
                              // The argument is the address of n above, so the two types must stay
                              // the same, int64_t, for this cast to read the right bytes.
                              const int64_t k = *static_cast<int64_t *>(arg);
                              status_count_add(&s->total_count, k);
                              status_count_add(&s->total_count_change, k);
                            },
                            &n,
                            [](void *record) { static_cast<dds_SampleLostStatus *>(record)->total_count_change = 0; },
                            resolved(r, kSlotSampleLost)};
  Entity_raise_status(&site, &change);
}

// The argument of update_subscription_matched: delta is 1 for a match and -1 for a proxy that
// went, and handle is the proxy's address used as an opaque instance handle.
struct SubscriptionMatchedChange {
  int32_t delta;
  dds_InstanceHandle_t handle;
};

void update_subscription_matched(void *record, void *arg) {
  auto *status = static_cast<dds_SubscriptionMatchedStatus *>(record);
  const auto *change = static_cast<const SubscriptionMatchedChange *>(arg);
  // The total counts only grow, while the current ones follow the sign. After two matches and one
  // departure total_count has risen by 2 and current_count by 1.
  if (change->delta > 0) {
    status_count_add(&status->total_count, 1);
    status_count_add(&status->total_count_change, 1);
  }
  status_count_add(&status->current_count, change->delta);
  status_count_add(&status->current_count_change, change->delta);
  status->last_publication_handle = change->handle;
}

// Clears the two change counts and leaves the running counts and the last handle, so the next
// change is measured from here.
void reset_subscription_matched(void *record) {
  auto *status = static_cast<dds_SubscriptionMatchedStatus *>(record);
  status->total_count_change = 0;
  status->current_count_change = 0;
}

// SUBSCRIPTION_MATCHED of the reader: a writer matched (+1 on all four
// counts) or its proxy went (current counts -1). A disabled reader only
// keeps the status.
void subscription_matched(RtpsReader *reader, DataWriterProxy *proxy, bool matched) {
  dds_DataReader *r = dcps(reader);
  SubscriptionMatchedChange change{matched ? 1 : -1, reinterpret_cast<dds_InstanceHandle_t>(proxy)};
  const bool enabled = std::atomic_ref<uint8_t>(r->enabled).load() != 0;
  // A writer leaving a disabled reader is recorded by hand under the status mutex: the counts and
  // the status bit change, but no listener is looked up and no waitset is signalled.
  if (!matched && !enabled) {
    korvo::dcps::MutexGuard guard(&r->status_mutex);
    update_subscription_matched(&r->statuses.subscription_matched, &change);
    std::atomic_ref<uint32_t>(r->status_changes).fetch_or(STATUS_SUBSCRIPTION_MATCHED);
    return;
  }
  const EntityStatusSite site = site_of(r);
  const StatusChange status{STATUS_SUBSCRIPTION_MATCHED,
                            &r->statuses.subscription_matched,
                            sizeof r->statuses.subscription_matched,
                            update_subscription_matched,
                            &change,
                            reset_subscription_matched,
                            resolved(r, kSlotSubscriptionMatched)};
  Entity_raise_status(&site, &status);
}

// Signed steps for the two counts. A writer that stops being alive would be passed as alive -1 and
// not_alive +1, which moves it from one count to the other.
struct LivelinessDelta {
  int32_t alive;
  int32_t not_alive;
  dds_InstanceHandle_t handle;
};

void update_liveliness_changed(void *record, void *arg) {
  auto *status = static_cast<dds_LivelinessChangedStatus *>(record);
  const auto *delta = static_cast<const LivelinessDelta *>(arg);
  status_count_add(&status->alive_count, delta->alive);
  status_count_add(&status->alive_count_change, delta->alive);
  status_count_add(&status->not_alive_count, delta->not_alive);
  status_count_add(&status->not_alive_count_change, delta->not_alive);
  status->last_publication_handle = delta->handle;
}

// As with the matched status, only the differences go back to zero; alive_count and
// not_alive_count keep describing the present.
void reset_liveliness_changed(void *record) {
  auto *status = static_cast<dds_LivelinessChangedStatus *>(record);
  status->alive_count_change = 0;
  status->not_alive_count_change = 0;
}

void liveliness_changed(RtpsReader *reader, DataWriterProxy *proxy, int32_t alive, int32_t not_alive, bool notify) {
  dds_DataReader *r = dcps(reader);
  // Without notify the two steps are ignored and the status record stays untouched; the call
  // merely wakes waitsets whose condition is already triggered.
  if (!notify) {
    wake(r->status_condition);
    return;
  }
  LivelinessDelta delta{alive, not_alive, reinterpret_cast<dds_InstanceHandle_t>(proxy)};
  const EntityStatusSite site = site_of(r);
  const StatusChange status{STATUS_LIVELINESS_CHANGED,
                            &r->statuses.liveliness_changed,
                            sizeof r->statuses.liveliness_changed,
                            update_liveliness_changed,
                            &delta,
                            reset_liveliness_changed,
                            resolved(r, kSlotLivelinessChanged)};
  Entity_raise_status(&site, &status);
}

void writer_gone(RtpsReader *reader, DataWriterProxy *proxy) {
  // Builds a temporary description of the writer for the cache: its reference, its GUID, filled in
  // by the next line, and its current ownership strength. The strength is read atomically because
  // it can change on another thread.
  rhc_writer gone{&proxy->ref, {}, std::atomic_ref<int32_t>(proxy->strength).load(std::memory_order_relaxed)};
  std::memcpy(gone.guid, proxy->info->guid, sizeof gone.guid);
  rhc_remove_datawriter_proxy(&dcps(reader)->cache, &gone);
}

// Notifies at once, without going through data_arrived or the end-of-round tick that
// samples_delivered uses.
void data_available(RtpsReader *reader) {
  DataReader_invoke_data_available(dcps(reader));
}

void writer_strength_changed(RtpsReader *reader, const rhc_writer *writer) {
  // The cache function takes a pointer it may write through, so it works on a copy and the
  // caller's record stays const.
  rhc_writer copy = *writer;
  rhc_update_ownership_strength(&dcps(reader)->cache, &copy);
}

void inconsistent_topic(RtpsReader *reader, int32_t count) {
  dds_TopicDescription *description = reader->topic;
  if (description == nullptr) return;
  // A content-filtered topic has no such status of its own here, so the count is raised on the
  // topic it was made from, if there is one.
  dds_Topic *topic = TopicDescription_is_topic(description)
                         ? reinterpret_cast<dds_Topic *>(description)
                         : reinterpret_cast<dds_ContentFilteredTopic *>(description)->related_topic;
  if (topic != nullptr) Topic_raise_inconsistent_topic(topic, count);
}

void count_incompatible_qos(RtpsReader *reader, const MatchQosFindings *findings) {
  dds_DataReader *r = dcps(reader);
  // Adds the per-policy counts and the last policy id under the status mutex but raises nothing;
  // the total and the notification belong to requested_incompatible_qos. Index i means the same
  // policy in both arrays.
  korvo::dcps::MutexGuard guard(&r->status_mutex);
  DataReaderIncompatibleQosStatus &status = r->statuses.requested_incompatible_qos;
  for (int32_t i = 0; i < MATCH_QOS_POLICY_COUNT; ++i)
    status_count_add(&status.policies[i].count, findings->policies[i].count);
  status.status.last_policy_id = findings->last_policy_id;
}

void requested_incompatible_qos(RtpsReader *reader, int32_t count) {
  DataReader_raise_requested_incompatible_qos(dcps(reader), count);
}

// The entries are positional and must follow the member order of RtpsReaderUpcalls. Some share a
// signature, such as samples_delivered and data_available, so swapping those two would still
// compile and go wrong at run time.
const RtpsReaderUpcalls kUpcalls = {deliver,
                                    samples_delivered,
                                    data_available,
                                    sample_lost,
                                    subscription_matched,
                                    liveliness_changed,
                                    writer_gone,
                                    writer_strength_changed,
                                    inconsistent_topic,
                                    count_incompatible_qos,
                                    requested_incompatible_qos,
                                    offer};

}  // namespace

const RtpsReaderUpcalls *DataReader_upcalls() {
  return &kUpcalls;
}

void DataReader_invoke_data_available(dds_DataReader *reader) {
  dds_Subscriber *subscriber = static_cast<dds_Subscriber *>(reader->subscriber);
  // The bit is set before anything is posted or woken, so whoever is told finds the status already
  // raised.
  std::atomic_ref<uint32_t>(reader->status_changes).fetch_or(STATUS_DATA_AVAILABLE);
  Subscriber_raise_data_on_readers(subscriber);
  dds_on_data_on_readers_fn on_readers = std::atomic_ref<dds_on_data_on_readers_fn>(subscriber->data_on_readers).load();
  auto on_data = resolved(reader, kSlotDataAvailable);
  // The subscriber's callback takes precedence: while one is set, the reader's own data-available
  // callback is not posted. Waitsets on the two status conditions are woken here only when there
  // is neither.
  if (on_readers != nullptr) {
    post_data_available(reader, reinterpret_cast<void *>(on_readers), kNotifySubscriber);
  } else if (on_data != nullptr) {
    post_data_available(reader, reinterpret_cast<void *>(on_data), kNotifyReader);
  } else {
    wake(reader->status_condition);
    wake(subscriber->status_condition);
  }
  // Read conditions are signalled whichever branch was taken above; the counter spares readers
  // without conditions the call.
  if (std::atomic_ref<uint32_t>(reader->readcondition_count).load(std::memory_order_relaxed) != 0)
    DataReader_signal_readconditions(reader);
}
