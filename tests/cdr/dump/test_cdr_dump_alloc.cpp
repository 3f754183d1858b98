// The dump functions under allocation failure: every allocation of a call
// failing in turn gives the documented out-of-memory result, never a C++
// exception out of the C interface, and the text written up to then is the
// start of the whole text.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/cdr_dump.h>
#include <korvodds/cdr_sample.h>

#include "alloc_failure.h"

namespace {

struct Rich {
  char *s;
  cdr_sequence *q;
  int16_t a[2];
};

// Builds the description and the sample in SetUp, before any failure is armed, so that the sweeps
// count only allocations made by the dump call.
class CdrDumpAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(cdr_parse(&meta_, "!a{(type=R,member=3)'(name=s)<(name=q)i()[(name=a,dimension=2)s()"), 0);
    rich_.s = strdup("say \"hi\" \\ now\n");
    rich_.q = cdr_sequence_create(2, 4);
    const int32_t v[2] = {7, -1};
    std::memcpy(rich_.q->data, v, sizeof v);
    rich_.q->length = 2;
    rich_.a[0] = 3;
    rich_.a[1] = -4;
    // These tests look at return codes, so the text written to a stream can be thrown away.
    sink_ = std::fopen("/dev/null", "w");
    ASSERT_NE(sink_, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, when the stream may not have been
    // opened.
    if (sink_ != nullptr) std::fclose(sink_);
    cdr_sequence_delete(rich_.q);
    std::free(rich_.s);
    cdr_free_meta(meta_);
  }

  cdr_meta *meta_ = nullptr;
  Rich rich_{};
  FILE *sink_ = nullptr;
};

TEST_F(CdrDumpAllocation, SampleFormatsAnswerOutOfMemory) {
  for (int format : {CDR_DUMP_YAML, CDR_DUMP_JSON, CDR_DUMP_C}) {
    SCOPED_TRACE(format);
    // The sweep ends with a run that meets no failure, so the same check also covers the ordinary
    // CDR_OK result.
    const uint64_t failures = korvo::test::sweep_allocation_failures(
        [&] { return cdr_dump_data(meta_, &rich_, sink_, format); },
        [&](int32_t rc, bool failed) { EXPECT_EQ(rc, failed ? CDR_OUT_OF_MEMORY : CDR_OK); });
    EXPECT_GT(failures, 0u);
  }
}

TEST_F(CdrDumpAllocation, BufferKeepsTheStartOfTheText) {
  std::vector<char> whole(4096);
  // The reference text is made with nothing armed. A length below the buffer size proves that it
  // was not cut short.
  const int64_t length = cdr_dump_data_to_buffer(meta_, &rich_, whole.data(), whole.size());
  ASSERT_GT(length, 0);
  ASSERT_LT(length, static_cast<int64_t>(whole.size()));
  std::vector<char> part(whole.size());
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [&] { return cdr_dump_data_to_buffer(meta_, &rich_, part.data(), part.size()); },
      [&](int64_t rc, bool failed) {
        EXPECT_EQ(rc, failed ? int64_t{CDR_OUT_OF_MEMORY} : length);
        // The buffer starts out zero-filled, so strlen stops inside it even if the first failing
        // run writes nothing, and an empty text counts as a valid start.
        const size_t written = std::strlen(part.data());
        EXPECT_EQ(std::string(part.data(), written), std::string(whole.data(), written));
      });
  EXPECT_GT(failures, 0u);
}

TEST_F(CdrDumpAllocation, CallbackListingAnswersFalse) {
  // This callback accepts every piece and allocates nothing, so a false result has to come from
  // the dump's own failed allocation.
  const auto ignore = [](void *, const char *, uint32_t) { return true; };
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [&] { return cdr_dump_data_v2(meta_, &rich_, ignore, nullptr, CDR_DUMP_C); },
      [&](bool ok, bool failed) { EXPECT_EQ(ok, !failed); });
  EXPECT_GT(failures, 0u);
}

TEST_F(CdrDumpAllocation, TypeListingsStopQuietly) {
  // Nested deep enough that the indentation no longer fits a short string.
  cdr_meta *nested = nullptr;
  ASSERT_GT(cdr_parse(&nested,
                      "!a{(type=A,member=1){(type=B,name=b,member=1){(type=C,name=c,member=1)"
                      "{(type=D,name=d,member=1){(type=E,name=e,member=1)i(name=x)"),
            0);
  // Both listing functions have the same signature, so one loop can sweep them through a pointer.
  for (auto *listing : {&cdr_dump, &cdr_dump_struct}) {
    const uint64_t failures = korvo::test::sweep_allocation_failures(
        [&] {
          listing(nested, sink_);
          // The listings return nothing, but the sweep stores a result, so a dummy value is
          // supplied. The check is empty because the point is that no exception escapes.
          return 0;
        },
        [](int, bool) {});
    EXPECT_GT(failures, 0u);
  }
  cdr_free_meta(nested);
}

}  // namespace
