// Forged plain SEDP against a participant that learned a protected endpoint
// through secure discovery. Two participants of one process run the keyed
// test plug-in with the same secret, authenticate each other and match a
// reader whose discovery the plug-in protects; a third party then sends
// hand-made, unprotected SEDP datagrams with the peer's GUID prefix to the
// victim's metatraffic socket on loopback. None of them may create, change or
// delete the protected record, while the peer's ordinary plain announcements
// still count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/typesupport.h>

#include "dds/dcps/domain/participant_test_support.h"
#include "dds/secure_test_plugin.h"
#include "datareader.h"
#include "eventually.h"
#include "participant.h"
#include "remote_participant.h"
#include "secured_start.h"
#include "str_cat.h"

namespace korvo::test {
namespace {

constexpr const char *kSecret = "quillet forgery secret";
constexpr const char *kSealed = "Sealed";
constexpr SecuredTopicSpec kTopic{6,
                                  {0x01, 0x0f, 0x5e, 0xd0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                                  "!a{(type=Pair,member=2)i(name=id,key)i(name=v)",
                                  "Pair",
                                  kSealed};

const std::string kConfig = cat(loopback_config("error"), kSecurityOn,
                                // No lease runs out during the test: a participant seen to leave left
                                // through its deletion notice.
                                "LEASE_DURATION: {sec: 3600, nanosec: 0}\n",
                                builtin_endpoint_set({kPlainBuiltins, kHandshakeBuiltins, kSecureSedpBuiltins,
                                                      kKeyExchangeBuiltins, kSecureSpdpBuiltins}));

// A participant of the test, with the GUID prefix it was given.
struct Side : SecuredSide {
  uint8_t prefix[12] = {};

  bool open(dds_DomainParticipantFactory *factory, TestPluginState *plugin, uint8_t id) {
    if (!SecuredSide::open(factory, plugin, kTopic, id, id)) return false;
    std::memcpy(prefix, participant->rtps.guid_prefix, 12);
    return true;
  }
};

// ---- A hand-made RTPS message -------------------------------------------------

void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
  put16(out, uint16_t(v));
  put16(out, uint16_t(v >> 16));
}

void put_id(std::vector<uint8_t> &out, uint32_t id) {  // entity ids go big-endian
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(id >> shift));
}

void parameter(std::vector<uint8_t> &out, uint16_t pid, const std::vector<uint8_t> &value) {
  put16(out, pid);
  put16(out, uint16_t((value.size() + 3) & ~size_t(3)));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// Sized at once, as the header below.
std::vector<uint8_t> cdr_string(const std::string &text) {
  const auto length = uint32_t(text.size() + 1);
  std::vector<uint8_t> v(4 + size_t(length), 0);
  for (int i = 0; i < 4; ++i) v[size_t(i)] = uint8_t(length >> (8 * i));
  std::memcpy(v.data() + 4, text.data(), text.size());
  return v;
}

std::vector<uint8_t> guid_bytes(const uint8_t prefix[12], uint32_t entity_id) {
  std::vector<uint8_t> v(prefix, prefix + 12);
  put_id(v, entity_id);
  return v;
}

// What one forged DATA(r) says.
struct Forged {
  uint32_t writer_id = 0x000004c2;  // plain SEDP subscriptions writer
  uint32_t reader_id = 0x000004c7;  // plain SEDP subscriptions reader
  uint32_t sequence = 1;
  uint32_t entity_id = 0;
  std::string topic = kSealed;
  std::string type = "Pair";
  bool disposal = false;
  uint32_t endpoint_attributes = 0;  // PID_ENDPOINT_SECURITY_INFO when not 0
};

std::vector<uint8_t> datagram(const uint8_t prefix[12], const Forged &f) {
  // The header sized at once (g++ 12 at -O3 sees a false overflow otherwise).
  const uint8_t header[8] = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11};
  std::vector<uint8_t> m(sizeof header + 12);
  std::memcpy(m.data(), header, sizeof header);
  std::memcpy(m.data() + sizeof header, prefix, 12);
  std::vector<uint8_t> body;
  put16(body, 0);   // extra flags
  put16(body, 16);  // octets to inline QoS
  put_id(body, f.reader_id);
  put_id(body, f.writer_id);
  put32(body, 0);
  put32(body, f.sequence);
  uint8_t flags = 0x01;  // little-endian
  if (f.disposal) {
    flags |= 0x02;  // inline QoS: key hash, status info disposed|unregistered, sentinel
    parameter(body, 0x0070, guid_bytes(prefix, f.entity_id));
    parameter(body, 0x0071, {0, 0, 0, 3});
    put16(body, 0x0001);
    put16(body, 0);
  } else {
    flags |= 0x04;  // serialized payload: PL_CDR_LE
    body.insert(body.end(), {0x00, 0x03, 0x00, 0x00});
    parameter(body, 0x005a, guid_bytes(prefix, f.entity_id));
    parameter(body, 0x0005, cdr_string(f.topic));
    parameter(body, 0x0007, cdr_string(f.type));
    if (f.endpoint_attributes != 0) {
      std::vector<uint8_t> words;
      put32(words, f.endpoint_attributes);
      put32(words, 0);
      parameter(body, 0x1004, words);
    }
    put16(body, 0x0001);
    put16(body, 0);
  }
  m.push_back(0x15);  // DATA
  m.push_back(flags);
  put16(m, uint16_t(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bool send_to(int fd, uint16_t port, const std::vector<uint8_t> &bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
         ssize_t(bytes.size());
}

// The victim's record of one of the peer's readers: its topic name, or
// empty when there is none.
std::string reader_record_topic(dds_DomainParticipant *victim, const uint8_t peer[12], uint32_t entity_id,
                                bool *secured = nullptr) {
  DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(victim, peer);
  if (record == nullptr) return {};
  std::string topic;
  if (DataReaderInfo *info = DomainParticipantProxy_get_datareader_info(record, entity_id)) {
    pthread_mutex_lock(&info->lock);
    topic = info->topic_name;
    if (secured != nullptr) *secured = info->discovery_secured != 0;
    pthread_mutex_unlock(&info->lock);
    EntityRef_release(&info->ref);
  }
  EntityRef_release(&record->ref);
  return topic;
}

int forgery_body() {
  dds_DomainParticipantFactory *factory = start_with_config(kConfig);
  TestPluginState *plugin = loaded_plugin();
  CHILD_CHECK(factory != nullptr && plugin != nullptr);
  plugin->secret = kSecret;
  plugin->secure_discovery_topic = kSealed;
  Side victim;
  Side peer;
  CHILD_CHECK(victim.open(factory, plugin, 1));
  CHILD_CHECK(peer.open(factory, plugin, 2));

  dds_Publisher *pub =
      dds_DomainParticipant_create_publisher(victim.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(pub != nullptr);
  dds_DataWriter *writer = dds_Publisher_create_datawriter(pub, victim.topic, &dds_DATAWRITER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(writer != nullptr);
  dds_Subscriber *sub =
      dds_DomainParticipant_create_subscriber(peer.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(sub != nullptr);
  dds_DataReader *reader = dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(peer.topic),
                                                            &dds_DATAREADER_QOS_DEFAULT, nullptr, 0);
  CHILD_CHECK(reader != nullptr);
  const uint32_t protected_id = reader->entity_id;

  // The handshake ran and the reader was announced through secure SEDP only.
  auto matched = [&] {
    dds_PublicationMatchedStatus s{};
    dds_DataWriter_get_publication_matched_status(writer, &s);
    return s;
  };
  CHILD_CHECK(eventually([&] { return matched().current_count == 1; }));
  bool secured = false;
  CHILD_CHECK(reader_record_topic(victim.participant, peer.prefix, protected_id, &secured) == kSealed);
  CHILD_CHECK(secured);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  CHILD_CHECK(fd >= 0);
  const uint16_t port = victim.participant->rtps.io.params.meta_port;
  // Each row: a forged sample and the entity id it names. The peer's plain
  // subscriptions writer has sent nothing, so sequence numbers from 1 on are
  // the next ones the victim's plain reader expects and none is held back.
  const uint32_t claimed_id = 0x00abcd07;
  struct Row {
    const char *what;
    Forged sample;
  } rows[] = {
      {"change through the plain reader", {.sequence = 1, .entity_id = protected_id, .topic = "Hijacked"}},
      {"change with reader id 0", {.reader_id = 0, .sequence = 2, .entity_id = protected_id, .topic = "Hijacked"}},
      {"plain disposal", {.sequence = 3, .entity_id = protected_id, .disposal = true}},
      {"plain disposal with reader id 0", {.reader_id = 0, .sequence = 4, .entity_id = protected_id, .disposal = true}},
      {"new endpoint claiming protection",
       {.sequence = 5, .entity_id = claimed_id, .endpoint_attributes = 0x80000004u}},
      // Unprotected bytes in the secure writer's name, with the sequence
      // numbers its next real samples will carry: dropped before any reader
      // state, so the real ones still arrive (the deletion below).
      {"unprotected change on the secure ids",
       {.writer_id = 0xff0004c2,
        .reader_id = 0xff0004c7,
        .sequence = 2,
        .entity_id = protected_id,
        .topic = "Hijacked"}},
      {"unprotected disposal on the secure ids",
       {.writer_id = 0xff0004c2, .reader_id = 0xff0004c7, .sequence = 3, .entity_id = protected_id, .disposal = true}},
  };
  // A last plain announcement of an ordinary endpoint follows the rows: the
  // plain reader takes it in order after them, so once its record exists the
  // rows have been handled. Plain discovery of unprotected endpoints keeps
  // working.
  const uint32_t marker_id = 0x00abce07;
  const Forged marker{.sequence = 6, .entity_id = marker_id, .topic = "Open"};
  bool sent = true;
  bool marker_seen = false;
  const std::string forged_log = log_file_of([&] {
    for (const Row &row : rows) sent = sent && send_to(fd, port, datagram(peer.prefix, row.sample));
    sent = sent && send_to(fd, port, datagram(peer.prefix, marker));
    marker_seen =
        sent && eventually([&] { return reader_record_topic(victim.participant, peer.prefix, marker_id) == "Open"; });
  });
  close(fd);
  CHILD_CHECK(sent);
  CHILD_CHECK(marker_seen);
  // Every row reached an SEDP handler and was refused there.
  CHILD_CHECK(forged_log.find("DataReader Ignore SEDP(r): ") != std::string::npos);
  CHILD_CHECK(forged_log.find("DataReader Ignore SEDP(r[UD]): ") != std::string::npos);
  CHILD_CHECK(reader_record_topic(victim.participant, peer.prefix, protected_id, &secured) == kSealed);
  CHILD_CHECK(secured);
  CHILD_CHECK(reader_record_topic(victim.participant, peer.prefix, claimed_id).empty());
  const dds_PublicationMatchedStatus after = matched();
  CHILD_CHECK(after.current_count == 1 && after.total_count == 1);

  // The secure road: the peer's protected reader leaving, then the peer
  // itself, is seen through the secure deletion notices (the plain SPDP
  // disposal of an authenticated participant is not trusted).
  bool peer_known = true;
  const std::string log = log_file_of([&] {
    if (dds_Subscriber_delete_datareader(sub, reader) != dds_RETCODE_OK) return;
    if (!eventually([&] { return matched().current_count == 0; })) return;
    if (!eventually([&] { return reader_record_topic(victim.participant, peer.prefix, protected_id).empty(); })) return;
    dds_DomainParticipant_delete_contained_entities(peer.participant);
    if (dds_DomainParticipantFactory_delete_participant(factory, peer.participant) != dds_RETCODE_OK) return;
    peer_known = !eventually([&] {
      DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(victim.participant, peer.prefix);
      if (record != nullptr) EntityRef_release(&record->ref);
      return record == nullptr;
    });
  });
  CHILD_CHECK(matched().current_count == 0);
  CHILD_CHECK(reader_record_topic(victim.participant, peer.prefix, protected_id).empty());
  CHILD_CHECK(!peer_known);
  CHILD_CHECK(log.find("DataReader Recv SEDP(r[UD])\tff0004c7") != std::string::npos);
  CHILD_CHECK(log.find("DataReader Ignore SPDP([UD])") != std::string::npos);
  CHILD_CHECK(log.find("DataReader Recv Secure SPDP(p[UD])") != std::string::npos);

  dds_DomainParticipant_delete_contained_entities(victim.participant);
  CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, victim.participant) == dds_RETCODE_OK);
  dds_TypeSupport_delete(peer.type);
  dds_TypeSupport_delete(victim.type);
  dds_DomainParticipantFactory_shutdown();
  return 0;
}

TEST(SecureSedpForgery, PlainSamplesCannotTouchAProtectedRecord) {
  const int rc = run_in_netns(forgery_body);
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace korvo::test
