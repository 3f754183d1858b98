// XCDR encoder and decoder speed for three sample shapes, beside memcpy of the
// same number of bytes and, for (a) and (c), an encoder and a decoder written
// by hand for the type (what generated code would do):
//   (a) a 64-byte keyed structure of primitives,
//   (b) a structure holding a 16 KiB sequence<octet>,
//   (c) a nested structure of about 1 KiB with strings and a sequence of structures.
// XCDR2 little endian (the machine's order) unless the name says otherwise.
// "Plan" runs go through the type's compiled plan (xcdr_plan_*), made once per
// type; the others walk the description on every call.
#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_key.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Shapes ----------------------------------------------------------------

struct ShapeA {
  int32_t id;
  int32_t x;
  int64_t stamp;
  double v0, v1, v2, v3;
  uint16_t flags;
  uint16_t kind;
  uint32_t count;
  uint64_t seq;
};
static_assert(sizeof(ShapeA) == 64);
const char *const kShapeA =
    "!2{(type=A,member=11,final)i(name=id,key)i(name=x)l(name=stamp)d(name=v0)d(name=v1)d(name=v2)"
    "d(name=v3)S(name=flags)S(name=kind)I(name=count)L(name=seq)";

struct ShapeB {
  cdr_sequence *data;
};
const char *const kShapeB = "!2{(type=B,member=1,final)<(name=data)B()";

struct Item {
  int32_t id;
  double value;
  char *label;
};
struct ShapeC {
  char *name;
  char *description;
  int32_t count;
  cdr_sequence *items;
  Item head;
};
const char *const kShapeC =
    "!2{(type=C,member=5,final)'(name=name)'(name=description)i(name=count)"
    "<(name=items){(type=Item,member=3,final)i(name=id)d(name=value)'(name=label)"
    "{(name=head,type=Item,member=3,final)i(name=id)d(name=value)'(name=label)";

// ---- Hand-written encoders (XCDR2 little endian, final types) ----------------

struct Out {
  uint8_t *p;
  size_t at = 4;  // after the header
  void align(size_t a) {
    while (((at - 4) & (a - 1)) != 0) p[at++] = 0;
  }
  template <typename T>
  void put(T v) {
    align(sizeof(T) > 4 ? 4 : sizeof(T));
    std::memcpy(p + at, &v, sizeof v);
    at += sizeof v;
  }
  void text(const char *s) {
    const auto n = static_cast<uint32_t>(std::strlen(s) + 1);
    put(n);
    std::memcpy(p + at, s, n);
    at += n;
  }
  size_t finish() {
    const size_t pad = (4 - ((at - 4) & 3)) & 3;
    std::memset(p + at, 0, pad);
    p[0] = 0, p[1] = 7, p[2] = 0, p[3] = static_cast<uint8_t>(pad);
    return at + pad;
  }
};

size_t hand_encode_a(const ShapeA &a, uint8_t *buffer) {
  Out o{buffer};
  o.put(a.id), o.put(a.x), o.put(a.stamp), o.put(a.v0), o.put(a.v1), o.put(a.v2), o.put(a.v3);
  o.put(a.flags), o.put(a.kind), o.put(a.count), o.put(a.seq);
  return o.finish();
}

void hand_item(Out &o, const Item &item) {
  o.put(item.id), o.put(item.value), o.text(item.label);
}

size_t hand_encode_c(const ShapeC &c, uint8_t *buffer) {
  Out o{buffer};
  o.text(c.name), o.text(c.description), o.put(c.count);
  o.put(uint32_t{0});  // DHEADER of the sequence of structures
  const size_t dheader = o.at;
  o.put(static_cast<uint32_t>(c.items->length));
  auto *const *items = static_cast<Item *const *>(c.items->data);
  for (uint32_t i = 0; i < c.items->length; ++i) hand_item(o, *items[i]);
  const auto length = static_cast<uint32_t>(o.at - dheader);
  std::memcpy(o.p + dheader - 4, &length, 4);
  hand_item(o, c.head);
  return o.finish();
}

// ---- Hand-written decoders (XCDR2 little endian, final types) ----------------
// What generated code would do for the same sample memory: every length is
// checked against the bytes left, strings and sequence elements get their own
// allocations, a sequence has room for at least 128 elements and its spare
// slots are zeroed.

struct In {
  const uint8_t *p;
  size_t size;
  size_t at = 4;  // after the header
  bool align(size_t a) {
    const size_t pad = (0 - (at - 4)) & (a - 1);
    if (pad > size - at) return false;
    at += pad;
    return true;
  }
  template <typename T>
  bool get(T *v) {
    if (!align(sizeof(T) > 4 ? 4 : sizeof(T)) || sizeof(T) > size - at) return false;
    std::memcpy(v, p + at, sizeof(T));
    at += sizeof(T);
    return true;
  }
  bool text(char **out) {
    uint32_t n = 0;
    if (!get(&n)) return false;
    if (n == 0) return true;
    if (n > size - at) return false;
    auto *s = static_cast<char *>(std::malloc(n));
    if (s == nullptr) return false;
    std::memcpy(s, p + at, n - 1);
    s[n - 1] = 0;
    *out = s;
    at += n;
    return true;
  }
};

bool hand_header(const uint8_t *buffer, size_t size) {
  return size >= 4 && buffer[0] == 0 && buffer[1] == 7;
}

bool hand_decode_a(const uint8_t *buffer, size_t size, ShapeA *a) {
  if (!hand_header(buffer, size)) return false;
  In in{buffer, size};
  return in.get(&a->id) && in.get(&a->x) && in.get(&a->stamp) && in.get(&a->v0) && in.get(&a->v1) && in.get(&a->v2) &&
         in.get(&a->v3) && in.get(&a->flags) && in.get(&a->kind) && in.get(&a->count) && in.get(&a->seq);
}

bool hand_item_in(In &in, Item *item) {
  return in.get(&item->id) && in.get(&item->value) && in.text(&item->label);
}

bool hand_decode_c(const uint8_t *buffer, size_t size, ShapeC *c) {
  if (!hand_header(buffer, size)) return false;
  In in{buffer, size};
  uint32_t dheader = 0, count = 0;
  if (!in.text(&c->name) || !in.text(&c->description) || !in.get(&c->count) || !in.get(&dheader) ||
      dheader > size - in.at) {
    return false;
  }
  const size_t end = in.at + dheader;
  In body{buffer, end, in.at};
  if (!body.get(&count) || uint64_t{count} * 16 > end - body.at) return false;
  const uint32_t capacity = count < 128 ? 128 : count;
  c->items = cdr_sequence_create(capacity, sizeof(void *));
  if (c->items == nullptr) return false;
  std::memset(c->items->data, 0, size_t{capacity} * sizeof(void *));
  c->items->length = count;
  auto **items = static_cast<Item **>(c->items->data);
  for (uint32_t i = 0; i < count; ++i) {
    items[i] = static_cast<Item *>(std::calloc(1, sizeof(Item)));
    if (items[i] == nullptr || !hand_item_in(body, items[i])) return false;
  }
  in.at = end;
  return hand_item_in(in, &c->head);
}

// ---- Fixtures ----------------------------------------------------------------

struct Case {
  cdr_meta *meta = nullptr;
  xcdr_plan *plan = nullptr;  // what a type support keeps for its type
  void *sample = nullptr;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> scratch;

  // `fill` sets the values of a fresh sample of the type.
  Case(const char *text, void (*fill)(void *sample))
      : meta(cdr_parse_simple(text)), plan(xcdr_plan_create(meta)), sample(cdr_alloc(meta)) {
    fill(sample);
    const int64_t size = xcdr_get_buffer_size(meta, sample, true);
    bytes.assign(static_cast<size_t>(size), 0);
    xcdr_serialize(meta, sample, bytes.data(), static_cast<uint32_t>(size), XCDR_LITTLE_ENDIAN);
    scratch.assign(bytes.size(), 0);
  }
  Case(const Case &) = delete;
  Case &operator=(const Case &) = delete;
  ~Case() {
    cdr_free(meta, sample);
    xcdr_plan_free(plan);
    cdr_free_meta(meta);
  }
};

char *dup(const std::string &s) {
  return strdup(s.c_str());
}

Case &case_a() {
  static Case k(kShapeA, [](void *sample) {
    *static_cast<ShapeA *>(sample) =
        ShapeA{7, -3, 1700000000123456789, 1.5, 2.5, -3.25, 4e10, 0x0F0F, 3, 99, 123456789012345ull};
  });
  return k;
}

Case &case_b() {
  static Case k(kShapeB, [](void *sample) {
    auto *b = static_cast<ShapeB *>(sample);
    b->data = cdr_sequence_create(16384, 1);
    for (uint32_t i = 0; i < 16384; ++i) static_cast<uint8_t *>(b->data->data)[i] = static_cast<uint8_t>(i * 7);
    b->data->length = 16384;
  });
  return k;
}

Case &case_c() {
  static Case k(kShapeC, [](void *sample) {
    auto *s = static_cast<ShapeC *>(sample);
    s->name = dup("sensor-array/north-wing/level-3");
    s->description = dup("Readings of the north wing sensors, one item per probe, refreshed every cycle");
    s->count = 26;
    s->items = cdr_sequence_create(26, sizeof(void *));
    s->items->length = 26;
    for (int i = 0; i < 26; ++i) {
      auto *item = static_cast<Item *>(std::calloc(1, sizeof(Item)));
      *item = Item{i, i * 0.5, dup("probe-" + std::to_string(1000 + i) + "-temp")};
      static_cast<Item **>(s->items->data)[i] = item;
    }
    s->head = Item{-1, 3.14, dup("head")};
  });
  return k;
}

void report(benchmark::State &state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

// ---- Benchmarks --------------------------------------------------------------
// "Planned" runs go through the type's compiled plan, after checking that it
// writes the walker's bytes (decodes the original sample).

int64_t encode(Case &c, bool planned, uint8_t *out, uint32_t capacity, uint32_t endian) {
  return planned ? xcdr_plan_serialize(c.plan, c.sample, out, capacity, endian, 2)
                 : xcdr_serialize_w_version(c.meta, c.sample, out, capacity, endian, 2);
}

void serialize(benchmark::State &state, Case &c, uint32_t endian, bool planned = false) {
  const auto capacity = static_cast<uint32_t>(c.scratch.size());
  std::vector<uint8_t> walked(c.scratch.size());
  const int64_t expected = encode(c, false, walked.data(), capacity, endian);
  if (encode(c, planned, c.scratch.data(), capacity, endian) != expected || walked != c.scratch) {
    state.SkipWithError("plan disagrees with the walker");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(encode(c, planned, c.scratch.data(), capacity, endian));
  report(state, c.bytes.size());
}

void serialize_with_size(benchmark::State &state, Case &c, bool planned = false) {
  for (auto _ : state) {
    const int64_t size = planned ? xcdr_plan_get_buffer_size(c.plan, c.sample, true, 2)
                                 : xcdr_get_buffer_size_w_version(c.meta, c.sample, true, 2);
    benchmark::DoNotOptimize(encode(c, planned, c.scratch.data(), static_cast<uint32_t>(size), XCDR_LITTLE_ENDIAN));
  }
  report(state, c.bytes.size());
}

// Into one reused sample; what a decoded sample owns is released each time
// (nothing for shape (a), so no release there).
void deserialize(benchmark::State &state, Case &c, bool release = true, bool planned = false) {
  const auto decode = [&](void *into) {
    const auto size = static_cast<uint32_t>(c.bytes.size());
    return planned ? xcdr_plan_deserialize_direct(c.plan, c.bytes.data(), size, into)
                   : xcdr_deserialize_direct(c.meta, c.bytes.data(), size, into);
  };
  void *sample = cdr_alloc(c.meta);
  if (decode(sample) != 0 || !cdr_equals(c.meta, sample, c.sample)) state.SkipWithError("decodes another sample");
  if (release) cdr_clear(c.meta, sample);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode(sample));
    if (release) cdr_clear(c.meta, sample);
  }
  cdr_free(c.meta, sample);
  report(state, c.bytes.size());
}

void copy(benchmark::State &state, Case &c) {
  for (auto _ : state) {
    std::memcpy(c.scratch.data(), c.bytes.data(), c.bytes.size());
    benchmark::ClobberMemory();
  }
  report(state, c.bytes.size());
}

void BM_A_Serialize(benchmark::State &s) {
  serialize(s, case_a(), XCDR_LITTLE_ENDIAN);
}
void BM_A_SerializeBigEndian(benchmark::State &s) {
  serialize(s, case_a(), XCDR_BIG_ENDIAN);
}
void BM_A_SizeAndSerialize(benchmark::State &s) {
  serialize_with_size(s, case_a());
}
void BM_A_HandWritten(benchmark::State &state) {
  Case &c = case_a();
  // The comparison only holds if both write the same bytes.
  const size_t n = hand_encode_a(*static_cast<ShapeA *>(c.sample), c.scratch.data());
  if (n != c.bytes.size() || std::memcmp(c.scratch.data(), c.bytes.data(), n) != 0) {
    state.SkipWithError("hand-written encoder disagrees with the codec");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(hand_encode_a(*static_cast<ShapeA *>(c.sample), c.scratch.data()));
  report(state, c.bytes.size());
}
void BM_A_Deserialize(benchmark::State &s) {
  deserialize(s, case_a(), false);
}
void BM_A_HandDecode(benchmark::State &state) {
  Case &c = case_a();
  ShapeA a{};
  if (!hand_decode_a(c.bytes.data(), c.bytes.size(), &a) || !cdr_equals(c.meta, &a, c.sample)) {
    state.SkipWithError("hand-written decoder disagrees with the codec");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand_decode_a(c.bytes.data(), c.bytes.size(), &a));
    benchmark::ClobberMemory();
  }
  report(state, c.bytes.size());
}
void BM_A_PlanSerialize(benchmark::State &s) {
  serialize(s, case_a(), XCDR_LITTLE_ENDIAN, true);
}
void BM_A_PlanSerializeBigEndian(benchmark::State &s) {
  serialize(s, case_a(), XCDR_BIG_ENDIAN, true);
}
void BM_A_PlanSizeAndSerialize(benchmark::State &s) {
  serialize_with_size(s, case_a(), true);
}
void BM_A_PlanDeserialize(benchmark::State &s) {
  deserialize(s, case_a(), false, true);
}
void BM_A_Memcpy(benchmark::State &s) {
  copy(s, case_a());
}

// The key hash a keyed write computes for every sample, by the description's
// walk: shape (a)'s one 4-byte key, and ddsperf's KeyedSeq (two longs, the
// second the key, and a sequence of octets).
void key_hash(benchmark::State &state, Case &c) {
  uint8_t hash[XCDR_KEYHASH_LENGTH];
  for (auto _ : state) benchmark::DoNotOptimize(xcdr_get_keyhash(c.meta, c.sample, false, hash));
}
void BM_A_KeyHash(benchmark::State &s) {
  key_hash(s, case_a());
}
Case &case_keyed_seq() {
  static Case k("!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()", [](void *sample) {
    auto *fields = static_cast<uint32_t *>(sample);
    fields[0] = 12345;
    fields[1] = 7;
  });
  return k;
}
void BM_KeyedSeq_KeyHash(benchmark::State &s) {
  key_hash(s, case_keyed_seq());
}
// What a writer does for such a type: the holder straight from the sample
// through the type's plan, then the hash of the holder.
void BM_KeyedSeq_PlanKeyHash(benchmark::State &state) {
  Case &c = case_keyed_seq();
  uint8_t holder[XCDR_KEYHASH_LENGTH];
  uint8_t hash[XCDR_KEYHASH_LENGTH];
  for (auto _ : state) {
    const int32_t n = xcdr_plan_keyholder(c.plan, c.sample, holder);
    benchmark::DoNotOptimize(xcdr_keyhash_of_keyholder(holder, uint64_t(n), false, hash));
  }
}

void BM_B_Serialize(benchmark::State &s) {
  serialize(s, case_b(), XCDR_LITTLE_ENDIAN);
}
void BM_B_Deserialize(benchmark::State &s) {
  deserialize(s, case_b());
}
void BM_B_Memcpy(benchmark::State &s) {
  copy(s, case_b());
}
void BM_B_PlanSerialize(benchmark::State &s) {
  serialize(s, case_b(), XCDR_LITTLE_ENDIAN, true);
}
void BM_B_PlanDeserialize(benchmark::State &s) {
  deserialize(s, case_b(), true, true);
}

void BM_C_Serialize(benchmark::State &s) {
  serialize(s, case_c(), XCDR_LITTLE_ENDIAN);
}
void BM_C_SizeAndSerialize(benchmark::State &s) {
  serialize_with_size(s, case_c());
}
void BM_C_HandWritten(benchmark::State &state) {
  Case &c = case_c();
  // The comparison only holds if both write the same bytes.
  const size_t n = hand_encode_c(*static_cast<ShapeC *>(c.sample), c.scratch.data());
  if (n != c.bytes.size() || std::memcmp(c.scratch.data(), c.bytes.data(), n) != 0) {
    state.SkipWithError("hand-written encoder disagrees with the codec");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(hand_encode_c(*static_cast<ShapeC *>(c.sample), c.scratch.data()));
  report(state, c.bytes.size());
}
void BM_C_Deserialize(benchmark::State &s) {
  deserialize(s, case_c());
}
// Into one reused sample, released each time like the codec's runs.
void BM_C_HandDecode(benchmark::State &state) {
  Case &c = case_c();
  void *sample = cdr_alloc(c.meta);
  auto *shape = static_cast<ShapeC *>(sample);
  if (!hand_decode_c(c.bytes.data(), c.bytes.size(), shape) || !cdr_equals(c.meta, sample, c.sample)) {
    state.SkipWithError("hand-written decoder disagrees with the codec");
  }
  cdr_clear(c.meta, sample);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand_decode_c(c.bytes.data(), c.bytes.size(), shape));
    cdr_clear(c.meta, sample);
  }
  cdr_free(c.meta, sample);
  report(state, c.bytes.size());
}
void BM_C_Memcpy(benchmark::State &s) {
  copy(s, case_c());
}
void BM_C_PlanSerialize(benchmark::State &s) {
  serialize(s, case_c(), XCDR_LITTLE_ENDIAN, true);
}
void BM_C_PlanSizeAndSerialize(benchmark::State &s) {
  serialize_with_size(s, case_c(), true);
}
void BM_C_PlanDeserialize(benchmark::State &s) {
  deserialize(s, case_c(), true, true);
}

BENCHMARK(BM_A_Serialize);
BENCHMARK(BM_A_KeyHash);
BENCHMARK(BM_KeyedSeq_KeyHash);
BENCHMARK(BM_KeyedSeq_PlanKeyHash);
BENCHMARK(BM_A_SerializeBigEndian);
BENCHMARK(BM_A_SizeAndSerialize);
BENCHMARK(BM_A_HandWritten);
BENCHMARK(BM_A_Deserialize);
BENCHMARK(BM_A_HandDecode);
BENCHMARK(BM_A_Memcpy);
BENCHMARK(BM_A_PlanSerialize);
BENCHMARK(BM_A_PlanSerializeBigEndian);
BENCHMARK(BM_A_PlanSizeAndSerialize);
BENCHMARK(BM_A_PlanDeserialize);
BENCHMARK(BM_B_Serialize);
BENCHMARK(BM_B_Deserialize);
BENCHMARK(BM_B_Memcpy);
BENCHMARK(BM_B_PlanSerialize);
BENCHMARK(BM_B_PlanDeserialize);
BENCHMARK(BM_C_Serialize);
BENCHMARK(BM_C_SizeAndSerialize);
BENCHMARK(BM_C_HandWritten);
BENCHMARK(BM_C_Deserialize);
BENCHMARK(BM_C_HandDecode);
BENCHMARK(BM_C_Memcpy);
BENCHMARK(BM_C_PlanSerialize);
BENCHMARK(BM_C_PlanSizeAndSerialize);
BENCHMARK(BM_C_PlanDeserialize);

}  // namespace

BENCHMARK_MAIN();
