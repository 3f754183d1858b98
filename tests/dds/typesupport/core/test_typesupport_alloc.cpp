// Type supports under allocation failure: creation from metastring pieces and
// the generated singletons (a reference cycle) answer null when an allocation
// fails, leave no half-built singleton behind, and succeed on a later call.
#include <gtest/gtest.h>

#include <cstdint>

#include <korvodds/typesupport.h>

#include "alloc_failure.h"

namespace {

dds_TypeSupport_singleton cycle_a, cycle_b;
dds_TypeSupport *CycleB_get_instance();
dds_TypeSupport *CycleA_get_instance() {
  static const char *const pieces[] = {"!a{(type=CycleA,member=2)i(name=v,key)", "{(type=CycleB,name=b,external)"};
  static dds_TypeSupport *(*const refs[])(void) = {CycleB_get_instance};
  return dds_TypeSupport_get_singleton(&cycle_a, pieces, 2, refs, 1);
}
dds_TypeSupport *CycleB_get_instance() {
  static const char *const pieces[] = {"!a{(type=CycleB,member=2)i(name=w){(type=CycleA,name=a,external,optional)"};
  static dds_TypeSupport *(*const refs[])(void) = {CycleA_get_instance};
  return dds_TypeSupport_get_singleton(&cycle_b, pieces, 1, refs, 1);
}

void forget_cycle() {
  for (dds_TypeSupport_singleton *slot : {&cycle_a, &cycle_b}) {
    dds_TypeSupport_delete(slot->instance);
    *slot = dds_TypeSupport_singleton{};
  }
}

TEST(TypeSupportAllocation, CreationFromPiecesAnswersNull) {
  static const char *const pieces[] = {"!a{(type=P,member=3)i(name=k,key)'(name=s)", "<(name=q)d()"};
  const auto create = [] { return dds_TypeSupport_create2(pieces, 2); };
  // A failure the type support can do without (a compiled plan) may still
  // give a working object.
  const auto check = [](dds_TypeSupport *ts, bool failed) {
    if (!failed) {
      EXPECT_NE(ts, nullptr);
    }
    if (ts != nullptr) {
      EXPECT_TRUE(ts->meta->initialized);
    }
    dds_TypeSupport_delete(ts);
  };
  EXPECT_GT(korvo::test::sweep_allocation_failures(create, check), 0u);
}

TEST(TypeSupportAllocation, SingletonCycleIsBuiltWholeOrNotAtAll) {
  const auto check = [](dds_TypeSupport *a, bool failed) {
    if (!failed) {
      EXPECT_NE(a, nullptr);
    }
    EXPECT_EQ(cycle_a.building, nullptr);
    EXPECT_EQ(cycle_b.building, nullptr);
    if (a == nullptr) {
      // Nothing was published, and a later call builds the whole cycle.
      EXPECT_EQ(cycle_a.instance, nullptr);
      EXPECT_EQ(cycle_b.instance, nullptr);
      a = CycleA_get_instance();
      ASSERT_NE(a, nullptr);
    }
    EXPECT_EQ(cycle_a.instance, a);
    ASSERT_NE(cycle_b.instance, nullptr);
    EXPECT_EQ(a->meta[2].linked_type, cycle_b.instance->meta);
    forget_cycle();
  };
  EXPECT_GT(korvo::test::sweep_allocation_failures(CycleA_get_instance, check), 0u);
}

}  // namespace
