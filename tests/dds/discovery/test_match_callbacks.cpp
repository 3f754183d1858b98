// Matching a discovered writer against the local readers of its topic: a
// match makes one proxy however often the writer is announced again, a
// partition change ends the match and a later match makes a new one,
// incompatible policies raise the reader's status, and the security plug-in
// judges the match on a whole description of the writer or refuses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <korvodds/typesupport.h>

#include "dds/dcps/domain/participant_test_support.h"
#include "config.h"
#include "datareader.h"
#include "discovery_test_support.h"
#include "endpoint_security.h"

using korvo::test::CountingPlugin;
using korvo::test::DiscoveryTest;

namespace {

// The fixture stages one side of discovery by hand: a local participant with a type, topic and
// subscriber, and a record standing for a remote participant. Each test that uses it creates a
// reader, places a writer description in the record's table and passes it to
// DomainParticipantProxy_on_sedp_writer, as if the writer had just been announced. The outcome is
// read back from the reader's proxy table, its statuses, the log or the plug-in's counter.
// Changing a description has no effect by itself in these tests; the writer is announced again
// afterwards. The last test needs no fixture and checks the security description's layout
// directly.
class MatchCallbacks : public DiscoveryTest {
 protected:
  // The base comes first because it supplies the participant that the later steps use. A failed
  // ASSERT leaves this function at once, so later members stay null, which TearDown allows for.
  void SetUp() override {
    DiscoveryTest::SetUp();
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "MatchT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    const DomainParticipantProxyAnnouncement a = announcement(30);
    record = DomainParticipantProxy_create(participant, &a);
    ASSERT_NE(record, nullptr);
  }
  // Takes things down in dependency order: the remote record, then the readers inside the
  // subscriber, the subscriber, and the topic those readers used. The type support goes last,
  // after the base has finished with the participant it was registered with.
  void TearDown() override {
    if (record != nullptr) (void)DomainParticipantProxy_delete(record);
    if (subscriber != nullptr) {
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
    }
    if (topic != nullptr) {
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
    }
    DiscoveryTest::TearDown();
    dds_TypeSupport_delete(type);
  }

  // Starts from the default QoS and overrides only the two policies the tests vary. Returns null
  // if creation fails, so callers assert on the result; ASSERT cannot be used here because the
  // function returns a value.
  dds_DataReader *reader(dds_ReliabilityQosPolicyKind reliability, dds_DurabilityQosPolicyKind durability) {
    dds_DataReaderQos qos{};
    EXPECT_EQ(dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT), dds_RETCODE_OK);
    qos.reliability.kind = reliability;
    qos.durability.kind = durability;
    dds_DataReader *r =
        dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    return r;
  }

  // A remote writer of the topic, registered in the record's table (which
  // holds the only count).
  DataWriterInfo *remote_writer(uint32_t entity_id) {
    DataWriterInfo *info = DataWriterInfo_create(record, entity_id, nullptr);
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return nullptr;
    // Both names equal those SetUp gave the local topic and type, so the writer is a candidate for
    // the test's reader.
    std::strncpy(info->topic_name, "MatchT", sizeof info->topic_name - 1);
    std::strncpy(info->type_name, "Small", sizeof info->type_name - 1);
    EXPECT_TRUE(DomainParticipantProxy_add_datawriter_info(record, info));
    // Drops the creator's count only after the table has taken the description. The returned
    // pointer is therefore borrowed: callers must not release it, and it lasts only as long as the
    // record keeps the entry.
    EntityRef_release(&info->ref);
    return info;
  }

  // Replaces the whole partition list under the description's lock. An empty list installs an
  // empty sequence, not a null one.
  void set_partitions(DataWriterInfo *info, std::initializer_list<std::string> names) {
    pthread_mutex_lock(&info->lock);
    dds_StringSeq_delete(info->group_qos.partition.name);
    info->group_qos.partition.name = dds_StringSeq_create(uint32_t(names.size()));
    // The names are duplicated because the caller's strings are temporaries that die at the end of
    // the calling statement.
    for (const std::string &name : names) dds_StringSeq_add(info->group_qos.partition.name, dds_strdup(name.c_str()));
    pthread_mutex_unlock(&info->lock);
  }

  // Returns a borrowed pointer, or null when the reader has no proxy for this writer. Use it only
  // while the match stands.
  DataWriterProxy *proxy_of(dds_DataReader *r, const DataWriterInfo *info) {
    DataWriterProxy *proxy = DataReader_get_datawriter_proxy(r, prefix, info->entity_id);
    if (proxy != nullptr) EntityRef_release(&proxy->ref);  // still held by the reader's table
    return proxy;
  }

  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  DomainParticipantProxy *record = nullptr;
};

TEST_F(MatchCallbacks, PartitionChangeEndsTheMatchAndARematchMakesANewProxy) {
  dds_DataReader *r = reader(dds_BEST_EFFORT_RELIABILITY_QOS, dds_VOLATILE_DURABILITY_QOS);
  ASSERT_NE(r, nullptr);
  DataWriterInfo *info = remote_writer(0x103);
  ASSERT_NE(info, nullptr);

  DomainParticipantProxy_on_sedp_writer(record, info);
  DataWriterProxy *first = proxy_of(r, info);
  ASSERT_NE(first, nullptr);
  // Announced again, unchanged: still the one proxy.
  DomainParticipantProxy_on_sedp_writer(record, info);
  EXPECT_EQ(proxy_of(r, info), first);
  dds_SubscriptionMatchedStatus matched{};
  ASSERT_EQ(dds_DataReader_get_subscription_matched_status(r, &matched), dds_RETCODE_OK);
  EXPECT_EQ(matched.total_count, 1);

  set_partitions(info, {"elsewhere"});
  // Only this one announcement runs while the log is captured, so the message checked below must
  // come from it.
  const std::string log = korvo::test::log_file_of([&] { DomainParticipantProxy_on_sedp_writer(record, info); });
  EXPECT_EQ(proxy_of(r, info), nullptr);
  EXPECT_NE(log.find("ParticipantProxy incompatible partition: Cannot create DataWriterProxy for DataReader["),
            std::string::npos)
      << log;

  set_partitions(info, {});
  DomainParticipantProxy_on_sedp_writer(record, info);
  // The address is not compared with the first proxy's, since freed memory may be reused. The
  // total rising from 1 to 2 is what shows a new match.
  EXPECT_NE(proxy_of(r, info), nullptr);
  ASSERT_EQ(dds_DataReader_get_subscription_matched_status(r, &matched), dds_RETCODE_OK);
  EXPECT_EQ(matched.total_count, 2) << "a second match";
  EXPECT_EQ(matched.current_count, 1);
}

TEST_F(MatchCallbacks, TwoIncompatiblePoliciesCountTwiceAndTriggerTheCondition) {
  dds_DataReader *r = reader(dds_RELIABLE_RELIABILITY_QOS, dds_TRANSIENT_LOCAL_DURABILITY_QOS);
  ASSERT_NE(r, nullptr);
  DataWriterInfo *info = remote_writer(0x203);
  ASSERT_NE(info, nullptr);
  // The reader requests reliable and transient-local; the writer offers the weaker best-effort and
  // volatile, so both policies fail in a single announcement.
  info->qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  info->qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;

  DomainParticipantProxy_on_sedp_writer(record, info);
  EXPECT_EQ(proxy_of(r, info), nullptr);
  dds_StatusCondition *condition = dds_DataReader_get_statuscondition(r);
  ASSERT_NE(condition, nullptr);
  // Checked before the status is fetched, because fetching a status resets its changed state and
  // could clear the trigger.
  EXPECT_TRUE(dds_StatusCondition_get_trigger_value(condition));
  dds_RequestedIncompatibleQosStatus status{};
  status.policies = dds_QosPolicyCountSeq_create(4);
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(r, &status), dds_RETCODE_OK);
  // One announcement adds one per failing policy, hence 2. The change is also 2 because nothing
  // has read the status before.
  EXPECT_EQ(status.total_count, 2);
  EXPECT_EQ(status.total_count_change, 2);
  dds_QosPolicyCountSeq_delete(status.policies);
}

TEST_F(MatchCallbacks, SecurityJudgesAWholeDescriptionOrRefuses) {
  dds_DataReader *r = reader(dds_BEST_EFFORT_RELIABILITY_QOS, dds_VOLATILE_DURABILITY_QOS);
  ASSERT_NE(r, nullptr);
  DataWriterInfo *fits = remote_writer(0x303);
  DataWriterInfo *crowded = remote_writer(0x403);
  ASSERT_NE(fits, nullptr);
  ASSERT_NE(crowded, nullptr);
  std::initializer_list<std::string> twenty = {"p0",  "p1",  "p2",  "p3",  "p4",  "p5",  "p6",  "p7",  "p8",  "p9",
                                               "p10", "p11", "p12", "p13", "p14", "p15", "p16", "p17", "p18", "*"};
  // The closing "*" is a wildcard, so a refusal is not simply down to partition names that fail to
  // match.
  set_partitions(crowded, twenty);

  CountingPlugin plugin;
  int handle = 0;
  // The participant's own threads read the handle: its announcements, on its
  // engine's thread, and the receive threads screening them. Own messages
  // are dropped while it is borrowed (a message already being screened is
  // given time to pass), and the borrowing runs on the engine's thread.
  std::atomic_ref<uint8_t> allow_loopback(KORVODDS_CONFIG->data.allow_loopback);
  const uint8_t saved = allow_loopback.exchange(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int after_fits = 0;
  int after_crowded = 0;
  ASSERT_TRUE(korvo::test::on_engine(participant->event_engine, [&] {
    // The handle is a local variable of this test, so it is lent and withdrawn within the same
    // engine call and nothing keeps its address afterwards.
    korvo::test::lend_security_handle(participant, &handle);
    DomainParticipantProxy_on_sedp_writer(record, fits);
    // Sampled between the two announcements so that each judgement can be attributed to its
    // writer.
    after_fits = CountingPlugin::judgements.load();
    DomainParticipantProxy_on_sedp_writer(record, crowded);
    after_crowded = CountingPlugin::judgements.load();
    korvo::test::lend_security_handle(participant, nullptr);
  }));
  allow_loopback.store(saved);

  DataWriterProxy *granted = proxy_of(r, fits);
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->crypto_handle, 7u) << "the plug-in's handle of the match";
  EXPECT_EQ(after_fits, 1);
  EXPECT_EQ(proxy_of(r, crowded), nullptr) << "twenty partitions cannot be described: refused";
  EXPECT_EQ(after_crowded, after_fits) << "the plug-in never saw a cut-down description";
}

TEST(EndpointSecurityDescription, LayoutAndLimits) {
  DomainParticipantProxy record{};
  // Fills the prefix with 1 to 12, which puts the entity id at bytes 12 to 15: 0x00000102 is
  // stored as 00 00 01 02.
  for (int i = 0; i < 12; ++i) record.guid_prefix[i] = uint8_t(i + 1);
  dds_StringSeq *partitions = dds_StringSeq_create(2);
  dds_StringSeq_add(partitions, dds_strdup("A"));
  dds_StringSeq_add(partitions, dds_strdup("B*"));
  const uint32_t security_info[2] = {0x11, 0x22};
  EndpointSecurityDescription d;
  ASSERT_TRUE(EndpointSecurityDescription_fill(&d, &record, 0x00000102, "T", "Y", partitions, nullptr, security_info));
  const auto *bytes = reinterpret_cast<const uint8_t *>(&d);
  EXPECT_EQ(bytes[12], 0x00);
  EXPECT_EQ(bytes[15], 0x02) << "entity id big-endian";
  EXPECT_EQ(bytes[31], 0xc1);
  EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 32), "T");
  EXPECT_EQ(d.partition_count, 2);
  // "B*" has two characters, plus the terminator makes 3.
  EXPECT_EQ(d.partitions[1].length, 3) << "the length counts the terminator";
  EXPECT_EQ(d.security_info[1], 0x22u);

  // With its terminator this name needs 257 bytes. The two names before it were accepted above,
  // and one oversized name fails the whole fill.
  const std::string long_name(256, 'x');
  dds_StringSeq_add(partitions, dds_strdup(long_name.c_str()));
  EXPECT_FALSE(EndpointSecurityDescription_fill(&d, &record, 0x102, "T", "Y", partitions, nullptr, security_info))
      << "a partition name that does not fit its slot is not cut";
  dds_StringSeq_delete(partitions);
}

}  // namespace
