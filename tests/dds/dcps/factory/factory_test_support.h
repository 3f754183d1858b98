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
#include "entity.h"
#include "entity_registry.h"
#include "factory.h"
#include "json_dump.h"
#include "rtps_io.h"
#include "rtps_time.h"
#include "thread_count.h"

namespace korvo::test {

// A participant as the factory sees it: ids whose ports the mapping cannot
// hold, or that another "process" occupies, answer ILLEGAL_OPERATION like the
// real participant does.
struct FakeParticipant {
  // The operations table answers with this pointer, and fake_destroy uses it to take the
  // participant out of the same factory that fake_create put it in.
  dds_DomainParticipantFactory *factory;
  dds_DomainId_t domain;
  uint16_t id;
  // Built by fake_create from domain and id. The table hands out its c_str(), so that pointer is
  // good only until the participant is destroyed or the name changes.
  std::string name;
  bool user_groups = false;
};

// State shared by the fake operations and the test that steers them. It lasts as long as the
// process, so whatever one test sets or leaves behind still holds for the next one until it is put
// back.
struct FakeWorld {
  // Ids of live fakes are in here too: fake_create adds them and fake_destroy erases them.
  std::set<std::pair<dds_DomainId_t, uint16_t>> occupied;  // taken elsewhere
  dds_ReturnCode_t fail_with = dds_RETCODE_OK;             // forced creation result
  bool fail_enable = false;
  // Raised by fake_create and lowered by fake_destroy, so it is back at its starting value once
  // every fake made has been destroyed.
  int live = 0;
  // Ids that were refused are included, because the id is noted before any check.
  std::vector<uint16_t> tried;  // ids asked for, in order
};

// A local static of an inline function is one object across all translation units that include
// this header.
inline FakeWorld &world() {
  static FakeWorld w;
  return w;
}

// Valid only for pointers that came out of fake_create: the handle is really a FakeParticipant in
// disguise, and the cast checks nothing.
inline FakeParticipant *fake(const dds_DomainParticipant *p) {
  return reinterpret_cast<FakeParticipant *>(const_cast<dds_DomainParticipant *>(p));
}

// Checks run from the forced result to the port mapping to occupancy, and the first that fails
// decides the answer. A refusal leaves `out`, `occupied` and `live` untouched.
inline dds_ReturnCode_t fake_create(dds_DomainParticipantFactory *factory, dds_DomainId_t domain, uint16_t id,
                                    const dds_DomainParticipantQos *, const dds_DomainParticipantListener *,
                                    dds_StatusMask, const dds_StringProperty *, dds_DomainParticipant **out) {
  FakeWorld &w = world();
  w.tried.push_back(id);
  if (w.fail_with != dds_RETCODE_OK) return w.fail_with;
  RTPSIOParams params;
  arch_nicinfo nic{};
  const rtps_GuidPrefix prefix = {};
  // Called only for its yes or no on whether the ports of this domain and id can be mapped; the
  // filled-in parameters are dropped.
  if (!rtps_io_default_params(&params, &nic, uint32_t(domain), id, nullptr, prefix))
    return dds_RETCODE_ILLEGAL_OPERATION;
  if (w.occupied.count({domain, id}) != 0) return dds_RETCODE_ILLEGAL_OPERATION;
  w.occupied.insert({domain, id});
  // Domain 3 with id 1 is named "p3.1".
  auto *p = new FakeParticipant{factory, domain, id, "p" + std::to_string(domain) + "." + std::to_string(id)};
  ++w.live;
  *out = reinterpret_cast<dds_DomainParticipant *>(p);
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void. A
  // failed registration marks the test failed, but the call still answers OK.
  EXPECT_TRUE(DomainParticipantFactory_add_participant(factory, *out));
  EXPECT_TRUE(EntityRegistry_add(*out, ENTITY_CLASS_PARTICIPANT));
  return dds_RETCODE_OK;
}

// Undoes fake_create. The fields of `p` are needed for the factory and the occupied set, so the
// delete comes last; the result tells whether the factory still listed the participant.
inline bool fake_destroy(dds_DomainParticipant *participant) {
  FakeParticipant *p = fake(participant);
  (void)EntityRegistry_remove(participant);
  const bool registered = DomainParticipantFactory_remove_participant(p->factory, participant);
  // Frees the id, so a later creation in the same domain can get it again.
  world().occupied.erase({p->domain, p->id});
  --world().live;
  delete p;
  return registered;
}

// The entries are matched by position, so they must keep the member order of
// FactoryParticipantOps. Lambdas without captures convert to the plain function pointers.
inline const FactoryParticipantOps kFakeOps = {
    fake_create,
    [](dds_DomainParticipant *) -> dds_ReturnCode_t {
      // Enabling changes nothing in the fake; a test sets `fail_enable` to see how the factory
      // handles a participant that was created but cannot be enabled.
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
    nullptr,
    nullptr,
    nullptr,
};

// The factory's participant calls over the stand-in participant (the
// exported ones hand the factory the real participant's operations).
inline dds_DomainParticipantFactory *fake_get_instance() {
  return DomainParticipantFactory_get_instance(&kFakeOps);
}
inline dds_DomainParticipant *fake_create_participant_w_props(dds_DomainParticipantFactory *self, dds_DomainId_t domain,
                                                              const dds_DomainParticipantQos *qos,
                                                              const dds_DomainParticipantListener *listener,
                                                              dds_StatusMask mask, const dds_StringProperty *props) {
  return DomainParticipantFactory_create_participant(&kFakeOps, self, domain, qos, listener, mask, props);
}
inline dds_DomainParticipant *fake_create_participant(dds_DomainParticipantFactory *self, dds_DomainId_t domain,
                                                      const dds_DomainParticipantQos *qos,
                                                      const dds_DomainParticipantListener *l, dds_StatusMask mask) {
  return DomainParticipantFactory_create_participant(&kFakeOps, self, domain, qos, l, mask, nullptr);
}
inline dds_DomainParticipant *fake_create_participant_w_id(dds_DomainParticipantFactory *self, dds_DomainId_t domain,
                                                           uint16_t id, const dds_DomainParticipantQos *qos,
                                                           const dds_DomainParticipantListener *listener,
                                                           dds_StatusMask mask) {
  // The id travels as the pointer value itself, not as text: id 5 becomes a pointer with value 5
  // and must never be read through. Id 0 gives a null value, so only the name tells that entry
  // from the closing null pair.
  const dds_StringProperty props[2] = {{PARTICIPANT_PROP_ID, reinterpret_cast<const char *>(uintptr_t{id})},
                                       {nullptr, nullptr}};
  return DomainParticipantFactory_create_participant(&kFakeOps, self, domain, qos, listener, mask, props);
}
inline dds_DomainParticipant *fake_create_participant_w_profile(dds_DomainParticipantFactory *self,
                                                                dds_DomainId_t domain, const char *profile,
                                                                const dds_DomainParticipantListener *listener,
                                                                dds_StatusMask mask) {
  dds_DomainParticipantQos qos{};
  dds_DomainParticipant *p = nullptr;
  // When the profile lookup fails nothing is created and the caller gets null.
  if (DomainParticipantFactory_get_participant_qos_from_profile(self, profile, &qos) == dds_RETCODE_OK)
    p = DomainParticipantFactory_create_participant(&kFakeOps, self, domain, &qos, listener, mask, nullptr);
  // Runs on both paths, which is why `qos` starts zeroed, and only after the creation has finished
  // reading it.
  dds_DomainParticipantQos_finalize(&qos);
  return p;
}
inline dds_ReturnCode_t fake_delete_participant(dds_DomainParticipantFactory *self, dds_DomainParticipant *p) {
  // A participant made through kFakeOps has to be deleted with the same table, as its handle
  // points to a FakeParticipant.
  return DomainParticipantFactory_delete_participant(&kFakeOps, self, p);
}
inline dds_DomainParticipant *fake_lookup_participant(dds_DomainParticipantFactory *self, dds_DomainId_t domain) {
  return DomainParticipantFactory_lookup_participant(&kFakeOps, self, domain);
}
inline dds_DomainParticipant *fake_get_contained_participant_by_name(dds_DomainParticipantFactory *self,
                                                                     const char *name) {
  return DomainParticipantFactory_get_contained_participant_by_name(&kFakeOps, self, name);
}
inline char *fake_dump_as_string(dds_DomainParticipantFactory *self) {
  // Here the factory comes before the table, the reverse of the other calls that take both.
  return DomainParticipantFactory_dump_as_string(self, &kFakeOps);
}
inline void fake_shutdown() {
  DomainParticipantFactory_shutdown(&kFakeOps);
}

// Routes the library logger into a file for the scope.
class LibraryLogCapture : public LogCapture {
 public:
  explicit LibraryLogCapture(int32_t level = GLOG_LEVEL_VERBOSE) : LogCapture(level, &KORVODDS_LOG) {}
};

}  // namespace korvo::test
