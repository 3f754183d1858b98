// The check every call that is handed an entity to delete, or that would
// read it after the application may have deleted it, makes before touching
// it: the address must name a live entity of the expected class.
#pragma once

#include <cstdint>

#include "dcps_log.h"
#include "entity.h"
#include "entity_registry.h"

namespace korvo::dcps {

// True when `entity` is a live entity of `class_id`; otherwise logs
// "<who> Already deleted: <name>" and answers false (null answers false
// without a line: the callers log null arguments their own way).
inline bool live(const void *entity, uint8_t class_id, const char *who, const char *name) {
  if (entity == nullptr) return false;
  if (EntityRegistry_live(entity, class_id)) return true;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Already deleted: %s", who, name);
  return false;
}

// True when `entity` was deleted (logging "<who> Already deleted: self"): the
// guard of the exported calls on an entity, checked before the first
// dereference. Addresses never entered in the live set (records built by
// hand) pass, as does null, which the callers check their own way.
inline bool deleted(const void *entity, const char *who) {
  if (!EntityRegistry_deleted(entity)) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "%s Already deleted: self", who);
  return true;
}

}  // namespace korvo::dcps
