// Recycled memory blocks for the runtime's hot paths: Data records, payload
// streams and small reference heads come from here, so that a steady stream of
// writes, sends and parsed datagrams allocates nothing once warm.
//
// Blocks fall into size classes (four per power of two, 64 B to 128 KiB, a
// 16-byte header in front of each naming its class, so a free needs no size).
// Ownership and threading: each thread keeps a small cache of free blocks per
// class and touches it without a lock; a full cache hands half of its blocks
// to the class's process-wide depot as one batch, an empty one takes a whole
// batch from it (one mutex per class guards the depot and its count; batches
// move without walking their blocks). Both are bounded: a block
// that finds the depot full goes back to the C allocator, and a request larger
// than the largest class is a plain allocation with the same header, and
// once freed it is kept a while in a small stash for the next request of
// about its size (large samples come one after another). A thread
// that exits hands its cache to the depots. Blocks move between threads only
// through a depot, under its mutex. A fork holds every depot's mutex, so the
// child starts with them free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo::rt {

// A block of at least `size` bytes, 16-byte aligned, uninitialised (alloc) or
// zeroed (calloc); null when memory is short or the size cannot be allocated.
void *block_alloc(size_t size);
void *block_calloc(size_t size);
// Give back a block of block_alloc or block_calloc; null is ignored. Memory
// that is not such a block ends the process with a message.
void block_free(void *block);

// What the pool holds for one size class (for tests and diagnostics): the
// class's block size, the blocks in the depot and the most it keeps, and the
// blocks in the calling thread's cache. Classes are numbered from 0 to
// block_class_count() - 1.
struct BlockClassStats {
  size_t block_size;
  size_t depot_blocks;
  size_t depot_bound;
  size_t cached_blocks;
};
size_t block_class_count();
BlockClassStats block_class_stats(size_t cls);
// The class a request of `size` bytes is served from, or block_class_count()
// when it is larger than every class.
size_t block_class_of(size_t size);

}  // namespace korvo::rt
