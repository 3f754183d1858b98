// The built-in discovery topics as an application reads them. Two processes,
// one participant each, on loopback in one private network namespace: the
// observer reads what it discovers of the peer from the readers of its
// built-in subscriber, looked up only after discovery already happened. The
// peer announces itself with USER_DATA and a writer and a reader of one topic
// in partition "north"; then it deletes its writer, then its participant,
// and the observer sees each of those instances leave. An observer whose
// built-in publications cache holds one sample still discovers and matches
// every writer of the peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/dds_qos.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "child_process.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "eventually.h"
#include "netns_child.h"
#include "pcap_capture.h"

namespace {

using korvo::test::ChildSignal;
using korvo::test::exit_code;
using korvo::test::fork_into;

constexpr dds_DomainId_t kDomain = 5;
constexpr const char *kTopic = "BuiltinSeen";
constexpr const char *kType = "Keyed";
constexpr const char *kMeta = "!a{(type=Keyed,member=2)i(name=id,key)i(name=v)";
constexpr const char *kPartition = "north";
constexpr uint8_t kUserData[] = {'p', 'e', 'e', 'r', 0x00, 0xb7};
// A bound on every wait, so that a broken exchange ends the test instead of
// hanging it; nothing here measures time.
constexpr auto kPatience = std::chrono::seconds(60);

// The observer tells the peer to delete its writer ('w'), then its
// participant ('p').
ChildSignal to_peer;

dds_DomainParticipant *create_participant(dds_DomainParticipantFactory *factory, const uint8_t *user_data,
                                          size_t size) {
  dds_DomainParticipantQos qos{};
  if (dds_DomainParticipantFactory_get_default_participant_qos(factory, &qos) != dds_RETCODE_OK) return nullptr;
  std::memcpy(qos.user_data.value, user_data, size);
  qos.user_data.size = int32_t(size);
  const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"}, {nullptr, nullptr}};
  dds_DomainParticipant *p =
      dds_DomainParticipantFactory_create_participant_w_props(factory, kDomain, &qos, nullptr, 0, props);
  dds_DomainParticipantQos_finalize(&qos);
  return p;
}

// One process's participant, with the test's type registered.
struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_TypeSupport *type = nullptr;

  bool open(const uint8_t *user_data, size_t size) {
    factory = dds_DomainParticipantFactory_get_instance();
    if (factory == nullptr) return false;
    participant = create_participant(factory, user_data, size);
    type = dds_TypeSupport_create(kMeta);
    return participant != nullptr && type != nullptr &&
           dds_TypeSupport_register_type(type, participant, kType) == dds_RETCODE_OK;
  }
  dds_Topic *topic(const std::string &name) const {
    return dds_DomainParticipant_create_topic(participant, name.c_str(), kType, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  }
  // Everything goes; 0 when the participant was deleted.
  int close() {
    dds_DomainParticipant_delete_contained_entities(participant);
    const bool deleted = dds_DomainParticipantFactory_delete_participant(factory, participant) == dds_RETCODE_OK;
    dds_TypeSupport_delete(type);
    dds_DomainParticipantFactory_shutdown();
    return deleted ? 0 : 1;
  }
};

// Whether `reader` matched one writer before the test's patience ran out.
bool matched_once(dds_DataReader *reader) {
  return korvo::test::eventually(
      [&] {
        dds_SubscriptionMatchedStatus s{};
        dds_DataReader_get_subscription_matched_status(reader, &s);
        return s.current_count == 1;
      },
      kPatience);
}

dds_TopicDescription *description(dds_Topic *topic) {
  return reinterpret_cast<dds_TopicDescription *>(topic);
}

int peer_process() {
  Side side;
  CHILD_CHECK(side.open(kUserData, sizeof kUserData));
  dds_DomainParticipant *p = side.participant;
  dds_Topic *topic = side.topic(kTopic);
  CHILD_CHECK(topic != nullptr);

  dds_PublisherQos pub_qos{};
  CHILD_CHECK(dds_PublisherQos_copy(&pub_qos, &dds_PUBLISHER_QOS_DEFAULT) == dds_RETCODE_OK);
  CHILD_CHECK(dds_StringSeq_add(pub_qos.partition.name, dds_strdup(kPartition)) == 1);
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(p, &pub_qos, nullptr, 0);
  dds_PublisherQos_finalize(&pub_qos);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriterQos wqos{};
  dds_DomainParticipantFactory_get_factory_default_datawriter_qos(&wqos);
  wqos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, topic, &wqos, nullptr, 0);
  dds_DataWriterQos_finalize(&wqos);
  CHILD_CHECK(writer != nullptr);
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  CHILD_CHECK(dds_Subscriber_create_datareader(sub, description(topic), &dds_DATAREADER_QOS_DEFAULT, nullptr, 0) !=
              nullptr);

  CHILD_CHECK(to_peer.heard('w'));
  CHILD_CHECK(dds_Publisher_delete_datawriter(pub, writer) == dds_RETCODE_OK);
  CHILD_CHECK(to_peer.heard('p'));
  return side.close();
}

// One sample as the observer saw it: its instance's key (GUID prefix and
// entity id), its instance state, and the decoded record when it was valid.
struct Seen {
  uint8_t key[16];
  uint32_t state;
  const void *data;  // null for an invalid sample
};

// Read (or take) every sample of `reader` with loans, hand each to `visit`,
// give the loan back; true when a visit answered true.
bool any_sample(dds_DataReader *reader, bool take, const std::function<bool(const Seen &)> &visit) {
  dds_DataSeq *data = dds_DataSeq_create(8);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(8);
  bool found = false;
  const auto get = take ? dds_DataReader_take_w_sampleinfoex : dds_DataReader_read_w_sampleinfoex;
  if (get(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
          dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_SampleInfoSeq_length(infos); ++i) {
      const auto *info = static_cast<const dds_SampleInfoEx *>(dds_SampleInfoSeq_get(infos, i));
      Seen seen{};
      std::memcpy(seen.key, info->key_hash, sizeof seen.key);
      seen.state = info->info.instance_state;
      seen.data = info->info.valid_data ? dds_DataSeq_get(data, i) : nullptr;
      // A valid sample lends its decoded record.
      if (info->info.valid_data && seen.data == nullptr) ADD_FAILURE() << "valid sample without data";
      found = visit(seen) || found;
    }
    EXPECT_EQ(dds_DataReader_return_loan(reader, data, infos), dds_RETCODE_OK);
  }
  EXPECT_EQ(dds_DataSeq_length(data), 0u);
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return found;
}

bool has_partition(const dds_PartitionQosPolicy &partition, const char *name) {
  for (uint32_t i = 0; i < dds_StringSeq_length(partition.name); ++i)
    if (std::strcmp(dds_StringSeq_get(partition.name, i), name) == 0) return true;
  return false;
}

dds_DataReader *builtin_reader(dds_DomainParticipant *p, const char *name) {
  dds_Subscriber *builtin = dds_DomainParticipant_get_builtin_subscriber(p);
  return builtin == nullptr ? nullptr : dds_Subscriber_lookup_datareader(builtin, name);
}

int observer_process() {
  static constexpr uint8_t kOwn[] = {'o', 'b', 's'};
  Side side;
  CHILD_CHECK(side.open(kOwn, sizeof kOwn));
  dds_DomainParticipant *p = side.participant;
  dds_Topic *topic = side.topic(kTopic);
  CHILD_CHECK(topic != nullptr);
  // A reader of the peer's topic: once it matched the peer's writer,
  // discovery has told everything the readers below show.
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_SubscriberQos sqos{};
  CHILD_CHECK(dds_SubscriberQos_copy(&sqos, &dds_SUBSCRIBER_QOS_DEFAULT) == dds_RETCODE_OK);
  CHILD_CHECK(dds_StringSeq_add(sqos.partition.name, dds_strdup(kPartition)) == 1);
  CHILD_CHECK(dds_Subscriber_set_qos(sub, &sqos) == dds_RETCODE_OK);
  dds_SubscriberQos_finalize(&sqos);
  dds_DataReader *mine =
      dds_Subscriber_create_datareader(sub, description(topic), &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(mine != nullptr && matched_once(mine));

  // The peer, by its user data; its key is its GUID prefix.
  dds_DataReader *participants = builtin_reader(p, "BuiltinParticipant");
  CHILD_CHECK(participants != nullptr);
  uint8_t peer_prefix[12] = {};
  CHILD_CHECK(korvo::test::eventually(
      [&] {
        return any_sample(participants, false, [&](const Seen &s) {
          const auto *d = static_cast<const dds_ParticipantBuiltinTopicData *>(s.data);
          if (d == nullptr || d->user_data.size != int32_t(sizeof kUserData) ||
              std::memcmp(d->user_data.value, kUserData, sizeof kUserData) != 0)
            return false;
          std::memcpy(peer_prefix, d->key, sizeof peer_prefix);
          return s.state == dds_ALIVE_INSTANCE_STATE && std::memcmp(s.key, d->key, 12) == 0;
        });
      },
      kPatience));

  // The peer's writer and reader: taken with loans, each record names its
  // topic, its type, its participant and the QoS it announced.
  uint8_t writer_key[16] = {};
  uint8_t reader_key[16] = {};
  struct EndpointRow {
    const char *reader_name;
    uint8_t *key;
    std::function<bool(const void *)> announced;
  } rows[] = {
      {"BuiltinPublications", writer_key,
       [&](const void *data) {
         const auto *d = static_cast<const dds_PublicationBuiltinTopicData *>(data);
         return std::strcmp(d->topic_name, kTopic) == 0 && std::strcmp(d->type_name, kType) == 0 &&
                std::memcmp(d->participant_key, peer_prefix, 12) == 0 &&
                d->reliability.kind == dds_RELIABLE_RELIABILITY_QOS && has_partition(d->partition, kPartition);
       }},
      {"BuiltinSubscriptions", reader_key,
       [&](const void *data) {
         const auto *d = static_cast<const dds_SubscriptionBuiltinTopicData *>(data);
         return std::strcmp(d->topic_name, kTopic) == 0 && std::strcmp(d->type_name, kType) == 0 &&
                std::memcmp(d->participant_key, peer_prefix, 12) == 0;
       }},
  };
  for (EndpointRow &row : rows) {
    dds_DataReader *reader = builtin_reader(p, row.reader_name);
    CHILD_CHECK(reader != nullptr);
    CHILD_CHECK(korvo::test::eventually(
        [&] {
          return any_sample(reader, true, [&](const Seen &s) {
            if (s.data == nullptr || s.state != dds_ALIVE_INSTANCE_STATE || std::memcmp(s.key, peer_prefix, 12) != 0 ||
                !row.announced(s.data))
              return false;
            std::memcpy(row.key, s.key, 16);
            return true;
          });
        },
        kPatience));
  }

  // Its end, as the observer sees it: the writer deleted, then the whole
  // participant gone with the reader it still had.
  struct DepartureRow {
    char signal;
    const char *reader_name;
    const uint8_t *key;
    size_t key_size;
  } departures[] = {
      {'w', "BuiltinPublications", writer_key, 16},
      {'p', "BuiltinParticipant", peer_prefix, 12},
      {0, "BuiltinSubscriptions", reader_key, 16},
  };
  for (const DepartureRow &row : departures) {
    if (row.signal != 0) CHILD_CHECK(to_peer.tell(row.signal));
    dds_DataReader *reader = builtin_reader(p, row.reader_name);
    CHILD_CHECK(reader != nullptr);
    CHILD_CHECK(korvo::test::eventually(
        [&] {
          return any_sample(reader, false, [&](const Seen &s) {
            return std::memcmp(s.key, row.key, row.key_size) == 0 && s.state == dds_NOT_ALIVE_DISPOSED_INSTANCE_STATE;
          });
        },
        kPatience));
  }
  return side.close();
}

// A peer of several writers, one per topic, until the observer says 'p'.
constexpr int kTopics = 3;

std::string topic_name(int i) {
  return std::string(kTopic) + std::to_string(i);
}

int many_writers_process() {
  Side side;
  CHILD_CHECK(side.open(kUserData, sizeof kUserData));
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(side.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  for (int i = 0; i < kTopics; ++i) {
    dds_Topic *topic = side.topic(topic_name(i));
    CHILD_CHECK(topic != nullptr);
    CHILD_CHECK(dds_Publisher_create_datawriter(pub, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0) != nullptr);
  }
  CHILD_CHECK(to_peer.heard('p'));
  return side.close();
}

// The observer's publications reader keeps one sample at most: full after
// the peer's first writer, it still lets discovery match every one of them.
int full_cache_observer() {
  char path[] = "/tmp/korvo-builtin-full-XXXXXX";
  const int fd = mkstemp(path);
  CHILD_CHECK(fd >= 0);
  const std::string yaml =
      "BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT: {resource_limits: {max_samples: 1, max_instances: 1, "
      "max_samples_per_instance: 1}}\n";
  CHILD_CHECK(write(fd, yaml.data(), yaml.size()) == ssize_t(yaml.size()));
  close(fd);
  setenv("KORVODDS_CONFIG", path, 1);
  static constexpr uint8_t kOwn[] = {'o', 'b', 's'};
  Side side;
  const bool opened = side.open(kOwn, sizeof kOwn);
  unlink(path);
  CHILD_CHECK(opened);
  dds_Subscriber *sub =
      dds_DomainParticipant_create_subscriber(side.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  for (int i = 0; i < kTopics; ++i) {
    dds_Topic *topic = side.topic(topic_name(i));
    CHILD_CHECK(topic != nullptr);
    dds_DataReader *reader =
        dds_Subscriber_create_datareader(sub, description(topic), &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(reader != nullptr && matched_once(reader));
  }
  dds_DataReader *publications = builtin_reader(side.participant, "BuiltinPublications");
  CHILD_CHECK(publications != nullptr);
  int held = 0;
  (void)any_sample(publications, false, [&](const Seen &) { return ++held > 1; });
  CHILD_CHECK(held == 1);

  CHILD_CHECK(to_peer.tell('p'));
  return side.close();
}

// The peer in a child process, the observer in this one, both in a private
// network namespace: the observer's result, then the peer's (77 without
// such a namespace). A failed observer ends the peer, which would otherwise
// wait for its word forever.
int run_pair(int (*peer_body)(), int (*observer_body)()) {
  return korvo::test::run_in_netns([&] {
    if (!to_peer.open()) return 2;
    const pid_t peer = fork_into(peer_body);
    if (peer < 0) return 3;
    const int observer_result = observer_body();
    if (observer_result != 0) kill(peer, SIGKILL);
    const int peer_result = exit_code(peer);
    return observer_result != 0 ? observer_result : peer_result;
  });
}

TEST(BuiltinTopics, FullBuiltinCacheNeverHoldsDiscoveryBack) {
  const int rc = run_pair(many_writers_process, full_cache_observer);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(BuiltinTopics, ObserverReadsThePeersParticipantAndEndpointsAndSeesThemLeave) {
  const int rc = run_pair(peer_process, observer_process);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
