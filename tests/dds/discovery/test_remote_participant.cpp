// The remote participant record: creation and registration, the lease that
// expires it (driven through the lease-check handler and the record's
// reception time), traffic of its writers keeping it alive, and creation
// failures that leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>

#include <cstring>

#include "config.h"
#include "discovery_test_support.h"
#include "endpoint.h"
#include "rtps_time.h"
#include "topic.h"

using korvo::test::DiscoveryTest;
using korvo::test::vanished_notices;

namespace {

constexpr uint64_t kSecond = 1000000000ull;

TEST(LeaseRemaining, SaturatesAndExpiresOnlyPastTheLease) {
  const struct {
    uint64_t lease, last, now, remaining;
  } cases[] = {
      {10 * kSecond, 100 * kSecond, 105 * kSecond, 5 * kSecond},  // announced 5 s ago
      {10 * kSecond, 100 * kSecond, 110 * kSecond, 0},            // exactly one lease: check again at once
      {10 * kSecond, 100 * kSecond, 110 * kSecond + 1, LEASE_EXPIRED},
      {10 * kSecond, 100 * kSecond, 99 * kSecond, 10 * kSecond},  // reception after now: counts as now
      {UINT64_MAX, 0, UINT64_MAX, 0},                             // infinite lease never expires
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(DomainParticipantProxy_lease_remaining(c.lease, c.last, c.now), c.remaining);
  }
}

TEST_F(DiscoveryTest, CreationRegistersTheRecordWithItsSpdpRecords) {
  const DomainParticipantProxyAnnouncement a = announcement(1);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(known(prefix));
  EXPECT_TRUE(DomainParticipantProxy_contains_datawriter_info(record, ENTITYID_SPDP_WRITER));
  EXPECT_TRUE(DomainParticipantProxy_contains_datareader_info(record, ENTITYID_SPDP_READER));
  // Without security this participant has no stateless-message endpoint:
  // records of the remote's would serve nothing.
  EXPECT_FALSE(DomainParticipantProxy_contains_datawriter_info(record, ENTITYID_STATELESS_MESSAGE_WRITER));
  EXPECT_FALSE(DomainParticipantProxy_contains_datareader_info(record, ENTITYID_STATELESS_MESSAGE_READER));
  EXPECT_NE(record->spdp_writer_proxy, nullptr);
  EXPECT_NE(record->spdp_reader_proxy, nullptr);
  EXPECT_EQ(record->max_payload_size, participant->rtps.datagram_size - 200);
  EXPECT_EQ(record->local_participant, nullptr);

  // Filtered iteration: by topic, and an abandoned walk gives its lock back.
  int spdp = 0;
  {
    InfoWalk<DataWriterInfo> walk(DomainParticipantProxy_lookup_datawriter_infos(
        record, BUILTIN_PARTICIPANT_TOPIC_BASE.name, BUILTIN_PARTICIPANT_TOPIC_BASE.type_name));
    while (DataWriterInfo *info = walk.next()) spdp += info->entity_id == ENTITYID_SPDP_WRITER ? 1 : 100;
  }
  EXPECT_EQ(spdp, 1);
  {
    InfoWalk<DataReaderInfo> walk(DomainParticipantProxy_lookup_datareader_infos(record, nullptr, nullptr));
    EXPECT_NE(walk.next(), nullptr);  // left after the first record
  }
  EXPECT_TRUE(DomainParticipantProxy_contains_datareader_info(record, ENTITYID_SPDP_READER))
      << "the table's lock was released";

  EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
  EXPECT_FALSE(known(prefix));
}

TEST_F(DiscoveryTest, OwnAnnouncementIsTheLocalParticipant) {
  DomainParticipantProxyAnnouncement a = announcement(2);
  a.guid_prefix = participant->rtps.guid_prefix;
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  // A participant hears its own announcements, so it may have made this
  // record itself already; the creation is then refused and that record is
  // the one to look at.
  const bool heard_itself = record == nullptr;
  if (heard_itself) record = DomainParticipant_get_participant_proxy(participant, a.guid_prefix);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->local_participant, participant);
  EXPECT_EQ(record->max_payload_size, UINT32_MAX);
  if (heard_itself) {
    EntityRef_release(&record->ref);
  } else {
    EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
  }
}

// Lease 10 s, announced 5 s ago: the check re-arms; a HEARTBEAT of one of
// its writers keeps it; a whole lease of silence expires it, with one notice.
// The vanished-participant notices are counted for the whole participant, so
// it sits quietly in a domain of its own: another program's participant
// leaving a shared domain would add a notice.
class LeaseTest : public DiscoveryTest {
 protected:
  LeaseTest() {
    domain_id = 95;
    quiet = true;
  }
};

TEST_F(LeaseTest, ExpiresAfterAWholeLeaseWithoutTraffic) {
  const DomainParticipantProxyAnnouncement a = announcement(3);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  const auto word = uint64_t(reinterpret_cast<uintptr_t>(record));

  record->last_reception_time.store(rtps_time() - 5 * kSecond);
  DomainParticipantProxy_on_liveliness(record, participant);
  EXPECT_TRUE(known(prefix));
  EXPECT_EQ(korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, uintptr_t{1}, word), 1u)
      << "the check was queued again";

  // Silent for longer than the lease, but its SPDP writer's HEARTBEAT
  // arrives before the check: the participant is alive.
  record->last_reception_time.store(rtps_time() - 11 * kSecond);
  Data *heartbeat = Data_alloc();
  ASSERT_NE(heartbeat, nullptr);
  std::memcpy(heartbeat->source_prefix, prefix, 12);
  heartbeat->kind = RTPS_KIND_HEARTBEAT;
  heartbeat->writer_id = ENTITYID_SPDP_WRITER;
  heartbeat->reader_id = 0;
  Data *records[] = {heartbeat};
  domain_participant_callback(records, 1, participant);
  (void)korvo_event_drain(participant->event_engine, false);
  DomainParticipantProxy_on_liveliness(record, participant);
  EXPECT_TRUE(known(prefix));
  (void)korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, uintptr_t{1}, word);

  // Now a whole lease without anything: expired, one notice; a stale check
  // finds it gone and says nothing more.
  EXPECT_TRUE(DomainParticipantProxy_schedule_lease_check(record, 3600 * kSecond));
  ASSERT_NE(EntityRef_acquire(&record->ref), nullptr);  // a queued event's hold
  record->last_reception_time.store(rtps_time() - 11 * kSecond);
  DomainParticipantProxy_on_liveliness(record, participant);
  EXPECT_FALSE(known(prefix));
  EXPECT_EQ(korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, uintptr_t{1}, word), 0u)
      << "deletion cancels its lease checks";
  DomainParticipantProxy_on_liveliness(record, participant);
  EntityRef_release(&record->ref);
  drain_callbacks();
  EXPECT_EQ(vanished_notices.load(), 1);
}

// Every failing step of creation deletes the half-built record: nothing is
// left in the table, no event stays queued, and (under LeakSanitizer) no
// memory is lost.
TEST_F(DiscoveryTest, FailedCreationLeavesNothingBehind) {
  Config *config = KORVODDS_CONFIG;
  ASSERT_NE(config, nullptr);
  const uint8_t assert_unicast = config->participant_announce_assert_unicast;
  config->participant_announce_assert_unicast = 1;  // creation queues a unicast announcement

  // A participant that is not enabled refuses the record at the last step.
  const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipantFactoryQos manual{};
  ASSERT_EQ(dds_DomainParticipantFactory_set_qos(factory, &manual), dds_RETCODE_OK);
  dds_DomainParticipant *disabled = dds_DomainParticipantFactory_create_participant_w_props(
      factory, 48, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  ASSERT_NE(disabled, nullptr);
  ASSERT_FALSE(DomainParticipant_is_enabled(disabled));
  const DomainParticipantProxyAnnouncement a = announcement(4);
  EXPECT_EQ(DomainParticipantProxy_create(disabled, &a), nullptr);
  DomainParticipantProxy *left = DomainParticipant_get_participant_proxy(disabled, prefix);
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(korvo_event_cancel(disabled->event_engine, PARTICIPANT_EVENT_ANNOUNCE, uintptr_t{1},
                               uint64_t(reinterpret_cast<uintptr_t>(
                                   DomainParticipant_builtin_writer(disabled, BUILTIN_SLOT_PARTICIPANT_WRITER)))),
            0u)
      << "the unicast announcement went with the record";

  // A remote that asks for the stateless pair of a participant without
  // one: the SPDP pair is made, then creation fails and undoes it.
  disabled->builtin_endpoint_set |= BUILTIN_ENDPOINT_STATELESS_MESSAGE_READER;
  const DomainParticipantProxyAnnouncement b = announcement(5, 0xC3F | BUILTIN_ENDPOINT_STATELESS_MESSAGE_READER);
  EXPECT_EQ(DomainParticipantProxy_create(disabled, &b), nullptr);
  EXPECT_EQ(DomainParticipant_get_participant_proxy(disabled, prefix), nullptr);
  EXPECT_EQ(EntityRef_acquire(&disabled->entity.ref), disabled);
  EntityRef_release(&disabled->entity.ref);

  config->participant_announce_assert_unicast = assert_unicast;
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, disabled), dds_RETCODE_OK);
  dds_DomainParticipantFactoryQos automatic{};
  automatic.entity_factory.autoenable_created_entities = 1;
  ASSERT_EQ(dds_DomainParticipantFactory_set_qos(factory, &automatic), dds_RETCODE_OK);
}

}  // namespace

namespace {

// Deleting the local participant deletes every remote record it still holds,
// with their discovery records and built-in proxies (checked by the
// sanitizers: nothing used after free, nothing lost).
TEST_F(DiscoveryTest, ParticipantDeletionDeletesItsRemoteRecords) {
  for (uint8_t tag : {6, 7}) {
    const DomainParticipantProxyAnnouncement a = announcement(tag);
    DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(DomainParticipantProxy_connect_builtin_endpoints(record));
  }
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
  participant = nullptr;
}

// The vanishing notice carries the participant's USER_DATA as announced.
TEST_F(DiscoveryTest, NoticeCarriesTheUserData) {
  const DomainParticipantProxyAnnouncement a = announcement(8);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  std::memcpy(record->user_data, "hello", 5);
  record->user_data_length = 5;
  static dds_ParticipantBuiltinTopicData seen{};
  static std::atomic<bool> notified{false};
  // Only this record's notice: the participants of tests running at the same
  // time share the domain and may appear meanwhile.
  static uint8_t wanted[12];
  std::memcpy(wanted, prefix, sizeof wanted);
  participant->on_remote_participant_changed = [](dds_DomainParticipant *, void *data, void *) {
    const auto *about = static_cast<dds_ParticipantBuiltinTopicData *>(data);
    if (about == nullptr || std::memcmp(about->key, wanted, sizeof wanted) != 0) return;
    seen = *about;
    notified.store(true);
  };
  EXPECT_TRUE(DomainParticipant_invoke_remote_participant_changed(participant, record, nullptr));
  // The callback engine's own thread may be the one that runs the notice:
  // passes until it has run (bounded, so that a lost notice fails the test).
  for (int i = 0; i < 500 && !notified.load(); ++i) drain_callbacks();
  ASSERT_TRUE(notified.load());
  EXPECT_EQ(seen.user_data.size, 5);
  EXPECT_EQ(std::memcmp(seen.user_data.value, "hello", 5), 0);
  EXPECT_EQ(std::memcmp(seen.key, prefix, 12), 0);
  EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
}

}  // namespace

namespace {

// A discovery record deleted on its own leaves its participant's table.
TEST_F(DiscoveryTest, DeletedInfoLeavesItsTable) {
  const DomainParticipantProxyAnnouncement a = announcement(9);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  DataWriterInfo *info = DataWriterInfo_create(record, 0x1203, nullptr);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(DomainParticipantProxy_add_datawriter_info(record, info));
  EXPECT_FALSE(DomainParticipantProxy_add_datawriter_info(record, info)) << "one entry per entity id";
  EXPECT_TRUE(DataWriterInfo_delete(info));
  EXPECT_FALSE(DomainParticipantProxy_contains_datawriter_info(record, 0x1203));
  EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
}

}  // namespace
