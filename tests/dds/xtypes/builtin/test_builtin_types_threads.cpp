// Eight threads reach every built-in accessor at once, in different orders;
// each support is built once and every thread sees the same finished one.
// Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "builtin_types.h"
#include "builtin_types_init.h"
#include "builtin_types_internal.h"

namespace korvo::builtin::test {
namespace {

using korvo::builtin_detail::Unit;

std::vector<const Unit *> all_units() {
  std::vector<const Unit *> out;
  for (size_t t = 0; t < builtin_detail::unit_table_count; ++t)
    for (size_t i = 0; i < *builtin_detail::unit_tables[t].count; ++i)
      out.push_back(&builtin_detail::unit_tables[t].units[i]);
  return out;
}

TEST(BuiltinTypesThreads, ConcurrentFirstUseBuildsEachSupportOnce) {
  const std::vector<const Unit *> units = all_units();
  ASSERT_EQ(units.size(), 210u);
  ASSERT_EQ(builtin_types_created_count(), 0u);
  constexpr int kThreads = 8;
  std::vector<std::vector<dds_TypeSupport *>> seen(kThreads, std::vector<dds_TypeSupport *>(units.size()));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Thread t walks the table from its own starting point, half of them backwards.
      const size_t n = units.size();
      for (size_t k = 0; k < n; ++k) {
        const size_t i = t % 2 == 0 ? (k + t * 29) % n : (n - 1 - (k + t * 17) % n);
        dds_TypeSupport *ts = units[i]->get_instance();
        seen[t][i] = ts;
        // A support is usable the moment it is returned.
        if (ts != nullptr) (void)dds_TypeSupport_get_size(ts);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_NE(seen[0][i], nullptr) << units[i]->flat_name;
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << units[i]->flat_name;
    EXPECT_EQ(units[i]->get_instance(), seen[0][i]);
  }
  EXPECT_EQ(builtin_types_created_count(), 210u);
}

// A first use may enter a reference cycle at any of its types; whichever one
// it is, the whole cycle is built and every support comes out whole. Each
// entry point runs in a fork of this process taken while it has built
// nothing, so each starts from scratch.
TEST(BuiltinTypesThreads, FirstUseFromAnyTypeBuildsItsWholeCycle) {
  if (builtin_types_created_count() != 0)
    GTEST_SKIP() << "needs a process that has built nothing yet: run this test on its own";
  const std::vector<const Unit *> units = all_units();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Each child builds all 210 supports, many times dearer under the
  // sanitizers: every fifth entry point there, each one elsewhere.
  constexpr size_t kStride = 5;
#else
  constexpr size_t kStride = 1;
#endif
  for (size_t at = 0; at < units.size(); at += kStride) {
    const Unit *first = units[at];
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (first->get_instance() == nullptr) std::_Exit(3);
      for (const Unit *unit : units)
        if (unit->get_instance() == nullptr) std::_Exit(4);
      std::_Exit(builtin_types_created_count() == units.size() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first->flat_name << ": status " << status;
  }
}

}  // namespace
}  // namespace korvo::builtin::test
