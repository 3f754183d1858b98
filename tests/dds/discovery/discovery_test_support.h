// Helpers of the discovery tests: an enabled participant on loopback whose
// remote-participant notices are counted, the announcement of a made-up
// remote participant, and a security plug-in table that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <korvodds/factory.h>

#include "config.h"
#include "participant.h"
#include "publisher.h"
#include "remote_participant.h"
#include "rtps_secure.h"

namespace korvo::test {

// Notices of remote participants that vanished (handle null) or appeared.
inline std::atomic<int> vanished_notices{0};
inline std::atomic<int> appeared_notices{0};

// The notice's data stays the dispatcher's.
inline void on_remote_participant(dds_DomainParticipant *, void *, void *handle) {
  (handle == nullptr ? vanished_notices : appeared_notices).fetch_add(1);
}

// Lends the participant a security handle (null: takes it back), stored as
// its receive threads read it, atomically: they screen its own messages by
// it while the test runs.
inline void lend_security_handle(RtpsParticipant *participant, void *handle) {
  std::atomic_ref<void *>(participant->rtps.security_handle).store(handle, std::memory_order_relaxed);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vanished_notices = 0;
    appeared_notices = 0;
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    if (quiet) {
      // Set before the participant's threads exist.
      quiet_config = KORVODDS_CONFIG;
      ASSERT_NE(quiet_config, nullptr);
      saved_delay = quiet_config->participant_announce_delay;
      saved_interval = quiet_config->participant_announce_interval;
      quiet_config->participant_announce_delay = kQuietHour;
      quiet_config->participant_announce_interval = kQuietHour;
    }
    const dds_StringProperty props[] = {
        {"rtps.interface.ip", "127.0.0.1"},
        {PARTICIPANT_PROP_ON_REMOTE_PARTICIPANT_CHANGED, reinterpret_cast<const char *>(&on_remote_participant)},
        {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(
        factory, domain_id, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    ASSERT_EQ(dds_DomainParticipant_enable(participant), dds_RETCODE_OK);
  }
  void TearDown() override {
    if (participant != nullptr) {
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
      participant = nullptr;
    }
    if (quiet_config != nullptr) {
      quiet_config->participant_announce_delay = saved_delay;
      quiet_config->participant_announce_interval = saved_interval;
      quiet_config = nullptr;
    }
    dds_DomainParticipantFactory_shutdown();
  }

  // A remote participant with the given built-in endpoint set and lease.
  DomainParticipantProxyAnnouncement announcement(uint8_t tag, uint32_t endpoints = 0xC3F,
                                                  uint64_t lease = 10000000000ull) {
    std::memset(prefix, 0, sizeof prefix);
    prefix[0] = 0x0a;
    prefix[11] = tag;
    unicast = rtps_Locator{RTPS_LOCATOR_KIND_UDPv4, 7411, {}};
    unicast.address[12] = 127;
    unicast.address[15] = 1;
    DomainParticipantProxyAnnouncement a{};
    a.vendor_id[0] = 0x01;
    a.vendor_id[1] = 0x11;
    a.guid_prefix = prefix;
    a.meta_unicast_locator = &unicast;
    a.default_unicast_locator = &unicast;
    a.builtin_endpoint_set = endpoints;
    a.lease_duration = lease;
    a.product_version = 0x0207;
    return a;
  }

  // Whether the participant's table holds a record of that prefix.
  bool known(const uint8_t guid_prefix[12]) {
    DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(participant, guid_prefix);
    if (record != nullptr) EntityRef_release(&record->ref);
    return record != nullptr;
  }

  // Run what the callback engine has queued (the listener notices).
  void drain_callbacks() { (void)korvo_event_drain(participant->callback_engine, false); }

  // Let what the participant's event engine and its built-in publisher have
  // ready run (a deferred ACKNACK of a new proxy, a send holding a deleted
  // record's last count; both read the security handle) before a test
  // changes what they read: one pass at a time, so that a pass of an
  // engine's own thread ends before this one starts.
  void drain_events() {
    (void)korvo_event_drain(participant->event_engine, false);
    if (participant->builtin_publisher != nullptr && participant->builtin_publisher->engine != nullptr)
      (void)korvo_event_drain(participant->builtin_publisher->engine, false);
  }

  // A fixture's constructor may take a domain of its own and make the
  // participant quiet: it announces itself to nobody and, alone in its
  // domain, hears nobody, so that its threads leave alone what a test
  // changes in it (its security handle, its endpoint set, the configuration).
  dds_DomainId_t domain_id = 47;
  bool quiet = false;
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  uint8_t prefix[12] = {};
  rtps_Locator unicast{};

 private:
  static constexpr uint64_t kQuietHour = 3600ull * 1000000000ull;
  Config *quiet_config = nullptr;
  uint64_t saved_delay = 0;
  uint64_t saved_interval = 0;
};

// A plug-in table whose every used slot counts its calls; the handshake
// status it answers is set by the test.
struct CountingPlugin {
  static inline std::atomic<int> calls{0};
  // The matching judgements alone: the participant's own threads may ask
  // other slots (its announcements heard back) while a test runs.
  static inline std::atomic<int> judgements{0};
  static inline int32_t handshake_status = 0;
  SECURITY_PLUGIN_API api{};
  CountingPlugin() {
    calls = 0;
    judgements = 0;
    api.get_remote_participant_handshake_status = [](void *, const uint8_t *) {
      calls.fetch_add(1);
      return handshake_status;
    };
    api.remove_remote_participant = [](void *, const uint8_t *) { calls.fetch_add(1); };
    api.create_discovered_builtin_datareader_security_handle = [](void *, const uint8_t *, uint32_t) -> uint64_t {
      calls.fetch_add(1);
      return 1;
    };
    api.create_discovered_builtin_datawriter_security_handle = [](void *, const uint8_t *, uint32_t) -> uint64_t {
      calls.fetch_add(1);
      return 1;
    };
    api.is_discovered_publication_connectable = [](void *, const uint8_t *, void *,
                                                   const EndpointSecurityDescription *) -> uint64_t {
      calls.fetch_add(1);
      judgements.fetch_add(1);
      return 7;
    };
    api.is_discovered_subscription_connectable = [](void *, const uint8_t *, void *,
                                                    const EndpointSecurityDescription *) -> uint64_t {
      calls.fetch_add(1);
      judgements.fetch_add(1);
      return 7;
    };
    // The participant's own threads keep announcing while a test sets the
    // security handle: its send and receive paths find nothing protected.
    api.get_datawriter_handle = [](void *, RTPSWriterIO *) -> uint64_t { return 1; };
    api.get_datareader_handle = [](void *, RTPSReaderIO *) -> uint64_t { return 1; };
    api.is_datawriter_message_protected = [](void *, RTPSWriterIO *) { return false; };
    api.is_datawriter_submessage_protected = [](void *, RTPSWriterIO *) { return false; };
    api.is_datawriter_payload_protected = [](void *, uint64_t) { return false; };
    api.is_datareader_message_protected = [](void *, RTPSReaderIO *) { return false; };
    api.is_datareader_submessage_protected = [](void *, RTPSReaderIO *) { return false; };
    security_plugin_install(&api);
  }
  ~CountingPlugin() { security_plugin_install(nullptr); }
};

}  // namespace korvo::test
