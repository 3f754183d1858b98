// Two processes, one participant each, bound to loopback in one private
// network namespace: they discover each other through SPDP and SEDP, match a
// keyed RELIABLE topic and pass 100,000 samples, none lost and each instance
// in order. Then the publisher deletes its writer, which the subscriber's
// reader must see unmatched, and its participant, which the subscriber must
// see leave. The discovery traffic is captured and handed to tshark, which
// must find no malformed RTPS item in it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "eventually.h"
#include "pcap_capture.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "netns_child.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;
using korvo::test::ChildSignal;
using korvo::test::discovered_participants;
using korvo::test::exit_code;
using korvo::test::fork_into;
using korvo::test::start_capture;
using korvo::test::stop_capture;

constexpr dds_DomainId_t kDomain = 3;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers make each sample several times dearer; a fifth of the
// burst still runs the repair paths many times over.
constexpr int32_t kSamples = 20000;
#else
constexpr int32_t kSamples = 100000;
#endif
constexpr int32_t kKeys = 16;
// A bound on every wait, so that a broken exchange ends the test instead of
// hanging it; nothing here measures time.
constexpr int kWaitSteps = 20000;  // of 1 ms

struct Keyed {
  int32_t id;
  int32_t v;
};

const char *kMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";

// The subscriber tells the publisher through this pipe that its reader has
// matched the writer ('r'), so that no sample is sent before both ends know
// each other, that it took every sample ('a'), after which the writer goes,
// and that it saw the writer go ('w'), after which the participant goes.
ChildSignal ready;

// Polls `done` every millisecond, kWaitSteps times at most.
template <typename Done>
bool eventually(Done done) {
  return korvo::test::eventually(done, std::chrono::milliseconds(kWaitSteps));
}

struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
};

bool open_side(Side &s) {
  s.factory = dds_DomainParticipantFactory_get_instance();
  if (s.factory == nullptr) return false;
  s.participant = korvo::test::create_on_loopback(s.factory, kDomain);
  if (s.participant == nullptr) return false;
  s.type = dds_TypeSupport_create(kMeta);
  if (s.type == nullptr || dds_TypeSupport_register_type(s.type, s.participant, "Keyed") != dds_RETCODE_OK)
    return false;
  s.topic = dds_DomainParticipant_create_topic(s.participant, "E2E", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  return s.topic != nullptr;
}

void close_side(Side &s) {
  if (s.participant != nullptr) {
    dds_DomainParticipant_delete_contained_entities(s.participant);
    dds_DomainParticipantFactory_delete_participant(s.factory, s.participant);
  }
  dds_TypeSupport_delete(s.type);
  dds_DomainParticipantFactory_shutdown();
}

int publisher_process() {
  Side s;
  CHILD_CHECK(open_side(s));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.reliability.max_blocking_time = {10, 0};
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);

  dds_PublicationMatchedStatus matched{};
  for (int i = 0; i < kWaitSteps && matched.current_count == 0; ++i) {
    dds_DataWriter_get_publication_matched_status(writer, &matched);
    if (matched.current_count == 0) usleep(1000);
  }
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(ready.heard('r'));

  for (int32_t n = 0; n < kSamples; ++n) {
    const Keyed sample{n % kKeys, n / kKeys};
    dds_ReturnCode_t rc;
    int tries = 0;
    while ((rc = dds_DataWriter_write(writer, &sample, 0)) == dds_RETCODE_TIMEOUT && tries++ < 6) {
    }
    CHILD_CHECK(rc == dds_RETCODE_OK);
  }
  const dds_Duration_t wait{120, 0};
  CHILD_CHECK(dds_DataWriter_wait_for_acknowledgments(writer, &wait) == dds_RETCODE_OK);
  CHILD_CHECK(ready.heard('a'));
  CHILD_CHECK(dds_Publisher_delete_datawriter(pub, writer) == dds_RETCODE_OK);
  CHILD_CHECK(ready.heard('w'));
  CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(s.participant) == dds_RETCODE_OK);
  CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(s.factory, s.participant) == dds_RETCODE_OK);
  s.participant = nullptr;
  // Stay until the subscriber is done (it ends this process then).
  pause();
  close_side(s);
  return 0;
}

int subscriber_process() {
  Side s;
  CHILD_CHECK(open_side(s));
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);

  dds_SubscriptionMatchedStatus matched{};
  for (int i = 0; i < kWaitSteps && matched.current_count == 0; ++i) {
    dds_DataReader_get_subscription_matched_status(reader, &matched);
    if (matched.current_count == 0) usleep(1000);
  }
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(ready.tell('r'));

  dds_DataSeq *data = dds_DataSeq_create(256);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(256);
  std::vector<int32_t> next(kKeys, 0);
  int32_t received = 0;
  int idle = 0;
  bool in_order = true;
  while (received < kSamples && idle < kWaitSteps) {
    const dds_ReturnCode_t rc = dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                                    dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
    if (rc == dds_RETCODE_NO_DATA) {
      ++idle;
      usleep(1000);
      continue;
    }
    CHILD_CHECK(rc == dds_RETCODE_OK);
    idle = 0;
    for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
      const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
      if (!info->valid_data) continue;
      const auto *sample = static_cast<const Keyed *>(dds_DataSeq_get(data, i));
      if (sample->id < 0 || sample->id >= kKeys || sample->v != next[sample->id]) in_order = false;
      if (sample->id >= 0 && sample->id < kKeys) next[sample->id] = sample->v + 1;
      ++received;
    }
    dds_DataReader_return_loan(reader, data, infos);
  }
  std::fprintf(stderr, "received %d of %d\n", received, kSamples);
  CHILD_CHECK(in_order);
  CHILD_CHECK(received == kSamples);

  dds_DataReader_get_subscription_matched_status(reader, &matched);
  CHILD_CHECK(matched.current_count == 1);
  // The deleted writer's disposal unmatches it here.
  CHILD_CHECK(ready.tell('a'));
  CHILD_CHECK(eventually([&] {
    dds_DataReader_get_subscription_matched_status(reader, &matched);
    return matched.current_count == 0;
  }));
  CHILD_CHECK(matched.total_count == 1);
  // The deleted participant leaves the discovered ones.
  CHILD_CHECK(discovered_participants(s.participant) == 1);
  CHILD_CHECK(ready.tell('w'));
  CHILD_CHECK(eventually([&] { return discovered_participants(s.participant) == 0; }));
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  close_side(s);
  return 0;
}

TEST(SedpEndToEnd, TwoProcessesDiscoverMatchAndExchange) {
  const std::string capture = cat("/tmp/korvo-sedp-e2e-", std::to_string(getpid()), ".pcapng");
  const int rc = korvo::test::run_in_netns([&]() -> int {
    if (!ready.open()) return 1;
    // Discovery and the first samples; the rest would only make the file huge.
    const pid_t dumper = start_capture(capture, 20000);
    const pid_t subscriber = fork_into(subscriber_process);
    const pid_t publisher = fork_into(publisher_process);
    const int sub_rc = exit_code(subscriber);
    kill(publisher, SIGTERM);
    const int pub_rc = exit_code(publisher);
    stop_capture(dumper, capture);
    if (sub_rc != 0) std::fprintf(stderr, "subscriber exit %d\n", sub_rc);
    // The publisher ends by the signal once the subscriber is done.
    if (pub_rc != 100 + SIGTERM && pub_rc != 0) std::fprintf(stderr, "publisher exit %d\n", pub_rc);
    return sub_rc != 0 ? 1 : (pub_rc != 100 + SIGTERM && pub_rc != 0) ? 2 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);

  if (access("/usr/bin/tshark", X_OK) != 0 || access(capture.c_str(), R_OK) != 0) {
    std::remove(capture.c_str());
    GTEST_SKIP() << "tshark or the capture is missing";
  }
  if (rc != 0) ADD_FAILURE() << "where the exchange stopped:\n" << korvo::test::capture_tail(capture);
  // The whole capture: discovery first, then the first samples.
  const std::string text = korvo::test::decode_capture(capture);
  std::remove(capture.c_str());
  const size_t malformed = text.find("Malformed");
  EXPECT_EQ(malformed, std::string::npos) << korvo::test::frame_at(text, malformed);
  const size_t error = text.find("[Expert Info (Error");
  EXPECT_EQ(error, std::string::npos) << korvo::test::frame_at(text, error);
  EXPECT_NE(text.find("DATA(w)"), std::string::npos) << "no SEDP publication was decoded";
  EXPECT_NE(text.find("DATA(r)"), std::string::npos) << "no SEDP subscription was decoded";
}

}  // namespace
