// I/O set and normal delivery paths: the default port mapping, the bandwidth
// limiter's schedule, batching over UDP (header + INFO_DST per message, INFO_TS
// rules), in-process hand-over, a full shared-memory receiver, and two
// processes exchanging DATA through their I/O sets inside a private network
// namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dds/core/config/config_test_support.h"
#include "test_io_support.h"
#include "rtps_parse.h"
#include "rtps_udp.h"

namespace {

using namespace korvo::test;

constexpr rtps_EntityId kUserWriter = 0x00000102;
constexpr rtps_EntityId kBuiltinWriter = 0x000100C2;

struct QuietLog {
  int32_t saved = glog_get_level(GLOG_GLOBAL_INSTANCE);
  QuietLog() { glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_SEVERE); }
  ~QuietLog() { glog_set_level(GLOG_GLOBAL_INSTANCE, saved); }
};

// A user writer of `p` (the record holds its scratch message, so it is
// filled in place).
void init_writer(RTPSWriterIO &w, LocalParticipant &p) {
  w.participant = &p.io;
  w.entity_id = kUserWriter;
}

// A local participant with a user writer, and a remote participant whose
// locators lead to a capturing socket.
struct UdpLink {
  QuietLog quiet;
  LocalParticipant local;
  Capture capture;
  RemoteParticipant remote{0x50};
  RTPSWriterIO writer{};
  UdpLink() {
    init_writer(writer, local);
    capture.attach(&remote.proxy);
  }
};

TEST(IoParams, DefaultMapping) {
  const rtps_GuidPrefix prefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const struct {
    int family;
    uint32_t domain;
    uint16_t id;
    uint16_t meta, user, meta_group, user_group;
    const char *group;
  } cases[] = {
      {4, 0, 0, 7410, 7411, 7400, 7401, "239.255.0.1"},
      {4, 1, 3, 7666, 7667, 7650, 7651, "239.255.0.1"},
      {6, 2, 1, 7912, 7913, 7900, 7901, "FF12:FF::1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.domain);
    arch_nicinfo nic = loopback_nic(c.family);
    nic.loopback = 0;
    ConfigOverride config([](Config *cfg) {
      cfg->wire.enable_broadcast = 1;
      cfg->wire.enable_loopback = 1;
      cfg->wire.loopback_nic = static_cast<arch_nicinfo *>(std::calloc(1, sizeof(arch_nicinfo)));
      *cfg->wire.loopback_nic = loopback_nic(4);
      cfg->data.shmem_size = 8;
    });
    RTPSIOParams p;
    ASSERT_TRUE(rtps_io_default_params(&p, &nic, c.domain, c.id, KORVODDS_CONFIG, prefix));
    EXPECT_EQ(p.meta_port, c.meta);
    EXPECT_EQ(p.user_port, c.user);
    EXPECT_EQ(p.meta_group_port, c.meta_group);
    EXPECT_EQ(p.user_group_port, c.user_group);
    EXPECT_EQ(p.broadcast_port, c.user_group);
    EXPECT_STREQ(p.meta_group, c.group);
    EXPECT_STREQ(p.user_group, c.group);
    EXPECT_STREQ(p.broadcast_address, "255.255.255.255");
    EXPECT_EQ(p.broadcast, 1);
    EXPECT_EQ(p.loopback, 1);
    EXPECT_EQ(p.loopback_meta_port, c.meta);
    EXPECT_STREQ(p.loopback_meta_nic.name, "lo");
    EXPECT_EQ(p.shm, 1);
    EXPECT_EQ(std::string(p.shm_name), "/korvodds_" + std::to_string(c.domain) + "_0102030405060708090a0b0c");
    EXPECT_EQ(p.shm_size, 10u << 20);  // 8 MiB + the fixed part, rounded up to 2 MiB
  }
}

// The mapping ends at port 65535: the last id whose ports fit is accepted
// with exact ports, the next one is refused instead of wrapping onto a low
// port of some other domain (232/119 would otherwise give 113).
TEST(RtpsIo, DefaultParamsRefusePortsAbove65535) {
  const rtps_GuidPrefix prefix = {};
  const arch_nicinfo nic = loopback_nic(4);
  const struct {
    uint32_t domain;
    uint16_t id;
    bool fits;
    uint16_t meta, user;
  } cases[] = {
      {232, 62, true, 65534, 65535},  {232, 63, false, 0, 0}, {232, 119, false, 0, 0},
      {231, 119, true, 65398, 65399}, {233, 0, false, 0, 0},  // the domain's multicast port itself is too high
      {0, 0xFFFF, false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.domain) + "/" + std::to_string(c.id));
    RTPSIOParams p;
    p.meta_port = 1;
    ASSERT_EQ(rtps_io_default_params(&p, &nic, c.domain, c.id, nullptr, prefix), c.fits);
    if (c.fits) {
      EXPECT_EQ(p.meta_port, c.meta);
      EXPECT_EQ(p.user_port, c.user);
    } else {
      EXPECT_EQ(p.meta_port, 1) << "a refused mapping leaves the record alone";
    }
  }
}

// A clock that advances 1 ns per reading and by the requested sleeps.
struct FakeClock {
  uint64_t now = 5'000'000'000;
  static uint64_t read(void *c) { return ++static_cast<FakeClock *>(c)->now; }
  static void sleep(void *c, uint64_t ns) { static_cast<FakeClock *>(c)->now += ns; }
};

TEST(BandwidthLimiter, TenMessagesAtEightMegabitLeaveInPairs) {
  RTPSBandwidthLimiter limiter = {PTHREAD_MUTEX_INITIALIZER, 0};
  FakeClock fake;
  const RTPSLimiterClock clock = {FakeClock::read, FakeClock::sleep, &fake};
  std::vector<uint64_t> left;
  for (int i = 0; i < 10; ++i) left.push_back(rtps_limiter_pass(&limiter, 1000, 8'000'000, &clock));
  for (int pair = 0; pair < 5; ++pair) {
    SCOPED_TRACE(pair);
    // The two of a pair leave together; pairs are 2 ms apart.
    EXPECT_LT(left[2 * pair + 1] - left[2 * pair], 1000u);
    if (pair > 0) {
      EXPECT_GE(left[2 * pair] - left[2 * pair - 2], 2'000'000u - 10);
      EXPECT_LE(left[2 * pair] - left[2 * pair - 2], 2'000'000u + 50'000);
    }
  }
  EXPECT_GE(left[9] - left[0], 8'000'000u - 50);
  EXPECT_LE(left[9] - left[0], 8'000'000u + 200'000);
  // Each message moved the next-allowed time by 1 ms from its departure.
  EXPECT_EQ(limiter.tc_closed, left[8] + 2'000'000);

  // Idle time is not saved up: after a long pause the next message leaves at
  // once and starts from the clock.
  fake.now += 50'000'000;
  const uint64_t after = rtps_limiter_pass(&limiter, 1000, 8'000'000, &clock);
  EXPECT_LT(after - fake.now, 10u);
}

// The normal send path passes the process-wide limiter: with tx_limit set,
// every datagram moves its next-allowed time by length x 8 / limit.
TEST(BandwidthLimiter, SendPathUsesTheLimiter) {
  ConfigOverride config([](Config *cfg) { cfg->data.tx_limit = 8'000'000; });
  UdpLink link;
  ASSERT_TRUE(link.local.ok);
  auto &[quiet, local, capture, remote, writer] = link;
  local.io.datagram_size = 1100;
  uint64_t previous = 0;
  for (int i = 0; i < 10; ++i) {
    Data *d = data_record(local.io.guid_prefix, kUserWriter, i + 1, 940);
    RTPSDeliveryItem item = {&remote.proxy, d};
    const ssize_t sent = rtps_deliver_from_writer(&writer, &item, 1);
    Data_free(d);
    ASSERT_GT(sent, 0);
    const uint64_t closed = rtps_send_limiter()->tc_closed;
    if (i > 0) {
      // 8 Mbit/s: 1 µs per byte, less the credit of at most 1 ms.
      EXPECT_GE(closed + 999'999, previous + uint64_t(sent) * 1000);
    }
    previous = closed;
    EXPECT_FALSE(capture.receive().empty());
  }
}

TEST(Deliver, FiftyHeartbeatsLeaveAsThreeMessages) {
  UdpLink link;
  ASSERT_TRUE(link.local.ok);
  auto &[quiet, local, capture, remote, writer] = link;
  // Header 20 + INFO_DST 16 + 20 HEARTBEATs of 32 bytes = 676; a 21st does not fit.
  local.io.datagram_size = 700;
  std::vector<RTPSDeliveryItem> items;
  for (int i = 0; i < 50; ++i)
    items.push_back({&remote.proxy, heartbeat_record(local.io.guid_prefix, kUserWriter, i + 1)});
  const ssize_t sent = rtps_deliver_from_writer(&writer, items.data(), items.size());
  for (auto &it : items) Data_free(it.data);
  EXPECT_EQ(sent, 676 + 676 + 36 + 320);
  const size_t expected[] = {20, 20, 10};
  for (size_t n : expected) {
    const std::vector<uint8_t> m = capture.receive();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(std::memcmp(m.data() + 8, local.io.guid_prefix, 12), 0);
    std::vector<uint8_t> ids = submessage_ids(m);
    ASSERT_GE(ids.size(), 1u);
    EXPECT_EQ(ids[0], RTPS_KIND_INFO_DST);
    EXPECT_EQ(std::memcmp(m.data() + 24, remote.proxy.guid_prefix, 12), 0);
    EXPECT_EQ(ids, [&] {
      std::vector<uint8_t> v(1, RTPS_KIND_INFO_DST);
      v.insert(v.end(), n, RTPS_KIND_HEARTBEAT);
      return v;
    }());
  }
  EXPECT_TRUE(capture.receive(100).empty());
  EXPECT_EQ(writer.unicast.packets, 3u);
  EXPECT_EQ(writer.unicast.bytes, uint64_t(sent));
}

// A burst of one destination leaves in runs of datagrams, each datagram
// within the size limit, and every record arrives once, in order: more
// datagrams than one system call takes, and more records than one message's
// gather list holds (the message is sent and refilled in the middle).
TEST(Deliver, BurstsLeaveWholeInRunsOfDatagrams) {
  const struct {
    uint32_t datagram_size;
    int records;
    size_t payload;
  } cases[] = {{1100, 100, 940}, {65507, 1500, 64}, {1472, 3, 16}};
  for (const auto &c : cases) {
    UdpLink link;
    ASSERT_TRUE(link.local.ok);
    auto &[quiet, local, capture, remote, writer] = link;
    local.io.datagram_size = c.datagram_size;
    std::vector<RTPSDeliveryItem> items;
    for (int i = 0; i < c.records; ++i)
      items.push_back({&remote.proxy, data_record(local.io.guid_prefix, kUserWriter, i + 1, c.payload)});
    const ssize_t sent = rtps_deliver_from_writer(&writer, items.data(), items.size());
    for (auto &it : items) Data_free(it.data);
    ASSERT_GT(sent, 0) << c.records;
    int datas = 0;
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
    for (std::vector<uint8_t> m = capture.receive(); !m.empty(); m = capture.receive(100)) {
      EXPECT_LE(m.size(), c.datagram_size);
      const std::vector<uint8_t> ids = submessage_ids(m);
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids[0], RTPS_KIND_INFO_DST);
      for (uint8_t id : ids) datas += id == RTPS_KIND_DATA;
      ++datagrams;
      bytes += m.size();
    }
    EXPECT_EQ(datas, c.records) << c.datagram_size;
    EXPECT_EQ(writer.unicast.packets, datagrams) << c.datagram_size;
    EXPECT_EQ(writer.unicast.bytes, bytes) << c.datagram_size;
    EXPECT_EQ(uint64_t(sent), bytes) << c.datagram_size;
  }
}

// A participant reached at a loopback address gets user datagrams as large
// as UDP carries (loopback never cuts them into IP fragments); any other
// path keeps the stream datagram, built-in traffic the configured mtu.
TEST(Deliver, LoopbackPathsTakeTheLargestDatagrams) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    rtps_Locator l{RTPS_LOCATOR_KIND_UDPv4, 7400, {}};
    l.address[12] = a, l.address[13] = b, l.address[14] = c, l.address[15] = d;
    return l;
  };
  auto v6 = [](const char *text) {
    rtps_Locator l{RTPS_LOCATOR_KIND_UDPv6, 7400, {}};
    EXPECT_EQ(inet_pton(AF_INET6, text, l.address), 1) << text;
    return l;
  };
  rtps_Locator unknown_kind = v4(127, 0, 0, 1);
  unknown_kind.kind = 16;
  const struct {
    const char *name;
    rtps_Locator locator;
    bool loopback;
  } locators[] = {
      {"127.0.0.1", v4(127, 0, 0, 1), true},
      {"127.8.9.10", v4(127, 8, 9, 10), true},
      {"10.0.0.1", v4(10, 0, 0, 1), false},
      {"0.0.0.0", v4(0, 0, 0, 0), false},
      {"::1", v6("::1"), true},
      {"::ffff:127.0.0.1", v6("::ffff:127.0.0.1"), true},
      {"::ffff:10.0.0.1", v6("::ffff:10.0.0.1"), false},
      {"fe80::1", v6("fe80::1"), false},
      {"::", v6("::"), false},
      {"kind 16", unknown_kind, false},
  };
  for (const auto &c : locators) EXPECT_EQ(rtps_locator_is_loopback(c.locator), c.loopback) << c.name;

  UdpLink link;
  ASSERT_TRUE(link.local.ok);
  auto &[quiet, local, capture, remote, writer] = link;
  EXPECT_EQ(rtps_datagram_limit(&local.io, false, &remote.proxy), 14720u);
  EXPECT_EQ(rtps_datagram_limit(&local.io, false, nullptr), 14720u);
  remote.proxy.loopback_path = 1;
  EXPECT_EQ(rtps_datagram_limit(&local.io, false, &remote.proxy), 65487u);
  EXPECT_EQ(rtps_datagram_limit(&local.io, true, &remote.proxy), local.io.datagram_size);

  // A burst to it fills such datagrams, and every record arrives once.
  std::vector<RTPSDeliveryItem> items;
  for (int i = 0; i < 200; ++i)
    items.push_back({&remote.proxy, data_record(local.io.guid_prefix, kUserWriter, i + 1, 1000)});
  const ssize_t sent = rtps_deliver_from_writer(&writer, items.data(), items.size());
  for (auto &it : items) Data_free(it.data);
  ASSERT_GT(sent, 0);
  int datas = 0;
  size_t largest = 0;
  for (std::vector<uint8_t> m = capture.receive(); !m.empty(); m = capture.receive(100)) {
    EXPECT_LE(m.size(), 65487u);
    largest = std::max(largest, m.size());
    for (uint8_t id : submessage_ids(m)) datas += id == RTPS_KIND_DATA;
  }
  EXPECT_EQ(datas, 200);
  EXPECT_GT(largest, 60000u);
  EXPECT_EQ(writer.unicast.packets, 4u);
}

TEST(Deliver, InfoTimestampRules) {
  UdpLink link;
  ASSERT_TRUE(link.local.ok);
  auto &[quiet, local, capture, remote, writer] = link;
  std::vector<RTPSDeliveryItem> items;
  // A sample of three fragments, then a DATA without a time stamp.
  for (uint32_t f = 1; f <= 3; ++f) {
    Data *d = data_record(local.io.guid_prefix, kUserWriter, 7, 100);
    d->kind = RTPS_KIND_DATA_FRAG;
    d->sample.fragment_starting_num = f;
    d->sample.fragments_in_submessage = 1;
    d->sample.fragment_size = 100;
    d->sample.sample_size = 300;
    items.push_back({&remote.proxy, d});
  }
  Data *untimed = data_record(local.io.guid_prefix, kUserWriter, 8, 16);
  untimed->timestamp = 0;
  items.push_back({&remote.proxy, untimed});
  ASSERT_GT(rtps_deliver_from_writer(&writer, items.data(), items.size()), 0);
  for (auto &it : items) Data_free(it.data);
  const std::vector<uint8_t> m = capture.receive();
  const std::vector<uint8_t> expected = {RTPS_KIND_INFO_DST,  RTPS_KIND_INFO_TS,   RTPS_KIND_DATA_FRAG,
                                         RTPS_KIND_DATA_FRAG, RTPS_KIND_DATA_FRAG, RTPS_KIND_DATA};
  EXPECT_EQ(submessage_ids(m), expected);
}

TEST(Deliver, UnsupportedKindFailsTheCall) {
  UdpLink link;
  ASSERT_TRUE(link.local.ok);
  auto &[quiet, local, capture, remote, writer] = link;
  LogCapture log;
  Data *d = acknack_record(local.io.guid_prefix, remote.proxy.guid_prefix, kUserWriter);
  RTPSDeliveryItem item = {&remote.proxy, d};
  EXPECT_EQ(rtps_deliver_from_writer(&writer, &item, 1), -1);
  Data_free(d);
  bool logged = false;
  for (const auto &line : log.lines())
    logged |= line.find("RTPS/IO Unsupported submessage kind: 0x6") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(capture.receive(100).empty());
}

TEST(Deliver, InProcessHandsClonesOverWithoutADatagram) {
  LocalParticipant sender(4, 0x10), receiver(4, 0x60);
  ASSERT_TRUE(sender.ok && receiver.ok);
  Capture capture;
  RemoteParticipant remote(0x60);
  capture.attach(&remote.proxy);  // would catch any datagram
  remote.proxy.local = &receiver.io;
  RTPSWriterIO writer{};
  init_writer(writer, sender);
  Data *data = data_record(sender.io.guid_prefix, kUserWriter, 1, 64);
  const rtps_Time sent_at = data->timestamp;
  Data *hb = heartbeat_record(sender.io.guid_prefix, kUserWriter, 1);
  hb->heartbeat.liveliness = 1;
  RTPSDeliveryItem items[] = {{&remote.proxy, data}, {&remote.proxy, hb}};
  EXPECT_EQ(rtps_deliver_from_writer(&writer, items, 2), 0);
  ASSERT_TRUE(receiver.inbox.wait_for(2));
  {
    std::lock_guard<std::mutex> lock(receiver.inbox.mutex);
    EXPECT_EQ(receiver.inbox.calls, 1u);  // one hand-over for the whole batch
    Data *d = receiver.inbox.records[0];
    EXPECT_NE(d, data);
    EXPECT_EQ(d->flags, 1 + 4);
    EXPECT_EQ(d->source_timestamp, sent_at);
    EXPECT_GE(d->timestamp, sent_at);
    EXPECT_EQ(receiver.inbox.records[1]->flags, 1 + 2 + 4);
  }
  Data_free(data);
  Data_free(hb);
  EXPECT_EQ(writer.unicast.packets, 0u);
  EXPECT_TRUE(capture.receive(100).empty());

  // A reader's acknowledgement: prefixes swapped, handed over, no datagram.
  RTPSReaderIO reader{};
  reader.participant = &sender.io;
  Data *ack = acknack_record(sender.io.guid_prefix, remote.proxy.guid_prefix, kUserWriter);
  EXPECT_EQ(rtps_deliver_from_reader(&reader, &remote.proxy, &ack, 1), 0);
  ASSERT_TRUE(receiver.inbox.wait_for(3));
  {
    std::lock_guard<std::mutex> lock(receiver.inbox.mutex);
    EXPECT_EQ(std::memcmp(receiver.inbox.records[2]->source_prefix, sender.io.guid_prefix, 12), 0);
    EXPECT_EQ(std::memcmp(receiver.inbox.records[2]->destination_prefix, remote.proxy.guid_prefix, 12), 0);
  }
  Data_free(ack);
  EXPECT_TRUE(capture.receive(100).empty());
}

TEST(Deliver, ReaderAcknackOverUdp) {
  QuietLog quiet;
  LocalParticipant local;
  ASSERT_TRUE(local.ok);
  Capture capture;
  RemoteParticipant remote(0x50);
  capture.attach(&remote.proxy);
  RTPSReaderIO reader{};
  reader.participant = &local.io;
  Data *ack = acknack_record(local.io.guid_prefix, remote.proxy.guid_prefix, kBuiltinWriter);
  ack->timestamp = rtps_time();
  const ssize_t sent = rtps_deliver_from_reader(&reader, &remote.proxy, &ack, 1);
  Data_free(ack);
  ASSERT_GT(sent, 0);
  const std::vector<uint8_t> m = capture.receive();
  ASSERT_EQ(m.size(), size_t(sent));
  const std::vector<uint8_t> expected = {RTPS_KIND_INFO_DST, RTPS_KIND_INFO_TS, RTPS_KIND_ACKNACK};
  EXPECT_EQ(submessage_ids(m), expected);
  EXPECT_EQ(std::memcmp(m.data() + 8, local.io.guid_prefix, 12), 0);
  EXPECT_EQ(reader.udp.packets, 1u);
  EXPECT_EQ(reader.udp.bytes, uint64_t(sent));
  EXPECT_EQ(rtps_deliver_from_reader(&reader, nullptr, &ack, 1), -1);
}

// A receiver whose shared-memory inbox has no free slot misses its records;
// the delivery goes on to the next destination.
TEST(Deliver, FullSharedMemoryReceiverIsSkipped) {
  QuietLog quiet;
  LocalParticipant local;
  ASSERT_TRUE(local.ok);
  Collector shm_inbox;
  RTPSEngine shm{};
  const std::string name = "/korvo_iot_" + std::to_string(getpid());
  ASSERT_TRUE(RTPSEngine_SHM_open(&shm, name.c_str(), 2u << 20, Collector::callback, &shm_inbox));
  RemoteParticipant full(0x70);
  std::snprintf(full.proxy.pool.shm.name, sizeof full.proxy.pool.shm.name, "%s", name.c_str());
  ASSERT_TRUE(pktpool_connect(&full.proxy.pool));
  std::vector<pktpool_slot *> loans;
  while (pktpool_slot *slot = pktpool_tx_loan(&full.proxy.pool, false, 0)) loans.push_back(slot);
  ASSERT_FALSE(loans.empty());

  Capture capture;
  RemoteParticipant other(0x50);
  capture.attach(&other.proxy);
  RTPSWriterIO writer{};
  init_writer(writer, local);
  std::vector<RTPSDeliveryItem> items;
  for (int i = 0; i < 3; ++i)
    items.push_back({&full.proxy, heartbeat_record(local.io.guid_prefix, kUserWriter, i + 1)});
  items.push_back({&other.proxy, heartbeat_record(local.io.guid_prefix, kUserWriter, 9)});
  const ssize_t sent = rtps_deliver_from_writer(&writer, items.data(), items.size());
  for (auto &it : items) Data_free(it.data);
  EXPECT_EQ(sent, 20 + 16 + 32);
  const std::vector<uint8_t> expected = {RTPS_KIND_INFO_DST, RTPS_KIND_HEARTBEAT};
  EXPECT_EQ(submessage_ids(capture.receive()), expected);
  EXPECT_EQ(writer.shm.packets, 0u);

  for (pktpool_slot *slot : loans) {
    pktpool_slot_set_size(slot, 0);
    pktpool_tx_return_loan(&full.proxy.pool, slot);
  }
  pktpool_disconnect(&full.proxy.pool);
  RTPSEngine_SHM_close(&shm);
}

TEST(SendResult, FailuresByErrno) {
  const struct {
    int error;
    ssize_t result;
  } cases[] = {{EACCES, -1},       {EINVAL, -1}, {EADDRNOTAVAIL, -1}, {ENETUNREACH, -1},
               {EHOSTUNREACH, -1}, {ENOBUFS, 0}, {EAGAIN, 0},         {EPERM, 0}};
  for (const auto &c : cases) {
    errno = c.error;
    EXPECT_EQ(rtps_io_failed_send_result(), c.result) << c.error;
  }
}

// ---- Two processes ----------------------------------------------------------

constexpr int kRecords = 1000;
constexpr size_t kPayload = 1024;
// Records the sender hands over before it waits for the receiver to have
// them all: best-effort UDP drops what overflows the receive buffer, and a
// receiver slowed down (a loaded machine, a sanitizer) must not turn that
// into a failure of a test about intact payloads. A batch stays well inside
// the default buffer.
constexpr int kBatch = 25;

RTPSIOParams loopback_params(uint16_t participant_id, Collector *inbox) {
  const arch_nicinfo lo = loopback_nic(4);
  const rtps_GuidPrefix prefix = {};
  RTPSIOParams p;
  rtps_io_default_params(&p, &lo, 0, participant_id, nullptr, prefix);
  p.callback = Collector::callback;
  p.participant = inbox;
  return p;
}

// Receiver side: checks every payload byte, reports the count on `out`.
int receive_side(int ready_fd, int out_fd) {
  Collector inbox;
  RTPSIO io{};
  const RTPSIOParams p = loopback_params(1, &inbox);
  if (!rtps_io_start(&io, &p)) return 2;
  // One byte says "ready for the next batch".
  const char go = 'r';
  for (int have = 0; have < kRecords; have += kBatch) {
    if (write(ready_fd, &go, 1) != 1) return 3;
    if (!inbox.wait_for(size_t(have + kBatch), 60)) break;
  }
  int good = 0;
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    for (Data *d : inbox.records) {
      if (d->kind != RTPS_KIND_DATA || !Data_has_serialized(d) || d->sample.serialized_size != kPayload) continue;
      const auto *bytes = static_cast<const uint8_t *>(DataStreamRef_get_object(d->sample.serialized));
      bool same = true;
      for (size_t i = 0; i < kPayload && same; ++i) same = bytes[i] == payload_byte(d->sample.sequence_number, i);
      good += same ? 1 : 0;
    }
  }
  rtps_io_close(&io);
  return write(out_fd, &good, sizeof good) == sizeof good ? 0 : 4;
}

int send_side(int ready_fd) {
  Collector inbox;
  RTPSParticipantIO participant{};
  for (int i = 0; i < 12; ++i) participant.guid_prefix[i] = static_cast<uint8_t>(0x20 + i);
  participant.datagram_size = 1300;  // below the Ethernet mtu: one record per datagram
  participant.nic = loopback_nic(4);
  const RTPSIOParams p = loopback_params(0, &inbox);
  if (!rtps_io_start(&participant.io, &p)) return 12;
  char go = 0;
  RemoteParticipant remote(0x30);
  remote.proxy.user_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
  remote.proxy.user_locator.port = loopback_params(1, nullptr).user_port;
  remote.proxy.user_locator.address[12] = 127;
  remote.proxy.user_locator.address[15] = 1;
  RTPSWriterIO writer{};
  writer.participant = &participant;
  writer.entity_id = kUserWriter;
  int rc = 0;
  for (int base = 0; base < kRecords && rc == 0; base += kBatch) {
    if (read(ready_fd, &go, 1) != 1) return 13;
    std::vector<RTPSDeliveryItem> items;
    for (int i = 0; i < kBatch; ++i)
      items.push_back({&remote.proxy, data_record(participant.guid_prefix, kUserWriter, base + i + 1, kPayload)});
    if (rtps_deliver_from_writer(&writer, items.data(), items.size()) <= 0) rc = 14;
    for (auto &it : items) Data_free(it.data);
  }
  if (rc == 0 && writer.unicast.packets != uint64_t(kRecords)) rc = 15;
  rtps_io_close(&participant.io);
  return rc;
}

TEST(TwoProcesses, ThousandDataRecordsArriveIntact) {
  QuietLog quiet;
  const int rc = run_in_netns([] {
    int ready[2], result[2];
    if (pipe(ready) != 0 || pipe(result) != 0) return 20;
    const pid_t receiver = fork();
    if (receiver == 0) _exit(receive_side(ready[1], result[1]));
    const int sent = send_side(ready[0]);
    int good = -1;
    const bool got = read(result[0], &good, sizeof good) == sizeof good;
    int status = 0;
    waitpid(receiver, &status, 0);
    if (sent != 0) return sent;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 21;
    std::fprintf(stderr, "records intact: %d\n", good);
    return good == kRecords ? 0 : 22;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

// Start, stop and close in a namespace: every engine opens on the default
// ports, a failed start leaves nothing open, a swap moves the sockets.
TEST(IoSet, StartStopCloseAndSwap) {
  QuietLog quiet;
  const int rc = run_in_netns([] {
    Collector inbox;
    RTPSParticipantIO participant{};
    RTPSIO &io = participant.io;
    RTPSIOParams p = loopback_params(0, &inbox);
    p.broadcast = 1;
    p.loopback = 1;
    p.loopback_meta_nic = p.meta_nic;
    p.loopback_user_nic = p.meta_nic;
    p.loopback_meta_port = 7420;
    p.loopback_user_port = 7421;
    if (!rtps_io_start(&io, &p)) return 30;
    RTPSEngine *all[] = {&io.loopback_meta,  &io.loopback_user,  &io.meta_unicast, &io.user_unicast,
                         &io.meta_multicast, &io.user_multicast, &io.broadcast};
    for (RTPSEngine *e : all)
      if (!e->is_running(e)) return 31;
    // A second set on the same ports fails and leaves nothing behind.
    RTPSIO clash{};
    RTPSIOParams q = loopback_params(0, &inbox);
    q.meta_port = 7430;  // opens, then the user port clashes
    if (rtps_io_start(&clash, &q)) return 32;
    if (clash.meta_unicast.thread != nullptr) return 33;
    // Swap: new sockets on the same ports, generation raised.
    SocketRef *before = RTPSEngine_acquire_socket(&io.user_unicast);
    RTPSIOParams moved_params = p;
    std::strcpy(moved_params.meta_nic.address, "127.0.0.2");
    std::strcpy(moved_params.user_nic.address, "127.0.0.2");
    if (!rtps_io_change_udp(&io, &moved_params)) {
      SocketRef_release(before);
      return 34;
    }
    SocketRef *after = RTPSEngine_acquire_socket(&io.user_unicast);
    const bool moved = after != before && io.generation == 1 && io.user_unicast.channel.port == p.user_port &&
                       std::strcmp(io.user_unicast.channel.address, "127.0.0.2") == 0;
    SocketRef_release(before);
    SocketRef_release(after);
    if (!moved) return 35;
    // A swap whose channel cannot open changes nothing.
    // (Binding the same unicast ports again needs another address.)
    RTPSIOParams bad = moved_params;
    std::strcpy(bad.user_group, "not-an-address");
    if (rtps_io_change_udp(&io, &bad)) return 36;
    if (io.generation != 1) return 37;
    // A destination without a route fails the delivery.
    {
      participant.datagram_size = 1472;
      participant.nic = p.meta_nic;
      RemoteParticipant unreachable(0x40);
      unreachable.proxy.user_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
      unreachable.proxy.user_locator.port = 7777;
      const uint8_t address[4] = {10, 1, 2, 3};
      std::memcpy(unreachable.proxy.user_locator.address + 12, address, 4);
      RTPSWriterIO w{};
      w.participant = &participant;
      Data *d = heartbeat_record(participant.guid_prefix, kUserWriter, 1);
      RTPSDeliveryItem item = {&unreachable.proxy, d};
      const ssize_t result = rtps_deliver_from_writer(&w, &item, 1);
      Data_free(d);
      if (result != -1) return 39;
    }
    rtps_io_stop(&io, true);
    if (io.loopback_meta.is_running(&io.loopback_meta) || io.loopback_user.is_running(&io.loopback_user)) return 38;
    rtps_io_close(&io);
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
