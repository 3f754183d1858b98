// The participant's type registry: type name -> the type support clone it
// owns. Lookup and insertion happen under `lock`; entries are never removed
// while the participant lives, so a looked-up clone stays valid.
#pragma once

#include <mutex>

#include <korvodds/collections.h>
#include <korvodds/typesupport.h>

// One registered type. The name comes first, so an entry serves as its own
// key in a map keyed by text.
struct TypeRegistryEntry {
  char type_name[256];
  dds_TypeSupport *support;  // owned clone
};

struct TypeRegistry {
  std::mutex lock;              // guards map
  pn_hashmap *map = nullptr;    // text key -> TypeRegistryEntry *, guarded by lock
  uint16_t participant_id = 0;  // constant after init; only for messages
};

// Prepares an empty registry. False when the map cannot be made.
bool TypeRegistry_init(TypeRegistry *registry, uint16_t participant_id);
// Deletes every clone and entry, then the map.
void TypeRegistry_finalize(TypeRegistry *registry);
// The clone registered under `type_name`, or null. Takes the lock.
dds_TypeSupport *TypeRegistry_find(TypeRegistry *registry, const char *type_name);
// The registration {name, clone} of `type_name`, or null. Takes the lock; the
// entry stays valid while the participant lives.
TypeRegistryEntry *TypeRegistry_find_entry(TypeRegistry *registry, const char *type_name);
// Number of entries. Takes the lock.
uint64_t TypeRegistry_size(TypeRegistry *registry);
// Registers self under type_name (see dds_TypeSupport_register_type).
dds_ReturnCode_t TypeSupport_register_in(dds_TypeSupport *self, TypeRegistry *registry, const char *type_name);

extern "C" {
// The participant's registry; the domain participant defines it.
TypeRegistry *DomainParticipant_get_type_registry(struct dds_DomainParticipant *participant);
}

// How registration reaches a participant's registry. The participant
// component installs DomainParticipant_get_type_registry when the library is
// loaded; the layers below it (and their tests) link without it, so the
// type-support layer calls it only through this installed pointer. Until one
// is installed, registration is refused.
typedef TypeRegistry *(*TypeRegistryLookup)(struct dds_DomainParticipant *participant);
void TypeSupport_install_registry_lookup(TypeRegistryLookup lookup);
