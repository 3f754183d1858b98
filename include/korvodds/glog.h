/* Line logger: one header-prefixed line per call, with an optional hex dump,
 * to standard output, standard error, both split by level, or rotating files. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Severity of a line. The logger itself does not filter: callers compare the
 * logger's `level` with the line's level first (see GLOG_WRITE). */
typedef enum glog_level {
  GLOG_LEVEL_VERBOSE = 0, /* "V" */
  GLOG_LEVEL_DEBUG = 1,   /* "D" */
  GLOG_LEVEL_INFO = 2,    /* "I" */
  GLOG_LEVEL_WARN = 3,    /* "W" */
  GLOG_LEVEL_ERROR = 4,   /* "E" */
  GLOG_LEVEL_SEVERE = 5,  /* "S" */
  GLOG_LEVEL_FATAL = 6    /* "F" */
} glog_level;

/* Output kinds of glog_config.type. */
enum {
  GLOG_TYPE_STDIO = 0,  /* levels 0..3 to standard output, 4..6 to standard error */
  GLOG_TYPE_STDOUT = 1, /* everything to standard output */
  GLOG_TYPE_STDERR = 2, /* everything to standard error */
  GLOG_TYPE_FILE = 3    /* rotating files */
};

/* File periods of glog_config.period. */
enum {
  GLOG_PERIOD_NONE = 0,
  GLOG_PERIOD_DAY = 1, /* a new file at every UTC day boundary */
  GLOG_PERIOD_HOUR = 2 /* a new file at every UTC hour boundary */
};

/* Colours of glog_write (indexes into color_string). */
enum {
  GLOG_COLOR_NONE = 0,
  GLOG_COLOR_RED = 1,
  GLOG_COLOR_GREEN = 2,
  GLOG_COLOR_YELLOW = 3,
  GLOG_COLOR_BLUE = 4,
  GLOG_COLOR_MAGENTA = 5,
  GLOG_COLOR_CYAN = 6,
  GLOG_COLOR_WHITE = 7
};

/* Level letters indexed by glog_level: "VDIWESF". */
KORVO_API extern const char loglevel_char[8];
/* ANSI foreground sequences indexed by colour; index 0 is the empty text. */
KORVO_API extern const char *const color_string[8];

/* Settings of a logger. glog_create copies the record; the texts it points to
 * must outlive the logger. The layout is fixed (88 bytes on LP64): the record
 * is also handed as-is to external plug-ins as their logging settings. */
typedef struct glog_config {
  int32_t type;         /* GLOG_TYPE_* */
  int32_t level;        /* threshold callers compare against */
  const char *tag;      /* printed in every header; null prints as "" */
  uint8_t reserved[16]; /* zero; never read by the logger */
  bool flush;           /* flush the stream after every line */
  union {
    const char *path; /* type 3: base path of the log files */
    FILE *stream;     /* types 1/2 from the default-config helpers: the stream */
  };
  bool pid_in_name;      /* type 3: "_<pid>" after the base path in file names */
  uint64_t max_size;     /* type 3: size limit of one file in bytes */
  int32_t max_lifespan;  /* type 3: seconds one file stays in use; 0 = no limit */
  uint64_t max_rotation; /* type 3: number of file indexes (0..max_rotation-1) */
  int32_t period;        /* type 3: GLOG_PERIOD_* */
} glog_config;

/* A logger. Fields after `config` belong to the logger; callers may read
 * `config.level` (or use glog_get_level) without a lock. */
typedef struct glog {
  glog_config config;
  FILE *file;                /* current stream; type 3: current file or null */
  struct timespec open_time; /* real-time clock when the current file was opened */
  int32_t file_index;        /* index of the current file */
  uint64_t bytes_written;    /* bytes counted into the current file */
  uint8_t lock;              /* spin lock: 0 free, 1 held */
} glog;

/* Fill `config` for standard output (type 1), level verbose, no tag, no flush.
 * Returns config. */
KORVO_API glog_config *glog_copy_default_config_stdout(glog_config *config);
/* Same for standard error (type 2). Returns config. */
KORVO_API glog_config *glog_copy_default_config_stderr(glog_config *config);
/* Fill `config` for rotating files at `path`: 16 MiB per file, 8 indexes,
 * level verbose, no period, no lifespan limit. Returns config. */
KORVO_API glog_config *glog_copy_default_config_file(glog_config *config, const char *path);

/* Create a logger from a copy of `config`.
 * Returns the logger, or null when memory is short, the type is unknown, a
 * type 3 record lacks `path`, has `max_rotation` below 2 or `max_size` 0, or
 * the first file cannot be opened. */
KORVO_API glog *glog_create(const glog_config *config);
/* Close the current file (type 3; standard streams stay open) and free the
 * logger. Null is accepted. No other thread may be writing to it. */
KORVO_API void glog_destroy(glog *log);

/* Write one line: header, formatted message, newline and, when both `data`
 * and `data_length` are non-zero, a hex dump of the block. `level` is 0..6,
 * `color` 0..7 (ignored for files).
 * Returns the number of characters written (colour sequences included), or
 * 0 when `log` or `format` is null or a file rotation failed (line dropped). */
KORVO_API int64_t glog_write(glog *log, int32_t level, int32_t color, const void *data, size_t data_length,
                             const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

/* Set and read the threshold (no lock). */
KORVO_API void glog_set_level(glog *log, int32_t level);
KORVO_API int32_t glog_get_level(const glog *log);

/* The process-wide fallback logger (standard output, level verbose), created
 * when the library or program is loaded and destroyed when it is unloaded.
 * May be null very early or very late in the process' life. */
KORVO_API extern glog *GLOG_GLOBAL_INSTANCE;
/* Number of load hooks that share GLOG_GLOBAL_INSTANCE. */
KORVO_API extern int32_t GLOG_GLOBAL_INSTANCE_REFCNT;

/* Write a plain line when `log` is non-null and admits `lvl`. */
#define GLOG_WRITE(log, lvl, ...)                                         \
  do {                                                                    \
    glog *glog_w_ = (log);                                                \
    if (glog_w_ != NULL && glog_w_->config.level <= (int32_t)(lvl))       \
      (void)glog_write(glog_w_, (int32_t)(lvl), 0, NULL, 0, __VA_ARGS__); \
  } while (0)

KORVO_END_DECLS
