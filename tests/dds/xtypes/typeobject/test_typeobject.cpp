// Type objects built from descriptions: golden bytes and hash of a fixed
// struct, minimal vs complete hashes, union labels, and assignability.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <korvodds/cdr_sequence.h>
#include <korvodds/md5.h>

#include "sample_view.h"
#include "xtypes_test_util.h"

namespace korvo::xtypes::test {
namespace {

using namespace korvo::xtypes_detail;

std::vector<uint8_t> serialized(const void *object) {
  uint32_t size = 0;
  uint8_t *bytes = TypeObject_serialize(object, &size);
  EXPECT_NE(bytes, nullptr);
  std::vector<uint8_t> out(bytes, bytes + (bytes != nullptr ? size : 0));
  std::free(bytes);
  return out;
}

std::vector<uint8_t> hash_of(const char *text, uint8_t ek) {
  Meta m = parse(text);
  Id id(TypeIdentifier_create_from_cdr_meta(m.get(), ek));
  EXPECT_TRUE(id) << text;
  if (!id) return {};
  const uint8_t *h = bytes(branch(root(type_identifier_meta(), id.get()), "equivalence_hash"));
  return std::vector<uint8_t>(h, h + kEquivalenceHashSize);
}

const char kPoint[] = "!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=y)";

TEST(TypeObject, GoldenCompleteStruct) {
  Meta m = parse(kPoint);
  Object object(TypeObject_create_from_cdr_meta(m.get(), EK_COMPLETE));
  ASSERT_TRUE(object);
  const std::vector<uint8_t> bytes = serialized(object.get());
  // XCDR1, little-endian. Appendable and final structs have no headers in
  // XCDR1; an absent optional member is a parameter header of length 0; an
  // identifier of a primitive kind selects the union's default branch, the
  // empty mutable ExtendedTypeDefn, written as its list-end sentinel.
  const std::vector<uint8_t> golden = {
      0x00, 0x01, 0x00, 0x00,              // encapsulation: CDR_LE
      0xf2,                                // EK_COMPLETE
      0x51,                                // TK_STRUCTURE
      0x01, 0x00,                          // struct_flags: IS_FINAL
      0x00, 0x00, 0x00, 0x00,              // base_type: TK_NONE, 3 padding
      0x02, 0x7f, 0x00, 0x00,              //   extended_defn: sentinel
      0x00, 0x00, 0x00, 0x00,              // detail.ann_builtin: absent (id 0)
      0x01, 0x00, 0x00, 0x00,              // detail.ann_custom: absent (id 1)
      0x06, 0x00, 0x00, 0x00,              // type_name: length 6
      0x50, 0x6f, 0x69, 0x6e, 0x74, 0x00,  //   "Point"
      0x00, 0x00,                          //   padding
      0x02, 0x00, 0x00, 0x00,              // member_seq: 2 members
      0x00, 0x00, 0x00, 0x00,              // [0] member_id 0
      0x01, 0x00,                          //     member_flags: TRY_CONSTRUCT1
      0x04, 0x00,                          //     TK_INT32, 1 padding
      0x02, 0x7f, 0x00, 0x00,              //     extended_defn: sentinel
      0x02, 0x00, 0x00, 0x00,              //     name: length 2
      0x78, 0x00, 0x00, 0x00,              //       "x", 2 padding
      0x01, 0x00, 0x00, 0x00,              //     ann_builtin: absent (id 1)
      0x02, 0x00, 0x00, 0x00,              //     ann_custom: absent (id 2)
      0x01, 0x00, 0x00, 0x00,              // [1] member_id 1
      0x01, 0x00,                          //     member_flags: TRY_CONSTRUCT1
      0x0a, 0x00,                          //     TK_FLOAT64, 1 padding
      0x02, 0x7f, 0x00, 0x00,              //     extended_defn: sentinel
      0x02, 0x00, 0x00, 0x00,              //     name: length 2
      0x79, 0x00, 0x00, 0x00,              //       "y", 2 padding
      0x01, 0x00, 0x00, 0x00,              //     ann_builtin: absent (id 1)
      0x02, 0x00, 0x00, 0x00,              //     ann_custom: absent (id 2)
  };
  EXPECT_EQ(bytes, golden);
  uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, golden.data(), golden.size());
  crypto_md5_final(digest, &md5);
  // The equivalence hash: the first 14 bytes of the MD5 of those bytes.
  const std::vector<uint8_t> hash = {0x04, 0xa6, 0xdf, 0xb5, 0xd6, 0x83, 0x1c,
                                     0xc8, 0xee, 0x43, 0x10, 0xe1, 0xe4, 0x0a};
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + kEquivalenceHashSize), hash);
  EXPECT_EQ(hash_of(kPoint, EK_COMPLETE), hash);
  // A second build from a second parse is byte-identical.
  Meta again = parse(kPoint);
  Object second(TypeObject_create_from_cdr_meta(again.get(), EK_COMPLETE));
  EXPECT_EQ(serialized(second.get()), bytes);
}

TEST(TypeObject, TypeNameChangesOnlyTheCompleteHash) {
  const char other[] = "!a{(type=Place,member=2,extensibility=final)i(name=x)d(name=y)";
  EXPECT_EQ(hash_of(kPoint, EK_MINIMAL), hash_of(other, EK_MINIMAL));
  EXPECT_NE(hash_of(kPoint, EK_COMPLETE), hash_of(other, EK_COMPLETE));
  const char renamed[] = "!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=z)";
  EXPECT_NE(hash_of(kPoint, EK_MINIMAL), hash_of(renamed, EK_MINIMAL));
  EXPECT_NE(hash_of(kPoint, EK_COMPLETE), hash_of(renamed, EK_COMPLETE));
}

TEST(TypeObject, UnionLabelKeepsItsLow32Bits) {
  Meta m = parse(
      "!au(type=U,member=2,discriminator_type=l)i(name=a,discriminator_value=4294967297)d(name=b,discriminator_value="
      "2)");
  ASSERT_TRUE(m);
  for (uint8_t ek : {EK_COMPLETE, EK_MINIMAL}) {
    Object object(TypeObject_create_from_cdr_meta(m.get(), ek));
    ASSERT_TRUE(object);
    Node form = branch(root(type_object_meta(), object.get()), ek == EK_COMPLETE ? "complete" : "minimal");
    EXPECT_EQ(discriminator(form), TK_UNION);
    Node u = branch(form, "union_type");
    Node first = element(member(u, "member_seq"), 0);
    const cdr_sequence *labels = get_sequence(member(member(first, "common"), "label_seq"));
    ASSERT_EQ(cdr_sequence_length(labels), 1u);
    EXPECT_EQ(cdr_sequence_get_s32(labels, 0), 1);
    EXPECT_EQ(discriminator(member(member(member(u, "discriminator"), "common"), "type_id")), TK_INT64);
  }
}

// Values the tables of the two forms take from the records.
TEST(TypeObject, AliasEnumAndBitmaskValues) {
  for (uint8_t ek : {EK_COMPLETE, EK_MINIMAL}) {
    const char *form_name = ek == EK_COMPLETE ? "complete" : "minimal";
    {
      // An alias's related flags are the related record's type flags.
      Meta m = parse("!aa(type=A,member=1){(type=S,member=1,extensibility=appendable)i(name=v)");
      Object object(TypeObject_create_from_cdr_meta(m.get(), ek));
      ASSERT_TRUE(object);
      Node form = branch(root(type_object_meta(), object.get()), form_name);
      EXPECT_EQ(discriminator(form), TK_ALIAS);
      Node common = member(member(branch(form, "alias_type"), "body"), "common");
      EXPECT_EQ(get(member(common, "related_flags")), IS_APPENDABLE);
      EXPECT_EQ(discriminator(member(common, "related_type")), ek);
    }
    {
      // An enumerator above 0x7FFFFFFF keeps its low 32 bits.
      Meta m = parse("!ae(type=E,member=2,bit_bound=32)z(name=A,value=0)z(name=B,value=4294967294)");
      Object object(TypeObject_create_from_cdr_meta(m.get(), ek));
      ASSERT_TRUE(object);
      Node type = branch(branch(root(type_object_meta(), object.get()), form_name), "enumerated_type");
      EXPECT_EQ(get(member(member(member(type, "header"), "common"), "bit_bound")), 32u);
      Node literals = member(type, "literal_seq");
      ASSERT_EQ(length(literals), 2u);
      EXPECT_EQ(get(member(member(element(literals, 1), "common"), "value")), 0xFFFFFFFEu);
    }
    {
      Meta m = parse("!am(type=M,member=1,bit_bound=16)z(name=F,position=9)");
      Object object(TypeObject_create_from_cdr_meta(m.get(), ek));
      ASSERT_TRUE(object);
      Node type = branch(branch(root(type_object_meta(), object.get()), form_name), "bitmask_type");
      EXPECT_EQ(get(member(member(member(type, "header"), "common"), "bit_bound")), 16u);
      EXPECT_EQ(get(member(member(element(member(type, "flag_seq"), 0), "common"), "position")), 9u);
    }
    {
      // An unbounded sequence is bound 0xFFFFFFFF.
      Meta m = parse("!a<()i()");
      Object object(TypeObject_create_from_cdr_meta(m.get(), ek));
      ASSERT_TRUE(object);
      Node type = branch(branch(root(type_object_meta(), object.get()), form_name), "sequence_type");
      EXPECT_EQ(get(member(member(member(type, "header"), "common"), "bound")), 0xFFFFFFFFu);
    }
  }
}

TEST(TypeObject, RefusedKinds) {
  for (const char *text : {"!a'(maximum=3)", "!ai()"}) {
    Meta m = parse(text);
    EXPECT_EQ(TypeObject_create_from_cdr_meta(m.get(), EK_COMPLETE), nullptr) << text;
  }
  Meta m = parse(kPoint);
  EXPECT_EQ(TypeObject_create_from_cdr_meta(m.get(), EK_BOTH), nullptr);
}

// target, source, policy, expected
TEST(TypeObjectAssignable, Table) {
  struct Case {
    const char *target;
    const char *source;
    dds_TypeConsistencyEnforcementQosPolicy policy;
    bool expected;
    uint32_t bound_target = 0;  // record 0's bound where the text keeps none
    uint32_t bound_source = 0;
  };
  const Case cases[] = {
      {"!a<()i()", "!a<()i()", policy(), false, 10, 20},
      {"!a<()i()", "!a<()i()", policy(true), true, 10, 20},
      {"!a<()i()", "!a<()i()", policy(), true, 20, 10},
      {"!a<()i()", "!a<()l()", policy(), false, 20, 10},
      {"!a<()'(maximum=10)", "!a<()'(maximum=20)", policy(), false, 20, 10},
      {"!a<()'(maximum=10)", "!a<()'(maximum=20)", policy(false, true), true, 20, 10},
      {"!a[(dimension=2*3,member=1)i()", "!a[(dimension=3*2,member=1)i()", policy(), false},
      {"!a[(dimension=2*3,member=1)i()", "!a[(dimension=2*3,member=1)i()", policy(), true},
      {"!ae(type=E,member=1,bit_bound=32)z(name=A,value=0)", "!ae(type=F,member=1,bit_bound=16)z(name=A,value=0)",
       policy(), false},
      // Structs: paired by id, names must agree unless ignored.
      {"!a{(type=S,member=2)i(name=a)i(name=b)", "!a{(type=S,member=2)i(name=a)i(name=b)", policy(), true},
      {"!a{(type=S,member=2)i(name=a)i(name=b)", "!a{(type=S,member=2)i(name=b)i(name=a)", policy(), false},
      {"!a{(type=S,member=2)i(name=a)i(name=b)", "!a{(type=S,member=2)i(name=b)i(name=a)", policy(false, false, true),
       true},
      // Paired members: their types must be assignable, string bounds
      // included unless ignored.
      {"!a{(type=S,member=1)'(name=s,maximum=20)", "!a{(type=S,member=1)'(name=s,maximum=10)", policy(), false},
      {"!a{(type=S,member=1)'(name=s,maximum=20)", "!a{(type=S,member=1)'(name=s,maximum=10)", policy(false, true),
       true},
      {"!a{(type=S,member=1)'(name=s,maximum=20)", "!a{(type=S,member=1)i(name=s)", policy(false, true), false},
      // A shorter source: the key the target declares is missing there.
      {"!a{(type=S,member=2)i(name=a)i(name=k,key)", "!a{(type=S,member=1)i(name=a)", policy(), false},
      {"!a{(type=S,member=1)i(name=a)", "!a{(type=S,member=2)i(name=a)i(name=k,key)", policy(), false},
      {"!a{(type=S,member=2)i(name=a)i(name=b)", "!a{(type=S,member=1)i(name=a)", policy(), true},
      // Key strings: the target's bound must hold the source's.
      {"!a{(type=S,member=1)'(name=k,key,maximum=20)", "!a{(type=S,member=1)'(name=k,key,maximum=10)", policy(), true},
      {"!a{(type=S,member=1)'(name=k,key,maximum=10)", "!a{(type=S,member=1)'(name=k,key,maximum=20)", policy(), false},
      {"!a{(type=S,member=1,extensibility=appendable)i(name=a)", "!a{(type=S,member=1)i(name=a)", policy(), false},
      // Unions: final ones need the same labels.
      {"!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1)",
       "!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1)", policy(), true},
      {"!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1)",
       "!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=2)", policy(), false},
      {"!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1)",
       "!au(type=U,member=1,discriminator_type=i)l(name=a,discriminator_value=1)", policy(), false},
  };
  for (const Case &c : cases) {
    Meta mt = parse(c.target, c.bound_target);
    Meta ms = parse(c.source, c.bound_source);
    ASSERT_TRUE(mt && ms);
    for (uint8_t ek : {EK_COMPLETE, EK_MINIMAL}) {
      Object t(TypeObject_create_from_cdr_meta(mt.get(), ek));
      Object s(TypeObject_create_from_cdr_meta(ms.get(), ek));
      ASSERT_TRUE(t && s) << c.target << " / " << c.source;
      EXPECT_EQ(TypeObject_is_assignable(c.policy, t.get(), s.get()), c.expected)
          << c.target << " / " << c.source << " ek " << int{ek};
    }
  }
}

TEST(TypeObjectAssignable, EquivalenceKinds) {
  Meta m = parse(kPoint);
  Object complete(TypeObject_create_from_cdr_meta(m.get(), EK_COMPLETE));
  Object minimal(TypeObject_create_from_cdr_meta(m.get(), EK_MINIMAL));
  ASSERT_TRUE(complete && minimal);
  EXPECT_TRUE(TypeObject_is_assignable(policy(), complete.get(), complete.get()));
  EXPECT_FALSE(TypeObject_is_assignable(policy(), complete.get(), minimal.get()));
  EXPECT_FALSE(TypeObject_is_assignable(policy(), minimal.get(), complete.get()));
  // Two type objects of equivalence kind EK_BOTH: equal kinds, but none that
  // a type object can have.
  Object a(cdr_alloc(type_object_meta()));
  Object b(cdr_alloc(type_object_meta()));
  ASSERT_TRUE(a && b);
  select(root(type_object_meta(), a.get()), EK_BOTH, "");
  select(root(type_object_meta(), b.get()), EK_BOTH, "");
  EXPECT_FALSE(TypeObject_is_assignable(policy(), a.get(), b.get()));
}

}  // namespace
}  // namespace korvo::xtypes::test
