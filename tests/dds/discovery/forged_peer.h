// Made-up remote participants on loopback for the tests of hostile or
// vanishing peers: their SPDP announcements and disposals and forged
// DATA_FRAGs, written byte by byte as a peer of another vendor would, sent
// from a socket the test owns; that socket is also the peers' locator, so the
// test sees what the participant sends them.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvo::test {

inline void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

inline void put32(std::vector<uint8_t> &out, uint32_t v) {
  put16(out, uint16_t(v));
  put16(out, uint16_t(v >> 16));
}

inline void put_id(std::vector<uint8_t> &out, uint32_t id) {  // entity ids go big-endian
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(id >> shift));
}

inline void parameter(std::vector<uint8_t> &out, uint16_t pid, const std::vector<uint8_t> &value) {
  put16(out, pid);
  put16(out, uint16_t((value.size() + 3) & ~size_t(3)));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

inline constexpr uint32_t kSpdpWriter = 0x000100c2;
inline constexpr uint32_t kSpdpReader = 0x000100c7;
inline constexpr uint32_t kInfiniteLease = 0x7fffffff;

// A made-up participant: its GUID prefix and the lease it claims (seconds).
struct ForgedPeer {
  uint8_t prefix[12] = {};
  uint32_t lease_seconds = 1;
  uint32_t endpoints = 0xC3F;
};

inline ForgedPeer forged_peer(uint8_t group, uint16_t index, uint32_t lease_seconds = 1) {
  ForgedPeer peer;
  peer.prefix[0] = 0x0f;
  peer.prefix[1] = 0xa7;
  peer.prefix[8] = group;
  peer.prefix[10] = uint8_t(index >> 8);
  peer.prefix[11] = uint8_t(index);
  peer.lease_seconds = lease_seconds;
  return peer;
}

// RTPS header of another vendor with the peer's prefix.
inline std::vector<uint8_t> header(const uint8_t prefix[12]) {
  std::vector<uint8_t> m = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
  m.insert(m.end(), prefix, prefix + 12);
  return m;
}

inline std::vector<uint8_t> locator(uint16_t port) {
  std::vector<uint8_t> v;
  put32(v, 1);  // UDPv4
  put32(v, port);
  for (int i = 0; i < 12; ++i) v.push_back(0);
  v.insert(v.end(), {127, 0, 0, 1});
  return v;
}

// DATA(p) announcing the peer, its locators on `port` (loopback).
inline std::vector<uint8_t> spdp_announcement(const ForgedPeer &peer, uint16_t port, uint32_t sequence = 1) {
  std::vector<uint8_t> m = header(peer.prefix);
  std::vector<uint8_t> body;
  put16(body, 0);   // extra flags
  put16(body, 16);  // octets to inline QoS
  put_id(body, kSpdpReader);
  put_id(body, kSpdpWriter);
  put32(body, 0);
  put32(body, sequence);
  std::vector<uint8_t> guid(peer.prefix, peer.prefix + 12);
  put_id(guid, 0x000001c1);
  parameter(body, 0x0070, guid);  // inline QoS: key hash, sentinel
  put16(body, 0x0001);
  put16(body, 0);
  body.insert(body.end(), {0x00, 0x03, 0x00, 0x00});  // PL_CDR_LE
  parameter(body, 0x0015, {2, 3});                    // protocol version
  parameter(body, 0x0016, {0x01, 0x0f});              // vendor
  parameter(body, 0x0050, guid);
  parameter(body, 0x0032, locator(port));  // metatraffic unicast
  parameter(body, 0x0031, locator(port));  // default unicast
  std::vector<uint8_t> endpoints;
  put32(endpoints, peer.endpoints);
  parameter(body, 0x0058, endpoints);
  std::vector<uint8_t> lease;
  put32(lease, peer.lease_seconds);
  put32(lease, peer.lease_seconds == kInfiniteLease ? 0xffffffffu : 0);
  parameter(body, 0x0002, lease);
  put16(body, 0x0001);  // sentinel
  put16(body, 0);
  m.push_back(0x15);  // DATA
  m.push_back(0x07);  // little-endian, inline QoS, data
  put16(m, uint16_t(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// DATA(p[UD]): the peer leaves.
inline std::vector<uint8_t> spdp_disposal(const ForgedPeer &peer, uint32_t sequence = 2) {
  std::vector<uint8_t> m = header(peer.prefix);
  std::vector<uint8_t> body;
  put16(body, 0);
  put16(body, 16);
  put_id(body, kSpdpReader);
  put_id(body, kSpdpWriter);
  put32(body, 0);
  put32(body, sequence);
  std::vector<uint8_t> key(peer.prefix, peer.prefix + 12);
  put_id(key, 0x000001c1);
  parameter(body, 0x0070, key);
  parameter(body, 0x0071, {0, 0, 0, 3});
  put16(body, 0x0001);
  put16(body, 0);
  m.push_back(0x15);
  m.push_back(0x03);  // little-endian, inline QoS
  put16(m, uint16_t(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// One DATA_FRAG from the peer's writer `writer` to `reader`: fragment 1 of a
// sample of `sample_size` bytes cut in `fragment_size` pieces, carrying
// min(fragment_size, sample_size) bytes.
inline std::vector<uint8_t> data_frag(const ForgedPeer &peer, uint32_t writer, uint32_t reader, uint32_t sequence,
                                      uint16_t fragment_size, uint32_t sample_size) {
  std::vector<uint8_t> m = header(peer.prefix);
  std::vector<uint8_t> body;
  put16(body, 0);
  put16(body, 28);
  put_id(body, reader);
  put_id(body, writer);
  put32(body, 0);
  put32(body, sequence);
  put32(body, 1);  // fragment starting number
  put16(body, 1);  // fragments in submessage
  put16(body, fragment_size);
  put32(body, sample_size);
  const uint32_t carried = fragment_size < sample_size ? fragment_size : sample_size;
  body.insert(body.end(), {0x00, 0x03, 0x00, 0x00});
  for (uint32_t i = 4; i < carried; ++i) body.push_back(uint8_t(i));
  while (body.size() % 4 != 0) body.push_back(0);
  m.push_back(0x16);  // DATA_FRAG
  m.push_back(0x01);
  put16(m, uint16_t(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A UDP socket on loopback: the peers' locator and the sender of their bytes.
class PeerSocket {
 public:
  PeerSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      socklen_t length = sizeof addr;
      if (getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0) port_ = ntohs(addr.sin_port);
    }
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval limit{0, 100000};  // a receive that finds nothing returns soon
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~PeerSocket() {
    if (fd_ >= 0) close(fd_);
  }
  PeerSocket(const PeerSocket &) = delete;
  PeerSocket &operator=(const PeerSocket &) = delete;

  uint16_t port() const { return port_; }
  bool send(uint16_t to_port, const std::vector<uint8_t> &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           ssize_t(bytes.size());
  }
  // One datagram sent to the peers, or empty when none came for a while.
  std::vector<uint8_t> receive() const {
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? size_t(n) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Resident memory of this process (kB), from /proc/self/status.
inline uint64_t resident_kb() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) kb = v;
  }
  std::fclose(f);
  return kb;
}

// Bytes the allocator has handed out and not had back (all arenas, mapped
// chunks included): unlike resident memory, it falls when memory is freed.
inline uint64_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return uint64_t(info.uordblks) + uint64_t(info.hblkhd);
}

}  // namespace korvo::test
