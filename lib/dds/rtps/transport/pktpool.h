// The shared-memory packet pool: a participant's inbox segment with a ring of
// ready packet slots, two rings of free slots (small and large) and the slots
// themselves; plus the test whether a pointer lies in a writer's data-sharing
// sample pool.
//
// Ownership and threading: one participant owns the segment (pktpool_open /
// pktpool_close) and its one "shm" thread is the only reader of the ready ring
// (rx_loan / rx_return_loan). Any number of sender threads, in this and other
// processes, connect by name, borrow free slots (tx_loan), fill them without a
// lock and hand them to the ready ring (tx_return_loan). Every slot is at any
// moment in exactly one place: a free ring, a sender's hands, the ready ring
// or the owner's hands.
//
// Locks: the ready mutex guards the ready ring header and entries, the idle
// mutex both free rings; no operation holds both. Both mutexes are robust, so
// a peer that dies holding one does not wedge the pool, and every wait for one
// is bounded (1 s): a peer can also leave a live-looking owner id in it, and
// the handle then takes the segment for corrupt and stops using its locks.
// Waits for a ring to change are futex waits on the ring's count, woken by
// whoever changed it, never on the segment's condition objects (kept in the
// layout, but peer-writable glibc internals whose calls can block for ever).
// The ring counts are read without the lock only as a hint (the non-blocking
// loan's first test).
//
// The segment layout is a format shared between processes (pinned below).
// Everything read from the segment is untrusted: peers may be faulty or
// hostile, so every ring index, entry, slot size and header value is checked
// against this process's own idea of the pool's bounds before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvodds/arch_shm.h>

// ---- Segment layout ------------------------------------------------------------

inline constexpr uint32_t PKTPOOL_READY_CAPACITY = 256;
inline constexpr uint32_t PKTPOOL_SLOT_COUNT = 128;  // per kind
inline constexpr uint32_t PKTPOOL_SLOT_HEADER_SIZE = 12;
inline constexpr uint32_t PKTPOOL_SMALL_SLOT_SIZE = 288;
inline constexpr uint32_t PKTPOOL_SMALL_CAPACITY = PKTPOOL_SMALL_SLOT_SIZE - PKTPOOL_SLOT_HEADER_SIZE;  // 276
inline constexpr uint64_t PKTPOOL_LARGE_SLOTS_OFFSET = 39296;  // fixed part of the segment
inline constexpr uint32_t PKTPOOL_LARGE_FLAG = 0x80000000u;    // ready-ring entry of a large slot
inline constexpr uint32_t PKTPOOL_NO_ENTRY = 0xFFFFFFFFu;

// capacity, count, tail (next write index), head (next read index).
struct pktpool_ring {
  uint32_t capacity;
  uint32_t count;
  uint32_t tail;
  uint32_t head;
};

// The fixed head of the segment; the large slots follow it.
struct pktpool_segment {
  arch_shm_mutex ready_lock;  // 0
  arch_shm_cond ready_cond;   // 40: 52 bytes used, the rest reserved
  arch_shm_mutex idle_lock;   // 96
  arch_shm_cond idle_cond;    // 136
  pktpool_ring ready;         // 192
  uint32_t ready_entries[PKTPOOL_READY_CAPACITY];
  uint8_t reserved0[48];
  pktpool_ring small_free;  // 1280
  uint32_t small_entries[PKTPOOL_SLOT_COUNT];
  uint8_t reserved1[48];
  uint8_t small_slots[PKTPOOL_SLOT_COUNT][PKTPOOL_SMALL_SLOT_SIZE];  // 1856
  pktpool_ring large_free;                                           // 38720
  uint32_t large_entries[PKTPOOL_SLOT_COUNT];
  uint32_t large_slot_size;  // 39248
  uint8_t reserved2[44];
};

static_assert(sizeof(arch_shm_mutex) == 40);
static_assert(sizeof(arch_shm_cond) <= 56 && offsetof(arch_shm_cond, notify_all) == 48);
static_assert(offsetof(pktpool_segment, ready_lock) == 0);
static_assert(offsetof(pktpool_segment, ready_cond) == 40);
static_assert(offsetof(pktpool_segment, idle_lock) == 96);
static_assert(offsetof(pktpool_segment, idle_cond) == 136);
static_assert(offsetof(pktpool_segment, ready) == 192);
static_assert(offsetof(pktpool_segment, ready_entries) == 208);
static_assert(offsetof(pktpool_segment, reserved0) == 1232);
static_assert(offsetof(pktpool_segment, small_free) == 1280);
static_assert(offsetof(pktpool_segment, small_entries) == 1296);
static_assert(offsetof(pktpool_segment, reserved1) == 1808);
static_assert(offsetof(pktpool_segment, small_slots) == 1856);
static_assert(offsetof(pktpool_segment, large_free) == 38720);
static_assert(offsetof(pktpool_segment, large_entries) == 38736);
static_assert(offsetof(pktpool_segment, large_slot_size) == 39248);
static_assert(offsetof(pktpool_segment, reserved2) == 39252);
static_assert(sizeof(pktpool_segment) == PKTPOOL_LARGE_SLOTS_OFFSET);

// The first 12 bytes of every slot; the records follow.
struct pktpool_slot_header {
  uint32_t kind;   // 1 small, 0 large
  uint32_t index;  // 0..127 within its kind
  // While a sender holds the slot: the free bytes after the header. Once ready:
  // the number of record bytes used (untrusted on the owner's side; bound it
  // with pktpool_slot_capacity).
  uint32_t size;
};
static_assert(sizeof(pktpool_slot_header) == PKTPOOL_SLOT_HEADER_SIZE);

// A slot, known only by its address: large slots need not be aligned (L may
// be odd), so the header is never accessed in place but through the
// accessors below, which copy bytes.
struct pktpool_slot;

inline uint8_t *pktpool_slot_data(pktpool_slot *slot) {
  return reinterpret_cast<uint8_t *>(slot) + PKTPOOL_SLOT_HEADER_SIZE;
}
inline pktpool_slot_header pktpool_slot_get_header(const pktpool_slot *slot) {
  pktpool_slot_header header;
  std::memcpy(&header, slot, sizeof header);
  return header;
}
inline void pktpool_slot_set_header(pktpool_slot *slot, const pktpool_slot_header &header) {
  std::memcpy(slot, &header, sizeof header);
}
inline uint32_t pktpool_slot_get_size(const pktpool_slot *slot) {
  return pktpool_slot_get_header(slot).size;
}
inline void pktpool_slot_set_size(pktpool_slot *slot, uint32_t size) {
  std::memcpy(reinterpret_cast<uint8_t *>(slot) + offsetof(pktpool_slot_header, size), &size, sizeof size);
}

// ---- The process-local handle ---------------------------------------------------

struct pktpool {
  arch_shm shm;  // name and size filled by the caller before open / connect
  arch_shm_mutex *ready_lock;
  arch_shm_cond *ready_cond;
  arch_shm_mutex *idle_lock;
  arch_shm_cond *idle_cond;
  uint8_t *base;  // the mapped segment; null when not open
  // This process's own copy of the large slot size L, checked against the
  // mapped size; never re-read from the segment. Constant after open/connect.
  uint32_t large_slot_size;
  // Set (atomically, by any thread using the handle) once a segment mutex
  // could not be taken within its bound: its owner id is one a peer wrote.
  // The segment's locks are not used again; loans and receives then fail.
  uint32_t corrupt;
};

// Owner side: refuse unless shm.size > 128 x the configured /DATA mtu + 39,296;
// create, map and format the segment (every slot on its free ring, in index
// order). False with everything undone and the handle cleared otherwise.
bool pktpool_open(pktpool *pool);
// Owner side: wake every waiter, unmap, remove the segment, clear the handle.
// Null or a cleared handle does nothing.
void pktpool_close(pktpool *pool);
// Sender side: map the existing segment `shm.name` (shm.size is ignored: the
// size follows from the large slot size the segment announces, which is
// checked against the segment's real size). False, handle cleared, otherwise.
bool pktpool_connect(pktpool *pool);
// Sender side: unmap and clear the handle; the segment stays.
void pktpool_disconnect(pktpool *pool);

// Borrow a free slot (small or large). `timeout` 0: no wait, null at once
// when that free ring is empty. Otherwise retry until `timeout` ns have passed,
// waiting for the free ring to change at most 15 ms at a time. The slot's header is
// rewritten (kind, index, size = its free capacity). Null when none.
pktpool_slot *pktpool_tx_loan(pktpool *pool, bool small, uint64_t timeout);
// Hand a filled slot (its `size` set to the bytes used) to the ready ring and
// wake the owner. A pointer that is not a slot of this pool is ignored.
void pktpool_tx_return_loan(pktpool *pool, pktpool_slot *slot);
// Owner side: take up to `maximum` ready slots. `timeout` 0: try-lock and no
// wait; otherwise wait once (at most 15 ms) when the ready ring is empty.
// Entries that do not name a slot of this pool are dropped. Once the pool is
// taken for corrupt: 0, after sleeping as long as that wait.
size_t pktpool_rx_loan(pktpool *pool, pktpool_slot **slots, size_t maximum, uint64_t timeout);
// Owner side: put read slots back on the free rings of their kind and wake
// waiting senders. Kind and index come from each slot's address, never from
// its (peer-writable) header; pointers outside the pool are ignored.
void pktpool_rx_return_loan(pktpool *pool, pktpool_slot **slots, size_t count);

// Free bytes after the header of the slot at `slot` (276 or L - 12), or 0 when
// `slot` is not the start of a slot of this pool.
uint32_t pktpool_slot_capacity(const pktpool *pool, const pktpool_slot *slot);
// Segment bytes needed for a large slot size of `large_slot_size`.
inline uint64_t pktpool_segment_size(uint32_t large_slot_size) {
  return PKTPOOL_LARGE_SLOTS_OFFSET + uint64_t{PKTPOOL_SLOT_COUNT} * large_slot_size;
}

// ---- Data-sharing pools -----------------------------------------------------------

// The area of a writer's data-sharing sample pool: the slot count and size,
// then the slots.
struct shmpool_area {
  uint32_t slot_count;
  uint32_t slot_size;
};

// The part of a writer's data-sharing pool the transports read; the writer's
// own record carries more.
struct shmpool {
  bool mapped;
  shmpool_area *area;
};

// True when `pointer` lies from the first slot byte (8 bytes into the area) up
// to the end of the last slot; false for null or an unmapped pool.
bool shmpool_contains_ptr(const shmpool *pool, const void *pointer);
