// The stash of freed large blocks; see large_block_cache.h.

#include "large_block_cache.h"

namespace korvo::pn {

// Serves requests by best fit from a fixed array and stores blocks in the first free entry,
// changing the count and byte total together with the entries under the lock. A block belongs to
// the caller once take() returns it, and to the stash once keep() returns true.
void *LargeBlockCache::take(size_t size, size_t *got) {
  if (size < min_block_) return nullptr;
  std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return nullptr;
  Entry *best = nullptr;
  for (Entry &e : entries_) {
    if (e.block == nullptr || e.size < size || e.size / 2 > size) continue;
    if (best == nullptr || e.size < best->size) best = &e;
  }
  if (best == nullptr) return nullptr;
  void *block = best->block;
  *got = best->size;
  bytes_ -= best->size;
  --count_;
  *best = Entry{};
  return block;
}

bool LargeBlockCache::keep(void *block, size_t size) {
  if (block == nullptr || size < min_block_) return false;
  std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
  // Written as a subtraction because bytes_ never exceeds kMaxBytes, while bytes_ + size could
  // overflow.
  if (!guard.owns_lock() || count_ == max_blocks_ || size > kMaxBytes - bytes_) return false;
  for (Entry &e : entries_) {
    if (e.block != nullptr) continue;
    e = Entry{block, size};
    bytes_ += size;
    ++count_;
    return true;
  }
  return false;
}

}  // namespace korvo::pn
