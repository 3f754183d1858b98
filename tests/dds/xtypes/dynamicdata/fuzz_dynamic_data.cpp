// Fuzz target: a mutated metastring becomes a dynamic type support, and a
// mutated payload is decoded by it into dynamic data (type and payload
// fuzzed together).
#include <korvodds/glog.h>

#include "dynamic_data_fuzz.h"
#include "rtps_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  if (KORVODDS_LOG != nullptr) glog_set_level(KORVODDS_LOG, GLOG_LEVEL_FATAL + 1);
  korvo::dyndata::test::fuzz_one_support(data, size);
  return 0;
}
