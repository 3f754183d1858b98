// Generic sequence: growth (also from capacity 0), the size check, insertion
// and removal with hooks, bulk copies and the limits of 32-bit capacities.
#include <korvodds/cdr_sequence.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct SeqDeleter {
  void operator()(cdr_sequence *s) const { cdr_sequence_delete(s); }
};
using Seq = std::unique_ptr<cdr_sequence, SeqDeleter>;

struct HookCall {
  bool add;
  uint32_t index;
  uint64_t value;
};
std::vector<HookCall> g_calls;
void on_add(cdr_sequence *, uint32_t index, uint64_t value) {
  g_calls.push_back({true, index, value});
}
void on_remove(cdr_sequence *, uint32_t index, uint64_t value) {
  g_calls.push_back({false, index, value});
}

class CdrSequenceHooks : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
};

std::vector<uint32_t> contents_u32(const cdr_sequence *s) {
  std::vector<uint32_t> out(cdr_sequence_length(s));
  cdr_sequence_get_array_u32(s, out.data(), 0, static_cast<uint32_t>(out.size()));
  return out;
}

TEST(CdrSequence, GrowsByDoublingAndRefusesOtherElementSizes) {
  Seq s(cdr_sequence_create(2, 4));
  ASSERT_NE(s, nullptr);
  for (uint32_t v : {1u, 2u, 3u}) EXPECT_EQ(cdr_sequence_add_u32(s.get(), v), 1);
  EXPECT_EQ(cdr_sequence_capacity(s.get()), 4u);
  EXPECT_EQ(cdr_sequence_length(s.get()), 3u);

  Seq wide(cdr_sequence_create(2, 8));
  EXPECT_EQ(cdr_sequence_add_u32(wide.get(), 7), 0);
  EXPECT_EQ(cdr_sequence_add_at_s32(wide.get(), 0, 7), 0);
  const uint32_t two[] = {1, 2};
  EXPECT_EQ(cdr_sequence_add_array_u32(wide.get(), two, 2), 0);
  uint32_t out[2] = {};
  EXPECT_EQ(cdr_sequence_get_array_u32(wide.get(), out, 0, 2), 0u);
  EXPECT_EQ(cdr_sequence_length(wide.get()), 0u);
  EXPECT_EQ(cdr_sequence_capacity(wide.get()), 2u);
}

TEST(CdrSequence, GrowsFromCapacityZero) {
  Seq s(cdr_sequence_create(0, 4));
  ASSERT_NE(s, nullptr);
  EXPECT_NE(cdr_sequence_toarray(s.get()), nullptr);
  EXPECT_EQ(cdr_sequence_add_u32(s.get(), 5), 1);
  EXPECT_EQ(cdr_sequence_capacity(s.get()), 1u);
  EXPECT_EQ(cdr_sequence_add_u32(s.get(), 6), 1);
  EXPECT_EQ(cdr_sequence_capacity(s.get()), 2u);

  Seq bulk(cdr_sequence_create(0, 4));
  const uint32_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(cdr_sequence_add_array_u32(bulk.get(), five, 5), 1);
  EXPECT_EQ(cdr_sequence_capacity(bulk.get()), 8u);
  EXPECT_EQ(contents_u32(bulk.get()), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

  Seq at(cdr_sequence_create(0, 1));
  EXPECT_EQ(cdr_sequence_add_at_c(at.get(), 3, 'x'), 1);
  EXPECT_EQ(cdr_sequence_get_c(at.get(), 0), 'x');

  // A clone of a capacity-0 sequence works too: it always holds storage.
  Seq empty(cdr_sequence_create(0, 8));
  Seq copy(cdr_sequence_clone(empty.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(cdr_sequence_add_u64(copy.get(), 9), 1);
}

TEST(CdrSequence, AddArrayGetArrayAndClear) {
  Seq s(cdr_sequence_create(2, 4));
  const uint32_t head[] = {1, 2};
  const uint32_t tail[] = {7, 8};
  ASSERT_EQ(cdr_sequence_add_array_u32(s.get(), head, 2), 1);
  ASSERT_EQ(cdr_sequence_add_array_u32(s.get(), tail, 2), 1);
  EXPECT_EQ(contents_u32(s.get()), (std::vector<uint32_t>{1, 2, 7, 8}));
  EXPECT_EQ(cdr_sequence_add_array_u32(s.get(), nullptr, 1), 0);
  EXPECT_EQ(cdr_sequence_add_array_u32(s.get(), nullptr, 0), 1);

  uint32_t out[10] = {};
  EXPECT_EQ(cdr_sequence_get_array_u32(s.get(), out, 1, 10), 3u);
  EXPECT_EQ(out[0], 2u);
  EXPECT_EQ(out[2], 8u);
  EXPECT_EQ(cdr_sequence_get_array_u32(s.get(), out, 4, 1), 0u);
  EXPECT_EQ(cdr_sequence_get_array_u32(s.get(), nullptr, 0, 1), 0u);

  const uint32_t capacity = cdr_sequence_capacity(s.get());
  cdr_sequence_clear(s.get());
  EXPECT_EQ(cdr_sequence_get_u32(s.get(), 0), 0u);
  EXPECT_EQ(cdr_sequence_capacity(s.get()), capacity);
}

TEST(CdrSequence, SetAndGetOutOfRange) {
  Seq s(cdr_sequence_create(1, 8));
  ASSERT_EQ(cdr_sequence_add_f64(s.get(), 1.5), 1);
  EXPECT_DOUBLE_EQ(cdr_sequence_set_f64(s.get(), 0, 2.5), 1.5);
  EXPECT_DOUBLE_EQ(cdr_sequence_get_f64(s.get(), 0), 2.5);
  EXPECT_DOUBLE_EQ(cdr_sequence_set_f64(s.get(), 1, 9.0), 0.0);
  EXPECT_EQ(cdr_sequence_set_u32(s.get(), 0, 1), 0u);  // size mismatch: nothing stored
  EXPECT_DOUBLE_EQ(cdr_sequence_get_f64(s.get(), 0), 2.5);
  EXPECT_DOUBLE_EQ(cdr_sequence_get_f64(s.get(), 5), 0.0);
  EXPECT_DOUBLE_EQ(cdr_sequence_remove_f64(s.get(), 5), 0.0);
}

TEST(CdrSequence, PointerElementsAreStoredNotOwned) {
  char a[] = "a";
  char b[] = "b";
  Seq s(cdr_sequence_create(1, sizeof(char *)));
  ASSERT_EQ(cdr_sequence_add_str(s.get(), a), 1);
  ASSERT_EQ(cdr_sequence_add_at_str(s.get(), 0, b), 1);
  EXPECT_EQ(cdr_sequence_get_str(s.get(), 0), b);
  EXPECT_EQ(cdr_sequence_remove_str(s.get(), 0), b);
  EXPECT_EQ(cdr_sequence_get_str(s.get(), 0), a);
  EXPECT_EQ(cdr_sequence_get_str(s.get(), 1), nullptr);

  Seq copy(cdr_sequence_clone(s.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(cdr_sequence_get_str(copy.get(), 0), a);  // shared, not duplicated
  EXPECT_EQ(cdr_sequence_capacity(copy.get()), cdr_sequence_capacity(s.get()));
}

TEST(CdrSequence, BooleansReadAnyStoredByte) {
  Seq s(cdr_sequence_create(1, 1));
  ASSERT_EQ(cdr_sequence_add_u8(s.get(), 2), 1);
  EXPECT_TRUE(cdr_sequence_get_boolean(s.get(), 0));
  EXPECT_TRUE(cdr_sequence_remove_boolean(s.get(), 0));
}

TEST(CdrSequence, CreateFromAndNullArguments) {
  const int16_t values[] = {-1, 2, -3};
  Seq s(cdr_sequence_create_from(values, 3, 2));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cdr_sequence_capacity(s.get()), 3u);
  EXPECT_EQ(cdr_sequence_get_s16(s.get(), 2), -3);
  EXPECT_EQ(cdr_sequence_create_from(nullptr, 2, 2), nullptr);

  EXPECT_EQ(cdr_sequence_clone(nullptr), nullptr);
  EXPECT_EQ(cdr_sequence_toarray(nullptr), nullptr);
  EXPECT_EQ(cdr_sequence_capacity(nullptr), 0u);
  EXPECT_EQ(cdr_sequence_element_size(nullptr), 0u);
  cdr_sequence_clear(nullptr);
  cdr_sequence_delete(nullptr);
}

TEST(CdrSequence, SizesBeyondMemoryFailCleanly) {
  // capacity * element size is computed in 64 bits: no wrap to a small block.
  EXPECT_EQ(cdr_sequence_create(UINT32_MAX, UINT32_MAX), nullptr);

  Seq s(cdr_sequence_create(1, 8));
  ASSERT_EQ(cdr_sequence_add_u64(s.get(), 1), 1);
  // Growth to more than 2^32 elements is refused and leaves the sequence as it was.
  s->length = UINT32_MAX;  // pretend (only the length is read before refusing)
  EXPECT_EQ(cdr_sequence_add_u64(s.get(), 2), 0);
  const uint64_t two[] = {1, 2};
  EXPECT_EQ(cdr_sequence_add_array_u64(s.get(), two, 2), 0);
  EXPECT_EQ(cdr_sequence_capacity(s.get()), 1u);
  s->length = 1;
  EXPECT_EQ(cdr_sequence_get_u64(s.get(), 0), 1u);
}

TEST_F(CdrSequenceHooks, HooksSeeWidenedValuesAndPositions) {
  Seq s(cdr_sequence_create2(2, 1, on_add, on_remove));
  ASSERT_EQ(cdr_sequence_add_s8(s.get(), -1), 1);
  ASSERT_EQ(cdr_sequence_add_at_s8(s.get(), 10, 5), 1);  // past the end: appended at 1
  EXPECT_EQ(cdr_sequence_remove_s8(s.get(), 0), -1);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_TRUE(g_calls[0].add);
  EXPECT_EQ(g_calls[0].value, UINT64_MAX);  // sign-extended
  EXPECT_EQ(g_calls[1].index, 1u);
  EXPECT_FALSE(g_calls[2].add);
  EXPECT_EQ(g_calls[2].index, 0u);
  EXPECT_EQ(g_calls[2].value, UINT64_MAX);

  const int8_t more[] = {1, 2};
  ASSERT_EQ(cdr_sequence_add_array_s8(s.get(), more, 2), 1);  // no hook for bulk adds
  cdr_sequence_set_s8(s.get(), 0, 9);                         // nor for set
  EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(CdrSequenceHooks, FloatValuesAreTruncatedTowardZero) {
  Seq f(cdr_sequence_create2(4, 8, on_add, nullptr));
  cdr_sequence_add_f64(f.get(), -2.9);
  cdr_sequence_add_f64(f.get(), 1e19);   // above 2^63: the unsigned value
  cdr_sequence_add_f64(f.get(), 1e300);  // beyond 64 bits: saturated, never undefined
  cdr_sequence_add_f64(f.get(), std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(static_cast<int64_t>(g_calls[0].value), -2);
  EXPECT_EQ(g_calls[1].value, 10000000000000000000ull);
  EXPECT_EQ(g_calls[2].value, UINT64_MAX);
  EXPECT_EQ(g_calls[3].value, 0u);
}

TEST_F(CdrSequenceHooks, InsertMovesTheTail) {
  Seq s(cdr_sequence_create2(2, 4, on_add, nullptr));
  for (uint32_t v : {1u, 2u, 3u}) cdr_sequence_add_u32(s.get(), v);
  ASSERT_EQ(cdr_sequence_add_at_u32(s.get(), 1, 9), 1);
  EXPECT_EQ(contents_u32(s.get()), (std::vector<uint32_t>{1, 9, 2, 3}));
  EXPECT_EQ(g_calls.back().index, 1u);
  EXPECT_EQ(cdr_sequence_remove_u32(s.get(), 1), 9u);
  EXPECT_EQ(contents_u32(s.get()), (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace

// The storage of a large sequence outlives its deletion for a while: the next
// sequence of about its size (a stream of big samples decoded one after
// another) gets the same memory, still mapped; small ones never share it.
// Whatever storage a sequence holds when deleted is measured by the
// allocator, so storage swapped in by hand is kept at its real size.
TEST(CdrSequence, LargeStorageIsReusedByTheNextLargeSequence) {
  constexpr uint32_t kBig = 1 << 20;
  Seq first(cdr_sequence_create(kBig, 1));
  ASSERT_NE(first, nullptr);
  void *storage = cdr_sequence_toarray(first.get());
  first.reset();
  Seq second(cdr_sequence_create(kBig - 4096, 1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(cdr_sequence_toarray(second.get()), storage);
  Seq small(cdr_sequence_create(128, 1));
  EXPECT_NE(cdr_sequence_toarray(small.get()), storage);

  // A hand-made storage of 256 KiB under a capacity claiming 4 MiB: a later
  // 4 MiB sequence must not be handed those 256 KiB.
  Seq swapped(cdr_sequence_create(1, 1));
  std::free(swapped->data);
  swapped->data = std::malloc(256 << 10);
  swapped->capacity = 4u << 20;
  void *hand_made = swapped->data;
  swapped.reset();
  Seq large(cdr_sequence_create(4u << 20, 1));
  ASSERT_NE(large, nullptr);
  EXPECT_NE(cdr_sequence_toarray(large.get()), hand_made);
  std::memset(cdr_sequence_toarray(large.get()), 0x5a, 4u << 20);
}

// A reader returning a loan frees the octets of a whole window of medium
// samples (16 or 64 KiB each) at once. The next window's sequences get that
// very storage back as it was left: kept by the sequences, not handed back to
// the allocator (whose free lists write into a freed block, and which gives
// the pages of a window freed together back to the system).
TEST(CdrSequence, AWindowOfMediumStorageIsKeptForTheNextWindow) {
  for (const uint32_t size : {uint32_t(16 << 10) - 12, uint32_t(64 << 10) - 12}) {
    SCOPED_TRACE(size);
    constexpr size_t kWindow = 16;
    std::vector<Seq> window;
    std::vector<void *> storage;
    for (size_t i = 0; i < kWindow; ++i) {
      window.emplace_back(cdr_sequence_create(size, 1));
      ASSERT_NE(window.back(), nullptr);
      storage.push_back(cdr_sequence_toarray(window.back().get()));
      std::memset(storage.back(), 0x40 + int(i), size);
    }
    window.clear();
    for (size_t i = 0; i < kWindow; ++i) {
      window.emplace_back(cdr_sequence_create(size, 1));
      ASSERT_NE(window.back(), nullptr);
      const auto *bytes = static_cast<const uint8_t *>(cdr_sequence_toarray(window.back().get()));
      const auto it = std::find(storage.begin(), storage.end(), bytes);
      ASSERT_NE(it, storage.end());
      const int fill = 0x40 + int(it - storage.begin());
      EXPECT_EQ(bytes[0], fill);
      EXPECT_EQ(bytes[size / 2], fill);
      EXPECT_EQ(bytes[size - 1], fill);
      *it = nullptr;  // each kept block goes to one sequence
    }
  }
}
