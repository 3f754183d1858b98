// Logger on the standard streams: the exact line header, the level split, the
// hex dump, colours and the fallback logger.
#include <korvodds/glog.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "line_match.h"

namespace {

using korvo::test::full_match;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Lets a unique_ptr release the logger through glog_destroy, so a test that stops at a failed
// ASSERT still frees it.
struct GlogDeleter {
  void operator()(glog *log) const { glog_destroy(log); }
};
using GlogPtr = std::unique_ptr<glog, GlogDeleter>;

// Starts from the standard output defaults and replaces just type and tag, so the type must decide
// the stream even for the standard error and split loggers. The result is null when glog_create
// refuses the record. Tags passed here are string literals, which outlive the logger.
GlogPtr make_logger(int32_t type, const char *tag = nullptr) {
  glog_config config;
  glog_copy_default_config_stdout(&config);
  config.type = type;
  config.tag = tag;
  return GlogPtr(glog_create(&config));
}

// Header of the calling process and thread for a line of the given letter.
std::string header_pattern(char letter, const std::string &tag) {
  // The process and thread ids are read when the pattern is built, so this must run on the thread
  // that wrote the line. The tag goes in unescaped: a character special to regular expressions
  // would act as one.
  return R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d )" + std::to_string(getpid()) + " " + std::to_string(gettid()) + " " +
         letter + " " + tag + " ";
}

TEST(GlogStream, HeaderHasDateTimeMillisPidTidLetterAndTag) {
  auto log = make_logger(GLOG_TYPE_STDOUT, "Tag");
  ASSERT_NE(log, nullptr);
  // The clock is read on both sides of the write because the second may change in between; the
  // stamp must match one of the seconds in that span.
  const time_t before = time(nullptr);
  CaptureStdout();
  const int64_t n = glog_write(log.get(), GLOG_LEVEL_INFO, 0, nullptr, 0, "hello %d %s", 42, "x");
  const std::string out = GetCapturedStdout();
  const time_t after = time(nullptr);
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  EXPECT_TRUE(full_match(out, header_pattern('I', "Tag") + "hello 42 x\n")) << out;

  // The date and time are the local time of the reading, two digits each.
  bool matched = false;
  for (time_t t = before; t <= after && !matched; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, so 2024 is stored as 124 and printed as 24, and
    // January is printed as 01.
    snprintf(stamp, sizeof stamp, "%02d-%02d-%02d %02d:%02d:%02d.", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    matched = out.rfind(stamp, 0) == 0;
  }
  EXPECT_TRUE(matched) << out;
}

TEST(GlogStream, EveryLevelHasItsLetter) {
  auto log = make_logger(GLOG_TYPE_STDOUT, "t");
  EXPECT_STREQ(loglevel_char, "VDIWESF");
  // The level is the index into the letters: 0 gives V, 3 gives W and 6 gives F.
  for (int32_t level = 0; level <= 6; ++level) {
    CaptureStdout();
    glog_write(log.get(), level, 0, nullptr, 0, "m");
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(full_match(out, header_pattern("VDIWESF"[level], "t") + "m\n")) << out;
  }
}

TEST(GlogStream, NullTagLeavesTwoBlanksAfterTheLetter) {
  auto log = make_logger(GLOG_TYPE_STDOUT);
  CaptureStdout();
  glog_write(log.get(), GLOG_LEVEL_WARN, 0, nullptr, 0, "msg");
  const std::string out = GetCapturedStdout();
  // The blanks on either side of the tag are written even when the tag is null, hence two in a
  // row.
  EXPECT_NE(out.find(" W  msg\n"), std::string::npos) << out;
}

TEST(GlogStream, StdioSplitsErrorsAndAboveToStandardError) {
  auto log = make_logger(GLOG_TYPE_STDIO);
  ASSERT_NE(log, nullptr);
  // Both streams are captured for each level, so a line that went to the wrong stream or to both
  // is noticed. The split lies between 3, on standard output, and 4, on standard error.
  for (int32_t level = 0; level <= 6; ++level) {
    CaptureStdout();
    CaptureStderr();
    glog_write(log.get(), level, 0, nullptr, 0, "level %d", level);
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    const std::string &used = level >= 4 ? err : out;
    const std::string &unused = level >= 4 ? out : err;
    EXPECT_NE(used.find("level " + std::to_string(level) + "\n"), std::string::npos) << level;
    EXPECT_TRUE(unused.empty()) << level << ": " << unused;
  }
}

TEST(GlogStream, TypesOneAndTwoUseOneStreamForAllLevels) {
  auto to_err = make_logger(GLOG_TYPE_STDERR);
  auto to_out = make_logger(GLOG_TYPE_STDOUT);
  CaptureStdout();
  CaptureStderr();
  // The lowest level goes to the standard error logger and the highest to the standard output one,
  // the reverse of what the split by level would do.
  glog_write(to_err.get(), GLOG_LEVEL_VERBOSE, 0, nullptr, 0, "a");
  glog_write(to_out.get(), GLOG_LEVEL_FATAL, 0, nullptr, 0, "b");
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find(" V  a\n"), std::string::npos) << err;
  EXPECT_NE(out.find(" F  b\n"), std::string::npos) << out;
  EXPECT_EQ(err.find(" F "), std::string::npos);
}

TEST(GlogStream, DumpWritesSixteenBytesPerLineWithPrintableColumn) {
  auto log = make_logger(GLOG_TYPE_STDOUT);
  unsigned char block[20];
  // The bytes run from 0x3c to 0x4f. Two are then replaced by unprintable values, 0x00 and 0x7f,
  // which must appear as dots in the text column. Twenty bytes make one full line of 16 and one of
  // 4, whose text column follows directly without padding.
  for (int i = 0; i < 20; ++i) block[i] = static_cast<unsigned char>(0x3C + i);  // '<' ...
  block[1] = 0x00;
  block[2] = 0x7F;
  CaptureStdout();
  const int64_t n = glog_write(log.get(), GLOG_LEVEL_DEBUG, 0, block, sizeof block, "dump");
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  const std::string expected_dump =
      "dump\n"
      "3c 00 7f 3f 40 41 42 43 44 45 46 47 48 49 4a 4b <..?@ABCDEFGHIJK\n"
      "4c 4d 4e 4f LMNO\n";
  ASSERT_GE(out.size(), expected_dump.size());
  // Only the end is compared, since the header in front holds the time and ids.
  EXPECT_EQ(out.substr(out.size() - expected_dump.size()), expected_dump) << out;
}

TEST(GlogStream, DumpNeedsBothDataAndLength) {
  auto log = make_logger(GLOG_TYPE_STDOUT);
  const char block[4] = {1, 2, 3, 4};
  CaptureStdout();
  glog_write(log.get(), GLOG_LEVEL_DEBUG, 0, block, 0, "zero length");
  glog_write(log.get(), GLOG_LEVEL_DEBUG, 0, nullptr, 4, "null data");
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("zero length\n"), std::string::npos);
  EXPECT_NE(out.find("null data\n"), std::string::npos);
  // One newline per message: a dump written for either call would add another line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(GlogStream, ColourWrapsTheWholeLineAndIsCounted) {
  auto log = make_logger(GLOG_TYPE_STDOUT);
  const char block[2] = {'a', 'b'};
  CaptureStdout();
  // The byte count includes both escape sequences. The colour starts before the header, and the
  // reset comes after the dump's last newline, so the dump is coloured too.
  const int64_t n = glog_write(log.get(), GLOG_LEVEL_ERROR, GLOG_COLOR_RED, block, 2, "red");
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  EXPECT_EQ(out.rfind("\033[31m", 0), 0u) << out;
  const std::string tail = "red\n61 62 ab\n\033[0m";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_STREQ(color_string[0], "");
  EXPECT_STREQ(color_string[7], "\033[37m");
}

TEST(GlogStream, NullLoggerOrFormatWritesNothing) {
  auto log = make_logger(GLOG_TYPE_STDOUT);
  CaptureStdout();
  EXPECT_EQ(glog_write(nullptr, GLOG_LEVEL_FATAL, 0, nullptr, 0, "x"), 0);
  EXPECT_EQ(glog_write(log.get(), GLOG_LEVEL_FATAL, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(GlogStream, WriteMacroFiltersByLevel) {
  auto log = make_logger(GLOG_TYPE_STDOUT);
  glog_set_level(log.get(), GLOG_LEVEL_WARN);
  EXPECT_EQ(glog_get_level(log.get()), GLOG_LEVEL_WARN);
  CaptureStdout();
  // INFO lies below the WARN threshold and is dropped; a line at exactly the threshold is kept.
  GLOG_WRITE(log.get(), GLOG_LEVEL_INFO, "dropped %d", 1);
  GLOG_WRITE(log.get(), GLOG_LEVEL_WARN, "kept %d", 2);
  // The cast gives the macro a typed null pointer, as a bare nullptr has no glog type. The call
  // must do nothing.
  GLOG_WRITE(static_cast<glog *>(nullptr), GLOG_LEVEL_FATAL, "nowhere");
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("kept 2\n"), std::string::npos);
}

TEST(GlogConfig, LayoutAndDefaults) {
  EXPECT_EQ(sizeof(glog_config), 88u);
  glog_config config;
  // Filling the record with a nonzero pattern first exposes a field that the defaults leave unset,
  // since it would keep 0xab bytes.
  std::memset(&config, 0xAB, sizeof config);
  glog_copy_default_config_stderr(&config);
  EXPECT_EQ(config.type, GLOG_TYPE_STDERR);
  EXPECT_EQ(config.stream, stderr);
  EXPECT_EQ(config.level, 0);
  EXPECT_EQ(config.tag, nullptr);
  EXPECT_FALSE(config.flush);

  glog_copy_default_config_file(&config, "/tmp/x");
  EXPECT_EQ(config.type, GLOG_TYPE_FILE);
  EXPECT_STREQ(config.path, "/tmp/x");
  // 16777216 bytes is 16 MiB.
  EXPECT_EQ(config.max_size, 16777216u);
  EXPECT_EQ(config.max_rotation, 8u);
  EXPECT_EQ(config.max_lifespan, 0);
  EXPECT_EQ(config.period, 0);
  EXPECT_FALSE(config.pid_in_name);
  // The reserved bytes held 0xab at the start of the test, so zeros here show that they were
  // cleared on purpose.
  for (uint8_t b : config.reserved) EXPECT_EQ(b, 0);
}

TEST(GlogConfig, UnknownTypeIsRefused) {
  glog_config config;
  glog_copy_default_config_stdout(&config);
  config.type = 4;
  EXPECT_EQ(glog_create(&config), nullptr);
  glog_destroy(nullptr);
}

TEST(GlogGlobal, FallbackLoggerExistsAtStartOnStandardOutput) {
  // Checked with ASSERT because the lines below dereference the pointer.
  ASSERT_NE(GLOG_GLOBAL_INSTANCE, nullptr);
  EXPECT_EQ(GLOG_GLOBAL_INSTANCE->config.type, GLOG_TYPE_STDOUT);
  EXPECT_EQ(GLOG_GLOBAL_INSTANCE->file, stdout);
  EXPECT_EQ(glog_get_level(GLOG_GLOBAL_INSTANCE), GLOG_LEVEL_VERBOSE);
  EXPECT_GE(GLOG_GLOBAL_INSTANCE_REFCNT, 1);
  CaptureStdout();
  glog_write(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_INFO, 0, nullptr, 0, "fallback");
  // The two blanks after the letter show that the fallback logger has no tag.
  EXPECT_NE(GetCapturedStdout().find(" I  fallback\n"), std::string::npos);
}

}  // namespace
