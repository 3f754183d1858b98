/* Platform layer: the thin set of arch_ functions through which the library
 * reaches the operating system (clocks, threads, processes, files, numbers). */
#ifndef KORVODDS_ARCH_H
#define KORVODDS_ARCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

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

KORVO_END_DECLS

#endif /* KORVODDS_ARCH_H */
