// The participant's protocol tables: the record's locks, the entity-id
// allocator, the local writer and reader maps and the remote participants,
// with their lookups and iterators, and the QoS the announcement reads.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dcps_text.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "dcps_log.h"
#include "rtps_participant.h"
#include "participant_proxy.h"
#include "pthread_guard.h"
#include "topic_description.h"

// The nil handle and the unlimited length: the entities on both sides of the
// protocol line use them.
extern "C" {

// The participant lookup by handle below takes this value as no entity.
const dds_InstanceHandle_t dds_HANDLE_NIL = 0;
const int32_t dds_LENGTH_UNLIMITED = -1;

}  // extern "C"

namespace {

// The entity id a writer or reader reports through its header.
uint32_t entity_id_of(void *entity) {
  // The cast needs the header to be at the very start of both the writer and the reader, since the
  // tables hold them as plain pointers.
  auto *header = static_cast<EntityHeader *>(entity);
  dds_GUID_t guid{};
  if (header->get_guid == nullptr || header->get_guid(entity, &guid) != dds_RETCODE_OK) return 0;
  return guid.entity_id;
}

// The maps are keyed by the id itself, stored as a pointer value and not as an address to follow.
void *key_word(uint32_t id) {
  return reinterpret_cast<void *>(uintptr_t{id});
}

// On success the map owns one count of its own and the caller keeps its count. On failure the
// counts are as they were before the call.
bool map_add(pthread_mutex_t *mutex, pn_hashmap *map, void *entity) {
  if (map == nullptr || entity == nullptr) return false;
  const uint32_t id = entity_id_of(entity);
  // The count is taken before the entity becomes visible; a removal right after the put would
  // otherwise release a count nobody had taken.
  if (EntityRef_acquire(&static_cast<EntityHeader *>(entity)->ref) == nullptr) return false;
  bool added;
  {
    korvo::MutexGuard guard(mutex);
    // Only a result of 1 counts as added; for any other the count just taken is given back below.
    added = map->put(map, key_word(id), entity) == 1;
  }
  if (!added) EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return added;
}

// Takes the entry out and gives up the map's count. False means the id was not listed, so of two
// threads removing one entry only one sees true.
bool map_remove(pthread_mutex_t *mutex, pn_hashmap *map, uint32_t id) {
  if (map == nullptr) return false;
  void *entity;
  {
    korvo::MutexGuard guard(mutex);
    entity = map->remove(map, key_word(id));
  }
  if (entity == nullptr) return false;
  // Released after the mutex is let go: this may be the last count, and the destructor it then
  // runs must not find the table locked by its own thread.
  EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return true;
}

// The entity comes back with a count that the caller has to release.
void *map_get(pthread_mutex_t *mutex, pn_hashmap *map, uint32_t id) {
  if (map == nullptr) return nullptr;
  korvo::MutexGuard guard(mutex);
  void *entity = map->get(map, key_word(id));
  // Acquired while the mutex is still held; otherwise a removal could drop the last count between
  // the lookup and this line. An entity already going away gives null here, as if it were not
  // listed.
  if (entity != nullptr) entity = EntityRef_acquire(&static_cast<EntityHeader *>(entity)->ref);
  return entity;
}

// Searches by value, not by id, and takes no count: the answer holds for the moment of the call
// and does not keep the entity alive. The map must exist.
bool map_holds(pthread_mutex_t *mutex, pn_hashmap *map, const void *value) {
  korvo::MutexGuard guard(mutex);
  return map->contains_value(map, value);
}

}  // namespace

// Has to run before any table function, as each of them takes one of these locks.
// `liveliness_mutex` is a std::mutex, which constructs itself, and so is not set up here.
void DomainParticipant_init_locks(RtpsParticipant *participant) {
  pthread_mutex_init(&participant->entity_id_mutex, nullptr);
  pthread_rwlock_init(&participant->proxy_lock, nullptr);
  pthread_mutex_init(&participant->writer_mutex, nullptr);
  pthread_mutex_init(&participant->reader_mutex, nullptr);
  pthread_mutex_init(&participant->announcement_mutex, nullptr);
}

// No thread may hold or wait for any of these locks now. That includes an iterator not yet walked
// to its end, which still holds its table's lock.
void DomainParticipant_destroy_locks(RtpsParticipant *participant) {
  pthread_mutex_destroy(&participant->entity_id_mutex);
  pthread_rwlock_destroy(&participant->proxy_lock);
  pthread_mutex_destroy(&participant->writer_mutex);
  pthread_mutex_destroy(&participant->reader_mutex);
  pthread_mutex_destroy(&participant->announcement_mutex);
}

// The caller gets the previous QoS back in `*qos`, and disposing of it is left to the caller.
void DomainParticipant_swap_qos(RtpsParticipant *participant, dds_DomainParticipantQos *qos) {
  korvo::MutexGuard guard(&participant->announcement_mutex);
  std::swap(participant->qos, *qos);
  // Raised under the same lock as the swap, so that a thread holding it sees the new QoS together
  // with its new number.
  ++participant->spdp_sequence;
}

// With `raise` the number returned is the one after the increment: at 7 the call gives 8, and
// without `raise` it gives 7 and changes nothing.
uint64_t DomainParticipant_announcement_sequence(RtpsParticipant *participant, bool raise) {
  korvo::MutexGuard guard(&participant->announcement_mutex);
  if (raise) ++participant->spdp_sequence;
  return participant->spdp_sequence;
}

// The key fills the upper 24 bits of the id and `kind` the lowest byte. With the counter at 5 and
// kind 0x02, the key is 6 and the id 0x602.
uint32_t DomainParticipant_alloc_entityId(RtpsParticipant *participant, uint8_t kind) {
  korvo::MutexGuard guard(&participant->entity_id_mutex);
  uint32_t key = participant->entity_id_counter + 1;
  // The counter holds the last key given out. On reaching the limit it starts over just above the
  // floor, so reserved keys are not handed out after a wrap either.
  if (key >= PARTICIPANT_ENTITY_KEY_LIMIT) key = participant->entity_key_floor + 1;
  participant->entity_id_counter = key;
  return (key << 8) | kind;
}

// Keeps keys 1 to `count` out of the allocator's hands; with a count of 5, the lowest key it gives
// afterwards is 6.
void DomainParticipant_reserve_entity_keys(RtpsParticipant *participant, uint32_t count) {
  korvo::MutexGuard guard(&participant->entity_id_mutex);
  // At least one key must stay free between floor and limit. A count of limit - 2 still leaves
  // limit - 1 to give; a larger one is ignored and changes nothing.
  if (count < PARTICIPANT_ENTITY_KEY_LIMIT - 1) {
    participant->entity_key_floor = count;
    // The counter is only moved up, never back: keys given out before this call would otherwise
    // come round again at once.
    if (participant->entity_id_counter < count) participant->entity_id_counter = count;
  }
}

// False for a null participant, a missing map, a null writer, one already going away, or a refused
// put. On true the table shares ownership of the writer.
bool DomainParticipant_add_datawriter(RtpsParticipant *participant, RtpsWriter *writer) {
  return participant != nullptr && map_add(&participant->writer_mutex, participant->writers, writer);
}

bool DomainParticipant_add_datareader(RtpsParticipant *participant, RtpsReader *reader) {
  return participant != nullptr && map_add(&participant->reader_mutex, participant->readers, reader);
}

// Drops only the table's count; the writer lives on for as long as others hold it.
bool DomainParticipant_remove_datawriter(RtpsParticipant *participant, uint32_t entity_id) {
  return participant != nullptr && map_remove(&participant->writer_mutex, participant->writers, entity_id);
}

bool DomainParticipant_remove_datareader(RtpsParticipant *participant, uint32_t entity_id) {
  return participant != nullptr && map_remove(&participant->reader_mutex, participant->readers, entity_id);
}

// The writer returned carries a count for the caller to release; null when the id is unknown or
// the writer is going away.
RtpsWriter *DomainParticipant_get_datawriter(RtpsParticipant *participant, uint32_t entity_id) {
  if (participant == nullptr) return nullptr;
  return static_cast<RtpsWriter *>(map_get(&participant->writer_mutex, participant->writers, entity_id));
}

RtpsReader *DomainParticipant_get_datareader(RtpsParticipant *participant, uint32_t entity_id) {
  if (participant == nullptr) return nullptr;
  return static_cast<RtpsReader *>(map_get(&participant->reader_mutex, participant->readers, entity_id));
}

// `entity` is only looked for, not acquired. Unlike the lookups above, this needs a participant
// that is not null.
bool DomainParticipant_holds_datawriter(RtpsParticipant *participant, const void *entity) {
  return map_holds(&participant->writer_mutex, participant->writers, entity);
}

bool DomainParticipant_holds_datareader(RtpsParticipant *participant, const void *entity) {
  return map_holds(&participant->reader_mutex, participant->readers, entity);
}

// ---- Remote participants ------------------------------------------------------------

void DomainParticipant_collect_participant_proxies(RtpsParticipant *participant,
                                                   std::vector<DomainParticipantProxy *> *out) {
  // Appends to `*out` without clearing it and takes no counts. The lock is gone on return, so the
  // caller needs some other assurance that the records stay alive; the counted variant below
  // brings its own.
  if (participant->proxies == nullptr) return;
  korvo::WriteGuard guard(&participant->proxy_lock);
  pn_iterator it;
  pn_map_view *values = participant->proxies->value_view;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it))
    out->push_back(static_cast<DomainParticipantProxy *>(values->iterator->next(&it)));
}

// Each record in the result carries a count that the caller has to release.
std::vector<DomainParticipantProxy *> DomainParticipant_counted_participant_proxies(RtpsParticipant *participant) {
  std::vector<DomainParticipantProxy *> out;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(participant);
  // The loop must run until `has_next` says false, as that last call unlocks the table and frees
  // the iterator. Leaving early would keep `proxy_lock` held.
  while (it->has_next(it)) {
    auto *record = static_cast<DomainParticipantProxy *>(it->next(it));
    // A record whose last count is already gone cannot be acquired and is left out.
    if (record != nullptr && EntityRef_acquire(&record->ref) != nullptr) out.push_back(record);
  }
  return out;
}

// The size is a snapshot: records may come and go as soon as the lock is released.
uint64_t DomainParticipant_participant_proxy_count(RtpsParticipant *participant) {
  if (participant->proxies == nullptr) return 0;
  korvo::ReadGuard guard(&participant->proxy_lock);
  return participant->proxies->size;
}

bool DomainParticipant_add_participant_proxy(RtpsParticipant *participant, DomainParticipantProxy *proxy) {
  if (participant == nullptr || proxy == nullptr) return false;
  // A participant that is not enabled takes no remote participants; the attempt is logged with
  // both prefixes.
  if (!DomainParticipant_is_enabled(participant)) {
    const uint8_t *r = proxy->guid_prefix;
    const uint8_t *l = participant->rtps.guid_prefix;
    DOMAIN_LOG(GLOG_LEVEL_WARN,
               "Participant Cannot add DomainParticipantProxy(guidPrefix=%02x%02x%02x%02x %02x%02x%02x%02x "
               "%02x%02x%02x%02x) to DomainParticipant(guidPrefix=%02x%02x%02x%02x %02x%02x%02x%02x "
               "%02x%02x%02x%02x)",
               r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], l[0], l[1], l[2], l[3], l[4],
               l[5], l[6], l[7], l[8], l[9], l[10], l[11]);
    return false;
  }
  // The table's count is taken before the record becomes visible.
  if (EntityRef_acquire(&proxy->ref) == nullptr) return false;
  bool added;
  {
    korvo::WriteGuard guard(&participant->proxy_lock);
    added = participant->proxies->put(participant->proxies, proxy->guid_prefix, proxy) == 1;
  }
  // Refused by the table: the count meant for it goes back, and the caller's own is untouched.
  if (!added) EntityRef_release(&proxy->ref);
  return added;
}

bool DomainParticipant_remove_participant_proxy(RtpsParticipant *participant, const uint8_t prefix[12]) {
  if (participant == nullptr || prefix == nullptr) return false;
  DomainParticipantProxy *proxy;
  {
    korvo::WriteGuard guard(&participant->proxy_lock);
    proxy = static_cast<DomainParticipantProxy *>(participant->proxies->remove(participant->proxies, prefix));
  }
  // Outside the lock, as in `map_remove`: the last release may run the record's destructor.
  // `proxy` may dangle after this, and the return below only compares it with null.
  if (proxy != nullptr) EntityRef_release(&proxy->ref);
  return proxy != nullptr;
}

DomainParticipantProxy *DomainParticipant_get_participant_proxy(RtpsParticipant *participant,
                                                                const uint8_t prefix[12]) {
  if (participant == nullptr || prefix == nullptr) return nullptr;
  // Shared access is enough: a removal needs the write lock, so the table's count cannot go before
  // the caller's is taken.
  korvo::ReadGuard guard(&participant->proxy_lock);
  auto *proxy = static_cast<DomainParticipantProxy *>(participant->proxies->get(participant->proxies, prefix));
  if (proxy != nullptr && EntityRef_acquire(&proxy->ref) == nullptr) proxy = nullptr;
  return proxy;
}

DomainParticipantProxy *DomainParticipant_get_participant_proxy_by_instance_handle(RtpsParticipant *participant,
                                                                                   dds_InstanceHandle_t handle) {
  if (participant == nullptr || handle == 0) return nullptr;
  // A participant's handle is the address of its record. It comes from outside and may be stale,
  // so it is only compared with the listed records here.
  const void *wanted = reinterpret_cast<const void *>(uintptr_t(handle));
  bool found;
  {
    korvo::ReadGuard guard(&participant->proxy_lock);
    found = participant->proxies->contains_value(participant->proxies, wanted);
  }
  // No count is taken, unlike the lookup by prefix: the caller must not release this record, and
  // must know by other means that it stays alive.
  return found ? static_cast<DomainParticipantProxy *>(const_cast<void *>(wanted)) : nullptr;
}

DomainParticipantProxy *DomainParticipant_get_participant_proxy_by_topic_key(RtpsParticipant *participant,
                                                                             const uint8_t key[12]) {
  // The 12 bytes of the topic key serve as the guid prefix unchanged, so the result is counted in
  // the same way.
  return DomainParticipant_get_participant_proxy(participant, key);
}

// ---- Iterators ------------------------------------------------------------------------

namespace {

// Frees and unlocks nothing, unlike the other `has_next` functions: the empty iterator is static
// and holds no lock.
bool empty_has_next(DomainParticipantIterator *) {
  return false;
}
void *iterator_current(DomainParticipantIterator *it) {
  return it->current;
}

// Whether a description's names pass the iterator's filters (256 characters
// compared).
bool names_match(const DomainParticipantIterator *it, const dds_TopicDescription *topic) {
  // A set filter fails an entity without a topic, but with no filter set such an entity passes.
  // `announced` picks which of the topic's two names is compared.
  if (it->topic_name != nullptr &&
      (topic == nullptr || std::strncmp(it->announced ? topic->name_edp(topic) : topic->name(topic), it->topic_filter,
                                        sizeof it->topic_filter) != 0))
    return false;
  if (it->type_name != nullptr &&
      (topic == nullptr || std::strncmp(topic->type_name(topic), it->type_filter, sizeof it->type_filter) != 0))
    return false;
  return true;
}

// The step forward happens here, not in `next`: calling this twice in a row skips an entity, while
// `next` may be repeated. The mutex stays locked between calls, so the body of a walk must not
// call functions that lock the same table.
template <typename Topic>
bool map_has_next(DomainParticipantIterator *it, pn_hashmap *map, pthread_mutex_t *mutex, Topic &&topic_of) {
  pn_map_view *values = map->value_view;
  while (values->iterator->has_next(&it->position)) {
    void *entity = values->iterator->next(&it->position);
    if (names_match(it, topic_of(entity))) {
      // No count is taken; the entity is kept by the map's count only while the walk holds the
      // mutex. To use it afterwards the caller has to acquire it.
      it->current = entity;
      return true;
    }
  }
  it->current = nullptr;
  // Manual: taken by map_lookup for the whole walk.
  pthread_mutex_unlock(mutex);
  // The iterator is gone once this returns false, so neither `has_next` nor `next` may be called
  // on it again.
  std::free(it);
  return false;
}

// Never returns null: on any failure the caller gets the empty iterator and its loop simply ends
// at once. On success the calling thread holds `mutex` on return and must walk to the end.
DomainParticipantIterator *map_lookup(RtpsParticipant *participant, pn_hashmap *map, pthread_mutex_t *mutex,
                                      const char *topic_name, const char *type_name, bool announced,
                                      bool (*has_next)(DomainParticipantIterator *),
                                      void *(*next)(DomainParticipantIterator *), const char *failure) {
  if (participant == nullptr || map == nullptr) return DomainParticipant_empty_iterator();
  // Zeroed memory matters: a null `topic_name` or `type_name` means no filter, and `current`
  // starts as null.
  auto *it = static_cast<DomainParticipantIterator *>(std::calloc(1, sizeof(DomainParticipantIterator)));
  if (it == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "%s", failure);
    return DomainParticipant_empty_iterator();
  }
  it->has_next = has_next;
  it->next = next;
  it->participant = participant;
  it->announced = announced;
  // The filter is copied, so the caller's string need not outlive this call. `topic_name` then
  // points into the iterator itself and serves as the mark that a filter is set.
  if (topic_name != nullptr) {
    korvo::dcps::copy_text(it->topic_filter, sizeof it->topic_filter, topic_name);
    it->topic_name = it->topic_filter;
  }
  if (type_name != nullptr) {
    korvo::dcps::copy_text(it->type_filter, sizeof it->type_filter, type_name);
    it->type_name = it->type_filter;
  }
  // Manual: the walk holds it until the has_next that ends it lets go.
  pthread_mutex_lock(mutex);
  // Positioned only once the lock is held, so that no put or removal can come between this and the
  // first step.
  map->value_view->iterator->init(&it->position, map->value_view);
  return it;
}

}  // namespace

DomainParticipantIterator *DomainParticipant_empty_iterator() {
  // One object serves all callers and threads, since nothing in a walk writes to it. The
  // initialisers go by position and must follow the order of the struct's fields.
  static DomainParticipantIterator empty = {empty_has_next, iterator_current, {}, nullptr, nullptr,
                                            nullptr,        nullptr,          {}, {},      false};
  return &empty;
}

// Has to pass the same map and mutex that the lookup used, because the last call unlocks what the
// lookup locked.
bool datawriter_iterator_has_next(DomainParticipantIterator *it) {
  return map_has_next(it, it->participant->writers, &it->participant->writer_mutex,
                      [](void *e) { return static_cast<RtpsWriter *>(e)->topic; });
}

void *datawriter_iterator_next(DomainParticipantIterator *it) {
  // Valid only after a `has_next` that returned true.
  return it->current;
}

bool datareader_iterator_has_next(DomainParticipantIterator *it) {
  return map_has_next(it, it->participant->readers, &it->participant->reader_mutex,
                      [](void *e) { return static_cast<RtpsReader *>(e)->topic; });
}

void *datareader_iterator_next(DomainParticipantIterator *it) {
  return it->current;
}

DomainParticipantIterator *DomainParticipant_lookup_datawriter(RtpsParticipant *participant, const char *topic_name,
                                                               const char *type_name) {
  // Checked here as well as in `map_lookup`, since the arguments below already read the
  // participant's fields.
  if (participant == nullptr) return DomainParticipant_empty_iterator();
  return map_lookup(participant, participant->writers, &participant->writer_mutex, topic_name, type_name, false,
                    datawriter_iterator_has_next, datawriter_iterator_next,
                    "Participant out of memory: Cannot create datawriter iterator");
}

DomainParticipantIterator *DomainParticipant_lookup_datareader(RtpsParticipant *participant, const char *topic_name,
                                                               const char *type_name) {
  if (participant == nullptr) return DomainParticipant_empty_iterator();
  return map_lookup(participant, participant->readers, &participant->reader_mutex, topic_name, type_name, false,
                    datareader_iterator_has_next, datareader_iterator_next,
                    "Participant out of memory: Cannot create datareader iterator");
}

// Differs from the plain reader lookup only in the name compared: the filter is matched against
// `name_edp`, the name under which the topic is announced.
DomainParticipantIterator *DomainParticipant_lookup_announced_datareader(RtpsParticipant *participant,
                                                                         const char *topic_name,
                                                                         const char *type_name) {
  if (participant == nullptr) return DomainParticipant_empty_iterator();
  return map_lookup(participant, participant->readers, &participant->reader_mutex, topic_name, type_name, true,
                    datareader_iterator_has_next, datareader_iterator_next,
                    "Participant out of memory: Cannot create datareader iterator");
}

// Applies no filters. As with the maps, the call that returns false releases the lock and frees
// the iterator, and must come from the thread that began the walk.
bool participant_proxy_iterator_has_next(DomainParticipantIterator *it) {
  pn_map_view *values = it->participant->proxies->value_view;
  if (values->iterator->has_next(&it->position)) {
    it->current = values->iterator->next(&it->position);
    return true;
  }
  it->current = nullptr;
  // Manual: taken by DomainParticipant_get_participant_proxies for the whole walk.
  pthread_rwlock_unlock(&it->participant->proxy_lock);
  std::free(it);
  return false;
}

void *participant_proxy_iterator_next(DomainParticipantIterator *it) {
  return it->current;
}

// The walk holds the read lock: other lookups can go on beside it, but adding or removing a remote
// participant waits until it ends. The thread that walks must not do either itself, or it would
// wait for its own lock.
DomainParticipantIterator *DomainParticipant_get_participant_proxies(RtpsParticipant *participant) {
  if (participant == nullptr) return DomainParticipant_empty_iterator();
  auto *it = static_cast<DomainParticipantIterator *>(std::calloc(1, sizeof(DomainParticipantIterator)));
  if (it == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant out of memory: Cannot create participant_proxy iterator");
    return DomainParticipant_empty_iterator();
  }
  it->has_next = participant_proxy_iterator_has_next;
  it->next = participant_proxy_iterator_next;
  it->participant = participant;
  // Manual: the walk holds it until the has_next that ends it lets go.
  pthread_rwlock_rdlock(&participant->proxy_lock);
  participant->proxies->value_view->iterator->init(&it->position, participant->proxies->value_view);
  return it;
}

// Takes no lock, so it may be asked while any table is locked. The answer can change right after
// the load, and a null participant counts as not enabled.
bool DomainParticipant_is_enabled(const RtpsParticipant *participant) {
  return participant != nullptr && std::atomic_ref<const uint8_t>(participant->gate.enabled).load() != 0;
}
