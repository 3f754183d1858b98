// Shared pieces of the logger: the line writer used by both the stream and the
// file outputs, the per-thread local-time cache and the file rotation.
#pragma once

#include <korvodds/glog.h>

#include <cstdarg>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace korvo::glog_detail {

// Broken-down local time of `seconds`, converted at most once per second per
// thread (the cache is thread_local, so it needs no lock).
const std::tm &cached_local_time(time_t seconds);

// The fixed part of a line header ("yy-mm-dd hh:mm:ss.mmm pid tid L "),
// formatted into a small buffer so that its length is known before writing.
struct HeaderPrefix {
  char text[96];
  size_t length;
};
HeaderPrefix format_header_prefix(const timespec &now, int32_t level);

// Writes one line as a sequence of pieces into `sink`: the header, the
// message, the newline and, for a dump, every hex byte, every character byte
// and each dump line's newline. A sink is asked for every piece with its
// length (kUnknownLength for a message nobody measured) and may refuse it
// (file full): the line then stops and false is returned. A null `format`
// writes no message.
inline constexpr size_t kUnknownLength = SIZE_MAX;

template <class Sink>
bool emit_line(Sink &sink, const HeaderPrefix &prefix, const char *tag, size_t tag_length, const char *format,
               va_list args, size_t message_length, const uint8_t *data, size_t data_length) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t header_length = prefix.length + tag_length + 1;
  if (!sink.piece(header_length, [&](FILE *f) {
        fwrite(prefix.text, 1, prefix.length, f);
        fwrite(tag, 1, tag_length, f);
        putc_unlocked(' ', f);
        return header_length;
      }))
    return false;
  if (format != nullptr && !sink.piece(message_length, [&](FILE *f) -> size_t {
        va_list copy;
        va_copy(copy, args);
        const int n = vfprintf(f, format, copy);
        va_end(copy);
        return n < 0 ? 0 : static_cast<size_t>(n);
      }))
    return false;
  auto newline = [](FILE *f) -> size_t {
    putc_unlocked('\n', f);
    return 1;
  };
  if (!sink.piece(1, newline)) return false;
  if (data == nullptr || data_length == 0) return true;
  for (size_t line = 0; line < data_length; line += 16) {
    const size_t end = data_length - line < 16 ? data_length : line + 16;
    for (size_t i = line; i < end; ++i) {
      if (!sink.piece(3, [&](FILE *f) -> size_t {
            putc_unlocked(kHex[data[i] >> 4], f);
            putc_unlocked(kHex[data[i] & 0xF], f);
            putc_unlocked(' ', f);
            return 3;
          }))
        return false;
    }
    for (size_t i = line; i < end; ++i) {
      if (!sink.piece(1, [&](FILE *f) -> size_t {
            putc_unlocked(isprint(data[i]) ? static_cast<char>(data[i]) : '.', f);
            return 1;
          }))
        return false;
    }
    if (!sink.piece(1, newline)) return false;
  }
  return true;
}

// File output (type 3): rotate when due, then write the line piece by piece,
// rotating once more when it overflows. Returns the bytes the line added to
// the file it was completed in, 0 when a rotation failed.
int64_t write_file_line(glog *log, timespec now, int32_t level, const void *data, size_t data_length,
                        const char *format, va_list args);

// Opens the first file of a type 3 logger (pruning first with a period).
// Returns 0 or -1.
int filelogger_open_first(glog *log);

// Closes the current file and opens the next index. Returns 0, or -1 when the
// new file cannot be opened (the logger is then without a file). With a
// period, `now` is replaced by the clock reading used for the new name.
int filelogger_rotate(glog *log, timespec *now);

}  // namespace korvo::glog_detail
