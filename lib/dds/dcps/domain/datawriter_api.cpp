// The data writer's statuses, queries, matched-reader set, acknowledgement
// wait, data-sharing loans and dumps.
#include <korvodds/arch.h>
#include <korvodds/export.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <thread>

#include "dcps_text.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "participant.h"
#include "pthread_guard.h"
#include "publisher.h"
#include "rtps_time.h"
#include "topic.h"
#include "json_dump.h"
#include "entity_live.h"

namespace {

// Returns from the enclosing function, so it belongs only in a function body whose return type
// fits the second argument. The stringized argument puts the expression itself in the log line,
// for example "self" or "status". The do/while wrapper makes the expansion one statement that
// takes a semicolon.
#define WRITER_NULL_CHECK(arg, result)                                   \
  do {                                                                   \
    if ((arg) == nullptr) {                                              \
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Null pointer: %s", #arg); \
      return result;                                                     \
    }                                                                    \
  } while (0)

// Bundles what Entity_raise_status needs to know about this writer: its header, the lock, the
// address of the change bits, the status condition and the participant's callback engine. It holds
// pointers into the record, so the record must outlive the raise.
EntityStatusSite status_site(dds_DataWriter *writer) {
  return EntityStatusSite{&writer->header, &writer->status_lock, &writer->status_changes, writer->statuscondition,
                          writer->participant->callback_engine};
}

// Copy a status out and mark it read, under the status lock.
template <typename Status, typename Reset>
dds_ReturnCode_t read_status(dds_DataWriter *writer, Status *out, const Status &status, uint32_t bit, Reset reset) {
  // The reference passed in as the status is first read below, after the lock is taken, so a raise
  // running on another thread lands wholly before or wholly after this copy.
  korvo::MutexGuard guard(&writer->status_lock);
  *out = status;
  // The reset must follow the copy, because the caller is owed the change since the last read. A
  // record with total 5 and change 2 is handed out as 5 and 2 and stays behind as 5 and 0, so a
  // second read with nothing new gives 5 and 0.
  reset();
  // The bit is cleared atomically although the lock is held, because the status condition and
  // dds_DataWriter_get_status_changes load these bits without the lock. The other statuses' bits
  // are kept.
  std::atomic_ref<uint32_t>(writer->status_changes).fetch_and(~bit);
  return dds_RETCODE_OK;
}

}  // namespace

// ---- Identity ---------------------------------------------------------------------

// ---- Status condition and statuses -------------------------------------------------

bool DataWriter_StatusCondition_get_trigger_value(void *condition) {
  // Evaluates the trigger afresh from the writer's change bits instead of trusting the stored
  // value, then stores the result in the condition's head for those who read it there.
  auto *cond = static_cast<dds_StatusCondition *>(condition);
  if (cond == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter Null pointer: cond");
    return true;
  }
  auto *writer = static_cast<dds_DataWriter *>(cond->entity);
  // A condition that no longer points at a writer does not trigger, and the null test must come
  // first because the change bits live in the writer.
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
  // Goes through the function pointer held in the condition itself, so whatever the condition was
  // set up with decides how the mask is applied.
  return condition->set_enabled_statuses(condition, mask);
}

void deadline_missed(uint64_t handle, dds_DataWriter *writer) {
  // The pattern shared by the four raising functions: describe the site, describe the change (bit,
  // record, how to update it, how to zero its change counts), load the resolved callback and leave
  // the rest to Entity_raise_status. The lambdas capture nothing because they are stored as plain
  // callbacks, so their input travels through the arg pointer.
  const EntityStatusSite site = status_site(writer);
  StatusChange change{};
  change.bit = STATUS_OFFERED_DEADLINE_MISSED;
  change.record = &writer->offered_deadline_missed;
  change.record_size = sizeof writer->offered_deadline_missed;
  // Points at the parameter on this stack frame, so the update must have run by the time
  // Entity_raise_status returns; the pointer must not be kept for a queued event.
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
  // The index is the status's slot in the resolved callbacks: 0 for the missed deadline, 1 for
  // incompatible QoS, 2 for lost liveliness, 3 for a publication match. It has to agree with the
  // order of WRITER_LISTENER_STATUSES, or a listener function would be called with another
  // status's record.
  change.callback = Entity_load_callback(writer->resolved[0]);
  Entity_raise_status(&site, &change);
}

void DataWriter_raise_offered_incompatible_qos(dds_DataWriter *writer, int32_t count, dds_QosPolicyId_t last_policy) {
  // Without new violations there is nothing to report, so neither the change bit nor the listener
  // is touched.
  if (count <= 0) return;
  struct Arg {
    int32_t count;
    dds_QosPolicyId_t last;
  } arg{count, last_policy};
  const EntityStatusSite site = status_site(writer);
  StatusChange change{};
  change.bit = STATUS_OFFERED_INCOMPATIBLE_QOS;
  change.record = &writer->offered_incompatible_qos;
  // The size is that of the copy and not of the record, since copy_out below builds a
  // MatchQosStatusCopy whose layout differs from the writer's own status.
  change.record_size = sizeof(MatchQosStatusCopy);
  change.arg = &arg;
  change.update = [](void *record, void *a) {
    auto *s = static_cast<DataWriterIncompatibleQosStatus *>(record);
    const auto *in = static_cast<Arg *>(a);
    status_count_add(&s->total_count, in->count);
    status_count_add(&s->total_count_change, in->count);
    // A policy id of 0 means the caller has no id to add, and the one already in the record stays.
    // upcall_offered_incompatible_qos relies on this, because upcall_count_incompatible_qos stores
    // the id beforehand.
    if (in->last > 0) s->last_policy_id = in->last;
  };
  // Only the overall change is zeroed; the counts per policy are cumulative and keep growing.
  change.reset_changes = [](void *record) {
    static_cast<DataWriterIncompatibleQosStatus *>(record)->total_count_change = 0;
  };
  // The record keeps its policies in a fixed array while the public status has its own form for
  // them, so a plain byte copy would not do. The static_assert further down ties the public layout
  // to the image written here.
  change.copy_out = [](void *copy, const void *record) {
    const auto *s = static_cast<const DataWriterIncompatibleQosStatus *>(record);
    match_qos_status_copy(static_cast<MatchQosStatusCopy *>(copy), s->total_count, s->total_count_change,
                          s->last_policy_id, s->policies);
  };
  change.callback = Entity_load_callback(writer->resolved[1]);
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
  // A match moves both pairs of counters, a lost reader only the current pair, and the total never
  // goes down. From zero, two matches and one loss with no reset between give total 2, total
  // change 2, current 1 and current change 1. If the changes are then reset and the second reader
  // goes, current is 0 and its change is -1.
  change.update = [](void *record, void *a) {
    auto *s = static_cast<dds_PublicationMatchedStatus *>(record);
    const auto *in = static_cast<Arg *>(a);
    if (in->matched) {
      status_count_add(&s->total_count, 1);
      status_count_add(&s->total_count_change, 1);
      ++s->current_count;
      ++s->current_count_change;
      s->last_subscription_handle = in->reader;
    } else {
      // last_subscription_handle is left alone here, so it still names the reader matched last,
      // which may be the very one that is going away.
      --s->current_count;
      --s->current_count_change;
    }
  };
  change.reset_changes = [](void *record) {
    auto *s = static_cast<dds_PublicationMatchedStatus *>(record);
    s->total_count_change = 0;
    s->current_count_change = 0;
  };
  change.callback = Entity_load_callback(writer->resolved[3]);
  Entity_raise_status(&site, &change);
}

// ---- Matched readers ---------------------------------------------------------------

// ---- Exported calls ----------------------------------------------------------------

// The listener's copy is written as the matching layer's image of this record.
static_assert(sizeof(dds_OfferedIncompatibleQosStatus) == sizeof(MatchQosPublicStatus) &&
                  offsetof(dds_OfferedIncompatibleQosStatus, policies) == offsetof(MatchQosPublicStatus, policies) &&
                  offsetof(dds_OfferedIncompatibleQosStatus, last_policy_id) ==
                      offsetof(MatchQosPublicStatus, last_policy_id),
              "the public incompatible-QoS status has the layout the copy is written in");

extern "C" {

dds_DataWriterListener dds_DataWriter_get_listener(dds_DataWriter *self) {
  // The deletion test comes before everything else in these exported calls, so a deleted writer is
  // answered without reading its other fields. The result here is a listener with every callback
  // null, the same as for a null writer.
  if (korvo::dcps::deleted(self, "DataWriter")) return {};
  WRITER_NULL_CHECK(self, dds_DataWriterListener{});
  return self->listener;
}

void *dds_DataWriter_get_listener_context(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return nullptr;
  WRITER_NULL_CHECK(self, nullptr);
  return self->listener_context;
}

void *dds_DataWriter_set_listener_context(dds_DataWriter *self, void *context) {
  if (korvo::dcps::deleted(self, "DataWriter")) return nullptr;
  WRITER_NULL_CHECK(self, nullptr);
  // Hands back the previous context, so the caller can release or restore what it had installed.
  return std::exchange(self->listener_context, context);
}

dds_StatusCondition *dds_DataWriter_get_statuscondition(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return nullptr;
  WRITER_NULL_CHECK(self, nullptr);
  return self->statuscondition;
}

dds_StatusMask dds_DataWriter_get_status_changes(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return 0;
  WRITER_NULL_CHECK(self, 0);
  // Bits of statuses that the condition has not enabled are masked out of the answer but stay set
  // in the writer. Changes 0x2002 with 0x2000 enabled read as 0x2000, and enabling 0x0002 later
  // makes that earlier change visible. Reading does not clear anything; the status getters do
  // that.
  return std::atomic_ref<uint32_t>(self->status_changes).load() &
         std::atomic_ref<uint32_t>(self->statuscondition->enabled_statuses).load();
}

dds_InstanceHandle_t dds_DataWriter_get_instance_handle(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_HANDLE_NIL;
  WRITER_NULL_CHECK(self, 0);
  // The handle is the record's address, so it is unique among live entities and means nothing once
  // the record has been freed.
  return reinterpret_cast<dds_InstanceHandle_t>(self);
}

dds_Topic *dds_DataWriter_get_topic(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return nullptr;
  WRITER_NULL_CHECK(self, nullptr);
  return reinterpret_cast<dds_Topic *>(self->topic);
}

dds_Publisher *dds_DataWriter_get_publisher(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return nullptr;
  WRITER_NULL_CHECK(self, nullptr);
  return dcps_of(self->publisher);
}

struct dds_TypeSupport *dds_DataWriter_get_typesupport(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return nullptr;
  if (self == nullptr) return nullptr;
  // The type is looked up through the topic on each call, and a topic without a type entry gives
  // null, not an error.
  TypeRegistryEntry *type = self->topic->type(self->topic);
  return type != nullptr ? type->support : nullptr;
}

dds_ReturnCode_t dds_DataWriter_get_name(dds_DataWriter *self, char *buffer) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || buffer == nullptr) return dds_RETCODE_ERROR;
  // The caller passes no buffer size, so the bound is that of the name field: the buffer must have
  // room for 256 bytes.
  korvo::dcps::copy_text(buffer, sizeof self->name, self->name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_set_name(dds_DataWriter *self, const char *name) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(self->name, sizeof self->name, name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_get_guid(dds_DataWriter *self, dds_GUID_t *guid) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || guid == nullptr) return dds_RETCODE_ERROR;
  DataWriter_get_guid(self, guid);
  // The record's entity id has the opposite byte order to the one the public GUID carries, so it
  // is reversed: 0x00000102 becomes 0x02010000. dds_DataWriter_get_guid_from_subscription_handle
  // does the same for readers, which keeps GUIDs from both calls comparable.
  guid->entity_id = __builtin_bswap32(guid->entity_id);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_get_liveliness_lost_status(dds_DataWriter *self, dds_LivelinessLostStatus *status) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  return read_status(self, status, self->liveliness_lost, STATUS_LIVELINESS_LOST,
                     [&] { self->liveliness_lost.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataWriter_get_offered_deadline_missed_status(dds_DataWriter *self,
                                                                   dds_OfferedDeadlineMissedStatus *status) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  return read_status(self, status, self->offered_deadline_missed, STATUS_OFFERED_DEADLINE_MISSED,
                     [&] { self->offered_deadline_missed.total_count_change = 0; });
}

dds_ReturnCode_t dds_DataWriter_get_offered_incompatible_qos_status(dds_DataWriter *self,
                                                                    dds_OfferedIncompatibleQosStatus *status) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  // read_status cannot serve here because the policies need converting and that conversion can
  // fail, so its steps are spelled out: lock, copy, reset the change, clear the bit. The whole
  // conversion runs under the lock, so the policy counts belong to the same moment as the totals.
  korvo::MutexGuard guard(&self->status_lock);
  DataWriterIncompatibleQosStatus &s = self->offered_incompatible_qos;
  status->total_count = s.total_count;
  status->total_count_change = s.total_count_change;
  status->last_policy_id = s.last_policy_id;
  const dds_ReturnCode_t rc =
      match_qos_policies_fill(status->policies, s.policies) ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  s.total_count_change = 0;
  std::atomic_ref<uint32_t>(self->status_changes).fetch_and(~uint32_t(STATUS_OFFERED_INCOMPATIBLE_QOS));
  return rc;
}

dds_ReturnCode_t dds_DataWriter_get_publication_matched_status(dds_DataWriter *self,
                                                               dds_PublicationMatchedStatus *status) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(status, dds_RETCODE_ERROR);
  // Both change counts have to be zeroed, as this status tracks the total and the current number
  // of readers separately.
  return read_status(self, status, self->publication_matched, STATUS_PUBLICATION_MATCHED, [&] {
    self->publication_matched.total_count_change = 0;
    self->publication_matched.current_count_change = 0;
  });
}

dds_ReturnCode_t dds_DataWriter_assert_liveliness(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  // A writer that is not enabled is refused before last_liveliness is touched, so the call has no
  // effect on its lease.
  if (self->enabled.load() == 0) return dds_RETCODE_NOT_ENABLED;
  // The participant's assertion for MANUAL_BY_PARTICIPANT writers goes out
  // with its liveliness round; a MANUAL_BY_TOPIC writer tells its readers
  // at once with a heartbeat that carries the liveliness flag, which is what
  // makes a writer that had lost liveliness alive again for them.
  self->last_liveliness.store(rtps_time());
  if (self->qos.liveliness.kind == dds_MANUAL_BY_TOPIC_LIVELINESS_QOS)
    return DataWriter_send_heartbeat(self, nullptr, true, true, true, 0, 0);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_get_matched_subscriptions(dds_DataWriter *self,
                                                          dds_InstanceHandleSeq *subscription_handles) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(subscription_handles, dds_RETCODE_ERROR);
  // Handles are appended; the sequence is not emptied first, so a caller that reuses one gets the
  // new handles after the old. If an append fails, the handles added so far remain in it.
  return DataWriter_with_proxies(self, [subscription_handles](const std::vector<DataReaderProxy *> &proxies, uint64_t) {
    for (DataReaderProxy *proxy : proxies) {
      // Readers the application chose to ignore are left out. The flag is loaded atomically
      // because it can change while the list is walked, and a proxy without discovery info has no
      // flag and is listed.
      if (proxy->info != nullptr && std::atomic_ref<uint8_t>(proxy->info->ignored).load() != 0) continue;
      if (dds_InstanceHandleSeq_add(subscription_handles, reinterpret_cast<dds_InstanceHandle_t>(proxy)) == 0) {
        return dds_RETCODE_ERROR;
      }
    }
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t dds_DataWriter_get_guid_from_subscription_handle(dds_DataWriter *self, dds_InstanceHandle_t handle,
                                                                  dds_GUID_t *guid) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || guid == nullptr) return dds_RETCODE_ERROR;
  return DataWriter_with_proxies(self, [handle, guid](const std::vector<DataReaderProxy *> &proxies, uint64_t) {
    for (DataReaderProxy *proxy : proxies) {
      // The handle is compared with the proxies' addresses and never dereferenced, so a stale or
      // invented handle simply finds no match and ends in PRECONDITION_NOT_MET.
      if (reinterpret_cast<dds_InstanceHandle_t>(proxy) != handle) continue;
      // The 12-byte prefix belongs to the reader's participant and the 4-byte entity id to the
      // reader; together they fill the 16-byte GUID.
      if (proxy->participant_proxy != nullptr) std::memcpy(guid->prefix, proxy->participant_proxy->guid_prefix, 12);
      guid->entity_id = __builtin_bswap32(proxy->entity_id);
      return dds_RETCODE_OK;
    }
    return dds_RETCODE_PRECONDITION_NOT_MET;
  });
}

dds_ReturnCode_t dds_DataWriter_get_matched_subscription_data(dds_DataWriter *self,
                                                              dds_SubscriptionBuiltinTopicData *subscription_data,
                                                              dds_InstanceHandle_t subscription_handle) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  WRITER_NULL_CHECK(subscription_data, dds_RETCODE_ERROR);
  // The lookup returns the proxy with a reference held for this call, which keeps it alive while
  // its data is copied even if the reader is unmatched meanwhile.
  DataReaderProxy *proxy = DataWriter_get_datareader_proxy_by_instance_handle(self, subscription_handle);
  if (proxy == nullptr) return dds_RETCODE_PRECONDITION_NOT_MET;
  // Stays the result when the reader is ignored or has no discovery info, so such a reader looks
  // the same as an unknown handle.
  dds_ReturnCode_t rc = dds_RETCODE_PRECONDITION_NOT_MET;
  if (proxy->info != nullptr && std::atomic_ref<uint8_t>(proxy->info->ignored).load() == 0) {
    rc = DomainParticipant_fill_subscription_data(subscription_data, proxy->info) ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  }
  // Each path that got a proxy must pass here; an early return added above would leak the
  // reference and keep the proxy from being freed.
  EntityRef_release(&proxy->ref);
  return rc;
}

dds_ReturnCode_t dds_DataWriter_get_loan(dds_DataWriter *self, void **sample, uint32_t *size) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  if (size == nullptr || sample == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  // The slot starts with its head, which holds the reference count. The caller gets the address
  // just past the head and a size smaller by the same amount, so writing the full reported size
  // stays within the slot.
  DataStreamRef *slot = DataWriter_take_slot(self);
  if (slot == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  *sample = reinterpret_cast<uint8_t *>(slot) + DATAWRITER_SHARE_SLOT_HEAD;
  *size = self->share.slot_size - DATAWRITER_SHARE_SLOT_HEAD;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataWriter_return_loaned_sample(dds_DataWriter *self, void *sample) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  WRITER_NULL_CHECK(self, dds_RETCODE_ERROR);
  // Maps the sample address given out by dds_DataWriter_get_loan back to the head of its slot; an
  // address that belongs to no slot is a bad parameter.
  DataStreamRef *ref = DataWriter_slot_of(self, sample);
  if (ref == nullptr) return dds_RETCODE_BAD_PARAMETER;
  int32_t seen = std::atomic_ref<int32_t>(ref->count).load();
  // The segment's own count stays: a slot is never taken below it.
  while (seen > 1) {
    // A failed exchange reloads the count into seen, and the loop tests it against 1 again. A
    // plain decrement could not do this: with the count at 2 and two threads returning the same
    // sample, one brings it to 1 and succeeds, while the other then sees 1 and gets BAD_PARAMETER.
    if (std::atomic_ref<int32_t>(ref->count).compare_exchange_weak(seen, seen - 1)) return dds_RETCODE_OK;
  }
  return dds_RETCODE_BAD_PARAMETER;
}

bool dds_DataWriter_is_data_sharing_enabled(dds_DataWriter *self) {
  if (korvo::dcps::deleted(self, "DataWriter")) return false;
  WRITER_NULL_CHECK(self, false);
  return self->share.base != nullptr;
}

char *dds_DataWriterQos_dump_as_string(const dds_DataWriterQos *qos) {
  WRITER_NULL_CHECK(qos, nullptr);
  // The JSON text is a temporary that ends with the expression, so it is duplicated and the copy
  // passes to the caller.
  return korvo::guard<char *>(nullptr,
                              [&] { return arch_strdup(korvo::json::to_pretty(DataWriterQos_dump(qos)).c_str()); });
}

}  // extern "C"

// ---- Dumps ------------------------------------------------------------------------

korvo::json::Value DataWriterQos_dump(const dds_DataWriterQos *qos) {
  using korvo::json::set_path;
  korvo::json::Value out = korvo::json::Value::object();
  // Turns a DDS duration, a pair of seconds and a fraction, into the single time value the dump
  // shows.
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
  // The size is a signed field from the caller's QoS, so it is clamped before it bounds a read: -1
  // becomes 0 and anything above DDS_QOS_DATA_MAX becomes that maximum. The buffer above fits two
  // digits per byte and a terminator, so 3 bytes use 7 characters.
  const size_t size = static_cast<size_t>(std::clamp(qos->user_data.size, 0, DDS_QOS_DATA_MAX));
  set_path(out, "user_data", arch_hexstring(qos->user_data.value, size, hex));
  set_path(out, "ownership.kind", qos->ownership.kind);
  set_path(out, "ownership_strength.value", qos->ownership_strength.value);
  set_path(out, "writer_data_lifecycle.autodispose_unregistered_instances",
           qos->writer_data_lifecycle.autodispose_unregistered_instances != 0);
  // An empty list of representations is dumped as an empty array, so the key is present either
  // way.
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
  // The reader list and the reliable count are taken in one visit and so agree with each other.
  // The sequence and counters below are loaded one by one, so on a busy writer they may be
  // slightly newer.
  DataWriter_with_proxies(writer, [&](const std::vector<DataReaderProxy *> &matched, uint64_t reliable_count) {
    out["reliable_proxies_count"] = reliable_count;
    for (DataReaderProxy *proxy : matched) proxies.push_back(DataReaderProxy_dump(proxy));
  });
  out["seq"] = DataWriter_last_sequence(writer);
  out["count_heartbeat"] = std::atomic_ref<uint32_t>(writer->heartbeat_count).load();
  out["count_heartbeat_frag"] = std::atomic_ref<uint32_t>(writer->heartbeat_frag_count).load();
  out["batch"] = writer->batch != 0;
  out["pushed_sample_count"] = writer->pushed_sample_count.load();
  out["pushed_sample_bytes"] = writer->pushed_sample_bytes.load();
  out["qos"] = DataWriterQos_dump(&writer->qos);
  out["proxies"] = std::move(proxies);
  return out;
}

void DataWriter_try_invoke_liveliness_lost(dds_DataWriter *writer, int32_t count) {
  const EntityStatusSite site{&writer->header, &writer->status_lock, &writer->status_changes, writer->statuscondition,
                              writer->participant->callback_engine};
  StatusChange change{};
  change.bit = STATUS_LIVELINESS_LOST;
  change.record = &writer->liveliness_lost;
  change.record_size = sizeof writer->liveliness_lost;
  change.arg = &count;
  // One call can stand for several expired leases: with a count of 3, both the total and its
  // change grow by 3 and the listener change is raised once.
  change.update = [](void *record, void *arg) {
    auto *s = static_cast<dds_LivelinessLostStatus *>(record);
    const int32_t n = *static_cast<int32_t *>(arg);
    s->total_count += n;
    s->total_count_change += n;
  };
  change.reset_changes = [](void *record) { static_cast<dds_LivelinessLostStatus *>(record)->total_count_change = 0; };
  change.callback = Entity_load_callback(writer->resolved[2]);
  Entity_raise_status(&site, &change);
}

// ---- What the protocol side tells the writer ---------------------------------------------

namespace {

// The downcast is valid because every protocol record is the base part of a dds_DataWriter; a
// protocol record created alone must not reach these upcalls.
dds_DataWriter *dcps(RtpsWriter *writer) {
  return static_cast<dds_DataWriter *>(writer);
}

void upcall_publication_matched(RtpsWriter *writer, dds_InstanceHandle_t reader, bool matched) {
  DataWriter_publication_matched(dcps(writer), reader, matched);
}

// Only adds the findings to the counts per policy and notes the last policy; it sets no change bit
// and calls no listener. upcall_offered_incompatible_qos does that part and has to come
// afterwards, so that the copy given to the listener already holds these counts.
void upcall_count_incompatible_qos(RtpsWriter *writer, const MatchQosFindings *findings) {
  dds_DataWriter *w = dcps(writer);
  korvo::MutexGuard guard(&w->status_lock);
  for (int32_t i = 0; i < DATAWRITER_QOS_POLICY_COUNT; ++i)
    status_count_add(&w->offered_incompatible_qos.policies[i].count, findings->policies[i].count);
  w->offered_incompatible_qos.last_policy_id = findings->last_policy_id;
}

void upcall_offered_incompatible_qos(RtpsWriter *writer, int32_t count) {
  // Passes 0 as the policy so the id stored by upcall_count_incompatible_qos is kept.
  DataWriter_raise_offered_incompatible_qos(dcps(writer), count, 0);
}

void upcall_inconsistent_topic(RtpsWriter *writer, int32_t count) {
  dds_TopicDescription *description = writer->topic;
  // The status belongs to the topic and not to the writer. A writer's description need not be a
  // plain topic, so the kind is tested before the cast.
  if (description != nullptr && TopicDescription_is_topic(description))
    Topic_raise_inconsistent_topic(reinterpret_cast<dds_Topic *>(description), count);
}

void upcall_deadline_missed(RtpsWriter *writer, uint64_t instance) {
  deadline_missed(instance, dcps(writer));
}

void upcall_liveliness_lost(RtpsWriter *writer, int32_t count) {
  DataWriter_try_invoke_liveliness_lost(dcps(writer), count);
}

// The entries are matched to the fields of RtpsWriterUpcalls by position. Three of them share the
// signature (writer, count), so swapping those would still compile and raise the wrong status.
const RtpsWriterUpcalls kUpcalls = {upcall_publication_matched,      upcall_count_incompatible_qos,
                                    upcall_offered_incompatible_qos, upcall_inconsistent_topic,
                                    upcall_deadline_missed,          upcall_liveliness_lost};

}  // namespace

// All writers share this one constant table, which has static lifetime, so the protocol side can
// keep the pointer without owning it.
const RtpsWriterUpcalls *DataWriter_upcalls() {
  return &kUpcalls;
}

extern "C" {

dds_ReturnCode_t dds_DataWriter_wait_for_acknowledgments(dds_DataWriter *self, const dds_Duration_t *max_wait) {
  if (korvo::dcps::deleted(self, "DataWriter")) return dds_RETCODE_ALREADY_DELETED;
  // Only deletion is checked here; the writer and the wait limit go on as given to the protocol
  // side, which does the waiting.
  return DataWriter_wait_for_acknowledgments(self, max_wait);
}

}  // extern "C"
