// XCDR encoder and decoder against payloads written by hand from the rules of
// DDS-XTypes 1.3, in both versions and both byte orders, padding commented.
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>

#include "cdr/meta/cdr_test_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t LE = XCDR_LITTLE_ENDIAN;
// Row shorthand for the library's byte order constants. The encoder receives it as an argument,
// while the decoder has to recover it from the payload header.
constexpr uint32_t BE = XCDR_BIG_ENDIAN;

// Native layouts the samples are stored in. They reach the codec as untyped pointers beside a text
// description, so the compiler cannot catch a mismatch: change a field's type or order here and
// the matching k... description must change with it.
struct U8U32 {
  uint8_t a;
  uint32_t b;
};
struct U16U8 {
  uint16_t a;
  uint8_t b;
};
struct U32U8 {
  uint32_t a;
  uint8_t b;
};
// In memory b sits at offset 8 on the usual 64-bit ABIs. On the wire its place depends on the
// version: 8 bytes into the body for XCDR1, 4 for XCDR2, which caps alignment at 4.
struct U8U64 {
  uint8_t a;
  uint64_t b;
};
// An optional member is held through a pointer, and null means absent. This layout serves both the
// final and the mutable description with an optional a.
struct OptI32U8 {
  int32_t *a;
  uint8_t b;
};
struct I32 {
  int32_t a;
};
// Null and empty are different values on the wire: a null s is written as length 0, an empty text
// as length 1 followed by its terminator.
struct Str {
  char *s;
};
struct StrSeq {
  char *s;
  cdr_sequence *q;
};
// The double makes the branches start at offset 8 in memory, yet on the wire x follows the 4-byte
// discriminator directly. The codec therefore cannot copy this as one block.
struct Uni {
  int32_t d;
  union {
    uint16_t x;
    double y;
  };
};
// The enum takes four bytes in memory even though its description has bit_bound=8 and only one
// byte is written.
struct Enum8 {
  uint32_t e;
};
// Unions switched on bitmasks: the discriminator is as wide as the bitmask's
// bit_bound asks (1, 2 or 8 bytes here), the branches follow it aligned.
struct FlagUnion8 {
  uint8_t d;
  union {
    int32_t x;
  };
};
struct FlagUnion16 {
  // Two bytes in memory and on the wire. The double again moves the branches to offset 8 in
  // memory, while in the payload x lies at body offset 2 in XCDR1.
  uint16_t d;
  union {
    uint16_t x;
    double y;
  };
};
struct FlagUnion64 {
  // A bit_bound of 40 needs more than four bytes, so the discriminator is held and written as
  // eight.
  uint64_t d;
  union {
    int32_t x;
    double y;
  };
};
// The inherited member comes first and lies flat beside the derived one; there is no nested base
// object in memory or in the payload.
struct Derived {
  int32_t a;
  uint8_t b;
};

// Target of the present optional. The samples point at static storage like this, so they must
// never be handed to cdr_free; the tests free only what the decoder allocated.
int32_t kNine = 9;
uint16_t kSeqData[] = {10, 11};
cdr_sequence kSeq = {kSeqData, 2, 2, 2, nullptr, nullptr};
// Writable arrays rather than literals, because the sample fields are plain char pointers.
char kHi[] = "hi";
char kEmpty[] = "";

U8U32 final_sample{1, 2};
// The two bytes of a differ so that byte order shows: 02 01 in little endian, 01 02 in big endian.
// A value such as 0x0101 would hide a missing swap.
U16U8 appendable_sample{0x0102, 3};
U32U8 mutable_sample{5, 7};
U8U64 wide_sample{1, 2};
OptI32U8 absent_sample{nullptr, 1};
OptI32U8 present_sample{&kNine, 1};
I32 unset_sample{42};
Str null_string{nullptr};
Str empty_string{kEmpty};
StrSeq string_seq{kHi, &kSeq};
// Plain braces initialise the first union field, x, which is the branch that discriminator 1
// selects.
Uni union_sample{1, {5}};
Enum8 enum_sample{3};
// 4 is the mask with bit 2 set, matching the flag at position 2 and the label of x.
FlagUnion8 flag_union8{4, {0x01020304}};
FlagUnion16 flag_union16{1, {5}};
// Bit 33 does not fit in 32 bits, so a discriminator cut to four bytes would lose it. The
// designated initialiser is needed because plain braces would set x, while this label selects y.
FlagUnion64 flag_union64{uint64_t{1} << 33, {.y = 1.5}};
Derived derived_sample{42, 7};
struct SeqOnly {
  cdr_sequence *q;
};
// A null sequence pointer is a valid value for a non-optional member and is written as length 0.
SeqOnly empty_sequence{nullptr};

const char *const kFinal = "!a{(type=P,member=2,final)B(name=a)I(name=b)";
const char *const kAppendable = "!a{(type=P,member=2,appendable)S(name=a)B(name=b)";
const char *const kMutable = "!a{(type=P,member=2,mutable)I(name=a)B(name=b)";
const char *const kWide = "!a{(type=P,member=2,final)B(name=a)L(name=b)";
const char *const kOptional = "!a{(type=P,member=2,final)i(name=a,optional)B(name=b)";
// No extensibility is given on purpose. The expected bytes show the default: delimited like an
// appendable type in XCDR2, plain in XCDR1.
const char *const kUnset = "!a{(type=P,member=1)i(name=a)";
const char *const kString = "!a{(type=P,member=1,final)'(name=s)";
// The nameless S() is the sequence's element type, not a third member. A count of 2-byte elements
// cannot double as a byte length, hence the separate NEXTINT: 4 bytes of count plus 2 * 2 of
// elements is 8. The DHEADER sums to 4 + 7 + 1 + 4 + 4 + 8 = 28.
const char *const kMutableStringSeq = "!a{(type=P,member=2,mutable)'(name=s)<(name=q)S()";
const char *const kUnion =
    "!au(type=U,member=2,discriminator_type=i)S(name=x,discriminator_value=1)d(name=y,discriminator_value=2)";
// With inherit the base structure's record comes first and is not counted: D has member=1 for b
// alone, and a belongs to B.
const char *const kDerivedFinal = "!a{(type=D,member=1,final,inherit){(type=B,member=1,final)i(name=a)B(name=b)";
const char *const kDerivedMutable = "!a{(type=D,member=1,mutable,inherit){(type=B,member=1,mutable)i(name=a)B(name=b)";
const char *const kMutableOptional = "!a{(type=P,member=2,mutable)i(name=a,optional)B(name=b)";
const char *const kStructSequence = "!a{(type=P,member=1,final)<(name=q){(type=E,member=1,final)i(name=x)";
// A bare discriminator_type means the next record, with its own children, describes the
// discriminator. It is not counted in the union's member=. Labels are mask values rather than bit
// positions, so position 2 becomes label 4.
const char *const kFlagUnion8 =
    "!au(type=U,member=1,discriminator_type)m(type=F,member=1,bit_bound=8)z(name=C,position=2)"
    "i(name=x,discriminator_value=4)";
// The flag at position 9 gives label 1 << 9 = 512, which would not fit in a one-byte
// discriminator.
const char *const kFlagUnion16 =
    "!au(type=U,member=2,discriminator_type)m(type=F,member=2,bit_bound=16)z(name=A,position=0)"
    "z(name=B,position=9)S(name=x,discriminator_value=1)d(name=y,discriminator_value=512)";
// The flag at position 33 gives label 1 << 33 = 8589934592, the value flag_union64 carries.
const char *const kFlagUnion64 =
    "!au(type=U,member=2,discriminator_type)m(type=F,member=2,bit_bound=40)z(name=A,position=0)"
    "z(name=H,position=33)i(name=x,discriminator_value=1)d(name=y,discriminator_value=8589934592)";
const char *const kEnum = "!a{(type=P,member=1,final)e(name=e,type=E,member=2,bit_bound=8)z(name=A)z(name=B)";

// One test vector. The pointers are borrowed from the constants above, so copies of a row, as the
// parameterised test makes them, stay valid.
struct Golden {
  // Also becomes the test name once punctuation is replaced by underscores, so two rows must
  // differ in more than punctuation.
  const char *what;
  const char *meta;
  const void *sample;
  uint32_t version;
  uint32_t endian;
  // The whole payload: the 4-byte encapsulation header, the body and the final padding. Its fourth
  // byte holds the number of padding bytes, which the size check relies on.
  Bytes bytes;
};

// Printed in test names and failures: the case, not the raw record bytes
// (which hold addresses and would change the test list from run to run).
void PrintTo(const Golden &g, std::ostream *os) {
  *os << g.what;
}

// Alignment is counted from the end of the 4-byte header. Final padding rounds the body up to a
// multiple of 4 and is left out of the DHEADER: the mutable XCDR2 row has 4 + 4 + 4 + 1 = 13 bytes
// of members, a body of 17 with the DHEADER, and so 3 bytes of padding.
const Golden kGolden[] = {
    {"final XCDR1 LE",
     kFinal,
     &final_sample,
     1,
     LE,
     {0x00, 0x01, 0x00, 0x00,  // plain XCDR1 little endian, no final padding
      0x01, 0x00, 0x00, 0x00,  // a, 3 bytes padding to align b
      0x02, 0x00, 0x00, 0x00}},
    {"final XCDR1 BE",
     kFinal,
     &final_sample,
     1,
     BE,
     {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
    {"final XCDR2 LE",
     kFinal,
     &final_sample,
     2,
     LE,
     {0x00, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
    {"final XCDR2 BE",
     kFinal,
     &final_sample,
     2,
     BE,
     {0x00, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
    {"appendable XCDR2 LE",
     kAppendable,
     &appendable_sample,
     2,
     LE,
     {0x00, 0x09, 0x00, 0x01,  // delimited XCDR2, one byte of final padding
      0x03, 0x00, 0x00, 0x00,  // DHEADER: 3 bytes of members
      0x02, 0x01, 0x03,        // a, b
      0x00}},                  // final padding
    {"appendable XCDR2 BE",
     kAppendable,
     &appendable_sample,
     2,
     BE,
     {0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00}},
    {"appendable XCDR1 LE", kAppendable, &appendable_sample, 1, LE, {0x00, 0x01, 0x00, 0x01, 0x02, 0x01, 0x03, 0x00}},
    {"mutable XCDR1 LE",
     kMutable,
     &mutable_sample,
     1,
     LE,
     {0x00, 0x03, 0x00, 0x00,    // parameter-list XCDR1
      0x00, 0x00, 0x04, 0x00,    // id 0, length 4
      0x05, 0x00, 0x00, 0x00,    // a
      0x01, 0x00, 0x01, 0x00,    // id 1, length 1
      0x07, 0x00, 0x00, 0x00,    // b, 3 bytes padding to the next header
      0x02, 0x7F, 0x00, 0x00}},  // list end
    {"mutable XCDR1 BE", kMutable, &mutable_sample, 1, BE, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
                                                            0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x01,
                                                            0x07, 0x00, 0x00, 0x00, 0x7F, 0x02, 0x00, 0x00}},
    {"mutable XCDR2 LE",
     kMutable,
     &mutable_sample,
     2,
     LE,
     {0x00, 0x0B, 0x00, 0x03,    // parameter-list XCDR2, 3 bytes of final padding
      0x0D, 0x00, 0x00, 0x00,    // DHEADER 13
      0x00, 0x00, 0x00, 0x20,    // EMHEADER LC 2 (4 bytes), id 0
      0x05, 0x00, 0x00, 0x00,    // a
      0x01, 0x00, 0x00, 0x00,    // EMHEADER LC 0 (1 byte), id 1
      0x07, 0x00, 0x00, 0x00}},  // b, final padding
    {"mutable XCDR2 BE", kMutable, &mutable_sample, 2, BE, {0x00, 0x0A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0D,
                                                            0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                                            0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00}},
    {"mutable string and sequence XCDR2 LE",
     kMutableStringSeq,
     &string_seq,
     2,
     LE,
     {0x00, 0x0B, 0x00, 0x00,                    // parameter-list XCDR2
      0x1C, 0x00, 0x00, 0x00,                    // DHEADER 28
      0x00, 0x00, 0x00, 0x50,                    // LC 5, id 0: the string's length is the member length
      0x03, 0x00, 0x00, 0x00, 0x68, 0x69, 0x00,  // "hi"
      0x00,                                      // padding to the next header
      0x01, 0x00, 0x00, 0x40,                    // LC 4, id 1: sequence<uint16> needs NEXTINT
      0x08, 0x00, 0x00, 0x00,                    // NEXTINT 8
      0x02, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0B, 0x00}},
    {"mutable string and sequence XCDR2 BE",
     kMutableStringSeq,
     &string_seq,
     2,
     BE,
     {0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x68, 0x69,
      0x00, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x0B}},
    {"8-byte alignment XCDR1 LE", kWide, &wide_sample, 1, LE, {0x00, 0x01, 0x00, 0x00, 0x01, 0, 0, 0,
                                                               0,    0,    0,    0,  // a, 7 bytes padding
                                                               0x02, 0,    0,    0,    0,    0, 0, 0}},
    {"8-byte alignment XCDR2 BE",
     kWide,
     &wide_sample,
     2,
     BE,
     {0x00, 0x06, 0x00, 0x00, 0x01, 0, 0, 0,  // a, 3 bytes padding (XCDR2 aligns to 4)
      0, 0, 0, 0, 0, 0, 0, 0x02}},
    {"absent optional XCDR1 LE",
     kOptional,
     &absent_sample,
     1,
     LE,
     {0x00, 0x01, 0x00, 0x03,    // still the plain identifier
      0x00, 0x00, 0x00, 0x00,    // parameter id 0, length 0: absent
      0x01, 0x00, 0x00, 0x00}},  // b, final padding
    {"present optional XCDR1 BE",
     kOptional,
     &present_sample,
     1,
     BE,
     {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00}},
    {"absent optional XCDR2 LE",
     kOptional,
     &absent_sample,
     2,
     LE,
     {0x00, 0x07, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00}},  // presence 0, b, final padding
    {"present optional XCDR2 BE",
     kOptional,
     &present_sample,
     2,
     BE,
     {0x00, 0x06, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00,  // presence 1, padding
      0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00}},
    {"unannotated XCDR2 LE",
     kUnset,
     &unset_sample,
     2,
     LE,
     {0x00, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00}},
    {"unannotated XCDR2 BE",
     kUnset,
     &unset_sample,
     2,
     BE,
     {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A}},
    {"unannotated XCDR1 LE", kUnset, &unset_sample, 1, LE, {0x00, 0x01, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00}},
    {"null string XCDR1 LE", kString, &null_string, 1, LE, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"empty string XCDR2 BE",
     kString,
     &empty_string,
     2,
     BE,
     {0x00, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {"union XCDR2 LE",
     kUnion,
     &union_sample,
     2,
     LE,
     {0x00, 0x09, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00,    // DHEADER 6
      0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},  // discriminator, x, final padding
    {"union XCDR1 BE",
     kUnion,
     &union_sample,
     1,
     BE,
     {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00}},
    {"derived final XCDR2 LE",
     kDerivedFinal,
     &derived_sample,
     2,
     LE,
     {0x00, 0x07, 0x00, 0x03, 0x2A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},  // base a, then b
    {"derived mutable XCDR2 BE",
     kDerivedMutable,
     &derived_sample,
     2,
     BE,
     {0x00, 0x0A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0D,    // one member list for base and derived
      0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A,    // a: id 0
      0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00}},  // b: id 1, after the base's ids
    {"absent optional of mutable XCDR2 LE",
     kMutableOptional,
     &absent_sample,
     2,
     LE,
     {0x00, 0x0B, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00,    // DHEADER 5: no header for absent a
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},  // b: id 1, LC 0; final padding
    {"absent optional of mutable XCDR1 BE",
     kMutableOptional,
     &absent_sample,
     1,
     BE,
     {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // id 0, length 0: absent
      0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,  // b, padding
      0x7F, 0x02, 0x00, 0x00}},
    {"empty sequence of structures XCDR2 LE",
     kStructSequence,
     &empty_sequence,
     2,
     LE,
     {0x00, 0x07, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // DHEADER 4, length 0
    {"enum of bit_bound 8 XCDR2 LE", kEnum, &enum_sample, 2, LE, {0x00, 0x07, 0x00, 0x03, 0x03, 0x00, 0x00, 0x00}},
    {"union on 8-bit bitmask XCDR1 BE",
     kFlagUnion8,
     &flag_union8,
     1,
     BE,
     {0x00, 0x00, 0x00, 0x00,    // plain XCDR1
      0x04, 0x00, 0x00, 0x00,    // discriminator: one byte, 3 bytes padding to align x
      0x01, 0x02, 0x03, 0x04}},  // x
    {"union on 8-bit bitmask XCDR2 BE",
     kFlagUnion8,
     &flag_union8,
     2,
     BE,
     {0x00, 0x08, 0x00, 0x00,    // delimited XCDR2
      0x00, 0x00, 0x00, 0x08,    // DHEADER 8
      0x04, 0x00, 0x00, 0x00,    // discriminator, 3 bytes padding
      0x01, 0x02, 0x03, 0x04}},  // x
    {"union on 16-bit bitmask XCDR1 LE",
     kFlagUnion16,
     &flag_union16,
     1,
     LE,
     {0x00, 0x01, 0x00, 0x00,    // plain XCDR1
      0x01, 0x00, 0x05, 0x00}},  // discriminator: two bytes; x
    {"union on 16-bit bitmask XCDR2 LE",
     kFlagUnion16,
     &flag_union16,
     2,
     LE,
     {0x00, 0x09, 0x00, 0x00,    // delimited XCDR2
      0x04, 0x00, 0x00, 0x00,    // DHEADER 4
      0x01, 0x00, 0x05, 0x00}},  // discriminator, x
    {"union on 40-bit bitmask XCDR1 BE",
     kFlagUnion64,
     &flag_union64,
     1,
     BE,
     {0x00, 0x00, 0x00, 0x00,                            // plain XCDR1
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,    // discriminator: eight bytes, bit 33
      0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // y = 1.5
    {"union on 40-bit bitmask XCDR2 LE",
     kFlagUnion64,
     &flag_union64,
     2,
     LE,
     {0x00, 0x09, 0x00, 0x00,                            // delimited XCDR2
      0x10, 0x00, 0x00, 0x00,                            // DHEADER 16
      0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,    // discriminator (XCDR2 aligns it to 4)
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},  // y = 1.5
};

class XcdrGolden : public ::testing::TestWithParam<Golden> {};

// Checks encoder and decoder separately against the handwritten bytes, so that an error made the
// same way in both cannot cancel out as it could in a plain round trip.
TEST_P(XcdrGolden, EncodesDecodesAndSizes) {
  const Golden &g = GetParam();
  Meta meta = parse(g.meta);
  ASSERT_TRUE(meta) << g.meta;
  // The 16 spare bytes let an encoder that writes too much report a wrong count instead of running
  // out of room. The 0xEE fill exposes any byte, padding included, that is counted but never
  // written.
  Bytes out(g.bytes.size() + 16, 0xEE);
  const int64_t written = xcdr_serialize_w_version(meta.get(), g.sample, out.data(), static_cast<uint32_t>(out.size()),
                                                   g.endian, g.version);
  // Must stop the test on failure: a negative result code would turn into an enormous size in the
  // resize below.
  ASSERT_EQ(written, static_cast<int64_t>(g.bytes.size()));
  out.resize(static_cast<size_t>(written));
  EXPECT_EQ(out, g.bytes);
  EXPECT_EQ(xcdr_get_buffer_size_w_version(meta.get(), g.sample, true, g.version), written);
  // Without the header the size also leaves out the final padding. For the appendable XCDR2 row
  // that is 12 - 4 - 1 = 7: a 4-byte DHEADER and 3 bytes of members.
  EXPECT_EQ(xcdr_get_buffer_size_w_version(meta.get(), g.sample, false, g.version), written - 4 - g.bytes[3]);

  void *decoded = nullptr;
  // Decodes the expected bytes, not the encoder's output. Neither version nor byte order is
  // passed, so both have to come from the header.
  ASSERT_EQ(xcdr_deserialize(meta.get(), g.bytes.data(), static_cast<uint32_t>(g.bytes.size()), &decoded), 0);
  // Compares by description, since strings, sequences and optionals in the decoded sample live at
  // other addresses than in the original.
  EXPECT_TRUE(cdr_equals(meta.get(), decoded, g.sample));
  cdr_free(meta.get(), decoded);

  // A buffer one byte short fails cleanly.
  EXPECT_EQ(xcdr_serialize_w_version(meta.get(), g.sample, out.data(), static_cast<uint32_t>(written - 1), g.endian,
                                     g.version),
            CDR_OUT_OF_BUFFER);
}

INSTANTIATE_TEST_SUITE_P(Vectors, XcdrGolden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden> &info) {
                           std::string name = info.param.what;
                           for (char &c : name) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "final XCDR1 LE" becomes "final_XCDR1_LE". The cast
                             // matters because isalnum is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(XcdrHeader, IdentifiersAndEncodingKinds) {
  uint8_t header[4];
  ASSERT_EQ(xcdr_get_enc_header(2, XCDR_ENCODING_DELIMITED, LE, header), 0);
  EXPECT_EQ(Bytes(header, header + 4), (Bytes{0, 9, 0, 0}));
  ASSERT_EQ(xcdr_get_enc_header(1, XCDR_ENCODING_PARAMETER_LIST, BE, header), 0);
  EXPECT_EQ(header[1], 2);
  // Versions other than 1 and 2, and encoding kinds beyond 3, are rejected rather than mapped to
  // some identifier.
  EXPECT_EQ(xcdr_get_enc_header(3, XCDR_ENCODING_PLAIN, LE, header), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_get_enc_header(1, 4, LE, header), CDR_INVALID_ARGUMENT);

  // id is the second header byte. For the rejected identifier 4 the last three values are not
  // compared. Identifiers 9 and 13 parse to the same result, although the encoder writes 9 for
  // that combination.
  struct {
    uint8_t id;
    int32_t rc;
    uint32_t encoding, version, endian;
  } const cases[] = {
      {0, 0, 1, 1, BE}, {1, 0, 1, 1, LE}, {3, 0, 2, 1, LE},  {4, CDR_INVALID_ARGUMENT, 0, 0, 0},
      {6, 0, 1, 2, BE}, {9, 0, 3, 2, LE}, {10, 0, 2, 2, BE}, {13, 0, 3, 2, LE},
  };
  for (const auto &c : cases) {
    uint32_t encoding = 0, version = 0, endian = 0;
    // The parser takes the first two header bytes as a little-endian load would give them, so the
    // identifier is in the high half: bytes 00 09 arrive as 0x0900. The int{} makes a failure
    // print a number, since uint8_t streams as a character.
    EXPECT_EQ(xcdr_parse_enc_header(static_cast<uint16_t>(c.id << 8), &encoding, &version, &endian), c.rc) << int{c.id};
    if (c.rc != 0) continue;
    EXPECT_EQ(encoding, c.encoding) << int{c.id};
    EXPECT_EQ(version, c.version) << int{c.id};
    EXPECT_EQ(endian, c.endian) << int{c.id};
  }
  uint32_t a, b, c;
  EXPECT_EQ(xcdr_parse_enc_header(0x0101, &a, &b, &c), CDR_NOT_IMPLEMENTED);  // byte 0 not zero

  // These handles must outlive the table below, which keeps only raw pointers to the descriptions.
  Meta final_type = parse(kFinal), unset = parse(kUnset), mut = parse(kMutable), opt = parse(kOptional);
  uint32_t kind = 0;
  // Extensibility and version together pick the kind: the unannotated type goes from 1 (plain) to
  // 3 (delimited) between versions, while a mutable one is 2 (parameter list) in both. An optional
  // member leaves an XCDR1 final type plain, even though that member gets its own parameter
  // header.
  const struct {
    const cdr_meta *meta;
    uint32_t version, kind;
  } kinds[] = {{final_type.get(), 1, 1}, {final_type.get(), 2, 1}, {unset.get(), 1, 1}, {unset.get(), 2, 3},
               {mut.get(), 1, 2},        {mut.get(), 2, 2},        {opt.get(), 1, 1}};
  for (const auto &k : kinds) {
    ASSERT_EQ(xcdr_get_encoding_type(k.meta, k.version, &kind), 0);
    EXPECT_EQ(kind, k.kind) << k.meta->extensibility << " v" << k.version;
  }
}

TEST(XcdrEncode, BoundsAndAbsentValuesThatMustBeWritten) {
  using korvo::cdr::test::LogCapture;
  Meta bounded = parse("!a{(type=P,member=1,final)'(name=s,maximum=3)");
  // An external member is held by pointer like an optional one, but has no way to be absent on the
  // wire.
  Meta external = parse("!a{(type=P,member=1,final)i(name=a,external)");
  ASSERT_TRUE(bounded && external);
  char text[] = "abcdef";
  Str too_long{text};
  // The external structure consists of one pointer, so the address of this variable serves as a
  // whole sample whose member is null.
  void *no_value = nullptr;
  // Room for the longest payload expected here: 4 bytes of header, 4 of length, 7 of text with its
  // terminator and 1 of padding make 16.
  uint8_t out[32] = {};
  // Has to be in place before the failing calls, since the messages they log are checked at the
  // end.
  LogCapture log;
  EXPECT_EQ(xcdr_serialize_w_version(bounded.get(), &too_long, out, sizeof out, LE, 2), CDR_INVALID_DATA);
  // The size pass enforces the same bound and returns the error code in place of a size, so
  // callers must check for a negative result before allocating.
  EXPECT_EQ(xcdr_get_buffer_size_w_version(bounded.get(), &too_long, true, 2), CDR_INVALID_DATA);
  // XCDR1 has no bounds on writing: the whole text goes out.
  EXPECT_EQ(xcdr_serialize_w_version(bounded.get(), &too_long, out, sizeof out, LE, 1), 16);
  // A null external member is written as its zero value, so the payload
  // still decodes.
  ASSERT_EQ(xcdr_serialize_w_version(external.get(), &no_value, out, sizeof out, BE, 2), 8);
  // Four header bytes with the XCDR2 big-endian identifier 6, then an int32 zero. Nothing on the
  // wire tells the null pointer from a real 0.
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(xcdr_serialize(nullptr, &no_value, out, sizeof out, LE), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_serialize(external.get(), nullptr, out, sizeof out, LE), CDR_INVALID_ARGUMENT);
  // Buffer pointer and capacity are both invalid here; the log check below expects the null
  // pointer to be the one reported.
  EXPECT_EQ(xcdr_serialize(external.get(), &no_value, nullptr, 0, LE), CDR_INVALID_ARGUMENT);
  const std::string lines = log.text();
  // The length reported is 6, without the terminator, the same way the maximum of 3 is counted.
  // These checks pin the wording, so rephrasing a message in the codec means updating them.
  EXPECT_NE(lines.find("String length 6 exceeds maximum length 3"), std::string::npos);
  EXPECT_NE(lines.find("Failed to serialize data: Invalid data"), std::string::npos);
  // Logged even though that call succeeded: a null external member is reported but does not fail
  // the write.
  EXPECT_NE(lines.find("Non-optional members should not be NULL."), std::string::npos);
  EXPECT_NE(lines.find("CDR metadata is null"), std::string::npos);
  EXPECT_NE(lines.find("Data is null"), std::string::npos);
  EXPECT_NE(lines.find("CDR buffer is null"), std::string::npos);
}

}  // namespace
