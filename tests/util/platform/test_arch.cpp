// Platform layer: clocks, sleeping, threads with their cooperative stop,
// process helpers, files and string helpers.
#include <korvodds/arch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Compares the arch_ functions with the system's own answers or with fixed values. Work that
// changes a thread's name or affinity runs on short-lived threads, joined before their results are
// read, so the test's own thread keeps its settings. Worker handles go through create, start, join
// and destroy, with a stop request where the body loops until told to end.
uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(ArchTime, ClocksReadTheSystemClocks) {
  ASSERT_TRUE(arch_init());
  // The two direct readings bracket the call, so no time tolerance is needed.
  const uint64_t before = clock_ns(CLOCK_REALTIME);
  const uint64_t now = arch_time();
  const uint64_t after = clock_ns(CLOCK_REALTIME);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_LE(arch_epoch(), clock_ns(CLOCK_REALTIME) / 1'000'000'000u);
  // The second may turn between the two calls: an epoch of 99 followed by a time of 100 s still
  // passes.
  EXPECT_GE(arch_epoch() + 1, arch_time() / 1'000'000'000u);

  const uint64_t m0 = clock_ns(CLOCK_MONOTONIC);
  const uint64_t m1 = arch_monotime();
  EXPECT_LE(m0, m1);
  EXPECT_LE(m1, arch_monotime());
  arch_shutdown();
}

TEST(ArchTime, TimespecIsSplitIntoPerThreadStorage) {
  timespec *mine = arch_time_to_timespec(5'123'456'789u);
  EXPECT_EQ(mine->tv_sec, 5);
  EXPECT_EQ(mine->tv_nsec, 123'456'789);
  timespec *theirs = nullptr;
  std::thread([&] { theirs = arch_time_to_timespec(999u); }).join();
  // Only the address is compared, since that thread's storage ended with it.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(mine->tv_sec, 5);  // another thread's call leaves ours alone
  // A second call on the same thread reuses and overwrites the storage, so a caller must copy a
  // result it wants to keep.
  EXPECT_EQ(arch_time_to_timespec(1'000'000'000u), mine);
  EXPECT_EQ(mine->tv_sec, 1);
  EXPECT_EQ(mine->tv_nsec, 0);
}

TEST(ArchTime, SleepLastsAtLeastTheDuration) {
  const uint64_t start = arch_monotime();
  arch_sleep(20'000'000u);
  // Only the lower bound is checked, because scheduling can stretch a sleep by any amount.
  EXPECT_GE(arch_monotime() - start, 20'000'000u);
  arch_sleep(0);
}

void *poll_until_stopped(void *arg) {
  // The argument is an array of two pointers: the thread's own handle, then the poll counter.
  auto *thread = static_cast<arch_thread *>(static_cast<void **>(arg)[0]);
  auto *polls = static_cast<std::atomic<int> *>(static_cast<void **>(arg)[1]);
  while (arch_thread_is_running(thread)) {
    polls->fetch_add(1);
    arch_sleep(100'000);
  }
  return nullptr;
}

TEST(ArchThread, StopIsCooperativeAndJoinWaitsForTheBody) {
  std::atomic<int> polls{0};
  // The handle does not exist until create returns, so slot 0 is filled afterwards but before the
  // start, when the body reads it. The array must outlive the body.
  void *args[2] = {nullptr, &polls};
  arch_thread *thread = arch_thread_create(poll_until_stopped, args);
  ASSERT_NE(thread, nullptr);
  args[0] = thread;
  EXPECT_FALSE(arch_thread_is_running(thread));  // created, not started
  ASSERT_EQ(arch_thread_start(thread), 0);
  EXPECT_TRUE(arch_thread_is_running(thread));
  while (polls.load() < 3) arch_sleep(100'000);
  // At least three polls have happened by now, so the stop meets a loop that is really running.
  EXPECT_TRUE(arch_thread_stop(thread));
  arch_thread_join(thread);
  EXPECT_FALSE(arch_thread_is_running(thread));
  const int final_polls = polls.load();
  // 1 ms spans about ten poll intervals, enough for a loop still alive to raise the count.
  arch_sleep(1'000'000);
  EXPECT_EQ(polls.load(), final_polls);  // the body has ended
  arch_thread_destroy(thread);
}

void *return_at_once(void *arg) {
  static_cast<std::atomic<bool> *>(arg)->store(true);
  return arg;
}

TEST(ArchThread, BodyReturningClearsRunning) {
  std::atomic<bool> ran{false};
  arch_thread *thread = arch_thread_create(return_at_once, &ran);
  ASSERT_EQ(arch_thread_start(thread), 0);
  arch_thread_join(thread);
  EXPECT_TRUE(ran.load());
  // No stop was requested, so only the body's return can have cleared the state.
  EXPECT_FALSE(arch_thread_is_running(thread));
  arch_thread_destroy(thread);
}

TEST(ArchThread, NullAndNeverStartedThreadsAreHarmless) {
  EXPECT_FALSE(arch_thread_is_running(nullptr));
  EXPECT_FALSE(arch_thread_stop(nullptr));
  arch_thread_join(nullptr);
  arch_thread_destroy(nullptr);
  // The null argument is harmless because the body, which would write through it, is never
  // started.
  arch_thread *thread = arch_thread_create(return_at_once, nullptr);
  arch_thread_join(thread);  // never started: returns at once
  // A handle that never started still answers true, unlike the null handle above.
  EXPECT_TRUE(arch_thread_stop(thread));
  arch_thread_destroy(thread);
}

TEST(ArchThread, NameIsCutToFifteenCharacters) {
  std::string name;
  std::thread([&] {
    arch_thread_set_name("worker-%d-%s", 12345, "abcdefghij");  // 22 characters
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  }).join();
  // "worker-12345-" takes 13 characters, leaving room for two letters of the suffix.
  EXPECT_EQ(name, "worker-12345-ab");
}

TEST(ArchThread, AffinityPinsTheCallingThreadToOneProcessor) {
  const int32_t cores = arch_core_count();
  ASSERT_GE(cores, 1);
  // Valid processors are 0 to cores - 1, so these two calls probe just past either end.
  EXPECT_EQ(arch_thread_set_affinity(cores), -1);
  EXPECT_EQ(arch_thread_set_affinity(-1), -1);
  // Pin a helper thread, not the test's own.
  int result = -2, count = -1;
  bool on_target = false;
  std::thread([&] {
    // The process may be limited to some processors: pick an allowed one.
    cpu_set_t allowed;
    // Process id 0 means the calling thread here, so both mask reads concern the helper.
    sched_getaffinity(0, sizeof allowed, &allowed);
    int target = 0;
    while (target < cores - 1 && !CPU_ISSET(target, &allowed)) ++target;
    result = arch_thread_set_affinity(target);
    // The mask is read back from the kernel, so the test does not rest on the return value alone.
    cpu_set_t now;
    sched_getaffinity(0, sizeof now, &now);
    count = CPU_COUNT(&now);
    on_target = CPU_ISSET(target, &now);
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(on_target);
}

TEST(ArchProcess, ResourceUsageAndScheduler) {
  EXPECT_EQ(arch_getrusage(RUSAGE_SELF, nullptr), -1);
  struct rusage usage;
  // Filled with ones so that a field the call leaves untouched reads as -1 and fails the checks
  // below.
  std::memset(&usage, 0xFF, sizeof usage);
  ASSERT_EQ(arch_getrusage(RUSAGE_THREAD, &usage), 0);
  EXPECT_GE(usage.ru_maxrss, 0);
  EXPECT_EQ(usage.ru_ixrss, 0);  // zeroed first; Linux does not fill it
  ASSERT_EQ(arch_getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_GT(usage.ru_maxrss, 0);

  // The policy is kept and the priority becomes the policy's maximum.
  const int policy = sched_getscheduler(0);
  arch_process_set_scheduler(4);
  EXPECT_EQ(sched_getscheduler(0), policy);
  sched_param param{};
  sched_getparam(0, &param);
  // For the ordinary Linux policy the maximum is 0, so the 4 passed above does not become the
  // priority.
  EXPECT_EQ(param.sched_priority, sched_get_priority_max(policy));
}

class ArchFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable string, and dir_ takes
    // it only after the call succeeded.
    std::string tmpl = (fs::temp_directory_path() / "korvo_arch_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ArchFiles, ExistsRealpathAndWildcards) {
  const fs::path file = dir_ / "present.yaml";
  std::ofstream(file) << "x";
  EXPECT_TRUE(arch_fexists(file.c_str()));
  EXPECT_FALSE(arch_fexists((dir_ / "absent").c_str()));
  EXPECT_FALSE(arch_fexists(nullptr));

  // Goes through "." and out of the directory and back in, so a correct result has to resolve
  // both.
  const std::string winding = (dir_ / "." / ".." / dir_.filename() / "present.yaml").string();
  char buffer[4096];
  ASSERT_EQ(arch_realpath(winding.c_str(), buffer), buffer);
  // Compared with the canonical path because the temporary directory may itself lie behind a
  // symbolic link.
  EXPECT_EQ(fs::path(buffer), fs::canonical(file));
  // With a null buffer the result is allocated, and the caller releases it with arch_free.
  char *allocated = arch_realpath(winding.c_str(), nullptr);
  ASSERT_NE(allocated, nullptr);
  EXPECT_STREQ(allocated, buffer);
  arch_free(allocated);
  EXPECT_EQ(arch_realpath((dir_ / "absent").c_str(), buffer), nullptr);

  EXPECT_EQ(arch_fnmatch("*.yaml", "a/b.yaml"), 0);  // "*" crosses "/"
  EXPECT_EQ(arch_fnmatch("*", ".hidden"), 0);
  EXPECT_EQ(arch_fnmatch("a?b", "a/b"), 0);
  EXPECT_NE(arch_fnmatch("*.yml", "b.yaml"), 0);
  EXPECT_EQ(arch_fnmatch("[a-c]x", "bx"), 0);
}

TEST(ArchStrings, CopiesSeparatorAndHex) {
  char *copy = arch_strdup("text");
  EXPECT_STREQ(copy, "text");
  arch_free(copy);
  copy = arch_strndup("abcdef", 3);
  EXPECT_STREQ(copy, "abc");
  arch_free(copy);
  // A limit beyond the string's length stops at the terminator.
  copy = arch_strndup("ab", 10);
  EXPECT_STREQ(copy, "ab");
  arch_free(copy);
  // The zero in the middle would end a string copy after one byte, so this shows that the length
  // governs.
  const uint8_t block[3] = {1, 0, 3};
  auto *dup = static_cast<uint8_t *>(arch_memdup(block, 3));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(std::memcmp(dup, block, 3), 0);
  arch_free(dup);
  // Zeroed beforehand, so the fourth byte terminates the three copied ones.
  char target[4] = {};
  EXPECT_EQ(arch_memcpy(target, "xyz", 3), target);
  EXPECT_STREQ(target, "xyz");

  // A writable array, because splitting puts terminators into the text itself.
  char text[] = "a,b;;c";
  char *cursor = text;
  EXPECT_STREQ(arch_strsep(&cursor, ",;"), "a");
  EXPECT_STREQ(arch_strsep(&cursor, ",;"), "b");
  // Adjacent separators enclose an empty field; they are not merged into one.
  EXPECT_STREQ(arch_strsep(&cursor, ",;"), "");
  EXPECT_STREQ(arch_strsep(&cursor, ",;"), "c");
  // The last field sets the cursor to null, and the next call then returns null, which is how a
  // splitting loop ends.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(arch_strsep(&cursor, ",;"), nullptr);

  const uint8_t bytes[2] = {0x0A, 0xFF};
  // Two bytes need four digits and a terminator. The '?' filling makes a missing terminator
  // visible.
  char hex[5] = {'?', '?', '?', '?', '?'};
  EXPECT_EQ(arch_hexstring(bytes, 2, hex), hex);
  EXPECT_STREQ(hex, "0aff");
  // With no input bytes the terminator still has to be written, or the earlier digits would
  // remain.
  EXPECT_STREQ(arch_hexstring(bytes, 0, hex), "");
}

}  // namespace
