// The reader receive path with records injected into its handlers on the
// participant's protocol engine, as the dispatcher delivers them, and a raw
// UDP socket on loopback standing in for the remote writer where the answers
// on the wire matter: ordering, reassembly, GAP, duplicates, heartbeat
// answers, data-available per drain round, lifespan, lost samples.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "crafted_datagram.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "datareader.h"
#include "endpoint.h"
#include "participant.h"
#include "rtps_io.h"
#include "rtps_message.h"
#include "rtps_parse.h"
#include "subscriber.h"

namespace {

// korvo::test::on_engine, which must post.
void on_engine(korvo_event *engine, std::function<void()> body) {
  ASSERT_TRUE(korvo::test::on_engine(engine, std::move(body)));
}

constexpr uint32_t kWriterId = 0x00000502;
std::atomic<int> g_available_calls{0};
std::vector<int64_t> *g_available_seqs = nullptr;

// Takes everything, so the notification is not repeated.
void take_all_listener(dds_DataReader *reader) {
  g_available_calls.fetch_add(1);
  rhc_item items[64];
  const int32_t n = rhc_pull(&reader->cache, items, 64, 0, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true);
  for (int32_t i = 0; i < n; ++i) {
    if (g_available_seqs != nullptr) g_available_seqs->push_back(items[i].record->sample.sequence_number);
    Data_free(items[i].record);
  }
}

std::atomic<int> g_reading_nothing_calls{0};
void read_nothing_listener(dds_DataReader *) {
  g_reading_nothing_calls.fetch_add(1);
}

class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
    participant = dds_DomainParticipantFactory_create_participant_w_props(factory, 47, &dds_PARTICIPANT_QOS_DEFAULT,
                                                                          nullptr, 0, props);
    ASSERT_NE(participant, nullptr);
    type = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(dds_TypeSupport_register_type(type, participant, "Small"), dds_RETCODE_OK);
    topic = dds_DomainParticipant_create_topic(participant, "ReceiveT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);

    // The remote writer's socket on loopback; its participant's unicast
    // locator names it.
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &length), 0);
    // A guard against a hang only; no test depends on how long anything takes.
    timeval limit{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const uint8_t prefix[12] = {0x01, 0x0f, 0x55, 0x44, 0, 0, 0, 7, 0, 0, 0, 1};
    std::memcpy(remote.guid_prefix, prefix, sizeof prefix);
    remote.user_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
    remote.user_locator.port = ntohs(addr.sin_port);
    std::memcpy(remote.user_locator.address + 12, &addr.sin_addr, 4);
  }

  void TearDown() override {
    auto expect_ok = [](dds_ReturnCode_t code) { EXPECT_EQ(code, dds_RETCODE_OK); };
    if (info != nullptr) DataWriterInfo_delete(info);
    for (dds_DataReader *reader : readers) expect_ok(dds_Subscriber_delete_datareader(subscriber, reader));
    if (subscriber != nullptr) expect_ok(dds_DomainParticipant_delete_subscriber(participant, subscriber));
    if (topic != nullptr) expect_ok(dds_DomainParticipant_delete_topic(participant, topic));
    if (participant != nullptr) expect_ok(dds_DomainParticipantFactory_delete_participant(factory, participant));
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
    if (sock >= 0) close(sock);
  }

  // A reader matched with the remote writer; its cache holds `max_samples`.
  dds_DataReader *matched_reader(dds_ReliabilityQosPolicyKind reliability = dds_RELIABLE_RELIABILITY_QOS,
                                 uint64_t crypto_handle = 0, dds_Topic *on = nullptr,
                                 int32_t max_samples = dds_LENGTH_UNLIMITED) {
    dds_DataReaderQos qos{};
    dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
    qos.reliability.kind = reliability;
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    qos.resource_limits.max_samples = qos.resource_limits.max_samples_per_instance = max_samples;
    dds_DataReader *reader = dds_Subscriber_create_datareader(
        subscriber, reinterpret_cast<dds_TopicDescription *>(on != nullptr ? on : topic), &qos, nullptr, 0);
    dds_DataReaderQos_finalize(&qos);
    if (reader == nullptr) return nullptr;
    readers.push_back(reader);
    EXPECT_EQ(dds_DataReader_enable(reader), dds_RETCODE_OK);
    if (info == nullptr) info = DataWriterInfo_create(&remote, kWriterId, nullptr);
    if (info == nullptr) return nullptr;
    proxy = DataWriterProxy_create(info, reader, crypto_handle);
    return proxy != nullptr ? reader : nullptr;
  }

  Data *head(uint16_t kind) {
    Data *record = Data_alloc();
    record->kind = kind;
    std::memcpy(record->source_prefix, remote.guid_prefix, 12);
    std::memcpy(record->destination_prefix, participant->rtps.guid_prefix, 12);
    record->writer_id = kWriterId;
    record->timestamp = rtps_time();
    return record;
  }

  // A DATA as the dispatcher hands it over: its payload and its proxy.
  // Its payload: the encapsulation header, then the given 32-bit members.
  Data *data(int64_t seq, std::vector<int32_t> members = {0}) {
    Data *record = head(RTPS_KIND_DATA);
    record->flags = 0x4;
    record->sample.sequence_number = seq;
    record->sample.payload_is_serialized = 1;
    auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(record, 4 + 4 * members.size()));
    const uint8_t encapsulation[4] = {0x00, 0x01, 0x00, 0x00};
    std::memcpy(bytes, encapsulation, 4);
    if (!members.empty()) std::memcpy(bytes + 4, members.data(), 4 * members.size());
    EXPECT_TRUE(Data_set_writer_proxy(record, &proxy->ref));
    return record;
  }

  // A DATA_FRAG as it comes off the wire: `count` fragments of 1024 bytes
  // of `sample` from fragment `first` on.
  Data *fragments_of(int64_t seq, uint32_t first, uint16_t count, const std::vector<uint8_t> &sample) {
    Data *record = head(RTPS_KIND_DATA_FRAG);
    record->sample.sequence_number = seq;
    record->sample.fragment_starting_num = first;
    record->sample.fragments_in_submessage = count;
    record->sample.fragment_size = 1024;
    record->sample.sample_size = uint32_t(sample.size());
    const size_t from = size_t(first - 1) * 1024;
    const size_t to = std::min(sample.size(), from + size_t(count) * 1024);
    std::memcpy(Data_alloc_serialized(record, to - from), sample.data() + from, to - from);
    return record;
  }

  // The same as the dispatcher hands it over: with its proxy.
  Data *data_frag(int64_t seq, uint32_t first, uint16_t count, const std::vector<uint8_t> &sample) {
    Data *record = fragments_of(seq, first, count, sample);
    record->flags = 0x1;  // no key flag: fragments of a sample
    record->sample.payload_is_serialized = 1;
    EXPECT_TRUE(Data_set_writer_proxy(record, &proxy->ref));
    return record;
  }

  Data *heartbeat(int64_t first, int64_t last, uint32_t count, bool final) {
    Data *record = head(RTPS_KIND_HEARTBEAT);
    record->heartbeat.first_sn = first;
    record->heartbeat.last_sn = last;
    record->heartbeat.count = count;
    record->heartbeat.final = final ? 1 : 0;
    return record;
  }

  // The samples the cache holds, taken, by sequence number.
  std::vector<int64_t> take(dds_DataReader *reader) {
    std::vector<int64_t> seqs;
    rhc_item items[64];
    const int32_t n = rhc_pull(&reader->cache, items, 64, 0, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true);
    for (int32_t i = 0; i < n; ++i) {
      seqs.push_back(items[i].record->sample.sequence_number);
      Data_free(items[i].record);
    }
    return seqs;
  }

  // The next ACKNACK or NACK_FRAG the reader sent to the remote writer.
  bool receive_answer(Data *out) {
    uint8_t buffer[2048];
    const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    uint8_t *cursor = buffer;
    uint32_t remaining = uint32_t(n);
    Data *records[8] = {};
    const size_t count = rtps_read_Data(&cursor, &remaining, records, 8, nullptr, nullptr);
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
      if (!found && (records[i]->kind == RTPS_KIND_ACKNACK || records[i]->kind == RTPS_KIND_NACK_FRAG)) {
        *out = *records[i];
        found = true;
      }
      Data_free(records[i]);
    }
    return found;
  }

  korvo_event *engine() { return participant->event_engine; }
  // Wait until everything queued on the callback engine so far has run.
  void settle_callbacks() {
    on_engine(engine(), [] {});
    on_engine(participant->callback_engine, [] {});
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Subscriber *subscriber = nullptr;
  std::vector<dds_DataReader *> readers;
  DomainParticipantProxy remote{};
  DataWriterInfo *info = nullptr;
  DataWriterProxy *proxy = nullptr;
  int sock = -1;
};

TEST_F(Receive, OutOfOrderDataIsDeliveredInOrderAndDuplicatesAreDropped) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    for (int64_t seq : {1, 3, 5, 3, 1, 2, 4, 4}) DataReader_on_data(reader, data(seq));
  });
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(proxy->reorder_buffer.base, 6);
  EXPECT_EQ(reader->received_sample_count, 5u);
  EXPECT_EQ(proxy->received_samples, 8) << "every DATA counts on the proxy, duplicates included";
}

TEST_F(Receive, FragmentsAreReassembledInAnyOrder) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  // A 4 + 2500-byte sample in fragments of 1024: 3 fragments.
  std::vector<uint8_t> sample(2504);
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = uint8_t(i * 7 + 3);
  sample[0] = 0x00;
  sample[1] = 0x01;
  sample[2] = sample[3] = 0;
  auto fragment = [&](uint32_t first, uint16_t count) { return data_frag(1, first, count, sample); };
  on_engine(engine(), [&] {
    DataReader_on_data_frag(reader, fragment(3, 1));
    DataReader_on_data_frag(reader, fragment(3, 1));  // a repeat changes nothing
    DataReader_on_data_frag(reader, fragment(1, 1));
  });
  EXPECT_TRUE(take(reader).empty()) << "fragment 2 is still missing";
  on_engine(engine(), [&] { DataReader_on_data_frag(reader, fragment(2, 1)); });
  rhc_item item{};
  ASSERT_EQ(rhc_pull(&reader->cache, &item, 1, 0, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true), 1);
  EXPECT_EQ(item.record->kind, RTPS_KIND_DATA);
  ASSERT_EQ(Data_get_serialized_size(item.record), sample.size());
  EXPECT_EQ(std::memcmp(Data_get_serialized_data(item.record), sample.data(), sample.size()), 0);
  Data_free(item.record);
}

TEST_F(Receive, GapMakesSamplesContiguousAndIsNotAnswered) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(5));
    Data *gap = head(RTPS_KIND_GAP);
    gap->gap.gap_start = 1;
    gap->gap.bitmap_base = 4;  // 1 to 3 are irrelevant
    gap->gap.num_bits = 1;
    gap->gap.bitmap[0] = 0x80000000u;  // and 4
    DataReader_on_gap(reader, gap);
  });
  EXPECT_EQ(take(reader), (std::vector<int64_t>{5}));
  EXPECT_EQ(proxy->reorder_buffer.base, 6);
  dds_SampleLostStatus lost{};
  ASSERT_EQ(dds_DataReader_get_sample_lost_status(reader, &lost), dds_RETCODE_OK);
  EXPECT_EQ(lost.total_count, 0) << "what a writer declares irrelevant is not lost";
  // A HEARTBEAT that needs an answer shows what went out first: nothing for
  // the GAP.
  on_engine(engine(), [&] { DataReader_on_heartbeat(reader, heartbeat(1, 7, 1, false)); });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.kind, RTPS_KIND_ACKNACK);
  EXPECT_EQ(answer.acknack.bitmap_base, 6);
  EXPECT_EQ(answer.acknack.num_bits, 2u);
  EXPECT_EQ(answer.acknack.count, 1u);
}

TEST_F(Receive, HeartbeatIsAnsweredWithTheMissingSet) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_data(reader, data(3));
    DataReader_on_heartbeat(reader, heartbeat(1, 5, 1, false));
  });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  ASSERT_EQ(answer.kind, RTPS_KIND_ACKNACK);
  EXPECT_EQ(answer.writer_id, kWriterId);
  EXPECT_EQ(answer.reader_id, reader->entity_id);
  EXPECT_EQ(std::memcmp(answer.source_prefix, participant->rtps.guid_prefix, 12), 0);
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.num_bits, 4u);
  EXPECT_EQ(answer.acknack.bitmap[0], 0xB0000000u) << "2, 4 and 5 asked for; 3 received";
  EXPECT_EQ(answer.acknack.final, 0);
  EXPECT_EQ(answer.acknack.count, 1u);
  EXPECT_EQ(proxy->seq_first, 1);
  EXPECT_EQ(proxy->seq_last, 5);
}

// A writer announces what it has written, and the DATA it announces often
// comes right behind the HEARTBEAT (in the same datagram or the next ones):
// the answer is built at the end of the round, so it asks only for what is
// still missing then, and says so under the count of the HEARTBEAT's answer.
TEST_F(Receive, HeartbeatAheadOfItsDataAsksOnlyForWhatTheRoundLeftMissing) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_heartbeat(reader, heartbeat(1, 5, 1, false));
    DataReader_on_data(reader, data(2));
    DataReader_on_data(reader, data(4));
    DataReader_on_data(reader, data(5));
  });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  ASSERT_EQ(answer.kind, RTPS_KIND_ACKNACK);
  EXPECT_EQ(answer.acknack.count, 1u);
  EXPECT_EQ(answer.acknack.bitmap_base, 3);
  EXPECT_EQ(answer.acknack.num_bits, 3u);
  EXPECT_EQ(answer.acknack.bitmap[0], 0x80000000u) << "only 3 asked for: 2, 4 and 5 came in the same round";
  EXPECT_EQ(answer.acknack.final, 0);

  // Everything in by the end of the round: the answer acknowledges it all.
  on_engine(engine(), [&] {
    DataReader_on_heartbeat(reader, heartbeat(1, 5, 2, false));
    DataReader_on_data(reader, data(3));
  });
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.count, 2u);
  EXPECT_EQ(answer.acknack.bitmap_base, 6);
  EXPECT_EQ(answer.acknack.num_bits, 0u);
  EXPECT_EQ(answer.acknack.final, 1);
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A sample the full cache refused stays owed, however old the heartbeat
// that comes after it: a writer hands samples to a reader of its own process
// on the writing thread, ahead of the heartbeats it queued before them. The
// reader asks for the refused sample at that heartbeat and again once the
// application makes room. An older heartbeat used to lower the announced
// last below the refused sample, and the reader never asked for it.
TEST_F(Receive, ARefusedSampleIsAskedForAgainAfterAnOlderHeartbeat) {
  dds_DataReader *reader = matched_reader(dds_RELIABLE_RELIABILITY_QOS, 0, nullptr, 1);
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_data(reader, data(2));                        // no room: not acknowledged
    DataReader_on_heartbeat(reader, heartbeat(1, 1, 1, true));  // sent before sample 2
  });
  EXPECT_EQ(proxy->seq_last, 2);
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.num_bits, 1u);
  EXPECT_EQ(answer.acknack.bitmap[0], 0x80000000u);
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1}));
  ASSERT_TRUE(receive_answer(&answer)) << "room made: the refused sample is asked for again";
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.num_bits, 1u);
}

TEST_F(Receive, AcknackNeverAsksBeyondTheAnnouncedLastSequenceNumber) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_data(reader, data(2));
    DataReader_on_data(reader, data(40));  // ahead of what the writer announced
    DataReader_on_heartbeat(reader, heartbeat(1, 6, 1, false));
  });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.bitmap_base, 3);
  EXPECT_EQ(answer.acknack.num_bits, 4u) << "3 to 6, not up to 40";
  EXPECT_EQ(answer.acknack.bitmap[0], 0xF0000000u);
  for (uint32_t w = 1; w < DATA_BITMAP_WORDS; ++w) EXPECT_EQ(answer.acknack.bitmap[w], 0u);
}

// A sample the writer has not announced yet may still be on its way: its
// fragments are asked for only once a HEARTBEAT names it, as whole samples
// are. Asked for early, they were sent twice.
TEST_F(Receive, NackFragNeverAsksForASampleBeyondTheAnnouncedLast) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  std::vector<uint8_t> sample(2504, 0x5a);  // three fragments
  sample[0] = 0x00;
  sample[1] = 0x01;
  sample[2] = sample[3] = 0;
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_data_frag(reader, data_frag(3, 1, 1, sample));  // announced below
    DataReader_on_data_frag(reader, data_frag(5, 1, 1, sample));  // its rest still coming
    DataReader_on_heartbeat(reader, heartbeat(1, 4, 1, false));
  });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  ASSERT_EQ(answer.kind, RTPS_KIND_NACK_FRAG);
  EXPECT_EQ(answer.nack_frag.writer_sn, 3);
  EXPECT_EQ(answer.nack_frag.bitmap_base, 1u);
  EXPECT_EQ(answer.nack_frag.num_bits, 3u);
  EXPECT_EQ(answer.nack_frag.bitmap[0], 0x60000000u) << "fragments 2 and 3";
  ASSERT_TRUE(receive_answer(&answer));
  ASSERT_EQ(answer.kind, RTPS_KIND_ACKNACK) << "no NACK_FRAG for sample 5";
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.num_bits, 3u) << "2 to 4";
  EXPECT_EQ(answer.acknack.bitmap[0], 0xE0000000u);
}

TEST_F(Receive, PositiveAcknowledgementsAreCoalescedPerDrainRound) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    // Both non-final with nothing missing: positive answers, deferred.
    DataReader_on_heartbeat(reader, heartbeat(1, 1, 1, false));
    DataReader_on_heartbeat(reader, heartbeat(1, 1, 2, false));
    DataReader_on_heartbeat(reader, heartbeat(1, 1, 2, false));  // duplicate count: ignored
  });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.kind, RTPS_KIND_ACKNACK);
  EXPECT_EQ(answer.acknack.final, 1);
  EXPECT_EQ(answer.acknack.num_bits, 0u);
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.count, 2u) << "one ACKNACK, carrying the later count";

  // A NACK after a queued positive one makes that one stale: only the NACK
  // goes out.
  on_engine(engine(), [&] {
    DataReader_on_heartbeat(reader, heartbeat(1, 1, 3, false));  // positive, queued (count 3)
    DataReader_on_heartbeat(reader, heartbeat(1, 3, 4, false));  // NACK of 2 and 3 (count 4)
  });
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.count, 4u);
  EXPECT_EQ(answer.acknack.num_bits, 2u);
  // The next answer is the one provoked now, not the stale one.
  on_engine(engine(), [&] { DataReader_on_heartbeat(reader, heartbeat(1, 3, 5, true)); });
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.count, 5u);
}

// More writers answered in one round than the reader ever answered before:
// each gets one ACKNACK, in this round and in the rounds after it.
TEST_F(Receive, EveryWriterAnsweredInARoundGetsItsOwnAcknowledgement) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  constexpr uint32_t kWriters = 9;
  std::vector<DataWriterInfo *> extra_infos;
  std::vector<DataWriterProxy *> proxies{proxy};
  for (uint32_t i = 1; i < kWriters; ++i) {
    DataWriterInfo *extra = DataWriterInfo_create(&remote, kWriterId + (i << 8), nullptr);
    ASSERT_NE(extra, nullptr);
    extra_infos.push_back(extra);
    proxies.push_back(DataWriterProxy_create(extra, reader, 0));
    ASSERT_NE(proxies.back(), nullptr);
  }
  // Another writer's record: its id and, for a DATA, its proxy.
  auto from = [&](Data *record, uint32_t i) {
    record->writer_id = proxies[i]->entity_id;
    if (record->kind == RTPS_KIND_DATA) {
      EXPECT_TRUE(Data_set_writer_proxy(record, &proxies[i]->ref));
    }
    return record;
  };
  for (uint32_t round = 1; round <= 3; ++round) {
    on_engine(engine(), [&] {
      for (uint32_t i = 0; i < kWriters; ++i) {
        DataReader_on_data(reader, from(data(round), i));
        DataReader_on_heartbeat(reader, from(heartbeat(1, round, round, false), i));
      }
    });
    // Several may share a datagram.
    std::vector<uint32_t> answered;
    uint8_t buffer[4096];
    while (answered.size() < kWriters) {
      const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << answered.size() << " of " << kWriters << " writers answered in round " << round;
      uint8_t *cursor = buffer;
      uint32_t remaining = uint32_t(n);
      Data *records[16] = {};
      const size_t count = rtps_read_Data(&cursor, &remaining, records, 16, nullptr, nullptr);
      for (size_t k = 0; k < count; ++k) {
        if (records[k]->kind == RTPS_KIND_ACKNACK) {
          answered.push_back(records[k]->writer_id);
          EXPECT_EQ(records[k]->acknack.bitmap_base, int64_t(round) + 1);
          EXPECT_EQ(records[k]->acknack.num_bits, 0u);
          EXPECT_EQ(records[k]->acknack.count, round);
        }
        Data_free(records[k]);
      }
    }
    std::sort(answered.begin(), answered.end());
    for (uint32_t i = 0; i < kWriters; ++i) EXPECT_EQ(answered[i], kWriterId + (i << 8)) << "round " << round;
  }
  for (DataWriterInfo *extra : extra_infos) (void)DataWriterInfo_delete(extra);
}

TEST_F(Receive, FinalHeartbeatToAReaderMissingNothingIsNotAnswered) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_heartbeat(reader, heartbeat(1, 1, 1, true));   // nothing to say
    DataReader_on_heartbeat(reader, heartbeat(1, 2, 1, false));  // duplicate count
    DataReader_on_heartbeat(reader, heartbeat(1, 2, 9, false));  // NACK of 2
  });
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.count, 1u) << "the first answer sent is the NACK";
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.num_bits, 1u);
}

TEST_F(Receive, HeartbeatCountComparisonWraps) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  proxy->count_heartbeat = 0xFFFFFFFEu;
  on_engine(engine(), [&] {
    DataReader_on_heartbeat(reader, heartbeat(1, 2, 0xFFFFFFFDu, false));  // older: ignored
    DataReader_on_heartbeat(reader, heartbeat(1, 2, 1, false));            // wrapped: newer
  });
  EXPECT_EQ(proxy->count_heartbeat, 1u);
  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.acknack.count, 1u);
  EXPECT_EQ(answer.acknack.num_bits, 2u);
}

TEST_F(Receive, BestEffortReaderIgnoresHeartbeatsButCountsHeartbeatFrags) {
  dds_DataReader *reader = matched_reader(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1));
    DataReader_on_data(reader, data(4));  // 2 and 3 are given up
    DataReader_on_heartbeat(reader, heartbeat(1, 9, 1, false));
    Data *frag = head(RTPS_KIND_HEARTBEAT_FRAG);
    frag->heartbeat_frag.writer_sn = 6;
    frag->heartbeat_frag.last_fragment_num = 3;
    frag->heartbeat_frag.count = 1;
    DataReader_on_heartbeat_frag(reader, frag);
  });
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(proxy->count_heartbeat, 0u);
  EXPECT_EQ(proxy->count_heartbeat_frag, 1u);
  EXPECT_EQ(proxy->count_acknack, 0u);
  EXPECT_EQ(proxy->count_nack_frag, 0u);
  dds_SampleLostStatus lost{};
  ASSERT_EQ(dds_DataReader_get_sample_lost_status(reader, &lost), dds_RETCODE_OK);
  EXPECT_EQ(lost.total_count, 2);
}

TEST_F(Receive, DataAvailableIsSignalledOncePerDrainRound) {
  dds_DataReader *reader = matched_reader(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(reader, nullptr);
  std::vector<int64_t> seqs;
  g_available_seqs = &seqs;
  g_available_calls = 0;
  dds_DataReaderListener listener{};
  listener.on_data_available = take_all_listener;
  ASSERT_EQ(dds_DataReader_set_listener(reader, &listener, dds_DATA_AVAILABLE_STATUS), dds_RETCODE_OK);
  on_engine(engine(), [&] {
    for (int64_t seq = 1; seq <= 3; ++seq) DataReader_on_data(reader, data(seq));
  });
  settle_callbacks();
  EXPECT_EQ(g_available_calls.load(), 1);
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3}));
  on_engine(engine(), [&] { DataReader_on_data(reader, data(4)); });
  settle_callbacks();
  EXPECT_EQ(g_available_calls.load(), 2) << "a second round, a second call";
  // A round that delivers nothing calls nothing.
  on_engine(engine(), [&] { DataReader_on_data(reader, data(4)); });
  settle_callbacks();
  EXPECT_EQ(g_available_calls.load(), 2);
  g_available_seqs = nullptr;
}

TEST_F(Receive, ListenerIsCalledOncePerArrivalWhileSamplesStayUnread) {
  dds_DataReader *reader = matched_reader(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(reader, nullptr);
  g_reading_nothing_calls = 0;
  dds_DataReaderListener listener{};
  listener.on_data_available = read_nothing_listener;
  ASSERT_EQ(dds_DataReader_set_listener(reader, &listener, dds_DATA_AVAILABLE_STATUS), dds_RETCODE_OK);
  on_engine(engine(), [&] { DataReader_on_data(reader, data(1)); });
  while (g_reading_nothing_calls.load() < 1) on_engine(participant->callback_engine, [] {});
  // The sample stays unread: the callback engine goes round without calling again.
  for (int round = 0; round < 5; ++round) on_engine(participant->callback_engine, [] {});
  EXPECT_EQ(g_reading_nothing_calls.load(), 1) << "unread samples raise nothing again";
  // A new arrival is a new call.
  on_engine(engine(), [&] { DataReader_on_data(reader, data(2)); });
  while (g_reading_nothing_calls.load() < 2) on_engine(participant->callback_engine, [] {});
  for (int round = 0; round < 5; ++round) on_engine(participant->callback_engine, [] {});
  EXPECT_EQ(g_reading_nothing_calls.load(), 2);
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1, 2}));
}

TEST_F(Receive, WithoutAListenerDataAvailableRaisesTheStatusBits) {
  dds_DataReader *reader = matched_reader(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] { DataReader_on_data(reader, data(1)); });
  on_engine(engine(), [] {});
  EXPECT_NE(std::atomic_ref<uint32_t>(reader->status_changes).load() & STATUS_DATA_AVAILABLE, 0u);
  EXPECT_NE(std::atomic_ref<uint32_t>(subscriber->status_changes).load() & STATUS_DATA_ON_READERS, 0u);
}

TEST_F(Receive, LifespanSetsTheExpiryWithoutOverflow) {
  dds_DataReader *reader = matched_reader(dds_BEST_EFFORT_RELIABILITY_QOS);
  ASSERT_NE(reader, nullptr);
  struct Case {
    const char *what;
    dds_Duration_t lifespan;
    rtps_Time source;
    rtps_Time expiry;
  };
  // A finite lifespan counts from a source time of now: an expired sample
  // would not be kept at all.
  const rtps_Time now = rtps_time();
  const Case cases[] = {
      {"infinite seconds", {0x7fffffff, 0}, 1000, UINT64_MAX},
      {"infinite nanoseconds", {1, 0xffffffffu}, 1000, UINT64_MAX},
      {"finite", {2, 5}, now, now + 2000000005},
      {"would overflow", {100, 0}, UINT64_MAX - 50, UINT64_MAX},
  };
  int64_t seq = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // As a new announcement of the matched writer stores it.
    EndpointInfo_with_lock(info, [&] { info->qos.lifespan.duration = c.lifespan; });
    (void)DataWriterProxy_reannounced(proxy, info);
    on_engine(engine(), [&] {
      Data *record = data(++seq);
      record->source_timestamp = c.source;
      DataReader_on_data(reader, record);
    });
    rhc_item item{};
    ASSERT_EQ(rhc_pull(&reader->cache, &item, 1, 0, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true), 1);
    EXPECT_EQ(item.record->sample.lifespan_expiration, c.expiry);
    Data_free(item.record);
  }
}

TEST_F(Receive, RecordsOfUnknownWritersAreDropped) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  on_engine(engine(), [&] {
    Data *orphan = head(RTPS_KIND_DATA);  // the dispatcher found no proxy
    orphan->sample.sequence_number = 1;
    EXPECT_EQ(DataReader_process(reader, orphan), -1);
    Data *hb = heartbeat(1, 3, 1, false);
    hb->writer_id = 0x00000902;
    DataReader_on_heartbeat(reader, hb);
  });
  EXPECT_TRUE(take(reader).empty());
  EXPECT_EQ(proxy->count_heartbeat, 0u);
}

// SAMPLE_LOST counts what the writer wrote after the reader first heard of
// it and never delivered: not what it wrote before (a reader meeting a
// writer whose first heartbeat starts at 45), and exactly the sequence
// numbers given up afterwards.
TEST_F(Receive, LossCountsFromWhereTheReaderFirstHeardOfTheWriter) {
  struct Case {
    const char *name;
    dds_ReliabilityQosPolicyKind reliability;
    std::vector<std::function<Data *()>> records;
    int32_t lost;
  };
  const std::vector<Case> cases = {
      {"first heartbeat at 45", dds_RELIABLE_RELIABILITY_QOS, {[this] { return heartbeat(45, 50, 1, false); }}, 0},
      {"first heartbeat at 45, then one at 48",
       dds_RELIABLE_RELIABILITY_QOS,
       {[this] { return heartbeat(45, 50, 1, false); }, [this] { return heartbeat(48, 50, 2, false); }},
       3},
      {"first sample 3334 of a best-effort writer",
       dds_BEST_EFFORT_RELIABILITY_QOS,
       {[this] { return data(3334); }},
       0},
      {"best-effort 3334, 3335, then 3339",
       dds_BEST_EFFORT_RELIABILITY_QOS,
       {[this] { return data(3334); }, [this] { return data(3335); }, [this] { return data(3339); }},
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (info != nullptr) DataWriterInfo_delete(info);
    info = nullptr;
    dds_DataReader *reader = matched_reader(c.reliability);
    ASSERT_NE(reader, nullptr);
    on_engine(engine(), [&] {
      for (const auto &make : c.records) {
        Data *record = make();
        if (record->kind == RTPS_KIND_HEARTBEAT)
          DataReader_on_heartbeat(reader, record);
        else
          DataReader_on_data(reader, record);
      }
    });
    dds_SampleLostStatus lost{};
    ASSERT_EQ(dds_DataReader_get_sample_lost_status(reader, &lost), dds_RETCODE_OK);
    EXPECT_EQ(lost.total_count, c.lost);
  }
}

// A writer's heartbeat that jumps 2^40 sequence numbers ahead, twice, as a
// datagram on loopback: the lost count stops at the largest count there is.
TEST_F(Receive, LostCountSaturatesOnAHeartbeatJump) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  const uint16_t port = participant->rtps.io.params.user_port;
  const int64_t jumps[] = {1, int64_t(1) << 40, int64_t(1) << 41};
  uint32_t count = 0;
  for (int64_t first : jumps) {
    korvo::test::CraftedDatagram datagram(remote.guid_prefix, participant->rtps.guid_prefix);
    datagram.heartbeat(reader->entity_id, kWriterId, first, first, ++count, true);
    ASSERT_TRUE(datagram.send_to(port));
  }
  bool handled = false;
  for (int i = 0; i < 20000 && !handled; ++i) {
    handled = std::atomic_ref<uint32_t>(proxy->count_heartbeat).load() >= count;
    if (!handled) usleep(1000);
  }
  ASSERT_TRUE(handled) << "the heartbeats never reached the reader";
  settle_callbacks();
  dds_SampleLostStatus lost{};
  ASSERT_EQ(dds_DataReader_get_sample_lost_status(reader, &lost), dds_RETCODE_OK);
  EXPECT_EQ(lost.total_count, INT32_MAX);
  EXPECT_EQ(lost.total_count_change, INT32_MAX);
  ASSERT_EQ(dds_DataReader_get_sample_lost_status(reader, &lost), dds_RETCODE_OK);
  EXPECT_EQ(lost.total_count, INT32_MAX);
  EXPECT_EQ(lost.total_count_change, 0);
}

// With a security handle and a writer the plug-in registered, a payload that
// cannot be decrypted never reaches the cache and counts as lost.
TEST_F(Receive, PayloadThatFailsDecryptionIsDroppedAndCountedLost) {
  dds_DataReader *reader = matched_reader(dds_BEST_EFFORT_RELIABILITY_QOS, 7);
  ASSERT_NE(reader, nullptr);
  static int handle_word;
  // The receive threads screen every message of the participant's own (its
  // announcements) by the handle, as an atomic; those messages are dropped
  // meanwhile, so that none goes on to read the handle along the way.
  std::atomic_ref<uint8_t> allow_loopback(KORVODDS_CONFIG->data.allow_loopback);
  const uint8_t saved = allow_loopback.load();
  allow_loopback.store(0);
  std::atomic_ref<void *> handle(participant->rtps.security_handle);
  on_engine(engine(), [&] {
    handle.store(&handle_word);
    DataReader_on_data(reader, data(1));
    handle.store(nullptr);
    DataReader_on_data(reader, data(2));
  });
  allow_loopback.store(saved);
  EXPECT_EQ(take(reader), (std::vector<int64_t>{2}));
  dds_SampleLostStatus lost{};
  ASSERT_EQ(dds_DataReader_get_sample_lost_status(reader, &lost), dds_RETCODE_OK);
  EXPECT_EQ(lost.total_count, 1);
}

TEST_F(Receive, WriterLeaseCheck) {
  // The writer's liveliness as it was announced before the match (it
  // cannot change later).
  info = DataWriterInfo_create(&remote, kWriterId, nullptr);
  ASSERT_NE(info, nullptr);
  info->qos.liveliness.kind = dds_MANUAL_BY_TOPIC_LIVELINESS_QOS;
  info->qos.liveliness.lease_duration = {1, 0};
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  // One check as the lease event runs it: it owns a count on both.
  auto check = [&] {
    on_engine(engine(), [&] {
      ASSERT_NE(EntityRef_acquire(&reader->head.ref), nullptr);
      ASSERT_NE(EntityRef_acquire(&proxy->ref), nullptr);
      DataReader_on_liveliness(reader, proxy);
    });
  };
  auto requeued = [&] {
    return korvo_event_cancel(engine(), PARTICIPANT_EVENT_READER_LIVELINESS, uintptr_t{2},
                              uint64_t(reinterpret_cast<uintptr_t>(proxy)));
  };

  EXPECT_EQ(requeued(), 1u) << "a finite lease is checked from the match on";

  proxy->last_hb_time = int64_t(rtps_time());
  check();
  EXPECT_EQ(proxy->is_alive, 1);
  EXPECT_EQ(requeued(), 1u) << "heard within the lease: checked again later";

  proxy->last_hb_time = int64_t(rtps_time() - 3000000000ULL);
  check();
  EXPECT_EQ(proxy->is_alive, 0);
  EXPECT_EQ(reader->statuses.liveliness_changed.not_alive_count, 1);
  EXPECT_EQ(requeued(), 0u) << "lost: no further check";

  check();
  EXPECT_EQ(requeued(), 1u) << "still silent and not alive: checked again after a lease";
}

// A keyed reader takes the key hash from the payload when the writer sent
// none, and drops a sample that has neither.
TEST_F(Receive, KeyedReaderFindsTheKeyInThePayload) {
  dds_TypeSupport *keyed = dds_TypeSupport_create("!a{(type=Keyed,member=2)i(name=id,key)i(name=v)");
  ASSERT_NE(keyed, nullptr);
  ASSERT_EQ(dds_TypeSupport_register_type(keyed, participant, "Keyed"), dds_RETCODE_OK);
  dds_Topic *keyed_topic =
      dds_DomainParticipant_create_topic(participant, "ReceiveK", "Keyed", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(keyed_topic, nullptr);
  dds_DataReader *reader = matched_reader(dds_RELIABLE_RELIABILITY_QOS, 0, keyed_topic);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(rhc_is_keyed_kind(reader->entity_id));
  on_engine(engine(), [&] {
    DataReader_on_data(reader, data(1, {7, 100}));
    DataReader_on_data(reader, data(2, {8, 200}));
    DataReader_on_data(reader, data(3, {7, 300}));
    Data *bare = data(4, {});
    bare->flags = 0;  // no payload, no key hash
    DataReader_on_data(reader, bare);
  });
  EXPECT_EQ(rhc_instance_count(&reader->cache), 2u);
  EXPECT_EQ(rhc_sample_count(&reader->cache), 3u);
  EXPECT_EQ(reader->received_sample_count, 4u);
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
  readers.clear();
  DataWriterInfo_delete(info);
  info = nullptr;
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, keyed_topic), dds_RETCODE_OK);
  dds_TypeSupport_delete(keyed);
}

// The whole road: a datagram from the remote writer's socket reaches the
// reader through the participant's receive thread and dispatcher, and the
// answer comes back to that socket.
TEST_F(Receive, DatagramFromTheRemoteWriterIsReceivedAndAnswered) {
  dds_DataReader *reader = matched_reader();
  ASSERT_NE(reader, nullptr);
  auto message = std::make_unique<IOMessage>();
  message->write_pos = message->gathered_pos = message->gather_count = message->total_length = 0;
  message->size_limit = 60000;
  ASSERT_EQ(IOMessage_write_RTPSHeader(message.get(), remote.guid_prefix), 0);
  ASSERT_EQ(IOMessage_write_InfoDestinationMessage(message.get(), participant->rtps.guid_prefix), 0);
  std::vector<Data *> records = {data(1, {11}), data(3, {33}), heartbeat(1, 3, 1, false)};
  for (Data *record : records) {
    record->reader_id = reader->entity_id;
    if (record->kind == RTPS_KIND_DATA) {
      ASSERT_EQ(IOMessage_write_DataMessage(message.get(), record), 0);
    } else {
      ASSERT_EQ(IOMessage_write_HeartbeatMessage(message.get(), record), 0);
    }
  }
  ASSERT_EQ(IOMessage_finish(message.get()), 0);
  std::vector<uint8_t> datagram(message->total_length);
  ASSERT_EQ(IOMessage_copy(message.get(), datagram.data(), datagram.size()), datagram.size());
  for (Data *record : records) Data_free(record);

  char address[64] = {};
  uint16_t port = 0;
  rtps_io_read_channel(&participant->rtps.io, &participant->rtps.io.user_unicast, address, &port);
  ASSERT_NE(port, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            ssize_t(datagram.size()));

  Data answer{};
  ASSERT_TRUE(receive_answer(&answer));
  EXPECT_EQ(answer.kind, RTPS_KIND_ACKNACK);
  EXPECT_EQ(std::memcmp(answer.source_prefix, participant->rtps.guid_prefix, 12), 0);
  EXPECT_EQ(std::memcmp(answer.destination_prefix, remote.guid_prefix, 12), 0);
  EXPECT_EQ(answer.writer_id, kWriterId);
  EXPECT_EQ(answer.reader_id, reader->entity_id);
  EXPECT_EQ(answer.acknack.bitmap_base, 2);
  EXPECT_EQ(answer.acknack.num_bits, 2u);
  EXPECT_EQ(answer.acknack.bitmap[0], 0x80000000u) << "2 asked for, 3 held";
  EXPECT_EQ(take(reader), (std::vector<int64_t>{1}));
}

// Another implementation's keyed traffic without inline key hashes, in
// datagrams on the wire: a sample in three fragments across two datagrams
// (fragments 1-2 and HEARTBEAT_FRAG, then fragment 3 and HEARTBEAT), then a
// dispose carrying only its serialized key and PID_STATUS_INFO. The reader
// takes the key from the reassembled payload and from the serialized key,
// and acknowledges what it kept.
TEST_F(Receive, KeyedFragmentsAcrossDatagramsAndAKeyOnlyDisposeWithoutKeyHash) {
  dds_TypeSupport *keyed = dds_TypeSupport_create("!a{(type=Big,member=2)i(name=id,key)<(name=blob)B()");
  ASSERT_NE(keyed, nullptr);
  ASSERT_EQ(dds_TypeSupport_register_type(keyed, participant, "Big"), dds_RETCODE_OK);
  dds_Topic *big =
      dds_DomainParticipant_create_topic(participant, "ReceiveBig", "Big", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(big, nullptr);
  dds_DataReader *reader = matched_reader(dds_RELIABLE_RELIABILITY_QOS, 0, big);
  ASSERT_NE(reader, nullptr);

  // id 5, then 2,500 octets: header, id, length, blob.
  std::vector<uint8_t> sample = {0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xC4, 0x09, 0x00, 0x00};
  for (int i = 0; i < 2500; ++i) sample.push_back(uint8_t(i * 13 + 1));
  auto fragments = [&](uint32_t first, uint16_t count) {
    Data *record = fragments_of(1, first, count, sample);
    record->reader_id = reader->entity_id;
    return record;
  };
  // A dispose of id 5: XCDR1 key (the id alone), PID_STATUS_INFO disposed.
  Data *dispose = head(RTPS_KIND_DATA);
  dispose->reader_id = reader->entity_id;
  dispose->sample.sequence_number = 2;
  dispose->flags = RTPS_FLAG_K;
  const uint8_t key[] = {0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  std::memcpy(Data_alloc_serialized(dispose, sizeof key), key, sizeof key);
  const uint8_t status[] = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  dispose->sample.inline_qos = DataRef_create_w_pool(sizeof status);
  ASSERT_NE(dispose->sample.inline_qos, nullptr);
  std::memcpy(dispose->sample.inline_qos->memory, status, sizeof status);
  dispose->sample.inline_qos_length = sizeof status;
  Data *heartbeat_frag = head(RTPS_KIND_HEARTBEAT_FRAG);
  heartbeat_frag->reader_id = reader->entity_id;
  heartbeat_frag->heartbeat_frag.writer_sn = 1;
  heartbeat_frag->heartbeat_frag.last_fragment_num = 2;
  heartbeat_frag->heartbeat_frag.count = 1;
  Data *final_heartbeat = heartbeat(1, 2, 1, false);
  final_heartbeat->reader_id = reader->entity_id;

  char address[64] = {};
  uint16_t port = 0;
  rtps_io_read_channel(&participant->rtps.io, &participant->rtps.io.user_unicast, address, &port);
  ASSERT_NE(port, 0);
  auto send = [&](const std::vector<Data *> &records) {
    auto message = std::make_unique<IOMessage>();
    message->write_pos = message->gathered_pos = message->gather_count = message->total_length = 0;
    message->size_limit = 60000;
    ASSERT_EQ(IOMessage_write_RTPSHeader(message.get(), remote.guid_prefix), 0);
    ASSERT_EQ(IOMessage_write_InfoTimestampMessage(message.get(), 1, 0), 0);
    for (Data *record : records) {
      switch (record->kind) {
        case RTPS_KIND_DATA_FRAG:
          ASSERT_EQ(IOMessage_write_DataFragMessage(message.get(), record), 0);
          break;
        case RTPS_KIND_DATA:
          ASSERT_EQ(IOMessage_write_DataMessage(message.get(), record), 0);
          break;
        case RTPS_KIND_HEARTBEAT_FRAG:
          ASSERT_EQ(IOMessage_write_HeartbeatFragMessage(message.get(), record), 0);
          break;
        default:
          ASSERT_EQ(IOMessage_write_HeartbeatMessage(message.get(), record), 0);
      }
    }
    ASSERT_EQ(IOMessage_finish(message.get()), 0);
    std::vector<uint8_t> datagram(message->total_length);
    ASSERT_EQ(IOMessage_copy(message.get(), datagram.data(), datagram.size()), datagram.size());
    for (Data *record : records) Data_free(record);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(datagram.size()));
  };
  send({fragments(1, 2), heartbeat_frag});
  send({fragments(3, 1), dispose, final_heartbeat});

  // The acknowledgement that counts both samples as kept (a NACK_FRAG for
  // fragment 3 may come first, when the first datagram was answered alone).
  bool acknowledged = false;
  for (Data answer{}; !acknowledged && receive_answer(&answer);) {
    acknowledged = answer.kind == RTPS_KIND_ACKNACK && answer.acknack.bitmap_base == 3;
  }
  EXPECT_TRUE(acknowledged);
  settle_callbacks();
  EXPECT_EQ(rhc_instance_count(&reader->cache), 1u);
  rhc_item items[4] = {};
  const int32_t n = rhc_pull(&reader->cache, items, 4, 0, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true);
  ASSERT_EQ(n, 2) << "the sample and the dispose, one instance";
  EXPECT_EQ(items[0].instance, items[1].instance);
  EXPECT_NE(items[0].instance, RHC_HANDLE_NIL);
  ASSERT_EQ(Data_get_serialized_size(items[0].record), sample.size());
  EXPECT_EQ(std::memcmp(Data_get_serialized_data(items[0].record), sample.data(), sample.size()), 0);
  EXPECT_FALSE(Data_is_key_only(items[0].record));
  EXPECT_TRUE(Data_is_key_only(items[1].record));
  const uint8_t id5[16] = {0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(std::memcmp(items[0].record->sample.key_hash, id5, 16), 0);
  EXPECT_EQ(std::memcmp(items[1].record->sample.key_hash, id5, 16), 0);
  EXPECT_EQ(items[1].instance_state, uint16_t(dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE));
  for (int32_t i = 0; i < n; ++i) Data_free(items[i].record);

  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
  readers.clear();
  DataWriterInfo_delete(info);
  info = nullptr;
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant, big), dds_RETCODE_OK);
  dds_TypeSupport_delete(keyed);
}

// The reader's answers go out through a message it keeps for reuse and
// never clears: what its memory held before must not reach sendmsg.
TEST(ReceiveWire, MessageOverOldMemoryIsSent) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr *>(&addr), &length), 0);
  auto message = std::make_unique<IOMessage>();
  std::memset(static_cast<void *>(message.get()), 0xA5, sizeof(IOMessage));
  message->write_pos = message->gathered_pos = message->gather_count = message->total_length = 0;
  message->size_limit = 1400;
  std::memcpy(&message->destination, &addr, sizeof addr);
  message->destination_length = sizeof addr;
  const rtps_GuidPrefix prefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(IOMessage_write_RTPSHeader(message.get(), prefix), 0);
  EXPECT_EQ(rtps_send(sender, message.get()), ssize_t(RTPS_HEADER_SIZE));
  uint8_t buffer[64];
  timeval limit{10, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), ssize_t(RTPS_HEADER_SIZE));
  close(sender);
  close(receiver);
}

}  // namespace
