// QoS values from XML, one row per behaviour: a QoS element applied onto a
// record of one entity type, what the record holds afterwards and the exact
// lines logged.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <korvodds/dcps_seq.h>

#include "xml_test_support.h"

namespace korvo::test {
namespace {

struct QosRow {
  const char *name;
  // Also the index into kTags, so it must lie in 0 to 5: 0 participant, 1 topic, 2 publisher, 3
  // subscriber, 4 writer, 5 reader.
  int32_t type;          // entity type of the record
  // Raw XML placed unchanged inside the element for the type. Some rows put a policy under a type
  // that lacks it, as group_data under a writer, to get the refusal.
  std::string policies;  // inside the QoS element
  bool ok;
  // A property without propagate logs a line starting with F where the other failing rows log E;
  // errors() returns both.
  Lines log;                              // every error line, in order
  std::function<void(AllQos &)> prepare;  // before the application (may be empty)
  std::function<void(AllQos &)> check;    // afterwards (may be empty)
};

// Used with the four base64 characters QUJD, which decode to the three bytes ABC: 85 copies are
// 340 characters and 255 bytes, the longest text the rows accept.
std::string repeat(const std::string &s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> partitions(const dds_PublisherQos &q) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < dds_StringSeq_length(q.partition.name); ++i)
    out.emplace_back(dds_StringSeq_get(q.partition.name, i));
  return out;
}

void add_partition(dds_PublisherQos &q, const char *name) {
  // The sequence is given a heap copy, so the literal a row passes is never stored itself.
  dds_StringSeq_add(q.partition.name, dds_strdup(name));
}

// Empty text is refused in different words depending on the path: depth logs Value required,
// durability kind names just the path, and ignore_member_names logs an Unknown value. For
// durability the value is checked before the type, so SOMETIMES on a publisher logs the bad value
// and not the type. An integer out of range saturates: 99999999999999999999 becomes the largest
// 64-bit value, and its low 32 bits, all ones, are stored as -1.
const QosRow kRows[] = {
    {"reliable_stores_two",
     4,
     "<reliability><kind>RELIABLE_RELIABILITY_QOS</kind></reliability>",
     true,
     {},
     {},
     [](AllQos &q) { EXPECT_EQ(q.writer.reliability.kind, 2u); }},
    {"best_effort_stores_one",
     5,
     "<reliability><kind>BEST_EFFORT_RELIABILITY_QOS</kind></reliability>",
     true,
     {},
     {},
     [](AllQos &q) { EXPECT_EQ(q.reader.reliability.kind, 1u); }},
    {"kind_names_are_case_sensitive",
     4,
     "<reliability><kind>reliable_reliability_qos</kind></reliability>",
     false,
     {"E XML/Parser Cannot parse reliability.kind: Unknown value (reliable_reliability_qos)"},
     {},
     {}},
    {"unlimited_depth_reads_no_digits",
     4,
     "<history><kind>KEEP_LAST_HISTORY_QOS</kind><depth>LENGTH_UNLIMITED</depth></history>"
     "<resource_limits><max_samples>LENGTH_UNLIMITED</max_samples><max_instances>7</max_instances></resource_limits>",
     true,
     {},
     [](AllQos &q) { q.writer.history.depth = 9; },
     [](AllQos &q) {
       // LENGTH_UNLIMITED has no special meaning for depth: the word is read as a number without
       // digits, which gives 0 and overwrites the 9 set beforehand.
       EXPECT_EQ(q.writer.history.depth, 0);
       // The same word under resource_limits is recognised and stored as -1.
       EXPECT_EQ(q.writer.resource_limits.max_samples, -1);
       EXPECT_EQ(q.writer.resource_limits.max_instances, 7);
     }},
    {"infinite_durations",
     5,
     "<deadline><period><sec>DURATION_INFINITY</sec><nanosec>DURATION_INFINITY</nanosec></period></deadline>"
     "<latency_budget><duration><sec>DURATION_INFINITE_SEC</sec><nanosec>DURATION_INFINITE_NSEC</nanosec>"
     "</duration></latency_budget>",
     true,
     {},
     {},
     [](AllQos &q) {
       // Both spellings, DURATION_INFINITY and the DURATION_INFINITE_SEC and
       // DURATION_INFINITE_NSEC pair, give the same limits: the largest signed 32-bit seconds and
       // the largest unsigned 32-bit nanoseconds.
       EXPECT_EQ(q.reader.deadline.period.sec, 0x7fffffff);
       EXPECT_EQ(q.reader.deadline.period.nanosec, 0xffffffffu);
       EXPECT_EQ(q.reader.latency_budget.duration.sec, 0x7fffffff);
       EXPECT_EQ(q.reader.latency_budget.duration.nanosec, 0xffffffffu);
     }},
    {"integer_forms",
     1,
     "<deadline><period><sec>0x10</sec><nanosec>12abc</nanosec></period></deadline>"
     "<history><depth> 010</depth></history><transport_priority><value>-3</value></transport_priority>",
     true,
     {},
     {},
     [](AllQos &q) {
       // The prefix 0x selects base 16, so 0x10 is 16.
       EXPECT_EQ(q.topic.deadline.period.sec, 16);
       // Reading stops at the first character that is no digit, and the rest is dropped without an
       // error: 12abc is 12.
       EXPECT_EQ(q.topic.deadline.period.nanosec, 12u);
       // White space in front is skipped and the leading zero selects base 8, so 010 is 8 and not
       // 10.
       EXPECT_EQ(q.topic.history.depth, 8);
       EXPECT_EQ(q.topic.transport_priority.value, -3);
     }},
    {"integer_saturates_then_keeps_low_bits",
     4,
     "<history><depth>99999999999999999999</depth></history>",
     true,
     {},
     {},
     [](AllQos &q) { EXPECT_EQ(q.writer.history.depth, -1); }},
    {"history_on_publisher",
     2,
     "<history><kind>KEEP_ALL_HISTORY_QOS</kind></history>",
     false,
     {"E XML/Parser Cannot parse history.kind: Unknown entity type (2)"},
     {},
     {}},
    {"durability_value_error_before_type",
     2,
     "<durability><kind>SOMETIMES</kind></durability>",
     false,
     {"E XML/Parser Cannot parse durability.kind"},
     {},
     {}},
    {"durability_empty_kind",
     4,
     "<durability><kind></kind></durability>",
     false,
     {"E XML/Parser Cannot parse durability.kind"},
     {},
     {}},
    {"value_required",
     4,
     "<history><depth></depth></history>",
     false,
     {"E XML/Parser Cannot parse history.depth: Value required"},
     {},
     {}},
    {"user_data_empty",
     4,
     "<user_data><value></value></user_data>",
     true,
     {},
     [](AllQos &q) { q.writer.user_data.size = 5; },
     [](AllQos &q) { EXPECT_EQ(q.writer.user_data.size, 0); }},
    {"user_data_340",
     0,
     "<user_data><value>" + repeat("QUJD", 85) + "</value></user_data>",
     true,
     {},
     {},
     [](AllQos &q) {
       // 340 characters divided by 4 and times 3 make 255 bytes. ASSERT ends the check here if the
       // size is wrong, before single bytes are looked at.
       ASSERT_EQ(q.participant.user_data.size, 255);
       EXPECT_EQ(q.participant.user_data.value[0], 'A');
       // 254 is 2 modulo 3, the third byte of the last group, hence C.
       EXPECT_EQ(q.participant.user_data.value[254], 'C');
     }},
    {"user_data_341",
     5,
     "<user_data><value>" + repeat("QUJD", 85) + "=</value></user_data>",
     false,
     {"E XML/Parser Cannot parse user_data.value: length should be no longer than 340 (length=341)"},
     [](AllQos &q) {
       // A known old value, so the check can show that a text of 341 characters is refused without
       // touching what the record held.
       q.reader.user_data.size = 1;
       q.reader.user_data.value[0] = 7;
     },
     [](AllQos &q) {
       EXPECT_EQ(q.reader.user_data.size, 1);
       EXPECT_EQ(q.reader.user_data.value[0], 7);
     }},
    {"octets_skip_white_space",
     1,
     "<topic_data><value> QU\nJD </value></topic_data>",
     true,
     {},
     {},
     [](AllQos &q) {
       ASSERT_EQ(q.topic.topic_data.size, 3);
       // The array is not relied on to end in a terminator, so the length 3 is passed to the
       // string.
       EXPECT_EQ(std::string(reinterpret_cast<char *>(q.topic.topic_data.value), 3), "ABC");
     }},
    {"group_data_wrong_type",
     4,
     "<group_data><value>QUJD</value></group_data>",
     false,
     {"E XML/Parser Cannot parse group_data.value Unknown entity type (4)"},
     {},
     {}},
    {"transport_priority_wrong_type",
     5,
     "<transport_priority><value>1</value></transport_priority>",
     false,
     {"E XML/Parser Cannot parse transport_priority.value Unknown entity type (5)"},
     {},
     {}},
    {"blocking_time_wrong_type",
     3,
     "<reliability><max_blocking_time><sec>1</sec></max_blocking_time></reliability>",
     false,
     {"E XML/Parser Cannot parse reliability.max_blocking_time: Unknown entity type (3)"},
     {},
     {}},
    {"partition_without_entries_empties",
     2,
     "<partition><name></name></partition>",
     true,
     {},
     [](AllQos &q) { add_partition(q.publisher, "old"); },
     [](AllQos &q) { EXPECT_TRUE(partitions(q.publisher).empty()); }},
    {"partition_replaced",
     2,
     "<partition><name><element>a</element><element>b*</element></name></partition>",
     true,
     {},
     [](AllQos &q) { add_partition(q.publisher, "old"); },
     [](AllQos &q) {
       // The old entry is gone, the new ones keep document order, and b* is stored as text without
       // being expanded.
       EXPECT_EQ(partitions(q.publisher), (std::vector<std::string>{"a", "b*"}));
     }},
    {"partition_empty_entry_keeps_earlier_paths",
     2,
     "<presentation><access_scope>GROUP_PRESENTATION_QOS</access_scope><coherent_access>true</coherent_access>"
     "</presentation><partition><name><element>a</element><element></element></name></partition>"
     "<entity_factory><autoenable_created_entities>false</autoenable_created_entities></entity_factory>",
     false,
     {"E XML/Parser Cannot parse partition.name.element: Value required"},
     [](AllQos &q) { add_partition(q.publisher, "old"); },
     [](AllQos &q) {
       // A failed list is emptied, not rolled back: the old entry and the valid a are both gone.
       EXPECT_TRUE(partitions(q.publisher).empty());
       EXPECT_EQ(q.publisher.presentation.access_scope, 2u);
       EXPECT_EQ(q.publisher.presentation.coherent_access, 1);
       // The entity_factory element stands after the failing partition in the text and is still
       // applied. A failed call can therefore leave a partly changed record, and the position in
       // the document does not tell which parts were applied.
       EXPECT_EQ(q.publisher.entity_factory.autoenable_created_entities, 0);
     }},
    {"representations_in_order",
     4,
     "<data_representation><value><element>XCDR2_DATA_REPRESENTATION</element>"
     "<element>XCDR_DATA_REPRESENTATION</element></value></data_representation>",
     true,
     {},
     {},
     [](AllQos &q) {
       ASSERT_EQ(dds_DataRepresentationIdSeq_length(q.writer.data_representation.value), 2u);
       // The ids stay in document order, 2 before 0, and are not sorted.
       EXPECT_EQ(dds_DataRepresentationIdSeq_get(q.writer.data_representation.value, 0), 2);
       EXPECT_EQ(dds_DataRepresentationIdSeq_get(q.writer.data_representation.value, 1), 0);
     }},
    {"lz4_representation_refused",
     5,
     "<data_representation><value><element>XCDR_LZ4_DATA_REPRESENTATION</element></value></data_representation>",
     false,
     {"E XML/Parser Cannot parse data_representation.value.element: Unknown value (XCDR_LZ4_DATA_REPRESENTATION)"},
     {},
     [](AllQos &q) { EXPECT_EQ(dds_DataRepresentationIdSeq_length(q.reader.data_representation.value), 0u); }},
    {"properties",
     4,
     "<property><value><element><name>n</name><value>v</value><propagate>true</propagate></element></value>"
     "<binary_value><element><name>cert</name><value>QUJD</value><propagate>0</propagate></element>"
     "</binary_value></property>",
     true,
     {},
     {},
     [](AllQos &q) {
       ASSERT_EQ(dds_PropertySeq_length(q.writer.property.value), 1u);
       const dds_Property_t *p = dds_PropertySeq_get(q.writer.property.value, 0);
       EXPECT_STREQ(p->name, "n");
       EXPECT_STREQ(p->value, "v");
       EXPECT_EQ(p->propagate, 1);
       ASSERT_EQ(dds_BinaryPropertySeq_length(q.writer.property.binary_value), 1u);
       const dds_BinaryProperty_t *b = dds_BinaryPropertySeq_get(q.writer.property.binary_value, 0);
       EXPECT_STREQ(b->name, "cert");
       // Exactly the decoded bytes: no terminator added.
       ASSERT_EQ(dds_OctetSeq_length(b->value), 3u);
       EXPECT_EQ(dds_OctetSeq_get(b->value, 2), 'C');
       // Digits and words are both read as booleans: 0 here, true for the property above.
       EXPECT_EQ(b->propagate, 0);
     }},
    {"property_without_propagate",
     0,
     "<property><value><element><name>a</name><value>1</value><propagate>true</propagate></element>"
     "<element><name>n</name><value>v</value></element></value></property>",
     false,
     {"F XML/Parser Cannot parse property.value.element.propagate: Value required"},
     {},
     [](AllQos &q) { EXPECT_EQ(dds_PropertySeq_length(q.participant.property.value), 0u); }},
    {"data_tags",
     5,
     "<data_tags><tags><element><name>k</name><value>v</value></element></tags></data_tags>",
     true,
     {},
     {},
     [](AllQos &q) {
       ASSERT_EQ(dds_TagSeq_length(q.reader.data_tags.tags), 1u);
       EXPECT_STREQ(dds_TagSeq_get(q.reader.data_tags.tags, 0)->value, "v");
     }},
    {"empty_boolean_unknown_value",
     5,
     "<type_consistency><ignore_member_names></ignore_member_names></type_consistency>",
     false,
     {"E XML/Parser Cannot parse type_consistency.ignore_member_names: Unknown value ()"},
     {},
     {}},
    {"empty_required_boolean",
     3,
     "<presentation><ordered_access></ordered_access></presentation>",
     false,
     {"E XML/Parser Cannot parse presentation.ordered_access: Value required"},
     {},
     {}},
    {"boolean_words",
     5,
     "<type_consistency><kind>ALLOW_TYPE_COERCION_TYPECONSISTENCY_QOS</kind><ignore_sequence_bounds>1"
     "</ignore_sequence_bounds><force_type_validation>true</force_type_validation></type_consistency>",
     true,
     {},
     {},
     [](AllQos &q) {
       EXPECT_EQ(q.reader.type_consistency.kind, 1u);
       // 1 and true both store 1. Empty text is refused for booleans, though with another message
       // under type_consistency than under presentation.
       EXPECT_EQ(q.reader.type_consistency.ignore_sequence_bounds, 1);
       EXPECT_EQ(q.reader.type_consistency.force_type_validation, 1);
     }},
    {"unknown_elements_and_second_policy_ignored",
     4,
     "<colour>blue</colour><reliability><kind>RELIABLE_RELIABILITY_QOS</kind><extra/></reliability>"
     "<reliability><kind>nonsense</kind></reliability>",
     true,
     {},
     {},
     [](AllQos &q) { EXPECT_EQ(q.writer.reliability.kind, 2u); }},
    {"each_path_on_its_own",
     4,
     "<liveliness><lease_duration><nanosec>5</nanosec></lease_duration></liveliness>",
     true,
     {},
     [](AllQos &q) {
       // These are the neighbours of the one value the row gives. A parser that rebuilt the whole
       // policy would reset them.
       q.writer.liveliness.kind = 2;
       q.writer.liveliness.lease_duration.sec = 9;
     },
     [](AllQos &q) {
       EXPECT_EQ(q.writer.liveliness.kind, 2u);
       EXPECT_EQ(q.writer.liveliness.lease_duration.sec, 9);
       EXPECT_EQ(q.writer.liveliness.lease_duration.nanosec, 5u);
     }},
};

class XmlQosValues : public ::testing::TestWithParam<QosRow> {};

TEST_P(XmlQosValues, Applies) {
  // The position is the entity type number, so the order of the tags must match the type values in
  // the rows.
  static constexpr const char *kTags[] = {"domain_participant_qos", "topic_qos",      "publisher_qos",
                                          "subscriber_qos",         "datawriter_qos", "datareader_qos"};
  const QosRow &row = GetParam();
  const std::string tag = kTags[row.type];
  Doc doc = doc_of("<dds><" + tag + ">" + row.policies + "</" + tag + "></dds>");
  ASSERT_TRUE(doc);
  AllQos qos;
  // The preset has to be in place before the element is applied, or the row could not tell a kept
  // value from a written one.
  if (row.prepare) row.prepare(qos);
  XmlLog log;
  // row.type chooses the tag, the record and the type passed along, so the three agree in each
  // row.
  EXPECT_EQ(Parser_apply_qos(xml_child(xml_root(doc.get()), tag.c_str()), qos.of(row.type), row.type), row.ok);
  EXPECT_EQ(log.errors(), row.log);
  // Runs for failing rows too, which is how they show what a refused call leaves behind.
  if (row.check) row.check(qos);
}

// Row names become part of the test names, so gtest rejects a duplicate or a character other than
// a letter, digit or underscore.
INSTANTIATE_TEST_SUITE_P(Table, XmlQosValues, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo::test
