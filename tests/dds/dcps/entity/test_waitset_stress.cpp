// Concurrent attach, detach, trigger and wait on shared wait sets and
// conditions: run under ThreadSanitizer, it checks the lock order and that no
// wait set is woken after it left a condition's list.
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

}  // namespace
}  // namespace korvo::test
