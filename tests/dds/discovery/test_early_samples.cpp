// Two participants of this process over loopback. The writer's participant
// knows the reader and writes, while the reader's participant has not yet
// heard the writer announced (made here by taking the writer's record out of
// its table, as if the announcement had been lost): the sample waits, and
// the best-effort reader holds it, as new and unread, once the announcement
// comes again. Without the wait a writer that writes once right after its
// match could lose its only sample.
#include <gtest/gtest.h>

#include <cstring>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "datawriter.h"
#include "endpoint.h"
#include "eventually.h"
#include "participant.h"
#include "dds/dcps/domain/participant_test_support.h"

namespace korvo::test {
namespace {

constexpr dds_DomainId_t kDomain = 83;

int32_t publication_matched(dds_DataWriter *writer) {
  dds_PublicationMatchedStatus status{};
  (void)dds_DataWriter_get_publication_matched_status(writer, &status);
  return status.current_count;
}

int32_t subscription_matched(dds_DataReader *reader) {
  dds_SubscriptionMatchedStatus status{};
  (void)dds_DataReader_get_subscription_matched_status(reader, &status);
  return status.current_count;
}

TEST(EarlySamples, ASampleAheadOfItsWritersAnnouncementReachesTheReader) {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipant *pub_side = create_on_loopback(factory, kDomain);
  dds_DomainParticipant *sub_side = create_on_loopback(factory, kDomain);
  ASSERT_NE(pub_side, nullptr);
  ASSERT_NE(sub_side, nullptr);
  const char *type = "dds::String";
  dds_Topic *pt = dds_DomainParticipant_create_topic(pub_side, "Early", type, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Topic *st = dds_DomainParticipant_create_topic(sub_side, "Early", type, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(pub_side, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(sub_side, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(pt != nullptr && st != nullptr && pub != nullptr && sub != nullptr);
  // Defaults: a reliable writer, a best-effort reader (no repair to rely on).
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, pt, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  dds_DataReader *reader = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(st),
                                                            &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_TRUE(writer != nullptr && reader != nullptr);
  ASSERT_TRUE(eventually([&] { return publication_matched(writer) == 1 && subscription_matched(reader) == 1; }));

  // The reader's participant forgets the writer; the writer still has the reader.
  DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(sub_side, pub_side->rtps.guid_prefix);
  ASSERT_NE(remote, nullptr);
  DataWriterInfo *info = DomainParticipantProxy_get_datawriter_info(remote, writer->entity_id);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(DomainParticipantProxy_remove_datawriter_info(remote, writer->entity_id));
  (void)DataWriterInfo_delete(info);
  EntityRef_release(&remote->ref);
  ASSERT_TRUE(eventually([&] { return subscription_matched(reader) == 0; }));
  ASSERT_EQ(publication_matched(writer), 1);

  ASSERT_EQ(dds_StringDataWriter_write(writer, "ahead of the announcement", dds_HANDLE_NIL), dds_RETCODE_OK);
  // It arrived and waits: the first kept sample makes the participant's holder.
  ASSERT_TRUE(eventually([&] { return sub_side->early_records.load() != nullptr; }));
  DataWriter_announce_changed(writer);
  ASSERT_TRUE(eventually([&] { return subscription_matched(reader) == 1; }));

  dds_StringSeq *values = dds_StringSeq_create(4);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(4);
  bool taken = false;
  ASSERT_TRUE(eventually([&] {
    taken = dds_StringDataReader_take(reader, values, infos, 4, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                      dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK;
    return taken;
  }));
  ASSERT_EQ(dds_StringSeq_length(values), 1u);
  const auto *si = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, 0));
  EXPECT_TRUE(si->valid_data);
  EXPECT_EQ(si->sample_state, dds_NOT_READ_SAMPLE_STATE);
  EXPECT_EQ(si->view_state, dds_NEW_VIEW_STATE);
  EXPECT_EQ(si->instance_state, dds_ALIVE_INSTANCE_STATE);
  EXPECT_STREQ(dds_StringSeq_get(values, 0), "ahead of the announcement");
  dds_StringDataReader_return_loan(reader, values, infos);
  dds_StringSeq_delete(values);
  dds_SampleInfoSeq_delete(infos);

  EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(pub_side), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(sub_side), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, pub_side), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, sub_side), dds_RETCODE_OK);
  dds_DomainParticipantFactory_shutdown();
}

}  // namespace
}  // namespace korvo::test
