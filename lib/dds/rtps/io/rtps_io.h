// A participant's I/O set (RTPSIO): its UDP engines, its optional shared-memory
// engine and the parameters they were opened with; the one send routine of
// the normal path with its process-wide bandwidth limiter; and the delivery
// entry points writers and readers call to put Data records on their way: a
// direct hand-over inside the process, the receiver's shared-memory inbox, or
// RTPS messages over UDP. A participant with a security handle delivers
// through the secured path instead (rtps_secure.h).
//
// Ownership and threading: the participant owns its I/O set and starts,
// stops and closes it from its own life-cycle calls. Writers and readers
// deliver from any thread at the same time; each delivery takes its own
// SocketRef counts, so a concurrent swap (rtps_io_change_udp, from the
// network watcher) never closes a socket in use. The network engines'
// channels change only under `lock`, announced by a raise of `generation`;
// a sender copies a channel's address and port, and copies them again under
// `lock` when the generation moved meanwhile. The bandwidth limiter is one
// mutex and one next-allowed time for the whole process; senders may sleep
// while holding it.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include <korvodds/arch.h>

#include "participant_proxy.h"
#include "rtps_engine.h"
#include "rtps_message.h"
#include "rtps_shm.h"

struct Config;

// Ports and groups of the default mapping.
inline constexpr uint16_t RTPS_PORT_BASE = 7400;
inline constexpr uint16_t RTPS_PORT_DOMAIN_GAIN = 250;
inline constexpr uint16_t RTPS_PORT_PARTICIPANT_GAIN = 2;
inline constexpr uint16_t RTPS_PORT_META_MULTICAST_OFFSET = 0;
inline constexpr uint16_t RTPS_PORT_META_UNICAST_OFFSET = 10;
inline constexpr uint16_t RTPS_PORT_USER_MULTICAST_OFFSET = 1;
inline constexpr uint16_t RTPS_PORT_USER_UNICAST_OFFSET = 11;
inline constexpr const char *RTPS_BROADCAST_ADDRESS = "255.255.255.255";
// Items one in-process hand-over carries at most.
inline constexpr size_t RTPS_INTRA_MAX_ITEMS = 1820;

struct RTPSIOParams {
  uint8_t loopback;  // open the loopback unicast pair
  arch_nicinfo loopback_meta_nic;
  uint16_t loopback_meta_port;
  arch_nicinfo loopback_user_nic;
  uint16_t loopback_user_port;
  uint8_t network;  // open the network engines
  arch_nicinfo meta_nic;
  uint16_t meta_port;
  arch_nicinfo user_nic;
  uint16_t user_port;
  char meta_group[46];
  uint16_t meta_group_port;
  char user_group[46];
  uint16_t user_group_port;
  uint8_t broadcast;
  char broadcast_address[46];
  uint16_t broadcast_port;
  uint8_t shm;
  char shm_name[64];
  uint64_t shm_size;
  RTPSEngineCallback callback;
  rtps_MessageFilter message_filter;
  void *participant;
  RTPSEnableGate *gate;  // the participant's enabled gate, or null
};

struct RTPSIO {
  RTPSEngine loopback_meta;
  RTPSEngine loopback_user;
  int32_t generation;  // atomic; raised under `lock` on every swap
  RTPSEngine meta_unicast;
  RTPSEngine user_unicast;
  RTPSEngine meta_multicast;
  RTPSEngine user_multicast;
  RTPSEngine broadcast;
  pthread_mutex_t lock;  // guards the swap of the network engines' channels
  RTPSEngine shm;
  RTPSIOParams params;  // constant after start (the network part follows swaps)
};

// What the delivery paths read of the local participant; the participant
// record embeds it (and fills it before it starts the set).
struct RTPSParticipantIO {
  rtps_GuidPrefix guid_prefix;
  RTPSIO io;
  void *security_handle;   // non-null: every delivery takes the secured path
  uint32_t datagram_size;  // the configured mtu (less 76 with security)
  arch_nicinfo nic;        // the participant's interface; family 4 or 6 (see below)
  uint8_t nic_lock;        // spin lock over `nic` once the participant runs
  uint32_t domain_id;
  RTPSEngineCallback callback;  // in-process deliveries hand clones to it
  void *callback_arg;
};

// The address family (4 or 6) of the participant's interface. The network
// watcher replaces the interface record while senders and discovery run: it
// writes it with rtps_participant_set_nic, senders read the family through
// rtps_participant_family (without the lock), discovery and the rest read a
// whole copy through rtps_participant_nic.
int32_t rtps_participant_family(const RTPSParticipantIO *participant);
void rtps_participant_set_nic(RTPSParticipantIO *participant, const arch_nicinfo *nic);
arch_nicinfo rtps_participant_nic(const RTPSParticipantIO *participant);

// A one-place store of a sender's large scratch object (a message under
// construction, the secured path's buffers). A delivery takes the spare and
// gives it back when done; only when two deliveries of one sender overlap
// does the second make a fresh one, which is freed when the place is taken
// again. So a sender that sends from one thread at a time allocates once.
// The object comes back as the last delivery left it: every writer of the
// send paths writes each byte it counts, so nothing needs clearing.
template <class T>
class RTPSSpare {
 public:
  RTPSSpare() = default;
  RTPSSpare(const RTPSSpare &) = delete;
  RTPSSpare &operator=(const RTPSSpare &) = delete;
  ~RTPSSpare() { clear(); }

  // The spare, or a new (uninitialised) object; null when out of memory.
  T *take() {
    T *spare = spare_.exchange(nullptr, std::memory_order_acquire);
    return spare != nullptr ? spare : new (std::nothrow) T;
  }
  void give(T *object) {
    T *empty = nullptr;
    if (!spare_.compare_exchange_strong(empty, object, std::memory_order_release)) delete object;
  }
  // Free the spare; the owner calls it (or the destructor runs) once no
  // delivery of the sender can run any more.
  void clear() { delete spare_.exchange(nullptr, std::memory_order_acquire); }

 private:
  std::atomic<T *> spare_{nullptr};
};

// The buffers of one delivery on the secured path: the plain message, its
// protected form and one protected submessage.
struct RTPSSecureBuffers {
  static constexpr uint32_t kSize = 65536;
  uint8_t plain[kSize];
  uint8_t sealed[kSize];
  uint8_t scratch[kSize];
};

// What the delivery paths read and update of a data writer. The owner frees
// the scratch objects with rtps_writer_io_release (or by destroying the
// record) once it delivers no more.
struct RTPSWriterIO {
  RTPSParticipantIO *participant;
  rtps_EntityId entity_id;
  uint8_t use_broadcast;  // send user data by broadcast instead of multicast
  RTPSSendCounters unicast;
  RTPSSendCounters multicast;
  RTPSSendCounters shm;
  // Crypto handle of the matched remote reader, 0 when not matched (the
  // secured path asks it; null: no reader is ever matched).
  uint64_t (*reader_crypto_handle)(RTPSWriterIO *writer, const rtps_GuidPrefix remote, rtps_EntityId reader);
  RTPSSpare<IOMessage> message;
  RTPSSpare<RTPSSecureBuffers> secure;
};

// What the delivery paths read and update of a data reader.
struct RTPSReaderIO {
  RTPSParticipantIO *participant;
  rtps_EntityId entity_id;
  RTPSSendCounters udp;
  RTPSSendCounters shm;
  // Crypto handle of the matched remote writer, 0 when not matched.
  uint64_t (*writer_crypto_handle)(RTPSReaderIO *reader, const rtps_GuidPrefix remote, rtps_EntityId writer);
  RTPSSpare<IOMessage> message;
  RTPSSpare<RTPSSecureBuffers> secure;
};

// Free the scratch objects a writer's or reader's deliveries keep.
inline void rtps_writer_io_release(RTPSWriterIO *writer) {
  writer->message.clear();
  writer->secure.clear();
}
inline void rtps_reader_io_release(RTPSReaderIO *reader) {
  reader->message.clear();
  reader->secure.clear();
}

// A spare taken for one delivery when first asked for, and given back at the
// end of the scope.
template <class T>
class RTPSSpareLease {
 public:
  explicit RTPSSpareLease(RTPSSpare<T> &place) : place_(place) {}
  RTPSSpareLease(const RTPSSpareLease &) = delete;
  RTPSSpareLease &operator=(const RTPSSpareLease &) = delete;
  ~RTPSSpareLease() {
    if (object_ != nullptr) place_.give(object_);
  }
  // The object (taken on the first call), or null when out of memory.
  T *get() {
    if (object_ == nullptr) object_ = place_.take();
    return object_;
  }

 private:
  RTPSSpare<T> &place_;
  T *object_ = nullptr;
};

// Fill `params` by the default mapping for `domain` and `participant_id` on
// `nic` (unicast 7410/7411 + 250 x domain + 2 x id, multicast 7400/7401 + 250
// x domain, groups by the interface's family, broadcast, the loopback pair
// and shared memory as `config` says); callback fields are left to the caller.
// False, with `params` untouched, when a port of the mapping would exceed
// 65535 (domain 232 holds participant ids 0 to 62 only): such an id has no
// ports, and a wrapped port would land on another domain's.
bool rtps_io_default_params(RTPSIOParams *params, const arch_nicinfo *nic, uint32_t domain, uint16_t participant_id,
                            const Config *config, const rtps_GuidPrefix prefix);

bool rtps_io_start(RTPSIO *io, const RTPSIOParams *params);
// Stop the receive threads (joining them with `join`).
void rtps_io_stop(RTPSIO *io, bool join);
// Stop with join and close every engine.
void rtps_io_close(RTPSIO *io);
// Swap the network engines' sockets for new ones opened by `params`; false,
// nothing changed, when one cannot be opened.
bool rtps_io_change_udp(RTPSIO *io, const RTPSIOParams *params);
// Consistent copies of an engine's address text and port.
void rtps_io_read_channel(RTPSIO *io, const RTPSEngine *engine, char *address, uint16_t *port);

// The process-wide bandwidth limiter of one send path.
struct RTPSBandwidthLimiter {
  pthread_mutex_t tc_lock;
  uint64_t tc_closed;  // monotonic ns at which the next message may leave; guarded by tc_lock
};
// Clock and sleep of the limiter (the monotonic clock and nanosleep unless a
// test replaces them).
struct RTPSLimiterClock {
  uint64_t (*now)(void *context);
  void (*sleep_ns)(void *context, uint64_t ns);
  void *context;
};
// Pass the limiter with a message of `length` bytes at `limit` bit/s; returns
// the time the message may leave (after any wait).
uint64_t rtps_limiter_pass(RTPSBandwidthLimiter *limiter, uint32_t length, uint64_t limit,
                           const RTPSLimiterClock *clock);
// Pass `limiter` when the configuration's tx_limit is set.
void rtps_limiter_pass_configured(RTPSBandwidthLimiter *limiter, uint32_t length);
// The limiter of the normal send path.
RTPSBandwidthLimiter *rtps_send_limiter();

// Send a finished message on `descriptor` to its destination. Bytes sent; 0
// when it may count as sent with no bytes; -1 for EACCES, EINVAL,
// EADDRNOTAVAIL, ENETUNREACH, EHOSTUNREACH.
ssize_t rtps_send(int32_t descriptor, IOMessage *message);
// Several datagrams to one destination in as few system calls as the socket
// allows (`lengths`: each one's bytes). Each one's msg_len receives what it
// sent, 0 for one refused in a way that may count as sent; -1 as rtps_send.
ssize_t rtps_send_datagrams(int32_t descriptor, mmsghdr *datagrams, const uint32_t *lengths, uint32_t count);

// Shared by both send paths: a poll until the socket is writable (false when
// it failed); the result of a failed send by errno (-1 for EACCES, EINVAL,
// EADDRNOTAVAIL, ENETUNREACH, EHOSTUNREACH, else 0).
bool rtps_io_wait_writable(int32_t descriptor);
ssize_t rtps_io_failed_send_result();
// sendmsg that tries at once and polls for room only when the socket's
// buffer is full: one system call per datagram in the usual case. The
// result and errno are sendmsg's.
ssize_t rtps_io_sendmsg(int32_t descriptor, const msghdr *message, int flags);

// The largest datagram the records of a writer (`builtin`: a built-in one)
// go in over UDP. The configured mtu bounds discovery traffic and
// shared-memory slots; user data packs its whole samples, fragments and
// control submessages into datagrams of up to 14,720 bytes, what other DDS
// implementations send by default and every one of them receives. A burst
// of 1 KiB samples then costs a tenth of the datagrams, and the receiver a
// tenth of the wake-ups and socket-buffer overhead; a large sample's
// fragments are cut to fill such datagrams (one datagram per fragment made
// a 64 KiB sample some fifty datagrams, and the receiver's per-datagram
// cost, not the bytes, overran its socket buffer and turned the stream
// into repairs). Secured traffic keeps the mtu (its buffers are sized by
// it), and so does an mtu set below the Ethernet one: it says the path
// takes no more. To a participant reached at a loopback address (`remote`),
// user datagrams are 65,487 bytes, the most UDP carries over IPv6: loopback
// never cuts them into IP fragments, and DDS implementations read
// datagrams of up to 64 KiB.
uint32_t rtps_datagram_limit(const RTPSParticipantIO *participant, bool builtin, const DomainParticipantProxy *remote);

// Writer records: bytes sent over UDP, or -1.
ssize_t rtps_deliver_from_writer(RTPSWriterIO *writer, const RTPSDeliveryItem *items, size_t count);
// Reader acknowledgements: bytes sent over UDP, 0 or 1 (in process or by
// shared memory), or -1.
ssize_t rtps_deliver_from_reader(RTPSReaderIO *reader, DomainParticipantProxy *remote, Data *const *records,
                                 size_t count);
// In-process hand-overs: items consumed; delivered or not.
size_t rtps_deliver_from_writer_intra(RTPSWriterIO *writer, DomainParticipantProxy *remote,
                                      const RTPSDeliveryItem *items, size_t count);
bool rtps_deliver_from_reader_intra(void *unused, DomainParticipantProxy *remote, const Data *record);
// The receiving participant's copy of a writer record handed over inside
// the process, as a parser would have made it of the wire (submessage flags,
// the writer's time as the source time, `now` as the reception time), or null.
Data *rtps_intra_copy(const Data *record, rtps_Time now);

// Shared by the normal and the secured path.
inline bool rtps_entity_is_builtin(rtps_EntityId id) {
  return (id & 0xC0u) == 0xC0u;
}
// Destination of a remote participant's unicast locator for a local interface
// of `family` (4 or 6), read consistently; false when the locator gives no
// usable address (kind neither UDPv4 nor UDPv6, or all zero).
bool rtps_io_unicast_destination(DomainParticipantProxy *remote, bool builtin, int32_t family, sockaddr_storage *out,
                                 socklen_t *length);
// Destination of an engine's group or broadcast address text.
bool rtps_io_group_destination(RTPSIO *io, const RTPSEngine *engine, int32_t family, sockaddr_storage *out,
                               socklen_t *length);
