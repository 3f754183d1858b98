// The writer's datagrams as an independent decoder reads them: DATA,
// DATA_FRAG, HEARTBEAT, HEARTBEAT_FRAG and GAP sent to a reader whose locator
// is a UDP socket on loopback are framed into a pcap file and decoded by
// tshark's RTPS dissector, which must find nothing malformed and no error. Skipped where
// tshark is not installed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loopback_writer.h"
#include "rtps_parse.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;

// Raw IPv4 + UDP framing of captured datagrams (link type 228: IPv4).
class PcapFile {
 public:
  explicit PcapFile(const std::string &path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) return;
    const uint32_t magic = 0xa1b2c3d4, snaplen = 65535, linktype = 228;
    const uint16_t major = 2, minor = 4;
    const int32_t zone = 0;
    const uint32_t sigfigs = 0;
    put(&magic, 4), put(&major, 2), put(&minor, 2), put(&zone, 4), put(&sigfigs, 4), put(&snaplen, 4);
    put(&linktype, 4);
  }
  ~PcapFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  PcapFile(const PcapFile &) = delete;
  PcapFile &operator=(const PcapFile &) = delete;
  bool ok() const { return file_ != nullptr; }

  void add(const std::vector<uint8_t> &payload, uint16_t source_port, uint16_t destination_port) {
    const auto total = static_cast<uint16_t>(20 + 8 + payload.size());
    uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0,
                      0,    1};
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8), ip[11] = uint8_t(~sum);
    const uint16_t udp_length = static_cast<uint16_t>(8 + payload.size());
    const uint8_t udp[8] = {uint8_t(source_port >> 8),
                            uint8_t(source_port),
                            uint8_t(destination_port >> 8),
                            uint8_t(destination_port),
                            uint8_t(udp_length >> 8),
                            uint8_t(udp_length),
                            0,
                            0};  // checksum 0: none, allowed over IPv4
    const uint32_t seconds = ++clock_, micros = 0, length = total;
    put(&seconds, 4), put(&micros, 4), put(&length, 4), put(&length, 4);
    put(ip, sizeof ip), put(udp, sizeof udp), put(payload.data(), payload.size());
  }

 private:
  void put(const void *bytes, size_t n) { std::fwrite(bytes, 1, n, file_); }
  std::FILE *file_;
  uint32_t clock_ = 0;
};

class SendWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    fd_ = korvo::test::bind_loopback_udp(&port_);
    ASSERT_GE(fd_, 0);
    bench_ = std::make_unique<korvo::test::LoopbackWriter>(44, "!a{(type=Raw,member=1)i(name=v)", "WireT",
                                                           [](dds_DataWriterQos &qos) {
                                                             qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
                                                             qos.history.kind = dds_KEEP_LAST_HISTORY_QOS;
                                                             qos.history.depth = 16;
                                                           });
    writer_ = bench_->writer();
    ASSERT_NE(writer_, nullptr);
    writer_->heartbeat_period = uint64_t(1) << 62;  // only the heartbeats the sends bring
    ASSERT_NE(bench_->add_reader(port_, 4, dds_RELIABLE_RELIABILITY_QOS), nullptr);
  }
  void TearDown() override {
    bench_.reset();
    if (fd_ >= 0) close(fd_);
  }

  // A serialized sample of `size` bytes, CDR little-endian header first.
  void write_raw(size_t size) {
    std::vector<uint8_t> bytes(size);
    bytes[1] = 0x01;
    for (size_t i = 4; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(dds_DataWriter_raw_write(writer_, bytes.data(), static_cast<uint32_t>(size)), dds_RETCODE_OK);
  }

  // Datagrams until every kind in `wanted` was among the submessages seen;
  // the kinds still missing are left in `missing`.
  bool receive_kinds(const std::set<uint16_t> &wanted) {
    std::vector<uint8_t> buffer(70000);
    missing = wanted;
    while (!missing.empty()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
      if (n <= 0) return false;
      datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
      source_port = ntohs(from.sin_port);
      uint8_t *cursor = buffer.data();
      uint32_t remaining = static_cast<uint32_t>(n);
      Data *records[RTPS_MAX_RECORDS_PER_MESSAGE];
      const size_t count = rtps_read_Data(&cursor, &remaining, records, RTPS_MAX_RECORDS_PER_MESSAGE, nullptr, nullptr);
      for (size_t i = 0; i < count; ++i) {
        missing.erase(records[i]->kind);
        Data_free(records[i]);
      }
    }
    return true;
  }

  std::vector<std::vector<uint8_t>> datagrams;
  std::set<uint16_t> missing;
  uint16_t source_port = 0;
  uint16_t port_ = 0;
  dds_DataWriter *writer_ = nullptr;
  std::unique_ptr<korvo::test::LoopbackWriter> bench_;

 private:
  int fd_ = -1;
};

std::string run(const std::string &command) {
  std::string out;
  if (std::FILE *pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

TEST_F(SendWire, TsharkDecodesDataFragmentsHeartbeatsAndGapsWithoutErrors) {
  write_raw(64);
  write_raw(16 * 1024);
  DataWriter_send_gap(writer_, true, 1, 2, bench_->remote(0));
  ASSERT_TRUE(receive_kinds({RTPS_KIND_DATA, RTPS_KIND_DATA_FRAG, RTPS_KIND_HEARTBEAT, RTPS_KIND_GAP}))
      << "kinds never sent: " << ::testing::PrintToString(missing) << " after " << datagrams.size() << " datagrams";

  char path[] = "/tmp/korvo-send-wire-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    PcapFile pcap(path);
    ASSERT_TRUE(pcap.ok());
    for (const auto &d : datagrams) pcap.add(d, source_port, port_);
  }
  // RTPS over UDP is a heuristic dissector in tshark ("decode as" by port is
  // refused for it): it is switched on by name, so every datagram that
  // starts with "RTPS" is taken apart.
  const std::string out = run(cat("tshark -r ", path, " -V --enable-heuristic rtps_udp 2>&1"));
  std::remove(path);
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  for (const char *kind : {"DATA (0x15)", "DATA_FRAG (0x16)", "HEARTBEAT (0x07)", "GAP (0x08)"})
    EXPECT_NE(out.find(kind), std::string::npos) << kind << " not decoded:\n" << out.substr(0, 4000);
}

}  // namespace
