// The QoS records "from a profile": whatever the name, each kind answers its
// current default (set-default calls and the configuration file included),
// and the configuration is read first when nothing has read it yet.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>

#include "dds/core/config/config_test_support.h"
#include "dds/core/qos/test_qos_support.h"
#include "config.h"
#include "qos.h"

namespace {

using korvo::test::QosDefaultsGuard;

// One row per kind: change its default, fetch a record by any profile name,
// compare it with the default, finalize it, and pass a null record.
struct Row {
  // Names the row in failure messages through SCOPED_TRACE.
  const char *kind;
  // Writes to a process-wide default, so rows may run only while a QosDefaultsGuard is in scope.
  std::function<void()> change_default;
  std::function<bool(const char *profile)> fetch_equals_default;
  std::function<dds_ReturnCode_t()> fetch_null;
};

// Builds the fetch_equals_default step of a row for one QoS type, so that seven kinds with
// different record types fit one table. The comparison is passed in because each kind has its own
// idea of equality.
template <typename Qos>
std::function<bool(const char *)> fetch(dds_ReturnCode_t (*from_profile)(const char *, Qos *),
                                        dds_ReturnCode_t (*finalize)(Qos *), const Qos &current,
                                        bool (*equal)(const Qos *, const Qos *)) {
  // The default is captured by reference, so the comparison sees it as it is at the time of the
  // call. A copy would miss what change_default did between two calls. The referenced object must
  // outlive the row, which the global defaults do.
  return [=, &current](const char *profile) {
    Qos qos{};
    if (from_profile(profile, &qos) != dds_RETCODE_OK) return false;
    // The result is taken before finalize, which releases what the comparison reads.
    const bool same = equal(&qos, &current);
    finalize(&qos);
    return same;
  };
}

// Sizes are compared first, so memcmp runs over a length both records share. The last condition
// asks for two distinct property lists: a fetched record that shared the default's list would have
// it released by finalize. Two null lists would therefore also count as unequal.
bool participant_equal(const dds_DomainParticipantQos *a, const dds_DomainParticipantQos *b) {
  return a->user_data.size == b->user_data.size &&
         std::memcmp(a->user_data.value, b->user_data.value, size_t(a->user_data.size)) == 0 &&
         a->entity_factory.autoenable_created_entities == b->entity_factory.autoenable_created_entities &&
         dds_PropertySeq_length(a->property.value) == dds_PropertySeq_length(b->property.value) &&
         a->property.value != b->property.value;
}
bool factory_equal(const dds_DomainParticipantFactoryQos *a, const dds_DomainParticipantFactoryQos *b) {
  return a->entity_factory.autoenable_created_entities == b->entity_factory.autoenable_created_entities;
}
// Gives the finalizer the exact function pointer type that fetch() expects.
dds_ReturnCode_t factory_finalize(dds_DomainParticipantFactoryQos *qos) {
  return dds_DomainParticipantFactoryQos_finalize(qos);
}

// The first fetch reads the configuration file, whose defaults it then answers.
TEST(QosProfile, TheConfigurationIsReadFirst) {
  // The configuration is read once and then kept, so the effect of a first read can be seen only
  // if no earlier test in this process caused one.
  if (std::atomic_ref<Config *>(KORVODDS_CONFIG).load() != nullptr) GTEST_SKIP() << "configuration already read";
  korvo::test::TempDir dir;
  std::string text(korvo::test::kQuietBase);
  text.append(R"(
DATAWRITER_QOS_DEFAULT:
  reliability: {kind: BEST_EFFORT_RELIABILITY_QOS}
DATAREADER_QOS_DEFAULT:
  history: {kind: KEEP_LAST_HISTORY_QOS, depth: 12}
)");
  const std::string path = dir.write("c.yaml", text);
  // Locals are destroyed in reverse order: guard, variable, directory. The file thus exists for as
  // long as the variable names it.
  korvo::test::EnvGuard env("KORVODDS_CONFIG", path.c_str());
  QosDefaultsGuard guard;
  dds_DataWriterQos writer{};
  // This must be the first call that needs the configuration. The file has no profile called
  // "any"; the answer comes from its DATAWRITER_QOS_DEFAULT section.
  ASSERT_EQ(dds_DataWriterQos_from_profile("any", &writer), dds_RETCODE_OK);
  EXPECT_EQ(writer.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);
  dds_DataReaderQos reader{};
  ASSERT_EQ(dds_DataReaderQos_from_profile("any", &reader), dds_RETCODE_OK);
  // The depth of 12 comes from the file, so seeing it here proves that the file was read.
  EXPECT_EQ(reader.history.depth, 12);
  dds_DataWriterQos_finalize(&writer);
  dds_DataReaderQos_finalize(&reader);
  // This test caused the read, so it also shuts the configuration down and leaves none behind for
  // the tests that follow.
  config_shutdown();
}

// The rows change the global defaults for real; the guard keeps those changes from reaching other
// tests.
TEST(QosProfile, EveryKindAnswersItsCurrentDefaultWhateverTheName) {
  QosDefaultsGuard guard;
  const Row rows[] = {
      {"participant",
       [] {
         // The bytes go straight into the default's own buffer, followed by the size. Without the
         // size, participant_equal would not look at them.
         std::memcpy(dds_PARTICIPANT_QOS_DEFAULT.user_data.value, "pq", 2),
             dds_PARTICIPANT_QOS_DEFAULT.user_data.size = 2;
       },
       fetch(dds_DomainParticipantQos_from_profile, dds_DomainParticipantQos_finalize, dds_PARTICIPANT_QOS_DEFAULT,
             participant_equal),
       [] { return dds_DomainParticipantQos_from_profile("p", nullptr); }},
      {"publisher", [] { dds_PUBLISHER_QOS_DEFAULT.presentation.ordered_access = 1; },
       fetch(dds_PublisherQos_from_profile, dds_PublisherQos_finalize, dds_PUBLISHER_QOS_DEFAULT, PublisherQos_equal),
       [] { return dds_PublisherQos_from_profile("p", nullptr); }},
      {"subscriber", [] { dds_SUBSCRIBER_QOS_DEFAULT.presentation.coherent_access = 1; },
       fetch(dds_SubscriberQos_from_profile, dds_SubscriberQos_finalize, dds_SUBSCRIBER_QOS_DEFAULT,
             SubscriberQos_equal),
       [] { return dds_SubscriberQos_from_profile("p", nullptr); }},
      {"topic",
       [] {
         dds_TOPIC_QOS_DEFAULT.deadline.period = {7, 0};
       },
       fetch(dds_TopicQos_from_profile, dds_TopicQos_finalize, dds_TOPIC_QOS_DEFAULT, TopicQos_equal),
       [] { return dds_TopicQos_from_profile("p", nullptr); }},
      {"writer", [] { dds_DATAWRITER_QOS_DEFAULT.reliability.kind = dds_BEST_EFFORT_RELIABILITY_QOS; },
       fetch(dds_DataWriterQos_from_profile, dds_DataWriterQos_finalize, dds_DATAWRITER_QOS_DEFAULT,
             DataWriterQos_equal),
       [] { return dds_DataWriterQos_from_profile("p", nullptr); }},
      {"reader", [] { dds_DATAREADER_QOS_DEFAULT.history.depth = 9; },
       fetch(dds_DataReaderQos_from_profile, dds_DataReaderQos_finalize, dds_DATAREADER_QOS_DEFAULT,
             DataReaderQos_equal),
       [] { return dds_DataReaderQos_from_profile("p", nullptr); }},
      {"factory", [] { BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT.entity_factory.autoenable_created_entities = 0; },
       fetch(dds_DomainParticipantFactoryQos_from_profile, factory_finalize, BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT,
             factory_equal),
       [] { return dds_DomainParticipantFactoryQos_from_profile("p", nullptr); }},
  };
  // The order inside a row matters. The first fetch sees the untouched default, the next two see
  // the changed one, so a fetch that answered with fixed built-in values would pass the first
  // check and fail the second.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_TRUE(row.fetch_equals_default("no such profile"));
    row.change_default();
    EXPECT_TRUE(row.fetch_equals_default("no such profile")) << "the changed default";
    EXPECT_TRUE(row.fetch_equals_default(nullptr)) << "a null name is no name";
    // A null record is an error for every kind, whereas a null profile name is accepted.
    EXPECT_EQ(row.fetch_null(), dds_RETCODE_ERROR);
  }
}

}  // namespace
