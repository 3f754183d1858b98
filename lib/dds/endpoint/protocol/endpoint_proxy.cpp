// The match proxies: creation and deletion (linking a proxy into its info and
// its local endpoint, and the matched statuses that follow), the last
// release, and the liveliness of a matched writer as its reader sees it.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "rtps_reader.h"
#include "rtps_writer.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "endpoint_alloc_internal.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_time.h"
#include "rtps_writer_internal.h"
#include "topic_description.h"

namespace {

// The reader's participant's lease check of one matched writer (W1 reader,
// W2 proxy; each word holds one count).
constexpr uint32_t kWriterLeaseEvent = 0x112;
// Event word that carries the proxy.
constexpr uintptr_t kLeaseProxyWord = 2;

const char *topic_of(dds_TopicDescription *topic) {
  return topic != nullptr ? topic->name(topic) : "";
}

// ---- Discarding a half-built proxy ------------------------------------------------

// Undo what creation did before the proxy was linked anywhere: no status was
// raised for it, so none may drop.
template <typename Proxy>
void discard(Proxy *proxy, EntityRef *endpoint_ref) {
  pthread_rwlock_destroy(&proxy->lock);
  if (proxy->info != nullptr) EntityRef_release(&proxy->info->ref);
  if (endpoint_ref != nullptr) EntityRef_release(endpoint_ref);
  korvo::domain::endpoint_free(proxy);
}

bool duration_finite(const dds_Duration_t &d) {
  return d.sec != 0x7fffffff && d.nanosec != 0xffffffffu;
}

uint64_t duration_ns(const dds_Duration_t &d) {
  return uint64_t(d.sec < 0 ? 0 : d.sec) * 1000000000ULL + d.nanosec;
}

// The policies a proxy keeps of its own, read under the info's lock. A
// reader's reliability and durability cannot change once matched.
void take_policies(DataReaderProxy *proxy, const DataReaderInfo *info) {
  proxy->volatile_reader = info->qos.durability.kind == dds_VOLATILE_DURABILITY_QOS ? 1 : 0;
  proxy->reliable = info->qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS ? 1 : 0;
}
// The changeable ones are stored again at each announcement of the writer.
void store_changeable(DataWriterProxy *proxy, const DataWriterInfo *info) {
  std::atomic_ref<int32_t>(proxy->strength).store(info->qos.ownership_strength.value, std::memory_order_relaxed);
  const dds_Duration_t &lifespan = info->qos.lifespan.duration;
  std::atomic_ref<uint64_t>(proxy->lifespan)
      .store(duration_finite(lifespan) ? duration_ns(lifespan) : UINT64_MAX, std::memory_order_relaxed);
}
void take_policies(DataWriterProxy *proxy, const DataWriterInfo *info) {
  proxy->liveliness = info->qos.liveliness;
  store_changeable(proxy, info);
}

// A zeroed proxy holding its info and its local endpoint (`endpoint_ref`),
// with the fields both kinds take from the info; null (nothing held) when
// memory is short or either is going away.
template <typename Proxy, typename Info>
Proxy *new_proxy(Info *info, EntityRef *endpoint_ref, EntityRef_destructor destructor, uint64_t crypto_handle) {
  auto *proxy = static_cast<Proxy *>(korvo::domain::endpoint_calloc(sizeof(Proxy)));
  if (proxy == nullptr) return nullptr;
  pthread_rwlock_init(&proxy->lock, nullptr);
  EntityRef_init(&proxy->ref, proxy, destructor);
  if (EntityRef_acquire(&info->ref) != nullptr) proxy->info = info;
  const bool held = EntityRef_acquire(endpoint_ref) != nullptr;
  if (proxy->info == nullptr || !held) {
    discard(proxy, held ? endpoint_ref : nullptr);
    return nullptr;
  }
  proxy->participant_proxy = info->participant_proxy;
  proxy->entity_id = info->entity_id;
  proxy->crypto_handle = crypto_handle;
  proxy->qos = &info->qos;
  proxy->group_qos = &info->group_qos;
  proxy->topic_data = &info->topic_data;
  proxy->topic_name = info->topic_name;
  proxy->type_name = info->type_name;
  EndpointInfo_with_lock(info, [&] { take_policies(proxy, info); });
  return proxy;
}

// The reader's count of matched writers drops once per writer record.
void raise_writer_gone(DataWriterProxy *proxy) {
  if (std::atomic_ref<uint8_t>(proxy->unmatched).exchange(1) == 0)
    proxy->reader->upcalls->subscription_matched(proxy->reader, proxy, false);
}

// The match ends with the reader's entry: the thread whose unlink took it
// ends it, once. False when the reader no longer listed the proxy.
bool unlist_from_reader(DataWriterProxy *proxy) {
  if (!DataReader_remove_datawriter_proxy(proxy->reader, proxy)) return false;
  // Samples waiting in the window hold counts on the proxy; releasing them
  // here is what lets the last count go. The receive path uses the window
  // under `lock`.
  {
    korvo::WriteGuard guard(&proxy->lock);
    reorder_buffer_fini(&proxy->reorder_buffer);
  }
  // Samples of the writer still in the cache keep the record itself alive
  // for as long as the application holds them.
  raise_writer_gone(proxy);
  return true;
}

// ---- Liveliness of a matched writer -------------------------------------------------

korvo_event *reader_event_engine(RtpsReader *reader) {
  return reader->participant != nullptr ? reader->participant->event_engine : nullptr;
}

void cancel_lease(DataWriterProxy *proxy, RtpsReader *reader) {
  korvo_event *engine = reader_event_engine(reader);
  if (engine != nullptr) {
    korvo_event_cancel(engine, kWriterLeaseEvent, kLeaseProxyWord, reinterpret_cast<uintptr_t>(proxy));
  }
}

// Queue the lease check of a writer whose lease ends, whatever its kind: an
// AUTOMATIC writer is kept alive by its participant's liveliness messages
// and its own traffic, and a writer whose process is gone loses liveliness
// after its own lease, however long its participant's lease is. The event
// holds a count on the reader and the proxy; when it cannot be queued the
// cancel callback has released them.
void arm_lease(DataWriterProxy *proxy, RtpsReader *reader) {
  const dds_LivelinessQosPolicy &liveliness = proxy->liveliness;
  if (!duration_finite(liveliness.lease_duration)) return;
  korvo_event *engine = reader_event_engine(reader);
  if (engine == nullptr) return;
  if (EntityRef_acquire(&reader->head.ref) == nullptr) return;
  if (EntityRef_acquire(&proxy->ref) == nullptr) {
    EntityRef_release(&reader->head.ref);
    return;
  }
  korvo_event_add2(engine, kWriterLeaseEvent, duration_ns(liveliness.lease_duration),
                   reinterpret_cast<uintptr_t>(reader), reinterpret_cast<uintptr_t>(proxy),
                   DomainParticipant_cancel_event);
}

}  // namespace

// ---- Reader proxies (a local writer's view of a remote reader) ----------------------

DataReaderProxy *DataReaderProxy_create_w_delivered(DataReaderInfo *info, RtpsWriter *writer, uint64_t crypto_handle,
                                                    int64_t delivered) {
  if (info == nullptr || writer == nullptr) return nullptr;
  EntityRef *writer_ref = &writer->header.ref;
  auto *proxy = new_proxy<DataReaderProxy>(info, writer_ref, DataReaderProxy_free, crypto_handle);
  if (proxy == nullptr) return nullptr;
  proxy->writer = writer;
  pthread_mutex_init(&proxy->ack_lock, nullptr);
  proxy->ack_base = 1;
  proxy->repair_credit = READER_PROXY_REPAIR_BUDGET;
  proxy->repair_period_start = int64_t(rtps_time());
  proxy->repair_credited_base = 1;

  if (!DataReaderInfo_add_proxy(info, proxy)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Cannot add DataReaderProxy to DataWriterInfo");
    pthread_mutex_destroy(&proxy->ack_lock);
    discard(proxy, writer_ref);
    return nullptr;
  }

  uint64_t first = 0;
  uint64_t last = 0;
  Buffer_seq(writer->history, &first, &last);
  const bool volatile_reader = proxy->volatile_reader != 0;
  proxy->seq_sent = volatile_reader ? int64_t(last) : 0;
  proxy->seq_skip = volatile_reader ? int64_t(last) : 0;
  proxy->seq_history = volatile_reader ? 0 : int64_t(last);
  proxy->seq_sent = std::max(proxy->seq_sent, std::min(delivered, int64_t(last)));

  if (!DataWriter_add_datareader_proxy(writer, proxy)) {
    // The list's count goes with the unlink; the creation count is the
    // last one left.
    DataReaderInfo_remove_proxy(info, proxy);
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Cannot add DataReaderProxy to DataWriter");
    pthread_mutex_destroy(&proxy->ack_lock);
    discard(proxy, writer_ref);
    return nullptr;
  }
  // The reader's record, deleted on another thread, may have let go of the
  // proxy before the writer listed it; its deletion of the proxy then left
  // the writer's entry, and the writer would count, and wait for the
  // acknowledgements of, a reader that is gone. Unlisted here, it never
  // matched; when the record's deletion took the entry after all, that
  // deletion ended the match, which is counted below as made.
  if (!DataReaderInfo_lists_proxy(info, proxy) && DataWriter_remove_datareader_proxy(writer, proxy)) {
    DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader DataReaderProxy[%05x:%s]: its reader left while it matched",
               proxy->entity_id, proxy->topic_name);
    EntityRef_release(&proxy->ref);
    return proxy;
  }

  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader DataReaderProxy[%05x:%s]: created for DataWriter[%05x:%s]", proxy->entity_id,
             proxy->topic_name, writer->entity_id, topic_of(writer->topic));
  writer->upcalls->publication_matched(writer, reinterpret_cast<dds_InstanceHandle_t>(proxy), true);
  // A new reader learns at once where the writer stands, also that it has
  // nothing yet, before any data: a reader that first hears of the writer
  // from a heartbeat sent after data (some take that as where they join)
  // would skip whatever of that data it has not completed, under loss. The
  // heartbeat waits in the writer's queue ahead of any data; the publisher's
  // thread sends it, since matching may run under the participant's tables
  // and sending takes the destination's lock.
  const bool announced = writer_announce_heartbeat(writer, proxy, false);
  if (announced || !volatile_reader) Publisher_enqueue_async_sending(writer->publisher, writer);
  // The info's list and the writer's table hold the proxy from here on.
  EntityRef_release(&proxy->ref);
  return proxy;
}

DataReaderProxy *DataReaderProxy_create2(DataReaderInfo *info, RtpsWriter *writer, uint64_t crypto_handle) {
  return DataReaderProxy_create_w_delivered(info, writer, crypto_handle, 0);
}

DataReaderProxy *DataReaderProxy_create(DataReaderInfo *info, RtpsWriter *writer, uint64_t crypto_handle) {
  return DataReaderProxy_create2(info, writer, crypto_handle);
}

bool DataReaderProxy_delete(DataReaderProxy *proxy) {
  if (proxy == nullptr || EntityRef_acquire(&proxy->ref) == nullptr) return false;
  // Both links go, each on its own: the record may have let go of the proxy
  // already while the writer still lists it (see the creation). The match
  // ends with the writer's entry, by whichever thread unlinks it: samples or
  // events may hold the proxy for a while yet, and its remote participant
  // may be gone already.
  DataReaderInfo_remove_proxy(proxy->info, proxy);
  const bool removed = DataWriter_remove_datareader_proxy(proxy->writer, proxy);
  if (removed)
    proxy->writer->upcalls->publication_matched(proxy->writer, reinterpret_cast<dds_InstanceHandle_t>(proxy), false);
  EntityRef_release(&proxy->ref);
  return removed;
}

void DataReaderProxy_free(void *object) {
  auto *proxy = static_cast<DataReaderProxy *>(object);
  if (proxy == nullptr) return;
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader DataReaderProxy[%05x:%s]: deleted", proxy->entity_id, proxy->topic_name);
  pthread_rwlock_destroy(&proxy->lock);
  pthread_mutex_destroy(&proxy->ack_lock);
  delete[] proxy->nack_frag;
  EntityRef_release(&proxy->info->ref);
  EntityRef_release(&proxy->writer->header.ref);
  korvo::domain::endpoint_free(proxy);
}

// ---- Writer proxies (a local reader's view of a remote writer) ----------------------

rhc_writer DataWriterProxy_reannounced(DataWriterProxy *proxy, DataWriterInfo *info) {
  rhc_writer writer{&proxy->ref, {}, 0};
  EndpointInfo_with_lock(info, [&] {
    std::memcpy(writer.guid, info->guid, sizeof writer.guid);
    writer.strength = info->qos.ownership_strength.value;
    store_changeable(proxy, info);
  });
  return writer;
}

DataWriterProxy *DataWriterProxy_create(DataWriterInfo *info, RtpsReader *reader, uint64_t crypto_handle) {
  if (info == nullptr || reader == nullptr) return nullptr;
  EntityRef *reader_ref = &reader->head.ref;
  auto *proxy = new_proxy<DataWriterProxy>(info, reader_ref, DataWriterProxy_free, crypto_handle);
  if (proxy == nullptr) return nullptr;
  proxy->reader = reader;
  proxy->is_alive = 1;
  reorder_buffer_init(&proxy->reorder_buffer, reorder_lost_callback{reader, DataReader_on_sample_lost},
                      reader->qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS);
  // The participant outlives its readers' proxies (the reader holds it).
  reorder_buffer_set_budget(&proxy->reorder_buffer, &reader->participant->reassembly_budget);

  if (!DataWriterInfo_add_proxy(info, proxy)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot add DataWriterProxy to DataWriterInfo");
    reorder_buffer_fini(&proxy->reorder_buffer);
    discard(proxy, reader_ref);
    return nullptr;
  }
  // Counted before the reader lists the proxy: whoever unlists it later
  // (below, or the record's deletion) takes the count back after this.
  reader->upcalls->subscription_matched(reader, proxy, true);
  if (!DataReader_add_datawriter_proxy(reader, proxy)) {
    DataWriterInfo_remove_proxy(info, proxy);
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot add DataWriterProxy to DataReader");
    raise_writer_gone(proxy);
    reorder_buffer_fini(&proxy->reorder_buffer);
    discard(proxy, reader_ref);
    return nullptr;
  }
  // The writer's record, deleted on another thread, may have let go of the
  // proxy before the reader listed it; its deletion of the proxy then found
  // no entry of the reader's, and the reader would count a writer that is
  // gone.
  if (!DataWriterInfo_lists_proxy(info, proxy)) DataWriterProxy_delete(proxy);

  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataWriter DataWriterProxy[%05x:%s]: created for DataReader[%05x:%s]", proxy->entity_id,
             proxy->topic_name, reader->entity_id, topic_of(reader->topic));
  EntityRef_release(&proxy->ref);
  return proxy;
}

bool DataWriterProxy_delete(DataWriterProxy *proxy) {
  if (proxy == nullptr || EntityRef_acquire(&proxy->ref) == nullptr) return false;
  cancel_lease(proxy, proxy->reader);
  // As for a reader proxy: both links go, the reader's entry ends the match.
  DataWriterInfo_remove_proxy(proxy->info, proxy);
  const bool removed = unlist_from_reader(proxy);
  EntityRef_release(&proxy->ref);
  return removed;
}

void DataWriterProxy_free(void *object) {
  auto *proxy = static_cast<DataWriterProxy *>(object);
  if (proxy == nullptr) return;
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataWriter DataWriterProxy[%05x:%s]: deleted", proxy->entity_id, proxy->topic_name);
  // A sample pushed after the delete would otherwise be lost with the record.
  reorder_buffer_fini(&proxy->reorder_buffer);
  pthread_rwlock_destroy(&proxy->lock);
  raise_writer_gone(proxy);
  EntityRef_release(&proxy->info->ref);
  EntityRef_release(&proxy->reader->head.ref);
  korvo::domain::endpoint_free(proxy);
}

void DataWriterProxy_heard(DataWriterProxy *proxy, uint64_t when) {
  std::atomic_ref<int64_t> last(proxy->last_hb_time);
  int64_t seen = last.load();
  while (seen < int64_t(when) && !last.compare_exchange_weak(seen, int64_t(when))) {
  }
}

void DataWriterProxy_assert_liveliness(DataWriterProxy *proxy, uint64_t when) {
  DataWriterProxy_heard(proxy, when);
  if (std::atomic_ref<uint8_t>(proxy->is_alive).load() == 0)
    DataWriterProxy_change_liveliness(proxy, proxy->reader, false, true);
}

void DataWriterProxy_change_liveliness(DataWriterProxy *proxy, RtpsReader *reader, bool membership, bool alive) {
  if (proxy == nullptr || reader == nullptr) return;
  if (!alive) cancel_lease(proxy, reader);

  // The row of the change is decided and `is_alive` moved under the proxy's
  // lock, so that two changes of one writer never both see the same state.
  korvo::WriteGuard guard(&proxy->lock);
  std::atomic_ref<uint8_t> is_alive(proxy->is_alive);
  const bool was_alive = is_alive.load() != 0;
  struct {
    int32_t alive;
    int32_t not_alive;
  } delta{0, 0};
  bool notify = true;
  if (alive) {
    if (membership) {
      delta.alive = 1;
    } else if (!was_alive) {
      delta.alive = 1;
      delta.not_alive = -1;
    } else {
      notify = false;
    }
    is_alive.store(1);
  } else {
    if (membership) {
      (was_alive ? delta.alive : delta.not_alive) = -1;
    } else if (was_alive) {
      delta.alive = -1;
      delta.not_alive = 1;
    } else {
      return;
    }
    is_alive.store(0);
  }
  guard.unlock();

  if (alive) {
    // Alive now: its lease runs from here, not from what was last heard
    // before it was lost (or before it matched). One pending check per
    // writer: a check queued while it was lost (or before this assertion)
    // gives way to the one armed now.
    DataWriterProxy_heard(proxy, rtps_time());
    cancel_lease(proxy, reader);
    arm_lease(proxy, reader);
  } else {
    // The writer's samples leave the cache; instances it alone wrote lose
    // their writer.
    reader->upcalls->writer_gone(reader, proxy);
  }
  reader->upcalls->liveliness_changed(reader, proxy, delta.alive, delta.not_alive, notify);
}
