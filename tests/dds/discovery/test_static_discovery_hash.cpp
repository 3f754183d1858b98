// The static-discovery description's digest, anchored id matching and the
// entity-id numbering, over descriptions read from files the way the
// configuration reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvodds/typesupport.h>

#include "config.h"
#include "config_static.h"
#include "dds/core/qos/test_qos_support.h"
#include "dds/core/config/config_test_support.h"
#include "static_discovery.h"
#include "str_cat.h"
#include "typesupport_hooks.h"

namespace {

using korvo::test::cat;
using korvo::test::TempDir;
using korvo::test::tree_of;

const char *kKeyedMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";
const char *kPlainMeta = "!a{(type=Plain,member=1)i(name=v)";

// A description parsed the way the configuration reads it, released after.
struct Description {
  ConfigStaticDiscovery sd{};
  bool ok = false;
  Description(const std::string &mode, const std::string &body) {
    TempDir dir;
    const std::string path = dir.write("sd.yaml", "STATIC_DISCOVERY:\n" + body);
    auto t = tree_of(cat("STATIC_DISCOVERY: {type: ", mode, ", qos_load_kind: ALL, path: ", path, "}"));
    ok = config_static_discovery(t.get(), "/STATIC_DISCOVERY", &sd);
    if (ok) StaticDiscovery_generate_hash(&sd);
  }
  ~Description() { config_static_discovery_release(&sd); }
  std::string hash() const { return std::string(reinterpret_cast<const char *>(sd.hash), 16); }
};

std::string topics() {
  return cat("      topics:\n        - {topic_name: A, type_name: Keyed, metastring: \"", kKeyedMeta,
             "\"}\n        - {topic_name: B, type_name: Plain, metastring: \"", kPlainMeta, "\"}\n");
}

// Participant `id` with writers of A and B (in the given order) and a reader
// of B whose history depth is `depth`.
std::string participant(const std::string &id, bool a_first = true, int depth = 1) {
  const std::string a = "        - {topic_name: A, type_name: Keyed}\n";
  const std::string b = "        - {topic_name: B, type_name: Plain}\n";
  return cat("    - id: ", id, "\n", topics(), "      datawriters:\n", a_first ? a : b, a_first ? b : a,
             "      datareaders:\n        - {topic_name: B, type_name: Plain, qos: {history: {depth: ",
             std::to_string(depth), "}}}\n");
}

class StaticDiscovery : public ::testing::Test {
 protected:
  // The hook library start-up installs to build the described topics'
  // types. The library itself is not started here: the tests below start it
  // in children with configurations of their own.
  static void SetUpTestSuite() {
    static_discovery_type_support = {ts_create_static_topic_support, dds_TypeSupport_delete};
  }
};

TEST_F(StaticDiscovery, HashFollowsTheDescriptionNotItsOrder) {
  korvo::test::QosDefaultsGuard defaults;
  const std::string two = participant("node1") + participant("node2");
  Description base("only", "  participants:\n" + two);
  Description same("only", "  participants:\n" + two);
  Description writers_swapped("only", "  participants:\n" + participant("node1", false) + participant("node2"));
  Description reader_qos("only", "  participants:\n" + participant("node1", true, 2) + participant("node2"));
  Description participants_swapped("only", "  participants:\n" + participant("node2") + participant("node1"));
  Description hybrid("hybrid", "  participants:\n" + two);
  for (const Description *d : {&base, &same, &writers_swapped, &reader_qos, &participants_swapped, &hybrid})
    ASSERT_TRUE(d->ok);
  EXPECT_EQ(base.hash(), same.hash());
  EXPECT_EQ(base.hash(), writers_swapped.hash());
  EXPECT_NE(base.hash(), reader_qos.hash());
  EXPECT_NE(base.hash(), participants_swapped.hash());
  EXPECT_NE(base.hash(), hybrid.hash());
  EXPECT_NE(base.hash(), std::string(16, '\0'));
}

TEST_F(StaticDiscovery, IdsMatchWholeAndTheFirstListedWins) {
  korvo::test::QosDefaultsGuard defaults;
  Description d("only", "  participants:\n" + participant("^node") + participant("node.*") + participant("node1"));
  ASSERT_TRUE(d.ok);
  const auto *anchored = static_cast<StaticDiscoveryParticipant *>(d.sd.participants->array[0]);
  const auto *pattern = static_cast<StaticDiscoveryParticipant *>(d.sd.participants->array[1]);
  const auto *exact = static_cast<StaticDiscoveryParticipant *>(d.sd.participants->array[2]);
  EXPECT_TRUE(StaticDiscoveryParticipant_matches(anchored, "node"));
  EXPECT_FALSE(StaticDiscoveryParticipant_matches(anchored, "node1"));
  EXPECT_TRUE(StaticDiscoveryParticipant_matches(exact, "node1"));
  EXPECT_FALSE(StaticDiscoveryParticipant_matches(exact, "xnode1"));
  EXPECT_EQ(config_static_discovery_find(&d.sd, "node1"), pattern);
  EXPECT_EQ(config_static_discovery_find(&d.sd, "node"), anchored);
  EXPECT_EQ(config_static_discovery_find(&d.sd, "other"), nullptr);
}

TEST_F(StaticDiscovery, NumberingByPosition) {
  // Writers at positions 1 (keyed) and 2 (keyless), one reader after them.
  EXPECT_EQ(StaticDiscovery_writer_entity_id(1, true), 0x00000102u);
  EXPECT_EQ(StaticDiscovery_writer_entity_id(2, false), 0x00000203u);
  EXPECT_EQ(StaticDiscovery_reader_entity_id(2, 1, false), 0x00000304u);
  EXPECT_EQ(StaticDiscovery_reader_entity_id(2, 1, true), 0x00000307u);
}

}  // namespace
