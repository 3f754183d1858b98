// The core services the security plug-in calls back, on real participants,
// publishers and writers in a private network namespace: GUID bytes, the
// records filled from the entities' QoS, and plug-in events queued on and
// cancelled from the participant's protocol engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dds/dcps/domain/participant_test_support.h"
#include "dds/rtps/io/test_secure_plugin.h"
#include "builtin_types.h"
#include "datawriter.h"
#include "pmd_api.h"
#include "secured_start.h"

namespace korvo::test {
namespace {

constexpr uint8_t kPrefix[12] = {0x01, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};

TEST(SecurityCoreServices, FactoryInstallsTheTableForTheLoader) {
  ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr);
  EXPECT_EQ(security_core_services(), PMD_api());
  const PMD_API *api = PMD_api();
  EXPECT_EQ(api->DomainParticipant_get_guid, PMD_DomainParticipant_get_guid);
  EXPECT_EQ(api->Event_cancel, PMD_Event_cancel);
}

TEST(SecurityCoreServices, NullArgumentsDoNothing) {
  uint8_t guid[16] = {};
  PMD_DomainParticipant_get_guid(nullptr, guid);
  PMD_DataWriter_get_guid(nullptr, guid);
  PMD_DataReader_get_guid(nullptr, guid);
  EXPECT_EQ(guid[0], 0);
  EXPECT_EQ(PMD_DomainParticipant_get_domain_id(nullptr), -1);
  EXPECT_EQ(PMD_Event_register(nullptr, 8, 0, nullptr, nullptr, 0), 0);
  PMD_Event_cancel(nullptr, 8, nullptr);
  PMD_Topic_get_qos(nullptr);
}

TEST(SecurityCoreServices, ParticipantAndWriterFacts) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 3);
    CHILD_CHECK(p != nullptr);
    // The participant's own prefix, fixed at creation: its receive threads
    // read it from the first datagram on, so it is only read here.
    const uint8_t *prefix = p->rtps.guid_prefix;
    uint8_t guid[16];
    PMD_DomainParticipant_get_guid(p, guid);
    const uint8_t participant_tail[4] = {0x00, 0x00, 0x01, 0xc1};
    CHILD_CHECK(std::memcmp(guid, prefix, 12) == 0 && std::memcmp(guid + 12, participant_tail, 4) == 0);
    CHILD_CHECK(PMD_DomainParticipant_get_domain_id(p) == 3);
    uint32_t address = 0;
    PMD_DomainParticipant_get_nic_ip(p, &address);
    CHILD_CHECK(address == inet_addr("127.0.0.1"));

    // A publisher with the partition names (empty, a, empty, b).
    dds_PublisherQos qos{};
    CHILD_CHECK(dds_DomainParticipant_get_default_publisher_qos(p, &qos) == dds_RETCODE_OK);
    dds_StringSeq_delete(qos.partition.name);
    qos.partition.name = dds_StringSeq_create(4);
    for (const char *name : {"", "a", "", "b"}) dds_StringSeq_add(qos.partition.name, dds_strdup(name));
    dds_Publisher *publisher = dds_DomainParticipant_create_publisher(p, &qos, nullptr, 0);
    dds_PublisherQos_finalize(&qos);
    CHILD_CHECK(publisher != nullptr);
    dds_Topic *topic =
        dds_DomainParticipant_create_topic(p, "Square", "dds::String", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr);
    dds_DataWriter *writer =
        dds_Publisher_create_datawriter2(publisher, 0x00000102, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(writer != nullptr);
    PMD_DataWriter_get_guid(writer, guid);
    const uint8_t writer_tail[4] = {0x00, 0x00, 0x01, 0x02};
    CHILD_CHECK(std::memcmp(guid, prefix, 12) == 0 && std::memcmp(guid + 12, writer_tail, 4) == 0);
    auto endpoint = std::make_unique<PMD_EndpointQos>();
    std::memset(endpoint.get(), 0, sizeof *endpoint);
    PMD_DataWriter_get_qos(writer, endpoint.get());
    CHILD_CHECK(endpoint->partition_count == 2);
    CHILD_CHECK(endpoint->partitions[0].length == 1 && std::strcmp(endpoint->partitions[0].name, "a") == 0);
    CHILD_CHECK(endpoint->partitions[1].length == 1 && std::strcmp(endpoint->partitions[1].name, "b") == 0);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// Refused types and missing targets answer 0; a queued event holds its
// target, and an event the engine cannot take gives back what it holds.
TEST(SecurityCoreServices, EventsQueuedAndCancelled) {
  EXPECT_CHILD_OK(run_in_netns([] {
    TestPlugin plugin;  // installed by hand: it admits the participant with this prefix
    std::memcpy(plugin.guid_prefix, kPrefix, 12);
    // A participant without the SEDP publications writer.
    dds_DomainParticipantFactory *factory =
        start_with_config(cat(loopback_wire(1048576),
                              "BUILTIN_ENDPOINT_SET: [PARTICIPANT_ANNOUNCER, PARTICIPANT_DETECTOR, "
                              "SUBSCRIPTION_ANNOUNCER, SUBSCRIPTION_DETECTOR]\n"));
    CHILD_CHECK(factory != nullptr);
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    uint8_t remote[16] = {1, 2, 3};
    for (int32_t type : {0, 9, 11, -1}) CHILD_CHECK(PMD_Event_register(p, type, 0, remote, nullptr, 0) == 0);
    CHILD_CHECK(p->builtin_endpoints[BUILTIN_SLOT_PUBLICATIONS_WRITER] == nullptr);
    CHILD_CHECK(PMD_Event_register(p, 2, 0, remote, nullptr, 0) == 0);
    // The subscriptions writer is there: a request on it is queued (and, with
    // no handler of its own yet, its reference given back when it runs).
    CHILD_CHECK(p->builtin_endpoints[BUILTIN_SLOT_SUBSCRIPTIONS_WRITER] != nullptr);
    CHILD_CHECK(PMD_Event_register(p, 3, 0, remote, nullptr, 0) == 1);
    // Type 10 copies the GUID: without one nothing is queued.
    CHILD_CHECK(PMD_Event_register(p, 10, 0, nullptr, nullptr, 0) == 0);

    // Queued for later, holding the participant; an engine that no longer
    // runs refuses the event, whose cancel callback gives the plug-in's
    // message back to it and the participant's reference back.
    int first = 1, second = 2;
    const uint64_t later = 60ull * 1000000000ull;
    CHILD_CHECK(PMD_Event_register(p, 10, later, remote, &first, 0) == 1);
    CHILD_CHECK(plugin.crypto_messages_destroyed.empty());
    // A log request carries a copy of the plug-in's sample, which the
    // protocol engine frees after the request ran; the plug-in keeps its own.
    DDS_Security_BuiltinLoggingType *sample = DDS_Security_BuiltinLoggingTypeTypeSupport_alloc();
    CHILD_CHECK(sample != nullptr);
    CHILD_CHECK(PMD_Event_register(p, 7, 0, nullptr, sample, 0) == 1);
    DDS_Security_BuiltinLoggingTypeTypeSupport_free(sample);
    korvo_event_stop(p->event_engine);
    CHILD_CHECK(PMD_Event_register(p, 10, 0, remote, &second, 0) == 0);
    CHILD_CHECK(plugin.crypto_messages_destroyed.size() == 1 && plugin.crypto_messages_destroyed[0] == &second);
    // Deleting the participant works: the cancelled events gave their
    // references back.
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

}  // namespace
}  // namespace korvo::test
