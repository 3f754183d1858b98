// The participant's remaining public operations: the ignore calls
// with bogus and real handles, discovered participants, contained entities
// and their deletion, and the type hash of a metastring. Participants open
// real sockets, so each test runs in a forked child in a private namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/dcps.h>
#include <korvodds/md5.h>
#include <korvodds/typesupport.h>

#include "json_dump.h"
#include "participant.h"
#include "participant_test_support.h"

namespace korvo::test {
namespace {

// Most tests hand run_in_netns a lambda that creates a participant, drives the public calls,
// deletes the participant and shuts the factory down, in that order. Where a public call alone
// cannot produce the needed state, the lambda works on internals: it registers hand-made proxies,
// sets liveliness fields or triggers the remote-participant callback itself. That callback runs
// against a record reached through a global pointer. The last two tests need no participant and
// run directly in the test process.
constexpr const char *kSmallType = "!a{(type=Small,member=1)i(name=v)";

// A handle is the object's address as an integer, which lets the tests predict the handle the
// participant reports for a proxy.
dds_InstanceHandle_t handle_of(const void *p) {
  return dds_InstanceHandle_t(reinterpret_cast<uintptr_t>(p));
}

TEST(ParticipantOps, IgnoreLooksHandlesUpAndDiscoveredParticipantsSkipIgnored) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    // Handles naming nothing of this participant are refused, not followed.
    for (dds_InstanceHandle_t bogus :
         {dds_InstanceHandle_t(0), dds_InstanceHandle_t(0x10), dds_InstanceHandle_t(0xdeadbeefcafe), handle_of(p)}) {
      // The last value tried is the participant's own address: live memory, but not a remote
      // participant, writer or reader, so it must be refused just like 0x10.
      CHILD_CHECK(dds_DomainParticipant_ignore_participant(p, bogus) == dds_RETCODE_BAD_PARAMETER);
      CHILD_CHECK(dds_DomainParticipant_ignore_publication(p, bogus) == dds_RETCODE_BAD_PARAMETER);
      CHILD_CHECK(dds_DomainParticipant_ignore_subscription(p, bogus) == dds_RETCODE_BAD_PARAMETER);
    }
    CHILD_CHECK(dds_DomainParticipant_ignore_topic(p, 1) == dds_RETCODE_ERROR);
    CHILD_CHECK(dds_DomainParticipant_ignore_participant(nullptr, 1) == dds_RETCODE_ERROR);

    // The proxies live on this stack frame, hence no cleanup function in their references. Their
    // prefixes differ because removal below goes by prefix.
    DomainParticipantProxy first{};
    DomainParticipantProxy second{};
    std::memset(first.guid_prefix, 0x11, 12);
    std::memset(second.guid_prefix, 0x22, 12);
    EntityRef_init(&first.ref, &first, nullptr);
    EntityRef_init(&second.ref, &second, nullptr);
    CHILD_CHECK(DomainParticipant_add_participant_proxy(p, &first));
    CHILD_CHECK(DomainParticipant_add_participant_proxy(p, &second));
    CHILD_CHECK(dds_DomainParticipant_ignore_participant(p, handle_of(&first)) == dds_RETCODE_OK);
    // The second attempt gives ERROR, not BAD_PARAMETER: the handle still names a known proxy, but
    // that proxy is already ignored.
    CHILD_CHECK(dds_DomainParticipant_ignore_participant(p, handle_of(&first)) == dds_RETCODE_ERROR);

    dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participants(p, handles) == dds_RETCODE_OK);
    // Two proxies are registered and the first is ignored, so one handle remains. The 4 given at
    // creation is room, not length.
    CHILD_CHECK(dds_InstanceHandleSeq_length(handles) == 1);
    CHILD_CHECK(dds_InstanceHandleSeq_get(handles, 0) == handle_of(&second));
    dds_InstanceHandleSeq_delete(handles);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participants(p, nullptr) == dds_RETCODE_ERROR);

    dds_ParticipantBuiltinTopicData data{};
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participant_data(p, &data, handle_of(&second)) == dds_RETCODE_OK);
    // The key's first 12 bytes are the proxy's prefix, 0x22 throughout; the user data is empty
    // because the proxy was zero-initialised.
    CHILD_CHECK(std::memcmp(data.key, second.guid_prefix, 12) == 0 && data.user_data.size == 0);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participant_data(p, &data, 0xdeadbeef) ==
                dds_RETCODE_PRECONDITION_NOT_MET);
    dds_InstanceHandleSeq *topics = dds_InstanceHandleSeq_create(1);
    // ERROR is the expected answer here even with a valid participant and sequence.
    CHILD_CHECK(dds_DomainParticipant_get_discovered_topics(p, topics) == dds_RETCODE_ERROR);
    dds_InstanceHandleSeq_delete(topics);

    // The ignored proxy is still registered and is removed like the other. Both must go before the
    // lambda returns, or the participant would keep pointers into a dead stack frame.
    CHILD_CHECK(DomainParticipant_remove_participant_proxy(p, first.guid_prefix));
    CHILD_CHECK(DomainParticipant_remove_participant_proxy(p, second.guid_prefix));
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// Answering true lets the walk run on and makes the foreach call return true; a callback answering
// false makes it return false.
bool count_publisher(dds_Publisher *) {
  return true;
}
bool stop_at_first(dds_Subscriber *) {
  return false;
}

TEST(ParticipantOps, ContainedEntitiesAreListedAndDeletedLeavingADeletableParticipant) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    dds_TypeSupport *type = dds_TypeSupport_create(kSmallType);
    CHILD_CHECK(type != nullptr && dds_TypeSupport_register_type(type, p, "Small") == dds_RETCODE_OK);
    // The registration outlives this object: the topics below are created by the name "Small", and
    // the later lookup by type name still finds it.
    dds_TypeSupport_delete(type);
    dds_Topic *topic = dds_DomainParticipant_create_topic(p, "OpsT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    // This topic gets no writer or reader, so the deletion below has to cope with topics both in
    // use and idle.
    dds_Topic *unused = dds_DomainParticipant_create_topic(p, "OpsU", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Publisher *publisher = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_Subscriber *subscriber = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr && unused != nullptr && publisher != nullptr && subscriber != nullptr);
    CHILD_CHECK(dds_Publisher_set_name(publisher, "pub-a") == dds_RETCODE_OK);
    CHILD_CHECK(dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0) != nullptr);
    CHILD_CHECK(dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                                 &dds_DATAREADER_QOS_DEFAULT, nullptr, 0) != nullptr);

    // The elements are entity addresses stored as integers, hence the element size of uintptr_t.
    cdr_sequence *publishers = cdr_sequence_create(2, sizeof(uintptr_t));
    cdr_sequence *subscribers = cdr_sequence_create(2, sizeof(uintptr_t));
    cdr_sequence *topics = cdr_sequence_create(2, sizeof(uintptr_t));
    cdr_sequence *types = cdr_sequence_create(2, sizeof(uintptr_t));
    CHILD_CHECK(dds_DomainParticipant_get_contained_entities(p, publishers, subscribers, topics, types) ==
                dds_RETCODE_OK);
    CHILD_CHECK(cdr_sequence_length(publishers) == 2);  // the built-in one and ours
    // No built-in subscriber is listed, unlike with the publishers, so index 0 has to be the one
    // created above.
    CHILD_CHECK(cdr_sequence_length(subscribers) == 1);
    CHILD_CHECK(cdr_sequence_get_uptr(subscribers, 0) == reinterpret_cast<uintptr_t>(subscriber));
    CHILD_CHECK(cdr_sequence_length(types) >= 1);
    bool listed_topic = false;
    // The list is searched rather than indexed, which leaves both its order and its length open.
    for (uint32_t i = 0; i < cdr_sequence_length(topics); ++i)
      listed_topic |= cdr_sequence_get_uptr(topics, i) == reinterpret_cast<uintptr_t>(topic);
    CHILD_CHECK(listed_topic);
    for (cdr_sequence *s : {publishers, subscribers, topics, types}) cdr_sequence_delete(s);
    CHILD_CHECK(dds_DomainParticipant_get_contained_entities(nullptr, nullptr, nullptr, nullptr, nullptr) ==
                dds_RETCODE_ERROR);

    CHILD_CHECK(dds_DomainParticipant_get_contained_publisher_by_name(p, "pub-a") == publisher);
    CHILD_CHECK(dds_DomainParticipant_get_contained_publisher_by_name(p, "none") == nullptr);
    CHILD_CHECK(dds_DomainParticipant_get_contained_typesupport_by_type_name(p, "Small") != nullptr);
    CHILD_CHECK(dds_DomainParticipant_foreach_publishers(p, count_publisher, true));
    CHILD_CHECK(!dds_DomainParticipant_foreach_subscribers(p, stop_at_first, false));

    // The participant still has user entities: deletion is refused until the
    // contained entities are gone.
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_PRECONDITION_NOT_MET);
    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(p) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipant_get_contained_topic_by_name(p, "OpsT") == nullptr);
    CHILD_CHECK(dds_DomainParticipant_get_contained_publisher_by_name(p, "pub-a") == nullptr);
    // With the application's entities already gone, a repeated call still succeeds.
    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(p) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(ParticipantOps, TypeHashIsTheMd5OfTheNormalisedMetastring) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    cdr_meta *meta = nullptr;
    CHILD_CHECK(cdr_create(&meta, kSmallType) >= 1);
    // The expected hash is taken over the text printed from the parsed type, not over kSmallType
    // itself, so differences in spelling that parsing removes do not alter it. strlen leaves the
    // terminating zero out of the digest.
    char *text = cdr_to_string(meta);
    CHILD_CHECK(text != nullptr);
    uint8_t expected[16];
    crypto_md5_ctx md5;
    crypto_md5_init(&md5);
    crypto_md5_update(&md5, text, std::strlen(text));
    crypto_md5_final(expected, &md5);
    std::free(text);
    cdr_free_meta(meta);

    uint8_t hash[16] = {};
    CHILD_CHECK(dds_DomainParticipant_generate_typehash(p, kSmallType, hash));
    CHILD_CHECK(std::memcmp(hash, expected, 16) == 0);
    // An empty string, plain text and a metastring cut off before its closing parenthesis each
    // have to be rejected by the return value; the contents of hash are not checked then.
    for (const char *bad : {"", "not a type", "!a{(type=X"})
      CHILD_CHECK(!dds_DomainParticipant_generate_typehash(p, bad, hash));
    CHILD_CHECK(!dds_DomainParticipant_generate_typehash(nullptr, kSmallType, hash));
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(ParticipantOps, AssertLivelinessWithInfiniteManualLeaseSendsNothing) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    // Both calls below return OK, so the return code cannot tell them apart. Starting from 0, the
    // time stamp shows whether an assertion took place: it stays 0 under the default lease and
    // moves once the lease is 5 seconds.
    p->last_liveliness = 0;
    CHILD_CHECK(dds_DomainParticipant_assert_liveliness(p) == dds_RETCODE_OK);
    CHILD_CHECK(p->last_liveliness == 0);
    p->manual_liveliness = dds_Duration_t{5, 0};
    CHILD_CHECK(dds_DomainParticipant_assert_liveliness(p) == dds_RETCODE_OK);
    CHILD_CHECK(p->last_liveliness != 0);
    CHILD_CHECK(dds_DomainParticipant_assert_liveliness(nullptr) == dds_RETCODE_ERROR);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// What the remote-participant callback saw, handed back to the test thread.
struct RemoteChange {
  std::mutex lock;
  std::condition_variable done;
  bool called = false;
  uint8_t key[12] = {};
  void *handle = nullptr;
  // While this is still null, the callback passes over every non-null handle.
  const void *expected = nullptr;
};
// The callback is given no pointer of the test's own, so it finds the record through this global,
// which must be set before a participant that can call it exists.
RemoteChange *g_change = nullptr;

void on_remote_participant(dds_DomainParticipant *, void *data, void *handle) {
  // The lock comes before the comparison because the test thread writes the expected handle while
  // callbacks may already be running.
  std::lock_guard<std::mutex> guard(g_change->lock);
  // The participant also discovers itself; only the test's record counts.
  if (handle != g_change->expected) return;
  std::memcpy(g_change->key, static_cast<dds_ParticipantBuiltinTopicData *>(data)->key, 12);
  g_change->handle = handle;
  g_change->called = true;
  g_change->done.notify_all();
}

TEST(ParticipantOps, RemoteParticipantChangeReachesTheInstalledCallback) {
  EXPECT_CHILD_OK(run_in_netns([] {
    RemoteChange change;
    g_change = &change;
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    // The callback has to be present at creation, so the properties are written out here together
    // with the loopback address.
    dds_StringProperty props[3] = {
        {"rtps.interface.ip", "127.0.0.1"},
        {PARTICIPANT_PROP_ON_REMOTE_PARTICIPANT_CHANGED, reinterpret_cast<const char *>(&on_remote_participant)},
        {nullptr, nullptr}};
    dds_DomainParticipant *p = dds_DomainParticipantFactory_create_participant_w_props(
        factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    DomainParticipantProxy remote{};
    std::memset(remote.guid_prefix, 0x5a, 12);
    {
      std::lock_guard<std::mutex> guard(change.lock);
      change.expected = &remote;
    }
    // The same address is passed as the proxy and as the handle, so the callback can recognise
    // this change by its handle.
    CHILD_CHECK(DomainParticipant_invoke_remote_participant_changed(p, &remote, &remote));
    {
      std::unique_lock<std::mutex> guard(change.lock);
      // The flag is tested before sleeping, so a callback that finished earlier is not missed. It
      // is set in the same locked section as the key and handle, which are therefore complete once
      // the wait ends.
      change.done.wait(guard, [&] { return change.called; });
    }
    CHILD_CHECK(std::memcmp(change.key, remote.guid_prefix, 12) == 0 && change.handle == &remote);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    // Cleared only after deletion and shutdown, because a callback arriving before then still
    // reads through the pointer.
    g_change = nullptr;
    return 0;
  }));
}

// The QoS dump names the participant's two policies; the user data as hex.
TEST(ParticipantOps, QosDumpIsItsTwoPoliciesAsJson) {
  dds_DomainParticipantQos qos{};
  qos.entity_factory.autoenable_created_entities = 0;
  // The escape \xab ends at Z, which is no hex digit, so the three bytes are 01, ab and 5a and the
  // dump reads "01ab5a".
  std::memcpy(qos.user_data.value, "\x01\xabZ", 3);
  qos.user_data.size = 3;
  char *text = dds_DomainParticipantQos_dump_as_string(&qos);
  ASSERT_NE(text, nullptr);
  // Comparing parsed values keeps the dump's spacing out of the test. The text is freed before the
  // comparison, so the parsed value must hold its own data.
  const korvo::json::Value dump = korvo::json::Value::parse(text);
  dds_free(text);
  EXPECT_EQ(dump, korvo::json::Value::parse(
                      R"({"entity_factory.autoenable_created_entities": false, "user_data": "01ab5a"})"));
  // The participant's own dump embeds the same record.
  EXPECT_EQ(DomainParticipantQos_dump(&qos), dump);
  EXPECT_EQ(dds_DomainParticipantQos_dump_as_string(nullptr), nullptr);
  dds_DomainParticipantQos_dump(nullptr);  // prints nothing, does not crash
}

// The size check pins the constant's type as well as its value: a plain 4-byte int 0 would pass
// the first line and fail the second.
TEST(ParticipantOps, HandleNilAndLengthUnlimited) {
  EXPECT_EQ(dds_HANDLE_NIL, 0);
  EXPECT_EQ(sizeof dds_HANDLE_NIL, 8u);
  EXPECT_EQ(dds_LENGTH_UNLIMITED, -1);
}

}  // namespace
}  // namespace korvo::test
