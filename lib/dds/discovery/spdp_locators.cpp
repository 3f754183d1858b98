// Which of a remote participant's announced locators this participant uses
// to reach it, and whether it runs on this host: the unicast locator on the
// participant's own subnet is preferred; a participant bound to loopback
// only takes locators of this host's own addresses.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <korvodds/arch.h>

#include "data.h"
#include "rtps_participant.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "spdp.h"
#include "spdp_internal.h"

namespace {

// Picks the addresses for reaching a remote participant out of those it announced. select_locator
// marks its results as absent, branches by the address family of the local interface and finally
// demands at least one usable entry. Each family branch scans the metatraffic unicast list, then
// the default unicast list, for an address near the local interface, and may fall back to the
// first decodable one. An interface on loopback switches to a stricter rule that compares with
// this host's own addresses. The same-host verdict comes from the default unicast scan alone.
constexpr uint32_t LOCATORS_EXAMINED_MAX = 16;
constexpr int32_t INTERFACES_MAX = 32;

// Kind -1 marks a locator as absent; the closing check in select_locator tests for this value and
// not for a zero address.
rtps_Locator invalid_locator() {
  rtps_Locator l{};
  l.kind = -1;
  return l;
}

// The parameters of one PID in list order, at most LOCATORS_EXAMINED_MAX.
struct Collected {
  const uint8_t *items[LOCATORS_EXAMINED_MAX];
  uint32_t count;
  Collected(const Data *data, uint16_t pid) {
    // A sender may list more addresses than fit. Those past the sixteenth are not examined, which
    // bounds the work one announcement can cause.
    count = Parameter_collect(data, false, pid, items, LOCATORS_EXAMINED_MAX);
  }
};

// One parameter as a locator of `kind`; another kind (or a short value)
// reads as the all-zero locator.
rtps_Locator decode_or_zero(const uint8_t *param, bool le, int32_t kind) {
  rtps_Locator l{};
  // The target is cleared again after a failed load, so nothing a partial decode left behind is
  // taken for an address.
  if (!Parameter_load_w_sub_id(param, le, uint32_t(kind), &l)) l = rtps_Locator{};
  return l;
}

// The fallback when no address matched the local interface: list order decides, and entries of
// another kind are passed over.
bool decode_first(const Collected &c, bool le, int32_t kind, rtps_Locator *out) {
  for (uint32_t i = 0; i < c.count; ++i)
    if (Parameter_load_w_sub_id(c.items[i], le, uint32_t(kind), out)) return true;
  return false;
}

uint32_t ip4_of(const rtps_Locator &l) {
  uint32_t a;
  // memcpy avoids an unaligned read. The value stays in network order, as do the interface's
  // address and mask, so they can be compared and masked without swapping.
  std::memcpy(&a, l.address + 12, 4);
  return a;  // network order, as sent
}

void log_ip4(const char *verdict, const uint8_t *prefix, const char *label, const rtps_Locator &l) {
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Locator %s " DISCOVERY_PREFIX_FORMAT " %s locator(%d.%d.%d.%d)", verdict,
                DISCOVERY_PREFIX_ARGS(prefix), label, l.address[12], l.address[13], l.address[14], l.address[15]);
}

struct Ip4Interface {
  uint32_t address;  // network order
  uint32_t netmask;
  bool loopback_mode;
  uint32_t own[INTERFACES_MAX];  // this host's IPv4 addresses (loopback mode)
  int32_t own_count;

  // Used in loopback mode, where an address must equal one of this host's addresses exactly; no
  // mask is applied.
  bool is_own(uint32_t a) const {
    for (int32_t i = 0; i < own_count; ++i)
      if (own[i] == a) return true;
    return false;
  }
};

Ip4Interface ip4_interface(const arch_nicinfo &nic) {
  Ip4Interface i{};
  in_addr a{}, m{};
  if (inet_pton(AF_INET, nic.address, &a) == 1) i.address = a.s_addr;
  if (inet_pton(AF_INET, nic.netmask, &m) == 1) i.netmask = m.s_addr;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&i.address);
  if (bytes[0] == 127) {
    arch_nicinfo records[INTERFACES_MAX];
    // The count is clamped to the array, and a negative result simply skips the loop.
    const int32_t n = std::min(arch_nicinfo_enumerate(records, INTERFACES_MAX), INTERFACES_MAX);
    for (int32_t k = 0; k < n; ++k) {
      in_addr own{};
      if (records[k].family == 4 && inet_pton(AF_INET, records[k].address, &own) == 1)
        i.own[i.own_count++] = own.s_addr;
    }
    // If no IPv4 address could be listed, the mode stays off and the ordinary subnet rule applies,
    // because an empty list would reject every peer.
    i.loopback_mode = i.own_count > 0;
  }
  return i;
}

// Scan one IPv4 unicast list; true with `out` when one was taken, and
// `same_host` (when asked) set by the rules.
bool scan_ip4(const Collected &c, bool le, const Ip4Interface &nic, const uint8_t *prefix, const char *label,
              rtps_Locator *out, bool *same_host) {
  const uint32_t subnet = nic.address & nic.netmask;
  // The first match in list order ends the scan, so a later entry is not weighed against it. When
  // nothing matches, `out` and `same_host` keep what the caller put there.
  for (uint32_t k = 0; k < c.count; ++k) {
    const rtps_Locator l = decode_or_zero(c.items[k], le, RTPS_LOCATOR_KIND_UDPv4);
    const uint32_t a = ip4_of(l);
    if (nic.loopback_mode) {
      if (!nic.is_own(a)) continue;
      log_ip4("matched", prefix, label, l);
      *out = l;
      // Matching one of this host's own addresses already proves that the peer runs here, so no
      // further comparison is needed.
      if (same_host != nullptr) *same_host = true;
      return true;
    }
    if ((a & nic.netmask) == subnet) {
      log_ip4("matched", prefix, label, l);
      *out = l;
      if (same_host != nullptr) *same_host = a == nic.address;
      return true;
    }
    log_ip4("not matched", prefix, label, l);
  }
  return false;
}

bool select_locators_ip4(RtpsParticipant *participant, const Data *data, const RTPSParameterList *list,
                         SpdpLocators *out) {
  const arch_nicinfo nic_record = rtps_participant_nic(&participant->rtps);
  const Ip4Interface nic = ip4_interface(nic_record);
  const bool le = list->little_endian != 0;
  const uint8_t *prefix = data->source_prefix;
  const Collected meta(data, PID_METATRAFFIC_UNICAST_LOCATOR);
  // Null is passed for same_host because the metatraffic address takes no part in that verdict.
  if (!scan_ip4(meta, le, nic, prefix, "metatraffic unicast", &out->meta_unicast, nullptr)) {
    // In loopback mode a peer without a metatraffic address of this host is out of reach, so the
    // whole announcement is refused. Otherwise a peer on another subnet may still be routable, and
    // its first IPv4 address is used.
    if (nic.loopback_mode) return false;
    (void)decode_first(meta, le, RTPS_LOCATOR_KIND_UDPv4, &out->meta_unicast);
  }
  (void)RTPSParameterList_load2(list, PID_DEFAULT_MULTICAST_LOCATOR, RTPS_LOCATOR_KIND_UDPv4, &out->default_multicast);
  out->same_host = false;
  const Collected user(data, PID_DEFAULT_UNICAST_LOCATOR);
  // No match here does not refuse the peer, not even in loopback mode: the first decodable address
  // is taken and same_host stays false.
  if (!scan_ip4(user, le, nic, prefix, "default unicast", &out->default_unicast, &out->same_host))
    (void)decode_first(user, le, RTPS_LOCATOR_KIND_UDPv4, &out->default_unicast);
  return true;
}

struct Ip6Address {
  uint8_t bytes[16];
  uint8_t prefix_length;
};

// Compares whole bytes first, then the leftover bits under a mask. A length of 60 compares 7 bytes
// and then byte 7 under 0xf0. A length of 128 returns before the mask step, which would otherwise
// read past the 16 bytes, and a length of 0 matches any pair.
bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bits) {
  bits = std::min(bits, 128u);
  const uint32_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const uint32_t rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Scan one IPv6 list: with this host's interfaces (loopback mode) only the
// first decodable locator is looked at; otherwise the own address, then the
// own prefix wins.
bool select_locator_ip6(const uint8_t *const *params, uint32_t count, bool le, const uint8_t own[16],
                        uint8_t prefix_length, const Ip6Address *interfaces, int32_t interface_count,
                        const uint8_t *prefix, const char *label, rtps_Locator *out, bool *same_host) {
  for (uint32_t k = 0; k < count; ++k) {
    rtps_Locator l{};
    // An entry that does not decode as IPv6 is skipped and does not count as the first locator in
    // loopback mode.
    if (!Parameter_load_w_sub_id(params[k], le, RTPS_LOCATOR_KIND_UDPv6, &l)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, l.address, text, sizeof text);
    if (interface_count > 0) {
      for (int32_t i = 0; i < interface_count; ++i) {
        if (std::memcmp(interfaces[i].bytes, l.address, 16) != 0) continue;
        DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Locator matched " DISCOVERY_PREFIX_FORMAT " %s locator(%s)",
                      DISCOVERY_PREFIX_ARGS(prefix), label, text);
        *out = l;
        if (same_host != nullptr) *same_host = true;
        return true;
      }
      return false;  // loopback mode looks at the first decodable locator only
    }
    // Both tests run on one locator before the next is looked at, so an earlier address that
    // shares the prefix wins over a later one equal to the own address.
    if (std::memcmp(l.address, own, 16) == 0) {
      *out = l;
      if (same_host != nullptr) *same_host = true;
      return true;
    }
    // A shared prefix shows a common network and not a common host, so same_host is left as the
    // caller set it.
    if (prefix_equal(l.address, own, prefix_length)) {
      DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Locator matched " DISCOVERY_PREFIX_FORMAT " %s locator(%s)",
                    DISCOVERY_PREFIX_ARGS(prefix), label, text);
      *out = l;
      return true;
    }
    DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Locator not matched " DISCOVERY_PREFIX_FORMAT " %s locator(%s)",
                  DISCOVERY_PREFIX_ARGS(prefix), label, text);
  }
  return false;
}

bool select_locators_ip6(RtpsParticipant *participant, const Data *data, const RTPSParameterList *list,
                         SpdpLocators *out) {
  const arch_nicinfo nic = rtps_participant_nic(&participant->rtps);
  uint8_t own[16] = {};
  (void)inet_pton(AF_INET6, nic.address, own);
  static constexpr uint8_t LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Ip6Address interfaces[INTERFACES_MAX];
  int32_t interface_count = 0;
  const bool loopback = std::memcmp(own, LOOPBACK, 16) == 0;
  // The list is filled for ::1 alone, and a count above 0 is what turns loopback mode on in the
  // scan. A record whose text does not parse leaves the count as it was, so the next one reuses
  // its slot.
  if (loopback) {
    arch_nicinfo records[INTERFACES_MAX];
    const int32_t n = std::min(arch_nicinfo_enumerate(records, INTERFACES_MAX), INTERFACES_MAX);
    for (int32_t k = 0; k < n; ++k)
      if (records[k].family == 6 && inet_pton(AF_INET6, records[k].address, interfaces[interface_count].bytes) == 1)
        interfaces[interface_count++].prefix_length = records[k].prefix_length;
  }
  const bool le = list->little_endian != 0;
  const Collected meta(data, PID_METATRAFFIC_UNICAST_LOCATOR);
  if (!select_locator_ip6(meta.items, meta.count, le, own, nic.prefix_length, interfaces, interface_count,
                          data->source_prefix, "metatraffic unicast", &out->meta_unicast, nullptr)) {
    // Refuses the announcement in loopback mode as the IPv4 branch does; elsewhere the first
    // decodable IPv6 address is taken.
    if (interface_count > 0) return false;
    (void)decode_first(meta, le, RTPS_LOCATOR_KIND_UDPv6, &out->meta_unicast);
  }
  (void)RTPSParameterList_load2(list, PID_DEFAULT_MULTICAST_LOCATOR, RTPS_LOCATOR_KIND_UDPv6, &out->default_multicast);
  out->same_host = false;
  const Collected user(data, PID_DEFAULT_UNICAST_LOCATOR);
  if (!select_locator_ip6(user.items, user.count, le, own, nic.prefix_length, interfaces, interface_count,
                          data->source_prefix, "default unicast", &out->default_unicast, &out->same_host) &&
      user.count > 0)
    (void)decode_first(user, le, RTPS_LOCATOR_KIND_UDPv6, &out->default_unicast);
  return true;
}

}  // namespace

bool select_locator(RtpsParticipant *participant, const Data *data, const RTPSParameterList *list, SpdpLocators *out) {
  // All five start as absent, because the final check reads a kind other than -1 as a locator that
  // was found.
  out->meta_multicast = out->meta_unicast = out->default_multicast = out->default_unicast = out->shm =
      invalid_locator();
  out->same_host = false;
  const int32_t family = rtps_participant_family(&participant->rtps);
  const int32_t kind = family == 6 ? RTPS_LOCATOR_KIND_UDPv6 : RTPS_LOCATOR_KIND_UDPv4;
  // A failed load is reset to absent, so a partly written locator cannot pass for a usable one.
  if (!RTPSParameterList_load2(list, PID_METATRAFFIC_MULTICAST_LOCATOR, uint32_t(kind), &out->meta_multicast))
    out->meta_multicast = invalid_locator();
  bool ok = false;
  if (family == 4)
    ok = select_locators_ip4(participant, data, list, out);
  else if (family == 6)
    ok = select_locators_ip6(participant, data, list, out);
  // Also reached with an interface of neither family, where no branch ran. This return logs
  // nothing; the warning below is for an empty locator list.
  if (!ok) return false;
  if (!RTPSParameterList_load2(list, PID_SHM_PARTICIPANT_LOCATOR, SPDP_SHM_LOCATOR_KIND, &out->shm))
    out->shm = invalid_locator();
  // Any one of the five is enough to go on, the shared-memory locator included, even when no
  // network address was usable.
  const rtps_Locator *all[5] = {&out->meta_multicast, &out->meta_unicast, &out->default_multicast,
                                &out->default_unicast, &out->shm};
  for (const rtps_Locator *l : all)
    if (l->kind != -1) return true;
  const uint8_t *p = data->source_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Illegal message format: locator list is empty " DISCOVERY_PREFIX_FORMAT,
                DISCOVERY_PREFIX_ARGS(p));
  return false;
}
