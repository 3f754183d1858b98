// Helpers of the runtime-core tests: a configuration record installed as
// KORVODDS_CONFIG for a test's lifetime, counting finalizers, and the
// iteration scale of stress tests (smaller under ThreadSanitizer).
#pragma once

#include <atomic>
#include <cstdint>

#include "dds/core/config/config_test_support.h"
#include "rtps_time.h"

namespace korvo::test {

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

// Points the library logger (KORVODDS_LOG, which the type support creates on
// first use and the runtime prefers) at the process-wide fallback logger for
// a test's lifetime, so that a LogCapture made before it sees every message.
class LibraryLogToFallback {
 public:
  LibraryLogToFallback() : saved_(KORVODDS_LOG) { KORVODDS_LOG = GLOG_GLOBAL_INSTANCE; }
  ~LibraryLogToFallback() { KORVODDS_LOG = saved_; }
  LibraryLogToFallback(const LibraryLogToFallback &) = delete;
  LibraryLogToFallback &operator=(const LibraryLogToFallback &) = delete;

 private:
  glog *saved_;
};

// Leaves the library logger as a test found it: one that the type support
// created meanwhile is shut down again, so that later tests of the same
// process log to the fallback logger their captures watch.
class LibraryLoggerScope {
 public:
  LibraryLoggerScope() : had_(KORVODDS_LOG != nullptr) {}
  ~LibraryLoggerScope() {
    if (!had_) logger_shutdown();
  }
  LibraryLoggerScope(const LibraryLoggerScope &) = delete;
  LibraryLoggerScope &operator=(const LibraryLoggerScope &) = delete;

 private:
  bool had_;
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

}  // namespace korvo::test
