// IDL grammar: automaton layout, rule names, and the trees (or failures) that
// snippets of IDL produce.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <korvodds/idl_grammars.h>
#include <korvodds/peg.h>

#include "idl_rules.h"
#include "idl/frontend/idl_corpus.h"
#include "idl/frontend/limited_alloc.h"
#include "memory.h"

namespace {

// Checks the IDL parser by parsing short texts and comparing the resulting trees, text spans and
// error positions with expected ones. Each fixture test gets its own parser; parse_text runs it
// and keeps the text beside the result, because nodes record offsets into that text. Most cases go
// through check, which follows a path of child indexes to one node and compares its rendered form
// with a string. Other tests look at the automaton table, construction under a limited allocator,
// a large generated text and malformed input.
struct ParserDeleter {
  void operator()(parser *p) const { parser_delete(p); }
};
struct AstDeleter {
  // unique_ptr skips its deleter for a null pointer, so a missing result never gets here.
  void operator()(ast *a) const { ast_recursive_delete(a); }
};
using ParserPtr = std::unique_ptr<parser, ParserDeleter>;
using AstPtr = std::unique_ptr<ast, AstDeleter>;

// One parse of a text, keeping the text alive for the spans.
struct Parsed {
  std::string text;
  AstPtr result;
  // False both for a null result and for an error node; tests that care about the difference look
  // at result themselves.
  bool ok() const { return result && result->kind == PEG_NODE_TREE; }
};

Parsed parse_text(const parser *p, std::string text) {
  Parsed r{std::move(text), nullptr};
  input in;
  // Points at r.text, not at the parameter, whose content has been moved away.
  input_init(&in, r.text.data(), r.text.size());
  r.result.reset(parse(p, &in));
  return r;
}

// "name(child child ...)" for tree nodes, 'c' for character nodes.
std::string render(const ast *a) {
  if (a->kind == PEG_NODE_CHAR) return std::string("'") + static_cast<char>(a->data.c) + "'";
  if (a->kind != PEG_NODE_TREE) return "?";
  const ast_tree *t = a->data.tree;
  // The range check turns an unknown type into a visible #bad instead of reading past the name
  // table.
  std::string s = t->type < IDL_RULE_COUNT ? idl_type_strings[t->type] : "#bad";
  // A node without children prints as its bare name, so leaves carry no empty parentheses in the
  // expected strings.
  if (t->children->count == 0) return s;
  s += "(";
  for (size_t i = 0; i < t->children->count; i++) {
    if (i) s += " ";
    s += render(static_cast<const ast *>(vector_get(t->children, i)));
  }
  return s + ")";
}

// Follows child indexes from a and returns null as soon as the path leaves the tree. An empty path
// returns a itself. For a struct, {0, 1, 0} means the first definition, its second child (the
// first member, after the name) and that member's first child.
const ast *child_at(const ast *a, const std::vector<size_t> &path) {
  for (size_t i : path) {
    if (a == nullptr || a->kind != PEG_NODE_TREE || i >= a->data.tree->children->count) return nullptr;
    a = static_cast<const ast *>(vector_get(a->data.tree->children, i));
  }
  return a;
}

// Needs a non-null tree node, as character nodes have no start and end. The end offset is
// exclusive, so the length is end minus start.
std::string span(const Parsed &p, const ast *a) {
  const ast_tree *t = a->data.tree;
  return p.text.substr(t->start, t->end - t->start);
}

class IdlGrammar : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.reset(idl_parser_new());
    // A fatal failure in SetUp keeps the test body from running, so the tests use p_ without
    // checking it.
    ASSERT_NE(p_, nullptr);
  }
  ParserPtr p_;
};

TEST_F(IdlGrammar, AutomataAndRuleNames) {
  // Automaton 0 is the specification rule, so a parse begins at the root of the grammar.
  EXPECT_EQ(p_->start, 0u);
  EXPECT_EQ(p_->eof_check, 1);
  // 221 rule automata plus 53 look-ahead automata. This is an ASSERT because the loops below index
  // up to 273.
  ASSERT_EQ(p_->count, 274u);
  EXPECT_EQ(IDL_RULE_COUNT, 221);
  EXPECT_EQ(IDL_AUTOMATON_COUNT, 274);

  size_t modes[5] = {};
  for (size_t i = 0; i < 221; i++) {
    // A rule's type equals its index, which lets render use the type directly as an index into
    // idl_type_strings.
    EXPECT_EQ(p_->automata[i].type, i);
    // Also keeps the index into modes within bounds.
    ASSERT_LT(p_->automata[i].mode, 3);
    modes[p_->automata[i].mode]++;
  }
  // The three counts add up to 221, so every rule has exactly one of these modes.
  EXPECT_EQ(modes[PEG_FA_TREE], 118u);
  EXPECT_EQ(modes[PEG_FA_PRUNE], 27u);
  EXPECT_EQ(modes[PEG_FA_VOID], 76u);
  for (size_t i = 221; i < 274; i++) {
    // Look-ahead automata have type 0, the same as specification, so only the mode tells them
    // apart.
    EXPECT_EQ(p_->automata[i].mode, PEG_FA_NOT) << i;
    EXPECT_EQ(p_->automata[i].type, 0u) << i;
  }

  // Which rules call which look-ahead automata.
  auto calls = [&](size_t from, size_t to) {
    // Looks only at the direct call edges of one automaton, not at calls made further down.
    const fa &a = p_->automata[from];
    for (size_t s = 0; s < a.state_count; s++) {
      for (size_t k = 0; k < a.states[s].edge_count; k++) {
        const edge &e = a.states[s].edges[k];
        if (e.trans.kind == PEG_TRANS_CALL && e.trans.value.automaton == to) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(calls(IDL_character_literal, 221));
  EXPECT_TRUE(calls(IDL_string_literal, 222));
  EXPECT_TRUE(calls(IDL_inherit_dcl, 223));
  // Keyword rules and their look-aheads run in the same order: keyword k uses automaton 224 + k,
  // so the 50 keywords take 224 to 273.
  for (size_t k = 0; k < 50; k++) {
    EXPECT_TRUE(calls(IDL_KW_MODULE + k, 224 + k)) << k;
    // Each keyword's look-ahead tests for a following identifier.
    EXPECT_TRUE(calls(224 + k, IDL_ID)) << k;
  }

  const std::set<std::string> names(idl_type_strings, idl_type_strings + 221);
  // A set drops duplicates, so 221 entries mean that no two rules share a name.
  EXPECT_EQ(names.size(), 221u);
  // Samples from across the table; a rule added or removed in the middle would shift the later
  // ones. The strings are compared letter for letter, PERSENT and KW_ARTTRIBUTE included.
  EXPECT_STREQ(idl_type_strings[0], "specification");
  EXPECT_STREQ(idl_type_strings[63], "literal");
  EXPECT_STREQ(idl_type_strings[114], "struct_def");
  EXPECT_STREQ(idl_type_strings[133], "identifier");
  EXPECT_STREQ(idl_type_strings[136], "ID");
  EXPECT_STREQ(idl_type_strings[149], "PERSENT");
  EXPECT_STREQ(idl_type_strings[173], "KW_ARTTRIBUTE");
  EXPECT_STREQ(idl_type_strings[200], "KW_ANNOTATION");
  EXPECT_STREQ(idl_type_strings[220], "EOF");
  // The constants must agree with the string table: struct_def is at 114 in both.
  EXPECT_EQ(IDL_struct_def, 114);
  EXPECT_EQ(IDL_KW_UINT64, 209);
}

// Each parser has its own owner that deletes it, so neither the object nor its automata array may
// be shared between two calls.
TEST_F(IdlGrammar, EachCallBuildsAFreshParser) {
  ParserPtr other(idl_parser_new());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other.get(), p_.get());
  EXPECT_NE(other->automata, p_->automata);
}

using korvo::test::g_allocations_left;
using korvo::test::g_limited;

// Retries construction with a growing allocation budget until it succeeds. It uses no fixture, so
// no other parser of this test is alive while the allocator is swapped.
TEST(IdlGrammarMemory, ConstructorFailsWholeOrNotAtAll) {
  korvo::test::use_limited_allocation();
  // Stays -1 if no budget suffices, which makes the final check fail.
  long needed = -1;
  // Tries each budget up to 64 and then every seventh, 71, 78 and so on, to keep the run short.
  // The result can therefore lie up to 6 above the smallest budget that works.
  for (long n = 0; n < 100000; n += (n < 64 ? 1 : 7)) {
    g_allocations_left = n;
    g_limited = true;
    parser *p = idl_parser_new();
    // The limit covers only the constructor call; deletion and the checks run without it.
    g_limited = false;
    if (p != nullptr) {
      EXPECT_EQ(p->count, 274u);
      // Deleted before the allocator is switched back, so the memory returns through the same
      // functions that supplied it.
      parser_delete(p);
      needed = n;
      break;
    }
  }
  korvo::test::use_c_allocation();
  // Every shorter budget gave no parser (and, under the leak checker, left
  // nothing behind); some budget was enough.
  EXPECT_GT(needed, 274);
}

// One snippet with the node to inspect. An empty path compares the whole tree, and a null tree
// leaves the path unused.
struct Case {
  const char *text;
  std::vector<size_t> path;  // from the specification node
  const char *tree;          // expected subtree; null: the parse fails
};

const char *const kLong = "type_spec(integer_type(signed_long_int))";
// Children 0 and 1 of const_dcl are the type and the name, which puts the expression at index 2.
const std::vector<size_t> kConstValue = {0, 2};     // const_dcl's expression
const std::vector<size_t> kMemberType = {0, 1, 0};  // struct_def -> member -> type_spec

// Wrappers that put a snippet where the grammar expects it.
std::string as_const(const std::string &expr) {
  // The declared type is long even for string and character cases, because the grammar does not
  // match the value against the type.
  return "const long x = " + expr + ";";
}
std::string as_member(const std::string &type) {
  return "struct S { " + type + " m; };";
}

// A failed ASSERT in here leaves only this function, so the calling loop still goes through the
// remaining cases.
void check(const parser *p, const std::string &text, const std::vector<size_t> &path, const char *tree) {
  Parsed r = parse_text(p, text);
  ASSERT_NE(r.result, nullptr) << text;
  if (tree == nullptr) {
    // A snippet that should fail must yield an error node; a null result has already been rejected
    // above.
    EXPECT_EQ(r.result->kind, PEG_NODE_ERROR) << text << " gave " << render(r.result.get());
    return;
  }
  ASSERT_TRUE(r.ok()) << text;
  EXPECT_EQ(r.result->data.tree->type, static_cast<size_t>(IDL_specification));
  const ast *node = child_at(r.result.get(), path);
  ASSERT_NE(node, nullptr) << text << " has no such node in " << render(r.result.get());
  EXPECT_EQ(render(node), tree) << text;
}

// Paths count tree children only, and keywords and punctuation are not among them. In the
// interface with g, {0, 1, 0, 0, 2, 0} runs through interface_dcl, interface_body, export, op_dcl
// and parameter_dcl to param_dcl. Near misses sit beside accepted forms: an empty struct parses,
// while an empty enum or bitmask does not.
TEST_F(IdlGrammar, Definitions) {
  const Case cases[] = {
      {"", {}, "specification"},
      {" \t\r\n ", {}, "specification"},
      {"module M { };", {}, "specification(module_dcl(identifier))"},
      {"module M { struct A { long x; }; };",
       {0},
       "module_dcl(identifier struct_def(identifier member(type_spec(integer_type("
       "signed_long_int)) declarators(declarator(simple_declarator(identifier))))))"},
      {"module M { module N { }; };", {0, 1}, "module_dcl(identifier)"},
      {"struct A { long x; }", {}, nullptr},
      {"struct A;", {0}, "struct_forward_dcl(identifier)"},
      {"union U;", {0}, "union_forward_dcl(identifier)"},
      {"@final struct A;", {}, nullptr},
      {"struct E { };", {0}, "struct_def(identifier)"},
      {"struct B : A { };", {0}, "struct_def(identifier inherit_dcl(scoped_name(identifier)))"},
      {"struct B : ::A { };", {0, 1}, "inherit_dcl(scoped_name(':' ':' identifier))"},
      {"struct B :::A { };", {}, nullptr},
      {"union U switch (long) { case 1: case 2: long a; default: short b; };",
       {0},
       "union_def(identifier switch_type_spec(integer_type(signed_long_int)) switch_body("
       "case(case_label(integer_literal) case_label(integer_literal) element_spec("
       "type_spec(integer_type(signed_long_int)) declarator(simple_declarator(identifier))))"
       " case(case_label element_spec(type_spec(integer_type(signed_short_int)) "
       "declarator(simple_declarator(identifier))))))"},
      {"union U switch (long double) { case 1: long a; };", {}, nullptr},
      {"union U switch (char) { };", {}, nullptr},
      {"enum E { A = 1, B };",
       {0},
       "enum_dcl(identifier enumerator(identifier positive_int_const(integer_literal)) "
       "enumerator(identifier))"},
      {"enum E { };", {}, nullptr},
      {"bitmask M { A, B, };",
       {0},
       "bitmask_dcl(identifier bit_value(identifier) "
       "bit_value(identifier))"},
      {"bitmask M { };", {}, nullptr},
      {"bitset S { bitfield<3> a b; bitfield<2>; bitfield<4, short> c; };",
       {0},
       "bitset_dcl(identifier bitfield(bitfield_spec(positive_int_const(integer_literal)) "
       "identifier identifier) bitfield(bitfield_spec(positive_int_const(integer_literal))) "
       "bitfield(bitfield_spec(positive_int_const(integer_literal) destination_type("
       "integer_type(signed_short_int))) identifier))"},
      {"bitset S { bitfield<3> a, b; };", {}, nullptr},
      {"typedef sequence<long> S;",
       {0},
       "typedef_dcl(unbounded_sequence_type(type_spec(integer_type(signed_long_int))) "
       "declarators(declarator(simple_declarator(identifier))))"},
      {"typedef struct X Y;", {0, 0}, "struct_forward_dcl(identifier)"},
      {"typedef long A, B[2];",
       {0, 1},
       "declarators(declarator(simple_declarator(identifier)) declarator(array_declarator("
       "identifier positive_int_const(integer_literal))))"},
      {"native N;", {0}, "native_dcl(simple_declarator(identifier))"},
      {"const long double x = 1.0;", {0, 0}, "const_type(floating_pt_type(longdouble_point))"},
      {"const long x = 1;",
       {0},
       "const_dcl(const_type(integer_type(signed_long_int)) "
       "identifier integer_literal)"},
      {"const fixed f = 1.5d;", {0, 0}, "const_type(fixed_pt_const_type)"},
      {"exception X { long code; };",
       {0},
       "except_dcl(identifier member(type_spec(integer_type(signed_long_int)) "
       "declarators(declarator(simple_declarator(identifier)))))"},
      {"interface I : J { void f(in long a, out string b) raises (E); "
       "readonly attribute long x; };",
       {0},
       "interface_dcl(interface_header(identifier inherit_dcl(scoped_name(identifier))) "
       "interface_body(export(op_dcl(op_type_spec(void_type(void_point)) identifier "
       "parameter_dcl(param_dcl(param_attribute param_type_spec(integer_type("
       "signed_long_int)) param_declarator(simple_declarator(identifier))) param_dcl("
       "param_attribute param_type_spec(unbounded_string_type) param_declarator("
       "simple_declarator(identifier)))) raises_expr(scoped_name(identifier)))) export("
       "attr_dcl(readonly_attr_spec(param_type_spec(integer_type(signed_long_int)) "
       "readonly_attr_declarator(simple_declarator(identifier)))))))"},
      {"interface I { void g(long a); };",
       {0, 1, 0, 0, 2, 0},
       "param_dcl(param_type_spec(integer_type(signed_long_int)) param_declarator("
       "simple_declarator(identifier)))"},
      {"interface I { typedef long T; };", {}, nullptr},
      {"interface I { @oneway void f(); };",
       {0, 1, 0, 0},
       "op_dcl(annotation_appl(identifier) op_type_spec(void_type(void_point)) identifier)"},
      {"interface I { @a @b void f(); };", {}, nullptr},
      {"interface I { readonly attribute long a, b; };",
       {0, 1, 0, 0, 0, 1},
       "readonly_attr_declarator(simple_declarator(identifier) simple_declarator("
       "identifier))"},
      {"interface I { @id(1) attribute long c; };",
       {0, 1, 0, 0, 0},
       "attr_spec(annotation_appl(identifier annotation_appl_params(integer_literal)) "
       "param_type_spec(integer_type(signed_long_int)) attr_declarator(simple_declarator("
       "identifier)))"},
      {"interface I { attribute long c getraises (A) setraises (B, C); };",
       {0, 1, 0, 0, 0, 1, 1},
       "attr_raises_expr(get_excep_expr(exception_list(scoped_name(identifier))) "
       "set_excep_expr(exception_list(scoped_name(identifier) scoped_name(identifier))))"},
      {"struct A { @range(min=1, max=5) long x; };",
       {0, 1, 0},
       "annotation_appl(identifier annotation_appl_params(annotation_appl_param(identifier "
       "integer_literal) annotation_appl_param(identifier integer_literal)))"},
      {"struct A { @id(5) long x; };",
       {0, 1, 0},
       "annotation_appl(identifier annotation_appl_params(integer_literal))"},
      {"struct A { @ key long x; };", {}, nullptr},
      {"struct A { @M::key long x; };", {}, nullptr},
      {"@annotation MyAnn { long value default 0; };",
       {0},
       "annotation_dcl(identifier annotation_body(annotation_member(annotation_member_type("
       "const_type(integer_type(signed_long_int))) simple_declarator(identifier) "
       "integer_literal)))"},
      {"@annotation A { any v; enum K { X }; };",
       {0, 1},
       "annotation_body(annotation_member(annotation_member_type(any_const_type) "
       "simple_declarator(identifier)) enum_dcl(identifier enumerator(identifier)))"},
      {"@topic module M { };", {}, nullptr},
  };
  for (const Case &c : cases) check(p_.get(), c.text, c.path, c.tree);
}

// Levels with a single operand vanish from the tree, so (5) is a bare integer_literal. Nesting
// shows precedence, but operators of equal rank stay side by side: a + b - c is one add_expr with
// five children. Some details are left to the span, such as the minus sign in 1.5e-3, whose
// EXPONENT holds only e and 3. An octal escape here takes two digits of 477 and leaves the last 7
// as an ordinary character.
TEST_F(IdlGrammar, Expressions) {
  const struct {
    const char *expr;
    const char *tree;
  } cases[] = {
      {"1 + 2 * 3",
       "add_expr(integer_literal plus_oper mult_expr(integer_literal mult_oper "
       "integer_literal))"},
      {"(5)", "integer_literal"},
      {"-5", "unary_expr(minus_oper integer_literal)"},
      {"- -5", nullptr},
      {"-(-1)", "unary_expr(minus_oper unary_expr(minus_oper integer_literal))"},
      {"1 << 2 >> 1", "shift_expr(integer_literal lshift_oper integer_literal rshift_oper integer_literal)"},
      {"a + b - c",
       "add_expr(scoped_name(identifier) plus_oper scoped_name(identifier) minus_oper "
       "scoped_name(identifier))"},
      {"A | B ^ C & D",
       "or_expr(scoped_name(identifier) bitor_oper xor_expr(scoped_name(identifier) "
       "bitxor_oper and_expr(scoped_name(identifier) bitand_oper scoped_name(identifier))))"},
      {"~X % 3 / 2",
       "mult_expr(unary_expr(tilde_oper scoped_name(identifier)) mod_oper integer_literal "
       "div_oper integer_literal)"},
      {"+M::N", "unary_expr(plus_oper scoped_name(identifier identifier))"},
      // A right shift by a bare name reads as two closing angle brackets;
      // parentheses or a scoped name keep it a shift.
      {"A >> B", nullptr},
      {"A >> (B)", "shift_expr(scoped_name(identifier) rshift_oper scoped_name(identifier))"},
      {"A >> ::B", "shift_expr(scoped_name(identifier) rshift_oper scoped_name(':' ':' identifier))"},
      // Literals.
      {"0", "integer_literal"},
      {"0L", nullptr},
      {"08", nullptr},
      {"10L", "integer_literal(INTEGER_TYPE_SUFFIX('L'))"},
      {"07L", "integer_literal(INTEGER_TYPE_SUFFIX('L'))"},
      {"0x1FL", "integer_literal(INTEGER_TYPE_SUFFIX('L'))"},
      {"12", "integer_literal"},
      {"1.", "fixed_pt_literal(floating_pt_literal)"},
      {".5", "fixed_pt_literal(floating_pt_literal)"},
      {"1e10", "fixed_pt_literal(floating_pt_literal(EXPONENT('e' '1' '0')))"},
      {"1.5e-3", "fixed_pt_literal(floating_pt_literal(EXPONENT('e' '3')))"},
      {"2f", "fixed_pt_literal(floating_pt_literal(FLOAT_TYPE_SUFFIX('f')))"},
      {"3d", "fixed_pt_literal(floating_pt_literal(FLOAT_TYPE_SUFFIX('d')))"},
      {"TRUE", "boolean_literal"},
      {"true", "boolean_literal"},
      {"tRuE", "boolean_literal"},
      {"FALSE", "boolean_literal"},
      {"trueValue", "scoped_name(identifier)"},
      {"FALSE_ALARM", "scoped_name(identifier)"},
      {"'a'", "character_literal('a')"},
      {"''", nullptr},
      {"'ab'", nullptr},
      {"L'a'", "wide_character_literal('L' character_literal('a'))"},
      {"'\\''", "character_literal(CONTROL_ESCAPE('''))"},
      {"\"ab\"", "string_literal('\"' 'a' 'b' '\"')"},
      {"\"\"", "string_literal('\"' '\"')"},
      {"\"\\q\"", nullptr},
      {"\"\\u41\"", nullptr},
      {"\"\\x41\"", "string_literal('\"' HEX_ESCAPE '\"')"},
      {"\"\\477\"", "string_literal('\"' OCTAL_ESCAPE '7' '\"')"},
      {"\"\\0\"", "string_literal('\"' OCTAL_ESCAPE '\"')"},
      {"\"\\n\"", "string_literal('\"' CONTROL_ESCAPE('n') '\"')"},
      {"\"\\u0041\"", "string_literal('\"' UNICODE_ESCAPE('u' '0' '0' '4' '1') '\"')"},
      {"\"a\"\n\"b\"", "string_literals(string_literal('\"' 'a' '\"') string_literal('\"' 'b' '\"'))"},
      {"L\"a\"", "wide_string_literal('L' string_literal('\"' 'a' '\"'))"},
      {"\"unterminated", nullptr},
  };
  // All expressions sit at the same place in the wrapper, so one path serves the whole table.
  for (const auto &c : cases) check(p_.get(), as_const(c.expr), kConstValue, c.tree);
}

// Two spellings of a type give the same subtree: long and int32 both end in signed_long_int, and
// only the span tells which was written. A double closing bracket must end two nested templates,
// with or without a blank between. A scoped name may not have blanks around its colons, so A :: B
// fails.
TEST_F(IdlGrammar, TypeSpecifications) {
  const struct {
    const char *type;
    const char *tree;
  } cases[] = {
      {"long", kLong},
      {"int32", kLong},
      {"long long", "type_spec(integer_type(signed_longlong_int))"},
      {"int64", "type_spec(integer_type(signed_longlong_int))"},
      {"short", "type_spec(integer_type(signed_short_int))"},
      {"int16", "type_spec(integer_type(signed_short_int))"},
      {"int8", "type_spec(integer_type(signed_tiny_int))"},
      {"unsigned long", "type_spec(integer_type(unsigned_long_int))"},
      {"uint32", "type_spec(integer_type(unsigned_long_int))"},
      {"unsigned long long", "type_spec(integer_type(unsigned_longlong_int))"},
      {"uint64", "type_spec(integer_type(unsigned_longlong_int))"},
      {"unsigned short", "type_spec(integer_type(unsigned_short_int))"},
      {"uint8", "type_spec(integer_type(unsigned_tiny_int))"},
      {"float", "type_spec(floating_pt_type(float_point))"},
      {"double", "type_spec(floating_pt_type(double_point))"},
      {"long double", "type_spec(floating_pt_type(longdouble_point))"},
      {"char", "type_spec(char_type)"},
      {"wchar", "type_spec(wide_char_type)"},
      {"boolean", "type_spec(boolean_type)"},
      {"octet", "type_spec(octet_type)"},
      {"string", "type_spec(unbounded_string_type)"},
      {"string<8>", "type_spec(bounded_string_type(positive_int_const(integer_literal)))"},
      {"wstring", "type_spec(unbounded_wide_string_type)"},
      {"wstring<4>", "type_spec(bounded_wide_string_type(positive_int_const(integer_literal)))"},
      {"sequence<long, 10>",
       "type_spec(bounded_sequence_type(type_spec(integer_type(signed_long_int)) "
       "positive_int_const(integer_literal)))"},
      {"sequence<long>",
       "type_spec(unbounded_sequence_type(type_spec(integer_type("
       "signed_long_int))))"},
      {"sequence<string<10>>",
       "type_spec(unbounded_sequence_type(type_spec(bounded_string_type("
       "positive_int_const(integer_literal)))))"},
      {"sequence<string<10> >",
       "type_spec(unbounded_sequence_type(type_spec(bounded_string_type("
       "positive_int_const(integer_literal)))))"},
      {"sequence<sequence<long>>",
       "type_spec(unbounded_sequence_type(type_spec(unbounded_sequence_type(type_spec("
       "integer_type(signed_long_int))))))"},
      {"sequence<sequence<long, N>>",
       "type_spec(unbounded_sequence_type(type_spec(bounded_sequence_type(type_spec("
       "integer_type(signed_long_int)) positive_int_const(scoped_name(identifier))))))"},
      {"sequence<@external long>",
       "type_spec(unbounded_sequence_type(annotation_appl(identifier) type_spec("
       "integer_type(signed_long_int))))"},
      {"map<string, long>",
       "type_spec(map_type(type_spec(unbounded_string_type) type_spec(integer_type("
       "signed_long_int))))"},
      {"map<string, long, 5>",
       "type_spec(map_type(type_spec(unbounded_string_type) type_spec(integer_type("
       "signed_long_int)) positive_int_const(integer_literal)))"},
      {"fixed<5,2>",
       "type_spec(fixed_pt_type(positive_int_const(integer_literal) positive_int_const("
       "integer_literal)))"},
      {"fixed", "type_spec(scoped_name(identifier))"},  // a name: keywords are not reserved here
      {"::M::T", "type_spec(scoped_name(':' ':' identifier identifier))"},
      {"int8_t", "type_spec(scoped_name(identifier))"},
      {"long2", nullptr},
      {"A :: B", nullptr},
  };
  for (const auto &c : cases) check(p_.get(), as_member(c.type), kMemberType, c.tree);
}

TEST_F(IdlGrammar, Declarators) {
  // The path leads through struct_def, member, declarators and declarator to the array_declarator,
  // which has one positive_int_const for each dimension after the name.
  check(p_.get(), "struct S { long x[2][3]; };", {0, 1, 1, 0, 0},
        "array_declarator(identifier positive_int_const(integer_literal) "
        "positive_int_const(integer_literal))");
  // An annotation is accepted between the name and the first dimension and becomes a child in that
  // position.
  check(p_.get(), "struct S { long x @a [2]; };", {0, 1, 1, 0, 0},
        "array_declarator(identifier annotation_appl(identifier) positive_int_const("
        "integer_literal))");
  check(p_.get(), "struct S { long a, b; };", {0, 1, 1},
        "declarators(declarator(simple_declarator(identifier)) declarator("
        "simple_declarator(identifier)))");
  // Keywords pass as names; the tree builder checks reserved words.
  check(p_.get(), "struct S { long module; };", {0, 1, 1, 0, 0, 0}, "identifier");
  check(p_.get(), "typedef sequence<string<10>> Names;", {0, 0},
        "unbounded_sequence_type(type_spec(bounded_string_type(positive_int_const("
        "integer_literal))))");
  // The counterpart of the refused A >> B: with a name directly after the brackets, they must
  // still close both templates, leaving names as the member's identifier.
  check(p_.get(), "struct S { sequence<string<10>>names; };", {0, 1, 1, 0, 0, 0}, "identifier");
}

TEST_F(IdlGrammar, SpansOfTheWorkedExample) {
  Parsed r = parse_text(p_.get(), "module M { struct A { @key long x; }; };");
  // span reads the tree without checking it, so a failed parse has to stop the test here.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(span(r, r.result.get()), r.text);
  const ast *module = child_at(r.result.get(), {0});
  // The definition's closing semicolon lies outside the module node, though the root above covers
  // it.
  EXPECT_EQ(span(r, module), "module M { struct A { @key long x; }; }");
  EXPECT_EQ(span(r, child_at(module, {0})), "M");
  // This path starts at the module, not at the root: child 1 is the struct, and its child 1 is the
  // member after the name.
  const ast *member = child_at(module, {1, 1});
  EXPECT_EQ(span(r, child_at(module, {1})), "struct A { @key long x; }");
  // A member, unlike the module, includes its semicolon and the blank that follows.
  EXPECT_EQ(span(r, member), "@key long x; ");
  EXPECT_EQ(span(r, child_at(member, {0})), "@key ");
  // An identifier ends with its last letter, while the annotation around it and the type below
  // take in the blank after them. Code that cuts names out of the text can use identifier spans as
  // they are.
  EXPECT_EQ(span(r, child_at(member, {0, 0})), "key");
  EXPECT_EQ(span(r, child_at(member, {1})), "long ");
  EXPECT_EQ(span(r, child_at(member, {1, 0, 0})), "long ");
  EXPECT_EQ(span(r, child_at(member, {2})), "x");
  EXPECT_EQ(span(r, child_at(member, {2, 0, 0, 0})), "x");
}

TEST_F(IdlGrammar, SpansOfTokens) {
  Parsed r = parse_text(p_.get(), "const long x = 1.5e - 3 + A::B  ;");
  ASSERT_TRUE(r.ok());
  const ast *sum = child_at(r.result.get(), {0, 2});
  ASSERT_NE(sum, nullptr);
  // Blanks inside the exponent are accepted and stay in the span, so the text of a number may need
  // them removed before conversion.
  EXPECT_EQ(span(r, child_at(sum, {0})), "1.5e - 3");
  // The operator takes the blanks on both sides, which is why the number before it ends at the 3.
  EXPECT_EQ(span(r, child_at(sum, {1})), " + ");
  // A scoped name keeps trailing blanks, here the two before the semicolon, although a plain
  // identifier does not.
  EXPECT_EQ(span(r, child_at(sum, {2})), "A::B  ");

  // The assignment replaces the text and tree together, so offsets are not read against the old
  // text; sum belongs to the freed tree from here on.
  r = parse_text(p_.get(), "interface I { void f(inout long a); };");
  ASSERT_TRUE(r.ok());
  // param_attribute has no children, so in, out and inout can be told apart only by this span.
  EXPECT_EQ(span(r, child_at(r.result.get(), {0, 1, 0, 0, 2, 0, 0})), "inout ");
}

TEST_F(IdlGrammar, ErrorIsTheFarthestFailure) {
  const std::string text = "struct A {\n  long x;\n}";
  Parsed r = parse_text(p_.get(), text);
  ASSERT_NE(r.result, nullptr);
  ASSERT_EQ(r.result->kind, PEG_NODE_ERROR);
  const parse_error *e = r.result->data.error;
  // The missing semicolon is noticed after the closing brace, at offset 22, the very end of the
  // text.
  EXPECT_EQ(e->pos, text.size());
  EXPECT_EQ(e->line, 3u);
  EXPECT_EQ(e->column, 1u);
}

TEST_F(IdlGrammar, GeneratedMegabyteParses) {
  const std::string text = korvo::test::idl_corpus(1 << 20);
  Parsed r = parse_text(p_.get(), text);
  // The message guards against a null result before reading the error offset.
  ASSERT_TRUE(r.ok()) << (r.result && r.result->kind == PEG_NODE_ERROR ? r.result->data.error->pos : 0);
  EXPECT_GT(r.result->data.tree->children->count, 100u);
  // The root must reach the last byte, so a parse that stopped early does not pass.
  EXPECT_EQ(r.result->data.tree->end, text.size());
}

// Hostile input ends in a tree or an error, never a crash or a hang.
TEST_F(IdlGrammar, HostileInput) {
  // Long runs and deep nesting, both unclosed and balanced, plus bytes outside ASCII. The explicit
  // length 32 in the last entry keeps the zero byte in the middle, where a plain C string would
  // end.
  std::vector<std::string> texts = {
      std::string(50000, '('),
      "const long x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + ";",
      "const string s = \"" + std::string(100000, 'a') + "\";",
      std::string(100000, ' '),
      "module " + std::string(50000, 'm') + " { };",
      std::string("struct \xff\x80 { };"),
      std::string("struct A { long x; };\0 trailing", 32),
  };
  // 5000 modules inside one another, all closed again, so the depth comes from valid input.
  std::string nested;
  for (int i = 0; i < 5000; i++) nested += "module M { ";
  for (int i = 0; i < 5000; i++) nested += "}; ";
  texts.push_back(nested);
  // Every prefix of a valid definition, and a few byte flips.
  const std::string valid = korvo::test::idl_corpus(1);
  // Lengths go 0, 7, 14 and so on, starting with the empty text.
  for (size_t n = 0; n < valid.size(); n += 7) texts.push_back(valid.substr(0, n));
  // A fixed seed produces the same texts on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 200; i++) {
    std::string t = valid;
    for (int k = 0; k < 3; k++) {
      // Unsigned 32-bit arithmetic wraps by definition. The first step turns 12345 into
      // 3554416254, whose top byte, 211, becomes the new character.
      seed = seed * 1103515245u + 12345u;
      // The remainder keeps the position inside the text, which must not be empty. Positions may
      // repeat, so a text can end up with fewer than three changed bytes.
      t[(seed >> 8) % t.size()] = static_cast<char>(seed >> 24);
    }
    texts.push_back(t);
  }
  for (const std::string &t : texts) {
    Parsed r = parse_text(p_.get(), t);
    ASSERT_NE(r.result, nullptr);
    ASSERT_TRUE(r.result->kind == PEG_NODE_TREE || r.result->kind == PEG_NODE_ERROR);
    if (r.result->kind == PEG_NODE_ERROR) {
      // The offset may equal the size, as when a definition breaks off at the end of the text.
      EXPECT_LE(r.result->data.error->pos, t.size());
    }
  }
}

}  // namespace
