// Helpers of the configuration tests: temporary directories, environment and
// working-directory guards, trees from text, and a capture of the lines the
// readers log on GLOG_GLOBAL_INSTANCE.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <korvodds/glog.h>
#include <korvodds/yconfig.h>

#include "config.h"

namespace korvo::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string write(const std::string &name, const std::string &content) const {
    const std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << content;
    return p;
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets, for null) an environment variable and restores it.
class EnvGuard {
 public:
  EnvGuard(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory and restores it.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string &dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

struct TreeDeleter {
  void operator()(yconfig *t) const { yconfig_destroy(t); }
};
using Tree = std::unique_ptr<yconfig, TreeDeleter>;

inline Tree tree_of(const std::string &text) {
  Tree t(yconfig_create_from_yaml(text.data(), text.size()));
  EXPECT_TRUE(t) << text;
  return t;
}

// Points a logger slot (GLOG_GLOBAL_INSTANCE unless told otherwise) at a file
// logger for the capture's lifetime. lines() gives every line written as
// "<level letter> <message>".
class LogCapture {
 public:
  explicit LogCapture(int32_t level = GLOG_LEVEL_VERBOSE, glog **slot = &GLOG_GLOBAL_INSTANCE) : slot_(slot) {
    glog_config config;
    glog_copy_default_config_file(&config, path_.c_str());
    config.level = level;
    config.tag = "T";
    config.flush = true;
    log_ = glog_create(&config);
    EXPECT_NE(log_, nullptr);
    saved_ = *slot_;
    *slot_ = log_;
  }
  // Another thread (a participant's event thread, say) may have read the slot
  // just before it is restored and still be writing through the capture's
  // logger, so the logger is kept, reachable, until the program ends.
  ~LogCapture() {
    *slot_ = saved_;
    static std::mutex lock;
    static auto *retired = new std::vector<glog *>;
    std::lock_guard<std::mutex> guard(lock);
    retired->push_back(log_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> lines() const {
    std::ifstream in(dir_.file("log.0"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // Header: date time pid tid letter tag, each followed by one blank.
      size_t pos = 0;
      for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos) + 1;
      if (pos == std::string::npos || pos + 4 > line.size()) {
        out.push_back("? " + line);
        continue;
      }
      out.push_back(line.substr(pos, 1) + " " + line.substr(pos + 4));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string path_ = dir_.file("log");  // the logger keeps pointing at it
  glog *log_ = nullptr;
  glog **slot_;
  glog *saved_ = nullptr;
};

using Lines = std::vector<std::string>;

// A zeroed record holding the defaults, released with its tree and contents.
struct ConfigDeleter {
  void operator()(Config *c) const {
    yconfig_destroy(c->tree);
    c->tree = nullptr;
    config_destroy(c);
    std::free(c);
  }
};
using ConfigPtr = std::unique_ptr<Config, ConfigDeleter>;

inline ConfigPtr default_config() {
  ConfigPtr c(static_cast<Config *>(std::calloc(1, sizeof(Config))));
  config_set_defaults(c.get());
  return c;
}

// Sections that otherwise log on every load (the QoS defaults with their standard
// values); a base for quiet files.
inline constexpr const char *kQuietBase = R"(
LOGGING: {type: stdout, level: warn}
WIRE:
  interface: auto
  rtps: {sndbuf: 1048576, rcvbuf: 1048576}
  enable_loopback: false
PARTICIPANT_QOS_DEFAULT: {entity_factory: {autoenable_created_entities: true}}
TOPIC_QOS_DEFAULT: {durability: {kind: VOLATILE_DURABILITY_QOS}}
)";

}  // namespace korvo::test
