// Helpers of the shared-memory tests: unique segment names removed on every
// way out, child processes whose result is their exit status, and pipes that
// sequence the processes with a bounded wait.
#pragma once

#include <csignal>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvo::test {

// "/korvo_t<pid>_<tag>": unique per test process; the POSIX object of that
// name is removed when the guard goes, whatever the test did.
class ShmName {
 public:
  explicit ShmName(const std::string &tag) : name_("/korvo_t" + std::to_string(::getpid()) + "_" + tag) {
    ::shm_unlink(name_.c_str());
  }
  ShmName(const ShmName &) = delete;
  ShmName &operator=(const ShmName &) = delete;
  ~ShmName() { ::shm_unlink(name_.c_str()); }
  const char *c_str() const { return name_.c_str(); }
  const std::string &str() const { return name_; }

 private:
  std::string name_;
};

// A child process; one still running when the test leaves (a failed
// assertion) is killed and reaped, so no test leaves processes behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { kill(); }
  // Wait for the child; true when it exited with status 0.
  bool exited_ok() { return WIFEXITED(reap()) && WEXITSTATUS(last_status_) == 0; }
  // Kill the child and reap it.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  int reap() {
    if (pid_ > 0 && ::waitpid(pid_, &last_status_, 0) != pid_) last_status_ = -1;
    pid_ = 0;
    return last_status_;
  }
  pid_t pid_;
  int last_status_ = -1;
};

// Run `body` in a child process; the child exits 0 when it returns true. The
// child never returns into the test framework.
template <class F>
Child spawn(F &&body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(std::forward<F>(body)() ? 0 : 1);
  return Child(pid);
}

inline bool exited_ok(Child &child) {
  return child.exited_ok();
}
inline bool exited_ok(Child &&child) {
  return child.exited_ok();
}

// One-way byte channel between processes.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool send(char c = 'x') const { return ::write(fds_[1], &c, 1) == 1; }
  // Wait at most `timeout_ms` for one byte (a guard against a dead peer, not
  // a means of sequencing).
  bool receive(int timeout_ms = 10'000) const {
    pollfd p{fds_[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, timeout_ms) == 1 && ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

}  // namespace korvo::test
