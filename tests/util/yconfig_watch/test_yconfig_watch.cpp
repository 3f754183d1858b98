// Configuration file watcher: debounced reloads, files replaced by rename,
// deleted files, refused reloads, failed and repeated starts, and the end of
// the watcher thread. Waits for callbacks are bounded by generous timeouts;
// the assertions are on callback counts and contents, never on durations.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Longer than the debounce: a reload that was going to happen has happened.
void settle() {
  std::this_thread::sleep_for(400ms);
}

TEST(YconfigWatch, BurstOfWritesGivesOneReload) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  // A burst only counts as one when this machine wrote it within the
  // debounce window; a stalled run is repeated rather than misjudged.
  for (int attempt = 0; attempt < 5; ++attempt) {
    write_file(path, "value: 0\n");
    yconfig *tree = yconfig_create(path.c_str());
    ASSERT_NE(tree, nullptr);
    Recorder r;
    ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
    EXPECT_FALSE(yconfig_watch(tree, Recorder::callback, &r));  // already watched

    const auto start = Clock::now();
    for (int i = 1; i <= 3; ++i) {
      write_file(path, "value: " + std::to_string(i) + "\n");
      if (i < 3) std::this_thread::sleep_for(15ms);
    }
    const bool in_window = Clock::now() - start < 80ms;
    EXPECT_GE(r.wait_for(1), 1);
    settle();
    const int calls = r.count();
    yconfig_destroy(tree);
    if (!in_window) continue;
    EXPECT_EQ(calls, 1);
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      EXPECT_EQ(r.last_value, "3");
      EXPECT_EQ(r.last_error, 0);
    }
    return;
  }
  GTEST_SKIP() << "the machine never wrote three times within the debounce window";
}

TEST(YconfigWatch, ReloadSwapsDocumentAndRenameKeepsTheWatch) {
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
  ASSERT_GE(r.wait_for(1), 1);
  settle();
  EXPECT_EQ(value_of(tree), "b");

  // The watch follows the new file.
  const int before = r.count();
  write_file(path, "value: c\n");
  ASSERT_GE(r.wait_for(before + 1), before + 1);
  settle();
  EXPECT_EQ(value_of(tree), "c");

  EXPECT_TRUE(yconfig_watch(tree, nullptr, nullptr));
  EXPECT_TRUE(yconfig_watch(tree, nullptr, nullptr));  // stopping twice is harmless
  yconfig_destroy(tree);
}

TEST(YconfigWatch, RefusedReloadKeepsTheDocument) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  r.accept = false;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  write_file(path, "value: b\n");
  ASSERT_GE(r.wait_for(1), 1);
  settle();
  EXPECT_EQ(value_of(tree), "a");
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.last_value, "b");
  }
  yconfig_destroy(tree);
}

TEST(YconfigWatch, DeletedFileEndsTheWatchWithANullTree) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  write_file(path, "value: a\n");
  yconfig *tree = yconfig_create(path.c_str());
  ASSERT_NE(tree, nullptr);
  Recorder r;
  ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
  std::filesystem::remove(path);
  ASSERT_GE(r.wait_for(1), 1);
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

TEST(YconfigWatch, FailedStartsLeaveNothingBehind) {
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

TEST(YconfigWatch, DestroyDuringDebounceAndThreadLifetime) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  await_no_watcher();
  for (int attempt = 0; attempt < 5; ++attempt) {
    write_file(path, "value: a\n");
    yconfig *tree = yconfig_create(path.c_str());
    ASSERT_NE(tree, nullptr);
    Recorder r;
    ASSERT_TRUE(yconfig_watch(tree, Recorder::callback, &r));
    EXPECT_EQ(watcher_threads(), 1u);
    const auto start = Clock::now();
    write_file(path, "value: b\n");
    yconfig_destroy(tree);  // stops the watch and its pending reload
    const bool in_window = Clock::now() - start < 80ms;
    // Stopping the last watch joined the thread.
    EXPECT_EQ(watcher_threads(), 0u);
    settle();
    if (!in_window) continue;
    EXPECT_EQ(r.count(), 0);
    return;
  }
  GTEST_SKIP() << "the machine never destroyed the tree within the debounce window";
}

TEST(YconfigWatch, SeveralTreesShareTheThread) {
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
  write_file(dir.file("c1.yaml"), "value: z\n");
  ASSERT_GE(recorders[1].wait_for(1), 1);
  settle();
  EXPECT_EQ(value_of(trees[1]), "z");
  EXPECT_EQ(recorders[0].count(), 0);
  EXPECT_EQ(recorders[2].count(), 0);
  yconfig_destroy(trees[0]);
  yconfig_destroy(trees[2]);
  EXPECT_EQ(watcher_threads(), 1u);
  yconfig_destroy(trees[1]);
  EXPECT_EQ(watcher_threads(), 0u);
}

}  // namespace
