// The participant's DATA(p) as built for the wire and for the security
// plug-in, the announce-interval limit, and how the parameter decoders read
// the two forms other vendors send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>
#include <korvodds/yconfig.h>

#include "config.h"
#include "data.h"
#include "participant.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "rtps_message_bytes.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "spdp.h"

using namespace korvo::test;

namespace {

using Bytes = std::vector<uint8_t>;

// The PIDs of a parameter list, in order, with each value.
struct Walked {
  std::vector<uint16_t> pids;
  std::vector<Bytes> values;
};

Walked walk(const uint8_t *list, size_t size, bool le) {
  Walked w;
  for (size_t at = 0; at + 4 <= size;) {
    const uint16_t pid = korvo::wire::load16(list + at, le);
    const uint16_t length = korvo::wire::load16(list + at + 2, le);
    w.pids.push_back(pid);
    w.values.emplace_back(list + at + 4, list + at + 4 + length);
    at += 4 + length;
    if (pid == PID_SENTINEL) break;
  }
  return w;
}

Walked walk_payload(Data *d) {
  const auto *p = static_cast<const uint8_t *>(Data_get_serialized_data(d));
  return walk(p + 4, Data_get_serialized_size(d) - 4, true);
}

Bytes value_of(const Walked &w, uint16_t pid) {
  for (size_t i = 0; i < w.pids.size(); ++i)
    if (w.pids[i] == pid) return w.values[i];
  return {};
}

RtpsWriter *spdp_writer(dds_DomainParticipant *p) {
  return DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PARTICIPANT_WRITER);
}

// A DATA record from vendor `vendor` whose payload is `payload` (PL_CDR_LE
// header included).
Data *received(const uint8_t vendor[2], const Bytes &payload) {
  Data *d = Data_alloc();
  d->kind = RTPS_KIND_DATA;
  std::memcpy(d->vendor_id, vendor, 2);
  std::memcpy(Data_alloc_serialized(d, payload.size()), payload.data(), payload.size());
  return d;
}

constexpr uint8_t OWN_VENDOR[2] = {0x01, 0x11};
constexpr uint8_t OTHER_VENDOR[2] = {0x01, 0x0f};

}  // namespace

TEST(SpdpData, MinimalParticipantAnnouncesThePartsInOrder) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr && spdp_writer(p) != nullptr);
    Data *d = BuiltinParticipantWriter_create_spdp_data(spdp_writer(p), nullptr);
    CHILD_CHECK(d != nullptr);
    CHILD_CHECK(d->kind == RTPS_KIND_DATA && d->writer_id == 0x000100c2u && d->reader_id == 0x000100c7u);
    CHILD_CHECK(std::memcmp(d->source_prefix, p->rtps.guid_prefix, 12) == 0);
    // The first announcement is number 1: 0 is no valid sequence number.
    CHILD_CHECK(d->sample.sequence_number == 1);
    // Inline QoS: the key hash (prefix + 00 00 01 c1) and the sentinel.
    // Written in place: growing the vector draws a false -Warray-bounds from g++ 12.
    Bytes inline_qos = {0x70, 0x00, 0x10, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,    0x00, 0x00, 0x01, 0xc1, 0x01, 0x00, 0x00, 0x00};
    std::memcpy(inline_qos.data() + 4, p->rtps.guid_prefix, 12);
    CHILD_CHECK(d->sample.inline_qos_length == inline_qos.size());
    CHILD_CHECK(std::memcmp(d->sample.inline_qos->memory, inline_qos.data(), inline_qos.size()) == 0);
    const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(d));
    CHILD_CHECK(payload[0] == 0x00 && payload[1] == 0x03 && payload[2] == 0 && payload[3] == 0);
    const Walked w = walk_payload(d);
    CHILD_CHECK((w.pids == std::vector<uint16_t>{0x0015, 0x0016, 0x0033, 0x0032, 0x0048, 0x0031, 0x0002, 0x0050, 0x0058,
                                                 0x8000, 0x0001}));
    CHILD_CHECK((value_of(w, 0x0015) == Bytes{0x02, 0x03, 0x00, 0x00}));
    CHILD_CHECK((value_of(w, 0x0016) == Bytes{0x01, 0x11, 0x00, 0x00}));
    CHILD_CHECK((value_of(w, 0x0002) == Bytes{10, 0, 0, 0, 0, 0, 0, 0}));  // 10 s, 0 ns
    CHILD_CHECK((value_of(w, 0x8000) == Bytes{0x03, 0x02, 0x00, 0x00}));
    CHILD_CHECK(value_of(w, 0x0032).size() == 24 && value_of(w, 0x0032)[0] == 1);  // UDPv4
    Data_free(d);

    // A solicited peer comes after the participant's GUID; user data after
    // the endpoint set, and the QoS change counts the sequence on.
    const uint8_t peer[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    dds_DomainParticipantQos qos{};
    CHILD_CHECK(dds_DomainParticipant_get_qos(p, &qos) == dds_RETCODE_OK);
    std::memcpy(qos.user_data.value, "hello", 5);
    qos.user_data.size = 5;
    CHILD_CHECK(dds_DomainParticipant_set_qos(p, &qos) == dds_RETCODE_OK);
    dds_DomainParticipantQos_finalize(&qos);
    d = BuiltinParticipantWriter_create_spdp_data(spdp_writer(p), peer);
    CHILD_CHECK(d != nullptr && d->sample.sequence_number == 2);
    const Walked s = walk_payload(d);
    CHILD_CHECK((s.pids == std::vector<uint16_t>{0x0015, 0x0016, 0x0033, 0x0032, 0x0048, 0x0031, 0x0002, 0x0050, 0x8008,
                                                 0x0058, 0x002c, 0x8000, 0x0001}));
    CHILD_CHECK((value_of(s, 0x002c) == Bytes{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
    Bytes solicited = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0xc1};
    std::memcpy(solicited.data(), peer, 12);
    CHILD_CHECK(value_of(s, 0x8008) == solicited);

    // The big-endian form the security plug-in is shown comes from the same
    // builder: the same parameters in the same order.
    uint8_t buffer[4096];
    const uint32_t length = DomainParticipant_get_serialized_pdp_be(p, nullptr, buffer, sizeof buffer);
    CHILD_CHECK(length > 0 && buffer[0] == 0x00 && buffer[1] == 0x02);
    const Walked be = walk(buffer + 4, length, false);
    CHILD_CHECK((be.pids == std::vector<uint16_t>{0x0015, 0x0016, 0x0033, 0x0032, 0x0048, 0x0031, 0x0002, 0x0050,
                                                  0x0058, 0x002c, 0x8000, 0x0001}));
    CHILD_CHECK((value_of(be, 0x0002) == Bytes{0, 0, 0, 10, 0, 0, 0, 0}));
    // Too small by one byte: nothing; exactly enough: the same list.
    uint8_t exact[4096];
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(p, nullptr, exact, length + 3) == 0);
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(p, nullptr, exact, length + 4) == length);
    CHILD_CHECK(std::memcmp(exact, buffer, length + 4) == 0);
    Data_free(d);

    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// A participant bound to an IPv6 address announces IPv6 locators (kind 2)
// carrying that address, never IPv4 ones.
TEST(SpdpData, Ipv6ParticipantAnnouncesIpv6Locators) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    const dds_StringProperty props[] = {{"rtps.interface.ip", "::1"}, {nullptr, nullptr}};
    dds_DomainParticipant *p = dds_DomainParticipantFactory_create_participant_w_props(
        factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, nullptr, 0, props);
    if (p == nullptr) return 77;  // no IPv6 loopback here
    CHILD_CHECK(spdp_writer(p) != nullptr);
    Data *d = BuiltinParticipantWriter_create_spdp_data(spdp_writer(p), nullptr);
    CHILD_CHECK(d != nullptr);
    const Walked w = walk_payload(d);
    Bytes loopback(16, 0);
    loopback[15] = 1;
    // Metatraffic and default unicast: kind 2, then the port, then ::1.
    for (uint16_t pid : {uint16_t{0x0032}, uint16_t{0x0031}}) {
      const Bytes v = value_of(w, pid);
      CHILD_CHECK(v.size() == 24);
      CHILD_CHECK((Bytes(v.begin(), v.begin() + 4) == Bytes{2, 0, 0, 0}));
      CHILD_CHECK(Bytes(v.begin() + 8, v.end()) == loopback);
    }
    // The multicast locators are IPv6 ones too.
    for (uint16_t pid : {uint16_t{0x0033}, uint16_t{0x0048}}) {
      const Bytes v = value_of(w, pid);
      if (v.empty()) continue;
      CHILD_CHECK(v.size() == 24 && v[0] == 2);
    }
    Data_free(d);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(SpdpData, AnnounceIntervalLeavesRoomInTheLease) {
  struct Case {
    const char *yaml;
    uint64_t interval;
  } cases[] = {
      {"LEASE_DURATION: {sec: 6, nanosec: 0}\nPARTICIPANT_ANNOUNCE_INTERVAL: {sec: 5, nanosec: 0}\n", 4800000000ull},
      {"LEASE_DURATION: {sec: 12, nanosec: 0}\nPARTICIPANT_ANNOUNCE_INTERVAL: {sec: 11, nanosec: 0}\n", 10000000000ull},
      {"LEASE_DURATION: {sec: 12, nanosec: 0}\nPARTICIPANT_ANNOUNCE_INTERVAL: {sec: 3, nanosec: 0}\n", 3000000000ull},
  };
  char path[] = "/tmp/korvo-spdp-config-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case &c : cases) {
    std::ofstream(path) << c.yaml;
    auto *config = static_cast<Config *>(std::calloc(1, sizeof(Config)));
    config_set_defaults(config);
    EXPECT_TRUE(config_load(config, path));
    EXPECT_EQ(config->participant_announce_interval, c.interval) << c.yaml;
    yconfig_destroy(config->tree);
    config->tree = nullptr;
    config_destroy(config);
    std::free(config);
  }
  std::remove(path);
}

TEST(SpdpDecode, LeaseDurationAsTheSenderWroteIt) {
  struct Case {
    const char *name;
    const uint8_t *vendor;
    Bytes lease;  // the 8 value bytes, little-endian
    dds_Duration_t expected;
  } cases[] = {
      // Another vendor: seconds, then a fraction of 2^-32 s (0x80000000 = 1/2).
      {"other vendor 12.5 s", OTHER_VENDOR, {0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, {12, 500000000}},
      {"other vendor infinite",
       OTHER_VENDOR,
       {0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff},
       {0x7fffffff, 0xffffffffu}},
      // Our own participants: seconds, then nanoseconds (500000000 = 0x1dcd6500).
      {"own 12.5 s", OWN_VENDOR, {0x0c, 0x00, 0x00, 0x00, 0x00, 0x65, 0xcd, 0x1d}, {12, 500000000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // PL_CDR_LE; PID 0x0002, length 8; the lease; the sentinel. Written in
    // place, as above.
    Bytes payload = {0x00, 0x03, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00};
    ASSERT_EQ(c.lease.size(), 8u);
    std::memcpy(payload.data() + 8, c.lease.data(), 8);
    Data *d = received(c.vendor, payload);
    RTPSParameterList list;
    ASSERT_TRUE(RTPSParameterList_init(&list, d, false));
    dds_Duration_t indexed{}, direct{};
    EXPECT_TRUE(RTPSParameterList_load(&list, PID_PARTICIPANT_LEASE_DURATION, &indexed));
    EXPECT_TRUE(rtps_Parameter_load(d, false, PID_PARTICIPANT_LEASE_DURATION, &direct));
    EXPECT_EQ(indexed.sec, c.expected.sec);
    EXPECT_EQ(indexed.nanosec, c.expected.nanosec);
    EXPECT_EQ(direct.sec, c.expected.sec);
    EXPECT_EQ(direct.nanosec, c.expected.nanosec);
    RTPSParameterList_finalize(&list);
    Data_free(d);
  }
}

TEST(SpdpDecode, PropertyListWithoutBinaryCountKeepsItsProperties) {
  const Bytes payload = {
      0x00, 0x03, 0x00, 0x00,                   // PL_CDR_LE
      0x59, 0x00, 0x14, 0x00,                   // PID_PROPERTY_LIST, length 20
      0x01, 0x00, 0x00, 0x00,                   // one string property
      0x02, 0x00, 0x00, 0x00, 'a', 0x00, 0, 0,  // name "a", 2 padding
      0x02, 0x00, 0x00, 0x00, 'b', 0x00, 0, 0,  // value "b", 2 padding; no binary count follows
      0x01, 0x00, 0x00, 0x00,                   // sentinel
  };
  for (const uint8_t *vendor : {OTHER_VENDOR, OWN_VENDOR}) {
    Data *d = received(vendor, payload);
    dds_PropertyQosPolicy properties{};
    ASSERT_TRUE(rtps_Parameter_load(d, false, PID_PROPERTY_LIST, &properties));
    ASSERT_EQ(dds_PropertySeq_length(properties.value), 1u);
    const dds_Property_t *p = dds_PropertySeq_get(properties.value, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "a");
    EXPECT_STREQ(p->value, "b");
    EXPECT_EQ(dds_BinaryPropertySeq_length(properties.binary_value), 0u);
    dds_PropertySeq_delete(properties.value);
    dds_BinaryPropertySeq_delete(properties.binary_value);
    Data_free(d);
  }
}
