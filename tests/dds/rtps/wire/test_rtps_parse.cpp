// The parser's edge cases: receiver state across interpreter submessages,
// zero and odd lengths, caps, encapsulation checks, secured forms, both byte
// orders, and messages written by other implementations (unaligned, fields
// before the inline QoS).

#include <gtest/gtest.h>

#include "dds/core/config/config_test_support.h"
#include "test_rtps_support.h"
#include "rtps_message_bytes.h"
#include "rtps_parse.h"

// The C allocator's malloc, counted while a test asks for it: the receive
// path parses every datagram, and in steady state its records come from the
// runtime's pool, never from here. A sanitizer brings its own malloc, which
// this one would bypass: there the count is not taken.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KORVO_TEST_COUNTS_MALLOC 1
// glibc exports this allocator entry without declaring it in a header, hence the declaration by
// hand. Going through it avoids the replacement below calling itself.
extern "C" void *__libc_malloc(size_t size);
namespace {
// Per thread, so allocations made by other threads while a test is counting do not reach its
// total. The constant initialisers matter too: malloc reads these variables and must not trigger
// any run-time initialisation.
thread_local bool tl_count_mallocs = false;
thread_local uint64_t tl_mallocs = 0;
}  // namespace
// Replaces malloc for the whole test program. Nothing in here may allocate, or it would recurse.
// Memory still comes from glibc's heap, so the ordinary free accepts it. Direct calls to calloc or
// realloc do not pass through here and are not counted.
extern "C" void *malloc(size_t size) {
  if (tl_count_mallocs) ++tl_mallocs;
  return __libc_malloc(size);
}
#endif

namespace {

using namespace korvo::test;

// A message assembled by hand: header, then submessages with the length
// computed (or forced).
struct Msg {
  // Starts with the 20-byte message header, so the first submessage appended begins at offset 20.
  // Tests that index into the bytes rely on that.
  Bytes bytes = rtps_header();
  // A forced_length of -1 means the real body size; 0 or more is written as given, while the body
  // is still appended in full, which is how a length that disagrees with the bytes is made. The E
  // flag selects the byte order of the length alone, so the caller must encode the body to match.
  // A length of 28 becomes 1c 00 with E set and 00 1c without.
  Msg &sub(uint8_t id, uint8_t flags, const Bytes &body, int forced_length = -1) {
    const bool le = flags & RTPS_FLAG_E;
    const uint32_t n = forced_length >= 0 ? uint32_t(forced_length) : uint32_t(body.size());
    bytes.insert(bytes.end(), {id, flags, uint8_t(le ? n : n >> 8), uint8_t(le ? n >> 8 : n)});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  Msg &raw(const Bytes &b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// The entity ids are written big-endian whatever the E flag says, because they are byte strings on
// the wire and not swapped integers. The reader id comes first.
Bytes ids() {
  return concat({be32(kReader), be32(kWriter)});
}
// A sequence number is two 32-bit words, high word first, with each word little-endian. It is not
// one little-endian 64-bit value: 7 becomes 00 00 00 00 07 00 00 00.
Bytes sn_le(int64_t sn) {
  return concat({le32(uint32_t(uint64_t(sn) >> 32)), le32(uint32_t(sn))});
}

// DATA body: extraFlags, octetsToInlineQos, ids, writerSN, then `rest`.
Bytes data_body(int64_t sn, const Bytes &rest, uint16_t to_inline_qos = 16, const Bytes &extra = {}) {
  return concat({{0, 0, uint8_t(to_inline_qos), uint8_t(to_inline_qos >> 8)}, ids(), sn_le(sn), extra, rest});
}
// Four bytes of encapsulation header, with identifier 0x0001 and zero options, then four bytes of
// data.
const Bytes kCdrPayload = {0x00, 0x01, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00};

// 28 bytes, so a heartbeat submessage with its 4-byte header takes 32. Several offsets and the log
// text expected further down depend on that size.
Bytes heartbeat_body(int64_t first, int64_t last, uint32_t count) {
  return concat({ids(), sn_le(first), sn_le(last), le32(count)});
}

// The records own what the parser handed out, so they are released when this goes out of scope,
// including after a failed assertion.
struct Parsed {
  std::vector<RecordPtr> records;
  size_t count = 0;
};

// Takes the message by non-const reference because the parser may write into it, as it does for a
// zero length. No stream is passed, so payloads are copied and the records do not depend on the
// message staying alive.
Parsed parse(Bytes &message, size_t max_count = RTPS_MAX_RECORDS_PER_MESSAGE, rtps_MessageFilter filter = nullptr,
             void *arg = nullptr) {
  // One slot more than the parser is told about, so that a max_count of 0 still gives it a real
  // array.
  std::vector<Data *> out(max_count + 1, nullptr);
  uint8_t *cursor = message.data();
  uint32_t remaining = uint32_t(message.size());
  Parsed p;
  p.count = rtps_read_Data(&cursor, &remaining, out.data(), max_count, filter, arg);
  for (size_t i = 0; i < p.count; ++i) p.records.emplace_back(out[i]);
  return p;
}

// Returns a copy, so the result outlives the record. A record without a payload gives an empty
// result, which looks the same as a payload of zero bytes.
Bytes payload_of(const Data *d) {
  if (!Data_has_serialized(d)) return {};
  auto *p = static_cast<const uint8_t *>(DataStreamRef_get_object(d->sample.serialized));
  return Bytes(p, p + d->sample.serialized_size);
}

// One to four stray bytes after the header still give one record, with kind 0 and a zero
// heartbeat. A bare header gives none, and neither does a message whose first four bytes are not
// RTPS, however long it is.
TEST(RtpsParse, HeaderAloneOrWithAFewBytes) {
  Bytes only = rtps_header();
  EXPECT_EQ(parse(only).count, 0u);
  for (size_t extra = 1; extra <= 4; ++extra) {
    Bytes m = concat({rtps_header(), Bytes(extra, 0x07)});
    Parsed p = parse(m);
    ASSERT_EQ(p.count, 1u) << extra;
    EXPECT_EQ(p.records[0]->kind, 0);
    EXPECT_EQ(p.records[0]->heartbeat.first_sn, 0);
  }
  Bytes not_rtps = concat({{'R', 'T', 'P', 'X'}, Bytes(40, 0)});
  EXPECT_EQ(parse(not_rtps).count, 0u);
}

// Each DATA must show the state left by the interpreter submessages before it. The destination set
// once holds for all four, the timestamp is 0 until INFO_TS sets it and 0 again after the
// invalidating form (flags 0x03), and INFO_SRC changes the source prefix for the fourth alone.
TEST(RtpsParse, ReceiverStateCarriesAcrossInterpreterSubmessages) {
  // INFO_DST(A), DATA, INFO_TS(t), DATA, INFO_TS(I, length 0), DATA, DATA
  Msg m;
  m.sub(RTPS_KIND_INFO_DST, 0x01, Bytes(kReceiver, kReceiver + 12))
      .sub(RTPS_KIND_DATA, 0x05, data_body(1, kCdrPayload))
      .sub(RTPS_KIND_INFO_TS, 0x01, concat({le32(1700000000), le32(0x40000000)}))
      .sub(RTPS_KIND_DATA, 0x05, data_body(2, kCdrPayload))
      .sub(RTPS_KIND_INFO_TS, 0x03, {})
      .sub(RTPS_KIND_DATA, 0x05, data_body(3, kCdrPayload))
      .sub(RTPS_KIND_INFO_SRC, 0x01, concat({Bytes(8, 0), Bytes(kReceiver, kReceiver + 12)}))
      .sub(RTPS_KIND_DATA, 0x05, data_body(4, kCdrPayload));
  Parsed p = parse(m.bytes);
  ASSERT_EQ(p.count, 4u);
  // The fraction is in units of 1/2^32 second, so 0x40000000 is a quarter: 1700000000 s and
  // 250000000 ns.
  const rtps_Time t = 1700000000250000000ull;
  const rtps_Time expected_ts[] = {0, t, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Data *d = p.records[i].get();
    EXPECT_EQ(d->kind, RTPS_KIND_DATA);
    EXPECT_EQ(d->sample.sequence_number, int64_t(i + 1));
    EXPECT_EQ(0, std::memcmp(d->destination_prefix, kReceiver, 12));
    EXPECT_EQ(d->source_timestamp, expected_ts[i]);
    // The reception time is shared by the records of one message, unlike the source timestamp
    // checked above.
    EXPECT_EQ(d->timestamp, p.records[0]->timestamp);
    EXPECT_EQ(0, std::memcmp(d->source_prefix, i < 3 ? kSender : kReceiver, 12));
    EXPECT_EQ(payload_of(d), kCdrPayload);
  }
}

TEST(RtpsParse, ZeroLengthLastSubmessageRunsToTheEnd) {
  Msg m;
  // The DATA is given a length of 0 although 28 bytes follow. Its length field starts after the
  // 20-byte header, the 32-byte heartbeat and the id and flags bytes, at offset 54, where the low
  // byte must end up as 20 + 8 = 28.
  m.sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 2, 3)).sub(RTPS_KIND_DATA, 0x05, data_body(9, kCdrPayload), 0);
  Parsed p = parse(m.bytes);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.records[1]->sample.sequence_number, 9);
  EXPECT_EQ(payload_of(p.records[1].get()), kCdrPayload);
  // The true length was written back into the message.
  EXPECT_EQ(m.bytes[20 + 32 + 2], 20 + kCdrPayload.size());
}

TEST(RtpsParse, UnalignedSubmessagesAndInfoReplyAreRead) {
  Bytes odd = {0x00, 0x01, 0x00, 0x00, 0xab};  // 5-byte payload, no padding
  Msg m;
  // The 5-byte payload makes this submessage 4 + 25 = 29 bytes long, so the next one starts at
  // offset 49, off any 4-byte boundary. The PAD further on has length 0 but is not last: it must
  // be taken as empty, or it would swallow the heartbeat after it.
  m.sub(RTPS_KIND_DATA, 0x05, data_body(1, odd))
      .sub(RTPS_KIND_INFO_REPLY, 0x01, Bytes(12, 0))
      .sub(0x7f, 0x01, Bytes(6, 0x55))  // unknown id: skipped
      .sub(RTPS_KIND_PAD, 0x01, {})
      .sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 7, 2));
  Parsed p = parse(m.bytes);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(payload_of(p.records[0].get()), odd);
  EXPECT_EQ(p.records[1]->kind, RTPS_KIND_HEARTBEAT);
  EXPECT_EQ(p.records[1]->heartbeat.last_sn, 7);
}

TEST(RtpsParse, OctetsToInlineQosIsHonoured) {
  // Another implementation's DATA with 4 bytes of its own ahead of the inline QoS.
  const Bytes qos = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
  Msg m;
  // Flags 0x07 announce both inline QoS and payload. The offset of 20 skips the four foreign
  // bytes, and the QoS length of 12 includes the sentinel, so the payload starts right behind it.
  m.sub(RTPS_KIND_DATA, 0x07, data_body(5, concat({qos, kCdrPayload}), 20, {0xde, 0xad, 0xbe, 0xef}));
  Parsed p = parse(m.bytes);
  ASSERT_EQ(p.count, 1u);
  const Data *d = p.records[0].get();
  ASSERT_EQ(d->sample.inline_qos_length, qos.size());
  auto *q = static_cast<const uint8_t *>(d->sample.inline_qos->memory);
  EXPECT_EQ(Bytes(q, q + qos.size()), qos);
  EXPECT_EQ(payload_of(d), kCdrPayload);
  // An offset reaching back into the fixed fields is refused.
  Msg bad;
  // The fixed ids and sequence number take 16 bytes, so an offset of 12 would land in the middle
  // of the sequence number.
  bad.sub(RTPS_KIND_DATA, 0x05, data_body(5, kCdrPayload, 12));
  EXPECT_EQ(parse(bad.bytes).count, 0u);
}

TEST(RtpsParse, KeyedDataInSteadyStateTakesNothingFromTheCAllocator) {
#ifndef KORVO_TEST_COUNTS_MALLOC
  GTEST_SKIP() << "the sanitizer's malloc is not counted";
#else
  // A keyed sample as writers send it: the key hash in the inline QoS.
  const Bytes qos = concat({{0x70, 0x00, 0x10, 0x00}, Bytes(16, 0x2a), {0x01, 0x00, 0x00, 0x00}});
  Msg m;
  m.sub(RTPS_KIND_DATA, 0x07, data_body(1, concat({qos, kCdrPayload})));
  // Uses a plain array and frees the records by hand instead of calling parse(), whose vectors
  // would allocate and be counted.
  auto parse_and_free = [&m, &qos] {
    Data *out[4] = {};
    uint8_t *cursor = m.bytes.data();
    uint32_t remaining = uint32_t(m.bytes.size());
    const size_t n = rtps_read_Data(&cursor, &remaining, out, 4, nullptr, nullptr);
    const bool kept_qos = n == 1 && out[0]->sample.inline_qos_length == qos.size();
    for (size_t i = 0; i < n; ++i) Data_free(out[i]);
    return kept_qos;
  };
  ASSERT_TRUE(parse_and_free());  // fills the pool
  bool all_kept = true;
  tl_mallocs = 0;
  tl_count_mallocs = true;
  // The call stands left of && so that it runs in each round, even after an earlier one has
  // failed.
  for (int i = 0; i < 100; ++i) all_kept = parse_and_free() && all_kept;
  // Counting stops before the expectations, so that nothing the test framework allocates is added.
  tl_count_mallocs = false;
  EXPECT_TRUE(all_kept);
  EXPECT_EQ(tl_mallocs, 0u);
#endif
}

TEST(RtpsParse, BigEndianSubmessages) {
  Bytes body = concat({ids(), be32(0), be32(3), be32(0), be32(9), be32(4)});
  Msg m;
  // With E clear the submessage length is written big-endian as well, so header and body agree.
  // The ids must come out the same as in little-endian messages.
  m.sub(RTPS_KIND_HEARTBEAT, 0x02, body);  // F set, E clear
  Parsed p = parse(m.bytes);
  ASSERT_EQ(p.count, 1u);
  EXPECT_EQ(p.records[0]->heartbeat.first_sn, 3);
  EXPECT_EQ(p.records[0]->heartbeat.last_sn, 9);
  EXPECT_EQ(p.records[0]->heartbeat.count, 4u);
  EXPECT_EQ(p.records[0]->heartbeat.final, 1);
  EXPECT_EQ(p.records[0]->writer_id, kWriter);
}

TEST(RtpsParse, BitmapsKeepAtMost256Bits) {
  Bytes words;
  for (uint32_t i = 0; i < 10; ++i) words = concat({words, le32(0x01000000u + i)});
  Msg m;
  // 300 bits take 10 words on the wire, but a record keeps 256 bits, which is 8 words, so
  // bitmap[7] is the last one kept. The parser must still step over all 10: stopping after 8 would
  // read 0x01000008 as the ACKNACK count instead of 77.
  m.sub(RTPS_KIND_GAP, 0x01, concat({ids(), sn_le(1), sn_le(2), le32(300), words}))
      .sub(RTPS_KIND_ACKNACK, 0x01, concat({ids(), sn_le(2), le32(300), words, le32(77)}));
  Parsed p = parse(m.bytes);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.records[0]->gap.num_bits, 256u);
  EXPECT_EQ(p.records[0]->gap.bitmap[7], 0x01000007u);
  EXPECT_EQ(p.records[1]->acknack.num_bits, 256u);
  EXPECT_EQ(p.records[1]->acknack.count, 77u);  // after all 10 words
  // An ACKNACK whose bitmap runs past its submessage fails the message.
  Msg bad;
  // Announces 300 bits, hence 10 words, but just 8 bytes follow the bit count.
  bad.sub(RTPS_KIND_ACKNACK, 0x01, concat({ids(), sn_le(2), le32(300), le32(0), le32(1)}));
  EXPECT_EQ(parse(bad.bytes).count, 0u);
}

TEST(RtpsParse, OneMessageMakesAtMost1820Records) {
  Msg m;
  // One heartbeat more than the limit. Record i carries last_sn i + 1, so the last one kept shows
  // 1820, and the one left over accounts for the 32 bytes in the log line. Reaching the limit
  // keeps the records already made, unlike a malformed submessage.
  for (int i = 0; i < 1821; ++i) m.sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, i + 1, uint32_t(i)));
  LogCapture log(GLOG_LEVEL_ERROR);
  Parsed p = parse(m.bytes);
  EXPECT_EQ(p.count, 1820u);
  EXPECT_EQ(p.records.back()->heartbeat.last_sn, 1820);
  EXPECT_EQ(log.lines(),
            (Lines{"E The message is not parsed completely: remains: 32 bytes, max messages per packet: 1820"}));
}

TEST(RtpsParse, VendorEncapsulationOnlyFromOwnVendor) {
  const Bytes lz4 = {0x80, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
  Msg own;
  own.sub(RTPS_KIND_DATA, 0x05, data_body(1, lz4));
  EXPECT_EQ(parse(own.bytes).count, 1u);

  Msg foreign;
  // Bytes 6 and 7 of the header are the vendor id, after the four magic bytes and two of version.
  // The same payload is accepted under the vendor id that rtps_header() writes.
  foreign.bytes[6] = 0x01;
  foreign.bytes[7] = 0x0f;
  foreign.sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 2, 3)).sub(RTPS_KIND_DATA, 0x05, data_body(1, lz4));
  LogCapture log(GLOG_LEVEL_WARN);
  // The valid heartbeat in front is dropped too: one submessage that fails takes the whole message
  // with it.
  EXPECT_EQ(parse(foreign.bytes).count, 0u);
  EXPECT_EQ(log.lines(), (Lines{"W Unsupported CDR encapsulation type: 0x8001",
                                "W Cannot parse RTPS submessage: rtps_RETCODE_UNSUPPORTED"}));
}

TEST(RtpsParse, DataFragSizesAreChecked) {
  // Builds one DATA_FRAG from the first fragment number, the number of fragments, the fragment
  // size and the full sample size. The offset of 28 is 16 plus these 12 bytes. Fragment numbers
  // start at 1.
  auto frag = [](uint32_t start, uint16_t count, uint16_t size, uint32_t sample, const Bytes &bytes) {
    Bytes fixed =
        concat({le32(start), {uint8_t(count), uint8_t(count >> 8), uint8_t(size), uint8_t(size >> 8)}, le32(sample)});
    Msg m;
    m.sub(RTPS_KIND_DATA_FRAG, 0x01, data_body(7, bytes, 28, fixed));
    return m.bytes;
  };
  // A 12-byte sample in 8-byte fragments has two: one of 8 bytes and a last one of 12 - 8 = 4.
  // Fragment 3 is therefore out of range, and 3 bytes are too few for fragment 2. The
  // encapsulation is checked on fragment 1, where the sample begins; fragment 2 passes with
  // arbitrary bytes.
  struct Case {
    const char *name;
    Bytes message;
    size_t records;
  } cases[] = {
      {"first of two", frag(1, 1, 8, 12, concat({kCdrPayload})), 1},
      {"last, exact remainder", frag(2, 1, 8, 12, {1, 2, 3, 4}), 1},
      {"two at once", frag(1, 2, 8, 12, concat({kCdrPayload, {1, 2, 3, 4}})), 1},
      {"last, short", frag(2, 1, 8, 12, {1, 2, 3}), 0},
      {"middle, short", frag(2, 1, 4, 12, {1, 2, 3}), 0},
      {"fragment size 0", frag(2, 1, 0, 12, {1, 2, 3, 4}), 0},
      {"beyond the sample", frag(3, 1, 8, 12, {1, 2, 3, 4}), 0},
      {"fragment number 0", frag(0, 1, 8, 12, kCdrPayload), 0},
      {"first with an unknown encapsulation", frag(1, 1, 8, 12, {0x00, 0x04, 0, 0, 1, 2, 3, 4}), 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.message).count, c.records);
  }
  LogCapture log(GLOG_LEVEL_WARN);
  Bytes short_last = frag(2, 1, 8, 12, {1, 2, 3});
  parse(short_last);
  // The size in the log is the 4 bytes expected of this last fragment, not the 8 from the message.
  EXPECT_EQ(log.lines(), (Lines{"W Illegal DATA_FRAG message: fragmentSize: 4, remains: 3",
                                "W Cannot parse Submessage: rtps_RETCODE_ILLEGAL_LENGTH"}));
}

TEST(RtpsParse, FragmentBytesViewTheStreamThatHoldsTheMessage) {
  // DATA_FRAG 2 of a 12-byte sample in 8-byte fragments, then a DATA.
  const Bytes fixed = concat({le32(2), {1, 0, 8, 0}, le32(12)});
  Msg m;
  m.sub(RTPS_KIND_DATA_FRAG, 0x01, data_body(7, {1, 2, 3, 4}, 28, fixed))
      .sub(RTPS_KIND_DATA, 0x05, data_body(8, kCdrPayload));
  DataStreamRef *stream = DataStreamRef_create_dirty(m.bytes.size(), nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  auto *bytes = static_cast<uint8_t *>(DataStreamRef_get_object(stream));
  std::memcpy(bytes, m.bytes.data(), m.bytes.size());
  // Compares addresses and not contents, since a copy would hold equal bytes.
  const auto inside = [&](const Data *d) {
    const auto *p = static_cast<const uint8_t *>(DataStreamRef_get_object(d->sample.serialized));
    return p >= bytes && p < bytes + m.bytes.size();
  };
  Data *out[2] = {};
  uint8_t *cursor = bytes;
  uint32_t remaining = uint32_t(m.bytes.size());
  // Passing the stream as the last argument is what permits views. The cursor must point into that
  // stream's memory.
  ASSERT_EQ(rtps_read_Data(&cursor, &remaining, out, 2, nullptr, nullptr, stream), 2u);
  RecordPtr frag(out[0]), data(out[1]);
  ASSERT_EQ(frag->kind, RTPS_KIND_DATA_FRAG);
  EXPECT_TRUE(inside(frag.get())) << "the fragment is a view, not a copy";
  EXPECT_FALSE(inside(data.get())) << "a whole sample may live on in a reader's cache: copied";
  // One reference belongs to this test and one to the fragment record. The DATA record adds none,
  // as its payload was copied.
  EXPECT_EQ(stream->count, 2) << "the view holds the stream";
  // The message's owner lets go: the record keeps the bytes.
  DataStreamRef_release(stream);
  EXPECT_EQ(payload_of(frag.get()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(payload_of(data.get()), kCdrPayload);

  // Without a stream, every payload is copied.
  Bytes plain = m.bytes;
  Parsed p = parse(plain);
  ASSERT_EQ(p.count, 2u);
  const auto *at = static_cast<const uint8_t *>(DataStreamRef_get_object(p.records[0]->sample.serialized));
  EXPECT_TRUE(at < plain.data() || at >= plain.data() + plain.size());
  EXPECT_EQ(payload_of(p.records[0].get()), (Bytes{1, 2, 3, 4}));
}

TEST(RtpsParse, MalformedLengthsDropTheMessage) {
  struct Case {
    const char *name;
    Msg message;
  };
  // Lengths are held against the submessage and not just the message: the short INFO_TS is
  // followed by a PAD with enough bytes to fill the missing half, and must fail all the same. The
  // overrun QoS parameter claims 64 bytes where 4 remain; the ragged list ends in 2 bytes, too few
  // for another 4-byte parameter header.
  Case cases[] = {
      {"length past the end", Msg().sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 2, 3), 60)},
      {"short heartbeat", Msg().sub(RTPS_KIND_HEARTBEAT, 0x01, Bytes(24, 0))},
      {"short INFO_TS", Msg().sub(RTPS_KIND_INFO_TS, 0x01, Bytes(4, 0)).sub(RTPS_KIND_PAD, 0x01, Bytes(4, 0))},
      {"short INFO_DST", Msg().sub(RTPS_KIND_INFO_DST, 0x01, Bytes(8, 0))},
      {"inline QoS overrun", Msg().sub(RTPS_KIND_DATA, 0x03, data_body(1, {0x05, 0x00, 0x40, 0x00, 1, 2, 3, 4}))},
      {"inline QoS ragged", Msg().sub(RTPS_KIND_DATA, 0x03, data_body(1, {0x05, 0x00, 0x00, 0x00, 1, 2}))},
      {"payload under 4 bytes", Msg().sub(RTPS_KIND_DATA, 0x05, data_body(1, {0x00, 0x01}))},
      {"unknown encapsulation", Msg().sub(RTPS_KIND_DATA, 0x05, data_body(1, {0x00, 0x0c, 0, 0}))},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.message.bytes).count, 0u);
  }
}

TEST(RtpsParse, FilterSeesTheFirstRecord) {
  Msg m;
  m.sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 2, 3)).sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 3, 4));
  int calls = 0;
  // Returning false refuses the message. The filter is asked once, about the first record, and its
  // answer covers the second heartbeat as well, although that one would pass the test on last_sn.
  auto refuse = [](Data *first, void *arg) {
    ++*static_cast<int *>(arg);
    return first->heartbeat.last_sn != 2;
  };
  EXPECT_EQ(parse(m.bytes, RTPS_MAX_RECORDS_PER_MESSAGE, refuse, &calls).count, 0u);
  EXPECT_EQ(calls, 1);
  // With room for no records the result is simply 0.
  EXPECT_EQ(parse(m.bytes, 0).count, 0u);
}

TEST(RtpsParse, SecuredFormsAreKeptWhole) {
  Msg sec;
  sec.sub(RTPS_KIND_SEC_PREFIX, 0x01, Bytes(8, 0x11))
      .sub(0x30, 0x01, Bytes(12, 0x22))  // SEC_BODY
      .sub(0x32, 0x01, Bytes(4, 0x33))   // SEC_POSTFIX
      .sub(RTPS_KIND_HEARTBEAT, 0x01, heartbeat_body(1, 2, 3));
  Parsed p = parse(sec.bytes);
  ASSERT_EQ(p.count, 2u);
  ASSERT_EQ(p.records[0]->kind, RTPS_KIND_SEC_PREFIX);
  // The range starts after the message header and spans prefix, body and postfix, each with its
  // own 4-byte header: 12 + 16 + 8 = 36 bytes. The three become one record, and parsing resumes at
  // the heartbeat behind them.
  const Bytes whole(sec.bytes.begin() + 20, sec.bytes.begin() + 20 + 12 + 16 + 8);
  EXPECT_EQ(
      Bytes(p.records[0]->secure.secure_bytes, p.records[0]->secure.secure_bytes + p.records[0]->secure.secure_length),
      whole);
  EXPECT_EQ(p.records[1]->kind, RTPS_KIND_HEARTBEAT);

  Msg no_postfix;
  // A submessage with another id stands where the postfix belongs, so the group is never closed
  // and the message is refused.
  no_postfix.sub(RTPS_KIND_SEC_PREFIX, 0x01, Bytes(8, 0x11)).sub(0x30, 0x01, Bytes(12, 0x22)).sub(0x15, 0x01, {});
  EXPECT_EQ(parse(no_postfix.bytes).count, 0u);

  Msg srtps;
  srtps.sub(RTPS_KIND_SRTPS_PREFIX, 0x01, Bytes(8, 0x44))
      .sub(0x30, 0x01, Bytes(16, 0x55))
      .sub(0x34, 0x01, Bytes(4, 0x66));
  Parsed s = parse(srtps.bytes);
  ASSERT_EQ(s.count, 1u);
  EXPECT_EQ(
      Bytes(s.records[0]->secure.secure_bytes, s.records[0]->secure.secure_bytes + s.records[0]->secure.secure_length),
      srtps.bytes);  // the message header, then everything to the postfix

  // Without the message around it an SRTPS_PREFIX cannot be kept.
  RecordPtr d(Data_alloc());
  // Starts past the message header and calls the submessage reader directly, so the record has no
  // enclosing message to refer to.
  uint8_t *cursor = srtps.bytes.data() + 20;
  uint32_t remaining = uint32_t(srtps.bytes.size() - 20);
  EXPECT_EQ(rtps_read_Submessage(&cursor, &remaining, d.get()), rtps_RETCODE_UNSUPPORTED);
}

// A list may end at a sentinel, which is consumed with it (8 + 4 = 12 of 14 bytes, leaving the two
// 9s), or exactly at the end of the input. An empty list is valid. On failure the remaining count
// is not checked here, so callers should not take a value from this test.
TEST(RtpsParse, SkipParameterList) {
  struct Case {
    Bytes list;
    rtps_ReturnCode rc;
    uint32_t consumed;
  } cases[] = {
      {{}, rtps_RETCODE_OK, 0},
      {{0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4, 0x01, 0x00, 0x00, 0x00, 9, 9}, rtps_RETCODE_OK, 12},  // sentinel
      {{0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4}, rtps_RETCODE_OK, 8},                                 // exactly the end
      {{0x05, 0x00, 0x08, 0x00, 1, 2, 3, 4}, rtps_RETCODE_ILLEGAL_LENGTH, 0},                     // overrun
      {{0x05, 0x00, 0x00, 0x00, 1, 2}, rtps_RETCODE_ILLEGAL_LENGTH, 0},                           // ragged end
  };
  for (Case &c : cases) {
    uint8_t *cursor = c.list.data();
    uint32_t remaining = uint32_t(c.list.size());
    EXPECT_EQ(rtps_skip_ParameterList(&cursor, &remaining, true), c.rc);
    if (c.rc == rtps_RETCODE_OK) {
      EXPECT_EQ(uint32_t(c.list.size()) - remaining, c.consumed);
    }
  }
}

// The two checks together fix the whole table: 16 ids are nonzero in total and the 16 listed have
// these values, so any other id must map to 0. A new submessage kind has to be added to the list
// and to the total.
TEST(RtpsParse, JumpTable) {
  const std::pair<uint8_t, uint8_t> known[] = {{0x00, 1},  {0x01, 2},  {0x06, 3},  {0x07, 4},  {0x08, 5},  {0x09, 6},
                                               {0x0C, 7},  {0x0D, 8},  {0x0E, 9},  {0x0F, 10}, {0x12, 11}, {0x13, 12},
                                               {0x15, 13}, {0x16, 14}, {0x33, 15}, {0x31, 16}};
  int nonzero = 0;
  for (int id = 0; id < 256; ++id) nonzero += SUBMESSAGE_CASE_KIND_JUMP_TABLE[id] != 0;
  EXPECT_EQ(nonzero, 16);
  for (auto [id, c] : known) EXPECT_EQ(SUBMESSAGE_CASE_KIND_JUMP_TABLE[id], c) << int(id);
}

}  // namespace
