// The participant factory with a stand-in participant: the id search and its
// variants, deletion, queries, the dump, profiles and restart.
#include <thread>

#include <korvodds/factory.h>

#include "config.h"
#include "factory_test_support.h"

namespace korvo::test {
namespace {

using Lines = std::vector<std::string>;

class Factory : public ::testing::Test {
 protected:
  // The world is reset first so that nothing from the previous test reaches this one. A failed
  // assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    world() = FakeWorld{};
    self = fake_get_instance();
    ASSERT_NE(self, nullptr);
    // The copy has to follow the start-up, because that is what fills dds_PARTICIPANT_QOS_DEFAULT.
    dds_DomainParticipantQos_copy(&qos, &dds_PARTICIPANT_QOS_DEFAULT);
  }
  // live is read only after the shutdown, so this also checks, for every test, that the factory
  // deleted the participants still in its list.
  void TearDown() override {
    dds_DomainParticipantQos_finalize(&qos);
    fake_shutdown();
    EXPECT_EQ(world().live, 0) << "shutdown deletes every participant";
  }
  dds_DomainParticipant *create(dds_DomainId_t domain) {
    return fake_create_participant(self, domain, &qos, nullptr, 0);
  }
  // Counts what the factory lists, which is separate from world().live: a participant can leave
  // the list and still exist. The 4 given to the sequence is no limit, since the domain 232 test
  // counts 63 through it.
  int count() {
    dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
    EXPECT_EQ(dds_DomainParticipantFactory_get_contained_entities(self, handles), dds_RETCODE_OK);
    const int n = int(handles->length);
    dds_InstanceHandleSeq_delete(handles);
    return n;
  }

  // Stale after fake_shutdown(): a test that shuts down and goes on creating participants must
  // fetch the instance again first.
  dds_DomainParticipantFactory *self = nullptr;
  // Owned by the fixture and lent to each create call. It starts zeroed, so TearDown has a defined
  // value to finalize even if SetUp stopped before the copy.
  dds_DomainParticipantQos qos{};
};

// The search starts from 0 on every call and remembers nothing of the last one: the third
// participant tries 0 and 1 again, although this factory holds both, then 2, and gets 3.
TEST_F(Factory, IdSearchTakesTheFirstFreeId) {
  dds_DomainParticipant *a = create(0);
  dds_DomainParticipant *b = create(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fake(a)->id, 0);
  EXPECT_EQ(fake(b)->id, 1) << "a second participant of a domain gets id 1";
  world().occupied.insert({0, 2});  // held by another process
  // Cleared so that the list below holds the attempts of the third call alone.
  world().tried.clear();
  dds_DomainParticipant *c = create(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(fake(c)->id, 3);
  EXPECT_EQ(world().tried, (std::vector<uint16_t>{0, 1, 2, 3}));
  // Domain 0 has ids 0, 1 and 3 in use by now, and domain 1 still begins at 0.
  EXPECT_EQ(fake(create(1))->id, 0) << "ids count per domain";
}

// Ids 0 to 119 make 120 attempts, so a size of 120 shows both that none was skipped and that 120
// was not tried. The whole search logs one line, not one per id.
TEST_F(Factory, EveryIdTakenEndsTheSearchAfterId119) {
  for (uint16_t id = 0; id <= 119; ++id) world().occupied.insert({7, id});
  LibraryLogCapture log(GLOG_LEVEL_ERROR);
  EXPECT_EQ(create(7), nullptr);
  EXPECT_EQ(world().tried.size(), 120u);
  EXPECT_EQ(log.lines(),
            (Lines{"E ParticipantFactory Cannot create DomainParticipant: all of participantId is occupied"}));
}

// A refusal for any of these reasons would repeat with the next id, so the search gives up after
// id 0. The logged text is the same as for a full domain; only the tried list tells the two cases
// apart.
TEST_F(Factory, OnlyIllegalOperationMovesTheSearchOn) {
  for (dds_ReturnCode_t rc : {dds_RETCODE_ERROR, dds_RETCODE_OUT_OF_RESOURCES, dds_RETCODE_NOT_ALLOWED_BY_SECURITY}) {
    SCOPED_TRACE(rc);
    world().fail_with = rc;
    world().tried.clear();
    LibraryLogCapture log(GLOG_LEVEL_ERROR);
    EXPECT_EQ(create(0), nullptr);
    EXPECT_EQ(world().tried, (std::vector<uint16_t>{0}));
    EXPECT_EQ(log.lines(),
              (Lines{"E ParticipantFactory Cannot create DomainParticipant: all of participantId is occupied"}));
  }
}

// No interface to bind to: the participant's own line is the whole story,
// with or without a fixed id.
TEST_F(Factory, NoInterfaceEndsTheSearchWithoutALineOfItsOwn) {
  world().fail_with = dds_RETCODE_PRECONDITION_NOT_MET;
  LibraryLogCapture log(GLOG_LEVEL_ERROR);
  EXPECT_EQ(create(0), nullptr);
  EXPECT_EQ(world().tried, (std::vector<uint16_t>{0}));
  EXPECT_EQ(fake_create_participant_w_id(self, 0, 5, &qos, nullptr, 0), nullptr);
  // Neither the list nor the log was cleared between the two calls, so this check and the next
  // cover both: one attempt from the search, one with the fixed id, and no factory line from
  // either.
  EXPECT_EQ(world().tried, (std::vector<uint16_t>{0, 5}));
  EXPECT_EQ(log.lines(), Lines{});
}

// A caller that names an id gets that id or nothing. With 5 occupied the only attempt is 5, and
// the error line differs from the one that ends a search.
TEST_F(Factory, WithIdNeverFallsBack) {
  world().occupied.insert({0, 5});
  {
    LibraryLogCapture log(GLOG_LEVEL_ERROR);
    EXPECT_EQ(fake_create_participant_w_id(self, 0, 5, &qos, nullptr, 0), nullptr);
    EXPECT_EQ(log.lines(), (Lines{"E ParticipantFactory Cannot create DomainParticipant: participantId is occupied"}));
  }
  EXPECT_EQ(world().tried, (std::vector<uint16_t>{5}));
  dds_DomainParticipant *p = fake_create_participant_w_id(self, 0, 6, &qos, nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fake(p)->id, 6);
  // The property form reads the id from the value word's low 16 bits.
  const dds_StringProperty props[] = {{"dcps.participant.participantId", reinterpret_cast<const char *>(0x10009)},
                                      {nullptr, nullptr}};
  // The value is a number carried in a pointer, not a string to follow. 0x10009 has bit 16 set on
  // purpose: its low half is 9, while the whole word would be 65545.
  p = fake_create_participant_w_props(self, 0, &qos, nullptr, 0, props);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fake(p)->id, 9);
}

// The cases sit on both sides of each limit: 0 and 232 are accepted, -1 and 233 are not. The
// domain type is signed, so a check of the upper limit alone would let -1 through.
TEST_F(Factory, DomainRangeIsCheckedBeforeAnyId) {
  const struct {
    dds_DomainId_t domain;
    bool accepted;
  } cases[] = {{0, true}, {232, true}, {233, false}, {-1, false}, {INT32_MAX, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.domain);
    // Accepted domains leave attempts in the list, so it has to be empty before each case for the
    // check on refused ones to mean anything.
    world().tried.clear();
    LibraryLogCapture log(GLOG_LEVEL_ERROR);
    dds_DomainParticipant *p = create(c.domain);
    EXPECT_EQ(p != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(world().tried.empty());
      EXPECT_EQ(log.lines(), (Lines{"E ParticipantFactory Invalid parameter: Wrong domain ID range [0, 232]"}));
    }
  }
}

// In domain 232 ids above 62 would need ports above 65535: they count as
// taken, so the search ends there instead of opening wrapped ports.
TEST_F(Factory, PortsOfDomain232EndTheSearchAtId62) {
  // By the standard RTPS port mapping domain 232 starts at 7400 + 250 * 232 = 65400, and a
  // participant's highest port is that plus 11 + 2 * id. Id 62 gives 65535, the last valid port;
  // id 63 would give 65537. Ids 0 to 62 make the 63 participants counted at the end.
  for (int i = 0; i <= 62; ++i) ASSERT_NE(create(232), nullptr) << i;
  LibraryLogCapture log(GLOG_LEVEL_ERROR);
  EXPECT_EQ(create(232), nullptr);
  // Ids 63 to 119 are refused one by one like occupied ids, so the search still runs to its usual
  // last id. Asking for 119 directly is refused too.
  EXPECT_EQ(world().tried.back(), 119);
  EXPECT_EQ(fake_create_participant_w_id(self, 232, 119, &qos, nullptr, 0), nullptr);
  EXPECT_EQ(count(), 63);
}

// Enabling comes after the participant has been built, so a failure there has something to undo.
// live shows that the participant was torn down and count() that the factory kept no entry for it.
TEST_F(Factory, ParticipantWhoseEnablingFailsIsDeleted) {
  world().fail_enable = true;
  LibraryLogCapture log(GLOG_LEVEL_ERROR);
  EXPECT_EQ(create(0), nullptr);
  EXPECT_EQ(log.lines(),
            (Lines{"E ParticipantFactory Cannot create DomainParticipant: Failed to enable domain participant"}));
  EXPECT_EQ(world().live, 0);
  EXPECT_EQ(count(), 0);
  // Without autoenable nothing is enabled, so nothing fails.
  dds_DomainParticipantFactoryQos fq{};
  // The zeroed QoS has autoenable_created_entities at 0. fail_enable is still set, so the creation
  // below succeeds only because the enable step is skipped.
  ASSERT_EQ(dds_DomainParticipantFactory_set_qos(self, &fq), dds_RETCODE_OK);
  EXPECT_NE(create(0), nullptr);
}

// Goes from calls refused outright, through a participant that is still in use, to one that is
// already gone. The refusals must leave p alive, because the later steps use it.
TEST_F(Factory, DeleteParticipant) {
  dds_DomainParticipant *p = create(0);
  ASSERT_NE(p, nullptr);
  // The factory pointer of this participant is its own address, which can't equal self. It is
  // registered as a participant so that the call gets as far as comparing factories.
  FakeParticipant stranger{reinterpret_cast<dds_DomainParticipantFactory *>(&stranger), 0, 9, "x"};
  ASSERT_TRUE(EntityRegistry_add(&stranger, ENTITY_CLASS_PARTICIPANT));
  const struct {
    const char *what;
    dds_DomainParticipantFactory *self;
    dds_DomainParticipant *participant;
    const char *line;
  } refused[] = {
      {"null self", nullptr, p, "E ParticipantFactory Null pointer: self"},
      {"null participant", self, nullptr, "E ParticipantFactory Null pointer: a_participant"},
      {"other factory", self, reinterpret_cast<dds_DomainParticipant *>(&stranger),
       "E ParticipantFactory Illegal association: a_participant->factory != self"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    LibraryLogCapture log(GLOG_LEVEL_ERROR);
    EXPECT_EQ(fake_delete_participant(c.self, c.participant), dds_RETCODE_ERROR);
    EXPECT_EQ(log.lines(), (Lines{c.line}));
  }
  // The registry holds the address of a local variable, so the entry has to go before the test
  // returns.
  EXPECT_TRUE(EntityRegistry_remove(&stranger));
  // Marks the participant as still in use. Deletion must then refuse without taking it off the
  // factory's list, so that the caller can clear the cause and try again, as the next lines do.
  fake(p)->user_groups = true;
  EXPECT_EQ(fake_delete_participant(self, p), dds_RETCODE_PRECONDITION_NOT_MET);
  EXPECT_EQ(count(), 1) << "left intact";
  fake(p)->user_groups = false;
  EXPECT_EQ(fake_delete_participant(self, p), dds_RETCODE_OK);
  EXPECT_EQ(count(), 0);
  {
    // The record is freed: the second deletion must not read it.
    LibraryLogCapture log(GLOG_LEVEL_ERROR);
    EXPECT_EQ(fake_delete_participant(self, p), dds_RETCODE_ALREADY_DELETED);
    EXPECT_EQ(log.lines(), (Lines{"E ParticipantFactory Already deleted: a_participant"}));
  }

  dds_DomainParticipant *q = create(0);
  // Takes the participant off the list without destroying it. The deletion then finds no list
  // entry and reports ALREADY_DELETED, yet live drops to 0: here the code speaks of the list, not
  // of whether the teardown ran.
  ASSERT_TRUE(DomainParticipantFactory_remove_participant(self, q));
  EXPECT_EQ(fake_delete_participant(self, q), dds_RETCODE_ALREADY_DELETED);
  EXPECT_EQ(world().live, 0) << "the teardown ran all the same";
}

// Domain 4 has two participants, so the lookup has to choose, and it returns the one created
// first.
TEST_F(Factory, Queries) {
  dds_DomainParticipant *a = create(3);
  dds_DomainParticipant *b = create(4);
  dds_DomainParticipant *c = create(4);
  EXPECT_EQ(fake_lookup_participant(self, 4), b);
  EXPECT_EQ(fake_lookup_participant(self, 3), a);
  EXPECT_EQ(fake_lookup_participant(self, 5), nullptr);
  EXPECT_EQ(fake_get_contained_participant_by_name(self, "p4.1"), c);
  EXPECT_EQ(fake_get_contained_participant_by_name(self, "p4."), nullptr);
  EXPECT_EQ(fake_get_contained_participant_by_name(self, nullptr), nullptr);

  // Created for one handle and filled with three, so the call has to grow it. A handle is the
  // participant's address as an integer, and the checks at 0 and 2 pin the order of creation.
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(1);
  ASSERT_EQ(dds_DomainParticipantFactory_get_contained_entities(self, handles), dds_RETCODE_OK);
  ASSERT_EQ(handles->length, 3u);
  EXPECT_EQ(dds_InstanceHandleSeq_get(handles, 0), dds_InstanceHandle_t(reinterpret_cast<uintptr_t>(a)));
  EXPECT_EQ(dds_InstanceHandleSeq_get(handles, 2), dds_InstanceHandle_t(reinterpret_cast<uintptr_t>(c)));
  dds_InstanceHandleSeq_delete(handles);
  EXPECT_EQ(dds_DomainParticipantFactory_get_contained_entities(self, nullptr), dds_RETCODE_ERROR);

  const char *const *names = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(dds_DomainParticipantFactory_get_supported_participant_props(self, &names, &n), dds_RETCODE_OK);
  ASSERT_EQ(n, 6u);
  EXPECT_STREQ(names[0], "dcps.participant.participantId");
  EXPECT_STREQ(names[5], "rtps.interface.ip");
  // A null output gives BAD_PARAMETER here, while get_contained_entities above answers a null
  // sequence with the general ERROR.
  EXPECT_EQ(dds_DomainParticipantFactory_get_supported_participant_props(self, nullptr, &n), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_DomainParticipantFactory_static_discovery_enabled(self), 0);
}

TEST_F(Factory, Dump) {
  create(0);
  create(0);
  // The caller owns the text and releases it with dds_free. The parsed document keeps its own
  // copy, so the text can go before the checks.
  char *text = fake_dump_as_string(self);
  ASSERT_NE(text, nullptr);
  const auto dump = nlohmann::json::parse(text);
  dds_free(text);
  EXPECT_EQ(dump["TYPE"], "DomainParticipantFactory");
  EXPECT_TRUE(dump["static_locator"].is_array());
  EXPECT_EQ(dump["qos"]["entity_factory"]["autoenable_created_entities"], true);
  ASSERT_EQ(dump["participants"].size(), 2u);
  EXPECT_EQ(dump["participants"][1]["participantId"], 1);
  EXPECT_EQ(fake_dump_as_string(nullptr), nullptr);
}

TEST_F(Factory, QosCalls) {
  dds_DomainParticipantFactoryQos fq{};
  ASSERT_EQ(dds_DomainParticipantFactory_get_qos(self, &fq), dds_RETCODE_OK);
  EXPECT_EQ(fq.entity_factory.autoenable_created_entities, 1);
  EXPECT_EQ(dds_DomainParticipantFactory_set_qos(self, nullptr), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_DomainParticipantFactory_get_qos(nullptr, &fq), dds_RETCODE_ERROR);

  dds_DomainParticipantQos changed{};
  ASSERT_EQ(dds_DomainParticipantFactory_get_default_participant_qos(self, &changed), dds_RETCODE_OK);
  changed.entity_factory.autoenable_created_entities = 0;
  ASSERT_EQ(dds_DomainParticipantFactory_set_default_participant_qos(self, &changed), dds_RETCODE_OK);
  // The setter writes the public global itself, so later creations that pass this default see the
  // change. The next start-up fills it again.
  EXPECT_EQ(dds_PARTICIPANT_QOS_DEFAULT.entity_factory.autoenable_created_entities, 0);
  // Source and destination are the same object here. A setter that finalized the old value before
  // copying would destroy its own input.
  EXPECT_EQ(dds_DomainParticipantFactory_set_default_participant_qos(self, &dds_PARTICIPANT_QOS_DEFAULT),
            dds_RETCODE_OK);
  dds_DomainParticipantQos_finalize(&changed);
}

// Each profile sets only some entity kinds. The participant part of "slow" turns autoenable off,
// against a default of 1, so reading 0 shows that the profile was applied.
constexpr const char *kProfiles = R"(
PROFILE:
  - name: fast
    datawriter_qos: {reliability: {kind: BEST_EFFORT_RELIABILITY_QOS}}
  - name: slow
    datareader_qos: {history: {depth: 9}}
    participant_qos: {entity_factory: {autoenable_created_entities: false}}
)";

// The order matters: the first three loads fail and must leave no set behind, which the two
// lookups after them confirm. Only then is a valid file loaded.
TEST_F(Factory, ProfilesApplyByNameAndRefuseUnknownNames) {
  TempDir dir;
  EXPECT_EQ(
      DomainParticipantFactory_load_profile_file(fake_get_instance(), dir.write("none.xml", "OTHER: 1\n").c_str()),
      dds_RETCODE_ERROR);
  EXPECT_EQ(DomainParticipantFactory_load_profile_file(fake_get_instance(), (dir.file("missing.yaml")).c_str()),
            dds_RETCODE_ERROR);
  EXPECT_EQ(DomainParticipantFactory_load_profile_file(fake_get_instance(), nullptr), dds_RETCODE_ERROR);
  dds_DataWriterQos wq{};
  EXPECT_EQ(DomainParticipantFactory_get_datawriter_qos_from_profile(fake_get_instance(), "fast", &wq),
            dds_RETCODE_ERROR)
      << "no profile set yet";
  EXPECT_EQ(fake_create_participant_w_profile(self, 0, "slow", nullptr, 0), nullptr);

  // A ".xml" name is read as YAML all the same.
  ASSERT_EQ(DomainParticipantFactory_load_profile_file(fake_get_instance(), dir.write("p.xml", kProfiles).c_str()),
            dds_RETCODE_OK);
  ASSERT_EQ(DomainParticipantFactory_get_datawriter_qos_from_profile(fake_get_instance(), "fast", &wq), dds_RETCODE_OK);
  EXPECT_EQ(wq.reliability.kind, dds_BEST_EFFORT_RELIABILITY_QOS);
  dds_DataWriterQos_finalize(&wq);
  dds_DataReaderQos rq{};
  ASSERT_EQ(DomainParticipantFactory_get_datareader_qos_from_profile(fake_get_instance(), "slow", &rq), dds_RETCODE_OK);
  EXPECT_EQ(rq.history.depth, 9);
  dds_DataReaderQos_finalize(&rq);
  dds_DomainParticipantQos pq{};
  ASSERT_EQ(DomainParticipantFactory_get_participant_qos_from_profile(fake_get_instance(), "slow", &pq),
            dds_RETCODE_OK);
  EXPECT_EQ(pq.entity_factory.autoenable_created_entities, 0);
  dds_DomainParticipantQos_finalize(&pq);

  // Names are compared exactly, with neither case folded nor blanks trimmed. On a refusal the
  // output stays as it was, still zeroed, so there is nothing to finalize.
  for (const char *unknown : {"", "Fast", "fast "}) {
    SCOPED_TRACE(unknown);
    dds_DomainParticipantQos untouched{};
    EXPECT_EQ(DomainParticipantFactory_get_participant_qos_from_profile(fake_get_instance(), unknown, &untouched),
              dds_RETCODE_ERROR);
    EXPECT_EQ(untouched.property.value, nullptr);
    EXPECT_EQ(fake_create_participant_w_profile(self, 0, unknown, nullptr, 0), nullptr);
  }
  EXPECT_EQ(world().live, 0);
  EXPECT_NE(fake_create_participant_w_profile(self, 0, "slow", nullptr, 0), nullptr);

  // A failed load keeps the set that was there.
  EXPECT_EQ(DomainParticipantFactory_load_profile_file(fake_get_instance(),
                                                       dir.write("bad.yaml", "PROFILE:\n  - other: 1\n").c_str()),
            dds_RETCODE_ERROR);
  // The bad file does have a PROFILE list, but its entry has no name. That "fast" can still be
  // read shows that the old set is not dropped until the new one has loaded.
  EXPECT_EQ(DomainParticipantFactory_get_datawriter_qos_from_profile(fake_get_instance(), "fast", &wq), dds_RETCODE_OK);
  dds_DataWriterQos_finalize(&wq);
}

// Readers copy profiles while another thread keeps replacing the set: the
// lock keeps a set alive while it is read (the sanitizer builds check it).
TEST_F(Factory, ProfileLoadRacesReaders) {
  TempDir dir;
  const std::string path = dir.write("p.yaml", kProfiles);
  // One load before the threads start, since a reader that found no set would get RETCODE_ERROR.
  ASSERT_EQ(DomainParticipantFactory_load_profile_file(fake_get_instance(), path.c_str()), dds_RETCODE_OK);
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Every load reads the same file, so depth 9 is right whichever set a reader meets. Each
    // result is the reader's own copy, finalized outside the library's lock while the main thread
    // goes on replacing sets.
    readers.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        dds_DataReaderQos rq{};
        EXPECT_EQ(DomainParticipantFactory_get_datareader_qos_from_profile(fake_get_instance(), "slow", &rq),
                  dds_RETCODE_OK);
        EXPECT_EQ(rq.history.depth, 9);
        dds_DataReaderQos_finalize(&rq);
      }
    });
  }
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(DomainParticipantFactory_load_profile_file(fake_get_instance(), path.c_str()), dds_RETCODE_OK);
  // The readers must be done before TearDown shuts the factory down under them.
  for (std::thread &t : readers) t.join();
}

TEST_F(Factory, ShutdownDeletesParticipantsAndASecondGetInstanceStartsAgain) {
  create(0);
  create(1);
  EXPECT_EQ(world().live, 2);
  fake_shutdown();
  EXPECT_EQ(world().live, 0);
  fake_shutdown();  // a second one does nothing
  self = fake_get_instance();
  ASSERT_NE(self, nullptr);
  EXPECT_NE(KORVODDS_CONFIG, nullptr) << "the configuration is read again";
  EXPECT_EQ(dds_PARTICIPANT_QOS_DEFAULT.entity_factory.autoenable_created_entities, 1) << "defaults filled again";
  // A map keyed by GUID prefix can be created only if start-up registered that key type, so this
  // shows the registration was repeated.
  pn_hashmap *map = pn_hashmap_create(PN_TYPE_GUID_PREFIX, PN_POOL_SYSTEM, 4);
  EXPECT_NE(map, nullptr) << "container key types registered";
  pn_hashmap_destroy(map);
  // Domain 0 used id 0 before the shutdown; getting it again shows that the shutdown released it.
  EXPECT_EQ(fake(create(0))->id, 0);
}

TEST_F(Factory, GetInstanceFromManyThreadsStartsOnce) {
  // SetUp has already started the library. Without this shutdown the threads would only fetch a
  // finished instance and never race to create it.
  fake_shutdown();
  std::vector<dds_DomainParticipantFactory *> seen(6);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand, so each thread writes an element of its own and needs
  // no lock. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = fake_get_instance(); });
  for (std::thread &t : threads) t.join();
  for (dds_DomainParticipantFactory *f : seen) EXPECT_EQ(f, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  self = seen[0];
}

}  // namespace
}  // namespace korvo::test
