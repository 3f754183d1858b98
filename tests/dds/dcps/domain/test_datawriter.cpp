// Data writers of a real participant on loopback: the creation checks, the
// QoS rules of a writer, its statuses and status condition, the name and
// GUID, waiting for acknowledgements, data-sharing loans and the dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datawriter.h"
#include "participant.h"
#include "publisher.h"
#include "json_dump.h"

namespace {

// Each test gets its own participant with one keyless type, one topic and one publisher, and
// creates its writers from the fixture's QoS. Writers are not deleted by the tests: TearDown
// empties every publisher in the list before it deletes the publisher, then the topic and the
// participant.
class DataWriterTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns early and googletest skips the test body, but TearDown still runs and
  // relies on members that were not reached being null or empty.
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
    // The name must be registered with this participant before the topic can be created on it.
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "WriterT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    // TearDown walks this list and not the publisher member, so a publisher that is not added here
    // would keep the participant from being deleted.
    publishers.push_back(publisher);
    // A copy of the default which each test may edit freely; TearDown finalizes it.
    ASSERT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
  }
  void TearDown() override {
    dds_DataWriterQos_finalize(&qos);
    // Set only by the test that needs a second participant. It is deleted here so that it also
    // goes when that test stops early at a failed ASSERT.
    if (other != nullptr) dds_DomainParticipantFactory_delete_participant(factory, other);
    if (participant != nullptr) {
      for (dds_Publisher *p : publishers) {
        // The writers must go before their publisher, and the publisher before the topic and
        // participant, or the deletions that follow are refused.
        EXPECT_EQ(dds_Publisher_delete_contained_entities(p), dds_RETCODE_OK);
        EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, p), dds_RETCODE_OK);
      }
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // Creates a writer without a listener and returns null when the QoS is refused. Tests that need
  // a listener call the creation function directly.
  dds_DataWriter *create(const dds_DataWriterQos &q, const dds_StringProperty *props = nullptr) {
    return dds_Publisher_create_datawriter_w_props(publisher, topic, &q, nullptr, 0, props);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_DomainParticipant *other = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  std::vector<dds_Publisher *> publishers;  // deleted with their writers at the end
  dds_DataWriterQos qos{};
};

// ---- Creation ------------------------------------------------------------------------

TEST_F(DataWriterTest, CreationChecks) {
  // One argument is null in each call, so each check is reached on its own.
  EXPECT_EQ(dds_Publisher_create_datawriter(nullptr, topic, &qos, nullptr, 0), nullptr);
  EXPECT_EQ(dds_Publisher_create_datawriter(publisher, nullptr, &qos, nullptr, 0), nullptr);
  EXPECT_EQ(dds_Publisher_create_datawriter(publisher, topic, nullptr, nullptr, 0), nullptr);

  // A topic of another participant.
  const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  other = dds_DomainParticipantFactory_create_participant_w_props(factory, 44, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0,
                                                                  props);
  ASSERT_NE(other, nullptr);
  // The second participant gets the same type and the same topic name in the same domain, so the
  // topic differs from the fixture's only in the participant it belongs to.
  ASSERT_EQ(dds_TypeSupport_register_type(type, other, "Small"), dds_RETCODE_OK);
  dds_Topic *foreign =
      dds_DomainParticipant_create_topic(other, "WriterT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(dds_Publisher_create_datawriter(publisher, foreign, &qos, nullptr, 0), nullptr);
  // The topic is deleted here because TearDown deletes only the participant that contains it.
  EXPECT_EQ(dds_DomainParticipant_delete_topic(other, foreign), dds_RETCODE_OK);

  struct Case {
    const char *what;
    void (*change)(dds_DataWriterQos &);
  } inconsistent[] = {
      {"KEEP_LAST depth above an unlimited per-instance limit",
       [](dds_DataWriterQos &q) {
         // The per-instance limit stays at its default, which is unlimited. The same depth of
         // 70000 is accepted with KEEP_ALL in the next test, so the kind of history decides.
         q.history.kind = dds_KEEP_LAST_HISTORY_QOS;
         q.history.depth = 70000;
       }},
      {"per-instance limit above max_samples",
       [](dds_DataWriterQos &q) {
         // Both limits are set so that only their relation is wrong: 20 samples for one instance
         // can never fit in 10 overall.
         q.resource_limits.max_samples = 10;
         q.resource_limits.max_samples_per_instance = 20;
       }},
      {"negative transport priority", [](dds_DataWriterQos &q) { q.transport_priority.value = -1; }},
      {"negative ownership strength", [](dds_DataWriterQos &q) { q.ownership_strength.value = -1; }},
      {"invalid max_blocking_time", [](dds_DataWriterQos &q) { q.reliability.max_blocking_time.sec = -5; }},
      {"negative deadline", [](dds_DataWriterQos &q) { q.deadline.period.sec = -1; }},
  };
  for (const Case &c : inconsistent) {
    // Every case starts from a fresh copy of the default, so exactly one rule is broken at a time.
    dds_DataWriterQos q{};
    ASSERT_EQ(dds_DataWriterQos_copy(&q, &qos), dds_RETCODE_OK);
    c.change(q);
    EXPECT_EQ(create(q), nullptr) << c.what;
    dds_DataWriterQos_finalize(&q);
  }
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(2);
  // This counts the writers of the fixture's publisher after all refusals above, the foreign topic
  // included.
  ASSERT_EQ(dds_Publisher_get_contained_entities(publisher, handles), dds_RETCODE_OK);
  EXPECT_EQ(dds_InstanceHandleSeq_length(handles), 0u) << "a refused writer leaves nothing behind";
  dds_InstanceHandleSeq_delete(handles);
}

TEST_F(DataWriterTest, KeepAllWithAHugeDepthBecomesUnlimited) {
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  qos.history.depth = 70000;
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  // The depth is read back from the writer, because the adjustment from 70000 to -1 is made in the
  // writer's own record.
  dds_DataWriterQos read{};
  ASSERT_EQ(dds_DataWriter_get_qos(writer, &read), dds_RETCODE_OK);
  EXPECT_EQ(read.history.depth, -1);
  EXPECT_TRUE(writer->history->growable) << "an unlimited history grows";
  dds_DataWriterQos_finalize(&read);
}

TEST_F(DataWriterTest, CreatedWriterIsRegisteredEverywhere) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  // The lowest byte of an RTPS entity id tells the kind of entity, and for a writer it depends on
  // whether the type has a key.
  EXPECT_EQ(writer->entity_id & 0xffu, 0x03u) << "a keyless type";
  EXPECT_EQ(dds_DataWriter_get_publisher(writer), publisher);
  EXPECT_EQ(dds_DataWriter_get_topic(writer), topic);
  EXPECT_EQ(dds_DataWriter_get_typesupport(writer) != nullptr, true);
  // The RTPS part of the writer keeps its own copy of the id and a pointer to the participant;
  // both must agree with the DDS side.
  EXPECT_EQ(writer->io.base.entity_id, writer->entity_id);
  EXPECT_EQ(writer->io.base.participant, &participant->rtps);
  // The publisher finds its writers by the name of their topic.
  EXPECT_EQ(dds_Publisher_lookup_datawriter(publisher, "WriterT"), writer);
  EXPECT_EQ(dds_Entity_get_instance_handle(writer), reinterpret_cast<dds_InstanceHandle_t>(writer));
  // A writer is enabled at creation only if its publisher is already enabled, so the check applies
  // only in that case.
  if (publisher->enabled.load()) {
    EXPECT_EQ(writer->enabled.load(), 1) << "autoenabled with its publisher";
  }
}

// ---- QoS rules -----------------------------------------------------------------------------

TEST_F(DataWriterTest, ImmutablePoliciesAnswerImmutable) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  // Each change is applied to the writer's current QoS. The accepted entry has to stay last,
  // because the check after the loop needs the representation list it leaves behind.
  struct Case {
    const char *what;
    void (*change)(dds_DataWriterQos &);
    dds_ReturnCode_t expected;
  } cases[] = {
      {"resource_limits", [](dds_DataWriterQos &q) { q.resource_limits.max_instances = 3; },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"reliability kind",
       [](dds_DataWriterQos &q) {
         // The kind is flipped instead of set, so the entry is a real change whatever the default
         // is.
         q.reliability.kind = q.reliability.kind == dds_RELIABLE_RELIABILITY_QOS ? dds_BEST_EFFORT_RELIABILITY_QOS
                                                                                 : dds_RELIABLE_RELIABILITY_QOS;
       },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"max_blocking_time", [](dds_DataWriterQos &q) { q.reliability.max_blocking_time.nanosec += 1; },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"history", [](dds_DataWriterQos &q) { q.history.depth += 1; }, dds_RETCODE_IMMUTABLE_POLICY},
      {"destination_order", [](dds_DataWriterQos &q) { q.destination_order.kind = 1 - q.destination_order.kind; },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"liveliness",
       [](dds_DataWriterQos &q) {
         q.liveliness.lease_duration = {5, 0};
       },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"ownership", [](dds_DataWriterQos &q) { q.ownership.kind = 1 - q.ownership.kind; },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"durability", [](dds_DataWriterQos &q) { q.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS; },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"durability_service", [](dds_DataWriterQos &q) { q.durability_service.max_samples = 7; },
       dds_RETCODE_IMMUTABLE_POLICY},
      {"transport priority", [](dds_DataWriterQos &q) { q.transport_priority.value = -1; },
       dds_RETCODE_INCONSISTENT_POLICY},
      {"ownership strength", [](dds_DataWriterQos &q) { q.ownership_strength.value = -1; }, dds_RETCODE_ERROR},
      {"data representation",
       [](dds_DataWriterQos &q) { dds_DataRepresentationIdSeq_add(q.data_representation.value, 2); }, dds_RETCODE_OK},
  };
  // The QoS is fetched anew each round, so a refused value from one case cannot leak into the
  // next.
  for (const Case &c : cases) {
    dds_DataWriterQos q{};
    ASSERT_EQ(dds_DataWriter_get_qos(writer, &q), dds_RETCODE_OK);
    c.change(q);
    EXPECT_EQ(dds_DataWriter_set_qos(writer, &q), c.expected) << c.what;
    dds_DataWriterQos_finalize(&q);
  }
  // Once the writer has a representation list it is fixed too.
  dds_DataWriterQos q{};
  ASSERT_EQ(dds_DataWriter_get_qos(writer, &q), dds_RETCODE_OK);
  // Makes sure the accepted case really stored its list; with an empty list the next change would
  // be allowed and the check would test nothing.
  ASSERT_GT(dds_DataRepresentationIdSeq_length(q.data_representation.value), 0u);
  // Adding an entry changes the content of the list, which is enough for the refusal.
  dds_DataRepresentationIdSeq_add(q.data_representation.value, 0);
  EXPECT_EQ(dds_DataWriter_set_qos(writer, &q), dds_RETCODE_IMMUTABLE_POLICY);
  dds_DataWriterQos_finalize(&q);
  EXPECT_EQ(dds_DataWriter_set_qos(writer, nullptr), dds_RETCODE_ERROR);
}

TEST_F(DataWriterTest, MutablePoliciesChangeAndTheDeadlineTimerIsOne) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  dds_DataWriterQos q{};
  ASSERT_EQ(dds_DataWriter_get_qos(writer, &q), dds_RETCODE_OK);
  // 30 s is far longer than the test runs, so the deadline event is still pending when it is
  // counted below.
  q.deadline.period = {30, 0};
  q.user_data.size = 2;
  q.transport_priority.value = 4;
  q.ownership_strength.value = 3;
  // The same QoS is set three times on purpose: each call could leave another timer behind if it
  // did not replace the previous one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dds_DataWriter_set_qos(writer, &q), dds_RETCODE_OK);
  dds_DataWriterQos read{};
  ASSERT_EQ(dds_DataWriter_get_qos(writer, &read), dds_RETCODE_OK);
  EXPECT_EQ(read.deadline.period.sec, 30);
  EXPECT_EQ(read.user_data.size, 2);
  EXPECT_EQ(read.transport_priority.value, 4);
  EXPECT_EQ(read.ownership_strength.value, 3);
  // Three changes leave one pending deadline event of this writer.
  korvo_event *engine = participant->event_engine;
  // The cancel returns how many events it removed for this writer's address. 1 means the timer was
  // replaced at each change; 3 would mean that they piled up, and 0 that none was started.
  const uint32_t removed = korvo_event_cancel(engine, 0x801, uintptr_t{1}, reinterpret_cast<uint64_t>(writer));
  EXPECT_EQ(removed, 1u);
  dds_DataWriterQos_finalize(&read);
  dds_DataWriterQos_finalize(&q);
}

// ---- Listener, statuses, condition ---------------------------------------------------------

TEST_F(DataWriterTest, ListenerMaskAndResolution) {
  dds_DataWriterListener listener{};
  listener.on_publication_matched = [](dds_DataWriter *, const dds_PublicationMatchedStatus *) {};
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &qos, &listener, 0xffffffffu);
  ASSERT_NE(writer, nullptr);
  // A mask of all ones is accepted and cut down to the statuses a writer has.
  EXPECT_EQ(writer->listener_mask, DATAWRITER_STATUS_MASK);
  // Slot 3 serves publication-matched and slot 0 offered-deadline-missed. Slot 0 is null although
  // the mask includes its bit, because the listener has no function for it.
  EXPECT_NE(writer->resolved[3], nullptr);
  EXPECT_EQ(writer->resolved[0], nullptr);

  // The publisher's callback serves a status the writer leaves open.
  dds_PublisherListener pl{};
  pl.on_offered_deadline_missed = [](dds_DataWriter *, const dds_OfferedDeadlineMissedStatus *) {};
  ASSERT_EQ(dds_Publisher_set_listener(publisher, &pl, dds_OFFERED_DEADLINE_MISSED_STATUS), dds_RETCODE_OK);
  // The publisher's function is taken over as soon as its listener is set, for a writer that
  // already exists.
  EXPECT_EQ(writer->resolved[0], reinterpret_cast<Entity_status_callback>(pl.on_offered_deadline_missed));
  ASSERT_EQ(dds_DataWriter_set_listener(writer, nullptr, 0), dds_RETCODE_OK);
  // The publisher's listener has no function for this status either, so nothing is left to fall
  // back to.
  EXPECT_EQ(writer->resolved[3], nullptr);
}

TEST_F(DataWriterTest, DeadlineMissedWithoutListenerTriggersTheCondition) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  dds_StatusCondition *condition = dds_DataWriter_get_statuscondition(writer);
  EXPECT_EQ(dds_StatusCondition_get_enabled_statuses(condition), DATAWRITER_STATUS_MASK);
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(condition));
  // The missed deadline is reported directly with a chosen instance handle, so the test needs no
  // timer and no real instance.
  deadline_missed(101, writer);
  deadline_missed(102, writer);
  EXPECT_TRUE(dds_StatusCondition_get_trigger_value(condition));
  EXPECT_EQ(dds_DataWriter_get_status_changes(writer), dds_OFFERED_DEADLINE_MISSED_STATUS);
  dds_OfferedDeadlineMissedStatus status{};
  ASSERT_EQ(dds_DataWriter_get_offered_deadline_missed_status(writer, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 2);
  EXPECT_EQ(status.total_count_change, 2);
  // Two misses were raised, for 101 and then 102: the total is 2 and the handle is that of the
  // later one.
  EXPECT_EQ(status.last_instance_handle, 102u);
  EXPECT_EQ(dds_DataWriter_get_status_changes(writer), 0u) << "reading marks it read";
  ASSERT_EQ(dds_DataWriter_get_offered_deadline_missed_status(writer, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count_change, 0);
  // Reading the status also resets the trigger, since no other status of the writer has changed.
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(condition));
  EXPECT_EQ(dds_DataWriter_get_offered_deadline_missed_status(writer, nullptr), dds_RETCODE_ERROR);

  // A mask without the bit keeps the condition quiet.
  ASSERT_EQ(dds_StatusCondition_set_enabled_statuses(condition, dds_PUBLICATION_MATCHED_STATUS), dds_RETCODE_OK);
  // The third miss does change the status, but the condition now enables only publication-matched.
  deadline_missed(103, writer);
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(condition));
}

// The listener is a lambda turned into a plain function pointer and cannot capture, so its results
// go through these globals.
std::atomic<int> deadline_calls{0};
std::atomic<int32_t> deadline_seen{0};

TEST_F(DataWriterTest, DeadlineMissedWithAListenerIsReadByTheCall) {
  dds_DataWriterListener listener{};
  listener.on_offered_deadline_missed = [](dds_DataWriter *, const dds_OfferedDeadlineMissedStatus *status) {
    // The total is stored before the call is counted, so once the test sees a count above zero the
    // total is there as well.
    deadline_seen.store(status->total_count);
    deadline_calls.fetch_add(1);
  };
  dds_DataWriter *writer =
      dds_Publisher_create_datawriter(publisher, topic, &qos, &listener, dds_OFFERED_DEADLINE_MISSED_STATUS);
  ASSERT_NE(writer, nullptr);
  deadline_missed(7, writer);
  // This is checked before waiting for the callback, so the status has to be marked read by the
  // time deadline_missed returns, whether or not the call has run yet.
  EXPECT_EQ(dds_DataWriter_get_status_changes(writer), 0u) << "the listener call reads the status";
  while (deadline_calls.load() == 0) std::this_thread::yield();
  EXPECT_EQ(deadline_seen.load(), 1);
  dds_OfferedDeadlineMissedStatus status{};
  ASSERT_EQ(dds_DataWriter_get_offered_deadline_missed_status(writer, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 1);
  // The one miss went to the listener, so it shows in the total but is no longer a change.
  EXPECT_EQ(status.total_count_change, 0);
}

TEST_F(DataWriterTest, IncompatibleQosCountsPerPolicy) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  // The counter per policy is set by hand because the raise below adds its 2 only to the total and
  // notes 11 as the last policy.
  writer->offered_incompatible_qos.policies[11].count = 2;
  DataWriter_raise_offered_incompatible_qos(writer, 2, 11);
  dds_OfferedIncompatibleQosStatus status{};
  // Room for 4 is only a starting size; the read grows the sequence to the whole table.
  status.policies = dds_QosPolicyCountSeq_create(4);
  ASSERT_EQ(dds_DataWriter_get_offered_incompatible_qos_status(writer, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.total_count, 2);
  EXPECT_EQ(status.last_policy_id, 11);
  // The whole table, the count of policy id i at index i.
  ASSERT_EQ(dds_QosPolicyCountSeq_length(status.policies), 27u);
  QosPolicyCount entry{};
  // Each entry is returned as a 64-bit word whose bytes are those of the struct, so it is copied
  // and not converted.
  const uint64_t image = dds_QosPolicyCountSeq_get(status.policies, 11);
  std::memcpy(&entry, &image, sizeof entry);
  EXPECT_EQ(entry.policy_id, 11);
  EXPECT_EQ(entry.count, 2);
  dds_QosPolicyCountSeq_delete(status.policies);
}

// ---- Identity ---------------------------------------------------------------------------------

TEST_F(DataWriterTest, NameAndGuid) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  char name[256];
  // A name that is too long is cut and not refused: of 400 characters 255 remain, which with the
  // terminator fill the buffer of 256.
  EXPECT_EQ(dds_DataWriter_set_name(writer, std::string(400, 'w').c_str()), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataWriter_get_name(writer, name), dds_RETCODE_OK);
  EXPECT_EQ(std::string(name), std::string(255, 'w'));
  EXPECT_EQ(dds_DataWriter_set_name(writer, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_set_name(nullptr, "x"), dds_RETCODE_ERROR);

  dds_GUID_t wire{};
  dds_GUID_t host{};
  ASSERT_EQ(dds_DataWriter_get_guid(writer, &wire), dds_RETCODE_OK);
  ASSERT_EQ(dds_Entity_get_guid(writer, &host), dds_RETCODE_OK);
  // The writer's own call gives the entity id in network byte order, the general entity call in
  // host order. On a little-endian host 0x00000103 therefore reads as 0x03010000 in the first.
  EXPECT_EQ(wire.entity_id, __builtin_bswap32(host.entity_id));
  EXPECT_EQ(host.entity_id, writer->entity_id);
  // The 12 bytes of the prefix are those of the participant and are the same for all of its
  // entities.
  EXPECT_EQ(std::memcmp(wire.prefix, participant->rtps.guid_prefix, 12), 0);
}

// ---- Acknowledgements, liveliness --------------------------------------------------------------

TEST_F(DataWriterTest, WaitForAcknowledgmentsWithoutReaders) {
  // The fixture's QoS is reused for both writers, with the kind changed before each creation.
  qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  dds_DataWriter *best_effort = create(qos);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  dds_DataWriter *reliable = create(qos);
  ASSERT_NE(best_effort, nullptr);
  ASSERT_NE(reliable, nullptr);
  // One millisecond keeps the test short even if a wait wrongly runs to its end.
  const dds_Duration_t wait = {0, 1000000};
  const dds_Duration_t invalid = {-1, 0};
  for (dds_DataWriter *w : {best_effort, reliable}) {
    // Writers may be created disabled, depending on their publisher, and DDS operations such as
    // this wait need an enabled writer.
    if (w->enabled.load() == 0) {
      ASSERT_EQ(dds_DataWriter_enable(w), dds_RETCODE_OK);
    }
  }
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(best_effort, &wait), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(reliable, &wait), dds_RETCODE_OK) << "nobody to wait for";
  // The timeout is checked even though there is nobody to wait for: a null or negative one is an
  // error and not an immediate success.
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(reliable, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(reliable, &invalid), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DataWriter_assert_liveliness(reliable), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(publisher, &wait), dds_RETCODE_OK);
  // Nothing to wait for: no wait at all is enough, for the writers alone
  // and for the publisher, however long its walk over them takes.
  const dds_Duration_t none = {0, 0};
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(reliable, &none), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(publisher, &none), dds_RETCODE_OK);
}

// ---- Data-sharing loans ----------------------------------------------------------------------------

TEST_F(DataWriterTest, LoanWithoutDataSharingIsRefused) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  void *sample = nullptr;
  uint32_t size = 0;
  // The default QoS does not turn data sharing on, so the writer has no shared memory to lend from
  // and the request is answered as a lack of resources.
  EXPECT_FALSE(dds_DataWriter_is_data_sharing_enabled(writer));
  EXPECT_EQ(dds_DataWriter_get_loan(writer, &sample, &size), dds_RETCODE_OUT_OF_RESOURCES);
}

TEST_F(DataWriterTest, DumpsCarryTheRecord) {
  dds_DataWriter *writer = create(qos);
  ASSERT_NE(writer, nullptr);
  const korvo::json::Value dump = DataWriter_dump(writer);
  EXPECT_EQ(dump["TYPE"], "DataWriter");
  EXPECT_EQ(dump["entityId"], writer->entity_id);
  EXPECT_EQ(dump["topic"]["name"], "WriterT");
  // No reader exists in this test, so the writer has no proxies.
  EXPECT_EQ(dump["proxies"].size(), 0u);
  // The text is allocated for the caller and released with dds_free, not with free or delete.
  char *text = dds_DataWriterQos_dump_as_string(&qos);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("\"max_blocking_time\""), std::string::npos);
  dds_free(text);
  const korvo::json::Value pub = Publisher_dump(publisher);
  // The publisher's dump lists its writers, here the one created above.
  EXPECT_EQ(pub["datawriters"].size(), 1u);
}

}  // namespace
