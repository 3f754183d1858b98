// Logger on rotating files: file names, size-driven rotation and reuse of
// indexes, over-long lines, periods, lifespans, pruning and failed rotations.
#include <korvodds/glog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "line_match.h"
#include "str_cat.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::full_match;

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class GlogFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvo_glog_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    base_ = (dir_ / "app").string();
  }
  void TearDown() override {
    glog_destroy(log_);
    fs::remove_all(dir_);
  }

  glog *create(uint64_t max_size, uint64_t max_rotation, int32_t period = 0, bool pid = false) {
    glog_config config;
    glog_copy_default_config_file(&config, base_.c_str());
    config.max_size = max_size;
    config.max_rotation = max_rotation;
    config.period = period;
    config.pid_in_name = pid;
    config.tag = "T";
    glog_destroy(log_);
    config.flush = true;  // so that the files can be read while open
    log_ = glog_create(&config);
    return log_;
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::string base_;
  glog *log_ = nullptr;
};

TEST_F(GlogFile, CreationChecksTheRecord) {
  EXPECT_EQ(create(100, 1), nullptr);  // at least two indexes
  EXPECT_EQ(create(0, 3), nullptr);    // a size limit
  glog_config config;
  glog_copy_default_config_file(&config, nullptr);
  EXPECT_EQ(glog_create(&config), nullptr);
  glog_copy_default_config_file(&config, "/nonexistent-dir/korvo/app");
  EXPECT_EQ(glog_create(&config), nullptr);
  EXPECT_TRUE(names().empty());

  ASSERT_NE(create(100, 2), nullptr);
  EXPECT_EQ(names(), std::set<std::string>{"app.0"});
  EXPECT_EQ(log_->file_index, 0);
}

TEST_F(GlogFile, LineIsCountedExactlyAndCarriesNoColour) {
  ASSERT_NE(create(4096, 3), nullptr);
  const char block[3] = {'x', '\n', 'y'};
  const int64_t n = glog_write(log_, GLOG_LEVEL_WARN, GLOG_COLOR_GREEN, block, 3, "value=%d", 7);
  glog_write(log_, GLOG_LEVEL_INFO, GLOG_COLOR_RED, nullptr, 0, "second");
  glog_destroy(log_);
  log_ = nullptr;
  const std::string text = read_file(dir_ / "app.0");
  EXPECT_EQ(text.find('\033'), std::string::npos);
  const std::string head =
      R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d )" + std::to_string(getpid()) + " " + std::to_string(gettid());
  EXPECT_TRUE(full_match(text, head + " W T value=7\n78 0a 79 x.y\n" + head + " I T second\n")) << text;
  // The result is the first line with its dump, up to the second header.
  EXPECT_EQ(n, static_cast<int64_t>(text.find("x.y\n") + 4));
}

TEST_F(GlogFile, FourthFileReusesAndEmptiesIndexZero) {
  // Each line is well under 100 bytes, so a 100-byte file holds one or two.
  ASSERT_NE(create(100, 3), nullptr);
  std::vector<int32_t> indexes;
  int line = 0;
  while (indexes.size() < 4) {
    if (indexes.empty() || indexes.back() != log_->file_index) indexes.push_back(log_->file_index);
    if (indexes.size() == 4) break;
    glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "line %03d", line++);
    ASSERT_LT(line, 100);
  }
  EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1, 2, 0}));
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "line %03d", line);
  EXPECT_EQ(names(), (std::set<std::string>{"app.0", "app.1", "app.2"}));
  for (const auto &name : names()) EXPECT_LE(fs::file_size(dir_ / name), 100u) << name;
  // Index 0 was emptied when reused: it holds only lines written since.
  const std::string first = read_file(dir_ / "app.0");
  EXPECT_EQ(first.find("line 000"), std::string::npos) << first;
  char last[32];  // room for any int
  snprintf(last, sizeof last, "line %03d\n", line);
  EXPECT_NE(first.find(last), std::string::npos) << first;
  EXPECT_EQ(read_file(dir_ / "app.1").find("line 000"), std::string::npos);
}

TEST_F(GlogFile, OverflowingLineStartsAgainInTheNextFile) {
  ASSERT_NE(create(120, 3), nullptr);
  const int64_t first = glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "short");
  ASSERT_GT(first, 0);
  const std::string big(60, 'b');
  const int64_t second = glog_write(log_, GLOG_LEVEL_INFO, 0, big.data(), 20, "%s", big.c_str());
  EXPECT_EQ(log_->file_index, 1);
  EXPECT_EQ(static_cast<uint64_t>(second), log_->bytes_written);
  glog_destroy(log_);
  log_ = nullptr;
  const std::string old_file = read_file(dir_ / "app.0");
  const std::string new_file = read_file(dir_ / "app.1");
  EXPECT_LE(old_file.size(), 120u);
  EXPECT_EQ(new_file.size(), static_cast<size_t>(second));
  EXPECT_NE(new_file.find(big + "\n"), std::string::npos);
  EXPECT_EQ(new_file.find("short"), std::string::npos);
  // The pieces that fitted before the overflow (here the header) stay at the
  // end of the old file.
  ASSERT_GT(old_file.size(), static_cast<size_t>(first));
  EXPECT_TRUE(full_match(old_file.substr(first), R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ \d+ I T )")) << old_file;
}

TEST_F(GlogFile, LineLongerThanAFileEndsAndTheNextLineRotates) {
  ASSERT_NE(create(50, 3), nullptr);
  const std::string huge(500, 'h');
  const int64_t n = glog_write(log_, GLOG_LEVEL_INFO, 0, huge.data(), huge.size(), "%s", huge.c_str());
  EXPECT_GT(n, 500 * 4);
  // It was written whole into one fresh file instead of rotating for ever.
  EXPECT_EQ(log_->bytes_written, static_cast<uint64_t>(n));
  const int32_t index = log_->file_index;
  EXPECT_EQ(fs::file_size(dir_ / ("app." + std::to_string(index))), static_cast<uintmax_t>(n));
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "after");
  EXPECT_EQ(log_->file_index, (index + 1) % 3);
  // Same for an empty message that does not fit in an empty file.
  ASSERT_NE(create(5, 2), nullptr);
  EXPECT_GT(glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "%s", ""), 5);
}

TEST_F(GlogFile, LifespanRotatesAnOldFile) {
  glog_config config;
  glog_copy_default_config_file(&config, base_.c_str());
  config.max_lifespan = 10;
  config.flush = true;
  log_ = glog_create(&config);
  ASSERT_NE(log_, nullptr);
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "young");
  EXPECT_EQ(log_->file_index, 0);
  log_->open_time.tv_sec -= 11;  // opened 11 s ago
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "old");
  EXPECT_EQ(log_->file_index, 1);
  EXPECT_NE(read_file(dir_ / "app.1").find("old\n"), std::string::npos);
}

TEST_F(GlogFile, HourPeriodOpensADatedFileInANewHour) {
  ASSERT_NE(create(1 << 20, 4, GLOG_PERIOD_HOUR, true), nullptr);
  const std::string dated("app_" + std::to_string(getpid()) + R"(\.\d{4}_\d\d_\d\d_\d+\.(\d))");
  auto current = names();
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(full_match(*current.begin(), dated)) << *current.begin();
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "same hour");
  EXPECT_EQ(log_->file_index, 0);
  log_->open_time.tv_sec -= 3600;  // the file was opened in the previous hour
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "new hour");
  EXPECT_EQ(log_->file_index, 1);
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(GlogFile, PeriodPrunesTheOldestEarlierFiles) {
  // Earlier files of a previous run, oldest first by the date in their names.
  for (const char *old : {"app.2020_01_01_5.0", "app.2020_01_02_5.1", "app.2021_06_01_7.0", "app.2022_01_01_100.3",
                          "unrelated.2020_01_01_1.0", "app.notdated"})
    std::ofstream(dir_ / old) << "x";
  ASSERT_NE(create(1 << 20, 3, GLOG_PERIOD_DAY), nullptr);
  // Creation prunes while at least 3 earlier files exist: two are left, plus the new one.
  auto left = names();
  EXPECT_EQ(left.count("app.2020_01_01_5.0"), 0u);
  EXPECT_EQ(left.count("app.2020_01_02_5.1"), 0u);
  EXPECT_EQ(left.count("app.2021_06_01_7.0"), 1u);
  EXPECT_EQ(left.count("app.2022_01_01_100.3"), 1u);
  EXPECT_EQ(left.count("unrelated.2020_01_01_1.0"), 1u);
  EXPECT_EQ(left.count("app.notdated"), 1u);
  EXPECT_EQ(left.size(), 5u);
  // Each rotation removes one more once three earlier files exist.
  log_->open_time.tv_sec -= 86400;
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "next day");
  left = names();
  EXPECT_EQ(left.count("app.2021_06_01_7.0"), 0u);
  EXPECT_EQ(left.size(), 5u);
}

TEST_F(GlogFile, FailedRotationDropsLinesWithoutBlocking) {
  ASSERT_NE(create(1 << 20, 3), nullptr);
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "before");
  fs::remove_all(dir_);
  log_->bytes_written = log_->config.max_size;  // force a rotation
  EXPECT_EQ(glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "lost"), 0);
  EXPECT_EQ(log_->file, nullptr);
  EXPECT_EQ(log_->file_index, 0);
  std::atomic<int64_t> from_thread{-1};
  std::thread([&] { from_thread = glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "lost too"); }).join();
  EXPECT_EQ(from_thread.load(), 0);
  fs::create_directories(dir_);
  EXPECT_GT(glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "back"), 0);
  EXPECT_EQ(log_->file_index, 1);
  EXPECT_NE(read_file(dir_ / "app.1").find("back\n"), std::string::npos);
}

TEST_F(GlogFile, ForkedChildWritesItsOwnIds) {
  ASSERT_NE(create(1 << 20, 2), nullptr);
  glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "parent");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string text = read_file(dir_ / "app.0");
  const std::string ids = std::to_string(child) + " " + std::to_string(child);
  EXPECT_NE(text.find(korvo::test::cat(" ", ids, " I T child\n")), std::string::npos) << text;
  EXPECT_NE(text.find(korvo::test::cat(" ", std::to_string(getpid()), " ", std::to_string(gettid()), " I T parent\n")),
            std::string::npos)
      << text;
}

TEST_F(GlogFile, ConcurrentWritersProduceWholeLines) {
  ASSERT_NE(create(4000, 50), nullptr);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) glog_write(log_, GLOG_LEVEL_INFO, 0, nullptr, 0, "t%d i%03d end", t, i);
    });
  for (auto &th : threads) th.join();
  glog_destroy(log_);
  log_ = nullptr;
  int lines = 0;
  const std::string header(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ \d+ I T )");
  const std::string line = header + R"(t\d i\d{3} end)";
  for (const auto &name : names()) {
    std::string text = read_file(dir_ / name);
    // A line that overflowed a file starts again in the next one; the header
    // that fitted stays, unterminated, at the end of the old file. Where that
    // happens depends on the widths of the process and thread ids.
    if (!text.empty() && text.back() != '\n') {
      const size_t last = text.rfind('\n') + 1;  // 0 when there is no newline
      EXPECT_TRUE(full_match(text.substr(last), header)) << text.substr(last);
      text.resize(last);
    }
    std::istringstream in(text);
    for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(full_match(l, line)) << l;
    EXPECT_LE(fs::file_size(dir_ / name), 4000u);
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
