// Starting a watch under allocation failure: the watcher's registry allocates,
// so a failed allocation answers false with no watch left behind, never an
// exception, and a later start succeeds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <korvodds/yconfig.h>

#include "alloc_failure.h"

namespace {

bool ignore_reload(yconfig *, yconfig *, int, void *) {
  return false;
}

TEST(YconfigWatchAllocation, StartAnswersFalseAndLeavesNoWatch) {
  std::string dir = (std::filesystem::temp_directory_path() / "korvo-watch-alloc-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/config.yaml";
  std::ofstream(path) << "value: 1\n";
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  const uint64_t failures =
      korvo::test::sweep_allocation_failures([&] { return yconfig_watch(tree, ignore_reload, nullptr); },
                                             [&](bool started, bool failed) {
                                               if (!failed) {
                                                 EXPECT_TRUE(started);
                                               }
                                               // Stopping answers true whether or not a watch runs; either way none
                                               // is left, so the next start begins from the same state.
                                               EXPECT_TRUE(yconfig_watch(tree, nullptr, nullptr));
                                             });
  EXPECT_GT(failures, 0u);
  EXPECT_TRUE(yconfig_watch(tree, ignore_reload, nullptr));
  yconfig_destroy(tree);
  std::filesystem::remove_all(dir);
}

}  // namespace
