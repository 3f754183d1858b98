// Helpers of the participant tests: a forked child in a private network
// namespace (every participant opens real sockets), checks that report from
// the child, the library's open sockets and threads, and participant
// creation on the namespace's loopback interface.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "netns_child.h"

#include <korvodds/factory.h>
#include <korvodds/glog.h>

#include "event.h"
#include "participant.h"
#include "rtps_time.h"
#include "str_cat.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace korvo::test {

// A failed check in the child: print where and why, answer the line.
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                     \
    }                                                                               \
  } while (0)

#define EXPECT_CHILD_OK(rc)                                                  \
  do {                                                                       \
    const int child_rc = (rc);                                               \
    if (child_rc == 77) GTEST_SKIP() << "no private network namespace here"; \
    EXPECT_EQ(child_rc, 0);                                                  \
  } while (0)

// Entries of a /proc directory of this process.
inline size_t count_entries(const char *path) {
  size_t n = 0;
  if (DIR *dir = opendir(path)) {
    while (dirent *e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}
inline size_t open_fds() {
  return count_entries("/proc/self/fd");
}
// The number of this process's threads. ThreadSanitizer starts a background
// thread of its own when it first needs it, so under it the count would move
// for reasons of the tool: there it is not compared.
inline size_t threads() {
#if defined(__SANITIZE_THREAD__)
  return 0;
#else
  return count_entries("/proc/self/task");
#endif
}

// The names of this process's threads.
inline std::set<std::string> thread_names() {
  std::set<std::string> names;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// The UDP ports `ss -uln` lists in this namespace.
inline std::set<int> listening_udp_ports() {
  std::set<int> ports;
  FILE *out = popen("ss -Hunl 2>/dev/null", "r");
  if (out == nullptr) return ports;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local;
    fields >> state >> recv_q >> send_q >> local;
    const size_t colon = local.rfind(':');
    if (colon != std::string::npos) ports.insert(std::atoi(local.c_str() + colon + 1));
  }
  pclose(out);
  return ports;
}

// Leaks so far (ASan builds: LeakSanitizer); false elsewhere.
inline bool leaks_found() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// Create a participant on the loopback interface, with participant id `id`
// when it is not negative.
inline dds_DomainParticipant *create_on_loopback(dds_DomainParticipantFactory *factory, dds_DomainId_t domain,
                                                 int id = -1) {
  dds_StringProperty props[3] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}, {nullptr, nullptr}};
  if (id >= 0) props[1] = {"dcps.participant.participantId", reinterpret_cast<const char *>(uintptr_t(id))};
  return dds_DomainParticipantFactory_create_participant_w_props(factory, domain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr,
                                                                 0, props);
}

// The number of remote participants `p` knows; -1 when it cannot tell.
inline int64_t discovered_participants(dds_DomainParticipant *p) {
  dds_InstanceHandleSeq *peers = dds_InstanceHandleSeq_create(4);
  if (peers == nullptr) return -1;
  const bool ok = dds_DomainParticipant_get_discovered_participants(p, peers) == dds_RETCODE_OK;
  const int64_t n = ok ? int64_t(dds_InstanceHandleSeq_length(peers)) : -1;
  dds_InstanceHandleSeq_delete(peers);
  return n;
}

// Routes the library logger into a file (the child's last logger).
inline std::string log_file_of(const std::function<void()> &body) {
  char path[] = "/tmp/korvo-participant-log-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  glog_config config;
  glog_copy_default_config_file(&config, path);
  config.level = GLOG_LEVEL_VERBOSE;
  config.flush = true;
  glog *capture = glog_create(&config);
  // The participant's threads read the library logger while it is swapped.
  std::atomic_ref<glog *> library_log(KORVODDS_LOG);
  glog *saved = library_log.load();
  if (capture != nullptr) library_log.store(capture);
  body();
  library_log.store(saved);
  // An engine thread that loaded the capture logger just before the swap
  // back (a thread starting up logs its first line whenever it is
  // scheduled) may still be writing to it: it is never destroyed, only kept
  // reachable until the process ends.
  // (A list never destroyed: static destructors run before the leak check.)
  static auto *retired = new std::vector<glog *>;
  if (capture != nullptr) retired->push_back(capture);
  std::stringstream all;
  all << std::ifstream(cat(path, ".0")).rdbuf();
  std::remove(cat(path, ".0").c_str());
  std::remove(path);
  return all.str();
}

// Run `body` on `engine`'s thread (a function-call event with two
// arguments) and wait until it ran. Next-tick callbacks queued by `body`
// run at the end of that pass, before anything posted later.
struct EngineCall {
  std::function<void()> body;
  std::promise<void> done;
};
inline void run_engine_call(void *context, void *) {
  auto *call = static_cast<EngineCall *>(context);
  call->body();
  call->done.set_value();
}
inline bool on_engine(korvo_event *engine, std::function<void()> body) {
  constexpr uint32_t kCallEvent = 0x20000000;
  EngineCall call{std::move(body), {}};
  std::future<void> done = call.done.get_future();
  if (!korvo_event_add2(engine, kCallEvent, 0, reinterpret_cast<uintptr_t>(&run_engine_call),
                        reinterpret_cast<uintptr_t>(&call), nullptr))
    return false;
  done.wait();
  return true;
}

}  // namespace korvo::test
