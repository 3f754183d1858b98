// Matching a local reader with a discovered writer: the views the shared
// rules read, the decision, and the two outcomes (a DataWriterProxy, or the
// refusal counted for the statuses). The reader's creation and its
// subscriber's re-matching after a QoS change use the same outcomes, each
// under its own log word.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "participant.h"
#include "pthread_guard.h"
#include "subscriber.h"
#include "topic.h"

namespace {

// The topic whose INCONSISTENT_TOPIC a refusal raises: the reader's topic,
// or the related topic of a content-filtered one.
dds_Topic *status_topic(dds_TopicDescription *description) {
  if (TopicDescription_is_topic(description)) return reinterpret_cast<dds_Topic *>(description);
  return reinterpret_cast<dds_ContentFilteredTopic *>(description)->related_topic;
}

void writer_guid_text(const DataWriterInfo *info, char out[40]) {
  const uint8_t *g = info->guid;
  std::snprintf(out, 40, "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", g[0], g[1], g[2], g[3],
                g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void matched_writer(const char *word, dds_DataReader *reader, DataWriterInfo *info) {
  const char *topic = korvo::dcps::topic_name(reader->topic);
  // With a security handle the plug-in decides whether the writer may
  // connect; without its bridge nothing can permit it, so it is refused.
  if (reader->participant->rtps.security_handle != nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Failed to create DataWriterProxy[%s]: is not permitted by security", word, topic);
    return;
  }
  if (DataWriterProxy_create(info, reader, 0) != nullptr) {
    char guid[40];
    writer_guid_text(info, guid);
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "%s SEDP: DataWriterProxy added: %s", word, guid);
  } else {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "%s out of memory: Cannot create DataWriterProxy[%04x:%s]", word, info->entity_id,
               topic);
  }
}

void unmatched_writer(const char *word, bool subscriber_words, dds_DataReader *reader, const MatchResult *result,
                      DataReaderMatchCounters *counters) {
  const char *topic = korvo::dcps::topic_name(reader->topic);
  const uint32_t id = reader->entity_id;
  if (!result->type_matched) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "%s [%05x:%s]: inconsistent topic: Cannot create DataWriterProxy", word, id, topic);
    counters->inconsistent_topic += 1;
  } else if (result->violations > 0) {
    if (subscriber_words) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "%s incompatible qos: Cannot create DataWriterProxy for DataReader[%04x:%s]", word,
                 id, topic);
    } else {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "%s [%05x:%s]: incompatible qos: Cannot create DataWriterProxy", word, id, topic);
    }
    counters->incompatible_qos += result->violations;
  } else if (!result->partition_matched) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "%s incompatible partition: Cannot create DataWriterProxy for DataReader[%04x:%s]",
               word, id, topic);
  } else if (!result->kind_matched) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "%s incompatible idl key: Cannot create DataWriterProxy for DataReader[%04x:%s]", word,
               id, topic);
  }
}

}  // namespace

void DataReader_report_refusals(dds_DataReader *reader, const DataReaderMatchCounters *counters) {
  if (counters->inconsistent_topic > 0) {
    dds_Topic *topic = status_topic(reader->topic);
    if (topic != nullptr) Topic_raise_inconsistent_topic(topic, counters->inconsistent_topic);
  }
  DataReader_raise_requested_incompatible_qos(reader, counters->incompatible_qos);
}

// ---- The reader's own callbacks (creation, discovery) -------------------------------

void DataReader_on_reader_matched_info(RtpsReader *reader, DataWriterInfo *info, void *) {
  matched_writer("DataReader", dcps_of(reader), info);
}

void DataReader_on_reader_unmatched_info(RtpsReader *reader, DataWriterInfo *, const MatchResult *result,
                                         void *context) {
  unmatched_writer("DataReader", false, dcps_of(reader), result, static_cast<DataReaderMatchCounters *>(context));
}

// ---- The subscriber's callbacks (re-matching after its QoS changed) -----------------

void Subscriber_on_reader_matched_info(RtpsReader *reader, DataWriterInfo *info, void *context) {
  auto *ctx = static_cast<SubscriberMatchContext *>(context);
  if (ctx->existing != nullptr) {
    // Still matched: only the writer's strength may have changed.
    const rhc_writer writer = DataWriterProxy_reannounced(ctx->existing, info);
    rhc_update_ownership_strength(&dcps_of(reader)->cache, &writer);
    return;
  }
  matched_writer("Subscriber", dcps_of(reader), info);
}

void Subscriber_on_reader_unmatched_info(RtpsReader *reader, DataWriterInfo *, const MatchResult *result,
                                         void *context) {
  auto *ctx = static_cast<SubscriberMatchContext *>(context);
  unmatched_writer("Subscriber", true, dcps_of(reader), result, &ctx->counters);
  // A writer that matched before and no longer does is unmatched now.
  if (ctx->existing != nullptr) DataWriterProxy_delete(ctx->existing);
}

// ---- Re-matching after the subscriber's QoS changed ---------------------------------

void Subscriber_rematch_reader(dds_Subscriber *subscriber, dds_DataReader *reader, DataWriterInfo *const *writers,
                               size_t count) {
  SubscriberMatchContext ctx{subscriber, nullptr, {}};
  // The caller hands the writers of the reader's topic and type only.
  for (size_t i = 0; i < count; ++i) {
    DataWriterInfo *info = writers[i];
    if (info == nullptr) continue;
    const uint8_t *prefix = info->participant_proxy != nullptr ? info->participant_proxy->guid_prefix : nullptr;
    korvo::MutexGuard match(&reader->match_mutex);
    ctx.existing = DataReader_get_datawriter_proxy(reader, prefix, info->entity_id);
    is_datareader_matched_writer_info(reader, info, &ctx, Subscriber_on_reader_matched_info,
                                      Subscriber_on_reader_unmatched_info);
    if (ctx.existing != nullptr) EntityRef_release(&ctx.existing->ref);
    ctx.existing = nullptr;
  }
  DataReader_report_refusals(reader, &ctx.counters);
}

void DataReader_rematch(dds_DataReader *reader, dds_Subscriber *subscriber) {
  DataReader_announce(reader, true);
  DomainParticipant_visit_remote_datawriter_infos(
      reader->participant, korvo::dcps::topic_name_edp(reader->topic), korvo::dcps::topic_type_name(reader->topic),
      [&](DomainParticipantProxy *, DataWriterInfo *const *writers, size_t count) {
        Subscriber_rematch_reader(subscriber, reader, writers, count);
      });
}
