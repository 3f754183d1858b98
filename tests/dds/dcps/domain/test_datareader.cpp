// Data readers of a real participant on loopback: creation checks, the QoS
// change rules, statuses with their condition and listener, read
// conditions (created and deleted with the reader), the data-available
// notification, the plain calls, and the reader's locks under threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "data.h"
#include "datareader.h"
#include "participant.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "json_dump.h"

namespace {

// A one-shot flag another thread raises; wait() blocks until it is raised.
class Latch {
 public:
  // Notifying while the mutex is still held keeps a waiter from leaving wait() before notify_all
  // has returned, which matters because the latches here live on the waiter's own stack.
  void raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    cond_.notify_all();
  }
  // The predicate covers both orders: if raise() ran first, wait() returns at once, and a spurious
  // wakeup goes back to sleep. There is no timeout, so a callback that never comes hangs the test
  // instead of failing it.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  // Nothing lowers the flag again, so a second event needs a new Latch.
  bool raised_ = false;
};

// Run fn on the participant's callback engine and wait until it ran: every
// callback event queued before it has run by then.
void drain_callbacks(dds_DomainParticipant *participant) {
  // The event carries the address of this local, so the function must not return between queueing
  // the event and the end of wait().
  Latch latch;
  auto marker = [](void *arg) { static_cast<Latch *>(arg)->raise(); };
  // A lambda without captures converts to a plain function pointer. That step is needed because
  // the pointer, unlike the lambda object, can be cast to an integer for the event's argument.
  void (*fn)(void *) = marker;
  // ASSERT_TRUE returns from the function it stands in, so a failure here ends only
  // drain_callbacks; the calling test is marked failed but goes on.
  ASSERT_TRUE(korvo_event_add2(participant->callback_engine, 0x10000000, 0, reinterpret_cast<uintptr_t>(fn),
                               reinterpret_cast<uintptr_t>(&latch), nullptr));
  latch.wait();
}

// Each test gets its own participant, type, topic and subscriber, and creates its readers itself
// through new_reader() or the full creation calls. Readers a test leaves behind are deleted in
// TearDown, so a test deletes one only when the deletion is what it checks.
class DataReaderTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early; googletest then skips the test body but still runs
  // TearDown. The members therefore start out null, and TearDown looks at participant before it
  // deletes entities.
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    // The property list ends at the entry with the null name, so that entry has to stay last.
    // Domain 45 differs from the 44 of the data writer tests, which keeps the two sets of
    // participants from discovering each other when both run at once.
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 45, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    // Registration comes before the topic, because create_topic refers to the type only by the
    // name given here.
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "ReaderT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    // Tests edit this copy and hand it to new_reader(), so an edit stays in force for every later
    // reader of the same test.
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
  }
  // Entities are deleted from the inside out: readers, subscriber, topic, participant. DDS refuses
  // to delete an entity that still contains or is used by others, so another order would fail
  // these checks.
  void TearDown() override {
    dds_DataReaderQos_finalize(&qos);
    if (participant != nullptr) {
      EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    // The type is deleted after the participant it was registered with, so the registration never
    // outlives it.
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // Readers are created on a topic description, not on a topic. PlainCalls expects the reader to
  // give back this same pointer.
  dds_TopicDescription *description() { return reinterpret_cast<dds_TopicDescription *>(topic); }
  // Returns null when the creation is refused, which the tests for inconsistent QoS use as their
  // result. The QoS is read from the fixture at the time of the call.
  dds_DataReader *new_reader(const dds_DataReaderListener *listener = nullptr, dds_StatusMask mask = 0) {
    return dds_Subscriber_create_datareader(subscriber, description(), &qos, listener, mask);
  }
  // A keyless sample in the reader's cache, as the receive path leaves it.
  static void push_sample(dds_DataReader *reader) {
    // The record goes straight into the cache without any network traffic, and the tests make the
    // notifying calls themselves. It is not freed here once pushed. A failed ASSERT leaves only
    // this helper, so the caller carries on with an unchanged cache.
    Data *record = Data_alloc();
    ASSERT_NE(record, nullptr);
    record->kind = RTPS_KIND_DATA;
    ASSERT_TRUE(rhc_push(&reader->cache, record, rtps_time()));
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  dds_DataReaderQos qos{};  // the standard default; tests change it before creating
};

// ---- Creation -------------------------------------------------------------------------

TEST_F(DataReaderTest, CreationChecks) {
  // Each call passes exactly one null among otherwise valid arguments, so every argument is
  // checked on its own.
  EXPECT_EQ(dds_Subscriber_create_datareader(subscriber, nullptr, &qos, nullptr, 0), nullptr);
  EXPECT_EQ(dds_Subscriber_create_datareader(subscriber, description(), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(dds_Subscriber_create_datareader(nullptr, description(), &qos, nullptr, 0), nullptr);

  // An unlimited history with a depth beyond the bound is stored as
  // unlimited; a KEEP_LAST depth beyond an unlimited per-instance bound is
  // inconsistent.
  qos.history = {dds_KEEP_ALL_HISTORY_QOS, 100000};
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->qos.history.depth, -1);
  qos.history = {dds_KEEP_LAST_HISTORY_QOS, 100000};
  qos.resource_limits.max_samples_per_instance = -1;
  EXPECT_EQ(new_reader(), nullptr);
  // The depth goes back to 1 so that the history is consistent again. The next refusal can then
  // come only from the deadline of 1 s being shorter than the minimum separation of 2 s: a reader
  // that filters samples to one every 2 s could not meet it.
  qos.history = {dds_KEEP_LAST_HISTORY_QOS, 1};
  qos.deadline.period = {1, 0};
  qos.time_based_filter.minimum_separation = {2, 0};
  EXPECT_EQ(new_reader(), nullptr);
  // A failed creation leaves nothing in the tables.
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
  ASSERT_EQ(dds_Subscriber_get_contained_entities(subscriber, handles), dds_RETCODE_OK);
  // The single handle is the KEEP_ALL reader created above. The null calls and the two
  // inconsistent creations must not add to it.
  EXPECT_EQ(dds_InstanceHandleSeq_length(handles), 1u);
  dds_InstanceHandleSeq_delete(handles);
}

// The other participant is in the same domain and has its own subscriber, while the topic belongs
// to the fixture's participant. What is refused is the mix of participants, not a difference of
// domain.
TEST_F(DataReaderTest, TopicOfAnotherParticipantIsRefused) {
  const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipant *other = dds_DomainParticipantFactory_create_participant_w_props(
      factory, 45, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  ASSERT_NE(other, nullptr);
  dds_Subscriber *foreign = dds_DomainParticipant_create_subscriber(other, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(dds_Subscriber_create_datareader(foreign, description(), &qos, nullptr, 0), nullptr);
  // TearDown knows nothing of these two, so they are deleted here, the subscriber before its
  // participant.
  EXPECT_EQ(dds_DomainParticipant_delete_subscriber(other, foreign), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, other), dds_RETCODE_OK);
}

TEST_F(DataReaderTest, FixedEntityIdAndParticipantTable) {
  // This creation call takes the entity id from the caller, which lets the test look the reader up
  // by a known number and try to use that number twice.
  dds_DataReader *reader = dds_Subscriber_create_datareader2(subscriber, 0x00abcd04, description(), &qos, nullptr, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->entity_id, 0x00abcd04u);
  RtpsReader *listed = DomainParticipant_get_datareader(participant, 0x00abcd04);
  EXPECT_EQ(listed, reader);
  // A successful lookup holds a reference on the reader, and the caller gives it back. The second
  // lookup below is released the same way; the last one finds nothing and so has nothing to
  // release.
  EntityRef_release(&listed->head.ref);
  // The same id again cannot enter the participant's table.
  EXPECT_EQ(dds_Subscriber_create_datareader2(subscriber, 0x00abcd04, description(), &qos, nullptr, 0), nullptr);
  // The refused duplicate must neither replace nor remove the first reader's entry.
  EXPECT_EQ(DomainParticipant_get_datareader(participant, 0x00abcd04), reader);
  EntityRef_release(&reader->head.ref);
  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
  // Deleting the reader also takes its id out of the participant's table.
  EXPECT_EQ(DomainParticipant_get_datareader(participant, 0x00abcd04), nullptr);
}

// ---- QoS changes ----------------------------------------------------------------------

struct QosChange {
  // Shown by SCOPED_TRACE, so a failure inside the loop says which entry it belongs to.
  const char *name;
  // Edits a copy of the reader's current QoS. It is a plain function pointer, so the lambdas in
  // the table cannot capture anything.
  void (*change)(dds_DataReaderQos *q);
  dds_ReturnCode_t expected;
};

// Each entry changes one thing from the reader's current QoS, and it tests its rule only if the
// new value differs from the stored one. Accepted changes stay in the reader, so order matters:
// the two accepted entries come last, and user_data already starts from the 3 s deadline.
const QosChange kQosChanges[] = {
    {"durability", [](dds_DataReaderQos *q) { q->durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS; },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"resource_limits", [](dds_DataReaderQos *q) { q->resource_limits.max_instances = 3; },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"reliability_kind", [](dds_DataReaderQos *q) { q->reliability.kind = dds_RELIABLE_RELIABILITY_QOS; },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"reliability_blocking", [](dds_DataReaderQos *q) { q->reliability.max_blocking_time.nanosec += 1; },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"history", [](dds_DataReaderQos *q) { q->history.depth += 1; }, dds_RETCODE_IMMUTABLE_POLICY},
    {"destination_order",
     [](dds_DataReaderQos *q) { q->destination_order.kind = dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS; },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"liveliness",
     [](dds_DataReaderQos *q) {
       q->liveliness.lease_duration = {5, 0};
     },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"ownership", [](dds_DataReaderQos *q) { q->ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS; },
     dds_RETCODE_IMMUTABLE_POLICY},
    {"deadline_negative",
     [](dds_DataReaderQos *q) {
       // A negative period is not a valid duration at all, so it answers ERROR, unlike the next
       // entry, where two valid values contradict each other.
       q->deadline.period = {-1, 0};
     },
     dds_RETCODE_ERROR},
    {"deadline_below_filter",
     [](dds_DataReaderQos *q) {
       // Both values are set so that the conflict does not depend on the default filter: 1 s of
       // deadline against 2 s of separation. This is the pair that CreationChecks sees refused at
       // creation.
       q->deadline.period = {1, 0};
       q->time_based_filter.minimum_separation = {2, 0};
     },
     dds_RETCODE_INCONSISTENT_POLICY},
    {"deadline",
     [](dds_DataReaderQos *q) {
       // The filter is left alone here, since the refused entry before this one stored nothing.
       q->deadline.period = {3, 0};
     },
     dds_RETCODE_OK},
    {"user_data",
     [](dds_DataReaderQos *q) {
       // The size says how many bytes of value count, so the byte and the size are set together.
       q->user_data.value[0] = 7;
       q->user_data.size = 1;
     },
     dds_RETCODE_OK},
};

TEST_F(DataReaderTest, SetQosRules) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  for (const QosChange &c : kQosChanges) {
    SCOPED_TRACE(c.name);
    // Two copies are taken each round: next is edited and offered, before keeps what a refused
    // change must leave in place. Both are finalized at the end of the round.
    dds_DataReaderQos next{};
    ASSERT_EQ(dds_DataReader_get_qos(reader, &next), dds_RETCODE_OK);
    dds_DataReaderQos before{};
    ASSERT_EQ(dds_DataReader_get_qos(reader, &before), dds_RETCODE_OK);
    c.change(&next);
    EXPECT_EQ(dds_DataReader_set_qos(reader, &next), c.expected);
    // A refused change leaves the QoS as it was; an accepted one is stored.
    const dds_DataReaderQos &expected = c.expected == dds_RETCODE_OK ? next : before;
    // Three fields stand for the whole record: deadline and user_data are the ones the accepted
    // entries change, and durability is one that must never move.
    EXPECT_EQ(reader->qos.deadline.period.sec, expected.deadline.period.sec);
    EXPECT_EQ(reader->qos.durability.kind, expected.durability.kind);
    EXPECT_EQ(reader->qos.user_data.size, expected.user_data.size);
    dds_DataReaderQos_finalize(&next);
    dds_DataReaderQos_finalize(&before);
  }
  EXPECT_EQ(dds_DataReader_set_qos(reader, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataReader_set_qos(nullptr, &qos), dds_RETCODE_ERROR);
  // Its own record: nothing changes and nothing is freed early.
  EXPECT_EQ(dds_DataReader_set_qos(reader, &reader->qos), dds_RETCODE_OK);
}

TEST_F(DataReaderTest, RepresentationsAndTagsAreFixedOnceSet) {
  // The call returns 1 here and again below, where the list already has an entry, so the value
  // means success and is not the new length.
  ASSERT_EQ(dds_DataRepresentationIdSeq_add(qos.data_representation.value, dds_XCDR2_DATA_REPRESENTATION), 1);
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  dds_DataReaderQos next{};
  ASSERT_EQ(dds_DataReader_get_qos(reader, &next), dds_RETCODE_OK);
  // The offered list is a copy with the same entries. It is accepted, so the rule looks at the
  // content of the list and not at whether one was passed.
  EXPECT_EQ(dds_DataReader_set_qos(reader, &next), dds_RETCODE_OK);
  ASSERT_EQ(dds_DataRepresentationIdSeq_add(next.data_representation.value, dds_XCDR_DATA_REPRESENTATION), 1);
  EXPECT_EQ(dds_DataReader_set_qos(reader, &next), dds_RETCODE_IMMUTABLE_POLICY);
  // The refused second entry must not have reached the reader's own list.
  EXPECT_EQ(dds_DataRepresentationIdSeq_length(reader->qos.data_representation.value), 1u);
  dds_DataReaderQos_finalize(&next);

  // A reader without representations may be given some.
  dds_DataReaderQos plain{};
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&plain);
  // The fixture's QoS already carries a representation, so this reader is created from a fresh
  // default instead of through new_reader().
  dds_DataReader *other = dds_Subscriber_create_datareader(subscriber, description(), &plain, nullptr, 0);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(dds_DataRepresentationIdSeq_add(plain.data_representation.value, dds_XCDR2_DATA_REPRESENTATION), 1);
  EXPECT_EQ(dds_DataReader_set_qos(other, &plain), dds_RETCODE_OK);
  dds_DataReaderQos_finalize(&plain);
}

// ---- Statuses -------------------------------------------------------------------------

TEST_F(DataReaderTest, StatusChangesReportOnlyEnabledStatuses) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  dds_StatusCondition *condition = dds_DataReader_get_statuscondition(reader);
  ASSERT_NE(condition, nullptr);
  // 0x55c4 is the set of statuses a reader has, and a new condition enables all of them.
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(condition), 0x55c4u);
  dds_WaitSet *waitset = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(waitset, condition), dds_RETCODE_OK);

  // Without a listener the status stays changed and the condition triggers.
  reader->statuses.requested_incompatible_qos.policies[11].count = 2;
  // The raise adds 2 to the total only; the count per policy was set by hand above and must still
  // be 2 when it is read below.
  DataReader_raise_requested_incompatible_qos(reader, 2);
  dds_ConditionSeq *active = dds_ConditionSeq_create(2);
  // With a zero timeout the wait is a poll: it reports a condition that is already true or answers
  // TIMEOUT at once.
  const dds_Duration_t zero{0, 0};
  EXPECT_EQ(dds_WaitSet_wait(waitset, active, &zero), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataReader_get_status_changes(reader), dds_REQUESTED_INCOMPATIBLE_QOS_STATUS);

  // A status the condition does not enable is not reported.
  ASSERT_EQ(dds_StatusCondition_set_enabled_statuses(condition, dds_SAMPLE_LOST_STATUS | 0x200), dds_RETCODE_OK);
  // 0x200 is not one of the bits in 0x55c4, so it is dropped without an error and only the
  // sample-lost bit is stored.
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(condition), dds_SAMPLE_LOST_STATUS);
  EXPECT_EQ(dds_DataReader_get_status_changes(reader), 0u);
  EXPECT_EQ(dds_WaitSet_wait(waitset, active, &zero), dds_RETCODE_TIMEOUT);
  // The narrower mask only hid the incompatible-QoS status. With the full mask back, the read
  // below still finds its change of 2.
  ASSERT_EQ(dds_StatusCondition_set_enabled_statuses(condition, 0x55c4), dds_RETCODE_OK);

  // Reading the status marks it read, with the whole policy table.
  dds_RequestedIncompatibleQosStatus status{};
  // The caller supplies the sequence. It is created for 4 entries and comes back with 27, so the
  // read grows it as needed.
  status.policies = dds_QosPolicyCountSeq_create(4);
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 2);
  EXPECT_EQ(status.total_count_change, 2);
  ASSERT_EQ(dds_QosPolicyCountSeq_length(status.policies), 27u);
  QosPolicyCount entry{};
  // The sequence hands out each entry as a 64-bit word. Copying its bytes into the struct gives
  // the policy id and the count without casting between unrelated pointer types.
  const uint64_t word = dds_QosPolicyCountSeq_get(status.policies, 11);
  std::memcpy(&entry, &word, sizeof entry);
  EXPECT_EQ(entry.policy_id, 11);
  EXPECT_EQ(entry.count, 2);
  EXPECT_EQ(dds_DataReader_get_status_changes(reader), 0u);
  // The second read keeps the total of 2 but reports a change of 0. The table is written over and
  // not appended to, so its length stays 27.
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count_change, 0);
  EXPECT_EQ(dds_QosPolicyCountSeq_length(status.policies), 27u);
  dds_QosPolicyCountSeq_delete(status.policies);

  EXPECT_EQ(dds_DataReader_get_requested_incompatible_qos_status(reader, nullptr), dds_RETCODE_ERROR);
  dds_SubscriptionMatchedStatus matched{};
  EXPECT_EQ(dds_DataReader_get_subscription_matched_status(reader, &matched), dds_RETCODE_OK);
  // No writer is created in this test, so nothing is matched.
  EXPECT_EQ(matched.current_count, 0);
  EXPECT_EQ(dds_DataReader_get_subscription_matched_status(nullptr, &matched), dds_RETCODE_ERROR);

  dds_ConditionSeq_delete(active);
  // The wait set goes while the condition is still attached to it; the reader that owns the
  // condition is deleted only later, in TearDown.
  EXPECT_EQ(dds_WaitSet_delete(waitset), dds_RETCODE_OK);
}

// Carries the result of a listener call back to the test. The total is stored before the latch is
// raised, so a test that has returned from wait() sees it.
struct Heard {
  Latch latch;
  std::atomic<int32_t> total{0};
};
// The listener functions get no user argument, so they find the waiting test through this pointer.
// It has to be set before the status is raised.
Heard *heard = nullptr;

void on_incompatible(dds_DataReader *, const dds_RequestedIncompatibleQosStatus *status) {
  heard->total = status->total_count;
  heard->latch.raise();
}

TEST_F(DataReaderTest, ListenerCallReadsTheStatus) {
  Heard here;
  heard = &here;
  dds_DataReaderListener listener{};
  listener.on_requested_incompatible_qos = on_incompatible;
  dds_DataReader *reader = new_reader(&listener, dds_REQUESTED_INCOMPATIBLE_QOS_STATUS);
  ASSERT_NE(reader, nullptr);
  // The callback may run on another thread, so the test waits on the latch before it looks at the
  // total.
  DataReader_raise_requested_incompatible_qos(reader, 3);
  here.latch.wait();
  EXPECT_EQ(here.total, 3);
  // The listener call counts as reading the status.
  EXPECT_EQ(dds_DataReader_get_status_changes(reader), 0u);
  // The policies sequence stays null here and the read still succeeds, so a caller that wants only
  // the totals need not supply one.
  dds_RequestedIncompatibleQosStatus status{};
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 3);
  // The three new counts were already handed to the listener, so this read reports them in the
  // total but not as a change.
  EXPECT_EQ(status.total_count_change, 0);
  // The object it points to is a local of this test and ends with it.
  heard = nullptr;
}

// Does nothing: one test compares its address, and the thread test installs it as a listener.
void on_subscriber_incompatible(dds_DataReader *, const dds_RequestedIncompatibleQosStatus *) {}

TEST_F(DataReaderTest, ListenerResolutionFallsBackToTheSubscriber) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  // Slot 1 holds the callback that serves requested-incompatible-QoS for this reader. With no
  // listener on the reader or its subscriber it is null.
  EXPECT_EQ(reader->resolved[1], nullptr);
  dds_SubscriberListener listener{};
  listener.on_requested_incompatible_qos = on_subscriber_incompatible;
  ASSERT_EQ(dds_Subscriber_set_listener(subscriber, &listener, dds_REQUESTED_INCOMPATIBLE_QOS_STATUS), dds_RETCODE_OK);
  // Setting the subscriber's listener updates the readers it already has, without any call on the
  // reader.
  EXPECT_EQ(reinterpret_cast<void *>(reader->resolved[1]), reinterpret_cast<void *>(on_subscriber_incompatible));
  // The same callback with an empty mask no longer counts, so resolution needs both the function
  // and its mask bit.
  ASSERT_EQ(dds_Subscriber_set_listener(subscriber, &listener, 0), dds_RETCODE_OK);
  EXPECT_EQ(reader->resolved[1], nullptr);

  // The reader's own mask keeps only its statuses.
  ASSERT_EQ(dds_DataReader_set_listener(reader, nullptr, 0xffffffffu), dds_RETCODE_OK);
  EXPECT_EQ(reader->listener_mask, 0x55c4u);
}

// ---- Read conditions ------------------------------------------------------------------

TEST_F(DataReaderTest, ReadConditionsFollowTheCache) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  // The two conditions differ only in the sample state they ask for; 0xffff in the other masks
  // accepts any view and instance state.
  dds_ReadCondition *unread = dds_DataReader_create_readcondition(reader, DATA_SAMPLE_NOT_READ, 0xffff, 0xffff);
  dds_ReadCondition *read = dds_DataReader_create_readcondition(reader, DATA_SAMPLE_READ, 0xffff, 0xffff);
  ASSERT_NE(unread, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(dds_ReadCondition_get_sample_state_mask(unread), DATA_SAMPLE_NOT_READ);
  EXPECT_EQ(dds_ReadCondition_get_view_state_mask(unread), 0xffffu);
  EXPECT_EQ(dds_ReadCondition_get_instance_state_mask(unread), 0xffffu);
  EXPECT_EQ(dds_ReadCondition_get_datareader(unread), reader);
  EXPECT_FALSE(dds_ReadCondition_get_trigger_value(unread));

  dds_WaitSet *waitset = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(waitset, unread), dds_RETCODE_OK);
  push_sample(reader);
  // The value follows the cache directly: no signal has been sent since the sample was pushed.
  EXPECT_TRUE(dds_ReadCondition_get_trigger_value(unread));
  EXPECT_FALSE(dds_ReadCondition_get_trigger_value(read));
  dds_ConditionSeq *active = dds_ConditionSeq_create(2);
  const dds_Duration_t zero{0, 0};
  EXPECT_EQ(dds_WaitSet_wait(waitset, active, &zero), dds_RETCODE_OK);
  // Signals the attached conditions while a wait set holds one of them. There is no result to
  // check; the call must simply work in that state.
  DataReader_signal_readconditions(reader);

  EXPECT_EQ(dds_DataReader_delete_readcondition(reader, read), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataReader_delete_readcondition(reader, nullptr), dds_RETCODE_ERROR);

  // The reader goes while a wait set still holds its condition: the
  // condition stays valid and is false from then on.
  ASSERT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
  EXPECT_FALSE(dds_ReadCondition_get_trigger_value(unread));
  EXPECT_EQ(dds_ReadCondition_get_datareader(unread), nullptr);
  EXPECT_EQ(dds_WaitSet_wait(waitset, active, &zero), dds_RETCODE_TIMEOUT);
  dds_ConditionSeq_delete(active);
  // The reader is already gone and the wait set was what still held the condition, so it must not
  // be used after this.
  EXPECT_EQ(dds_WaitSet_delete(waitset), dds_RETCODE_OK);
}

TEST_F(DataReaderTest, ReadConditionOfAnotherReaderIsRefused) {
  dds_DataReader *first = new_reader();
  dds_DataReader *second = new_reader();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  dds_ReadCondition *condition = dds_DataReader_create_readcondition(first, 0xffff, 0xffff, 0xffff);
  ASSERT_NE(condition, nullptr);
  // The refused call must leave the condition intact, which the successful deletion by its real
  // owner then shows.
  EXPECT_EQ(dds_DataReader_delete_readcondition(second, condition), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_DataReader_delete_readcondition(first, condition), dds_RETCODE_OK);
  // The reader no longer has this condition, so the answer is the same as for one that belongs to
  // another reader.
  EXPECT_EQ(dds_DataReader_delete_readcondition(first, condition), dds_RETCODE_PRECONDITION_NOT_MET);

  // Conditions still on a reader go with it (delete_contained_entities).
  ASSERT_NE(dds_DataReader_create_readcondition(second, 0xffff, 0xffff, 0xffff), nullptr);
  ASSERT_NE(dds_DataReader_create_readcondition(second, 0x1, 0xffff, 0xffff), nullptr);
  EXPECT_EQ(second->readconditions->size, 2u);
  EXPECT_EQ(dds_DataReader_delete_contained_entities(second), dds_RETCODE_OK);
  EXPECT_EQ(second->readconditions->size, 0u);
  // The reader stays usable after its conditions are gone. This last one is left for TearDown,
  // which deletes the reader together with it.
  ASSERT_NE(dds_DataReader_create_readcondition(second, 0xffff, 0xffff, 0xffff), nullptr);
}

// ---- Data-available notification --------------------------------------------------------

std::atomic<int> data_available_calls{0};
void on_data(dds_DataReader *) {
  data_available_calls++;
}

TEST_F(DataReaderTest, NotifyDataReadersCallsOnlyReadersWithSamples) {
  dds_DataReaderListener listener{};
  listener.on_data_available = on_data;
  dds_DataReader *reader = new_reader(&listener, dds_DATA_AVAILABLE_STATUS);
  ASSERT_NE(reader, nullptr);
  // The counter is global and keeps its value between runs of the test in one process.
  data_available_calls = 0;
  EXPECT_EQ(dds_Subscriber_notify_datareaders(subscriber), dds_RETCODE_OK);
  // Without the drain a count of zero would prove nothing, since a wrongly queued call might not
  // have run yet.
  drain_callbacks(participant);
  EXPECT_EQ(data_available_calls, 0);

  // A sample read once is no longer unread, so the call is not repeated.
  push_sample(reader);
  rhc_item item{};
  ASSERT_EQ(rhc_pull(&reader->cache, &item, 1, RHC_HANDLE_NIL, 0xffff, 0xffff, 0xffff, false), 1);
  // A pulled item gives its record to the caller, who has to free it.
  Data_free(item.record);
  EXPECT_EQ(dds_Subscriber_notify_datareaders(subscriber), dds_RETCODE_OK);
  drain_callbacks(participant);
  // The count was zero before the push, so push, pull and the second notification together may
  // lead to exactly one call.
  EXPECT_EQ(data_available_calls, 1);
}

// ---- Plain calls -------------------------------------------------------------------------

TEST_F(DataReaderTest, PlainCalls) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(dds_DataReader_get_subscriber(reader), subscriber);
  EXPECT_EQ(dds_DataReader_get_topicdescription(reader), description());
  EXPECT_NE(dds_DataReader_get_typesupport(reader), nullptr);
  EXPECT_EQ(dds_DataReader_get_typesupport(nullptr), nullptr);
  // The instance handle is the address of the reader itself.
  EXPECT_EQ(dds_DataReader_get_instance_handle(reader), reinterpret_cast<uintptr_t>(reader));
  // Query conditions are refused even with valid masks and a plausible expression.
  EXPECT_EQ(dds_DataReader_create_querycondition(reader, 0xffff, 0xffff, 0xffff, "v > 1", nullptr), nullptr);
  const dds_Duration_t wait{1, 0};
  // Even a valid timeout of one second answers ERROR on this reader, the same as a null one.
  EXPECT_EQ(dds_DataReader_wait_for_historical_data(reader, &wait), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataReader_wait_for_historical_data(reader, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Entity_enable(reader), dds_RETCODE_OK);
  EXPECT_EQ(dds_Entity_get_statuscondition(reader), dds_DataReader_get_statuscondition(reader));

  const std::string long_name(300, 'r');
  ASSERT_EQ(dds_DataReader_set_name(reader, long_name.c_str()), dds_RETCODE_OK);
  // dds_DataReader_get_name is given no size, so the buffer must have room for 255 characters and
  // the terminator. The name of 300 is therefore cut to its first 255, and setting it is not an
  // error.
  char name[256];
  ASSERT_EQ(dds_DataReader_get_name(reader, name), dds_RETCODE_OK);
  EXPECT_EQ(std::string(name), long_name.substr(0, 255));
  EXPECT_EQ(dds_DataReader_set_name(reader, nullptr), dds_RETCODE_ERROR);

  // Publication handles are looked up among the matched writers, never
  // followed: an arbitrary number is simply not one of them.
  dds_GUID_t guid{};
  EXPECT_EQ(dds_DataReader_get_guid_from_publication_handle(reader, 0xdeadbeef, &guid),
            dds_RETCODE_PRECONDITION_NOT_MET);
  // The handle is as unknown as in the call before, yet the answer is ERROR, so the null output is
  // noticed before the lookup.
  EXPECT_EQ(dds_DataReader_get_guid_from_publication_handle(reader, 0xdeadbeef, nullptr), dds_RETCODE_ERROR);
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(2);
  EXPECT_EQ(dds_DataReader_get_matched_publications(reader, handles), dds_RETCODE_OK);
  EXPECT_EQ(dds_InstanceHandleSeq_length(handles), 0u);
  dds_InstanceHandleSeq_delete(handles);

  ASSERT_EQ(dds_Entity_get_guid(reader, &guid), dds_RETCODE_OK);
  EXPECT_EQ(guid.entity_id, reader->entity_id);

  char *text = dds_DataReaderQos_dump_as_string(&reader->qos);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::strstr(text, "\"type_consistency\""), nullptr);
  dds_free(text);
  const std::string dump = korvo::json::to_pretty(DataReader_dump(reader));
  EXPECT_NE(dump.find("\"TYPE\": \"DataReader\""), std::string::npos);
  EXPECT_NE(dump.find("\"ReaderT\""), std::string::npos);
}

// ---- Threads --------------------------------------------------------------------------------

// Statuses raised, read and reported while read conditions come and go and
// the protocol side wakes them: every path takes the lock it documents.
TEST_F(DataReaderTest, StatusesAndConditionsUnderThreads) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  // Each round raises both statuses once, so both totals must end at exactly 300; an update lost
  // between threads would leave one lower.
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  // This is the only thread with a fixed amount of work. The others loop until stop is set, so
  // they overlap with all of its rounds.
  std::thread raiser([&] {
    for (int i = 0; i < kRounds; ++i) {
      DataReader_raise_requested_incompatible_qos(reader, 1);
      DataReader_on_deadline_missed(reader, 0);
    }
  });
  std::thread readerside([&] {
    dds_RequestedIncompatibleQosStatus status{};
    dds_RequestedDeadlineMissedStatus deadline{};
    while (!stop) {
      (void)dds_DataReader_get_requested_incompatible_qos_status(reader, &status);
      (void)dds_DataReader_get_requested_deadline_missed_status(reader, &deadline);
      (void)dds_DataReader_get_status_changes(reader);
    }
  });
  std::thread conditions([&] {
    while (!stop) {
      dds_ReadCondition *c = dds_DataReader_create_readcondition(reader, 0xffff, 0xffff, 0xffff);
      // The protocol thread may be signalling this very condition while it is being deleted.
      if (c != nullptr) (void)dds_DataReader_delete_readcondition(reader, c);
    }
  });
  std::thread protocol([&] {
    while (!stop) DataReader_signal_readconditions(reader);
  });
  // Turns the listener on and off, so some raises are delivered by a call and others stay as a
  // changed status. The totals must not depend on which.
  std::thread listener([&] {
    dds_DataReaderListener l{};
    l.on_requested_incompatible_qos = on_subscriber_incompatible;
    while (!stop) {
      (void)dds_DataReader_set_listener(reader, &l, dds_REQUESTED_INCOMPATIBLE_QOS_STATUS);
      (void)dds_DataReader_set_listener(reader, nullptr, 0);
    }
  });
  // The raiser is joined before stop is set, so no raise happens without competition. All threads
  // are joined before the test leaves the scope whose locals they use by reference.
  raiser.join();
  stop = true;
  readerside.join();
  conditions.join();
  protocol.join();
  listener.join();
  // Raises made while the listener was set may still have calls queued for this reader; they have
  // to run before TearDown deletes it.
  drain_callbacks(participant);

  dds_RequestedDeadlineMissedStatus deadline{};
  ASSERT_EQ(dds_DataReader_get_requested_deadline_missed_status(reader, &deadline), dds_RETCODE_OK);
  // Only the total is checked. The changes were split between the reading thread and the listener
  // calls, so what is left here varies from run to run.
  EXPECT_EQ(deadline.total_count, kRounds);
  dds_RequestedIncompatibleQosStatus status{};
  ASSERT_EQ(dds_DataReader_get_requested_incompatible_qos_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, kRounds);
}

}  // namespace
