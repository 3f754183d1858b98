// Golden datagrams: every submessage kind the writer emits, as literal bytes
// (little-endian fields, entity ids big-endian, padding commented), parsed
// back into records equal to the ones written, and decoded by tshark.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "dds/core/config/config_test_support.h"
#include "test_rtps_support.h"
#include "rtps_parse.h"
#include "rtps_param_values.h"

namespace {

using namespace korvo::test;

// readerId 0x00000107, writerId 0x00000102 as they go on the wire.
const Bytes kIds = {0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x01, 0x02};
// Puts the reader and writer ids in front of the rest. They account for 8 of the bytes in each
// submessage length below.
Bytes ids_then(Bytes rest) {
  return concat({kIds, rest});
}

// One case ties a record to its exact bytes and to a line of tshark output. `make` builds a new
// record on each call, so the two tests that walk the table share no state.
struct Golden {
  const char *name;
  std::function<RecordPtr()> make;
  // Answers 0 on success, which write_golden checks.
  std::function<int(IOMessage *, Data *)> write;
  Bytes submessage;          // expected bytes after the message header
  const char *tshark_field;  // a line tshark -V must print for it
};

std::vector<Golden> golden_cases() {
  return {
      {"heartbeat_final_liveliness",
       [] {
         RecordPtr d = make_record(RTPS_KIND_HEARTBEAT);
         // The last number needs more than 32 bits: 0x100000005 is sent as high word 1, then low
         // word 5, each little-endian, and tshark shows it as 4294967301. The length is 8 for the
         // ids, 16 for two sequence numbers and 4 for the count, 28 in all.
         d->heartbeat = {1, 0x100000005, 7, 1, 1, {}};
         return d;
       },
       IOMessage_write_HeartbeatMessage,
       concat({{0x07, 0x07, 0x1c, 0x00},                                  // HEARTBEAT, E|F|L, 28
               ids_then({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // firstSN: high 0, low 1
                         0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // lastSN: high 1, low 5
                         0x07, 0x00, 0x00, 0x00})}),                      // count
       "lastSeqNumber: 4294967301"},
      {"heartbeat_plain",
       [] {
         RecordPtr d = make_record(RTPS_KIND_HEARTBEAT);
         // With both flag fields 0 only the byte-order bit is left in the flags, 0x01 against 0x07
         // in the case above.
         d->heartbeat = {3, 4, 1, 0, 0, {}};
         return d;
       },
       IOMessage_write_HeartbeatMessage,
       concat({{0x07, 0x01, 0x1c, 0x00},  // HEARTBEAT, E, 28
               ids_then({0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})}),
       "firstAvailableSeqNumber: 3"},
      {"heartbeat_frag",
       [] {
         RecordPtr d = make_record(RTPS_KIND_HEARTBEAT_FRAG);
         d->heartbeat_frag = {3, 9, 2};
         return d;
       },
       IOMessage_write_HeartbeatFragMessage,
       concat({{0x13, 0x01, 0x18, 0x00},                                  // HEARTBEAT_FRAG, E, 24
               ids_then({0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // writerSN 3
                         0x09, 0x00, 0x00, 0x00,                          // lastFragmentNum
                         0x02, 0x00, 0x00, 0x00})}),                      // count
       "lastFragmentNum: 9"},
      {"gap_no_bits",
       [] {
         RecordPtr d = make_record(RTPS_KIND_GAP);
         // num_bits stays 0, so the bitmap has a base but no words: 8 + 8 + 8 + 4 = 28 bytes.
         d->gap.gap_start = 4;
         d->gap.bitmap_base = 6;
         return d;
       },
       IOMessage_write_GapMessage,
       concat({{0x08, 0x01, 0x1c, 0x00},                                  // GAP, E, 28: no bitmap words
               ids_then({0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // gapStart 4
                         0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // bitmapBase 6
                         0x00, 0x00, 0x00, 0x00})}),                      // numBits 0
       "gapStart: 4"},
      {"gap_33_bits",
       [] {
         RecordPtr d = make_record(RTPS_KIND_GAP);
         d->gap.gap_start = 4;
         d->gap.bitmap_base = 6;
         d->gap.num_bits = 33;
         // Bit 0 is the highest bit of a word, so bits 0 and 31 give 0x80000001 and bit 32 opens
         // the second word. Each word is then sent little-endian, which puts the 0x80 last.
         d->gap.bitmap[0] = 0x80000001u;
         d->gap.bitmap[1] = 0x80000000u;
         return d;
       },
       IOMessage_write_GapMessage,
       concat({{0x08, 0x01, 0x24, 0x00},  // GAP, E, 36: two bitmap words
               ids_then({0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00,  // numBits 33
                         0x01, 0x00, 0x00, 0x80,                                      // bits 0 and 31
                         0x00, 0x00, 0x00, 0x80})}),                                  // bit 32
       "numBits: 33"},
      {"acknack_final",
       [] {
         RecordPtr d = make_record(RTPS_KIND_ACKNACK);
         d->acknack.bitmap_base = 5;
         d->acknack.num_bits = 40;
         d->acknack.count = 11;
         d->acknack.final = 1;
         // Bits 0 and 1 ask for samples 5 and 6, and bit 32 in the next word for 5 + 32 = 37. The
         // count follows the bitmap, so its offset depends on num_bits.
         d->acknack.bitmap[0] = 0xC0000000u;
         d->acknack.bitmap[1] = 0x80000000u;
         return d;
       },
       IOMessage_write_AckNackMessage,
       concat({{0x06, 0x03, 0x20, 0x00},                                  // ACKNACK, E|F, 32
               ids_then({0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // bitmapBase 5
                         0x28, 0x00, 0x00, 0x00,                          // numBits 40
                         0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x80,  // two words
                         0x0b, 0x00, 0x00, 0x00})}),                      // count after the bitmap
       "Count: 11"},
      {"nack_frag",
       [] {
         RecordPtr d = make_record(RTPS_KIND_NACK_FRAG);
         d->nack_frag.writer_sn = 8;
         d->nack_frag.bitmap_base = 3;
         d->nack_frag.num_bits = 3;
         d->nack_frag.count = 4;
         // The top three bits stand for fragments 3, 4 and 5. A fragment number takes 4 bytes, so
         // this bitmap base is half as wide as the one in GAP and ACKNACK.
         d->nack_frag.bitmap[0] = 0xE0000000u;
         return d;
       },
       IOMessage_write_NackFragMessage,
       concat({{0x12, 0x01, 0x20, 0x00},                                  // NACK_FRAG, E, 32
               ids_then({0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // writerSN 8
                         0x03, 0x00, 0x00, 0x00,                          // bitmapBase 3
                         0x03, 0x00, 0x00, 0x00,                          // numBits 3
                         0x00, 0x00, 0x00, 0xe0,                          // one word
                         0x04, 0x00, 0x00, 0x00})}),                      // count
       "Count: 4"},
      {"data_payload",
       [] {
         // octetsToInlineQos counts from just after itself: 8 bytes of ids and 8 of sequence
         // number make 16. It is written even though no inline QoS follows, and then points at the
         // payload.
         return make_sample(RTPS_KIND_DATA, 1, {}, {0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44});
       },
       IOMessage_write_DataMessage,
       concat({{0x15, 0x05, 0x1c, 0x00,                                       // DATA, E|D, 28
                0x00, 0x00, 0x10, 0x00},                                      // extraFlags 0, octetsToInlineQos 16
               ids_then({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,      // writerSN 1
                         0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44})}),  // CDR_LE payload
       "writerSeqNumber: 1"},
      {"data_inline_qos_unaligned_payload",
       [] {
         // The length before padding is 4 + 8 + 8 + 12 of inline QoS + 5 of payload = 37. The
         // three padding bytes are counted in the submessage length, so a parser can't tell them
         // from payload.
         return make_sample(RTPS_KIND_DATA, 2, {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00},
                            {0x00, 0x01, 0x00, 0x00, 0xab});
       },
       IOMessage_write_DataMessage,
       concat({{0x15, 0x07, 0x28, 0x00,  // DATA, E|Q|D, 40 (37 + 3 padding)
                0x00, 0x00, 0x10, 0x00},
               ids_then({0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // writerSN 2
                         0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03,  // STATUS_INFO 3, big-endian value
                         0x01, 0x00, 0x00, 0x00,                          // sentinel
                         0x00, 0x01, 0x00, 0x00, 0xab,                    // payload, 5 bytes
                         0x00, 0x00, 0x00})}),                            // padding to 4
       "PID_STATUS_INFO"},
      {"data_frag_first",
       [] {
         // The fragment holds 8 of the sample's 12 bytes, so a second one of 4 would complete it.
         // The fixed fields ahead of the data are 8 + 8 + 4 + 2 + 2 + 4 = 28 bytes, the value of
         // octetsToInlineQos.
         RecordPtr d = make_sample(RTPS_KIND_DATA_FRAG, 3, {}, {0x00, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04});
         d->sample.fragment_starting_num = 1;
         d->sample.fragments_in_submessage = 1;
         d->sample.fragment_size = 8;
         d->sample.sample_size = 12;
         return d;
       },
       IOMessage_write_DataFragMessage,
       concat({{0x16, 0x01, 0x28, 0x00,                                       // DATA_FRAG, E, 40
                0x00, 0x00, 0x1c, 0x00},                                      // octetsToInlineQos 28
               ids_then({0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,      // writerSN 3
                         0x01, 0x00, 0x00, 0x00,                              // fragmentStartingNum
                         0x01, 0x00, 0x08, 0x00,                              // fragmentsInSubmessage, fragmentSize
                         0x0c, 0x00, 0x00, 0x00,                              // sampleSize
                         0x00, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04})}),  // the fragment
       "sampleSize: 12"},
      {"info_dst_info_ts_heartbeat",
       [] {
         RecordPtr d = make_record(RTPS_KIND_HEARTBEAT);
         d->heartbeat = {1, 1, 5, 0, 0, {}};
         return d;
       },
       [](IOMessage *m, Data *d) {
         return IOMessage_write_InfoDestinationMessage(m, kReceiver) |
                IOMessage_write_InfoTimestampMessage(m, 1700000000, 0x80000000u) |
                IOMessage_write_HeartbeatMessage(m, d);
       },
       concat({{0x0e, 0x01, 0x0c, 0x00},  // INFO_DST, E, 12
               Bytes(kReceiver, kReceiver + 12),
               {0x09, 0x01, 0x08, 0x00,   // INFO_TS, E, 8
                0x00, 0xf1, 0x53, 0x65,   // seconds 1700000000
                0x00, 0x00, 0x00, 0x80},  // fraction 1/2
               {0x07, 0x01, 0x1c, 0x00},
               ids_then({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00})}),
       "submessageId: INFO_DST (0x0e)"},
  };
}

// The record goes back through `record` because the callers still need it, for comparison or for
// its kind. The checks are EXPECT because gtest's ASSERT can't be used in a function that returns
// a value.
Bytes write_golden(const Golden &g, RecordPtr &record) {
  MessagePtr m = new_message();
  EXPECT_EQ(IOMessage_write_RTPSHeader(m.get(), kSender), 0);
  record = g.make();
  EXPECT_EQ(g.write(m.get(), record.get()), 0) << g.name;
  return flatten(m.get());
}

// How many bytes after the common head matter for a kind. The default serves GAP, ACKNACK and
// NACK_FRAG. Sample records must not come here, and expect_parsed_equal calls this only for the
// others.
size_t tail_size(uint16_t kind) {
  switch (kind) {
    case RTPS_KIND_HEARTBEAT:
      return DATA_HEARTBEAT_TAIL;
    case RTPS_KIND_HEARTBEAT_FRAG:
      return DATA_HEARTBEAT_FRAG_TAIL;
    default:
      return DATA_BITMAP_TAIL;
  }
}

Bytes payload_bytes(const Data *d) {
  if (!Data_has_serialized(d)) return {};
  auto *p = static_cast<const uint8_t *>(DataStreamRef_get_object(d->sample.serialized));
  return Bytes(p, p + d->sample.serialized_size);
}

Bytes inline_qos_bytes(const Data *d) {
  // A record without inline QoS gives an empty result, so two records that both lack it compare
  // equal.
  if (d->sample.inline_qos == nullptr) return {};
  auto *p = static_cast<const uint8_t *>(d->sample.inline_qos->memory);
  return Bytes(p, p + d->sample.inline_qos_length);
}

void expect_parsed_equal(const Data *written, const Data *parsed) {
  EXPECT_EQ(parsed->kind, written->kind);
  // The vendor id and the source prefix come from the message header, not from the written record,
  // so they are compared with constants.
  EXPECT_EQ(parsed->vendor_id[0], 0x01);
  EXPECT_EQ(parsed->vendor_id[1], 0x11);
  EXPECT_EQ(0, std::memcmp(parsed->source_prefix, kSender, 12));
  EXPECT_EQ(parsed->writer_id, written->writer_id);
  EXPECT_EQ(parsed->reader_id, written->reader_id);
  EXPECT_TRUE(parsed->flags & RTPS_FLAG_E);
  if (!Data_is_sample(written)) {
    // Records without a sample are compared as raw bytes from the end of the common head. A byte
    // of the tail that only one side sets fails the test, even if no field shows it.
    const auto *a = reinterpret_cast<const uint8_t *>(written) + DATA_HEAD_SIZE;
    const auto *b = reinterpret_cast<const uint8_t *>(parsed) + DATA_HEAD_SIZE;
    EXPECT_EQ(Bytes(a, a + tail_size(written->kind)), Bytes(b, b + tail_size(written->kind)));
    return;
  }
  const DataSample &w = written->sample, &p = parsed->sample;
  EXPECT_EQ(p.sequence_number, w.sequence_number);
  EXPECT_EQ(inline_qos_bytes(parsed), inline_qos_bytes(written));
  // The parsed payload is the rest of the submessage: the writer's padding
  // (zeros) follows the payload written.
  Bytes got = payload_bytes(parsed), want = payload_bytes(written);
  // This has to stop the helper: with a shorter payload the subtraction below would wrap around
  // and the iterator range would run past the end of `got`.
  ASSERT_GE(got.size(), want.size());
  // Padding to a multiple of 4 adds at most 3 bytes. The 5-byte payload above comes back as 8
  // bytes, the last three of them zero.
  EXPECT_LT(got.size() - want.size(), 4u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + want.size()), want);
  for (size_t i = want.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0);
  EXPECT_EQ(p.fragment_starting_num, w.fragment_starting_num);
  EXPECT_EQ(p.fragments_in_submessage, w.fragments_in_submessage);
  EXPECT_EQ(p.fragment_size, w.fragment_size);
  EXPECT_EQ(p.sample_size, w.sample_size);
}

TEST(RtpsGolden, EmptyMessageIsTheHeader) {
  MessagePtr m = new_message();
  ASSERT_EQ(IOMessage_write_RTPSHeader(m.get(), kSender), 0);
  EXPECT_EQ(flatten(m.get()), rtps_header());
}

TEST(RtpsGolden, WrittenBytesAndParsedRecords) {
  for (const Golden &g : golden_cases()) {
    SCOPED_TRACE(g.name);
    RecordPtr written;
    Bytes datagram = write_golden(g, written);
    // The bytes are checked against literals before they are parsed, so a mistake made alike in
    // writer and parser can't cancel out.
    EXPECT_EQ(datagram, concat({rtps_header(), g.submessage}));
    EXPECT_EQ(datagram.size() % 4, 0u);  // every submessage ends on a 4-byte boundary

    // The parser takes the position and the remaining size by pointer, so it gets separate
    // variables and not the vector's own.
    uint8_t *cursor = datagram.data();
    uint32_t remaining = static_cast<uint32_t>(datagram.size());
    Data *records[4] = {};
    // There is room for four records but exactly one is expected. INFO_DST and INFO_TS add no
    // record of their own, they only fill fields of the heartbeat that follows.
    ASSERT_EQ(rtps_read_Data(&cursor, &remaining, records, 4, nullptr, nullptr), 1u);
    // Takes over the record, so it is released even when a later check fails.
    RecordPtr parsed(records[0]);
    expect_parsed_equal(written.get(), parsed.get());
    EXPECT_NE(parsed->timestamp, 0u);  // reception time
    if (std::string(g.name) == "info_dst_info_ts_heartbeat") {
      EXPECT_EQ(0, std::memcmp(parsed->destination_prefix, kReceiver, 12));
      // The fraction counts in units of 2^-32 second, so 0x80000000 is half a second, or 500000000
      // ns on top of the 1700000000 seconds.
      EXPECT_EQ(parsed->source_timestamp, 1700000000500000000ull);
    }
  }
}

// ---- tshark ------------------------------------------------------------------------

void put16be(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32le(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Ethernet, IPv4 (127.0.0.1 to itself) and UDP (7410 -> 7411, no checksum)
// around one datagram.
Bytes frame(const Bytes &datagram) {
  // Both MAC addresses are zero. The last two bytes give the type, IPv4.
  Bytes f = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
  Bytes ip = {0x45, 0x00};
  // The total length covers the 20-byte IP header, the 8-byte UDP header and the datagram. A
  // datagram of 52 bytes gives 80 here and 60 in the UDP length below.
  put16be(ip, static_cast<uint16_t>(20 + 8 + datagram.size()));
  ip.insert(ip.end(), {0x00, 0x01, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 127, 0, 0, 1, 127, 0, 0, 1});
  uint32_t sum = 0;
  // Adds the header as big-endian 16-bit words while its checksum bytes, 10 and 11, are still
  // zero. The carries are then folded back in, and the complement of the sum is stored in those
  // two bytes.
  for (size_t i = 0; i < ip.size(); i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  f.insert(f.end(), ip.begin(), ip.end());
  put16be(f, 7410);
  put16be(f, 7411);
  put16be(f, static_cast<uint16_t>(8 + datagram.size()));
  // Over IPv4 a UDP checksum of zero means that none was computed, so the reader doesn't check it.
  put16be(f, 0);
  f.insert(f.end(), datagram.begin(), datagram.end());
  return f;
}

void write_pcap(const std::string &path, const std::vector<Bytes> &datagrams) {
  Bytes file;
  // Readers tell the byte order of the file from this number, so it must be written in the same
  // order as the other header fields.
  put32le(file, 0xa1b2c3d4);
  file.insert(file.end(), {0x02, 0x00, 0x04, 0x00});  // version 2.4
  put32le(file, 0);
  put32le(file, 0);
  put32le(file, 65535);
  put32le(file, 1);  // Ethernet
  uint32_t second = 1700000000;
  for (const Bytes &d : datagrams) {
    Bytes f = frame(d);
    // Each frame is stamped one second after the one before, with zero in the sub-second field.
    put32le(file, second++);
    put32le(file, 0);
    // Captured and original length are equal, which tells the reader that no frame was cut short.
    put32le(file, static_cast<uint32_t>(f.size()));
    put32le(file, static_cast<uint32_t>(f.size()));
    file.insert(file.end(), f.begin(), f.end());
  }
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before tshark opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
}

// Answers what the command prints to standard output. The exit status is dropped and a pipe that
// can't be opened gives an empty string, so callers must judge by the text.
std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The names have to match tshark's spelling, since they are searched for in its output. An
// unlisted kind gives "?", which makes that search fail.
const char *kind_name(uint16_t kind) {
  switch (kind) {
    case RTPS_KIND_HEARTBEAT:
      return "HEARTBEAT";
    case RTPS_KIND_HEARTBEAT_FRAG:
      return "HEARTBEAT_FRAG";
    case RTPS_KIND_GAP:
      return "GAP";
    case RTPS_KIND_ACKNACK:
      return "ACKNACK";
    case RTPS_KIND_NACK_FRAG:
      return "NACK_FRAG";
    case RTPS_KIND_DATA:
      return "DATA";
    case RTPS_KIND_DATA_FRAG:
      return "DATA_FRAG";
    default:
      return "?";
  }
}

TEST(RtpsGolden, TsharkDecodesEveryDatagram) {
  // The shell prints the path of the program if it finds one, so empty output means there is
  // nothing to run.
  if (run("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  std::vector<Golden> cases = golden_cases();
  std::vector<Bytes> datagrams;
  std::vector<uint16_t> kinds;
  for (const Golden &g : cases) {
    RecordPtr written;
    datagrams.push_back(write_golden(g, written));
    // The kind is noted now because the record is gone at the end of this round.
    kinds.push_back(written->kind);
  }
  TempDir dir;
  const std::string pcap = dir.file("golden.pcap");
  write_pcap(pcap, datagrams);
  // Read the file only; RTPS is tried on every UDP port.
  const std::string text = run("TZ=UTC tshark -n -r '" + pcap + "' -V 2>&1");
  if (std::getenv("KORVO_TSHARK_DUMP") != nullptr) std::fputs(text.c_str(), stdout);
  // Split the verbose text into frames.
  std::vector<std::string> frames;
  // Anything printed before the first frame, such as a warning merged in from standard error, is
  // left out.
  size_t at = text.find("Frame 1:");
  ASSERT_NE(at, std::string::npos) << text;
  // `i` is the number of the next frame, whose heading ends the current one. The last frame finds
  // no such heading, takes the rest of the text and ends the loop.
  for (size_t i = 2; at != std::string::npos; ++i) {
    size_t next = text.find("Frame " + std::to_string(i) + ":", at);
    frames.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  // The loop below uses one index for cases, kinds and frames, so a differing count must stop the
  // test here.
  ASSERT_EQ(frames.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string &f = frames[i];
    EXPECT_NE(f.find("Real-Time Publish-Subscribe Wire Protocol"), std::string::npos) << f;
    EXPECT_NE(f.find(cases[i].tshark_field), std::string::npos) << f;
    // The " (" after the name keeps HEARTBEAT from matching HEARTBEAT_FRAG, and DATA from matching
    // DATA_FRAG.
    EXPECT_NE(f.find(std::string("submessageId: ") + kind_name(kinds[i]) + " ("), std::string::npos) << f;
    if (std::string(cases[i].name) == "info_dst_info_ts_heartbeat") {
      EXPECT_NE(f.find("guidPrefix: 010fbb020000002000000002"), std::string::npos) << f;
      // tshark prints this time in the local zone. The command sets TZ=UTC so that the text is the
      // same on every machine.
      EXPECT_NE(f.find("Timestamp: Nov 14, 2023 22:13:20.500000000 UTC"), std::string::npos) << f;
    }
    // Finding the expected line isn't enough, as tshark can print it and still object to a later
    // field. These three searches must come back empty.
    EXPECT_EQ(f.find("Malformed"), std::string::npos) << f;
    EXPECT_EQ(f.find("[Severity level: Error]"), std::string::npos) << f;
    EXPECT_EQ(f.find("Expert Info (Error"), std::string::npos) << f;
  }
}

}  // namespace
