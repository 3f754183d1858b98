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

#include <cstdio>
#include <string>

#include "str_cat.h"

namespace korvo::test {

// The exit status of a child; 100 + the signal number when a signal ended it.
inline int exit_code(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

inline long file_size(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

// A bound on the waits below, so that a broken capture ends the test instead
// of hanging it; nothing here measures time.
inline constexpr int kCaptureWaitSteps = 20000;  // of 1 ms

// dumpcap writes its file in bursts: probe datagrams (no RTPS) go to the
// discard port until the file grows past `size`, which proves that all the
// traffic sent before them is in the file. False when `dumper` ended first
// (a packet limit reached); it is then reaped.
inline bool probe_until_grown(const std::string &path, long size, pid_t dumper) {
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool running = true;
  for (int i = 0; i < kCaptureWaitSteps && file_size(path) <= size; ++i) {
    int status = 0;
    if (waitpid(dumper, &status, WNOHANG) == dumper) {
      running = false;
      break;
    }
    (void)sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard);
    usleep(1000);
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
  long header = 0;
  for (int i = 0; i < kCaptureWaitSteps && (header = file_size(path)) == 0; ++i) usleep(1000);
  if (!probe_until_grown(path, header, child)) return 0;
  return child;
}

// Ends the capture once everything sent so far is in the file.
inline void stop_capture(pid_t dumper, const std::string &path) {
  if (dumper <= 0) return;
  if (!probe_until_grown(path, file_size(path), dumper)) return;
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

}  // namespace korvo::test
