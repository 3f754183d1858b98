// Internal pieces of the platform layer's network code, shared with tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace korvo::arch_detail {

// Owns one file descriptor (socket) and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Time limits of the public address probe: a server that accepts and stays
// silent (or a black-holed address) must not hold the caller for ever.
// The limit applies to connecting and to receiving, each.
inline constexpr int kProbeTimeoutMs = 3000;

// The public address probe of arch_get_public_ip on any TCP port, with the
// time limit (milliseconds) applied to connecting and to receiving. Returns
// out (40 bytes) holding the dotted address, or null.
char *public_ip_probe(const char *server, uint16_t port, int timeout_ms, char *out);

// Finds the first line after the first one in `reply` (n bytes, not
// terminated) that is a dotted IPv4 address and writes it to out (40 bytes).
bool find_address_line(const char *reply, size_t n, char *out);

}  // namespace korvo::arch_detail
