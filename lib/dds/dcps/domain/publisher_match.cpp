// Matching a local writer with announced readers: the writer's side of the
// match rules, and the publisher's re-matching after its QoS changed.
#include <cstring>
#include <mutex>
#include <vector>

#include "datawriter.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "publisher.h"
#include "topic.h"

namespace {

// Decides anew which announced readers a local writer talks to, and keeps its reader proxies in
// step with the outcome. Publisher_rematch collects referenced writers, announces each one and
// feeds the remote readers of its topic and type to Publisher_rematch_writer. That looks up the
// current proxy of each pair and runs the match check, which answers through the matched or the
// unmatched callback. The two share a PublisherMatchContext: the existing proxy goes in, and
// failure counts come out and are raised as statuses after the loop.
dds_Topic *related_topic(dds_TopicDescription *description) {
  if (TopicDescription_is_topic(description)) return reinterpret_cast<dds_Topic *>(description);
  return reinterpret_cast<dds_ContentFilteredTopic *>(description)->related_topic;
}

}  // namespace

void Publisher_on_writer_matched_info(RtpsWriter *writer, DataReaderInfo *reader, void *context) {
  auto *ctx = static_cast<PublisherMatchContext *>(context);
  // A pair that already has a proxy and still matches keeps it untouched, so a QoS change does not
  // restart that reader's state.
  if (ctx->existing != nullptr) return;
  // The security plug-in's connectability check joins here once the
  // participant runs with one; without it the proxy has no crypto handle.
  DataReaderProxy *proxy = DataReaderProxy_create(reader, writer, 0);
  if (proxy == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher out of memory: Cannot create DataReaderProxy[%04x:%s]", reader->entity_id,
               reader->topic_name);
    return;
  }
  const uint8_t *g = reader->guid;
  DOMAIN_LOG(GLOG_LEVEL_VERBOSE,
             "Publisher SEDP: DataReaderProxy added: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x "
             "%02x%02x%02x%02x",
             g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void Publisher_on_writer_unmatched_info(RtpsWriter *writer, DataReaderInfo *, const MatchResult *result,
                                        void *context) {
  auto *ctx = static_cast<PublisherMatchContext *>(context);
  const char *topic = writer->topic->name(writer->topic);
  // The tests run from the type down and only the first failure is reported. With type_matched 0
  // and violations 2, one inconsistent topic is counted and incompatible_qos stays as it was.
  // Partition and key mismatches are logged but raise no status.
  if (result->type_matched == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher [%05x:%s]: inconsistent topic: Cannot create DataReaderProxy",
               writer->entity_id, topic);
    ++ctx->inconsistent_topics;
  } else if (result->violations > 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher incompatible qos: Cannot create DataReaderProxy for DataWriter[%04x:%s]",
               writer->entity_id, topic);
    // Adds the number of violations, not one per reader: two readers with 2 and 1 violations make
    // a total of 3.
    ctx->incompatible_qos += result->violations;
  } else if (result->partition_matched == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "Publisher incompatible partition: Cannot create DataReaderProxy for DataWriter[%04x:%s]",
               writer->entity_id, topic);
  } else if (result->kind_matched == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Publisher incompatible idl key: Cannot create DataReaderProxy for DataWriter[%04x:%s]",
               writer->entity_id, topic);
  }
  // A pair that matched before the change stops here.
  if (ctx->existing != nullptr) DataReaderProxy_delete(ctx->existing);
}

void Publisher_rematch_writer(dds_Publisher *publisher, dds_DataWriter *writer, DataReaderInfo *const *readers,
                              size_t count) {
  // One context serves the whole loop so that the counts add up, while existing is set afresh for
  // each reader.
  PublisherMatchContext ctx{publisher, nullptr, 0, 0};
  // The caller hands the readers of the writer's topic and type only.
  for (size_t i = 0; i < count; ++i) {
    DataReaderInfo *reader = readers[i];
    if (reader == nullptr) continue;
    const uint8_t *prefix = reader->participant_proxy != nullptr ? reader->participant_proxy->guid_prefix : nullptr;
    // Held from the lookup to the end of the callbacks, so existing cannot go stale against
    // another thread that matches under the same lock.
    std::lock_guard<std::recursive_mutex> match(writer->match_lock);
    ctx.existing = DataWriter_get_datareader_proxy(writer, prefix, reader->entity_id);
    is_datawriter_matched_reader_info(writer, reader, &ctx, Publisher_on_writer_matched_info,
                                      Publisher_on_writer_unmatched_info);
    // Gives back the reference that came with the lookup. After the unmatched callback has deleted
    // the proxy, this reference is what kept the pointer valid until here.
    if (ctx.existing != nullptr) EntityRef_release(&ctx.existing->ref);
    ctx.existing = nullptr;
  }
  // Raised once per call with the totals, after match_lock has been let go.
  if (ctx.inconsistent_topics > 0)
    Topic_raise_inconsistent_topic(related_topic(writer->topic), ctx.inconsistent_topics);
  if (ctx.incompatible_qos > 0) {
    DataWriter_raise_offered_incompatible_qos(writer, ctx.incompatible_qos, 0);
  }
}

void Publisher_rematch(dds_Publisher *publisher) {
  std::vector<dds_DataWriter *> writers;
  Publisher_with_writers(publisher, [&writers](const auto &table) {
    writers.reserve(table.size());
    // A writer whose reference can no longer be acquired is on its way out and is skipped. The
    // others stay valid after the table is left, until the release at the end of their turn.
    for (auto &[id, writer] : table)
      if (EntityRef_acquire(&writer->header.ref) != nullptr) writers.push_back(dcps_of(writer));
  });
  // No publisher lock is held while matching: the callbacks create and
  // delete proxies, which take the writers' own locks.
  for (dds_DataWriter *writer : writers) {
    DataWriter_announce_changed(writer);
    dds_TopicDescription *topic = writer->topic;
    DomainParticipant_visit_remote_datareader_infos(
        publisher->participant, topic->name_edp(topic), topic->type_name(topic),
        [&](DomainParticipantProxy *, DataReaderInfo *const *readers, size_t count) {
          Publisher_rematch_writer(publisher, writer, readers, count);
        });
    EntityRef_release(&writer->header.ref);
  }
}
