// A publisher's and a subscriber's partition lists replaced over and over
// while two participants of one process match each other's endpoints on
// loopback. Each replacement re-announces the group's endpoints, so the other
// participant's protocol thread matches against the list being replaced, and
// endpoint creation on a third thread matches and announces against it too.
// A list freed while one of them reads it is what AddressSanitizer reports
// here; in the end both sides name one partition and the pair matches again.
// With the endpoints coming and going on the pair's own topic, the matched
// counts must come back to the pair alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "eventually.h"
#include "participant_test_support.h"

namespace {

// Each test has a domain of its own: ctest runs them at once, and two of
// them on one domain saw each other's endpoints on the pair's topic (a
// count of two matches, a churned endpoint matched by the other test).
dds_DomainId_t domain_of_this_test() {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (name == "ListsReplacedWhileTheOtherParticipantMatchesThem") return 84;
  if (name == "EndpointsDeletedWhileTheirGroupChangesStayDeleted") return 85;
  return 86;  // TwoThreadsChangeOneGroupAtOnce
}
constexpr int kRounds = 1500;
const char *kMeta = "!a{(type=Small,member=1)i(name=v)";

// The two lists each group alternates between: both name "red", so the
// pair keeps matching half of the time and re-matches on every change.
const std::vector<std::string> kFirst = {"red"};
const std::vector<std::string> kSecond = {"red*", "blue", "green"};

// The QoS calls of a publisher or subscriber, so that one loop drives both.
template <typename Group, typename Qos>
struct GroupCalls {
  dds_ReturnCode_t (*get)(Group *, Qos *);
  dds_ReturnCode_t (*set)(Group *, const Qos *);
  dds_ReturnCode_t (*finalize)(Qos *);
};
const GroupCalls<dds_Publisher, dds_PublisherQos> kPublisherCalls{dds_Publisher_get_qos, dds_Publisher_set_qos,
                                                                  dds_PublisherQos_finalize};
const GroupCalls<dds_Subscriber, dds_SubscriberQos> kSubscriberCalls{dds_Subscriber_get_qos, dds_Subscriber_set_qos,
                                                                     dds_SubscriberQos_finalize};

std::vector<std::string> names_of(const dds_StringSeq *seq) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < dds_StringSeq_length(seq); ++i) {
    const char *name = dds_StringSeq_get(seq, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

template <typename Group, typename Qos>
dds_ReturnCode_t set_partitions(const GroupCalls<Group, Qos> &calls, Group *group,
                                const std::vector<std::string> &names) {
  Qos qos{};
  dds_ReturnCode_t rc = calls.get(group, &qos);
  if (rc == dds_RETCODE_OK) {
    while (dds_StringSeq_length(qos.partition.name) > 0) std::free(dds_StringSeq_remove(qos.partition.name, 0));
    for (const std::string &name : names) (void)dds_StringSeq_add(qos.partition.name, dds_strdup(name.c_str()));
    rc = calls.set(group, &qos);
  }
  calls.finalize(&qos);
  return rc;
}

// The group's list as get_qos copies it; empty when it cannot.
template <typename Group, typename Qos>
std::vector<std::string> partitions(const GroupCalls<Group, Qos> &calls, Group *group) {
  Qos qos{};
  std::vector<std::string> names;
  if (calls.get(group, &qos) == dds_RETCODE_OK) names = names_of(qos.partition.name);
  calls.finalize(&qos);
  return names;
}

struct Side {
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;
  dds_Topic *topic = nullptr;        // of the pair that stays
  dds_Topic *churn_topic = nullptr;  // of the endpoints that come and go
};

class GroupPartitionChange : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = dds_DomainParticipantFactory_get_instance();
    ASSERT_NE(factory, nullptr);
    for (Side *side : {&a, &b}) {
      side->participant = korvo::test::create_on_loopback(factory, domain_of_this_test());
      ASSERT_NE(side->participant, nullptr);
      side->type = dds_TypeSupport_create(kMeta);
      ASSERT_NE(side->type, nullptr);
      ASSERT_EQ(dds_TypeSupport_register_type(side->type, side->participant, "Small"), dds_RETCODE_OK);
      side->topic =
          dds_DomainParticipant_create_topic(side->participant, "PartT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
      ASSERT_NE(side->topic, nullptr);
      side->churn_topic =
          dds_DomainParticipant_create_topic(side->participant, "ChurnT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
      ASSERT_NE(side->churn_topic, nullptr);
    }
    publisher = dds_DomainParticipant_create_publisher(a.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(publisher, nullptr);
    subscriber = dds_DomainParticipant_create_subscriber(b.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    ASSERT_NE(subscriber, nullptr);
  }
  void TearDown() override {
    for (Side *side : {&a, &b}) {
      if (side->participant != nullptr) {
        EXPECT_EQ(dds_DomainParticipant_delete_contained_entities(side->participant), dds_RETCODE_OK);
        EXPECT_EQ(dds_DomainParticipantFactory_delete_participant(factory, side->participant), dds_RETCODE_OK);
      }
      dds_TypeSupport_delete(side->type);
    }
    dds_DomainParticipantFactory_shutdown();
  }

  dds_DataWriter *new_writer(dds_Topic *topic) {
    return dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  }
  dds_DataReader *new_reader(dds_Topic *topic) {
    return dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                            &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  }

  // Both groups' lists switched kRounds times on two threads while, on a
  // third, endpoints of the topics given come and go: each endpoint is
  // matched and announced against its group's list on this thread and
  // matched on the other participant's, and a copy of a list is always one
  // of the two whole lists. Ends with both groups on kFirst.
  void churn_while_toggling(dds_Topic *writer_topic, dds_Topic *reader_topic) {
    // From one of the two lists on: the groups' default, no partition, is
    // neither, and a loaded machine had the churn look before either group
    // was first switched.
    ASSERT_EQ(set_partitions(kPublisherCalls, publisher, kFirst), dds_RETCODE_OK);
    ASSERT_EQ(set_partitions(kSubscriberCalls, subscriber, kFirst), dds_RETCODE_OK);
    std::atomic<int> refused{0};
    std::atomic<int> torn{0};
    auto toggle = [&](auto &calls, auto *group) {
      for (int i = 0; i < kRounds; ++i) {
        if (set_partitions(calls, group, i % 2 == 0 ? kSecond : kFirst) != dds_RETCODE_OK) ++refused;
      }
    };
    std::thread publisher_side([&] { toggle(kPublisherCalls, publisher); });
    std::thread subscriber_side([&] { toggle(kSubscriberCalls, subscriber); });
    std::thread churn([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        dds_DataWriter *w = new_writer(writer_topic);
        dds_DataReader *r = new_reader(reader_topic);
        if (w == nullptr || r == nullptr) ++refused;
        for (const auto &names : {partitions(kPublisherCalls, publisher), partitions(kSubscriberCalls, subscriber)}) {
          if (names != kFirst && names != kSecond) ++torn;
        }
        if (w != nullptr && dds_Publisher_delete_datawriter(publisher, w) != dds_RETCODE_OK) ++refused;
        if (r != nullptr && dds_Subscriber_delete_datareader(subscriber, r) != dds_RETCODE_OK) ++refused;
      }
    });
    publisher_side.join();
    subscriber_side.join();
    churn.join();
    EXPECT_EQ(refused.load(), 0) << "a QoS change or an endpoint was refused";
    EXPECT_EQ(torn.load(), 0) << "a copied list was neither of the two";
  }

  dds_DomainParticipantFactory *factory = nullptr;
  Side a, b;  // a publishes, b subscribes
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
};

int32_t publication_matches(dds_DataWriter *writer) {
  dds_PublicationMatchedStatus status{};
  return dds_DataWriter_get_publication_matched_status(writer, &status) == dds_RETCODE_OK ? status.current_count : -1;
}
int32_t subscription_matches(dds_DataReader *reader) {
  dds_SubscriptionMatchedStatus status{};
  return dds_DataReader_get_subscription_matched_status(reader, &status) == dds_RETCODE_OK ? status.current_count : -1;
}

// Both sides of the pair settle on `n` matches (within the patience).
void expect_pair_matches(dds_DataWriter *writer, dds_DataReader *reader, int32_t n) {
  korvo::test::eventually([&] { return publication_matches(writer) == n && subscription_matches(reader) == n; });
  EXPECT_EQ(publication_matches(writer), n);
  EXPECT_EQ(subscription_matches(reader), n);
}

TEST_F(GroupPartitionChange, ListsReplacedWhileTheOtherParticipantMatchesThem) {
  dds_DataWriter *writer = new_writer(a.topic);
  dds_DataReader *reader = new_reader(b.topic);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(korvo::test::eventually([&] { return publication_matches(writer) == 1; }))
      << "the participants did not discover each other";
  ASSERT_EQ(set_partitions(kPublisherCalls, publisher, kFirst), dds_RETCODE_OK);
  ASSERT_EQ(set_partitions(kSubscriberCalls, subscriber, kFirst), dds_RETCODE_OK);

  churn_while_toggling(a.churn_topic, b.churn_topic);

  // Settled on lists that share no name, the pair parts; on one name, it
  // matches again.
  ASSERT_EQ(set_partitions(kPublisherCalls, publisher, {"blue"}), dds_RETCODE_OK);
  ASSERT_EQ(set_partitions(kSubscriberCalls, subscriber, {"red"}), dds_RETCODE_OK);
  expect_pair_matches(writer, reader, 0);
  ASSERT_EQ(set_partitions(kSubscriberCalls, subscriber, {"blue"}), dds_RETCODE_OK);
  expect_pair_matches(writer, reader, 1);
}

// The same with the coming and going endpoints on the pair's own topic:
// a group's change announces its endpoints again on another thread while
// one of them is being deleted, and no announcement may follow the
// deletion's notice (the other side would match the deleted endpoint again
// for good). In the end each side of the pair counts only the other.
TEST_F(GroupPartitionChange, EndpointsDeletedWhileTheirGroupChangesStayDeleted) {
  dds_DataWriter *writer = new_writer(a.topic);
  dds_DataReader *reader = new_reader(b.topic);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(korvo::test::eventually([&] { return publication_matches(writer) == 1; }));
  churn_while_toggling(a.topic, b.topic);
  expect_pair_matches(writer, reader, 1);
}

// Two threads change each group's list at once: each call compares with
// and replaces a list the other may be replacing. In the end both groups
// name one partition and the pair matches.
TEST_F(GroupPartitionChange, TwoThreadsChangeOneGroupAtOnce) {
  dds_DataWriter *writer = new_writer(a.topic);
  dds_DataReader *reader = new_reader(b.topic);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  std::atomic<int> refused{0};
  auto toggle = [&](auto &calls, auto *group, int phase) {
    for (int i = 0; i < kRounds / 2; ++i) {
      if (set_partitions(calls, group, (i + phase) % 2 == 0 ? kSecond : kFirst) != dds_RETCODE_OK) ++refused;
    }
  };
  std::vector<std::thread> threads;
  for (int phase : {0, 1}) {
    threads.emplace_back([&, phase] { toggle(kPublisherCalls, publisher, phase); });
    threads.emplace_back([&, phase] { toggle(kSubscriberCalls, subscriber, phase); });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(set_partitions(kPublisherCalls, publisher, {"blue"}), dds_RETCODE_OK);
  ASSERT_EQ(set_partitions(kSubscriberCalls, subscriber, {"blue"}), dds_RETCODE_OK);
  expect_pair_matches(writer, reader, 1);
}

}  // namespace
