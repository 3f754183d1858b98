// The process-wide set of live DCPS entities: what lets a call handed the
// address of an entity already deleted answer ALREADY_DELETED instead of
// reading freed memory.
//
// Ownership and threading: an entity enters the set when its creation has
// succeeded (the address is handed to the application only after that) and
// leaves it when its deletion begins, long before its memory goes. The set
// is split in shards by address, each with a read-write lock, so lookups of
// different entities from different threads do not contend; only creation
// and deletion write. A lookup proves the address names a live entity of
// that class at that moment: concurrent deletion of the same entity from two
// threads is still the application's to avoid.
#pragma once

#include <cstdint>

// Enter `entity` as a live entity of `class_id` (ENTITY_CLASS_*). False when
// memory is short (the entity then counts as unknown to the checks).
bool EntityRegistry_add(const void *entity, uint8_t class_id);
// Take `entity` out; true when it was live (only one of two concurrent
// removals answers true).
bool EntityRegistry_remove(const void *entity);
// True when `entity` is live and of `class_id`.
bool EntityRegistry_live(const void *entity, uint8_t class_id);
// True when `entity` was live once and has since been removed (and no entity
// has been created at that address again). Addresses never entered answer
// false: this is the check of calls that must refuse a deleted entity but
// also serve records built outside the set. The memory of removed addresses
// is bounded (the oldest are forgotten first), so a long-gone address may
// answer false.
bool EntityRegistry_deleted(const void *entity);
// A new record now lives at `entity`, not yet entered: forget that an entity
// deleted earlier had that address, so the calls its creation makes on it are
// not refused. Every entity class calls it as it builds its record.
void EntityRegistry_forget(const void *entity);
