// Randomly generated types and samples round-trip through the XCDR codec in
// both versions and byte orders (flat and split buffers), the size pass
// matches the bytes written, and mutated payloads decode or fail cleanly.
// Seeded: every run sees the same types, samples and mutations.
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/xcdr.h>

#include "cdr/cdr_test_util.h"
#include "lib/cdr/cdr_record.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Any single allocation above this is a length the decoder failed to check
// against the bytes it was given (payloads here are a few KiB at most).
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=64"; }

namespace {

using korvo::cdr::resolve_type;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;

// Writes a random type as text by recursion: root() adds members, member() names them, and value()
// picks a kind and calls itself or member() for nested parts. The counts put in the text must
// equal the records appended after it.
class TypeGen {
 public:
  explicit TypeGen(std::mt19937 &rng) : rng_(rng) {}

  std::string root() {
    const int members = pick(1, 5);
    std::string text = "!a{(type=Root,member=" + std::to_string(members) + extensibility() + ")";
    for (int i = 0; i < members; ++i) text += member(0, true);
    return text;
  }

 private:
  // Both ends are included, so pick(0, 5) == 0 holds one time in six.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string extensibility() {
    static const char *const kinds[] = {"", ",final", ",appendable", ",mutable"};
    return kinds[pick(0, 3)];
  }

  // One counter serves member, struct and union names throughout a generator, so nested types
  // never repeat a number.
  std::string name() { return "name=m" + std::to_string(next_++); }

  // One member record with its subtree. `in_struct` allows optional.
  std::string member(int depth, bool in_struct) {
    std::string attrs = name();
    if (in_struct && pick(0, 5) == 0) attrs += ",optional";
    return value(depth, attrs);
  }

  // attrs is empty for the elements of sequences and arrays, hence the conditional commas. From
  // depth 3 on only choices 0 to 2 remain, which are primitives and texts, and this is what ends
  // the recursion.
  std::string value(int depth, const std::string &attrs) {
    // Thirteen kinds, matched by pick(0, 12) below; the two have to change together.
    static const char kPrimitives[] = "zcbBsSwiIflLd";
    const int choice = depth >= 3 ? pick(0, 2) : pick(0, 9);
    switch (choice) {
      case 0:
      case 1: return std::string(1, kPrimitives[pick(0, 12)]) + "(" + attrs + ")";
      case 2: return std::string(pick(0, 3) == 0 ? "W" : "'") + "(" + attrs + ")";
      case 3: return "<(" + attrs + ")" + value(depth + 1, "");
      // The optional "*2" makes a two-dimensional array, for example dimension=3*2.
      case 4: return "[(" + attrs + (attrs.empty() ? "" : ",") + "dimension=" + std::to_string(pick(1, 3)) +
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
          // Labels equal the branch index, 0 to 2 at most, and only the last branch may become the
          // default. SampleGen relies on both facts when it chooses a discriminator.
          const std::string label =
              i == branches - 1 && pick(0, 2) == 0 ? "discriminator_value=default" : "discriminator_value=" + std::to_string(i);
          // Branches go through value() rather than member(), so they are never marked optional.
          text += value(depth + 1, name() + "," + label);
        }
        return text;
      }
      default:
        return "e(" + attrs + (attrs.empty() ? "" : ",") + "type=E,member=3,bit_bound=" +
               std::to_string(pick(0, 1) ? 8 : 32) + ")z(name=A)z(name=B)z(name=C)";
    }
  }

  // Shared with the sample generator and the test, so one more or one fewer draw anywhere changes
  // all types and values that follow.
  std::mt19937 &rng_;
  int next_ = 0;
};

// Fills zeroed sample memory with random values the codec can carry.
class SampleGen {
 public:
  explicit SampleGen(std::mt19937 &rng) : rng_(rng) {}

  // Strings, wide strings and sequences are pointers in themselves, so even optional ones are
  // filled in the slot directly. Other pointer members get a separately allocated value, and an
  // optional one is left null one time in three.
  void fill_member(uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = resolve_type(m);
    const bool own_pointer = t->kind == '\'' || t->kind == 'W' || t->kind == '<';
    if (is_pointer(m) && !own_pointer) {
      if (is_optional(m) && pick(0, 2) == 0) return;
      // At least one byte is requested because calloc may return null for size 0, and null would
      // read as an absent member.
      void *value = std::calloc(1, t->size == 0 ? 1 : t->size);
      std::memcpy(slot, &value, sizeof value);
      fill(static_cast<uint8_t *>(value), t);
      return;
    }
    fill(slot, t);
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Goes through memcpy because the sample is addressed as raw bytes and the target has no
  // declared type.
  template <typename T>
  void put(uint8_t *at, T v) { std::memcpy(at, &v, sizeof v); }

  void fill(uint8_t *v, const cdr_meta *t) {
    switch (t->kind) {
      // Stays within 0 to 2, the three constants TypeGen declares, and writes 32 bits whatever the
      // bit bound.
      case 'e': put<uint32_t>(v, static_cast<uint32_t>(pick(0, 2))); return;
      case '\'': {
        if (pick(0, 4) == 0) return;  // null
        // Length 0 is allowed here, unlike for wide texts and sequences.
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
        // Zero is left out because it would end the text early.
        for (int i = 0; i < n; ++i) text[i] = static_cast<uint16_t>(pick(1, 0xFFFF));
        text[n] = 0;
        put(v, text);
        return;
      }
      case '<': {
        if (pick(0, 3) == 0) return;  // null; an empty sequence decodes as null
        const cdr_meta *element = t + 1;
        const cdr_meta *et = resolve_type(element);
        // Decides whether an element is an 8-byte pointer or stored inline. Structs and unions are
        // pointers in a sequence but inline in an array, so the matching test in the array case
        // leaves them out.
        const bool slots = is_pointer(element) || et->kind == '\'' || et->kind == 'W' || et->kind == '<' ||
                           et->kind == '{' || et->kind == 'u';
        const uint32_t stride = slots ? 8 : element->size;
        const uint32_t n = static_cast<uint32_t>(pick(1, 4));
        cdr_sequence *seq = cdr_sequence_create(n, stride);
        // The fillers return early for null texts, nested sequences and absent values and expect
        // the slot to be zero already.
        std::memset(seq->data, 0, size_t{n} * stride);
        seq->length = n;
        for (uint32_t i = 0; i < n; ++i) {
          uint8_t *at = static_cast<uint8_t *>(seq->data) + i * stride;
          // fill_member would take a struct or union that is not marked as a pointer for an inline
          // one and write it over the 8-byte slot, so the element is allocated here.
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
          // Member offsets are not relative to the struct that holds them, so its own offset is
          // subtracted: a member at 24 in a struct at 16 is written at v + 8.
          fill_member(v + (m->offset - t->offset), m);
          return true;
        });
        return;
      case 'u': {
        // A value that selects a branch (by label, or any other for a default).
        const int index = pick(0, t->member_count - 1);
        const cdr_meta *branch = t + 1;
        // Each branch is followed by the records of its own subtree, so the next branch is
        // subtree_count records further on.
        for (int i = 0; i < index; ++i) branch += branch->subtree_count;
        // 200 matches none of the generated labels, which end at 2, and still fits a one-byte
        // discriminator.
        const uint64_t label = is_default(branch) ? 200 : cdr_sequence_get_u64(branch->labels, 0);
        const cdr_meta *d = resolve_type(t->discriminator);
        // TypeGen uses only B and i as discriminator types, so one and four bytes are the only
        // widths to write.
        if (d->size == 1) put<uint8_t>(v, static_cast<uint8_t>(label)); else put<uint32_t>(v, static_cast<uint32_t>(label));
        fill_member(v + (branch->offset - t->offset), branch);
        return;
      }
      default:
        // Random bytes can form a NaN, which still compares equal after a round trip because
        // cdr_equals looks at the bits.
        for (uint32_t i = 0; i < t->size; ++i) v[i] = static_cast<uint8_t>(pick(0, 255));
        return;
    }
  }

  std::mt19937 &rng_;
};

// Raises the log level above fatal for the life of the object, so the many expected decode
// failures stay quiet. The destructor restores the level even when an ASSERT leaves the test
// early.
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
    // Pieces hold 0 to 7 bytes, so empty ones occur and an 8-byte value always spans at least two.
    // A draw of 0 only adds an empty piece and the loop goes on.
    const size_t n = std::min<size_t>(bytes.size() - at, std::uniform_int_distribution<size_t>(0, 7)(rng));
    // The pieces point into bytes and copy nothing, so the vector must stay alive and unchanged
    // until decoding ends.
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
      // The root type is passed as if it were a member; it is not a pointer, so the allocated
      // sample is filled in place.
      samples.fill_member(static_cast<uint8_t *>(sample), meta.get());
      for (uint32_t version : {1u, 2u}) {
        const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), sample, true, version);
        ASSERT_GT(size, 0) << text;
        for (uint32_t endian : {1u, 2u}) {
          // Exactly the size the size pass returned, with no slack, so a result that is too small
          // cannot go unnoticed.
          std::vector<uint8_t> bytes(static_cast<size_t>(size));
          const int64_t written = xcdr_serialize_w_version(meta.get(), sample, bytes.data(),
                                                           static_cast<uint32_t>(bytes.size()), endian, version);
          ASSERT_EQ(written, size) << text << " v" << version << " e" << endian;
          void *decoded = nullptr;
          // Neither version nor byte order is passed, so the decoder has to learn both from the
          // payload.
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
  // 300 types, 4 samples each, and 2 versions times 2 byte orders give 4800 round trips.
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
      // The byte order alternates by type: even indexes use 1, odd ones use 2.
      ASSERT_EQ(xcdr_serialize_w_version(meta.get(), sample, valid.data(), static_cast<uint32_t>(size),
                                         1 + (type_index & 1), version),
                size);
      for (int round = 0; round < 40; ++round) {
        // Each round starts again from the valid payload, so at most four edits separate it from
        // something decodable.
        std::vector<uint8_t> bytes = valid;
        const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
        // A truncation at position 0 empties the payload, and size() - 1 would then wrap around in
        // the next draw.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
          const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
          switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
            case 1: bytes[at] = 0xFF; break;
            case 2: bytes.resize(at); break;
            case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
            // Read as a 32-bit length in either byte order, this is 0x7F7F7F7F, over two billion,
            // far more than the payload can hold and above the allocation limit set at the top.
            default: if (at + 4 <= bytes.size()) std::memset(&bytes[at], 0x7F, 4); break;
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
          // A failed decode must leave nothing for the caller to release.
          EXPECT_EQ(decoded, nullptr);
        }
        std::free(exact);
        decoded = nullptr;
        // The result is not compared with the flat decode; this call only has to end without a
        // crash, an overread or a leak.
        if (decode_split(meta.get(), bytes, rng, &decoded) == 0) cdr_free(meta.get(), decoded);
      }
    }
    cdr_free(meta.get(), sample);
  }
  // Some mutated payloads must still decode, or the success path with its cdr_free would never
  // have run.
  EXPECT_GT(decoded_ok, 0);
}

}  // namespace
