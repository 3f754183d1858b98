// Connecting a remote participant's built-in endpoints: which pairs get
// proxies for which endpoint sets, the discovery records every remote
// participant gets (the secure pairs' only where security runs), and the
// secure bits of a participant that never authenticated.
#include <gtest/gtest.h>

#include "datareader.h"
#include "discovery_test_support.h"

using korvo::test::CountingPlugin;
using korvo::test::DiscoveryTest;

namespace {

// Creation makes the SPDP pair's records (the stateless pair's too where
// security runs from the start, which it does not here), the connection the
// three plain pairs' and, when the participant runs security, the four
// secure pairs' too.
constexpr uint64_t kPlainRecordsPerTable = 1 + 3;
constexpr uint64_t kRecordsPerTable = kPlainRecordsPerTable + 4;
constexpr uint32_t kSecureWriters[] = {ENTITYID_SECURE_SPDP_WRITER, ENTITYID_SECURE_PUBLICATIONS_WRITER,
                                       ENTITYID_SECURE_SUBSCRIPTIONS_WRITER,
                                       ENTITYID_SECURE_PARTICIPANT_MESSAGE_WRITER};

// A quiet participant of a domain of its own: the test sets its security
// handle while it runs.
class BuiltinConnection : public DiscoveryTest {
 protected:
  BuiltinConnection() {
    domain_id = 94;
    quiet = true;
  }
};

TEST_F(BuiltinConnection, EndpointSetsDecideWhichPairsAreConnected) {
  const struct {
    uint32_t remote_set;
    bool proxies;
  } cases[] = {
      {0xC3F, true},  // participant message, publications and subscriptions
      {0x3, false},   // participant announcer and detector only
  };
  CountingPlugin plugin;  // loaded, but the participant has no security handle
  uint8_t tag = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.remote_set);
    const DomainParticipantProxyAnnouncement a = announcement(tag++, c.remote_set);
    DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(DomainParticipantProxy_connect_builtin_endpoints(record));
    // No security handle: no secure records, which nothing could use.
    EXPECT_EQ(record->datawriter_infos->size, kPlainRecordsPerTable);
    EXPECT_EQ(record->datareader_infos->size, kPlainRecordsPerTable);
    for (uint32_t id :
         {ENTITYID_PARTICIPANT_MESSAGE_WRITER, ENTITYID_PUBLICATIONS_WRITER, ENTITYID_SUBSCRIPTIONS_WRITER})
      EXPECT_TRUE(DomainParticipantProxy_contains_datawriter_info(record, id)) << std::hex << id;
    for (uint32_t id : kSecureWriters)
      EXPECT_FALSE(DomainParticipantProxy_contains_datawriter_info(record, id)) << std::hex << id;
    for (auto field :
         {&DomainParticipantProxy::message_writer_proxy, &DomainParticipantProxy::publications_writer_proxy,
          &DomainParticipantProxy::subscriptions_writer_proxy})
      EXPECT_EQ(record->*field != nullptr, c.proxies);
    for (auto field :
         {&DomainParticipantProxy::message_reader_proxy, &DomainParticipantProxy::publications_reader_proxy,
          &DomainParticipantProxy::subscriptions_reader_proxy})
      EXPECT_EQ(record->*field != nullptr, c.proxies);
    if (c.proxies) {
      // The local publications reader now knows the remote publications writer.
      RtpsReader *reader = DomainParticipant_builtin_reader(participant, BUILTIN_SLOT_PUBLICATIONS_READER);
      ASSERT_NE(reader, nullptr);
      DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, prefix, ENTITYID_PUBLICATIONS_WRITER);
      EXPECT_EQ(proxy, record->publications_writer_proxy);
      if (proxy != nullptr) EntityRef_release(&proxy->ref);
    }
    EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
  }
  EXPECT_EQ(CountingPlugin::calls.load(), 0) << "no security call without a security handle";
}

TEST_F(BuiltinConnection, UnauthenticatedParticipantLosesItsSecureBits) {
  constexpr uint32_t kSecureBits = 0x0FFF0000u;
  const DomainParticipantProxyAnnouncement a = announcement(20, 0x3 | kSecureBits);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  CountingPlugin plugin;
  CountingPlugin::handshake_status = 0;
  int handle = 0;
  korvo::test::lend_security_handle(participant, &handle);
  const bool connected = DomainParticipantProxy_connect_std_builtin_endpoints(record);
  const uint32_t set = record->builtin_endpoint_set;
  drain_events();
  korvo::test::lend_security_handle(participant, nullptr);
  EXPECT_TRUE(connected);
  EXPECT_EQ(set, 0x3u) << "bits 16 to 27 cleared before any pair is tested";
  EXPECT_EQ(CountingPlugin::calls.load(), 1) << "only the handshake status was asked";
  EXPECT_EQ(record->message_writer_proxy, nullptr);
  // Under security every remote participant has all the records.
  EXPECT_EQ(record->datawriter_infos->size, kRecordsPerTable);
  EXPECT_EQ(record->datareader_infos->size, kRecordsPerTable);
  for (uint32_t id : kSecureWriters)
    EXPECT_TRUE(DomainParticipantProxy_contains_datawriter_info(record, id)) << std::hex << id;
  EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
}

}  // namespace
