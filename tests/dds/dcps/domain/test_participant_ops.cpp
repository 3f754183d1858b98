// The participant's remaining public operations: its serialized SPDP data
// (checked by tshark's RTPS dissector when it is installed), the ignore calls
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

#include "participant.h"
#include "participant_test_support.h"

namespace korvo::test {
namespace {

constexpr const char *kSmallType = "!a{(type=Small,member=1)i(name=v)";

uint16_t be16(const uint8_t *p) {
  return uint16_t(p[0] << 8 | p[1]);
}

void put_be16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put_le16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void put_le32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// One SPDP DATA message around `payload` (encapsulation header included), in
// a raw-IPv4 pcap record to the discovery port, written to `path`.
bool write_spdp_pcap(const char *path, const uint8_t prefix[12], const uint8_t *payload, uint32_t length) {
  std::vector<uint8_t> rtps = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11};
  rtps.insert(rtps.end(), prefix, prefix + 12);
  rtps.push_back(0x15);  // DATA, little-endian, with data
  rtps.push_back(0x05);
  put_le16(rtps, uint16_t(20 + length));
  put_le16(rtps, 0);   // extra flags
  put_le16(rtps, 16);  // octets to inline QoS
  for (uint8_t b : {0x00, 0x01, 0x00, 0xc7, 0x00, 0x01, 0x00, 0xc2}) rtps.push_back(b);
  put_le32(rtps, 0);  // sequence number 1
  put_le32(rtps, 1);
  rtps.insert(rtps.end(), payload, payload + length);

  std::vector<uint8_t> ip;
  const uint16_t total = uint16_t(20 + 8 + rtps.size());
  for (uint8_t b : {0x45, 0x00}) ip.push_back(b);
  put_be16(ip, total);
  for (uint8_t b : {0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 127, 0, 0, 1, 239, 255, 0, 1}) ip.push_back(b);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += be16(&ip[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  put_be16(ip, 7400);
  put_be16(ip, 7400);
  put_be16(ip, uint16_t(8 + rtps.size()));
  put_be16(ip, 0);
  ip.insert(ip.end(), rtps.begin(), rtps.end());

  std::vector<uint8_t> file;
  put_le32(file, 0xa1b2c3d4);
  put_le16(file, 2);
  put_le16(file, 4);
  put_le32(file, 0);
  put_le32(file, 0);
  put_le32(file, 65535);
  put_le32(file, 101);  // raw IP
  put_le32(file, 1);
  put_le32(file, 0);
  put_le32(file, uint32_t(ip.size()));
  put_le32(file, uint32_t(ip.size()));
  file.insert(file.end(), ip.begin(), ip.end());
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
}

std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

dds_InstanceHandle_t handle_of(const void *p) {
  return dds_InstanceHandle_t(reinterpret_cast<uintptr_t>(p));
}

TEST(ParticipantOps, SerializedPdpIsABigEndianParameterListThatTsharkDecodes) {
  char path[] = "/tmp/korvo_pdp_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_CHILD_OK(run_in_netns([&] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    dds_DomainParticipantQos qos{};
    CHILD_CHECK(dds_DomainParticipant_get_qos(p, &qos) == dds_RETCODE_OK);
    std::memcpy(qos.user_data.value, "hello", 5);
    qos.user_data.size = 5;
    CHILD_CHECK(dds_DomainParticipant_set_qos(p, &qos) == dds_RETCODE_OK);
    dds_DomainParticipantQos_finalize(&qos);

    uint8_t buffer[4096];
    const uint32_t length = DomainParticipant_get_serialized_pdp_be(p, nullptr, buffer, sizeof buffer);
    CHILD_CHECK(length > 8 && length % 4 == 0);
    const uint8_t header[4] = {0x00, 0x02, 0x00, 0x00};
    CHILD_CHECK(std::memcmp(buffer, header, 4) == 0);
    const uint8_t *list = buffer + 4;
    // Walk the list: protocol version, vendor id first, the sentinel last.
    std::vector<uint16_t> pids;
    for (uint32_t at = 0; at + 4 <= length;) {
      pids.push_back(be16(list + at));
      at += 4 + be16(list + at + 2);
      if (pids.back() == 0x0001) CHILD_CHECK(at == length);
    }
    CHILD_CHECK(pids.size() >= 8);
    CHILD_CHECK(pids[0] == 0x0015 && pids[1] == 0x0016 && pids.back() == 0x0001);
    CHILD_CHECK(be16(list + 4) == 0x0203 && be16(list + 12) == 0x0111);
    for (uint16_t pid : {0x0033, 0x0032, 0x0048, 0x0031, 0x0002, 0x0050, 0x0058, 0x002c})
      CHILD_CHECK(std::find(pids.begin(), pids.end(), pid) != pids.end());

    // Too small by one byte: nothing; exactly enough: the same list.
    uint8_t exact[4096];
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(p, nullptr, exact, length + 3) == 0);
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(p, nullptr, exact, length + 4) == length);
    CHILD_CHECK(std::memcmp(exact, buffer, length + 4) == 0);
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(nullptr, nullptr, exact, sizeof exact) == 0);

    CHILD_CHECK(write_spdp_pcap(path, p->rtps.guid_prefix, buffer, length + 4));
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    std::remove(path);
    GTEST_SKIP() << "tshark is not installed";
  }
  const std::string decoded = run(std::string("tshark -n -r ") + path + " -V 2>&1");
  std::remove(path);
  EXPECT_NE(decoded.find("PID_PROTOCOL_VERSION"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("PID_SENTINEL"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("PID_DEFAULT_UNICAST_LOCATOR"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("PID_USER_DATA"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("[Expert Info (Error"), std::string::npos) << decoded;
}

TEST(ParticipantOps, IgnoreLooksHandlesUpAndDiscoveredParticipantsSkipIgnored) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    // Handles naming nothing of this participant are refused, not followed.
    for (dds_InstanceHandle_t bogus :
         {dds_InstanceHandle_t(0), dds_InstanceHandle_t(0x10), dds_InstanceHandle_t(0xdeadbeefcafe), handle_of(p)}) {
      CHILD_CHECK(dds_DomainParticipant_ignore_participant(p, bogus) == dds_RETCODE_BAD_PARAMETER);
      CHILD_CHECK(dds_DomainParticipant_ignore_publication(p, bogus) == dds_RETCODE_BAD_PARAMETER);
      CHILD_CHECK(dds_DomainParticipant_ignore_subscription(p, bogus) == dds_RETCODE_BAD_PARAMETER);
    }
    CHILD_CHECK(dds_DomainParticipant_ignore_topic(p, 1) == dds_RETCODE_ERROR);
    CHILD_CHECK(dds_DomainParticipant_ignore_participant(nullptr, 1) == dds_RETCODE_ERROR);

    DomainParticipantProxy first{};
    DomainParticipantProxy second{};
    std::memset(first.guid_prefix, 0x11, 12);
    std::memset(second.guid_prefix, 0x22, 12);
    EntityRef_init(&first.ref, &first, nullptr);
    EntityRef_init(&second.ref, &second, nullptr);
    CHILD_CHECK(DomainParticipant_add_participant_proxy(p, &first));
    CHILD_CHECK(DomainParticipant_add_participant_proxy(p, &second));
    CHILD_CHECK(dds_DomainParticipant_ignore_participant(p, handle_of(&first)) == dds_RETCODE_OK);
    CHILD_CHECK(dds_DomainParticipant_ignore_participant(p, handle_of(&first)) == dds_RETCODE_ERROR);

    dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participants(p, handles) == dds_RETCODE_OK);
    CHILD_CHECK(dds_InstanceHandleSeq_length(handles) == 1);
    CHILD_CHECK(dds_InstanceHandleSeq_get(handles, 0) == handle_of(&second));
    dds_InstanceHandleSeq_delete(handles);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participants(p, nullptr) == dds_RETCODE_ERROR);

    dds_ParticipantBuiltinTopicData data{};
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participant_data(p, &data, handle_of(&second)) == dds_RETCODE_OK);
    CHILD_CHECK(std::memcmp(data.key, second.guid_prefix, 12) == 0 && data.user_data.size == 0);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_participant_data(p, &data, 0xdeadbeef) ==
                dds_RETCODE_PRECONDITION_NOT_MET);
    dds_InstanceHandleSeq *topics = dds_InstanceHandleSeq_create(1);
    CHILD_CHECK(dds_DomainParticipant_get_discovered_topics(p, topics) == dds_RETCODE_ERROR);
    dds_InstanceHandleSeq_delete(topics);

    CHILD_CHECK(DomainParticipant_remove_participant_proxy(p, first.guid_prefix));
    CHILD_CHECK(DomainParticipant_remove_participant_proxy(p, second.guid_prefix));
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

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
    dds_TypeSupport_delete(type);
    dds_Topic *topic = dds_DomainParticipant_create_topic(p, "OpsT", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Topic *unused = dds_DomainParticipant_create_topic(p, "OpsU", "Small", &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    dds_Publisher *publisher = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    dds_Subscriber *subscriber = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr && unused != nullptr && publisher != nullptr && subscriber != nullptr);
    CHILD_CHECK(dds_Publisher_set_name(publisher, "pub-a") == dds_RETCODE_OK);
    CHILD_CHECK(dds_Publisher_create_datawriter(publisher, topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0) != nullptr);
    CHILD_CHECK(dds_Subscriber_create_datareader(subscriber, reinterpret_cast<dds_TopicDescription *>(topic),
                                                 &dds_DATAREADER_QOS_DEFAULT, nullptr, 0) != nullptr);

    cdr_sequence *publishers = cdr_sequence_create(2, sizeof(uintptr_t));
    cdr_sequence *subscribers = cdr_sequence_create(2, sizeof(uintptr_t));
    cdr_sequence *topics = cdr_sequence_create(2, sizeof(uintptr_t));
    cdr_sequence *types = cdr_sequence_create(2, sizeof(uintptr_t));
    CHILD_CHECK(dds_DomainParticipant_get_contained_entities(p, publishers, subscribers, topics, types) ==
                dds_RETCODE_OK);
    CHILD_CHECK(cdr_sequence_length(publishers) == 2);  // the built-in one and ours
    CHILD_CHECK(cdr_sequence_length(subscribers) == 1);
    CHILD_CHECK(cdr_sequence_get_uptr(subscribers, 0) == reinterpret_cast<uintptr_t>(subscriber));
    CHILD_CHECK(cdr_sequence_length(types) >= 1);
    bool listed_topic = false;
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
};
RemoteChange *g_change = nullptr;

void on_remote_participant(dds_DomainParticipant *, void *data, void *handle) {
  std::lock_guard<std::mutex> guard(g_change->lock);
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
    dds_StringProperty props[3] = {
        {"rtps.interface.ip", "127.0.0.1"},
        {PARTICIPANT_PROP_ON_REMOTE_PARTICIPANT_CHANGED, reinterpret_cast<const char *>(&on_remote_participant)},
        {nullptr, nullptr}};
    dds_DomainParticipant *p = dds_DomainParticipantFactory_create_participant_w_props(
        factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    CHILD_CHECK(p != nullptr && dds_DomainParticipant_enable(p) == dds_RETCODE_OK);
    DomainParticipantProxy remote{};
    std::memset(remote.guid_prefix, 0x5a, 12);
    CHILD_CHECK(DomainParticipant_invoke_remote_participant_changed(p, &remote, &remote));
    {
      std::unique_lock<std::mutex> guard(change.lock);
      change.done.wait(guard, [&] { return change.called; });
    }
    CHILD_CHECK(std::memcmp(change.key, remote.guid_prefix, 12) == 0 && change.handle == &remote);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    g_change = nullptr;
    return 0;
  }));
}

TEST(ParticipantOps, HandleNilAndLengthUnlimited) {
  EXPECT_EQ(dds_HANDLE_NIL, 0);
  EXPECT_EQ(sizeof dds_HANDLE_NIL, 8u);
  EXPECT_EQ(dds_LENGTH_UNLIMITED, -1);
}

}  // namespace
}  // namespace korvo::test
