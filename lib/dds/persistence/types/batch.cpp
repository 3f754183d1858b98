// The shared "batch_insert" engine and the batched-insert machinery of the
// storages (see batch.h for ownership and locking).
#include "batch.h"

#include <korvodds/arch.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

namespace korvo::persist {

namespace {

// The process's current engine and the mutex that guards it and every
// engine's count.
std::mutex g_engine_mutex;
StorageEngine *g_engine = nullptr;

struct Observer {
  std::atomic<StatementObserver> fn{nullptr};
  std::atomic<void *> context{nullptr};
};
Observer g_observer;

void observe(uint32_t rows, bool ok) {
  const StatementObserver fn = g_observer.fn.load(std::memory_order_acquire);
  if (fn != nullptr) fn(g_observer.context.load(std::memory_order_acquire), rows, ok);
}

void shutdown_engine(StorageEngine *e) {
  korvo_event_stop(e->engine);
  korvo_event_destroy(e->engine);
  delete e;
}

void timer_cancelled(korvo_event_node *node) {
  auto *s = reinterpret_cast<BatchedStorage *>(node->word1);
  {
    std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
    --s->timers;
  }
  BatchedStorage_release(s);
}

// Queue a flush timer for the storage (its count goes with the event).
// Under storage_mutex.
void arm_timer(BatchedStorage *s, uint64_t delay) {
  s->refs.fetch_add(1);
  ++s->timers;
  // A refused post has run the cancel callback already.
  (void)korvo_event_add2(s->engine->engine, BATCH_TIMER_EVENT, delay, reinterpret_cast<uint64_t>(s), 0,
                         timer_cancelled);
}

void cancel_timers(BatchedStorage *s) {
  (void)korvo_event_cancel(s->engine->engine, BATCH_TIMER_EVENT, uintptr_t{1}, reinterpret_cast<uint64_t>(s));
}

uint64_t pause_after(uint32_t failures) {
  return BATCH_FIRST_PAUSE << std::min<uint32_t>(failures - 1, 16);
}

// The retries ran out: give up every queued sample. Under storage_mutex.
void drop_queue(BatchedStorage *s) {
  const size_t lost = s->queue.size();
  for (Data *d : s->queue) Data_free(d);
  s->queue.clear();
  s->batch_start = 0;
  s->failures = 0;
  ++s->drops;
  PERSIST_LOG(GLOG_LEVEL_ERROR, "PersistentService %zu samples lost: the store failed %u times in a row", lost,
              BATCH_MAX_ATTEMPTS);
}

// The connection is gone: give up every queued sample. Under storage_mutex.
void drop_dead(BatchedStorage *s) {
  if (s->dead) return;
  const size_t lost = s->queue.size();
  for (Data *d : s->queue) Data_free(d);
  s->queue.clear();
  s->batch_start = 0;
  s->failures = 0;
  s->dead = true;
  ++s->drops;
  PERSIST_LOG(GLOG_LEVEL_ERROR, "PersistentService %zu queued samples lost: the database connection is dead", lost);
}

}  // namespace

// ---- The engine ----------------------------------------------------------------------

StorageEngine *StorageEngine_get_instance() {
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine != nullptr) {
    ++g_engine->count;
    return g_engine;
  }
  auto *e = new (std::nothrow) StorageEngine{};
  auto *engine = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  if (e == nullptr || engine == nullptr || !korvo_event_init(engine, "batch_insert")) {
    std::free(engine);
    delete e;
    PERSIST_LOG(GLOG_LEVEL_FATAL, "PersistnetService out of memory: Cannot create PersistentService event engine");
    return nullptr;
  }
  e->engine = engine;
  if (!korvo_event_start(engine, StorageEngine_dispatch)) {
    korvo_event_destroy(engine);
    delete e;
    PERSIST_LOG(GLOG_LEVEL_FATAL, "PersistnetService out of memory: Cannot create PersistentService event engine");
    return nullptr;
  }
  e->count = 1;
  g_engine = e;
  return e;
}

int64_t StorageEngine_acquire(StorageEngine *e) {
  if (e == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  return ++e->count;
}

int64_t StorageEngine_release(StorageEngine *e) {
  if (e == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    if (--e->count != 0) return e->count;
    if (g_engine == e) g_engine = nullptr;
  }
  // The engine's own thread cannot join itself: another thread ends it.
  if (korvo_event_in_pass_of(e->engine)) {
    std::thread(shutdown_engine, e).detach();
  } else {
    shutdown_engine(e);
  }
  return 0;
}

void StorageEngine_dispatch(korvo_event_node *node) {
  if (node->type != BATCH_TIMER_EVENT) return;
  auto *s = reinterpret_cast<BatchedStorage *>(node->word1);
  {
    std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
    --s->timers;
  }
  // A failed timer flush tries again after its pause, so that a batch no
  // insert follows is still written (or given up) in bounded time.
  if (BatchedStorage_flush(s) == FlushResult::FAILED) {
    std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
    if (!s->closing && !s->queue.empty() && s->timers == 0) {
      const uint64_t now = arch_monotime();
      arm_timer(s, s->retry_at > now ? s->retry_at - now : 1);
    }
  }
  BatchedStorage_release(s);
}

void set_statement_observer(StatementObserver observer, void *context) {
  g_observer.context.store(context, std::memory_order_release);
  g_observer.fn.store(observer, std::memory_order_release);
}

// ---- The storage side ----------------------------------------------------------------

bool BatchedStorage_init(BatchedStorage *s, const BatchOps *ops, void (*free_self)(BatchedStorage *)) {
  s->ops = ops;
  s->free_self = free_self;
  s->engine = StorageEngine_get_instance();
  if (s->engine == nullptr) return false;
  try {
    s->queue.reserve(ops->threshold);
    s->spare.reserve(ops->threshold);
  } catch (const std::bad_alloc &) {
    StorageEngine_release(s->engine);
    s->engine = nullptr;
    return false;
  }
  return true;
}

void BatchedStorage_release(BatchedStorage *s) {
  if (s != nullptr && s->refs.fetch_sub(1) == 1) s->free_self(s);
}

int32_t BatchedStorage_insert(BatchedStorage *s, Data *sample) {
  if (s == nullptr || sample == nullptr) return -1;
  Data *ref = Data_acquire(sample);
  if (ref == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
  if (s->closing || s->dead) {
    Data_free(ref);
    return -1;
  }
  try {
    s->queue.push_back(ref);
  } catch (const std::bad_alloc &) {
    Data_free(ref);
    return -1;
  }
  const uint64_t now = arch_time();
  if (s->batch_start != 0) {
    // Unsigned: a clock that went back counts as a long time.
    if (now - s->batch_start <= BATCH_MAX_AGE && s->queue.size() < s->ops->threshold) return 0;
    (void)BatchedStorage_flush(s);
    if (s->batch_start == 0) {
      // Written here: the batch's timer has nothing left to do.
      if (s->timers != 0) cancel_timers(s);
      return 0;
    }
  } else {
    s->batch_start = now;
  }
  if (s->timers == 0) arm_timer(s, BATCH_TICK);
  return 0;
}

FlushResult BatchedStorage_flush(BatchedStorage *s) {
  {
    std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
    if (s->closed || s->dead || s->flushing || s->queue.empty()) return FlushResult::WRITTEN;
    if (s->failures > 0 && arch_monotime() < s->retry_at) return FlushResult::FAILED;
    // The queue becomes the batch; inserts go on into the (empty) spare.
    s->spare.swap(s->queue);
    s->flushing = true;
  }
  std::vector<Data *> &batch = s->spare;  // this thread's alone while flushing
  size_t pos = 0;
  bool ok = true;
  {
    std::lock_guard<std::recursive_mutex> lock(s->statement_mutex);
    while (pos < batch.size()) {
      const size_t left = batch.size() - pos;
      uint32_t rows = s->prepared_rows;
      // A statement of the same size is reused; another size needs its own.
      if (rows == 0 || left < rows) {
        rows = static_cast<uint32_t>(std::min<size_t>(left, s->ops->rows_per_statement));
        if (!s->ops->prepare(s, rows)) {
          s->prepared_rows = 0;
          ok = false;
          break;
        }
        s->prepared_rows = rows;
      }
      const bool ran = s->ops->run(s, batch.data() + pos, rows);
      observe(rows, ran);
      if (!ran) {
        ok = false;
        break;
      }
      for (size_t i = pos; i < pos + rows; ++i) Data_free(batch[i]);
      s->stored_rows += rows;
      pos += rows;
    }
    if (ok && s->ops->after_flush != nullptr) s->ops->after_flush(s);
  }
  std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
  FlushResult result = FlushResult::WRITTEN;
  if (ok) {
    batch.clear();
    s->batch_start = 0;
    s->failures = 0;
  } else {
    // What was not written goes back to the front, in order: the failed
    // rows, the rest of the batch, then what arrived meanwhile.
    try {
      s->queue.insert(s->queue.begin(), batch.begin() + static_cast<std::ptrdiff_t>(pos), batch.end());
    } catch (const std::bad_alloc &) {
      for (size_t i = pos; i < batch.size(); ++i) Data_free(batch[i]);
    }
    batch.clear();
    bool lost = false;
    if (s->ops->connection_lost != nullptr) {
      std::lock_guard<std::recursive_mutex> statements(s->statement_mutex);
      lost = s->ops->connection_lost(s);
    }
    if (lost) {
      drop_dead(s);
      result = FlushResult::DROPPED;
    } else if (++s->failures >= BATCH_MAX_ATTEMPTS) {
      drop_queue(s);
      result = FlushResult::DROPPED;
    } else {
      s->retry_at = arch_monotime() + pause_after(s->failures);
      result = FlushResult::FAILED;
    }
  }
  s->flushing = false;
  s->flush_done.notify_all();
  return result;
}

bool BatchedStorage_flush_all(BatchedStorage *s) {
  std::unique_lock<std::recursive_mutex> lock(s->storage_mutex);
  const uint64_t drops = s->drops;
  for (;;) {
    while (s->flushing) s->flush_done.wait(lock);
    if (s->drops != drops) return false;
    if (s->queue.empty()) return true;
    if (s->dead) return false;
    if (s->closed) return false;
    const uint64_t now = arch_monotime();
    if (s->failures > 0 && now < s->retry_at) {
      const uint64_t wait = s->retry_at - now;
      lock.unlock();
      arch_sleep(wait);
      lock.lock();
      continue;
    }
    if (BatchedStorage_flush(s) == FlushResult::DROPPED) return false;
  }
}

bool BatchedStorage_close(BatchedStorage *s) {
  {
    std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
    s->closing = true;
  }
  cancel_timers(s);
  const bool ok = BatchedStorage_flush_all(s);
  {
    std::unique_lock<std::recursive_mutex> lock(s->storage_mutex);
    while (s->flushing) s->flush_done.wait(lock);
    s->closed = true;
    if (!s->queue.empty()) drop_queue(s);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(s->statement_mutex);
    if (s->prepared_rows != 0) s->ops->release_statement(s);
    s->prepared_rows = 0;
  }
  StorageEngine_release(s->engine);
  return ok;
}

void BatchedStorage_connection_dead(BatchedStorage *s) {
  std::lock_guard<std::recursive_mutex> lock(s->storage_mutex);
  drop_dead(s);
}

}  // namespace korvo::persist
