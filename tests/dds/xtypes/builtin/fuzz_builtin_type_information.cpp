// Fuzz target of the PID_TYPE_INFORMATION decoder (the TypeInformation
// codec the built-in types install in the wire layer). The first input byte
// picks the list's byte order (odd: little endian), the rest is the value.
// Run: fuzz_builtin_type_information tests/dds/xtypes/builtin/fuzz_corpus/type_information

#include <cstddef>
#include <cstdint>

#include <korvodds/glog.h>

#include "exercise_type_information.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  korvo::builtin::test::exercise_type_information(data + 1, size - 1, (data[0] & 1) != 0);
  return 0;
}
