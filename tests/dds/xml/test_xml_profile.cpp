// QoS profile resolution, one row per behaviour: documents, a profile name,
// an entity type and topic, what the record holds afterwards and the exact
// lines logged.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <korvodds/dcps_seq.h>

#include "xml_test_support.h"

namespace korvo::test {
namespace {

struct ProfileRow {
  const char *name;
  // One text per document, and the order counts: when two documents hold a library of the same
  // name, the first row expects the second one to go unsearched.
  std::vector<std::string> docs;
  // Library and profile joined by exactly two colons, as in L::base. The rows refuse one part,
  // three parts, one or three colons, and colons at either end.
  const char *profile;
  int32_t type;
  const char *topic;  // may be null
  bool ok;
  // Compared as a whole, so an empty list in a failing row states that the refusal is silent, as
  // for a bare reader element asked for as a writer.
  Lines log;
  std::function<void(AllQos &)> check;
};

std::vector<std::string> partitions(const dds_StringSeq *seq) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < dds_StringSeq_length(seq); ++i) out.emplace_back(dds_StringSeq_get(seq, i));
  return out;
}

// The body goes in as it is. Profiles joined in one body can name each other by one part, as
// derived names base; across libraries the rows use two, as in A::base.
std::string lib(const std::string &name, const std::string &body) {
  return "<dds><qos_library name=\"" + name + "\">" + body + "</qos_library></dds>";
}

std::string writer_history(int depth, const char *filter = nullptr) {
  // A null filter leaves the attribute out altogether, which makes the element the fallback for
  // topics that no filter matches.
  std::string attr = filter != nullptr ? std::string(" topic_filter=\"") + filter + "\"" : "";
  return "<datawriter_qos" + attr + "><history><depth>" + std::to_string(depth) + "</depth></history></datawriter_qos>";
}

const std::string kBase =
    "<qos_profile name=\"base\"><datawriter_qos><reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability>"
    "<history><kind>KEEP_ALL_HISTORY_QOS</kind><depth>3</depth></history></datawriter_qos>"
    "<publisher_qos><partition><name><element>p1</element><element>p2</element></name></partition></publisher_qos>"
    "</qos_profile>";
// The partition list is replaced as a unit, giving q and not p1, p2, q, while single values left
// out here keep what base gave them.
const std::string kDerived =
    "<qos_profile name=\"derived\" base_name=\"base\"><datawriter_qos><history><kind>KEEP_LAST_HISTORY_QOS</kind>"
    "</history></datawriter_qos><publisher_qos><partition><name><element>q</element></name></partition>"
    "</publisher_qos></qos_profile>";
// The depth names the element chosen: topic AlarmHigh gives 2 and Other gives 9. With a null topic
// the lookup is refused, even though the last element carries no filter.
const std::string kFiltered = "<qos_profile name=\"filtered\">" + writer_history(1, "Sensor*") +
                              writer_history(2, "Alarm*") + writer_history(9) + "</qos_profile>";
// Without the fallback element, topic Other finds nothing and the call fails.
const std::string kFilteredOnly =
    "<qos_profile name=\"only\">" + writer_history(1, "Sensor*") + writer_history(2, "Alarm*") + "</qos_profile>";

// Where a profile repeats an element, the choice depends on the type: the publisher row takes the
// first of two, the unfiltered writer row the last. A base cycle is reported from the inside out:
// with a on b, b on c and c on a, the return to a is logged first, then the failing base of c (a),
// of b (c) and of a (b). An unnamed profile standing before the match also fails the lookup, so
// position within a library matters.
const ProfileRow kRows[] = {
    {"library_in_second_document_not_searched",
     {lib("L", "<qos_profile name=\"other\"/>"), lib("L", kBase)},
     "L::base",
     4,
     nullptr,
     false,
     {},
     {}},
    {"base_first_then_derived",
     {lib("L", kBase + kDerived)},
     "L::derived",
     4,
     nullptr,
     true,
     {},
     [](AllQos &q) {
       EXPECT_EQ(q.writer.reliability.kind, 2u);
       // KEEP_LAST from the derived profile lies over the KEEP_ALL of base, which requires base to
       // be applied first.
       EXPECT_EQ(q.writer.history.kind, 0u);
       // The derived history element has no depth, so the 3 of base shows that values merge one by
       // one and not policy by policy.
       EXPECT_EQ(q.writer.history.depth, 3);
     }},
    {"derived_partition_replaces_the_base_list",
     {lib("L", kBase + kDerived)},
     "L::derived",
     2,
     nullptr,
     true,
     {},
     [](AllQos &q) { EXPECT_EQ(partitions(q.publisher.partition.name), std::vector<std::string>{"q"}); }},
    {"base_in_another_library_by_two_parts",
     {lib("A", kBase), lib("B", "<qos_profile name=\"d\" base_name=\"A::base\"/>")},
     "B::d",
     2,
     nullptr,
     true,
     {},
     [](AllQos &q) {
       // Profile d holds no elements of its own, so both entries come from library A, in their
       // order.
       EXPECT_EQ(partitions(q.publisher.partition.name), (std::vector<std::string>{"p1", "p2"}));
     }},
    {"filter_of_second_group",
     {lib("L", kFiltered)},
     "L::filtered",
     4,
     "AlarmHigh",
     true,
     {},
     [](AllQos &q) { EXPECT_EQ(q.writer.history.depth, 2); }},
    {"no_filter_matches_takes_unfiltered",
     {lib("L", kFiltered)},
     "L::filtered",
     4,
     "Other",
     true,
     {},
     [](AllQos &q) { EXPECT_EQ(q.writer.history.depth, 9); }},
    {"no_filter_matches_and_none_unfiltered",
     {lib("L", kFilteredOnly)},
     "L::only",
     4,
     "Other",
     false,
     {"E XML/Parser Cannot find QoS profile"},
     {}},
    {"filters_need_a_topic_name",
     {lib("L", kFiltered)},
     "L::filtered",
     4,
     nullptr,
     false,
     {"E XML/Parser Value required: topic_name"},
     {}},
    {"first_publisher_element",
     {lib("L",
          "<qos_profile name=\"p\"><publisher_qos><partition><name><element>first</element></name></partition>"
          "</publisher_qos><publisher_qos><partition><name><element>second</element></name></partition>"
          "</publisher_qos></qos_profile>")},
     "L::p",
     2,
     nullptr,
     true,
     {},
     [](AllQos &q) { EXPECT_EQ(partitions(q.publisher.partition.name), std::vector<std::string>{"first"}); }},
    {"last_unfiltered_writer_element",
     {lib("L", "<qos_profile name=\"p\">" + writer_history(4) + writer_history(5) + "</qos_profile>")},
     "L::p",
     4,
     nullptr,
     true,
     {},
     [](AllQos &q) { EXPECT_EQ(q.writer.history.depth, 5); }},
    {"no_element_of_the_type_applies_the_base_only",
     {lib("L", kBase + "<qos_profile name=\"empty\" base_name=\"base\"/>")},
     "L::empty",
     5,
     nullptr,
     true,
     {},
     {}},
    {"bare_reader_element_for_readers",
     {lib("L", "<datareader_qos name=\"bare\"><history><depth>6</depth></history></datareader_qos>")},
     "L::bare",
     5,
     nullptr,
     true,
     {},
     [](AllQos &q) { EXPECT_EQ(q.reader.history.depth, 6); }},
    {"bare_reader_element_not_for_writers",
     {lib("L", "<datareader_qos name=\"bare\"><history><depth>6</depth></history></datareader_qos>")},
     "L::bare",
     4,
     nullptr,
     false,
     {},
     {}},
    {"unnamed_profile_before_the_match",
     {lib("L", "<qos_profile/><qos_profile name=\"p\"/>")},
     "L::p",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot parse attribute: qos_profile.name"},
     {}},
    {"missing_library",
     {lib("L", kBase)},
     "M::base",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot find find QoS library: M"},
     {}},
    {"one_part_without_library",
     {lib("L", kBase)},
     "base",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot find QoS library: base"},
     {}},
    {"single_colon", {lib("L", kBase)}, "L:base", 4, nullptr, false, {"E XML/Parser Cannot split namespaces"}, {}},
    {"three_colons",
     {lib("L", kBase)},
     "L:::base",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot parse expression: Invalid colon count (L:::base)", "E XML/Parser Cannot split namespaces"},
     {}},
    {"leading_colons",
     {lib("L", kBase)},
     "::base",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot parse expression: Invalid format (::base)", "E XML/Parser Cannot split namespaces"},
     {}},
    {"trailing_colons",
     {lib("L", kBase)},
     "L::",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot parse expression: Invalid format (L::)", "E XML/Parser Cannot split namespaces"},
     {}},
    {"three_parts",
     {lib("L", kBase)},
     "a::b::c",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot parse namespace: Wrong namespace format (a::b::c)"},
     {}},
    {"profile_naming_itself",
     {lib("L", "<qos_profile name=\"self\" base_name=\"self\"/>")},
     "L::self",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot resolve QoS profile: self inherits from itself",
      "E XML/Parser Cannot get base QoS profile: self"},
     {}},
    {"three_profile_cycle",
     {lib("L",
          "<qos_profile name=\"a\" base_name=\"b\"/><qos_profile name=\"b\" base_name=\"c\"/>"
          "<qos_profile name=\"c\" base_name=\"a\"/>")},
     "L::a",
     4,
     nullptr,
     false,
     {"E XML/Parser Cannot resolve QoS profile: a inherits from itself", "E XML/Parser Cannot get base QoS profile: a",
      "E XML/Parser Cannot get base QoS profile: c", "E XML/Parser Cannot get base QoS profile: b"},
     {}},
};

class XmlProfileResolution : public ::testing::TestWithParam<ProfileRow> {};

TEST_P(XmlProfileResolution, Resolves) {
  const ProfileRow &row = GetParam();
  TreePtr tree = tree_of_texts(row.docs);
  AllQos qos;
  XmlLog log;
  // The one type number picks the record and tells the resolver what it is given, so the two
  // cannot disagree.
  EXPECT_EQ(Parser_get_entity_qos_from_profile(tree.get(), row.profile, row.type, qos.of(row.type), row.topic, nullptr),
            row.ok);
  EXPECT_EQ(log.errors(), row.log);
  // Rows without a check hold an empty std::function, and calling one throws
  // std::bad_function_call.
  if (row.check) row.check(qos);
}

// gtest builds test names from this string, so a row name must be unique in the table and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, XmlProfileResolution, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The QoS of an entity element: the parent's defaults, then the element's
// QoS child after its two-part base profile, with the writer's topic as the
// topic for filters.
TEST(XmlEntityQos, DefaultsThenBaseThenOwnChild) {
  TreePtr tree = tree_of_texts({lib("L", kFiltered + kBase),
                                "<dds><data_writer name=\"w\" topic_ref=\"AlarmX\"><datawriter_qos "
                                "base_name=\"L::filtered\"><durability><kind>TRANSIENT_LOCAL_DURABILITY_QOS</kind>"
                                "</durability></datawriter_qos></data_writer></dds>"});
  AllQos defaults;
  // Neither the profile nor the element sets this value, so 42 in the result can come from the
  // defaults alone.
  defaults.writer.ownership_strength.value = 42;
  // Zeroed but not created: the call below is handed a blank record, unlike the profile getter in
  // the load tests, which gets a created one.
  dds_DataWriterQos qos{};
  const XmlElement *writer = xml_child(xml_root(tree->docs[1]), "data_writer");
  ASSERT_TRUE(Parser_get_entity_qos(tree.get(), &defaults.writer, writer, QOS_ENTITY_DATAWRITER, &qos));
  EXPECT_EQ(qos.ownership_strength.value, 42);
  // The topic_ref AlarmX matches the Alarm* filter, so the base gives 2 and not the 9 of the
  // unfiltered element.
  EXPECT_EQ(qos.history.depth, 2);
  EXPECT_EQ(qos.durability.kind, 1u);
  dds_DataWriterQos_finalize(&qos);
}

TEST(XmlEntityQos, OnePartBaseNameHasNoLibrary) {
  // A one-part base name works between profiles of one library, but this publisher element stands
  // in no library, so base is taken for a library name and not found.
  TreePtr tree = tree_of_texts({"<dds><publisher name=\"p\"><publisher_qos base_name=\"base\"/></publisher></dds>"});
  AllQos defaults;
  dds_PublisherQos qos{};
  XmlLog log;
  EXPECT_FALSE(Parser_get_entity_qos(tree.get(), &defaults.publisher, xml_child(xml_root(tree->docs[0]), "publisher"),
                                     QOS_ENTITY_PUBLISHER, &qos));
  EXPECT_EQ(log.errors(),
            (Lines{"E XML/Parser Cannot find QoS library: base", "E XML/Parser Cannot get entity QoS from profile"}));
  dds_PublisherQos_finalize(&qos);
}

}  // namespace
}  // namespace korvo::test
