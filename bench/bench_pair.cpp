// Two processes, one publishing and one subscribing, measured the way a
// pub/sub benchmark tool measures them: samples per second and megabits per
// second of payload arriving at the subscriber over a fixed window of a
// continuous RELIABLE KEEP_ALL stream, for 64 B, 1 KiB, 16 KiB and 64 KiB
// samples; and the round trip of a ping answered by an echo process (p50
// and p99). The "local" kind runs publisher and subscriber as endpoints of
// one participant, as the other tool's one-process mode does; "local2" as two
// participants of one process; "soak" is a long paced stream of numbered
// samples checked for loss (scripts/soak.sh).
//
// A plain program that prints one table line per measurement rather than a
// Google Benchmark: a throughput figure here is a rate over a wall-clock
// window seen by another process, not the time of an iteration, and the
// comparison script reads the same columns from this program and from the
// other tool side by side.
//
//   bench_pair [--seconds S] [--sizes 64,1024,...] [--kinds throughput,latency,local,local2,soak]
//              [--window SAMPLES] [--mtu BYTES] [--rate SAMPLES_PER_S]
//
// The publisher's RELIABLE KEEP_ALL history is bounded to --window samples
// (default: about 4 MiB of samples, 64 to 1024 of them): a write blocks while
// that many are unacknowledged, so the publisher cannot run ahead of the
// subscriber (0: unbounded history, which grows for as long as the
// subscriber lags, and the lost datagrams of the overrun turn into repairs).
// Datagrams carry up to --mtu bytes (default 65507, the most loopback UDP
// takes; 0 for the library's default of 1472), so a large sample goes in few
// fragments.
//
// Output, after a header line:
//   KIND BYTES SAMPLES_PER_S MBIT_PER_S RTT_P50_US RTT_P99_US
// (zeros where a column does not apply). Run it inside a private network
// namespace: the participants bind to 127.0.0.1 only.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flow_support.h"

namespace {

using korvo::bench::kDataId;
using korvo::bench::Side;
using korvo::bench::Taker;
using korvo::test::Path;
using Clock = std::chrono::steady_clock;

// Each process in a domain of its own: discovery never finds the peer and
// races the hand-made link (which then fails, the peer already known).
constexpr dds_DomainId_t kDomain = 75;
constexpr dds_DomainId_t kChildDomain = 78;
constexpr double kWarmupSeconds = 1.0;
// The publisher's history bound (--window); 0 for the default bound,
// below 0 for about 4 MiB of samples, between 64 and 1024 of them.
int32_t g_window = -1;

int32_t window_for(uint32_t bytes) {
  if (g_window >= 0) return g_window;
  return int32_t(std::clamp<uint32_t>((4u << 20) / bytes, 64, 1024));
}

struct Result {
  double samples_per_s = 0;
  double mbit_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t received = 0;  // data samples the subscriber took in all
  uint64_t missing = 0;   // gaps in the numbered samples it took
};

void print(const char *kind, uint32_t bytes, const Result &r) {
  std::printf("%-10s %6u %12.0f %10.1f %10.1f %10.1f\n", kind, bytes, r.samples_per_s, r.mbit_per_s, r.p50_us,
              r.p99_us);
  std::fflush(stdout);
}

// Counts the data samples a reader takes, on a thread of its own, until
// stopped; numbered samples (id 0, 1, 2, ...) are checked for gaps.
class Counter {
 public:
  explicit Counter(dds_DataReader *reader)
      : thread_([this, reader] {
          Taker taker(reader);
          int64_t next = 0;
          while (!stop_.load(std::memory_order_relaxed))
            taker.take(dds_Duration_t{0, 100000000}, [&](void *sample) {
              int32_t id;
              std::memcpy(&id, sample, sizeof id);
              if (id >= 0 && id != next) missing_.fetch_add(uint64_t(std::abs(id - next)), std::memory_order_relaxed);
              if (id >= 0) next = int64_t(id) + 1;
              count_.fetch_add(1, std::memory_order_relaxed);
            });
        }) {}
  ~Counter() {
    stop_.store(true);
    thread_.join();
  }
  Counter(const Counter &) = delete;
  Counter &operator=(const Counter &) = delete;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t missing() const { return missing_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> missing_{0};
  std::thread thread_;
};

// Writes data samples on a thread of its own until stopped: back to back,
// or numbered and paced at `rate` samples per second when rate > 0.
class Publisher {
 public:
  Publisher(dds_DataWriter *writer, uint32_t bytes, double rate = 0)
      : thread_([this, writer, bytes, rate] {
          std::vector<uint8_t> sample(bytes, 0x5a);
          std::memcpy(sample.data(), &kDataId, sizeof kDataId);
          const auto start = Clock::now();
          while (!stop_.load(std::memory_order_relaxed)) {
            if (rate > 0) {
              const auto id = int32_t(written_.load(std::memory_order_relaxed));
              std::memcpy(sample.data(), &id, sizeof id);
              std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(double(id) / rate)));
            }
            if (dds_DataWriter_write(writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) failed_ = true;
            written_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Publisher() { stop(); }
  Publisher(const Publisher &) = delete;
  Publisher &operator=(const Publisher &) = delete;
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_; }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> written_{0};
  bool failed_ = false;
  std::thread thread_;
};

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Samples per second a counter sees over `seconds` after the warm-up.
Result rate_over(const Counter &counter, uint32_t bytes, double seconds) {
  sleep_for(kWarmupSeconds);
  const uint64_t first = counter.count();
  const auto start = Clock::now();
  sleep_for(seconds);
  const uint64_t last = counter.count();
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  Result r;
  r.samples_per_s = double(last - first) / span;
  r.mbit_per_s = r.samples_per_s * bytes * 8 / 1e6;
  return r;
}

// Round trips of pings through an echo for `seconds` after a warm-up.
bool ping(Side &side, uint32_t bytes, double seconds, Result &r) {
  std::vector<uint8_t> sample(bytes, 0x5a);
  Taker pongs(side.reader);
  auto round_trip = [&](int32_t id) {
    std::memcpy(sample.data(), &id, sizeof id);
    if (dds_DataWriter_write(side.writer, sample.data(), dds_HANDLE_NIL) != dds_RETCODE_OK) return false;
    bool back = false;
    while (!back)
      if (!pongs.take(10, [&](void *s) { back = back || std::memcmp(s, &id, sizeof id) == 0; })) return false;
    return true;
  };
  int32_t id = 0;
  for (const auto warm = Clock::now(); Clock::now() - warm < std::chrono::duration<double>(kWarmupSeconds);)
    if (!round_trip(id++)) return false;
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  for (const auto start = Clock::now(); Clock::now() - start < std::chrono::duration<double>(seconds);) {
    const auto t0 = Clock::now();
    if (!round_trip(id++)) return false;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (latencies.empty()) return false;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
  r.p50_us = at(0.50);
  r.p99_us = at(0.99);
  return true;
}

// The second process: --pair-child sub|echo BYTES IN OUT. It links its
// reader and writer with the parent's endpoints, sends its own addresses,
// and runs until the parent closes its pipe; a subscriber answers each
// 'm' (measure S seconds) with its rate.
int child(const std::string &mode, uint32_t bytes, int in, int out) {
  Side b(kChildDomain, bytes, false);
  if (!b.ok()) return 1;
  {
    korvo::bench::ProcessLink link(b, in, out, false);
    if (!link.ok()) return 1;
    if (mode == "echo") {
      std::atomic<bool> stop{false};
      std::thread echoing(korvo::bench::echo, b.reader, b.writer, &stop);
      char done = 0;
      (void)read(in, &done, 1);
      stop.store(true);
      echoing.join();
    } else {
      Counter counter(b.reader);
      double seconds = 0;
      while (read(in, &seconds, sizeof seconds) == ssize_t(sizeof seconds)) {
        Result r = rate_over(counter, bytes, seconds);
        r.received = counter.count();
        r.missing = counter.missing();
        if (write(out, &r, sizeof r) != ssize_t(sizeof r)) break;
      }
    }
    b.participant.delete_endpoints();
  }
  return 0;
}

// A child process of this program linked with `a`; the pipes stay open
// while the object lives.
class ChildProcess {
 public:
  ChildProcess(Side &a, const char *mode, uint32_t bytes) : a_(a) {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_[1]);
      close(from_[0]);
      const std::string b = std::to_string(bytes), in = std::to_string(to_[0]), out = std::to_string(from_[1]);
      execl("/proc/self/exe", "bench_pair", "--pair-child", mode, b.c_str(), in.c_str(), out.c_str(), nullptr);
      _exit(127);
    }
    close(to_[0]);
    close(from_[1]);
    to_[0] = from_[1] = -1;
    link_ = std::make_unique<korvo::bench::ProcessLink>(a, from_[0], to_[1], true);
  }
  ~ChildProcess() {
    if (to_[1] >= 0) close(to_[1]);
    // The child's samples stop before its records here go.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    a_.participant.delete_endpoints();
    link_.reset();
    if (from_[0] >= 0) close(from_[0]);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  bool ok() const { return link_ != nullptr && link_->ok(); }
  pid_t pid() const { return pid_; }
  // The subscriber's rate over `seconds`.
  bool measure(double seconds, Result &r) {
    return write(to_[1], &seconds, sizeof seconds) == ssize_t(sizeof seconds) &&
           read(from_[0], &r, sizeof r) == ssize_t(sizeof r);
  }

 private:
  Side &a_;
  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::unique_ptr<korvo::bench::ProcessLink> link_;
};

bool run_throughput(uint32_t bytes, double seconds) {
  Result r;
  bool ok = false;
  {
    Side a(kDomain, bytes, true, window_for(bytes));
    if (!a.ok()) return false;
    ChildProcess sub(a, "sub", bytes);
    if (sub.ok()) {
      Publisher pub(a.writer, bytes);
      ok = sub.measure(seconds, r);
      pub.stop();
      ok = ok && !pub.failed();
    }
  }
  dds_DomainParticipantFactory_shutdown();
  if (ok) print("throughput", bytes, r);
  return ok;
}

// A paced stream of numbered samples for `seconds`, a line per interval
// with the rate and the totals; at the end every written sample must have
// arrived, without gaps. The process ids are printed first so that a script
// can follow the memory of both processes.
bool run_soak(uint32_t bytes, double seconds, double rate) {
  Result r;
  bool ok = false;
  uint64_t written = 0;
  {
    Side a(kDomain, bytes, true, window_for(bytes));
    if (!a.ok()) return false;
    ChildProcess sub(a, "sub", bytes);
    if (sub.ok()) {
      std::printf("soak pids %d %d\n", int(getpid()), int(sub.pid()));
      std::fflush(stdout);
      Publisher pub(a.writer, bytes, rate);
      const auto start = Clock::now();
      ok = true;
      while (ok && std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        ok = sub.measure(10, r);
        std::printf("soak %6.0f s %10.0f samples/s received %llu written %llu missing %llu\n",
                    std::chrono::duration<double>(Clock::now() - start).count(), r.samples_per_s,
                    static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(pub.written()),
                    static_cast<unsigned long long>(r.missing));
        std::fflush(stdout);
      }
      pub.stop();
      written = pub.written();
      const dds_Duration_t limit{60, 0};
      ok = ok && !pub.failed() && dds_DataWriter_wait_for_acknowledgments(a.writer, &limit) == dds_RETCODE_OK &&
           sub.measure(0.5, r);
    }
  }
  dds_DomainParticipantFactory_shutdown();
  const bool complete = ok && r.received == written && r.missing == 0;
  std::printf("soak end: written %llu received %llu missing %llu: %s\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.missing),
              complete ? "nothing lost" : "LOST SAMPLES");
  return complete;
}

bool run_latency(uint32_t bytes, double seconds) {
  Result r;
  bool ok = false;
  {
    Side a(kDomain, bytes, true, window_for(bytes));
    if (!a.ok()) return false;
    ChildProcess echo(a, "echo", bytes);
    ok = echo.ok() && ping(a, bytes, seconds, r);
  }
  dds_DomainParticipantFactory_shutdown();
  if (ok) print("latency", bytes, r);
  return ok;
}

// The one-process stream: the writer's samples counted by a reader of the
// same topic over `seconds`, both already linked.
bool stream_local(dds_DataWriter *writer, dds_DataReader *reader, uint32_t bytes, double seconds, Result &r) {
  Counter counter(reader);
  Publisher pub(writer, bytes);
  r = rate_over(counter, bytes, seconds);
  pub.stop();
  return !pub.failed();
}

// Publisher and subscriber as endpoints of one participant, the way the other
// tool's one-process mode runs them: the participant is linked with itself,
// and its own records are taken by the thread that delivers them.
bool run_local(uint32_t bytes, double seconds) {
  Result r;
  bool ok = false;
  {
    Side a(kDomain, bytes, true, window_for(bytes));
    if (!a.ok()) return false;
    korvo::test::ReaderQos rq{korvo::test::flow_reader_qos()};
    dds_DataReader *reader = a.participant.second_reader(rq.qos, a.participant.topic());
    if (reader != nullptr) {
      korvo::test::Exchange link(a.writer, reader, Path::kInProcess);
      if (link.ok()) ok = stream_local(a.writer, reader, bytes, seconds, r);
    }
    a.participant.delete_endpoints();
  }
  dds_DomainParticipantFactory_shutdown();
  if (ok) print("local", bytes, r);
  return ok;
}

// Publisher and subscriber as two participants of this process.
bool run_local2(uint32_t bytes, double seconds) {
  Result r;
  bool ok = false;
  {
    Side a(kDomain, bytes, true, window_for(bytes));
    Side b(kDomain, bytes, false);
    if (!a.ok() || !b.ok()) return false;
    {
      korvo::test::Exchange link(a.writer, b.reader, Path::kInProcess);
      if (link.ok()) ok = stream_local(a.writer, b.reader, bytes, seconds, r);
      a.participant.delete_endpoints();
      b.participant.delete_endpoints();
    }
  }
  dds_DomainParticipantFactory_shutdown();
  if (ok) print("local2", bytes, r);
  return ok;
}

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "--pair-child") == 0)
    return child(argv[2], uint32_t(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]));
  double seconds = 5;
  double rate = 10000;
  // Loopback carries datagrams of up to 64 KiB: fewer fragments per sample.
  uint32_t mtu = 65507;
  std::vector<std::string> sizes{"64", "1024", "16384", "65536"};
  std::vector<std::string> kinds{"throughput", "latency"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (option == "--sizes") {
      sizes = split(argv[i + 1]);
    } else if (option == "--window") {
      g_window = std::atoi(argv[i + 1]);
    } else if (option == "--mtu") {
      mtu = uint32_t(std::atoi(argv[i + 1]));
    } else if (option == "--rate") {
      rate = std::atof(argv[i + 1]);
    } else if (option == "--kinds") {
      kinds = split(argv[i + 1]);
    } else {
      std::fprintf(
          stderr,
          "usage: bench_pair [--seconds S] [--sizes 64,1024,...] [--kinds throughput,latency,local,local2,soak]\n"
          "                  [--window SAMPLES] [--mtu BYTES] [--rate SAMPLES_PER_S (soak)]\n");
      return 2;
    }
  }
  std::string config;
  if (!korvo::bench::write_bench_config(config, 0, mtu)) return 1;
  std::printf("%-10s %6s %12s %10s %10s %10s\n", "kind", "bytes", "samples/s", "Mbit/s", "rtt_p50_us", "rtt_p99_us");
  int failures = 0;
  for (const auto &kind : kinds) {
    for (const auto &size : sizes) {
      const auto bytes = uint32_t(std::atoi(size.c_str()));
      if (bytes < 8) continue;
      bool ok = false;
      if (kind == "throughput") ok = run_throughput(bytes, seconds);
      if (kind == "latency") ok = run_latency(bytes, seconds);
      if (kind == "local") ok = run_local(bytes, seconds);
      if (kind == "local2") ok = run_local2(bytes, seconds);
      if (kind == "soak") ok = run_soak(bytes, seconds, rate);
      if (!ok) {
        std::fprintf(stderr, "bench_pair: %s %u failed\n", kind.c_str(), bytes);
        ++failures;
      }
    }
  }
  unlink(config.c_str());
  return failures == 0 ? 0 : 1;
}
