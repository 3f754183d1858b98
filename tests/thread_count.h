// The number of threads of this process, for tests that check that what a
// test started has ended.
#pragma once

#include <dirent.h>

namespace korvo::test {

// Threads of this process now.
inline int thread_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace korvo::test
