// The YAML tree under allocation failure: loading, writing and printing answer
// their documented results when memory runs out, and never let a C++
// exception out of the C interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <korvodds/yconfig.h>

#include "alloc_failure.h"

namespace {

// All three tests read /a/d back as "text", so changing that key or value here breaks their
// checks.
const std::string kText = "a:\n  b: [1, 2, {c: 3}]\n  d: text\npassword: secret\n";

yconfig *load() {
  return yconfig_create_from_yaml(kText.data(), kText.size());
}

TEST(YconfigAllocation, LoadAnswersNullWithErrnoTwo) {
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [] {
        // Preset to a value the check never expects, so a 2 seen afterwards was set by the load,
        // not left over.
        errno = -1;
        yconfig *tree = load();
        // Captures errno right beside the result, before later calls can overwrite it.
        return std::make_pair(tree, errno);
      },
      [](std::pair<yconfig *, int> got, bool failed) {
        if (failed) {
          EXPECT_EQ(got.first, nullptr);
          EXPECT_EQ(got.second, 2);
        } else {
          ASSERT_NE(got.first, nullptr);
          EXPECT_STREQ(yconfig_get(got.first, "/a/d"), "text");
        }
        // Frees the tree of a successful run; after a failed one the expected pointer is null.
        yconfig_destroy(got.first);
      });
  // Without at least one injected failure, the failure branch above would pass untested.
  EXPECT_GT(failures, 0u);
}

TEST(YconfigAllocation, WriteKeepsTheDocumentWhenMemoryRunsOut) {
  FILE *sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  // One tree serves every attempt, so a failed write must leave it whole for the next.
  yconfig *tree = load();
  ASSERT_NE(tree, nullptr);
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [&] { return yconfig_write(tree, sink); },
      [&](bool written, bool failed) {
        EXPECT_EQ(written, !failed);
        if (failed) {
          EXPECT_STREQ(yconfig_get(tree, "/a/d"), "text");  // kept for a later attempt
        } else {
          EXPECT_EQ(yconfig_get(tree, "/a/d"), nullptr);  // consumed
        }
      });
  EXPECT_GT(failures, 0u);
  // A successful write consumes the document but not the handle.
  yconfig_destroy(tree);
  std::fclose(sink);
}

TEST(YconfigAllocation, PrintStopsQuietly) {
  yconfig *tree = load();
  ASSERT_NE(tree, nullptr);
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [&] {
        yconfig_dump(tree);
        return 0;
      },
      [](int, bool) {});
  EXPECT_GT(failures, 0u);
  // Unlike writing, printing leaves the document in place, even after failed attempts.
  EXPECT_STREQ(yconfig_get(tree, "/a/d"), "text");
  yconfig_destroy(tree);
}

}  // namespace
