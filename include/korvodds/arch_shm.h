/* Platform layer: named shared-memory segments (a huge-page file first, POSIX
 * shared memory otherwise) and the process-shared locks placed inside them. */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Longest segment name, without its terminating zero: the name field holds 64
 * characters including it. */
#define ARCH_SHM_NAME_MAX 63

/* One process's handle on a segment. The caller fills `name` and `size`; open
 * (creator) or connect (user) completes the rest; close or disconnect clears
 * the whole record. The handle is private to its process and takes no lock.
 * The field order is fixed. */
typedef struct arch_shm {
  /* "/" followed by 1 to 62 characters other than "/", zero-terminated; not
   * "/." or "/..". The huge-page file is "/dev/hugepages" followed by the name,
   * the POSIX object is the name itself. */
  char name[64];
  uint64_t size;  /* bytes to map; the creator sizes the segment to it */
  bool huge_page; /* set when the segment is a huge-page file */
  int64_t fd;     /* the open descriptor; -1 or 0 when none */
  void *addr;     /* where the segment is mapped; null when not mapped */
} arch_shm;

/* A recursive, process-shared mutex placed inside a segment (40 bytes). Its
 * whole state is one word (free, or the owner's thread id with a waiters bit)
 * and the owner's lock count: nothing in it is a pointer a peer could bend.
 * A process that dies holding it does not block the others: the next locker
 * finds the owner gone and takes the mutex over. Sharers see one another's
 * thread ids (one pid namespace). */
typedef struct arch_shm_mutex {
  uint32_t state;       /* 0 free; else the owner's thread id, top bit: waiters */
  uint32_t depth;       /* times the owner holds it */
  uint64_t reserved[4]; /* zero */
} arch_shm_mutex;

/* A process-shared condition variable: a wake-up counter, then its wake-all
 * flag (56 bytes). */
typedef struct arch_shm_cond {
  uint32_t sequence;    /* counts notifications */
  uint32_t spare;       /* zero */
  uint64_t reserved[5]; /* zero */
  uint8_t notify_all;   /* 1: a notification wakes every waiter, 0: one */
} arch_shm_cond;

/* ---- Segments ---------------------------------------------------------- */

/* Creator side: create the segment `shm->name` (replacing a stale one of this
 * user's, whose creator is gone), size it to `shm->size` and map it
 * read-write. A segment of a live creator is never resized or replaced; the
 * creator holds an exclusive flock on its descriptor until it closes. The
 * huge-page file is tried first; when it cannot be created, sized or mapped it
 * is removed again and POSIX shared memory is used. New segments are readable
 * and writable by their owner only.
 * Returns true when mapped (`addr`, `fd` and `huge_page` set); false for a null
 * handle, a size of 0 or above the largest file size, a malformed name, a
 * segment of another user or of a live creator, or a system failure; the
 * handle is then cleared and nothing this call created is left behind. */
KORVO_API bool arch_shm_open(arch_shm *shm);

/* User side: map the existing segment `shm->name`, whose size must be at
 * least `shm->size`; nothing is created or resized. A huge-page file, when
 * present, is the segment (no fallback when it cannot be mapped).
 * Returns true when mapped; false for a null handle, a size of 0, a malformed
 * name, no such segment, one smaller than `size`, one owned by another user
 * (whatever its mode), or a system failure; the handle is then cleared. */
KORVO_API bool arch_shm_connect(arch_shm *shm);

/* Whether a segment `name` exists, is not empty, is owned by the caller's user
 * and the caller may read and write it (the huge-page file first, then the
 * POSIX object). False for null or a malformed name. */
KORVO_API bool arch_shm_is_connectable(const char *name);

/* Creator side: unmap, close the descriptor once, remove the segment (the
 * huge-page file or the POSIX object, by `huge_page`) and clear the handle.
 * Null, or a handle already cleared, does nothing. */
KORVO_API void arch_shm_close(arch_shm *shm);

/* User side: unmap, close the descriptor once and clear the handle; the
 * segment stays. Null, or a handle already cleared, does nothing. */
KORVO_API void arch_shm_disconnect(arch_shm *shm);

/* ---- Mutexes inside a segment ------------------------------------------ */
/* `name` labels the object only; it must be non-null. `place` points into a
 * mapped segment and must be aligned for the object. */

/* Creator side: initialise a recursive, process-shared mutex at
 * `place`. Returns `place`, or null when an argument is null, `place` is
 * misaligned or initialisation fails. */
KORVO_API arch_shm_mutex *arch_shm_mutex_open(const char *name, void *place);
/* User side: the mutex the creator placed at `place`; nothing is initialised.
 * Returns `place`, or null when an argument is null or `place` is misaligned. */
KORVO_API arch_shm_mutex *arch_shm_mutex_connect(const char *name, void *place);
/* Creator side: the mutex needs no release. Returns 0, or -1 for null. */
KORVO_API int32_t arch_shm_mutex_close(arch_shm_mutex *mutex);
/* User side: nothing to release. */
KORVO_API void arch_shm_mutex_disconnect(void);
/* Lock, waiting as long as needed. When the previous owner died holding the
 * mutex (or its word names no live thread) the caller takes it over.
 * Returns 0 when locked (also after such a recovery), -1 for null, or EAGAIN
 * when the owner's count would overflow. */
KORVO_API int32_t arch_shm_mutex_lock(arch_shm_mutex *mutex);
/* Lock without waiting; recovers a dead owner's mutex as arch_shm_mutex_lock.
 * Returns 0 when locked (again, when the caller holds it already), -1 for
 * null, EBUSY when another live thread holds it, or EAGAIN as above. */
KORVO_API int32_t arch_shm_mutex_trylock(arch_shm_mutex *mutex);
/* Lock, waiting at most `timeout` nanoseconds on the monotonic clock;
 * recovers a dead owner's mutex as arch_shm_mutex_lock. For a mutex whose
 * bytes another process may have scribbled on (a live thread that will never
 * unlock it): the wait ends whatever the mutex holds.
 * Returns 0 when locked, -1 for null, ETIMEDOUT when the time ran out, or
 * EAGAIN as above. */
KORVO_API int32_t arch_shm_mutex_timedlock(arch_shm_mutex *mutex, uint64_t timeout);
/* Unlock once. Returns 0, -1 for null, or EPERM when the caller does not
 * hold it. */
KORVO_API int32_t arch_shm_mutex_unlock(arch_shm_mutex *mutex);

/* ---- Condition variables inside a segment ------------------------------ */

/* Creator side: initialise a process-shared condition at `place` and store
 * `notify_all`. Returns `place`, or null when an argument
 * is null, `place` is misaligned or initialisation fails. */
KORVO_API arch_shm_cond *arch_shm_cond_open(const char *name, void *place, bool notify_all);
/* User side: the condition the creator placed at `place`. Returns `place`, or
 * null when an argument is null or `place` is misaligned. */
KORVO_API arch_shm_cond *arch_shm_cond_connect(const char *name, void *place);
/* Creator side, before the segment is closed: wake every waiter. The object
 * needs no further release (a waiter whose process died holds nothing).
 * Returns 0, or -1 for null. */
KORVO_API int32_t arch_shm_cond_close(arch_shm_cond *cond);
/* User side: nothing to release. */
KORVO_API void arch_shm_cond_disconnect(void);
/* Wake every waiter when `notify_all` is set, else one. Null does nothing. */
KORVO_API void arch_shm_cond_notify(arch_shm_cond *cond);
/* With `mutex` held by the caller, wait once until notified, woken spuriously
 * or `timeout` nanoseconds have passed on the monotonic clock (a timeout of 0
 * returns at once; a huge one waits as long as the system can count).
 * The caller holds `mutex` again on return, as often as before; when another
 * owner died holding it in the meantime, it has been taken over. Null
 * arguments, or a mutex the caller does not hold, do nothing. */
KORVO_API void arch_shm_cond_wait(arch_shm_cond *cond, arch_shm_mutex *mutex, uint64_t timeout);

KORVO_END_DECLS
