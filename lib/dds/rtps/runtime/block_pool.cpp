// Size-class block pool: per-thread caches over bounded process-wide depots.
// See block_pool.h for who owns what and which lock guards which list.

#include "block_pool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>

#include "large_block_cache.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KORVO_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KORVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KORVO_POISON(p, n) ((void)(p), (void)(n))
#define KORVO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace korvo::rt {
namespace {

// In front of every block; `next` links a free block into a cache or depot,
// `bytes` is the whole size (header included) of a block above the classes.
struct alignas(16) BlockHeader {
  union {
    BlockHeader *next;
    size_t bytes;
  };
  uint32_t cls;    // size class, or kUnpooled
  uint32_t magic;  // kMagic: block_free refuses memory that is not a block
};
static_assert(sizeof(BlockHeader) == 16);

// Four classes per power of two (n, 1.25n, 1.5n, 1.75n), header included,
// from 64 B up to 128 KiB: at most a quarter of a block is slack.
constexpr size_t kMinShift = 6;
constexpr size_t kMaxShift = 17;
constexpr size_t kClasses = 4 * (kMaxShift - kMinShift) + 1;
constexpr uint32_t kUnpooled = UINT32_MAX;
constexpr uint32_t kMagic = 0x6b62706cu;

constexpr size_t class_size(size_t cls) {
  const size_t base = size_t(1) << (kMinShift + cls / 4);
  return base + (cls % 4) * (base / 4);
}
constexpr size_t kMaxBlock = class_size(kClasses - 1);
static_assert(kMaxBlock == size_t(1) << kMaxShift);

// Blocks a thread keeps per class, and the depot's bound: about 512 KiB per
// thread and 8 MiB per class, but never fewer than kDepotLeast blocks. The
// depot holds what a writer's window of large samples frees at once when its
// readers catch up (the serialized copy and the reader's decoded sample of
// each): a smaller depot handed such bursts back to the C allocator, which
// returned the pages to the system and faulted them in again for the next
// window. A writer lets 512 samples of any size run ahead of readers in its
// own process; with 8 MiB (102 blocks of 64 KiB samples) nearly a quarter of
// such a stream's writes took their serialized block from the C allocator. The
// depot only ever keeps blocks the process once had in use at the same time.
constexpr size_t kDepotLeast = 512;
constexpr uint32_t cache_limit(size_t cls) {
  const size_t n = (size_t(512) << 10) / class_size(cls);
  return n < 8 ? 8 : n > 128 ? 128 : static_cast<uint32_t>(n);
}
constexpr size_t depot_limit(size_t cls) {
  const size_t n = (size_t(8) << 20) / class_size(cls);
  return n < kDepotLeast ? kDepotLeast : n;
}

// Bytes of the next free block pulled into the cache ahead of its take.
constexpr size_t kLine = 64;
constexpr size_t kPrefetchBytes = 4 * kLine;

struct FreeList {
  BlockHeader *head = nullptr;
  size_t count = 0;

  void push(BlockHeader *h) {
    h->next = head;
    head = h;
    ++count;
  }
  BlockHeader *pop() {
    BlockHeader *h = head;
    if (h != nullptr) {
      head = h->next;
      --count;
    }
    return h;
  }
};

// The depot keeps whole batches (the lists the threads hand in), stacked
// through a link in the first block of each: a thread takes or gives a batch
// in a few pointer moves under the mutex, never walking the blocks, whose
// memory was last written by another thread and would miss the cache on
// every step.
struct BatchLink {
  BlockHeader *next;  // first block of the batch below
  size_t count;       // blocks of this batch
};

BatchLink *link_of(BlockHeader *h) {
  return reinterpret_cast<BatchLink *>(h + 1);
}

struct Depot {
  std::mutex lock;
  BlockHeader *top = nullptr;  // first block of the latest batch; guarded by lock
  size_t count = 0;            // blocks in all batches; guarded by lock

  // False when the batch would pass the bound (the caller keeps it).
  bool push(size_t cls, FreeList &batch) {
    if (batch.count == 0) return true;
    if (count + batch.count > depot_limit(cls)) return false;
    KORVO_UNPOISON(link_of(batch.head), sizeof(BatchLink));
    *link_of(batch.head) = BatchLink{top, batch.count};
    top = batch.head;
    count += batch.count;
    batch = FreeList{};
    return true;
  }
  FreeList pop() {
    FreeList batch;
    if (top == nullptr) return batch;
    const BatchLink link = *link_of(top);
    KORVO_POISON(link_of(top), sizeof(BatchLink));
    batch.head = top;
    batch.count = link.count;
    top = link.next;
    count -= link.count;
    return batch;
  }
};

// Constant-initialised and trivially destroyed: blocks freed while the
// process tears down its statics still find their depot.
constinit Depot g_depots[kClasses];

// A fork while another thread holds a depot's mutex would leave it locked
// for good in the child (the tests fork, and so may applications): every
// depot is held across the fork and let go on both sides, as the C
// allocator does with its arenas.
void lock_depots() {
  for (Depot &depot : g_depots) depot.lock.lock();
}
void unlock_depots() {
  for (size_t cls = kClasses; cls-- > 0;) g_depots[cls].lock.unlock();
}
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(lock_depots, unlock_depots, unlock_depots);

// The pool's own memory comes from operator new, like every other
// allocation of the library, so that whatever replaces or watches it (an
// application's allocator, a test that makes allocations fail) sees the pool
// too. Null when there is none.
void *system_alloc(size_t size) {
  return ::operator new(size, std::nothrow);
}
void system_free(void *memory) {
  ::operator delete(memory);
}

void release_to_system(FreeList &list) {
  while (BlockHeader *h = list.pop()) system_free(h);
}

// Hand `list` to the class's depot as one batch; when the depot is full it
// goes to the system.
void spill(size_t cls, FreeList &list) {
  if (list.count == 0) return;
  {
    Depot &depot = g_depots[cls];
    std::lock_guard<std::mutex> guard(depot.lock);
    if (depot.push(cls, list)) return;
  }
  release_to_system(list);
}

// Take the latest batch from the class's depot (empty when it has none).
FreeList refill(size_t cls) {
  Depot &depot = g_depots[cls];
  std::lock_guard<std::mutex> guard(depot.lock);
  return depot.pop();
}

// Set once the thread's cache is gone; later frees on that thread (from other
// thread-local destructors) go to the depots directly.
thread_local constinit bool tl_cache_gone = false;

class ThreadCache;
// The thread's cache once made, null before and after: every take and put
// reads this one trivial word, where the cache itself (constructed at its
// first use) would be reached through its initialisation guard, and the
// flag above besides.
thread_local constinit ThreadCache *tl_cache_fast = nullptr;

// Per class two lists of at most half the cache's bound each: `loaded`
// serves takes and puts; when it runs dry `spare` takes its place (or a
// batch comes from the depot), and when it overflows it becomes the spare
// and a full spare goes to the depot as it stands. Every move is a few
// pointer assignments; a thread that both allocates and frees does not
// bounce blocks through the depot at the edge of a list.
class ThreadCache {
 public:
  ThreadCache() = default;
  ThreadCache(const ThreadCache &) = delete;
  ThreadCache &operator=(const ThreadCache &) = delete;
  ~ThreadCache() {
    tl_cache_fast = nullptr;
    tl_cache_gone = true;
    for (size_t cls = 0; cls < kClasses; ++cls) {
      spill(cls, bins_[cls].loaded);
      spill(cls, bins_[cls].spare);
    }
  }

  BlockHeader *take(size_t cls) {
    Bin &bin = bins_[cls];
    if (bin.loaded.count == 0) {
      if (bin.spare.count != 0) {
        bin.loaded = bin.spare;
        bin.spare = FreeList{};
      } else {
        bin.loaded = refill(cls);
      }
    }
    BlockHeader *h = bin.loaded.pop();
    // The next block was most likely freed by another thread and sits in
    // its cache: start moving its first lines here now, so that the next
    // take (reading its link) and the caller filling it do not stall.
    if (BlockHeader *next = bin.loaded.head; next != nullptr) {
      const auto *line = reinterpret_cast<const char *>(next);
      const size_t lines = std::min<size_t>(class_size(cls), kPrefetchBytes) / kLine;
      for (size_t i = 0; i < lines; ++i) __builtin_prefetch(line + i * kLine, 1, 3);
    }
    return h;
  }

  void put(size_t cls, BlockHeader *h) {
    Bin &bin = bins_[cls];
    if (bin.loaded.count >= cache_limit(cls) / 2) {
      spill(cls, bin.spare);
      bin.spare = bin.loaded;
      bin.loaded = FreeList{};
    }
    bin.loaded.push(h);
  }

  size_t cached(size_t cls) const { return bins_[cls].loaded.count + bins_[cls].spare.count; }

 private:
  struct Bin {
    FreeList loaded;
    FreeList spare;
  };
  Bin bins_[kClasses];
};

thread_local ThreadCache tl_cache;

// The thread's cache, made at its first use; null once it is gone.
[[gnu::noinline]] ThreadCache *make_cache() {
  if (tl_cache_gone) return nullptr;
  tl_cache_fast = &tl_cache;
  return tl_cache_fast;
}

ThreadCache *cache() {
  ThreadCache *c = tl_cache_fast;
  return c != nullptr ? c : make_cache();
}

BlockHeader *take(size_t cls) {
  if (ThreadCache *c = cache()) return c->take(cls);
  FreeList batch = refill(cls);
  BlockHeader *h = batch.pop();
  spill(cls, batch);
  return h;
}

void put(size_t cls, BlockHeader *h) {
  if (ThreadCache *c = cache()) {
    c->put(cls, h);
    return;
  }
  FreeList one;
  one.push(h);
  spill(cls, one);
}

// Blocks above the classes (a large sample's reassembly, its serialized
// copy) are kept a while once freed: the next large sample takes one that
// is still faulted in.
constinit korvo::pn::LargeBlockCache g_large;

void *unpooled(size_t size, bool zeroed) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  size_t bytes = sizeof(BlockHeader) + size;
  void *memory = g_large.take(bytes, &bytes);
  if (memory != nullptr) {
    KORVO_UNPOISON(memory, bytes);  // poisoned while kept; a fresh block never was
  } else {
    memory = system_alloc(bytes);
  }
  if (memory == nullptr) return nullptr;
  if (zeroed) std::memset(memory, 0, sizeof(BlockHeader) + size);
  auto *h = static_cast<BlockHeader *>(memory);
  h->bytes = bytes;
  h->cls = kUnpooled;
  h->magic = kMagic;
  return h + 1;
}

}  // namespace

size_t block_class_count() {
  return kClasses;
}

size_t block_class_of(size_t size) {
  if (size > kMaxBlock - sizeof(BlockHeader)) return kClasses;
  const size_t n = size + sizeof(BlockHeader);
  if (n <= class_size(0)) return 0;
  const size_t shift = std::bit_width(n - 1) - 1;  // 2^shift < n <= 2^(shift + 1)
  const size_t base = size_t(1) << shift;
  const size_t step = (n - base + base / 4 - 1) / (base / 4);  // 1..4
  return 4 * (shift - kMinShift) + step;
}

void *block_alloc(size_t size) {
  const size_t cls = block_class_of(size);
  if (cls == kClasses) return unpooled(size, false);
  BlockHeader *h = take(cls);
  if (h == nullptr) {
    h = static_cast<BlockHeader *>(system_alloc(class_size(cls)));
    if (h == nullptr) return nullptr;
    h->cls = static_cast<uint32_t>(cls);
    h->magic = kMagic;
  }
  h->next = nullptr;
  KORVO_UNPOISON(h + 1, class_size(cls) - sizeof(BlockHeader));
  return h + 1;
}

void *block_calloc(size_t size) {
  if (block_class_of(size) == kClasses) return unpooled(size, true);
  void *block = block_alloc(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void block_free(void *block) {
  if (block == nullptr) return;
  BlockHeader *h = static_cast<BlockHeader *>(block) - 1;
  if (h->magic != kMagic || (h->cls >= kClasses && h->cls != kUnpooled)) {
    // Memory from anywhere else would corrupt a free list and fail far from
    // here: stop at the culprit.
    std::fprintf(stderr, "block_free: %p is not a block of the runtime's pool\n", block);
    std::abort();
  }
  if (h->cls == kUnpooled) {
    const size_t bytes = h->bytes;
    // Poisoned before it is offered (a kept block may be taken at once),
    // and only when the stash could keep it: marking a block of hundreds
    // of MiB writes a shadow page for every 32 KiB of it.
    if (g_large.fits(bytes)) {
      KORVO_POISON(h, bytes);
      if (g_large.keep(h, bytes)) return;
      KORVO_UNPOISON(h, bytes);
    }
    system_free(h);
    return;
  }
  const size_t cls = h->cls;
  KORVO_POISON(block, class_size(cls) - sizeof(BlockHeader));
  put(cls, h);
}

BlockClassStats block_class_stats(size_t cls) {
  if (cls >= kClasses) return {};
  BlockClassStats stats{};
  stats.block_size = class_size(cls) - sizeof(BlockHeader);
  stats.depot_bound = depot_limit(cls);
  {
    std::lock_guard<std::mutex> guard(g_depots[cls].lock);
    stats.depot_blocks = g_depots[cls].count;
  }
  const ThreadCache *c = cache();
  stats.cached_blocks = c != nullptr ? c->cached(cls) : 0;
  return stats;
}

}  // namespace korvo::rt
