// Fuzz target of the RTPS wire decoders. The first input byte picks what the
// rest is: 0 a datagram for the message parser (whose DATA records then go
// through the parameter-list lookups), 1 a little-endian and 2 a big-endian
// PL_CDR parameter list.
// Run: fuzz_rtps_wire tests/dds/rtps/wire/fuzz_corpus/rtps_wire

#include <cstddef>
#include <cstdint>

#include "test_rtps_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      korvo::test::exercise_datagram(data + 1, size - 1);
      break;
    default:
      korvo::test::exercise_payload(data + 1, size - 1, data[0] % 3 == 1);
      break;
  }
  return 0;
}
