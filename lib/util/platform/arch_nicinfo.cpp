// Network-interface enumeration over the kernel's routing netlink interface:
// one dump of the links, then one of the IPv4 and one of the IPv6 addresses,
// each reply walked with every length checked against the bytes received.
#include <korvodds/arch.h>

#include "arch_net_internal.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using korvo::arch_detail::UniqueFd;

// Produces one record per address rather than per interface, so an interface with two addresses
// yields two. Link properties go first into a table indexed by interface number, and each address
// message is then joined with its row there. Without a record array the same address walk only
// counts, which lets the search by key size its vector before filling it.
constexpr int kMaxLinks = 32;  // interface indexes 0..31
// recv cuts off a netlink datagram longer than the buffer, so these sizes bound a single reply,
// not a whole dump.
constexpr size_t kLinkBufferSize = 8192;
constexpr size_t kAddressBufferSize = 65536;

// A row that no link message reached keeps zero flags and empty texts, so an address on it is
// reported as down.
struct LinkInfo {
  unsigned flags = 0;
  char name[256] = {};
  char mac[18] = {};
  int32_t mtu = 0;
};

// Copies an attribute's text payload (not necessarily terminated) into `out`.
template <size_t N>
void copy_text(char (&out)[N], const void *payload, size_t length) {
  // At most N - 1 characters are kept, which leaves room for the terminator; a zero byte in the
  // payload ends the text sooner.
  const size_t n = strnlen(static_cast<const char *>(payload), length < N - 1 ? length : N - 1);
  std::memcpy(out, payload, n);
  out[n] = '\0';
}

// Calls visit(type, payload, length) for every well-formed attribute in
// [data, data + length); a malformed one ends the walk.
template <class Visit>
void for_each_attribute(const uint8_t *data, size_t length, Visit &&visit) {
  while (length >= sizeof(rtattr)) {
    rtattr attribute;
    // The header is copied out, so the byte buffer needs no particular alignment.
    std::memcpy(&attribute, data, sizeof attribute);
    // rta_len counts its own 4-byte header. A smaller value would make the payload length below
    // wrap around to a huge number.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length) return;
    visit(attribute.rta_type, data + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    // Attributes start on 4-byte boundaries, but rta_len leaves out the padding: a length of 6
    // advances by 8. The last attribute may come without padding, so the walk stops before the
    // subtraction could wrap.
    const size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= length) return;
    data += step;
    length -= step;
  }
}

// Sends one dump request and walks the replies. `visit(header, payload,
// payload_length)` sees every message that is not done/error. Returns false
// when sending or receiving fails.
template <class Visit>
bool dump(int netlink, uint16_t type, const void *body, size_t body_length, size_t buffer_size, Visit &&visit) {
  // The body has room for the larger of the two request types, and body_length must not exceed it.
  // Only the header and the part actually used are sent, as nlmsg_len says.
  struct {
    nlmsghdr header;
    uint8_t body[sizeof(ifinfomsg)];
  } request{};
  static_assert(sizeof(ifinfomsg) >= sizeof(ifaddrmsg));
  request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body_length));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  std::memcpy(request.body, body, body_length);
  // A port id of zero addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
    return false;

  std::vector<uint8_t> buffer(buffer_size);
  // A dump may arrive in several datagrams; each pass receives one and walks all the messages in
  // it.
  for (;;) {
    const ssize_t received = recv(netlink, buffer.data(), buffer.size(), 0);
    if (received <= 0) return false;
    size_t left = static_cast<size_t>(received);
    const uint8_t *p = buffer.data();
    bool first = true, multipart = false;
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, p, sizeof header);
      // A bad length drops the rest of this datagram only. Whether another one is awaited then
      // depends on the multipart flag of the first message.
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) break;
      if (first) multipart = (header.nlmsg_flags & NLM_F_MULTI) != 0;
      first = false;
      // The closing message has to be consumed here: enumerate sends several dumps over one
      // socket, and a leftover NLMSG_DONE would be taken for the end of the next one.
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return true;
      visit(header, p + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
      const size_t step = NLMSG_ALIGN(header.nlmsg_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
    // Without the multipart flag the answer is complete, and another recv would only wait for the
    // timeout.
    if (!multipart) return true;
  }
}

// Fills the rows for interface indexes 0 to 31. Interfaces with higher indexes are skipped here,
// and enumerate skips their addresses by the same limit.
void read_links(int netlink, LinkInfo (&links)[kMaxLinks], bool &ok) {
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  ok = dump(netlink, RTM_GETLINK, &request, sizeof request, kLinkBufferSize,
            [&](const nlmsghdr &header, const uint8_t *payload, size_t length) {
              if (header.nlmsg_type != RTM_NEWLINK || length < sizeof(ifinfomsg)) return;
              ifinfomsg info;
              std::memcpy(&info, payload, sizeof info);
              if (info.ifi_index < 0 || info.ifi_index >= kMaxLinks) return;
              LinkInfo &link = links[info.ifi_index];
              link.flags = info.ifi_flags;
              // Loopback counts as multicast-capable even where the kernel does not flag it, so
              // code looking for a real network interface must test the loopback flag too, as
              // find_record does.
              if (link.flags & IFF_LOOPBACK) link.flags |= IFF_MULTICAST;
              const size_t skip = NLMSG_ALIGN(sizeof(ifinfomsg));
              if (length < skip) return;
              for_each_attribute(payload + skip, length - skip, [&](uint16_t type, const uint8_t *data, size_t n) {
                if (type == IFLA_IFNAME) {
                  copy_text(link.name, data, n);
                } else if (type == IFLA_MTU && n >= sizeof(uint32_t)) {
                  uint32_t mtu;
                  std::memcpy(&mtu, data, sizeof mtu);
                  link.mtu = static_cast<int32_t>(mtu);
                } else if (type == IFLA_ADDRESS && n >= 6) {
                  // Six bytes give 17 characters, which with the terminator fill mac exactly;
                  // further bytes of a longer hardware address are left out.
                  snprintf(link.mac, sizeof link.mac, "%02X:%02X:%02X:%02X:%02X:%02X", data[0], data[1], data[2],
                           data[3], data[4], data[5]);
                }
              });
            });
}

// Link speed in bit/s from the Ethernet tool, else the wireless bit rate, else 0.
int64_t link_speed(int datagram, const char *name) {
  const size_t length = strnlen(name, IFNAMSIZ);
  if (length >= IFNAMSIZ) return 0;  // no interface has such a name
  ifreq request{};
  std::memcpy(request.ifr_name, name, length);
  ethtool_cmd command{};
  command.cmd = ETHTOOL_GSET;
  request.ifr_data = reinterpret_cast<char *>(&command);
  if (ioctl(datagram, SIOCETHTOOL, &request) == 0) {
    // The tool reports Mbit/s, with all bits set for an unknown speed; as a signed value that is
    // -1 and yields 0. The product is computed in 64 bits because 10000 Mbit/s is 10000000000
    // bit/s, too large for 32.
    const auto mbits = static_cast<int32_t>(ethtool_cmd_speed(&command));
    return mbits < 0 ? 0 : int64_t{mbits} * 1'000'000;
  }
  // Reached only when the Ethernet request fails; this rate is already in bit/s.
  iwreq wireless{};
  std::memcpy(wireless.ifr_name, name, length);
  if (ioctl(datagram, SIOCGIWRATE, &wireless) == 0) return wireless.u.bitrate.value;
  return 0;
}

void format_netmask(uint8_t prefix, char (&out)[16]) {
  // A prefix of 20 gives 1 << 12 = 4096, less one 0xFFF, inverted 0xFFFFF000, printed as
  // 255.255.240.0. Zero is handled apart because shifting a 32-bit value by 32 is undefined, and
  // prefixes above 32 would make the shift count negative.
  const uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  snprintf(out, sizeof out, "%d.%d.%d.%d", static_cast<int>(mask >> 24), static_cast<int>((mask >> 16) & 0xFF),
           static_cast<int>((mask >> 8) & 0xFF), static_cast<int>(mask & 0xFF));
}

// With null records and a maximum of 0 it returns the number of addresses; otherwise it fills at
// most maximum records and returns how many. A failure gives 0 even if some records were already
// written.
int32_t enumerate(arch_nicinfo *records, int32_t maximum) {
  if (records == nullptr && maximum != 0) return 0;
  const bool filling = records != nullptr;
  UniqueFd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (netlink.get() < 0) return 0;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = static_cast<uint32_t>(getpid());
  // A second socket of this process cannot take the same port id; the
  // kernel then assigns one on the first send, which serves as well.
  (void)bind(netlink.get(), reinterpret_cast<sockaddr *>(&local), sizeof local);
  // The kernel always ends a dump; should a reply ever be lost, fail rather
  // than wait for ever.
  const timeval patience{2, 0};
  (void)setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  LinkInfo links[kMaxLinks];
  // Counting uses no link properties, so the link dump is skipped.
  if (filling) {
    bool ok = false;
    read_links(netlink.get(), links, ok);
    if (!ok) return 0;
  }

  int32_t count = 0;
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    // Only link_speed needs this socket. While counting, it is -1, which UniqueFd does not close.
    UniqueFd datagram(filling ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1);
    if (filling && datagram.get() < 0) return 0;
    ifaddrmsg request{};
    request.ifa_family = family;
    const bool ok =
        dump(netlink.get(), RTM_GETADDR, &request, sizeof request, kAddressBufferSize,
             [&](const nlmsghdr &header, const uint8_t *payload, size_t length) {
               if (header.nlmsg_type != RTM_NEWADDR || length < sizeof(ifaddrmsg)) return;
               ifaddrmsg info;
               std::memcpy(&info, payload, sizeof info);
               if (info.ifa_index >= kMaxLinks) return;
               if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return;
               if (!filling) {
                 ++count;
                 return;
               }
               // Addresses can appear between the counting and the filling call. The surplus is
               // dropped, but the walk goes on so that the dump is read to its end.
               if (count >= maximum) return;
               arch_nicinfo &r = records[count++];
               const LinkInfo &link = links[info.ifa_index];
               std::memcpy(r.mac, link.mac, sizeof r.mac);
               r.mtu = link.mtu;
               r.up = (link.flags & IFF_UP) != 0;
               r.multicast = (link.flags & IFF_MULTICAST) != 0;
               r.loopback = (link.flags & IFF_LOOPBACK) != 0;
               r.present = 1;
               r.ifindex = static_cast<uint8_t>(info.ifa_index);
               r.prefix_length = info.ifa_prefixlen;
               r.family = info.ifa_family == AF_INET ? 4 : 6;
               if (r.family == 4) format_netmask(info.ifa_prefixlen, r.netmask);
               const size_t skip = NLMSG_ALIGN(sizeof(ifaddrmsg));
               if (length >= skip) {
                 for_each_attribute(payload + skip, length - skip, [&](uint16_t type, const uint8_t *data, size_t n) {
                   const size_t want = r.family == 4 ? 4 : 16;
                   // The length test keeps inet_ntop, which reads 4 or 16 bytes, inside the
                   // attribute. If both types are present, the later one in the message wins.
                   if ((type == IFA_LOCAL || type == IFA_ADDRESS) && n >= want) {
                     inet_ntop(info.ifa_family, data, r.address, sizeof r.address);
                   } else if (type == IFA_LABEL) {
                     copy_text(r.name, data, n);
                   }
                 });
               }
               // IPv6 addresses carry no label and take the link's name. The test relies on
               // records that arrive zeroed, as those in find_record do, since nothing here clears
               // them.
               if (r.name[0] == '\0') std::memcpy(r.name, link.name, sizeof r.name);
               r.speed = link_speed(datagram.get(), r.name);
             });
    if (!ok) return 0;
  }
  return count;
}

// A null key selects the first interface that is up, multicast-capable and not loopback. Any other
// key must equal a name, address or MAC exactly, so MAC letters have to be upper case, as
// read_links formats them.
bool find_record(const char *key, arch_nicinfo *out) {
  if (out == nullptr) return false;
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  if (count <= 0) return false;
  std::vector<arch_nicinfo> records(static_cast<size_t>(count));
  // Fewer records than counted may come back if addresses vanished in between, so the loop runs to
  // filled, not count.
  const int32_t filled = arch_nicinfo_enumerate(records.data(), count);
  for (int32_t i = 0; i < filled; ++i) {
    const arch_nicinfo &r = records[static_cast<size_t>(i)];
    const bool match = key != nullptr ? std::strcmp(r.name, key) == 0 || std::strcmp(r.address, key) == 0 ||
                                            std::strcmp(r.mac, key) == 0
                                      : r.up && r.multicast && !r.loopback;
    if (match) {
      *out = r;
      return true;
    }
  }
  return false;
}

}  // namespace

// The netlink reply buffers and the record list are vectors: short of memory,
// the answer is the one for a failed enumeration.
extern "C" {

// Call it with null and 0 to learn the size, then with an array of that size; 0 can mean either no
// addresses or a failure.
int32_t arch_nicinfo_enumerate(arch_nicinfo *records, int32_t maximum) {
  return korvo::guard(int32_t{0}, [&] { return enumerate(records, maximum); });
}

// out is written only when a record matches.
bool arch_nicinfo_get(const char *key, arch_nicinfo *out) {
  return korvo::guard(false, [&] { return find_record(key, out); });
}

}  // extern "C"
