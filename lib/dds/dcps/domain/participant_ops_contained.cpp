// The participant's contained-entity walks: listing its publishers,
// subscribers, topics and type supports, finding one by name and calling an
// application function on each. Each walk holds only its own table's lock,
// and none holds it while the application is called.
#include <cstring>
#include <mutex>
#include <vector>

#include <korvodds/typesupport.h>

#include "dcps_log.h"
#include "entity_snapshot.h"
#include "participant.h"
#include "pthread_guard.h"
#include "publisher.h"
#include "subscriber.h"
#include "topic.h"
#include "entity_live.h"

namespace {

// Each element of a list under its mutex until f answers false; false then.
template <typename T, typename F>
bool each_in_list(pthread_mutex_t *mutex, pn_linkedlist *list, F &&f) {
  bool go_on = true;
  korvo::MutexGuard guard(mutex);
  pn_iterator it;
  list->iterator->init(&it, list);
  while (go_on && list->iterator->has_next(&it)) go_on = f(static_cast<T *>(list->iterator->next(&it)));
  return go_on;
}

// Whether a list still holds an entity, under its mutex.
bool in_list(pthread_mutex_t *mutex, pn_linkedlist *list, const void *entity) {
  korvo::MutexGuard guard(mutex);
  return list->contains(list, entity);
}

// Call fn on the publishers or subscribers of a list (the built-in one only
// when asked) with no lock held while it runs, until it answers false.
template <typename T>
bool call_each_group(pthread_mutex_t *mutex, pn_linkedlist *list, const T *builtin, bool include_builtin,
                     bool (*fn)(T *)) {
  return korvo::guard(false, [&] {
    korvo::dcps::EntitySnapshot<T> groups;
    each_in_list<T>(mutex, list, [&](T *group) {
      if (include_builtin || group != builtin) groups.keep(group);
      return true;
    });
    return groups.each([&](T *group) { return in_list(mutex, list, group); }, fn);
  });
}

// Each value of a map (the caller holds its lock) until f answers false.
template <typename T, typename F>
bool each_in_map(pn_hashmap *map, F &&f) {
  pn_iterator it;
  pn_map_view *values = map->value_view;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it))
    if (!f(static_cast<T *>(values->iterator->next(&it)))) return false;
  return true;
}

// Each registered type support until f answers false.
template <typename F>
bool each_type_support(TypeRegistry *registry, F &&f) {
  std::lock_guard<std::mutex> guard(registry->lock);
  if (registry->map == nullptr) return true;
  return each_in_map<TypeRegistryEntry>(registry->map, [&](TypeRegistryEntry *e) { return f(e->support); });
}

// The registered type supports, copied under the registry's lock. The
// registry never drops an entry while the participant lives, so the copies
// stay valid with no reference of their own.
std::vector<dds_TypeSupport *> type_supports(TypeRegistry *registry) {
  std::vector<dds_TypeSupport *> supports;
  each_type_support(registry, [&](dds_TypeSupport *t) {
    supports.push_back(t);
    return true;
  });
  return supports;
}

bool add_pointer(cdr_sequence *seq, const void *p) {
  return cdr_sequence_add_uptr(seq, reinterpret_cast<uintptr_t>(p)) != 0;
}

bool same_name(const char *a, const char *b) {
  return std::strncmp(a, b, 256) == 0;
}

}  // namespace

extern "C" {

dds_ReturnCode_t dds_DomainParticipant_get_contained_entities(dds_DomainParticipant *self, dds_PublisherSeq *publishers,
                                                              dds_SubscriberSeq *subscribers, dds_TopicSeq *topics,
                                                              dds_TypeSupportSeq *typesupports) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr) return dds_RETCODE_ERROR;
  bool ok = true;
  if (publishers != nullptr)
    ok = each_in_list<dds_Publisher>(&self->publisher_mutex, self->publishers, [&](dds_Publisher *p) {
      // The built-in publisher is listed when there is room for it.
      return add_pointer(publishers, p) || p == self->builtin_publisher;
    });
  if (ok && subscribers != nullptr)
    ok = each_in_list<dds_Subscriber>(&self->subscriber_mutex, self->subscribers, [&](dds_Subscriber *s) {
      return s == self->builtin_subscriber || add_pointer(subscribers, s);
    });
  if (ok && topics != nullptr) {
    korvo::MutexGuard guard(&self->topic_mutex);
    ok = each_in_map<dds_Topic>(self->topics, [&](dds_Topic *t) { return add_pointer(topics, t); });
  }
  if (ok && typesupports != nullptr)
    ok = each_type_support(&self->types, [&](dds_TypeSupport *t) { return add_pointer(typesupports, t); });
  return ok ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

dds_Publisher *dds_DomainParticipant_get_contained_publisher_by_name(dds_DomainParticipant *self, const char *name) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (self == nullptr || name == nullptr) return nullptr;
  dds_Publisher *found = nullptr;
  each_in_list<dds_Publisher>(&self->publisher_mutex, self->publishers, [&](dds_Publisher *p) {
    if (same_name(p->name, name)) found = p;
    return found == nullptr;
  });
  return found;
}

dds_Subscriber *dds_DomainParticipant_get_contained_subscriber_by_name(dds_DomainParticipant *self, const char *name) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (self == nullptr || name == nullptr) return nullptr;
  dds_Subscriber *found = nullptr;
  each_in_list<dds_Subscriber>(&self->subscriber_mutex, self->subscribers, [&](dds_Subscriber *s) {
    if (same_name(s->name, name)) found = s;
    return found == nullptr;
  });
  return found;
}

dds_TypeSupport *dds_DomainParticipant_get_contained_typesupport_by_name(dds_DomainParticipant *self,
                                                                         const char *name) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (self == nullptr || name == nullptr) return nullptr;
  dds_TypeSupport *found = nullptr;
  each_type_support(&self->types, [&](dds_TypeSupport *t) {
    char own[256] = {};
    if (dds_TypeSupport_get_name(t, own) == 0 && same_name(own, name)) found = t;
    return found == nullptr;
  });
  return found;
}

dds_TypeSupport *dds_DomainParticipant_get_contained_typesupport_by_type_name(dds_DomainParticipant *self,
                                                                              const char *type_name) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return nullptr;
  if (self == nullptr || type_name == nullptr) return nullptr;
  dds_TypeSupport *found = nullptr;
  each_type_support(&self->types, [&](dds_TypeSupport *t) {
    const char *own = dds_TypeSupport_get_type_name(t);
    if (own != nullptr && same_name(own, type_name)) found = t;
    return found == nullptr;
  });
  return found;
}

bool dds_DomainParticipant_foreach_publishers(dds_DomainParticipant *self, bool (*fn)(dds_Publisher *publisher),
                                              bool include_builtin) {
  if (self == nullptr || fn == nullptr) return false;
  return call_each_group(&self->publisher_mutex, self->publishers, self->builtin_publisher, include_builtin, fn);
}

bool dds_DomainParticipant_foreach_subscribers(dds_DomainParticipant *self, bool (*fn)(dds_Subscriber *subscriber),
                                               bool include_builtin) {
  if (self == nullptr || fn == nullptr) return false;
  return call_each_group(&self->subscriber_mutex, self->subscribers, self->builtin_subscriber, include_builtin, fn);
}

bool dds_DomainParticipant_foreach_typesupports(dds_DomainParticipant *self, bool (*fn)(dds_TypeSupport *typesupport)) {
  if (self == nullptr || fn == nullptr) return false;
  return korvo::guard(false, [&] {
    for (dds_TypeSupport *t : type_supports(&self->types))
      if (!fn(t)) return false;
    return true;
  });
}

}  // extern "C"
