// Topic QoS checks and dumps, and the built-in topic templates with their
// configuration sections: what needs no participant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>

#include "dds/core/qos/test_qos_support.h"
#include "dds/core/config/config_test_support.h"
#include "qos.h"
#include "topic.h"
#include "json_dump.h"

namespace korvo::test {
namespace {

// A topic QoS with the standard defaults, finalized at the end.
struct TopicQos {
  dds_TopicQos q{};
  TopicQos() { dds_DomainParticipantFactory_get_factory_default_topic_qos(&q); }
  ~TopicQos() { dds_TopicQos_finalize(&q); }
  // A copy would share the representation sequence pointer, and both destructors would then
  // finalize it.
  TopicQos(const TopicQos &) = delete;
  TopicQos &operator=(const TopicQos &) = delete;
};

// One row edits a default QoS and states both verdicts. Where valid is false the consistency check
// is not run, so consistent has no effect in that row.
struct CheckCase {
  const char *what;
  void (*change)(dds_TopicQos *);
  bool valid;
  bool consistent;
  const char *line;  // the log line of the first failing check, or null
};

const CheckCase kChecks[] = {
    {"defaults", [](dds_TopicQos *) {}, true, true, nullptr},
    {"negative blocking time", [](dds_TopicQos *q) { q->reliability.max_blocking_time.sec = -1; }, false, true,
     "E Topic Invalid policy: reliability.max_blocking_time"},
    {"negative deadline", [](dds_TopicQos *q) { q->deadline.period.sec = -5; }, false, true,
     "E Topic Invalid policy: deadline_qos"},
    {"negative transport priority", [](dds_TopicQos *q) { q->transport_priority.value = -1; }, false, true,
     "E Topic Invalid policy: transport_priority.value"},
    {"no representation sequence",
     [](dds_TopicQos *q) {
       // The pointer is cleared right after the delete, or the check and the finalize in ~TopicQos
       // would meet freed memory.
       dds_DataRepresentationIdSeq_delete(q->data_representation.value);
       q->data_representation.value = nullptr;
     },
     false, true, "E Topic Invalid policy: data_representation.value"},
    {"per instance above samples",
     [](dds_TopicQos *q) {
       // Ten samples per instance cannot fit in five overall. Each value is acceptable alone, so
       // the row is valid and the consistency check reports the pair.
       q->resource_limits.max_samples = 5;
       q->resource_limits.max_samples_per_instance = 10;
     },
     true, false, "E Topic Inconsistent policy: resource_limits.max_samples, resource_limits.max_samples_per_instance"},
    {"unlimited samples count as 65536",
     [](dds_TopicQos *q) {
       // Compared literally, 65536 would exceed -1 and be reported. With -1 counted as 65536 the
       // two limits are equal, which passes.
       q->resource_limits.max_samples = -1;
       q->resource_limits.max_samples_per_instance = 65536;
     },
     true, true, nullptr},
    {"depth above per instance",
     [](dds_TopicQos *q) {
       q->history.kind = dds_KEEP_LAST_HISTORY_QOS;
       q->history.depth = 20;
       q->resource_limits.max_samples_per_instance = 10;
     },
     true, false, "E Topic Inconsistent policy: history.depth, resource_limits.max_samples_per_instance"},
    {"keep all ignores depth",
     [](dds_TopicQos *q) {
       // The numbers are those of the row above, 20 against 10. With the history kind as the sole
       // difference, the row shows that depth is compared under KEEP_LAST and not under KEEP_ALL.
       q->history.kind = dds_KEEP_ALL_HISTORY_QOS;
       q->history.depth = 20;
       q->resource_limits.max_samples_per_instance = 10;
     },
     true, true, nullptr},
};

TEST(TopicQosChecks, ValidAndConsistent) {
  for (const CheckCase &c : kChecks) {
    SCOPED_TRACE(c.what);
    TopicQos qos;
    c.change(&qos.q);
    // The capture is new for each row and starts after the edit, so it holds the output of the two
    // checks for this row alone.
    LogCapture log;
    EXPECT_EQ(TopicQos_check_valid(&qos.q), c.valid);
    if (c.valid) {
      EXPECT_EQ(TopicQos_check_consistent(&qos.q), c.consistent);
    }
    // The whole log is compared: a failing row must write exactly its one line, and a passing row
    // must write nothing.
    EXPECT_EQ(log.lines(), c.line != nullptr ? Lines{c.line} : Lines{});
  }
}

struct MutableCase {
  void (*change)(dds_TopicQos *);
  const char *line;  // null: the change is allowed
};

// The first five rows are the permitted changes: deadline, latency budget, transport priority,
// lifespan and topic data. The others each touch one fixed policy and name it in the expected
// line; reliability has two rows, since its kind and its blocking time are both fixed.
const MutableCase kMutable[] = {
    {[](dds_TopicQos *q) {
       q->deadline.period = {3, 0};
     },
     nullptr},
    {[](dds_TopicQos *q) {
       q->latency_budget.duration = {0, 5};
     },
     nullptr},
    {[](dds_TopicQos *q) { q->transport_priority.value = 9; }, nullptr},
    {[](dds_TopicQos *q) {
       q->lifespan.duration = {1, 1};
     },
     nullptr},
    {[](dds_TopicQos *q) {
       q->topic_data.size = 2;
       q->topic_data.value[0] = 7;
     },
     nullptr},
    {[](dds_TopicQos *q) { q->reliability.kind = dds_RELIABLE_RELIABILITY_QOS; },
     "E Topic Immutable policy: reliability"},
    {[](dds_TopicQos *q) { q->reliability.max_blocking_time.nanosec += 1; }, "E Topic Immutable policy: reliability"},
    {[](dds_TopicQos *q) { q->resource_limits.max_instances = 3; }, "E Topic Immutable policy: resource_limits"},
    {[](dds_TopicQos *q) { q->history.depth = 4; }, "E Topic Immutable policy: history"},
    {[](dds_TopicQos *q) { q->destination_order.kind = 1; }, "E Topic Immutable policy: destination_order"},
    {[](dds_TopicQos *q) {
       q->liveliness.lease_duration = {1, 0};
     },
     "E Topic Immutable policy: liveliness"},
    {[](dds_TopicQos *q) { q->ownership.kind = 1; }, "E Topic Immutable policy: ownership"},
    {[](dds_TopicQos *q) { q->durability.kind = 1; }, "E Topic Immutable policy: durability"},
    {[](dds_TopicQos *q) { q->durability_service.max_samples = 2; }, "E Topic Immutable policy: durability_service"},
    {[](dds_TopicQos *q) { dds_DataRepresentationIdSeq_add(q->data_representation.value, 2); },
     "E Topic Immutable policy: data_representation"},
};

TEST(TopicQosChecks, OnlyFivePoliciesMayChange) {
  TopicQos current;
  for (const MutableCase &c : kMutable) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "allowed");
    // The new QoS starts from the defaults again for each row, so it differs from current in one
    // policy and no earlier edit can cause the log line.
    TopicQos next;
    c.change(&next.q);
    LogCapture log;
    EXPECT_EQ(TopicQos_check_mutable(&current.q, &next.q), c.line == nullptr);
    EXPECT_EQ(log.lines(), c.line != nullptr ? Lines{c.line} : Lines{});
  }
}

// Equality goes member by member: bytes of topic data past its size and
// padding never decide it.
TEST(TopicQosChecks, EqualityIgnoresBytesPastTheTopicData) {
  TopicQos a, b;
  a.q.topic_data.size = 1;
  b.q.topic_data.size = 1;
  a.q.topic_data.value[0] = b.q.topic_data.value[0] = 9;
  a.q.topic_data.value[200] = 1;
  EXPECT_TRUE(TopicQos_equal(&a.q, &b.q));
  // The counterpart to the check above: a difference in a real member must still make the two
  // unequal.
  b.q.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  EXPECT_FALSE(TopicQos_equal(&a.q, &b.q));
}

TEST(TopicQosDump, KeysInOrderAndRepresentationIds) {
  TopicQos qos;
  qos.q.topic_data.size = 2;
  qos.q.topic_data.value[0] = 0xab;
  qos.q.topic_data.value[1] = 0x01;
  // The id is appended behind whatever the default sequence holds, which is why the dump is
  // checked at back() and not at a fixed index.
  dds_DataRepresentationIdSeq_add(qos.q.data_representation.value, 2);
  const korvo::json::Value dump = TopicQos_dump(&qos.q);
  // Two hex digits per octet, up to size: 0xab and 0x01 give "ab01", with the leading zero kept.
  EXPECT_EQ(dump["topic_data"], "ab01");
  EXPECT_EQ(dump["data_representation"]["value"].back(), 2);
  // Joining the keys in iteration order turns their order into one string to compare. Each key
  // adds a trailing space, so the expected text ends in one too.
  std::string keys;
  for (auto it = dump.begin(); it != dump.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "topic_data durability durability_service deadline latency_budget liveliness reliability "
            "destination_order history resource_limits transport_priority lifespan ownership data_representation ");
  char *text = dds_TopicQos_dump_as_string(&qos.q);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("\"max_samples_per_instance\""), std::string::npos);
  // The dump is handed over as a C string that the caller releases with free.
  std::free(text);
}

// The profile name is ignored: the default topic QoS comes back.
TEST(TopicQosProfile, AnyProfileGivesTheDefault) {
  QosDefaultsGuard guard;
  // A deadline unlike the built-in default proves that the current value of the process-wide
  // default is returned. The guard is set up before this edit because other tests read the same
  // global.
  dds_TOPIC_QOS_DEFAULT.deadline.period = {7, 0};
  dds_TopicQos qos{};
  ASSERT_EQ(dds_TopicQos_from_profile("no such profile", &qos), dds_RETCODE_OK);
  EXPECT_TRUE(TopicQos_equal(&qos, &dds_TOPIC_QOS_DEFAULT));
  dds_TopicQos_finalize(&qos);
  EXPECT_EQ(dds_TopicQos_from_profile("x", nullptr), dds_RETCODE_ERROR);
}

// ---- Built-in topic templates ---------------------------------------------------

void expect_template(const dds_Topic &t, const char *name, const char *type_name, uint32_t mask = 0) {
  EXPECT_EQ(t.head.header.class_id, ENTITY_CLASS_TOPIC_DESCRIPTION) << name;
  EXPECT_EQ(t.head.header.sub_kind, TOPIC_KIND_TOPIC) << name;
  EXPECT_TRUE(t.head.builtin) << name;
  EXPECT_EQ(t.mask, mask) << name;
  // Names are zero-filled to the end of their arrays.
  char expected[TOPIC_NAME_SIZE] = {};
  std::memcpy(expected, name, std::strlen(name));
  EXPECT_EQ(std::memcmp(t.name, expected, sizeof expected), 0) << name;
  // Without this reset a type name shorter than the name before it would keep a tail.
  // "BuiltinParticipantMessageSecure" has 31 characters and "BuiltinParticipantMessageType" 29, so
  // "re" would remain after the type name.
  std::memset(expected, 0, sizeof expected);
  std::memcpy(expected, type_name, std::strlen(type_name));
  EXPECT_EQ(std::memcmp(t.type_name, expected, sizeof expected), 0) << name;
  // The description operations read the template itself; it has no suffixed
  // name of its own.
  EXPECT_STREQ(t.head.name(&t.head), t.name);
  EXPECT_STREQ(t.head.type_name(&t.head), t.type_name);
  EXPECT_EQ(t.head.name_with_suffix, nullptr);
}

// The parameters cover the publications template, the one the configured pass changes. The other
// nine must keep their standard names and a mask of 0 in every pass.
void expect_standard_templates(const char *publications = "BuiltinPublications",
                               const char *publications_type = "BuiltinPublicationsType", uint32_t mask = 0) {
  expect_template(BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE, "BuiltinParticipantMessage", "BuiltinParticipantMessageType");
  expect_template(BUILTIN_PARTICIPANT_TOPIC_BASE, "BuiltinParticipant", "BuiltinParticipantType");
  expect_template(BUILTIN_PUBLICATIONS_TOPIC_BASE, publications, publications_type, mask);
  expect_template(BUILTIN_SUBSCRIPTIONS_TOPIC_BASE, "BuiltinSubscriptions", "BuiltinSubscriptionsType");
  expect_template(BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE, "BuiltinParticipantStatelessMessage",
                  "BuiltinParticipantStatelessMessageType");
  expect_template(BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE, "BuiltinParticipantVolatileMessageSecure",
                  "BuiltinParticipantVolatileMessageSecureType");
  // This template shares its type name with the plain participant message topic, as the three
  // secure ones below do with their plain counterparts. The stateless and volatile ones above have
  // type names of their own.
  expect_template(BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE, "BuiltinParticipantMessageSecure",
                  "BuiltinParticipantMessageType");
  expect_template(BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE, "BuiltinParticipantSecure", "BuiltinParticipantType");
  expect_template(BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE, "BuiltinPublicationsSecure", "BuiltinPublicationsType");
  expect_template(BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE, "BuiltinSubscriptionsSecure", "BuiltinSubscriptionsType");
}

// Swaps the process-wide configuration for the test's and back.
class ConfigSwap {
 public:
  // The pointer is borrowed, so the configuration must outlive the swap; the test declares its
  // config outside the block for that reason.
  explicit ConfigSwap(Config *config) : saved_(KORVODDS_CONFIG) { KORVODDS_CONFIG = config; }
  ~ConfigSwap() { KORVODDS_CONFIG = saved_; }

 private:
  Config *saved_;
};

TEST(TopicTemplates, StandardNamesThenConfiguredOnesThenStandardAgain) {
  {
    ConfigSwap none(nullptr);
    Topic_init_builtin_templates();
    expect_standard_templates();
  }
  ConfigPtr config = default_config();
  // The first section must take effect. The second names a template that takes no configuration,
  // so "NotConfigurable" must not appear and the standard name is still expected. release() passes
  // the tree to the raw pointer in config.
  config->tree = tree_of(
                     "BUILTIN_PUBLICATIONS_TOPIC: {mask: 1, type_name: PubType, name: Pubs}\n"
                     "BUILTIN_PARTICIPANT_SECURE_TOPIC: {name: NotConfigurable}\n")
                     .release();
  {
    ConfigSwap swap(config.get());
    Topic_init_builtin_templates();
    expect_standard_templates("Pubs", "PubType", 1);
    // A topic of a template's name is built-in; another is not.
    for (const char *name : {"Pubs", "BuiltinPublications"}) {
      // The object is built in malloc memory because the release below frees the block itself; a
      // plain delete must not follow.
      auto *probe = new (std::malloc(sizeof(dds_Topic))) dds_Topic{};
      ASSERT_TRUE(Topic_init(probe, name));
      // The lookup goes by the templates' current names: once publications is called "Pubs", a
      // topic with the old standard name is an ordinary one.
      EXPECT_EQ(probe->head.builtin, std::strcmp(name, "Pubs") == 0) << name;
      EntityRef_release(&probe->head.header.ref);  // frees it
    }
  }
  // A configuration without the sections (a restart) gives the standard ones.
  ConfigSwap none(nullptr);
  // The templates are process-wide, so this last pass also leaves the standard names in place for
  // the tests that run afterwards.
  Topic_init_builtin_templates();
  expect_standard_templates();
}

}  // namespace
}  // namespace korvo::test
