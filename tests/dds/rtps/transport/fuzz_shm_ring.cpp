// Fuzz target of the shared-memory packet pool's rings: a peer may leave any
// values in the ring headers and entries, and change them between operations;
// the owner's and senders' operations must neither leave the segment nor hand
// out a pointer that is not a slot of the pool.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "pktpool.h"

namespace {

constexpr uint64_t kSegmentSize = PKTPOOL_LARGE_SLOTS_OFFSET + uint64_t{PKTPOOL_SLOT_COUNT} * 1500;
constexpr size_t kRingOffsets[] = {offsetof(pktpool_segment, ready), offsetof(pktpool_segment, small_free),
                                   offsetof(pktpool_segment, large_free)};
constexpr size_t kEntryOffsets[] = {offsetof(pktpool_segment, ready_entries), offsetof(pktpool_segment, small_entries),
                                    offsetof(pktpool_segment, large_entries)};
constexpr uint32_t kEntryCounts[] = {PKTPOOL_READY_CAPACITY, PKTPOOL_SLOT_COUNT, PKTPOOL_SLOT_COUNT};

// One pool for the whole run, and the fixed part of its segment as formatted,
// restored before every input so that each input starts from the same state.
struct Fixture {
  pktpool pool{};
  uint8_t formatted[PKTPOOL_LARGE_SLOTS_OFFSET];
  Fixture() {
    std::snprintf(pool.shm.name, sizeof pool.shm.name, "/korvo_fuzz_ring_%d", static_cast<int>(::getpid()));
    pool.shm.size = kSegmentSize;
    if (!pktpool_open(&pool)) __builtin_trap();
    std::memcpy(formatted, pool.base, sizeof formatted);
  }
  ~Fixture() { pktpool_close(&pool); }
};

// Reads the input from the front; zeros once it is used up.
class Input {
 public:
  Input(const uint8_t *bytes, size_t size) : bytes_(bytes), left_(size) {}
  bool empty() const { return left_ == 0; }
  uint32_t take(size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width && left_ != 0; ++i, --left_) value |= uint32_t{*bytes_++} << (8 * i);
    return value;
  }

 private:
  const uint8_t *bytes_;
  size_t left_;
};

void expect_slot(const pktpool *pool, const pktpool_slot *slot) {
  if (pktpool_slot_capacity(pool, slot) == 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  static Fixture fixture;
  pktpool *pool = &fixture.pool;
  std::memcpy(pool->base, fixture.formatted, sizeof fixture.formatted);
  pool->corrupt = 0;

  Input in(bytes, size);
  // First the three ring headers as a peer left them, then operations, some
  // of which change headers and entries again in between.
  for (size_t ring : kRingOffsets)
    for (size_t field = 0; field < 4; ++field) {
      const uint32_t value = in.take(4);
      std::memcpy(pool->base + ring + 4 * field, &value, 4);
    }
  pktpool_slot *held[8] = {};
  size_t held_count = 0;
  pktpool_slot *received[16];
  size_t received_count = 0;
  for (int steps = 0; !in.empty() && steps < 256; ++steps) {
    switch (in.take(1) % 6) {
      case 0: {  // a sender borrows a slot
        pktpool_slot *slot = pktpool_tx_loan(pool, (in.take(1) & 1) != 0, 0);
        if (slot == nullptr) break;
        expect_slot(pool, slot);
        if (held_count < 8) held[held_count++] = slot;
        break;
      }
      case 1:  // ... and hands it to the ready ring
        if (held_count != 0) pktpool_tx_return_loan(pool, held[--held_count]);
        break;
      case 2: {  // the owner takes ready slots
        const size_t n = pktpool_rx_loan(pool, received + received_count, 16 - received_count, 0);
        for (size_t i = 0; i < n; ++i) expect_slot(pool, received[received_count + i]);
        received_count += n;
        break;
      }
      case 3:  // ... and returns them
        pktpool_rx_return_loan(pool, received, received_count);
        received_count = 0;
        break;
      case 4: {  // the peer writes a ring entry
        const uint32_t ring = in.take(1) % 3;
        const uint32_t index = in.take(2) % kEntryCounts[ring];
        const uint32_t value = in.take(4);
        std::memcpy(pool->base + kEntryOffsets[ring] + 4 * index, &value, 4);
        break;
      }
      default: {  // the peer writes a ring header field
        const uint32_t field = in.take(1) % 12;
        const uint32_t value = in.take(4);
        std::memcpy(pool->base + kRingOffsets[field / 4] + 4 * (field % 4), &value, 4);
        break;
      }
    }
  }
  return 0;
}
