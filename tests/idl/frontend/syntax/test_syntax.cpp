// The syntax tree: what valid IDL builds (nodes, names, types, constants,
// structures, unions, modules, typedefs), independence of trees and release
// under failing allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "alloc_failure.h"
#include "preprocessor.h"
#include "syntax_test_util.h"

using namespace korvo::idl::test;

namespace {

// The same nodes are reached in two ways, by scoped name through the registry and by walking the
// definition and member lists, and the pointers are compared. A node that was built twice, or
// linked in one place but not the other, fails here.
TEST(SyntaxTree, ModuleWithStructRegistersEveryNode) {
  Tree t = parse_text("module M { struct A { long x; @key string<8> s; sequence<double, 4> d; long arr[2][3]; }; };");
  ASSERT_NE(t, nullptr);
  idl_node *root = t.get();
  EXPECT_EQ(root->kind, NODE_ROOT);
  EXPECT_EQ(root->root, root);
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(root->u.root.text.data, nullptr);  // the preprocessed text is gone

  idl_node *m = lookup(root, "::M");
  idl_node *a = lookup(root, "::M::A");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(m->kind, NODE_MODULE);
  EXPECT_EQ(a->kind, NODE_STRUCT);
  EXPECT_EQ(a->parent, m);
  EXPECT_EQ(a->root, root);
  EXPECT_EQ(str(a->name), "A");
  // Comparing whole vectors checks size and identity together: the list holds that one node and no
  // extra entry.
  EXPECT_EQ(items(root->u.root.definitions), std::vector<void *>{m});
  EXPECT_EQ(items(m->u.module.definitions), std::vector<void *>{a});

  auto members = items<idl_node>(a->u.structure.members);
  // ASSERT rather than EXPECT, because the loop and the checks below index members[0] to
  // members[3].
  ASSERT_EQ(members.size(), 4u);
  const char *names[] = {"::M::A::x", "::M::A::s", "::M::A::d", "::M::A::arr"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(lookup(root, names[i]), members[i]);
    EXPECT_EQ(members[i]->kind, NODE_MEMBER);
    EXPECT_EQ(members[i]->parent, a);
  }
  EXPECT_EQ(members[0]->u.member.type.kind, TYPESPEC_LONG);
  EXPECT_TRUE(dims(members[0]->u.member.dimensions).empty());
  // With nothing after the declarator name the list is null. For arr, further down, items() reads
  // a null list as empty, so null and an empty list both pass there.
  EXPECT_EQ(members[0]->u.member.declarator_annotations, nullptr);

  EXPECT_EQ(members[1]->u.member.type.kind, TYPESPEC_STRING);
  EXPECT_EQ(members[1]->u.member.type.value.bound, 8);
  auto annos = items<annoappl>(members[1]->u.member.annotations);
  ASSERT_EQ(annos.size(), 1u);
  EXPECT_EQ(str(annos[0]->name), "key");
  EXPECT_EQ(annos[0]->params, nullptr);

  // The kind tells which part of type.value is meaningful, so a wrong kind must stop the test
  // before seq is followed as a pointer.
  ASSERT_EQ(members[2]->u.member.type.kind, TYPESPEC_SEQUENCE);
  idl_seqspec *seq = members[2]->u.member.type.value.seq;
  EXPECT_EQ(seq->bound, 4);
  EXPECT_EQ(seq->element.kind, TYPESPEC_DOUBLE);

  EXPECT_EQ(members[3]->u.member.type.kind, TYPESPEC_LONG);
  // Dimensions sit in the list as numbers cast to pointers, not as pointers to numbers, and dims()
  // casts them back. The order is that of the source: [2][3] gives 2, then 3.
  EXPECT_EQ(dims(members[3]->u.member.dimensions), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(items(members[3]->u.member.declarator_annotations).empty());
}

// One struct carries a member for each type spelling. The plain kinds and string bounds go through
// the table, while sequences, annotations and references are checked one by one after it.
TEST(SyntaxTree, TypeSpecifications) {
  Tree t = parse_text(
      "const long N = 8;\n"
      "struct S { long long a; int64 b; long double c; uint8 d; octet e; int16 f; unsigned long g;\n"
      "  uint64 h; boolean i; char j; wchar k; float l; string m; string<N> n; string<2*N> o;\n"
      "  wstring p; wstring<8> q; sequence<long> r; sequence<sequence<octet>, 2> s2;\n"
      "  sequence<long, N> t; long u[N]; sequence<@external S, 3> v; long w @min(0) [2]; };\n"
      "struct T { S s; ::S t; };");
  ASSERT_NE(t, nullptr);
  // A bound of -1 is a real result, that of an unbounded string, so "not looked at" needs another
  // value, -2. Different spellings may share a kind, as long long and int64 do, but uint8 and
  // octet stay apart.
  struct Row {
    const char *name;
    uint32_t kind;
    int64_t bound;  // strings; -2: not looked at
  } rows[] = {{"a", TYPESPEC_LONGLONG, -2}, {"b", TYPESPEC_LONGLONG, -2},  {"c", TYPESPEC_LONGDOUBLE, -2},
              {"d", TYPESPEC_UINT8, -2},    {"e", TYPESPEC_OCTET, -2},     {"f", TYPESPEC_SHORT, -2},
              {"g", TYPESPEC_ULONG, -2},    {"h", TYPESPEC_ULONGLONG, -2}, {"i", TYPESPEC_BOOLEAN, -2},
              {"j", TYPESPEC_CHAR, -2},     {"k", TYPESPEC_WCHAR, -2},     {"l", TYPESPEC_FLOAT, -2},
              {"m", TYPESPEC_STRING, -1},   {"n", TYPESPEC_STRING, 8},     {"o", TYPESPEC_STRING, 16},
              {"p", TYPESPEC_WSTRING, -1},  {"q", TYPESPEC_WSTRING, 8},    {"u", TYPESPEC_LONG, -2}};
  for (const Row &r : rows) {
    std::string scoped = std::string("::S::") + r.name;
    idl_node *m = lookup(t.get(), scoped.c_str());
    ASSERT_NE(m, nullptr) << scoped;
    EXPECT_EQ(m->u.member.type.kind, r.kind) << scoped;
    // Bounds given as expressions arrive evaluated: with N = 8, string<N> has 8 and string<2*N>
    // has 16.
    if (r.bound != -2) {
      EXPECT_EQ(m->u.member.type.value.bound, r.bound) << scoped;
    }
  }
  EXPECT_EQ(dims(lookup(t.get(), "::S::u")->u.member.dimensions), std::vector<uint64_t>{8});

  idl_seqspec *r = lookup(t.get(), "::S::r")->u.member.type.value.seq;
  EXPECT_EQ(r->bound, -1);
  EXPECT_EQ(r->element.kind, TYPESPEC_LONG);
  // In sequence<sequence<octet>, 2> the 2 belongs to the outer sequence; the inner one keeps -1,
  // unbounded.
  idl_seqspec *s2 = lookup(t.get(), "::S::s2")->u.member.type.value.seq;
  EXPECT_EQ(s2->bound, 2);
  ASSERT_EQ(s2->element.kind, TYPESPEC_SEQUENCE);
  EXPECT_EQ(s2->element.value.seq->bound, -1);
  EXPECT_EQ(s2->element.value.seq->element.kind, TYPESPEC_OCTET);
  EXPECT_EQ(lookup(t.get(), "::S::t")->u.member.type.value.seq->bound, 8);

  // An annotation written inside the angle brackets applies to the element, so it is kept in the
  // sequence record and not among the member's annotations.
  idl_seqspec *v = lookup(t.get(), "::S::v")->u.member.type.value.seq;
  ASSERT_EQ(items(v->element_annotations).size(), 1u);
  EXPECT_EQ(str(items<annoappl>(v->element_annotations)[0]->name), "external");
  EXPECT_EQ(v->element.kind, TYPESPEC_STRUCT);  // the struct being defined, as a forward node

  // An annotation between the declarator name and its brackets goes to declarator_annotations, and
  // the [2] after it must still be read as a dimension.
  idl_node *w = lookup(t.get(), "::S::w");
  ASSERT_EQ(items(w->u.member.declarator_annotations).size(), 1u);
  EXPECT_EQ(dims(w->u.member.dimensions), std::vector<uint64_t>{2});

  // Once S is complete, the relative name S and the absolute ::S must both lead to the one node in
  // the registry.
  idl_node *s = lookup(t.get(), "::S");
  for (const char *n : {"::T::s", "::T::t"}) {
    EXPECT_EQ(lookup(t.get(), n)->u.member.type.kind, TYPESPEC_STRUCT);
    EXPECT_EQ(lookup(t.get(), n)->u.member.type.value.node, s);
  }
}

// One constant definition and its expected result. The name is given without the leading "::", and
// a null text means the source spelling is not compared.
struct ConstRow {
  const char *idl;
  const char *name;
  bool is_float;
  uint64_t int_value;
  long double float_value;
  const char *text;
};

// Each row is parsed into its own tree, so a row cannot lean on an earlier constant, and the
// failing row is named by its IDL text.
TEST(SyntaxTree, ConstantTable) {
  // Some rows fix evaluation rules. B groups from the left: (10 - 2) - 3 = 5, where the other
  // grouping gives 11. D mixes hex and octal: 16 | 8 = 24. E reduces the shift count modulo 64: 65
  // becomes 1, so the result is 2. X1 binds shift before & before ^: 0xFF >> 2 = 0x3F, & 0x3C =
  // 0x3C, ^ 0x0F = 0x33. Negative integers appear as their 64-bit two's complement pattern.
  const ConstRow rows[] = {
      {"const long A = 1 + 2 * 3;", "A", false, 7, 0, "1 + 2 * 3"},
      {"const long B = 10 - 2 - 3;", "B", false, 5, 0, "10 - 2 - 3"},
      {"const long K = (1 + 2) * 3;", "K", false, 9, 0, "(1 + 2) * 3"},
      {"const unsigned long D = 0x10 | 010;", "D", false, 24, 0, "0x10 | 010"},
      {"const long E = 1 << 65;", "E", false, 2, 0, "1 << 65"},
      {"const long F = -1;", "F", false, 0xFFFFFFFFFFFFFFFFull, 0, "-1"},
      {"const long G = 7 / 2;", "G", false, 3, 0, "7 / 2"},
      {"const long H = 7 % 3;", "H", false, 1, 0, "7 % 3"},
      {"const long X1 = 0x0F ^ 0x3C & 0xFF >> 2;", "X1", false, 0x0F ^ (0x3C & (0xFF >> 2)), 0, nullptr},
      {"const long X2 = ~0;", "X2", false, 0xFFFFFFFFFFFFFFFFull, 0, "~0"},
      {"const long X3 = 10L;", "X3", false, 10, 0, "10L"},
      {"const double P = 1.5;", "P", true, 0, 1.5L, "1.5"},
      {"const float P2 = 1.5f;", "P2", true, 0, 1.5L, "1.5f"},
      {"const double P3 = 1.5d;", "P3", true, 0, 1.5L, "1.5d"},
      {"const double P4 = .25;", "P4", true, 0, 0.25L, ".25"},
      {"const double P5 = 2e3;", "P5", true, 0, 2000.0L, "2e3"},
      {"const double P6 = 1.0 / 2.0;", "P6", true, 0, 0.5L, "1.0 / 2.0"},
      {"const double P7 = -1.5;", "P7", true, 0, -1.5L, "-1.5"},
      {"const double M1 = 1 + 2.5;", "M1", true, 0, 3.5L, "1 + 2.5"},
      {"const double M2 = 3 * 0.5;", "M2", true, 0, 1.5L, "3 * 0.5"},
      {"const char C1 = 'A';", "C1", false, 65, 0, "'A'"},
      {"const char C2 = '\\n';", "C2", false, 10, 0, "'\\n'"},
      {"const char C3 = '\\101';", "C3", false, 65, 0, "'\\101'"},
      {"const char C4 = '\\x41';", "C4", false, 65, 0, "'\\x41'"},
      {"const char C5 = '\\\\';", "C5", false, 92, 0, "'\\\\'"},
      {"const string T = \"abc\";", "T", false, 0, 0, "\"abc\""},
      {"const boolean B1 = TRUE;", "B1", false, 1, 0, "TRUE"},
      {"const boolean B2 = false;", "B2", false, 0, 0, "false"},
      {"const octet O = 255;", "O", false, 255, 0, "255"},
      {"const string<4> S4 = \"ab\";", "S4", false, 0, 0, "\"ab\""},
  };
  for (const ConstRow &r : rows) {
    Tree t = parse_text(r.idl);
    ASSERT_NE(t, nullptr) << r.idl;
    idl_node *c = lookup(t.get(), (std::string("::") + r.name).c_str());
    ASSERT_NE(c, nullptr) << r.idl;
    ASSERT_EQ(c->kind, NODE_CONST);
    const idl_constvalue &v = c->u.const_.value;
    EXPECT_EQ(v.is_float != 0, r.is_float) << r.idl;
    if (r.is_float) {
      // Exact comparison works because the expected values, such as 0.25, 1.5 and 2000, have exact
      // binary forms. A value like 0.1 would need a tolerance.
      EXPECT_EQ(v.float_value, r.float_value) << r.idl;
    }
    // The float rows leave int_value at 0, which skips this check for them. For integer,
    // character, boolean and string rows it runs even when the expected value is 0.
    if (!r.is_float || r.int_value != 0) {
      EXPECT_EQ(v.int_value, r.int_value) << r.idl;
    }
    if (r.text != nullptr) {
      EXPECT_EQ(str(v.text), r.text) << r.idl;
    }
  }
}

// The values chain through names: A = 7, V = A + 1 = 8, Q = V * 2.0 = 16.0, W takes V's 8, and
// string<A> gets the bound 7.
TEST(SyntaxTree, ConstantsReferToConstantsAndTypes) {
  Tree t = parse_text(
      "const long A = 1 + 2 * 3;\n"
      "module M { const long V = A + 1; const double Q = V * 2.0; typedef long L; const L W = ::M::V; };\n"
      "const string<A> S = \"x\";");
  ASSERT_NE(t, nullptr);
  idl_node *a = lookup(t.get(), "::A");
  idl_node *v = lookup(t.get(), "::M::V");
  EXPECT_EQ(v->u.const_.value.int_value, 8u);
  // refs records the constants an expression names. A + 1 names one, and the literal adds no
  // entry.
  EXPECT_EQ(items(v->u.const_.value.refs), std::vector<void *>{a});
  idl_node *q = lookup(t.get(), "::M::Q");
  EXPECT_TRUE(q->u.const_.value.is_float);
  EXPECT_EQ(q->u.const_.value.float_value, 16.0L);
  idl_node *w = lookup(t.get(), "::M::W");
  // A constant declared with a typedef name keeps the alias as its type, pointing at the typedef
  // node, while its value is still computed.
  EXPECT_EQ(w->u.const_.type.kind, TYPESPEC_ALIAS);
  EXPECT_EQ(w->u.const_.type.value.node, lookup(t.get(), "::M::L"));
  EXPECT_EQ(w->u.const_.value.int_value, 8u);
  idl_node *s = lookup(t.get(), "::S");
  EXPECT_EQ(s->u.const_.type.kind, TYPESPEC_STRING);
  EXPECT_EQ(s->u.const_.type.value.bound, 7);
}

TEST(SyntaxTree, AnnotationApplications) {
  Tree t = parse_text("@extensibility(APPENDABLE) @range(min = 1, max = 10) @value(3) struct S { long x; };");
  ASSERT_NE(t, nullptr);
  // The list keeps source order, which the indices below depend on.
  auto annos = items<annoappl>(lookup(t.get(), "::S")->u.structure.annotations);
  ASSERT_EQ(annos.size(), 3u);
  EXPECT_EQ(str(annos[0]->name), "extensibility");
  auto p0 = items<annoappl_param>(annos[0]->params);
  ASSERT_EQ(p0.size(), 1u);
  // A positional parameter has no name. The pointer is tested directly because str() would turn
  // both a null and an empty name into "".
  EXPECT_EQ(p0[0]->name.data, nullptr);
  EXPECT_EQ(str(p0[0]->text), "APPENDABLE");
  // APPENDABLE names no constant in this text, so it does not fail the parse: the spelling is kept
  // in both text fields and the integer stays 0.
  EXPECT_EQ(str(p0[0]->value.text), "APPENDABLE");
  EXPECT_EQ(p0[0]->value.int_value, 0u);
  auto p1 = items<annoappl_param>(annos[1]->params);
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(str(p1[0]->name), "min");
  EXPECT_EQ(str(p1[0]->text), "1");
  EXPECT_EQ(str(p1[1]->name), "max");
  EXPECT_EQ(p1[1]->value.int_value, 10u);
  auto p2 = items<annoappl_param>(annos[2]->params);
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0]->value.int_value, 3u);
}

TEST(SyntaxTree, StructuresForwardInheritanceAndMembers) {
  Tree t = parse_text(
      "struct A; struct Z { long z; }; struct A { long x; };\n"
      "typedef A AA; struct B : AA { long y; };\n"
      "struct S { @key long a, b[2]; };\n"
      "struct E {};\n"
      "struct C : ::A { };");
  ASSERT_NE(t, nullptr);
  // The name must lead to the completed struct, not to its earlier forward declaration, which the
  // member list on the next lines confirms.
  idl_node *a = lookup(t.get(), "::A");
  EXPECT_EQ(a->kind, NODE_STRUCT);
  EXPECT_EQ(items(a->u.structure.members), std::vector<void *>{lookup(t.get(), "::A::x")});
  // The completed A stands where its body is, after Z.
  auto defs = items<idl_node>(t->u.root.definitions);
  ASSERT_GE(defs.size(), 2u);
  EXPECT_EQ(str(defs[0]->name), "Z");
  EXPECT_EQ(str(defs[1]->name), "A");
  // The base is stored as written: B inherits through the typedef and points at the AA node, while
  // C names the struct and points at it directly. Code that needs the struct behind AA has to
  // follow the alias itself.
  EXPECT_EQ(lookup(t.get(), "::B")->u.structure.base, lookup(t.get(), "::AA"));
  EXPECT_EQ(lookup(t.get(), "::C")->u.structure.base, a);
  // One @key and one type cover two declarators here. The annotation must show up on both members,
  // and the [2] is read from b.
  idl_node *sa = lookup(t.get(), "::S::a");
  idl_node *sb = lookup(t.get(), "::S::b");
  auto aa = items<annoappl>(sa->u.member.annotations);
  auto ba = items<annoappl>(sb->u.member.annotations);
  ASSERT_EQ(aa.size(), 1u);
  ASSERT_EQ(ba.size(), 1u);
  EXPECT_NE(aa[0], ba[0]);  // each member its own record
  EXPECT_EQ(dims(sb->u.member.dimensions), std::vector<uint64_t>{2});
  idl_node *e = lookup(t.get(), "::E");
  EXPECT_EQ(e->kind, NODE_STRUCT);
  // A struct without members still has a list, of size 0, so it can be read without a null check.
  EXPECT_EQ(e->u.structure.members->size, 0u);
}

TEST(SyntaxTree, Unions) {
  Tree t = parse_text(
      "typedef long L; typedef L LL;\n"
      "union U switch (long) { case 1: default: long x; case 2: case 3: string<4> y; };\n"
      "union V switch (LL) { case 1: long x; };\n"
      "union F; union F switch (char) { case 'a': octet o; };");
  ASSERT_NE(t, nullptr);
  idl_node *u = lookup(t.get(), "::U");
  EXPECT_EQ(u->kind, NODE_UNION);
  EXPECT_EQ(u->u.union_.discriminator.kind, TYPESPEC_LONG);
  auto cases = items<idl_node>(u->u.union_.cases);
  // Four labels but two cases: labels that stand together before one declaration are gathered into
  // a single case node.
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0], lookup(t.get(), "::U::x"));
  EXPECT_EQ(cases[0]->kind, NODE_CASE);
  EXPECT_EQ(cases[0]->u.case_.has_default, 1);
  // The default label takes a place in the list beside the 1. By its integer it would look like
  // "case 0", so has_default and the null text are what tell the two apart.
  auto labels = items<idl_constvalue>(cases[0]->u.case_.labels);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0]->int_value, 1u);
  EXPECT_EQ(str(labels[0]->text), "1");
  EXPECT_EQ(labels[1]->text.data, nullptr);  // default: a zero record
  EXPECT_EQ(labels[1]->int_value, 0u);
  EXPECT_EQ(cases[1]->u.case_.has_default, 0);
  EXPECT_EQ(items(cases[1]->u.case_.labels).size(), 2u);
  EXPECT_EQ(cases[1]->u.case_.type.kind, TYPESPEC_STRING);

  idl_node *v = lookup(t.get(), "::V");
  EXPECT_EQ(v->u.union_.discriminator.kind, TYPESPEC_ALIAS);
  // The discriminator refers to the typedef it was written with, LL, and is not reduced through L
  // to long.
  EXPECT_EQ(v->u.union_.discriminator.value.node, lookup(t.get(), "::LL"));
  idl_node *f = lookup(t.get(), "::F");
  EXPECT_EQ(f->kind, NODE_UNION);
  // The forward declaration is replaced by the full union, and a character label is stored as its
  // code, 97 for 'a'.
  EXPECT_EQ(items<idl_constvalue>(lookup(t.get(), "::F::o")->u.case_.labels)[0]->int_value, 97u);
}

// Two structs called S, one global and one in M, make each lookup prove which scope won.
TEST(SyntaxTree, ScopesAndModules) {
  Tree t = parse_text(
      "struct S { long top; };\n"
      "module M { struct S { long x; }; struct T { S a; M::S b; ::M::S c; ::S d; }; };\n"
      "module M { struct U { S e; }; };\n"
      "module P { module Q { struct X { long x; }; }; module R { struct Y { Q::X q; }; }; };");
  ASSERT_NE(t, nullptr);
  idl_node *ms = lookup(t.get(), "::M::S");
  // Inside M the nearer S hides the global one, M::S is found by going outward to M, and ::M::S
  // starts from the root. U sits in a second "module M" block and still sees the S of the first.
  for (const char *n : {"::M::T::a", "::M::T::b", "::M::T::c", "::M::U::e"})
    EXPECT_EQ(lookup(t.get(), n)->u.member.type.value.node, ms) << n;
  EXPECT_EQ(lookup(t.get(), "::M::T::d")->u.member.type.value.node, lookup(t.get(), "::S"));
  idl_node *m = lookup(t.get(), "::M");
  EXPECT_EQ(items(m->u.module.definitions).size(), 3u);  // S, T, U: one module node
  // Q is not in R, so the search goes outward to P, finds the module there and then takes X inside
  // it.
  EXPECT_EQ(lookup(t.get(), "::P::R::Y::q")->u.member.type.value.node, lookup(t.get(), "::P::Q::X"));
}

TEST(SyntaxTree, TypedefsOwnTheirSequenceRecords) {
  Tree t = parse_text(
      "typedef sequence<long, 3> A, B; typedef long Arr[3][4]; typedef A C;\n"
      "typedef struct In { long x; } InT; typedef wstring W; struct Fw; typedef Fw FwT;");
  ASSERT_NE(t, nullptr);
  idl_node *a = lookup(t.get(), "::A");
  idl_node *b = lookup(t.get(), "::B");
  ASSERT_EQ(a->u.typedef_.type.kind, TYPESPEC_SEQUENCE);
  ASSERT_EQ(b->u.typedef_.type.kind, TYPESPEC_SEQUENCE);
  // One sequence type is shared by two declarators in the source, yet each typedef needs its own
  // record, as the test's name says: neither may depend on the other's.
  EXPECT_NE(a->u.typedef_.type.value.seq, b->u.typedef_.type.value.seq);
  EXPECT_EQ(dims(lookup(t.get(), "::Arr")->u.typedef_.dimensions), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(lookup(t.get(), "::C")->u.typedef_.type.kind, TYPESPEC_ALIAS);
  idl_node *in = lookup(t.get(), "::In");
  EXPECT_EQ(in->kind, NODE_STRUCT);
  // A struct defined inside a typedef is registered under its own name too, and the typedef points
  // at that same node.
  EXPECT_EQ(lookup(t.get(), "::InT")->u.typedef_.type.value.node, in);
  EXPECT_EQ(lookup(t.get(), "::W")->u.typedef_.type.kind, TYPESPEC_WSTRING);
  // Fw is declared but never defined in this text; a typedef of it must still parse and report the
  // struct kind.
  EXPECT_EQ(lookup(t.get(), "::FwT")->u.typedef_.type.kind, TYPESPEC_STRUCT);
}

TEST(SyntaxTree, EmptyInputAndIgnoredAnnotationDeclarations) {
  // Blank text is valid input: it gives a root with empty maps, not the null that stands for a
  // failed parse.
  Tree empty = parse_text("  \n\t \n");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->u.root.definition_map->size, 0u);
  EXPECT_EQ(empty->u.root.registry->size, 0u);

  // The capture must exist before the parse, since the warning is logged during it. Comparing the
  // whole vector also shows that no second line was logged.
  LogCapture log;
  Tree t = parse_text("@annotation Foo { long x; }; struct S { long True; double Double; };");
  ASSERT_NE(t, nullptr);
  // True and Double differ from the keywords TRUE and double only in case, and must be accepted as
  // member names.
  EXPECT_NE(lookup(t.get(), "::S::True"), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"W Custom annotation 'Foo' will be ignored"});
}

// Both texts use the same scoped names, so shared parser state would show as a wrong node or
// member. The second tree is read again after the first is released, to show that it holds no
// memory of the first.
TEST(SyntaxTree, TwoTreesAreIndependent) {
  Tree first = parse_text("module M { struct A { long x; }; };");
  Tree second = parse_text("module M { struct A { string y; }; };");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  idl_node *a2 = lookup(second.get(), "::M::A");
  EXPECT_NE(lookup(first.get(), "::M::A"), a2);
  EXPECT_EQ(lookup(first.get(), "::M::A::y"), nullptr);
  first.reset();
  EXPECT_EQ(str(a2->scoped_name), "::M::A");
  EXPECT_EQ(lookup(second.get(), "::M::A::y")->u.member.type.kind, TYPESPEC_STRING);
}

// A temporary folder of IDL files, removed with its files.
class IdlFiles {
 public:
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array. If it fails, dir_ stays empty, and the user of the class has to check for that.
  IdlFiles() {
    char dir[] = "/tmp/korvo-syntax-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
  }
  // rmdir removes only empty folders, so the files go first, then inc, then the parent. If inc was
  // never made, its rmdir simply fails and the result is ignored.
  ~IdlFiles() {
    for (const std::string &f : files_) std::remove(f.c_str());
    rmdir((dir_ + "/inc").c_str());
    rmdir(dir_.c_str());
  }
  // Writes one file under the folder, records it for removal and returns its full path. A name
  // starting with "inc/" creates that subfolder first; on later calls mkdir fails because it
  // exists, which is ignored. Other subfolders are not created.
  std::string write(const std::string &name, const std::string &text) {
    if (name.rfind("inc/", 0) == 0) mkdir((dir_ + "/inc").c_str(), 0700);
    std::string path = dir_ + "/" + name;
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// The first half passes an include folder and a macro through the API. The second passes neither
// and checks the file and line in the error messages.
TEST(SyntaxTree, FilesIncludesAndMacros) {
  IdlFiles files;
  ASSERT_FALSE(files.dir().empty());
  std::string inc = files.write("inc/types.idl", "module T {\n  const long N = 4;\n  struct P { long v; };\n};\n");
  std::string top = files.write("a.idl",
                                "#include <types.idl>\n"
                                "#define BOUND (T::N * 2)\n"
                                "struct A { sequence<T::P, BOUND> ps; string<SIZE> s; };\n");
  // SIZE is defined nowhere in the files, so the 16 expected for string<SIZE> can come only from
  // this macro object.
  preproc_macro *size = preproc_macro_create_object("SIZE", "16");
  pn_linkedlist *macros = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  pn_linkedlist *dirs = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  // A named local, because the list is given a pointer into its buffer, which has to stay valid
  // until the parse returns.
  std::string inc_dir = files.dir() + "/inc";
  macros->add(macros, size);
  dirs->add(dirs, const_cast<char *>(inc_dir.c_str()));
  Tree t(korvoidl_parse(top.c_str(), nullptr, macros, dirs));
  // The macro and both lists remain the caller's to release. Doing it before the tree is inspected
  // also shows that the tree does not need them.
  preproc_macro_destroy(size);
  pn_linkedlist_destroy(macros);
  pn_linkedlist_destroy(dirs);
  ASSERT_NE(t, nullptr);
  idl_node *ps = lookup(t.get(), "::A::ps");
  ASSERT_EQ(ps->u.member.type.kind, TYPESPEC_SEQUENCE);
  // BOUND expands to (T::N * 2) with N = 4 from the included file, hence 8.
  EXPECT_EQ(ps->u.member.type.value.seq->bound, 8);
  EXPECT_EQ(ps->u.member.type.value.seq->element.value.node, lookup(t.get(), "::T::P"));
  EXPECT_EQ(lookup(t.get(), "::A::s")->u.member.type.value.bound, 16);

  // Errors name the file and line they stand at, included files included.
  std::string real_dir = files.dir();
  files.write("inc/bad.idl", "struct B {\n  long x;\n  Missing y;\n};\n");
  files.write("inc/broken.idl", "\nstruct C {\n  long x\n};\n");
  // Quoted includes are found relative to the including file, as no include folders are passed for
  // these parses.
  std::string bad = files.write("b.idl", "#include \"inc/bad.idl\"\nstruct D { long x; };\n");
  std::string broken = files.write("c.idl", "struct E { long x; };\n#include \"inc/broken.idl\"\n");
  std::string after = files.write("d.idl", "#include \"inc/types.idl\"\nstruct F {\n  T::Q q;\n};\n");
  struct {
    std::string path;
    std::string line;
  } rows[] = {
      {bad, "E " + real_dir + "/inc/bad.idl:3: Failed to find 'Missing'"},
      {broken, "E Failed to parse: " + real_dir + "/inc/broken.idl:4"},
      {after, "E " + real_dir + "/d.idl:3: Failed to find 'Q'"},
  };
  for (const auto &r : rows) {
    // A fresh capture for each row, so that lines() holds the messages of that one parse.
    LogCapture log;
    EXPECT_EQ(korvoidl_parse(r.path.c_str(), nullptr, nullptr, nullptr), nullptr) << r.path;
    EXPECT_EQ(log.lines(), std::vector<std::string>{r.line}) << r.path;
  }
  LogCapture log;
  EXPECT_EQ(korvoidl_parse((files.dir() + "/none.idl").c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_FALSE(log.lines().empty());
}

TEST(SyntaxTree, StrdupCopies) {
  char *c = korvoidl_strdup("abc");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "abc");
  // Released through korvoidl_free, the counterpart of the library's own allocation functions,
  // which can be replaced as the tests below do.
  korvoidl_free(c);
}

// Fails the n-th front-end allocation: every failure path must release what
// it built (LeakSanitizer checks the sanitizer build) and never crash.
size_t g_calls = 0;
// SIZE_MAX switches failing off, as the call count does not reach it.
size_t g_fail_at = SIZE_MAX;
// Counts from zero and refuses exactly one call: with g_fail_at = 2 the first two calls succeed,
// the third fails and the fourth succeeds again. Cleanup code that runs after the failure can
// therefore allocate.
bool counted() {
  return g_calls++ != g_fail_at;
}
void *failing_malloc(size_t n) {
  return counted() ? std::malloc(n) : nullptr;
}
void *failing_calloc(size_t c, size_t n) {
  return counted() ? std::calloc(c, n) : nullptr;
}
// On a refused call p is left untouched, as with a real realloc failure, so the caller still owns
// the old block.
void *failing_realloc(void *p, size_t n) {
  return counted() ? std::realloc(p, n) : nullptr;
}

// The text is copied before the counter is reset, so number 0 is the first allocation of the parse
// itself. Failing is switched off again before returning, while g_calls keeps the count for the
// caller to read.
idl_node *parse_failing_at(const std::string &text, size_t fail_at) {
  idl_string s = idl_string_strdup(text.data(), text.size());
  g_calls = 0;
  g_fail_at = fail_at;
  idl_node *root = korvoidl_parse(nullptr, &s, nullptr, nullptr);
  g_fail_at = SIZE_MAX;
  return root;
}

// Every kind of definition, with macros, literals, annotations and attributes.
const std::string kEveryDefinition =
    "#define N 2\n"
    "module M { struct A { @key long x; sequence<sequence<long, N>> s; long a @min(1) [N]; };\n"
    "union U switch (long) { case 1: @id(3) string<N> s; default: long d; }; typedef A B, C[2]; };\n"
    "@range(min = 1) struct D : M::A { string t; };\n"
    "@bit_bound(8) enum E { E1, @value(4) E2 }; bitmask F { @position(1) F1, F2 }; bitset G { bitfield<3, octet> g; "
    "};\n"
    "exception X { long c; }; interface I { long f(in long a, out string<4> b) raises (X);\n"
    "  attribute long x getraises (X) setraises (X); readonly attribute string y raises (X); };";

TEST(SyntaxTree, EveryFailedAllocationIsCleanedUp) {
  const std::string &text = kEveryDefinition;
  korvoidl_set_mem_func(failing_malloc, std::free, failing_calloc, failing_realloc);
  LogCapture log;  // keeps the out-of-memory lines out of the test output
  // A run without failures comes first: it proves the text is valid and counts the allocations to
  // go through. The count is saved at once because the next run resets it.
  idl_node *whole = parse_failing_at(text, SIZE_MAX);
  size_t total = g_calls;
  ASSERT_NE(whole, nullptr);
  korvoidl_destroy(whole);
  // The grammars are built first; the tree's own allocations come last, so
  // those are each failed in turn and the earlier ones sampled.
  const size_t dense = total < 1500 ? total : 1500;
  // With total = 10000 the step is 97 while n is below 8500 and 1 from there on. With fewer than
  // 1500 allocations, total - dense is 0 and every one is failed in turn.
  for (size_t n = 0; n < total; n += n < total - dense ? 97 : 1) {
    idl_node *root = parse_failing_at(text, n);
    // Null is demanded for each n, so a failed allocation may not be swallowed and leave an
    // incomplete tree behind. The message gives the number needed to repeat the case.
    EXPECT_EQ(root, nullptr) << "allocation " << n << " of " << total;
    if (root != nullptr) korvoidl_destroy(root);
  }
  // Gives the standard functions back so that later tests do not run through the counters.
  korvoidl_set_mem_func(std::malloc, std::free, std::calloc, std::realloc);
}

// The tree builder's C++ containers (names, literals, scopes) under failure
// of each operator new in turn: the parse answers null, never an exception.
TEST(SyntaxTree, FailedOperatorNewEndsTheParse) {
  // Built outside the sweep, so that setting up the capture is not itself among the allocations
  // made to fail.
  LogCapture log;
  const uint64_t failures = korvo::test::sweep_allocation_failures(
      [] {
        // Each run needs a new copy because the parse takes the text over.
        idl_string s = idl_string_strdup(kEveryDefinition.data(), kEveryDefinition.size());
        return korvoidl_parse(nullptr, &s, nullptr, nullptr);
      },
      [](idl_node *root, bool failed) {
        // Checks both directions: a failed allocation must give null, and a run without one must
        // give a tree.
        EXPECT_EQ(root == nullptr, failed);
        if (root != nullptr) korvoidl_destroy(root);
      });
  // Without this the test would also pass if the sweep had not made a single allocation fail.
  EXPECT_GT(failures, 0u);
}

}  // namespace
