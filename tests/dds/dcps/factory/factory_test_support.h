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

#include "dds/core/config/config_test_support.h"
#include "factory.h"
#include "json_dump.h"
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

// Routes the library logger into a file for the scope.
class LibraryLogCapture : public LogCapture {
 public:
  explicit LibraryLogCapture(int32_t level = GLOG_LEVEL_VERBOSE) : LogCapture(level, &KORVODDS_LOG) {}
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
