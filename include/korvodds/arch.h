/* Platform layer: the thin set of arch_ functions through which the library
 * reaches the operating system (clocks, threads, processes, files, numbers,
 * sockets and network interfaces). Linux only. */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Operating-system records passed through unchanged; callers include
 * <sys/resource.h> and <sys/socket.h> (with _GNU_SOURCE) for their contents. */
struct rusage;
struct mmsghdr;

/* ---- Start and stop ---------------------------------------------------- */

/* Prepare the platform layer. Returns true (nothing can fail today). */
KORVO_API bool arch_init(void);
/* Release the platform layer. Does nothing. */
KORVO_API void arch_shutdown(void);

/* ---- Time (64-bit nanosecond counts) ----------------------------------- */

/* Real-time clock in nanoseconds since the Unix epoch. */
KORVO_API uint64_t arch_time(void);
/* Monotonic clock in nanoseconds since an unspecified start. */
KORVO_API uint64_t arch_monotime(void);
/* Real-time clock in whole seconds since the Unix epoch. */
KORVO_API uint64_t arch_epoch(void);
/* Split nanoseconds into the calling thread's seconds/nanoseconds record and
 * return it; the record is overwritten by the thread's next call. */
KORVO_API struct timespec *arch_time_to_timespec(uint64_t nanoseconds);
/* Sleep once for `nanoseconds`; a signal ends the sleep early. */
KORVO_API void arch_sleep(uint64_t nanoseconds);

/* ---- Processes and threads --------------------------------------------- */

/* Number of processors online. */
KORVO_API int32_t arch_core_count(void);
/* Zero `record`, then fill it for `who` (RUSAGE_SELF or RUSAGE_THREAD).
 * Returns 0, -1 for a null record, or -1 with errno from the system call. */
KORVO_API int32_t arch_getrusage(int32_t who, struct rusage *record);
/* Set the process priority, keeping its policy, to step 0 (policy minimum)
 * ... 2 (middle) ... 4 (maximum). Errors are ignored. */
KORVO_API void arch_process_set_scheduler(int32_t step);
/* Name the calling thread (printf-style, cut to 15 characters). Errors are
 * ignored. */
KORVO_API void arch_thread_set_name(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Pin the calling thread to processor `cpu`.
 * Returns 0, -1 when cpu is negative or not below arch_core_count(), or the
 * error number of the system call. */
KORVO_API int32_t arch_thread_set_affinity(int32_t cpu);

/* A thread with a cooperative stop flag. The record owns nothing it points
 * to. `running` is set by arch_thread_start, cleared by arch_thread_stop and
 * by the thread when its body returns; read it with arch_thread_is_running. */
typedef struct arch_thread {
  pthread_t thread;       /* set when the thread starts; 0 before */
  uint8_t running;        /* 1 while the body should keep running */
  void *(*fn)(void *arg); /* the body; its result is ignored */
  void *arg;              /* handed to fn */
} arch_thread;

/* A new, not yet started thread record, or null when memory is short. */
KORVO_API arch_thread *arch_thread_create(void *(*fn)(void *), void *arg);
/* Set running and start the thread. Returns 0 or the thread-creation error
 * (running is then cleared again, and a join returns at once). */
KORVO_API int32_t arch_thread_start(arch_thread *thread);
/* The running flag; false for null. */
KORVO_API bool arch_thread_is_running(const arch_thread *thread);
/* Ask the body to return by clearing running. Returns true, false for null. */
KORVO_API bool arch_thread_stop(arch_thread *thread);
/* Wait until the thread has ended; nothing for null or a thread that never
 * started. */
KORVO_API void arch_thread_join(arch_thread *thread);
/* Free the record (null accepted); neither stops nor joins. */
KORVO_API void arch_thread_destroy(arch_thread *thread);

/* ---- Files -------------------------------------------------------------- */

/* True when the file can be opened for reading. */
KORVO_API bool arch_fexists(const char *path);
/* Canonical absolute path of `path` in `buffer` (at least PATH_MAX bytes),
 * or in new memory for a null buffer. Returns it, or null on error. */
KORVO_API char *arch_realpath(const char *path, char *buffer);
/* Returns 0 when `text` matches the shell wildcard `pattern` (no flags: "*"
 * and "?" also match "/" and a leading "."), non-zero otherwise. */
KORVO_API int32_t arch_fnmatch(const char *pattern, const char *text);

/* ---- Memory and strings ------------------------------------------------- */

KORVO_API void *arch_malloc(size_t size);
KORVO_API void arch_free(void *pointer);
KORVO_API void *arch_memcpy(void *destination, const void *source, size_t length);
/* Copies in new memory (free with arch_free), or null when memory is short. */
KORVO_API char *arch_strdup(const char *text);
KORVO_API char *arch_strndup(const char *text, size_t n);
KORVO_API void *arch_memdup(const void *block, size_t size);
/* Next token of *cursor up to one of `delimiters` (replaced by a
 * terminator); *cursor moves past it, or becomes null at the end of the
 * text. Returns null when *cursor is null. */
KORVO_API char *arch_strsep(char **cursor, const char *delimiters);
/* Write 2n lower-case hex digits and a terminator into `out` (2n + 1 bytes).
 * Returns out. */
KORVO_API char *arch_hexstring(const void *bytes, size_t n, char *out);

/* ---- Numbers (own parsers, independent of the C library's locale) ------ */

/* Signed 64-bit integer in `base` (0 or 2..36). Overflow gives the limit
 * with errno ERANGE; no digit or a bad base gives 0 with errno EINVAL and
 * *end at the text's start. `end` may be null. */
KORVO_API int64_t arch_strtoll(const char *text, char **end, int32_t base);
KORVO_API int64_t arch_strtol(const char *text, char **end, int32_t base);
/* Unsigned 64-bit integer; a leading "-" negates (wraps) the value. Overflow
 * gives 2^64-1 with ERANGE; errors as arch_strtoll. */
KORVO_API uint64_t arch_strtoull(const char *text, char **end, int32_t base);
KORVO_API uint64_t arch_strtoul(const char *text, char **end, int32_t base);
/* Decimal floating-point number "[sign]digits[.digits][e[sign]digits]".
 * No digit: 0 with errno ERANGE and *end untouched. A decimal exponent out
 * of range: signed infinity or zero with ERANGE and *end untouched. */
KORVO_API long double arch_strtold(const char *text, char **end);
KORVO_API double arch_strtod(const char *text, char **end);
KORVO_API float arch_strtof(const char *text, char **end);

/* ---- Sockets ------------------------------------------------------------ */

/* True when `descriptor` is 0 or greater. */
KORVO_API bool arch_socket_is_valid(int32_t descriptor);
/* Returns the close call's result. */
KORVO_API int32_t arch_socket_close(int32_t descriptor);
/* Add non-blocking mode. Returns true when the flags could be read and set. */
KORVO_API bool arch_net_set_nonblock(int32_t descriptor);
/* The system's multiple-message receive, passed through. */
KORVO_API int32_t arch_recvmmsg(int32_t descriptor, struct mmsghdr *messages, uint32_t count, int32_t flags,
                                struct timespec *timeout);
/* IPv4 address (network byte order) to dotted text in `buffer`.
 * Returns true on success, false when the buffer is null or too small. */
KORVO_API bool arch_iptostr(uint32_t address, char *buffer, size_t size);
/* Dotted IPv4 text to an address in network byte order.
 * Returns true when the text is a valid dotted address. */
KORVO_API bool arch_strtoip(const char *text, uint32_t *address);

/* ---- Network interfaces ------------------------------------------------- */

/* One interface address (an interface with an IPv4 and an IPv6 address
 * gives two records). Only interfaces with index 0..31 are listed. */
typedef struct arch_nicinfo {
  uint8_t loopback;  /* a loopback interface */
  uint8_t up;        /* administratively up */
  uint8_t multicast; /* multicast-capable (always set for loopback) */
  uint8_t present;   /* 1 in every record the enumeration wrote */
  char name[256];    /* address label (IPv4), else the interface name */
  char address[46];  /* dotted IPv4 or IPv6 text */
  char netmask[16];  /* dotted IPv4 mask from the prefix (IPv4 only) */
  char mac[18];      /* "AA:BB:CC:DD:EE:FF", empty when none */
  int32_t mtu;
  int64_t speed;   /* bit/s, 0 when unknown */
  uint8_t ifindex; /* 0..31 */
  uint8_t family;  /* 4 or 6 */
  uint8_t prefix_length;
} arch_nicinfo;

/* With null `records` and `maximum` 0: count the addresses. With null
 * records and a non-zero maximum: 0. Otherwise fill at most `maximum` of the
 * caller's zeroed records (all IPv4 addresses, then all IPv6 ones, in the
 * kernel's order). Returns the number counted or filled; 0 also on failure. */
KORVO_API int32_t arch_nicinfo_enumerate(arch_nicinfo *records, int32_t maximum);
/* Copy into `out` the first record whose name, address or mac equals `key`,
 * or, for a null key, the first up, multicast-capable, non-loopback record.
 * Returns true when one was found; false also on failure. */
KORVO_API bool arch_nicinfo_get(const char *key, arch_nicinfo *out);
/* Ask the HTTP server `server` (host name or dotted IPv4) on port 80 for this
 * host's public IPv4 address, and write it as dotted text into `out` (40
 * bytes). Connecting and receiving are limited to a few seconds each.
 * Returns out, or null on any failure. */
KORVO_API char *arch_get_public_ip(const char *server, char *out);

KORVO_END_DECLS
