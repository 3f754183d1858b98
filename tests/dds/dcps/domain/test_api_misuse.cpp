// What the application can get wrong with entity addresses and loans, on a
// real participant of the loopback interface: every entity kind used after
// its deletion, deleted twice, and deleted while it still holds children;
// loans returned with sequences the reader never filled, a reader deleted
// with its loans out, and a participant deleted from its own listener. Each
// answers a code (and logs why); none reads freed memory, which the
// sanitizer build of this program checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "data.h"
#include "datareader.h"
#include "loopback_library.h"
#include "rtps_time.h"

namespace korvo::test {
namespace {

constexpr dds_DomainId_t kDomain = 63;

const ::testing::Environment *const kLibrary = ::testing::AddGlobalTestEnvironment(new LoopbackLibrary);

struct Sample {
  int32_t x;
};

// One participant with a type, a topic, a publisher with a writer and a
// subscriber with a reader; each case deletes what it needs to, and the
// fixture deletes what is left through the containing entities.
class ApiMisuse : public ::testing::Test {
 public:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(
        factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    dds_TypeSupport *ts = dds_TypeSupport_create("!a{(type=T,member=1)i(name=x)");
    ASSERT_EQ(dds_TypeSupport_register_type(ts, participant, "T"), dds_RETCODE_OK);
    dds_TypeSupport_delete(ts);
    topic = dds_DomainParticipant_create_topic(participant, "Misuse", "T", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(topic && publisher && subscriber);
    writer = dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    reader = dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                              &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(writer && reader);
    data = dds_DataSeq_create(4);
    infos = dds_SampleInfoSeq_create(4);
  }
  void TearDown() override {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    if (participant == nullptr) return;
    EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(participant), dds_RETCODE_OK);
    EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
  }

  // Hand the reader's cache one record, as its receive path does.
  void receive() {
    Data *record = Data_alloc();
    ASSERT_NE(record, nullptr);
    record->kind = RTPS_KIND_DATA;
    ASSERT_TRUE(rhc_push(&reader->cache, record, rtps_time()));
  }
  // A record received and read: the reader lends one element and its info.
  void lend() {
    receive();
    ASSERT_EQ(dds_DataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_NOT_READ_SAMPLE_STATE,
                                  dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
              dds_RETCODE_OK);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
  dds_DataSeq *data = nullptr;
  dds_SampleInfoSeq *infos = nullptr;
};

// A row: what is done first (delete, return...), what is then checked, and
// a line the log must hold.
struct MisuseCase {
  const char *what;
  std::function<void(ApiMisuse &)> run;
  const char *line;
};

const MisuseCase kCases[] = {
    {"writer: use after delete and delete twice",
     [](ApiMisuse &t) {
       ASSERT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_OK);
       EXPECT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_ALREADY_DELETED);
       const Sample s{1};
       EXPECT_EQ(dds_DataWriter_write(t.writer, &s, 0), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataWriter_dispose(t.writer, &s, 0), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataWriter_register_instance(t.writer, &s), dds_InstanceHandle_t{0});
     },
     "DataWriter Already deleted: self"},
    {"reader: use after delete and delete twice",
     [](ApiMisuse &t) {
       ASSERT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_OK);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataReader_read(t.reader, t.data, t.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                     dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
                 dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataReader_take(t.reader, t.data, t.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                     dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
                 dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_ALREADY_DELETED);
       Sample s{};
       dds_SampleInfo info{};
       EXPECT_EQ(dds_DataReader_take_next_sample(t.reader, &s, &info), dds_RETCODE_ALREADY_DELETED);
     },
     "DataReader Already deleted: self"},
    {"reader: deleted with its loans out",
     [](ApiMisuse &t) {
       t.lend();
       ASSERT_EQ(dds_SampleInfoSeq_length(t.infos), 1u);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_PRECONDITION_NOT_MET);
       EXPECT_NE(dds_SampleInfoSeq_get(t.infos, 0), nullptr) << "the loan is still good";
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_OK);
       EXPECT_EQ(dds_DataSeq_length(t.data), 0u);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_OK);
     },
     "lent samples not returned"},
    {"reader: loans returned with sequences the application filled",
     [](ApiMisuse &t) {
       Sample own{3};
       dds_SampleInfo own_info{};
       ASSERT_EQ(dds_DataSeq_add(t.data, &own), 1);
       ASSERT_EQ(dds_SampleInfoSeq_add(t.infos, &own_info), 1);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_PRECONDITION_NOT_MET);
       EXPECT_EQ(dds_DataSeq_length(t.data), 1u) << "nothing released";
       // One of the reader's loans beside one of the application's: still
       // refused whole, and the reader's loan is then returned on its own.
       t.lend();
       ASSERT_EQ(dds_DataSeq_length(t.data), 2u);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_PRECONDITION_NOT_MET);
       dds_DataSeq_remove(t.data, 0);
       dds_SampleInfoSeq_remove(t.infos, 0);
       // Lengths that differ are not a loan either.
       void *lent_info = dds_SampleInfoSeq_remove(t.infos, 0);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_SampleInfoSeq_add(t.infos, lent_info), 1);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_OK);
     },
     "DataReader Return loan: the sequences hold elements this reader did not lend"},
    {"publisher: deleted with a writer, then use after delete and delete twice",
     [](ApiMisuse &t) {
       EXPECT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Publisher_create_datawriter(t.publisher, t.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0),
                 nullptr);
       EXPECT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_ALREADY_DELETED);
     },
     "Cannot delete Publisher(entityId="},
    {"subscriber: deleted with a reader, then use after delete and delete twice",
     [](ApiMisuse &t) {
       EXPECT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber),
                 dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_Subscriber_delete_contained_entities(t.subscriber), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Subscriber_create_datareader(t.subscriber, reinterpret_cast<dds_TopicDescription *>(t.topic),
                                                  &dds_DATAREADER_QOS_DEFAULT, nullptr, 0),
                 nullptr);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_ALREADY_DELETED);
     },
     "it still holds DataReader(entityId="},
    {"topic: deleted with endpoints, then use after delete and delete twice",
     [](ApiMisuse &t) {
       EXPECT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_OK);
       ASSERT_EQ(dds_Subscriber_delete_contained_entities(t.subscriber), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Publisher_create_datawriter(t.publisher, t.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0),
                 nullptr);
       dds_StringSeq *none = dds_StringSeq_create(1);
       EXPECT_EQ(dds_DomainParticipant_create_contentfilteredtopic(t.participant, "F", t.topic, "x > 1", none),
                 nullptr);
       dds_StringSeq_delete(none);
     },
     "Participant Already deleted: a_topic"},
    {"content-filtered topic: delete twice",
     [](ApiMisuse &t) {
       dds_StringSeq *none = dds_StringSeq_create(1);
       dds_ContentFilteredTopic *cft =
           dds_DomainParticipant_create_contentfilteredtopic(t.participant, "F", t.topic, "x > 1", none);
       dds_StringSeq_delete(none);
       ASSERT_NE(cft, nullptr);
       ASSERT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(t.participant, cft), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(t.participant, cft), dds_RETCODE_ALREADY_DELETED);
     },
     "Participant Already deleted: a_contentfilteredtopic"},
    {"participant: deleted with children, then use after delete and delete twice",
     [](ApiMisuse &t) {
       EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, t.participant),
                 dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_DomainParticipant_delete_contained_entities(t.participant), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, t.participant), dds_RETCODE_OK);
       dds_DomainParticipant *gone = t.participant;
       t.participant = nullptr;
       EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, gone), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DomainParticipant_create_publisher(gone, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0), nullptr);
       EXPECT_EQ(dds_DomainParticipant_create_subscriber(gone, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0), nullptr);
       EXPECT_EQ(dds_DomainParticipant_create_topic(gone, "Other", "T", &dds_TOPIC_QOS_DEFAULT, nullptr, 0), nullptr);
       EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(gone), dds_RETCODE_ALREADY_DELETED);
       // Its children went with it.
       EXPECT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_ALREADY_DELETED);
     },
     "Participant Cannot delete DomainParticipant: it still holds Publisher(entityId="},
};

TEST_F(ApiMisuse, EveryMisuseAnswersACode) {
  // Each case on a fresh set of entities: the fixture is rebuilt per row.
  for (const MisuseCase &c : kCases) {
    SCOPED_TRACE(c.what);
    if (participant == nullptr) SetUp();
    const std::string log = library_log([&] { c.run(*this); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    TearDown();
    participant = nullptr;
    data = nullptr;
    infos = nullptr;
  }
}

// A participant deleted from its own listener would free the engine running
// the listener: the deletion is refused, and works from another thread (the
// fixture's).
std::atomic<int> g_listener_rc{-1};
dds_DomainParticipant *g_listened = nullptr;

void delete_own_participant(dds_DataReader *) {
  if (g_listener_rc.load() != -1) return;
  g_listener_rc.store(
      dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), g_listened));
}

TEST_F(ApiMisuse, ParticipantDeletedFromItsOwnListenerIsRefused) {
  dds_DataReaderListener listener{};
  listener.on_data_available = delete_own_participant;
  g_listened = participant;
  // Children first: the refusal must come from the thread, not the children.
  ASSERT_EQ(dds_DataReader_set_listener(reader, &listener, dds_DATA_AVAILABLE_STATUS), dds_RETCODE_OK);
  const std::string log = library_log([&] {
    receive();
    ASSERT_EQ(dds_Subscriber_notify_datareaders(subscriber), dds_RETCODE_OK);
    for (int i = 0; i < 2000 && g_listener_rc.load() == -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_NE(g_listener_rc.load(), -1) << "the listener never ran";
  EXPECT_EQ(g_listener_rc.load(), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_NE(log.find("Participant Cannot delete DomainParticipant from one of its own listeners"), std::string::npos)
      << log;
  ASSERT_EQ(dds_DataReader_set_listener(reader, nullptr, 0), dds_RETCODE_OK);
}

}  // namespace
}  // namespace korvo::test
