// QoS sections of the configuration: values applied to the default records,
// the exact messages of rejected values (with the member left unchanged), the
// list policies, built-in topic sections and QoS profile files.

#include <cstring>

#include <korvodds/dds_qos.h>

#include "config_test_support.h"
#include "dds/core/qos/test_qos_support.h"
#include "config_qos.h"
#include "rtps_time.h"

namespace {

using korvo::test::default_config;
using korvo::test::Lines;
using korvo::test::LogCapture;
using korvo::test::QosDefaultsGuard;
using korvo::test::TempDir;
using korvo::test::tree_of;

// Feeds YAML text to the QoS section readers and compares the returned verdict, the exact log
// lines and the record afterwards. Some tests go through config_load or config_qos_sections, which
// change the process-wide default records that later create calls start from. Others call a reader
// such as config_datawriter_qos with a path and a record of their own. Either way a bad member
// fails its section, while other policies that could be read are still applied. Base64 decoding
// and profile files are tested at the end.
TEST(ConfigQos, WriterDefaultFromFileLeavesStandardAndBuiltinRecords) {
  QosDefaultsGuard guard;
  TempDir dir;
  // Enumeration names are accepted in lower case too, as the reliability kind here shows, and
  // without a message.
  const std::string path = dir.write("c.yaml", std::string(korvo::test::kQuietBase) + R"(
DATAWRITER_QOS_DEFAULT:
  reliability: {kind: best_effort_reliability_qos}
  history: {kind: KEEP_ALL_HISTORY_QOS, depth: LENGTH_UNLIMITED}
  user_data: aGVsbG8=
BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: false}}
)");
  auto config = default_config();
  LogCapture log;
  ASSERT_TRUE(config_load(config.get(), path.c_str()));
  EXPECT_EQ(log.lines(), Lines{});

  dds_DataWriterQos created;
  // A created record takes its values from the process-wide defaults, so it shows what the file
  // changed.
  ASSERT_EQ(dds_DataWriterQos_create(&created), dds_RETCODE_OK);
  EXPECT_EQ(created.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);
  EXPECT_EQ(created.history.kind, dds_KEEP_ALL_HISTORY_QOS);
  EXPECT_EQ(created.history.depth, -1);
  // Eight base64 characters with one pad give 8 / 4 * 3 - 1 = 5 bytes.
  EXPECT_EQ(dds_DATAWRITER_QOS_DEFAULT.user_data.size, 5);
  EXPECT_EQ(std::memcmp(dds_DATAWRITER_QOS_DEFAULT.user_data.value, "hello", 5), 0);

  dds_DataWriterQos standard{};
  // The factory's own defaults are kept apart: a DATAWRITER_QOS_DEFAULT section must not reach
  // them, nor the two writer records checked below.
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&standard);
  EXPECT_EQ(standard.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
  EXPECT_EQ(BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
  EXPECT_EQ(USER_DATAWRITER_QOS_STANDARD_DEFAULT.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
  // A built-in record does change when the file has a section of its own name.
  EXPECT_EQ(BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT.entity_factory.autoenable_created_entities, 0);
  dds_DataWriterQos_finalize(&created);
  dds_DataWriterQos_finalize(&standard);
}

// Sections left out keep their defaults without a word; the combined
// warning comes only with a section that was there and could not be read.
TEST(ConfigQos, CombinedWarningOnlyForASectionThatFailed) {
  // One guard spans the whole loop, so what a case applies is still there for the next; the checks
  // after the loop rely on that.
  QosDefaultsGuard guard;
  const struct {
    const char *yaml;
    Lines lines;
  } cases[] = {
      {"PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}\n", {}},
      {"PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}\n"
       "TOPIC_QOS_DEFAULT: {durability: {kind: TRANSIENT_LOCAL_DURABILITY_QOS}}\n",
       {}},
      {"PARTICIPANT_QOS_DEFAULT: {user_data: AAE=}\n"
       "TOPIC_QOS_DEFAULT: {history: {depth: 3}}\n",
       {}},
      {"PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: maybe}}\n",
       {"W Config [/PARTICIPANT_QOS_DEFAULT/entity_factory/autoenable_created_entities] cannot be represented by "
        "BOOL. Use default value [true]",
        "E Config Invalid configuration. [/PARTICIPANT_QOS_DEFAULT] cannot be represented by dds_DomainParticipantQos",
        "W Config Failed to import QoS and Topic configuration"}},
  };
  for (const auto &c : cases) {
    auto t = tree_of(c.yaml);
    LogCapture log;
    // No result is looked at here. A failure shows up in the log: first the value, then its
    // section, then the combined warning.
    config_qos_sections(t.get());
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }
  // The participant's user data was applied all the same; the topic too.
  EXPECT_EQ(dds_PARTICIPANT_QOS_DEFAULT.user_data.size, 2);
  // AAE= decodes to the bytes 0 and 1. The third case set them, and the failed participant section
  // of the fourth left them alone.
  EXPECT_EQ(dds_PARTICIPANT_QOS_DEFAULT.user_data.value[1], 1);
  EXPECT_EQ(dds_TOPIC_QOS_DEFAULT.history.depth, 3);
  // Set by the second case; the topic section of the third names just history and so leaves
  // durability as it was.
  EXPECT_EQ(dds_TOPIC_QOS_DEFAULT.durability.kind, dds_TRANSIENT_LOCAL_DURABILITY_QOS);
}

// One bad (or special) value per case under "/W" of a writer section: the
// messages in order, and the writer record afterwards.
TEST(ConfigQos, WriterValuesAndMessages) {
  QosDefaultsGuard guard;
  // Logged last, after the messages for single members, when the section fails as a whole.
  const std::string verdict = "E Config Invalid configuration. [/W] cannot be represented by dds_DataWriterQos";
  // 400 characters decode to 400 / 4 * 3 = 300 bytes, over the limit of 256.
  const std::string long_data(400, 'A');
  const struct {
    std::string yaml;
    // The expected return value. False does not mean that nothing was applied: some cases check a
    // good member beside a bad one.
    bool ok;
    Lines lines;
    std::function<void(const dds_DataWriterQos &)> check;
  } cases[] = {
      {"W: {durability: {kind: SOMETIMES}}",
       false,
       {"E Config Invalid configuration. [/W/durability/kind: SOMETIMES] cannot be represented by "
        "dds_DurabilityQosPolicyKind.",
        verdict},
       [](const dds_DataWriterQos &q) { EXPECT_EQ(q.durability.kind, 0u); }},
      {"W: {durability: {kind: [a]}}",
       false,
       {"E Config Invalid configuration. [/W/durability/kind] cannot be represented by string in yaml", verdict},
       nullptr},
      {"W: {durability_service: {history_kind: KEEP_SOME}}",
       false,
       {"E Config Invalid configuration. [/W/durability_service/history_kind: KEEP_SOME] cannot be represented by "
        "dds_HistoryQosPolicyKind.",
        verdict},
       nullptr},
      {"W: {liveliness: {kind: sometimes}}",
       false,
       {"E Config Invalid configuration. [/W/liveliness/kind: sometimes] cannot be represented by "
        "dds_LivelinessQosPolicyKind.",
        verdict},
       nullptr},
      {"W: {reliability: {kind: BEST}}",
       false,
       {"E Config Invalid configuration. [/W/reliability/kind: BEST] cannot be represented by "
        "dds_ReliabilityQosPolicyKind.",
        verdict},
       [](const dds_DataWriterQos &q) { EXPECT_EQ(q.reliability.kind, 2u); }},
      {"W: {destination_order: {kind: X}, ownership: {kind: Y}}",
       false,
       {"E Config Invalid configuration. [/W/destination_order/kind: X] cannot be represented by "
        "dds_DestinationOrderQosPolicyKind.",
        "E Config Invalid configuration. [/W/ownership/kind: Y] cannot be represented by dds_OwnershipQosPolicyKind.",
        verdict},
       nullptr},
      {"W: {reliability: {kind: reliable_reliability_qos, max_blocking_time: 5}}",
       false,
       {verdict},
       [](const dds_DataWriterQos &q) {
         EXPECT_EQ(q.reliability.kind, 2u);
         // A bare 5 is not a sec and nanosec map. It is refused with no message of its own, just
         // the verdict, and the 0.1 s already in the record stays.
         EXPECT_EQ(q.reliability.max_blocking_time.nanosec, 100000000u);
       }},
      {"W: {deadline: {period: {sec: 2, nanosec: 5}}, history: {depth: LENGTH_UNLIMITED}}",
       true,
       {},
       [](const dds_DataWriterQos &q) {
         EXPECT_EQ(q.deadline.period.sec, 2);
         EXPECT_EQ(q.deadline.period.nanosec, 5u);
         // LENGTH_UNLIMITED is stored as -1, but that does not open the way to other negative
         // lengths: the next case has -5 refused.
         EXPECT_EQ(q.history.depth, -1);
       }},
      {"W: {history: {depth: -5}, resource_limits: {max_samples: 12}}",
       false,
       {"E Config Invalid configuration. [/W/history/depth: -5] cannot be represented by length.", verdict},
       [](const dds_DataWriterQos &q) {
         EXPECT_EQ(q.history.depth, -1);
         // Reading goes on after the refused depth, so a valid member of another policy still
         // arrives.
         EXPECT_EQ(q.resource_limits.max_samples, 12);
       }},
      {"W: {ownership_strength: {value: big}, writer_data_lifecycle: {autodispose_unregistered_instances: maybe}}",
       false,
       {"W Config [/W/ownership_strength/value] cannot be represented by INT32. Use default value [0]",
        "W Config [/W/writer_data_lifecycle/autodispose_unregistered_instances] cannot be represented by BOOL. Use "
        "default value [true]",
        verdict},
       nullptr},
      {"W: {user_data: " + long_data + "}",
       false,
       {"E Config Invalid configuration. [/W/user_data] is longer than 256 bytes.", verdict},
       [](const dds_DataWriterQos &q) { EXPECT_EQ(q.user_data.size, 0); }},
      {"W: {user_data: {a: 1}}",
       false,
       {"E Config Invalid configuration. [/W/user_data] is undefined.", verdict},
       nullptr},
      {"W: {user_data: " + std::string(344, 'A') + "}",  // exactly 258 bytes: too long
       false,
       {"E Config Invalid configuration. [/W/user_data] is longer than 256 bytes.", verdict},
       nullptr},
      {"W: {user_data: " + std::string(340, 'A') + "AA==}",  // 256 bytes: fits
       true,
       {},
       [](const dds_DataWriterQos &q) { EXPECT_EQ(q.user_data.size, 256); }},
      {"W:\n  data_representation:\n    - {value: XCDR2_DATA_REPRESENTATION}\n    - {value: JSON}\n"
       "    - {value: XCDR_DATA_REPRESENTATION}",
       false,
       {"E Config Invalid configuration. [/W/data_representation[1]/value: JSON] cannot be represented by "
        "dds_DataRepresentationId_t.",
        verdict},
       [](const dds_DataWriterQos &q) {
         // Reading stops at the first bad entry: entry 0 stays, and the valid entry 2 after JSON
         // is not added.
         ASSERT_EQ(dds_DataRepresentationIdSeq_length(q.data_representation.value), 1u);
         EXPECT_EQ(dds_DataRepresentationIdSeq_get(q.data_representation.value, 0), 2);
       }},
      {"W:\n  data_representation:\n    - {value: xcdr_lz4_data_representation}\n    - {value: ''}",
       true,
       {},
       [](const dds_DataWriterQos &q) {
         ASSERT_EQ(dds_DataRepresentationIdSeq_length(q.data_representation.value), 1u);
         // As a signed 16-bit number 0x8001 would be -32767, so the id is compared as an unsigned
         // bit pattern.
         EXPECT_EQ(static_cast<uint16_t>(dds_DataRepresentationIdSeq_get(q.data_representation.value, 0)), 0x8001);
       }},
      {"W: {data_representation: {value: XCDR_DATA_REPRESENTATION}}",
       false,
       {verdict},
       [](const dds_DataWriterQos &q) {
         // A single map is not taken as a list of one; the list stays empty.
         EXPECT_EQ(dds_DataRepresentationIdSeq_length(q.data_representation.value), 0u);
       }},
      {"W:\n  property:\n    value:\n      - {name: a, value: b, propagate: true}\n      - {name: c, value: d}\n"
       "    binary_value:\n      - {name: e, value: AAEC, propagate: false}",
       false,
       {"W Config [/W/property/value[1]/propagate] is undefined. Use default value [false]",
        "E Config Invalid configuration. [/W/property/value[1]] cannot be represented by property.",
        "E Config Invalid configuration. [/W/property/value] cannot be represented by propertySeq",
        "E Config Invalid configuration. [/W/property] cannot be represented by propertyQosPolicy", verdict},
       [](const dds_DataWriterQos &q) {
         // The policy is taken whole or not at all: value[1] lacks propagate, and that also drops
         // value[0] and the binary list, which have nothing wrong.
         EXPECT_EQ(dds_PropertySeq_length(q.property.value), 0u);
         EXPECT_EQ(dds_BinaryPropertySeq_length(q.property.binary_value), 0u);
       }},
      {"W:\n  property:\n    value:\n      - {name: a, value: b, propagate: true}\n"
       "    binary_value:\n      - {name: e, value: AAEC, propagate: false}",
       true,
       {},
       [](const dds_DataWriterQos &q) {
         ASSERT_EQ(dds_PropertySeq_length(q.property.value), 1u);
         EXPECT_STREQ(dds_PropertySeq_get(q.property.value, 0)->value, "b");
         EXPECT_EQ(dds_PropertySeq_get(q.property.value, 0)->propagate, 1);
         ASSERT_EQ(dds_BinaryPropertySeq_length(q.property.binary_value), 1u);
         const dds_OctetSeq *v = dds_BinaryPropertySeq_get(q.property.binary_value, 0)->value;
         ASSERT_EQ(dds_OctetSeq_length(v), 3u);
         EXPECT_EQ(dds_OctetSeq_get(v, 2), 2);
       }},
      {"W:\n  data_tag:\n    tags:\n      - {name: n1, value: v1}\n      - {name: n2, value: v2}\n"
       "  data_tags: {tags: [{name: ignored, value: x}]}",
       true,
       {},
       [](const dds_DataWriterQos &q) {
         // A writer section reads the key data_tag although the member is called data_tags, and
         // passes over the data_tags key beside it. A reader section does the opposite, as /R in
         // the next test shows.
         ASSERT_EQ(dds_TagSeq_length(q.data_tags.tags), 2u);
         EXPECT_STREQ(dds_TagSeq_get(q.data_tags.tags, 1)->name, "n2");
       }},
      {"W:\n  data_tag:\n    tags:\n      - {name: n1}",
       false,
       {"E Config Invalid configuration. [/W/data_tag/tags[0]/value] is undefined.",
        "E Config Invalid configuration. [/W/data_tag] cannot be represented by DataTagQosPolicy", verdict},
       [](const dds_DataWriterQos &q) { EXPECT_EQ(dds_TagSeq_length(q.data_tags.tags), 0u); }},
  };
  for (const auto &c : cases) {
    auto t = tree_of(c.yaml);
    dds_DataWriterQos q;
    // A new record for every case, so a member left unchanged holds the value that create gave it.
    ASSERT_EQ(dds_DataWriterQos_create(&q), dds_RETCODE_OK);
    {
      LogCapture log;
      EXPECT_EQ(config_datawriter_qos(t.get(), "/W", &q), c.ok) << c.yaml;
      EXPECT_EQ(log.lines(), c.lines) << c.yaml;
    }
    if (c.check) c.check(q);
    dds_DataWriterQos_finalize(&q);
  }
}

// One document holds the sections for several kinds of record, and each reader is pointed at its
// own by path. A path that is not in the tree counts as success and applies nothing, which the
// /NONE calls check.
TEST(ConfigQos, ReaderGroupParticipantAndTopicSections) {
  QosDefaultsGuard guard;
  auto t = tree_of(R"(
R:
  type_consistency: {kind: DISALLOW_TYPE_COERCION_TYPECONSISTENCY_QOS, force_type_validation: true}
  time_based_filter: {minimum_separation: {sec: 1, nanosec: 0}}
  data_tag: {tags: [{name: not, value: read}]}
  data_tags: {tags: [{name: a, value: b}]}
  lifespan: {duration: {sec: 1, nanosec: 0}}
RB:
  type_consistency: {kind: sometimes}
S:
  presentation: {access_scope: group_presentation_qos, coherent_access: true}
  partition: [{name: p1}, {other: x}, {name: p3}]
  group_data: AQID
PM:
  partition: {name: p1}
P:
  entity_factory: {autoenable_create_entities: false}
  property: {value: [{name: k, value: v, propagate: false}]}
T:
  topic_data: AQ==
  durability_service: {max_samples: 4}
  transport_priority: {value: 7}
F: {entity_factory: {autoenable_created_entities: 0}}
)");
  dds_DataReaderQos r;
  ASSERT_EQ(dds_DataReaderQos_create(&r), dds_RETCODE_OK);
  {
    LogCapture log;
    EXPECT_TRUE(config_datareader_qos(t.get(), "/R", &r));
    // The lifespan and data_tag keys under /R are passed over in silence, neither reported nor
    // counted as a failure.
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_FALSE(config_datareader_qos(t.get(), "/RB", &r));
    // The capture still covers both calls, so this list also confirms that /R logged nothing.
    EXPECT_EQ(log.lines(),
              (Lines{"E Config Invalid configuration. [/RB/type_consistency/kind: sometimes] cannot be represented by "
                     "dds_TypeConsistencyKind.",
                     "E Config Invalid configuration. [/RB] cannot be represented by dds_DataReaderQos"}));
  }
  // The failed /RB call ran on the same record, and the kind that /R set survives it.
  EXPECT_EQ(r.type_consistency.kind, 0u);
  EXPECT_EQ(r.type_consistency.force_type_validation, 1);
  EXPECT_EQ(r.type_consistency.ignore_sequence_bounds, 1);
  EXPECT_EQ(r.time_based_filter.minimum_separation.sec, 1);
  ASSERT_EQ(dds_TagSeq_length(r.data_tags.tags), 1u);
  EXPECT_STREQ(dds_TagSeq_get(r.data_tags.tags, 0)->name, "a");
  EXPECT_TRUE(config_datareader_qos(t.get(), "/NONE", &r));  // absent: nothing applied

  dds_SubscriberQos s;
  ASSERT_EQ(dds_SubscriberQos_create(&s), dds_RETCODE_OK);
  {
    LogCapture log;
    EXPECT_FALSE(config_subscriber_qos(t.get(), "/S", &s));
    EXPECT_EQ(log.lines(), (Lines{"E Config Invalid configuration. [/S/partition[1]/name] is undefined.",
                                  "E Config Invalid configuration. [/S] cannot be represented by dds_SubscriberQos"}));
  }
  EXPECT_EQ(s.presentation.access_scope, 2u);
  EXPECT_EQ(s.presentation.coherent_access, 1);
  // Partition entries are judged one by one: the one without a name is reported and left out, and
  // p3 moves up to index 1. A data_representation list stops at its bad entry instead.
  ASSERT_EQ(dds_StringSeq_length(s.partition.name), 2u);
  EXPECT_STREQ(dds_StringSeq_get(s.partition.name, 1), "p3");
  EXPECT_EQ(s.group_data.size, 3);
  EXPECT_EQ(s.group_data.value[2], 3);
  dds_PublisherQos pm;
  ASSERT_EQ(dds_PublisherQos_create(&pm), dds_RETCODE_OK);
  {
    LogCapture log;
    // A map in place of the partition list is refused, even though it holds a valid name.
    EXPECT_FALSE(config_publisher_qos(t.get(), "/PM", &pm));
    EXPECT_TRUE(config_publisher_qos(t.get(), "/NONE", &pm));
  }
  EXPECT_EQ(dds_StringSeq_length(pm.partition.name), 0u);

  dds_DomainParticipantQos p;
  ASSERT_EQ(dds_DomainParticipantQos_create(&p), dds_RETCODE_OK);
  EXPECT_TRUE(config_participant_qos(t.get(), "/P", &p));
  // The /P section spells the key autoenable_create_entities, and it is applied. The spelling with
  // created is read as well, as the combined-warning test shows, so both have to keep working.
  EXPECT_EQ(p.entity_factory.autoenable_created_entities, 0);
  ASSERT_EQ(dds_PropertySeq_length(p.property.value), 1u);
  EXPECT_TRUE(config_participant_qos(t.get(), "/NONE", &p)) << "a section left out keeps the defaults";

  dds_TopicQos tq;
  ASSERT_EQ(dds_TopicQos_create(&tq), dds_RETCODE_OK);
  EXPECT_TRUE(config_topic_qos(t.get(), "/T", &tq));
  EXPECT_EQ(tq.topic_data.size, 1);
  EXPECT_EQ(tq.durability_service.max_samples, 4);
  EXPECT_EQ(tq.transport_priority.value, 7);
  EXPECT_TRUE(config_topic_qos(t.get(), "/NONE", &tq)) << "a section left out keeps the defaults";

  dds_DomainParticipantFactoryQos f{1};
  {
    LogCapture log;
    // The number 0 is not accepted as a BOOL, so it does not turn the flag off.
    EXPECT_FALSE(config_participant_factory_qos(t.get(), "/F", &f));
    EXPECT_EQ(log.lines(),
              (Lines{"W Config [/F/entity_factory/autoenable_created_entities] cannot be represented by BOOL. Use "
                     "default value [true]",
                     "E Config Invalid configuration. [/F] cannot be represented by dds_DomainParticipantFactoryQos"}));
  }
  // The starting value and the default named in the warning are both 1, so this check cannot tell
  // which of them was kept.
  EXPECT_EQ(f.entity_factory.autoenable_created_entities, 1);

  dds_DataReaderQos_finalize(&r);
  dds_SubscriberQos_finalize(&s);
  dds_PublisherQos_finalize(&pm);
  dds_DomainParticipantQos_finalize(&p);
  dds_TopicQos_finalize(&tq);
}

// Three members, three outcomes: the mask -1 does not fit an unsigned type and fails the section,
// type_name is applied all the same, and the 300-character name is cut to 255 without a message.
TEST(ConfigQos, BuiltinTopicSection) {
  QosDefaultsGuard guard;
  auto t = tree_of("T: {mask: -1, type_name: X, name: " + std::string(300, 'n') + "}");
  uint32_t mask = 0;
  char type_name[CONFIG_TOPIC_NAME_SIZE] = "BuiltinParticipantType";
  char name[CONFIG_TOPIC_NAME_SIZE] = "BuiltinParticipant";
  LogCapture log;
  EXPECT_FALSE(config_topic(t.get(), "/T", &mask, type_name, name));
  EXPECT_EQ(log.lines(), (Lines{"W Config [/T/mask] cannot be represented by UINT32. Use default value [0]",
                                "E Config Invalid configuration. [/T] cannot be represented by dds_Topic"}));
  EXPECT_EQ(mask, 0u);
  EXPECT_STREQ(type_name, "X");
  EXPECT_EQ(std::strlen(name), 255u);
}

TEST(ConfigQos, Base64DecoderStaysInBounds) {
  uint8_t out[8];
  size_t n = 0;
  // Twelve characters with one pad give 12 / 4 * 3 - 1 = 8 bytes, which fill out exactly.
  ASSERT_TRUE(config_base64_decode("AAECAwQFBgc=", out, sizeof out, &n));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(out[7], 7);
  // Again twelve characters, but without a pad they need one byte more than out has.
  EXPECT_FALSE(config_base64_decode("AAECAwQFBgcI", out, sizeof out, &n));  // 9 bytes
  std::string big(4000, 'Q');
  // 4000 characters decode to 3000 bytes, so this buffer is one byte short: refused now, accepted
  // once resized.
  std::vector<uint8_t> buf(2999);
  EXPECT_FALSE(config_base64_decode(big.c_str(), buf.data(), buf.size(), &n));
  buf.resize(3000);
  ASSERT_TRUE(config_base64_decode(big.c_str(), buf.data(), buf.size(), &n));
  EXPECT_EQ(n, 3000u);
  ASSERT_TRUE(config_base64_decode("", out, sizeof out, &n));
  EXPECT_EQ(n, 0u);
}

// parse_profile logs to the library logger; point it at the capture.
class LibraryLogToGlobal {
 public:
  // Copies the pointer that the global slot holds at this moment, so it has to be made after the
  // LogCapture. Made earlier, it would send the messages to the logger that was there before the
  // capture.
  LibraryLogToGlobal() : saved_(KORVODDS_LOG) { KORVODDS_LOG = GLOG_GLOBAL_INSTANCE; }
  ~LibraryLogToGlobal() { KORVODDS_LOG = saved_; }

 private:
  glog *saved_;
};

// parse_profile turns the PROFILE list into a map from each name to a FactoryProfile. Members that
// a profile does not mention hold the defaults: fast keeps the reader depth -1, and slow keeps a
// reliable writer.
TEST(ConfigQos, ProfileFiles) {
  QosDefaultsGuard guard;
  {
    auto t = tree_of(R"(
PROFILE:
  - name: fast
    datawriter_qos: {reliability: {kind: BEST_EFFORT_RELIABILITY_QOS}}
  - name: slow
    datareader_qos: {history: {depth: 9}}
    participant_qos: {entity_factory: {autoenable_created_entities: false}}
)");
    pn_hashmap *profiles = parse_profile(t.get());
    ASSERT_NE(profiles, nullptr);
    EXPECT_EQ(profiles->size, 2u);
    auto *fast = static_cast<FactoryProfile *>(profiles->get(profiles, "fast"));
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(fast->datawriter_qos.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(fast->datareader_qos.history.depth, -1);
    auto *slow = static_cast<FactoryProfile *>(profiles->get(profiles, "slow"));
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->datareader_qos.history.depth, 9);
    EXPECT_EQ(slow->participant_qos.entity_factory.autoenable_created_entities, 0);
    EXPECT_EQ(slow->datawriter_qos.reliability.kind, dds_RELIABLE_RELIABILITY_QOS);
    // fast and slow were looked up in this map, so their last use has to stand above this call.
    free_profile(profiles);
  }
  const struct {
    const char *yaml;
    Lines lines;
  } bad[] = {
      {"PROFILE:\n  - name: a\n    datawriter_qos: {history: {depth: 2}}\n  - datawriter_qos: {history: {depth: 3}}\n",
       {"W Config Invalid profile[/PROFILE[1]]: has no 'name' property"}},
      {"PROFILE:\n  - name: a\n    other: 1\n", {"W Config Invalid profile[/PROFILE[0]]: invalid profile format"}},
      {"PROFILE: []\n", {}},
      {"OTHER: 1\n", {}},
  };
  for (const auto &c : bad) {
    auto t = tree_of(c.yaml);
    LogCapture log;
    // Declared after log, so it is destroyed first and puts KORVODDS_LOG back while the capture is
    // still in place.
    LibraryLogToGlobal redirect;
    // One bad profile rejects the whole list: the first case has a valid profile a, yet the result
    // is null. An empty or absent list gives null too, but without a message, so null alone does
    // not mean an error. With null there is no map to free.
    EXPECT_EQ(parse_profile(t.get()), nullptr) << c.yaml;
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }
}

}  // namespace
