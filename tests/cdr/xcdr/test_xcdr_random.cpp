// Randomly generated types and samples round-trip through the XCDR codec in
// both versions and byte orders (flat and split buffers), the size pass
// matches the bytes written, and mutated payloads decode or fail cleanly.
// Seeded: every run sees the same types, samples and mutations.
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/xcdr.h>

#include "cdr/meta/cdr_test_util.h"
#include "cdr_record.h"
#include "xcdr_codec.h"
#include "xcdr_plan_try.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Any single allocation above this is a length the decoder failed to check
// against the bytes it was given (payloads here are a few KiB at most).
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=64";
}

namespace {

using korvo::cdr::resolve_type;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;

class TypeGen {
 public:
  // `plain_heavy`: mostly primitives in mostly final structures, so that
  // runs of plain values (copied at once by compiled plans) are common.
  explicit TypeGen(std::mt19937 &rng, bool plain_heavy = false) : rng_(rng), plain_heavy_(plain_heavy) {}

  std::string root() {
    const int members = plain_heavy_ ? pick(2, 9) : pick(1, 5);
    std::string text = "!a{(type=Root,member=" + std::to_string(members) + extensibility() + ")";
    for (int i = 0; i < members; ++i) text += member(0, true);
    return text;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string extensibility() {
    static const char *const kinds[] = {"", ",final", ",appendable", ",mutable"};
    if (plain_heavy_ && pick(0, 1) == 0) return kinds[1];
    return kinds[pick(0, 3)];
  }

  std::string name() { return "name=m" + std::to_string(next_++); }

  // One member record with its subtree. `in_struct` allows optional.
  std::string member(int depth, bool in_struct) {
    std::string attrs = name();
    if (in_struct && pick(0, plain_heavy_ ? 15 : 5) == 0) attrs += ",optional";
    return value(depth, attrs);
  }

  std::string value(int depth, const std::string &attrs) {
    static const char kPrimitives[] = "zcbBsSwiIflLd";
    int choice = depth >= 3 ? pick(0, 2) : pick(0, 9);
    if (plain_heavy_ && pick(0, 2) != 0) choice = 0;
    switch (choice) {
      case 0:
      case 1:
        return std::string(1, kPrimitives[pick(0, 12)]) + "(" + attrs + ")";
      case 2:
        return std::string(pick(0, 3) == 0 ? "W" : "'") + "(" + attrs + ")";
      case 3:
        return "<(" + attrs + ")" + value(depth + 1, "");
      case 4:
        return "[(" + attrs + (attrs.empty() ? "" : ",") + "dimension=" + std::to_string(pick(1, 3)) +
               (pick(0, 1) ? "*2" : "") + ")" + value(depth + 1, "");
      case 5:
      case 6: {
        const int members = pick(1, 4);
        std::string text = "{(" + attrs + (attrs.empty() ? "" : ",") + "type=S" + std::to_string(next_++) +
                           ",member=" + std::to_string(members) + extensibility() + ")";
        for (int i = 0; i < members; ++i) text += member(depth + 1, true);
        return text;
      }
      case 7:
      case 8: {
        const int branches = pick(1, 3);
        std::string text = "u(" + attrs + (attrs.empty() ? "" : ",") + "type=U" + std::to_string(next_++) +
                           ",member=" + std::to_string(branches) + ",discriminator_type=" + (pick(0, 1) ? "i" : "B") +
                           extensibility() + ")";
        for (int i = 0; i < branches; ++i) {
          const std::string label = i == branches - 1 && pick(0, 2) == 0 ? "discriminator_value=default"
                                                                         : "discriminator_value=" + std::to_string(i);
          text += value(depth + 1, name() + "," + label);
        }
        return text;
      }
      default:
        return "e(" + attrs + (attrs.empty() ? "" : ",") +
               "type=E,member=3,bit_bound=" + std::to_string(pick(0, 1) ? 8 : 32) + ")z(name=A)z(name=B)z(name=C)";
    }
  }

  std::mt19937 &rng_;
  bool plain_heavy_;
  int next_ = 0;
};

// Fills zeroed sample memory with random values the codec can carry.
class SampleGen {
 public:
  explicit SampleGen(std::mt19937 &rng) : rng_(rng) {}

  void fill_member(uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = resolve_type(m);
    const bool own_pointer = t->kind == '\'' || t->kind == 'W' || t->kind == '<';
    if (is_pointer(m) && !own_pointer) {
      if (is_optional(m) && pick(0, 2) == 0) return;
      void *value = std::calloc(1, t->size == 0 ? 1 : t->size);
      std::memcpy(slot, &value, sizeof value);
      fill(static_cast<uint8_t *>(value), t);
      return;
    }
    fill(slot, t);
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  void put(uint8_t *at, T v) {
    std::memcpy(at, &v, sizeof v);
  }

  void fill(uint8_t *v, const cdr_meta *t) {
    switch (t->kind) {
      case 'e':
        put<uint32_t>(v, static_cast<uint32_t>(pick(0, 2)));
        return;
      case '\'': {
        if (pick(0, 4) == 0) return;  // null
        const int n = pick(0, 8);
        char *text = static_cast<char *>(std::malloc(n + 1));
        for (int i = 0; i < n; ++i) text[i] = static_cast<char>('a' + pick(0, 25));
        text[n] = '\0';
        put(v, text);
        return;
      }
      case 'W': {
        if (pick(0, 4) == 0) return;  // null; an empty wide text decodes as null
        const int n = pick(1, 5);
        auto *text = static_cast<uint16_t *>(std::malloc((n + 1) * 2));
        for (int i = 0; i < n; ++i) text[i] = static_cast<uint16_t>(pick(1, 0xFFFF));
        text[n] = 0;
        put(v, text);
        return;
      }
      case '<': {
        if (pick(0, 3) == 0) return;  // null; an empty sequence decodes as null
        const cdr_meta *element = t + 1;
        const cdr_meta *et = resolve_type(element);
        const bool slots = is_pointer(element) || et->kind == '\'' || et->kind == 'W' || et->kind == '<' ||
                           et->kind == '{' || et->kind == 'u';
        const uint32_t stride = slots ? 8 : element->size;
        const uint32_t n = static_cast<uint32_t>(pick(1, 4));
        cdr_sequence *seq = cdr_sequence_create(n, stride);
        std::memset(seq->data, 0, size_t{n} * stride);
        seq->length = n;
        for (uint32_t i = 0; i < n; ++i) {
          uint8_t *at = static_cast<uint8_t *>(seq->data) + i * stride;
          if (!is_pointer(element) && (et->kind == '{' || et->kind == 'u')) {
            void *sample = std::calloc(1, et->size);
            put(at, sample);
            fill(static_cast<uint8_t *>(sample), et);
          } else {
            fill_member(at, element);
          }
        }
        put(v, seq);
        return;
      }
      case '[': {
        const cdr_meta *element = t + 1;
        const cdr_meta *et = resolve_type(element);
        const bool slots = is_pointer(element) || et->kind == '\'' || et->kind == 'W' || et->kind == '<';
        const uint32_t stride = slots ? 8 : element->size;
        for (uint32_t i = 0; i < get_dimension(t); ++i) fill_member(v + i * stride, element);
        return;
      }
      case '{':
        korvo::cdr::for_each_member(t, [&](const cdr_meta *m) {
          fill_member(v + (m->offset - t->offset), m);
          return true;
        });
        return;
      case 'u': {
        // A value that selects a branch (by label, or any other for a default).
        const int index = pick(0, t->member_count - 1);
        const cdr_meta *branch = t + 1;
        for (int i = 0; i < index; ++i) branch += branch->subtree_count;
        const uint64_t label = is_default(branch) ? 200 : cdr_sequence_get_u64(branch->labels, 0);
        const cdr_meta *d = resolve_type(t->discriminator);
        if (d->size == 1)
          put<uint8_t>(v, static_cast<uint8_t>(label));
        else
          put<uint32_t>(v, static_cast<uint32_t>(label));
        fill_member(v + (branch->offset - t->offset), branch);
        return;
      }
      default:
        for (uint32_t i = 0; i < t->size; ++i) v[i] = static_cast<uint8_t>(pick(0, 255));
        return;
    }
  }

  std::mt19937 &rng_;
};

class QuietLog {
 public:
  QuietLog() : saved_(GLOG_GLOBAL_INSTANCE != nullptr ? GLOG_GLOBAL_INSTANCE->config.level : 0) {
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  }
  ~QuietLog() {
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, saved_);
  }

 private:
  int32_t saved_;
};

// Decodes `bytes` split into random pieces.
int32_t decode_split(const cdr_meta *meta, const std::vector<uint8_t> &bytes, std::mt19937 &rng, void **out) {
  std::vector<xcdr_piece> pieces;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t n = std::min<size_t>(bytes.size() - at, std::uniform_int_distribution<size_t>(0, 7)(rng));
    pieces.push_back({const_cast<uint8_t *>(bytes.data()) + at, n});
    at += n;
  }
  return xcdr_deserialize2(meta, pieces.data(), static_cast<uint32_t>(pieces.size()), out);
}

TEST(XcdrRandom, RandomTypesRoundTrip) {
  QuietLog quiet;
  std::mt19937 rng(20261212);
  int round_trips = 0;
  for (int type_index = 0; type_index < 300; ++type_index) {
    TypeGen types(rng);
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    SampleGen samples(rng);
    for (int sample_index = 0; sample_index < 4; ++sample_index) {
      void *sample = cdr_alloc(meta.get());
      samples.fill_member(static_cast<uint8_t *>(sample), meta.get());
      for (uint32_t version : {1u, 2u}) {
        const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), sample, true, version);
        ASSERT_GT(size, 0) << text;
        for (uint32_t endian : {1u, 2u}) {
          std::vector<uint8_t> bytes(static_cast<size_t>(size));
          const int64_t written = xcdr_serialize_w_version(meta.get(), sample, bytes.data(),
                                                           static_cast<uint32_t>(bytes.size()), endian, version);
          ASSERT_EQ(written, size) << text << " v" << version << " e" << endian;
          void *decoded = nullptr;
          ASSERT_EQ(xcdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &decoded), 0)
              << text << " v" << version << " e" << endian;
          ASSERT_TRUE(cdr_equals(meta.get(), sample, decoded)) << text << " v" << version << " e" << endian;
          cdr_free(meta.get(), decoded);
          decoded = nullptr;
          ASSERT_EQ(decode_split(meta.get(), bytes, rng, &decoded), 0) << text;
          ASSERT_TRUE(cdr_equals(meta.get(), sample, decoded)) << text;
          cdr_free(meta.get(), decoded);
          ++round_trips;
        }
      }
      cdr_free(meta.get(), sample);
    }
  }
  EXPECT_EQ(round_trips, 300 * 4 * 4);
}

// Random mutations of valid payloads: the decoder must answer a code or a
// sample, never crash, overread (ASan), or allocate beyond the input.
TEST(XcdrRandom, MutatedPayloadsFailCleanly) {
  QuietLog quiet;
  std::mt19937 rng(777);
  int decoded_ok = 0;
  for (int type_index = 0; type_index < 150; ++type_index) {
    TypeGen types(rng);
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    SampleGen samples(rng);
    void *sample = cdr_alloc(meta.get());
    samples.fill_member(static_cast<uint8_t *>(sample), meta.get());
    for (uint32_t version : {1u, 2u}) {
      const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), sample, true, version);
      std::vector<uint8_t> valid(static_cast<size_t>(size));
      ASSERT_EQ(xcdr_serialize_w_version(meta.get(), sample, valid.data(), static_cast<uint32_t>(size),
                                         1 + (type_index & 1), version),
                size);
      for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bytes = valid;
        const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
          const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
          switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0:
              bytes[at] = static_cast<uint8_t>(rng());
              break;
            case 1:
              bytes[at] = 0xFF;
              break;
            case 2:
              bytes.resize(at);
              break;
            case 3:
              bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
              break;
            default:
              if (at + 4 <= bytes.size()) std::memset(&bytes[at], 0x7F, 4);
              break;
          }
        }
        // A copy of exactly the payload's size, so that ASan sees any overread.
        auto *exact = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        std::memcpy(exact, bytes.data(), bytes.size());
        void *decoded = nullptr;
        if (xcdr_deserialize(meta.get(), exact, static_cast<uint32_t>(bytes.size()), &decoded) == 0) {
          ++decoded_ok;
          cdr_free(meta.get(), decoded);
        } else {
          EXPECT_EQ(decoded, nullptr);
        }
        std::free(exact);
        decoded = nullptr;
        if (decode_split(meta.get(), bytes, rng, &decoded) == 0) cdr_free(meta.get(), decoded);
      }
    }
    cdr_free(meta.get(), sample);
  }
  EXPECT_GT(decoded_ok, 0);
}

// Owns a plan for the test's scope.
using Plan = std::unique_ptr<xcdr_plan, decltype(&xcdr_plan_free)>;

// A payload copied into memory of exactly its size, so that ASan sees any
// read past its end.
struct Exact {
  explicit Exact(const std::vector<uint8_t> &bytes)
      : data(static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()))),
        size(static_cast<uint32_t>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  ~Exact() { std::free(data); }
  Exact(const Exact &) = delete;
  Exact &operator=(const Exact &) = delete;
  uint8_t *data;
  uint32_t size;
};

// Two samples hold the same values, bit for bit (mutated payloads decode to
// NaNs, which compare unequal): the walker writes the same bytes for both.
bool same_sample(const cdr_meta *meta, const void *a, const void *b) {
  const int64_t size = xcdr_get_buffer_size_w_version(meta, a, true, 2);
  if (size != xcdr_get_buffer_size_w_version(meta, b, true, 2)) return false;
  if (size <= 0) return size == 0;
  std::vector<uint8_t> x(static_cast<size_t>(size)), y(static_cast<size_t>(size));
  const int64_t nx = xcdr_serialize_w_version(meta, a, x.data(), static_cast<uint32_t>(size), 1, 2);
  const int64_t ny = xcdr_serialize_w_version(meta, b, y.data(), static_cast<uint32_t>(size), 1, 2);
  return nx == ny && x == y;
}

// Decodes one payload with and without the plan: the same result code, and
// on success the same sample. `recycled` holds the previous decode of the
// type (or zeros) and is decoded into again, to the same sample. Returns the
// code.
int32_t decode_both(const cdr_meta *meta, const xcdr_plan *plan, const std::vector<uint8_t> &bytes,
                    const std::string &what, void *recycled) {
  const Exact exact(bytes);
  void *walked = cdr_alloc(meta);
  void *planned = cdr_alloc(meta);
  const int32_t rc = xcdr_deserialize_direct(meta, exact.data, exact.size, walked);
  EXPECT_EQ(xcdr_plan_deserialize_direct(plan, exact.data, exact.size, planned), rc) << what;
  if (rc == 0) {
    EXPECT_TRUE(same_sample(meta, walked, planned)) << what;
  }
  EXPECT_EQ(xcdr_plan_deserialize_reuse(plan, exact.data, exact.size, recycled), rc) << what << " (recycled)";
  if (rc == 0) {
    EXPECT_TRUE(same_sample(meta, walked, recycled)) << what << " (recycled)";
  } else {
    cdr_clear(meta, recycled);
  }
  void *fresh = nullptr;
  EXPECT_EQ(xcdr_plan_deserialize(plan, exact.data, exact.size, &fresh), rc) << what;
  if (rc == 0 && fresh != nullptr) {
    EXPECT_TRUE(same_sample(meta, walked, fresh)) << what;
    cdr_free(meta, fresh);
  }
  cdr_free(meta, walked);
  cdr_free(meta, planned);
  return rc;
}

// Runs of plain values a plan copies at once in a version (0: XCDR1, 1: XCDR2).
int count_runs(const xcdr_plan *plan, int version) {
  int runs = 0;
  for (const auto &p : plan->structs) {
    for (const auto &in : p.code[version]) runs += in.op == korvo::xcdr::PlanInsn::kRun ? 1 : 0;
  }
  return runs;
}

// Instructions of each kind in a plan's encoding programs, over both versions,
// and sequences of structures whose elements run inside the outer program.
struct InsnCounts {
  int by_op[korvo::xcdr::PlanInsn::kMember + 1] = {};
  int flat_sequences = 0;
  void add(const xcdr_plan *plan) {
    for (const auto &p : plan->structs) {
      for (int v = 0; v < 2; ++v) {
        for (const auto &in : p.code[v]) {
          ++by_op[in.op];
          if (in.op == korvo::xcdr::PlanInsn::kSeqStruct && in.sub->flat[v]) ++flat_sequences;
        }
      }
    }
  }
};

// The compiled plan writes the bytes the walker writes and decodes the
// samples it decodes, over random types in both versions and byte orders
// (big-endian output never takes a copy), for valid, truncated and mutated
// payloads alike.
TEST(XcdrRandom, PlanMatchesWalker) {
  QuietLog quiet;
  std::mt19937 rng(4242);
  std::mt19937 cuts(17);  // where short buffers end; apart, so the corpus stays the same
  int runs[2] = {0, 0};
  int whole[2] = {0, 0};
  InsnCounts insns;
  int compared = 0;
  int kept = 0;
  for (int type_index = 0; type_index < 400; ++type_index) {
    TypeGen types(rng, type_index % 2 == 0);
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    const Plan plan(xcdr_plan_create(meta.get()), &xcdr_plan_free);
    ASSERT_NE(plan, nullptr) << text;
    insns.add(plan.get());
    kept += plan->kept_slots.empty() ? 0 : 1;
    // Every decode of the type also goes into this one sample again.
    const std::unique_ptr<void, std::function<void(void *)>> recycled(cdr_alloc(meta.get()),
                                                                      [&](void *p) { cdr_free(meta.get(), p); });
    for (int v = 0; v < 2; ++v) {
      runs[v] += count_runs(plan.get(), v);
      whole[v] += plan->whole[v] ? 1 : 0;
    }
    SampleGen samples(rng);
    for (int sample_index = 0; sample_index < 3; ++sample_index) {
      void *sample = cdr_alloc(meta.get());
      samples.fill_member(static_cast<uint8_t *>(sample), meta.get());
      // XCDR1 and XCDR2, each little and big endian.
      for (uint32_t encoding = 0; encoding < 4; ++encoding) {
        const uint32_t version = 1 + encoding / 2;
        const uint32_t endian = 1 + encoding % 2;
        const std::string what = text + " v" + std::to_string(version) + " e" + std::to_string(endian);
        const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), sample, true, version);
        ASSERT_GT(size, 0) << what;
        EXPECT_EQ(xcdr_plan_get_buffer_size(plan.get(), sample, true, version), size) << what;
        EXPECT_EQ(xcdr_plan_get_buffer_size(plan.get(), sample, false, version),
                  xcdr_get_buffer_size_w_version(meta.get(), sample, false, version))
            << what;
        // Both buffers start dirty: every byte of the payload must be written.
        std::vector<uint8_t> walked(static_cast<size_t>(size), 0xA5);
        std::vector<uint8_t> planned(static_cast<size_t>(size), 0xA5);
        const auto capacity = static_cast<uint32_t>(size);
        ASSERT_EQ(xcdr_serialize_w_version(meta.get(), sample, walked.data(), capacity, endian, version), size) << what;
        ASSERT_EQ(xcdr_plan_serialize(plan.get(), sample, planned.data(), capacity, endian, version), size) << what;
        ASSERT_EQ(walked, planned) << what;
        // The write path's one pass: the same bytes where it applies.
        std::vector<uint8_t> once(static_cast<size_t>(size), 0x5A);
        const int64_t once_size = endian == XCDR_LITTLE_ENDIAN
                                      ? xcdr_plan_try_serialize(plan.get(), sample, once.data(), capacity, version)
                                      : int64_t(CDR_NOT_IMPLEMENTED);
        const bool one_pass = once_size != CDR_NOT_IMPLEMENTED;
        if (one_pass) {
          ASSERT_EQ(once_size, size) << what;
          ASSERT_EQ(once, walked) << what;
        }
        // Buffers too short (by one byte, and cut anywhere) fail alike; the
        // one pass says so with CDR_OUT_OF_BUFFER where the others do.
        std::vector<uint8_t> scratch(walked.size());
        for (const uint32_t short_capacity :
             {capacity - 1, std::uniform_int_distribution<uint32_t>(0, capacity - 1)(cuts)}) {
          const int64_t expected =
              xcdr_serialize_w_version(meta.get(), sample, scratch.data(), short_capacity, endian, version);
          EXPECT_EQ(xcdr_plan_serialize(plan.get(), sample, scratch.data(), short_capacity, endian, version), expected)
              << what << " capacity " << short_capacity;
          if (one_pass && short_capacity >= 4) {
            EXPECT_EQ(xcdr_plan_try_serialize(plan.get(), sample, scratch.data(), short_capacity, version), expected)
                << what << " capacity " << short_capacity;
          }
        }
        ASSERT_EQ(decode_both(meta.get(), plan.get(), walked, what, recycled.get()), 0) << what;
        // Cut short (the writer knew fewer members) and mutated payloads.
        for (int round = 0; round < 6; ++round) {
          std::vector<uint8_t> bytes = walked;
          const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
          switch (round % 3) {
            case 0:
              bytes.resize(at);
              break;
            case 1:
              bytes[at] = static_cast<uint8_t>(rng());
              break;
            default:
              bytes[at] = 0xFF;
              bytes.resize(std::max<size_t>(at, bytes.size() - 3));
              break;
          }
          decode_both(meta.get(), plan.get(), bytes, what + " mutated", recycled.get());
        }
        ++compared;
      }
      cdr_free(meta.get(), sample);
    }
  }
  EXPECT_EQ(compared, 400 * 3 * 4);
  // The corpus exercises the copies, in both versions.
  EXPECT_GT(runs[0], 100);
  EXPECT_GT(runs[1], 100);
  EXPECT_GT(whole[0], 5);
  EXPECT_GT(whole[1], 5);
  // ... and every kind of instruction of the encoding programs.
  using korvo::xcdr::PlanInsn;
  for (const auto op :
       {PlanInsn::kRun, PlanInsn::kScalar1, PlanInsn::kScalar2, PlanInsn::kScalar4, PlanInsn::kScalar8,
        PlanInsn::kString, PlanInsn::kSeqPlain, PlanInsn::kSeqStruct, PlanInsn::kStruct, PlanInsn::kMember}) {
    EXPECT_GT(insns.by_op[op], 10) << "instruction " << static_cast<int>(op);
  }
  EXPECT_GT(insns.flat_sequences, 0);
  // Types whose sequences of primitives a recycled sample keeps.
  EXPECT_GT(kept, 20);
}

// A final structure of primitives laid out like its wire image is one copy
// (without the sample's tail padding); a gap in sample memory splits runs.
// A nested structure of the shape most samples have: strings (one bounded),
// a sequence of structures (bounded) with a null element, sequences of
// primitives, a structure held inline. Whatever the extensibilities, version,
// byte order and buffer size, the plan writes what the walker writes (bytes
// and result, failures included, buffers compared whole), and reads every
// prefix of the payload as the walker does.
struct PlanItem {
  int32_t id;
  double value;
  char *label;
  cdr_sequence *values;
};
struct PlanShape {
  char *name;
  char *tag;
  int32_t count;
  cdr_sequence *items;
  PlanItem head;
  cdr_sequence *samples;
};

std::string plan_shape_text(const char *outer, const char *inner) {
  const std::string item = std::string("member=4,") + inner + ")i(name=id)d(name=value)'(name=label)<(name=values)s()";
  return std::string("!2{(type=S,member=6,") + outer + ")'(name=name)'(name=tag,maximum=8)i(name=count)" +
         "<(name=items,maximum=4){(type=Item," + item + "{(name=head,type=Item," + item + "<(name=samples)d()";
}

cdr_sequence *plan_values(uint32_t n) {
  cdr_sequence *seq = cdr_sequence_create(n, sizeof(int16_t));
  for (uint32_t i = 0; i < n; ++i) static_cast<int16_t *>(seq->data)[i] = static_cast<int16_t>(i * 1001 - 7);
  seq->length = n;
  return seq;
}

void fill_plan_item(PlanItem &item, int i, const char *label) {
  item.id = i;
  item.value = i * 0.25 - 1;
  item.label = label != nullptr ? strdup(label) : nullptr;
  item.values = plan_values(static_cast<uint32_t>(i % 3));
}

// Variant 0: an ordinary sample; 1: its tag beyond the bound; 2: more items
// than the bound; 3: null strings and sequences.
void *plan_shape_sample(const cdr_meta *meta, int variant) {
  auto *s = static_cast<PlanShape *>(cdr_alloc(meta));
  if (variant != 3) {
    s->name = strdup("sensor-array/north-wing");
    s->tag = strdup(variant == 1 ? "nine-char" : "tag");
    s->samples = cdr_sequence_create(3, sizeof(double));
    for (int i = 0; i < 3; ++i) static_cast<double *>(s->samples->data)[i] = i / 3.0;
    s->samples->length = 3;
  }
  s->count = 42;
  const uint32_t n = variant == 2 ? 5 : 3;
  s->items = cdr_sequence_create(n, sizeof(void *));
  std::memset(s->items->data, 0, n * sizeof(void *));
  s->items->length = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (i == 1) continue;  // a null element: written as its zero value
    auto *item = static_cast<PlanItem *>(std::calloc(1, sizeof(PlanItem)));
    fill_plan_item(*item, static_cast<int>(i), variant == 3 ? nullptr : "probe-1000-temperature");
    static_cast<PlanItem **>(s->items->data)[i] = item;
  }
  fill_plan_item(s->head, 7, variant == 3 ? nullptr : "head");
  return s;
}

TEST(XcdrRandom, PlanOfNestedStructureAtEveryBufferSize) {
  QuietLog quiet;
  int compared = 0;
  for (const char *outer : {"final", "appendable"}) {
    for (const char *inner : {"final", "appendable"}) {
      const std::string text = plan_shape_text(outer, inner);
      Meta meta = parse(text);
      ASSERT_TRUE(meta) << text;
      // Texts never bound sequences (only hand-made descriptions do).
      for (uint32_t i = 0; i < meta->subtree_count; ++i) {
        if (meta.get()[i].kind == CDR_KIND_SEQUENCE && std::strcmp(meta.get()[i].name, "items") == 0) {
          meta.get()[i].maximum = 4;
        }
      }
      const Plan plan(xcdr_plan_create(meta.get()), &xcdr_plan_free);
      ASSERT_NE(plan, nullptr);
      EXPECT_FALSE(plan->kept_slots.empty());
      const std::unique_ptr<void, std::function<void(void *)>> recycled(cdr_alloc(meta.get()),
                                                                        [&](void *p) { cdr_free(meta.get(), p); });
      for (int variant = 0; variant < 4; ++variant) {
        void *sample = plan_shape_sample(meta.get(), variant);
        for (uint32_t version = 1; version <= 2; ++version) {
          for (uint32_t endian = 1; endian <= 2; ++endian) {
            const std::string what = text + " variant " + std::to_string(variant) + " v" + std::to_string(version) +
                                     " e" + std::to_string(endian);
            const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), sample, true, version);
            EXPECT_EQ(xcdr_plan_get_buffer_size(plan.get(), sample, true, version), size) << what;
            const bool refused = version == 2 && (variant == 1 || variant == 2);
            ASSERT_EQ(size < 0, refused) << what;
            const uint32_t largest = refused ? 256 : static_cast<uint32_t>(size);
            for (uint32_t capacity = 0; capacity <= largest; ++capacity) {
              std::vector<uint8_t> walked(largest, 0xA5), planned(largest, 0xA5);
              const int64_t expected =
                  xcdr_serialize_w_version(meta.get(), sample, walked.data(), capacity, endian, version);
              ASSERT_EQ(xcdr_plan_serialize(plan.get(), sample, planned.data(), capacity, endian, version), expected)
                  << what << " capacity " << capacity;
              ASSERT_EQ(walked, planned) << what << " capacity " << capacity;
              if (!refused && capacity < largest) {
                ASSERT_LT(expected, 0) << what;
              }
              ++compared;
            }
            if (variant == 0 || variant == 3) {
              std::vector<uint8_t> bytes(static_cast<size_t>(size));
              ASSERT_EQ(
                  xcdr_plan_serialize(plan.get(), sample, bytes.data(), static_cast<uint32_t>(size), endian, version),
                  size);
              void *decoded = nullptr;
              ASSERT_EQ(xcdr_plan_deserialize(plan.get(), bytes.data(), static_cast<uint32_t>(size), &decoded), 0)
                  << what;
              // The null element comes back as a zero-valued one: compare the bytes it writes.
              EXPECT_TRUE(same_sample(meta.get(), sample, decoded)) << what;
              cdr_free(meta.get(), decoded);
              // Every prefix (the writer knew fewer members, or bytes were lost)
              // decodes with the plan as without it.
              for (size_t cut = 0; cut < bytes.size(); ++cut) {
                decode_both(meta.get(), plan.get(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut),
                            what + " cut at " + std::to_string(cut), recycled.get());
              }
            }
          }
        }
        cdr_free(meta.get(), sample);
      }
    }
  }
  EXPECT_GT(compared, 4000);
}

TEST(XcdrRandom, PlanOfPrimitiveStructure) {
  Meta meta = parse("!2{(type=P,member=5,final)i(name=a)i(name=b)l(name=c)S(name=d)S(name=e)");
  ASSERT_TRUE(meta);
  const Plan plan(xcdr_plan_create(meta.get()), &xcdr_plan_free);
  ASSERT_NE(plan, nullptr);
  EXPECT_TRUE(plan->whole[0]);
  EXPECT_TRUE(plan->whole[1]);
  EXPECT_EQ(plan->whole_length[1], 20u);
  Meta gap = parse("!2{(type=G,member=3,final)i(name=a)l(name=b)S(name=c)");
  ASSERT_TRUE(gap);
  const Plan split(xcdr_plan_create(gap.get()), &xcdr_plan_free);
  ASSERT_NE(split, nullptr);
  EXPECT_FALSE(split->whole[1]);
  EXPECT_EQ(count_runs(split.get(), 1), 1);
  EXPECT_EQ(xcdr_plan_create(nullptr), nullptr);
  uint8_t buffer[32];
  EXPECT_EQ(xcdr_plan_serialize(nullptr, buffer, buffer, sizeof buffer, 1, 2), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_plan_get_buffer_size(nullptr, buffer, true, 2), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_plan_deserialize_direct(nullptr, buffer, sizeof buffer, buffer), CDR_INVALID_ARGUMENT);
}

// A lending decode points a large top-level sequence of plain values into
// the payload when its bytes lie in this machine's order, aligned for its
// elements; a small one, one out of alignment and a payload in the other
// byte order are copied. Either way the sample holds what was sent, and once
// given up (unlend) it is decoded into again, cleared or freed as any other.
// A payload cut short lends nothing.
TEST(XcdrLend, LargeSequencesPointIntoThePayload) {
  struct Sample {
    uint32_t k;
    cdr_sequence *octets;
    cdr_sequence *longs;
  };
  Meta meta = parse("!a{(type=L,member=3,appendable)I(name=k)<(name=octets)B()<(name=longs)I()");
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size, sizeof(Sample));
  const Plan plan(xcdr_plan_create(meta.get()), &xcdr_plan_free);
  ASSERT_NE(plan, nullptr);
  struct Case {
    uint32_t octets, longs;
    uint32_t endian;
    size_t shift;  // the payload's place past a 16-byte boundary
    bool octets_lent, longs_lent;
  } const cases[] = {
      {2000, 600, XCDR_LITTLE_ENDIAN, 0, true, true},  {100, 10, XCDR_LITTLE_ENDIAN, 0, false, false},
      {5000, 0, XCDR_LITTLE_ENDIAN, 0, true, false},   {2000, 600, XCDR_BIG_ENDIAN, 0, false, false},
      {2000, 600, XCDR_LITTLE_ENDIAN, 1, true, false}, {1023, 256, XCDR_LITTLE_ENDIAN, 0, false, true},
  };
  void *recycled = cdr_alloc(meta.get());
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.octets << " octets, " << c.longs << " longs, endian " << c.endian << ", shift "
                                    << c.shift);
    std::vector<uint8_t> octets(c.octets);
    std::vector<uint32_t> longs(c.longs);
    for (uint32_t i = 0; i < c.octets; ++i) octets[i] = uint8_t(i * 7 + 3);
    for (uint32_t i = 0; i < c.longs; ++i) longs[i] = i * 2654435761u;
    Sample sent{42, cdr_sequence_create_from(octets.data(), c.octets, 1),
                cdr_sequence_create_from(longs.data(), c.longs, 4)};
    const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), &sent, true, 2);
    ASSERT_GT(size, 0);
    std::vector<uint8_t> memory(size_t(size) + 32);
    uint8_t *at = memory.data() + ((16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16) + c.shift;
    ASSERT_EQ(xcdr_serialize_w_version(meta.get(), &sent, at, uint32_t(size), c.endian, 2), size);
    cdr_sequence_delete(sent.octets);
    cdr_sequence_delete(sent.longs);

    korvo::xcdr::LentSlots lent;
    ASSERT_EQ(korvo::xcdr::plan_deserialize_lend(plan.get(), at, uint32_t(size), recycled, &lent), 0);
    auto *got = static_cast<Sample *>(recycled);
    auto inside = [&](const cdr_sequence *seq) {
      const auto *p = static_cast<const uint8_t *>(cdr_sequence_toarray(seq));
      return p != nullptr && p >= at && p < at + size;
    };
    EXPECT_EQ(got->k, 42u);
    ASSERT_EQ(cdr_sequence_length(got->octets), c.octets);
    ASSERT_EQ(cdr_sequence_length(got->longs), c.longs);
    if (c.octets != 0) {
      EXPECT_EQ(std::memcmp(cdr_sequence_toarray(got->octets), octets.data(), c.octets), 0);
    }
    if (c.longs != 0) {
      EXPECT_EQ(std::memcmp(cdr_sequence_toarray(got->longs), longs.data(), c.longs * 4), 0);
    }
    EXPECT_EQ(inside(got->octets), c.octets_lent);
    EXPECT_EQ(inside(got->longs), c.longs_lent);
    EXPECT_EQ(lent.count, uint32_t(c.octets_lent) + uint32_t(c.longs_lent));
    EXPECT_EQ(lent.bytes, (c.octets_lent ? c.octets : 0) + (c.longs_lent ? c.longs * 4 : 0));
    korvo::xcdr::unlend(recycled, lent);
    EXPECT_EQ(lent.count, 0u);

    // Cut short in the second sequence: the first, lent on the way, is
    // given up with the failure.
    if (c.longs != 0) {
      EXPECT_NE(korvo::xcdr::plan_deserialize_lend(plan.get(), at, uint32_t(size) - 8, recycled, &lent), 0);
      EXPECT_EQ(lent.count, 0u);
      EXPECT_FALSE(inside(got->octets));
      cdr_clear(meta.get(), recycled);
    }
    // The same sample decoded into the ordinary way holds its own copy.
    ASSERT_EQ(xcdr_plan_deserialize_reuse(plan.get(), at, uint32_t(size), recycled), 0);
    EXPECT_FALSE(inside(got->octets) || inside(got->longs));
    ASSERT_EQ(cdr_sequence_length(got->octets), c.octets);
  }
  cdr_free(meta.get(), recycled);
}

}  // namespace
