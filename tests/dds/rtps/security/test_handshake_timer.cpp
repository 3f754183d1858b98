// The authentication handshake's sending side on a real participant with the
// tests' plug-in installed, in a private network namespace: a message to an
// unknown participant, the one handshake timer per remote participant and
// its due time (read from the protocol engine's timer queue while the
// engine is held), and the timer's rounds while the plug-in reports the
// handshake pending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dds/dcps/domain/participant_test_support.h"
#include "dds/rtps/io/test_secure_plugin.h"
#include "auth_endpoints.h"
#include "datawriter.h"
#include "event.h"
#include "participant.h"
#include "remote_participant.h"
#include "secured_start.h"

namespace korvo::test {
namespace {

constexpr uint8_t kPrefix[12] = {0x01, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07};

// Holds the participant's protocol engine inside one dispatch until
// released, so that nothing queued there runs or moves meanwhile.
class EngineHold {
 public:
  explicit EngineHold(korvo_event *engine) {
    (void)korvo_event_add2(engine, 1u << 28, 0, uint64_t(uintptr_t(&EngineHold::run)), uint64_t(uintptr_t(this)),
                           nullptr);
    while (!held_.load()) std::this_thread::yield();
  }
  // The dispatch reads this object until it returns.
  ~EngineHold() {
    release();
    while (!done_.load()) std::this_thread::yield();
  }
  void release() { released_.store(true); }

 private:
  static void run(void *self) {
    auto *hold = static_cast<EngineHold *>(self);
    hold->held_.store(true);
    while (!hold->released_.load()) std::this_thread::yield();
    hold->done_.store(true);
  }
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> done_{false};
};

// Wait until everything the engine was given before has run.
void settle(korvo_event *engine) {
  EngineHold hold(engine);
}

// The due times of the queued handshake timers (the engine held, or the
// queue otherwise still).
std::vector<uint64_t> handshake_timers(korvo_event *engine) {
  std::vector<uint64_t> due;
  for (korvo_event_node *n = engine->timer_queue.head.next; n != &engine->timer_queue.tail; n = n->next)
    if (n->type == PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT) due.push_back(n->due_time);
  return due;
}

struct Fixture {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *p = nullptr;
  RtpsWriter *writer = nullptr;
  RtpsWriter *key_writer = nullptr;
  DomainParticipantProxy *remote = nullptr;
  uint8_t remote_prefix[12] = {0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21};
  uint8_t remote_guid[16] = {};
  rtps_Locator unicast{RTPS_LOCATOR_KIND_UDPv4, 7411, {}};

  bool open(TestPlugin &plugin) {
    std::memcpy(plugin.guid_prefix, kPrefix, 12);
    // The plain built-in endpoints, the handshake's and the key exchange's.
    factory = start_with_config(
        cat(loopback_wire(1048576), builtin_endpoint_set({kPlainBuiltins, kHandshakeBuiltins, kKeyExchangeBuiltins})));
    if (factory == nullptr) return false;
    p = create_on_loopback(factory, 5);
    if (p == nullptr || dds_DomainParticipant_enable(p) != dds_RETCODE_OK) return false;
    writer = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_STATELESS_MESSAGE_WRITER);
    key_writer = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_WRITER);
    unicast.address[12] = 127;
    unicast.address[15] = 1;
    DomainParticipantProxyAnnouncement a{};
    a.vendor_id[0] = 0x01;
    a.vendor_id[1] = 0x11;
    a.guid_prefix = remote_prefix;
    a.meta_unicast_locator = &unicast;
    a.default_unicast_locator = &unicast;
    a.builtin_endpoint_set = 0xC3F;
    a.lease_duration = 100000000000ull;
    a.product_version = 0x0207;
    remote = DomainParticipantProxy_create(p, &a);
    std::memcpy(remote_guid, remote_prefix, 12);
    remote_guid[14] = 0x01;
    remote_guid[15] = 0xc1;
    return writer != nullptr && key_writer != nullptr && remote != nullptr;
  }
  void close() {
    if (remote != nullptr) (void)DomainParticipantProxy_delete(remote);
    if (p != nullptr) (void)dds_DomainParticipantFactory_delete_participant(factory, p);
    dds_DomainParticipantFactory_shutdown();
  }
};

TEST(HandshakeTimer, MessageToUnknownParticipantIsDestroyedWithoutTimer) {
  EXPECT_CHILD_OK(run_in_netns([] {
    TestPlugin plugin;
    plugin.auth_message_size = 16;
    Fixture f;
    CHILD_CHECK(f.open(plugin));
    uint8_t unknown[16] = {0x0b, 0x0b};
    int message = 0;
    {
      EngineHold hold(f.p->event_engine);
      BuiltinParticipantStatelessMessageWriter_on_write(f.writer, unknown, &message);
      CHILD_CHECK(handshake_timers(f.p->event_engine).empty());
    }
    CHILD_CHECK(plugin.auth_messages_destroyed.size() == 1 && plugin.auth_messages_destroyed[0] == &message);
    CHILD_CHECK(plugin.auth_messages_sent == 0);
    f.close();
    return 0;
  }));
}

TEST(HandshakeTimer, SecondMessageRestartsTheOneTimer) {
  EXPECT_CHILD_OK(run_in_netns([] {
    TestPlugin plugin;
    plugin.auth_message_size = 16;
    Fixture f;
    CHILD_CHECK(f.open(plugin));
    int first = 1, second = 2;
    {
      EngineHold hold(f.p->event_engine);
      const uint64_t before_first = arch_monotime();
      BuiltinParticipantStatelessMessageWriter_on_write(f.writer, f.remote_guid, &first);
      const uint64_t after_first = arch_monotime();
      std::vector<uint64_t> due = handshake_timers(f.p->event_engine);
      CHILD_CHECK(due.size() == 1);
      CHILD_CHECK(due[0] >= before_first + HANDSHAKE_TIMER_NS && due[0] <= after_first + HANDSHAKE_TIMER_NS);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t before_second = arch_monotime();
      BuiltinParticipantStatelessMessageWriter_on_write(f.writer, f.remote_guid, &second);
      const uint64_t after_second = arch_monotime();
      due = handshake_timers(f.p->event_engine);
      CHILD_CHECK(due.size() == 1);
      CHILD_CHECK(due[0] >= before_second + HANDSHAKE_TIMER_NS && due[0] <= after_second + HANDSHAKE_TIMER_NS);
    }
    CHILD_CHECK(plugin.auth_messages_sent == 2);
    CHILD_CHECK(plugin.auth_messages_destroyed.empty());
    // Deleting the record cancels its timer (or the timer already ended).
    f.close();
    return 0;
  }));
}

TEST(HandshakeTimer, PendingRoundsCallTheTimeoutThenTheTimerEnds) {
  EXPECT_CHILD_OK(run_in_netns([] {
    TestPlugin plugin;
    plugin.auth_message_size = 16;
    plugin.pending_rounds = 3;  // pending for three rounds, then done
    plugin.handshake_status = 2;
    Fixture f;
    CHILD_CHECK(f.open(plugin));
    int message = 0;
    BuiltinParticipantStatelessMessageWriter_on_write(f.writer, f.remote_guid, &message);
    while (plugin.status_calls.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    settle(f.p->event_engine);
    CHILD_CHECK(plugin.timeout_calls.load() == 3);
    CHILD_CHECK(plugin.status_calls.load() == 4);
    {
      EngineHold hold(f.p->event_engine);
      CHILD_CHECK(handshake_timers(f.p->event_engine).empty());
    }
    f.close();
    return 0;
  }));
}

TEST(HandshakeTimer, RefusedMessageStillArmsTheTimer) {
  EXPECT_CHILD_OK(run_in_netns([] {
    TestPlugin plugin;
    Fixture f;
    CHILD_CHECK(f.open(plugin));
    int empty = 0, refused = 0;
    EngineHold hold(f.p->event_engine);
    // Size 0: the message goes back to the plug-in; the timer runs anyway.
    BuiltinParticipantStatelessMessageWriter_on_write(f.writer, f.remote_guid, &empty);
    CHILD_CHECK(plugin.auth_messages_destroyed.size() == 1 && plugin.auth_messages_destroyed[0] == &empty);
    // Refused by the plug-in: the message stays the plug-in's.
    plugin.auth_message_size = 16;
    plugin.refuse_auth_message = true;
    BuiltinParticipantStatelessMessageWriter_on_write(f.writer, f.remote_guid, &refused);
    CHILD_CHECK(plugin.auth_messages_destroyed.size() == 1);
    CHILD_CHECK(handshake_timers(f.p->event_engine).size() == 1);
    hold.release();
    f.close();
    return 0;
  }));
}

// Key-exchange messages name their one participant: none for an unknown
// one, and a message the plug-in gives no size is given back to it.
TEST(KeyExchange, MessageWithoutRecipientOrSizeIsDestroyed) {
  EXPECT_CHILD_OK(run_in_netns([] {
    TestPlugin plugin;
    Fixture f;
    CHILD_CHECK(f.open(plugin));
    uint8_t unknown[16] = {0x0b, 0x0c};
    int first = 1, second = 2;
    CHILD_CHECK(BuiltinParticipantVolatileMessageWriter_on_write(f.key_writer, unknown, &first) == 1);
    CHILD_CHECK(BuiltinParticipantVolatileMessageWriter_on_write(f.key_writer, f.remote_guid, &second) == 1);
    CHILD_CHECK(plugin.crypto_messages_destroyed.size() == 2);
    CHILD_CHECK(plugin.crypto_messages_destroyed[0] == &first && plugin.crypto_messages_destroyed[1] == &second);
    CHILD_CHECK(BuiltinParticipantVolatileMessageWriter_on_write(f.key_writer, f.remote_guid, nullptr) == 1);
    f.close();
    return 0;
  }));
}

}  // namespace
}  // namespace korvo::test
