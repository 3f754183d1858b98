// Configuration file watcher, inside view: the clock its debounce is measured
// on, replaceable so that a test decides when a burst of changes has gone quiet.
#pragma once

#include <korvodds/yconfig.h>

#include <cstdint>
#include <optional>

namespace korvo::yconfig_watch {

// A reload runs once the changes of a file have been quiet this long.
inline constexpr uint64_t kDebounceNs = 100ULL * 1000 * 1000;

// A monotonic time in nanoseconds.
struct Clock {
  uint64_t (*now_ns)(void *context);
  void *context;
};

// Replaces the debounce clock; null restores CLOCK_MONOTONIC. Under a replaced
// clock the watcher never sleeps toward a deadline: it looks at its deadlines
// after file events and when clock_moved() says the clock has changed.
void set_clock(const Clock *clock);

// Makes the watcher look at its deadlines now and returns once it has, every
// reload that is due by then done (its callback returned). Returns at once
// when no watch runs or when called on the watcher thread (from a callback).
void clock_moved();

// The debounce deadline of the tree's pending reload (on the current clock),
// or none when no reload is pending.
std::optional<uint64_t> pending_reload(const yconfig *tree);

}  // namespace korvo::yconfig_watch
