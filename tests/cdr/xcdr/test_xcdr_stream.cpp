// Buffer primitives of the XCDR stream: alignment from the origin, the size
// computation mode, bounds, byte swapping and values split across pieces.
#include <korvodds/xcdr.h>

#include "xcdr_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the stream's buffer primitives by direct calls, mostly over one flat block and once
// over a list of pieces. The cases place cursor and origin by hand, because padding is counted
// from the origin while the cursor counts from the start of the buffer. Steps that later checks
// build on use ASSERT, so a failed call ends the case before a stale cursor is compared. The
// helper's stream works on the caller's bytes, which must outlive it.
xcdr_stream flat(uint8_t *data, uint64_t capacity, uint32_t version, uint32_t endian = XCDR_LITTLE_ENDIAN) {
  xcdr_buffer b{};
  b.mode = XCDR_BUFFER_FLAT;
  b.data = data;
  b.capacity = capacity;
  xcdr_stream s;
  EXPECT_EQ(xcdr_stream_init(&s, endian, version, XCDR_ENCODING_PLAIN, &b), 0);
  return s;
}

TEST(XcdrStream, InitSetsAlignmentByVersion) {
  EXPECT_EQ(xcdr_stream_init(nullptr, 1, 1, 1, nullptr), CDR_INVALID_ARGUMENT);
  uint8_t data[4];
  EXPECT_EQ(flat(data, 4, 1).max_align, 8u);
  EXPECT_EQ(flat(data, 4, 2).max_align, 4u);
  // Version 0 gets the same limit of 8 as version 1.
  EXPECT_EQ(flat(data, 4, 0).max_align, 8u);
  EXPECT_EQ(flat(data, 4, 2).native_endian, uint32_t{XCDR_LITTLE_ENDIAN});
}

TEST(XcdrStream, EightByteValueAfterFourByteOneByVersion) {
  const uint32_t four = 1;
  const uint64_t eight = 2;
  // The four-byte value ends at cursor 8, four bytes past the origin. Version 1 pads to offset 8
  // and ends at 4 + 8 + 8 = 20; version 2 caps alignment at 4, adds nothing and ends at 16.
  for (const auto &[version, expected] : {std::pair{1u, 8u}, std::pair{2u, 4u}}) {
    std::vector<uint8_t> data(32, 0xEE);
    xcdr_stream s = flat(data.data(), data.size(), version);
    // With the origin left at 0, cursor 8 would already be aligned to 8 and both versions would
    // give the same layout.
    s.cursor = s.origin = 4;  // after an encapsulation header
    ASSERT_EQ(xcdr_buffer_write(&s, &four, 1, 4, 4), 0);
    ASSERT_EQ(xcdr_buffer_write(&s, &eight, 1, 8, 8), 0);
    EXPECT_EQ(s.cursor, 4 + expected + 8) << version;
    EXPECT_EQ(data[4 + expected], 2) << version;
  }
}

TEST(XcdrStream, AlignmentZeroAndOneAddNothing) {
  uint8_t data[8] = {};
  xcdr_stream s = flat(data, sizeof data, 1);
  const uint8_t byte = 7;
  ASSERT_EQ(xcdr_buffer_write(&s, &byte, 1, 1, 1), 0);
  ASSERT_EQ(xcdr_buffer_write(&s, &byte, 1, 1, 0), 0);
  EXPECT_EQ(s.cursor, 2u);
  // A write of no values still pads.
  ASSERT_EQ(xcdr_buffer_write(&s, &byte, 0, 4, 4), 0);
  EXPECT_EQ(s.cursor, 4u);
}

TEST(XcdrStream, SizeComputationMatchesRealWrite) {
  const uint16_t shorts[3] = {1, 2, 3};
  const double d = 1.5;
  std::vector<uint8_t> data(64);
  xcdr_stream real = flat(data.data(), data.size(), 1, XCDR_BIG_ENDIAN);
  // Byte order differs from the real stream, which is harmless because it does not change sizes.
  xcdr_stream count = flat(nullptr, 0, 1);  // no data pointer: no bound
  for (xcdr_stream *s : {&real, &count}) {
    ASSERT_EQ(xcdr_buffer_write(s, shorts, 1, 1, 1), 0);
    ASSERT_EQ(xcdr_buffer_write(s, shorts, 3, 2, 2), 0);
    ASSERT_EQ(xcdr_buffer_write(s, &d, 1, 8, 8), 0);
  }
  EXPECT_EQ(real.cursor, count.cursor);
  // One byte, one of padding and six of shorts reach 8, where the double needs no padding.
  EXPECT_EQ(real.cursor, 16u);
  EXPECT_EQ(data[2], 0x00);  // big endian 1 after one byte of padding
  EXPECT_EQ(data[3], 0x01);
}

TEST(XcdrStream, BoundsAndSwapping) {
  uint8_t data[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  xcdr_stream s = flat(data, sizeof data, 2, XCDR_BIG_ENDIAN);
  uint8_t three[3];
  EXPECT_EQ(xcdr_buffer_read(&s, three, 1, 3, 1), CDR_INVALID_ARGUMENT);  // no 3-byte swap
  // Put the cursor back explicitly so the next read does not depend on what the refused one did to
  // it.
  s.cursor = 0;
  uint32_t v = 0;
  ASSERT_EQ(xcdr_buffer_read_word(&s, &v, 4, 4), 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(xcdr_buffer_read(&s, &v, 1, 4, 4), CDR_OUT_OF_BUFFER);  // two bytes left
  uint32_t big = 0;
  EXPECT_EQ(xcdr_buffer_write(&s, &big, 1, 4, 4), CDR_OUT_OF_BUFFER);
}

TEST(XcdrStream, BigEndianValueSplitAcrossPieces) {
  uint8_t a[] = {0x00, 0x00, 0x00, 0x00, 0x11};  // header, then one byte of the value
  uint8_t b[] = {0x22, 0x33, 0x44};
  uint8_t c[] = {0x55};
  // The empty null entry sits inside the value, so reads must step over it.
  xcdr_piece pieces[] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}, {c, sizeof c}};
  xcdr_buffer buffer{};
  buffer.mode = XCDR_BUFFER_VECTOR;
  buffer.entries = pieces;
  buffer.entry_count = 4;
  xcdr_stream s;
  ASSERT_EQ(xcdr_stream_init(&s, XCDR_BIG_ENDIAN, 2, 1, &buffer), 0);
  s.cursor = 0;
  ASSERT_EQ(xcdr_buffer_forward(&s, 4), 0);
  s.origin = 4;
  uint32_t v = 0;
  ASSERT_EQ(xcdr_buffer_read(&s, &v, 1, 4, 4), 0);
  EXPECT_EQ(v, 0x11223344u);
  // Going back four bytes crosses the empty entry into the first piece again.
  ASSERT_EQ(korvo::xcdr::rewind(s, 4), 0);
  ASSERT_EQ(xcdr_buffer_read_word(&s, &v, 4, 4), 0);
  EXPECT_EQ(v, 0x11223344u);
  EXPECT_EQ(xcdr_buffer_read(&s, &v, 1, 2, 2), CDR_OUT_OF_BUFFER);  // one byte left
}

TEST(XcdrStream, ResultTexts) {
  EXPECT_STREQ(retcode_to_str(CDR_OUT_OF_BUFFER), "Out of buffer");
  EXPECT_STREQ(retcode_to_str(CDR_INCOMPLETE_BUFFER), "Incomplete buffer");
  EXPECT_STREQ(retcode_to_str(-5), "Unknown error");
}

}  // namespace
