// The file logger under allocation failure: pruning earlier dated files
// allocates, so creation answers null and a write with a due rotation answers
// 0 (line dropped) when memory runs out, with no exception out of the C
// interface and no directory handle left open.
#include <korvodds/glog.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "alloc_failure.h"

namespace {

namespace fs = std::filesystem;

size_t open_descriptors() {
  size_t n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) n += e.is_symlink() || !e.is_directory();
  return n;
}

class GlogAllocation : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvo_glog_alloc_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    base_ = (dir_ / "app").string();
    glog_copy_default_config_file(&config_, base_.c_str());
    config_.max_rotation = 3;
    config_.period = GLOG_PERIOD_DAY;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Earlier dated files, enough that every rotation prunes one.
  void add_earlier_files() {
    for (const char *old : {"app.2020_01_01_5.0", "app.2020_01_02_5.1", "app.2021_06_01_7.0", "app.2022_01_01_9.2"})
      std::ofstream(dir_ / old) << "x";
  }

  fs::path dir_;
  std::string base_;
  glog_config config_{};
};

TEST_F(GlogAllocation, CreationAnswersNullAndClosesTheDirectory) {
  const size_t descriptors = open_descriptors();
  add_earlier_files();
  const uint64_t failures =
      korvo::test::sweep_allocation_failures([&] { return glog_create(&config_); },
                                             [&](glog *log, bool failed) {
                                               EXPECT_EQ(log == nullptr, failed);
                                               glog_destroy(log);
                                               EXPECT_EQ(open_descriptors(), descriptors);
                                               add_earlier_files();  // again: a failure part-way may have pruned some
                                             });
  EXPECT_GT(failures, 0u);
}

TEST_F(GlogAllocation, WriteWithDueRotationDropsTheLine) {
  glog *log = glog_create(&config_);
  ASSERT_NE(log, nullptr);
  add_earlier_files();  // once: a failed rotation removes none, so each run sees the same
  const size_t descriptors = open_descriptors();
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [&] {
        log->open_time.tv_sec -= 86400;  // the next line starts a new day's file
        return glog_write(log, GLOG_LEVEL_INFO, 0, nullptr, 0, "line %d", 1);
      },
      [&](int64_t written, bool failed) {
        if (failed) {
          EXPECT_EQ(written, 0);
        } else {
          EXPECT_GT(written, 0);
        }
        // A dropped line leaves no file open; the next write opens one.
        EXPECT_LE(open_descriptors(), descriptors);
      });
  EXPECT_GT(failures, 0u);
  EXPECT_GT(glog_write(log, GLOG_LEVEL_INFO, 0, nullptr, 0, "after"), 0);
  glog_destroy(log);
}

}  // namespace
