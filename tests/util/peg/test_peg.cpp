// PEG runtime: hand-built automata for the matching rules, error positions,
// memo table, memory ownership (counted through the allocation hooks, with
// injected allocation failures) and very large inputs.
#include <korvodds/peg.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peg_internal.h"
#include "test_peg_grammar.h"
#include "str_cat.h"

namespace {

using namespace korvo::peg::testing;

// ---- allocation accounting through the hooks -------------------------------

long g_live = 0;         // allocations not yet freed
long g_fail_after = -1;  // allocations left before failing; -1: never fail

bool out_of_budget() {
  if (g_fail_after < 0) return false;
  if (g_fail_after == 0) return true;
  --g_fail_after;
  return false;
}
void *count_malloc(size_t n) {
  if (out_of_budget()) return nullptr;
  void *p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) ++g_live;
  return p;
}
void count_free(void *p) {
  if (p != nullptr) --g_live;
  std::free(p);
}
void *count_calloc(size_t n, size_t s) {
  if (out_of_budget()) return nullptr;
  void *p = std::calloc(n == 0 ? 1 : n, s == 0 ? 1 : s);
  if (p != nullptr) ++g_live;
  return p;
}
void *count_realloc(void *p, size_t n) {
  if (out_of_budget()) return nullptr;
  void *q = std::realloc(p, n == 0 ? 1 : n);
  if (q != nullptr && p == nullptr) ++g_live;
  return q;
}

class Counted : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_fail_after = -1;
    waxeye_set_mem_func(count_malloc, count_free, count_calloc, count_realloc);
  }
  void TearDown() override {
    g_fail_after = -1;
    EXPECT_EQ(g_live, 0) << "allocations through the hooks were not freed";
    waxeye_set_mem_func(std::malloc, std::free, std::calloc, std::realloc);
  }

  ast *run(parser *p, const std::string &text, size_t pos = 0) {
    input_init(&in_, text.data(), text.size());
    in_.pos = pos;
    return parse(p, &in_);
  }

  input in_{};
};

std::string tree_text(const ast *a) {
  if (a == nullptr) return "NULL";
  if (a->kind == PEG_NODE_CHAR) return std::string(1, static_cast<char>(a->data.c));
  if (a->kind == PEG_NODE_EMPTY) return "()";
  if (a->kind == PEG_NODE_ERROR) return "error";
  std::string s = std::to_string(a->data.tree->type) + "(";
  for (size_t i = 0; i < a->data.tree->children->count; ++i)
    s += tree_text(static_cast<const ast *>(a->data.tree->children->items[i]));
  return s + ")";
}

// ---- matching rules ----------------------------------------------------------

using MatchingRules = Counted;

TEST_F(MatchingRules, PruneKeepsOneChildItselfAndBuildsTreesOnlyForMore) {
  // 0: prune over 1 ("a" as a tree of type 7) then up to one more 'b'.
  // 1: tree of 'a'.
  std::vector<Automaton> g = {{PEG_FA_PRUNE, 5, {{{call(1, 1)}, false}, {{ch('b', 2)}, true}, {{}, true}}},
                              {PEG_FA_TREE, 7, {{{ch('a', 1)}, false}, {{}, true}}}};
  parser *p = build_parser(g, 0, true);
  ast *a = run(p, "a");
  ASSERT_EQ(a->kind, PEG_NODE_TREE);
  EXPECT_EQ(a->data.tree->type, 7u);  // the child itself, not a wrapper
  EXPECT_EQ(tree_text(a), "7(a)");
  ast_recursive_delete(a);

  a = run(p, "ab");
  EXPECT_EQ(tree_text(a), "5(7(a)b)");
  EXPECT_EQ(a->data.tree->start, 0u);
  EXPECT_EQ(a->data.tree->end, 2u);
  ast_recursive_delete(a);
  parser_delete(p);

  // A prune that keeps nothing gives an empty node.
  g = {{PEG_FA_PRUNE, 5, {{{ch('x', 1, true)}, false}, {{}, true}}}};
  p = build_parser(g, 0, true);
  a = run(p, "x");
  EXPECT_EQ(a->kind, PEG_NODE_EMPTY);
  ast_recursive_delete(a);
  parser_delete(p);
}

TEST_F(MatchingRules, LongerPathFailingFallsBackToAnEarlierAcceptingState) {
  // a b (accepting) c d (accepting)
  std::vector<Automaton> g = {
      {PEG_FA_TREE,
       1,
       {{{ch('a', 1)}, false}, {{ch('b', 2)}, false}, {{ch('c', 3)}, true}, {{ch('d', 4)}, false}, {{}, true}}}};
  parser *p = build_parser(g, 0, false);
  ast *a = run(p, "abcx");
  EXPECT_EQ(tree_text(a), "1(ab)");
  EXPECT_EQ(a->data.tree->end, 2u);
  EXPECT_EQ(in_.pos, 2u);
  ast_recursive_delete(a);
  parser_delete(p);

  // (a b)* as a loop through an accepting state: a pass that fails halfway
  // falls back to the end of the last whole pass.
  g = {{PEG_FA_TREE, 1, {{{ch('a', 1)}, true}, {{ch('b', 0)}, false}}}};
  p = build_parser(g, 0, false);
  a = run(p, "ababac");
  EXPECT_EQ(tree_text(a), "1(abab)");
  EXPECT_EQ(in_.pos, 4u);
  ast_recursive_delete(a);
  parser_delete(p);
}

TEST_F(MatchingRules, LookAheadsRestoreThePosition) {
  // 0: AND('a'), 1: NOT('a'), 2: tree: !'b' any
  std::vector<Automaton> g = {{PEG_FA_AND, 0, {{{ch('a', 1)}, false}, {{}, true}}},
                              {PEG_FA_NOT, 0, {{{ch('a', 1)}, false}, {{}, true}}},
                              {PEG_FA_TREE, 9, {{{call(1, 1)}, false}, {{any(2)}, false}, {{}, true}}}};
  struct Case {
    size_t start;
    const char *text;
    int kind;
    size_t pos_after;
  };
  const Case cases[] = {
      {0, "a", PEG_NODE_EMPTY, 0}, {0, "b", PEG_NODE_ERROR, 0}, {1, "a", PEG_NODE_ERROR, 0},
      {1, "b", PEG_NODE_EMPTY, 0}, {2, "b", PEG_NODE_TREE, 1},  {2, "a", PEG_NODE_ERROR, 0},
  };
  for (const Case &c : cases) {
    parser *p = build_parser(g, c.start, false);
    ast *a = run(p, c.text);
    EXPECT_EQ(a->kind, c.kind) << c.start << " on " << c.text;
    EXPECT_EQ(in_.pos, c.pos_after) << c.start << " on " << c.text;
    if (c.start == 2 && a->kind == PEG_NODE_TREE) {
      EXPECT_EQ(tree_text(a), "9(b)");
    }
    ast_recursive_delete(a);
    parser_delete(p);
  }
}

TEST_F(MatchingRules, VoidedEdgesAndVoidAutomataKeepNoChildren) {
  // tree: call void-automaton("xy"), 'a' voided, 'b'
  std::vector<Automaton> g = {
      {PEG_FA_TREE, 3, {{{call(1, 1)}, false}, {{ch('a', 2, true)}, false}, {{ch('b', 3)}, false}, {{}, true}}},
      {PEG_FA_VOID, 4, {{{ch('x', 1)}, false}, {{ch('y', 2)}, false}, {{}, true}}}};
  parser *p = build_parser(g, 0, true);
  ast *a = run(p, "xyab");
  EXPECT_EQ(tree_text(a), "3(b)");
  EXPECT_EQ(a->data.tree->start, 0u);
  EXPECT_EQ(a->data.tree->end, 4u);
  ast_recursive_delete(a);
  parser_delete(p);
}

TEST_F(MatchingRules, SetsCompareBytesAsSigned) {
  std::vector<Automaton> g = {{PEG_FA_TREE, 0, {{{cset("_", {{0x20, 0x7e}}, 1)}, false}, {{}, true}}},
                              {PEG_FA_TREE, 0, {{{cset("", {{'\x80', '\xff'}}, 1)}, false}, {{}, true}}}};
  struct Case {
    size_t start;
    const char *text;
    bool ok;
  };
  const Case cases[] = {{0, "~", true},    {0, " ", true},    {0, "\xe9", false}, {0, "\x7f", false},
                        {1, "\xe9", true}, {1, "\x80", true}, {1, "a", false}};
  for (const Case &c : cases) {
    parser *p = build_parser(g, c.start, true);
    ast *a = run(p, c.text);
    EXPECT_EQ(a->kind == PEG_NODE_TREE, c.ok) << c.start << " " << c.text;
    ast_recursive_delete(a);
    parser_delete(p);
  }
}

// ---- farthest failure ----------------------------------------------------------

TEST_F(Counted, FailurePositionCountsCrLfAsOneLineBreak) {
  struct Case {
    const char *text;
    std::vector<char> expect;  // the bytes the automaton wants, in order
    size_t pos, line, column;
  };
  const Case cases[] = {
      {"a\r\nb", {'a', '\r', '\n', 'c'}, 3, 2, 0},
      {"a\n\rb", {'a', '\n', '\r', 'c'}, 3, 3, 0},
      {"\r\r\nxy", {'\r', '\r', '\n', 'x', 'z'}, 4, 3, 1},
      {"ab", {'a', 'b', 'c'}, 2, 1, 2},
  };
  for (const Case &c : cases) {
    Automaton fa{PEG_FA_TREE, 6, {}};
    for (size_t i = 0; i < c.expect.size(); ++i) fa.states.push_back({{ch(c.expect[i], i + 1)}, false});
    fa.states.push_back({{}, true});
    parser *p = build_parser({fa}, 0, true);
    ast *a = run(p, c.text);
    ASSERT_EQ(a->kind, PEG_NODE_ERROR);
    EXPECT_EQ(a->data.error->pos, c.pos);
    EXPECT_EQ(a->data.error->line, c.line);
    EXPECT_EQ(a->data.error->column, c.column);
    EXPECT_EQ(a->data.error->type, 6u);
    EXPECT_EQ(in_.pos, 0u);
    ast_recursive_delete(a);
    parser_delete(p);
  }
}

TEST_F(Counted, EndCheckReportsTheFarthestFailureNotTheEndOfTheMatch) {
  // 0 (type 1): call 1 then optionally "cd"; 1 (type 2): 'a' 'b'
  std::vector<Automaton> g = {
      {PEG_FA_TREE, 1, {{{call(1, 1)}, false}, {{ch('c', 2)}, true}, {{ch('d', 3)}, false}, {{}, true}}},
      {PEG_FA_TREE, 2, {{{ch('a', 1)}, false}, {{ch('b', 2)}, false}, {{}, true}}}};
  parser *p = build_parser(g, 0, true);
  ast *a = run(p, "abcx");
  ASSERT_EQ(a->kind, PEG_NODE_ERROR);
  EXPECT_EQ(a->data.error->pos, 3u);  // the 'd' wanted at x, not the match end 2
  EXPECT_EQ(a->data.error->column, 3u);
  EXPECT_EQ(a->data.error->type, 1u);
  EXPECT_EQ(in_.pos, 2u);
  ast_recursive_delete(a);

  // The failure inside the called automaton carries its type.
  a = run(p, "ax");
  ASSERT_EQ(a->kind, PEG_NODE_ERROR);
  EXPECT_EQ(a->data.error->pos, 1u);
  EXPECT_EQ(a->data.error->type, 2u);
  ast_recursive_delete(a);

  // At equal offsets the first failure recorded wins; nothing beyond 0
  // keeps the initial record (offset 0, line 1, column 0, start type).
  a = run(p, "x");
  ASSERT_EQ(a->kind, PEG_NODE_ERROR);
  EXPECT_EQ(a->data.error->pos, 0u);
  EXPECT_EQ(a->data.error->line, 1u);
  EXPECT_EQ(a->data.error->type, 1u);
  ast_recursive_delete(a);
  parser_delete(p);
}

TEST_F(Counted, ParsingFromAnOffsetCountsLinesFromThere) {
  std::vector<Automaton> g = {{PEG_FA_TREE, 0, {{{ch('a', 1)}, false}, {{ch('b', 2)}, false}, {{}, true}}}};
  parser *p = build_parser(g, 0, false);
  ast *a = run(p, "x\nyab", 3);
  ASSERT_EQ(a->kind, PEG_NODE_TREE);
  EXPECT_EQ(a->data.tree->start, 3u);
  EXPECT_EQ(a->data.tree->end, 5u);
  EXPECT_EQ(in_.pos, 5u);
  ast_recursive_delete(a);
  a = run(p, "x\nyac", 3);
  ASSERT_EQ(a->kind, PEG_NODE_ERROR);
  EXPECT_EQ(a->data.error->pos, 4u);
  EXPECT_EQ(a->data.error->line, 1u);
  EXPECT_EQ(a->data.error->column, 1u);
  ast_recursive_delete(a);
  // An offset past the end behaves like the end.
  a = run(p, "ab", 7);
  EXPECT_EQ(a->kind, PEG_NODE_ERROR);
  ast_recursive_delete(a);
  parser_delete(p);
}

// ---- memo and node ownership ----------------------------------------------------

TEST(MemoTable, KeysSharingAHomeSlotAreToldApart) {
  korvo::peg::MemoTable memo(1024);
  using korvo::peg::MemoTable;
  // Find a second key whose home slot is the first one's.
  std::size_t other = 100;  // clear of the keys put below
  while (MemoTable::home(other, 1, 1024) != MemoTable::home(1, 2, 1024)) ++other;
  ast n1{}, n2{};
  memo.put(1, 2, {&n1, 0});
  memo.put(other, 1, {&n2, 0});
  EXPECT_EQ(memo.slot_of(1, 2), MemoTable::home(1, 2, 1024));
  EXPECT_NE(memo.slot_of(other, 1), memo.slot_of(1, 2));
  EXPECT_EQ(memo.get(1, 2)->node, &n1);
  EXPECT_EQ(memo.get(other, 1)->node, &n2);
  EXPECT_EQ(memo.get(0, 3), nullptr);

  // Growing keeps every entry; crowded sums still resolve.
  for (size_t a = 0; a < 40; ++a)
    for (size_t p = 0; p < 100; ++p) memo.put(a + 10, p, {nullptr, p + a});
  EXPECT_GE(memo.slot_count(), 4096u);
  EXPECT_EQ(memo.size(), 4002u);
  for (size_t a = 0; a < 40; ++a)
    for (size_t p = 0; p < 100; ++p) ASSERT_EQ(memo.get(a + 10, p)->after, p + a);
  EXPECT_EQ(memo.get(1, 2)->node, &n1);
}

// The memo is a cache of outcomes: keys below the floor (offsets the search
// can no longer return to) and, at the size limit, the oldest offsets are
// dropped instead of the table growing without bound.
TEST(MemoTable, StaysBoundedByDroppingTheOldestOffsets) {
  korvo::peg::MemoTable memo;
  ast n{};
  std::size_t largest = 0;
  for (std::size_t p = 0; p < 400000; ++p) {
    for (std::size_t a = 0; a < 3; ++a) memo.put(a + 1, p, {&n, p + a});
    largest = std::max(largest, memo.slot_count());
  }
  EXPECT_LE(largest, std::size_t{1} << 16);
  for (std::size_t a = 0; a < 3; ++a) ASSERT_EQ(memo.get(a + 1, 399999)->after, 399999 + a);
  EXPECT_EQ(memo.get(1, 0), nullptr);

  korvo::peg::MemoTable floored;
  for (std::size_t p = 0; p < 1000; ++p) {
    floored.set_floor(p);
    floored.put(7, p, {&n, p});
  }
  EXPECT_LE(floored.slot_count(), 64u);  // only the newest keys were live at each growth
  EXPECT_EQ(floored.get(7, 999)->after, 999u);
}

TEST_F(Counted, MemoisedSubtreesAreReusedAndEveryOtherNodeFreedOnce) {
  // 0: X '!' / X '?' / X X   (X memoised at offset 0, reused after backtracking)
  // 1: X = tree "ab"; 2: E = tree matching nothing
  std::vector<Automaton> g = {{PEG_FA_TREE,
                               0,
                               {{{call(1, 1), call(1, 2), call(2, 4)}, false},
                                {{ch('!', 3)}, false},
                                {{ch('?', 3)}, false},
                                {{}, true},
                                {{call(2, 3)}, false}}},
                              {PEG_FA_TREE, 1, {{{ch('a', 1)}, false}, {{ch('b', 2)}, false}, {{}, true}}},
                              {PEG_FA_TREE, 2, {{{}, true}}}};
  parser *p = build_parser(g, 0, true);
  ast *a = run(p, "ab?");
  EXPECT_EQ(tree_text(a), "0(1(ab)?)");
  ast_recursive_delete(a);

  // E matched twice at one offset: the memo hands out one node, but the
  // result must own two distinct ones.
  a = run(p, "");
  ASSERT_EQ(tree_text(a), "0(2()2())");
  EXPECT_NE(a->data.tree->children->items[0], a->data.tree->children->items[1]);
  ast_recursive_delete(a);
  parser_delete(p);
}

TEST_F(Counted, GrammarLoopsThatConsumeNothingFailInsteadOfHanging) {
  // 0: left recursion A <- A 'x' / 'x'; 1: (E)* with E matching nothing, then 'y'
  std::vector<Automaton> g = {{PEG_FA_TREE, 0, {{{call(0, 1), ch('x', 2)}, false}, {{ch('x', 2)}, false}, {{}, true}}},
                              {PEG_FA_TREE, 1, {{{call(2, 0), ch('y', 1)}, false}, {{}, true}}},
                              {PEG_FA_TREE, 2, {{{}, true}}}};
  parser *p = build_parser(g, 0, false);
  ast *a = run(p, "xx");
  EXPECT_EQ(tree_text(a), "0(x)");
  ast_recursive_delete(a);
  parser_delete(p);
  p = build_parser(g, 1, true);
  a = run(p, "y");
  EXPECT_EQ(tree_text(a), "1(y)");
  ast_recursive_delete(a);
  parser_delete(p);
}

// Alternatives that overlap inside a loop ('a' is also any byte), followed by
// a part that fails: searching every combination would take 2^n steps, with a
// node for each byte matched. A state is searched at most once per offset, so
// the answer comes within a bounded number of allocations, and the same
// grammar still finds its match.
TEST_F(Counted, OverlappingAlternativesInALoopAreNotSearchedOncePerCombination) {
  // 0: ('a' / any)* 'b', keeping every byte
  std::vector<Automaton> g = {{PEG_FA_TREE, 0, {{{ch('a', 0), any(0), ch('b', 1)}, false}, {{}, true}}}};
  parser *p = build_parser(g, 0, true);
  const std::string as(300, 'a');
  g_fail_after = 1000000;  // an exhaustive search runs out of these at once
  ast *a = run(p, as);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, PEG_NODE_ERROR);
  EXPECT_EQ(a->data.error->pos, 300u);
  ast_recursive_delete(a);
  a = run(p, as + "b");
  EXPECT_EQ(tree_text(a), "0(" + as + "b)");
  ast_recursive_delete(a);
  g_fail_after = -1;
  parser_delete(p);
}

TEST_F(Counted, BrokenTablesFailWithoutCrashing) {
  std::vector<Automaton> g = {
      {PEG_FA_TREE, 0, {{{call(9, 1), ch('a', 7), Edge{42, 0, 1, false, {}, {}}, ch('b', 1)}, false}, {{}, true}}},
      {99, 0, {{{}, true}}}};
  parser *p = build_parser(g, 0, true);
  ast *a = run(p, "b");
  EXPECT_EQ(tree_text(a), "0(b)");
  ast_recursive_delete(a);
  a = run(p, "a");
  EXPECT_EQ(a->kind, PEG_NODE_ERROR);
  ast_recursive_delete(a);
  parser_delete(p);
  p = build_parser(g, 1, false);  // unknown mode: fails
  a = run(p, "");
  EXPECT_EQ(a->kind, PEG_NODE_ERROR);
  ast_recursive_delete(a);
  p->start = 5;
  EXPECT_EQ(run(p, "b"), nullptr);
  EXPECT_EQ(parse(nullptr, &in_), nullptr);
  EXPECT_EQ(parse(p, nullptr), nullptr);
  parser_delete(p);
}

// Every allocation of a parse may fail: the answer is then null, nothing
// leaks, nothing is freed twice, and the input position is unchanged.
TEST_F(Counted, RunningOutOfMemoryAnswersNull) {
  parser *p = build_parser(arithmetic_automata(), kStart, true);
  const std::string text = "(1 + 23) * 4 - (5/6 + (7))";
  ast *good = run(p, text);
  ASSERT_EQ(good->kind, PEG_NODE_TREE);
  const std::string expected = tree_text(good);
  ast_recursive_delete(good);
  int nulls = 0;
  for (long budget = 0;; ++budget) {
    g_fail_after = budget;
    ast *a = run(p, text, 0);
    g_fail_after = -1;
    if (a == nullptr) {
      ++nulls;
      EXPECT_EQ(in_.pos, 0u);
      continue;
    }
    EXPECT_EQ(tree_text(a), expected);
    ast_recursive_delete(a);
    break;
  }
  EXPECT_GT(nulls, 10);
  parser_delete(p);
}

// ---- large inputs ------------------------------------------------------------------

TEST_F(Counted, LongRunsAndDeepNestingDoNotExhaustTheStack) {
  parser *p = build_parser(arithmetic_automata(), kStart, true);
  // One automaton consuming a million bytes.
  std::string text(1000000, ' ');
  text += "1";
  ast *a = run(p, text);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tree_text(a), "3(1)");
  ast_recursive_delete(a);

  // Fifty thousand nested parentheses, and a right-leaning tree that deep.
  const int depth = 50000;
  text = korvo::test::cat(std::string(depth, '('), "1", std::string(depth, ')'));
  a = run(p, text);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tree_text(a), "3(1)");
  ast_recursive_delete(a);
  text.clear();
  for (int i = 0; i < depth; ++i) text += "1+(";
  text += "1";
  text.append(depth, ')');
  a = run(p, text);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->kind, PEG_NODE_TREE);
  size_t levels = 0;
  for (const ast *n = a; n->kind == PEG_NODE_TREE && n->data.tree->type == kSum; ++levels)
    n = static_cast<const ast *>(n->data.tree->children->items[2]);
  EXPECT_EQ(levels, static_cast<size_t>(depth));
  ast_recursive_delete(a);  // must not recurse either
  parser_delete(p);
}

// ---- records, inputs and printing --------------------------------------------------

TEST_F(Counted, VectorGrowsAndAnswersOutOfRangeWithNull) {
  vector *v = vector_new(0);
  int items[5];
  for (int &i : items) ASSERT_EQ(vector_add(v, &i), 1);
  EXPECT_EQ(v->count, 5u);
  EXPECT_EQ(v->capacity, 8u);
  EXPECT_EQ(vector_get(v, 4), &items[4]);
  EXPECT_EQ(vector_get(v, 5), nullptr);
  vector_reverse(v);
  EXPECT_EQ(vector_peek(v), &items[0]);
  EXPECT_EQ(vector_pop(v), &items[0]);
  EXPECT_EQ(vector_push(v, &items[1]), 1);
  EXPECT_EQ(v->count, 5u);
  g_fail_after = 0;
  v->count = v->capacity;
  EXPECT_EQ(vector_add(v, &items[0]), 0);  // growth fails: unchanged
  EXPECT_EQ(v->count, v->capacity);
  g_fail_after = -1;
  vector_delete(v);
  vector *empty = vector_new(3);
  EXPECT_EQ(vector_pop(empty), nullptr);
  EXPECT_EQ(vector_peek(empty), nullptr);
  vector_delete(empty);
}

TEST_F(Counted, InputFromFileReadsEveryByte) {
  for (size_t size : {size_t{0}, size_t{1023}, size_t{1024}, size_t{3000}}) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string content;
    for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 26);
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    input *in = input_from_file_new(f);
    std::fclose(f);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->size, size);
    EXPECT_EQ(std::string(in->data, in->size), content);
    if (size > 0) {
      EXPECT_EQ(input_peek(in), 'a');
      EXPECT_EQ(input_consume(in), 'a');
      EXPECT_EQ(input_peek(in), size > 1 ? 'b' : 0);
    }
    in->pos = size;
    EXPECT_EQ(input_eof(in), 1);
    EXPECT_EQ(input_consume(in), 0);
    input_and_data_delete(in);
  }
  input *in = input_new("xy", 2);
  EXPECT_EQ(input_eof(in), 0);
  input_delete(in);
}

TEST_F(Counted, ChildrenAsStringAndDisplay) {
  std::vector<Automaton> g = {
      {PEG_FA_TREE, 0, {{{ch('<', 1, true)}, false}, {{call(1, 2)}, false}, {{ch('z', 3)}, false}, {{}, true}}},
      {PEG_FA_TREE, 1, {{{cset("", {{'a', 'y'}}, 0)}, true}}}};
  parser *p = build_parser(g, 0, true);
  const char *const names[] = {"Outer", "Word"};
  ast *a = run(p, "<hiz");
  ASSERT_EQ(a->kind, PEG_NODE_TREE);
  char *word = ast_children_as_string(static_cast<ast *>(vector_get(a->data.tree->children, 0)));
  EXPECT_STREQ(word, "hi");
  waxeye_free(word);
  EXPECT_EQ(ast_children_as_string(a), nullptr);  // has a tree child

  ::testing::internal::CaptureStdout();
  display_ast(a, names);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Outer\n->  Word\n    |   h\n    |   i\n|   z\n");
  ast_recursive_delete(a);

  a = run(p, "<h!");
  ::testing::internal::CaptureStdout();
  display_ast(a, names);
  display_parse_error(a, names);
  display_ast(nullptr, names);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "parse error: failed to match 'Word' at line=1, col=2, pos=2\n"
            "parse error: failed to match 'Word' at line=1, col=2, pos=2\n"
            "NULL");
  ast_recursive_delete(a);
  parser_delete(p);
}

TEST_F(Counted, RecordsFreeWhatTheyOwn) {
  char *chars = static_cast<char *>(waxeye_malloc(1));
  chars[0] = 'q';
  set *s = set_new(chars, 1, nullptr, nullptr, 0);
  EXPECT_EQ(set_contains(s, 'q'), 1);
  EXPECT_EQ(set_contains(s, 'r'), 0);
  trans *t = trans_new(PEG_TRANS_SET, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)));
  edge *e = edge_new(*t, 0, 1);
  EXPECT_EQ(e->voided, 1);
  waxeye_free(t);  // the edge holds the set now
  edge *edges = static_cast<edge *>(waxeye_calloc(1, sizeof(edge)));
  edges[0] = *e;
  waxeye_free(e);
  state *st = state_new(edges, 1, 5);
  EXPECT_EQ(st->accepting, 1);
  state *states = static_cast<state *>(waxeye_calloc(1, sizeof(state)));
  states[0] = *st;
  waxeye_free(st);
  fa *a = fa_new(PEG_FA_TREE, 3, states, 1);
  fa_delete(a);  // frees the states, edges and set
}

}  // namespace
