// Re-matching a publisher's writer against the readers a remote participant
// announced: new matches get a proxy, a partition change takes the proxy of
// a reader that no longer matches away, and QoS violations and other topics
// are counted or skipped. The remote participant and its readers sit in the
// participant's tables as discovery leaves them, so that dds_Publisher_set_qos
// finds them itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datawriter.h"
#include "endpoint.h"
#include "participant.h"
#include "publisher.h"
#include "remote_record_support.h"

namespace {

// The fixture joins a real local participant to a hand-made remote one. A test makes a writer with
// writer(), places remote readers with reader(), then calls set_partitions() to make the publisher
// match again, and reads the outcome through matched(). Readers must be in place before
// set_partitions(), because nothing else in the fixture starts a matching pass.
class PublisherMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    // Domain 45 differs from the 46 used by the read tests, so participants of the two suites do
    // not discover each other when they run side by side on one host.
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 45, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "MatchT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    const uint8_t prefix[12] = {0x01, 0x0f, 0x31, 0x32, 0, 0, 0, 4, 0, 0, 0, 2};
    // The prefix is filled in before the remote is added to the participant, because the removal
    // in TearDown and the proxy lookups in the tests use these same 12 bytes to name it.
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
    korvo::test::remote_record_init(&remote);
    ASSERT_TRUE(DomainParticipant_add_participant_proxy(participant, &remote));
  }
  void TearDown() override {
    // Each info was created against &remote, so all of them go before remote itself is finalized.
    for (DataReaderInfo *info : infos) DataReaderInfo_delete(info);
    // gtest runs TearDown even when an assertion stopped SetUp, so participant can still be null
    // here.
    if (participant != nullptr) {
      (void)DomainParticipant_remove_participant_proxy(participant, remote.guid_prefix);
      // DDS refuses to delete an entity that still contains others, so the order runs from the
      // inside out: writers, publisher, topic, participant. The type support goes last because it
      // was registered with the participant.
      EXPECT_EQ(dds_Publisher_delete_contained_entities(publisher), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    korvo::test::remote_record_fini(&remote);
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // A remote reader in the remote participant's table, as discovery adds it.
  DataReaderInfo *reader(uint32_t entity_id, const char *topic_name = "MatchT", const char *type_name = "Small") {
    // The new info carries no partition names unless a test adds some, which puts the reader in
    // the default partition. The returned pointer stays owned by the fixture.
    DataReaderInfo *info = DataReaderInfo_create(&remote, entity_id);
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return nullptr;
    // strncpy zero-fills the rest of the field, so a name shorter than the field ends properly.
    // "MatchT" and "Small" are the defaults because they equal the local topic, which makes a
    // plain reader(id) a candidate for matching.
    std::strncpy(info->topic_name, topic_name, sizeof info->topic_name - 1);
    std::strncpy(info->type_name, type_name, sizeof info->type_name - 1);
    EXPECT_TRUE(DomainParticipantProxy_add_datareader_info(&remote, info));
    infos.push_back(info);
    return info;
  }

  // Starts from a copy of the default QoS so that reliability is the one policy a test varies. The
  // result is null when creation fails, which the tests assert on. The writer belongs to the
  // publisher and is deleted with its contained entities.
  dds_DataWriter *writer(dds_ReliabilityQosPolicyKind reliability) {
    dds_DataWriterQos qos{};
    EXPECT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
    qos.reliability.kind = reliability;
    dds_DataWriter *w = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    return w;
  }

  // A publisher QoS change of its partitions to `names`.
  dds_ReturnCode_t set_partitions(std::initializer_list<const char *> names) {
    // Works on a fetched copy of the current QoS, empties its name list and fills in the new one,
    // so the other policies stay as they were. Going from {"AB", "C"} to {"AB"} removes both names
    // and adds one back. An empty list means the default partition.
    dds_PublisherQos qos{};
    EXPECT_EQ(dds_Publisher_get_qos(publisher, &qos), dds_RETCODE_OK);
    while (dds_StringSeq_length(qos.partition.name) > 0) std::free(dds_StringSeq_remove(qos.partition.name, 0));
    // Names are heap copies because the list's strings are released with std::free, as in the loop
    // above; a literal must not go in directly.
    for (const char *name : names) EXPECT_EQ(dds_StringSeq_add(qos.partition.name, dds_strdup(name)), 1);
    // The code is kept until the copy is finalized, so a refused change releases the copy as well.
    const dds_ReturnCode_t rc = dds_Publisher_set_qos(publisher, &qos);
    dds_PublisherQos_finalize(&qos);
    return rc;
  }

  // Reading this status resets its change counters in DDS, so a test that calls this several times
  // in a row can compare current_count and total_count, but not the two change fields.
  dds_PublicationMatchedStatus matched(dds_DataWriter *w) {
    dds_PublicationMatchedStatus status{};
    EXPECT_EQ(dds_DataWriter_get_publication_matched_status(w, &status), dds_RETCODE_OK);
    return status;
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  DomainParticipantProxy remote{};
  // Holds what reader() created, so TearDown can delete it whether or not the test body ran to its
  // end.
  std::vector<DataReaderInfo *> infos;
};

// Follows one reader through match, loss and new match. The pair current_count/total_count goes
// 1/1, 0/1, 1/2 and stays at 1/2, since the total counts matches made and does not fall when one
// is lost.
TEST_F(PublisherMatch, PartitionChangeTakesTheProxyOfAReaderThatNoLongerMatches) {
  dds_DataWriter *w = writer(dds_RELIABLE_RELIABILITY_QOS);
  ASSERT_NE(w, nullptr);
  DataReaderInfo *const readers[] = {reader(0x104), reader(0x204, "OtherT")};
  // Discovery matched the reader of the writer's topic when it came.
  ASSERT_NE(DataReaderProxy_create(readers[0], w, 0), nullptr);
  EXPECT_EQ(matched(w).current_count, 1);
  // The reference from this lookup is given back by EntityRef_release below. The proxy must not be
  // used after that, because the partition change further down takes it from the writer.
  DataReaderProxy *proxy = DataWriter_get_datareader_proxy(w, remote.guid_prefix, 0x104);
  ASSERT_NE(proxy, nullptr);
  // The secured delivery path finds the matched reader's crypto handle.
  proxy->crypto_handle = 77;
  // The handle is looked up through the writer's I/O interface by prefix and entity id, and 0
  // stands for a reader that is not matched. The value 77 is arbitrary, but must differ from 0 to
  // be told apart from that answer.
  RTPSWriterIO *io = &w->io.base;
  EXPECT_EQ(io->reader_crypto_handle(io, remote.guid_prefix, 0x104), 77u);
  EXPECT_EQ(io->reader_crypto_handle(io, remote.guid_prefix, 0x504), 0u) << "no such reader";
  EntityRef_release(&proxy->ref);

  // An unchanged QoS re-matches nothing.
  ASSERT_EQ(set_partitions({}), dds_RETCODE_OK);
  EXPECT_EQ(matched(w).current_count, 1);
  EXPECT_EQ(matched(w).total_count, 1);

  // The reader is still in the default partition, which does not match the named partition A.
  ASSERT_EQ(set_partitions({"A"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(w).current_count, 0) << "a reader without partition A no longer matches";
  EXPECT_EQ(matched(w).total_count, 1);
  EXPECT_EQ(DataWriter_get_datareader_proxy(w, remote.guid_prefix, 0x104), nullptr);
  EXPECT_EQ(DataWriter_get_datareader_proxy(w, remote.guid_prefix, 0x204), nullptr) << "another topic";

  // The reader moves to partition A* (as a new announcement would say); the
  // next change of the publisher's partitions matches it again, once.
  pthread_mutex_lock(&readers[0]->lock);
  // A reader without partitions may have no list at all, so one is made before the name is added.
  if (readers[0]->group_qos.partition.name == nullptr) readers[0]->group_qos.partition.name = dds_StringSeq_create(1);
  ASSERT_EQ(dds_StringSeq_add(readers[0]->group_qos.partition.name, dds_strdup("A*")), 1);
  pthread_mutex_unlock(&readers[0]->lock);
  // A* is a pattern that covers AB but not C; one common partition is enough for a match. The
  // earlier proxy is gone, so this counts as a new match and the total rises from 1 to 2.
  ASSERT_EQ(set_partitions({"AB", "C"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(w).current_count, 1);
  EXPECT_EQ(matched(w).total_count, 2);
  // Dropping C is a real change, so matching runs again, unlike the unchanged QoS above. AB still
  // fits A*, and the existing proxy has to be kept.
  ASSERT_EQ(set_partitions({"AB"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(w).current_count, 1) << "still matched: no second proxy";
  EXPECT_EQ(matched(w).total_count, 2);
}

// A best-effort writer cannot serve a reader that requests reliable delivery, so the pair must end
// up counted as incompatible and not matched.
TEST_F(PublisherMatch, ViolationsRaiseOfferedIncompatibleQos) {
  dds_DataWriter *w = writer(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(w, nullptr);
  DataReaderInfo *info = reader(0x304);
  // The request is set before set_partitions(), whose matching pass is what reads it.
  info->qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  // The partition change serves to start matching. The reader is not in partition P either, yet
  // the reliability violation is expected to be counted.
  ASSERT_EQ(set_partitions({"P"}), dds_RETCODE_OK);
  EXPECT_EQ(matched(w).current_count, 0);
  // The flag is checked before the status is fetched, because fetching a status clears its change
  // flag in DDS.
  EXPECT_EQ(dds_DataWriter_get_status_changes(w) & dds_OFFERED_INCOMPATIBLE_QOS_STATUS,
            dds_OFFERED_INCOMPATIBLE_QOS_STATUS);
  dds_OfferedIncompatibleQosStatus status{};
  // The caller supplies the list that receives the counts per policy, and deletes it at the end.
  status.policies = dds_QosPolicyCountSeq_create(4);
  ASSERT_EQ(dds_DataWriter_get_offered_incompatible_qos_status(w, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 1);
  EXPECT_EQ(status.total_count_change, 1);
  EXPECT_EQ(status.last_policy_id, dds_RELIABILITY_QOS_POLICY_ID);
  ASSERT_EQ(dds_QosPolicyCountSeq_length(status.policies), 27u);
  QosPolicyCount entry{};
  // The list is indexed by policy id, and each element is a 64-bit image of a QosPolicyCount.
  // Copying the bytes out avoids reading the integer through an unrelated type; the struct must
  // fit in those 8 bytes.
  const uint64_t image = dds_QosPolicyCountSeq_get(status.policies, dds_RELIABILITY_QOS_POLICY_ID);
  std::memcpy(&entry, &image, sizeof entry);
  EXPECT_EQ(entry.policy_id, dds_RELIABILITY_QOS_POLICY_ID);
  EXPECT_EQ(entry.count, 1);
  dds_QosPolicyCountSeq_delete(status.policies);
}

}  // namespace
