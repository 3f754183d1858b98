// The PEG runtime against a plain recursive matcher over random grammars:
// same trees, same farthest failure (offset, line, column, type) and same end
// offset, for every mode, transition kind and voided edge; and the same again
// with failed states kept from the first step.
#include <korvodds/peg.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "peg_internal.h"
#include "test_peg_grammar.h"

namespace {

using namespace korvo::peg::testing;

// ---- reference: the matching rules, written recursively ---------------------

struct RNode {
  int kind;  // enum ast_kind
  char c = 0;
  size_t type = 0, start = 0, end = 0;
  // Borrowed pointers; the matcher's pool_ owns the nodes.
  std::vector<const RNode *> children;
};

// Backtracking matcher for a single parse: automaton() handles modes and memoization, state()
// follows edges, and each calls the other. The position and memo are not reset, so another text
// needs a new object.
class ReferenceMatcher {
 public:
  ReferenceMatcher(const std::vector<Automaton> &g, const std::string &text) : g_(g), s_(text) {}

  // The result in show() notation, and the end offset.
  std::pair<std::string, size_t> parse(size_t start, bool eof_check) {
    start_type_ = g_[start].type;
    // fail() replaces this only at a greater offset, so a failure at offset 0 keeps the start
    // type.
    err_ = {0, 1, 0, start_type_};
    const RNode *n = automaton(start);
    if (n == nullptr || (eof_check && pos_.pos < s_.size())) {
      return {"error@" + std::to_string(err_.pos) + ":" + std::to_string(err_.line) + ":" +
                  std::to_string(err_.column) + ":" + std::to_string(err_.type),
              pos_.pos};
    }
    return {show(n), pos_.pos};
  }

  // A tree of type 10 over "ab" reads "10@0-2(a b )". The overload for ast must produce the same
  // text, since the test compares the strings.
  static std::string show(const RNode *n) {
    switch (n->kind) {
      case PEG_NODE_CHAR:
        return std::string(1, n->c);
      case PEG_NODE_EMPTY:
        return "()";
      default:
        break;
    }
    std::string r = std::to_string(n->type) + "@" + std::to_string(n->start) + "-" + std::to_string(n->end) + "(";
    for (const RNode *c : n->children) r += show(c) + " ";
    return r + ")";
  }

 private:
  struct Pos {
    size_t pos = 0, line = 1, column = 0;
    // Part of the position, so backtracking between '\r' and '\n' restores it too.
    bool last_cr = false;
  };
  struct Memo {
    const RNode *node;
    Pos after;
  };

  const RNode *make(RNode n) {
    // Each node has its own allocation, so growth of the vector leaves earlier node pointers
    // valid.
    pool_.push_back(std::make_unique<RNode>(std::move(n)));
    return pool_.back().get();
  }

  void fail() {
    // On a tie the first failure at an offset stays, including its type.
    if (pos_.pos <= err_.pos) return;
    // The innermost open automaton gets the blame. automaton() pops itself before calling fail(),
    // so a failed call is charged to its caller.
    err_ = {pos_.pos, pos_.line, pos_.column, stack_.empty() ? start_type_ : g_[stack_.back()].type};
  }

  void consume() {
    const char b = s_[pos_.pos++];
    if (b == '\r') {
      ++pos_.line;
      pos_.column = 0;
      pos_.last_cr = true;
    } else if (b == '\n') {
      // "\r\n" counts as one line break: the '\n' after '\r' moves neither line nor column.
      if (!pos_.last_cr) {
        ++pos_.line;
        pos_.column = 0;
      }
      pos_.last_cr = false;
    } else {
      ++pos_.column;
      pos_.last_cr = false;
    }
  }

  const RNode *automaton(size_t a) {
    // The offset is enough as a key because line, column and last_cr follow from the bytes before
    // it.
    const auto key = std::make_pair(a, pos_.pos);
    // A remembered failure needs no new fail(): the first run already left err_ at this offset or
    // beyond.
    if (auto it = memo_.find(key); it != memo_.end()) {
      pos_ = it->second.after;
      return it->second.node;
    }
    const Pos start = pos_;
    stack_.push_back(a);
    auto kids = state(a, 0);
    stack_.pop_back();
    const RNode *empty = make({PEG_NODE_EMPTY, 0, 0, 0, 0, {}});
    const RNode *r = nullptr;
    const int mode = g_[a].mode;
    if (kids) {
      if (mode == PEG_FA_VOID) {
        r = empty;
      } else if (mode == PEG_FA_PRUNE && kids->empty()) {
        r = empty;
      } else if (mode == PEG_FA_PRUNE && kids->size() == 1) {
        // The child stands in for its parent, whose type and span vanish from the result.
        r = kids->front();
      } else if (mode == PEG_FA_PRUNE || mode == PEG_FA_TREE) {
        r = make({PEG_NODE_TREE, 0, g_[a].type, start.pos, pos_.pos, *kids});
      } else if (mode == PEG_FA_AND) {
        pos_ = start;
        r = empty;
      } else if (mode == PEG_FA_NOT) {
        // Rewinding comes first so that the failure is recorded at the start of the lookahead, not
        // at the end of what its body matched.
        pos_ = start;
        fail();
      }
    } else {
      pos_ = start;
      if (mode == PEG_FA_NOT) {
        // Failures inside the body stay in err_ even though the negative lookahead succeeds.
        r = empty;
      } else {
        fail();
      }
    }
    // Stored after any rewind, so a hit on a lookahead or a failure also leaves the position at
    // the start.
    memo_[key] = {r, pos_};
    return r;
  }

  // Returns the children gathered from this state to acceptance, or nullopt. An edge counts only
  // if the rest matches after it; otherwise its input is given back and the next edge is tried.
  std::optional<std::vector<const RNode *>> state(size_t a, size_t s) {
    const State &st = g_[a].states[s];
    for (const Edge &e : st.edges) {
      const Pos save = pos_;
      const RNode *n = nullptr;
      if (e.kind == PEG_TRANS_CALL) {
        n = automaton(static_cast<size_t>(e.value));
      } else if (pos_.pos < s_.size() && matches(e, s_[pos_.pos])) {
        n = make({PEG_NODE_CHAR, s_[pos_.pos], 0, 0, 0, {}});
        consume();
      } else {
        fail();
      }
      if (n == nullptr) continue;
      auto rest = state(a, e.target);
      if (!rest) {
        pos_ = save;
        continue;
      }
      // The rest is built back to front, so this child goes in front. Empty nodes are dropped even
      // on edges that are not voided.
      if (!e.voided && n->kind != PEG_NODE_EMPTY) rest->insert(rest->begin(), n);
      return rest;
    }
    // Acceptance is considered only after all edges have failed, which makes loops greedy.
    if (st.accepting) return std::vector<const RNode *>{};
    return std::nullopt;
  }

  static bool matches(const Edge &e, char c) {
    if (e.kind == PEG_TRANS_ANY) return true;
    if (e.kind == PEG_TRANS_CHAR) return c == static_cast<char>(e.value);
    for (const auto &r : e.ranges) {
      // Bounds compare as signed bytes: 0xE9 counts as -23 and so lies below 'a'.
      if (static_cast<signed char>(c) >= static_cast<signed char>(r.first) &&
          static_cast<signed char>(c) <= static_cast<signed char>(r.second))
        return true;
    }
    return e.chars.find(c) != std::string::npos;
  }

  const std::vector<Automaton> &g_;
  const std::string &s_;
  Pos pos_;
  parse_error err_{};
  size_t start_type_ = 0;
  std::vector<size_t> stack_;
  std::map<std::pair<size_t, size_t>, Memo> memo_;
  std::vector<std::unique_ptr<RNode>> pool_;
};

std::string show(const ast *a) {
  switch (a->kind) {
    case PEG_NODE_CHAR:
      return std::string(1, static_cast<char>(a->data.c));
    case PEG_NODE_EMPTY:
      return "()";
    case PEG_NODE_ERROR: {
      const parse_error *e = a->data.error;
      return "error@" + std::to_string(e->pos) + ":" + std::to_string(e->line) + ":" + std::to_string(e->column) + ":" +
             std::to_string(e->type);
    }
    default:
      break;
  }
  const ast_tree *t = a->data.tree;
  std::string r = std::to_string(t->type) + "@" + std::to_string(t->start) + "-" + std::to_string(t->end) + "(";
  for (size_t i = 0; i < t->children->count; ++i) r += show(static_cast<const ast *>(t->children->items[i])) + " ";
  return r + ")";
}

// Random grammars without recursion (automaton i calls only j > i) and
// without loops that consume nothing (an edge back to the same or an earlier
// state always consumes a byte), the grammars the runtime is specified for.
class GrammarGenerator {
 public:
  explicit GrammarGenerator(unsigned seed) : rng_(seed) {}

  std::vector<Automaton> grammar() {
    const size_t n = 1 + pick(5);
    std::vector<Automaton> g(n);
    // Tree and prune are listed twice, giving each a 2 in 7 chance against 1 in 7 for the others.
    const int modes[] = {PEG_FA_TREE, PEG_FA_TREE, PEG_FA_PRUNE, PEG_FA_PRUNE, PEG_FA_VOID, PEG_FA_AND, PEG_FA_NOT};
    for (size_t a = 0; a < n; ++a) {
      g[a].mode = modes[pick(std::size(modes))];
      // Types run from 10 to 14 while indexes run from 0 to 4, so confusing the two shows in the
      // output.
      g[a].type = 10 + a;
      const size_t states = 1 + pick(4);
      g[a].states.resize(states);
      for (size_t s = 0; s < states; ++s) {
        State &st = g[a].states[s];
        // The last state accepts, so each automaton has at least one accepting state.
        st.accepting = pick(3) == 0 || s + 1 == states;
        const size_t edges = pick(4);
        for (size_t e = 0; e < edges; ++e) st.edges.push_back(edge(a, n, s, states));
      }
    }
    return g;
  }

  std::string text() {
    std::string t;
    const size_t n = pick(9);
    for (size_t i = 0; i < n; ++i) t += "abc\r\n"[pick(5)];
    return t;
  }

  // n must be at least 1, as n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  Edge edge(size_t a, size_t n, size_t from, size_t states) {
    const size_t target = pick(states);
    const bool voided = pick(4) == 0;
    const bool forward = target > from;
    // Calls need a forward target and a later automaton; then two of the five outcomes pick one.
    // With a = 1 and n = 4 the callee is 2 or 3.
    switch (pick(forward && a + 1 < n ? 5 : 3)) {
      case 0:
        return any(target, voided);
      case 1:
        return ch("abc\r\n"[pick(5)], target, voided);
      case 2:
        return pick(2) == 0 ? cset("a\n", {}, target, voided) : cset("", {{'b', 'c'}}, target, voided);
      default:
        return call(a + 1 + pick(n - a - 1), target, voided);
    }
  }

  std::mt19937 rng_;
};

TEST(PegRandomGrammars, AgreeWithARecursiveReference) {
  GrammarGenerator gen(8117);
  int trees = 0, errors = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::vector<Automaton> g = gen.grammar();
    const bool eof_check = gen.pick(2) == 0;
    // One parser serves four texts at both settings, so state left over from an earlier parse
    // would show up as a mismatch.
    parser *p = build_parser(g, 0, eof_check);
    for (int k = 0; k < 4; ++k) {
      const std::string text = gen.text();
      ReferenceMatcher ref(g, text);
      const auto [want, want_pos] = ref.parse(0, eof_check);
      for (const std::size_t keep_failures_after : {0, 1}) {
        input in;
        input_init(&in, text.data(), text.size());
        ast *a = korvo::peg::parse_keeping_failures_after(p, &in, keep_failures_after);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(show(a), want) << "round " << round << " text \"" << text << "\" failures kept from step "
                                 << keep_failures_after;
        ASSERT_EQ(in.pos, want_pos) << "round " << round;
        // Counted for one setting only, so each of the 16,000 texts counts once.
        if (keep_failures_after == 0) (a->kind == PEG_NODE_ERROR ? errors : trees) += 1;
        ast_recursive_delete(a);
      }
    }
    parser_delete(p);
  }
  // Guards against a generator drifting towards one outcome, which would leave the other barely
  // tested.
  EXPECT_GT(trees, 2000);
  EXPECT_GT(errors, 2000);
}

}  // namespace
