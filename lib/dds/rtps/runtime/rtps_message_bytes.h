// Byte-order helpers of the RTPS wire codecs (message writer, parser and
// parameter lists): loads and stores of 16-, 32- and 64-bit fields in either
// byte order, on unaligned memory; and the vendor and encapsulation ids the
// codecs check.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace korvo::wire {

static_assert(std::endian::native == std::endian::little, "the wire codecs assume a little-endian host");

inline uint16_t load16(const uint8_t *p, bool little_endian) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return little_endian ? v : __builtin_bswap16(v);
}
inline uint32_t load32(const uint8_t *p, bool little_endian) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return little_endian ? v : __builtin_bswap32(v);
}
inline void store16(uint8_t *p, uint16_t v, bool little_endian) {
  if (!little_endian) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void store32(uint8_t *p, uint32_t v, bool little_endian) {
  if (!little_endian) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store16le(uint8_t *p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
inline void store32le(uint8_t *p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// Entity ids are byte strings on the wire: always big-endian.
inline uint32_t load_entity_id(const uint8_t *p) {
  return load32(p, false);
}
inline void store_entity_id(uint8_t *p, uint32_t id) {
  store32(p, id, false);
}

// A sequence number: signed high half, then unsigned low half.
inline int64_t load_sn(const uint8_t *p, bool little_endian) {
  uint64_t high = load32(p, little_endian);
  return static_cast<int64_t>((high << 32) | load32(p + 4, little_endian));
}
inline void store_sn_le(uint8_t *p, int64_t sn) {
  store32le(p, static_cast<uint32_t>(static_cast<uint64_t>(sn) >> 32));
  store32le(p + 4, static_cast<uint32_t>(sn));
}

inline uint32_t pad4(uint64_t n) {
  return static_cast<uint32_t>((4 - (n & 3)) & 3);
}

// This system's vendor id: its own encapsulations and vendor parameter ids are
// honoured only from senders that carry it.
inline constexpr uint8_t OWN_VENDOR_ID[2] = {0x01, 0x11};
inline bool is_own_vendor(const uint8_t vendor_id[2]) {
  return vendor_id[0] == OWN_VENDOR_ID[0] && vendor_id[1] == OWN_VENDOR_ID[1];
}

// The encapsulation id a serialized payload starts with (big-endian), and the
// ids a sample may carry: the standard representations, and the two vendor
// ones of this system's own writers.
inline uint16_t load_encapsulation_id(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline bool standard_encapsulation(uint16_t id) {
  return id <= 0x0003 || (id >= 0x0006 && id <= 0x000B);
}
inline bool vendor_encapsulation(uint16_t id) {
  return id == 0x8000 || id == 0x8001;
}

}  // namespace korvo::wire
