/* A C11 application built against an installed KorvoDDS through pkg-config. */
#include <stdio.h>
#include <korvodds/dds.h>

int main(void) {
  dds_WaitSet *ws = dds_WaitSet_create();
  dds_GuardCondition *guard = dds_GuardCondition_create();
  dds_ConditionSeq *active = dds_ConditionSeq_create(1);
  const dds_Duration_t zero = {0, 0};
  dds_Boolean fired = 0;
  if (ws == NULL || guard == NULL || active == NULL) return 1;
  if (dds_WaitSet_attach_condition(ws, guard) != dds_RETCODE_OK) return 1;
  /* A zero timeout makes the wait a poll. The guard has not been triggered yet, so a timeout is
     the right answer and success would be an error. */
  if (dds_WaitSet_wait(ws, active, &zero) != dds_RETCODE_TIMEOUT) return 1;
  dds_GuardCondition_set_trigger_value(guard, 1);
  /* The result is stored before the sequence is deleted, because its length is part of the check. */
  fired = dds_WaitSet_wait(ws, active, &zero) == dds_RETCODE_OK && dds_ConditionSeq_length(active) == 1;
  dds_ConditionSeq_delete(active);
  dds_GuardCondition_delete(guard);
  if (dds_WaitSet_delete(ws) != dds_RETCODE_OK || !fired) return 1;
  printf("c ok: data available mask 0x%x\n", (unsigned)dds_DATA_AVAILABLE_STATUS);
  return 0;
}
