// A remote participant's tables of its discovered writers and readers: the
// receive path finds a remote writer here, discovery fills and empties them.
#include <korvodds/collections.h>

#include "endpoint.h"

namespace {

// 32-bit keys are held in the key word itself.
void *key_word(uint32_t entity_id) {
  // The id is widened and stored as a pointer value that is never followed: 0x000003c7 becomes the
  // key word 0x3c7. Nothing is allocated or freed for a key, and the tables must compare the words
  // themselves.
  return reinterpret_cast<void *>(uintptr_t{entity_id});
}

// Refuses an info that belongs to another participant. Success leaves the table with its own count
// on the info, while the caller keeps the one it had.
template <typename Info>
bool table_add(DomainParticipantProxy *record, pthread_mutex_t &lock, pn_hashmap *table, Info *info) {
  if (table == nullptr || info == nullptr || info->participant_proxy != record) return false;
  // The flag makes the info take its count on the participant once, however often it is added.
  // When a later step fails, that count stays with the info.
  if (!info->holds_participant) {
    if (EntityRef_acquire(&record->ref) == nullptr) return false;
    info->holds_participant = 1;
  }
  // Taken before the entry becomes visible: a removal on another thread could otherwise release a
  // count that was not yet there.
  if (EntityRef_acquire(&info->ref) == nullptr) return false;
  pthread_mutex_lock(&lock);
  const bool added = table->put(table, key_word(info->entity_id), info) == 1;
  pthread_mutex_unlock(&lock);
  if (!added) EntityRef_release(&info->ref);  // not the last count: the caller holds one
  return added;
}

// The count is given back after the lock, as the last release runs the
// info's destructor.
template <typename Info>
bool table_remove(pthread_mutex_t &lock, pn_hashmap *table, uint32_t entity_id) {
  if (table == nullptr) return false;
  pthread_mutex_lock(&lock);
  auto *info = static_cast<Info *>(table->remove(table, key_word(entity_id)));
  pthread_mutex_unlock(&lock);
  if (info != nullptr) EntityRef_release(&info->ref);
  return info != nullptr;
}

// The caller gets a count of its own and must release it.
template <typename Info>
Info *table_get(pthread_mutex_t &lock, pn_hashmap *table, uint32_t entity_id) {
  if (table == nullptr) return nullptr;
  pthread_mutex_lock(&lock);
  auto *info = static_cast<Info *>(table->get(table, key_word(entity_id)));
  // Acquired while the lock is still held; after the unlock, a removal could release the last
  // count first. An info that can no longer be acquired is reported as not found.
  if (info != nullptr && EntityRef_acquire(&info->ref) == nullptr) info = nullptr;
  pthread_mutex_unlock(&lock);
  return info;
}

// Takes no count, so the answer may be outdated once the lock is released; use table_get to work
// with the info.
bool table_contains(pthread_mutex_t &lock, pn_hashmap *table, uint32_t entity_id) {
  if (table == nullptr) return false;
  pthread_mutex_lock(&lock);
  const bool found = table->contains_key(table, key_word(entity_id));
  pthread_mutex_unlock(&lock);
  return found;
}

}  // namespace

// Writers and readers have separate tables, each with its own lock, and the pair must match. The
// null test comes first because the arguments reach into the record.
bool DomainParticipantProxy_add_datawriter_info(DomainParticipantProxy *record, DataWriterInfo *info) {
  return record != nullptr && table_add(record, record->writer_infos_lock, record->datawriter_infos, info);
}

bool DomainParticipantProxy_add_datareader_info(DomainParticipantProxy *record, DataReaderInfo *info) {
  return record != nullptr && table_add(record, record->reader_infos_lock, record->datareader_infos, info);
}

// Returns false when the id is not in the table, so a repeated removal does no harm.
bool DomainParticipantProxy_remove_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id) {
  return record != nullptr &&
         table_remove<DataWriterInfo>(record->writer_infos_lock, record->datawriter_infos, entity_id);
}

bool DomainParticipantProxy_remove_datareader_info(DomainParticipantProxy *record, uint32_t entity_id) {
  return record != nullptr &&
         table_remove<DataReaderInfo>(record->reader_infos_lock, record->datareader_infos, entity_id);
}

DataWriterInfo *DomainParticipantProxy_get_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id) {
  if (record == nullptr) return nullptr;
  return table_get<DataWriterInfo>(record->writer_infos_lock, record->datawriter_infos, entity_id);
}

DataReaderInfo *DomainParticipantProxy_get_datareader_info(DomainParticipantProxy *record, uint32_t entity_id) {
  if (record == nullptr) return nullptr;
  return table_get<DataReaderInfo>(record->reader_infos_lock, record->datareader_infos, entity_id);
}

bool DomainParticipantProxy_contains_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id) {
  return record != nullptr && table_contains(record->writer_infos_lock, record->datawriter_infos, entity_id);
}

bool DomainParticipantProxy_contains_datareader_info(DomainParticipantProxy *record, uint32_t entity_id) {
  return record != nullptr && table_contains(record->reader_infos_lock, record->datareader_infos, entity_id);
}
