// Parses a generated IDL text of about 1 MB with the IDL grammar and reports
// the time per parse, the throughput and the process' peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include <korvodds/idl_grammars.h>
#include <korvodds/peg.h>

#include "idl/frontend/idl_corpus.h"

namespace {

double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_IdlParse(benchmark::State &state) {
  const std::string text = korvo::test::idl_corpus(static_cast<size_t>(state.range(0)));
  parser *p = idl_parser_new();
  if (p == nullptr) {
    state.SkipWithError("no parser");
    return;
  }
  for (auto _ : state) {
    input in;
    input_init(&in, text.data(), text.size());
    ast *result = parse(p, &in);
    if (result == nullptr || result->kind != PEG_NODE_TREE) {
      state.SkipWithError("the generated IDL did not parse");
      ast_recursive_delete(result);
      break;
    }
    ast_recursive_delete(result);
  }
  parser_delete(p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_IdlParse)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdlParserNew(benchmark::State &state) {
  for (auto _ : state) {
    parser *p = idl_parser_new();
    benchmark::DoNotOptimize(p);
    parser_delete(p);
  }
}
BENCHMARK(BM_IdlParserNew)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
