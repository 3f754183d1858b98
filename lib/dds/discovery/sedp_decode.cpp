// The application's view of a stored DATA(w) / DATA(r): the publication and
// subscription records read or taken from the SEDP readers. Only the stored
// sample and the output record are touched; every field is filled by the
// bounded parameter decoders, so a peer's names and lists never overrun it.
#include <cstdlib>
#include <cstring>

#include "rtps_param_values.h"
#include "sedp.h"
#include "sedp_internal.h"

namespace {

// Picks the record to fill: a caller's `out` comes back as it is, uncleared, while a null `out`
// gets a zeroed heap record, or null when memory is short. Both deserializers later pass `out ==
// nullptr` to `index`, which is how a failure knows whose memory it holds.
template <typename Record>
Record *allocate(Record *out, const char *what) {
  if (out != nullptr) return out;
  // Must stay in the malloc family, since `index` gives the record back with `std::free`.
  auto *record = static_cast<Record *>(std::calloc(1, sizeof(Record)));
  if (record == nullptr) SEDP_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: cannot allocate %s", what);
  return record;
}

// The fields both records share, from the indexed list.
template <typename Record>
void load_common(const RTPSParameterList *list, const Data *data, Record *r) {
  // The last four bytes of the 16-byte key hash are the entity id, copied in hash order.
  // `on_deleted` in sedp_receive.cpp instead builds a number from them, most significant first: 00
  // 00 01 02 becomes 0x00000102 there.
  std::memcpy(&r->key.value[0], &data->sample.key_hash[12], 4);
  std::memcpy(r->participant_key, data->source_prefix, sizeof r->participant_key);
  // Neither name's result is checked, so a sample without a topic or type name still yields a
  // record here, whereas `on_announced` creates no endpoint record from one.
  RTPSParameterList_load2(list, PID_TOPIC_NAME, sizeof r->topic_name, r->topic_name);
  RTPSParameterList_load2(list, PID_TYPE_NAME, sizeof r->type_name, r->type_name);
}

// Lays down the values a sample may leave out, so it has to run before `load_policies`.
// Presentation is a separate argument because it comes from the publisher or subscriber QoS, not
// from the endpoint's own.
template <typename Record, typename Qos>
void copy_defaults(Record *r, const Qos &q, const dds_PresentationQosPolicy &presentation) {
  BuiltinTopicData_copy_common_policies(q, r);
  r->presentation = presentation;
}

// Overwrites the defaults with what the list carries. Absent parameters are normal, so results are
// ignored: a sample with only a deadline changes the deadline and keeps the default reliability.
template <typename Record>
void load_policies(const RTPSParameterList *list, Record *r) {
  RTPSParameterList_load(list, PID_DURABILITY, &r->durability);
  RTPSParameterList_load(list, PID_DEADLINE, &r->deadline);
  RTPSParameterList_load(list, PID_LATENCY_BUDGET, &r->latency_budget);
  RTPSParameterList_load(list, PID_LIVELINESS, &r->liveliness);
  RTPSParameterList_load(list, PID_RELIABILITY, &r->reliability);
  RTPSParameterList_load(list, PID_USER_DATA, &r->user_data);
  RTPSParameterList_load(list, PID_OWNERSHIP, &r->ownership);
  RTPSParameterList_load(list, PID_DESTINATION_ORDER, &r->destination_order);
  RTPSParameterList_load(list, PID_PRESENTATION, &r->presentation);
  RTPSParameterList_load(list, PID_PARTITION, &r->partition);
  RTPSParameterList_load(list, PID_TOPIC_DATA, &r->topic_data);
  RTPSParameterList_load(list, PID_GROUP_DATA, &r->group_data);
  RTPSParameterList_load(list, PID_DATA_TAGS, &r->data_tags);
}

// Index the list or free what `allocate` made.
template <typename Record>
bool index(RTPSParameterList *list, const Data *data, Record *record, bool allocated) {
  if (RTPSParameterList_init(list, data, false)) return true;
  SEDP_LOG(GLOG_LEVEL_ERROR, "DataReader Failed to initialize ParameterList");
  // A record the caller passed in is left for the caller to free.
  if (allocated) std::free(record);
  return false;
}

}  // namespace

// Returns `out`, or a new heap record the caller then owns when `out` is null. Null means no data,
// no memory or an unreadable list.
dds_PublicationBuiltinTopicData *BuiltinPublicationsReader_deserialize(const Data *data,
                                                                       dds_PublicationBuiltinTopicData *out) {
  if (data == nullptr) return nullptr;
  dds_PublicationBuiltinTopicData *r = allocate(out, "dds_PublicationBuiltinTopicData");
  if (r == nullptr) return nullptr;
  RTPSParameterList list{};
  if (!index(&list, data, r, out == nullptr)) return nullptr;
  load_common(&list, data, r);

  dds_DataWriterQos defaults{};
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&defaults);
  // Also matters for a reused `out`: defaults replace the previous sample's policies before the
  // new ones load.
  copy_defaults(r, defaults, dds_PUBLISHER_QOS_DEFAULT.presentation);
  r->durability_service = defaults.durability_service;
  r->lifespan = defaults.lifespan;
  r->ownership_strength = defaults.ownership_strength;
  // Released only after the last default has been copied out.
  dds_DataWriterQos_finalize(&defaults);

  load_policies(&list, r);
  // Policies only a writer has, loaded after their defaults for the same reason as the shared
  // ones.
  RTPSParameterList_load(&list, PID_DURABILITY_SERVICE, &r->durability_service);
  RTPSParameterList_load(&list, PID_LIFESPAN, &r->lifespan);
  RTPSParameterList_load(&list, PID_OWNERSHIP_STRENGTH, &r->ownership_strength);
  RTPSParameterList_load(&list, PID_DATA_REPRESENTATION, &r->representation);
  // The loads above read through this index, so it goes last.
  RTPSParameterList_finalize(&list);
  return r;
}

// Same order and ownership as the publication side, with the time-based filter as the reader's own
// policy.
dds_SubscriptionBuiltinTopicData *BuiltinSubscriptionsReader_deserialize(const Data *data,
                                                                         dds_SubscriptionBuiltinTopicData *out) {
  if (data == nullptr) return nullptr;
  dds_SubscriptionBuiltinTopicData *r = allocate(out, "dds_SubscriptionBuiltinTopicData");
  if (r == nullptr) return nullptr;
  RTPSParameterList list{};
  if (!index(&list, data, r, out == nullptr)) return nullptr;
  load_common(&list, data, r);

  dds_DataReaderQos defaults{};
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&defaults);
  copy_defaults(r, defaults, dds_SUBSCRIBER_QOS_DEFAULT.presentation);
  r->time_based_filter = defaults.time_based_filter;
  dds_DataReaderQos_finalize(&defaults);

  load_policies(&list, r);
  RTPSParameterList_load(&list, PID_TIME_BASED_FILTER, &r->time_based_filter);
  RTPSParameterList_load(&list, PID_DATA_REPRESENTATION, &r->representation);
  // A reader that says nothing of type consistency disallows coercion.
  if (!RTPSParameterList_load(&list, PID_TYPE_CONSISTENCY_ENFORCEMENT, &r->type_consistency))
    r->type_consistency.kind = dds_DISALLOW_TYPE_COERCION;
  RTPSParameterList_finalize(&list);
  return r;
}
