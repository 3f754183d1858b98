// The message writer's limits: room and gather-list checks that leave the
// message untouched on refusal, referenced versus copied bytes, alignment,
// and the encapsulation test of a first fragment.

#include <gtest/gtest.h>

#include <korvodds/typesupport.h>

#include "dds/core/config/config_test_support.h"
#include "dds/rtps/runtime/test_ref_support.h"
#include "test_rtps_support.h"
#include "rtps_parse.h"

namespace {

using namespace korvo::test;

// Drives the message writers one submessage at a time and checks both the bookkeeping and the
// bytes they leave. A test opens a message with the 20-byte RTPS header, appends submessages built
// from records, then compares the counters, the gather entries or a flattened copy, which may be
// parsed back with rtps_read_Data. A refusing writer must not move the counters. Records have to
// outlive the message that points at their payload, since flattening reads through those pointers.
struct Counters {
  uint32_t write_pos, gathered_pos, gather_count, total_length;
  bool operator==(const Counters &) const = default;
};
// Only the four positions are compared, not the buffer, so a refused writer may leave bytes past
// write_pos without failing these tests.
Counters counters(const IOMessage *m) {
  return {m->write_pos, m->gathered_pos, m->gather_count, m->total_length};
}

TEST(RtpsMessage, ExactRoomSucceedsOneLessFails) {
  RecordPtr hb = make_record(RTPS_KIND_HEARTBEAT);
  RecordPtr gap = make_record(RTPS_KIND_GAP);
  // 33 bits need two 32-bit bitmap words, so GAP takes 32 fixed bytes plus 8, the 40 in the table.
  gap->gap.num_bits = 33;
  RecordPtr data = make_sample(RTPS_KIND_DATA, 1, {}, {0x00, 0x01, 0x00, 0x00, 0xab});  // 24 + 5 + 3 padding
  struct Case {
    const char *name;
    std::function<int(IOMessage *)> write;
    uint32_t size;
  } cases[] = {
      {"INFO_TS", [](IOMessage *m) { return IOMessage_write_InfoTimestampMessage(m, 1, 2); }, 12},
      {"INFO_DST", [](IOMessage *m) { return IOMessage_write_InfoDestinationMessage(m, kReceiver); }, 16},
      {"HEARTBEAT", [&](IOMessage *m) { return IOMessage_write_HeartbeatMessage(m, hb.get()); }, 32},
      {"GAP", [&](IOMessage *m) { return IOMessage_write_GapMessage(m, gap.get()); }, 40},
      {"DATA", [&](IOMessage *m) { return IOMessage_write_DataMessage(m, data.get()); }, 32},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The limit counts the RTPS header too: for INFO_TS the tight message holds 31 bytes, leaving
    // 11 for a 12-byte submessage, while the exact one holds 32 and ends with no room.
    MessagePtr tight = new_message(uint16_t(20 + c.size - 1));
    ASSERT_EQ(IOMessage_write_RTPSHeader(tight.get(), kSender), 0);
    const Counters before = counters(tight.get());
    EXPECT_EQ(c.write(tight.get()), -1);
    EXPECT_EQ(counters(tight.get()), before);
    MessagePtr exact = new_message(uint16_t(20 + c.size));
    ASSERT_EQ(IOMessage_write_RTPSHeader(exact.get(), kSender), 0);
    EXPECT_EQ(c.write(exact.get()), 0);
    EXPECT_EQ(exact->total_length, 20 + c.size);
    EXPECT_EQ(IOMessage_room(exact.get()), 0u);
  }
}

TEST(RtpsMessage, PayloadsAndLongInlineQosAreReferenced) {
  Bytes short_qos = {0x71, 0x00, 0x04, 0x00, 0, 0, 0, 1, 0x01, 0x00, 0x00, 0x00};
  Bytes long_qos(64, 0);
  long_qos[0] = 0x00;  // PID_PAD, length 56, then a sentinel
  long_qos[2] = 56;
  long_qos[60] = 0x01;
  Bytes payload(1000, 0x33);
  payload[0] = 0x00;
  payload[1] = 0x01;
  RecordPtr a = make_sample(RTPS_KIND_DATA, 1, short_qos, payload);
  RecordPtr b = make_sample(RTPS_KIND_DATA, 2, long_qos, payload);
  MessagePtr m = new_message();
  IOMessage_write_RTPSHeader(m.get(), kSender);
  ASSERT_EQ(IOMessage_write_DataMessage(m.get(), a.get()), 0);
  // header + DATA + short QoS in the buffer, then the payload referenced in place
  EXPECT_EQ(m->gather_count, 2u);
  // Comparing addresses rather than bytes is what tells a reference from a copy.
  EXPECT_EQ(m->gather[1].iov_base, DataStreamRef_get_object(a->sample.serialized));
  ASSERT_EQ(IOMessage_write_DataMessage(m.get(), b.get()), 0);
  EXPECT_EQ(m->gather_count, 5u);  // DATA head, long QoS, payload
  EXPECT_EQ(m->gather[3].iov_base, b->sample.inline_qos->memory);
  Bytes flat = flatten(m.get());
  EXPECT_EQ(flat.size(), 20u + 24 + 12 + 1000 + 24 + 64 + 1000);

  // The flat copy is parsed from its RTPS header on. The records come back owned by the test,
  // hence the two Data_free calls.
  uint8_t *cursor = flat.data();
  uint32_t remaining = uint32_t(flat.size());
  Data *records[2] = {};
  ASSERT_EQ(rtps_read_Data(&cursor, &remaining, records, 2, nullptr, nullptr), 2u);
  EXPECT_EQ(records[1]->sample.inline_qos_length, 64u);
  EXPECT_EQ(records[1]->sample.serialized_size, 1000u);
  Data_free(records[0]);
  Data_free(records[1]);
}

TEST(RtpsMessage, GatherListNeverOverflows) {
  RecordPtr d = make_sample(RTPS_KIND_DATA, 1, {}, {0x00, 0x01, 0x00, 0x00});
  MessagePtr m = new_message();
  IOMessage_write_RTPSHeader(m.get(), kSender);
  // The 4-byte payload keeps the datagram small, 20 + 255 * 28 = 7160 bytes, so the loop is meant
  // to end on the gather list and not on the byte limit.
  int written = 0;
  while (IOMessage_write_DataMessage(m.get(), d.get()) == 0) ++written;
  // Two entries per DATA, one kept for the closing stretch.
  EXPECT_EQ(written, 255);
  EXPECT_LE(m->gather_count, IOMESSAGE_MAX_GATHER - 1);
  const Counters before = counters(m.get());
  EXPECT_EQ(IOMessage_write_DataMessage(m.get(), d.get()), -1);
  EXPECT_EQ(counters(m.get()), before);
  EXPECT_EQ(IOMessage_finish(m.get()), 0);
  EXPECT_EQ(m->send_header.msg_iovlen, m->gather_count);
  Bytes flat(m->total_length);
  EXPECT_EQ(IOMessage_copy(m.get(), flat.data(), flat.size()), flat.size());
  // A destination one byte short gets 0, not a cut-off datagram.
  EXPECT_EQ(IOMessage_copy(m.get(), flat.data(), flat.size() - 1), 0u);
}

TEST(RtpsMessage, FirstFragmentNeedsAKnownEncapsulation) {
  RecordPtr d = make_sample(RTPS_KIND_DATA_FRAG, 1, {}, {0x00, 0x04, 0x00, 0x00, 1, 2, 3, 4});
  // Eight bytes of a sixteen-byte sample make this fragment 1 of 2. Its payload opens with the
  // encapsulation bytes 0x00 0x04, which the writer does not know and answers with -2, distinct
  // from the -1 for lack of room.
  d->sample.fragment_starting_num = 1;
  d->sample.fragments_in_submessage = 1;
  d->sample.fragment_size = 8;
  d->sample.sample_size = 16;
  MessagePtr m = new_message();
  IOMessage_write_RTPSHeader(m.get(), kSender);
  {
    LogCapture log(GLOG_LEVEL_ERROR);
    EXPECT_EQ(IOMessage_write_DataFragMessage(m.get(), d.get()), -2);
    EXPECT_EQ(log.lines(), (Lines{"E Cannot write unknown cdr body type: encapsulation[4]"}));
  }
  // Fragment 2 starts in the middle of the sample, where the leading bytes are plain data, so the
  // same payload is accepted.
  d->sample.fragment_starting_num = 2;  // later fragments are not tested
  EXPECT_EQ(IOMessage_write_DataFragMessage(m.get(), d.get()), 0);
  EXPECT_EQ(m->buffer[21], RTPS_FLAG_E);  // no D flag on DATA_FRAG
}

// A writer's record may hold only the sample itself: the DATA carries the
// type support's encoding of it, made once and kept by the record.
TEST(RtpsMessage, DataOfADeserializedSampleCarriesItsEncoding) {
  korvo::test::LibraryLoggerScope logger_scope;
  dds_TypeSupport *ts = dds_TypeSupport_create("!a{(type=Reading,member=2)i(name=id)d(name=value)");
  ASSERT_NE(ts, nullptr);
  // The two representations align the double differently, to 8 in XCDR and to 4 in XCDR2, so each
  // round needs a fresh record and its own expected bytes.
  for (int16_t representation : {dds_XCDR_DATA_REPRESENTATION, dds_XCDR2_DATA_REPRESENTATION}) {
    SCOPED_TRACE(representation);
    RecordPtr d = make_record(RTPS_KIND_DATA);
    d->sample.sequence_number = 3;
    d->sample.type_support = ts;
    d->sample.representation = representation;
    const uint64_t size = dds_TypeSupport_get_size(ts);
    DataStreamRef *stream = DataStreamRef_create(size, ts, DeserializedPayload_finalize);
    struct Reading {
      int32_t id;
      double value;
    } reading = {7, 2.5};
    // The local struct has to match the layout of the type support, because the copy takes sizeof
    // reading while the stream was created with the size the type support reports.
    std::memcpy(DataStreamRef_get_object(stream), &reading, sizeof reading);
    Data_set_deserialized_data(d.get(), stream, size);
    uint64_t encoded_size = 0;
    auto *encoded = static_cast<uint8_t *>(
        dds_TypeSupport_serialize_w_repr_id(ts, DataStreamRef_get_object(stream), &encoded_size, representation));
    ASSERT_NE(encoded, nullptr);
    const Bytes expected(encoded, encoded + encoded_size);
    std::free(encoded);

    MessagePtr m = new_message();
    IOMessage_write_RTPSHeader(m.get(), kSender);
    ASSERT_EQ(IOMessage_write_DataMessage(m.get(), d.get()), 0);
    EXPECT_EQ(m->buffer[21], RTPS_FLAG_E | RTPS_FLAG_D);
    // The test set only the deserialized data, so sample.serialized exists here because the write
    // filled it in.
    EXPECT_EQ(m->gather[1].iov_base, DataStreamRef_get_object(d->sample.serialized)) << "referenced, not copied";
    Bytes flat = flatten(m.get());
    uint8_t *cursor = flat.data();
    uint32_t remaining = uint32_t(flat.size());
    Data *received[1] = {};
    ASSERT_EQ(rtps_read_Data(&cursor, &remaining, received, 1, nullptr, nullptr), 1u);
    ASSERT_TRUE(Data_has_serialized(received[0]));
    const auto *bytes = static_cast<const uint8_t *>(DataStreamRef_get_object(received[0]->sample.serialized));
    EXPECT_EQ(Bytes(bytes, bytes + received[0]->sample.serialized_size), expected);
    Data_free(received[0]);
  }
  dds_TypeSupport_delete(ts);
}

TEST(RtpsMessage, AppendingStepsCountIntoTheHeader) {
  MessagePtr m = new_message(100);
  IOMessage_write_RTPSHeader(m.get(), kSender);
  RecordPtr d = make_record(RTPS_KIND_DATA);
  ASSERT_EQ(IOMessage_write_DataMessage(m.get(), d.get()), 0);  // 24 bytes, flags E only
  // Index 20 is the first octet after the RTPS header, where the DATA header starts: flags at [1],
  // low length byte at [2]. The appending steps take this pointer so that they can raise the
  // length in place.
  uint8_t *header = m->buffer + 20;
  EXPECT_EQ(header[1], RTPS_FLAG_E);
  const uint8_t bytes[56] = {};
  EXPECT_EQ(IOMessage_write_InlineQos(m.get(), header, bytes, 8), 0);
  // The length started at 24 - 4 = 20, and 8 bytes of QoS make 28. The message is now at 52 of
  // 100, which leaves 48. The refused 49 must not touch the length, or the later 76 would not come
  // out.
  EXPECT_EQ(header[2], 28);
  EXPECT_EQ(IOMessage_write_SerializedPayload(m.get(), header, bytes, 49), -1);  // room is 48
  EXPECT_EQ(IOMessage_write_SerializedPayload(m.get(), header, bytes, 48), 0);
  EXPECT_EQ(header[2], 76);
  EXPECT_EQ(m->total_length, 100u);
}

}  // namespace

// A sender reuses one message without clearing it, so every writer must write
// each byte it counts: the same submessages written over a buffer of 0x00 and
// over one of 0xFF must give the same datagram.
TEST(RtpsMessage, EveryCountedByteIsWritten) {
  RecordPtr hb = make_record(RTPS_KIND_HEARTBEAT);
  hb->heartbeat.first_sn = 1;
  hb->heartbeat.last_sn = 9;
  RecordPtr hbf = make_record(RTPS_KIND_HEARTBEAT_FRAG);
  hbf->heartbeat_frag.last_fragment_num = 7;
  RecordPtr gap = make_record(RTPS_KIND_GAP);
  gap->gap.num_bits = 33;  // a bitmap of two words
  RecordPtr ack = make_record(RTPS_KIND_ACKNACK);
  ack->acknack.num_bits = 5;
  RecordPtr nack = make_record(RTPS_KIND_NACK_FRAG);
  nack->nack_frag.num_bits = 40;
  // Odd lengths make the writers pad.
  RecordPtr data = make_sample(RTPS_KIND_DATA, 3, {0x71, 0x00, 0x04, 0x00, 0, 0, 0, 1, 0x01, 0x00, 0x00, 0x00},
                               {0x00, 0x01, 0x00, 0x00, 0xab, 0xcd, 0xef});
  RecordPtr frag = make_sample(RTPS_KIND_DATA_FRAG, 4, {}, {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5});
  frag->sample.fragment_starting_num = 1;
  frag->sample.fragments_in_submessage = 1;
  frag->sample.fragment_size = 9;
  frag->sample.sample_size = 13;

  auto build = [&](uint8_t fill) {
    MessagePtr m(new IOMessage);
    // The fill covers the whole struct, so the counters and the size limit have to be set again by
    // hand before the first write.
    std::memset(m.get(), fill, sizeof(IOMessage));
    m->write_pos = m->gathered_pos = m->gather_count = m->total_length = 0;
    m->size_limit = 65507;
    EXPECT_EQ(IOMessage_write_RTPSHeader(m.get(), kSender), 0);
    EXPECT_EQ(IOMessage_write_InfoDestinationMessage(m.get(), kReceiver), 0);
    EXPECT_EQ(IOMessage_write_InfoTimestampMessage(m.get(), 5, 6), 0);
    EXPECT_EQ(IOMessage_write_HeartbeatMessage(m.get(), hb.get()), 0);
    EXPECT_EQ(IOMessage_write_HeartbeatFragMessage(m.get(), hbf.get()), 0);
    EXPECT_EQ(IOMessage_write_GapMessage(m.get(), gap.get()), 0);
    EXPECT_EQ(IOMessage_write_AckNackMessage(m.get(), ack.get()), 0);
    EXPECT_EQ(IOMessage_write_NackFragMessage(m.get(), nack.get()), 0);
    EXPECT_EQ(IOMessage_write_DataMessage(m.get(), data.get()), 0);
    EXPECT_EQ(IOMessage_write_DataFragMessage(m.get(), frag.get()), 0);
    return flatten(m.get());
  };
  const Bytes zeros = build(0x00);
  const Bytes ones = build(0xFF);
  ASSERT_EQ(zeros.size(), ones.size());
  // A byte counted but not written keeps its fill and shows as 0x00 against 0xFF. The index is the
  // offset in the flattened datagram, not in the buffer, as referenced payloads are spliced in
  // between.
  for (size_t i = 0; i < zeros.size(); ++i) ASSERT_EQ(zeros[i], ones[i]) << "byte " << i << " was never written";
}
