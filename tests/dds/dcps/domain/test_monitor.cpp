// Monitoring with the library configured for it, each case in a child
// process of its own inside a private network namespace (the configuration
// is read once per process): what a participant creates for the configured
// rows, the statistics schedule read from its callback engine's queue, the
// description samples, and a second process that receives the first one's
// descriptions and statistics through its own monitoring readers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "child_process.h"
#include "config.h"
#include "datareader.h"
#include "datawriter.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "dds/core/config/config_test_support.h"
#include "event.h"
#include "monitor.h"
#include "netns_child.h"
#include "participant.h"
#include "pcap_capture.h"
#include "ref_core.h"
#include "remote_participant.h"
#include "str_cat.h"
#include "type_registry.h"

namespace {

using korvo::test::cat;
using korvo::test::exit_code;
using korvo::test::fork_into;
using korvo::test::TempDir;

// Shared by both processes of the last test: participants find each other only within one domain,
// and the observer also checks that a received description carries this number.
constexpr dds_DomainId_t kDomain = 9;
constexpr int kWaitSteps = 20000;  // of 1 ms: a bound on every wait, no measure

// The library's configuration file with `monitoring` as its /MONITORING.
std::string configure(const TempDir &dir, const std::string &monitoring) {
  // The fragment goes under the MONITORING key as it stands, so it must bring its own two-space
  // indentation and line ends.
  return dir.write("korvodds.yaml", cat("DATA: {shmem_size: 0}\nMONITORING:\n", monitoring));
}

dds_DomainParticipant *create(dds_DomainParticipantFactory *factory, const char *static_id = nullptr) {
  // The list ends at the first entry with a null name. Three slots leave a terminator behind the
  // optional second property; without an id, the list already ends at props[1].
  dds_StringProperty props[3] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}, {nullptr, nullptr}};
  if (static_id != nullptr) props[1] = {PARTICIPANT_PROP_STATIC_DISCOVERY_ID, static_id};
  return dds_DomainParticipantFactory_create_participant_w_props(factory, kDomain, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                 nullptr, 0, props);
}

// The statistics events of `fn` waiting on the engine, and the due time of
// the last one (monotonic ns).
int statistics_events(korvo_event *engine, MonitorStatisticsFn fn, uint64_t *due = nullptr) {
  // The engine's queue is shared with other threads, so the walk holds its lock; otherwise a node
  // could be unlinked or requeued while n points at it.
  korvo::rt::SpinGuard guard(engine->timer_queue.lock);
  int count = 0;
  // head and tail are markers embedded in the queue, not events: the walk starts behind the one
  // and stops at the address of the other, so an empty queue counts 0.
  for (korvo_event_node *n = engine->timer_queue.head.next; n != &engine->timer_queue.tail; n = n->next) {
    // All rows share one event type. What tells them apart is word1, which holds the address of
    // the row's publishing function as an integer.
    if (n->type != PARTICIPANT_EVENT_STATISTICS || n->word1 != uint64_t(reinterpret_cast<uintptr_t>(fn))) continue;
    ++count;
    // due keeps its old value when nothing matches, so callers check the count before they use it.
    if (due != nullptr) *due = n->due_time;
  }
  return count;
}

MonitoringContext *context(dds_DomainParticipant *p) {
  // Null when monitoring is disabled, as the cast passes a null pointer through.
  return static_cast<MonitoringContext *>(p->monitor);
}

// The samples a monitoring writer keeps in its history.
uint64_t written(const MonitorRow &row) {
  // A row without a writer, one that is only subscribed, reads as 0. The counter only means
  // something as a difference or at a known point, so most callers take a value before an action
  // and compare afterwards.
  return row.writer != nullptr ? row.writer->pushed_sample_count.load() : 0;
}

int run(const std::string &monitoring, const std::function<int(dds_DomainParticipantFactory *)> &body) {
  return korvo::test::run_in_netns([&]() -> int {
    // Declared first so that the directory with the configuration file outlives the body and the
    // factory's shutdown.
    TempDir dir;
    // Must precede the first call for the factory instance: the configuration is read at start-up,
    // and a later change of the variable would have no effect in this process.
    setenv("KORVODDS_CONFIG", configure(dir, monitoring).c_str(), 1);
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    // The result is held back so that the factory is shut down after a failed body too, before the
    // child reports it.
    const int rc = body(factory);
    dds_DomainParticipantFactory_shutdown();
    return rc;
  });
}

TEST(Monitoring, DisabledCreatesNothing) {
  const int rc = run("  enabled: false\n", [](dds_DomainParticipantFactory *factory) -> int {
    dds_DomainParticipant *a = create(factory);
    dds_DomainParticipant *b = create(factory);
    CHILD_CHECK(a != nullptr && b != nullptr);
    // With the default factory QoS the participants are enabled at creation. Enabling again is
    // accepted and makes the test independent of that default.
    CHILD_CHECK(dds_DomainParticipant_enable(a) == dds_RETCODE_OK && dds_DomainParticipant_enable(b) == dds_RETCODE_OK);
    CHILD_CHECK(a->monitor == nullptr);
    for (const MonitorEntityDescription &row : entity_descriptions)
      CHILD_CHECK(TypeRegistry_find(&a->types, row.type_name) == nullptr);
    // b's announcement reaches a without the monitoring parameter.
    DomainParticipantProxy *record = nullptr;
    // Discovery runs on other threads, so the record of b appears some time after both are
    // enabled. The lookup is repeated once per millisecond until it returns a record or the bound
    // is used up.
    for (int i = 0; i < kWaitSteps && record == nullptr; ++i) {
      record = DomainParticipant_get_participant_proxy(a, b->rtps.guid_prefix);
      if (record == nullptr) usleep(1000);
    }
    CHILD_CHECK(record != nullptr);
    // The field is a plain integer that receiving threads may write, hence the atomic view for
    // reading it here.
    CHILD_CHECK(std::atomic_ref<uint32_t>(record->monitoring_flags).load() == 0);
    // A successful lookup hands out a reference. It is given back before the participants are
    // deleted.
    EntityRef_release(&record->ref);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, a) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, b) == dds_RETCODE_OK);
    return 0;
  });
  EXPECT_CHILD_OK(rc);
}

// Participant descriptions both ways, writer descriptions subscribed only
// (word 2), participant statistics published every 5 s, writer statistics
// subscribed only, reader statistics published.
const char *kRows =
    "  enabled: true\n"
    "  publication:\n"
    "    publication_period: {sec: 5, nanosec: 0}\n"
    "    entities: [DomainParticipantDescription, DataReaderDescription, DomainParticipantEntityStatistics,\n"
    "               DataReaderEntityStatistics]\n"
    "  subscription:\n"
    "    entities: [DomainParticipantDescription, DataWriterDescription, DataWriterEntityStatistics]\n";

TEST(Monitoring, RowsFollowTheirFlagsAndStatisticsFollowThePeriod) {
  const int rc = run(kRows, [](dds_DomainParticipantFactory *factory) -> int {
    // Created enabled (the factory's default QoS).
    const uint64_t before = arch_monotime();
    dds_DomainParticipant *p = create(factory);
    CHILD_CHECK(p != nullptr);
    // Every row's type is expected in the registry, whether the row publishes, subscribes or does
    // both.
    for (const MonitorEntityDescription &row : entity_descriptions)
      CHILD_CHECK(TypeRegistry_find(&p->types, row.type_name) != nullptr);
    MonitoringContext *ctx = context(p);
    // No enable call comes before this check, so started == 1 shows that creating an enabled
    // participant also starts its monitoring.
    CHILD_CHECK(ctx != nullptr && ctx->started == 1);

    // Word 3: writer and reader; word 2: the reader only; word 0: nothing.
    CHILD_CHECK(ctx->rows[0].writer != nullptr && ctx->rows[0].reader != nullptr);
    // Rows keep a fixed order: participant, writer and reader descriptions at 0 to 2, then their
    // statistics at 3 to 5. Publication counts 1 and subscription 2 in a row's word.
    // DataWriterDescription is listed under subscription alone, giving 2 and a reader without a
    // writer; row 2 is the opposite case with word 1.
    CHILD_CHECK(ctx->rows[1].writer == nullptr && ctx->rows[1].reader != nullptr);
    CHILD_CHECK(ctx->rows[2].writer != nullptr && ctx->rows[2].reader == nullptr);
    CHILD_CHECK(ctx->rows[3].writer != nullptr && ctx->rows[3].reader == nullptr);
    CHILD_CHECK(ctx->rows[4].writer == nullptr && ctx->rows[4].reader != nullptr);
    CHILD_CHECK(ctx->rows[5].writer != nullptr);
    CHILD_CHECK(ctx->rows[0].writer->entity_id == 0x80000042u && ctx->rows[1].reader->entity_id == 0x80008447u);
    CHILD_CHECK(std::strcmp(ctx->rows[0].writer->name, "dds_DomainParticipantDescription") == 0);
    for (const MonitorRow &row : ctx->rows) CHILD_CHECK(row.type_support != nullptr);

    // Enabling described the participant and its four built-in readers.
    CHILD_CHECK(written(ctx->rows[0]) == 1 && written(ctx->rows[2]) == 4);

    // The first statistics are due 1 s after the start; a subscribed-only
    // row arms nothing.
    korvo_event *engine = p->callback_engine;
    uint64_t due = 0;
    CHILD_CHECK(statistics_events(engine, SimpleDomainParticipantEntityStatistics_publish, &due) == 1);
    // The start lies somewhere between before and now, so the due time must lie between those two
    // moments plus 1 s. The configured 5 s does not apply to the first run.
    CHILD_CHECK(due >= before + 1000000000ull && due <= arch_monotime() + 1000000000ull);
    CHILD_CHECK(statistics_events(engine, SimpleDataWriterEntityStatistics_publish) == 0);
    CHILD_CHECK(statistics_events(engine, SimpleDataReaderEntityStatistics_publish) == 1);

    // Run the participant statistics in its place: each run writes one
    // sample and queues the next a full period after it ran (1 s, 6 s, 11 s).
    for (int run = 0; run < 2; ++run) {
      // Taking the waiting event out first keeps the engine from running it beside the direct
      // call, which would write a second sample and queue a second event. The return value is the
      // number of events removed.
      CHILD_CHECK(korvo_event_cancel(
                      engine, PARTICIPANT_EVENT_STATISTICS, uintptr_t{1},
                      uint64_t(reinterpret_cast<uintptr_t>(&SimpleDomainParticipantEntityStatistics_publish))) == 1);
      const uint64_t ran = arch_monotime();
      // A local copy of the configured period, handed over the way the engine would hand it to the
      // function; the cast is needed because the parameter is not const.
      const dds_Duration_t period = KORVODDS_CONFIG->monitoring.publication_period;
      SimpleDomainParticipantEntityStatistics_publish(p, const_cast<dds_Duration_t *>(&period));
      CHILD_CHECK(statistics_events(engine, SimpleDomainParticipantEntityStatistics_publish, &due) == 1);
      // The new due time is counted from the run and not from the old due time: a run at 0.2 s
      // queues the next one at 5.2 s, although the cancelled event was due at 1 s.
      CHILD_CHECK(due >= ran + 5000000000ull && due <= arch_monotime() + 5000000000ull);
      // One sample after the first turn and two after the second. A higher count would mean that
      // the engine had published as well.
      CHILD_CHECK(written(ctx->rows[3]) == uint64_t(run + 1));
    }

    // Deleting stops the statistics.
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    return 0;
  });
  EXPECT_CHILD_OK(rc);
}

TEST(Monitoring, QosChangesPublishNewDescriptions) {
  const int rc = run(kRows, [](dds_DomainParticipantFactory *factory) -> int {
    dds_DomainParticipant *p = create(factory);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    MonitoringContext *ctx = context(p);
    CHILD_CHECK(ctx != nullptr);
    // Enabling has already published a description, so the baseline is taken afterwards and only
    // the change made below is counted.
    const uint64_t participants = written(ctx->rows[0]);
    dds_DomainParticipantQos qos{};
    CHILD_CHECK(dds_DomainParticipant_get_qos(p, &qos) == dds_RETCODE_OK);
    // size counts bytes: the three letters go in without the string's terminator.
    qos.user_data.size = 3;
    std::memcpy(qos.user_data.value, "abc", 3);
    CHILD_CHECK(dds_DomainParticipant_set_qos(p, &qos) == dds_RETCODE_OK);
    dds_DomainParticipantQos_finalize(&qos);
    // Checked without waiting, so the description has to be written before set_qos returns.
    // Exactly one more is allowed; a second would be a duplicate for a single change.
    CHILD_CHECK(written(ctx->rows[0]) == participants + 1);

    // The type name needs no registration here, as the built-in types are registered with the
    // participant.
    dds_Topic *topic = dds_DomainParticipant_create_topic(p, "T", "dds::String", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr && sub != nullptr);
    // The built-in readers were described when the participant was enabled. With four of them the
    // count goes from 4 to 5 when r is created and to 6 when its QoS changes.
    const uint64_t readers = written(ctx->rows[2]);
    dds_DataReader *r = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic),
                                                         &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(r != nullptr);
    CHILD_CHECK(written(ctx->rows[2]) == readers + 1);
    dds_DataReaderQos rq{};
    CHILD_CHECK(dds_DataReader_get_qos(r, &rq) == dds_RETCODE_OK);
    // The deadline is one of the policies DDS lets change on an enabled reader; an immutable one
    // would make set_qos fail and publish nothing.
    rq.deadline.period = {3, 0};
    CHILD_CHECK(dds_DataReader_set_qos(r, &rq) == dds_RETCODE_OK);
    dds_DataReaderQos_finalize(&rq);
    CHILD_CHECK(written(ctx->rows[2]) == readers + 2);
    // A participant that still has entities of the application refuses deletion, so the topic,
    // subscriber and reader go first.
    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(p) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    return 0;
  });
  EXPECT_CHILD_OK(rc);
}

TEST(Monitoring, ZeroPeriodIsRefusedAtStartUp) {
  // The shared helper is of no use here: process start-up is expected to fail inside the factory
  // call, before any body could run. A zero period matters because each run queues the next one a
  // period later, which would then be due at once.
  const int rc = korvo::test::run_in_netns([]() -> int {
    TempDir dir;
    setenv("KORVODDS_CONFIG",
           configure(dir,
                     "  enabled: true\n  publication:\n    publication_period: {sec: 0, nanosec: 0}\n"
                     "    entities: [DomainParticipantEntityStatistics]\n")
               .c_str(),
           1);
    (void)dds_DomainParticipantFactory_get_instance();
    return 0;  // not reached: start-up ends the process
  });
  // 77 is the child's code for a machine that cannot provide the namespace. It is sorted out
  // before the comparison, which would otherwise report a failure.
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  // Success is the exit code 1 of the refused start. Had start-up accepted the period, the child
  // would have returned 0.
  EXPECT_EQ(rc, 1);
}

TEST(Monitoring, CpuTimeChangeIsNormalised) {
  // The later time comes first. The nanoseconds are unsigned and 100000000 is less than 900000000,
  // so a second must be borrowed: 1100000000 - 900000000 = 200000000, and 2 - 1 - 1 leaves 0 s.
  const dds_Duration_t change = monitor_duration_change({2, 100000000u}, {1, 900000000u});
  EXPECT_EQ(change.sec, 0);
  EXPECT_EQ(change.nanosec, 200000000u);
  // Equal nanoseconds are the border case: nothing may be borrowed, so 3 - 1 stays 2 s and the
  // nanoseconds are 0.
  const dds_Duration_t whole = monitor_duration_change({3, 500000000u}, {1, 500000000u});
  EXPECT_EQ(whole.sec, 2);
  EXPECT_EQ(whole.nanosec, 0u);
}

// ---- Two processes --------------------------------------------------------------------

const char *kObserved =
    "  enabled: true\n"
    "  publication:\n"
    "    publication_period: {sec: 1, nanosec: 0}\n"
    "    entities: [DomainParticipantDescription, DataWriterDescription, DataReaderDescription,\n"
    "               DomainParticipantEntityStatistics, DataWriterEntityStatistics, DataReaderEntityStatistics]\n"
    "  subscription:\n"
    "    entities: [DomainParticipantDescription, DataWriterDescription, DataReaderDescription,\n"
    "               DomainParticipantEntityStatistics, DataWriterEntityStatistics, DataReaderEntityStatistics]\n";

// Statistics read the statuses as they stand: the application still sees
// its change counts afterwards. Endpoints on monitoring topics get no
// sample of their own.
TEST(Monitoring, StatisticsLeaveTheApplicationsChangeCounts) {
  const int rc = run(kObserved, [](dds_DomainParticipantFactory *factory) -> int {
    dds_DomainParticipant *p = create(factory);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    MonitoringContext *ctx = context(p);
    CHILD_CHECK(ctx != nullptr);
    dds_Topic *topic =
        dds_DomainParticipant_create_topic(p, "Local", "dds::String", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    // The reader has a topic of its own: a participant hears itself, and a
    // real match of the two would race the counts set by hand below.
    dds_Topic *read_topic =
        dds_DomainParticipant_create_topic(p, "LocalRead", "dds::String", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    // Apart from its name this topic is made like the other two, so the name alone must be what
    // excludes its writer from the statistics.
    dds_Topic *hidden = dds_DomainParticipant_create_topic(p, "app/dds/monitoring/x", "dds::String",
                                                           &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Publisher *pub = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr && read_topic != nullptr && hidden != nullptr && pub != nullptr && sub != nullptr);
    dds_DataWriter *w = dds_Publisher_create_datawriter(pub, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    dds_DataWriter *hidden_writer =
        dds_Publisher_create_datawriter(pub, hidden, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    dds_DataReader *r = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(read_topic),
                                                         &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(w != nullptr && hidden_writer != nullptr && r != nullptr);
    // A match as the matching code records it, without a peer.
    pthread_mutex_lock(&w->status_lock);
    // The first two values are the total count and its change. Reading a status through the public
    // getter resets the change to 0, so a statistics run that used the getter would leave 0 for
    // the check at the end.
    w->publication_matched = {1, 1, 1, 1, 0};
    pthread_mutex_unlock(&w->status_lock);
    pthread_mutex_lock(&r->status_mutex);
    r->statuses.subscription_matched = {1, 1, 1, 1, 0};
    pthread_mutex_unlock(&r->status_mutex);

    // One writer statistics sample per writer of the participant, less the
    // ones on monitoring topics.
    uint64_t counted = 0;
    // The lock keeps writers from entering or leaving the table while the iterator is on it.
    pthread_mutex_lock(&p->writer_mutex);
    pn_iterator it;
    p->writers->value_view->iterator->init(&it, p->writers->value_view);
    while (p->writers->value_view->iterator->has_next(&it)) {
      auto *each = static_cast<dds_DataWriter *>(p->writers->value_view->iterator->next(&it));
      // The topic alone decides, so the participant's built-in discovery writers are counted
      // together with w, while hidden_writer and the monitoring writers are left out.
      if (!monitor_is_monitoring_topic(each->topic)) ++counted;
    }
    pthread_mutex_unlock(&p->writer_mutex);

    korvo_event *engine = p->callback_engine;
    const dds_Duration_t period = KORVODDS_CONFIG->monitoring.publication_period;
    // Both schedules are taken off the engine before the baseline is read. A run of its own
    // between the baseline and the comparison would add another full set of samples.
    for (MonitorStatisticsFn fn :
         {&SimpleDataWriterEntityStatistics_publish, &SimpleDataReaderEntityStatistics_publish}) {
      CHILD_CHECK(korvo_event_cancel(engine, PARTICIPANT_EVENT_STATISTICS, uintptr_t{1},
                                     uint64_t(reinterpret_cast<uintptr_t>(fn))) == 1);
    }
    // Read after the cancellation, since an earlier scheduled run may already have written
    // samples.
    const uint64_t before = written(ctx->rows[4]);
    SimpleDataWriterEntityStatistics_publish(p, const_cast<dds_Duration_t *>(&period));
    SimpleDataReaderEntityStatistics_publish(p, const_cast<dds_Duration_t *>(&period));
    CHILD_CHECK(written(ctx->rows[4]) == before + counted);

    dds_PublicationMatchedStatus pm{};
    CHILD_CHECK(dds_DataWriter_get_publication_matched_status(w, &pm) == dds_RETCODE_OK);
    // A change of 1 shows that this is the first call to consume it; the statistics run above has
    // read the status without resetting it.
    CHILD_CHECK(pm.total_count == 1 && pm.total_count_change == 1);
    dds_SubscriptionMatchedStatus sm{};
    CHILD_CHECK(dds_DataReader_get_subscription_matched_status(r, &sm) == dds_RETCODE_OK);
    CHILD_CHECK(sm.total_count == 1 && sm.total_count_change == 1);
    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(p) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    return 0;
  });
  EXPECT_CHILD_OK(rc);
}

// Takes from `reader` until `accept` saw what it waits for; false when the
// bound passed first.
bool take_until(dds_DataReader *reader, const std::function<bool(const void *)> &accept) {
  dds_DataSeq *data = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  bool done = false;
  // Each turn uses up a step, also one that brought samples, so a steady stream of unwanted
  // samples cannot keep the loop going for ever.
  for (int i = 0; i < kWaitSteps && !done; ++i) {
    // Taking removes the samples from the reader: each is offered to accept at most once, and
    // those behind an accepted one in the same batch are dropped.
    if (dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                            dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      usleep(1000);
      continue;
    }
    // Samples without valid data only report a change of instance state and have no content for
    // accept to look at.
    for (uint32_t k = 0; k < dds_DataSeq_length(data) && !done; ++k)
      if (static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, k))->valid_data)
        done = accept(dds_DataSeq_get(data, k));
    // The data belongs to the reader and is on loan until here, so accept must copy whatever it
    // wants to keep. A take that returned no samples has no loan to give back.
    dds_DataReader_return_loan(reader, data, infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return done;
}

// The observed process. The monitoring readers are VOLATILE: only what is
// written after the match reaches them, so it keeps changing the QoS of
// itself, a writer and a reader (each change publishes a description) until
// it is stopped.
int observed_side() {
  // The factory is made after the fork, so this process has threads and sockets of its own. The
  // configuration path comes with the inherited environment.
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  CHILD_CHECK(factory != nullptr);
  // The observer looks for this id in the received participant description.
  dds_DomainParticipant *p = create(factory, "observed");
  CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(p, "Observed", "dds::String", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(topic != nullptr && pub != nullptr && sub != nullptr);
  dds_DataWriter *w = dds_Publisher_create_datawriter(pub, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  dds_DataReader *r = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(topic),
                                                       &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(w != nullptr && r != nullptr);
  dds_DomainParticipantQos pq{};
  dds_DataWriterQos wq{};
  dds_DataReaderQos rq{};
  CHILD_CHECK(dds_DomainParticipant_get_qos(p, &pq) == dds_RETCODE_OK);
  CHILD_CHECK(dds_DataWriter_get_qos(w, &wq) == dds_RETCODE_OK && dds_DataReader_get_qos(r, &rq) == dds_RETCODE_OK);
  // Counting from 1 keeps the lifespan and the deadline above zero, which the observer asks for,
  // and gives every round values that differ from the last, so that each call is a real change.
  for (int32_t round = 1;; ++round) {
    // The observer takes a size of 4 as the sign that a description was written after one of these
    // changes.
    pq.user_data.size = 4;
    std::memcpy(pq.user_data.value, &round, 4);
    wq.lifespan.duration = {round, 0};
    rq.deadline.period = {round, 0};
    CHILD_CHECK(dds_DomainParticipant_set_qos(p, &pq) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DataWriter_set_qos(w, &wq) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DataReader_set_qos(r, &rq) == dds_RETCODE_OK);
    // At most about 20 rounds a second. The loop has no exit of its own: a failed check or the
    // signal from the parent ends it.
    usleep(50000);
  }
}

int observer_side() {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  CHILD_CHECK(factory != nullptr);
  dds_DomainParticipant *p = create(factory);
  CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
  MonitoringContext *ctx = context(p);
  CHILD_CHECK(ctx != nullptr);
  const uint8_t *own = p->rtps.guid_prefix;
  // The first 12 bytes of an entity key are the GUID prefix of its participant. This process
  // publishes under the same configuration and can hear itself, so without the comparison its own
  // samples would satisfy the waits below.
  auto foreign = [own](const DDS_EntityKey_t &key) { return std::memcmp(key.value, own, 12) != 0; };

  // The rows are waited for one after another. The order is free, because the observed process
  // goes on publishing descriptions and statistics until it is stopped.
  CHILD_CHECK(take_until(ctx->rows[0].reader, [&](const void *s) {
    const auto *d = static_cast<const DDSMonitoring_DomainParticipantDescription *>(s);
    return foreign(d->entity_key) && d->domain_id == kDomain && d->qos.user_data.size == 4 &&
           d->static_discovery_id != nullptr && std::strcmp(d->static_discovery_id, "observed") == 0 &&
           d->is_static_discovered == 0;
  }));
  CHILD_CHECK(take_until(ctx->rows[1].reader, [&](const void *s) {
    const auto *d = static_cast<const DDSMonitoring_DataWriterDescription *>(s);
    // A changed QoS, published without the representation list.
    return foreign(d->entity_key) && std::strcmp(d->topic_name, "Observed") == 0 &&
           std::strcmp(d->type_name, "dds::String") == 0 && d->qos.lifespan.duration.sec > 0 &&
           d->qos.data_representation.value == nullptr;
  }));
  // Built-in readers are described too; the topic name picks out the one the observed process
  // created.
  CHILD_CHECK(take_until(ctx->rows[2].reader, [&](const void *s) {
    const auto *d = static_cast<const DDSMonitoring_DataReaderDescription *>(s);
    return foreign(d->entity_key) && std::strcmp(d->topic_name, "Observed") == 0 && d->qos.deadline.period.sec > 0;
  }));
  // -1 means that no foreign sample has been seen; 0 would not do, as it is a possible count.
  int64_t previous = -1;
  CHILD_CHECK(take_until(ctx->rows[3].reader, [&](const void *s) {
    const auto *d = static_cast<const DDSMonitoring_SimpleDomainParticipantEntityStatistics *>(s);
    // Rejected samples leave previous alone, so this process's own statistics cannot break the
    // series being followed.
    if (!foreign(d->entity_key) || d->period.sec != 1) return false;
    // The first sample's changes equal the counts, a later one's the growth
    // since the one before (a slow observer may join after the first).
    const int64_t count = int64_t(d->recv_unicast_packet.count);
    const int64_t change = int64_t(d->recv_unicast_packet.count_change);
    // A count of 40 with a change of 40 passes as the first sample. An observer that joins late
    // may see 70 with a change of 30, which fails both tests but is remembered; 95 with a change
    // of 25 then passes as the next one. A count of 0 is refused, since equal zeros would prove
    // nothing.
    const bool first = count > 0 && change == count;
    const bool next = previous >= 0 && count > previous && change == count - previous;
    // Updated after both comparisons and for a sample that failed them too, because the following
    // sample is measured against it.
    previous = count;
    return first || next;
  }));
  // Any foreign sample will do for the endpoint statistics: these two waits show that the rows
  // arrive, not what they contain.
  CHILD_CHECK(take_until(ctx->rows[4].reader, [&](const void *s) {
    return foreign(static_cast<const DDSMonitoring_SimpleDataWriterEntityStatistics *>(s)->entity_key);
  }));
  CHILD_CHECK(take_until(ctx->rows[5].reader, [&](const void *s) {
    return foreign(static_cast<const DDSMonitoring_SimpleDataReaderEntityStatistics *>(s)->entity_key);
  }));
  // The observer created no entities of its own, so the participant can be deleted directly.
  CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
  return 0;
}

TEST(Monitoring, SecondProcessReceivesDescriptionsAndStatistics) {
  const int rc = korvo::test::run_in_netns([&]() -> int {
    TempDir dir;
    // Set before both forks so that the two processes inherit the same file. This parent never
    // asks for the factory, so neither child starts with a copied instance.
    setenv("KORVODDS_CONFIG", configure(dir, kObserved).c_str(), 1);
    const pid_t observed = fork_into(observed_side);
    const pid_t observer = fork_into(observer_side);
    // The observer has to be waited for first: the observed process does not end by itself, and
    // waiting for it here would block.
    const int observer_rc = exit_code(observer);
    // Stopped and then reaped before the directory goes out of scope. Its exit code is ignored
    // because ending by the signal is the normal case; if it failed early, the observer runs into
    // its bound and reports that.
    kill(observed, SIGTERM);
    (void)exit_code(observed);
    return observer_rc;
  });
  EXPECT_CHILD_OK(rc);
}

}  // namespace
