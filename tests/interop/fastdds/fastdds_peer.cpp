// The Fast DDS side of the interoperability tests: one participant bound to
// the loopback interface only, with one RELIABLE writer or reader of the
// keyed topic "InteropTopic" whose type fastddsgen generated from
// interop_sample.idl.
//
//   fastdds_interop_peer pub DOMAIN COUNT SIZE MODE
//                                           writes COUNT samples to a
//                                           reader, then deletes its
//                                           participant
//   fastdds_interop_peer sub DOMAIN COUNT SIZE MODE
//                                           takes COUNT samples, checks each
//                                           (content, and in order per id),
//                                           then waits until the remote
//                                           participant leaves
//
// MODE reliable: RELIABLE, KEEP_ALL; the writer writes on the line "go"
//   on its standard input and ends on the line "done" once all is
//   acknowledged.
// MODE best-effort: BEST_EFFORT; the writer writes on "go", then end
//   markers (seq COUNT) until the line "done"; the reader takes until the
//   first marker and needs at least half the samples.
// MODE durable: as reliable, both TRANSIENT_LOCAL.
// MODE late: as durable, but the writer writes before any reader exists,
//   and the reader is created on the line "go".
// Either side prints "peer: matched" when its endpoint matched, and the
// writer "peer: wrote COUNT samples" once it wrote them.
//
//   fastdds_interop_peer pub-ends DOMAIN    writes instances 0-3, disposes
//                                           0 and 2, unregisters 1 and 3
//   fastdds_interop_peer pub-owned DOMAIN S an EXCLUSIVE writer of strength
//                                           S that writes instances 0-3 as
//                                           standard input tells it
//   fastdds_interop_peer sub-ends DOMAIN    waits for instances 0-3 to end,
//                                           0 and 2 disposed, 1 and 3
//                                           unregistered, each on the
//                                           instance of its data
//   fastdds_interop_peer sub-one DOMAIN     a reader and a writer of keys
//                                           0-3 beside the remote writer of
//                                           the same keys: each key is one
//                                           instance whoever wrote it
//
// Sample i has id i % 16, seq i and the payload sample_payload(i, SIZE)
// (SIZE 0: a short text). Every wait is bounded (a wait for
// samples by the time nothing arrives); the answer is 0 when the goal was
// reached, 1 otherwise.
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "interop_samplePubSubTypes.h"

namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;

constexpr int kKeys = 16;
constexpr int kPatienceMs = 60000;
constexpr int kStepMs = 10;

std::string sample_payload(int i, size_t size) {
  if (size == 0) return "payload-" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x');
  std::string text(size, ' ');
  for (size_t k = 0; k < size; ++k) text[k] = static_cast<char>('a' + (static_cast<size_t>(i) * 31 + k * 7) % 26);
  return text;
}

// Room for every sample of every instance: the default holds ten instances.
template <typename Qos>
void size_for(Qos &qos, int count) {
  qos.resource_limits().max_instances = kKeys;
  qos.resource_limits().max_samples_per_instance = count / kKeys + 1;
  qos.resource_limits().max_samples = kKeys * (count / kKeys + 1);
}

void step() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
}

// Reports remote participants coming and going; `left` counts removals.
class Listener : public DomainParticipantListener {
 public:
  std::atomic<int> left{0};

  void on_participant_discovery(DomainParticipant *, ParticipantDiscoveryInfo &&info) override {
    const char *what = nullptr;
    switch (info.status) {
      case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
        what = "discovered";
        break;
      case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
        what = "removed";
        break;
      case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
        what = "dropped";
        break;
      default:
        return;
    }
    std::printf("peer: participant %s, vendor %02x%02x\n", what, info.info.m_VendorId[0], info.info.m_VendorId[1]);
    std::fflush(stdout);
    if (info.status != ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) ++left;
  }
};

struct Session {
  Listener listener;
  DomainParticipant *participant = nullptr;
  Topic *topic = nullptr;

  ~Session() {
    if (participant != nullptr) {
      participant->delete_contained_entities();
      DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
  }

  bool open(int domain) {
    DomainParticipantQos qos = PARTICIPANT_QOS_DEFAULT;
    // UDP on the loopback interface and nothing else: no shared memory, no
    // other interface.
    qos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.push_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
    participant =
        DomainParticipantFactory::get_instance()->create_participant(domain, qos, &listener, StatusMask::none());
    if (participant == nullptr) return false;
    TypeSupport type(new InteropSamplePubSubType());
    if (type.register_type(participant) != ReturnCode_t::RETCODE_OK) return false;
    topic = participant->create_topic("InteropTopic", type.get_type_name(), TOPIC_QOS_DEFAULT);
    return topic != nullptr;
  }
};

// How a stream goes: RELIABLE, BEST_EFFORT, or RELIABLE and TRANSIENT_LOCAL
// with the reader created after everything was written.
enum class Mode { kReliable, kBestEffort, kDurable, kLate };

bool parse_mode(const std::string &word, Mode &mode) {
  if (word == "reliable")
    mode = Mode::kReliable;
  else if (word == "best-effort")
    mode = Mode::kBestEffort;
  else if (word == "durable")
    mode = Mode::kDurable;
  else if (word == "late")
    mode = Mode::kLate;
  else
    return false;
  return true;
}

// Waits for `want` as a line on standard input; false at its end.
bool await_line(const char *want) {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, want, std::strlen(want)) == 0) return true;
  }
  std::fprintf(stderr, "peer: standard input ended before \"%s\"\n", want);
  return false;
}

template <typename Qos>
void apply_mode(Qos &qos, Mode mode) {
  qos.reliability().kind = mode == Mode::kBestEffort ? BEST_EFFORT_RELIABILITY_QOS : RELIABLE_RELIABILITY_QOS;
  if (mode == Mode::kDurable || mode == Mode::kLate) qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
}

bool write_sample(DataWriter *writer, InteropSample &sample, int i, size_t size) {
  sample.id(i % kKeys);
  sample.seq(i);
  sample.payload(sample_payload(i, size));
  if (writer->write(&sample)) return true;
  std::fprintf(stderr, "peer: write %d failed\n", i);
  return false;
}

// Sends the stream (see main) and stays until the reader's "done" line; a
// best-effort stream ends with marker samples (seq COUNT), repeated until
// then, as any of them may be lost.
int publish(int domain, int count, size_t size, Mode mode) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Publisher *pub = s.participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
  apply_mode(qos, mode);
  qos.history().kind = mode == Mode::kBestEffort ? KEEP_LAST_HISTORY_QOS : KEEP_ALL_HISTORY_QOS;
  qos.history().depth = 1;
  size_for(qos, count);
  DataWriter *writer = pub == nullptr ? nullptr : pub->create_datawriter(s.topic, qos);
  if (writer == nullptr) return std::fprintf(stderr, "peer: cannot create the writer\n"), 1;
  InteropSample sample;
  if (mode == Mode::kLate) {
    for (int i = 0; i < count; ++i) {
      if (!write_sample(writer, sample, i, size)) return 1;
    }
    std::printf("peer: wrote %d samples\n", count);
  }

  PublicationMatchedStatus matched;
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: no reader matched\n"), 1;
    step();
    writer->get_publication_matched_status(matched);
  }
  std::printf("peer: matched\n");
  if (mode != Mode::kLate) {
    if (!await_line("go")) return 1;
    for (int i = 0; i < count; ++i) {
      if (!write_sample(writer, sample, i, size)) return 1;
      // A best-effort stream goes no faster than a reader takes it.
      if (mode == Mode::kBestEffort) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("peer: wrote %d samples\n", count);
  }
  if (mode == Mode::kBestEffort) {
    // The end markers go out on a thread while the reader's answer is awaited.
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread markers([&] {
      InteropSample marker;
      for (int waited = 0; !done && waited < kPatienceMs; waited += kStepMs) {
        if (!write_sample(writer, marker, count, size)) failed = true;
        step();
      }
    });
    const bool answered = await_line("done");
    done = true;
    markers.join();
    if (!answered || failed) return 1;
  } else if (writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(kPatienceMs / 1000, 0)) !=
             ReturnCode_t::RETCODE_OK) {
    return std::fprintf(stderr, "peer: not every sample was acknowledged\n"), 1;
  } else if (!await_line("done")) {
    return 1;
  }
  std::printf("peer: every sample delivered, deleting the participant\n");
  return 0;
}

// Takes the stream (see main), then waits until the remote participant
// leaves. A best-effort stream may lose samples: at least half must come,
// and the first end marker ends it.
int subscribe(int domain, int count, size_t size, Mode mode) {
  if (mode == Mode::kLate && !await_line("go")) return 1;
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Subscriber *sub = s.participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  DataReaderQos qos = DATAREADER_QOS_DEFAULT;
  apply_mode(qos, mode);
  qos.history().kind = KEEP_ALL_HISTORY_QOS;
  size_for(qos, count + kKeys * 64);  // room for end markers too
  DataReader *reader = sub == nullptr ? nullptr : sub->create_datareader(s.topic, qos);
  if (reader == nullptr) return std::fprintf(stderr, "peer: cannot create the reader\n"), 1;
  SubscriptionMatchedStatus matched;
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: no writer matched\n"), 1;
    step();
    reader->get_subscription_matched_status(matched);
  }
  std::printf("peer: matched\n");

  std::map<int, int> last_seq;
  InteropSample sample;
  SampleInfo info;
  int received = 0;
  bool ended = false;
  for (int waited = 0; mode == Mode::kBestEffort ? !ended : received < count; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: only %d of %d samples arrived\n", received, count), 1;
    if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) {
      step();
      continue;
    }
    waited = 0;
    if (!info.valid_data) continue;
    const int i = sample.seq();
    if (i < 0 || i > count || (i == count && mode != Mode::kBestEffort) || sample.id() != i % kKeys ||
        sample.payload() != sample_payload(i, size))
      return std::fprintf(stderr, "peer: sample seq=%d is not the one written\n", i), 1;
    if (i == count) {
      ended = true;
      continue;
    }
    auto last = last_seq.find(sample.id());
    if (last != last_seq.end() && last->second >= i)
      return std::fprintf(stderr, "peer: id %d: seq %d after %d\n", sample.id(), i, last->second), 1;
    last_seq[sample.id()] = i;
    ++received;
  }
  std::printf("peer: received %d of %d samples\n", received, count);
  if (2 * received < count) return std::fprintf(stderr, "peer: fewer than half the samples arrived\n"), 1;
  for (int waited = 0; s.listener.left == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: the remote participant never left\n"), 1;
    step();
  }
  std::printf("peer: the remote participant left\n");
  return 0;
}

// Instances 0..3 end as their writer leaves them: the even ones disposed,
// the odd ones unregistered (without disposal).
constexpr int kEnded = 4;

// Writes one sample of each of the kEnded instances, disposes the even ones
// and unregisters the odd ones, then waits for their acknowledgement.
int publish_ends(int domain) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Publisher *pub = s.participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
  qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  qos.history().kind = KEEP_ALL_HISTORY_QOS;
  qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;  // the reader may match it late
  qos.writer_data_lifecycle().autodispose_unregistered_instances = false;
  size_for(qos, kKeys);
  DataWriter *writer = pub == nullptr ? nullptr : pub->create_datawriter(s.topic, qos);
  if (writer == nullptr) return std::fprintf(stderr, "peer: cannot create the writer\n"), 1;
  PublicationMatchedStatus matched;
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: no reader matched\n"), 1;
    step();
    writer->get_publication_matched_status(matched);
  }
  InteropSample sample;
  for (int i = 0; i < kEnded; ++i) {
    sample.id(i);
    sample.seq(i);
    sample.payload(sample_payload(i, 0));
    if (!writer->write(&sample)) return std::fprintf(stderr, "peer: write %d failed\n", i), 1;
  }
  for (int i = 0; i < kEnded; ++i) {
    sample.id(i);
    const ReturnCode_t rc =
        i % 2 == 0 ? writer->dispose(&sample, HANDLE_NIL) : writer->unregister_instance(&sample, HANDLE_NIL);
    if (rc != ReturnCode_t::RETCODE_OK) return std::fprintf(stderr, "peer: ending instance %d failed\n", i), 1;
  }
  if (writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(kPatienceMs / 1000, 0)) !=
      ReturnCode_t::RETCODE_OK)
    return std::fprintf(stderr, "peer: not every sample was acknowledged\n"), 1;
  std::printf("peer: wrote and ended %d instances\n", kEnded);
  // Stay until the reader has seen it all and left.
  for (int waited = 0; matched.current_count != 0 && waited < kPatienceMs; waited += kStepMs) {
    step();
    writer->get_publication_matched_status(matched);
  }
  return 0;
}

std::string hex(const InstanceHandle_t &h) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < sizeof h.value; ++i) {
    const auto byte = h.value[i];
    std::snprintf(two, sizeof two, "%02x", unsigned(byte));
    out += two;
  }
  return out;
}

// Takes until each instance has shown its end on the instance of its data:
// 0 and 2 NOT_ALIVE_DISPOSED, 1 and 3 NOT_ALIVE_NO_WRITERS. An end that
// finds the instance's data not yet taken comes with that data, as its
// instance state.
int subscribe_ends(int domain) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Subscriber *sub = s.participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  DataReaderQos qos = DATAREADER_QOS_DEFAULT;
  qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  qos.history().kind = KEEP_ALL_HISTORY_QOS;
  size_for(qos, kKeys);
  DataReader *reader = sub == nullptr ? nullptr : sub->create_datareader(s.topic, qos);
  if (reader == nullptr) return std::fprintf(stderr, "peer: cannot create the reader\n"), 1;
  std::map<InstanceHandle_t, int> ids;
  std::map<InstanceHandle_t, InstanceStateKind> ended;
  InteropSample sample;
  SampleInfo info;
  for (int waited = 0; ended.size() < size_t(kEnded); waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: only %zu instances ended\n", ended.size()), 1;
    if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) {
      step();
      continue;
    }
    std::printf("peer: %s id=%d, instance state %d, handle %s\n", info.valid_data ? "sample" : "end",
                info.valid_data ? sample.id() : -1, int(info.instance_state), hex(info.instance_handle).c_str());
    if (info.valid_data) ids[info.instance_handle] = sample.id();
    if (ids.count(info.instance_handle) == 0)
      return std::fprintf(stderr, "peer: an end on an instance that had no data\n"), 1;
    if (info.instance_state != ALIVE_INSTANCE_STATE) ended[info.instance_handle] = info.instance_state;
  }
  for (const auto &[handle, state] : ended) {
    const int id = ids[handle];
    const InstanceStateKind want =
        id % 2 == 0 ? NOT_ALIVE_DISPOSED_INSTANCE_STATE : NOT_ALIVE_NO_WRITERS_INSTANCE_STATE;
    if (id < 0 || id >= kEnded || state != want)
      return std::fprintf(stderr, "peer: instance %d ended in state %d, not %d\n", id, int(state), int(want)), 1;
  }
  std::printf("peer: every instance ended on its own instance as written\n");
  return 0;
}

// A writer of EXCLUSIVE ownership with the given strength, driven by lines
// on standard input: "write BASE" writes instances 0-3 with seq BASE + id
// and the payload "fastdds", waits for the acknowledgement and answers
// "peer: wrote BASE"; the end of the input ends the program.
int publish_owned(int domain, int strength) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Publisher *pub = s.participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
  qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  qos.history().kind = KEEP_ALL_HISTORY_QOS;
  qos.ownership().kind = EXCLUSIVE_OWNERSHIP_QOS;
  qos.ownership_strength().value = static_cast<uint32_t>(strength);
  size_for(qos, kKeys);
  DataWriter *writer = pub == nullptr ? nullptr : pub->create_datawriter(s.topic, qos);
  if (writer == nullptr) return std::fprintf(stderr, "peer: cannot create the writer\n"), 1;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    int base = 0;
    if (std::sscanf(line, "write %d", &base) != 1) return std::fprintf(stderr, "peer: bad command %s", line), 1;
    PublicationMatchedStatus matched;
    for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
      if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: no reader matched\n"), 1;
      step();
      writer->get_publication_matched_status(matched);
    }
    InteropSample sample;
    for (int i = 0; i < kEnded; ++i) {
      sample.id(i);
      sample.seq(base + i);
      sample.payload("fastdds");
      if (!writer->write(&sample)) return std::fprintf(stderr, "peer: write %d failed\n", base + i), 1;
    }
    if (writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(kPatienceMs / 1000, 0)) !=
        ReturnCode_t::RETCODE_OK)
      return std::fprintf(stderr, "peer: not every sample was acknowledged\n"), 1;
    std::printf("peer: wrote %d\n", base);
    std::fflush(stdout);
  }
  return 0;
}

// Our reader and our own writer on the 4 keys 0-3, beside the remote writer:
// once both writers matched, ours writes seq 200 + id; the remote one is to
// write seq 100 + id. Each key's samples from the two writers must be on one
// instance.
int subscribe_one(int domain) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Subscriber *sub = s.participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  Publisher *pub = s.participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
  rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  rqos.history().kind = KEEP_ALL_HISTORY_QOS;
  size_for(rqos, kKeys);
  DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
  wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  wqos.history().kind = KEEP_ALL_HISTORY_QOS;
  size_for(wqos, kKeys);
  DataReader *reader = sub == nullptr ? nullptr : sub->create_datareader(s.topic, rqos);
  DataWriter *writer = pub == nullptr ? nullptr : pub->create_datawriter(s.topic, wqos);
  if (reader == nullptr || writer == nullptr) return std::fprintf(stderr, "peer: cannot create the endpoints\n"), 1;
  SubscriptionMatchedStatus matched;
  for (int waited = 0; matched.current_count < 2; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: the two writers did not both match\n"), 1;
    step();
    reader->get_subscription_matched_status(matched);
  }
  std::printf("peer: matched\n");
  InteropSample sample;
  for (int i = 0; i < kEnded; ++i) {
    sample.id(i);
    sample.seq(200 + i);
    sample.payload("fastdds");
    if (!writer->write(&sample)) return std::fprintf(stderr, "peer: write %d failed\n", i), 1;
  }
  std::map<int, InstanceHandle_t> theirs;
  std::map<int, InstanceHandle_t> ours;
  SampleInfo info;
  for (int waited = 0; theirs.size() + ours.size() < size_t(2 * kEnded); waited += kStepMs) {
    if (waited >= kPatienceMs)
      return std::fprintf(stderr, "peer: %zu of %d samples arrived\n", theirs.size() + ours.size(), 2 * kEnded), 1;
    if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) {
      step();
      continue;
    }
    if (!info.valid_data) continue;
    std::printf("peer: id=%d seq=%d handle %s\n", sample.id(), sample.seq(), hex(info.instance_handle).c_str());
    const int id = sample.seq() % 100;
    if (id != sample.id() || id >= kEnded || (sample.seq() / 100 != 1 && sample.seq() / 100 != 2))
      return std::fprintf(stderr, "peer: sample seq=%d was not written\n", sample.seq()), 1;
    (sample.seq() < 200 ? theirs : ours)[id] = info.instance_handle;
  }
  for (int i = 0; i < kEnded; ++i) {
    if (theirs[i] != ours[i]) return std::fprintf(stderr, "peer: key %d is two instances\n", i), 1;
  }
  std::printf("peer: one instance per key\n");
  return 0;
}

constexpr const char *kUsage =
    "usage: %s pub|sub DOMAIN COUNT SIZE reliable|best-effort|durable|late\n"
    "       %s pub-ends|sub-ends|sub-one DOMAIN\n"
    "       %s pub-owned DOMAIN STRENGTH\n";

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string role = argc >= 3 ? argv[1] : "";
  const int domain = argc >= 3 ? std::atoi(argv[2]) : 0;
  Mode mode = Mode::kReliable;
  if (argc == 6 && parse_mode(argv[5], mode)) {
    const int count = std::atoi(argv[3]);
    const size_t size = static_cast<size_t>(std::atol(argv[4]));
    if (role == "pub") return publish(domain, count, size, mode);
    if (role == "sub") return subscribe(domain, count, size, mode);
  }
  if (argc == 3 && role == "pub-ends") return publish_ends(domain);
  if (argc == 3 && role == "sub-ends") return subscribe_ends(domain);
  if (argc == 3 && role == "sub-one") return subscribe_one(domain);
  if (argc == 4 && role == "pub-owned") return publish_owned(domain, std::atoi(argv[3]));
  return std::fprintf(stderr, kUsage, argv[0], argv[0], argv[0]), 2;
}
