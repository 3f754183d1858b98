// A remote participant record made by hand, as discovery makes one: counted
// (without a destructor: the test owns its memory) and with the tables of its
// writers and readers, so that the participant's table and the receive path
// can hold and search it.
#pragma once

#include <pthread.h>

#include <korvodds/collections.h>

#include "endpoint.h"
#include "participant_proxy.h"

namespace korvo::test {

inline void remote_record_init(DomainParticipantProxy *record) {
  EntityRef_init(&record->ref, record, nullptr);
  pthread_mutex_init(&record->writer_infos_lock, nullptr);
  pthread_mutex_init(&record->reader_infos_lock, nullptr);
  record->datawriter_infos = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, 8);
  record->datareader_infos = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, 8);
}

// The tables must be empty by now (every info removed).
inline void remote_record_fini(DomainParticipantProxy *record) {
  pn_hashmap_destroy(record->datawriter_infos);
  pn_hashmap_destroy(record->datareader_infos);
  record->datawriter_infos = nullptr;
  record->datareader_infos = nullptr;
  pthread_mutex_destroy(&record->writer_infos_lock);
  pthread_mutex_destroy(&record->reader_infos_lock);
}

}  // namespace korvo::test
