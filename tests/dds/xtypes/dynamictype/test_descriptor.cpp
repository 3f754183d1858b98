// Type and member descriptors: consistency, equality, copies and release,
// and the fills from a description's records.
#include "dynamictype_test_util.h"

namespace korvo::dyntype::test {
namespace {

using Descriptors = DynamicTypeTest;

// Tests descriptors as plain values, with most cases filling one on the stack, checking it and
// finalizing it. Types and sequences put into a descriptor are let go by its finalize, which also
// clears it so that it can be filled again. Copies must therefore share nothing with their source.
// This helper returns a new sequence that belongs to the caller until a descriptor takes it.
dds_UnsignedLongSeq *bounds(std::initializer_list<uint32_t> values) {
  dds_UnsignedLongSeq *seq = dds_UnsignedLongSeq_create(8);
  for (uint32_t v : values) dds_UnsignedLongSeq_add(seq, v);
  return seq;
}

TEST_F(Descriptors, TypeConsistency) {
  // The separate has_bound flag lets a row tell a missing bound from an empty one; an array is
  // refused with either. A sequence takes one bound, so {100, 2} fails, while an array takes one
  // for each dimension, so {3, 4} passes.
  struct Row {
    uint8_t kind;
    bool element;
    std::vector<uint32_t> bound;
    bool has_bound;
    bool consistent;
  } rows[] = {
      {TK_SEQUENCE, true, {100}, true, true}, {TK_SEQUENCE, true, {100, 2}, true, false},
      {TK_ARRAY, true, {}, false, false},     {TK_ARRAY, true, {}, true, false},
      {TK_ARRAY, true, {3, 4}, true, true},   {TK_STRUCTURE, false, {4}, true, false},
      {TK_ENUM, false, {16}, true, true},     {TK_STRING8, false, {8}, true, true},
      {TK_STRUCTURE, false, {}, false, true}, {TK_INT32, true, {}, false, false},
  };
  for (const Row &row : rows) {
    dds_TypeDescriptor d{};
    d.kind = row.kind;
    if (row.element) d.element_type = primitive(TK_INT32);
    if (row.has_bound) {
      d.bound = dds_UnsignedLongSeq_create(8);
      for (uint32_t v : row.bound) dds_UnsignedLongSeq_add(d.bound, v);
    }
    EXPECT_EQ(dds_TypeDescriptor_is_consistent(&d), row.consistent) << int{row.kind} << " " << row.bound.size();
    dds_TypeDescriptor_finalize(&d);
  }
}

// A union selects its branch by an integral value; a discriminator of any
// other kind has no labels to compare and is refused, also through an alias.
TEST_F(Descriptors, UnionDiscriminatorMustBeIntegral) {
  // Returns an alias that stands without its target: the target is deleted as soon as the alias is
  // built, and the alias is still used by the rows below.
  auto alias_of = [&](dds_DynamicType *target, const char *name) {
    dds_TypeDescriptor d{};
    d.kind = TK_ALIAS;
    std::strcpy(d.name, name);
    d.base_type = target;
    dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type(factory_, &d);
    d.base_type = nullptr;
    dds_DynamicType *t = b != nullptr ? dds_DynamicTypeBuilder_build(b) : nullptr;
    if (b != nullptr) DynamicTypeBuilder_delete(b);
    dds_DynamicTypeBuilderFactory_delete_type(factory_, target);
    return t;
  };
  struct Row {
    const char *what;
    dds_DynamicType *discriminator;
    bool consistent;
  } rows[] = {
      {"long", primitive(TK_INT32), true},
      {"boolean", primitive(TK_BOOLEAN), true},
      {"char", primitive(TK_CHAR8), true},
      {"unsigned long long", primitive(TK_UINT64), true},
      {"alias of short", alias_of(primitive(TK_INT16), "Small"), true},
      {"double", primitive(TK_FLOAT64), false},
      {"string", string_type(8), false},
      {"alias of float", alias_of(primitive(TK_FLOAT32), "Real"), false},
      {"none", nullptr, false},
  };
  for (Row &row : rows) {
    dds_TypeDescriptor d{};
    d.kind = TK_UNION;
    std::strcpy(d.name, "U");
    d.discriminator_type = row.discriminator;
    EXPECT_EQ(dds_TypeDescriptor_is_consistent(&d), row.consistent) << row.what;
    // The same descriptor goes to the factory, which must accept and refuse exactly the rows that
    // the consistency check does.
    dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type(factory_, &d);
    EXPECT_EQ(b != nullptr, row.consistent) << row.what;
    if (b != nullptr) DynamicTypeBuilder_delete(b);
    // The discriminator is still the descriptor's after the builder is gone, so each row's type is
    // let go here.
    dds_TypeDescriptor_finalize(&d);
  }
}

TEST_F(Descriptors, MemberDefaultValuesMustReadAsTheType) {
  // The whole text has to read as a value: "12abc" and "1.5x" fail on what is left over, while "
  // -017" passes with its leading space, sign and zero. An empty text is accepted even for a
  // number.
  struct Row {
    uint8_t kind;
    const char *text;
    bool consistent;
  } rows[] = {
      {TK_INT32, "0x1F", true},   {TK_INT32, "12abc", false},  {TK_INT32, " -017", true},   {TK_BOOLEAN, "TRUE", true},
      {TK_BOOLEAN, "yes", false}, {TK_FLOAT64, "1.5e3", true}, {TK_FLOAT32, "1.5x", false}, {TK_UINT8, "", true},
  };
  for (const Row &row : rows) {
    dds_MemberDescriptor m{};
    std::strcpy(m.name, "m");
    m.type = primitive(row.kind);
    // The default is a heap copy because finalize releases it; a literal must not be stored here.
    m.default_value = strdup(row.text);
    EXPECT_EQ(dds_MemberDescriptor_is_consistent(&m), row.consistent) << row.text;
    dds_MemberDescriptor_finalize(&m);
  }
  dds_MemberDescriptor s{};
  std::strcpy(s.name, "s");
  s.type = string_type(0xFFFFFFFFu);
  s.default_value = strdup("anything at all");
  EXPECT_TRUE(dds_MemberDescriptor_is_consistent(&s));
  // Only the name changes between the two checks, so the empty name alone makes the descriptor
  // inconsistent.
  s.name[0] = '\0';
  EXPECT_FALSE(dds_MemberDescriptor_is_consistent(&s));
  dds_MemberDescriptor_finalize(&s);
}

TEST_F(Descriptors, EqualityCopiesAndRelease) {
  dds_TypeDescriptor a{}, b{};
  a.kind = b.kind = TK_SEQUENCE;
  a.element_type = primitive(TK_INT32);
  b.element_type = primitive(TK_INT32);
  a.bound = bounds({10});
  b.bound = bounds({10, 20});
  // One bound list is the beginning of the other, so both directions are checked. A comparison
  // that walked only the first list's length would find {10} equal to {10, 20} one way round.
  EXPECT_FALSE(dds_TypeDescriptor_equals(&a, &b));
  EXPECT_FALSE(dds_TypeDescriptor_equals(&b, &a));
  dds_TypeDescriptor c{};
  ASSERT_EQ(dds_TypeDescriptor_copy_from(&c, &a), dds_RETCODE_OK);
  EXPECT_TRUE(dds_TypeDescriptor_equals(&a, &c));
  EXPECT_NE(c.element_type, a.element_type);  // the copy holds a type of its own
  EXPECT_EQ(dds_TypeDescriptor_finalize(&c), dds_RETCODE_OK);
  const dds_TypeDescriptor zero{};
  // After finalize every byte is zero, pointers included, which is why a second finalize finds
  // nothing to release.
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
  EXPECT_EQ(dds_TypeDescriptor_finalize(&c), dds_RETCODE_OK);  // releases nothing
  EXPECT_EQ(dds_TypeDescriptor_copy_from(nullptr, &a), dds_RETCODE_BAD_PARAMETER);
  EXPECT_EQ(dds_TypeDescriptor_finalize(nullptr), dds_RETCODE_BAD_PARAMETER);
  dds_TypeDescriptor_finalize(&a);
  dds_TypeDescriptor_finalize(&b);

  dds_MemberDescriptor m{}, n{};
  std::strcpy(m.name, "m");
  m.type = primitive(TK_INT32);
  m.label = dds_LongSeq_create(2);
  dds_LongSeq_add(m.label, -4);
  m.default_value = strdup("3");
  ASSERT_EQ(dds_MemberDescriptor_copy_from(&n, &m), dds_RETCODE_OK);
  EXPECT_TRUE(dds_MemberDescriptor_equals(&m, &n));
  n.try_construct_kind = dds_TRIM_TRY_CONSTRUCT;
  EXPECT_FALSE(dds_MemberDescriptor_equals(&m, &n));
  // Each descriptor is finalized separately, so the label and default text of n must be its own;
  // shared ones would be freed twice.
  dds_MemberDescriptor_finalize(&m);
  dds_MemberDescriptor_finalize(&n);
}

TEST_F(Descriptors, FillsFromDescriptionRecords) {
  cdr_meta *meta = nullptr;
  // The parser lays the records out flat: 0 is S, 1 is the array "a", 2 is the array's element and
  // 3 is "t". That is why the fills below use meta + 1 and meta + 3.
  ASSERT_GT(cdr_parse(&meta,
                      "!a{(type=S,member=2,extensibility=mutable,nested)[(name=a,dimension=3*4*5)s()"
                      "i(name=t,try_construct=trim,key)"),
            0);
  dds_TypeDescriptor d{};
  ASSERT_TRUE(TypeDescriptor_fill_with_meta(&d, meta));
  EXPECT_EQ(d.kind, TK_STRUCTURE);
  EXPECT_STREQ(d.name, "S");
  EXPECT_EQ(d.extensibility_kind, dds_MUTABLE_EXTENSIBILITY);
  EXPECT_TRUE(d.is_nested);
  dds_TypeDescriptor_finalize(&d);
  ASSERT_TRUE(TypeDescriptor_fill_with_meta(&d, meta + 1));
  EXPECT_EQ(d.kind, TK_ARRAY);
  ASSERT_EQ(dds_UnsignedLongSeq_length(d.bound), 3u);
  // The text 3*4*5 becomes three bounds in written order, so position 2 holds 5.
  EXPECT_EQ(dds_UnsignedLongSeq_get(d.bound, 2), 5u);
  ASSERT_NE(d.element_type, nullptr);
  EXPECT_EQ(dds_DynamicType_get_kind(d.element_type), TK_INT16);
  dds_TypeDescriptor_finalize(&d);
  dds_MemberDescriptor m{};
  // The index comes from the caller and not from the record: "t" is the second member of S but
  // gets the 7 passed here.
  ASSERT_TRUE(MemberDescriptor_fill_with_meta(&m, meta + 3, 7));
  EXPECT_STREQ(m.name, "t");
  EXPECT_EQ(m.index, 7u);
  EXPECT_EQ(m.try_construct_kind, dds_TRIM_TRY_CONSTRUCT);
  EXPECT_TRUE(m.is_key);
  dds_MemberDescriptor_finalize(&m);
  cdr_free_meta(meta);
}

}  // namespace
}  // namespace korvo::dyntype::test
