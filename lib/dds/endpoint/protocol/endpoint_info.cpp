// The discovered writer and reader records: creation (with the writer's
// data-sharing segment), their proxy lists and iterators, deletion and the
// last release.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "builtin_types.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "endpoint_alloc_internal.h"
#include "pthread_guard.h"
#include "qos.h"

namespace {

// ---- Proxy lists ---------------------------------------------------------------

// Link `proxy` (taking a count for the list) unless it is linked already or
// dying. The count is taken under the lock, so it is never taken on a proxy
// that a concurrent remove has just dropped from the list.
// `same_local` tells whether a listed proxy belongs to the same local
// endpoint as the new one: a local endpoint is matched with a remote one at
// its creation and when the remote one is discovered, possibly on two threads
// at once, and only one of the two proxies may stay. A deleted info
// (`closed`) takes none: its proxies were unlinked already, and one joining
// after that would keep its local endpoint matched with nothing for good.
bool list_add(pthread_mutex_t &lock, pn_linkedlist *list, const uint8_t &closed, EntityRef &ref, void *proxy,
              bool (*same_local)(const void *listed, const void *proxy)) {
  if (list == nullptr || proxy == nullptr) return false;
  korvo::MutexGuard guard(&lock);
  if (closed != 0) return false;
  bool duplicate = list->contains(list, proxy);
  for (int32_t i = 0; !duplicate && uint64_t(i) < list->size; ++i) duplicate = same_local(list->get(list, i), proxy);
  bool added = false;
  if (!duplicate && EntityRef_acquire(&ref) != nullptr) {
    added = list->add(list, proxy) == 1;
    if (!added) EntityRef_release(&ref);  // not the last count: the caller holds one
  }
  return added;
}

// Unlink `proxy`; the list's count is dropped after the lock is released,
// because the last release runs the proxy's destructor, which takes locks of
// its own.
bool list_remove(pthread_mutex_t &lock, pn_linkedlist *list, EntityRef &ref, void *proxy) {
  if (list == nullptr || proxy == nullptr) return false;
  bool removed;
  {
    korvo::MutexGuard guard(&lock);
    removed = list->remove(list, proxy) == 1;
  }
  if (removed) EntityRef_release(&ref);
  return removed;
}

bool list_holds(pthread_mutex_t &lock, pn_linkedlist *list, void *proxy) {
  if (list == nullptr || proxy == nullptr) return false;
  korvo::MutexGuard guard(&lock);
  return list->contains(list, proxy);
}

// The first proxy of the list with a count for the caller, or null.
template <typename Proxy>
Proxy *list_take_first(pthread_mutex_t &lock, pn_linkedlist *list) {
  if (list == nullptr) return nullptr;
  korvo::MutexGuard guard(&lock);
  auto *proxy = static_cast<Proxy *>(list->get_first(list));
  if (proxy != nullptr && EntityRef_acquire(&proxy->ref) == nullptr) proxy = nullptr;
  return proxy;
}

// ---- Iterators -----------------------------------------------------------------

struct ListIterator {
  ProxyIterator head;
  pthread_mutex_t *lock;  // held for the iterator's life
  pn_linkedlist *list;
  pn_iterator position;
  void *current;
};

bool list_iterator_has_next(ProxyIterator *self) {
  auto *it = reinterpret_cast<ListIterator *>(self);
  if (it->list->iterator->has_next(&it->position)) {
    it->current = it->list->iterator->next(&it->position);
    return true;
  }
  // Manual: taken by list_iterator for the whole walk.
  pthread_mutex_unlock(it->lock);
  std::free(it);
  return false;
}

void *list_iterator_next(ProxyIterator *self) {
  return reinterpret_cast<ListIterator *>(self)->current;
}

bool empty_has_next(ProxyIterator *) {
  return false;
}
void *empty_next(ProxyIterator *) {
  return nullptr;
}

// Handed out when no iterator can be allocated: a walk finds nothing.
ProxyIterator EMPTY_PROXY_ITERATOR = {empty_has_next, empty_next};

ProxyIterator *list_iterator(pthread_mutex_t &lock, pn_linkedlist *list, const char *out_of_memory,
                             bool (*has_next)(ProxyIterator *), void *(*next)(ProxyIterator *)) {
  auto *it = static_cast<ListIterator *>(std::calloc(1, sizeof(ListIterator)));
  if (it == nullptr || list == nullptr) {
    std::free(it);
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "%s", out_of_memory);
    return &EMPTY_PROXY_ITERATOR;
  }
  it->head = {has_next, next};
  it->lock = &lock;
  it->list = list;
  // Manual: the walk holds it until the has_next that ends it lets go.
  pthread_mutex_lock(&lock);
  list->iterator->init(&it->position, list);
  return &it->head;
}

// ---- Creation --------------------------------------------------------------------

void set_guid(uint8_t guid[16], const DomainParticipantProxy *participant_proxy, uint32_t entity_id) {
  std::memcpy(guid, participant_proxy->guid_prefix, sizeof(rtps_GuidPrefix));
  guid[12] = uint8_t(entity_id >> 24);
  guid[13] = uint8_t(entity_id >> 16);
  guid[14] = uint8_t(entity_id >> 8);
  guid[15] = uint8_t(entity_id);
}

// The segment size a data-sharing locator announces: its first eight
// address bytes, little-endian.
uint64_t announced_segment_size(const rtps_Locator &locator) {
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | locator.address[i];
  return size;
}

enum class SegmentResult { kNone, kMapped, kRefused };

// Map the segment of the writer `entity_id` of the remote participant whose
// inbox name the proxy holds. The announced size is a peer's number: it must
// be positive, at most DATA_SHARING_SEGMENT_MAX, and no larger than the
// segment really is (arch_shm_connect refuses a segment smaller than asked).
SegmentResult map_segment(DataWriterInfo *info, const rtps_Locator &locator) {
  const char *base_name = info->participant_proxy->pool.shm.name;
  if (base_name[0] == '\0') return SegmentResult::kNone;
  arch_shm &shm = info->data_sharing.shm;
  const uint32_t id = info->entity_id;
  const int n = std::snprintf(shm.name, sizeof shm.name, "%s_%02x%02x%02x%02x", base_name, id & 0xFF, (id >> 8) & 0xFF,
                              (id >> 16) & 0xFF, id >> 24);
  if (n < 0 || size_t(n) >= sizeof shm.name) {
    std::memset(&shm, 0, sizeof shm);
    return SegmentResult::kNone;
  }
  if (!arch_shm_is_connectable(shm.name)) {
    std::memset(&shm, 0, sizeof shm);
    return SegmentResult::kNone;
  }
  const uint64_t size = announced_segment_size(locator);
  if (size == 0 || size > DATA_SHARING_SEGMENT_MAX) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter refusing data-sharing segment %s of announced size %" PRIu64, shm.name,
               size);
    std::memset(&shm, 0, sizeof shm);
    return SegmentResult::kRefused;
  }
  shm.size = size;
  char name[sizeof shm.name];
  std::memcpy(name, shm.name, sizeof name);
  if (!arch_shm_connect(&shm)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter cannot map data-sharing segment %s of %" PRIu64 " bytes", name, size);
    return SegmentResult::kRefused;
  }
  info->data_sharing.base = shm.addr;
  return SegmentResult::kMapped;
}

template <typename Info>
bool init_common(Info *info, DomainParticipantProxy *participant_proxy, uint32_t entity_id) {
  info->entity_id = entity_id;
  info->participant_proxy = participant_proxy;
  pthread_mutex_init(&info->lock, nullptr);
  pthread_mutex_init(&info->proxies_lock, nullptr);
  info->proxies = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  return info->proxies != nullptr;
}

// Releases what an info owns; the record itself stays for the caller.
template <typename Info>
void release_common(Info *info) {
  if (info->type_information != nullptr) {
    dds_TypeSupport_free(DDS_XTypes_TypeInformationTypeSupport_get_instance(), info->type_information);
    info->type_information = nullptr;
  }
  pn_linkedlist_destroy(info->proxies);
  info->proxies = nullptr;
  std::free(info->cdrmeta);
  info->cdrmeta = nullptr;
  pthread_mutex_destroy(&info->lock);
  pthread_mutex_destroy(&info->proxies_lock);
  if (info->holds_participant) {
    info->holds_participant = 0;
    EntityRef_release(&info->participant_proxy->ref);
  }
}

template <typename Proxy, typename Info>
void delete_proxies(Info *info, bool (*delete_proxy)(Proxy *), bool (*remove_proxy)(Info *, Proxy *)) {
  {
    korvo::MutexGuard guard(&info->proxies_lock);
    info->closed = 1;
  }
  while (Proxy *proxy = list_take_first<Proxy>(info->proxies_lock, info->proxies)) {
    // A proxy whose local side already let go is still unlinked here, so
    // the walk always ends.
    if (!delete_proxy(proxy)) remove_proxy(info, proxy);
    EntityRef_release(&proxy->ref);
  }
}

// Take the info out of its participant record's table, when that table
// holds this very info (a table never registered it: nothing to do).
template <typename Info>
bool leave_table(Info *info, Info *(*get)(DomainParticipantProxy *, uint32_t),
                 bool (*remove)(DomainParticipantProxy *, uint32_t)) {
  if (!info->holds_participant) return false;
  Info *listed = get(info->participant_proxy, info->entity_id);
  if (listed == nullptr) return false;
  const bool same = listed == info;
  EntityRef_release(&listed->ref);
  return same && remove(info->participant_proxy, info->entity_id);
}

}  // namespace

DataWriterInfo *DataWriterInfo_create(DomainParticipantProxy *participant_proxy, uint32_t entity_id,
                                      const rtps_Locator *data_sharing_locator) {
  if (participant_proxy == nullptr) return nullptr;
  auto *info = static_cast<DataWriterInfo *>(korvo::domain::endpoint_calloc(sizeof(DataWriterInfo)));
  if (info == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot create DataWriterInfo");
    return nullptr;
  }
  EntityRef_init(&info->ref, info, DataWriterInfo_free);
  set_guid(info->guid, participant_proxy, entity_id);
  info->entity_id = entity_id;
  info->participant_proxy = participant_proxy;
  if (data_sharing_locator != nullptr && data_sharing_locator->kind == RTPS_LOCATOR_KIND_DATA_SHARING &&
      map_segment(info, *data_sharing_locator) == SegmentResult::kRefused) {
    korvo::domain::endpoint_free(info);
    return nullptr;
  }
  const bool ready = init_common(info, participant_proxy, entity_id);
  // A discovered endpoint starts from the standard defaults, as its
  // announcement's absent parameters mean: never from the application's
  // default, which another thread may be replacing meanwhile.
  dds_DataWriterQos_copy(&info->qos, &USER_DATAWRITER_QOS_STANDARD_DEFAULT);
  if (!ready) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    DataWriterInfo_free(info);
    return nullptr;
  }
  return info;
}

DataReaderInfo *DataReaderInfo_create(DomainParticipantProxy *participant_proxy, uint32_t entity_id) {
  if (participant_proxy == nullptr) return nullptr;
  auto *info = static_cast<DataReaderInfo *>(korvo::domain::endpoint_calloc(sizeof(DataReaderInfo)));
  if (info == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: Cannot create DataReaderInfo");
    return nullptr;
  }
  EntityRef_init(&info->ref, info, DataReaderInfo_free);
  set_guid(info->guid, participant_proxy, entity_id);
  const bool ready = init_common(info, participant_proxy, entity_id);
  dds_DataReaderQos_copy(&info->qos, &USER_DATAREADER_QOS_STANDARD_DEFAULT);
  if (!ready) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory");
    DataReaderInfo_free(info);
    return nullptr;
  }
  return info;
}

void DataWriterInfo_free(void *object) {
  auto *info = static_cast<DataWriterInfo *>(object);
  if (info == nullptr) return;
  release_common(info);
  dds_PublisherQos_finalize(&info->group_qos);
  if (info->data_sharing.base != nullptr) {
    arch_shm_disconnect(&info->data_sharing.shm);
    info->data_sharing.base = nullptr;
  }
  dds_DataWriterQos_finalize(&info->qos);
  korvo::domain::endpoint_free(info);
}

void DataReaderInfo_free(void *object) {
  auto *info = static_cast<DataReaderInfo *>(object);
  if (info == nullptr) return;
  release_common(info);
  dds_SubscriberQos_finalize(&info->group_qos);
  dds_DataReaderQos_finalize(&info->qos);
  korvo::domain::endpoint_free(info);
}

bool DataWriterInfo_delete(DataWriterInfo *info) {
  if (info == nullptr) return false;
  const bool left =
      leave_table(info, DomainParticipantProxy_get_datawriter_info, DomainParticipantProxy_remove_datawriter_info);
  delete_proxies<DataWriterProxy>(info, DataWriterProxy_delete, DataWriterInfo_remove_proxy);
  EntityRef_release(&info->ref);
  return left;
}

bool DataReaderInfo_delete(DataReaderInfo *info) {
  if (info == nullptr) return false;
  const bool left =
      leave_table(info, DomainParticipantProxy_get_datareader_info, DomainParticipantProxy_remove_datareader_info);
  delete_proxies<DataReaderProxy>(info, DataReaderProxy_delete, DataReaderInfo_remove_proxy);
  EntityRef_release(&info->ref);
  return left;
}

bool DataWriterInfo_add_proxy(DataWriterInfo *info, DataWriterProxy *proxy) {
  auto same_reader = [](const void *listed, const void *added) {
    return static_cast<const DataWriterProxy *>(listed)->reader == static_cast<const DataWriterProxy *>(added)->reader;
  };
  return info != nullptr && proxy != nullptr &&
         list_add(info->proxies_lock, info->proxies, info->closed, proxy->ref, proxy, same_reader);
}

bool DataWriterInfo_remove_proxy(DataWriterInfo *info, DataWriterProxy *proxy) {
  return info != nullptr && proxy != nullptr && list_remove(info->proxies_lock, info->proxies, proxy->ref, proxy);
}

bool DataWriterInfo_lists_proxy(DataWriterInfo *info, DataWriterProxy *proxy) {
  return info != nullptr && list_holds(info->proxies_lock, info->proxies, proxy);
}

bool DataReaderInfo_add_proxy(DataReaderInfo *info, DataReaderProxy *proxy) {
  auto same_writer = [](const void *listed, const void *added) {
    return static_cast<const DataReaderProxy *>(listed)->writer == static_cast<const DataReaderProxy *>(added)->writer;
  };
  return info != nullptr && proxy != nullptr &&
         list_add(info->proxies_lock, info->proxies, info->closed, proxy->ref, proxy, same_writer);
}

bool DataReaderInfo_remove_proxy(DataReaderInfo *info, DataReaderProxy *proxy) {
  return info != nullptr && proxy != nullptr && list_remove(info->proxies_lock, info->proxies, proxy->ref, proxy);
}

bool DataReaderInfo_lists_proxy(DataReaderInfo *info, DataReaderProxy *proxy) {
  return info != nullptr && list_holds(info->proxies_lock, info->proxies, proxy);
}

ProxyIterator *DataWriterInfo_get_proxies(DataWriterInfo *info) {
  if (info == nullptr) return &EMPTY_PROXY_ITERATOR;
  return list_iterator(info->proxies_lock, info->proxies, "DataWriter out of memory: Cannot create datawriter iterator",
                       datawriterinfo_proxies_iterator_has_next, datawriterinfo_proxies_iterator_next);
}

ProxyIterator *DataReaderInfo_get_proxies(DataReaderInfo *info) {
  if (info == nullptr) return &EMPTY_PROXY_ITERATOR;
  return list_iterator(info->proxies_lock, info->proxies, "DataReader out of memory: Cannot create datawriter iterator",
                       datareaderinfo_proxies_iterator_has_next, datareaderinfo_proxies_iterator_next);
}

bool datawriterinfo_proxies_iterator_has_next(ProxyIterator *self) {
  return list_iterator_has_next(self);
}
void *datawriterinfo_proxies_iterator_next(ProxyIterator *self) {
  return list_iterator_next(self);
}
bool datareaderinfo_proxies_iterator_has_next(ProxyIterator *self) {
  return list_iterator_has_next(self);
}
void *datareaderinfo_proxies_iterator_next(ProxyIterator *self) {
  return list_iterator_next(self);
}

// ---- Order of a writer's matched-reader records --------------------------------------

namespace {

uintptr_t readerproxy_key(const void *proxy) {
  uintptr_t key;
  std::memcpy(&key, static_cast<const uint8_t *>(proxy) + READER_PROXY_KEY_OFFSET, sizeof key);
  return key;
}

int three_way(uintptr_t a, uintptr_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

uint64_t readerproxy_hash(const void *proxy) {
  return readerproxy_key(proxy);
}

bool readerproxy_equals(const void *stored, const void *probe) {
  return stored == probe;
}

// A full order over the whole words: the difference of two addresses does not
// fit 32 bits, and an order that wraps would make the binary searches of a
// sorted list miss records.
int readerproxy_compare(const void *a, const void *b) {
  const int by_key = three_way(readerproxy_key(a), readerproxy_key(b));
  return by_key != 0 ? by_key : three_way(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
