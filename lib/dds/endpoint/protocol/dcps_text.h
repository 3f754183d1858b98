// Copying a text into an entity's fixed-size text field (names, filters,
// identifiers): cut to fit and always terminated, whatever the source's length.
#pragma once

#include <cstddef>
#include <cstring>

namespace korvo::dcps {

// Copy `source` (null: the empty text) into `destination` of `size` bytes.
inline void copy_text(char *destination, size_t size, const char *source) {
  if (size == 0) return;
  const size_t n = source != nullptr ? strnlen(source, size - 1) : 0;
  std::memcpy(destination, source, n);
  destination[n] = '\0';
}

}  // namespace korvo::dcps
