// The subscriber's QoS (with the re-matching of its readers after a change),
// the process-wide default reader QoS, and the JSON dumps.
#include <cstring>
#include <vector>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "qos.h"
#include "subscriber.h"
#include "json_dump.h"
#include "pthread_guard.h"
#include "entity_live.h"

namespace {

// True means the pointer is missing, so callers chain these tests with `||`: the first null
// argument is logged and ends the chain, and any later one goes unreported.
bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Null pointer: %s", name);
  return true;
}

// Covers every field that set_qos treats as fixed once a first QoS is stored.
bool presentation_equal(const dds_PresentationQosPolicy &a, const dds_PresentationQosPolicy &b) {
  return a.access_scope == b.access_scope && a.coherent_access == b.coherent_access &&
         a.ordered_access == b.ordered_access;
}

// Every reader of the table with a reference, taken under the readers lock.
std::vector<dds_DataReader *> snapshot_readers(dds_Subscriber *subscriber) {
  std::vector<dds_DataReader *> readers;
  // A reader whose reference cannot be taken is left out, so the result may be shorter than the
  // table. The caller owns one reference per returned entry and must release each. The walk's lock
  // is gone by the time the list is returned, which is what lets the caller call into the readers.
  Subscriber_walk_readers(subscriber, [&readers](dds_DataReader *reader) {
    if (korvo::dcps::acquire_entity(reader) != nullptr) readers.push_back(reader);
    return true;
  });
  return readers;
}

}  // namespace

extern "C" {

dds_ReturnCode_t dds_Subscriber_set_qos(dds_Subscriber *self, const dds_SubscriberQos *qos) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(qos, "qos")) return dds_RETCODE_ERROR;
  return korvo::guard<dds_ReturnCode_t>(dds_RETCODE_OUT_OF_RESOURCES, [self, qos]() -> dds_ReturnCode_t {
    // Held until the lambda returns, re-matching included, so two calls cannot interleave their
    // compare, swap and re-match steps.
    korvo::MutexGuard serial(&self->set_qos_mutex);
    // The first QoS (from creation) is stored whatever its presentation.
    if (self->qos.partition.name == nullptr) {
      // A null partition.name marks a record with no QoS stored yet. This path returns the copy's
      // own result and skips the equality test, the swap and the re-matching.
      dds_SubscriberQos_finalize(&self->qos);
      return dds_SubscriberQos_copy(&self->qos, qos);
    }
    // Tested before anything is changed: with ordered_access stored as 0, a request for 1 is
    // refused and the other policies of that request are dropped with it.
    if (!presentation_equal(self->qos.presentation, qos->presentation)) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Immutable policy: presentation");
      return dds_RETCODE_IMMUTABLE_POLICY;
    }
    // The presentation being equal, the rest decides: group data, entity
    // factory and the partition names in order.
    if (SubscriberQos_equal(&self->qos, qos)) return dds_RETCODE_OK;
    // Copied aside first: the caller may hand in this subscriber's own record,
    // and a failed copy leaves the QoS as it was.
    dds_SubscriberQos fresh{};
    const dds_ReturnCode_t rc = dds_SubscriberQos_copy(&fresh, qos);
    if (rc != dds_RETCODE_OK) {
      // A copy that failed part way may already own some sequences, so the partial record is
      // finalized as well.
      dds_SubscriberQos_finalize(&fresh);
      return rc;
    }
    // Matching and announcing on other threads read the partition names.
    Group_swap_qos(self, &fresh);
    dds_SubscriberQos_finalize(&fresh);  // now the replaced QoS
    // Partitions decide matches: every reader is announced and matched again.
    // No subscriber lock is held while calling into the readers.
    for (dds_DataReader *reader : snapshot_readers(self)) {
      DataReader_rematch(reader, self);
      // Gives back the reference snapshot_readers took. It may be the last one if the reader was
      // deleted meanwhile, so the pointer must not be used afterwards.
      korvo::dcps::release_entity(reader);
    }
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t dds_Subscriber_get_qos(dds_Subscriber *self, dds_SubscriberQos *qos) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(qos, "qos")) return dds_RETCODE_ERROR;
  // The copy is made inside the callback because set_qos may swap the record and finalize the old
  // one; a pointer to `group` must not be kept past it. The copy's return code becomes the result.
  return Group_read_qos(self, [qos](const dds_SubscriberQos &group) { return dds_SubscriberQos_copy(qos, &group); });
}

// The default belongs to the process, not to `self`, which is only checked: a change made through
// one subscriber is what every other one reads back. Any refusal leaves the old default in place.
dds_ReturnCode_t dds_Subscriber_set_default_datareader_qos(dds_Subscriber *self, const dds_DataReaderQos *qos) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(qos, "qos")) return dds_RETCODE_ERROR;
  static constexpr const char *kWord = "Subscriber";
  dds_ReturnCode_t rc = korvo::dcps::DataReaderQos_check_blocking_time(kWord, qos);
  // Each check runs only while the earlier ones passed, so the first failure decides the code: if
  // the limits are refused, depth and deadline are not looked at.
  if (rc == dds_RETCODE_OK) rc = korvo::dcps::DataReaderQos_check_limits(kWord, qos);
  if (rc == dds_RETCODE_OK) rc = korvo::dcps::DataReaderQos_check_depth(kWord, qos);
  if (rc == dds_RETCODE_OK) rc = korvo::dcps::DataReaderQos_check_deadline(kWord, qos);
  if (rc != dds_RETCODE_OK) return rc;
  if (qos->data_representation.value == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Invalid policy: data_representation.value");
    return dds_RETCODE_ERROR;
  }
  // Copied aside first: given the default record itself, finalizing the
  // default before copying would free the very sequences being copied.
  dds_DataReaderQos fresh{};
  rc = dds_DataReaderQos_copy(&fresh, qos);
  if (rc != dds_RETCODE_OK) {
    dds_DataReaderQos_finalize(&fresh);
    return rc;
  }
  // Works on the copy, since the caller's record is const, and comes after the checks, which
  // therefore see the values as requested.
  korvo::dcps::DataReaderQos_clamp_depth(kWord, &fresh);
  dds_DataReaderQos_finalize(&dds_DATAREADER_QOS_DEFAULT);
  // A plain struct assignment: the default takes over the sequences `fresh` owned, so `fresh` must
  // not be finalized after this.
  dds_DATAREADER_QOS_DEFAULT = fresh;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Subscriber_get_default_datareader_qos(dds_Subscriber *self, dds_DataReaderQos *qos) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(qos, "qos")) return dds_RETCODE_ERROR;
  return dds_DataReaderQos_copy(qos, &dds_DATAREADER_QOS_DEFAULT);
}

// Overwrites only the policies a topic QoS shares with a reader QoS; the reader's other policies
// keep the values the caller set.
dds_ReturnCode_t dds_Subscriber_copy_from_topic_qos(dds_Subscriber *self, dds_DataReaderQos *a_datareader_qos,
                                                    const dds_TopicQos *a_topic_qos) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self") || null_arg(a_datareader_qos, "a_datareader_qos") ||
      null_arg(a_topic_qos, "a_topic_qos")) {
    return dds_RETCODE_ERROR;
  }
  a_datareader_qos->durability = a_topic_qos->durability;
  a_datareader_qos->deadline = a_topic_qos->deadline;
  a_datareader_qos->latency_budget = a_topic_qos->latency_budget;
  a_datareader_qos->liveliness = a_topic_qos->liveliness;
  a_datareader_qos->reliability = a_topic_qos->reliability;
  a_datareader_qos->destination_order = a_topic_qos->destination_order;
  a_datareader_qos->history = a_topic_qos->history;
  a_datareader_qos->resource_limits = a_topic_qos->resource_limits;
  a_datareader_qos->ownership = a_topic_qos->ownership;
  // Cloned before the old sequence is deleted, so a failed clone leaves the reader QoS with its
  // previous sequence rather than a dangling pointer. Plain assignment would make both records own
  // the same sequence.
  dds_DataRepresentationIdSeq *clone = dds_DataRepresentationIdSeq_clone(a_topic_qos->data_representation.value);
  if (clone == nullptr) return dds_RETCODE_ERROR;
  dds_DataRepresentationIdSeq_delete(a_datareader_qos->data_representation.value);
  a_datareader_qos->data_representation.value = clone;
  return dds_RETCODE_OK;
}

}  // extern "C"

// ---- JSON dumps -----------------------------------------------------------------

korvo::json::Value SubscriberQos_dump(const dds_SubscriberQos *qos) {
  using korvo::json::set_path;
  korvo::json::Value object = korvo::json::Value::object();
  set_path(object, "presentation.access_scope", qos->presentation.access_scope);
  set_path(object, "presentation.coherent_access", qos->presentation.coherent_access != 0);
  set_path(object, "presentation.ordered_access", qos->presentation.ordered_access != 0);
  korvo::json::Value names = korvo::json::Value::array();
  const uint32_t n = dds_StringSeq_length(qos->partition.name);
  for (uint32_t i = 0; i < n; ++i) {
    const char *name = dds_StringSeq_get(qos->partition.name, i);
    // A null name is written as an empty string so positions still match the sequence: A, null, B
    // gives three entries, not two.
    names.push_back(name != nullptr ? name : "");
  }
  set_path(object, "partition.name", std::move(names));
  // The stored length is signed and is forced into 0 to DDS_QOS_DATA_MAX before it sizes the
  // buffer and the read: -1 gives 0, and anything above the maximum gives the maximum.
  const size_t size = qos->group_data.size < 0                  ? 0
                      : qos->group_data.size > DDS_QOS_DATA_MAX ? DDS_QOS_DATA_MAX
                                                                : static_cast<size_t>(qos->group_data.size);
  // Two digits per byte plus the terminator: 3 bytes need 7 characters, and empty group data still
  // gets 1.
  std::vector<char> hex(size * 2 + 1);
  set_path(object, "group_data", arch_hexstring(qos->group_data.value, size, hex.data()));
  set_path(object, "entity_factory.autoenable_created_entities", qos->entity_factory.autoenable_created_entities != 0);
  return object;
}

korvo::json::Value Subscriber_dump(dds_Subscriber *subscriber) {
  korvo::json::Value object = korvo::json::Value::object();
  object["TYPE"] = "Subscriber";
  object["entityId"] = subscriber->entity_id;
  object["is_enabled"] = std::atomic_ref<uint8_t>(subscriber->enabled).load() != 0;
  // The QoS read ends before the reader walk below takes the readers lock, so the two are not
  // nested here.
  object["qos"] = Group_read_qos(subscriber, [](const dds_SubscriberQos &group) { return SubscriberQos_dump(&group); });
  korvo::json::Value readers = korvo::json::Value::array();
  // Each reader is dumped under the readers lock, so DataReader_dump must not add or remove
  // readers of this subscriber.
  Subscriber_walk_readers(subscriber, [&readers](dds_DataReader *reader) {
    readers.push_back(DataReader_dump(reader));
    return true;
  });
  object["datareaders"] = std::move(readers);
  return object;
}

// The text is duplicated because the string from to_pretty dies with the expression; the caller
// owns the returned copy. Null comes back for a null `qos`.
extern "C" char *dds_SubscriberQos_dump_as_string(const dds_SubscriberQos *qos) {
  if (null_arg(qos, "qos")) return nullptr;
  return korvo::guard<char *>(
      nullptr, [qos]() -> char * { return arch_strdup(korvo::json::to_pretty(SubscriberQos_dump(qos)).c_str()); });
}
