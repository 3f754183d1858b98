// The writer history: a window of sequence numbers over a storage driver,
// with the drop, acknowledgement and read policies of one data writer.
//
// Ownership and threading:
// - The writer owns its Buffer (created and freed with it); the Buffer owns its
//   driver and one count on every entry of the window. Reads hand out entries
//   with a count of their own, so they outlive a concurrent removal.
// - `mutex` guards every field below it and every driver call: drivers do no
//   locking of their own. User threads push, the publisher engine reads,
//   resends and collects, the participant's timer thread acknowledges.
// - `avail` is a guard condition whose trigger value is computed (room in the
//   window); wait sets attached to it are woken after the mutex is released.
//   The writer detaches it from every wait set before Buffer_delete.
// - `room` is broadcast whenever `avail` is signalled, so a writer blocked on
//   a full window waits on the buffer itself (Buffer_wait_for_room) without
//   building a wait set per blocked write.
//
// Bounds: a bare Buffer is a window of at most `driver->capacity` positions
// (the drop policy decides what a full window gives up). A writer's history
// sets sample limits instead (Buffer_set_limits): then the window spans
// whatever positions its samples need, the ring grows to fit, and what
// bounds it is the number of samples held: KEEP_LAST keeps the last `depth`
// of each instance (an instance's oldest leaves as a hole), KEEP_ALL keeps
// up to `max_samples` in all and `max_per_instance` of one instance and
// refuses more until readers acknowledge.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "condition.h"
#include "data.h"

struct InstanceDriver;
struct Buffer;

enum : uint32_t { BUFFER_DROP_OLD = 0, BUFFER_DROP_NEW = 1 };
enum : uint32_t { BUFFER_ACK_DROP = 0, BUFFER_ACK_NOT_DROP = 1 };
enum : uint32_t { BUFFER_GET_HOLE = 0, BUFFER_GET_NOT_HOLE = 1 };

// The storage behind a Buffer; every driver begins with this table. Positions
// outside seq_first+1 to seq_last are clamped away unless a slot says
// otherwise. Called only under the owning Buffer's mutex.
struct BufferDriver {
  uint32_t capacity;   // positions the window may span
  uint64_t seq_first;  // highest position no longer held
  uint64_t seq_last;   // highest position ever entered
  uint64_t held;       // positions holding an entry (sample, piece or gap record)
  // Frees the driver and its storage, not the entries.
  void (*destroy)(BufferDriver *d);
  // Enter data at its sequence number, extending seq_last with holes. An
  // occupied position is refused unless `replace`, which frees the old entry.
  // The driver takes over the caller's count on success.
  bool (*sample_add)(BufferDriver *d, Data *data, bool replace);
  // Put a gap record at seq; an occupied position keeps a complete entry.
  bool (*sample_add_gap)(BufferDriver *d, uint64_t seq);
  // Walk from..to (clamped); positions at the head leave the window, others
  // become holes; `free` releases the entries. Answers the positions walked.
  uint64_t (*sample_remove_by_seq)(BufferDriver *d, uint64_t from, uint64_t to, bool free);
  // Copy positions max(from, seq_first+1) to min(to, seq_last, from'+max-1)
  // into out in order, holes as null; no counts are taken. Answers how many.
  uint32_t (*sample_get_by_seq)(BufferDriver *d, Data **out, uint32_t max, uint64_t from, uint64_t to);
  // Entries whose key hash equals `key_hash`, oldest first, at most max.
  uint32_t (*sample_get_by_keyhash)(BufferDriver *d, Data **out, uint32_t max, const uint8_t *key_hash);
  // The frames of Buffer_bitmap and Buffer_bitmap_gap; answer the last
  // position of the frame.
  uint64_t (*bitmap)(BufferDriver *d, uint32_t *missing, uint32_t *fragments, uint32_t count, uint64_t *from,
                     uint64_t *to);
  uint64_t (*bitmap_gap)(BufferDriver *d, uint32_t *bits, uint32_t count, uint64_t *from, uint64_t *to);
  // Drop everything up to seq: seq_first = seq, seq_last = max(seq_last, seq).
  void (*skip)(BufferDriver *d, uint64_t seq);
  // Room for `capacity` positions; false when memory is short.
  bool (*grow)(BufferDriver *d, uint32_t capacity);
  // Optional (null: positions are all kept alike). Keeps the samples of a
  // window that is mostly holes apart from its dense newest part, so that
  // capacity is needed only from the returned position on.
  uint64_t (*compact)(BufferDriver *d);
  void (*dump)(BufferDriver *d, const char *prefix, FILE *file);
};

// The in-memory driver: capacity from the argument, seq_first = seq_last = 0.
// Null after its level-6 line when memory is short.
BufferDriver *BufferDriver_memory(uint32_t capacity);

// The positions one instance holds in a writer's history, oldest first.
// Lives in the instance's record; guarded by the Buffer's mutex. Positions
// that left the window from its head are dropped lazily (prune).
class InstanceSeqs {
 public:
  uint32_t size() const { return count_; }
  uint64_t front() const { return ring_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % static_cast<uint32_t>(ring_.size());
    --count_;
  }
  // False when memory is short.
  bool push_back(uint64_t seq);
  // Forget positions at or below `first`.
  void prune(uint64_t first) {
    while (count_ > 0 && front() <= first) pop_front();
  }
  // Undo the last push_back.
  void drop_back() { --count_; }
  void clear() { head_ = count_ = 0; }

 private:
  std::vector<uint64_t> ring_;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

struct BufferAvailCondition {
  Condition head;
  Buffer *buffer;  // constant after create
};

class BufferReleaseRing;

struct Buffer {
  uint32_t drop_policy;  // constant after create
  uint32_t ack_policy;   // constant after create
  uint32_t get_policy;   // constant after create
  pthread_mutex_t mutex;
  pthread_cond_t room;          // with mutex: broadcast when positions leave the window
  BufferAvailCondition *avail;  // constant after create; one count held
  uint64_t first;               // guarded by mutex: highest position no longer held
  uint64_t last;                // written under mutex (atomic stores): highest position ever entered
  uint64_t acked;               // written under mutex (atomic stores): acknowledged by every reliable reader
  uint64_t rejected;            // guarded by mutex: pushes onto occupied positions
  BufferDriver *driver;         // guarded by mutex
  bool growable;                // set by the writer before first use
  // Sample limits (Buffer_set_limits, before first use); `limited` false
  // keeps the bare window bounded by the driver's capacity.
  bool limited;
  uint32_t depth;             // KEEP_LAST: samples kept per instance; 0: KEEP_ALL
  uint32_t max_samples;       // entries held at most; 0: no bound
  uint32_t max_per_instance;  // KEEP_ALL: of one instance; 0: no bound
  InstanceSeqs keyless;       // guarded by mutex: the one instance of a keyless topic
  uint32_t pacers;            // guarded by mutex: writes waiting in Buffer_wait_for_acked
  // Guarded by mutex: records acknowledged while the writer pushes, left to
  // its pushes to release (Buffer_release_on_push); null when off.
  BufferReleaseRing *release_ring;
  InstanceDriver *instancebuffer;
  size_t id;
  uint8_t writer_guid[16];
};

// Null after "Buffer out of memory: Cannot create Buffer" or "... Buffer's
// condition" (level 6). The Buffer takes over the driver only on success.
Buffer *Buffer_create(uint32_t drop, uint32_t ack, uint32_t get, BufferDriver *driver, InstanceDriver *instance_driver,
                      const uint8_t writer_guid[16]);
// Frees the entries of the window, the driver, the condition and the record.
void Buffer_delete(Buffer *buffer);
// Bound the history by samples instead of positions (see the top of this
// file); `drop_policy` BUFFER_DROP_OLD under KEEP_ALL gives up the oldest
// sample when full (nobody waits for acknowledgements), BUFFER_DROP_NEW
// refuses the new one.
void Buffer_set_limits(Buffer *buffer, uint32_t depth, uint32_t max_samples, uint32_t max_per_instance);

// Non-zero from a veto refuses the record before anything is locked.
typedef int (*Buffer_veto_fn)(Buffer *buffer, Data *data, void *arg);
// Enter one sample at its sequence number; on success the window takes over
// the caller's count. False when refused (at or below first, occupied, or no
// room under the drop policy).
bool Buffer_push(Buffer *buffer, Data *data, Buffer_veto_fn veto, void *arg);
// The same for a sample of one instance of a limited history (null: not
// counted per instance): KEEP_LAST gives up the instance's oldest sample to
// make room, KEEP_ALL refuses when the instance or the history is full. A
// refusal for the instance's bound sets *blocked_on (when not null) to the
// instance's oldest position: the one a wait must see leave.
bool Buffer_push_instance(Buffer *buffer, Data *data, InstanceSeqs *instance, uint64_t *blocked_on = nullptr);
// Take every sample of an instance out of the window (holes stay behind).
void Buffer_forget_instance(Buffer *buffer, InstanceSeqs *instance);
// Assemble DATA_FRAG pieces of one sequence number into one entry (a copy of
// the first piece's record with room for the whole sample); the caller keeps
// its record. A piece already present is rejected. When the last piece
// arrives the entry becomes kind DATA and *complete is set, unless the veto
// (called under the mutex) refuses it, which removes the entry again.
bool Buffer_push_frag(Buffer *buffer, Data *fragment, bool *complete, Buffer_veto_fn veto, void *arg);
// Enter data at its sequence number, freeing an entry already there.
bool Buffer_replace_by_keyhash(Buffer *buffer, Data *data);
// Positions from..to (holes as null), each entry with a count for the caller.
uint32_t Buffer_read_by_seq(Buffer *buffer, Data **out, uint32_t max, uint64_t from, uint64_t to);
uint32_t Buffer_read_by_keyhash(Buffer *buffer, Data **out, uint32_t max, const uint8_t *key_hash);
// Record that every reliable reader has seq; answers the positions removed.
uint64_t Buffer_acked(Buffer *buffer, uint64_t seq);
// From now on the records an acknowledgement takes out of the window are
// released by the pushes that follow (Buffer_push_instance, a few each)
// while the writer keeps pushing: their blocks then return to the pool on
// the writing thread, whose next records reuse them in its own cache.
// Nothing else changes: they leave the window at the acknowledgement as
// before. False (and off) when memory is short.
bool Buffer_release_on_push(Buffer *buffer);

// 1 kept (the window's count passes to the callee), 0 not wanted (released),
// -1 stop before this sample.
typedef int (*Buffer_collect_fn)(Buffer *buffer, Data *sample, void *arg);
// Hand the oldest samples to the callback and advance the window past what
// was walked; answers how many the callback kept.
uint32_t Buffer_collect(Buffer *buffer, Buffer_collect_fn callback, void *arg, uint32_t max);
// The same walk, moving every sample walked into out (the caller owns them).
uint32_t Buffer_take(Buffer *buffer, Data **out, uint32_t max);

// GAP frame: bit i (most significant bit first in each 32-bit word) stands
// for *from + i; set for holes and gaps. Answers the bits of the frame (0: no
// bitmap, *from set to first + 1). Bits past *to are cleared.
uint32_t Buffer_bitmap_gap(Buffer *buffer, uint32_t *bits, uint32_t count, uint64_t *from, uint64_t *to);
// The same frame over missing positions (no complete sample) and, apart,
// positions holding an incomplete one.
uint32_t Buffer_bitmap(Buffer *buffer, uint32_t *missing, uint32_t *fragments, uint32_t count, uint64_t *from,
                       uint64_t *to);

void Buffer_seq(Buffer *buffer, uint64_t *first, uint64_t *last);
uint64_t Buffer_size(Buffer *buffer);
// Entries held (samples, pieces and gap records), holes not counted.
uint64_t Buffer_held(Buffer *buffer);
// A position numbered but needed by nobody: the window moves past seq.
void Buffer_skip(Buffer *buffer, uint64_t seq);
// A gap at seq under the push rules (no growth).
bool Buffer_gap(Buffer *buffer, uint64_t seq);
// Room in the window: the availability condition's trigger value.
bool Buffer_AvailGuardCondition_get_trigger_value(void *condition);
// Block until the window has room (and, when `blocked_on` is not 0, that
// position may leave: see Buffer_push_instance) or `timeout_ns` has passed
// (monotonic clock; below 0: no limit); true when there is room. Allocates
// nothing.
bool Buffer_wait_for_room(Buffer *buffer, int64_t timeout_ns, uint64_t blocked_on = 0);
// Pacing of a reliable writer by its readers' acknowledgements, so that it
// runs only a window of samples ahead of the slowest instead of overrunning
// their socket buffers and turning the stream into repairs. Blocks while
// `window` or more positions after the acknowledged one are entered, at most
// `timeout_ns` (monotonic clock; 0: only looks); true when the write may go
// on. A wait that ends without room marks the window stalled (`*stalled`,
// the writer's field, written under the mutex with atomic stores, as `last`
// and `acked` are, for the first look without it) and answers false; later calls
// answer true at once for another `window` positions, so an unresponsive
// reader costs one wait per window, not one per write, and a reader held up
// by a lost sample is not flooded by a writer that stopped pacing.
// Allocates nothing.
bool Buffer_pace(Buffer *buffer, uint64_t window, int64_t timeout_ns, uint64_t *stalled);
void Buffer_dump(Buffer *buffer, const char *prefix, FILE *file);

// What a window position holds, told by the record's fields.
enum BufferEntryKind { BUFFER_ENTRY_HOLE, BUFFER_ENTRY_GAP, BUFFER_ENTRY_SAMPLE, BUFFER_ENTRY_FRAG };
inline BufferEntryKind Buffer_entry_kind(const Data *data) {
  if (data == nullptr) return BUFFER_ENTRY_HOLE;
  if (data->kind == RTPS_KIND_DATA_FRAG) return BUFFER_ENTRY_FRAG;
  if (Data_has_data(data) || data->sample.inline_qos_length != 0) return BUFFER_ENTRY_SAMPLE;
  return BUFFER_ENTRY_GAP;
}
