// Logging of the configuration readers: every message goes to the process-wide
// fallback logger, because the library logger is created from this very record.
#pragma once

#include <korvodds/glog.h>

#define CONFIG_LOG(level, ...) GLOG_WRITE(GLOG_GLOBAL_INSTANCE, (level), __VA_ARGS__)

inline constexpr int CONFIG_LEVEL_NOTICE = GLOG_LEVEL_INFO;   // 2
inline constexpr int CONFIG_LEVEL_ADJUST = GLOG_LEVEL_WARN;   // 3: default used or value adjusted
inline constexpr int CONFIG_LEVEL_REJECT = GLOG_LEVEL_ERROR;  // 4: value rejected
inline constexpr int CONFIG_LEVEL_NOMEM = GLOG_LEVEL_FATAL;   // 6
