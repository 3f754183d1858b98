// Compressed payloads as a peer may send them: any header, any block count,
// any block bytes. Decompression must stay inside its room and a payload that
// round-trips must give its body back.

#include <cstdint>
#include <cstring>
#include <vector>

#include "lz4_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The reader's cap: a generous but bounded room, as a reader would use.
  constexpr size_t kCap = 1 << 20;
  size_t room = lz4_payload_decompressed_capacity(data, size);
  if (room > kCap) room = kCap;
  if (room != 0) {
    std::vector<uint8_t> out(room);
    const size_t n = lz4_payload_decompress(data, size, out.data(), out.size());
    if (n > out.size()) __builtin_trap();
  }
  // Compress the input as an XCDR1 body and back.
  if (size > 4 && size < kCap) {
    std::vector<uint8_t> in(data, data + size);
    in[0] = 0;
    in[1] = 1;
    std::vector<uint8_t> packed(lz4_payload_bound(in.size()));
    const size_t p = lz4_payload_compress(in.data(), in.size(), packed.data(), packed.size(), 1 + data[2] % 8);
    if (p == 0) __builtin_trap();
    std::vector<uint8_t> back(lz4_payload_decompressed_capacity(packed.data(), p));
    const size_t b = lz4_payload_decompress(packed.data(), p, back.data(), back.size());
    if (b != in.size() || std::memcmp(back.data() + 4, in.data() + 4, in.size() - 4) != 0) __builtin_trap();
  }
  return 0;
}
