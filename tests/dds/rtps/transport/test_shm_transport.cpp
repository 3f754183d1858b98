// Shared-memory transport: records of a writer and of a reader travel through
// a participant's inbox and arrive rebuilt (flag bits, times, prefixes,
// payload references); a full inbox ends a delivery; slots a peer corrupted
// are dropped without overreads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <korvodds/typesupport.h>

#include "dds/rtps/runtime/test_ref_support.h"
#include "rtps_shm.h"

namespace {

constexpr uint64_t kTwoMiB = 2u << 20;

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "/korvo_shmt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Collects what the "shm" thread hands to the participant's callback.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<Data *>> batches;

  static void callback(Data **records, size_t count, void *participant) {
    auto *self = static_cast<Inbox *>(participant);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->batches.emplace_back(records, records + count);
    self->arrived.notify_all();
  }
  // Waits (bounded) until `n` batches have come.
  bool wait_batches(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= n; });
  }
  ~Inbox() {
    for (auto &b : batches)
      for (Data *d : b) Data_free(d);
  }
};

// A participant's shared-memory engine and a remote-participant record
// connected to it, as a sender on the same host holds it.
struct Link {
  Inbox inbox;
  RTPSEngine engine{};
  DomainParticipantProxy remote{};
  bool ok = false;
  Link() {
    const std::string name = unique_name();
    if (!RTPSEngine_SHM_open(&engine, name.c_str(), kTwoMiB, Inbox::callback, &inbox)) return;
    for (int i = 0; i < 12; ++i) remote.guid_prefix[i] = static_cast<uint8_t>(0xA0 + i);
    std::snprintf(remote.pool.shm.name, sizeof remote.pool.shm.name, "%s", name.c_str());
    ok = pktpool_connect(&remote.pool);
  }
  ~Link() {
    pktpool_disconnect(&remote.pool);
    RTPSEngine_SHM_close(&engine);
  }
};

Data *record(uint16_t kind, uint8_t source_fill) {
  Data *d = Data_alloc();
  d->kind = kind;
  d->flags = 0xF0;  // whatever the sender holds is not carried over
  std::memset(d->source_prefix, source_fill, sizeof d->source_prefix);
  std::memset(d->destination_prefix, 0x11, sizeof d->destination_prefix);
  d->writer_id = 0x000102C2;
  d->timestamp = 123456789;
  return d;
}

TEST(ShmTransport, HeartbeatsAndGapShareOneSlot) {
  Link link;
  ASSERT_TRUE(link.ok);
  std::vector<RTPSDeliveryItem> items;
  for (int i = 0; i < 3; ++i) {
    Data *hb = record(RTPS_KIND_HEARTBEAT, 0x01);
    hb->heartbeat.first_sn = 1;
    hb->heartbeat.last_sn = 10 + i;
    hb->heartbeat.final = i == 0 ? 1 : 0;
    hb->heartbeat.liveliness = i == 1 ? 1 : 0;
    items.push_back({&link.remote, hb});
  }
  Data *gap = record(RTPS_KIND_GAP, 0x01);
  gap->gap.gap_start = 4;
  gap->gap.num_bits = 40;
  gap->gap.bitmap[1] = 0xDEADBEEF;
  items.push_back({&link.remote, gap});
  Data *other = record(RTPS_KIND_HEARTBEAT, 0x01);
  items.push_back({nullptr, other});  // another destination: not consumed

  RTPSSendCounters sent{};
  const uint64_t before = rtps_time();
  EXPECT_EQ(rtps_deliver_from_writer_shm(&sent, &link.remote, items.data(), items.size()), 4u);
  EXPECT_EQ(sent.packets, 1u);
  EXPECT_EQ(sent.bytes, 3u * 88 + 120);
  ASSERT_TRUE(link.inbox.wait_batches(1));
  EXPECT_EQ(std::atomic_ref<uint64_t>(link.engine.recv_bytes).load(), 384u);
  const std::vector<Data *> &got = link.inbox.batches[0];
  ASSERT_EQ(got.size(), 4u);
  const uint8_t expected_flags[] = {0x03, 0x05, 0x01, 0x01};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]->kind, items[i].data->kind);
    EXPECT_EQ(got[i]->flags, expected_flags[i]);
    EXPECT_EQ(got[i]->source_timestamp, 123456789u);  // the sender's time
    EXPECT_GE(got[i]->timestamp, before);             // reception time
    EXPECT_EQ(std::memcmp(got[i]->destination_prefix, link.remote.guid_prefix, 12), 0);
    EXPECT_EQ(got[i]->source_prefix[0], 0x01);
    EXPECT_EQ(got[i]->ref_count, 1);
  }
  EXPECT_EQ(got[2]->heartbeat.last_sn, 12);
  EXPECT_EQ(got[3]->gap.gap_start, 4);
  EXPECT_EQ(got[3]->gap.bitmap[1], 0xDEADBEEFu);
  for (auto &item : items) Data_free(item.data);
}

TEST(ShmTransport, AcknowledgementPrefixesAreSwapped) {
  Link link;
  ASSERT_TRUE(link.ok);
  // The reader holds them with the remote writer's prefix (0x22) in bytes 2-13
  // and its own (0x11) in 14-25.
  Data *ack = record(RTPS_KIND_ACKNACK, 0x22);
  ack->acknack.final = 1;
  ack->acknack.bitmap_base = 7;
  Data *nack = record(RTPS_KIND_NACK_FRAG, 0x22);
  nack->nack_frag.writer_sn = 9;
  Data *const records[] = {ack, nack};
  RTPSSendCounters sent{};
  ASSERT_TRUE(rtps_deliver_from_reader_shm(&sent, &link.remote.pool, records, 2));
  EXPECT_EQ(sent.packets, 2u);
  EXPECT_EQ(sent.bytes, 240u);
  ASSERT_TRUE(link.inbox.wait_batches(2));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(link.inbox.batches[i].size(), 1u);
    const Data *d = link.inbox.batches[i][0];
    EXPECT_EQ(d->source_prefix[0], 0x11);  // the reader's participant sent it
    EXPECT_EQ(d->destination_prefix[11], 0x22);
  }
  EXPECT_EQ(link.inbox.batches[0][0]->flags, 0x03);
  EXPECT_EQ(link.inbox.batches[0][0]->acknack.bitmap_base, 7);
  EXPECT_EQ(link.inbox.batches[1][0]->flags, 0x01);
  EXPECT_EQ(link.inbox.batches[1][0]->nack_frag.writer_sn, 9);
  Data_free(ack);
  Data_free(nack);
}

TEST(ShmTransport, SamplesArriveWithTheirOwnPayloadReferences) {
  Link link;
  ASSERT_TRUE(link.ok);
  Data *full = record(RTPS_KIND_DATA, 0x01);
  full->sample.sequence_number = 42;
  const uint8_t qos[] = {0x70, 0x00, 0x04, 0x00, 1, 2, 3, 4, 0x01, 0x00, 0x00, 0x00};
  full->sample.inline_qos = DataRef_create_w_pool(sizeof qos);
  std::memcpy(full->sample.inline_qos->memory, qos, sizeof qos);
  full->sample.inline_qos_length = sizeof qos;
  auto *payload = static_cast<uint8_t *>(Data_alloc_serialized(full, 300));
  for (int i = 0; i < 300; ++i) payload[i] = static_cast<uint8_t>(i);
  full->sample.type_support = reinterpret_cast<dds_TypeSupport *>(0x1234);  // a sender-local pointer

  Data *shared = record(RTPS_KIND_DATA, 0x01);
  shared->sample.shared_slot = 5;
  shared->sample.serialized_size = 100;  // lies in the writer's data-sharing pool

  RTPSDeliveryItem items[] = {{&link.remote, full}, {&link.remote, shared}};
  RTPSSendCounters sent{};
  ASSERT_EQ(rtps_deliver_from_writer_shm(&sent, &link.remote, items, 2), 2u);
  EXPECT_EQ(sent.bytes, (208u + sizeof qos + 300) + 208u);
  ASSERT_TRUE(link.inbox.wait_batches(1));
  const std::vector<Data *> &got = link.inbox.batches[0];
  ASSERT_EQ(got.size(), 2u);
  const Data *a = got[0];
  EXPECT_EQ(a->flags, 0x07);
  EXPECT_EQ(a->sample.sequence_number, 42);
  ASSERT_NE(a->sample.inline_qos, nullptr);
  EXPECT_NE(a->sample.inline_qos, full->sample.inline_qos);
  EXPECT_EQ(std::memcmp(a->sample.inline_qos->memory, qos, sizeof qos), 0);
  ASSERT_TRUE(Data_has_serialized(a));
  EXPECT_EQ(a->sample.serialized_size, 300u);
  EXPECT_EQ(std::memcmp(DataStreamRef_get_object(a->sample.serialized), payload, 300), 0);
  EXPECT_EQ(a->sample.type_support, nullptr);
  const Data *b = got[1];
  EXPECT_EQ(b->flags, 0x05);
  EXPECT_EQ(b->sample.shared_slot, 5);
  EXPECT_EQ(b->sample.serialized, nullptr);
  EXPECT_EQ(b->sample.serialized_size, 100u);
  Data_free(full);
  Data_free(shared);
}

// A writer's DATA that holds only its sample is serialized for the slot; the
// record's once-flag of that serialization means nothing in another process:
// the image carries 0 there and the receiver clears it too.
TEST(ShmTransport, DeserializedSampleTravelsSerializedWithoutTheOnceFlag) {
  korvo::test::LibraryLoggerScope logger_scope;
  Link link;
  ASSERT_TRUE(link.ok);
  dds_TypeSupport *ts = dds_TypeSupport_create("!a{(type=Small,member=1)i(name=v)");
  ASSERT_NE(ts, nullptr);
  Data *only = record(RTPS_KIND_DATA, 0x01);
  only->sample.type_support = ts;
  only->sample.representation = dds_XCDR2_DATA_REPRESENTATION;
  DataStreamRef *sample = DataStreamRef_create(4, nullptr, nullptr);
  const int32_t value = 0x01020304;
  std::memcpy(DataStreamRef_get_object(sample), &value, 4);
  Data_set_deserialized_data(only, sample, 4);

  RTPSDeliveryItem items[] = {{&link.remote, only}};
  RTPSSendCounters sent{};
  ASSERT_EQ(rtps_deliver_from_writer_shm(&sent, &link.remote, items, 1), 1u);
  EXPECT_EQ(only->sample.serialize_state, DATA_SERIALIZE_DONE);
  ASSERT_TRUE(link.inbox.wait_batches(1));
  ASSERT_EQ(link.inbox.batches[0].size(), 1u);
  const Data *a = link.inbox.batches[0][0];
  ASSERT_TRUE(Data_has_serialized(a));
  ASSERT_EQ(a->sample.serialized_size, Data_get_serialized_size(only));
  EXPECT_EQ(std::memcmp(DataStreamRef_get_object(a->sample.serialized), Data_get_serialized_data(only),
                        a->sample.serialized_size),
            0);
  EXPECT_EQ(a->sample.serialize_state, DATA_SERIALIZE_IDLE);

  std::vector<uint8_t> image(rtps_shm_record_length(only));
  ASSERT_EQ(rtps_shm_write_record(image.data(), only, nullptr), image.size());
  EXPECT_EQ(image[offsetof(Data, sample.serialize_state)], 0);
  // An image from a peer that left the flag set: the rebuilt record can still
  // serialize on demand.
  image[offsetof(Data, sample.serialize_state)] = DATA_SERIALIZE_DONE;
  Data *records[1] = {};
  ASSERT_EQ(rtps_shm_read_slot(image.data(), static_cast<uint32_t>(image.size()), records, 1), 1u);
  EXPECT_EQ(records[0]->sample.serialize_state, DATA_SERIALIZE_IDLE);
  Data_free(records[0]);
  Data_free(only);
  dds_TypeSupport_delete(ts);
}

TEST(ShmTransport, FullInboxEndsTheDeliveryAtOnce) {
  Link link;
  ASSERT_TRUE(link.ok);
  // Stop the owner's thread so nothing drains, then take every large slot.
  RTPSEngine_SHM_stop(&link.engine, true);
  std::vector<pktpool_slot *> held;
  while (pktpool_slot *s = pktpool_tx_loan(&link.remote.pool, false, 0)) held.push_back(s);
  EXPECT_EQ(held.size(), 128u);
  Data *hb = record(RTPS_KIND_HEARTBEAT, 0x01);
  RTPSDeliveryItem item{&link.remote, hb};
  RTPSSendCounters sent{};
  EXPECT_EQ(rtps_deliver_from_writer_shm(&sent, &link.remote, &item, 1), 0u);
  EXPECT_EQ(sent.packets, 0u);
  // Small slots are still there for acknowledgements.
  Data *const acks[] = {hb};
  EXPECT_TRUE(rtps_deliver_from_reader_shm(&sent, &link.remote.pool, acks, 1));
  Data_free(hb);
}

TEST(ShmTransport, OversizedRecordIsDroppedNotRetriedForEver) {
  Link link;
  ASSERT_TRUE(link.ok);
  Data *big = record(RTPS_KIND_DATA, 0x01);
  Data_alloc_serialized(big, link.remote.pool.large_slot_size);  // more than a slot holds
  Data *hb = record(RTPS_KIND_HEARTBEAT, 0x01);
  RTPSDeliveryItem items[] = {{&link.remote, big}, {&link.remote, hb}};
  RTPSSendCounters sent{};
  EXPECT_EQ(rtps_deliver_from_writer_shm(&sent, &link.remote, items, 2), 2u);
  EXPECT_EQ(sent.packets, 1u);
  EXPECT_EQ(sent.bytes, 88u);
  Data_free(big);
  Data_free(hb);
}

// The same records from another process: the child is forked before the
// owner's thread exists, then connects by name once told to.
TEST(ShmTransport, RecordsFromAnotherProcess) {
  const std::string name = unique_name();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    DomainParticipantProxy remote{};
    std::memset(remote.guid_prefix, 0xA5, sizeof remote.guid_prefix);
    std::snprintf(remote.pool.shm.name, sizeof remote.pool.shm.name, "%s", name.c_str());
    if (!pktpool_connect(&remote.pool)) _exit(3);
    Data *hb = record(RTPS_KIND_HEARTBEAT, 0x01);
    hb->heartbeat.final = 1;
    Data *sample = record(RTPS_KIND_DATA, 0x01);
    std::memset(Data_alloc_serialized(sample, 1000), 0x6B, 1000);
    RTPSDeliveryItem items[] = {{&remote, hb}, {&remote, sample}};
    RTPSSendCounters sent{};
    if (rtps_deliver_from_writer_shm(&sent, &remote, items, 2) != 2) _exit(4);
    Data *ack = record(RTPS_KIND_ACKNACK, 0x22);
    if (!rtps_deliver_from_reader_shm(&sent, &remote.pool, &ack, 1)) _exit(5);
    _exit(0);
  }
  close(go[0]);
  Inbox inbox;
  RTPSEngine engine{};
  const bool opened = RTPSEngine_SHM_open(&engine, name.c_str(), kTwoMiB, Inbox::callback, &inbox);
  EXPECT_TRUE(opened);
  const char c = 1;
  EXPECT_EQ(write(go[1], &c, 1), 1);
  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (opened) {
    ASSERT_TRUE(inbox.wait_batches(2));
    std::lock_guard<std::mutex> lock(inbox.mutex);
    ASSERT_EQ(inbox.batches[0].size(), 2u);
    EXPECT_EQ(inbox.batches[0][0]->flags, 0x03);
    EXPECT_EQ(inbox.batches[0][0]->destination_prefix[0], 0xA5);
    const Data *sample = inbox.batches[0][1];
    ASSERT_TRUE(Data_has_serialized(sample));
    EXPECT_EQ(static_cast<const uint8_t *>(DataStreamRef_get_object(sample->sample.serialized))[999], 0x6B);
    ASSERT_EQ(inbox.batches[1].size(), 1u);
    EXPECT_EQ(inbox.batches[1][0]->source_prefix[0], 0x11);
  }
  RTPSEngine_SHM_close(&engine);
}

// A record image of `size` zero bytes but its kind, and a field put into it.
std::vector<uint8_t> image(size_t size, uint16_t kind) {
  std::vector<uint8_t> r(size, 0);
  std::memcpy(r.data() + offsetof(Data, kind), &kind, sizeof kind);
  return r;
}
template <typename T>
void put(std::vector<uint8_t> &r, size_t at, T value) {
  std::memcpy(r.data() + at, &value, sizeof value);
}

// Slot bytes and the number of records a read makes of them.
struct SlotCase {
  const char *what;
  std::vector<uint8_t> bytes;
  size_t records;
};

void expect_records(const std::vector<SlotCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so that ASan sees any overread.
    std::vector<uint8_t> exact(c.bytes);
    Data *records[8] = {};
    const size_t n = rtps_shm_read_slot(exact.data(), static_cast<uint32_t>(exact.size()), records, 8);
    EXPECT_EQ(n, c.records);
    for (size_t i = 0; i < n; ++i) Data_free(records[i]);  // no stale pointer is followed
  }
}

// Slot bytes a faulty or hostile peer may leave: each is read up to the last
// whole record and no further.
TEST(ShmTransport, MalformedSlotContentsAreCutAtTheFirstBadRecord) {
  const std::vector<uint8_t> hb = image(88, RTPS_KIND_HEARTBEAT);
  auto sample = [](uint32_t inline_length, uint64_t payload, int64_t shared) {
    std::vector<uint8_t> r = image(208, RTPS_KIND_DATA);
    put(r, 96, inline_length);
    put(r, 104, shared);
    put(r, 144, payload);
    const uint64_t pointer = 0xDEADBEEF00;  // stale sender pointers everywhere
    for (size_t at : {88u, 120u, 136u, 152u, 168u, 176u, 184u}) put(r, at, pointer);
    return r;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<SlotCase> cases = {
      {"empty", {}, 0},
      {"head cut", std::vector<uint8_t>(hb.begin(), hb.begin() + 63), 0},
      {"tail cut", join({hb, std::vector<uint8_t>(hb.begin(), hb.begin() + 87)}), 1},
      {"inline QoS past the end", join({hb, sample(1000, 0, 0)}), 1},
      {"payload past the end", join({sample(0, 5, 0), std::vector<uint8_t>(4, 0)}), 0},
      {"payload length near 2^64", join({sample(8, ~0ull - 4, 0), std::vector<uint8_t>(64, 0)}), 0},
      {"shared sample carries no payload", join({sample(0, ~0ull, 3), hb}), 2},
      {"whole sample", join({sample(4, 8, 0), std::vector<uint8_t>(12, 0x5A), hb}), 2},
  };
  expect_records(cases);
  // Random bytes: whatever comes out is freed cleanly.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(random() % 600);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    if (bytes.size() > 60 && round % 2 == 0) bytes[58] = round % 4 == 0 ? RTPS_KIND_DATA : RTPS_KIND_ACKNACK;
    if (bytes.size() > 60) bytes[59] = 0;
    Data *records[16];
    const size_t n = rtps_shm_read_slot(bytes.data(), static_cast<uint32_t>(bytes.size()), records, 16);
    for (size_t i = 0; i < n; ++i) Data_free(records[i]);
  }
}

// A peer's image may break what every record read from the wire keeps: a
// DATA_FRAG whose fragments lie outside its sample or beyond its bytes ends
// the slot, and a bitmap claiming more bits than the record holds is cut to
// them.
TEST(ShmTransport, PeerRecordsKeepTheInvariantsOfRecordsFromTheWire) {
  auto fragment = [](uint32_t first, uint16_t count, uint32_t size, uint32_t sample_size, uint64_t carried) {
    // Made at its full size at once: the record, then the bytes it carries.
    std::vector<uint8_t> r = image(208 + carried, RTPS_KIND_DATA_FRAG);
    std::fill(r.begin() + 208, r.end(), 0x3C);
    put(r, 144, carried);
    put(r, 192, first);
    put(r, 196, count);
    put(r, 200, size);
    put(r, 204, sample_size);
    return r;
  };
  const std::vector<SlotCase> cases = {
      {"fragments 1-2 of a 250-byte sample", fragment(1, 2, 100, 250, 200), 1},
      {"the short last fragment", fragment(3, 1, 100, 250, 50), 1},
      {"fragment size 0", fragment(1, 1, 0, 250, 100), 0},
      {"fragment number 0", fragment(0, 1, 100, 250, 100), 0},
      {"no fragment in it", fragment(1, 0, 100, 250, 100), 0},
      {"a fragment past the sample", fragment(3, 2, 100, 250, 150), 0},
      {"fewer bytes than its fragments", fragment(1, 2, 100, 250, 199), 0},
      {"an empty sample", fragment(1, 1, 100, 0, 100), 0},
      {"numbers near 2^32", fragment(0xFFFFFFFFu, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu, 16), 0},
  };
  expect_records(cases);

  for (const uint16_t kind : {RTPS_KIND_ACKNACK, RTPS_KIND_NACK_FRAG, RTPS_KIND_GAP}) {
    SCOPED_TRACE(kind);
    std::vector<uint8_t> r = image(120, kind);
    put(r, kind == RTPS_KIND_ACKNACK ? 72 : kind == RTPS_KIND_NACK_FRAG ? 76 : 80, 0xFFFFFFFFu);
    Data *records[1] = {};
    ASSERT_EQ(rtps_shm_read_slot(r.data(), static_cast<uint32_t>(r.size()), records, 1), 1u);
    const uint32_t kept = kind == RTPS_KIND_ACKNACK     ? records[0]->acknack.num_bits
                          : kind == RTPS_KIND_NACK_FRAG ? records[0]->nack_frag.num_bits
                                                        : records[0]->gap.num_bits;
    EXPECT_EQ(kept, 256u);
    Data_free(records[0]);
  }

  // The "opened by the security plug-in" mark is this process's alone.
  std::vector<uint8_t> heartbeat = image(88, RTPS_KIND_HEARTBEAT);
  heartbeat[offsetof(Data, opened)] = 1;
  Data *records[1] = {};
  ASSERT_EQ(rtps_shm_read_slot(heartbeat.data(), static_cast<uint32_t>(heartbeat.size()), records, 1), 1u);
  EXPECT_EQ(records[0]->opened, 0);
  Data_free(records[0]);
}

TEST(ShmTransport, SlotClaimingMoreThanItsCapacityIsDropped) {
  Link link;
  ASSERT_TRUE(link.ok);
  pktpool_slot *bad = pktpool_tx_loan(&link.remote.pool, true, 0);
  ASSERT_NE(bad, nullptr);
  pktpool_slot_set_size(bad, 100000);  // beyond a small slot
  pktpool_tx_return_loan(&link.remote.pool, bad);
  pktpool_slot *empty = pktpool_tx_loan(&link.remote.pool, true, 0);
  pktpool_slot_set_size(empty, 0);
  pktpool_tx_return_loan(&link.remote.pool, empty);
  ASSERT_TRUE(link.inbox.wait_batches(1));  // only the empty slot, with no records
  EXPECT_TRUE(link.inbox.batches[0].empty());
  EXPECT_EQ(std::atomic_ref<uint64_t>(link.engine.recv_packets).load(), 1u);
  EXPECT_EQ(std::atomic_ref<uint64_t>(link.engine.recv_bytes).load(), 0u);
}

}  // namespace

// A peer leaves the owner's ready mutex looking held by a thread that is
// gone (no robust recovery applies) and garbage in the conditions, while the
// owner's "shm" thread polls: closing the engine must still come back. The
// owner runs in a child forked before any thread exists; this process is the
// hostile peer.
TEST(ShmTransport, CloseComesBackWhenAPeerWedgedTheSegmentLocks) {
  const std::string name = unique_name();
  int opened[2], scribbled[2];
  ASSERT_EQ(pipe(opened), 0);
  ASSERT_EQ(pipe(scribbled), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    alarm(60);  // a wedged close dies here instead of hanging the suite
    Inbox inbox;
    RTPSEngine engine{};
    if (!RTPSEngine_SHM_open(&engine, name.c_str(), kTwoMiB, Inbox::callback, &inbox)) _exit(2);
    char c = 1;
    if (write(opened[1], &c, 1) != 1 || read(scribbled[0], &c, 1) != 1) _exit(3);
    RTPSEngine_SHM_close(&engine);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(opened[0], &c, 1), 1);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  arch_shm raw{};
  std::snprintf(raw.name, sizeof raw.name, "%s", name.c_str());
  raw.size = PKTPOOL_LARGE_SLOTS_OFFSET;
  ASSERT_TRUE(arch_shm_connect(&raw));
  auto *b = static_cast<uint8_t *>(raw.addr);
  const int32_t tid = gone;
  std::memcpy(b + 0, &tid, 4);  // glibc's mutex: the lock word, then the owner at 8
  std::memcpy(b + 8, &tid, 4);
  std::memset(b + 40, 0xFF, 48);
  std::memset(b + 136, 0xFF, 48);
  arch_shm_disconnect(&raw);
  ASSERT_EQ(write(scribbled[1], &c, 1), 1);
  int status = 0;
  waitpid(owner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {opened[0], opened[1], scribbled[0], scribbled[1]}) close(fd);
}
