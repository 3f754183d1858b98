// Reference-counted holders of the runtime: byte buffers (DataRef), payload
// streams with their bytes behind a fixed head (DataStreamRef), the lifetime
// count embedded in entities (EntityRef) with its weak form (WeakRef), and
// shared socket descriptors (SocketRef).
//
// The heads, the payload streams and DataRef_create_w_pool's buffers come
// from the runtime's block pool (block_pool.h). Discipline shared by all of them: a signed 32-bit count, 1 at creation,
// changed only by atomic read-modify-write; an acquire never raises a count
// from zero (it logs "Race Condition Detected" at level 6 and answers null);
// the caller that takes the count from 1 to 0 releases the resource. No locks,
// except the one-byte spin lock inside a WeakRef that keeps an entity's memory
// valid while WeakRef_lock looks at it. Fields other than the counts, an
// entity's `weak` slot and a weak reference's `target` are written only
// before the holder is shared or by the last releaser.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- DataRef: a byte buffer, or a view onto part of another DataRef's ----------

// Called instead of freeing the buffer when the last count goes; it owns the
// buffer from then on.
typedef void (*DataRef_finalizer)(void *memory, void *context);

struct DataRef {
  DataRef *parent;      // the DataRef this one views, or null; constant after create
  uint64_t owner_word;  // stored for the owner, never interpreted
  int32_t count;        // atomic
  void *memory;         // the buffer (a view: parent's buffer + offset); constant after create
};

// A head over an existing heap buffer (freed with free() unless a finalizer is
// given to the last release). Null for a null buffer or when memory is short.
DataRef *DataRef_create(void *buffer);
DataRef *DataRef_create2(void *buffer, uint64_t owner_word);
// Allocates the head and a zeroed buffer of `size` bytes as one pooled block
// (the buffer right after the head); logs "Out of memory" at level 4 and
// answers null on failure.
DataRef *DataRef_create_w_pool(size_t size);
// A view whose memory is the parent's buffer + offset; holds one count on the
// parent. Null for a null parent, a parent without buffer, a dying parent
// (logged as a race) or when memory is short.
DataRef *DataRef_create_view(DataRef *parent, size_t offset);
// The same holder with one more count, or null (null holder, or dying: logged).
DataRef *DataRef_acquire(DataRef *ref);
// Drop one count. The last one: a view releases its parent (passing on the
// finalizer and context) and frees its head; a plain holder calls
// finalizer(memory, context) when given, else frees the buffer, then frees
// its head. The buffer of DataRef_create_w_pool goes with its head: a
// finalizer may clear what it holds but must not free it. Null is ignored.
void DataRef_release(DataRef *ref, DataRef_finalizer finalizer, void *context);

// ---- DataStreamRef: a payload behind a 48-byte head, or a view ------------------

// Run as finalizer(context, payload) before a plain stream's memory is freed.
typedef void (*DataStreamRef_finalizer)(void *context, void *payload);

// The head lies in memory the stream does not own (a slot of a shared sample
// pool): the last release runs the finalizer but frees nothing.
inline constexpr uint32_t DATASTREAM_IN_PLACE = 0x1;
// The finalizer keeps head and payload for another use (a reader's pool of
// lent samples): the last release hands them to it and frees nothing. With
// either flag nothing reads the head after the finalizer, which may pass it
// to another thread.
inline constexpr uint32_t DATASTREAM_KEPT = 0x2;

// One layout for heap streams and for the heads placed in front of every slot
// of a data-sharing segment (which other processes map): 48 bytes, payload
// right after the head for a plain stream.
struct DataStreamRef {
  DataStreamRef *parent;              // 0: the stream this one views, or null
  void *finalizer_context;            // 8
  DataStreamRef_finalizer finalizer;  // 16: optional, plain streams only
  int32_t count;                      // 24: atomic
  uint32_t flags;                     // 28: DATASTREAM_IN_PLACE, DATASTREAM_KEPT
  void *view_target;                  // 32: a view's first byte; null for a plain stream
  int64_t sequence_number;            // 40: shared-pool slot: sequence number of the sample
                                      //     last placed in it; 0 otherwise
};
inline constexpr size_t DATASTREAM_HEAD_SIZE = 48;
static_assert(sizeof(DataStreamRef) == DATASTREAM_HEAD_SIZE);
static_assert(offsetof(DataStreamRef, parent) == 0);
static_assert(offsetof(DataStreamRef, finalizer_context) == 8);
static_assert(offsetof(DataStreamRef, finalizer) == 16);
static_assert(offsetof(DataStreamRef, count) == 24);
static_assert(offsetof(DataStreamRef, flags) == 28);
static_assert(offsetof(DataStreamRef, view_target) == 32);
static_assert(offsetof(DataStreamRef, sequence_number) == 40);

// A plain stream of `size` zeroed (create) or uninitialised (create_dirty)
// payload bytes; null when memory is short or the size cannot be allocated.
DataStreamRef *DataStreamRef_create(size_t size, void *finalizer_context, DataStreamRef_finalizer finalizer);
DataStreamRef *DataStreamRef_create_dirty(size_t size, void *finalizer_context, DataStreamRef_finalizer finalizer);
// Uninitialised bytes, no finalizer; logs "Out of memory" at level 4 on failure.
DataStreamRef *DataStreamRef_create_w_pool(size_t size);
// Make `head` (48 bytes followed by the payload, in memory the stream does not
// own) a plain stream with count 1 and DATASTREAM_IN_PLACE. Returns head.
DataStreamRef *DataStreamRef_init_in_place(void *head);
// Make `head` (48 bytes followed by the payload, memory that `finalizer`
// owns) a plain stream with count 1 and DATASTREAM_KEPT, whose last release
// runs finalizer(finalizer_context, payload). Returns head.
DataStreamRef *DataStreamRef_init_kept(void *head, void *finalizer_context, DataStreamRef_finalizer finalizer);
// A view of the parent's payload from `offset` on; holds one count on the
// stream that owns the bytes (a view given as parent is resolved to its own
// parent). Null for a null parent, a dying parent (logged) or short memory.
DataStreamRef *DataStreamRef_create_view(DataStreamRef *parent, size_t offset);
// The same from a plain stream's payload address.
DataStreamRef *DataStreamRef_create_view_ref(void *payload, size_t offset);
// Payload address: view_target for a view, the byte after the head otherwise;
// null for null.
void *DataStreamRef_get_object(const DataStreamRef *ref);
DataStreamRef *DataStreamRef_acquire(DataStreamRef *ref);
// Raise the count of the plain stream whose payload starts at `payload` and
// return payload (null for null); a view logs "Cannot acquire view refstream"
// at level 3 and answers null, a dying stream is logged as a race.
void *DataStreamRef_acquire_ref(void *payload);
// Drop one count; the last one releases a view's parent and frees the view
// head, or runs a plain stream's finalizer and frees it (unless in place).
void DataStreamRef_release(DataStreamRef *ref);
// The same from a plain stream's payload address (null ignored).
void DataStreamRef_release_ref(void *payload);

// ---- EntityRef and WeakRef ------------------------------------------------------

struct WeakRef;

typedef void (*EntityRef_destructor)(void *object);

// Embedded in every entity and proxy record.
struct EntityRef {
  int32_t count;                    // atomic
  void *object;                     // answered by EntityRef_acquire; constant after init
  EntityRef_destructor destructor;  // run with object at zero; constant after init
  WeakRef *weak;                    // the shared weak reference or null; atomic
};

// Separately allocated; shared by every weak holder of one entity.
struct WeakRef {
  EntityRef *target;  // cleared (under lock) before the entity's destructor runs
  int32_t count;      // atomic: one share held by the entity, plus one per holder
  uint8_t lock;       // spin lock guarding the look at target in WeakRef_lock
};

// Count 1, no weak reference. Nothing for a null ref.
void EntityRef_init(EntityRef *ref, void *object, EntityRef_destructor destructor);
// `object` with one more count, or null (null ref, or dying: logged).
void *EntityRef_acquire(EntityRef *ref);
// Drop one count. The last one detaches the weak reference (no WeakRef_lock
// succeeds from then on), then runs the destructor with the object.
void EntityRef_release(EntityRef *ref);
// The entity's shared weak reference with one more count for the caller,
// created on first use; null for null or when memory is short. The caller
// holds a count on `ref`.
WeakRef *WeakRef_create(EntityRef *ref);
WeakRef *WeakRef_acquire(WeakRef *weak);
// Drop one count; frees the holder at zero.
void WeakRef_release(WeakRef *weak);
// The entity's EntityRef with its count raised, or null when the entity is
// gone or going (or `weak` is null).
EntityRef *WeakRef_lock(WeakRef *weak);

// ---- SocketRef ------------------------------------------------------------------

struct SocketRef {
  int32_t count;   // atomic
  int32_t socket;  // constant after create
};

// Count 1; null when memory is short.
SocketRef *SocketRef_create(int32_t socket);
SocketRef *SocketRef_acquire(SocketRef *ref);
// Drop one count; the last one closes a valid descriptor and frees the holder.
void SocketRef_release(SocketRef *ref);
