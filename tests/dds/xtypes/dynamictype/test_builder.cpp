// The builder factory and builders: primitive types, adding members, the
// string, sequence and array builders, deleting types, and builders made
// from type descriptions.
#include "dynamictype_test_util.h"

namespace korvo::dyntype::test {
namespace {

using BuilderTable = DynamicTypeTest;

// Runs the path from a descriptor or a parsed description to a builder, through added members, to
// a built type that is read back by snippet, metadata or member list. Builders and built types
// stay registered with the fixture's factory, so a test may leave them behind and TearDown frees
// them. Clones made with DynamicType_clone are in no list and need their own delete. Here two
// requests for one primitive kind give equal but separate types, so each can be deleted alone.
TEST_F(BuilderTable, PrimitiveTypesAreNewEachTimeAndOnlyForPrimitiveKinds) {
  LogCapture log;
  for (uint8_t kind : {TK_FLOAT128, TK_STRING8, TK_STRUCTURE}) {
    EXPECT_EQ(primitive(kind), nullptr) << int{kind};
  }
  EXPECT_TRUE(log.has("DynamicType Failed to get primitive type: Invalid TypeKind"));
  dds_DynamicType *a = primitive(TK_INT32);
  dds_DynamicType *b = primitive(TK_INT32);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(dds_DynamicType_equals(a, b));
  for (uint8_t kind : {TK_BOOLEAN, TK_BYTE, TK_INT16, TK_INT64, TK_UINT16, TK_UINT32, TK_UINT64, TK_FLOAT32, TK_FLOAT64,
                       TK_INT8, TK_UINT8, TK_CHAR8, TK_CHAR16}) {
    EXPECT_NE(primitive(kind), nullptr) << int{kind};
  }
}

TEST_F(BuilderTable, AGapInTheIndexesFailsTheBuildOnItsFirstSlot) {
  LogCapture log;
  dds_DynamicTypeBuilder *b = aggregate(TK_STRUCTURE, "S");
  ASSERT_EQ(add(b, "a", 0, 0, primitive(TK_INT32)), dds_RETCODE_OK);
  // Index 3 stretches the member list to four slots, so the count is 4 with only two members
  // added. Slots 1 and 2 are empty, and the build reports 1 because it is the lower.
  ASSERT_EQ(add(b, "d", 3, 3, primitive(TK_INT32)), dds_RETCODE_OK);
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member_count(b), 4u);
  EXPECT_EQ(dds_DynamicTypeBuilder_build(b), nullptr);
  EXPECT_TRUE(log.has("DynamicType Failed to build dynamic type: Member index '1' is empty"));
}

TEST_F(BuilderTable, ASecondMemberAtAnIndexReplacesTheFirst) {
  LogCapture log;
  dds_DynamicTypeBuilder *b = aggregate(TK_STRUCTURE, "S");
  ASSERT_EQ(add(b, "a", 0, 0, primitive(TK_INT32)), dds_RETCODE_OK);
  // The new member has a fresh id and name and shares only index 0 with "a", so it takes the slot
  // over instead of being refused.
  ASSERT_EQ(add(b, "b", 1, 0, primitive(TK_INT16)), dds_RETCODE_OK);
  const std::string replaced =
      "DynamicType Dynamic type 'S' already has a member with index '0' and it will be replaced with the new one.";
  const std::string text = log.text();
  const size_t at = text.find(replaced);
  ASSERT_NE(at, std::string::npos);
  // Cuts out what the logger wrote before the message on the same line, where the level letter
  // stands. If the message is on the first line, rfind gives npos; npos + 1 wraps to 0 and the
  // length comes out as at, so the cut still begins at the start of the text.
  const std::string line = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at) - 1);
  EXPECT_NE(line.find(" W "), std::string::npos) << line;  // level 3, a warning
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member_count(b), 1u);
  dds_DynamicTypeMember *m = dds_DynamicTypeMember_alloc();
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member_by_name(b, m, "a"), dds_RETCODE_BAD_PARAMETER);
  // This lookup goes by id, not by index. Id 0 left together with "a", while slot 0 now holds "b"
  // with id 1, so the lookup by index 0 below succeeds.
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member(b, m, 0), dds_RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(log.has("DynamicType Dynamic type 'S' has no member with id '0'"));
  EXPECT_EQ(dds_DynamicTypeBuilder_get_member_by_index(b, m, 0), dds_RETCODE_OK);
  EXPECT_STREQ(dds_DynamicTypeMember_get_name(m), "b");
  dds_DynamicTypeMember_free(m);
  // An id already used is refused.
  EXPECT_EQ(add(b, "c", 1, 1, primitive(TK_INT32)), dds_RETCODE_ERROR);
  EXPECT_TRUE(log.has("DynamicType Dynamic type 'S' already has a member with id '1'"));
  // Id 2 and index 1 are both free here, so the name alone causes the refusal: "b" is taken, and
  // the next call has an empty name.
  EXPECT_EQ(add(b, "b", 2, 1, primitive(TK_INT32)), dds_RETCODE_ERROR);
  EXPECT_EQ(add(b, "", 2, 1, primitive(TK_INT32)), dds_RETCODE_ERROR);
  // The refused adds leave the builder usable, with "b" in slot 0 and no gap, so it still builds.
  EXPECT_NE(dds_DynamicTypeBuilder_build(b), nullptr);
}

TEST_F(BuilderTable, AUnionStartsWithItsDiscriminatorAtIdZero) {
  LogCapture log;
  dds_DynamicTypeBuilder *u = aggregate(TK_UNION, "U", nullptr, primitive(TK_INT32));
  ASSERT_NE(u, nullptr);
  dds_DynamicTypeMember *m = dds_DynamicTypeMember_alloc();
  // No member has been added yet, so creating the union is what put the discriminator in slot 0.
  ASSERT_EQ(dds_DynamicTypeBuilder_get_member_by_index(u, m, 0), dds_RETCODE_OK);
  EXPECT_STREQ(dds_DynamicTypeMember_get_name(m), "discriminator");
  EXPECT_EQ(dds_DynamicTypeMember_get_id(m), 0u);
  dds_DynamicTypeMember_free(m);
  // Index 1 is free, but id 0 belongs to the discriminator, so a branch has to start from another
  // id. The 1 in braces is the branch's label and plays no part in the clash.
  EXPECT_EQ(add(u, "a", 0, 1, primitive(TK_INT32), {1}), dds_RETCODE_ERROR);
  EXPECT_TRUE(log.has("DynamicType Dynamic type 'U' already has a member with id '0'"));
  // A union needs a discriminator type.
  EXPECT_EQ(aggregate(TK_UNION, "V"), nullptr);
  EXPECT_TRUE(log.has("DynamicType Failed to create DynamicTypeBuilder: Invalid type descriptor"));
}

TEST_F(BuilderTable, BitmaskFlagsAreBooleansBelowTheBitBound) {
  LogCapture log;
  dds_TypeDescriptor d{};
  d.kind = TK_BITMASK;
  std::strcpy(d.name, "M");
  d.bound = dds_UnsignedLongSeq_create(1);
  dds_UnsignedLongSeq_add(d.bound, 8);
  dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type(factory_, &d);
  // The descriptor gives up its bound before any flag is added, yet the limit of 8 still holds
  // below, so the builder works from its own copy.
  dds_TypeDescriptor_finalize(&d);
  ASSERT_NE(b, nullptr);
  for (uint32_t id = 0; id < 8; ++id) {
    const std::string name = "f" + std::to_string(id);
    EXPECT_EQ(add(b, name.c_str(), id, id, primitive(TK_BOOLEAN)), dds_RETCODE_OK) << id;
  }
  // A bound of 8 leaves positions 0 to 7, all filled by the loop, which makes 8 the first one
  // outside.
  EXPECT_EQ(add(b, "f8", 8, 8, primitive(TK_BOOLEAN)), dds_RETCODE_ERROR);
  EXPECT_TRUE(log.has("DynamicType Bitmask flag position exceeds the bit bound of the bitmask"));
  // Index 1 already holds "f1", but the wrong type gets the member refused, not put in as a
  // replacement.
  EXPECT_EQ(add(b, "i", 9, 1, primitive(TK_INT32)), dds_RETCODE_ERROR);
  EXPECT_TRUE(log.has("DynamicType Bitmasks can have only boolean types as members"));
  EXPECT_NE(dds_DynamicTypeBuilder_build(b), nullptr);
}

TEST_F(BuilderTable, StringBounds) {
  dds_DynamicTypeBuilder *s = dds_DynamicTypeBuilderFactory_create_string_type(factory_, 0xFFFFFFFFu);
  ASSERT_NE(s, nullptr);
  // A narrow string stores the largest bound as an empty sequence, which the snippet writes as
  // maximum=0. The wide string below keeps the same value as its single bound, so code that reads
  // bounds must handle both forms.
  EXPECT_EQ(dds_UnsignedLongSeq_length(s->descriptor->bound), 0u);
  dds_DynamicType *st = dds_DynamicTypeBuilder_build(s);
  EXPECT_EQ(snippet_of(st), "'(maximum=0)");
  dds_DynamicTypeBuilder *w = dds_DynamicTypeBuilderFactory_create_wstring_type(factory_, 0xFFFFFFFFu);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(dds_UnsignedLongSeq_length(w->descriptor->bound), 1u);
  EXPECT_EQ(dds_UnsignedLongSeq_get(w->descriptor->bound, 0), 0xFFFFFFFFu);
  EXPECT_NE(dds_DynamicTypeBuilder_build(w), nullptr);
}

TEST_F(BuilderTable, AnArrayNeedsDimensions) {
  LogCapture log;
  // The sequence exists but has no entries, so this reaches the descriptor check. The later call
  // with a null element type is stopped earlier, by a null pointer check with another message.
  dds_UnsignedLongSeq *none = dds_UnsignedLongSeq_create(1);
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_array_type(factory_, primitive(TK_INT32), none), nullptr);
  dds_UnsignedLongSeq_delete(none);
  EXPECT_TRUE(log.has("DynamicType Failed to create DynamicTypeBuilder: Invalid type descriptor"));
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_array_type(factory_, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Null pointer: element_type"));
}

TEST_F(BuilderTable, DeletingTypes) {
  LogCapture log;
  dds_DynamicType *t = primitive(TK_INT32);
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, t), dds_RETCODE_OK);
  dds_DynamicType *loose = DynamicType_clone(primitive(TK_INT16));  // in no list
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, loose), dds_RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(log.has("DynamicType Failed to delete dynamic type: Unrecognized type"));
  // The refused delete left the clone with its caller, so it is released directly. The INT16 type
  // it was cloned from stays with the factory.
  DynamicType_delete(loose);
  // A null type counts as nothing to do, but a null factory is an error even when the type is null
  // too.
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, nullptr), dds_RETCODE_OK);
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(nullptr, nullptr), dds_RETCODE_BAD_PARAMETER);
}

TEST_F(BuilderTable, DeletingTheFactoryLeavesTheNextOneEmpty) {
  dds_DynamicTypeBuilder *b = aggregate(TK_STRUCTURE, "S");
  add(b, "a", 0, 0, primitive(TK_INT32));
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  ASSERT_NE(t, nullptr);
  // A builder the application deletes leaves the factory's list, so the
  // factory's deletion does not free it again.
  dds_DynamicTypeBuilder *gone = aggregate(TK_STRUCTURE, "G");
  DynamicTypeBuilder_delete(gone);
  // One builder and several types are still registered here, and they go with the factory. The
  // pointers b and t must not be used after this call.
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_instance(), dds_RETCODE_OK);
  // The fixture's helpers go through factory_, so it has to be pointed at the new instance before
  // primitive is called again.
  factory_ = dds_DynamicTypeBuilderFactory_get_instance();
  ASSERT_NE(factory_, nullptr);
  EXPECT_EQ(DynamicTypeBuilderFactory_type_count(factory_), 0u);
  EXPECT_EQ(DynamicTypeBuilderFactory_builder_count(factory_), 0u);
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, primitive(TK_INT8)), dds_RETCODE_OK);
}

TEST_F(BuilderTable, CopiesOfUnionsAndDerivedStructsHoldEachMemberOnce) {
  dds_DynamicTypeBuilder *base = aggregate(TK_STRUCTURE, "B");
  add(base, "x", 0, 0, primitive(TK_INT32));
  dds_DynamicType *b = dds_DynamicTypeBuilder_build(base);
  dds_DynamicTypeBuilder *derived = aggregate(TK_STRUCTURE, "D", b);
  // The inherited "x" already has index 0 and id 0, so the derived struct's own member continues
  // at 1.
  add(derived, "y", 1, 1, primitive(TK_INT32));
  dds_DynamicType *d = dds_DynamicTypeBuilder_build(derived);
  dds_DynamicTypeBuilder *u = aggregate(TK_UNION, "U", nullptr, primitive(TK_INT16));
  add(u, "a", 1, 1, primitive(TK_INT32), {1});
  dds_DynamicType *ut = dds_DynamicTypeBuilder_build(u);
  for (dds_DynamicType *t : {d, ut}) {
    ASSERT_NE(t, nullptr);
    dds_DynamicTypeBuilder *copy = dds_DynamicTypeBuilderFactory_create_type_copy(factory_, t);
    ASSERT_NE(copy, nullptr);
    // Both types hold two members: "x" and "y" for the struct, the discriminator and "a" for the
    // union. Adding the inherited member or the discriminator a second time during the copy would
    // show up as a higher count.
    EXPECT_EQ(dds_DynamicTypeBuilder_get_member_count(copy), 2u);
    EXPECT_TRUE(dds_DynamicTypeBuilder_equals(copy, t));
    dds_DynamicType *again = dds_DynamicTypeBuilder_build(copy);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(snippet_of(again), snippet_of(t));
  }
}

// Members made from a description are numbered after those the builder
// already holds: a base's members or a union's discriminator.
TEST_F(BuilderTable, IndexesOfMembersMadeFromADescription) {
  // The second row shows the numbering: the base brings "x" and "y" at 0 and 1, so the first
  // member written for D, "p", gets index 2 and "q" gets 3.
  struct Row {
    const char *text;
    std::vector<std::string> names;  // by index
  } rows[] = {
      {"!a{(type=S,member=3)i(name=a)s(name=b)d(name=c)", {"a", "b", "c"}},
      {"!a{(type=D,member=2,inherit){(type=B,member=2)i(name=x)i(name=y)i(name=p)i(name=q)", {"x", "y", "p", "q"}},
      {"!au(type=U,member=2,discriminator_type=i)i(name=a,discriminator_value=1)d(name=b,discriminator_value=2)",
       {"discriminator", "a", "b"}},
      {"!ai()", {}},
      {"!a'(maximum=8)", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    cdr_meta *meta = nullptr;
    ASSERT_GT(cdr_parse(&meta, row.text), 0);
    dds_DynamicTypeBuilder *b = DynamicTypeBuilder_create_from_meta(meta);
    ASSERT_NE(b, nullptr);
    // An empty name list stands for a type without members, whose builder has a null member list
    // and not an empty one.
    if (row.names.empty()) {
      EXPECT_EQ(b->members, nullptr);
    } else {
      ASSERT_NE(b->members, nullptr);
      ASSERT_EQ(b->members->slots.size(), row.names.size());
      for (size_t i = 0; i < row.names.size(); ++i) {
        EXPECT_EQ(b->members->slots[i]->descriptor->name, row.names[i]);
        EXPECT_EQ(b->members->slots[i]->descriptor->index, i);
      }
    }
    dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
    DynamicTypeBuilder_delete(b);
    ASSERT_NE(t, nullptr);
    // Both texts pass through the same parser and writer first, so the comparison is between
    // normal forms and not between spellings.
    EXPECT_EQ(normalised(t->metastring), normalised(row.text));
    cdr_free_meta(meta);
  }
}

// Members held by pointer are written by their type's name, as the library's
// writer does, and linked to their type's description.
TEST_F(BuilderTable, MembersHeldByPointerAreWrittenByName) {
  cdr_meta *e = nullptr, *p = nullptr, *o = nullptr;
  ASSERT_GT(cdr_parse(&e, "!ae(type=E,member=2,bit_bound=16)z(name=R,value=0)z(name=G,value=5)"), 0);
  ASSERT_GT(cdr_parse(&p, "!a{(type=P,member=1)d(name=v)"), 0);
  // The text names E and P without defining them. The description is therefore only created here,
  // then given both types, and initialised after that.
  ASSERT_GT(cdr_create(&o, "!a{(type=O,member=3)e(type=E,name=c,optional){(type=P,name=p,external)i(name=n)"), 0);
  cdr_register_type(o, e);
  cdr_register_type(o, p);
  ASSERT_EQ(cdr_init(o), 0);
  dds_DynamicTypeBuilder *b = DynamicTypeBuilder_create_from_meta(o);
  ASSERT_NE(b, nullptr);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  DynamicTypeBuilder_delete(b);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(snippet_of(t),
            "{(type=O,member=3)e(type=E,name=c,id=0,try_construct=discard,optional){(type=P,name=p,id=1,try_"
            "construct=discard,external)i(name=n,id=2,try_construct=discard)");
  char *expected = cdr_to_string(o);
  char *got = cdr_to_string(t->metadata);
  EXPECT_STREQ(got, expected);
  std::free(expected);
  std::free(got);
  // Record 0 is O itself, so the members "c" and "p" are records 1 and 2. The counts that follow
  // tell them apart: E has two literals and P has one member.
  ASSERT_NE(t->metadata[1].linked_type, nullptr);
  EXPECT_EQ(t->metadata[1].linked_type->member_count, 2u);
  ASSERT_NE(t->metadata[2].linked_type, nullptr);
  EXPECT_EQ(t->metadata[2].linked_type->member_count, 1u);
  // A copy links to its own members' types, so it outlives the original
  // (a copy that kept the original's links read freed records).
  dds_DynamicType *copy = DynamicType_clone(t);
  ASSERT_NE(copy, nullptr);
  // Member slots have no record for the struct itself, so "p" is slot 1 here and record 2 in the
  // metadata.
  const dds_DynamicType *held = copy->members->slots[1]->descriptor->type;
  EXPECT_EQ(copy->metadata[2].linked_type, held->metadata);
  // The original goes before the copy's metadata is read again, so a link still pointing into it
  // would be followed by the rebuild below.
  ASSERT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, t), dds_RETCODE_OK);
  dds_DynamicTypeBuilder *again = DynamicTypeBuilder_create_from_meta(copy->metadata);
  ASSERT_NE(again, nullptr);
  dds_DynamicType *rebuilt = dds_DynamicTypeBuilder_build(again);
  DynamicTypeBuilder_delete(again);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(snippet_of(rebuilt), snippet_of(copy));
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, rebuilt), dds_RETCODE_OK);
  // The clone was never registered with the factory, unlike rebuilt, so it is not deleted through
  // it.
  DynamicType_delete(copy);
  cdr_free_meta(o);
  cdr_free_meta(p);
  cdr_free_meta(e);
}

}  // namespace
}  // namespace korvo::dyntype::test
