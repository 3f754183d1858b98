// The participant's DATA(p), big-endian as the security plug-in sees it and
// little-endian as it goes on the wire, framed into a pcap file and checked
// by tshark's RTPS dissector when it is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/dcps.h>

#include "data.h"
#include "participant.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "spdp.h"

namespace korvo::test {
namespace {

// Reads two bytes, high byte first, so 0x02 0x03 gives 0x0203. There is no bounds check: the
// caller makes sure that p[1] can be read.
uint16_t be16(const uint8_t *p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// Network order, for the IP and UDP header fields.
void put_be16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put_le16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// Low byte first whatever the host's order is: 0xa1b2c3d4 is stored as d4 c3 b2 a1.
void put_le32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// One SPDP DATA message around `payload` (encapsulation header included), in
// a raw-IPv4 pcap record to the discovery port, written to `path`.
bool write_spdp_pcap(const char *path, const uint8_t prefix[12], const uint8_t *payload, uint32_t length) {
  // Magic, protocol version 2.3 and vendor id 0x0111. With the 12 prefix bytes this makes the
  // 20-byte RTPS header.
  std::vector<uint8_t> rtps = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x11};
  rtps.insert(rtps.end(), prefix, prefix + 12);
  rtps.push_back(0x15);  // DATA, little-endian, with data
  // The little-endian flag covers the submessage's own fields. The payload states its byte order
  // in its encapsulation header, so the big-endian list can travel under the same flag.
  rtps.push_back(0x05);
  // The 20 bytes are flags (2), offset (2), two entity ids (8) and the sequence number (8). The
  // 16-bit lengths limit the payload: the IP total is 72 + length and must stay within 65535.
  put_le16(rtps, uint16_t(20 + length));
  put_le16(rtps, 0);   // extra flags
  // Counted from the end of this field: entity ids and sequence number, 8 bytes each. The inline
  // QoS flag is not set, so the payload starts right there.
  put_le16(rtps, 16);  // octets to inline QoS
  // Reader id, then writer id. Entity ids are plain octets and keep this order in a little-endian
  // submessage too.
  for (uint8_t b : {0x00, 0x01, 0x00, 0xc7, 0x00, 0x01, 0x00, 0xc2}) rtps.push_back(b);
  // The high word comes first, even though each word is little-endian.
  put_le32(rtps, 0);  // sequence number 1
  put_le32(rtps, 1);
  rtps.insert(rtps.end(), payload, payload + length);

  std::vector<uint8_t> ip;
  const uint16_t total = uint16_t(20 + 8 + rtps.size());
  for (uint8_t b : {0x45, 0x00}) ip.push_back(b);
  put_be16(ip, total);
  // The checksum at offsets 10 and 11 has to be zero while the sum below runs over all 20 header
  // bytes.
  for (uint8_t b : {0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 127, 0, 0, 1, 239, 255, 0, 1}) ip.push_back(b);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += be16(&ip[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries are folded back by now, so the complement's low 16 bits are the header checksum.
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  put_be16(ip, 7400);
  put_be16(ip, 7400);
  // The UDP length includes its own 8-byte header.
  put_be16(ip, uint16_t(8 + rtps.size()));
  // Zero means that no checksum was computed, which UDP over IPv4 allows.
  put_be16(ip, 0);
  ip.insert(ip.end(), rtps.begin(), rtps.end());

  std::vector<uint8_t> file;
  // The 24-byte pcap file header starts here. Readers take the file's byte order from how this
  // magic number is stored.
  put_le32(file, 0xa1b2c3d4);
  put_le16(file, 2);
  put_le16(file, 4);
  put_le32(file, 0);
  put_le32(file, 0);
  put_le32(file, 65535);
  put_le32(file, 101);  // raw IP
  // The record header: one second, zero microseconds, then captured and original length. They are
  // equal because nothing was cut off.
  put_le32(file, 1);
  put_le32(file, 0);
  put_le32(file, uint32_t(ip.size()));
  put_le32(file, uint32_t(ip.size()));
  file.insert(file.end(), ip.begin(), ip.end());
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose comes first in the expression so that the file is closed after a short write too. It
  // also reports data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers judge by the text.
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

}  // namespace

TEST(SpdpPcap, BothByteOrdersOfDataPAreWhatTsharkDecodes) {
  char path[] = "/tmp/korvo_pdp_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp serves to reserve a unique name. The child writes the file by path and the parent
  // reads it after the child has ended.
  close(fd);
  char le_path[] = "/tmp/korvo_pdp_le_XXXXXX";
  const int le_fd = mkstemp(le_path);
  ASSERT_GE(le_fd, 0);
  close(le_fd);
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
    // The returned length leaves out the 4-byte encapsulation header: the list starts at buffer +
    // 4 and the whole payload is length + 4 bytes.
    CHILD_CHECK(length > 8 && length % 4 == 0);
    const uint8_t header[4] = {0x00, 0x02, 0x00, 0x00};
    CHILD_CHECK(std::memcmp(buffer, header, 4) == 0);
    const uint8_t *list = buffer + 4;
    // Walk the list: protocol version, vendor id first, the sentinel last.
    std::vector<uint16_t> pids;
    for (uint32_t at = 0; at + 4 <= length;) {
      pids.push_back(be16(list + at));
      // Skips the 4-byte parameter header and the value: a 4-byte protocol version moves `at` from
      // 0 to 8, where the vendor id starts.
      at += 4 + be16(list + at + 2);
      if (pids.back() == 0x0001) CHILD_CHECK(at == length);
    }
    CHILD_CHECK(pids.size() >= 8);
    CHILD_CHECK(pids[0] == 0x0015 && pids[1] == 0x0016 && pids.back() == 0x0001);
    // Values of the first two parameters: the first header is at 0 and its value at 4, the second
    // header at 8 and its value at 12.
    CHILD_CHECK(be16(list + 4) == 0x0203 && be16(list + 12) == 0x0111);
    // These may stand anywhere between the vendor id and the sentinel. 0x002c is the user data set
    // above.
    for (uint16_t pid : {0x0033, 0x0032, 0x0048, 0x0031, 0x0002, 0x0050, 0x0058, 0x002c})
      CHILD_CHECK(std::find(pids.begin(), pids.end(), pid) != pids.end());

    // Too small by one byte: nothing; exactly enough: the same list.
    uint8_t exact[4096];
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(p, nullptr, exact, length + 3) == 0);
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(p, nullptr, exact, length + 4) == length);
    CHILD_CHECK(std::memcmp(exact, buffer, length + 4) == 0);
    CHILD_CHECK(DomainParticipant_get_serialized_pdp_be(nullptr, nullptr, exact, sizeof exact) == 0);

    CHILD_CHECK(write_spdp_pcap(path, p->rtps.guid_prefix, buffer, length + 4));
    Data *d = BuiltinParticipantWriter_create_spdp_data(
        DomainParticipant_builtin_writer(p, BUILTIN_SLOT_PARTICIPANT_WRITER), nullptr);
    CHILD_CHECK(d != nullptr);
    CHILD_CHECK(write_spdp_pcap(le_path, p->rtps.guid_prefix, static_cast<const uint8_t *>(Data_get_serialized_data(d)),
                                uint32_t(Data_get_serialized_size(d))));
    Data_free(d);
    CHILD_CHECK(dds_DomainParticipantFactory_delete_participant(factory, p) == dds_RETCODE_OK);
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
  // The skip comes after the child's byte checks, so those count without tshark too. GTEST_SKIP
  // returns, hence the files are removed first.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    std::remove(path);
    std::remove(le_path);
    GTEST_SKIP() << "tshark is not installed";
  }
  for (const char *file : {static_cast<const char *>(path), static_cast<const char *>(le_path)}) {
    // Error output is merged in, so a tshark failure shows up in the message of the expectations
    // below.
    const std::string decoded = run(std::string("tshark -n -r ") + file + " -V 2>&1");
    std::remove(file);
    EXPECT_NE(decoded.find("PID_PROTOCOL_VERSION"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("PID_SENTINEL"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("PID_DEFAULT_UNICAST_LOCATOR"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("PID_USER_DATA"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("[Expert Info (Error"), std::string::npos) << decoded;
  }
}

}  // namespace korvo::test
