// Helpers of the two-process discovery tests: child exit codes, and a dumpcap
// capture of the namespace's loopback traffic decoded by tshark.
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
// traffic sent before them is in the file.
inline void probe_until_grown(const std::string &path, long size) {
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kCaptureWaitSteps && file_size(path) <= size; ++i) {
    (void)sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard);
    usleep(1000);
  }
  close(probe);
}

// The namespace's loopback UDP traffic into `path` by dumpcap, capturing once
// this returns; 0 when dumpcap is not available.
inline pid_t start_capture(const std::string &path) {
  if (access("/usr/bin/dumpcap", X_OK) != 0) return 0;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", path.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  long header = 0;
  for (int i = 0; i < kCaptureWaitSteps && (header = file_size(path)) == 0; ++i) usleep(1000);
  probe_until_grown(path, header);
  return child;
}

// Ends the capture once everything sent so far is in the file.
inline void stop_capture(pid_t dumper, const std::string &path) {
  if (dumper <= 0) return;
  probe_until_grown(path, file_size(path));
  kill(dumper, SIGTERM);
  (void)exit_code(dumper);
}

// tshark's verbose decoding of the capture (RTPS found by its heuristic).
inline std::string tshark_text(const std::string &path) {
  const std::string command = cat("tshark --enable-heuristic rtps_udp -r ", path, " -P -V 2>&1");
  std::string text;
  FILE *out = popen(command.c_str(), "r");
  if (out == nullptr) return text;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) text += line;
  pclose(out);
  return text;
}

}  // namespace korvo::test
