// The domain participant's life cycle: ports and threads, ids and GUID
// prefixes, the built-in endpoints and types, enabling, deletion with
// children, idle threads that sleep, and the return to the baseline after
// shutdown. Every test that opens sockets runs in a forked child inside a
// private network namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <korvodds/dcps.h>
#include <korvodds/xtypes.h>

#include "builtin_types_init.h"
#include "config.h"
#include "eventually.h"
#include "participant_test_support.h"
#include "publisher.h"
#include "topic.h"

namespace korvo::test {
namespace {

// ---- Pure computations -----------------------------------------------------------

arch_nicinfo nic_of(int family, const char *address) {
  arch_nicinfo nic{};
  nic.family = static_cast<uint8_t>(family);
  std::snprintf(nic.address, sizeof nic.address, "%s", address);
  return nic;
}

TEST(ParticipantGuidPrefix, LayoutByAddressFamily) {
  // 5 s and 7 ns after the epoch, process 0x1234, domain 1, participant 2:
  // s | n = 7, pid | bswap32(3) = 0x03001234.
  const uint64_t now = 5'000'000'007ull;
  struct Case {
    int family;
    const char *address;
    uint8_t head[4];
  } const cases[] = {
      {4, "10.1.2.3", {10, 1, 2, 3}},
      {4, "0.0.0.0", {0x43, 0x6f, 0x72, 0x65}},
      {6, "fd00::12:3456", {0x01, 0x11, 0x34, 0x56}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    const arch_nicinfo nic = nic_of(c.family, c.address);
    uint8_t prefix[12];
    DomainParticipant_form_guid_prefix(prefix, &nic, now, 0x1234, 1, 2);
    const uint8_t tail[8] = {0x07, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x03};
    EXPECT_EQ(0, std::memcmp(prefix, c.head, 4));
    EXPECT_EQ(0, std::memcmp(prefix + 4, tail, 8));
  }
}

TEST(ParticipantBuiltinTypes, TypeNamesBeforeAnyParticipant) {
  EXPECT_STREQ(dds_StringTypeSupport_get_type_name(), "dds::String");
  EXPECT_STREQ(dds_KeyedStringTypeSupport_get_type_name(), "dds::KeyedString");
  EXPECT_STREQ(dds_BytesTypeSupport_get_type_name(), "dds::Bytes");
  EXPECT_STREQ(dds_KeyedBytesTypeSupport_get_type_name(), "dds::KeyedBytes");
  uint64_t size = 0;
  void *bytes = dds_StringTypeSupport_serialize("hello", &size);
  ASSERT_NE(bytes, nullptr);
  char *back = dds_StringTypeSupport_deserialize(bytes, static_cast<uint32_t>(size));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, "hello");
  std::free(back);
  std::free(bytes);
}

// ---- Participants in a private namespace --------------------------------------------

TEST(Participant, PortsAndThreadNames) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    dds_DomainParticipant *first = create_on_loopback(factory, 0);
    CHILD_CHECK(first != nullptr);
    CHILD_CHECK(first->participant_id == 0);
    dds_DomainParticipant *other = create_on_loopback(factory, 1, 2);
    CHILD_CHECK(other != nullptr);
    CHILD_CHECK(other->participant_id == 2);
    const std::set<int> ports = listening_udp_ports();
    for (int port : {7410, 7411, 7400, 7401, 7664, 7665, 7650, 7651}) {
      if (ports.count(port) == 0) std::fprintf(stderr, "port %d is not open\n", port);
      CHILD_CHECK(ports.count(port) == 1);
    }
    const std::set<std::string> names = thread_names();
    for (const char *name : {"event-dp0", "callback-dp0", "event-dp2", "callback-dp2"}) {
      if (names.count(name) == 0) std::fprintf(stderr, "no thread %s\n", name);
      CHILD_CHECK(names.count(name) == 1);
    }
    // The GUID prefix leads with the interface's address.
    const uint8_t loopback[4] = {127, 0, 0, 1};
    CHILD_CHECK(std::memcmp(first->rtps.guid_prefix, loopback, 4) == 0);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(Participant, SecondParticipantTakesTheNextIdAndIdsWrapToOne) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *a = create_on_loopback(factory, 0);
    dds_DomainParticipant *b = create_on_loopback(factory, 0);
    CHILD_CHECK(a != nullptr && b != nullptr);
    CHILD_CHECK(a->participant_id == 0);
    CHILD_CHECK(b->participant_id == 1);
    // The built-in publisher is the first entity a participant numbers.
    CHILD_CHECK(a->builtin_publisher->entity_id == ((1u << 8) | PUBLISHER_ENTITY_KIND));
    pthread_mutex_lock(&a->entity_id_mutex);
    a->entity_id_counter = 0xFFFFFE;
    pthread_mutex_unlock(&a->entity_id_mutex);
    CHILD_CHECK(DomainParticipant_alloc_entityId(a, 0x02) == 0xFFFFFF02u);
    CHILD_CHECK(DomainParticipant_alloc_entityId(a, 0x02) == 0x00000102u);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(Participant, BuiltinEndpointsAndTypes) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    CHILD_CHECK(p->builtin_endpoint_set == 0xC3Fu);
    for (BuiltinEndpointSlot slot :
         {BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER, BUILTIN_SLOT_PARTICIPANT_WRITER, BUILTIN_SLOT_PUBLICATIONS_WRITER,
          BUILTIN_SLOT_SUBSCRIPTIONS_WRITER, BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER, BUILTIN_SLOT_PARTICIPANT_READER,
          BUILTIN_SLOT_PUBLICATIONS_READER, BUILTIN_SLOT_SUBSCRIPTIONS_READER})
      CHILD_CHECK(p->builtin_endpoints[slot] != nullptr);
    CHILD_CHECK(p->builtin_endpoints[BUILTIN_SLOT_PARTICIPANT_SECURE_WRITER] == nullptr);
    // The local tables hold them under their standard entity ids.
    RtpsWriter *announcer = DomainParticipant_get_datawriter(p, 0x000100c2);
    RtpsReader *detector = DomainParticipant_get_datareader(p, 0x000100c7);
    CHILD_CHECK(announcer == DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PARTICIPANT_WRITER));
    CHILD_CHECK(detector == DomainParticipant_builtin_reader(p, BUILTIN_SLOT_PARTICIPANT_READER));
    EntityRef_release(&reinterpret_cast<EntityHeader *>(announcer)->ref);
    EntityRef_release(&reinterpret_cast<EntityHeader *>(detector)->ref);
    for (const char *name : {"dds::String", "dds::KeyedString", "dds::Bytes", "dds::KeyedBytes"})
      CHILD_CHECK(TypeRegistry_find(&p->types, name) != nullptr);
    // Registering a built-in type again is accepted: same type hash.
    CHILD_CHECK(dds_StringTypeSupport_register_type(p, "dds::String") == dds_RETCODE_OK);
    // The writer table's iterator filters by topic name and unlocks the
    // table once run to its end.
    const auto count_writers = [p](const char *topic) {
      int n = 0;
      DomainParticipantIterator *it = DomainParticipant_lookup_datawriter(p, topic, nullptr);
      while (it->has_next(it)) n += it->next(it) != nullptr ? 1 : 0;
      return n;
    };
    CHILD_CHECK(count_writers(nullptr) == 4);
    CHILD_CHECK(count_writers(BUILTIN_PARTICIPANT_TOPIC_BASE.name) == 1);
    CHILD_CHECK(count_writers("no such topic") == 0);
    CHILD_CHECK(pthread_mutex_trylock(&p->writer_mutex) == 0);
    pthread_mutex_unlock(&p->writer_mutex);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// The TypeObject supports (over a hundred, one with a 200 KiB metastring)
// are built by the first type object made, not at participant creation as
// such: under the metastring type hash a participant with a user type never
// needs them; under the type-object hash its own registrations of the
// built-in data types build them.
TEST(Participant, TypeObjectSupportsWaitForTheirFirstUse) {
  struct Case {
    const char *name;
    uint32_t method;
    bool type_objects;
  } const cases[] = {
      {"metastring", CONFIG_TYPEHASH_METASTRING, false},
      {"typeobject", CONFIG_TYPEHASH_TYPEOBJECT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CHILD_OK(run_in_netns([&c] {
      dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
      CHILD_CHECK(factory != nullptr && KORVODDS_CONFIG != nullptr);
      KORVODDS_CONFIG->extra.typehash_method = c.method;
      dds_DomainParticipant *p = create_on_loopback(factory, 0);
      CHILD_CHECK(p != nullptr);
      CHILD_CHECK(korvo::builtin::builtin_types_created("DDS_XTypes_TypeInformation"));
      CHILD_CHECK(korvo::builtin::builtin_types_created("DDS_XTypes_TypeObject") == c.type_objects);
      dds_TypeSupport *type = dds_TypeSupport_create("!a{(type=Lazy,member=1)i(name=x)");
      CHILD_CHECK(type != nullptr && dds_TypeSupport_register_type(type, p, "Lazy") == dds_RETCODE_OK);
      const uint8_t zero[sizeof type->typehash] = {};
      CHILD_CHECK(std::memcmp(type->typehash, zero, sizeof zero) != 0);
      CHILD_CHECK((type->type_information != nullptr) == c.type_objects);
      dds_TypeSupport_delete(type);
      CHILD_CHECK(korvo::builtin::builtin_types_created("DDS_XTypes_TypeObject") == c.type_objects);
      dds_DomainParticipantFactory_shutdown();
      return 0;
    }));
  }
}

TEST(Participant, SecureOnlyEndpointSetWithoutSecurityIsRefused) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    KORVODDS_CONFIG->builtin_endpoint_set = BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_WRITER |
                                            BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_READER |
                                            BUILTIN_ENDPOINT_PARTICIPANT_SECURE_WRITER;
    dds_DomainParticipant *p = nullptr;
    size_t fds = 0, fds_after = 0;
    // Counted inside the capture, whose logger holds a file of its own.
    const std::string log = log_file_of([&] {
      fds = open_fds();
      p = create_on_loopback(factory, 0, 0);
      fds_after = open_fds();
    });
    CHILD_CHECK(p == nullptr);
    CHILD_CHECK(log.find("Participant Failed to create DomainParticipant essential builtin entities") !=
                std::string::npos);
    // The failed creation left no socket behind.
    CHILD_CHECK(fds_after == fds);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(Participant, PersistenceWithoutBackEndIsRefusedWithoutShowingTheSecret) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    const dds_StringProperty props[] = {{"rtps.interface.ip", "127.0.0.1"},
                                        {"dcps.participant.participantId", nullptr},
                                        {"korvodds.persistent_service.type", "odbc"},
                                        {"korvodds.persistent_service.odbc.connect_string", "DSN=x;PWD=hunter2"},
                                        {nullptr, nullptr}};
    dds_DomainParticipant *p = nullptr;
    const std::string log = log_file_of([&] {
      p = dds_DomainParticipantFactory_create_participant_w_props(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0,
                                                                  props);
    });
    CHILD_CHECK(p == nullptr);
    CHILD_CHECK(log.find("Participant Failed create PersistentService") != std::string::npos);
    CHILD_CHECK(log.find("********") != std::string::npos);
    CHILD_CHECK(log.find("hunter2") == std::string::npos);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(Participant, EnablingTwicePostsOneAnnouncement) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    // The announcement waits an hour in the queue, where it can be counted.
    KORVODDS_CONFIG->participant_announce_delay = 3600ull * 1000000000ull;
    dds_DomainParticipantFactoryQos manual{};
    CHILD_CHECK(dds_DomainParticipantFactory_set_qos(factory, &manual) == dds_RETCODE_OK);
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    CHILD_CHECK(!DomainParticipant_is_enabled(p));
    CHILD_CHECK(dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    CHILD_CHECK(dds_Entity_enable(p) == dds_RETCODE_OK);
    CHILD_CHECK(DomainParticipant_is_enabled(p));
    RtpsWriter *announcer = DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PARTICIPANT_WRITER);
    CHILD_CHECK(announcer != nullptr);
    const uint32_t queued = korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_ANNOUNCE, uintptr_t{1},
                                               uint64_t(reinterpret_cast<uintptr_t>(announcer)));
    CHILD_CHECK(queued == 1);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(Participant, DeletionWaitsForUserPublisher) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    dds_Publisher *publisher = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(publisher != nullptr);
    CHILD_CHECK(dds_DomainParticipant_contains_entity(p, dds_InstanceHandle_t(reinterpret_cast<uintptr_t>(publisher))));
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_PRECONDITION_NOT_MET);
    CHILD_CHECK(dds_DomainParticipant_get_domain_id(p) == 0);
    CHILD_CHECK(dds_DomainParticipant_delete_publisher(p, publisher) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// Voluntary context switches (each one a thread going to sleep) of every
// thread of this process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long long>> sleeps_by_thread() {
  std::map<std::string, std::pair<std::string, long long>> out;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(task + "/comm");
      std::string name;
      std::getline(comm, name);
      std::ifstream status(task + "/status");
      long long count = -1;
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::atoll(line.c_str() + line.find(':') + 1);
      out[e->d_name] = {name, count};
    }
    closedir(dir);
  }
  return out;
}

// Two participants that have found each other and have nothing to say leave
// their threads asleep: engines wait for their next timer (the announcement
// every 5 s), not on a fixed period, the publishers' heartbeat runs stop once
// every reader has acknowledged, and receive threads block until a datagram
// comes. A thread polling on a period of a second or less shows here.
TEST(Participant, IdleThreadsSleepUntilThereIsWork) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *a = create_on_loopback(factory, 0);
    dds_DomainParticipant *b = create_on_loopback(factory, 0);
    CHILD_CHECK(a != nullptr && b != nullptr);
    CHILD_CHECK(eventually([&] { return discovered_participants(a) == 1 && discovered_participants(b) == 1; }));
    // The built-in writers' first exchanges (announcements, their
    // acknowledgements) end well within this.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto before = sleeps_by_thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto after = sleeps_by_thread();
    int checked = 0;
    bool quiet = true;
    for (const auto &[tid, entry] : after) {
      const std::string &name = entry.first;
      const bool ours = name.rfind("event-", 0) == 0 || name.rfind("callback-", 0) == 0 || name.rfind("pub-", 0) == 0 ||
                        name.rfind("io-", 0) == 0;
      const auto was = before.find(tid);
      if (!ours || was == before.end()) continue;
      ++checked;
      // At most one announcement of each participant falls into the window:
      // a few wake-ups per thread, against 75 for a 30 ms period or 2 to 3
      // for a one-second poll.
      const long long woke = entry.second - was->second.second;
      if (woke > 4) {
        std::fprintf(stderr, "thread %s woke %lld times in 2.5 s\n", name.c_str(), woke);
        quiet = false;
      }
    }
    CHILD_CHECK(checked >= 8);
    CHILD_CHECK(quiet);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(Participant, ShutdownReturnsToTheBaseline) {
  EXPECT_CHILD_OK(run_in_netns([] {
    const size_t thread_count = threads();
    const size_t fd_count = open_fds();
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    CHILD_CHECK(factory != nullptr);
    const size_t factory_fds = open_fds();
    const size_t factory_threads = threads();
    // Repeated creations and deletions leave neither sockets nor threads
    // (one left behind per round would show as 25).
    for (int i = 0; i < 25; ++i) {
      dds_DomainParticipant *p = create_on_loopback(factory, 0);
      CHILD_CHECK(p != nullptr);
      CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    }
    CHILD_CHECK(open_fds() == factory_fds);
    CHILD_CHECK(threads() == factory_threads);
    // Participants still alive at shutdown go with the factory.
    CHILD_CHECK(create_on_loopback(factory, 0) != nullptr);
    CHILD_CHECK(create_on_loopback(factory, 3) != nullptr);
    dds_DomainParticipantFactory_shutdown();
    CHILD_CHECK(threads() == thread_count);
    CHILD_CHECK(open_fds() == fd_count);
    CHILD_CHECK(!leaks_found());
    return 0;
  }));
}

}  // namespace
}  // namespace korvo::test
