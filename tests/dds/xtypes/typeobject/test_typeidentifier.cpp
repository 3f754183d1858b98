// Type kinds, flag derivation, identifiers built from descriptions (the bound
// table) and identifier assignability.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvodds/cdr_sequence.h>

#include "sample_view.h"
#include "xtypes_test_util.h"

namespace korvo::xtypes::test {
namespace {

using namespace korvo::xtypes_detail;

// Pairs a raw identifier with its type description so that the sample helpers can walk it by
// member and branch name. The tests keep the owning Id alive for as long as they use the Node.
Node id_node(void *id) {
  return root(type_identifier_meta(), id);
}

TEST(TypeKind, TableAndCodes) {
  EXPECT_EQ(TypeIdentifier_type_kind_to_cdr_type(TK_BYTE), 'B');
  // The mapping does not round-trip: TK_BYTE gives 'B', but 'B' gives TK_UINT8.
  EXPECT_EQ(TypeIdentifier_cdr_type_to_type_kind('B'), TK_UINT8);
  // Kinds without a description letter give 0, so a caller has to check for 0 before using the
  // result as a type code.
  for (uint8_t k : {TK_FLOAT128, TK_MAP, TK_BITSET, TK_ANNOTATION})
    EXPECT_EQ(TypeIdentifier_type_kind_to_cdr_type(k), 0);
  EXPECT_EQ(TypeIdentifier_cdr_type_to_type_kind('{'), TK_STRUCTURE);
  EXPECT_EQ(TypeIdentifier_cdr_type_to_type_kind('\''), TK_STRING8);
  EXPECT_EQ(TypeIdentifier_cdr_type_to_type_kind('Q'), TK_NONE);
  EXPECT_TRUE(TypeKind_is_primitive(TK_FLOAT128));
  // TK_FLOAT128 is primitive yet has size 0, so a size of 0 does not prove that a kind is not
  // primitive.
  EXPECT_EQ(TypeKind_get_primitive_size(TK_FLOAT128), 0u);
  EXPECT_EQ(TypeKind_get_primitive_size(TK_CHAR16), 2u);
  EXPECT_EQ(TypeKind_get_primitive_size(TK_INT64), 8u);
  EXPECT_FALSE(TypeKind_is_primitive(0x0E));
  EXPECT_FALSE(TypeKind_is_primitive(TK_STRING8));
  EXPECT_EQ(TypeKind_get_primitive_size(TK_STRUCTURE), 0u);
}

TEST(TypeIdentifierFlags, MemberAndTypeFlags) {
  cdr_meta r{};
  // CDR_FLAG_NON_SERIALIZED has no counterpart in the expected result: it must be dropped, not
  // leak into the member flags. The full try-construct mask comes out as the two low bits, 0x03.
  r.flags = CDR_FLAG_TRY_CONSTRUCT_MASK | CDR_FLAG_EXTERNAL | CDR_FLAG_NON_SERIALIZED | CDR_FLAG_DEFAULT_LABEL;
  // Key membership is a field of its own in the record, so IS_KEY must be derived from it and not
  // from the flags word.
  r.key = 1;
  EXPECT_EQ(TypeIdentifier_get_member_flags(&r), 0x03 | IS_EXTERNAL | IS_KEY | IS_DEFAULT);
  struct Case {
    uint32_t extensibility;
    uint8_t nested, autoid;
    uint16_t flags;
  };
  // Extensibility 0 and 1 both give IS_FINAL, 2 gives IS_APPENDABLE and 3 gives IS_MUTABLE. The
  // value 4 is out of range and yields 0 as a whole: the nested and autoid bits set in that row
  // are dropped too.
  for (const Case &c : std::vector<Case>{{0, 0, 0, IS_FINAL},
                                         {1, 1, 0, IS_FINAL | IS_NESTED},
                                         {2, 0, 1, IS_APPENDABLE | IS_AUTOID_HASH},
                                         {3, 1, 1, IS_MUTABLE | IS_NESTED | IS_AUTOID_HASH},
                                         {4, 1, 1, 0}}) {
    cdr_meta t{};
    t.extensibility = c.extensibility;
    t.nested = c.nested;
    t.autoid_hash = c.autoid;
    EXPECT_EQ(TypeIdentifier_get_type_flags(&t), c.flags) << c.extensibility;
  }
}

// The bound of a string, wide string or sequence picks SMALL or LARGE.
TEST(TypeIdentifierInit, BoundTable) {
  struct Case {
    const char *text;
    uint32_t maximum;  // the record's bound; 0 unbounded
    uint8_t discriminator;
    const char *branch;
    uint32_t bound;
  };
  // A SMALL bound is a single byte, so 255 is the last value that fits and 256 moves to LARGE.
  // Unbounded, 0 in the record, is LARGE with bound 0xFFFFFFFF. Narrow and wide strings share the
  // branch names string_sdefn and string_ldefn, so only the discriminator tells them apart.
  const Case cases[] = {
      {"!a'()", 255, TI_STRING8_SMALL, "string_sdefn", 255},
      {"!a'()", 256, TI_STRING8_LARGE, "string_ldefn", 256},
      {"!a'()", 0, TI_STRING8_LARGE, "string_ldefn", 0xFFFFFFFF},
      {"!aW()", 255, TI_STRING16_SMALL, "string_sdefn", 255},
      {"!aW()", 256, TI_STRING16_LARGE, "string_ldefn", 256},
      {"!aW()", 0, TI_STRING16_LARGE, "string_ldefn", 0xFFFFFFFF},
      {"!a<()i()", 255, TI_PLAIN_SEQUENCE_SMALL, "seq_sdefn", 255},
      {"!a<()i()", 256, TI_PLAIN_SEQUENCE_LARGE, "seq_ldefn", 256},
      {"!a<()i()", 0, TI_PLAIN_SEQUENCE_LARGE, "seq_ldefn", 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    // parse takes a bound of 0 as "leave the record alone", so the unbounded rows need the
    // separate write below to get a real 0 into record 0.
    Meta m = parse(c.text, c.maximum);
    if (c.maximum == 0) m->maximum = 0;  // unbounded written as 0 too
    ASSERT_TRUE(m);
    Id id(TypeIdentifier_create_from_cdr_meta(m.get(), EK_COMPLETE));
    ASSERT_TRUE(id) << c.text;
    Node n = id_node(id.get());
    EXPECT_EQ(discriminator(n), c.discriminator) << c.text;
    EXPECT_EQ(get(member(branch(n, c.branch), "bound")), c.bound) << c.text;
  }
}

TEST(TypeIdentifierInit, SequenceHeaderAndElement) {
  // A bound of 10 fits the one-byte form, which is why the seq_sdefn branch is read below.
  Meta m = parse("!a<()i()", 10);
  ASSERT_TRUE(m);
  // The header's element flags are the sequence record's own member flags.
  m->flags = CDR_FLAG_OPTIONAL;
  Id id(TypeIdentifier_create_from_cdr_meta(m.get(), EK_MINIMAL));
  ASSERT_TRUE(id);
  Node defn = branch(id_node(id.get()), "seq_sdefn");
  // The header carries the equivalence kind that was asked for, even though the element is a plain
  // int32.
  EXPECT_EQ(get(member(member(defn, "header"), "equiv_kind")), EK_MINIMAL);
  EXPECT_EQ(get(member(member(defn, "header"), "element_flags")), IS_OPTIONAL);
  Node element = member(defn, "element_identifier", false);
  ASSERT_TRUE(element);
  // The element is an identifier in its own right, so its address is viewed again through the
  // identifier description.
  EXPECT_EQ(discriminator(Node{type_identifier_meta(), element.at}), TK_INT32);
}

TEST(TypeIdentifierInit, ArrayDimensions) {
  struct Case {
    const char *text;
    uint8_t discriminator;
    const char *branch;
    std::vector<uint32_t> bounds;
  };
  // One dimension above 255 makes the whole array LARGE: in 3*300 the 3 is stored as a 32-bit
  // bound as well. With 3*4 both fit in a byte and the array stays SMALL.
  const Case cases[] = {
      {"!a[(dimension=3*300,member=1)i()", TI_PLAIN_ARRAY_LARGE, "array_ldefn", {3, 300}},
      {"!a[(dimension=3*4,member=1)i()", TI_PLAIN_ARRAY_SMALL, "array_sdefn", {3, 4}},
  };
  for (const Case &c : cases) {
    Meta m = parse(c.text);
    ASSERT_TRUE(m);
    Id id(TypeIdentifier_create_from_cdr_meta(m.get(), EK_COMPLETE));
    ASSERT_TRUE(id) << c.text;
    Node n = id_node(id.get());
    EXPECT_EQ(discriminator(n), c.discriminator) << c.text;
    const cdr_sequence *seq = get_sequence(member(branch(n, c.branch), "array_bound_seq"));
    ASSERT_NE(seq, nullptr);
    // Dimensions are kept one by one and in order: 3*300 gives two bounds, not a single 900.
    ASSERT_EQ(cdr_sequence_length(seq), c.bounds.size());
    for (uint32_t i = 0; i < c.bounds.size(); ++i) {
      // The bound sequence holds bytes in the SMALL form and 32-bit values in the LARGE form, so
      // the accessor has to follow the discriminator.
      const uint32_t got =
          c.discriminator == TI_PLAIN_ARRAY_SMALL ? cdr_sequence_get_u8(seq, i) : cdr_sequence_get_u32(seq, i);
      EXPECT_EQ(got, c.bounds[i]) << c.text << " #" << i;
    }
  }
}

TEST(TypeIdentifierInit, FailureLeavesTheIdentifierEmpty) {
  // A sequence record without its element record.
  cdr_meta seq{};
  seq.kind = CDR_KIND_SEQUENCE;
  seq.maximum = 10;
  // All zeros is both the starting state and the state expected after a failure, so one comparison
  // shows whether a failed init left anything behind.
  std::vector<uint8_t> storage(type_identifier_meta()->size, 0);
  EXPECT_FALSE(TypeIdentifier_init(storage.data(), &seq, EK_COMPLETE));
  EXPECT_EQ(std::vector<uint8_t>(storage.size(), 0), storage);
  // A sequence of such a sequence fails after its own discriminator and
  // element identifier were made: both are undone (the sanitizers see a leak).
  cdr_meta nested[2] = {};
  // Records lie flat, parent first. The outer sequence announces one member and a subtree of two
  // records, itself and nested[1], which is the broken sequence from above.
  nested[0].kind = CDR_KIND_SEQUENCE;
  nested[0].member_count = 1;
  nested[0].subtree_count = 2;
  nested[1] = seq;
  EXPECT_FALSE(TypeIdentifier_init(storage.data(), nested, EK_COMPLETE));
  EXPECT_EQ(std::vector<uint8_t>(storage.size(), 0), storage);
  // The create function reports the same failure as a null pointer. A null description and a null
  // destination are refused as well.
  EXPECT_EQ(TypeIdentifier_create_from_cdr_meta(&seq, EK_COMPLETE), nullptr);
  EXPECT_EQ(TypeIdentifier_create_from_cdr_meta(nullptr, EK_COMPLETE), nullptr);
  EXPECT_FALSE(TypeIdentifier_init(nullptr, &seq, EK_COMPLETE));
  cdr_meta odd{};
  // A kind letter that maps to TK_NONE, as the TypeKind test shows, cannot be given an identifier.
  odd.kind = 'Q';
  EXPECT_FALSE(TypeIdentifier_init(storage.data(), &odd, EK_COMPLETE));
}

// Assignability of identifiers built from two descriptions.
TEST(TypeIdentifierAssignable, Table) {
  struct Case {
    const char *a;
    const char *b;
    dds_TypeConsistencyEnforcementQosPolicy policy;
    bool expected;
    uint32_t bound_a = 0;  // record 0's bound where the text keeps none
    uint32_t bound_b = 0;
  };
  // Different bounds are refused unless the matching policy flag is set: the first for sequences,
  // the second for narrow and wide strings, including strings used as sequence elements. No flag
  // bridges SMALL and LARGE, so 10 against 300 fails even with string bounds ignored. A differing
  // element type fails too, and arrays 2*3 and 3*2 differ although both hold six elements. Structs
  // match only when their descriptions give the same identifier, so renaming x to y is enough to
  // refuse.
  const Case cases[] = {
      {"!a'(maximum=10)", "!a'(maximum=20)", policy(), false},
      {"!a'(maximum=10)", "!a'(maximum=20)", policy(false, true), true},
      {"!a'(maximum=10)", "!a'(maximum=10)", policy(), true},
      {"!a'(maximum=300)", "!a'(maximum=400)", policy(), false},
      {"!a'(maximum=300)", "!a'(maximum=400)", policy(false, true), true},
      {"!a'(maximum=10)", "!a'(maximum=300)", policy(false, true), false},  // SMALL vs LARGE
      {"!a<()i()", "!a<()i()", policy(), false, 10, 20},
      {"!a<()i()", "!a<()i()", policy(true), true, 10, 20},
      {"!a<()i()", "!a<()i()", policy(), true, 10, 10},
      {"!a<()i()", "!a<()i()", policy(), false, 300, 400},
      {"!a<()i()", "!a<()i()", policy(true), true, 300, 400},
      {"!a<()i()", "!a<()l()", policy(true), false, 10, 10},
      {"!a<()'(maximum=10)", "!a<()'(maximum=20)", policy(), false},
      {"!a<()'(maximum=10)", "!a<()'(maximum=20)", policy(false, true), true},
      {"!aW()", "!aW()", policy(), false, 10, 20},
      {"!aW()", "!aW()", policy(false, true), true, 10, 20},
      {"!a[(dimension=2*3,member=1)i()", "!a[(dimension=3*2,member=1)i()", policy(), false},
      {"!a[(dimension=2*3,member=1)i()", "!a[(dimension=2*3,member=1)i()", policy(), true},
      {"!a{(type=P,member=1)i(name=x)", "!a{(type=P,member=1)i(name=x)", policy(), true},
      {"!a{(type=P,member=1)i(name=x)", "!a{(type=P,member=1)i(name=y)", policy(), false},
      {"!ai()", "!al()", policy(), false},
      {"!ai()", "!ai()", policy(), true},
  };
  for (const Case &c : cases) {
    // A bound of 0 keeps the maximum the text gave, so the narrow string rows use their own
    // maximum and only the other rows override it.
    Meta ma = parse(c.a, c.bound_a);
    Meta mb = parse(c.b, c.bound_b);
    ASSERT_TRUE(ma && mb);
    Id a(TypeIdentifier_create_from_cdr_meta(ma.get(), EK_COMPLETE));
    Id b(TypeIdentifier_create_from_cdr_meta(mb.get(), EK_COMPLETE));
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(TypeIdentifier_is_assignable(c.policy, a.get(), b.get()), c.expected) << c.a << " / " << c.b;
    // The same result is expected with the sides swapped, so each row has to be symmetric. For
    // identifiers, bounds 10 and 20 clash in both directions; neither side counts as the wider
    // target.
    EXPECT_EQ(TypeIdentifier_is_assignable(c.policy, b.get(), a.get()), c.expected) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace korvo::xtypes::test
