// The participant factory record, the start-up steps it runs, and the narrow
// interface through which the domain participant plugs into it.
//
// Ownership and threading: `factory_lock` (a spin flag) serialises
// get_instance, so start-up runs once; the factory owns its participants,
// the mobility watcher and the profile set. `mutex` guards the participant
// list (the deletion loop releases it before deleting each participant);
// `profile_lock` guards the profile set, so a concurrent load never frees it
// under a reader. The factory QoS is one byte read without a lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <korvodds/collections.h>
#include <korvodds/factory.h>

#include "json_fwd.h"

struct mobility;
struct FactoryDeferredList;
struct Config;

struct dds_DomainParticipantFactory {
  dds_DomainParticipantFactoryQos qos;
  pthread_mutex_t mutex;
  pn_linkedlist *participants;  // of dds_DomainParticipant *; guarded by mutex
  struct mobility *mobility;    // null unless "/WIRE" enable_mobility; constant after create
  pthread_mutex_t profile_lock;
  pn_hashmap *profiles;           // name -> FactoryProfile *, or null; guarded by profile_lock
  FactoryDeferredList *deferred;  // releases waiting for their objects to fall out of use; own lock
};

// What the factory needs of a domain participant. The domain entities hand
// their table to each participant call below (the exported factory calls sit
// with them); each participant registers itself with
// DomainParticipantFactory_add_participant at the end of its creation and
// removes itself during its deletion. Each participant also enters the
// live-entity set (entity_registry.h) once created and leaves it when its
// deletion begins: the factory asks the set before it touches a participant
// the application hands it.
struct FactoryParticipantOps {
  // Create participant `participant_id` of `domain_id` (props as the
  // application gave them, or null). OK with *out set; ILLEGAL_OPERATION when
  // that id's ports cannot be opened (a mapped port above 65535 included) or
  // the network interface is not found, which moves the search to the next
  // id; any other code ends the search. Nothing is left behind on failure.
  dds_ReturnCode_t (*create)(dds_DomainParticipantFactory *factory, dds_DomainId_t domain_id, uint16_t participant_id,
                             const dds_DomainParticipantQos *qos, const dds_DomainParticipantListener *listener,
                             dds_StatusMask mask, const dds_StringProperty *props, dds_DomainParticipant **out);
  dds_ReturnCode_t (*enable)(dds_DomainParticipant *participant);
  // Tear the participant down; true when it was still registered with its
  // factory (the teardown runs either way).
  bool (*destroy)(dds_DomainParticipant *participant);
  dds_DomainParticipantFactory *(*factory)(const dds_DomainParticipant *participant);
  dds_DomainId_t (*domain_id)(const dds_DomainParticipant *participant);
  const char *(*name)(const dds_DomainParticipant *participant);  // entity name, may be null
  // True, having logged why, while the participant cannot be deleted (it
  // still has a publisher or subscriber besides its built-in ones, or the
  // caller is one of its listeners).
  bool (*refuses_delete)(const dds_DomainParticipant *participant);
  korvo::json::Value (*dump)(const dds_DomainParticipant *participant);
  // The start-up steps of the layers above the factory (static discovery,
  // monitoring), run once the configuration and the logger exist; each ends
  // the process when it cannot provide what the configuration asks. And their
  // release when the factory goes, with every type support the layers above
  // made for the process (a later start makes them again). Either may be null.
  void (*start_services)(const Config *config);
  void (*stop_services)();
  // At library unload, after the participants are gone and while the logger
  // still exists: the layers above release what the process kept (dynamic
  // data before the dynamic types it names). May be null.
  void (*release_at_unload)();
};

// What a deleted entity leaves behind that this process may still use: a
// writer's data-sharing segment whose slots a reader's cache or a lent
// sample still points into. The factory keeps `object` until `in_use`
// answers false, asking again at every later deferral and at participant
// removal, and releases whatever is left at its own deletion, when no entity
// remains. Released at once when not in use; when the list cannot grow the
// object is kept for good rather than released under its users.
void DomainParticipantFactory_defer_release(dds_DomainParticipantFactory *factory, void *object,
                                            bool (*in_use)(void *object), void (*release)(void *object));

dds_DomainParticipantFactory *DomainParticipantFactory_create();
// Delete the factory: its participants first (through `ops`), then what it
// holds.
void DomainParticipantFactory_delete(dds_DomainParticipantFactory *factory, const FactoryParticipantOps *ops);
bool DomainParticipantFactory_add_participant(dds_DomainParticipantFactory *factory,
                                              dds_DomainParticipant *participant);
bool DomainParticipantFactory_remove_participant(dds_DomainParticipantFactory *factory,
                                                 dds_DomainParticipant *participant);
korvo::json::Value DomainParticipantFactory_dump(dds_DomainParticipantFactory *factory,
                                                 const FactoryParticipantOps *ops);

// The participant calls of the factory, with the participant operations
// they create, enable, find and delete participants through; each behaves
// as its exported dds_DomainParticipantFactory_ call documents.
dds_DomainParticipant *DomainParticipantFactory_create_participant(
    const FactoryParticipantOps *ops, dds_DomainParticipantFactory *self, dds_DomainId_t domain_id,
    const dds_DomainParticipantQos *qos, const dds_DomainParticipantListener *listener, dds_StatusMask mask,
    const dds_StringProperty *props);
dds_ReturnCode_t DomainParticipantFactory_delete_participant(const FactoryParticipantOps *ops,
                                                             dds_DomainParticipantFactory *self,
                                                             dds_DomainParticipant *participant);
dds_DomainParticipant *DomainParticipantFactory_lookup_participant(const FactoryParticipantOps *ops,
                                                                   dds_DomainParticipantFactory *self,
                                                                   dds_DomainId_t domain_id);
dds_DomainParticipant *DomainParticipantFactory_get_contained_participant_by_name(const FactoryParticipantOps *ops,
                                                                                  dds_DomainParticipantFactory *self,
                                                                                  const char *name);
char *DomainParticipantFactory_dump_as_string(dds_DomainParticipantFactory *self, const FactoryParticipantOps *ops);
// Delete the factory and its participants, then the configuration and the
// platform layer: a later get_instance starts again.
void DomainParticipantFactory_shutdown(const FactoryParticipantOps *ops);
// The library's unload: the shutdown above when the configuration asks for
// an implicit one, then the configuration and the logger.
void DomainParticipantFactory_unload(const FactoryParticipantOps *ops);
// The factory, started with `ops` on the first call (the exported
// get_instance hands the library's own).
dds_DomainParticipantFactory *DomainParticipantFactory_get_instance(const FactoryParticipantOps *ops);
// The profile calls of the factory; each behaves as its exported
// dds_DomainParticipantFactory_ call documents, on the factory given.
dds_ReturnCode_t DomainParticipantFactory_load_profile_file(dds_DomainParticipantFactory *self, const char *path);
dds_ReturnCode_t DomainParticipantFactory_get_participant_qos_from_profile(dds_DomainParticipantFactory *self,
                                                                           const char *name,
                                                                           dds_DomainParticipantQos *qos);
dds_ReturnCode_t DomainParticipantFactory_get_datawriter_qos_from_profile(dds_DomainParticipantFactory *self,
                                                                          const char *name, dds_DataWriterQos *qos);
dds_ReturnCode_t DomainParticipantFactory_get_datareader_qos_from_profile(dds_DomainParticipantFactory *self,
                                                                          const char *name, dds_DataReaderQos *qos);
// The factory get_instance made, or null.
dds_DomainParticipantFactory *DomainParticipantFactory_current();

// The profile set of the file named by KORVODDS_DEFAULT_PROFILES_FILE, else
// of "DEFAULT_KORVODDS_PROFILES.xml" in the working directory, else null.
pn_hashmap *factory_load_default_profiles();
// The profile set of one YAML file, or null (missing, unreadable, no valid
// profile).
pn_hashmap *factory_read_profile_file(const char *path);

// The container key types the library adds to the container library's own
// (GUID prefix 6, GUID 7, matched-reader record 8, range set 9). True when all
// are registered.
bool factory_register_key_types();

// The names of the participant creation properties.
inline constexpr const char *PARTICIPANT_PROP_ID = "dcps.participant.participantId";
inline constexpr uint16_t FACTORY_MAX_PARTICIPANT_ID = 119;
