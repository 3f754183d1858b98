// The runtime's block pool: size classes, reuse on one thread, hand-over
// between threads through the depots, the bounds, and the records and streams
// that live in its blocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "block_pool.h"
#include "data.h"
#include "ref.h"

namespace {

using namespace korvo::rt;

TEST(BlockPool, EveryRequestFitsItsClassWithAtMostAQuarterSlack) {
  struct Case {
    size_t size;
    size_t block;  // usable bytes of the class (16-byte header not counted)
  };
  const Case cases[] = {
      {0, 48},          {1, 48},        {48, 48}, {49, 64},  // 64 B, then 80 B blocks
      {256, 304},                                            // a Data record: 272 with its header
      {2048, 2544},     {16436, 20464},                      // a 16 KiB sample's stream
      {131056, 131056},                                      // the largest class
  };
  for (const Case &c : cases) {
    const size_t cls = block_class_of(c.size);
    ASSERT_LT(cls, block_class_count()) << c.size;
    EXPECT_EQ(block_class_stats(cls).block_size, c.block) << c.size;
    EXPECT_GE(block_class_stats(cls).block_size, c.size);
  }
  EXPECT_EQ(block_class_of(131057), block_class_count());
  EXPECT_EQ(block_class_of(SIZE_MAX), block_class_count());
  for (size_t cls = 1; cls < block_class_count(); ++cls) {
    const size_t below = block_class_stats(cls - 1).block_size + 16;
    const size_t here = block_class_stats(cls).block_size + 16;
    EXPECT_GT(here, below);
    EXPECT_LE(here * 4, below * 5) << cls;
  }
}

TEST(BlockPool, AFreedBlockIsTheNextOneOfItsClassOnTheSameThread) {
  void *first = block_alloc(200);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  std::memset(first, 0xab, 200);
  block_free(first);
  auto *again = static_cast<uint8_t *>(block_calloc(190));
  EXPECT_EQ(again, first);
  for (size_t i = 0; i < 190; ++i) ASSERT_EQ(again[i], 0) << i;
  block_free(again);
  block_free(nullptr);
}

// Beyond the largest class a block is a plain allocation, kept once freed
// for the next request of about its size: a stream of 1 MiB samples reuses
// memory that is still faulted in. A reused block is zeroed again by calloc.
TEST(BlockPool, RequestsBeyondTheLargestClassAreKeptForTheNextOfTheirSize) {
  const size_t cls = block_class_count() - 1;
  const size_t depot = block_class_stats(cls).depot_blocks;
  const size_t cached = block_class_stats(cls).cached_blocks;
  auto *big = static_cast<uint8_t *>(block_calloc(1 << 20));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big[(1 << 20) - 1], 0);
  std::memset(big, 0x5a, 1 << 20);
  block_free(big);
  EXPECT_EQ(block_class_stats(cls).depot_blocks, depot);
  EXPECT_EQ(block_class_stats(cls).cached_blocks, cached);
  auto *again = static_cast<uint8_t *>(block_calloc((1 << 20) - 100));
  EXPECT_EQ(again, big);
  for (size_t i = 0; i < (1 << 20) - 100; ++i) ASSERT_EQ(again[i], 0) << i;
  // Far larger or far smaller requests are not served by it.
  void *larger = block_alloc(3 << 20);
  void *smaller = block_alloc(200000);
  EXPECT_NE(larger, again);
  EXPECT_NE(smaller, again);
  block_free(smaller);
  block_free(larger);
  block_free(again);
  EXPECT_EQ(block_alloc(SIZE_MAX - 8), nullptr);
}

// The pool takes its memory where every other allocation comes from, so a
// failing allocation reaches it: a new block of a class (no other test here
// uses this one) and a request beyond the largest class (of a size no kept
// block serves) each answer null exactly when their one allocation fails.
TEST(BlockPool, TheAllocationFailureSweepReachesThePoolsOwnMemory) {
  for (const size_t size : {size_t{70000}, size_t{12} << 20}) {
    SCOPED_TRACE(size);
    std::vector<void *> blocks;
    const uint64_t failures = korvo::test::sweep_allocation_failures([&] { return block_alloc(size); },
                                                                     [&](void *block, bool failed) {
                                                                       EXPECT_EQ(block == nullptr, failed);
                                                                       if (block != nullptr) blocks.push_back(block);
                                                                     });
    EXPECT_EQ(failures, 1u);
    ASSERT_EQ(blocks.size(), 1u);
    for (void *block : blocks) block_free(block);
  }
}

TEST(BlockPoolDeathTest, MemoryThatIsNotABlockIsRefused) {
  alignas(16) uint8_t foreign[64] = {};
  EXPECT_DEATH(block_free(foreign + 16), "not a block");
}

// A producer allocates, a consumer frees: blocks flow back to the producer
// through the depot, and neither list grows past its bound.
TEST(BlockPool, BlocksFreedOnAnotherThreadComeBackThroughTheBoundedDepot) {
  constexpr size_t kSize = 1000;
  const size_t cls = block_class_of(kSize);
  constexpr size_t kSlots = 64;
  std::atomic<void *> slots[kSlots] = {};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    size_t freed = 0;
    while (!done.load() || freed < 20000) {
      for (auto &slot : slots) {
        if (void *block = slot.exchange(nullptr)) {
          EXPECT_EQ(static_cast<uint8_t *>(block)[kSize - 1], 0x5c);
          block_free(block);
          ++freed;
        }
      }
    }
    EXPECT_LE(block_class_stats(cls).cached_blocks, 128u);
  });
  for (size_t i = 0; i < 20000; ++i) {
    auto *block = static_cast<uint8_t *>(block_alloc(kSize));
    ASSERT_NE(block, nullptr);
    block[kSize - 1] = 0x5c;
    for (void *expected = nullptr; !slots[i % kSlots].compare_exchange_weak(expected, block); expected = nullptr) {
    }
  }
  done.store(true);
  consumer.join();
  EXPECT_LE(block_class_stats(cls).cached_blocks, 128u);
  EXPECT_LE(block_class_stats(cls).depot_blocks, block_class_stats(cls).depot_bound);
}

// A window of large blocks made on one thread and freed at once on another
// (a writer's samples whose readers caught up) is kept for the next window
// rather than handed back to the system: a writer's whole window of 512
// samples of any pooled size, and more up to the depot's bound, never past it.
TEST(BlockPool, AWindowOfLargeBlocksFreedElsewhereIsKeptUpToTheBound) {
  constexpr size_t kWriterWindow = 512;
  for (const size_t size : {size_t(16) << 10, size_t(64) << 10, size_t(100) << 10}) {
    const size_t cls = block_class_of(size);
    const size_t bound = block_class_stats(cls).depot_bound;
    for (const size_t window : {kWriterWindow, bound + 64}) {
      SCOPED_TRACE(testing::Message() << size << " B, " << window << " blocks");
      std::vector<void *> blocks;
      for (size_t i = 0; i < window; ++i) {
        blocks.push_back(block_alloc(size));
        ASSERT_NE(blocks.back(), nullptr);
      }
      // The freeing thread's cache goes to the depot when the thread ends.
      std::thread([&] {
        for (void *block : blocks) block_free(block);
      }).join();
      // The depot takes whole batches (at most a thread cache's worth, 8
      // blocks or 512 KiB); the one that would pass the bound goes to the
      // system.
      const size_t batch = std::max<size_t>(8, (size_t(512) << 10) / block_class_stats(cls).block_size);
      const size_t depot = block_class_stats(cls).depot_blocks;
      EXPECT_GE(depot, std::min(window, bound) - batch);
      EXPECT_GE(depot, std::min(window, kWriterWindow) - batch);
      EXPECT_LE(depot, bound);
      // Taken back by this thread: the next window comes from the depot.
      blocks.clear();
      for (size_t i = 0; i < window; ++i) blocks.push_back(block_alloc(size));
      for (void *block : blocks) block_free(block);
    }
  }
}

TEST(BlockPool, ManyThreadsMakingAndDroppingRecordsAndStreams) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<Data *> held;
      for (int i = 0; i < 5000; ++i) {
        Data *d = Data_alloc();
        ASSERT_NE(d, nullptr);
        d->kind = RTPS_KIND_DATA;  // a sample record releases its stream
        void *bytes = Data_alloc_serialized_dirty(d, size_t(64 + (i * 37 + t) % 3000));
        ASSERT_NE(bytes, nullptr);
        held.push_back(d);
        if (held.size() > 50) {
          for (Data *h : held) Data_free(h);
          held.clear();
        }
      }
      for (Data *h : held) Data_free(h);
    });
  }
  for (auto &t : threads) t.join();
}

// A child forked while another thread moves blocks through the depots can
// still reach them: no depot mutex stays locked in the child.
TEST(BlockPool, AForkedChildFindsTheDepotsFree) {
  constexpr size_t kSize = 3000;
  std::atomic<bool> stop{false};
  std::atomic<bool> warm{false};
  // Neither side calls malloc once warm: the sanitizers' allocator takes no
  // lock around fork, so a child could inherit it held by the churning thread
  // and wait on it for good. The pool's own depots are what is under test.
  // So the first fork waits for the churning thread's first pass (which
  // makes its blocks with malloc), and this thread's cache exists before it.
  block_free(block_alloc(kSize));
  std::thread churn([&] {
    std::vector<void *> held;
    held.reserve(400);
    while (!stop.load()) {
      for (int i = 0; i < 400; ++i) held.push_back(block_alloc(kSize));
      for (void *block : held) block_free(block);
      held.clear();
      warm.store(true);
    }
  });
  while (!warm.load()) {
    std::this_thread::yield();
  }
  // Under AddressSanitizer, whose own locks are not made safe across fork by
  // this compiler's runtime, a few rounds keep the chance of a child
  // inheriting one of them held (and hanging) small.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRounds = 3;
#else
  constexpr int kRounds = 20;
#endif
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void *held[400];
      for (void *&block : held) block = block_alloc(kSize);
      for (void *block : held) block_free(block);
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop.store(true);
  churn.join();
}

TEST(BlockPool, AReusedRecordStartsAsAFreshOne) {
  Data *d = Data_alloc();
  ASSERT_NE(d, nullptr);
  std::memset(reinterpret_cast<uint8_t *>(d) + 2, 0xee, offsetof(Data, ref_count) - 2);
  d->kind = RTPS_KIND_HEARTBEAT;
  Data_free(d);
  Data *again = Data_alloc();
  ASSERT_EQ(again, d);
  const auto *bytes = reinterpret_cast<const uint8_t *>(again);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x11);
  for (size_t i = 2; i < offsetof(Data, ref_count); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(again->ref_count, 1);
  Data_free(again);
}

TEST(BlockPool, APooledBufferIsReleasedWithItsHead) {
  DataRef *ref = DataRef_create_w_pool(24);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->memory, static_cast<void *>(ref + 1));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(static_cast<uint8_t *>(ref->memory)[i], 0);
  DataRef *view = DataRef_create_view(ref, 4);
  ASSERT_NE(view, nullptr);
  DataRef_release(ref, nullptr, nullptr);
  static_cast<uint8_t *>(view->memory)[0] = 1;  // the view keeps the block alive
  DataRef_release(view, nullptr, nullptr);
}

}  // namespace
