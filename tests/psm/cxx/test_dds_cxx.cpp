// The C++ binding as an application uses it: entities owned by their
// objects in any order of destruction, samples written and taken with their
// loans given back, errors thrown as dds::core::Error; and, created and
// destroyed in loops, nothing left behind: no thread (here) and no memory
// (LeakSanitizer in the sanitizer build).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <korvodds/dds.hpp>

#include "Loop/ItemTypeSupport.hpp"
#include "eventually.h"
#include "thread_count.h"

namespace {

using korvo::test::eventually;
using korvo::test::thread_count;

// A sample that owns nothing of the library's: the name and values point
// into this record.
struct OwnItem {
  explicit OwnItem(int32_t id) : text("item " + std::to_string(id)) {
    item.id = id;
    item.name = text.data();
  }
  std::string text;
  Loop_Item item{};
};

// Takes until something comes (a bound, not a timing), and tells what.
std::string take_one(const dds::sub::DataReader<Loop_Item> &dr) {
  std::string got;
  eventually([&] {
    auto samples = dr.take();
    for (const auto &s : samples)
      if (s.info().valid()) got += std::to_string(s.data().id) + ":" + s.data().name + ";";
    return !got.empty();
  });
  return got;
}

TEST(DdsCxx, EntitiesComeAndGoInLoopsLeavingNothing) {
  // The factory's own threads, started once for the process, are the baseline.
  ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr);
  const int baseline = thread_count();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two participants, as two applications would have.
    dds::domain::DomainParticipant writing(0), reading(0);
    dds::topic::Topic<Loop_Item> out(writing, "Loop_Item"), in(reading, "Loop_Item");
    dds::pub::Publisher pub(writing);
    dds::pub::DataWriter<Loop_Item> dw(pub, out);
    dds::sub::Subscriber sub(reading);
    dds::sub::DataReader<Loop_Item> dr(sub, in);
    ASSERT_TRUE(eventually([&] { return dw.publication_matched_status().total_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return dr.subscription_matched_status().total_count() == 1; }));
    OwnItem item(round);
    dw.write(item.item);
    EXPECT_EQ(take_one(dr), std::to_string(round) + ":item " + std::to_string(round) + ";");
    // Nothing more: an empty take has length 0.
    EXPECT_EQ(dr.take().length(), 0u);
    EXPECT_GT(thread_count(), baseline);
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == baseline; })) << thread_count() << " vs " << baseline;
}

// Each object keeps what it needs: the application may drop the participant,
// the topic and the publisher first, and samples stay lent past their reader
// object.
TEST(DdsCxx, ChildrenKeepTheirParentsAndLoansTheirReader) {
  std::optional<dds::domain::DomainParticipant> writing(std::in_place, 0), reading(std::in_place, 0);
  std::optional<dds::topic::Topic<Loop_Item>> out(std::in_place, *writing, "Loop_Item");
  std::optional<dds::topic::Topic<Loop_Item>> in(std::in_place, *reading, "Loop_Item");
  std::optional<dds::pub::Publisher> pub(std::in_place, *writing);
  std::optional<dds::sub::Subscriber> sub(std::in_place, *reading);
  std::optional<dds::pub::DataWriter<Loop_Item>> dw(std::in_place, *pub, *out);
  std::optional<dds::sub::DataReader<Loop_Item>> dr(std::in_place, *sub, *in);
  writing.reset();
  reading.reset();
  out.reset();
  in.reset();
  pub.reset();
  sub.reset();
  // Written once both sides know each other: a volatile writer owes nothing
  // to a reader that had not matched it yet.
  ASSERT_TRUE(eventually([&] { return dw->publication_matched_status().current_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return dr->subscription_matched_status().current_count() == 1; }));
  OwnItem item(7);
  dw->write(item.item);
  std::optional<dds::sub::LoanedSamples<Loop_Item>> kept;
  ASSERT_TRUE(eventually([&] {
    auto samples = dr->take();
    if (samples.length() == 0) return false;
    kept.emplace(std::move(samples));
    return true;
  }));
  dr.reset();
  ASSERT_EQ(kept->length(), 1u);
  EXPECT_TRUE((*kept)[0].info().valid());
  EXPECT_EQ((*kept)[0].data().id, 7);
  EXPECT_STREQ((*kept)[0].data().name, "item 7");
  kept.reset();  // the loan goes back, then the reader
  dw.reset();
}

struct ErrorRow {
  const char *name;
  void (*call)();
};

const ErrorRow kErrors[] = {
    {"domain beyond 232", [] { dds::domain::DomainParticipant dp(233); }},
    {"empty topic name",
     [] {
       dds::domain::DomainParticipant dp(0);
       dds::topic::Topic<Loop_Item> topic(dp, "");
     }},
};

TEST(DdsCxx, FailuresAreThrownAsErrors) {
  for (const ErrorRow &row : kErrors) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "nothing thrown";
    } catch (const dds::core::Error &e) {
      EXPECT_NE(e.code(), dds_RETCODE_OK);
      EXPECT_NE(std::string(e.what()).find("creating a"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
