// The participant's tables: the entity-id allocator, the publisher and
// subscriber lists, the local writer and reader maps and the remote
// participants, with their lookups and iterators.
#include <cstdlib>
#include <cstring>

#include "domain_log_internal.h"
#include "participant.h"

namespace {

// The entity id a writer or reader reports through its header.
uint32_t entity_id_of(void *entity) {
  // The entity must begin with its EntityHeader, because the pointer is simply reinterpreted. The
  // result is 0 when the header has no get_guid or the call fails.
  auto *header = static_cast<EntityHeader *>(entity);
  dds_GUID_t guid{};
  if (header->get_guid == nullptr || header->get_guid(entity, &guid) != dds_RETCODE_OK) return 0;
  return guid.entity_id;
}

// The id itself serves as the key; there is no memory behind this pointer, and it must not be
// followed.
void *key_word(uint32_t id) {
  return reinterpret_cast<void *>(uintptr_t{id});
}

// The reference is taken before the entity is linked, so the list does not hold an uncounted entry
// even for a moment. If the list refuses the entity, the reference is given back.
bool list_add(pthread_mutex_t *mutex, pn_linkedlist *list, void *entity) {
  if (list == nullptr || entity == nullptr) return false;
  if (EntityRef_acquire(&static_cast<EntityHeader *>(entity)->ref) == nullptr) return false;
  pthread_mutex_lock(mutex);
  const bool added = list->add_last(list, entity) == 1;
  pthread_mutex_unlock(mutex);
  // Released outside the mutex, in case it is the last reference and tearing the entity down needs
  // locks of its own.
  if (!added) EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return added;
}

// The list's reference is dropped only when the entity was really in it. A second removal
// therefore returns false and releases nothing.
bool list_remove(pthread_mutex_t *mutex, pn_linkedlist *list, void *entity) {
  if (list == nullptr || entity == nullptr) return false;
  pthread_mutex_lock(mutex);
  const bool removed = list->remove(list, entity) == 1;
  pthread_mutex_unlock(mutex);
  if (removed) EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return removed;
}

// Works like list_add, but files the entity under its id. The id is asked for before the mutex is
// taken, so the entity's get_guid does not run under the lock.
bool map_add(pthread_mutex_t *mutex, pn_hashmap *map, void *entity) {
  if (map == nullptr || entity == nullptr) return false;
  const uint32_t id = entity_id_of(entity);
  if (EntityRef_acquire(&static_cast<EntityHeader *>(entity)->ref) == nullptr) return false;
  pthread_mutex_lock(mutex);
  // Only a result of 1 counts as added; after any other the reference is returned.
  const bool added = map->put(map, key_word(id), entity) == 1;
  pthread_mutex_unlock(mutex);
  if (!added) EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return added;
}

bool map_remove(pthread_mutex_t *mutex, pn_hashmap *map, uint32_t id) {
  if (map == nullptr) return false;
  pthread_mutex_lock(mutex);
  // Taking the entry out passes the map's reference to this function, which drops it once the
  // mutex is free.
  void *entity = map->remove(map, key_word(id));
  pthread_mutex_unlock(mutex);
  if (entity == nullptr) return false;
  EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return true;
}

// The caller receives a counted entity and must release it. Null means that the id is unknown or
// that the entity can no longer be acquired.
void *map_get(pthread_mutex_t *mutex, pn_hashmap *map, uint32_t id) {
  if (map == nullptr) return nullptr;
  pthread_mutex_lock(mutex);
  void *entity = map->get(map, key_word(id));
  // Acquired while the mutex is still held. Otherwise map_remove could drop the last reference
  // between the lookup and this line.
  if (entity != nullptr) entity = EntityRef_acquire(&static_cast<EntityHeader *>(entity)->ref);
  pthread_mutex_unlock(mutex);
  return entity;
}

}  // namespace

// The key fills the bits above the low byte and the kind fills the low byte. With the counter at 4
// and kind 0x02, the key becomes 5 and the id 0x502.
uint32_t DomainParticipant_alloc_entityId(dds_DomainParticipant *participant, uint8_t kind) {
  pthread_mutex_lock(&participant->entity_id_mutex);
  uint32_t key = participant->entity_id_counter + 1;
  // Wraps to 1 rather than 0, so key 0 is not handed out. With the counter one below the limit,
  // the next key is 1.
  if (key >= PARTICIPANT_ENTITY_KEY_LIMIT) key = 1;
  participant->entity_id_counter = key;
  pthread_mutex_unlock(&participant->entity_id_mutex);
  return (key << 8) | kind;
}

// The null test must come first, because the arguments of list_add already read from the
// participant. Publishers and subscribers have separate mutexes, so work on one list does not hold
// up the other.
bool DomainParticipant_add_publisher(dds_DomainParticipant *participant, dds_Publisher *publisher) {
  return participant != nullptr && list_add(&participant->publisher_mutex, participant->publishers, publisher);
}

bool DomainParticipant_remove_publisher(dds_DomainParticipant *participant, dds_Publisher *publisher) {
  return participant != nullptr && list_remove(&participant->publisher_mutex, participant->publishers, publisher);
}

bool DomainParticipant_add_subscriber(dds_DomainParticipant *participant, dds_Subscriber *subscriber) {
  return participant != nullptr && list_add(&participant->subscriber_mutex, participant->subscribers, subscriber);
}

bool DomainParticipant_remove_subscriber(dds_DomainParticipant *participant, dds_Subscriber *subscriber) {
  return participant != nullptr && list_remove(&participant->subscriber_mutex, participant->subscribers, subscriber);
}

// The writer must have its entity id by now: it is read once, at this point, and removal and
// lookup depend on it.
bool DomainParticipant_add_datawriter(dds_DomainParticipant *participant, dds_DataWriter *writer) {
  return participant != nullptr && map_add(&participant->writer_mutex, participant->writers, writer);
}

bool DomainParticipant_add_datareader(dds_DomainParticipant *participant, dds_DataReader *reader) {
  return participant != nullptr && map_add(&participant->reader_mutex, participant->readers, reader);
}

// Takes the id rather than the writer. It returns false when nothing is filed under that id, so
// repeating the call does no harm.
bool DomainParticipant_remove_datawriter(dds_DomainParticipant *participant, uint32_t entity_id) {
  return participant != nullptr && map_remove(&participant->writer_mutex, participant->writers, entity_id);
}

bool DomainParticipant_remove_datareader(dds_DomainParticipant *participant, uint32_t entity_id) {
  return participant != nullptr && map_remove(&participant->reader_mutex, participant->readers, entity_id);
}

// A non-null result carries its own reference, which the caller has to release with
// EntityRef_release.
dds_DataWriter *DomainParticipant_get_datawriter(dds_DomainParticipant *participant, uint32_t entity_id) {
  if (participant == nullptr) return nullptr;
  return static_cast<dds_DataWriter *>(map_get(&participant->writer_mutex, participant->writers, entity_id));
}

// Same contract as the writer lookup, on the reader map and under the reader mutex.
dds_DataReader *DomainParticipant_get_datareader(dds_DomainParticipant *participant, uint32_t entity_id) {
  if (participant == nullptr) return nullptr;
  return static_cast<dds_DataReader *>(map_get(&participant->reader_mutex, participant->readers, entity_id));
}
