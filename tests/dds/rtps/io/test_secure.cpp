// Secured delivery path with the tests' own plug-in: records go over UDP even
// to a participant of this process, protected submessages and messages,
// reader handles, datagram splitting when a protected submessage no longer
// fits, IPv6 destinations, and failures that send nothing; plus the flat
// datagram writer's bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dds/core/config/config_test_support.h"
#include "test_io_support.h"
#include "test_secure_plugin.h"
#include "rtps_datagram.h"
#include "rtps_parse.h"

namespace {

using namespace korvo::test;

constexpr rtps_EntityId kUserWriter = 0x00000102;

int g_security_handle;

struct Matches {
  std::vector<rtps_EntityId> asked;
  static uint64_t reader(RTPSWriterIO *, const rtps_GuidPrefix, rtps_EntityId id) {
    current->asked.push_back(id);
    return 0x77;
  }
  static uint64_t writer(RTPSReaderIO *, const rtps_GuidPrefix, rtps_EntityId) { return 0x88; }
  static Matches *current;
};
Matches *Matches::current = nullptr;

// A secured participant with a user writer and a reader, a participant of
// this process as the remote, whose locators lead to a capturing socket.
struct SecureLink {
  TestPlugin plugin;
  Matches matches;
  LocalParticipant local;
  LocalParticipant receiver;
  Capture capture;
  RemoteParticipant remote{0x60};
  RTPSWriterIO writer{};
  RTPSReaderIO reader{};
  explicit SecureLink(int family = 4) : local(family, 0x10), receiver(family, 0x60), capture(family) {
    Matches::current = &matches;
    local.io.security_handle = &g_security_handle;
    capture.attach(&remote.proxy);
    remote.proxy.local = &receiver.io;  // same process: still over UDP
    writer.participant = &local.io;
    writer.entity_id = kUserWriter;
    writer.reader_crypto_handle = Matches::reader;
    reader.participant = &local.io;
    reader.writer_crypto_handle = Matches::writer;
  }
  ~SecureLink() { Matches::current = nullptr; }
};

// The plain bytes of a DATA submessage as the normal writer makes them.
std::vector<uint8_t> plain_submessage(Data *d) {
  auto m = std::make_unique<IOMessage>();
  m->size_limit = 65000;
  EXPECT_EQ(IOMessage_write_DataMessage(m.get(), d), 0);
  EXPECT_EQ(IOMessage_finish(m.get()), 0);
  std::vector<uint8_t> out(m->total_length);
  IOMessage_copy(m.get(), out.data(), out.size());
  return out;
}

bool logged(const LogCapture &log, const std::string &text) {
  for (const auto &line : log.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(SecureDeliver, DataToAParticipantOfThisProcessLeavesProtectedOnTheWire) {
  SecureLink link;
  ASSERT_TRUE(link.local.ok && link.receiver.ok);
  Data *d = data_record(link.local.io.guid_prefix, kUserWriter, 3, 200);
  RTPSDeliveryItem item = {&link.remote.proxy, d};
  const ssize_t sent = rtps_deliver_from_writer(&link.writer, &item, 1);
  ASSERT_GT(sent, 0);
  std::vector<uint8_t> m = link.capture.receive();
  ASSERT_EQ(m.size(), size_t(sent));
  const std::vector<uint8_t> ids = {RTPS_KIND_INFO_DST, RTPS_KIND_INFO_TS, RTPS_KIND_SEC_PREFIX, 0x30, 0x32};
  EXPECT_EQ(submessage_ids(m), ids);
  const size_t prefix_at = 20 + 16 + 12;
  // The wire carries the plug-in's wrapping of exactly the plain DATA.
  EXPECT_EQ(test_plugin_unwrap(m.data() + prefix_at, m.size() - prefix_at), plain_submessage(d));
  EXPECT_EQ(link.plugin.last_reader_handle, 0x77u);
  ASSERT_EQ(link.matches.asked.size(), 1u);
  EXPECT_EQ(link.matches.asked[0], d->reader_id);

  // The parser keeps SEC_PREFIX..SEC_POSTFIX whole in one record.
  const std::vector<uint8_t> wire = m;
  uint8_t *cursor = m.data();
  uint32_t remaining = static_cast<uint32_t>(m.size());
  Data *records[8] = {};
  const size_t n = rtps_read_Data(&cursor, &remaining, records, 8, nullptr, nullptr);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(records[0]->kind, RTPS_KIND_SEC_PREFIX);
  ASSERT_EQ(records[0]->secure.secure_length, wire.size() - prefix_at);
  EXPECT_EQ(std::memcmp(records[0]->secure.secure_bytes, wire.data() + prefix_at, wire.size() - prefix_at), 0);
  Data_free(records[0]);
  Data_free(d);

  EXPECT_EQ(link.writer.unicast.packets, 1u);
  EXPECT_EQ(link.writer.unicast.bytes, uint64_t(sent));
  std::lock_guard<std::mutex> lock(link.receiver.inbox.mutex);
  EXPECT_TRUE(link.receiver.inbox.records.empty());  // no direct hand-over
}

TEST(SecureDeliver, StatelessWriterAddressesTheStatelessReader) {
  SecureLink link;
  ASSERT_TRUE(link.local.ok);
  Data *d = heartbeat_record(link.local.io.guid_prefix, 0xFF0202C3, 1);
  d->reader_id = 0;
  RTPSDeliveryItem item = {&link.remote.proxy, d};
  EXPECT_GT(rtps_deliver_from_writer(&link.writer, &item, 1), 0);
  Data_free(d);
  ASSERT_EQ(link.matches.asked.size(), 1u);
  EXPECT_EQ(link.matches.asked[0], 0xFF0202C4u);
}

TEST(SecureDeliver, ProtectionWithoutAWriterHandleSendsNothing) {
  SecureLink link;
  ASSERT_TRUE(link.local.ok);
  link.plugin.writer_handle = 0;
  LogCapture log;
  Data *d = data_record(link.local.io.guid_prefix, kUserWriter, 1, 32);
  RTPSDeliveryItem item = {&link.remote.proxy, d};
  EXPECT_EQ(rtps_deliver_from_writer(&link.writer, &item, 1), -1);
  Data_free(d);
  EXPECT_TRUE(logged(log, "Failed to send datawriter's message; invalid security handle"));
  EXPECT_TRUE(link.capture.receive(100).empty());
}

TEST(SecureDeliver, ProtectedSubmessageThatNoLongerFitsStartsTheNextDatagram) {
  SecureLink link;
  ASSERT_TRUE(link.local.ok);
  // Room for header, INFO_DST, one protected DATA (with INFO_TS) and a second
  // plain one, but not for the second's protected form.
  const uint32_t plain = 12 + 24 + 100;
  const uint32_t one = 12 + test_plugin_protected_size(24 + 100);
  link.local.io.datagram_size = 20 + 16 + one + plain + 14;
  LogCapture log;
  Data *a = data_record(link.local.io.guid_prefix, kUserWriter, 1, 100);
  Data *b = data_record(link.local.io.guid_prefix, kUserWriter, 2, 100);
  RTPSDeliveryItem items[] = {{&link.remote.proxy, a}, {&link.remote.proxy, b}};
  EXPECT_GT(rtps_deliver_from_writer(&link.writer, items, 2), 0);
  Data_free(a);
  Data_free(b);
  EXPECT_TRUE(logged(log, "Message Size over"));
  const std::vector<uint8_t> ids = {RTPS_KIND_INFO_DST, RTPS_KIND_INFO_TS, RTPS_KIND_SEC_PREFIX, 0x30, 0x32};
  EXPECT_EQ(submessage_ids(link.capture.receive()), ids);
  EXPECT_EQ(submessage_ids(link.capture.receive()), ids);
  EXPECT_EQ(link.writer.unicast.packets, 2u);
}

TEST(SecureDeliver, WholeMessageProtectionNamesTheRemoteParticipant) {
  SecureLink link;
  ASSERT_TRUE(link.local.ok);
  link.plugin.protect_messages = true;
  Data *d = heartbeat_record(link.local.io.guid_prefix, kUserWriter, 4);
  RTPSDeliveryItem item = {&link.remote.proxy, d};
  EXPECT_GT(rtps_deliver_from_writer(&link.writer, &item, 1), 0);
  Data_free(d);
  const std::vector<uint8_t> ids = {RTPS_KIND_SRTPS_PREFIX, 0x30, 0x34};
  EXPECT_EQ(submessage_ids(link.capture.receive()), ids);
  EXPECT_EQ(link.plugin.single_message_calls, 1);
  uint8_t guid[16];
  std::memcpy(guid, link.remote.proxy.guid_prefix, 12);
  const uint8_t participant[4] = {0x00, 0x00, 0x01, 0xC1};
  std::memcpy(guid + 12, participant, 4);
  EXPECT_EQ(std::memcmp(link.plugin.last_receiver_guid.load().data(), guid, 16), 0);
}

// Both directions reach IPv6 participants at their true addresses.
TEST(SecureDeliver, IPv6Destinations) {
  SecureLink link(6);
  if (!link.local.ok || link.capture.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  Data *d = data_record(link.local.io.guid_prefix, kUserWriter, 1, 40);
  RTPSDeliveryItem item = {&link.remote.proxy, d};
  EXPECT_GT(rtps_deliver_from_writer(&link.writer, &item, 1), 0);
  Data_free(d);
  EXPECT_FALSE(link.capture.receive().empty());
  Data *ack = acknack_record(link.local.io.guid_prefix, link.remote.proxy.guid_prefix, kUserWriter);
  const ssize_t sent = rtps_deliver_from_reader(&link.reader, &link.remote.proxy, &ack, 1);
  Data_free(ack);
  EXPECT_GT(sent, 0);
  const std::vector<uint8_t> ids = {RTPS_KIND_INFO_DST, RTPS_KIND_SEC_PREFIX, 0x30, 0x32};
  EXPECT_EQ(submessage_ids(link.capture.receive()), ids);
  EXPECT_EQ(link.reader.udp.packets, 1u);
}

TEST(SecureDeliver, ReaderAcknowledgementAndItsFailures) {
  SecureLink link;
  ASSERT_TRUE(link.local.ok);
  Data *ack = acknack_record(link.local.io.guid_prefix, link.remote.proxy.guid_prefix, kUserWriter);
  const ssize_t sent = rtps_deliver_from_reader(&link.reader, &link.remote.proxy, &ack, 1);
  ASSERT_GT(sent, 0);
  std::vector<uint8_t> m = link.capture.receive();
  ASSERT_EQ(m.size(), size_t(sent));
  EXPECT_EQ(std::memcmp(m.data() + 8, link.local.io.guid_prefix, 12), 0);
  EXPECT_EQ(link.reader.udp.bytes, uint64_t(sent));

  LogCapture log;
  // A record that cannot be written is never sent half-written.
  Data *hb = heartbeat_record(link.local.io.guid_prefix, kUserWriter, 1);
  EXPECT_EQ(rtps_deliver_from_reader(&link.reader, &link.remote.proxy, &hb, 1), -1);
  Data_free(hb);
  // A datagram too small for the acknowledgement: nothing is sent.
  link.local.io.datagram_size = 40;
  EXPECT_EQ(rtps_deliver_from_reader(&link.reader, &link.remote.proxy, &ack, 1), -1);
  link.local.io.datagram_size = 1472;
  // The plug-in refusing: logged, nothing sent.
  link.plugin.fail_encrypt = true;
  EXPECT_EQ(rtps_deliver_from_reader(&link.reader, &link.remote.proxy, &ack, 1), -1);
  EXPECT_TRUE(logged(log, "Failed to encrypt datareader submessage"));
  link.plugin.fail_encrypt = false;
  link.plugin.reader_handle = 0;
  EXPECT_EQ(rtps_deliver_from_reader(&link.reader, &link.remote.proxy, &ack, 1), -1);
  Data_free(ack);
  EXPECT_TRUE(link.capture.receive(100).empty());
  EXPECT_EQ(link.reader.udp.packets, 1u);
}

TEST(Datagram, StateAndSendRules) {
  std::vector<uint8_t> buffer(65536);
  rtps_Datagram dg = {buffer.data(), 0, 0, 200, 65535};
  const rtps_GuidPrefix prefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(rtps_Datagram_send(&dg, -1, 0x7F000001, 9), -1);  // nothing written yet
  ASSERT_EQ(rtps_Datagram_write_RTPSHeader(&dg, prefix), 0);
  rtps_Datagram_store_state(&dg);
  // A DATA too large for the room is refused and leaves the length alone.
  Data *big = data_record(prefix, kUserWriter, 1, 400);
  EXPECT_EQ(rtps_Datagram_write_DataMessage(&dg, big), rtps_RETCODE_ILLEGAL_LENGTH);
  EXPECT_EQ(dg.position, 20u);
  rtps_Datagram_load_state(&dg);
  EXPECT_EQ(dg.position, 20u);
  // The same bytes as the normal writer, payload copied in.
  Data *small = data_record(prefix, kUserWriter, 2, 40);
  ASSERT_EQ(rtps_Datagram_write_DataMessage(&dg, small), 0);
  const std::vector<uint8_t> plain = plain_submessage(small);
  ASSERT_EQ(dg.position, 20u + plain.size());
  EXPECT_EQ(std::memcmp(buffer.data() + 20, plain.data(), plain.size()), 0);
  EXPECT_EQ(rtps_Datagram_avail(&dg), 200u - dg.position);
  // A buffer smaller than the size limit bounds the room as well.
  rtps_Datagram tight = {buffer.data(), 20, 20, 200, 100};
  EXPECT_EQ(rtps_Datagram_avail(&tight), 80u);
  Data *middle = data_record(prefix, kUserWriter, 3, 100);
  EXPECT_EQ(rtps_Datagram_write_DataMessage(&tight, middle), rtps_RETCODE_ILLEGAL_LENGTH);
  EXPECT_EQ(tight.position, 20u);
  Data_free(middle);
  Data_free(big);
  Data_free(small);
  rtps_Datagram none = {nullptr, 10, 0, 200, 65535};
  EXPECT_EQ(rtps_Datagram_send(&none, 0, 0x7F000001, 9), -1);
  EXPECT_EQ(rtps_Datagram_send(nullptr, 0, 0x7F000001, 9), -1);
}

}  // namespace

// The secured path reuses its buffers without clearing them, so its writers,
// too, must write every byte they count: written over 0x00 and over 0xFF,
// the datagrams are the same.
TEST(Datagram, EveryCountedByteIsWritten) {
  const rtps_GuidPrefix us = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const rtps_GuidPrefix them = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::unique_ptr<Data, void (*)(Data *)> hb(heartbeat_record(us, 0x102, 9), Data_free);
  std::unique_ptr<Data, void (*)(Data *)> data(data_record(us, 0x102, 3, 7), Data_free);  // padded
  std::unique_ptr<Data, void (*)(Data *)> ack(acknack_record(them, us, 0x102), Data_free);
  auto build = [&](uint8_t fill) {
    std::vector<uint8_t> buffer(RTPSSecureBuffers::kSize, fill);
    rtps_Datagram dg = {buffer.data(), 0, 0, 65507, RTPSSecureBuffers::kSize - 1};
    EXPECT_EQ(rtps_Datagram_write_RTPSHeader(&dg, us), 0);
    EXPECT_EQ(rtps_Datagram_write_InfoDestinationMessage(&dg, them), 0);
    EXPECT_EQ(rtps_Datagram_write_InfoTimestampMessage(&dg, 5, 6), 0);
    EXPECT_EQ(rtps_Datagram_write_HeartbeatMessage(&dg, hb.get()), 0);
    EXPECT_EQ(rtps_Datagram_write_DataMessage(&dg, data.get()), 0);
    EXPECT_EQ(rtps_Datagram_write_AckNackMessage(&dg, ack.get()), 0);
    buffer.resize(dg.position);
    return buffer;
  };
  EXPECT_EQ(build(0x00), build(0xFF));
}
