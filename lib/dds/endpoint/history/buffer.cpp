// The writer history window: push with its drop policies, acknowledgement,
// collection and take, and the GAP and missing-position bitmaps.
#include "buffer.h"

#include <korvodds/collections.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "history_log_internal.h"
#include "pthread_guard.h"

// Records an acknowledgement took out of the window while the writer was
// pushing, left to its pushes to release (Buffer_release_on_push). Guarded
// by the buffer's mutex; what is taken out is released after it.
class BufferReleaseRing {
 public:
  static constexpr uint32_t kSize = 1024;

  // A push (which takes some back).
  void note_push() { pushed_ = true; }
  // Whether the writer pushed since the last call: an acknowledgement asks
  // once, and keeps records only when it did. A writer that stopped gets no
  // help: the acknowledgement releases everything itself, so nothing waits
  // for a push that may not come.
  bool pushed_since_asked() {
    const bool pushed = pushed_;
    pushed_ = false;
    return pushed;
  }

  // Keep up to n of `records`; answers how many were kept (the caller
  // releases the rest).
  uint32_t keep(Data *const *records, uint32_t n) {
    const uint32_t kept = std::min(n, kSize - count_);
    for (uint32_t i = 0; i < kept; ++i) records_[(head_ + count_ + i) % kSize] = records[i];
    count_ += kept;
    return kept;
  }

  // Move up to max of the oldest kept records to out.
  uint32_t take(Data **out, uint32_t max) {
    const uint32_t n = std::min(max, count_);
    for (uint32_t i = 0; i < n; ++i) out[i] = records_[(head_ + i) % kSize];
    head_ = (head_ + n) % kSize;
    count_ -= n;
    return n;
  }

  uint32_t count() const { return count_; }

 private:
  Data *records_[kSize];
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  bool pushed_ = false;
};

namespace {

uint64_t seq_of(const Data *data) {
  return static_cast<uint64_t>(data->sample.sequence_number);
}

// `last` and `acked` change under the mutex only, but the pace's first look
// (Buffer_pace) reads them without it, once per write: their stores are
// atomic so that look is well defined.
void set_last(Buffer *b, uint64_t seq) {
  std::atomic_ref<uint64_t>(b->last).store(seq, std::memory_order_relaxed);
}

void set_acked(Buffer *b, uint64_t seq) {
  std::atomic_ref<uint64_t>(b->acked).store(seq, std::memory_order_relaxed);
}

uint64_t window_size(const Buffer *b) {
  return b->last > b->first ? b->last - b->first : 0;
}

// What one push releases at most: a window of a few hundred acknowledged
// records is gone well before the next acknowledgement frees another.
constexpr uint32_t kPushReleases = 32;

// Records taken out of the history under its mutex, released after it as one
// batch (see Buffer_acked): a KEEP_LAST write gives up its instance's older
// sample on every push, and its release (the record's and its payload's
// counts, lines the drain and the acknowledgements touched on other cores)
// held the drain and the acknowledgements up. Declared before the guard of
// the mutex, so that it releases after the guard unlocked.
class Released {
 public:
  Released() = default;
  ~Released() { Data_free_batch(items_, n_); }
  Released(const Released &) = delete;
  Released &operator=(const Released &) = delete;

  // Take up to kPushReleases of the records an acknowledgement left to the
  // pushes.
  void take_kept_from(BufferReleaseRing &ring) {
    n_ += ring.take(items_ + n_, std::min(kPushReleases, kCapacity - n_));
  }

  // Take positions from..to out of the driver, keeping their entries. A
  // longer run than one batch holds releases the batch under the mutex.
  uint64_t take(BufferDriver *d, uint64_t from, uint64_t to) {
    uint64_t walked = 0;
    while (from <= to) {
      if (n_ == kCapacity) {
        Data_free_batch(items_, n_);
        n_ = 0;
      }
      const uint64_t room = kCapacity - n_;
      // Past the driver's last nothing is held: the rest goes in one call.
      uint64_t hi = to;
      if (to - from >= room && from + room - 1 < d->seq_last) hi = from + room - 1;
      const uint32_t got = d->sample_get_by_seq(d, items_ + n_, static_cast<uint32_t>(room), from, hi);
      const uint64_t removed = d->sample_remove_by_seq(d, from, hi, false);
      // A driver that removes nothing (a read-only store) keeps what it
      // handed out: those records are not this history's to release.
      if (removed != 0) n_ += got;
      walked += removed;
      if (hi == UINT64_MAX) break;
      from = hi + 1;
    }
    return walked;
  }

 private:
  static constexpr uint32_t kCapacity = 64;
  Data *items_[kCapacity];
  uint32_t n_ = 0;
};

// Remove first+1..to from the driver, its entries to `released`, and move first.
uint64_t drop_through(Buffer *b, uint64_t to, Released &released) {
  const uint64_t n = released.take(b->driver, b->first + 1, to);
  b->first = to;
  return n;
}

// Move first over the holes at the head of a limited history, so that a
// heartbeat never offers positions nobody holds and the ring spans only
// what is kept. Under the mutex.
void trim_head(Buffer *b) {
  b->first = std::max(b->first, b->driver->seq_first);
  while (b->first < b->last) {
    Data *entry = nullptr;
    b->driver->sample_get_by_seq(b->driver, &entry, 1, b->first + 1, b->first + 1);
    if (entry != nullptr) break;
    b->driver->sample_remove_by_seq(b->driver, b->first + 1, b->first + 1, true);
    ++b->first;
  }
}

// Take one position out of a limited history (a hole stays, unless it was
// the head). Under the mutex.
void remove_position(Buffer *b, uint64_t s, Released &released) {
  if (s <= b->first || s > b->last) return;
  released.take(b->driver, s, s);
  if (s == b->first + 1) trim_head(b);
}

// The oldest sample of the history may go to make room: nobody waits for it
// (a best-effort KEEP_ALL history), or every reliable reader has it (a
// durable history keeps acknowledged samples only while there is room).
bool give_up_oldest(Buffer *b, Released &released) {
  const bool nobody_waits = b->drop_policy == BUFFER_DROP_OLD && b->depth == 0;
  if (b->first >= b->last || (!nobody_waits && b->acked <= b->first)) return false;
  drop_through(b, b->first + 1, released);
  trim_head(b);
  return true;
}

// The same for the oldest sample of one instance.
bool give_up_oldest_of(Buffer *b, InstanceSeqs *instance, Released &released) {
  const uint64_t s = instance->front();
  if (b->drop_policy != BUFFER_DROP_OLD && s > b->acked) return false;
  instance->pop_front();
  remove_position(b, s, released);
  return true;
}

// Room for one more sample of `instance` under the limits, giving up what
// the history kind lets go. Under the mutex.
bool admit(Buffer *b, InstanceSeqs *instance, Released &released) {
  if (instance != nullptr) instance->prune(b->first);
  if (b->depth > 0) {
    // KEEP_LAST: the instance's own oldest makes way, never another's.
    while (instance != nullptr && instance->size() >= b->depth) {
      const uint64_t s = instance->front();
      instance->pop_front();
      remove_position(b, s, released);
    }
  } else if (instance != nullptr && b->max_per_instance != 0 && instance->size() >= b->max_per_instance) {
    if (!give_up_oldest_of(b, instance, released)) return false;
  }
  while (b->max_samples != 0 && b->driver->held >= b->max_samples) {
    if (!give_up_oldest(b, released)) return false;
  }
  return true;
}

// A limited history's ring grows to span position s, unless it is mostly
// holes: an old sample kept long after its neighbours (an instance written
// once) must not make it grow with every later write.
bool fit_span(Buffer *b, uint64_t s) {
  uint64_t need = s - b->first;
  uint64_t want = std::max<uint64_t>(b->driver->capacity, 1);
  if (need <= want) return true;
  if (b->driver->compact != nullptr) need = s - std::max(b->first, b->driver->compact(b->driver));
  if (need <= want) return true;
  while (want < need) want *= 2;
  if (want > UINT32_MAX / 2) return false;
  return b->driver->grow(b->driver, static_cast<uint32_t>(want));
}

// Make room for position s beyond last under the drop policy. False when the
// policy refuses. Under the mutex.
bool make_room(Buffer *b, uint64_t s, bool may_grow, Released &released) {
  if (b->limited) return fit_span(b, s);
  uint64_t c = b->driver->capacity;
  if (may_grow && b->growable && s - b->first > c && c > 0 && c <= UINT32_MAX / 2) {
    if (b->driver->grow(b->driver, static_cast<uint32_t>(2 * c))) c = b->driver->capacity;
  }
  if (s - b->first <= c) return true;
  if (b->drop_policy == BUFFER_DROP_OLD) {
    drop_through(b, s - c, released);
    return true;
  }
  if (b->acked <= b->first) return false;
  if (b->ack_policy == BUFFER_ACK_DROP) {
    drop_through(b, b->acked, released);
    return true;
  }
  if (b->last - b->first < c) return false;
  drop_through(b, b->first + 1, released);
  return true;
}

// Steps 2 to 6 of a push, under the mutex. A limited history first makes
// room under its sample limits for the instance's sample.
bool push_locked(Buffer *b, Data *data, Released &released, InstanceSeqs *instance = nullptr,
                 uint64_t *blocked_on = nullptr) {
  const uint64_t s = seq_of(data);
  if (s <= b->first) return false;
  if (s <= b->last) {
    if (b->driver->sample_add(b->driver, data, false)) return true;
    ++b->rejected;
    return false;
  }
  if (b->limited) {
    if (instance == nullptr && (b->depth > 0 || b->max_per_instance > 0)) instance = &b->keyless;
    if (!admit(b, instance, released)) {
      if (blocked_on != nullptr && instance != nullptr && b->depth == 0 && b->max_per_instance != 0 &&
          instance->size() >= b->max_per_instance)
        *blocked_on = instance->front();
      return false;
    }
    // Giving up samples may have emptied the window past s.
    if (s <= b->first) return false;
    if (instance != nullptr && !instance->push_back(s)) return false;
  }
  if (!make_room(b, s, true, released) || !b->driver->sample_add(b->driver, data, false)) {
    if (b->limited && instance != nullptr && instance->size() > 0) instance->drop_back();
    return false;
  }
  set_last(b, std::max(b->last, s));
  return true;
}

// Room for one more sample, as a wait or a condition sees it; `blocked_on`
// as Buffer_wait_for_room.
bool has_room(const Buffer *b, uint64_t blocked_on) {
  if (!b->limited) return b->driver->capacity > window_size(b);
  if (blocked_on != 0 && blocked_on > b->first && b->drop_policy == BUFFER_DROP_NEW && blocked_on > b->acked)
    return false;
  if (b->max_samples == 0 || b->driver->held < b->max_samples) return true;
  return (b->drop_policy == BUFFER_DROP_OLD && b->depth == 0) || b->acked > b->first;
}

void signal_avail(Buffer *b) {
  // The state changed under the mutex before this: a waiter either saw it or
  // is already asleep on `room` and gets this broadcast.
  pthread_cond_broadcast(&b->room);
  Condition_signal_waitsets(&b->avail->head);
}

void avail_free(void *object) {
  auto *condition = static_cast<BufferAvailCondition *>(object);
  Condition_fini(&condition->head);
  std::free(condition);
}

// Where a walk hands the samples it keeps.
struct WalkSink {
  Buffer_collect_fn callback;
  void *arg;
  Data **out;  // take: the samples move here
};

// The walk of Buffer_collect and Buffer_take over `n` positions read from
// first+1. Answers the samples kept; *walked the positions to remove.
uint32_t walk(Buffer *b, Data **scratch, uint32_t n, uint32_t max, const WalkSink &sink, uint32_t *walked) {
  const bool stop_at_hole = b->get_policy == BUFFER_GET_NOT_HOLE;
  uint32_t kept = 0;
  uint32_t k = 0;
  while (k < n) {
    Data *entry = scratch[k];
    switch (Buffer_entry_kind(entry)) {
      case BUFFER_ENTRY_HOLE:
        if (stop_at_hole) goto done;
        ++k;
        break;
      case BUFFER_ENTRY_GAP:
        Data_free(entry);
        ++k;
        break;
      case BUFFER_ENTRY_FRAG: {
        if (stop_at_hole) goto done;
        uint32_t next = k + 1;
        while (next < n && Buffer_entry_kind(scratch[next]) != BUFFER_ENTRY_SAMPLE) ++next;
        if (next >= n) goto done;
        // The incomplete sample is abandoned: release it and what lies
        // between, then go on at the complete one.
        for (uint32_t i = k; i < next; ++i) {
          if (scratch[i] != nullptr) Data_free(scratch[i]);
        }
        k = next;
        break;
      }
      case BUFFER_ENTRY_SAMPLE: {
        int verdict = 1;
        if (sink.callback != nullptr) verdict = sink.callback(b, entry, sink.arg);
        if (verdict < 0) goto done;
        ++k;
        if (verdict == 0) {
          Data_free(entry);
          break;
        }
        if (sink.out != nullptr) sink.out[kept] = entry;
        if (++kept >= max) goto done;
        break;
      }
    }
  }
done:
  *walked = k;
  return kept;
}

uint32_t collect(Buffer *b, const WalkSink &sink, uint32_t max) {
  if (max == 0) return 0;
  // Small walks keep the scratch array on the stack.
  constexpr uint32_t STACK_SCRATCH = 256;
  Data *stack_scratch[STACK_SCRATCH];
  std::unique_ptr<Data *[]> heap_scratch;
  Data **scratch = stack_scratch;
  if (max > STACK_SCRATCH) {
    heap_scratch.reset(new (std::nothrow) Data *[max]);
    if (!heap_scratch) return 0;
    scratch = heap_scratch.get();
  }
  korvo::MutexGuard guard(&b->mutex);
  if (b->last <= b->first) return 0;
  const uint32_t n = b->driver->sample_get_by_seq(b->driver, scratch, max, b->first + 1, b->last);
  uint32_t walked = 0;
  const uint32_t kept = walk(b, scratch, n, max, sink, &walked);
  if (walked > 0) {
    b->driver->sample_remove_by_seq(b->driver, b->first + 1, b->first + walked, false);
    b->first += walked;
  }
  guard.unlock();
  if (kept > 0) signal_avail(b);
  return kept;
}

// Clear the bits after position `bits_used - 1` of a count-bit map.
void clear_tail(uint32_t *bits, uint32_t count, uint32_t bits_used) {
  for (uint32_t i = bits_used; i < count; ++i) bits[i / 32] &= ~(1u << (31 - i % 32));
}

uint32_t frame_bits(uint64_t from, uint64_t to, uint32_t count) {
  if (to < from) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(to - from + 1, count));
}

}  // namespace

bool InstanceSeqs::push_back(uint64_t seq) {
  if (count_ == ring_.size()) {
    std::vector<uint64_t> grown;
    try {
      grown.resize(std::max<size_t>(4, ring_.size() * 2));
    } catch (const std::bad_alloc &) {
      return false;
    }
    for (uint32_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = seq;
  ++count_;
  return true;
}

Buffer *Buffer_create(uint32_t drop, uint32_t ack, uint32_t get, BufferDriver *driver, InstanceDriver *instance_driver,
                      const uint8_t writer_guid[16]) {
  auto *b = static_cast<Buffer *>(std::calloc(1, sizeof(Buffer)));
  if (b == nullptr) {
    HISTORY_LOG(GLOG_LEVEL_FATAL, "Buffer out of memory: Cannot create Buffer");
    return nullptr;
  }
  auto *avail = static_cast<BufferAvailCondition *>(std::calloc(1, sizeof(BufferAvailCondition)));
  if (avail == nullptr ||
      !Condition_init(&avail->head, avail, Buffer_AvailGuardCondition_get_trigger_value, avail_free)) {
    std::free(avail);
    std::free(b);
    HISTORY_LOG(GLOG_LEVEL_FATAL, "Buffer out of memory: Cannot create Buffer's condition");
    return nullptr;
  }
  avail->buffer = b;
  b->avail = avail;
  new (&b->keyless) InstanceSeqs();
  b->drop_policy = drop;
  b->ack_policy = ack;
  b->get_policy = get;
  // The writing thread, the publisher's drain and the thread that handles
  // acknowledgements each hold the history for a short while, many times a
  // sample. A waiter that slept on the futex cost both sides a system call
  // (and a wake-up); the adaptive kind spins a little first.
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_init(&mutex_attr);
  pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&b->mutex, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&b->room, &attr);
  pthread_condattr_destroy(&attr);
  b->driver = driver;
  b->first = driver->seq_first;
  set_last(b, driver->seq_last);
  set_acked(b, b->first);
  b->instancebuffer = instance_driver;
  if (writer_guid != nullptr) std::memcpy(b->writer_guid, writer_guid, sizeof b->writer_guid);
  return b;
}

void Buffer_delete(Buffer *b) {
  if (b == nullptr) return;
  if (b->last > b->first) b->driver->sample_remove_by_seq(b->driver, b->first + 1, b->last, true);
  if (BufferReleaseRing *ring = b->release_ring; ring != nullptr) {
    Data *kept[BufferReleaseRing::kSize];
    Data_free_batch(kept, ring->take(kept, BufferReleaseRing::kSize));
    delete ring;
  }
  b->driver->destroy(b->driver);
  pthread_cond_destroy(&b->room);
  pthread_mutex_destroy(&b->mutex);
  b->keyless.~InstanceSeqs();
  EntityRef_release(&b->avail->head.ref);
  std::free(b);
}

void Buffer_set_limits(Buffer *b, uint32_t depth, uint32_t max_samples, uint32_t max_per_instance) {
  korvo::MutexGuard guard(&b->mutex);
  b->limited = true;
  b->depth = depth;
  b->max_samples = max_samples;
  b->max_per_instance = depth > 0 ? 0 : max_per_instance;
}

bool Buffer_push(Buffer *b, Data *data, Buffer_veto_fn veto, void *arg) {
  if (veto != nullptr && veto(b, data, arg) != 0) return false;
  Released released;
  korvo::MutexGuard guard(&b->mutex);
  const bool ok = push_locked(b, data, released);
  return ok;
}

bool Buffer_push_instance(Buffer *b, Data *data, InstanceSeqs *instance, uint64_t *blocked_on) {
  // A push never makes room for another: nobody is woken.
  Released released;
  korvo::MutexGuard guard(&b->mutex);
  if (BufferReleaseRing *ring = b->release_ring; ring != nullptr) {
    ring->note_push();
    released.take_kept_from(*ring);
  }
  return push_locked(b, data, released, instance, blocked_on);
}

bool Buffer_release_on_push(Buffer *b) {
  auto *ring = new (std::nothrow) BufferReleaseRing();
  if (ring == nullptr) return false;
  korvo::MutexGuard guard(&b->mutex);
  if (b->release_ring == nullptr) {
    b->release_ring = ring;
    return true;
  }
  guard.unlock();
  delete ring;
  return true;
}

void Buffer_forget_instance(Buffer *b, InstanceSeqs *instance) {
  {
    Released released;
    korvo::MutexGuard guard(&b->mutex);
    instance->prune(b->first);
    while (instance->size() > 0) {
      const uint64_t s = instance->front();
      instance->pop_front();
      remove_position(b, s, released);
    }
  }
  signal_avail(b);
}

bool Buffer_push_frag(Buffer *b, Data *fragment, bool *complete, Buffer_veto_fn veto, void *arg) {
  *complete = false;
  const DataSample &piece = fragment->sample;
  // The pieces must belong to their sample and carry all their bytes: the
  // copy below relies on both.
  const uint64_t bytes = DataSample_fragment_bytes(piece);
  if (fragment->kind != RTPS_KIND_DATA_FRAG || bytes == 0 || Data_get_serialized_size(fragment) < bytes) return false;
  const auto *src = static_cast<const uint8_t *>(Data_get_serialized_data(fragment));
  const uint64_t s = seq_of(fragment);
  const int64_t fragments = (int64_t(piece.sample_size) + piece.fragment_size - 1) / piece.fragment_size;

  Released released;
  korvo::MutexGuard guard(&b->mutex);
  Data *entry = nullptr;
  if (s > b->first && s <= b->last) b->driver->sample_get_by_seq(b->driver, &entry, 1, s, s);
  bool ok = true;
  if (entry == nullptr) {
    // The first piece: the entry is a copy of its record with room for the
    // whole sample, so the caller's record keeps its own payload.
    entry = Data_clone(fragment);
    const pn_rangeset_window window{1, fragments};
    if (entry == nullptr || Data_alloc_serialized(entry, piece.sample_size) == nullptr ||
        (entry->sample.fragments_received = pn_rangeset_create(PN_POOL_SYSTEM, &window)) == nullptr ||
        !push_locked(b, entry, released)) {
      Data_free(entry);
      return false;
    }
  } else if (entry->kind != RTPS_KIND_DATA_FRAG || entry->sample.sample_size != piece.sample_size ||
             entry->sample.fragment_size != piece.fragment_size) {
    // Complete already, or a piece of another sample at this number.
    ++b->rejected;
    return false;
  }
  pn_rangeset *received = entry->sample.fragments_received;
  auto *dst = static_cast<uint8_t *>(Data_get_serialized_data(entry));
  uint64_t offset = 0;
  for (uint32_t k = 0; k < piece.fragments_in_submessage; ++k) {
    const int64_t number = int64_t(piece.fragment_starting_num) + k;
    const uint64_t at = uint64_t(number - 1) * piece.fragment_size;
    const uint64_t length = std::min<uint64_t>(piece.fragment_size, piece.sample_size - at);
    if (received->contains(received, reinterpret_cast<const void *>(static_cast<intptr_t>(number)))) {
      ++b->rejected;
      ok = false;
      break;
    }
    std::memcpy(dst + at, src + offset, length);
    received->add(received, reinterpret_cast<void *>(static_cast<intptr_t>(number)));
    offset += length;
  }
  if (received->is_complete(received)) {
    if (veto != nullptr && veto(b, entry, arg) != 0) {
      b->driver->sample_remove_by_seq(b->driver, s, s, true);
      // Removing the head moves the driver's window; the Buffer follows.
      b->first = std::max(b->first, b->driver->seq_first);
      set_last(b, std::max(b->last, b->driver->seq_last));
      ok = false;
    } else {
      pn_rangeset_destroy(entry->sample.fragments_received);
      entry->sample.fragments_received = nullptr;
      entry->kind = RTPS_KIND_DATA;
      *complete = true;
    }
  }
  return ok;
}

bool Buffer_replace_by_keyhash(Buffer *b, Data *data) {
  korvo::MutexGuard guard(&b->mutex);
  const uint64_t s = seq_of(data);
  const bool ok = s > b->first && b->driver->sample_add(b->driver, data, true);
  if (ok) set_last(b, std::max(b->last, s));
  return ok;
}

uint32_t Buffer_read_by_seq(Buffer *b, Data **out, uint32_t max, uint64_t from, uint64_t to) {
  korvo::MutexGuard guard(&b->mutex);
  const uint32_t n = b->driver->sample_get_by_seq(b->driver, out, max, from, to);
  Data_acquire_batch(out, n);
  return n;
}

uint32_t Buffer_read_by_keyhash(Buffer *b, Data **out, uint32_t max, const uint8_t *key_hash) {
  korvo::MutexGuard guard(&b->mutex);
  const uint32_t n = b->driver->sample_get_by_keyhash(b->driver, out, max, key_hash);
  for (uint32_t i = 0; i < n; ++i) Data_acquire(out[i]);
  return n;
}

// Acknowledged positions leave the window a chunk at a time: their entries
// are taken out under the mutex and released after it, as one batch.
constexpr uint32_t kReleaseChunk = 128;

uint64_t Buffer_acked(Buffer *b, uint64_t seq) {
  korvo::MutexGuard guard(&b->mutex);
  const uint64_t acked_before = b->acked;
  set_acked(b, std::min(seq, b->last));
  // A writer that pushed since the last acknowledgement releases what this
  // one takes out, a few records a push (Buffer_release_on_push). One that
  // did not may have stopped: what this one takes out, and what waits from
  // before, is released here.
  BufferReleaseRing *ring = b->release_ring;
  const bool writing = ring != nullptr && ring->pushed_since_asked();
  uint64_t removed = 0;
  // Releasing a window of records (each made on the writing thread's core,
  // so every count is a cache miss here) took most of this call; under the
  // mutex it held up the writes and the drain all that time.
  Data *released[kReleaseChunk];
  bool dropped = false;
  while (b->ack_policy == BUFFER_ACK_DROP && b->first < b->acked) {
    const uint64_t to = std::min(b->acked, b->first + kReleaseChunk);
    const uint32_t n = b->driver->sample_get_by_seq(b->driver, released, kReleaseChunk, b->first + 1, to);
    removed += b->driver->sample_remove_by_seq(b->driver, b->first + 1, to, false);
    b->first = to;
    dropped = true;
    const uint32_t kept = writing ? ring->keep(released, n) : 0;
    guard.unlock();
    Data_free_batch(released + kept, n - kept);
    guard.lock();
  }
  while (ring != nullptr && !writing && ring->count() != 0) {
    const uint32_t n = ring->take(released, kReleaseChunk);
    guard.unlock();
    Data_free_batch(released, n);
    guard.lock();
  }
  if (dropped && b->limited) trim_head(b);
  // A durable history that is full may now give up acknowledged samples; a
  // paced write waits for the acknowledgement itself.
  const bool wake =
      removed > 0 || (b->acked > acked_before &&
                      (b->pacers != 0 || (b->limited && b->max_samples != 0 && b->driver->held >= b->max_samples)));
  guard.unlock();
  if (wake) signal_avail(b);
  return removed;
}

uint32_t Buffer_collect(Buffer *b, Buffer_collect_fn callback, void *arg, uint32_t max) {
  return collect(b, WalkSink{callback, arg, nullptr}, max);
}

uint32_t Buffer_take(Buffer *b, Data **out, uint32_t max) {
  return collect(b, WalkSink{nullptr, nullptr, out}, max);
}

uint32_t Buffer_bitmap_gap(Buffer *b, uint32_t *bits, uint32_t count, uint64_t *from, uint64_t *to) {
  korvo::MutexGuard guard(&b->mutex);
  if (*to <= b->first) {
    *from = b->first + 1;
    return 0;
  }
  if (*from > b->last) {
    std::fill(bits, bits + (count + 31) / 32, ~0u);
    if (count > 0) *to = std::min(*to, *from + count - 1);
  } else {
    *from = std::max(*from, b->first + 1);
    b->driver->bitmap_gap(b->driver, bits, count, from, to);
  }
  guard.unlock();
  const uint32_t used = frame_bits(*from, *to, count);
  clear_tail(bits, count, used);
  return used;
}

uint32_t Buffer_bitmap(Buffer *b, uint32_t *missing, uint32_t *fragments, uint32_t count, uint64_t *from,
                       uint64_t *to) {
  korvo::MutexGuard guard(&b->mutex);
  if (*to <= b->first) {
    *from = b->first + 1;
    return 0;
  }
  if (*from > b->last) {
    std::fill(missing, missing + (count + 31) / 32, ~0u);
    std::fill(fragments, fragments + (count + 31) / 32, 0u);
    if (count > 0) *to = std::min(*to, *from + count - 1);
  } else {
    *from = std::max(*from, b->first + 1);
    b->driver->bitmap(b->driver, missing, fragments, count, from, to);
  }
  guard.unlock();
  const uint32_t used = frame_bits(*from, *to, count);
  clear_tail(missing, count, used);
  clear_tail(fragments, count, used);
  return used;
}

void Buffer_seq(Buffer *b, uint64_t *first, uint64_t *last) {
  korvo::MutexGuard guard(&b->mutex);
  if (first != nullptr) *first = b->first;
  if (last != nullptr) *last = b->last;
}

uint64_t Buffer_size(Buffer *b) {
  korvo::MutexGuard guard(&b->mutex);
  const uint64_t n = window_size(b);
  return n;
}

uint64_t Buffer_held(Buffer *b) {
  korvo::MutexGuard guard(&b->mutex);
  return b->driver->held;
}

void Buffer_skip(Buffer *b, uint64_t seq) {
  korvo::MutexGuard guard(&b->mutex);
  // The window only moves forward: a skip at or below first changes nothing.
  if (seq > b->first) {
    b->first = seq;
    set_last(b, std::max(b->last, seq));
    set_acked(b, std::max(b->acked, seq));
    b->driver->skip(b->driver, seq);
  }
}

bool Buffer_gap(Buffer *b, uint64_t seq) {
  Released released;
  korvo::MutexGuard guard(&b->mutex);
  bool ok = false;
  if (seq > b->first && (seq <= b->last || make_room(b, seq, false, released))) {
    ok = b->driver->sample_add_gap(b->driver, seq);
    if (ok) set_last(b, std::max(b->last, seq));
  }
  return ok;
}

bool Buffer_AvailGuardCondition_get_trigger_value(void *condition) {
  Buffer *b = static_cast<BufferAvailCondition *>(condition)->buffer;
  korvo::MutexGuard guard(&b->mutex);
  return has_room(b, 0);
}

bool Buffer_wait_for_room(Buffer *b, int64_t timeout_ns, uint64_t blocked_on) {
  const bool forever = timeout_ns < 0;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (!forever) {
    const int64_t total = static_cast<int64_t>(deadline.tv_nsec) + timeout_ns;
    deadline.tv_sec += static_cast<time_t>(total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
  }
  korvo::MutexGuard guard(&b->mutex);
  bool room = has_room(b, blocked_on);
  while (!room) {
    const int rc =
        forever ? pthread_cond_wait(&b->room, &b->mutex) : pthread_cond_timedwait(&b->room, &b->mutex, &deadline);
    room = has_room(b, blocked_on);
    if (rc == ETIMEDOUT) break;
  }
  return room;
}

bool Buffer_pace(Buffer *b, uint64_t window, int64_t timeout_ns, uint64_t *stalled) {
  std::atomic_ref<uint64_t> stalled_at(*stalled);
  // Mostly the window is open: a look without the mutex, which the drain and
  // the acknowledgements take as well, spares every write one acquisition.
  // An acknowledgement the look misses only sends the write the locked way;
  // a push of another writing thread it misses lets one more sample through.
  if (stalled_at.load(std::memory_order_relaxed) == 0 &&
      std::atomic_ref<uint64_t>(b->last).load(std::memory_order_relaxed) <
          std::atomic_ref<uint64_t>(b->acked).load(std::memory_order_relaxed) + window)
    return true;
  korvo::MutexGuard guard(&b->mutex);
  const auto room = [&] { return b->last < b->acked + window; };
  if (room()) {
    stalled_at.store(0, std::memory_order_relaxed);
    return true;
  }
  if (*stalled != 0 && b->last < *stalled) return true;
  if (timeout_ns <= 0) return false;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t total = static_cast<int64_t>(deadline.tv_nsec) + timeout_ns;
  deadline.tv_sec += static_cast<time_t>(total / 1000000000);
  deadline.tv_nsec = static_cast<long>(total % 1000000000);
  ++b->pacers;
  bool done = room();
  while (!done) {
    const int rc = pthread_cond_timedwait(&b->room, &b->mutex, &deadline);
    done = room();
    if (rc == ETIMEDOUT) break;
  }
  --b->pacers;
  stalled_at.store(done ? 0 : b->last + window, std::memory_order_relaxed);
  return done;
}

void Buffer_dump(Buffer *b, const char *prefix, FILE *file) {
  static const char *const drop_names[] = {"DROP_OLD", "DROP_NEW"};
  korvo::MutexGuard guard(&b->mutex);
  std::fprintf(file, "\33[33mBuffer: \33[0m%s\n", prefix);
  std::fprintf(file, "  pointer: %p\n", static_cast<void *>(b));
  std::fprintf(file, "  association: instancebuffer %p id %zu\n", static_cast<void *>(b->instancebuffer), b->id);
  std::fprintf(file, "  policies: %s %s %s\n", drop_names[b->drop_policy == BUFFER_DROP_NEW],
               b->ack_policy == BUFFER_ACK_DROP ? "ACK_DROP" : "ACK_NOT_DROP",
               b->get_policy == BUFFER_GET_HOLE ? "GET_HOLE" : "GET_NOT_HOLE");
  std::fprintf(file, "  sequences: first %lu last %lu acked %lu\n", static_cast<unsigned long>(b->first),
               static_cast<unsigned long>(b->last), static_cast<unsigned long>(b->acked));
  b->driver->dump(b->driver, "  ", file);
}
