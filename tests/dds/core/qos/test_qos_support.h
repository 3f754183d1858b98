// Helpers of the QoS tests: a flat view of every member of a QoS record (so a
// table can name each default value) and a guard that fills the default
// records for one test and releases them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include <korvodds/dds_qos.h>

#include "qos.h"

namespace korvo::test {

using Flat = std::map<std::string, int64_t>;

// Splits one duration into two entries: "deadline.period" becomes "deadline.period.sec" and
// "deadline.period.nanosec". A table that lists a duration must therefore name both keys, and
// special values show up as the raw numbers of the two fields.
inline void flat_duration(Flat &f, const std::string &name, const dds_Duration_t &d) {
  f[name + ".sec"] = d.sec;
  f[name + ".nanosec"] = d.nanosec;
}

// Summarises an octet array by its declared size and a count of its non-zero bytes instead of one
// entry per octet. The count runs over the whole of `value`, not just the first `size` bytes, so
// leftover bytes behind a size of 0 still show. `value` has to be an array here, because a plain
// pointer would not work in the range loop.
template <typename D>
void flat_data(Flat &f, const std::string &name, const D &d) {
  f[name + ".size"] = d.size;
  int64_t nonzero = 0;
  // The comparison yields 0 or 1, so each non-zero byte adds exactly one: the bytes 0, 5, 9 give
  // 2, not 14.
  for (uint8_t b : d.value) nonzero += b != 0;
  f[name + ".nonzero_bytes"] = nonzero;
}

// Takes the ten policies one by one because the writer, reader and topic records are separate
// types that all contain them. A policy added here needs an argument in each of the three `flat`
// overloads, and its keys then appear in all three maps.
inline void flat_common(Flat &f, const dds_DurabilityQosPolicy &durability, const dds_DeadlineQosPolicy &deadline,
                        const dds_LatencyBudgetQosPolicy &latency, const dds_LivelinessQosPolicy &liveliness,
                        const dds_ReliabilityQosPolicy &reliability, const dds_DestinationOrderQosPolicy &order,
                        const dds_HistoryQosPolicy &history, const dds_ResourceLimitsQosPolicy &limits,
                        const dds_OwnershipQosPolicy &ownership, const dds_DataRepresentationQosPolicy &rep) {
  f["durability.kind"] = durability.kind;
  flat_duration(f, "deadline.period", deadline.period);
  flat_duration(f, "latency_budget.duration", latency.duration);
  f["liveliness.kind"] = liveliness.kind;
  flat_duration(f, "liveliness.lease_duration", liveliness.lease_duration);
  f["reliability.kind"] = reliability.kind;
  flat_duration(f, "reliability.max_blocking_time", reliability.max_blocking_time);
  f["destination_order.kind"] = order.kind;
  f["history.kind"] = history.kind;
  f["history.depth"] = history.depth;
  f["resource_limits.max_samples"] = limits.max_samples;
  f["resource_limits.max_instances"] = limits.max_instances;
  f["resource_limits.max_samples_per_instance"] = limits.max_samples_per_instance;
  f["ownership.kind"] = ownership.kind;
  // Presence is kept apart from length because a length of 0 alone could not tell a null sequence
  // from an empty one.
  f["data_representation.present"] = rep.value != nullptr;
  f["data_representation.length"] = dds_DataRepresentationIdSeq_length(rep.value);
}

// Called for writer and topic records only. The "durability_service." prefix keeps these history
// and limit entries from overwriting the "history." and "resource_limits." ones that `flat_common`
// puts in the same map.
inline void flat_durability_service(Flat &f, const dds_DurabilityServiceQosPolicy &d) {
  flat_duration(f, "durability_service.service_cleanup_delay", d.service_cleanup_delay);
  f["durability_service.history_kind"] = d.history_kind;
  f["durability_service.history_depth"] = d.history_depth;
  f["durability_service.max_samples"] = d.max_samples;
  f["durability_service.max_instances"] = d.max_instances;
  f["durability_service.max_samples_per_instance"] = d.max_samples_per_instance;
}

// A template so that the writer and the reader record can share it; any record passed in needs
// `property` and `data_tags` members. The topic overload does not call it. As in `flat_common`, a
// null list and an empty one differ in the ".present" entry.
template <typename Q>
void flat_lists(Flat &f, const Q &q) {
  f["property.value.present"] = q.property.value != nullptr;
  f["property.value.length"] = dds_PropertySeq_length(q.property.value);
  f["property.binary_value.present"] = q.property.binary_value != nullptr;
  f["property.binary_value.length"] = dds_BinaryPropertySeq_length(q.property.binary_value);
  f["data_tags.present"] = q.data_tags.tags != nullptr;
  f["data_tags.length"] = dds_TagSeq_length(q.data_tags.tags);
}

// The map sorts by key, so the order of the calls does not affect the result. Entries are set by
// assignment, though, so a key used twice would silently keep the last value; each new member
// needs a name of its own.
inline Flat flat(const dds_DataWriterQos &q) {
  Flat f;
  flat_common(f, q.durability, q.deadline, q.latency_budget, q.liveliness, q.reliability, q.destination_order,
              q.history, q.resource_limits, q.ownership, q.data_representation);
  flat_durability_service(f, q.durability_service);
  f["transport_priority.value"] = q.transport_priority.value;
  flat_duration(f, "lifespan.duration", q.lifespan.duration);
  flat_data(f, "user_data", q.user_data);
  f["ownership_strength.value"] = q.ownership_strength.value;
  f["writer_data_lifecycle.autodispose_unregistered_instances"] =
      q.writer_data_lifecycle.autodispose_unregistered_instances;
  flat_lists(f, q);
  return f;
}

// Unlike the writer's view, this one has no durability service, transport priority or lifespan
// entries. It adds the time filter, the two autopurge delays and the type consistency flags
// instead.
inline Flat flat(const dds_DataReaderQos &q) {
  Flat f;
  flat_common(f, q.durability, q.deadline, q.latency_budget, q.liveliness, q.reliability, q.destination_order,
              q.history, q.resource_limits, q.ownership, q.data_representation);
  flat_data(f, "user_data", q.user_data);
  flat_duration(f, "time_based_filter.minimum_separation", q.time_based_filter.minimum_separation);
  flat_duration(f, "reader_data_lifecycle.autopurge_nowriter_samples_delay",
                q.reader_data_lifecycle.autopurge_nowriter_samples_delay);
  flat_duration(f, "reader_data_lifecycle.autopurge_disposed_samples_delay",
                q.reader_data_lifecycle.autopurge_disposed_samples_delay);
  f["type_consistency.kind"] = q.type_consistency.kind;
  f["type_consistency.ignore_sequence_bounds"] = q.type_consistency.ignore_sequence_bounds;
  f["type_consistency.ignore_string_bounds"] = q.type_consistency.ignore_string_bounds;
  f["type_consistency.ignore_member_names"] = q.type_consistency.ignore_member_names;
  f["type_consistency.prevent_type_widening"] = q.type_consistency.prevent_type_widening;
  f["type_consistency.force_type_validation"] = q.type_consistency.force_type_validation;
  flat_lists(f, q);
  return f;
}

// Has `topic_data` where the other two have `user_data`, and no property or tag entries.
inline Flat flat(const dds_TopicQos &q) {
  Flat f;
  flat_data(f, "topic_data", q.topic_data);
  flat_common(f, q.durability, q.deadline, q.latency_budget, q.liveliness, q.reliability, q.destination_order,
              q.history, q.resource_limits, q.ownership, q.data_representation);
  flat_durability_service(f, q.durability_service);
  f["transport_priority.value"] = q.transport_priority.value;
  flat_duration(f, "lifespan.duration", q.lifespan.duration);
  return f;
}

// Fills every default record on entry and releases them on exit, so that
// tests which change process-wide defaults leave nothing behind.
class QosDefaultsGuard {
 public:
  // EXPECT does not end the test, so a failed fill is reported and the body still runs. The
  // constructor completes either way, which means the destructor also releases after a failed
  // fill.
  QosDefaultsGuard() { EXPECT_TRUE(qos_defaults_init()); }
  ~QosDefaultsGuard() { qos_defaults_release(); }
  // A copy would run the destructor a second time and release the same process-wide records twice.
  QosDefaultsGuard(const QosDefaultsGuard &) = delete;
  QosDefaultsGuard &operator=(const QosDefaultsGuard &) = delete;
};

}  // namespace korvo::test
