// Ownership and threads: many create/add/build/delete cycles leave nothing in
// the factory and free everything (LeakSanitizer, AddressSanitizer); threads
// building and deleting at once share the factory safely (ThreadSanitizer);
// mutated descriptions go through builders without harm (a bounded replay of
// the fuzz target).
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "dynamic_type_fuzz.h"
#include "dynamictype_test_util.h"

namespace korvo::dyntype::test {
namespace {

// One round: a nested structure, a union holding it and an outer structure
// holding both (in a full round also a sequence of the inner one and a copy
// of the outer one), built and given back; the builders go back through the
// application's delete. The primitive types are the caller's.
void round_trip(dds_DynamicTypeBuilderFactory *f, int i, dds_DynamicType *i32, dds_DynamicType *f64, bool full = true) {
  auto member = [](dds_DynamicTypeBuilder *b, const char *name, uint32_t id, dds_DynamicType *type,
                   int32_t label = -1) {
    dds_MemberDescriptor m{};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.id = id;
    m.index = id;
    m.type = type;
    m.try_construct_kind = dds_DISCARD_TRY_CONSTRUCT;
    if (label >= 0) {
      m.label = dds_LongSeq_create(1);
      dds_LongSeq_add(m.label, label);
    }
    const dds_ReturnCode_t rc = dds_DynamicTypeBuilder_add_member(b, &m);
    dds_LongSeq_delete(m.label);
    return rc;
  };
  dds_TypeDescriptor d{};
  d.kind = TK_STRUCTURE;
  std::snprintf(d.name, sizeof d.name, "Inner%d", i % 7);
  dds_DynamicTypeBuilder *inner_b = dds_DynamicTypeBuilderFactory_create_type(f, &d);
  ASSERT_EQ(member(inner_b, "a", 0, i32), dds_RETCODE_OK);
  ASSERT_EQ(member(inner_b, "b", 1, f64), dds_RETCODE_OK);
  dds_DynamicType *inner = dds_DynamicTypeBuilder_build(inner_b);
  ASSERT_NE(inner, nullptr);

  dds_TypeDescriptor u{};
  u.kind = TK_UNION;
  std::strcpy(u.name, "Choice");
  u.discriminator_type = i32;
  dds_DynamicTypeBuilder *union_b = dds_DynamicTypeBuilderFactory_create_type(f, &u);
  ASSERT_EQ(member(union_b, "x", 1, f64, 1), dds_RETCODE_OK);
  ASSERT_EQ(member(union_b, "in", 2, inner, 2), dds_RETCODE_OK);
  dds_DynamicType *choice = dds_DynamicTypeBuilder_build(union_b);
  ASSERT_NE(choice, nullptr);

  dds_DynamicTypeBuilder *seq_b = full ? dds_DynamicTypeBuilderFactory_create_sequence_type(f, inner, 4) : nullptr;
  dds_DynamicType *seq = full ? dds_DynamicTypeBuilder_build(seq_b) : nullptr;
  ASSERT_EQ(seq != nullptr, full);

  d.base_type = nullptr;
  std::strcpy(d.name, "Outer");
  dds_DynamicTypeBuilder *outer_b = dds_DynamicTypeBuilderFactory_create_type(f, &d);
  ASSERT_EQ(member(outer_b, "inner", 0, inner), dds_RETCODE_OK);
  ASSERT_EQ(member(outer_b, "choice", 1, choice), dds_RETCODE_OK);
  if (full) {
    ASSERT_EQ(member(outer_b, "list", 2, seq), dds_RETCODE_OK);
  }
  dds_DynamicType *outer = dds_DynamicTypeBuilder_build(outer_b);
  ASSERT_NE(outer, nullptr);
  dds_DynamicTypeBuilder *copy = full ? dds_DynamicTypeBuilderFactory_create_type_copy(f, outer) : nullptr;
  ASSERT_EQ(copy != nullptr, full);

  for (dds_DynamicTypeBuilder *b : {inner_b, union_b, seq_b, outer_b, copy}) DynamicTypeBuilder_delete(b);
  for (dds_DynamicType *t : {outer, seq, choice, inner}) {
    ASSERT_EQ(dds_DynamicTypeBuilderFactory_delete_type(f, t), dds_RETCODE_OK);
  }
}

// A round with primitive types of its own.
void round_trip(dds_DynamicTypeBuilderFactory *f, int i) {
  dds_DynamicType *i32 = dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_INT32);
  dds_DynamicType *f64 = dds_DynamicTypeBuilderFactory_get_primitive_type(f, TK_FLOAT64);
  round_trip(f, i, i32, f64);
  ASSERT_EQ(dds_DynamicTypeBuilderFactory_delete_type(f, f64), dds_RETCODE_OK);
  ASSERT_EQ(dds_DynamicTypeBuilderFactory_delete_type(f, i32), dds_RETCODE_OK);
}

using Ownership = DynamicTypeTest;

TEST_F(Ownership, ManyCyclesLeaveNothingBehind) {
  dds_DynamicType *i32 = primitive(TK_INT32);
  dds_DynamicType *f64 = primitive(TK_FLOAT64);
  for (int i = 0; i < 10000; ++i) {
    round_trip(factory_, i, i32, f64, i % 10 == 0);
    if (HasFatalFailure()) return;
    if (i % 2500 == 2499) {
      EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, f64), dds_RETCODE_OK);
      EXPECT_EQ(dds_DynamicTypeBuilderFactory_delete_type(factory_, i32), dds_RETCODE_OK);
      // What is left (nothing) goes with the factory; the next one is new.
      EXPECT_EQ(DynamicTypeBuilderFactory_type_count(factory_), 0u);
      EXPECT_EQ(DynamicTypeBuilderFactory_builder_count(factory_), 0u);
      dds_DynamicTypeBuilderFactory_delete_instance();
      factory_ = dds_DynamicTypeBuilderFactory_get_instance();
      ASSERT_NE(factory_, nullptr);
      i32 = primitive(TK_INT32);
      f64 = primitive(TK_FLOAT64);
    }
  }
  // Types and builders the application never gave back go with the factory.
  round_trip(factory_, 0, i32, f64);
  dds_DynamicTypeBuilder *kept = dds_DynamicTypeBuilderFactory_create_string_type(factory_, 4);
  ASSERT_NE(dds_DynamicTypeBuilder_build(kept), nullptr);
  EXPECT_EQ(DynamicTypeBuilderFactory_type_count(factory_), 3u);  // the two primitives and the string
}

TEST_F(Ownership, ThreadsBuildAndDeleteAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      dds_DynamicTypeBuilderFactory *f = dds_DynamicTypeBuilderFactory_get_instance();
      for (int i = 0; i < 150; ++i) round_trip(f, t * 1000 + i);
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(DynamicTypeBuilderFactory_type_count(factory_), 0u);
  EXPECT_EQ(DynamicTypeBuilderFactory_builder_count(factory_), 0u);
}

TEST_F(Ownership, FirstUseFromManyThreadsMakesOneFactory) {
  dds_DynamicTypeBuilderFactory_delete_instance();
  std::vector<std::thread> threads;
  std::vector<dds_DynamicTypeBuilderFactory *> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] { seen[t] = dds_DynamicTypeBuilderFactory_get_instance(); });
  for (std::thread &th : threads) th.join();
  for (dds_DynamicTypeBuilderFactory *f : seen) EXPECT_EQ(f, seen[0]);
  factory_ = seen[0];
}

// The fuzz target's seeds and a fixed number of deterministic mutations of
// them (the open-ended runs are scripts/fuzz.sh's).
TEST_F(Ownership, MutatedDescriptionsReplay) {
  LogCapture quiet;  // refusals are expected; keep them off the output
  GlobalLogCapture quiet_descriptions;
  std::vector<std::string> seeds;
  for (const auto &e : std::filesystem::directory_iterator(KORVO_DYNTYPE_FUZZ_CORPUS)) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  ASSERT_GE(seeds.size(), 6u);
  const std::string alphabet = "{}()<>[]u'Wmeaizs,=*0123456789namexypositionvaluedimensionmaximuminheritkey";
  std::mt19937 random(20261214);
  for (const std::string &seed : seeds) {
    fuzz_one_description(reinterpret_cast<const uint8_t *>(seed.data()), seed.size());
    for (int n = 0; n < 250; ++n) {
      std::string input = seed;
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && !input.empty(); --edits) {
        const size_t at = random() % input.size();
        switch (random() % 4) {
          case 0:
            input[at] = alphabet[random() % alphabet.size()];
            break;
          case 1:
            input.insert(at, 1, alphabet[random() % alphabet.size()]);
            break;
          case 2:
            input.erase(at, 1 + random() % 3);
            break;
          default:
            input.insert(at, input.substr(at, random() % 24));
            break;
        }
      }
      fuzz_one_description(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
  }
}

}  // namespace
}  // namespace korvo::dyntype::test
