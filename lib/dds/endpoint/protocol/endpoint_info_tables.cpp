// A remote participant's tables of its discovered writers and readers: the
// receive path finds a remote writer here, discovery fills and empties them.
#include <korvodds/collections.h>

#include <vector>

#include "endpoint.h"
#include "pthread_guard.h"
#include "rtps_participant.h"

namespace {

// 32-bit keys are held in the key word itself.
void *key_word(uint32_t entity_id) {
  // The id is widened to pointer width before the cast, so id 0x102 becomes the pointer value
  // 0x102. The key is a plain number: it needs no storage of its own and must not be dereferenced.
  return reinterpret_cast<void *>(uintptr_t{entity_id});
}

// Lists `info` under its entity id, with one count held for the table. False means the table did
// not take it; the caller's own count is untouched either way.
template <typename Info>
bool table_add(DomainParticipantProxy *record, pthread_mutex_t &lock, pn_hashmap *table, Info *info) {
  // The info later gives its participant count back through its own `participant_proxy`, so the
  // count taken below must be on that same record.
  if (table == nullptr || info == nullptr || info->participant_proxy != record) return false;
  // Taken once per info and kept even if the put below fails or the entry is removed later;
  // `release_common` returns it when the info dies. The flag also tells `leave_table` that a
  // lookup is worthwhile.
  if (!info->holds_participant) {
    if (EntityRef_acquire(&record->ref) == nullptr) return false;
    info->holds_participant = 1;
  }
  // Taken before the put, so that a thread finding the entry sees an info the table already holds
  // a count on.
  if (EntityRef_acquire(&info->ref) == nullptr) return false;
  bool added;
  {
    korvo::MutexGuard guard(&lock);
    added = table->put(table, key_word(info->entity_id), info) == 1;
  }
  if (!added) EntityRef_release(&info->ref);  // not the last count: the caller holds one
  return added;
}

// The count is given back after the lock, as the last release runs the
// info's destructor.
template <typename Info>
bool table_remove(pthread_mutex_t &lock, pn_hashmap *table, uint32_t entity_id) {
  if (table == nullptr) return false;
  Info *info;
  {
    korvo::MutexGuard guard(&lock);
    // The table's count passes to this pointer and is dropped below; null means the id was not
    // listed.
    info = static_cast<Info *>(table->remove(table, key_word(entity_id)));
  }
  if (info != nullptr) EntityRef_release(&info->ref);
  return info != nullptr;
}

// The info comes back with a count that the caller must release; null stands for no table, no
// entry or an info already dying.
template <typename Info>
Info *table_get(pthread_mutex_t &lock, pn_hashmap *table, uint32_t entity_id) {
  if (table == nullptr) return nullptr;
  korvo::MutexGuard guard(&lock);
  auto *info = static_cast<Info *>(table->get(table, key_word(entity_id)));
  // Acquired while the lock still keeps `table_remove` from dropping the table's count, so the
  // pointer cannot go stale between the lookup and the acquire.
  if (info != nullptr && EntityRef_acquire(&info->ref) == nullptr) info = nullptr;
  return info;
}

// Takes no count, so the answer may be outdated as soon as the lock is released. Use `table_get`
// to work with the info itself.
bool table_contains(pthread_mutex_t &lock, pn_hashmap *table, uint32_t entity_id) {
  if (table == nullptr) return false;
  korvo::MutexGuard guard(&lock);
  return table->contains_key(table, key_word(entity_id));
}

// One remote participant's records of the topic and type, each counted.
template <typename Info>
std::vector<Info *> counted_infos(pthread_mutex_t &lock, pn_hashmap *table, const char *topic_name,
                                  const char *type_name) {
  std::vector<Info *> infos;
  if (table == nullptr) return infos;
  korvo::MutexGuard guard(&lock);
  pn_iterator position;
  pn_map_view *values = table->value_view;
  values->iterator->init(&position, values);
  while (values->iterator->has_next(&position)) {
    auto *info = static_cast<Info *>(values->iterator->next(&position));
    bool same;
    {
      // Guards the names against a concurrent rewrite. This lock nests inside the table's lock, so
      // code needing both must take them in that order.
      korvo::MutexGuard info_guard(&info->lock);
      // A null name matches any info. Comparison stops after ENDPOINT_TEXT_MAX characters, so
      // names that differ only beyond that count as equal.
      same = (topic_name == nullptr || std::strncmp(info->topic_name, topic_name, ENDPOINT_TEXT_MAX) == 0) &&
             (type_name == nullptr || std::strncmp(info->type_name, type_name, ENDPOINT_TEXT_MAX) == 0);
    }
    if (same && EntityRef_acquire(&info->ref) != nullptr) infos.push_back(info);
  }
  return infos;
}

// Snapshots the matching infos of one remote participant at a time, then calls `visit` with the
// table lock released, so the callback may itself use the table functions. The member pointers
// must name a table and the lock that guards it.
template <typename Info>
void visit_remote_infos(RtpsParticipant *participant, const char *topic_name, const char *type_name,
                        pthread_mutex_t DomainParticipantProxy::*lock, pn_hashmap *DomainParticipantProxy::*table,
                        const std::function<void(DomainParticipantProxy *, Info *const *, size_t)> &visit) {
  if (participant == nullptr) return;
  for (DomainParticipantProxy *remote : DomainParticipant_counted_participant_proxies(participant)) {
    std::vector<Info *> infos = counted_infos<Info>(remote->*lock, remote->*table, topic_name, type_name);
    // The counts go back whatever the visit does.
    struct Release {
      // Refers to the vector declared before `release`, which is therefore destroyed after this
      // destructor has walked it.
      std::vector<Info *> &infos;
      DomainParticipantProxy *remote;
      ~Release() {
        for (Info *info : infos) EntityRef_release(&info->ref);
        // Comes last: releasing an info may run its destructor, which touches this participant
        // record.
        EntityRef_release(&remote->ref);
      }
    } release{infos, remote};
    // A participant without matches is skipped. The array and its counts last for this call; a
    // visitor that keeps an info longer must acquire its own count.
    if (!infos.empty()) visit(remote, infos.data(), infos.size());
  }
}

}  // namespace

void DomainParticipant_visit_remote_datawriter_infos(
    RtpsParticipant *participant, const char *topic_name, const char *type_name,
    const std::function<void(DomainParticipantProxy *, DataWriterInfo *const *, size_t)> &visit) {
  visit_remote_infos<DataWriterInfo>(participant, topic_name, type_name, &DomainParticipantProxy::writer_infos_lock,
                                     &DomainParticipantProxy::datawriter_infos, visit);
}

void DomainParticipant_visit_remote_datareader_infos(
    RtpsParticipant *participant, const char *topic_name, const char *type_name,
    const std::function<void(DomainParticipantProxy *, DataReaderInfo *const *, size_t)> &visit) {
  visit_remote_infos<DataReaderInfo>(participant, topic_name, type_name, &DomainParticipantProxy::reader_infos_lock,
                                     &DomainParticipantProxy::datareader_infos, visit);
}

bool DomainParticipantProxy_add_datawriter_info(DomainParticipantProxy *record, DataWriterInfo *info) {
  return record != nullptr && table_add(record, record->writer_infos_lock, record->datawriter_infos, info);
}

bool DomainParticipantProxy_add_datareader_info(DomainParticipantProxy *record, DataReaderInfo *info) {
  return record != nullptr && table_add(record, record->reader_infos_lock, record->datareader_infos, info);
}

bool DomainParticipantProxy_remove_datawriter_info(DomainParticipantProxy *record, uint32_t entity_id) {
  // The null test must come first, as the arguments already reach into the record.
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
