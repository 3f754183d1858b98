// What an idle participant costs, and how long deleting one takes, as an
// application sees it through the public interface:
//
//   bench_idle [seconds]
//
// creates a participant bound to loopback (with a writer and a reader of one
// topic, so every engine has something to own), lets it sit idle, and prints
// the process's CPU use and thread wake-ups per second over that time, then
// the wall time of deleting the participant. scripts/bench_compare.sh prints
// the same figures for a ddsperf process beside it.
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

// Scheduler switches (voluntary and not) summed over the process's threads:
// each voluntary switch is a thread going to sleep, so their rate is the
// rate of wake-ups.
long long context_switches() {
  long long total = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
  }
  return total;
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  const char *p = text.c_str() + at + 2;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

constexpr const char *kType = "!a{(type=Idle,member=1)i(name=x)";

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  dds_StringProperty props[2] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipant *participant = dds_DomainParticipantFactory_create_participant_w_props(
      factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  if (participant == nullptr) return std::fprintf(stderr, "bench_idle: cannot create a participant\n"), 1;
  dds_TypeSupport *type = dds_TypeSupport_create(kType);
  if (type == nullptr || dds_TypeSupport_register_type(type, participant, "Idle") != dds_RETCODE_OK)
    return std::fprintf(stderr, "bench_idle: cannot register the type\n"), 1;
  dds_TypeSupport_delete(type);
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(participant, "IdleTopic", "Idle", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (topic == nullptr || pub == nullptr || sub == nullptr ||
      dds_Publisher_create_datawriter(pub, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0) == nullptr ||
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic),
                                       &dds_DATAREADER_QOS_DEFAULT, nullptr, 0) == nullptr)
    return std::fprintf(stderr, "bench_idle: cannot create the endpoints\n"), 1;

  // Let start-up (announcements at their first rates) settle first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long switches0 = context_switches();
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const long long switches = context_switches() - switches0;

  const auto d0 = std::chrono::steady_clock::now();
  dds_DomainParticipant_delete_contained_entities(participant);
  dds_DomainParticipantFactory_delete_participant(factory, participant);
  const double deleting = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - d0).count();

  std::printf("idle: %.2f %% of a core, %.0f wake-ups/s; deleting the participant: %.1f ms\n", 100.0 * cpu / wall,
              static_cast<double>(switches) / wall, deleting);
  return 0;
}
