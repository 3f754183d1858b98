// Registration of a type support with a participant's type registry, and the
// thread-safe construction of generated type support singletons.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "type_registry.h"
#include "typesupport_internal.h"

// ---- Type registry ------------------------------------------------------------

namespace {
std::atomic<TypeRegistryLookup> registry_lookup{nullptr};
}  // namespace

void TypeSupport_install_registry_lookup(TypeRegistryLookup lookup) {
  registry_lookup.store(lookup, std::memory_order_release);
}

bool TypeRegistry_init(TypeRegistry *registry, uint16_t participant_id) {
  registry->participant_id = participant_id;
  registry->map = pn_hashmap_create(PN_TYPE_STRING, PN_POOL_SYSTEM, 64);
  return registry->map != nullptr;
}

void TypeRegistry_finalize(TypeRegistry *registry) {
  std::lock_guard<std::mutex> guard(registry->lock);
  if (registry->map == nullptr) return;
  pn_iterator it;
  pn_map_view *values = registry->map->value_view;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it)) {
    auto *entry = static_cast<TypeRegistryEntry *>(values->iterator->next(&it));
    dds_TypeSupport_delete(entry->support);
    std::free(entry);
  }
  pn_hashmap_destroy(registry->map);
  registry->map = nullptr;
}

TypeRegistryEntry *TypeRegistry_find_entry(TypeRegistry *registry, const char *type_name) {
  std::lock_guard<std::mutex> guard(registry->lock);
  return static_cast<TypeRegistryEntry *>(registry->map->get(registry->map, type_name));
}

dds_TypeSupport *TypeRegistry_find(TypeRegistry *registry, const char *type_name) {
  TypeRegistryEntry *entry = TypeRegistry_find_entry(registry, type_name);
  return entry != nullptr ? entry->support : nullptr;
}

uint64_t TypeRegistry_size(TypeRegistry *registry) {
  std::lock_guard<std::mutex> guard(registry->lock);
  return registry->map->size;
}

dds_ReturnCode_t TypeSupport_register_in(dds_TypeSupport *self, TypeRegistry *registry, const char *type_name) {
  if (TypeSupport_init_typehash(self) != 0) return dds_RETCODE_ERROR;
  dds_ReturnCode_t result = dds_RETCODE_OK;
  {
    std::lock_guard<std::mutex> guard(registry->lock);
    auto *found = static_cast<TypeRegistryEntry *>(registry->map->get(registry->map, type_name));
    if (found != nullptr) {
      if (std::memcmp(found->support->typehash, self->typehash, sizeof self->typehash) == 0) return dds_RETCODE_OK;
      TS_LOG(GLOG_LEVEL_WARN, "Cannot register a type due to typecode inconsistency");
      TS_LOG(GLOG_LEVEL_WARN, "Previous: %s", found->support->metastring != nullptr ? found->support->metastring : "");
      TS_LOG(GLOG_LEVEL_WARN, "Current:  %s", self->metastring != nullptr ? self->metastring : "");
      return dds_RETCODE_ERROR;
    }
    auto *entry = static_cast<TypeRegistryEntry *>(std::calloc(1, sizeof(TypeRegistryEntry)));
    if (entry == nullptr) {
      result = dds_RETCODE_OUT_OF_RESOURCES;
    } else {
      std::strncpy(entry->type_name, type_name, sizeof entry->type_name - 1);
      entry->support = dds_TypeSupport_clone(self);
      if (entry->support == nullptr) {
        TS_LOG(GLOG_LEVEL_WARN, "Cannot register type: failed to clone typesupport object");
        std::free(entry);
        result = dds_RETCODE_ERROR;
      } else if (registry->map->put(registry->map, entry, entry) != 1) {
        dds_TypeSupport_delete(entry->support);
        std::free(entry);
        result = dds_RETCODE_OUT_OF_RESOURCES;
      }
    }
  }
  if (result == dds_RETCODE_OK) {
    TS_LOG(GLOG_LEVEL_INFO, "Type registered: paritcipant_id[%u] type_name[%s]", registry->participant_id, type_name);
  } else {
    TS_LOG(GLOG_LEVEL_WARN, "Failed to register type: paritcipant_id[%u] type_name[%s]", registry->participant_id,
           type_name);
  }
  return result;
}

extern "C" {

dds_ReturnCode_t dds_TypeSupport_register_type(dds_TypeSupport *self, struct dds_DomainParticipant *participant,
                                               const char *type_name) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot register type: self is NULL");
    return dds_RETCODE_ERROR;
  }
  if (participant == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot register type: participant is NULL");
    return dds_RETCODE_ERROR;
  }
  if (type_name == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot register type: type name is NULL");
    return dds_RETCODE_ERROR;
  }
  const TypeRegistryLookup lookup = registry_lookup.load(std::memory_order_acquire);
  TypeRegistry *registry = lookup != nullptr ? lookup(participant) : nullptr;
  if (registry == nullptr || registry->map == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot register type: participant has no type registry");
    return dds_RETCODE_ERROR;
  }
  return TypeSupport_register_in(self, registry, type_name);
}

}  // extern "C"

// ---- Generated singletons --------------------------------------------------------
//
// One recursive mutex serialises every singleton build in the process; the
// fast path is an acquire load of the published pointer. A build that reaches
// a type already under construction on this thread (a reference cycle) gets
// the unfinished object, which is enough to link to. Nothing of one outermost
// build is laid out before all of it is linked, whichever type the build
// started from; everything is then published together, so no other thread
// sees a type whose linked types are not laid out yet.

namespace {

std::recursive_mutex singleton_lock;
int singleton_depth = 0;                           // guarded by singleton_lock
std::vector<dds_TypeSupport_singleton *> pending;  // guarded by singleton_lock
bool pending_failed = false;                       // guarded by singleton_lock

std::atomic_ref<dds_TypeSupport *> published(dds_TypeSupport_singleton *slot) {
  return std::atomic_ref<dds_TypeSupport *>(slot->instance);
}

}  // namespace

extern "C" dds_TypeSupport *dds_TypeSupport_get_singleton(dds_TypeSupport_singleton *slot, const char *const *pieces,
                                                          uint32_t count, dds_TypeSupport *(*const *references)(void),
                                                          uint32_t reference_count) {
  if (slot == nullptr) return nullptr;
  dds_TypeSupport *ready = published(slot).load(std::memory_order_acquire);
  if (ready != nullptr) return ready;
  std::lock_guard<std::recursive_mutex> guard(singleton_lock);
  ready = published(slot).load(std::memory_order_relaxed);
  if (ready != nullptr) return ready;
  if (slot->building != nullptr) return slot->building;  // cycle on this thread

  dds_TypeSupport *self = dds_TypeSupport_early_create2(pieces, count);
  if (self == nullptr) {
    if (singleton_depth > 0) pending_failed = true;
    return nullptr;
  }
  // Short of memory to record it, the type is dropped like any failed part.
  if (!korvo::guard(false, [&] {
        pending.push_back(slot);
        return true;
      })) {
    dds_TypeSupport_delete(self);
    if (singleton_depth > 0) pending_failed = true;
    return nullptr;
  }
  slot->building = self;
  ++singleton_depth;
  bool ok = true;
  for (uint32_t i = 0; i < reference_count && ok; ++i) {
    dds_TypeSupport *type = references[i] != nullptr ? references[i]() : nullptr;
    ok = dds_TypeSupport_early_refer_to_type(self, type) == 0;
  }
  if (!ok) pending_failed = true;
  --singleton_depth;
  if (singleton_depth > 0) return ok ? self : nullptr;

  // Outermost build done: every part of the group is linked now, so each can
  // be laid out (innermost first). A part laid out earlier could reach a type
  // of the group still waiting for its own links. Then publish the whole
  // group, or drop it when any part failed (they link only to each other and
  // to published types).
  bool failed = pending_failed;
  for (auto it = pending.rbegin(); it != pending.rend() && !failed; ++it)
    failed = dds_TypeSupport_early_initialize((*it)->building) != 0;
  for (dds_TypeSupport_singleton *s : pending) {
    if (failed) {
      dds_TypeSupport_delete(s->building);
    } else {
      published(s).store(s->building, std::memory_order_release);
    }
    s->building = nullptr;
  }
  pending.clear();
  pending_failed = false;
  return failed ? nullptr : self;
}
