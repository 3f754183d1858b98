// Decoded samples a reader lends, kept for the next read or take once the
// application gives them back: the stream head, the sample and the storage
// its sequences hold are used again, so that a reader taking and returning
// at a steady pace allocates nothing.
//
// Ownership and threading: the pool owns its free entries. A lent entry
// belongs to its stream's count (the loan); the last release of the stream,
// on whatever thread, runs the pool's finalizer, which puts the entry back
// or, beyond what the pool keeps, frees it. One mutex guards the free list,
// its totals, the number of entries lent and the closed flag. The reader
// closes its pool when it is freed; a closed pool frees entries as they come
// back and deletes itself with the last one, so a loan may outlive the
// reader as a plain stream would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "xcdr_codec.h"

struct DataStreamRef;
struct dds_TypeSupport;

namespace korvo::dcps {

class LentSamples {
 public:
  // A pool of samples of `type`, `sample_size` bytes each (the type's sample
  // size); null when memory is short. The type support must outlive every
  // sample lent, as for any lent sample.
  static LentSamples *create(const dds_TypeSupport *type, size_t sample_size) noexcept;

  // A stream with count 1 whose payload is a sample that holds an earlier
  // decode of the type, or zeros; null when memory is short. Its last
  // release gives it back.
  DataStreamRef *lend() noexcept;

  // The sample of `stream` (one of lend()'s) was decoded from `bytes` bytes
  // of payload: about what its sequences now keep, counted against what the
  // pool keeps once the sample is back.
  static void note_decoded(DataStreamRef *stream, uint64_t bytes) noexcept;

  // The sample of `stream` (one of lend()'s) points into the payload held
  // by `payload` at the slots of `lent` (the decoder's lending decode): the
  // entry keeps the caller's count on `payload` until the sample is given
  // back, when its lent sequences are given up before anything else.
  static void note_lent(DataStreamRef *stream, DataStreamRef *payload, const korvo::xcdr::LentSlots &lent) noexcept;

  // The reader goes: free what is kept, and the pool with the last sample
  // still lent (at once when none is).
  void close() noexcept;

  // What the pool keeps at most: samples, and their memory (the entry, the
  // sample and the storage its sequences hold, as noted). The memory bound
  // is the one that counts for small samples: a listener now and then takes
  // thousands of them at once (a KEEP_ALL cache of 10,000), and with 4,096
  // samples kept a stream of 64 B samples in one process made 5 % of its
  // samples anew, three allocations each.
  static constexpr uint32_t kMaxKept = 16384;
  static constexpr uint64_t kMaxKeptBytes = uint64_t(8) << 20;

 private:
  struct Entry;
  LentSamples(const dds_TypeSupport *type, size_t sample_size) : type_(type), sample_size_(sample_size) {}
  ~LentSamples() = default;
  static Entry *entry_of(DataStreamRef *head);
  static void recycle(void *pool, void *payload);
  uint64_t charge(const Entry *entry) const;
  static void give_up_lent(Entry *entry);
  void free_entry(Entry *entry) const;

  const dds_TypeSupport *const type_;
  const size_t sample_size_;
  std::mutex lock_;
  Entry *free_ = nullptr;    // guarded by lock_
  uint32_t free_count_ = 0;  // guarded by lock_
  uint64_t free_bytes_ = 0;  // guarded by lock_
  uint64_t lent_ = 0;        // guarded by lock_
  bool closed_ = false;      // guarded by lock_
};

}  // namespace korvo::dcps
