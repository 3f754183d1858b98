// Two processes in one private network namespace, both configured for the
// type-object hash method and bound to loopback: one writes a struct with a
// string<10>, the other reads the same type name with a string<20>. The hashes
// differ, so assignability of the announced descriptions decides: a reader
// that keeps string bounds refuses the writer and both topics count an
// inconsistent topic; a reader that ignores string bounds matches it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "config.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "netns_child.h"
#include "pcap_capture.h"

namespace {

using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 5;
// A bound on every wait, so that a broken exchange ends the test instead of
// hanging it; nothing here measures time.
constexpr int kWaitSteps = 20000;  // of 1 ms

constexpr const char *kWriterType = "!a{(type=Named,member=1)'(name=s,maximum=10)";
constexpr const char *kReaderType = "!a{(type=Named,member=1)'(name=s,maximum=20)";

// Each process writes one byte here once its checks passed.
int report_pipe[2] = {-1, -1};

struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
};

int open_side(Side &s, const char *meta) {
  s.factory = dds_DomainParticipantFactory_get_instance();
  CHILD_CHECK(s.factory != nullptr && KORVODDS_CONFIG != nullptr);
  // The process's configuration, as TYPEHASH_METHOD: typeobject and
  // USE_VENDOR_SPECIFIC_PARAMETER: TRUE set it: both sides announce the hash
  // of their type object and their type description (a vendor-specific
  // parameter that only this system's peers read).
  KORVODDS_CONFIG->extra.typehash_method = CONFIG_TYPEHASH_TYPEOBJECT;
  KORVODDS_CONFIG->extra.use_vendor_specific_parameter = 1;
  s.participant = korvo::test::create_on_loopback(s.factory, kDomain);
  CHILD_CHECK(s.participant != nullptr);
  s.type = dds_TypeSupport_create(meta);
  CHILD_CHECK(s.type != nullptr);
  CHILD_CHECK(dds_TypeSupport_register_type(s.type, s.participant, "Named") == dds_RETCODE_OK);
  s.topic = dds_DomainParticipant_create_topic(s.participant, "Bounds", "Named", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(s.topic != nullptr);
  return 0;
}

int32_t inconsistent_topics(dds_Topic *topic) {
  dds_InconsistentTopicStatus status{};
  return dds_Topic_get_inconsistent_topic_status(topic, &status) == dds_RETCODE_OK ? status.total_count : -1;
}

// The writer's side: one match (the reader that ignores bounds) and one
// inconsistent topic (the one that keeps them), then it waits to be ended.
int writer_process() {
  Side s;
  CHILD_CHECK(open_side(s, kWriterType) == 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(writer != nullptr);
  dds_PublicationMatchedStatus matched{};
  for (int i = 0; i < kWaitSteps && (matched.current_count == 0 || inconsistent_topics(s.topic) < 1); ++i) {
    dds_DataWriter_get_publication_matched_status(writer, &matched);
    usleep(1000);
  }
  dds_DataWriter_get_publication_matched_status(writer, &matched);
  std::fprintf(stderr, "writer: matched %d (total %d), inconsistent topics %d\n", matched.current_count,
               matched.total_count, inconsistent_topics(s.topic));
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(matched.total_count == 1);
  CHILD_CHECK(inconsistent_topics(s.topic) >= 1);
  // The refusal is a type refusal, not a QoS one.
  dds_OfferedIncompatibleQosStatus offered{};
  offered.policies = dds_QosPolicyCountSeq_create(4);
  CHILD_CHECK(dds_DataWriter_get_offered_incompatible_qos_status(writer, &offered) == dds_RETCODE_OK);
  dds_QosPolicyCountSeq_delete(offered.policies);
  CHILD_CHECK(offered.total_count == 0);
  CHILD_CHECK(write(report_pipe[1], "w", 1) == 1);
  pause();
  return 0;
}

dds_DataReader *make_reader(dds_Subscriber *sub, dds_Topic *topic, bool ignore_string_bounds) {
  dds_DataReaderQos qos{};
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.type_consistency.ignore_string_bounds = ignore_string_bounds;
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  return reader;
}

int reader_process() {
  Side s;
  CHILD_CHECK(open_side(s, kReaderType) == 0);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReader *strict = make_reader(sub, s.topic, false);
  dds_DataReader *lenient = make_reader(sub, s.topic, true);
  CHILD_CHECK(strict != nullptr && lenient != nullptr);
  dds_SubscriptionMatchedStatus matched{};
  for (int i = 0; i < kWaitSteps && (matched.current_count == 0 || inconsistent_topics(s.topic) < 1); ++i) {
    dds_DataReader_get_subscription_matched_status(lenient, &matched);
    usleep(1000);
  }
  dds_SubscriptionMatchedStatus refused{};
  dds_DataReader_get_subscription_matched_status(lenient, &matched);
  dds_DataReader_get_subscription_matched_status(strict, &refused);
  std::fprintf(stderr, "reader: lenient matched %d, strict matched %d (total %d), inconsistent topics %d\n",
               matched.current_count, refused.current_count, refused.total_count, inconsistent_topics(s.topic));
  CHILD_CHECK(matched.current_count == 1);
  CHILD_CHECK(refused.total_count == 0);
  CHILD_CHECK(inconsistent_topics(s.topic) >= 1);
  dds_RequestedIncompatibleQosStatus requested{};
  requested.policies = dds_QosPolicyCountSeq_create(4);
  CHILD_CHECK(dds_DataReader_get_requested_incompatible_qos_status(strict, &requested) == dds_RETCODE_OK);
  dds_QosPolicyCountSeq_delete(requested.policies);
  CHILD_CHECK(requested.total_count == 0);
  CHILD_CHECK(write(report_pipe[1], "r", 1) == 1);
  pause();
  return 0;
}

TEST(TypeBoundsEndToEnd, StringBoundsDecideUnlessTheReaderIgnoresThem) {
  const int rc = korvo::test::run_in_netns([&]() -> int {
    if (pipe(report_pipe) != 0) return 3;
    const pid_t reader = fork_into(reader_process);
    const pid_t writer = fork_into(writer_process);
    close(report_pipe[1]);
    // Each side reports once its checks passed and then stays, so that the
    // other side still sees it; a side that failed exits, and the bounded
    // waits make every side either report or exit.
    int reports = 0;
    char mark = 0;
    while (reports < 2 && read(report_pipe[0], &mark, 1) == 1) ++reports;
    kill(reader, SIGTERM);
    kill(writer, SIGTERM);
    const int reader_rc = korvo::test::exit_code(reader);
    const int writer_rc = korvo::test::exit_code(writer);
    if (reports < 2) std::fprintf(stderr, "reader exit %d, writer exit %d\n", reader_rc, writer_rc);
    return reports == 2 ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
