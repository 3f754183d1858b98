// Content-filter evaluation: filters per second for a three-clause expression
// over a 64-byte sample, the work a content-filtered topic adds to every
// sample per reader on the write and read paths.
#include <korvodds/cdr.h>
#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps_seq.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "sql_filter.h"

namespace {

// 4 + 4 + 6 * 8 + 8 (string pointer) = 64 bytes in memory.
constexpr const char *kType =
    "!a{(type=Reading,member=9)i(name=id)i(name=zone)d(name=temperature)d(name=pressure)d(name=humidity)"
    "d(name=x)d(name=y)d(name=z)'(name=sensor)";

// Looks up the field's description and its address within the sample, then stores through both. A
// path that is not found leaves the sample unchanged without any report.
void set_field(cdr_meta *meta, void *sample, const char *path, double value) {
  cdr_field f{};
  void *storage = nullptr;
  if (cdr_get_sample_field(meta, sample, path, &f, &storage)) cdr_field_set_f64(&f, storage, value);
}

void BM_FilterThreeClauses(benchmark::State &state) {
  cdr_meta *meta = nullptr;
  // The size check ties the run to the 64-byte layout described above; a type that parsed to
  // another size would make the figure misleading.
  if (cdr_parse(&meta, kType) <= 0 || cdr_data_size(meta) != 64) {
    state.SkipWithError("type");
    return;
  }
  void *sample = cdr_alloc(meta);
  cdr_field f{};
  void *storage = nullptr;
  cdr_get_sample_field(meta, sample, "zone", &f, &storage);
  cdr_field_set_s32(&f, storage, 12);
  cdr_get_sample_field(meta, sample, "sensor", &f, &storage);
  // The string is a heap copy, and this function does not free it itself.
  cdr_field_set_string(&f, storage, strdup("probe-7"));
  set_field(meta, sample, "temperature", 21.5);
  dds_StringSeq *params = dds_StringSeq_create(1);
  dds_StringSeq_add(params, strdup("10"));
  // All three clauses hold: %0 is "10" and zone is 12, 21.5 lies between 20 and 25.5, and
  // "probe-7" fits the pattern. No clause can therefore end the AND chain early.
  const char *expression = "zone > %0 AND temperature BETWEEN 20 AND 25.5 AND sensor LIKE 'probe-*'";
  struct ast *tree = dds_sql_parse(expression);
  const dds_sql_context context{expression, tree, sample, meta, params};
  // One evaluation before the timing confirms the result. The tree is tested first, and after an
  // error the loop body does not run.
  if (tree == nullptr || !dds_sql_eval_FilterExpression(&context)) state.SkipWithError("filter");
  for (auto _ : state) benchmark::DoNotOptimize(dds_sql_eval_FilterExpression(&context));
  state.SetItemsProcessed(state.iterations());
  ast_recursive_delete(tree);
  dds_StringSeq_delete(params);
  // The sample is freed with the help of its type description, so `meta` must go last.
  cdr_free(meta, sample);
  cdr_free_meta(meta);
}
BENCHMARK(BM_FilterThreeClauses);

}  // namespace

BENCHMARK_MAIN();
