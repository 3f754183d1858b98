// The event engine: one worker thread with queues of small work items, used
// by participants (protocol work, listener calls), publishers and the
// persistence service. The engine queues, orders, bounds, dispatches and
// cancels events; what a type code means is the owner's dispatch callback's.
//
// Ownership and threading:
// - The owner allocates the record zero-filled, hands it to korvo_event_init
//   and frees it only through korvo_event_destroy.
// - A node belongs to its queue while queued; the engine frees it after the
//   dispatch (or the cancel callback) has run. Callbacks must not keep it.
// - Any thread may post and cancel. The normal, timer, data and next-tick
//   queues each have a one-byte spin lock, held only while linking and
//   unlinking; no two queue locks are ever held together, and no callback
//   runs under a queue lock (a cancel callback may post or cancel again).
// - `drain_lock` is held for a whole pass (moving events into the ready queue
//   and dispatching them), so exactly one thread runs a pass at a time: the
//   engine's own thread, or an owner calling korvo_event_drain. Lock order:
//   drain_lock before any queue lock; the pass releases drain_lock before it
//   takes the timer lock and parks its thread to sleep.
// - Queue counts are atomics: the pass reads them without the queue lock to
//   skip empty or bounded queues, then re-reads under the lock.
// - The bound of one pass and of the data queue is the configuration's
//   EVENT_DATA_BUFFER_MAX_SIZE (read on every use; values below 2 count as 2,
//   since a pass takes at most bound - 1 events).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <korvodds/arch.h>

#include "parker.h"
#include "ref_core.h"

struct korvo_event;
struct korvo_event_node;

typedef void (*korvo_event_dispatch_fn)(korvo_event_node *node);
typedef void (*korvo_event_cancel_fn)(korvo_event_node *node);
typedef void (*korvo_event_nextick_fn)(korvo_event *engine, uint64_t word1, uint64_t word2, uint64_t word3);
// Predicate of korvo_event_cancel: true for events to remove.
typedef bool (*korvo_event_selector_fn)(const korvo_event_node *node, uint64_t key);
// Names one queued next-tick callback. Handles are never reused by an engine,
// so one kept after its callback ran names nothing; 0 names nothing at all.
typedef uint64_t korvo_event_nextick_handle;

// One queued event.
struct korvo_event_node {
  uint32_t type;
  uint64_t due_time;  // monotonic ns (arch_monotime); 0 for other events; a next-tick node: its handle
  uint64_t word1;     // user words; a next-tick node: the callback's three arguments
  uint64_t word2;
  uint64_t word3;
  uint64_t word4;                // a next-tick node: the callback
  korvo_event_cancel_fn cancel;  // run instead of the dispatch when dropped, refused or cancelled
  korvo_event_node *prev;
  korvo_event_node *next;
};

// A doubly linked list between two sentinels, with its count.
struct korvo_event_queue {
  uint8_t lock;  // spin lock (unused by the ready queue, which drain_lock guards)
  korvo_event_node head;
  korvo_event_node tail;
  std::atomic<uint64_t> count;  // written under the queue's lock
};

struct korvo_event {
  char name[24];                                  // constant after init; names the thread
  std::atomic<arch_thread *> thread;              // null before start; its running flag is "alive"
  uint8_t drain_lock;                             // spin lock held for a whole pass
  korvo::Parker parker;                           // where the thread sleeps between passes
  pthread_mutex_t wake_mutex;                     // guards the room waiters' condition
  std::atomic<korvo_event_dispatch_fn> dispatch;  // set by start
  korvo_event_queue normal_queue;                 // FIFO, guarded by its lock
  korvo_event_queue timer_queue;                  // by due time, ties in posting order; its lock
  korvo_event_queue data_queue;                   // FIFO of type 0x300, bounded; its lock
  korvo_event_queue ready_queue;                  // the current pass; guarded by drain_lock
  korvo_event_queue nextick_queue;                // FIFO of next-tick callbacks; its lock
  // Posts that asked for a wake-up, and whether the thread is about to park
  // or parked. A poster unparks only a sleeping engine; an engine that is
  // about to sleep first looks whether anything was posted since its pass
  // began (both sequentially consistent, so one of the two always sees the
  // other).
  std::atomic<uint64_t> posts;
  std::atomic<uint8_t> sleeping;
  // How long the engine's thread looks for new posts before it sleeps; used
  // by that thread only.
  korvo::rt::LookPace look;
  // When a sleeping engine wakes by itself (monotonic ns, UINT64_MAX: only
  // when woken); stored before `sleeping`. A timer due no earlier needs no
  // wake-up: the engine looks at its timers when it wakes anyway.
  std::atomic<uint64_t> sleep_deadline;
  // Set by the engine's thread when it found drain_lock held by a borrowed
  // thread (korvo_event_drain) and went to sleep instead of spinning; the
  // holder, after its pass, clears it and wakes the thread when work is left.
  std::atomic<uint8_t> turned_away;
  std::atomic<uint64_t> idle_passes;     // passes that found nothing and slept
  std::atomic<uint64_t> nextick_serial;  // the last next-tick handle given out
  // Received records the full data queue refused (each one went to its
  // cancel callback instead of the dispatch).
  std::atomic<uint64_t> data_dropped;
  // Posters waiting for room in the data queue (korvo_event_add2_wait): a
  // pass that takes data events signals `room_cond` (under wake_mutex) when
  // there are any.
  std::atomic<uint32_t> room_waiters;
  pthread_cond_t room_cond;  // monotonic clock
  // Threads that keep the engine past their hold on its owner: a held
  // wake-up of a korvo_event_wake_batch, or a pass that batch runs here.
  // The owner lets the engine go once nothing can post to it any more, but
  // such a thread still wakes or drains it after that; destroying waits
  // until they are done.
  std::atomic<uint32_t> holders;
};

// Received-data events, the only type the data queue takes.
inline constexpr uint32_t KORVO_EVENT_DATA = 0x300;

// Copy the name (at most 23 characters), set every queue empty, create the
// locks and the condition variable. False only for a null engine (or when the
// system refuses the mutex or condition variable).
bool korvo_event_init(korvo_event *engine, const char *name);
// Store `dispatch` and start the thread. False for a null engine, a started
// engine, or when the thread cannot be created or started.
bool korvo_event_start(korvo_event *engine, korvo_event_dispatch_fn dispatch);
// The thread body: passes until the thread's running flag clears.
void *korvo_event_run(void *engine);
// One pass in the calling thread. With `nonblocking` set, answers non-zero at
// once when another thread holds the drain lock, and never sleeps; without it
// a pass that finds nothing sleeps until the earliest timer or a post, at
// most 1 s (16 ms under IO_PASSTHROUGH, whose immediate posts give no
// wake-up); the engine's own thread has no such limit. 0 after the pass.
int korvo_event_drain(korvo_event *engine, bool nonblocking);

// Post an event with one to four user words (the others 0); `delay` in ns (0
// and 1 are immediate). True when queued; false when `cancel` (if any) has
// already run instead: no running thread, no memory, or a full data queue.
bool korvo_event_add(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, korvo_event_cancel_fn cancel);
bool korvo_event_add2(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                      korvo_event_cancel_fn cancel);
bool korvo_event_add3(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                      uint64_t word3, korvo_event_cancel_fn cancel);
bool korvo_event_add4(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                      uint64_t word3, uint64_t word4, korvo_event_cancel_fn cancel);
// korvo_event_add2 for a received record that would rather wait than be
// dropped: while the data queue is full, wait up to `max_wait` ns for a pass
// to take events from it, then post (and when it is still full, drop as
// korvo_event_add2 does). A thread inside a pass of this very engine never
// waits (nothing else would empty the queue).
bool korvo_event_add2_wait(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                           korvo_event_cancel_fn cancel, uint64_t max_wait);
// True when the calling thread is running a pass of any engine.
bool korvo_event_in_pass();
// True when the calling thread is running a pass of `engine` (null: false):
// whoever would stop that engine from there would wait for itself.
bool korvo_event_in_pass_of(const korvo_event *engine);
// While one of these lives in a thread, the wake-ups of that thread's posts
// are held back and given when the outermost one ends, once per engine: a
// receive thread that queues the records of a batch of datagrams wakes the
// protocol engine once, and the engine takes the whole batch in one pass
// instead of waking at the first record and passing over a few at a time.
// Nothing waits on a held wake-up: a post that has to wait for room in a
// full queue gives the held ones first. A timer is never held: it wakes an
// engine that would sleep past it at once, since the pass drain_here runs
// in place of a wake-up takes only what is due.
class korvo_event_wake_batch {
 public:
  korvo_event_wake_batch();
  ~korvo_event_wake_batch();
  korvo_event_wake_batch(const korvo_event_wake_batch &) = delete;
  korvo_event_wake_batch &operator=(const korvo_event_wake_batch &) = delete;
  // Run, in this thread, a pass of each engine whose wake-up is held and
  // that no other thread is draining, instead of waking its thread: the
  // records just queued are taken without a thread hand-off. An engine
  // another thread drains keeps its wake-up.
  void drain_here();

 private:
  const korvo_event_wake_batch *outer_;  // the thread's batch around this one
};
// Inside a korvo_event_wake_batch: the calling thread takes `engine`'s pass
// for the rest of the batch, when no other thread runs one, the engine runs
// and no received record waits in its data queue; records the caller
// dispatches itself then go in order with every one posted before them. True
// while this thread holds it (taken now or earlier in the batch; one engine
// per batch). The batch's drain_here, or its end, runs the pass over what
// was queued meanwhile and the next-tick callbacks, and lets it go.
bool korvo_event_batch_pass(korvo_event *engine);
// While one of these lives, the calling thread holds `engine`'s drain lock
// as a pass would, when no other thread was running a pass (held()): what
// the engine's passes alone may touch (a participant's reader state) is
// touched here by this thread, in order with the passes before and after.
// Nothing queued is dispatched but the next-tick callbacks, which run when
// it ends as at the end of a pass; anything else posted meanwhile is taken
// by the next pass, the engine's thread woken for it then.
// `spins`: rounds of backing off while another thread holds the lock before
// giving up (the wait stays bounded: no lock the caller holds can make it a
// deadlock).
class korvo_event_exclusive {
 public:
  korvo_event_exclusive(korvo_event *engine, uint32_t spins);
  ~korvo_event_exclusive();
  korvo_event_exclusive(const korvo_event_exclusive &) = delete;
  korvo_event_exclusive &operator=(const korvo_event_exclusive &) = delete;
  bool held() const { return engine_ != nullptr; }

 private:
  korvo_event *engine_;
  const korvo_event *previous_;
  const korvo_event *previous_borrowed_ = nullptr;
};
// Received records the full data queue has refused so far.
uint64_t korvo_event_data_dropped(const korvo_event *engine);

// Queue callback(engine, word1, word2, word3) to run at the end of the next
// pass. The handle for korvo_event_cancel_nextick, or 0 after `cancel` ran
// (null engine or callback, no running thread, no memory).
korvo_event_nextick_handle korvo_event_add_nextick(korvo_event *engine, korvo_event_nextick_fn callback, uint64_t word1,
                                                   uint64_t word2, uint64_t word3, korvo_event_cancel_fn cancel);

// Remove queued events of `type` from the one queue that type is posted to
// (data queue: every node) whose word `selector` (1..4) equals `key`, or, for
// any other selector value, which the predicate function it holds accepts.
// Each removed node's cancel callback runs once the queue lock is released.
// Answers the number removed.
uint32_t korvo_event_cancel(korvo_event *engine, uint32_t type, uintptr_t selector, uint64_t key);
inline uint32_t korvo_event_cancel(korvo_event *engine, uint32_t type, korvo_event_selector_fn selector, uint64_t key) {
  return korvo_event_cancel(engine, type, reinterpret_cast<uintptr_t>(selector), key);
}
// True when the 16 bytes `word2` points to equal the 16 bytes at `key` (a GUID).
bool select_guid_event_cancel_selector(const korvo_event_node *node, uint64_t key);
// True when the GUID `word2` points to begins with the 12-byte prefix at `key`.
bool select_guid_prefix_event_cancel_selector(const korvo_event_node *node, uint64_t key);
// Remove the next-tick callback `handle` names if it has not run yet (nothing
// when it ran, was cancelled, or `handle` is 0), running its cancel callback.
void korvo_event_cancel_nextick(korvo_event *engine, korvo_event_nextick_handle handle);
// Drop every queued event of every queue, running the cancel callbacks. For a
// stopped engine: takes no queue lock.
void korvo_event_cancel_all(korvo_event *engine);
// Stop and join the thread (not from the engine's own thread). Nothing for null.
void korvo_event_stop(korvo_event *engine);
// Tell the thread to stop and wake it, without waiting for it: an owner
// stopping several threads tells them all first, then joins each with
// korvo_event_stop, so that they wind down together.
void korvo_event_request_stop(korvo_event *engine);
// Stop a thread still running, cancel everything, release the locks and the
// thread record, free the record.
void korvo_event_destroy(korvo_event *engine);
