// RTPS datagrams written byte by byte, as a remote peer would put them on the
// wire (little-endian submessages), and sent to a local participant's port on
// 127.0.0.1: the receive path parses and dispatches them as it would any
// peer's, several submessages of one datagram in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvo::test {

class CraftedDatagram {
 public:
  // A message from participant `source` addressed (INFO_DST) to `destination`.
  CraftedDatagram(const uint8_t *source, const uint8_t *destination) {
    bytes_ = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
    bytes_.insert(bytes_.end(), source, source + 12);
    const size_t body = begin(0x0e, 0x01);
    bytes_.insert(bytes_.end(), destination, destination + 12);
    end(body);
  }

  // NACK_FRAG of `reader` to `writer`: fragments of sample `sn` from `base`.
  CraftedDatagram &nack_frag(uint32_t reader, uint32_t writer, int64_t sn, uint32_t base, uint32_t num_bits,
                             std::initializer_list<uint32_t> words, uint32_t count) {
    const size_t body = begin(0x12, 0x01);
    entity(reader), entity(writer), sequence(sn);
    u32(base), u32(num_bits);
    for (uint32_t w : words) u32(w);
    u32(count);
    end(body);
    return *this;
  }

  // ACKNACK of `reader` to `writer`: sequence numbers from `base`.
  CraftedDatagram &acknack(uint32_t reader, uint32_t writer, int64_t base, uint32_t num_bits,
                           const std::vector<uint32_t> &words, uint32_t count, bool final) {
    const size_t body = begin(0x06, final ? 0x03 : 0x01);
    entity(reader), entity(writer), sequence(base);
    u32(num_bits);
    for (uint32_t w : words) u32(w);
    u32(count);
    end(body);
    return *this;
  }

  // HEARTBEAT of `writer` to `reader` (0: every reader of the destination).
  CraftedDatagram &heartbeat(uint32_t reader, uint32_t writer, int64_t first, int64_t last, uint32_t count,
                             bool final) {
    const size_t body = begin(0x07, final ? 0x03 : 0x01);
    entity(reader), entity(writer), sequence(first), sequence(last);
    u32(count);
    end(body);
    return *this;
  }

  // One datagram to 127.0.0.1:`port`; false when it could not be sent.
  bool send_to(uint16_t port) const {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t sent = sendto(fd, bytes_.data(), bytes_.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
    return sent == ssize_t(bytes_.size());
  }

  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  // Submessage header: id, flags (bit 0: little-endian), length to fill in.
  size_t begin(uint8_t id, uint8_t flags) {
    bytes_.push_back(id);
    bytes_.push_back(flags);
    bytes_.push_back(0);
    bytes_.push_back(0);
    return bytes_.size();
  }
  void end(size_t body) {
    const size_t length = bytes_.size() - body;
    bytes_[body - 2] = uint8_t(length);
    bytes_[body - 1] = uint8_t(length >> 8);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
  }
  // Entity ids are octets in their own order, whatever the endianness.
  void entity(uint32_t id) {
    for (int i = 3; i >= 0; --i) bytes_.push_back(uint8_t(id >> (8 * i)));
  }
  // High word (signed) first, then the low word.
  void sequence(int64_t sn) {
    u32(uint32_t(uint64_t(sn) >> 32));
    u32(uint32_t(uint64_t(sn)));
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace korvo::test
