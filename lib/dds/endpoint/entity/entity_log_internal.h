// The logger the DCPS entity layer writes to: the library logger, or the
// process-wide fallback while the library logger does not exist.
#pragma once

#include <korvodds/glog.h>

#include "ref_core.h"

#define DCPS_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)
