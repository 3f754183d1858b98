// Re-matching a subscriber's reader against the writers a remote participant
// announced after dds_Subscriber_set_qos: a partition change takes the proxy
// of a writer that no longer matches away, a later change matches it again
// once, and QoS violations raise REQUESTED_INCOMPATIBLE_QOS. The remote
// participant and its writers sit in the participant's tables as discovery
// leaves them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datareader.h"
#include "endpoint.h"
#include "participant.h"
#include "remote_record_support.h"
#include "subscriber.h"

namespace {

// Fixture that plays both sides of discovery in one process. SetUp builds a real local participant
// with a topic and a subscriber, then links the fixture's own DomainParticipantProxy into that
// participant. Tests fill the proxy through writer() and drive matching through set_partitions(),
// so no network peer takes part. TearDown undoes it in reverse and finalizes the record after the
// participant has let go of it.
class SubscriberMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 46, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "MatchT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    // The prefix is the key TearDown uses to remove the proxy and the tests use to look up writer
    // proxies, so it is in place before the record is added.
    const uint8_t prefix[12] = {0x01, 0x0f, 0x31, 0x33, 0, 0, 0, 4, 0, 0, 0, 3};
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
    korvo::test::remote_record_init(&remote);
    ASSERT_TRUE(DomainParticipant_add_participant_proxy(participant, &remote));
  }
  void TearDown() override {
    // The infos were created with a pointer to `remote`, so they go while that record is still
    // initialized.
    for (DataWriterInfo *info : infos) DataWriterInfo_delete(info);
    if (participant != nullptr) {
      (void)DomainParticipant_remove_participant_proxy(participant, remote.guid_prefix);
      // Children go before their parents. Tests leave their readers behind, and a reader still
      // holding the topic would make delete_topic fail.
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    korvo::test::remote_record_fini(&remote);
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // A remote writer in the remote participant's table, as discovery adds it.
  DataWriterInfo *writer(uint32_t entity_id, const char *topic_name = "MatchT") {
    DataWriterInfo *info = DataWriterInfo_create(&remote, entity_id, nullptr);
    EXPECT_NE(info, nullptr);
    // ASSERT_* needs a function returning void, so this helper records the failure with EXPECT and
    // leaves early with null.
    if (info == nullptr) return nullptr;
    std::strncpy(info->topic_name, topic_name, sizeof info->topic_name - 1);
    std::strncpy(info->type_name, "Small", sizeof info->type_name - 1);
    EXPECT_TRUE(DomainParticipantProxy_add_datawriter_info(&remote, info));
    infos.push_back(info);
    return info;
  }

  // Creates a reader that differs from the default QoS in reliability alone. The default is copied
  // first because it is a shared constant. The result is returned unchecked, so callers assert on
  // it.
  dds_DataReader *reader(dds_ReliabilityQosPolicyKind reliability) {
    dds_DataReaderQos qos{};
    EXPECT_EQ(dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT), dds_RETCODE_OK);
    qos.reliability.kind = reliability;
    dds_DataReader *r =
        dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    return r;
  }

  // Starts from the subscriber's current QoS and replaces nothing but the partition names, so the
  // partitions are the one possible difference. The return code of the set call is left for the
  // caller to judge.
  dds_ReturnCode_t set_partitions(std::initializer_list<const char *> names) {
    dds_SubscriberQos qos{};
    EXPECT_EQ(dds_Subscriber_get_qos(subscriber, &qos), dds_RETCODE_OK);
    while (dds_StringSeq_length(qos.partition.name) > 0) std::free(dds_StringSeq_remove(qos.partition.name, 0));
    // The sequence holds heap strings, which the loop above releases with std::free, so literals
    // have to be duplicated before they go in.
    for (const char *name : names) EXPECT_EQ(dds_StringSeq_add(qos.partition.name, dds_strdup(name)), 1);
    const dds_ReturnCode_t rc = dds_Subscriber_set_qos(subscriber, &qos);
    dds_SubscriberQos_finalize(&qos);
    return rc;
  }

  // Callers compare the current and total counts, which reading does not reset, so repeated calls
  // in a row give the same values.
  dds_SubscriptionMatchedStatus matched(dds_DataReader *r) {
    dds_SubscriptionMatchedStatus status{};
    EXPECT_EQ(dds_DataReader_get_subscription_matched_status(r, &status), dds_RETCODE_OK);
    return status;
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  DomainParticipantProxy remote{};
  // Infos made by writer(), kept so that TearDown can delete them.
  std::vector<DataWriterInfo *> infos;
};

// Current/total counts run 1/1 after the match made by hand, 1/1 after the unchanged QoS, 0/1 with
// partition A, 1/2 once "A*" meets "AB", and 1/2 after "C" is dropped. The total grows with each
// new match, which is how a second proxy would show.
TEST_F(SubscriberMatch, PartitionChangeTakesTheProxyOfAWriterThatNoLongerMatches) {
  dds_DataReader *r = reader(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(r, nullptr);
  DataWriterInfo *matching = writer(0x103);
  ASSERT_NE(writer(0x203, "OtherT"), nullptr);
  // Discovery matched the writer of the reader's topic when it came (keyless,
  // as the reader).
  ASSERT_NE(DataWriterProxy_create(matching, r, 0), nullptr);
  EXPECT_EQ(matched(r).current_count, 1);

  ASSERT_EQ(set_partitions({}), dds_RETCODE_OK);
  EXPECT_EQ(matched(r).total_count, 1) << "an unchanged QoS re-matches nothing";

  ASSERT_EQ(set_partitions({"A"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(r).current_count, 0) << "a writer without partition A no longer matches";
  EXPECT_EQ(matched(r).total_count, 1);
  // The counts alone would not prove that the proxy left the reader's table, so it is looked up as
  // well.
  EXPECT_EQ(DataReader_get_datawriter_proxy(r, remote.guid_prefix, 0x103), nullptr);
  EXPECT_EQ(DataReader_get_datawriter_proxy(r, remote.guid_prefix, 0x203), nullptr) << "another topic";

  // The writer's partition changes under the info's lock because it is shared with the
  // participant's tables. The name sequence may not exist yet and is then created first.
  pthread_mutex_lock(&matching->lock);
  if (matching->group_qos.partition.name == nullptr) matching->group_qos.partition.name = dds_StringSeq_create(1);
  ASSERT_EQ(dds_StringSeq_add(matching->group_qos.partition.name, dds_strdup("A*")), 1);
  pthread_mutex_unlock(&matching->lock);
  // The pattern "A*" covers "AB" but not "C"; one common partition is enough for a match.
  ASSERT_EQ(set_partitions({"AB", "C"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(r).current_count, 1);
  EXPECT_EQ(matched(r).total_count, 2);
  // Dropping "C" is a real QoS change, so matching runs again, and the total staying at 2 shows
  // that the existing proxy was kept.
  ASSERT_EQ(set_partitions({"AB"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(r).current_count, 1) << "still matched: no second proxy";
  EXPECT_EQ(matched(r).total_count, 2);
}

TEST_F(SubscriberMatch, ViolationsRaiseRequestedIncompatibleQos) {
  dds_DataReader *r = reader(dds_RELIABLE_RELIABILITY_QOS);
  ASSERT_NE(r, nullptr);
  DataWriterInfo *info = writer(0x303);
  // A reliable reader asks for more than a best-effort writer offers. This has to be set before
  // set_partitions, the call that makes the subscriber compare the two.
  info->qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  ASSERT_EQ(set_partitions({"P"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(r).current_count, 0);
  dds_RequestedIncompatibleQosStatus status{};
  status.policies = dds_QosPolicyCountSeq_create(4);
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(r, &status), dds_RETCODE_OK);
  // One violation is counted and attributed to reliability, although the writer has no partition
  // "P" either.
  EXPECT_EQ(status.total_count, 1);
  EXPECT_EQ(status.last_policy_id, dds_RELIABILITY_QOS_POLICY_ID);
  dds_QosPolicyCountSeq_delete(status.policies);
}

}  // namespace
