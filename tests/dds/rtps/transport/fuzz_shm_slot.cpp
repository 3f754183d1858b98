// Fuzz target of the shared-memory slot reader: any bytes a peer may leave in
// a slot are read up to the last whole record, and every record made is freed
// without following a pointer the sender wrote.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtps_shm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size > UINT32_MAX) return 0;
  // An exact-size copy, so that any read past the slot's records is caught.
  auto *copy = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) return 0;
  if (size != 0) std::memcpy(copy, bytes, size);
  Data *records[64];
  const size_t n = rtps_shm_read_slot(copy, static_cast<uint32_t>(size), records, 64);
  for (size_t i = 0; i < n; ++i) Data_free(records[i]);
  std::free(copy);
  return 0;
}
