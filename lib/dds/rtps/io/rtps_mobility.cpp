// The network-change watcher's thread, netlink wait and rebinding pass.

#include "rtps_mobility.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "config.h"
#include "pthread_guard.h"
#include "ref_core.h"

namespace {

using korvo::rt::runtime_log;

// recv cuts a longer netlink message to this size, which loses nothing because
// wait_for_network_changes looks only at the byte count.
constexpr size_t kNetlinkMessageMax = 8192;
// Bounds the comparison of two address texts in find_candidate, so that it ends here even without
// a terminator.
constexpr size_t kAddressText = 46;

// Release the references from `mark` on and take them off the list.
void release_from(std::vector<SocketRef *> *garbage, size_t mark) {
  // Popping from the back lets rebind undo just its own entries: with 5 old and 3 new ones, mark
  // is 5 and three pops end the loop. A mark of 0 empties the list. Null entries stand for engines
  // that had no socket to hold.
  while (garbage->size() > mark) {
    if (garbage->back() != nullptr) SocketRef_release(garbage->back());
    garbage->pop_back();
  }
}

// The /WIRE interface mode of `domain`: its own entry, else the global one.
int32_t interface_mode(uint32_t domain) {
  const Config *config = KORVODDS_CONFIG;
  if (config == nullptr) return CONFIG_INTERFACE_UNSET;
  // Slot 0 is the global entry, so domain 0 uses slot 1 and domain 7 slot 8. A domain beyond the
  // table falls through to the global entry.
  const size_t slot = 1 + size_t(domain);
  if (slot < CONFIG_DOMAIN_SLOTS && config->wire.interfaces[slot].kind != CONFIG_INTERFACE_UNSET)
    return config->wire.interfaces[slot].kind;
  return config->wire.interfaces[0].kind;
}

// Interface records by name and address family: an interface may carry an
// IPv4 and an IPv6 address, and more than one of each.
using InterfaceMap = std::map<std::pair<std::string, int>, std::vector<arch_nicinfo>>;

// The record that replaces the participant's interface, or none when its
// address is still there. `gone` tells an interface that disappeared (or is
// down) from one whose address changed.
const arch_nicinfo *find_candidate(const InterfaceMap &interfaces, const arch_nicinfo &current, bool *gone,
                                   bool *unchanged) {
  *gone = false;
  *unchanged = false;
  const auto it = interfaces.find({current.name, current.family});
  const arch_nicinfo *up = nullptr;
  if (it != interfaces.end()) {
    // The whole list is searched before a replacement is settled. If A and B are both up and the
    // participant uses B, A is noted first, but the match on B then leaves the participant alone.
    for (const arch_nicinfo &nic : it->second) {
      if (!nic.up) continue;
      if (std::strncmp(nic.address, current.address, kAddressText) == 0) {
        *unchanged = true;
        return nullptr;
      }
      // The first record that is up wins. The pointer leads into the map, which must outlive its
      // use.
      if (up == nullptr) up = &nic;
    }
  }
  if (up == nullptr) *gone = true;
  return up;
}

// Moves one participant to `candidate`: hold the old sockets, swap them, then tell the participant
// and announce it again. A failure before or during the swap returns without calling any hook.
void rebind(MobilityParticipant *mp, const arch_nicinfo &candidate, std::vector<SocketRef *> *garbage) {
  RTPSParticipantIO *p = mp->io;
  RTPSIO *io = &p->io;
  RTPSEngine *engines[] = {&io->meta_unicast, &io->user_unicast, &io->meta_multicast, &io->user_multicast,
                           &io->broadcast};
  const size_t mark = garbage->size();
  try {
    // The references are taken before the swap, while the engines still lead to the old sockets.
    // Each engine gets one entry, null if it has no `stop`.
    for (RTPSEngine *e : engines) garbage->push_back(e->stop != nullptr ? RTPSEngine_acquire_socket(e) : nullptr);
  } catch (const std::bad_alloc &) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Failed to add socket to garbage list");
    // Only this participant's entries go; those of participants handled earlier in the pass must
    // stay held.
    release_from(garbage, mark);
    return;
  }
  RTPSIOParams params{};
  params.network = 1;
  params.meta_nic = candidate;
  params.user_nic = candidate;
  params.meta_port = io->meta_unicast.channel.port;
  params.user_port = io->user_unicast.channel.port;
  std::snprintf(params.meta_group, sizeof params.meta_group, "%s", get_multicast_addr(&candidate));
  std::snprintf(params.user_group, sizeof params.user_group, "%s", get_multicast_addr(&candidate));
  params.meta_group_port = io->meta_multicast.channel.port;
  params.user_group_port = io->user_multicast.channel.port;
  params.broadcast = mp->broadcast;
  std::snprintf(params.broadcast_address, sizeof params.broadcast_address, "%s", RTPS_BROADCAST_ADDRESS);
  // Without a running broadcast engine there is no port to keep, so the user group port is used.
  params.broadcast_port = io->broadcast.stop != nullptr ? io->broadcast.channel.port : params.user_group_port;

  // A copy, because the next call overwrites the participant's record and a failed swap has to put
  // the old one back.
  const arch_nicinfo saved = rtps_participant_nic(p);
  rtps_participant_set_nic(p, &candidate);
  if (!rtps_io_change_udp(io, &params)) {
    rtps_participant_set_nic(p, &saved);
    return;
  }
  if (mp->network_changed != nullptr) mp->network_changed(mp, candidate.name, candidate.address);
  if (mp->create_spdp_data == nullptr) return;
  // The announcement comes after the swap. If it fails, that is only logged and the new sockets
  // stay in use.
  Data *spdp = mp->create_spdp_data(mp);
  if (spdp == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot create SPDP Data");
  } else if (mp->write_spdp_data(mp, spdp) != 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot send SPDP multicast");
  }
}

}  // namespace

mobility *mobility_create() {
  auto *m = new (std::nothrow) mobility{};
  if (m == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: Cannot allocate mobility context");
    return nullptr;
  }
  pthread_mutex_init(&m->lock, nullptr);
  m->netlink_socket = -1;
  m->wait = wait_for_network_changes;
  // Undoes whatever exists so far. The socket starts at -1 and the list at null, so it works from
  // each of the failure points below.
  auto fail = [&] {
    if (m->netlink_socket >= 0) close(m->netlink_socket);
    delete m->participants;
    arch_thread_destroy(m->thread);
    pthread_mutex_destroy(&m->lock);
    delete m;
    return nullptr;
  };
  // The thread gets `m` before the list and socket exist, so mobility_start may be called only
  // once this function has returned.
  m->thread = arch_thread_create(mobility_run, m);
  if (m->thread == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: Cannot create mobility thread");
    return fail();
  }
  m->participants = new (std::nothrow) std::vector<MobilityParticipant *>();
  if (m->participants == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: Cannot create linked list");
    return fail();
  }
  // Non-blocking, so a recv with nothing to read returns at once instead of holding up the thread;
  // poll does the waiting.
  m->netlink_socket = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (m->netlink_socket < 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot open local socket: %d", errno);
    return fail();
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Both families: a participant bound to an IPv6 interface must hear of
  // its address changes too.
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(m->netlink_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot bind socket: %d", errno);
    return fail();
  }
  return m;
}

void mobility_start(mobility *m) {
  arch_thread_start(m->thread);
}

// mobility_run tests the running state only between rounds, so the join may last for the rest of a
// one-second wait or of a pass.
void mobility_stop(mobility *m) {
  arch_thread_stop(m->thread);
  arch_thread_join(m->thread);
}

// The thread must have been stopped and joined, since it uses the list, socket and lock released
// here. The participants themselves are not deleted.
void mobility_destroy(mobility *m) {
  if (m == nullptr) return;
  arch_thread_destroy(m->thread);
  delete m->participants;
  if (m->netlink_socket >= 0) close(m->netlink_socket);
  pthread_mutex_destroy(&m->lock);
  delete m;
}

// Only the pointer is stored, so the participant must stay valid until it is removed. Duplicates
// are not filtered; false means memory ran out and the list is unchanged.
bool mobility_add_participant(mobility *m, MobilityParticipant *participant) {
  korvo::MutexGuard guard(&m->lock);
  bool ok = true;
  try {
    m->participants->push_back(participant);
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  return ok;
}

// Waits for a running pass to finish, so once this returns the watcher no longer uses the
// participant. One entry is removed per call.
bool mobility_remove_participant(mobility *m, MobilityParticipant *participant) {
  korvo::MutexGuard guard(&m->lock);
  auto &list = *m->participants;
  const auto it = std::find(list.begin(), list.end(), participant);
  const bool found = it != list.end();
  if (found) list.erase(it);
  return found;
}

int32_t wait_for_network_changes(mobility *m, int32_t timeout_ms) {
  pollfd pfd = {m->netlink_socket, POLLIN, 0};
  const int ready = poll(&pfd, 1, timeout_ms);
  // An interrupted wait counts as a quiet one.
  if (ready < 0) return errno == EINTR ? 1 : 2;
  if (ready == 0) return 1;
  // The content is not examined: any address change triggers a pass.
  uint8_t buffer[kNetlinkMessageMax];
  // Reads one message per call. Others still queued make the next poll return at once, and each
  // leads to another pass.
  const ssize_t n = recv(m->netlink_socket, buffer, sizeof buffer, 0);
  return n > 0 ? 0 : 1;
}

void *mobility_run(void *arg) {
  auto *m = static_cast<mobility *>(arg);
  std::vector<SocketRef *> garbage;
  try {
    garbage.reserve(32);
  } catch (const std::bad_alloc &) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: Cannot create arraylist");
    return nullptr;
  }
  while (arch_thread_is_running(m->thread)) {
    const int32_t r = m->wait(m, 1000);
    // Replaced sockets are kept through a burst of changes: two messages in a row give two passes,
    // and the references of both go at the first wait that ends without a message.
    if (r == 1 || r == 2)
      release_from(&garbage, 0);
    else
      try_update_network(m, &garbage);
  }
  release_from(&garbage, 0);
  return nullptr;
}

void try_update_network(mobility *m, std::vector<SocketRef *> *garbage) {
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  if (count <= 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot find network interface");
    return;
  }
  arch_nicinfo fallback{};
  // Fetched before any participant is looked at, so without a default interface the whole pass is
  // given up.
  if (!arch_nicinfo_get(nullptr, &fallback)) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot find the network interface to use as the default");
    return;
  }
  InterfaceMap interfaces;
  try {
    std::vector<arch_nicinfo> records(static_cast<size_t>(count));
    const int32_t filled = arch_nicinfo_enumerate(records.data(), count);
    for (int32_t i = 0; i < filled; ++i) interfaces[{records[i].name, records[i].family}].push_back(records[i]);
  } catch (const std::bad_alloc &) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: Cannot create hashmap");
    return;
  }
  // The interfaces were read before locking, which keeps that work out of the lock. Hooks called
  // below must not add or remove participants, as that would lock the same mutex again on this
  // thread.
  korvo::MutexGuard guard(&m->lock);
  for (MobilityParticipant *mp : *m->participants) {
    bool gone = false, unchanged = false;
    const arch_nicinfo current = rtps_participant_nic(mp->io);
    const arch_nicinfo *candidate = find_candidate(interfaces, current, &gone, &unchanged);
    if (unchanged) continue;
    if (gone) {
      // Only the automatic mode may move to another interface. Otherwise the participant is told
      // with empty texts and keeps its sockets.
      if (interface_mode(mp->io->domain_id) != CONFIG_INTERFACE_AUTO) {
        if (mp->network_changed != nullptr) mp->network_changed(mp, "", "");
        continue;
      }
      candidate = &fallback;
    }
    rebind(mp, *candidate, garbage);
  }
}
