// The Fast DDS side of the interoperability tests: one participant bound to
// the loopback interface only, with one RELIABLE writer or reader of the
// keyed topic "InteropTopic" whose type fastddsgen generated from
// interop_sample.idl.
//
//   fastdds_interop_peer pub DOMAIN COUNT [SIZE]
//                                           waits for a reader, writes COUNT
//                                           samples, waits for their
//                                           acknowledgement, deletes its
//                                           participant
//   fastdds_interop_peer sub DOMAIN COUNT [SIZE]
//                                           takes COUNT samples, checks each
//                                           (content, and in order per id),
//                                           then waits until the remote
//                                           participant leaves
//   fastdds_interop_peer pub-ends DOMAIN N  writes instances 0-3, disposes
//                                           0 and 2, unregisters 1 and 3
//   fastdds_interop_peer pub-owned DOMAIN S an EXCLUSIVE writer of strength
//                                           S that writes instances 0-3 as
//                                           standard input tells it
//   fastdds_interop_peer sub-ends DOMAIN N  waits for instances 0-3 to end,
//                                           0 and 2 disposed, 1 and 3
//                                           unregistered, each on the
//                                           instance of its data
//
// Sample i has id i % 16, seq i and the payload sample_payload(i, SIZE)
// (SIZE 0 or left out: a short text). Every wait is bounded (a wait for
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

int publish(int domain, int count, size_t size) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Publisher *pub = s.participant->create_publisher(PUBLISHER_QOS_DEFAULT);
  DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
  qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  qos.history().kind = KEEP_ALL_HISTORY_QOS;
  size_for(qos, count);
  DataWriter *writer = pub == nullptr ? nullptr : pub->create_datawriter(s.topic, qos);
  if (writer == nullptr) return std::fprintf(stderr, "peer: cannot create the writer\n"), 1;

  PublicationMatchedStatus matched;
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: no reader matched\n"), 1;
    step();
    writer->get_publication_matched_status(matched);
  }
  std::printf("peer: reader matched\n");
  InteropSample sample;
  for (int i = 0; i < count; ++i) {
    sample.id(i % kKeys);
    sample.seq(i);
    sample.payload(sample_payload(i, size));
    if (!writer->write(&sample)) return std::fprintf(stderr, "peer: write %d failed\n", i), 1;
  }
  std::printf("peer: wrote %d samples\n", count);
  std::fflush(stdout);
  if (writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(kPatienceMs / 1000, 0)) !=
      ReturnCode_t::RETCODE_OK)
    return std::fprintf(stderr, "peer: not every sample was acknowledged\n"), 1;
  std::printf("peer: every sample acknowledged, deleting the participant\n");
  std::fflush(stdout);
  return 0;
}

int subscribe(int domain, int count, size_t size) {
  Session s;
  if (!s.open(domain)) return std::fprintf(stderr, "peer: cannot create the participant\n"), 1;
  Subscriber *sub = s.participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  DataReaderQos qos = DATAREADER_QOS_DEFAULT;
  qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  qos.history().kind = KEEP_ALL_HISTORY_QOS;
  size_for(qos, count);
  DataReader *reader = sub == nullptr ? nullptr : sub->create_datareader(s.topic, qos);
  if (reader == nullptr) return std::fprintf(stderr, "peer: cannot create the reader\n"), 1;

  std::map<int, int> last_seq;
  InteropSample sample;
  SampleInfo info;
  int received = 0;
  for (int waited = 0; received < count; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "peer: only %d of %d samples arrived\n", received, count), 1;
    if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) {
      step();
      continue;
    }
    waited = 0;
    if (!info.valid_data) continue;
    std::printf("peer: received id=%d seq=%d payload=%zu bytes\n", sample.id(), sample.seq(), sample.payload().size());
    const int i = sample.seq();
    if (i < 0 || i >= count || sample.id() != i % kKeys || sample.payload() != sample_payload(i, size))
      return std::fprintf(stderr, "peer: sample seq=%d is not the one written\n", i), 1;
    auto last = last_seq.find(sample.id());
    if (last != last_seq.end() && last->second >= i)
      return std::fprintf(stderr, "peer: id %d: seq %d after %d\n", sample.id(), i, last->second), 1;
    last_seq[sample.id()] = i;
    ++received;
  }
  std::printf("peer: all %d samples received\n", count);
  std::fflush(stdout);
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

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5)
    return std::fprintf(stderr, "usage: %s pub|sub|pub-ends|sub-ends|pub-owned DOMAIN COUNT|STRENGTH [SIZE]\n",
                        argv[0]),
           2;
  const std::string role = argv[1];
  const int domain = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const size_t size = argc == 5 ? static_cast<size_t>(std::atol(argv[4])) : 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (role == "pub") return publish(domain, count, size);
  if (role == "sub") return subscribe(domain, count, size);
  if (role == "pub-ends") return publish_ends(domain);
  if (role == "sub-ends") return subscribe_ends(domain);
  if (role == "pub-owned") return publish_owned(domain, count);
  return std::fprintf(stderr, "usage: %s pub|sub|pub-ends|sub-ends|pub-owned DOMAIN COUNT|STRENGTH [SIZE]\n", argv[0]),
         2;
}
