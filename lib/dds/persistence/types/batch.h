// Batched inserts: the process's one "batch_insert" engine and the queue,
// insert decision, flush, requeue and bounded retry that every batched
// storage kind shares, whatever its database. A back end supplies only its
// statements (BatchOps).
//
// Ownership and threading:
// - The engine is reference counted by the storages that use it; the
//   process keeps one pointer to the current engine, guarded by a
//   process-wide mutex. The last release stops and frees it (from another
//   thread when it happens on the engine's own thread).
// - A storage is reference counted too: its owner holds one count, every
//   queued timer event one more (released by the dispatch or the cancel
//   callback), so a timer that fires while the storage is destroyed finds
//   it closed, never freed.
// - `storage_mutex` guards the queue, the batch start, the flushing flag,
//   the failure count and `closed`; `statement_mutex` guards the back end's
//   statements and connection while one is prepared, bound or run. Lock
//   order: storage_mutex, then statement_mutex. One flush of a storage runs
//   at a time (`flushing`); a timer flush holds storage_mutex only while it
//   swaps the queues and on its failure path, so inserts go on meanwhile.
// - Queued samples hold one count each. The queues keep their capacity, so
//   a steady stream of inserts allocates nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "data.h"
#include "event.h"
#include "persistence_types.h"

namespace korvo::persist {

// Event type of a storage's flush timer; its first word is the storage.
inline constexpr uint32_t BATCH_TIMER_EVENT = 0x10128;
// A batch is written at the latest this long after it opened (ns).
inline constexpr uint64_t BATCH_TICK = 100000000;
// A new sample flushes a batch older than this (ns).
inline constexpr uint64_t BATCH_MAX_AGE = 1000000;
// A batch that keeps failing is tried this many times in a row, with a
// pause that doubles from BATCH_FIRST_PAUSE between tries; then its samples
// are dropped. No caller waits longer than the sum of the pauses (plus the
// statements themselves).
inline constexpr uint32_t BATCH_MAX_ATTEMPTS = 5;
inline constexpr uint64_t BATCH_FIRST_PAUSE = 10000000;

struct StorageEngine {
  korvo_event *engine;  // owned; constant after create
  int64_t count;        // guarded by the process-wide engine mutex
};

// The shared engine with one more reference for the caller, or null.
StorageEngine *StorageEngine_get_instance();
// One reference less; the new count (0 for null).
int64_t StorageEngine_release(StorageEngine *engine);
int64_t StorageEngine_acquire(StorageEngine *engine);
// The engine's dispatch: a flush timer runs its storage's flush.
void StorageEngine_dispatch(korvo_event_node *node);

struct BatchedStorage;

// A back end's statements. Called with statement_mutex held.
struct BatchOps {
  uint32_t threshold;           // queued samples that force a flush
  uint32_t rows_per_statement;  // most rows one statement writes
  // Make the statement of `rows` rows the current one (freeing the last).
  bool (*prepare)(BatchedStorage *storage, uint32_t rows);
  // Bind the samples to the current statement (exactly its rows) and run it.
  bool (*run)(BatchedStorage *storage, Data *const *samples, uint32_t rows);
  // Free the current statement, if any.
  void (*release_statement)(BatchedStorage *storage);
  // After a batch was written (writers trim), or null.
  void (*after_flush)(BatchedStorage *storage);
  // After a failed statement: whether the database connection is gone for
  // good (the back end then has closed it), or null for stores that cannot
  // lose one. A lost connection ends the storage's writing: what is queued
  // is dropped and later inserts fail at once.
  bool (*connection_lost)(BatchedStorage *storage);
};

struct BatchedStorage {
  dds_InstanceStorage head;  // the kind's operation table
  const BatchOps *ops;       // constant after init
  StorageEngine *engine;     // one reference; constant after init
  std::atomic<int32_t> refs{1};
  void (*free_self)(BatchedStorage *storage);  // runs at the last count

  std::recursive_mutex storage_mutex;
  std::recursive_mutex statement_mutex;
  std::condition_variable_any flush_done;  // with storage_mutex: `flushing` cleared
  std::vector<Data *> queue;               // guarded by storage_mutex: oldest first
  std::vector<Data *> spare;               // the batch being written while flushing, else empty
  uint64_t batch_start = 0;                // guarded by storage_mutex: wall-clock ns, 0: no open batch
  uint32_t timers = 0;                     // guarded by storage_mutex: flush timers queued
  bool flushing = false;                   // guarded by storage_mutex
  bool closing = false;                    // guarded by storage_mutex: destroy began, inserts refused
  bool closed = false;                     // guarded by storage_mutex: nothing runs any more
  bool dead = false;                       // guarded by storage_mutex: the connection is lost, inserts refused
  uint32_t failures = 0;                   // guarded by storage_mutex: failed flushes in a row
  uint64_t drops = 0;                      // guarded by storage_mutex: times queued samples were given up
  uint64_t retry_at = 0;                   // guarded by storage_mutex: no new try before (monotonic ns)
  uint32_t prepared_rows = 0;              // guarded by statement_mutex: rows of the current statement
  uint64_t stored_rows = 0;                // guarded by statement_mutex: rows written (writers trim it)
};

// Take the engine and set the fields up; false when there is no engine.
bool BatchedStorage_init(BatchedStorage *storage, const BatchOps *ops, void (*free_self)(BatchedStorage *));
// The insert decision: queue the sample (with a count of its own) and flush
// when the batch is full or old, else make sure a timer will. 0, or -1 when
// the storage is closed or the count cannot be had.
int32_t BatchedStorage_insert(BatchedStorage *storage, Data *sample);
// What one flush did.
enum class FlushResult { WRITTEN, FAILED, DROPPED };
// One flush of what is queued. FAILED: a statement failed, or the pause
// after the last failure has not passed; the samples are at the front of
// the queue. DROPPED: the retries ran out and the queued samples were
// dropped (one error line with their number). Nothing to do, or a flush
// already running elsewhere, counts as WRITTEN.
FlushResult BatchedStorage_flush(BatchedStorage *storage);
// Flush until nothing is queued, waiting for a flush running elsewhere and
// pausing between failed tries; false when samples queued meanwhile were
// dropped (here or by a timer flush), or samples are queued and the storage
// is closed or has lost its connection. Not with storage_mutex held (it
// waits on it).
bool BatchedStorage_flush_all(BatchedStorage *storage);
// Close: cancel the timers, wait for a running flush, write out what is
// queued (bounded), give back the engine. The caller then frees its own
// resources and drops its count with BatchedStorage_release. False when
// queued samples were dropped.
bool BatchedStorage_close(BatchedStorage *storage);
void BatchedStorage_release(BatchedStorage *storage);
// The back end found its connection lost outside a flush (after closing
// it): drop what is queued, with one line saying how many, and refuse
// later inserts. Takes storage_mutex.
void BatchedStorage_connection_dead(BatchedStorage *storage);

// Test hook: called after every batch statement that ran, with its rows and
// whether it succeeded, on the thread that ran it. Null removes it.
using StatementObserver = void (*)(void *context, uint32_t rows, bool ok);
void set_statement_observer(StatementObserver observer, void *context);

}  // namespace korvo::persist
