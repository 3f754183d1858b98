// The data reader's QoS: the consistency rules it shares with the
// subscriber's default reader QoS, the immutability rules of a change, and
// the JSON dumps.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "participant.h"
#include "pthread_guard.h"
#include "qos.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"
#include "json_dump.h"
#include "entity_live.h"

namespace korvo::dcps {

namespace {

// A negative limit means unlimited in the QoS records. Mapping it to DATAREADER_UNLIMITED lets the
// checks below compare with a plain `>`; a raw -1 would rank below every real limit.
int32_t effective(int32_t limit) {
  return limit < 0 ? DATAREADER_UNLIMITED : limit;
}

}  // namespace

// Both sides go through effective(), so 200 samples per instance against a max_samples of 100 is
// refused, 100 against 200 passes, and -1 against -1 passes because both become the same bound. An
// unlimited per-instance value is refused as soon as max_samples is below that bound.
dds_ReturnCode_t DataReaderQos_check_limits(const char *component, const dds_DataReaderQos *qos) {
  if (effective(qos->resource_limits.max_samples_per_instance) > effective(qos->resource_limits.max_samples)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "%s Inconsistent policy: resource_limits.max_samples, resource_limits.max_samples_per_instance",
               component);
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  return dds_RETCODE_OK;
}

// Returns the plain ERROR code because a single value is malformed; the INCONSISTENT_POLICY code
// of its neighbours is kept for two policies that contradict each other.
dds_ReturnCode_t DataReaderQos_check_blocking_time(const char *component, const dds_DataReaderQos *qos) {
  if (!dds_Duration_is_valid(&qos->reliability.max_blocking_time)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Invalid policy: reliability.max_blocking_time", component);
    return dds_RETCODE_ERROR;
  }
  return dds_RETCODE_OK;
}

// Depth matters only for KEEP_LAST, so with any other history kind it is not looked at. With
// KEEP_LAST, a depth of 10 against a per-instance limit of 5 is refused, while 5 against 5 passes.
dds_ReturnCode_t DataReaderQos_check_depth(const char *component, const dds_DataReaderQos *qos) {
  if (qos->history.kind == dds_KEEP_LAST_HISTORY_QOS &&
      effective(qos->history.depth) > effective(qos->resource_limits.max_samples_per_instance)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Inconsistent policy: history.depth, resource_limits.max_samples_per_instance",
               component);
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  return dds_RETCODE_OK;
}

// The sign is tested first, so a negative period is reported as an invalid deadline and not as a
// conflict with the filter.
dds_ReturnCode_t DataReaderQos_check_deadline(const char *component, const dds_DataReaderQos *qos) {
  if (qos->deadline.period.sec < 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Invalid policy: deadline_qos", component);
    return dds_RETCODE_ERROR;
  }
  // A filter that spaces samples further apart than the deadline period would make the reader miss
  // deadlines by its own doing. A period of 1 s with a separation of 2 s is refused; equal values
  // pass.
  if (rtps_dds_duration_to_time(&qos->deadline.period) <
      rtps_dds_duration_to_time(&qos->time_based_filter.minimum_separation)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Inconsistent policy: time_based_filter_qos, deadline_qos", component);
    return dds_RETCODE_INCONSISTENT_POLICY;
  }
  return dds_RETCODE_OK;
}

// Edits the record in place, so callers need one they may write to; dds_DataReader_set_qos hands
// in its private copy. A depth equal to DATAREADER_UNLIMITED and any negative depth are left as
// they are.
void DataReaderQos_clamp_depth(const char *component, dds_DataReaderQos *qos) {
  if (qos->history.depth > DATAREADER_UNLIMITED) {
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "%s history.depth is exceeds the maximum allowed, history.depth is set as dds_LENGTH_UNLIMITED",
               component);
    qos->history.depth = dds_LENGTH_UNLIMITED;
  }
}

// ---- Participant and topic, as the subscriber and reader files read them ----------

bool participant_enabled(dds_DomainParticipant *participant) {
  return DomainParticipant_is_enabled(participant);
}

// The result points into the participant's own record, so it must not be used after the
// participant is gone.
const uint8_t *participant_guid_prefix(dds_DomainParticipant *participant) {
  return participant->rtps.guid_prefix;
}

korvo_event *participant_callback_engine(dds_DomainParticipant *participant) {
  return participant->callback_engine;
}

// Loaded atomically, unlike the plain members read by the neighbouring accessors, so the pointer
// can be read while another thread stores it through an atomic as well.
dds_Subscriber *participant_builtin_subscriber(dds_DomainParticipant *participant) {
  return std::atomic_ref<dds_Subscriber *>(participant->builtin_subscriber).load();
}

// Hands out the address of the listener record inside the participant, not a copy: callers see
// later changes to it and depend on the participant's lifetime.
const dds_DomainParticipantListener *participant_listener(dds_DomainParticipant *participant) {
  return &participant->listener;
}

dds_StatusMask participant_listener_mask(dds_DomainParticipant *participant) {
  return participant->listener_mask;
}

// Calls through the description's own function pointer, so callers need not know whether they hold
// a plain topic or a content-filtered one.
const char *topic_name(dds_TopicDescription *topic) {
  return topic->name(topic);
}

// The name under which remote writers are looked up: DataReader_rematch passes this one, not
// topic_name, when it visits the discovered writers.
const char *topic_name_edp(dds_TopicDescription *topic) {
  return topic->name_edp(topic);
}

const char *topic_type_name(dds_TopicDescription *topic) {
  return topic->type_name(topic);
}

// Null when the description has no registry entry for its type, so a caller has to test the result
// before using it.
dds_TypeSupport *topic_type_support(dds_TopicDescription *topic) {
  TypeRegistryEntry *type = topic->type(topic);
  return type != nullptr ? type->support : nullptr;
}

}  // namespace korvo::dcps

namespace {

// Exchanges every policy of `a` and `b` but RELIABILITY, which is written
// only when it differs. Its kind cannot change once the reader is enabled,
// and the receive path and matching read it without the QoS lock: rewriting
// it with the same value raced with them all the same.
void swap_policies(dds_DataReaderQos &a, dds_DataReaderQos &b) {
  auto *pa = reinterpret_cast<unsigned char *>(&a);
  auto *pb = reinterpret_cast<unsigned char *>(&b);
  // The record is treated as raw bytes split around the reliability member. If that member sat at
  // offset 40 with 12 bytes, bytes 0 to 39 and 52 to the end would be exchanged and 40 to 51 left
  // untouched. Pointers held by the policies change sides with the bytes, so each record
  // afterwards owns what the other one held and nothing is copied or leaked. A policy added to the
  // struct is covered without a change here.
  const size_t at = offsetof(dds_DataReaderQos, reliability);
  const size_t end = at + sizeof a.reliability;
  std::swap_ranges(pa, pa + at, pb);
  std::swap_ranges(pa + end, pa + sizeof a, pb + end);
  if (std::memcmp(&a.reliability, &b.reliability, sizeof a.reliability) != 0) std::swap(a.reliability, b.reliability);
}

// Passed as `component` to the shared checks, so their log lines name the reader and can be told
// from those of the subscriber's default QoS.
constexpr const char *kWord = "DataReader";

// True means the argument is missing and has been logged. Chained with `||`, the first missing
// argument ends the test, so only that one is logged.
bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: %s", name);
  return true;
}

// Compares field by field without normalizing: 1 s with 0 ns and 0 s with 1000000000 ns count as
// different.
bool duration_equal(const dds_Duration_t &a, const dds_Duration_t &b) {
  return a.sec == b.sec && a.nanosec == b.nanosec;
}

// Logs and yields the return code in one expression, so each rule in check_change can refuse with
// a single return.
dds_ReturnCode_t immutable(const char *policy) {
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Immutable policy: %s", policy);
  return dds_RETCODE_IMMUTABLE_POLICY;
}

// Compares by position, so the same tags in another order are not equal. Two null entries at one
// index match each other; a null against a real entry does not.
bool tags_equal(const dds_TagSeq *a, const dds_TagSeq *b) {
  const uint32_t n = dds_TagSeq_length(a);
  if (n != dds_TagSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const dds_Tag *x = dds_TagSeq_get(a, i);
    const dds_Tag *y = dds_TagSeq_get(b, i);
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    // strcmp must not be given a null, so when either string is null the pointers themselves are
    // compared: null matches only null, and not an empty string.
    auto same = [](const char *p, const char *q) { return p == nullptr || q == nullptr ? p == q : !std::strcmp(p, q); };
    if (!same(x->name, y->name) || !same(x->value, y->value)) return false;
  }
  return true;
}

// The rules of a change, in order; the first that fails decides.
dds_ReturnCode_t check_change(const dds_DataReaderQos &current, const dds_DataReaderQos &next) {
  using namespace korvo::dcps;
  if (!QosPolicy_equal(current.resource_limits, next.resource_limits)) {
    return immutable("resource_limits");
  }
  if (dds_ReturnCode_t rc = DataReaderQos_check_limits(kWord, &next); rc != dds_RETCODE_OK) return rc;
  if (current.reliability.kind != next.reliability.kind ||
      !duration_equal(current.reliability.max_blocking_time, next.reliability.max_blocking_time)) {
    return immutable("reliability");
  }
  if (dds_ReturnCode_t rc = DataReaderQos_check_blocking_time(kWord, &next); rc != dds_RETCODE_OK) return rc;
  // The raw values are compared here, not the effective ones: a depth of -1 and one of
  // DATAREADER_UNLIMITED are a change, although the depth check treats them alike.
  if (current.history.kind != next.history.kind || current.history.depth != next.history.depth) {
    return immutable("history");
  }
  if (dds_ReturnCode_t rc = DataReaderQos_check_depth(kWord, &next); rc != dds_RETCODE_OK) return rc;
  // Deadline and time-based filter have no equality test, so both may change on a live reader.
  // This check is what keeps the new pair consistent.
  if (dds_ReturnCode_t rc = DataReaderQos_check_deadline(kWord, &next); rc != dds_RETCODE_OK) return rc;
  if (current.destination_order.kind != next.destination_order.kind) return immutable("destination_order");
  if (current.liveliness.kind != next.liveliness.kind ||
      !duration_equal(current.liveliness.lease_duration, next.liveliness.lease_duration)) {
    return immutable("liveliness");
  }
  if (current.ownership.kind != next.ownership.kind) return immutable("ownership");
  if (current.durability.kind != next.durability.kind) return immutable("durability");
  // Tags can be set once: while the current list is empty any new list is accepted, and after that
  // only an equal one. The data representation below follows the same pattern.
  if (dds_TagSeq_length(current.data_tags.tags) > 0 && !tags_equal(current.data_tags.tags, next.data_tags.tags)) {
    return immutable("data_tags");
  }
  if (dds_DataRepresentationIdSeq_length(current.data_representation.value) > 0 &&
      !DataRepresentationIds_equal(current.data_representation.value, next.data_representation.value)) {
    return immutable("data_representation");
  }
  // Policies not tested above, such as user_data, latency_budget, reader_data_lifecycle and
  // type_consistency, may change freely.
  return dds_RETCODE_OK;
}

}  // namespace

extern "C" {

// Works in the order validate, copy, swap, release, announce. Every failure returns before the
// swap, so a refused or failed call leaves the reader's QoS untouched.
dds_ReturnCode_t dds_DataReader_set_qos(dds_DataReader *self, const dds_DataReaderQos *qos) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(qos, "qos")) return dds_RETCODE_ERROR;
  if (dds_ReturnCode_t rc = check_change(self->qos, *qos); rc != dds_RETCODE_OK) return rc;
  // Has to be worked out before the swap, since afterwards self->qos already holds the new values.
  // It decides whether remote participants need a new announcement.
  const bool changed = !DataReaderQos_equal(&self->qos, qos);
  // Copied aside first: a failed copy leaves the QoS as it was, and the
  // caller may hand in the reader's own record.
  dds_DataReaderQos fresh{};
  if (dds_ReturnCode_t rc = dds_DataReaderQos_copy(&fresh, qos); rc != dds_RETCODE_OK) {
    // The copy may have stopped halfway, so whatever it had already placed in `fresh` is released
    // here.
    dds_DataReaderQos_finalize(&fresh);
    return rc;
  }
  korvo::dcps::DataReaderQos_clamp_depth(kWord, &fresh);
  {
    // The lock spans only the exchange; copying before it and finalizing after it keep allocation
    // and release out of the locked section.
    korvo::MutexGuard guard(&self->qos_mutex);
    swap_policies(self->qos, fresh);
  }
  dds_DataReaderQos_finalize(&fresh);  // now the replaced QoS
  // A reader still being created is announced once, at the end of its
  // creation, after the security decision and its table entries.
  if (changed && std::atomic_ref<uint8_t>(self->created).load() != 0 && !Entity_is_builtin(self->entity_id)) {
    DataReader_announce(self, true);
  }
  // Unlike the announcement, this depends neither on a changed QoS nor on the entity being a user
  // one; being enabled is enough.
  if (std::atomic_ref<uint8_t>(self->enabled).load() != 0) DataReader_describe(self);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataReader_get_qos(dds_DataReader *self, dds_DataReaderQos *qos) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(qos, "qos")) return dds_RETCODE_ERROR;
  // The copy's own return code is passed on, so a caller must check it before relying on the
  // contents of `qos`.
  return dds_DataReaderQos_copy(qos, &self->qos);
}

}  // extern "C"

// ---- JSON dumps -----------------------------------------------------------------

korvo::json::Value DataReaderQos_dump(const dds_DataReaderQos *qos) {
  using korvo::json::set_path;
  korvo::json::Value o = korvo::json::Value::object();
  set_path(o, "durability.kind", qos->durability.kind);
  set_path(o, "deadline.period.sec", qos->deadline.period.sec);
  set_path(o, "deadline.period.nanosec", qos->deadline.period.nanosec);
  set_path(o, "latency_budget.duration.sec", qos->latency_budget.duration.sec);
  set_path(o, "latency_budget.duration.nanosec", qos->latency_budget.duration.nanosec);
  set_path(o, "liveliness.kind", qos->liveliness.kind);
  set_path(o, "liveliness.lease_duration.sec", qos->liveliness.lease_duration.sec);
  set_path(o, "liveliness.lease_duration.nanosec", qos->liveliness.lease_duration.nanosec);
  set_path(o, "reliability.kind", qos->reliability.kind);
  set_path(o, "reliability.max_blocking_time.sec", qos->reliability.max_blocking_time.sec);
  set_path(o, "reliability.max_blocking_time.nanosec", qos->reliability.max_blocking_time.nanosec);
  set_path(o, "destination_order.kind", qos->destination_order.kind);
  set_path(o, "history.kind", qos->history.kind);
  set_path(o, "history.depth", qos->history.depth);
  set_path(o, "resource_limits.max_samples", qos->resource_limits.max_samples);
  set_path(o, "resource_limits.max_instances", qos->resource_limits.max_instances);
  set_path(o, "resource_limits.max_samples_per_instance", qos->resource_limits.max_samples_per_instance);
  const int32_t size = qos->user_data.size;
  // The size is a signed field of a record the application may have filled, so it is forced into 0
  // to DDS_QOS_DATA_MAX before it is used as a length. A size of -1 dumps as no data.
  const size_t n = size < 0 ? 0 : (size > DDS_QOS_DATA_MAX ? DDS_QOS_DATA_MAX : static_cast<size_t>(size));
  // Two hex digits per byte plus the terminator: 3 bytes need 7 characters, and empty user data
  // still gets a one-character buffer.
  std::vector<char> hex(n * 2 + 1);
  set_path(o, "user_data", arch_hexstring(qos->user_data.value, n, hex.data()));
  set_path(o, "ownership.kind", qos->ownership.kind);
  set_path(o, "time_based_filter.minimum_separation.sec", qos->time_based_filter.minimum_separation.sec);
  set_path(o, "time_based_filter.minimum_separation.nanosec", qos->time_based_filter.minimum_separation.nanosec);
  const dds_ReaderDataLifecycleQosPolicy &life = qos->reader_data_lifecycle;
  set_path(o, "reader_data_lifecycle.autopurge_nowriter_samples_delay.sec", life.autopurge_nowriter_samples_delay.sec);
  set_path(o, "reader_data_lifecycle.autopurge_nowriter_samples_delay.nanosec",
           life.autopurge_nowriter_samples_delay.nanosec);
  set_path(o, "reader_data_lifecycle.autopurge_disposed_samples_delay.sec", life.autopurge_disposed_samples_delay.sec);
  set_path(o, "reader_data_lifecycle.autopurge_disposed_samples_delay.nanosec",
           life.autopurge_disposed_samples_delay.nanosec);
  // Built even when the sequence is empty, so the dump then shows an empty array and not a missing
  // key.
  korvo::json::Value ids = korvo::json::Value::array();
  const uint32_t count = dds_DataRepresentationIdSeq_length(qos->data_representation.value);
  for (uint32_t i = 0; i < count; ++i)
    ids.push_back(dds_DataRepresentationIdSeq_get(qos->data_representation.value, i));
  set_path(o, "data_representation.value", std::move(ids));
  const dds_TypeConsistencyEnforcementQosPolicy &tc = qos->type_consistency;
  set_path(o, "type_consistency.kind", tc.kind);
  // These flags are stored as integers; comparing with 0 makes them appear as true or false in the
  // JSON.
  set_path(o, "type_consistency.ignore_sequence_bounds", tc.ignore_sequence_bounds != 0);
  set_path(o, "type_consistency.ignore_string_bounds", tc.ignore_string_bounds != 0);
  set_path(o, "type_consistency.ignore_member_bounds", tc.ignore_member_names != 0);
  set_path(o, "type_consistency.prevent_type_widening", tc.prevent_type_widening != 0);
  set_path(o, "type_consistency.force_type_validation", tc.force_type_validation != 0);
  return o;
}

korvo::json::Value DataReader_dump(dds_DataReader *reader) {
  korvo::json::Value o = korvo::json::Value::object();
  o["TYPE"] = "DataReader";
  o["entityId"] = reader->entity_id;
  o["is_enabled"] = std::atomic_ref<uint8_t>(reader->enabled).load() != 0;
  korvo::json::set_path(o, "topic.name", korvo::dcps::topic_name(reader->topic));
  korvo::json::set_path(o, "topic.type_name", korvo::dcps::topic_type_name(reader->topic));
  // The two counters are loaded separately, so while samples arrive the count and the byte total
  // may belong to slightly different moments.
  o["received_sample_count"] = std::atomic_ref<uint64_t>(reader->received_sample_count).load();
  o["received_sample_bytes"] = std::atomic_ref<uint64_t>(reader->received_sample_bytes).load();
  o["qos"] = DataReaderQos_dump(&reader->qos);
  korvo::json::Value proxies = korvo::json::Value::array();
  DataReader_each_datawriter_proxy(reader, [&proxies](DataWriterProxy *proxy) {
    proxies.push_back(DataWriterProxy_dump(proxy));
    return true;
  });
  o["proxies"] = std::move(proxies);
  return o;
}

// The JSON building can throw, for instance when memory runs out, and an exception must not cross
// the C interface; the guard is given nullptr as the result for that case. The text is duplicated
// because the string it comes from is a temporary that ends with the return expression.
extern "C" char *dds_DataReaderQos_dump_as_string(const dds_DataReaderQos *qos) {
  if (null_arg(qos, "qos")) return nullptr;
  return korvo::guard<char *>(
      nullptr, [qos]() -> char * { return arch_strdup(korvo::json::to_pretty(DataReaderQos_dump(qos)).c_str()); });
}
