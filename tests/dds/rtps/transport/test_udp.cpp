// UDP transport engine: two engines on 127.0.0.1 exchange datagrams through
// their receive threads; unicast and multicast opening rules (multicast only
// inside a private network namespace); waiting for the participant; moving to
// a swapped socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "dds/core/config/config_test_support.h"
#include "config.h"
#include "rtps_udp.h"

namespace {

using korvo::test::LogCapture;

// Counts what an engine's callback receives; the participant word points here.
struct Receiver {
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> last_sn{0};
  std::atomic<bool> in_order{true};  // each heartbeat's sn above the one before
  static void callback(Data **records, size_t count, void *participant) {
    auto *self = static_cast<Receiver *>(participant);
    for (size_t i = 0; i < count; ++i) {
      if (records[i]->kind == RTPS_KIND_HEARTBEAT) {
        const auto sn = static_cast<uint64_t>(records[i]->heartbeat.last_sn);
        if (sn <= self->last_sn) self->in_order = false;
        self->last_sn = sn;
      }
      Data_free(records[i]);
    }
    self->records += count;
  }
};

arch_nicinfo loopback_v4() {
  arch_nicinfo nic{};
  std::strcpy(nic.name, "lo");
  std::strcpy(nic.address, "127.0.0.1");
  nic.family = 4;
  nic.loopback = 1;
  nic.up = 1;
  nic.multicast = 1;
  nic.ifindex = static_cast<uint8_t>(if_nametoindex("lo"));
  return nic;
}

// One RTPS message: the header and a single HEARTBEAT, little endian.
std::vector<uint8_t> heartbeat_message(uint32_t sn) {
  std::vector<uint8_t> m = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(0x30 + i));
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  m.insert(m.end(), {0x07, 0x01, 28, 0});
  m.insert(m.end(), {0, 0, 0x04, 0xC7, 0, 0, 0x04, 0xC2});  // reader and writer ids, big endian
  u32(0);
  u32(1);  // first SN
  u32(0);
  u32(sn);  // last SN
  u32(sn);  // count
  return m;
}

// The same message with a PAD submessage of `pad` bytes before the HEARTBEAT.
std::vector<uint8_t> padded_heartbeat_message(uint32_t sn, uint16_t pad) {
  std::vector<uint8_t> m = heartbeat_message(sn);
  std::vector<uint8_t> submessage = {0x01, 0x01, static_cast<uint8_t>(pad), static_cast<uint8_t>(pad >> 8)};
  submessage.resize(4 + size_t(pad), 0);
  m.insert(m.begin() + 20, submessage.begin(), submessage.end());
  return m;
}

uint16_t bound_port(const RTPSEngine &engine) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(engine.channel.socket->socket, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

bool send_to(int32_t fd, const char *host, uint16_t port, const std::vector<uint8_t> &bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host, &to.sin_addr);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

uint64_t load(uint64_t &counter) {
  return std::atomic_ref<uint64_t>(counter).load();
}

// Polls `done` every millisecond for at most ten seconds.
bool eventually(const std::function<bool()> &done) {
  return korvo::test::eventually(done, std::chrono::seconds(10));
}

// Keeps the fallback logger quiet for the scope (one line per datagram otherwise).
struct QuietLog {
  int32_t saved = glog_get_level(GLOG_GLOBAL_INSTANCE);
  QuietLog() { glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN); }
  ~QuietLog() { glog_set_level(GLOG_GLOBAL_INSTANCE, saved); }
};

TEST(UdpEngine, TwoEnginesExchangeTenThousandDatagrams) {
  QuietLog quiet;
  const arch_nicinfo lo = loopback_v4();
  Receiver ra, rb;
  RTPSEngine a{}, b{};
  ASSERT_TRUE(RTPSEngine_UDP_open(&a, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Receiver::callback, nullptr, &ra));
  ASSERT_TRUE(RTPSEngine_UDP_open(&b, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Receiver::callback, nullptr, &rb));
  EXPECT_TRUE(a.is_running(&a));
  EXPECT_STREQ(a.channel.address, "127.0.0.1");
  const uint16_t port_a = bound_port(a), port_b = bound_port(b);
  constexpr uint32_t kEach = 5000, kBurst = 100;
  uint64_t bytes = 0;
  for (uint32_t sent = 0; sent < kEach; sent += kBurst) {
    for (uint32_t i = 1; i <= kBurst; ++i) {
      const auto m = heartbeat_message(sent + i);
      ASSERT_TRUE(send_to(a.channel.socket->socket, "127.0.0.1", port_b, m));
      ASSERT_TRUE(send_to(b.channel.socket->socket, "127.0.0.1", port_a, m));
      bytes += m.size();
    }
    // Paced: the next burst leaves once this one has been read.
    ASSERT_TRUE(eventually([&] { return ra.records == sent + kBurst && rb.records == sent + kBurst; }));
  }
  for (RTPSEngine *e : {&a, &b}) {
    EXPECT_EQ(load(e->recv_packets), kEach);
    EXPECT_EQ(load(e->recv_bytes), bytes);
  }
  EXPECT_EQ(ra.last_sn, kEach);
  EXPECT_EQ(rb.last_sn, kEach);
  a.close(&a);
  b.close(&b);
  EXPECT_FALSE(a.is_running(&a));
  EXPECT_EQ(a.thread, nullptr);
  EXPECT_EQ(a.channel.socket, nullptr);
}

TEST(UdpEngine, NoRecordsBeforeTheParticipantIsEnabled) {
  QuietLog quiet;
  const arch_nicinfo lo = loopback_v4();
  RTPSEnableGate gate;
  ASSERT_TRUE(RTPSEnableGate_init(&gate));
  Receiver r;
  RTPSEngine e{};
  e.gate = &gate;
  ASSERT_TRUE(RTPSEngine_UDP_open(&e, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Receiver::callback, nullptr, &r));
  for (uint32_t i = 1; i <= 3; ++i)
    ASSERT_TRUE(send_to(e.channel.socket->socket, "127.0.0.1", bound_port(e), heartbeat_message(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.records, 0u);  // queued in the socket meanwhile
  RTPSEnableGate_enable(&gate);
  EXPECT_TRUE(eventually([&] { return r.records == 3; }));
  e.close(&e);
  RTPSEnableGate_destroy(&gate);
}

// A backlog of many receive batches, one datagram of it near the largest
// size, arrives whole and in order once the thread reads.
TEST(UdpEngine, BacklogOfManyBatchesArrivesInOrder) {
  QuietLog quiet;
  const arch_nicinfo lo = loopback_v4();
  RTPSEnableGate gate;
  ASSERT_TRUE(RTPSEnableGate_init(&gate));
  Receiver r;
  RTPSEngine e{};
  e.gate = &gate;
  ASSERT_TRUE(RTPSEngine_UDP_open(&e, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Receiver::callback, nullptr, &r));
  const uint16_t port = bound_port(e);
  constexpr uint32_t kCount = 51;
  for (uint32_t sn = 1; sn <= kCount; ++sn) {
    const auto message = sn == 41 ? padded_heartbeat_message(sn, 60000) : heartbeat_message(sn);
    ASSERT_TRUE(send_to(e.channel.socket->socket, "127.0.0.1", port, message));
  }
  RTPSEnableGate_enable(&gate);
  EXPECT_TRUE(eventually([&] { return r.records == kCount; }));
  EXPECT_EQ(r.last_sn, kCount);
  EXPECT_TRUE(r.in_order);
  e.close(&e);
  RTPSEnableGate_destroy(&gate);
}

// One RTPS message with a single DATA_FRAG: fragment 2 (the last) of a
// sample of two `size`-byte fragments, its bytes all `fill`.
std::vector<uint8_t> data_frag_message(uint32_t sn, uint16_t size, uint8_t fill) {
  std::vector<uint8_t> m = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(0x30 + i));
  auto u16 = [&](uint32_t v) {
    for (int i = 0; i < 2; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  m.insert(m.end(), {0x16, 0x01});
  u16(32u + size);
  u16(0);
  u16(28);                                                  // extra flags, octetsToInlineQos
  m.insert(m.end(), {0, 0, 0x01, 0x07, 0, 0, 0x01, 0x02});  // reader and writer ids, big endian
  u32(0);
  u32(sn);  // writerSN
  u32(2);   // fragmentStartingNum
  u16(1);   // fragmentsInSubmessage
  u16(size);
  u32(2u * size);  // sampleSize
  m.insert(m.end(), size, fill);
  return m;
}

// Fragments are parsed as views of the receive buffer: a record the
// participant still holds while the thread reads on (queued behind a busy
// protocol pass) must keep its bytes. Many batches of datagrams, small
// enough to be read into the thread's counted buffers and large enough to
// spill, go by while every record is held.
TEST(UdpEngine, FragmentsHeldWhileTheThreadReadsOnKeepTheirBytes) {
  QuietLog quiet;
  struct Holder {
    std::mutex mutex;
    std::vector<Data *> held;
    static void callback(Data **records, size_t count, void *participant) {
      auto *self = static_cast<Holder *>(participant);
      std::lock_guard guard(self->mutex);
      self->held.insert(self->held.end(), records, records + count);
    }
    size_t size() {
      std::lock_guard guard(mutex);
      return held.size();
    }
  } holder;
  const arch_nicinfo lo = loopback_v4();
  RTPSEngine e{};
  ASSERT_TRUE(RTPSEngine_UDP_open(&e, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Holder::callback, nullptr, &holder));
  const uint16_t port = bound_port(e);
  constexpr uint32_t kCount = 300, kBurst = 20;
  const auto size_of = [](uint32_t sn) { return static_cast<uint16_t>(sn % 10 == 0 ? 20000 : 3000 + 37 * sn); };
  for (uint32_t sent = 0; sent < kCount; sent += kBurst) {
    for (uint32_t sn = sent + 1; sn <= sent + kBurst; ++sn)
      ASSERT_TRUE(send_to(e.channel.socket->socket, "127.0.0.1", port,
                          data_frag_message(sn, size_of(sn), static_cast<uint8_t>(sn))));
    ASSERT_TRUE(eventually([&] { return holder.size() == sent + kBurst; }));
  }
  e.close(&e);
  uint32_t intact = 0;
  for (Data *record : holder.held) {
    const auto sn = static_cast<uint32_t>(record->sample.sequence_number);
    const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(record));
    const uint64_t n = Data_get_serialized_size(record);
    bool same = bytes != nullptr && n == size_of(sn);
    for (uint64_t i = 0; same && i < n; ++i) same = bytes[i] == static_cast<uint8_t>(sn);
    intact += same ? 1 : 0;
    Data_free(record);
  }
  EXPECT_EQ(intact, kCount);
}

TEST(UdpEngine, ReceiveThreadMovesToASwappedSocket) {
  QuietLog quiet;
  const arch_nicinfo lo = loopback_v4();
  Receiver r;
  RTPSEngine e{};
  ASSERT_TRUE(RTPSEngine_UDP_open(&e, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Receiver::callback, nullptr, &r));
  RTPSEngineChannel fresh{};
  ASSERT_TRUE(RTPSEngine_Channel_open_udp(&fresh, &lo, nullptr, 0, RTPS_SOCKET_UNICAST));
  SocketRef *old = RTPSEngine_swap_socket(&e, fresh.socket);
  const uint16_t port = bound_port(e);
  ASSERT_TRUE(send_to(old->socket, "127.0.0.1", port, heartbeat_message(9)));
  EXPECT_TRUE(eventually([&] { return r.records == 1; }));
  EXPECT_EQ(r.last_sn, 9u);
  SocketRef_release(old);  // the thread let go of it already, or does so now
  e.close(&e);
}

TEST(UdpEngine, UnicastPortInUseFailsTheOpen) {
  const arch_nicinfo lo = loopback_v4();
  Receiver r;
  RTPSEngine first{}, second{};
  ASSERT_TRUE(RTPSEngine_UDP_open(&first, &lo, nullptr, 0, RTPS_SOCKET_UNICAST, Receiver::callback, nullptr, &r));
  LogCapture log;
  EXPECT_FALSE(RTPSEngine_UDP_open(&second, &lo, nullptr, bound_port(first), RTPS_SOCKET_UNICAST, Receiver::callback,
                                   nullptr, &r));
  const auto lines = log.lines();
  auto has = [&](const std::string &prefix) {
    for (const auto &l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("V Cannot bind the unicast socket to 127.0.0.1:"));
  EXPECT_TRUE(has("D Cannot open UDP socket"));
  EXPECT_EQ(second.channel.socket, nullptr);
  EXPECT_EQ(second.thread, nullptr);
  first.close(&first);
}

// A configured buffer below the system's current size leaves it alone.
TEST(UdpEngine, SmallConfiguredBuffersDoNotShrinkTheSocket) {
  auto *config = new Config{};
  config_set_defaults(config);
  config->wire.sndbuf = 4096;
  config->wire.rcvbuf = 4096;
  Config *saved = KORVODDS_CONFIG;
  KORVODDS_CONFIG = config;
  const arch_nicinfo lo = loopback_v4();
  RTPSEngineChannel channel{};
  const bool opened = RTPSEngine_Channel_open_udp(&channel, &lo, nullptr, 0, RTPS_SOCKET_UNICAST);
  KORVODDS_CONFIG = saved;
  config_destroy(config);
  delete config;
  ASSERT_TRUE(opened);
  const int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    int have = 0, system = 0;
    socklen_t length = sizeof have;
    getsockopt(channel.socket->socket, SOL_SOCKET, option, &have, &length);
    length = sizeof system;
    getsockopt(plain, SOL_SOCKET, option, &system, &length);
    EXPECT_EQ(have, system) << option;
  }
  close(plain);
  RTPSEngine_Channel_close_udp(&channel);
  EXPECT_EQ(channel.socket, nullptr);
}

// Runs `body` on a thread inside a fresh network namespace whose loopback is
// up and multicast-capable with the multicast range routed to it. False when
// such a namespace cannot be made here.
bool in_private_netns(const std::function<void()> &body) {
  bool entered = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    // std::system forks from this thread, so the commands act on its namespace.
    if (std::system("ip link set lo up multicast on >/dev/null 2>&1 && "
                    "ip route add 224.0.0.0/4 dev lo >/dev/null 2>&1") != 0)
      return;
    entered = true;
    body();
  }).join();
  return entered;
}

TEST(UdpEngine, MulticastGroupsInAPrivateNamespace) {
  bool ran = false;
  const bool made = in_private_netns([&] {
    ran = true;
    QuietLog quiet;
    const arch_nicinfo lo = loopback_v4();
    Receiver r;
    RTPSEngine group{};
    ASSERT_TRUE(
        RTPSEngine_UDP_open(&group, &lo, "239.255.0.1", 7400, RTPS_SOCKET_MULTICAST, Receiver::callback, nullptr, &r));
    EXPECT_STREQ(group.channel.address, "239.255.0.1");
    // A sender on the same interface reaches the group.
    RTPSEngineChannel sender{};
    ASSERT_TRUE(RTPSEngine_Channel_open_udp(&sender, &lo, nullptr, 0, RTPS_SOCKET_UNICAST));
    in_addr interface {};
    inet_pton(AF_INET, "127.0.0.1", &interface);
    setsockopt(sender.socket->socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    ASSERT_TRUE(send_to(sender.socket->socket, "239.255.0.1", 7400, heartbeat_message(5)));
    EXPECT_TRUE(eventually([&] { return r.records == 1; }));
    RTPSEngine_Channel_close_udp(&sender);
    group.close(&group);

    LogCapture log;
    const struct {
      int family;
      const char *group;
      bool joins;
    } cases[] = {{4, "224.0.0.5", false}, {4, "235.1.1.1", true}, {6, "ff12::1", false}, {6, "FF12:FF::1", true}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.group);
      RTPSEngine e{};
      arch_nicinfo nic = lo;
      if (c.family == 6) {
        std::strcpy(nic.address, "::1");
        nic.family = 6;
      }
      const bool opened =
          RTPSEngine_UDP_open(&e, &nic, c.group, 0, RTPS_SOCKET_MULTICAST, Receiver::callback, nullptr, &r);
      EXPECT_EQ(opened, c.joins);
      if (opened) e.close(&e);
    }
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "E Unexpected multicast group address 224.0.0.5"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "E Unexpected multicast group address ff12::1"), lines.end());
  });
  if (!made) GTEST_SKIP() << "no private network namespace here";
  EXPECT_TRUE(ran);
}

}  // namespace
