// Multicast across hosts: three network namespaces joined by veth pairs to a
// bridge stand for three hosts. A writer on host A is matched (by injected
// endpoints) with readers on hosts B and C, as many as the multicast switch
// asks for; one write must then leave as one multicast datagram, not as a
// unicast per reader, and reach both hosts. Reliable readers that take the
// samples by multicast are asked for their acknowledgements by multicast
// too: a reader reads its group socket on another thread than its unicast
// one, and a unicast heartbeat overtaking the samples it announces made
// every reader ask for them again. Needs root to make namespaces; skipped
// otherwise. Every namespace (and with it every link) is removed again,
// whatever the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "datawriter.h"
#include "endpoint.h"
#include "eventually.h"
#include "netns_child.h"
#include "participant.h"
#include "participant_test_support.h"
#include "rtps_parse.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;

constexpr dds_DomainId_t DOMAIN = 46;
constexpr const char *GROUP = "239.255.0.1";

// Hosts A (10.77.0.1, on the bridge), B (10.77.0.2) and C (10.77.0.3).
class Hosts {
 public:
  Hosts() : base_(cat("korvo-mc", std::to_string(getpid()), "-")) {
    names_ = {cat(base_, "a"), cat(base_, "b"), cat(base_, "c")};
    if (geteuid() != 0) return;
    made_ = true;
    const std::string &a = names_[0], &b = names_[1], &c = names_[2];
    ok_ = sh(cat("ip netns add ", a)) && sh(cat("ip netns add ", b)) && sh(cat("ip netns add ", c)) &&
          sh(cat("ip -n ", a, " link add br0 type bridge mcast_snooping 0")) &&
          sh(cat("ip -n ", a, " link add vb type veth peer name eth0 netns ", b)) &&
          sh(cat("ip -n ", a, " link add vc type veth peer name eth0 netns ", c)) &&
          sh(cat("ip -n ", a, " link set vb master br0")) && sh(cat("ip -n ", a, " link set vc master br0")) &&
          sh(cat("ip -n ", a, " addr add 10.77.0.1/24 dev br0")) &&
          sh(cat("ip -n ", b, " addr add 10.77.0.2/24 dev eth0")) &&
          sh(cat("ip -n ", c, " addr add 10.77.0.3/24 dev eth0")) && up(a, {"lo", "br0", "vb", "vc"}) &&
          up(b, {"lo", "eth0"}) && up(c, {"lo", "eth0"}) && sh(cat("ip -n ", a, " route add 224.0.0.0/4 dev br0")) &&
          sh(cat("ip -n ", b, " route add 224.0.0.0/4 dev eth0")) &&
          sh(cat("ip -n ", c, " route add 224.0.0.0/4 dev eth0"));
  }
  ~Hosts() {
    // Removing a namespace removes the links in it, and their veth peers.
    if (made_)
      for (const std::string &name : names_) sh(cat("ip netns del ", name));
  }
  Hosts(const Hosts &) = delete;
  Hosts &operator=(const Hosts &) = delete;

  bool ok() const { return ok_; }
  const std::string &name(size_t host) const { return names_[host]; }

 private:
  static bool sh(const std::string &command) { return std::system(cat(command, " >/dev/null 2>&1").c_str()) == 0; }
  static bool up(const std::string &ns, std::initializer_list<const char *> links) {
    for (const char *link : links)
      if (!sh(cat("ip -n ", ns, " link set ", link, " up multicast on"))) return false;
    return true;
  }

  std::string base_;
  std::array<std::string, 3> names_;
  bool made_ = false;
  bool ok_ = false;
};

// Move the calling thread into a named namespace; sockets it makes stay there.
bool enter(const std::string &ns) {
  const int fd = open(cat("/var/run/netns/", ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

int udp_socket(const char *address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One reader host: its group socket on the user multicast port, joined on its
// own address, and one unicast socket per reader placed there.
struct ReaderHost {
  int group = -1;
  std::vector<int> unicast;
  std::vector<uint16_t> ports;
  ~ReaderHost() {
    if (group >= 0) close(group);
    for (int fd : unicast) close(fd);
  }
};

bool open_host(ReaderHost &host, const char *address, size_t readers) {
  host.group = udp_socket("0.0.0.0", static_cast<uint16_t>(7401 + 250 * DOMAIN));
  if (host.group < 0) return false;
  ip_mreq join{};
  inet_pton(AF_INET, GROUP, &join.imr_multiaddr);
  inet_pton(AF_INET, address, &join.imr_interface);
  if (setsockopt(host.group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return false;
  for (size_t i = 0; i < readers; ++i) {
    const int fd = udp_socket(address, 0);
    if (fd < 0) return false;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    host.unicast.push_back(fd);
    host.ports.push_back(ntohs(bound.sin_port));
  }
  return true;
}

// The records of one datagram, each as its kind and sequence number (a
// heartbeat's: the last number it announces), or nothing.
std::vector<std::pair<uint16_t, int64_t>> records_in(int fd, int wait_ms) {
  std::vector<std::pair<uint16_t, int64_t>> got;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return got;
  std::vector<uint8_t> buffer(70000);
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return got;
  uint8_t *cursor = buffer.data();
  uint32_t remaining = static_cast<uint32_t>(n);
  Data *records[RTPS_MAX_RECORDS_PER_MESSAGE];
  const size_t count = rtps_read_Data(&cursor, &remaining, records, RTPS_MAX_RECORDS_PER_MESSAGE, nullptr, nullptr);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t kind = records[i]->kind;
    got.emplace_back(kind,
                     kind == RTPS_KIND_HEARTBEAT ? records[i]->heartbeat.last_sn : records[i]->sample.sequence_number);
    Data_free(records[i]);
  }
  return got;
}

// Sequence numbers of the DATA submessages of one datagram (with `kind`
// RTPS_KIND_HEARTBEAT: the last numbers its heartbeats announce), or nothing.
std::vector<int64_t> data_in(int fd, int wait_ms, uint16_t kind = RTPS_KIND_DATA) {
  std::vector<int64_t> seqs;
  for (const auto &[k, seq] : records_in(fd, wait_ms))
    if (k == kind) seqs.push_back(seq);
  return seqs;
}

// Drains what is waiting on a socket.
void drain(int fd) {
  uint8_t byte;
  while (recv(fd, &byte, 1, MSG_DONTWAIT) > 0) {
  }
}

// The writer's side on host A, with readers on B and C; the child's exit code.
int writer_on_a(const Hosts &hosts, bool reliable) {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  CHILD_CHECK(factory != nullptr);
  const int32_t minimum = KORVODDS_CONFIG->extra.multicast_minimum_participant_count;
  const size_t readers = static_cast<size_t>(minimum < 2 ? 2 : minimum);
  // Readers alternate between the two hosts, so both have at least one.
  const char *address[2] = {"10.77.0.2", "10.77.0.3"};
  ReaderHost host[2];
  for (size_t h = 0; h < 2; ++h) {
    CHILD_CHECK(enter(hosts.name(1 + h)));
    CHILD_CHECK(open_host(host[h], address[h], (readers + 1 - h) / 2));
  }
  CHILD_CHECK(enter(hosts.name(0)));
  const dds_StringProperty props[] = {{"rtps.interface.ip", "10.77.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipant *participant = dds_DomainParticipantFactory_create_participant_w_props(
      factory, DOMAIN, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  CHILD_CHECK(participant != nullptr);
  dds_TypeSupport *type = dds_TypeSupport_create("!a{(type=M,member=1)i(name=v)");
  CHILD_CHECK(dds_TypeSupport_register_type(type, participant, "M") == dds_RETCODE_OK);
  dds_Topic *topic = dds_DomainParticipant_create_topic(participant, "McastT", "M", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *publisher =
      dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(writer != nullptr);

  std::vector<std::unique_ptr<DomainParticipantProxy>> remotes;
  std::vector<DataReaderInfo *> infos;
  // After a failed check the participant goes before the hand-made remotes
  // it still sends to: its threads read them until it is deleted.
  struct Teardown {
    dds_DomainParticipantFactory *factory;
    dds_DomainParticipant *participant;
    ~Teardown() {
      if (participant == nullptr) return;
      (void)dds_DomainParticipant_delete_contained_entities(participant);
      (void)dds_DomainParticipantFactory_delete_participant(factory, participant);
    }
  } teardown{factory, participant};
  for (size_t i = 0; i < readers; ++i) {
    const size_t h = i % 2;
    auto remote = std::make_unique<DomainParticipantProxy>();
    const uint8_t prefix[12] = {0x01, 0x0f, 0x77, 0x66, 0, 0, 0, 9, 0, 0, 0, static_cast<uint8_t>(20 + i)};
    std::memcpy(remote->guid_prefix, prefix, sizeof prefix);
    remote->user_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
    remote->user_locator.port = host[h].ports[i / 2];
    inet_pton(AF_INET, address[h], remote->user_locator.address + 12);
    remote->meta_locator = remote->user_locator;
    remote->locator_generation = 2;
    DataReaderInfo *info = DataReaderInfo_create(remote.get(), 0x00000107);
    CHILD_CHECK(info != nullptr);
    info->qos.reliability.kind = reliable ? dds_RELIABLE_RELIABILITY_QOS : dds_BEST_EFFORT_RELIABILITY_QOS;
    CHILD_CHECK(DataReaderProxy_create(info, writer, 0) != nullptr);
    infos.push_back(info);
    remotes.push_back(std::move(remote));
  }

  std::atomic_ref<uint64_t> multicast(writer->io.base.multicast.packets);
  std::atomic_ref<uint64_t> unicast(writer->io.base.unicast.packets);
  const int32_t sample = 7;
  if (!reliable) {
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) == dds_RETCODE_OK);
    // One datagram, to the group; none to any reader's own address. Best-
    // effort readers never acknowledge: the datagram holds no heartbeat,
    // and nothing falls due for them later (the group was asked for
    // acknowledgements with the sample and every half period, for ever).
    CHILD_CHECK(DataWriter_next_periodic_work(writer) == UINT64_MAX);
    CHILD_CHECK(multicast.load() == 1);
    CHILD_CHECK(unicast.load() == 0);
    for (ReaderHost &h : host) {
      const auto records = records_in(h.group, 5000);
      CHILD_CHECK((records == std::vector<std::pair<uint16_t, int64_t>>{{RTPS_KIND_DATA, 1}}));
      for (int fd : h.unicast) CHILD_CHECK(data_in(fd, 0).empty());
    }
  } else {
    // Each reliable reader is told of the writer by unicast when matched
    // (by the publisher's thread); the sample then goes to the group.
    CHILD_CHECK(korvo::test::eventually([&] { return unicast.load() >= readers; }, std::chrono::seconds(10)));
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) == dds_RETCODE_OK);
    for (ReaderHost &h : host) {
      // The first datagram that holds samples (a heartbeat may come alone).
      std::vector<int64_t> got;
      for (int k = 0; k < 10 && got.empty(); ++k) got = data_in(h.group, 500);
      CHILD_CHECK(got == std::vector<int64_t>{1});
    }
    for (ReaderHost &h : host)
      for (int fd : h.unicast) drain(fd);
    // Nobody answered: the writer asks again the way the sample went, once
    // for all, announcing the sample that went out. (The periodic heartbeat
    // may come meanwhile; it takes the same way.)
    const uint64_t unicast_before = unicast.load();
    const uint64_t multicast_before = multicast.load();
    DataWriter_solicit_acknowledgements(writer);
    CHILD_CHECK(multicast.load() > multicast_before);
    CHILD_CHECK(unicast.load() == unicast_before);
    for (ReaderHost &h : host) {
      const std::vector<int64_t> lasts = data_in(h.group, 5000, RTPS_KIND_HEARTBEAT);
      CHILD_CHECK(!lasts.empty() && lasts.back() == 1);
      for (int fd : h.unicast) CHILD_CHECK(data_in(fd, 0, RTPS_KIND_HEARTBEAT).empty());
    }
  }

  for (DataReaderInfo *info : infos) DataReaderInfo_delete(info);
  CHILD_CHECK(dds_Publisher_delete_datawriter(publisher, writer) == dds_RETCODE_OK);
  dds_DomainParticipant_delete_publisher(participant, publisher);
  dds_DomainParticipant_delete_topic(participant, topic);
  teardown.participant = nullptr;
  CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, participant) == dds_RETCODE_OK);
  dds_TypeSupport_delete(type);
  dds_DomainParticipantFactory_shutdown();
  return 0;
}

TEST(SendMulticast, EnoughReadersOnOtherHostsShareOneMulticastDatagram) {
  if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  Hosts hosts;
  if (!hosts.ok()) GTEST_SKIP() << "network namespaces and veth links cannot be made here";
  // A child of its own, so that moving between namespaces never touches the
  // test program itself.
  EXPECT_EQ(korvo::test::run_in_child([&] { return writer_on_a(hosts, false); }), 0);
}

TEST(SendMulticast, ReliableReadersTakingMulticastAreAskedForAcknowledgementsByMulticast) {
  if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  Hosts hosts;
  if (!hosts.ok()) GTEST_SKIP() << "network namespaces and veth links cannot be made here";
  EXPECT_EQ(korvo::test::run_in_child([&] { return writer_on_a(hosts, true); }), 0);
}

}  // namespace
