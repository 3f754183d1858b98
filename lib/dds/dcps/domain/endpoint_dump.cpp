// JSON dumps of the discovered writer and reader records and of the match
// proxies. Each QoS key set is one table, shared by the info's and the
// proxy's dump.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include <korvodds/arch.h>

#include "endpoint.h"

namespace {

using korvo::json::set_path;
using korvo::json::Value;

// Gives two hex digits for each byte kept. A size of 3 yields 6 characters, 0 or -1 yields an
// empty string, and a size above DDS_QOS_DATA_MAX is cut to that limit, so a bad size field cannot
// make the dump read past the limit.
std::string hex(const uint8_t *bytes, int32_t size) {
  // The sign is tested before the cast, since a negative int32_t turned into size_t would become a
  // huge length.
  const size_t n = size <= 0 ? 0 : size > int32_t(DDS_QOS_DATA_MAX) ? DDS_QOS_DATA_MAX : size_t(size);
  // One character more than the digits leaves room for a terminating null; the resize below takes
  // it off again, so it does not end up inside the JSON text.
  std::string text(2 * n + 1, '\0');
  arch_hexstring(bytes, n, text.data());
  text.resize(2 * n);
  return text;
}

// A fixed text field, bounded even when a writer left it unterminated.
std::string text(const char *field) {
  // The field must not be null, and must either be terminated or have at least ENDPOINT_TEXT_MAX
  // readable characters, because strnlen may look that far.
  return std::string(field, strnlen(field, ENDPOINT_TEXT_MAX));
}

// One row of a dump table: the path under which a value is stored and the function that fetches it
// from the QoS. A plain function pointer is enough because the lambdas in the tables capture
// nothing.
template <typename Qos>
struct QosKey {
  const char *key;
  Value (*value)(const Qos &qos);
};

// The expression must be written in terms of q. As the lambda is generic, its conversion to the
// row's function pointer settles the QoS type, so one macro serves the writer table and the reader
// table. It is not limited to numbers: the user_data rows use it for hex strings.
#define NUMBER(KEY, EXPR)                          \
  {                                                \
    KEY, [](const auto &q) { return Value(EXPR); } \
  }
// The comparison with 0 builds the value from a bool, so a flag byte does not appear as an
// integer.
#define FLAG(KEY, EXPR)                                   \
  {                                                       \
    KEY, [](const auto &q) { return Value((EXPR) != 0); } \
  }

// Enumerations are cast to int32_t, so kinds appear as their numeric values. The keys are the
// visible names in the dump: changing one changes the output of both DataWriterInfo_dump and
// DataWriterProxy_dump.
const QosKey<dds_DataWriterQos> kWriterQosKeys[] = {
    NUMBER("qos.durability.kind", int32_t(q.durability.kind)),
    NUMBER("qos.durability_service.service_cleanup_delay.sec", q.durability_service.service_cleanup_delay.sec),
    NUMBER("qos.durability_service.service_cleanup_delay.nanosec", q.durability_service.service_cleanup_delay.nanosec),
    NUMBER("qos.durability_service.history_kind", int32_t(q.durability_service.history_kind)),
    NUMBER("qos.durability_service.history_depth", q.durability_service.history_depth),
    NUMBER("qos.durability_service.max_samples", q.durability_service.max_samples),
    NUMBER("qos.durability_service.max_instances", q.durability_service.max_instances),
    NUMBER("qos.durability_service.max_samples_per_instance", q.durability_service.max_samples_per_instance),
    NUMBER("qos.deadline.period.sec", q.deadline.period.sec),
    NUMBER("qos.deadline.period.nanosec", q.deadline.period.nanosec),
    NUMBER("qos.latency_budget.duration.sec", q.latency_budget.duration.sec),
    NUMBER("qos.latency_budget.duration.nanosec", q.latency_budget.duration.nanosec),
    NUMBER("qos.liveliness.kind", int32_t(q.liveliness.kind)),
    NUMBER("qos.liveliness.lease_duration.sec", q.liveliness.lease_duration.sec),
    NUMBER("qos.liveliness.lease_duration.nanosec", q.liveliness.lease_duration.nanosec),
    NUMBER("qos.reliability.kind", int32_t(q.reliability.kind)),
    NUMBER("qos.reliability.max_blocking_time.sec", q.reliability.max_blocking_time.sec),
    NUMBER("qos.reliability.max_blocking_time.nanosec", q.reliability.max_blocking_time.nanosec),
    NUMBER("qos.destination_order.kind", int32_t(q.destination_order.kind)),
    NUMBER("qos.history.kind", int32_t(q.history.kind)),
    NUMBER("qos.history.depth", q.history.depth),
    NUMBER("qos.resource_limits.max_samples", q.resource_limits.max_samples),
    NUMBER("qos.resource_limits.max_instances", q.resource_limits.max_instances),
    NUMBER("qos.resource_limits.max_samples_per_instance", q.resource_limits.max_samples_per_instance),
    NUMBER("qos.transport_priority.value", q.transport_priority.value),
    NUMBER("qos.lifespan.duration.sec", q.lifespan.duration.sec),
    NUMBER("qos.lifespan.duration.nanosec", q.lifespan.duration.nanosec),
    NUMBER("qos.user_data", hex(q.user_data.value, q.user_data.size)),
    NUMBER("qos.ownership.kind", int32_t(q.ownership.kind)),
    NUMBER("qos.ownership_strength.value", q.ownership_strength.value),
    FLAG("qos.writer_data_lifecycle.autodispose_unregistered_instances",
         q.writer_data_lifecycle.autodispose_unregistered_instances),
};

// Kept apart from the writer table because the members differ: this one has the two autopurge
// delays, but no durability_service, transport_priority, lifespan, ownership_strength or
// writer_data_lifecycle rows.
const QosKey<dds_DataReaderQos> kReaderQosKeys[] = {
    NUMBER("qos.durability.kind", int32_t(q.durability.kind)),
    NUMBER("qos.deadline.period.sec", q.deadline.period.sec),
    NUMBER("qos.deadline.period.nanosec", q.deadline.period.nanosec),
    NUMBER("qos.latency_budget.duration.sec", q.latency_budget.duration.sec),
    NUMBER("qos.latency_budget.duration.nanosec", q.latency_budget.duration.nanosec),
    NUMBER("qos.liveliness.kind", int32_t(q.liveliness.kind)),
    NUMBER("qos.liveliness.lease_duration.sec", q.liveliness.lease_duration.sec),
    NUMBER("qos.liveliness.lease_duration.nanosec", q.liveliness.lease_duration.nanosec),
    NUMBER("qos.reliability.kind", int32_t(q.reliability.kind)),
    NUMBER("qos.reliability.max_blocking_time.sec", q.reliability.max_blocking_time.sec),
    NUMBER("qos.reliability.max_blocking_time.nanosec", q.reliability.max_blocking_time.nanosec),
    NUMBER("qos.destination_order.kind", int32_t(q.destination_order.kind)),
    NUMBER("qos.history.kind", int32_t(q.history.kind)),
    NUMBER("qos.history.depth", q.history.depth),
    NUMBER("qos.resource_limits.max_samples", q.resource_limits.max_samples),
    NUMBER("qos.resource_limits.max_instances", q.resource_limits.max_instances),
    NUMBER("qos.resource_limits.max_samples_per_instance", q.resource_limits.max_samples_per_instance),
    NUMBER("qos.user_data", hex(q.user_data.value, q.user_data.size)),
    NUMBER("qos.ownership.kind", int32_t(q.ownership.kind)),
    NUMBER("qos.reader_data_lifecycle.autopurge_nowriter_samples_delay.sec",
           q.reader_data_lifecycle.autopurge_nowriter_samples_delay.sec),
    NUMBER("qos.reader_data_lifecycle.autopurge_nowriter_samples_delay.nanosec",
           q.reader_data_lifecycle.autopurge_nowriter_samples_delay.nanosec),
    NUMBER("qos.reader_data_lifecycle.autopurge_disposed_samples_delay.sec",
           q.reader_data_lifecycle.autopurge_disposed_samples_delay.sec),
    NUMBER("qos.reader_data_lifecycle.autopurge_disposed_samples_delay.nanosec",
           q.reader_data_lifecycle.autopurge_disposed_samples_delay.nanosec),
};

#undef NUMBER
#undef FLAG

// Walks the table in order and stores one value per row. N is deduced from the array, so a new row
// needs no count to be adjusted, and a table of the other QoS type does not compile.
template <typename Qos, size_t N>
void put_qos(Value &object, const Qos &qos, const QosKey<Qos> (&keys)[N]) {
  for (const QosKey<Qos> &k : keys) set_path(object, k.key, k.value(qos));
}

// Publisher and subscriber QoS have the same members.
template <typename GroupQos>
void put_group(Value &object, const GroupQos &group) {
  set_path(object, "group_qos.presentation.access_scope", int32_t(group.presentation.access_scope));
  set_path(object, "group_qos.presentation.coherent_access", group.presentation.coherent_access != 0);
  set_path(object, "group_qos.presentation.ordered_access", group.presentation.ordered_access != 0);
  // The array is filled first and then moved in, so an empty partition list still shows as an
  // empty array and not as a missing key.
  Value names = Value::array();
  const uint32_t n = dds_StringSeq_length(group.partition.name);
  for (uint32_t i = 0; i < n; ++i) {
    const char *name = dds_StringSeq_get(group.partition.name, i);
    // A null name becomes an empty string and is not skipped, which keeps positions equal to those
    // in the sequence: "A", null, "B" gives "A", "", "B".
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
  // A missing metastring is shown as an empty string. Unlike the name fields it is not bounded by
  // text(), so it has to be null-terminated.
  set_path(object, "cdrmeta", info.cdrmeta != nullptr ? info.cdrmeta : "");
  return object;
}

// Has fewer fields than the info head: no name and no metastring. It takes no lock itself; both
// callers hold the lock of the proxy's info. topic_data is a pointer in a proxy, where an info
// holds it by value, and it must not be null.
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

// Holds the mutex for the length of a scope, so it is also released when building the JSON throws.
// It keeps a reference, so the mutex must outlive the guard.
class InfoLock {
 public:
  explicit InfoLock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~InfoLock() { pthread_mutex_unlock(&mutex_); }
  // A copy would unlock the same mutex a second time.
  InfoLock(const InfoLock &) = delete;
  InfoLock &operator=(const InfoLock &) = delete;

 private:
  pthread_mutex_t &mutex_;
};

}  // namespace

// A null info gives an empty object. The lock is held until the object is complete, so the fields
// come from one state of the record. No reference is taken, so the caller must keep the info alive
// during the call.
Value DataWriterInfo_dump(DataWriterInfo *info) {
  if (info == nullptr) return Value::object();
  InfoLock hold(info->lock);
  Value object = info_head("DataWriterInfo", *info);
  put_qos(object, info->qos, kWriterQosKeys);
  put_group(object, info->group_qos);
  return object;
}

Value DataReaderInfo_dump(DataReaderInfo *info) {
  if (info == nullptr) return Value::object();
  InfoLock hold(info->lock);
  Value object = info_head("DataReaderInfo", *info);
  put_qos(object, info->qos, kReaderQosKeys);
  put_group(object, info->group_qos);
  return object;
}

// Locks the info behind the proxy, so proxy->info must be set, as must the qos and group_qos
// pointers followed below.
Value DataWriterProxy_dump(DataWriterProxy *proxy) {
  if (proxy == nullptr) return Value::object();
  InfoLock hold(proxy->info->lock);
  Value object = proxy_head("DataWriterProxy", *proxy);
  set_path(object, "count_heartbeat", proxy->count_heartbeat);
  set_path(object, "count_acknack", proxy->count_acknack);
  set_path(object, "count_heartbeat_frag", proxy->count_heartbeat_frag);
  set_path(object, "count_nack_frag", proxy->count_nack_frag);
  set_path(object, "seq_first", proxy->seq_first);
  set_path(object, "seq_last", proxy->seq_last);
  set_path(object, "last_hb_time", proxy->last_hb_time);
  // Read atomically, so that an atomic store made without this lock does not race with the dump.
  set_path(object, "is_alive", std::atomic_ref<uint8_t>(proxy->is_alive).load() != 0);
  put_qos(object, *proxy->qos, kWriterQosKeys);
  put_group(object, *proxy->group_qos);
  return object;
}

// Two locks are nested here: the info's mutex first, then the proxy's own read-write lock. Code
// that needs both must take them in this order, or two threads could wait for each other.
Value DataReaderProxy_dump(DataReaderProxy *proxy) {
  if (proxy == nullptr) return Value::object();
  InfoLock hold(proxy->info->lock);
  Value object = proxy_head("DataReaderProxy", *proxy);
  // A read lock suffices, as the counters and times are only read. It covers just these five
  // fields and is given back before the longer QoS part, which runs under the info's mutex alone.
  pthread_rwlock_rdlock(&proxy->lock);
  set_path(object, "heartbeat_sent_time", proxy->heartbeat_sent_time);
  set_path(object, "count_acknack", proxy->count_acknack);
  set_path(object, "count_nack_frag", proxy->count_nack_frag);
  set_path(object, "seq_sent", proxy->seq_sent);
  set_path(object, "hb_time", proxy->hb_time);
  pthread_rwlock_unlock(&proxy->lock);
  put_qos(object, *proxy->qos, kReaderQosKeys);
  put_group(object, *proxy->group_qos);
  return object;
}
