// Socket helpers of the platform layer, IPv4 text conversion and the probe
// that asks an HTTP server for the host's public IPv4 address.
#include <korvodds/arch.h>

#include "arch_net_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvo::arch_detail {

namespace {

// Wraps descriptor calls and IPv4 text conversion, and runs the public address probe: resolve the
// server, connect, send one HTTP request, wait for the reply and search it for a line that is an
// address. Numeric addresses stay in network byte order throughout, so they pass between the
// converters and sockaddr_in unchanged. Resolving tries the text as a dotted address first, which
// spares a literal address the lookup, and otherwise takes the first result.
bool resolve_ipv4(const char *server, in_addr *out) {
  uint32_t address;
  if (arch_strtoip(server, &address)) {
    out->s_addr = address;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(server, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  if (list->ai_addr != nullptr && list->ai_addrlen >= sizeof(sockaddr_in)) {
    *out = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
    found = true;
  }
  freeaddrinfo(list);
  return found;
}

// Connects within timeout_ms; the socket is left non-blocking.
bool connect_with_timeout(int fd, const sockaddr_in &to, int timeout_ms) {
  if (!arch_net_set_nonblock(fd)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return true;
  // On a non-blocking socket this error means that the connection is still being set up.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A failed attempt also makes the socket writable, so only SO_ERROR tells success from refusal.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

bool find_address_line(const char *reply, size_t n, char *out) {
  for (size_t i = 0; i < n; ++i) {
    if (reply[i] != '\n') continue;
    size_t start = i + 1, stop = start;
    while (stop < n && reply[stop] != '\r' && reply[stop] != '\n') ++stop;
    char line[64];
    // A dotted address has at most 15 characters, so a line of 64 or more cannot be one and is
    // passed over.
    if (stop - start >= sizeof line) continue;
    std::memcpy(line, reply + start, stop - start);
    line[stop - start] = '\0';
    uint32_t address;
    if (arch_strtoip(line, &address)) return arch_iptostr(address, out, 40);
  }
  return false;
}

char *public_ip_probe(const char *server, uint16_t port, int timeout_ms, char *out) {
  if (server == nullptr || out == nullptr) return nullptr;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!resolve_ipv4(server, &to.sin_addr)) return nullptr;
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0 || !connect_with_timeout(s.get(), to, timeout_ms)) return nullptr;

  char request[128];
  snprintf(request, sizeof request, "GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.58.0\r\nAccept: */*\r\n\r\n",
           server);
  const size_t length = std::strlen(request);
  // The request is far smaller than any socket buffer: one send suffices.
  if (::send(s.get(), request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return nullptr;

  char reply[511];
  // The socket is still non-blocking, so a recv without this wait would fail at once whenever the
  // reply is not there yet.
  if (!wait_readable(s.get(), timeout_ms)) return nullptr;
  const ssize_t n = ::recv(s.get(), reply, sizeof reply, 0);
  if (n <= 0) return nullptr;
  return find_address_line(reply, static_cast<size_t>(n), out) ? out : nullptr;
}

}  // namespace korvo::arch_detail

extern "C" {

bool arch_socket_is_valid(int32_t descriptor) {
  return descriptor >= 0;
}

int32_t arch_socket_close(int32_t descriptor) {
  return ::close(descriptor);
}

bool arch_net_set_nonblock(int32_t descriptor) {
  const int flags = fcntl(descriptor, F_GETFL, 0);
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

int32_t arch_recvmmsg(int32_t descriptor, struct mmsghdr *messages, uint32_t count, int32_t flags,
                      struct timespec *timeout) {
  return ::recvmmsg(descriptor, messages, count, flags, timeout);
}

bool arch_iptostr(uint32_t address, char *buffer, size_t size) {
  if (buffer == nullptr) return false;
  in_addr in{};
  in.s_addr = address;
  // Fails when size is too small for the text; 16 bytes hold any IPv4 address with its terminator.
  return inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size)) != nullptr;
}

bool arch_strtoip(const char *text, uint32_t *address) {
  if (text == nullptr || address == nullptr) return false;
  in_addr in{};
  if (inet_pton(AF_INET, text, &in) != 1) return false;
  *address = in.s_addr;
  return true;
}

char *arch_get_public_ip(const char *server, char *out) {
  using namespace korvo::arch_detail;
  return public_ip_probe(server, 80, kProbeTimeoutMs, out);
}

}  // extern "C"
