// The arguments and environment of a program a test starts, made before
// fork. The child of a process with threads may call only async-signal-safe
// functions before exec: a lock of the allocator (or of a sanitizer's) that
// another thread held at the fork stays held in the child for good, and the
// child's first allocation hangs on it.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace korvo::test {

class ExecArgs {
 public:
  // `argv[0]` is the program's path. With `name`, the child's environment
  // is this process's with `name` set to `value`.
  explicit ExecArgs(std::vector<std::string> argv, const char *name = nullptr, const char *value = nullptr)
      : strings_(std::move(argv)) {
    for (std::string &s : strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    if (name != nullptr) entry_ = std::string(name) + "=" + value;
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
      if (name != nullptr && std::strncmp(*e, name, name_length) == 0 && (*e)[name_length] == '=') continue;
      envp_.push_back(*e);
    }
    if (name != nullptr) envp_.push_back(entry_.data());
    envp_.push_back(nullptr);
  }
  // The pointer arrays point into this object's own strings.
  ExecArgs(const ExecArgs &) = delete;
  ExecArgs &operator=(const ExecArgs &) = delete;

  // In the child: run the program, or leave with 127.
  [[noreturn]] void exec() const {
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> strings_;
  std::string entry_;
  std::vector<char *> argv_;
  std::vector<char *> envp_;
};

}  // namespace korvo::test
