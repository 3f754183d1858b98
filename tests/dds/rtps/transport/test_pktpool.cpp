// Shared-memory packet pool: the segment layout as another process sees it,
// loans and returns across two processes, robust recovery of a dead peer's
// lock, and a segment whose contents a peer has corrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "pktpool.h"

namespace {

constexpr uint64_t kTwoMiB = 2u << 20;

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "/korvo_pp_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// An owner's pool, closed (segment removed) at scope exit.
struct OwnedPool {
  pktpool pool{};
  bool ok = false;
  explicit OwnedPool(uint64_t size = kTwoMiB) {
    std::snprintf(pool.shm.name, sizeof pool.shm.name, "%s", unique_name().c_str());
    pool.shm.size = size;
    ok = pktpool_open(&pool);
  }
  ~OwnedPool() { pktpool_close(&pool); }
};

uint32_t u32_at(const uint8_t *base, uint64_t offset) {
  uint32_t v;
  std::memcpy(&v, base + offset, 4);
  return v;
}

// A child process, killed and reaped at scope exit unless waited for.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
};

// In a forked child: a sender connected to the owner's pool; exits 2 when it
// cannot connect.
pktpool connected_sender(const pktpool &owner) {
  pktpool sender{};
  std::memcpy(sender.shm.name, owner.shm.name, sizeof sender.shm.name);
  if (!pktpool_connect(&sender)) _exit(2);
  return sender;
}

TEST(PktPool, RawSegmentHasTheFixedLayout) {
  OwnedPool owner;
  ASSERT_TRUE(owner.ok);
  // Read the segment through a second, independent mapping, as a peer would.
  arch_shm raw{};
  std::memcpy(raw.name, owner.pool.shm.name, sizeof raw.name);
  raw.size = kTwoMiB;
  ASSERT_TRUE(arch_shm_connect(&raw));
  const auto *b = static_cast<const uint8_t *>(raw.addr);
  const uint32_t large = (kTwoMiB - 39296) / 128;
  EXPECT_EQ(large, 16077u);
  EXPECT_EQ(b[40 + 48], 1);   // ready condition: notify-all
  EXPECT_EQ(b[136 + 48], 1);  // idle condition: notify-all
  const struct {
    uint64_t at;
    uint32_t capacity, count;
  } rings[] = {{192, 256, 0}, {1280, 128, 128}, {38720, 128, 128}};
  for (const auto &r : rings) {
    SCOPED_TRACE(r.at);
    EXPECT_EQ(u32_at(b, r.at), r.capacity);
    EXPECT_EQ(u32_at(b, r.at + 4), r.count);
    EXPECT_EQ(u32_at(b, r.at + 8), 0u);   // tail (wrapped: 128 pushes on 128 entries)
    EXPECT_EQ(u32_at(b, r.at + 12), 0u);  // head
  }
  EXPECT_EQ(u32_at(b, 39248), large);
  for (uint32_t i = 0; i < 128; ++i) {
    EXPECT_EQ(u32_at(b, 1296 + 4 * i), i);
    EXPECT_EQ(u32_at(b, 38736 + 4 * i), i);
    const uint64_t small_at = 1856 + uint64_t{i} * 288, large_at = 39296 + uint64_t{i} * large;
    EXPECT_EQ(u32_at(b, small_at), 1u);
    EXPECT_EQ(u32_at(b, small_at + 4), i);
    EXPECT_EQ(u32_at(b, small_at + 8), 276u);
    EXPECT_EQ(u32_at(b, large_at), 0u);
    EXPECT_EQ(u32_at(b, large_at + 4), i);
    EXPECT_EQ(u32_at(b, large_at + 8), large - 12);
  }
  // A loan handed to the ready ring shows up as its entry there.
  pktpool_slot *slot = pktpool_tx_loan(&owner.pool, false, 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(slot) - owner.pool.base, 39296);
  EXPECT_EQ(pktpool_slot_get_size(slot), 16065u);
  pktpool_tx_return_loan(&owner.pool, slot);
  EXPECT_EQ(u32_at(b, 192 + 4), 1u);
  EXPECT_EQ(u32_at(b, 208), 0x80000000u);
  arch_shm_disconnect(&raw);
}

TEST(PktPool, SegmentMustHoldMoreThanOneMtuPerLargeSlot) {
  const uint64_t limit = 128ull * 1472 + 39296;  // default /DATA mtu
  OwnedPool exact(limit);
  EXPECT_FALSE(exact.ok);
  OwnedPool above(limit + 1);
  EXPECT_TRUE(above.ok);
  EXPECT_EQ(above.pool.large_slot_size, 1472u);
}

TEST(PktPool, EmptyFreeRingAndFifoReturns) {
  OwnedPool owner;
  ASSERT_TRUE(owner.ok);
  pktpool *p = &owner.pool;
  std::vector<pktpool_slot *> loans;
  for (int i = 0; i < 128; ++i) {
    pktpool_slot *s = pktpool_tx_loan(p, false, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pktpool_slot_get_header(s).index, static_cast<uint32_t>(i));
    loans.push_back(s);
  }
  EXPECT_EQ(pktpool_tx_loan(p, false, 0), nullptr);
  EXPECT_EQ(pktpool_tx_loan(p, false, 2'000'000), nullptr);  // times out
  pktpool_slot *small = pktpool_tx_loan(p, true, 0);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(pktpool_slot_get_header(small).kind, 1u);
  EXPECT_EQ(pktpool_slot_get_size(small), 276u);
  // Hand three large slots over in the order 7, 3, 9; the owner returns them
  // and they are lent out again in that order.
  for (int i : {7, 3, 9}) pktpool_tx_return_loan(p, loans[i]);
  pktpool_tx_return_loan(p, small);
  pktpool_slot *got[8];
  ASSERT_EQ(pktpool_rx_loan(p, got, 8, 0), 4u);
  EXPECT_EQ(got[0], loans[7]);
  EXPECT_EQ(got[3], small);
  pktpool_rx_return_loan(p, got, 4);
  for (int i : {7, 3, 9}) EXPECT_EQ(pktpool_tx_loan(p, false, 0), loans[i]);
  // Nothing ready: a timed receive gives up (the pool caps the wait).
  EXPECT_EQ(pktpool_rx_loan(p, got, 8, 100'000'000), 0u);
}

TEST(PktPool, SenderProcessFillsEveryLargeSlot) {
  OwnedPool owner;
  ASSERT_TRUE(owner.ok);
  constexpr uint32_t kRounds = 3;  // every large slot, three times over
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    pktpool sender = connected_sender(owner.pool);
    for (uint32_t n = 0; n < kRounds * 128; ++n) {
      pktpool_slot *slot = pktpool_tx_loan(&sender, false, 10'000'000'000ull);
      if (slot == nullptr || pktpool_slot_get_size(slot) != sender.large_slot_size - 12) _exit(3);
      uint8_t *data = pktpool_slot_data(slot);
      std::memcpy(data, &n, 4);
      std::memset(data + 4, static_cast<int>(n & 0xFF), sender.large_slot_size - 16);  // the whole capacity
      pktpool_tx_return_loan(&sender, slot);
    }
    pktpool_disconnect(&sender);
    _exit(0);
  }
  std::vector<bool> seen(kRounds * 128, false);
  uint32_t received = 0;
  for (int idle = 0; received < kRounds * 128 && idle < 400;) {
    pktpool_slot *slots[64];
    const size_t n = pktpool_rx_loan(&owner.pool, slots, 64, 100'000'000);
    idle = n == 0 ? idle + 1 : 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t size = pktpool_slot_get_size(slots[i]);
      ASSERT_EQ(size, pktpool_slot_capacity(&owner.pool, slots[i]));
      uint32_t id;
      std::memcpy(&id, pktpool_slot_data(slots[i]), 4);
      ASSERT_LT(id, kRounds * 128);
      EXPECT_FALSE(seen[id]);
      seen[id] = true;
      EXPECT_EQ(pktpool_slot_data(slots[i])[size - 1], id & 0xFF);
      ++received;
    }
    pktpool_rx_return_loan(&owner.pool, slots, n);
  }
  EXPECT_EQ(received, kRounds * 128);
  EXPECT_EQ(child.wait(), 0);
}

TEST(PktPool, PeerKilledHoldingTheLockDoesNotWedgeThePool) {
  OwnedPool owner;
  ASSERT_TRUE(owner.ok);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    pktpool sender = connected_sender(owner.pool);
    if (arch_shm_mutex_lock(sender.idle_lock) != 0) _exit(2);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child.pid, SIGKILL);
  child.wait();
  EXPECT_EQ(arch_shm_mutex_lock(owner.pool.idle_lock), 0);
  EXPECT_EQ(arch_shm_mutex_unlock(owner.pool.idle_lock), 0);
  EXPECT_NE(pktpool_tx_loan(&owner.pool, true, 0), nullptr);
}

TEST(PktPool, CorruptSegmentContentsAreRefusedNotFollowed) {
  OwnedPool owner;
  ASSERT_TRUE(owner.ok);
  pktpool *p = &owner.pool;
  auto *seg = reinterpret_cast<pktpool_segment *>(p->base);
  pktpool_slot *got[4];

  // A ready entry naming no slot is dropped; a bogus count or index is not followed.
  seg->ready_entries[0] = 200;
  seg->ready_entries[1] = 0x80000000u | 5;
  seg->ready.count = 2;
  seg->ready.tail = 2;
  ASSERT_EQ(pktpool_rx_loan(p, got, 4, 0), 1u);
  EXPECT_EQ(got[0], reinterpret_cast<pktpool_slot *>(p->base + 39296 + 5ull * p->large_slot_size));
  const pktpool_ring saved = seg->ready;
  for (pktpool_ring bad : {pktpool_ring{256, 1000, 0, 0}, pktpool_ring{256, 1, 7000, 0}, pktpool_ring{256, 1, 0, 9999},
                           pktpool_ring{100000, 1, 0, 0}}) {
    seg->ready = bad;
    EXPECT_EQ(pktpool_rx_loan(p, got, 4, 0), 0u);
    pktpool_slot *s = pktpool_tx_loan(p, true, 0);
    pktpool_tx_return_loan(p, s);  // skipped: the ring is not usable
    pktpool_rx_return_loan(p, &s, 1);
  }
  seg->ready = saved;

  // A free entry naming no slot lends nothing.
  seg->small_entries[seg->small_free.head] = 4000;
  EXPECT_EQ(pktpool_tx_loan(p, true, 0), nullptr);

  // Pointers that are not slot starts are ignored on return and have no capacity.
  pktpool_slot *bogus[] = {reinterpret_cast<pktpool_slot *>(p->base + 1857),
                           reinterpret_cast<pktpool_slot *>(p->base + 100),
                           reinterpret_cast<pktpool_slot *>(p->base + kTwoMiB + 4096), nullptr};
  for (pktpool_slot *b : bogus) EXPECT_EQ(pktpool_slot_capacity(p, b), 0u);
  const uint32_t free_small = seg->small_free.count;
  pktpool_rx_return_loan(p, bogus, 4);
  EXPECT_EQ(seg->small_free.count, free_small);

  // A segment announcing a large slot size beyond its real size is not connected.
  for (uint32_t bad_size : {0u, 12u, 100000u, 0xFFFFFFFFu}) {
    seg->large_slot_size = bad_size;
    pktpool sender{};
    std::memcpy(sender.shm.name, p->shm.name, sizeof sender.shm.name);
    EXPECT_FALSE(pktpool_connect(&sender)) << bad_size;
    EXPECT_EQ(sender.base, nullptr);
  }
}

// In a forked child: map the owner's segment a second time, as a hostile
// peer of the same user would; exits 2 when it cannot.
uint8_t *hostile_mapping(const pktpool &owner) {
  arch_shm raw{};
  std::memcpy(raw.name, owner.shm.name, sizeof raw.name);
  raw.size = PKTPOOL_LARGE_SLOTS_OFFSET;
  if (!arch_shm_connect(&raw)) _exit(2);
  return static_cast<uint8_t *>(raw.addr);
}

TEST(PktPool, RingIndexFlippedByAPeerIsNeverUsedUnchecked) {
  OwnedPool owner;
  ASSERT_TRUE(owner.ok);
  // The hostile peer flips the tail and head of every ring between a valid
  // index and one far outside the entries, as fast as it can, for ever.
  Child hostile;
  hostile.pid = fork();
  ASSERT_GE(hostile.pid, 0);
  if (hostile.pid == 0) {
    uint8_t *b = hostile_mapping(owner.pool);
    for (uint32_t n = 0;; ++n) {
      const uint32_t index = (n & 1) != 0 ? 0x10000000u : 0u;
      for (uint64_t ring : {192, 1280, 38720}) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(b + ring + 8)).store(index);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(b + ring + 12)).store(index);
      }
    }
  }
  // The owner and a sender keep using the rings meanwhile, in a process of
  // their own so that a stray write shows as its death, not the test's.
  Child victim;
  victim.pid = fork();
  ASSERT_GE(victim.pid, 0);
  if (victim.pid == 0) {
    pktpool *p = &owner.pool;
    pktpool_slot *got[8];
    for (int round = 0; round < 5'000'000; ++round) {
      pktpool_slot *s = pktpool_tx_loan(p, (round & 1) != 0, 0);
      if (s == nullptr) s = reinterpret_cast<pktpool_slot *>(p->base + 1856);
      pktpool_tx_return_loan(p, s);
      const size_t n = pktpool_rx_loan(p, got, 8, 0);
      for (size_t i = 0; i < n; ++i)
        if (pktpool_slot_capacity(p, got[i]) == 0) _exit(3);
      pktpool_rx_return_loan(p, got, n);
    }
    _exit(0);
  }
  EXPECT_EQ(victim.wait(), 0);
}

// A thread id that no longer exists: a child's, once reaped.
pid_t dead_thread_id() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A hostile peer leaves a mutex looking held by a thread that is gone or by
// a live one that will never unlock it, or fills the locks with garbage. The
// owner's receive, return, the senders' loans and close must all still come
// back; a lock naming no live thread is taken over, so the pool keeps working
// wherever a live thread does not hold a lock.
TEST(PktPool, ScribbledLocksAndConditionsNeverWedgeTheOwner) {
  const struct {
    const char *name;
    int64_t mutex_at;  // -1: none scribbled
    bool live_owner;   // the mutex names this (live) test process, not a dead thread
    bool garbage_conditions;
    bool garbage_mutexes;
    bool still_works;
  } cases[] = {
      {"ready mutex held by a dead thread", 0, false, false, false, true},
      {"idle mutex held by a dead thread", 96, false, false, false, true},
      {"ready mutex held by a live thread", 0, true, false, false, false},
      {"idle mutex held by a live thread", 96, true, false, false, false},
      {"garbage in both conditions", -1, false, true, false, true},
      {"garbage in both mutexes", -1, false, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OwnedPool owner;
    ASSERT_TRUE(owner.ok);
    Child hostile;
    hostile.pid = fork();
    ASSERT_GE(hostile.pid, 0);
    if (hostile.pid == 0) {
      uint8_t *b = hostile_mapping(owner.pool);
      if (c.mutex_at >= 0) {
        // The lock word at 0 holds the owner's thread id, the count at 4.
        const int32_t tid = c.live_owner ? getppid() : dead_thread_id();
        const int32_t depth = 1;
        std::memcpy(b + c.mutex_at, &tid, 4);
        std::memcpy(b + c.mutex_at + 4, &depth, 4);
      }
      if (c.garbage_conditions) {
        std::memset(b + 40, 0xFF, 48);
        std::memset(b + 136, 0xFF, 48);
      }
      if (c.garbage_mutexes) {
        std::memset(b, 0xFF, 40);
        std::memset(b + 96, 0xFF, 40);
      }
      _exit(0);
    }
    ASSERT_EQ(hostile.wait(), 0);

    Child victim;
    victim.pid = fork();
    ASSERT_GE(victim.pid, 0);
    if (victim.pid == 0) {
      alarm(60);  // a wedged owner dies here instead of hanging the suite
      pktpool *p = &owner.pool;
      pktpool_slot *got[8];
      size_t received = 0;
      for (int round = 0; round < 3; ++round) {
        pktpool_slot *s = pktpool_tx_loan(p, true, 20'000'000);
        if (s != nullptr) pktpool_tx_return_loan(p, s);
        const size_t n = pktpool_rx_loan(p, got, 8, 100'000'000);
        received += n;
        pktpool_rx_return_loan(p, got, n);
      }
      pktpool_close(p);
      _exit(received == (c.still_works ? 3u : 0u) ? 0 : 3);
    }
    EXPECT_EQ(victim.wait(), 0);
    // The segment's locks stay scribbled on: remove it without them.
    arch_shm_close(&owner.pool.shm);
    owner.pool.base = nullptr;
  }
}

TEST(PktPool, DataSharingPoolBounds) {
  alignas(8) uint8_t memory[8 + 3 * 16] = {};
  auto *area = reinterpret_cast<shmpool_area *>(memory);
  area->slot_count = 3;
  area->slot_size = 16;
  shmpool pool{true, area};
  EXPECT_FALSE(shmpool_contains_ptr(&pool, memory + 7));
  EXPECT_TRUE(shmpool_contains_ptr(&pool, memory + 8));
  EXPECT_TRUE(shmpool_contains_ptr(&pool, memory + 8 + 47));
  EXPECT_FALSE(shmpool_contains_ptr(&pool, memory + 8 + 48));
  pool.mapped = false;
  EXPECT_FALSE(shmpool_contains_ptr(&pool, memory + 8));
  EXPECT_FALSE(shmpool_contains_ptr(nullptr, memory + 8));
}

}  // namespace
