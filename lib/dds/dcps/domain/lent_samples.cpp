// The reader's pool of lent samples: see lent_samples.h.
#include "lent_samples.h"

#include <cstring>
#include <new>

#include "block_pool.h"
#include "data.h"
#include "ref.h"

namespace korvo::dcps {

// One block of the runtime's pool: the list link and what the sample keeps,
// then the stream head, then the sample.
struct LentSamples::Entry {
  Entry *next;    // in the free list; guarded by the pool's lock while there
  uint64_t kept;  // payload bytes of the largest decode into the sample: about what its sequences keep
  // While lent: the payload some of the sample's sequences point into, and
  // which; null and none otherwise.
  DataStreamRef *pinned;
  korvo::xcdr::LentSlots lent;
  uint64_t padding;    // the head ends on a 16-byte boundary
  DataStreamRef head;  // last: the sample follows it
};

namespace {

// What an entry is charged beyond its block and its payload: the sequence
// records and the allocator's rounding of their storage.
constexpr uint64_t kEntryOverhead = 256;

}  // namespace

LentSamples::Entry *LentSamples::entry_of(DataStreamRef *head) {
  static_assert(sizeof(Entry) % 16 == 0 && offsetof(Entry, head) + sizeof(DataStreamRef) == sizeof(Entry),
                "the sample follows the head, 16-byte aligned");
  return reinterpret_cast<Entry *>(reinterpret_cast<uint8_t *>(head) - offsetof(Entry, head));
}

LentSamples *LentSamples::create(const dds_TypeSupport *type, size_t sample_size) noexcept {
  return new (std::nothrow) LentSamples(type, sample_size);
}

uint64_t LentSamples::charge(const Entry *entry) const {
  return sizeof(Entry) + sample_size_ + kEntryOverhead + entry->kept;
}

void LentSamples::give_up_lent(Entry *entry) {
  if (entry->pinned == nullptr) return;
  korvo::xcdr::unlend(DataStreamRef_get_object(&entry->head), entry->lent);
  DataStreamRef_release(entry->pinned);
  entry->pinned = nullptr;
}

void LentSamples::free_entry(Entry *entry) const {
  give_up_lent(entry);
  DeserializedPayload_finalize(const_cast<dds_TypeSupport *>(type_), DataStreamRef_get_object(&entry->head));
  korvo::rt::block_free(entry);
}

DataStreamRef *LentSamples::lend() noexcept {
  Entry *entry = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    entry = free_;
    if (entry != nullptr) {
      free_ = entry->next;
      --free_count_;
      free_bytes_ -= charge(entry);
      ++lent_;
    }
  }
  if (entry == nullptr) {
    entry = static_cast<Entry *>(korvo::rt::block_alloc(sizeof(Entry) + sample_size_));
    if (entry == nullptr) return nullptr;
    entry->kept = 0;
    entry->pinned = nullptr;
    entry->lent = korvo::xcdr::LentSlots{};
    std::memset(reinterpret_cast<uint8_t *>(entry) + sizeof(Entry), 0, sample_size_);
    std::lock_guard<std::mutex> guard(lock_);
    ++lent_;
  }
  entry->next = nullptr;
  return DataStreamRef_init_kept(&entry->head, this, recycle);
}

void LentSamples::note_decoded(DataStreamRef *stream, uint64_t bytes) noexcept {
  Entry *entry = entry_of(stream);
  if (bytes > entry->kept) entry->kept = bytes;
}

void LentSamples::note_lent(DataStreamRef *stream, DataStreamRef *payload,
                            const korvo::xcdr::LentSlots &lent) noexcept {
  Entry *entry = entry_of(stream);
  entry->pinned = payload;
  entry->lent = lent;
}

void LentSamples::recycle(void *context, void *payload) {
  auto *pool = static_cast<LentSamples *>(context);
  Entry *entry = entry_of(
      static_cast<DataStreamRef *>(static_cast<void *>(static_cast<uint8_t *>(payload) - DATASTREAM_HEAD_SIZE)));
  // The payload goes back to its owner before the entry is kept or freed.
  give_up_lent(entry);
  bool kept = false;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(pool->lock_);
    --pool->lent_;
    const uint64_t bytes = pool->charge(entry);
    kept = !pool->closed_ && pool->free_count_ < kMaxKept && pool->free_bytes_ + bytes <= kMaxKeptBytes;
    if (kept) {
      entry->next = pool->free_;
      pool->free_ = entry;
      ++pool->free_count_;
      pool->free_bytes_ += bytes;
    }
    last = pool->closed_ && pool->lent_ == 0;
  }
  if (!kept) pool->free_entry(entry);
  if (last) delete pool;
}

void LentSamples::close() noexcept {
  Entry *list = nullptr;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    list = free_;
    free_ = nullptr;
    free_count_ = 0;
    free_bytes_ = 0;
    last = lent_ == 0;
  }
  while (list != nullptr) {
    Entry *next = list->next;
    free_entry(list);
    list = next;
  }
  if (last) delete this;
}

}  // namespace korvo::dcps
