// Helpers of the CDR description tests: owning pointers, parse-and-write
// shortcuts and a capture of the process-wide logger's lines.
#pragma once

#include <korvodds/cdr.h>
#include <korvodds/glog.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

namespace korvo::cdr::test {

// Owns a description; indexes its records like the array it is.
class Meta {
 public:
  Meta() = default;
  explicit Meta(cdr_meta *meta) : meta_(meta) {}
  cdr_meta *get() const { return meta_.get(); }
  cdr_meta *operator->() const { return meta_.get(); }
  cdr_meta &operator[](size_t i) const { return meta_.get()[i]; }
  explicit operator bool() const { return meta_ != nullptr; }
  void reset() { meta_.reset(); }

 private:
  struct Free {
    void operator()(cdr_meta *m) const { cdr_free_meta(m); }
  };
  std::unique_ptr<cdr_meta, Free> meta_;
};

// Parsed and laid out, or null.
inline Meta parse(const std::string &text) {
  return Meta(cdr_parse_simple(text.c_str()));
}

// Parsed without layout, or null.
inline Meta create(const std::string &text) {
  cdr_meta *meta = nullptr;
  return cdr_create(&meta, text.c_str()) > 0 ? Meta(meta) : Meta();
}

// The normalised text, or "<null>".
inline std::string write(const cdr_meta *meta) {
  char *text = cdr_to_string(meta);
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

// Routes GLOG_GLOBAL_INSTANCE into a file for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    char dir[] = "/tmp/cdr-log-XXXXXX";
    dir_ = mkdtemp(dir) != nullptr ? dir : "";
    base_ = dir_ + "/log";
    glog_config config;
    glog_copy_default_config_file(&config, base_.c_str());
    config.level = GLOG_LEVEL_VERBOSE;
    config.flush = true;
    log_ = glog_create(&config);
    saved_ = GLOG_GLOBAL_INSTANCE;
    if (log_ != nullptr) GLOG_GLOBAL_INSTANCE = log_;
  }
  ~LogCapture() {
    restore();
    std::remove((base_ + ".0").c_str());
    rmdir(dir_.c_str());
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything logged so far (ends the capture).
  std::string text() {
    restore();
    std::ifstream in(base_ + ".0");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (log_ == nullptr) return;
    GLOG_GLOBAL_INSTANCE = saved_;
    glog_destroy(log_);
    log_ = nullptr;
  }

  std::string dir_;
  std::string base_;
  glog *log_ = nullptr;
  glog *saved_ = nullptr;
};

}  // namespace korvo::cdr::test
