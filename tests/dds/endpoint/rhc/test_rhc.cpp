// The reader history cache: resource limits and their rejection reasons,
// the state masks, instance states from status info, exclusive ownership,
// deadline and autopurge driven by an explicit clock, handles after purge
// and the persistence storage at creation.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rhc_test_support.h"

namespace korvo::test {
namespace {

// Checks a reader history cache through Harness, which plays the reader: samples go in with a
// chosen writer, key, number and status, and pulls, counts and recorded hook calls show what the
// cache made of them. Time stands still until a test advances it, and the armed timers then fire
// at their exact due times, so checks can sit one nanosecond before a deadline. Limits and
// instance state masks run from tables; the other tests script one behaviour each. Stored records
// hold counts on their writers, so the cache has to be finalised before the writers go.
constexpr uint32_t ANY = RHC_ANY_STATE;

// ---- Resource limits ------------------------------------------------------

struct PushStep {
  // Sequence numbers are not listed: the test numbers the pushes from 1, refused ones included.
  int key;
  bool kept;
};

// One limit scenario: the pushes in order, the rejections they should raise in the same order, and
// what is left in the cache at the end.
struct LimitCase {
  const char *name;
  dds_HistoryQosPolicy history;
  // In the order max samples, max instances, max samples per instance; -1 means no limit.
  dds_ResourceLimitsQosPolicy limits;
  std::vector<PushStep> pushes;
  std::vector<std::pair<rhc_rejected_reason, int>> rejections;  // reason, key (0: no instance)
  uint32_t samples_after;
  uint32_t instances_after;
};

void PrintTo(const LimitCase &c, std::ostream *os) {
  *os << c.name;
}

// Each table entry gets a fresh writer and cache, so no counts carry over between cases.
class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, KeepsRefusesAndReports) {
  const LimitCase &c = GetParam();
  dds_DataReaderQos qos = reader_qos();
  qos.history = c.history;
  qos.resource_limits = c.limits;
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.initialised);
  int64_t sn = 0;
  for (const PushStep &p : c.pushes) EXPECT_EQ(h.write(w, p.key, ++sn), p.kept) << "sample " << sn;
  // Asserts the size first, because the loop below indexes `rejected` by the expected list.
  ASSERT_EQ(h.rejected.size(), c.rejections.size());
  for (size_t i = 0; i < c.rejections.size(); ++i) {
    EXPECT_EQ(h.rejected[i].reason, c.rejections[i].first);
    // Key 0 expects no handle: the refused sample's key had no instance, and none was left behind
    // for it. For other keys the handle is looked up after all pushes, when the instance still
    // exists.
    EXPECT_EQ(h.rejected[i].instance, c.rejections[i].second == 0 ? RHC_HANDLE_NIL : h.handle(c.rejections[i].second));
  }
  EXPECT_EQ(rhc_sample_count(&h.cache), c.samples_after);
  EXPECT_EQ(rhc_instance_count(&h.cache), c.instances_after);
}

// The depth of 1 has no effect with KEEP_ALL: the unlimited case keeps two samples of key 1.
const dds_HistoryQosPolicy kKeepAll{dds_KEEP_ALL_HISTORY_QOS, 1};
const dds_HistoryQosPolicy kKeepLast1{dds_KEEP_LAST_HISTORY_QOS, 1};
const dds_HistoryQosPolicy kKeepLast2{dds_KEEP_LAST_HISTORY_QOS, 2};

// In KeepAllPerInstanceLimit the third sample of key 1 is refused at two, while key 2 still gets
// in, leaving 3 samples in 2 instances. In KeepLastSamplesLimitAcrossInstances keys 1 and 2 fill
// the cache and key 3 finds no room, but a second sample of key 1 replaces its own first one and
// is kept with the total still at 2.
INSTANTIATE_TEST_SUITE_P(
    Rhc, Limits,
    ::testing::Values(
        LimitCase{"KeepLast2ReplacesSilently", kKeepLast2, {-1, -1, -1}, {{1, true}, {1, true}, {1, true}}, {}, 2, 1},
        LimitCase{"KeepAllPerInstanceLimit",
                  kKeepAll,
                  {-1, -1, 2},
                  {{1, true}, {1, true}, {1, false}, {2, true}},
                  {{RHC_REJECTED_BY_SAMPLES_PER_INSTANCE_LIMIT, 1}},
                  3,
                  2},
        LimitCase{"KeepAllSamplesLimit",
                  kKeepAll,
                  {3, -1, -1},
                  {{1, true}, {2, true}, {1, true}, {1, false}},
                  {{RHC_REJECTED_BY_SAMPLES_LIMIT, 1}},
                  3,
                  2},
        LimitCase{"InstancesLimitLeavesNoInstanceBehind",
                  kKeepAll,
                  {-1, 1, -1},
                  {{1, true}, {2, false}, {1, true}},
                  {{RHC_REJECTED_BY_INSTANCES_LIMIT, 0}},
                  2,
                  1},
        // KEEP_LAST replaces within an instance but still honours max_samples
        // across instances; the refused key leaves no empty instance.
        LimitCase{"KeepLastSamplesLimitAcrossInstances",
                  kKeepLast1,
                  {2, -1, -1},
                  {{1, true}, {2, true}, {3, false}, {1, true}},
                  {{RHC_REJECTED_BY_SAMPLES_LIMIT, 0}},
                  2,
                  2},
        LimitCase{"UnlimitedKeepsEverything",
                  kKeepAll,
                  {-1, -1, -1},
                  {{1, true}, {1, true}, {2, true}, {3, true}, {3, true}},
                  {},
                  5,
                  3}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// Sample 3 pushes out 1 without a rejection: replacing the oldest is what KEEP_LAST asks for, not
// a lack of room.
TEST(Rhc, KeepLastTwoKeepsTheNewestInOrder) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepLast2;
  TestWriter w(1);
  Harness h(qos);
  for (int64_t sn = 1; sn <= 3; ++sn) ASSERT_TRUE(h.write(w, 7, sn));
  EXPECT_EQ(sns(h.take_all()), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(h.rejected.empty());
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
}

// The push returns true although nothing is stored: the cache has taken the record over, so the
// harness must not free it. No instance is created just to be unregistered.
TEST(Rhc, UnregisterOfAnUnknownInstanceIsConsumed) {
  TestWriter w(1);
  Harness h(reader_qos());
  EXPECT_TRUE(h.write(w, 9, 1, kUnregister));
  EXPECT_EQ(rhc_instance_count(&h.cache), 0u);
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
  EXPECT_EQ(h.handle(9), RHC_HANDLE_NIL);
}

// The separation is measured from the last sample kept, not the last one offered. Sample 4 comes
// 11 ms after sample 1 and passes; measured from the dropped sample 2 it would be 6 ms and fail.
TEST(Rhc, TimeBasedFilterDropsSamplesTooClose) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  qos.time_based_filter.minimum_separation = duration_ns(10 * kMillisecond);
  TestWriter w(1);
  Harness h(qos);
  EXPECT_TRUE(h.write(w, 1, 1));
  h.advance(5 * kMillisecond);
  EXPECT_FALSE(h.write(w, 1, 2));
  EXPECT_TRUE(h.write(w, 2, 3));  // per instance
  h.advance(6 * kMillisecond);
  EXPECT_TRUE(h.write(w, 1, 4));
  // A sample dropped by the filter is not a rejection, so no status is raised.
  EXPECT_TRUE(h.rejected.empty());
  // Pulls go instance by instance, so key 1's samples 1 and 4 come before key 2's sample 3.
  EXPECT_EQ(sns(h.take_all()), (std::vector<int64_t>{1, 4, 3}));
}

// ---- Refusals for room ------------------------------------------------------

TEST(Rhc, OfferTellsARefusalForRoomFromADiscard) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  // Two samples in all, so the third key below meets the total limit, not the per-instance one.
  qos.resource_limits = {2, -1, 2};
  qos.time_based_filter.minimum_separation = duration_ns(10 * kMillisecond);
  TestWriter w(1);
  Harness h(qos);
  EXPECT_EQ(h.offer(w, 1, 1), RHC_OFFER_KEPT);
  // Too close to the last one: discarded as the QoS asks, nothing to retry.
  EXPECT_EQ(h.offer(w, 1, 2), RHC_OFFER_DISCARDED);
  // Well past the separation, so the filter plays no part in the results that follow.
  h.advance(20 * kMillisecond);
  EXPECT_EQ(h.offer(w, 2, 3), RHC_OFFER_KEPT);
  EXPECT_EQ(h.offer(w, 3, 4), RHC_OFFER_NO_ROOM);
  ASSERT_EQ(h.rejected.size(), 1u);
  EXPECT_EQ(h.rejected[0].reason, RHC_REJECTED_BY_SAMPLES_LIMIT);
  // The refused sample's instance was made for it alone and went again.
  EXPECT_EQ(h.handle(3), RHC_HANDLE_NIL);
  // A refusal by itself frees nothing; the hook waits for room to appear.
  EXPECT_EQ(h.rooms, 0);
}

// The cache remembers that it refused for room and calls on_room once when samples leave. The next
// call needs a new refusal, so a take after an accepted offer stays silent.
TEST(Rhc, RoomIsToldOnceAfterARefusal) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  qos.resource_limits = {2, -1, 2};
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  ASSERT_TRUE(h.write(w, 1, 2));
  // Reading makes no room, and taking without a refusal before tells nothing.
  EXPECT_EQ(sns(h.read_all()), (std::vector<int64_t>{1, 2}));
  // Offered twice in a row to show that two refusals still lead to a single on_room call.
  EXPECT_EQ(h.offer(w, 1, 3), RHC_OFFER_NO_ROOM);
  EXPECT_EQ(h.offer(w, 1, 3), RHC_OFFER_NO_ROOM);
  EXPECT_EQ(h.rejected.size(), 2u);  // one count per refusal
  EXPECT_EQ(sns(h.read_all()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(h.rooms, 0);
  // Taking one of the two samples is enough to make room.
  EXPECT_EQ(sns(h.pull(1, RHC_HANDLE_NIL, RHC_ANY_STATE, RHC_ANY_STATE, RHC_ANY_STATE, true)),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(h.rooms, 1);
  EXPECT_EQ(sns(h.take_all()), (std::vector<int64_t>{2}));
  EXPECT_EQ(h.rooms, 1);  // no refusal since the last room
  EXPECT_EQ(h.offer(w, 1, 3), RHC_OFFER_KEPT);
  EXPECT_EQ(sns(h.take_all()), (std::vector<int64_t>{3}));
  EXPECT_EQ(h.rooms, 1);
}

// Room can also come from a purge timer rather than a take. The limit of one instance refuses key
// 2 until key 1, disposed and purged after 1 s, gives up its place.
TEST(Rhc, PurgedInstanceMakesRoomForARefusedOne) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  qos.resource_limits = {-1, 1, -1};
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(kSecond);
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  EXPECT_EQ(h.offer(w, 2, 2), RHC_OFFER_NO_ROOM);
  ASSERT_EQ(h.rejected.size(), 1u);
  EXPECT_EQ(h.rejected[0].reason, RHC_REJECTED_BY_INSTANCES_LIMIT);
  // Accepted at the instance limit because key 1 already has its instance.
  ASSERT_TRUE(h.write(w, 1, 3, kDispose));
  // Disposing marks the instance but keeps its place, so there is no room yet.
  EXPECT_EQ(h.rooms, 0);
  h.advance(2 * kSecond);  // the disposed instance is purged
  EXPECT_EQ(h.rooms, 1);
  EXPECT_EQ(h.offer(w, 2, 2), RHC_OFFER_KEPT);
}

// ---- State masks ----------------------------------------------------------

TEST(Rhc, SampleStateMaskHandsEachSampleOutOnceAsNotRead) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  TestWriter w(1);
  Harness h(qos);
  for (int64_t sn = 1; sn <= 3; ++sn) ASSERT_TRUE(h.write(w, 1, sn));
  EXPECT_TRUE(rhc_has(&h.cache, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, ANY, ANY));

  const auto first = h.read_all(DATA_SAMPLE_NOT_READ);
  ASSERT_EQ(sns(first), (std::vector<int64_t>{1, 2, 3}));
  // A pulled item carries the state from before this pull, so the first read still says not read.
  for (const Pulled &p : first) EXPECT_EQ(p.sample_state, DATA_SAMPLE_NOT_READ);
  EXPECT_TRUE(h.read_all(DATA_SAMPLE_NOT_READ).empty());
  EXPECT_FALSE(rhc_has(&h.cache, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, ANY, ANY));

  const auto again = h.read_all();
  ASSERT_EQ(sns(again), (std::vector<int64_t>{1, 2, 3}));
  for (const Pulled &p : again) EXPECT_EQ(p.sample_state, DATA_SAMPLE_READ);
  // Reading left the samples in the cache; this take by the READ mask is what empties it.
  EXPECT_EQ(sns(h.pull(64, RHC_HANDLE_NIL, DATA_SAMPLE_READ, ANY, ANY, true)), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(rhc_has(&h.cache, RHC_HANDLE_NIL, ANY, ANY, ANY));
}

// The view state belongs to the instance, not to a sample. It is new until the application first
// reads the instance, and becomes new again when a disposed instance gets data.
TEST(Rhc, ViewStateIsNewUntilSeenAndAgainAfterRevival) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  auto p = h.read_all(ANY, DATA_VIEW_NEW);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].view_state, DATA_VIEW_NEW);
  ASSERT_TRUE(h.write(w, 1, 2));
  // Sample 2 is unread, but its instance has been seen, so the NEW mask finds nothing.
  EXPECT_TRUE(h.read_all(ANY, DATA_VIEW_NEW).empty());
  EXPECT_EQ(sns(h.read_all(DATA_SAMPLE_NOT_READ, DATA_VIEW_NOT_NEW)), (std::vector<int64_t>{2}));

  ASSERT_TRUE(h.write(w, 1, 3, kDispose));
  ASSERT_TRUE(h.write(w, 1, 4));  // revives the instance
  p = h.read_all(DATA_SAMPLE_NOT_READ, DATA_VIEW_NEW);
  // The dispose record 3 matches as well, since the revived instance is new as a whole.
  ASSERT_EQ(sns(p), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(p[1].view_state, DATA_VIEW_NEW);
  EXPECT_EQ(p[1].instance_state, DATA_INSTANCE_ALIVE);
}

// `expected` lists sequence numbers from the fixed scene that the test below builds.
struct InstanceMaskCase {
  const char *name;
  uint32_t mask;
  std::vector<int64_t> expected;
};

void PrintTo(const InstanceMaskCase &c, std::ostream *os) {
  *os << c.name;
}

class InstanceMask : public ::testing::TestWithParam<InstanceMaskCase> {};

// Key 1 stays alive (sample 1); key 2 is disposed (samples 2, 3); key 3 loses
// its only writer (samples 4, 5).
TEST_P(InstanceMask, SelectsByInstanceState) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  TestWriter a(1);
  TestWriter b(2);
  Harness h(qos);
  ASSERT_TRUE(h.write(a, 1, 1));
  ASSERT_TRUE(h.write(a, 2, 2));
  // The dispose is stored as a sample of its own, so key 2 ends up with two.
  ASSERT_TRUE(h.write(a, 2, 3, kDispose));
  ASSERT_TRUE(h.write(b, 3, 4));
  ASSERT_TRUE(h.write(b, 3, 5, kUnregister));
  const auto pulled = h.read_all(ANY, ANY, GetParam().mask);
  EXPECT_EQ(sns(pulled), GetParam().expected);
  for (const Pulled &p : pulled) {
    // The state is the instance's at the time of the read: sample 2 was written while key 2 was
    // alive, yet it reports disposed.
    const uint32_t expected_state = p.sn == 1   ? DATA_INSTANCE_ALIVE
                                    : p.sn <= 3 ? DATA_INSTANCE_NOT_ALIVE_DISPOSED
                                                : DATA_INSTANCE_NOT_ALIVE_NO_WRITERS;
    EXPECT_EQ(p.instance_state, expected_state) << p.sn;
    // A dispose or unregister carries no data.
    EXPECT_EQ(p.has_data, p.sn != 3 && p.sn != 5) << p.sn;
  }
}

// The mask 0x6 selects both not-alive states at once, as its expected samples show.
INSTANTIATE_TEST_SUITE_P(Rhc, InstanceMask,
                         ::testing::Values(InstanceMaskCase{"Alive", DATA_INSTANCE_ALIVE, {1}},
                                           InstanceMaskCase{"Disposed", DATA_INSTANCE_NOT_ALIVE_DISPOSED, {2, 3}},
                                           InstanceMaskCase{"NoWriters", DATA_INSTANCE_NOT_ALIVE_NO_WRITERS, {4, 5}},
                                           InstanceMaskCase{"NotAlive", 0x6, {2, 3, 4, 5}},
                                           InstanceMaskCase{"Any", ANY, {1, 2, 3, 4, 5}}),
                         [](const ::testing::TestParamInfo<InstanceMaskCase> &info) {
                           return std::string(info.param.name);
                         });

// A disposal wins over the unregistration that comes with it, and over the
// last writer leaving afterwards: the instance stays disposed.
TEST(Rhc, DisposeAndUnregisterTogetherStaysDisposed) {
  TestWriter a(1);
  TestWriter b(2);
  // KEEP_LAST 1, so element 0 of each read below is the latest record.
  Harness h(reader_qos());
  ASSERT_TRUE(h.write(a, 1, 1));
  ASSERT_TRUE(h.write(b, 1, 2));
  ASSERT_TRUE(h.write(a, 1, 3, kDispose | kUnregister));
  EXPECT_EQ(h.read_all()[0].instance_state, DATA_INSTANCE_NOT_ALIVE_DISPOSED);  // b still writes it
  ASSERT_TRUE(h.write(b, 1, 4, kDispose | kUnregister));
  EXPECT_EQ(h.read_all()[0].instance_state, DATA_INSTANCE_NOT_ALIVE_DISPOSED);  // no writer left
  // Data revives the instance and makes b its writer again; a has already unregistered, so b is
  // the only one.
  ASSERT_TRUE(h.write(b, 1, 5));
  const rhc_writer gone = b.identity();
  rhc_remove_datawriter_proxy(&h.cache, &gone);
  EXPECT_EQ(h.read_all()[0].instance_state, DATA_INSTANCE_NOT_ALIVE_NO_WRITERS);  // alive again, then left
}

// KEEP_ALL, and a disposed instance purged as soon as the application has
// seen all of it (the default purge delay, 0).
dds_DataReaderQos keep_all_purging_disposed_at_once() {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  // With a delay of 0 the purge waits for the last sample to be seen rather than for a timer.
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(0);
  return qos;
}

// Handles follow the order in which keys first appeared, not the key values. Key 30 came first
// with samples 1, 5 and 7, then key 10 with 2 and 4, then key 20 with 3 and 6.
TEST(Rhc, PullWalksInstancesInHandleOrderOldestFirst) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  TestWriter w(1);
  Harness h(qos);
  const int keys[] = {30, 10, 20, 10, 30, 20, 30};
  for (int64_t i = 0; i < 7; ++i) ASSERT_TRUE(h.write(w, keys[i], i + 1));
  // A read, so all seven samples are still there for the take below.
  const auto pulled = h.pull(10, RHC_HANDLE_NIL, ANY, ANY, ANY, false);
  EXPECT_EQ(sns(pulled), (std::vector<int64_t>{1, 5, 7, 2, 4, 3, 6}));
  EXPECT_EQ(pulled[0].instance, h.handle(30));
  EXPECT_EQ(pulled[3].instance, h.handle(10));
  EXPECT_EQ(pulled[5].instance, h.handle(20));
  // The limit of four may end in the middle of an instance: key 30 gives all three samples and key
  // 10 only its oldest.
  EXPECT_EQ(sns(h.pull(4, RHC_HANDLE_NIL, ANY, ANY, ANY, true)), (std::vector<int64_t>{1, 5, 7, 2}));
  // Naming an instance confines the pull to it; key 20 was not reached by the take.
  EXPECT_EQ(sns(h.pull(10, h.handle(20), ANY, ANY, ANY, false)), (std::vector<int64_t>{3, 6}));

  // Handles grow with creation; the next-instance walk follows them.
  EXPECT_LT(h.handle(30), h.handle(10));
  EXPECT_LT(h.handle(10), h.handle(20));
  EXPECT_EQ(rhc_get_next_inst(&h.cache, RHC_HANDLE_NIL), h.handle(30));
  EXPECT_EQ(rhc_get_next_inst(&h.cache, h.handle(30)), h.handle(10));
  // Nothing follows the last handle, and the nil result ends the walk.
  EXPECT_EQ(rhc_get_next_inst(&h.cache, h.handle(20)), RHC_HANDLE_NIL);
}

// A cache of many instances of which few hold samples pulls those few in
// the handle order a walk of them all would give; an instance disposed with
// a purge delay of 0 still goes once the application has seen it all, and
// one left empty by a take is no longer found holding anything.
TEST(Rhc, FewHeldOfManyInstancesArePulledInHandleOrder) {
  TestWriter w(1);
  Harness h(keep_all_purging_disposed_at_once());
  for (int key = 0; key < 100; ++key) ASSERT_TRUE(h.write(w, key, key + 1));
  // Takes everything but leaves 100 empty instances, which the later pulls have to pass over.
  ASSERT_EQ(h.pull(200, RHC_HANDLE_NIL, ANY, ANY, ANY, true).size(), 100u);
  EXPECT_FALSE(rhc_has(&h.cache, RHC_HANDLE_NIL, ANY, ANY, ANY));

  // Written out of handle order on purpose: 90, then 10, then 50.
  ASSERT_TRUE(h.write(w, 90, 101));
  ASSERT_TRUE(h.write(w, 10, 102));
  ASSERT_TRUE(h.write(w, 50, 103));
  ASSERT_TRUE(h.write(w, 10, 104));
  ASSERT_TRUE(h.write(w, 50, 105, kDispose));
  EXPECT_TRUE(rhc_has(&h.cache, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, ANY, ANY));
  const auto seen = h.read_all();
  // Handles rise with the keys here because the first loop created them in that order. So key 10
  // gives 102 and 104, key 50 gives 103 and its dispose 105, and key 90 gives 101.
  EXPECT_EQ(sns(seen), (std::vector<int64_t>{102, 104, 103, 105, 101}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].instance, h.handle(10));
  EXPECT_EQ(seen[4].instance, h.handle(90));
  EXPECT_EQ(rhc_instance_count(&h.cache), 99u) << "the disposed instance, all of it seen, is purged";
  EXPECT_FALSE(rhc_has(&h.cache, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, ANY, ANY));

  EXPECT_EQ(sns(h.pull(1, RHC_HANDLE_NIL, ANY, ANY, ANY, true)), (std::vector<int64_t>{102}));
  // 103 and 105 are absent although they were only read: they went with key 50 when it was purged.
  EXPECT_EQ(sns(h.pull(10, RHC_HANDLE_NIL, ANY, ANY, ANY, true)), (std::vector<int64_t>{104, 101}));
  EXPECT_FALSE(rhc_has(&h.cache, RHC_HANDLE_NIL, ANY, ANY, ANY));
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
}

// A pull sized under the cache's own lock: a table too small gets nothing
// and the count it needs; the limit caps the count; an unknown instance is
// still told apart when nothing is held.
TEST(Rhc, SizedPullAsksForRoomBeforeItTakes) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  TestWriter w(1);
  Harness h(qos);
  for (int64_t i = 0; i < 5; ++i) ASSERT_TRUE(h.write(w, 10, i + 1));
  rhc_item items[8] = {};
  // Starts at a value that is no valid answer here, so the checks show that the call wrote it.
  uint32_t needed = 99;
  // Five samples match and the limit of 100 would allow them all, but the table holds two. Nothing
  // is taken, and `needed` tells the caller what size to come back with.
  EXPECT_EQ(rhc_pull_sized(&h.cache, items, 2, 100, RHC_HANDLE_NIL, ANY, ANY, ANY, true, false, &needed), 0);
  EXPECT_EQ(needed, 5u);
  EXPECT_EQ(rhc_sample_count(&h.cache), 5u);  // nothing left the cache
  // The limit of 2 brings the count down to what the table holds, so this take goes through.
  EXPECT_EQ(rhc_pull_sized(&h.cache, items, 2, 2, RHC_HANDLE_NIL, ANY, ANY, ANY, true, false, &needed), 2);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(items[0].record->sample.sequence_number, 1);
  EXPECT_EQ(items[1].record->sample.sequence_number, 2);
  // Continues behind the two records already taken, with the six slots that remain.
  EXPECT_EQ(rhc_pull_sized(&h.cache, items + 2, 6, 100, RHC_HANDLE_NIL, ANY, ANY, ANY, true, false, &needed), 3);
  for (int i = 0; i < 5; ++i) Data_free(items[i].record);
  EXPECT_EQ(rhc_pull_sized(&h.cache, items, 8, 100, RHC_HANDLE_NIL, ANY, ANY, ANY, true, false, &needed), 0);
  // An unknown handle gives -1, while an empty cache gave 0 on the line before.
  EXPECT_EQ(rhc_pull_sized(&h.cache, items, 8, 100, 0x7fffffff, ANY, ANY, ANY, true, false, &needed), -1);
  EXPECT_EQ(needed, 0u);
}

// A keyless reader puts all samples into one instance whatever their key hash. The three different
// keys share a KEEP_LAST depth of 2, so sample 1 is replaced.
TEST(Rhc, KeylessCacheHasOneInstanceAndNoHandles) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepLast2;
  TestWriter w(1);
  Harness h(qos, kKeylessReader);
  for (int64_t sn = 1; sn <= 3; ++sn) ASSERT_TRUE(h.write(w, int(sn), sn, sn == 2 ? kDispose : 0));
  const auto pulled = h.read_all();
  EXPECT_EQ(sns(pulled), (std::vector<int64_t>{2, 3}));
  for (const Pulled &p : pulled) {
    EXPECT_EQ(p.instance, RHC_HANDLE_NIL);
    EXPECT_EQ(p.instance_state, DATA_INSTANCE_ALIVE);  // status info is not looked at
  }
  EXPECT_EQ(rhc_get_next_inst(&h.cache, RHC_HANDLE_NIL), RHC_HANDLE_NIL);
  int32_t result = 0;
  // Any handle but nil names nothing in a keyless cache.
  h.pull(4, 12345, ANY, ANY, ANY, false, &result);
  EXPECT_EQ(result, -1);
}

// ---- Exclusive ownership --------------------------------------------------

class Ownership : public ::testing::Test {
 protected:
  // The strengths 5 and 7 decide the owner; tests that change one do it on their own fixture copy.
  Ownership() : weak(1, 5), strong(2, 7), h(exclusive_qos()) {}
  // Static, since it runs in the constructor's initialiser list while the harness is still to be
  // built.
  static dds_DataReaderQos exclusive_qos() {
    dds_DataReaderQos qos = reader_qos();
    qos.history = kKeepAll;
    qos.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS;
    qos.deadline.period = duration_ns(100 * kMillisecond);
    return qos;
  }
  TestWriter weak;
  TestWriter strong;
  // Declared last so that it is destroyed first, while the writers its records refer to still
  // exist.
  Harness h;
};

// Ownership is settled separately for each instance. Strength 7 shuts out 5 until the stronger
// writer unregisters, and wins it back with its next sample.
TEST_F(Ownership, StrongerWriterWinsAndHandsOverWhenItUnregisters) {
  EXPECT_TRUE(h.write(weak, 1, 1));
  EXPECT_TRUE(h.write(strong, 1, 2));
  EXPECT_FALSE(h.write(weak, 1, 3));
  EXPECT_TRUE(h.write(strong, 1, 4));
  EXPECT_TRUE(h.write(weak, 2, 5));  // ownership is per instance
  EXPECT_TRUE(h.write(strong, 1, 6, kUnregister));
  EXPECT_TRUE(h.write(weak, 1, 7));
  EXPECT_TRUE(h.write(strong, 1, 8));  // the stronger one takes it back at once
  EXPECT_FALSE(h.write(weak, 1, 9));
  EXPECT_TRUE(h.rejected.empty());  // ownership refusals raise no status
}

// The strong writer disappears without an unregister record, which must give up its ownership just
// the same. The instance stays alive because the weak writer is still registered from sample 1.
TEST_F(Ownership, StrongerWriterLeavingHandsOverWhileOthersRemain) {
  ASSERT_TRUE(h.write(weak, 1, 1));
  ASSERT_TRUE(h.write(strong, 1, 2));
  ASSERT_FALSE(h.write(weak, 1, 3));
  const rhc_writer gone = strong.identity();
  rhc_remove_datawriter_proxy(&h.cache, &gone);
  EXPECT_TRUE(h.write(weak, 1, 4));
  EXPECT_EQ(h.read_all()[0].instance_state, DATA_INSTANCE_ALIVE);  // the weak writer still writes it
}

// The 100 ms period runs out within the 150 ms step and is reported once. That also clears the
// owner, so the weak writer gets in until the strong one writes again.
TEST_F(Ownership, MissedDeadlineClearsTheOwner) {
  ASSERT_TRUE(h.write(strong, 1, 1));
  ASSERT_FALSE(h.write(weak, 1, 2));
  h.advance(150 * kMillisecond);
  EXPECT_EQ(h.missed, (std::vector<rhc_handle>{h.handle(1)}));
  EXPECT_TRUE(h.write(weak, 1, 3));
  EXPECT_TRUE(h.write(strong, 1, 4));  // stronger again: takes over
  EXPECT_FALSE(h.write(weak, 1, 5));
}

// The writers differ in the last byte of the GUID prefix, 0x10 against 0x20. The smaller one takes
// over although the other wrote first.
TEST_F(Ownership, EqualStrengthGoesToTheSmallerGuid) {
  // Locals of the test body are destroyed before the fixture's harness, unlike `weak` and
  // `strong`.
  TestWriter low(0x10, 6);
  TestWriter high(0x20, 6);
  ASSERT_TRUE(h.write(high, 1, 1));
  EXPECT_TRUE(h.write(low, 1, 2));
  EXPECT_FALSE(h.write(high, 1, 3));
  rhc_fini(&h.cache);  // the records hold counts on these writers, which go first
}

TEST_F(Ownership, StrengthChangeOfTheOwnerFollows) {
  ASSERT_TRUE(h.write(strong, 1, 1));
  ASSERT_FALSE(h.write(weak, 1, 2));
  // Changed before the cache is told, so the harness's strength hook and the identity passed below
  // agree on 3, which is less than the weak writer's 5.
  strong.strength = 3;
  const rhc_writer changed = strong.identity();
  rhc_update_ownership_strength(&h.cache, &changed);
  EXPECT_TRUE(h.write(weak, 1, 3));
  EXPECT_FALSE(h.write(strong, 1, 4));
}

// Removing the owner frees the single instance for the weaker writer. With KEEP_LAST 1 its sample
// 3 then replaces sample 1.
TEST(Rhc, KeylessExclusiveFollowsTheLatestOwner) {
  dds_DataReaderQos qos = reader_qos();
  qos.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS;
  TestWriter weak(1, 5);
  TestWriter strong(2, 7);
  Harness h(qos, kKeylessReader);
  ASSERT_TRUE(h.write(strong, 0, 1));
  EXPECT_FALSE(h.write(weak, 0, 2));
  const rhc_writer gone = strong.identity();
  rhc_remove_datawriter_proxy(&h.cache, &gone);
  EXPECT_TRUE(h.write(weak, 0, 3));
  EXPECT_EQ(sns(h.read_all()), (std::vector<int64_t>{3}));
  rhc_fini(&h.cache);
}

// ---- Deadline -------------------------------------------------------------

TEST(Rhc, DeadlineReportsAliveInstancesOncePerMissedPeriod) {
  dds_DataReaderQos qos = reader_qos();
  qos.deadline.period = duration_ns(100 * kMillisecond);
  TestWriter w(1);
  Harness h(qos);
  const rtps_Time t0 = h.now;
  // Armed at creation, before any sample, and under the nil handle: one timer serves all
  // instances.
  ASSERT_EQ(h.timers.count({RHC_TIMER_DEADLINE, RHC_HANDLE_NIL}), 1u);
  ASSERT_TRUE(h.write(w, 1, 1));
  ASSERT_TRUE(h.write(w, 2, 2));
  h.advance_to(t0 + 50 * kMillisecond);
  // Restarts key 2's period, now due at 150 ms; key 1 stays due at 100 ms.
  ASSERT_TRUE(h.write(w, 2, 3));
  h.advance_to(t0 + 100 * kMillisecond - 1);
  EXPECT_TRUE(h.missed.empty());
  h.advance_to(t0 + 100 * kMillisecond);
  EXPECT_EQ(h.missed, (std::vector<rhc_handle>{h.handle(1)}));
  h.advance_to(t0 + 120 * kMillisecond);
  // Moves key 2's due time on to 220 ms.
  ASSERT_TRUE(h.write(w, 2, 4));
  // The check at 150 ms (key 2's old due time) reports nothing: key 1 is
  // counted once per period it goes without a sample, not once per check.
  h.advance_to(t0 + 200 * kMillisecond);
  // Key 1 has missed two periods, at 100 ms and at 200 ms.
  EXPECT_EQ(h.missed, (std::vector<rhc_handle>(2, h.handle(1))));
  ASSERT_TRUE(h.write(w, 2, 5, kDispose));  // not alive: not reported
  h.missed.clear();
  h.advance_to(t0 + 500 * kMillisecond);
  // Key 1 misses again at 300, 400 and 500 ms. The disposed key 2 adds nothing.
  EXPECT_EQ(h.missed, (std::vector<rhc_handle>(3, h.handle(1))));
  EXPECT_EQ(h.timers.at({RHC_TIMER_DEADLINE, RHC_HANDLE_NIL}), t0 + 600 * kMillisecond);
}

// The sample at 0.5 s restarts the period, so the check at 1 s finds nothing and the miss is
// reported at 1.5 s. A keyless cache has no handle to give and passes nil.
TEST(Rhc, KeylessDeadlineReportsWithoutInstance) {
  dds_DataReaderQos qos = reader_qos();
  qos.deadline.period = duration_ns(kSecond);
  TestWriter w(1);
  Harness h(qos, kKeylessReader);
  h.advance(kSecond / 2);
  ASSERT_TRUE(h.write(w, 0, 1));
  h.advance(kSecond - 1);
  EXPECT_TRUE(h.missed.empty());
  h.advance(1);
  EXPECT_EQ(h.missed, (std::vector<rhc_handle>{RHC_HANDLE_NIL}));
}

// With no instance there is nothing to report, but the timer is armed again after each period:
// after the checks at 1, 2 and 3 s it stands at 4 s.
TEST(Rhc, KeyedDeadlineWithoutInstancesKeepsChecking) {
  dds_DataReaderQos qos = reader_qos();
  qos.deadline.period = duration_ns(kSecond);
  Harness h(qos);
  const rtps_Time t0 = h.now;
  h.advance(3 * kSecond);
  EXPECT_TRUE(h.missed.empty());
  EXPECT_EQ(h.timers.at({RHC_TIMER_DEADLINE, RHC_HANDLE_NIL}), t0 + 4 * kSecond);
}

TEST(Rhc, FiniDisarmsTheTimers) {
  dds_DataReaderQos qos = reader_qos();
  qos.deadline.period = duration_ns(kSecond);
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(kSecond);
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1, kDispose));
  // The deadline timer from creation and the purge timer from the dispose.
  EXPECT_EQ(h.timers.size(), 2u);
  // The harness finalises the cache again when it is destroyed, so a second call has to be
  // harmless.
  rhc_fini(&h.cache);
  EXPECT_TRUE(h.timers.empty());
  // Timers that fire late find a finalised cache and do nothing.
  rhc_on_deadline(&h.cache, h.now);
  rhc_on_autopurge(&h.cache, 1, h.now);
  EXPECT_FALSE(rhc_has(&h.cache, RHC_HANDLE_NIL, ANY, ANY, ANY));
}

// ---- Autopurge and handles --------------------------------------------------

TEST(Rhc, DisposedInstanceIsPurgedAfterItsDelay) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  // Three samples fill the cache, and the dispose counts as one of them.
  qos.resource_limits = {3, -1, -1};
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(kSecond);
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  ASSERT_TRUE(h.write(w, 1, 2));
  ASSERT_TRUE(h.write(w, 1, 3, kDispose));
  ASSERT_FALSE(h.write(w, 2, 4));  // full
  // Fetched before the purge, since afterwards the key no longer leads to this handle.
  const rhc_handle gone = h.handle(1);
  h.advance(kSecond - 1);
  EXPECT_EQ(rhc_sample_count(&h.cache), 3u);
  h.advance(1);
  // A purge with a delay above 0 removes unread samples too, unlike the delay of 0, which waits
  // until they have been seen.
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
  EXPECT_EQ(rhc_instance_count(&h.cache), 0u);

  // The purged instance's handle stays safe to use and names nothing.
  int32_t result = 0;
  EXPECT_TRUE(h.pull(8, gone, ANY, ANY, ANY, false, &result).empty());
  // -1 marks a handle that names no instance, as opposed to 0 for nothing that matches.
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(rhc_has(&h.cache, gone, ANY, ANY, ANY));
  EXPECT_EQ(rhc_get_data_by_inst(&h.cache, gone), nullptr);
  EXPECT_EQ(rhc_get_next_inst(&h.cache, gone), RHC_HANDLE_NIL);

  // The room is back, and the key is a new instance with a new handle.
  EXPECT_TRUE(h.write(w, 1, 5));
  EXPECT_TRUE(h.write(w, 2, 6));
  EXPECT_TRUE(h.write(w, 2, 7));
  // Handles are not reused, so an old one cannot come to name the key's new instance.
  EXPECT_NE(h.handle(1), gone);
  EXPECT_GT(h.handle(1), gone);
  // A walk can go on from a handle that has been purged, because the next one is found by order
  // and not by looking up the old instance.
  EXPECT_EQ(rhc_get_next_inst(&h.cache, gone), h.handle(1));
}

TEST(Rhc, NewSampleBeforeThePurgeRevivesTheInstance) {
  dds_DataReaderQos qos = reader_qos();
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(kSecond);
  TestWriter w(1);
  Harness h(qos);
  // Unlike an unregister, a dispose of an unknown key creates the instance and starts its purge
  // delay.
  ASSERT_TRUE(h.write(w, 1, 1, kDispose));
  const rhc_handle inst = h.handle(1);
  EXPECT_EQ(h.timers.count({RHC_TIMER_AUTOPURGE, inst}), 1u);
  h.advance(kSecond / 2);
  ASSERT_TRUE(h.write(w, 1, 2));
  // The new sample cancelled the purge, so the 2 s step below fires nothing.
  EXPECT_EQ(h.timers.count({RHC_TIMER_AUTOPURGE, inst}), 0u);
  h.advance(2 * kSecond);
  EXPECT_EQ(h.handle(1), inst);
  // A purge timer that fires after the revival anyway leaves it alone.
  rhc_on_autopurge(&h.cache, inst, h.now);
  // With KEEP_LAST 1 sample 2 has replaced the dispose record.
  EXPECT_EQ(sns(h.read_all()), (std::vector<int64_t>{2}));
}

// Only the no-writers delay is set here; the disposed one stays infinite. The read before the
// purge leaves the instance in place, since a delay of 2 s runs by the clock.
TEST(Rhc, NoWritersPurgeFollowsItsOwnDelay) {
  dds_DataReaderQos qos = reader_qos();
  qos.reader_data_lifecycle.autopurge_nowriter_samples_delay = duration_ns(2 * kSecond);
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  const rhc_writer gone = w.identity();
  rhc_remove_datawriter_proxy(&h.cache, &gone);
  EXPECT_EQ(h.read_all(ANY, ANY, DATA_INSTANCE_NOT_ALIVE_NO_WRITERS).size(), 1u);
  h.advance(2 * kSecond);
  EXPECT_EQ(rhc_instance_count(&h.cache), 0u);
}

// With the default disposed purge delay (0) nothing the application has not
// seen is lost: the samples before the dispose and the dispose itself are
// handed out once, then the instance goes.
TEST(Rhc, ZeroPurgeDelayWaitsUntilTheApplicationHasSeenEverything) {
  TestWriter w(1);
  Harness h(keep_all_purging_disposed_at_once());
  ASSERT_TRUE(h.write(w, 1, 1));
  ASSERT_TRUE(h.write(w, 1, 2));
  ASSERT_TRUE(h.write(w, 1, 3, kDispose));
  const rhc_handle inst = h.handle(1);
  h.advance(10 * kSecond);
  EXPECT_EQ(rhc_instance_count(&h.cache), 1u);
  // With a delay of 0 no timer is armed, so the 10 s change nothing.
  EXPECT_TRUE(h.timers.empty());

  auto first = h.pull(1, RHC_HANDLE_NIL, DATA_SAMPLE_NOT_READ, ANY, ANY, true);
  EXPECT_EQ(sns(first), (std::vector<int64_t>{1}));
  // Samples 2 and 3 have not been seen yet, so the instance has to stay.
  EXPECT_EQ(rhc_instance_count(&h.cache), 1u);
  auto rest = h.read_all(DATA_SAMPLE_NOT_READ);
  ASSERT_EQ(sns(rest), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(rest[1].instance_state, DATA_INSTANCE_NOT_ALIVE_DISPOSED);
  EXPECT_FALSE(rest[1].has_data);
  // The items still name the instance and its state although this very read purged it.
  EXPECT_EQ(rest[1].instance, inst);
  EXPECT_EQ(rhc_instance_count(&h.cache), 0u);
  // Samples 2 and 3 were read and not taken, and went with their instance.
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
  int32_t result = 0;
  h.pull(4, inst, ANY, ANY, ANY, false, &result);
  EXPECT_EQ(result, -1);
}

// Lent samples keep their instance: a disposed instance due for its purge
// (delay 0, everything seen, or a purge timer that fired) stays, its handle
// naming it, until the last lent sample comes back.
TEST(Rhc, LentSamplesKeepTheirInstanceUntilReturned) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  qos.reader_data_lifecycle.autopurge_disposed_samples_delay = duration_ns(0);
  qos.reader_data_lifecycle.autopurge_nowriter_samples_delay = duration_ns(kSecond);
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  ASSERT_TRUE(h.write(w, 1, 2, kDispose));
  ASSERT_TRUE(h.write(w, 2, 3));
  const rhc_handle disposed = h.handle(1);
  const rhc_handle lost = h.handle(2);
  rhc_item items[4] = {};
  // A lending take removes the samples but counts them against their instances: two for key 1, one
  // for key 2.
  ASSERT_EQ(rhc_lend(&h.cache, items, 4, RHC_HANDLE_NIL, ANY, ANY, ANY, true), 3);
  // Freeing the records does not end the loan; that takes rhc_return with the instance handles.
  for (int i = 0; i < 3; ++i) Data_free(items[i].record);
  EXPECT_EQ(h.handle(1), disposed);  // due, but lent
  // The other instance's purge timer fires while its sample is lent.
  const rhc_writer gone = w.identity();
  // Starts the 1 s no-writers delay for key 2. Key 1 is already disposed and stays so.
  rhc_remove_datawriter_proxy(&h.cache, &gone);
  h.advance(kSecond);
  EXPECT_EQ(rhc_instance_count(&h.cache), 2u);
  const rhc_handle first[] = {disposed};
  // Without a count array each handle returns one sample.
  rhc_return(&h.cache, first, nullptr, 1);
  EXPECT_EQ(rhc_instance_count(&h.cache), 2u);  // one of its two samples is still out
  // By counts, the last one given back twice: one lent, two returned.
  const rhc_handle rest[] = {disposed, lost};
  // Key 1 gives back its last one. Key 2 had a single sample lent and returns two; the surplus
  // must not wrap its count and keep the instance forever.
  const uint32_t counts[] = {1, 2};
  rhc_return(&h.cache, rest, counts, 2);
  EXPECT_EQ(rhc_instance_count(&h.cache), 0u);
  EXPECT_EQ(h.handle(1), RHC_HANDLE_NIL);
}

// A writer lost with a no-writers purge delay of 0: an instance whose
// samples were all handed out goes at once, one with unread samples once
// they are read.
TEST(Rhc, ZeroNoWritersDelayPurgesOnlyWhatWasSeen) {
  dds_DataReaderQos qos = reader_qos();
  qos.reader_data_lifecycle.autopurge_nowriter_samples_delay = duration_ns(0);
  TestWriter w(1);
  Harness h(qos);
  ASSERT_TRUE(h.write(w, 1, 1));
  // Marks key 1 as seen while its writer is still there.
  ASSERT_EQ(h.read_all().size(), 1u);
  ASSERT_TRUE(h.write(w, 2, 2));
  const rhc_handle seen = h.handle(1);
  const rhc_handle unread = h.handle(2);
  const rhc_writer gone = w.identity();
  rhc_remove_datawriter_proxy(&h.cache, &gone);
  // Losing the writer purged key 1 within the call itself, with no timer or further pull.
  EXPECT_FALSE(rhc_has(&h.cache, seen, ANY, ANY, ANY));
  EXPECT_EQ(rhc_get_next_inst(&h.cache, RHC_HANDLE_NIL), unread);
  const auto last = h.read_all(DATA_SAMPLE_NOT_READ);
  ASSERT_EQ(sns(last), (std::vector<int64_t>{2}));
  EXPECT_EQ(last[0].instance_state, DATA_INSTANCE_NOT_ALIVE_NO_WRITERS);
  // The read above showed the last unseen sample, and key 2 was purged with it.
  EXPECT_EQ(rhc_instance_count(&h.cache), 0u);
}

// The cache keeps the first sample of an instance as its key sample: KEEP_LAST 1 has replaced it
// by sample 2, yet sample 1 comes back. The record returned is the caller's to free.
TEST(Rhc, KeySampleAndKeyHashOfAnInstance) {
  TestWriter w(1);
  Harness h(reader_qos());
  ASSERT_TRUE(h.write(w, 42, 1));
  ASSERT_TRUE(h.write(w, 42, 2));
  Data *key = rhc_get_data_by_inst(&h.cache, h.handle(42));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->sample.sequence_number, 1);
  Data_free(key);
  rtps_KeyHash kh{};
  rtps_KeyHash expected{};
  key_of(42, expected);
  ASSERT_TRUE(rhc_get_key_hash(&h.cache, h.handle(42), kh));
  EXPECT_EQ(std::memcmp(kh, expected, sizeof kh), 0);
}

// ---- Persistence storage --------------------------------------------------

struct RecordingStorage {
  // These records pass to the cache when it loads them, so a test must not free them afterwards.
  std::vector<Data *> stored;  // handed out by select
  // Returned by `select` after the records were handed out; a value other than 0 reports a failed
  // load.
  int32_t select_result = 0;
  int inserts = 0;
  int updates = 0;
  int removes = 0;
  bool destroyed = false;

  // The operations point back at this object, so it has to outlive the cache that uses them.
  rhc_storage ops() {
    rhc_storage s{};
    s.self = this;
    s.select = [](void *self, void (*sink)(void *, Data *), void *ctx) {
      auto *me = static_cast<RecordingStorage *>(self);
      for (Data *d : me->stored) sink(ctx, d);
      // Forgets the records once the sink has them, so a second select could not hand out the same
      // pointers.
      me->stored.clear();
      return me->select_result;
    };
    // The comma operator counts the call and then returns 0 for success; `update` and `remove` do
    // the same.
    s.insert = [](void *self, Data *) { return ++static_cast<RecordingStorage *>(self)->inserts, int32_t(0); };
    s.update = [](void *self, Data *) { return ++static_cast<RecordingStorage *>(self)->updates, int32_t(0); };
    s.remove = [](void *self, Data *) { return ++static_cast<RecordingStorage *>(self)->removes, int32_t(0); };
    s.destroy = [](void *self) { static_cast<RecordingStorage *>(self)->destroyed = true; };
    return s;
  }
};

// Three samples of one key meet a limit of two per instance while loading, so the third is refused
// and reported like a live one. After that, an accepted write inserts, a read updates and a take
// removes.
TEST(Rhc, StoredSamplesAreLoadedAndRefusedOnesDropped) {
  dds_DataReaderQos qos = reader_qos();
  qos.history = kKeepAll;
  qos.resource_limits = {-1, -1, 2};
  TestWriter w(1);
  RecordingStorage storage;
  for (int64_t sn = 1; sn <= 3; ++sn) storage.stored.push_back(make_sample(w, 1, sn));
  rhc_storage ops = storage.ops();
  {
    Harness h(qos, kKeyedReader, &ops);
    ASSERT_TRUE(h.initialised);
    EXPECT_EQ(h.rejected.size(), 1u);
    EXPECT_EQ(storage.inserts, 0);  // already stored
    ASSERT_TRUE(h.write(w, 2, 4));
    EXPECT_EQ(storage.inserts, 1);
    EXPECT_EQ(sns(h.pull(1, RHC_HANDLE_NIL, ANY, ANY, ANY, false)), (std::vector<int64_t>{1}));
    EXPECT_EQ(storage.updates, 1);
    EXPECT_EQ(sns(h.take_all()), (std::vector<int64_t>{1, 2, 4}));
    // One removal for each sample taken: the two loaded ones and the new one.
    EXPECT_EQ(storage.removes, 3);
    EXPECT_FALSE(storage.destroyed);
  }
  // The harness went out of scope, and finalising its cache destroyed the attached storage.
  EXPECT_TRUE(storage.destroyed);
}

// A failed load must not stop the reader. The sample already handed out is dropped, the storage is
// destroyed, and the cache works on without it, so the later write inserts nothing.
TEST(Rhc, FailingStorageSelectIsDestroyedAndNotAttached) {
  TestWriter w(1);
  RecordingStorage storage;
  storage.select_result = 1;
  storage.stored.push_back(make_sample(w, 1, 1));
  rhc_storage ops = storage.ops();
  Harness h(reader_qos(), kKeyedReader, &ops);
  ASSERT_TRUE(h.initialised);
  EXPECT_TRUE(storage.destroyed);
  EXPECT_EQ(rhc_sample_count(&h.cache), 0u);
  ASSERT_TRUE(h.write(w, 1, 2));
  EXPECT_EQ(storage.inserts, 0);
}

TEST(Rhc, ArgumentsThatNameNothing) {
  // Zeroed and never initialised: each call has to return its refusal or empty result, and
  // finalising it has to be harmless.
  rhc never{};
  EXPECT_FALSE(rhc_push(&never, nullptr, 0));
  EXPECT_EQ(rhc_pull(&never, nullptr, 0, RHC_HANDLE_NIL, ANY, ANY, ANY, false), 0);
  rhc_fini(&never);
  EXPECT_FALSE(rhc_init(nullptr, nullptr, kKeyedReader, nullptr, nullptr, nullptr, 0));

  TestWriter w(1);
  Harness h(reader_qos());
  Data *heartbeat = Data_alloc();
  heartbeat->kind = RTPS_KIND_HEARTBEAT;
  // Only DATA belongs in the cache. The heartbeat is refused and stays the test's to free.
  EXPECT_FALSE(rhc_push(&h.cache, heartbeat, h.now));
  Data_free(heartbeat);
  const dds_DataReaderQos qos = reader_qos();
  EXPECT_FALSE(rhc_init(&h.cache, nullptr, kKeyedReader, &qos, nullptr, nullptr, 0));  // already initialised
  // A negative handle and the largest possible one both name no instance and give null.
  EXPECT_EQ(rhc_get_data_by_inst(&h.cache, -5), nullptr);
  EXPECT_EQ(rhc_get_data_by_inst(&h.cache, 0x7fffffffffffffff), nullptr);
}

}  // namespace
}  // namespace korvo::test
