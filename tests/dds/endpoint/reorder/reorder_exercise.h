// Drives a reorder buffer with DATA, DATA_FRAG, GAP and HEARTBEAT records and
// queries decoded from arbitrary bytes, checking its invariants; shared by
// the fuzz target and the seeded mutation test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reorder_buffer.h"
#include "reorder_test_support.h"

namespace korvo::test {

// Reads little-endian numbers from the input; zeros once it runs out.
class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  // The cursor stops at the end of the input, so this stays true once reached.
  bool done() const { return at_ >= size_; }
  uint64_t take(unsigned bytes) {
    uint64_t v = 0;
    // The first byte lands in the low bits, so 0x34 0x12 reads as 0x1234. Shifting a 64-bit value
    // limits `bytes` to 8.
    for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(at_ < size_ ? data_[at_++] : 0) << (8 * i);
    return v;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

inline void reorder_check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "reorder buffer invariant broken: %s\n", what);
    std::abort();
  }
}

// Positions a record names: mostly near the base, sometimes anything at all.
inline int64_t fuzz_sequence(FuzzInput &in, const reorder_buffer &rb) {
  const uint8_t mode = uint8_t(in.take(1));
  // A mode byte with its two low bits clear gives a raw 64-bit value, negatives and extremes
  // included. Exhausted input also comes here and yields 0.
  if ((mode & 3) == 0) return int64_t(in.take(8));
  // The remainder keeps its sign, so offsets run from -299 to 299: 0xffff is -1 and names base -
  // 1.
  return rb.base + int64_t(int16_t(in.take(2))) % 300;
}

inline uint32_t fuzz_u32(FuzzInput &in) {
  const uint8_t mode = uint8_t(in.take(1));
  if ((mode & 3) == 0) return uint32_t(in.take(4));
  // The modulus is 1 to 64 and the top mode bit scales the remainder: mode 0x85 gives 0 to 33,
  // times 1024.
  return uint32_t(in.take(2)) % ((mode >> 2) + 1u) * (mode & 0x80 ? 1024u : 1u);
}

// Adding as unsigned avoids signed overflow, which is undefined, when the start is near INT64_MAX.
inline int64_t wrapping_add(int64_t a, uint64_t b) {
  return int64_t(uint64_t(a) + b);
}

struct ExerciseState {
  // Starting at 0 means the first delivery must have a positive sequence number.
  int64_t last_taken = 0;
};

// Owns the record it is handed: the number is saved before the record is freed. The strict
// comparison also catches a sample delivered twice.
inline bool exercise_take(void *context, Data *record) {
  auto *state = static_cast<ExerciseState *>(context);
  reorder_check(record->kind == RTPS_KIND_DATA, "only complete samples are delivered");
  reorder_check(record->sample.sequence_number > state->last_taken, "delivery in sequence order");
  state->last_taken = record->sample.sequence_number;
  Data_free(record);
  return true;
}

inline void check_invariants(const reorder_buffer &rb) {
  // Must come before the loop below, which would index ahead of the arrays if numBits were
  // negative.
  reorder_check(rb.numBits >= 0 && rb.numBits <= REORDER_WINDOW, "numBits within the window");
  reorder_check(rb.assembly_bytes <= rb.max_assembly_bytes, "assemblies within their budget");
  for (int32_t d = rb.numBits; d < REORDER_WINDOW; ++d) {
    // Position 0 is the top bit of word 0, so position 33 is bit 30 of word 1.
    const uint32_t mask = 1u << (31 - d % 32);
    reorder_check((rb.missing[d / 32] & mask) != 0 && (rb.collecting[d / 32] & mask) != 0,
                  "nothing received beyond numBits");
  }
}

inline void exercise_reorder(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  // One byte sets the init flag and both caps, from overlapping bits: 0x35 gives flag 1, then 1 <<
  // 20 and 1 << 19.
  const uint8_t setup = uint8_t(in.take(1));
  reorder_buffer rb;
  ExerciseState state;
  uint64_t lost = 0;
  reorder_buffer_init(&rb, {&lost, [](void *context, uint64_t count) { *static_cast<uint64_t *>(context) += count; }},
                      setup & 1);
  // Small caps so that the fuzzer reaches them; the defaults only differ in size.
  reorder_buffer_set_limits(&rb, uint64_t(1) << (12 + (setup >> 1) % 9), uint64_t(1) << (16 + (setup >> 4) % 8));
  // The operation cap bounds the run time of a long input.
  for (unsigned ops = 0; !in.done() && ops < 4096; ++ops) {
    switch (in.take(1) % 8) {
      case 0: {
        Data *r = make_data(fuzz_sequence(in, rb), uint32_t(in.take(1)));
        // An accepted record belongs to the buffer; a refused one is still ours to free.
        if (r != nullptr && !reorder_buffer_push(&rb, r)) Data_free(r);
        break;
      }
      case 1: {
        const int64_t sn = fuzz_sequence(in, rb);
        const uint32_t sample_size = fuzz_u32(in);
        const uint32_t fragment_size = fuzz_u32(in) & 0xffff;  // 0 included
        const uint32_t first = fuzz_u32(in);
        const uint16_t count = uint16_t(in.take(1));
        // The fragment's own payload: what its numbers need, or a little
        // less or more; never more than a datagram holds.
        DataSample probe{};
        probe.sample_size = sample_size;
        probe.fragment_size = fragment_size;
        probe.fragment_starting_num = first;
        probe.fragments_in_submessage = count;
        int64_t payload = int64_t(DataSample_fragment_bytes(probe)) + int8_t(in.take(1)) % 4;
        // Replaces an unusable size with 1 to 256. Zero must not get through, because make_frag
        // takes it as a request to compute the size itself.
        if (payload < 1 || payload > 65536) payload = 1 + int64_t(in.take(1));
        Data *r = make_frag(sn, sample_size, fragment_size, first, count, uint64_t(payload));
        if (r != nullptr && !reorder_buffer_push(&rb, r)) Data_free(r);
        break;
      }
      case 2: {
        const int64_t start = fuzz_sequence(in, rb);
        // Either 0 to 255 past the start, or an unrelated position that may lie before it.
        const int64_t bitmap_base = (in.take(1) & 1) ? wrapping_add(start, in.take(1)) : fuzz_sequence(in, rb);
        uint32_t bits[DATA_BITMAP_WORDS];
        for (uint32_t &w : bits) w = uint32_t(in.take(4));
        const Data g = make_gap(start, bitmap_base, uint32_t(in.take(2)), bits);
        reorder_buffer_gap(&rb, &g);
        break;
      }
      case 3: {
        const int64_t first = fuzz_sequence(in, rb);
        // The unrelated choice can put last before first, giving an inverted range.
        const int64_t last = (in.take(1) & 1) ? wrapping_add(first, in.take(2)) : fuzz_sequence(in, rb);
        reorder_buffer_update_heartbeat(&rb, first, last, (in.take(1) & 1) != 0);
        break;
      }
      case 4:
        // The same state serves all takes of a run, so ordering is checked across calls too.
        reorder_buffer_take(&rb, exercise_take, &state);
        break;
      case 5: {
        rtps_SequenceNumber base = 0;
        uint32_t bitmap[DATA_BITMAP_WORDS];
        const int32_t n = reorder_buffer_bitmap(&rb, &base, bitmap);
        reorder_check(base == rb.base && n == rb.numBits, "ACKNACK set is the window");
        break;
      }
      case 6: {
        uint32_t fragment_base = 0;
        uint32_t bitmap[DATA_BITMAP_WORDS];
        const int64_t sn = fuzz_sequence(in, rb);
        const uint32_t n = reorder_buffer_bitmap_frag(&rb, sn, fuzz_u32(in), &fragment_base, bitmap);
        reorder_check(n <= uint32_t(REORDER_WINDOW), "NACK_FRAG set fits its words");
        // Start positions run from 0 to 299, and -1 is the one accepted answer outside the window.
        const int32_t p = reorder_buffer_next_frag(&rb, int32_t(in.take(2) % 300));
        reorder_check(p >= -1 && p < REORDER_WINDOW, "next fragmented position within the window");
        break;
      }
      default: {
        // Opened once per process and reused by later inputs, so long runs don't use up file
        // handles.
        static FILE *sink = std::fopen("/dev/null", "w");
        if (sink != nullptr) reorder_buffer_dump(&rb, "fuzz", sink);
        break;
      }
    }
    // Checking after each operation makes an abort point at the one that broke the invariant.
    check_invariants(rb);
  }
  // Delivers what is still ready under the same order checks, before fini ends the buffer's use.
  reorder_buffer_take(&rb, exercise_take, &state);
  reorder_buffer_fini(&rb);
}

}  // namespace korvo::test
