// QoS records: every default value, the built-in endpoint records and topic
// templates, create, finalize, copy, the comparisons, the exported constants
// and the release of a profile set.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_qos_support.h"

namespace {

using korvo::test::Flat;
using korvo::test::flat;
using korvo::test::QosDefaultsGuard;

// These are the two halves of an infinite duration. The 64-bit type keeps the nanosecond half at
// 4294967295; in a signed 32-bit type it would turn into -1.
constexpr int64_t kInfSec = 0x7fffffff;
constexpr int64_t kInfNsec = 0xffffffffLL;

// Members the three records share, with their standard values.
Flat common_defaults(int64_t reliability) {
  // Reliability is the one value passed in, because writers start at 2 while readers and topics
  // start at 1. For a list, \"present\" tells whether the pointer is set and \"length\" how many
  // elements it holds, so 1 and 0 describe a list that exists but is empty.
  return {{"durability.kind", 0},
          {"deadline.period.sec", kInfSec},
          {"deadline.period.nanosec", kInfNsec},
          {"latency_budget.duration.sec", 0},
          {"latency_budget.duration.nanosec", 0},
          {"liveliness.kind", 0},
          {"liveliness.lease_duration.sec", kInfSec},
          {"liveliness.lease_duration.nanosec", kInfNsec},
          {"reliability.kind", reliability},
          {"reliability.max_blocking_time.sec", 0},
          {"reliability.max_blocking_time.nanosec", 100000000},
          {"destination_order.kind", 0},
          {"history.kind", 0},
          {"history.depth", -1},
          {"resource_limits.max_samples", -1},
          {"resource_limits.max_instances", -1},
          {"resource_limits.max_samples_per_instance", -1},
          {"ownership.kind", 0},
          {"data_representation.present", 1},
          {"data_representation.length", 0}};
}

// The base is taken by value and changed as a local copy. A key found in both maps ends with the
// value from the second one, so later arguments override earlier ones.
Flat merged(Flat base, const Flat &more) {
  for (const auto &[k, v] : more) base[k] = v;
  return base;
}

// Writers and topics carry this group, readers do not. Its history depth is 1, unlike the plain
// history depth of -1 in the shared members.
const Flat kDurabilityService = {{"durability_service.service_cleanup_delay.sec", 0},
                                 {"durability_service.service_cleanup_delay.nanosec", 0},
                                 {"durability_service.history_kind", 0},
                                 {"durability_service.history_depth", 1},
                                 {"durability_service.max_samples", -1},
                                 {"durability_service.max_instances", -1},
                                 {"durability_service.max_samples_per_instance", -1}};
// Readers and writers have these lists; topics do not. They are expected to be allocated even when
// nothing is in them.
const Flat kLists = {
    {"property.value.present", 1},       {"property.value.length", 0}, {"property.binary_value.present", 1},
    {"property.binary_value.length", 0}, {"data_tags.present", 1},     {"data_tags.length", 0}};

// This map is built at start-up from the two constants above. Objects at namespace scope in one
// source file are initialized in the order of their definition, so those constants must stay above
// this line or they would be merged in before they are constructed.
const Flat kWriterDefaults = merged(merged(merged(common_defaults(2), kDurabilityService), kLists),
                                    {{"transport_priority.value", 0},
                                     {"lifespan.duration.sec", kInfSec},
                                     {"lifespan.duration.nanosec", kInfNsec},
                                     {"user_data.size", 0},
                                     {"user_data.nonzero_bytes", 0},
                                     {"ownership_strength.value", 0},
                                     {"writer_data_lifecycle.autodispose_unregistered_instances", 1}});
// The two purge delays differ on purpose: samples without a writer are kept without limit, while
// the delay for disposed samples is zero.
const Flat kReaderDefaults = merged(merged(common_defaults(1), kLists),
                                    {{"user_data.size", 0},
                                     {"user_data.nonzero_bytes", 0},
                                     {"time_based_filter.minimum_separation.sec", 0},
                                     {"time_based_filter.minimum_separation.nanosec", 0},
                                     {"reader_data_lifecycle.autopurge_nowriter_samples_delay.sec", kInfSec},
                                     {"reader_data_lifecycle.autopurge_nowriter_samples_delay.nanosec", kInfNsec},
                                     {"reader_data_lifecycle.autopurge_disposed_samples_delay.sec", 0},
                                     {"reader_data_lifecycle.autopurge_disposed_samples_delay.nanosec", 0},
                                     {"type_consistency.kind", 1},
                                     {"type_consistency.ignore_sequence_bounds", 1},
                                     {"type_consistency.ignore_string_bounds", 1},
                                     {"type_consistency.ignore_member_names", 0},
                                     {"type_consistency.prevent_type_widening", 0},
                                     {"type_consistency.force_type_validation", 0}});
const Flat kTopicDefaults =
    merged(merged(common_defaults(1), kDurabilityService), {{"topic_data.size", 0},
                                                            {"topic_data.nonzero_bytes", 0},
                                                            {"transport_priority.value", 0},
                                                            {"lifespan.duration.sec", kInfSec},
                                                            {"lifespan.duration.nanosec", kInfNsec}});

// What a built-in endpoint record changes from its default.
Flat endpoint(const Flat &base, int64_t durability, bool zero_lease, int64_t reliability, bool keep_all) {
  // The result starts as a copy of the base, so members not touched below are expected to equal
  // the plain default of the same kind.
  Flat f = base;
  f["durability.kind"] = durability;
  if (zero_lease) f["liveliness.lease_duration.sec"] = f["liveliness.lease_duration.nanosec"] = 0;
  // Zero means that the base keeps its own reliability, which is 2 for a writer and 1 for a
  // reader.
  if (reliability != 0) f["reliability.kind"] = reliability;
  f["history.kind"] = keep_all ? 1 : 0;
  // Keeping all samples leaves the depth at the base value of -1; keeping the last ones sets it to
  // 1.
  if (!keep_all) f["history.depth"] = 1;
  return f;
}

TEST(QosDefaults, EveryDefaultValue) {
  QosDefaultsGuard guard;
  // KEEP is zero, the value endpoint() reads as \"do not change the reliability\". VOL is also
  // zero but goes to the durability argument, where it is stored as it is.
  constexpr int TL = 1, VOL = 0, REL = 2, BE = 1, KEEP = 0;
  // One sample per participant; departed ones purged after a second.
  Flat participant_reader = endpoint(kReaderDefaults, TL, true, KEEP, false);
  // Both delays are written in full, seconds and nanoseconds, because they start from different
  // defaults: the one for missing writers is infinite and the one for disposed samples is zero.
  // Leaving the nanoseconds out would keep 0xffffffff in the first.
  for (const char *delay : {"reader_data_lifecycle.autopurge_disposed_samples_delay",
                            "reader_data_lifecycle.autopurge_nowriter_samples_delay"}) {
    participant_reader[std::string(delay) + ".sec"] = 1;
    participant_reader[std::string(delay) + ".nanosec"] = 0;
  }
  // Each row pairs a flattened record with its expected map. Where a writer row passes KEEP, the
  // expected reliability is 2 from the writer base, and where a reader row passes KEEP it is 1, so
  // the same argument means different values on the two sides.
  const struct {
    const char *name;
    Flat actual;
    Flat expected;
  } rows[] = {
      {"datawriter default", flat(dds_DATAWRITER_QOS_DEFAULT), kWriterDefaults},
      {"datareader default", flat(dds_DATAREADER_QOS_DEFAULT), kReaderDefaults},
      {"topic default", flat(dds_TOPIC_QOS_DEFAULT), kTopicDefaults},
      {"user datawriter standard", flat(USER_DATAWRITER_QOS_STANDARD_DEFAULT), kWriterDefaults},
      {"user datareader standard", flat(USER_DATAREADER_QOS_STANDARD_DEFAULT), kReaderDefaults},
      {"participant message writer", flat(BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT),
       endpoint(kWriterDefaults, TL, false, KEEP, false)},
      {"participant message reader", flat(BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT),
       endpoint(kReaderDefaults, TL, false, REL, false)},
      {"participant writer", flat(BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT),
       endpoint(kWriterDefaults, TL, true, BE, true)},
      {"participant reader", flat(BUILTIN_PARTICIPANT_READER_QOS_DEFAULT), participant_reader},
      {"publications writer", flat(BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT),
       endpoint(kWriterDefaults, TL, true, KEEP, true)},
      {"publications reader", flat(BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT),
       endpoint(kReaderDefaults, TL, true, REL, true)},
      {"subscriptions writer", flat(BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT),
       endpoint(kWriterDefaults, TL, true, KEEP, true)},
      {"subscriptions reader", flat(BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT),
       endpoint(kReaderDefaults, TL, true, REL, true)},
      {"stateless message writer", flat(BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER_QOS_DEFAULT),
       endpoint(kWriterDefaults, TL, true, BE, true)},
      {"stateless message reader", flat(BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER_QOS_DEFAULT),
       endpoint(kReaderDefaults, TL, true, KEEP, true)},
      {"volatile secure writer", flat(BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER_QOS_DEFAULT),
       endpoint(kWriterDefaults, VOL, true, KEEP, true)},
      {"volatile secure reader", flat(BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER_QOS_DEFAULT),
       endpoint(kReaderDefaults, VOL, true, REL, true)},
  };
  // Whole maps are compared, so a missing or additional member fails as well as a wrong value, and
  // the row name tells which record it was.
  for (const auto &row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;

  // The other records and their list capacities.
  EXPECT_EQ(dds_PARTICIPANT_QOS_DEFAULT.user_data.size, 0);
  EXPECT_EQ(dds_PARTICIPANT_QOS_DEFAULT.entity_factory.autoenable_created_entities, 1);
  EXPECT_EQ(dds_PropertySeq_length(dds_PARTICIPANT_QOS_DEFAULT.property.value), 0u);
  EXPECT_NE(dds_PARTICIPANT_QOS_DEFAULT.property.binary_value, nullptr);
  // The default and the standard record must agree in every member checked here. The partition
  // list has room for two names but holds none.
  for (const dds_PublisherQos *q : {&dds_PUBLISHER_QOS_DEFAULT, &USER_PUBLISHER_QOS_STANDARD_DEFAULT}) {
    EXPECT_EQ(q->presentation.access_scope, 0u);
    EXPECT_EQ(q->presentation.coherent_access, 0);
    EXPECT_EQ(q->presentation.ordered_access, 0);
    EXPECT_EQ(q->group_data.size, 0);
    EXPECT_EQ(q->entity_factory.autoenable_created_entities, 1);
    EXPECT_EQ(dds_StringSeq_capacity(q->partition.name), 2u);
    EXPECT_EQ(dds_StringSeq_length(q->partition.name), 0u);
  }
  // The subscriber default reserves eight places, not the two of the publisher default.
  EXPECT_EQ(dds_StringSeq_capacity(dds_SUBSCRIBER_QOS_DEFAULT.partition.name), 8u);
  EXPECT_EQ(dds_SUBSCRIBER_QOS_DEFAULT.entity_factory.autoenable_created_entities, 1);
  EXPECT_TRUE(SubscriberQos_equal(&dds_SUBSCRIBER_QOS_DEFAULT, &USER_SUBSCRIBER_QOS_STANDARD_DEFAULT));
  EXPECT_EQ(BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT.entity_factory.autoenable_created_entities, 1);
  EXPECT_EQ(dds_DataRepresentationIdSeq_capacity(dds_DATAWRITER_QOS_DEFAULT.data_representation.value), 2u);
}

TEST(QosDefaults, StandardDefaultsIgnoreChangedDefaults) {
  QosDefaultsGuard guard;
  // Only the changeable default is altered. The factory getter must still give the standard
  // values, while create must follow the change; the two records below show the difference.
  dds_DATAWRITER_QOS_DEFAULT.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS;
  dds_DataWriterQos standard{};
  ASSERT_EQ(dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&standard), &standard);
  EXPECT_EQ(flat(standard), kWriterDefaults);
  dds_DataWriterQos created{};
  ASSERT_EQ(dds_DataWriterQos_create(&created), dds_RETCODE_OK);
  EXPECT_EQ(created.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);
  // Both records got lists of their own, so each needs its own finalize.
  dds_DataWriterQos_finalize(&standard);
  dds_DataWriterQos_finalize(&created);
  // A null target is handed back as null rather than reported through a return code.
  EXPECT_EQ(dds_DomainParticipantFactory_get_factory_default_datareader_qos(nullptr), nullptr);
}

TEST(QosCreate, RefusesNullAndTheDefaultItself) {
  QosDefaultsGuard guard;
  // The snapshot shows that a refused call leaves the record as it was. Create fills its target
  // from the default and gives it new empty lists, so the default cannot be its own target.
  const Flat before = flat(dds_DATAWRITER_QOS_DEFAULT);
  EXPECT_EQ(dds_DataWriterQos_create(&dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(flat(dds_DATAWRITER_QOS_DEFAULT), before);
  EXPECT_EQ(dds_DataReaderQos_create(&dds_DATAREADER_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_TopicQos_create(&dds_TOPIC_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_PublisherQos_create(&dds_PUBLISHER_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_SubscriberQos_create(&dds_SUBSCRIBER_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantQos_create(&dds_PARTICIPANT_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantFactoryQos_create(&BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT),
            dds_RETCODE_BAD_PARAMETER);
  // From here on null arguments are tried on create, finalize and copy. Copy has to refuse a null
  // target and a null source separately, and both at once.
  EXPECT_EQ(dds_DataWriterQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataReaderQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_TopicQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_PublisherQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_SubscriberQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantFactoryQos_create(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataWriterQos_finalize(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantFactoryQos_finalize(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DataWriterQos_copy(nullptr, &dds_DATAWRITER_QOS_DEFAULT), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_PublisherQos_copy(&dds_PUBLISHER_QOS_DEFAULT, nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantFactoryQos_copy(nullptr, nullptr), dds_RETCODE_BAD_PARAMETER);
}

TEST(QosCreate, TakesFixedMembersButNoDataOrListContents) {
  QosDefaultsGuard guard;
  // The defaults are filled with both sorts of member: fixed ones such as the access scope and the
  // history depth, which create must take over, and data bytes or list elements, which it must
  // leave behind. The string is a heap copy because the sequence keeps the pointer it is given.
  dds_StringSeq_add(dds_PUBLISHER_QOS_DEFAULT.partition.name, dds_strdup("p1"));
  dds_PUBLISHER_QOS_DEFAULT.group_data.size = 3;
  dds_PUBLISHER_QOS_DEFAULT.group_data.value[0] = 7;
  dds_PUBLISHER_QOS_DEFAULT.presentation.access_scope = dds_GROUP_PRESENTATION_QOS;
  dds_DataRepresentationIdSeq_add(dds_DATAWRITER_QOS_DEFAULT.data_representation.value, 2);
  dds_DATAWRITER_QOS_DEFAULT.user_data.size = 1;
  dds_DATAWRITER_QOS_DEFAULT.history.depth = 10;
  BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT.entity_factory.autoenable_created_entities = 0;

  dds_PublisherQos pub;
  // The pattern makes leftovers visible: a member that create forgets to write would still read as
  // 0xab bytes instead of an expected value.
  std::memset(&pub, 0xab, sizeof pub);
  ASSERT_EQ(dds_PublisherQos_create(&pub), dds_RETCODE_OK);
  EXPECT_EQ(dds_StringSeq_length(pub.partition.name), 0u);
  // The new list has eight places although the default list has two, so the capacity is not taken
  // from the default.
  EXPECT_EQ(dds_StringSeq_capacity(pub.partition.name), 8u);
  EXPECT_EQ(pub.group_data.size, 0);
  // The default holds 7 in this byte. Zero shows that the buffer itself was cleared, not just its
  // size.
  EXPECT_EQ(pub.group_data.value[0], 0);
  EXPECT_EQ(pub.presentation.access_scope, dds_GROUP_PRESENTATION_QOS);

  // The record is left uninitialized on purpose, since create must not depend on what its target
  // held before.
  dds_DataWriterQos w;
  ASSERT_EQ(dds_DataWriterQos_create(&w), dds_RETCODE_OK);
  EXPECT_EQ(w.history.depth, 10);
  EXPECT_EQ(w.user_data.size, 0);
  EXPECT_EQ(dds_DataRepresentationIdSeq_length(w.data_representation.value), 0u);
  // Sharing the pointer would let finalize on this record release the list of the default.
  EXPECT_NE(w.data_representation.value, dds_DATAWRITER_QOS_DEFAULT.data_representation.value);

  // It starts at 1, the opposite of the changed default, so that the zero checked below can only
  // come from create.
  dds_DomainParticipantFactoryQos f{1};
  ASSERT_EQ(dds_DomainParticipantFactoryQos_create(&f), dds_RETCODE_OK);
  EXPECT_EQ(f.entity_factory.autoenable_created_entities, 0);

  dds_PublisherQos_finalize(&pub);
  // Finalize sets the released pointers to null. That is what allows a record to be finalized
  // again or used once more as the target of a copy.
  EXPECT_EQ(pub.partition.name, nullptr);
  dds_DataWriterQos_finalize(&w);
  EXPECT_EQ(w.data_representation.value, nullptr);
  EXPECT_EQ(w.property.value, nullptr);
  EXPECT_EQ(w.property.binary_value, nullptr);
  EXPECT_EQ(w.data_tags.tags, nullptr);
}

dds_Property_t *property(const char *name, const char *value) {
  // The element and both of its strings come from the heap because the list that receives it
  // becomes their owner and releases them with the record. Zeroed memory leaves the remaining
  // members at zero.
  auto *p = static_cast<dds_Property_t *>(std::calloc(1, sizeof(dds_Property_t)));
  p->name = dds_strdup(name);
  p->value = dds_strdup(value);
  return p;
}

TEST(QosCopy, CopiesAreEqualAndOwnTheirLists) {
  QosDefaultsGuard guard;
  dds_DataWriterQos a;
  ASSERT_EQ(dds_DataWriterQos_create(&a), dds_RETCODE_OK);
  dds_DataRepresentationIdSeq_add(a.data_representation.value, 2);
  dds_PropertySeq_add(a.property.value, property("k", "v"));
  // Two bytes are in use, so index 1 is the last one that counts. The comparisons further down
  // rely on this limit.
  a.user_data.size = 2;
  a.user_data.value[1] = 9;

  // The target starts zeroed, so copy meets null list pointers and not random ones.
  dds_DataWriterQos b{};
  ASSERT_EQ(dds_DataWriterQos_copy(&b, &a), dds_RETCODE_OK);
  EXPECT_TRUE(DataWriterQos_equal(&a, &b));
  // Equal content behind different pointers shows a deep copy; with shared lists the two finalize
  // calls at the end would release the same memory twice.
  EXPECT_NE(a.data_representation.value, b.data_representation.value);
  EXPECT_NE(a.property.value, b.property.value);
  EXPECT_STREQ(dds_PropertySeq_get(b.property.value, 0)->value, "v");
  // Copying a record onto itself must succeed and leave its lists usable; the next step adds to
  // one of them.
  EXPECT_EQ(dds_DataWriterQos_copy(&b, &b), dds_RETCODE_OK);

  // Property differences do not count; ownership strength does for RxO.
  dds_PropertySeq_add(b.property.value, property("k2", "v2"));
  EXPECT_TRUE(DataWriterQos_equal(&a, &b));
  // One changed number is enough for a mismatch in the RxO comparison and in both table entries.
  // It is set back to zero afterwards so that the next check sees one difference only.
  b.ownership_strength.value = 5;
  EXPECT_FALSE(DataWriterQos_rxo_equal(&a, &b));
  EXPECT_FALSE(DATAWRITER_QOS_EQUAL_TABLE[0](&a, &b));
  EXPECT_FALSE(DATAWRITER_QOS_EQUAL_TABLE[1](&a, &b));
  b.ownership_strength.value = 0;
  // User data counts for full equality but not for RxO, so the two functions must disagree here.
  b.user_data.value[1] = 8;  // in the used bytes
  EXPECT_FALSE(DataWriterQos_equal(&a, &b));
  EXPECT_TRUE(DataWriterQos_rxo_equal(&a, &b));
  b.user_data.value[1] = 9;
  // The size is still 2, so byte 200 is outside the used part and must not affect the result.
  b.user_data.value[200] = 1;  // past the used bytes
  EXPECT_TRUE(DataWriterQos_equal(&a, &b));
  // The lists are now {2} and {2, 0}; the additional entry alone breaks the match.
  dds_DataRepresentationIdSeq_add(b.data_representation.value, 0);
  EXPECT_FALSE(DataWriterQos_rxo_equal(&a, &b));

  // A source without data representation: error, and no shared sequences.
  dds_DataWriterQos broken = a;
  broken.data_representation.value = nullptr;
  dds_DataWriterQos c{};
  EXPECT_EQ(dds_DataWriterQos_copy(&c, &broken), dds_RETCODE_ERROR);
  EXPECT_EQ(c.data_representation.value, nullptr);
  EXPECT_EQ(c.property.value, nullptr);
  // The failed copy still transferred the fixed members, but its list pointers stayed null, so
  // finalizing it does not touch anything that belongs to a.
  EXPECT_EQ(c.history.depth, a.history.depth);
  dds_DataWriterQos_finalize(&c);

  // Missing property and tag lists become empty ones.
  dds_DataWriterQos bare = a;
  bare.property.value = nullptr;
  bare.property.binary_value = nullptr;
  bare.data_tags.tags = nullptr;
  // The record c can be used again here because it was finalized after the failed copy.
  ASSERT_EQ(dds_DataWriterQos_copy(&c, &bare), dds_RETCODE_OK);
  EXPECT_EQ(dds_PropertySeq_length(c.property.value), 0u);
  EXPECT_NE(c.property.binary_value, nullptr);
  EXPECT_NE(c.data_tags.tags, nullptr);
  dds_DataWriterQos_finalize(&c);

  dds_DataWriterQos_finalize(&a);
  dds_DataWriterQos_finalize(&b);
}

TEST(QosCopy, ReaderGroupTopicAndParticipant) {
  QosDefaultsGuard guard;
  dds_DataReaderQos r1, r2{};
  ASSERT_EQ(dds_DataReaderQos_create(&r1), dds_RETCODE_OK);
  ASSERT_EQ(dds_DataReaderQos_copy(&r2, &r1), dds_RETCODE_OK);
  EXPECT_TRUE(DataReaderQos_equal(&r1, &r2));
  EXPECT_TRUE(DATAREADER_QOS_EQUAL_TABLE[1](&r1, &r2));
  // Type consistency counts for full equality but not for RxO.
  r2.type_consistency.force_type_validation = 1;
  EXPECT_FALSE(DataReaderQos_equal(&r1, &r2));
  EXPECT_TRUE(DataReaderQos_rxo_equal(&r1, &r2));
  // The reader default is best effort, so this change makes the pair differ in reliability as
  // well, which the first table entry must notice.
  r2.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  EXPECT_FALSE(DATAREADER_QOS_EQUAL_TABLE[0](&r1, &r2));

  dds_SubscriberQos s1, s2{};
  ASSERT_EQ(dds_SubscriberQos_create(&s1), dds_RETCODE_OK);
  dds_StringSeq_add(s1.partition.name, dds_strdup("a"));
  dds_StringSeq_add(s1.partition.name, dds_strdup("b"));
  ASSERT_EQ(dds_SubscriberQos_copy(&s2, &s1), dds_RETCODE_OK);
  EXPECT_TRUE(SubscriberQos_equal(&s1, &s2));
  // The strings are duplicated too, not just the sequence that holds their pointers.
  EXPECT_NE(dds_StringSeq_get(s1.partition.name, 0), dds_StringSeq_get(s2.partition.name, 0));
  // Remove gives the string back to the caller, who has to free it. Putting \"c\" in its place
  // keeps the length at two, so {a, b} and {a, c} differ only in content.
  std::free(dds_StringSeq_remove(s2.partition.name, 1));
  dds_StringSeq_add(s2.partition.name, dds_strdup("c"));
  EXPECT_FALSE(SubscriberQos_equal(&s1, &s2));

  dds_PublisherQos p1, p2{};
  ASSERT_EQ(dds_PublisherQos_create(&p1), dds_RETCODE_OK);
  dds_StringSeq_delete(p1.partition.name);
  // The deleted list must be set to null, because p1 is finalized at the end and would otherwise
  // release it again. A source without this list makes copy fail.
  p1.partition.name = nullptr;
  EXPECT_EQ(dds_PublisherQos_copy(&p2, &p1), dds_RETCODE_ERROR);

  dds_TopicQos t1, t2{};
  ASSERT_EQ(dds_TopicQos_create(&t1), dds_RETCODE_OK);
  dds_DataRepresentationIdSeq_add(t1.data_representation.value, 1);
  ASSERT_EQ(dds_TopicQos_copy(&t2, &t1), dds_RETCODE_OK);
  EXPECT_EQ(dds_DataRepresentationIdSeq_get(t2.data_representation.value, 0), 1);

  dds_DomainParticipantQos q1, q2{};
  ASSERT_EQ(dds_DomainParticipantQos_create(&q1), dds_RETCODE_OK);
  q1.user_data.size = 1;
  ASSERT_EQ(dds_DomainParticipantQos_copy(&q2, &q1), dds_RETCODE_OK);
  EXPECT_EQ(q2.user_data.size, 1);
  EXPECT_NE(q2.property.value, q1.property.value);

  // The two records start with opposite values, so the zero found in f2 must come from the copy.
  dds_DomainParticipantFactoryQos f1{0}, f2{1};
  EXPECT_EQ(dds_DomainParticipantFactoryQos_copy(&f2, &f1), dds_RETCODE_OK);
  EXPECT_EQ(f2.entity_factory.autoenable_created_entities, 0);
  EXPECT_EQ(dds_DomainParticipantFactoryQos_finalize(&f2), dds_RETCODE_OK);

  // Both records of each pair are finalized, including p2, whose copy failed.
  for (auto *r : {&r1, &r2}) dds_DataReaderQos_finalize(r);
  for (auto *s : {&s1, &s2}) dds_SubscriberQos_finalize(s);
  for (auto *p : {&p1, &p2}) dds_PublisherQos_finalize(p);
  for (auto *t : {&t1, &t2}) dds_TopicQos_finalize(t);
  for (auto *q : {&q1, &q2}) dds_DomainParticipantQos_finalize(q);
}

// Many create/copy/finalize rounds over records holding every kind of list
// element; the sanitizer builds check that nothing leaks or is freed twice.
TEST(QosCopy, CreateCopyFinalizeCycles) {
  QosDefaultsGuard guard;
  for (int round = 0; round < 50; ++round) {
    dds_DataWriterQos w;
    dds_DataReaderQos r;
    ASSERT_EQ(dds_DataWriterQos_create(&w), dds_RETCODE_OK);
    ASSERT_EQ(dds_DataReaderQos_create(&r), dds_RETCODE_OK);
    dds_PropertySeq_add(w.property.value, property("a", "b"));
    // The binary property owns a name and an octet sequence, so releasing it has to go one level
    // deeper than for a plain property.
    auto *bp = static_cast<dds_BinaryProperty_t *>(std::calloc(1, sizeof(dds_BinaryProperty_t)));
    bp->name = dds_strdup("bin");
    bp->value = dds_OctetSeq_create(4);
    dds_OctetSeq_add(bp->value, 1);
    dds_BinaryPropertySeq_add(r.property.binary_value, bp);
    auto *tag = static_cast<dds_Tag *>(std::calloc(1, sizeof(dds_Tag)));
    tag->name = dds_strdup("t");
    tag->value = dds_strdup("v");
    dds_TagSeq_add(w.data_tags.tags, tag);
    // The writer carries a property and a tag, the reader a binary property. Together the two
    // copies go through all three element types.
    dds_DataWriterQos w2{};
    dds_DataReaderQos r2{};
    ASSERT_EQ(dds_DataWriterQos_copy(&w2, &w), dds_RETCODE_OK);
    ASSERT_EQ(dds_DataReaderQos_copy(&r2, &r), dds_RETCODE_OK);
    EXPECT_EQ(dds_TagSeq_length(w2.data_tags.tags), 1u);
    EXPECT_EQ(dds_BinaryPropertySeq_length(r2.property.binary_value), 1u);
    // Source and copy are both released in every round; an element shared between them would be
    // freed twice here.
    for (auto *q : {&w, &w2}) ASSERT_EQ(dds_DataWriterQos_finalize(q), dds_RETCODE_OK);
    for (auto *q : {&r, &r2}) ASSERT_EQ(dds_DataReaderQos_finalize(q), dds_RETCODE_OK);
    // Finalizing twice is harmless.
    ASSERT_EQ(dds_DataWriterQos_finalize(&w), dds_RETCODE_OK);
  }
  EXPECT_TRUE(qos_defaults_init());  // a second fill releases the first
}

TEST(QosConstants, IdsAndNames) {
  const struct {
    dds_QosPolicyId_t id;
    int32_t expected;
  } ids[] = {
      {dds_INVALID_QOS_POLICY_ID, 0},    {dds_USERDATA_QOS_POLICY_ID, 1},           {dds_PARTITION_QOS_POLICY_ID, 10},
      {dds_GROUPDATA_QOS_POLICY_ID, 19}, {dds_TRANSPORTPRIORITY_QOS_POLICY_ID, 20}, {dds_DATATAG_QOS_POLICY_ID, 26}};
  for (const auto &c : ids) EXPECT_EQ(c.id, c.expected);
  // The number includes the invalid id 0: ids 0 to 26 make 27.
  EXPECT_EQ(dds_THE_NUMBER_OF_QOS_POLICIES, 27);
  EXPECT_STREQ(dds_USERDATA_QOS_POLICY_NAME, "UserData");
  EXPECT_STREQ(dds_TOPICDATA_QOS_POLICY_NAME, "TopicData");
  EXPECT_STREQ(dds_GROUPDATA_QOS_POLICY_NAME, "TransportPriority");
  EXPECT_STREQ(dds_LIFESPAN_QOS_POLICY_NAME, "Lifespan");
  EXPECT_STREQ(dds_DATATAG_QOS_POLICY_NAME, "DataTags");
}

TEST(QosProfiles, FreeProfileReleasesEverything) {
  QosDefaultsGuard guard;
  // A null map must be accepted without effect.
  free_profile(nullptr);
  pn_hashmap *map = pn_hashmap_create(PN_TYPE_STRING, 0, 4);
  ASSERT_NE(map, nullptr);
  for (const char *name : {"one", "two", "three"}) {
    // Zeroed memory matters because only three records of the profile are created below; whatever
    // else it holds stays zero when it is released.
    auto *p = static_cast<FactoryProfile *>(std::calloc(1, sizeof(FactoryProfile)));
    ASSERT_EQ(dds_DataWriterQos_create(&p->datawriter_qos), dds_RETCODE_OK);
    ASSERT_EQ(dds_DataReaderQos_create(&p->datareader_qos), dds_RETCODE_OK);
    ASSERT_EQ(dds_DomainParticipantQos_create(&p->participant_qos), dds_RETCODE_OK);
    // An element inside one of the records makes the release go through the lists too, not just
    // through the map and its profiles.
    dds_PropertySeq_add(p->participant_qos.property.value, property("x", "y"));
    // The map receives a heap copy of the name and the profile itself. A result of 1 confirms that
    // the entry was stored.
    ASSERT_EQ(map->put(map, dds_strdup(name), p), 1);
  }
  // Nothing else in this test frees the keys, the profiles, their lists or the map, so this one
  // call has to release them all.
  free_profile(map);
}

}  // namespace
