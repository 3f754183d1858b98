// Matching a local writer or reader with what discovery knows of a remote
// reader or writer: the views the shared rules read, the decision, and the
// incompatible policies handed to the endpoint's DCPS side for its status.
// What a match or a refusal then does is the caller's (creation, discovery,
// re-matching after a QoS change).
#include <arpa/inet.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "endpoint.h"
#include "match.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "topic_description.h"

namespace {

MatchWriterView writer_view(RtpsWriter *writer) {
  dds_TopicDescription *topic = writer->topic;
  TypeRegistryEntry *type = topic->type(topic);
  MatchWriterView view{};
  view.entity_id = writer->entity_id;
  view.type = match_local_type_view(type != nullptr ? type->support : nullptr, topic->type_name(topic));
  // Points into the writer's QoS: read only under its QoS lock. The group's
  // members are the caller's, under the publisher's QoS lock.
  view.qos = &writer->qos;
  view.exclusion = writer->ignore;
  view.exclusion_count = writer->ignore_count;
  return view;
}

MatchReaderView reader_view(DataReaderInfo *reader) {
  MatchReaderView view{};
  view.entity_id = reader->entity_id;
  view.guid = reader->guid;
  // The vendor its participant announced decides whether type hashes are
  // compared (this system's own) or types go by name.
  if (reader->participant_proxy != nullptr) {
    std::memcpy(view.type.vendor_id, reader->participant_proxy->vendor_id, sizeof view.type.vendor_id);
  }
  view.type.typehash_method = reader->typehash_method;
  view.type.typehash = reader->typehash;
  view.type.type_name = reader->type_name;
  view.type.type_information = reader->type_information;
  view.type.metastring = reader->cdrmeta;
  view.qos = &reader->qos;
  view.presentation = &reader->group_qos.presentation;
  view.partition = reader->group_qos.partition.name;
  return view;
}

}  // namespace

void is_datawriter_matched_reader_info(RtpsWriter *writer, DataReaderInfo *reader, void *context,
                                       DataWriter_matched_fn on_matched, DataWriter_unmatched_fn on_unmatched) {
  MatchResult result{};
  MatchQosFindings findings;
  bool matched;
  {
    // The info's lock keeps discovery from rewriting it meanwhile; the QoS
    // locks keep set_qos from replacing the writer's and its publisher's
    // QoS (the views point into both), endpoint before group.
    korvo::MutexGuard guard(&reader->lock);
    MatchWriterView w = writer_view(writer);
    const MatchReaderView r = reader_view(reader);
    std::lock_guard<std::mutex> qos_guard(writer->qos_lock);
    matched = Group_read_qos(writer->publisher, [&](const dds_PublisherQos &group) {
      w.presentation = &group.presentation;
      w.partition = group.partition.name;
      return match_local_writer(&w, &r, findings.status(), &result);
    });
  }
  if (result.violations > 0) writer->upcalls->count_incompatible_qos(writer, &findings);
  if (matched) {
    if (on_matched != nullptr) on_matched(writer, reader, context);
  } else if (on_unmatched != nullptr) {
    on_unmatched(writer, reader, &result, context);
  }
}

// ---- The decision ----------------------------------------------------------------

void is_datareader_matched_writer_info(RtpsReader *reader, DataWriterInfo *info, void *context,
                                       DataReader_matched_fn on_matched, DataReader_unmatched_fn on_unmatched) {
  RtpsSubscriber *subscriber = reader->subscriber;
  uint8_t reader_guid[16];
  std::memcpy(reader_guid, reader->participant->rtps.guid_prefix, 12);
  const uint32_t id_be = htonl(reader->entity_id);
  std::memcpy(reader_guid + 12, &id_be, 4);

  MatchReaderView local{};
  local.entity_id = reader->entity_id;
  local.guid = reader_guid;
  local.type =
      match_local_type_view(TopicDescription_type_support(reader->topic), TopicDescription_type_name_of(reader->topic));
  local.qos = &reader->qos;

  MatchResult result{};
  MatchQosFindings findings;
  bool matched;
  {
    // Discovery may rewrite the info meanwhile.
    korvo::MutexGuard guard(&info->lock);
    MatchWriterView remote{};
    remote.entity_id = info->entity_id;
    // The vendor its participant announced decides whether type hashes are
    // compared (this system's own) or types go by name.
    if (info->participant_proxy != nullptr)
      std::memcpy(remote.type.vendor_id, info->participant_proxy->vendor_id, sizeof remote.type.vendor_id);
    remote.type.typehash_method = info->typehash_method;
    remote.type.typehash = info->typehash;
    remote.type.type_name = info->type_name;
    remote.type.type_information = info->type_information;
    remote.type.metastring = info->cdrmeta;
    remote.qos = &info->qos;
    remote.presentation = &info->group_qos.presentation;
    remote.partition = info->group_qos.partition.name;
    // set_qos replaces the reader's and its subscriber's QoS under these
    // (endpoint before group); the partition names are read only here.
    korvo::MutexGuard qos_guard(&reader->qos_mutex);
    matched = Group_read_qos(subscriber, [&](const dds_SubscriberQos &group) {
      local.presentation = &group.presentation;
      local.partition = group.partition.name;
      return match_local_reader(&local, &remote, findings.status(), &result);
    });
  }
  if (result.violations > 0) reader->upcalls->count_incompatible_qos(reader, &findings);
  if (matched) {
    on_matched(reader, info, context);
  } else {
    on_unmatched(reader, info, &result, context);
  }
}
