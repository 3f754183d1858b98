// The participant's I/O set: opening, stopping, closing and rebinding its
// engines, the normal send routine and its bandwidth limiter.

#include "rtps_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "pthread_guard.h"
#include "ref_core.h"
#include "rtps_udp.h"

namespace {

using korvo::rt::runtime_log;

// Runs the engines a participant receives with, and holds the send helpers. rtps_io_default_params
// derives ports, groups and the shared memory name; rtps_io_start opens the engines from them and
// undoes its work on a failure; rtps_io_close joins the threads before it closes anything.
// rtps_io_change_udp exchanges the sockets under the set's lock and raises the generation that
// rtps_io_read_channel compares around its copy. Each send passes a limiter shared by the whole
// process, then a non-blocking sendmsg that polls when the socket is full, and its errno decides
// between giving up and going on.
void copy_text(char *dst, size_t capacity, const char *src) {
  std::snprintf(dst, capacity, "%s", src != nullptr ? src : "");
}

bool open_udp(RTPSEngine *engine, const RTPSIOParams *p, const arch_nicinfo *nic, const char *address, uint16_t port,
              int32_t kind) {
  engine->gate = p->gate;
  return RTPSEngine_UDP_open(engine, nic, address, port, kind, p->callback, p->message_filter, p->participant);
}

// The `stop` pointer doubles as the open mark. Engines that were never opened must therefore have
// it null, or stop and close would call through garbage.
bool engine_open(const RTPSEngine *engine) {
  return engine->stop != nullptr;
}

void stop_engine(RTPSEngine *engine, bool join) {
  if (!engine_open(engine)) return;
  // A thread that has already ended needs no request to stop but must still be joined, so `join`
  // calls `stop` even when nothing runs.
  if (engine->is_running(engine) || join) engine->stop(engine, join);
}

void close_engine(RTPSEngine *engine) {
  if (!engine_open(engine)) return;
  engine->close(engine);
  // Clearing the pointers makes a second stop or close of this engine do nothing.
  engine->stop = nullptr;
  engine->close = nullptr;
  engine->is_running = nullptr;
}

// The network engines in the order they are opened.
RTPSEngine *network_engine(RTPSIO *io, int i) {
  // The order must match the `steps` table in rtps_io_change_udp, which pairs the two by index and
  // treats index 4 as the broadcast engine.
  RTPSEngine *engines[] = {&io->meta_unicast, &io->user_unicast, &io->meta_multicast, &io->user_multicast,
                           &io->broadcast};
  return engines[i];
}

// The limiter takes its time and sleep through callbacks like these two, so it can also be driven
// by another clock. The context is not used here.
uint64_t monotonic_now(void *) {
  return arch_monotime();
}
void monotonic_sleep(void *, uint64_t ns) {
  arch_sleep(ns);
}

RTPSBandwidthLimiter g_send_limiter = {PTHREAD_MUTEX_INITIALIZER, 0};

}  // namespace

bool rtps_io_default_params(RTPSIOParams *p, const arch_nicinfo *nic, uint32_t domain, uint16_t participant_id,
                            const Config *config, const rtps_GuidPrefix prefix) {
  // 64-bit sums: neither a large domain nor a large id may wrap.
  const uint64_t domain_base = RTPS_PORT_BASE + uint64_t(RTPS_PORT_DOMAIN_GAIN) * domain;
  // Unicast ports depend on the domain and the participant id, multicast ports on the domain
  // alone, so that all participants of a domain meet on the same group ports.
  const uint64_t unicast_base = domain_base + uint64_t(RTPS_PORT_PARTICIPANT_GAIN) * participant_id;
  constexpr uint64_t kMaxPort = 65535;
  // Checked before `*p` is touched, so a refusal leaves the caller's parameters as they were.
  if (unicast_base + RTPS_PORT_USER_UNICAST_OFFSET > kMaxPort ||
      unicast_base + RTPS_PORT_META_UNICAST_OFFSET > kMaxPort ||
      domain_base + RTPS_PORT_USER_MULTICAST_OFFSET > kMaxPort)
    return false;
  *p = RTPSIOParams{};
  p->network = 1;
  p->meta_nic = *nic;
  p->user_nic = *nic;
  p->meta_port = static_cast<uint16_t>(unicast_base + RTPS_PORT_META_UNICAST_OFFSET);
  p->user_port = static_cast<uint16_t>(unicast_base + RTPS_PORT_USER_UNICAST_OFFSET);
  copy_text(p->meta_group, sizeof p->meta_group, get_multicast_addr(nic));
  copy_text(p->user_group, sizeof p->user_group, get_multicast_addr(nic));
  p->meta_group_port = static_cast<uint16_t>(domain_base + RTPS_PORT_META_MULTICAST_OFFSET);
  p->user_group_port = static_cast<uint16_t>(domain_base + RTPS_PORT_USER_MULTICAST_OFFSET);
  copy_text(p->broadcast_address, sizeof p->broadcast_address, RTPS_BROADCAST_ADDRESS);
  p->broadcast_port = p->user_group_port;
  // Without a configuration only the four unicast and multicast engines are asked for; broadcast,
  // loopback and shared memory stay off.
  if (config == nullptr) return true;
  p->broadcast = config->wire.enable_broadcast;
  // When the main interface is itself the loopback one, the extra pair would listen on the same
  // ports of the same kind of interface, so it is left out.
  if (config->wire.enable_loopback && !nic->loopback && config->wire.loopback_nic != nullptr) {
    p->loopback = 1;
    p->loopback_meta_nic = *config->wire.loopback_nic;
    p->loopback_user_nic = *config->wire.loopback_nic;
    p->loopback_meta_port = p->meta_port;
    p->loopback_user_port = p->user_port;
  }
  if (config->data.shmem_size != 0) {
    p->shm = 1;
    // Twelve prefix bytes make 24 digits, plus the terminator. Each snprintf below writes two
    // digits and a terminator that the next one overwrites.
    char hex[25];
    for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", prefix[i]);
    std::snprintf(p->shm_name, sizeof p->shm_name, "/korvodds_%u_%s", domain, hex);
    const uint64_t bytes = uint64_t(config->data.shmem_size) * 1024 * 1024 + PKTPOOL_LARGE_SLOTS_OFFSET;
    const uint64_t two_mib = 2ull * 1024 * 1024;
    // Rounds up to a whole multiple of 2 MiB: a sum of 5 MiB becomes 6 MiB, while exactly 4 MiB
    // stays 4 MiB.
    p->shm_size = (bytes + two_mib - 1) / two_mib * two_mib;
  }
  return true;
}

bool rtps_io_start(RTPSIO *io, const RTPSIOParams *p) {
  // Engines opened so far, closed again in reverse order on a failure.
  RTPSEngine *opened[8];
  // At most seven engines are recorded: two loopback, four network and one broadcast. Shared
  // memory is opened last, so no later step can fail and need it closed.
  int n = 0;
  bool lock_made = false;
  auto fail = [&] {
    while (n > 0) close_engine(opened[--n]);
    // Destroyed after the engines are closed, and only if it was made: a loopback failure comes
    // before the lock exists.
    if (lock_made) pthread_mutex_destroy(&io->lock);
    return false;
  };
  if (p->loopback) {
    if (!open_udp(&io->loopback_meta, p, &p->loopback_meta_nic, nullptr, p->loopback_meta_port, RTPS_SOCKET_UNICAST))
      return fail();
    opened[n++] = &io->loopback_meta;
    if (!open_udp(&io->loopback_user, p, &p->loopback_user_nic, nullptr, p->loopback_user_port, RTPS_SOCKET_UNICAST))
      return fail();
    opened[n++] = &io->loopback_user;
  }
  if (p->network) {
    std::atomic_ref<int32_t>(io->generation).store(0);
    // The lock is made before the first network engine opens, so it is ready for as long as any of
    // them is.
    if (pthread_mutex_init(&io->lock, nullptr) != 0) return fail();
    lock_made = true;
    struct {
      RTPSEngine *engine;
      const arch_nicinfo *nic;
      const char *address;
      uint16_t port;
      int32_t kind;
    } const steps[] = {
        {&io->meta_unicast, &p->meta_nic, nullptr, p->meta_port, RTPS_SOCKET_UNICAST},
        {&io->user_unicast, &p->user_nic, nullptr, p->user_port, RTPS_SOCKET_UNICAST},
        {&io->meta_multicast, &p->meta_nic, p->meta_group, p->meta_group_port, RTPS_SOCKET_MULTICAST},
        {&io->user_multicast, &p->user_nic, p->user_group, p->user_group_port, RTPS_SOCKET_MULTICAST},
    };
    for (const auto &s : steps) {
      if (!open_udp(s.engine, p, s.nic, s.address, s.port, s.kind)) return fail();
      opened[n++] = s.engine;
    }
    if (p->broadcast) {
      if (!open_udp(&io->broadcast, p, &p->user_nic, p->broadcast_address, p->broadcast_port, RTPS_SOCKET_BROADCAST))
        return fail();
      opened[n++] = &io->broadcast;
    }
  }
  if (p->shm) {
    io->shm.gate = p->gate;
    if (!RTPSEngine_SHM_open(&io->shm, p->shm_name, p->shm_size, p->callback, p->participant)) return fail();
  }
  // Stored once everything is open. rtps_io_close reads `params.network` to learn whether there is
  // a lock to destroy.
  io->params = *p;
  return true;
}

void rtps_io_stop(RTPSIO *io, bool join) {
  RTPSEngine *const engines[] = {&io->loopback_meta, &io->loopback_user, &io->user_multicast, &io->meta_multicast,
                                 &io->user_unicast,  &io->meta_unicast,  &io->broadcast,      &io->shm};
  // Every thread is told first, then each is joined: the threads wind down
  // together instead of one after the other.
  for (RTPSEngine *engine : engines) stop_engine(engine, false);
  // Without `join` the threads may still be running on return, so nothing they use may be released
  // yet.
  if (!join) return;
  for (RTPSEngine *engine : engines) stop_engine(engine, true);
}

void rtps_io_close(RTPSIO *io) {
  // Joined first, so that no receive thread is still using a socket or the lock when they go away
  // below.
  rtps_io_stop(io, true);
  close_engine(&io->loopback_user);
  close_engine(&io->loopback_meta);
  if (io->params.network) {
    close_engine(&io->user_multicast);
    close_engine(&io->meta_multicast);
    close_engine(&io->user_unicast);
    close_engine(&io->meta_unicast);
    pthread_mutex_destroy(&io->lock);
    // Keeps a second close from destroying the lock twice.
    io->params.network = 0;
  }
  // The broadcast and shared memory engines may never have been opened; close_engine then does
  // nothing.
  close_engine(&io->broadcast);
  close_engine(&io->shm);
}

// Moves the network engines to new interfaces while they stay open. All new sockets are opened
// first and without the lock, so a failure closes the new ones and leaves the old set in use.
bool rtps_io_change_udp(RTPSIO *io, const RTPSIOParams *p) {
  RTPSEngineChannel fresh[5] = {};
  struct {
    const arch_nicinfo *nic;
    const char *address;
    uint16_t port;
    int32_t kind;
  } const steps[] = {
      {&p->meta_nic, nullptr, p->meta_port, RTPS_SOCKET_UNICAST},
      {&p->user_nic, nullptr, p->user_port, RTPS_SOCKET_UNICAST},
      {&p->meta_nic, p->meta_group, p->meta_group_port, RTPS_SOCKET_MULTICAST},
      {&p->user_nic, p->user_group, p->user_group_port, RTPS_SOCKET_MULTICAST},
      {&p->user_nic, p->broadcast_address, p->broadcast_port, RTPS_SOCKET_BROADCAST},
  };
  // Without broadcast the fifth entry of `fresh` stays zeroed, and its null socket is what the
  // loop below sees.
  const int wanted = p->broadcast ? 5 : 4;
  for (int i = 0; i < wanted; ++i) {
    if (!RTPSEngine_Channel_open_udp(&fresh[i], steps[i].nic, steps[i].address, steps[i].port, steps[i].kind)) {
      for (int j = 0; j < i; ++j) RTPSEngine_Channel_close_udp(&fresh[j]);
      return false;
    }
  }
  SocketRef *old[5] = {};
  korvo::MutexGuard guard(&io->lock);
  std::atomic_ref<int32_t>(io->generation).fetch_add(1);
  for (int i = 0; i < 5; ++i) {
    RTPSEngine *engine = network_engine(io, i);
    // A broadcast engine that is neither open nor wanted is left alone. One that is open but no
    // longer wanted goes on to have its socket replaced by null.
    if (i == 4 && !engine_open(engine) && fresh[i].socket == nullptr) continue;
    old[i] = RTPSEngine_swap_socket(engine, fresh[i].socket);
    // Senders copy these without the lock (rtps_io_read_channel).
    for (size_t b = 0; b < sizeof engine->channel.address; ++b)
      std::atomic_ref<char>(engine->channel.address[b]).store(fresh[i].address[b], std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(engine->channel.port).store(fresh[i].port, std::memory_order_relaxed);
  }
  io->params.meta_nic = p->meta_nic;
  io->params.user_nic = p->user_nic;
  // The old references are dropped after the unlock, so whatever a last release does is not done
  // while others wait for the lock.
  guard.unlock();
  // The swap woke each receive thread still polling an old socket; sends
  // through one in flight are unaffected.
  for (SocketRef *s : old) SocketRef_release(s);
  return true;
}

void rtps_io_read_channel(RTPSIO *io, const RTPSEngine *engine, char *address, uint16_t *port) {
  std::atomic_ref<int32_t> generation(io->generation);
  const int32_t before = generation.load();
  // The text may change under a concurrent swap: copy it byte by byte
  // through relaxed atomic reads, and again under the lock when it did.
  auto copy = [&] {
    for (size_t i = 0; i < sizeof engine->channel.address; ++i)
      address[i] =
          std::atomic_ref<char>(const_cast<char &>(engine->channel.address[i])).load(std::memory_order_relaxed);
    // A copy that mixes two texts might hold no terminator, so one is forced into the last byte.
    // `address` must have room for the whole channel text.
    address[sizeof engine->channel.address - 1] = '\0';
    *port = std::atomic_ref<uint16_t>(const_cast<uint16_t &>(engine->channel.port)).load(std::memory_order_relaxed);
  };
  copy();
  if (generation.load() != before) {
    // rtps_io_change_udp holds this lock while it rewrites the text, so the second copy cannot
    // overlap that swap.
    korvo::MutexGuard guard(&io->lock);
    copy();
  }
}

// Lets one datagram pass and returns the time it did. `tc_closed` is the moment up to which
// earlier datagrams have used the line, and each pass moves it on by its own sending time. `limit`
// is in bits per second and must not be 0, as it is a divisor.
uint64_t rtps_limiter_pass(RTPSBandwidthLimiter *l, uint32_t length, uint64_t limit, const RTPSLimiterClock *c) {
  // Held during the wait as well, so concurrent senders queue up here and cannot pass on the same
  // credit.
  korvo::MutexGuard guard(&l->tc_lock);
  uint64_t now = c->now(c->context);
  uint64_t start = l->tc_closed;
  // Credit never exceeds about 1 ms: idle time is not saved up.
  if (start + 999999 < now) {
    start = now;
    l->tc_closed = start;
  }
  // Up to about 1 ms of debt passes without waiting. At 8,000,000 bits per second, 500 bytes take
  // 0.5 ms: of three such datagrams at time 0, the first two pass at once and the third finds
  // `start` at 1,000,000 and waits until then.
  if (start > now + 999999) {
    while (now < l->tc_closed) {
      // Sleeps 50 µs while more than about 100 µs remain, then spins on the clock, because a sleep
      // could overshoot the short rest.
      if (l->tc_closed - now > 99999) c->sleep_ns(c->context, 50000);
      now = c->now(c->context);
    }
    // Counted from the real time, so a wait that ran long earns no extra credit.
    start = now;
  }
  // 1000 bytes at 8,000,000 bits per second are 8000 * 1,000,000,000 / 8,000,000 = 1,000,000 ns.
  // The product fits in 64 bits because the bit count is a 32-bit value.
  l->tc_closed = start + uint64_t(uint32_t(length * 8u)) * 1000000000ull / limit;
  return now;
}

int32_t rtps_participant_family(const RTPSParticipantIO *p) {
  // Any value other than 6 counts as 4, including a family not set yet. The read takes no lock, so
  // it must stay atomic; the const_cast is there because atomic_ref needs a mutable object.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(p->nic.family)).load(std::memory_order_relaxed) == 6 ? 6 : 4;
}

namespace {

// Every byte of an interface record but its family, which senders read
// atomically without the record's lock.
void copy_but_family(arch_nicinfo *to, const arch_nicinfo *from) {
  // The copy goes around exactly one byte, which is right only while `family` is one byte wide.
  constexpr size_t at = offsetof(arch_nicinfo, family);
  auto *dst = reinterpret_cast<uint8_t *>(to);
  const auto *src = reinterpret_cast<const uint8_t *>(from);
  std::memcpy(dst, src, at);
  std::memcpy(dst + at + 1, src + at + 1, sizeof(arch_nicinfo) - at - 1);
}

}  // namespace

void rtps_participant_set_nic(RTPSParticipantIO *p, const arch_nicinfo *nic) {
  // Discovery copies the record under the lock: a torn one would match peers
  // against half of the old interface and half of the new.
  korvo::rt::SpinGuard guard(p->nic_lock);
  copy_but_family(&p->nic, nic);
  std::atomic_ref<uint8_t>(p->nic.family).store(nic->family, std::memory_order_relaxed);
}

// Returns a copy made under the lock, so the caller sees one consistent interface and needs no
// lock to use it.
arch_nicinfo rtps_participant_nic(const RTPSParticipantIO *p) {
  auto *io = const_cast<RTPSParticipantIO *>(p);
  korvo::rt::SpinGuard guard(io->nic_lock);
  arch_nicinfo copy;
  copy_but_family(&copy, &io->nic);
  copy.family = std::atomic_ref<uint8_t>(io->nic.family).load(std::memory_order_relaxed);
  return copy;
}

RTPSBandwidthLimiter *rtps_send_limiter() {
  return &g_send_limiter;
}

void rtps_limiter_pass_configured(RTPSBandwidthLimiter *limiter, uint32_t length) {
  const Config *config = KORVODDS_CONFIG;
  // A limit of 0 means unlimited, and returning here also keeps the 0 away from the division in
  // rtps_limiter_pass.
  if (config == nullptr || config->data.tx_limit == 0) return;
  static const RTPSLimiterClock clock = {monotonic_now, monotonic_sleep, nullptr};
  rtps_limiter_pass(limiter, length, config->data.tx_limit, &clock);
}

bool rtps_io_wait_writable(int32_t descriptor) {
  pollfd pfd = {descriptor, POLLOUT, 0};
  int ready;
  do {
    // Waits without a time limit, and a signal starts the wait again. An error on the socket also
    // ends the poll with a positive result; the sendmsg that follows then reports it.
    ready = poll(&pfd, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

ssize_t rtps_io_sendmsg(int32_t descriptor, const msghdr *message, int flags) {
  for (;;) {
    // MSG_DONTWAIT is added even for a blocking socket, so a full send buffer always comes back as
    // EAGAIN and is waited for in poll.
    const ssize_t sent = sendmsg(descriptor, message, flags | MSG_DONTWAIT);
    if (sent >= 0 || errno == EINTR) {
      if (sent >= 0) return sent;
      continue;
    }
    // Any other error goes straight back with errno untouched, as rtps_io_failed_send_result reads
    // it next.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sent;
    if (!rtps_io_wait_writable(descriptor)) return sent;
  }
}

ssize_t rtps_io_failed_send_result() {
  // The listed errors concern the destination, the route or the arguments, and give -1. Others,
  // such as a refused connection or a lack of buffers, count as a datagram that was lost, and the
  // sender goes on.
  switch (errno) {
    case EACCES:
    case EINVAL:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return -1;
    default:
      return 0;
  }
}

namespace {
// The bandwidth limit and the log line every datagram of the normal path passes.
void before_send(const void *destination, uint32_t length) {
  rtps_limiter_pass_configured(&g_send_limiter, length);
  glog *log = runtime_log();
  // Tested first so that the address is not turned into text for a line that would not be logged.
  if (log != nullptr && log->config.level <= GLOG_LEVEL_VERBOSE) {
    char text[INET6_ADDRSTRLEN];
    int port = 0;
    rtps_udp_address_text(static_cast<const sockaddr *>(destination), text, sizeof text, &port);
    GLOG_WRITE(log, GLOG_LEVEL_VERBOSE, "RTPS/IO Send to: %s:%d (%d bytes)", text, port, int(length));
  }
}
}  // namespace

ssize_t rtps_send(int32_t descriptor, IOMessage *m) {
  before_send(&m->destination, m->total_length);
  // An unfinished message is not sent: its header and gather list must be complete before sendmsg
  // reads them.
  if (IOMessage_finish(m) != 0) return -1;
  const ssize_t sent = rtps_io_sendmsg(descriptor, &m->send_header, 0);
  if (sent >= 0) return sent;
  return rtps_io_failed_send_result();
}

namespace {
// One datagram by plain sendmsg, after its pass of the limiter.
ssize_t send_one(int32_t descriptor, mmsghdr *datagram, uint32_t length) {
  before_send(datagram->msg_hdr.msg_name, length);
  const ssize_t sent = rtps_io_sendmsg(descriptor, &datagram->msg_hdr, 0);
  const ssize_t result = sent >= 0 ? sent : rtps_io_failed_send_result();
  // Fills in the length as sendmmsg would, so callers read each datagram's result the same way on
  // both paths; a failed one shows 0.
  datagram->msg_len = result > 0 ? static_cast<unsigned>(result) : 0;
  return result;
}
}  // namespace

ssize_t rtps_send_datagrams(int32_t descriptor, mmsghdr *datagrams, const uint32_t *lengths, uint32_t count) {
  ssize_t total = 0;
  const Config *config = KORVODDS_CONFIG;
  if (count == 1 || (config != nullptr && config->data.tx_limit != 0)) {
    // A bandwidth limit spaces the datagrams out: each leaves right after
    // its own pass, never in a burst behind the passes of the others.
    for (uint32_t i = 0; i < count; ++i) {
      const ssize_t sent = send_one(descriptor, datagrams + i, lengths[i]);
      // A lasting failure ends the batch. The total so far is not returned, but the earlier
      // datagrams keep their `msg_len`.
      if (sent < 0) return -1;
      total += sent;
    }
    return total;
  }
  // No limit is set on this path, so these calls only log, and they can all come before the batch
  // goes out.
  for (uint32_t i = 0; i < count; ++i) before_send(datagrams[i].msg_hdr.msg_name, lengths[i]);
  for (uint32_t i = 0; i < count;) {
    // A call may take fewer than asked. With five datagrams and an answer of 2, `i` becomes 2 and
    // that datagram is the refused one; if the error is a passing one, the next call starts at 3
    // with two left.
    const uint32_t sent = rtps_udp_send_datagrams(descriptor, datagrams + i, count - i, 0);
    for (uint32_t k = i; k < i + sent; ++k) total += datagrams[k].msg_len;
    i += sent;
    if (i == count) break;
    // The kernel refused datagram i: fail as a single send would, or count
    // it as sent with no bytes and go on with the next.
    if (rtps_io_failed_send_result() < 0) return -1;
    datagrams[i++].msg_len = 0;
  }
  return total;
}

// Works out where to send to one peer, using its meta locator for builtin traffic and its user
// locator otherwise. On false the output may be partly filled and `length` is not set, so neither
// may be used.
bool rtps_io_unicast_destination(DomainParticipantProxy *remote, bool builtin, int32_t family, sockaddr_storage *out,
                                 socklen_t *length) {
  const rtps_Locator locator = rtps_locator_snapshot(
      remote, builtin ? &DomainParticipantProxy::meta_locator : &DomainParticipantProxy::user_locator);
  static const uint8_t zero[16] = {};
  *out = sockaddr_storage{};
  if (family == 4) {
    // An IPv4 address sits in the last four of the locator's 16 bytes, and all zeros there mean no
    // address. An IPv4 socket cannot reach an IPv6 peer, so other kinds are refused.
    if (locator.kind != RTPS_LOCATOR_KIND_UDPv4 || std::memcmp(locator.address + 12, zero, 4) == 0) return false;
    auto *a = reinterpret_cast<sockaddr_in *>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(locator.port));
    std::memcpy(&a->sin_addr, locator.address + 12, 4);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto *a = reinterpret_cast<sockaddr_in6 *>(out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<uint16_t>(locator.port));
  if (locator.kind == RTPS_LOCATOR_KIND_UDPv6) {
    if (std::memcmp(locator.address, zero, 16) == 0) return false;
    std::memcpy(&a->sin6_addr, locator.address, 16);
  } else if (locator.kind == RTPS_LOCATOR_KIND_UDPv4) {
    // An IPv4 peer reached from an IPv6 socket: the mapped address.
    if (std::memcmp(locator.address + 12, zero, 4) == 0) return false;
    // The mapped form is ten zero bytes, two 0xFF bytes and the four IPv4 bytes; the zeros are
    // already there from clearing `*out`.
    a->sin6_addr.s6_addr[10] = 0xFF;
    a->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&a->sin6_addr.s6_addr[12], locator.address + 12, 4);
  } else {
    return false;
  }
  *length = sizeof(sockaddr_in6);
  return true;
}

bool rtps_io_group_destination(RTPSIO *io, const RTPSEngine *engine, int32_t family, sockaddr_storage *out,
                               socklen_t *length) {
  // 46 bytes hold the longest IPv6 text with its terminator.
  char address[46];
  uint16_t port = 0;
  rtps_io_read_channel(io, engine, address, &port);
  *out = sockaddr_storage{};
  if (family == 4) {
    auto *a = reinterpret_cast<sockaddr_in *>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    // The text must belong to the asked family: an IPv6 group does not parse here and gives false.
    // There is no mapping between families as there is for unicast.
    if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return false;
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto *a = reinterpret_cast<sockaddr_in6 *>(out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return false;
  *length = sizeof(sockaddr_in6);
  return true;
}
