// Network mobility inside a private network namespace: moving a dummy
// interface (which also carries an IPv6 address) to another IPv4 address
// rebinds the participant's sockets on the same ports, calls its
// network-changed hook with the new address, announces it again, and closes
// the old sockets only once the network has been quiet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "test_io_support.h"
#include "rtps_mobility.h"

namespace {

using namespace korvo::test;

struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name, address;
  int calls = 0;
  int announcements = 0;

  static bool network_changed(MobilityParticipant *mp, const char *name, const char *address) {
    auto *self = static_cast<Observed *>(mp->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->name = name;
    self->address = address;
    ++self->calls;
    self->changed.notify_all();
    return true;
  }
  static Data *create_spdp(MobilityParticipant *) { return Data_alloc(); }
  static int write_spdp(MobilityParticipant *mp, Data *record) {
    Data_free(record);
    auto *self = static_cast<Observed *>(mp->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->announcements;
    self->changed.notify_all();
    return 0;
  }
};

std::string bound_address(RTPSEngine *engine, uint16_t *port) {
  SocketRef *s = RTPSEngine_acquire_socket(engine);
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(s->socket, reinterpret_cast<sockaddr *>(&a), &length);
  SocketRef_release(s);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  *port = ntohs(a.sin_port);
  return text;
}

// The descriptor and inode of an engine's current socket; whether it is still
// open is read through /proc (a path, not the descriptor another thread may
// be closing).
struct SocketIdentity {
  int fd = -1;
  std::string link;
  static std::string read_link(int fd) {
    char path[64], target[128] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
  }
  bool still_open() const { return read_link(fd) == link; }
};

SocketIdentity identity(RTPSEngine *engine) {
  SocketRef *s = RTPSEngine_acquire_socket(engine);
  SocketIdentity id;
  id.fd = s->socket;
  id.link = SocketIdentity::read_link(id.fd);
  SocketRef_release(s);
  return id;
}

// A dummy interface, or a veth pair where the kernel has no dummy type; up,
// multicast-capable.
std::string make_interface(const char *name) {
  const std::string n = name;
  return "{ ip link add " + n + " type dummy >/dev/null 2>&1 || { ip link add " + n + " type veth peer name " + n +
         "p >/dev/null 2>&1 && ip link set " + n + "p up; }; } && ip link set " + n + " up multicast on";
}

// A participant whose I/O set is started on interface `name`, made with an
// IPv4 and an IPv6 address. `status`: 0, 77 when the interface cannot be
// made here, or a failure code.
struct NetnsParticipant {
  RTPSParticipantIO participant{};
  Collector inbox;
  RTPSIOParams params{};
  int status = 0;
  NetnsParticipant(const char *name, const char *v4, const char *v6) {
    const std::string n = name;
    if (std::system((make_interface(name) + " && ip addr add " + v4 + " dev " + n + " && ip -6 addr add " + v6 +
                     " dev " + n + " nodad")
                        .c_str()) != 0) {
      status = 77;
      return;
    }
    arch_nicinfo nic{};
    if (!arch_nicinfo_get(name, &nic) || nic.family != 4) {
      status = 40;
      return;
    }
    participant.nic = nic;
    participant.datagram_size = 1472;
    const rtps_GuidPrefix prefix = {};
    rtps_io_default_params(&params, &nic, 0, 0, nullptr, prefix);
    params.callback = Collector::callback;
    params.participant = &inbox;
    if (!rtps_io_start(&participant.io, &params)) status = 41;
  }
  ~NetnsParticipant() {
    if (status == 0) rtps_io_close(&participant.io);
  }
};

int moved_interface() {
  NetnsParticipant np("korvo0", "10.77.0.1/24", "fd77::1/64");
  if (np.status != 0) return np.status;
  RTPSParticipantIO &participant = np.participant;
  const RTPSIOParams &params = np.params;

  Observed observed;
  MobilityParticipant mp{&participant,         0,        Observed::network_changed, Observed::create_spdp,
                         Observed::write_spdp, &observed};
  mobility *watcher = mobility_create();
  if (watcher == nullptr) return 42;
  if (!mobility_add_participant(watcher, &mp)) return 43;
  const SocketIdentity old_user = identity(&participant.io.user_unicast);
  const SocketIdentity old_group = identity(&participant.io.meta_multicast);
  mobility_start(watcher);

  // The new address first, then the old one goes: two change messages.
  if (std::system("ip addr add 10.78.0.2/24 dev korvo0 && ip addr del 10.77.0.1/24 dev korvo0") != 0) return 44;
  int rc = 0;
  {
    std::unique_lock<std::mutex> lock(observed.mutex);
    // The hook hears of the change first, then the participant is announced.
    if (!observed.changed.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return observed.calls > 0 && observed.announcements > 0; })) {
      rc = 45;
    } else if (observed.name != "korvo0" || observed.address != "10.78.0.2")
      rc = 46;
    else if (observed.announcements != 1)
      rc = 47;
  }
  // The replaced sockets are still held right after the change.
  if (rc == 0 && !(old_user.still_open() && old_group.still_open())) rc = 48;
  uint16_t port = 0;
  if (rc == 0 && bound_address(&participant.io.user_unicast, &port) != "10.78.0.2") rc = 49;
  if (rc == 0 && port != params.user_port) rc = 50;
  if (rc == 0 && (bound_address(&participant.io.meta_unicast, &port) != "10.78.0.2" || port != params.meta_port))
    rc = 51;
  if (rc == 0 && participant.io.meta_multicast.channel.port != params.meta_group_port) rc = 52;
  if (rc == 0 && std::strcmp(participant.nic.address, "10.78.0.2") != 0) rc = 53;
  // ... and closed once the network has been quiet for a second.
  for (int i = 0; rc == 0 && i < 200 && old_user.still_open(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (rc == 0 && (old_user.still_open() || old_group.still_open())) rc = 54;
  {
    std::lock_guard<std::mutex> lock(observed.mutex);
    if (rc == 0 && observed.calls != 1) rc = 55;
  }
  mobility_stop(watcher);
  mobility_remove_participant(watcher, &mp);
  mobility_destroy(watcher);
  return rc;
}

TEST(Mobility, AddressChangeRebindsOnTheSamePorts) {
  const int rc = run_in_netns(moved_interface);
  if (rc == 77) GTEST_SKIP() << "no private network namespace with a dummy interface here";
  EXPECT_EQ(rc, 0);
}

// A pass when nothing of the participant's interface changed does nothing.
TEST(Mobility, PassWithoutChangeKeepsTheSockets) {
  const int rc = run_in_netns([] {
    NetnsParticipant np("korvo1", "10.79.0.1/24", "fd79::1/64");
    if (np.status != 0) return np.status;
    RTPSParticipantIO &participant = np.participant;
    Observed observed;
    MobilityParticipant mp{&participant, 0, Observed::network_changed, nullptr, nullptr, &observed};
    mobility *watcher = mobility_create();
    if (watcher == nullptr) return 62;
    mobility_add_participant(watcher, &mp);
    std::vector<SocketRef *> garbage;
    try_update_network(watcher, &garbage);
    const int rc = garbage.empty() && observed.calls == 0 && participant.io.generation == 0 ? 0 : 63;
    mobility_destroy(watcher);
    return rc;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace with a dummy interface here";
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// The participant's interface goes away: with a fixed interface setting the
// application hears of it (empty name and address) and the sockets stay; in
// "auto" mode the participant moves to the default interface.
TEST(Mobility, InterfaceGoneByInterfaceMode) {
  const int rc = run_in_netns([] {
    NetnsParticipant np("korvo2", "10.80.0.1/24", "fd80::1/64");
    if (np.status != 0) return np.status;
    if (std::system((make_interface("korvo3") + " && ip addr add 10.81.0.1/24 dev korvo3").c_str()) != 0) return 77;
    if (std::system("ip link del korvo2") != 0) return 70;
    Observed observed;
    MobilityParticipant mp{&np.participant,      0,        Observed::network_changed, Observed::create_spdp,
                           Observed::write_spdp, &observed};
    mobility *watcher = mobility_create();
    if (watcher == nullptr) return 71;
    mobility_add_participant(watcher, &mp);
    std::vector<SocketRef *> garbage;
    int rc = 0;
    {
      ConfigOverride fixed([](Config *c) { c->wire.interfaces[0].kind = CONFIG_INTERFACE_NAME; });
      try_update_network(watcher, &garbage);
      if (observed.calls != 1 || !observed.name.empty() || !observed.address.empty()) rc = 72;
      if (rc == 0 && (np.participant.io.generation != 0 || !garbage.empty())) rc = 73;
    }
    if (rc == 0) {
      ConfigOverride automatic([](Config *c) { c->wire.interfaces[0].kind = CONFIG_INTERFACE_AUTO; });
      try_update_network(watcher, &garbage);
      if (observed.calls != 2 || observed.name != "korvo3" || observed.address != "10.81.0.1") rc = 74;
      if (rc == 0 && (np.participant.io.generation != 1 || garbage.size() != 5)) rc = 75;
      if (rc == 0 && std::strcmp(np.participant.nic.name, "korvo3") != 0) rc = 76;
    }
    for (SocketRef *s : garbage)
      if (s != nullptr) SocketRef_release(s);
    mobility_destroy(watcher);
    return rc;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace with a dummy interface here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
