// Test helper: runs a printer that writes to a FILE * and returns what it
// wrote, so dump output can be compared as a string.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

template <typename Fn>
std::string capture(Fn &&fn) {
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  fn(f);
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}
