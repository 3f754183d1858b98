// Reference-counted holders: buffers, payload streams, entity lifetimes with
// their weak form, and sockets. See ref.h for the counting discipline.

#include "ref.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

#include <korvodds/arch.h>

#include "block_pool.h"
#include "ref_core.h"

namespace {

using korvo::rt::block_alloc;
using korvo::rt::block_calloc;
using korvo::rt::block_free;
using korvo::rt::count_acquire;
using korvo::rt::count_init;
using korvo::rt::count_release;
using korvo::rt::runtime_log;

// Log text for a failed acquire through count_acquire. WeakRef_lock does not pass it, since
// finding a dying entity there is an expected outcome.
constexpr const char *kRace = "Race Condition Detected";

// Acquire on any holder with a `count` field: the holder, or null.
template <typename T>
T *acquire(T *holder) {
  if (holder == nullptr) return nullptr;
  return count_acquire(holder->count, kRace) ? holder : nullptr;
}

// Meaningful only for a head without a parent: a view's block ends with its head, so no payload
// follows it.
uint8_t *payload_of(DataStreamRef *plain) {
  return reinterpret_cast<uint8_t *>(plain) + DATASTREAM_HEAD_SIZE;
}

// Inverse of payload_of. The pointer must be the exact start of a payload; one into its middle
// would turn payload bytes into a head.
DataStreamRef *head_of(void *payload) {
  return reinterpret_cast<DataStreamRef *>(static_cast<uint8_t *>(payload) - DATASTREAM_HEAD_SIZE);
}

DataStreamRef *stream_create(size_t size, void *context, DataStreamRef_finalizer finalizer, bool zeroed) {
  // Without this check the sum below could wrap around to a small block that the caller would then
  // overrun.
  if (size > SIZE_MAX - DATASTREAM_HEAD_SIZE) return nullptr;
  void *memory = zeroed ? block_calloc(DATASTREAM_HEAD_SIZE + size) : block_alloc(DATASTREAM_HEAD_SIZE + size);
  if (memory == nullptr) return nullptr;
  auto *ref = static_cast<DataStreamRef *>(memory);
  // block_alloc promises no cleared memory, so the head is wiped here in both cases. Null parent
  // and zero flags are what make DataStreamRef_release treat it as a plain head whose block it
  // frees. With `zeroed` false the payload keeps whatever bytes it had.
  std::memset(ref, 0, DATASTREAM_HEAD_SIZE);
  ref->finalizer_context = context;
  ref->finalizer = finalizer;
  count_init(ref->count, 1);
  return ref;
}

// The buffer that DataRef_create_w_pool places in the head's own block.
void *inline_buffer(DataRef *ref) {
  // One whole DataRef past the head. DataRef_release compares against this same address to
  // recognise a buffer that must not be freed on its own.
  return ref + 1;
}

// A new view head holding one count on `parent`; null when memory is short or
// the parent is dying (logged by its acquire). The caller sets the view address.
template <typename Ref>
Ref *view_head(Ref *parent, Ref *(*acquire_parent)(Ref *)) {
  auto *view = static_cast<Ref *>(block_calloc(sizeof(Ref)));
  if (view == nullptr) return nullptr;
  // The count is taken before the parent is stored, so a failed acquire has only the bare head to
  // give back. The release loops drop this count when the view dies.
  if (acquire_parent(parent) == nullptr) {
    block_free(view);
    return nullptr;
  }
  view->parent = parent;
  count_init(view->count, 1);
  return view;
}

DataRef *dataref_create(void *buffer, uint64_t owner_word) {
  // On a null result nothing was taken over: the buffer is still the caller's to free.
  if (buffer == nullptr) return nullptr;
  auto *ref = static_cast<DataRef *>(block_calloc(sizeof(DataRef)));
  if (ref == nullptr) return nullptr;
  ref->owner_word = owner_word;
  ref->memory = buffer;
  count_init(ref->count, 1);
  return ref;
}

}  // namespace

namespace korvo::rt {

// Rounds 0 to 63 stay on the processor, for locks held only briefly. From round 64 on the thread
// yields, so that a holder that lost its processor can run and let go.
void spin_backoff(uint32_t spins) {
  if (spins < 64) {
    __builtin_ia32_pause();
  } else {
    sched_yield();
  }
}

// The longest look: a round trip between two processes on this kind of
// host, so that a reply is met by looking.
constexpr uint32_t kLookMost = 60000;

uint32_t look_before_sleep() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // With a single processor in the affinity mask, looking would only keep the other side from
  // running, so the answer is 0, as it is when the mask cannot be read. A mask of four gives
  // 60000.
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1 ? kLookMost : 0;
}

}  // namespace korvo::rt

// ---- DataRef ----------------------------------------------------------------------

DataRef *DataRef_create(void *buffer) {
  // Without a finalizer at the last release the buffer goes to std::free, so it must then come
  // from malloc or its kin.
  return dataref_create(buffer, 0);
}

DataRef *DataRef_create2(void *buffer, uint64_t owner_word) {
  return dataref_create(buffer, owner_word);
}

DataRef *DataRef_create_w_pool(size_t size) {
  // An empty request still gets one byte, so `memory` points inside the block.
  const size_t bytes = size == 0 ? 1 : size;
  void *block = bytes <= SIZE_MAX - sizeof(DataRef) ? block_calloc(sizeof(DataRef) + bytes) : nullptr;
  if (block == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Out of memory");
    return nullptr;
  }
  auto *ref = static_cast<DataRef *>(block);
  ref->memory = inline_buffer(ref);
  count_init(ref->count, 1);
  return ref;
}

DataRef *DataRef_create_view(DataRef *parent, size_t offset) {
  if (parent == nullptr || parent->memory == nullptr) return nullptr;
  DataRef *view = view_head(parent, DataRef_acquire);
  // The view keeps its direct parent, even when that is itself a view, so chains can grow;
  // DataRef_release walks them.
  if (view != nullptr) view->memory = static_cast<uint8_t *>(parent->memory) + offset;
  return view;
}

DataRef *DataRef_acquire(DataRef *ref) {
  return acquire(ref);
}

// The finalizer is called for the root's buffer, never for a view's address. Example: a root with
// one view has count 2; releasing the root leaves 1, and releasing the view then frees the view's
// head, moves to the root, reaches 0 and finalizes the buffer.
void DataRef_release(DataRef *ref, DataRef_finalizer finalizer, void *context) {
  // Iterative so that a long chain of views cannot exhaust the stack.
  while (ref != nullptr && count_release(ref->count)) {
    DataRef *parent = ref->parent;
    if (parent == nullptr) {
      // An inline buffer is part of the head's block and goes with block_free below. A finalizer
      // still sees it, but must not free it.
      const bool in_block = ref->memory == inline_buffer(ref);
      if (finalizer != nullptr) {
        finalizer(ref->memory, context);
      } else if (!in_block) {
        std::free(ref->memory);
      }
    }
    block_free(ref);
    ref = parent;
  }
}

// ---- DataStreamRef ----------------------------------------------------------------

DataStreamRef *DataStreamRef_create(size_t size, void *finalizer_context, DataStreamRef_finalizer finalizer) {
  return stream_create(size, finalizer_context, finalizer, true);
}

DataStreamRef *DataStreamRef_create_dirty(size_t size, void *finalizer_context, DataStreamRef_finalizer finalizer) {
  // The payload is not cleared: write it before reading it.
  return stream_create(size, finalizer_context, finalizer, false);
}

DataStreamRef *DataStreamRef_create_w_pool(size_t size) {
  DataStreamRef *ref = stream_create(size, nullptr, nullptr, false);
  if (ref == nullptr) GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Out of memory");
  return ref;
}

// The memory stays the caller's: the last release neither frees it nor calls a finalizer, since
// the wipe leaves that null.
DataStreamRef *DataStreamRef_init_in_place(void *head) {
  auto *ref = static_cast<DataStreamRef *>(head);
  std::memset(ref, 0, DATASTREAM_HEAD_SIZE);
  ref->flags = DATASTREAM_IN_PLACE;
  count_init(ref->count, 1);
  return ref;
}

DataStreamRef *DataStreamRef_init_kept(void *head, void *finalizer_context, DataStreamRef_finalizer finalizer) {
  auto *ref = static_cast<DataStreamRef *>(head);
  std::memset(ref, 0, DATASTREAM_HEAD_SIZE);
  ref->flags = DATASTREAM_KEPT;
  ref->finalizer_context = finalizer_context;
  ref->finalizer = finalizer;
  count_init(ref->count, 1);
  return ref;
}

DataStreamRef *DataStreamRef_create_view(DataStreamRef *parent, size_t offset) {
  if (parent == nullptr) return nullptr;
  // Computed before the climb to the root, while `parent` is still the given head. Example: offset
  // 8 on a view at offset 16 gives root payload + 24. The new view counts on the root alone, so
  // the view in between may be released first.
  uint8_t *target = static_cast<uint8_t *>(DataStreamRef_get_object(parent)) + offset;
  while (parent->parent != nullptr) parent = parent->parent;
  DataStreamRef *view = view_head(parent, DataStreamRef_acquire);
  if (view != nullptr) view->view_target = target;
  return view;
}

DataStreamRef *DataStreamRef_create_view_ref(void *payload, size_t offset) {
  if (payload == nullptr) return nullptr;
  return DataStreamRef_create_view(head_of(payload), offset);
}

void *DataStreamRef_get_object(const DataStreamRef *ref) {
  if (ref == nullptr) return nullptr;
  if (ref->parent != nullptr) return ref->view_target;
  return payload_of(const_cast<DataStreamRef *>(ref));
}

DataStreamRef *DataStreamRef_acquire(DataStreamRef *ref) {
  return acquire(ref);
}

void *DataStreamRef_acquire_ref(void *payload) {
  if (payload == nullptr) return nullptr;
  DataStreamRef *ref = head_of(payload);
  if (ref->parent != nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot acquire view refstream");
    return nullptr;
  }
  return acquire(ref) != nullptr ? payload : nullptr;
}

void DataStreamRef_release(DataStreamRef *ref) {
  while (ref != nullptr && count_release(ref->count)) {
    DataStreamRef *parent = ref->parent;
    if (parent == nullptr) {
      // A kept head is the finalizer's once it runs (it may hand the head on
      // to another thread): nothing here reads it afterwards.
      const bool kept = (ref->flags & (DATASTREAM_IN_PLACE | DATASTREAM_KEPT)) != 0;
      // The payload is still valid here. For a plain head the block is freed just after, so its
      // finalizer must leave the block alone.
      if (ref->finalizer != nullptr) ref->finalizer(ref->finalizer_context, payload_of(ref));
      if (kept) return;
    }
    block_free(ref);
    ref = parent;
  }
}

void DataStreamRef_release_ref(void *payload) {
  if (payload != nullptr) DataStreamRef_release(head_of(payload));
}

// ---- EntityRef and WeakRef --------------------------------------------------------

void EntityRef_init(EntityRef *ref, void *object, EntityRef_destructor destructor) {
  if (ref == nullptr) return;
  ref->object = object;
  ref->destructor = destructor;
  std::atomic_ref<WeakRef *>(ref->weak).store(nullptr);
  count_init(ref->count, 1);
}

void *EntityRef_acquire(EntityRef *ref) {
  if (ref == nullptr) return nullptr;
  return count_acquire(ref->count, kRace) ? ref->object : nullptr;
}

void EntityRef_release(EntityRef *ref) {
  if (ref == nullptr || !count_release(ref->count)) return;
  // The count is already 0, so WeakRef_lock can no longer win a count. Emptying the slot also
  // makes its check of `weak` fail until `target` is cleared.
  WeakRef *weak = std::atomic_ref<WeakRef *>(ref->weak).exchange(nullptr);
  if (weak != nullptr) {
    {
      // A WeakRef_lock that already read `target` finishes with it before the
      // entity's memory can go away.
      korvo::rt::SpinGuard guard(weak->lock);
      std::atomic_ref<EntityRef *>(weak->target).exchange(nullptr);
    }
    // Drops the entity's own count; the record lives on while others hold it.
    WeakRef_release(weak);
  }
  // Last, because the destructor may free the memory that holds `ref`.
  if (ref->destructor != nullptr) ref->destructor(ref->object);
}

// The caller must hold a count on the entity. All callers share one record: the first call leaves
// its count at 2, one for the entity and one for the caller, and a second call makes it 3.
WeakRef *WeakRef_create(EntityRef *ref) {
  if (ref == nullptr) return nullptr;
  std::atomic_ref<WeakRef *> slot(ref->weak);
  WeakRef *weak = slot.load();
  if (weak == nullptr) {
    auto *candidate = static_cast<WeakRef *>(std::calloc(1, sizeof(WeakRef)));
    if (candidate == nullptr) return nullptr;
    candidate->target = ref;
    count_init(candidate->count, 1);
    WeakRef *expected = nullptr;
    // When two threads race, the loser frees its candidate and takes the winner's record, which
    // the failed exchange wrote into `expected`.
    if (slot.compare_exchange_strong(expected, candidate)) {
      weak = candidate;
    } else {
      std::free(candidate);
      weak = expected;
    }
  }
  return WeakRef_acquire(weak);
}

WeakRef *WeakRef_acquire(WeakRef *weak) {
  return acquire(weak);
}

void WeakRef_release(WeakRef *weak) {
  if (weak != nullptr && count_release(weak->count)) std::free(weak);
}

EntityRef *WeakRef_lock(WeakRef *weak) {
  if (weak == nullptr) return nullptr;
  // While this is held, EntityRef_release cannot get past clearing `target` to the destructor, so
  // reading the entity below is sound.
  korvo::rt::SpinGuard guard(weak->lock);
  EntityRef *target = std::atomic_ref<EntityRef *>(weak->target).load();
  if (target == nullptr || std::atomic_ref<WeakRef *>(target->weak).load() != weak) return nullptr;
  // A dying entity is not an error here: no race is logged.
  return korvo::rt::count_try_acquire(target->count) ? target : nullptr;
}

// ---- SocketRef --------------------------------------------------------------------

SocketRef *SocketRef_create(int32_t socket) {
  auto *ref = static_cast<SocketRef *>(std::calloc(1, sizeof(SocketRef)));
  // The socket is not closed on failure; it stays the caller's.
  if (ref == nullptr) return nullptr;
  ref->socket = socket;
  count_init(ref->count, 1);
  return ref;
}

SocketRef *SocketRef_acquire(SocketRef *ref) {
  return acquire(ref);
}

void SocketRef_release(SocketRef *ref) {
  if (ref == nullptr || !count_release(ref->count)) return;
  // An invalid descriptor may be wrapped too; then only the holder is freed.
  if (arch_socket_is_valid(ref->socket)) arch_socket_close(ref->socket);
  std::free(ref);
}
