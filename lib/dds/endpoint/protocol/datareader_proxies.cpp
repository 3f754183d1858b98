// The protocol side of a reader's matched writers: the list of writer
// proxies, its lookups, the reader's identity and its locks.
#include <cstring>

#include "dcps_log.h"
#include "pthread_guard.h"
#include "endpoint.h"
#include "rtps_participant.h"
#include "rtps_reader.h"

using korvo::MutexGuard;

// Takes an untyped pointer that must be an RtpsReader with its participant already set; neither is
// checked.
dds_ReturnCode_t DataReader_get_guid(void *object, dds_GUID_t *guid) {
  auto *reader = static_cast<RtpsReader *>(object);
  std::memcpy(guid->prefix, reader->participant->rtps.guid_prefix, sizeof(guid->prefix));
  guid->entity_id = reader->entity_id;
  return dds_RETCODE_OK;
}

// Must run before any method that takes these locks. The proxy and match mutexes are recursive, so
// a thread already holding one can enter it again; relocking one of the four default mutexes from
// its holder can deadlock.
void DataReader_init_locks(RtpsReader *reader) {
  pthread_mutexattr_t recursive;
  pthread_mutexattr_init(&recursive);
  pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&reader->proxy_mutex, &recursive);
  pthread_mutex_init(&reader->match_mutex, &recursive);
  pthread_mutexattr_destroy(&recursive);
  pthread_mutex_init(&reader->deferred_ack_mutex, nullptr);
  pthread_mutex_init(&reader->lz4_mutex, nullptr);
  pthread_mutex_init(&reader->qos_mutex, nullptr);
  pthread_mutex_init(&reader->announce_mutex, nullptr);
}

// No thread may still hold or want these locks. DataReader_drop_deferred_acks takes
// deferred_ack_mutex, so it has to run before this.
void DataReader_destroy_locks(RtpsReader *reader) {
  pthread_mutex_destroy(&reader->proxy_mutex);
  pthread_mutex_destroy(&reader->deferred_ack_mutex);
  pthread_mutex_destroy(&reader->lz4_mutex);
  pthread_mutex_destroy(&reader->qos_mutex);
  pthread_mutex_destroy(&reader->announce_mutex);
  pthread_mutex_destroy(&reader->match_mutex);
}

// False means the list is empty. True with a null proxy means the head could no longer be
// referenced and was unlinked, so a draining caller simply calls again. A non-null proxy carries a
// reference the caller must release.
bool DataReader_first_datawriter_proxy(RtpsReader *reader, DataWriterProxy **proxy) {
  MutexGuard guard(&reader->proxy_mutex);
  *proxy = static_cast<DataWriterProxy *>(reader->proxies->get_first(reader->proxies));
  if (*proxy == nullptr) return false;
  if (EntityRef_acquire(&(*proxy)->ref) == nullptr) {
    reader->proxies->remove_first(reader->proxies);
    *proxy = nullptr;
  }
  return true;
}

// False for a duplicate, a proxy that can no longer be referenced, or a failed insertion; the list
// is then unchanged.
bool DataReader_add_datawriter_proxy(RtpsReader *reader, DataWriterProxy *proxy) {
  {
    MutexGuard guard(&reader->proxy_mutex);
    if (reader->proxies->contains(reader->proxies, proxy)) return false;
    // This reference belongs to the list entry until DataReader_remove_datawriter_proxy releases
    // it.
    if (EntityRef_acquire(&proxy->ref) == nullptr) return false;
    if (reader->proxies->add(reader->proxies, proxy) != 1) {
      EntityRef_release(&proxy->ref);
      return false;
    }
  }
  // Runs after proxy_mutex is released, so the liveliness change does not execute under the list
  // lock.
  DataWriterProxy_change_liveliness(proxy, reader, true, true);
  return true;
}

bool DataReader_remove_datawriter_proxy(RtpsReader *reader, DataWriterProxy *proxy) {
  {
    MutexGuard guard(&reader->proxy_mutex);
    if (reader->proxies->remove(reader->proxies, proxy) != 1) return false;
  }
  // Must precede the release below, which may drop the last reference to the proxy.
  DataWriterProxy_change_liveliness(proxy, reader, true, false);
  EntityRef_release(&proxy->ref);
  return true;
}

// A null or all-zero prefix matches any participant and entity id 0 any writer, so null with 0
// gives the first proxy that can be referenced. The caller releases the result, as
// DataReader_on_gap does.
DataWriterProxy *DataReader_get_datawriter_proxy(RtpsReader *reader, const uint8_t *prefix, uint32_t entity_id) {
  static constexpr uint8_t kZero[12] = {};
  const bool any_prefix = prefix == nullptr || std::memcmp(prefix, kZero, sizeof(kZero)) == 0;
  MutexGuard guard(&reader->proxy_mutex);
  for (pn_linkedlist_node *node = reader->proxies->head; node != nullptr; node = node->next) {
    auto *proxy = static_cast<DataWriterProxy *>(node->element);
    if (entity_id != 0 && proxy->entity_id != entity_id) continue;
    if (!any_prefix && std::memcmp(proxy->participant_proxy->guid_prefix, prefix, 12) != 0) continue;
    // A match that can no longer be referenced is passed over, and the search goes on.
    if (EntityRef_acquire(&proxy->ref) != nullptr) return proxy;
  }
  return nullptr;
}

DataWriterProxy *DataReader_get_datawriter_proxy_by_instance_handle(RtpsReader *reader, dds_InstanceHandle_t handle) {
  MutexGuard guard(&reader->proxy_mutex);
  for (pn_linkedlist_node *node = reader->proxies->head; node != nullptr; node = node->next) {
    // Compared as numbers: the application's handle is never followed.
    if (static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(node->element)) != handle) continue;
    auto *proxy = static_cast<DataWriterProxy *>(node->element);
    // The list refuses duplicates, so no later node can match and the search ends here even when
    // the reference fails.
    return EntityRef_acquire(&proxy->ref) != nullptr ? proxy : nullptr;
  }
  return nullptr;
}
