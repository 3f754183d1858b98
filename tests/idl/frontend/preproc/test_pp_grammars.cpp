// The preprocessor's four grammars: the trees they give for directive lines,
// line-text items and #if conditions, and the comment-removal nodes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <korvodds/idl_preproc_grammars.h>

#include "directive_rules.h"
#include "idlcleaner_rules.h"
#include "ifexpr_rules.h"
#include "non_directive_rules.h"
#include "preprocessor.h"

namespace {

// "Type(child child ...)" with tree children only; "'c'" for a character.
std::string render(const ast *a, const char *const *names) {
  // A missing result becomes text instead of a null dereference, so a failed parse shows up as a
  // plain mismatch with the expected tree.
  if (a == nullptr) return "null";
  if (a->kind == PEG_NODE_CHAR) return std::string("'") + static_cast<char>(a->data.c) + "'";
  // Empty and error are distinct outcomes: empty means the input was accepted but gave no item,
  // error means it was refused. Both return before data.tree is read, which only a tree node has.
  if (a->kind == PEG_NODE_EMPTY) return "empty";
  if (a->kind == PEG_NODE_ERROR) return "error";
  const ast_tree *t = a->data.tree;
  // The type is an index into the table passed in, so names must belong to the grammar that built
  // the tree; the same number means another rule in another grammar.
  std::string s = names[t->type];
  // A leaf may have no child list or an empty one. Both print the bare name, so the expected
  // strings contain no "Name()".
  if (t->children == nullptr || t->children->count == 0) return s;
  s += "(";
  for (size_t i = 0; i < t->children->count; i++) {
    if (i) s += " ";
    s += render(static_cast<const ast *>(t->children->items[i]), names);
  }
  return s + ")";
}

// The tree is owned here and released with the struct. next is the offset just behind what the
// parse consumed, counted from the start of the whole text, not from where the parse began.
struct Parsed {
  AstPtr result;
  size_t next = 0;
};

// Parses once, beginning at offset from. Feeding next back in as from continues along the same
// text: "FOO(a, b)" from 0 stops at 3, and from 3 stops at 9.
Parsed run(const parser *p, const std::string &text, size_t from = 0) {
  input in;
  input_init(&in, text.data(), text.size());
  in.pos = from;
  Parsed r;
  r.result.reset(parse(p, &in));
  r.next = in.pos;
  return r;
}

// Start and end are offsets into the parsed text, end exclusive, so text must be the very string
// that was parsed. The node must be a tree; nothing here checks it.
std::string span(const std::string &text, const ast *a) {
  const ast_tree *t = a->data.tree;
  return text.substr(t->start, t->end - t->start);
}

// Has no kind or bounds check: the caller makes sure that a is a tree node with more than i
// children.
const ast *kid(const ast *a, size_t i) {
  return static_cast<const ast *>(a->data.tree->children->items[i]);
}

TEST(PreprocessorGrammars, LayoutAndNames) {
  const struct {
    parser *(*make)();
    size_t rules;
    const char *first;
  } grammars[] = {{idlcleaner_parser_new, IDLCLEANER_RULE_COUNT, idlcleaner_type_strings[0]},
                  {directive_parser_new, DIRECTIVE_RULE_COUNT, directive_type_strings[0]},
                  {non_directive_parser_new, NON_DIRECTIVE_RULE_COUNT, non_directive_type_strings[0]},
                  {ifexpr_parser_new, IFEXPR_RULE_COUNT, ifexpr_type_strings[0]}};
  for (const auto &g : grammars) {
    ParserPtr a(g.make()), b(g.make());
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->automata, b->automata);  // built afresh on every call
    // A lower bound, because a parser may hold more entries than the named rules.
    EXPECT_GE(a->count, g.rules);
  }
  EXPECT_STREQ(idlcleaner_type_strings[IDLCLEANER_MULTI_COMMENT_END], "MULTI_COMMENT_END");
  EXPECT_STREQ(directive_type_strings[DIRECTIVE_UndefineGroup], "UndefineGroup");
  // Literal numbers pin the layout. A rule inserted ahead of this one would shift it to 20 and
  // fail here, even if the constants and the name table still agreed with each other.
  EXPECT_EQ(DIRECTIVE_UndefineGroup, 19);
  EXPECT_EQ(DIRECTIVE_UNICODE_ESCAPE, 72);
  EXPECT_EQ(NON_DIRECTIVE_Func, 4);
  EXPECT_EQ(IFEXPR_UNICODE_ESCAPE, 51);
  EXPECT_EQ(IDLCLEANER_MULTI_COMMENT_END, 9);
}

TEST(PreprocessorGrammars, CommentNodes) {
  ParserPtr p(idlcleaner_parser_new());
  const struct {
    const char *text;
    const char *tree;
  } cases[] = {
      {"", "Cleaner"},
      {"a // c\nb", "Cleaner(Text S SINGLE_COMMENT NewLine Text)"},
      {"/* open", "Cleaner(Text S Text)"},
      {"x/**/y", "Cleaner(Text MULTI_COMMENT(MULTI_COMMENT_START MULTI_COMMENT_END) Text)"},
      {"/* a\r\nb */", "Cleaner(MULTI_COMMENT(MULTI_COMMENT_START NewLine MULTI_COMMENT_END))"},
      {"/* a\rb\n */", "Cleaner(MULTI_COMMENT(MULTI_COMMENT_START NewLine NewLine MULTI_COMMENT_END))"},
      {"// c \\\n d", "Cleaner(SINGLE_COMMENT MultiLine S Text)"},
      {"a \\ b", "Cleaner(Text S Text S Text)"},
      {"\"a//b\" // c", "Cleaner(Text S SINGLE_COMMENT)"},
      {"\"a//b", "Cleaner(Text SINGLE_COMMENT)"},
      {"/* // */ x", "Cleaner(MULTI_COMMENT(MULTI_COMMENT_START MULTI_COMMENT_END) S Text)"},
  };
  for (const auto &c : cases) {
    Parsed r = run(p.get(), c.text);
    EXPECT_EQ(render(r.result.get(), idlcleaner_type_strings), c.tree) << c.text;
  }
}

// A blank before the parenthesis decides the kind of macro: "X (y)" is an object whose replacement
// starts with "(", "X(y)" takes a parameter. "G()" has no parameter node, so its name is followed
// directly by the replacement list. "###" splits into "##" and then "#". A bare "#if" still
// parses, with an empty Line; the missing expression is reported later, by the preprocessor.
TEST(PreprocessorGrammars, DirectiveLines) {
  ParserPtr p(directive_parser_new());
  const struct {
    const char *line;
    const char *tree;  // "error" for an invalid line
  } cases[] = {
      {"#include <a.idl>", "IncludeAbsolutePath('a' '.' 'i' 'd' 'l')"},
      {"#include<x>", "IncludeAbsolutePath('x')"},
      {"#include <>", "IncludeAbsolutePath"},
      {"#include <a>b>", "error"},
      {"#include \"q\" x", "error"},
      {"  #  ifdef  X  ", "IfdefDirective(Identifier)"},
      {"#ifdef X Y", "error"},
      {"#ifdef(X)", "error"},
      {"#undef X Y", "error"},
      {"#if", "IfDirective(Line)"},
      {"#if1", "error"},
      {"#if(1)", "IfDirective(Line)"},
      {"#ifndef Z\r\n", "IfndefDirective(Identifier)"},
      {"#elif a", "ElifDirective(Line)"},
      {"#else  ", "ElseDirective"},
      {"#elsewhere", "error"},
      {"#endif\r\n", "EndifDirective"},
      {"#define X", "DefineDirective(Identifier)"},
      {"#define", "error"},
      {"#define X(1) y", "error"},
      {"#define X (y)", "DefineDirective(Identifier ReplacementList(Extra Identifier Extra))"},
      {"#define X(y)", "DefineDirectiveArg(Identifier Identifier)"},
      {"#define X( a , b ) a",
       "DefineDirectiveArg(Identifier Identifier Identifier "
       "ReplacementList(Identifier))"},
      {"#define X (1)",
       "DefineDirective(Identifier ReplacementList(Extra PPNumber(IntegerLiteral("
       "'1')) Extra))"},
      {"#define G() 1",
       "DefineDirectiveArg(Identifier ReplacementList(PPNumber(IntegerLiteral("
       "'1'))))"},
      {"#define E(a,)", "error"},
      {"#define M a ## b # c",
       "DefineDirective(Identifier ReplacementList(Identifier TokenConcat "
       "Identifier Token2String Identifier))"},
      {"#define T x ### y",
       "DefineDirective(Identifier ReplacementList(Identifier TokenConcat "
       "Token2String Identifier))"},
      {"#define S \"a # b\"", "DefineDirective(Identifier ReplacementList(Extra))"},
      {"#define X 1\n", "DefineDirective(Identifier ReplacementList(PPNumber(IntegerLiteral('1'))))"},
      {"#pragma once", "PragmaDirective(Line)"},
      {"#pragmatic", "error"},
      {"#line 3", "error"},
      {"#", "error"},
  };
  for (const auto &c : cases) {
    Parsed r = run(p.get(), c.line);
    EXPECT_EQ(render(r.result.get(), directive_type_strings), c.tree) << c.line;
  }
  // The condition's span runs from the first byte after the blanks.
  std::string line = "#if defined(X) && Y";
  Parsed r = run(p.get(), line);
  // Must stop the test on failure, since kid and span read data.tree unchecked. Here the condition
  // starts at offset 4 and ends at 19, the length of the line.
  ASSERT_EQ(r.result->kind, PEG_NODE_TREE);
  EXPECT_EQ(span(line, kid(r.result.get(), 0)), "defined(X) && Y");
}

// One parse yields one item. Numbers, operators, strings and line breaks give "empty" but still
// advance, so "123 abc" moves on to 4. An unclosed "(" consumes only itself, leaving the names
// after it to be read in turn. A line break right after "(" is accepted, one after an argument's
// text is not. "()" has no arguments, "(,)" has two blank ones. At the end of the text nothing
// advances, so a loop over items has to test for the end itself.
TEST(PreprocessorGrammars, LineTextItems) {
  ParserPtr p(non_directive_parser_new());
  const struct {
    const char *text;
    size_t from;
    const char *item;
    // Expected offset after the item; trailing blanks behind a closed group stay unread, as in " (
    // x ) rest", which stops at 6.
    size_t next;
  } cases[] = {
      {"FOO(a, b)", 0, "Identifier", 3},
      {"FOO(a, b)", 3, "Func(FuncArg(Identifier) FuncArg(Identifier))", 9},
      {"()", 0, "Func", 2},
      {"( )", 0, "Func", 3},
      {"(,)", 0, "Func(FuncArg FuncArg)", 3},
      {"(a,,b)", 0, "Func(FuncArg(Identifier) FuncArg FuncArg(Identifier))", 6},
      {" ( x ) rest", 0, "Func(FuncArg(Identifier FuncExtraToken))", 6},
      {"(a, (b,c), 1+2)", 0,
       "Func(FuncArg(Identifier) FuncArg(Func(FuncArg(Identifier) FuncArg(Identifier))) "
       "FuncArg(PPNumber(IntegerLiteral('1')) FuncExtraToken PPNumber(IntegerLiteral('2'))))",
       15},
      {"((a))", 0, "Func(FuncArg(Identifier))", 5},
      {"(a\nb)", 0, "empty", 1},
      {"(a", 0, "empty", 1},
      {"(\na)", 0, "Func(FuncArg(Identifier))", 4},
      {"(\"a,b)\", c)", 0, "Func(FuncArg(FuncExtraToken) FuncArg(Identifier))", 11},
      {"123 abc", 0, "empty", 4},
      {"+-* x", 0, "empty", 4},
      {"\n\nX", 0, "empty", 2},
      {"\"str\" x", 0, "empty", 6},
      {"'a' x", 0, "empty", 4},
      {"\"open x", 0, "empty", 1},
      {"", 0, "empty", 0},
  };
  for (const auto &c : cases) {
    Parsed r = run(p.get(), c.text, c.from);
    EXPECT_EQ(render(r.result.get(), non_directive_type_strings), c.item) << c.text;
    // The offset matters most for "empty" results, where the tree says nothing about how much was
    // skipped.
    EXPECT_EQ(r.next, c.next) << c.text;
  }
}

// Levels with a single operand and plain parentheses leave no node, so "(1) " is just an
// IntegerLiteral. Operators of equal rank stay flat in one node, and an evaluator has to fold them
// from the left: 3 - 1 - 1 is (3 - 1) - 1 = 1. The whole text must match, and blanks around a bare
// literal are errors. Floating and string literals do parse here; refusing them is left to
// evaluation, which can then name the reason.
TEST(PreprocessorGrammars, ConditionTrees) {
  ParserPtr p(ifexpr_parser_new());
  const struct {
    const char *text;
    const char *tree;
  } cases[] = {
      {"1", "IntegerLiteral"},
      {"(1) ", "IntegerLiteral"},
      {"a || b", "LogicalOrExpr(Identifier OrOper Identifier)"},
      {"a && b || c", "LogicalOrExpr(LogicalAndExpr(Identifier AndOper Identifier) OrOper Identifier)"},
      {"a - b - c", "AdditiveExpr(Identifier MinusOper Identifier MinusOper Identifier)"},
      {"1 +2*3",
       "AdditiveExpr(IntegerLiteral PlusOper MultiplicativeExpr(IntegerLiteral MultOper "
       "IntegerLiteral))"},
      {"a<<2>=b",
       "RelationalExpr(ShiftExpr(Identifier LShiftOper IntegerLiteral) "
       "GreaterOrEqualOper Identifier)"},
      {"a <= b", "RelationalExpr(Identifier LessOrEqualOper Identifier)"},
      {"-(-1)", "UnaryExpr(MinusOper UnaryExpr(MinusOper IntegerLiteral))"},
      {"!!X", "UnaryExpr(ExclamationOper UnaryExpr(ExclamationOper Identifier))"},
      {"!defined(X)",
       "UnaryExpr(ExclamationOper UnaryExpr(UnaryDefOper('d' 'e' 'f' 'i' 'n' 'e' "
       "'d') Identifier))"},
      {"defined X", "UnaryExpr(UnaryDefOper('d' 'e' 'f' 'i' 'n' 'e' 'd') Identifier)"},
      {"definedX", "Identifier"},
      {"defined()", "error"},
      {"TRUE", "Identifier"},
      {"09", "error"},
      {" 1", "error"},
      {"1 ", "error"},
      {"1 ? 2 : 3", "error"},
      {"a = b", "error"},
      {"10L", "IntegerLiteral(INTEGER_TYPE_SUFFIX('L'))"},
      {"1.5", "FloatingPtLiteral('1' '.' '5')"},
      {"'\\x41'", "CharacterLiteral(HEX_ESCAPE)"},
      {"'\\x414'", "error"},
      {"'\\101'", "CharacterLiteral(OCTAL_ESCAPE)"},
      {"'\\u0041'", "CharacterLiteral(UNICODE_ESCAPE('u' '0' '0' '4' '1'))"},
      {"'\\z'", "error"},
      {"'ab'", "error"},
      {"\"s\"", "StringLiteral('\"' 's' '\"')"},
  };
  for (const auto &c : cases) {
    Parsed r = run(p.get(), c.text);
    // Integer digits are not kept as children in this grammar, unlike in the directive and
    // line-text ones, so "1" renders as a bare IntegerLiteral; only a suffix such as L adds a
    // node.
    EXPECT_EQ(render(r.result.get(), ifexpr_type_strings), c.tree) << c.text;
  }
}

}  // namespace
