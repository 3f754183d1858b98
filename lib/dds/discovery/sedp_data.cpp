// The DATA(w) and DATA(r) samples: one parameter list per local writer or
// reader, in a fixed order, carrying only the policies that differ from the
// standard defaults (a receiver starts from those), and the header fields
// that address the SEDP reader twin.
#include <cstdio>
#include <cstring>
#include <mutex>

#include <korvodds/glog.h>

#include "config.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "pthread_guard.h"
#include "qos.h"
#include "ref_core.h"
#include "rtps_param_values.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "sedp.h"
#include "sedp_internal.h"
#include "topic_description.h"

namespace korvo::sedp {

// Frees each stored parameter and zeroes the count, so a repeated call finds nothing left to free.
void ParameterArray::release() {
  for (uint32_t i = 0; i < count; ++i) std::free(entries[i]);
  count = 0;
}

// The builders pass an allocator's result straight in without checking it, so a false from here is
// the one signal on which they abandon the sample.
bool ParameterArray::add(rtps_Parameter *parameter) {
  return rtps_Parameter_add(entries, &count, parameter);
}

// Consumes the array whatever the outcome: afterwards it is empty and owns no parameter, so a
// caller has nothing to release, even on failure.
bool ParameterArray::serialize_into(void *buffer, uint32_t length) {
  const bool ok = rtps_serialize_PL(buffer, length, entries, count, true) == rtps_RETCODE_OK;
  // The serializer frees the entries only when it wrote them.
  if (!ok) release();
  // After a success the entries are already freed; a count left standing would make a later
  // release free them twice.
  count = 0;
  return ok;
}

// Writes the entity id most significant byte first, whatever the host's byte order: 0x000003c2
// becomes 00 00 03 c2 in bytes 12 to 15. Key hashes and history lookups depend on this one layout.
void endpoint_guid(const uint8_t prefix[12], uint32_t entity_id, uint8_t out[16]) {
  std::memcpy(out, prefix, 12);
  out[12] = uint8_t(entity_id >> 24);
  out[13] = uint8_t(entity_id >> 16);
  out[14] = uint8_t(entity_id >> 8);
  out[15] = uint8_t(entity_id);
}

// Starts every sample sent through a SEDP writer, announcements and deletion notices alike, with
// its header only. Key hash, inline QoS and payload are left to the caller, who owns the record.
Data *sedp_record(RtpsWriter *sedp_writer) {
  Data *data = Data_alloc();
  if (data == nullptr) {
    SEDP_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return nullptr;
  }
  data->kind = RTPS_KIND_DATA;
  // The sending participant's own prefix; the two create functions below replace it with the
  // prefix from their view.
  std::memcpy(data->source_prefix, sedp_writer->participant->rtps.guid_prefix, sizeof data->source_prefix);
  data->writer_id = sedp_writer->entity_id;
  // Swaps only the low byte, which turns a writer id into its reader twin: 0x000003c2 gives
  // 0x000003c7. The upper bytes stay, so a secure writer addresses the secure reader by the same
  // rule.
  data->reader_id = (sedp_writer->entity_id & ~0xffu) | 0xc7u;
  data->source_timestamp = rtps_time();
  return data;
}

// Moves the parameters into a pooled buffer attached to the sample. The array is emptied on
// success and on failure, and the sample's inline QoS fields are set only once serialization has
// worked.
bool set_inline_qos(Data *data, ParameterArray &params) {
  // Has to be taken before serializing, which empties the array; the same length sizes the buffer
  // and bounds the write.
  const uint32_t length = rtps_Parameter_get_length(params.entries, params.count, true);
  DataRef *ref = DataRef_create_w_pool(length);
  if (ref == nullptr) {
    params.release();
    return false;
  }
  if (!params.serialize_into(ref->memory, length)) {
    // The parameters were already freed by serialize_into, so only the buffer is left to give
    // back.
    DataRef_release(ref, nullptr, nullptr);
    return false;
  }
  data->sample.inline_qos = ref;
  data->sample.inline_qos_length = length;
  return true;
}

}  // namespace korvo::sedp

namespace {

using korvo::sedp::ParameterArray;

bool same_presentation(const dds_PresentationQosPolicy &a, const dds_PresentationQosPolicy &b) {
  return a.access_scope == b.access_scope && a.coherent_access == b.coherent_access &&
         a.ordered_access == b.ordered_access;
}

// True as soon as one name is neither null nor zero-length. A list holding only such names is left
// out of the announcement, as an absent list is; with one real name among them, the whole policy
// is sent.
bool any_partition_named(const dds_PartitionQosPolicy &partition) {
  const uint32_t n = dds_StringSeq_length(partition.name);
  for (uint32_t i = 0; i < n; ++i) {
    const char *name = dds_StringSeq_get(partition.name, i);
    if (name != nullptr && name[0] != '\0') return true;
  }
  return false;
}

// Only a list that says more than "XCDR" is announced.
bool representation_announced(const dds_DataRepresentationQosPolicy &policy) {
  const uint32_t n = dds_DataRepresentationIdSeq_length(policy.value);
  // Examples: an empty list or a single XCDR entry is not sent, a single entry of another kind is,
  // and two entries are sent even if the first is XCDR.
  return n >= 2 || (n == 1 && dds_DataRepresentationIdSeq_get(policy.value, 0) != dds_XCDR_DATA_REPRESENTATION);
}

// An all-zero hash stands for a type without one; add_identity then sends no hash parameter.
bool hash_is_zero(const uint8_t hash[16]) {
  for (int i = 0; i < 16; ++i)
    if (hash[i] != 0) return false;
  return true;
}

// Parameters 1 to 8 of both samples: GUID, group, protocol, vendor, topic and
// type names, type description and type hash.
bool add_identity(ParameterArray &p, const uint8_t *prefix, uint32_t entity_id, uint32_t group_id,
                  const char *topic_name, const char *type_name, const dds_TypeSupport *ts) {
  static const uint8_t kVendor[2] = {0x01, 0x11};
  if (!p.add(rtps_GUID_alloc(PID_ENDPOINT_GUID, prefix, entity_id))) return false;
  if (!p.add(rtps_EntityId_alloc(PID_GROUP_ENTITYID, group_id))) return false;
  if (!p.add(rtps_ProtocolVersion_alloc(2, 3))) return false;
  if (!p.add(rtps_VendorId_alloc(kVendor))) return false;
  if (!p.add(rtps_String_alloc(PID_TOPIC_NAME, topic_name))) return false;
  if (!p.add(rtps_String_alloc(PID_TYPE_NAME, type_name))) return false;
  // Without type support the names alone identify the type, and the list is still valid, so this
  // is a success.
  if (ts == nullptr) return true;
  // The description is optional: it goes out only when the type has one and the configuration
  // allows vendor parameters. Failing to add it still abandons the sample.
  if (ts->metastring != nullptr && KORVODDS_CONFIG->extra.use_vendor_specific_parameter != 0 &&
      !p.add(rtps_String_alloc(PID_TYPE_DESCRIPTION, ts->metastring))) {
    return false;
  }
  // Tested before the configured method is looked at, so a type without a hash can be announced
  // under any setting.
  if (hash_is_zero(ts->typehash)) return true;
  // The same 16 bytes travel under either parameter id; the configuration decides which one tells
  // the receiver how the hash was made.
  switch (KORVODDS_CONFIG->extra.typehash_method) {
    case CONFIG_TYPEHASH_TYPEOBJECT:
      return p.add(rtps_MD5_alloc(PID_TYPE_OBJECT_HASH, ts->typehash));
    case CONFIG_TYPEHASH_METASTRING:
      return p.add(rtps_MD5_alloc(PID_TYPE_HASH, ts->typehash));
    default:
      return false;  // a hash the configuration says not to send
  }
}

// The publisher or subscriber part and the topic data (parameters 21 to 24
// of DATA(w), 19 to 22 of DATA(r)).
template <typename GroupQos>
bool add_group(ParameterArray &p, const GroupQos &group, const GroupQos &standard, const dds_TopicQos *topic_qos) {
  // Presentation is measured against the standard default, while the group and topic data below
  // are sent whenever they are not empty.
  if (!same_presentation(group.presentation, standard.presentation) &&
      !p.add(rtps_Presentation_alloc(&group.presentation))) {
    return false;
  }
  if (any_partition_named(group.partition) && !p.add(rtps_Partition_alloc(&group.partition))) return false;
  if (group.group_data.size != 0 && !p.add(rtps_GroupData_alloc(&group.group_data))) return false;
  if (topic_qos != nullptr && topic_qos->topic_data.size != 0 && !p.add(rtps_TopicData_alloc(&topic_qos->topic_data)))
    return false;
  return true;
}

// What a secured participant adds: the endpoint's data tags, then the
// parameters the security plug-in makes for it (copied; the array stays the
// plug-in's). The plug-in's refusal abandons the sample.
struct PluginCall {
  void *endpoint;
  // 1 for a DATA(w), 0 for a DATA(r).
  int32_t is_writer;
  const char *topic_name;
  // For a writer its entity name, "<type>Writer"; for a reader a zeroed buffer.
  const char *text;
  uint32_t budget;  // a word the plug-in may read; not read back
};

bool add_security(ParameterArray &p, const RtpsParticipant *participant, const dds_DataTagQosPolicy &tags,
                  PluginCall call) {
  void *handle = participant != nullptr ? participant->rtps.security_handle : nullptr;
  // Without a security handle nothing is added, not even data tags the QoS may carry, and the
  // announcement goes on as a plain one.
  if (handle == nullptr) return true;
  if (dds_TagSeq_length(tags.tags) != 0 && !p.add(rtps_DataTagList_alloc(tags.tags))) return false;
  SECURITY_PLUGIN_API *api = security_plugin();
  // A plug-in that offers no such call is no failure: the sample keeps the tags added above.
  if (api == nullptr || api->generate_edp_parameter == nullptr) return true;
  const uint8_t *const *parameters = nullptr;
  uint16_t count = 0;
  if (!api->generate_edp_parameter(handle, call.endpoint, call.is_writer, call.topic_name, 0, call.text, &call.budget,
                                   &parameters, &count)) {
    return false;
  }
  for (uint16_t i = 0; i < count; ++i) {
    // A missing array or entry fails the sample instead of being skipped, so an announcement never
    // goes out with part of the plug-in's parameters.
    if (parameters == nullptr || parameters[i] == nullptr || !p.add(rtps_PmdParameter_alloc(parameters[i])))
      return false;
  }
  return true;
}

// The payload: PL_CDR_LE header and the list behind it.
bool set_payload(Data *data, ParameterArray &p) {
  // Counts the list alone; the four header bytes are added to the allocation and skipped again
  // when serializing. As with inline QoS, the array ends up empty either way.
  const uint32_t length = rtps_Parameter_get_length(p.entries, p.count, true);
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized_dirty(data, size_t(length) + 4));
  if (bytes == nullptr) {
    p.release();
    return false;
  }
  bytes[0] = 0x00;
  bytes[1] = 0x03;
  bytes[2] = 0x00;
  bytes[3] = 0x00;
  return p.serialize_into(bytes + 4, length);
}

// For policies with a standard default to compare against. Variable-length data such as user data
// is tested by its size instead.
template <typename P>
bool differs(const P &value, const P &standard) {
  return !QosPolicy_equal(value, standard);
}

bool build_writer_list(ParameterArray &p, const SedpWriterView &w) {
  const SedpTopicView &topic = w.topic;
  const dds_TypeSupport *ts = topic.type;
  const dds_DataWriterQos &q = *w.qos;
  const dds_DataWriterQos &d = USER_DATAWRITER_QOS_STANDARD_DEFAULT;

  if (!add_identity(p, w.prefix, w.entity_id, w.group_id, topic.name, topic.type_name, ts)) return false;
  // "%sWriter" must fit 254 characters.
  char entity_name[255];
  // snprintf returns the length it needed, so a cut name is noticed: a type name of 248 characters
  // gives 254 and passes, one of 249 gives 255 and the writer is not announced.
  const int n = std::snprintf(entity_name, sizeof entity_name, "%sWriter", topic.type_name);
  if (n < 0 || size_t(n) >= sizeof entity_name) return false;
  if (!p.add(rtps_String_alloc(PID_ENTITY_NAME, entity_name))) return false;

  if (differs(q.durability, d.durability) && !p.add(rtps_Durability_alloc(&q.durability))) return false;
  if (differs(q.durability_service, d.durability_service) &&
      !p.add(rtps_DurabilityService_alloc(&q.durability_service)))
    return false;
  if (differs(q.deadline, d.deadline) && !p.add(rtps_Deadline_alloc(&q.deadline))) return false;
  if (differs(q.latency_budget, d.latency_budget) && !p.add(rtps_LatencyBudget_alloc(&q.latency_budget))) return false;
  if (differs(q.liveliness, d.liveliness) && !p.add(rtps_Liveliness_alloc(&q.liveliness))) return false;
  if (differs(q.reliability, d.reliability) && !p.add(rtps_Reliability_alloc(&q.reliability))) return false;
  if (differs(q.lifespan, d.lifespan) && !p.add(rtps_Lifespan_alloc(&q.lifespan))) return false;
  if (q.user_data.size != 0 && !p.add(rtps_UserData_alloc(&q.user_data))) return false;
  if (differs(q.ownership, d.ownership) && !p.add(rtps_Ownership_alloc(&q.ownership))) return false;
  if (differs(q.ownership_strength, d.ownership_strength) &&
      !p.add(rtps_OwnershipStrength_alloc(&q.ownership_strength)))
    return false;
  if (differs(q.destination_order, d.destination_order) && !p.add(rtps_DestinationOrder_alloc(&q.destination_order)))
    return false;
  if (!add_group(p, *w.group_qos, USER_PUBLISHER_QOS_STANDARD_DEFAULT, topic.qos)) return false;
  if (representation_announced(q.data_representation) &&
      !p.add(rtps_DataRepresentation_alloc(q.data_representation.value)))
    return false;
  if (ts != nullptr && ts->type_information != nullptr && !p.add(rtps_TypeInformation_alloc(ts->type_information)))
    return false;
  if (!add_security(p, w.secured, q.data_tags, {w.endpoint, 1, topic.name, entity_name, 0xFFFF})) return false;

  // The locator needs both shared memory enabled in the configuration and a mapped segment, whose
  // size is 0 when there is none.
  if (KORVODDS_CONFIG->data.shmem_size != 0 && w.share_size != 0) {
    rtps_Locator locator{};
    locator.kind = RTPS_LOCATOR_KIND_DATA_SHARING;
    locator.port = SEDP_DATA_SHARING_PORT;
    // The segment size fills the first eight address bytes, lowest byte first: 0x100000 gives 00
    // 00 10 00 and four more zeros. The rest of the address stays zero from the initializer.
    for (int i = 0; i < 8; ++i) locator.address[i] = uint8_t(w.share_size >> (8 * i));
    if (!p.add(rtps_Locator_alloc(PID_SHM_ENDPOINT_LOCATOR, &locator))) return false;
  }
  return true;
}

bool build_reader_list(ParameterArray &p, const SedpReaderView &r) {
  const SedpTopicView &topic = r.topic;
  const dds_TypeSupport *ts = topic.type;
  const dds_DataReaderQos &q = *r.qos;
  const dds_DataReaderQos &d = USER_DATAREADER_QOS_STANDARD_DEFAULT;

  // Announces the related topic's name for a filtered topic, so peers' writers are matched on the
  // real topic; the plug-in call at the end uses the reader's own topic name.
  if (!add_identity(p, r.prefix, r.entity_id, r.group_id, topic.name_edp, topic.type_name, ts)) return false;
  // "<type>Reader", cut to the 256-byte field.
  char entity_name[256];
  // Unlike the writer's name, a long one is shortened, not refused: a type name of 250 characters
  // loses the final "r" and the reader is still announced.
  std::snprintf(entity_name, sizeof entity_name, "%sReader", topic.type_name);
  if (!p.add(rtps_String_alloc(PID_ENTITY_NAME, entity_name))) return false;

  // The order is not the writer's: here ownership and destination order come before user data, so
  // the two lists cannot share this run of lines unchanged.
  if (differs(q.durability, d.durability) && !p.add(rtps_Durability_alloc(&q.durability))) return false;
  if (differs(q.deadline, d.deadline) && !p.add(rtps_Deadline_alloc(&q.deadline))) return false;
  if (differs(q.latency_budget, d.latency_budget) && !p.add(rtps_LatencyBudget_alloc(&q.latency_budget))) return false;
  if (differs(q.liveliness, d.liveliness) && !p.add(rtps_Liveliness_alloc(&q.liveliness))) return false;
  if (differs(q.reliability, d.reliability) && !p.add(rtps_Reliability_alloc(&q.reliability))) return false;
  if (differs(q.ownership, d.ownership) && !p.add(rtps_Ownership_alloc(&q.ownership))) return false;
  if (differs(q.destination_order, d.destination_order) && !p.add(rtps_DestinationOrder_alloc(&q.destination_order)))
    return false;
  if (q.user_data.size != 0 && !p.add(rtps_UserData_alloc(&q.user_data))) return false;
  if (differs(q.time_based_filter, d.time_based_filter) && !p.add(rtps_TimeBasedFilter_alloc(&q.time_based_filter)))
    return false;
  if (!add_group(p, *r.group_qos, USER_SUBSCRIBER_QOS_STANDARD_DEFAULT, topic.qos)) return false;
  if (representation_announced(q.data_representation) &&
      !p.add(rtps_DataRepresentation_alloc(q.data_representation.value)))
    return false;
  // Sent without comparison to a default, unlike the policies above.
  if (!p.add(rtps_TypeConsistencyEnforcement_alloc(&q.type_consistency))) return false;
  if (ts != nullptr && ts->type_information != nullptr && !p.add(rtps_TypeInformation_alloc(ts->type_information)))
    return false;
  // The plug-in gets the reader's own topic name and a text buffer that
  // nothing fills.
  char unused_text[256] = {};
  return add_security(p, r.secured, q.data_tags, {r.endpoint, 0, topic.name, unused_text, 0x7FFF});
}

// Gathers pointers from the topic without copying, so the view is for immediate use while the
// topic exists. A topic with no registered type yields a null type support, which the builders
// accept.
SedpTopicView topic_view(dds_TopicDescription *topic) {
  TypeRegistryEntry *type = topic->type(topic);
  return {topic->name(topic), topic->name_edp(topic), topic->type_name(topic),
          type != nullptr ? type->support : nullptr, topic->qos(topic)};
}

// The GUID logged joins the sample's source prefix to the reader twin's id, such as 000003c7 for a
// plain DATA(w); it does not name the announced endpoint.
void log_created(const char *what, const Data *data) {
  const uint8_t *g = data->source_prefix;
  const uint32_t r = data->reader_id;
  SEDP_LOG(GLOG_LEVEL_INFO,
           "DataWriter Create %s by %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", what, g[0],
           g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], (r >> 24) & 0xff, (r >> 16) & 0xff,
           (r >> 8) & 0xff, r & 0xff);
}

}  // namespace

using korvo::sedp::endpoint_guid;

Data *Sedp_create_publication_data(RtpsWriter *sedp_writer, const SedpWriterView &view) {
  Data *data = korvo::sedp::sedp_record(sedp_writer);
  if (data == nullptr) return nullptr;
  // The view may describe a peer's endpoint under static discovery, so the source has to be the
  // endpoint's participant, not the SEDP writer's.
  std::memcpy(data->source_prefix, view.prefix, sizeof data->source_prefix);
  // The endpoint's GUID is the instance key: by it the next announcement or a deletion notice
  // finds this description in the SEDP writer's history.
  endpoint_guid(view.prefix, view.entity_id, data->sample.key_hash);

  ParameterArray inline_qos;
  bool ok = inline_qos.add(rtps_KeyHash_alloc_from_key(data->sample.key_hash)) &&
            korvo::sedp::set_inline_qos(data, inline_qos);
  ParameterArray list;
  // Skipped when the inline QoS failed, so each failure reaches the single exit below, which frees
  // the half-built sample.
  ok = ok && build_writer_list(list, view) && set_payload(data, list);
  if (!ok) {
    Data_free(data);
    return nullptr;
  }
  log_created("SEDP(w)", data);
  return data;
}

Data *Sedp_create_subscription_data(RtpsWriter *sedp_writer, const SedpReaderView &view) {
  Data *data = korvo::sedp::sedp_record(sedp_writer);
  if (data == nullptr) return nullptr;
  std::memcpy(data->source_prefix, view.prefix, sizeof data->source_prefix);
  endpoint_guid(view.prefix, view.entity_id, data->sample.key_hash);

  // The key hash stays in the record alone here, so the payload is the only part to build.
  ParameterArray list;
  if (!build_reader_list(list, view) || !set_payload(data, list)) {
    Data_free(data);
    return nullptr;
  }
  log_created("SEDP(r)", data);
  return data;
}

// The announcement is built from copies of the endpoint's and the group's
// QoS, each taken under its own lock: set_qos may replace either meanwhile
// (an endpoint's own change, or its group's partition change announcing it
// on another thread), and the security plug-in, asked while the list is
// built, takes the group's lock itself to read the partition names.
Data *BuiltinPublicationsWriter_create_sedp_data(RtpsWriter *sedp_writer, RtpsWriter *writer) {
  RtpsPublisher *publisher = writer->publisher;
  // Zeroed so that both finalize calls at the end are valid even when a copy failed or was never
  // tried.
  dds_DataWriterQos own{};
  dds_PublisherQos group{};
  dds_ReturnCode_t rc;
  {
    // Held for the copy only; it is released before the group is read, so the two locks are never
    // nested here.
    std::lock_guard<std::mutex> guard(writer->qos_lock);
    rc = dds_DataWriterQos_copy(&own, &writer->qos);
  }
  if (rc == dds_RETCODE_OK) {
    rc = Group_read_qos(publisher,
                        [&group](const dds_PublisherQos &qos) { return dds_PublisherQos_copy(&group, &qos); });
  }
  Data *data = nullptr;
  if (rc == dds_RETCODE_OK) {
    // The view borrows both copies, which therefore must outlive the building of the sample.
    const SedpWriterView view{writer->participant->rtps.guid_prefix,
                              writer->entity_id,
                              publisher->entity_id,
                              topic_view(writer->topic),
                              &own,
                              &group,
                              writer->participant,
                              writer,
                              writer->share.base != nullptr ? writer->share.shm.size : 0};
    data = Sedp_create_publication_data(sedp_writer, view);
  }
  // By now the policies are serialized into the sample's own buffers, so the copies can go whether
  // or not a sample was made.
  dds_PublisherQos_finalize(&group);
  dds_DataWriterQos_finalize(&own);
  return data;
}

// Follows the writer's steps with the reader's mutex and its subscriber; a reader has no
// data-sharing segment to describe.
Data *BuiltinSubscriptionsWriter_create_sedp_data(RtpsWriter *sedp_writer, RtpsReader *reader) {
  RtpsSubscriber *subscriber = reader->subscriber;
  dds_DataReaderQos own{};
  dds_SubscriberQos group{};
  dds_ReturnCode_t rc;
  {
    // Ends with the copy, before the subscriber's QoS is read and the plug-in is asked.
    korvo::MutexGuard guard(&reader->qos_mutex);
    rc = dds_DataReaderQos_copy(&own, &reader->qos);
  }
  if (rc == dds_RETCODE_OK) {
    rc = Group_read_qos(subscriber,
                        [&group](const dds_SubscriberQos &qos) { return dds_SubscriberQos_copy(&group, &qos); });
  }
  Data *data = nullptr;
  if (rc == dds_RETCODE_OK) {
    const SedpReaderView view{reader->participant->rtps.guid_prefix,
                              reader->entity_id,
                              subscriber->entity_id,
                              topic_view(reader->topic),
                              &own,
                              &group,
                              reader->participant,
                              reader};
    data = Sedp_create_subscription_data(sedp_writer, view);
  }
  // Reached on every path, including a failed copy, in which case the result is still null.
  dds_SubscriberQos_finalize(&group);
  dds_DataReaderQos_finalize(&own);
  return data;
}
