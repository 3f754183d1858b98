// Records for reorder-buffer tests and the fuzz target: DATA and DATA_FRAG
// whose payload bytes are a known function of their place in the sample.
#pragma once

#include <cstdint>
#include <cstring>

#include "data.h"

namespace korvo::test {

// Byte at offset `at` of sample `sn`, so a misplaced fragment shows.
inline uint8_t sample_byte(int64_t sn, uint64_t at) {
  return uint8_t(at * 31 + uint64_t(sn) * 7 + 1);
}

inline Data *make_data(int64_t sn, uint32_t size = 16) {
  Data *d = Data_alloc();
  if (d == nullptr) return nullptr;
  d->kind = RTPS_KIND_DATA;
  d->sample.sequence_number = sn;
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, size));
  for (uint32_t i = 0; bytes != nullptr && i < size; ++i) bytes[i] = sample_byte(sn, i);
  return d;
}

// Fragments first..first+count-1 of a sample of `sample_size` bytes cut in
// `fragment_size` pieces; `payload` bytes of payload (as many as the
// fragments need when 0, 1-byte stand-in when they need none).
inline Data *make_frag(int64_t sn, uint32_t sample_size, uint32_t fragment_size, uint32_t first, uint16_t count,
                       uint64_t payload = 0) {
  Data *d = Data_alloc();
  if (d == nullptr) return nullptr;
  d->kind = RTPS_KIND_DATA_FRAG;
  DataSample &s = d->sample;
  s.sequence_number = sn;
  s.sample_size = sample_size;
  s.fragment_size = fragment_size;
  s.fragment_starting_num = first;
  s.fragments_in_submessage = count;
  if (payload == 0) payload = DataSample_fragment_bytes(s);
  if (payload == 0) payload = 1;
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized(d, payload));
  for (uint64_t i = 0; bytes != nullptr && i < payload; ++i) {
    bytes[i] = sample_byte(sn, uint64_t(first - 1) * fragment_size + i);
  }
  return d;
}

inline Data make_gap(int64_t start, int64_t bitmap_base, uint32_t num_bits, const uint32_t *bitmap) {
  Data g{};
  g.kind = RTPS_KIND_GAP;
  g.gap.gap_start = start;
  g.gap.bitmap_base = bitmap_base;
  g.gap.num_bits = num_bits;
  if (bitmap != nullptr) std::memcpy(g.gap.bitmap, bitmap, sizeof g.gap.bitmap);
  return g;
}

}  // namespace korvo::test
