// Builds a string from pieces by appending them to one buffer.
// The tests use it where they would write "text" + std::string: g++ 12 at -O3
// reports a false -Wrestrict overlap in the insert at the front that the
// operator+ for a literal and a temporary string inlines.
#pragma once

#include <string>
#include <string_view>

namespace korvo::test {

template <typename... Pieces>
std::string cat(const Pieces &...pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ... + 0));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace korvo::test
