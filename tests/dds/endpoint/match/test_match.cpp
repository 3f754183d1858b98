// Endpoint matching: the request-offered and presentation checks with their
// counters and log lines, partition patterns, the match decision step by step
// over endpoint views, and the entity-id and property helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_qos.h>
#include <korvodds/glog.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "cdr/meta/cdr_test_util.h"
#include "str_cat.h"
#include "config.h"
#include "match.h"
#include "typeobject.h"

namespace korvo::test {
namespace {

using korvo::cdr::test::LogCapture;

// Feeds hand-built pairs of writer and reader descriptions to the matching functions and compares
// what comes back: the decision, the step results, the per-policy counters, the last violated
// policy id and the captured log. Most tests are tables whose rows start from a compatible pair
// and change what the row is about, so an unexpected outcome points at that change. Counters add
// up over calls, so the table loops build a new pair or a zeroed counter array for a run. The
// decision tables run from the writer's side and from the reader's side, which must agree except
// for the writer's exclusion list. Tests that compare type descriptions initialise the type-object
// support before they create any type.
constexpr dds_Duration_t kInfinite{0x7fffffff, 0xffffffffu};

// The second argument is the raw nanosecond field and is not normalised: seconds(1, 999999999) is
// one nanosecond short of two seconds.
dds_Duration_t seconds(int32_t s, uint32_t ns = 0) {
  return dds_Duration_t{s, ns};
}

// An owned list of partition names.
class Names {
 public:
  Names(std::initializer_list<const char *> names) : seq_(dds_StringSeq_create(4)) {
    // A null entry goes in as a null text instead of through dds_strdup, so a partition row can
    // test a name that is absent rather than empty.
    for (const char *n : names) dds_StringSeq_add(seq_, n != nullptr ? dds_strdup(n) : nullptr);
  }
  ~Names() { dds_StringSeq_delete(seq_); }
  // The object deletes a raw sequence in its destructor, so a copy would delete the same sequence
  // twice.
  Names(const Names &) = delete;
  Names &operator=(const Names &) = delete;
  const dds_StringSeq *get() const { return seq_; }

 private:
  dds_StringSeq *seq_;
};

// A representation list written into a QoS record's sequence.
void set_representations(dds_DataRepresentationIdSeq *seq, std::initializer_list<dds_DataRepresentationId_t> ids) {
  // The expected 1 is a success flag and not the new length, since it is expected for the second
  // id of a list as well. A failed ASSERT leaves this helper but not the test that called it.
  for (dds_DataRepresentationId_t id : ids) ASSERT_EQ(dds_DataRepresentationIdSeq_add(seq, id), 1);
}

// The topic rows expect an end without a list to behave like one that lists just kXcdr: against a
// peer that has kXcdr2 alone it is refused, whichever of the two ends lacks the list.
constexpr dds_DataRepresentationId_t kXcdr = 0;
constexpr dds_DataRepresentationId_t kXcdr2 = 2;

// A writer and a reader with the standard default QoS (a RELIABLE writer, a
// BEST_EFFORT reader: compatible), default presentation, no partitions and
// keyed user entity ids, plus the writer's incompatible-QoS status.
class Pair {
 public:
  // The views do not hold the QoS themselves but point at the records and policies inside this
  // object. A test can therefore edit writer_qos, reader_qos, publisher or subscriber after
  // construction and the next match sees the change.
  Pair() {
    dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&writer_qos);
    dds_DomainParticipantFactory_get_factory_default_datareader_qos(&reader_qos);
    writer.entity_id = 0x00000102;  // user writer with key
    writer.type = remote_type("Point");
    writer.qos = &writer_qos;
    writer.presentation = &publisher;
    reader.entity_id = 0x00000207;  // user reader with key
    reader.guid = reader_guid;
    reader.type = remote_type("Point");
    reader.qos = &reader_qos;
    reader.presentation = &subscriber;
    // The slot index equals the policy id, which is why tests may read policies[11] for
    // reliability directly. The ids must be filled in here because raised() reports policy_id and
    // not the index.
    for (int32_t id = 0; id < MATCH_QOS_POLICY_COUNT; ++id) policies[id] = QosPolicyCount{id, 0};
  }
  ~Pair() {
    dds_DataWriterQos_finalize(&writer_qos);
    dds_DataReaderQos_finalize(&reader_qos);
  }
  // A copy would keep views that point into the object it came from, and both destructors would
  // finalize the same QoS contents.
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  // A type announced by a peer of this system under the metastring method.
  static MatchTypeView remote_type(const char *name) {
    // The empty initialiser leaves the hash, the metastring and the type information unset. Unless
    // a row fills them in, two such types are told apart by name alone.
    MatchTypeView t{};
    t.vendor_id[0] = 0x01;
    t.vendor_id[1] = 0x11;
    t.typehash_method = CONFIG_TYPEHASH_METASTRING;
    t.type_name = name;
    return t;
  }

  // The status is returned by value but carries the addresses of this object's members, so what
  // the matcher records ends up in last_policy_id and policies.
  MatchQosStatus status() { return MatchQosStatus{&last_policy_id, policies}; }
  // Both calls take the local end first and the remote end second. The two sides thus share the
  // same views and QoS, with just the point of view swapped.
  bool match_writer_side() { return match_local_writer(&writer, &reader, status(), &result); }
  bool match_reader_side() { return match_local_reader(&reader, &writer, status(), &result); }

  dds_DataWriterQos writer_qos{};
  dds_DataReaderQos reader_qos{};
  dds_PresentationQosPolicy publisher{dds_INSTANCE_PRESENTATION_QOS, 0, 0};
  dds_PresentationQosPolicy subscriber{dds_INSTANCE_PRESENTATION_QOS, 0, 0};
  // The last four bytes spell the reader's entity id 0x00000207, highest byte first. The exclusion
  // list in the decision test repeats these 16 bytes, so the two must be changed together.
  uint8_t reader_guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 2, 7};
  MatchWriterView writer{};
  MatchReaderView reader{};
  QosPolicyCount policies[MATCH_QOS_POLICY_COUNT]{};
  dds_QosPolicyId_t last_policy_id = 0;
  MatchResult result{};
};

// The logged line that holds `message` (empty when none): the level letter
// stands in it as a word of its own ahead of the message.
std::string line_of(const std::string &text, const std::string &message) {
  const size_t at = text.find(message);
  if (at == std::string::npos) return {};
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  // Cuts out the line without its newlines. In "x\ny W msg\nz" the message msg is at 6, the
  // newlines around it are at 1 and 9, and substr(2, 7) gives "y W msg". On the first line the cut
  // starts at 0, and on a last line without a newline it runs to the end of the text.
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

bool logged_at(const std::string &text, char level, const std::string &message) {
  const std::string line = line_of(text, message);
  // A message that was not logged gives an empty line, which holds no level letter, so this one
  // test covers both a missing message and a wrong level.
  return line.find(cat(" ", std::string(1, level), " ")) != std::string::npos;
}

// Turns counters into a list that repeats an id as often as it was counted: a count of 2 for
// policy 8 gives {8, 8}. The list follows the table and not the time of the violations, so the
// order of the checks has to be proved by the last policy id and by the log.
std::vector<int32_t> raised(const QosPolicyCount (&policies)[MATCH_QOS_POLICY_COUNT]) {
  std::vector<int32_t> out;
  for (const QosPolicyCount &p : policies) {
    for (int32_t i = 0; i < p.count; ++i) out.push_back(p.policy_id);
  }
  return out;
}

// ---- Request-offered checks ---------------------------------------------------

struct TopicCase {
  const char *name;
  // Receives both records with their defaults in place, so a row states just its deviation. Some
  // rows must edit both ends, because the default reader asks for so little that a weaker writer
  // alone would still match.
  std::function<void(dds_DataWriterQos &, dds_DataReaderQos &)> change;
  // As the rows show, 2 is durability, 4 deadline, 5 latency budget, 6 ownership, 8 liveliness, 11
  // reliability, 12 destination order and 23 data representation. An id appears twice when two
  // rules of the same policy fail.
  std::vector<int32_t> violated;  // policy ids, in check order
};

TEST(MatchTopicQos, EachRuleAndItsCounter) {
  const TopicCase cases[] = {
      {"standard defaults", [](auto &, auto &) {}, {}},
      {"best-effort writer, reliable reader",
       [](auto &w, auto &r) {
         w.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
         r.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
       },
       {11}},
      {"reliable both", [](auto &, auto &r) { r.reliability.kind = dds_RELIABLE_RELIABILITY_QOS; }, {}},
      {"volatile writer, transient-local reader",
       [](auto &, auto &r) { r.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS; },
       {2}},
      {"persistent writer, transient-local reader",
       [](auto &w, auto &r) {
         w.durability.kind = dds_PERSISTENT_DURABILITY_QOS;
         r.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
       },
       {}},
      {"reader deadline shorter",
       [](auto &w, auto &r) {
         w.deadline.period = seconds(2);
         // The writer promises 2 s and the reader wants 1.999999999 s, so the promise is too slow.
         // A comparison that looked at the nanoseconds alone, 0 against 999999999, would wrongly
         // accept it.
         r.deadline.period = seconds(1, 999999999);
       },
       {4}},
      {"reader deadline longer",
       [](auto &w, auto &r) {
         w.deadline.period = seconds(1);
         // The seconds are equal here, so the nanoseconds decide: 1.000000000 s offered is within
         // 1.000000001 s requested.
         r.deadline.period = seconds(1, 1);
       },
       {}},
      {"infinite writer deadline, finite reader deadline",
       [](auto &, auto &r) { r.deadline.period = seconds(100000); },
       {4}},
      {"finite writer deadline, infinite reader deadline", [](auto &w, auto &) { w.deadline.period = seconds(1); }, {}},
      {"infinite in the nanoseconds only",
       [](auto &, auto &r) {
         // The writer keeps its infinite default. The expected match shows that the all-ones
         // nanosecond field makes a duration infinite by itself; read literally it would be a
         // little over five seconds and violate the rule.
         r.deadline.period = dds_Duration_t{1, 0xffffffffu};
       },
       {}},
      {"negative reader deadline",
       [](auto &w, auto &r) {
         w.deadline.period = seconds(0);
         // The seconds must be compared as signed values. Taken as unsigned, -1 would be the
         // largest period and the offer of 0 s would pass.
         r.deadline.period = seconds(-1);
       },
       {4}},
      {"reader latency budget shorter", [](auto &w, auto &) { w.latency_budget.duration = seconds(0, 1000); }, {5}},
      {"reader latency budget longer", [](auto &, auto &r) { r.latency_budget.duration = seconds(0, 1000); }, {}},
      {"exclusive writer, shared reader", [](auto &w, auto &) { w.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS; }, {6}},
      {"shared writer, exclusive reader", [](auto &, auto &r) { r.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS; }, {6}},
      {"automatic writer, manual-by-topic reader",
       [](auto &, auto &r) { r.liveliness.kind = dds_MANUAL_BY_TOPIC_LIVELINESS_QOS; },
       {8}},
      {"manual-by-participant writer, automatic reader",
       [](auto &w, auto &) { w.liveliness.kind = dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS; },
       {}},
      {"reader lease shorter", [](auto &, auto &r) { r.liveliness.lease_duration = seconds(5); }, {8}},
      {"liveliness kind and lease: two rows",
       [](auto &, auto &r) {
         // Kind and lease are separate rules of one policy. Failing both must raise the same
         // counter twice, which is the reason for {8, 8}.
         r.liveliness.kind = dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
         r.liveliness.lease_duration = seconds(5);
       },
       {8, 8}},
      {"by-reception writer, by-source reader",
       [](auto &, auto &r) { r.destination_order.kind = dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS; },
       {12}},
      {"by-source writer, by-reception reader",
       [](auto &w, auto &) { w.destination_order.kind = dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS; },
       {}},
      {"no writer representation, XCDR2-only reader",
       [](auto &, auto &r) { set_representations(r.data_representation.value, {kXcdr2}); },
       {23}},
      {"XCDR2 writer, reader without a list",
       [](auto &w, auto &) { set_representations(w.data_representation.value, {kXcdr2}); },
       {23}},
      {"XCDR2 first in the writer's list, reader lists it second",
       [](auto &w, auto &r) {
         set_representations(w.data_representation.value, {kXcdr2, kXcdr});
         // The writer offers the first entry of its list, here kXcdr2, while the reader accepts an
         // entry at any position in its own list.
         set_representations(r.data_representation.value, {kXcdr, kXcdr2});
       },
       {}},
      {"XCDR first in the writer's list, XCDR2-only reader",
       [](auto &w, auto &r) {
         // kXcdr2 stands second in the writer's list and so is not on offer. The offered kXcdr is
         // not in the reader's list, and the pair is refused although the lists overlap.
         set_representations(w.data_representation.value, {kXcdr, kXcdr2});
         set_representations(r.data_representation.value, {kXcdr2});
       },
       {23}},
      {"every rule at once",
       [](auto &w, auto &r) {
         // A violation must not end the checks: nine are expected over eight policies, with
         // liveliness counted twice. The fields not set here, such as the writer's durability and
         // destination order, fail through their defaults.
         w.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
         w.ownership.kind = dds_EXCLUSIVE_OWNERSHIP_QOS;
         w.deadline.period = seconds(2);
         w.latency_budget.duration = seconds(1);
         r.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
         r.durability.kind = dds_TRANSIENT_DURABILITY_QOS;
         r.deadline.period = seconds(1);
         r.liveliness.kind = dds_MANUAL_BY_TOPIC_LIVELINESS_QOS;
         r.liveliness.lease_duration = seconds(1);
         r.destination_order.kind = dds_BY_SOURCE_TIMESTAMP_DESTINATIONORDER_QOS;
         set_representations(r.data_representation.value, {kXcdr2});
       },
       {2, 4, 5, 6, 8, 8, 11, 12, 23}},
  };
  for (const TopicCase &c : cases) {
    Pair p;
    c.change(p.writer_qos, p.reader_qos);
    // Zero or a real id could hide a stray write, so the field starts at -1. It must still be -1
    // when nothing is violated, and otherwise hold the id of the last failed rule.
    p.last_policy_id = -1;
    const int32_t n =
        DomainParticipant_check_topic_qos_violation(&p.writer_qos, &p.reader_qos, p.policies, &p.last_policy_id);
    EXPECT_EQ(n, static_cast<int32_t>(c.violated.size())) << c.name;
    EXPECT_EQ(raised(p.policies), c.violated) << c.name;
    EXPECT_EQ(p.last_policy_id, c.violated.empty() ? -1 : c.violated.back()) << c.name;
  }
}

TEST(MatchTopicQos, LogsEachViolationAndRefusesNullArguments) {
  Pair p;
  p.writer_qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  p.reader_qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  p.reader_qos.liveliness.lease_duration = seconds(1);
  LogCapture log;
  // The counters are optional: without them the function still returns the two violations and logs
  // them. The return value alone cannot tell a match from a refused call, as the calls below with
  // a null argument return 0 too.
  EXPECT_EQ(DomainParticipant_check_topic_qos_violation(&p.writer_qos, &p.reader_qos, nullptr, &p.last_policy_id), 2);
  EXPECT_EQ(DomainParticipant_check_topic_qos_violation(&p.writer_qos, &p.reader_qos, p.policies, nullptr), 0);
  EXPECT_EQ(DomainParticipant_check_topic_qos_violation(nullptr, &p.reader_qos, p.policies, &p.last_policy_id), 0);
  // Nothing may be counted: the first call had no counters to write to, and the other two must
  // give up on their null argument before checking any rule.
  EXPECT_TRUE(raised(p.policies).empty());
  const std::string text = log.text();
  const size_t lease = text.find("Participant incompatible qos: LIVELINESS.lease_duration violation");
  const size_t reliability = text.find("Participant incompatible qos: RELIABILITY.kind violation");
  EXPECT_TRUE(logged_at(text, 'W', "Participant incompatible qos: LIVELINESS.lease_duration violation")) << text;
  EXPECT_TRUE(logged_at(text, 'W', "Participant incompatible qos: RELIABILITY.kind violation")) << text;
  // A position of npos for the reliability line would satisfy this comparison, so it relies on the
  // logged_at checks above to prove that both lines exist.
  EXPECT_LT(lease, reliability) << "rules log in check order";
  EXPECT_TRUE(logged_at(text, 'E', "Participant Null pointer: last_policy_id")) << text;
  EXPECT_TRUE(logged_at(text, 'E', "Participant Null pointer: offered")) << text;
}

// ---- Presentation ---------------------------------------------------------------

TEST(MatchGroupQos, PresentationRules) {
  struct Case {
    const char *name;
    // The three values are access scope, coherent access and ordered access. Scopes rank instance
    // 0, topic 1, group 2, and an offer must be at least as wide as the request. The two flags
    // matter when they are requested and not offered.
    dds_PresentationQosPolicy offered;
    dds_PresentationQosPolicy requested;
    int32_t violations;
    // One message to look for, or null when no violation may be logged. For the row that breaks
    // all three rules it names the last of them, and the count of 3 covers the rest.
    const char *log;
  } cases[] = {
      {"defaults", {0, 0, 0}, {0, 0, 0}, 0, nullptr},
      {"instance offered, topic requested", {0, 0, 0}, {1, 0, 0}, 1, "PRESENTATION.access_scope"},
      {"group offered, topic requested", {2, 0, 0}, {1, 0, 0}, 0, nullptr},
      {"coherent requested, not offered", {1, 0, 1}, {1, 1, 0}, 1, "PRESENTATION.coherent_access"},
      {"coherent offered, not requested", {1, 1, 0}, {1, 0, 0}, 0, nullptr},
      {"ordered requested, not offered", {1, 1, 0}, {1, 0, 1}, 1, "PRESENTATION.ordered_access"},
      {"all three", {0, 0, 0}, {2, 1, 1}, 3, "PRESENTATION.ordered_access"},
  };
  for (const Case &c : cases) {
    QosPolicyCount policies[MATCH_QOS_POLICY_COUNT] = {};
    dds_QosPolicyId_t last = 0;
    LogCapture log;
    EXPECT_EQ(DomainParticipant_check_group_qos_violation(&c.offered, &c.requested, policies, &last), c.violations)
        << c.name;
    // Scope, coherent and ordered access share policy id 3, so this one counter holds the number
    // of failed rules, up to 3.
    EXPECT_EQ(policies[3].count, c.violations) << c.name;
    EXPECT_EQ(last, c.violations > 0 ? 3 : 0) << c.name;
    const std::string text = log.text();
    if (c.log != nullptr) {
      EXPECT_NE(text.find(cat("Participant incompatible qos: ", c.log, " violation")), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("incompatible qos"), std::string::npos) << text;
    }
  }
  LogCapture log;
  dds_PresentationQosPolicy any{};
  QosPolicyCount policies[MATCH_QOS_POLICY_COUNT] = {};
  // The policies are identical, so the 0 says little by itself; the logged error is what shows
  // that the call was refused for its missing last_policy_id.
  EXPECT_EQ(DomainParticipant_check_group_qos_violation(&any, &any, policies, nullptr), 0);
  EXPECT_NE(log.text().find("Participant Null pointer: last_policy_id"), std::string::npos);
}

// ---- Partitions --------------------------------------------------------------------

TEST(MatchPartition, PatternsAndEmptyLists) {
  struct Case {
    const char *name;
    // The arrays behind these lists live as long as cases because the table is initialised in
    // place. A Case copied out of this test would be left with dangling lists.
    std::initializer_list<const char *> remote;
    std::initializer_list<const char *> local;
    bool matched;
  } cases[] = {
      {"pattern remote", {"A*"}, {"AB"}, true},
      {"pattern local", {"AB"}, {"A*"}, true},
      {"both empty", {}, {}, true},
      {"empty and an empty name", {}, {""}, true},
      {"an empty name and empty", {""}, {}, true},
      {"empty and a name", {}, {"A"}, false},
      {"a name and empty", {"A"}, {}, false},
      {"empty name among others", {"X", ""}, {}, true},
      {"a null text reads as empty", {nullptr}, {""}, true},
      {"a star accepts the empty name", {"*"}, {}, true},
      {"second names meet", {"A", "B"}, {"C", "B"}, true},
      {"no name meets", {"A", "B"}, {"C", "D"}, false},
      {"case matters", {"a"}, {"A"}, false},
      {"question mark", {"A?"}, {"AB"}, true},
      {"bracket class", {"[XY]1"}, {"Y1"}, true},
      {"patterns are not intersected", {"A*"}, {"*B"}, false},
      {"pattern longer than the name", {"AB?"}, {"AB"}, false},
  };
  for (const Case &c : cases) {
    Names remote(c.remote);
    Names local(c.local);
    // One name from each side is enough for a match, and either of the two may be the pattern. A
    // list without names counts as one holding the empty name, so {"X", ""} meets {} while {"A"}
    // does not. Two patterns are not compared for overlap: "A*" and "*B" stay apart although "AB"
    // fits both.
    EXPECT_EQ(is_partition_matched(remote.get(), local.get()), c.matched) << c.name;
  }
  Names a({"A"});
  EXPECT_TRUE(is_partition_matched(nullptr, nullptr)) << "null lists read as empty";
  EXPECT_FALSE(is_partition_matched(nullptr, a.get()));
}

TEST(MatchPartition, DebugLogListsBothSides) {
  Names remote({"A*", "C"});
  Names local({"AB"});
  LogCapture log;
  EXPECT_TRUE(is_partition_matched(remote.get(), local.get()));
  const std::string text = log.text();
  const size_t head = text.find("is_partition_matched: true");
  const size_t lhs = text.find("lhs partition names:");
  const size_t a = text.find("- [A*]");
  const size_t c = text.find("- [C]");
  const size_t rhs = text.find("rhs partition names:");
  const size_t ab = text.find("- [AB]");
  EXPECT_TRUE(logged_at(text, 'D', "is_partition_matched: true")) << text;
  EXPECT_TRUE(logged_at(text, 'D', "- [AB]")) << text;
  ASSERT_NE(head, std::string::npos) << text;
  // The first argument is logged as lhs, so the remote names come first and keep the order of
  // their list. A missing last entry would be npos and still pass this chain; the separate check
  // for "- [AB]" above closes that gap.
  EXPECT_TRUE(head < lhs && lhs < a && a < c && c < rhs && rhs < ab) << text;
}

// ---- The decision ---------------------------------------------------------------------

struct Expect {
  bool matched;
  // In the order used by the rows: violations, type_matched, partition_matched, kind_matched,
  // excluded. A type mismatch reads {0, 0, 0, 1, 0}, because later steps stay 0 while the keyed
  // comparison is reported even when an earlier step refused. A QoS violation likewise leaves
  // partition_matched at 0, as partitions were not reached.
  MatchResult result;
};

// Compares field by field, so a failure names the step that went wrong and not just the case.
void expect_result(const Pair &p, bool matched, const Expect &e, const char *name) {
  EXPECT_EQ(matched, e.matched) << name;
  EXPECT_EQ(p.result.violations, e.result.violations) << name;
  EXPECT_EQ(p.result.type_matched, e.result.type_matched) << name;
  EXPECT_EQ(p.result.partition_matched, e.result.partition_matched) << name;
  EXPECT_EQ(p.result.kind_matched, e.result.kind_matched) << name;
  EXPECT_EQ(p.result.excluded, e.result.excluded) << name;
}

// The two hashes differ in their first byte alone, so a comparison that skipped it would take them
// for the same type.
const uint8_t kHashA[16] = {0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kHashB[16] = {0xB2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kNil[16] = {};

struct DecisionCase {
  const char *name;
  std::function<void(Pair &)> change;
  Expect expected;  // a local writer against a reader info, and the reverse
};

TEST(MatchDecision, StepByStep) {
  // The lists are made before the table because its lambdas capture them by reference and put
  // their raw pointers into the views. They must outlive every run of the loop below.
  const Names wide{"A*"};
  const Names narrow{"AB"};
  const Names other{"C"};
  // The second entry equals the reader's GUID in Pair and the first does not. With a count of 2
  // the reader is excluded; with a count of 1 the same array must let it match, which shows that
  // the count is respected.
  const uint8_t excluded_guid[2][16] = {{9}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 2, 7}};
  const MatchResult ok{0, 1, 1, 1, 0};
  const DecisionCase cases[] = {
      {"defaults match", [](Pair &) {}, {true, ok}},
      {"keyed writer, unkeyed reader", [](Pair &p) { p.reader.entity_id = 0x00000204; }, {false, {0, 1, 1, 0, 0}}},
      {"unkeyed writer, keyed reader", [](Pair &p) { p.writer.entity_id = 0x00000103; }, {false, {0, 1, 1, 0, 0}}},
      {"unkeyed both",
       [](Pair &p) {
         // Whether an endpoint is keyed follows from the low byte of its id: C3 and C4 are the
         // unkeyed writer and reader, just like 03 and 04 in the rows above. The higher bytes play
         // no part.
         p.writer.entity_id = 0x000100C3;
         p.reader.entity_id = 0x000100C4;
       },
       {true, ok}},
      {"best-effort writer, reliable reader",
       [](Pair &p) {
         p.writer_qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
         p.reader_qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
       },
       {false, {1, 1, 0, 1, 0}}},
      {"QoS is checked before keyed-ness",
       [](Pair &p) {
         p.reader.entity_id = 0x00000204;
         // Both the durability and the keyed check fail. The partition field stays 0 because the
         // decision ended at the QoS step, yet kind_matched still reports the second problem.
         p.reader_qos.durability.kind = dds_TRANSIENT_LOCAL_DURABILITY_QOS;
       },
       {false, {1, 1, 0, 0, 0}}},
      {"presentation violation counts too",
       [](Pair &p) { p.subscriber.coherent_access = 1; },
       {false, {1, 1, 0, 1, 0}}},
      {"no representation list, XCDR2-only reader",
       [](Pair &p) { set_representations(p.reader_qos.data_representation.value, {kXcdr2}); },
       {false, {1, 1, 0, 1, 0}}},
      {"partition pattern on the reader",
       [&](Pair &p) {
         p.reader.partition = wide.get();
         p.writer.partition = narrow.get();
       },
       {true, ok}},
      {"partition pattern on the writer",
       [&](Pair &p) {
         p.writer.partition = wide.get();
         p.reader.partition = narrow.get();
       },
       {true, ok}},
      {"partitions apart", [&](Pair &p) { p.reader.partition = other.get(); }, {false, {0, 1, 0, 1, 0}}},
      {"same name, no hash compared (other vendor)",
       [](Pair &p) {
         p.reader.type.vendor_id[1] = 0x0F;
         p.reader.type.typehash = kHashA;
         // The hashes differ and the pair still matches: hashes are compared just between peers
         // with the same vendor id, and the changed byte leaves the equal names to decide.
         p.writer.type.typehash = kHashB;
       },
       {true, ok}},
      {"longer remote name is another type",
       [](Pair &p) { p.reader.type.type_name = "PointExtra"; },
       {false, {0, 0, 0, 1, 0}}},
      {"shorter remote name is another type",
       [](Pair &p) { p.writer.type.type_name = "Poi"; },
       {false, {0, 0, 0, 1, 0}}},
      {"other vendor, other name",
       [](Pair &p) {
         p.reader.type.vendor_id[0] = 0x02;
         p.reader.type.type_name = "Other";
       },
       {false, {0, 0, 0, 1, 0}}},
      {"other hash method: names decide",
       [](Pair &p) {
         // The writer still uses the metastring method. Hashes made by two methods cannot be
         // compared, so their difference is ignored and the equal names decide.
         p.reader.type.typehash_method = CONFIG_TYPEHASH_TYPEOBJECT;
         p.reader.type.typehash = kHashA;
         p.writer.type.typehash = kHashB;
       },
       {true, ok}},
      {"equal hashes go on to the name",
       [](Pair &p) {
         p.writer.type.typehash = kHashA;
         p.reader.type.typehash = kHashA;
         // Equal hashes do not settle the match by themselves; the names must agree as well.
         p.reader.type.type_name = "Other";
       },
       {false, {0, 0, 0, 1, 0}}},
      {"equal hashes, equal names",
       [](Pair &p) {
         p.writer.type.typehash = kHashA;
         p.reader.type.typehash = kHashA;
       },
       {true, ok}},
      {"nil hash skips the name",
       [](Pair &p) {
         p.writer.type.typehash = kHashA;
         p.reader.type.typehash = kNil;
         p.reader.type.type_name = "Other";
       },
       {true, ok}},
      {"absent hash is the nil hash",
       [](Pair &p) {
         p.reader.type.typehash = kHashA;
         p.reader.type.type_name = "Other";
       },
       {true, ok}},
      {"different hashes are another type",
       [](Pair &p) {
         p.writer.type.typehash = kHashA;
         p.reader.type.typehash = kHashB;
       },
       {false, {0, 0, 0, 1, 0}}},
      {"a type mismatch counts no QoS",
       [](Pair &p) {
         // The reliability settings below would be a violation, but the type is checked first. The
         // expected count of 0 shows that the QoS of a peer with another type does not touch the
         // status.
         p.reader.type.type_name = "Other";
         p.writer_qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
         p.reader_qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
       },
       {false, {0, 0, 0, 1, 0}}},
      {"reader on the exclusion list (writer side only)",
       [&](Pair &p) {
         p.writer.exclusion = excluded_guid;
         p.writer.exclusion_count = 2;
       },
       {false, {0, 1, 1, 1, 1}}},
      {"another reader on the list",
       [&](Pair &p) {
         p.writer.exclusion = excluded_guid;
         p.writer.exclusion_count = 1;
       },
       {true, ok}},
      {"missing QoS", [](Pair &p) { p.reader.qos = nullptr; }, {false, {0, 0, 0, 0, 0}}},
  };
  for (const DecisionCase &c : cases) {
    for (bool writer_side : {true, false}) {
      // Each run needs its own pair: the change edits the views and QoS in place, and the counter
      // check below expects the violations of this one call.
      Pair p;
      c.change(p);
      const bool matched = writer_side ? p.match_writer_side() : p.match_reader_side();
      // A local reader has no exclusion step: what only the exclusion refused
      // matches from the reader's side.
      const Expect e = !writer_side && c.expected.result.excluded != 0 ? Expect{true, ok} : c.expected;
      expect_result(p, matched, e, cat(c.name, writer_side ? " (writer side)" : " (reader side)").c_str());
      // Only checks that ran count, and each violation once.
      EXPECT_EQ(static_cast<int32_t>(raised(p.policies).size()), e.result.violations) << c.name;
    }
  }
}

TEST(MatchDecision, BestEffortWriterCountsReliabilityOnce) {
  Pair p;
  p.writer_qos.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  p.reader_qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  // Starts from a used counter: 4 must become 5, so a match adds to the status and does not reset
  // it, while result.violations is the count of this call alone.
  p.policies[11].count = 4;  // earlier refusals stay counted
  EXPECT_FALSE(p.match_writer_side());
  EXPECT_EQ(p.result.violations, 1);
  EXPECT_EQ(p.last_policy_id, 11);
  EXPECT_EQ(p.policies[11].count, 5);
  EXPECT_EQ(p.policies[11].policy_id, 11);
}

TEST(MatchDecision, NullArgumentsAreMismatches) {
  Pair p;
  EXPECT_FALSE(match_local_writer(&p.writer, &p.reader, p.status(), nullptr));
  EXPECT_FALSE(match_local_writer(nullptr, &p.reader, p.status(), &p.result));
  EXPECT_EQ(p.result.type_matched, 0);
  // The two parts of the status are not equally needed. Without a place for the last policy id
  // this otherwise matching pair is refused, while without counters the next call still decides.
  EXPECT_FALSE(match_local_reader(&p.reader, &p.writer, MatchQosStatus{nullptr, p.policies}, &p.result));
  EXPECT_TRUE(match_local_writer(&p.writer, &p.reader, MatchQosStatus{&p.last_policy_id, nullptr}, &p.result))
      << "a status without counters still decides";
}

TEST(MatchDecision, ReaderConsistencyOverridesItsQos) {
  Pair p;
  // The copy has the same values as the reader's QoS, so the pair must still match when the policy
  // comes through the view. It has to live until the call because the view holds its address.
  dds_TypeConsistencyEnforcementQosPolicy policy = p.reader_qos.type_consistency;
  p.reader.type_consistency = &policy;
  EXPECT_TRUE(p.match_reader_side());
}

// ---- Assignability through TypeInformation -----------------------------------------------

// A type support whose TypeInformation and hash are made by the type-object method.
class TypedSupport {
 public:
  explicit TypedSupport(const char *metastring) : ts_(dds_TypeSupport_create(metastring)) {
    const cdr_meta *info_meta = DDS_XTypes_TypeInformationTypeSupport_get_instance()->meta;
    // A constructor cannot return an error, so a support that was not created stays null and
    // ready() reports it. Tests must check ready() before they use get().
    if (ts_ == nullptr) return;
    ts_->type_information = cdr_alloc(info_meta);
    // Fills the description and also writes the type's hash into the support, so both come from
    // the same method and belong together.
    if (ts_->type_information != nullptr &&
        !korvo::xtypes::TypeInformation_fill(ts_->meta, ts_->type_information, ts_->typehash)) {
      cdr_free(info_meta, ts_->type_information);
      // The pointer is cleared after the free so that ready() turns false and the later deletion
      // of the support does not meet freed memory.
      ts_->type_information = nullptr;
    }
  }
  ~TypedSupport() { dds_TypeSupport_delete(ts_); }
  TypedSupport(const TypedSupport &) = delete;
  TypedSupport &operator=(const TypedSupport &) = delete;
  const dds_TypeSupport *get() const { return ts_; }
  bool ready() const { return ts_ != nullptr && ts_->type_information != nullptr; }

 private:
  dds_TypeSupport *ts_;
};

TEST(MatchDecision, AssignabilityWhenBothSidesDescribeTheirType) {
  ASSERT_TRUE(korvo::xtypes::xtypes_init());
  TypedSupport point("!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=y)");
  // Built from the same text as point but as a support of its own, so the match rests on the
  // described type and not on a shared pointer. The third one differs in the type of member y
  // alone.
  TypedSupport same("!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=y)");
  TypedSupport changed("!a{(type=Point,member=2,extensibility=final)i(name=x)f(name=y)");
  ASSERT_TRUE(point.ready() && same.ready() && changed.ready());

  struct Case {
    const char *name;
    const TypedSupport *remote;
    // When false, the remote side announces no description. Even the changed type then matches,
    // because the equal name is all that is left to compare.
    bool remote_information;
    bool matched;
  } cases[] = {
      {"same type", &same, true, true},
      {"another type under the name", &changed, true, false},
      {"no information announced: not checked", &changed, false, true},
  };
  for (const Case &c : cases) {
    for (bool writer_side : {true, false}) {
      Pair p;
      // The local side as the entities fill it; the remote side announced by a
      // peer of another vendor, so only the name and assignability decide.
      const MatchTypeView local = match_local_type_view(point.get(), "Point");
      // Starts as a copy of the local view, so name and method agree. The other vendor id then
      // takes the hashes out of the decision, though the remote hash set below may differ.
      MatchTypeView remote = local;
      remote.vendor_id[1] = 0x0F;
      remote.typehash = c.remote->get()->typehash;
      remote.type_information = c.remote_information ? c.remote->get()->type_information : nullptr;
      (writer_side ? p.writer.type : p.reader.type) = local;
      (writer_side ? p.reader.type : p.writer.type) = remote;
      const bool matched = writer_side ? p.match_writer_side() : p.match_reader_side();
      EXPECT_EQ(matched, c.matched) << c.name;
      EXPECT_EQ(p.result.type_matched, c.matched ? 1 : 0) << c.name;
      EXPECT_TRUE(raised(p.policies).empty()) << c.name;
    }
  }
  EXPECT_EQ(match_local_type_view(point.get(), "Point").typehash_method, match_local_typehash_method());
  // Without a type support the view still has a name but neither hash nor description, so such an
  // endpoint is matched by name.
  const MatchTypeView bare = match_local_type_view(nullptr, "Point");
  EXPECT_EQ(bare.typehash, nullptr);
  EXPECT_EQ(bare.type_information, nullptr);
}

// ---- Helpers -----------------------------------------------------------------------------------

// Under the type-object method this system's peers announce hashes that
// differ for any difference of the types; when both sides also announced
// their description, assignability under the reader's policy decides.
TEST(MatchDecision, TypeObjectHashesGiveWayToAssignabilityOfTheDescriptions) {
  ASSERT_TRUE(korvo::xtypes::xtypes_init());
  // The hashes of all three differ, yet narrow and wide differ just in the string bound, which the
  // reader's policy can excuse. The third has another member type, which ignoring bounds cannot
  // excuse.
  TypedSupport narrow("!a{(type=Named,member=1)'(name=s,maximum=10)");
  TypedSupport wide("!a{(type=Named,member=1)'(name=s,maximum=20)");
  TypedSupport other("!a{(type=Named,member=1)i(name=s)");
  ASSERT_TRUE(narrow.ready() && wide.ready() && other.ready());
  struct Case {
    const char *name;
    const TypedSupport *writer;
    const TypedSupport *reader;
    // Goes into the reader's type consistency policy. It makes bounds 10 and 20 assignable in both
    // directions but has no effect when the descriptions are absent.
    bool ignore_string_bounds;
    bool with_descriptions;
    const char *reader_name;
    bool matched;
  } cases[] = {
      {"same type", &narrow, &narrow, false, true, "Named", true},
      {"string<10> to string<20>", &narrow, &wide, false, true, "Named", false},
      {"string<10> to string<20>, bounds ignored", &narrow, &wide, true, true, "Named", true},
      {"string<20> to string<10>, bounds ignored", &wide, &narrow, true, true, "Named", true},
      {"string to long, bounds ignored", &narrow, &other, true, true, "Named", false},
      {"no descriptions: the hashes decide", &narrow, &wide, true, false, "Named", false},
      {"other type name", &narrow, &wide, true, true, "NamedToo", false},
  };
  for (const Case &c : cases) {
    for (bool writer_side : {true, false}) {
      Pair p;
      // Both ends must use this method and keep the common vendor id from Pair; otherwise the
      // hashes would not be compared at all and the name would decide.
      for (MatchTypeView *t : {&p.writer.type, &p.reader.type}) t->typehash_method = CONFIG_TYPEHASH_TYPEOBJECT;
      p.writer.type.typehash = c.writer->get()->typehash;
      p.reader.type.typehash = c.reader->get()->typehash;
      p.writer.type.type_name = "Named";
      p.reader.type.type_name = c.reader_name;
      if (c.with_descriptions) {
        // Here the metastrings serve as the descriptions, set on both ends or on neither. Without
        // them the different hashes are final, and the same pair that matches with descriptions is
        // refused.
        p.writer.type.metastring = c.writer->get()->metastring;
        p.reader.type.metastring = c.reader->get()->metastring;
      }
      // Set on the reader's QoS in both directions: a local writer must apply the remote reader's
      // policy too, or the two ends would decide differently.
      p.reader_qos.type_consistency.ignore_string_bounds = c.ignore_string_bounds;
      const bool matched = writer_side ? p.match_writer_side() : p.match_reader_side();
      EXPECT_EQ(matched, c.matched) << c.name;
      EXPECT_EQ(p.result.type_matched, c.matched ? 1 : 0) << c.name;
      EXPECT_TRUE(raised(p.policies).empty()) << c.name;
    }
  }
}

TEST(MatchHelpers, WriterToReader) {
  // Checked while compiling, so the conversion must stay usable in constant expressions. The table
  // below repeats these ids at run time.
  static_assert(WRITER_TO_READER(0x000100C2) == 0x000100C7);
  static_assert(WRITER_TO_READER(0x000001C1) == 0);
  const struct {
    uint32_t writer;
    uint32_t reader;
  } cases[] = {
      {0x000100C2, 0x000100C7}, {0x000003C2, 0x000003C7},
      {0x000003C3, 0x000003C4}, {0x00000102, 0x00000107},
      {0x00000103, 0x00000104}, {0x000001C1, 0},
      {0x00000107, 0},          {0x00000104, 0},
      {0xFFFFFF02, 0xFFFFFF07}, {0, 0},
  };
  // The low byte is mapped and the rest of the id is kept: 02 becomes 07, 03 becomes 04, C2
  // becomes C7 and C3 becomes C4, so 0xFFFFFF02 gives 0xFFFFFF07. Ids with another low byte,
  // reader ids among them, have no counterpart and give 0.
  for (const auto &c : cases) EXPECT_EQ(WRITER_TO_READER(c.writer), c.reader) << std::hex << c.writer;
  EXPECT_TRUE(entity_id_is_keyed(0xC2));
  EXPECT_TRUE(entity_id_is_keyed(0xC7));
  EXPECT_FALSE(entity_id_is_keyed(0xC3));
  EXPECT_FALSE(entity_id_is_keyed(0xC4));
}

TEST(MatchHelpers, PropertyLookup) {
  dds_PropertyQosPolicy policy{dds_PropertySeq_create(4), dds_BinaryPropertySeq_create(4)};
  auto add = [&](const char *name, const char *value) {
    // Zeroed memory leaves the fields that are not set here at zero. The property is handed over
    // to the sequence, and the test does not free it itself.
    auto *p = static_cast<dds_Property_t *>(std::calloc(1, sizeof(dds_Property_t)));
    p->name = dds_strdup(name);
    p->value = dds_strdup(value);
    // A failed ASSERT returns from the lambda alone, so the test would go on without this property
    // and fail at its lookup.
    ASSERT_EQ(dds_PropertySeq_add(policy.value, p), 1);
  };
  auto add_binary = [&](const char *name, uint8_t byte) {
    auto *p = static_cast<dds_BinaryProperty_t *>(std::calloc(1, sizeof(dds_BinaryProperty_t)));
    p->name = dds_strdup(name);
    p->value = dds_OctetSeq_create(1);
    dds_OctetSeq_add(p->value, byte);
    ASSERT_EQ(dds_BinaryPropertySeq_add(policy.binary_value, p), 1);
  };
  add("dcps.datawriter.publish_mode_qos.kind", "dds_SYNC_PUBLISH_MODE");
  add("key", "first");
  // The repeated name is deliberate: the sequence accepts it, and the lookup must return the value
  // added first. The two blobs check the same for binary properties.
  add("key", "second");
  add_binary("blob", 7);
  add_binary("blob", 8);

  EXPECT_STREQ(PropertyQos_find_value(&policy, "key"), "first");
  EXPECT_STREQ(PropertyQos_find_value(&policy, "dcps.datawriter.publish_mode_qos.kind"), "dds_SYNC_PUBLISH_MODE");
  EXPECT_EQ(PropertyQos_find_value(&policy, "ke"), nullptr) << "exact names only";
  EXPECT_EQ(PropertyQos_find_value(&policy, "blob"), nullptr) << "binary properties are apart";
  const dds_OctetSeq *blob = PropertyQos_find_binary_value(&policy, "blob");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(dds_OctetSeq_get(blob, 0), 7);
  // The two kinds of property have separate name spaces, so a text property is not found by the
  // binary lookup, just as "blob" is not found by the text one.
  EXPECT_EQ(PropertyQos_find_binary_value(&policy, "key"), nullptr);
  EXPECT_EQ(PropertyQos_find_value(nullptr, "key"), nullptr);
  EXPECT_EQ(PropertyQos_find_value(&policy, nullptr), nullptr);
  // Both sequences are null here, unlike a sequence that merely has no entries, and the lookup
  // must treat that as not found.
  dds_PropertyQosPolicy empty{};
  EXPECT_EQ(PropertyQos_find_binary_value(&empty, "blob"), nullptr);
  // Deleted last because the lookups work on these sequences, and the blob that one of them
  // returned is not freed separately.
  dds_PropertySeq_delete(policy.value);
  dds_BinaryPropertySeq_delete(policy.binary_value);
}

}  // namespace
}  // namespace korvo::test
