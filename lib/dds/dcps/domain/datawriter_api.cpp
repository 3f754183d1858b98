// The data writer's statuses, queries, matched-reader set, acknowledgement
// wait, data-sharing loans and dumps.
#include <korvodds/arch.h>
#include <korvodds/export.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "domain_text_internal.h"
#include "datawriter.h"
#include "datawriter_send_internal.h"
#include "domain_log_internal.h"
#include "endpoint.h"
#include "participant.h"
#include "publisher.h"
#include "rtps_time.h"
#include "topic.h"
#include "json_dump.h"

namespace {

#define WRITER_NULL_CHECK(arg, result)                                   \
  do {                                                                   \
    if ((arg) == nullptr) {                                              \
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Null pointer: %s", #arg); \
      return result;                                                     \
    }                                                                    \
  } while (0)

EntityStatusSite status_site(dds_DataWriter *writer) {
  return EntityStatusSite{&writer->header, &writer->status_lock, &writer->status_changes, writer->statuscondition,
                          writer->participant->callback_engine};
}

// Copy a status out and mark it read, under the status lock.
template <typename Status, typename Reset>
dds_ReturnCode_t read_status(dds_DataWriter *writer, Status *out, const Status &status, uint32_t bit, Reset reset) {
  pthread_mutex_lock(&writer->status_lock);
  *out = status;
  reset();
  std::atomic_ref<uint32_t>(writer->status_changes).fetch_and(~bit);
  pthread_mutex_unlock(&writer->status_lock);
  return dds_RETCODE_OK;
}

// Where a proxy of this writer sits in the set; proxies of one remote
// participant stay adjacent.
bool proxy_before(const DataReaderProxy *a, const DataReaderProxy *b) {
  if (a->participant_proxy != b->participant_proxy) {
    return std::less<const void *>()(a->participant_proxy, b->participant_proxy);
  }
  return std::less<const void *>()(a, b);
}

bool is_reader_reliable(const DataReaderProxy *proxy) {
  return proxy->qos != nullptr && proxy->qos->reliability.kind == dds_RELIABLE_RELIABILITY_QOS;
}

}  // namespace

// ---- Identity ---------------------------------------------------------------------

dds_ReturnCode_t DataWriter_get_guid(void *object, dds_GUID_t *guid) {
  auto *writer = static_cast<dds_DataWriter *>(object);
  std::memcpy(guid->prefix, writer->participant->rtps.guid_prefix, sizeof guid->prefix);
  guid->entity_id = writer->entity_id;
  return dds_RETCODE_OK;
}

bool DataWriter_is_builtin(const dds_DataWriter *writer) {
  return Entity_is_builtin(writer->entity_id);
}

bool DataWriter_is_reliable(const dds_DataWriter *writer) {
  return writer->qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS;
}

// ---- Status condition and statuses -------------------------------------------------

bool DataWriter_StatusCondition_get_trigger_value(void *condition) {
  auto *cond = static_cast<dds_StatusCondition *>(condition);
  if (cond == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter Null pointer: cond");
    return true;
  }
  auto *writer = static_cast<dds_DataWriter *>(cond->entity);
  const bool triggers =
      writer != nullptr && StatusCondition_triggers(cond, std::atomic_ref<uint32_t>(writer->status_changes).load());
  std::atomic_ref<uint8_t>(cond->head.trigger_value).store(triggers ? 1 : 0);
  return triggers;
}

dds_ReturnCode_t DataWriter_StatusCondition_set_enabled_statuses(dds_StatusCondition *condition, dds_StatusMask mask) {
  if (condition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter Null pointer: cond");
    return dds_RETCODE_ERROR;
  }
  return condition->set_enabled_statuses(condition, mask);
}

void deadline_missed(uint64_t handle, dds_DataWriter *writer) {
  const EntityStatusSite site = status_site(writer);
  StatusChange change{};
  change.bit = STATUS_OFFERED_DEADLINE_MISSED;
  change.record = &writer->offered_deadline_missed;
  change.record_size = sizeof writer->offered_deadline_missed;
  change.arg = &handle;
  change.update = [](void *record, void *arg) {
    auto *s = static_cast<dds_OfferedDeadlineMissedStatus *>(record);
    ++s->total_count;
    ++s->total_count_change;
    s->last_instance_handle = *static_cast<uint64_t *>(arg);
  };
  change.reset_changes = [](void *record) {
    static_cast<dds_OfferedDeadlineMissedStatus *>(record)->total_count_change = 0;
  };
  change.callback = writer->resolved[0];
  Entity_raise_status(&site, &change);
}

void DataWriter_raise_offered_incompatible_qos(dds_DataWriter *writer, int32_t count, dds_QosPolicyId_t last_policy) {
  if (count <= 0) return;
  struct Arg {
    int32_t count;
    dds_QosPolicyId_t last;
  } arg{count, last_policy};
  const EntityStatusSite site = status_site(writer);
  StatusChange change{};
  change.bit = STATUS_OFFERED_INCOMPATIBLE_QOS;
  change.record = &writer->offered_incompatible_qos;
  change.record_size = sizeof writer->offered_incompatible_qos;
  change.arg = &arg;
  change.update = [](void *record, void *a) {
    auto *s = static_cast<DataWriterIncompatibleQosStatus *>(record);
    const auto *in = static_cast<Arg *>(a);
    s->total_count += in->count;
    s->total_count_change += in->count;
    if (in->last > 0) s->last_policy_id = in->last;
  };
  change.reset_changes = [](void *record) {
    static_cast<DataWriterIncompatibleQosStatus *>(record)->total_count_change = 0;
  };
  change.callback = writer->resolved[1];
  Entity_raise_status(&site, &change);
}

void DataWriter_publication_matched(dds_DataWriter *writer, dds_InstanceHandle_t reader, bool matched) {
  struct Arg {
    dds_InstanceHandle_t reader;
    bool matched;
  } arg{reader, matched};
  const EntityStatusSite site = status_site(writer);
  StatusChange change{};
  change.bit = STATUS_PUBLICATION_MATCHED;
  change.record = &writer->publication_matched;
  change.record_size = sizeof writer->publication_matched;
  change.arg = &arg;
  change.update = [](void *record, void *a) {
    auto *s = static_cast<dds_PublicationMatchedStatus *>(record);
    const auto *in = static_cast<Arg *>(a);
    if (in->matched) {
      ++s->total_count;
      ++s->total_count_change;
      ++s->current_count;
      ++s->current_count_change;
      s->last_subscription_handle = in->reader;
    } else {
      --s->current_count;
      --s->current_count_change;
    }
  };
  change.reset_changes = [](void *record) {
    auto *s = static_cast<dds_PublicationMatchedStatus *>(record);
    s->total_count_change = 0;
    s->current_count_change = 0;
  };
  change.callback = writer->resolved[3];
  Entity_raise_status(&site, &change);
}

void DataWriter_event_cancel(korvo_event_node *node) {
  auto *writer = reinterpret_cast<dds_DataWriter *>(node->word1);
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

// ---- Matched readers ---------------------------------------------------------------

bool DataWriter_add_datareader_proxy(dds_DataWriter *writer, DataReaderProxy *proxy) {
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
  if (is_reader_reliable(proxy)) ++writer->reliable_proxy_count;
  writer_refresh_ack_floor(writer);
  return true;
}

bool DataWriter_remove_datareader_proxy(dds_DataWriter *writer, DataReaderProxy *proxy) {
  bool vacuum = false;
  {
    std::unique_lock<std::shared_mutex> lock(writer->proxies_lock);
    auto at = std::lower_bound(writer->proxies.begin(), writer->proxies.end(), proxy, proxy_before);
    if (at == writer->proxies.end() || *at != proxy) return false;
    writer->proxies.erase(at);
    if (is_reader_reliable(proxy) && writer->reliable_proxy_count > 0) --writer->reliable_proxy_count;
    writer_refresh_ack_floor(writer);
    if (DataWriter_is_reliable(writer)) {
      // What the remaining reliable readers all have may leave the history now.
      int64_t acked = INT64_MAX;
      for (DataReaderProxy *other : writer->proxies) {
        if (!is_reader_reliable(other)) continue;
        pthread_mutex_lock(&other->ack_lock);
        acked = std::min(acked, other->ack_base - 1);
        pthread_mutex_unlock(&other->ack_lock);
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

DataReaderProxy *DataWriter_get_datareader_proxy(dds_DataWriter *writer, const uint8_t *prefix, uint32_t entity_id) {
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

DataReaderProxy *DataWriter_get_datareader_proxy_by_instance_handle(dds_DataWriter *writer,
                                                                    dds_InstanceHandle_t handle) {
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  for (DataReaderProxy *proxy : writer->proxies) {
    if (reinterpret_cast<dds_InstanceHandle_t>(proxy) == handle) {
      return static_cast<DataReaderProxy *>(EntityRef_acquire(&proxy->ref));
    }
  }
  return nullptr;
}

// ---- Exported calls ----------------------------------------------------------------

extern "C" {

dds_DataWriterListener dds_DataWriter_get_listener(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, dds_DataWriterListener{});
  return self->listener;
}

void *dds_DataWriter_get_listener_context(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, nullptr);
  return self->listener_context;
}

void *dds_DataWriter_set_listener_context(dds_DataWriter *self, void *context) {
  WRITER_NULL_CHECK(self, nullptr);
  return std::exchange(self->listener_context, context);
}

dds_StatusCondition *dds_DataWriter_get_statuscondition(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, nullptr);
  return self->statuscondition;
}

dds_StatusMask dds_DataWriter_get_status_changes(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, 0);
  return std::atomic_ref<uint32_t>(self->status_changes).load() &
         std::atomic_ref<uint32_t>(self->statuscondition->enabled_statuses).load();
}

dds_InstanceHandle_t dds_DataWriter_get_instance_handle(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, 0);
  return reinterpret_cast<dds_InstanceHandle_t>(self);
}

dds_Topic *dds_DataWriter_get_topic(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, nullptr);
  return reinterpret_cast<dds_Topic *>(self->topic);
}

dds_Publisher *dds_DataWriter_get_publisher(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, nullptr);
  return self->publisher;
}

struct dds_TypeSupport *dds_DataWriter_get_typesupport(dds_DataWriter *self) {
  if (self == nullptr) return nullptr;
  TypeRegistryEntry *type = self->topic->type(self->topic);
  return type != nullptr ? type->support : nullptr;
}

dds_ReturnCode_t dds_DataWriter_get_name(dds_DataWriter *self, char *buffer) {
  if (self == nullptr || buffer == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(buffer, sizeof self->name, self->name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_set_name(dds_DataWriter *self, const char *name) {
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(self->name, sizeof self->name, name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_get_guid(dds_DataWriter *self, dds_GUID_t *guid) {
  if (self == nullptr || guid == nullptr) return dds_RETCODE_ERROR;
  DataWriter_get_guid(self, guid);
  guid->entity_id = __builtin_bswap32(guid->entity_id);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_get_liveliness_lost_status(dds_DataWriter *self, dds_LivelinessLostStatus *status) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  return read_status(self, status, self->liveliness_lost, STATUS_LIVELINESS_LOST,
                     [&] { self->liveliness_lost.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataWriter_get_offered_deadline_missed_status(dds_DataWriter *self,
                                                                   dds_OfferedDeadlineMissedStatus *status) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  return read_status(self, status, self->offered_deadline_missed, STATUS_OFFERED_DEADLINE_MISSED,
                     [&] { self->offered_deadline_missed.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataWriter_get_offered_incompatible_qos_status(dds_DataWriter *self,
                                                                    dds_OfferedIncompatibleQosStatus *status) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  pthread_mutex_lock(&self->status_lock);
  DataWriterIncompatibleQosStatus &s = self->offered_incompatible_qos;
  status->total_count = s.total_count;
  status->total_count_change = s.total_count_change;
  status->last_policy_id = s.last_policy_id;
  dds_ReturnCode_t rc = dds_RETCODE_OK;
  if (status->policies != nullptr) {
    for (const auto &entry : s.policies) {
      if (entry.count == 0) continue;
      uint64_t image;
      static_assert(sizeof image == sizeof entry);
      std::memcpy(&image, &entry, sizeof image);
      if (dds_QosPolicyCountSeq_add(status->policies, image) == 0) rc = dds_RETCODE_ERROR;
    }
  }
  s.total_count_change = 0;
  std::atomic_ref<uint32_t>(self->status_changes).fetch_and(~uint32_t(STATUS_OFFERED_INCOMPATIBLE_QOS));
  pthread_mutex_unlock(&self->status_lock);
  return rc;
}

dds_ReturnCode_t dds_DataWriter_get_publication_matched_status(dds_DataWriter *self,
                                                               dds_PublicationMatchedStatus *status) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  return read_status(self, status, self->publication_matched, STATUS_PUBLICATION_MATCHED, [&] {
    self->publication_matched.total_count_change = 0;
    self->publication_matched.current_count_change = 0;
  });
}

dds_ReturnCode_t dds_DataWriter_assert_liveliness(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  if (self->enabled.load() == 0) return dds_RETCODE_NOT_ENABLED;
  // The liveliness heartbeat of MANUAL_BY_TOPIC writers and the participant's
  // assertion for MANUAL_BY_PARTICIPANT ones go out with the sending side.
  self->last_liveliness.store(rtps_time());
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_wait_for_acknowledgments(dds_DataWriter *self, const dds_Duration_t *max_wait) {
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
  for (;;) {
    const rtps_Time now = rtps_time();
    if (now >= deadline) return dds_RETCODE_TIMEOUT;
    bool pending = false;
    {
      std::shared_lock<std::shared_mutex> lock(self->proxies_lock);
      for (DataReaderProxy *proxy : self->proxies) {
        if (!is_reader_reliable(proxy)) continue;
        pthread_mutex_lock(&proxy->ack_lock);
        const int64_t acked = proxy->ack_base - 1;
        pthread_mutex_unlock(&proxy->ack_lock);
        if (acked < static_cast<int64_t>(target)) {
          pending = true;
          break;
        }
      }
    }
    if (!pending) return dds_RETCODE_OK;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<rtps_Time>(deadline - now, 100000)));
  }
}

dds_ReturnCode_t dds_DataWriter_get_matched_subscriptions(dds_DataWriter *self,
                                                          dds_InstanceHandleSeq *subscription_handles) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(subscription_handles, dds_RETCODE_ERROR);
  std::shared_lock<std::shared_mutex> lock(self->proxies_lock);
  for (DataReaderProxy *proxy : self->proxies) {
    if (proxy->info != nullptr && std::atomic_ref<uint8_t>(proxy->info->ignored).load() != 0) continue;
    if (dds_InstanceHandleSeq_add(subscription_handles, reinterpret_cast<dds_InstanceHandle_t>(proxy)) == 0) {
      return dds_RETCODE_ERROR;
    }
  }
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_get_guid_from_subscription_handle(dds_DataWriter *self, dds_InstanceHandle_t handle,
                                                                  dds_GUID_t *guid) {
  if (self == nullptr || guid == nullptr) return dds_RETCODE_ERROR;
  std::shared_lock<std::shared_mutex> lock(self->proxies_lock);
  for (DataReaderProxy *proxy : self->proxies) {
    if (reinterpret_cast<dds_InstanceHandle_t>(proxy) != handle) continue;
    if (proxy->participant_proxy != nullptr) std::memcpy(guid->prefix, proxy->participant_proxy->guid_prefix, 12);
    guid->entity_id = __builtin_bswap32(proxy->entity_id);
    return dds_RETCODE_OK;
  }
  return dds_RETCODE_PRECONDITION_NOT_MET;
}

dds_ReturnCode_t dds_DataWriter_get_loan(dds_DataWriter *self, void **sample, uint32_t *size) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  if (size == nullptr || sample == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  DataStreamRef *slot = DataWriter_take_slot(self);
  if (slot == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  *sample = reinterpret_cast<uint8_t *>(slot) + DATAWRITER_SHARE_SLOT_HEAD;
  *size = self->share.slot_size - DATAWRITER_SHARE_SLOT_HEAD;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_return_loaned_sample(dds_DataWriter *self, void *sample) {
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  DataStreamRef *ref = DataWriter_slot_of(self, sample);
  if (ref == nullptr) return dds_RETCODE_BAD_PARAMETER;
  int32_t seen = std::atomic_ref<int32_t>(ref->count).load();
  // The segment's own count stays: a slot is never taken below it.
  while (seen > 1) {
    if (std::atomic_ref<int32_t>(ref->count).compare_exchange_weak(seen, seen - 1)) return dds_RETCODE_OK;
  }
  return dds_RETCODE_BAD_PARAMETER;
}

bool dds_DataWriter_is_data_sharing_enabled(dds_DataWriter *self) {
  WRITER_NULL_CHECK(self, false);
  return self->share.base != nullptr;
}

char *dds_DataWriterQos_dump_as_string(const dds_DataWriterQos *qos) {
  WRITER_NULL_CHECK(qos, nullptr);
  return korvo::guard<char *>(nullptr,
                              [&] { return arch_strdup(korvo::json::to_pretty(DataWriterQos_dump(qos)).c_str()); });
}

}  // extern "C"

// ---- Dumps ------------------------------------------------------------------------

korvo::json::Value DataWriterQos_dump(const dds_DataWriterQos *qos) {
  using korvo::json::set_path;
  korvo::json::Value out = korvo::json::Value::object();
  auto ns = [](const dds_Duration_t &d) { return static_cast<uint64_t>(rtps_dds_duration_to_time(&d)); };
  set_path(out, "durability.kind", qos->durability.kind);
  set_path(out, "durability_service.service_cleanup_delay", ns(qos->durability_service.service_cleanup_delay));
  set_path(out, "durability_service.history_kind", qos->durability_service.history_kind);
  set_path(out, "durability_service.history_depth", qos->durability_service.history_depth);
  set_path(out, "durability_service.max_samples", qos->durability_service.max_samples);
  set_path(out, "durability_service.max_instances", qos->durability_service.max_instances);
  set_path(out, "durability_service.max_samples_per_instance", qos->durability_service.max_samples_per_instance);
  set_path(out, "deadline.period", ns(qos->deadline.period));
  set_path(out, "latency_budget.duration", ns(qos->latency_budget.duration));
  set_path(out, "liveliness.kind", qos->liveliness.kind);
  set_path(out, "liveliness.lease_duration", ns(qos->liveliness.lease_duration));
  set_path(out, "reliability.kind", qos->reliability.kind);
  set_path(out, "reliability.max_blocking_time", ns(qos->reliability.max_blocking_time));
  set_path(out, "destination_order.kind", qos->destination_order.kind);
  set_path(out, "history.kind", qos->history.kind);
  set_path(out, "history.depth", qos->history.depth);
  set_path(out, "resource_limits.max_samples", qos->resource_limits.max_samples);
  set_path(out, "resource_limits.max_instances", qos->resource_limits.max_instances);
  set_path(out, "resource_limits.max_samples_per_instance", qos->resource_limits.max_samples_per_instance);
  set_path(out, "transport_priority.value", qos->transport_priority.value);
  set_path(out, "lifespan.duration", ns(qos->lifespan.duration));
  char hex[2 * DDS_QOS_DATA_MAX + 1];
  const size_t size = static_cast<size_t>(std::clamp(qos->user_data.size, 0, DDS_QOS_DATA_MAX));
  set_path(out, "user_data", arch_hexstring(qos->user_data.value, size, hex));
  set_path(out, "ownership.kind", qos->ownership.kind);
  set_path(out, "ownership_strength.value", qos->ownership_strength.value);
  set_path(out, "writer_data_lifecycle.autodispose_unregistered_instances",
           qos->writer_data_lifecycle.autodispose_unregistered_instances != 0);
  korvo::json::Value ids = korvo::json::Value::array();
  for (uint32_t i = 0; i < dds_DataRepresentationIdSeq_length(qos->data_representation.value); ++i) {
    ids.push_back(dds_DataRepresentationIdSeq_get(qos->data_representation.value, i));
  }
  set_path(out, "data_representation.value", std::move(ids));
  return out;
}

korvo::json::Value DataWriter_dump(dds_DataWriter *writer) {
  korvo::json::Value out = korvo::json::Value::object();
  out["TYPE"] = "DataWriter";
  out["entityId"] = writer->entity_id;
  out["is_enabled"] = writer->enabled.load() != 0;
  korvo::json::set_path(out, "topic.name", writer->topic->name(writer->topic));
  korvo::json::set_path(out, "topic.type_name", writer->topic->type_name(writer->topic));
  korvo::json::Value proxies = korvo::json::Value::array();
  {
    std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
    out["reliable_proxies_count"] = writer->reliable_proxy_count;
    for (DataReaderProxy *proxy : writer->proxies) proxies.push_back(DataReaderProxy_dump(proxy));
  }
  {
    std::lock_guard<std::mutex> lock(writer->seq_lock);
    out["seq"] = writer->seq;
  }
  out["count_heartbeat"] = std::atomic_ref<uint32_t>(writer->heartbeat_count).load();
  out["count_heartbeat_frag"] = std::atomic_ref<uint32_t>(writer->heartbeat_frag_count).load();
  out["batch"] = writer->batch != 0;
  out["pushed_sample_count"] = writer->pushed_sample_count.load();
  out["pushed_sample_bytes"] = writer->pushed_sample_bytes.load();
  out["qos"] = DataWriterQos_dump(&writer->qos);
  out["proxies"] = std::move(proxies);
  return out;
}
