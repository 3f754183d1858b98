// Two processes take their QoS from one profile file on disk: the writer's
// side from a derived profile (its history chosen by the topic's filter, its
// reliability and partitions inherited or replaced), the reader's side from
// the same file. With matching profiles they match and every sample arrives;
// with a RELIABLE reader profile against a BEST_EFFORT writer profile they do
// not match and the reader's incompatible-QoS status names reliability.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include <korvodds/dcps.h>
#include <korvodds/dds_xml.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "dds/core/config/config_test_support.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "eventually.h"
#include "netns_child.h"
#include "pcap_capture.h"

namespace korvo::test {
namespace {

constexpr dds_DomainId_t kDomain = 5;
// Spread over three ids this gives ten samples per instance, far below the depth of 100 that the
// profile sets, so a reliable KEEP_LAST writer does not have to replace a sample before it is
// delivered.
constexpr int32_t kSamples = 30;
const char *kMeta = "!a{(type=Reading,member=2)i(name=id,key)i(name=v)";
// Begins with "Sensor", so of the two filtered writer QoS in the profile Sensors it fits "Sensor*"
// and not "Alarm*". The depth tells them apart: 100 if the right one was chosen, 1 if the other
// was.
const char *kTopic = "SensorTemperature";

// Sensors takes the reliability and its 5 seconds from Base but sets its own history and
// partition. A partition given in the derived profile replaces the list of the base: the writer
// ends up with "hall*" alone, not with "plant" as well. That pattern still fits the reader's
// "hall7", so the two can match. Loose and Strict differ from the defaults in nothing but
// reliability.
const char *kProfiles = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- QoS of the plant's sensors -->
<dds>
  <qos_library name="Plant">
    <qos_profile name="Base">
      <datawriter_qos>
        <reliability><kind>RELIABLE_RELIABILITY_QOS</kind>
          <max_blocking_time><sec>5</sec><nanosec>0</nanosec></max_blocking_time></reliability>
        <history><kind>KEEP_ALL_HISTORY_QOS</kind></history>
      </datawriter_qos>
      <datareader_qos>
        <reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability>
        <history><kind>KEEP_ALL_HISTORY_QOS</kind></history>
      </datareader_qos>
      <publisher_qos><partition><name><element>plant</element><element>hall*</element></name></partition></publisher_qos>
      <subscriber_qos><partition><name><element>hall7</element></name></partition></subscriber_qos>
    </qos_profile>
    <qos_profile name="Sensors" base_name="Base">
      <datawriter_qos topic_filter="Alarm*">
        <history><kind>KEEP_LAST_HISTORY_QOS</kind><depth>1</depth></history>
      </datawriter_qos>
      <datawriter_qos topic_filter="Sensor*">
        <history><kind>KEEP_LAST_HISTORY_QOS</kind><depth>100</depth></history>
      </datawriter_qos>
      <publisher_qos><partition><name><element>hall*</element></name></partition></publisher_qos>
    </qos_profile>
    <qos_profile name="Loose">
      <datawriter_qos><reliability><kind>BEST_EFFORT_RELIABILITY_QOS</kind></reliability></datawriter_qos>
    </qos_profile>
    <qos_profile name="Strict">
      <datareader_qos><reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability></datareader_qos>
    </qos_profile>
  </qos_library>
</dds>
)";

// Must agree with kMeta in the names, order and types of the members. The writer passes the
// address of such a struct and the reader casts what it took back to it, so the compiler would not
// notice a difference.
struct Reading {
  int32_t id;
  int32_t v;
};

// How one run names the profile file: through KORVODDS_PROFILE (the getters
// get no list) or as a file list.
struct Run {
  const char *files;  // null: the environment names the file
  const char *writer_profile;
  const char *reader_profile;
  // Selects in both processes which checks are made and whether samples are exchanged at all, so
  // it has to suit the two profiles named.
  bool compatible;
};

// Opened in exchange() before the processes fork, so both have the same channel. The reader uses
// it to tell the writer that it has matched.
ChildSignal signal_;

// What both processes need before their own QoS comes in: factory, participant, type and topic.
// The destructor undoes it from the inside out: the contained entities before their participant,
// the type support once no participant uses it any more, the factory last.
struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  ~Side() {
    if (participant != nullptr) {
      dds_DomainParticipant_delete_contained_entities(participant);
      dds_DomainParticipantFactory_delete_participant(factory, participant);
    }
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }
  // A step that fails leaves null for the steps after it, so the single test for a null type also
  // covers a missing factory or participant. Nothing is released here on failure; that is left to
  // the destructor.
  bool open() {
    factory = dds_DomainParticipantFactory_get_instance();
    participant = factory != nullptr ? create_on_loopback(factory, kDomain) : nullptr;
    type = participant != nullptr ? dds_TypeSupport_create(kMeta) : nullptr;
    if (type == nullptr || dds_TypeSupport_register_type(type, participant, "Reading") != dds_RETCODE_OK) return false;
    topic = dds_DomainParticipant_create_topic(participant, kTopic, "Reading", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    return topic != nullptr;
  }
};

// Once set up, the writer stays in pause() until exchange() sends SIGTERM. An end by that signal
// is therefore the good result, and a normal return would be reported as a failure.
int writer_process(const Run &run) {
  Side s;
  CHILD_CHECK(s.open());
  dds_PublisherQos pub_qos{};
  // The getters are given a QoS that already holds the defaults, so a policy the profile does not
  // mention has a proper value. What the copy allocated is released after the entity has been
  // created.
  CHILD_CHECK(dds_PublisherQos_copy(&pub_qos, &dds_PUBLISHER_QOS_DEFAULT) == dds_RETCODE_OK);
  dds_DataWriterQos qos{};
  CHILD_CHECK(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT) == dds_RETCODE_OK);
  if (run.compatible) {
    CHILD_CHECK(dds_xml_QosProfile_get_publisher_qos(nullptr, run.files, run.writer_profile, &pub_qos) ==
                dds_RETCODE_OK);
    // The derived profile's writer QoS is chosen by the topic's filter; the
    // getter without a topic refuses it.
    CHILD_CHECK(dds_xml_QosProfile_get_datawriter_qos(nullptr, run.files, run.writer_profile, &qos) ==
                dds_RETCODE_ERROR);
    CHILD_CHECK(dds_xml_QosProfile_get_datawriter_qos_w_topic(nullptr, run.files, run.writer_profile, kTopic, &qos) ==
                dds_RETCODE_OK);
    CHILD_CHECK(qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS);
    CHILD_CHECK(qos.reliability.max_blocking_time.sec == 5);
    CHILD_CHECK(qos.history.kind == dds_KEEP_LAST_HISTORY_QOS && qos.history.depth == 100);
    // One element proves the replacement: had the base's list been added to, there would be three,
    // and had it been kept, there would be two.
    CHILD_CHECK(dds_StringSeq_length(pub_qos.partition.name) == 1);
    CHILD_CHECK(std::string(dds_StringSeq_get(pub_qos.partition.name, 0)) == "hall*");
  } else {
    // The profile Loose has a writer QoS without a filter, so here the getter without a topic
    // succeeds.
    CHILD_CHECK(dds_xml_QosProfile_get_datawriter_qos(nullptr, run.files, run.writer_profile, &qos) == dds_RETCODE_OK);
    CHILD_CHECK(qos.reliability.kind == dds_BEST_EFFORT_RELIABILITY_QOS);
  }
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &pub_qos, nullptr, 0);
  dds_PublisherQos_finalize(&pub_qos);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  CHILD_CHECK(writer != nullptr);
  if (!run.compatible) {
    // Stay until the reader has seen the offer and refused it.
    pause();
    return 0;
  }
  dds_PublicationMatchedStatus matched{};
  CHILD_CHECK(eventually([&] {
    dds_DataWriter_get_publication_matched_status(writer, &matched);
    return matched.current_count == 1;
  }));
  // The writer's own match does not show that the reader has completed its side. Waiting for the
  // reader's message makes sure that the first sample, too, finds a reader that is ready.
  CHILD_CHECK(signal_.heard('r'));
  for (int32_t n = 0; n < kSamples; ++n) {
    // Ids go round 0, 1, 2 while v keeps counting, so n = 7 gives id 1 and v 7. The reader can
    // thus check each sample by itself, since v modulo 3 has to give the id.
    const Reading sample{n % 3, n};
    CHILD_CHECK(dds_DataWriter_write(writer, &sample, 0) == dds_RETCODE_OK);
  }
  // The writer has to stay after the last write, because reliable delivery may still need it to
  // repeat samples the reader has missed.
  pause();
  return 0;
}

// Carries the verdict of the run: it either sees its reliability request refused, or matches and
// counts the samples.
int reader_process(const Run &run) {
  Side s;
  CHILD_CHECK(s.open());
  dds_SubscriberQos sub_qos{};
  CHILD_CHECK(dds_SubscriberQos_copy(&sub_qos, &dds_SUBSCRIBER_QOS_DEFAULT) == dds_RETCODE_OK);
  dds_DataReaderQos qos{};
  CHILD_CHECK(dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT) == dds_RETCODE_OK);
  CHILD_CHECK(dds_xml_QosProfile_get_datareader_qos(nullptr, run.files, run.reader_profile, &qos) == dds_RETCODE_OK);
  CHILD_CHECK(qos.reliability.kind == dds_RELIABLE_RELIABILITY_QOS);
  // In the incompatible run neither process reads publisher or subscriber QoS from the profile.
  // Both keep the default partition, so reliability is the one policy that can keep them apart.
  if (run.compatible) {
    CHILD_CHECK(dds_xml_QosProfile_get_Subscriber_qos(nullptr, run.files, run.reader_profile, &sub_qos) ==
                dds_RETCODE_OK);
    CHILD_CHECK(qos.history.kind == dds_KEEP_ALL_HISTORY_QOS);
  }
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &sub_qos, nullptr, 0);
  dds_SubscriberQos_finalize(&sub_qos);
  CHILD_CHECK(sub != nullptr);
  dds_DataReader *reader =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  CHILD_CHECK(reader != nullptr);

  if (!run.compatible) {
    dds_RequestedIncompatibleQosStatus status{};
    // The status has a sequence for the counts per policy, which the caller provides before asking
    // and deletes afterwards.
    status.policies = dds_QosPolicyCountSeq_create(4);
    CHILD_CHECK(eventually([&] {
      dds_DataReader_get_requested_incompatible_qos_status(reader, &status);
      return status.total_count >= 1;
    }));
    CHILD_CHECK(status.last_policy_id == dds_RELIABILITY_QOS_POLICY_ID);
    dds_QosPolicyCountSeq_delete(status.policies);
    dds_SubscriptionMatchedStatus matched{};
    dds_DataReader_get_subscription_matched_status(reader, &matched);
    // Looked at after the refusal has been seen, so discovery has taken place by then. The total
    // count would also reveal a match that was made briefly and lost again.
    CHILD_CHECK(matched.total_count == 0);
    return 0;
  }

  dds_SubscriptionMatchedStatus matched{};
  CHILD_CHECK(eventually([&] {
    dds_DataReader_get_subscription_matched_status(reader, &matched);
    return matched.current_count == 1;
  }));
  CHILD_CHECK(signal_.tell('r'));
  dds_DataSeq *data = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  int32_t received = 0;
  int32_t last[3] = {-1, -1, -1};  // per instance: samples of one arrive in order
  bool in_order = true;
  // Each take removes what it returns, so the count adds up over several tries until all samples
  // have come.
  CHILD_CHECK(eventually([&] {
    if (dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
        if (!static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
        const auto *sample = static_cast<const Reading *>(dds_DataSeq_get(data, i));
        // Guards the index into `last`: a damaged id would otherwise read and write outside its
        // three elements.
        const bool known = sample->id >= 0 && sample->id < 3;
        // Once false it stays false. For id 1 and v 7 the previous value is 4, so 7 is greater,
        // and 7 modulo 3 is 1, the id. The -1 at the start lets v = 0 pass as the first sample of
        // its instance.
        in_order = in_order && known && sample->v > last[sample->id] && sample->v % 3 == sample->id;
        if (known) last[sample->id] = sample->v;
        ++received;
      }
      dds_DataReader_return_loan(reader, data, infos);
    }
    return received >= kSamples;
  }));
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  // The wait ends at 30 or more, so this is the line that notices a sample too many in the last
  // take.
  CHILD_CHECK(received == kSamples);
  CHILD_CHECK(in_order);
  return 0;
}

// Runs the reader and the writer side in two processes of one private
// network namespace; the reader's verdict is the run's.
int exchange(const Run &run) {
  return run_in_netns([&]() -> int {
    // Has to come before the forks, as a channel opened afterwards would not be shared by the two
    // processes.
    if (!signal_.open()) return 1;
    const pid_t reader = fork_into([&] { return reader_process(run); });
    const pid_t writer = fork_into([&] { return writer_process(run); });
    const int reader_rc = exit_code(reader);
    // The reader is waited for first, because the writer has to live for as long as the reader
    // needs it. Should the writer have failed early, its own exit code is still there to be
    // collected on the next line, and it differs from the one for SIGTERM.
    kill(writer, SIGTERM);
    const int writer_rc = exit_code(writer);
    if (reader_rc != 0) std::fprintf(stderr, "reader exit %d\n", reader_rc);
    if (writer_rc != 100 + SIGTERM) std::fprintf(stderr, "writer exit %d\n", writer_rc);
    // 1 stands for a failed reader, also when the writer failed too, and 2 for a writer that did
    // not end by the signal. The lines on stderr give the exact codes.
    return reader_rc != 0 ? 1 : writer_rc != 100 + SIGTERM ? 2 : 0;
  });
}

class XmlProfileExchange : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string file_ = dir_.write("plant.xml", kProfiles);
  // No stray profile file of the working directory joins the list.
  CwdGuard cwd_{dir_.path()};
};

TEST_F(XmlProfileExchange, EnvironmentNamesTheFile) {
  // Set before the processes are forked, so both inherit the variable; the null in the run makes
  // the getters depend on it.
  EnvGuard env("KORVODDS_PROFILE", file_.c_str());
  const int rc = exchange({nullptr, "Plant::Sensors", "Plant::Base", true});
  // 77 is the result for a machine on which the private network namespace cannot be set up. It has
  // to be handled before the comparison, which would take it for a failure.
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST_F(XmlProfileExchange, FileListNamesTheFile) {
  // With the environment naming no file, the list passed to the getters is what has to lead to the
  // profile.
  EnvGuard env("KORVODDS_PROFILE", nullptr);
  const int rc = exchange({file_.c_str(), "Plant::Sensors", "Plant::Base", true});
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST_F(XmlProfileExchange, ReliableReaderRefusesBestEffortWriter) {
  EnvGuard env("KORVODDS_PROFILE", nullptr);
  // The writer offers BEST_EFFORT and the reader asks for RELIABLE. DDS matches the two only when
  // the offer is at least as strong as the request, so no match may come about.
  const int rc = exchange({file_.c_str(), "Plant::Loose", "Plant::Strict", false});
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace korvo::test
