// Helpers of the code generators: dependencies of a definition, scoped names
// and namespaces, C and IDL spellings, dimensions and version-4 identifiers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "idl_gen_helpers.h"
#include "test_meta_util.h"

using namespace korvo::idl::test;

namespace {

using Names = std::vector<std::string>;

// Checks the code generators' helpers on small IDL texts parsed into trees. Tests look up a node
// by its scoped name, pass it to a helper and compare the resulting names or spelling with
// literals. Import lists are compared in order, so both the set of dependencies and their sequence
// are fixed. Lists and strings handed out by the helpers are released here, while the nodes in a
// list stay with the tree.
Names names_of(pn_linkedlist *list) {
  Names out;
  for (idl_node *n : items<idl_node>(list)) out.push_back(str(n->scoped_name));
  return out;
}

// Passing no list makes the helper create one, which is destroyed here once the names are copied
// out. The nodes it held remain usable, so a test can ask the same tree again.
Names imports(const Tree &tree, const char *name, bool recursive) {
  pn_linkedlist *list = node_get_imports(node_of(tree, name), nullptr, recursive);
  Names out = names_of(list);
  pn_linkedlist_destroy(list);
  return out;
}

TEST(GenHelpers, Imports) {
  Tree tree = parse_text(
      "struct A { long a; }; struct Y { long y; }; struct X { Y y; }; struct D { long d; }; struct "
      "E { long e; };"
      "struct B : A { X x; sequence<sequence<D> > ds; @external E e; X again; long n; };"
      "enum K { K1, K2 }; typedef sequence<X, 4> XSeq;"
      "union U switch (K) { case K1: XSeq xs; case K2: @optional E e; };"
      "module M { const long K = 3; }; const long N = M::K + 1;"
      "interface I { D op(in Y y, out A a); attribute E e; };");
  ASSERT_NE(tree, nullptr);
  // The base comes first, then members in order. D is found through two levels of sequence, the
  // external E is left out, the second X is not repeated and basic types add nothing.
  EXPECT_EQ(imports(tree, "::B", false), (Names{"::A", "::X", "::D"}));
  // Recursive: each new dependency followed by its own; external members count.
  EXPECT_EQ(imports(tree, "::B", true), (Names{"::A", "::X", "::Y", "::D", "::E"}));
  // Unions follow optional cases too: only struct members are held by pointer.
  EXPECT_EQ(imports(tree, "::U", false), (Names{"::K", "::XSeq", "::E"}));
  // The discriminator type K comes first. XSeq is followed by what it leads to, X and then Y,
  // before the next case adds E.
  EXPECT_EQ(imports(tree, "::U", true), (Names{"::K", "::XSeq", "::X", "::Y", "::E"}));
  // A constant depends on the constants its expression names.
  EXPECT_EQ(imports(tree, "::N", false), (Names{"::M::K"}));
  // An operation gives its return type, then its parameters in order; the attribute type follows.
  EXPECT_EQ(imports(tree, "::I", false), (Names{"::D", "::Y", "::A", "::E"}));
  EXPECT_EQ(imports(tree, "::A", true), Names{});

  // A given list is extended, without repeating what it holds.
  pn_linkedlist *list = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  // X is in the list beforehand, so asking for B adds only A and D behind it, where a fresh list
  // would read A, X, D.
  list->add_last(list, node_of(tree, "::X"));
  EXPECT_EQ(node_get_imports(node_of(tree, "::B"), list, false), list);
  EXPECT_EQ(names_of(list), (Names{"::X", "::A", "::D"}));
  // One type reference at a time; an external member adds nothing.
  const idl_node *e = node_of(tree, "::B::e");
  // The node passed along is what tells that the reference is external. The same type without a
  // node, as further down, counts as an ordinary dependency and E is added.
  node_get_imports_iter(e, list, &e->u.member.type, false);
  EXPECT_EQ(names_of(list), (Names{"::X", "::A", "::D"}));
  node_get_imports_iter(nullptr, list, &e->u.member.type, false);
  EXPECT_EQ(names_of(list), (Names{"::X", "::A", "::D", "::E"}));
  pn_linkedlist_destroy(list);
}

TEST(GenHelpers, ImportsOfSelfReferringTypesEnd) {
  Tree tree = parse_text(
      "struct Node; typedef sequence<Node> NodeSeq;"
      "struct Node { NodeSeq kids; sequence<Node> more; };"
      "struct Ring1; struct Ring2 { sequence<Ring1> r; }; struct Ring1 { Ring2 r; };");
  ASSERT_NE(tree, nullptr);
  // The starting node is never listed among its own imports, even though both members lead back to
  // it. The walk has to stop there instead of following the cycle again.
  EXPECT_EQ(imports(tree, "::Node", true), Names{"::NodeSeq"});
  EXPECT_EQ(imports(tree, "::NodeSeq", true), Names{"::Node"});
  EXPECT_EQ(imports(tree, "::Ring1", true), Names{"::Ring2"});
  EXPECT_EQ(imports(tree, "::Ring2", false), Names{"::Ring1"});
}

TEST(GenHelpers, ImportsOfLongChainsEnd) {
  std::string idl = "struct T0 { long x; };";
  // Each typedef names the one before it, which makes a chain of 3000 links from T3000 down to T0.
  for (int i = 1; i <= 3000; ++i) idl += "typedef T" + std::to_string(i - 1) + " T" + std::to_string(i) + ";";
  Tree tree = parse_text(idl);
  ASSERT_NE(tree, nullptr);
  Names all = imports(tree, "::T3000", true);
  // The start is left out, so T2999 down to T0 gives 3000 names, nearest first.
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.front(), "::T2999");
  EXPECT_EQ(all.back(), "::T0");
}

TEST(GenHelpers, NamesAndNamespaces) {
  Tree tree = parse_text("module M { module N { struct A { long x; }; }; }; struct B { long y; };");
  ASSERT_NE(tree, nullptr);
  const idl_node *a = node_of(tree, "::M::N::A");
  const idl_node *b = node_of(tree, "::B");
  // Takes over the returned string and frees it, so each call below passes a fresh result. The
  // capacity must be at least 128 even when the text is empty.
  const auto check = [](idl_string s, const std::string &expected) {
    EXPECT_EQ(str(s), expected);
    EXPECT_GE(s.capacity, 128u);
    idl_string_free(&s);
  };
  // The leading "::" of the scoped name is dropped and the given separator goes between the parts.
  check(node_fqn_to_string(a, "_"), "M_N_A");
  check(node_fqn_to_string(a, "::"), "M::N::A");
  check(node_fqn_to_string(a, "."), "M.N.A");
  check(node_fqn_to_string(b, "_"), "B");
  check(node_get_namespace(a, ".", false), "M.N");
  // The last argument decides whether the node's own name is included. A node at the top level
  // then gives "B" with it and an empty string without it.
  check(node_get_namespace(a, ".", true), "M.N.A");
  check(node_get_namespace(b, ".", false), "");
  check(node_get_namespace(b, ".", true), "B");
  // For a member the enclosing struct counts as part of the namespace.
  check(node_get_namespace(node_of(tree, "::M::N::A::x"), "::", false), "M::N::A");
}

struct SpellingRow {
  const char *member;  // declaration inside the struct
  const char *c;
  const char *idl;
  const char *dims;
};

TEST(GenHelpers, Spellings) {
  // Bounds do not show in any spelling: string<8> and sequence<short, 4> come out as string and
  // sequence<short>. Array dimensions are kept apart from the type and appear only in the last
  // column.
  const SpellingRow rows[] = {
      {"boolean v;", "dds_Boolean", "boolean", ""},
      {"char v;", "dds_Char", "char", ""},
      {"wchar v;", "dds_Wchar", "wchar", ""},
      {"octet v;", "dds_Octet", "octet", ""},
      {"uint8 v;", "dds_Octet", "octet", ""},
      {"int8 v;", "int8_t", "int8", ""},
      {"short v;", "dds_Short", "short", ""},
      {"unsigned short v;", "dds_UnsignedShort", "unsigned short", ""},
      {"long v;", "dds_Long", "long", ""},
      {"unsigned long v;", "dds_UnsignedLong", "unsigned long", ""},
      {"long long v;", "dds_LongLong", "int64", ""},
      {"unsigned long long v;", "dds_UnsignedLongLong", "uint64", ""},
      {"float v;", "dds_Float", "float", ""},
      {"double v;", "dds_Double", "double", ""},
      {"long double v;", "long double", "long double", ""},
      {"string<8> v;", "dds_String", "string", ""},
      {"wstring v;", "dds_Wstring", "wstring", ""},
      {"sequence<long> v;", "dds_LongSeq", "sequence<long>", ""},
      {"sequence<short, 4> v;", "dds_ShortSeq", "sequence<short>", ""},
      {"sequence<M::A> v;", "M_ASeq", "sequence<M::A>", ""},
      {"sequence<sequence<long> > v;", "dds_DataSeq", "sequence<sequence<long>>", ""},
      {"sequence<int8> v;", "dds_OctetSeq", "sequence<int8>", ""},
      {"sequence<string<3> > v;", "dds_StringSeq", "sequence<string>", ""},
      {"M::A v;", "M_A", "M::A", ""},
      {"M::E v[2][3];", "M_E", "M::E", "[2][3]"},
      {"M::T v[7];", "M_T", "M::T", "[7]"},
      {"M::U v;", "M_U", "M::U", ""},
      {"M::Bits v;", "M_Bits", "M::Bits", ""},
      {"M::BS v;", "M_BS", "M::BS", ""},
  };
  std::string idl =
      "module M { struct A { long x; }; enum E { E1 }; typedef long T; union U switch (long) { "
      "case 1: long x; };"
      " bitmask Bits { B0 }; bitset BS { bitfield<2> f; }; }; struct S {";
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Turns the first " v" into " v" plus the row index, so row 3 declares v3 and the members can
    // share one struct. A new row needs that " v" at its declarator and nowhere earlier.
    std::string member = rows[i].member;
    idl += " " + member.replace(member.find(" v"), 2, " v" + std::to_string(i));
  }
  Tree tree = parse_text(idl + " };");
  ASSERT_NE(tree, nullptr);
  // One buffer serves all calls and starts with old text, so a helper that appended instead of
  // replacing would fail on the first row. The helpers return a pointer to it, which is why each
  // result is compared before the next call.
  idl_string out = idl_string_strdup("stale", 5);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const idl_node *m = node_of(tree, "::S::v" + std::to_string(i));
    if (m == nullptr) continue;
    EXPECT_EQ(str(*typespec_to_c_string(&m->u.member.type, &out)), rows[i].c) << rows[i].member;
    EXPECT_EQ(str(*typespec_to_idl_type(&m->u.member.type, &out)), rows[i].idl) << rows[i].member;
    EXPECT_EQ(str(*dimensions_to_c_string(m, &out)), rows[i].dims) << rows[i].member;
  }
  const idl_typespec void_type{TYPESPEC_VOID, {}};
  EXPECT_EQ(str(*typespec_to_c_string(&void_type, &out)), "void");
  EXPECT_EQ(str(*typespec_to_idl_type(&void_type, &out)), "void");
  // A zeroed type reference gives an empty spelling, which must also wipe the "void" left by the
  // calls before.
  const idl_typespec no_type{};
  EXPECT_EQ(str(*typespec_to_c_string(&no_type, &out)), "");
  EXPECT_EQ(str(*typespec_to_idl_type(&no_type, &out)), "");
  // Nodes without dimensions of their own.
  EXPECT_EQ(str(*dimensions_to_c_string(node_of(tree, "::M::T"), &out)), "");
  EXPECT_EQ(str(*dimensions_to_c_string(node_of(tree, "::M::A"), &out)), "");
  idl_string_free(&out);
}

TEST(GenHelpers, Uuid4Text) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  // 32 hex digits, 4 hyphens and the terminator make 37 bytes; the returned count of 36 leaves out
  // the terminator.
  char text[37];
  EXPECT_EQ(uuid4_to_format(bytes, text, false), 36);
  EXPECT_STREQ(text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // The bytes run from A0 to AF, so both digits are covered and the upper-case flag shows in every
  // byte.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(uuid4_to_format(bytes, text, true), 36);
  EXPECT_STREQ(text, "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}

TEST(GenHelpers, Uuid4IsRandomVersion4) {
  std::set<std::string> seen;
  int ones[128] = {};
  constexpr int kDraws = 256;
  for (int n = 0; n < kDraws; ++n) {
    uint8_t id[16];
    uuid4_generate(id);
    EXPECT_EQ(id[6] >> 4, 4);       // version
    // The mask keeps the top two bits; binary 10 there reads as 0x80.
    EXPECT_EQ(id[8] & 0xC0, 0x80);  // variant 10
    char text[37];
    uuid4_to_format(id, text, false);
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
    // Counts how often each bit is set. Within a byte, bits are numbered from the lowest up, and
    // the exclusions below use the same numbering.
    for (int bit = 0; bit < 128; ++bit) ones[bit] += (id[bit / 8] >> (bit % 8)) & 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  // Every one of the 122 random bits takes both values across the draws
  // (a stuck bit would show at once; chance of a false alarm ~1e-74).
  for (int bit = 0; bit < 128; ++bit) {
    // The high half of byte 6 is bits 48 + 4 to 48 + 7, so 52 to 55. The top two bits of byte 8
    // are 64 + 6 and 64 + 7. These six are constant and would fail the check.
    const bool fixed = (bit >= 52 && bit < 56) || bit == 70 || bit == 71;  // version nibble, variant bits
    if (!fixed) {
      EXPECT_TRUE(ones[bit] > 0 && ones[bit] < kDraws) << bit;
    }
  }
}

}  // namespace
