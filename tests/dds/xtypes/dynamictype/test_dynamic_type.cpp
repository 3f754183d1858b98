// Dynamic types: the metastring snippets written for built types, getters,
// lookups and comparisons.
#include "dynamictype_test_util.h"

namespace korvo::dyntype::test {
namespace {

using DynamicTypeSnippet = DynamicTypeTest;

// Checks the exact text of a plain structure: the header gives the name, the member count and the
// extensibility, then the members follow in index order with their ids and try_construct kinds. An
// int32 is written as i, and the bounded string as a quote mark with maximum=8.
TEST_F(DynamicTypeSnippet, AppendableStructWritesItsMembers) {
  dds_DynamicTypeBuilder *b = aggregate(TK_STRUCTURE, "S", nullptr, nullptr, dds_APPENDABLE_EXTENSIBILITY);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(add(b, "a", 0, 0, primitive(TK_INT32)), dds_RETCODE_OK);
  ASSERT_EQ(add(b, "b", 1, 1, string_type(8)), dds_RETCODE_OK);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(snippet_of(t),
            "{(type=S,member=2,extensibility=appendable)i(name=a,id=0,try_construct=discard)'(maximum=8,name=b,id=1,"
            "try_construct=discard)");
  // The full metastring is the snippet with "!a" in front. Keeping the two apart lets a snippet
  // stand inside another type's text, as the base's does in the next test.
  EXPECT_EQ(std::string(dds_DynamicType_get_metastring(t)), "!a" + snippet_of(t));
}

TEST_F(DynamicTypeSnippet, DerivedStructWritesTheBaseThenOnlyItsOwnMembers) {
  dds_DynamicTypeBuilder *base = aggregate(TK_STRUCTURE, "B");
  ASSERT_EQ(add(base, "x", 0, 0, primitive(TK_INT32)), dds_RETCODE_OK);
  ASSERT_EQ(add(base, "y", 1, 1, primitive(TK_INT32)), dds_RETCODE_OK);
  dds_DynamicType *b = dds_DynamicTypeBuilder_build(base);
  ASSERT_NE(b, nullptr);
  dds_DynamicTypeBuilder *derived = aggregate(TK_STRUCTURE, "D", b);
  ASSERT_NE(derived, nullptr);
  // The derived builder already counts the base's x and y before anything is added to it, so the
  // first member of its own takes index 2.
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member_count(derived), 2u);
  ASSERT_EQ(add(derived, "z", 2, 2, primitive(TK_INT16)), dds_RETCODE_OK);
  dds_DynamicType *d = dds_DynamicTypeBuilder_build(derived);
  ASSERT_NE(d, nullptr);
  // The header of D says member=1 because it counts only z, while the base follows as a complete
  // nested snippet with its own member=2. The member count asked of the built type is 3, since
  // that one includes the inherited members.
  EXPECT_EQ(snippet_of(d),
            "{(type=D,member=1,inherit){(type=B,member=2)i(name=x,id=0,try_construct=discard)i(name=y,id=1,try_"
            "construct=discard)s(name=z,id=2,try_construct=discard)");
  EXPECT_EQ(dds_DynamicType_get_member_count(d), 3u);
  // The inherited members are linked to the base's records.
  ASSERT_NE(d->members->slots[0]->member_record, nullptr);
  EXPECT_STREQ(d->members->slots[0]->member_record->name, "x");
  // Inherited members take the first slots: x and y are in 0 and 1, so D's own z is in slot 2.
  EXPECT_STREQ(d->members->slots[2]->member_record->name, "z");
}

TEST_F(DynamicTypeSnippet, UnionSkipsOnlyItsImplicitDiscriminator) {
  dds_DynamicTypeBuilder *u = aggregate(TK_UNION, "U", nullptr, primitive(TK_INT32));
  ASSERT_NE(u, nullptr);
  // The discriminator counts as a member from the start, so the union holds one member before any
  // case is added. This is why the cases below begin at index 1.
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member_count(u), 1u);
  ASSERT_EQ(add(u, "a", 1, 1, primitive(TK_INT32), {1}), dds_RETCODE_OK);
  // A case whose name merely begins with "discriminator" is written.
  ASSERT_EQ(add(u, "discriminator_b", 2, 2, primitive(TK_INT16), {2, 3}), dds_RETCODE_OK);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(u);
  ASSERT_NE(t, nullptr);
  // The implicit discriminator appears only as discriminator_type in the header and is left out of
  // member=2. A case with several labels repeats discriminator_value, once for 2 and once for 3.
  EXPECT_EQ(snippet_of(t),
            "u(type=U,member=2,discriminator_type=i)i(name=a,id=1,discriminator_value=1,try_construct=discard)"
            "s(name=discriminator_b,id=2,discriminator_value=2,discriminator_value=3,try_construct=discard)");
  // Slot 0 belongs to the discriminator, so the second case is in slot 2.
  EXPECT_EQ(t->members->slots[2]->member_record->name, std::string("discriminator_b"));
}

TEST_F(DynamicTypeSnippet, ArrayWritesItsDimensions) {
  dds_UnsignedLongSeq *dims = dds_UnsignedLongSeq_create(2);
  dds_UnsignedLongSeq_add(dims, 3);
  dds_UnsignedLongSeq_add(dims, 4);
  dds_DynamicTypeBuilder *a = dds_DynamicTypeBuilderFactory_create_array_type(factory_, primitive(TK_INT32), dims);
  // The caller's sequence is deleted before the build, so the dimensions written below come from
  // what the builder holds by itself.
  dds_UnsignedLongSeq_delete(dims);
  ASSERT_NE(a, nullptr);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(a);
  ASSERT_NE(t, nullptr);
  // Both dimensions go into one attribute joined by *, in the order they were added (3*4). The
  // element type follows the header and has no name.
  EXPECT_EQ(snippet_of(t), "[(dimension=3*4)i()");
}

TEST_F(DynamicTypeSnippet, EnumeratorsAndFlagsKeepTheirValues) {
  // Made from a description, enumerator values and flag positions survive.
  struct Row {
    const char *text;
  } rows[] = {
      {"!ae(type=E,member=3,bit_bound=32)z(name=RED,value=0)z(name=GREEN,value=5)z(name=BLUE,value=6)"},
      {"!am(type=F,member=3,bit_bound=8)z(name=A,position=0)z(name=B,position=4)z(name=C,position=5)"},
      {"!a{(type=H,member=2)e(type=E,member=2,bit_bound=16,name=e)z(name=X,value=7)z(name=Y,value=-2)"
       "m(type=M,member=1,bit_bound=16,name=m)z(name=P,position=15)"},
  };
  // The values have gaps on purpose. If the index were used in place of the value, GREEN would
  // come out as 1 instead of 5 and flag B as position 1 instead of 4. The last row nests both
  // kinds in a structure and adds a negative value, -2.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    cdr_meta *meta = nullptr;
    ASSERT_GT(cdr_parse(&meta, row.text), 0);
    dds_DynamicTypeBuilder *b = DynamicTypeBuilder_create_from_meta(meta);
    ASSERT_NE(b, nullptr);
    dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
    // The builder goes first, and the type's metastring is read afterwards: a built type must
    // outlive its builder.
    DynamicTypeBuilder_delete(b);
    ASSERT_NE(t, nullptr);
    // Both sides are normalised, so a row need not be spelled exactly as the build writes it.
    EXPECT_EQ(normalised(t->metastring), normalised(row.text));
    cdr_free_meta(meta);
  }
  // Added by the application: a flag's index is its position, an
  // enumerator's default value (else its index) its value.
  dds_TypeDescriptor d{};
  d.kind = TK_BITMASK;
  std::strcpy(d.name, "F");
  // The bound of a bitmask is a sequence of one number, here 8, which is written as bit_bound=8.
  d.bound = dds_UnsignedLongSeq_create(1);
  dds_UnsignedLongSeq_add(d.bound, 8);
  dds_DynamicTypeBuilder *flags = dds_DynamicTypeBuilderFactory_create_type(factory_, &d);
  dds_TypeDescriptor_finalize(&d);
  ASSERT_EQ(add(flags, "A", 0, 0, primitive(TK_BOOLEAN)), dds_RETCODE_OK);
  // Id and index differ here: the id stays 1 while index 6 becomes position=6. A bitmask therefore
  // takes an index that leaves a gap after the single flag already present.
  ASSERT_EQ(add(flags, "B", 1, 6, primitive(TK_BOOLEAN)), dds_RETCODE_OK);
  dds_DynamicType *f = dds_DynamicTypeBuilder_build(flags);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(snippet_of(f),
            "m(type=F,member=2,bit_bound=8)z(name=A,id=0,try_construct=discard,position=0)z(name=B,id=1,try_"
            "construct=discard,position=6)");
}

TEST_F(DynamicTypeSnippet, EqualBuildersGiveEqualTypes) {
  dds_DynamicType *built[2];
  for (int i = 0; i < 2; ++i) {
    dds_DynamicTypeBuilder *b = aggregate(TK_STRUCTURE, "S");
    add(b, "a", 0, 0, primitive(TK_INT32));
    built[i] = dds_DynamicTypeBuilder_build(b);
    ASSERT_NE(built[i], nullptr);
    // A builder can be compared directly with a type, here the one just built from it.
    EXPECT_TRUE(dds_DynamicTypeBuilder_equals(b, built[i]));
  }
  // The two types come from separate builders, so equality must rest on content and not on the
  // pointer.
  EXPECT_TRUE(dds_DynamicType_equals(built[0], built[1]));
  dds_DynamicTypeBuilder *other = aggregate(TK_STRUCTURE, "S");
  // The empty braces stand for "no labels" and are needed to reach the last argument. The
  // try_construct kind is the only difference from the types above, and it is enough to make them
  // unequal.
  add(other, "a", 0, 0, primitive(TK_INT32), {}, dds_TRIM_TRY_CONSTRUCT);
  dds_DynamicType *trimmed = dds_DynamicTypeBuilder_build(other);
  EXPECT_FALSE(dds_DynamicType_equals(built[0], trimmed));
}

TEST_F(DynamicTypeSnippet, GettersAndLookups) {
  LogCapture log;
  dds_DynamicTypeBuilder *b = aggregate(TK_STRUCTURE, "S");
  // Id 4 and index 0 differ so that a lookup by id cannot be mistaken for one by index.
  add(b, "a", 4, 0, primitive(TK_INT32));
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dds_DynamicType_get_kind(t), TK_STRUCTURE);
  EXPECT_STREQ(dds_DynamicType_get_name(t), "S");
  // One member object is filled again by each lookup below; until the first success its id is the
  // invalid one.
  dds_DynamicTypeMember *m = dds_DynamicTypeMember_alloc();
  EXPECT_EQ(dds_DynamicTypeMember_get_id(m), dds_MEMBER_ID_INVALID);
  EXPECT_EQ(dds_DynamicType_get_member(t, m, 4), dds_RETCODE_OK);
  EXPECT_STREQ(dds_DynamicTypeMember_get_name(m), "a");
  EXPECT_EQ(dds_DynamicType_get_member_by_name(t, m, "a"), dds_RETCODE_OK);  // the previous copy is released
  EXPECT_EQ(dds_DynamicType_get_member_by_index(t, m, 0), dds_RETCODE_OK);
  EXPECT_EQ(dds_DynamicTypeMember_get_id(m), 4u);
  // Each failing lookup returns BAD_PARAMETER and logs the key that was asked for. The last index
  // in use is 0, so index 1 is just past the end.
  EXPECT_EQ(dds_DynamicType_get_member(t, m, 5), dds_RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(log.has("DynamicType Dynamic type 'S' has no member with id 5"));
  EXPECT_EQ(dds_DynamicType_get_member_by_name(t, m, "q"), dds_RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(log.has("DynamicType Dynamic type 'S' has no member with name q"));
  EXPECT_EQ(dds_DynamicType_get_member_by_index(t, m, 1), dds_RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(log.has("DynamicType Dynamic type 'S' has no member with index 1"));
  dds_MemberDescriptor md{};
  // After three failed lookups the member still describes "a": a failure leaves the earlier
  // content in place.
  EXPECT_EQ(dds_DynamicTypeMember_get_descriptor(m, &md), dds_RETCODE_OK);
  EXPECT_EQ(md.id, 4u);
  dds_MemberDescriptor_finalize(&md);
  dds_DynamicTypeMember_free(m);

  dds_DynamicTypeBuilder *s = dds_DynamicTypeBuilderFactory_create_sequence_type(factory_, primitive(TK_INT32), 10);
  dds_DynamicType *seq = dds_DynamicTypeBuilder_build(s);
  ASSERT_NE(seq, nullptr);
  // A sequence has no members to count. The result is 0 together with a log message, which is what
  // tells this case from an empty structure.
  EXPECT_EQ(dds_DynamicType_get_member_count(seq), 0u);
  EXPECT_TRUE(log.has("is not a structure or a union"));
  dds_TypeDescriptor d{};
  EXPECT_EQ(dds_DynamicType_get_descriptor(seq, &d), dds_RETCODE_OK);
  EXPECT_EQ(d.kind, TK_SEQUENCE);
  ASSERT_NE(d.element_type, nullptr);
  EXPECT_EQ(dds_DynamicType_get_kind(d.element_type), TK_INT32);
  // The bound of a sequence is the single element at position 0 of the bound list.
  EXPECT_EQ(dds_UnsignedLongSeq_get(d.bound, 0), 10u);
  dds_TypeDescriptor_finalize(&d);
  EXPECT_EQ(dds_DynamicType_get_descriptor(seq, nullptr), dds_RETCODE_BAD_PARAMETER);
}

}  // namespace
}  // namespace korvo::dyntype::test
