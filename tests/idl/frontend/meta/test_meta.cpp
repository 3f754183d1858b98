// Type descriptions written from the syntax tree: the exact pieces of each
// record, the expanded form, and the types the writer must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvodds/cdr.h>

#include "idl_gen_helpers.h"
#include "test_meta_util.h"

using namespace korvo::idl::test;

namespace {

using Pieces = std::vector<std::string>;

// One expected description. The order of the pieces counts: the vectors are compared whole, so a
// piece that is missing, extra or moved fails the row.
struct PieceRow {
  const char *idl;
  const char *type;  // scoped name
  bool expand;
  Pieces pieces;
};

// Parses each row's text into a tree of its own and compares what the writer returns for the named
// type. The ASSERT macros return from this helper alone, so a failed one skips the remaining rows
// while the calling test carries on. A type that is not found needs no message here, since node_of
// has already recorded the failure.
void check_rows(const std::vector<PieceRow> &rows) {
  for (const PieceRow &r : rows) {
    Tree tree = parse_text(r.idl);
    ASSERT_NE(tree, nullptr) << r.idl;
    const idl_node *node = node_of(tree, r.type);
    if (node == nullptr) continue;
    auto pieces = meta_pieces(node, r.expand);
    ASSERT_TRUE(pieces.has_value()) << r.idl;
    EXPECT_EQ(*pieces, r.pieces) << r.idl;
    // Whatever the writer produces, the library reads back.
    const std::string text = meta_text(node, r.expand);
    // The text comes from a second run of the writer. That run must stay behind the has_value
    // check above, because meta_text hands the list to the join without testing it for null. A
    // positive result of cdr_create means the text was accepted.
    cdr_meta *meta = nullptr;
    EXPECT_GT(cdr_create(&meta, text.c_str()), 0) << text;
    cdr_free_meta(meta);
  }
}

// Adjacent literals join into one text without line breaks. The same text also serves the expanded
// union in ExpandedForm, so a change here alters expectations in two tests.
constexpr const char *kExample =
    "module M { struct A { long x; @key string<8> s; sequence<double, 4> d; long arr[2][3]; }; };"
    "enum E { RED, GREEN };"
    "union U switch (E) { case RED: long x; default: string s; };";

// The member count is that of the declaration, not of the pieces: '::M::A' has member=4 but six
// pieces after its head, because a sequence or an array is followed by a separate piece for its
// element. The name stays on the container, so the element of 'd' is a bare 'd()'. The enum
// discriminator leaves 'discriminator_type' without a value and names its type in the next piece,
// and the label RED appears as its number, 0.
TEST(Meta, WorkedExample) {
  check_rows({
      {kExample,
       "::M::A",
       false,
       {"!a{(type=M::A,member=4)", "i(name=x)", "'(maximum=8,key,name=s)", "<(maximum=4,name=d)", "d()",
        "[(dimension=2*3,name=arr)", "i()"}},
      {kExample, "::E", false, {"!ae(type=E,member=2,bit_bound=0)", "z(name=RED,value=0)", "z(name=GREEN,value=1)"}},
      {kExample,
       "::U",
       false,
       {"!au(type=U,member=2,discriminator_type)", "e(type=E)", "i(name=x,discriminator_value=0)",
        "'(name=s,discriminator_value=default)"}},
  });
}

// Unexpanded forms, where a reference to another type carries the scoped name but no member count.
// Inside a member's piece the order is fixed by these rows: type and bound first, then
// annotations, then the name, then the labels of a union branch.
TEST(Meta, RecordForms) {
  // Negative numbers come out in two ways. The label -1 of union N keeps its sign, while the
  // enumerator value -1 of F is written as an unsigned 64-bit number, 2^64 - 1 =
  // 18446744073709551615. Bitmask positions count from 0 unless given, so B0 gets 0 and B4 the
  // stated 4.
  check_rows({
      {"struct S {};", "::S", false, {"!a{(type=S,member=0)"}},
      {"struct A { long x; }; struct B : A { long y; };",
       "::B",
       false,
       {"!a{(type=B,member=1,inherit=A)", "i(name=y)"}},
      {"@final @topic struct T { long x; };", "::T", false, {"!a{(type=T,member=1,final,topic)", "i(name=x)"}},
      {"@mutable struct T { @key @id(5) long x; };",
       "::T",
       false,
       {"!a{(type=T,member=1,mutable)", "i(key,id=5,name=x)"}},
      {"struct S { string s; wstring<8> w; };",
       "::S",
       false,
       {"!a{(type=S,member=2)", "'(name=s)", "W(maximum=8,name=w)"}},
      {"struct S { int8 a; uint8 b; octet c; boolean d; wchar e; };",
       "::S",
       false,
       {"!a{(type=S,member=5)", "b(name=a)", "B(name=b)", "B(name=c)", "z(name=d)", "w(name=e)"}},
      {"union V switch (short) { case 1: case 2: long x; };",
       "::V",
       false,
       {"!au(type=V,member=1,discriminator_type=s)", "i(name=x,discriminator_value=1,discriminator_value=2)"}},
      {"union N switch (long) { case -1: long x; };",
       "::N",
       false,
       {"!au(type=N,member=1,discriminator_type=i)", "i(name=x,discriminator_value=-1)"}},
      {"enum F { @value(-1) MINUS };",
       "::F",
       false,
       {"!ae(type=F,member=1,bit_bound=0)", "z(name=MINUS,value=18446744073709551615)"}},
      {"@bit_bound(8) bitmask B { B0, @position(4) B4 };",
       "::B",
       false,
       {"!am(type=B,member=2,bit_bound=8)", "z(name=B0,position=0)", "z(name=B4,position=4)"}},
      {"typedef sequence<long, 5> LongSeq;", "::LongSeq", false, {"!aa(type=LongSeq,member=1)", "<(maximum=5)", "i()"}},
      {"typedef long Mat[2][3];", "::Mat", false, {"!aa(type=Mat,member=1)", "[(dimension=2*3)", "i()"}},
      {"module M { module N { struct P { long x; }; }; struct Q { N::P p; sequence<N::P> ps; }; };",
       "::M::Q",
       false,
       {"!a{(type=M::Q,member=2)", "{(type=M::N::P,name=p)", "<(name=ps)", "{(type=M::N::P)"}},
      {"typedef long T; union W switch (T) { case 1: long x; };",
       "::W",
       false,
       {"!au(type=W,member=1,discriminator_type)", "a(type=T)", "i(name=x,discriminator_value=1)"}},
  });
}

// Forms the library could not read as written elsewhere: a case that carries
// both a value and the default label keeps both, and annotation values that
// are no single metastring value are left to the annotation's name.
TEST(Meta, FormsTheLibraryReadsWhole) {
  // Annotations end up in four ways here. @verbatim and @key(FALSE) leave no trace; @range, @unit
  // and @default shrink to their bare names; @optional(TRUE) keeps its value as spelled; and the
  // enumerators HASH, USE_DEFAULT and so on turn into lower case.
  check_rows({
      {"union D switch (long) { case 1: default: long x; case 2: short y; };",
       "::D",
       false,
       {"!au(type=D,member=2,discriminator_type=i)", "i(name=x,discriminator_value=1,discriminator_value=default)",
        "s(name=y,discriminator_value=2)"}},
      {"struct S { @verbatim(\"text\") long v; @range(min = 1, max = 10) long r; @unit(\"m\") "
       "double u;"
       " @key(FALSE) long k; @optional(TRUE) long o; @default(1.5) float f; };",
       "::S",
       false,
       {"!a{(type=S,member=6)", "i(name=v)", "i(range,name=r)", "d(unit,name=u)", "i(name=k)",
        "i(optional=TRUE,name=o)", "f(default,name=f)"}},
      {"@autoid(HASH) struct H { @try_construct(USE_DEFAULT) long x; };",
       "::H",
       false,
       {"!a{(type=H,member=1,autoid=hash)", "i(try_construct=use_default,name=x)"}},
  });
}

// With expansion a reference gains its member count and is followed directly by its own records.
// The base of a struct changes form too: 'inherit=A' becomes a bare 'inherit', and the record of A
// comes before the members of B.
TEST(Meta, ExpandedForm) {
  // Annotations of the referenced type precede those of the member that uses it, hence
  // 'appendable,key,name=a'. A character label is written as its code, so 'a' gives 97.
  check_rows({
      {"struct A { long x; }; struct S { A a; };",
       "::S",
       true,
       {"!a{(type=S,member=1)", "{(type=A,member=1,name=a)", "i(name=x)"}},
      // The base is written inline, right after the record that announces it.
      {"struct A { long x; }; struct B : A { long y; };",
       "::B",
       true,
       {"!a{(type=B,member=1,inherit)", "{(type=A,member=1)", "i(name=x)", "i(name=y)"}},
      {kExample,
       "::U",
       true,
       {"!au(type=U,member=2,discriminator_type)", "e(type=E,member=2,bit_bound=0)", "z(name=RED,value=0)",
        "z(name=GREEN,value=1)", "i(name=x,discriminator_value=0)", "'(name=s,discriminator_value=default)"}},
      // An expanded typedef is followed by the type it names.
      {"typedef long T; typedef T T2; struct S { T2 t; };",
       "::S",
       true,
       {"!a{(type=S,member=1)", "a(type=T2,member=1,name=t)", "a(type=T,member=1)", "i()"}},
      // A nested type keeps its own annotations (its extensibility).
      {"@appendable struct A { long x; }; struct S { @key A a; };",
       "::S",
       true,
       {"!a{(type=S,member=1)", "{(type=A,member=1,appendable,key,name=a)", "i(name=x)"}},
      {"union V switch (char) { case 'a': long x; }; struct S { sequence<V, 3> v; };",
       "::S",
       true,
       {"!a{(type=S,member=1)", "<(maximum=3,name=v)", "u(type=V,member=1,discriminator_type=c)",
        "i(name=x,discriminator_value=97)"}},
  });
}

// A type that contains itself is written out once; inside itself it stays a
// reference, so expansion ends.
TEST(Meta, SelfReferenceEnds) {
  // The forward declaration lets NodeSeq name Node before Node is defined, which makes a cycle
  // through a typedef. 'more' and 'next' close the cycle directly, without the typedef.
  constexpr const char *idl =
      "struct Node; typedef sequence<Node> NodeSeq;"
      "struct Node { long v; NodeSeq kids; sequence<Node> more; @external Node next; };"
      "struct Holder { Node root; };";
  // Where the cycle is cut depends on the type at which writing starts. From Node, 'kids' is
  // written out with its sequence and the Node inside it is a reference. From NodeSeq, Node is
  // written out instead and 'kids' stays the reference, recognisable by its lack of a member
  // count.
  check_rows({
      {idl,
       "::Node",
       true,
       {"!a{(type=Node,member=4)", "i(name=v)", "a(type=NodeSeq,member=1,name=kids)", "<()", "{(type=Node)",
        "<(name=more)", "{(type=Node)", "{(type=Node,external,name=next)"}},
      {idl,
       "::Holder",
       true,
       {"!a{(type=Holder,member=1)", "{(type=Node,member=4,name=root)", "i(name=v)",
        "a(type=NodeSeq,member=1,name=kids)", "<()", "{(type=Node)", "<(name=more)", "{(type=Node)",
        "{(type=Node,external,name=next)"}},
      {idl,
       "::NodeSeq",
       true,
       {"!aa(type=NodeSeq,member=1)", "<()", "{(type=Node,member=4)", "i(name=v)", "a(type=NodeSeq,name=kids)",
        "<(name=more)", "{(type=Node)", "{(type=Node,external,name=next)"}},
  });
}

// A type the writer must turn down, with the one log line it must leave. The message includes the
// 'E ' that the capture puts before an error, and it is compared in full.
struct RefusedRow {
  const char *idl;
  const char *type;
  bool expand;
  const char *message;
};

// Kinds without a code in the library, and descriptions larger or deeper
// than the library reads, are refused with the reason instead of written.
TEST(Meta, RefusesWhatTheLibraryCannotRead) {
  // Each level uses the one below twice, and both uses are written out, so the records double. T0
  // takes 3 records and a level takes 1 + 2 * the previous: T1 takes 7, and T16 takes 2^18 - 1 =
  // 262143, beyond the limit of 65535. The nesting is just 17 structs deep, so the depth limit
  // does not interfere.
  std::string wide = "struct T0 { long a; long b; };";
  for (int i = 1; i <= 16; ++i) {
    wide +=
        "struct T" + std::to_string(i) + " { T" + std::to_string(i - 1) + " a; T" + std::to_string(i - 1) + " b; };";
  }
  // The opposite shape: a chain of 301 typedefs with one use per level. It needs only a few
  // hundred records but passes 256 levels, so the depth limit is the one that is reached.
  std::string deep = "typedef long D0;";
  for (int i = 1; i <= 300; ++i) deep += "typedef D" + std::to_string(i - 1) + " D" + std::to_string(i) + ";";
  // The last two rows point into 'wide' and 'deep', so neither string may be changed or destroyed
  // while the rows are in use. In the fourth row the failure lies in a nested struct, and the
  // message names the member there, 'LD::v', rather than the 'S::v' that led to it.
  const RefusedRow rows[] = {
      {"struct LD { long x; long double v; };", "::LD", false,
       "E Failed to write the type description: 'LD::v' has a type without a type code"},
      {"typedef sequence<long double> LDS;", "::LDS", false,
       "E Failed to write the type description: 'LDS' has a type without a type code"},
      {"bitset BS { bitfield<3> a; }; struct HB { long x; BS b; };", "::HB", false,
       "E Failed to write the type description: 'HB::b' has a type without a type code"},
      {"struct LD { long double v; }; struct S { LD v; };", "::S", true,
       "E Failed to write the type description: 'LD::v' has a type without a type code"},
      {wide.c_str(), "::T16", true, "E Failed to write the type description of 'T16': more than 65535 records"},
      {deep.c_str(), "::D300", true, "E Failed to write the type description of 'D300': nested more than 256 levels"},
  };
  for (const RefusedRow &r : rows) {
    Tree tree = parse_text(r.idl);
    ASSERT_NE(tree, nullptr) << r.type;
    const idl_node *node = node_of(tree, r.type);
    // Opened after parsing and lookup, so the comparison below covers the writer's messages alone
    // and also fails on a second one.
    LogCapture log;
    EXPECT_FALSE(meta_pieces(node, r.expand).has_value()) << r.type;
    EXPECT_EQ(log.lines(), std::vector<std::string>{r.message}) << r.type;
  }
  // Without expansion the same types are references and small.
  Tree tree = parse_text(wide + deep);
  // A refusal would yield an empty optional, which compares unequal to any vector, so no separate
  // has_value check is needed.
  EXPECT_EQ(meta_pieces(node_of(tree, "::T16"), false),
            (Pieces{"!a{(type=T16,member=2)", "{(type=T15,name=a)", "{(type=T15,name=b)"}));
  EXPECT_EQ(meta_pieces(node_of(tree, "::D300"), false), (Pieces{"!aa(type=D300,member=1)", "a(type=D299)"}));
}

// A module, a constant and a struct member have no description of their own. The writer does not
// refuse them with a null list: it returns the single piece ')' and logs an error, so a caller
// cannot rely on null alone to detect such nodes.
TEST(Meta, OtherNodeKinds) {
  Tree tree = parse_text("module M { const long K = 1; struct S { long x; }; };");
  ASSERT_NE(tree, nullptr);
  for (const char *name : {"::M", "::M::K", "::M::S::x"}) {
    LogCapture log;
    EXPECT_EQ(meta_pieces(node_of(tree, name), false), Pieces{")"}) << name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E Unknown node type"});
  }

  // Records of single children, and a child kind without one.
  const idl_node *s = node_of(tree, "::M::S");
  // The two calls below share this list. The first adds the member's record, and the second must
  // report failure because a struct is not a child kind that has a record.
  pn_linkedlist *list = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  EXPECT_TRUE(node_field_dump_meta(node_of(tree, "::M::S::x"), list, false));
  EXPECT_FALSE(node_field_dump_meta(s, list, false));
  EXPECT_EQ(idl_meta_list_join(list), "i(name=x)");
  // Two pieces, although the joined text shows one record: the other piece adds no characters. The
  // size of a list is therefore not a count of records.
  EXPECT_EQ(list->size, 2u);
  idl_meta_list_free(list);

  // The type part alone, for no node: written into the given piece.
  list = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  idl_string *piece = idl_string_create(16);
  // A type without a node, as a bare string<8>. The expected text has no closing parenthesis,
  // which leaves the piece open for the annotations and the name that follow the bound in a full
  // record.
  const idl_typespec bounded{TYPESPEC_STRING, {.bound = 8}};
  EXPECT_TRUE(node_type_dump_meta(piece, nullptr, &bounded, nullptr, list, false));
  EXPECT_EQ(str(*piece), "'(maximum=8");
  const idl_typespec long_double{TYPESPEC_LONGDOUBLE, {}};
  {
    LogCapture log;
    // With no node to take a name from, the message says '(type)' in its place.
    EXPECT_FALSE(node_type_dump_meta(piece, nullptr, &long_double, nullptr, list, false));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "E Failed to write the type description: '(type)' has a type without a type code"});
  }
  // Neither call added to the list, so the piece is not part of it and has to be destroyed
  // separately.
  EXPECT_EQ(list->size, 0u);
  idl_string_destroy(piece);
  idl_meta_list_free(list);

  // A blank stands for 'no type code'. It is returned for kinds the library lacks and for 0, which
  // is no kind at all.
  EXPECT_EQ(typespec2encode(TYPESPEC_LONGDOUBLE), ' ');
  EXPECT_EQ(typespec2encode(TYPESPEC_BITSET), ' ');
  EXPECT_EQ(typespec2encode(0), ' ');
  EXPECT_EQ(typespec2encode(TYPESPEC_STRING), '\'');
}

// Every node of application-style IDL files: the writer either refuses with a
// reason or writes what the library reads, in both forms, and the dependency
// walk ends.
TEST(Meta, CorpusTypesParseBack) {
  // Counts accepted descriptions, so one type can add two, one for each form.
  size_t written = 0;
  for (const char *name : {"sensors.idl", "control.idl", "telemetry.idl"}) {
    const std::string path = std::string(KORVO_SYNTAX_CORPUS) + "/" + name;
    Tree tree;
    {
      // Closed before the writer runs, so parser warnings cannot be counted as reasons for a
      // refusal.
      LogCapture parse_log;  // the corpus' own warnings
      tree.reset(korvoidl_parse(path.c_str(), nullptr, nullptr, nullptr));
    }
    ASSERT_NE(tree, nullptr) << name;
    pn_map_view *nodes = tree->u.root.registry->value_view;
    pn_iterator it;
    for (nodes->iterator->init(&it, nodes); nodes->iterator->has_next(&it);) {
      const auto *node = static_cast<const idl_node *>(nodes->iterator->next(&it));
      // Called for all kinds of node, before the filter below, so that the walk is also tried on
      // members, modules and the like. The null parent list asks for a new one, which is released
      // here.
      pn_linkedlist *deps = node_get_imports(node, nullptr, true);
      EXPECT_NE(deps, nullptr);
      pn_linkedlist_destroy(deps);
      // The kinds are bits, so one mask tests for five of them. Other nodes would give the
      // placeholder ')' that OtherNodeKinds expects, which is no description to parse.
      if ((node->kind & (NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF)) == 0) continue;
      for (bool expand : {false, true}) {
        LogCapture log;
        pn_linkedlist *pieces = node_dump_meta(node, expand);
        if (pieces == nullptr) {
          // A new capture is opened for each form, so this demands exactly one message per refused
          // call.
          EXPECT_EQ(log.lines().size(), 1u) << str(node->scoped_name);
          continue;
        }
        const std::string text = idl_meta_list_join(pieces);
        idl_meta_list_free(pieces);
        cdr_meta *meta = nullptr;
        EXPECT_GT(cdr_create(&meta, text.c_str()), 0) << text;
        cdr_free_meta(meta);
        ++written;
      }
    }
  }
  // Refusals are accepted above, so without a lower bound the test would pass even if the writer
  // turned everything down.
  EXPECT_GT(written, 40u);
}

}  // namespace
