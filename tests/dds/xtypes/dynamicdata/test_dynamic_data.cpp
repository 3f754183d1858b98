// Dynamic data as an application sees it: defaults after creation, the
// value accessors over every place a value can sit, loans and clears.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "dynamic_data_internal.h"
#include "dynamicdata_test_util.h"

namespace {

using korvo::dyndata::test::DynamicDataTest;
using korvo::dyndata::test::LogCapture;

// Checks dynamic data through its public accessors: a test builds a type, creates a sample, writes
// and reads members by id, and compares return codes, values, log text or encoded bytes. Nested
// places are reached through loaned views, which go back to the data they came from before that
// data is dropped. Most types are read from the IDL texts beside the tests, while the one with
// default texts is described in code. Strings given to the setters are heap copies, because the
// data takes them over.
char *heap(const char *text) {
  // A string setter keeps the pointer it gets and a later set frees it, so a literal must be
  // copied with malloc's allocator before it is passed on.
  return strdup(text);
}

// ---- Defaults ---------------------------------------------------------------------

const char *kDefaults = R"(
  typedef long Count;
  union U switch (long) { case 0: long zero; case 1: string one; };
)";

// A structure whose members carry default texts (the IDL reader keeps no
// @default, so the members are described here).
dds_DynamicType *defaults_type(dds_DynamicTypeBuilderFactory *f, dds_DynamicType *alias) {
  dds_TypeDescriptor d{};
  d.kind = TK_STRUCTURE;
  std::snprintf(d.name, sizeof d.name, "D");
  dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type(f, &d);
  if (b == nullptr) return nullptr;
  // One member of the structure. A null text leaves the member without a default, and the order of
  // the rows decides the ids.
  struct Row {
    const char *name;
    dds_DynamicType *type;
    const char *text;
    bool optional;
  };
  // The bound of 3 is what later turns the default "abcdef" into "abc"; the other two strings get
  // a bound far above the length of their texts.
  dds_DynamicTypeBuilder *cut = dds_DynamicTypeBuilderFactory_create_string_type(f, 3);
  dds_DynamicTypeBuilder *wide = dds_DynamicTypeBuilderFactory_create_wstring_type(f, 0xFFFFFFFFu);
  dds_DynamicTypeBuilder *text = dds_DynamicTypeBuilderFactory_create_string_type(f, 0xFFFFFFFFu);
  const Row rows[] = {
      {"answer", dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_INT32), "42", false},
      {"hex", dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_INT32), "0x10", false},
      {"all_ones", dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_UINT8), "-1", false},
      {"yes", dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_BOOLEAN), "TRUE", false},
      {"half", dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_FLOAT32), "1.5", false},
      {"cut", dds_DynamicTypeBuilder_build(cut), "abcdef", false},
      {"wide", dds_DynamicTypeBuilder_build(wide), "h\xc3\xa9\xf0\x9f\x98\x80", false},
      {"maybe", dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_INT32), nullptr, true},
      {"none", dds_DynamicTypeBuilder_build(text), nullptr, false},
      {"counted", alias, nullptr, false},
  };
  // Id and index run together from 0 in row order, so "answer" is 0, "hex" is 1 and "counted" is
  // 9. The increment sits in the second assignment so that both get the same number.
  uint32_t id = 0;
  for (const Row &r : rows) {
    dds_MemberDescriptor m{};
    std::snprintf(m.name, sizeof m.name, "%s", r.name);
    m.id = id;
    m.index = id++;
    m.type = r.type;
    // The descriptor field is not const but the texts are literals, so nothing may write through
    // this pointer.
    m.default_value = const_cast<char *>(r.text);
    m.is_optional = r.optional;
    // A refused member ends the whole build with null, which the caller's assertion on the type
    // reports.
    if (dds_DynamicTypeBuilder_add_member(b, &m) != 0) return nullptr;
  }
  return dds_DynamicTypeBuilder_build(b);
}

// Reads the members of a fresh sample without setting them first, so each value seen comes from
// the default text or from the zero state of its kind. The one exception is the typedef member,
// which is written and read back.
TEST_F(DynamicDataTest, DefaultsTable) {
  dds_DynamicType *alias = from_idl(kDefaults, "Count");
  ASSERT_NE(alias, nullptr);
  dds_DynamicType *t = defaults_type(types_, alias);
  ASSERT_NE(t, nullptr);
  dds_DynamicData *d = create(t);
  ASSERT_NE(d, nullptr);
  int32_t i32 = 0;
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &i32, id_of(d, "answer")), 0);
  EXPECT_EQ(i32, 42);
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &i32, id_of(d, "hex")), 0);
  // The prefix makes the text hexadecimal: 0x10 is 16.
  EXPECT_EQ(i32, 16);
  uint8_t u8 = 0;
  ASSERT_EQ(dds_DynamicData_get_uint8_value(d, &u8, id_of(d, "all_ones")), 0);
  // The text -1 is accepted for an unsigned member and wraps to its width: 256 - 1 = 255.
  EXPECT_EQ(u8, 255);
  bool b = false;
  ASSERT_EQ(dds_DynamicData_get_boolean_value(d, &b, id_of(d, "yes")), 0);
  EXPECT_TRUE(b);
  float f = 0;
  ASSERT_EQ(dds_DynamicData_get_float32_value(d, &f, id_of(d, "half")), 0);
  EXPECT_EQ(f, 1.5f);
  char *s = nullptr;
  ASSERT_EQ(dds_DynamicData_get_string_value(d, &s, id_of(d, "cut")), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  uint16_t *w = nullptr;
  ASSERT_EQ(dds_DynamicData_get_wstring_value(d, &w, id_of(d, "wide")), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], u'h');
  EXPECT_EQ(w[1], 0xE9);
  // The UTF-8 default becomes UTF-16. U+1F600 lies beyond 16 bits, so it takes two units: 0x1F600
  // - 0x10000 = 0xF600, whose upper ten bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
  // 0xDE00. The accented letter before it fits in one unit.
  EXPECT_EQ(w[2], 0xD83D);
  EXPECT_EQ(w[3], 0xDE00);
  EXPECT_EQ(w[4], 0);
  // Optional members absent, strings without default null.
  dds_DynamicData *absent = dds_DynamicData_loan_value(d, id_of(d, "maybe"));
  EXPECT_EQ(absent, nullptr);
  // Starts at 7 so that a 0 afterwards proves the getter wrote it. An absent optional member still
  // reads with code 0; the null loan above is what shows that it is absent.
  i32 = 7;
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &i32, id_of(d, "maybe")), 0);
  EXPECT_EQ(i32, 0);
  // A pointer that is not null beforehand shows that the getter itself stores null for a string
  // without a default.
  char sentinel[] = "x";
  s = sentinel;
  ASSERT_EQ(dds_DynamicData_get_string_value(d, &s, id_of(d, "none")), 0);
  EXPECT_EQ(s, nullptr);
  // A member of typedef type is created and reached through its alias.
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "counted"), 5), 0);
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &i32, id_of(d, "counted")), 0);
  EXPECT_EQ(i32, 5);
  drop(d);

  // A union: discriminator 0, its branch reset.
  dds_DynamicType *u = from_idl(kDefaults, "U");
  ASSERT_NE(u, nullptr);
  dds_DynamicData *ud = create(u);
  ASSERT_NE(ud, nullptr);
  ASSERT_EQ(dds_DynamicData_get_int32_value(ud, &i32, 0), 0);
  EXPECT_EQ(i32, 0);
  // The count covers the discriminator and the selected branch. Discriminator 0 selects the branch
  // zero, hence 2; a union with no branch for 0 would count 1, as LoansAndClears shows for K.
  EXPECT_EQ(dds_DynamicData_get_item_count(ud), 2u);
  drop(ud);
}

// ---- Values through the accessors --------------------------------------------------

const char *kRich = R"(
  module M {
    enum Color { RED = 1, GREEN = 2, BLUE = 7 };
    @bit_bound(8) bitmask Flags { F0, F1, F2 };
    struct Inner { long a; string s; };
    union U switch (Color) { case RED: long r; case GREEN: string g; case BLUE: Inner b; };
    struct Base { @key long id; };
    struct Outer : Base {
      Inner inner;
      sequence<Inner> inners;
      sequence<long, 3> small;
      string name;
      wstring wname;
      Color color;
      Flags flags;
      U u;
      @optional long opt;
      long grid[2][3];
      string names[2];
    };
  };
)";

// Fills a sample that has an inherited key, nested and repeated structures, strings, an enum, a
// bitmask, a union, an optional member and a two-dimensional array. It must then come back equal
// from both encodings and from a clone.
TEST_F(DynamicDataTest, ValuesRoundTripThroughTheSupport) {
  dds_DynamicType *t = from_idl(kRich, "M::Outer");
  ASSERT_NE(t, nullptr);
  dds_DynamicData *d = create(t);
  ASSERT_NE(d, nullptr);
  // Inherited key.
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "id"), 9), 0);
  // Nested struct through a loan.
  dds_DynamicData *inner = dds_DynamicData_loan_value(d, id_of(d, "inner"));
  ASSERT_NE(inner, nullptr);
  // The view writes straight into d, so nothing has to be copied back when the loan is returned.
  ASSERT_EQ(dds_DynamicData_set_int32_value(inner, id_of(inner, "a"), 3), 0);
  ASSERT_EQ(dds_DynamicData_set_string_value(inner, id_of(inner, "s"), heap("in")), 0);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, inner), 0);
  // Sequence of structs through set_complex_value (append).
  dds_DynamicType *inner_type = from_idl(kRich, "M::Inner");
  ASSERT_NE(inner_type, nullptr);
  dds_DynamicData *seq = dds_DynamicData_loan_value(d, id_of(d, "inners"));
  ASSERT_NE(seq, nullptr);
  // Id 10 lies past the end in each round and appends, so three rounds give three elements. The
  // call takes over e, which is why e is not dropped afterwards.
  for (int i = 0; i < 3; ++i) {
    dds_DynamicData *e = create(inner_type);
    ASSERT_EQ(dds_DynamicData_set_int32_value(e, id_of(e, "a"), 100 + i), 0);
    ASSERT_EQ(dds_DynamicData_set_string_value(e, id_of(e, "s"), heap("e")), 0);
    ASSERT_EQ(dds_DynamicData_set_complex_value(seq, 10, e), 0);
  }
  EXPECT_EQ(dds_DynamicData_get_item_count(seq), 3u);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, seq), 0);
  ASSERT_EQ(dds_DynamicData_set_string_value(d, id_of(d, "name"), heap("outer")), 0);
  const uint16_t wide[] = {u'w', 0x263A, 0};
  // The 16-bit counterpart of heap: the size in bytes takes in the closing zero unit, and the
  // setter becomes the owner of the block.
  uint16_t *wcopy = static_cast<uint16_t *>(std::malloc(sizeof wide));
  std::memcpy(wcopy, wide, sizeof wide);
  ASSERT_EQ(dds_DynamicData_set_wstring_value(d, id_of(d, "wname"), wcopy), 0);
  ASSERT_EQ(dds_DynamicData_set_enum_value(d, id_of(d, "color"), 7), 0);
  // Color has the literals 1, 2 and 7, so 3 is refused. The earlier 7 stays in place, which the
  // check after decoding confirms.
  EXPECT_EQ(dds_DynamicData_set_enum_value(d, id_of(d, "color"), 3), dds_RETCODE_BAD_PARAMETER);
  dds_DynamicData *flags = dds_DynamicData_loan_value(d, id_of(d, "flags"));
  ASSERT_NE(flags, nullptr);
  // A flag is addressed by its position, so id 2 is F2.
  ASSERT_EQ(dds_DynamicData_set_boolean_value(flags, 2, true), 0);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, flags), 0);
  dds_DynamicData *u = dds_DynamicData_loan_value(d, id_of(d, "u"));
  ASSERT_NE(u, nullptr);
  // The discriminator is set on its own, because writing a branch does not move it (see
  // AccessorResults). The value 2 is GREEN, which selects the branch g written next.
  ASSERT_EQ(dds_DynamicData_set_enum_value(u, 0, 2), 0);
  ASSERT_EQ(dds_DynamicData_set_string_value(u, id_of(u, "g"), heap("green")), 0);
  EXPECT_EQ(dds_DynamicData_get_item_count(u), 2u);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, u), 0);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "opt"), 11), 0);
  dds_DynamicData *grid = dds_DynamicData_loan_value(d, id_of(d, "grid"));
  ASSERT_NE(grid, nullptr);
  // Both dimensions are seen as one flat run: 2 x 3 = 6 elements at indexes 0 to 5. The squares
  // written below are all different, so a misplaced element would make a difference.
  EXPECT_EQ(dds_DynamicData_get_item_count(grid), 6u);
  for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(dds_DynamicData_set_int32_value(grid, i, int32_t(i * i)), 0);
  // Unlike a sequence, an array does not grow: index 6 is one past the end and gives an error
  // instead of appending.
  EXPECT_EQ(dds_DynamicData_set_int32_value(grid, 6, 1), dds_RETCODE_ERROR);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, grid), 0);

  // Through the type support: serialize, deserialize, equal.
  dds_DynamicTypeSupport *support = dds_DynamicTypeSupport_create_type_support(t);
  ASSERT_NE(support, nullptr);
  // Both encodings are tried because they lay out the same sample differently; each has to rebuild
  // an equal sample from its own bytes.
  for (dds_DataRepresentationId_t repr : {dds_XCDR_DATA_REPRESENTATION, dds_XCDR2_DATA_REPRESENTATION}) {
    uint64_t size = 0;
    void *bytes = dds_TypeSupport_serialize_w_repr_id(&support->parent, d, &size, repr);
    ASSERT_NE(bytes, nullptr);
    auto *back = static_cast<dds_DynamicData *>(dds_TypeSupport_deserialize(&support->parent, bytes, uint32_t(size)));
    // The buffer goes before the decoded sample is looked at, so a sample that still pointed into
    // it would be caught by AddressSanitizer.
    std::free(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(dds_DynamicData_equals(back, d));
    int64_t color = 0;
    ASSERT_EQ(dds_DynamicData_get_enum_value(back, &color, id_of(back, "color")), 0);
    EXPECT_EQ(color, 7);
    char *name = nullptr;
    ASSERT_EQ(dds_DynamicData_get_string_value(back, &name, id_of(back, "name")), 0);
    EXPECT_STREQ(name, "outer");
    // A sample made by the type support is given back to it, whereas samples made by the factory
    // go through drop.
    dds_TypeSupport_free(&support->parent, back);
  }
  dds_DynamicData *copy = dds_DynamicData_clone(d);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(dds_DynamicData_equals(copy, d));
  // Changing the key from 9 to 10 in the copy must leave d as it was; the comparison then has to
  // notice this one member.
  ASSERT_EQ(dds_DynamicData_set_int32_value(copy, id_of(copy, "id"), 10), 0);
  EXPECT_FALSE(dds_DynamicData_equals(copy, d));
  drop(copy);
  dds_DynamicTypeSupport_delete_type_support(support);
  drop(d);
}

}  // namespace

namespace {

// ---- Layout agreement ---------------------------------------------------------------

const char *kLayout = R"(
  enum E { E0, E1, E2 };
  struct In { long a; short b; };
  struct L {
    In arr[2];
    E earr[3];
    sequence<E> eseq;
    sequence<In> iseq;
    sequence<string> sseq;
    sequence<sequence<long> > qseq;
  };
)";

// The native sample generated C declares for L.
struct NativeIn {
  // The 16-bit member ends at byte 6 and the struct is padded to 8, the distance between the
  // elements of arr.
  int32_t a;
  int16_t b;
};
// Arrays lie inline and sequences are pointers. With 8-byte pointers, arr takes 16 bytes and earr
// 12, then 4 bytes of padding bring the first pointer to offset 32, and the whole comes to 64.
struct NativeL {
  NativeIn arr[2];
  int32_t earr[3];
  cdr_sequence *eseq;
  cdr_sequence *iseq;
  cdr_sequence *sseq;
  cdr_sequence *qseq;
};

// Puts the same values into a plain C struct and into a dynamic sample, then encodes both with one
// ordinary type support. Equal bytes mean that the memory behind dynamic data has the layout this
// support expects of a native sample. A value changed on one side must be changed on the other
// too.
TEST_F(DynamicDataTest, SerializesToTheBytesOfTheNativeSample) {
  dds_DynamicType *t = from_idl(kLayout, "L");
  dds_DynamicType *in = from_idl(kLayout, "In");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(in, nullptr);
  dds_TypeSupport *plain = dds_TypeSupport_create(dds_DynamicType_get_metastring(t));
  ASSERT_NE(plain, nullptr);
  // Checked before anything is encoded, since the serializer walks the raw memory of n by the
  // offsets of the type and would read wrong places if the sizes differed.
  ASSERT_EQ(dds_TypeSupport_get_size(plain), sizeof(NativeL));

  // Zeroed at the start, so earr[1], which is not assigned below, is 0 on this side as well.
  NativeL n{};
  n.arr[0] = {1, 2};
  n.arr[1] = {3, 4};
  n.earr[0] = 2;
  n.earr[2] = 1;
  n.eseq = cdr_sequence_create(0, 4);
  cdr_sequence_add_s32(n.eseq, 1);
  cdr_sequence_add_s32(n.eseq, 2);
  n.iseq = cdr_sequence_create(0, 8);
  NativeIn elements[2] = {{5, 6}, {7, 8}};
  // The sequence holds addresses of these local structs and not copies, so elements has to live
  // until the encoding is done.
  for (NativeIn &e : elements) cdr_sequence_add_uptr(n.iseq, reinterpret_cast<uintptr_t>(&e));
  n.sseq = cdr_sequence_create(0, 8);
  char one[] = "one", two[] = "";
  cdr_sequence_add_str(n.sseq, one);
  cdr_sequence_add_str(n.sseq, two);
  n.qseq = cdr_sequence_create(0, 8);
  cdr_sequence *inner1 = cdr_sequence_create(0, 4);
  // Stays empty on purpose of the comparison below: the outer sequence then holds one inner
  // sequence with two numbers and one with none.
  cdr_sequence *inner2 = cdr_sequence_create(0, 4);
  cdr_sequence_add_s32(inner1, 9);
  cdr_sequence_add_s32(inner1, 10);
  cdr_sequence_add_uptr(n.qseq, reinterpret_cast<uintptr_t>(inner1));
  cdr_sequence_add_uptr(n.qseq, reinterpret_cast<uintptr_t>(inner2));

  dds_DynamicData *d = create(t);
  ASSERT_NE(d, nullptr);
  dds_DynamicData *arr = dds_DynamicData_loan_value(d, id_of(d, "arr"));
  for (uint32_t i = 0; i < 2; ++i) {
    // Loans nest here: the element is loaned from arr and goes back to arr, and afterwards arr
    // goes back to d.
    dds_DynamicData *e = dds_DynamicData_loan_value(arr, i);
    ASSERT_NE(e, nullptr);
    // The ids follow the order of declaration in In: 0 is a and 1 is b.
    ASSERT_EQ(dds_DynamicData_set_int32_value(e, 0, n.arr[i].a), 0);
    ASSERT_EQ(dds_DynamicData_set_int16_value(e, 1, n.arr[i].b), 0);
    dds_DynamicData_return_loaned_value(arr, e);
  }
  dds_DynamicData_return_loaned_value(d, arr);
  dds_DynamicData *earr = dds_DynamicData_loan_value(d, id_of(d, "earr"));
  for (uint32_t i = 0; i < 3; ++i) {
    dds_DynamicData *e = dds_DynamicData_loan_value(earr, i);
    ASSERT_NE(e, nullptr);
    // The view is a single enum value and not a container, so id 0 stands for the value itself.
    ASSERT_EQ(dds_DynamicData_set_enum_value(e, 0, n.earr[i]), 0);
    dds_DynamicData_return_loaned_value(earr, e);
  }
  dds_DynamicData_return_loaned_value(d, earr);
  // Enumeration elements of a sequence: appended as values of their type.
  dds_DynamicData *eseq = dds_DynamicData_loan_value(d, id_of(d, "eseq"));
  dds_DynamicType *e_type = from_idl(kLayout, "E");
  for (uint32_t i = 0; i < 2; ++i) {
    dds_DynamicData *e = create(e_type);
    // Gives 1 and 2, the values put into the native eseq above.
    ASSERT_EQ(dds_DynamicData_set_enum_value(e, 0, i + 1), 0);
    ASSERT_EQ(dds_DynamicData_set_complex_value(eseq, i, e), 0);
  }
  dds_DynamicData_return_loaned_value(d, eseq);
  dds_DynamicData *iseq = dds_DynamicData_loan_value(d, id_of(d, "iseq"));
  for (uint32_t i = 0; i < 2; ++i) {
    dds_DynamicData *e = create(in);
    ASSERT_EQ(dds_DynamicData_set_int32_value(e, 0, elements[i].a), 0);
    ASSERT_EQ(dds_DynamicData_set_int16_value(e, 1, elements[i].b), 0);
    // Index i equals the current length, so each call appends; e then belongs to the sequence and
    // is not dropped here.
    ASSERT_EQ(dds_DynamicData_set_complex_value(iseq, i, e), 0);
  }
  dds_DynamicData_return_loaned_value(d, iseq);
  dds_StringSeq *strings = dds_StringSeq_create(2);
  // The DCPS sequence owns its strings.
  dds_StringSeq_add(strings, heap(one));
  dds_StringSeq_add(strings, heap(two));
  ASSERT_EQ(dds_DynamicData_set_string_values(d, id_of(d, "sseq"), strings), 0);
  // The data has made its own copies by now, so deleting the list with its strings leaves sseq
  // intact.
  dds_StringSeq_delete(strings);
  dds_DynamicData *qseq = dds_DynamicData_loan_value(d, id_of(d, "qseq"));
  // The inner sequence type has no name of its own to look up in the IDL text, so it is taken from
  // the descriptor of the member, past any alias.
  dds_DynamicType *q_type =
      korvo::dyndata::resolve(t->members->by_name.at("qseq")->descriptor->type)->descriptor->element_type;
  for (uint32_t i = 0; i < 2; ++i) {
    dds_DynamicData *e = create(q_type);
    // The condition on i fills the first inner sequence with 9 and 10 and skips the second,
    // matching inner1 and inner2.
    for (uint32_t k = 0; i == 0 && k < 2; ++k) ASSERT_EQ(dds_DynamicData_set_int32_value(e, k, int32_t(9 + k)), 0);
    ASSERT_EQ(dds_DynamicData_set_complex_value(qseq, i, e), 0);
  }
  dds_DynamicData_return_loaned_value(d, qseq);

  for (dds_DataRepresentationId_t repr : {dds_XCDR_DATA_REPRESENTATION, dds_XCDR2_DATA_REPRESENTATION}) {
    uint64_t native_size = 0;
    uint64_t dynamic_size = 0;
    void *native = dds_TypeSupport_serialize_w_repr_id(plain, &n, &native_size, repr);
    // Passes the raw memory behind d and not d itself, because this type support knows native
    // samples and nothing of the dynamic wrapper.
    void *dynamic = dds_TypeSupport_serialize_w_repr_id(plain, dds_DynamicData_get_data(d), &dynamic_size, repr);
    ASSERT_NE(native, nullptr);
    ASSERT_NE(dynamic, nullptr);
    // Building the strings with an explicit size keeps zero bytes in the comparison, so it covers
    // lengths and contents together.
    EXPECT_EQ(std::string(static_cast<char *>(native), native_size),
              std::string(static_cast<char *>(dynamic), dynamic_size))
        << "representation " << repr;
    std::free(native);
    std::free(dynamic);
  }
  cdr_sequence_delete(n.eseq);
  cdr_sequence_delete(n.iseq);
  cdr_sequence_delete(n.sseq);
  // The inner sequences were added as bare addresses and are deleted one by one here; the structs
  // behind iseq are locals and need no release.
  cdr_sequence_delete(inner1);
  cdr_sequence_delete(inner2);
  cdr_sequence_delete(n.qseq);
  dds_TypeSupport_delete(plain);
  drop(d);
}

}  // namespace

namespace {

// ---- Accessors: kind x place x code and message ---------------------------------------

const char *kPlaces = R"(
  enum Small { S0, S1 };
  @bit_bound(64) bitmask Wide { W0, W1 };
  union UL switch (long) { case 1: long one; case 2: double two; };
  struct P {
    long i32;
    unsigned short u16;
    string text;
    sequence<long> seq;
    sequence<long, 2> bounded;
    long arr[3];
    Small small;
    UL u;
    Wide wide;
  };
)";

// One accessor call with the place it runs on and what it must give back. The codes are written as
// numbers: 0 is success, 1 is dds_RETCODE_ERROR and 3 is dds_RETCODE_BAD_PARAMETER.
struct Row {
  const char *what;
  const char *path;  // member to view first ("" for the data itself)
  std::function<dds_ReturnCode_t(dds_DynamicData *, uint32_t)> call;
  const char *member;  // member id by name, or "" to use `id`
  uint32_t id;
  dds_ReturnCode_t code;
  const char *message;  // expected in the log, or ""
};

// Runs each row on its own sample and checks the return code and, where the row names one, the
// logged message. The variables declared before the table are targets for the getters; the lambdas
// hold references to them, so they have to outlive the loop.
TEST_F(DynamicDataTest, AccessorTable) {
  dds_DynamicType *t = from_idl(kPlaces, "P");
  ASSERT_NE(t, nullptr);
  int32_t i32 = 0;
  double f64 = 0;
  int16_t i16 = 0;
  bool flag = false;
  const Row rows[] = {
      {"int32 member", "", [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int32_value(d, id, 5); },
       "i32", 0, 0, ""},
      {"int16 on uint16 member", "",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int16_value(d, id, 5); }, "u16", 0, 3,
       "Type of the member with id '1' is not int16"},
      {"unknown member", "",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_int32_value(d, &i32, id); }, "", 99, 3,
       "Member with id '99' is not found"},
      {"sequence append at any id", "seq",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int32_value(d, id, 1); }, "", 10, 0, ""},
      {"sequence get beyond", "seq",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_int32_value(d, &i32, id); }, "", 3, 1,
       "The given index '3' exceeds the size of the collection"},
      {"sequence of another kind", "seq",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_uint32_value(d, nullptr, id); }, "", 0, 3,
       "Null pointer: value"},
      {"bounded sequence full", "bounded",
       [&](dds_DynamicData *d, uint32_t) {
         // The first two calls fill the sequence up to its bound of 2. The third would need index
         // 2, and its code is the one the row checks.
         dds_DynamicData_set_int32_value(d, 0, 1);
         dds_DynamicData_set_int32_value(d, 1, 2);
         return dds_DynamicData_set_int32_value(d, 2, 3);
       },
       "", 0, 1, "The given index '2' exceeds the maximum size of the collection"},
      {"array beyond", "arr",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int32_value(d, id, 1); }, "", 3, 1,
       "The given index '3' exceeds the size of the array"},
      {"array of another kind", "arr",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int16_value(d, id, 1); }, "", 0, 3,
       "The given dynamic data is not 'int16'"},
      {"union discriminator", "u",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int32_value(d, id, 2); }, "", 0, 0, ""},
      {"union discriminator as float64", "u",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_float64_value(d, &f64, id); }, "", 0, 3,
       "Type of the member with id '0' is not float64"},
      {"union branch", "u",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_float64_value(d, id, 2.5); }, "", 2, 0, ""},
      {"bitmask flag", "wide",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_boolean_value(d, id, true); }, "", 1, 0, ""},
      {"bitmask non-boolean", "wide",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_int16_value(d, &i16, id); }, "", 0, 1,
       "Bitmasks can have only boolean values as members"},
      {"bitmask unknown flag", "wide",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_boolean_value(d, &flag, id); }, "", 7, 3,
       "has no member with id '7'"},
      {"the data itself", "i32",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_int32_value(d, &i32, id); }, "", 12345, 0, ""},
      {"the data itself, other kind", "i32",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_get_int64_value(d, nullptr, id); }, "", 0, 3,
       "Null pointer: value"},
      {"enum not a literal", "",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_enum_value(d, id, 5); }, "small", 0, 3,
       "Invalid value. '5' is not enum literal value"},
      {"enum on int member", "",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_enum_value(d, id, 1); }, "i32", 0, 3,
       "Type of the member with id '0' is not enum"},
      {"collection pair on a sequence data", "seq",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_int32_values(d, id, nullptr); }, "", 0, 3,
       "The given dynamic data is not an aggregated type data"},
      {"collection pair of another kind", "",
       [&](dds_DynamicData *d, uint32_t id) {
         dds_UnsignedLongSeq *s = dds_UnsignedLongSeq_create(1);
         // The code is saved so that the list can be freed before returning, on refusal too.
         const dds_ReturnCode_t rc = dds_DynamicData_get_uint32_values(d, s, id);
         dds_UnsignedLongSeq_delete(s);
         return rc;
       },
       "seq", 0, 3, "is not a collection of uint32"},
      {"collection into a bounded sequence, too many", "",
       [&](dds_DynamicData *d, uint32_t id) {
         dds_LongSeq *s = dds_LongSeq_create(3);
         // Three values against a bound of 2: the whole call is refused with code 1.
         for (int32_t v : {1, 2, 3}) dds_LongSeq_add(s, v);
         const dds_ReturnCode_t rc = dds_DynamicData_set_int32_values(d, id, s);
         dds_LongSeq_delete(s);
         return rc;
       },
       "bounded", 0, 1, "exceeds the maximum size of the collection"},
      {"complex on a member", "",
       [&](dds_DynamicData *d, uint32_t id) {
         dds_DynamicData *v = nullptr;
         const dds_ReturnCode_t rc = dds_DynamicData_get_complex_value(d, &v, id);
         // The complex value of a member that stays in d is handed back like a loan.
         dds_DynamicData_return_loaned_value(d, v);
         return rc;
       },
       "i32", 0, 0, ""},
      {"complex null on a non-optional member", "",
       [&](dds_DynamicData *d, uint32_t id) { return dds_DynamicData_set_complex_value(d, id, nullptr); }, "i32", 0, 1,
       "The member 'i32' is not optional"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh sample for each row keeps what one row writes, such as a full sequence, from
    // changing the outcome of the next.
    dds_DynamicData *d = create(t);
    ASSERT_NE(d, nullptr);
    dds_DynamicData *place = row.path[0] != '\0' ? dds_DynamicData_loan_value(d, id_of(d, row.path)) : d;
    ASSERT_NE(place, nullptr);
    // Names are looked up in d and not in the loaned place, so the rows that go through a path
    // give a numeric id instead.
    const uint32_t id = row.member[0] != '\0' ? id_of(d, row.member) : row.id;
    // Starts after the loan and the name lookup, so the captured text belongs to the call under
    // test.
    LogCapture log;
    EXPECT_EQ(row.call(place, id), row.code);
    if (row.message[0] != '\0') {
      EXPECT_TRUE(log.has(row.message)) << log.text();
    }
    // In rows with an empty path, place is d itself and not a loan, so there is nothing to return.
    if (place != d) dds_DynamicData_return_loaned_value(d, place);
    drop(d);
  }
}

// Complements AccessorTable, which checks codes and messages, by looking at the state the calls
// leave behind.
TEST_F(DynamicDataTest, AccessorResults) {
  dds_DynamicType *t = from_idl(kPlaces, "P");
  dds_DynamicData *d = create(t);
  ASSERT_NE(d, nullptr);
  // Appending at any id, reading back; a union branch leaves the discriminator.
  dds_DynamicData *seq = dds_DynamicData_loan_value(d, id_of(d, "seq"));
  ASSERT_EQ(dds_DynamicData_set_int32_value(seq, 0, 1), 0);
  ASSERT_EQ(dds_DynamicData_set_int32_value(seq, 1, 2), 0);
  // The sequence holds two elements, so id 10 does not leave a gap: the value lands at index 2,
  // where it is read back next.
  ASSERT_EQ(dds_DynamicData_set_int32_value(seq, 10, 3), 0);
  int32_t v = 0;
  ASSERT_EQ(dds_DynamicData_get_int32_value(seq, &v, 2), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(dds_DynamicData_get_item_count(seq), 3u);
  dds_DynamicData_return_loaned_value(d, seq);
  dds_DynamicData *u = dds_DynamicData_loan_value(d, id_of(d, "u"));
  ASSERT_EQ(dds_DynamicData_set_int32_value(u, 0, 2), 0);
  // Branch 1 is written while the discriminator selects branch 2; the read below must still give
  // 2.
  ASSERT_EQ(dds_DynamicData_set_int32_value(u, 1, 7), 0);
  ASSERT_EQ(dds_DynamicData_get_int32_value(u, &v, 0), 0);
  EXPECT_EQ(v, 2);
  dds_DynamicData_return_loaned_value(d, u);
  // A 64-bit bitmask: flag 1 sets bit 1 only.
  dds_DynamicData *wide = dds_DynamicData_loan_value(d, id_of(d, "wide"));
  ASSERT_EQ(dds_DynamicData_set_boolean_value(wide, 1, true), 0);
  uint64_t bits = 0;
  // Looks at the stored mask directly, past the accessors. It fills 8 bytes for a bit bound of 64,
  // and flag 1 alone gives 1 << 1 = 2.
  std::memcpy(&bits, dds_DynamicData_get_data(wide), 8);
  EXPECT_EQ(bits, 2u);
  dds_DynamicData_return_loaned_value(d, wide);
  // Strings: the caller's pointer is kept; a later set frees it (ASan sees
  // a leak otherwise).
  char *mine = heap("mine");
  ASSERT_EQ(dds_DynamicData_set_string_value(d, id_of(d, "text"), mine), 0);
  char *back = nullptr;
  ASSERT_EQ(dds_DynamicData_get_string_value(d, &back, id_of(d, "text")), 0);
  // Compares addresses and not characters, since equal text would also pass if the setter had made
  // a copy.
  EXPECT_EQ(back, mine);
  ASSERT_EQ(dds_DynamicData_set_string_value(d, id_of(d, "text"), heap("next")), 0);
  // Whole collections: appended after what the caller held; copies.
  dds_LongSeq *out = dds_LongSeq_create(4);
  dds_LongSeq_add(out, -1);
  dds_LongSeq_add(out, -2);
  ASSERT_EQ(dds_DynamicData_get_int32_values(d, out, id_of(d, "seq")), 0);
  // The two values already in the list plus the three of seq make 5, and the last of them, at
  // index 4, is the 3 appended above.
  EXPECT_EQ(dds_LongSeq_length(out), 5u);
  EXPECT_EQ(dds_LongSeq_get(out, 4), 3);
  dds_LongSeq *two = dds_LongSeq_create(2);
  dds_LongSeq_add(two, 8);
  dds_LongSeq_add(two, 9);
  // A list shorter than the array is accepted: 8 and 9 go to indexes 0 and 1, and index 2 reads 0.
  ASSERT_EQ(dds_DynamicData_set_int32_values(d, id_of(d, "arr"), two), 0);
  dds_DynamicData *arr = dds_DynamicData_loan_value(d, id_of(d, "arr"));
  ASSERT_EQ(dds_DynamicData_get_int32_value(arr, &v, 1), 0);
  EXPECT_EQ(v, 9);
  ASSERT_EQ(dds_DynamicData_get_int32_value(arr, &v, 2), 0);
  EXPECT_EQ(v, 0);
  dds_DynamicData_return_loaned_value(d, arr);
  dds_LongSeq_delete(out);
  dds_LongSeq_delete(two);
  drop(d);
}

// ---- Loans and clears -----------------------------------------------------------------

const char *kClears = R"(
  struct Base { @key long k; long inherited; };
  struct C : Base {
    @default(5) long plain;
    @optional long opt;
    sequence<string> names;
    long arr[2];
  };
  union K switch (long) { case 1: long one; case 2: string two; };
)";

// Gives the members values other than zero first, so that each clear has something visible to
// remove, and then follows what stays and what goes.
TEST_F(DynamicDataTest, LoansAndClears) {
  dds_DynamicType *t = from_idl(kClears, "C");
  ASSERT_NE(t, nullptr);
  dds_DynamicData *d = create(t);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "k"), 1), 0);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "inherited"), 2), 0);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "plain"), 3), 0);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "opt"), 4), 0);
  dds_StringSeq *names = dds_StringSeq_create(3);
  for (const char *text : {"a", "b", "c"}) dds_StringSeq_add(names, heap(text));
  ASSERT_EQ(dds_DynamicData_set_string_values(d, id_of(d, "names"), names), 0);
  // The members keep copies, so the list and its strings can go at once.
  dds_StringSeq_delete(names);
  // A loan of an inherited member reads it.
  dds_DynamicData *inherited = dds_DynamicData_loan_value(d, id_of(d, "inherited"));
  ASSERT_NE(inherited, nullptr);
  int32_t v = 0;
  // The loaned view is a plain number, so id 0 reads the view's own value.
  ASSERT_EQ(dds_DynamicData_get_int32_value(inherited, &v, 0), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(dds_DynamicData_return_loaned_value(d, inherited), 0);
  // Returning null counts as success, so a caller may hand back the result of a loan that gave
  // nothing.
  EXPECT_EQ(dds_DynamicData_return_loaned_value(d, nullptr), 0);
  // Clearing a sequence element shrinks the sequence.
  dds_DynamicData *seq = dds_DynamicData_loan_value(d, id_of(d, "names"));
  ASSERT_EQ(dds_DynamicData_clear_value(seq, 1), 0);
  EXPECT_EQ(dds_DynamicData_get_item_count(seq), 2u);
  char *s = nullptr;
  // Removing index 1 from a, b, c moves c down from index 2 to 1.
  ASSERT_EQ(dds_DynamicData_get_string_value(seq, &s, 1), 0);
  EXPECT_STREQ(s, "c");
  // A clone of a view is independent of its parent.
  dds_DynamicData *copy = dds_DynamicData_clone(seq);
  ASSERT_NE(copy, nullptr);
  // Leaves one element in the view while the clone must keep its two. The clone is a sample of its
  // own and is dropped, whereas the view is returned to d.
  ASSERT_EQ(dds_DynamicData_clear_value(seq, 0), 0);
  EXPECT_EQ(dds_DynamicData_get_item_count(copy), 2u);
  drop(copy);
  dds_DynamicData_return_loaned_value(d, seq);
  // Past an array's end: 0, nothing changes.
  dds_DynamicData *arr = dds_DynamicData_loan_value(d, id_of(d, "arr"));
  ASSERT_EQ(dds_DynamicData_set_int32_value(arr, 1, 6), 0);
  // Index 2 is one past the end. Clearing there succeeds without effect, whereas setting at such
  // an index is an error (see "array beyond" in AccessorTable).
  EXPECT_EQ(dds_DynamicData_clear_value(arr, 2), 0);
  ASSERT_EQ(dds_DynamicData_get_int32_value(arr, &v, 1), 0);
  EXPECT_EQ(v, 6);
  dds_DynamicData_return_loaned_value(d, arr);
  // A non-optional member cleared ignores its default.
  ASSERT_EQ(dds_DynamicData_clear_value(d, id_of(d, "plain")), 0);
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &v, id_of(d, "plain")), 0);
  // The member goes from 3 to 0, not to the 5 written in the IDL text.
  EXPECT_EQ(v, 0);
  // Non-key values of a derived structure: the key stays, inherited members too are cleared.
  ASSERT_EQ(dds_DynamicData_clear_nonkey_values(d), 0);
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &v, id_of(d, "k")), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &v, id_of(d, "inherited")), 0);
  EXPECT_EQ(v, 0);
  // Clearing makes an optional member absent instead of zero, so there is no view to loan.
  EXPECT_EQ(dds_DynamicData_loan_value(d, id_of(d, "opt")), nullptr);
  drop(d);

  // A union whose discriminator is no key goes back to discriminator 0, its
  // selected branch released.
  dds_DynamicType *k = from_idl(kClears, "K");
  ASSERT_NE(k, nullptr);
  dds_DynamicData *u = create(k);
  // Discriminator 2 selects the string branch, so the clear below has an allocated string to
  // release.
  ASSERT_EQ(dds_DynamicData_set_int32_value(u, 0, 2), 0);
  ASSERT_EQ(dds_DynamicData_set_string_value(u, 2, heap("two")), 0);
  ASSERT_EQ(dds_DynamicData_clear_nonkey_values(u), 0);
  ASSERT_EQ(dds_DynamicData_get_int32_value(u, &v, 0), 0);
  EXPECT_EQ(v, 0);
  // K has no branch for 0, so the discriminator alone is counted.
  EXPECT_EQ(dds_DynamicData_get_item_count(u), 1u);
  // Reading a branch that is not selected still succeeds, and the null shows that the old string
  // is gone.
  ASSERT_EQ(dds_DynamicData_get_string_value(u, &s, 2), 0);
  EXPECT_EQ(s, nullptr);
  drop(u);
}

}  // namespace
