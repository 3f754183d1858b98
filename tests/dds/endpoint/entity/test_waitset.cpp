// Conditions and wait sets: attach/detach bookkeeping, the single-waiter rule,
// time-outs on the monotonic clock and wake-ups from other threads.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <korvodds/dcps.h>

#include "condition.h"
#include "waitset.h"

namespace korvo::test {
namespace {

constexpr dds_Duration_t ZERO{0, 0};
// The marker for a wait without end. Its nanosecond part lies far above 999,999,999, so it has to
// be recognised before the range check that refuses such values.
constexpr dds_Duration_t INFINITE{0x7FFFFFFF, 0xFFFFFFFFu};

// Uses the monotonic clock so that a change of the wall clock cannot distort a measured wait. The
// seconds are widened before multiplying, so 2 s and 5 ns give 2000000005 without overflow.
uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Reads the count through the common Condition head, which the cast takes to be at the start of
// the guard. The creator holds one reference and each wait set it is attached to holds another.
int32_t ref_count(dds_GuardCondition *g) {
  return std::atomic_ref<int32_t>(reinterpret_cast<Condition *>(g)->ref.count).load();
}

// Gives each test a fresh wait set and an output sequence. Tests may delete their guards while
// still attached, since the wait set keeps its own hold until TearDown deletes it.
class WaitSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dds_WaitSet_create();
    active_ = dds_ConditionSeq_create(4);
    ASSERT_NE(ws_, nullptr);
    ASSERT_NE(active_, nullptr);
  }
  void TearDown() override {
    if (ws_ != nullptr) {
      // Deletion is refused while a thread waits, so this also checks that no test leaves a waiter
      // behind.
      EXPECT_EQ(dds_WaitSet_delete(ws_), dds_RETCODE_OK);
    }
    dds_ConditionSeq_delete(active_);
  }
  dds_WaitSet *ws_ = nullptr;
  dds_ConditionSeq *active_ = nullptr;
};

TEST_F(WaitSetTest, ZeroTimeoutOnFalseConditionAnswersTimeoutAtOnceWithEmptyOutput) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  // Stale content of the output is dropped.
  dds_ConditionSeq_add(active_, g);
  // The clock is read before the call, so the measured time includes the whole wait.
  const uint64_t start = monotonic_ns();
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &ZERO), dds_RETCODE_TIMEOUT);
  EXPECT_LT(monotonic_ns() - start, 1'000'000'000u);  // no sleep: generous for loaded machines
  EXPECT_EQ(dds_ConditionSeq_length(active_), 0u);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, TimedWaitOnFalseConditionLastsAtLeastItsTimeout) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  // A tenth of a second. Only the lower bound is checked, because a busy machine may wake the
  // thread late but the wait must never end early.
  const dds_Duration_t timeout{0, 100'000'000u};
  const uint64_t start = monotonic_ns();
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &timeout), dds_RETCODE_TIMEOUT);
  EXPECT_GE(monotonic_ns() - start, 100'000'000u);
  EXPECT_EQ(dds_ConditionSeq_length(active_), 0u);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, ConditionTrueBeforeAttachEndsTheNextWaitAtOnce) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  ASSERT_EQ(dds_GuardCondition_set_trigger_value(g, true), dds_RETCODE_OK);
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  // The wait has to look at the conditions before it sleeps. Nothing changes after the attach, so
  // a wait that only reacted to changes would hang here.
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &INFINITE), dds_RETCODE_OK);
  ASSERT_EQ(dds_ConditionSeq_length(active_), 1u);
  EXPECT_EQ(dds_ConditionSeq_get(active_, 0), g);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, OnlyTrueConditionsAreReportedInAttachOrder) {
  dds_GuardCondition *g[4];
  for (auto *&c : g) {
    c = dds_GuardCondition_create();
    ASSERT_EQ(dds_WaitSet_attach_condition(ws_, c), dds_RETCODE_OK);
  }
  // Triggered in the order 3, 1 but expected as 1, 3: the output follows the order of attachment
  // and not the order in which conditions became true.
  dds_GuardCondition_set_trigger_value(g[3], true);
  dds_GuardCondition_set_trigger_value(g[1], true);
  // A zero time-out still evaluates the conditions once, so true ones are reported instead of a
  // time-out.
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &ZERO), dds_RETCODE_OK);
  ASSERT_EQ(dds_ConditionSeq_length(active_), 2u);
  EXPECT_EQ(dds_ConditionSeq_get(active_, 0), g[1]);
  EXPECT_EQ(dds_ConditionSeq_get(active_, 1), g[3]);
  for (auto *c : g) dds_GuardCondition_delete(c);
}

TEST_F(WaitSetTest, GuardSetFromAnotherThreadWakesAnInfiniteWait) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  std::thread setter([g] {
    // Lets the main thread most likely block first, so that the trigger has to wake it. If the
    // guard is set earlier, the wait finds it true and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dds_GuardCondition_set_trigger_value(g, true);
  });
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &INFINITE), dds_RETCODE_OK);
  setter.join();
  ASSERT_EQ(dds_ConditionSeq_length(active_), 1u);
  EXPECT_EQ(dds_ConditionSeq_get(active_, 0), g);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, AttachingToAWaitingSetWakesItWhenTheConditionIsTrue) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  // Set before attaching, so the attach is the only event that can end the wait; no later trigger
  // change comes to the rescue.
  dds_GuardCondition_set_trigger_value(g, true);
  std::atomic<bool> done{false};
  // A plain variable is enough, because it is read only after join, which orders the waiter's
  // write before the read.
  dds_ReturnCode_t rc = dds_RETCODE_ERROR;
  std::thread waiter([&] {
    rc = dds_WaitSet_wait(ws_, active_, &INFINITE);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The set is empty while the waiter sleeps, so this also shows that waiting with no conditions
  // attached is allowed.
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(rc, dds_RETCODE_OK);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, SecondConcurrentWaiterAndDeleteAreRefusedWhileOneWaits) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  // Tells the main thread that the waiter is running, not that it is already inside the wait; the
  // probing below settles that.
  std::atomic<bool> started{false};
  dds_ReturnCode_t first = dds_RETCODE_ERROR;
  std::thread waiter([&] {
    started = true;
    // The main thread's probes may hold the wait set for a moment: retry.
    while ((first = dds_WaitSet_wait(ws_, active_, &INFINITE)) == dds_RETCODE_PRECONDITION_NOT_MET) {
      // Refused because a probe holds the wait set just now. Without the retry the waiter could
      // lose the race once and leave with the wrong code.
      std::this_thread::yield();
    }
  });
  while (!started) std::this_thread::yield();
  // Probe until the waiter is inside its wait: from then on a second caller
  // is refused at once rather than queued.
  dds_ConditionSeq *other = dds_ConditionSeq_create(1);
  // One millisecond. A probe that gets in ends with TIMEOUT and frees the wait set, giving the
  // waiter another chance to enter.
  const dds_Duration_t tiny{0, 1'000'000u};
  dds_ReturnCode_t second = dds_RETCODE_TIMEOUT;
  while ((second = dds_WaitSet_wait(ws_, other, &tiny)) == dds_RETCODE_TIMEOUT) std::this_thread::yield();
  // The loop ends on any code but TIMEOUT, so this tells the expected refusal from some other
  // failure.
  EXPECT_EQ(second, dds_RETCODE_PRECONDITION_NOT_MET);
  // The refused delete has to leave the wait set intact: the waiter is still using it, and
  // TearDown deletes it later.
  EXPECT_EQ(dds_WaitSet_delete(ws_), dds_RETCODE_PRECONDITION_NOT_MET);
  // Frees the waiter from its endless wait; without it the join below would never return.
  dds_GuardCondition_set_trigger_value(g, true);
  waiter.join();
  EXPECT_EQ(first, dds_RETCODE_OK);
  dds_ConditionSeq_delete(other);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, AttachingTwiceListsTheConditionOnceAndHoldsItOnce) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  EXPECT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  EXPECT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  // One reference for the creator and one for the wait set. A second attach that took another
  // would show 3 and leave the guard alive after everything was deleted.
  EXPECT_EQ(ref_count(g), 2);
  dds_ConditionSeq *list = dds_ConditionSeq_create(2);
  ASSERT_EQ(dds_WaitSet_get_conditions(ws_, list), dds_RETCODE_OK);
  ASSERT_EQ(dds_ConditionSeq_length(list), 1u);
  EXPECT_EQ(dds_ConditionSeq_get(list, 0), g);
  // get_conditions appends: a second call lists it again after the first.
  ASSERT_EQ(dds_WaitSet_get_conditions(ws_, list), dds_RETCODE_OK);
  // Unlike a wait, which drops the old content of its output, this call keeps it: one entry from
  // each of the two calls.
  EXPECT_EQ(dds_ConditionSeq_length(list), 2u);
  dds_ConditionSeq_delete(list);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, DetachRules) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  // Detaching a condition that was never attached is refused, just like the second detach further
  // down.
  EXPECT_EQ(dds_WaitSet_detach_condition(ws_, g), dds_RETCODE_PRECONDITION_NOT_MET);
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  EXPECT_EQ(dds_WaitSet_detach_condition(ws_, g), dds_RETCODE_OK);
  // The wait set has given back its hold, leaving the creator's reference alone.
  EXPECT_EQ(ref_count(g), 1);
  EXPECT_EQ(dds_WaitSet_detach_condition(ws_, g), dds_RETCODE_PRECONDITION_NOT_MET);
  // A detached condition that becomes true no longer ends a wait.
  dds_GuardCondition_set_trigger_value(g, true);
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &ZERO), dds_RETCODE_TIMEOUT);
  dds_GuardCondition_delete(g);
}

TEST_F(WaitSetTest, DeletedGuardStaysUsableWhileAttached) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(ws_, g), dds_RETCODE_OK);
  dds_GuardCondition_set_trigger_value(g, true);
  dds_GuardCondition_delete(g);  // the wait set's hold keeps it alive
  EXPECT_EQ(dds_WaitSet_wait(ws_, active_, &ZERO), dds_RETCODE_OK);
  // The guard's address is still valid here only because the wait set holds it. After TearDown
  // deletes the set, g must not be used.
  EXPECT_EQ(dds_ConditionSeq_get(active_, 0), g);
  EXPECT_TRUE(dds_Condition_get_trigger_value(g));
  // Deleting the wait set releases the last hold (ASan/LSan see the free).
}

TEST_F(WaitSetTest, NullAndInvalidArguments) {
  dds_GuardCondition *g = dds_GuardCondition_create();
  // One above the largest valid nanosecond part, 999,999,999.
  const dds_Duration_t bad{1, 1'000'000'000u};
  const dds_Duration_t negative{-1, 0};
  // The calls run while this array is being initialised, and the loop afterwards only compares
  // results. Null arguments give ERROR, while a time-out that is present but out of range gives
  // BAD_PARAMETER.
  struct Case {
    const char *name;
    dds_ReturnCode_t got;
    dds_ReturnCode_t expected;
  } cases[] = {
      {"wait null self", dds_WaitSet_wait(nullptr, active_, &ZERO), dds_RETCODE_ERROR},
      {"wait null output", dds_WaitSet_wait(ws_, nullptr, &ZERO), dds_RETCODE_ERROR},
      {"wait null timeout", dds_WaitSet_wait(ws_, active_, nullptr), dds_RETCODE_ERROR},
      {"wait nanoseconds too large", dds_WaitSet_wait(ws_, active_, &bad), dds_RETCODE_BAD_PARAMETER},
      {"wait negative", dds_WaitSet_wait(ws_, active_, &negative), dds_RETCODE_BAD_PARAMETER},
      {"attach null self", dds_WaitSet_attach_condition(nullptr, g), dds_RETCODE_ERROR},
      {"attach null cond", dds_WaitSet_attach_condition(ws_, nullptr), dds_RETCODE_ERROR},
      {"detach null self", dds_WaitSet_detach_condition(nullptr, g), dds_RETCODE_ERROR},
      {"detach null cond", dds_WaitSet_detach_condition(ws_, nullptr), dds_RETCODE_ERROR},
      {"get_conditions null self", dds_WaitSet_get_conditions(nullptr, active_), dds_RETCODE_ERROR},
      {"get_conditions null seq", dds_WaitSet_get_conditions(ws_, nullptr), dds_RETCODE_ERROR},
      {"delete null", dds_WaitSet_delete(nullptr), dds_RETCODE_ERROR},
      {"guard set null", dds_GuardCondition_set_trigger_value(nullptr, true), dds_RETCODE_ERROR},
      {"query params null self", dds_QueryCondition_get_query_parameters(nullptr, nullptr), dds_RETCODE_ERROR},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // Accessors without a return code answer null with a neutral value: false, nullptr or 0.
  EXPECT_FALSE(dds_GuardCondition_get_trigger_value(nullptr));
  EXPECT_FALSE(dds_Condition_get_trigger_value(nullptr));
  EXPECT_EQ(dds_ReadCondition_get_datareader(nullptr), nullptr);
  EXPECT_EQ(dds_ReadCondition_get_sample_state_mask(nullptr), 0u);
  dds_GuardCondition_delete(nullptr);
  dds_GuardCondition_delete(g);
}

// A read condition whose slots a reader would fill: the accessors call them.
struct FakeRead {
  // Holds the read condition as its base, which in turn holds the common head, so one object can
  // be passed to the accessors of all three types.
  dds_QueryCondition query;
  bool trigger;
};

TEST(ReadConditionAccessors, CallTheReaderSlots) {
  // Static, so the lambdas below can use it without capturing it. A lambda with a capture would
  // not convert to the plain function pointers the slots need.
  static FakeRead fake{};
  fake.trigger = true;
  Condition *head = &fake.query.base.head;
  // The trigger function reads the flag on each call, so changing it later takes effect at once.
  // The last function is empty because the object has static storage and there is nothing to free.
  ASSERT_TRUE(Condition_init(
      head, &fake, [](void *) { return fake.trigger; }, [](void *) {}));
  // The three masks return 1, 2 and 4, so an accessor calling the wrong slot would give a visibly
  // wrong value.
  fake.query.base.get_sample_state_mask = [](dds_ReadCondition *) -> dds_SampleStateMask { return 1; };
  fake.query.base.get_view_state_mask = [](dds_ReadCondition *) -> dds_ViewStateMask { return 2; };
  fake.query.base.get_instance_state_mask = [](dds_ReadCondition *) -> dds_InstanceStateMask { return 4; };
  fake.query.base.get_datareader = [](dds_ReadCondition *) { return reinterpret_cast<dds_DataReader *>(&fake); };
  fake.query.get_query_expression = [](dds_QueryCondition *) { return "x > 1"; };
  // Returns 0, which the check below expects to equal dds_RETCODE_OK.
  fake.query.get_query_parameters = [](dds_QueryCondition *, dds_StringSeq *) -> dds_ReturnCode_t { return 0; };
  fake.query.set_query_parameters = [](dds_QueryCondition *, const dds_StringSeq *) -> dds_ReturnCode_t {
    return dds_RETCODE_UNSUPPORTED;
  };
  dds_ReadCondition *rc = &fake.query.base;
  dds_QueryCondition *qc = &fake.query;
  EXPECT_TRUE(dds_ReadCondition_get_trigger_value(rc));
  EXPECT_TRUE(dds_Condition_get_trigger_value(rc));
  EXPECT_EQ(dds_ReadCondition_get_sample_state_mask(rc), 1u);
  EXPECT_EQ(dds_ReadCondition_get_view_state_mask(rc), 2u);
  EXPECT_EQ(dds_ReadCondition_get_instance_state_mask(rc), 4u);
  EXPECT_EQ(dds_ReadCondition_get_datareader(rc), reinterpret_cast<dds_DataReader *>(&fake));
  // The query condition has no mask slot of its own filled here; the call gets its 4 from the slot
  // in its read-condition base.
  EXPECT_EQ(dds_QueryCondition_get_instance_state_mask(qc), 4u);
  EXPECT_STREQ(dds_QueryCondition_get_query_expression(qc), "x > 1");
  dds_StringSeq *params = dds_StringSeq_create(1);
  EXPECT_EQ(dds_QueryCondition_get_query_parameters(qc, params), dds_RETCODE_OK);
  EXPECT_EQ(dds_QueryCondition_set_query_parameters(qc, params), dds_RETCODE_UNSUPPORTED);
  // The slot would answer UNSUPPORTED, so ERROR shows that the null sequence is refused before the
  // slot is called.
  EXPECT_EQ(dds_QueryCondition_set_query_parameters(qc, nullptr), dds_RETCODE_ERROR);
  fake.trigger = false;
  EXPECT_FALSE(dds_QueryCondition_get_trigger_value(qc));
  dds_StringSeq_delete(params);
  // Ends what Condition_init set up without freeing the object. It comes last, since the accessors
  // above still use the head.
  Condition_fini(head);
}

}  // namespace
}  // namespace korvo::test
