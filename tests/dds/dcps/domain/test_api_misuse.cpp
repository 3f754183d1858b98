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
#include <type_traits>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "data.h"
#include "datareader.h"
#include "loopback_library.h"
#include "rtps_time.h"

namespace korvo::test {
namespace {

// Drives an entity API on a live participant with calls an application should not make, and checks
// both the answer and the line logged for it. Two tests are table-driven: a row's lambda gets the
// fixture, or the address of an entity just deleted, and runs inside a log capture whose text is
// searched afterwards. These tests rebuild the fixture by hand within one test body, so a null
// participant is the shared sign that SetUp has to run again. The last test makes its call from a
// reader's listener and passes the answer back through an atomic.
constexpr dds_DomainId_t kDomain = 63;

// Exists for its initializer: the environment has to be registered before the tests start, and
// googletest then owns the object and deletes it, so nothing here may.
const ::testing::Environment *const kLibrary = ::testing::AddGlobalTestEnvironment(new LoopbackLibrary);

// The application's side of the type registered as "T". Its field is the x that the filter
// expression "x > 1" refers to, so the struct and the type string in SetUp have to change
// together.
struct Sample {
  int32_t x;
};

// One participant with a type, a topic, a publisher with a writer and a
// subscriber with a reader; each case deletes what it needs to, and the
// fixture deletes what is left through the containing entities.
class ApiMisuse : public ::testing::Test {
 public:
  // Runs once from googletest and again by hand for later rows of the table-driven tests. It
  // therefore assigns each field anew and relies on nothing left from an earlier round.
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    // The list is passed without a count, so the pair of nulls is what ends it; a further property
    // has to go before that pair.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(
        factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    dds_TypeSupport *ts = dds_TypeSupport_create("!a{(type=T,member=1)i(name=x)");
    // The name "T" ties three places together: this registration, the topic created below, and the
    // topic that the participant row tries to create after deletion.
    ASSERT_EQ(dds_TypeSupport_register_type(ts, participant, "T"), dds_RETCODE_OK);
    // Deleted before the topic is created, so from here on the type is reached only by its
    // registered name.
    dds_TypeSupport_delete(ts);
    topic = dds_DomainParticipant_create_topic(participant, "Misuse", "T", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(topic && publisher && subscriber);
    // The writer and the reader share one topic, which is why the topic row has to remove both
    // before the topic can go.
    writer = dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    reader = dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                              &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    ASSERT_TRUE(writer && reader);
    // Fresh sequences for each set of entities, so a row starts with lengths of 0 and can check
    // exact lengths after a read or an add.
    data = dds_DataSeq_create(4);
    infos = dds_SampleInfoSeq_create(4);
  }
  // Safe to reach with the participant already gone: the sequences are released before the early
  // return, so a row that deletes the participant does not leak them. A case that borrows samples
  // has to return them before it ends, because the sequences that name the loan are deleted first
  // here.
  void TearDown() override {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    // Null means that the case deleted the participant itself, and its children with it.
    if (participant == nullptr) return;
    // The order matters: a participant that still has children refuses deletion with
    // PRECONDITION_NOT_MET, as the participant row shows. The call also has to succeed when a case
    // has already deleted some of the children.
    EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(participant), dds_RETCODE_OK);
    EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
  }

  // Hand the reader's cache one record, as its receive path does.
  void receive() {
    // Skips the network and the writer, so a case has its sample as soon as this returns. Only the
    // kind is set here; the cases look at codes and sequence lengths and never at a sample's
    // value.
    Data *record = Data_alloc();
    ASSERT_NE(record, nullptr);
    record->kind = RTPS_KIND_DATA;
    // The push has to be accepted, or the read in lend() would find nothing to lend. A failed
    // ASSERT leaves only this helper, not the case that called it.
    ASSERT_TRUE(rhc_push(&reader->cache, record, rtps_time()));
  }
  // A record received and read: the reader lends one element and its info.
  void lend() {
    receive();
    // A read, not a take, and only of samples not read before. The loan is added behind whatever
    // the sequences already hold: with one application element in each, both lengths go from 1 to
    // 2 and the loan sits at index 1.
    ASSERT_EQ(dds_DataReader_read(reader, data, infos, dds_LENGTH_UNLIMITED, dds_NOT_READ_SAMPLE_STATE,
                                  dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
              dds_RETCODE_OK);
  }

  // The fields are public because the row lambdas and delete_entity work on the fixture from
  // outside the class.
  dds_DomainParticipantFactory *factory = nullptr;
  // Set to null by whoever deletes the participant, and by the test loops after TearDown. TearDown
  // and the loops both test it, so a row that deletes the participant without clearing this would
  // make TearDown use a dead address.
  dds_DomainParticipant *participant = nullptr;
  // This and the four entity pointers below are left as they are when their entity is deleted: the
  // dead address is just what the later calls of a case need.
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;
  // Filled by reads with loans, or by a case with its own elements. Both sequences have to hold
  // matching entries when a loan is returned.
  dds_DataSeq *data = nullptr;
  dds_SampleInfoSeq *infos = nullptr;
};

// A row: what is done first (delete, return...), what is then checked, and
// a line the log must hold.
struct MisuseCase {
  // Shown by SCOPED_TRACE with each failure, since the rows share one test body.
  const char *what;
  // Answers nothing, which the ASSERT macros need. A failed ASSERT ends only this lambda; the loop
  // still checks the log, tears down and goes on to the next row.
  std::function<void(ApiMisuse &)> run;
  // Searched as a substring, so a row can stop before a part that varies, such as the number after
  // "entityId=".
  const char *line;
};

// Rows do not build on each other, since each gets new entities. Within a row the usual order is
// the refused deletion, the removal of what blocked it, the deletion that works, and then calls
// with the dead address.
const MisuseCase kCases[] = {
    {"writer: use after delete and delete twice",
     [](ApiMisuse &t) {
       // An ASSERT, because the rest of the row means nothing if the writer is still alive.
       ASSERT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_OK);
       EXPECT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_ALREADY_DELETED);
       // A proper sample, so that the dead writer is the only thing wrong with the calls below.
       const Sample s{1};
       EXPECT_EQ(dds_DataWriter_write(t.writer, &s, 0), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataWriter_dispose(t.writer, &s, 0), dds_RETCODE_ALREADY_DELETED);
       // This call answers a handle and has no return code to give, so the refusal shows as handle
       // 0.
       EXPECT_EQ(dds_DataWriter_register_instance(t.writer, &s), dds_InstanceHandle_t{0});
     },
     "DataWriter Already deleted: self"},
    {"reader: use after delete and delete twice",
     [](ApiMisuse &t) {
       // From here t.reader is a dead address, while the subscriber that is asked to delete it
       // again is still alive.
       ASSERT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_OK);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataReader_read(t.reader, t.data, t.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                     dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
                 dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataReader_take(t.reader, t.data, t.infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                     dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE),
                 dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_ALREADY_DELETED);
       // Real memory for the sample and its info, so that the call has nothing but the reader to
       // object to.
       Sample s{};
       dds_SampleInfo info{};
       EXPECT_EQ(dds_DataReader_take_next_sample(t.reader, &s, &info), dds_RETCODE_ALREADY_DELETED);
     },
     "DataReader Already deleted: self"},
    {"reader: deleted with its loans out",
     [](ApiMisuse &t) {
       t.lend();
       // Makes sure that one element is really on loan; without it the deletion below would be
       // accepted and the row would test nothing.
       ASSERT_EQ(dds_SampleInfoSeq_length(t.infos), 1u);
       // The refusal must leave the reader and its loan untouched: the lines below still use the
       // lent info and then return it to the same reader.
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_PRECONDITION_NOT_MET);
       EXPECT_NE(dds_SampleInfoSeq_get(t.infos, 0), nullptr) << "the loan is still good";
       // Returning the loan empties the sequences and removes the only obstacle, so the same
       // deletion succeeds at the end of the row.
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_OK);
       EXPECT_EQ(dds_DataSeq_length(t.data), 0u);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_OK);
     },
     "lent samples not returned"},
    {"reader: loans returned with sequences the application filled",
     [](ApiMisuse &t) {
       // Elements of the application, which the reader has no record of lending. Both sequences
       // get one, so their lengths agree and only the origin of the elements is wrong.
       Sample own{3};
       dds_SampleInfo own_info{};
       ASSERT_EQ(dds_DataSeq_add(t.data, &own), 1);
       ASSERT_EQ(dds_SampleInfoSeq_add(t.infos, &own_info), 1);
       // A refusal is all or nothing: the sequences keep their contents, which the length of 1
       // below confirms.
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_PRECONDITION_NOT_MET);
       EXPECT_EQ(dds_DataSeq_length(t.data), 1u) << "nothing released";
       // One of the reader's loans beside one of the application's: still
       // refused whole, and the reader's loan is then returned on its own.
       t.lend();
       // One application element at index 0 and the reader's loan at index 1. The mixture is what
       // the next call has to refuse.
       ASSERT_EQ(dds_DataSeq_length(t.data), 2u);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_PRECONDITION_NOT_MET);
       // Takes out the application's pair at index 0, so that the loan moves to index 0 in both
       // sequences.
       dds_DataSeq_remove(t.data, 0);
       dds_SampleInfoSeq_remove(t.infos, 0);
       // Lengths that differ are not a loan either.
       void *lent_info = dds_SampleInfoSeq_remove(t.infos, 0);
       // The data sequence holds 1 element and the info sequence 0. The data element alone is a
       // real loan, yet it must not be released without its info.
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_PRECONDITION_NOT_MET);
       // The very pointer that was removed goes back, so the pair is again what the reader lent
       // and the return below is accepted. The row must end this way, with no loan left for
       // TearDown.
       ASSERT_EQ(dds_SampleInfoSeq_add(t.infos, lent_info), 1);
       EXPECT_EQ(dds_DataReader_return_loan(t.reader, t.data, t.infos), dds_RETCODE_OK);
     },
     "DataReader Return loan: the sequences hold elements this reader did not lend"},
    {"publisher: deleted with a writer, then use after delete and delete twice",
     [](ApiMisuse &t) {
       // This refusal, with the writer still inside, is what logs the line that the row expects.
       EXPECT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_PRECONDITION_NOT_MET);
       // Deletes the writer too, so from here both t.writer and, after the next line, t.publisher
       // are dead.
       ASSERT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Publisher_create_datawriter(t.publisher, t.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0),
                 nullptr);
       // Two dead addresses in one call: the publisher asked and the writer named.
       EXPECT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_ALREADY_DELETED);
     },
     "Cannot delete Publisher(entityId="},
    {"subscriber: deleted with a reader, then use after delete and delete twice",
     [](ApiMisuse &t) {
       // The expected line comes from this refusal and names the kind of child in the way, here
       // the reader.
       EXPECT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber),
                 dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_Subscriber_delete_contained_entities(t.subscriber), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber), dds_RETCODE_ALREADY_DELETED);
       // A creating call has no code to answer, so null stands for the refusal.
       EXPECT_EQ(dds_Subscriber_create_datareader(t.subscriber, reinterpret_cast<dds_TopicDescription *>(t.topic),
                                                  &dds_DATAREADER_QOS_DEFAULT, nullptr, 0),
                 nullptr);
       EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_ALREADY_DELETED);
     },
     "it still holds DataReader(entityId="},
    {"topic: deleted with endpoints, then use after delete and delete twice",
     [](ApiMisuse &t) {
       // Writer and reader are children of the publisher and the subscriber, not of the topic, but
       // their use of the topic is enough to block its deletion.
       EXPECT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_PRECONDITION_NOT_MET);
       // Both kinds of endpoint have to go. Removing only the writer would leave the reader
       // holding the topic.
       ASSERT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_OK);
       ASSERT_EQ(dds_Subscriber_delete_contained_entities(t.subscriber), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_OK);
       // The participant is alive and the argument is dead, so the log names the argument,
       // "a_topic", where the other rows have "self" for the entity called on.
       EXPECT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_ALREADY_DELETED);
       // Publisher alive, topic dead: the call must check its topic argument as well as the entity
       // it is made on.
       EXPECT_EQ(dds_Publisher_create_datawriter(t.publisher, t.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0),
                 nullptr);
       // An empty parameter list, which fits "x > 1" as it has no placeholders. The dead topic is
       // then the only reason for the null answer.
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
       // Only the filtered topic is deleted. The topic it was made from stays for TearDown to
       // remove.
       ASSERT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(t.participant, cft), dds_RETCODE_OK);
       EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(t.participant, cft), dds_RETCODE_ALREADY_DELETED);
     },
     "Participant Already deleted: a_contentfilteredtopic"},
    {"participant: deleted with children, then use after delete and delete twice",
     [](ApiMisuse &t) {
       // Refused because of the children from SetUp; the expected line names the publisher among
       // them.
       EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, t.participant),
                 dds_RETCODE_PRECONDITION_NOT_MET);
       ASSERT_EQ(dds_DomainParticipant_delete_contained_entities(t.participant), dds_RETCODE_OK);
       ASSERT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, t.participant), dds_RETCODE_OK);
       // The address is kept for the calls below, while the fixture's own pointer is cleared so
       // that TearDown leaves the dead participant alone.
       dds_DomainParticipant *gone = t.participant;
       t.participant = nullptr;
       EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, gone), dds_RETCODE_ALREADY_DELETED);
       EXPECT_EQ(dds_DomainParticipant_create_publisher(gone, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0), nullptr);
       EXPECT_EQ(dds_DomainParticipant_create_subscriber(gone, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0), nullptr);
       // "T" was registered with this participant and the QoS is the default, so the arguments
       // would be in order if the participant were alive.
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
    // False in the first round, where googletest has already called SetUp; true in later rounds,
    // because the end of the loop clears the pointer.
    if (participant == nullptr) SetUp();
    // The whole case runs inside the capture, so the line may come from any of its calls. SetUp
    // and TearDown stay outside and cannot supply it.
    const std::string log = library_log([&] { c.run(*this); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Called by hand to end the row. The pointers are then cleared for two reasons: the next round
    // sees that it must call SetUp, and googletest's own TearDown after the last row does not
    // delete the same objects again.
    TearDown();
    participant = nullptr;
    data = nullptr;
    infos = nullptr;
  }
}

// ---- Every call on a deleted entity ------------------------------------------------

enum class Kind { Participant, Topic, Publisher, Subscriber, Writer, Reader };

// Delete the fixture's entity of `kind` (with its children first, where it
// has any) and answer its address, now dead.
void *delete_entity(ApiMisuse &t, Kind kind) {
  // The checks here are EXPECTs because an ASSERT returns without a value, which a function that
  // answers a pointer cannot do.
  void *gone = nullptr;
  switch (kind) {
    case Kind::Writer:
      gone = t.writer;
      EXPECT_EQ(dds_Publisher_delete_datawriter(t.publisher, t.writer), dds_RETCODE_OK);
      break;
    case Kind::Reader:
      gone = t.reader;
      EXPECT_EQ(dds_Subscriber_delete_datareader(t.subscriber, t.reader), dds_RETCODE_OK);
      break;
    case Kind::Publisher:
      gone = t.publisher;
      // The writer goes first, since a publisher that still holds one refuses to be deleted.
      EXPECT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_publisher(t.participant, t.publisher), dds_RETCODE_OK);
      break;
    case Kind::Subscriber:
      gone = t.subscriber;
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(t.subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(t.participant, t.subscriber), dds_RETCODE_OK);
      break;
    case Kind::Topic:
      gone = t.topic;
      // Both endpoints use the topic, so both containers are emptied. The publisher and the
      // subscriber themselves stay alive for TearDown.
      EXPECT_EQ(dds_Publisher_delete_contained_entities(t.publisher), dds_RETCODE_OK);
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(t.subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(t.participant, t.topic), dds_RETCODE_OK);
      break;
    case Kind::Participant:
      gone = t.participant;
      EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(t.participant), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(t.factory, t.participant), dds_RETCODE_OK);
      // Keeps TearDown away from the deleted participant; the caller still has its address through
      // the returned value.
      t.participant = nullptr;
      break;
  }
  return gone;
}

// What a call answered, as one number: a return code or integer as is, a
// pointer or a listener as 0 when null (empty) and 1 otherwise.
template <typename T>
int64_t answer(const T &value) {
  // The branches are chosen at compile time because each compiles only for its own sort of type:
  // an integer cannot be compared with nullptr, and a struct cannot be cast to a number.
  if constexpr (std::is_pointer_v<T>) {
    return value == nullptr ? 0 : 1;
  } else if constexpr (std::is_class_v<T>) {
    // A listener comes back by value and has no equality operator to rely on, so its bytes are
    // compared with those of a value-initialized one. One callback set is enough to turn the
    // answer into 1.
    const T empty{};
    return std::memcmp(&value, &empty, sizeof value) == 0 ? 0 : 1;
  } else {
    // Covers return codes, instance handles, status masks and the domain id, which lets one
    // integer column hold the expected answer for calls of very different types.
    return static_cast<int64_t>(value);
  }
}

// Widened to the type that answer() gives, so the tables compare like with like.
constexpr int64_t kDeleted = dds_RETCODE_ALREADY_DELETED;

// A row: a call made with the address of a deleted entity of `kind` (the
// argument), and the answer it must give.
struct DeletedCall {
  // Has to agree with the type the row casts to: the test passes a row only the address of an
  // entity of this kind.
  Kind kind;
  const char *call;
  // Takes a void pointer so that calls on six different entity types fit in one table.
  std::function<int64_t(void *)> run;
  int64_t expected;
};

// Undoes the conversion to void pointer made in delete_entity. The cast checks nothing, so E must
// be the type of the entity that was deleted.
template <typename E>
E *as(void *gone) {
  return static_cast<E *>(gone);
}

// Calls that answer a return code expect kDeleted. Those that answer a pointer, listener, handle,
// mask or id have no room for a code and expect 0. A new row follows the same split, and any other
// argument it passes should be valid, so that the dead entity is the only cause of the answer.
const DeletedCall kDeletedCalls[] = {
    {Kind::Participant, "enable",
     [](void *g) { return answer(dds_DomainParticipant_enable(as<dds_DomainParticipant>(g))); }, kDeleted},
    {Kind::Participant, "set_qos",
     [](void *g) {
       return answer(dds_DomainParticipant_set_qos(as<dds_DomainParticipant>(g), &dds_PARTICIPANT_QOS_DEFAULT));
     },
     kDeleted},
    {Kind::Participant, "get_qos",
     [](void *g) {
       // The structure is real and zeroed; the call can refuse only because of the entity, not for
       // want of somewhere to write.
       dds_DomainParticipantQos q{};
       return answer(dds_DomainParticipant_get_qos(as<dds_DomainParticipant>(g), &q));
     },
     kDeleted},
    {Kind::Participant, "set_listener",
     [](void *g) { return answer(dds_DomainParticipant_set_listener(as<dds_DomainParticipant>(g), nullptr, 0)); },
     kDeleted},
    {Kind::Participant, "get_listener",
     [](void *g) { return answer(dds_DomainParticipant_get_listener(as<dds_DomainParticipant>(g))); }, 0},
    {Kind::Participant, "get_statuscondition",
     [](void *g) { return answer(dds_DomainParticipant_get_statuscondition(as<dds_DomainParticipant>(g))); }, 0},
    {Kind::Participant, "get_status_changes",
     [](void *g) { return answer(dds_DomainParticipant_get_status_changes(as<dds_DomainParticipant>(g))); }, 0},
    {Kind::Participant, "get_instance_handle",
     [](void *g) { return answer(dds_DomainParticipant_get_instance_handle(as<dds_DomainParticipant>(g))); }, 0},
    {Kind::Participant, "get_domain_id",
     [](void *g) { return answer(dds_DomainParticipant_get_domain_id(as<dds_DomainParticipant>(g))); }, 0},
    {Kind::Participant, "get_name",
     [](void *g) {
       // The call is given no size, so the buffer has to be roomy enough by itself.
       char name[256] = {};
       return answer(dds_DomainParticipant_get_name(as<dds_DomainParticipant>(g), name));
     },
     kDeleted},
    {Kind::Participant, "get_default_publisher_qos",
     [](void *g) {
       dds_PublisherQos q{};
       return answer(dds_DomainParticipant_get_default_publisher_qos(as<dds_DomainParticipant>(g), &q));
     },
     kDeleted},
    {Kind::Topic, "enable", [](void *g) { return answer(dds_Topic_enable(as<dds_Topic>(g))); }, kDeleted},
    {Kind::Topic, "set_qos",
     [](void *g) { return answer(dds_Topic_set_qos(as<dds_Topic>(g), &dds_TOPIC_QOS_DEFAULT)); }, kDeleted},
    {Kind::Topic, "get_qos",
     [](void *g) {
       dds_TopicQos q{};
       return answer(dds_Topic_get_qos(as<dds_Topic>(g), &q));
     },
     kDeleted},
    {Kind::Topic, "set_listener", [](void *g) { return answer(dds_Topic_set_listener(as<dds_Topic>(g), nullptr, 0)); },
     kDeleted},
    {Kind::Topic, "get_listener", [](void *g) { return answer(dds_Topic_get_listener(as<dds_Topic>(g))); }, 0},
    {Kind::Topic, "get_statuscondition",
     [](void *g) { return answer(dds_Topic_get_statuscondition(as<dds_Topic>(g))); }, 0},
    {Kind::Topic, "get_status_changes", [](void *g) { return answer(dds_Topic_get_status_changes(as<dds_Topic>(g))); },
     0},
    {Kind::Topic, "get_instance_handle",
     [](void *g) { return answer(dds_Topic_get_instance_handle(as<dds_Topic>(g))); }, 0},
    {Kind::Topic, "get_inconsistent_topic_status",
     [](void *g) {
       // The status calls fill a structure of the caller and answer a code, so they expect
       // kDeleted, unlike get_status_changes, whose mask is the answer itself.
       dds_InconsistentTopicStatus s{};
       return answer(dds_Topic_get_inconsistent_topic_status(as<dds_Topic>(g), &s));
     },
     kDeleted},
    {Kind::Topic, "get_name", [](void *g) { return answer(dds_Topic_get_name(as<dds_Topic>(g))); }, 0},
    {Kind::Topic, "get_participant", [](void *g) { return answer(dds_Topic_get_participant(as<dds_Topic>(g))); }, 0},
    {Kind::Publisher, "enable", [](void *g) { return answer(dds_Publisher_enable(as<dds_Publisher>(g))); }, kDeleted},
    {Kind::Publisher, "set_qos",
     [](void *g) { return answer(dds_Publisher_set_qos(as<dds_Publisher>(g), &dds_PUBLISHER_QOS_DEFAULT)); }, kDeleted},
    {Kind::Publisher, "get_qos",
     [](void *g) {
       dds_PublisherQos q{};
       return answer(dds_Publisher_get_qos(as<dds_Publisher>(g), &q));
     },
     kDeleted},
    {Kind::Publisher, "set_listener",
     [](void *g) { return answer(dds_Publisher_set_listener(as<dds_Publisher>(g), nullptr, 0)); }, kDeleted},
    {Kind::Publisher, "get_listener", [](void *g) { return answer(dds_Publisher_get_listener(as<dds_Publisher>(g))); },
     0},
    {Kind::Publisher, "get_statuscondition",
     [](void *g) { return answer(dds_Publisher_get_statuscondition(as<dds_Publisher>(g))); }, 0},
    {Kind::Publisher, "get_status_changes",
     [](void *g) { return answer(dds_Publisher_get_status_changes(as<dds_Publisher>(g))); }, 0},
    {Kind::Publisher, "get_instance_handle",
     [](void *g) { return answer(dds_Publisher_get_instance_handle(as<dds_Publisher>(g))); }, 0},
    {Kind::Publisher, "get_participant",
     [](void *g) { return answer(dds_Publisher_get_participant(as<dds_Publisher>(g))); }, 0},
    {Kind::Publisher, "get_name",
     [](void *g) {
       char name[256] = {};
       return answer(dds_Publisher_get_name(as<dds_Publisher>(g), name));
     },
     kDeleted},
    {Kind::Subscriber, "enable", [](void *g) { return answer(dds_Subscriber_enable(as<dds_Subscriber>(g))); },
     kDeleted},
    {Kind::Subscriber, "set_qos",
     [](void *g) { return answer(dds_Subscriber_set_qos(as<dds_Subscriber>(g), &dds_SUBSCRIBER_QOS_DEFAULT)); },
     kDeleted},
    {Kind::Subscriber, "get_qos",
     [](void *g) {
       dds_SubscriberQos q{};
       return answer(dds_Subscriber_get_qos(as<dds_Subscriber>(g), &q));
     },
     kDeleted},
    {Kind::Subscriber, "set_listener",
     [](void *g) { return answer(dds_Subscriber_set_listener(as<dds_Subscriber>(g), nullptr, 0)); }, kDeleted},
    {Kind::Subscriber, "get_listener",
     [](void *g) { return answer(dds_Subscriber_get_listener(as<dds_Subscriber>(g))); }, 0},
    {Kind::Subscriber, "get_statuscondition",
     [](void *g) { return answer(dds_Subscriber_get_statuscondition(as<dds_Subscriber>(g))); }, 0},
    {Kind::Subscriber, "get_status_changes",
     [](void *g) { return answer(dds_Subscriber_get_status_changes(as<dds_Subscriber>(g))); }, 0},
    {Kind::Subscriber, "get_instance_handle",
     [](void *g) { return answer(dds_Subscriber_get_instance_handle(as<dds_Subscriber>(g))); }, 0},
    {Kind::Subscriber, "get_participant",
     [](void *g) { return answer(dds_Subscriber_get_participant(as<dds_Subscriber>(g))); }, 0},
    {Kind::Subscriber, "get_name",
     [](void *g) {
       char name[256] = {};
       return answer(dds_Subscriber_get_name(as<dds_Subscriber>(g), name));
     },
     kDeleted},
    {Kind::Writer, "enable", [](void *g) { return answer(dds_DataWriter_enable(as<dds_DataWriter>(g))); }, kDeleted},
    {Kind::Writer, "set_qos",
     [](void *g) { return answer(dds_DataWriter_set_qos(as<dds_DataWriter>(g), &dds_DATAWRITER_QOS_DEFAULT)); },
     kDeleted},
    {Kind::Writer, "get_qos",
     [](void *g) {
       dds_DataWriterQos q{};
       return answer(dds_DataWriter_get_qos(as<dds_DataWriter>(g), &q));
     },
     kDeleted},
    {Kind::Writer, "set_listener",
     [](void *g) { return answer(dds_DataWriter_set_listener(as<dds_DataWriter>(g), nullptr, 0)); }, kDeleted},
    {Kind::Writer, "get_listener", [](void *g) { return answer(dds_DataWriter_get_listener(as<dds_DataWriter>(g))); },
     0},
    {Kind::Writer, "get_statuscondition",
     [](void *g) { return answer(dds_DataWriter_get_statuscondition(as<dds_DataWriter>(g))); }, 0},
    {Kind::Writer, "get_status_changes",
     [](void *g) { return answer(dds_DataWriter_get_status_changes(as<dds_DataWriter>(g))); }, 0},
    {Kind::Writer, "get_instance_handle",
     [](void *g) { return answer(dds_DataWriter_get_instance_handle(as<dds_DataWriter>(g))); }, 0},
    {Kind::Writer, "get_topic", [](void *g) { return answer(dds_DataWriter_get_topic(as<dds_DataWriter>(g))); }, 0},
    {Kind::Writer, "get_publisher", [](void *g) { return answer(dds_DataWriter_get_publisher(as<dds_DataWriter>(g))); },
     0},
    {Kind::Writer, "get_name",
     [](void *g) {
       char name[256] = {};
       return answer(dds_DataWriter_get_name(as<dds_DataWriter>(g), name));
     },
     kDeleted},
    {Kind::Writer, "get_guid",
     [](void *g) {
       // The GUID is written to the caller's variable, which leaves the return value free for a
       // code. get_instance_handle answers the handle directly and so expects 0.
       dds_GUID_t guid{};
       return answer(dds_DataWriter_get_guid(as<dds_DataWriter>(g), &guid));
     },
     kDeleted},
    {Kind::Writer, "get_liveliness_lost_status",
     [](void *g) {
       dds_LivelinessLostStatus s{};
       return answer(dds_DataWriter_get_liveliness_lost_status(as<dds_DataWriter>(g), &s));
     },
     kDeleted},
    {Kind::Writer, "get_publication_matched_status",
     [](void *g) {
       dds_PublicationMatchedStatus s{};
       return answer(dds_DataWriter_get_publication_matched_status(as<dds_DataWriter>(g), &s));
     },
     kDeleted},
    {Kind::Reader, "enable", [](void *g) { return answer(dds_DataReader_enable(as<dds_DataReader>(g))); }, kDeleted},
    {Kind::Reader, "set_qos",
     [](void *g) { return answer(dds_DataReader_set_qos(as<dds_DataReader>(g), &dds_DATAREADER_QOS_DEFAULT)); },
     kDeleted},
    {Kind::Reader, "get_qos",
     [](void *g) {
       dds_DataReaderQos q{};
       return answer(dds_DataReader_get_qos(as<dds_DataReader>(g), &q));
     },
     kDeleted},
    {Kind::Reader, "set_listener",
     [](void *g) { return answer(dds_DataReader_set_listener(as<dds_DataReader>(g), nullptr, 0)); }, kDeleted},
    {Kind::Reader, "get_listener", [](void *g) { return answer(dds_DataReader_get_listener(as<dds_DataReader>(g))); },
     0},
    {Kind::Reader, "get_statuscondition",
     [](void *g) { return answer(dds_DataReader_get_statuscondition(as<dds_DataReader>(g))); }, 0},
    {Kind::Reader, "get_status_changes",
     [](void *g) { return answer(dds_DataReader_get_status_changes(as<dds_DataReader>(g))); }, 0},
    {Kind::Reader, "get_instance_handle",
     [](void *g) { return answer(dds_DataReader_get_instance_handle(as<dds_DataReader>(g))); }, 0},
    {Kind::Reader, "get_topicdescription",
     [](void *g) { return answer(dds_DataReader_get_topicdescription(as<dds_DataReader>(g))); }, 0},
    {Kind::Reader, "get_subscriber",
     [](void *g) { return answer(dds_DataReader_get_subscriber(as<dds_DataReader>(g))); }, 0},
    {Kind::Reader, "get_name",
     [](void *g) {
       char name[256] = {};
       return answer(dds_DataReader_get_name(as<dds_DataReader>(g), name));
     },
     kDeleted},
    {Kind::Reader, "get_liveliness_changed_status",
     [](void *g) {
       dds_LivelinessChangedStatus s{};
       return answer(dds_DataReader_get_liveliness_changed_status(as<dds_DataReader>(g), &s));
     },
     kDeleted},
    {Kind::Reader, "get_subscription_matched_status",
     [](void *g) {
       dds_SubscriptionMatchedStatus s{};
       return answer(dds_DataReader_get_subscription_matched_status(as<dds_DataReader>(g), &s));
     },
     kDeleted},
};

// The generic entity calls, made with a deleted entity of every kind.
struct GenericCall {
  // No kind here, unlike DeletedCall: each row runs for all six kinds, through the common
  // dds_Entity pointer.
  const char *call;
  std::function<int64_t(dds_Entity *)> run;
  int64_t expected;
};

// The same split of expected answers as in the table above. The two context calls use slot 7, and
// the value 1 that is offered for it must be refused, which shows as 0.
const GenericCall kGenericCalls[] = {
    {"dds_Entity_enable", [](dds_Entity *g) { return answer(dds_Entity_enable(g)); }, kDeleted},
    {"dds_Entity_get_statuscondition", [](dds_Entity *g) { return answer(dds_Entity_get_statuscondition(g)); }, 0},
    {"dds_Entity_get_status_changes", [](dds_Entity *g) { return answer(dds_Entity_get_status_changes(g)); }, 0},
    {"dds_Entity_get_instance_handle", [](dds_Entity *g) { return answer(dds_Entity_get_instance_handle(g)); }, 0},
    {"dds_Entity_get_guid",
     [](dds_Entity *g) {
       dds_GUID_t guid{};
       return answer(dds_Entity_get_guid(g, &guid));
     },
     kDeleted},
    {"dds_Entity_get_context", [](dds_Entity *g) { return answer(dds_Entity_get_context(g, 7)); }, 0},
    {"dds_Entity_set_context", [](dds_Entity *g) { return answer(dds_Entity_set_context(g, 7, 1)); }, 0},
};

// Serves the trace and also builds the text searched in the log, so the strings must match the
// library's wording: Kind::Writer gives "DataWriter", and the test then looks for "DataWriter
// Already deleted: self".
const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::Participant:
      return "DomainParticipant";
    case Kind::Topic:
      return "Topic";
    case Kind::Publisher:
      return "Publisher";
    case Kind::Subscriber:
      return "Subscriber";
    case Kind::Writer:
      return "DataWriter";
    case Kind::Reader:
      return "DataReader";
  }
  // Reached only by a value outside the enumeration; it gives the function an answer on that path
  // too.
  return "?";
}

TEST_F(ApiMisuse, EveryCallOnADeletedEntityAnswersAlreadyDeleted) {
  // One fresh set of entities per kind: the kind's entity is deleted, then
  // every call of its own and every generic call is made with its address.
  for (Kind kind : {Kind::Writer, Kind::Reader, Kind::Publisher, Kind::Subscriber, Kind::Topic, Kind::Participant}) {
    SCOPED_TRACE(kind_name(kind));
    if (participant == nullptr) SetUp();
    // Deleted before the capture starts, so the lines searched below can come only from calls made
    // with the dead address.
    void *gone = delete_entity(*this, kind);
    const std::string log = library_log([&] {
      for (const DeletedCall &c : kDeletedCalls) {
        if (c.kind != kind) continue;
        // An EXPECT, so one wrong answer is reported by name and the remaining calls are still
        // made.
        EXPECT_EQ(c.run(gone), c.expected) << c.call;
      }
      for (const GenericCall &c : kGenericCalls) {
        // The address goes in as a plain dds_Entity pointer, whatever it used to be, so the
        // generic calls must recognise a dead entity without being told its kind.
        EXPECT_EQ(c.run(static_cast<dds_Entity *>(gone)), c.expected) << c.call;
      }
    });
    // The two searches cover the two tables: the calls of one kind log under that kind's name, the
    // generic ones under "ENTITY" for any kind. Each proves at least one such line, not one per
    // call.
    EXPECT_NE(log.find(std::string(kind_name(kind)) + " Already deleted: self"), std::string::npos) << log;
    EXPECT_NE(log.find("ENTITY Already deleted: self"), std::string::npos) << log;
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
// A global because the callback receives only the reader. The test sets it before installing the
// listener, so no callback can see it null.
dds_DomainParticipant *g_listened = nullptr;

// Does the forbidden deletion once: after the first answer is stored, later notifications return
// at once. The value -1 means "not answered yet".
void delete_own_participant(dds_DataReader *) {
  if (g_listener_rc.load() != -1) return;
  // Stored only after the deletion call has come back, so a value other than -1 tells the waiting
  // test that the attempt is over.
  g_listener_rc.store(
      dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), g_listened));
}

TEST_F(ApiMisuse, ParticipantDeletedFromItsOwnListenerIsRefused) {
  // Zeroed, so on_data_available is the only callback set; the mask passed with the listener
  // selects the matching status.
  dds_DataReaderListener listener{};
  listener.on_data_available = delete_own_participant;
  g_listened = participant;
  // Children first: the refusal must come from the thread, not the children.
  ASSERT_EQ(dds_DataReader_set_listener(reader, &listener, dds_DATA_AVAILABLE_STATUS), dds_RETCODE_OK);
  const std::string log = library_log([&] {
    // The sample is put straight into the cache, and notify_datareaders then asks for the
    // data-available callbacks of the subscriber's readers.
    receive();
    ASSERT_EQ(dds_Subscriber_notify_datareaders(subscriber), dds_RETCODE_OK);
    // Waits up to about 10 seconds (2000 rounds of 5 ms) and stops as soon as an answer is there.
    // The wait is inside the capture so that the line logged by the refusal is caught.
    for (int i = 0; i < 2000 && g_listener_rc.load() == -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_NE(g_listener_rc.load(), -1) << "the listener never ran";
  // A participant with children answers the same code, and this one still has them. The log line
  // checked next is what tells the two refusals apart.
  EXPECT_EQ(g_listener_rc.load(), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_NE(log.find("Participant Cannot delete DomainParticipant from one of its own listeners"), std::string::npos)
      << log;
  // Takes the listener off before TearDown deletes the participant from the test's own thread,
  // where the deletion has to succeed.
  ASSERT_EQ(dds_DataReader_set_listener(reader, nullptr, 0), dds_RETCODE_OK);
}

}  // namespace
}  // namespace korvo::test
