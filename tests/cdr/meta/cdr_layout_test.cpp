// Layout, linking, ids and member paths. The layout tests compare every
// described member with the real C structure that generated code would declare.
#include "cdr_test_util.h"
#include "cdr_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvo::cdr::test::create;
using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;

// ---- The C structures ------------------------------------------------------

struct Inner {
  // Seven bytes of padding follow, which puts d at 8 and makes Inner 16 bytes long; several tests
  // below rely on these numbers.
  int8_t c;
  double d;
};
struct S1 {
  int8_t x;
  double d;
};
// An optional primitive is held through a pointer, so x takes 8 bytes here and not 1.
struct S1opt {
  int8_t *x;
  double d;
};
struct S2 {
  int8_t x;
  // Inner's alignment of 8 moves t to offset 8, and t.d to 16.
  Inner t;
};
struct Prims {
  bool z;
  char c;
  int8_t b;
  uint8_t B;
  int16_t s;
  uint16_t S;
  uint16_t w;
  // The three 16-bit members end at offset 10, so two bytes of padding come before i at 12.
  int32_t i;
  uint32_t I;
  float f;
  int64_t l;
  uint64_t L;
  double d;
  // A last small member shows the padding at the end: tail sits at 48 and the size is rounded up
  // to 56.
  int8_t tail;
};
struct Strings {
  char *s;
  uint16_t *ws;
  // A bound limits the length but does not turn the string into an inline array; the slot is still
  // a pointer.
  char *bounded;
  int8_t tail;
};
struct Seqs {
  cdr_sequence *ints;
  int8_t x;
  // The sequence is one pointer whatever its element type is, so the structures add nothing to the
  // size of Seqs.
  cdr_sequence *structs;
  int16_t tail;
};
struct Arrays {
  // Twelve elements of two bytes, so b follows at 24 and c, after padding, at 32.
  int16_t a[3][4];
  int8_t b;
  double c[2];
  Inner d[2];
  int8_t tail;
};
struct U1 {
  int32_t _d;
  // The branches share one offset, set by the strictest alignment among them: the double moves
  // both a and b to 8.
  union {
    double a;
    int8_t b;
  } _u;
};
struct U2 {
  uint8_t _d;
  // With byte-sized branches nothing is padded: _u starts at 1 and the union takes 2 bytes.
  union {
    int8_t a;
    int8_t b;
  } _u;
};
struct WithUnion {
  int8_t a;
  // The nested union is aligned as a whole, so u starts at 8 and its branches at 16.
  U1 u;
  int16_t z;
};
enum Color { RED, GREEN, BLUE };
struct WithEnum {
  int8_t a;
  Color c;
  int8_t b;
};
struct Masks {
  uint8_t m8;
  uint16_t m16;
  uint32_t m32;
  uint64_t m64;
  int8_t tail;
  // A bound of 12 bits is stored in the next larger integer, 16 bits wide, which puts m12 at 18
  // after the byte at 16.
  uint16_t m12;
};
struct Base {
  int32_t a;
  int16_t b;
};
struct Derived {
  // The base is embedded with its own trailing padding: its members end at 6, but x starts at 8.
  Base base;
  int8_t x;
  double y;
};
struct DerivedSmall {
  Base base;
  // The size is 12, as the base brings an alignment of 4.
  int8_t x;
};
struct External {
  // An external member is a pointer too, although it is not optional.
  Inner *ext;
  int8_t x;
};
struct OptionalMore {
  // Optional strings and sequences keep their single pointer, while the optional union and
  // structure each become one; x therefore comes at 32.
  char *s;
  cdr_sequence *q;
  U1 *u;
  Inner *i;
  int8_t x;
};
struct Aliased {
  int8_t a;
  // An alias takes the size and alignment of its target, so b is laid out as an int32 at offset 4.
  int32_t b;
  Inner c;
};
// An optional typedef of a string is the string's own pointer; of a record,
// a pointer to the record.
struct OptionalAliases {
  int8_t a;
  char *name;
  Inner *inner;
  int8_t x;
};
struct U3 {
  Color _d;
  union {
    // The enum discriminator takes 4 bytes, and the int64 branch moves _u to 8.
    int64_t a;
    char b;
  } _u;
};
struct U4 {
  int16_t _d;
  union {
    // A structure as a branch brings its own alignment, so _u starts at 8 although the
    // discriminator has 2 bytes.
    Inner a;
    int8_t b;
  } _u;
};
struct Deep {
  S2 inner;
  // An array of unions repeats the whole padded union: two of 16 bytes each, from 24 to 56.
  U1 u[2];
  int8_t tail;
};
struct UnionArray {
  // Three unions of 2 bytes take 6, then two bytes of padding align x to 8.
  U2 arr[3];
  int32_t x;
};
struct U5 {
  bool _d;
  union {
    // Placed at 2 after a one-byte discriminator, which gives a size of 4.
    int16_t a;
  } _u;
};
struct Keyed {
  int32_t id;
  char *name;
};

// Used as a dependency that other descriptions refer to by type name, and parsed on its own in the
// linking tests.
constexpr const char *kInner = "!a{(type=Inner,member=2)b(name=c)d(name=d)";
// The same structure as a complete nested member; inner_named fills in the member name.
constexpr const char *kInnerInline = "{(type=Inner,member=2,name=%s)b(name=c)d(name=d)";
// Must stay in step with the C union U1, including the order of its branches.
constexpr const char *kU1 =
    "!au(type=U1,member=2,discriminator_type=i)d(name=a,discriminator_value=1)b(name=b,"
    "discriminator_value=2)";
constexpr const char *kColor =
    "!ae(type=Color,member=3,bit_bound=32)z(name=RED,value=0)z(name=GREEN,value=1)z(name=BLUE,"
    "value=2)";
constexpr const char *kBase = "!a{(type=Base,member=2)i(name=a)s(name=b)";

// An empty name serves for sequence and array elements. The fixed text takes 46 of the 128 bytes,
// and a name too long for the rest would cut the description short.
std::string inner_named(const char *name) {
  char text[128];
  std::snprintf(text, sizeof text, kInnerInline, name);
  return text;
}

// One expected member: path, offset, size of its slot, alignment.
struct Member {
  std::string path;
  size_t offset;
  size_t size;
  size_t align;
};

// The path and the C expression are separate because they can differ: an inherited member has the
// path "a" but the expression base.a. The null pointers are not dereferenced, since sizeof and
// decltype do not evaluate their operand.
#define MEMBER(T, path_text, expr)                                                                      \
  Member {                                                                                              \
    path_text, offsetof(T, expr), sizeof(((T *)nullptr)->expr), alignof(decltype(((T *)nullptr)->expr)) \
  }

struct LayoutCase {
  std::string name;
  std::string text;
  std::vector<std::string> dependencies;  // linked before layout
  // Taken from the compiler through sizeof and alignof, so the expected values follow the
  // platform's own layout rules.
  size_t size;
  size_t align;
  std::vector<Member> members;
};

// Printed in test names and failures: the case name, not the raw object bytes
// (which hold heap addresses and would change the test list from run to run).
void PrintTo(const LayoutCase &c, std::ostream *os) {
  *os << c.name;
}

// A new case needs a C structure above, a description of the same members and the paths to
// compare. Its name must still be unique once spaces and punctuation have become underscores,
// because it turns into the test name.
std::vector<LayoutCase> layout_cases() {
  return {
      {"int8 then double",
       "!a{(type=S1,member=2)b(name=x)d(name=d)",
       {},
       sizeof(S1),
       alignof(S1),
       {MEMBER(S1, "x", x), MEMBER(S1, "d", d)}},
      {"optional int8",
       "!a{(type=S1opt,member=2)b(name=x,optional)d(name=d)",
       {},
       sizeof(S1opt),
       alignof(S1opt),
       {MEMBER(S1opt, "x", x), MEMBER(S1opt, "d", d)}},
      {"nested struct inline",
       "!a{(type=S2,member=2)b(name=x)" + inner_named("t"),
       {},
       sizeof(S2),
       alignof(S2),
       {MEMBER(S2, "x", x), MEMBER(S2, "t", t), MEMBER(S2, "t.c", t.c), MEMBER(S2, "t.d", t.d)}},
      {"nested struct linked",
       "!a{(type=S2,member=2)b(name=x){(type=Inner,name=t)",
       {kInner},
       sizeof(S2),
       alignof(S2),
       {MEMBER(S2, "x", x), MEMBER(S2, "t", t), MEMBER(S2, "t.c", t.c), MEMBER(S2, "t.d", t.d)}},
      {"all primitives",
       "!a{(type=Prims,member=14)z(name=z)c(name=c)b(name=b)B(name=B)s(name=s)S(name=S)w(name=w)i("
       "name=i)"
       "I(name=I)f(name=f)l(name=l)L(name=L)d(name=d)b(name=tail)",
       {},
       sizeof(Prims),
       alignof(Prims),
       {MEMBER(Prims, "z", z), MEMBER(Prims, "c", c), MEMBER(Prims, "b", b), MEMBER(Prims, "B", B),
        MEMBER(Prims, "s", s), MEMBER(Prims, "S", S), MEMBER(Prims, "w", w), MEMBER(Prims, "i", i),
        MEMBER(Prims, "I", I), MEMBER(Prims, "f", f), MEMBER(Prims, "l", l), MEMBER(Prims, "L", L),
        MEMBER(Prims, "d", d), MEMBER(Prims, "tail", tail)}},
      {"strings",
       "!a{(type=Strings,member=4)'(name=s)W(name=ws)'(maximum=16,name=bounded)b(name=tail)",
       {},
       sizeof(Strings),
       alignof(Strings),
       {MEMBER(Strings, "s", s), MEMBER(Strings, "ws", ws), MEMBER(Strings, "bounded", bounded),
        MEMBER(Strings, "tail", tail)}},
      {"sequences",
       "!a{(type=Seqs,member=4)<(name=ints)i()b(name=x)<(name=structs)" + inner_named("") + "s(name=tail)",
       {},
       sizeof(Seqs),
       alignof(Seqs),
       {MEMBER(Seqs, "ints", ints), MEMBER(Seqs, "x", x), MEMBER(Seqs, "structs", structs),
        MEMBER(Seqs, "tail", tail)}},
      {"arrays",
       "!a{(type=Arrays,member=5)[(dimension=3*4,name=a)s()b(name=b)[(dimension=2,name=c)d()"
       "[(dimension=2,name=d)" +
           inner_named("") + "b(name=tail)",
       {},
       sizeof(Arrays),
       alignof(Arrays),
       {MEMBER(Arrays, "a", a), MEMBER(Arrays, "b", b), MEMBER(Arrays, "c", c), MEMBER(Arrays, "d", d),
        MEMBER(Arrays, "tail", tail)}},
      {"union int32 discriminator",
       kU1,
       {},
       sizeof(U1),
       alignof(U1),
       {MEMBER(U1, "_d", _d), MEMBER(U1, "_u.a", _u.a), MEMBER(U1, "_u.b", _u.b)}},
      {"union octet discriminator",
       "!au(type=U2,member=2,discriminator_type=B)b(name=a,discriminator_value=1)b(name=b,"
       "discriminator_value=2)",
       {},
       sizeof(U2),
       alignof(U2),
       {MEMBER(U2, "_d", _d), MEMBER(U2, "_u.a", _u.a), MEMBER(U2, "_u.b", _u.b)}},
      {"struct with union member",
       "!a{(type=WithUnion,member=3)b(name=a)u(type=U1,member=2,discriminator_type=i,name=u)"
       "d(name=a,discriminator_value=1)b(name=b,discriminator_value=2)s(name=z)",
       {},
       sizeof(WithUnion),
       alignof(WithUnion),
       {MEMBER(WithUnion, "a", a), MEMBER(WithUnion, "u", u), MEMBER(WithUnion, "u._d", u._d),
        MEMBER(WithUnion, "u._u.a", u._u.a), MEMBER(WithUnion, "u._u.b", u._u.b), MEMBER(WithUnion, "z", z)}},
      {"struct with linked union member",
       "!a{(type=WithUnion,member=3)b(name=a)u(type=U1,name=u)s(name=z)",
       {kU1},
       sizeof(WithUnion),
       alignof(WithUnion),
       {MEMBER(WithUnion, "u", u), MEMBER(WithUnion, "u._u.a", u._u.a), MEMBER(WithUnion, "z", z)}},
      {"enum member",
       "!a{(type=WithEnum,member=3)b(name=a)e(type=Color,member=3,bit_bound=32,name=c)z(name=RED,"
       "value=0)"
       "z(name=GREEN,value=1)z(name=BLUE,value=2)b(name=b)",
       {},
       sizeof(WithEnum),
       alignof(WithEnum),
       {MEMBER(WithEnum, "a", a), MEMBER(WithEnum, "c", c), MEMBER(WithEnum, "b", b)}},
      {"linked enum member",
       "!a{(type=WithEnum,member=3)b(name=a)e(type=Color,name=c)b(name=b)",
       {kColor},
       sizeof(WithEnum),
       alignof(WithEnum),
       {MEMBER(WithEnum, "a", a), MEMBER(WithEnum, "c", c), MEMBER(WithEnum, "b", b)}},
      {"bitmasks of several bounds",
       "!a{(type=Masks,member=6)m(type=M8,member=1,bit_bound=8,name=m8)z(name=A,position=0)"
       "m(type=M16,member=1,bit_bound=16,name=m16)z(name=A,position=0)"
       "m(type=M32,member=1,name=m32)z(name=A,position=0)"
       "m(type=M64,member=1,bit_bound=64,name=m64)z(name=A,position=63)b(name=tail)"
       "m(type=M12,member=1,bit_bound=12,name=m12)z(name=A,position=11)",
       {},
       sizeof(Masks),
       alignof(Masks),
       {MEMBER(Masks, "m8", m8), MEMBER(Masks, "m16", m16), MEMBER(Masks, "m32", m32), MEMBER(Masks, "m64", m64),
        MEMBER(Masks, "tail", tail), MEMBER(Masks, "m12", m12)}},
      {"derived struct, linked base",
       "!a{(type=Derived,member=2,inherit=Base)b(name=x)d(name=y)",
       {kBase},
       sizeof(Derived),
       alignof(Derived),
       {MEMBER(Derived, "x", x), MEMBER(Derived, "y", y), MEMBER(Derived, "a", base.a), MEMBER(Derived, "b", base.b)}},
      {"derived struct, inline base",
       "!a{(type=DerivedSmall,inherit,member=1){(type=Base,member=2)i(name=a)s(name=b)b(name=x)",
       {},
       sizeof(DerivedSmall),
       alignof(DerivedSmall),
       {MEMBER(DerivedSmall, "x", x), MEMBER(DerivedSmall, "a", base.a), MEMBER(DerivedSmall, "b", base.b)}},
      {"external struct member",
       "!a{(type=External,member=2){(type=Inner,name=ext,external)b(name=x)",
       {kInner},
       sizeof(External),
       alignof(External),
       {MEMBER(External, "ext", ext), MEMBER(External, "x", x)}},
      {"optional string, sequence, union and struct",
       "!a{(type=OptionalMore,member=5)'(name=s,optional)<(name=q,optional)i()u(type=U1,name=u,"
       "optional)"
       "{(type=Inner,name=i,optional)b(name=x)",
       {kU1, kInner},
       sizeof(OptionalMore),
       alignof(OptionalMore),
       {MEMBER(OptionalMore, "s", s), MEMBER(OptionalMore, "q", q), MEMBER(OptionalMore, "u", u),
        MEMBER(OptionalMore, "i", i), MEMBER(OptionalMore, "x", x)}},
      {"aliases inline and linked",
       "!a{(type=Aliased,member=3)b(name=a)a(type=MyInt,member=1,name=b)i()a(type=MyInner,name=c)",
       {"!aa(type=MyInner,member=1){(type=Inner)", kInner},
       sizeof(Aliased),
       alignof(Aliased),
       {MEMBER(Aliased, "a", a), MEMBER(Aliased, "b", b), MEMBER(Aliased, "c", c), MEMBER(Aliased, "c.d", c.d)}},
      {"optional aliases linked",
       "!a{(type=OptionalAliases,member=4)b(name=a)a(type=Name,name=name,optional)a(type=MyInner,name=inner,"
       "optional)b(name=x)",
       {"!aa(type=Name,member=1)'(maximum=8)", "!aa(type=MyInner,member=1){(type=Inner)", kInner},
       sizeof(OptionalAliases),
       alignof(OptionalAliases),
       {MEMBER(OptionalAliases, "a", a), MEMBER(OptionalAliases, "name", name), MEMBER(OptionalAliases, "inner", inner),
        MEMBER(OptionalAliases, "x", x)}},
      {"union with enum discriminator",
       "!au(type=U3,member=2,discriminator_type)e(type=Color)l(name=a,discriminator_value=0)"
       "c(name=b,discriminator_value=1)",
       {kColor},
       sizeof(U3),
       alignof(U3),
       {MEMBER(U3, "_d", _d), MEMBER(U3, "_u.a", _u.a), MEMBER(U3, "_u.b", _u.b)}},
      {"union with struct branch",
       "!au(type=U4,member=2,discriminator_type=s)" + inner_named("a") + "b(name=b,discriminator_value=2)",
       {},
       sizeof(U4),
       alignof(U4),
       {MEMBER(U4, "_d", _d), MEMBER(U4, "_u.a", _u.a), MEMBER(U4, "_u.a.d", _u.a.d), MEMBER(U4, "_u.b", _u.b)}},
      {"deep nesting",
       "!a{(type=Deep,member=3){(type=S2,member=2,name=inner)b(name=x)" + inner_named("t") +
           "[(dimension=2,name=u)u(type=U1)b(name=tail)",
       {kU1},
       sizeof(Deep),
       alignof(Deep),
       {MEMBER(Deep, "inner", inner), MEMBER(Deep, "inner.t.d", inner.t.d), MEMBER(Deep, "u", u),
        MEMBER(Deep, "tail", tail)}},
      {"array of unions",
       "!a{(type=UnionArray,member=2)[(dimension=3,name=arr)u(type=U2,member=1,discriminator_type="
       "B)"
       "b(name=a,discriminator_value=1)i(name=x)",
       {},
       sizeof(UnionArray),
       alignof(UnionArray),
       {MEMBER(UnionArray, "arr", arr), MEMBER(UnionArray, "x", x)}},
      {"union with boolean discriminator",
       "!au(type=U5,member=1,discriminator_type=z)s(name=a,discriminator_value=true)",
       {},
       sizeof(U5),
       alignof(U5),
       {MEMBER(U5, "_d", _d), MEMBER(U5, "_u.a", _u.a)}},
      {"keyed struct",
       "!a{(type=Keyed,member=2)i(name=id,key)'(name=name)",
       {},
       sizeof(Keyed),
       alignof(Keyed),
       {MEMBER(Keyed, "id", id), MEMBER(Keyed, "name", name)}},
  };
}

// Carries no state; the parameter is the whole input of a test.
class CdrLayout : public ::testing::TestWithParam<LayoutCase> {};

// Links the dependencies, lays everything out and then compares the whole type and each listed
// member with the compiler's numbers.
TEST_P(CdrLayout, MatchesTheCStructure) {
  const LayoutCase &c = GetParam();
  // Declared before meta and so destroyed after it, because meta keeps plain pointers to the
  // linked types.
  std::vector<Meta> deps;
  for (const std::string &text : c.dependencies) {
    deps.push_back(create(text));
    ASSERT_TRUE(deps.back()) << text;
  }
  // Dependencies may refer to each other (an alias of Inner); link all both ways.
  for (Meta &d : deps) {
    // The results are ignored, since many pairs have no name in common and a type is also offered
    // to itself.
    for (Meta &other : deps) cdr_register_type(d.get(), other.get());
  }
  Meta meta = create(c.text);
  ASSERT_TRUE(meta) << c.text;
  // Linking has to come before cdr_init, which needs the linked types to compute sizes.
  for (Meta &d : deps) cdr_register_type(meta.get(), d.get());
  // The order of the dependencies does not matter: MyInner is listed before the Inner it refers to
  // and must still initialize.
  for (Meta &d : deps) ASSERT_EQ(cdr_init(d.get()), 0);
  ASSERT_EQ(cdr_init(meta.get()), 0) << c.text;
  EXPECT_EQ(meta->size, c.size);
  EXPECT_EQ(meta->align, c.align);
  EXPECT_EQ(cdr_data_size(meta.get()), c.size);
  for (const Member &m : c.members) {
    cdr_field field;
    ASSERT_TRUE(cdr_get_field(meta.get(), m.path.c_str(), &field)) << m.path;
    EXPECT_EQ(field.offset, m.offset) << m.path;
    EXPECT_EQ(cdr_get_offset(meta.get(), m.path.c_str()), m.offset) << m.path;
    // A member held by pointer is judged by its 8-byte slot, not by the value behind it.
    const bool by_pointer = is_pointer(field.meta);
    // For a linked member stored inline, size and alignment are read from the linked type's
    // record.
    const cdr_meta *value = field.meta->linked_type != nullptr && !by_pointer ? field.meta->linked_type : field.meta;
    // The offset has been checked by now; just the size and alignment cannot be compared. For U1
    // the record says 16 bytes where the C member _d has 4.
    if (field.meta->kind == CDR_KIND_UNION && m.path.size() >= 2 && m.path.substr(m.path.size() - 2) == "_d") {
      continue;  // "._d" names the union record; its size is the whole union's
    }
    EXPECT_EQ(by_pointer ? 8u : value->size, m.size) << m.path;
    EXPECT_EQ(by_pointer ? 8u : value->align, m.align) << m.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Structures, CdrLayout, ::testing::ValuesIn(layout_cases()),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                           // Test names may hold letters, digits and underscores, so "int8 then
                           // double" becomes int8_then_double.
                           std::string name;
                           // The cast below matters because isalnum is undefined for negative char
                           // values.
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(CdrLayoutIds, GivenIdsAreKeptAndOthersNumberedOn) {
  // Numbering continues from the last id seen, not from the position: a gets 0, b keeps 5 and c
  // gets 6. Index 0 of the parsed records is the structure itself, so members start at 1.
  Meta m = parse("!a{(type=T,member=3)i(name=a)i(name=b,id=5)i(name=c)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m[1].id, 0u);
  EXPECT_EQ(m[2].id, 5u);
  EXPECT_EQ(m[3].id, 6u);
  // A hexadecimal id is read as a number and continued like a decimal one.
  Meta hex = parse("!a{(type=T,member=2)i(name=a,id=0x1001)i(name=b)");
  EXPECT_EQ(hex[2].id, 0x1002u);

  // id-ordered index: member indexes relative to the record, ascending ids.
  Meta order = parse("!a{(type=T,member=3)i(name=a,id=9)<(name=b,id=3)i()i(name=c,id=4)");
  ASSERT_TRUE(order);
  ASSERT_NE(order->ordered_by_id, nullptr);
  // The sequence b has its element at record 3, so c is record 4. Ids 3, 4 and 9 therefore give
  // the indexes 2, 4 and 1.
  EXPECT_EQ(order->ordered_by_id[0], 2);
  EXPECT_EQ(order->ordered_by_id[1], 4);
  EXPECT_EQ(order->ordered_by_id[2], 1);

  Meta e = parse(kColor);
  // BLUE is the third enumerator, and its id equals its declared value.
  EXPECT_EQ(e[3].id, 2u);
  EXPECT_EQ(e->size, 4u);
}

TEST(CdrLayoutIds, DuplicateAndOversizedIdsFailWithTheirMessages) {
  {
    // Capturing has to begin before the parse that logs the message.
    LogCapture log;
    EXPECT_FALSE(parse("!a{(type=Dup,member=2)i(name=first,id=7)i(name=second,id=7)"));
    EXPECT_NE(log.text().find("Duplicate member id: first(7) and second(7) in Dup"), std::string::npos);
  }
  {
    LogCapture log;
    // The limit itself, 2^28 - 1, is refused; the last check of this test accepts the id one below
    // it.
    EXPECT_FALSE(parse("!a{(type=Big,member=1)i(name=huge,id=268435455)"));
    EXPECT_NE(log.text().find("Exceed the maximum id of 268435455 from huge(268435455) in Big"), std::string::npos);
  }
  {
    // initialized stays clear; a later attempt fails the same way.
    Meta m = create("!a{(type=Dup,member=2)i(name=a,id=1)i(name=b,id=1)");
    LogCapture log;
    // create has not laid the type out, so the duplicate first shows up here.
    EXPECT_EQ(cdr_init(m.get()), -1);
    EXPECT_EQ(m->initialized, 0);
    EXPECT_EQ(cdr_init(m.get()), -1);
  }
  EXPECT_TRUE(parse("!a{(type=Max,member=1)i(name=top,id=268435454)"));
}

TEST(CdrLayoutIds, DerivedMembersContinueAfterTheBase) {
  // The base's ids are 4 and 5, so the derived member has to start at 6, not at 0 or 1.
  Meta base = create("!a{(type=B,member=2)i(name=a,id=4)i(name=b)");
  Meta derived = create("!a{(type=D,inherit=B,member=1)b(name=x)");
  // Only the link gives the derived type access to the base's members, so it must exist before
  // cdr_init.
  cdr_register_type(derived.get(), base.get());
  ASSERT_EQ(cdr_init(derived.get()), 0);
  EXPECT_EQ(derived[1].id, 6u);
  EXPECT_EQ(base->initialized, 1);  // laid out on the way
  // Two int32 members in the base take 8 bytes.
  EXPECT_EQ(derived[1].offset, 8u);

  // Keys: the base's key makes the derived type keyed.
  Meta keyed_base = create("!a{(type=KB,member=1)i(name=k,key)");
  Meta keyed = create("!a{(type=KD,inherit=KB,member=1)i(name=x)");
  cdr_register_type(keyed.get(), keyed_base.get());
  ASSERT_EQ(cdr_init(keyed.get()), 0);
  // The derived type has no key member of its own, so the flag can only come from the base.
  EXPECT_EQ(keyed->has_key, 1);
}

TEST(CdrLayoutIds, UnionBranchesNumberFromTheDiscriminator) {
  Meta u = parse("!au(type=U,member=2,discriminator_type=i)i(name=a,discriminator_value=1)i(name=b)");
  ASSERT_TRUE(u);
  // The discriminator takes id 0, which leaves 1 and 2 for the branches.
  EXPECT_EQ(u[1].id, 1u);
  EXPECT_EQ(u[2].id, 2u);
}

TEST(CdrLayoutLinking, RegisterTypeLinksByNameOnly) {
  Meta inner = parse(kInner);
  // Left uninitialized so that the links can still be added. The records are a at 1, the sequence
  // at 2, its element at 3 and c at 4.
  Meta outer = create("!a{(type=O,member=3){(type=Inner,name=a)<(name=b){(type=Inner)i(name=c)");
  // The result is 1 although two records get linked, so it reports success and is not a count.
  ASSERT_EQ(cdr_register_type(outer.get(), inner.get()), 1);
  EXPECT_EQ(outer[1].linked_type, inner.get());
  // Linking reaches inside the sequence to its element as well.
  EXPECT_EQ(outer[3].linked_type, inner.get());
  EXPECT_EQ(outer[4].linked_type, nullptr);
  ASSERT_EQ(cdr_init(outer.get()), 0);
  EXPECT_EQ(outer->size, 32u);  // Inner (16) + sequence pointer + int32 (padded)
  // A second init does nothing.
  outer->size = 1;
  EXPECT_EQ(cdr_init(outer.get()), 0);
  EXPECT_EQ(outer->size, 1u);

  // A record of another kind that carries the name keeps its own layout:
  // linked, an int32 member's storage would be read as a structure.
  Meta mixed = create("!a{(type=M,member=2){(type=Inner,name=a)i(name=n,type=Inner,optional)");
  // Still 1, because the structure member a does match.
  ASSERT_EQ(cdr_register_type(mixed.get(), inner.get()), 1);
  EXPECT_EQ(mixed[1].linked_type, inner.get());
  EXPECT_EQ(mixed[2].linked_type, nullptr);
}

TEST(CdrLayoutLinking, RegisterMemberTypeStepsOverContainers) {
  Meta inner = parse(kInner);
  Meta outer = create("!a{(type=O,member=3){(type=Inner,name=a)<(name=b)[(dimension=2){(type=Inner)i(name=c)");
  // The path names the sequence b, but the link lands on record 4, the structure inside the array
  // inside the sequence.
  EXPECT_EQ(cdr_register_member_type(outer.get(), "b", inner.get()), 1);
  EXPECT_EQ(outer[4].linked_type, inner.get());
  // Unlike cdr_register_type, this call links the named member alone, even though a refers to the
  // same type.
  EXPECT_EQ(outer[1].linked_type, nullptr);
  EXPECT_EQ(cdr_register_member_type(outer.get(), "c", inner.get()), 0);  // an int32
  EXPECT_EQ(cdr_register_member_type(outer.get(), "missing", inner.get()), 0);
  Meta other = parse("!a{(type=Other,member=1)i(name=x)");
  EXPECT_EQ(cdr_register_member_type(outer.get(), "a", other.get()), 0);  // name mismatch
}

TEST(CdrLayoutLinking, SelfContainmentFailsInsteadOfRecursing) {
  // A type that holds itself inline has no layout; through a pointer it has one.
  Meta self = create("!a{(type=Self,member=2){(type=Self,name=a){(type=Self,name=b)");
  // Registering a type with itself closes a cycle of links, which the layout has to detect.
  cdr_register_type(self.get(), self.get());
  EXPECT_EQ(cdr_init(self.get()), -1);
  Meta list = create("!a{(type=Node,member=2)i(name=v){(type=Node,name=next,external)");
  cdr_register_type(list.get(), list.get());
  EXPECT_EQ(cdr_init(list.get()), 0);
  // The int32 is padded to 8 and followed by the pointer; the size of the node behind it is not
  // needed.
  EXPECT_EQ(list->size, 16u);
  // The linked type is written by name and not expanded, so writing a recursive type ends as well.
  // The ids assigned by the layout appear in the text.
  EXPECT_EQ(korvo::cdr::test::write(list.get()),
            "!a{(type=Node,member=2)i(name=v,id=0){(type=Node,name=next,id=1,external)");
}

TEST(CdrPaths, IndexesAndOffsets) {
  // The records are x at 1, t at 2 with c and d at 3 and 4, then u at 5 with its branches at 6 and
  // 7.
  Meta m = parse("!a{(type=T,member=3)b(name=x)" + inner_named("t") +
                 "u(type=U1,member=2,discriminator_type=i,name=u)d(name=a,discriminator_value=1)b("
                 "name=b,discriminator_value=2)");
  ASSERT_TRUE(m);
  EXPECT_EQ(cdr_get_index(m.get(), "x"), 1);
  EXPECT_EQ(cdr_get_index(m.get(), "t.d"), 4);
  // The discriminator has no record of its own among the members, so its path gives the index of
  // the union.
  EXPECT_EQ(cdr_get_index(m.get(), "u._d"), 5);
  EXPECT_EQ(cdr_get_index(m.get(), "u._u.b"), 7);
  EXPECT_EQ(cdr_get_offset(m.get(), "t.d"), 16u);
  EXPECT_EQ(cdr_get_offset(m.get(), "u._d"), m[5].offset);
  EXPECT_EQ(cdr_get_offset(m.get(), "u._u.b"), m[7].offset);
  // Branches are reached only through _u, and _u alone is not a member. Empty steps, steps below a
  // primitive and array subscripts fail too.
  for (const char *bad : {"u.b", "u._u", "u._d.x", "nothing", "", "x.", ".x", "t..d", "t.d.e", "x[0]", "t.RED"}) {
    // Failure is -1 for an index and all bits set for an offset, as 0 is a valid offset.
    EXPECT_EQ(cdr_get_index(m.get(), bad), -1) << bad;
    EXPECT_EQ(cdr_get_offset(m.get(), bad), 0xFFFFFFFFu) << bad;
  }
  // Starts with values that are not empty, so the checks below prove that a failed lookup clears
  // both fields.
  cdr_field field{m.get(), 5};
  EXPECT_FALSE(cdr_get_field(m.get(), "nothing", &field));
  EXPECT_EQ(field.meta, nullptr);
  EXPECT_EQ(field.offset, 0u);
  // Enumerator names are not members.
  Meta e = parse("!a{(type=E,member=1)e(type=Color,member=1,name=c)z(name=RED)");
  EXPECT_EQ(cdr_get_index(e.get(), "c.RED"), -1);
}

TEST(CdrPaths, PointerMembersNeedASample) {
  Meta inner = parse(kInner);
  // One member is optional and the other external, because both are stored as pointers and must
  // behave alike in paths.
  Meta m = create("!a{(type=T,member=3)b(name=x){(type=Inner,name=p,optional)u(type=U1,name=u,external)");
  Meta u = parse(kU1);
  cdr_register_type(m.get(), inner.get());
  cdr_register_type(m.get(), u.get());
  ASSERT_EQ(cdr_init(m.get()), 0);

  // The pointer member itself resolves (its slot); paths through it need a sample.
  EXPECT_EQ(cdr_get_offset(m.get(), "p"), 8u);
  // The value behind p lies in a separate block, so no offset from the start of the sample could
  // describe it.
  EXPECT_EQ(cdr_get_offset(m.get(), "p.d"), 0xFFFFFFFFu);
  EXPECT_EQ(cdr_get_offset(m.get(), "u._d"), 16u);  // the union's slot

  // Mirrors the description T, with p at 8 and u at 16. It starts zeroed, so both pointers are
  // null at first.
  struct Sample {
    int8_t x;
    Inner *p;
    U1 *u;
  } sample{};
  Inner value{};
  cdr_field field;
  // Points somewhere on purpose, to show that the failed lookup resets it to null.
  void *storage = &field;
  EXPECT_FALSE(cdr_get_sample_field(m.get(), &sample, "p.d", &field, &storage));  // absent
  EXPECT_EQ(storage, nullptr);
  sample.p = &value;
  ASSERT_TRUE(cdr_get_sample_field(m.get(), &sample, "p.d", &field, &storage));
  // Once a pointer has been followed, storage is the block it points to and the offset counts from
  // there: d is at 8 within Inner.
  EXPECT_EQ(storage, &value);
  EXPECT_EQ(field.offset, offsetof(Inner, d));
  EXPECT_EQ(field.meta->kind, static_cast<uint32_t>('d'));
  ASSERT_TRUE(cdr_get_sample_field(m.get(), &sample, "x", &field, &storage));
  // No pointer is crossed on the way to x, so storage stays at the sample itself.
  EXPECT_EQ(storage, &sample);

  U1 branch{};
  // An external pointer that is null stops the path just as an absent optional one does.
  EXPECT_FALSE(cdr_get_sample_field(m.get(), &sample, "u._u.b", &field, &storage));
  sample.u = &branch;
  ASSERT_TRUE(cdr_get_sample_field(m.get(), &sample, "u._u.b", &field, &storage));
  EXPECT_EQ(storage, &branch);
  EXPECT_EQ(field.offset, offsetof(U1, _u.b));
  ASSERT_TRUE(cdr_get_sample_field(m.get(), &sample, "u._d", &field, &storage));
  EXPECT_EQ(storage, &sample);  // the discriminator path stops at the union's slot
  EXPECT_EQ(field.offset, offsetof(Sample, u));

  // An inline pointer member: its value is laid out from its own start.
  Meta inl = parse("!a{(type=T,member=2)b(name=x){(type=Inner,member=2,name=p,optional)b(name=c)d(name=d)");
  Sample other{};
  // Sample is reused because p again lies at 8; the second description has no member u.
  other.p = &value;
  ASSERT_TRUE(cdr_get_sample_field(inl.get(), &other, "p.d", &field, &storage));
  EXPECT_EQ(storage, &value);
  EXPECT_EQ(field.offset, offsetof(Inner, d));
}

TEST(CdrPaths, DiscriminatorSelectsBranchOrDefault) {
  // Three kinds of label: two on one branch, the default, and a negative one.
  Meta u = parse(
      "!au(type=U,member=3,discriminator_type=b)i(name=a,discriminator_value=1,discriminator_value="
      "2)"
      "i(name=c,discriminator_value=default)i(name=n,discriminator_value=-1)");
  ASSERT_TRUE(u);
  // Found through the second label of the first branch, so the search covers the whole label list.
  EXPECT_EQ(cdr_get_member_by_discriminator(u.get(), 2), &u[1]);
  // No branch lists 9, so the default is chosen.
  EXPECT_EQ(cdr_get_member_by_discriminator(u.get(), 9), &u[2]);
  // An 8-bit discriminator read from a sample is 0xFF, the label -1.
  EXPECT_EQ(cdr_get_member_by_discriminator(u.get(), 0xFF), &u[3]);
  Meta nodefault = parse(
      "!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1,discriminator_value="
      "2)");
  // Without a default branch an unknown value selects nothing, and callers must expect a null
  // result.
  EXPECT_EQ(cdr_get_member_by_discriminator(nodefault.get(), 9), nullptr);
  EXPECT_EQ(cdr_get_member_by_discriminator(nodefault.get(), 1), &nodefault[1]);
  // A union without branches must not make the search read beyond its own record.
  Meta empty = parse("!au(type=U,member=0,discriminator_type=i)");
  EXPECT_EQ(cdr_get_member_by_discriminator(empty.get(), 1), nullptr);
}

TEST(CdrRecords, FlagsNullTestsAndHelpers) {
  // The zero ends the list of dimensions: 3 * 4 gives 12 and the 7 after it has no effect.
  Meta m = parse("!a{(type=T,member=4)i(name=a)i(name=b,optional)'(name=s)[(dimension=3*4*0*7,name=arr)s()");
  ASSERT_TRUE(m);
  int64_t slot = 0x1234;
  // A plain int32 member has no null state.
  EXPECT_FALSE(is_null(&m[1], &slot));
  void *null_pointer = nullptr;
  EXPECT_TRUE(is_null(&m[2], &null_pointer));
  EXPECT_FALSE(is_null(&m[2], &slot));
  // The string is not optional but is still a pointer, so it can be null.
  EXPECT_TRUE(is_null(&m[3], &null_pointer));
  EXPECT_TRUE(is_optional(&m[2]) && is_pointer(&m[2]) && !is_external(&m[2]));
  EXPECT_EQ(try_construct_type(&m[1]), 1u);
  EXPECT_EQ(get_dimension(&m[4]), 12u);
  // Twelve elements of two bytes.
  EXPECT_EQ(m[4].size, 24u);
  EXPECT_EQ(m[4].align, 2);
  EXPECT_TRUE(cdr_type_is_primitive('w'));
  EXPECT_FALSE(cdr_type_is_primitive('e'));
  const uint16_t wide[] = {'a', 'b', 0};
  // The terminating zero is not counted.
  EXPECT_EQ(cdr_wide_string_len(wide), 2u);
  EXPECT_STREQ(retcode_to_str(-10), "Incomplete buffer");
  // A code without a message of its own gets the general text.
  EXPECT_STREQ(retcode_to_str(-5), "Unknown error");

  // Aliases of aliases resolve through linked types to the first non-alias.
  Meta a1 = create("!aa(type=A1,member=1){(type=Inner,member=2)b(name=c)d(name=d)");
  Meta a2 = create("!aa(type=A2,member=1)a(type=A1)");
  cdr_register_type(a2.get(), a1.get());
  // Two steps are followed here: the link from A2 to A1, then the record after A1, which is the
  // structure.
  EXPECT_EQ(get_alias_type(a2.get()), a1.get() + 1);
  Meta loop = create("!aa(type=L,member=1)a(type=L)");
  cdr_register_type(loop.get(), loop.get());
  EXPECT_EQ(get_alias_type(loop.get()), nullptr);  // a link cycle ends
}

TEST(CdrRecords, CloneAndFree) {
  Meta base = parse(kBase);
  // Uses every kind of owned or shared part at once: an inline base that has a linked base, an
  // enum discriminator, labels and a linked member.
  Meta m = create(
      "!a{(type=D,inherit,member=2){(type=B2,inherit=Base,member=1)i(name=z)"
      "u(type=U,member=2,discriminator_type)e(type=C,member=1)z(name=R)"
      "i(name=a,discriminator_value=1,discriminator_value=2)i(name=b,discriminator_value=default)"
      "{(type=Base,name=r)");
  ASSERT_TRUE(m);
  cdr_register_type(m.get(), base.get());
  // The inline base keeps its records in a block of its own, and its link to Base is made by this
  // separate call.
  cdr_register_type(m->base, base.get());
  ASSERT_EQ(cdr_init(m.get()), 0);
  Meta copy(cdr_clone_meta(m.get()));
  ASSERT_TRUE(copy);
  // The copy is usable at once, with no second cdr_init.
  EXPECT_EQ(copy->initialized, 1);
  // The base, discriminator, labels and id index must be distinct blocks, since both descriptions
  // release their own.
  EXPECT_NE(copy->base, m->base);
  EXPECT_EQ(copy->base->base->linked_type, base.get());  // linked types are shared
  EXPECT_NE(copy[1].discriminator, m[1].discriminator);
  EXPECT_NE(copy[2].labels, m[2].labels);
  // The contents are copied too: this is the second label of branch a.
  EXPECT_EQ(cdr_sequence_get_u64(copy[2].labels, 1), 2u);
  EXPECT_NE(copy->ordered_by_id, m->ordered_by_id);
  EXPECT_EQ(copy[4].linked_type, base.get());
  // Equal text shows that the copied records carry the same structure, names and ids.
  EXPECT_EQ(korvo::cdr::test::write(copy.get()), korvo::cdr::test::write(m.get()));
  // Anything still shared with m would dangle from here on. The linked Base is declared first and
  // so outlives the copy.
  m.reset();  // the copy stands alone
  EXPECT_EQ(copy[1].discriminator->kind, static_cast<uint32_t>('e'));
  // Null is accepted both for cloning and for freeing.
  EXPECT_EQ(cdr_clone_meta(nullptr), nullptr);
  cdr_free_meta(nullptr);

  void *sample = cdr_alloc(copy.get());
  ASSERT_NE(sample, nullptr);
  // Plain free is used on an unfilled sample, so the result of cdr_alloc has to be a block that
  // free accepts.
  std::free(sample);
}

}  // namespace
