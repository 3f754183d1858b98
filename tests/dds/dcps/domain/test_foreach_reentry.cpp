// The six foreach calls (a participant's publishers, subscribers, topics and
// type supports, a publisher's writers, a subscriber's readers) hand every
// entity to the application with no table lock held: a callback that creates
// an entity of the same table, deletes the one it was handed, or deletes all
// of them, itself or through a thread it waits for, returns, and the table
// then lists what the application expects.
// Each case runs in a forked child in a private network namespace, as every
// participant opens real sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/dcps.h>
#include <korvodds/typesupport.h>

#include "participant_test_support.h"

namespace korvo::test {
namespace {

constexpr const char *kSmallType = "!a{(type=Small,member=1)i(name=v)";

// One participant with what the entities under test need: the type, and the
// topic, publisher and subscriber their parents are.
struct Fixture {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;
  int serial = 0;  // numbers the names of new topics and types

  std::string next_name() { return "Walk" + std::to_string(serial++); }
};

std::set<void *> pointers_of(cdr_sequence *seq) {
  std::set<void *> out;
  for (uint32_t i = 0; i < cdr_sequence_length(seq); ++i)
    out.insert(reinterpret_cast<void *>(cdr_sequence_get_uptr(seq, i)));
  return out;
}

// What get_contained_entities lists in one of its four slots (0 publishers,
// 1 subscribers, 2 topics, 3 type supports).
std::set<void *> contained(Fixture &f, int slot) {
  cdr_sequence *seq = cdr_sequence_create(64, sizeof(uintptr_t));
  cdr_sequence *slots[4] = {};
  slots[slot] = seq;
  std::set<void *> out;
  if (dds_DomainParticipant_get_contained_entities(f.participant, slots[0], slots[1], slots[2], slots[3]) ==
      dds_RETCODE_OK)
    out = pointers_of(seq);
  cdr_sequence_delete(seq);
  return out;
}

std::set<void *> handles(dds_ReturnCode_t (*list)(void *, dds_InstanceHandleSeq *), void *parent) {
  dds_InstanceHandleSeq *seq = dds_InstanceHandleSeq_create(16);
  std::set<void *> out;
  if (list(parent, seq) == dds_RETCODE_OK)
    for (uint32_t i = 0; i < dds_InstanceHandleSeq_length(seq); ++i)
      out.insert(reinterpret_cast<void *>(uintptr_t(dds_InstanceHandleSeq_get(seq, i))));
  dds_InstanceHandleSeq_delete(seq);
  return out;
}

// The callback of the walk under test. The foreach calls take plain function
// pointers, so the case's step is reached through this one.
std::function<bool(void *)> *g_step = nullptr;
template <typename T>
bool step(T *entity) {
  return (*g_step)(entity);
}

// One foreach call: how the application makes one more entity of its table
// and deletes one (null: it cannot), what the table lists as the application
// sees it (get_contained_entities and the like), and the call itself.
struct WalkCase {
  const char *name;
  void *(*create)(Fixture &f);
  bool (*remove)(Fixture &f, void *entity);
  std::set<void *> (*listed)(Fixture &f);
  bool (*walk)(Fixture &f);
};

const WalkCase kCases[] = {
    {"ParticipantPublishers",
     [](Fixture &f) -> void * {
       return dds_DomainParticipant_create_publisher(f.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
     },
     [](Fixture &f, void *e) {
       return dds_DomainParticipant_delete_publisher(f.participant, static_cast<dds_Publisher *>(e)) == dds_RETCODE_OK;
     },
     [](Fixture &f) { return contained(f, 0); },
     [](Fixture &f) { return dds_DomainParticipant_foreach_publishers(f.participant, step<dds_Publisher>, false); }},
    {"ParticipantSubscribers",
     [](Fixture &f) -> void * {
       return dds_DomainParticipant_create_subscriber(f.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
     },
     [](Fixture &f, void *e) {
       return dds_DomainParticipant_delete_subscriber(f.participant, static_cast<dds_Subscriber *>(e)) ==
              dds_RETCODE_OK;
     },
     [](Fixture &f) { return contained(f, 1); },
     [](Fixture &f) { return dds_DomainParticipant_foreach_subscribers(f.participant, step<dds_Subscriber>, false); }},
    {"ParticipantTopics",
     [](Fixture &f) -> void * {
       return dds_DomainParticipant_create_topic(f.participant, f.next_name().c_str(), "Small", &dds_TOPIC_QOS_DEFAULT,
                                                 nullptr, 0);
     },
     [](Fixture &f, void *e) {
       return dds_DomainParticipant_delete_topic(f.participant, static_cast<dds_Topic *>(e)) == dds_RETCODE_OK;
     },
     [](Fixture &f) { return contained(f, 2); },
     [](Fixture &f) { return dds_DomainParticipant_foreach_topics(f.participant, step<dds_Topic>, false); }},
    // A registered type stays while its participant lives: nothing deletes one.
    {"ParticipantTypeSupports",
     [](Fixture &f) -> void * {
       // The registry keeps a clone: the new one is what it lists afterwards.
       const std::set<void *> before = contained(f, 3);
       dds_TypeSupport *type = dds_TypeSupport_create(kSmallType);
       const bool registered = type != nullptr && dds_TypeSupport_register_type(
                                                      type, f.participant, f.next_name().c_str()) == dds_RETCODE_OK;
       if (type != nullptr) dds_TypeSupport_delete(type);
       std::set<void *> added = contained(f, 3);
       for (void *t : before) added.erase(t);
       return registered && added.size() == 1 ? *added.begin() : nullptr;
     },
     nullptr, [](Fixture &f) { return contained(f, 3); },
     [](Fixture &f) { return dds_DomainParticipant_foreach_typesupports(f.participant, step<dds_TypeSupport>); }},
    {"PublisherWriters",
     [](Fixture &f) -> void * {
       return dds_Publisher_create_datawriter(f.publisher, f.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
     },
     [](Fixture &f, void *e) {
       return dds_Publisher_delete_datawriter(f.publisher, static_cast<dds_DataWriter *>(e)) == dds_RETCODE_OK;
     },
     [](Fixture &f) {
       return handles(
           [](void *pub, dds_InstanceHandleSeq *seq) {
             return dds_Publisher_get_contained_entities(static_cast<dds_Publisher *>(pub), seq);
           },
           f.publisher);
     },
     [](Fixture &f) { return dds_Publisher_foreach_datawriters(f.publisher, step<dds_DataWriter>); }},
    {"SubscriberReaders",
     [](Fixture &f) -> void * {
       return dds_Subscriber_create_datareader(f.subscriber, reinterpret_cast<dds_TopicDescription *>(f.topic),
                                               &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
     },
     [](Fixture &f, void *e) {
       return dds_Subscriber_delete_datareader(f.subscriber, static_cast<dds_DataReader *>(e)) == dds_RETCODE_OK;
     },
     [](Fixture &f) {
       return handles(
           [](void *sub, dds_InstanceHandleSeq *seq) {
             return dds_Subscriber_get_contained_entities(static_cast<dds_Subscriber *>(sub), seq);
           },
           f.subscriber);
     },
     [](Fixture &f) { return dds_Subscriber_foreach_datareaders(f.subscriber, step<dds_DataReader>); }},
};

// What the callback does with an entity the test made.
enum class Reentry { kCreateOne, kDeleteIt, kDeleteAll };
// Where it does it: itself, or through a thread of the application's that it
// waits for (a lock the walk held, even a recursive one, would stop that).
enum class Worker { kCallback, kOtherThread };

// One walk: two entities of the case's kind exist, the callback reacts to
// each of them as `reentry` says, and afterwards the table lists what the
// application expects. 0 when all held, else 1 after printing the failed check.
int walk_once(Fixture &f, const WalkCase &c, Reentry reentry, Worker worker) {
  std::set<void *> mine;
  for (int i = 0; i < 2; ++i) {
    void *e = c.create(f);
    CHILD_CHECK(e != nullptr);
    mine.insert(e);
  }
  const std::set<void *> before = c.listed(f);
  for (void *e : mine) CHILD_CHECK(before.count(e) == 1);

  std::vector<void *> visited;  // the entities of `mine` handed out, in order
  std::set<void *> made;
  std::set<void *> gone;
  bool failed = false;
  std::function<bool(void *)> on_entity = [&](void *e) {
    if (mine.count(e) == 0) return true;  // one the participant made for itself
    visited.push_back(e);
    const auto act = [&] {
      switch (reentry) {
        case Reentry::kCreateOne:
          if (void *extra = c.create(f)) {
            made.insert(extra);
          } else {
            failed = true;
          }
          break;
        case Reentry::kDeleteIt:
          failed |= !c.remove(f, e);
          gone.insert(e);
          break;
        case Reentry::kDeleteAll:
          for (void *m : mine)
            if (gone.insert(m).second) failed |= !c.remove(f, m);
          break;
      }
    };
    if (worker == Worker::kCallback) {
      act();
    } else {
      std::thread(act).join();
    }
    return true;
  };
  g_step = &on_entity;
  const bool walked = c.walk(f);
  g_step = nullptr;
  CHILD_CHECK(walked && !failed);

  // The walk hands out what the table held when it began: the entities a
  // callback created are not part of it, and one deleted before its turn is
  // skipped.
  const std::set<void *> seen(visited.begin(), visited.end());
  CHILD_CHECK(seen.size() == visited.size());
  if (reentry == Reentry::kDeleteAll) {
    CHILD_CHECK(visited.size() == 1);
  } else {
    CHILD_CHECK(seen == mine);
  }
  std::set<void *> expected = before;
  for (void *e : gone) expected.erase(e);
  expected.insert(made.begin(), made.end());
  CHILD_CHECK(made.size() == (reentry == Reentry::kCreateOne ? 2u : 0u));
  CHILD_CHECK(c.listed(f) == expected);

  // Leave the table as it was for the next walk.
  if (c.remove != nullptr)
    for (void *e : expected)
      if (before.count(e) == 0 || mine.count(e) == 1) CHILD_CHECK(c.remove(f, e));
  return 0;
}

void PrintTo(const WalkCase &c, std::ostream *out) {
  *out << c.name;
}

class ForeachReentry : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ForeachReentry, CallbackMayCreateAndDeleteEntitiesOfTheWalkedTable) {
  const WalkCase &c = GetParam();
  EXPECT_CHILD_OK(run_in_netns([&c] {
    Fixture f;
    f.factory = dds_DomainParticipantFactory_get_instance();
    f.participant = create_on_loopback(f.factory, 0);
    CHILD_CHECK(f.participant != nullptr && dds_DomainParticipant_enable(f.participant) == dds_RETCODE_OK);
    dds_TypeSupport *type = dds_TypeSupport_create(kSmallType);
    CHILD_CHECK(type != nullptr && dds_TypeSupport_register_type(type, f.participant, "Small") == dds_RETCODE_OK);
    dds_TypeSupport_delete(type);
    f.topic =
        dds_DomainParticipant_create_topic(f.participant, "WalkParent", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    f.publisher = dds_DomainParticipant_create_publisher(f.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    f.subscriber = dds_DomainParticipant_create_subscriber(f.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(f.topic != nullptr && f.publisher != nullptr && f.subscriber != nullptr);

    for (Worker worker : {Worker::kCallback, Worker::kOtherThread}) {
      CHILD_CHECK(walk_once(f, c, Reentry::kCreateOne, worker) == 0);
      if (c.remove != nullptr) {
        CHILD_CHECK(walk_once(f, c, Reentry::kDeleteIt, worker) == 0);
        CHILD_CHECK(walk_once(f, c, Reentry::kDeleteAll, worker) == 0);
      }
    }

    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(f.participant) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(f.factory, f.participant) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Tables, ForeachReentry, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo::test
