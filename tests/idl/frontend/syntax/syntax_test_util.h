// Helpers of the syntax-tree tests: parsing text into a tree that frees
// itself, capturing the front-end's log lines, and walking nodes.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvodds/glog.h>
#include <korvodds/korvoidl.h>

#include "idl_node.h"
#include "memory.h"

namespace korvo::idl::test {

struct TreeDeleter {
  void operator()(idl_node *root) const { korvoidl_destroy(root); }
};
using Tree = std::unique_ptr<idl_node, TreeDeleter>;

// Parses IDL text through the public entry (the text is handed over).
inline Tree parse_text(const std::string &text) {
  idl_string s = idl_string_strdup(text.data(), text.size());
  return Tree(korvoidl_parse(nullptr, &s, nullptr, nullptr));
}

// Routes the front-end's log lines into a temporary file while alive;
// lines() gives them as "<level letter> <message>".
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    glog_config config;
    glog_copy_default_config_stdout(&config);
    config.stream = file_;
    config.level = GLOG_LEVEL_WARN;
    log_ = glog_create(&config);
    log_->file = file_;  // the standard-output kind always starts on stdout
    saved_ = KORVOIDL_LOG;
    KORVOIDL_LOG = log_;
  }
  ~LogCapture() {
    KORVOIDL_LOG = saved_;
    glog_destroy(log_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> lines() const {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file_) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // Header: date, time, process id, thread id, level letter.
      size_t pos = 0;
      for (int field = 0; field < 4 && pos != std::string::npos; field++) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) pos++;
      }
      if (pos == std::string::npos || pos >= line.size()) {
        out.push_back(line);
        continue;
      }
      size_t text = line.find_first_not_of(' ', pos + 1);  // after the level letter and the tag
      out.push_back(line.substr(pos, 1) + " " + (text == std::string::npos ? "" : line.substr(text)));
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE *file_;
  glog *log_;
  glog *saved_;
};

inline std::string str(const idl_string &s) {
  return s.data != nullptr ? std::string(s.data, s.len) : std::string();
}

inline idl_node *lookup(const idl_node *root, const char *scoped_name) {
  pn_hashmap *reg = root->u.root.registry;
  return static_cast<idl_node *>(reg->get(reg, scoped_name));
}

template <typename T = void>
std::vector<T *> items(pn_linkedlist *list) {
  std::vector<T *> out;
  if (list == nullptr) return out;
  for (pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) out.push_back(static_cast<T *>(n->element));
  return out;
}

inline std::vector<uint64_t> dims(pn_linkedlist *list) {
  std::vector<uint64_t> out;
  for (void *e : items(list)) out.push_back(reinterpret_cast<uintptr_t>(e));
  return out;
}

}  // namespace korvo::idl::test
