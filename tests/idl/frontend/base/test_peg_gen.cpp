// Grammar generator: automaton numbering, the automata it builds, and the
// grammars it refuses. Runs the generator program on small rule files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "str_cat.h"

#ifndef KORVO_PEG_GEN
#error "KORVO_PEG_GEN must name the generator program"
#endif

namespace {

// Runs the grammar generator as a separate program on small rule texts and checks the automata it
// writes. The rules go to a temporary file, the program's output files are read back, and the
// builder calls in the generated source are parsed line by line into automata, their states and
// their edges. Tests then index by automaton and state number, so numbering and edge order are
// part of what they check. Output is parsed only after exit code 0, so each test asserts the exit
// code before it looks at an automaton; refused grammars are checked by their error text.
struct Edge {
  std::string kind;  // any, chr, call, set
  long value = 0;    // chr: byte; call: automaton
  long target = 0;
  int voided = 0;
};
// Edges stay in the order they were emitted, and the tests index them by position because the
// order of alternatives matters.
struct State {
  bool accepting = false;
  std::vector<Edge> edges;
};
// The mode values the tests rely on are 0 voided, 1 pruned, 2 tree, 3 for a `&` look-ahead and 4
// for a `!` look-ahead. A mode left at -1 means no builder call with that number was read.
struct Automaton {
  int mode = -1;
  long type = -1;
  std::vector<State> states;
};

// On a failed run only the exit code and the error text are filled in. Both -1 defaults lie
// outside the values the tests expect, so a run that did not exit normally or a missing finish
// call cannot pass for a result.
struct Generated {
  int exit_code = -1;
  std::string errors;
  std::string source;
  std::string header;
  std::vector<Automaton> automata;
  int eof_check = -1;
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reads back the builder calls of a generated constructor.
void read_automata(Generated &g) {
  std::istringstream in(g.source);
  std::string line;
  // Each line is tried against the call patterns in turn, and the number of converted values
  // decides the match. Edges attach to the last state and states to the last automaton, so this
  // relies on the generator writing an automaton, then a state, then that state's edges.
  while (std::getline(in, line)) {
    long a, b, c, d;
    if (std::sscanf(line.c_str(), "  b.automaton(%ld, %ld, %ld, %ld);", &a, &b, &c, &d) == 4) {
      // Automata must arrive in rising order: the new size is the number plus one, so the one just
      // read is last and `back()` finds it. A lower number later would cut off those already read.
      g.automata.resize(static_cast<size_t>(a) + 1);
      g.automata[a].mode = static_cast<int>(b);
      g.automata[a].type = c;
    } else if (std::sscanf(line.c_str(), "  b.state(%ld, %ld, %ld);", &a, &b, &c) == 3) {
      g.automata.back().states.push_back(State{c != 0, {}});
    } else if (std::sscanf(line.c_str(), "  b.call(%ld, %ld, %ld, %ld);", &a, &b, &c, &d) == 4) {
      // For calls and single bytes the first number is dropped; value, target and voided flag are
      // kept.
      g.automata.back().states.back().edges.push_back(Edge{"call", b, c, int(d)});
    } else if (std::sscanf(line.c_str(), "  b.chr(%ld, %li, %ld, %ld);", &a, &b, &c, &d) == 4) {
      // `%li` takes the byte in decimal or in hex with a 0x prefix, while the other fields are
      // plain decimal.
      g.automata.back().states.back().edges.push_back(Edge{"chr", b, c, int(d)});
    } else if (std::sscanf(line.c_str(), "  b.any(%ld, %ld, %ld);", &a, &b, &c) == 3) {
      g.automata.back().states.back().edges.push_back(Edge{"any", 0, b, int(c)});
    } else if (line.rfind("  b.set(", 0) == 0) {
      // Only the presence of a set edge is recorded. Its target and voided flag keep placeholder
      // zeros, so tests must not follow or check them.
      g.automata.back().states.back().edges.push_back(Edge{"set", 0, 0, 0});
    } else if (std::sscanf(line.c_str(), "  return b.finish(0, %ld);", &a) == 1) {
      g.eof_check = static_cast<int>(a);
    }
  }
}

Generated generate(const std::string &rules) {
  // CTest runs each test in its own process, in parallel: keep the files apart.
  const std::string dir = ::testing::TempDir();
  const std::string stem = korvo::test::cat(dir, "/gen_test_", std::to_string(::getpid()));
  const std::string in = stem + ".peg", cpp = stem + ".cpp", h = stem + "_rules.h", err = stem + ".err";
  // Old outputs are removed first, so whatever is read afterwards was written by this run.
  std::remove(cpp.c_str());
  std::remove(h.c_str());
  std::ofstream(in) << rules;
  // The paths are quoted so that a temporary directory with spaces works. The `gt` argument is the
  // prefix that shows up in generated names such as GT_Word and gt_type_strings. Error output goes
  // to its own file to be matched later.
  const std::string cmd = korvo::test::cat("\"", KORVO_PEG_GEN, "\" \"", in, "\" gt \"", cpp, "\" \"", h,
                                           "\" korvodds/idl_grammars.h 2> \"", err, "\"");
  Generated g;
  const int status = std::system(cmd.c_str());
  g.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  g.errors = slurp(err);
  if (g.exit_code == 0) {
    g.source = slurp(cpp);
    g.header = slurp(h);
    read_automata(g);
  }
  for (const std::string *f : {&in, &cpp, &h, &err}) std::remove(f->c_str());
  return g;
}

// Lists the called automata state by state and, within a state, in edge order; repeated calls are
// kept.
std::vector<long> calls_of(const Automaton &a) {
  std::vector<long> out;
  for (const State &s : a.states) {
    for (const Edge &e : s.edges) {
      if (e.kind == "call") out.push_back(e.value);
    }
  }
  return out;
}

TEST(PegGen, LookAheadsFollowTheRulesInRuleOrder) {
  // The look-ahead in a one-or-more repetition is built twice: the copy for
  // further rounds is numbered before the copy for the first round.
  Generated g = generate(
      "# comment\n"
      "%eof-check off\n"
      "0 Top (tree) <- (NL / Text)*\n"
      "1 Text (tree) <- (!(NL / S) .)+\n"
      "2 S (voided) <- [\\t ]+\n"
      "3 NL (voided) <- '\\r\\n' / '\\n'\n"
      "4 Word (pruned) <- [a-z]+ !^(NL / S) &S\n");
  ASSERT_EQ(g.exit_code, 0) << g.errors;
  // Rules take numbers 0 to 4 in file order. The three look-aheads follow: 5 and 6 from Text, then
  // 7 from Word.
  ASSERT_EQ(g.automata.size(), 5u + 3u);
  EXPECT_EQ(g.eof_check, 0);
  EXPECT_EQ(g.automata[0].mode, 2);
  EXPECT_EQ(g.automata[2].mode, 0);
  EXPECT_EQ(g.automata[4].mode, 1);
  for (long i = 0; i < 5; i++) EXPECT_EQ(g.automata[i].type, i);
  // Text: first state calls the first-round copy (6), the loop state the other (5).
  const Automaton &text = g.automata[1];
  ASSERT_FALSE(text.states[0].accepting);
  ASSERT_EQ(text.states[0].edges.size(), 1u);
  EXPECT_EQ(text.states[0].edges[0].value, 6);
  // The first state calls copy 6 and the loop state calls copy 5, so the list runs 6, 5 although 5
  // was numbered first.
  EXPECT_EQ(calls_of(text), (std::vector<long>{6, 5}));
  for (long i : {5, 6, 7}) {
    EXPECT_EQ(g.automata[i].type, 0);
  }
  EXPECT_EQ(g.automata[5].mode, 4);
  EXPECT_EQ(g.automata[6].mode, 4);
  EXPECT_EQ(g.automata[7].mode, 3);  // &S
  // The body NL / S keeps its written order: NL is rule 3 and S is rule 2.
  EXPECT_EQ(calls_of(g.automata[5]), (std::vector<long>{3, 2}));
  // !^ shares the first look-ahead of the same body instead of a new one.
  EXPECT_EQ(calls_of(g.automata[4]), (std::vector<long>{5, 7}));
  EXPECT_NE(g.header.find("GT_Word = 4,"), std::string::npos);
  EXPECT_NE(g.header.find("#define GT_AUTOMATON_COUNT 8"), std::string::npos);
  // Only the five rules have type names. Look-aheads raise the automaton count to 8 but add no
  // string.
  EXPECT_NE(g.source.find("const char *const gt_type_strings[5]"), std::string::npos);
}

TEST(PegGen, AutomatonShape) {
  // A choice followed by more shares the continuation; an optional part puts
  // its edges ahead of the edges that skip it; voided marks every edge.
  Generated g = generate(
      "0 R (tree) <- ('a' / 'b') :'c'? X\n"
      "1 X (tree) <- 'x'\n"
      "2 E (voided) <- 'e' / .\n");
  ASSERT_EQ(g.exit_code, 0) << g.errors;
  const Automaton &r = g.automata[0];
  ASSERT_EQ(r.states[0].edges.size(), 2u);
  EXPECT_EQ(r.states[0].edges[0].value, 'a');
  EXPECT_EQ(r.states[0].edges[1].value, 'b');
  // Both letters lead to one shared state instead of two copies of what follows.
  EXPECT_EQ(r.states[0].edges[0].target, r.states[0].edges[1].target);
  const State &after = r.states[r.states[0].edges[0].target];
  ASSERT_EQ(after.edges.size(), 2u);
  EXPECT_EQ(after.edges[0].kind, "chr");
  EXPECT_EQ(after.edges[0].value, 'c');
  // The ':' prefix voids only the 'c' edge; the call to X beside it keeps flag 0.
  EXPECT_EQ(after.edges[0].voided, 1);
  EXPECT_EQ(after.edges[1].kind, "call");
  EXPECT_EQ(after.edges[1].voided, 0);
  // 'c' may be skipped but X may not, so the rule cannot end here.
  EXPECT_FALSE(after.accepting);
  const Automaton &e = g.automata[2];
  ASSERT_EQ(e.states[0].edges.size(), 2u);
  EXPECT_EQ(e.states[0].edges[1].kind, "any");
}

TEST(PegGen, EdgesBehindACompleteWayAreDropped) {
  // Once 'a'? may match nothing the rule is complete; 'b' is never tried.
  Generated g = generate("0 R (tree) <- 'a'? / 'b'\n");
  ASSERT_EQ(g.exit_code, 0) << g.errors;
  // 'a'? succeeds on any input, so the ordered choice never reaches 'b'. What remains is one edge
  // for 'a' in a state that already accepts.
  ASSERT_EQ(g.automata[0].states[0].edges.size(), 1u);
  EXPECT_EQ(g.automata[0].states[0].edges[0].value, 'a');
  EXPECT_TRUE(g.automata[0].states[0].accepting);
}

TEST(PegGen, HexEscapesNameAnyByte) {
  // High bytes cannot be typed in a rule file; \xHH names them.
  Generated g = generate("0 A (tree) <- '\\x41' [\\x80-\\xff]\n");
  ASSERT_EQ(g.exit_code, 0) << g.errors;
  // Hex 41 is 65, the letter 'A', and a single byte becomes a plain character edge. The range
  // after it covers 128 bytes and becomes a set edge.
  ASSERT_EQ(g.automata[0].states[0].edges.size(), 1u);
  EXPECT_EQ(g.automata[0].states[0].edges[0].kind, "chr");
  EXPECT_EQ(g.automata[0].states[0].edges[0].value, 'A');
  const State &next = g.automata[0].states[g.automata[0].states[0].edges[0].target];
  ASSERT_EQ(next.edges.size(), 1u);
  EXPECT_EQ(next.edges[0].kind, "set");
}

TEST(PegGen, RefusesBrokenGrammars) {
  // Each message is a fragment searched for in the error output, so the wording around it may
  // change freely. Examples: rule number 2 straight after 0 reports "expected 1"; `[\n-\t]` runs
  // from 10 down to 9 and is empty; and in the first left recursion 'b'? can match nothing, so A
  // reaches itself through B without consuming a byte.
  const struct {
    const char *rules;
    const char *message;
  } cases[] = {
      {"0 A (tree) <- B\n", "unknown rule B"},
      {"0 A (tree) <- 'a'\n2 B (tree) <- 'b'\n", "expected 1"},
      {"0 A (tree) <- 'a'\n1 A (tree) <- 'b'\n", "duplicate rule A"},
      {"0 A (tree) <- B*\n1 B (tree) <- 'b'?\n", "can match nothing"},
      {"0 A (tree) <- (!'x')+ 'y'\n", "can match nothing"},
      {"0 A (tree) <- B 'a'\n1 B (tree) <- 'b'? A\n", "left recursion"},
      {"0 A (tree) <- A\n", "left recursion"},
      {"0 A (tree) <- 'a' !^'b'\n", "no look-ahead automaton to share"},
      {"0 A (odd) <- 'a'\n", "unknown mode"},
      {"0 A (tree) <- 'a\n", "unterminated literal"},
      {"0 A (tree) <- [a-\\q]\n", "unknown escape"},
      {"0 A (tree) <- '\\x4'\n", "\\x needs two hex digits"},
      {"0 A (tree) <- [\\xg0]\n", "\\x needs two hex digits"},
      {"0 A (tree) <- [\\n-\\t]\n", "empty class range"},
      {"0 A (tree) <- ('a' / )\n", "empty alternative"},
      {"%colour blue\n0 A (tree) <- 'a'\n", "unknown option"},
      {"# nothing\n", "no rules"},
  };
  for (const auto &c : cases) {
    Generated g = generate(c.rules);
    EXPECT_EQ(g.exit_code, 1) << c.rules;
    EXPECT_NE(g.errors.find(c.message), std::string::npos) << c.rules << " gave " << g.errors;
  }
}

}  // namespace
