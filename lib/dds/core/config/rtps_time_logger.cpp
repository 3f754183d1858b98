// The library logger KORVODDS_LOG, created from the configuration's logging
// section. Until it exists, code writes to the fallback GLOG_GLOBAL_INSTANCE.

#include <atomic>

#include "config.h"
#include "rtps_time.h"

glog *KORVODDS_LOG = nullptr;

namespace {

// Serialises logger_init (spin flag: 0 free, 1 held).
std::atomic<uint8_t> logger_lock{0};

std::atomic_ref<glog *> logger_slot() {
  return std::atomic_ref<glog *>(KORVODDS_LOG);
}

}  // namespace

bool logger_init() {
  if (logger_slot().load(std::memory_order_acquire) != nullptr) return true;
  while (logger_lock.exchange(1, std::memory_order_acquire) != 0) {
  }
  bool ok = true;
  if (logger_slot().load(std::memory_order_acquire) == nullptr) {
    if (std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire) == nullptr) (void)config_init();
    const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
    glog *log = config == nullptr ? nullptr : glog_create(&config->logging);
    if (log == nullptr) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Logger Failed to create korvodds logger");
      ok = false;
    } else {
      logger_slot().store(log, std::memory_order_release);
    }
  }
  logger_lock.exchange(0, std::memory_order_release);
  return ok;
}

void logger_shutdown() {
  glog *log = logger_slot().exchange(nullptr, std::memory_order_acq_rel);
  glog_destroy(log);
}
