// Invalid IDL: each input fails the whole parse with exactly the lines given
// (level letter, then "file:line: message"; text input names no file).
#include <gtest/gtest.h>

#include "syntax_test_util.h"
#include "str_cat.h"

using namespace korvo::idl::test;

namespace {

// One invalid input with its complete expected log, in order. When a failure inside a declaration
// also makes the enclosing step report, the row lists both lines.
struct ErrorRow {
  const char *idl;
  std::vector<std::string> lines;
};

// Every row must yield no tree and exactly its own messages. The line number in a message is part
// of the contract: inputs are split with line breaks so that a wrong position shows. Messages
// quote the source expression, so a bound of 1 - 3 is reported as written and not as -2, while a
// few messages carry no position.
TEST(SyntaxErrors, TableOfInvalidInputs) {
  // Some rows turn on lookup rules. In P, the name Q inside R means the nearer, empty module Q,
  // and the search does not fall back to the outer one that has X. A constant is not visible in
  // its own initializer. Label checks use bit values: with a bound of 8, B at position 8 gives
  // 0x100, so A | B is 0x101 and exceeds 0xFF. Likewise 65536 is bit 16, one past a 16-bit mask,
  // and the message names M even though the union switches on its alias T.
  const ErrorRow rows[] = {
      // Names and scopes.
      {"struct A; struct A;", {"E :1: Duplicate name 'A'"}},
      {"struct A { long x; };\nstruct A;", {"E :2: Duplicate name 'A'"}},
      {"struct A { long x; long x; };", {"E :1: Duplicate name 'x'"}},
      {"struct A {\n long A;\n};", {"E :2: Duplicate name 'A'"}},
      {"struct A { long short_; double\n  double; };", {"E :2: Duplicate name 'double'"}},
      {"struct A { long int8; };", {"E :1: Duplicate name 'int8'"}},
      {"struct TRUE { long x; };", {"E :1: Duplicate name 'TRUE'"}},
      {"module M { module M { }; };", {"E :1: Duplicate name 'M'"}},
      {"struct M { long x; };\nmodule M { };", {"E :2: Duplicate name 'M'"}},
      {"const long C = 1;\nconst long C = 2;", {"E :2: Duplicate name 'C'"}},
      {"union U switch (long) { case 1: long x; case 2: long x; };", {"E :1: Duplicate name 'x'"}},
      {"module P { module Q { struct X { long x; }; };\n module R { module Q { };\n struct Y { Q::X q; }; }; };",
       {"E :3: Failed to find 'X'"}},
      {"module M { struct S { long x; }; };\nstruct T { ::S s; };", {"E :2: Failed to find 'S'"}},
      // Types.
      {"struct A {\n\n  Foo x;\n};", {"E :3: Failed to find 'Foo'"}},
      {"module A { };\nstruct S { A::B x; };", {"E :2: Failed to find 'B'"}},
      {"const long N = 1;\nstruct S { N x; };", {"E :2: 'N' is not a type"}},
      {"module A { };\nstruct S { A x; };", {"E :2: 'A' is not a type"}},
      {"struct S { fixed<5,2> f; };", {"E :1: Unsupported type 'fixed<5,2>'"}},
      {"struct S { map<long, long> m; };", {"E :1: Unsupported type 'map<long, long>'"}},
      {"struct S { long a[0]; };", {"E :1: Array size must be positive: 0"}},
      {"struct S { long a[2][-1]; };", {"E :1: Array size must be positive: -1"}},
      {"struct S { string<-1> s; };", {"E :1: Bound must not be negative: -1"}},
      {"struct S { sequence<long, 1 - 3> s; };", {"E :1: Bound must not be negative: 1 - 3"}},
      {"struct S { sequence<long, 2.5> s; };", {"E :1: Integer expression expected: 2.5"}},
      // Structures and unions.
      {"struct A { long x; };\nstruct A { long y; };", {"E :2: 'A' type does not match previous declaration"}},
      {"union U;\nstruct U { long x; };", {"E :2: 'U' type does not match previous declaration"}},
      {"struct A;\nstruct B : A { long x; };", {"E :2: Inherited 'A' in '::B' is not struct"}},
      {"struct B : X { long x; };", {"E :1: Failed to find struct to inherit in '::B'"}},
      {"const long K = 1; struct B : K { long x; };", {"E :1: Inherited 'K' in '::B' is not struct"}},
      {"union U switch (wchar) { case 1: long x; };", {"E :1: Statement requires expression of integer type"}},
      {"union U switch (double) { case 1: long x; };", {"E :1: Statement requires expression of integer type"}},
      {"typedef string Str;\nunion U switch (Str) { case 1: long x; };",
       {"E :2: Statement requires expression of integer type"}},
      {"typedef long Arr[2];\nunion U switch (Arr) { case 1: long x; };",
       {"E :2: Statement requires expression of integer type"}},
      {"struct S { long x; };\nunion U switch (S) { case 1: long x; };",
       {"E :2: Statement requires expression of integer type"}},
      {"union U switch (Nope) { case 1: long x; };", {"E :1: Failed to find 'Nope'"}},
      {"typedef float F;\nunion U switch (F) { case 1: long x; };",
       {"E :2: Statement requires expression of integer type"}},
      {"bitmask M { A };\nunion U switch (M) {\n case B: long x; };", {"E :3: Failed to find 'B'"}},
      {"bitmask M { @position(64) A };\nunion U switch (M) {\n case A: long x; };",
       {"E :3: Position 64 of 'A' is outside a 64-bit value"}},
      {"@bit_bound(8) bitmask M { A, @position(8) B };\nunion U switch (M) {\n case A | B: long x; };",
       {"E :3: Label 'A | B' has bits outside the 8 of 'M'"}},
      {"@bit_bound(16) bitmask M { A };\ntypedef M T;\nunion U switch (T) {\n case 65536: long x; };",
       {"E :4: Label '65536' has bits outside the 16 of 'M'"}},
      // A macro that names itself expands once, so the name is left for the
      // parser to refuse: the compile ends at once with an error, not a loop.
      {"#define A A + 1\nconst long X = A;", {"E :2: Failed to find 'A'"}},
      {"union U switch (long) {\n case 1: long x;\n case X: long y; };", {"E :3: Failed to find 'X'"}},
      // Constants and expressions.
      {"const long Z = UNDECLARED + 1;", {"E :1: Failed to find 'UNDECLARED'"}},
      {"const long Z = Z + 1;", {"E :1: Failed to find 'Z'"}},
      {"const double R = 1.5 | 1;", {"E :1: Wrong type argument to '|'"}},
      {"const long R = 2.5 % 2;", {"E :1: Wrong type argument to '%'"}},
      {"const long S = ~1.5;", {"E :1: Wrong type argument to bit-complement"}},
      {"const long D =\n  1 / 0;", {"E :2: Division by zero"}},
      {"const long D = 1 % (2 - 2);", {"E :1: Division by zero"}},
      {"const double D = 1.0 / 0.0;", {"E :1: Division by zero"}},
      {"const wchar W = L'a';", {"E :1: Unsupported constant type 'wchar'"}},
      {"const fixed X = 1.5d;", {"E :1: Unsupported constant type 'fixed'"}},
      {"const long W = L'a';", {"E :1: Unsupported expression 'L'a''"}},
      {"native N;", {"E :1: Native declarations are not supported"}},
      // Enumerations, bitmasks and bitsets.
      {"module M { enum E { A }; enum F { A }; };", {"E Failed to add item to hashmap"}},
      {"enum E { A, A };", {"E :1: Duplicate name 'A'"}},
      {"enum E { E };", {"E :1: Duplicate name 'E'"}},
      {"enum E { A = Q };", {"E :1: Failed to find 'Q'"}},
      {"bitmask B { X, X };", {"E :1: Duplicate name 'X'"}},
      {"enum Color { RED };\nbitset B3 : Color { bitfield<2> c; };",
       {"E :2: Inherited 'Color' in '::B3' is not bitset"}},
      {"bitset B : Nope { bitfield<2> c; };", {"E :1: Failed to find bitset to inherit in '::B'"}},
      {"bitset B { bitfield<3>; };", {"E :1: Unnamed bitfields are not supported"}},
      {"bitset B { bitfield<3> a; bitfield<2> a; };", {"E :1: Duplicate name 'a'"}},
      // Interfaces and exceptions.
      {"struct I { long x; };\ninterface I { };", {"E [Inteface] Duplicate name 'I'"}},
      {"exception X { long c; };\nexception X { long d; };", {"E :2: Duplicate name 'X'"}},
      {"exception X { Nope c; };", {"E :1: Failed to find 'Nope'"}},
      {"module M { exception X { long c; long c; }; };", {"E :1: Duplicate name 'c'", "E Failed excpetion"}},
      {"struct S { long x; };\ninterface J : S { };", {"E :2: Inherited 'S' in '::J' is not struct"}},
      {"interface J : K { };", {"E :1: Failed to find struct to inherit in '::J'"}},
      {"interface I { void f(); void f(); };", {"E :1: Duplicate name 'f'"}},
      {"interface I {\n long get_attribute_x();\n attribute long x; };",
       {"E :3: Duplicate name 'get_attribute_x'",
        "E It is illegal to have an interface with an attribute named 'x' and user-defined operations "
        "named 'get_attribute_x' or 'set_attribute_x'"}},
      {"interface I { attribute long x getraises (Nope); };",
       {"F Undefined Excpetion", "W Unsupported keyword: raises"}},
      {"interface I { attribute long x; attribute short x; };", {"E Failed to add item to hashmap"}},
      {"interface I { void f(in Nope p); };", {"E :1: Failed to find 'Nope'"}},
      // The grammar.
      {"struct S { long x; }", {"E Failed to parse: :1"}},
      {"struct S {\n  long x\n};", {"E Failed to parse: :3"}},
  };
  size_t checked = 0;
  for (const ErrorRow &r : rows) {
    // The capture lives for one row, so messages from earlier rows cannot satisfy or spoil this
    // comparison.
    LogCapture log;
    Tree t = parse_text(r.idl);
    // These are EXPECT checks, so one wrong row does not hide the results of those after it. The
    // input is printed to identify the row.
    EXPECT_EQ(t, nullptr) << r.idl;
    std::vector<std::string> expected = r.lines;
    for (std::string &e : expected)
      if (e.rfind("Failed to parse", 0) == 0) e = "E " + e;
    // Comparing the full list also catches extra messages, such as a second error caused by the
    // first.
    EXPECT_EQ(log.lines(), expected) << r.idl;
    checked++;
  }
  // A loop over an emptied table would pass without testing anything, hence a lower limit on the
  // rows run.
  EXPECT_GE(checked, 30u);
}

// Annotation parameters may name values that no declaration defines; the name
// then reaches the type description through the parameter's text.
TEST(SyntaxErrors, AnnotationParametersMayNameUndeclaredValues) {
  LogCapture log;
  // Q is declared nowhere. The same name in an enumerator's initializer is an error in the table
  // above, but here the parse must succeed.
  Tree t = parse_text("struct S { @range(min = Q + 1) long x; };");
  ASSERT_NE(t, nullptr);
  // No message of any level is accepted, so the unknown name must not even cause a warning.
  EXPECT_TRUE(log.lines().empty());
}

// Three kinds of nesting are each refused with their own message: expressions, types and modules.
// The depths lie above the limits without marking where those limits are, so a moderate change of
// a limit leaves the test valid.
TEST(SyntaxErrors, DeepNestingIsRefusedNotCrashed) {
  std::string deep = "const long D = ";
  // Each round adds a unary minus and an opening parenthesis, two constructs that both nest.
  for (int i = 0; i < 300; i++) deep += "-(";
  // The 300 closing parentheses match the opening ones, so the input is grammatical and only its
  // depth can be the reason for the refusal.
  deep += korvo::test::cat("1", std::string(300, ')'), ";");
  LogCapture log;
  Tree t = parse_text(deep);
  EXPECT_EQ(t, nullptr);
  ASSERT_FALSE(log.lines().empty());
  // The first line must be the depth error. Further lines may follow it, and they are not checked.
  EXPECT_EQ(log.lines()[0], "E :1: Expression nested too deeply");

  std::string seq;
  for (int i = 0; i < 80; i++) seq += "sequence<";
  seq += "long";
  // The space after each bracket keeps two neighbours from being read as the shift operator ">>",
  // which would be a different error.
  for (int i = 0; i < 80; i++) seq += "> ";
  LogCapture log2;
  EXPECT_EQ(parse_text("struct S { " + seq + " s; };"), nullptr);
  ASSERT_FALSE(log2.lines().empty());
  // For types and modules it is the last line that counts, so earlier messages are tolerated.
  EXPECT_EQ(log2.lines().back(), "E :1: Type nested too deeply");

  std::string modules;
  // Each module gets its own number, because a module named like the one around it is refused as a
  // duplicate before depth matters.
  for (int i = 0; i < 200; i++) modules += "module m" + std::to_string(i) + " { ";
  modules += "const long x = 1;";
  for (int i = 0; i < 200; i++) modules += " };";
  LogCapture log3;
  EXPECT_EQ(parse_text(modules), nullptr);
  // Reading the last element of an empty log would be undefined, so the test stops here if nothing
  // was reported.
  ASSERT_FALSE(log3.lines().empty());
  EXPECT_EQ(log3.lines().back(), "E :1: Modules nested too deeply");
}

}  // namespace
