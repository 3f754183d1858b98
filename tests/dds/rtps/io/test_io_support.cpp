/*
 * Gives the I/O tests real UDP traffic over loopback and records with predictable bytes. A
 * LocalParticipant opens two engines whose callback hands received records to its Collector, where
 * a test thread can block until enough have come. For the sending direction, a Capture binds its
 * own socket and writes its port into a RemoteParticipant's locators, so datagrams can be read
 * back raw and split into submessage ids. These objects release what they hold in their
 * destructors, while a record from a builder function is the caller's to free with Data_free.
 */
#include "test_io_support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtps_udp.h"

namespace korvo::test {

arch_nicinfo loopback_nic(int family) {
  arch_nicinfo nic{};
  std::strcpy(nic.name, "lo");
  std::strcpy(nic.address, family == 6 ? "::1" : "127.0.0.1");
  nic.family = static_cast<uint8_t>(family);
  nic.loopback = 1;
  nic.up = 1;
  nic.multicast = 1;
  nic.present = 1;
  nic.ifindex = static_cast<uint8_t>(if_nametoindex("lo"));
  return nic;
}

// Takes over the records: only the pointers are stored, and the destructor frees them, so a test
// must not. One call may bring several records, hence the separate call count.
void Collector::callback(Data **records, size_t count, void *participant) {
  auto *self = static_cast<Collector *>(participant);
  std::lock_guard<std::mutex> lock(self->mutex);
  self->records.insert(self->records.end(), records, records + count);
  ++self->calls;
  self->arrived.notify_all();
}

// Counts everything received since construction, not just new arrivals, so it returns at once if n
// records are already there; false means the time ran out.
bool Collector::wait_for(size_t n, int seconds) {
  std::unique_lock<std::mutex> lock(mutex);
  return arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return records.size() >= n; });
}

// Takes no lock, so no callback may still be running by now.
Collector::~Collector() {
  for (Data *d : records) Data_free(d);
}

LocalParticipant::LocalParticipant(int family, uint8_t prefix_fill) {
  // Consecutive bytes from the fill: 0x10 gives 0x10 to 0x1B. A RemoteParticipant made with the
  // same fill gets the same prefix.
  for (int i = 0; i < 12; ++i) io.guid_prefix[i] = static_cast<uint8_t>(prefix_fill + i);
  io.datagram_size = 1472;
  io.nic = loopback_nic(family);
  io.callback = Collector::callback;
  io.callback_arg = &inbox;
  pthread_mutex_init(&io.io.lock, nullptr);
  // If the first open fails, the second is not tried; the destructor therefore checks each close
  // pointer before calling it.
  ok = RTPSEngine_UDP_open(&io.io.meta_unicast, &io.nic, nullptr, 0, RTPS_SOCKET_UNICAST, Collector::callback, nullptr,
                           &inbox) &&
       RTPSEngine_UDP_open(&io.io.user_unicast, &io.nic, nullptr, 0, RTPS_SOCKET_UNICAST, Collector::callback, nullptr,
                           &inbox);
  io.io.params.network = 0;
}

// The engines are closed here, before the inbox member is destroyed and frees its records.
LocalParticipant::~LocalParticipant() {
  if (io.io.meta_unicast.close != nullptr) io.io.meta_unicast.close(&io.io.meta_unicast);
  if (io.io.user_unicast.close != nullptr) io.io.user_unicast.close(&io.io.user_unicast);
  pthread_mutex_destroy(&io.io.lock);
}

Capture::Capture(int fam) : family(fam) {
  fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a{};
  socklen_t length;
  if (family == 6) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  } else {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  }
  // The port was left 0, so the system picks a free one, read back below. On failure port stays 0,
  // which tells a test that this family has no usable loopback.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), length) != 0) return;
  // Room for a whole burst even where the machine's limit for unprivileged
  // sockets is small; the forced form needs privileges and may be refused.
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  port = ntohs(family == 6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

Capture::~Capture() {
  if (fd >= 0) close(fd);
}

// The buffer exceeds the largest UDP payload, so nothing is cut off. A timeout, an error and a
// zero-length datagram all give an empty vector.
std::vector<uint8_t> Capture::receive(int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return {};
  std::vector<uint8_t> out(65536);
  const ssize_t n = recv(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

void Capture::attach(DomainParticipantProxy *remote) const {
  for (rtps_Locator *l : {&remote->user_locator, &remote->meta_locator}) {
    *l = rtps_Locator{};
    l->port = port;
    if (family == 6) {
      l->kind = RTPS_LOCATOR_KIND_UDPv6;
      l->address[15] = 1;
    } else {
      l->kind = RTPS_LOCATOR_KIND_UDPv4;
      // An IPv4 address sits in the last four of the 16 bytes: 12 to 15 hold 127.0.0.1.
      l->address[12] = 127;
      l->address[15] = 1;
    }
  }
}

RemoteParticipant::RemoteParticipant(uint8_t prefix_fill) {
  pthread_rwlock_init(&proxy.lock, nullptr);
  pthread_mutex_init(&proxy.locator_mutex, nullptr);
  for (int i = 0; i < 12; ++i) proxy.guid_prefix[i] = static_cast<uint8_t>(prefix_fill + i);
}

RemoteParticipant::~RemoteParticipant() {
  pthread_rwlock_destroy(&proxy.lock);
  pthread_mutex_destroy(&proxy.locator_mutex);
}

Data *heartbeat_record(const rtps_GuidPrefix source, rtps_EntityId writer, int64_t last_sn) {
  Data *d = Data_alloc();
  std::memcpy(d->source_prefix, source, 12);
  d->kind = RTPS_KIND_HEARTBEAT;
  d->writer_id = writer;
  // Keeps the upper 24 bits and replaces the low byte: writer 0x00000102 gives reader 0x00000107.
  d->reader_id = (writer & ~0xFFu) | 0x07u;
  d->heartbeat.first_sn = 1;
  d->heartbeat.last_sn = last_sn;
  d->heartbeat.count = static_cast<uint32_t>(last_sn);
  d->heartbeat.final = 1;
  return d;
}

uint8_t payload_byte(int64_t sn, size_t i) {
  if (i == 0 || i == 2 || i == 3) return 0;
  if (i == 1) return 1;  // CDR little endian
  // Neighbouring sequence numbers differ at every position from 4 on, so swapped payloads show up:
  // at i = 4, sn 1 gives 159 and sn 2 gives 290 & 0xFF = 34.
  return static_cast<uint8_t>((sn * 131 + int64_t(i) * 7) & 0xFF);
}

Data *data_record(const rtps_GuidPrefix source, rtps_EntityId writer, int64_t sn, size_t payload_size) {
  Data *d = Data_alloc();
  std::memcpy(d->source_prefix, source, 12);
  d->kind = RTPS_KIND_DATA;
  d->writer_id = writer;
  d->reader_id = (writer & ~0xFFu) | 0x07u;
  d->timestamp = rtps_time();
  d->sample.sequence_number = sn;
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, payload_size));
  for (size_t i = 0; i < payload_size; ++i) bytes[i] = payload_byte(sn, i);
  return d;
}

Data *acknack_record(const rtps_GuidPrefix reader_prefix, const rtps_GuidPrefix writer_prefix, rtps_EntityId writer) {
  Data *d = Data_alloc();
  // As a reader holds it: the writer's participant in 2-13, its own in 14-25.
  std::memcpy(d->source_prefix, writer_prefix, 12);
  std::memcpy(d->destination_prefix, reader_prefix, 12);
  d->kind = RTPS_KIND_ACKNACK;
  d->writer_id = writer;
  d->reader_id = (writer & ~0xFFu) | 0x07u;
  d->acknack.bitmap_base = 5;
  d->acknack.num_bits = 8;
  d->acknack.count = 3;
  // Bits count from the top: 0xA5 is 10100101, so with base 5 the set names 5, 7, 10 and 12.
  d->acknack.bitmap[0] = 0xA5000000u;
  return d;
}

std::vector<uint8_t> submessage_ids(const std::vector<uint8_t> &m) {
  std::vector<uint8_t> ids;
  if (m.size() < 20 || std::memcmp(m.data(), "RTPS", 4) != 0) return ids;
  size_t at = 20;
  while (at + 4 <= m.size()) {
    ids.push_back(m[at]);
    const bool le = (m[at + 1] & 1) != 0;
    // The length leaves out the 4-byte submessage header: little-endian bytes 0C 00 mean 12, so
    // from 20 the next header is at 36.
    const size_t length = le ? (m[at + 2] | m[at + 3] << 8) : (m[at + 2] << 8 | m[at + 3]);
    at += 4 + length;
  }
  if (at != m.size()) ids.push_back(0xFF);  // does not end on a submessage boundary
  return ids;
}

ConfigOverride::ConfigOverride(const std::function<void(Config *)> &edit) : saved_(KORVODDS_CONFIG) {
  mine_ = new Config{};
  config_set_defaults(mine_);
  // The edit runs before the record is published, so no reader of the global sees it half changed.
  // Nested overrides must end in reverse order.
  edit(mine_);
  KORVODDS_CONFIG = mine_;
}

ConfigOverride::~ConfigOverride() {
  // Restored first, so the global never points at a destroyed record.
  KORVODDS_CONFIG = saved_;
  config_destroy(mine_);
  delete mine_;
}

}  // namespace korvo::test
