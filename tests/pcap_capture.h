// Helpers of the tests that run programs in a private namespace: child exit
// codes, and a dumpcap capture of the namespace's loopback traffic decoded by
// tshark, so that a failed exchange between processes can be read afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "str_cat.h"

namespace korvo::test {

// The exit status of a child; 100 + the signal number when a signal ended it.
inline int exit_code(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A bound on the waits below, so that a broken capture ends the test instead
// of hanging it; nothing here measures time.
inline constexpr int kCaptureWaitSteps = 20000;  // of 1 ms

// dumpcap writes its file in bursts, and a burst may end before packets the
// kernel already holds for it, so a file that grew proves nothing. A probe
// datagram (no RTPS) with a mark of its own goes to the discard port until
// the mark is in the file: then every packet sent before the first probe is
// there too. False when `dumper` ended first (a packet limit reached); it is
// then reaped.
inline bool probe_until_captured(const std::string &path, pid_t dumper) {
  static int marks = 0;
  const std::string mark = cat("korvo-capture-mark-", std::to_string(getpid()), "-", std::to_string(++marks));
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool running = true;
  bool seen = false;
  long scanned = 0;  // the file up to here holds no mark
  std::string tail;
  for (int i = 0; i < kCaptureWaitSteps && !seen; ++i) {
    int status = 0;
    if (waitpid(dumper, &status, WNOHANG) == dumper) {
      running = false;
      break;
    }
    (void)sendto(probe, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard);
    usleep(1000);
    // Only what the file gained since the last look is read, with a mark's
    // length before it in case the mark straddles the two.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    const long from = scanned > long(mark.size()) ? scanned - long(mark.size()) : 0;
    std::fseek(f, from, SEEK_SET);
    tail.clear();
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) tail.append(chunk, got);
    std::fclose(f);
    seen = tail.find(mark) != std::string::npos;
    scanned = from + long(tail.size());
  }
  close(probe);
  return running;
}

// The namespace's loopback UDP traffic into `path` by dumpcap (the first
// `packets` datagrams; 0: all), capturing once this returns; 0 when dumpcap
// is not available.
inline pid_t start_capture(const std::string &path, int packets = 0) {
  if (access("/usr/bin/dumpcap", X_OK) != 0) return 0;
  std::fflush(nullptr);
  const std::string count = std::to_string(packets);
  const pid_t child = fork();
  if (child == 0) {
    if (packets > 0)
      execl("/usr/bin/dumpcap", "dumpcap", "-q", "-c", count.c_str(), "-i", "lo", "-f", "udp", "-w", path.c_str(),
            static_cast<char *>(nullptr));
    else
      execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", path.c_str(),
            static_cast<char *>(nullptr));
    _exit(127);
  }
  if (!probe_until_captured(path, child)) return 0;
  return child;
}

// Ends the capture once everything sent so far is in the file.
inline void stop_capture(pid_t dumper, const std::string &path) {
  if (dumper <= 0) return;
  if (!probe_until_captured(path, dumper)) return;
  kill(dumper, SIGTERM);
  (void)exit_code(dumper);
}

// tshark's verbose decoding of the capture (RTPS found by its heuristic), cut
// to `limit` characters; a note instead when tshark or the capture is missing.
inline std::string decode_capture(const std::string &path, size_t limit = std::string::npos) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access(path.c_str(), R_OK) != 0) return "(no capture to decode)";
  FILE *out = popen(cat("tshark --enable-heuristic rtps_udp -r ", path, " -P -V 2>&1").c_str(), "r");
  if (out == nullptr) return "(tshark did not start)";
  std::string text;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr)
    if (text.size() < limit) text += line;
  pclose(out);
  return limit < text.size() ? text.substr(0, limit) : text;
}

// The decoded frame of `text` (decode_capture's) that holds position `at`,
// at most `limit` characters of it: what a check that found an error in a
// long capture shows, instead of the capture's start.
inline std::string frame_at(const std::string &text, size_t at, size_t limit = 20000) {
  if (at >= text.size()) return {};
  const size_t begin = text.rfind("\nFrame ", at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  const size_t end = text.find("\nFrame ", at);
  const size_t length = std::min((end == std::string::npos ? text.size() : end) - from, limit);
  return text.substr(from, length);
}

// tshark's one-line-per-packet summary of the capture, its last `lines`
// lines only: where a long exchange stopped is at its end.
inline std::string capture_tail(const std::string &path, size_t lines = 300) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access(path.c_str(), R_OK) != 0) return "(no capture to decode)";
  FILE *out = popen(cat("tshark --enable-heuristic rtps_udp -r ", path, " 2>&1").c_str(), "r");
  if (out == nullptr) return "(tshark did not start)";
  std::vector<std::string> ring(lines);
  size_t count = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) ring[count++ % lines] = line;
  pclose(out);
  std::string text;
  for (size_t i = count > lines ? count - lines : 0; i < count; ++i) text += ring[i % lines];
  return text;
}

}  // namespace korvo::test
