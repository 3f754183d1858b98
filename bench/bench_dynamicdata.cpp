// Dynamic data beside the plain type support generated code uses, for a
// 64-byte and a 1 KiB structure of 32-bit members: setting every member
// through the accessors and encoding the sample (what a write does with it)
// against filling the native sample and encoding it, and decoding a payload
// and reading every member through the accessors (what a take hands over)
// against decoding the native sample; with heap allocations per sample.
#include <benchmark/benchmark.h>

#include <korvodds/dynamicdata.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/typesupport.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_counter.h"

namespace {

// Builds the type description both kinds of support are created from, so they agree on the layout.
// Two members give "!a{(type=Flat,member=2)i(name=m0)i(name=m1)".
std::string metastring(uint32_t members) {
  std::string text = "!a{(type=Flat,member=" + std::to_string(members) + ")";
  for (uint32_t i = 0; i < members; ++i) text += "i(name=m" + std::to_string(i) + ")";
  return text;
}

// Owns the two type supports and one dynamic sample for a benchmark run. A creation that returns
// null leaves its pointer null instead of throwing, so callers must check ok() before using
// anything here.
struct Fixture {
  explicit Fixture(uint32_t bytes) : members(bytes / 4) {
    const std::string text = metastring(members);
    dynamic = dds_DynamicTypeSupport_create_type_support_with_metastring(text.c_str());
    plain = dds_TypeSupport_create(text.c_str());
    data = dynamic != nullptr ? dds_DynamicDataFactory_create_data(dds_DynamicDataFactory_get_instance(),
                                                                   dds_DynamicTypeSupport_get_dynamictype(dynamic))
                              : nullptr;
    // Ids are looked up once, in index order, so the timed loops pay for the accessor calls and
    // not for finding the members. Without a sample the list stays empty.
    for (uint32_t i = 0; data != nullptr && i < members; ++i)
      ids.push_back(dds_DynamicData_get_member_id_at_index(data, i));
  }
  ~Fixture() {
    // The sample goes first, as it was created from the type that the dynamic support handed out.
    if (data != nullptr) dds_DynamicDataFactory_delete_data(dds_DynamicDataFactory_get_instance(), data);
    dds_DynamicTypeSupport_delete_type_support(dynamic);
    dds_TypeSupport_delete(plain);
  }
  bool ok() const { return dynamic != nullptr && plain != nullptr && data != nullptr; }
  uint32_t members;
  dds_DynamicTypeSupport *dynamic = nullptr;
  dds_TypeSupport *plain = nullptr;
  dds_DynamicData *data = nullptr;
  std::vector<uint32_t> ids;
};

// Expects the allocation count read after set-up, just before the timed loop. A count going from
// 100 to 1100 over 500 iterations reports 2 per sample; with no iterations it reports 0 instead of
// dividing by zero.
void report(benchmark::State &state, uint64_t before) {
  state.counters["samples/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs/sample"] =
      state.iterations() > 0 ? double(g_allocations.load() - before) / double(state.iterations()) : 0.0;
}

void BM_DynamicSetAndEncode(benchmark::State &state) {
  Fixture f(uint32_t(state.range(0)));
  if (!f.ok()) return state.SkipWithError("no support");
  // Allocated ahead of the baseline count, so it never shows up in the result. 16 members give 136
  // bytes, 256 give 1096.
  std::vector<uint8_t> buffer(8 + f.members * 4 + 64);
  const uint64_t before = g_allocations.load();
  int32_t v = 0;
  for (auto _ : state) {
    // The running counter gives the members new values on every pass, as the native fill does, so
    // both encode changing data.
    for (uint32_t id : f.ids) dds_DynamicData_set_int32_value(f.data, id, ++v);
    benchmark::DoNotOptimize(
        dds_TypeSupport_serialize_direct(&f.dynamic->parent, f.data, buffer.data(), uint32_t(buffer.size())));
  }
  report(state, before);
}

void BM_NativeFillAndEncode(benchmark::State &state) {
  Fixture f(uint32_t(state.range(0)));
  if (!f.ok()) return state.SkipWithError("no support");
  // A contiguous run of int32_t has the layout of a structure with only 32-bit members, so its
  // data pointer can stand in for the native sample.
  std::vector<int32_t> sample(f.members);
  std::vector<uint8_t> buffer(8 + f.members * 4 + 64);
  const uint64_t before = g_allocations.load();
  int32_t v = 0;
  for (auto _ : state) {
    for (int32_t &m : sample) m = ++v;
    benchmark::DoNotOptimize(
        dds_TypeSupport_serialize_direct(f.plain, sample.data(), buffer.data(), uint32_t(buffer.size())));
  }
  report(state, before);
}

void BM_DynamicDecodeAndGet(benchmark::State &state) {
  Fixture f(uint32_t(state.range(0)));
  if (!f.ok()) return state.SkipWithError("no support");
  uint64_t size = 0;
  // Encoded once, outside the timed loop; the loop only reads it, and it is released with free at
  // the end.
  void *payload = dds_TypeSupport_serialize(&f.dynamic->parent, f.data, &size);
  const uint64_t before = g_allocations.load();
  int64_t sum = 0;
  for (auto _ : state) {
    // Each pass gets a new sample and must free it through the same type support, so the
    // allocation count includes creating it.
    auto *d = static_cast<dds_DynamicData *>(dds_TypeSupport_deserialize(&f.dynamic->parent, payload, uint32_t(size)));
    for (uint32_t id : f.ids) {
      int32_t v = 0;
      dds_DynamicData_get_int32_value(d, &v, id);
      sum += v;
    }
    dds_TypeSupport_free(&f.dynamic->parent, d);
  }
  // Using the sum keeps the compiler from dropping the member reads as dead code.
  benchmark::DoNotOptimize(sum);
  report(state, before);
  std::free(payload);
}

void BM_NativeDecode(benchmark::State &state) {
  Fixture f(uint32_t(state.range(0)));
  if (!f.ok()) return state.SkipWithError("no support");
  std::vector<int32_t> sample(f.members, 7);
  uint64_t size = 0;
  void *payload = dds_TypeSupport_serialize(f.plain, sample.data(), &size);
  const uint64_t before = g_allocations.load();
  int64_t sum = 0;
  for (auto _ : state) {
    auto *s = static_cast<int32_t *>(dds_TypeSupport_deserialize(f.plain, payload, uint32_t(size)));
    // Reads each member, matching the dynamic case. With every member 7, a 64-byte sample adds 16
    // * 7 = 112 per pass.
    for (uint32_t i = 0; i < f.members; ++i) sum += s[i];
    dds_TypeSupport_free(f.plain, s);
  }
  benchmark::DoNotOptimize(sum);
  report(state, before);
  std::free(payload);
}

// The argument is the structure size in bytes: 64 makes 16 members, 1024 makes 256.
BENCHMARK(BM_DynamicSetAndEncode)->Arg(64)->Arg(1024);
BENCHMARK(BM_NativeFillAndEncode)->Arg(64)->Arg(1024);
BENCHMARK(BM_DynamicDecodeAndGet)->Arg(64)->Arg(1024);
BENCHMARK(BM_NativeDecode)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
