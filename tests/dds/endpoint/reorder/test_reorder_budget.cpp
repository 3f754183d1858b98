// Reassembly memory against hostile fragment numbers: the floor on the
// fragment size, fragment bitmaps filled only as far as fragments came, and
// the budget the buffers of one participant share, which evicts the oldest
// incomplete assembly to make room for a new one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "reorder_buffer.h"
#include "reorder_test_support.h"

namespace {

using korvo::test::make_frag;

bool deliver_into(void *context, Data *record) {
  static_cast<std::vector<int64_t> *>(context)->push_back(record->sample.sequence_number);
  Data_free(record);
  return true;
}

std::vector<int64_t> take(reorder_buffer *b) {
  std::vector<int64_t> taken;
  (void)reorder_buffer_take(b, deliver_into, &taken);
  return taken;
}

// Push a fragment; the record is released when the buffer refuses it.
bool push(reorder_buffer *b, Data *record) {
  if (reorder_buffer_push(b, record)) return true;
  Data_free(record);
  return false;
}

struct Buffers {
  explicit Buffers(uint64_t limit) {
    budget.limit = limit;
    for (reorder_buffer &b : buffers) {
      reorder_buffer_init(&b, reorder_lost_callback{nullptr, nullptr}, 1);
      reorder_buffer_set_budget(&b, &budget);
    }
  }
  ~Buffers() {
    for (reorder_buffer &b : buffers) reorder_buffer_fini(&b);
  }
  reorder_budget budget;
  std::array<reorder_buffer, 4> buffers{};
};

TEST(ReorderBudget, FragmentSizeFloorFollowsTheSampleSize) {
  struct Case {
    const char *name;
    uint32_t sample_size, fragment_size;
    bool accepted;
  } cases[] = {
      {"one-byte fragments of a small sample", 4096, 1, true},
      {"the most fragments a sample may have", uint32_t(REORDER_MAX_FRAGMENTS) * 64, 64, true},
      {"one fragment more than that", uint32_t(REORDER_MAX_FRAGMENTS) * 64 + 1, 64, false},
      {"one-byte fragments of 128 MiB", uint32_t(128) << 20, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Buffers set(REORDER_BUDGET_DEFAULT);
    EXPECT_EQ(push(&set.buffers[0], make_frag(1, c.sample_size, c.fragment_size, 1, 1)), c.accepted);
    EXPECT_EQ(set.budget.used != 0, c.accepted);
  }
}

TEST(ReorderBudget, BitmapIsFilledOnlyAsFarAsFragmentsCame) {
  Buffers set(REORDER_BUDGET_DEFAULT);
  reorder_buffer *b = &set.buffers[0];
  const uint32_t size = uint32_t(REORDER_MAX_FRAGMENTS) * 64;
  ASSERT_TRUE(push(b, make_frag(1, size, 64, 1, 1)));
  const reorder_slot &slot = b->slots[1];
  EXPECT_EQ(slot.total_fragments, REORDER_MAX_FRAGMENTS);
  EXPECT_LE(slot.bitmap_ready, 1u);
  // The NACK_FRAG set still names every fragment not received.
  uint32_t base = 0;
  uint32_t bits[8] = {};
  EXPECT_EQ(reorder_buffer_bitmap_frag(b, 1, 0, &base, bits), 256u);
  EXPECT_EQ(base, 1u);
  EXPECT_EQ(bits[0], 0x7fffffffu);
  for (int w = 1; w < 8; ++w) EXPECT_EQ(bits[w], ~0u) << w;
  // A fragment far on fills in the words up to its own, not the rest.
  ASSERT_TRUE(push(b, make_frag(1, size, 64, 320, 1)));
  EXPECT_EQ(slot.bitmap_ready, 10u);
  EXPECT_EQ(reorder_buffer_bitmap_frag(b, 1, 0, &base, bits), 256u);
  EXPECT_EQ(bits[0], 0x7fffffffu);
}

TEST(ReorderBudget, NewAssemblyEvictsTheOldestIncompleteOne) {
  // Room for three assemblies of 4000 bytes (and their bitmap words).
  Buffers set(3 * 4004);
  // Buffers 0..2 each begin one sample (fragments of 1000 bytes, 1 of 4).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(push(&set.buffers[i], make_frag(1, 4000, 1000, 1, 1)));
  EXPECT_EQ(set.budget.used, 3u * 4004);
  EXPECT_EQ(set.budget.evicted, 0u);
  // A fourth begins: buffer 0's assembly, the oldest, makes room.
  ASSERT_TRUE(push(&set.buffers[3], make_frag(1, 4000, 1000, 1, 1)));
  EXPECT_EQ(set.budget.evicted, 1u);
  EXPECT_EQ(set.budget.used, 3u * 4004);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(push(&set.buffers[i], make_frag(1, 4000, 1000, 2, 3)));
    EXPECT_EQ(take(&set.buffers[i]), std::vector<int64_t>{1});
  }
  EXPECT_EQ(set.budget.used, 0u);
  // Buffer 0 lost what it had: the rest of the sample alone completes nothing
  // until the writer sends it whole again.
  ASSERT_TRUE(push(&set.buffers[0], make_frag(1, 4000, 1000, 2, 3)));
  EXPECT_TRUE(take(&set.buffers[0]).empty());
  ASSERT_TRUE(push(&set.buffers[0], make_frag(1, 4000, 1000, 1, 1)));
  EXPECT_EQ(take(&set.buffers[0]), std::vector<int64_t>{1});
  // An assembly larger than the whole budget is refused outright and evicts
  // nothing.
  ASSERT_TRUE(push(&set.buffers[1], make_frag(2, 4000, 1000, 1, 1)));
  EXPECT_FALSE(push(&set.buffers[2], make_frag(2, 16000, 1000, 1, 1)));
  EXPECT_EQ(set.budget.used, 4004u);
  // A buffer that goes gives its assemblies back.
  reorder_buffer_fini(&set.buffers[1]);
  EXPECT_EQ(set.budget.used, 0u);
  EXPECT_EQ(set.budget.oldest, nullptr);
  EXPECT_EQ(set.budget.newest, nullptr);
}

}  // namespace
