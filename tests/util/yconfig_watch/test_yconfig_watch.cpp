// Configuration file watcher: debounced reloads, files replaced by rename,
// deleted files, refused reloads, failed and repeated starts, and the end of
// the watcher thread. The debounce runs on a clock the test moves, so what
// is due when is decided by the test, not by the machine's speed; waits for
// the watcher to see a file event are bounded by generous timeouts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <korvodds/yconfig.h>

#include "str_cat.h"
#include "yconfig_watch_internal.h"

namespace {

using namespace std::chrono_literals;
using korvo::yconfig_watch::kDebounceNs;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-watch-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
}

// Replaces the content of an existing file of the same length with one
// write: exactly one change event, so that the test knows when the watcher
// has seen all of it.
void overwrite(const std::string &path, const std::string &content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// The debounce clock, moved only by the test.
class ManualClock {
 public:
  ManualClock() {
    const korvo::yconfig_watch::Clock clock{&ManualClock::read, this};
    korvo::yconfig_watch::set_clock(&clock);
  }
  ~ManualClock() { korvo::yconfig_watch::set_clock(nullptr); }
  ManualClock(const ManualClock &) = delete;
  ManualClock &operator=(const ManualClock &) = delete;

  uint64_t now() const { return now_.load(); }
  // Moves the clock forward; on return every reload due by then has run.
  void advance(uint64_t ns) {
    now_ += ns;
    korvo::yconfig_watch::clock_moved();
  }

 private:
  static uint64_t read(void *self) { return static_cast<ManualClock *>(self)->now_.load(); }
  std::atomic<uint64_t> now_{1000000000};
};

// Waits (bounded) until the tree's pending reload is due at `deadline`, that
// is until the watcher has seen the change the test just made; returns the
// deadline last seen (0: none pending).
uint64_t await_deadline(const yconfig *tree, uint64_t deadline) {
  uint64_t seen = 0;
  for (int i = 0; i < 10000; ++i) {
    seen = korvo::yconfig_watch::pending_reload(tree).value_or(0);
    if (seen == deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  return seen;
}

// What the callbacks saw; the callback runs on the watcher thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  int last_error = -1;
  bool last_had_tree = false;
  std::string last_value;
  bool accept = true;

  static bool callback(yconfig *, yconfig *fresh, int error, void *self) {
    auto *r = static_cast<Recorder *>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->calls;
    r->last_error = error;
    r->last_had_tree = fresh != nullptr;
    const char *v = fresh != nullptr ? yconfig_get(fresh, "/value") : nullptr;
    r->last_value = v != nullptr ? v : "";
    if (!r->accept && fresh != nullptr) yconfig_destroy(fresh);  // kept by the callback, then dropped
    r->cv.notify_all();
    return r->accept;
  }

  // Waits (bounded) until at least `n` calls were seen; returns the count.
  int wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 10s, [&] { return calls >= n; });
    return calls;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

std::string value_of(yconfig *tree) {
  yconfig_lock(tree);
  const char *v = yconfig_get(tree, "/value");
  std::string out = v != nullptr ? v : "";
  yconfig_unlock(tree);
  return out;
}

// Live watcher threads (they carry the name "yconfig-watch").
size_t watcher_threads() {
  size_t n = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "yconfig-watch";
  }
  return n;
}

// A thread that ended by itself (its last watch failed) may still be on its
// way out; wait (bounded) until none is left.
void await_no_watcher() {
  for (int i = 0; i < 500 && watcher_threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(watcher_threads(), 0u);
}

class YconfigWatch : public ::testing::Test {
 protected:
  ManualClock clock_;

  // Waits until the watcher has seen a change of the tree's file made at the
  // current time, then lets the debounce run out; the reload has run on return.
  void reload_after_change(const yconfig *tree) {
    ASSERT_EQ(await_deadline(tree, clock_.now() + kDebounceNs), clock_.now() + kDebounceNs);
    clock_.advance(kDebounceNs);
    EXPECT_FALSE(korvo::yconfig_watch::pending_reload(tree).has_value());
  }
};

TEST_F(YconfigWatch, BurstOfWritesGivesOneReload) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: 0\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  EXPECT_FALSE(yconfig_watch(tree, Recorder::callback, &r));  // already watched
  const uint64_t start = clock_.now();
  constexpr uint64_t kGap = kDebounceNs * 3 / 5;

  // Three writes, each within the debounce of the one before: every change
  // restarts the quiet period, so the first deadlines pass without a reload.
  overwrite(path, "value: 1\n");
  EXPECT_EQ(await_deadline(tree, start + kDebounceNs), start + kDebounceNs);
  clock_.advance(kGap);
  overwrite(path, "value: 2\n");
  EXPECT_EQ(await_deadline(tree, start + kGap + kDebounceNs), start + kGap + kDebounceNs);
  clock_.advance(kGap);  // past the first write's deadline
  EXPECT_EQ(r.count(), 0);
  overwrite(path, "value: 3\n");
  EXPECT_EQ(await_deadline(tree, start + 2 * kGap + kDebounceNs), start + 2 * kGap + kDebounceNs);
  clock_.advance(kDebounceNs - 1);
  EXPECT_EQ(r.count(), 0);

  clock_.advance(1);
  EXPECT_EQ(r.count(), 1);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.last_value, "3");
    EXPECT_EQ(r.last_error, 0);
  }
  EXPECT_EQ(value_of(tree), "3");
  EXPECT_FALSE(korvo::yconfig_watch::pending_reload(tree).has_value());
  clock_.advance(10 * kDebounceNs);
  EXPECT_EQ(r.count(), 1);
  yconfig_destroy(tree);
}

TEST_F(YconfigWatch, ReloadSwapsDocumentAndRenameKeepsTheWatch) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));

  // An editor's save: a new file renamed over the watched one.
  write_file(dir.file("c.yaml.tmp"), "value: b\n");
  std::filesystem::rename(dir.file("c.yaml.tmp"), path);
  reload_after_change(tree);
  EXPECT_EQ(r.count(), 1);
  EXPECT_EQ(value_of(tree), "b");

  // The watch follows the new file.
  overwrite(path, "value: c\n");
  reload_after_change(tree);
  EXPECT_EQ(r.count(), 2);
  EXPECT_EQ(value_of(tree), "c");

  EXPECT_TRUE(yconfig_watch(tree, nullptr, nullptr));
  EXPECT_TRUE(yconfig_watch(tree, nullptr, nullptr));  // stopping twice is harmless
  yconfig_destroy(tree);
}

TEST_F(YconfigWatch, RefusedReloadKeepsTheDocument) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  r.accept = false;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  overwrite(path, "value: b\n");
  reload_after_change(tree);
  EXPECT_EQ(r.count(), 1);
  EXPECT_EQ(value_of(tree), "a");
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.last_value, "b");
  }
  yconfig_destroy(tree);
}

TEST_F(YconfigWatch, DeletedFileEndsTheWatchWithANullTree) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  std::filesystem::remove(path);
  reload_after_change(tree);
  EXPECT_EQ(r.count(), 1);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_FALSE(r.last_had_tree);
    EXPECT_EQ(r.last_error, 1);
  }
  EXPECT_EQ(value_of(tree), "a");

  // The watch has ended: once the file is back, a new watch can start.
  EXPECT_FALSE(yconfig_watch(tree, Recorder::callback, &r)) << "no file to watch yet";
  write_file(path, "value: b\n");
  Recorder r2;
  EXPECT_TRUE(yconfig_watch(tree, Recorder::callback, &r2));
  yconfig_destroy(tree);
  EXPECT_EQ(r.count(), 1);
}

TEST_F(YconfigWatch, FailedStartsLeaveNothingBehind) {
  TempDir dir;
  EXPECT_FALSE(yconfig_watch(nullptr, Recorder::callback, nullptr));
  const char text[] = "value: x\n";
  yconfig *from_text = yconfig_create_from_yaml(text, sizeof text - 1);
  ASSERT_NE(from_text, nullptr);
  Recorder r;
  EXPECT_FALSE(yconfig_watch(from_text, Recorder::callback, &r));  // no file behind it
  yconfig_destroy(from_text);

  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  std::filesystem::remove(path);
  EXPECT_FALSE(yconfig_watch(tree, Recorder::callback, &r));
  write_file(path, "value: a\n");
  EXPECT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  yconfig_destroy(tree);
}

TEST_F(YconfigWatch, DestroyDuringDebounceAndThreadLifetime) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  await_no_watcher();
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  EXPECT_EQ(watcher_threads(), 1u);
  overwrite(path, "value: b\n");
  ASSERT_EQ(await_deadline(tree, clock_.now() + kDebounceNs), clock_.now() + kDebounceNs);
  clock_.advance(kDebounceNs - 1);  // the reload is pending, not yet due
  EXPECT_EQ(r.count(), 0);
  yconfig_destroy(tree);  // stops the watch and its pending reload
  // Stopping the last watch joined the thread.
  EXPECT_EQ(watcher_threads(), 0u);
  clock_.advance(kDebounceNs);
  EXPECT_EQ(r.count(), 0);
}

TEST_F(YconfigWatch, SeveralTreesShareTheThread) {
  TempDir dir;
  await_no_watcher();
  yconfig *trees[3];
  Recorder recorders[3];
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir.file(korvo::test::cat("c", std::to_string(i), ".yaml"));
    write_file(path, "value: a\n");
    trees[i] = yconfig_create(path.c_str());
    ASSERT_NE(trees[i], nullptr);
    ASSERT_TRUE(yconfig_watch(trees[i], Recorder::callback, &recorders[i]));
  }
  EXPECT_EQ(watcher_threads(), 1u);
  overwrite(dir.file("c1.yaml"), "value: z\n");
  EXPECT_FALSE(korvo::yconfig_watch::pending_reload(trees[0]).has_value());
  reload_after_change(trees[1]);
  EXPECT_EQ(recorders[1].count(), 1);
  EXPECT_EQ(value_of(trees[1]), "z");
  EXPECT_EQ(value_of(trees[0]), "a");
  EXPECT_EQ(recorders[0].count(), 0);
  EXPECT_EQ(recorders[2].count(), 0);
  yconfig_destroy(trees[0]);
  yconfig_destroy(trees[2]);
  EXPECT_EQ(watcher_threads(), 1u);
  yconfig_destroy(trees[1]);
  EXPECT_EQ(watcher_threads(), 0u);
}

// The watcher's own clock: a change is reloaded once the real debounce has
// run out (no assertion on how long that took).
TEST(YconfigWatchMonotonicClock, ReloadsAfterTheDebounce) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  overwrite(path, "value: b\n");
  ASSERT_GE(r.wait_for(1), 1);
  // Stopping waits for the watcher's batch, so the swap after the callback is done.
  EXPECT_TRUE(yconfig_watch(tree, nullptr, nullptr));
  EXPECT_EQ(value_of(tree), "b");
  yconfig_destroy(tree);
}

}  // namespace
