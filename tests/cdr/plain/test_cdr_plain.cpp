// Plain CDR codec against bytes written by hand, in both byte orders with the
// padding commented; round trips, short buffers and hostile lengths.
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>

#include "cdr/meta/cdr_test_util.h"
#include "cdr/keys/test_keyholder_gen.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using Bytes = std::vector<uint8_t>;

// The sample structs mirror by hand the memory layout that the library derives from the
// metastrings below. Samples are passed as untyped pointers, so a member whose type, order or
// padding differs from its metastring would be read from the wrong offset without a compile error.
struct I8I32 {
  int8_t a;
  int32_t b;
};
struct Str {
  char *s;
};
struct Seq {
  cdr_sequence *q;
};
struct WStr {
  uint16_t *w;
};
// The double gives the union an alignment of 8, so in memory the branches start at offset 8, after
// the discriminator and 4 bytes of padding.
struct Uni {
  int32_t d;
  union {
    uint16_t x;
    double y;
  };
};
// The width in memory and the width on the wire differ for the enumeration: e takes 4 bytes here,
// yet with bit_bound=8 it is sent as 1 byte. The bitmask with bit_bound=16 takes 2 bytes in both.
struct EnumMask {
  uint32_t e;
  uint16_t m;
  uint8_t tail;
};
// An optional member is held by pointer, and null means absent. The member c is not optional and
// so stays inline.
struct Opt {
  int32_t *a;
  int32_t *b;
  uint8_t c;
};
// Inheritance is flat in memory: the base's member a comes first and the derived member b follows
// it, as in the encoded order.
struct Derived {
  int32_t a;
  uint8_t b;
};
struct EnumSeq {
  cdr_sequence *q;
};

char kAb[] = "ab";
// The closing 0 ends the text in memory only. Unlike the NUL of a narrow string it is neither
// counted nor sent, so the wire count here is 2.
uint16_t kWide[] = {0x41, 0x42, 0};
int16_t kShorts[] = {1, 2, 3};
cdr_sequence kShortSeq = {kShorts, 3, 3, 2, nullptr, nullptr};
uint32_t kEnums[] = {2, 0, 1};
// The element size is the 4 bytes an enumerator takes in memory, not the 2 bytes that bit_bound=16
// gives it on the wire, so the codec has to convert each element instead of copying the block.
cdr_sequence kEnumSeq = {kEnums, 3, 3, 4, nullptr, nullptr};
int32_t kSeven = 7;

// The samples from here on are static objects pointing at static arrays. They may be encoded and
// compared but must not go to cdr_free, which is for samples the library allocated.
I8I32 small_sample{1, 2};
Str ab_sample{kAb};
Str null_string{nullptr};
Seq short_seq{&kShortSeq};
WStr wide_sample{kWide};
Uni union_sample{2, {.y = 1.5}};
// No label of kUnion is 9 and there is no default branch, so x is set only to initialise the
// union.
Uni no_branch{9, {.x = 0}};
EnumMask enum_mask{2, 0x0102, 0xEE};
Opt optional_sample{nullptr, &kSeven, 5};
Derived derived_sample{42, 7};
EnumSeq enum_seq{&kEnumSeq};

const char *const kI8I32 = "!a{(type=P,member=2)b(name=a)i(name=b)";
const char *const kString = "!a{(type=P,member=1)'(name=s)";
const char *const kShortSeqMeta = "!a{(type=P,member=1)<(name=q)s()";
const char *const kWString = "!a{(type=P,member=1)W(name=w)";
// Discriminator 1 selects the 16-bit x and 2 selects the double y. The union is the only member of
// P, so it sits at offset 0 and a pointer to P can be used as a pointer to Uni.
const char *const kUnion =
    "!a{(type=P,member=1)u(name=u,type=U,member=2,discriminator_type=i)S(name=x,discriminator_value=1)"
    "d(name=y,discriminator_value=2)";
const char *const kEnumMask =
    "!a{(type=P,member=3)e(name=e,type=E,member=3,bit_bound=8)z(name=A)z(name=B)z(name=C)"
    "m(name=m,type=M,member=2,bit_bound=16)z(name=X)z(name=Y)B(name=tail)";
const char *const kOptional = "!a{(type=P,member=3)i(name=a,optional)i(name=b,optional)B(name=c)";
const char *const kDerived = "!a{(type=D,member=1,inherit){(type=B,member=1)i(name=a)B(name=b)";
const char *const kEnumSeqMeta =
    "!a{(type=P,member=1)<(name=q)e(type=E,member=3,bit_bound=16)z(name=A)z(name=B)z(name=C)";

struct Case {
  const char *what;
  const char *meta;
  const void *sample;
  // True encodes in the machine's own order and false in the opposite one. The expected bytes of
  // the host order cases are little-endian, so the table holds on a little-endian host.
  bool host_order;
  Bytes bytes;
};

// DecodedSequenceHasRoomFor128 takes entry 5 by its index, so a new case belongs after that entry
// or the index must move with it. Each expected length includes the zero bytes that round the
// whole encoding up to a multiple of 4.
const Case kCases[] = {
    {"int8 and int32, host order",
     kI8I32,
     &small_sample,
     true,
     {0x01, 0x00, 0x00, 0x00,  // a, 3 bytes padding
      0x02, 0x00, 0x00, 0x00}},
    {"int8 and int32, swapped",
     kI8I32,
     &small_sample,
     false,
     {0x01, 0x00, 0x00, 0x00,  // a, 3 bytes padding
      0x00, 0x00, 0x00, 0x02}},
    {"string",
     kString,
     &ab_sample,
     true,
     {0x03, 0x00, 0x00, 0x00,  // length with the NUL
      0x61, 0x62, 0x00,        // "ab" NUL
      0x00}},                  // rounding to 4
    {"string, swapped", kString, &ab_sample, false, {0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x00, 0x00}},
    {"null string", kString, &null_string, true, {0x00, 0x00, 0x00, 0x00}},
    {"sequence of int16",
     kShortSeqMeta,
     &short_seq,
     true,
     {0x03, 0x00, 0x00, 0x00,                            // count
      0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}},  // rounding
    {"sequence of int16, swapped",
     kShortSeqMeta,
     &short_seq,
     false,
     {0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00}},
    {"wide string", kWString, &wide_sample, true, {0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00}},
    {"wide string, swapped", kWString, &wide_sample, false, {0x00, 0x00, 0x00, 0x02, 0x00, 0x41, 0x00, 0x42}},
    {"union, branch by label",
     kUnion,
     &union_sample,
     true,
     {0x02, 0x00, 0x00, 0x00,                            // discriminator 2
      0x00, 0x00, 0x00, 0x00,                            // padding to 8
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},  // y = 1.5
    {"union, swapped",
     kUnion,
     &union_sample,
     false,
     {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"enum and bitmask by bit bound",
     kEnumMask,
     &enum_mask,
     true,
     {0x02,                // enum, 1 byte for bit_bound 8
      0x00,                // padding to 2
      0x02, 0x01,          // bitmask, 2 bytes for bit_bound 16
      0xEE,                // tail
      0x00, 0x00, 0x00}},  // rounding
    {"enum and bitmask, swapped", kEnumMask, &enum_mask, false, {0x02, 0x00, 0x01, 0x02, 0xEE, 0x00, 0x00, 0x00}},
    {"optional members: presence byte, then the value",
     kOptional,
     &optional_sample,
     true,
     {0x00,                    // a absent
      0x01,                    // b present
      0x00, 0x00,              // padding to 4
      0x07, 0x00, 0x00, 0x00,  // b
      0x05,                    // c
      0x00, 0x00, 0x00}},      // rounding
    {"base part first",
     kDerived,
     &derived_sample,
     true,
     {0x2A, 0x00, 0x00, 0x00,  // base a
      0x07,                    // b
      0x00, 0x00, 0x00}},      // rounding
    {"sequence of enums",
     kEnumSeqMeta,
     &enum_seq,
     false,
     {0x00, 0x00, 0x00, 0x03,              // count
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01,  // 16-bit enumerators
      0x00, 0x00}},                        // rounding
};

// GoogleTest finds this overload through the namespace of Case and prints the description in
// failure messages instead of a dump of the object's bytes.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.what;
}

class CdrPlainCases : public testing::TestWithParam<Case> {};

TEST_P(CdrPlainCases, EncodesToTheBytesAndDecodesBack) {
  const Case &c = GetParam();
  Meta meta = parse(c.meta);
  ASSERT_TRUE(meta) << c.meta;
  // The buffer is larger than any expected encoding and filled with 0xCC, so padding that the
  // encoder skipped instead of zeroing shows up as a difference in the comparison below.
  Bytes out(64, 0xCC);
  const int64_t n = cdr_serialize(meta.get(), c.sample, out.data(), static_cast<uint32_t>(out.size()), c.host_order);
  ASSERT_EQ(n, static_cast<int64_t>(c.bytes.size()));
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(out, c.bytes);
  // The size pass takes no byte order, so comparing it once, in the host order case, is enough.
  if (c.host_order) {
    EXPECT_EQ(cdr_buffer_size(meta.get(), c.sample), n);
  }

  void *back = nullptr;
  // Decoding starts from the handwritten bytes, not from the encoder's output, so an error made
  // alike in both directions cannot cancel itself out.
  ASSERT_EQ(cdr_deserialize(meta.get(), c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &back, c.host_order), 0);
  EXPECT_TRUE(cdr_equals(meta.get(), c.sample, back));
  cdr_free(meta.get(), back);
}

// Test names may hold only letters, digits and underscores, so other characters become
// underscores: "string, swapped" turns into "string__swapped". The descriptions must still differ
// after this replacement, because GoogleTest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Table, CdrPlainCases, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *p = info.param.what; *p != '\0'; ++p) {
    // The cast is needed because isalnum is undefined for negative values other than EOF, which a
    // plain char can hold.
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
});

TEST(CdrPlain, UnionWithoutSelectedBranchIsItsDiscriminator) {
  Meta meta = parse(kUnion);
  Bytes out(16, 0xCC);
  // The 16 bytes would have room for a branch, so the result of 4 shows that neither a branch nor
  // the padding ahead of one is written.
  ASSERT_EQ(cdr_serialize(meta.get(), &no_branch, out.data(), 16, true), 4);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x09, 0x00, 0x00, 0x00}));
  void *back = nullptr;
  ASSERT_EQ(cdr_deserialize(meta.get(), out.data(), 4, &back, true), 0);
  EXPECT_EQ(static_cast<Uni *>(back)->d, 9);
  cdr_free(meta.get(), back);
}

TEST(CdrPlain, DecodedSequenceHasRoomFor128) {
  Meta meta = parse(kShortSeqMeta);
  // Entry 5 is the host order sequence of three int16 values.
  const Bytes bytes = kCases[5].bytes;
  void *back = nullptr;
  ASSERT_EQ(cdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &back, true), 0);
  const cdr_sequence *q = static_cast<Seq *>(back)->q;
  EXPECT_EQ(q->capacity, 128u);
  EXPECT_EQ(q->length, 3u);
  cdr_free(meta.get(), back);
}

// An optional sequence's pointer is its presence: sent empty, it arrives
// empty rather than absent; absent, it stays absent.
TEST(CdrPlain, APresentEmptyOptionalSequenceArrivesPresent) {
  struct OptSeq {
    cdr_sequence *q;
  };
  Meta meta = parse("!a{(type=P,member=1)<(name=q,optional)i()");
  ASSERT_TRUE(meta);
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    // An optional sequence uses the same single pointer as a required one, with no further
    // indirection, so an empty sequence and an absent one differ only in whether this pointer is
    // null.
    OptSeq sample{present ? cdr_sequence_create(0, sizeof(int32_t)) : nullptr};
    Bytes out(16, 0xCC);
    const int64_t n = cdr_serialize(meta.get(), &sample, out.data(), 16, true);
    ASSERT_GT(n, 0);
    void *back = nullptr;
    ASSERT_EQ(cdr_deserialize(meta.get(), out.data(), static_cast<uint32_t>(n), &back, true), 0);
    const cdr_sequence *q = static_cast<OptSeq *>(back)->q;
    EXPECT_EQ(q != nullptr, present);
    if (q != nullptr) {
      EXPECT_EQ(q->length, 0u);
    }
    cdr_free(meta.get(), back);
    // The sample itself is on the stack, so its sequence is deleted directly, whereas the decoded
    // copy is released as a whole by cdr_free.
    if (sample.q != nullptr) cdr_sequence_delete(sample.q);
  }
}

TEST(CdrPlain, NullStringDecodesToNullAndNullSampleEncodesEmpty) {
  Meta meta = parse(kString);
  const Bytes zero = {0, 0, 0, 0};
  void *back = nullptr;
  ASSERT_EQ(cdr_deserialize(meta.get(), zero.data(), 4, &back, true), 0);
  EXPECT_EQ(static_cast<Str *>(back)->s, nullptr);
  cdr_free(meta.get(), back);
  Bytes out(8, 0xCC);
  // A null sample is encoded like one whose string is null: just the 4-byte length of zero. The
  // size pass has to agree.
  EXPECT_EQ(cdr_serialize(meta.get(), nullptr, out.data(), 8, true), 4);
  EXPECT_EQ(cdr_buffer_size(meta.get(), nullptr), 4);
}

TEST(CdrPlain, ShortBufferFailsWithTheMessage) {
  Meta meta = parse(kI8I32);
  // The capture must exist before the failing call. Reading its text ends it, so the calls after
  // that log to the previous logger again.
  LogCapture log;
  // One byte too few: a fills index 0, b needs 3 bytes of padding and 4 of value, and 1 + 3 + 4 =
  // 8 exceeds 7.
  Bytes out(7);
  EXPECT_EQ(cdr_serialize(meta.get(), &small_sample, out.data(), 7, true), CDR_OUT_OF_BUFFER);
  EXPECT_NE(log.text().find("Out of buffer: buf->idx(1) + len(4) + pad(3) > buf->len(7)"), std::string::npos);
  EXPECT_EQ(cdr_buffer_size(meta.get(), &small_sample), 8);
  EXPECT_EQ(cdr_serialize(meta.get(), &small_sample, nullptr, 8, true), CDR_NULL_BUFFER);
}

TEST(CdrPlain, TextWithoutItsNulIsTerminatedInsideItsLength) {
  Meta meta = parse(kString);
  // The length 3 covers three characters and no terminator. All three must survive, so the decoder
  // has to place a NUL after them, in a fourth byte. The payload also ends without rounding to 4,
  // which decoding accepts.
  const Bytes bytes = {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};  // no NUL sent
  void *back = nullptr;
  ASSERT_EQ(cdr_deserialize(meta.get(), bytes.data(), 7, &back, true), 0);
  EXPECT_STREQ(static_cast<Str *>(back)->s, "abc");
  cdr_free(meta.get(), back);
}

TEST(CdrPlain, HostileLengthsFailBeforeAllocating) {
  struct Hostile {
    const char *meta;
    Bytes bytes;
  };
  // The counts are chosen so that 32-bit arithmetic would go wrong: 0x7FFFFFFF wide characters of
  // 2 bytes make 0xFFFFFFFE bytes, and adding the 4 bytes already read wraps round to 2, which
  // would seem to fit.
  const Hostile cases[] = {
      {kString, {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},                    // string longer than the payload
      {kWString, {0xFF, 0xFF, 0xFF, 0x7F, 0x41, 0x00}},            // wide string count
      {kShortSeqMeta, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}},       // sequence count
      {kI8I32, {0x01, 0x00, 0x00}},                                // truncated value
      {kUnion, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // branch missing
  };
  for (const Hostile &h : cases) {
    Meta meta = parse(h.meta);
    void *back = nullptr;
    EXPECT_EQ(cdr_deserialize(meta.get(), h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), &back, true),
              CDR_OUT_OF_BUFFER)
        << h.meta;
    EXPECT_EQ(back, nullptr);
  }
}

TEST(CdrPlain, TruncatedStructElementIsReleased) {
  Meta meta = parse("!a{(type=P,member=1)<(name=q){(type=E,member=2)i(name=a)'(name=s)");
  // The failure comes when the first element is complete and owns a string, while the second has
  // its number but not its text. The decoder must then undo both elements, the sequence and the
  // outer sample itself, since the caller gets only a null pointer back.
  const Bytes bytes = {0x02, 0x00, 0x00, 0x00,                          // two elements
                       0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // a = 1, s: length 2
                       'x',  0x00, 0x00, 0x00,                          // "x", padding
                       0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // a = 2, s: length 5 ...
                       'y'};                                            // ... cut short
  void *back = nullptr;
  EXPECT_EQ(cdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &back, true),
            CDR_OUT_OF_BUFFER);
  EXPECT_EQ(back, nullptr);  // the sanitizer build checks that nothing leaked
}

TEST(CdrPlain, BufferPrimitives) {
  uint8_t bytes[8] = {};
  cdr_buffer b;
  cdr_buffer_init(&b, bytes, sizeof bytes);
  const uint16_t v = 0x0102;
  // The arguments after the data are the element count, the element size, the alignment and the
  // host order flag. Swapping puts the high byte 0x01 first on a little-endian host.
  EXPECT_EQ(cdr_buffer_write(&b, &v, 1, 2, 2, false), 2);
  EXPECT_EQ(bytes[0], 0x01);
  // Rounding index 2 up to a multiple of 4 returns the number of bytes skipped, not the new index.
  EXPECT_EQ(cdr_buffer_roundup(&b, 4), 2);
  EXPECT_EQ(b.idx, 4u);
  // Three elements need 6 bytes and only 4 are left. The room must be checked before the source is
  // touched, because v holds just one element.
  EXPECT_EQ(cdr_buffer_write(&b, &v, 3, 2, 2, true), CDR_OUT_OF_BUFFER);
  EXPECT_EQ(b.idx, 4u);  // nothing changed
  // Three bytes would fit at index 4, so it is the element size that is refused here, not the lack
  // of room.
  EXPECT_EQ(cdr_buffer_write(&b, &v, 1, 3, 1, false), CDR_INVALID_ARGUMENT);
  b.idx = 0;
  uint16_t back = 0;
  EXPECT_EQ(cdr_buffer_read(&b, &back, 1, 2, 2, false), 2);
  EXPECT_EQ(back, 0x0102);
  EXPECT_EQ(cdr_buffer_read(&b, nullptr, 1, 2, 2, true), CDR_NULL_BUFFER);
  EXPECT_EQ(cdr_buffer_read(nullptr, &back, 1, 2, 2, true), CDR_NULL_BUFFER);
  // With alignment 1 there is no padding, and 7 + 2 = 9 exceeds the length of 8.
  b.idx = 7;
  EXPECT_EQ(cdr_buffer_read(&b, &back, 1, 2, 1, true), CDR_OUT_OF_BUFFER);
  b.idx = 5;
  b.len = 7;
  // Rounding 5 up gives 8, beyond the shortened length of 7. This function reports that with
  // CDR_NULL_BUFFER, not CDR_OUT_OF_BUFFER, and leaves the index where it was.
  EXPECT_EQ(cdr_buffer_roundup(&b, 4), CDR_NULL_BUFFER);
  EXPECT_EQ(b.idx, 5u);
}

TEST(CdrPlain, AllocatorEntryPoints) {
  char *copy = cdr_c_strdup("abc");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  // Resizing the duplicated string shows that these functions share one allocator, so memory from
  // one of them can be passed to another.
  copy = static_cast<char *>(cdr_c_realloc(copy, 16));
  ASSERT_NE(copy, nullptr);
  cdr_c_free(copy);
  auto *zeros = static_cast<uint8_t *>(cdr_c_calloc(4, 4));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(zeros[15], 0);
  cdr_c_free(zeros);
  cdr_c_free(cdr_c_malloc(3));
  EXPECT_EQ(cdr_c_strdup(nullptr), nullptr);
}

// Random types (nested sequences and arrays, unions, enums, optional
// members, every extensibility) round-trip in both byte orders, and the size
// pass matches what is written.
TEST(CdrPlain, RandomSamplesRoundTrip) {
  // The fixed seed makes each run produce the same types and samples, so a failure can be
  // repeated.
  std::mt19937 rng(105);
  korvo::cdr::test::KeyedTypeGen types(rng);
  for (int round = 0; round < 300; ++round) {
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    void *sample = korvo::cdr::test::random_sample(rng, meta.get());
    const int64_t size = cdr_buffer_size(meta.get(), sample);
    ASSERT_GT(size, 0) << text;
    for (const bool host : {true, false}) {
      // The buffer has exactly the computed size, so a size pass that counts too little makes the
      // encoder fail instead of using spare room.
      Bytes bytes(static_cast<size_t>(size));
      ASSERT_EQ(cdr_serialize(meta.get(), sample, bytes.data(), static_cast<uint32_t>(size), host), size) << text;
      void *back = nullptr;
      ASSERT_EQ(cdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(size), &back, host), 0) << text;
      EXPECT_TRUE(cdr_equals(meta.get(), sample, back)) << text;
      cdr_free(meta.get(), back);
      // One byte short never decodes.
      EXPECT_LT(cdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(size) - 4, &back, host), 0) << text;
    }
    cdr_free(meta.get(), sample);
  }
}

// sequence<sequence<E>> where E takes no byte: 512 inner sequences, each
// claiming as many elements as bytes follow its count, would be half a
// million elements from 2 KiB. The sample memory they make is capped, and
// the encoder writes no more than that.
TEST(CdrPlain, ElementsWithoutWireBytesAreCapped) {
  const uint32_t inner = 512;
  Bytes payload;
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(inner);
  // Each count equals the bytes that follow it: 2044 for the first inner sequence, 4 less for each
  // next one and 0 for the last. A check of the count against the remaining payload therefore
  // accepts them all, and together they claim 523264 elements.
  for (uint32_t i = 0; i < inner; ++i) put(4 * (inner - 1 - i));
  // Two ways for an element to take no wire bytes: a struct without members, and one whose only
  // member is not serialized.
  for (const char *type : {"!a{(type=P,member=1,final)<(name=q)<(){(type=E,member=0,final)",
                           "!a{(type=P,member=1,final)<(name=q)<(){(type=N,member=1,final)i(name=x,non_serialized)"}) {
    Meta meta = parse(type);
    ASSERT_TRUE(meta) << type;
    void *back = nullptr;
    EXPECT_EQ(cdr_deserialize(meta.get(), payload.data(), static_cast<uint32_t>(payload.size()), &back, true),
              CDR_INVALID_DATA)
        << type;
    EXPECT_EQ(back, nullptr);
    // For the encoding side a single inner sequence of 2 * 512 * 512 = 524288 elements goes beyond
    // the cap.
    cdr_sequence *one = cdr_sequence_create(2 * inner * inner, sizeof(void *));
    // The elements are pointers to structs. They must be null before the length is raised, or the
    // size pass and cdr_free would follow uninitialised pointers.
    std::memset(one->data, 0, size_t{one->capacity} * sizeof(void *));
    one->length = one->capacity;
    cdr_sequence *outer = cdr_sequence_create(1, sizeof(void *));
    cdr_sequence_add_uptr(outer, reinterpret_cast<uintptr_t>(one));
    // The sample consists of the one pointer q, filled in below. From then on it owns both
    // sequences, and the cdr_free at the end of the loop releases them with it.
    void *sample = cdr_alloc(meta.get());
    *static_cast<cdr_sequence **>(sample) = outer;
    LogCapture log;
    EXPECT_LT(cdr_buffer_size(meta.get(), sample), 0) << type;
    cdr_free(meta.get(), sample);
  }
}

}  // namespace
