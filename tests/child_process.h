// The processes of a test that runs several programs' worth of participants:
// forking a child that runs one side, and the one-way word one side gives
// another (its reader matched, it took every sample) over a pipe made before
// the forks.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace korvo::test {

// Fork a child that runs `body` and ends with its result; the parent gets
// the child's pid (-1 when none could be made).
inline pid_t fork_into(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  return child;
}

// Run `body` in a child whose standard output and standard error both go to
// the file `out_path`, unbuffered and in the order written; the child's exit
// status, or -1 when it could not run or did not exit.
inline int run_child_capturing(const std::string &out_path, const std::function<int()> &body) {
  const pid_t child = fork_into([&] {
    if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) return 90;
    dup2(fileno(stdout), fileno(stderr));
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    return body();
  });
  int status = 0;
  if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The whole content of a file ("" when it cannot be read).
inline std::string read_whole_file(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// One side tells, another hears; open it before forking the sides.
class ChildSignal {
 public:
  bool open() { return pipe(fds_) == 0; }
  bool tell(char what) const { return write(fds_[1], &what, 1) == 1; }
  // Waits for the next word; true when it is `what`.
  bool heard(char what) const {
    char got = 0;
    return read(fds_[0], &got, 1) == 1 && got == what;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace korvo::test
