// What every transport engine shares (the participant's enable gate, the
// receive thread's start, wait and stop, the socket swap) and the UDP socket
// rules: opening, binding, multicast joins, buffer sizes; bare channels.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "config.h"
#include "pthread_guard.h"
#include "ref_core.h"
#include "rtps_udp.h"

namespace {

using korvo::rt::runtime_log;

constexpr uint64_t kEnableWait = 15'000'000;  // ns between looks at the enabled flag
constexpr int32_t kDefaultBufferSize = 1 << 20;

// The engine's thread field is a plain pointer that starting, stopping and status checks may touch
// from different threads, so once the thread exists it is read and written through this atomic
// view.
std::atomic_ref<arch_thread *> thread_of(RTPSEngine *engine) {
  return std::atomic_ref<arch_thread *>(engine->thread);
}

// The sum is split again into seconds and nanoseconds because a timespec with a nanosecond part of
// a full second or more is refused. At 7 s 990,000,000 ns with 15,000,000 ns added, the total is
// 8,005,000,000 ns, which gives 8 s and 5,000,000 ns.
timespec monotonic_deadline(uint64_t after) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t at = uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec) + after;
  return timespec{static_cast<time_t>(at / 1'000'000'000ull), static_cast<long>(at % 1'000'000'000ull)};
}

bool set_int_option(int32_t fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Raise a buffer to the configured size, never lowering it.
void raise_buffer(int32_t fd, int name, int32_t wanted, const char *what) {
  int current = 0;
  socklen_t length = sizeof current;
  // An unknown size counts as 0, so a positive request is still made.
  if (getsockopt(fd, SOL_SOCKET, name, &current, &length) != 0) current = 0;
  // The system reports twice the size that was set; compare like with like.
  if (wanted <= current / 2) return;
  // With a reported 425,984 the size in force is 212,992: a request for 200,000 has already
  // returned above, while one for 1,048,576 gets here. A refusal is only logged, as the socket
  // works with the buffer it has.
  const int ret = setsockopt(fd, SOL_SOCKET, name, &wanted, sizeof wanted);
  if (ret != 0)
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot set the socket %s: ret=%d, errno=%d, errmsg=%s", what, ret,
               errno, std::strerror(errno));
}

// What the kernel granted (it caps a request at its maximum silently); 0
// when it does not say.
int32_t granted_receive_buffer(int32_t fd) {
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || granted <= 0) return 0;
  // This is the system's own figure, not halved as in raise_buffer, so on Linux it includes the
  // doubling.
  return granted;
}

void log_errno(int32_t level, const char *format_head, int ret) {
  GLOG_WRITE(runtime_log(), level, "%s, ret=%d, errno=%d, errmsg=%s", format_head, ret, errno, std::strerror(errno));
}

// Must run before bind, where the option takes effect. It lets several sockets on one host share
// the multicast or broadcast port.
bool set_reuseaddr(int32_t fd) {
  const int on = 1;
  const int ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ret == 0) return true;
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE,
             "Cannot set the multicast socket SO_REUSEADDR: ret=%d, errno=%d, errmsg=%s", ret, errno,
             std::strerror(errno));
  return false;
}

// Bind a multicast socket to the wildcard address and join `group` on the
// interface. False on any failure (logged).
bool join_multicast(int32_t fd, const arch_nicinfo *nic, const char *group, uint16_t port) {
  // The order matters: address reuse before the bind, then the group membership for receiving,
  // then the outgoing interface for sending. A failure midway undoes nothing here; open_socket
  // closes the descriptor, which also drops any membership.
  if (!set_reuseaddr(fd)) return false;
  const bool v4 = nic->family == 4;
  sockaddr_storage any{};
  socklen_t any_length;
  if (v4) {
    auto *a = reinterpret_cast<sockaddr_in *>(&any);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any_length = sizeof(sockaddr_in);
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    // The wildcard is needed because a socket bound to the interface's own unicast address would
    // not be given datagrams addressed to the group.
    a->sin6_addr = in6addr_any;
    any_length = sizeof(sockaddr_in6);
  }
  int ret = bind(fd, reinterpret_cast<sockaddr *>(&any), any_length);
  if (ret != 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG,
               "Cannot bind the multicast socket to %s:%d, ret=%d, errno=%d, errmsg=%s", group, port, ret, errno,
               std::strerror(errno));
    return false;
  }
  const bool group_ok =
      v4 ? std::strncmp(group, "235", 3) == 0 || std::strncmp(group, "239", 3) == 0 : std::strncmp(group, "FF", 2) == 0;
  if (!group_ok) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Unexpected multicast group address %s", group);
    return false;
  }
  // The text is prepared once for the join failures of both families; the outgoing interface steps
  // overwrite it with their own.
  char message[128];
  std::snprintf(message, sizeof message, "Cannot join multicast %s", group);
  if (v4) {
    ip_mreq request{};
    in_addr interface {};
    if (inet_pton(AF_INET, group, &request.imr_multiaddr) != 1 || inet_pton(AF_INET, nic->address, &interface) != 1) {
      // inet_pton answers 0 for malformed text without setting errno, so a value is set for the
      // log line to report.
      errno = EINVAL;
      log_errno(GLOG_LEVEL_WARN, message, -1);
      return false;
    }
    request.imr_interface = interface;
    if ((ret = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request)) != 0) {
      log_errno(GLOG_LEVEL_WARN, message, ret);
      return false;
    }
    // Membership governs only what is received. Without this option the routing table would choose
    // the interface that outgoing multicast leaves by.
    if ((ret = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface)) != 0) {
      std::snprintf(message, sizeof message, "Cannot bind multicast interface %s", nic->address);
      log_errno(GLOG_LEVEL_WARN, message, ret);
      return false;
    }
  } else {
    ipv6_mreq request{};
    if (inet_pton(AF_INET6, group, &request.ipv6mr_multiaddr) != 1) {
      errno = EINVAL;
      log_errno(GLOG_LEVEL_WARN, message, -1);
      return false;
    }
    // IPv6 names the interface by index, where the IPv4 branch names it by address.
    request.ipv6mr_interface = nic->ifindex;
    if ((ret = setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request)) != 0) {
      log_errno(GLOG_LEVEL_WARN, message, ret);
      return false;
    }
    const unsigned index = nic->ifindex;
    if ((ret = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index)) != 0) {
      std::snprintf(message, sizeof message, "Cannot bind multicast interface %s", nic->address);
      log_errno(GLOG_LEVEL_WARN, message, ret);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Enable gate ------------------------------------------------------------------

bool RTPSEnableGate_init(RTPSEnableGate *gate) {
  if (gate == nullptr) return false;
  gate->enabled = 0;
  if (pthread_mutex_init(&gate->mutex, nullptr) != 0) return false;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  // The condition must use the monotonic clock because monotonic_deadline computes on it. Under
  // the default realtime clock such a deadline would lie far in the past and every timed wait
  // would return at once. The chain stops at the first step that fails, so the condition exists
  // only if all of them succeeded.
  ok = ok && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&gate->cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  // A failed init leaves no mutex behind, so the caller must not call destroy after a false
  // answer.
  if (!ok) pthread_mutex_destroy(&gate->mutex);
  return ok;
}

// No thread may still be waiting on the gate, so engines that use it have to be stopped with join
// first.
void RTPSEnableGate_destroy(RTPSEnableGate *gate) {
  if (gate == nullptr) return;
  pthread_cond_destroy(&gate->cond);
  pthread_mutex_destroy(&gate->mutex);
}

// Answers whether the gate was already enabled. The flag changes under the mutex so that a thread
// between its own check and its wait in RTPSEngine_wait_enabled cannot miss the broadcast.
bool RTPSEnableGate_enable(RTPSEnableGate *gate) {
  if (gate == nullptr) return false;
  korvo::MutexGuard guard(&gate->mutex);
  const bool was = std::atomic_ref<uint8_t>(gate->enabled).exchange(1) != 0;
  pthread_cond_broadcast(&gate->cond);
  return was;
}

// Holds back only threads that have yet to pass the gate: the UDP receive thread waits on it once,
// before its loop, and does not look at it again.
void RTPSEnableGate_disable(RTPSEnableGate *gate) {
  if (gate == nullptr) return;
  korvo::MutexGuard guard(&gate->mutex);
  std::atomic_ref<uint8_t>(gate->enabled).store(0);
}

// ---- Receive threads ----------------------------------------------------------------

bool RTPSEngine_start_thread(RTPSEngine *engine, void *(*body)(void *), const char **failure) {
  // The argument record lives inside the engine, so the engine must outlive the thread.
  engine->thread_arg.engine = engine;
  arch_thread *thread = arch_thread_create(body, &engine->thread_arg);
  if (thread == nullptr) {
    *failure = "Out of memory";
    return false;
  }
  // Both pointers are set before the start because the new thread reads its own record through the
  // argument straight away to see whether it should run.
  engine->thread_arg.thread = thread;
  thread_of(engine).store(thread);
  const int32_t rc = arch_thread_start(thread);
  if (rc != 0) {
    *failure = std::strerror(rc);
    // The thread never ran, so the pointers are cleared before the record is destroyed and a later
    // stop finds nothing to join.
    thread_of(engine).store(nullptr);
    engine->thread_arg.thread = nullptr;
    arch_thread_destroy(thread);
    return false;
  }
  return true;
}

// True once the gate is open or when the engine has none; false when the thread was told to stop
// first, in which case the body returns without receiving.
bool RTPSEngine_wait_enabled(RTPSEngineThreadArg *arg) {
  RTPSEnableGate *gate = arg->engine->gate;
  while (arch_thread_is_running(arg->thread)) {
    if (gate == nullptr || std::atomic_ref<uint8_t>(gate->enabled).load() != 0) return true;
    korvo::MutexGuard guard(&gate->mutex);
    // Looked at again under the mutex: an enable that came after the first look has already
    // broadcast, and waiting now would miss it.
    if (std::atomic_ref<uint8_t>(gate->enabled).load() == 0) {
      // The wait is bounded because stopping the engine does not signal this condition. A gated
      // thread wakes after 15 ms at the latest and looks at its running flag again.
      const timespec deadline = monotonic_deadline(kEnableWait);
      pthread_cond_timedwait(&gate->cond, &gate->mutex, &deadline);
    }
  }
  return false;
}

void RTPSEngine_stop_thread(RTPSEngine *engine, bool join) {
  if (engine == nullptr) return;
  // With join the pointer is taken out atomically, so of several joining callers one gets the
  // thread and the others return. Without join it stays in place for the later call that joins and
  // frees it.
  arch_thread *thread = join ? thread_of(engine).exchange(nullptr) : thread_of(engine).load();
  if (thread == nullptr) return;
  arch_thread_stop(thread);
  if (!join) return;
  arch_thread_join(thread);
  arch_thread_destroy(thread);
}

void RTPSEngine_count_received(RTPSEngine *engine, uint64_t bytes) {
  // Relaxed order is enough since no other data is published through these counters. They are two
  // separate additions, so a reader may see the packet counted before its bytes.
  std::atomic_ref<uint64_t>(engine->recv_packets).fetch_add(1, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(engine->recv_bytes).fetch_add(bytes, std::memory_order_relaxed);
}

// The count is taken under the lock, so a swap cannot hand the socket out for release between
// reading the pointer and counting it. The caller releases what it gets; callers treat null as no
// socket.
SocketRef *RTPSEngine_acquire_socket(RTPSEngine *engine) {
  korvo::rt::SpinGuard guard(engine->channel_lock);
  return SocketRef_acquire(engine->channel.socket);
}

// The channel takes over the caller's count on the new socket, and the old one's count passes to
// the caller, who must release it.
SocketRef *RTPSEngine_swap_socket(RTPSEngine *engine, SocketRef *socket) {
  SocketRef *old;
  {
    korvo::rt::SpinGuard guard(engine->channel_lock);
    old = engine->channel.socket;
    engine->channel.socket = socket;
  }
  // After the swap: a thread that wakes looks at the channel and finds the
  // new socket (a shut-down socket stays readable, so no wake-up is lost).
  if (old != nullptr && old != socket) shutdown(old->socket, SHUT_RD);
  return old;
}

// ---- Sockets ----------------------------------------------------------------------------

int32_t bind_socket(int32_t descriptor, const arch_nicinfo *nic, uint16_t port) {
  if (nic == nullptr) return 1;
  sockaddr_storage address{};
  socklen_t length;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
  // The address text decides the family here, while open_socket goes by nic->family; the two have
  // to agree or the bind fails.
  if (inet_pton(AF_INET, nic->address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, nic->address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    const uint8_t *b = v6->sin6_addr.s6_addr;
    // Link-local addresses (fe80::/10) repeat on every interface, so the bind needs the interface
    // index too. The mask keeps the top two bits of the second byte: fe9a matches, since 0x9A &
    // 0xC0 is 0x80, while fec0 gives 0xC0 and does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) v6->sin6_scope_id = nic->ifindex;
    length = sizeof(sockaddr_in6);
  } else {
    return 1;
  }
  const int ret = bind(descriptor, reinterpret_cast<sockaddr *>(&address), length);
  if (ret == 0) return 0;
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE, "Cannot bind the unicast socket to %s:%d, ret=%d, errno=%d, errmsg=%s",
             nic->address, port, ret, errno, std::strerror(errno));
  return 1;
}

// The caller owns the descriptor returned. Each failure after its creation closes it here, so the
// helpers only report.
int32_t open_socket(const arch_nicinfo *nic, const char *address, uint16_t port, int32_t kind) {
  if (nic == nullptr) return -1;
  const int32_t fd = socket(nic->family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot open local socket: %d", fd);
    return -1;
  }
  if (!arch_net_set_nonblock(fd)) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot make nonblocking socket: %d", fd);
    close(fd);
    return -1;
  }
  bool ok = true;
  switch (kind) {
    case RTPS_SOCKET_UNICAST:
      ok = bind_socket(fd, nic, port) == 0;
      break;
    case RTPS_SOCKET_MULTICAST:
      ok = address != nullptr && join_multicast(fd, nic, address, port);
      break;
    case RTPS_SOCKET_BROADCAST:
      ok = set_reuseaddr(fd) && bind_socket(fd, nic, port) == 0;
      // The kernel refuses sends to a broadcast address unless this option is set.
      if (ok && !set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1)) {
        log_errno(GLOG_LEVEL_DEBUG, "Cannot join the broadcast socket", -1);
        ok = false;
      }
      break;
    default:
      break;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  const Config *config = KORVODDS_CONFIG;
  // A missing configuration, or a size of zero or less, falls back to 1 MiB (1,048,576 bytes).
  // Trouble with the buffers or the checksum option below does not fail the open.
  const int32_t sndbuf = config != nullptr && config->wire.sndbuf > 0 ? config->wire.sndbuf : kDefaultBufferSize;
  const int32_t rcvbuf = config != nullptr && config->wire.rcvbuf > 0 ? config->wire.rcvbuf : kDefaultBufferSize;
  raise_buffer(fd, SO_SNDBUF, sndbuf, "SO_SNDBUF");
  raise_buffer(fd, SO_RCVBUF, rcvbuf, "SO_RCVBUF");
  if (config != nullptr && config->wire.disable_udp_checksum != 0 && !set_int_option(fd, SOL_SOCKET, SO_NO_CHECK, 1))
    log_errno(GLOG_LEVEL_WARN, "Cannot disable udp checksum", -1);
  return fd;
}

bool RTPSEngine_Channel_open_udp(RTPSEngineChannel *channel, const arch_nicinfo *nic, const char *address,
                                 uint16_t port, int32_t kind) {
  if (channel == nullptr || nic == nullptr) return false;
  const char *text = kind == RTPS_SOCKET_UNICAST ? nic->address : address;
  // Address and port are recorded before the socket is opened, so they are filled in even when the
  // answer is false.
  std::snprintf(channel->address, sizeof channel->address, "%s", text != nullptr ? text : "");
  channel->port = port;
  const int32_t fd = open_socket(nic, address, port, kind);
  if (fd < 0) return false;
  std::atomic_ref<int32_t>(channel->receive_buffer).store(granted_receive_buffer(fd), std::memory_order_relaxed);
  // Until the counted reference exists the descriptor is still this function's to close, which the
  // failure branch does.
  channel->socket = SocketRef_create(fd);
  if (channel->socket == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Cannot create UDP socket ref");
    close(fd);
    return false;
  }
  return true;
}

void rtps_udp_address_text(const sockaddr *address, char *text, size_t capacity, int *port) {
  // Set first so that the caller can print both for any family; the buffer needs room for at least
  // the terminator.
  text[0] = '\0';
  *port = 0;
  if (address->sa_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(address);
    inet_ntop(AF_INET, &a->sin_addr, text, static_cast<socklen_t>(capacity));
    *port = ntohs(a->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, static_cast<socklen_t>(capacity));
    *port = ntohs(a->sin6_port);
  }
}

// Takes no lock and wakes no thread, so it suits a channel nobody else is using. A running
// engine's socket is taken out with RTPSEngine_swap_socket instead. Clearing the pointer makes a
// second close do nothing.
void RTPSEngine_Channel_close_udp(RTPSEngineChannel *channel) {
  if (channel == nullptr || channel->socket == nullptr) return;
  SocketRef_release(channel->socket);
  channel->socket = nullptr;
}

// ---- Engine slots ----------------------------------------------------------------------

void RTPSEngine_UDP_stop(RTPSEngine *engine, bool join) {
  if (engine == nullptr) return;
  // The thread sleeps in poll() on its socket: once its flag is cleared,
  // shutting the socket's receiving side down wakes it at once (also for an
  // unconnected UDP socket) instead of at the poll's time-out. Sending on
  // the socket is unaffected, and a stopped engine never receives again.
  RTPSEngine_stop_thread(engine, false);
  if (SocketRef *held = RTPSEngine_acquire_socket(engine)) {
    shutdown(held->socket, SHUT_RD);
    SocketRef_release(held);
  }
  // Joining comes last because the receive thread polls without a time limit; joining before the
  // shutdown could wait forever on an idle socket.
  if (join) RTPSEngine_stop_thread(engine, true);
}

void RTPSEngine_UDP_close(RTPSEngine *engine) {
  if (engine == nullptr) return;
  // The thread is joined before the channel is emptied, so it has already given back its own count
  // on the socket.
  if (engine->stop != nullptr) engine->stop(engine, true);
  SocketRef_release(RTPSEngine_swap_socket(engine, nullptr));
}

bool RTPSEngine_UDP_is_running(RTPSEngine *engine) {
  if (engine == nullptr) return false;
  arch_thread *thread = thread_of(engine).load();
  if (thread == nullptr || !arch_thread_is_running(thread)) return false;
  // The lock is held through the validity check so that the socket cannot be swapped out and
  // released while it is being looked at.
  korvo::rt::SpinGuard guard(engine->channel_lock);
  return engine->channel.socket != nullptr && arch_socket_is_valid(engine->channel.socket->socket);
}
