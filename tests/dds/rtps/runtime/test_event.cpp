// The event engine: refusal before start and after stop, bounded passes,
// timer order, the bounded data queue, next-tick callbacks, cancelling, the
// hand-over between a draining thread and the engine's own, and a
// multi-threaded run in which every event is dispatched or cancelled once.
//
// Tests that need a known queue state park the engine's thread inside the
// dispatch of a "blocker" event, post while it waits, then let it go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ref_support.h"
#include "event.h"
#include "event_wake_now.h"

namespace {

using korvo::test::ConfigOverride;
using korvo::test::LogCapture;

constexpr uint32_t kBlock = 0x1FF;   // dispatch waits until released
constexpr uint32_t kNormal = 0x200;  // an ordinary immediate type

struct Record {
  uint32_t type;
  uint64_t word1;
  uint64_t word2;
  std::thread::id thread{};
};

// What the engine did, shared with the callbacks (which get no context).
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Record> dispatched;  // guarded by mutex
  std::vector<Record> cancelled;   // guarded by mutex
  std::vector<uint64_t> passes;    // events per pass, guarded by mutex
  bool release = false;            // guarded by mutex
  bool blocked = false;            // guarded by mutex
  // Engine-thread only: the open pass' size, and idle counts seen.
  bool pass_open = false;
  uint64_t in_pass = 0;
  uint64_t idle_at_block = 0;
  uint64_t idle_at_last_pass = 0;

  template <typename Pred>
  void wait(Pred pred) {
    std::unique_lock lock(mutex);
    changed.wait(lock, pred);
  }
};

Journal *g_journal = nullptr;
korvo_event *g_engine = nullptr;

void close_pass(korvo_event *engine, uint64_t, uint64_t, uint64_t) {
  Journal &j = *g_journal;
  j.pass_open = false;
  j.idle_at_last_pass = engine->idle_passes.load();
  std::lock_guard lock(j.mutex);
  j.passes.push_back(j.in_pass);
  j.changed.notify_all();
}

void dispatch(korvo_event_node *node) {
  Journal &j = *g_journal;
  if (!j.pass_open) {
    // The first event of a pass: a next-tick callback closes the pass.
    j.pass_open = true;
    j.in_pass = 0;
    korvo_event_add_nextick(g_engine, close_pass, 0, 0, 0, nullptr);
  }
  ++j.in_pass;
  std::unique_lock lock(j.mutex);
  j.dispatched.push_back({node->type, node->word1, node->word2, std::this_thread::get_id()});
  if (node->type == kBlock) {
    j.idle_at_block = g_engine->idle_passes.load();
    j.blocked = true;
    j.changed.notify_all();
    j.changed.wait(lock, [&] { return j.release; });
    j.blocked = false;
  }
  j.changed.notify_all();
}

void cancel(korvo_event_node *node) {
  std::lock_guard lock(g_journal->mutex);
  g_journal->cancelled.push_back({node->type, node->word1, node->word2});
  g_journal->changed.notify_all();
}

class EventEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal = &journal_;
    engine_ = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
    ASSERT_TRUE(korvo_event_init(engine_, "test-engine-with-a-long-name"));
    g_engine = engine_;
  }
  void TearDown() override {
    release();
    korvo_event_stop(engine_);
    korvo_event_destroy(engine_);
    g_engine = nullptr;
    g_journal = nullptr;
  }

  void start() { ASSERT_TRUE(korvo_event_start(engine_, dispatch)); }

  // Start and park the engine's thread in a blocker's dispatch.
  void start_blocked() {
    start();
    ASSERT_TRUE(korvo_event_add(engine_, kBlock, 0, 0, cancel));
    journal_.wait([&] { return journal_.blocked; });
  }
  void release() {
    std::lock_guard lock(journal_.mutex);
    journal_.release = true;
    journal_.changed.notify_all();
  }
  size_t dispatched_count() {
    std::lock_guard lock(journal_.mutex);
    return journal_.dispatched.size();
  }
  void wait_dispatched(size_t n) {
    journal_.wait([&] { return journal_.dispatched.size() >= n; });
  }

  ConfigOverride config_;
  Journal journal_;
  korvo_event *engine_ = nullptr;
};

TEST_F(EventEngine, NameIsCutTo23Characters) {
  EXPECT_STREQ(engine_->name, "test-engine-with-a-long");
}

TEST_F(EventEngine, PostsBeforeStartAndAfterStopRunTheirCancelCallback) {
  EXPECT_FALSE(korvo_event_add(engine_, kNormal, 0, 1, cancel));
  EXPECT_FALSE(korvo_event_add4(engine_, 0x300, 0, 2, 3, 4, 5, cancel));
  EXPECT_EQ(korvo_event_add_nextick(engine_, close_pass, 6, 0, 0, cancel), 0u);
  EXPECT_FALSE(korvo_event_add(nullptr, kNormal, 0, 7, cancel));
  EXPECT_FALSE(korvo_event_add(engine_, kNormal, 0, 8, nullptr));  // nothing to call
  start();
  korvo_event_stop(engine_);
  EXPECT_FALSE(korvo_event_add2(engine_, 0x40000001, 5000, 9, 10, cancel));

  std::lock_guard lock(journal_.mutex);
  ASSERT_EQ(journal_.cancelled.size(), 5u);
  const uint64_t words[] = {1, 2, 6, 7, 9};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(journal_.cancelled[i].word1, words[i]) << i;
  EXPECT_EQ(journal_.cancelled[1].type, 0x300u);
  EXPECT_EQ(journal_.cancelled[4].word2, 10u);
  EXPECT_TRUE(journal_.dispatched.empty());
}

// 3,000 immediate events with the bound 1024: passes of 1,023, 1,023 and 954,
// one straight after the other (the engine never went idle in between).
TEST_F(EventEngine, PassesTakeBoundMinusOneEventsWithoutSleepingBetween) {
  config_->extra.event_data_buffer_max_size = 1024;
  start_blocked();
  for (uint64_t i = 0; i < 3000; ++i) ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, i, cancel));
  release();
  journal_.wait([&] { return journal_.passes.size() >= 4; });
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.passes, (std::vector<uint64_t>{1, 1023, 1023, 954}));
  EXPECT_EQ(journal_.idle_at_last_pass, journal_.idle_at_block);
  for (uint64_t i = 0; i < 3000; ++i) ASSERT_EQ(journal_.dispatched[i + 1].word1, i);  // FIFO
}

TEST_F(EventEngine, BoundBelowTwoCountsAsTwo) {
  config_->extra.event_data_buffer_max_size = 0;
  start_blocked();
  EXPECT_TRUE(korvo_event_add(engine_, 0x300, 0, 1, cancel));
  EXPECT_TRUE(korvo_event_add(engine_, 0x300, 1, 2, cancel));
  EXPECT_FALSE(korvo_event_add(engine_, 0x300, 0, 3, cancel));
  EXPECT_TRUE(korvo_event_add(engine_, kNormal, 0, 4, cancel));
  release();
  journal_.wait([&] { return journal_.passes.size() >= 4; });
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.passes, (std::vector<uint64_t>{1, 1, 1, 1}));  // one event per pass
  EXPECT_EQ(journal_.cancelled.size(), 1u);
}

// A receive thread queues a batch of records and wakes the engine once,
// after the last one: the posts of a batch (nested batches count as one)
// give their wake-up when the outermost batch ends, and none is lost.
TEST_F(EventEngine, WakeBatchGivesOneWakeUpWhenItEnds) {
  // Parked, the engine's thread cannot run a pass (and post a next-tick of
  // its own) while the counts are read.
  start_blocked();
  const uint64_t before = engine_->posts.load();
  {
    korvo_event_wake_batch outer;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, i, 0, cancel));
    {
      korvo_event_wake_batch inner;
      for (uint64_t i = 3; i < 5; ++i) ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, i, 0, cancel));
    }
    EXPECT_EQ(engine_->posts.load(), before) << "held while the outer batch lives";
  }
  EXPECT_EQ(engine_->posts.load(), before + 1);
  // Outside a batch every post gives its own.
  ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, 5, 0, cancel));
  EXPECT_EQ(engine_->posts.load(), before + 2);
  release();
  wait_dispatched(7);  // the blocker first
  std::lock_guard lock(journal_.mutex);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(journal_.dispatched[i + 1].word1, i);
}

// A thread inside a wake batch hands a record to an engine of another owner
// (another participant's, kept alive only while the hand-over holds a
// lock): under korvo_event_wake_now that engine is woken at once, so the
// batch's end finds nothing held for it after it is gone.
TEST_F(EventEngine, WakeNowWakesAtOnceInsideABatch) {
  start_blocked();  // parked: no post of its own changes its count
  auto *other = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  ASSERT_TRUE(korvo_event_init(other, "other-owner"));
  ASSERT_TRUE(korvo_event_start(other, [](korvo_event_node *) {}));
  {
    korvo_event_wake_batch batch;
    const uint64_t held = engine_->posts.load();
    ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 1, cancel));
    const uint64_t before = other->posts.load();
    {
      const korvo_event_wake_now now;
      ASSERT_TRUE(korvo_event_add(other, kNormal, 0, 2, nullptr));
    }
    EXPECT_EQ(other->posts.load(), before + 1) << "given at once";
    EXPECT_EQ(engine_->posts.load(), held) << "the batch's own wake-ups are still held";
    // Gone before the batch ends, as a deleted participant's engine.
    korvo_event_stop(other);
    korvo_event_destroy(other);
  }
  release();
  wait_dispatched(2);  // the blocker first
}

// A thread's wake batch keeps an engine it posted to until the batch gives
// the wake-up, after the poster's hold on the engine's owner has ended:
// destroying the engine meanwhile waits for that batch, or the wake-up (or
// the pass a receive thread runs there) would touch freed memory.
TEST_F(EventEngine, DestroyingAnEngineWaitsForABatchThatStillHoldsIt) {
  auto *other = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  ASSERT_TRUE(korvo_event_init(other, "held-by-a-batch"));
  ASSERT_TRUE(korvo_event_start(other, [](korvo_event_node *) {}));
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, go = false;
  std::atomic<bool> ending{false};
  std::thread poster([&] {
    {
      korvo_event_wake_batch batch;
      ASSERT_TRUE(korvo_event_add(other, kNormal, 0, 1, nullptr));
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go; });
      ending.store(true);
    }  // the held wake-up is given here
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  std::thread destroyer([&] {
    korvo_event_stop(other);
    korvo_event_destroy(other);
    EXPECT_TRUE(ending.load()) << "destroyed while a batch still held it";
  });
  // Lets the destroyer reach its wait first; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  poster.join();
  destroyer.join();
}

// A receive thread runs the pass for the records it just queued instead of
// waking the engine's thread; an engine whose thread is busy keeps its
// wake-up, and its own thread takes the records.
TEST_F(EventEngine, DrainHereTakesTheBatchInTheCallingThreadUnlessTheEngineIsBusy) {
  start();
  while (engine_->sleeping.load() == 0) std::this_thread::yield();
  const uint64_t idle = engine_->idle_passes.load();
  {
    korvo_event_wake_batch batch;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, i, 0, cancel));
    batch.drain_here();
    EXPECT_EQ(dispatched_count(), 3u) << "taken before drain_here returned";
  }
  {
    std::lock_guard lock(journal_.mutex);
    for (const Record &r : journal_.dispatched) EXPECT_EQ(r.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(engine_->idle_passes.load(), idle) << "the engine's thread was not woken for nothing";

  // Busy: the engine's thread holds its pass in the blocker.
  ASSERT_TRUE(korvo_event_add(engine_, kBlock, 0, 0, cancel));
  journal_.wait([&] { return journal_.blocked; });
  {
    korvo_event_wake_batch batch;
    ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, 9, 0, cancel));
    batch.drain_here();
    EXPECT_EQ(dispatched_count(), 4u) << "left to the engine's thread";
  }
  release();
  wait_dispatched(5);
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.dispatched[4].word1, 9u);
  EXPECT_NE(journal_.dispatched[4].thread, std::this_thread::get_id());
}

// A receive thread may hold the engine's pass for its batch of datagrams and
// dispatch their records itself. It gets the pass only inside a batch, from
// a running engine whose pass nobody runs and whose data queue is empty
// (else its records would overtake ones received before them); what others
// queue meanwhile and the next-tick callbacks run when the batch drains.
TEST_F(EventEngine, BatchPassIsHeldForTheBatchAndTakesWhatWasQueuedMeanwhile) {
  EXPECT_FALSE(korvo_event_batch_pass(engine_)) << "outside a batch";
  {
    korvo_event_wake_batch batch;
    EXPECT_FALSE(korvo_event_batch_pass(engine_)) << "engine not started";
  }
  start();
  while (engine_->sleeping.load() == 0) std::this_thread::yield();
  {
    korvo_event_wake_batch batch;
    ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, 1, 0, cancel));  // wake-up held
    EXPECT_FALSE(korvo_event_batch_pass(engine_)) << "a received record waits";
    batch.drain_here();
    EXPECT_EQ(dispatched_count(), 1u);
  }
  {
    korvo_event_wake_batch batch;
    ASSERT_TRUE(korvo_event_batch_pass(engine_));
    EXPECT_TRUE(korvo_event_batch_pass(engine_)) << "held for the rest of the batch";
    EXPECT_TRUE(korvo_event_in_pass_of(engine_));
    // Another thread's record is queued; the engine's thread, woken for it,
    // finds the pass taken and leaves the record.
    std::thread other([&] { ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, 2, 0, cancel)); });
    other.join();
    ASSERT_NE(korvo_event_add_nextick(engine_, close_pass, 0, 0, 0, nullptr), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dispatched_count(), 1u) << "nothing dispatched while the batch holds the pass";
    batch.drain_here();
    EXPECT_FALSE(korvo_event_in_pass_of(engine_));
    std::lock_guard lock(journal_.mutex);
    ASSERT_EQ(journal_.dispatched.size(), 2u);
    EXPECT_EQ(journal_.dispatched[1].word1, 2u);
    EXPECT_EQ(journal_.dispatched[1].thread, std::this_thread::get_id());
    EXPECT_FALSE(journal_.passes.empty()) << "the next-tick callbacks ran";
  }
  {
    // Taken and not drained: the batch's end lets it go.
    korvo_event_wake_batch batch;
    ASSERT_TRUE(korvo_event_batch_pass(engine_));
  }
  EXPECT_FALSE(korvo_event_in_pass_of(engine_));
  ASSERT_TRUE(korvo_event_add2(engine_, KORVO_EVENT_DATA, 0, 3, 0, cancel));
  wait_dispatched(3);
}

// A sleeping engine is woken for a timer only when the timer is due before
// the engine would wake anyway.
TEST_F(EventEngine, ATimerDueAfterTheEnginesOwnWakeUpGivesNoWakeUp) {
  start();
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 10'000'000'000, 1, cancel));
  while (engine_->sleeping.load() == 0 || engine_->sleep_deadline.load() == UINT64_MAX) std::this_thread::yield();
  const uint64_t idle = engine_->idle_passes.load();
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 20'000'000'000, 2, cancel));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine_->idle_passes.load(), idle) << "woken for a timer due after its own wake-up";
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 1'000'000, 3, cancel));
  wait_dispatched(1);
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.dispatched[0].word1, 3u);
}

// A timer posted inside a wake batch whose end runs the engine's pass on the
// posting thread (drain_here) still wakes the engine's sleeping thread: that
// pass takes only what is due, and the thread would sleep on past the timer
// (a participant's periodic heartbeats stopped so when a receive thread's
// pass held its posts to the batch's end).
TEST_F(EventEngine, ATimerPostedInABatchThatDrainsHereStillWakesTheEngine) {
  start();
  while (engine_->sleeping.load() == 0 || engine_->sleep_deadline.load() != UINT64_MAX) std::this_thread::yield();
  {
    korvo_event_wake_batch batch;
    ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 1, cancel));  // its wake-up held
    ASSERT_TRUE(korvo_event_add(engine_, kNormal, 20'000'000, 2, cancel));
    batch.drain_here();
  }
  std::unique_lock lock(journal_.mutex);
  EXPECT_TRUE(journal_.changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return journal_.dispatched.size() >= 2;
  })) << "the timer never ran";
}

TEST_F(EventEngine, FullDataQueueDropsTheNextReceivedRecord) {
  LogCapture log;
  config_->extra.event_data_buffer_max_size = 4;
  start_blocked();
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(korvo_event_add2(engine_, 0x300, 0, i, 100 + i, cancel));
  EXPECT_FALSE(korvo_event_add2(engine_, 0x300, 0, 4, 104, cancel));
  EXPECT_TRUE(korvo_event_add2(engine_, 0x300, 2, 5, 105, cancel));  // a timer: not bounded
  {
    std::lock_guard lock(journal_.mutex);
    ASSERT_EQ(journal_.cancelled.size(), 1u);
    EXPECT_EQ(journal_.cancelled[0].type, 0x300u);
    EXPECT_EQ(journal_.cancelled[0].word1, 4u);
    EXPECT_EQ(journal_.cancelled[0].word2, 104u);
  }
  // Three more refusals: the first and the second and fourth (powers of two) are logged.
  for (uint64_t i = 6; i < 9; ++i) EXPECT_FALSE(korvo_event_add2(engine_, 0x300, 0, i, 100 + i, cancel));
  EXPECT_EQ(korvo_event_data_dropped(engine_), 4u);
  release();
  wait_dispatched(1 + 5);
  {
    std::lock_guard lock(journal_.mutex);
    EXPECT_EQ(journal_.cancelled.size(), 4u);
  }
  std::vector<std::string> drops;
  for (const std::string &line : log.lines())
    if (line.starts_with("W Event Data queue of")) drops.push_back(line);
  EXPECT_EQ(drops, (std::vector<std::string>{
                       "W Event Data queue of test-engine-with-a-long full: 1 received records dropped",
                       "W Event Data queue of test-engine-with-a-long full: 2 received records dropped",
                       "W Event Data queue of test-engine-with-a-long full: 4 received records dropped"}));
}

// A poster that may wait is held back while the data queue is full and gets
// its place as soon as a pass takes the queue: nothing is dropped. One that
// posts from a pass of the same engine cannot wait (nothing would empty the
// queue) and is refused at once.
TEST_F(EventEngine, AWaitingPosterGetsRoomOnceAPassTakesTheQueue) {
  config_->extra.event_data_buffer_max_size = 4;
  start_blocked();
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(korvo_event_add2(engine_, 0x300, 0, i, 100 + i, cancel));
  std::atomic<int> posted{-1};
  std::thread poster(
      [&] { posted = korvo_event_add2_wait(engine_, 0x300, 0, 4, 104, cancel, 3600000000000ULL) ? 1 : 0; });
  while (engine_->room_waiters.load() == 0) std::this_thread::yield();
  EXPECT_EQ(posted.load(), -1);
  release();
  poster.join();
  EXPECT_EQ(posted.load(), 1);
  wait_dispatched(1 + 5);
  EXPECT_EQ(korvo_event_data_dropped(engine_), 0u);
  std::lock_guard lock(journal_.mutex);
  EXPECT_TRUE(journal_.cancelled.empty());
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(journal_.dispatched[1 + i].word2, 100 + i);
}

std::atomic<int> g_inner_posted{-1};
void post_to_self(korvo_event *engine, uint64_t, uint64_t, uint64_t) {
  g_inner_posted = korvo_event_add2_wait(engine, 0x300, 0, 9, 109, cancel, 3600000000000ULL) ? 1 : 0;
}

TEST_F(EventEngine, APosterInsideTheEnginesOwnPassDoesNotWait) {
  config_->extra.event_data_buffer_max_size = 4;
  start_blocked();
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(korvo_event_add2(engine_, 0x300, 0, i, 100 + i, cancel));
  // Runs at the end of the blocker's pass, while the data queue is still full.
  ASSERT_NE(korvo_event_add_nextick(engine_, post_to_self, 0, 0, 0, nullptr), 0u);
  release();
  while (g_inner_posted.load() == -1) std::this_thread::yield();
  EXPECT_EQ(g_inner_posted.load(), 0);
  EXPECT_EQ(korvo_event_data_dropped(engine_), 1u);
  EXPECT_FALSE(korvo_event_in_pass());
}

// Timers run by due time; equal due times (here clamped at overflow) keep
// posting order, which destroy's cancel sweep shows.
TEST_F(EventEngine, TimersRunByDueTimeAndTiesKeepPostingOrder) {
  LogCapture log;
  start();
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(korvo_event_add(engine_, 0x104, UINT64_MAX - i, i, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, 0x104, 90000000, 30, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, 0x104, 30000000, 10, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, 0x104, 60000000, 20, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, 0x40000001, 0, 1, cancel));  // a timer type, due at once
  wait_dispatched(4);
  korvo_event_stop(engine_);
  korvo_event_destroy(engine_);
  engine_ = nullptr;
  {
    std::lock_guard lock(journal_.mutex);
    std::vector<uint64_t> order;
    for (const Record &r : journal_.dispatched) order.push_back(r.word1);
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 10, 20, 30}));
    std::vector<uint64_t> cancelled;
    for (const Record &r : journal_.cancelled) cancelled.push_back(r.word1);
    EXPECT_EQ(cancelled, (std::vector<uint64_t>{0, 1, 2, 3}));
  }
  int overflows = 0;
  bool counted = false;
  for (const std::string &line : log.lines()) {
    overflows += line.starts_with("D Event Timer event detected overflow: type: 00000104");
    counted |= line == "D Event Timer event is not cleared: 4";
  }
  EXPECT_EQ(overflows, 4);
  EXPECT_TRUE(counted);
}

TEST_F(EventEngine, NextTickFromADispatchRunsInTheSamePassAfterTheReadyEvents) {
  start_blocked();
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 1, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 2, cancel));
  release();
  journal_.wait([&] { return journal_.passes.size() >= 2; });
  std::lock_guard lock(journal_.mutex);
  // close_pass was queued by the first dispatch of the pass and ran after both.
  EXPECT_EQ(journal_.passes, (std::vector<uint64_t>{1, 2}));
}

// An event waits in the timer or the normal queue by the delay it was posted
// with; a cancel by type and selector finds it in either.
TEST_F(EventEngine, CancelFindsDelayedAndImmediateEventsOfTheType) {
  start_blocked();
  int record_a = 0, record_b = 0;
  const auto a = reinterpret_cast<uint64_t>(&record_a);
  const auto b = reinterpret_cast<uint64_t>(&record_b);
  for (uint64_t w2 : {a, b, a}) ASSERT_TRUE(korvo_event_add2(engine_, 0x300, 0, 1, w2, cancel));
  ASSERT_TRUE(korvo_event_add2(engine_, 0x300, 1000000000, 1, a, cancel));  // delayed: timer queue
  ASSERT_TRUE(korvo_event_add(engine_, 0x101, 0, 7, cancel));               // immediate: normal queue
  ASSERT_TRUE(korvo_event_add(engine_, 0x101, 1000000000, 7, cancel));      // timer queue
  ASSERT_TRUE(korvo_event_add3(engine_, kNormal, 0, 1, 2, 3, cancel));

  EXPECT_EQ(korvo_event_cancel(engine_, 0x300, 2, a), 3u);
  EXPECT_EQ(korvo_event_cancel(engine_, 0x300, 2, a), 0u);
  EXPECT_EQ(korvo_event_cancel(engine_, 0x101, 1, 7), 2u);
  EXPECT_EQ(korvo_event_cancel(engine_, kNormal, 3, 2), 0u);
  EXPECT_EQ(korvo_event_cancel(engine_, kNormal, 3, 3), 1u);
  uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 1, 0xC1};
  uint8_t other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 2, 0xC1};
  ASSERT_TRUE(korvo_event_add2(engine_, 0x1006, 5000000000, 0, reinterpret_cast<uint64_t>(guid), cancel));
  ASSERT_TRUE(korvo_event_add2(engine_, 0x1006, 5000000000, 0, reinterpret_cast<uint64_t>(other), cancel));
  uint8_t probe[16];
  std::memcpy(probe, guid, 16);
  EXPECT_EQ(korvo_event_cancel(engine_, 0x1006, select_guid_event_cancel_selector, reinterpret_cast<uint64_t>(probe)),
            1u);
  EXPECT_EQ(
      korvo_event_cancel(engine_, 0x1006, select_guid_prefix_event_cancel_selector, reinterpret_cast<uint64_t>(probe)),
      1u);
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.cancelled.size(), 8u);
}

// A cancel callback may cancel again on the same queue (as releasing the last
// reference of an entity does): no callback runs under a queue lock.
void cancel_and_cancel_more(korvo_event_node *node) {
  cancel(node);
  if (node->word1 == 1) korvo_event_cancel(g_engine, 0x102, 1, 2);
}

TEST_F(EventEngine, CancelCallbacksMayCancelAgain) {
  start_blocked();
  ASSERT_TRUE(korvo_event_add(engine_, 0x102, 5000000000, 1, cancel_and_cancel_more));
  ASSERT_TRUE(korvo_event_add(engine_, 0x102, 5000000000, 2, cancel_and_cancel_more));
  EXPECT_EQ(korvo_event_cancel(engine_, 0x102, 1, 1), 1u);
  std::lock_guard lock(journal_.mutex);
  ASSERT_EQ(journal_.cancelled.size(), 2u);
  EXPECT_EQ(journal_.cancelled[1].word1, 2u);
}

// With IO_PASSTHROUGH on, immediate posts do not wake the engine; delayed
// ones still do.
TEST_F(EventEngine, PassthroughSuppressesWakeUpsOfImmediatePosts) {
  config_->extra.io_passthrough = 1;
  start_blocked();
  // Whether the posts since the last look asked to wake the engine (a busy
  // engine like this one is only signalled once it sleeps).
  uint64_t seen = engine_->posts.load();
  auto wake_flag = [&] {
    const uint64_t now = engine_->posts.load();
    const bool asked = now != seen;
    seen = now;
    return asked ? 1 : 0;
  };
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 1, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, 0x300, 0, 2, cancel));
  ASSERT_NE(korvo_event_add_nextick(engine_, close_pass, 0, 0, 0, cancel), 0u);
  EXPECT_EQ(wake_flag(), 0);
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 1, 3, cancel));  // immediate, but not 0
  EXPECT_EQ(wake_flag(), 1);
  ASSERT_TRUE(korvo_event_add(engine_, 0x104, 1000, 4, cancel));
  EXPECT_EQ(wake_flag(), 1);
}

TEST_F(EventEngine, CancelNextTickRemovesOnlyAQueuedOne) {
  start_blocked();
  const korvo_event_nextick_handle handle = korvo_event_add_nextick(engine_, close_pass, 1, 2, 3, cancel);
  ASSERT_NE(handle, 0u);
  korvo_event_cancel_nextick(engine_, handle);
  korvo_event_cancel_nextick(engine_, handle);  // gone: nothing happens
  korvo_event_cancel_nextick(engine_, 0);       // names nothing
  {
    std::lock_guard lock(journal_.mutex);
    ASSERT_EQ(journal_.cancelled.size(), 1u);
    EXPECT_EQ(journal_.cancelled[0].word1, 1u);
  }
  // While the engine's thread is mid-pass, a non-blocking drain returns at once.
  EXPECT_NE(korvo_event_drain(engine_, true), 0);
}

// A thread that drains the engine itself holds the pass; the engine's thread,
// woken meanwhile by a post, sleeps instead of spinning on the pass, and the
// drainer hands it the event its pass left behind.
TEST_F(EventEngine, EngineThreadTurnedAwayByADrainerGetsWhatTheDrainerLeft) {
  start();
  while (engine_->idle_passes.load() == 0) std::this_thread::yield();
  std::thread drainer([&] {
    korvo_event_wake_batch held;  // the sleeping engine's thread is not woken for the blocker
    ASSERT_TRUE(korvo_event_add(engine_, kBlock, 0, 0, cancel));
    EXPECT_EQ(korvo_event_drain(engine_, true), 0);
  });
  journal_.wait([&] { return journal_.blocked; });
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 7, cancel));
  while (engine_->turned_away.load() == 0) std::this_thread::yield();
  release();
  drainer.join();
  wait_dispatched(2);
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.dispatched[1].word1, 7u);
  EXPECT_TRUE(journal_.cancelled.empty());
}

// A chain of next-tick callbacks run by the engine's thread: A posts B, B
// posts C and then cancels with A's handle, kept after A ran. C's node is
// allocated right after A's was freed, in the same thread, so it usually gets
// A's address; the stale handle must still name nothing.
korvo_event_nextick_handle g_stale = 0;
constexpr uint64_t kTickC = 3;

void record_tick(korvo_event *, uint64_t word1, uint64_t, uint64_t) {
  std::lock_guard lock(g_journal->mutex);
  g_journal->dispatched.push_back({0, word1, 0});
  g_journal->changed.notify_all();
}
void tick_b(korvo_event *engine, uint64_t, uint64_t, uint64_t) {
  korvo_event_add_nextick(engine, record_tick, kTickC, 0, 0, cancel);
  korvo_event_cancel_nextick(engine, g_stale);
}
void tick_a(korvo_event *engine, uint64_t, uint64_t, uint64_t) {
  korvo_event_add_nextick(engine, tick_b, 0, 0, 0, cancel);
}
void tick_start(korvo_event *engine, uint64_t, uint64_t, uint64_t) {
  g_stale = korvo_event_add_nextick(engine, tick_a, 0, 0, 0, cancel);
}

TEST_F(EventEngine, AHandleKeptAfterItsCallbackRanCancelsNothing) {
  start();
  constexpr size_t kRounds = 20;
  for (size_t round = 1; round <= kRounds; ++round) {
    ASSERT_NE(korvo_event_add_nextick(engine_, tick_start, 0, 0, 0, cancel), 0u);
    journal_.wait([&] { return journal_.dispatched.size() + journal_.cancelled.size() >= round; });
  }
  std::lock_guard lock(journal_.mutex);
  EXPECT_TRUE(journal_.cancelled.empty()) << journal_.cancelled.size() << " of " << kRounds << " cancelled";
  EXPECT_EQ(journal_.dispatched.size(), kRounds);
  for (const Record &r : journal_.dispatched) EXPECT_EQ(r.word1, kTickC);
}

TEST_F(EventEngine, DestroyCancelsEveryQueuedEventAndLogsTheCounts) {
  LogCapture log;
  start_blocked();
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(korvo_event_add(engine_, 0x102, 3600000000000ULL, i, cancel));
  ASSERT_TRUE(korvo_event_add(engine_, kNormal, 0, 9, cancel));
  ASSERT_NE(korvo_event_add_nextick(engine_, close_pass, 0, 0, 0, cancel), 0u);
  // Stop while the blocker runs: the normal event and the next-tick stay queued.
  std::thread stopper([&] { korvo_event_stop(engine_); });
  while (arch_thread_is_running(engine_->thread.load())) std::this_thread::yield();
  release();
  stopper.join();
  const size_t dispatched_before = dispatched_count();
  korvo_event_destroy(engine_);
  engine_ = nullptr;
  std::lock_guard lock(journal_.mutex);
  // The blocker's pass still ran both next-tick callbacks (queued before it
  // ended); the three timers and the normal event were cancelled.
  EXPECT_EQ(dispatched_before, 1u);
  EXPECT_EQ(journal_.dispatched.size(), 1u);
  EXPECT_EQ(journal_.cancelled.size(), 4u);
  bool timer = false, normal = false;
  for (const std::string &line : log.lines()) {
    timer |= line == "D Event Timer event is not cleared: 3";
    normal |= line == "D Event Normal event is not cleared: 1";
  }
  EXPECT_TRUE(timer);
  EXPECT_TRUE(normal);
}

// Every accepted or refused event ends exactly once, dispatched or cancelled,
// while four threads post, one cancels and the engine runs.
std::atomic<uint8_t> *g_hits = nullptr;
void count_hit(korvo_event_node *node) {
  g_hits[node->word1].fetch_add(1);
}
void count_hit_tick(korvo_event *, uint64_t id, uint64_t, uint64_t) {
  g_hits[id].fetch_add(1);
}

TEST(EventEngineStress, EveryEventIsDispatchedOrCancelledExactlyOnce) {
  ConfigOverride config;
  config->extra.event_data_buffer_max_size = 64;  // the data queue fills now and then
  constexpr int kPosters = 4;
  const uint64_t per_poster = 40000 / korvo::test::kStressScale;
  const uint64_t total = kPosters * per_poster;
  std::vector<std::atomic<uint8_t>> hits(total);
  g_hits = hits.data();

  auto *engine = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  ASSERT_TRUE(korvo_event_init(engine, "stress"));
  ASSERT_TRUE(korvo_event_start(engine, count_hit));
  std::atomic<bool> posting{true};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&, p] {
      for (uint64_t i = 0; i < per_poster; ++i) {
        const uint64_t id = p * per_poster + i;
        switch (id % 5) {
          case 0:
            korvo_event_add2(engine, 0x300, 0, id, id & 7, count_hit);
            break;
          case 1:
            korvo_event_add(engine, 0x104, 1 + (id % 3) * 1000, id, count_hit);
            break;
          case 2:
            korvo_event_add_nextick(engine, count_hit_tick, id, 0, 0, count_hit);
            break;
          case 3:
            korvo_event_drain(engine, true);
            [[fallthrough]];
          default:
            korvo_event_add(engine, kNormal, 0, id, count_hit);
            break;
        }
      }
    });
  }
  std::thread canceller([&] {
    while (posting.load()) {
      korvo_event_cancel(engine, 0x300, 2, 3);
      korvo_event_cancel(engine, 0x104, 1, 0);  // matches nothing: word1 is never 0 for timers
      std::this_thread::yield();
    }
  });
  for (std::thread &t : threads) t.join();
  posting.store(false);
  canceller.join();
  korvo_event_stop(engine);
  korvo_event_destroy(engine);  // cancels whatever is still queued
  uint64_t wrong = 0;
  for (uint64_t id = 0; id < total; ++id) wrong += hits[id].load() != 1;
  EXPECT_EQ(wrong, 0u);
  g_hits = nullptr;
}

}  // namespace
