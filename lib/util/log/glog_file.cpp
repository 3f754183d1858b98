// Rotating file output of the logger: file names, rotation, pruning of dated
// files and the size-accounted line write.
#include "glog_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::glog_detail {

namespace {

constexpr size_t kNameLimit = 2048;

bool has_period(const glog *log) {
  return log->config.period != GLOG_PERIOD_NONE;
}

void format_file_name(const glog *log, const timespec &now, int32_t index, char (&name)[kNameLimit]) {
  const glog_config &c = log->config;
  const int pid = static_cast<int>(getpid());
  if (!has_period(log)) {
    if (c.pid_in_name)
      snprintf(name, sizeof name, "%s_%d.%d", c.path, pid, index);
    else
      snprintf(name, sizeof name, "%s.%d", c.path, index);
    return;
  }
  const std::tm &tm = cached_local_time(now.tv_sec);
  const long millis =
      (static_cast<long>(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000 + now.tv_nsec / 1'000'000;
  if (c.pid_in_name)
    snprintf(name, sizeof name, "%s_%d.%04d_%02d_%02d_%ld.%d", c.path, pid, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, millis, index);
  else
    snprintf(name, sizeof name, "%s.%04d_%02d_%02d_%ld.%d", c.path, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             millis, index);
}

// Parses a run of decimal digits at the front of `s`; false when there is none.
bool take_number(std::string_view &s, unsigned long long &value) {
  size_t i = 0;
  value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 19) value = value * 10 + (s[i++] - '0');
  if (i == 0 || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return false;
  s.remove_prefix(i);
  return true;
}

bool take_char(std::string_view &s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// An earlier dated file of this logger: "<base>[_<pid>].YYYY_MM_DD_<ms>.<index>".
// With the process id in names, files of any earlier process count as well,
// so that restarts do not leave files behind for ever.
struct DatedFile {
  std::string name;
  unsigned long long year, month, day, millis, index;
  timespec mtime;
};

bool parse_dated_name(std::string_view name, std::string_view base, bool pid_in_name, DatedFile &out) {
  if (name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  unsigned long long pid = 0;
  if (pid_in_name && !(take_char(name, '_') && take_number(name, pid))) return false;
  return take_char(name, '.') && take_number(name, out.year) && take_char(name, '_') && take_number(name, out.month) &&
         take_char(name, '_') && take_number(name, out.day) && take_char(name, '_') && take_number(name, out.millis) &&
         take_char(name, '.') && take_number(name, out.index) && name.empty();
}

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// Removes the oldest earlier dated file once at least max_rotation of them
// exist. Returns whether a file was removed.
bool prune_oldest(const glog *log) {
  const std::string_view path = log->config.path;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash + (slash == 0)));
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The listing below allocates; the handle must be closed when it throws too.
  const std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (d == nullptr) return false;
  std::vector<DatedFile> files;
  while (const dirent *entry = readdir(d.get())) {
    DatedFile f{};
    if (!parse_dated_name(entry->d_name, base, log->config.pid_in_name, f)) continue;
    f.name = dir + "/" + entry->d_name;
    struct stat st {};
    if (stat(f.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    f.mtime = st.st_mtim;
    files.push_back(std::move(f));
  }
  if (files.empty() || files.size() < log->config.max_rotation) return false;
  // Oldest first: by the date and time in the name, then by modification time.
  const auto oldest = std::min_element(files.begin(), files.end(), [](const auto &a, const auto &b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    if (a.day != b.day) return a.day < b.day;
    if (a.millis != b.millis) return a.millis < b.millis;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  return unlink(oldest->name.c_str()) == 0;
}

bool rotation_due(const glog *log, const timespec &now) {
  const glog_config &c = log->config;
  if (log->bytes_written >= c.max_size) return true;
  const time_t opened = log->open_time.tv_sec;
  if (c.period == GLOG_PERIOD_DAY && now.tv_sec / 86400 != opened / 86400) return true;
  if (c.period == GLOG_PERIOD_HOUR && now.tv_sec / 3600 != opened / 3600) return true;
  return c.max_lifespan != 0 && opened + c.max_lifespan < now.tv_sec;
}

int open_index(glog *log, int32_t index, timespec *now) {
  // One clock reading serves as the opening time and, with a period, as the
  // time in the new name.
  timespec opened{};
  clock_gettime(CLOCK_REALTIME, &opened);
  if (has_period(log) && now != nullptr) *now = opened;
  char name[kNameLimit];
  format_file_name(log, opened, index, name);
  FILE *file = std::fopen(name, "w+");
  if (file == nullptr) return -1;
  log->file = file;
  log->open_time = opened;
  log->file_index = index;
  log->bytes_written = 0;
  return 0;
}

// Sink of a file: refuses a piece that would take the file past max_size,
// unless the line started in an empty file: such a line could never fit, so it
// is written whole and the next line rotates first.
struct FileSink {
  FILE *file;
  uint64_t limit;
  uint64_t total;
  bool started_empty;
  template <class Write>
  bool piece(size_t length, Write &&write) {
    if (!started_empty && total + length > limit) return false;
    write(file);
    total += length;
    return true;
  }
};

}  // namespace

int filelogger_open_first(glog *log) {
  if (has_period(log)) {
    while (prune_oldest(log)) {
    }
  }
  return open_index(log, 0, nullptr);
}

int filelogger_rotate(glog *log, timespec *now) {
  if (log->file != nullptr) {
    std::fclose(log->file);
    log->file = nullptr;
  }
  if (has_period(log)) prune_oldest(log);
  const auto next = static_cast<int32_t>((static_cast<uint64_t>(log->file_index) + 1) % log->config.max_rotation);
  return open_index(log, next, now);
}

int64_t write_file_line(glog *log, timespec now, int32_t level, const void *data, size_t data_length,
                        const char *format, va_list args) {
  if (log->file == nullptr || rotation_due(log, now)) {
    if (filelogger_rotate(log, &now) != 0) return 0;
  }
  va_list copy;
  va_copy(copy, args);
  const int measured = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A message that cannot be formatted is left out rather than half-written.
  const char *message_format = measured < 0 ? nullptr : format;
  const size_t message_length = measured < 0 ? 0 : static_cast<size_t>(measured);
  const char *tag = log->config.tag != nullptr ? log->config.tag : "";
  const size_t tag_length = std::strlen(tag);
  for (;;) {
    const HeaderPrefix prefix = format_header_prefix(now, level);
    FileSink sink{log->file, log->config.max_size, log->bytes_written, log->bytes_written == 0};
    bool complete;
    {
      flockfile(log->file);
      complete = emit_line(sink, prefix, tag, tag_length, message_format, args, message_length,
                           static_cast<const uint8_t *>(data), data_length);
      if (complete && log->config.flush) fflush_unlocked(log->file);
      funlockfile(log->file);
    }
    if (complete) {
      const uint64_t added = sink.total - log->bytes_written;
      log->bytes_written = sink.total;
      return static_cast<int64_t>(added);
    }
    // The line overflowed: what was written stays in the old file, and the
    // line starts again in a fresh one, where it is always completed.
    if (filelogger_rotate(log, &now) != 0) return 0;
  }
}

}  // namespace korvo::glog_detail
