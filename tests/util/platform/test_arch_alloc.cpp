// The network interface list under allocation failure: the reply buffers and
// the record list are C++ vectors, so each failed allocation gives the answer
// of a failed enumeration (0, false) and never an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <korvodds/arch.h>

#include "alloc_failure.h"

namespace {

TEST(ArchAllocation, InterfaceListAnswersItsFailureResults) {
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  if (count <= 0) GTEST_SKIP() << "no interface addresses visible here";
  uint64_t failures =
      korvo::test::sweep_allocation_failures([] { return arch_nicinfo_enumerate(nullptr, 0); },
                                             [&](int32_t got, bool failed) { EXPECT_EQ(got, failed ? 0 : count); });
  EXPECT_GT(failures, 0u);

  arch_nicinfo first{};
  ASSERT_TRUE(arch_nicinfo_enumerate(&first, 1) == 1);
  failures = korvo::test::sweep_allocation_failures(
      [&] {
        arch_nicinfo found{};
        return arch_nicinfo_get(first.name, &found) && std::strcmp(found.name, first.name) == 0;
      },
      [](bool found, bool failed) { EXPECT_EQ(found, !failed); });
  EXPECT_GT(failures, 0u);
}

}  // namespace
