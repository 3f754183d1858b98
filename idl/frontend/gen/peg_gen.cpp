// Build-time grammar generator: reads one grammar written as rule lines and
// writes the C++ constructor that builds its automata for the PEG runtime,
// plus a header of rule indexes for the code that walks the parse trees.
//
// Usage: korvo_peg_gen RULES PREFIX OUT_CPP OUT_H PUBLIC_HEADER
//   RULES          the rule file (see "Notation" below)
//   PREFIX         C name prefix: PREFIX_parser_new, PREFIX_type_strings and
//                  the enumerators PREFIXUPPER_<rule name> in OUT_H
//   PUBLIC_HEADER  header (as written in #include <...>) that declares the
//                  constructor and the name table
//
// Notation. Blank lines and lines starting with '#' are ignored; "%eof-check
// on|off" sets whether a parse must consume the whole input (default on);
// "%header dir/name.h" names the header declaring the constructor and the name
// table, instead of PUBLIC_HEADER.
// Every other line is one rule:  INDEX NAME (tree|pruned|voided) <- EXPR
// with indexes 0, 1, 2 ... in file order; rule 0 is the start rule. In EXPR:
//   name           call of the rule of that name
//   'abc'          the characters in turn (escapes \n \t \r \\ \' \" and \xHH,
//                  two hexadecimal digits, for any byte)
//   [a-z_\]]       one character of the class (escapes as above plus \] \-)
//   .              any one character
//   a b            sequence;  a / b  ordered choice;  ( )  grouping
//   e? e* e+       optional, zero or more, one or more (greedy)
//   !e &e          negative and positive look-ahead, each an automaton of its own
//   !^e &^e        the same, but calling the first look-ahead automaton built
//                  for the same expression instead of building another one
//   :e             match e and keep nothing of it (voided edges)
//
// Automata. Rules take indexes 0..N-1; look-ahead automata follow, numbered in
// rule order and, inside a rule, left to right, except that in e+ the
// repetition's copy of e is numbered before the first one. Each rule is turned
// into an automaton with epsilon moves and then into the runtime's form (no
// epsilon moves) by replacing each state's moves with the ordered edges of its
// epsilon closure; a closure that reaches the end makes the state accepting
// and cuts off the edges behind it, which the first complete way through the
// rule would never try.
//
// Checks (each fails the build): unknown or duplicate names, indexes out of
// order, a repetition whose body can match nothing (the matcher would loop),
// left recursion (the matcher would recurse without end), a class range that
// crosses 0x7F/0x80 (the runtime compares bytes as signed), and !^e without an
// earlier !e to share.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct GenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Expressions -----------------------------------------------------------

enum class Op { Seq, Choice, Star, Plus, Opt, Not, And, Void, Literal, Class, Any, Call };

struct Expr {
  Op op;
  std::vector<std::unique_ptr<Expr>> kids;                      // Seq, Choice; one for the unary ops
  std::string text;                                             // Literal bytes; Call name
  std::string chars;                                            // Class single bytes
  std::vector<std::pair<unsigned char, unsigned char>> ranges;  // Class ranges
  bool shared = false;                                          // !^e / &^e
  size_t rule = 0;                                              // Call: resolved rule index
};

using ExprPtr = std::unique_ptr<Expr>;

ExprPtr make(Op op) {
  auto e = std::make_unique<Expr>();
  e->op = op;
  return e;
}

// Canonical text of an expression, used to match !^e with an earlier !e.
std::string show(const Expr &e) {
  auto esc = [](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return std::string(buf);
  };
  std::string s;
  switch (e.op) {
    case Op::Seq:
    case Op::Choice:
      s = "(";
      for (size_t i = 0; i < e.kids.size(); i++) {
        if (i) s += e.op == Op::Seq ? " " : " / ";
        s += show(*e.kids[i]);
      }
      return s + ")";
    case Op::Star:
      return show(*e.kids[0]) + "*";
    case Op::Plus:
      return show(*e.kids[0]) + "+";
    case Op::Opt:
      return show(*e.kids[0]) + "?";
    case Op::Not:
      return "!" + show(*e.kids[0]);
    case Op::And:
      return "&" + show(*e.kids[0]);
    case Op::Void:
      return ":" + show(*e.kids[0]);
    case Op::Literal:
      s = "'";
      for (unsigned char c : e.text) s += esc(c);
      return s + "'";
    case Op::Class:
      s = "[";
      for (unsigned char c : e.chars) s += esc(c);
      for (auto [lo, hi] : e.ranges) s += esc(lo) + "-" + esc(hi);
      return s + "]";
    case Op::Any:
      return ".";
    case Op::Call:
      return e.text;
  }
  return s;
}

// ---- Reading the rule file ---------------------------------------------------

enum class Mode { Tree, Pruned, Voided };

struct Rule {
  size_t index = 0;
  std::string name;
  Mode mode = Mode::Tree;
  std::string line;  // the rule as written, for the generated comments
  ExprPtr expr;
  int lineno = 0;
};

class ExprParser {
 public:
  ExprParser(const std::string &text, int lineno) : s_(text), line_(lineno) {}

  ExprPtr parse() {
    ExprPtr e = choice();
    skip();
    if (p_ != s_.size()) fail("unexpected '" + std::string(1, s_[p_]) + "'");
    return e;
  }

 private:
  [[noreturn]] void fail(const std::string &what) const {
    throw GenError("line " + std::to_string(line_) + ", column " + std::to_string(p_ + 1) + ": " + what);
  }
  void skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) p_++;
  }
  bool at(char c) {
    skip();
    return p_ < s_.size() && s_[p_] == c;
  }
  static bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

  ExprPtr choice() {
    ExprPtr first = sequence();
    if (!at('/')) return first;
    auto c = make(Op::Choice);
    c->kids.push_back(std::move(first));
    while (at('/')) {
      p_++;
      c->kids.push_back(sequence());
    }
    return c;
  }

  ExprPtr sequence() {
    auto s = make(Op::Seq);
    while (true) {
      skip();
      if (p_ >= s_.size() || s_[p_] == '/' || s_[p_] == ')') break;
      s->kids.push_back(prefixed());
    }
    if (s->kids.empty()) fail("empty alternative");
    if (s->kids.size() == 1) return std::move(s->kids[0]);
    return s;
  }

  ExprPtr prefixed() {
    skip();
    char c = s_[p_];
    if (c == '!' || c == '&' || c == ':') {
      p_++;
      auto e = make(c == '!' ? Op::Not : c == '&' ? Op::And : Op::Void);
      if (c != ':' && p_ < s_.size() && s_[p_] == '^') {
        p_++;
        e->shared = true;
      }
      e->kids.push_back(prefixed());
      return e;
    }
    ExprPtr e = primary();
    while (p_ < s_.size() && (s_[p_] == '*' || s_[p_] == '+' || s_[p_] == '?')) {
      auto r = make(s_[p_] == '*' ? Op::Star : s_[p_] == '+' ? Op::Plus : Op::Opt);
      p_++;
      r->kids.push_back(std::move(e));
      e = std::move(r);
    }
    return e;
  }

  unsigned char escaped(bool in_class) {
    if (p_ >= s_.size()) fail("unterminated escape");
    char c = s_[p_++];
    switch (c) {
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      case '\\':
        return '\\';
      case '\'':
        return '\'';
      case '"':
        return '"';
      case 'x': {
        unsigned value = 0;
        for (int digit = 0; digit < 2; ++digit) {
          if (p_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p_]))) fail("\\x needs two hex digits");
          const char h = s_[p_++];
          value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return static_cast<unsigned char>(value);
      }
      case ']':
      case '-':
        if (in_class) return static_cast<unsigned char>(c);
        break;
      default:
        break;
    }
    fail(std::string("unknown escape \\") + c);
  }

  ExprPtr primary() {
    skip();
    if (p_ >= s_.size()) fail("expression expected");
    char c = s_[p_];
    if (c == '(') {
      p_++;
      ExprPtr e = choice();
      if (!at(')')) fail("')' expected");
      p_++;
      return e;
    }
    if (c == '.') {
      p_++;
      return make(Op::Any);
    }
    if (c == '\'') {
      p_++;
      auto e = make(Op::Literal);
      while (true) {
        if (p_ >= s_.size()) fail("unterminated literal");
        char d = s_[p_++];
        if (d == '\'') break;
        e->text += d == '\\' ? static_cast<char>(escaped(false)) : d;
      }
      if (e->text.empty()) fail("empty literal");
      return e;
    }
    if (c == '[') {
      p_++;
      auto e = make(Op::Class);
      auto next = [&]() -> unsigned char {
        if (p_ >= s_.size()) fail("unterminated class");
        char d = s_[p_++];
        return d == '\\' ? escaped(true) : static_cast<unsigned char>(d);
      };
      while (true) {
        if (p_ >= s_.size()) fail("unterminated class");
        if (s_[p_] == ']') {
          p_++;
          break;
        }
        unsigned char lo = next();
        if (p_ + 1 < s_.size() && s_[p_] == '-' && s_[p_ + 1] != ']') {
          p_++;
          unsigned char hi = next();
          if (hi < lo) fail("empty class range");
          if (lo < 0x80 && hi >= 0x80) fail("class range crosses 0x7F/0x80");
          e->ranges.emplace_back(lo, hi);
        } else {
          e->chars += static_cast<char>(lo);
        }
      }
      if (e->chars.empty() && e->ranges.empty()) fail("empty class");
      return e;
    }
    if (name_start(c)) {
      size_t b = p_;
      while (p_ < s_.size() && name_char(s_[p_])) p_++;
      auto e = make(Op::Call);
      e->text = s_.substr(b, p_ - b);
      return e;
    }
    fail(std::string("unexpected '") + c + "'");
  }

  const std::string &s_;
  size_t p_ = 0;
  int line_;
};

struct Grammar {
  std::vector<Rule> rules;
  bool eof_check = true;
  std::string header;  // %header: overrides the PUBLIC_HEADER argument
};

Grammar read_grammar(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw GenError("cannot open " + path);
  Grammar g;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    std::istringstream ls(line);
    if (line[b] == '%') {
      std::string key, value;
      ls >> key >> value;
      if (key == "%eof-check" && (value == "on" || value == "off")) {
        g.eof_check = value == "on";
        continue;
      }
      if (key == "%header" && !value.empty()) {
        g.header = value;
        continue;
      }
      throw GenError("line " + std::to_string(lineno) + ": unknown option " + key);
    }
    Rule r;
    std::string mode, arrow;
    if (!(ls >> r.index >> r.name >> mode >> arrow) || arrow != "<-")
      throw GenError("line " + std::to_string(lineno) + ": expected INDEX NAME (MODE) <- EXPR");
    if (r.index != g.rules.size())
      throw GenError("line " + std::to_string(lineno) + ": rule " + r.name + " has index " + std::to_string(r.index) +
                     ", expected " + std::to_string(g.rules.size()));
    if (mode == "(tree)")
      r.mode = Mode::Tree;
    else if (mode == "(pruned)")
      r.mode = Mode::Pruned;
    else if (mode == "(voided)")
      r.mode = Mode::Voided;
    else
      throw GenError("line " + std::to_string(lineno) + ": unknown mode " + mode);
    std::string rest;
    std::getline(ls, rest);
    r.expr = ExprParser(rest, lineno).parse();
    r.line = line.substr(b);
    r.lineno = lineno;
    g.rules.push_back(std::move(r));
  }
  if (g.rules.empty()) throw GenError(path + ": no rules");
  return g;
}

// ---- Checks --------------------------------------------------------------------

void resolve(Grammar &g) {
  std::map<std::string, size_t> index;
  for (const Rule &r : g.rules) {
    if (!index.emplace(r.name, r.index).second) throw GenError("duplicate rule " + r.name);
  }
  std::function<void(Expr &, const Rule &)> walk = [&](Expr &e, const Rule &r) {
    if (e.op == Op::Call) {
      auto it = index.find(e.text);
      if (it == index.end()) throw GenError("rule " + r.name + " calls unknown rule " + e.text);
      e.rule = it->second;
    }
    for (auto &k : e.kids) walk(*k, r);
  };
  for (Rule &r : g.rules) walk(*r.expr, r);
}

bool nullable(const Expr &e, const std::vector<bool> &rule_nullable) {
  switch (e.op) {
    case Op::Seq:
      return std::all_of(e.kids.begin(), e.kids.end(), [&](const ExprPtr &k) { return nullable(*k, rule_nullable); });
    case Op::Choice:
      return std::any_of(e.kids.begin(), e.kids.end(), [&](const ExprPtr &k) { return nullable(*k, rule_nullable); });
    case Op::Star:
    case Op::Opt:
    case Op::Not:
    case Op::And:
      return true;
    case Op::Plus:
    case Op::Void:
      return nullable(*e.kids[0], rule_nullable);
    case Op::Literal:
    case Op::Class:
    case Op::Any:
      return false;
    case Op::Call:
      return rule_nullable[e.rule];
  }
  return false;
}

// Rules called at the position where `e` starts (before it consumes anything).
void first_calls(const Expr &e, const std::vector<bool> &rn, std::set<size_t> &out) {
  switch (e.op) {
    case Op::Seq:
      for (const auto &k : e.kids) {
        first_calls(*k, rn, out);
        if (!nullable(*k, rn)) break;
      }
      return;
    case Op::Call:
      out.insert(e.rule);
      return;
    case Op::Literal:
    case Op::Class:
    case Op::Any:
      return;
    default:
      for (const auto &k : e.kids) first_calls(*k, rn, out);
  }
}

void check(const Grammar &g) {
  const size_t n = g.rules.size();
  std::vector<bool> rn(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule &r : g.rules) {
      if (!rn[r.index] && nullable(*r.expr, rn)) rn[r.index] = changed = true;
    }
  }
  std::function<void(const Expr &, const Rule &)> loops = [&](const Expr &e, const Rule &r) {
    if ((e.op == Op::Star || e.op == Op::Plus) && nullable(*e.kids[0], rn))
      throw GenError("rule " + r.name + ": repetition of " + show(*e.kids[0]) + ", which can match nothing");
    for (const auto &k : e.kids) loops(*k, r);
  };
  std::vector<std::set<size_t>> calls(n);
  for (const Rule &r : g.rules) {
    loops(*r.expr, r);
    first_calls(*r.expr, rn, calls[r.index]);
  }
  // Left recursion: a cycle in the "calls at the same position" graph.
  std::vector<int> colour(n, 0);
  std::function<void(size_t)> dfs = [&](size_t v) {
    colour[v] = 1;
    for (size_t w : calls[v]) {
      if (colour[w] == 1) throw GenError("left recursion through rules " + g.rules[v].name + " and " + g.rules[w].name);
      if (colour[w] == 0) dfs(w);
    }
    colour[v] = 2;
  };
  for (size_t v = 0; v < n; v++) {
    if (colour[v] == 0) dfs(v);
  }
}

// ---- Automata ----------------------------------------------------------------

enum Kind { kAny = 0, kChar = 1, kSet = 2, kCall = 3 };

struct Move {
  bool eps = false;
  size_t target = 0;
  Kind kind = kAny;
  unsigned char c = 0;
  const Expr *cls = nullptr;  // kSet
  size_t call = 0;            // kCall
  int shared = -1;            // kCall of a !^e site: index into the shared bodies
  bool voided = false;
};

struct Edge {
  Move move;  // never eps
  size_t target = 0;
};

struct State {
  std::vector<Edge> edges;
  bool accepting = false;
};

struct Automaton {
  int mode = 0;  // runtime fa_mode
  size_t type = 0;
  std::string comment;
  std::vector<State> states;
};

class Builder {
 public:
  explicit Builder(const Grammar &g) : g_(g) {}

  std::vector<Automaton> build() {
    out_.resize(g_.rules.size());
    for (const Rule &r : g_.rules) {
      static const int modes[] = {2, 1, 0};  // tree, pruned, voided
      Automaton a = lower(*r.expr, modes[static_cast<int>(r.mode)], r.index, r.line);
      out_[r.index] = std::move(a);
    }
    // Shared look-aheads call the first automaton built for the same body.
    for (Automaton &a : out_) {
      for (State &s : a.states) {
        for (Edge &e : s.edges) {
          if (e.move.shared < 0) continue;
          const std::string &body = shared_[static_cast<size_t>(e.move.shared)];
          auto it =
              std::find_if(lookaheads_.begin(), lookaheads_.end(), [&](const auto &la) { return la.first == body; });
          if (it == lookaheads_.end()) throw GenError("no look-ahead automaton to share for " + body);
          e.move.call = it->second;
          e.move.shared = -1;
        }
      }
    }
    return std::move(out_);
  }

 private:
  struct Nfa {
    std::vector<std::vector<Move>> moves;
    size_t add() {
      moves.emplace_back();
      return moves.size() - 1;
    }
  };

  Automaton lower(const Expr &e, int mode, size_t type, const std::string &comment) {
    Nfa nfa;
    size_t start = nfa.add();
    size_t final_state = nfa.add();
    build(nfa, e, start, final_state, false);
    Automaton a = eliminate(nfa, start, final_state);
    a.mode = mode;
    a.type = type;
    a.comment = comment;
    return a;
  }

  static void add(Nfa &nfa, size_t from, const Move &m) { nfa.moves[from].push_back(m); }
  static void eps(Nfa &nfa, size_t from, size_t to) {
    Move m;
    m.eps = true;
    m.target = to;
    add(nfa, from, m);
  }
  static Move move(Kind kind, size_t to, bool voided) {
    Move m;
    m.kind = kind;
    m.target = to;
    m.voided = voided;
    return m;
  }

  void build(Nfa &nfa, const Expr &e, size_t from, size_t to, bool voided) {
    switch (e.op) {
      case Op::Seq: {
        size_t cur = from;
        for (size_t i = 0; i + 1 < e.kids.size(); i++) {
          size_t mid = nfa.add();
          build(nfa, *e.kids[i], cur, mid, voided);
          cur = mid;
        }
        build(nfa, *e.kids.back(), cur, to, voided);
        return;
      }
      case Op::Choice:
        for (const auto &k : e.kids) {
          size_t s = nfa.add();
          eps(nfa, from, s);
          build(nfa, *k, s, to, voided);
        }
        return;
      case Op::Star: {
        size_t loop = nfa.add();
        eps(nfa, from, loop);
        build(nfa, *e.kids[0], loop, loop, voided);
        eps(nfa, loop, to);
        return;
      }
      case Op::Plus: {
        // The repetition's copy first, so that its look-aheads number first.
        size_t mid = nfa.add();
        size_t loop = nfa.add();
        eps(nfa, mid, loop);
        build(nfa, *e.kids[0], loop, loop, voided);
        eps(nfa, loop, to);
        build(nfa, *e.kids[0], from, mid, voided);
        return;
      }
      case Op::Opt:
        build(nfa, *e.kids[0], from, to, voided);
        eps(nfa, from, to);
        return;
      case Op::Not:
      case Op::And: {
        Move m = move(kCall, to, voided);
        std::string body = (e.op == Op::Not ? "!" : "&") + show(*e.kids[0]);
        if (e.shared) {
          shared_.push_back(body);
          m.shared = static_cast<int>(shared_.size() - 1);
        } else {
          m.call = out_.size();
          out_.emplace_back();
          lookaheads_.emplace_back(body, m.call);
          Automaton la = lower(*e.kids[0], e.op == Op::Not ? 4 : 3, 0, body);
          out_[m.call] = std::move(la);
        }
        add(nfa, from, m);
        return;
      }
      case Op::Void:
        build(nfa, *e.kids[0], from, to, true);
        return;
      case Op::Literal: {
        size_t cur = from;
        for (size_t i = 0; i < e.text.size(); i++) {
          size_t next = i + 1 == e.text.size() ? to : nfa.add();
          Move m = move(kChar, next, voided);
          m.c = static_cast<unsigned char>(e.text[i]);
          add(nfa, cur, m);
          cur = next;
        }
        return;
      }
      case Op::Class: {
        Move m = move(kSet, to, voided);
        if (e.ranges.empty() && e.chars.size() == 1) {
          m.kind = kChar;
          m.c = static_cast<unsigned char>(e.chars[0]);
        } else {
          m.cls = &e;
        }
        add(nfa, from, m);
        return;
      }
      case Op::Any:
        add(nfa, from, move(kAny, to, voided));
        return;
      case Op::Call: {
        Move m = move(kCall, to, voided);
        m.call = e.rule;
        add(nfa, from, m);
        return;
      }
    }
  }

  // Ordered epsilon closure: the non-epsilon moves reachable from `s` in
  // priority order, stopping at the first way that reaches the end.
  static bool closure(const Nfa &nfa, size_t s, size_t final_state, std::vector<char> &seen, std::vector<Move> &out) {
    if (s == final_state) return true;
    if (seen[s]) return false;
    seen[s] = 1;
    for (const Move &m : nfa.moves[s]) {
      if (m.eps) {
        if (closure(nfa, m.target, final_state, seen, out)) return true;
      } else {
        out.push_back(m);
      }
    }
    return false;
  }

  // One automaton state per distinct closure: NFA states whose closures are
  // equal (same moves to the same NFA states, same accepting flag) match the
  // same ways and share a state.
  static Automaton eliminate(const Nfa &nfa, size_t start, size_t final_state) {
    struct Closure {
      bool accepting;
      std::vector<Move> moves;
    };
    std::vector<Closure> order;
    std::map<size_t, size_t> number;           // NFA state -> automaton state
    std::map<std::string, size_t> by_content;  // closure -> automaton state
    auto state_of = [&](size_t s) {
      if (auto it = number.find(s); it != number.end()) return it->second;
      std::vector<char> seen(nfa.moves.size(), 0);
      Closure c;
      c.accepting = closure(nfa, s, final_state, seen, c.moves);
      std::string key(1, c.accepting ? 'A' : 'N');
      for (const Move &m : c.moves) {
        key += std::to_string(m.kind) + "," + std::to_string(m.c) + "," + std::to_string(m.call) + "," +
               std::to_string(m.shared) + "," + std::to_string(reinterpret_cast<uintptr_t>(m.cls)) + "," +
               std::to_string(m.voided) + "," + std::to_string(m.target) + ";";
      }
      auto [it, fresh] = by_content.emplace(key, order.size());
      if (fresh) order.push_back(std::move(c));
      number.emplace(s, it->second);
      return it->second;
    };
    state_of(start);
    Automaton a;
    for (size_t i = 0; i < order.size(); i++) {
      State st;
      st.accepting = order[i].accepting;
      const std::vector<Move> moves = order[i].moves;  // order may grow below
      for (const Move &m : moves) st.edges.push_back(Edge{m, state_of(m.target)});
      a.states.push_back(std::move(st));
    }
    return a;
  }

  const Grammar &g_;
  std::vector<Automaton> out_;
  std::vector<std::pair<std::string, size_t>> lookaheads_;  // body, automaton
  std::vector<std::string> shared_;                         // bodies of !^e sites
};

// ---- Output ------------------------------------------------------------------

std::string c_string(const std::string &bytes) {
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      s += buf;
    }
  }
  return s + "\"";
}

std::string c_char(unsigned char c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

std::string upper(std::string s) {
  for (char &c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void write_source(const Grammar &g, const std::vector<Automaton> &automata, const std::string &prefix,
                  const std::string &rules_header, const std::string &public_header, const std::string &path) {
  std::ostringstream o;
  o << "// Generated by korvo_peg_gen from the " << prefix << " grammar's rule file; do not edit.\n"
    << "#include <" << public_header << ">\n"
    << "#include \"" << rules_header << "\"\n"
    << "#include \"grammar_builder.h\"\n\n"
    << "const char *const " << prefix << "_type_strings[" << g.rules.size() << "] = {\n";
  for (const Rule &r : g.rules) o << "    \"" << r.name << "\",\n";
  o << "};\n\n"
    << "struct parser *" << prefix << "_parser_new(void) {\n"
    << "  korvo::idl::GrammarBuilder b(" << automata.size() << ");\n";
  for (size_t i = 0; i < automata.size(); i++) {
    const Automaton &a = automata[i];
    // A backslash ending a line comment would splice the next line into it.
    std::string comment = a.comment;
    if (!comment.empty() && comment.back() == '\\') comment += " (end)";
    o << "  // " << i << ": " << comment << "\n"
      << "  b.automaton(" << i << ", " << a.mode << ", " << a.type << ", " << a.states.size() << ");\n";
    for (size_t s = 0; s < a.states.size(); s++) {
      const State &st = a.states[s];
      o << "  b.state(" << s << ", " << st.edges.size() << ", " << (st.accepting ? 1 : 0) << ");\n";
      for (size_t k = 0; k < st.edges.size(); k++) {
        const Edge &e = st.edges[k];
        const Move &m = e.move;
        const int v = m.voided ? 1 : 0;
        switch (m.kind) {
          case kAny:
            o << "  b.any(" << k << ", " << e.target << ", " << v << ");\n";
            break;
          case kChar:
            o << "  b.chr(" << k << ", " << c_char(m.c) << ", " << e.target << ", " << v << ");\n";
            break;
          case kCall:
            o << "  b.call(" << k << ", " << m.call << ", " << e.target << ", " << v << ");\n";
            break;
          case kSet: {
            std::string mins, maxs;
            for (auto [lo, hi] : m.cls->ranges) {
              mins += static_cast<char>(lo);
              maxs += static_cast<char>(hi);
            }
            o << "  b.set(" << k << ", " << c_string(m.cls->chars) << ", " << m.cls->chars.size() << ", "
              << c_string(mins) << ", " << c_string(maxs) << ", " << m.cls->ranges.size() << ", " << e.target << ", "
              << v << ");\n";
            break;
          }
        }
      }
    }
  }
  o << "  return b.finish(0, " << (g.eof_check ? 1 : 0) << ");\n}\n";
  std::ofstream f(path);
  f << o.str();
  if (!f) throw GenError("cannot write " + path);
}

void write_header(const Grammar &g, size_t automata, const std::string &prefix, const std::string &path) {
  const std::string up = upper(prefix);
  std::ostringstream o;
  o << "/* Rule indexes of the " << prefix << " grammar: the node type of every parse-tree\n"
    << " * node and the slot of its name in " << prefix << "_type_strings.\n"
    << " * Generated by korvo_peg_gen from the grammar's rule file; do not edit. */\n"
    << "#ifndef KORVO_" << up << "_RULES_H\n#define KORVO_" << up << "_RULES_H\n\n"
    << "enum " << prefix << "_rule {\n";
  for (const Rule &r : g.rules) o << "  " << up << "_" << r.name << " = " << r.index << ",\n";
  o << "};\n\n"
    << "#define " << up << "_RULE_COUNT " << g.rules.size() << "\n"
    << "#define " << up << "_AUTOMATON_COUNT " << automata << "\n\n"
    << "#endif\n";
  std::ofstream f(path);
  f << o.str();
  if (!f) throw GenError("cannot write " + path);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s RULES PREFIX OUT_CPP OUT_H PUBLIC_HEADER\n", argv[0]);
    return 2;
  }
  try {
    Grammar g = read_grammar(argv[1]);
    resolve(g);
    check(g);
    std::vector<Automaton> automata = Builder(g).build();
    std::string header = argv[4];
    size_t slash = header.find_last_of('/');
    std::string header_name = slash == std::string::npos ? header : header.substr(slash + 1);
    write_source(g, automata, argv[2], header_name, g.header.empty() ? argv[5] : g.header, argv[3]);
    write_header(g, automata.size(), argv[2], header);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], e.what());
    return 1;
  }
  return 0;
}
