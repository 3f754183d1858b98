// Publishers of a real participant on loopback: the engine thread and its
// asynchronous send queue, the QoS rules, the writer table, the default
// writer QoS and the plain calls.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "datawriter.h"
#include "publisher.h"
#include "ref.h"
#include "ref_core.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;

// An engine thread names itself when it starts; after its first idle pass
// the name is in place.
void wait_started(korvo_event *engine) {
  while (engine->idle_passes.load() == 0) std::this_thread::yield();
}

// Maps each entry of /proc/self/task, one per live thread, to the single line in its comm file.
// The result is a set, so threads that share a name count once and count() gives 0 or 1. When the
// directory cannot be opened the set is empty.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent *entry = readdir(dir)) {
    // Skips "." and ".."; the entries of threads are plain numbers.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(cat("/proc/self/task/", entry->d_name, "/comm"));
    std::string name;
    // A thread can end between readdir and the opening of its comm file; the read then fails and
    // the thread is left out instead of adding an empty name. getline also drops the newline, so
    // names compare equal to plain text.
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

// Events of `type` waiting in the engine's timer queue.
int timed_events(korvo_event *engine, uint32_t type) {
  // Held for the whole walk, so that no node is linked or unlinked under it. The count is a
  // snapshot: it stays true after the return only while the caller holds the engine's drain lock,
  // as the tests do.
  korvo::rt::SpinGuard guard(engine->timer_queue.lock);
  int count = 0;
  // head and tail are sentinels inside the queue and not events. An empty queue has head.next
  // equal to &tail, so the loop body does not run and the count is 0.
  for (korvo_event_node *n = engine->timer_queue.head.next; n != &engine->timer_queue.tail; n = n->next) {
    if (n->type == type) ++count;
  }
  return count;
}

// Events of `type` waiting in the engine's normal queue.
int queued_events(korvo_event *engine, uint32_t type) {
  // This queue has a lock of its own, apart from the timer queue's; taking the wrong one would
  // leave the walk unprotected.
  korvo::rt::SpinGuard guard(engine->normal_queue.lock);
  int count = 0;
  for (korvo_event_node *n = engine->normal_queue.head.next; n != &engine->normal_queue.tail; n = n->next) {
    if (n->type == type) ++count;
  }
  return count;
}

// Builds participant, type, topic and publisher in that order, because each step needs an earlier
// one. A test that leaves a further publisher alive must add it to `publishers`, and a test that
// deletes the fixture's own publisher must clear that list, or TearDown would delete it a second
// time.
class PublisherTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp and skips the test body, but GoogleTest still calls TearDown. The
  // members therefore start as null, and TearDown checks the participant before it uses it.
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 43, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "PublisherT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    publishers.push_back(publisher);
  }
  void TearDown() override {
    if (participant != nullptr) {
      // The order is fixed by ownership: a publisher that still has writers refuses its deletion,
      // so its writers go first. The topic follows once no writer uses it, then the participant.
      for (dds_Publisher *p : publishers) {
        EXPECT_EQ(dds_Publisher_delete_contained_entities(p), dds_RETCODE_OK);
        EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, p), dds_RETCODE_OK);
      }
      EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), dds_RETCODE_OK);
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), dds_RETCODE_OK);
    }
    // Freed only after the participant it was registered with is gone.
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // Uses no listener and an empty status mask. The publisher owns the result, so a test may leave
  // it for TearDown; it is null on failure, which the caller has to check.
  dds_DataWriter *new_writer() {
    return dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  std::vector<dds_Publisher *> publishers;  // deleted with their writers at the end
};

// ---- Engine and send queue -----------------------------------------------------------

TEST_F(PublisherTest, EngineThreadIsNamedAfterTheEntityId) {
  // Linux limits a thread name to 16 bytes with its terminator. "pub-" and eight hex digits take
  // 12 characters and the terminator one more, so the name is not cut: an id of 0x108 gives
  // "pub-00000108".
  char expected[16];
  std::snprintf(expected, sizeof expected, "pub-%08X", publisher->entity_id);
  EXPECT_EQ(publisher->entity_id & 0xffu, 0x08u);
  wait_started(publisher->engine);
  EXPECT_EQ(thread_names().count(expected), 1u) << expected;

  dds_Publisher *second = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(second, nullptr);
  char second_name[16];
  std::snprintf(second_name, sizeof second_name, "pub-%08X", second->entity_id);
  // The names have to differ for the next checks to mean anything. With equal names the set would
  // hold one entry for both threads, and the name would still be there after the second publisher
  // is deleted.
  EXPECT_NE(std::string(second_name), std::string(expected));
  wait_started(second->engine);
  EXPECT_EQ(thread_names().count(second_name), 1u);
  ASSERT_EQ(dds_DomainParticipant_delete_publisher(participant, second), dds_RETCODE_OK);
  // Checked without any waiting, so deletion is held to having ended the engine thread by the time
  // it returns.
  EXPECT_EQ(thread_names().count(second_name), 0u) << "the engine is stopped with its publisher";
}

// Passes of this thread until the periodic run is no longer queued (each
// pass sleeps until the next timer at most); false when it still is after many.
bool periodic_run_stops(korvo_event *engine) {
  for (int pass = 0; pass < 200; ++pass) {
    // Under the drain lock no engine pass is halfway. Without it, a run already taken from the
    // queue but not yet queued again would read as 0 and look stopped. The lock is dropped before
    // the drain below, since holding it keeps passes from running.
    korvo::rt::spin_lock(engine->drain_lock);
    const int queued = timed_events(engine, PUBLISHER_EVENT_HEARTBEAT);
    korvo::rt::spin_unlock(engine->drain_lock);
    EXPECT_LE(queued, 1) << "never more than one periodic run";
    if (queued == 0) return true;
    korvo_event_drain(engine, false);
  }
  return false;
}

// Three stages on one writer, and their order matters: the run stops with no readers, a waiting
// submessage brings it back and it stops again, and only then is the writer deleted, while nothing
// is queued that could refer to it.
TEST_F(PublisherTest, PeriodicRunIsQueuedOnlyWhileThereIsWork) {
  // Transient-local: the written sample stays in the history without readers.
  dds_DataWriterQos qos{};
  ASSERT_EQ(dds_Publisher_get_default_datawriter_qos(publisher, &qos), dds_RETCODE_OK);
  qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  ASSERT_NE(writer, nullptr);
  // Guards the premise: heartbeats belong to reliable writers, so with a best-effort writer the
  // stages below would prove nothing.
  ASSERT_TRUE(DataWriter_is_reliable(writer));
  // Without readers there is nothing to acknowledge or flush: the run stops
  // instead of waking the engine every period.
  EXPECT_TRUE(periodic_run_stops(publisher->engine));

  // A submessage left in the writer's queue (a heartbeat without a flush,
  // the way a batch waits) queues the run again, which sends it and stops.
  const int32_t sample = 7;
  // The registered type has one member, so the address of a single int32_t serves as the whole
  // sample.
  ASSERT_EQ(dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL), dds_RETCODE_OK);
  // Held from the heartbeat until both counts are read. Otherwise the engine could run the new
  // event in between, flush the submessage, and leave the counts at 0 instead of 1.
  korvo::rt::spin_lock(publisher->engine->drain_lock);
  ASSERT_EQ(DataWriter_send_heartbeat(writer, nullptr, false, false, false, 0, 0), dds_RETCODE_OK);
  EXPECT_EQ(writer->submessage_count, 1u);
  EXPECT_EQ(timed_events(publisher->engine, PUBLISHER_EVENT_HEARTBEAT), 1);
  korvo::rt::spin_unlock(publisher->engine->drain_lock);
  EXPECT_TRUE(periodic_run_stops(publisher->engine));
  // The drain lock is no longer held here, so the writer's own lock guards the count against the
  // engine thread.
  korvo::rt::spin_lock(writer->submessage_lock);
  EXPECT_EQ(writer->submessage_count, 0u) << "the run flushed the queue before it stopped";
  korvo::rt::spin_unlock(writer->submessage_lock);

  // A stopped run keeps no writer alive: a writer deleted while nothing is
  // queued is gone at once, with no later pass to let it go.
  WeakRef *weak = WeakRef_create(&writer->header.ref);
  ASSERT_NE(weak, nullptr);
  ASSERT_EQ(dds_Publisher_delete_datawriter(publisher, writer), dds_RETCODE_OK);
  // A weak reference watches the record without keeping it alive. Locking it yields null once the
  // last strong reference is gone, so a reference still held by a queued run would show up here as
  // a non-null result.
  EntityRef *alive = WeakRef_lock(weak);
  EXPECT_EQ(alive, nullptr) << "the writer's record outlived its deletion";
  // A successful lock is a strong reference of its own and has to be given back, or a failing
  // check would leak the writer as well.
  if (alive != nullptr) EntityRef_release(alive);
  WeakRef_release(weak);
}

TEST_F(PublisherTest, DrainRequestsBeforeTheEngineRunsMakeOneSendEvent) {
  dds_DataWriter *a = new_writer();
  dds_DataWriter *b = new_writer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  korvo_event *engine = publisher->engine;

  // Holding the drain lock keeps the engine from running a pass meanwhile.
  korvo::rt::spin_lock(engine->drain_lock);
  for (int i = 0; i < 500; ++i) {  // 1,000 send requests in all
    // Repeated requests return true as well: the result says that the writer is queued, not that
    // this call queued it.
    EXPECT_TRUE(Publisher_enqueue_async_sending(publisher, a));
    EXPECT_TRUE(Publisher_enqueue_async_sending(publisher, b));
  }
  // The event stands for the publisher's whole send queue and not for one writer, so two writers
  // still need only one; the pass that handles it empties the queue.
  EXPECT_EQ(queued_events(engine, PUBLISHER_EVENT_ASYNC), 1);
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    EXPECT_EQ(publisher->send_queue, (std::vector<RtpsWriter *>{a, b})) << "each writer once, in queue order";
  }
  // A mark and not a count: 500 requests leave it at 1. The pass puts it back to 0, which lets a
  // later request queue the writer again.
  EXPECT_EQ(a->async_queued.load(), 1);
  korvo::rt::spin_unlock(engine->drain_lock);

  // One pass in this thread: after it the engine's own pass, if it ran
  // first, has finished too.
  korvo_event_drain(engine, false);
  EXPECT_EQ(a->async_queued.load(), 0);
  EXPECT_EQ(b->async_queued.load(), 0);
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    EXPECT_TRUE(publisher->send_queue.empty());
  }

  // The next burst gets its own event.
  korvo::rt::spin_lock(engine->drain_lock);
  // Shows that the first pass reset everything. Had it left a mark set, these two requests would
  // add no event, the count would be 0, and b would wait for a pass that nobody asked for.
  EXPECT_TRUE(Publisher_enqueue_async_sending(publisher, b));
  EXPECT_TRUE(Publisher_enqueue_async_sending(publisher, b));
  EXPECT_EQ(queued_events(engine, PUBLISHER_EVENT_ASYNC), 1);
  korvo::rt::spin_unlock(engine->drain_lock);
  korvo_event_drain(engine, false);
  EXPECT_EQ(b->async_queued.load(), 0);
}

TEST_F(PublisherTest, DeletedWriterLeavesTheSendQueue) {
  dds_DataWriter *a = new_writer();
  ASSERT_NE(a, nullptr);
  korvo::rt::spin_lock(publisher->engine->drain_lock);
  EXPECT_TRUE(Publisher_enqueue_async_sending(publisher, a));
  // The engine cannot run a pass while this thread holds the drain lock, so the deletion itself
  // has to take the writer out of the send queue. It must not wait for a pass either, as this
  // thread would then wait for itself.
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, a), dds_RETCODE_OK);
  {
    std::lock_guard<std::mutex> lock(publisher->queue_lock);
    EXPECT_TRUE(publisher->send_queue.empty());
  }
  korvo::rt::spin_unlock(publisher->engine->drain_lock);
  // The event from the request may still be queued after the deletion. This pass handles it with
  // an empty send queue and must not reach for the deleted writer.
  korvo_event_drain(publisher->engine, false);
}

// ---- QoS ----------------------------------------------------------------------------------

TEST_F(PublisherTest, PresentationIsImmutable) {
  dds_PublisherQos qos{};
  ASSERT_EQ(dds_Publisher_get_qos(publisher, &qos), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_set_qos(publisher, &qos), dds_RETCODE_OK) << "the stored QoS again changes nothing";

  // Lambdas without captures convert to plain function pointers, so each row can carry its own
  // change. Each one breaks a single policy on a fresh copy, and a wrong return code points at
  // that policy.
  struct Case {
    const char *what;
    void (*change)(dds_PublisherQos &);
  } cases[] = {
      {"access_scope", [](dds_PublisherQos &q) { q.presentation.access_scope = dds_TOPIC_PRESENTATION_QOS; }},
      {"coherent_access", [](dds_PublisherQos &q) { q.presentation.coherent_access = 1; }},
      {"ordered_access", [](dds_PublisherQos &q) { q.presentation.ordered_access = 1; }},
  };
  for (const Case &c : cases) {
    dds_PublisherQos changed{};
    ASSERT_EQ(dds_PublisherQos_copy(&changed, &qos), dds_RETCODE_OK);
    c.change(changed);
    // Group data may change on its own, as the next test shows. Changing it together with an
    // immutable policy proves that a refused call applies nothing: the size must read back as
    // before and not as 3.
    changed.group_data.size = 3;
    EXPECT_EQ(dds_Publisher_set_qos(publisher, &changed), dds_RETCODE_IMMUTABLE_POLICY) << c.what;
    dds_PublisherQos after{};
    ASSERT_EQ(dds_Publisher_get_qos(publisher, &after), dds_RETCODE_OK);
    EXPECT_EQ(after.group_data.size, qos.group_data.size) << c.what << ": the old QoS stays";
    dds_PublisherQos_finalize(&after);
    dds_PublisherQos_finalize(&changed);
  }
  dds_PublisherQos_finalize(&qos);
}

TEST_F(PublisherTest, PartitionAndGroupDataChangeWithoutSecurity) {
  // A writer exists before the change, so the new QoS is applied to a publisher that has endpoints
  // and not only to an empty one.
  ASSERT_NE(new_writer(), nullptr);
  dds_PublisherQos qos{};
  ASSERT_EQ(dds_Publisher_get_qos(publisher, &qos), dds_RETCODE_OK);
  // The sequence gets a heap copy and not the literal, because the QoS owns the strings in it
  // until it is finalized.
  ASSERT_EQ(dds_StringSeq_add(qos.partition.name, dds_strdup("A*")), 1);
  qos.group_data.value[0] = 7;
  qos.group_data.size = 1;
  EXPECT_EQ(dds_Publisher_set_qos(publisher, &qos), dds_RETCODE_OK);
  dds_PublisherQos after{};
  ASSERT_EQ(dds_Publisher_get_qos(publisher, &after), dds_RETCODE_OK);
  ASSERT_EQ(dds_StringSeq_length(after.partition.name), 1u);
  EXPECT_STREQ(dds_StringSeq_get(after.partition.name, 0), "A*");
  EXPECT_EQ(after.group_data.size, 1);
  dds_PublisherQos_finalize(&after);
  dds_PublisherQos_finalize(&qos);
}

TEST_F(PublisherTest, DefaultWriterQosChecks) {
  dds_DataWriterQos saved{};
  ASSERT_EQ(dds_Publisher_get_default_datawriter_qos(publisher, &saved), dds_RETCODE_OK);

  struct Case {
    const char *what;
    void (*change)(dds_DataWriterQos &);
    dds_ReturnCode_t expected;
  } cases[] = {
      {"max_blocking_time", [](dds_DataWriterQos &q) { q.reliability.max_blocking_time.sec = -1; }, dds_RETCODE_ERROR},
      {"per instance above samples",
       [](dds_DataWriterQos &q) {
         // -1 means unlimited, so the limit per instance exceeds the total of 10 although -1 is
         // the smaller number. A plain comparison of the two values would let this through.
         q.resource_limits.max_samples = 10;
         q.resource_limits.max_samples_per_instance = -1;
       },
       dds_RETCODE_INCONSISTENT_POLICY},
      {"depth above per instance",
       [](dds_DataWriterQos &q) {
         // The kind is set because the depth only counts for KEEP_LAST: 70000 is refused here,
         // while KEEP_ALL with 100000 is accepted further down.
         q.history.kind = dds_KEEP_LAST_HISTORY_QOS;
         q.history.depth = 70000;
       },
       dds_RETCODE_INCONSISTENT_POLICY},
      {"deadline", [](dds_DataWriterQos &q) { q.deadline.period.sec = -1; }, dds_RETCODE_ERROR},
      {"ownership strength", [](dds_DataWriterQos &q) { q.ownership_strength.value = -1; }, dds_RETCODE_ERROR},
      {"transport priority", [](dds_DataWriterQos &q) { q.transport_priority.value = -1; },
       dds_RETCODE_INCONSISTENT_POLICY},
  };
  for (const Case &c : cases) {
    dds_DataWriterQos qos{};
    ASSERT_EQ(dds_DataWriterQos_copy(&qos, &saved), dds_RETCODE_OK);
    c.change(qos);
    EXPECT_EQ(dds_Publisher_set_default_datawriter_qos(publisher, &qos), c.expected) << c.what;
    dds_DataWriterQos_finalize(&qos);
  }

  dds_DataWriterQos no_representation{};
  ASSERT_EQ(dds_DataWriterQos_copy(&no_representation, &saved), dds_RETCODE_OK);
  // The copy owns this sequence, so it is freed before the pointer is cleared; setting null alone
  // would leak it. A missing sequence is refused, unlike an unusual but complete QoS.
  dds_DataRepresentationIdSeq_delete(no_representation.data_representation.value);
  no_representation.data_representation.value = nullptr;
  EXPECT_EQ(dds_Publisher_set_default_datawriter_qos(publisher, &no_representation), dds_RETCODE_ERROR);
  dds_DataWriterQos_finalize(&no_representation);

  // KEEP_ALL with a huge depth is taken, the depth read back as unlimited.
  dds_DataWriterQos keep_all{};
  ASSERT_EQ(dds_DataWriterQos_copy(&keep_all, &saved), dds_RETCODE_OK);
  keep_all.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  keep_all.history.depth = 100000;
  EXPECT_EQ(dds_Publisher_set_default_datawriter_qos(publisher, &keep_all), dds_RETCODE_OK);
  dds_DataWriterQos read{};
  ASSERT_EQ(dds_Publisher_get_default_datawriter_qos(publisher, &read), dds_RETCODE_OK);
  EXPECT_EQ(read.history.depth, -1);
  dds_DataWriterQos_finalize(&read);
  dds_DataWriterQos_finalize(&keep_all);

  // The default given as the new default keeps its sequences intact.
  ASSERT_EQ(dds_Publisher_set_default_datawriter_qos(publisher, &saved), dds_RETCODE_OK);
  ASSERT_EQ(dds_Publisher_set_default_datawriter_qos(publisher, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
  // The public constant itself was the argument. A setter that took over or freed its sequence
  // would damage the default for every later user in the process, which the null check and the
  // length comparison would show.
  ASSERT_NE(dds_DATAWRITER_QOS_DEFAULT.data_representation.value, nullptr);
  EXPECT_EQ(dds_DataRepresentationIdSeq_length(dds_DATAWRITER_QOS_DEFAULT.data_representation.value),
            dds_DataRepresentationIdSeq_length(saved.data_representation.value));
  dds_DataWriterQos_finalize(&saved);
}

TEST_F(PublisherTest, CopyFromTopicQos) {
  dds_TopicQos topic_qos{};
  ASSERT_EQ(dds_TopicQos_copy(&topic_qos, &dds_TOPIC_QOS_DEFAULT), dds_RETCODE_OK);
  topic_qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  topic_qos.history.depth = 9;
  // The extra id makes the topic's list longer than the default it was copied from, so the equal
  // lengths below speak for a copy from the topic and not for a value left in place.
  ASSERT_EQ(dds_DataRepresentationIdSeq_add(topic_qos.data_representation.value, 2), 1);
  dds_DataWriterQos qos{};
  ASSERT_EQ(dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_OK);
  qos.ownership_strength.value = 5;
  EXPECT_EQ(dds_Publisher_copy_from_topic_qos(publisher, &qos, &topic_qos), dds_RETCODE_OK);
  EXPECT_EQ(qos.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
  EXPECT_EQ(qos.history.depth, 9);
  EXPECT_EQ(qos.ownership_strength.value, 5) << "a writer-only policy stays";
  ASSERT_EQ(dds_DataRepresentationIdSeq_length(qos.data_representation.value),
            dds_DataRepresentationIdSeq_length(topic_qos.data_representation.value));
  // Both structures are finalized below, so a shared sequence would be freed twice.
  EXPECT_NE(qos.data_representation.value, topic_qos.data_representation.value) << "a clone, not a share";
  EXPECT_EQ(dds_Publisher_copy_from_topic_qos(publisher, nullptr, &topic_qos), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Publisher_copy_from_topic_qos(publisher, &qos, nullptr), dds_RETCODE_ERROR);
  dds_DataWriterQos_finalize(&qos);
  dds_TopicQos_finalize(&topic_qos);
}

// ---- Writer table -----------------------------------------------------------------------------

TEST_F(PublisherTest, DeletingAPublisherWithWritersIsRefused) {
  dds_DataWriter *writer = new_writer();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, writer), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_OK);
  // The fixture's publisher is already gone; TearDown must not find it in the list.
  publishers.clear();
}

TEST_F(PublisherTest, WriterOfAnotherPublisherIsAnIllegalAssociation) {
  dds_Publisher *other = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(other, nullptr);
  publishers.push_back(other);
  dds_DataWriter *writer = new_writer();
  ASSERT_NE(writer, nullptr);
  // The refusal has to leave the writer untouched, since the last line still deletes it through
  // its real owner. Null arguments give a different code, so a caller can tell a wrong owner from
  // a missing one.
  EXPECT_EQ(dds_Publisher_delete_datawriter(other, writer), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Publisher_delete_datawriter(nullptr, writer), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, writer), dds_RETCODE_OK);
}

TEST_F(PublisherTest, WriterTableQueries) {
  dds_DataWriter *a = new_writer();
  dds_DataWriter *b = new_writer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(dds_DataWriter_set_name(b, "second"), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_get_contained_datawriter_by_name(publisher, "second"), b);
  EXPECT_EQ(dds_Publisher_get_contained_datawriter_by_name(publisher, "none"), nullptr);
  EXPECT_EQ(dds_Publisher_lookup_datawriter(publisher, "PublisherT"), a) << "the first in table order";
  EXPECT_EQ(dds_Publisher_lookup_datawriter(publisher, "Other"), nullptr);

  // 4 is only the capacity to start with; the length becomes 2, one handle for each writer in
  // table order. A handle is the entity's address, which is why it is compared with the pointer.
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
  ASSERT_EQ(dds_Publisher_get_contained_entities(publisher, handles), dds_RETCODE_OK);
  ASSERT_EQ(dds_InstanceHandleSeq_length(handles), 2u);
  EXPECT_EQ(dds_InstanceHandleSeq_get(handles, 0), reinterpret_cast<dds_InstanceHandle_t>(a));
  dds_InstanceHandleSeq_delete(handles);

  // The callback is a plain function pointer and cannot capture, but it can reach a static local.
  // The separate reset matters when the test runs more than once in a process, because a static is
  // initialized only the first time.
  static int visits;
  visits = 0;
  // At the first writer visits becomes 1, 1 < 1 is false, and the walk stops and returns false
  // itself. Without the early stop the second writer would bring visits to 2.
  EXPECT_FALSE(dds_Publisher_foreach_datawriters(publisher, [](dds_DataWriter *) { return ++visits < 1; }));
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(dds_Publisher_foreach_datawriters(publisher, [](dds_DataWriter *) { return true; }));

  EXPECT_EQ(dds_Publisher_delete_contained_entities(publisher), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_lookup_datawriter(publisher, "PublisherT"), nullptr);
}

TEST_F(PublisherTest, CreateWithAFixedEntityId) {
  dds_DataWriter *writer =
      dds_Publisher_create_datawriter2(publisher, 0x0102, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(writer, nullptr);
  dds_GUID_t guid{};
  ASSERT_EQ(dds_DataWriter_get_guid(writer, &guid), dds_RETCODE_OK);
  // The id in a GUID is in network byte order: 0x0102 is stored as the bytes 00 00 01 02, which a
  // little-endian host reads as 0x02010000. The publisher's entity_id field used for the thread
  // name is in host order and needs no swap.
  EXPECT_EQ(guid.entity_id, __builtin_bswap32(0x0102u));
  EXPECT_EQ(dds_Publisher_create_datawriter2(publisher, 0x0102, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0),
            nullptr)
      << "an entity id is never given twice";
}

// ---- Plain calls ----------------------------------------------------------------------------------

TEST_F(PublisherTest, PlainCalls) {
  // Resume is only valid after a suspend, so it is refused first and accepted once the call
  // between them has suspended the publisher.
  EXPECT_EQ(dds_Publisher_resume_publications(publisher), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_Publisher_suspend_publications(publisher), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_resume_publications(publisher), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_begin_coherent_changes(publisher), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Publisher_end_coherent_changes(publisher), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_Publisher_get_status_changes(publisher), 0u);
  EXPECT_EQ(dds_Publisher_get_participant(publisher), participant);
  EXPECT_EQ(dds_Publisher_get_instance_handle(publisher), reinterpret_cast<dds_InstanceHandle_t>(publisher));
  EXPECT_EQ(dds_Entity_get_statuscondition(publisher), dds_Publisher_get_statuscondition(publisher));
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(dds_Publisher_get_statuscondition(publisher)));

  // get_name takes no size, so the caller must provide 256 bytes: a name of 300 characters is cut
  // to 255 plus the terminator. The initial "x" keeps an untouched buffer from passing.
  char name[256] = "x";
  EXPECT_EQ(dds_Publisher_set_name(publisher, std::string(300, 'n').c_str()), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_get_name(publisher, name), dds_RETCODE_OK);
  EXPECT_EQ(std::string(name), std::string(255, 'n'));
  EXPECT_EQ(dds_Publisher_get_name(publisher, nullptr), dds_RETCODE_ERROR);

  int context = 0;
  // The setter returns the context it replaces, which is null the first time.
  EXPECT_EQ(dds_Publisher_set_listener_context(publisher, &context), nullptr);
  EXPECT_EQ(dds_Publisher_get_listener_context(publisher), &context);

  const dds_Duration_t wait = {0, 1000};
  const dds_Duration_t invalid = {-1, 0};
  EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(publisher, nullptr), dds_RETCODE_ERROR);
  // Bad arguments are refused before the enabled state is looked at, so these two results hold in
  // both branches below.
  EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(publisher, &invalid), dds_RETCODE_ERROR);
  if (publisher->enabled.load()) {
    EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(publisher, &wait), dds_RETCODE_OK) << "no writers";
  } else {
    EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(publisher, &wait), dds_RETCODE_NOT_ENABLED);
  }

  char *text = dds_PublisherQos_dump_as_string(&dds_PUBLISHER_QOS_DEFAULT);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("\"entity_factory\""), std::string::npos);
  // The dump is allocated for the caller, who gives it back with dds_free.
  dds_free(text);
  EXPECT_EQ(dds_PublisherQos_dump_as_string(nullptr), nullptr);
}

TEST_F(PublisherTest, DisabledPublisherWaitsForNothing) {
  dds_PublisherQos qos{};
  ASSERT_EQ(dds_PublisherQos_copy(&qos, &dds_PUBLISHER_QOS_DEFAULT), dds_RETCODE_OK);
  dds_DomainParticipantQos pqos{};
  ASSERT_EQ(dds_DomainParticipant_get_qos(participant, &pqos), dds_RETCODE_OK);
  // Has to be applied to the participant before the publisher is created: with this off, new
  // entities start out disabled.
  pqos.entity_factory.autoenable_created_entities = 0;
  ASSERT_EQ(dds_DomainParticipant_set_qos(participant, &pqos), dds_RETCODE_OK);
  dds_Publisher *disabled = dds_DomainParticipant_create_publisher(participant, &qos, nullptr, 0);
  ASSERT_NE(disabled, nullptr);
  publishers.push_back(disabled);
  const dds_Duration_t wait = {1, 0};
  // A disabled publisher is told apart from one without writers: the latter returns OK when
  // enabled, while this call fails and does not count as everything acknowledged.
  EXPECT_EQ(dds_Publisher_wait_for_acknowledgments(disabled, &wait), dds_RETCODE_NOT_ENABLED);
  dds_DomainParticipantQos_finalize(&pqos);
  dds_PublisherQos_finalize(&qos);
}

}  // namespace
