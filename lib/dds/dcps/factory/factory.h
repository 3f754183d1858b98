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

struct dds_DomainParticipantFactory {
  dds_DomainParticipantFactoryQos qos;
  pthread_mutex_t mutex;
  pn_linkedlist *participants;  // of dds_DomainParticipant *; guarded by mutex
  struct mobility *mobility;    // null unless "/WIRE" enable_mobility; constant after create
  pthread_mutex_t profile_lock;
  pn_hashmap *profiles;           // name -> FactoryProfile *, or null; guarded by profile_lock
  FactoryDeferredList *deferred;  // releases waiting for their objects to fall out of use; own lock
};

// What the factory needs of a domain participant. The participant component
// installs its table (DomainParticipantFactory_install_participant_ops) and
// registers each participant with DomainParticipantFactory_add_participant at
// the end of its creation, removing it during its deletion.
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
  // True while the participant has a publisher or subscriber besides its
  // built-in ones.
  bool (*has_user_groups)(const dds_DomainParticipant *participant);
  korvo::json::Value (*dump)(const dds_DomainParticipant *participant);
};

// Install static discovery's start-up step (computes the description's
// hash; false ends the start-up). Without one, a configuration that asks for
// static discovery is refused.
void DomainParticipantFactory_install_static_discovery(bool (*init)());
// Install monitoring's start-up step (fills its endpoints' QoS; false ends
// the start-up) and its release at factory deletion. Without them, a
// configuration that enables monitoring is refused.
void DomainParticipantFactory_install_monitoring(bool (*init)(), void (*shutdown)());

// Install the participant's operations (null: none; creation then fails).
void DomainParticipantFactory_install_participant_ops(const FactoryParticipantOps *ops);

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
void DomainParticipantFactory_delete(dds_DomainParticipantFactory *factory);
bool DomainParticipantFactory_add_participant(dds_DomainParticipantFactory *factory,
                                              dds_DomainParticipant *participant);
bool DomainParticipantFactory_remove_participant(dds_DomainParticipantFactory *factory,
                                                 dds_DomainParticipant *participant);
korvo::json::Value DomainParticipantFactory_dump(dds_DomainParticipantFactory *factory);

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

// Key type 8 orders a writer's set of matched-reader records so that the
// records of one remote participant are adjacent: by the record's key word
// (the address of its remote participant record, found at this offset of
// the record, right after its leading read-write lock), then by the record's
// own address. Two elements are equal only when they are the same record,
// so removing one record never unlinks another of the same participant.
inline constexpr size_t READER_PROXY_KEY_OFFSET =
    (sizeof(pthread_rwlock_t) + alignof(void *) - 1) / alignof(void *) * alignof(void *);
uint64_t readerproxy_hash(const void *proxy);
bool readerproxy_equals(const void *stored, const void *probe);
int readerproxy_compare(const void *a, const void *b);

// The names of the participant creation properties.
inline constexpr const char *PARTICIPANT_PROP_ID = "dcps.participant.participantId";
inline constexpr uint16_t FACTORY_MAX_PARTICIPANT_ID = 119;
