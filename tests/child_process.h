// The processes of a test that runs several programs' worth of participants:
// forking a child that runs one side, and the one-way word one side gives
// another (its reader matched, it took every sample) over a pipe made before
// the forks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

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
