// Helpers of the runtime-core tests: a configuration record installed as
// KORVODDS_CONFIG for a test's lifetime, counting finalizers, and the
// iteration scale of stress tests (smaller under ThreadSanitizer).
#pragma once

#include <atomic>
#include <cstdint>

#include "dds/rtps/config_test_support.h"

namespace korvo_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kStressScale = 20;  // ThreadSanitizer runs an order of magnitude slower
#else
inline constexpr int kStressScale = 1;
#endif

// Installs a default configuration record (with overrides) as KORVODDS_CONFIG
// and restores the previous pointer. Construct before starting threads that
// read it and destroy after they are joined.
class ConfigOverride {
 public:
  ConfigOverride() : config_(default_config()), saved_(KORVODDS_CONFIG) { KORVODDS_CONFIG = config_.get(); }
  ~ConfigOverride() { KORVODDS_CONFIG = saved_; }
  ConfigOverride(const ConfigOverride &) = delete;
  ConfigOverride &operator=(const ConfigOverride &) = delete;
  Config *operator->() { return config_.get(); }

 private:
  ConfigPtr config_;
  Config *saved_;
};

// Counts finalizer or destructor calls and remembers the last argument.
struct CallCounter {
  std::atomic<int> calls{0};
  std::atomic<void *> last{nullptr};
  void hit(void *argument) {
    last.store(argument);
    calls.fetch_add(1);
  }
};

}  // namespace korvo_test
