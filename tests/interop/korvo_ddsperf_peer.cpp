// The KorvoDDS side of the ddsperf interoperability tests, through the public
// interface of libkorvodds only. It binds to the loopback interface and uses
// ddsperf's data topics with its QoS (RELIABLE, KEEP_ALL, no partition):
//
//   korvo_ddsperf_peer sub KS|OU COUNT [BAGGAGE]  takes COUNT samples; each
//       key's seq must go up by one from sample to sample and a KeyedSeq's
//       baggage must hold BAGGAGE octets (when given)
//   korvo_ddsperf_peer pub KS|OU COUNT [BAGGAGE]  writes COUNT samples (seq
//       0..COUNT-1, key 0, BAGGAGE octets of baggage, 32 unless given) a
//       second after a reader matched, then waits for every acknowledgment
//   korvo_ddsperf_peer leave                      matches a KeyedSeq reader,
//       then deletes its participant while still matched
//
// Each run gives up after 30 seconds without reaching its goal and then
// answers 1; wrong data also answers 1.
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ddsperf_types.h"

namespace {

constexpr int kPatienceMs = 30000;
constexpr int kStepMs = 10;

void sleep_ms(int ms) {
  const dds_Duration_t d = {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  dds_Time_sleep(&d);
}

// ddsperf's names for its data topics, by our short code.
struct TopicChoice {
  const char *type_description;
  const char *type_name;
  const char *topic_name;
};

bool choose_topic(const std::string &code, TopicChoice *out) {
  if (code == "KS")
    *out = {kKeyedSeqType, "KeyedSeq", "DDSPerfRDataKS"};
  else if (code == "OU")
    *out = {kOneULongType, "OneULong", "DDSPerfRDataOU"};
  else
    return false;
  return true;
}

// The participant and the topic; the destructor deletes them and all they
// contain, so a failed step simply returns.
class Session {
 public:
  ~Session() { close(); }

  bool open(const TopicChoice &choice) {
    factory_ = dds_DomainParticipantFactory_get_instance();
    if (factory_ == nullptr) return false;
    dds_StringProperty props[2] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant_ = dds_DomainParticipantFactory_create_participant_w_props(factory_, 0, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                           nullptr, 0, props);
    if (participant_ == nullptr) return false;
    dds_TypeSupport *type = dds_TypeSupport_create(choice.type_description);
    if (type == nullptr) return false;
    const bool registered = dds_TypeSupport_register_type(type, participant_, choice.type_name) == dds_RETCODE_OK;
    dds_TypeSupport_delete(type);
    if (!registered) return false;
    topic_ = dds_DomainParticipant_create_topic(participant_, choice.topic_name, choice.type_name,
                                                &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    return topic_ != nullptr;
  }

  void close() {
    if (participant_ == nullptr) return;
    dds_DomainParticipant_delete_contained_entities(participant_);
    dds_DomainParticipantFactory_delete_participant(factory_, participant_);
    participant_ = nullptr;
  }

  dds_DataReader *create_reader() {
    dds_Subscriber *sub =
        dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    dds_DataReaderQos qos;
    if (sub == nullptr || dds_Subscriber_get_default_datareader_qos(sub, &qos) != dds_RETCODE_OK) return nullptr;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    dds_DataReader *reader =
        dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic_), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    return reader;
  }

  dds_DataWriter *create_writer() {
    dds_Publisher *pub = dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_DataWriterQos qos;
    if (pub == nullptr || dds_Publisher_get_default_datawriter_qos(pub, &qos) != dds_RETCODE_OK) return nullptr;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, topic_, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    return writer;
  }

 private:
  dds_DomainParticipantFactory *factory_ = nullptr;
  dds_DomainParticipant *participant_ = nullptr;
  dds_Topic *topic_ = nullptr;
};

bool wait_for_subscription(dds_DataReader *reader) {
  dds_SubscriptionMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return false;
    sleep_ms(kStepMs);
    dds_DataReader_get_subscription_matched_status(reader, &matched);
  }
  return true;
}

// Checks one sample against what came before from the same key.
class SeqChecker {
 public:
  bool accept(uint32_t key, uint32_t seq) {
    const auto it = last_.find(key);
    if (it != last_.end() && seq != it->second + 1) {
      std::fprintf(stderr, "sub: key %u: seq %u after %u\n", key, seq, it->second);
      return false;
    }
    last_[key] = seq;
    return true;
  }

 private:
  std::map<uint32_t, uint32_t> last_;
};

int subscribe(const TopicChoice &choice, bool keyed, int count, long baggage) {
  Session s;
  if (!s.open(choice)) return std::fprintf(stderr, "sub: cannot create the participant or topic\n"), 1;
  dds_DataReader *reader = s.create_reader();
  if (reader == nullptr) return std::fprintf(stderr, "sub: cannot create the reader\n"), 1;
  std::printf("sub: waiting for %d samples\n", count);
  std::fflush(stdout);
  dds_DataSeq *samples = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  SeqChecker checker;
  int received = 0;
  bool intact = true;
  for (int idle = 0; received < count && intact && idle < kPatienceMs;) {
    if (dds_DataReader_take(reader, samples, infos, 64, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      sleep_ms(kStepMs);
      idle += kStepMs;
      continue;
    }
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(samples) && intact; ++i) {
      const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (!info->valid_data) continue;
      if (keyed) {
        const auto *sample = static_cast<const KeyedSeq *>(dds_DataSeq_get(samples, i));
        const long length = sample->baggage == nullptr ? 0 : long(cdr_sequence_length(sample->baggage));
        if (baggage >= 0 && length != baggage) {
          std::fprintf(stderr, "sub: seq %u carries %ld octets, not %ld\n", sample->seq, length, baggage);
          intact = false;
        }
        intact = intact && checker.accept(sample->keyval, sample->seq);
      } else {
        intact = checker.accept(0, static_cast<const OneULong *>(dds_DataSeq_get(samples, i))->seq);
      }
      ++received;
    }
    dds_DataReader_return_loan(reader, samples, infos);
  }
  dds_DataSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  if (!intact) return 1;
  if (received < count) return std::fprintf(stderr, "sub: only %d of %d samples arrived\n", received, count), 1;
  std::printf("sub: all %d samples received intact\n", count);
  // The samples came without a gap: whatever the writer wrote before this
  // reader matched is not lost to it.
  dds_SampleLostStatus lost{};
  if (dds_DataReader_get_sample_lost_status(reader, &lost) != dds_RETCODE_OK)
    return std::fprintf(stderr, "sub: no sample-lost status\n"), 1;
  std::printf("sub: sample_lost %d\n", lost.total_count);
  return 0;
}

int publish(const TopicChoice &choice, bool keyed, int count, long baggage_size) {
  Session s;
  if (!s.open(choice)) return std::fprintf(stderr, "pub: cannot create the participant or topic\n"), 1;
  dds_DataWriter *writer = s.create_writer();
  if (writer == nullptr) return std::fprintf(stderr, "pub: cannot create the writer\n"), 1;
  dds_PublicationMatchedStatus matched{};
  for (int waited = 0; matched.current_count == 0; waited += kStepMs) {
    if (waited >= kPatienceMs) return std::fprintf(stderr, "pub: no subscriber appeared\n"), 1;
    sleep_ms(kStepMs);
    dds_DataWriter_get_publication_matched_status(writer, &matched);
  }
  // Our side matched; the reader learns of this writer a moment later, and a
  // volatile reader skips what was written before it matched.
  sleep_ms(1000);
  std::printf("pub: matched, writing %d samples\n", count);
  std::fflush(stdout);
  const std::vector<uint8_t> octets(size_t(baggage_size), 0xa5);
  cdr_sequence *baggage = cdr_sequence_create_from(octets.data(), uint32_t(octets.size()), 1);
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    KeyedSeq ks{uint32_t(i), 0, baggage};
    OneULong ou{uint32_t(i)};
    const void *sample = keyed ? static_cast<const void *>(&ks) : static_cast<const void *>(&ou);
    if (dds_DataWriter_write(writer, sample, dds_HANDLE_NIL) != dds_RETCODE_OK) {
      std::fprintf(stderr, "pub: write %d failed\n", i);
      rc = 1;
    }
    if (i % 50 == 49) sleep_ms(1);
  }
  cdr_sequence_delete(baggage);
  if (rc != 0) return rc;
  const dds_Duration_t patience = {kPatienceMs / 1000, 0};
  if (dds_DataWriter_wait_for_acknowledgments(writer, &patience) != dds_RETCODE_OK)
    return std::fprintf(stderr, "pub: the subscriber did not acknowledge every sample\n"), 1;
  std::printf("pub: every sample acknowledged\n");
  std::fflush(stdout);
  // Acknowledged is not yet counted: ddsperf hands samples to its reader
  // after acknowledging them, and drops what it still holds of a writer whose
  // participant left. Stay until the subscriber goes first.
  for (int waited = 0; matched.current_count != 0 && waited < kPatienceMs; waited += kStepMs) {
    sleep_ms(kStepMs);
    dds_DataWriter_get_publication_matched_status(writer, &matched);
  }
  return 0;
}

int leave() {
  TopicChoice choice{};
  choose_topic("KS", &choice);
  Session s;
  if (!s.open(choice)) return std::fprintf(stderr, "leave: cannot create the participant or topic\n"), 1;
  dds_DataReader *reader = s.create_reader();
  if (reader == nullptr || !wait_for_subscription(reader)) return std::fprintf(stderr, "leave: no writer matched\n"), 1;
  std::printf("leave: matched, deleting the participant\n");
  std::fflush(stdout);
  sleep_ms(500);
  s.close();
  std::printf("leave: participant deleted\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "leave") return leave();
  TopicChoice choice{};
  const int count = argc > 3 ? std::atoi(argv[3]) : 0;
  if ((role != "pub" && role != "sub") || argc < 4 || !choose_topic(argv[2], &choice) || count <= 0) {
    std::fprintf(stderr, "usage: korvo_ddsperf_peer sub|pub KS|OU COUNT [BAGGAGE] | leave\n");
    return 2;
  }
  const bool keyed = std::string(argv[2]) == "KS";
  const long baggage = argc > 4 ? std::atol(argv[4]) : -1;
  if (role == "pub") return publish(choice, keyed, count, baggage >= 0 ? baggage : 32);
  return subscribe(choice, keyed, count, baggage);
}
