// Configuration file watcher: a watched yconfig tree follows later changes of
// its file. Once a burst of changes has been quiet for 100 ms the file is
// loaded again, the tree's callback decides whether to take the new content,
// and the document is swapped under the tree's lock.
//
// Threads and ownership:
// - One watcher thread per process waits on one epoll set holding an eventfd
//   (wake-ups), one inotify descriptor per watched tree and one timerfd per
//   pending reload. It exists only while at least one tree is watched.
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
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <korvodds/yconfig.h>

struct yconfig_watch_entry {
  int32_t kind;   // 0 file watch, 1 debounce timer
  int32_t fd;     // inotify or timer descriptor
  int32_t wd;     // inotify watch descriptor; -1 for a timer
  uint32_t mask;  // inotify bits seen since the last reload (file watch)
  yconfig *tree;
  uint64_t id;  // epoll data: looked up in the registry, never dereferenced
};

namespace {

constexpr int32_t kFileWatch = 0;
constexpr int32_t kTimer = 1;
constexpr uint32_t kWatchMask = IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr long kDebounceNs = 100L * 1000 * 1000;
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
};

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

bool register_entry(Module &m, yconfig_watch_entry *e) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = e->id;
  if (epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, e->fd, &ev) != 0) return false;
  // The watcher thread registers reload timers too: no exception may end it.
  if (!korvo::guard(false, [&] { return m.entries.emplace(e->id, e).second; })) {
    epoll_ctl(m.epoll_fd, EPOLL_CTL_DEL, e->fd, nullptr);
    return false;
  }
  return true;
}

// Takes the entry out of the epoll set and the registry, closes and frees it.
void release_entry(Module &m, yconfig_watch_entry *e) {
  if (e == nullptr) return;
  if (m.entries.erase(e->id) != 0) epoll_ctl(m.epoll_fd, EPOLL_CTL_DEL, e->fd, nullptr);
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
  itimerspec spec{};
  spec.it_value.tv_nsec = kDebounceNs;
  if (tree->reload_timer != nullptr) {
    (void)timerfd_settime(tree->reload_timer->fd, 0, &spec, nullptr);
    return;
  }
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return;
  yconfig_watch_entry *t = new_entry(m, kTimer, fd, tree);
  if (t == nullptr) {
    close(fd);
    return;
  }
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0 || !register_entry(m, t)) {
    release_entry(m, t);
    return;
  }
  tree->reload_timer = t;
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

void *watcher_main(void *) {
  on_watcher_thread = true;
  Module &m = module();
  int epoll_fd;
  {
    std::lock_guard<std::recursive_mutex> lock(m.state_mutex);
    epoll_fd = m.epoll_fd;
  }
  epoll_event events[kMaxEvents];
  char buf[kReadBytes];
  for (;;) {
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, -1);
    std::lock_guard<std::recursive_mutex> lock(m.state_mutex);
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
      if (e->kind == kFileWatch)
        handle_file_event(m, e, buf, got);
      else
        handle_timer(m, e);
    }
    if (m.watcher_count == 0) {
      close(m.epoll_fd);
      close(m.wake_fd);
      m.epoll_fd = m.wake_fd = -1;
      m.running = false;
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
