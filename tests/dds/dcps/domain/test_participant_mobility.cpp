// A participant registered with the network watcher follows its interface's
// address: an IPv4 address change with broadcast on, and an IPv6 address
// change, rebind its sockets on the same ports and reach the application's
// network-changed callback with the new address. Each case runs in a forked
// child inside a private network namespace with a dummy interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <korvodds/dcps.h>

#include "factory.h"
#include "participant_test_support.h"

namespace korvo::test {
namespace {

// The listener files what it is told in one global record under a mutex, and the driver waits on
// that record before it looks at any socket. The driver builds the interface, writes a
// configuration, creates the participant, notes its ports, moves the address, waits for the
// callback and then compares addresses and ports with the notes. It returns 0 when everything
// matched, 77 when the interface could not be set up, and 2 or 3 when writing the configuration or
// moving the address failed.
struct NetworkChanges {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name, address;
  int calls = 0;
};
NetworkChanges changes;

// Both strings are copied into the record under the lock, so the waiting thread never depends on
// how long the change structure lives.
void on_network_changed(dds_DomainParticipant *, void *data) {
  const auto *change = static_cast<const DomainParticipantNetworkChange *>(data);
  std::lock_guard<std::mutex> lock(changes.mutex);
  changes.name = change->name;
  changes.address = change->address;
  ++changes.calls;
  changes.changed.notify_all();
}

// The address and port an engine's socket is bound to.
std::string bound(RTPSEngine *engine, uint16_t *port) {
  // The reference taken here is held across getsockname and given back right after. Without a
  // socket the result is empty and *port keeps the caller's value.
  SocketRef *s = RTPSEngine_acquire_socket(engine);
  if (s == nullptr) return "";
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  getsockname(s->socket, reinterpret_cast<sockaddr *>(&a), &length);
  SocketRef_release(s);
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    *port = ntohs(in6->sin6_port);
  } else {
    const auto *in4 = reinterpret_cast<const sockaddr_in *>(&a);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    *port = ntohs(in4->sin_port);
  }
  return text;
}

// A configuration file that lets the factory watch the network and the
// participants choose their interface themselves.
std::string write_config(bool broadcast) {
  char path[] = "/tmp/korvo-mobility-XXXXXX";
  // mkstemp writes the final name over the X's, so path has to be a writable array and holds the
  // real file name afterwards.
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const std::string text = std::string(
                               "LOGGING: {type: stdout, level: warn}\n"
                               "WIRE:\n  interface: auto\n  rtps: {sndbuf: 1048576, rcvbuf: 1048576}\n"
                               "  enable_loopback: false\n  enable_mobility: true\n  enable_broadcast: ") +
                           (broadcast ? "true" : "false") + "\n";
  // A short write counts as failure just as -1 does; the caller recognises either by the empty
  // path.
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return written ? path : "";
}

struct Case {
  const char *setup;  // the dummy interface with its first address
  const char *move;   // the new address first, then the old one goes
  // Compared as text with what inet_ntop prints, so an IPv6 address must be in its shortest form,
  // such as fd78::2.
  const char *address;
  bool broadcast;
};

int follow_address_change(const Case &c) {
  // Either kind of link ends up with the name korvo0, so the later commands need not know which
  // one was made.
  const std::string make = std::string(
                               "{ ip link add korvo0 type dummy >/dev/null 2>&1 || ip link add korvo0 type "
                               "veth peer name korvo0p >/dev/null 2>&1; } && ip link set korvo0 up multicast "
                               "on && ") +
                           c.setup;
  if (std::system(make.c_str()) != 0) return 77;
  const std::string config = write_config(c.broadcast);
  if (config.empty()) return 2;
  // The variable has to be set before the factory is first obtained, since the watcher checked
  // below depends on this configuration.
  setenv("KORVODDS_CONFIG", config.c_str(), 1);
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  CHILD_CHECK(factory != nullptr);
  CHILD_CHECK(factory->mobility != nullptr);
  // Property values are strings, so the callback's address travels as a cast pointer; the null
  // pair ends the list.
  const dds_StringProperty props[] = {
      {"dcps.participant.listener.on_network_changed", reinterpret_cast<const char *>(&on_network_changed)},
      {nullptr, nullptr}};
  dds_DomainParticipant *p = dds_DomainParticipantFactory_create_participant_w_props(
      factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  CHILD_CHECK(p != nullptr);
  CHILD_CHECK(DomainParticipant_is_enabled(p));
  CHILD_CHECK(p->mobility_registered == 1);
  uint16_t user_port = 0, meta_port = 0, broadcast_port = 0;
  (void)bound(&p->rtps.io.user_unicast, &user_port);
  (void)bound(&p->rtps.io.meta_unicast, &meta_port);
  if (c.broadcast) {
    CHILD_CHECK(p->rtps.io.broadcast.stop != nullptr);
    (void)bound(&p->rtps.io.broadcast, &broadcast_port);
  }
  if (std::system(c.move) != 0) return 3;
  {
    // The callback may have run while the shell command was still going. wait_for tests the call
    // count before sleeping, so an early notification is not lost, and the limit turns a missing
    // one into a failure.
    std::unique_lock<std::mutex> lock(changes.mutex);
    CHILD_CHECK(changes.changed.wait_for(lock, std::chrono::seconds(20), [] { return changes.calls > 0; }));
    CHILD_CHECK(changes.name == "korvo0");
    CHILD_CHECK(changes.address == c.address);
  }
  // No further wait follows, so the sockets must already be rebound by the time the callback has
  // been seen.
  uint16_t port = 0;
  CHILD_CHECK(bound(&p->rtps.io.user_unicast, &port) == c.address);
  CHILD_CHECK(port == user_port);
  CHILD_CHECK(bound(&p->rtps.io.meta_unicast, &port) == c.address);
  CHILD_CHECK(port == meta_port);
  if (c.broadcast) {
    CHILD_CHECK(p->rtps.io.broadcast.stop != nullptr);
    (void)bound(&p->rtps.io.broadcast, &port);
    CHILD_CHECK(port == broadcast_port);
  }
  CHILD_CHECK(std::string(p->rtps.nic.address) == c.address);
  dds_DomainParticipantFactory_shutdown();
  std::remove(config.c_str());
  return 0;
}

TEST(ParticipantMobility, Ipv4AddressChangeWithBroadcast) {
  EXPECT_CHILD_OK(run_in_netns([] {
    return follow_address_change({"ip addr add 10.77.0.1/24 dev korvo0",
                                  "ip addr add 10.78.0.2/24 dev korvo0 && ip addr del 10.77.0.1/24 dev korvo0",
                                  "10.78.0.2", true});
  }));
}

// The route command ends in a semicolon, so its failure is ignored and the address command decides
// the set-up's exit status. nodad skips duplicate address detection, which would leave a new
// address tentative for a while.
TEST(ParticipantMobility, Ipv6AddressChange) {
  EXPECT_CHILD_OK(run_in_netns([] {
    return follow_address_change(
        {"ip -6 route add ff00::/8 dev korvo0 table local >/dev/null 2>&1; ip -6 addr add fd77::1/64 dev korvo0 nodad",
         "ip -6 addr add fd78::2/64 dev korvo0 nodad && ip -6 addr del fd77::1/64 dev korvo0", "fd78::2", false});
  }));
}

}  // namespace
}  // namespace korvo::test
