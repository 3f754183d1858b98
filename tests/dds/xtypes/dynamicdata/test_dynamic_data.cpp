// Dynamic data as an application sees it: defaults after creation, the
// value accessors over every place a value can sit, loans and clears.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dynamicdata_test_util.h"

namespace {

using korvo::dyndata::test::DynamicDataTest;
using korvo::dyndata::test::LogCapture;

char *heap(const char *text) {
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
  struct Row {
    const char *name;
    dds_DynamicType *type;
    const char *text;
    bool optional;
  };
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
  uint32_t id = 0;
  for (const Row &r : rows) {
    dds_MemberDescriptor m{};
    std::snprintf(m.name, sizeof m.name, "%s", r.name);
    m.id = id;
    m.index = id++;
    m.type = r.type;
    m.default_value = const_cast<char *>(r.text);
    m.is_optional = r.optional;
    if (dds_DynamicTypeBuilder_add_member(b, &m) != 0) return nullptr;
  }
  return dds_DynamicTypeBuilder_build(b);
}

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
  EXPECT_EQ(i32, 16);
  uint8_t u8 = 0;
  ASSERT_EQ(dds_DynamicData_get_uint8_value(d, &u8, id_of(d, "all_ones")), 0);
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
  EXPECT_EQ(w[2], 0xD83D);
  EXPECT_EQ(w[3], 0xDE00);
  EXPECT_EQ(w[4], 0);
  // Optional members absent, strings without default null.
  dds_DynamicData *absent = dds_DynamicData_loan_value(d, id_of(d, "maybe"));
  EXPECT_EQ(absent, nullptr);
  i32 = 7;
  ASSERT_EQ(dds_DynamicData_get_int32_value(d, &i32, id_of(d, "maybe")), 0);
  EXPECT_EQ(i32, 0);
  s = heap("x");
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
  ASSERT_EQ(dds_DynamicData_set_int32_value(inner, id_of(inner, "a"), 3), 0);
  ASSERT_EQ(dds_DynamicData_set_string_value(inner, id_of(inner, "s"), heap("in")), 0);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, inner), 0);
  // Sequence of structs through set_complex_value (append).
  dds_DynamicType *inner_type = from_idl(kRich, "M::Inner");
  ASSERT_NE(inner_type, nullptr);
  dds_DynamicData *seq = dds_DynamicData_loan_value(d, id_of(d, "inners"));
  ASSERT_NE(seq, nullptr);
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
  uint16_t *wcopy = static_cast<uint16_t *>(std::malloc(sizeof wide));
  std::memcpy(wcopy, wide, sizeof wide);
  ASSERT_EQ(dds_DynamicData_set_wstring_value(d, id_of(d, "wname"), wcopy), 0);
  ASSERT_EQ(dds_DynamicData_set_enum_value(d, id_of(d, "color"), 7), 0);
  EXPECT_EQ(dds_DynamicData_set_enum_value(d, id_of(d, "color"), 3), dds_RETCODE_BAD_PARAMETER);
  dds_DynamicData *flags = dds_DynamicData_loan_value(d, id_of(d, "flags"));
  ASSERT_NE(flags, nullptr);
  ASSERT_EQ(dds_DynamicData_set_boolean_value(flags, 2, true), 0);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, flags), 0);
  dds_DynamicData *u = dds_DynamicData_loan_value(d, id_of(d, "u"));
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(dds_DynamicData_set_enum_value(u, 0, 2), 0);
  ASSERT_EQ(dds_DynamicData_set_string_value(u, id_of(u, "g"), heap("green")), 0);
  EXPECT_EQ(dds_DynamicData_get_item_count(u), 2u);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, u), 0);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "opt"), 11), 0);
  dds_DynamicData *grid = dds_DynamicData_loan_value(d, id_of(d, "grid"));
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(dds_DynamicData_get_item_count(grid), 6u);
  for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(dds_DynamicData_set_int32_value(grid, i, int32_t(i * i)), 0);
  EXPECT_EQ(dds_DynamicData_set_int32_value(grid, 6, 1), dds_RETCODE_ERROR);
  ASSERT_EQ(dds_DynamicData_return_loaned_value(d, grid), 0);

  // Through the type support: serialize, deserialize, equal.
  dds_DynamicTypeSupport *support = dds_DynamicTypeSupport_create_type_support(t);
  ASSERT_NE(support, nullptr);
  for (dds_DataRepresentationId_t repr : {dds_XCDR_DATA_REPRESENTATION, dds_XCDR2_DATA_REPRESENTATION}) {
    uint64_t size = 0;
    void *bytes = dds_TypeSupport_serialize_w_repr_id(&support->parent, d, &size, repr);
    ASSERT_NE(bytes, nullptr);
    auto *back = static_cast<dds_DynamicData *>(dds_TypeSupport_deserialize(&support->parent, bytes, uint32_t(size)));
    std::free(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(dds_DynamicData_equals(back, d));
    int64_t color = 0;
    ASSERT_EQ(dds_DynamicData_get_enum_value(back, &color, id_of(back, "color")), 0);
    EXPECT_EQ(color, 7);
    char *name = nullptr;
    ASSERT_EQ(dds_DynamicData_get_string_value(back, &name, id_of(back, "name")), 0);
    EXPECT_STREQ(name, "outer");
    dds_TypeSupport_free(&support->parent, back);
  }
  dds_DynamicData *copy = dds_DynamicData_clone(d);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(dds_DynamicData_equals(copy, d));
  ASSERT_EQ(dds_DynamicData_set_int32_value(copy, id_of(copy, "id"), 10), 0);
  EXPECT_FALSE(dds_DynamicData_equals(copy, d));
  drop(copy);
  dds_DynamicTypeSupport_delete_type_support(support);
  drop(d);
}

}  // namespace
