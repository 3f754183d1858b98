// A writer's sending and its answers to a reader's requests, seen from a raw
// UDP socket on loopback that stands in for the remote reader: the injected
// remote participant's locator is that socket, and what arrives is decoded
// with the library's own message parser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "buffer.h"
#include "crafted_datagram.h"
#include "datawriter.h"
#include "rtps_writer_internal.h"
#include "endpoint.h"
#include "eventually.h"
#include "exchange_support.h"
#include "loopback_writer.h"
#include "participant.h"
#include "rtps_parse.h"

namespace {

constexpr uint32_t READER_ID = 0x00000107;

// The remote reader's end: a socket on 127.0.0.1 and the records decoded
// from what reaches it.
class Peer {
 public:
  Peer() { fd_ = korvo::test::bind_loopback_udp(&port_); }
  ~Peer() {
    clear();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  // Decode datagrams until `done` holds of the records so far; false when
  // nothing more arrives.
  template <typename Done>
  bool receive_until(Done done) {
    std::vector<uint8_t> buffer(70000);
    while (!done(records)) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      uint8_t *cursor = buffer.data();
      uint32_t remaining = static_cast<uint32_t>(n);
      std::vector<Data *> out(RTPS_MAX_RECORDS_PER_MESSAGE);
      const size_t count = rtps_read_Data(&cursor, &remaining, out.data(), out.size(), nullptr, nullptr);
      for (size_t i = 0; i < count; ++i) records.push_back(out[i]);
    }
    return true;
  }
  // Whatever is already waiting, without blocking for more.
  void drain_pending() {
    std::vector<uint8_t> buffer(70000);
    for (;;) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      uint8_t *cursor = buffer.data();
      uint32_t remaining = static_cast<uint32_t>(n);
      std::vector<Data *> out(RTPS_MAX_RECORDS_PER_MESSAGE);
      const size_t count = rtps_read_Data(&cursor, &remaining, out.data(), out.size(), nullptr, nullptr);
      for (size_t i = 0; i < count; ++i) records.push_back(out[i]);
    }
  }
  void clear() {
    for (Data *d : records) Data_free(d);
    records.clear();
  }

  std::vector<Data *> records;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

bool has_data(const std::vector<Data *> &records, int64_t seq) {
  for (Data *d : records) {
    if (d->kind == RTPS_KIND_DATA && d->sample.sequence_number == seq) return true;
  }
  return false;
}

// A heartbeat after the DATA of `seq`.
const Data *heartbeat_after(const std::vector<Data *> &records, int64_t seq) {
  bool seen = false;
  for (Data *d : records) {
    if (d->kind == RTPS_KIND_DATA && d->sample.sequence_number == seq) seen = true;
    if (seen && d->kind == RTPS_KIND_HEARTBEAT) return d;
  }
  return nullptr;
}

// The first heartbeat that announces a sample the peer has not been sent
// yet (`sent` was on the wire before `records`), or nullptr: a reader that
// reads such a heartbeat before the sample asks for it as missing, and it
// goes out twice.
const Data *announces_unsent(const std::vector<Data *> &records, int64_t sent) {
  for (Data *d : records) {
    if (d->kind == RTPS_KIND_DATA) sent = std::max(sent, d->sample.sequence_number);
    if (d->kind == RTPS_KIND_HEARTBEAT && d->heartbeat.last_sn > sent) return d;
  }
  return nullptr;
}

class Send : public ::testing::Test {
 protected:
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
    topic = dds_DomainParticipant_create_topic(participant, "SendT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(topic, nullptr);
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    dds_DataWriterQos qos{};
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
    qos.history.depth = 256;
    writer = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    ASSERT_NE(writer, nullptr);
    // The periodic heartbeats stay out of the exchanges the tests look at.
    writer->heartbeat_period = uint64_t(1) << 62;

    // The remote participant is the peer socket, for user and built-in traffic.
    korvo::test::PeerAddress address{{0x01, 0x0f, 0x77, 0x66, 0, 0, 0, 9, 0, 0, 0, 1}, peer.port(), peer.port(), {}, 0};
    remote_participant =
        std::make_unique<korvo::test::RemoteParticipant>(participant, address, korvo::test::Path::kUdp);
    ASSERT_TRUE(remote_participant->ok(korvo::test::Path::kUdp));
  }
  void TearDown() override {
    if (info != nullptr) DataReaderInfo_delete(info);
    if (other_info != nullptr) DataReaderInfo_delete(other_info);
    if (bounded_info != nullptr) DataReaderInfo_delete(bounded_info);
    auto expect_ok = [](dds_ReturnCode_t code) { EXPECT_EQ(code, dds_RETCODE_OK); };
    if (writer != nullptr) expect_ok(dds_Publisher_delete_datawriter(publisher, writer));
    // The publisher's engine may still be draining the deleted writer to the
    // readers of the remote participant, whose infos (made by hand, outside
    // the participant's tables) hold no count on its record: the record goes
    // once the engine has stopped.
    if (publisher != nullptr) expect_ok(dds_DomainParticipant_delete_publisher(participant, publisher));
    remote_participant.reset();
    if (topic != nullptr) expect_ok(dds_DomainParticipant_delete_topic(participant, topic));
    if (participant != nullptr) expect_ok(dds_DomainParticipantFactory_delete_participant(factory, participant));
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
  }

  // A second writer, KEEP_ALL with room for `max_samples`, periodic
  // heartbeats off, matched to the remote reader (`bounded_info`), that
  // has sent samples 1 and 2 with their heartbeat; nullptr on failure.
  dds_DataWriter *bounded_writer(int32_t max_samples,
                                 dds_DurabilityQosPolicyKind durability = dds_VOLATILE_DURABILITY_QOS) {
    dds_DataWriterQos qos{};
    dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
    qos.durability.kind = durability;
    qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    qos.reliability.max_blocking_time = dds_Duration_t{30, 0};
    qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
    qos.resource_limits.max_samples = max_samples;
    qos.resource_limits.max_samples_per_instance = max_samples;
    dds_DataWriter *bounded = dds_Publisher_create_datawriter(publisher, topic, &qos, nullptr, 0);
    dds_DataWriterQos_finalize(&qos);
    if (bounded == nullptr) return nullptr;
    bounded->heartbeat_period = uint64_t(1) << 62;
    bounded_info = DataReaderInfo_create(&remote(), READER_ID);
    if (bounded_info == nullptr) return nullptr;
    bounded_info->qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
    bounded_info->qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;
    if (DataReaderProxy_create(bounded_info, bounded, 0) == nullptr) return nullptr;
    int32_t value = 7;
    for (int i = 0; i < 2; ++i)
      if (dds_DataWriter_write(bounded, &value, dds_HANDLE_NIL) != dds_RETCODE_OK) return nullptr;
    if (!peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 2) != nullptr; }))
      return nullptr;
    return bounded;
  }

  // The remote reader, matched to the writer.
  DataReaderProxy *match(dds_ReliabilityQosPolicyKind reliability = dds_RELIABLE_RELIABILITY_QOS) {
    return match_reader(info, READER_ID, reliability);
  }
  // A second reliable remote reader of the same participant, matched too.
  DataReaderProxy *match_other(uint32_t reader_id) {
    return match_reader(other_info, reader_id, dds_RELIABLE_RELIABILITY_QOS);
  }
  // The remote reader and kMarkerReader (whose request, answered after
  // another's by the same thread, marks the end of what that one drew)
  // matched, 256 small samples sent to them with their heartbeat, and the
  // peer's records cleared: the reader's proxy, or nullptr.
  static constexpr uint32_t kMarkerReader = 0x00000207;
  DataReaderProxy *match_with_marker_and_send_256() {
    DataReaderProxy *proxy = match();
    if (proxy == nullptr || match_other(kMarkerReader) == nullptr) return nullptr;
    for (int i = 0; i < 256; ++i) put(16);
    drain();
    if (!peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 256) != nullptr; }))
      return nullptr;
    peer.clear();
    return proxy;
  }
  // An ACKNACK of remote reader `reader` over UDP asking for the `bits`
  // samples from `base`, all of them; false when it could not be sent.
  bool request(uint32_t reader, int64_t base, uint32_t bits, uint32_t count) {
    std::vector<uint32_t> words((bits + 31) / 32, ~0u);
    if (bits % 32 != 0) words.back() = ~0u << (32 - bits % 32);
    korvo::test::CraftedDatagram datagram(remote().guid_prefix, participant->rtps.guid_prefix);
    datagram.acknack(reader, writer->entity_id, base, bits, words, count, false);
    return datagram.send_to(participant->rtps.io.params.user_port);
  }
  // A pure acknowledgement (final, nothing missing) of `reader_id` up to `base`.
  void answer(uint32_t reader_id, int64_t base, uint32_t count) {
    Data *a = acknack(base, 0, {}, count, true);
    a->reader_id = reader_id;
    DataWriter_on_acknack(writer, a);
  }

  // A DATA record of the writer with `size` serialized bytes (CDR header
  // first) and no sequence number yet; nullptr when memory is short.
  Data *sample_record(size_t size) {
    Data *data = Data_alloc();
    if (data == nullptr) return nullptr;
    data->kind = RTPS_KIND_DATA;
    std::memcpy(data->source_prefix, participant->rtps.guid_prefix, 12);
    data->writer_id = writer->entity_id;
    auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(data, size));
    if (bytes == nullptr) {
      Data_free(data);
      return nullptr;
    }
    bytes[1] = 0x01;  // CDR little-endian
    for (size_t i = 4; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + size);
    return data;
  }

  // A sample of `size` serialized bytes at the writer's next sequence
  // number, entered into its history.
  void put(size_t size) {
    Data *data = sample_record(size);
    ASSERT_NE(data, nullptr);
    {
      std::lock_guard<std::mutex> lock(writer->seq_lock);
      data->sample.sequence_number = static_cast<int64_t>(++writer->seq);
    }
    ASSERT_TRUE(Buffer_push(writer->history, data, nullptr, nullptr));
  }

  void drain() {
    std::lock_guard<std::recursive_mutex> lock(writer->drain_mutex);
    DataWriter_drain(writer);
    DataWriter_flush_if_pending(writer);
  }

  Data *acknack(int64_t base, uint32_t num_bits, std::initializer_list<int64_t> missing, uint32_t count, bool final) {
    Data *a = Data_alloc();
    a->kind = RTPS_KIND_ACKNACK;
    std::memcpy(a->source_prefix, remote().guid_prefix, 12);
    a->reader_id = READER_ID;
    a->writer_id = writer->entity_id;
    a->acknack.bitmap_base = base;
    a->acknack.num_bits = num_bits;
    a->acknack.count = count;
    a->acknack.final = final ? 1 : 0;
    for (int64_t s : missing) {
      const uint64_t i = static_cast<uint64_t>(s - base);
      a->acknack.bitmap[i / 32] |= 0x80000000u >> (i % 32);
    }
    return a;
  }

  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_DataWriter *writer = nullptr;
  DataReaderInfo *info = nullptr;
  DataReaderInfo *other_info = nullptr;
  DataReaderInfo *bounded_info = nullptr;
  DomainParticipantProxy &remote() { return *remote_participant->get(); }

  // A VOLATILE remote reader of the remote participant, its record in `slot`.
  DataReaderProxy *match_reader(DataReaderInfo *&slot, uint32_t reader_id, dds_ReliabilityQosPolicyKind reliability) {
    slot = DataReaderInfo_create(&remote(), reader_id);
    if (slot == nullptr) return nullptr;
    slot->qos.reliability.kind = reliability;
    slot->qos.durability.kind = dds_VOLATILE_DURABILITY_QOS;
    DataReaderProxy *proxy = DataReaderProxy_create(slot, writer, 0);
    // A reliable reader hears at once where the writer stands (see
    // NewReaderGetsAHeartbeatAtOnce); the tests look at what follows.
    if (proxy == nullptr || reliability != dds_RELIABLE_RELIABILITY_QOS) return proxy;
    if (!peer.receive_until([](const std::vector<Data *> &r) { return !r.empty(); })) return nullptr;
    peer.clear();
    return proxy;
  }

  std::unique_ptr<korvo::test::RemoteParticipant> remote_participant;
  Peer peer;
};

// Two threads queue the writer's submessages in one order and each flushes
// right after: they reach the wire in that order. A thread that found the
// queue being flushed by the other used to send its own part at once,
// ahead of the other's, which a reader takes for loss (a HEARTBEAT ahead
// of the samples it covers is answered with a NACK).
TEST_F(Send, TwoThreadsFlushingOneWriterKeepTheQueuedOrder) {
  ASSERT_NE(match(), nullptr);
  constexpr int64_t kPerThread = 2000;
  std::mutex order;
  int64_t next = 0;
  std::atomic<int> failed{0};
  auto run = [&] {
    for (int64_t i = 0; i < kPerThread; ++i) {
      Data *data = sample_record(16);
      if (data == nullptr) {
        ++failed;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(order);
        data->sample.sequence_number = ++next;
        DataWriter_send_data(writer, data, false, &remote());
      }
      Data_free(data);  // the queue holds its own count
      DataWriter_flush_if_pending(writer);
    }
  };
  std::thread a(run);
  std::thread b(run);
  const bool all = peer.receive_until([](const std::vector<Data *> &r) { return has_data(r, 2 * kPerThread); });
  a.join();
  b.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_TRUE(all);
  int64_t highest = 0;
  int behind = 0;
  for (const Data *d : peer.records) {
    if (d->kind != RTPS_KIND_DATA) continue;
    if (d->sample.sequence_number < highest) ++behind;
    highest = std::max(highest, d->sample.sequence_number);
  }
  EXPECT_EQ(behind, 0) << "samples reached the wire after later ones";
}

TEST_F(Send, TwentySamplesBringHeartbeatsAfterEightSixteenAndTwenty) {
  ASSERT_NE(match(), nullptr);
  for (int i = 0; i < 20; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 20) != nullptr; }));
  for (int64_t s = 1; s <= 20; ++s) EXPECT_TRUE(has_data(peer.records, s)) << s;
  struct Case {
    int64_t after;
    bool final;
  };
  for (const Case &c : {Case{8, true}, Case{16, true}, Case{20, false}}) {
    const Data *hb = heartbeat_after(peer.records, c.after);
    ASSERT_NE(hb, nullptr) << c.after;
    EXPECT_EQ(hb->heartbeat.first_sn, 1) << c.after;
    EXPECT_EQ(hb->heartbeat.last_sn, c.after) << "announces what went out, not the rest of the batch";
    EXPECT_EQ(hb->heartbeat.final != 0, c.final) << c.after;
  }
  // Nothing between the samples but those three heartbeats.
  int heartbeats = 0;
  for (Data *d : peer.records) heartbeats += d->kind == RTPS_KIND_HEARTBEAT;
  EXPECT_EQ(heartbeats, 3);
}

TEST_F(Send, VolatileReaderMatchedAtTenFirstGetsAGapBelowEleven) {
  for (int i = 0; i < 10; ++i) put(16);
  ASSERT_NE(match(), nullptr);
  for (int i = 0; i < 5; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 15) != nullptr; }));
  ASSERT_FALSE(peer.records.empty());
  const Data *first = peer.records.front();
  ASSERT_EQ(first->kind, RTPS_KIND_GAP);
  EXPECT_EQ(first->gap.gap_start, 1);
  EXPECT_EQ(first->gap.bitmap_base, 11);
  EXPECT_EQ(first->gap.num_bits, 0u);
  for (int64_t s = 1; s <= 10; ++s) EXPECT_FALSE(has_data(peer.records, s)) << s;
  for (int64_t s = 11; s <= 15; ++s) EXPECT_TRUE(has_data(peer.records, s)) << s;
}

TEST_F(Send, AckNackResendsExactlyWhatItAsksFor) {
  DataReaderProxy *proxy = match();
  ASSERT_NE(proxy, nullptr);
  for (int i = 0; i < 6; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 6) != nullptr; }));
  peer.clear();

  DataWriter_on_acknack(writer, acknack(3, 3, {3, 5}, 1, true));
  ASSERT_TRUE(peer.receive_until(
      [](const std::vector<Data *> &r) { return !r.empty() && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  std::vector<int64_t> resent;
  for (Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA) resent.push_back(d->sample.sequence_number);
  }
  EXPECT_EQ(resent, (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(peer.records.back()->heartbeat.final, 0) << "the closing heartbeat asks for an answer";
  EXPECT_EQ(proxy->ack_base, 3);

  // The same count again changes nothing.
  const uint64_t repairs = writer->repair_request_count.load();
  DataWriter_on_acknack(writer, acknack(3, 3, {3, 5}, 1, true));
  EXPECT_EQ(writer->repair_request_count.load(), repairs);

  // A reader announcing itself (base 0, not final) gets a heartbeat at once.
  peer.clear();
  DataWriter_on_acknack(writer, acknack(0, 0, {}, 2, false));
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return !r.empty(); }));
  ASSERT_EQ(peer.records.front()->kind, RTPS_KIND_HEARTBEAT);
  EXPECT_EQ(peer.records.front()->heartbeat.last_sn, 6);
}

// An empty writer answers a reader announcing itself with a heartbeat that
// says there is nothing yet (first one past last); without an answer some
// peers repeat the announcement many times a second.
TEST_F(Send, AnEmptyWriterAnswersAReaderAnnouncingItself) {
  ASSERT_NE(match(), nullptr);
  drain();
  peer.drain_pending();
  peer.clear();
  DataWriter_on_acknack(writer, acknack(0, 0, {}, 1, false));
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return !r.empty(); }));
  ASSERT_EQ(peer.records.front()->kind, RTPS_KIND_HEARTBEAT);
  EXPECT_EQ(peer.records.front()->heartbeat.first_sn, 1);
  EXPECT_EQ(peer.records.front()->heartbeat.last_sn, 0);
}

// A resend pass that ends on a multiple of eight still closes with a
// heartbeat that asks for an answer: a final one there would leave a reader
// that misses more than one pass answers waiting for the periodic heartbeat.
TEST_F(Send, ResendPassEndingOnAMultipleOfEightAsksForAnAnswer) {
  ASSERT_NE(match(), nullptr);
  for (int i = 0; i < 24; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 24) != nullptr; }));
  peer.clear();
  DataWriter_on_acknack(writer, acknack(1, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1, false));
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 16) != nullptr; }));
  const Data *after_eight = heartbeat_after(peer.records, 8);
  ASSERT_NE(after_eight, nullptr);
  EXPECT_NE(after_eight->heartbeat.final, 0) << "inside the pass the reader need not answer";
  EXPECT_EQ(heartbeat_after(peer.records, 16)->heartbeat.final, 0) << "the pass's last heartbeat asks for an answer";
  peer.drain_pending();
  int heartbeats = 0;
  for (Data *d : peer.records) heartbeats += d->kind == RTPS_KIND_HEARTBEAT;
  EXPECT_EQ(heartbeats, 2);
}

TEST_F(Send, ResendRequestsBeyondWhatWasWrittenAreIgnored) {
  ASSERT_NE(match(), nullptr);
  for (int i = 0; i < 3; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 3) != nullptr; }));
  peer.clear();
  // 2 was sent; 40 and 200 never existed.
  Data *a = acknack(2, 256, {2}, 1, true);
  a->acknack.bitmap[1] |= 0x80000000u >> (38 - 32);
  a->acknack.bitmap[6] |= 1u;
  DataWriter_on_acknack(writer, a);
  ASSERT_TRUE(peer.receive_until(
      [](const std::vector<Data *> &r) { return !r.empty() && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  std::vector<int64_t> resent;
  for (Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA) resent.push_back(d->sample.sequence_number);
  }
  EXPECT_EQ(resent, (std::vector<int64_t>{2}));
}

// A requested position whose record left the history before the reader had
// it (as an instance's records do when the instance is taken out) is
// answered by a GAP naming it, and only it: without one the reader would ask
// for it and hold back everything after it for good.
TEST_F(Send, ResendRequestForARecordNoLongerHeldIsAnsweredByAGap) {
  ASSERT_NE(match(), nullptr);
  for (int i = 0; i < 6; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 6) != nullptr; }));
  peer.clear();
  pthread_mutex_lock(&writer->history->mutex);
  writer->history->driver->sample_remove_by_seq(writer->history->driver, 4, 4, true);
  pthread_mutex_unlock(&writer->history->mutex);

  DataWriter_on_acknack(writer, acknack(3, 3, {3, 4}, 1, true));
  ASSERT_TRUE(peer.receive_until(
      [](const std::vector<Data *> &r) { return !r.empty() && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  std::vector<int64_t> resent;
  std::vector<int64_t> gapped;
  for (Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA) resent.push_back(d->sample.sequence_number);
    if (d->kind != RTPS_KIND_GAP) continue;
    for (int64_t s = d->gap.gap_start; s < d->gap.bitmap_base; ++s) gapped.push_back(s);
    for (uint32_t k = 0; k < d->gap.num_bits; ++k) {
      if ((d->gap.bitmap[k / 32] & (0x80000000u >> (k % 32))) != 0) gapped.push_back(d->gap.bitmap_base + k);
    }
  }
  EXPECT_EQ(resent, (std::vector<int64_t>{3}));
  EXPECT_EQ(gapped, (std::vector<int64_t>{4}));
}

// A reader whose base went back below samples the history has let go (an
// older request handled after a newer acknowledgement) is still asked to
// answer: the heartbeat names nothing to ask for and tells how far the
// history went. Without it the writer could not ask at all, and its wait
// for acknowledgements ran out with the reader holding every sample.
TEST_F(Send, AReaderBehindAnEmptyHistoryIsStillAskedToAnswer) {
  DataReaderProxy *proxy = match();
  ASSERT_NE(proxy, nullptr);
  for (int i = 0; i < 3; ++i) put(16);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 3) != nullptr; }));
  answer(READER_ID, 4, 1);
  uint64_t first = 0;
  uint64_t last = 0;
  ASSERT_TRUE(korvo::test::eventually([&] {
    Buffer_seq(writer->history, &first, &last);
    return first == 3 && last == 3;
  }));
  // The older request: sample 3 missing.
  DataWriter_on_acknack(writer, acknack(3, 1, {3}, 2, false));
  peer.clear();
  DataWriter_solicit_acknowledgements(writer, false);
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) {
    return std::any_of(r.begin(), r.end(), [](const Data *d) { return d->kind == RTPS_KIND_HEARTBEAT; });
  }));
  for (const Data *d : peer.records) {
    if (d->kind != RTPS_KIND_HEARTBEAT) continue;
    EXPECT_EQ(d->heartbeat.first_sn, 4);
    EXPECT_EQ(d->heartbeat.last_sn, 3);
    EXPECT_EQ(d->heartbeat.final, 0);
  }
  // Its answer completes the acknowledgement.
  answer(READER_ID, 4, 3);
  const dds_Duration_t patience{0, 100000000};
  EXPECT_EQ(DataWriter_wait_for_acknowledgments(writer, &patience), dds_RETCODE_OK);
}

// A history position the writer never filled (a sequence number taken, then
// given up) reaches a reader by its participant's product version: version
// 2.7 reads a payload-less DATA saying the sample is gone (disposed and
// unregistered), everybody else a GAP; in the first pass and in a resend alike.
TEST_F(Send, AnUnfilledPositionIsAGapOrAStatusDataByTheProductVersion) {
  struct Case {
    const char *name;
    uint16_t product_version;
    bool status_data;
  };
  const Case cases[] = {{"version 2.7", 0x0207, true}, {"version 3.2", 0x0302, false}, {"other vendor", 0, false}};
  DataReaderProxy *proxy = match();
  ASSERT_NE(proxy, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remote().product_version = c.product_version;
    put(16);
    uint64_t given_up;
    {
      std::lock_guard<std::mutex> lock(writer->seq_lock);
      given_up = ++writer->seq;
    }
    ASSERT_TRUE(Buffer_gap(writer->history, given_up));
    put(16);
    const auto gap = static_cast<int64_t>(given_up);
    // What the reader heard of the given-up position: a DATA of it (with
    // its inline status) or a GAP naming it.
    auto heard = [gap](const std::vector<Data *> &records, bool *data, bool *gapped) {
      *data = false;
      *gapped = false;
      for (Data *d : records) {
        if (d->kind == RTPS_KIND_DATA && d->sample.sequence_number == gap) {
          *data = true;
          EXPECT_GT(d->sample.inline_qos_length, 0u) << "the status travels as inline QoS";
          EXPECT_EQ(d->sample.serialized_size, 0u) << "no payload";
        }
        if (d->kind == RTPS_KIND_GAP) {
          const bool listed = (gap >= d->gap.gap_start && gap < d->gap.bitmap_base) ||
                              (gap >= d->gap.bitmap_base && gap < d->gap.bitmap_base + d->gap.num_bits &&
                               (d->gap.bitmap[(gap - d->gap.bitmap_base) / 32] &
                                (0x80000000u >> ((gap - d->gap.bitmap_base) % 32))) != 0);
          *gapped = *gapped || listed;
        }
      }
    };
    drain();
    // The pass ends with its heartbeat.
    auto pass_done = [gap](const std::vector<Data *> &r) {
      return has_data(r, gap + 1) && r.back()->kind == RTPS_KIND_HEARTBEAT;
    };
    ASSERT_TRUE(peer.receive_until(pass_done));
    bool data = false;
    bool gapped = false;
    heard(peer.records, &data, &gapped);
    EXPECT_EQ(data, c.status_data);
    EXPECT_EQ(gapped, !c.status_data);
    peer.clear();

    // The reader asks for all three again.
    DataWriter_on_acknack(writer, acknack(gap - 1, 3, {gap - 1, gap, gap + 1}, uint32_t(gap), true));
    ASSERT_TRUE(peer.receive_until(pass_done));
    heard(peer.records, &data, &gapped);
    EXPECT_EQ(data, c.status_data);
    EXPECT_EQ(gapped, !c.status_data);
    peer.clear();
    answer(READER_ID, gap + 2, uint32_t(gap) + 1);
  }
}

TEST_F(Send, FragmentSizeDecidesBetweenDataAndDataFrag) {
  ASSERT_NE(match(), nullptr);
  const uint32_t f = rtps_datagram_limit(&participant->rtps, false, &remote()) - 200;
  put(f - 1);
  put(f);
  drain();
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) {
    for (Data *d : r) {
      if (d->kind == RTPS_KIND_HEARTBEAT && d->heartbeat.last_sn == 2 && d->heartbeat.final == 0) return true;
    }
    return false;
  }));
  EXPECT_TRUE(has_data(peer.records, 1));
  EXPECT_FALSE(has_data(peer.records, 2));
  int frags = 0;
  for (Data *d : peer.records) {
    if (d->kind != RTPS_KIND_DATA_FRAG) continue;
    EXPECT_EQ(d->sample.sequence_number, 2);
    EXPECT_EQ(d->sample.sample_size, f);
    ++frags;
  }
  EXPECT_EQ(frags, 1);
}

TEST_F(Send, NackFragResendsOnlyRequestedFragmentsInsideTheSample) {
  ASSERT_NE(match(), nullptr);
  const uint32_t f = rtps_datagram_limit(&participant->rtps, false, &remote()) - 200;
  put(size_t(f) * 3 + 10);  // four fragments
  drain();
  ASSERT_TRUE(peer.receive_until(
      [](const std::vector<Data *> &r) { return !r.empty() && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  peer.clear();
  // Fragments 2 and 4 asked for, and numbers far past the sample's end.
  Data *n = Data_alloc();
  n->kind = RTPS_KIND_NACK_FRAG;
  std::memcpy(n->source_prefix, remote().guid_prefix, 12);
  n->reader_id = READER_ID;
  n->nack_frag.writer_sn = 1;
  n->nack_frag.bitmap_base = 2;
  n->nack_frag.num_bits = 256;
  n->nack_frag.count = 1;
  n->nack_frag.bitmap[0] = 0x80000000u | 0x20000000u;
  n->nack_frag.bitmap[7] = 0xFFFFFFFFu;
  DataWriter_on_nack_frag(writer, n);
  ASSERT_TRUE(peer.receive_until(
      [](const std::vector<Data *> &r) { return !r.empty() && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  std::vector<uint32_t> fragments;
  for (Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA_FRAG) fragments.push_back(d->sample.fragment_starting_num);
  }
  EXPECT_EQ(fragments, (std::vector<uint32_t>{2, 4}));

  // A sequence number 256 or more past the acknowledged base changes nothing.
  const uint64_t repairs = writer->repair_request_count.load();
  Data *far = Data_alloc();
  far->kind = RTPS_KIND_NACK_FRAG;
  std::memcpy(far->source_prefix, remote().guid_prefix, 12);
  far->reader_id = READER_ID;
  far->nack_frag.writer_sn = 1 + 256;
  far->nack_frag.bitmap_base = 1;
  far->nack_frag.num_bits = 1;
  far->nack_frag.count = 2;
  far->nack_frag.bitmap[0] = 0x80000000u;
  DataWriter_on_nack_frag(writer, far);
  EXPECT_EQ(writer->repair_request_count.load(), repairs);
}

// A reader missing fragments sends, in one datagram, its NACK_FRAG and then
// an ACKNACK whose base names the partly received sample and whose bitmap is
// empty (as Fast DDS does). The ACKNACK must not cancel the fragment request:
// exactly the fragments asked for come again.
TEST_F(Send, NackFragFollowedByAnEmptyAckNackInOneDatagramIsAnswered) {
  ASSERT_NE(match(), nullptr);
  const uint32_t f = rtps_datagram_limit(&participant->rtps, false, &remote()) - 200;
  put(size_t(f) * 3 + 10);  // four fragments
  drain();
  ASSERT_TRUE(peer.receive_until(
      [](const std::vector<Data *> &r) { return !r.empty() && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  peer.clear();

  korvo::test::CraftedDatagram datagram(remote().guid_prefix, participant->rtps.guid_prefix);
  datagram
      .nack_frag(READER_ID, writer->entity_id, 1, 2, 3, {0xA0000000u}, 1)  // fragments 2 and 4
      .acknack(READER_ID, writer->entity_id, 1, 0, {}, 1, true);
  ASSERT_TRUE(datagram.send_to(participant->rtps.io.params.user_port));
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) {
    int frags = 0;
    for (const Data *d : r) frags += d->kind == RTPS_KIND_DATA_FRAG;
    return frags >= 2 && r.back()->kind == RTPS_KIND_HEARTBEAT;
  }));
  std::vector<uint32_t> fragments;
  for (Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA_FRAG) fragments.push_back(d->sample.fragment_starting_num);
  }
  EXPECT_EQ(fragments, (std::vector<uint32_t>{2, 4}));
}

// A reader may ask for a whole window at once and gets all of it; the same
// requests repeated within one heartbeat period (here the period never ends)
// draw at most the reader's repair budget, and beyond it the sample at their
// base alone, at most once a request. Another reader's request, answered
// after them by the same thread, marks the end of what they drew.
TEST_F(Send, RepeatedRequestsReflectAtMostTheRepairBudget) {
  DataReaderProxy *asker = match_with_marker_and_send_256();
  ASSERT_NE(asker, nullptr);

  auto data_count = [](const std::vector<Data *> &r) {
    return std::count_if(r.begin(), r.end(), [](const Data *d) { return d->kind == RTPS_KIND_DATA; });
  };

  // A request for the whole window is answered in full: a pass sends the
  // first half, and the reader, acknowledging it, asks for the rest.
  ASSERT_TRUE(request(READER_ID, 1, 256, 1));
  ASSERT_TRUE(peer.receive_until(
      [&](const std::vector<Data *> &r) { return data_count(r) >= 128 && r.back()->kind == RTPS_KIND_HEARTBEAT; }));
  ASSERT_TRUE(request(READER_ID, 129, 128, 2));
  ASSERT_TRUE(peer.receive_until(
      [&](const std::vector<Data *> &r) { return data_count(r) >= 256 && heartbeat_after(r, 256) != nullptr; }));
  std::set<int64_t> answered;
  for (const Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA) answered.insert(d->sample.sequence_number);
  }
  EXPECT_EQ(answered.size(), 256u);
  peer.clear();

  // 300 small requests repeated, then the marker.
  constexpr uint32_t kRepeats = 300;
  constexpr uint32_t kAsked = 43;
  for (uint32_t i = 0; i < kRepeats; ++i) ASSERT_TRUE(request(READER_ID, 1, kAsked, 3 + i));
  bool handled = false;
  for (int i = 0; i < 20000 && !handled; ++i) {
    handled = std::atomic_ref<uint32_t>(asker->count_acknack).load() >= 2 + kRepeats;
    if (!handled) usleep(1000);
  }
  ASSERT_TRUE(handled) << "the writer did not get every request";
  ASSERT_TRUE(request(kMarkerReader, 200, 1, 1));
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return has_data(r, 200); }));
  peer.drain_pending();
  long reflected = 0;
  long base_resent = 0;
  for (const Data *d : peer.records) {
    if (d->kind != RTPS_KIND_DATA) continue;
    base_resent += d->sample.sequence_number == 1;
    reflected += d->sample.sequence_number > 1 && d->sample.sequence_number <= int64_t(kAsked);
  }
  EXPECT_LE(reflected, long(READER_PROXY_REPAIR_BUDGET));
  EXPECT_LT(reflected, long(kRepeats));
  EXPECT_LE(base_resent, long(kRepeats));
}

// A reader whose repairs were lost spends its repair credit and stays at the
// sample it misses. Once repairs arrive again, each request must draw more
// than the reader's progress since the last one: one sample per sample of
// progress repaired a lost datagram of small samples at one sample a round
// trip until the next heartbeat period (here the period never ends).
TEST_F(Send, AReaderWhoseRepairsArriveGetsMoreThanItsProgressEachRound) {
  ASSERT_NE(match_with_marker_and_send_256(), nullptr);

  auto copies_of = [](const std::vector<Data *> &r, int64_t seq) {
    return std::count_if(r.begin(), r.end(), [seq](const Data *d) {
      return d->kind == RTPS_KIND_DATA && d->sample.sequence_number == seq;
    });
  };

  // The same request three times, none of its repairs arriving: two passes
  // of 128 samples spend the budget, and the third answer is the sample at
  // the base alone.
  ASSERT_TRUE(request(READER_ID, 1, 256, 1));
  ASSERT_TRUE(peer.receive_until([&](const std::vector<Data *> &r) { return copies_of(r, 128) >= 1; }));
  ASSERT_TRUE(request(READER_ID, 1, 256, 2));
  ASSERT_TRUE(peer.receive_until([&](const std::vector<Data *> &r) { return copies_of(r, 128) >= 2; }));
  ASSERT_TRUE(request(READER_ID, 1, 256, 3));
  ASSERT_TRUE(peer.receive_until([&](const std::vector<Data *> &r) { return copies_of(r, 1) >= 3; }));
  peer.drain_pending();
  peer.clear();

  // The first four repairs arrived: the reader's base moves by four and it
  // asks for the rest. Another reader's request, answered after it by the
  // same thread, marks the end of what it drew.
  constexpr int64_t kProgress = 4;
  ASSERT_TRUE(request(READER_ID, 1 + kProgress, 256 - kProgress, 4));
  ASSERT_TRUE(request(kMarkerReader, 200, 1, 1));
  ASSERT_TRUE(peer.receive_until([&](const std::vector<Data *> &r) { return copies_of(r, 200) >= 1; }));
  peer.drain_pending();
  long repaired = 0;
  for (const Data *d : peer.records) {
    repaired += d->kind == RTPS_KIND_DATA && d->sample.sequence_number > kProgress && d->sample.sequence_number < 200;
  }
  EXPECT_GT(repaired, long(kProgress)) << "the repairs grow no faster than the reader progresses";
  EXPECT_LE(repaired, long(READER_PROXY_REPAIR_BUDGET));
}

// The write path's choice, seen on the wire: a writer whose reader owes
// acknowledgements for earlier samples hands the next ones to its
// publisher's engine, whose drain packs them with a heartbeat per batch; the
// drain is held back (drain mutex) until every write returned, so it sends
// the whole burst in one pass.
TEST_F(Send, WritesAheadOfTheReadersAcknowledgementsGoOutAsOneBurst) {
  ASSERT_NE(match(), nullptr);
  for (int32_t v = 1; v <= 2; ++v) ASSERT_EQ(dds_DataWriter_write(writer, &v, dds_HANDLE_NIL), dds_RETCODE_OK);
  {
    std::lock_guard<std::recursive_mutex> hold(writer->drain_mutex);
    for (int32_t v = 3; v <= 20; ++v) ASSERT_EQ(dds_DataWriter_write(writer, &v, dds_HANDLE_NIL), dds_RETCODE_OK);
  }
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 20) != nullptr; }));
  for (int64_t s = 1; s <= 20; ++s) EXPECT_TRUE(has_data(peer.records, s)) << s;
  std::vector<int64_t> asking;  // the DATA just before each non-final heartbeat
  int64_t previous = 0;
  int heartbeats = 0;
  for (Data *d : peer.records) {
    if (d->kind == RTPS_KIND_DATA) previous = d->sample.sequence_number;
    if (d->kind != RTPS_KIND_HEARTBEAT || previous == 0) continue;
    ++heartbeats;
    if (d->heartbeat.final == 0) asking.push_back(previous);
  }
  EXPECT_EQ(asking, (std::vector<int64_t>{1, 2, 20})) << "one request for an answer per burst, not per sample";
  EXPECT_EQ(heartbeats, 5) << "after 1 and 2 (sent at once), then after 8, 16 and 20";
  const Data *early = announces_unsent(peer.records, 0);
  EXPECT_EQ(early, nullptr) << "a heartbeat inside the burst announced " << early->heartbeat.last_sn;
}

// A writer whose reader has acknowledged everything but the last sample
// still sends at once, from the writing thread: the drain is held back and
// the sample arrives all the same.
TEST_F(Send, WritesOfAReaderThatKeepsUpAreSentAtOnce) {
  DataReaderProxy *proxy = match();
  ASSERT_NE(proxy, nullptr);
  for (int32_t v = 1; v <= 4; ++v) ASSERT_EQ(dds_DataWriter_write(writer, &v, dds_HANDLE_NIL), dds_RETCODE_OK);
  // 3 and 4 went through the engine: once they are out, the writer is no
  // longer queued there.
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 4) != nullptr; }));
  DataWriter_on_acknack(writer, acknack(5, 0, {}, 1, true));
  {
    std::lock_guard<std::recursive_mutex> hold(writer->drain_mutex);
    for (int32_t v = 5; v <= 6; ++v) ASSERT_EQ(dds_DataWriter_write(writer, &v, dds_HANDLE_NIL), dds_RETCODE_OK);
    ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 6) != nullptr; }));
  }
  const Data *hb = heartbeat_after(peer.records, 6);
  EXPECT_EQ(hb->heartbeat.final, 0);
  EXPECT_EQ(hb->heartbeat.last_sn, 6);
}

// Whether a write is ahead of its readers is read without a lock from the
// floor the proxy set and the ACKNACK handler keep: it follows every answer
// of the reader, up and down, and goes away with the reader.
TEST_F(Send, AcknowledgementFloorFollowsTheReadersAnswers) {
  EXPECT_FALSE(writer_awaits_acknowledgement(writer, 1)) << "no reader, nobody to wait for";
  DataReaderProxy *proxy = match();
  ASSERT_NE(proxy, nullptr);
  for (int i = 0; i < 8; ++i) put(16);
  struct Step {
    int64_t base;  // the ACKNACK's base, 0 for none
    uint64_t seq;
    bool awaits;
  };
  const Step steps[] = {
      {0, 1, true},   // matched, nothing acknowledged
      {5, 4, false},  // 1..4 acknowledged
      {0, 5, true},   // 5 is the first the reader still owes
      {8, 7, false},  // a later answer raises the floor
      {6, 6, true},   // a reader that goes back lowers it again
  };
  uint32_t count = 0;
  for (const Step &step : steps) {
    if (step.base != 0) answer(READER_ID, step.base, ++count);
    EXPECT_EQ(writer_awaits_acknowledgement(writer, step.seq), step.awaits) << step.base << " " << step.seq;
  }
  ASSERT_TRUE(DataWriter_remove_datareader_proxy(writer, proxy));
  EXPECT_FALSE(writer_awaits_acknowledgement(writer, 1)) << "the reader is gone";
  ASSERT_TRUE(DataWriter_add_datareader_proxy(writer, proxy));
  EXPECT_TRUE(writer_awaits_acknowledgement(writer, 6)) << "back with its own acknowledgements";
  EXPECT_FALSE(writer_awaits_acknowledgement(writer, 5));
}

// With two readers the floor is the lower of their bases: an answer of the
// reader above it leaves it, one of the reader holding it raises it to the
// other's base at most, and either going back lowers it.
TEST_F(Send, AcknowledgementFloorIsTheSlowestOfTwoReaders) {
  constexpr uint32_t OTHER_ID = 0x00000207;
  DataReaderProxy *first = match();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(match_other(OTHER_ID), nullptr);
  for (int i = 0; i < 12; ++i) put(16);
  struct Step {
    uint32_t reader;
    int64_t base;
    int64_t floor;  // the first sequence number a reader still owes
  };
  const Step steps[] = {
      {READER_ID, 5, 1},   // the other reader still owes everything
      {OTHER_ID, 7, 5},    // the floor's holder answers: up to the first reader
      {READER_ID, 9, 7},   // and now the other one holds it
      {READER_ID, 11, 7},  // the reader above the floor answers: no change
      {OTHER_ID, 12, 11},  // the holder passes the other one
      {READER_ID, 3, 3},   // a reader above it going back lowers it
      {OTHER_ID, 12, 3},   // a repeated answer of the reader above it
  };
  uint32_t count = 0;
  for (const Step &step : steps) {
    answer(step.reader, step.base, ++count);
    EXPECT_FALSE(writer_awaits_acknowledgement(writer, uint64_t(step.floor - 1))) << step.reader << " " << step.base;
    EXPECT_TRUE(writer_awaits_acknowledgement(writer, uint64_t(step.floor))) << step.reader << " " << step.base;
  }
  ASSERT_TRUE(DataWriter_remove_datareader_proxy(writer, first));
  EXPECT_FALSE(writer_awaits_acknowledgement(writer, 11)) << "only the other reader is left";
  EXPECT_TRUE(writer_awaits_acknowledgement(writer, 12));
  ASSERT_TRUE(DataWriter_add_datareader_proxy(writer, first));
}

// A pure acknowledgement asks for a vacuum only when the floor passed what
// the last vacuum released: the answers of a reader above the floor leave
// the history (and the publisher's thread) alone.
TEST_F(Send, VacuumOnlyForAnswersThatMoveTheFloor) {
  constexpr uint32_t OTHER_ID = 0x00000207;
  ASSERT_NE(match(), nullptr);
  ASSERT_NE(match_other(OTHER_ID), nullptr);
  for (int i = 0; i < 12; ++i) put(16);
  uint32_t count = 0;
  // The history's first position: the highest one released.
  auto released = [&] {
    uint64_t first = 0, last = 0;
    Buffer_seq(writer->history, &first, &last);
    return first;
  };
  auto released_reaches = [&](uint64_t position) {
    for (int i = 0; i < 5000 && released() < position; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return released() == position;
  };
  answer(READER_ID, 5, ++count);
  EXPECT_FALSE(writer_vacuum_would_release(writer)) << "the other reader still owes everything";
  answer(OTHER_ID, 7, ++count);
  ASSERT_TRUE(released_reaches(4));
  answer(OTHER_ID, 9, ++count);
  EXPECT_FALSE(writer_vacuum_would_release(writer)) << "an answer above the floor";
  answer(READER_ID, 5, ++count);
  EXPECT_FALSE(writer_vacuum_would_release(writer)) << "a repeated base";
  answer(READER_ID, 10, ++count);
  ASSERT_TRUE(released_reaches(8));
  EXPECT_EQ(released(), 8u);
}

TEST_F(Send, NewReaderGetsAHeartbeatAtOnce) {
  info = DataReaderInfo_create(&remote(), READER_ID);
  ASSERT_NE(info, nullptr);
  info->qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  ASSERT_NE(DataReaderProxy_create(info, writer, 0), nullptr);
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return !r.empty(); }));
  const Data *hb = peer.records.front();
  ASSERT_EQ(hb->kind, RTPS_KIND_HEARTBEAT);
  EXPECT_EQ(hb->heartbeat.first_sn, 1);
  EXPECT_EQ(hb->heartbeat.last_sn, 0);
}

TEST_F(Send, OneMebibyteArrivesInFragmentsThatReassembleExactly) {
  ASSERT_NE(match(), nullptr);
  const size_t size = size_t(1) << 20;
  put(size);
  std::vector<uint8_t> expected(size);
  {
    Data *entry = nullptr;
    ASSERT_EQ(Buffer_read_by_seq(writer->history, &entry, 1, 1, 1), 1u);
    std::memcpy(expected.data(), Data_get_serialized_data(entry), size);
    Data_free(entry);
  }
  drain();
  std::vector<uint8_t> got(size);
  std::vector<bool> have;
  size_t received = 0;
  ASSERT_TRUE(peer.receive_until([&](const std::vector<Data *> &r) {
    for (; received < r.size(); ++received) {
      Data *d = r[received];
      if (d->kind != RTPS_KIND_DATA_FRAG) continue;
      const uint32_t fs = d->sample.fragment_size;
      const uint32_t n = (d->sample.sample_size + fs - 1) / fs;
      if (have.empty()) have.assign(n, false);
      const uint32_t k = d->sample.fragment_starting_num;
      if (k < 1 || k > n || d->sample.sample_size != size) continue;
      const uint64_t offset = uint64_t(k - 1) * fs;
      const uint64_t length = DataSample_fragment_bytes(d->sample);
      if (length != Data_get_serialized_size(d)) continue;
      std::memcpy(got.data() + offset, Data_get_serialized_data(d), length);
      have[k - 1] = true;
    }
    return !have.empty() && std::find(have.begin(), have.end(), false) == have.end();
  }));
  EXPECT_TRUE(got == expected);
}

// A write that finds the history full must not wait for the periodic
// heartbeat (disabled here) for the acknowledgement that makes room: the
// heartbeats sent with the samples may all have been lost, so it asks the
// reader again, and the answer lets the write through.
TEST_F(Send, WriteBlockedOnFullHistoryAsksTheReaderToAnswer) {
  dds_DataWriter *bounded = bounded_writer(2);
  ASSERT_NE(bounded, nullptr);
  int32_t value = 7;
  peer.clear();  // lost on the way: the reader never answers these

  dds_ReturnCode_t blocked = dds_RETCODE_ERROR;
  std::thread third([&] { blocked = dds_DataWriter_write(bounded, &value, dds_HANDLE_NIL); });
  const bool asked = peer.receive_until([](const std::vector<Data *> &r) {
    for (const Data *d : r)
      if (d->kind == RTPS_KIND_HEARTBEAT && d->heartbeat.last_sn == 2 && d->heartbeat.final == 0) return true;
    return false;
  });
  // The reader has both samples: its answer frees the window either way.
  Data *ack = acknack(3, 0, {}, 1, true);
  ack->writer_id = bounded->entity_id;
  DataWriter_on_acknack(bounded, ack);
  third.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(blocked, dds_RETCODE_OK);

  DataReaderInfo_delete(bounded_info);
  bounded_info = nullptr;
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, bounded), dds_RETCODE_OK);
}

// A durable writer keeps what its readers acknowledged, for readers that
// join later, yet an acknowledgement opens its pace window as it does a
// volatile writer's. Without that a durable KEEP_ALL stream waited the whole
// blocking time (100 ms by default) at every window of 512 samples.
TEST_F(Send, ADurableWriterKeepsAcknowledgedSamplesButItsPaceWindowOpens) {
  dds_DataWriter *durable = bounded_writer(16, dds_TRANSIENT_LOCAL_DURABILITY_QOS);
  ASSERT_NE(durable, nullptr);
  int32_t value = 7;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(dds_DataWriter_write(durable, &value, dds_HANDLE_NIL), dds_RETCODE_OK);
  uint64_t stalled = 0;
  EXPECT_FALSE(Buffer_pace(durable->history, 3, 0, &stalled)) << "six out, none acknowledged";
  Data *ack = acknack(5, 0, {}, 1, true);
  ack->writer_id = durable->entity_id;
  DataWriter_on_acknack(durable, ack);
  EXPECT_TRUE(Buffer_pace(durable->history, 3, 0, &stalled)) << "1..4 acknowledged, two out";
  Data *kept[8] = {};
  const uint32_t held = Buffer_read_by_seq(durable->history, kept, 8, 1, 6);
  EXPECT_EQ(held, 6u) << "a durable writer keeps acknowledged samples";
  Data_free_batch(kept, held);

  DataReaderInfo_delete(bounded_info);
  bounded_info = nullptr;
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, durable), dds_RETCODE_OK);
}

// A write blocked on a full history asks the reader for an answer while
// samples it holds still wait for the publisher's drain (held back here):
// that request announces only what the reader was sent. Announcing the
// waiting samples made the reader ask for them as lost, and the drain and
// the repair then sent them twice, a doubled burst that overran the
// reader's socket buffer at the start of every large-sample stream.
TEST_F(Send, AWriteWaitingForRoomAnnouncesOnlyWhatWasSent) {
  dds_DataWriter *bounded = bounded_writer(4);
  ASSERT_NE(bounded, nullptr);
  int32_t value = 7;
  peer.clear();

  // 3 and 4 go to the drain, which waits; 5 finds the history full.
  std::unique_lock<std::recursive_mutex> hold(bounded->drain_mutex);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(dds_DataWriter_write(bounded, &value, dds_HANDLE_NIL), dds_RETCODE_OK);
  dds_ReturnCode_t blocked = dds_RETCODE_ERROR;
  std::thread fifth([&] { blocked = dds_DataWriter_write(bounded, &value, dds_HANDLE_NIL); });
  const bool asked = peer.receive_until([](const std::vector<Data *> &r) {
    for (const Data *d : r)
      if (d->kind == RTPS_KIND_HEARTBEAT && d->heartbeat.final == 0) return true;
    return false;
  });
  hold.unlock();
  // The reader has 1 and 2: its answer makes room for the fifth (the
  // publisher's engine releases them once the drain is through).
  Data *ack = acknack(3, 0, {}, 1, true);
  ack->writer_id = bounded->entity_id;
  DataWriter_on_acknack(bounded, ack);
  fifth.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(blocked, dds_RETCODE_OK);
  ASSERT_TRUE(peer.receive_until([](const std::vector<Data *> &r) { return heartbeat_after(r, 5) != nullptr; }));
  for (int64_t s = 3; s <= 5; ++s) EXPECT_TRUE(has_data(peer.records, s)) << s;
  const Data *early = announces_unsent(peer.records, 2);
  EXPECT_EQ(early, nullptr) << "a heartbeat announced " << early->heartbeat.last_sn << " before it was sent";

  DataReaderInfo_delete(bounded_info);
  bounded_info = nullptr;
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, bounded), dds_RETCODE_OK);
}

}  // namespace
