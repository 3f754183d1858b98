// The logger discovery writes to: the library logger, or the process-wide
// fallback while the library logger does not exist.
#pragma once

#include <korvodds/glog.h>

#include "ref_core.h"

#define DISCOVERY_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)

// "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x": a GUID prefix as
// three groups of four bytes.
#define DISCOVERY_PREFIX_FORMAT "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x"
#define DISCOVERY_PREFIX_ARGS(p) \
  (p)[0], (p)[1], (p)[2], (p)[3], (p)[4], (p)[5], (p)[6], (p)[7], (p)[8], (p)[9], (p)[10], (p)[11]
