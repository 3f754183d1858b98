// Throughput of the PEG runtime on large generated inputs of the arithmetic
// test grammar, and of the regular-expression search on long texts.
#include <korvodds/peg.h>
#include <korvodds/regex.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "util/peg/test_peg_grammar.h"

namespace {

using namespace korvo::peg::testing;

// A valid expression of about `bytes` bytes: operands, operators, blanks and
// nested parentheses.
std::string expression(size_t bytes) {
  // The fixed seed gives the same sequence of picks on each run, so timings of different builds
  // are taken over the same text.
  std::mt19937 rng(42);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  std::string s;
  int open = 0;
  // Each round adds one operand and one operator. A round can start below the limit and end above
  // it, so the result may be a little longer than `bytes`.
  while (s.size() < bytes) {
    // One pick in four opens another level, so several parentheses can open before a single
    // operand.
    while (pick(4) == 0) {
      s += "( ";
      ++open;
    }
    s += std::to_string(pick(100000));
    // Closing happens only straight after an operand or another closing parenthesis, so no pair is
    // ever empty. The test on `open` keeps the count from going negative.
    while (open > 0 && pick(3) == 0) {
      s += " )";
      --open;
    }
    s += pick(2) == 0 ? " + " : "*";
  }
  // The loop leaves an operator at the end, so a last operand is needed before the open levels are
  // closed: "( 5 + " with one level open becomes "( 5 + 1)".
  s += "1";
  s += std::string(open, ')');
  return s;
}

void BM_ParseArithmetic(benchmark::State &state) {
  parser *p = build_parser(arithmetic_automata(), kStart, true);
  const std::string text = expression(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The input is set up again for each pass, while the parser is built once and stays outside
    // the timing.
    input in;
    input_init(&in, text.data(), text.size());
    ast *a = parse(p, &in);
    if (a == nullptr || a->kind != PEG_NODE_TREE) state.SkipWithError("parse failed");
    ast_recursive_delete(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  parser_delete(p);
}
// The sizes are 4096, 32768, 262144 and 2097152 bytes, so time that grows faster than the input
// shows up between neighbouring rows.
BENCHMARK(BM_ParseArithmetic)->RangeMultiplier(8)->Range(1 << 12, 1 << 21)->Unit(benchmark::kMillisecond);

// One automaton consuming a long run (a comment-like stretch of blanks).
void BM_ParseLongRun(benchmark::State &state) {
  parser *p = build_parser(arithmetic_automata(), kStart, true);
  const std::string text = std::string(static_cast<size_t>(state.range(0)), ' ') + "1";
  for (auto _ : state) {
    input in;
    input_init(&in, text.data(), text.size());
    ast_recursive_delete(parse(p, &in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  parser_delete(p);
}
BENCHMARK(BM_ParseLongRun)->Range(1 << 12, 1 << 21)->Unit(benchmark::kMillisecond);

void BM_RegexSearch(benchmark::State &state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  // The pattern's three stars compete for the same run of 'a', and the only "b9" stands at the
  // very end, so a match has to cross the whole text.
  text += "b9";
  re_buffer buf;
  re_t re = re_compile("a*a*a*b\\d$", &buf);
  for (auto _ : state) {
    int length = 0;
    benchmark::DoNotOptimize(re_matchp(re, text.c_str(), &length));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RegexSearch)->Range(1 << 8, 1 << 16);

}  // namespace

BENCHMARK_MAIN();
