// What an idle participant costs, and how long deleting one takes, as an
// application sees it through the public interface:
//
//   bench_idle [SECONDS] [endpoints]   a participant at the default
//                                      configuration (with "endpoints": also a
//                                      writer and a reader of one topic)
//   bench_idle watch PID [SECONDS]     the same figures for another process,
//                                      e.g. an idle `ddsperf sub`
//
// It lets the participant sit idle, then prints the CPU time used (user plus
// system), the voluntary context switches per second of every thread, named,
// and their sum (a voluntary switch is a thread going to sleep, so the rate
// is the rate of wake-ups), and last the wall time of deleting the
// participant. Run it in a private network namespace (in-netns).
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadCount {
  std::string name;
  long long voluntary = 0;
  double cpu = 0;  // seconds, user plus system
};

std::string first_line(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// User plus system CPU time of a process or thread (its /proc directory), in seconds.
double cpu_seconds_of(const std::string &proc) {
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  const std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(text.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary switches and CPU time of every thread of `proc` (/proc/self or /proc/PID), by thread id.
std::map<std::string, ThreadCount> thread_counts(const std::string &proc) {
  std::map<std::string, ThreadCount> counts;
  std::error_code error;
  for (const auto &task : std::filesystem::directory_iterator(proc + "/task", error)) {
    ThreadCount count;
    count.name = first_line(task.path() / "comm");
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        count.voluntary = std::atoll(line.c_str() + line.find(':') + 1);
    }
    count.cpu = cpu_seconds_of(task.path().string());
    counts[task.path().filename().string()] = count;
  }
  return counts;
}

// This process's CPU time, finer than the clock ticks of /proc.
double cpu_seconds_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Watches `proc` for `seconds` and prints the figures; `self` measures this process.
void measure(const std::string &proc, int seconds, bool self) {
  const auto cpu = [&] { return self ? cpu_seconds_self() : cpu_seconds_of(proc); };
  const auto before = thread_counts(proc);
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double used = cpu() - cpu0;
  const auto after = thread_counts(proc);

  struct Row {
    std::string name;
    double rate;
    double cpu_ms;
  };
  std::vector<Row> rows;
  double total = 0;
  for (const auto &[tid, count] : after) {
    const auto was = before.find(tid);
    const long long switches = count.voluntary - (was != before.end() ? was->second.voluntary : 0);
    const double cpu_ms = 1000.0 * (count.cpu - (was != before.end() ? was->second.cpu : 0));
    const double rate = static_cast<double>(switches) / wall;
    // The measuring thread's own sleep is not the participant's.
    if (self && std::to_string(gettid()) == tid) continue;
    rows.push_back({count.name, rate, cpu_ms});
    total += rate;
  }
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.rate > b.rate; });
  for (const Row &row : rows)
    std::printf("  thread %-16s %8.1f wake-ups/s %8.0f ms CPU\n", row.name.c_str(), row.rate, row.cpu_ms);
  std::printf("idle: %.3f %% of a core (%.1f ms CPU in %.1f s), %.1f wake-ups/s over %zu threads\n",
              100.0 * used / wall, 1000.0 * used, wall, total, rows.size());
}

constexpr const char *kType = "!a{(type=Idle,member=1)i(name=x)";

bool add_endpoints(dds_DomainParticipant *participant) {
  dds_TypeSupport *type = dds_TypeSupport_create(kType);
  if (type == nullptr || dds_TypeSupport_register_type(type, participant, "Idle") != dds_RETCODE_OK) return false;
  dds_TypeSupport_delete(type);
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(participant, "IdleTopic", "Idle", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  return topic != nullptr && pub != nullptr && sub != nullptr &&
         dds_Publisher_create_datawriter(pub, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0) != nullptr &&
         dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic),
                                          &dds_DATAREADER_QOS_DEFAULT, nullptr, 0) != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::strcmp(argv[1], "watch") == 0) {
    const std::string proc = std::string("/proc/") + argv[2];
    if (!std::filesystem::exists(proc)) return std::fprintf(stderr, "bench_idle: no process %s\n", argv[2]), 1;
    measure(proc, argc > 3 ? std::atoi(argv[3]) : 10, false);
    return 0;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const bool endpoints = argc > 2 && std::strcmp(argv[2], "endpoints") == 0;

  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  const auto c0 = Clock::now();
  dds_DomainParticipant *participant =
      dds_DomainParticipantFactory_create_participant(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
  if (participant == nullptr) return std::fprintf(stderr, "bench_idle: cannot create a participant\n"), 1;
  const double creating = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
  if (endpoints && !add_endpoints(participant))
    return std::fprintf(stderr, "bench_idle: cannot create the endpoints\n"), 1;

  // Let start-up (announcements at their first rates) settle first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("one participant%s, default configuration, idle %d s:\n", endpoints ? " with a writer and a reader" : "",
              seconds);
  measure("/proc/self", seconds, true);

  const auto d0 = Clock::now();
  dds_DomainParticipant_delete_contained_entities(participant);
  dds_DomainParticipantFactory_delete_participant(factory, participant);
  const double deleting = std::chrono::duration<double, std::milli>(Clock::now() - d0).count();
  std::printf("creating the participant: %.1f ms; deleting it: %.1f ms\n", creating, deleting);
  return 0;
}
