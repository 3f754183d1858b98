// What creating and deleting participants costs, and how long two processes
// take to find each other, as an application times them through the public
// interface at the default configuration:
//
//   bench_create [RUNS]            per run, in a fresh process: starting the
//                                  factory, creating the first participant,
//                                  a second one, a topic with a writer and a
//                                  reader, and deleting both participants
//   bench_create discover [RUNS]   per run, two fresh processes: one holds a
//                                  participant with a writer; the other is
//                                  started once the first is up and creates a
//                                  participant with a reader of the topic.
//                                  Timed from the second one's creation until
//                                  the writer and the reader have both matched
//                                  ("late"); and with both started together
//                                  ("together")
//
// Every figure is the median over the runs, in milliseconds, with the
// smallest and largest beside it. A run is a forked process, so each one
// creates the first participant of its process. Run it in a private network
// namespace (in-netns) pinned to a few cores.
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kType = "!a{(type=Create,member=1)i(name=x)";
constexpr const char *kTopic = "CreateTopic";
constexpr double kTimeout = 20.0;  // seconds a discovery may take before the run counts as failed

// CPU time of the whole process (every thread), in ms.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Steady-clock time in ms, comparable between the processes of one machine.
double now_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

dds_DomainParticipant *create_participant() {
  return dds_DomainParticipantFactory_create_participant(dds_DomainParticipantFactory_get_instance(), 0,
                                                         &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
}

dds_Topic *create_topic(dds_DomainParticipant *participant) {
  dds_TypeSupport *type = dds_TypeSupport_create(kType);
  if (type == nullptr || dds_TypeSupport_register_type(type, participant, "Create") != dds_RETCODE_OK) return nullptr;
  dds_TypeSupport_delete(type);
  return dds_DomainParticipant_create_topic(participant, kTopic, "Create", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
}

dds_DataWriter *create_writer(dds_DomainParticipant *participant, dds_Topic *topic) {
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  return pub != nullptr ? dds_Publisher_create_datawriter(pub, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0)
                        : nullptr;
}

dds_DataReader *create_reader(dds_DomainParticipant *participant, dds_Topic *topic) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  return sub != nullptr ? dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic),
                                                           &dds_DATAREADER_QOS_DEFAULT, nullptr, 0)
                        : nullptr;
}

void destroy(dds_DomainParticipant *participant) {
  dds_DomainParticipant_delete_contained_entities(participant);
  dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), participant);
}

// Runs `body` in a forked process and reads the figures it writes back.
template <typename Body>
std::vector<double> in_child(std::size_t count, Body &&body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<double> figures = body();
    figures.resize(count, -1);
    const ssize_t n = write(fds[1], figures.data(), count * sizeof(double));
    std::fflush(stdout);
    _exit(n == ssize_t(count * sizeof(double)) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<double> figures(count, -1);
  if (pid < 0 || read(fds[0], figures.data(), count * sizeof(double)) != ssize_t(count * sizeof(double)))
    figures.assign(count, -1);
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return figures;
}

// Factory start and first participant (each wall and process CPU time),
// second participant, topic + writer + reader, deleting the second and the first
// participant.
std::vector<double> creation_run() {
  std::vector<double> t;
  auto c0 = Clock::now();
  double cpu0 = cpu_ms();
  dds_DomainParticipantFactory_get_instance();
  t.push_back(ms_since(c0));
  t.push_back(cpu_ms() - cpu0);
  c0 = Clock::now();
  cpu0 = cpu_ms();
  dds_DomainParticipant *first = create_participant();
  t.push_back(ms_since(c0));
  t.push_back(cpu_ms() - cpu0);
  c0 = Clock::now();
  dds_DomainParticipant *second = create_participant();
  t.push_back(ms_since(c0));
  if (first == nullptr || second == nullptr) return {};
  c0 = Clock::now();
  dds_Topic *topic = create_topic(first);
  if (topic == nullptr || create_writer(first, topic) == nullptr || create_reader(first, topic) == nullptr) return {};
  t.push_back(ms_since(c0));
  c0 = Clock::now();
  destroy(second);
  t.push_back(ms_since(c0));
  c0 = Clock::now();
  destroy(first);
  t.push_back(ms_since(c0));
  return t;
}

bool wait_matched(dds_DataWriter *writer, dds_DataReader *reader) {
  const auto until = Clock::now() + std::chrono::duration<double>(kTimeout);
  while (Clock::now() < until) {
    if (writer != nullptr) {
      dds_PublicationMatchedStatus status{};
      if (dds_DataWriter_get_publication_matched_status(writer, &status) == dds_RETCODE_OK && status.current_count > 0)
        return true;
    } else {
      dds_SubscriptionMatchedStatus status{};
      if (dds_DataReader_get_subscription_matched_status(reader, &status) == dds_RETCODE_OK && status.current_count > 0)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// One side of a discovery run: waits for `go` to be readable, creates its
// participant and endpoint, writes `ready` once created, and answers the
// start, match and endpoint creation times (steady clock, ms; -1 on failure).
std::vector<double> discovery_side(bool writing, int go, int ready) {
  char byte = 0;
  if (read(go, &byte, 1) != 1) return {};
  const double start = now_ms();
  dds_DomainParticipant *participant = create_participant();
  dds_Topic *topic = participant != nullptr ? create_topic(participant) : nullptr;
  if (topic == nullptr) return {};
  dds_DataWriter *writer = writing ? create_writer(participant, topic) : nullptr;
  dds_DataReader *reader = writing ? nullptr : create_reader(participant, topic);
  if (writer == nullptr && reader == nullptr) return {};
  const double created = now_ms();
  if (write(ready, &byte, 1) != 1) return {};
  if (!wait_matched(writer, reader)) return {};
  const double matched = now_ms();
  // Held until the peer has matched too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  destroy(participant);
  return {start, matched, created};
}

// Time from the start of the later creation (the reader's; the earlier one
// is the writer's) or of the first one (`together`) until both sides matched,
// and the part of it after both endpoints existed.
std::pair<double, double> discovery_run(bool together) {
  int go[2][2], ready[2];
  if (pipe(go[0]) != 0 || pipe(go[1]) != 0 || pipe(ready) != 0) return {-1, -1};
  std::vector<double> side[2];
  std::thread runners[2];
  for (int i = 0; i < 2; ++i)
    runners[i] =
        std::thread([&, i] { side[i] = in_child(3, [&] { return discovery_side(i == 0, go[i][0], ready[1]); }); });
  char byte = 0;
  bool ok = write(go[0][1], &byte, 1) == 1;
  // The later side is let go once the first one has its endpoint.
  if (ok && !together) ok = read(ready[0], &byte, 1) == 1;
  if (ok) ok = write(go[1][1], &byte, 1) == 1;
  if (!ok)
    for (int i = 0; i < 2; ++i) close(go[i][1]);  // a side still waiting gives up
  for (auto &r : runners) r.join();
  for (int fd : {go[0][0], go[1][0], ready[0], ready[1]}) close(fd);
  if (ok)
    for (int i = 0; i < 2; ++i) close(go[i][1]);
  if (!ok || side[0][0] < 0 || side[1][0] < 0) return {-1, -1};
  const double start = together ? std::min(side[0][0], side[1][0]) : side[1][0];
  const double matched = std::max(side[0][1], side[1][1]);
  return {matched - start, matched - std::max(side[0][2], side[1][2])};
}

void print_row(const char *name, std::vector<double> values) {
  std::erase_if(values, [](double v) { return v < 0; });
  if (values.empty()) {
    std::printf("%-34s failed\n", name);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%-34s %8.2f ms  (min %.2f, max %.2f, %zu runs)\n", name, values[values.size() / 2], values.front(),
              values.back(), values.size());
}

}  // namespace

int main(int argc, char **argv) {
  const bool discover = argc > 1 && std::strcmp(argv[1], "discover") == 0;
  const int runs = std::max(1, argc > (discover ? 2 : 1) ? std::atoi(argv[discover ? 2 : 1]) : 9);
  if (discover) {
    std::vector<double> late, together, late_match, together_match;
    for (int i = 0; i < runs; ++i) {
      const auto [l, lm] = discovery_run(false);
      const auto [t, tm] = discovery_run(true);
      late.push_back(l);
      late_match.push_back(lm);
      together.push_back(t);
      together_match.push_back(tm);
    }
    print_row("discovery, second process later", late);
    print_row("  of it after both endpoints exist", late_match);
    print_row("discovery, both started together", together);
    print_row("  of it after both endpoints exist", together_match);
    return 0;
  }
  static const char *const kNames[] = {"factory start (get_instance)",
                                       "factory start, CPU",
                                       "first participant",
                                       "first participant, CPU (all threads)",
                                       "second participant",
                                       "topic + writer + reader",
                                       "deleting the second",
                                       "deleting the first"};
  constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
  std::vector<std::vector<double>> columns(kCount);
  for (int i = 0; i < runs; ++i) {
    const std::vector<double> run = in_child(kCount, creation_run);
    for (std::size_t k = 0; k < kCount; ++k) columns[k].push_back(run[k]);
  }
  for (std::size_t k = 0; k < kCount; ++k) print_row(kNames[k], columns[k]);
  return 0;
}
