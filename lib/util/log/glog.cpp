// Logger core: configuration helpers, creation, the line header, the standard
// stream outputs and the process-wide fallback logger.
#include "glog_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <unistd.h>

static_assert(sizeof(glog_config) == 88, "glog_config layout is shared with plug-ins");
static_assert(offsetof(glog_config, tag) == 8);
static_assert(offsetof(glog_config, reserved) == 16);
static_assert(offsetof(glog_config, flush) == 32);
static_assert(offsetof(glog_config, path) == 40);
static_assert(offsetof(glog_config, pid_in_name) == 48);
static_assert(offsetof(glog_config, max_size) == 56);
static_assert(offsetof(glog_config, max_lifespan) == 64);
static_assert(offsetof(glog_config, max_rotation) == 72);
static_assert(offsetof(glog_config, period) == 80);
static_assert(sizeof(bool) == 1);

extern "C" {
const char loglevel_char[8] = "VDIWESF";
const char *const color_string[8] = {"",         "\033[31m", "\033[32m", "\033[33m",
                                     "\033[34m", "\033[35m", "\033[36m", "\033[37m"};
glog *GLOG_GLOBAL_INSTANCE = nullptr;
int32_t GLOG_GLOBAL_INSTANCE_REFCNT = 0;
}

namespace korvo::glog_detail {

namespace {

constexpr char kColorReset[] = "\033[0m";

// One-byte spin lock held for a whole line (rotations included).
class SpinGuard {
 public:
  explicit SpinGuard(uint8_t &flag) : flag_(flag) {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) {
      while (flag_.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
  }
  ~SpinGuard() { flag_.store(0, std::memory_order_release); }
  SpinGuard(const SpinGuard &) = delete;
  SpinGuard &operator=(const SpinGuard &) = delete;

 private:
  std::atomic_ref<uint8_t> flag_;
};

// Keeps stdio's own stream lock for the whole line so that lines of several
// loggers sharing a stream do not interleave.
class StreamLock {
 public:
  explicit StreamLock(FILE *f) : f_(f) { flockfile(f_); }
  ~StreamLock() { funlockfile(f_); }
  StreamLock(const StreamLock &) = delete;
  StreamLock &operator=(const StreamLock &) = delete;

 private:
  FILE *f_;
};

// Sink of the standard streams: every piece is written, counts are summed.
struct StreamSink {
  FILE *file;
  size_t count = 0;
  template <class Write>
  bool piece(size_t, Write &&write) {
    count += write(file);
    return true;
  }
};

// Process and thread ids of the calling thread. Both are system calls, which
// cost more than the rest of a header on some hosts, so each thread asks once;
// a forked child (its one thread) forgets them and asks again.
struct ThreadIds {
  int pid = 0;
  int tid = 0;
};
thread_local ThreadIds thread_ids;

void forget_ids_in_child() {
  thread_ids = ThreadIds{};
}

const ThreadIds &current_ids() {
  if (thread_ids.tid == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_ids_in_child) == 0;
    (void)registered;
    thread_ids.pid = static_cast<int>(getpid());
    thread_ids.tid = static_cast<int>(gettid());
  }
  return thread_ids;
}

}  // namespace

const std::tm &cached_local_time(time_t seconds) {
  struct Cache {
    time_t ts = 0;
    bool valid = false;
    std::tm datetime{};
  };
  thread_local Cache cache;
  if (!cache.valid || cache.ts != seconds) {
    localtime_r(&seconds, &cache.datetime);
    cache.ts = seconds;
    cache.valid = true;
  }
  return cache.datetime;
}

HeaderPrefix format_header_prefix(const timespec &now, int32_t level) {
  const std::tm &tm = cached_local_time(now.tv_sec);
  const ThreadIds &ids = current_ids();
  HeaderPrefix prefix{};
  const int n =
      snprintf(prefix.text, sizeof prefix.text, "%02d-%02d-%02d %02d:%02d:%02d.%03d %d %d %c ", tm.tm_year % 100,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now.tv_nsec / 1'000'000),
               ids.pid, ids.tid, level >= 0 && level <= 6 ? loglevel_char[level] : '?');
  prefix.length = n < 0 ? 0 : static_cast<size_t>(n);
  return prefix;
}

}  // namespace korvo::glog_detail

using namespace korvo::glog_detail;

extern "C" {

glog_config *glog_copy_default_config_stdout(glog_config *config) {
  std::memset(config, 0, sizeof *config);
  config->type = GLOG_TYPE_STDOUT;
  config->stream = stdout;
  return config;
}

glog_config *glog_copy_default_config_stderr(glog_config *config) {
  std::memset(config, 0, sizeof *config);
  config->type = GLOG_TYPE_STDERR;
  config->stream = stderr;
  return config;
}

glog_config *glog_copy_default_config_file(glog_config *config, const char *path) {
  std::memset(config, 0, sizeof *config);
  config->type = GLOG_TYPE_FILE;
  config->path = path;
  config->max_size = 16ULL * 1024 * 1024;
  config->max_rotation = 8;
  return config;
}

glog *glog_create(const glog_config *config) {
  if (config == nullptr) return nullptr;
  auto *log = static_cast<glog *>(std::calloc(1, sizeof(glog)));
  if (log == nullptr) return nullptr;
  log->config = *config;
  switch (config->type) {
    case GLOG_TYPE_STDIO:
      return log;
    case GLOG_TYPE_STDOUT:
      log->file = stdout;
      return log;
    case GLOG_TYPE_STDERR:
      log->file = stderr;
      return log;
    case GLOG_TYPE_FILE:
      // Pruning earlier files allocates: short of memory, the logger is not made.
      if (config->path != nullptr && config->max_rotation >= 2 && config->max_size != 0 &&
          korvo::guard(-1, [&] { return filelogger_open_first(log); }) == 0)
        return log;
      break;
    default:
      break;
  }
  glog_destroy(log);
  return nullptr;
}

void glog_destroy(glog *log) {
  if (log == nullptr) return;
  if (log->config.type == GLOG_TYPE_FILE && log->file != nullptr) std::fclose(log->file);
  std::free(log);
}

int64_t glog_write(glog *log, int32_t level, int32_t color, const void *data, size_t data_length, const char *format,
                   ...) {
  if (log == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  SpinGuard guard(log->lock);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t result = 0;
  if (log->config.type == GLOG_TYPE_FILE) {
    // A rotation short of memory drops the line, as a failed rotation does.
    result =
        korvo::guard(int64_t{0}, [&] { return write_file_line(log, now, level, data, data_length, format, args); });
  } else {
    FILE *stream = log->file;
    if (log->config.type == GLOG_TYPE_STDIO) stream = level >= GLOG_LEVEL_ERROR ? stderr : stdout;
    const char *tag = log->config.tag != nullptr ? log->config.tag : "";
    const HeaderPrefix prefix = format_header_prefix(now, level);
    StreamSink sink{stream};
    {
      StreamLock stream_lock(stream);
      const char *colour = color > 0 && color < 8 ? color_string[color] : "";
      const size_t colour_length = std::strlen(colour);
      sink.count += fwrite(colour, 1, colour_length, stream);
      emit_line(sink, prefix, tag, std::strlen(tag), format, args, kUnknownLength, static_cast<const uint8_t *>(data),
                data_length);
      if (colour_length != 0) sink.count += fwrite(kColorReset, 1, sizeof kColorReset - 1, stream);
      if (log->config.flush) fflush_unlocked(stream);
    }
    result = static_cast<int64_t>(sink.count);
  }
  va_end(args);
  return result;
}

void glog_set_level(glog *log, int32_t level) {
  if (log != nullptr) log->config.level = level;
}

int32_t glog_get_level(const glog *log) {
  return log != nullptr ? log->config.level : 0;
}

// Load and unload hooks of the fallback logger. The count lets several images
// that carry this code (the library and a program linking it statically)
// share one instance. Priority 101 runs them before (and after) ordinary
// static constructors (destructors), so those may still log.
__attribute__((constructor(101))) void __glog_init(void) {
  std::atomic_ref<glog *> instance(GLOG_GLOBAL_INSTANCE);
  if (instance.load() != nullptr) return;
  if (std::atomic_ref<int32_t>(GLOG_GLOBAL_INSTANCE_REFCNT).fetch_add(1) == 0) {
    glog_config config;
    instance.store(glog_create(glog_copy_default_config_stdout(&config)));
  }
}

__attribute__((destructor(101))) void __glog_fini(void) {
  if (std::atomic_ref<int32_t>(GLOG_GLOBAL_INSTANCE_REFCNT).fetch_sub(1) <= 1)
    glog_destroy(std::atomic_ref<glog *>(GLOG_GLOBAL_INSTANCE).exchange(nullptr));
}

}  // extern "C"
