// Sockets and network interfaces: IPv4 text conversion, interface
// enumeration over netlink and the public address probe. Interface tests run
// in a private network namespace (only loopback plus the veth pairs they add)
// so that they neither depend on nor touch the machine's real interfaces; the
// probe talks to a small HTTP server on 127.0.0.1.
#include <korvodds/arch.h>

#include "arch_net_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using korvo::arch_detail::public_ip_probe;

// Runs `body` on a thread that lives in a fresh network namespace whose
// loopback interface is up. Threads the body starts share the namespace.
// Returns false when the process may not create namespaces.
bool run_in_private_netns(const std::function<void()> &body) {
  bool entered = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) return;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    const bool up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    if (!up) return;
    entered = true;
    body();
  }).join();
  return entered;
}

// Runs an iproute2 command in the calling thread's network namespace.
bool ip(const std::string &arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<arch_nicinfo> enumerate_all() {
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  std::vector<arch_nicinfo> records(static_cast<size_t>(std::max(count, 0)));
  const int32_t filled = arch_nicinfo_enumerate(records.data(), count);
  EXPECT_EQ(filled, count);
  return records;
}

const arch_nicinfo *find(const std::vector<arch_nicinfo> &records, const char *address) {
  for (const auto &r : records)
    if (std::strcmp(r.address, address) == 0) return &r;
  return nullptr;
}

TEST(ArchIp, TextConversionBothWays) {
  uint32_t address = 0;
  ASSERT_TRUE(arch_strtoip("192.168.1.20", &address));
  EXPECT_EQ(address, htonl(0xC0A80114));
  char text[16];
  ASSERT_TRUE(arch_iptostr(address, text, sizeof text));
  EXPECT_STREQ(text, "192.168.1.20");
  EXPECT_FALSE(arch_iptostr(address, text, 8));  // too small
  EXPECT_FALSE(arch_iptostr(address, nullptr, 16));
  for (const char *bad : {"1.2.3", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4.5", "", "::1"})
    EXPECT_FALSE(arch_strtoip(bad, &address)) << bad;
  EXPECT_FALSE(arch_strtoip(nullptr, &address));
}

TEST(ArchSocket, Helpers) {
  EXPECT_FALSE(arch_socket_is_valid(-1));
  EXPECT_TRUE(arch_socket_is_valid(0));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(arch_socket_is_valid(fd));
  ASSERT_TRUE(arch_net_set_nonblock(fd));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  // Non-blocking: an empty receive returns at once.
  char buffer[16];
  iovec vec{buffer, sizeof buffer};
  mmsghdr message{};
  message.msg_hdr.msg_iov = &vec;
  message.msg_hdr.msg_iovlen = 1;
  EXPECT_EQ(arch_recvmmsg(fd, &message, 1, 0, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(arch_socket_close(fd), 0);
  EXPECT_FALSE(arch_net_set_nonblock(fd));
}

TEST(ArchNicinfo, LoopbackInAPrivateNamespace) {
  const bool ran = run_in_private_netns([] {
    EXPECT_EQ(arch_nicinfo_enumerate(nullptr, 5), 0);
    const auto records = enumerate_all();
    ASSERT_EQ(records.size(), 2u);  // 127.0.0.1 and ::1
    const arch_nicinfo &v4 = records[0];
    EXPECT_STREQ(v4.name, "lo");
    EXPECT_STREQ(v4.address, "127.0.0.1");
    EXPECT_STREQ(v4.netmask, "255.0.0.0");
    EXPECT_EQ(v4.family, 4);
    EXPECT_EQ(v4.prefix_length, 8);
    EXPECT_EQ(v4.loopback, 1);
    EXPECT_EQ(v4.up, 1);
    EXPECT_EQ(v4.multicast, 1);
    EXPECT_EQ(v4.present, 1);
    EXPECT_EQ(v4.ifindex, 1);
    EXPECT_EQ(v4.mtu, 65536);
    EXPECT_STREQ(v4.mac, "00:00:00:00:00:00");
    const arch_nicinfo &v6 = records[1];
    EXPECT_STREQ(v6.name, "lo");  // no label: the link's name
    EXPECT_STREQ(v6.address, "::1");
    EXPECT_EQ(v6.family, 6);
    EXPECT_STREQ(v6.netmask, "");
    EXPECT_EQ(v6.loopback, 1);

    // A smaller array is filled up to its size only.
    arch_nicinfo two[2] = {};
    EXPECT_EQ(arch_nicinfo_enumerate(two, 1), 1);
    EXPECT_EQ(two[0].present, 1);
    EXPECT_EQ(two[1].present, 0);

    arch_nicinfo found{};
    ASSERT_TRUE(arch_nicinfo_get("lo", &found));
    EXPECT_STREQ(found.address, "127.0.0.1");
    ASSERT_TRUE(arch_nicinfo_get("::1", &found));
    EXPECT_EQ(found.family, 6);
    EXPECT_FALSE(arch_nicinfo_get(nullptr, &found));  // nothing but loopback
    EXPECT_FALSE(arch_nicinfo_get("eth-none", &found));
  });
  if (!ran) GTEST_SKIP() << "no permission to create a network namespace";
}

TEST(ArchNicinfo, InterfacesAddressesAndHighIndexes) {
  const bool ran = run_in_private_netns([] {
    ASSERT_TRUE(ip("link add kv0 type veth peer name kv1"));
    ASSERT_TRUE(ip("link set kv0 address 02:11:22:33:44:5a"));
    ASSERT_TRUE(ip("addr add 10.9.8.7/24 dev kv0"));
    ASSERT_TRUE(ip("-6 addr add fd00::7/64 dev kv0 nodad"));
    ASSERT_TRUE(ip("addr add 10.9.9.9/32 dev kv1 label kv1:x"));
    ASSERT_TRUE(ip("link set kv1 multicast off"));
    ASSERT_TRUE(ip("link set kv0 up"));
    ASSERT_TRUE(ip("link set kv1 up"));
    // A pair beyond index 31 is left out altogether.
    ASSERT_TRUE(ip("link add kv2 index 40 type veth peer name kv3 index 41"));
    ASSERT_TRUE(ip("addr add 10.40.0.1/24 dev kv2"));
    ASSERT_TRUE(ip("link set kv2 up"));

    const auto records = enumerate_all();
    bool seen_v6 = false;
    for (const auto &r : records) {
      EXPECT_LT(r.ifindex, 32);
      EXPECT_EQ(r.present, 1);
      if (r.family == 6) seen_v6 = true;
      EXPECT_FALSE(seen_v6 && r.family == 4) << "IPv4 records come first: " << r.address;
    }
    EXPECT_EQ(find(records, "10.40.0.1"), nullptr);

    const arch_nicinfo *kv0 = find(records, "10.9.8.7");
    const arch_nicinfo *kv0_v6 = find(records, "fd00::7");
    const arch_nicinfo *kv1 = find(records, "10.9.9.9");
    ASSERT_NE(kv0, nullptr);
    ASSERT_NE(kv0_v6, nullptr);
    ASSERT_NE(kv1, nullptr);
    EXPECT_STREQ(kv0->name, "kv0");
    EXPECT_STREQ(kv0->netmask, "255.255.255.0");
    EXPECT_EQ(kv0->prefix_length, 24);
    EXPECT_STREQ(kv0->mac, "02:11:22:33:44:5A");
    EXPECT_EQ(kv0->up, 1);
    EXPECT_EQ(kv0->multicast, 1);
    EXPECT_EQ(kv0->loopback, 0);
    EXPECT_EQ(kv0->mtu, 1500);
    EXPECT_EQ(kv0->speed, 10'000'000'000);  // veth reports 10 Gbit/s
    EXPECT_STREQ(kv0_v6->name, "kv0");
    EXPECT_EQ(kv0_v6->speed, kv0->speed);
    EXPECT_EQ(kv0_v6->ifindex, kv0->ifindex);
    EXPECT_EQ(kv0_v6->prefix_length, 64);
    EXPECT_STREQ(kv1->name, "kv1:x");  // the IPv4 label
    EXPECT_STREQ(kv1->netmask, "255.255.255.255");
    EXPECT_EQ(kv1->multicast, 0);
    EXPECT_EQ(kv1->speed, kv0->speed);  // the kernel reads "kv1:x" as kv1

    arch_nicinfo found{};
    ASSERT_TRUE(arch_nicinfo_get(nullptr, &found));  // up, multicast, not loopback
    EXPECT_STREQ(found.address, "10.9.8.7");
    ASSERT_TRUE(arch_nicinfo_get("kv0", &found));
    EXPECT_STREQ(found.address, "10.9.8.7");  // IPv4 before IPv6
    ASSERT_TRUE(arch_nicinfo_get("02:11:22:33:44:5A", &found));
    EXPECT_STREQ(found.address, "10.9.8.7");
    ASSERT_TRUE(arch_nicinfo_get("fd00::7", &found));
    EXPECT_EQ(found.family, 6);
    EXPECT_FALSE(arch_nicinfo_get("kv2", &found));
  });
  if (!ran) GTEST_SKIP() << "no permission to create a network namespace";
}

// A one-connection HTTP server on 127.0.0.1 that records the request and
// answers with a fixed reply, or stays silent when there is none.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::optional<std::string> reply, uint16_t port = 0) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  uint16_t port() const { return port_; }
  bool ok() const { return listener_ >= 0; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Polls in short steps so that the destructor can always end the thread.
  bool wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!done_)
      if (poll(&p, 1, 20) == 1) return true;
    return false;
  }
  void serve() {
    if (!wait(listener_)) return;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[512];
    while (request_.find("\r\n\r\n") == std::string::npos && wait(connection)) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
    }
    if (reply_) {
      send(connection, reply_->data(), reply_->size(), MSG_NOSIGNAL);
    } else {
      wait(connection);  // silent until the client gives up
    }
    close(connection);
  }

  std::optional<std::string> reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::string request_;
};

TEST(ArchPublicIp, AnswersFromTheReplyBody) {
  const struct {
    const char *reply;
    const char *expected;  // null: no answer
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n203.0.113.7\n", "203.0.113.7"},
      {"HTTP/1.1 200 OK\r\n\r\n198.51.100.250", "198.51.100.250"},
      {"HTTP/1.1 200 OK\nServer: x\n\n10.0.0.1\n10.0.0.2\n", "10.0.0.1"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nno address here", nullptr},
      {"203.0.113.9\r\n", nullptr},  // the first line is never an answer
      {"HTTP/1.1 200 OK\r\n\r\n 1.2.3.4\r\n1.2.3.4.5\r\n", nullptr},
      {"", nullptr},  // closed without a reply
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    TinyHttpServer server{std::string(c.reply)};
    ASSERT_TRUE(server.ok());
    char out[40];
    std::memset(out, 'z', sizeof out);
    const char *answer = public_ip_probe("127.0.0.1", server.port(), 2000, out);
    if (c.expected == nullptr) {
      EXPECT_EQ(answer, nullptr);
    } else {
      ASSERT_EQ(answer, out);
      EXPECT_STREQ(out, c.expected);
    }
    EXPECT_EQ(server.request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.58.0\r\nAccept: */*\r\n\r\n");
  }
}

TEST(ArchPublicIp, SilentOrMissingServerGivesNoAnswer) {
  char out[40];
  {
    TinyHttpServer silent{std::nullopt};
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(public_ip_probe("127.0.0.1", silent.port(), 200, out), nullptr);
  }
  // A port nobody listens on: the connection is refused.
  uint16_t closed_port;
  {
    TinyHttpServer gone{std::string()};
    closed_port = gone.port();
  }
  EXPECT_EQ(public_ip_probe("127.0.0.1", closed_port, 200, out), nullptr);
  EXPECT_EQ(arch_get_public_ip(nullptr, out), nullptr);
}

TEST(ArchPublicIp, AsksPortEightyByAddressOrName) {
  const bool ran = run_in_private_netns([] {
    for (const char *server : {"127.0.0.1", "localhost"}) {
      TinyHttpServer http{std::string("HTTP/1.1 200 OK\r\n\r\n192.0.2.44\n"), 80};
      ASSERT_TRUE(http.ok());
      char out[40];
      ASSERT_EQ(arch_get_public_ip(server, out), out) << server;
      EXPECT_STREQ(out, "192.0.2.44");
      EXPECT_NE(http.request().find(std::string("Host: ") + server + "\r\n"), std::string::npos);
    }
    // No resolver is reachable from the namespace: the name fails at once.
    char out[40];
    EXPECT_EQ(arch_get_public_ip("no-such-host.invalid", out), nullptr);
  });
  if (!ran) GTEST_SKIP() << "no permission to create a network namespace";
}

}  // namespace
