// The hand-over of a discovered writer or reader to matching, and the four
// outcomes of matching it against one local endpoint: a match creates the
// per-match proxy (after the security plug-in agreed), a refusal raises the
// status that explains it and removes a proxy left from an earlier match.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "rtps_reader.h"
#include "rtps_writer.h"
#include "discovery_log_internal.h"
#include "endpoint_security.h"
#include "match.h"
#include "pthread_guard.h"
#include "remote_participant.h"
#include "rhc.h"
#include "rtps_secure.h"
#include "topic_description.h"

namespace {

// Sixteen bytes as hex pairs with three spaces take 35 characters and the terminator, which fits
// the 40 of the buffer.
void guid_text(const uint8_t g[16], char out[40]) {
  std::snprintf(out, 40, "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", g[0], g[1], g[2], g[3],
                g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// Ask the plug-in whether the remote endpoint may connect: the match's
// security handle, 1 without security (no handle needed: answered as 0 in
// *handle), or false for a refusal.
template <typename Info, typename Local>
bool security_permits(DomainParticipantProxy *record, Info *info, Local *local, bool publication, uint64_t *handle) {
  *handle = 0;
  RtpsParticipant *p = record->participant;
  // True with a handle of 0 means that no security is configured; the proxy is then created with
  // that 0.
  if (p->rtps.security_handle == nullptr) return true;
  SECURITY_PLUGIN_API *api = security_plugin();
  if (api == nullptr) return false;  // a handle without its plug-in can permit nothing
  EndpointSecurityDescription description;
  // The lock keeps the names, partitions and tags steady while they are copied. The plug-in is
  // called after this lock is released and sees only the copy.
  const bool described = EndpointInfo_with_lock(info, [&] {
    return EndpointSecurityDescription_fill(&description, record, info->entity_id, info->topic_name, info->type_name,
                                            info->group_qos.partition.name, info->qos.data_tags.tags,
                                            info->security_info);
  });
  // An endpoint that does not fit the description is refused here without the plug-in being asked.
  if (!described) return false;
  uint8_t guid[16];
  DomainParticipantProxy_participant_guid(record, guid);
  *handle = publication
                ? api->is_discovered_publication_connectable(p->rtps.security_handle, guid, local, &description)
                : api->is_discovered_subscription_connectable(p->rtps.security_handle, guid, local, &description);
  // The plug-in answers 0 for a refusal, so with security on a true result always carries a
  // nonzero handle.
  return *handle != 0;
}

// A null topic gives an empty string, because the result goes straight into %s in the log lines.
const char *topic_of(dds_TopicDescription *topic) {
  return topic != nullptr ? topic->name(topic) : "";
}

}  // namespace

// ---- The hand-over ----------------------------------------------------------------------

void DomainParticipantProxy_on_sedp_writer(DomainParticipantProxy *record, DataWriterInfo *info) {
  if (record == nullptr || info == nullptr) return;
  char topic_name[ENDPOINT_TEXT_MAX];
  char type_name[ENDPOINT_TEXT_MAX];
  // The names are copied under the info's lock so that the log line and the lookup can use them
  // after it is released. The copy takes the whole buffer size, so the info's fields must be at
  // least ENDPOINT_TEXT_MAX bytes.
  EndpointInfo_with_lock(info, [&] {
    std::memcpy(topic_name, info->topic_name, sizeof topic_name);
    std::memcpy(type_name, info->type_name, sizeof type_name);
  });
  DISCOVERY_LOG(GLOG_LEVEL_DEBUG,
                "ParticipantProxy DomainParticipantProxy_on_sedp_writer: topic_name=%s, entityId=%08x", topic_name,
                info->entity_id);
  // Candidates are found by topic and type name; the remaining conditions are left to the matching
  // predicate, one reader at a time.
  DomainParticipantIterator *it =
      DomainParticipant_lookup_announced_datareader(record->participant, topic_name, type_name);
  while (it->has_next(it)) {
    auto *reader = static_cast<RtpsReader *>(it->next(it));
    // Held from the proxy lookup to the end of the callback. Discovery_match_local_reader takes
    // the same mutex, so the two paths cannot both find no proxy for a pair and create it twice.
    korvo::MutexGuard match(&reader->match_mutex);
    // Null when this pair has not matched yet. Otherwise the proxy comes with a reference,
    // released below after the callback has used or deleted it.
    DataWriterProxy *existing = DataReader_get_datawriter_proxy(reader, record->guid_prefix, info->entity_id);
    MatchContext context{record, existing};
    // The outcome arrives through one of the two callbacks. Their context lives on this stack
    // frame, so they must not keep the pointer.
    is_datareader_matched_writer_info(reader, info, &context, DomainParticipantProxy_on_reader_matched_info,
                                      DomainParticipantProxy_on_reader_unmatched_info);
    if (existing != nullptr) EntityRef_release(&existing->ref);
  }
}

void DomainParticipantProxy_on_sedp_reader(DomainParticipantProxy *record, DataReaderInfo *info) {
  if (record == nullptr || info == nullptr) return;
  char topic_name[ENDPOINT_TEXT_MAX];
  char type_name[ENDPOINT_TEXT_MAX];
  // As for a writer, the names are copied under the lock and used after it.
  EndpointInfo_with_lock(info, [&] {
    std::memcpy(topic_name, info->topic_name, sizeof topic_name);
    std::memcpy(type_name, info->type_name, sizeof type_name);
  });
  DISCOVERY_LOG(GLOG_LEVEL_DEBUG,
                "ParticipantProxy DomainParticipantProxy_on_sedp_reader: topic_name=%s, entityId=%08x", topic_name,
                info->entity_id);
  DomainParticipantIterator *it = DomainParticipant_lookup_datawriter(record->participant, topic_name, type_name);
  while (it->has_next(it)) {
    auto *writer = static_cast<RtpsWriter *>(it->next(it));
    // The same lock as in Discovery_match_local_writer, so a new local writer and a newly
    // announced reader cannot create the same proxy twice.
    std::lock_guard<std::recursive_mutex> match(writer->match_lock);
    // The lookup's reference keeps the proxy alive through the callback, even if that callback
    // ends the match.
    DataReaderProxy *existing = DataWriter_get_datareader_proxy(writer, record->guid_prefix, info->entity_id);
    MatchContext context{record, existing};
    is_datawriter_matched_reader_info(writer, info, &context, DomainParticipantProxy_on_writer_matched_info,
                                      DomainParticipantProxy_on_writer_unmatched_info);
    if (existing != nullptr) EntityRef_release(&existing->ref);
  }
}

// ---- Reader side ------------------------------------------------------------------------

void DomainParticipantProxy_on_reader_matched_info(RtpsReader *reader, DataWriterInfo *info, void *context) {
  auto *ctx = static_cast<MatchContext *>(context);
  // An existing proxy keeps the security handle it was created with: this branch returns before
  // the plug-in would be asked.
  if (auto *existing = static_cast<DataWriterProxy *>(ctx->existing)) {
    // Already matched: only the writer's strength may have changed.
    const rhc_writer writer = DataWriterProxy_reannounced(existing, info);
    reader->upcalls->writer_strength_changed(reader, &writer);
    return;
  }
  uint64_t handle = 0;
  // Asked before the proxy exists, so a refused writer leaves nothing to undo. The handle obtained
  // here is passed on to the proxy.
  if (!security_permits(ctx->record, info, reader, true, &handle)) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR,
                  "ParticipantProxy Failed to create DataWriterProxy[%s]: is not permitted by security",
                  topic_of(reader->topic));
    return;
  }
  if (DataWriterProxy_create(info, reader, handle) == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy out of memory: Cannot create DataWriterProxy[%04x:%s]",
                  info->entity_id, topic_of(reader->topic));
    return;
  }
  char guid[40];
  guid_text(info->guid, guid);
  DISCOVERY_LOG(GLOG_LEVEL_VERBOSE, "ParticipantProxy SEDP: DataWriterProxy added: %s", guid);
}

// The tests form a chain, so only the first mismatch is reported: a writer with another type and
// incompatible QoS raises inconsistent_topic alone.
void DomainParticipantProxy_on_reader_unmatched_info(RtpsReader *reader, DataWriterInfo *, const MatchResult *result,
                                                     void *context) {
  auto *ctx = static_cast<MatchContext *>(context);
  const char *topic = topic_of(reader->topic);
  const uint32_t id = reader->entity_id;
  if (!result->type_matched) {
    reader->upcalls->inconsistent_topic(reader, 1);
  } else if (result->violations > 0) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy incompatible qos: Cannot create DataWriterProxy for DataReader[%04x:%s]", id,
                  topic);
    // The status gets the number of violated policies, not a fixed 1 as for an inconsistent topic.
    reader->upcalls->requested_incompatible_qos(reader, result->violations);
  } else if (!result->partition_matched) {
    // A partition mismatch is only logged and raises no status, since DDS does not treat it as
    // incompatible QoS. The key mismatch below is handled the same way.
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy incompatible partition: Cannot create DataWriterProxy for DataReader[%04x:%s]", id,
                  topic);
  } else if (!result->kind_matched) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy incompatible idl key: Cannot create DataWriterProxy for DataReader[%04x:%s]", id,
                  topic);
  }
  // Matched before and no longer: the match ends.
  if (ctx->existing != nullptr) (void)DataWriterProxy_delete(static_cast<DataWriterProxy *>(ctx->existing));
}

// ---- Writer side ------------------------------------------------------------------------

void DomainParticipantProxy_on_writer_matched_info(RtpsWriter *writer, DataReaderInfo *info, void *context) {
  auto *ctx = static_cast<MatchContext *>(context);
  // A reader that is already matched needs nothing more: unlike the reader side, there is no
  // writer strength to pass on.
  if (ctx->existing != nullptr) return;
  uint64_t handle = 0;
  // The false selects the plug-in's subscription check, since the remote endpoint is a reader.
  if (!security_permits(ctx->record, info, writer, false, &handle)) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR,
                  "ParticipantProxy Failed to create DataReaderProxy[%s]: is not permitted by security",
                  topic_of(writer->topic));
    return;
  }
  // The proxy is created while the caller still holds the writer's match_lock, so the next
  // announcement of this reader finds it as existing.
  if (DataReaderProxy_create(info, writer, handle) == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy out of memory: Cannot create DataReaderProxy[%04x:%s]",
                  info->entity_id, topic_of(writer->topic));
    return;
  }
  char guid[40];
  guid_text(info->guid, guid);
  DISCOVERY_LOG(GLOG_LEVEL_VERBOSE, "ParticipantProxy SEDP: DataReaderProxy added: %s", guid);
}

void DomainParticipantProxy_on_writer_unmatched_info(RtpsWriter *writer, DataReaderInfo *, const MatchResult *result,
                                                     void *context) {
  auto *ctx = static_cast<MatchContext *>(context);
  const char *topic = topic_of(writer->topic);
  const uint32_t id = writer->entity_id;
  // The same order of tests as on the reader side, with the first mismatch deciding the report.
  // Here the type mismatch is logged as well.
  if (!result->type_matched) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "ParticipantProxy [%05x:%s]: inconsistent topic: Cannot create DataReaderProxy", id,
                  topic);
    writer->upcalls->inconsistent_topic(writer, 1);
  } else if (result->violations > 0) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy incompatible qos: Cannot create DataReaderProxy for DataWriter[%04x:%s]", id,
                  topic);
    // The predicate already wrote the last policy id and the per-policy counts.
    writer->upcalls->offered_incompatible_qos(writer, result->violations);
  } else if (!result->partition_matched) {
    // Logged without a status, as is the key mismatch below.
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy incompatible partition: Cannot create DataReaderProxy for DataWriter[%04x:%s]", id,
                  topic);
  } else if (!result->kind_matched) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN,
                  "ParticipantProxy incompatible idl key: Cannot create DataReaderProxy for DataWriter[%04x:%s]", id,
                  topic);
  }
  // Runs after whichever report was made, so a reader whose changed QoS or partition no longer
  // fits loses its proxy too. The caller still holds its own reference and releases it afterwards.
  if (ctx->existing != nullptr) (void)DataReaderProxy_delete(static_cast<DataReaderProxy *>(ctx->existing));
}
