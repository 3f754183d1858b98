// The protocol side of a writer's matched readers: the set of reader proxies
// (ordered so that the proxies of one remote participant stay adjacent), its
// lookups, the writer's identity, and the cancel of its queued events.
#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "dcps_log.h"
#include "endpoint.h"
#include "listener.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_time.h"
#include "rtps_writer.h"
#include "rtps_writer_internal.h"

namespace {

// Where a proxy of this writer sits in the set; proxies of one remote
// participant stay adjacent.
bool proxy_before(const DataReaderProxy *a, const DataReaderProxy *b) {
  if (a->participant_proxy != b->participant_proxy) {
    return std::less<const void *>()(a->participant_proxy, b->participant_proxy);
  }
  return std::less<const void *>()(a, b);
}

bool is_reader_reliable(const DataReaderProxy *proxy) {
  return proxy->reliable != 0;
}

}  // namespace

dds_ReturnCode_t DataWriter_get_guid(void *object, dds_GUID_t *guid) {
  auto *writer = static_cast<RtpsWriter *>(object);
  std::memcpy(guid->prefix, writer->participant->rtps.guid_prefix, sizeof guid->prefix);
  guid->entity_id = writer->entity_id;
  return dds_RETCODE_OK;
}

bool DataWriter_is_builtin(const RtpsWriter *writer) {
  return Entity_is_builtin(writer->entity_id);
}

bool DataWriter_is_reliable(const RtpsWriter *writer) {
  return writer->qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS;
}

void DataWriter_event_cancel(korvo_event_node *node) {
  auto *writer = reinterpret_cast<RtpsWriter *>(node->word1);
  if (writer == nullptr) return;
  if (node->type == PUBLISHER_EVENT_RESEND) {
    std::vector<DataReaderProxy *> dropped;
    {
      std::lock_guard<std::mutex> lock(writer->resend_lock);
      dropped.swap(writer->resend_list);
    }
    for (DataReaderProxy *proxy : dropped) EntityRef_release(&proxy->ref);
  }
  EntityRef_release(&writer->header.ref);
}

bool DataWriter_first_datareader_proxy(RtpsWriter *writer, DataReaderProxy **proxy) {
  *proxy = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
    if (writer->proxies.empty()) return false;
    *proxy = static_cast<DataReaderProxy *>(EntityRef_acquire(&writer->proxies.front()->ref));
  }
  if (*proxy == nullptr) {
    std::unique_lock<std::shared_mutex> lock(writer->proxies_lock);
    if (!writer->proxies.empty()) writer->proxies.erase(writer->proxies.begin());
    writer->proxy_count.store(static_cast<uint32_t>(writer->proxies.size()), std::memory_order_relaxed);
  }
  return true;
}

bool DataWriter_add_datareader_proxy(RtpsWriter *writer, DataReaderProxy *proxy) {
  std::unique_lock<std::shared_mutex> lock(writer->proxies_lock);
  auto at = std::lower_bound(writer->proxies.begin(), writer->proxies.end(), proxy, proxy_before);
  if (at != writer->proxies.end() && *at == proxy) return false;
  if (EntityRef_acquire(&proxy->ref) == nullptr) return false;
  try {
    writer->proxies.insert(at, proxy);
  } catch (const std::bad_alloc &) {
    EntityRef_release(&proxy->ref);
    return false;
  }
  writer->proxy_count.store(static_cast<uint32_t>(writer->proxies.size()), std::memory_order_relaxed);
  if (is_reader_reliable(proxy)) ++writer->reliable_proxy_count;
  writer_refresh_ack_floor(writer);
  // A durable reader is owed the history from where its acknowledgements
  // start: a full history must not give up what it has not acknowledged
  // (the mark may stand higher, set by the readers before it).
  if (DataWriter_is_reliable(writer) && writer->qos.durability.kind != dds_VOLATILE_DURABILITY_QOS &&
      is_reader_reliable(proxy) && proxy->volatile_reader == 0) {
    korvo::MutexGuard guard(&proxy->ack_lock);
    const int64_t base = proxy->ack_base;
    guard.unlock();
    writer_hold_for_reader(writer, base);
  }
  return true;
}

bool DataWriter_remove_datareader_proxy(RtpsWriter *writer, DataReaderProxy *proxy) {
  bool vacuum = false;
  {
    std::unique_lock<std::shared_mutex> lock(writer->proxies_lock);
    auto at = std::lower_bound(writer->proxies.begin(), writer->proxies.end(), proxy, proxy_before);
    if (at == writer->proxies.end() || *at != proxy) return false;
    writer->proxies.erase(at);
    writer->proxy_count.store(static_cast<uint32_t>(writer->proxies.size()), std::memory_order_relaxed);
    if (is_reader_reliable(proxy) && writer->reliable_proxy_count > 0) --writer->reliable_proxy_count;
    writer_refresh_ack_floor(writer);
    if (DataWriter_is_reliable(writer)) {
      // What the remaining reliable readers all have may leave the history now.
      int64_t acked = INT64_MAX;
      for (DataReaderProxy *other : writer->proxies) {
        if (!is_reader_reliable(other)) continue;
        korvo::MutexGuard guard(&other->ack_lock);
        acked = std::min(acked, other->ack_base - 1);
      }
      if (acked != INT64_MAX) {
        Buffer_acked(writer->history, static_cast<uint64_t>(std::max<int64_t>(acked, 0)));
      } else if (writer->proxies.empty() && writer->qos.durability.kind == dds_VOLATILE_DURABILITY_QOS) {
        vacuum = true;
      }
    }
  }
  if (vacuum) {
    uint8_t clear = 0;
    if (writer->vacuum_pending.compare_exchange_strong(clear, 1) && writer->publisher != nullptr &&
        writer->publisher->engine != nullptr) {
      if (void *ref = EntityRef_acquire(&writer->header.ref)) {
        korvo_event_add(writer->publisher->engine, PUBLISHER_EVENT_VACUUM, 0, reinterpret_cast<uint64_t>(ref),
                        DataWriter_event_cancel);
      }
    }
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(writer->resend_lock);
    auto it = std::find(writer->resend_list.begin(), writer->resend_list.end(), proxy);
    if (it != writer->resend_list.end()) {
      writer->resend_list.erase(it);
      queued = true;
    }
  }
  if (queued) EntityRef_release(&proxy->ref);
  EntityRef_release(&proxy->ref);
  return true;
}

DataReaderProxy *DataWriter_get_datareader_proxy(RtpsWriter *writer, const uint8_t *prefix, uint32_t entity_id) {
  static const uint8_t NIL[12] = {};
  const bool by_prefix = prefix != nullptr && std::memcmp(prefix, NIL, 12) != 0;
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  for (DataReaderProxy *proxy : writer->proxies) {
    if (entity_id != 0 && proxy->entity_id != entity_id) continue;
    if (by_prefix &&
        (proxy->participant_proxy == nullptr || std::memcmp(proxy->participant_proxy->guid_prefix, prefix, 12) != 0)) {
      continue;
    }
    return static_cast<DataReaderProxy *>(EntityRef_acquire(&proxy->ref));
  }
  return nullptr;
}

DataReaderProxy *DataWriter_get_datareader_proxy_by_instance_handle(RtpsWriter *writer, dds_InstanceHandle_t handle) {
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  for (DataReaderProxy *proxy : writer->proxies) {
    if (reinterpret_cast<dds_InstanceHandle_t>(proxy) == handle) {
      return static_cast<DataReaderProxy *>(EntityRef_acquire(&proxy->ref));
    }
  }
  return nullptr;
}

DataStreamRef *DataWriter_take_slot(RtpsWriter *writer) {
  DataWriterShare &share = writer->share;
  if (share.base == nullptr || share.slot_count < 2) return nullptr;
  // Slots 1 to n in turn; a slot whose count is above the segment's own (on
  // loan, held by a record not yet acknowledged, or still read by a peer) is
  // passed over, never handed out twice.
  const uint32_t slots = share.slot_count - 1;
  for (uint32_t attempt = 0; attempt < slots; ++attempt) {
    const uint32_t ticket = share.loan_counter.fetch_add(1);
    const uint32_t index = ticket % slots + 1;
    uint8_t *head = share.base + DATAWRITER_SHARE_HEADER + static_cast<uint64_t>(index) * share.slot_size;
    auto *ref = reinterpret_cast<DataStreamRef *>(head);
    int32_t expected = 1;
    if (!std::atomic_ref<int32_t>(ref->count).compare_exchange_strong(expected, 2)) continue;
    std::atomic_ref<void *>(ref->view_target).store(nullptr);
    // A reader copying the slot's last sample sees the number change before
    // any new byte lands, and refuses its copy (see the reading side): no
    // store of the new sample moves above this exchange.
    (void)std::atomic_ref<int64_t>(ref->sequence_number).exchange(0, std::memory_order_acq_rel);
    return ref;
  }
  return nullptr;
}

DataStreamRef *DataWriter_slot_of(RtpsWriter *writer, const void *sample) {
  DataWriterShare &share = writer->share;
  if (share.base == nullptr || sample == nullptr) return nullptr;
  const auto *p = static_cast<const uint8_t *>(sample);
  const uint8_t *slots = share.base + DATAWRITER_SHARE_HEADER;
  const uint8_t *first = slots + share.slot_size;  // slot 1
  const uint8_t *end = slots + static_cast<uint64_t>(share.slot_size) * share.slot_count;
  if (p < first + DATAWRITER_SHARE_SLOT_HEAD || p >= end) return nullptr;
  const auto offset = static_cast<uint64_t>(p - slots);
  if (offset % share.slot_size != DATAWRITER_SHARE_SLOT_HEAD) return nullptr;
  return reinterpret_cast<DataStreamRef *>(const_cast<uint8_t *>(p) - DATAWRITER_SHARE_SLOT_HEAD);
}

int64_t DataWriter_slot_index(const RtpsWriter *writer, const DataStreamRef *slot) {
  const auto offset =
      static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(slot) - (writer->share.base + DATAWRITER_SHARE_HEADER));
  return static_cast<int64_t>(offset / writer->share.slot_size);
}

dds_ReturnCode_t DataWriter_wait_for_acknowledgments(RtpsWriter *self, const dds_Duration_t *max_wait) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  if (self->enabled.load() == 0) return dds_RETCODE_NOT_ENABLED;
  WRITER_NULL_CHECK(max_wait, dds_RETCODE_ERROR);
  if (!dds_Duration_is_valid(max_wait)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Invalid parameter: max_wait");
    return dds_RETCODE_ERROR;
  }
  if (!DataWriter_is_reliable(self) || (max_wait->sec == 0 && max_wait->nanosec == 0)) return dds_RETCODE_OK;
  const rtps_Time wait = rtps_dds_duration_to_time(max_wait);
  const rtps_Time start = rtps_time();
  const rtps_Time deadline = wait > RTPS_TIME_INFINITE - start ? RTPS_TIME_INFINITE : start + wait;
  uint64_t first = 0;
  uint64_t target = 0;
  Buffer_seq(self->history, &first, &target);
  // Whether anything is pending is looked at before the deadline: a thread
  // that was descheduled past a short wait still answers OK when every
  // reader has acknowledged (or there is none). The readers of this process
  // that owe an answer are asked for it when the wait starts and every
  // kSolicitPeriodNs while it lasts: the last samples may have gone to them
  // without a heartbeat that asks (they get one every few samples), and the
  // periodic one is seconds away.
  rtps_Time solicited = 0;
  for (;;) {
    bool pending = false;
    {
      std::shared_lock<std::shared_mutex> lock(self->proxies_lock);
      for (DataReaderProxy *proxy : self->proxies) {
        if (!is_reader_reliable(proxy)) continue;
        korvo::MutexGuard guard(&proxy->ack_lock);
        const int64_t acked = proxy->ack_base - 1;
        guard.unlock();
        if (acked < static_cast<int64_t>(target)) {
          pending = true;
          break;
        }
      }
    }
    if (!pending) return dds_RETCODE_OK;
    const rtps_Time now = rtps_time();
    if (now >= deadline) return dds_RETCODE_TIMEOUT;
    if (solicited == 0 || now - solicited >= rtps_Time(kSolicitPeriodNs)) {
      DataWriter_solicit_acknowledgements(self, true);
      solicited = now;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<rtps_Time>(deadline - now, 100000)));
  }
}
