// The syntax tree of enumerations, bitmasks, bitsets, interfaces (operations,
// parameters, attributes and accessors) and exceptions.
#include <gtest/gtest.h>

#include "syntax_test_util.h"

using namespace korvo::idl::test;

namespace {

// One enumerator to look up in one piece of IDL. The last field is true when the value was written
// with "=" or @value, and false when it was counted on from the enumerator before.
struct ValueRow {
  const char *idl;
  const char *scoped_name;
  uint64_t value;
  bool explicit_value;
};

TEST(SyntaxDecls, EnumeratorValues) {
  // Counting starts at 0 and goes on from the last value, however that was given: after B = 10, D
  // becomes 11, and after @value(5) on A, B becomes 6. An initializer may use an earlier
  // enumerator, so A + 1 with A = 3 gives 4 and still counts as explicit.
  const ValueRow rows[] = {
      {"enum Color { RED, GREEN, BLUE };", "::Color::RED", 0, false},
      {"enum Color { RED, GREEN, BLUE };", "::Color::BLUE", 2, false},
      {"enum E { A, B = 10, D };", "::E::B", 10, true},
      {"enum E { A, B = 10, D };", "::E::D", 11, false},
      {"enum E { @value(5) A, B };", "::E::A", 5, true},
      {"enum E { @value(5) A, B };", "::E::B", 6, false},
      {"enum E { A = 3, B = A + 1 };", "::E::B", 4, true},
      {"enum E { @value(2) A = 7 };", "::E::A", 7, true},  // "=" wins over @value
  };
  // Each row is parsed into its own tree, which lets the rows reuse the names Color and E without
  // clashing.
  for (const ValueRow &r : rows) {
    Tree t = parse_text(r.idl);
    ASSERT_NE(t, nullptr) << r.idl;
    idl_node *e = lookup(t.get(), r.scoped_name);
    ASSERT_NE(e, nullptr) << r.idl;
    EXPECT_EQ(e->kind, NODE_ENUMERATOR);
    EXPECT_EQ(e->u.enumerator.value.int_value, r.value) << r.idl << " " << r.scoped_name;
    // The node stores the flag as a number, so it is turned into a bool before the comparison.
    EXPECT_EQ(e->u.enumerator.explicit_value != 0, r.explicit_value) << r.idl << " " << r.scoped_name;
  }
}

TEST(SyntaxDecls, EnumerationsInScopesAndUnions) {
  // Enumerators are used both plainly and through their enum, in constants and in labels, and the
  // second union reaches the enum through a typedef.
  Tree t = parse_text(
      "module M { enum Color { RED, GREEN, BLUE };\n"
      "  const long U = GREEN; const long V = Color::BLUE;\n"
      "  union X switch (Color) { case RED: long r; case Color::GREEN: case BLUE: string s; };\n"
      "  typedef Color C2; union Y switch (C2) { case RED: long r; }; };\n"
      "@bit_bound(8) enum B8 { A8 }; @bit_bound enum B0 { A0 };");
  ASSERT_NE(t, nullptr);
  idl_node *color = lookup(t.get(), "::M::Color");
  // Without a @bit_bound annotation the enum records 0, and the same holds for B0 below, whose
  // annotation has no argument. Only B8 gets a real number.
  EXPECT_EQ(color->u.enum_.bit_bound, 0);
  auto enumerators = items<idl_node>(color->u.enum_.enumerators);
  ASSERT_EQ(enumerators.size(), 3u);
  // The full name runs through the enum even though the constant U could name GREEN directly from
  // the module.
  EXPECT_EQ(str(enumerators[1]->scoped_name), "::M::Color::GREEN");
  EXPECT_EQ(enumerators[1]->parent, color);
  idl_node *u = lookup(t.get(), "::M::U");
  EXPECT_EQ(u->u.const_.value.int_value, 1u);
  // The constant keeps the node it was computed from next to the number, so later stages can still
  // tell that U came from GREEN.
  EXPECT_EQ(items(u->u.const_.value.refs), std::vector<void *>{enumerators[1]});
  EXPECT_EQ(lookup(t.get(), "::M::V")->u.const_.value.int_value, 2u);
  idl_node *x = lookup(t.get(), "::M::X");
  EXPECT_EQ(x->u.union_.discriminator.kind, TYPESPEC_ENUM);
  EXPECT_EQ(x->u.union_.discriminator.value.node, color);
  // The branch s carries two labels, one qualified and one plain. They stay in source order and
  // evaluate to 1 and 2.
  auto labels = items<idl_constvalue>(lookup(t.get(), "::M::X::s")->u.case_.labels);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0]->int_value, 1u);
  EXPECT_EQ(labels[1]->int_value, 2u);
  // The discriminator keeps the alias as written, yet the label RED still had to resolve through
  // it, or the parse would have failed.
  EXPECT_EQ(lookup(t.get(), "::M::Y")->u.union_.discriminator.kind, TYPESPEC_ALIAS);
  EXPECT_EQ(lookup(t.get(), "::B8")->u.enum_.bit_bound, 8);
  EXPECT_EQ(lookup(t.get(), "::B0")->u.enum_.bit_bound, 0);
  // Enumerators are names of the module, not definitions to emit.
  EXPECT_EQ(items(lookup(t.get(), "::M")->u.module.definitions).size(), 6u);
}

TEST(SyntaxDecls, BitmasksNumberPositionsOn) {
  // An unannotated flag takes the position after the one before it, starting at 0. In P, G1 is
  // placed at 3, so G2 falls at 4, and G3 then jumps to 8.
  Tree t = parse_text(
      "bitmask Flags { F1, F2, F3 };\n"
      "bitmask P { @position(3) G1, G2, @position(8) G3 };\n"
      "@bit_bound(16) bitmask S { Y };");
  ASSERT_NE(t, nullptr);
  struct {
    const char *name;
    int32_t position;
  } rows[] = {{"::Flags::F1", 0}, {"::Flags::F2", 1}, {"::Flags::F3", 2},
              {"::P::G1", 3},     {"::P::G2", 4},     {"::P::G3", 8}};
  for (const auto &r : rows) EXPECT_EQ(lookup(t.get(), r.name)->u.bit_value.position, r.position) << r.name;
  // A bitmask without the annotation gets a bound of 32, unlike an enum, which records 0.
  EXPECT_EQ(lookup(t.get(), "::Flags")->u.bitmask.bit_bound, 32);
  EXPECT_EQ(lookup(t.get(), "::S")->u.bitmask.bit_bound, 16);
  EXPECT_EQ(items(lookup(t.get(), "::Flags")->u.bitmask.bit_values).size(), 3u);
  // Bit values are not names of the enclosing scope.
  EXPECT_EQ(parse_text("bitmask Flags { F1 }; const long C = F1;"), nullptr);
}

// The shape of real statistics types: a union switched on a bitmask whose
// labels name its flags unqualified, as they are declared.
TEST(SyntaxDecls, UnionsDiscriminatedByBitmasks) {
  // The module constant LATENCY has the same name as a flag, so a label resolved in the wrong
  // scope would show up as 77.
  Tree t = parse_text(
      "module Stats {\n"
      "  @bit_bound(16) bitmask EventKind { @position(0) LATENCY, @position(1) THROUGHPUT, @position(9) DISCOVERY };\n"
      "  const long LATENCY = 77;\n"
      "  union Data switch (EventKind) {\n"
      "    case LATENCY: double latency;\n"
      "    case EventKind::THROUGHPUT: case THROUGHPUT | DISCOVERY: long count;\n"
      "    default: octet other; };\n"
      "  typedef EventKind Kinds; union ByAlias switch (Kinds) { case DISCOVERY: long d; };\n"
      "  const unsigned long BOTH = EventKind::LATENCY | EventKind::DISCOVERY; };");
  ASSERT_NE(t, nullptr);
  idl_node *kind = lookup(t.get(), "::Stats::EventKind");
  idl_node *data = lookup(t.get(), "::Stats::Data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->kind, NODE_UNION);
  // The discriminator kind tells a bitmask from an enum, and the node pointer leads to its flags.
  EXPECT_EQ(data->u.union_.discriminator.kind, TYPESPEC_BITMASK);
  EXPECT_EQ(data->u.union_.discriminator.value.node, kind);
  // A plain label names the discriminator's flag before the module's constant.
  auto latency = items<idl_constvalue>(lookup(t.get(), "::Stats::Data::latency")->u.case_.labels);
  ASSERT_EQ(latency.size(), 1u);
  // A flag used as a label has the value of its bit, not its position: LATENCY is at position 0,
  // which gives 1 shifted by 0, or 1.
  EXPECT_EQ(latency[0]->int_value, 1u);
  // The reference list confirms the choice of scope independently of the number, since it must
  // hold the flag's node.
  EXPECT_EQ(items(latency[0]->refs), std::vector<void *>{lookup(t.get(), "::Stats::EventKind::LATENCY")});
  auto count = items<idl_constvalue>(lookup(t.get(), "::Stats::Data::count")->u.case_.labels);
  ASSERT_EQ(count.size(), 2u);
  EXPECT_EQ(count[0]->int_value, 2u);
  // THROUGHPUT at position 1 gives 2 and DISCOVERY at position 9 gives 0x200, so the combined
  // label is 0x202.
  EXPECT_EQ(count[1]->int_value, 0x202u);
  // The source text of the expression is kept beside its value.
  EXPECT_EQ(str(count[1]->text), "THROUGHPUT | DISCOVERY");
  idl_node *by_alias = lookup(t.get(), "::Stats::ByAlias");
  EXPECT_EQ(by_alias->u.union_.discriminator.kind, TYPESPEC_ALIAS);
  // Flags can also be named plainly when the bitmask is reached through a typedef.
  EXPECT_EQ(items<idl_constvalue>(lookup(t.get(), "::Stats::ByAlias::d")->u.case_.labels)[0]->int_value, 0x200u);
  // Outside such labels a flag is named through its bitmask.
  EXPECT_EQ(lookup(t.get(), "::Stats::BOTH")->u.const_.value.int_value, 0x201u);
}

TEST(SyntaxDecls, BitsetsKeepDeclarationOrder) {
  Tree t = parse_text(
      "const long W = 5;\n"
      "bitset B { bitfield<3> a; bitfield<W, octet> b; bitfield<1, boolean> c; bitfield<12, unsigned short> d; };\n"
      "bitset B2 : B { bitfield<2> e; };\n"
      "typedef bitset In { bitfield<4> f; } InT; typedef B BT;");
  ASSERT_NE(t, nullptr);
  idl_node *b = lookup(t.get(), "::B");
  auto fields = items<idl_node>(b->u.bitset.bitfields);
  ASSERT_EQ(fields.size(), 4u);
  // These three arrays run parallel to the fields, one entry per bitfield. A kind of 0 marks a
  // bitfield declared without a destination type, such as a.
  const char *names[] = {"a", "b", "c", "d"};
  const uint64_t widths[] = {3, 5, 1, 12};
  const uint32_t kinds[] = {0, TYPESPEC_OCTET, TYPESPEC_BOOLEAN, TYPESPEC_USHORT};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(str(fields[i]->name), names[i]);
    EXPECT_EQ(fields[i]->u.bitfield.width.int_value, widths[i]);
    EXPECT_EQ(fields[i]->u.bitfield.destination_kind, kinds[i]);
  }
  // The width was checked above as the number 5. The name of the constant it came from survives in
  // the text.
  EXPECT_EQ(str(fields[1]->u.bitfield.width.text), "W");
  EXPECT_EQ(lookup(t.get(), "::B2")->u.bitset.base, b);
  // A typedef may define its bitset in place. The bitset is then registered under its own name
  // too, and the typedef points at that node.
  idl_node *in_t = lookup(t.get(), "::InT");
  EXPECT_EQ(in_t->u.typedef_.type.kind, TYPESPEC_BITSET);
  EXPECT_EQ(in_t->u.typedef_.type.value.node, lookup(t.get(), "::In"));
  idl_node *bt = lookup(t.get(), "::BT");
  EXPECT_EQ(bt->u.typedef_.type.kind, 0u);  // a bitset named by a typedef
  EXPECT_EQ(bt->u.typedef_.type.value.node, b);
}

// Gathers the names in list order, so one comparison checks content, count and order together.
std::vector<std::string> names_of(pn_linkedlist *list) {
  std::vector<std::string> out;
  for (idl_node *n : items<idl_node>(list)) out.push_back(str(n->name));
  return out;
}

TEST(SyntaxDecls, OperationsParametersAndDirections) {
  // The text includes a parameter with no direction, a line break right after a direction, an
  // undeclared exception in a raises list and an interface derived from a typedef. None of these
  // may fail the parse.
  Tree t = parse_text(
      "exception E { long code; string why; };\n"
      "interface I {\n"
      "  long f(in long a, inout string b, out double c, short d) raises (E, Nope);\n"
      "  void g(in\nlong a);\n"
      "  @oneway void h();\n"
      "};\n"
      "interface J : I { };\n"
      "struct S { long x; }; typedef S ST; interface K : ST { };");
  ASSERT_NE(t, nullptr);
  idl_node *f = lookup(t.get(), "::I::f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, NODE_OPERATION);
  EXPECT_EQ(f->u.operation.return_type.kind, TYPESPEC_LONG);
  auto params = items<idl_node>(f->u.operation.parameters);
  ASSERT_EQ(params.size(), 4u);
  // The last parameter, short d, gives no direction and is recorded as "in".
  const char *directions[] = {"in", "inout", "out", "in"};
  const uint32_t kinds[] = {TYPESPEC_LONG, TYPESPEC_STRING, TYPESPEC_DOUBLE, TYPESPEC_SHORT};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(str(params[i]->u.parameter.direction), directions[i]);
    EXPECT_EQ(params[i]->u.parameter.type.kind, kinds[i]);
    EXPECT_EQ(params[i]->parent, f);
  }
  EXPECT_EQ(str(params[1]->scoped_name), "::I::f::b");
  EXPECT_EQ(lookup(t.get(), "::I::f::b"), nullptr);  // parameters are not registered
  auto raises = items<idl_scoped_name>(f->u.operation.raises);
  ASSERT_EQ(raises.size(), 1u);  // Nope is reported and left out
  EXPECT_EQ(str(raises[0]->parts[0]), "E");
  idl_node *g = lookup(t.get(), "::I::g");
  EXPECT_EQ(g->u.operation.return_type.kind, TYPESPEC_VOID);
  // The direction must come out as plain "in", with the line break that follows it in the source
  // left out.
  EXPECT_EQ(str(items<idl_node>(g->u.operation.parameters)[0]->u.parameter.direction), "in");
  EXPECT_EQ(items<annoappl>(lookup(t.get(), "::I::h")->u.operation.annotations).size(), 1u);
  EXPECT_EQ(lookup(t.get(), "::J")->u.interface.base, lookup(t.get(), "::I"));
  // The base is the typedef node itself, not the structure behind it, so a reader of the base has
  // to follow the alias.
  EXPECT_EQ(lookup(t.get(), "::K")->u.interface.base, lookup(t.get(), "::ST"));

  idl_node *e = lookup(t.get(), "::E");
  EXPECT_EQ(e->kind, NODE_EXCEPTION);
  EXPECT_EQ(names_of(e->u.exception.members), (std::vector<std::string>{"code", "why"}));
  // The members are held in a map as well as in the list, and both must have the same two entries.
  EXPECT_EQ(e->u.exception.member_map->size, 2u);
}

TEST(SyntaxDecls, AttributesAndTheirAccessors) {
  // Covers a plain attribute, a readonly one, two names in one declaration, and separate exception
  // lists for reading and writing.
  Tree t = parse_text(
      "exception E { long c; };\n"
      "interface I {\n"
      "  void a();\n"
      "  void b();\n"
      "  attribute long x;\n"
      "  readonly attribute string<5> y raises (E);\n"
      "  attribute string p, q;\n"
      "  attribute short z getraises (E) setraises (E);\n"
      "};");
  ASSERT_NE(t, nullptr);
  idl_node *i = lookup(t.get(), "::I");
  // Accessors follow the user's own operations in attribute order, setter first. The readonly y
  // adds only a getter, and "p, q" adds a pair for each name.
  EXPECT_EQ(names_of(i->u.interface.operations),
            (std::vector<std::string>{"a", "b", "set_attribute_x", "get_attribute_x", "get_attribute_y",
                                      "set_attribute_p", "get_attribute_p", "set_attribute_q", "get_attribute_q",
                                      "set_attribute_z", "get_attribute_z"}));
  EXPECT_EQ(names_of(i->u.interface.attributes), (std::vector<std::string>{"x", "y", "p", "q", "z"}));
  // A setter returns nothing and takes one "in" parameter that has the attribute's name and type.
  // The getter takes over the type as its return type.
  idl_node *setx = lookup(t.get(), "::I::set_attribute_x");
  EXPECT_EQ(setx->u.operation.return_type.kind, TYPESPEC_VOID);
  auto sp = items<idl_node>(setx->u.operation.parameters);
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(str(sp[0]->name), "x");
  EXPECT_EQ(str(sp[0]->u.parameter.direction), "in");
  EXPECT_EQ(sp[0]->u.parameter.type.kind, TYPESPEC_LONG);
  EXPECT_EQ(lookup(t.get(), "::I::get_attribute_x")->u.operation.return_type.kind, TYPESPEC_LONG);
  EXPECT_EQ(str(items<idl_node>(lookup(t.get(), "::I::set_attribute_q")->u.operation.parameters)[0]->name), "q");

  idl_node *gety = lookup(t.get(), "::I::get_attribute_y");
  EXPECT_EQ(gety->u.operation.return_type.kind, TYPESPEC_STRING);
  // The string bound has to be carried over to the getter as well, not just the kind.
  EXPECT_EQ(gety->u.operation.return_type.value.bound, 5);
  EXPECT_EQ(items<idl_node>(i->u.interface.attributes)[1]->u.attribute.readonly, 1);
  EXPECT_EQ(items(gety->u.operation.raises).size(), 1u);
  EXPECT_EQ(lookup(t.get(), "::I::set_attribute_y"), nullptr);
  // Each list goes to its own accessor: getraises to the getter and setraises to the setter.
  EXPECT_EQ(items(lookup(t.get(), "::I::get_attribute_z")->u.operation.raises).size(), 1u);
  EXPECT_EQ(items(lookup(t.get(), "::I::set_attribute_z")->u.operation.raises).size(), 1u);
}

}  // namespace
