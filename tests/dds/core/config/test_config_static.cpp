// Static-discovery section and description file: participants with anchored
// id patterns, topics (with and without a type-support hook), sorted writer
// and reader lists with their QoS, and the messages of bad descriptions.

#include <cstring>
#include <string>

#include <korvodds/regex.h>
#include <korvodds/typesupport.h>

#include "config_test_support.h"
#include "dds/core/qos/test_qos_support.h"
#include "config_static.h"
#include "typesupport_internal.h"

namespace {

using korvo::test::Lines;
using korvo::test::LogCapture;
using korvo::test::QosDefaultsGuard;
using korvo::test::TempDir;
using korvo::test::tree_of;

// A zeroed static-discovery record, released with everything it read.
struct StaticRecord {
  ConfigStaticDiscovery sd{};
  // Runs on every way out of a scope, including an ASSERT that returns early and a parse that
  // failed halfway. Release must therefore accept a record that is partly filled or still all
  // zero.
  ~StaticRecord() { config_static_discovery_release(&sd); }
  // The array holds untyped pointers and the index is not checked, so i has to be below
  // participants->size and participants must not be null.
  StaticDiscoveryParticipant *participant(uint64_t i) const {
    return static_cast<StaticDiscoveryParticipant *>(sd.participants->array[i]);
  }
};

// True only when the match starts at index 0 and covers the whole id. A match of sub inside subx,
// for instance, has length 3 against 4 and does not count. The cast is there because re_matchp
// takes a non-const pattern.
bool matches(const StaticDiscoveryParticipant *p, const char *id) {
  int length = 0;
  auto *tokens = const_cast<re_token *>(p->id_regex.tokens);
  return re_matchp(tokens, id, &length) == 0 && length == static_cast<int>(std::strlen(id));
}

// Shared by several tests that depend on its order and counts. The writers are deliberately
// unsorted (Square 3, Circle, Square 4) and two have equal names, which exercises the sort. The
// metastring of Circle is one that the type-support hooks below reject.
const char *kDescription = R"yaml(
STATIC_DISCOVERY:
  default_qos:
    datawriter: {reliability: {kind: BEST_EFFORT_RELIABILITY_QOS}}
    datareader: {history: {depth: 5}}
  participants:
    - id: pub.*
      topics:
        - {topic_name: Square, type_name: Shape, metastring: "!a{(type=Shape,member=1)i(name=x)"}
        - {topic_name: Circle, type_name: Shape, metastring: "bad"}
      publisher: {qos: {partition: [{name: p1}]}}
      datawriters:
        - {topic_name: Square, type_name: Shape, qos: {ownership_strength: {value: 3}}}
        - {topic_name: Circle, type_name: Shape}
        - {topic_name: Square, type_name: Shape, qos: {ownership_strength: {value: 4}}}
    - id: ^sub$
      topics:
        - {topic_name: Square, type_name: Shape, metastring: "!a{(type=Shape,member=1)i(name=x)"}
      datareaders:
        - {topic_name: Square, type_name: Shape}
)yaml";

// Reads the section and the description it points to, then walks the record: defaults, id
// patterns, topic lookup, endpoint order and QoS.
TEST(ConfigStatic, TwoParticipantsFromTheDescription) {
  QosDefaultsGuard guard;
  TempDir dir;
  const std::string description = dir.write("sd.yaml", kDescription);
  auto t = tree_of("STATIC_DISCOVERY: {type: hybrid, qos_load_kind: rxo, path: " + description + "}");
  // Declared outside the capture block so that the record lives on for the checks that follow.
  StaticRecord r;
  {
    LogCapture log;
    ASSERT_TRUE(config_static_discovery(t.get(), "/STATIC_DISCOVERY", &r.sd));
    // The numbers are those of the endpoints: three writers of the first participant, then one
    // reader of the second, where counting restarts at 0. They appear in file order, before
    // sorting.
    EXPECT_EQ(
        log.lines(),
        (Lines{"I Config 0: Topic name: Square, Type name: Shape", "I Config 1: Topic name: Circle, Type name: Shape",
               "I Config 2: Topic name: Square, Type name: Shape", "I Config 0: Topic name: Square, Type name: Shape",
               "I Config Use StaticDiscovery configuration file on " + description}));
  }
  // The words hybrid and rxo are stored as 1 and 0.
  EXPECT_EQ(r.sd.mode, 1);
  EXPECT_EQ(r.sd.qos_load_kind, 0);
  EXPECT_EQ(r.sd.default_writer_qos.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);
  EXPECT_EQ(r.sd.default_reader_qos.history.depth, 5);
  ASSERT_NE(r.sd.participants, nullptr);
  ASSERT_EQ(r.sd.participants->size, 2u);

  // Anchored patterns: whole ids only, the written anchors not doubled.
  const StaticDiscoveryParticipant *pub = r.participant(0);
  const StaticDiscoveryParticipant *sub = r.participant(1);
  // The id keeps the text as written; anchors are added only to the compiled pattern.
  EXPECT_STREQ(pub->id, "pub.*");
  EXPECT_STREQ(sub->id, "^sub$");
  EXPECT_TRUE(matches(pub, "pub"));
  EXPECT_TRUE(matches(pub, "publisher-7"));
  EXPECT_FALSE(matches(pub, "xpub"));
  EXPECT_TRUE(matches(sub, "sub"));
  EXPECT_FALSE(matches(sub, "subx"));
  EXPECT_FALSE(matches(sub, "asub"));

  // Without a type-support hook every topic keeps its metastring.
  EXPECT_EQ(pub->topics->size, 2u);
  // Only the two names are filled in and the rest is zero, so the lookup has to go by topic and
  // type name alone.
  StaticDiscoveryTopic probe{};
  std::strcpy(probe.topic_name, "Square");
  std::strcpy(probe.type_name, "Shape");
  auto *square = static_cast<StaticDiscoveryTopic *>(pub->topics->get(pub->topics, &probe));
  ASSERT_NE(square, nullptr);
  EXPECT_STREQ(square->metastring, "!a{(type=Shape,member=1)i(name=x)");
  EXPECT_EQ(square->type_support, nullptr);

  // Writers by topic then type name; equal names keep their file order.
  ASSERT_EQ(pub->datawriters->size, 3u);
  // File order Square 3, Circle, Square 4 must become Circle, Square 3, Square 4. The strengths
  // tell the two equal entries apart and show that the sort is stable.
  auto *w0 = static_cast<StaticDiscoveryDataWriter *>(pub->datawriters->array[0]);
  auto *w1 = static_cast<StaticDiscoveryDataWriter *>(pub->datawriters->array[1]);
  auto *w2 = static_cast<StaticDiscoveryDataWriter *>(pub->datawriters->array[2]);
  EXPECT_STREQ(w0->topic_name, "Circle");
  EXPECT_EQ(w1->qos.ownership_strength.value, 3);
  EXPECT_EQ(w2->qos.ownership_strength.value, 4);
  EXPECT_EQ(w0->qos.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);  // from the description's default
  // The description never mentions data representation, so this value has to be filled in while
  // the writer is read.
  EXPECT_NE(w0->qos.data_representation.value, nullptr);
  // A participant without a datareaders key gets a null list, not an empty one, so users must test
  // the pointer before reading the size.
  EXPECT_EQ(pub->datareaders, nullptr);
  ASSERT_EQ(dds_StringSeq_length(pub->publisher_qos.partition.name), 1u);
  EXPECT_STREQ(dds_StringSeq_get(pub->publisher_qos.partition.name, 0), "p1");
  ASSERT_EQ(sub->datareaders->size, 1u);
  // The reader sets no QoS itself, so the depth of 5 comes from the default_qos of the
  // description.
  EXPECT_EQ(static_cast<StaticDiscoveryDataReader *>(sub->datareaders->array[0])->qos.history.depth, 5);
}

// A stand-in for the type support object: refuses the text "bad".
int created_supports = 0;
// Counts after the refusal, so the counter equals the number of live objects. The returned pointer
// really refers to an int: it may be stored and handed back, but never read as a type support.
dds_TypeSupport *fake_create(const char *metastring) {
  if (std::strcmp(metastring, "bad") == 0) return nullptr;
  ++created_supports;
  return reinterpret_cast<dds_TypeSupport *>(new int(1));
}
// Undoes fake_create, casting back to int so that delete sees the type that was allocated.
void fake_destroy(dds_TypeSupport *support) {
  --created_supports;
  delete reinterpret_cast<int *>(support);
}

// A topic whose type support cannot be made is dropped with a warning, and the description as a
// whole still loads.
TEST(ConfigStatic, TypeSupportHookLeavesBadTopicsOut) {
  QosDefaultsGuard guard;
  TempDir dir;
  const std::string description = dir.write("sd.yaml", kDescription);
  auto t = tree_of("STATIC_DISCOVERY: {type: ONLY, qos_load_kind: ALL, path: " + description + "}");
  // The hook is a global pair and has to be in place before parsing, because the objects are
  // created while topics are read.
  static_discovery_type_support = {fake_create, fake_destroy};
  {
    // The record lives in an inner block so that it is released while the destroy function is
    // still installed. Clearing the hook first would leave the created objects without it.
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_WARN);
    ASSERT_TRUE(config_static_discovery(t.get(), "/STATIC_DISCOVERY", &r.sd));
    EXPECT_EQ(log.lines(), (Lines{"W Config Failed to parse static discovery topic[prefix=/STATIC_DISCOVERY/"
                                  "participants[0]/topics[1]]"}));
    EXPECT_EQ(r.sd.mode, 2);
    EXPECT_EQ(r.sd.qos_load_kind, 1);
    EXPECT_EQ(r.participant(0)->topics->size, 1u);
    // One Square topic in each participant makes two; the refused Circle adds none.
    EXPECT_EQ(created_supports, 2);
  }
  // Restores the empty hook, which the other tests rely on when they expect topics without a type
  // support.
  static_discovery_type_support = {nullptr, nullptr};
  EXPECT_EQ(created_supports, 0);  // released with the records
}

// The creation path the library installs for static topics: parse, lay out,
// then hash by the configured method.
dds_TypeSupport *early_type_support(const char *metastring) {
  dds_TypeSupport *ts = dds_TypeSupport_early_create(metastring);
  // The steps run in order and stop at the first non-zero result, so the hash is computed only
  // after initialization succeeded. A failed object is deleted here, and the null result tells the
  // parser to leave the topic out.
  if (ts != nullptr && (dds_TypeSupport_early_initialize(ts) != 0 || TypeSupport_init_typehash(ts) != 0)) {
    dds_TypeSupport_delete(ts);
    ts = nullptr;
  }
  return ts;
}

// Compares the hash of topics created through the hook with that of an object made by
// dds_TypeSupport_create from the same metastring.
TEST(ConfigStatic, TopicTypeSupportsHashLikeTheTypeSupportObject) {
  QosDefaultsGuard guard;
  TempDir dir;
  const std::string description = dir.write("sd.yaml", kDescription);
  auto t = tree_of("STATIC_DISCOVERY: {type: hybrid, qos_load_kind: ALL, path: " + description + "}");
  static_discovery_type_support = {early_type_support, dds_TypeSupport_delete};
  {
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_WARN);
    ASSERT_TRUE(config_static_discovery(t.get(), "/STATIC_DISCOVERY", &r.sd));
    ASSERT_EQ(r.sd.participants->size, 2u);
    dds_TypeSupport *reference = dds_TypeSupport_create("!a{(type=Shape,member=1)i(name=x)");
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(TypeSupport_init_typehash(reference), 0);
    const uint8_t zero[16] = {};
    // Makes sure the reference hash was really filled in; otherwise two untouched hashes would
    // compare equal below and prove nothing.
    ASSERT_NE(std::memcmp(reference->typehash, zero, 16), 0);
    for (uint64_t i = 0; i < 2; ++i) {
      const StaticDiscoveryParticipant *p = r.participant(i);
      EXPECT_EQ(p->topics->size, 1u) << "the topic with a bad metastring is left out";
      // The size has just been checked to be 1, so the first entry is the Square topic in both
      // participants.
      auto *topic = static_cast<StaticDiscoveryTopic *>(pn_entry_set_get_first(p->topics->value_view));
      ASSERT_NE(topic, nullptr);
      ASSERT_NE(topic->type_support, nullptr);
      EXPECT_EQ(std::memcmp(topic->type_support->typehash, reference->typehash, 16), 0);
    }
    // The test owns the reference and deletes it itself, while the supports of the topics go with
    // the record at the end of the block.
    dds_TypeSupport_delete(reference);
  }
  static_discovery_type_support = {nullptr, nullptr};
}

// Runs the main section through its outcomes, checking the result, the two stored kinds and the
// messages of each.
TEST(ConfigStatic, MainSectionMessages) {
  QosDefaultsGuard guard;
  TempDir dir;
  const std::string good = dir.write("good.yaml", kDescription);
  const std::string empty = dir.write("empty.yaml", "STATIC_DISCOVERY: {participants: []}\n");
  // A participant with topics but neither writers nor readers, which is refused.
  const std::string lonely = dir.write("lonely.yaml", R"(
STATIC_DISCOVERY:
  participants:
    - id: a
      topics: [{topic_name: T, type_name: U, metastring: m}]
)");
  // Closes the list of messages in every failing row, after the line that names the cause.
  const std::string section =
      "E Config Invalid configuration. [/STATIC_DISCOVERY] cannot be represented by static "
      "discovery";
  // A missing type means disabled and succeeds, but an unknown or non-string type fails. While
  // disabled, the path x is not opened. A missing or unknown load kind only warns and becomes ALL,
  // stored as 1. /dev/zero exists, yet it is refused with the same message as a missing file. An
  // empty participant list succeeds but sets the mode back to 0, even though hybrid was asked for.
  const struct {
    std::string yaml;
    bool ok;
    int32_t mode;
    int32_t load_kind;
    Lines lines;
  } cases[] = {
      {"STATIC_DISCOVERY: {path: x}",
       true,
       0,
       0,
       {"W Config [/STATIC_DISCOVERY/type] is undefined, Use default value (disable)"}},
      {"STATIC_DISCOVERY: {type: Disable, path: x}", true, 0, 0, {}},
      {"STATIC_DISCOVERY: {type: NONE, path: x}",
       false,
       0,
       0,
       {"W Config [NONE] cannot be represented by static discovery type. Use default value [disable]", section}},
      {"STATIC_DISCOVERY: {type: [x]}",
       false,
       0,
       0,
       {"E Config Invalid configuration. [/STATIC_DISCOVERY/type] cannot be represented by string in yaml", section}},
      {"STATIC_DISCOVERY: {type: only, qos_load_kind: SOME, path: " + good + "}",
       true,
       2,
       1,
       {"W Config Invalid /STATIC_DISCOVERY/qos_load_kind, it will be ALL",
        "I Config Use StaticDiscovery configuration file on " + good}},
      {"STATIC_DISCOVERY: {type: hybrid, path: " + good + "}",
       true,
       1,
       1,
       {"E Config Invalid configuration. [/STATIC_DISCOVERY/qos_load_kind] is undefined.",
        "W Config Failed to load /STATIC_DISCOVERY/qos_load_kind, it will be ALL",
        "I Config Use StaticDiscovery configuration file on " + good}},
      {"STATIC_DISCOVERY: {type: hybrid, qos_load_kind: RXO}",
       false,
       1,
       0,
       {"E Config Invalid configuration. [/STATIC_DISCOVERY/path] is undefined.",
        "E Config [/STATIC_DISCOVERY/path] cannot be represented by static discovery config path", section}},
      {"STATIC_DISCOVERY: {type: hybrid, qos_load_kind: ALL, path: " + dir.file("missing.yaml") + "}",
       false,
       1,
       1,
       {"E Config Cannot open static discovery config file. path: " + dir.file("missing.yaml"), section}},
      {"STATIC_DISCOVERY: {type: hybrid, qos_load_kind: ALL, path: /dev/zero}",
       false,
       1,
       1,
       {"E Config Cannot open static discovery config file. path: /dev/zero", section}},
      {"STATIC_DISCOVERY: {type: hybrid, qos_load_kind: ALL, path: " + empty + "}",
       true,
       0,
       1,
       {"I Config Use StaticDiscovery configuration file on " + empty}},
      {"STATIC_DISCOVERY: {type: hybrid, qos_load_kind: ALL, path: " + lonely + "}",
       false,
       1,
       1,
       {"E Config Failed to parse static discovery participant[prefix=/STATIC_DISCOVERY/participants[0]]",
        "E Config Cannot parse static discovery config file. path: " + lonely, section}},
  };
  for (const auto &c : cases) {
    auto t = tree_of(c.yaml);
    // Starts from zero for each row, so a 0 in the table can also mean that the field was not
    // reached before the failure.
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_INFO);
    const bool ok = config_static_discovery(t.get(), "/STATIC_DISCOVERY", &r.sd);
    EXPECT_EQ(ok, c.ok) << c.yaml;
    EXPECT_EQ(r.sd.mode, c.mode) << c.yaml;
    EXPECT_EQ(r.sd.qos_load_kind, c.load_kind) << c.yaml;
    Lines lines = log.lines();
    // Drops the lines logged for single endpoints, four for the good description, so the table
    // needs to list only messages about the section itself.
    std::erase_if(lines, [](const std::string &l) { return l.find(": Topic name: ") != std::string::npos; });
    EXPECT_EQ(lines, c.lines) << c.yaml;
  }
  // A section that is absent altogether counts as success.
  auto absent = tree_of("OTHER: 1");
  StaticRecord r;
  EXPECT_TRUE(config_static_discovery(absent.get(), "/STATIC_DISCOVERY", &r.sd));
}

// Calls config_static_discovery_detail directly on four sections of one tree, which skips the
// type, the load kind and the separate file.
TEST(ConfigStatic, LongIdsAndBadEndpoints) {
  QosDefaultsGuard guard;
  const std::string long_id(300, 'p');
  // 201 characters with the written end anchor, which is below the limit of 255, so nothing is cut
  // or logged. The pattern accepts exactly 200 letters and refuses 201.
  const std::string id_200 = std::string(200, 'q') + "$";
  auto t = tree_of(R"(
SD:
  participants:
    - id: )" + id_200 +
                   R"(
      topics: [{topic_name: T, type_name: U, metastring: m}]
      datareaders: [{topic_name: T, type_name: U}]
LONG:
  participants:
    - id: )" + long_id +
                   R"(
      topics: [{topic_name: T, type_name: U, metastring: m}]
      datareaders: [{topic_name: T, type_name: U}]
BAD:
  participants:
    - id: b
      topics: [{topic_name: T, type_name: U, metastring: m}]
      datawriters: [{topic_name: T, qos: {}}]
BADQOS:
  participants:
    - id: "c["
      topics: [{topic_name: T, type_name: U, metastring: m}]
      datareaders: [{topic_name: T, type_name: U}]
)");
  {
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_WARN);
    ASSERT_TRUE(config_static_discovery_detail(t.get(), "/SD", &r.sd));
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(r.participant(0)->id, id_200);
    EXPECT_TRUE(matches(r.participant(0), std::string(200, 'q').c_str()));
    EXPECT_FALSE(matches(r.participant(0), std::string(201, 'q').c_str()));
  }
  {
    // Cut to 255 characters, the anchored pattern no longer fits the matcher:
    // refused rather than matched without its end anchor.
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_WARN);
    EXPECT_FALSE(config_static_discovery_detail(t.get(), "/LONG", &r.sd));
    EXPECT_EQ(log.lines(),
              (Lines{"W Config Static discovery id(" + long_id + ")'s length is over then 255. it will cut to 255",
                     "E Config Failed to compile regular expression, pattern: " + std::string(255, 'p'),
                     "E Config Failed to parse static discovery participant[prefix=/LONG/participants[0]]"}));
  }
  {
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_WARN);
    EXPECT_FALSE(config_static_discovery_detail(t.get(), "/BAD", &r.sd));
    // Messages go from the inside out: the missing field, the writer holding it, then the
    // participant. One bad endpoint is enough to fail the section.
    EXPECT_EQ(
        log.lines(),
        (Lines{"E Config Invalid configuration. [/BAD/participants[0]/datawriters[0]/type_name] is undefined.",
               "E Config Failed to parse static discovery data writer[prefix=/BAD/participants[0]/datawriters[0]]",
               "E Config Failed to parse static discovery participant[prefix=/BAD/participants[0]]"}));
  }
  {
    StaticRecord r;
    LogCapture log(GLOG_LEVEL_WARN);
    EXPECT_FALSE(config_static_discovery_detail(t.get(), "/BADQOS", &r.sd));
    // The topics and readers of this section are well formed; it is the unclosed bracket in the id
    // that fails.
    EXPECT_EQ(log.lines(),
              (Lines{"E Config Failed to compile regular expression, pattern: c[",
                     "E Config Failed to parse static discovery participant[prefix=/BADQOS/participants[0]]"}));
  }
}

// Follows the same description through config_load, where the record belongs to the whole
// configuration and is released with it.
TEST(ConfigStatic, LoadedWithTheFileAndReleasedWithTheRecord) {
  QosDefaultsGuard guard;
  TempDir dir;
  const std::string description = dir.write("sd.yaml", kDescription);
  const std::string path =
      dir.write("c.yaml", std::string(korvo::test::kQuietBase) +
                              "STATIC_DISCOVERY: {type: HYBRID, qos_load_kind: ALL, path: " + description + "}\n");
  auto config = korvo::test::default_config();
  ASSERT_TRUE(config_load(config.get(), path.c_str()));
  EXPECT_EQ(config->static_discovery.mode, 1);
  ASSERT_NE(config->static_discovery.participants, nullptr);
  EXPECT_EQ(config->static_discovery.participants->size, 2u);
  // Loading again releases the first description (checked by the sanitizers).
  ASSERT_TRUE(config_load(config.get(), path.c_str()));
  // Still 2 and not 4: a second load replaces the participants instead of adding to them.
  EXPECT_EQ(config->static_discovery.participants->size, 2u);
}

}  // namespace
