// The instance table's sample store on its own: pushes under the history
// and resource limits, pull with its state filters and marks, buffers that
// attach, withdraw and detach, the headroom they have, and exclusive
// ownership by strength, liveliness and writer GUID.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "buffer.h"
#include "instance.h"

namespace korvo::test {
namespace {

struct TableDeleter {
  void operator()(InstanceDriver *d) const { InstanceDriver_destroy(d); }
};
using TablePtr = std::unique_ptr<InstanceDriver, TableDeleter>;
struct BufferDeleter {
  void operator()(Buffer *b) const { Buffer_delete(b); }
};
using BufferPtr = std::unique_ptr<Buffer, BufferDeleter>;

struct Shape {
  bool keyed = true;
  dds_HistoryQosPolicyKind history = dds_KEEP_LAST_HISTORY_QOS;
  int32_t depth = 1;
  int32_t max_samples = -1;
  int32_t max_per_instance = -1;
  bool storable = true;
  bool exclusive = false;
  dds_Duration_t separation = {0, 0};
};

TablePtr make_store(const Shape &s) {
  const dds_ResourceLimitsQosPolicy limits{s.max_samples, -1, s.max_per_instance};
  const dds_HistoryQosPolicy history{s.history, s.depth};
  const dds_DestinationOrderQosPolicy order{dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS};
  const dds_ReliabilityQosPolicy reliability{dds_RELIABLE_RELIABILITY_QOS, {0, 100000000}};
  return TablePtr(
      InstanceDriver_memory(&limits, &history, &order, &reliability, s.keyed, s.exclusive, s.storable, &s.separation));
}

// A sample of `key` numbered seq, stamped `stamp` (its order in the store).
Data *sample(uint8_t key, uint64_t seq, uint64_t stamp) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  d->sample.sequence_number = static_cast<rtps_SequenceNumber>(seq);
  d->sample.key_hash[15] = key;
  d->source_timestamp = stamp;
  Data_alloc_serialized(d, 8);
  return d;
}

bool push(InstanceDriver *d, uint8_t key, uint64_t seq, Buffer *from = nullptr) {
  Data *s = sample(key, seq, seq * 1000);
  if (InstanceDriver_init_state_and_push(d, from, s)) return true;
  Data_free(s);
  return false;
}

// What a pull hands out, as sequence numbers; the counts are given back.
std::vector<uint64_t> pull(InstanceDriver *d, uint64_t h, bool take, bool quiet = false,
                           uint32_t sample_state = INSTANCE_ANY_STATE, uint32_t view_state = INSTANCE_ANY_STATE,
                           uint32_t instance_state = INSTANCE_ANY_STATE, std::vector<Data *> *kept = nullptr) {
  Data *out[64];
  const uint32_t n = InstanceDriver_pull(d, h, out, 64, sample_state, view_state, instance_state, take, quiet);
  std::vector<uint64_t> seqs;
  for (uint32_t i = 0; i < n; ++i) {
    seqs.push_back(uint64_t(out[i]->sample.sequence_number));
    if (kept != nullptr)
      kept->push_back(out[i]);
    else
      Data_free(out[i]);
  }
  return seqs;
}

uint64_t handle_of(InstanceDriver *d, uint8_t key) {
  uint8_t bytes[16] = {};
  bytes[15] = key;
  return InstanceDriver_get_handle_by_keyhash(d, bytes);
}

// ---- Pushes under the limits ---------------------------------------------------

struct PushCase {
  const char *name;
  Shape shape;
  std::vector<uint8_t> keys;   // one push each, numbered from 1
  std::vector<bool> accepted;  // per push
  std::vector<uint64_t> held;  // what the table holds after, oldest first
};

Shape keep_last(int32_t depth, int32_t max_samples = -1) {
  Shape s;
  s.depth = depth;
  s.max_samples = max_samples;
  return s;
}
Shape keep_all(int32_t max_per_instance, int32_t max_samples = -1) {
  Shape s;
  s.history = dds_KEEP_ALL_HISTORY_QOS;
  s.max_per_instance = max_per_instance;
  s.max_samples = max_samples;
  return s;
}
Shape keyless(Shape s) {
  s.keyed = false;
  return s;
}
Shape not_storable() {
  Shape s;
  s.storable = false;
  return s;
}

const PushCase kPushes[] = {
    {"keep_last_drops_the_instance_oldest", keep_last(2), {1, 1, 1, 2}, {true, true, true, true}, {2, 3, 4}},
    {"keep_all_refuses_a_full_instance", keep_all(2), {1, 1, 1, 2}, {true, true, false, true}, {1, 2, 4}},
    {"keep_last_drops_the_table_oldest", keep_last(10, 3), {1, 2, 3, 4}, {true, true, true, true}, {2, 3, 4}},
    {"keep_all_refuses_a_full_table", keep_all(10, 3), {1, 2, 3, 4}, {true, true, true, false}, {1, 2, 3}},
    {"keyless_has_only_the_table_limit", keyless(keep_last(1, 3)), {1, 2, 3, 4}, {true, true, true, true}, {2, 3, 4}},
    {"a_table_without_store_takes_nothing", not_storable(), {1}, {false}, {}},
};

class StorePush : public ::testing::TestWithParam<PushCase> {};

TEST_P(StorePush, LimitsDecide) {
  const PushCase &c = GetParam();
  TablePtr d = make_store(c.shape);
  ASSERT_NE(d, nullptr);
  for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(push(d.get(), c.keys[i], i + 1), c.accepted[i]) << "push " << i;
  EXPECT_EQ(pull(d.get(), 0, false, true), c.held);
  EXPECT_EQ(InstanceDriver_stored(d.get()), c.held.size());
}

INSTANTIATE_TEST_SUITE_P(History, StorePush, ::testing::ValuesIn(kPushes),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Pull ---------------------------------------------------------------------

TEST(StorePull, StatesFilterAndMark) {
  TablePtr d = make_store(keep_last(10));
  ASSERT_TRUE(push(d.get(), 1, 1));
  ASSERT_TRUE(push(d.get(), 2, 2));
  ASSERT_TRUE(push(d.get(), 1, 3));
  const uint64_t one = handle_of(d.get(), 1);
  ASSERT_NE(one, 0u);
  // A new key registers its instance with the sample's clone as key sample.
  EXPECT_NE(InstanceDriver_get_data_by_handle(d.get(), one), nullptr);

  // A quiet read marks nothing.
  EXPECT_EQ(pull(d.get(), one, false, true), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(pull(d.get(), 0, false, true, DATA_SAMPLE_NOT_READ), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(pull(d.get(), 0, false, true, INSTANCE_ANY_STATE, DATA_VIEW_NEW), (std::vector<uint64_t>{1, 2, 3}));

  // A read marks the samples READ and stamps the instance's states: the
  // first hand-out sees the instance NEW, which then turns NOT_NEW.
  std::vector<Data *> read;
  EXPECT_EQ(pull(d.get(), one, false, false, INSTANCE_ANY_STATE, INSTANCE_ANY_STATE, INSTANCE_ANY_STATE, &read),
            (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->sample.sample_state, DATA_SAMPLE_READ);
  EXPECT_EQ(read[0]->sample.view_state, DATA_VIEW_NEW);
  EXPECT_EQ(read[1]->sample.view_state, DATA_VIEW_NOT_NEW);
  EXPECT_EQ(read[0]->sample.instance_state, DATA_INSTANCE_ALIVE);
  EXPECT_EQ(read[0]->sample.sample_rank, 2);
  for (Data *r : read) Data_free(r);
  EXPECT_EQ(pull(d.get(), 0, false, true, DATA_SAMPLE_NOT_READ), std::vector<uint64_t>{2});
  EXPECT_EQ(pull(d.get(), 0, false, true, INSTANCE_ANY_STATE, DATA_VIEW_NEW), std::vector<uint64_t>{2});

  // Instance states filter by the instance; take removes what it hands out.
  ASSERT_TRUE(InstanceDriver_dispose_by_handle(d.get(), one));
  EXPECT_EQ(pull(d.get(), 0, true, false, INSTANCE_ANY_STATE, INSTANCE_ANY_STATE, DATA_INSTANCE_NOT_ALIVE_DISPOSED),
            (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(pull(d.get(), 0, false, true), std::vector<uint64_t>{2});
  EXPECT_TRUE(pull(d.get(), 77, true).empty());  // no such instance

  // Purging the instance frees what it still holds.
  ASSERT_TRUE(push(d.get(), 1, 4));
  ASSERT_TRUE(InstanceDriver_dispose_by_handle(d.get(), one));
  InstanceDriver_purge_by_handle(d.get(), one);
  EXPECT_EQ(pull(d.get(), 0, false, true), std::vector<uint64_t>{2});
}

// ---- Buffers: attach, withdraw, available, detach -------------------------------

BufferPtr make_buffer(uint8_t guid_tail, uint32_t entity_id = 0x102) {
  uint8_t guid[16] = {1, 2, 3};
  guid[11] = guid_tail;
  std::memcpy(guid + 12, &entity_id, 4);
  return BufferPtr(
      Buffer_create(BUFFER_DROP_NEW, BUFFER_ACK_NOT_DROP, BUFFER_GET_HOLE, BufferDriver_memory(512), nullptr, guid));
}

// Enter samples numbered from..to of `key` into the buffer b, stamped by
// their number times `spacing`.
void fill(Buffer *b, uint8_t key, uint64_t from, uint64_t to, uint64_t spacing = 1000) {
  for (uint64_t n = from; n <= to; ++n) {
    Data *s = sample(key, n, n * spacing);
    if (!Buffer_push(b, s, nullptr, nullptr)) Data_free(s);
  }
}

TEST(StoreBuffers, AttachWithdrawAvailableDetach) {
  TablePtr d = make_store(keep_all(3, 8));
  BufferPtr a = make_buffer(1);
  BufferPtr b = make_buffer(2);
  EXPECT_EQ(InstanceDriver_available(d.get(), nullptr), -1);
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), a.get(), 1), 0u);  // not attached
  ASSERT_TRUE(InstanceDriver_attach(d.get(), a.get(), 0));
  ASSERT_TRUE(InstanceDriver_attach(d.get(), b.get(), 0));
  EXPECT_FALSE(InstanceDriver_attach(d.get(), a.get(), 0));
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  // An empty buffer has nothing pending.
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), a.get(), 5), 0u);
  EXPECT_EQ(d->buffers[1].pending_since, UINT64_MAX);

  // Five samples of one key: the instance takes three (KEEP_ALL, 3 per
  // instance), the rest stay pending in the buffer since the withdrawal.
  fill(a.get(), 1, 1, 5);
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), a.get(), 7), 3u);
  EXPECT_EQ(Buffer_held(a.get()), 2u);
  EXPECT_EQ(d->buffers[1].pending_since, 7u);
  EXPECT_EQ(d->longest_pending, 1u);
  // The table still has room, but not the instance a wrote.
  EXPECT_EQ(InstanceDriver_available(d.get(), a.get()), 0);
  EXPECT_EQ(InstanceDriver_available(d.get(), b.get()), 0);  // b wrote no instance yet
  fill(b.get(), 2, 1, 1);
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), b.get(), 9), 1u);
  EXPECT_EQ(d->buffers[2].pending_since, UINT64_MAX);
  EXPECT_EQ(InstanceDriver_available(d.get(), b.get()), 2);
  // Nothing taken this time: the earlier pending time stands.
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), a.get(), 11), 0u);
  EXPECT_EQ(d->buffers[1].pending_since, 7u);

  // Taking makes room; the rest comes over and a is clear.
  EXPECT_EQ(pull(d.get(), handle_of(d.get(), 1), true), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), a.get(), 12), 2u);
  EXPECT_EQ(d->buffers[1].pending_since, UINT64_MAX);
  EXPECT_EQ(d->longest_pending, 0u);

  // Detaching a keeps its samples but forgets where they came from.
  InstanceDriver_detach(d.get(), a.get());
  EXPECT_EQ(d->buffers[1].buffer, nullptr);
  EXPECT_EQ(d->buffers_low, 2u);
  for (const StoredSample *s : d->stored) EXPECT_NE(s->buffer, a.get());
  EXPECT_EQ(InstanceDriver_stored(d.get()), 3u);
  // Its entry is the first free one again.
  ASSERT_TRUE(InstanceDriver_attach(d.get(), a.get(), 0));
  EXPECT_EQ(a->id, 1u);
}

TEST(StoreBuffers, TableGrowsPastEightBuffers) {
  TablePtr d = make_store(keep_last(1));
  std::vector<BufferPtr> buffers;
  for (uint8_t n = 1; n <= 10; ++n) {
    buffers.push_back(make_buffer(n));
    ASSERT_TRUE(InstanceDriver_attach(d.get(), buffers.back().get(), 0));
    EXPECT_EQ(buffers.back()->id, n);
  }
  EXPECT_GE(d->buffers.size(), 11u);
}

TEST(StoreBuffers, MinimumSeparationSkipsCloseSamples) {
  Shape s = keep_last(10);
  s.separation = {0, 5000};  // 5 µs; samples below are stamped 1 µs apart
  TablePtr d = make_store(s);
  BufferPtr a = make_buffer(1);
  ASSERT_TRUE(InstanceDriver_attach(d.get(), a.get(), 0));
  fill(a.get(), 1, 1, 3);
  // The first sample sets the instance's last push (now): the stamps of the
  // next ones lie long before it, so they come too close and are not stored.
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), a.get(), 1), 1u);
  EXPECT_EQ(Buffer_held(a.get()), 0u);
  EXPECT_EQ(pull(d.get(), 0, false, true), std::vector<uint64_t>{1});
}

// ---- Exclusive ownership ---------------------------------------------------------

TEST(StoreOwnership, StrengthLivelinessAndGuidDecide) {
  Shape s = keep_last(10);
  s.exclusive = true;
  TablePtr d = make_store(s);
  BufferPtr low_guid = make_buffer(1);
  BufferPtr high_guid = make_buffer(2);
  BufferPtr stray = make_buffer(3);
  ASSERT_TRUE(InstanceDriver_attach(d.get(), low_guid.get(), 5));
  ASSERT_TRUE(InstanceDriver_attach(d.get(), high_guid.get(), 5));
  // Both write key 1: equal strengths go to the lower GUID.
  fill(high_guid.get(), 1, 1, 1);
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), high_guid.get(), 1), 1u);
  const uint64_t h = handle_of(d.get(), 1);
  EXPECT_EQ(InstanceDriver_owner(d.get(), h), high_guid.get());  // its first writer is offered it
  fill(low_guid.get(), 1, 1, 1);
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), low_guid.get(), 1), 1u);
  EXPECT_EQ(InstanceDriver_owner(d.get(), h), low_guid.get());

  struct Step {
    const char *name;
    Buffer *buffer;
    bool strength;  // else liveliness
    int32_t value;
    Buffer *owner;
  } const steps[] = {
      {"stronger wins", high_guid.get(), true, 9, high_guid.get()},
      {"a writer not alive cannot own", high_guid.get(), false, 0, low_guid.get()},
      {"alive again, stronger again", high_guid.get(), false, 1, high_guid.get()},
      {"weaker loses", high_guid.get(), true, 1, low_guid.get()},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.strength ? InstanceDriver_update_ownership_by_strength(d.get(), step.buffer, step.value)
                              : InstanceDriver_update_ownership_by_liveliness(d.get(), step.buffer, step.value != 0));
    EXPECT_EQ(InstanceDriver_owner(d.get(), h), step.owner);
  }
  // Samples of a writer that does not own the instance are not stored.
  fill(high_guid.get(), 1, 2, 3);
  EXPECT_EQ(InstanceDriver_withdraw(d.get(), high_guid.get(), 2), 0u);
  EXPECT_EQ(Buffer_held(high_guid.get()), 0u);
  // The owner unregistering hands the instance on; detaching does too.
  ASSERT_EQ(InstanceDriver_unregister_by_handle(d.get(), h, low_guid.get()), 0);
  EXPECT_EQ(InstanceDriver_owner(d.get(), h), high_guid.get());
  InstanceDriver_detach(d.get(), high_guid.get());
  EXPECT_EQ(InstanceDriver_owner(d.get(), h), nullptr);
  // A buffer never attached changes nothing.
  EXPECT_FALSE(InstanceDriver_update_ownership_by_strength(d.get(), stray.get(), 1));
  EXPECT_FALSE(InstanceDriver_update_ownership_by_liveliness(d.get(), stray.get(), true));
}

}  // namespace
}  // namespace korvo::test
