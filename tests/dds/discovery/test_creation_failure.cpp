// Creation of a remote participant record, and the connection of its
// built-in endpoints, with each of their steps failing in turn: every
// allocation (operator new and the containers' system allocator) and the
// unicast answer to the new participant. Each failed creation answers null
// and leaves no record in the participant's table, no event queued for it
// and (under LeakSanitizer) no memory behind; a failed connection answers
// false and the record's deletion then leaves no proxy in the local built-in
// endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "alloc_failure.h"
#include "config.h"
#include "datareader.h"
#include "datawriter.h"
#include "discovery_test_support.h"

using korvo::test::DiscoveryTest;
using korvo::test::sweep_allocation_failures;

namespace {

// The containers' system allocator, routed through the replaced operator
// new so that the sweep fails the containers' allocations too. Unarmed it is
// plain malloc memory, so that the row's free stays std::free.
void *pool_malloc(size_t size) {
  return ::operator new(size == 0 ? 1 : size, std::nothrow);
}
void *pool_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void *p = pool_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}
void *pool_realloc(void *old, size_t size) {
  // One armed allocation stands for the growth.
  void *probe = ::operator new(1, std::nothrow);
  if (probe == nullptr) return nullptr;
  ::operator delete(probe);
  return std::realloc(old, size);
}
void pool_free(void *p) {
  std::free(p);
}

// Installed before any test runs, so that no participant thread reads the
// row while it changes; containers keep the functions they copied.
class FailingPoolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(pn_register_pool(PN_POOL_SYSTEM, pool_malloc, pool_free, pool_calloc, pool_realloc), 0);
  }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new FailingPoolEnvironment);

// Whether an event word is a remote participant record of the prefix `key`
// points to.
bool names_record_of(uint64_t word, uint64_t key) {
  const auto *record = reinterpret_cast<const DomainParticipantProxy *>(uintptr_t(word));
  return record != nullptr && std::memcmp(record->guid_prefix, reinterpret_cast<const uint8_t *>(key), 12) == 0;
}

// The unicast answer to a new participant cannot go out while the
// participant's SPDP writer is out of its slot.
class RefusedUnicastAnswer {
 public:
  explicit RefusedUnicastAnswer(RtpsParticipant *participant)
      : slot_(participant->builtin_endpoints[BUILTIN_SLOT_PARTICIPANT_WRITER]), held_(slot_) {
    slot_ = nullptr;
  }
  ~RefusedUnicastAnswer() { slot_ = held_; }
  bool active() const { return held_ != nullptr; }

 private:
  void *&slot_;
  void *held_;
};

// A quiet participant of a domain of its own; creation queues a unicast
// announcement, whose cancellation the tests check.
class CreationFailure : public DiscoveryTest {
 protected:
  CreationFailure() {
    domain_id = 93;
    quiet = true;
  }

  void SetUp() override {
    // The configuration is set before the participant's threads exist.
    ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr);
    config_ = KORVODDS_CONFIG;
    ASSERT_NE(config_, nullptr);
    assert_unicast_ = config_->participant_announce_assert_unicast;
    config_->participant_announce_assert_unicast = 1;
    DiscoveryTest::SetUp();
  }
  void TearDown() override {
    if (participant != nullptr) {
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
      participant = nullptr;
    }
    if (config_ != nullptr) config_->participant_announce_assert_unicast = assert_unicast_;
    DiscoveryTest::TearDown();
  }

  // No record of `prefix` in the table, and no event queued for a record of
  // that prefix: no unicast announcement (its second word is the record) and
  // no lease check (its first word). Records of other participants (other
  // test programs announcing on loopback) may have theirs.
  void expect_nothing_left() {
    EXPECT_FALSE(known(prefix));
    EXPECT_EQ(queued_for_prefix(PARTICIPANT_EVENT_ANNOUNCE, true), 0u) << "an announcement stayed queued";
    EXPECT_EQ(queued_for_prefix(PARTICIPANT_EVENT_LEASE_CHECK, false), 0u) << "a lease check stayed queued";
  }

  // Events of `type` whose first (`second_word` false) or second word is a
  // record of `prefix`, taken out of the queue (none should be there). A
  // queued event holds a count on its record, so the record read here lives.
  uint32_t queued_for_prefix(uint32_t type, bool second_word) {
    korvo_event_selector_fn selector =
        second_word ? static_cast<korvo_event_selector_fn>(
                          [](const korvo_event_node *node, uint64_t key) { return names_record_of(node->word2, key); })
                    : static_cast<korvo_event_selector_fn>(
                          [](const korvo_event_node *node, uint64_t key) { return names_record_of(node->word1, key); });
    return korvo_event_cancel(participant->event_engine, type, selector, uint64_t(reinterpret_cast<uintptr_t>(prefix)));
  }

  // No proxy of the remote built-in endpoints left in the local ones.
  void expect_no_builtin_proxy() {
    const struct {
      BuiltinEndpointSlot writer_slot, reader_slot;
      uint32_t remote_writer, remote_reader;
    } pairs[] = {
        {BUILTIN_SLOT_PARTICIPANT_WRITER, BUILTIN_SLOT_PARTICIPANT_READER, ENTITYID_SPDP_WRITER, ENTITYID_SPDP_READER},
        {BUILTIN_SLOT_PUBLICATIONS_WRITER, BUILTIN_SLOT_PUBLICATIONS_READER, ENTITYID_PUBLICATIONS_WRITER,
         ENTITYID_PUBLICATIONS_READER},
        {BUILTIN_SLOT_SUBSCRIPTIONS_WRITER, BUILTIN_SLOT_SUBSCRIPTIONS_READER, ENTITYID_SUBSCRIPTIONS_WRITER,
         ENTITYID_SUBSCRIPTIONS_READER},
        {BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER, BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER,
         ENTITYID_PARTICIPANT_MESSAGE_WRITER, ENTITYID_PARTICIPANT_MESSAGE_READER},
    };
    for (const auto &pair : pairs) {
      SCOPED_TRACE(pair.remote_writer);
      RtpsReader *reader = DomainParticipant_builtin_reader(participant, pair.reader_slot);
      ASSERT_NE(reader, nullptr);
      DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, prefix, pair.remote_writer);
      EXPECT_EQ(proxy, nullptr);
      if (proxy != nullptr) EntityRef_release(&proxy->ref);
      RtpsWriter *writer = DomainParticipant_builtin_writer(participant, pair.writer_slot);
      ASSERT_NE(writer, nullptr);
      DataReaderProxy *reader_proxy = DataWriter_get_datareader_proxy(writer, prefix, pair.remote_reader);
      EXPECT_EQ(reader_proxy, nullptr);
      if (reader_proxy != nullptr) EntityRef_release(&reader_proxy->ref);
    }
  }

  Config *config_ = nullptr;
  uint8_t assert_unicast_ = 0;
};

TEST_F(CreationFailure, EveryFailingAllocationOfCreationLeavesNothingBehind) {
  const DomainParticipantProxyAnnouncement a = announcement(30);
  const uint64_t failures = sweep_allocation_failures([&] { return DomainParticipantProxy_create(participant, &a); },
                                                      [&](DomainParticipantProxy *record, bool failed) {
                                                        // A failure on a path creation may do without (a log line, the
                                                        // optional unicast announcement) still gives a whole record.
                                                        if (record != nullptr) {
                                                          EXPECT_TRUE(known(prefix));
                                                          EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
                                                        }
                                                        EXPECT_TRUE(record != nullptr || failed)
                                                            << "creation failed with no failing allocation";
                                                        expect_nothing_left();
                                                        expect_no_builtin_proxy();
                                                      });
  EXPECT_GT(failures, 0u);
}

TEST_F(CreationFailure, RefusedUnicastAnswerLeavesNothingBehind) {
  {
    RefusedUnicastAnswer refused(participant);
    ASSERT_TRUE(refused.active());
    const DomainParticipantProxyAnnouncement a = announcement(31);
    EXPECT_EQ(DomainParticipantProxy_create(participant, &a), nullptr);
  }
  expect_nothing_left();
  expect_no_builtin_proxy();
}

// The sweep by hand: the record is made whole, then its connection runs
// with the n-th allocation failing.
TEST_F(CreationFailure, EveryFailingAllocationOfTheConnectionLeavesNothingBehind) {
  uint64_t failures = 0;
  for (uint64_t n = 1; n < 100000; ++n) {
    SCOPED_TRACE(n);
    const DomainParticipantProxyAnnouncement a = announcement(uint8_t(40 + n % 200));
    DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
    ASSERT_NE(record, nullptr);
    korvo::test::fail_allocation(n);
    const bool connected = DomainParticipantProxy_connect_builtin_endpoints(record);
    const bool failed = korvo::test::allocation_failed();
    korvo::test::fail_allocation(0);
    EXPECT_TRUE(connected || failed) << "the connection failed with no failing allocation";
    EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
    expect_nothing_left();
    expect_no_builtin_proxy();
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0u);
}

// The secure pairs come after the plain ones: a secure pair that cannot be
// connected (no plug-in to grant its handles, or an authenticated peer's pair
// without the local secure endpoints) fails the
// connection, and the record's deletion takes the plain pairs' proxies made
// before it.
TEST_F(CreationFailure, RefusedSecurePairLeavesNothingBehind) {
  constexpr uint32_t kSecurePublications =
      BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_WRITER | BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_READER;
  const uint32_t local_set = participant->builtin_endpoint_set;
  participant->builtin_endpoint_set = local_set | kSecurePublications;
  const struct {
    const char *name;
    bool plugin;
  } cases[] = {
      {"no plug-in", false},
      {"no local secure endpoint to connect", true},
  };
  uint8_t tag = 50;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const DomainParticipantProxyAnnouncement a = announcement(tag++, 0xC3F | kSecurePublications);
    DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
    ASSERT_NE(record, nullptr);
    // The handle stays until the record's last count is gone: the thread
    // that frees it reads the handle.
    std::optional<korvo::test::CountingPlugin> plugin;
    int handle = 0;
    if (c.plugin) {
      plugin.emplace();
      korvo::test::CountingPlugin::handshake_status = 1;  // authenticated: the secure bits stay
      korvo::test::lend_security_handle(participant, &handle);
    }
    const bool connected = DomainParticipantProxy_connect_builtin_endpoints(record);
    EXPECT_FALSE(connected);
    EXPECT_NE(record->publications_writer_proxy, nullptr) << "the plain pairs came first";
    EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
    drain_events();
    korvo::test::lend_security_handle(participant, nullptr);
    expect_nothing_left();
    expect_no_builtin_proxy();
  }
  participant->builtin_endpoint_set = local_set;
}

// Two announcements of one new participant may race to create its record:
// the one that loses fails, and its undoing leaves the winner registered,
// connected and whole, its security state included.
TEST_F(CreationFailure, LosingDuplicateLeavesTheRegisteredRecord) {
  const DomainParticipantProxyAnnouncement a = announcement(60);
  DomainParticipantProxy *record = DomainParticipantProxy_create(participant, &a);
  ASSERT_NE(record, nullptr);
  {
    // The loser forgets nothing of the winner's security state.
    korvo::test::CountingPlugin plugin;
    static std::atomic<int> forgotten{0};
    forgotten = 0;
    plugin.api.remove_remote_participant = [](void *, const uint8_t *) { forgotten.fetch_add(1); };
    int handle = 0;
    korvo::test::lend_security_handle(participant, &handle);
    EXPECT_EQ(DomainParticipantProxy_create(participant, &a), nullptr);
    drain_events();
    korvo::test::lend_security_handle(participant, nullptr);
    EXPECT_EQ(forgotten.load(), 0);
  }
  DomainParticipantProxy *registered = DomainParticipant_get_participant_proxy(participant, prefix);
  EXPECT_EQ(registered, record);
  if (registered != nullptr) EntityRef_release(&registered->ref);
  RtpsReader *reader = DomainParticipant_builtin_reader(participant, BUILTIN_SLOT_PARTICIPANT_READER);
  ASSERT_NE(reader, nullptr);
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader, prefix, ENTITYID_SPDP_WRITER);
  EXPECT_EQ(proxy, record->spdp_writer_proxy) << "the winner's SPDP proxy stays connected";
  if (proxy != nullptr) EntityRef_release(&proxy->ref);
  EXPECT_EQ(DomainParticipantProxy_delete(record), 1);
  expect_nothing_left();
  expect_no_builtin_proxy();
}

// The same race run for real: two threads create the record of one new
// participant at once, again and again. One creation wins and stays
// registered and whole; the other answers null and takes nothing of it.
TEST_F(CreationFailure, ConcurrentCreationsLeaveOneWholeRecord) {
  korvo::test::CountingPlugin plugin;
  // Only the round's participant counts: the winner of the round before may
  // be freed (and forgotten) late, at its last count's release.
  static std::atomic<int> forgotten{0};
  static std::atomic<uint8_t> round_tag{0};
  plugin.api.remove_remote_participant = [](void *, const uint8_t *guid) {
    if (guid[11] == round_tag.load()) forgotten.fetch_add(1);
  };
  int handle = 0;
  korvo::test::lend_security_handle(participant, &handle);
  for (uint8_t tag = 70; tag < 120; ++tag) {
    SCOPED_TRACE(int(tag));
    forgotten = 0;
    round_tag = tag;
    const DomainParticipantProxyAnnouncement a = announcement(tag);
    std::atomic<int> ready{0};
    DomainParticipantProxy *made[2] = {};
    auto create = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      made[i] = DomainParticipantProxy_create(participant, &a);
    };
    std::thread first(create, 0);
    std::thread second(create, 1);
    first.join();
    second.join();
    ASSERT_TRUE((made[0] == nullptr) != (made[1] == nullptr)) << "exactly one creation wins";
    DomainParticipantProxy *winner = made[0] != nullptr ? made[0] : made[1];
    EXPECT_EQ(forgotten.load(), 0) << "the loser forgot the winner's security state";
    DomainParticipantProxy *registered = DomainParticipant_get_participant_proxy(participant, prefix);
    EXPECT_EQ(registered, winner);
    if (registered != nullptr) EntityRef_release(&registered->ref);
    EXPECT_EQ(DomainParticipantProxy_delete(winner), 1);
    expect_nothing_left();
    expect_no_builtin_proxy();
  }
  drain_events();
  korvo::test::lend_security_handle(participant, nullptr);
}

}  // namespace
