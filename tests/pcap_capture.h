// Capturing a test's loopback traffic with dumpcap and decoding it with
// tshark, so that a failed exchange between processes can be read afterwards.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "str_cat.h"

namespace korvo::test {

// The exit code of `child` (100 + the signal when it was killed).
inline int wait_exit(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The first `packets` UDP datagrams on loopback into `path`, by dumpcap;
// 0 when dumpcap is not available. Answers once the file is open.
inline pid_t start_capture(const std::string &path, int packets) {
  if (access("/usr/bin/dumpcap", X_OK) != 0) return 0;
  std::fflush(nullptr);
  const std::string count = std::to_string(packets);
  const pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/dumpcap", "dumpcap", "-q", "-c", count.c_str(), "-i", "lo", "-f", "udp", "-w", path.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // dumpcap has opened its file once it wrote the header.
  for (int i = 0; i < 5000; ++i) {
    FILE *f = std::fopen(path.c_str(), "rb");
    long size = 0;
    if (f != nullptr) {
      std::fseek(f, 0, SEEK_END);
      size = std::ftell(f);
      std::fclose(f);
    }
    if (size > 0) break;
    usleep(1000);
  }
  return child;
}

inline void stop_capture(pid_t dumper) {
  if (dumper <= 0) return;
  kill(dumper, SIGTERM);
  wait_exit(dumper);
}

// tshark's full decode of the capture at `path`, cut to `limit` characters;
// a note instead when tshark or the capture is missing.
inline std::string decode_capture(const std::string &path, size_t limit) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access(path.c_str(), R_OK) != 0) return "(no capture to decode)";
  FILE *out = popen(cat("tshark --enable-heuristic rtps_udp -r ", path, " -P -V 2>&1").c_str(), "r");
  if (out == nullptr) return "(tshark did not start)";
  std::string text;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr)
    if (text.size() < limit) text += line;
  pclose(out);
  return text.substr(0, limit);
}

}  // namespace korvo::test
