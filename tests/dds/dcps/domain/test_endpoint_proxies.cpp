// Match proxies between real local endpoints (a participant on loopback with
// a writer and readers) and discovered records of a remote participant:
// creation and deletion with the matched statuses, the history a new reader
// is owed, deleting an info with several proxies, the liveliness table of a
// matched writer, the liveliness rules over time, and the proxy dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "buffer.h"
#include "datareader.h"
#include "datawriter.h"
#include "endpoint.h"
#include "participant.h"
#include "json_dump.h"

namespace {

using korvo::json::Value;

class EndpointProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    // Loopback only: nothing may reach the machine's other interfaces.
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 41, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "EndpointT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    // The readers' own topic: a participant meets its own endpoints, and the
    // counts here are those of the remote records alone.
    reader_topic =
        dds_DomainParticipant_create_topic(participant, "EndpointR", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(reader_topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    ASSERT_NE(subscriber, nullptr);
    writer = dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(writer, nullptr);
    const uint8_t prefix[12] = {0x01, 0x0f, 0x77, 0x66, 0, 0, 0, 9, 0, 0, 0, 1};
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
  }
  void TearDown() override {
    auto expect_ok = [](dds_ReturnCode_t code) { EXPECT_EQ(code, dds_RETCODE_OK); };
    for (dds_DataReader *reader : readers) expect_ok(dds_Subscriber_delete_datareader(subscriber, reader));
    if (writer != nullptr) expect_ok(dds_Publisher_delete_datawriter(publisher, writer));
    if (publisher != nullptr) expect_ok(dds_DomainParticipant_delete_publisher(participant, publisher));
    if (subscriber != nullptr) expect_ok(dds_DomainParticipant_delete_subscriber(participant, subscriber));
    if (topic != nullptr) expect_ok(dds_DomainParticipant_delete_topic(participant, topic));
    if (reader_topic != nullptr) expect_ok(dds_DomainParticipant_delete_topic(participant, reader_topic));
    if (participant != nullptr) expect_ok(dds_DomainParticipantFactory_delete_participant(factory, participant));
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // A new reader matched with a new remote writer whose proxy the caller
  // holds once more; the proxy is null when any step failed.
  struct HeldWriter {
    dds_DataReader *reader = nullptr;
    DataWriterInfo *info = nullptr;
    DataWriterProxy *proxy = nullptr;
  };
  HeldWriter held_writer(uint32_t entity_id) {
    HeldWriter held;
    held.reader = new_reader();
    if (held.reader != nullptr) held.info = DataWriterInfo_create(&remote, entity_id, nullptr);
    if (held.info != nullptr) held.proxy = DataWriterProxy_create(held.info, held.reader, 0);
    if (held.proxy != nullptr && EntityRef_acquire(&held.proxy->ref) == nullptr) held.proxy = nullptr;
    return held;
  }
  dds_DataReader *new_reader(dds_ReliabilityQosPolicyKind reliability = dds_RELIABLE_RELIABILITY_QOS) {
    dds_DataReaderQos qos{};
    dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
    qos.reliability.kind = reliability;
    dds_DataReader *reader = dds_Subscriber_create_datareader(
        subscriber, reinterpret_cast<dds_TopicDescription *>(reader_topic), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    if (reader != nullptr) readers.push_back(reader);
    return reader;
  }

  dds_PublicationMatchedStatus publication_matched() {
    dds_PublicationMatchedStatus status{};
    EXPECT_EQ(dds_DataWriter_get_publication_matched_status(writer, &status), dds_RETCODE_OK);
    return status;
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Topic *reader_topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
  dds_DataWriter *writer = nullptr;
  std::vector<dds_DataReader *> readers;
  DomainParticipantProxy remote{};
};

// ---- Reader proxies -------------------------------------------------------------

TEST_F(EndpointProxies, ReaderProxyCreationAndDeletionMovePublicationMatched) {
  DataReaderInfo *info = DataReaderInfo_create(&remote, 0x00000107);
  ASSERT_NE(info, nullptr);
  DataReaderProxy *proxy = DataReaderProxy_create(info, writer, 0);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->info, info);
  EXPECT_EQ(proxy->writer, writer);
  EXPECT_EQ(proxy->entity_id, 0x107u);
  EXPECT_EQ(proxy->ack_base, 1);
  EXPECT_EQ(proxy->qos, &info->qos);
  // The publisher's periodic run holds the proxy for a moment too, from its
  // own thread: the count is read atomically, once that run let go.
  const auto at_rest = [](int32_t &count) {
    std::atomic_ref<int32_t> c(count);
    for (int i = 0; i < 5000 && c.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c.load();
  };
  EXPECT_EQ(at_rest(proxy->ref.count), 2) << "the info's list and the writer's table";
  EXPECT_EQ(info->proxies->size, 1u);

  // The matched reader's handle is its proxy.
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(2);
  ASSERT_EQ(dds_DataWriter_get_matched_subscriptions(writer, handles), dds_RETCODE_OK);
  ASSERT_EQ(dds_InstanceHandleSeq_length(handles), 1u);
  EXPECT_EQ(dds_InstanceHandleSeq_get(handles, 0), reinterpret_cast<dds_InstanceHandle_t>(proxy));
  dds_InstanceHandleSeq_delete(handles);

  EXPECT_TRUE(DataReaderProxy_delete(proxy));
  EXPECT_EQ(info->proxies->size, 0u);
  // Both events show in the change counts read afterwards.
  const dds_PublicationMatchedStatus status = publication_matched();
  EXPECT_EQ(status.total_count, 1);
  EXPECT_EQ(status.current_count, 0);
  EXPECT_EQ(status.total_count_change, 1);
  EXPECT_EQ(status.current_count_change, 0);
  EXPECT_EQ(status.last_subscription_handle, reinterpret_cast<dds_InstanceHandle_t>(proxy));
  DataReaderInfo_delete(info);
}

TEST_F(EndpointProxies, DeletingAProxyTwiceChangesNothingTheSecondTime) {
  DataReaderInfo *info = DataReaderInfo_create(&remote, 0x00000207);
  ASSERT_NE(info, nullptr);
  DataReaderProxy *proxy = DataReaderProxy_create(info, writer, 0);
  ASSERT_NE(proxy, nullptr);
  // A holder (a sample in flight, a pending event) keeps the record; the
  // match still ends with the unlinking, or a remote reader that left would
  // stay counted until its last holder lets go.
  ASSERT_EQ(EntityRef_acquire(&proxy->ref), proxy);
  EXPECT_TRUE(DataReaderProxy_delete(proxy));
  EXPECT_EQ(publication_matched().current_count, 0);
  EXPECT_FALSE(DataReaderProxy_delete(proxy));
  EntityRef_release(&proxy->ref);
  const dds_PublicationMatchedStatus status = publication_matched();
  EXPECT_EQ(status.current_count, 0);
  EXPECT_EQ(status.total_count, 1);
  DataReaderInfo_delete(info);
}

TEST_F(EndpointProxies, AWriterProxyUnmatchesWhenUnlinkedWhileStillHeld) {
  auto [reader, info, proxy] = held_writer(0x00000602);
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(DataWriterProxy_delete(proxy));
  dds_SubscriptionMatchedStatus status{};
  ASSERT_EQ(dds_DataReader_get_subscription_matched_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.current_count, 0);
  EXPECT_FALSE(DataWriterProxy_delete(proxy));
  EntityRef_release(&proxy->ref);
  ASSERT_EQ(dds_DataReader_get_subscription_matched_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.current_count, 0);
  EXPECT_EQ(status.total_count, 1);
  DataWriterInfo_delete(info);
}

TEST_F(EndpointProxies, NewReaderIsOwedHistoryByItsDurability) {
  Buffer_skip(writer->history, 10);  // the writer has given out sequence numbers 1 to 10
  struct Case {
    const char *what;
    dds_DurabilityQosPolicyKind durability;
    int64_t sent, skip, history;
  } cases[] = {
      {"VOLATILE skips what was written", dds_VOLATILE_DURABILITY_QOS, 10, 10, 0},
      {"TRANSIENT_LOCAL is owed the history", dds_TRANSIENT_LOCAL_DURABILITY_QOS, 0, 0, 10},
  };
  uint32_t id = 0x307;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DataReaderInfo *info = DataReaderInfo_create(&remote, id += 0x100);
    ASSERT_NE(info, nullptr);
    info->qos.durability.kind = c.durability;
    DataReaderProxy *proxy = DataReaderProxy_create(info, writer, 0);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->seq_sent, c.sent);
    EXPECT_EQ(proxy->seq_skip, c.skip);
    EXPECT_EQ(proxy->seq_history, c.history);
    DataReaderInfo_delete(info);
  }
}

// ---- Writer proxies -------------------------------------------------------------

TEST_F(EndpointProxies, DeletingAWriterInfoUnmatchesEveryReader) {
  std::vector<dds_DataReader *> readers = {new_reader(), new_reader(dds_BEST_EFFORT_RELIABILITY_QOS), new_reader()};
  DataWriterInfo *info = DataWriterInfo_create(&remote, 0x00000502, nullptr);
  ASSERT_NE(info, nullptr);
  std::vector<DataWriterProxy *> proxies;
  for (dds_DataReader *reader : readers) {
    ASSERT_NE(reader, nullptr);
    proxies.push_back(DataWriterProxy_create(info, reader, 0));
    ASSERT_NE(proxies.back(), nullptr);
  }
  EXPECT_EQ(proxies[0]->reorder_buffer.reliable, 1);
  EXPECT_EQ(proxies[1]->reorder_buffer.reliable, 0);

  // The proxies iterator walks them in matching order.
  std::vector<DataWriterProxy *> walked;
  ProxyIterator *it = DataWriterInfo_get_proxies(info);
  while (it->has_next(it)) walked.push_back(static_cast<DataWriterProxy *>(it->next(it)));
  EXPECT_EQ(walked, proxies);

  for (dds_DataReader *reader : readers) {
    dds_SubscriptionMatchedStatus status{};
    ASSERT_EQ(dds_DataReader_get_subscription_matched_status(reader, &status), dds_RETCODE_OK);
    EXPECT_EQ(status.current_count, 1);
  }
  ASSERT_EQ(EntityRef_acquire(&info->ref), info);
  EXPECT_FALSE(DataWriterInfo_delete(info));
  EXPECT_EQ(info->proxies->size, 0u);
  for (dds_DataReader *reader : readers) {
    dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(2);
    ASSERT_EQ(dds_DataReader_get_matched_publications(reader, handles), dds_RETCODE_OK);
    EXPECT_EQ(dds_InstanceHandleSeq_length(handles), 0u);
    dds_InstanceHandleSeq_delete(handles);
    dds_SubscriptionMatchedStatus status{};
    ASSERT_EQ(dds_DataReader_get_subscription_matched_status(reader, &status), dds_RETCODE_OK);
    EXPECT_EQ(status.current_count, 0);
    EXPECT_EQ(status.total_count, 1);
  }
  EntityRef_release(&info->ref);
}

// A match made while the remote writer's record was being deleted: the
// record's walk unlinked the proxy before the reader listed it, so the
// record no longer lists a proxy the reader holds. Deleting the reader must
// still end (it spun on that proxy for good).
TEST_F(EndpointProxies, AReaderWhoseWriterRecordLetGoOfItsProxyIsStillDeleted) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  DataWriterInfo *info = DataWriterInfo_create(&remote, 0x00000902, nullptr);
  ASSERT_NE(info, nullptr);
  DataWriterProxy *proxy = DataWriterProxy_create(info, reader, 0);
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(DataWriterInfo_remove_proxy(info, proxy));
  readers.erase(std::find(readers.begin(), readers.end(), reader));
  auto deleted = std::make_shared<std::promise<dds_ReturnCode_t>>();
  std::future<dds_ReturnCode_t> done = deleted->get_future();
  std::thread([this, reader, deleted] {
    deleted->set_value(dds_Subscriber_delete_datareader(subscriber, reader));
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the reader's deletion never ended";
  EXPECT_EQ(done.get(), dds_RETCODE_OK);
  EXPECT_FALSE(DataWriterInfo_delete(info));
}

// The first proxy an info lists, uncounted (the list keeps it), once one is
// there; null after about ten seconds.
template <typename Proxy, typename Info>
Proxy *first_listed(Info *info, ProxyIterator *(*proxies)(Info *)) {
  for (int i = 0; i < 10000; ++i) {
    Proxy *found = nullptr;
    ProxyIterator *it = proxies(info);
    while (it->has_next(it)) {
      auto *next = static_cast<Proxy *>(it->next(it));
      if (found == nullptr) found = next;
    }
    if (found != nullptr) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

// How many matched endpoints `get` lists for `entity`; -1 when it fails.
template <typename Entity>
int matched_handles(dds_ReturnCode_t (*get)(Entity *, dds_InstanceHandleSeq *), Entity *entity) {
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(2);
  const int n = get(entity, handles) == dds_RETCODE_OK ? int(dds_InstanceHandleSeq_length(handles)) : -1;
  dds_InstanceHandleSeq_delete(handles);
  return n;
}

// A match made while the remote endpoint's record is deleted on another
// thread. The local endpoint's table is held, so the match stops after the
// record listed the new proxy and before the local endpoint lists it; the
// record's deletion then unlinks the proxy from the record alone, as its
// walk does when it comes first. The local endpoint must end up neither
// listing nor counting the endpoint that is gone: it kept both, and a
// writer waited for the acknowledgements of such a reader.
TEST_F(EndpointProxies, AMatchWhoseRemoteRecordWentMeanwhileEndsUnmatched) {
  {
    SCOPED_TRACE("a local reader and a remote writer");
    dds_DataReader *reader = new_reader();
    ASSERT_NE(reader, nullptr);
    DataWriterInfo *info = DataWriterInfo_create(&remote, 0x00000a02, nullptr);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(pthread_mutex_lock(&reader->proxy_mutex), 0);
    std::thread match([&] { DataWriterProxy_create(info, reader, 0); });
    auto *proxy = first_listed<DataWriterProxy>(info, DataWriterInfo_get_proxies);
    // The record's deletion of the proxy: the reader does not list it yet.
    const bool deleted = proxy != nullptr && DataWriterProxy_delete(proxy);
    ASSERT_EQ(pthread_mutex_unlock(&reader->proxy_mutex), 0);
    match.join();
    ASSERT_NE(proxy, nullptr);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(matched_handles(dds_DataReader_get_matched_publications, reader), 0);
    dds_SubscriptionMatchedStatus status{};
    ASSERT_EQ(dds_DataReader_get_subscription_matched_status(reader, &status), dds_RETCODE_OK);
    EXPECT_EQ(status.current_count, 0);
    dds_LivelinessChangedStatus liveliness{};
    ASSERT_EQ(dds_DataReader_get_liveliness_changed_status(reader, &liveliness), dds_RETCODE_OK);
    EXPECT_EQ(liveliness.alive_count, 0);
    EXPECT_FALSE(DataWriterInfo_delete(info));
  }
  {
    SCOPED_TRACE("the local writer and a remote reader");
    DataReaderInfo *info = DataReaderInfo_create(&remote, 0x00000a07);
    ASSERT_NE(info, nullptr);
    std::unique_lock<std::shared_mutex> table(writer->proxies_lock);
    std::thread match([&] { DataReaderProxy_create(info, writer, 0); });
    auto *proxy = first_listed<DataReaderProxy>(info, DataReaderInfo_get_proxies);
    // The first half of the record's deletion of the proxy; its second half,
    // the writer's table, waits for the lock and then finds nothing.
    const bool unlinked = proxy != nullptr && DataReaderInfo_remove_proxy(info, proxy);
    table.unlock();
    match.join();
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(matched_handles(dds_DataWriter_get_matched_subscriptions, writer), 0);
    EXPECT_EQ(publication_matched().current_count, 0);
    EXPECT_FALSE(DataReaderInfo_delete(info));
  }
}

// One step of the liveliness table: the call and the LIVELINESS_CHANGED
// counts it leaves (the change counts accumulate until read).
struct LivelinessStep {
  const char *what;
  bool membership;
  bool alive;
  int32_t alive_count, not_alive_count;
  bool raised;  // the status bit was set by this step
};

TEST_F(EndpointProxies, MatchedWriterLivelinessFollowsTheTable) {
  auto [reader, info, proxy] = held_writer(0x00000602);
  ASSERT_NE(proxy, nullptr);

  auto status_bit = [&] {
    return (std::atomic_ref<uint32_t>(reader->status_changes).load() & STATUS_LIVELINESS_CHANGED) != 0;
  };
  dds_LivelinessChangedStatus status{};
  ASSERT_EQ(dds_DataReader_get_liveliness_changed_status(reader, &status), dds_RETCODE_OK);
  EXPECT_EQ(status.alive_count, 1) << "matching brought the writer in alive";
  EXPECT_EQ(status.alive_count_change, 1);
  EXPECT_EQ(proxy->is_alive, 1);

  const LivelinessStep steps[] = {
      {"alive again while alive: nothing counted", false, true, 1, 0, false},
      {"lost", false, false, 0, 1, true},
      {"lost again while lost: nothing at all", false, false, 0, 1, false},
      {"back alive", false, true, 1, 0, true},
      {"leaves while alive", true, false, 0, 0, true},
      {"enters alive", true, true, 1, 0, true},
      {"lost", false, false, 0, 1, true},
      {"leaves while lost", true, false, 0, 0, true},
  };
  for (const LivelinessStep &s : steps) {
    SCOPED_TRACE(s.what);
    const dds_LivelinessChangedStatus before = reader->statuses.liveliness_changed;
    std::atomic_ref<uint32_t>(reader->status_changes).fetch_and(~uint32_t(STATUS_LIVELINESS_CHANGED));
    DataWriterProxy_change_liveliness(proxy, reader, s.membership, s.alive);
    const dds_LivelinessChangedStatus &after = reader->statuses.liveliness_changed;
    EXPECT_EQ(after.alive_count, s.alive_count);
    EXPECT_EQ(after.not_alive_count, s.not_alive_count);
    EXPECT_EQ(after.alive_count_change - before.alive_count_change, after.alive_count - before.alive_count);
    EXPECT_EQ(after.not_alive_count_change - before.not_alive_count_change,
              after.not_alive_count - before.not_alive_count);
    EXPECT_EQ(status_bit(), s.raised);
    if (s.raised) {
      EXPECT_EQ(after.last_publication_handle, reinterpret_cast<dds_InstanceHandle_t>(proxy));
    }
    EXPECT_EQ(proxy->is_alive, s.alive ? 1 : 0);
  }
  EntityRef_release(&proxy->ref);
  DataWriterInfo_delete(info);
}

// Every writer with a finite lease has its lease checked by the reader,
// AUTOMATIC ones too: a writer whose process is gone ends after its own
// lease, not its participant's.
TEST_F(EndpointProxies, LeaseCheckIsArmedOnceForWritersWithAFiniteLease) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  korvo_event *engine = participant->event_engine;
  struct Case {
    const char *what;
    dds_LivelinessQosPolicyKind kind;
    dds_Duration_t lease;
    uint32_t armed;
  } cases[] = {
      {"manual by participant, finite lease", dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS, {100, 0}, 1},
      {"manual by topic, finite lease", dds_MANUAL_BY_TOPIC_LIVELINESS_QOS, {100, 0}, 1},
      {"automatic, finite lease", dds_AUTOMATIC_LIVELINESS_QOS, {100, 0}, 1},
      {"automatic, infinite lease", dds_AUTOMATIC_LIVELINESS_QOS, {0x7fffffff, 0xffffffffu}, 0},
      {"manual, infinite seconds", dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS, {0x7fffffff, 0}, 0},
      {"manual, infinite nanoseconds", dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS, {5, 0xffffffffu}, 0},
  };
  uint32_t id = 0x802;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DataWriterInfo *info = DataWriterInfo_create(&remote, id += 0x100, nullptr);
    ASSERT_NE(info, nullptr);
    info->qos.liveliness.kind = c.kind;
    info->qos.liveliness.lease_duration = c.lease;
    DataWriterProxy *proxy = DataWriterProxy_create(info, reader, 0);
    ASSERT_NE(proxy, nullptr);
    // Asserted twice more: still one pending check, not three.
    DataWriterProxy_change_liveliness(proxy, reader, false, true);
    DataWriterProxy_change_liveliness(proxy, reader, false, true);
    const uintptr_t key = reinterpret_cast<uintptr_t>(proxy);
    EXPECT_EQ(korvo_event_cancel(engine, 0x112, uintptr_t{2}, key), c.armed);
    // Lost: the check is cancelled and none is armed.
    DataWriterProxy_change_liveliness(proxy, reader, false, true);
    DataWriterProxy_change_liveliness(proxy, reader, false, false);
    EXPECT_EQ(korvo_event_cancel(engine, 0x112, uintptr_t{2}, key), 0u);
    DataWriterInfo_delete(info);
  }
}

// ---- Liveliness rules, driven through their time arguments ---------------------

constexpr uint64_t kSecond = 1000000000ULL;

TEST(EndpointLiveliness, ManualWriterNeverAssertedNeverLosesLiveliness) {
  const uint64_t period = 2 * kSecond;
  uint64_t last_assertion = 0;
  for (uint64_t now = 10 * kSecond; now < 100 * kSecond; now += period) {
    EXPECT_EQ(liveliness_manual_round(period, now, &last_assertion), ManualLivelinessRound::kNothing) << now;
  }
  EXPECT_EQ(last_assertion, 0u);
}

TEST(EndpointLiveliness, ManualWriterAssertedOnceLosesItAfterThePeriodOnce) {
  const uint64_t period = 2 * kSecond;
  uint64_t last_assertion = 50 * kSecond;
  struct Round {
    uint64_t now;
    ManualLivelinessRound expected;
  } rounds[] = {
      {50 * kSecond, ManualLivelinessRound::kAssert},
      {51 * kSecond, ManualLivelinessRound::kAssert},
      {52 * kSecond - 1, ManualLivelinessRound::kAssert},
      {52 * kSecond, ManualLivelinessRound::kLost},  // the period has passed
      {54 * kSecond, ManualLivelinessRound::kNothing},
      {90 * kSecond, ManualLivelinessRound::kNothing},
  };
  for (const Round &r : rounds) {
    EXPECT_EQ(liveliness_manual_round(period, r.now, &last_assertion), r.expected) << r.now;
  }
  // Asserting again starts over.
  last_assertion = 91 * kSecond;
  EXPECT_EQ(liveliness_manual_round(period, 92 * kSecond, &last_assertion), ManualLivelinessRound::kAssert);
  EXPECT_EQ(liveliness_manual_round(period, 94 * kSecond, &last_assertion), ManualLivelinessRound::kLost);
}

TEST(EndpointLiveliness, AssertionStampedAfterTheRoundsClockIsWithinThePeriod) {
  uint64_t last_assertion = 10 * kSecond;
  EXPECT_EQ(liveliness_manual_round(kSecond, 9 * kSecond, &last_assertion), ManualLivelinessRound::kAssert);
  EXPECT_EQ(last_assertion, 10 * kSecond);
}

TEST(EndpointLiveliness, WriterLeaseCheckTable) {
  const uint64_t lease = 3 * kSecond;
  struct Case {
    const char *what;
    uint64_t now, last;
    bool alive;
    WriterLeaseCheck expected;
  } cases[] = {
      {"heard within the lease: check again when it would end", 10 * kSecond, 9 * kSecond, true, {false, 2 * kSecond}},
      {"heard exactly a lease ago: not yet expired", 12 * kSecond, 9 * kSecond, true, {false, 0}},
      {"expired while alive: lost, no further check", 12 * kSecond + 1, 9 * kSecond, true, {true, 0}},
      {"expired while already lost: look again after a lease", 20 * kSecond, 9 * kSecond, false, {false, lease}},
      {"heard after the clock was read", 10 * kSecond, 11 * kSecond, true, {false, lease}},
      {"never heard, early", 1 * kSecond, 0, true, {false, 2 * kSecond}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const WriterLeaseCheck got = liveliness_writer_lease(lease, c.now, c.last, c.alive);
    EXPECT_EQ(got.lost, c.expected.lost);
    if (!got.lost) {
      EXPECT_EQ(got.delay, c.expected.delay);
    }
  }
}

// ---- Dumps --------------------------------------------------------------------------

std::vector<std::string> top_keys(const Value &object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(EndpointProxies, ProxyDumpsShowTheirCountersAndTheRemoteQos) {
  dds_DataReader *reader = new_reader();
  ASSERT_NE(reader, nullptr);
  DataWriterInfo *winfo = DataWriterInfo_create(&remote, 0x00000702, nullptr);
  DataReaderInfo *rinfo = DataReaderInfo_create(&remote, 0x00000707);
  ASSERT_NE(winfo, nullptr);
  ASSERT_NE(rinfo, nullptr);
  std::snprintf(winfo->topic_name, sizeof winfo->topic_name, "EndpointT");
  std::snprintf(rinfo->type_name, sizeof rinfo->type_name, "Small");
  DataWriterProxy *wproxy = DataWriterProxy_create(winfo, reader, 0);
  DataReaderProxy *rproxy = DataReaderProxy_create(rinfo, writer, 0);
  ASSERT_NE(wproxy, nullptr);
  ASSERT_NE(rproxy, nullptr);
  wproxy->count_heartbeat = 4;
  wproxy->seq_last = 12;
  rproxy->seq_sent = 9;

  const Value w = DataWriterProxy_dump(wproxy);
  EXPECT_EQ(w["TYPE"], "DataWriterProxy");
  EXPECT_EQ(w["entityId"], 0x702);
  EXPECT_EQ(w["topic"]["name"], "EndpointT");
  EXPECT_EQ(w["count_heartbeat"], 4);
  EXPECT_EQ(w["seq_last"], 12);
  EXPECT_EQ(w["is_alive"], true);
  EXPECT_EQ(top_keys(w),
            (std::vector<std::string>{"TYPE", "entityId", "topic", "topic_data", "count_heartbeat", "count_acknack",
                                      "count_heartbeat_frag", "count_nack_frag", "seq_first", "seq_last",
                                      "last_hb_time", "is_alive", "qos", "group_qos"}));
  EXPECT_TRUE(w["qos"].contains("ownership_strength"));

  const Value r = DataReaderProxy_dump(rproxy);
  EXPECT_EQ(r["TYPE"], "DataReaderProxy");
  EXPECT_EQ(r["topic"]["type_name"], "Small");
  EXPECT_EQ(r["seq_sent"], 9);
  EXPECT_EQ(top_keys(r),
            (std::vector<std::string>{"TYPE", "entityId", "topic", "topic_data", "heartbeat_sent_time", "count_acknack",
                                      "count_nack_frag", "seq_sent", "hb_time", "qos", "group_qos"}));
  EXPECT_TRUE(r["qos"].contains("reader_data_lifecycle"));
  DataWriterInfo_delete(winfo);
  DataReaderInfo_delete(rinfo);
}

}  // namespace
