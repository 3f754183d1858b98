// The event engine: posting, the drain pass, the thread body, cancelling and
// the engine's life. See event.h for who owns what and which lock guards what.

#include "event.h"
#include "event_wake_now.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "block_pool.h"
#include "config.h"
#include "pthread_guard.h"
#include "ref_core.h"

namespace {

using korvo::rt::runtime_log;
using korvo::rt::SpinGuard;

// An idle engine sleeps until its next timer or a post wakes it, without a
// time-out when no timer is queued: every post, stop and handed-back pass
// signals a sleeping engine, except a timer due no earlier than the engine
// wakes anyway and a post made by a receive thread's pass of the engine
// (that pass looks at what it left when it ends). Only immediate posts under IO_PASSTHROUGH give
// no wake-up, so then it also looks every 16 ms. A borrowed thread (an
// owner's blocking korvo_event_drain) that finds nothing returns after at
// most a second: its caller waits for its pass, not for the engine's work.
constexpr uint64_t kPassthroughIdleSleep = 16000000;  // ns
constexpr uint64_t kBorrowedIdleSleep = 1000000000;   // ns
constexpr uint64_t kDefaultBound = 1024;
constexpr uint64_t kRoomSlice = 1000000;  // ns: a room waiter looks again at least this often

// The engine whose pass the calling thread is running (null outside passes):
// a poster inside a pass of the engine it posts to must not wait for room.
thread_local const korvo_event *tl_draining = nullptr;
// The engine whose pass a receive thread runs on the engine's behalf
// (korvo_event_wake_batch::drain_here): what that pass posts to the engine
// is looked at once the pass ends, instead of waking the engine's thread
// while the pass holds the lock that thread would wait for. (A delivering
// thread's own pass, korvo_event_drain, wakes it: there the engine's thread
// takes over the records while the delivering thread goes back to its
// writer.)
thread_local const korvo_event *tl_borrowed = nullptr;

// Event nodes come from the block pool: posting and dispatching in steady
// state recycle them instead of calling the C allocator per event.
korvo_event_node *new_node() {
  return static_cast<korvo_event_node *>(korvo::rt::block_alloc(sizeof(korvo_event_node)));
}
void free_node(korvo_event_node *node) {
  korvo::rt::block_free(node);
}

// ---- Configuration ----------------------------------------------------------------

const Config *config() {
  return std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
}

// Bound of one pass and of the data queue. A pass takes at most bound - 1
// events, so a bound below 2 would never dispatch anything: it counts as 2.
uint64_t bound() {
  const Config *c = config();
  const uint64_t value = c != nullptr ? c->extra.event_data_buffer_max_size : kDefaultBound;
  return value < 2 ? 2 : value;
}

bool io_passthrough() {
  const Config *c = config();
  return c != nullptr && c->extra.io_passthrough != 0;
}

// ---- Lists ----------------------------------------------------------------------------

void queue_init(korvo_event_queue &q) {
  q.lock = 0;
  q.head.prev = nullptr;
  q.head.next = &q.tail;
  q.tail.prev = &q.head;
  q.tail.next = nullptr;
  q.count.store(0);
}

bool queue_empty(const korvo_event_queue &q) {
  return q.head.next == &q.tail;
}

korvo_event_node *queue_front(korvo_event_queue &q) {
  return queue_empty(q) ? nullptr : q.head.next;
}

void link_before(korvo_event_queue &q, korvo_event_node *position, korvo_event_node *node) {
  node->prev = position->prev;
  node->next = position;
  position->prev->next = node;
  position->prev = node;
  q.count.store(q.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void append(korvo_event_queue &q, korvo_event_node *node) {
  link_before(q, &q.tail, node);
}

void unlink(korvo_event_queue &q, korvo_event_node *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = nullptr;
  q.count.store(q.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

// ---- Posting --------------------------------------------------------------------------

enum class Route { kNormal, kTimer, kData };

bool is_timer_type(uint32_t type) {
  return type >= 0x40000000 && type <= 0x6FFFFFFF;
}

Route route_of(uint32_t type, uint64_t delay) {
  const bool immediate = delay < 2;
  if (type < 0x10000000) {
    if (!immediate) return Route::kTimer;
    return type == KORVO_EVENT_DATA ? Route::kData : Route::kNormal;
  }
  if (is_timer_type(type)) return Route::kTimer;
  return immediate ? Route::kNormal : Route::kTimer;
}

bool alive(const korvo_event *e) {
  return e != nullptr && arch_thread_is_running(e->thread.load(std::memory_order_acquire));
}

// The cancel callback of a refused event, with a temporary node.
void refuse(korvo_event_cancel_fn cancel, uint32_t type, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4) {
  if (cancel == nullptr) return;
  korvo_event_node tmp{type, 0, w1, w2, w3, w4, cancel, nullptr, nullptr};
  cancel(&tmp);
}

void wake(korvo_event *e) {
  e->parker.unpark();
}

// The wake-up of a post: an engine that is busy looks at its queues again
// before it sleeps, so only a sleeping one costs the wake-up.
void nudge(korvo_event *e) {
  e->posts.fetch_add(1);
  if (tl_borrowed == e) return;
  if (e->sleeping.load() != 0) wake(e);
}

// The wake-up of a timer due at `due`: only an engine that sleeps past it.
void nudge_timer(korvo_event *e, uint64_t due) {
  e->posts.fetch_add(1);
  if (e->sleeping.load() != 0 && due < e->sleep_deadline.load()) wake(e);
}

// The end of a thread's hold on `e` (korvo_event::holders): its last use.
void let_go(korvo_event *e) {
  e->holders.fetch_sub(1);
}

// The wake-ups a korvo_event_wake_batch holds back in this thread. The post
// count is raised only when the wake-up is given, after the events are
// queued: an engine that looked before then and went to sleep is woken.
struct HeldWakes {
  static constexpr size_t kEngines = 4;
  uint32_t depth = 0;
  size_t count = 0;
  korvo_event *engines[kEngines] = {};
  // The innermost korvo_event_wake_batch of the thread, and the engine whose
  // pass the thread holds for the batch `pass_batch` (korvo_event_batch_pass).
  const korvo_event_wake_batch *batch = nullptr;
  const korvo_event_wake_batch *pass_batch = nullptr;
  korvo_event *pass_engine = nullptr;

  // False when the wake-up must be given now (no batch, or no slot left).
  bool hold(korvo_event *e) {
    if (depth == 0) return false;
    for (size_t i = 0; i < count; ++i)
      if (engines[i] == e) return true;
    if (count == kEngines) return false;
    e->holders.fetch_add(1);
    engines[count++] = e;
    return true;
  }
  void give() {
    for (size_t i = 0; i < count; ++i) {
      nudge(engines[i]);
      let_go(engines[i]);
    }
    count = 0;
  }
  void drop(size_t i) {
    engines[i] = engines[--count];
    engines[count] = nullptr;
  }
};
thread_local constinit HeldWakes tl_held{};

void nudge_or_hold(korvo_event *e) {
  if (!tl_held.hold(e)) nudge(e);
}

// Returns the node's due time.
uint64_t insert_timer(korvo_event *e, korvo_event_node *node, uint64_t delay) {
  korvo_event_queue &q = e->timer_queue;
  const uint32_t type = node->type;  // the node may run as soon as the lock is released
  uint64_t now;
  uint64_t due;
  bool overflow;
  {
    SpinGuard guard(q.lock);
    now = arch_monotime();
    overflow = __builtin_add_overflow(now, delay, &node->due_time);
    if (overflow) node->due_time = UINT64_MAX;
    // After every node due at the same time or earlier: ties keep posting order.
    korvo_event_node *position = q.head.next;
    while (position != &q.tail && position->due_time <= node->due_time) position = position->next;
    due = node->due_time;
    link_before(q, position, node);
  }
  if (overflow)
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG,
               "Event Timer event detected overflow: type: %08x, time: %lu, delay: %lu", type,
               static_cast<unsigned long>(now), static_cast<unsigned long>(delay));
  return due;
}

bool data_full(korvo_event *e) {
  return e->data_queue.count.load() >= bound();
}

// Record a refused received record. The first refusal and every power of two
// after it are logged, so that a flood of them cannot flood the log.
void count_drop(korvo_event *e) {
  const uint64_t dropped = e->data_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((dropped & (dropped - 1)) == 0)
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Event Data queue of %s full: %lu received records dropped", e->name,
               static_cast<unsigned long>(dropped));
}

// Wait until the data queue has room, the deadline passes or the engine
// stops. The waiter count is raised before the queue is looked at and the
// pass lowers the queue count before it looks at the waiters, so one of the
// two always sees the other.
void wait_for_room(korvo_event *e, uint64_t max_wait) {
  if (tl_draining == e || max_wait == 0) return;
  tl_held.give();
  const uint64_t deadline = arch_monotime() + max_wait;
  e->room_waiters.fetch_add(1);
  korvo::MutexGuard guard(&e->wake_mutex);
  for (;;) {
    if (!data_full(e) || !alive(e)) break;
    const uint64_t now = arch_monotime();
    if (now >= deadline) break;
    const uint64_t until = std::min(deadline, now + kRoomSlice);
    const timespec ts{static_cast<time_t>(until / 1000000000ULL), static_cast<long>(until % 1000000000ULL)};
    pthread_cond_timedwait(&e->room_cond, &e->wake_mutex, &ts);
  }
  guard.unlock();
  e->room_waiters.fetch_sub(1);
}

void signal_room(korvo_event *e) {
  // A read-modify-write, not a plain load: it reads the latest count of
  // waiters, and a waiter that increments after it reads the queue count
  // this pass has lowered.
  if (e->room_waiters.fetch_add(0) == 0) return;
  korvo::MutexGuard guard(&e->wake_mutex);
  pthread_cond_broadcast(&e->room_cond);
}

bool post(korvo_event *e, uint32_t type, uint64_t delay, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4,
          korvo_event_cancel_fn cancel, uint64_t max_wait = 0) {
  if (!alive(e)) {
    refuse(cancel, type, w1, w2, w3, w4);
    return false;
  }
  auto *node = new_node();
  if (node == nullptr) {
    refuse(cancel, type, w1, w2, w3, w4);
    return false;
  }
  *node = korvo_event_node{type, 0, w1, w2, w3, w4, cancel, nullptr, nullptr};
  switch (route_of(type, delay)) {
    case Route::kTimer:
      // Never held for a batch's end: a held wake-up may end as a pass run
      // by the batch's thread (drain_here), which takes only what is due and
      // leaves the engine's thread asleep past this timer.
      nudge_timer(e, insert_timer(e, node, delay));
      return true;
    case Route::kData: {
      if (max_wait != 0 && data_full(e)) wait_for_room(e, max_wait);
      bool queued = false;
      {
        SpinGuard guard(e->data_queue.lock);
        if (e->data_queue.count.load(std::memory_order_relaxed) < bound()) {
          append(e->data_queue, node);
          queued = true;
        }
      }
      if (!queued) {
        free_node(node);
        count_drop(e);
        refuse(cancel, KORVO_EVENT_DATA, w1, w2, w3, w4);
        return false;
      }
      break;
    }
    case Route::kNormal: {
      SpinGuard guard(e->normal_queue.lock);
      append(e->normal_queue, node);
      break;
    }
  }
  if (!(delay == 0 && io_passthrough())) nudge_or_hold(e);
  return true;
}

// ---- The pass -------------------------------------------------------------------------

// Move nodes from the front of `q` to the ready queue while `take` accepts
// them and the bound allows. True when the bound stopped the move.
template <typename Take>
bool move_ready(korvo_event *e, korvo_event_queue &q, uint64_t limit, Take take) {
  korvo_event_queue &ready = e->ready_queue;
  SpinGuard guard(q.lock);
  for (korvo_event_node *node = queue_front(q); node != nullptr; node = queue_front(q)) {
    if (ready.count.load(std::memory_order_relaxed) + 1 >= limit) return true;
    if (!take(node)) return false;
    unlink(q, node);
    append(ready, node);
  }
  return false;
}

bool has_room(korvo_event *e, uint64_t limit) {
  return e->ready_queue.count.load(std::memory_order_relaxed) + 1 < limit;
}

// Whether something is posted (the count moves past `seen`) within the
// engine's look before sleeping (korvo::rt::LookPace); the poster of what
// comes meanwhile gives no wake-up. The look yields the CPU between
// glances, so a thread with work on this CPU (often the receive thread that
// brings the next record) runs meanwhile. An idle engine's look shrinks to
// none, and it sleeps at once.
bool posted_soon(korvo_event *e, uint64_t seen) {
  return e->look.look([&] { return e->posts.load(std::memory_order_relaxed) != seen; });
}

// `seen`: the post count before the queues were last looked at.
// `borrowed`: the caller is not the engine's own thread.
void sleep_until_work(korvo_event *e, uint64_t seen, bool borrowed) {
  if (!borrowed && posted_soon(e, seen)) return;
  uint64_t deadline = io_passthrough() ? arch_monotime() + kPassthroughIdleSleep
                      : borrowed       ? arch_monotime() + kBorrowedIdleSleep
                                       : UINT64_MAX;
  {
    SpinGuard guard(e->timer_queue.lock);
    if (const korvo_event_node *first = queue_front(e->timer_queue)) {
      if (first->due_time < deadline) deadline = first->due_time;
    }
  }
  e->sleep_deadline.store(deadline);
  e->sleeping.store(1);
  // A wake-up given after `sleeping` was set, or one left from an earlier
  // sleep (it costs a pass), ends the park at once.
  if (e->posts.load() == seen) e->parker.park(deadline);
  e->sleeping.store(0);
  if (!borrowed) e->look.woke();
}

bool has_pending(const korvo_event *e) {
  return e->data_queue.count.load() != 0 || e->normal_queue.count.load() != 0 || e->nextick_queue.count.load() != 0;
}

// Releases drain_lock; an engine thread that was turned away while this pass
// ran is woken when anything is left for it. The release and the engine
// thread's flag-then-try (take_drain_lock) are all sequentially consistent,
// so either that try takes the lock or this load sees the flag.
void release_drain(korvo_event *e) {
  std::atomic_ref<uint8_t>(e->drain_lock).store(0, std::memory_order_seq_cst);
  if (e->turned_away.load() == 0) return;
  if (e->turned_away.exchange(0) != 0 && has_pending(e)) nudge(e);
}

// The engine's thread takes drain_lock for a pass. While a borrowed thread
// holds it (a delivering thread draining its own records), the engine's
// thread sleeps until that thread hands work back, something new is posted
// or a timer is due, instead of spinning for the length of that pass.
bool take_drain_lock(korvo_event *e) {
  // A short pass of a borrowed thread ends within the pauses of the
  // backoff's first rounds.
  for (uint32_t spins = 0; spins < 64; ++spins) {
    if (korvo::rt::spin_try_lock(e->drain_lock)) return true;
    korvo::rt::spin_backoff(spins);
  }
  const uint64_t seen = e->posts.load();
  e->turned_away.store(1);
  if (std::atomic_ref<uint8_t>(e->drain_lock).exchange(1, std::memory_order_seq_cst) == 0) {
    e->turned_away.store(0);
    return true;
  }
  sleep_until_work(e, seen, false);
  return false;
}

// The end of a pass: the next-tick callbacks, also those they queue. Under
// drain_lock.
void run_nexticks(korvo_event *e) {
  for (;;) {
    korvo_event_node *node;
    {
      SpinGuard guard(e->nextick_queue.lock);
      node = queue_front(e->nextick_queue);
      if (node == nullptr) break;
      unlink(e->nextick_queue, node);
    }
    reinterpret_cast<korvo_event_nextick_fn>(node->word4)(e, node->word1, node->word2, node->word3);
    free_node(node);
  }
}

// One pass; the caller holds drain_lock, which the pass releases.
// `borrowed`: run by korvo_event_drain, not by the engine's own thread.
void pass(korvo_event *e, bool nonblocking, bool borrowed) {
  // Restored on return: a dispatch may drain another engine in this thread.
  struct Draining {
    const korvo_event *previous = tl_draining;
    explicit Draining(const korvo_event *engine) { tl_draining = engine; }
    ~Draining() { tl_draining = previous; }
  } draining(e);
  const uint64_t seen = e->posts.load();
  const uint64_t limit = bound();
  bool bounded = false;
  if (e->timer_queue.count.load(std::memory_order_relaxed) != 0 && has_room(e, limit)) {
    const uint64_t now = arch_monotime();
    bounded = move_ready(e, e->timer_queue, limit, [now](const korvo_event_node *n) { return n->due_time <= now; });
  }
  if (!bounded && e->normal_queue.count.load(std::memory_order_relaxed) != 0 && has_room(e, limit))
    bounded = move_ready(e, e->normal_queue, limit, [](const korvo_event_node *) { return true; });
  if (!bounded && e->data_queue.count.load(std::memory_order_relaxed) != 0 && has_room(e, limit)) {
    move_ready(e, e->data_queue, limit, [](const korvo_event_node *) { return true; });
    signal_room(e);
  }

  if (queue_empty(e->ready_queue) && e->nextick_queue.count.load(std::memory_order_relaxed) == 0) {
    release_drain(e);
    if (!nonblocking) {
      e->idle_passes.fetch_add(1, std::memory_order_relaxed);
      sleep_until_work(e, seen, borrowed);
    }
    return;
  }

  const korvo_event_dispatch_fn dispatch = e->dispatch.load(std::memory_order_acquire);
  while (korvo_event_node *node = queue_front(e->ready_queue)) {
    unlink(e->ready_queue, node);
    if (dispatch != nullptr) {
      dispatch(node);
    } else if (node->cancel != nullptr) {
      node->cancel(node);
    }
    free_node(node);
  }
  // Callbacks queued meanwhile, also by these callbacks, run in this pass.
  run_nexticks(e);
  release_drain(e);
}

void free_all(korvo_event_queue &q, const char *what) {
  const uint64_t count = q.count.load(std::memory_order_relaxed);
  if (count == 0) return;
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Event %s event is not cleared: %zu", what, static_cast<size_t>(count));
  // Another participant may still be posting here (its record of this one
  // lets go of it only after this): each node is taken under the queue's
  // lock, and its cancel runs outside it.
  for (;;) {
    korvo_event_node *node;
    {
      SpinGuard guard(q.lock);
      node = queue_front(q);
      if (node != nullptr) unlink(q, node);
    }
    if (node == nullptr) break;
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Event Event info: type: %08x, time1:%lu", node->type,
               static_cast<unsigned long>(node->due_time));
    if (node->cancel != nullptr) node->cancel(node);
    free_node(node);
  }
}

}  // namespace

bool korvo_event_init(korvo_event *engine, const char *name) {
  if (engine == nullptr) return false;
  new (engine) korvo_event{};
  if (name != nullptr) std::strncpy(engine->name, name, sizeof engine->name - 1);
  engine->look = korvo::rt::LookPace(korvo::rt::look_before_sleep());
  for (korvo_event_queue *q :
       {&engine->normal_queue, &engine->timer_queue, &engine->data_queue, &engine->ready_queue, &engine->nextick_queue})
    queue_init(*q);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool ok =
      pthread_mutex_init(&engine->wake_mutex, nullptr) == 0 && pthread_cond_init(&engine->room_cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

bool korvo_event_start(korvo_event *engine, korvo_event_dispatch_fn dispatch) {
  if (engine == nullptr || engine->thread.load() != nullptr) return false;
  arch_thread *thread = arch_thread_create(korvo_event_run, engine);
  if (thread == nullptr) return false;
  engine->dispatch.store(dispatch, std::memory_order_release);
  engine->thread.store(thread, std::memory_order_release);
  return arch_thread_start(thread) == 0;
}

void *korvo_event_run(void *arg) {
  auto *e = static_cast<korvo_event *>(arg);
  arch_thread_set_name("%s", e->name);
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Event Event Thread(%s) Started", e->name);
  const arch_thread *thread = e->thread.load(std::memory_order_acquire);
  while (arch_thread_is_running(thread)) {
    if (take_drain_lock(e)) pass(e, false, false);
  }
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Event Event Thread(%s) Stopped", e->name);
  return nullptr;
}

int korvo_event_drain(korvo_event *engine, bool nonblocking) {
  if (engine == nullptr) return 1;
  if (nonblocking) {
    if (!korvo::rt::spin_try_lock(engine->drain_lock)) return 1;
  } else {
    korvo::rt::spin_lock(engine->drain_lock);
  }
  pass(engine, nonblocking, true);
  return 0;
}

bool korvo_event_add(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, korvo_event_cancel_fn cancel) {
  return post(engine, type, delay, word1, 0, 0, 0, cancel);
}

bool korvo_event_add2(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                      korvo_event_cancel_fn cancel) {
  return post(engine, type, delay, word1, word2, 0, 0, cancel);
}

bool korvo_event_add2_wait(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                           korvo_event_cancel_fn cancel, uint64_t max_wait) {
  return post(engine, type, delay, word1, word2, 0, 0, cancel, max_wait);
}

korvo_event_exclusive::korvo_event_exclusive(korvo_event *engine, uint32_t spins)
    : engine_(nullptr), previous_(tl_draining) {
  if (engine == nullptr) return;
  for (uint32_t round = 0; !korvo::rt::spin_try_lock(engine->drain_lock); ++round) {
    if (round >= spins) return;
    korvo::rt::spin_backoff(round);
  }
  engine_ = engine;
  engine->holders.fetch_add(1);
  previous_borrowed_ = tl_borrowed;
  tl_draining = engine;
  tl_borrowed = engine;
}

korvo_event_exclusive::~korvo_event_exclusive() {
  if (engine_ == nullptr) return;
  {
    // Its own posts (a listener's notification) wake their engines at once.
    const korvo_event_wake_now wake_now;
    run_nexticks(engine_);
  }
  tl_draining = previous_;
  tl_borrowed = previous_borrowed_;
  release_drain(engine_);
  // What was posted to the engine meanwhile, by this thread or by one that
  // found the lock taken, is the engine's own.
  if (has_pending(engine_)) nudge_or_hold(engine_);
  let_go(engine_);
}

bool korvo_event_in_pass() {
  return tl_draining != nullptr;
}

bool korvo_event_in_pass_of(const korvo_event *engine) {
  return engine != nullptr && tl_draining == engine;
}

namespace {

// A pass of `e`, whose drain lock this thread holds, run here on the
// engine's behalf (the lock goes at its end).
void pass_here(korvo_event *e) {
  {
    // The pass's own posts wake their engines at once, as they would from
    // the engine's thread: a listener's thread need not wait for the end of
    // the pass.
    const korvo_event_wake_now wake_now;
    tl_borrowed = e;
    pass(e, true, true);
    tl_borrowed = nullptr;
  }
  // What the pass left (more than its bound, or posted by a thread that
  // found the drain lock taken and looked no further) is the engine's own.
  if (has_pending(e) && !tl_held.hold(e)) nudge(e);
}

// The end of a batch's pass (korvo_event_batch_pass): what was queued
// meanwhile is dispatched here, then the next-tick callbacks run and the
// lock goes, as at the end of any pass.
void finish_batch_pass(const korvo_event_wake_batch *batch) {
  korvo_event *e = tl_held.pass_engine;
  if (e == nullptr || tl_held.pass_batch != batch) return;
  tl_held.pass_engine = nullptr;
  tl_held.pass_batch = nullptr;
  tl_draining = nullptr;
  pass_here(e);
  let_go(e);
}

}  // namespace

korvo_event_wake_batch::korvo_event_wake_batch() : outer_(tl_held.batch) {
  tl_held.batch = this;
  ++tl_held.depth;
}

korvo_event_wake_batch::~korvo_event_wake_batch() {
  finish_batch_pass(this);
  tl_held.batch = outer_;
  if (--tl_held.depth == 0) tl_held.give();
}

bool korvo_event_batch_pass(korvo_event *engine) {
  if (engine == nullptr || tl_held.batch == nullptr) return false;
  if (tl_held.pass_engine != nullptr) return tl_held.pass_engine == engine;
  if (tl_draining != nullptr || !korvo::rt::spin_try_lock(engine->drain_lock)) return false;
  if (!alive(engine) || engine->data_queue.count.load() != 0) {
    release_drain(engine);
    return false;
  }
  engine->holders.fetch_add(1);
  tl_held.pass_engine = engine;
  tl_held.pass_batch = tl_held.batch;
  tl_draining = engine;
  tl_borrowed = engine;
  return true;
}

void korvo_event_wake_batch::drain_here() {
  finish_batch_pass(this);
  korvo_event *held[HeldWakes::kEngines];
  size_t n = 0;
  for (size_t i = 0; i < tl_held.count;) {
    korvo_event *e = tl_held.engines[i];
    if (korvo::rt::spin_try_lock(e->drain_lock)) {
      tl_held.drop(i);
      held[n++] = e;
    } else {
      ++i;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    pass_here(held[i]);
    let_go(held[i]);
  }
}

korvo_event_wake_now::korvo_event_wake_now() : depth_(tl_held.depth) {
  tl_held.depth = 0;
}

korvo_event_wake_now::~korvo_event_wake_now() {
  tl_held.depth = depth_;
}

uint64_t korvo_event_data_dropped(const korvo_event *engine) {
  return engine != nullptr ? engine->data_dropped.load(std::memory_order_relaxed) : 0;
}

bool korvo_event_add3(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                      uint64_t word3, korvo_event_cancel_fn cancel) {
  return post(engine, type, delay, word1, word2, word3, 0, cancel);
}

bool korvo_event_add4(korvo_event *engine, uint32_t type, uint64_t delay, uint64_t word1, uint64_t word2,
                      uint64_t word3, uint64_t word4, korvo_event_cancel_fn cancel) {
  return post(engine, type, delay, word1, word2, word3, word4, cancel);
}

korvo_event_nextick_handle korvo_event_add_nextick(korvo_event *engine, korvo_event_nextick_fn callback, uint64_t word1,
                                                   uint64_t word2, uint64_t word3, korvo_event_cancel_fn cancel) {
  const auto fn_word = reinterpret_cast<uint64_t>(callback);
  korvo_event_node *node = nullptr;
  if (callback != nullptr && alive(engine)) node = new_node();
  if (node == nullptr) {
    refuse(cancel, 0, word1, word2, word3, fn_word);
    return 0;
  }
  // A serial, not the node's address: the address is free for reuse once the
  // callback ran, and a caller may still hold the handle then.
  const korvo_event_nextick_handle handle = engine->nextick_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  *node = korvo_event_node{0, handle, word1, word2, word3, fn_word, cancel, nullptr, nullptr};
  {
    SpinGuard guard(engine->nextick_queue.lock);
    append(engine->nextick_queue, node);
  }
  // Queued inside a pass of its own engine, it runs at the end of that pass:
  // nothing to wake.
  if (!io_passthrough() && tl_draining != engine) nudge(engine);
  return handle;
}

uint32_t korvo_event_cancel(korvo_event *engine, uint32_t type, uintptr_t selector, uint64_t key) {
  if (engine == nullptr) return 0;
  const auto predicate = reinterpret_cast<korvo_event_selector_fn>(selector);
  const auto selected = [&](const korvo_event_node *n) {
    switch (selector) {
      case 1:
        return n->word1 == key;
      case 2:
        return n->word2 == key;
      case 3:
        return n->word3 == key;
      case 4:
        return n->word4 == key;
      default:
        return predicate != nullptr && predicate(n, key);
    }
  };
  // Unlink under the lock, run the cancel callbacks after it: a callback that
  // releases the last reference of an entity may cancel or post again.
  korvo_event_queue removed_nodes;
  queue_init(removed_nodes);
  const auto take_from = [&](korvo_event_queue &q, bool any_type) {
    SpinGuard guard(q.lock);
    korvo_event_node *node = q.head.next;
    while (node != &q.tail) {
      korvo_event_node *next = node->next;
      if ((any_type || node->type == type) && selected(node)) {
        unlink(q, node);
        append(removed_nodes, node);
      }
      node = next;
    }
  };
  // Whether an event waits in the timer queue or in the immediate queue of
  // its type depends on the delay it was posted with: both are searched.
  take_from(engine->timer_queue, false);
  if (type == KORVO_EVENT_DATA) {
    take_from(engine->data_queue, true);
  } else {
    take_from(engine->normal_queue, false);
  }
  const auto removed = static_cast<uint32_t>(removed_nodes.count.load(std::memory_order_relaxed));
  while (korvo_event_node *node = queue_front(removed_nodes)) {
    unlink(removed_nodes, node);
    if (node->cancel != nullptr) node->cancel(node);
    free_node(node);
  }
  return removed;
}

bool select_guid_event_cancel_selector(const korvo_event_node *node, uint64_t key) {
  const void *guid = reinterpret_cast<const void *>(node->word2);
  return guid != nullptr && key != 0 && std::memcmp(guid, reinterpret_cast<const void *>(key), 16) == 0;
}

bool select_guid_prefix_event_cancel_selector(const korvo_event_node *node, uint64_t key) {
  const void *guid = reinterpret_cast<const void *>(node->word2);
  return guid != nullptr && key != 0 && std::memcmp(guid, reinterpret_cast<const void *>(key), 12) == 0;
}

void korvo_event_cancel_nextick(korvo_event *engine, korvo_event_nextick_handle handle) {
  if (engine == nullptr || handle == 0) return;
  korvo_event_node *found = nullptr;
  {
    SpinGuard guard(engine->nextick_queue.lock);
    for (korvo_event_node *n = queue_front(engine->nextick_queue); n != nullptr && n != &engine->nextick_queue.tail;
         n = n->next) {
      if (n->due_time == handle) {
        found = n;
        unlink(engine->nextick_queue, n);
        break;
      }
    }
  }
  if (found == nullptr) return;
  if (found->cancel != nullptr) found->cancel(found);
  free_node(found);
}

void korvo_event_cancel_all(korvo_event *engine) {
  if (engine == nullptr) return;
  free_all(engine->normal_queue, "Normal");
  free_all(engine->timer_queue, "Timer");
  free_all(engine->data_queue, "Data");
  free_all(engine->ready_queue, "Popped");
  free_all(engine->nextick_queue, "Nextick");
}

void korvo_event_request_stop(korvo_event *engine) {
  if (engine == nullptr) return;
  arch_thread *thread = engine->thread.load(std::memory_order_acquire);
  if (thread == nullptr) return;
  arch_thread_stop(thread);
  wake(engine);
  korvo::MutexGuard guard(&engine->wake_mutex);  // posters waiting for room give up now
  pthread_cond_broadcast(&engine->room_cond);
}

void korvo_event_stop(korvo_event *engine) {
  korvo_event_request_stop(engine);
  if (engine != nullptr) arch_thread_join(engine->thread.load(std::memory_order_acquire));
}

void korvo_event_destroy(korvo_event *engine) {
  if (engine == nullptr) return;
  // An owner that skipped the stop must not leave a thread running on freed memory.
  if (arch_thread_is_running(engine->thread.load())) korvo_event_stop(engine);
  // Nor a thread that still holds it from a batch (a receive thread
  // finishing a pass it ran here, or giving a wake-up it held back); this
  // thread's own held wake-up is dropped, as nothing is left to wake.
  for (size_t i = 0; i < tl_held.count; ++i) {
    if (tl_held.engines[i] == engine) {
      tl_held.drop(i);
      let_go(engine);
      break;
    }
  }
  // A thread running a pass of the engine here (tl_borrowed) holds it once:
  // destroyed from inside such a pass (its owner's last reference went
  // there), this thread does not wait for itself.
  const uint32_t own = tl_borrowed == engine ? 1 : 0;
  while (engine->holders.load() > own) sched_yield();
  korvo_event_cancel_all(engine);
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Event Event engine(%s) stopped", engine->name);
  pthread_cond_destroy(&engine->room_cond);
  pthread_mutex_destroy(&engine->wake_mutex);
  arch_thread_destroy(engine->thread.load());
  engine->~korvo_event();
  std::free(engine);
}
