// The typed writers and readers of the library's own IDL types, between two
// participants on loopback that find each other by discovery: a sample
// written through a type's typed writer arrives whole at a typed reader of
// the other participant. One fixture, a row per type: a QoS-policy record,
// a monitoring statistics record, a security-log record with texts and a
// sequence of records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "builtin_endpoints.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "eventually.h"

namespace {

// Both participants are created with this id; discovery pairs endpoints only within one domain.
constexpr dds_DomainId_t kDomain = 71;
constexpr auto kPatience = std::chrono::seconds(60);  // a guard against hangs only

// The typed calls of one built-in type T that a row uses.
template <typename T>
struct Typed {
  // The order of these members matters: TYPED fills them by position, without names.
  dds_ReturnCode_t (*register_type)(const struct dds_DomainParticipant *, const char *);
  const char *(*type_name)();
  dds_ReturnCode_t (*write)(dds_DataWriter *, const T *, dds_InstanceHandle_t);
  // The data sequence is untyped here, so exchange casts each element back to T itself.
  dds_ReturnCode_t (*take)(dds_DataReader *, cdr_sequence *, dds_SampleInfoSeq *, int32_t, dds_SampleStateMask,
                           dds_ViewStateMask, dds_InstanceStateMask);
  dds_ReturnCode_t (*return_loan)(dds_DataReader *, cdr_sequence *, dds_SampleInfoSeq *);
};

// SetUp brings up two participants on loopback, each exchange call adds its own topics, writer and
// reader to them, and TearDown removes whatever the calls left behind. exchange deletes none of
// its entities, so those of the earlier rows stay alive while later rows run, and each row needs a
// topic name of its own.
class BuiltinTypedEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Taken by reference, so that each participant is in the array as soon as it exists and
    // TearDown finds it even when a later step of SetUp fails.
    for (auto *&p : participants) {
      p = korvo::test::create_on_loopback(factory, kDomain);
      ASSERT_NE(p, nullptr);
    }
  }
  void TearDown() override {
    for (auto *p : participants) {
      // TearDown also runs after a failed SetUp, when one or both entries may still be null.
      if (p == nullptr) continue;
      // The order is required: a participant that still holds topics or endpoints cannot be
      // deleted.
      EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(p), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, p), dds_RETCODE_OK);
    }
    dds_DomainParticipantFactory_shutdown();
  }

  // Writes `sample` with the typed writer of participant 0 on a new topic and
  // hands what the typed reader of participant 1 takes to `check`.
  template <typename T>
  void exchange(const Typed<T> &typed, const char *topic_name, const T &sample,
                const std::function<void(const T &)> &check) {
    const char *type_name = typed.type_name();
    ASSERT_NE(type_name, nullptr);
    dds_Topic *topics[2] = {};
    for (int i = 0; i < 2; ++i) {
      // A registration belongs to one participant, so both sides need it before they can create a
      // topic of the type. Using the same name on both sides lets their endpoints match.
      ASSERT_EQ(typed.register_type(participants[i], type_name), dds_RETCODE_OK) << type_name;
      topics[i] = dds_DomainParticipant_create_topic(participants[i], topic_name, type_name, &dds_TOPIC_QOS_DEFAULT,
                                                     nullptr, 0);
      ASSERT_NE(topics[i], nullptr) << type_name;
    }
    dds_Publisher *pub =
        dds_DomainParticipant_create_publisher(participants[0], &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_Subscriber *sub =
        dds_DomainParticipant_create_subscriber(participants[1], &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sub, nullptr);
    dds_DataWriterQos wq;
    dds_DataWriterQos_copy(&wq, &dds_DATAWRITER_QOS_DEFAULT);
    wq.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    // Nothing below waits for the two sides to match, so the write may come before the reader is
    // discovered. Transient local makes the writer keep the sample for a late reader; the reader
    // must ask for it too, as a volatile one would get only what is written after the match.
    wq.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
    dds_DataReaderQos rq;
    dds_DataReaderQos_copy(&rq, &dds_DATAREADER_QOS_DEFAULT);
    rq.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    rq.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
    // With everything kept, a second sample would not push out the first, and the count at the end
    // would show it.
    rq.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, topics[0], &wq, nullptr, 0);
    dds_DataReader *reader =
        dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topics[1]), &rq, nullptr, 0);
    // Released before the null checks, because a failing ASSERT returns from the function at once.
    dds_DataWriterQos_finalize(&wq);
    dds_DataReaderQos_finalize(&rq);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);

    ASSERT_EQ(typed.write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK) << type_name;
    cdr_sequence *data = dds_DataSeq_create(4);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(4);
    // Counted outside the lambda, since the lambda runs once per poll and the total must survive
    // between runs.
    int valid = 0;
    const bool arrived = korvo::test::eventually(
        [&] {
          // Until discovery and delivery are done there is nothing to take; any result but OK
          // means another try, with no loan to give back.
          if (typed.take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                         dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK)
            return false;
          for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
            const auto *info = static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
            const auto *got = static_cast<const T *>(dds_DataSeq_get(data, i));
            // A record without valid data reports only a change of the instance's state; it has no
            // values to check and is not counted.
            if (info->valid_data && got != nullptr) {
              ++valid;
              // The check must run before the loan is returned, since the sample belongs to the
              // reader.
              check(*got);
            }
          }
          // Returned after each successful take, so that the same two sequences can serve the next
          // poll.
          EXPECT_EQ(typed.return_loan(reader, data, infos), dds_RETCODE_OK);
          // More than zero, not exactly one: two samples in one take end the polling at once and
          // fail the count below, instead of running into the time limit.
          return valid > 0;
        },
        kPatience);
    EXPECT_TRUE(arrived) << type_name << " never arrived";
    EXPECT_EQ(valid, 1) << type_name;
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participants[2] = {};
};

// T is pasted into the function names, so it must be the type's literal name: DDS_HistoryQosPolicy
// gives DDS_HistoryQosPolicyTypeSupport_register_type. An alias or a template parameter would not
// work.
#define TYPED(T)                                                                                         \
  Typed<T> {                                                                                             \
    T##TypeSupport_register_type, T##TypeSupport_get_type_name, T##DataWriter_write, T##DataReader_take, \
        T##DataReader_return_loan                                                                        \
  }

TEST_F(BuiltinTypedEndpointsTest, EachTypeCrossesBetweenParticipants) {
  {
    SCOPED_TRACE("QoS policy");
    DDS_HistoryQosPolicy history{};
    history.kind = DDS_KEEP_ALL_HISTORY_QOS;
    // Nonzero, so that a depth lost on the way cannot pass for a zeroed field.
    history.depth = 17;
    exchange<DDS_HistoryQosPolicy>(TYPED(DDS_HistoryQosPolicy), "TypedHistoryPolicy", history,
                                   [](const DDS_HistoryQosPolicy &got) {
                                     EXPECT_EQ(got.kind, DDS_KEEP_ALL_HISTORY_QOS);
                                     EXPECT_EQ(got.depth, 17);
                                   });
  }
  {
    SCOPED_TRACE("monitoring");
    // The first count needs more than 32 bits: cut to 32 it would arrive as 1912276171 and fail
    // the check.
    const DDSMonitoring_PacketStatistics packets{1234567890123ULL, 5, 987654321ULL, 42};
    exchange<DDSMonitoring_PacketStatistics>(TYPED(DDSMonitoring_PacketStatistics), "TypedPacketStatistics", packets,
                                             [](const DDSMonitoring_PacketStatistics &got) {
                                               EXPECT_EQ(got.count, 1234567890123ULL);
                                               EXPECT_EQ(got.count_change, 5u);
                                               EXPECT_EQ(got.bytes, 987654321ULL);
                                               EXPECT_EQ(got.bytes_change, 42u);
                                             });
  }
  {
    SCOPED_TRACE("security log");
    // Zeroed first, because structured_data is not set below; the reader's check expects it to
    // arrive with length 0.
    DDS_Security_BuiltinLoggingType log{};
    log.facility = 10;
    log.serverity = DDS_Security_WARNING_LEVEL;
    log.timestamp.seconds = 1700000000;
    log.timestamp.fraction = 250;
    // The text members are plain char pointers, hence the casts; these point to literals, so the
    // record must not be finalized or its texts freed.
    log.hostname = const_cast<char *>("host-a");
    log.hostip = const_cast<char *>("127.0.0.1");
    log.appname = const_cast<char *>("typed-test");
    log.procid = const_cast<char *>("4242");
    log.msgid = const_cast<char *>("AUTH");
    log.message = const_cast<char *>("handshake refused");
    exchange<DDS_Security_BuiltinLoggingType>(TYPED(DDS_Security_BuiltinLoggingType), "TypedSecurityLog", log,
                                              [](const DDS_Security_BuiltinLoggingType &got) {
                                                EXPECT_EQ(got.facility, 10);
                                                EXPECT_EQ(got.serverity, uint32_t(DDS_Security_WARNING_LEVEL));
                                                EXPECT_EQ(got.timestamp.seconds, 1700000000u);
                                                EXPECT_EQ(got.timestamp.fraction, 250u);
                                                EXPECT_STREQ(got.hostname, "host-a");
                                                EXPECT_STREQ(got.hostip, "127.0.0.1");
                                                EXPECT_STREQ(got.appname, "typed-test");
                                                EXPECT_STREQ(got.procid, "4242");
                                                EXPECT_STREQ(got.msgid, "AUTH");
                                                EXPECT_STREQ(got.message, "handshake refused");
                                                EXPECT_EQ(cdr_sequence_length(got.structured_data), 0u);
                                              });
  }
}

}  // namespace
