// Running a test body in a forked child inside a fresh network namespace, so
// that tests may open the well-known ports and join multicast groups without
// touching the machine's own interfaces.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace korvo::test {

// Run `body` in a forked child; the child's exit code is `body`'s (100 + the
// signal when it was killed), -1 when no child could be made.
inline int run_in_child(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Run `body` in a forked child inside a fresh network namespace with its
// loopback up and multicast routed to it; the child's exit code is `body`'s
// (100 + the signal when it was killed). Answers 77 when such a namespace
// cannot be made here.
inline int run_in_netns(const std::function<int()> &body) {
  const int rc = run_in_child([&] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    if (std::system("ip link set lo up multicast on >/dev/null 2>&1 && "
                    "ip route add 224.0.0.0/4 dev lo >/dev/null 2>&1") != 0)
      return 77;
    return body();
  });
  return rc < 0 ? 77 : rc;
}

// Inside such a namespace: nftables drops `percent` % of the UDP datagrams
// arriving on its loopback, at random and silently (the sender never learns
// of it), as a lossy link would. False when the rule cannot be installed.
inline bool drop_udp_on_loopback(int percent) {
  char rule[512];
  std::snprintf(rule, sizeof rule,
                "nft -f - >/dev/null 2>&1 <<'EOF'\n"
                "table ip loss {\n"
                "  chain in {\n"
                "    type filter hook input priority 0; policy accept;\n"
                "    meta l4proto udp numgen random mod 100 < %d drop\n"
                "  }\n"
                "}\n"
                "EOF",
                percent);
  return std::system(rule) == 0;
}

}  // namespace korvo::test
