// The floor for a round trip: two processes bounce a datagram of the given
// size over loopback UDP with blocking sockets, nothing else on the path.
//
//   bench_udp_pingpong [BYTES [SECONDS]]
//
// Prints one line: "udp BYTES p50_us p99_us round_trips".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A socket bound to an ephemeral port of 127.0.0.1.
int bound_socket(sockaddr_in &address) {
  // The address goes into bind with port 0 and comes back from getsockname holding the port the
  // kernel chose. On failure the descriptor is closed and -1 returned.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends back every datagram until one of zero bytes comes.
void echo(int fd) {
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    // A receive error ends the loop as well as the empty datagram.
    if (n <= 0) return;
    (void)sendto(fd, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&from), length);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Text that is not a number becomes 0, and a negative number wraps to a huge size; the range
  // check below rejects both.
  const size_t bytes = argc > 1 ? size_t(std::atoi(argv[1])) : 64;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  if (bytes == 0 || bytes > 65000) return 2;
  sockaddr_in echo_address{}, own{};
  // Both sockets are bound before the fork, so the parent knows the echo address and an early
  // datagram waits in the socket's queue until the child reads it.
  const int echo_fd = bound_socket(echo_address);
  const int fd = bound_socket(own);
  if (echo_fd < 0 || fd < 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(fd);
    echo(echo_fd);
    // Leaves without running the exit handlers and stdio flushes inherited from the parent.
    _exit(0);
  }
  close(echo_fd);
  // A lost datagram makes recv fail after two seconds, which ends the run with status 1 instead of
  // blocking it.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> buffer(bytes, 'x');
  auto round_trip = [&] {
    if (sendto(fd, buffer.data(), bytes, 0, reinterpret_cast<sockaddr *>(&echo_address), sizeof echo_address) !=
        ssize_t(bytes))
      return false;
    return recv(fd, buffer.data(), bytes, 0) == ssize_t(bytes);
  };
  std::vector<double> latencies;
  // Room for 2,097,152 results, so that up to there no reallocation disturbs the timing.
  latencies.reserve(1 << 21);
  bool ok = true;
  // One second of unrecorded warm-up; a failure here leaves `ok` false and skips the measurement
  // too.
  for (const auto warm = Clock::now(); ok && Clock::now() - warm < std::chrono::seconds(1);) ok = round_trip();
  for (const auto start = Clock::now(); ok && Clock::now() - start < std::chrono::duration<double>(seconds);) {
    const auto t0 = Clock::now();
    ok = round_trip();
    if (ok) latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)sendto(fd, buffer.data(), 0, 0, reinterpret_cast<sockaddr *>(&echo_address), sizeof echo_address);
  // The empty datagram just sent makes `echo` return, so the child exits and can be reaped.
  waitpid(child, nullptr, 0);
  close(fd);
  if (!ok || latencies.empty()) return 1;
  std::sort(latencies.begin(), latencies.end());
  // Takes the sorted value at index q * size, rounded down and capped at the last: of 1000
  // results, 0.5 picks index 500 and 0.99 index 990.
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
  std::printf("udp %zu %.1f %.1f %zu\n", bytes, at(0.5), at(0.99), latencies.size());
  return 0;
}
