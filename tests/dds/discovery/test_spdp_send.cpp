// The participant's announcements on the wire, caught on loopback sockets:
// an announcement above the datagram size as DATA_FRAGs, reassembled again
// in either order; the periodic announcements and the final disposal at a
// configured static locator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvodds/dcps.h>
#include <korvodds/factory.h>

#include "config.h"
#include "data.h"
#include "auth_endpoints.h"
#include "participant.h"
#include "participant_proxy.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "rtps_message_bytes.h"
#include "spdp.h"
#include "spdp_internal.h"

using namespace korvo::test;
using korvo::wire::load16;
using korvo::wire::load32;

namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on 127.0.0.1 that test code reads datagrams from.
class Catcher {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reports. A failed socket or
  // bind leaves bound_ false, so tests check ok() before they rely on port().
  explicit Catcher(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    socklen_t length = sizeof a;
    if (bound_ && getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) == 0) port_ = ntohs(a.sin_port);
  }
  ~Catcher() {
    // The descriptor is open even when bind failed, so this tests fd_ and not bound_.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return bound_; }
  uint16_t port() const { return port_; }
  // The next datagram within `ms` milliseconds, or empty.
  Bytes next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come back as an empty datagram, which samples_of turns into
    // no samples.
    if (poll(&p, 1, ms) != 1) return {};
    // Larger than any UDP payload over IPv4, so recv cannot cut a datagram short.
    Bytes b(65536);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// One DATA or DATA_FRAG submessage of a datagram.
struct Sample {
  uint8_t id;
  // The four id octets read as one big-endian number, so the SPDP writer compares as 0x000100c2.
  uint32_t writer_id;
  int64_t seq;
  // The three fragment fields stay 0 for a DATA.
  uint32_t fragment_start = 0;
  uint32_t fragment_size = 0;
  uint32_t sample_size = 0;
  // The raw parameter list, sentinel included; empty when the submessage's inline QoS flag is not
  // set.
  Bytes inline_qos;
  Bytes payload;
};

// Walks the submessages behind the 20-byte RTPS header and collects DATA (0x15) and DATA_FRAG
// (0x16); other kinds are stepped over. Anything that does not start as an RTPS message gives an
// empty list, so the wait loops need no check of their own.
std::vector<Sample> samples_of(const Bytes &datagram) {
  std::vector<Sample> out;
  if (datagram.size() < 20 || std::memcmp(datagram.data(), "RTPS", 4) != 0) return out;
  for (size_t at = 20; at + 4 <= datagram.size();) {
    const uint8_t id = datagram[at];
    // Byte order is a flag of the submessage, so it is read anew for every one.
    const bool le = (datagram[at + 1] & 0x01) != 0;
    const bool has_qos = (datagram[at + 1] & 0x02) != 0;
    const uint16_t length = load16(&datagram[at + 2], le);
    const size_t body = at + 4;
    // A length of 0 means that the submessage runs to the end of the datagram. Other lengths are
    // clipped to the datagram's end.
    const size_t end = length == 0 ? datagram.size() : std::min(datagram.size(), body + length);
    if (id == 0x15 || id == 0x16) {
      Sample s{};
      s.id = id;
      // Octets from the end of this field to the inline QoS or payload. It is 16 for the fixed
      // fields of a DATA and 28 for those of a DATA_FRAG, which is why p starts at body + 4 +
      // to_qos.
      const uint16_t to_qos = load16(&datagram[body + 2], le);
      s.writer_id = uint32_t(datagram[body + 8]) << 24 | uint32_t(datagram[body + 9]) << 16 |
                    uint32_t(datagram[body + 10]) << 8 | datagram[body + 11];
      // The high word is sent first; the byte order flag applies within each word.
      s.seq = int64_t(uint64_t(load32(&datagram[body + 12], le)) << 32 | load32(&datagram[body + 16], le));
      if (id == 0x16) {
        s.fragment_start = load32(&datagram[body + 20], le);
        // Offset 24 holds the number of fragments in the submessage, which is not kept; the
        // fragment size follows at 26.
        s.fragment_size = load16(&datagram[body + 26], le);
        s.sample_size = load32(&datagram[body + 28], le);
      }
      size_t p = body + 4 + to_qos;
      if (has_qos) {
        const size_t qos_start = p;
        // Steps over the parameters up to and including the sentinel (0x0001), which leaves p at
        // the first payload byte.
        while (p + 4 <= end) {
          const uint16_t pid = load16(&datagram[p], le);
          p += 4 + load16(&datagram[p + 2], le);
          if (pid == 0x0001) break;
        }
        s.inline_qos.assign(datagram.begin() + long(qos_start), datagram.begin() + long(p));
      }
      // Whatever is left up to the end of the submessage. A disposal has nothing left here, and
      // that is how the tests tell it from an announcement.
      s.payload.assign(datagram.begin() + long(p), datagram.begin() + long(end));
      out.push_back(std::move(s));
    }
    at = end;
  }
  return out;
}

RtpsWriter *spdp_writer(dds_DomainParticipant *p) {
  return DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PARTICIPANT_WRITER);
}

// A destination with nothing but a metatraffic unicast locator on loopback.
void loopback_destination(DomainParticipantProxy *d, uint16_t port) {
  // An IPv4 address sits in the last four of the locator's 16 address bytes, so 12 and 15 make
  // 127.0.0.1. The caller passes a zeroed proxy, which leaves the bytes between them 0.
  d->meta_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
  d->meta_locator.port = port;
  d->meta_locator.address[12] = 127;
  d->meta_locator.address[15] = 1;
}

bool has_status_info_3(const Bytes &inline_qos) {
  // Parameter id 0x0071 and length 4 in little-endian order, then the value with 3 in its last
  // byte. The match therefore relies on the participant sending little-endian.
  static const uint8_t STATUS[8] = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03};
  return std::search(inline_qos.begin(), inline_qos.end(), STATUS, STATUS + 8) != inline_qos.end();
}

// A static destination locator of domain 0 on 127.0.0.1 for participant
// `id`; the configuration owns its entries.
bool add_static_locator(Config *config, int16_t id) {
  auto *entry = static_cast<StaticDestinationLocator *>(std::malloc(sizeof(StaticDestinationLocator)));
  if (entry == nullptr) return false;
  *entry = {0, id, 0x7f000001u};
  // The list is created with the first entry; later calls add to the same one. If it cannot be
  // created, the entry has no owner yet and is freed here.
  if (config->static_locators == nullptr) config->static_locators = pn_linkedlist_create(5, 0);
  if (config->static_locators == nullptr) {
    std::free(entry);
    return false;
  }
  config->static_locators->add(config->static_locators, entry);
  return true;
}

}  // namespace

TEST(SpdpSend, AnnouncementAboveTheDatagramGoesAsFragmentsAndComesBackWhole) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    // The fragment sizes expected below follow from this datagram size, so a changed default fails
    // here and not in the arithmetic.
    CHILD_CHECK(p != nullptr && p->rtps.datagram_size == 1472);
    Catcher catcher(0);
    CHILD_CHECK(catcher.ok());
    DomainParticipantProxy destination{};
    loopback_destination(&destination, catcher.port());

    // 1400 payload bytes and a 24-byte inline QoS: 1272 < 1424, so two
    // fragments of 1272 and 128 bytes.
    Data *d = BuiltinParticipantWriter_create_spdp_data(spdp_writer(p), nullptr);
    // The inline QoS counts towards the size: 1400 + 24 = 1424 does not fit into 1272.
    CHILD_CHECK(d != nullptr && d->sample.inline_qos_length == 24);
    auto *payload = static_cast<uint8_t *>(Data_alloc_serialized(d, 1400));
    CHILD_CHECK(payload != nullptr);
    const uint8_t header[4] = {0x00, 0x03, 0x00, 0x00};
    std::memcpy(payload, header, 4);
    // Values depend on the position, so fragments joined in the wrong order or at a wrong offset
    // do not compare equal.
    for (size_t i = 4; i < 1400; ++i) payload[i] = uint8_t(i * 7);
    // Copied before the write, as the test does not touch d once it is handed over.
    const Bytes sent(payload, payload + 1400);
    CHILD_CHECK(BuiltinParticipantWriter_write_created(spdp_writer(p), d, &destination) == 0);

    std::vector<Sample> fragments;
    // Reads at most 8 datagrams with up to 2 seconds for each, so a missing fragment fails the
    // test and does not hang it. Submessages of other kinds are passed over.
    for (int i = 0; i < 8 && fragments.size() < 2; ++i)
      for (Sample &s : samples_of(catcher.next(2000)))
        if (s.id == 0x16) fragments.push_back(std::move(s));
    CHILD_CHECK(fragments.size() == 2);
    CHILD_CHECK(fragments[0].fragment_start == 1 && fragments[1].fragment_start == 2);
    // The last fragment also states the full fragment size of 1272, although it carries just 1400
    // - 1272 = 128 bytes.
    for (const Sample &f : fragments) CHILD_CHECK(f.fragment_size == 1272 && f.sample_size == 1400);
    CHILD_CHECK(fragments[0].payload.size() == 1272 && fragments[1].payload.size() == 128);
    Bytes joined = fragments[0].payload;
    joined.insert(joined.end(), fragments[1].payload.begin(), fragments[1].payload.end());
    CHILD_CHECK(joined == sent);

    // One byte less and the sample fits one DATA: 1224 + 24 = 1248 <= 1272.
    d = BuiltinParticipantWriter_create_spdp_data(spdp_writer(p), nullptr);
    // With 24 bytes of inline QoS again, 1248 + 24 = 1272 just reaches the fragment size seen
    // above and still goes out as one DATA.
    payload = static_cast<uint8_t *>(Data_alloc_serialized(d, 1248));
    std::memcpy(payload, header, 4);
    CHILD_CHECK(BuiltinParticipantWriter_write_created(spdp_writer(p), d, &destination) == 0);
    bool whole = false;
    for (int i = 0; i < 4 && !whole; ++i)
      for (const Sample &s : samples_of(catcher.next(2000)))
        whole = whole || (s.id == 0x15 && s.payload.size() == 1248);
    CHILD_CHECK(whole);

    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(SpdpSend, StaticLocatorHearsEveryAnnouncementAndTheDisposal) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    Config *config = KORVODDS_CONFIG;
    CHILD_CHECK(config != nullptr);
    // The interval and the static locator are set before the participant is created, so they are
    // in place for its first announcement.
    config->participant_announce_interval = 50000000;  // 50 ms
    // Participant 3 of domain 0 on 127.0.0.1: 7410 + 6 = 7416.
    CHILD_CHECK(add_static_locator(config, 3));
    // Bound before the participant exists, so that the first announcement already finds an open
    // socket.
    Catcher catcher(uint16_t(spdp_static_locator_port(0, 3)));
    CHILD_CHECK(catcher.ok() && catcher.port() == 7416);

    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    int announcements = 0;
    // Two announcements are awaited, as one alone would not show that they repeat.
    for (int i = 0; i < 40 && announcements < 2; ++i)
      for (const Sample &s : samples_of(catcher.next(2000)))
        if (s.id == 0x15 && s.writer_id == 0x000100c2u && !s.payload.empty()) ++announcements;
    CHILD_CHECK(announcements >= 2);

    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    bool disposal = false;
    // Announcements sent before the deletion may still be queued in the socket. They carry a
    // payload, so the loop reads past them to the disposal.
    for (int i = 0; i < 40 && !disposal; ++i)
      for (const Sample &s : samples_of(catcher.next(2000)))
        disposal = disposal ||
                   (s.id == 0x15 && s.writer_id == 0x000100c2u && s.payload.empty() && has_status_info_3(s.inline_qos));
    CHILD_CHECK(disposal);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// What leaves for everybody in the secure SPDP writer's name also reaches the
// configured static peers: a participant record the security plug-in asks
// to send (event 0x1000 without a destination) and the secure disposal sent
// at participant deletion.
TEST(SpdpSend, SecureRequestsAndDisposalReachTheStaticLocators) {
  EXPECT_CHILD_OK(run_in_netns([] {
    dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
    Config *config = KORVODDS_CONFIG;
    CHILD_CHECK(config != nullptr);
    CHILD_CHECK(add_static_locator(config, 4));
    // Opened before the participant is created, so nothing sent to this locator arrives at a
    // closed port.
    Catcher catcher(uint16_t(spdp_static_locator_port(0, 4)));
    CHILD_CHECK(catcher.ok());
    dds_DomainParticipant *p = create_on_loopback(factory, 0);
    CHILD_CHECK(p != nullptr);
    RtpsWriter *writer = spdp_writer(p);
    CHILD_CHECK(writer != nullptr);

    // The first secure sample the catcher hears: with a payload or without.
    auto heard_secure = [&](bool with_payload, Sample *out) {
      // The participant's ordinary announcements arrive at this socket too and are told apart by
      // the writer id. The payload test is true when a payload is present exactly as asked; the
      // sample is copied out because the list it sits in ends with the loop.
      for (int i = 0; i < 40; ++i)
        for (const Sample &s : samples_of(catcher.next(2000)))
          if (s.id == 0x15 && s.writer_id == 0xff0101c2u && s.payload.empty() != with_payload) {
            *out = s;
            return true;
          }
      return false;
    };
    // An ordinary announcement relabelled with the secure writer and reader ids stands in for the
    // plug-in's record, so the test calls on_write itself.
    Data *request = BuiltinParticipantWriter_create_spdp_data(writer, nullptr);
    CHILD_CHECK(request != nullptr);
    request->writer_id = 0xff0101c2u;  // as the plug-in hands it over
    request->reader_id = 0xff0101c7u;
    BuiltinParticipantSecureWriter_on_write(writer, nullptr, request);
    Sample announced;
    CHILD_CHECK(heard_secure(true, &announced));

    // Called directly so that its result can be checked, and before the participant, whose
    // built-in writer it uses, is deleted.
    CHILD_CHECK(BuiltinParticipantSecureWriter_write_deleted(writer, nullptr) == 0);
    Sample disposal;
    CHILD_CHECK(heard_secure(false, &disposal));
    CHILD_CHECK(has_status_info_3(disposal.inline_qos));
    // RTPS sequence numbers start at 1, so 0 would mean that the disposal was sent without one.
    CHILD_CHECK(disposal.seq > 0);

    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

TEST(SpdpReassembly, FragmentsInEitherOrderAndRefusedNumbers) {
  // Bytes not listed are zero; the two prefixes differ in their first byte.
  const uint8_t receiver[12] = {0xaa};
  const uint8_t sender[12] = {0xbb, 1};
  Bytes sample(3000);
  // A pattern by position, so that a fragment placed at a wrong offset shows in the final memcmp.
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = uint8_t(i * 13 + 1);
  // A fragment of `sample` with the given numbers and `size` payload bytes
  // taken from where fragment `number` starts.
  auto fragment = [&](int64_t seq, uint32_t number, uint32_t fragment_size, uint32_t sample_size, size_t size) {
    // The test frees none of the fragments it passes to spdp_reassemble, just the samples that
    // come back. Partial samples are remembered between calls, so the order of the calls below
    // matters.
    Data *d = Data_alloc();
    d->kind = RTPS_KIND_DATA_FRAG;
    std::memcpy(d->source_prefix, sender, 12);
    d->sample.sequence_number = seq;
    d->sample.fragment_starting_num = number;
    d->sample.fragments_in_submessage = 1;
    d->sample.fragment_size = fragment_size;
    d->sample.sample_size = sample_size;
    auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, size));
    // Fragment numbers start at 1: number 2 at size 2000 starts at byte 2000. Number 0 wraps to an
    // offset far beyond the sample, and the next line then fills in zeros without reading there.
    const size_t from = size_t(number - 1) * fragment_size;
    for (size_t i = 0; i < size; ++i) bytes[i] = from + i < sample.size() ? sample[from + i] : 0;
    return d;
  };
  // 3000 bytes in fragments of 2000: fragment 2 is the last 1000.
  EXPECT_EQ(spdp_reassemble(receiver, fragment(1, 2, 2000, 3000, 1000)), nullptr);
  // Fragment 1 arrives last and closes the gap: 2000 + 1000 bytes make the 3000, and the call
  // returns the whole sample.
  Data *whole = spdp_reassemble(receiver, fragment(1, 1, 2000, 3000, 2000));
  ASSERT_NE(whole, nullptr);
  // The result looks like a sample that was never fragmented: its kind is DATA and its fragment
  // size is cleared.
  EXPECT_EQ(whole->kind, RTPS_KIND_DATA);
  EXPECT_EQ(whole->sample.fragment_size, 0u);
  ASSERT_EQ(Data_get_serialized_size(whole), 3000u);
  EXPECT_EQ(std::memcmp(Data_get_serialized_data(whole), sample.data(), 3000), 0);
  Data_free(whole);

  // A fragment of the next sample from the same sender starts over.
  EXPECT_EQ(spdp_reassemble(receiver, fragment(2, 1, 2000, 3000, 2000)), nullptr);
  // Fragment 1 of sample 2 is still waiting here. Joined with this fragment 2 it would make 3000
  // bytes out of two different samples, so nothing may come back until sample 3 has its own first
  // fragment.
  EXPECT_EQ(spdp_reassemble(receiver, fragment(3, 2, 2000, 3000, 1000)), nullptr);
  whole = spdp_reassemble(receiver, fragment(3, 1, 2000, 3000, 2000));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->sample.sequence_number, 3);
  Data_free(whole);

  // Numbers a peer may not make us act on: each fragment is dropped.
  struct Bad {
    const char *name;
    // Same order as the arguments of fragment(). With 3000 bytes in pieces of 2000 there are two
    // fragments, so number 3 lies beyond the sample, and fragment 1 has to bring 2000 bytes, not
    // 100.
    uint32_t number, fragment_size, sample_size;
    size_t size;
  } bad[] = {
      {"fragment beyond the sample", 3, 2000, 3000, 1000},
      {"fragment number 0", 0, 2000, 3000, 2000},
      {"fragment size 0", 1, 0, 3000, 10},
      {"sample above the cap", 1, 2000, SPDP_SAMPLE_MAX + 1, 2000},
      {"payload shorter than the fragment", 1, 2000, 3000, 100},
      {"sample size 0", 1, 2000, 0, 2000},
  };
  for (const Bad &b : bad) {
    // Adds the case's name to a failure message, as all cases share one expectation.
    SCOPED_TRACE(b.name);
    EXPECT_EQ(spdp_reassemble(receiver, fragment(4, b.number, b.fragment_size, b.sample_size, b.size)), nullptr);
  }
  // A DATA passes through untouched.
  Data *plain = Data_alloc();
  // The very same pointer comes back, so the caller still owns it and frees it once.
  plain->kind = RTPS_KIND_DATA;
  EXPECT_EQ(spdp_reassemble(receiver, plain), plain);
  Data_free(plain);
}
