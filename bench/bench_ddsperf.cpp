// The benchmark a user would run: Cyclone DDS's ddsperf shape, through the
// public interface of libkorvodds only. Participants find each other through
// SPDP and SEDP with the default configuration; the data topic, its type and
// QoS are ddsperf's (topic "DDSPerfRDataKS", type KeyedSeq, RELIABLE,
// KEEP_ALL with max_samples 10,000), so a publisher here feeds `ddsperf sub`
// and `ddsperf pub` feeds the subscriber here, as a check of the counting.
//
//   bench_ddsperf pub SIZE SECONDS     write as fast as the writer takes them
//   bench_ddsperf sub SECONDS          take in a listener, count per second
//   bench_ddsperf local SIZE SECONDS   pub and sub in one process
//   bench_ddsperf ping SIZE SECONDS    round trips through a pong process
//   bench_ddsperf pong SECONDS         answer pings
//   bench_ddsperf localping SIZE SECONDS  round trips, the pong a second
//                                      participant of this process
//
// SIZE counts the whole sample as ddsperf does: 12 bytes of fixed part (seq,
// key, sequence length) and SIZE - 12 octets of baggage. The subscriber and
// the ping print one line per second and a last line
//   RESULT MODE SIZE SAMPLES_PER_S MBIT_PER_S RTT_P50_US RTT_P99_US
// (the mean over the seconds after the first in which data flowed; zeros
// where a column does not apply); the subscriber also prints the samples
// it never got: the numbers missing from the span of `seq` it took of each
// writer. Run it inside a private network namespace that has only loopback.
// With BENCH_INTERVAL_MS=N in the environment, the subscriber and the
// publisher also print to stderr, every N ms, the samples taken or written
// in that interval ("tick MS COUNT"), to catch a stall. With BENCH_RATE=N
// the publisher writes at most N samples a second (a steady stream below
// saturation), and the publisher and the subscriber
// print the CPU time their process used per sample at the end: a figure
// that moves far less between runs than the rate at saturation. It writes
// in bursts of 256 samples; with BENCH_EVEN=1 as well, one sample at a
// time, each at its own moment (a sensor's stream).
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <korvodds/cdr_sequence.h>

namespace {

using Clock = std::chrono::steady_clock;

// struct KeyedSeq { unsigned long seq; @key unsigned long keyval; sequence<octet> baggage; };
constexpr const char *kKeyedSeqType = "!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()";
constexpr const char *kDataTopic = "DDSPerfRDataKS";
constexpr const char *kPingTopic = "DDSPerfRPingKS";
constexpr const char *kPongTopic = "DDSPerfRPongKS";
constexpr uint32_t kFixedPart = 12;

struct KeyedSeq {
  uint32_t seq;
  uint32_t keyval;
  cdr_sequence *baggage;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Prints the growth of `counter` every BENCH_INTERVAL_MS ms to stderr while
// it lives; nothing without the variable.
class IntervalPrinter {
 public:
  explicit IntervalPrinter(const std::atomic<uint64_t> &counter) {
    const char *value = std::getenv("BENCH_INTERVAL_MS");
    const int ms = value != nullptr ? std::atoi(value) : 0;
    if (ms <= 0) return;
    thread_ = std::thread([this, &counter, ms] {
      const auto start = Clock::now();
      auto tick = start;
      uint64_t last = counter.load();
      while (!stop_.load()) {
        tick += std::chrono::milliseconds(ms);
        std::this_thread::sleep_until(tick);
        const uint64_t now = counter.load();
        std::fprintf(stderr, "tick %.0f %llu\n", seconds_since(start) * 1000.0,
                     static_cast<unsigned long long>(now - last));
        last = now;
      }
    });
  }
  ~IntervalPrinter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  IntervalPrinter(const IntervalPrinter &) = delete;
  IntervalPrinter &operator=(const IntervalPrinter &) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU time (user and system, all threads) the process used so far, in us.
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// BENCH_RATE from the environment, 0 (as fast as it goes) when unset.
uint64_t paced_rate() {
  const char *value = std::getenv("BENCH_RATE");
  return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
}

// How many samples a paced publisher writes between two waits: 256, or 1
// with BENCH_EVEN=1.
uint32_t paced_burst() {
  const char *value = std::getenv("BENCH_EVEN");
  return value != nullptr && std::strcmp(value, "1") == 0 ? 1 : 256;
}

// One participant with the KeyedSeq type registered.
class Participant {
 public:
  Participant() {
    factory_ = dds_DomainParticipantFactory_get_instance();
    if (factory_ == nullptr) return;
    participant_ =
        dds_DomainParticipantFactory_create_participant(factory_, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0);
    if (participant_ == nullptr) return;
    dds_TypeSupport *type = dds_TypeSupport_create(kKeyedSeqType);
    if (type == nullptr) return;
    registered_ = dds_TypeSupport_register_type(type, participant_, "KeyedSeq") == dds_RETCODE_OK;
    dds_TypeSupport_delete(type);
    publisher_ = dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber_ = dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  }
  ~Participant() {
    if (participant_ == nullptr) return;
    dds_DomainParticipant_delete_contained_entities(participant_);
    dds_DomainParticipantFactory_delete_participant(factory_, participant_);
  }
  Participant(const Participant &) = delete;
  Participant &operator=(const Participant &) = delete;

  bool ok() const { return registered_ && publisher_ != nullptr && subscriber_ != nullptr; }

  dds_Topic *topic(const char *name) {
    return dds_DomainParticipant_create_topic(participant_, name, "KeyedSeq", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  }

  // ddsperf's data QoS: RELIABLE, KEEP_ALL bounded at 10,000 samples; ping
  // and pong keep the last one.
  dds_DataWriter *writer(dds_Topic *topic, bool keep_all) {
    dds_DataWriterQos qos;
    if (topic == nullptr || dds_Publisher_get_default_datawriter_qos(publisher_, &qos) != dds_RETCODE_OK)
      return nullptr;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = keep_all ? dds_KEEP_ALL_HISTORY_QOS : dds_KEEP_LAST_HISTORY_QOS;
    qos.history.depth = 1;
    if (keep_all) qos.resource_limits.max_samples = qos.resource_limits.max_samples_per_instance = 10000;
    dds_DataWriter *w = dds_Publisher_create_datawriter(publisher_, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    return w;
  }

  dds_DataReader *reader(dds_Topic *topic, bool keep_all, const dds_DataReaderListener *listener) {
    dds_DataReaderQos qos;
    if (topic == nullptr || dds_Subscriber_get_default_datareader_qos(subscriber_, &qos) != dds_RETCODE_OK)
      return nullptr;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = keep_all ? dds_KEEP_ALL_HISTORY_QOS : dds_KEEP_LAST_HISTORY_QOS;
    qos.history.depth = 1;
    if (keep_all) qos.resource_limits.max_samples = qos.resource_limits.max_samples_per_instance = 10000;
    dds_DataReader *r =
        dds_Subscriber_create_datareader(subscriber_, reinterpret_cast<dds_TopicDescription *>(topic), &qos, listener,
                                         listener != nullptr ? dds_DATA_AVAILABLE_STATUS : 0);
    dds_DataReaderQos_finalize(&qos);
    return r;
  }

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_Publisher *publisher_ = nullptr;
  dds_Subscriber *subscriber_ = nullptr;
  bool registered_ = false;
};

// What the subscriber's listener counts; one reader per process.
struct Counts {
  std::atomic<uint64_t> samples{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> takes{0};  // takes that returned samples
};
Counts g_counts;

// Each writer numbers its samples in `seq`, as ddsperf's publisher does:
// a number between the lowest and the highest seen of a writer that never
// came is a sample lost (a reliable KEEP_ALL stream must lose none). A take
// returns the samples instance by instance, so the numbers come out of
// order when the writer uses several keys: the count is made from the span
// and the number taken, not from gaps between neighbours. Noted on the
// listener's thread, for the first kMostWriters writers seen; read at the
// end from the main thread.
class SequenceSpans {
 public:
  void note(dds_InstanceHandle_t writer, uint32_t seq) {
    Writer *w = find(writer);
    if (w == nullptr) return;
    if (w->taken.load(std::memory_order_relaxed) == 0 || seq < w->low.load(std::memory_order_relaxed))
      w->low.store(seq, std::memory_order_relaxed);
    if (seq > w->high.load(std::memory_order_relaxed)) w->high.store(seq, std::memory_order_relaxed);
    w->taken.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t lost() const {
    uint64_t lost = 0;
    for (size_t i = 0; i < count_.load(); ++i) {
      const uint64_t taken = writers_[i].taken.load(std::memory_order_relaxed);
      const uint64_t span = uint64_t(writers_[i].high.load(std::memory_order_relaxed)) -
                            writers_[i].low.load(std::memory_order_relaxed) + 1;
      if (taken != 0 && span > taken) lost += span - taken;
    }
    return lost;
  }

 private:
  static constexpr size_t kMostWriters = 64;
  struct Writer {
    dds_InstanceHandle_t handle = 0;
    std::atomic<uint32_t> low{0};
    std::atomic<uint32_t> high{0};
    std::atomic<uint64_t> taken{0};
  };
  Writer *find(dds_InstanceHandle_t writer) {
    const size_t n = count_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i)
      if (writers_[i].handle == writer) return &writers_[i];
    if (n == kMostWriters) return nullptr;
    writers_[n].handle = writer;
    count_.store(n + 1, std::memory_order_release);
    return &writers_[n];
  }
  Writer writers_[kMostWriters];
  std::atomic<size_t> count_{0};
};
SequenceSpans g_spans;

// Loaned sequences the listener reuses: nothing is allocated per take.
struct TakeBuffers {
  dds_DataSeq *data = dds_DataSeq_create(0);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
  ~TakeBuffers() {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
  }
};

void count_available(dds_DataReader *reader) {
  static thread_local TakeBuffers buffers;
  while (dds_DataReader_take(reader, buffers.data, buffers.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                             dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
    uint64_t n = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(buffers.data); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(buffers.infos, i));
      if (!info->valid_data) continue;
      const auto *s = static_cast<const KeyedSeq *>(dds_DataSeq_get(buffers.data, i));
      g_spans.note(info->publication_handle, s->seq);
      ++n;
      bytes += kFixedPart + (s->baggage != nullptr ? cdr_sequence_length(s->baggage) : 0);
    }
    dds_DataReader_return_loan(reader, buffers.data, buffers.infos);
    g_counts.samples.fetch_add(n, std::memory_order_relaxed);
    g_counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
    g_counts.takes.fetch_add(1, std::memory_order_relaxed);
  }
}

// Per-second rates while the stream runs; the mean leaves out the first
// second with data (discovery and the start of the stream).
void report_rates(const char *mode, uint32_t size, int seconds) {
  std::vector<double> rates;
  std::vector<double> mbits;
  uint64_t last_samples = 0;
  uint64_t last_bytes = 0;
  bool flowing = false;
  int idle_after = 0;
  const auto start = Clock::now();
  auto tick = start;
  for (int s = 0; s < seconds + 30 && int(rates.size()) < seconds; ++s) {
    tick += std::chrono::seconds(1);
    std::this_thread::sleep_until(tick);
    const uint64_t samples = g_counts.samples.load();
    const uint64_t bytes = g_counts.bytes.load();
    const double rate = double(samples - last_samples);
    const double mbit = double(bytes - last_bytes) * 8.0 / 1e6;
    last_samples = samples;
    last_bytes = bytes;
    std::printf("%s: %.1f s rate %.2f kS/s %.2f Mb/s total %llu\n", mode, seconds_since(start), rate / 1000.0, mbit,
                static_cast<unsigned long long>(samples));
    std::fflush(stdout);
    if (rate == 0) {
      if (flowing && ++idle_after >= 2) break;  // the publisher stopped
      continue;
    }
    if (!flowing) {
      flowing = true;  // leave the first second with data out
      continue;
    }
    rates.push_back(rate);
    mbits.push_back(mbit);
  }
  // The last second may be cut short by the publisher's end.
  if (rates.size() > 2) {
    rates.pop_back();
    mbits.pop_back();
  }
  double rate = 0;
  double mbit = 0;
  for (size_t i = 0; i < rates.size(); ++i) {
    rate += rates[i];
    mbit += mbits[i];
  }
  if (!rates.empty()) {
    rate /= double(rates.size());
    mbit /= double(rates.size());
  }
  // How many samples a take found on average: small takes mean the
  // listener's thread keeps up sample by sample.
  const uint64_t takes = g_counts.takes.load();
  std::printf("%s: %llu takes, %.1f samples per take\n", mode, static_cast<unsigned long long>(takes),
              takes != 0 ? double(g_counts.samples.load()) / double(takes) : 0.0);
  if (std::strcmp(mode, "sub") == 0)
    std::printf("%s: %llu samples lost\n", mode, static_cast<unsigned long long>(g_spans.lost()));
  std::printf("RESULT %s %u %.0f %.1f 0 0\n", mode, size, rate, mbit);
}

bool wait_matched(dds_DataWriter *writer, int seconds) {
  dds_PublicationMatchedStatus matched{};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (dds_DataWriter_get_publication_matched_status(writer, &matched) == dds_RETCODE_OK && matched.current_count > 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes for `seconds` as fast as the writer takes samples: a full history
// blocks the write, which then answers TIMEOUT and is tried again.
void publish(dds_DataWriter *writer, uint32_t size, int seconds) {
  const uint32_t baggage_size = size > kFixedPart ? size - kFixedPart : 0;
  std::vector<uint8_t> octets(baggage_size, 0x5a);
  cdr_sequence *baggage = cdr_sequence_create_from(octets.data(), baggage_size, 1);
  KeyedSeq sample{0, 0, baggage};
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  const uint64_t rate = paced_rate();
  const uint32_t burst = paced_burst();
  const double cpu_begin = process_cpu_us();
  uint32_t n = 0;
  std::atomic<uint64_t> written{0};
  IntervalPrinter printer(written);
  while (true) {
    if (n % burst == 0) {
      if (Clock::now() >= end) break;
      if (rate != 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(uint64_t(n) * 1000000 / rate));
    }
    sample.seq = n;
    const dds_ReturnCode_t rc = dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL);
    if (rc == dds_RETCODE_OK) {
      ++n;
      written.store(n, std::memory_order_relaxed);
    } else if (rc != dds_RETCODE_TIMEOUT) {
      std::fprintf(stderr, "bench_ddsperf: write answered %d\n", int(rc));
      break;
    }
  }
  cdr_sequence_delete(baggage);
  dds_PublicationMatchedStatus matched{};
  (void)dds_DataWriter_get_publication_matched_status(writer, &matched);
  std::printf("pub: %u samples written; %d readers matched, %d in all\n", n, matched.current_count,
              matched.total_count);
  if (rate != 0 && n != 0) std::printf("pub: %.2f us CPU per sample\n", (process_cpu_us() - cpu_begin) / n);
}

int run_pub(uint32_t size, int seconds) {
  Participant p;
  if (!p.ok()) return std::fprintf(stderr, "bench_ddsperf: no participant\n"), 1;
  dds_DataWriter *writer = p.writer(p.topic(kDataTopic), true);
  if (writer == nullptr || !wait_matched(writer, 30)) return std::fprintf(stderr, "bench_ddsperf: no reader\n"), 1;
  // The reader learns of the writer a moment after the writer matched.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  publish(writer, size, seconds);
  return 0;
}

int run_sub(int seconds) {
  Participant p;
  if (!p.ok()) return std::fprintf(stderr, "bench_ddsperf: no participant\n"), 1;
  dds_DataReaderListener listener{};
  listener.on_data_available = count_available;
  if (p.reader(p.topic(kDataTopic), true, &listener) == nullptr)
    return std::fprintf(stderr, "bench_ddsperf: no reader\n"), 1;
  IntervalPrinter printer(g_counts.samples);
  const double cpu_begin = process_cpu_us();
  report_rates("sub", 0, seconds);
  const uint64_t samples = g_counts.samples.load();
  if (paced_rate() != 0 && samples != 0)
    std::printf("sub: %.2f us CPU per sample\n", (process_cpu_us() - cpu_begin) / double(samples));
  return 0;
}

// Publisher and subscriber in one participant, as ddsperf -L runs them: a
// participant's own writer and reader match.
int run_local(uint32_t size, int seconds) {
  Participant p;
  if (!p.ok()) return std::fprintf(stderr, "bench_ddsperf: no participant\n"), 1;
  dds_DataReaderListener listener{};
  listener.on_data_available = count_available;
  dds_Topic *topic = p.topic(kDataTopic);
  dds_DataWriter *writer = p.writer(topic, true);
  if (writer == nullptr || p.reader(topic, true, &listener) == nullptr)
    return std::fprintf(stderr, "bench_ddsperf: no endpoints\n"), 1;
  if (!wait_matched(writer, 30)) return std::fprintf(stderr, "bench_ddsperf: the reader did not match\n"), 1;
  std::thread reporter([&] { report_rates("local", size, seconds); });
  publish(writer, size, seconds + 2);
  reporter.join();
  return 0;
}

// Round trips: the ping writes one sample and waits for its echo.
int run_ping(uint32_t size, int seconds) {
  Participant p;
  if (!p.ok()) return std::fprintf(stderr, "bench_ddsperf: no participant\n"), 1;
  dds_DataWriter *writer = p.writer(p.topic(kPingTopic), false);
  dds_DataReader *reader = p.reader(p.topic(kPongTopic), false, nullptr);
  if (writer == nullptr || reader == nullptr || !wait_matched(writer, 30))
    return std::fprintf(stderr, "bench_ddsperf: no pong\n"), 1;
  dds_SubscriptionMatchedStatus matched{};
  for (int i = 0; i < 3000 && matched.current_count == 0; ++i) {
    dds_DataReader_get_subscription_matched_status(reader, &matched);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dds_ReadCondition *cond =
      dds_DataReader_create_readcondition(reader, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  dds_WaitSet *ws = dds_WaitSet_create();
  dds_WaitSet_attach_condition(ws, reinterpret_cast<dds_Condition *>(cond));
  dds_ConditionSeq *active = dds_ConditionSeq_create(1);
  dds_DataSeq *data = dds_DataSeq_create(0);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
  const uint32_t baggage_size = size > kFixedPart ? size - kFixedPart : 0;
  std::vector<uint8_t> octets(baggage_size, 0x5a);
  cdr_sequence *baggage = cdr_sequence_create_from(octets.data(), baggage_size, 1);
  KeyedSeq sample{0, 0, baggage};
  std::vector<double> rtts;
  rtts.reserve(1 << 20);
  const auto start = Clock::now();
  const dds_Duration_t patience{1, 0};
  int lost = 0;
  for (uint32_t n = 0; seconds_since(start) < seconds && lost < 10; ++n) {
    sample.seq = n;
    const auto sent = Clock::now();
    if (dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) != dds_RETCODE_OK) break;
    bool answered = false;
    while (!answered) {
      if (dds_WaitSet_wait(ws, active, &patience) != dds_RETCODE_OK) break;
      while (dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                 dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
        for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
          const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
          if (info->valid_data && static_cast<const KeyedSeq *>(dds_DataSeq_get(data, i))->seq == n) answered = true;
        }
        dds_DataReader_return_loan(reader, data, infos);
      }
    }
    if (!answered) {
      ++lost;
      continue;
    }
    // The first second warms the path up.
    if (seconds_since(start) > 1.0)
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  cdr_sequence_delete(baggage);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  dds_ConditionSeq_delete(active);
  dds_WaitSet_detach_condition(ws, reinterpret_cast<dds_Condition *>(cond));
  dds_WaitSet_delete(ws);
  dds_DataReader_delete_readcondition(reader, cond);
  if (rtts.empty()) return std::fprintf(stderr, "bench_ddsperf: no round trip\n"), 1;
  std::sort(rtts.begin(), rtts.end());
  // The round trip below which the given share of them fell, per thousand.
  auto at = [&rtts](size_t per_mille) { return rtts[std::min(rtts.size() - 1, rtts.size() * per_mille / 1000)]; };
  std::printf("ping: %zu round trips, %d unanswered\n", rtts.size(), lost);
  std::printf("ping: p50 %.1f p90 %.1f p95 %.1f p99 %.1f p99.9 %.1f us\n", at(500), at(900), at(950), at(990), at(999));
  std::printf("RESULT ping %u 0 0 %.1f %.1f\n", size, at(500), at(990));
  return 0;
}

// The pong echoes every ping from its listener.
dds_DataWriter *g_pong_writer = nullptr;

void echo(dds_DataReader *reader) {
  static thread_local TakeBuffers buffers;
  while (dds_DataReader_take(reader, buffers.data, buffers.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                             dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(buffers.data); ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(buffers.infos, i));
      if (info->valid_data) (void)dds_DataWriter_write(g_pong_writer, dds_DataSeq_get(buffers.data, i), dds_HANDLE_NIL);
    }
    dds_DataReader_return_loan(reader, buffers.data, buffers.infos);
  }
}

bool start_pong(Participant &p) {
  if (!p.ok()) return false;
  g_pong_writer = p.writer(p.topic(kPongTopic), false);
  dds_DataReaderListener listener{};
  listener.on_data_available = echo;
  return g_pong_writer != nullptr && p.reader(p.topic(kPingTopic), false, &listener) != nullptr;
}

int run_pong(int seconds) {
  Participant p;
  if (!start_pong(p)) return std::fprintf(stderr, "bench_ddsperf: no pong endpoints\n"), 1;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

// Round trips between two participants of this process.
int run_local_ping(uint32_t size, int seconds) {
  Participant p;
  if (!start_pong(p)) return std::fprintf(stderr, "bench_ddsperf: no pong endpoints\n"), 1;
  return run_ping(size, seconds);
}

uint32_t parse_size(const char *text) {
  const long v = std::atol(text);
  return v < long(kFixedPart) ? kFixedPart : uint32_t(v);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pub" && argc == 4) return run_pub(parse_size(argv[2]), std::atoi(argv[3]));
  if (mode == "sub" && argc == 3) return run_sub(std::atoi(argv[2]));
  if (mode == "local" && argc == 4) return run_local(parse_size(argv[2]), std::atoi(argv[3]));
  if (mode == "ping" && argc == 4) return run_ping(parse_size(argv[2]), std::atoi(argv[3]));
  if (mode == "pong" && argc == 3) return run_pong(std::atoi(argv[2]));
  if (mode == "localping" && argc == 4) return run_local_ping(parse_size(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: bench_ddsperf pub SIZE SECONDS | sub SECONDS | local SIZE SECONDS | ping SIZE SECONDS | "
               "pong SECONDS | localping SIZE SECONDS\n");
  return 2;
}
