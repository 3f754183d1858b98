// Runs one test program in a network namespace of its own, so that tests
// CTest runs side by side never see each other's participants, ports or
// multicast traffic, and nothing a test sends can leave the machine. The
// namespace has only its loopback interface, up, with multicast on and the
// IPv4 multicast range routed to it.
//
//   korvo_test_isolate PROGRAM [ARG...]
//
// As root the namespace is made directly; otherwise inside a user namespace
// that maps the caller to root. Where neither is allowed the program runs in
// the caller's namespace, as it would without this launcher.
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A user namespace in which the caller is root, then the network namespace.
bool unshare_as_user() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool bring_up_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (ok) {
    // 224.0.0.0/4 dev lo: multicast sends have a route, and loop back.
    rtentry route{};
    auto *dst = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000u);
    auto *mask = reinterpret_cast<sockaddr_in *>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000u);
    reinterpret_cast<sockaddr_in *>(&route.rt_gateway)->sin_family = AF_INET;
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    ok = ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvo_test_isolate PROGRAM [ARG...]\n");
    return 2;
  }
  const bool isolated = unshare(CLONE_NEWNET) == 0 || unshare_as_user();
  if (isolated && !bring_up_loopback()) {
    std::fprintf(stderr, "korvo_test_isolate: cannot set up the namespace's loopback: %s\n", std::strerror(errno));
    return 2;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "korvo_test_isolate: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
