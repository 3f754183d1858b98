// Which announced locators a participant takes to reach a remote one, and
// whether it calls it a participant of this host: one table, a row per rule
// (own subnet first, a fallback to the first locator, multicast of the own
// family only, loopback-bound participants that take only this host's
// addresses, IPv6 own address and prefix, the shared-memory locator present
// or not, nothing usable at all). Each row is a participant interface and an
// announcement's locator parameters as a peer writes them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data.h"
#include "rtps_param.h"
#include "rtps_participant.h"
#include "spdp_internal.h"

namespace {

constexpr uint16_t kMetaUnicast = 0x0032, kMetaMulticast = 0x0033, kDefaultUnicast = 0x0031, kDefaultMulticast = 0x0048,
                   kSharedMemory = 0x8003;
// kNone is the kind expected in a slot for which no locator was chosen.
constexpr int32_t kUdp4 = 1, kUdp6 = 2, kShm = 16, kNone = -1;

// One locator parameter: PID, kind, port, address text (IPv4 or IPv6; any
// text for the shared-memory kind).
struct Param {
  uint16_t pid;
  // Set apart from the PID and the address text, so a row can pair them wrongly, such as the
  // shared-memory PID with a UDPv4 kind, which must yield no shared-memory locator.
  int32_t kind;
  uint32_t port;
  const char *address;
};

// What a row expects of one chosen locator: its kind and, when it has one,
// its port.
struct Expect {
  int32_t kind;
  // Not compared when the kind is kNone.
  uint32_t port = 0;
};

struct Row {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
  // underscores.
  const char *name;
  uint8_t family;
  const char *address;  // the participant's interface
  const char *netmask;  // IPv4 only
  uint8_t prefix_length;
  std::vector<Param> params;
  bool selected;
  Expect meta_multicast, meta_unicast, default_multicast, default_unicast, shm;
  // Follows from the participant's own address being announced, and default unicast alone is
  // enough for that. A shared-memory locator by itself leaves it false.
  bool same_host;
};

// Low byte first, to match the little-endian header of the payload: port 7410 is 0x1CF2 and goes
// out as F2 1C 00 00.
void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The announcement's serialized payload: PL_CDR_LE with the parameters.
std::vector<uint8_t> payload_of(const std::vector<Param> &params) {
  std::vector<uint8_t> out = {0x00, 0x03, 0x00, 0x00};
  for (const Param &p : params) {
    out.push_back(uint8_t(p.pid));
    out.push_back(uint8_t(p.pid >> 8));
    // The value length: 4 bytes of kind, 4 of port and 16 of address.
    out.push_back(24);
    out.push_back(0);
    put32(out, uint32_t(p.kind));
    put32(out, p.port);
    uint8_t address[16] = {};
    in_addr a4{};
    if (inet_pton(AF_INET6, p.address, address) != 1 && inet_pton(AF_INET, p.address, &a4) == 1)
      std::memcpy(address + 12, &a4, 4);
    out.insert(out.end(), address, address + 16);
  }
  out.insert(out.end(), {0x01, 0x00, 0x00, 0x00});  // sentinel
  return out;
}

class SpdpLocatorSelection : public ::testing::TestWithParam<Row> {};

// Builds the announcement the way a received one looks and sends it through the real parameter
// list, so a row covers the reading of the locators as well as the choice among them.
TEST_P(SpdpLocatorSelection, Row) {
  const Row &row = GetParam();
  // Only the participant's interface is read: a zeroed record with it set.
  auto *participant = static_cast<RtpsParticipant *>(std::calloc(1, sizeof(RtpsParticipant)));
  ASSERT_NE(participant, nullptr);
  participant->rtps.nic.family = row.family;
  std::snprintf(participant->rtps.nic.address, sizeof participant->rtps.nic.address, "%s", row.address);
  std::snprintf(participant->rtps.nic.netmask, sizeof participant->rtps.nic.netmask, "%s", row.netmask);
  participant->rtps.nic.prefix_length = row.prefix_length;

  Data *data = Data_alloc();
  ASSERT_NE(data, nullptr);
  data->kind = RTPS_KIND_DATA;
  // The sender's prefix runs from A0 to AB and so differs from the all-zero one in the
  // participant's record.
  for (int i = 0; i < 12; ++i) data->source_prefix[i] = uint8_t(0xA0 + i);
  const std::vector<uint8_t> payload = payload_of(row.params);
  std::memcpy(Data_alloc_serialized(data, payload.size()), payload.data(), payload.size());
  RTPSParameterList list{};
  ASSERT_TRUE(RTPSParameterList_init(&list, data, false));

  // Zeroed, and kind 0 is not kNone, which is -1. A slot without a locator passes only if
  // select_locator writes kNone into it; leaving it untouched fails the row.
  SpdpLocators out{};
  EXPECT_EQ(select_locator(participant, data, &list, &out), row.selected);
  if (row.selected) {
    // Pairs each slot with its expectation under a label, so a failure names the slot concerned.
    // The pointers refer to out and must not outlive it.
    const std::pair<const char *, std::pair<const rtps_Locator *, Expect>> checks[] = {
        {"metatraffic multicast", {&out.meta_multicast, row.meta_multicast}},
        {"metatraffic unicast", {&out.meta_unicast, row.meta_unicast}},
        {"default multicast", {&out.default_multicast, row.default_multicast}},
        {"default unicast", {&out.default_unicast, row.default_unicast}},
        {"shared memory", {&out.shm, row.shm}},
    };
    for (const auto &[label, pair] : checks) {
      const auto &[got, expected] = pair;
      EXPECT_EQ(got->kind, expected.kind) << label;
      if (expected.kind != kNone) {
        EXPECT_EQ(got->port, expected.port) << label;
      }
    }
    // Checked for accepted announcements only, as a refused one promises nothing about out.
    EXPECT_EQ(out.same_host, row.same_host);
  }
  // The list was built over data, so it is finalized while data still exists.
  RTPSParameterList_finalize(&list);
  Data_free(data);
  std::free(participant);
}

// Stands before kRows because the rows copy it while they are initialised.
const Expect none{kNone};

// clang-format off
const Row kRows[] = {
    {"Ipv4SubnetMatchWinsOverEarlierLocators", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kMetaUnicast, kUdp4, 7410, "10.0.0.5"}, {kMetaUnicast, kUdp4, 7411, "192.168.1.20"},
      {kDefaultUnicast, kUdp4, 7412, "10.0.0.5"}, {kDefaultUnicast, kUdp4, 7413, "192.168.1.20"}},
     true, none, {kUdp4, 7411}, none, {kUdp4, 7413}, none, false},
    {"Ipv4OwnAddressIsThisHost", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kMetaUnicast, kUdp4, 7410, "192.168.1.10"}, {kDefaultUnicast, kUdp4, 7411, "192.168.1.10"}},
     true, none, {kUdp4, 7410}, none, {kUdp4, 7411}, none, true},
    {"Ipv4NoSubnetMatchFallsBackToTheFirst", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kMetaUnicast, kUdp4, 7420, "10.0.0.5"}, {kMetaUnicast, kUdp4, 7421, "172.16.0.9"},
      {kDefaultUnicast, kUdp4, 7422, "10.0.0.5"}},
     true, none, {kUdp4, 7420}, none, {kUdp4, 7422}, none, false},
    {"Ipv4MulticastOfTheOwnFamilyOnly", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kMetaMulticast, kUdp6, 7400, "ff02::1"}, {kDefaultMulticast, kUdp4, 7401, "239.255.0.1"},
      {kDefaultUnicast, kUdp6, 7402, "2001:db8::20"}},
     true, none, none, {kUdp4, 7401}, none, none, false},
    {"Ipv4MulticastOnly", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kMetaMulticast, kUdp4, 7400, "239.255.0.1"}, {kDefaultMulticast, kUdp4, 7401, "239.255.0.1"}},
     true, {kUdp4, 7400}, none, {kUdp4, 7401}, none, none, false},
    {"Ipv4LoopbackTakesOnlyThisHostsAddresses", 4, "127.0.0.1", "255.0.0.0", 8,
     {{kMetaUnicast, kUdp4, 7430, "10.255.3.3"}, {kMetaUnicast, kUdp4, 7431, "127.0.0.1"},
      {kDefaultUnicast, kUdp4, 7432, "10.255.3.3"}, {kDefaultUnicast, kUdp4, 7433, "127.0.0.1"}},
     true, none, {kUdp4, 7431}, none, {kUdp4, 7433}, none, true},
    {"Ipv4LoopbackDropsAPeerOfAnotherHost", 4, "127.0.0.1", "255.0.0.0", 8,
     {{kMetaUnicast, kUdp4, 7440, "10.255.3.3"}, {kDefaultUnicast, kUdp4, 7441, "127.0.0.1"}},
     false, none, none, none, none, none, false},
    {"Ipv4LoopbackDropsAnAnnouncementWithoutMetatrafficUnicast", 4, "127.0.0.1", "255.0.0.0", 8,
     {{kDefaultUnicast, kUdp4, 7450, "127.0.0.1"}, {kSharedMemory, kShm, 0, "0.0.0.0"}},
     false, none, none, none, none, none, false},
    {"Ipv6OwnAddressIsThisHost", 6, "2001:db8::10", "", 64,
     {{kMetaUnicast, kUdp6, 7460, "2001:db8::10"}, {kDefaultUnicast, kUdp6, 7461, "2001:db8::10"}},
     true, none, {kUdp6, 7460}, none, {kUdp6, 7461}, none, true},
    {"Ipv6PrefixMatchWinsOverEarlierLocators", 6, "2001:db8::10", "", 64,
     {{kMetaUnicast, kUdp6, 7470, "fe80::1"}, {kMetaUnicast, kUdp6, 7471, "2001:db8::20"},
      {kDefaultUnicast, kUdp6, 7472, "2001:db9::20"}, {kDefaultUnicast, kUdp6, 7473, "2001:db8::20"}},
     true, none, {kUdp6, 7471}, none, {kUdp6, 7473}, none, false},
    {"Ipv6NoPrefixMatchFallsBackAndIgnoresIpv4", 6, "2001:db8::10", "", 64,
     {{kMetaUnicast, kUdp4, 7480, "192.168.1.20"}, {kMetaUnicast, kUdp6, 7481, "fe80::1"},
      {kMetaMulticast, kUdp6, 7482, "ff02::1"}, {kDefaultMulticast, kUdp4, 7483, "239.255.0.1"}},
     true, {kUdp6, 7482}, {kUdp6, 7481}, none, none, none, false},
    {"SharedMemoryLocatorTakenWhenAnnounced", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kDefaultUnicast, kUdp4, 7490, "192.168.1.10"}, {kSharedMemory, kShm, 0, "0.0.0.0"}},
     true, none, none, none, {kUdp4, 7490}, {kShm, 0}, true},
    {"SharedMemoryLocatorAloneIsEnough", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kSharedMemory, kShm, 0, "0.0.0.0"}},
     true, none, none, none, none, {kShm, 0}, false},
    {"SharedMemoryParameterOfAnotherKindIsNone", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kDefaultUnicast, kUdp4, 7491, "192.168.1.20"}, {kSharedMemory, kUdp4, 0, "192.168.1.20"}},
     true, none, none, none, {kUdp4, 7491}, none, false},
    {"NothingUsableIsRefused", 4, "192.168.1.10", "255.255.255.0", 24,
     {{kMetaUnicast, kUdp6, 7495, "2001:db8::20"}},
     false, none, none, none, none, none, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rules, SpdpLocatorSelection, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
