// Subscribers of a real participant on loopback: listener and status
// condition masks, the QoS rules, the process-wide default reader QoS, the
// reader table and its queries, deletion rules and the unsupported calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datareader.h"
#include "participant.h"
#include "subscriber.h"

namespace {

// Fixture that builds a fresh chain for each test: factory, participant, registered type, topic
// and one subscriber, each made from the one before it. TearDown takes the chain apart in the
// opposite order. Every subscriber still listed in subscribers is deleted there together with its
// readers, so a test may leave readers behind, but must take a subscriber it deletes itself out of
// the list.
class SubscriberTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp at once and the test body is skipped, but googletest still runs
  // TearDown. The members therefore start as null, so that TearDown can tell how far the
  // construction came.
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 44, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    // The topic below refers to the type by this registered name, so the registration has to come
    // first.
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "SubscriberT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = new_subscriber();
    ASSERT_NE(subscriber, nullptr);
  }

  // Makes a subscriber with the default QoS and lists it for TearDown. A null result is returned
  // without being listed, so callers have to check it themselves.
  dds_Subscriber *new_subscriber() {
    dds_Subscriber *s = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    if (s != nullptr) subscribers.push_back(s);
    return s;
  }
  // Uses EXPECT rather than ASSERT, so that one failed deletion does not keep the later steps from
  // running. The type and the factory are released even when no participant was made.
  void TearDown() override {
    if (participant != nullptr) {
      // Every user subscriber with its readers, then the topic: the
      // participant refuses to go while it has any.
      for (dds_Subscriber *s : subscribers) {
        // The readers go first because a subscriber that still has some refuses deletion, as
        // DeletingASubscriberWithReadersIsRefused shows.
        EXPECT_EQ(dds_Subscriber_delete_contained_entities(s), dds_RETCODE_OK);
        EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, s), dds_RETCODE_OK);
      }
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    // The type support goes only after the participant it was registered with.
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  dds_TopicDescription *description() { return reinterpret_cast<dds_TopicDescription *>(topic); }
  // Without an argument the reader goes on the fixture's subscriber. Readers are not recorded
  // anywhere: TearDown removes them through their subscriber. The result may be null, which the
  // tests assert against before use.
  dds_DataReader *new_reader(dds_Subscriber *on = nullptr) {
    return dds_Subscriber_create_datareader(on != nullptr ? on : subscriber, description(), &dds_DATAREADER_QOS_DEFAULT,
                                            nullptr, 0);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  // Holds the fixture's own subscriber too, as SetUp makes it through new_subscriber().
  std::vector<dds_Subscriber *> subscribers;  // deleted by TearDown
};

// ---- Listener and status condition --------------------------------------------------

void on_readers(dds_Subscriber *) {}

// The mask is filtered, not refused: set_listener answers OK for bits a subscriber cannot serve
// and drops them. The field data_on_readers holds the callback currently in force, so the tests
// can look at the choice without any data arriving.
TEST_F(SubscriberTest, ListenerMaskKeepsOnlyTheSubscriberStatuses) {
  dds_SubscriberListener listener{};
  listener.on_data_on_readers = on_readers;
  EXPECT_EQ(dds_Subscriber_set_listener(subscriber, &listener, 0xffffffffu), dds_RETCODE_OK);
  // All 32 bits were asked for and eight of them stay.
  EXPECT_EQ(subscriber->listener_mask, 0x57c4u);
  EXPECT_EQ(subscriber->data_on_readers, on_readers);
  EXPECT_EQ(dds_Subscriber_get_listener(subscriber).on_data_on_readers, on_readers);

  // Without DATA_ON_READERS in the mask the callback does not serve it.
  EXPECT_EQ(dds_Subscriber_set_listener(subscriber, &listener, dds_DATA_AVAILABLE_STATUS), dds_RETCODE_OK);
  EXPECT_EQ(subscriber->data_on_readers, nullptr);
  EXPECT_EQ(dds_Subscriber_set_listener(subscriber, nullptr, 0), dds_RETCODE_OK);
  // A null listener with an empty mask takes the earlier callback away.
  EXPECT_EQ(dds_Subscriber_get_listener(subscriber).on_data_on_readers, nullptr);
  // The listener is returned by value, so a null subscriber yields a record with no callback
  // rather than a null pointer.
  EXPECT_EQ(dds_Subscriber_get_listener(nullptr).on_data_on_readers, nullptr);
}

// A second empty function, so that comparing addresses tells whether the participant's or the
// subscriber's listener was chosen.
void on_participant_readers(dds_Subscriber *) {}

// Checks how the callback in force is chosen: the subscriber's own if it has one for this status,
// else the participant's. The built-in subscriber never falls back to the participant's.
TEST_F(SubscriberTest, ParticipantListenerServesUserSubscribersOnly) {
  dds_DomainParticipantListener listener{};
  listener.on_data_on_readers = on_participant_readers;
  ASSERT_EQ(dds_DomainParticipant_set_listener(participant, &listener, dds_DATA_ON_READERS_STATUS), dds_RETCODE_OK);
  // The subscriber existed before the participant's listener was set, so the change has to reach
  // subscribers already made.
  EXPECT_EQ(subscriber->data_on_readers, on_participant_readers);
  dds_Subscriber *builtin = dds_DomainParticipant_get_builtin_subscriber(participant);
  ASSERT_NE(builtin, nullptr);
  // The choice is made anew here by hand, so the null below comes from the rule itself and not
  // from a built-in subscriber that was merely passed over by the update.
  Subscriber_update_available_listener(builtin);
  EXPECT_EQ(builtin->data_on_readers, nullptr);
  // The subscriber's own callback comes first.
  dds_SubscriberListener own{};
  own.on_data_on_readers = on_readers;
  // The participant's listener is still set at this point, so both callbacks compete and the
  // subscriber's has to win.
  ASSERT_EQ(dds_Subscriber_set_listener(subscriber, &own, dds_DATA_ON_READERS_STATUS), dds_RETCODE_OK);
  EXPECT_EQ(subscriber->data_on_readers, on_readers);
  ASSERT_EQ(dds_DomainParticipant_set_listener(participant, nullptr, 0), dds_RETCODE_OK);
}

// The condition keeps the requested statuses only as far as DATA_ON_READERS goes: that bit
// together with another leaves that bit alone, and another bit by itself leaves 0. In each case
// the call answers OK.
TEST_F(SubscriberTest, StatusConditionEnablesOnlyDataOnReaders) {
  dds_StatusCondition *condition = dds_Subscriber_get_statuscondition(subscriber);
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(condition), dds_DATA_ON_READERS_STATUS);
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(condition, dds_DATA_AVAILABLE_STATUS | dds_DATA_ON_READERS_STATUS),
            dds_RETCODE_OK);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(condition), dds_DATA_ON_READERS_STATUS);
  EXPECT_EQ(dds_StatusCondition_set_enabled_statuses(condition, dds_DATA_AVAILABLE_STATUS), dds_RETCODE_OK);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(condition), 0u);
  // The null case is checked on the internal function directly, not through a condition.
  EXPECT_EQ(Subscriber_StatusCondition_set_enabled_statuses(nullptr, 0), dds_RETCODE_ERROR);

  // DATA_ON_READERS triggers the condition only while it is enabled on it.
  Subscriber_raise_data_on_readers(subscriber);
  // The enabled set is empty after the steps above, so the raised status shows neither in the
  // trigger value nor in the status changes.
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(condition));
  EXPECT_EQ(dds_Subscriber_get_status_changes(subscriber), 0u);
  ASSERT_EQ(dds_StatusCondition_set_enabled_statuses(condition, dds_DATA_ON_READERS_STATUS), dds_RETCODE_OK);
  // Nothing is raised a second time: the status raised while disabled was remembered, and enabling
  // it is enough to trigger the condition.
  EXPECT_TRUE(dds_StatusCondition_get_trigger_value(condition));
  EXPECT_EQ(dds_Subscriber_get_status_changes(subscriber), dds_DATA_ON_READERS_STATUS);
  // The generic entity call has to give the same answer as the subscriber's own when handed a
  // subscriber.
  EXPECT_EQ(dds_Entity_get_status_changes(subscriber), dds_DATA_ON_READERS_STATUS);
  Subscriber_clear_data_on_readers(subscriber);
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(condition));
  EXPECT_EQ(dds_Subscriber_get_status_changes(nullptr), 0u);
}

// ---- QoS ---------------------------------------------------------------------------------

TEST_F(SubscriberTest, PresentationIsImmutableAndPartitionsMayChange) {
  dds_SubscriberQos qos{};
  ASSERT_EQ(dds_Subscriber_get_qos(subscriber, &qos), dds_RETCODE_OK);
  qos.presentation.access_scope = dds_GROUP_PRESENTATION_QOS;
  EXPECT_EQ(dds_Subscriber_set_qos(subscriber, &qos), dds_RETCODE_IMMUTABLE_POLICY);
  // The old presentation is put back, so that the next set_qos differs from the current QoS in its
  // partition alone.
  qos.presentation = subscriber->qos.presentation;
  ASSERT_EQ(dds_StringSeq_add(qos.partition.name, dds_strdup("A*")), 1);
  // The reader is made before the partition changes, so the change is applied to a subscriber
  // whose table is not empty.
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(dds_Subscriber_set_qos(subscriber, &qos), dds_RETCODE_OK);
  dds_SubscriberQos_finalize(&qos);

  // The record that was passed in has been finalized by now, so "A*" can only be read back if the
  // subscriber keeps a copy of its own.
  dds_SubscriberQos now{};
  ASSERT_EQ(dds_Subscriber_get_qos(subscriber, &now), dds_RETCODE_OK);
  ASSERT_EQ(dds_StringSeq_length(now.partition.name), 1u);
  EXPECT_STREQ(dds_StringSeq_get(now.partition.name, 0), "A*");
  // Its own record handed back: nothing changes, nothing is freed early.
  EXPECT_EQ(dds_Subscriber_set_qos(subscriber, &subscriber->qos), dds_RETCODE_OK);
  dds_SubscriberQos_finalize(&now);

  // A null on either side is answered with ERROR, not with a policy code.
  EXPECT_EQ(dds_Subscriber_set_qos(subscriber, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_get_qos(subscriber, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_set_qos(nullptr, &dds_SUBSCRIBER_QOS_DEFAULT), dds_RETCODE_ERROR);
}

// One default reader QoS check: the change to the standard default and the
// answer expected.
struct DefaultQosCase {
  const char *name;
  // Applied to a fresh copy of the factory default, so a row states only what differs from it. The
  // entries are lambdas without captures, which convert to this plain function pointer.
  void (*change)(dds_DataReaderQos *qos);
  dds_ReturnCode_t expected;
};

// The expected codes follow one pattern: a value that is wrong by itself, such as a negative time
// or a missing sequence, gives ERROR, while values that are fine alone but contradict each other
// give INCONSISTENT_POLICY.
const DefaultQosCase kDefaultQosCases[] = {
    {"accepted", [](dds_DataReaderQos *) {}, dds_RETCODE_OK},
    {"invalid_blocking_time", [](dds_DataReaderQos *q) { q->reliability.max_blocking_time.sec = -1; },
     dds_RETCODE_ERROR},
    {"per_instance_above_samples",
     [](dds_DataReaderQos *q) {
       q->resource_limits.max_samples = 10;
       // One more per instance than the reader may hold in total: 11 against 10.
       q->resource_limits.max_samples_per_instance = 11;
     },
     dds_RETCODE_INCONSISTENT_POLICY},
    {"unlimited_per_instance_above_samples",
     [](dds_DataReaderQos *q) {
       q->resource_limits.max_samples = 10;
       // Here -1 means unlimited and so counts as more than 10. A plain comparison would take -1
       // for the smaller number and let it pass.
       q->resource_limits.max_samples_per_instance = -1;
     },
     dds_RETCODE_INCONSISTENT_POLICY},
    {"depth_above_per_instance",
     [](dds_DataReaderQos *q) {
       q->history.kind = dds_KEEP_LAST_HISTORY_QOS;
       q->history.depth = 5;
       // KEEP_LAST with depth 5 would need room for five samples of an instance, but only four are
       // allowed.
       q->resource_limits.max_samples_per_instance = 4;
     },
     dds_RETCODE_INCONSISTENT_POLICY},
    {"keep_all_ignores_depth",
     [](dds_DataReaderQos *q) {
       q->history.kind = dds_KEEP_ALL_HISTORY_QOS;
       q->history.depth = 5;
       // The same 5 against 4 as in the row before, but KEEP_ALL does not use the depth, so there
       // is no contradiction.
       q->resource_limits.max_samples_per_instance = 4;
     },
     dds_RETCODE_OK},
    {"negative_deadline",
     [](dds_DataReaderQos *q) {
       q->deadline.period = {-1, 0};
     },
     dds_RETCODE_ERROR},
    {"deadline_below_filter",
     [](dds_DataReaderQos *q) {
       q->deadline.period = {1, 0};
       // With samples let through at most every 2 seconds, a deadline of 1 second could not be
       // kept.
       q->time_based_filter.minimum_separation = {2, 0};
     },
     dds_RETCODE_INCONSISTENT_POLICY},
    {"no_representation",
     [](dds_DataReaderQos *q) {
       dds_DataRepresentationIdSeq_delete(q->data_representation.value);
       // Cleared after the deletion because the loop still finalizes this record, which must not
       // meet a pointer to the freed sequence.
       q->data_representation.value = nullptr;
     },
     dds_RETCODE_ERROR},
};

// The default reader QoS is shared by the whole process, so it is saved first and put back at the
// end. Otherwise the accepted rows would change the readers made by later tests.
TEST_F(SubscriberTest, DefaultReaderQosChecks) {
  dds_DataReaderQos saved{};
  ASSERT_EQ(dds_Subscriber_get_default_datareader_qos(subscriber, &saved), dds_RETCODE_OK);
  for (const DefaultQosCase &c : kDefaultQosCases) {
    SCOPED_TRACE(c.name);
    dds_DataReaderQos qos{};
    // Filled anew for every row, from the factory default and not from the subscriber's current
    // one, so a row accepted earlier has no influence on the next.
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
    c.change(&qos);
    EXPECT_EQ(dds_Subscriber_set_default_datareader_qos(subscriber, &qos), c.expected);
    dds_DataReaderQos_finalize(&qos);
  }
  EXPECT_EQ(dds_Subscriber_set_default_datareader_qos(subscriber, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_set_default_datareader_qos(subscriber, &saved), dds_RETCODE_OK);
  dds_DataReaderQos_finalize(&saved);
}

// Follows one changed default through three uses: read back from the public record, read through
// another subscriber, and given back as its own replacement. As it is process-wide state, the
// saved record is restored at the end.
TEST_F(SubscriberTest, DefaultReaderQosIsProcessWideAndClampsTheDepth) {
  dds_DataReaderQos saved{};
  ASSERT_EQ(dds_Subscriber_get_default_datareader_qos(subscriber, &saved), dds_RETCODE_OK);
  dds_DataReaderQos qos{};
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.history.depth = 100000;
  ASSERT_EQ(dds_DataRepresentationIdSeq_add(qos.data_representation.value, dds_XCDR2_DATA_REPRESENTATION), 1);
  ASSERT_EQ(dds_Subscriber_set_default_datareader_qos(subscriber, &qos), dds_RETCODE_OK);
  // Finalized before anything is read back, so the stored default must own its representation
  // sequence instead of sharing this one.
  dds_DataReaderQos_finalize(&qos);
  // A depth of 100000 went in together with KEEP_ALL, and -1 is what is stored.
  EXPECT_EQ(dds_DATAREADER_QOS_DEFAULT.history.depth, -1);

  // Another subscriber reads the same record.
  dds_Subscriber *other = new_subscriber();
  ASSERT_NE(other, nullptr);
  dds_DataReaderQos seen{};
  ASSERT_EQ(dds_Subscriber_get_default_datareader_qos(other, &seen), dds_RETCODE_OK);
  EXPECT_EQ(seen.history.kind, dds_KEEP_ALL_HISTORY_QOS);
  ASSERT_EQ(dds_DataRepresentationIdSeq_length(seen.data_representation.value), 1u);
  dds_DataReaderQos_finalize(&seen);

  // The default record given as its own replacement: its sequences are
  // copied before the old ones go, so it still holds its representation.
  ASSERT_EQ(dds_Subscriber_set_default_datareader_qos(subscriber, &dds_DATAREADER_QOS_DEFAULT), dds_RETCODE_OK);
  ASSERT_EQ(dds_DataRepresentationIdSeq_length(dds_DATAREADER_QOS_DEFAULT.data_representation.value), 1u);
  EXPECT_EQ(dds_DataRepresentationIdSeq_get(dds_DATAREADER_QOS_DEFAULT.data_representation.value, 0),
            dds_XCDR2_DATA_REPRESENTATION);

  EXPECT_EQ(dds_Subscriber_set_default_datareader_qos(subscriber, &saved), dds_RETCODE_OK);
  dds_DataReaderQos_finalize(&saved);
}

// Durability, history and data representation are carried from a topic QoS into a reader QoS that
// starts as the factory default. The topic's depth 7 and its single representation have to turn up
// in the reader's record.
TEST_F(SubscriberTest, CopyFromTopicQos) {
  dds_TopicQos topic_qos{};
  dds_DomainParticipantFactory_get_factory_default_topic_qos(&topic_qos);
  topic_qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  topic_qos.history = {dds_KEEP_LAST_HISTORY_QOS, 7};
  ASSERT_EQ(dds_DataRepresentationIdSeq_add(topic_qos.data_representation.value, dds_XCDR2_DATA_REPRESENTATION), 1);
  dds_DataReaderQos qos{};
  dds_DomainParticipantFactory_get_factory_default_datareader_qos(&qos);
  EXPECT_EQ(dds_Subscriber_copy_from_topic_qos(subscriber, &qos, &topic_qos), dds_RETCODE_OK);
  EXPECT_EQ(qos.durability.kind, dds_TRANSIENT_LOCAL_DURABILITY_QOS);
  EXPECT_EQ(qos.history.depth, 7);
  ASSERT_EQ(dds_DataRepresentationIdSeq_length(qos.data_representation.value), 1u);
  EXPECT_EQ(dds_Subscriber_copy_from_topic_qos(subscriber, nullptr, &topic_qos), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_copy_from_topic_qos(subscriber, &qos, nullptr), dds_RETCODE_ERROR);
  // Both records are finalized separately, so the copied representation sequence must not be
  // shared between them.
  dds_DataReaderQos_finalize(&qos);
  dds_TopicQos_finalize(&topic_qos);
}

// ---- Reader table --------------------------------------------------------------------

TEST_F(SubscriberTest, DeletingASubscriberWithReadersIsRefused) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  // The refusal has to leave both objects intact, since the reader and then the subscriber are
  // deleted properly right after it.
  EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), dds_RETCODE_OK);
  // The list held only the fixture's subscriber, which is gone now. Left in the list, it would be
  // deleted a second time by TearDown.
  subscribers.clear();
}

TEST_F(SubscriberTest, ReaderOfAnotherSubscriberIsAnIllegalAssociation) {
  dds_Subscriber *other = new_subscriber();
  ASSERT_NE(other, nullptr);
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  // The reader has to survive this refusal and stay with its own subscriber, which deletes it in
  // the last line.
  EXPECT_EQ(dds_Subscriber_delete_datareader(other, reader), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_delete_datareader(nullptr, reader), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
}

// Visitor for foreach_datareaders: true asks for the next reader. It keeps no count.
bool count_reader(dds_DataReader *) {
  return true;
}
// Returning false ends the walk early, and foreach_datareaders passes that false on to its caller.
bool stop_at_first(dds_DataReader *) {
  return false;
}

TEST_F(SubscriberTest, ReaderTableQueries) {
  dds_DataReader *first = new_reader();
  dds_DataReader *second = new_reader();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->entity_id, second->entity_id);
  EXPECT_EQ(first->entity_id & 0xff, 0x04u);  // the type has no key

  // Both readers are on the same topic and no order is promised, so either one is a right answer.
  dds_DataReader *found = dds_Subscriber_lookup_datareader(subscriber, "SubscriberT");
  EXPECT_TRUE(found == first || found == second);
  EXPECT_EQ(dds_Subscriber_lookup_datareader(subscriber, "Other"), nullptr);
  EXPECT_EQ(dds_Subscriber_lookup_datareader(subscriber, nullptr), nullptr);

  // Only the second reader gets a name, so the lookup cannot succeed by simply returning the first
  // entry of the table.
  ASSERT_EQ(dds_DataReader_set_name(second, "second"), dds_RETCODE_OK);
  EXPECT_EQ(dds_Subscriber_get_contained_datareader_by_name(subscriber, "second"), second);
  EXPECT_EQ(dds_Subscriber_get_contained_datareader_by_name(subscriber, "third"), nullptr);

  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
  ASSERT_EQ(dds_Subscriber_get_contained_entities(subscriber, handles), dds_RETCODE_OK);
  ASSERT_EQ(dds_InstanceHandleSeq_length(handles), 2u);
  const dds_InstanceHandle_t a = dds_InstanceHandleSeq_get(handles, 0);
  const dds_InstanceHandle_t b = dds_InstanceHandleSeq_get(handles, 1);
  // The handles may come in either order, but each reader has to appear once.
  EXPECT_TRUE((a == dds_DataReader_get_instance_handle(first) && b == dds_DataReader_get_instance_handle(second)) ||
              (b == dds_DataReader_get_instance_handle(first) && a == dds_DataReader_get_instance_handle(second)));
  EXPECT_EQ(dds_Subscriber_get_contained_entities(subscriber, nullptr), dds_RETCODE_ERROR);
  dds_InstanceHandleSeq_delete(handles);

  EXPECT_TRUE(dds_Subscriber_foreach_datareaders(subscriber, count_reader));
  EXPECT_FALSE(dds_Subscriber_foreach_datareaders(subscriber, stop_at_first));

  // Empties the table but keeps the subscriber. TearDown makes the same call again on the now
  // empty table and expects OK.
  EXPECT_EQ(dds_Subscriber_delete_contained_entities(subscriber), dds_RETCODE_OK);
  EXPECT_EQ(dds_Subscriber_lookup_datareader(subscriber, "SubscriberT"), nullptr);
}

// Compares both settings of autoenable_created_entities: with the default one a reader is enabled
// as soon as it is created, with 0 it stays disabled until its subscriber is enabled.
TEST_F(SubscriberTest, ReadersOfAnEnabledAutoenablingSubscriberAreEnabled) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(subscriber->enabled, 1);
  EXPECT_EQ(reader->enabled, 1);

  // A subscriber that does not autoenable leaves its readers to the caller,
  // and enabling the subscriber enables them.
  dds_SubscriberQos qos{};
  ASSERT_EQ(dds_SubscriberQos_copy(&qos, &dds_SUBSCRIBER_QOS_DEFAULT), dds_RETCODE_OK);
  qos.entity_factory.autoenable_created_entities = 0;
  dds_Subscriber *manual = Subscriber_create(participant, &qos, nullptr, 0);
  // The QoS is released straight after creation, so the subscriber has to live on its own copy.
  dds_SubscriberQos_finalize(&qos);
  ASSERT_NE(manual, nullptr);
  // Made without new_subscriber(), so it has to be listed by hand. Otherwise it would still exist
  // when TearDown deletes the participant, which would be refused.
  subscribers.push_back(manual);
  dds_DataReader *waiting = new_reader(manual);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->enabled, 0);
  // A reader cannot be enabled ahead of its subscriber. The refusal leaves it disabled, and
  // enabling the subscriber then takes it along.
  EXPECT_EQ(dds_DataReader_enable(waiting), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_Subscriber_enable(manual), dds_RETCODE_OK);
  EXPECT_EQ(waiting->enabled, 1);
  // Enabling twice is allowed and answers OK again.
  EXPECT_EQ(dds_Subscriber_enable(manual), dds_RETCODE_OK);
}

// ---- Plain calls ------------------------------------------------------------------------

TEST_F(SubscriberTest, UnsupportedCallsAnswerError) {
  EXPECT_EQ(dds_Subscriber_begin_access(subscriber), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_end_access(subscriber), dds_RETCODE_ERROR);
  // A real sequence is passed, so that the ERROR cannot be put down to a null argument.
  dds_DataReaderSeq *readers = dds_DataReaderSeq_create(2);
  EXPECT_EQ(dds_Subscriber_get_datareaders(subscriber, readers, 0xffff, 0xffff, 0xffff), dds_RETCODE_ERROR);
  dds_DataReaderSeq_delete(readers);
}

TEST_F(SubscriberTest, PlainCalls) {
  EXPECT_EQ(dds_Subscriber_get_participant(subscriber), participant);
  // The instance handle of a subscriber is its address taken as a number.
  EXPECT_EQ(dds_Subscriber_get_instance_handle(subscriber), reinterpret_cast<uintptr_t>(subscriber));
  EXPECT_EQ(dds_Subscriber_get_participant(nullptr), nullptr);
  int token = 0;
  // The call returns the context it replaces: null the first time, then &token. The second call
  // also removes the pointer to this local variable.
  EXPECT_EQ(dds_Subscriber_set_listener_context(subscriber, &token), nullptr);
  EXPECT_EQ(dds_Subscriber_set_listener_context(subscriber, nullptr), &token);

  // Names are cut at 255 characters.
  const std::string long_name(300, 'n');
  ASSERT_EQ(dds_Subscriber_set_name(subscriber, long_name.c_str()), dds_RETCODE_OK);
  // Room for the 255 characters kept of the 300 given, and the terminating zero.
  char name[256];
  ASSERT_EQ(dds_Subscriber_get_name(subscriber, name), dds_RETCODE_OK);
  EXPECT_EQ(std::string(name), long_name.substr(0, 255));
  EXPECT_EQ(dds_Subscriber_set_name(subscriber, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Subscriber_get_name(nullptr, name), dds_RETCODE_ERROR);

  dds_GUID_t guid{};
  ASSERT_EQ(dds_Entity_get_guid(subscriber, &guid), dds_RETCODE_OK);
  EXPECT_EQ(guid.entity_id & 0xff, 0x09u);
  // The first 12 bytes of the GUID are the participant's prefix, so only the entity id tells its
  // entities apart.
  EXPECT_EQ(std::memcmp(guid.prefix, participant->rtps.guid_prefix, 12), 0);

  char *text = dds_SubscriberQos_dump_as_string(&dds_SUBSCRIBER_QOS_DEFAULT);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::strstr(text, "\"entity_factory\""), nullptr);
  // The text belongs to the caller and goes back through dds_free.
  dds_free(text);
  EXPECT_EQ(dds_SubscriberQos_dump_as_string(nullptr), nullptr);
}

}  // namespace
