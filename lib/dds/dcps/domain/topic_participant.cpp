// The participant's topic table (topics by suffixed name, the indexes in use
// per topic name, content-filtered topics by name) and the participant's
// public topic operations.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "dcps_log.h"
#include "entity_live.h"
#include "entity_snapshot.h"
#include "participant.h"
#include "pthread_guard.h"
#include "publisher.h"
#include "qos.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"

namespace {

// The indexes in use for one topic name, ascending. The name is the map key.
struct TopicIndexList {
  char name[TOPIC_NAME_SIZE];
  // Between calls a list in the map holds at least one index: add_topic drops a list it could not
  // fill and remove_topic deletes one it emptied. Ascending order makes front() the lowest index
  // and back() the highest, which add_topic, same_qos_as_existing and the indexed lookup rely on.
  std::vector<uint32_t> indexes;
};

// Holds the participant's topic table (its mutex is recursive).
class TopicTableLock {
 public:
  explicit TopicTableLock(dds_DomainParticipant *p) : guard_(&p->topic_mutex) {}

 private:
  korvo::MutexGuard guard_;
};

// Rebuilds the key under which add_topic stored a topic, so its format has to stay equal to the
// one used there. Name "Square" with index 26 gives "Square:1a". The longest case is 255 + 1 + 4
// characters and a terminator, 261 bytes, which fits the 264 of the buffer.
struct SuffixedName {
  char text[TOPIC_SUFFIXED_NAME_SIZE];
  SuffixedName(const char *name, uint32_t index) { std::snprintf(text, sizeof text, "%s:%x", name, index); }
};

// Reads at most TOPIC_NAME_SIZE bytes of either side. A caller's name of 256 or more characters
// cannot match a stored one, whose terminator comes earlier.
bool same_name(const char *a, const char *b) {
  return std::strncmp(a, b, TOPIC_NAME_SIZE) == 0;
}

// Call fn(value) for each value of a map until it answers false.
template <typename T, typename Fn>
bool each_value(pn_hashmap *map, Fn &&fn) {
  // A missing map counts as walked to the end, the same answer as an empty one. False therefore
  // means that fn stopped the walk.
  if (map == nullptr) return true;
  pn_iterator it;
  // The iterator lives on the stack and walks the map's own value view without a lock. The caller
  // holds the topic mutex, and fn must not add or remove entries of the map being walked.
  map->value_view->iterator->init(&it, map->value_view);
  while (map->value_view->iterator->has_next(&it))
    if (!fn(static_cast<T *>(map->value_view->iterator->next(&it)))) return false;
  return true;
}

// The first Topic (table order) of that topic name; caller holds the mutex.
dds_Topic *first_topic_named(dds_DomainParticipant *p, const char *name) {
  // Several topics may share a name and differ in index, and table order need not follow the
  // index. Callers that need the lowest index go through the TopicIndexList instead. The pointer
  // comes back without a reference of its own.
  dds_Topic *found = nullptr;
  each_value<dds_Topic>(p->topics, [&](dds_Topic *t) {
    if (!same_name(t->name, name)) return true;
    found = t;
    return false;
  });
  return found;
}

// Enters the topic in two maps that must agree: its index in the list of its name, then the topic
// under its suffixed name. A failure at any step undoes the earlier ones, so no index stays taken
// without a topic. The caller holds the mutex and raises the table's reference afterwards.
bool add_topic(dds_DomainParticipant *p, dds_Topic *topic) {
  auto *list = static_cast<TopicIndexList *>(p->topic_indexes->get(p->topic_indexes, topic->name));
  // Tells a list made by this call from one that already serves other topics of the name; a
  // failure may discard the former but must leave the latter in place.
  bool created = false;
  if (list == nullptr) {
    list = new (std::nothrow) TopicIndexList{};
    if (list == nullptr) return false;
    std::snprintf(list->name, sizeof list->name, "%s", topic->name);
    if (p->topic_indexes->put(p->topic_indexes, list->name, list) != 1) {
      delete list;
      return false;
    }
    created = true;
  }
  auto drop_new_list = [&] {
    if (!created) return;
    // Removal comes before the delete because the key passed to the map is the name stored inside
    // the list.
    p->topic_indexes->remove(p->topic_indexes, list->name);
    delete list;
  };
  // One above the highest index in use, which keeps the list ascending with a plain push_back.
  // With {1, 3} in use the next topic gets 4 and the gap at 2 stays; once 3 and 4 are gone, the
  // next one gets 2.
  const uint32_t index = list->indexes.empty() ? 1 : list->indexes.back() + 1;
  if (index > TOPIC_INDEX_MAX) {
    drop_new_list();
    return false;
  }
  topic->index = index;
  // This text is the key handed to the topics map and it lives in the topic itself. It must not
  // change while the topic is in the table, or the later removal would look under another key.
  std::snprintf(topic->name_with_suffix, sizeof topic->name_with_suffix, "%s:%x", topic->name, index);
  try {
    // Growing the vector may throw. The list is then unchanged, so dropping a newly made one is
    // the whole undo, and the caller sees a plain false.
    list->indexes.push_back(index);
  } catch (...) {
    drop_new_list();
    return false;
  }
  if (p->topics->put(p->topics, topic->name_with_suffix, topic) != 1) {
    // The index just pushed is the last element, so popping it restores the list exactly.
    list->indexes.pop_back();
    if (list->indexes.empty()) {
      // Lets the helper drop the list whenever it is empty, whichever call made it, so that no
      // empty list stays behind under the name.
      created = true;
      drop_new_list();
    }
    return false;
  }
  return true;
}

// Reverses add_topic; the caller holds the mutex and releases the table's reference after a true
// result. Comparing the pointer matters because suffixed names are reused: once "A:1" is removed,
// a new topic may become "A:1", and a second removal of the old one must not take out the new one.
bool remove_topic(dds_DomainParticipant *p, dds_Topic *topic) {
  if (p->topics->get(p->topics, topic->name_with_suffix) != topic) return false;
  p->topics->remove(p->topics, topic->name_with_suffix);
  auto *list = static_cast<TopicIndexList *>(p->topic_indexes->get(p->topic_indexes, topic->name));
  if (list != nullptr) {
    auto at = std::find(list->indexes.begin(), list->indexes.end(), topic->index);
    // Erasing in place keeps the order: {1, 2, 3} without 2 becomes {1, 3}.
    if (at != list->indexes.end()) list->indexes.erase(at);
    // The last topic of the name takes the list with it, so the next topic of that name starts
    // again at index 1.
    if (list->indexes.empty()) {
      p->topic_indexes->remove(p->topic_indexes, list->name);
      delete list;
    }
  }
  return true;
}

// True when any local writer (or reader) uses a description of that name.
// The iterators hold their table's lock until they have run to the end.
bool writers_or_readers_use(dds_DomainParticipant *p, const char *name) {
  // Neither loop breaks at the first hit, since stopping early would leave that table's lock held.
  // The writers' iterator has run out before the readers' one is requested, so the two are not
  // open together.
  bool used = false;
  DomainParticipantIterator *writers = DomainParticipant_lookup_datawriter(p, name, nullptr);
  while (writers->has_next(writers)) used = true;
  if (used) return true;
  DomainParticipantIterator *readers = DomainParticipant_lookup_datareader(p, name, nullptr);
  while (readers->has_next(readers)) used = true;
  return used;
}

// True means the call must be refused. Callers chain the checks with ||, so the first null
// argument is logged and the later ones are not looked at.
bool null_argument(const void *value, const char *name) {
  if (value != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: %s", name);
  return true;
}

// The participant a call is made on, when it is still live (a deleted one is
// logged and refused before anything reads it).
bool gone(const dds_DomainParticipant *self) {
  return !korvo::dcps::live(self, ENTITY_CLASS_PARTICIPANT, "Participant", "self");
}

// A topic name must cross the wire whole: the endpoint records keep at most
// 255 characters, and an empty name names nothing a peer could match.
bool bad_topic_name(const char *name, const char *what) {
  // The scan stops at 256 bytes, so a result of 256 means that no terminator was found in time:
  // 255 characters pass, 256 are refused.
  const size_t length = strnlen(name, TOPIC_NAME_SIZE);
  if (length != 0 && length < TOPIC_NAME_SIZE) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid parameter: %s must have 1 to %zu characters (BAD_PARAMETER)", what,
             TOPIC_NAME_SIZE - 1);
  return true;
}

// The QoS of the topic of that name with the lowest index, compared with a
// candidate; true when there is none.
bool same_qos_as_existing(dds_DomainParticipant *p, const char *name, const dds_TopicQos *qos) {
  TopicTableLock lock(p);
  auto *list = static_cast<TopicIndexList *>(p->topic_indexes->get(p->topic_indexes, name));
  // The first topic of a name has nothing to agree with, so its QoS is free; later ones must equal
  // that of the lowest index.
  if (list == nullptr || list->indexes.empty()) return true;
  // The lowest index need not be 1: with {2, 5} left in the list the comparison is made against
  // "name:2".
  const SuffixedName key(name, list->indexes.front());
  auto *lowest = static_cast<dds_Topic *>(p->topics->get(p->topics, key.text));
  return lowest == nullptr || TopicQos_equal(&lowest->qos, qos);
}

// The publishers or subscribers of a list other than the built-in one, copied
// under the list's mutex so that deleting them does not run under it.
template <typename T>
std::vector<T *> user_groups(pthread_mutex_t *mutex, pn_linkedlist *list, const T *builtin) {
  // The copied pointers carry no reference; what is copied is the list's state at this moment, and
  // a group added later is not included.
  std::vector<T *> groups;
  korvo::MutexGuard guard(mutex);
  pn_iterator it;
  list->iterator->init(&it, list);
  while (list->iterator->has_next(&it)) {
    auto *group = static_cast<T *>(list->iterator->next(&it));
    if (group != builtin) groups.push_back(group);
  }
  return groups;
}

}  // namespace

// ---- The table -----------------------------------------------------------------------

bool DomainParticipant_add_topic(dds_DomainParticipant *participant, dds_TopicDescription *description) {
  if (participant == nullptr || description == nullptr) return false;
  TopicTableLock lock(participant);
  bool added;
  // Both records begin with their head, so a description's address is also the address of its
  // record. The kind decides which cast is valid and which map is used.
  if (TopicDescription_is_topic(description)) {
    added = add_topic(participant, reinterpret_cast<dds_Topic *>(description));
  } else {
    auto *cft = reinterpret_cast<dds_ContentFilteredTopic *>(description);
    // Content-filtered topics are keyed by their plain name and get no index or suffix. A put
    // result other than 1 counts as not added and takes no reference.
    added = participant->content_filtered_topics->put(participant->content_filtered_topics, cft->name, cft) == 1;
  }
  // Raised while the mutex is still held, so a concurrent removal cannot release the table's
  // reference before it has been counted.
  if (added) (void)EntityRef_acquire(&description->header.ref);
  return added;
}

bool DomainParticipant_remove_topic(dds_DomainParticipant *participant, dds_TopicDescription *description) {
  if (participant == nullptr || description == nullptr) return false;
  bool removed;
  {
    TopicTableLock lock(participant);
    if (TopicDescription_is_topic(description)) {
      removed = remove_topic(participant, reinterpret_cast<dds_Topic *>(description));
    } else {
      auto *cft = reinterpret_cast<dds_ContentFilteredTopic *>(description);
      pn_hashmap *map = participant->content_filtered_topics;
      // The entry must be this very object; another content-filtered topic stored under an equal
      // name is left alone and the answer is false.
      removed = map->get(map, cft->name) == cft && map->remove(map, cft->name) != nullptr;
    }
  }
  // Released outside the lock: the last reference frees the description.
  if (removed) EntityRef_release(&description->header.ref);
  return removed;
}

// For a Topic the name has to include the suffix: "Square:1" finds one, while plain "Square" can
// match a content-filtered topic at most. The caller owns the reference it receives and has to
// release it.
dds_TopicDescription *DomainParticipant_get_topic(dds_DomainParticipant *participant, const char *name) {
  if (participant == nullptr || name == nullptr) return nullptr;
  TopicTableLock lock(participant);
  void *found = participant->topics->get(participant->topics, name);
  if (found == nullptr) found = participant->content_filtered_topics->get(participant->content_filtered_topics, name);
  if (found == nullptr) return nullptr;
  // Taken under the mutex: otherwise another thread could remove the entry and free the
  // description between the lookup and the count.
  return static_cast<dds_TopicDescription *>(
      EntityRef_acquire(&static_cast<dds_TopicDescription *>(found)->header.ref));
}

// ---- Public operations -------------------------------------------------------------------

extern "C" {

// Everything that can be refused without a topic is checked first: arguments, type, QoS against an
// existing topic. Topic_create then enters the topic in the table, so each later failure goes
// through Topic_delete, which takes it out again and drops the creation reference.
dds_Topic *dds_DomainParticipant_create_topic(dds_DomainParticipant *self, const char *topic_name,
                                              const char *type_name, const dds_TopicQos *qos,
                                              const dds_TopicListener *a_listener, dds_StatusMask mask) {
  if (null_argument(self, "self") || null_argument(topic_name, "topic_name") || null_argument(type_name, "type_name") ||
      null_argument(qos, "qos"))
    return nullptr;
  if (gone(self) || bad_topic_name(topic_name, "topic_name")) return nullptr;
  return korvo::guard<dds_Topic *>(nullptr, [&]() -> dds_Topic * {
    // The type has to be registered with this participant under type_name beforehand; the topic is
    // built on that registration.
    TypeRegistryEntry *type = TypeRegistry_find_entry(&self->types, type_name);
    if (type == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant There is no such type named: %s", type_name);
      return nullptr;
    }
    if (!same_qos_as_existing(self, topic_name, qos)) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Participant Cannot create Topic: Inconsistent QoS");
      return nullptr;
    }
    dds_Topic *topic = Topic_create(self, topic_name, type);
    if (topic == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot create Topic");
      return nullptr;
    }
    const dds_ReturnCode_t rc = dds_Topic_set_listener(topic, a_listener, mask);
    if (rc != dds_RETCODE_OK) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
      Topic_delete(topic);
      return nullptr;
    }
    // Both checks run on the caller's QoS before the copy, so a refused QoS never reaches the
    // topic.
    if (!TopicQos_check_valid(qos)) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot set QoS: invalid QoS");
      Topic_delete(topic);
      return nullptr;
    }
    if (!TopicQos_check_consistent(qos)) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot set QoS: inconsistent QoS");
      Topic_delete(topic);
      return nullptr;
    }
    // The topic gets its own copy, including the data representation sequence, so the caller may
    // change or release its QoS after the call.
    const dds_ReturnCode_t copied = dds_TopicQos_copy(&topic->qos, qos);
    if (copied != dds_RETCODE_OK) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(copied));
      Topic_delete(topic);
      return nullptr;
    }
    return topic;
  });
}

// Refuses while anything still uses the topic's name, then hands over to Topic_delete. The checks
// run from the cheapest to the widest: arguments, liveness, kind, owner, and only then the
// endpoint and filter tables.
dds_ReturnCode_t dds_DomainParticipant_delete_topic(dds_DomainParticipant *self, dds_Topic *a_topic) {
  if (null_argument(self, "self") || null_argument(a_topic, "a_topic")) return dds_RETCODE_ERROR;
  if (gone(self) || !korvo::dcps::live(a_topic, ENTITY_CLASS_TOPIC_DESCRIPTION, "Participant", "a_topic"))
    return dds_RETCODE_ALREADY_DELETED;
  // Topics and content-filtered topics share one entity class, so the liveness check accepts both;
  // the kind check turns away a content-filtered topic passed through a cast.
  if (!TopicDescription_is_topic(&a_topic->head)) return dds_RETCODE_BAD_PARAMETER;
  if (a_topic->participant != self) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Illegal association: topic->participant != self");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  return korvo::guard(dds_RETCODE_ERROR, [&] {
    // Writers and readers of any Topic object of this name hold it; so does
    // any content-filtered topic over one.
    if (writers_or_readers_use(self, a_topic->name)) return dds_RETCODE_PRECONDITION_NOT_MET;
    {
      TopicTableLock lock(self);
      // The callback returns false on a match, which stops the walk and makes each_value answer
      // false, hence the negation. The match is by topic name: a filter over "A:1" also blocks the
      // deletion of "A:2".
      const bool filtered = !each_value<dds_ContentFilteredTopic>(
          self->content_filtered_topics,
          [&](dds_ContentFilteredTopic *c) { return !same_name(c->related_topic->name, a_topic->name); });
      if (filtered) return dds_RETCODE_PRECONDITION_NOT_MET;
    }
    return Topic_delete(a_topic) ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  });
}

// Waits for a topic of this name by polling the participant's own table. The table is looked at
// before the deadline is tested, so a zero timeout still makes one attempt. The result carries no
// extra reference.
dds_Topic *dds_DomainParticipant_find_topic(dds_DomainParticipant *self, const char *topic_name,
                                            const dds_Duration_t *timeout) {
  if (null_argument(self, "self") || null_argument(topic_name, "topic_name") || null_argument(timeout, "timeout"))
    return nullptr;
  if (!dds_Duration_is_valid(timeout)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid parameter: timeout");
    return nullptr;
  }
  using Clock = std::chrono::steady_clock;
  const rtps_Time wait = rtps_dds_duration_to_time(timeout);  // RTPS_TIME_INFINITE saturates below
  const Clock::time_point now = Clock::now();
  // The nanoseconds left until the clock's largest value. A wait at least that long is replaced by
  // that maximum, because adding it to now would overflow; a wait of 2 s is simply added.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
  const Clock::time_point deadline =
      wait >= static_cast<uint64_t>(room)
          ? Clock::time_point::max()
          : now + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(wait));
  for (;;) {
    {
      // Held for one look at a time and released before the sleep, so that another thread can
      // enter the awaited topic.
      TopicTableLock lock(self);
      if (dds_Topic *found = first_topic_named(self, topic_name)) return found;
    }
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Here index is a position in the ascending list, not the topic's own index: with {1, 3} in use,
// position 1 gives "name:3". A position past the end falls back to the first topic of the name in
// table order. Content-filtered topics are not searched, and no reference is raised.
dds_TopicDescription *dds_DomainParticipant_lookup_topicdescription_w_index(dds_DomainParticipant *self,
                                                                            const char *name, uint32_t index) {
  if (null_argument(self, "self") || null_argument(name, "name")) return nullptr;
  TopicTableLock lock(self);
  auto *list = static_cast<TopicIndexList *>(self->topic_indexes->get(self->topic_indexes, name));
  if (list != nullptr && index < list->indexes.size()) {
    const SuffixedName key(name, list->indexes[index]);
    if (auto *t = static_cast<dds_Topic *>(self->topics->get(self->topics, key.text))) return &t->head;
  }
  dds_Topic *first = first_topic_named(self, name);
  return first != nullptr ? &first->head : nullptr;
}

dds_TopicDescription *dds_DomainParticipant_lookup_topicdescription(dds_DomainParticipant *self, const char *name) {
  // Position 0 is the lowest index in use for the name.
  return dds_DomainParticipant_lookup_topicdescription_w_index(self, name, 0);
}

dds_ContentFilteredTopic *dds_DomainParticipant_create_contentfilteredtopic(
    dds_DomainParticipant *self, const char *name, dds_Topic *related_topic, const char *filter_expression,
    const dds_StringSeq *expression_parameters) {
  if (null_argument(self, "self") || null_argument(name, "name") || null_argument(related_topic, "related_topic") ||
      null_argument(filter_expression, "filter_expression") ||
      null_argument(expression_parameters, "expression_parameters"))
    return nullptr;
  // The related topic must be known to be live before its kind is read below.
  if (gone(self) || bad_topic_name(name, "name") ||
      !korvo::dcps::live(related_topic, ENTITY_CLASS_TOPIC_DESCRIPTION, "Participant", "related_topic"))
    return nullptr;
  // A filter can be laid over a Topic but not over another content-filtered topic; that case
  // yields null and ends in the same log message as a failed creation.
  dds_ContentFilteredTopic *cft = korvo::guard<dds_ContentFilteredTopic *>(nullptr, [&] {
    return TopicDescription_is_topic(&related_topic->head)
               ? ContentFilteredTopic_create(self, name, related_topic, filter_expression, expression_parameters)
               : nullptr;
  });
  if (cft == nullptr) DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot create ContentFilteredTopic");
  return cft;
}

dds_ReturnCode_t dds_DomainParticipant_delete_contentfilteredtopic(dds_DomainParticipant *self,
                                                                   dds_ContentFilteredTopic *a_contentfilteredtopic) {
  if (null_argument(self, "self") || null_argument(a_contentfilteredtopic, "a_contentfilteredtopic"))
    return dds_RETCODE_ERROR;
  if (gone(self) || !korvo::dcps::live(a_contentfilteredtopic, ENTITY_CLASS_TOPIC_DESCRIPTION, "Participant",
                                       "a_contentfilteredtopic"))
    return dds_RETCODE_ALREADY_DELETED;
  dds_ContentFilteredTopic *cft = a_contentfilteredtopic;
  // The counterpart of the check in delete_topic: a Topic passes the liveness check too, and
  // reading it as a content-filtered topic would use the wrong layout.
  if (TopicDescription_is_topic(&cft->head)) return dds_RETCODE_BAD_PARAMETER;
  // The record has no participant field, so its owner is read through the related topic, which it
  // keeps referenced for its whole life.
  if (cft->related_topic->participant != self) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Illegal association: topic->participant != self");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  return korvo::guard(dds_RETCODE_ERROR, [&] {
    // Endpoints that use the filter are found by its own name, not by that of the related topic.
    if (writers_or_readers_use(self, cft->name)) return dds_RETCODE_PRECONDITION_NOT_MET;
    (void)ContentFilteredTopic_delete(cft);
    return dds_RETCODE_OK;
  });
}

dds_MultiTopic *dds_DomainParticipant_create_multitopic(dds_DomainParticipant *self, const char *name,
                                                        const char *type_name, const char *subscription_expression,
                                                        const dds_StringSeq *expression_parameters) {
  (void)(null_argument(self, "self") || null_argument(name, "name") || null_argument(type_name, "type_name") ||
         null_argument(subscription_expression, "subscription_expression") ||
         null_argument(expression_parameters, "expression_parameters"));
  return nullptr;
}

dds_ReturnCode_t dds_DomainParticipant_delete_multitopic(dds_DomainParticipant *self, dds_MultiTopic *a_multitopic) {
  (void)(null_argument(self, "self") || null_argument(a_multitopic, "a_multitopic"));
  return dds_RETCODE_ERROR;
}

// Publishers with their writers, subscribers with their readers, then the
// content-filtered topics and the topics the application created: each step
// frees what the next one needs to be unused. The built-in entities stay.
dds_ReturnCode_t dds_DomainParticipant_delete_contained_entities(dds_DomainParticipant *self) {
  if (null_argument(self, "self")) return dds_RETCODE_ERROR;
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return korvo::guard(dds_ReturnCode_t(dds_RETCODE_ERROR), [&] {
    dds_ReturnCode_t result = dds_RETCODE_OK;
    // Keeps the first failure while the remaining deletions still run: OK, PRECONDITION_NOT_MET,
    // ERROR ends as PRECONDITION_NOT_MET.
    const auto note = [&result](dds_ReturnCode_t rc) {
      if (result == dds_RETCODE_OK) result = rc;
    };
    for (dds_Publisher *publisher :
         user_groups<dds_Publisher>(&self->publisher_mutex, self->publishers, self->builtin_publisher)) {
      // The writers have to go first: they are what the publisher contains, and they also hold the
      // topics deleted further down.
      note(dds_Publisher_delete_contained_entities(publisher));
      note(dds_DomainParticipant_delete_publisher(self, publisher));
    }
    for (dds_Subscriber *subscriber :
         user_groups<dds_Subscriber>(&self->subscriber_mutex, self->subscribers, self->builtin_subscriber)) {
      note(dds_Subscriber_delete_contained_entities(subscriber));
      note(dds_DomainParticipant_delete_subscriber(self, subscriber));
    }
    // Gathered under the lock and deleted after it is released, because each deletion takes an
    // entry out of the very map being walked.
    std::vector<dds_ContentFilteredTopic *> filtered;
    std::vector<dds_Topic *> topics;
    {
      TopicTableLock lock(self);
      each_value<dds_ContentFilteredTopic>(self->content_filtered_topics, [&](dds_ContentFilteredTopic *c) {
        filtered.push_back(c);
        return true;
      });
      each_value<dds_Topic>(self->topics, [&](dds_Topic *t) {
        if (!t->head.builtin) topics.push_back(t);
        return true;
      });
    }
    // Before the topics, since delete_topic refuses a topic while a content-filtered topic over
    // its name is in the table.
    for (dds_ContentFilteredTopic *c : filtered) note(dds_DomainParticipant_delete_contentfilteredtopic(self, c));
    for (dds_Topic *t : topics) note(dds_DomainParticipant_delete_topic(self, t));
    return result;
  });
}

// Unlike DomainParticipant_get_topic it takes the plain name without suffix and raises no
// reference, so the pointer is good only while something else keeps the topic.
dds_Topic *dds_DomainParticipant_get_contained_topic_by_name(dds_DomainParticipant *self, const char *name) {
  if (self == nullptr || name == nullptr) return nullptr;
  TopicTableLock lock(self);
  return first_topic_named(self, name);
}

bool dds_DomainParticipant_foreach_topics(dds_DomainParticipant *self, bool (*fn)(dds_Topic *topic),
                                          bool include_builtin) {
  if (null_argument(self, "self") || fn == nullptr) return false;
  // Built-in topics are recognised here by type name, not by the head's flag, so a topic of any
  // origin with one of these type names is left out when include_builtin is false.
  static const char *const kBuiltinTypes[] = {"BuiltinParticipantMessageType", "BuiltinParticipantType",
                                              "BuiltinPublicationsType", "BuiltinSubscriptionsType"};
  const auto builtin = [](const dds_Topic *t) {
    for (const char *type : kBuiltinTypes)
      if (same_name(t->type_name, type)) return true;
    return false;
  };
  return korvo::guard(false, [&] {
    // Topics are gathered under the lock and visited after that block has ended, so fn may itself
    // create or delete topics without disturbing the walk over the map.
    korvo::dcps::EntitySnapshot<dds_Topic> topics;
    {
      TopicTableLock lock(self);
      each_value<dds_Topic>(self->topics, [&](dds_Topic *t) {
        if (include_builtin || !builtin(t)) topics.keep(t);
        return true;
      });
    }
    const auto listed = [self](dds_Topic *t) {
      TopicTableLock lock(self);
      // Asks whether the topic is still in the table at the time of the visit. The pointer
      // comparison rejects a newer topic that has taken over the same suffixed name.
      return self->topics->get(self->topics, t->name_with_suffix) == t;
    };
    return topics.each(listed, fn);
  });
}

}  // extern "C"
