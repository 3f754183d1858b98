// Concurrent attach, detach, trigger, wait and delete on wait sets and
// conditions: run under ThreadSanitizer, it checks the lock order, that no
// wake-up is lost and that no wait set is woken after it left a condition's
// list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>

namespace korvo::test {
namespace {

TEST(WaitSetStress, ConcurrentAttachDetachTriggerAndWait) {
  constexpr int kConditions = 4;
  constexpr int kWaitSets = 2;
  constexpr int kRounds = 2000;
  dds_GuardCondition *guards[kConditions];
  for (auto *&g : guards) g = dds_GuardCondition_create();
  dds_WaitSet *sets[kWaitSets];
  for (auto *&w : sets) w = dds_WaitSet_create();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  for (int w = 0; w < kWaitSets; ++w) {
    threads.emplace_back([&, w] {
      dds_ConditionSeq *out = dds_ConditionSeq_create(kConditions);
      const dds_Duration_t timeout{0, 2'000'000u};
      while (!stop) {
        if (dds_WaitSet_wait(sets[w], out, &timeout) == dds_RETCODE_OK) {
          ++woken;
          auto *g = static_cast<dds_GuardCondition *>(dds_ConditionSeq_get(out, 0));
          dds_GuardCondition_set_trigger_value(g, false);
        }
      }
      dds_ConditionSeq_delete(out);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        dds_WaitSet *w = sets[(i + t) % kWaitSets];
        dds_GuardCondition *g = guards[(i * 3 + t) % kConditions];
        if (i % 2 == 0) {
          EXPECT_EQ(dds_WaitSet_attach_condition(w, g), dds_RETCODE_OK);
        } else {
          const dds_ReturnCode_t rc = dds_WaitSet_detach_condition(w, g);
          EXPECT_TRUE(rc == dds_RETCODE_OK || rc == dds_RETCODE_PRECONDITION_NOT_MET);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) dds_GuardCondition_set_trigger_value(guards[i % kConditions], true);
  });
  for (size_t i = kWaitSets; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (int i = 0; i < kWaitSets; ++i) threads[static_cast<size_t>(i)].join();

  // Every condition is still alive and consistent: attach it everywhere,
  // trigger it, and each wait set reports exactly the attached conditions.
  for (auto *g : guards) dds_GuardCondition_set_trigger_value(g, true);
  for (auto *w : sets) {
    for (auto *g : guards) ASSERT_EQ(dds_WaitSet_attach_condition(w, g), dds_RETCODE_OK);
    dds_ConditionSeq *out = dds_ConditionSeq_create(kConditions);
    const dds_Duration_t zero{0, 0};
    EXPECT_EQ(dds_WaitSet_wait(w, out, &zero), dds_RETCODE_OK);
    EXPECT_EQ(dds_ConditionSeq_length(out), static_cast<uint32_t>(kConditions));
    dds_ConditionSeq_delete(out);
  }
  for (auto *g : guards) dds_GuardCondition_delete(g);
  for (auto *w : sets) EXPECT_EQ(dds_WaitSet_delete(w), dds_RETCODE_OK);
}

// Two threads hand a turn back and forth through two guard conditions, each
// waiting on its own wait set: every hand-over must wake the other side. A
// lost wake-up shows as a TIMEOUT of the (generous) wait below.
TEST(WaitSetStress, PingPongThroughTwoWaitSetsLosesNoWakeUp) {
  constexpr int kRounds = 5000;
  const dds_Duration_t patience{10, 0};
  dds_GuardCondition *to_b = dds_GuardCondition_create();
  dds_GuardCondition *to_a = dds_GuardCondition_create();
  dds_WaitSet *a_waits = dds_WaitSet_create();
  dds_WaitSet *b_waits = dds_WaitSet_create();
  ASSERT_EQ(dds_WaitSet_attach_condition(a_waits, to_a), dds_RETCODE_OK);
  ASSERT_EQ(dds_WaitSet_attach_condition(b_waits, to_b), dds_RETCODE_OK);

  std::atomic<int> b_turns{0};
  std::thread b([&] {
    dds_ConditionSeq *out = dds_ConditionSeq_create(1);
    for (int i = 0; i < kRounds; ++i) {
      if (dds_WaitSet_wait(b_waits, out, &patience) != dds_RETCODE_OK) break;
      dds_GuardCondition_set_trigger_value(to_b, false);
      ++b_turns;
      dds_GuardCondition_set_trigger_value(to_a, true);
    }
    dds_ConditionSeq_delete(out);
  });
  dds_ConditionSeq *out = dds_ConditionSeq_create(1);
  int a_turns = 0;
  for (int i = 0; i < kRounds; ++i) {
    dds_GuardCondition_set_trigger_value(to_b, true);
    if (dds_WaitSet_wait(a_waits, out, &patience) != dds_RETCODE_OK) break;
    dds_GuardCondition_set_trigger_value(to_a, false);
    ++a_turns;
  }
  b.join();
  EXPECT_EQ(a_turns, kRounds);
  EXPECT_EQ(b_turns.load(), kRounds);
  dds_ConditionSeq_delete(out);
  for (auto *g : {to_a, to_b}) dds_GuardCondition_delete(g);
  EXPECT_EQ(dds_WaitSet_delete(a_waits), dds_RETCODE_OK);
  EXPECT_EQ(dds_WaitSet_delete(b_waits), dds_RETCODE_OK);
}

// A wait set is woken from another thread right up to its deletion: the
// wake-up signals after releasing the wait set's own mutex, and must still
// never touch a wait set that has left the condition (run under the
// sanitizers, a late signal is a use after free).
TEST(WaitSetStress, WaitSetDeletedWhileItsConditionKeepsFiring) {
  constexpr int kRounds = 500;
  dds_GuardCondition *guard = dds_GuardCondition_create();
  std::atomic<bool> stop{false};
  std::thread firing([&] {
    while (!stop) dds_GuardCondition_set_trigger_value(guard, true);
  });
  dds_ConditionSeq *out = dds_ConditionSeq_create(1);
  const dds_Duration_t patience{10, 0};
  for (int i = 0; i < kRounds; ++i) {
    dds_WaitSet *w = dds_WaitSet_create();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(dds_WaitSet_attach_condition(w, guard), dds_RETCODE_OK);
    EXPECT_EQ(dds_WaitSet_wait(w, out, &patience), dds_RETCODE_OK);
    EXPECT_EQ(dds_WaitSet_detach_condition(w, guard), dds_RETCODE_OK);
    EXPECT_EQ(dds_WaitSet_delete(w), dds_RETCODE_OK);
  }
  stop = true;
  firing.join();
  dds_ConditionSeq_delete(out);
  dds_GuardCondition_delete(guard);
}

}  // namespace
}  // namespace korvo::test
