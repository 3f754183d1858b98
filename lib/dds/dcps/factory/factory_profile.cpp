// Named QoS profiles of the factory: reading the profile file and the calls
// that copy a profile's records out.
#include <cstdlib>

#include <korvodds/arch.h>
#include <korvodds/yconfig.h>

#include "config_qos.h"
#include "factory.h"
#include "pthread_guard.h"
#include "qos.h"

namespace {

// Runs `copy` on the named profile under the profile lock. ERROR when there
// is no such profile (never OK for a profile that was not applied) or the
// copy failed.
template <typename Copy>
dds_ReturnCode_t with_profile(dds_DomainParticipantFactory *self, const char *name, void *out, Copy &&copy) {
  // A null `name` or `out` is refused here, before the lock is taken, so the callers' lambdas can
  // write through their `qos` pointer without a check of their own.
  if (name == nullptr || out == nullptr) return dds_RETCODE_ERROR;
  if (self == nullptr) return dds_RETCODE_ERROR;
  dds_ReturnCode_t rc = dds_RETCODE_ERROR;
  // The guard lasts until `copy` has returned: `profile` points into the set, and
  // DomainParticipantFactory_load_profile_file frees a set as soon as it has swapped it out under
  // this lock.
  korvo::MutexGuard guard(&self->profile_lock);
  if (self->profiles != nullptr) {
    const auto *profile = static_cast<const FactoryProfile *>(self->profiles->get(self->profiles, name));
    if (profile != nullptr) rc = copy(*profile);
  }
  return rc;
}

}  // namespace

// A null path is an ordinary input: it is what getenv yields for an unset variable. The tree is
// needed just for parsing and is destroyed on success and failure alike; the map passes to the
// caller.
pn_hashmap *factory_read_profile_file(const char *path) {
  if (path == nullptr || !arch_fexists(path)) return nullptr;
  yconfig *tree = yconfig_create(path);
  if (tree == nullptr) return nullptr;
  pn_hashmap *profiles = parse_profile(tree);
  yconfig_destroy(tree);
  return profiles;
}

pn_hashmap *factory_load_default_profiles() {
  pn_hashmap *profiles = factory_read_profile_file(std::getenv("KORVODDS_DEFAULT_PROFILES_FILE"));
  // The fallback also applies when the variable names a file that exists but gives no profiles.
  if (profiles == nullptr) profiles = factory_read_profile_file("DEFAULT_KORVODDS_PROFILES.xml");
  return profiles;
}

dds_ReturnCode_t DomainParticipantFactory_load_profile_file(dds_DomainParticipantFactory *self, const char *path) {
  return korvo::guard(dds_RETCODE_ERROR, [self, path] {
    if (self == nullptr) return dds_RETCODE_ERROR;
    // Reading and parsing happen before the lock is taken, so readers wait for no more than a
    // pointer swap, and a file that fails leaves the current set in force.
    pn_hashmap *profiles = factory_read_profile_file(path);
    if (profiles == nullptr) return dds_RETCODE_ERROR;
    korvo::MutexGuard guard(&self->profile_lock);
    pn_hashmap *old = self->profiles;
    self->profiles = profiles;
    // After the swap no reader can reach `old`, and one that was using it has finished, having
    // held the lock; the freeing can therefore run unlocked.
    guard.unlock();
    free_profile(old);
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t DomainParticipantFactory_get_participant_qos_from_profile(dds_DomainParticipantFactory *self,
                                                                           const char *name,
                                                                           dds_DomainParticipantQos *qos) {
  return with_profile(self, name, qos, [qos](const FactoryProfile &p) {
    return dds_DomainParticipantQos_copy(qos, &p.participant_qos);
  });
}

dds_ReturnCode_t DomainParticipantFactory_get_datawriter_qos_from_profile(dds_DomainParticipantFactory *self,
                                                                          const char *name, dds_DataWriterQos *qos) {
  return with_profile(self, name, qos,
                      [qos](const FactoryProfile &p) { return dds_DataWriterQos_copy(qos, &p.datawriter_qos); });
}

dds_ReturnCode_t DomainParticipantFactory_get_datareader_qos_from_profile(dds_DomainParticipantFactory *self,
                                                                          const char *name, dds_DataReaderQos *qos) {
  return with_profile(self, name, qos,
                      [qos](const FactoryProfile &p) { return dds_DataReaderQos_copy(qos, &p.datareader_qos); });
}
