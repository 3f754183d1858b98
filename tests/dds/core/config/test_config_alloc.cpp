// Loading the process-wide configuration under allocation failure. The file
// search and the section readers use strings and lists; config_init answers
// false for a failed allocation (never an exception, which would also leave
// the load's spin flag set), keeps no half-read tree, and a later call loads
// the file. A program of its own: the file path is chosen once per process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "alloc_failure.h"
#include "config.h"
#include "config_test_support.h"

using namespace korvo::test;

namespace {

TEST(ConfigAllocation, InitAnswersFalseAndLoadsLater) {
  TempDir dir;
  const std::string path = dir.write("alloc.yaml", "LOGGING:\n  type: file\n  level: warn\n  file: {path: \"" +
                                                       dir.file("log_${pid}_${HOME}") +
                                                       "\", max_size: 4096, max_rotation: 3}\n"
                                                       "WIRE:\n  interface: auto\n  enable_loopback: false\n");
  EnvGuard env("KORVODDS_CONFIG", path.c_str());
  LogCapture log;  // the section readers' lines stay out of the output
  // Some readers do without what failed (an empty interface list): such a
  // load succeeds, and is dropped so that the next run loads again.
  uint64_t refused = 0;
  const auto check = [&](bool loaded, bool failed) {
    if (!failed) {
      EXPECT_TRUE(loaded);
    }
    refused += !loaded;
    if (KORVODDS_CONFIG != nullptr) {
      EXPECT_EQ(KORVODDS_CONFIG->tree != nullptr, loaded);
    }
    if (loaded && failed) config_shutdown();
  };
  korvo::test::sweep_allocation_failures(config_init, check);
  EXPECT_GT(refused, 0u);
  ASSERT_NE(KORVODDS_CONFIG, nullptr);
  EXPECT_NE(KORVODDS_CONFIG->tree, nullptr);
  EXPECT_EQ(std::string(KORVODDS_CONFIG_FILE_PATH), path);
  config_shutdown();
}

}  // namespace
