// The subscriber's life: creation, its reader table, listener resolution,
// enabling, deletion and the DATA_ON_READERS status.
#include "dcps_text.h"
#include "entity_live.h"
#include "subscriber.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "datareader.h"
#include "datareader_internal.h"
#include "dcps_log.h"
#include "participant.h"

using korvo::dcps::MutexGuard;

namespace {

// Builds a subscriber, ties it to its participant and takes it down again, with the exported
// dds_Subscriber calls on top. Creation makes the status condition and the reader table before it
// sets listener and QoS, and only then joins the participant and the entity registry. The table
// holds one reference per reader, keyed by entity id under readers_lock, and deletion empties it
// reader by reader. The memory itself goes when the last reference to the subscriber is released,
// through Subscriber_free. Setting a listener resolves the effective DATA_ON_READERS callback
// again and passes the change on to the readers.
void *reader_key(dds_DataReader *reader) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(reader->entity_id));
}

// The generic entity operations reach subscribers through these.
dds_ReturnCode_t entity_enable(void *entity) {
  return dds_Subscriber_enable(static_cast<dds_Subscriber *>(entity));
}
dds_StatusCondition *entity_statuscondition(void *entity) {
  return static_cast<dds_Subscriber *>(entity)->status_condition;
}
dds_StatusMask entity_status_changes(void *entity) {
  return dds_Subscriber_get_status_changes(static_cast<dds_Subscriber *>(entity));
}
// The initializers are positional: enable, status condition, status changes must stay in the order
// of the fields of EntityClassOps.
constexpr EntityClassOps SUBSCRIBER_OPS = {entity_enable, entity_statuscondition, entity_status_changes};

// Creations racing for the first subscriber register the class once, and the losers wait until it
// is done. It is therefore in place before any subscriber made here exists.
void register_class_once() {
  static std::once_flag once;
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_SUBSCRIBER, &SUBSCRIBER_OPS); });
}

// The first reader of the table with a reference, or null when empty.
dds_DataReader *first_reader(dds_Subscriber *subscriber) {
  MutexGuard guard(&subscriber->readers_lock);
  auto *reader = static_cast<dds_DataReader *>(pn_entry_set_get_first(subscriber->readers->value_view));
  // The reference is taken while the lock still keeps the entry in the table. After the lock is
  // gone, another thread may remove the reader and drop the table's reference. The caller has to
  // release what it gets.
  return static_cast<dds_DataReader *>(korvo::dcps::acquire_entity(reader));
}

void log_guid_prefix_failure(dds_Subscriber *subscriber) {
  const uint8_t *p = subscriber->participant->rtps.guid_prefix;
  DOMAIN_LOG(GLOG_LEVEL_WARN,
             "Subscriber Cannot add Subscriber(entityId=%08x) to DomainParticipant(guidPrefix=%02x%02x%02x%02x "
             "%02x%02x%02x%02x %02x%02x%02x%02x)",
             subscriber->entity_id, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
}

}  // namespace

// ---- Status condition -----------------------------------------------------------

dds_ReturnCode_t Subscriber_StatusCondition_set_enabled_statuses(dds_StatusCondition *cond, dds_StatusMask mask) {
  if (cond == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Null pointer: cond");
    return dds_RETCODE_ERROR;
  }
  // Foreign bits are logged and dropped, not refused: a mask of STATUS_DATA_ON_READERS plus
  // another status stores STATUS_DATA_ON_READERS alone and still returns OK.
  if ((mask & ~STATUS_DATA_ON_READERS) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Subscriber The mask contained some statuses that are not allowed: %x", mask);
  }
  std::atomic_ref<uint32_t>(cond->enabled_statuses).store(mask & STATUS_DATA_ON_READERS);
  return dds_RETCODE_OK;
}

// Runs under the condition's mutex while the subscriber exists.
bool Subscriber_StatusCondition_get_trigger_value(void *cond) {
  if (cond == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Null pointer: cond");
    return true;
  }
  auto *condition = static_cast<dds_StatusCondition *>(cond);
  auto *subscriber = static_cast<dds_Subscriber *>(condition->entity);
  const bool triggers =
      StatusCondition_triggers(condition, std::atomic_ref<uint32_t>(subscriber->status_changes).load());
  // Keeps the computed answer in the condition as well, so the stored trigger value and the
  // returned one agree.
  std::atomic_ref<uint8_t>(condition->head.trigger_value).store(triggers ? 1 : 0);
  return triggers;
}

// Sets the bit and nothing more: raising twice equals raising once, and the condition's trigger
// value is not recomputed here. The atomic update leaves other bits alone when threads raise and
// clear at the same time.
void Subscriber_raise_data_on_readers(dds_Subscriber *subscriber) {
  std::atomic_ref<uint32_t>(subscriber->status_changes).fetch_or(STATUS_DATA_ON_READERS);
}

void Subscriber_clear_data_on_readers(dds_Subscriber *subscriber) {
  std::atomic_ref<uint32_t>(subscriber->status_changes).fetch_and(~STATUS_DATA_ON_READERS);
}

// ---- Creation and deletion ------------------------------------------------------

dds_Subscriber *Subscriber_create(dds_DomainParticipant *participant, const dds_SubscriberQos *qos,
                                  const dds_SubscriberListener *listener, dds_StatusMask mask) {
  register_class_once();
  // The zeroed memory matters: the subscriber starts disabled with no status raised, and the
  // teardown sees null for each part that was not made.
  auto *subscriber = static_cast<dds_Subscriber *>(std::calloc(1, sizeof(dds_Subscriber)));
  if (subscriber == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Subscriber out of memory");
    return nullptr;
  }
  subscriber->head.class_id = ENTITY_CLASS_SUBSCRIBER;
  pthread_mutex_init(&subscriber->qos_mutex, nullptr);
  pthread_mutex_init(&subscriber->set_qos_mutex, nullptr);
  // The allocator may hand out the address of an entity freed earlier. Its old registry record has
  // to go first, since the setters called below begin with a check for deleted entities.
  EntityRegistry_forget(subscriber);
  // From here on the object is freed by releasing references, not by calling free. The creator's
  // reference is the one that Subscriber_delete or the fail path gives up.
  EntityRef_init(&subscriber->head.ref, subscriber, Subscriber_free);
  // Keeps the participant alive as long as the subscriber, whose GUID and teardown read it. A
  // failed acquire is checked further down, once the last mutex is made.
  subscriber->participant = static_cast<dds_DomainParticipant *>(korvo::dcps::acquire_entity(participant));
  subscriber->entity_id = DomainParticipant_alloc_entityId(participant, SUBSCRIBER_ENTITY_KIND);
  subscriber->head.get_guid = Subscriber_get_guid;
  // Recursive because dds_Subscriber_enable holds it while it walks the readers. It is made before
  // the first use of fail, as Subscriber_free destroys all three mutexes without asking whether
  // they exist.
  korvo::dcps::init_recursive_mutex(&subscriber->readers_lock);

  // Whatever fails from here on goes through the regular teardown, which
  // tolerates every part that was not made yet.
  auto fail = [subscriber]() -> dds_Subscriber * {
    DomainParticipant_remove_subscriber(dcps_of(subscriber->participant), subscriber);
    EntityRef_release(&subscriber->head.ref);
    return nullptr;
  };
  if (subscriber->participant == nullptr) return fail();

  subscriber->status_condition = StatusCondition_create(subscriber);
  if (subscriber->status_condition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Subscriber out of memory");
    return fail();
  }
  StatusCondition_install(subscriber->status_condition, Subscriber_StatusCondition_get_trigger_value,
                          STATUS_DATA_ON_READERS, STATUS_DATA_ON_READERS);
  // Replaces the condition's setter with the subscriber's own, which lets no status but
  // DATA_ON_READERS through.
  subscriber->status_condition->set_enabled_statuses = Subscriber_StatusCondition_set_enabled_statuses;

  // The map takes 32-bit integer keys, so reader_key carries the entity id itself in the
  // pointer-sized argument and points at nothing.
  subscriber->readers = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, 16);
  if (subscriber->readers == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Subscriber out of memory");
    return fail();
  }

  // Needs the reader table, because setting a listener ends in a walk over the readers. The walk
  // finds none yet.
  dds_ReturnCode_t rc = dds_Subscriber_set_listener(subscriber, listener, mask);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
    return fail();
  }
  rc = dds_Subscriber_set_qos(subscriber, qos);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(rc));
    return fail();
  }
  // Joining the participant comes after listener and QoS are set, so that whoever finds the
  // subscriber there finds it configured.
  if (!DomainParticipant_add_subscriber(participant, subscriber)) {
    log_guid_prefix_failure(subscriber);
    return fail();
  }
  if (!EntityRegistry_add(subscriber, ENTITY_CLASS_SUBSCRIBER)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Subscriber out of memory");
    // By now the subscriber is in the participant's table and its listener is set, so the full
    // deletion runs, which closes the listeners too.
    Subscriber_delete(subscriber);
    return nullptr;
  }
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Subscriber Subscriber(entityId=%08x) is created", subscriber->entity_id);
  return subscriber;
}

bool Subscriber_delete(dds_Subscriber *subscriber) {
  // A listener call running now still finds its subscriber live until it ends.
  Entity_close_listeners(&subscriber->head);
  (void)EntityRegistry_remove(subscriber);
  // Each reader leaves the table itself; the table lock is never held while
  // a reader is being deleted.
  while (dds_DataReader *reader = first_reader(subscriber)) {
    DataReader_delete(reader);
    // Returns the reference from first_reader, which kept the reader valid while it was being
    // deleted.
    korvo::dcps::release_entity(reader);
  }
  const bool removed = DomainParticipant_remove_subscriber(dcps_of(subscriber->participant), subscriber);
  // Gives up the creator's reference. If someone else still holds one, the memory and the
  // participant reference live on until that is released.
  EntityRef_release(&subscriber->head.ref);
  return removed;
}

void Subscriber_free(void *object) {
  auto *subscriber = static_cast<dds_Subscriber *>(object);
  pn_hashmap_destroy(subscriber->readers);
  StatusCondition_delete(subscriber->status_condition);
  dds_SubscriberQos_finalize(&subscriber->qos);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Subscriber Subscriber(entityId=%08x) is deleted", subscriber->entity_id);
  pthread_mutex_destroy(&subscriber->readers_lock);
  pthread_mutex_destroy(&subscriber->qos_mutex);
  pthread_mutex_destroy(&subscriber->set_qos_mutex);
  // Comes after everything that may still need the participant, and before the free, since the
  // pointer is stored in the subscriber.
  korvo::dcps::release_entity(subscriber->participant);
  std::free(subscriber);
}

// ---- Reader table ---------------------------------------------------------------

bool Subscriber_add_datareader(dds_Subscriber *subscriber, dds_DataReader *reader) {
  // The table's own reference is taken before the entry exists, so no lookup can meet an entry
  // without one.
  if (korvo::dcps::acquire_entity(reader) == nullptr) return false;
  bool added;
  {
    MutexGuard guard(&subscriber->readers_lock);
    added = subscriber->readers->put(subscriber->readers, reader_key(reader), reader) == 1;
  }
  // Undoes the acquire when the map did not take the entry. It happens outside readers_lock,
  // because the last release can run the reader's whole teardown.
  if (!added) korvo::dcps::release_entity(reader);
  return added;
}

bool Subscriber_remove_datareader(dds_Subscriber *subscriber, dds_DataReader *reader) {
  void *removed;
  {
    MutexGuard guard(&subscriber->readers_lock);
    // Only this reader's own entry: another reader may hold the id by now
    // only if this one was never added, and then it must stay.
    if (subscriber->readers->get(subscriber->readers, reader_key(reader)) != reader) return false;
    removed = subscriber->readers->remove(subscriber->readers, reader_key(reader));
  }
  // Drops the table's reference after the lock is released, for the same reason as in
  // Subscriber_add_datareader.
  korvo::dcps::release_entity(removed);
  return removed != nullptr;
}

// ---- Listener -------------------------------------------------------------------

void Subscriber_update_available_listener(dds_Subscriber *subscriber) {
  dds_DomainParticipant *participant = dcps_of(subscriber->participant);
  dds_Subscriber *builtin = korvo::dcps::participant_builtin_subscriber(participant);
  // The last argument is true for the participant's builtin subscriber, and also while the
  // participant has none.
  subscriber->data_on_readers = SubscriberListener_resolve_data_on_readers(
      &subscriber->listener, subscriber->listener_mask, korvo::dcps::participant_listener(participant),
      korvo::dcps::participant_listener_mask(participant), builtin == nullptr || builtin == subscriber);
  // Returning true keeps the walk going. The readers follow after the subscriber's own callback is
  // stored.
  Subscriber_walk_readers(subscriber, [](dds_DataReader *reader) {
    DataReader_update_available_listener(reader);
    return true;
  });
}

// The GUID is the participant's prefix followed by the subscriber's entity id. Reading the prefix
// is valid at any time in the subscriber's life because of the reference it holds on the
// participant.
dds_ReturnCode_t Subscriber_get_guid(void *object, dds_GUID_t *guid) {
  auto *subscriber = static_cast<dds_Subscriber *>(object);
  std::memcpy(guid->prefix, subscriber->participant->rtps.guid_prefix, sizeof(guid->prefix));
  guid->entity_id = subscriber->entity_id;
  return dds_RETCODE_OK;
}

// ---- Exported calls -------------------------------------------------------------

namespace {

// Answers true for a null argument, so callers return on it. Where two checks are joined with ||,
// only the first null is logged.
bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Null pointer: %s", name);
  return true;
}

}  // namespace

extern "C" {

dds_ReturnCode_t dds_Subscriber_set_listener(dds_Subscriber *self, const dds_SubscriberListener *listener,
                                             dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if ((mask & ~SUBSCRIBER_LISTENER_MASK) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Subscriber The mask contained some statuses that are not allowed: %x", mask);
  }
  // The listener struct is copied, so the caller may drop its own afterwards. Null clears the
  // callbacks.
  if (listener != nullptr) {
    self->listener = *listener;
  } else {
    self->listener = dds_SubscriberListener{};
  }
  self->listener_mask = mask & SUBSCRIBER_LISTENER_MASK;
  // Without this the resolved callback and the readers would go on using the listener that was
  // just replaced.
  Subscriber_update_available_listener(self);
  return dds_RETCODE_OK;
}

dds_SubscriberListener dds_Subscriber_get_listener(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return {};
  return self == nullptr ? dds_SubscriberListener{} : self->listener;
}

// A null subscriber answers null rather than being followed.
void *dds_Subscriber_get_listener_context(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return nullptr;
  return self != nullptr ? self->listener_context : nullptr;
}

// Hands back the previous context, which the caller needs if it has to free it. Nothing is freed
// here.
void *dds_Subscriber_set_listener_context(dds_Subscriber *self, void *context) {
  if (korvo::dcps::deleted(self, "Subscriber")) return nullptr;
  if (self == nullptr) return nullptr;
  void *old = self->listener_context;
  self->listener_context = context;
  return old;
}

dds_ReturnCode_t dds_Subscriber_enable(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  // DDS does not let an entity be enabled before its factory, which is the participant here. The
  // subscriber stays disabled and the call can be repeated later.
  if (!DomainParticipant_is_enabled(self->participant)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Subscriber Participant is not enabled");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // Held over the flag and the walk together. Subscriber_add_datareader takes the same lock, so a
  // reader is either in the table in time to be enabled by the walk, or enters it when the flag is
  // already 1.
  MutexGuard guard(&self->readers_lock);
  // The exchange lets one caller do the work: it sees 0 and goes on, while a later caller sees 1,
  // leaves the readers alone and still gets OK.
  if (std::atomic_ref<uint8_t>(self->enabled).exchange(1) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Subscriber Already enabled");
    return dds_RETCODE_OK;
  }
  Subscriber_walk_readers(self, [](dds_DataReader *reader) {
    dds_DataReader_enable(reader);
    return true;
  });
  return dds_RETCODE_OK;
}

dds_StatusCondition *dds_Subscriber_get_statuscondition(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return nullptr;
  if (null_arg(self, "self")) return nullptr;
  return self->status_condition;
}

dds_StatusMask dds_Subscriber_get_status_changes(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return 0;
  if (self == nullptr) return 0;
  // A status that is raised but not enabled in the condition is left out: with DATA_ON_READERS
  // raised and an enabled mask of 0 the answer is 0.
  return std::atomic_ref<uint32_t>(self->status_changes).load() &
         dds_StatusCondition_get_enabled_statuses(self->status_condition);
}

dds_InstanceHandle_t dds_Subscriber_get_instance_handle(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_HANDLE_NIL;
  if (null_arg(self, "self")) return 0;
  // The handle is the object's address, so it identifies the subscriber only while it exists. An
  // address reused after deletion gives the same handle again.
  return static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(self));
}

dds_DomainParticipant *dds_Subscriber_get_participant(dds_Subscriber *self) {
  if (korvo::dcps::deleted(self, "Subscriber")) return nullptr;
  if (null_arg(self, "self")) return nullptr;
  return dcps_of(self->participant);
}

dds_ReturnCode_t dds_Subscriber_get_name(dds_Subscriber *self, char *buffer) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || buffer == nullptr) return dds_RETCODE_ERROR;
  // The bound is the fixed name size, not the size of the caller's buffer, so the buffer must have
  // room for SUBSCRIBER_NAME_SIZE bytes.
  korvo::dcps::copy_text(buffer, SUBSCRIBER_NAME_SIZE, self->name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Subscriber_set_name(dds_Subscriber *self, const char *name) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(self->name, SUBSCRIBER_NAME_SIZE, name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Subscriber_delete_datareader(dds_Subscriber *self, dds_DataReader *a_datareader) {
  if (null_arg(self, "self") || null_arg(a_datareader, "a_datareader")) return dds_RETCODE_ERROR;
  // Both handles are checked before a_datareader->subscriber is read, since that field may not be
  // touched in a deleted reader.
  if (!korvo::dcps::live(self, ENTITY_CLASS_SUBSCRIBER, "Subscriber", "self") ||
      !korvo::dcps::live(a_datareader, ENTITY_CLASS_DATAREADER, "Subscriber", "a_datareader"))
    return dds_RETCODE_ALREADY_DELETED;
  if (a_datareader->subscriber != self) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Illegal association: a_datareader->subscriber != self");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // The lent samples point into the reader's cache and type: they go back
  // first. A listener call running meanwhile may hold some for a moment: it
  // ends before they are counted.
  Entity_close_listeners(&a_datareader->head);
  if (const size_t lent = DataReader_loans_outstanding(a_datareader); lent != 0) {
    // The refused reader lives on, so its listeners have to be opened again or it would stay
    // silent from now on.
    Entity_reopen_listeners(&a_datareader->head);
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Subscriber Cannot delete DataReader(entityId=%08x): %zu lent samples not returned",
               a_datareader->entity_id, lent);
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  return DataReader_delete(a_datareader) ? dds_RETCODE_OK : dds_RETCODE_ALREADY_DELETED;
}

dds_DataReader *dds_Subscriber_lookup_datareader(dds_Subscriber *self, const char *topic_name) {
  if (korvo::dcps::deleted(self, "Subscriber")) return nullptr;
  if (null_arg(self, "self") || null_arg(topic_name, "topic_name")) return nullptr;
  dds_DataReader *found = nullptr;
  Subscriber_walk_readers(self, [&found, topic_name](dds_DataReader *reader) {
    // Compares at most 256 characters, so longer names that agree in those count as equal. The
    // first hit ends the walk, and the reader is returned without an added reference.
    if (std::strncmp(korvo::dcps::topic_name(reader->topic), topic_name, 256) == 0) found = reader;
    return found == nullptr;
  });
  return found;
}

dds_ReturnCode_t dds_Subscriber_delete_contained_entities(dds_Subscriber *self) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (!korvo::dcps::live(self, ENTITY_CLASS_SUBSCRIBER, "Subscriber", "self")) return dds_RETCODE_ALREADY_DELETED;
  // Asks for the first reader anew each round, as each deletion changes the table. The subscriber
  // itself stays in place and its listeners stay open.
  while (dds_DataReader *reader = first_reader(self)) {
    DataReader_delete(reader);
    korvo::dcps::release_entity(reader);
  }
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_Subscriber_get_datareaders(dds_Subscriber *, dds_DataReaderSeq *, dds_SampleStateMask,
                                                dds_ViewStateMask, dds_InstanceStateMask) {
  return dds_RETCODE_ERROR;
}

dds_ReturnCode_t dds_Subscriber_begin_access(dds_Subscriber *) {
  return dds_RETCODE_ERROR;
}

dds_ReturnCode_t dds_Subscriber_end_access(dds_Subscriber *) {
  return dds_RETCODE_ERROR;
}

dds_ReturnCode_t dds_Subscriber_get_contained_entities(dds_Subscriber *self,
                                                       dds_InstanceHandleSeq *contained_entities) {
  if (korvo::dcps::deleted(self, "Subscriber")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || contained_entities == nullptr) return dds_RETCODE_ERROR;
  const bool all = Subscriber_walk_readers(self, [contained_entities](dds_DataReader *reader) {
    auto handle = static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(reader));
    // A failed add stops the walk and turns the result into an error. Handles added before that
    // remain in the caller's sequence, which is not emptied at the start either.
    return dds_InstanceHandleSeq_add(contained_entities, handle) != 0;
  });
  return all ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

dds_DataReader *dds_Subscriber_get_contained_datareader_by_name(dds_Subscriber *self, const char *name) {
  if (korvo::dcps::deleted(self, "Subscriber")) return nullptr;
  if (self == nullptr || name == nullptr) return nullptr;
  dds_DataReader *found = nullptr;
  Subscriber_walk_readers(self, [&found, name](dds_DataReader *reader) {
    // Names need not be unique here: with two readers of the same name, the one the walk meets
    // first is returned.
    if (std::strncmp(reader->name, name, DATAREADER_NAME_SIZE) == 0) found = reader;
    return found == nullptr;
  });
  return found;
}

bool dds_Subscriber_foreach_datareaders(dds_Subscriber *self, bool (*callback)(dds_DataReader *reader)) {
  if (self == nullptr || callback == nullptr) return false;
  return korvo::guard(false, [&] { return Subscriber_call_readers(self, callback); });
}

}  // extern "C"
