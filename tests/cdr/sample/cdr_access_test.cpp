// Field accessors: every kind in both addressing forms (generated from the
// same kind table as the functions), and the rules for aliases, members held
// by pointer, arrays, sequences, unions, bitmasks and enums.
#include "cdr_sample_test_util.h"

#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace {

using korvo::cdr::test::index_of;
using korvo::cdr::test::linked;
using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;

// One member of every accessor kind, named after the kind, and one array of
// two elements of every kind, named "a_" + kind.
const char *const kKinds[][2] = {
    {"s8", "b"},   {"s16", "s"},  {"s32", "i"},   {"s64", "l"},    {"u8", "B"},
    {"u16", "S"},  {"u32", "I"},  {"u64", "L"},   {"f32", "f"},    {"f64", "d"},
    {"bool", "z"}, {"char", "c"}, {"wchar", "w"}, {"string", "'"}, {"wstring", "W"},
};

// Builds the description from kKinds: first a plain member per row, then an array of two per row.
// The row "s8", "b" becomes b(name=s8) and later [(dimension=2,name=a_s8)b(). The member count is
// derived from the table, 2 * 15 = 30 now, so it stays right when a row is added.
std::string every_kind_type() {
  std::string members;
  for (const auto &k : kKinds) members += std::string(k[1]) + "(name=" + k[0] + ")";
  for (const auto &k : kKinds) members += std::string("[(dimension=2,name=a_") + k[0] + ")" + k[1] + "()";
  return "!a{(type=All,member=" + std::to_string(2 * std::size(kKinds)) + ")" + members;
}

// Makes a non-zero value that can be told from an untouched member. Texts come from the heap,
// because the sample takes them over and cdr_free releases them; each call allocates anew, so two
// places that each own a text need two calls.
template <typename T>
T sample_value() {
  if constexpr (std::is_same_v<T, char *>) {
    return strdup("text");
  } else if constexpr (std::is_same_v<T, uint16_t *>) {
    // Two zeroed units: the second one stays 0 and terminates the text.
    auto *w = static_cast<uint16_t *>(std::calloc(2, sizeof(uint16_t)));
    w[0] = u'w';
    return w;
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else {
    // The cast fits -7 to the kind: uint8_t gets 249, for example, and double gets -7.0.
    return static_cast<T>(-7);
  }
}

// Compares the stored bytes, not the meaning. Floats must match bit for bit, and texts must be the
// very same pointer, which shows that an accessor passed the pointer on instead of duplicating the
// text.
template <typename T>
bool same(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Holds one sample that has every kind as a plain member and as an array. Members are addressed
// either by index or by a cdr_field handle, and the tests compare the two routes on the same
// memory.
class CdrAccessEveryKind : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_ = parse(every_kind_type());
    ASSERT_TRUE(meta_);
    sample_ = cdr_alloc(meta_.get());
  }
  // Frees the sample according to its description, including the texts the setters stored. meta_
  // is still alive here, since the fixture's members are destroyed only after TearDown.
  void TearDown() override { cdr_free(meta_.get(), sample_); }

  uint16_t index(const std::string &name) const { return index_of(meta_, name); }
  // A failed lookup is recorded but does not stop the test; the caller then gets a zeroed handle.
  cdr_field field(const std::string &name) const {
    cdr_field f{};
    EXPECT_TRUE(cdr_get_field(meta_.get(), name.c_str(), &f)) << name;
    return f;
  }

  Meta meta_;
  void *sample_ = nullptr;
};

// Body for one kind: k is pasted into the accessor names and T is the value type. The wrong-kind
// member is f64, except for f64 itself, which uses s8. For texts, v is owned by the plain member,
// e by array element 1 and a fresh value by element 0. The calls expected to fail reuse v or e,
// because a refused text is not taken over and a fresh one would leak. Element 0 is compared with
// V{} before it is written, so this relies on cdr_alloc zeroing the sample.
#define KIND_CASES(k, T)                                                                 \
  {                                                                                      \
    SCOPED_TRACE(#k);                                                                    \
    using V = T;                                                                         \
    const V v = sample_value<V>();                                                       \
    const uint16_t at = index(#k);                                                       \
    const cdr_field f = field(#k);                                                       \
    /* Index form writes, both forms read, the bytes sit at the member's offset. */      \
    EXPECT_EQ(cdr_set_##k(meta_.get(), sample_, at, v), 0);                              \
    EXPECT_EQ(std::memcmp(static_cast<char *>(sample_) + f.offset, &v, sizeof v), 0);    \
    V out{};                                                                             \
    EXPECT_EQ(cdr_get_##k(meta_.get(), sample_, at, &out), 0);                           \
    EXPECT_TRUE(same(out, v));                                                           \
    EXPECT_TRUE(same(cdr_field_get_##k##_value(&f, sample_), v));                        \
    V out2{};                                                                            \
    EXPECT_EQ(cdr_field_get_##k(&f, sample_, &out2), 0);                                 \
    EXPECT_TRUE(same(out2, v));                                                          \
    /* The field form writes as well (the same pointer again for texts). */              \
    EXPECT_EQ(cdr_field_set_##k(&f, sample_, v), 0);                                     \
    EXPECT_TRUE(same(cdr_get_##k##_value(meta_.get(), sample_, at), v));                 \
    /* A member of another kind is refused and left alone. */                            \
    const std::string other = std::string(#k) == "f64" ? "s8" : "f64";                   \
    {                                                                                    \
      LogCapture log;                                                                    \
      EXPECT_EQ(cdr_set_##k(meta_.get(), sample_, index(other), v), -1);                 \
      const cdr_field of = field(other);                                                 \
      EXPECT_EQ(cdr_field_get_##k(&of, sample_, &out), -1);                              \
      EXPECT_NE(log.text().find("CDR type is wrong"), std::string::npos);                \
    }                                                                                    \
    /* Array elements: position 1 of 2; position 2 is out of range. */                   \
    const uint16_t arr = index("a_" #k);                                                 \
    const cdr_field af = field("a_" #k);                                                 \
    const V e = sample_value<V>();                                                       \
    EXPECT_EQ(cdr_set_array_##k##_value(meta_.get(), sample_, arr, 1, e), 0);            \
    EXPECT_TRUE(same(cdr_get_array_##k##_value(meta_.get(), sample_, arr, 1), e));       \
    EXPECT_TRUE(same(cdr_field_get_array_##k##_value(&af, sample_, 1), e));              \
    EXPECT_TRUE(same(cdr_field_get_array_##k##_value(&af, sample_, 0), V{}));            \
    EXPECT_EQ(cdr_set_array_##k##_value(meta_.get(), sample_, arr, 2, e), -1);           \
    EXPECT_TRUE(same(cdr_get_array_##k##_value(meta_.get(), sample_, arr, 2), V{}));     \
    EXPECT_EQ(cdr_get_array_size(meta_.get(), sample_, arr), 2u);                        \
    {                                                                                    \
      LogCapture log;                                                                    \
      const uint16_t wrong = index(std::string(#k) == "f64" ? "a_s8" : "a_f64");         \
      EXPECT_EQ(cdr_field_set_array_##k##_value(&af, sample_, 0, sample_value<V>()), 0); \
      EXPECT_EQ(cdr_set_array_##k##_value(meta_.get(), sample_, wrong, 0, e), -1);       \
      EXPECT_NE(log.text().find("CDR type is wrong"), std::string::npos);                \
    }                                                                                    \
  }

// All kinds run in one test on one sample. The braces around each expansion keep its local names
// apart, and SCOPED_TRACE names the kind that failed.
TEST_F(CdrAccessEveryKind,
       BothFormsOfEveryKind){// Texts handed to the setters belong to the sample from then on; the same
                             // pointer stored twice must not be freed twice, so the field form re-stores v.
                             CDR_ACCESS_KINDS(KIND_CASES)}
#undef KIND_CASES

// The untyped accessors look at the width of a member, not at its kind, so signed members can take
// raw bit patterns here.
TEST_F(CdrAccessEveryKind, UntypedWidths) {
  const uint16_t s8 = index("s8"), s16 = index("s16"), s32 = index("s32"), s64 = index("s64");
  EXPECT_EQ(cdr_set_8_bit(meta_.get(), sample_, s8, 0x81), 0);
  EXPECT_EQ(cdr_set_16_bit(meta_.get(), sample_, s16, 0x8182), 0);
  // These names give the width of the access: the handles refer to the integer members s32 and
  // s64, not to the float members.
  const cdr_field f32 = field("s32"), f64 = field("s64");
  EXPECT_EQ(cdr_field_set_32_bit(&f32, sample_, 0x81828384u), 0);
  EXPECT_EQ(cdr_field_set_64_bit(&f64, sample_, 0x8182838485868788u), 0);
  uint8_t b = 0;
  uint16_t h = 0;
  uint32_t w = 0;
  uint64_t d = 0;
  // Reading fewer bytes than the member has is allowed. On a little-endian host 0x81828384 is
  // stored as 84 83 82 81, hence 0x84; this expectation depends on the host's byte order.
  EXPECT_EQ(cdr_field_get_8_bit(&f32, sample_, &b), 0);
  EXPECT_EQ(b, 0x84);  // the first byte of the value
  EXPECT_EQ(cdr_get_16_bit(meta_.get(), sample_, s16, &h), 0);
  EXPECT_EQ(h, 0x8182);
  EXPECT_EQ(cdr_get_32_bit(meta_.get(), sample_, s32, &w), 0);
  EXPECT_EQ(w, 0x81828384u);
  EXPECT_EQ(cdr_get_64_bit(meta_.get(), sample_, s64, &d), 0);
  EXPECT_EQ(d, 0x8182838485868788u);
  // The byte 0x81 is 129 unsigned and 129 - 256 = -127 as a signed value.
  EXPECT_EQ(cdr_get_s8_value(meta_.get(), sample_, s8), -127);
  // A value wider than the member is refused rather than spilling over.
  EXPECT_EQ(cdr_set_64_bit(meta_.get(), sample_, s8, 1), -1);
  EXPECT_EQ(cdr_get_64_bit(meta_.get(), sample_, s8, &d), -1);
  // No kind test: an int32 read of a float gives its bits.
  const uint16_t f = index("f32");
  cdr_set_f32(meta_.get(), sample_, f, 1.0f);
  // 1.0f has sign 0, biased exponent 127 and an empty fraction, which is 0x3F800000.
  EXPECT_EQ(cdr_get_s32_value(meta_.get(), sample_, f), 0x3F800000);
  // An index beyond the description is refused.
  EXPECT_EQ(cdr_get_32_bit(meta_.get(), sample_, 999, &w), -1);
  // The value form has no status to return, so a failure looks the same as a stored 0. Use the
  // form with an output pointer where that matters.
  EXPECT_EQ(cdr_get_s32_value(meta_.get(), sample_, 999), 0);
}

// ---- Aliases, members held by pointer ------------------------------------------------

struct Holder {
  int32_t aliased;
  int16_t *opt;
  char *ostr;
  uint8_t *obyte;
};

TEST(CdrAccess, TypedefsAndOptionalMembers) {
  Meta alias = parse("!aa(type=MyInt,member=1)i()");
  Meta m = linked(
      "!a{(type=H,member=4)a(type=MyInt,name=aliased)s(name=opt,optional)"
      "'(name=ostr,optional)B(name=obyte,external)",
      {&alias});
  ASSERT_TRUE(m);
  auto *h = static_cast<Holder *>(cdr_alloc(m.get()));
  const auto at = [&](const char *path) { return index_of(m, path); };

  h->aliased = 41;
  int32_t v = 0;
  EXPECT_EQ(cdr_get_s32(m.get(), h, at("aliased"), &v), 0);  // getters resolve aliases
  EXPECT_EQ(v, 41);
  {
    LogCapture log;
    EXPECT_EQ(cdr_set_s32(m.get(), h, at("aliased"), 5), -1);  // setters do not
    EXPECT_NE(log.text().find("CDR type is wrong"), std::string::npos);
  }
  // The refused call must not have written before it checked the type.
  EXPECT_EQ(h->aliased, 41);

  int16_t s = 99;
  // Getters have three results: 0 for a value, 1 for an absent member and -1 for an error. The 99
  // set beforehand shows that the output variable is left alone.
  EXPECT_EQ(cdr_get_s16(m.get(), h, at("opt"), &s), 1);  // absent: nothing read
  EXPECT_EQ(s, 99);
  EXPECT_EQ(cdr_get_s16_value(m.get(), h, at("opt")), 0);
  uint16_t bits = 0;
  EXPECT_EQ(cdr_get_16_bit(m.get(), h, at("opt"), &bits), 1);
  // Setting an absent member allocates its pointee first. cdr_free releases that memory along with
  // the sample.
  EXPECT_EQ(cdr_set_s16(m.get(), h, at("opt"), 7), 0);
  ASSERT_NE(h->opt, nullptr);
  int16_t *kept = h->opt;
  EXPECT_EQ(*h->opt, 7);
  EXPECT_EQ(cdr_get_s16(m.get(), h, at("opt"), &s), 0);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(cdr_set_s16(m.get(), h, at("opt"), 8), 0);
  EXPECT_EQ(h->opt, kept);  // the slot keeps its pointer

  // Optional strings are their own pointer.
  char *text = strdup("opt");
  // The setter stores this pointer without copying the text. From here on the sample owns it, so
  // it has to be heap memory and must not be freed by the test.
  EXPECT_EQ(cdr_set_string(m.get(), h, at("ostr"), text), 0);
  EXPECT_EQ(h->ostr, text);
  char *back = nullptr;
  EXPECT_EQ(cdr_get_string(m.get(), h, at("ostr"), &back), 0);
  // The getter lends out the stored pointer; the sample remains its owner.
  EXPECT_EQ(back, text);

  // Untyped setters write into the pointee, allocating it when absent; the
  // untyped getters read it back through the pointer.
  EXPECT_EQ(cdr_set_8_bit(m.get(), h, at("obyte"), 0xAB), 0);
  ASSERT_NE(h->obyte, nullptr);
  EXPECT_EQ(*h->obyte, 0xAB);
  uint8_t *pointee = h->obyte;
  cdr_field f{};
  ASSERT_TRUE(cdr_get_field(m.get(), "obyte", &f));
  EXPECT_EQ(cdr_field_set_8_bit(&f, h, 0xCD), 0);
  // The handle form also reuses an existing pointee, so a pointer taken earlier stays valid across
  // a set.
  EXPECT_EQ(h->obyte, pointee);
  uint8_t byte = 0;
  EXPECT_EQ(cdr_field_get_8_bit(&f, h, &byte), 0);
  EXPECT_EQ(byte, 0xCD);
  EXPECT_EQ(cdr_field_set_16_bit(&f, h, 1), -1);  // wider than the uint8 value
  cdr_free(m.get(), h);
}

// ---- Arrays, sequences ------------------------------------------------------------

struct Point {
  int32_t x;
  double y;
};
// Mirrors the linked description. With 8-byte pointers and doubles aligned to 8, grid takes 24
// bytes, points 3 * 16 = 48, ints 8 and seq 8, which makes 88.
struct Shapes {
  int16_t grid[3][4];
  Point points[3];
  int32_t ints[2];
  cdr_sequence *seq;
};

TEST(CdrAccess, ArraysAndSequences) {
  Meta point = parse("!a{(type=Point,member=2)i(name=x)d(name=y)");
  Meta m = linked(
      "!a{(type=Shapes,member=4)[(dimension=3*4,name=grid)s()[(dimension=3,name=points){(type=Point)"
      "[(dimension=2,name=ints)i()<(name=seq)i()",
      {&point});
  ASSERT_TRUE(m);
  // The accessors write at offsets from the description, so a size that differs from the C struct
  // has to stop the test before any access.
  ASSERT_EQ(m->size, sizeof(Shapes));
  // Zeroed so that seq starts as null and the final cdr_clear has no stray pointer to release.
  Shapes sample{};
  const auto at = [&](const char *path) { return index_of(m, path); };

  // Dimensions are flattened: 3 * 4 gives 12 elements, not 3 rows.
  EXPECT_EQ(cdr_get_array_size(m.get(), &sample, at("grid")), 12u);
  uint32_t count = 0;
  void *first = nullptr;
  EXPECT_EQ(cdr_get_array(m.get(), &sample, at("points"), &count, &first), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(first, &sample.points[0]);
  // A sequence is not an array to these functions. Each form reports that in its own way: -1, null
  // or a size of 0.
  EXPECT_EQ(cdr_get_array(m.get(), &sample, at("seq"), &count, &first), -1);
  EXPECT_EQ(cdr_get_array_value(m.get(), &sample, at("seq")), nullptr);
  EXPECT_EQ(cdr_get_array_size(m.get(), &sample, at("seq")), 0u);
  {
    LogCapture log;
    EXPECT_EQ(cdr_set_array_s16_value(m.get(), &sample, at("ints"), 0, 1), -1);
    EXPECT_NE(log.text().find("CDR type is wrong"), std::string::npos);
  }
  // Flat positions run row by row: 11 = 2 * 4 + 3, which is grid[2][3].
  EXPECT_EQ(cdr_set_array_s16_value(m.get(), &sample, at("grid"), 11, -2), 0);
  EXPECT_EQ(sample.grid[2][3], -2);

  // Struct elements are inline: the getter answers the element's address, the
  // setter copies a struct into the element.
  cdr_field pf{};
  ASSERT_TRUE(cdr_get_field(m.get(), "points", &pf));
  EXPECT_EQ(cdr_field_get_array_struct_value(&pf, &sample, 2), &sample.points[2]);
  const Point p{5, 2.5};
  EXPECT_EQ(cdr_set_array_struct_value(m.get(), &sample, at("points"), 1, &p), 0);
  EXPECT_EQ(sample.points[1].x, 5);
  EXPECT_EQ(sample.points[1].y, 2.5);
  // Position 3 is one past the last of three points. The setter answers -1 and the getter null, so
  // no address beyond the array is handed out.
  EXPECT_EQ(cdr_set_array_struct_value(m.get(), &sample, at("points"), 3, &p), -1);
  EXPECT_EQ(cdr_get_array_struct_value(m.get(), &sample, at("points"), 3), nullptr);
  EXPECT_EQ(cdr_set_array_struct_value(m.get(), &sample, at("grid"), 0, &p), -1);

  cdr_sequence *old_seq = cdr_sequence_create(1, 4);
  cdr_sequence *new_seq = cdr_sequence_create(1, 4);
  EXPECT_EQ(cdr_set_sequence(m.get(), &sample, at("seq"), old_seq), 0);
  // Replacing a sequence only overwrites the pointer. A caller that replaces one must keep the old
  // pointer and delete it, or it leaks.
  EXPECT_EQ(cdr_set_sequence(m.get(), &sample, at("seq"), new_seq), 0);  // old one untouched
  cdr_sequence *got = nullptr;
  EXPECT_EQ(cdr_get_sequence(m.get(), &sample, at("seq"), &got), 0);
  EXPECT_EQ(got, new_seq);
  EXPECT_EQ(cdr_get_sequence_value(m.get(), &sample, at("grid")), nullptr);
  EXPECT_EQ(cdr_set_sequence(m.get(), &sample, at("grid"), old_seq), -1);
  // old_seq is no longer in the sample, and the refused call above did not take it over, so it is
  // deleted here. new_seq is released by cdr_clear.
  cdr_sequence_delete(old_seq);
  // Releases what the sample holds but not the sample itself, which lives on the stack.
  cdr_clear(m.get(), &sample);
}

// ---- Unions, bitmasks, enums -------------------------------------------------------

struct U {
  uint8_t _d;
  union {
    int8_t a;
    int32_t b;
  } _u;
};
// Storage follows the bit bound: 12 bits fit in uint16_t, 32 in uint32_t, and 40 need uint64_t.
// The optional union and bitmask are pointers. The description of ou lists only the member a, so
// the test reads nothing but _d through that pointer.
struct Scalars {
  U u;
  uint16_t m12;
  uint64_t m40;
  int32_t color;
  U *ou;
  uint32_t *om;
};

TEST(CdrAccess, UnionsBitmasksEnums) {
  Meta m = parse(
      "!a{(type=S,member=6)u(type=U,member=2,discriminator_type=B,name=u)b(name=a,discriminator_value=1)"
      "i(name=b,discriminator_value=2)m(type=M12,member=1,bit_bound=12,name=m12)z(name=A,position=0)"
      "m(type=M40,member=1,bit_bound=40,name=m40)z(name=B,position=39)"
      "e(type=Color,member=2,name=color)z(name=RED)z(name=GREEN)"
      "u(type=U,member=1,discriminator_type=B,name=ou,optional)b(name=a,discriminator_value=1)"
      "m(type=M32,member=1,bit_bound=32,name=om,optional)z(name=C,position=0)");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size, sizeof(Scalars));
  auto *s = static_cast<Scalars *>(cdr_alloc(m.get()));
  const auto at = [&](const char *path) { return index_of(m, path); };

  // A one-byte discriminator with its top bit set: sign extension would turn 0xFF into a huge
  // 64-bit number instead of 255.
  s->u._d = 0xFF;
  uint64_t d = 0;
  EXPECT_EQ(cdr_get_union(m.get(), s, at("u"), &d), 0);
  EXPECT_EQ(d, 255u);  // no sign extension
  // 0x102 is cut to the one byte of the discriminator, leaving 0x02.
  EXPECT_EQ(cdr_set_union(m.get(), s, at("u"), 0x102), 0);
  EXPECT_EQ(s->u._d, 2);  // the low byte only
  EXPECT_EQ(cdr_get_union(m.get(), s, at("m12"), &d), -1);
  EXPECT_EQ(cdr_get_union_value(m.get(), s, at("m12")), 0u);
  // An optional union: absent, then allocated by the setter.
  EXPECT_EQ(cdr_get_union(m.get(), s, at("ou"), &d), 1);
  EXPECT_EQ(cdr_get_union_value(m.get(), s, at("ou")), 0u);
  // Allocates the absent union before writing its discriminator, as the scalar setters do for
  // optional members.
  EXPECT_EQ(cdr_set_union(m.get(), s, at("ou"), 1), 0);
  ASSERT_NE(s->ou, nullptr);
  EXPECT_EQ(s->ou->_d, 1);

  // The value is cut to the storage width, not to the bit bound: 0x1FFFF loses bit 16, while bits
  // 12 to 15 are kept although the bound is 12.
  EXPECT_EQ(cdr_set_bitmask(m.get(), s, at("m12"), 0x1FFFF), 0);
  EXPECT_EQ(s->m12, 0xFFFF);  // two bytes for a bit bound of 12
  // Sets bits 0 and 39, the lowest and highest positions of a 40-bit mask. Handling it as four
  // bytes would lose bit 39.
  EXPECT_EQ(cdr_set_bitmask(m.get(), s, at("m40"), 0x8000000001u), 0);
  EXPECT_EQ(s->m40, 0x8000000001u);
  EXPECT_EQ(cdr_get_bitmask_value(m.get(), s, at("m40")), 0x8000000001u);
  EXPECT_EQ(cdr_get_bitmask(m.get(), s, at("om"), &d), 1);
  // Thirty-six set bits are cut to the 32 that the pointee can hold.
  EXPECT_EQ(cdr_set_bitmask(m.get(), s, at("om"), 0xFFFFFFFFFu), 0);
  ASSERT_NE(s->om, nullptr);
  EXPECT_EQ(*s->om, 0xFFFFFFFFu);

  // The low four bytes are 0xFFFFFF01, which is -255 in an int32_t. The getter widens them without
  // sign extension, so it returns 0xFFFFFF01 and not a negative number spread over 64 bits.
  EXPECT_EQ(cdr_set_enum(m.get(), s, at("color"), 0xFFFFFFFF01u), 0);
  EXPECT_EQ(s->color, -255);  // four bytes for an enum of size 4
  EXPECT_EQ(cdr_get_enum(m.get(), s, at("color"), &d), 0);
  EXPECT_EQ(d, 0xFFFFFF01u);
  {
    LogCapture log;
    // Enums and bitmasks are both stored as plain integers, but their accessors are not
    // interchangeable.
    EXPECT_EQ(cdr_set_enum(m.get(), s, at("m12"), 1), -1);
    EXPECT_EQ(cdr_get_bitmask(m.get(), s, at("color"), &d), -1);
    EXPECT_NE(log.text().find("CDR type is wrong"), std::string::npos);
  }
  {
    LogCapture log;
    // Alters the parsed description in place to show that the discriminator size is checked on
    // each access. It is set back to 1 below, before cdr_free uses the same description.
    m[at("u")].discriminator->size = 3;
    EXPECT_EQ(cdr_get_union(m.get(), s, at("u"), &d), -1);
    EXPECT_NE(log.text().find("Invalid union discriminator size"), std::string::npos);
    m[at("u")].discriminator->size = 1;
  }
  cdr_free(m.get(), s);
}

// ---- Field handles through linked types --------------------------------------------

TEST(CdrAccess, FieldHandleThroughLinkedStruct) {
  Meta point = parse("!a{(type=Point,member=2)i(name=x)d(name=y)");
  Meta m = linked("!a{(type=T,member=2)b(name=tag){(type=Point,name=p)", {&point});
  ASSERT_TRUE(m);
  struct T {
    int8_t tag;
    Point p;
  } t{};
  cdr_field f{};
  ASSERT_TRUE(cdr_get_field(m.get(), "p.y", &f));
  // The path is resolved to one offset from the start of the outer sample. With y aligned to 8
  // that is 8 + 8 = 16, and it is why the accessors below take &t and not &t.p.
  ASSERT_EQ(f.offset, offsetof(T, p) + offsetof(Point, y));
  EXPECT_EQ(cdr_field_set_f64(&f, &t, 4.5), 0);
  EXPECT_EQ(t.p.y, 4.5);
  double y = 0;
  EXPECT_EQ(cdr_field_get_f64(&f, &t, &y), 0);
  EXPECT_EQ(y, 4.5);
  EXPECT_EQ(cdr_field_get_f64_value(&f, &t), 4.5);
  uint64_t raw = 0;
  EXPECT_EQ(cdr_field_get_64_bit(&f, &t, &raw), 0);
  // 4.5 is 1.125 * 2^2: the biased exponent 1025 is 0x401 and the fraction 0.125 gives the hex
  // digit 2, hence 0x4012 followed by zeros.
  EXPECT_EQ(raw, 0x4012000000000000u);
  // A handle holds no state of the sample, so the same variable can be filled again for another
  // path.
  ASSERT_TRUE(cdr_get_field(m.get(), "p.x", &f));
  EXPECT_EQ(cdr_field_set_32_bit(&f, &t, 9), 0);
  EXPECT_EQ(t.p.x, 9);
}

}  // namespace
