// A small process-wide stash of freed large memory blocks, so that a stream
// of large samples reuses the same few blocks instead of asking the
// allocator for fresh ones each time. The C allocator serves blocks of
// 128 KiB and more with their own mappings (or trims them off its heap) and
// returns them to the system when freed: every such block is faulted in
// page by page again on its next use, which at 1 MiB per sample cost a
// receiver about as much time as the bytes themselves. A kept block stays
// mapped and faulted in.
//
// The stash does not allocate: its owner allocates and frees the blocks
// (each owner with its own allocator, one stash per owner) and offers a
// block to the stash instead of freeing it. Bounded in blocks and bytes;
// a block that does not fit is the owner's to free. Thread-safe: one mutex,
// only ever tried: a caller that finds it held goes to its allocator as if
// the stash were empty or full, so nobody waits for it, and a child forked
// while another thread held it just does without the stash.
#pragma once

#include <cstddef>
#include <mutex>

namespace korvo::pn {

class LargeBlockCache {
 public:
  // By default blocks smaller than this are not kept: the allocator reuses
  // them well, unless they come and go a window at a time (see below).
  static constexpr size_t kMinBlock = size_t(128) << 10;
  static constexpr size_t kMaxBlocks = 8;
  static constexpr size_t kMaxBytes = size_t(16) << 20;
  // The most blocks a stash can be set up to keep.
  static constexpr size_t kCapacity = 32;

  constexpr LargeBlockCache() = default;
  // A stash that keeps blocks from `min_block` bytes on, at most
  // `max_blocks` (up to kCapacity) of them. A stream of medium samples frees
  // a window of blocks at once, which the allocator trims off its heap
  // together and faults in again one by one.
  constexpr LargeBlockCache(size_t min_block, size_t max_blocks)
      : min_block_(min_block), max_blocks_(max_blocks < kCapacity ? max_blocks : kCapacity) {}
  LargeBlockCache(const LargeBlockCache &) = delete;
  LargeBlockCache &operator=(const LargeBlockCache &) = delete;

  // A kept block of at least `size` bytes and at most twice that, the
  // smallest such; its size in *got. Null when none fits (or size is below
  // the stash's least block).
  void *take(size_t size, size_t *got);
  // Whether a block of `size` bytes is of a size the stash keeps at all
  // (it may still be full).
  bool fits(size_t size) const { return size >= min_block_ && size <= kMaxBytes; }
  // Keep `block` of `size` bytes for a later take; false when it is too
  // small or the stash is full (the caller frees it).
  bool keep(void *block, size_t size);

 private:
  struct Entry {
    void *block = nullptr;
    size_t size = 0;
  };
  size_t min_block_ = kMinBlock;
  size_t max_blocks_ = kMaxBlocks;
  std::mutex lock_;
  Entry entries_[kCapacity] = {};  // guarded by lock_; block null: free entry
  size_t count_ = 0;               // guarded by lock_
  size_t bytes_ = 0;               // guarded by lock_
};

}  // namespace korvo::pn
