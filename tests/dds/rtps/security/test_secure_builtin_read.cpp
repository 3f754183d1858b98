// The application's reads from the secure discovery readers. Two secured
// participants of one process run the tests' plug-in, which asks for secure
// discovery of their writers and of the readers of one topic: the peer's
// writer and reader of that topic are announced on the secure SEDP writers.
// The victim's secure publications and subscriptions readers, looked up by
// topic name on its built-in subscriber, hold what discovery received there
// and decode it for the application exactly as the plain readers decode
// theirs: the peer's endpoint with its topic and its keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datareader.h"
#include "datawriter.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "dds/secure_test_plugin.h"
#include "eventually.h"
#include "netns_child.h"
#include "participant.h"
#include "secured_start.h"
#include "sedp.h"
#include "str_cat.h"

namespace korvo::test {
namespace {

constexpr const char *kSealed = "SealedRead";
constexpr SecuredTopicSpec kTopic{7,
                                  {0x01, 0x0f, 0x5e, 0xd1, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                                  "!a{(type=Pair,member=2)i(name=id,key)i(name=v)",
                                  "Pair",
                                  kSealed};

const std::string kConfig = cat(loopback_config("error"), kSecurityOn,
                                builtin_endpoint_set({kPlainBuiltins, kHandshakeBuiltins, kSecureSedpBuiltins,
                                                      kKeyExchangeBuiltins, kSecureSpdpBuiltins}));

// The victim's reader of built-in topic `name`.
dds_DataReader *builtin_reader(dds_DomainParticipant *victim, const char *name) {
  dds_Subscriber *builtin = dds_DomainParticipant_get_builtin_subscriber(victim);
  return builtin == nullptr ? nullptr : dds_Subscriber_lookup_datareader(builtin, name);
}

// Take from `reader` until a valid sample satisfies `wanted` (each sample
// is taken once, as discovery delivered it); false when none came.
template <typename Record, typename Wanted, typename Finalize>
bool takes_eventually(dds_DataReader *reader, Wanted wanted, Finalize finalize) {
  return eventually([&] {
    Record record{};
    dds_SampleInfo info{};
    while (dds_DataReader_take_next_sample(reader, &record, &info) == dds_RETCODE_OK) {
      const bool found = info.valid_data && wanted(record);
      if (info.valid_data) finalize(&record);
      if (found) return true;
      record = Record{};
    }
    return false;
  });
}

// The built-in key names the endpoint: its entity id leads.
bool names_endpoint(const dds_BuiltinTopicKey_t &key, uint32_t entity_id) {
  return (key.value[0] & 0xff) == (entity_id >> 24);
}

int secure_read_body() {
  dds_DomainParticipantFactory *factory = start_with_config(kConfig);
  TestPluginState *plugin = loaded_plugin();
  CHILD_CHECK(factory != nullptr && plugin != nullptr);
  plugin->secret = "quillet builtin read secret";
  plugin->secure_discovery_topic = kSealed;  // its readers go through secure discovery
  TestPluginEndpoints *endpoints = loaded_endpoints();
  CHILD_CHECK(endpoints != nullptr);
  endpoints->writer_creatable.store(0);  // and every writer
  SecuredSide victim;
  SecuredSide peer;
  CHILD_CHECK(victim.open(factory, plugin, kTopic, 1, 1));
  CHILD_CHECK(peer.open(factory, plugin, kTopic, 2, 2));

  dds_Publisher *peer_pub =
      dds_DomainParticipant_create_publisher(peer.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *peer_sub =
      dds_DomainParticipant_create_subscriber(peer.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *victim_pub =
      dds_DomainParticipant_create_publisher(victim.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *victim_sub =
      dds_DomainParticipant_create_subscriber(victim.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(peer_pub != nullptr && peer_sub != nullptr && victim_pub != nullptr && victim_sub != nullptr);
  dds_DataWriter *peer_writer = reliable_writer(peer_pub, peer.topic);
  dds_DataReader *peer_reader = reliable_reader(peer_sub, peer.topic);
  dds_DataWriter *victim_writer = reliable_writer(victim_pub, victim.topic);
  dds_DataReader *victim_reader = reliable_reader(victim_sub, victim.topic);
  CHILD_CHECK(peer_writer != nullptr && peer_reader != nullptr && victim_writer != nullptr && victim_reader != nullptr);
  // Matched both ways: the victim learned both of the peer's endpoints.
  CHILD_CHECK(eventually([&] { return publication_matches(victim_writer) == 1; }));
  CHILD_CHECK(eventually([&] {
    dds_SubscriptionMatchedStatus s{};
    dds_DataReader_get_subscription_matched_status(victim_reader, &s);
    return s.current_count == 1;
  }));

  // The peer's writer and reader, as discovery delivered them to the
  // victim's secure publications and subscriptions readers.
  const uint8_t *peer_prefix = peer.participant->rtps.guid_prefix;
  dds_DataReader *publications = builtin_reader(victim.participant, "BuiltinPublicationsSecure");
  CHILD_CHECK(publications != nullptr && publications->entity_id == SEDP_PUBLICATIONS_SECURE_READER_ID);
  CHILD_CHECK((takes_eventually<dds_PublicationBuiltinTopicData>(
      publications,
      [&](const dds_PublicationBuiltinTopicData &pub) {
        return std::memcmp(pub.participant_key, peer_prefix, 12) == 0 &&
               names_endpoint(pub.key, peer_writer->entity_id) && std::strcmp(pub.topic_name, kSealed) == 0 &&
               std::strcmp(pub.type_name, "Pair") == 0 && pub.reliability.kind == dds_RELIABLE_RELIABILITY_QOS;
      },
      PublicationBuiltinTopicData_finalize)));
  dds_DataReader *subscriptions = builtin_reader(victim.participant, "BuiltinSubscriptionsSecure");
  CHILD_CHECK(subscriptions != nullptr && subscriptions->entity_id == SEDP_SUBSCRIPTIONS_SECURE_READER_ID);
  CHILD_CHECK((takes_eventually<dds_SubscriptionBuiltinTopicData>(
      subscriptions,
      [&](const dds_SubscriptionBuiltinTopicData &sub) {
        return std::memcmp(sub.participant_key, peer_prefix, 12) == 0 &&
               names_endpoint(sub.key, peer_reader->entity_id) && std::strcmp(sub.topic_name, kSealed) == 0;
      },
      SubscriptionBuiltinTopicData_finalize)));

  peer.close();
  victim.close();
  dds_DomainParticipantFactory_shutdown();
  return 0;
}

TEST(SecureBuiltinRead, SecureDiscoveryReadersDecodeThePeersEndpointsForTheApplication) {
  const int rc = run_in_netns(secure_read_body);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace korvo::test
