// Container throughput: hash map put/get, skip list ordered insert/remove and
// range-set reassembly of out-of-order numbers.
#include <korvodds/collections.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

void *w(int64_t v) {
  return reinterpret_cast<void *>(static_cast<intptr_t>(v));
}

std::vector<int64_t> shuffled(int64_t n, unsigned seed) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = i * 2654435761 % (int64_t(1) << 40);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

// Fill a map from capacity 1 (every growth included), then look every key up.
void BM_HashMapPutGet(benchmark::State &state) {
  std::vector<int64_t> keys = shuffled(state.range(0), 1);
  for (auto _ : state) {
    pn_hashmap *m = pn_hashmap_create(PN_TYPE_INT64, 0, 1);
    for (int64_t k : keys) m->put(m, w(k), w(k));
    for (int64_t k : keys) benchmark::DoNotOptimize(m->get(m, w(k)));
    pn_hashmap_destroy(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_HashMapPutGet)->Arg(1 << 10)->Arg(1 << 16);

// Random-order adds, then removal by value of every element.
void BM_SkipListAddRemove(benchmark::State &state) {
  std::vector<int64_t> keys = shuffled(state.range(0), 2);
  for (auto _ : state) {
    pn_skiplist *l = pn_skiplist_create(PN_TYPE_INT64, 0);
    for (int64_t k : keys) l->add(l, w(k));
    for (int64_t k : keys) l->remove(l, w(k));
    pn_skiplist_destroy(l);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_SkipListAddRemove)->Arg(1 << 10)->Arg(1 << 16);

// Positional reads, the access the instance stores use.
void BM_SkipListGetByIndex(benchmark::State &state) {
  int64_t n = state.range(0);
  pn_skiplist *l = pn_skiplist_create(PN_TYPE_INT64, 0);
  for (int64_t k : shuffled(n, 3)) l->add(l, w(k));
  std::mt19937 rng(4);
  for (auto _ : state) benchmark::DoNotOptimize(l->get(l, int32_t(rng() % uint32_t(n))));
  pn_skiplist_destroy(l);
}
BENCHMARK(BM_SkipListGetByIndex)->Arg(1 << 16);

// Fragment reassembly: numbers 1..n arrive in blocks of 8 reversed, so a few
// ranges exist at a time; ends with the completeness test and a bitmap.
void BM_RangeSetReassembly(benchmark::State &state) {
  int64_t n = state.range(0);
  std::vector<int64_t> order;
  for (int64_t block = 0; block < n; block += 8)
    for (int64_t i = std::min<int64_t>(block + 8, n); i > block; --i) order.push_back(i);
  uint32_t bits[8];
  for (auto _ : state) {
    pn_rangeset_window window{1, n};
    pn_rangeset *s = pn_rangeset_create(0, &window);
    for (int64_t v : order) s->add(s, w(v));
    int64_t base = 0;
    benchmark::DoNotOptimize(s->bitmap(s, &base, bits, 256, false));
    benchmark::DoNotOptimize(s->is_complete(s));
    pn_rangeset_destroy(s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RangeSetReassembly)->Arg(1 << 10)->Arg(1 << 14);

}  // namespace

BENCHMARK_MAIN();
