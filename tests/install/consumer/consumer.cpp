// A C++ application built against an installed KorvoDDS through
// find_package(KorvoDDS).
#include <cstdio>
#include <memory>

#include <korvodds/dds.h>

int main() {
  // The deleter's return type has to be spelled out because the function returns a code, which the
  // pointer discards. The wait set is deleted when main returns, after the guard.
  std::unique_ptr<dds_WaitSet, dds_ReturnCode_t (*)(dds_WaitSet *)> ws(dds_WaitSet_create(), dds_WaitSet_delete);
  dds_GuardCondition *guard = dds_GuardCondition_create();
  dds_ConditionSeq *active = dds_ConditionSeq_create(1);
  if (!ws || guard == nullptr || active == nullptr) return 1;
  dds_WaitSet_attach_condition(ws.get(), guard);
  // The trigger must be set before the wait, which has no short timeout to end it.
  dds_GuardCondition_set_trigger_value(guard, true);
  const dds_Duration_t infinite{0x7fffffff, 0xffffffffu};
  const bool fired = dds_WaitSet_wait(ws.get(), active, &infinite) == dds_RETCODE_OK;
  dds_ConditionSeq_delete(active);
  dds_GuardCondition_delete(guard);
  const dds_Long answer = 42;
  std::printf("c++ ok: %d\n", static_cast<int>(answer));
  return fired ? 0 : 1;
}
