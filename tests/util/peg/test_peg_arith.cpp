// The PEG runtime against a hand-written recursive-descent parser of the same
// arithmetic grammar: equal trees (shape, types and offsets) for thousands of
// random inputs, and scanning one input piece by piece.
#include <korvodds/peg.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "str_cat.h"
#include "test_peg_grammar.h"

namespace {

using namespace korvo::peg::testing;

// Recursive, so it suits shallow trees. A tree prints as name, start-end offsets and children in
// brackets: "1+2" gives Sum@0-3[Number@0-1['1'],'+',Number@2-3['2']].
std::string show(const ast *a) {
  if (a == nullptr) return "NULL";
  switch (a->kind) {
    case PEG_NODE_CHAR:
      return std::string("'") + static_cast<char>(a->data.c) + "'";
    case PEG_NODE_EMPTY:
      return "EMPTY";
    case PEG_NODE_ERROR:
      return "ERROR@" + std::to_string(a->data.error->pos);
    default:
      break;
  }
  const ast_tree *t = a->data.tree;
  // The type indexes the name table directly, so each tree type reaching this point must have an
  // entry there.
  std::string s =
      std::string(kArithNames[t->type]) + "@" + std::to_string(t->start) + "-" + std::to_string(t->end) + "[";
  for (size_t i = 0; i < t->children->count; ++i) {
    if (i != 0) s += ",";
    s += show(static_cast<const ast *>(vector_get(t->children, i)));
  }
  return s + "]";
}

// Recursive descent with the same ordered choices and backtracking, giving
// the tree in show()'s notation.
class Reference {
 public:
  explicit Reference(const std::string &text, size_t pos = 0) : s_(text), p_(pos) {}

  // Matches a prefix and does not insist on reaching the end of the text; callers that want a
  // whole match compare pos() with the size. Blanks after the sum are consumed too, though no
  // node's range includes them.
  std::optional<std::string> start() {
    ws();
    auto r = sum();
    if (r) ws();
    return r;
  }
  size_t pos() const { return p_; }

 private:
  void ws() {
    while (p_ < s_.size() && s_[p_] == ' ') ++p_;
  }
  bool digit() const { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; }

  std::optional<std::string> number() {
    const size_t b = p_;
    if (!digit()) return std::nullopt;
    std::string kids;
    while (digit()) {
      if (!kids.empty()) kids += ",";
      kids += std::string("'") + s_[p_++] + "'";
    }
    return "Number@" + std::to_string(b) + "-" + std::to_string(p_) + "[" + kids + "]";
  }

  // Parentheses leave no trace in the tree: the inner result is returned as it is, so " (42) "
  // gives Number@2-4. A failed number() consumes nothing, which is why saving the position after
  // it is early enough.
  std::optional<std::string> value() {
    if (auto n = number()) return n;
    const size_t save = p_;
    if (p_ < s_.size() && s_[p_] == '(') {
      ++p_;
      ws();
      if (auto r = sum()) {
        ws();
        if (p_ < s_.size() && s_[p_] == ')') {
          ++p_;
          return r;
        }
      }
    }
    // Reached when there is no '(' or when the sum or the ')' after it is missing; what was
    // consumed since the save is given back.
    p_ = save;
    return std::nullopt;
  }

  // Builds one flat node for a whole chain, so "1+2+3" is a single Sum with five children. Fails
  // only if the first operand does, and that operand has already restored the position.
  template <class Operand>
  std::optional<std::string> binary(const char *name, const char *ops, Operand operand) {
    const size_t b = p_;
    auto first = operand();
    if (!first) return std::nullopt;
    std::string kids = *first;
    size_t count = 1;
    for (;;) {
      const size_t save = p_;
      ws();
      if (p_ < s_.size() && (s_[p_] == ops[0] || s_[p_] == ops[1])) {
        const char op = s_[p_++];
        ws();
        if (auto r = operand()) {
          kids += std::string(",'") + op + "'," + *r;
          count += 2;
          continue;
        }
      }
      // Gives back the blanks, and an operator without an operand. "1+2 " therefore ends its Sum
      // at 3, and "1+" matches just the "1".
      p_ = save;
      break;
    }
    // A lone operand is passed up unwrapped, so "7" is a Number with no Product or Sum around it.
    if (count == 1) return first;
    return std::string(name) + "@" + std::to_string(b) + "-" + std::to_string(p_) + "[" + kids + "]";
  }

  std::optional<std::string> sum() {
    return binary("Sum", "+-", [this] { return product(); });
  }
  std::optional<std::string> product() {
    return binary("Product", "*/", [this] { return value(); });
  }

  const std::string &s_;
  size_t p_;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string valid(int depth = 0) {
    std::string s = blanks() + operand(depth);
    const int n = pick(0, depth > 3 ? 1 : 3);
    // Operators are drawn without regard to precedence, since any sequence of operands joined by
    // them is in the grammar.
    for (int i = 0; i < n; ++i) s += blanks() + "+-*/"[pick(0, 3)] + blanks() + operand(depth);
    return s + blanks();
  }

  // Random soup of the grammar's own characters: mostly invalid.
  std::string noise() {
    std::string s;
    const int n = pick(0, 12);
    // The string holds 17 characters, so 16 is the last valid index, the blank.
    for (int i = 0; i < n; ++i) s += "0123456789+-*/() "[pick(0, 16)];
    return s;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // One draw in five yields one or two blanks, the others none.
  std::string blanks() { return std::string(pick(0, 4) == 0 ? pick(1, 2) : 0, ' '); }
  std::string operand(int depth) {
    // Nesting ends here: at depth 5 an operand is always a number, so the recursion through
    // valid() is bounded.
    if (depth < 5 && pick(0, 3) == 0) return korvo::test::cat("(", valid(depth + 1), ")");
    std::string n;
    const int digits = pick(1, 3);
    for (int i = 0; i < digits; ++i) n += static_cast<char>('0' + pick(0, 9));
    return n;
  }

  std::mt19937 rng_;
};

class ArithmeticTest : public ::testing::Test {
 protected:
  // The last argument turns the end check on, so text left over after a match gives an error node;
  // check() relies on this.
  void SetUp() override { p_ = build_parser(arithmetic_automata(), kStart, true); }
  void TearDown() override { parser_delete(p_); }

  // Parses the whole text and checks it against the reference.
  void check(const std::string &text) {
    input in;
    input_init(&in, text.data(), text.size());
    ast *a = parse(p_, &in);
    ASSERT_NE(a, nullptr);
    Reference ref(text);
    auto expected = ref.start();
    // A reference match that stops early counts as a failure. For "1+" the reference succeeds at
    // position 1 of 2, while the parser must answer with an error.
    if (expected && ref.pos() == text.size()) {
      EXPECT_EQ(show(a), *expected) << '"' << text << '"';
      EXPECT_EQ(in.pos, text.size());
    } else {
      EXPECT_EQ(a->kind, PEG_NODE_ERROR) << '"' << text << "\" gave " << show(a);
    }
    ast_recursive_delete(a);
  }

  parser *p_ = nullptr;
};

TEST_F(ArithmeticTest, RandomExpressionsMatchTheReferenceParser) {
  Generator gen(20261212);
  for (int i = 0; i < 3000; ++i) {
    // A fatal assertion inside check() returns from check() alone; this wrapper makes it end the
    // loop as well.
    ASSERT_NO_FATAL_FAILURE(check(gen.valid()));
    ASSERT_NO_FATAL_FAILURE(check(gen.noise()));
  }
}

TEST_F(ArithmeticTest, KnownShapes) {
  struct Case {
    const char *text;
    const char *tree;
  };
  // The offset in the last case is the farthest failure: the operand wanted at 2, not the end of
  // the "1" matched before it.
  const Case cases[] = {
      {"7", "Number@0-1['7']"},
      {" (42) ", "Number@2-4['4','2']"},
      {"1+2*3", "Sum@0-5[Number@0-1['1'],'+',Product@2-5[Number@2-3['2'],'*',Number@4-5['3']]]"},
      {"(1 - 2)/3", "Product@0-9[Sum@1-6[Number@1-2['1'],'-',Number@5-6['2']],'/',Number@8-9['3']]"},
      {"1+", "ERROR@2"},
  };
  for (const Case &c : cases) {
    input in;
    input_init(&in, c.text, std::strlen(c.text));
    ast *a = parse(p_, &in);
    EXPECT_EQ(show(a), c.tree) << c.text;
    ast_recursive_delete(a);
  }
}

// One parser serves several threads at once: parse only reads it.
TEST_F(ArithmeticTest, ThreadsShareOneParser) {
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes its own element and the vector is never resized, so
  // no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (unsigned t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([this, t, &mismatches] {
      Generator gen(t + 1);
      for (int i = 0; i < 300; ++i) {
        const std::string text = gen.valid();
        input in;
        input_init(&in, text.data(), text.size());
        ast *a = parse(p_, &in);
        Reference ref(text);
        // show() never returns an empty string, so a text the reference rejects also counts as a
        // mismatch.
        if (a == nullptr || show(a) != ref.start().value_or("")) ++mismatches[t];
        ast_recursive_delete(a);
      }
    });
  }
  // The counters may be read only after the joins, which also keep the captured locals alive while
  // the threads run.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

// Without the end check, each call matches one expression from where the
// previous one stopped, so a caller can scan a text piece by piece.
TEST(ArithmeticScan, RepeatedParsesResumeAtTheInputPosition) {
  parser *p = build_parser(arithmetic_automata(), kStart, false);
  const std::string text = "1+2 3*4 (5)  6";
  input in;
  input_init(&in, text.data(), text.size());
  std::vector<std::string> pieces;
  while (in.pos < in.size) {
    const size_t before = in.pos;
    ast *a = parse(p, &in);
    ASSERT_NE(a, nullptr);
    // Must stop the test: an error leaves the position unchanged, and the loop would then repeat
    // forever.
    ASSERT_NE(a->kind, PEG_NODE_ERROR) << "at " << before;
    Reference ref(text, before);
    auto expected = ref.start();
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(show(a), *expected);
    // Both sides must also skip the blanks after a piece. The pieces here start at 0, 4, 8 and 13.
    EXPECT_EQ(in.pos, ref.pos());
    pieces.push_back(show(a));
    ast_recursive_delete(a);
  }
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[2], "Number@9-10['5']");
  EXPECT_EQ(pieces[3], "Number@13-14['6']");

  // A failure leaves the position where the parse began.
  const std::string bad = "1 *";
  input_init(&in, bad.data(), bad.size());
  // Starts at the '*', which cannot begin an expression, so the failure is at the starting offset
  // itself.
  in.pos = 2;
  ast *a = parse(p, &in);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, PEG_NODE_ERROR);
  EXPECT_EQ(a->data.error->pos, 2u);
  EXPECT_EQ(in.pos, 2u);
  ast_recursive_delete(a);
  parser_delete(p);
}

}  // namespace
