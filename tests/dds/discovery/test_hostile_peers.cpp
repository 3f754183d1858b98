// A participant among made-up peers on loopback that vanish, hoard
// reassembly memory, claim endless leases, come in numbers or never answer:
// it stays up, its memory follows what it received, its tables stay within
// their limits and it stops pressing peers that do not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "datareader.h"
#include "discovery_test_support.h"
#include "eventually.h"
#include "forged_peer.h"
#include "participant.h"
#include "ref.h"
#include "rhc.h"

using namespace korvo::test;
using namespace std::chrono_literals;

namespace {

class HostilePeers : public DiscoveryTest {
 protected:
  HostilePeers() { domain_id = 51; }

  void SetUp() override {
    config = KORVODDS_CONFIG;
    if (config != nullptr) {
      saved_cap = config->max_remote_participants;
      saved_ceiling = config->max_peer_lease_duration;
    }
    DiscoveryTest::SetUp();
    ASSERT_NE(config = KORVODDS_CONFIG, nullptr);
    port = participant->rtps.io.params.meta_port;
    ASSERT_NE(port, 0);
    ASSERT_NE(sink.port(), 0);
  }
  void TearDown() override {
    auto expect_ok = [](dds_ReturnCode_t code) { EXPECT_EQ(code, dds_RETCODE_OK); };
    if (writer != nullptr) expect_ok(dds_Publisher_delete_datawriter(publisher, writer));
    if (publisher != nullptr) expect_ok(dds_DomainParticipant_delete_publisher(participant, publisher));
    if (topic != nullptr) expect_ok(dds_DomainParticipant_delete_topic(participant, topic));
    DiscoveryTest::TearDown();
    if (user_type != nullptr) dds_TypeSupport_delete(user_type);
    if (config != nullptr && saved_cap != 0) {
      config->max_remote_participants = saved_cap;
      config->max_peer_lease_duration = saved_ceiling;
    }
  }

  // A user writer, so that the built-in publications writer holds a sample
  // that every peer's reader has yet to acknowledge.
  void publish_something() {
    user_type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(user_type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(user_type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "HostileT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    writer = dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(writer, nullptr);
  }

  void announce(const ForgedPeer &peer) { EXPECT_TRUE(sink.send(port, spdp_announcement(peer, sink.port()))); }
  void dispose(const ForgedPeer &peer) { EXPECT_TRUE(sink.send(port, spdp_disposal(peer))); }

  size_t known_count(const std::vector<ForgedPeer> &peers) {
    size_t n = 0;
    for (const ForgedPeer &peer : peers) n += known(peer.prefix) ? 1 : 0;
    return n;
  }

  // Waits until every peer is known at once, the peers announcing
  // themselves again every 300 ms meanwhile, as SPDP peers repeat their
  // announcements well within their lease: on a loaded machine (a
  // sanitizer build beside others) a burst of a hundred announcements may
  // overflow the participant's socket, or take longer than the 1 s leases
  // of the first ones to be taken in.
  bool all_known(const std::vector<ForgedPeer> &peers) {
    auto again = std::chrono::steady_clock::now() + 300ms;
    return eventually(
        [&] {
          if (known_count(peers) == peers.size()) return true;
          if (std::chrono::steady_clock::now() >= again) {
            for (const ForgedPeer &peer : peers) announce(peer);
            again = std::chrono::steady_clock::now() + 300ms;
          }
          return false;
        },
        60s);
  }

  // The built-in participant reader, once the participant's own
  // announcement is one instance of its topic (counts start from there); null
  // when it never came.
  dds_DataReader *participant_topic_reader() {
    auto *reader =
        static_cast<dds_DataReader *>(DomainParticipant_builtin_reader(participant, BUILTIN_SLOT_PARTICIPANT_READER));
    if (reader == nullptr || !eventually([&] { return known(participant->rtps.guid_prefix); }, 60s) ||
        !eventually([&] { return rhc_instance_count(&reader->cache) >= 1; }, 60s))
      return nullptr;
    return reader;
  }

  // Read everything the peers were sent, so that the socket keeps no backlog.
  void drain_sink() {
    while (!sink.receive().empty()) {
    }
  }

  Config *config = nullptr;
  uint32_t saved_cap = 0;
  uint64_t saved_ceiling = 0;
  uint16_t port = 0;
  PeerSocket sink;
  dds_TypeSupport *user_type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_DataWriter *writer = nullptr;
};

// Peers whose built-in readers the built-in writers keep sending heartbeats
// to leave, half by lease expiry and half by disposal, round after round:
// whatever the writers had queued for them is sent or dropped with the
// record still valid (a sanitizer build reports any read of a freed record).
TEST_F(HostilePeers, PeersLeavingWhileWritersHoldWorkForThem) {
  publish_something();
  constexpr int kRounds = 8;
  constexpr uint16_t kPeers = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<ForgedPeer> peers;
    for (uint16_t i = 0; i < kPeers; ++i) peers.push_back(forged_peer(uint8_t(round + 1), i, 1));
    for (const ForgedPeer &peer : peers) announce(peer);
    ASSERT_TRUE(all_known(peers));
    for (size_t i = 0; i < peers.size(); i += 2) dispose(peers[i]);
    ASSERT_TRUE(eventually([&] { return known_count(peers) == 0; }, 60s));
    drain_sink();
  }
  // Still answering: a new peer is discovered.
  const ForgedPeer late = forged_peer(0xee, 1, 30);
  announce(late);
  EXPECT_TRUE(eventually([&] { return known(late.prefix); }, 30s));
}

// DATA_FRAGs that claim huge samples in tiny fragments, to every reliable
// built-in reader of ten peers: the participant refuses what is absurd and
// reserves no peer-chosen memory for the rest, so its resident memory stays
// near what it received.
TEST_F(HostilePeers, ForgedFragmentsCostMemoryInProportion) {
  struct Case {
    const char *name;
    uint16_t fragment_size;
    uint32_t sample_size;
  } cases[] = {
      {"one-byte fragments of 128 MiB", 1, 128u << 20},
      {"kilobyte fragments of 128 MiB", 1024, 128u << 20},
  };
  const uint32_t kReliable[][2] = {{0x000003c2, 0x000003c7}, {0x000004c2, 0x000004c7}, {0x000200c2, 0x000200c7}};
  uint8_t group = 0x30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ForgedPeer> peers;
    for (uint16_t i = 0; i < 10; ++i) peers.push_back(forged_peer(group, i, 60));
    ++group;
    for (const ForgedPeer &peer : peers) announce(peer);
    ASSERT_TRUE(all_known(peers));
    drain_sink();
    const uint64_t before = resident_kb();
    size_t bytes = 0;
    for (const ForgedPeer &peer : peers) {
      for (const auto &pair : kReliable) {
        for (uint32_t seq = 1; seq <= 3; ++seq) {
          const std::vector<uint8_t> d = data_frag(peer, pair[0], pair[1], seq, c.fragment_size, c.sample_size);
          bytes += d.size();
          EXPECT_TRUE(sink.send(port, d));
        }
      }
    }
    // Once the protocol thread got through them, a new peer is discovered.
    const ForgedPeer marker = forged_peer(group, 0x100, 60);
    announce(marker);
    ASSERT_TRUE(eventually([&] { return known(marker.prefix); }, 60s));
    const uint64_t after = resident_kb();
    const uint64_t grown = after > before ? after - before : 0;
    std::printf("[ forged fragments ] %s: %zu bytes in 90 datagrams, resident memory %llu kB -> %llu kB\n", c.name,
                bytes, static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    EXPECT_LT(grown, 50u * 1024) << "kB";
  }
}

// More peers than the configured cap, claiming infinite leases: the
// participant knows at most the cap, and forgets the silent ones once the
// lease ceiling passed; then the others get in.
TEST_F(HostilePeers, RemoteParticipantCapAndLeaseCeiling) {
  config->max_remote_participants = 20;
  config->max_peer_lease_duration = 2000000000ull;
  std::vector<ForgedPeer> peers;
  for (uint16_t i = 0; i < 30; ++i) peers.push_back(forged_peer(0x40, i, kInfiniteLease));
  for (const ForgedPeer &peer : peers) announce(peer);
  ASSERT_TRUE(eventually([&] { return known_count(peers) == 20; }, 60s));
  // All sent ones were heard: a marker sent after them is not admitted either.
  const ForgedPeer marker = forged_peer(0x41, 0, kInfiniteLease);
  announce(marker);
  // The infinite leases end at the ceiling.
  ASSERT_TRUE(eventually([&] { return known_count(peers) == 0; }, 60s));
  EXPECT_FALSE(known(marker.prefix));
  // Room again.
  announce(marker);
  EXPECT_TRUE(eventually([&] { return known(marker.prefix); }, 30s));
}

// A peer that never answers a heartbeat: the heartbeats it is sent space out.
TEST_F(HostilePeers, HeartbeatsToASilentReaderBackOff) {
  publish_something();
  const ForgedPeer peer = forged_peer(0x50, 0, 600);
  drain_sink();
  announce(peer);
  ASSERT_TRUE(eventually([&] { return known(peer.prefix); }, 30s));
  // Arrival times of the publications writer's heartbeats at the peer.
  std::vector<std::chrono::steady_clock::time_point> heartbeats;
  size_t datagrams = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + 120s;
  constexpr size_t kWanted = 12;
  while (heartbeats.size() < kWanted && std::chrono::steady_clock::now() < limit) {
    const std::vector<uint8_t> d = sink.receive();
    if (d.size() < 20) continue;
    ++datagrams;
    // Walk the submessages: HEARTBEAT (0x07) from writer 0x000003c2.
    for (size_t at = 20; at + 4 <= d.size();) {
      const uint8_t id = d[at];
      const bool little = (d[at + 1] & 1) != 0;
      const size_t length = little ? d[at + 2] | d[at + 3] << 8 : d[at + 2] << 8 | d[at + 3];
      if (id == 0x07 && at + 12 <= d.size() && d[at + 8] == 0x00 && d[at + 9] == 0x00 && d[at + 10] == 0x03 &&
          d[at + 11] == 0xc2)
        heartbeats.push_back(std::chrono::steady_clock::now());
      if (length == 0) break;
      at += 4 + length;
    }
  }
  ASSERT_EQ(heartbeats.size(), kWanted);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ silent reader ] %zu datagrams in %.1f s to one peer that never answers\n", datagrams, seconds);
  // Each heartbeat past the first few waits twice as long as the one before,
  // so the last gap is about 32 built-in heartbeat periods (without the
  // back-off it would be one). Half of that is the floor: the heartbeat
  // before it may reach the sink late, which shortens the gap seen here.
  const auto last_gap = heartbeats[kWanted - 1] - heartbeats[kWanted - 2];
  EXPECT_GE(last_gap, std::chrono::nanoseconds(config->builtin_heartbeat_interval) * 16);
}

// Peers that come and go by the thousand: the built-in participant topic
// keeps none of them for long, whether or not the application reads it.
TEST_F(HostilePeers, ChurnLeavesTheBuiltinTopicBounded) {
  dds_DataReader *reader = participant_topic_reader();
  ASSERT_NE(reader, nullptr);
  const uint32_t instances_before = rhc_instance_count(&reader->cache);
  const uint32_t samples_before = rhc_sample_count(&reader->cache);
  const uint64_t before = resident_kb();
  // Resident memory once the first hundred came and went: what a hundred
  // peers at once take. The rounds after it reuse that memory.
  uint64_t warm = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<ForgedPeer> peers;
    for (uint16_t i = 0; i < 100; ++i) peers.push_back(forged_peer(uint8_t(0x60 + round), i, 60));
    for (const ForgedPeer &peer : peers) announce(peer);
    ASSERT_TRUE(all_known(peers));
    for (const ForgedPeer &peer : peers) dispose(peer);
    ASSERT_TRUE(eventually([&] { return known_count(peers) == 0; }, 60s));
    drain_sink();
    if (round == 0) warm = resident_kb();
  }
  // At most the last disposal stays past the purge delay.
  EXPECT_TRUE(eventually(
      [&] {
        return rhc_instance_count(&reader->cache) <= instances_before &&
               rhc_sample_count(&reader->cache) <= samples_before + 1;
      },
      60s))
      << rhc_instance_count(&reader->cache) << " instances, " << rhc_sample_count(&reader->cache) << " samples";
  const uint64_t after = resident_kb();
  std::printf(
      "[ churn ] 1200 peers joined and left, 100 at a time: resident memory %llu kB at the start, %llu kB "
      "after the first 100, %llu kB after all\n",
      static_cast<unsigned long long>(before), static_cast<unsigned long long>(warm),
      static_cast<unsigned long long>(after));
#if !defined(__SANITIZE_ADDRESS__)
  // An address-sanitizer build keeps freed memory aside (resident) on purpose.
  EXPECT_LT(after > warm ? after - warm : 0, 50u * 1024) << "kB";
#endif
}

}  // namespace

// A thousand made-up peers that announce themselves, twice, and then say
// nothing more: each costs the participant a few kilobytes while it is
// known (what is kept for a peer's traffic waits for that traffic), and once
// their leases ran out the participant knows none of them, its built-in
// topic none either, and its memory is back where it was. A first thousand
// grows the tables to their size; the second is measured.
TEST_F(HostilePeers, SilentPeersCostLittleAndLeaveNothingBehind) {
  dds_DataReader *reader = participant_topic_reader();
  ASSERT_NE(reader, nullptr);
  const uint64_t records_before = DomainParticipant_participant_proxy_count(participant);
  const uint32_t instances_before = rhc_instance_count(&reader->cache);
  drain_sink();

  constexpr uint16_t kPeers = 1000;
  // Long enough a lease that none ends before all are counted, however slow
  // the machine.
  constexpr uint32_t kLeaseSeconds = 20;
  struct Round {
    uint64_t joined;  // bytes in use with the peers known
    uint64_t left;    // and once they expired
  };
  auto round = [&](uint8_t group) -> Round {
    std::vector<ForgedPeer> peers;
    for (uint16_t i = 0; i < kPeers; ++i)
      peers.push_back(forged_peer(uint8_t(group + i / 250), i % 250, kLeaseSeconds));
    // A hundred at a time, so that few announcements are lost to a full
    // socket buffer.
    for (size_t from = 0; from < peers.size(); from += 100) {
      const std::vector<ForgedPeer> batch(peers.begin() + from, peers.begin() + from + 100);
      for (const ForgedPeer &peer : batch) announce(peer);
      EXPECT_TRUE(all_known(batch)) << "from " << from;
      drain_sink();
    }
    // Their periodic announcement, as a real silent peer sends it.
    for (size_t i = 0; i < peers.size(); ++i) {
      EXPECT_TRUE(sink.send(port, spdp_announcement(peers[i], sink.port(), 2)));
      if (i % 100 == 99) drain_sink();
    }
    // Once the protocol thread got through them, a marker peer is known.
    const ForgedPeer marker = forged_peer(uint8_t(group + 4), 0, kLeaseSeconds);
    announce(marker);
    EXPECT_TRUE(eventually([&] { return known(marker.prefix); }, 60s));
    drain_sink();
    const uint64_t joined = allocated_bytes();
    EXPECT_EQ(known_count(peers), peers.size());

    EXPECT_TRUE(eventually([&] { return known_count(peers) == 0 && !known(marker.prefix); }, 120s));
    // Eventually: on a machine loaded enough that the protocol thread falls
    // a lease behind the flood, the participant's record of itself runs out
    // too and comes back with its next announcement.
    EXPECT_TRUE(
        eventually([&] { return DomainParticipant_participant_proxy_count(participant) == records_before; }, 60s))
        << DomainParticipant_participant_proxy_count(participant) << " records";
    // The built-in topic lets go of the departed once their purge delay passed.
    EXPECT_TRUE(eventually([&] { return rhc_instance_count(&reader->cache) <= instances_before; }, 60s))
        << rhc_instance_count(&reader->cache) << " instances";
    drain_sink();
    return {joined, allocated_bytes()};
  };

  const uint64_t start = allocated_bytes();
  const Round first = round(0x70);
  ASSERT_FALSE(HasFailure());
  const Round second = round(0x78);
  const double per_peer = (double(second.joined) - double(first.left)) / kPeers;
  std::printf(
      "[ silent peers ] %u peers: %.0f bytes each while known; in use %llu bytes at the start, %llu after the "
      "first thousand expired, %llu with the second, %llu after it expired\n",
      unsigned(kPeers), per_peer, static_cast<unsigned long long>(start), static_cast<unsigned long long>(first.left),
      static_cast<unsigned long long>(second.joined), static_cast<unsigned long long>(second.left));
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator answers nothing meaningful here. The bound is
  // loose for what a silent peer costs (its discovery records, mostly), and
  // far below what one reorder window or fragment-request table per built-in
  // proxy would add (tens of kilobytes per peer).
  EXPECT_LT(per_peer, 40.0 * 1024);
  // Nothing of the second thousand stays: not a kilobyte for ten peers.
  EXPECT_LT(second.left > first.left ? second.left - first.left : 0, uint64_t(kPeers) * 100);
#endif
}
