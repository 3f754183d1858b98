// Hostile DATA_FRAG records against the stateless reader's reassembly: every
// 16 input bytes describe one fragment (sender, sequence number, fragment
// numbers, fragment and sample sizes, payload length, clock step), so
// numbers outside 1..N, size 0, short payloads and huge sample sizes all
// reach it. Nothing may crash, overread or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "auth_endpoints.h"
#include "data.h"
#include "rtps_message_bytes.h"

using korvo::wire::load16;
using korvo::wire::load32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  static uint64_t now = 1000000000ull;
  const uint8_t receiver[12] = {0x7f};
  for (size_t at = 0; at + 16 <= size; at += 16) {
    const uint8_t *f = bytes + at;
    Data *d = Data_alloc();
    if (d == nullptr) return 0;
    d->kind = (f[0] & 0x80) != 0 ? RTPS_KIND_DATA : RTPS_KIND_DATA_FRAG;
    d->source_prefix[11] = f[0] & 0x03;
    d->sample.sequence_number = f[1] & 0x03;
    d->sample.fragment_starting_num = f[2] & 0x0f;
    d->sample.fragments_in_submessage = f[3] & 0x07;
    // Small fragment sizes keep the samples small enough to complete; the
    // top bit lets a sample size run up to 2^32 - 1.
    d->sample.fragment_size = load16(f + 4, true) & 0x0fff;
    d->sample.sample_size = (f[6] & 0x80) != 0 ? load32(f + 6, true) : (load32(f + 6, true) & 0x7fff);
    const uint32_t length = load16(f + 10, true) & 0x3fff;
    if (length != 0) {
      auto *payload = static_cast<uint8_t *>(Data_alloc_serialized(d, length));
      if (payload == nullptr) {
        Data_free(d);
        return 0;
      }
      std::memset(payload, f[12], length);
    }
    now += uint64_t(load16(f + 13, true)) * 1000000ull;  // up to 65 s per step
    Data *whole = stateless_reassemble(receiver, d, now);
    if (whole != nullptr) {
      if (Data_has_serialized(whole)) {
        volatile uint8_t sink = 0;
        const auto *p = static_cast<const uint8_t *>(Data_get_serialized_data(whole));
        const uint64_t n = Data_get_serialized_size(whole);
        for (uint64_t i = 0; i < n; ++i) sink = sink + p[i];
      }
      Data_free(whole);
    }
  }
  return 0;
}
