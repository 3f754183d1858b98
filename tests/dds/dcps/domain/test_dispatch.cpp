// The participant's receive side on a real participant bound to 127.0.0.1:
// records handed to its receive callback are queued on its protocol engine
// and routed to the local readers and writers they are meant for; the
// filter screens datagrams; unknown event codes and undeliverable records
// leave a log line and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "data.h"
#include "datareader.h"
#include "dispatch_internal.h"
#include "endpoint.h"
#include "participant.h"
#include "remote_record_support.h"
#include "participant_test_support.h"
#include "ref_core.h"

namespace korvo::test {
namespace {

// What the readers' process hook received: each record is kept (with its
// count) until the test has compared them, so that no address is reused.
struct Received {
  RtpsReader *reader;
  Data *record;
  EntityRef *writer_proxy;
};
std::mutex received_mutex;
std::vector<Received> received;

int record_sample(RtpsReader *reader, Data *record) {
  std::lock_guard<std::mutex> lock(received_mutex);
  received.push_back({reader, record, record->sample.writer_proxy});
  return 0;
}

void clear_received() {
  std::lock_guard<std::mutex> lock(received_mutex);
  for (const Received &r : received) Data_free(r.record);
  received.clear();
}

constexpr uint32_t kRemoteWriter = 0x00000102;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 43, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "DispatchT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
    const uint8_t prefix[12] = {0x01, 0x0f, 0x44, 0x33, 0, 0, 0, 7, 0, 0, 0, 1};
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
    korvo::test::remote_record_init(&remote);
    ASSERT_TRUE(DomainParticipant_add_participant_proxy(participant, &remote));
    info = DataWriterInfo_create(&remote, kRemoteWriter, nullptr);
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(DomainParticipantProxy_add_datawriter_info(&remote, info));
  }
  void TearDown() override {
    clear_received();
    for (DataWriterInfo *i : {info, spdp_info}) {
      if (i == nullptr) continue;
      (void)DomainParticipantProxy_remove_datawriter_info(&remote, i->entity_id);
      (void)DataWriterInfo_delete(i);
    }
    for (dds_DataReader *reader : readers) EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), 0);
    if (participant != nullptr) {
      (void)DomainParticipant_remove_participant_proxy(participant, remote.guid_prefix);
      if (subscriber != nullptr) {
        EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant, subscriber), 0);
      }
      if (topic != nullptr) {
        EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, topic), 0);
      }
      EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, participant), 0);
    }
    korvo::test::remote_record_fini(&remote);
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // A best-effort reader matched with the remote writer, whose samples the
  // test collects.
  DataWriterProxy *matched_reader() {
    dds_DataReaderQos qos{};
    dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
    qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
    dds_DataReader *reader =
        dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    if (reader == nullptr) return nullptr;
    readers.push_back(reader);
    reader->process = record_sample;
    return DataWriterProxy_create(info, reader, 0);
  }

  Data *record(uint16_t kind, uint32_t writer_id, uint32_t reader_id, const uint8_t *source = nullptr) {
    Data *r = Data_alloc();
    std::memcpy(r->source_prefix, source != nullptr ? source : remote.guid_prefix, sizeof(rtps_GuidPrefix));
    r->kind = kind;
    r->writer_id = writer_id;
    r->reader_id = reader_id;
    if (Data_is_sample(r)) r->sample.sequence_number = 1;
    return r;
  }

  // Hand records to the receive callback as one datagram, then let the
  // protocol engine finish them.
  void deliver(std::vector<Data *> records) {
    domain_participant_callback(records.data(), records.size(), participant);
    (void)korvo_event_drain(participant->event_engine, false);
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  std::vector<dds_DataReader *> readers;
  DomainParticipantProxy remote{};
  DataWriterInfo *info = nullptr;
  DataWriterInfo *spdp_info = nullptr;
};

// A sample of a remote writer reaches each matched reader once: one copy per
// reader, and the received record itself when only one reader matches.
TEST_F(Dispatch, DataReachesEveryMatchedReader) {
  for (size_t count : {size_t(1), size_t(3)}) {
    SCOPED_TRACE(count);
    clear_received();
    std::vector<DataWriterProxy *> proxies;
    while (proxies.size() < count) {
      DataWriterProxy *proxy = matched_reader();
      ASSERT_NE(proxy, nullptr);
      proxies.push_back(proxy);
    }
    Data *data = record(RTPS_KIND_DATA, kRemoteWriter, 0);
    deliver({data});
    std::lock_guard<std::mutex> lock(received_mutex);
    ASSERT_EQ(received.size(), count);
    std::set<Data *> records;
    std::set<RtpsReader *> seen;
    for (const Received &r : received) {
      records.insert(r.record);
      seen.insert(r.reader);
      // Each record names the proxy of the reader it went to.
      ASSERT_NE(r.writer_proxy, nullptr);
      EXPECT_EQ(static_cast<DataWriterProxy *>(r.writer_proxy->object)->reader, r.reader);
    }
    EXPECT_EQ(records.size(), count);
    EXPECT_EQ(seen.size(), count);
    if (count == 1) {
      EXPECT_EQ(received[0].record, data);
    }
    // Start the next round with fresh readers only.
    for (DataWriterProxy *proxy : proxies) EXPECT_TRUE(DataWriterProxy_delete(proxy));
  }
}

// Records of one remote writer share their route for the rest of a pass:
// the readers matched with it when the pass routed its first record. A
// reader matched or unmatched between passes counts from the next pass on,
// records of two writers in one datagram each reach their own readers, and
// no count taken for a route outlives the pass.
TEST_F(Dispatch, EachPassRoutesToTheReadersMatchedThen) {
  constexpr uint32_t kOtherWriter = 0x00000202;
  // What each reader took in the last pass; the records (and the counts
  // they hold on their writers' proxies) are let go.
  const auto taken = [this] {
    std::vector<size_t> n(readers.size());
    std::lock_guard<std::mutex> lock(received_mutex);
    for (const Received &r : received)
      for (size_t i = 0; i < readers.size(); ++i) n[i] += r.reader == readers[i] ? 1 : 0;
    for (const Received &r : received) Data_free(r.record);
    received.clear();
    return n;
  };
  const auto count = [](EntityRef &ref) { return korvo::rt::count_read(ref.count); };
  DataWriterProxy *first = matched_reader();
  ASSERT_NE(first, nullptr);
  const int32_t info_count = count(info->ref);
  const int32_t first_count = count(first->ref);
  deliver({record(RTPS_KIND_DATA, kRemoteWriter, 0), record(RTPS_KIND_DATA, kRemoteWriter, 0)});
  EXPECT_EQ(taken(), (std::vector<size_t>{2}));
  EXPECT_EQ(count(info->ref), info_count);
  EXPECT_EQ(count(first->ref), first_count);

  DataWriterProxy *second = matched_reader();
  ASSERT_NE(second, nullptr);
  deliver({record(RTPS_KIND_DATA, kRemoteWriter, 0)});
  EXPECT_EQ(taken(), (std::vector<size_t>{1, 1}));

  DataWriterInfo *other = DataWriterInfo_create(&remote, kOtherWriter, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(DomainParticipantProxy_add_datawriter_info(&remote, other));
  DataWriterProxy *third = matched_reader();
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(DataWriterProxy_delete(third));
  ASSERT_NE(DataWriterProxy_create(other, readers[2], 0), nullptr);
  EXPECT_TRUE(DataWriterProxy_delete(first));
  const int32_t second_count = count(second->ref);
  deliver({record(RTPS_KIND_DATA, kRemoteWriter, 0), record(RTPS_KIND_DATA, kOtherWriter, 0),
           record(RTPS_KIND_DATA, kRemoteWriter, 0), record(RTPS_KIND_DATA, kOtherWriter, 0)});
  EXPECT_EQ(taken(), (std::vector<size_t>{0, 2, 2}));
  EXPECT_EQ(count(second->ref), second_count);
  (void)DomainParticipantProxy_remove_datawriter_info(&remote, kOtherWriter);
  (void)DataWriterInfo_delete(other);
}

// A record addressed to a reader by its entity id goes to that reader only.
TEST_F(Dispatch, DirectedDataReachesOneReader) {
  ASSERT_NE(matched_reader(), nullptr);
  ASSERT_NE(matched_reader(), nullptr);
  Data *data = record(RTPS_KIND_DATA, kRemoteWriter, readers[1]->entity_id);
  deliver({data});
  std::lock_guard<std::mutex> lock(received_mutex);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].reader, readers[1]);
  EXPECT_EQ(received[0].record, data);
}

// A HEARTBEAT the SPDP writer sends to reader id 0 is meant for the SPDP
// reader: it arrives there through that reader's proxy of the writer.
TEST_F(Dispatch, SpdpHeartbeatReachesSpdpReader) {
  RtpsReader *spdp = DomainParticipant_get_datareader(participant, 0x000100C7);
  ASSERT_NE(spdp, nullptr);
  spdp_info = DataWriterInfo_create(&remote, 0x000100C2, nullptr);
  ASSERT_NE(spdp_info, nullptr);
  ASSERT_TRUE(DomainParticipantProxy_add_datawriter_info(&remote, spdp_info));
  DataWriterProxy *proxy = DataWriterProxy_create(spdp_info, spdp, 0);
  ASSERT_NE(proxy, nullptr);
  std::atomic_ref<uint8_t>(proxy->is_alive).store(0);
  Data *heartbeat = record(RTPS_KIND_HEARTBEAT, 0x000100C2, 0);
  heartbeat->heartbeat.first_sn = 1;
  heartbeat->heartbeat.last_sn = 1;
  heartbeat->heartbeat.count = 1;
  const std::string log = log_file_of([&] { deliver({heartbeat}); });
  // Traffic from the writer marks it alive on the reader it reached.
  EXPECT_EQ(std::atomic_ref<uint8_t>(proxy->is_alive).load(), 1);
  EXPECT_NE(log.find("DataReader [100c7:"), std::string::npos) << log;
  EXPECT_NE(log.find("Recv HEARTBEAT(1,1)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Participant Cannot find enabled DataReader"), std::string::npos) << log;
  EntityRef_release(&spdp->head.ref);
}

// An ignored writer's traffic is dropped on both routes.
TEST_F(Dispatch, IgnoredWriterIsDropped) {
  DataWriterProxy *proxy = matched_reader();
  ASSERT_NE(proxy, nullptr);
  ASSERT_EQ(dds_DomainParticipant_ignore_publication(participant, reinterpret_cast<dds_InstanceHandle_t>(proxy)),
            dds_RETCODE_OK);
  deliver({record(RTPS_KIND_DATA, kRemoteWriter, 0), record(RTPS_KIND_DATA, kRemoteWriter, readers[0]->entity_id),
           record(RTPS_KIND_HEARTBEAT, kRemoteWriter, 0)});
  std::lock_guard<std::mutex> lock(received_mutex);
  EXPECT_TRUE(received.empty());
}

// The filter's verdict on the first record of a datagram.
TEST_F(Dispatch, FilterScreensDatagrams) {
  const uint8_t other[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t *own = participant->rtps.guid_prefix;
  struct Case {
    const char *what;
    const uint8_t *source;
    const uint8_t *destination;  // null: GUID_PREFIX_NIL
    uint8_t allow_loopback;
    bool keep;
  } const cases[] = {
      {"a remote participant to everyone", remote.guid_prefix, nullptr, 0, true},
      {"a remote participant to this one", remote.guid_prefix, own, 0, true},
      {"an unknown participant", other, nullptr, 0, true},
      {"to another participant", remote.guid_prefix, other, 0, false},
      {"own, loopback not allowed", own, nullptr, 0, false},
      {"own, loopback allowed", own, nullptr, 1, true},
  };
  // The participant's receive threads read the setting meanwhile.
  std::atomic_ref<uint8_t> allow_loopback(KORVODDS_CONFIG->data.allow_loopback);
  const uint8_t saved = allow_loopback.load();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    allow_loopback.store(c.allow_loopback);
    Data *first = record(RTPS_KIND_DATA, kRemoteWriter, 0, c.source);
    if (c.destination != nullptr) std::memcpy(first->destination_prefix, c.destination, sizeof(rtps_GuidPrefix));
    EXPECT_EQ(DomainParticipant_message_filter(first, participant), c.keep);
    Data_free(first);
  }
  allow_loopback.store(saved);
  // Nothing more of a participant the application ignores.
  ASSERT_EQ(dds_DomainParticipant_ignore_participant(participant, reinterpret_cast<dds_InstanceHandle_t>(&remote)),
            dds_RETCODE_OK);
  Data *first = record(RTPS_KIND_DATA, kRemoteWriter, 0);
  EXPECT_FALSE(DomainParticipant_message_filter(first, participant));
  Data_free(first);
}

// Records that cannot be delivered leave their log line and are released
// (the sanitizer builds see a leak otherwise).
TEST_F(Dispatch, UndeliverableRecordsAreLoggedAndReleased) {
  struct Case {
    uint16_t kind;
    uint32_t writer_id;
    uint32_t reader_id;
    const char *line;
  } const cases[] = {
      {RTPS_KIND_ACKNACK, 0x00004402, 0x00000107, "Participant Cannot find DataWriter: 00017410 from"},
      {RTPS_KIND_NACK_FRAG, 0x00004402, 0x00000107, "Participant Cannot find DataWriter: "},
      {RTPS_KIND_DATA, kRemoteWriter, 0x00004407, "Participant Cannot find enabled DataReader(entityId=00004407)"},
      {RTPS_KIND_DATA, 0x00005502, 0, "Participant Cannot find DataWriterInfo(entityId=00005502)"},
      {RTPS_KIND_SEC_PREFIX, kRemoteWriter, 0, "Participant Failed to read a submessage. it's encrypt submessage."},
      {RTPS_KIND_SRTPS_PREFIX, kRemoteWriter, 0, "Participant Cannot decode secure rtps message"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string log = log_file_of([&] { deliver({record(c.kind, c.writer_id, c.reader_id)}); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  const uint8_t stranger[12] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const std::string log = log_file_of([&] { deliver({record(RTPS_KIND_DATA, kRemoteWriter, 0, stranger)}); });
  EXPECT_NE(log.find("Participant Cannot find DomainParticipantProxy(guidPrefix=07070707 07070707 07070707), "
                     "readerId=00000000)"),
            std::string::npos)
      << log;
}

// A writer may send its first samples before its announcement arrives here:
// those it addressed to this participant (it matched a reader here) wait for
// the announcement, in arrival order, up to a bound; samples sent to everyone
// and those of a participant not yet known to this one alike, but only when
// addressed. Nothing is routed twice.
TEST_F(Dispatch, SamplesAheadOfTheirWritersAnnouncementWaitForIt) {
  constexpr uint32_t kLateWriter = 0x00000302;
  ASSERT_NE(matched_reader(), nullptr);
  const uint8_t *own = participant->rtps.guid_prefix;
  auto addressed = [&](uint64_t seq, const uint8_t *destination) {
    Data *r = record(RTPS_KIND_DATA, kLateWriter, 0);
    r->sample.sequence_number = seq;
    if (destination != nullptr) std::memcpy(r->destination_prefix, destination, sizeof(rtps_GuidPrefix));
    return r;
  };
  // Seq 1 to everyone is not kept; 2 and 3 to this participant are.
  deliver({addressed(1, nullptr), addressed(2, own), addressed(3, own)});
  {
    std::lock_guard<std::mutex> lock(received_mutex);
    EXPECT_TRUE(received.empty());
  }
  DataWriterInfo *late = DataWriterInfo_create(&remote, kLateWriter, nullptr);
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(DomainParticipantProxy_add_datawriter_info(&remote, late));
  ASSERT_NE(DataWriterProxy_create(late, readers[0], 0), nullptr);
  const auto routed = [&] {
    DomainParticipant_route_early_records(participant, remote.guid_prefix, kLateWriter);
    std::lock_guard<std::mutex> lock(received_mutex);
    std::vector<uint64_t> seqs;
    for (const Received &r : received) seqs.push_back(r.record->sample.sequence_number);
    return seqs;
  };
  EXPECT_EQ(routed(), (std::vector<uint64_t>{2, 3}));
  clear_received();
  EXPECT_TRUE(routed().empty());

  // Beyond the bound the oldest give way; another writer's wait on.
  constexpr uint32_t kOtherWriter = 0x00000402;
  Data *other = addressed(1, own);
  other->writer_id = kOtherWriter;
  (void)DomainParticipantProxy_remove_datawriter_info(&remote, kLateWriter);
  (void)DataWriterInfo_delete(late);
  std::vector<Data *> burst;
  for (uint64_t seq = 1; seq <= 40; ++seq) burst.push_back(addressed(seq, own));
  burst.push_back(other);
  deliver(burst);
  late = DataWriterInfo_create(&remote, kLateWriter, nullptr);
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(DomainParticipantProxy_add_datawriter_info(&remote, late));
  ASSERT_NE(DataWriterProxy_create(late, readers[0], 0), nullptr);
  const std::vector<uint64_t> seqs = routed();
  ASSERT_EQ(seqs.size(), 31u);  // 32 kept, one of them the other writer's
  EXPECT_EQ(seqs.front(), 10u);
  EXPECT_EQ(seqs.back(), 40u);
  (void)DomainParticipantProxy_remove_datawriter_info(&remote, kLateWriter);
  (void)DataWriterInfo_delete(late);
  // The other writer's record is released with the participant.
}

// A sample the remote writer left in its shared pool is read only when its
// slot lies inside the pool, its length fits a slot, it is a serialized
// payload and the slot still holds that sample; any other is dropped.
TEST_F(Dispatch, SharedPoolSlotAndLengthAreChecked) {
  ASSERT_NE(matched_reader(), nullptr);
  constexpr uint32_t kSlot = 64;  // 48-byte stream head, 16 payload bytes
  alignas(8) uint8_t pool[8 + 4 * kSlot] = {};
  std::memcpy(pool, &kSlot, sizeof kSlot);
  for (uint32_t i = 0; i < 4; ++i) {
    auto *head = reinterpret_cast<DataStreamRef *>(pool + 8 + i * kSlot);
    head->sequence_number = i == 1 ? 7 : 1;  // slot 1 was filled again since
    std::memset(pool + 8 + i * kSlot + DATASTREAM_HEAD_SIZE, int('a' + i), 16);
  }
  info->data_sharing.base = pool;
  info->data_sharing.shm.size = sizeof pool;
  struct Case {
    const char *what;
    int64_t slot;
    uint64_t length;
    bool serialized;
    bool delivered;
  } const cases[] = {
      {"whole slot", 2, 16, true, true},
      {"one byte", 3, 1, true, true},
      {"slot beyond the pool", 4, 1, true, false},
      {"longer than a slot", 2, 17, true, false},
      {"largest index", INT64_MAX, 1, true, false},
      {"slot filled again", 1, 16, true, false},
      {"sample image", 2, 16, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clear_received();
    Data *data = record(RTPS_KIND_DATA, kRemoteWriter, 0);
    data->sample.shared_slot = c.slot;
    data->sample.payload_is_serialized = c.serialized ? 1 : 0;
    data->sample.serialized_size = c.length;
    deliver({data});
    std::lock_guard<std::mutex> lock(received_mutex);
    ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      Data *got = received[0].record;
      ASSERT_EQ(Data_get_serialized_size(got), c.length);
      EXPECT_EQ(static_cast<const uint8_t *>(Data_get_serialized_data(got))[0], uint8_t('a' + c.slot));
    }
  }
  // The pool is the test's: nothing for the info to unmap.
  info->data_sharing.base = nullptr;
  info->data_sharing.shm.size = 0;
}

// The manual-by-participant round: writers of that kind lose their
// liveliness once when the last assertion is older than the period, and
// never when no assertion is pending.
TEST_F(Dispatch, ManualLivelinessRound) {
  dds_Publisher *publisher =
      dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(publisher, nullptr);
  dds_DataWriterQos qos{};
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.liveliness.kind = dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
  qos.liveliness.lease_duration = {3600, 0};
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  ASSERT_NE(writer, nullptr);
  auto lost = [&] {
    dds_LivelinessLostStatus status{};
    EXPECT_EQ(dds_DataWriter_get_liveliness_lost_status(writer, &status), dds_RETCODE_OK);
    return status.total_count;
  };
  std::atomic_ref<uint64_t>(participant->last_liveliness).store(0);
  DomainParticipant_on_manual_liveliness(participant);
  EXPECT_EQ(lost(), 0);
  std::atomic_ref<uint64_t>(participant->last_liveliness).store(1);
  DomainParticipant_on_manual_liveliness(participant);
  EXPECT_EQ(lost(), 1);
  DomainParticipant_on_manual_liveliness(participant);
  EXPECT_EQ(lost(), 1);
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, writer), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant, publisher), dds_RETCODE_OK);
}

TEST_F(Dispatch, UnknownEventCodeIsLogged) {
  korvo_event_node node{};
  node.type = 0x109;
  const std::string log = log_file_of([&] { DomainParticipant_dispatch_event(&node); });
  EXPECT_NE(log.find("Participant Unknown event type: 265"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvo::test
