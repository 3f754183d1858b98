// Whether a RELIABLE KEEP_ALL stream between two processes delivers every
// sample, once and in order, under load: a writer writes numbered samples as
// fast as its history lets it, a reader counts what it takes and checks that
// each key's numbers follow one another without a hole.
//
// The sample is ddsperf's keyed type on ddsperf's keyed data topic, so that
// either side can face ddsperf itself. Everything goes through the public
// interface of the library with full discovery and the default configuration;
// only the QoS of the two endpoints is set (RELIABLE, KEEP_ALL, and resource
// limits when asked for). Participants bind to 127.0.0.1: run it inside a
// private network namespace.
//
//   stream_integrity [--role pub|sub|both] [--size BYTES] [--count N]
//                    [--max-samples N] [--domain D] [--idle SECONDS]
//                    [--any-start] [--key K] [--pause-every N]
//                    [--reader-max-samples N]
//
//   --size         serialized payload of a sample as ddsperf counts it:
//                  12 bytes of numbers and key, the rest baggage (default 64)
//   --count        samples the writer writes and the reader waits for
//                  (default 1,000,000)
//   --max-samples  the writer's resource_limits.max_samples and
//                  max_samples_per_instance (default: both as the default
//                  QoS has them)
//   --idle         the reader gives up after this long without a sample
//                  (default 20 s); the writer gives up on a write blocked
//                  that long, and on waiting for acknowledgments
//   --any-start    the reader takes the first number of each key as its
//                  start instead of 0 (a ddsperf writer that began earlier)
//   --pause-every  the reader sleeps 1 ms after every N samples it takes:
//                  a reader slower than the writer
//   --reader-max-samples  the reader's resource_limits.max_samples and
//                  max_samples_per_instance (default: as the default QoS has
//                  them): with --pause-every, a cache that fills up and
//                  refuses samples until the reader takes some
//
// The writer retries a write that answers TIMEOUT (a full history for longer
// than max_blocking_time), counts those and tells how long the first stalls
// lasted. The reader prints received, gaps (numbers skipped), duplicates
// (numbers at or below one already seen) and the rate, and answers 1 on any
// gap, duplicate or shortfall. "both" forks the reader and runs the writer.
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "interop/ddsperf_types.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string role = "both";
  uint32_t size = 64;
  uint64_t count = 1000000;
  int32_t max_samples = 0;  // 0: as the default QoS has it
  int domain = 0;
  int idle_s = 20;
  bool any_start = false;
  uint32_t key = 0;
  uint64_t pause_every = 0;        // 0: the reader never pauses
  int32_t reader_max_samples = 0;  // 0: as the default QoS has it
};

// ddsperf counts the sample's two numbers, the baggage's length and the
// baggage as its size.
constexpr uint32_t kFixedBytes = 12;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_ms(int ms) {
  const dds_Duration_t d = {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  dds_Time_sleep(&d);
}

// The participant on loopback, the keyed type and ddsperf's topic; the
// destructor deletes everything.
class Session {
 public:
  explicit Session(int domain) {
    factory_ = dds_DomainParticipantFactory_get_instance();
    if (factory_ == nullptr) return;
    dds_StringProperty props[2] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant_ = dds_DomainParticipantFactory_create_participant_w_props(
        factory_, dds_DomainId_t(domain), &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    if (participant_ == nullptr) return;
    dds_TypeSupport *type = dds_TypeSupport_create(kKeyedSeqType);
    if (type == nullptr) return;
    const bool registered = dds_TypeSupport_register_type(type, participant_, "KeyedSeq") == dds_RETCODE_OK;
    dds_TypeSupport_delete(type);
    if (!registered) return;
    topic_ = dds_DomainParticipant_create_topic(participant_, "DDSPerfRDataKS", "KeyedSeq", &dds_TOPIC_QOS_DEFAULT,
                                                nullptr, 0);
  }
  ~Session() {
    if (participant_ == nullptr) return;
    dds_DomainParticipant_delete_contained_entities(participant_);
    dds_DomainParticipantFactory_delete_participant(factory_, participant_);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  bool ok() const { return topic_ != nullptr; }

  dds_DataReader *create_reader(int32_t max_samples) {
    dds_Subscriber *sub =
        dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    dds_DataReaderQos qos;
    if (sub == nullptr || dds_Subscriber_get_default_datareader_qos(sub, &qos) != dds_RETCODE_OK) return nullptr;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    if (max_samples > 0) {
      qos.resource_limits.max_samples = max_samples;
      qos.resource_limits.max_samples_per_instance = max_samples;
    }
    dds_DataReader *reader =
        dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic_), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    return reader;
  }

  dds_DataWriter *create_writer(int32_t max_samples) {
    dds_Publisher *pub = dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_DataWriterQos qos;
    if (pub == nullptr || dds_Publisher_get_default_datawriter_qos(pub, &qos) != dds_RETCODE_OK) return nullptr;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    if (max_samples > 0) {
      // The stream is one instance: its bound is the history's.
      qos.resource_limits.max_samples = max_samples;
      qos.resource_limits.max_samples_per_instance = max_samples;
    }
    dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, topic_, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    return writer;
  }

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_Topic *topic_ = nullptr;
};

// Per key: the number expected next.
struct KeyState {
  uint64_t next = 0;
  bool started = false;
};

struct Tally {
  uint64_t received = 0;
  uint64_t gaps = 0;        // numbers skipped
  uint64_t gap_runs = 0;    // holes, however wide
  uint64_t duplicates = 0;  // numbers at or below one already taken
  uint64_t bad_size = 0;    // baggage of another length than expected
  int reported = 0;         // holes described on stderr so far
};

int subscribe(const Options &o) {
  Session s(o.domain);
  if (!s.ok()) return std::fprintf(stderr, "sub: cannot create the participant or topic\n"), 1;
  dds_DataReader *reader = s.create_reader(o.reader_max_samples);
  if (reader == nullptr) return std::fprintf(stderr, "sub: cannot create the reader\n"), 1;
  dds_ReadCondition *unread =
      dds_DataReader_create_readcondition(reader, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  dds_WaitSet *waitset = dds_WaitSet_create();
  dds_WaitSet_attach_condition(waitset, reinterpret_cast<dds_Condition *>(unread));
  dds_ConditionSeq *active = dds_ConditionSeq_create(1);
  constexpr int32_t kBatch = 256;
  dds_DataSeq *data = dds_DataSeq_create(kBatch);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(kBatch);
  std::printf("sub: waiting for %llu samples of %u bytes\n", static_cast<unsigned long long>(o.count), o.size);
  std::fflush(stdout);

  const long baggage = o.size > kFixedBytes ? long(o.size - kFixedBytes) : 0;
  std::unordered_map<uint32_t, KeyState> keys;
  Tally t;
  Clock::time_point first{}, last{}, progress = Clock::now();
  Clock::time_point idle_since = Clock::now();
  uint64_t last_progress_count = 0;
  while (t.received < o.count) {
    const dds_Duration_t wait{0, 200000000};
    const dds_ReturnCode_t rc = dds_WaitSet_wait(waitset, active, &wait);
    if (rc != dds_RETCODE_OK && rc != dds_RETCODE_TIMEOUT) {
      std::fprintf(stderr, "sub: wait failed (%d)\n", int(rc));
      break;
    }
    bool any = false;
    while (t.received < o.count && dds_DataReader_take(reader, data, infos, kBatch, dds_ANY_SAMPLE_STATE,
                                                       dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
        const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
        if (!info->valid_data) continue;
        const auto *sample = static_cast<const KeyedSeq *>(dds_DataSeq_get(data, i));
        const long length = sample->baggage == nullptr ? 0 : long(cdr_sequence_length(sample->baggage));
        if (length != baggage) ++t.bad_size;
        KeyState &k = keys[sample->keyval];
        if (!k.started) {
          k.started = true;
          k.next = o.any_start ? sample->seq : 0;
        }
        // ddsperf's numbers wrap at 2^32; ours never get there.
        const uint64_t seq = sample->seq;
        if (seq == k.next) {
          k.next = seq + 1;
        } else if (seq > k.next) {
          if (t.reported < 10) {
            std::fprintf(stderr, "sub: key %u: %llu samples missing before seq %llu (after %llu taken)\n",
                         sample->keyval, static_cast<unsigned long long>(seq - k.next),
                         static_cast<unsigned long long>(seq), static_cast<unsigned long long>(t.received));
            ++t.reported;
          }
          t.gaps += seq - k.next;
          ++t.gap_runs;
          k.next = seq + 1;
        } else {
          ++t.duplicates;
        }
        if (t.received == 0) first = Clock::now();
        ++t.received;
        any = true;
        if (o.pause_every != 0 && t.received % o.pause_every == 0) sleep_ms(1);
      }
      dds_DataReader_return_loan(reader, data, infos);
    }
    const auto now = Clock::now();
    if (any) {
      last = now;
      idle_since = now;
    } else if (seconds_since(idle_since) >= o.idle_s) {
      std::fprintf(stderr, "sub: nothing for %d s, giving up\n", o.idle_s);
      break;
    }
    if (now - progress >= std::chrono::seconds(5)) {
      const double span = std::chrono::duration<double>(now - progress).count();
      std::fprintf(stderr, "sub: %llu received, %llu gaps, %.0f samples/s\n",
                   static_cast<unsigned long long>(t.received), static_cast<unsigned long long>(t.gaps),
                   double(t.received - last_progress_count) / span);
      progress = now;
      last_progress_count = t.received;
    }
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  dds_ConditionSeq_delete(active);
  dds_WaitSet_detach_condition(waitset, reinterpret_cast<dds_Condition *>(unread));
  dds_WaitSet_delete(waitset);
  dds_DataReader_delete_readcondition(reader, unread);

  const double span = t.received > 1 ? std::chrono::duration<double>(last - first).count() : 0;
  const double rate = span > 0 ? double(t.received - 1) / span : 0;
  std::printf(
      "sub: received %llu of %llu, gaps %llu (in %llu holes), duplicates %llu, bad size %llu, "
      "%.0f samples/s, %.1f Mbit/s\n",
      static_cast<unsigned long long>(t.received), static_cast<unsigned long long>(o.count),
      static_cast<unsigned long long>(t.gaps), static_cast<unsigned long long>(t.gap_runs),
      static_cast<unsigned long long>(t.duplicates), static_cast<unsigned long long>(t.bad_size), rate,
      rate * o.size * 8 / 1e6);
  std::fflush(stdout);
  // A peer that goes on writing may hand over a few past the count in the last batch.
  return t.received >= o.count && t.gaps == 0 && t.duplicates == 0 && t.bad_size == 0 ? 0 : 1;
}

int publish(const Options &o) {
  Session s(o.domain);
  if (!s.ok()) return std::fprintf(stderr, "pub: cannot create the participant or topic\n"), 1;
  dds_DataWriter *writer = s.create_writer(o.max_samples);
  if (writer == nullptr) return std::fprintf(stderr, "pub: cannot create the writer\n"), 1;
  dds_PublicationMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0; waited += 10) {
    if (waited >= o.idle_s * 1000) return std::fprintf(stderr, "pub: no subscriber appeared\n"), 1;
    sleep_ms(10);
    dds_DataWriter_get_publication_matched_status(writer, &matched);
  }
  // Our side matched; the reader learns of this writer a moment later and
  // would skip what was written before.
  sleep_ms(1000);
  std::printf("pub: matched, writing %llu samples of %u bytes\n", static_cast<unsigned long long>(o.count), o.size);
  std::fflush(stdout);

  const std::vector<uint8_t> octets(o.size > kFixedBytes ? o.size - kFixedBytes : 0, 0xa5);
  cdr_sequence *baggage = cdr_sequence_create_from(octets.data(), uint32_t(octets.size()), 1);
  uint64_t timeouts = 0;
  bool stalled = false;  // the last write of this sample answered TIMEOUT
  Clock::time_point stall_start{};
  int stalls_told = 0;
  int rc = 0;
  const auto start = Clock::now();
  auto progress = start;
  uint64_t last_progress_count = 0;
  for (uint64_t i = 0; i < o.count && rc == 0;) {
    const KeyedSeq sample{uint32_t(i), o.key, baggage};
    const auto before = Clock::now();
    const dds_ReturnCode_t w = dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL);
    if (w == dds_RETCODE_OK) {
      if (stalled && stalls_told < 20) {
        std::fprintf(stderr, "pub: seq %llu written after %.0f ms blocked\n", static_cast<unsigned long long>(i),
                     std::chrono::duration<double, std::milli>(Clock::now() - stall_start).count());
        ++stalls_told;
      }
      stalled = false;
      ++i;
    } else if (w == dds_RETCODE_TIMEOUT) {
      if (!stalled) stall_start = before;
      stalled = true;
      ++timeouts;
      if (seconds_since(stall_start) >= o.idle_s) {
        std::fprintf(stderr, "pub: seq %llu still blocked after %d s, giving up\n", static_cast<unsigned long long>(i),
                     o.idle_s);
        rc = 1;
      }
    } else {
      std::fprintf(stderr, "pub: write %llu failed (%d)\n", static_cast<unsigned long long>(i), int(w));
      rc = 1;
    }
    if ((i & 0xfff) == 0 || stalled) {
      const auto now = Clock::now();
      if (now - progress >= std::chrono::seconds(5)) {
        std::fprintf(stderr, "pub: %llu written, %llu timeouts, %.0f samples/s\n", static_cast<unsigned long long>(i),
                     static_cast<unsigned long long>(timeouts),
                     double(i - last_progress_count) / std::chrono::duration<double>(now - progress).count());
        progress = now;
        last_progress_count = i;
      }
    }
  }
  const double write_s = seconds_since(start);
  cdr_sequence_delete(baggage);
  if (rc != 0) return rc;
  const dds_Duration_t patience = {o.idle_s, 0};
  const dds_ReturnCode_t acked = dds_DataWriter_wait_for_acknowledgments(writer, &patience);
  const double total_s = seconds_since(start);
  std::printf(
      "pub: wrote %llu, %llu timeouts, %.0f samples/s written, %.0f samples/s acknowledged, "
      "acknowledgments %s\n",
      static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(timeouts), double(o.count) / write_s,
      double(o.count) / total_s, acked == dds_RETCODE_OK ? "complete" : "missing");
  std::fflush(stdout);
  if (acked != dds_RETCODE_OK) return 1;
  // The reader may still be taking what it acknowledged; leave after it does.
  for (int waited = 0; matched.current_count != 0 && waited < o.idle_s * 1000; waited += 10) {
    sleep_ms(10);
    dds_DataWriter_get_publication_matched_status(writer, &matched);
  }
  return 0;
}

bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--any-start") {
      o.any_start = true;
      continue;
    }
    if (v == nullptr) return false;
    ++i;
    if (a == "--role")
      o.role = v;
    else if (a == "--size")
      o.size = uint32_t(std::strtoul(v, nullptr, 10));
    else if (a == "--count")
      o.count = std::strtoull(v, nullptr, 10);
    else if (a == "--max-samples")
      o.max_samples = int32_t(std::strtol(v, nullptr, 10));
    else if (a == "--domain")
      o.domain = std::atoi(v);
    else if (a == "--idle")
      o.idle_s = std::atoi(v);
    else if (a == "--key")
      o.key = uint32_t(std::strtoul(v, nullptr, 10));
    else if (a == "--pause-every")
      o.pause_every = std::strtoull(v, nullptr, 10);
    else if (a == "--reader-max-samples")
      o.reader_max_samples = int32_t(std::strtol(v, nullptr, 10));
    else
      return false;
  }
  return (o.role == "pub" || o.role == "sub" || o.role == "both") && o.count > 0 && o.count <= UINT32_MAX &&
         o.idle_s > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: stream_integrity [--role pub|sub|both] [--size BYTES] [--count N] [--max-samples N]\n"
                 "                        [--domain D] [--idle SECONDS] [--any-start] [--key K]\n"
                 "                        [--pause-every N] [--reader-max-samples N]\n");
    return 2;
  }
  if (o.role == "sub") return subscribe(o);
  if (o.role == "pub") return publish(o);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return std::perror("fork"), 1;
  if (child == 0) _exit(subscribe(o));
  const int pub_rc = publish(o);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 1;
  const int sub_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return pub_rc != 0 ? pub_rc : sub_rc;
}
