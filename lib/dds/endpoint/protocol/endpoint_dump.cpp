// JSON dumps of the discovered writer and reader records and of the match
// proxies. Each QoS key set is written by one function, shared by the
// info's and the proxy's dump.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include <korvodds/arch.h>

#include "endpoint.h"
#include "json_dump.h"
#include "pthread_guard.h"

namespace {

using korvo::json::set_path;
using korvo::json::Value;

// The signed size is clamped before it becomes a size_t: zero or a negative value gives an empty
// string, where a plain cast of -1 would ask for an enormous length, and a size above
// DDS_QOS_DATA_MAX is cut to that limit so the read stays within it.
std::string hex(const uint8_t *bytes, int32_t size) {
  const size_t n = size <= 0 ? 0 : size > int32_t(DDS_QOS_DATA_MAX) ? DDS_QOS_DATA_MAX : size_t(size);
  // The buffer has one character more than the digits, as room for a terminator, and the resize
  // below drops it: 3 bytes use a buffer of 7 and return 6 characters.
  std::string text(2 * n + 1, '\0');
  arch_hexstring(bytes, n, text.data());
  text.resize(2 * n);
  return text;
}

// A fixed text field, bounded even when a writer left it unterminated.
std::string text(const char *field) {
  // strnlen stops at ENDPOINT_TEXT_MAX, so a field without a terminator yields its 256 characters
  // and nothing beyond them. The pointer must not be null. The result is a copy, independent of
  // the field it came from.
  return std::string(field, strnlen(field, ENDPOINT_TEXT_MAX));
}

// The policies writer and reader QoS share, in the order both dumps list
// them: deadline to resource limits.
template <typename Qos>
void put_delivery_qos(Value &o, const Qos &q) {
  // Durations go out as their two stored parts, with no conversion: 1.5 seconds appears as sec 1
  // and nanosec 500000000. Policy kinds are cast to int32_t, so the dump carries their numeric
  // codes, not names.
  set_path(o, "qos.deadline.period.sec", q.deadline.period.sec);
  set_path(o, "qos.deadline.period.nanosec", q.deadline.period.nanosec);
  set_path(o, "qos.latency_budget.duration.sec", q.latency_budget.duration.sec);
  set_path(o, "qos.latency_budget.duration.nanosec", q.latency_budget.duration.nanosec);
  set_path(o, "qos.liveliness.kind", int32_t(q.liveliness.kind));
  set_path(o, "qos.liveliness.lease_duration.sec", q.liveliness.lease_duration.sec);
  set_path(o, "qos.liveliness.lease_duration.nanosec", q.liveliness.lease_duration.nanosec);
  set_path(o, "qos.reliability.kind", int32_t(q.reliability.kind));
  set_path(o, "qos.reliability.max_blocking_time.sec", q.reliability.max_blocking_time.sec);
  set_path(o, "qos.reliability.max_blocking_time.nanosec", q.reliability.max_blocking_time.nanosec);
  set_path(o, "qos.destination_order.kind", int32_t(q.destination_order.kind));
  set_path(o, "qos.history.kind", int32_t(q.history.kind));
  set_path(o, "qos.history.depth", q.history.depth);
  set_path(o, "qos.resource_limits.max_samples", q.resource_limits.max_samples);
  set_path(o, "qos.resource_limits.max_instances", q.resource_limits.max_instances);
  set_path(o, "qos.resource_limits.max_samples_per_instance", q.resource_limits.max_samples_per_instance);
}

// Kept apart from put_delivery_qos because the writer's dump puts transport priority and lifespan
// between the two groups, while the reader's has nothing there.
template <typename Qos>
void put_user_data_and_ownership(Value &o, const Qos &q) {
  set_path(o, "qos.user_data", hex(q.user_data.value, q.user_data.size));
  set_path(o, "qos.ownership.kind", int32_t(q.ownership.kind));
}

// Chosen by overload on the QoS type, for an info's own `qos` and for a proxy's view of it alike.
// It takes no lock: the caller must hold the info's lock, since discovery may rewrite these
// policies in place.
void put_qos(Value &o, const dds_DataWriterQos &q) {
  set_path(o, "qos.durability.kind", int32_t(q.durability.kind));
  const dds_DurabilityServiceQosPolicy &ds = q.durability_service;
  set_path(o, "qos.durability_service.service_cleanup_delay.sec", ds.service_cleanup_delay.sec);
  set_path(o, "qos.durability_service.service_cleanup_delay.nanosec", ds.service_cleanup_delay.nanosec);
  set_path(o, "qos.durability_service.history_kind", int32_t(ds.history_kind));
  set_path(o, "qos.durability_service.history_depth", ds.history_depth);
  set_path(o, "qos.durability_service.max_samples", ds.max_samples);
  set_path(o, "qos.durability_service.max_instances", ds.max_instances);
  set_path(o, "qos.durability_service.max_samples_per_instance", ds.max_samples_per_instance);
  put_delivery_qos(o, q);
  set_path(o, "qos.transport_priority.value", q.transport_priority.value);
  set_path(o, "qos.lifespan.duration.sec", q.lifespan.duration.sec);
  set_path(o, "qos.lifespan.duration.nanosec", q.lifespan.duration.nanosec);
  put_user_data_and_ownership(o, q);
  set_path(o, "qos.ownership_strength.value", q.ownership_strength.value);
  set_path(o, "qos.writer_data_lifecycle.autodispose_unregistered_instances",
           q.writer_data_lifecycle.autodispose_unregistered_instances != 0);
}

// The reader's counterpart, under the same locking rule. It has no durability service, transport
// priority, lifespan or strength to list, and ends with the two autopurge delays that only readers
// have.
void put_qos(Value &o, const dds_DataReaderQos &q) {
  set_path(o, "qos.durability.kind", int32_t(q.durability.kind));
  put_delivery_qos(o, q);
  put_user_data_and_ownership(o, q);
  const dds_ReaderDataLifecycleQosPolicy &rdl = q.reader_data_lifecycle;
  set_path(o, "qos.reader_data_lifecycle.autopurge_nowriter_samples_delay.sec",
           rdl.autopurge_nowriter_samples_delay.sec);
  set_path(o, "qos.reader_data_lifecycle.autopurge_nowriter_samples_delay.nanosec",
           rdl.autopurge_nowriter_samples_delay.nanosec);
  set_path(o, "qos.reader_data_lifecycle.autopurge_disposed_samples_delay.sec",
           rdl.autopurge_disposed_samples_delay.sec);
  set_path(o, "qos.reader_data_lifecycle.autopurge_disposed_samples_delay.nanosec",
           rdl.autopurge_disposed_samples_delay.nanosec);
}

// Publisher and subscriber QoS have the same members.
template <typename GroupQos>
void put_group(Value &object, const GroupQos &group) {
  set_path(object, "group_qos.presentation.access_scope", int32_t(group.presentation.access_scope));
  set_path(object, "group_qos.presentation.coherent_access", group.presentation.coherent_access != 0);
  set_path(object, "group_qos.presentation.ordered_access", group.presentation.ordered_access != 0);
  // Filled first and attached afterwards, so a group without partitions still gets the key, with
  // an empty array.
  Value names = Value::array();
  const uint32_t n = dds_StringSeq_length(group.partition.name);
  for (uint32_t i = 0; i < n; ++i) {
    const char *name = dds_StringSeq_get(group.partition.name, i);
    // A null entry becomes an empty string instead of being skipped, so the array keeps n elements
    // and each name keeps its index in the sequence.
    names.push_back(name != nullptr ? name : "");
  }
  set_path(object, "group_qos.partition.name", std::move(names));
  set_path(object, "group_qos.group_data", hex(group.group_data.value, group.group_data.size));
  set_path(object, "group_qos.entity_factory.autoenable_created_entities",
           group.entity_factory.autoenable_created_entities != 0);
}

// The head both info dumps share; the caller holds the info's lock.
template <typename Info>
Value info_head(const char *type, const Info &info) {
  Value object = Value::object();
  set_path(object, "TYPE", type);
  set_path(object, "entityId", info.entity_id);
  set_path(object, "name", text(info.name));
  set_path(object, "topic.name", text(info.topic_name));
  set_path(object, "topic.type_name", text(info.type_name));
  set_path(object, "topic_data", hex(info.topic_data.value, info.topic_data.size));
  // Null metadata is written as an empty string, which keeps the key present but makes absent and
  // empty metadata look the same in the dump.
  set_path(object, "cdrmeta", info.cdrmeta != nullptr ? info.cdrmeta : "");
  return object;
}

// The names and topic data are read through the proxy's pointers into its info, so the caller must
// hold the info's lock here too, not the proxy's.
template <typename Proxy>
Value proxy_head(const char *type, const Proxy &proxy) {
  Value object = Value::object();
  set_path(object, "TYPE", type);
  set_path(object, "entityId", proxy.entity_id);
  set_path(object, "topic.name", text(proxy.topic_name));
  set_path(object, "topic.type_name", text(proxy.type_name));
  set_path(object, "topic_data", hex(proxy.topic_data->value, proxy.topic_data->size));
  return object;
}

}  // namespace

// Null gives an empty object. The guard covers the head, the QoS and the partition names together,
// so a concurrent announcement cannot leave old and new values mixed in one dump. It takes the
// lock itself, so call this without holding it.
Value DataWriterInfo_dump(DataWriterInfo *info) {
  if (info == nullptr) return Value::object();
  korvo::MutexGuard hold(&info->lock);
  Value object = info_head("DataWriterInfo", *info);
  put_qos(object, info->qos);
  put_group(object, info->group_qos);
  return object;
}

Value DataReaderInfo_dump(DataReaderInfo *info) {
  if (info == nullptr) return Value::object();
  korvo::MutexGuard hold(&info->lock);
  Value object = info_head("DataReaderInfo", *info);
  put_qos(object, info->qos);
  put_group(object, info->group_qos);
  return object;
}

Value DataWriterProxy_dump(DataWriterProxy *proxy) {
  if (proxy == nullptr) return Value::object();
  // The info's mutex is the one needed, because the names, topic data and both QoS views lie in
  // the info. The proxy's count on its info keeps that memory valid.
  korvo::MutexGuard hold(&proxy->info->lock);
  Value object = proxy_head("DataWriterProxy", *proxy);
  set_path(object, "count_heartbeat", proxy->count_heartbeat);
  set_path(object, "count_acknack", proxy->count_acknack);
  set_path(object, "count_heartbeat_frag", proxy->count_heartbeat_frag);
  set_path(object, "count_nack_frag", proxy->count_nack_frag);
  set_path(object, "seq_first", proxy->seq_first);
  set_path(object, "seq_last", proxy->seq_last);
  set_path(object, "last_hb_time", proxy->last_hb_time);
  // The info's lock does not guard this byte, and a liveliness change may store it meanwhile,
  // hence the atomic load.
  set_path(object, "is_alive", std::atomic_ref<uint8_t>(proxy->is_alive).load() != 0);
  put_qos(object, *proxy->qos);
  put_group(object, *proxy->group_qos);
  return object;
}

Value DataReaderProxy_dump(DataReaderProxy *proxy) {
  if (proxy == nullptr) return Value::object();
  // The info's lock comes first and the proxy's is nested inside it; code that needs both must
  // keep this order, or two threads could each wait for the other.
  korvo::MutexGuard hold(&proxy->info->lock);
  Value object = proxy_head("DataReaderProxy", *proxy);
  {
    // Read mode keeps out the senders that move `seq_sent` and `heartbeat_sent_time`, so both come
    // from one moment. The inner block ends before the QoS is written, so those senders do not
    // wait for the longer part of the dump.
    korvo::ReadGuard window(&proxy->lock);
    set_path(object, "heartbeat_sent_time", proxy->heartbeat_sent_time);
    set_path(object, "count_acknack", proxy->count_acknack);
    set_path(object, "count_nack_frag", proxy->count_nack_frag);
    set_path(object, "seq_sent", proxy->seq_sent);
    set_path(object, "hb_time", proxy->hb_time);
  }
  put_qos(object, *proxy->qos);
  put_group(object, *proxy->group_qos);
  return object;
}
