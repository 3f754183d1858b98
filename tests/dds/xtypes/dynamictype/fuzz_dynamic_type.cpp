// Fuzz target: mutated metastrings through the parser, a builder, a build,
// the snippet writer and the parser again.
#include <korvodds/glog.h>

#include "dynamic_type_fuzz.h"
#include "rtps_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL + 1);
  if (KORVODDS_LOG != nullptr) glog_set_level(KORVODDS_LOG, GLOG_LEVEL_FATAL + 1);
  korvo::dyntype::test::fuzz_one_description(data, size);
  return 0;
}
