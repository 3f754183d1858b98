// Whole-text matching of log lines against a pattern, for the logger tests.
// POSIX extended expressions, with \d for a digit as in the patterns' usual
// spelling. (Not std::regex: its inlined matcher trips g++ 12's
// -Wmaybe-uninitialized under the sanitizers at -O2.)
#pragma once

#include <gtest/gtest.h>
#include <regex.h>

#include <string>

namespace korvo::test {

// True when `pattern` matches all of `text`; a pattern that does not compile
// fails the calling test.
inline bool full_match(const std::string &text, const std::string &pattern) {
  std::string ere = "^(";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      ere += "[0-9]";
      ++i;
    } else {
      ere += pattern[i];
    }
  }
  ere += ")$";
  regex_t re;
  if (regcomp(&re, ere.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "pattern does not compile: " << pattern;
    return false;
  }
  const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return matched;
}

}  // namespace korvo::test
