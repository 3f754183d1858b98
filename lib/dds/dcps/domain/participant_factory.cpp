// The exported participant calls of the factory: the factory's participant
// search, deletion, lookups, dump and shutdown, handed the operations of the
// domain participant, and the library's unload hook.
#include <cstdio>
#include <cstdlib>

#include <korvodds/arch.h>
#include <korvodds/dynamicdata.h>
#include <korvodds/dynamictype.h>
#include <korvodds/factory.h>

#include "builtin_string_types.h"
#include "config.h"
#include "factory.h"
#include "monitor.h"
#include "participant.h"
#include "persistence_bridge.h"
#include "static_discovery.h"

namespace {

// The three accessors here go into kParticipantOps, so whoever holds that table can read a
// participant's factory, domain and name without knowing the record's layout. No lock is taken:
// the factory pointer stays constant after create.
dds_DomainParticipantFactory *factory_of(const dds_DomainParticipant *p) {
  return p->factory;
}
dds_DomainId_t domain_of(const dds_DomainParticipant *p) {
  return dds_DomainId_t(p->domain_id);
}
// Returns a pointer into the participant's own buffer, not a copy, so it is usable only while the
// caller keeps the participant alive. The name is written without a lock.
const char *name_of(const dds_DomainParticipant *p) {
  return p->name;
}

// Ends the whole process with status 1, so callers need no error path after it.
[[noreturn]] void startup_failed(const char *line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
  std::exit(1);
}

// Static discovery (ONLY and HYBRID) and monitoring, as the configuration
// asks for them: a description or a publication period they cannot work
// with ends the start-up.
void start_services(const Config *config) {
  // Type supports register into the participant they are given.
  TypeSupport_install_registry_lookup(DomainParticipant_get_type_registry);
  // The persistence service reads participants and writer QoS records through these.
  korvo::dcps::persistence_install_host();
  // The short circuit keeps dds_monitor_init from running when monitoring is off; stop_services
  // tests the same setting, so start and stop stay paired.
  if (config->monitoring.enabled && !dds_monitor_init())
    startup_failed("[Error] Monitoring publication period must be above zero (/MONITORING)\n");
  // Called whatever the monitoring setting is; a false result ends the process with no message
  // from here.
  if (!dds_StaticDiscovery_init()) std::exit(1);
}

void stop_services() {
  // The global configuration can be null here, whereas start_services is handed its own. Without
  // one the monitor is left alone, but the built-in string types are still released.
  if (KORVODDS_CONFIG != nullptr && KORVODDS_CONFIG->monitoring.enabled) dds_monitor_shutdown();
  builtin_string_types_release();
}

// The data name their types: the data go first.
void release_at_unload() {
  dds_DynamicDataFactory_delete_instance();
  dds_DynamicTypeBuilderFactory_delete_instance();
}

// The entries are positional and must follow the field order of FactoryParticipantOps.
// stop_services and release_at_unload have the same signature, so swapping them would still
// compile.
const FactoryParticipantOps kParticipantOps = {
    DomainParticipant_create,
    dds_DomainParticipant_enable,
    DomainParticipant_delete,
    factory_of,
    domain_of,
    name_of,
    DomainParticipant_refuses_delete,
    DomainParticipant_dump,
    start_services,
    stop_services,
    release_at_unload,
};

// With IMPLICIT_SHUTDOWN (the default) a process that never called shutdown
// still releases its participants' threads and ports in order before exiting.
__attribute__((destructor)) void unload_shutdown() {
  DomainParticipantFactory_unload(&kParticipantOps);
}

}  // namespace

extern "C" {

dds_DomainParticipantFactory *dds_DomainParticipantFactory_get_instance(void) {
  // The table goes along on every call, so whichever call comes first can bring the library up
  // with it.
  return DomainParticipantFactory_get_instance(&kParticipantOps);
}

dds_ReturnCode_t dds_DomainParticipantFactory_load_profile_file(const char *path) {
  return DomainParticipantFactory_load_profile_file(dds_DomainParticipantFactory_get_instance(), path);
}

// The profile getters start the library when needed.
dds_ReturnCode_t dds_DomainParticipantFactory_get_participant_qos_from_profile(const char *name,
                                                                               dds_DomainParticipantQos *qos) {
  // Tested before the instance is fetched, so a call with a null argument returns an error without
  // starting the library.
  if (name == nullptr || qos == nullptr) return dds_RETCODE_ERROR;
  return DomainParticipantFactory_get_participant_qos_from_profile(dds_DomainParticipantFactory_get_instance(), name,
                                                                   qos);
}

dds_ReturnCode_t dds_DomainParticipantFactory_get_datawriter_qos_from_profile(const char *name,
                                                                              dds_DataWriterQos *qos) {
  if (name == nullptr || qos == nullptr) return dds_RETCODE_ERROR;
  return DomainParticipantFactory_get_datawriter_qos_from_profile(dds_DomainParticipantFactory_get_instance(), name,
                                                                  qos);
}

dds_ReturnCode_t dds_DomainParticipantFactory_get_datareader_qos_from_profile(const char *name,
                                                                              dds_DataReaderQos *qos) {
  if (name == nullptr || qos == nullptr) return dds_RETCODE_ERROR;
  return DomainParticipantFactory_get_datareader_qos_from_profile(dds_DomainParticipantFactory_get_instance(), name,
                                                                  qos);
}

void dds_DomainParticipantFactory_shutdown(void) {
  DomainParticipantFactory_shutdown(&kParticipantOps);
}

dds_DomainParticipant *dds_DomainParticipantFactory_create_participant(dds_DomainParticipantFactory *self,
                                                                       dds_DomainId_t domain_id,
                                                                       const dds_DomainParticipantQos *qos,
                                                                       const dds_DomainParticipantListener *listener,
                                                                       dds_StatusMask mask) {
  // The null property list is the only difference from the _w_props variant below.
  return DomainParticipantFactory_create_participant(&kParticipantOps, self, domain_id, qos, listener, mask, nullptr);
}

dds_DomainParticipant *dds_DomainParticipantFactory_create_participant_w_props(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, const dds_DomainParticipantQos *qos,
    const dds_DomainParticipantListener *listener, dds_StatusMask mask, const dds_StringProperty *props) {
  return DomainParticipantFactory_create_participant(&kParticipantOps, self, domain_id, qos, listener, mask, props);
}

dds_DomainParticipant *dds_DomainParticipantFactory_create_participant_w_id(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, uint16_t participant_id,
    const dds_DomainParticipantQos *qos, const dds_DomainParticipantListener *listener, dds_StatusMask mask) {
  // The id travels as the pointer's own value, not as text: id 5 becomes a pointer whose numeric
  // value is 5, which must be converted back and never dereferenced. Id 0 typically gives a null
  // value, so the end of the list has to be recognised by the null name in the second entry.
  const dds_StringProperty props[2] = {{PARTICIPANT_PROP_ID, reinterpret_cast<const char *>(uintptr_t{participant_id})},
                                       {nullptr, nullptr}};
  return dds_DomainParticipantFactory_create_participant_w_props(self, domain_id, qos, listener, mask, props);
}

dds_DomainParticipant *dds_DomainParticipantFactory_create_participant_w_profile(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, const char *profile_name,
    const dds_DomainParticipantListener *listener, dds_StatusMask mask) {
  // Zeroed first because a null profile_name makes the getter return before it writes anything,
  // and the failure path still finalizes this record.
  dds_DomainParticipantQos qos{};
  // The profile is looked up in the singleton factory, not in self; self is used only for the
  // creation.
  if (dds_DomainParticipantFactory_get_participant_qos_from_profile(profile_name, &qos) != dds_RETCODE_OK) {
    dds_DomainParticipantQos_finalize(&qos);
    return nullptr;
  }
  dds_DomainParticipant *participant =
      dds_DomainParticipantFactory_create_participant(self, domain_id, &qos, listener, mask);
  // Runs whether or not creation succeeded, and only after it has returned, because the record is
  // read during the call.
  dds_DomainParticipantQos_finalize(&qos);
  return participant;
}

dds_ReturnCode_t dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory *self,
                                                                 dds_DomainParticipant *a_participant) {
  // The table supplies both the check and the teardown: DomainParticipant_refuses_delete holds
  // while publishers or subscribers other than the built-in ones remain, or when the caller is on
  // one of the participant's own engines, such as inside a listener.
  return DomainParticipantFactory_delete_participant(&kParticipantOps, self, a_participant);
}

dds_DomainParticipant *dds_DomainParticipantFactory_lookup_participant(dds_DomainParticipantFactory *self,
                                                                       dds_DomainId_t domain_id) {
  return DomainParticipantFactory_lookup_participant(&kParticipantOps, self, domain_id);
}

dds_DomainParticipant *dds_DomainParticipantFactory_get_contained_participant_by_name(
    dds_DomainParticipantFactory *self, const char *name) {
  return DomainParticipantFactory_get_contained_participant_by_name(&kParticipantOps, self, name);
}

// The caller owns the returned text and releases it with arch_free, as the dump function below
// does; null means there is no text.
char *dds_DomainParticipantFactory_dump_as_string(dds_DomainParticipantFactory *self) {
  return DomainParticipantFactory_dump_as_string(self, &kParticipantOps);
}

void dds_DomainParticipantFactory_dump(void) {
  // Uses the current factory instead of get_instance, which would hand over the start-up
  // operations, so printing a dump does not itself ask for the library to be started.
  char *text = dds_DomainParticipantFactory_dump_as_string(DomainParticipantFactory_current());
  if (text == nullptr) return;
  // Printed through "%s" so that a percent sign inside the dump, for example in an entity name, is
  // not taken as a format directive.
  std::printf("%s\n", text);
  arch_free(text);
}

}  // extern "C"
