// Writer instance table: handles, limits, dispose and unregister, the purge
// of withdrawn and acknowledged instances, and the deadline check.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "instance.h"

namespace korvo::test {
namespace {

// Destroying through the smart pointer also covers a failed ASSERT, which returns from the test
// early and would skip a destroy call at its end.
struct TableDeleter {
  void operator()(InstanceDriver *d) const { InstanceDriver_destroy(d); }
};
using TablePtr = std::unique_ptr<InstanceDriver, TableDeleter>;

// Only the instance limit and keyed vary between tests; the other two limits stay at -1. With
// keyed false the table is tested without any registration, using handle 0.
TablePtr make_table(int32_t max_instances, bool keyed = true) {
  const dds_ResourceLimitsQosPolicy limits{-1, max_instances, -1};
  const dds_HistoryQosPolicy history{dds_KEEP_LAST_HISTORY_QOS, 1};
  const dds_DestinationOrderQosPolicy order{dds_BY_RECEPTION_TIMESTAMP_DESTINATIONORDER_QOS};
  const dds_ReliabilityQosPolicy reliability{dds_RELIABLE_RELIABILITY_QOS, {0, 100000000}};
  return TablePtr(InstanceDriver_memory(&limits, &history, &order, &reliability, keyed, false));
}

// The number goes into the last of 16 bytes and the rest stay zero, so different numbers give
// different keys. Callers pass Key(n).bytes straight into a call: the temporary lives until that
// full expression ends, so the pointer must not be kept.
struct Key {
  uint8_t bytes[16] = {};
  explicit Key(uint8_t n) { bytes[15] = n; }
};

// Made-up addresses that serve only to tell two writers apart. No Buffer lives there, so a table
// call that read through one of them would break these tests.
Buffer *const kWriter = reinterpret_cast<Buffer *>(0x1000);
Buffer *const kOtherWriter = reinterpret_cast<Buffer *>(0x2000);

// Registers key n and settles who owns the key sample: after a successful call it stays with the
// table, after a refusal (handle 0) it is still the caller's and is freed here.
uint64_t reg(InstanceDriver *d, uint8_t n, Buffer *b = kWriter) {
  Data *key_sample = Data_alloc();
  const uint64_t h = InstanceDriver_register(d, Key(n).bytes, b, key_sample);
  if (h == 0) Data_free(key_sample);
  return h;
}

// Reads the map directly, so it must hold the table's own mutex while it does. An unknown handle
// gives 0.
uint32_t state_of(InstanceDriver *d, uint64_t h) {
  std::lock_guard<std::recursive_mutex> lock(d->mutex);
  auto it = d->by_handle.find(h);
  return it == d->by_handle.end() ? 0 : it->second->instance_state;
}

TEST(InstanceTable, HandlesCountFromOneHundred) {
  TablePtr d = make_table(-1);
  EXPECT_EQ(reg(d.get(), 1), 100u);
  EXPECT_EQ(reg(d.get(), 2), 101u);
  EXPECT_EQ(reg(d.get(), 3), 102u);
  EXPECT_EQ(reg(d.get(), 2), 0u);  // a known key is not registered twice
  EXPECT_EQ(InstanceDriver_get_handle_by_keyhash(d.get(), Key(2).bytes), 101u);
  EXPECT_EQ(InstanceDriver_get_handle_by_handle(d.get(), 102), 102u);
  EXPECT_EQ(InstanceDriver_get_handle_by_handle(d.get(), 103), 0u);
  // Passing 0 starts the walk and a result of 0 ends it, so a loop can feed each result back in:
  // 0, 100, 101, 102, 0.
  EXPECT_EQ(InstanceDriver_get_next_handle(d.get(), 0), 100u);
  EXPECT_EQ(InstanceDriver_get_next_handle(d.get(), 100), 101u);
  EXPECT_EQ(InstanceDriver_get_next_handle(d.get(), 102), 0u);
  uint8_t key[16] = {};
  ASSERT_TRUE(InstanceDriver_copy_keyhash(d.get(), 101, key));
  EXPECT_EQ(key[15], 2);
  EXPECT_NE(InstanceDriver_get_data_by_handle(d.get(), 100), nullptr);
  EXPECT_EQ(InstanceDriver_get_data_by_handle(d.get(), 7), nullptr);
}

TEST(InstanceTable, LimitsCountLiveInstances) {
  TablePtr d = make_table(2);
  EXPECT_EQ(d->max_samples, 65536u);  // negative limits stand for 65536
  const uint64_t a = reg(d.get(), 1);
  ASSERT_NE(reg(d.get(), 2), 0u);
  EXPECT_EQ(reg(d.get(), 3), 0u);
  // Ties sample 5 to the first instance. The purges below depend on it: acknowledging up to 4
  // leaves the instance in place, acknowledging up to 5 frees it.
  InstanceDriver_note_sample(InstanceDriver_entry(d.get(), a), 5);
  ASSERT_EQ(InstanceDriver_unregister_by_handle(d.get(), a, kWriter), 0);
  // Withdrawn but not yet acknowledged: it still takes its place.
  EXPECT_EQ(InstanceDriver_purge_acked(d.get(), 4), 0u);
  EXPECT_EQ(reg(d.get(), 3), 0u);
  EXPECT_EQ(InstanceDriver_purge_acked(d.get(), 5), 1u);
  EXPECT_FALSE(InstanceDriver_has(d.get(), Key(1).bytes));
  EXPECT_EQ(reg(d.get(), 3), 102u);  // a refused registration takes no handle
}

// One row per lifecycle: the calls made and the state and purge that follow.
enum class Call { DISPOSE, UNREGISTER, WRITE, WRITE_OTHER, UNREGISTER_OTHER };
struct LifeCase {
  const char *name;
  // For the two write calls, 1 means that the update returned the handle of the registered
  // instance.
  std::vector<std::pair<Call, int>> calls;  // call and its expected result (1/0 for dispose, 0/-1 unregister)
  uint32_t state;
  bool purged_when_acked;
};

// The rows show that purging depends on writers, not on disposal: a disposed instance stays while
// its writer is registered, and goes once the last writer has withdrawn. Unregistering a disposed
// instance leaves its state disposed.
const LifeCase kLives[] = {
    {"dispose_twice_false_second_time",
     {{Call::DISPOSE, 1}, {Call::DISPOSE, 0}},
     DATA_INSTANCE_NOT_ALIVE_DISPOSED,
     false},
    {"unregister_alive", {{Call::UNREGISTER, 0}}, DATA_INSTANCE_NOT_ALIVE_NO_WRITERS, true},
    {"unregister_disposed_allowed",
     {{Call::DISPOSE, 1}, {Call::UNREGISTER, 0}},
     DATA_INSTANCE_NOT_ALIVE_DISPOSED,
     true},
    {"unregister_twice_refused",
     {{Call::UNREGISTER, 0}, {Call::UNREGISTER, -1}},
     DATA_INSTANCE_NOT_ALIVE_NO_WRITERS,
     true},
    {"write_after_unregister_revives", {{Call::UNREGISTER, 0}, {Call::WRITE, 1}}, DATA_INSTANCE_ALIVE, false},
    {"write_after_dispose_revives", {{Call::DISPOSE, 1}, {Call::WRITE, 1}}, DATA_INSTANCE_ALIVE, false},
    {"other_writer_keeps_it_registered", {{Call::WRITE_OTHER, 1}, {Call::UNREGISTER, 0}}, DATA_INSTANCE_ALIVE, false},
    {"last_of_two_writers_withdraws",
     {{Call::WRITE_OTHER, 1}, {Call::UNREGISTER, 0}, {Call::UNREGISTER_OTHER, 0}},
     DATA_INSTANCE_NOT_ALIVE_NO_WRITERS,
     true},
};

class InstanceLives : public ::testing::TestWithParam<LifeCase> {};

// Each row runs on a new table holding one instance, registered by kWriter.
TEST_P(InstanceLives, StateAndPurge) {
  const LifeCase &c = GetParam();
  TablePtr d = make_table(-1);
  const uint64_t h = reg(d.get(), 9);
  ASSERT_EQ(h, 100u);
  for (size_t i = 0; i < c.calls.size(); ++i) {
    int got = 0;
    switch (c.calls[i].first) {
      case Call::DISPOSE:
        got = InstanceDriver_dispose_by_handle(d.get(), h);
        break;
      case Call::UNREGISTER:
        got = InstanceDriver_unregister_by_handle(d.get(), h, kWriter);
        break;
      case Call::UNREGISTER_OTHER:
        got = InstanceDriver_unregister_by_handle(d.get(), h, kOtherWriter);
        break;
      case Call::WRITE:
        got = InstanceDriver_update(d.get(), Key(9).bytes, kWriter) == h;
        break;
      case Call::WRITE_OTHER:
        got = InstanceDriver_update(d.get(), Key(9).bytes, kOtherWriter) == h;
        break;
    }
    EXPECT_EQ(got, c.calls[i].second) << "call " << i;
  }
  // The state has to be read before the purge, which may erase the entry and make state_of return
  // 0.
  EXPECT_EQ(state_of(d.get(), h), c.state);
  // UINT64_MAX acknowledges every possible sample, so only the lifecycle decides whether the
  // instance goes.
  EXPECT_EQ(InstanceDriver_purge_acked(d.get(), UINT64_MAX), c.purged_when_acked ? 1u : 0u);
  EXPECT_EQ(InstanceDriver_count(d.get()), c.purged_when_acked ? 0u : 1u);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(History, InstanceLives, ::testing::ValuesIn(kLives),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(InstanceTable, UnknownHandlesAnswerNothing) {
  TablePtr d = make_table(-1);
  EXPECT_FALSE(InstanceDriver_dispose_by_handle(d.get(), 100));
  EXPECT_FALSE(InstanceDriver_dispose_by_keyhash(d.get(), Key(1).bytes));
  EXPECT_EQ(InstanceDriver_unregister_by_handle(d.get(), 100, kWriter), -1);
  EXPECT_EQ(InstanceDriver_unregister_by_keyhash(d.get(), Key(1).bytes, kWriter), -1);
  // An update does not create an instance; the key has to be registered first.
  EXPECT_EQ(InstanceDriver_update(d.get(), Key(1).bytes, kWriter), 0u);
  InstanceDriver_purge_by_handle(d.get(), 100);
}

// Purging by handle needs no acknowledgement and no unregister: the disposed instance goes though
// its writer never withdrew, while the one still alive is left alone.
TEST(InstanceTable, PurgeByHandleKeepsAliveInstances) {
  TablePtr d = make_table(-1);
  const uint64_t a = reg(d.get(), 1);
  const uint64_t b = reg(d.get(), 2);
  ASSERT_TRUE(InstanceDriver_dispose_by_handle(d.get(), b));
  InstanceDriver_purge_by_handle(d.get(), a);
  InstanceDriver_purge_by_handle(d.get(), b);
  EXPECT_EQ(InstanceDriver_get_handle_by_handle(d.get(), a), a);
  EXPECT_EQ(InstanceDriver_get_handle_by_handle(d.get(), b), 0u);
}

// Withdrawing changes the state but does not remove the entry, so handle 100 can still be looked
// up afterwards.
TEST(InstanceTable, UnregisterByBufferWithdrawsItsInstances) {
  TablePtr d = make_table(-1);
  reg(d.get(), 1);
  reg(d.get(), 2, kOtherWriter);
  InstanceDriver_unregister_by_buffer(d.get(), kWriter);
  EXPECT_EQ(state_of(d.get(), 100), DATA_INSTANCE_NOT_ALIVE_NO_WRITERS);
  EXPECT_EQ(state_of(d.get(), 101), DATA_INSTANCE_ALIVE);
}

constexpr uint64_t kPeriod = 1000;

// The callback gets its target as an untyped pointer, so arg must point to a vector of uint64_t;
// the compiler cannot check this.
void record(uint64_t handle, void *arg) {
  static_cast<std::vector<uint64_t> *>(arg)->push_back(handle);
}

// With no instance there is no next deadline, and the check returns 0.
TEST(InstanceDeadline, EmptyKeyedTableCallsNothing) {
  TablePtr d = make_table(-1);
  std::vector<uint64_t> missed;
  EXPECT_EQ(InstanceDriver_check_deadline_at(d.get(), 50000, kPeriod, record, &missed), 0u);
  EXPECT_TRUE(missed.empty());
}

// The result is the earliest next due time over all instances. At 12500 the late one is due at
// 10000 + 3 * 1000 = 13000 and the fresh one at 12400 + 1000 = 13400, so 13000 is returned.
TEST(InstanceDeadline, MissedPeriodsCallOnceAndRearm) {
  TablePtr d = make_table(-1);
  const uint64_t late = reg(d.get(), 1);
  const uint64_t fresh = reg(d.get(), 2);
  InstanceDriver_update_last_pushed_time_at(d.get(), late, 10000);
  InstanceDriver_update_last_pushed_time_at(d.get(), fresh, 12400);
  std::vector<uint64_t> missed;
  // 2.5 periods after the late write: one call, next due 3 periods after it.
  EXPECT_EQ(InstanceDriver_check_deadline_at(d.get(), 12500, kPeriod, record, &missed), 13000u);
  EXPECT_EQ(missed, std::vector<uint64_t>{late});
  // A write time after now counts as now; a zero period checks nothing.
  InstanceDriver_update_last_pushed_time_at(d.get(), late, 20000);
  missed.clear();
  // The late write counts as made at 12500 and is due at 13500, so the fresh instance's 13400 is
  // now the earliest.
  EXPECT_EQ(InstanceDriver_check_deadline_at(d.get(), 12500, kPeriod, record, &missed), 13400u);
  EXPECT_TRUE(missed.empty());
  EXPECT_EQ(InstanceDriver_check_deadline_at(d.get(), 12500, 0, record, &missed), 0u);
}

// Nothing is registered here: handle 0 stands for the table as a whole, both when the write time
// is set and in the callback.
TEST(InstanceDeadline, KeylessUsesTheTableClock) {
  TablePtr d = make_table(-1, false);
  std::vector<uint64_t> missed;
  InstanceDriver_update_last_pushed_time_at(d.get(), 0, 10000);
  EXPECT_EQ(InstanceDriver_check_deadline_at(d.get(), 12500, kPeriod, record, &missed), 13000u);
  EXPECT_EQ(missed, std::vector<uint64_t>{0});
}

TEST(InstanceDump, ListsInstances) {
  TablePtr d = make_table(-1);
  reg(d.get(), 0xab);
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  InstanceDriver_dump(d.get(), "w", f);
  // The stream has to be closed before text and size are read, since they are only brought up to
  // date by a flush or close. The buffer then belongs to the caller, who copies it and frees it.
  std::fclose(f);
  const std::string dump(text, size);
  std::free(text);
  // The handle is printed in decimal, padded to eight digits, and the key as 32 hex digits, with
  // 0xab in the last byte.
  EXPECT_NE(dump.find("00000100 | 000000000000000000000000000000ab | ( INSTANCE )"), std::string::npos) << dump;
}

}  // namespace
}  // namespace korvo::test
