// Topics and content-filtered topics of a real participant on the loopback
// interface: indexes and suffixed names, lookups, QoS changes, statuses and
// listeners, filters and their parameters under concurrent evaluation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <korvodds/cdr.h>
#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "loopback_library.h"
#include "participant.h"
#include "rtps_time.h"
#include "topic.h"

namespace korvo::test {
namespace {

// A struct with one 32-bit integer field, x. The same string registers the type and lays out the
// sample in ParametersReplacedDuringEvaluation, so the filter and the sample agree on the layout.
constexpr const char *kType = "!a{(type=T,member=1)i(name=x)";
// Differs from the domain SubscriberMatch uses (46). DDS participants discover one another within
// one domain, so the two tests do not meet when run side by side.
constexpr dds_DomainId_t kDomain = 61;

// The constant exists to make the registration run during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const ::testing::Environment *const kLibrary = ::testing::AddGlobalTestEnvironment(new LoopbackLibrary);

// Returns a loopback participant with kType registered as "T", or null after recording a failure.
// The caller has to delete it.
dds_DomainParticipant *new_participant() {
  const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipant *p = dds_DomainParticipantFactory_create_participant_w_props(
      dds_DomainParticipantFactory_get_instance(), kDomain, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return nullptr;
  dds_TypeSupport *ts = dds_TypeSupport_create(kType);
  EXPECT_EQ(dds_TypeSupport_register_type(ts, p, "T"), dds_RETCODE_OK);
  // The registration outlives this object: topics created later still find the type under the name
  // "T".
  dds_TypeSupport_delete(ts);
  return p;
}

// Fixture with one participant and the factory's default topic QoS. Tests may leave topics behind,
// since deleting the participant is expected to succeed with them still inside.
class TopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    participant_ = new_participant();
    ASSERT_NE(participant_, nullptr);
    dds_DomainParticipantFactory_get_factory_default_topic_qos(&qos_);
  }
  void TearDown() override {
    dds_TopicQos_finalize(&qos_);
    // GoogleTest calls TearDown even when SetUp stopped at its assertion, so the participant can
    // be null here.
    if (participant_ == nullptr) return;
    EXPECT_EQ(
        dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), participant_),
        dds_RETCODE_OK);
  }

  // Creates a topic of type "T", with the fixture's default QoS when none is given. A refusal
  // comes back as null without a recorded failure, so tests that expect a refusal can use it too.
  dds_Topic *create(const char *name, const dds_TopicQos *qos = nullptr) {
    return dds_DomainParticipant_create_topic(participant_, name, "T", qos != nullptr ? qos : &qos_, nullptr, 0);
  }
  // Asks the description through its own function pointer for the "name:index" form, the key that
  // DomainParticipant_get_topic takes. The returned std::string is a copy.
  static std::string suffixed(dds_Topic *t) { return t->head.name_with_suffix(&t->head); }

  dds_DomainParticipant *participant_ = nullptr;
  dds_TopicQos qos_{};
};

// Every create makes a new topic; the index comes from the top of the name's
// indexes, so a freed top index is reused and a freed lower one is not.
TEST_F(TopicTest, IndexesOfOneName) {
  dds_Topic *t1 = create("Square");
  dds_Topic *t2 = create("Square");
  dds_Topic *t3 = create("Square");
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_TRUE(t1 != t2 && t2 != t3);
  EXPECT_EQ(suffixed(t1), "Square:1");
  EXPECT_EQ(suffixed(t2), "Square:2");
  EXPECT_EQ(suffixed(t3), "Square:3");
  EXPECT_STREQ(dds_Topic_get_name(t2), "Square");

  // With index 3 gone the highest index in use is 2, so the next topic gets 3 again.
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, t3), dds_RETCODE_OK);
  t3 = create("Square");
  ASSERT_NE(t3, nullptr);
  EXPECT_EQ(suffixed(t3), "Square:3");
  // Freeing index 1 leaves 3 as the highest in use, so the next topic gets 4 and the gap at 1
  // stays.
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, t1), dds_RETCODE_OK);
  dds_Topic *t4 = create("Square");
  ASSERT_NE(t4, nullptr);
  EXPECT_EQ(suffixed(t4), "Square:4");

  // The lookups by position follow the indexes in use: 2, 3, 4.
  EXPECT_EQ(dds_DomainParticipant_lookup_topicdescription(participant_, "Square"), &t2->head);
  // Positions count from 0 over the remaining topics, so position 1 is "Square:3" and position 2
  // is "Square:4".
  EXPECT_EQ(dds_DomainParticipant_lookup_topicdescription_w_index(participant_, "Square", 1), &t3->head);
  EXPECT_EQ(dds_DomainParticipant_lookup_topicdescription_w_index(participant_, "Square", 2), &t4->head);
  EXPECT_NE(dds_DomainParticipant_lookup_topicdescription_w_index(participant_, "Square", 3), nullptr);
  EXPECT_EQ(dds_DomainParticipant_lookup_topicdescription(participant_, "Circle"), nullptr);
}

// Topics that share a name must agree on their QoS. The second create differs in reliability
// alone, which is enough for a refusal.
TEST_F(TopicTest, DifferentQosUnderOneNameIsRefused) {
  ASSERT_NE(create("Square"), nullptr);
  dds_TopicQos other{};
  ASSERT_EQ(dds_TopicQos_copy(&other, &qos_), dds_RETCODE_OK);
  // Flips whatever the default is, so the two QoS differ even if the factory default changes.
  other.reliability.kind = qos_.reliability.kind == dds_RELIABLE_RELIABILITY_QOS ? dds_BEST_EFFORT_RELIABILITY_QOS
                                                                                 : dds_RELIABLE_RELIABILITY_QOS;
  {
    // The capture is compared as a whole: exactly this one line may appear. Its block ends before
    // the next create, so that call's output stays out.
    LogCapture log;
    EXPECT_EQ(create("Square", &other), nullptr);
    EXPECT_EQ(log.lines(), Lines{"E Participant Cannot create Topic: Inconsistent QoS"});
  }
  // Another name takes it.
  EXPECT_NE(create("Circle", &other), nullptr);
  dds_TopicQos_finalize(&other);
}

// A name of the longest length keeps its whole suffix, so its topics stay
// apart in the table.
TEST_F(TopicTest, LongestNameKeepsDistinctSuffixes) {
  // 255 characters is the longest name accepted. With its suffix the key has 257, so a key cut at
  // 255 would make both topics look alike.
  const std::string name(255, 'n');
  dds_Topic *a = create(name.c_str());
  dds_Topic *b = create(name.c_str());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(suffixed(b), name + ":2");
  EXPECT_EQ(DomainParticipant_get_topic(participant_, (name + ":1").c_str()), &a->head);
  // The lookup by suffixed name hands out a reference on the topic it finds, and this gives it
  // back.
  EntityRef_release(&a->head.header.ref);
}

TEST_F(TopicTest, UnknownTypeIsRefused) {
  // library_log runs the lambda and returns what the library logged meanwhile. The text searched
  // for runs from the blank before the level letter to the line's end, so the message must be
  // complete while anything may stand in front of it.
  const std::string log = library_log([&] {
    EXPECT_EQ(dds_DomainParticipant_create_topic(participant_, "Square", "Nope", &qos_, nullptr, 0), nullptr);
  });
  EXPECT_NE(log.find(" E KorvoDDS Participant There is no such type named: Nope\n"), std::string::npos) << log;
}

TEST_F(TopicTest, FindAndContainedLookups) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  // With a zero timeout find_topic answers from what exists now, so the missing "Circle" gives
  // null without a wait.
  const dds_Duration_t zero{0, 0};
  EXPECT_EQ(dds_DomainParticipant_find_topic(participant_, "Square", &zero), t);
  EXPECT_EQ(dds_DomainParticipant_find_topic(participant_, "Circle", &zero), nullptr);
  // A negative duration is refused before the name matters: "Square" exists and the result is
  // still null.
  const dds_Duration_t invalid{-1, 0};
  EXPECT_EQ(dds_DomainParticipant_find_topic(participant_, "Square", &invalid), nullptr);
  EXPECT_EQ(dds_DomainParticipant_get_contained_topic_by_name(participant_, "Square"), t);

  // Built-in topics are visited only when asked for.
  static std::atomic<int> user, all;
  // The callbacks are plain function pointers, so their lambdas cannot capture and the counters
  // have to be static. Statics keep their values when the tests are repeated in one process, hence
  // the reset.
  user = 0;
  all = 0;
  // The comma operator counts the topic and then returns true, which lets the visit succeed.
  EXPECT_TRUE(dds_DomainParticipant_foreach_topics(
      participant_, [](dds_Topic *) { return ++user, true; }, false));
  EXPECT_TRUE(dds_DomainParticipant_foreach_topics(
      participant_, [](dds_Topic *) { return ++all, true; }, true));
  EXPECT_EQ(user, 1);
  EXPECT_GT(all, 1);
  // A callback that returns false makes the whole call return false.
  EXPECT_FALSE(dds_DomainParticipant_foreach_topics(
      participant_, [](dds_Topic *) { return false; }, true));
}

TEST_F(TopicTest, SetQosChangesOnlyMutablePolicies) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  dds_TopicQos q{};
  ASSERT_EQ(dds_Topic_get_qos(t, &q), dds_RETCODE_OK);
  // The deadline may change on a live topic, so the call succeeds and the new period shows in the
  // topic's own QoS.
  q.deadline.period = {2, 500};
  EXPECT_EQ(dds_Topic_set_qos(t, &q), dds_RETCODE_OK);
  EXPECT_EQ(t->qos.deadline.period.sec, 2);

  // Reliability is fixed once the topic is enabled, so a flipped kind is refused whatever the
  // default was.
  q.reliability.kind = q.reliability.kind == dds_RELIABLE_RELIABILITY_QOS ? dds_BEST_EFFORT_RELIABILITY_QOS
                                                                          : dds_RELIABLE_RELIABILITY_QOS;
  EXPECT_EQ(dds_Topic_set_qos(t, &q), dds_RETCODE_IMMUTABLE_POLICY);
  // Puts the accepted value back, so that the next refusal can come from the resource limits
  // alone.
  q.reliability = t->qos.reliability;

  // One instance may not hold more samples than the whole topic, and 10 exceeds 5. DDS treats
  // resource limits as immutable too, so the expected code also shows that consistency is judged
  // first.
  q.resource_limits.max_samples = 5;
  q.resource_limits.max_samples_per_instance = 10;
  EXPECT_EQ(dds_Topic_set_qos(t, &q), dds_RETCODE_INCONSISTENT_POLICY);
  EXPECT_EQ(dds_Topic_set_qos(t, nullptr), dds_RETCODE_ERROR);
  dds_TopicQos_finalize(&q);
}

TEST_F(TopicTest, InconsistentTopicStatusIsReadOnce) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  // Raises two inconsistencies in one call, so the total and the change both start at 2.
  Topic_raise_inconsistent_topic(t, 2);
  // Compared for equality rather than masked, so no other status bit may be set.
  EXPECT_EQ(dds_Topic_get_status_changes(t), dds_INCONSISTENT_TOPIC_STATUS);
  EXPECT_TRUE(dds_StatusCondition_get_trigger_value(dds_Topic_get_statuscondition(t)));
  dds_InconsistentTopicStatus s{};
  ASSERT_EQ(dds_Topic_get_inconsistent_topic_status(t, &s), dds_RETCODE_OK);
  EXPECT_EQ(s.total_count, 2);
  EXPECT_EQ(s.total_count_change, 2);
  // The first read took the change and the status bit with it. The total stays at 2, the change is
  // 0 and the condition no longer triggers.
  ASSERT_EQ(dds_Topic_get_inconsistent_topic_status(t, &s), dds_RETCODE_OK);
  EXPECT_EQ(s.total_count, 2);
  EXPECT_EQ(s.total_count_change, 0);
  EXPECT_EQ(dds_Topic_get_status_changes(t), 0u);
  EXPECT_FALSE(dds_StatusCondition_get_trigger_value(dds_Topic_get_statuscondition(t)));
  EXPECT_EQ(dds_Topic_get_inconsistent_topic_status(t, nullptr), dds_RETCODE_ERROR);
}

// A listener call reads the status: the change bit is clear afterwards.
TEST_F(TopicTest, ListenerCallClearsTheStatusBit) {
  // The listener is a plain function pointer without captures, so it reaches the test's promise
  // through this static pointer. It is set before the topic exists and therefore before any call
  // can come.
  static std::promise<dds_InconsistentTopicStatus> *called;
  std::promise<dds_InconsistentTopicStatus> promise;
  called = &promise;
  const dds_TopicListener listener{[](dds_Topic *, const dds_InconsistentTopicStatus *s) { called->set_value(*s); }};
  dds_Topic *t =
      dds_DomainParticipant_create_topic(participant_, "Square", "T", &qos_, &listener, dds_INCONSISTENT_TOPIC_STATUS);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dds_Topic_get_listener(t)->on_inconsistent_topic, listener.on_inconsistent_topic);
  Topic_raise_inconsistent_topic(t, 1);
  // Waits until the listener has run, on whichever thread that is, so the checks below cannot come
  // too early. A promise takes one value, so the test also relies on a single call. There is no
  // timeout: a call that does not come leaves the test waiting here.
  const dds_InconsistentTopicStatus seen = promise.get_future().get();
  EXPECT_EQ(seen.total_count, 1);
  EXPECT_EQ(seen.total_count_change, 1);
  EXPECT_EQ(dds_Topic_get_status_changes(t), 0u);
  dds_InconsistentTopicStatus s{};
  // The listener already received the change of 1, so this read finds the total of 1 and a change
  // of 0.
  ASSERT_EQ(dds_Topic_get_inconsistent_topic_status(t, &s), dds_RETCODE_OK);
  EXPECT_EQ(s.total_count, 1);
  EXPECT_EQ(s.total_count_change, 0);
}

// ---- Content-filtered topics ---------------------------------------------------

struct StringSeq {
  // Scoped owner of a string sequence: the destructor deletes it even when a failing ASSERT leaves
  // the test early.
  dds_StringSeq *seq = dds_StringSeq_create(2);
  StringSeq(std::initializer_list<const char *> items) {
    // The sequence needs heap strings it can own, so each literal is duplicated.
    for (const char *s : items) dds_StringSeq_add(seq, strdup(s));
  }
  ~StringSeq() { dds_StringSeq_delete(seq); }
  // A copy would hold the same pointer and delete the sequence a second time.
  StringSeq(const StringSeq &) = delete;
  StringSeq &operator=(const StringSeq &) = delete;
};

// Walks a filtered topic from creation to deletion. It has its own name, but its QoS and the name
// its endpoints use come from the related topic, and it ties that topic down while it exists.
TEST_F(TopicTest, FilteredTopicLifecycle) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  StringSeq params{"4"};
  dds_ContentFilteredTopic *cft =
      dds_DomainParticipant_create_contentfilteredtopic(participant_, "Big", t, "x > %0", params.seq);
  ASSERT_NE(cft, nullptr);
  EXPECT_STREQ(dds_ContentFilteredTopic_get_name(cft), "Big");
  EXPECT_STREQ(dds_ContentFilteredTopic_get_type_name(cft), "T");
  EXPECT_EQ(dds_ContentFilteredTopic_get_related_topic(cft), t);
  EXPECT_EQ(dds_ContentFilteredTopic_get_participant(cft), participant_);
  EXPECT_STREQ(dds_ContentFilteredTopic_get_filter_expression(cft), "x > %0");
  // Topics and filtered topics both begin with the common description, which is what makes this
  // cast and the later casts to dds_Topic work.
  auto *d = reinterpret_cast<dds_TopicDescription *>(cft);
  EXPECT_STREQ(dds_TopicDescription_get_name(d), "Big");
  // name_edp answers with the related topic's name, not with "Big". The qos call below returns the
  // address of the related topic's own QoS rather than a copy.
  EXPECT_STREQ(d->name_edp(d), "Square");
  EXPECT_EQ(d->qos(d), &t->qos);

  // The listener calls belong to Topics only.
  EXPECT_EQ(dds_Topic_set_listener(reinterpret_cast<dds_Topic *>(cft), nullptr, 0), dds_RETCODE_BAD_PARAMETER);
  // A filtered topic's QoS is its related topic's.
  dds_TopicQos q{};
  ASSERT_EQ(dds_Topic_get_qos(reinterpret_cast<dds_Topic *>(cft), &q), dds_RETCODE_OK);
  q.deadline.period = {9, 0};
  EXPECT_EQ(dds_Topic_set_qos(reinterpret_cast<dds_Topic *>(cft), &q), dds_RETCODE_OK);
  // The change was made through the filtered topic and shows in the related one.
  EXPECT_EQ(t->qos.deadline.period.sec, 9);
  dds_TopicQos_finalize(&q);

  // Prefilled on purpose: the getter has to replace what is there. Had it appended, the length
  // would be 3 instead of 1.
  StringSeq out{"stale", "stale"};
  ASSERT_EQ(dds_ContentFilteredTopic_get_expression_parameters(cft, out.seq), dds_RETCODE_OK);
  ASSERT_EQ(dds_StringSeq_length(out.seq), 1u);
  EXPECT_STREQ(dds_StringSeq_get(out.seq, 0), "4");

  // The related topic stays while a filtered topic uses its name.
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, t), dds_RETCODE_PRECONDITION_NOT_MET);
  // The filtered topic has to go first; after that the same delete_topic call succeeds.
  EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(participant_, cft), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, t), dds_RETCODE_OK);
}

TEST_F(TopicTest, FilteredTopicWithSyntaxErrorIsRefused) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  StringSeq params{};
  const std::string log = library_log([&] {
    // AND has no right-hand side here, so the expression cannot be parsed.
    EXPECT_EQ(dds_DomainParticipant_create_contentfilteredtopic(participant_, "Bad", t, "x = 1 AND", params.seq),
              nullptr);
  });
  const size_t root = log.find(" F KorvoDDS Topic Failed to ContentFilteredTopic expression root\n");
  EXPECT_NE(root, std::string::npos) << log;
  // The search starts at the first message, so this also checks the order: the parse failure comes
  // before the participant's refusal.
  EXPECT_NE(log.find(" E KorvoDDS Participant Cannot create ContentFilteredTopic\n", root), std::string::npos) << log;
  // Nothing of it stays in the table.
  EXPECT_EQ(DomainParticipant_get_topic(participant_, "Bad"), nullptr);
}

// An expression that could never let a sample through is refused when it is
// given, with a line saying what is wrong; the filtered topic keeps working
// with what it had.
TEST_F(TopicTest, FilterThatCannotWorkIsRefused) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  StringSeq one{"4"};
  // With the single parameter "4", each expression fails for a different reason: y is not a field
  // of the type, %1 would be a second parameter when %0 is the only one, and x is an integer set
  // against a string.
  const struct {
    const char *expression;
    const char *line;
  } refused[] = {
      {"y > 1", "the type has no field 'y'"},
      {"x > %1", "parameter %1 is beyond the 1 parameters given"},
      {"x = 'big'", "can never compare"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.expression);
    const std::string log = library_log([&] {
      EXPECT_EQ(dds_DomainParticipant_create_contentfilteredtopic(participant_, "Never", t, c.expression, one.seq),
                nullptr);
    });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // A refused filtered topic leaves no entry, which also lets the next round use the same name.
    EXPECT_EQ(DomainParticipant_get_topic(participant_, "Never"), nullptr);
  }
  dds_ContentFilteredTopic *cft =
      dds_DomainParticipant_create_contentfilteredtopic(participant_, "Big", t, "x > %0", one.seq);
  ASSERT_NE(cft, nullptr);
  // Both sets are wrong for "x > %0": the empty one leaves %0 without a value, and "four" is no
  // number to compare x with.
  StringSeq none{};
  StringSeq word{"four"};
  std::string log = library_log([&] {
    EXPECT_EQ(dds_ContentFilteredTopic_set_expression_parameters(cft, none.seq), dds_RETCODE_BAD_PARAMETER);
    EXPECT_EQ(dds_ContentFilteredTopic_set_expression_parameters(cft, word.seq), dds_RETCODE_BAD_PARAMETER);
  });
  // One capture spans both calls, so the log has to hold a message for each.
  EXPECT_NE(log.find("parameter %0 is beyond the 0 parameters given"), std::string::npos) << log;
  EXPECT_NE(log.find("'x' and '%0' can never compare"), std::string::npos) << log;
  StringSeq out{};
  ASSERT_EQ(dds_ContentFilteredTopic_get_expression_parameters(cft, out.seq), dds_RETCODE_OK);
  ASSERT_EQ(dds_StringSeq_length(out.seq), 1u);
  EXPECT_STREQ(dds_StringSeq_get(out.seq, 0), "4") << "the refused parameters left the old ones";
  StringSeq five{"5"};
  // After two refusals a valid set is still accepted.
  EXPECT_EQ(dds_ContentFilteredTopic_set_expression_parameters(cft, five.seq), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(participant_, cft), dds_RETCODE_OK);
}

// Topic names cross the wire in the endpoint records: empty and over-long
// names are refused at creation.
TEST_F(TopicTest, NamesThatCannotCrossTheWireAreRefused) {
  // The two lengths sit on either side of the limit: 255 is accepted and 256 refused.
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  for (const std::string &name : {std::string(), too_long}) {
    // Traces the length, because 256 equal characters would tell nobody which case failed.
    SCOPED_TRACE(name.size());
    const std::string log = library_log([&] { EXPECT_EQ(create(name.c_str()), nullptr); });
    EXPECT_NE(log.find("Participant Invalid parameter: topic_name must have 1 to 255 characters (BAD_PARAMETER)"),
              std::string::npos)
        << log;
  }
  dds_Topic *t = create(longest.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(dds_Topic_get_name(t)), longest);
  StringSeq none{};
  // Filtered topics follow the same name rule, tested here with an otherwise valid expression and
  // topic.
  EXPECT_EQ(dds_DomainParticipant_create_contentfilteredtopic(participant_, "", t, "x > 1", none.seq), nullptr);
  EXPECT_EQ(dds_DomainParticipant_create_contentfilteredtopic(participant_, too_long.c_str(), t, "x > 1", none.seq),
            nullptr);
  // Succeeds only if the two refused filtered topics left no hold on t, since a live one would
  // block the deletion.
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, t), dds_RETCODE_OK);
}

TEST_F(TopicTest, FilteredTopicOverAnotherParticipantsTopicIsRefused) {
  dds_DomainParticipant *other = new_participant();
  ASSERT_NE(other, nullptr);
  // Calls the library directly because create() would put the topic into the fixture's
  // participant.
  dds_Topic *foreign = dds_DomainParticipant_create_topic(other, "Square", "T", &qos_, nullptr, 0);
  ASSERT_NE(foreign, nullptr);
  StringSeq params{};
  // Type and expression are valid here, so the refusal comes from the topic belonging to another
  // participant. Deleting it through the wrong participant fails below for the same reason.
  EXPECT_EQ(dds_DomainParticipant_create_contentfilteredtopic(participant_, "F", foreign, "x > 1", params.seq),
            nullptr);
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, foreign), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), other),
            dds_RETCODE_OK);
}

// Writers and readers hold the name of the description they use: any Topic
// object of that name stays, and so does a filtered topic a reader uses.
TEST_F(TopicTest, EndpointsKeepTheirTopicNames) {
  dds_Topic *first = create("Square");
  dds_Topic *second = create("Square");
  ASSERT_TRUE(first && second);
  dds_Publisher *publisher =
      dds_DomainParticipant_create_publisher(participant_, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(publisher, nullptr);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(publisher, first, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(writer, nullptr);
  // The writer was created on `first`, yet `second` cannot go either: the hold is on the name
  // "Square", not on one object.
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, second), dds_RETCODE_PRECONDITION_NOT_MET);

  StringSeq params{"1"};
  dds_ContentFilteredTopic *cft =
      dds_DomainParticipant_create_contentfilteredtopic(participant_, "Some", first, "x > %0", params.seq);
  ASSERT_NE(cft, nullptr);
  dds_Subscriber *subscriber =
      dds_DomainParticipant_create_subscriber(participant_, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(subscriber, nullptr);
  dds_DataReader *reader = dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(cft),
                                                            &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  ASSERT_NE(reader, nullptr);
  // The reader was created on the filtered topic and so holds "Some", just as the writer holds
  // "Square".
  EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(participant_, cft), dds_RETCODE_PRECONDITION_NOT_MET);

  // Users go before what they use: the reader frees "Some", then the filtered topic and the writer
  // free "Square", and only then can `second` be deleted. `first` is left to TearDown.
  EXPECT_EQ(dds_Subscriber_delete_datareader(subscriber, reader), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_contentfilteredtopic(participant_, cft), dds_RETCODE_OK);
  EXPECT_EQ(dds_Publisher_delete_datawriter(publisher, writer), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_topic(participant_, second), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_subscriber(participant_, subscriber), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipant_delete_publisher(participant_, publisher), dds_RETCODE_OK);
}

// Replacing the parameters while another thread evaluates with them: each
// evaluation sees one whole parameter set, and no set is freed under it.
TEST_F(TopicTest, ParametersReplacedDuringEvaluation) {
  dds_Topic *t = create("Square");
  ASSERT_NE(t, nullptr);
  // The sample's x is 50, so it passes with "0" and fails with "100". The two sets give opposite
  // results.
  StringSeq low{"0"}, high{"100"};
  dds_ContentFilteredTopic *cft =
      dds_DomainParticipant_create_contentfilteredtopic(participant_, "Moving", t, "x > %0", low.seq);
  ASSERT_NE(cft, nullptr);
  cdr_meta *meta = nullptr;
  ASSERT_GT(cdr_parse(&meta, kType), 0);
  void *sample = cdr_alloc(meta);
  void *storage = nullptr;
  cdr_field f{};
  // Fills f with the description of field x and storage with the place of its value; the setter
  // below needs both.
  ASSERT_TRUE(cdr_get_sample_field(meta, sample, "x", &f, &storage));
  cdr_field_set_s32(&f, storage, 50);

  constexpr int kRounds = 2000;
  std::atomic<int> passed{0};
  // The evaluator runs alongside the replacing loop below, so sets are swapped out while
  // evaluations may be using them.
  std::thread evaluator([&] {
    for (int i = 0; i < kRounds; ++i) passed += ContentFilteredTopic_evaluate(cft, sample, meta) ? 1 : 0;
  });
  for (int i = 0; i < kRounds; ++i)
    ASSERT_EQ(dds_ContentFilteredTopic_set_expression_parameters(cft, (i % 2 == 0 ? low : high).seq), dds_RETCODE_OK);
  evaluator.join();
  // How many evaluations pass depends on how the threads interleave, so no exact number can be
  // expected.
  EXPECT_LE(passed.load(), kRounds);
  // Deterministic after the join: the last round is i = 1999, which is odd and therefore set
  // "100", and 50 > 100 is false.
  EXPECT_FALSE(ContentFilteredTopic_evaluate(cft, sample, meta));  // the last set was {"100"}
  // A null sequence gives ERROR, unlike a set that does not fit the expression, which gives
  // BAD_PARAMETER.
  EXPECT_EQ(dds_ContentFilteredTopic_set_expression_parameters(cft, nullptr), dds_RETCODE_ERROR);
  // The sample is freed with the help of its type description, so the description goes last.
  cdr_free(meta, sample);
  cdr_free_meta(meta);
}

// Creating a multitopic fails, and the calls that take one answer null or an error. This is a
// plain TEST without the fixture, so it creates and deletes its own participant.
TEST(MultiTopic, Unsupported) {
  dds_DomainParticipant *p = new_participant();
  ASSERT_NE(p, nullptr);
  StringSeq params{};
  const std::string log = library_log(
      [&] { EXPECT_EQ(dds_DomainParticipant_create_multitopic(p, "M", "T", "SELECT * FROM T", params.seq), nullptr); });
  // The refusal is silent: no line from the participant may appear in the log.
  EXPECT_EQ(log.find("Participant"), std::string::npos) << log;
  // No multitopic can be created, so the address of an unrelated object serves as a non-null
  // handle. The calls below have to answer without looking into it.
  auto *any = reinterpret_cast<dds_MultiTopic *>(&params);
  EXPECT_EQ(dds_MultiTopic_get_name(any), nullptr);
  EXPECT_EQ(dds_MultiTopic_get_type_name(any), nullptr);
  EXPECT_EQ(dds_MultiTopic_set_expression_parameters(any, params.seq), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DomainParticipant_delete_multitopic(p, any), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(p), dds_RETCODE_OK);
  EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory_get_instance(), p),
            dds_RETCODE_OK);
}

}  // namespace
}  // namespace korvo::test
