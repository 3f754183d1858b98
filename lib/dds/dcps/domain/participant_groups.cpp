// The participant's publisher and subscriber lists.
#include "participant.h"
#include "pthread_guard.h"
#include "publisher.h"
#include "subscriber.h"

namespace {

// The reference is taken before the list is touched, so an entity is never linked without one, and
// a refused acquire adds nothing. True means the list now holds that reference until list_remove
// drops it.
bool list_add(pthread_mutex_t *mutex, pn_linkedlist *list, void *entity) {
  if (list == nullptr || entity == nullptr) return false;
  if (EntityRef_acquire(&static_cast<EntityHeader *>(entity)->ref) == nullptr) return false;
  bool added;
  {
    korvo::MutexGuard guard(mutex);
    added = list->add_last(list, entity) == 1;
  }
  // A failed insert gives the reference back, after the guard's block has ended so that the
  // release does not run under the list mutex.
  if (!added) EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return added;
}

bool list_remove(pthread_mutex_t *mutex, pn_linkedlist *list, void *entity) {
  if (list == nullptr || entity == nullptr) return false;
  bool removed;
  {
    korvo::MutexGuard guard(mutex);
    removed = list->remove(list, entity) == 1;
  }
  // Only a successful removal drops the list's reference: after one add, a second remove finds
  // nothing, returns false and leaves the references of other holders alone.
  if (removed) EntityRef_release(&static_cast<EntityHeader *>(entity)->ref);
  return removed;
}

}  // namespace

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
