// Test helpers: run the built korvoidl program as a process in a fresh
// temporary folder and read back what it printed and wrote.
#pragma once

#include "str_cat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace korvo::test {

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path &p, const std::string &text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string quoted(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  r += '\'';
  return r;
}

// Runs `command` through the shell in `dir`, standard output and error
// collected apart.
inline ProcessResult run_shell(const std::filesystem::path &dir, const std::string &command) {
  ProcessResult r;
  const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
  const std::string line = korvo::test::cat("cd ", quoted(dir.string()), " && ", command, " >", quoted(out.string()),
                                            " 2>", quoted(err.string()));
  int raw = std::system(line.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

inline ProcessResult run_korvoidl(const std::filesystem::path &dir, const std::vector<std::string> &args) {
  std::string command = quoted(KORVOIDL_PATH);
  for (const std::string &a : args) {
    command += ' ';
    command += quoted(a);
  }
  return run_shell(dir, command);
}

#ifdef KORVO_BUILD_DIR
// Installs this build into `prefix`, as a user would.
inline void install_into(const std::filesystem::path &dir, const std::filesystem::path &prefix) {
  auto r = run_shell(
      dir, korvo::test::cat("cmake --install ", quoted(KORVO_BUILD_DIR), " --prefix ", quoted(prefix.string())));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(std::filesystem::exists(prefix / "include/korvodds/dds.hpp"));
}
#endif

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvoidl-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every regular file under `root`, relative to it, sorted.
inline std::vector<std::string> files_under(const std::filesystem::path &root) {
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(files.begin(), files.end());
  return files;
}

// The first group of every match of `re` in `text`, in order.
inline std::vector<std::string> all_matches(const std::string &text, const std::regex &re) {
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1].str());
  return found;
}

inline std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace korvo::test
