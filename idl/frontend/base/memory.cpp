// Process-wide allocation hooks and logger handle of the IDL front-end.
#include "memory.h"

#include <cstdlib>

void *(*korvoidl_malloc)(size_t) = std::malloc;
void (*korvoidl_free)(void *) = std::free;
void *(*korvoidl_calloc)(size_t, size_t) = std::calloc;
void *(*korvoidl_realloc)(void *, size_t) = std::realloc;

glog *KORVOIDL_LOG = nullptr;

void korvoidl_set_mem_func(void *(*malloc_fn)(size_t), void (*free_fn)(void *), void *(*calloc_fn)(size_t, size_t),
                           void *(*realloc_fn)(void *, size_t)) {
  // A null hook would only fail later at some unrelated allocation.
  if (malloc_fn != nullptr) korvoidl_malloc = malloc_fn;
  if (free_fn != nullptr) korvoidl_free = free_fn;
  if (calloc_fn != nullptr) korvoidl_calloc = calloc_fn;
  if (realloc_fn != nullptr) korvoidl_realloc = realloc_fn;
}
