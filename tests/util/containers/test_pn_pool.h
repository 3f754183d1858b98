// Test allocator for the container tests: registered as allocator row 1, it
// counts live blocks and can be told to fail from the n-th allocation on, so
// tests can show that a failed operation leaves a container as it was.
#pragma once

#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace korvo::test {

inline int64_t live_blocks = 0;
inline int64_t allocations_left = -1;  // -1: never fail

inline bool allow() {
  if (allocations_left == 0) return false;
  if (allocations_left > 0) --allocations_left;
  return true;
}
inline void *t_malloc(size_t n) {
  if (!allow()) return nullptr;
  void *p = std::malloc(n);
  if (p != nullptr) ++live_blocks;
  return p;
}
inline void *t_calloc(size_t c, size_t n) {
  if (!allow()) return nullptr;
  void *p = std::calloc(c, n);
  if (p != nullptr) ++live_blocks;
  return p;
}
inline void *t_realloc(void *old, size_t n) {
  if (!allow()) return nullptr;
  void *p = std::realloc(old, n);
  if (p != nullptr && old == nullptr) ++live_blocks;
  return p;
}
inline void t_free(void *p) {
  if (p != nullptr) --live_blocks;
  std::free(p);
}

constexpr uint32_t kPool = 1;

// Registers the counting allocator for the test and checks that every block was
// returned when the test ends.
class CountingPool : public ::testing::Test {
 protected:
  void SetUp() override {
    live_blocks = 0;
    allocations_left = -1;
    ASSERT_EQ(pn_register_pool(kPool, t_malloc, t_free, t_calloc, t_realloc), 0);
  }
  void TearDown() override {
    EXPECT_EQ(live_blocks, 0) << "blocks leaked or freed twice";
    pn_register_pool(kPool, nullptr, nullptr, nullptr, nullptr);
  }
  static void fail_after(int64_t n) { allocations_left = n; }
  static void never_fail() { allocations_left = -1; }
};

inline void *w(int64_t v) {
  return reinterpret_cast<void *>(static_cast<intptr_t>(v));
}
inline int64_t n(const void *e) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(e));
}

}  // namespace korvo::test
