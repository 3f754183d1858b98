// Configuration file watcher: a watched yconfig tree follows later changes of
// its file. Once a burst of changes has been quiet for 100 ms the file is
// loaded again, the tree's callback decides whether to take the new content,
// and the document is swapped under the tree's lock.
//
// Threads and ownership:
// - One watcher thread per process waits on one epoll set holding an eventfd
//   (wake-ups) and one inotify descriptor per watched tree. A pending reload
//   is a debounce entry with a deadline on the module's clock; the thread
//   sleeps until the earliest deadline (or, under a clock a test supplies,
//   until the test says the clock moved). It exists only while at least one
//   tree is watched.
// - `state_mutex` (recursive) guards the entry registry, the count and the
//   epoll set. The thread holds it while it handles a batch of events, which
//   is also where every callback runs; a stop from another thread therefore
//   waits for the batch, and never frees an entry or a tree the thread uses.
//   Epoll events carry entry ids, not pointers: an event of an entry stopped
//   after epoll_wait returned finds no entry and is skipped.
// - `lifecycle_mutex` orders starting and joining the thread. Only threads
//   other than the watcher take it, so a callback may start or stop watches.
// - Callbacks must not destroy or unwatch their tree while holding its lock.

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <korvodds/yconfig.h>

#include "yconfig_watch_internal.h"

struct yconfig_watch_entry {
  int32_t kind;   // 0 file watch, 1 debounce timer
  int32_t fd;     // inotify descriptor; -1 for a timer
  int32_t wd;     // inotify watch descriptor; -1 for a timer
  uint32_t mask;  // inotify bits seen since the last reload (file watch)
  yconfig *tree;
  uint64_t id;        // epoll data: looked up in the registry, never dereferenced
  uint64_t deadline;  // when the reload is due, on the module's clock (timer)
};

namespace {

using korvo::yconfig_watch::Clock;
using korvo::yconfig_watch::kDebounceNs;

constexpr int32_t kFileWatch = 0;
constexpr int32_t kTimer = 1;
constexpr uint32_t kWatchMask = IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr int kMaxEvents = 255;
constexpr size_t kReadBytes = 4112;
constexpr uint64_t kWakeId = 0;

struct Module {
  std::mutex lifecycle_mutex;
  std::recursive_mutex state_mutex;
  // Guarded by state_mutex:
  int32_t watcher_count = 0;
  int epoll_fd = -1;
  int wake_fd = -1;
  bool running = false;         // the thread has not yet decided to end
  bool joiner_pending = false;  // a stopper will join the ending thread
  pthread_t thread{};
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, yconfig_watch_entry *> entries;
  Clock clock{};             // null now_ns: CLOCK_MONOTONIC
  uint64_t ticks_asked = 0;  // clock_moved() requests
  uint64_t ticks_done = 0;   // requests the thread has answered
  std::condition_variable_any ticked;
};

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// state_mutex held.
uint64_t now_ns(const Module &m) {
  return m.clock.now_ns != nullptr ? m.clock.now_ns(m.clock.context) : monotonic_ns();
}

Module &module() {
  static Module *m = new Module;  // never destroyed: the thread may outlive static destructors
  return *m;
}

thread_local bool on_watcher_thread = false;

yconfig_watch_entry *new_entry(Module &m, int32_t kind, int fd, yconfig *tree) {
  auto *e = static_cast<yconfig_watch_entry *>(std::calloc(1, sizeof(yconfig_watch_entry)));
  if (e == nullptr) return nullptr;
  e->kind = kind;
  e->fd = fd;
  e->wd = -1;
  e->tree = tree;
  e->id = m.next_id++;
  return e;
}

// A timer has no descriptor: the thread finds it by its deadline.
bool register_entry(Module &m, yconfig_watch_entry *e) {
  if (e->fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = e->id;
    if (epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, e->fd, &ev) != 0) return false;
  }
  // The watcher thread registers reload timers too: no exception may end it.
  if (!korvo::guard(false, [&] { return m.entries.emplace(e->id, e).second; })) {
    if (e->fd >= 0) epoll_ctl(m.epoll_fd, EPOLL_CTL_DEL, e->fd, nullptr);
    return false;
  }
  return true;
}

// Takes the entry out of the epoll set and the registry, closes and frees it.
void release_entry(Module &m, yconfig_watch_entry *e) {
  if (e == nullptr) return;
  if (m.entries.erase(e->id) != 0 && e->fd >= 0) epoll_ctl(m.epoll_fd, EPOLL_CTL_DEL, e->fd, nullptr);
  if (e->fd >= 0) close(e->fd);
  std::free(e);
}

yconfig_watch_entry *find_entry(Module &m, uint64_t id) {
  auto it = m.entries.find(id);
  return it == m.entries.end() ? nullptr : it->second;
}

void cancel_reload(Module &m, yconfig *tree) {
  release_entry(m, tree->reload_timer);
  tree->reload_timer = nullptr;
}

void wake(Module &m) {
  const uint64_t one = 1;
  if (m.wake_fd >= 0) (void)!write(m.wake_fd, &one, sizeof one);
}

// Stops the tree's watch; state_mutex held. True when it was the last watch.
bool stop_locked(Module &m, yconfig *tree) {
  if (tree->watch == nullptr) return false;
  --m.watcher_count;
  yconfig_watch_entry *w = tree->watch;
  if (w->wd >= 0) inotify_rm_watch(w->fd, w->wd);
  cancel_reload(m, tree);
  release_entry(m, w);
  tree->watch = nullptr;
  return m.watcher_count == 0;
}

void rewatch(yconfig_watch_entry *w) {
  w->wd = inotify_add_watch(w->fd, w->tree->path, kWatchMask);
}

// (Re)arms the tree's debounce timer for one expiry 100 ms from now. A
// failure skips this reload; the next change tries again.
void arm_debounce(Module &m, yconfig *tree) {
  const uint64_t deadline = now_ns(m) + kDebounceNs;
  if (tree->reload_timer != nullptr) {
    tree->reload_timer->deadline = deadline;
    return;
  }
  yconfig_watch_entry *t = new_entry(m, kTimer, -1, tree);
  if (t == nullptr) return;
  t->deadline = deadline;
  if (!register_entry(m, t)) {
    release_entry(m, t);
    return;
  }
  tree->reload_timer = t;
}

// How long epoll may sleep: until the earliest deadline (rounded up to whole
// milliseconds, so that a wake-up finds it due), or without end when no
// reload is pending or when a test drives the clock. state_mutex held.
int wait_ms(const Module &m) {
  if (m.clock.now_ns != nullptr) return -1;
  uint64_t earliest = UINT64_MAX;
  for (const auto &[id, e] : m.entries) {
    if (e->kind == kTimer && e->deadline < earliest) earliest = e->deadline;
  }
  if (earliest == UINT64_MAX) return -1;
  const uint64_t now = now_ns(m);
  if (earliest <= now) return 0;
  const uint64_t ms = (earliest - now + kNsPerMs - 1) / kNsPerMs;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void handle_file_event(Module &m, yconfig_watch_entry *w, const char *buf, ssize_t n) {
  // Events of one watched file carry no name; walk by each event's own length.
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    w->mask |= ev.mask;
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
  }
  if (w->mask == IN_IGNORED) return;  // only the removal of the watch
  // Deleted, moved or replaced: follow the path to the file now there.
  if ((w->mask & IN_IGNORED) != 0) rewatch(w);
  arm_debounce(m, w->tree);
}

void handle_timer(Module &m, yconfig_watch_entry *t) {
  yconfig *tree = t->tree;
  const uint64_t timer_id = t->id;
  yconfig_watch_entry *w = tree->watch;
  if (w != nullptr && (w->mask & IN_IGNORED) != 0) rewatch(w);

  yconfig *fresh = yconfig_create(tree->path);
  const int error = fresh == nullptr ? errno : 0;
  const bool take = tree->callback != nullptr && tree->callback(tree, fresh, error, tree->user_data);

  if (find_entry(m, timer_id) == nullptr) {
    // The callback stopped the watch (or destroyed the tree): touch nothing.
    if (take) yconfig_destroy(fresh);
    return;
  }
  if (fresh == nullptr) {
    // The file is missing or invalid: the tree keeps its last good document.
    stop_locked(m, tree);
    return;
  }
  if (take) {
    yconfig_lock(tree);
    yaml_document_s *old = tree->document;
    tree->document = fresh->document;
    fresh->document = old;
    yconfig_unlock(tree);
    yconfig_destroy(fresh);  // with the old document
  }
  cancel_reload(m, tree);
  if (tree->watch != nullptr) tree->watch->mask = 0;
}

// Runs the reloads whose deadline has passed; state_mutex held. The ids are
// taken first: a callback may start and stop watches, and so change the
// registry, while the list is walked.
void run_due_reloads(Module &m) {
  const uint64_t now = now_ns(m);
  std::vector<uint64_t> due;
  for (const auto &[id, e] : m.entries) {
    if (e->kind == kTimer && e->deadline <= now) due.push_back(id);
  }
  for (uint64_t id : due) {
    yconfig_watch_entry *t = find_entry(m, id);
    if (t != nullptr) handle_timer(m, t);
  }
}

void *watcher_main(void *) {
  on_watcher_thread = true;
  Module &m = module();
  int epoll_fd;
  int timeout;
  {
    std::lock_guard<std::recursive_mutex> lock(m.state_mutex);
    epoll_fd = m.epoll_fd;
    timeout = wait_ms(m);
  }
  epoll_event events[kMaxEvents];
  char buf[kReadBytes];
  for (;;) {
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, timeout);
    std::lock_guard<std::recursive_mutex> lock(m.state_mutex);
    // Requests made before this batch took the lock are answered by it.
    const uint64_t ticks = m.ticks_asked;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        uint64_t count;
        (void)!read(m.wake_fd, &count, sizeof count);
        continue;
      }
      yconfig_watch_entry *e = find_entry(m, events[i].data.u64);
      if (e == nullptr) continue;
      const ssize_t got = read(e->fd, buf, sizeof buf);
      if (got <= 0) continue;
      handle_file_event(m, e, buf, got);
    }
    run_due_reloads(m);
    m.ticks_done = ticks;
    m.ticked.notify_all();
    timeout = wait_ms(m);
    if (m.watcher_count == 0) {
      close(m.epoll_fd);
      close(m.wake_fd);
      m.epoll_fd = m.wake_fd = -1;
      m.running = false;
      m.ticked.notify_all();
      // Without a stopper waiting to join, nobody ever will.
      if (!m.joiner_pending) pthread_detach(pthread_self());
      return nullptr;
    }
  }
}

// Creates the epoll set, the wake-up descriptor and the thread; state_mutex
// and lifecycle_mutex held, no thread running.
bool start_thread(Module &m) {
  m.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  m.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (m.epoll_fd >= 0 && m.wake_fd >= 0 && epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.wake_fd, &ev) == 0 &&
      pthread_create(&m.thread, nullptr, watcher_main, nullptr) == 0) {
    // Named by the creator, so that the name is there as soon as the watch is.
    pthread_setname_np(m.thread, "yconfig-watch");
    m.running = true;
    m.joiner_pending = false;
    return true;
  }
  if (m.epoll_fd >= 0) close(m.epoll_fd);
  if (m.wake_fd >= 0) close(m.wake_fd);
  m.epoll_fd = m.wake_fd = -1;
  return false;
}

// Ends the thread after the last watch stopped; lifecycle_mutex held by a
// thread other than the watcher, state_mutex not held.
void join_thread(Module &m, std::unique_lock<std::recursive_mutex> &state) {
  m.joiner_pending = true;
  wake(m);
  const pthread_t thread = m.thread;
  state.unlock();
  pthread_join(thread, nullptr);
  state.lock();
  m.joiner_pending = false;
}

bool start_watch(Module &m, yconfig *tree, yconfig_callback callback, void *user_data) {
  std::unique_lock<std::recursive_mutex> state(m.state_mutex);
  if (tree->watch != nullptr || tree->path[0] == '\0') return false;
  bool started = false;
  if (!m.running) {
    if (on_watcher_thread || !start_thread(m)) return false;
    started = true;
  }
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  yconfig_watch_entry *w = fd >= 0 ? new_entry(m, kFileWatch, fd, tree) : nullptr;
  if (w != nullptr) w->wd = inotify_add_watch(fd, tree->path, kWatchMask);
  if (w == nullptr || w->wd < 0 || !register_entry(m, w)) {
    if (w != nullptr)
      release_entry(m, w);
    else if (fd >= 0)
      close(fd);
    // Leave no thread behind that a later request would have to reuse.
    if (started && m.watcher_count == 0) join_thread(m, state);
    return false;
  }
  tree->watch = w;
  tree->reload_timer = nullptr;
  tree->user_data = user_data;
  tree->callback = callback;
  ++m.watcher_count;
  return true;
}

}  // namespace

namespace korvo::yconfig_watch {

void set_clock(const Clock *clock) {
  Module &m = module();
  std::lock_guard<std::recursive_mutex> state(m.state_mutex);
  m.clock = clock != nullptr ? *clock : Clock{};
  wake(m);  // the thread's sleep was measured on the old clock
}

void clock_moved() {
  Module &m = module();
  std::unique_lock<std::recursive_mutex> state(m.state_mutex);
  if (!m.running || on_watcher_thread) return;
  const uint64_t ticket = ++m.ticks_asked;
  wake(m);
  m.ticked.wait(state, [&] { return m.ticks_done >= ticket || !m.running; });
}

std::optional<uint64_t> pending_reload(const yconfig *tree) {
  Module &m = module();
  std::lock_guard<std::recursive_mutex> state(m.state_mutex);
  if (tree == nullptr || tree->reload_timer == nullptr) return std::nullopt;
  return tree->reload_timer->deadline;
}

}  // namespace korvo::yconfig_watch

namespace {

bool watch(yconfig *tree, yconfig_callback callback, void *user_data) {
  if (tree == nullptr) return false;
  Module &m = module();
  if (on_watcher_thread) {
    // A callback: the thread runs, and it ends by itself after its batch when
    // no watch is left.
    std::lock_guard<std::recursive_mutex> state(m.state_mutex);
    if (callback == nullptr) {
      stop_locked(m, tree);
      return true;
    }
    return start_watch(m, tree, callback, user_data);
  }
  std::lock_guard<std::mutex> lifecycle(m.lifecycle_mutex);
  if (callback != nullptr) return start_watch(m, tree, callback, user_data);
  std::unique_lock<std::recursive_mutex> state(m.state_mutex);
  if (stop_locked(m, tree) && m.running) join_thread(m, state);
  return true;
}

}  // namespace

// The module and its registry allocate: short of memory, no watch is started.
extern "C" bool yconfig_watch(yconfig *tree, yconfig_callback callback, void *user_data) {
  return korvo::guard(false, [&] { return watch(tree, callback, user_data); });
}
