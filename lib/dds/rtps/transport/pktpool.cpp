// The shared-memory packet pool: segment formatting, connecting, and the loan
// rings. See pktpool.h for who owns what and which lock guards which ring.
#include "pktpool.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <korvodds/arch.h>

#include "config.h"
#include "ref_core.h"

namespace {

using korvo::rt::runtime_log;

constexpr uint64_t kMaxWait = 15'000'000;  // 15 ms: bound of every condition wait
// Bound of every wait for a segment mutex. Its holders keep it for a few
// stores; one held longer has an owner id a peer wrote and will never be
// unlocked, and the segment is then taken for corrupt.
constexpr uint64_t kLockBound = 1'000'000'000;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint32_t kDefaultMtu = 1472;

pktpool_segment *segment(const pktpool *pool) {
  return reinterpret_cast<pktpool_segment *>(pool->base);
}

// Counts are read without the lock as a hint, so every access is atomic.
std::atomic_ref<uint32_t> count_of(pktpool_ring &ring) {
  return std::atomic_ref<uint32_t>(ring.count);
}

// One field of a ring header or entry, loaded once: peers write these bytes
// at any moment, so a value is checked and then used from a local, never
// loaded a second time in between (a plain read could be repeated by the
// compiler).
uint32_t load_once(uint32_t &field) {
  return std::atomic_ref<uint32_t>(field).load(std::memory_order_relaxed);
}

void store(uint32_t &field, uint32_t value) {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

// A ring header as peers may have left it, read once: usable only when count,
// tail and head lie inside this process's own capacity (the stored capacity is
// not trusted either).
struct RingState {
  bool valid;
  uint32_t count;
  uint32_t tail;
  uint32_t head;
};

RingState read_ring(pktpool_ring &ring, uint32_t capacity) {
  const uint32_t stored_capacity = load_once(ring.capacity);
  const uint32_t count = count_of(ring).load();
  const uint32_t tail = load_once(ring.tail);
  const uint32_t head = load_once(ring.head);
  const bool valid = stored_capacity == capacity && count <= capacity && tail < capacity && head < capacity;
  return {valid, count, tail, head};
}

// With the ring's mutex held. Skipped when full or corrupt.
void ring_push(pktpool_ring &ring, uint32_t *entries, uint32_t capacity, uint32_t entry) {
  const RingState state = read_ring(ring, capacity);
  if (!state.valid || state.count == capacity) return;
  store(entries[state.tail], entry);
  store(ring.tail, (state.tail + 1) % capacity);
  count_of(ring).fetch_add(1);
}

// With the ring's mutex held. PKTPOOL_NO_ENTRY when empty or corrupt; the
// entry itself is the caller's to check.
uint32_t ring_pop(pktpool_ring &ring, uint32_t *entries, uint32_t capacity) {
  const RingState state = read_ring(ring, capacity);
  if (!state.valid || state.count == 0) return PKTPOOL_NO_ENTRY;
  const uint32_t entry = load_once(entries[state.head]);
  store(ring.head, (state.head + 1) % capacity);
  count_of(ring).fetch_sub(1);
  return entry;
}

void ring_reset(pktpool_ring &ring, uint32_t capacity) {
  ring.capacity = capacity;
  count_of(ring).store(0);
  ring.tail = 0;
  ring.head = 0;
}

pktpool_slot *small_slot(const pktpool *pool, uint32_t index) {
  return reinterpret_cast<pktpool_slot *>(segment(pool)->small_slots[index]);
}

pktpool_slot *large_slot(const pktpool *pool, uint32_t index) {
  return reinterpret_cast<pktpool_slot *>(pool->base + PKTPOOL_LARGE_SLOTS_OFFSET +
                                          uint64_t{index} * pool->large_slot_size);
}

// Where a slot pointer lies: its kind and index, from the address alone.
struct SlotPlace {
  bool valid;
  bool small;
  uint32_t index;
};

SlotPlace locate(const pktpool *pool, const void *slot) {
  if (pool == nullptr || pool->base == nullptr || slot == nullptr) return {false, false, 0};
  const auto at = reinterpret_cast<uintptr_t>(slot);
  const auto base = reinterpret_cast<uintptr_t>(pool->base);
  if (at < base) return {false, false, 0};
  const uint64_t offset = at - base;
  const uint64_t small_start = offsetof(pktpool_segment, small_slots);
  const uint64_t small_end = small_start + uint64_t{PKTPOOL_SLOT_COUNT} * PKTPOOL_SMALL_SLOT_SIZE;
  if (offset >= small_start && offset < small_end) {
    if ((offset - small_start) % PKTPOOL_SMALL_SLOT_SIZE != 0) return {false, false, 0};
    return {true, true, static_cast<uint32_t>((offset - small_start) / PKTPOOL_SMALL_SLOT_SIZE)};
  }
  const uint64_t large_end = pktpool_segment_size(pool->large_slot_size);
  if (offset >= PKTPOOL_LARGE_SLOTS_OFFSET && offset < large_end) {
    if ((offset - PKTPOOL_LARGE_SLOTS_OFFSET) % pool->large_slot_size != 0) return {false, false, 0};
    return {true, false, static_cast<uint32_t>((offset - PKTPOOL_LARGE_SLOTS_OFFSET) / pool->large_slot_size)};
  }
  return {false, false, 0};
}

uint32_t capacity_of(const pktpool *pool, bool small) {
  return small ? PKTPOOL_SMALL_CAPACITY : pool->large_slot_size - PKTPOOL_SLOT_HEADER_SIZE;
}

// The slot an untrusted ready-ring entry names, or null.
pktpool_slot *slot_of_entry(const pktpool *pool, uint32_t entry) {
  const uint32_t index = entry & ~PKTPOOL_LARGE_FLAG;
  if (index >= PKTPOOL_SLOT_COUNT) return nullptr;
  return (entry & PKTPOOL_LARGE_FLAG) != 0 ? large_slot(pool, index) : small_slot(pool, index);
}

bool is_corrupt(pktpool *pool) {
  return std::atomic_ref<uint32_t>(pool->corrupt).load(std::memory_order_relaxed) != 0;
}

// After a lock of the segment could not be taken within its bound: say so
// once, and touch the segment's locks no more (every later wait would take
// the full bound again, and stall this pool's thread and its close).
void mark_corrupt(pktpool *pool, const char *what) {
  if (std::atomic_ref<uint32_t>(pool->corrupt).exchange(1) == 0)
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Shared memory pool %s: %s mutex stuck, segment taken for corrupt",
               pool->shm.name, what);
}

// Holds a robust segment mutex; `locked` is false when the lock failed. A
// blocking lock waits at most kLockBound: a peer can leave a dead thread's id
// in the mutex, which no system recovery clears.
class ShmLock {
 public:
  enum class Wait { kBounded, kTry };
  ShmLock(pktpool *pool, arch_shm_mutex *mutex, const char *what, Wait wait = Wait::kBounded) : mutex_(mutex) {
    if (is_corrupt(pool)) return;
    const int32_t rc = wait == Wait::kTry ? arch_shm_mutex_trylock(mutex) : arch_shm_mutex_timedlock(mutex, kLockBound);
    locked_ = rc == 0;
    if (rc == ETIMEDOUT) mark_corrupt(pool, what);
  }
  ~ShmLock() {
    if (locked_) arch_shm_mutex_unlock(mutex_);
  }
  ShmLock(const ShmLock &) = delete;
  ShmLock &operator=(const ShmLock &) = delete;
  bool locked() const { return locked_; }

 private:
  arch_shm_mutex *mutex_;
  bool locked_ = false;
};

// Waiting for and announcing a change of a ring's count. The condition
// objects of the segment are not used for this: their internal lock and
// counters are peer-writable, and a wait, notify or destroy on scribbled ones
// blocks without end. A futex wait on the count itself always ends at its
// timeout (or at once when the count is no longer `seen`), and a wake never
// blocks. Shared futexes: the waiters are in other processes.
void wait_for_change(pktpool_ring &ring, uint32_t seen, uint64_t timeout) {
  const timespec relative{static_cast<time_t>(timeout / kNanosPerSecond), static_cast<long>(timeout % kNanosPerSecond)};
  ::syscall(SYS_futex, &ring.count, FUTEX_WAIT, seen, &relative, nullptr, 0);
}

void announce_change(pktpool_ring &ring) {
  ::syscall(SYS_futex, &ring.count, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Pop one free index of a kind under the idle mutex, already locked.
pktpool_slot *pop_free(pktpool *pool, bool small) {
  pktpool_segment *s = segment(pool);
  const uint32_t index = small ? ring_pop(s->small_free, s->small_entries, PKTPOOL_SLOT_COUNT)
                               : ring_pop(s->large_free, s->large_entries, PKTPOOL_SLOT_COUNT);
  if (index >= PKTPOOL_SLOT_COUNT) return nullptr;  // empty, corrupt, or a bogus entry
  return small ? small_slot(pool, index) : large_slot(pool, index);
}

void lock_name(char *out, size_t size, const pktpool *pool, const char *what) {
  std::snprintf(out, size, "%s/%s", pool->shm.name, what);
}

void clear_handle(pktpool *pool) {
  std::memset(pool, 0, sizeof *pool);
}

uint32_t configured_mtu() {
  const Config *config = KORVODDS_CONFIG;
  return config != nullptr && config->data.mtu != 0 ? config->data.mtu : kDefaultMtu;
}

}  // namespace

bool pktpool_open(pktpool *pool) {
  if (pool == nullptr) return false;
  const uint64_t size = pool->shm.size;
  if (size <= uint64_t{PKTPOOL_SLOT_COUNT} * configured_mtu() + PKTPOOL_LARGE_SLOTS_OFFSET) return false;
  const uint64_t large = (size - PKTPOOL_LARGE_SLOTS_OFFSET) / PKTPOOL_SLOT_COUNT;
  if (large > UINT32_MAX) return false;
  arch_shm shm = pool->shm;
  if (!arch_shm_open(&shm)) {
    clear_handle(pool);
    return false;
  }
  pool->shm = shm;
  pool->base = static_cast<uint8_t *>(shm.addr);
  pool->large_slot_size = static_cast<uint32_t>(large);
  pktpool_segment *s = segment(pool);
  char name[96];
  lock_name(name, sizeof name, pool, "ready/lock");
  pool->ready_lock = arch_shm_mutex_open(name, &s->ready_lock);
  lock_name(name, sizeof name, pool, "ready/cond");
  pool->ready_cond = pool->ready_lock ? arch_shm_cond_open(name, &s->ready_cond, true) : nullptr;
  lock_name(name, sizeof name, pool, "idle/lock");
  pool->idle_lock = pool->ready_cond ? arch_shm_mutex_open(name, &s->idle_lock) : nullptr;
  lock_name(name, sizeof name, pool, "idle/cond");
  pool->idle_cond = pool->idle_lock ? arch_shm_cond_open(name, &s->idle_cond, true) : nullptr;
  if (pool->idle_cond == nullptr) {
    if (pool->idle_lock) arch_shm_mutex_close(pool->idle_lock);
    if (pool->ready_cond) arch_shm_cond_close(pool->ready_cond);
    if (pool->ready_lock) arch_shm_mutex_close(pool->ready_lock);
    arch_shm_close(&pool->shm);
    clear_handle(pool);
    return false;
  }
  ring_reset(s->ready, PKTPOOL_READY_CAPACITY);
  ring_reset(s->small_free, PKTPOOL_SLOT_COUNT);
  ring_reset(s->large_free, PKTPOOL_SLOT_COUNT);
  s->large_slot_size = pool->large_slot_size;
  for (uint32_t i = 0; i < PKTPOOL_SLOT_COUNT; ++i) {
    pktpool_slot_set_header(small_slot(pool, i), {1, i, capacity_of(pool, true)});
    pktpool_slot_set_header(large_slot(pool, i), {0, i, capacity_of(pool, false)});
    ring_push(s->small_free, s->small_entries, PKTPOOL_SLOT_COUNT, i);
    ring_push(s->large_free, s->large_entries, PKTPOOL_SLOT_COUNT, i);
  }
  return true;
}

void pktpool_close(pktpool *pool) {
  if (pool == nullptr || pool->base == nullptr) return;
  // Waiters wait on the ring counts, never on the condition objects, whose
  // release (a broadcast) could block on bytes a peer scribbled on: they are
  // left to the segment.
  pktpool_segment *s = segment(pool);
  announce_change(s->small_free);
  announce_change(s->large_free);
  announce_change(s->ready);
  arch_shm_mutex_close(pool->idle_lock);
  arch_shm_mutex_close(pool->ready_lock);
  arch_shm_close(&pool->shm);
  clear_handle(pool);
}

bool pktpool_connect(pktpool *pool) {
  if (pool == nullptr) return false;
  // First the fixed head alone, to learn L; then the whole segment, which
  // arch_shm_connect refuses when the real segment is smaller than L says.
  char name[sizeof pool->shm.name];
  std::memcpy(name, pool->shm.name, sizeof name);
  name[sizeof name - 1] = '\0';
  arch_shm head{};
  std::memcpy(head.name, name, sizeof head.name);
  head.size = PKTPOOL_LARGE_SLOTS_OFFSET;
  if (!arch_shm_connect(&head)) {
    clear_handle(pool);
    return false;
  }
  const uint32_t large = std::atomic_ref<uint32_t>(static_cast<pktpool_segment *>(head.addr)->large_slot_size).load();
  arch_shm_disconnect(&head);
  // A large slot must hold its header and at least one MTU-sized record.
  if (large <= PKTPOOL_SLOT_HEADER_SIZE || large < configured_mtu()) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Shared memory pool %s announces a bad slot size %u", name, large);
    clear_handle(pool);
    return false;
  }
  arch_shm shm{};
  std::memcpy(shm.name, name, sizeof shm.name);
  shm.size = pktpool_segment_size(large);
  if (!arch_shm_connect(&shm)) {
    clear_handle(pool);
    return false;
  }
  pool->shm = shm;
  pool->base = static_cast<uint8_t *>(shm.addr);
  pool->large_slot_size = large;
  pktpool_segment *s = segment(pool);
  char label[96];
  lock_name(label, sizeof label, pool, "ready/lock");
  pool->ready_lock = arch_shm_mutex_connect(label, &s->ready_lock);
  lock_name(label, sizeof label, pool, "ready/cond");
  pool->ready_cond = arch_shm_cond_connect(label, &s->ready_cond);
  lock_name(label, sizeof label, pool, "idle/lock");
  pool->idle_lock = arch_shm_mutex_connect(label, &s->idle_lock);
  lock_name(label, sizeof label, pool, "idle/cond");
  pool->idle_cond = arch_shm_cond_connect(label, &s->idle_cond);
  if (!pool->ready_lock || !pool->ready_cond || !pool->idle_lock || !pool->idle_cond) {
    arch_shm_disconnect(&pool->shm);
    clear_handle(pool);
    return false;
  }
  return true;
}

void pktpool_disconnect(pktpool *pool) {
  if (pool == nullptr || pool->base == nullptr) return;
  arch_shm_disconnect(&pool->shm);
  clear_handle(pool);
}

pktpool_slot *pktpool_tx_loan(pktpool *pool, bool small, uint64_t timeout) {
  if (pool == nullptr || pool->base == nullptr) return nullptr;
  pktpool_segment *s = segment(pool);
  pktpool_ring &ring = small ? s->small_free : s->large_free;
  pktpool_slot *slot = nullptr;
  if (timeout == 0) {
    if (count_of(ring).load(std::memory_order_relaxed) == 0) return nullptr;
    ShmLock lock(pool, pool->idle_lock, "idle");
    if (!lock.locked()) return nullptr;
    slot = pop_free(pool, small);
  } else {
    const uint64_t deadline = arch_monotime() + timeout;
    for (;;) {
      {
        ShmLock lock(pool, pool->idle_lock, "idle");
        if (!lock.locked()) return nullptr;
        slot = pop_free(pool, small);
      }
      if (slot != nullptr) break;
      const uint64_t now = arch_monotime();
      if (now >= deadline) break;
      const uint64_t left = deadline - now;
      wait_for_change(ring, 0, left < kMaxWait ? left : kMaxWait);
    }
  }
  if (slot == nullptr) return nullptr;
  const SlotPlace place = locate(pool, slot);
  pktpool_slot_set_header(slot, {place.small ? 1u : 0u, place.index, capacity_of(pool, small)});
  return slot;
}

void pktpool_tx_return_loan(pktpool *pool, pktpool_slot *slot) {
  const SlotPlace place = locate(pool, slot);
  if (!place.valid) return;
  pktpool_segment *s = segment(pool);
  {
    ShmLock lock(pool, pool->ready_lock, "ready");
    if (!lock.locked()) return;
    ring_push(s->ready, s->ready_entries, PKTPOOL_READY_CAPACITY,
              place.index | (place.small ? 0u : PKTPOOL_LARGE_FLAG));
  }
  announce_change(s->ready);
}

size_t pktpool_rx_loan(pktpool *pool, pktpool_slot **slots, size_t maximum, uint64_t timeout) {
  if (pool == nullptr || pool->base == nullptr || slots == nullptr || maximum == 0) return 0;
  pktpool_segment *s = segment(pool);
  const uint64_t wait = timeout < kMaxWait ? timeout : kMaxWait;
  if (is_corrupt(pool)) {
    // Nothing more comes from this segment; keep the caller's loop at the
    // pace of its waits rather than spinning.
    if (wait != 0) arch_sleep(wait);
    return 0;
  }
  if (count_of(s->ready).load(std::memory_order_relaxed) == 0) {
    if (timeout == 0) return 0;
    wait_for_change(s->ready, 0, wait);
  }
  ShmLock lock(pool, pool->ready_lock, "ready", timeout == 0 ? ShmLock::Wait::kTry : ShmLock::Wait::kBounded);
  if (!lock.locked()) return 0;
  size_t taken = 0;
  while (taken < maximum) {
    const uint32_t entry = ring_pop(s->ready, s->ready_entries, PKTPOOL_READY_CAPACITY);
    if (entry == PKTPOOL_NO_ENTRY) break;
    pktpool_slot *slot = slot_of_entry(pool, entry);
    if (slot != nullptr) slots[taken++] = slot;
  }
  return taken;
}

void pktpool_rx_return_loan(pktpool *pool, pktpool_slot **slots, size_t count) {
  if (pool == nullptr || pool->base == nullptr || slots == nullptr || count == 0) return;
  pktpool_segment *s = segment(pool);
  {
    ShmLock lock(pool, pool->idle_lock, "idle");
    if (!lock.locked()) return;
    for (size_t i = 0; i < count; ++i) {
      const SlotPlace place = locate(pool, slots[i]);
      if (!place.valid) continue;
      if (place.small)
        ring_push(s->small_free, s->small_entries, PKTPOOL_SLOT_COUNT, place.index);
      else
        ring_push(s->large_free, s->large_entries, PKTPOOL_SLOT_COUNT, place.index);
    }
  }
  announce_change(s->small_free);
  announce_change(s->large_free);
}

uint32_t pktpool_slot_capacity(const pktpool *pool, const pktpool_slot *slot) {
  const SlotPlace place = locate(pool, slot);
  return place.valid ? capacity_of(pool, place.small) : 0;
}

bool shmpool_contains_ptr(const shmpool *pool, const void *pointer) {
  if (pool == nullptr || !pool->mapped || pool->area == nullptr || pointer == nullptr) return false;
  const auto first = reinterpret_cast<uintptr_t>(pool->area) + sizeof(shmpool_area);
  const uint64_t span = uint64_t{pool->area->slot_count} * pool->area->slot_size;
  const auto at = reinterpret_cast<uintptr_t>(pointer);
  return at >= first && at - first < span;
}
