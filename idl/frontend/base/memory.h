/* Process-wide settings of the IDL front-end: the four allocation hooks every
 * front-end allocation goes through, and the logger handle it writes to. */
#pragma once

#include <stddef.h>
#include <korvodds/export.h>
#include <korvodds/glog.h>

KORVO_BEGIN_DECLS

/* Allocation hooks, initially the C library's malloc, free, calloc and
 * realloc. Memory from one hook is released through the matching hook of the
 * same set. The generated grammars take their arrays from korvoidl_calloc and
 * the PEG runtime frees them through its own hooks, so whoever replaces these
 * must give the runtime the same heap (waxeye_set_mem_func). */
extern void *(*korvoidl_malloc)(size_t size);
extern void (*korvoidl_free)(void *ptr);
extern void *(*korvoidl_calloc)(size_t count, size_t size);
extern void *(*korvoidl_realloc)(void *ptr, size_t size);

/* Replaces the four hooks at once (in this order: malloc, free, calloc,
 * realloc); a null argument keeps that hook. Set them before the first front-end call and do not change them
 * while anything allocated through the old ones is alive. */
KORVO_API void korvoidl_set_mem_func(void *(*malloc_fn)(size_t), void (*free_fn)(void *),
                                     void *(*calloc_fn)(size_t, size_t), void *(*realloc_fn)(void *, size_t));

/* The front-end's logger; null means "use GLOG_GLOBAL_INSTANCE". */
extern glog *KORVOIDL_LOG;

/* The logger front-end lines go to right now (may be null very early or very
 * late in the process' life; GLOG_WRITE then writes nothing). */
static inline glog *korvoidl_logger(void) {
  return KORVOIDL_LOG != NULL ? KORVOIDL_LOG : GLOG_GLOBAL_INSTANCE;
}

/* Write one front-end log line at `lvl` when the logger admits it. */
#define KORVOIDL_WRITE(lvl, ...) GLOG_WRITE(korvoidl_logger(), (lvl), __VA_ARGS__)

KORVO_END_DECLS
