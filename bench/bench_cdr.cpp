// Costs paid once per type (parse, layout, normalised text) and per access
// (member path lookups, sequence appends).
#include <korvodds/cdr.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "str_cat.h"

namespace {

// A struct of `members` members mixing primitives, strings, sequences, a
// nested struct and a union, as generated code describes them.
std::string wide_type(int members) {
  // The text is flat: a parent's children follow it directly with no closing mark, and its member
  // count tells how many belong to it. The count written here must therefore equal the number of
  // members the loop appends.
  std::string text = korvo::test::cat("!a{(type=Wide,member=", std::to_string(members), ")");
  for (int i = 0; i < members; ++i) {
    const std::string name = korvo::test::cat("m", std::to_string(i));
    // The kinds repeat every five members, so a count of 10 gives two of each. BM_FieldLookup
    // relies on this order: 98 % 5 = 3 makes m98 a struct, and 99 % 5 = 4 makes m99 a union.
    switch (i % 5) {
      case 0:
        text += "i(name=" + name + ")";
        break;
      case 1:
        text += "'(maximum=32,name=" + name + ")";
        break;
      case 2:
        text += "<(name=" + name + ")d()";
        break;
      case 3:
        text += "{(type=In,member=2,name=" + name + ")b(name=c)d(name=d)";
        break;
      default:
        text += "u(type=U,member=2,discriminator_type=i,name=" + name +
                ")l(name=a,discriminator_value=1)c(name=b,discriminator_value=2)";
    }
  }
  return text;
}

void BM_ParseAndLayout(benchmark::State &state) {
  const std::string text = wide_type(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cdr_meta *meta = cdr_parse_simple(text.c_str());
    benchmark::DoNotOptimize(meta);
    // Freed inside the timed loop, so each measured iteration covers building and releasing the
    // description.
    cdr_free_meta(meta);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndLayout)->Arg(10)->Arg(100)->Arg(1000);

void BM_WriteNormalised(benchmark::State &state) {
  // Parsed once outside the loop, which leaves only the writing of the text and its release in the
  // measurement.
  cdr_meta *meta = cdr_parse_simple(wide_type(static_cast<int>(state.range(0))).c_str());
  for (auto _ : state) {
    char *text = cdr_to_string(meta);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  cdr_free_meta(meta);
}
BENCHMARK(BM_WriteNormalised)->Arg(10)->Arg(100)->Arg(1000);

void BM_FieldLookup(benchmark::State &state) {
  cdr_meta *meta = cdr_parse_simple(wide_type(100).c_str());
  cdr_field field;
  for (auto _ : state) {
    // Both paths lead into the last two of the 100 members, one through the struct and one through
    // the union. An iteration's time is that of the two lookups together.
    benchmark::DoNotOptimize(cdr_get_field(meta, "m98.d", &field));
    benchmark::DoNotOptimize(cdr_get_field(meta, "m99._u.b", &field));
  }
  cdr_free_meta(meta);
}
BENCHMARK(BM_FieldLookup);

void BM_SequenceAppend(benchmark::State &state) {
  for (auto _ : state) {
    // A fresh sequence per iteration makes each one pay for creation, all appends and deletion.
    cdr_sequence *seq = cdr_sequence_create(0, 4);
    for (uint32_t i = 0; i < 1024; ++i) cdr_sequence_add_u32(seq, i);
    benchmark::DoNotOptimize(seq->data);
    cdr_sequence_delete(seq);
  }
  // The factor must match the append loop's bound, so that the rate is given per element.
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SequenceAppend);

}  // namespace

BENCHMARK_MAIN();
