// Test helpers of the factory tests: a stand-in participant plugged in through
// the factory's participant interface, a capture of the library logger, and
// temporary files.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <korvodds/glog.h>

#include "factory.h"
#include "rtps_io.h"
#include "rtps_time.h"

namespace korvo::test {

// A participant as the factory sees it: ids whose ports the mapping cannot
// hold, or that another "process" occupies, answer ILLEGAL_OPERATION like the
// real participant does.
struct FakeParticipant {
  dds_DomainParticipantFactory *factory;
  dds_DomainId_t domain;
  uint16_t id;
  std::string name;
  bool user_groups = false;
};

struct FakeWorld {
  std::set<std::pair<dds_DomainId_t, uint16_t>> occupied;  // taken elsewhere
  dds_ReturnCode_t fail_with = dds_RETCODE_OK;             // forced creation result
  bool fail_enable = false;
  int live = 0;
  std::vector<uint16_t> tried;  // ids asked for, in order
};

inline FakeWorld &world() {
  static FakeWorld w;
  return w;
}

inline FakeParticipant *fake(const dds_DomainParticipant *p) {
  return reinterpret_cast<FakeParticipant *>(const_cast<dds_DomainParticipant *>(p));
}

inline dds_ReturnCode_t fake_create(dds_DomainParticipantFactory *factory, dds_DomainId_t domain, uint16_t id,
                                    const dds_DomainParticipantQos *, const dds_DomainParticipantListener *,
                                    dds_StatusMask, const dds_StringProperty *, dds_DomainParticipant **out) {
  FakeWorld &w = world();
  w.tried.push_back(id);
  if (w.fail_with != dds_RETCODE_OK) return w.fail_with;
  RTPSIOParams params;
  arch_nicinfo nic{};
  const rtps_GuidPrefix prefix = {};
  if (!rtps_io_default_params(&params, &nic, uint32_t(domain), id, nullptr, prefix))
    return dds_RETCODE_ILLEGAL_OPERATION;
  if (w.occupied.count({domain, id}) != 0) return dds_RETCODE_ILLEGAL_OPERATION;
  w.occupied.insert({domain, id});
  auto *p = new FakeParticipant{factory, domain, id, "p" + std::to_string(domain) + "." + std::to_string(id)};
  ++w.live;
  *out = reinterpret_cast<dds_DomainParticipant *>(p);
  EXPECT_TRUE(DomainParticipantFactory_add_participant(factory, *out));
  return dds_RETCODE_OK;
}

inline bool fake_destroy(dds_DomainParticipant *participant) {
  FakeParticipant *p = fake(participant);
  const bool registered = DomainParticipantFactory_remove_participant(p->factory, participant);
  world().occupied.erase({p->domain, p->id});
  --world().live;
  delete p;
  return registered;
}

inline const FactoryParticipantOps kFakeOps = {
    fake_create,
    [](dds_DomainParticipant *) -> dds_ReturnCode_t {
      return world().fail_enable ? dds_RETCODE_ERROR : dds_RETCODE_OK;
    },
    fake_destroy,
    [](const dds_DomainParticipant *p) { return fake(p)->factory; },
    [](const dds_DomainParticipant *p) { return fake(p)->domain; },
    [](const dds_DomainParticipant *p) { return fake(p)->name.c_str(); },
    [](const dds_DomainParticipant *p) { return fake(p)->user_groups; },
    [](const dds_DomainParticipant *p) {
      return korvo::json::Value{{"TYPE", "DomainParticipant"}, {"participantId", fake(p)->id}};
    },
};

// A temporary folder removed with its files.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/korvo-factory-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    for (const std::string &f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string write(const std::string &name, const std::string &text) {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    files_.push_back(file);
    return file;
  }
  std::string file(const std::string &name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Routes the library logger into a file for the scope; lines() answers
// "<level letter> <message>" per line.
class LibraryLogCapture {
 public:
  explicit LibraryLogCapture(int32_t level = GLOG_LEVEL_VERBOSE) {
    glog_config config;
    glog_copy_default_config_file(&config, path_.c_str());
    config.level = level;
    config.tag = "T";
    config.flush = true;
    log_ = glog_create(&config);
    EXPECT_NE(log_, nullptr);
    saved_ = KORVODDS_LOG;
    KORVODDS_LOG = log_;
  }
  ~LibraryLogCapture() {
    KORVODDS_LOG = saved_;
    glog_destroy(log_);
  }
  LibraryLogCapture(const LibraryLogCapture &) = delete;
  LibraryLogCapture &operator=(const LibraryLogCapture &) = delete;

  std::vector<std::string> lines() {
    std::ifstream in(dir_.file("log.0"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // Header: date time pid tid letter tag, each followed by one blank.
      size_t pos = 0;
      for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos) + 1;
      out.push_back(pos == std::string::npos || pos + 4 > line.size()
                        ? "? " + line
                        : line.substr(pos, 1) + " " + line.substr(pos + 4));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string path_ = dir_.file("log");
  glog *log_ = nullptr;
  glog *saved_ = nullptr;
};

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
