// The logger the entities write to, on both sides of the protocol line: the
// library logger, or the process-wide fallback while it does not exist.
#pragma once

#include <korvodds/glog.h>

#include "ref_core.h"

#define DOMAIN_LOG(level, ...) GLOG_WRITE(korvo::rt::runtime_log(), (level), __VA_ARGS__)
