// The logger the writer history writes to: the library logger, or the
// process-wide fallback while the library logger does not exist.
#pragma once

#include <korvodds/glog.h>

#include "ref_core.h"

#define HISTORY_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)
