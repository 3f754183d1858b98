// Processes and threads of the platform layer: processor count, resource
// usage, scheduling priority, thread names and affinity, and arch_thread with
// its cooperative stop flag.
#include <korvodds/arch.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// `running` is a plain byte in the public record; all our accesses are atomic.
std::atomic_ref<uint8_t> running_flag(arch_thread *thread) {
  return std::atomic_ref<uint8_t>(thread->running);
}

void *thread_main(void *record) {
  auto *thread = static_cast<arch_thread *>(record);
  thread->fn(thread->arg);
  // The return value of fn is dropped. The release store pairs with the acquire load in
  // arch_thread_is_running, so a thread that reads this zero also sees what fn wrote.
  running_flag(thread).store(0, std::memory_order_release);
  return nullptr;
}

}  // namespace

extern "C" {

int32_t arch_core_count(void) {
  return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
}

int32_t arch_getrusage(int32_t who, struct rusage *record) {
  if (record == nullptr) return -1;
  std::memset(record, 0, sizeof *record);
  return getrusage(static_cast<__rusage_who_t>(who), record);
}

void arch_process_set_scheduler(int32_t step) {
  const int policy = sched_getscheduler(0);
  if (policy < 0) return;
  const int min = sched_get_priority_min(policy);
  const int max = sched_get_priority_max(policy);
  if (min < 0 || max < 0) return;
  // Five steps are spread over the policy's range: for 1 to 99, mid is 50 and the steps are 1, 25,
  // 50, 74 and 99.
  const int mid = (min + max) / 2;
  const int priorities[5] = {min, (min + mid) / 2, mid, (max + mid) / 2, max};
  if (step < 0 || step > 4) return;
  sched_param param{};
  param.sched_priority = priorities[step];
  sched_setparam(0, &param);
}

void arch_thread_set_name(const char *format, ...) {
  // Linux allows 15 characters and a terminator; a longer name would be refused, so it is cut
  // here.
  char name[16];
  va_list args;
  va_start(args, format);
  vsnprintf(name, sizeof name, format, args);
  va_end(args);
  pthread_setname_np(pthread_self(), name);
}

int32_t arch_thread_set_affinity(int32_t cpu) {
  if (cpu < 0 || cpu >= arch_core_count()) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // A processor beyond the set's capacity leaves the set empty, and the call below then returns an
  // error.
  if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

arch_thread *arch_thread_create(void *(*fn)(void *), void *arg) {
  // Zeroed memory makes a thread that was never started read as not running, and a join on it
  // returns at once.
  auto *thread = static_cast<arch_thread *>(std::calloc(1, sizeof(arch_thread)));
  if (thread == nullptr) return nullptr;
  thread->fn = fn;
  thread->arg = arg;
  return thread;
}

int32_t arch_thread_start(arch_thread *thread) {
  if (thread == nullptr || thread->fn == nullptr) return EINVAL;
  // Set before the thread exists: a short fn could finish and clear the flag first, and a later
  // store would mark it as running for good.
  running_flag(thread).store(1, std::memory_order_release);
  pthread_t id;
  const int error = pthread_create(&id, nullptr, thread_main, thread);
  if (error != 0) {
    // Never started: running reads false and a join does not wait.
    running_flag(thread).store(0, std::memory_order_release);
    return error;
  }
  thread->thread = id;
  return 0;
}

bool arch_thread_is_running(const arch_thread *thread) {
  if (thread == nullptr) return false;
  return running_flag(const_cast<arch_thread *>(thread)).load(std::memory_order_acquire) != 0;
}

bool arch_thread_stop(arch_thread *thread) {
  if (thread == nullptr) return false;
  // This only asks: fn has to poll arch_thread_is_running and return by itself, and a join is
  // still needed.
  running_flag(thread).store(0, std::memory_order_release);
  return true;
}

void arch_thread_join(arch_thread *thread) {
  if (thread == nullptr || thread->thread == 0) return;
  pthread_join(thread->thread, nullptr);
  // Clearing the handle turns a second join into a no-op.
  thread->thread = 0;
}

void arch_thread_destroy(arch_thread *thread) {
  // Join a started thread first, because thread_main still writes to the record after fn returns.
  std::free(thread);
}

}  // extern "C"
