// The data reader's life: creation from the subscriber's descriptor,
// listener resolution, enabling, deletion and freeing, and the
// matched-writer list.
#include "dcps_text.h"
#include "datareader.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <korvodds/xcdr.h>

#include "datareader_internal.h"
#include "persistence_bridge.h"
#include "discovery.h"
#include "entity_registry.h"
#include "lent_samples.h"
#include "local_match.h"
#include "monitor.h"
#include "sedp.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "lz4_payload.h"
#include "participant.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"
#include "entity_live.h"

using korvo::dcps::MutexGuard;

namespace {

// Readers whose kind byte has bit 0x40 set are vendor-specific (monitoring)
// and never announced.
constexpr uint32_t VENDOR_KIND_BIT = 0x40;

// True means the caller must stop and return its own error value; the log line is already written
// by then, so callers add none.
bool null_self(const void *self) {
  if (self != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: self");
  return true;
}

// The class table passes entities as untyped pointers. The cast is right only for a pointer that
// was a dds_DataReader when it became void, which registration under ENTITY_CLASS_DATAREADER has
// to guarantee.
dds_ReturnCode_t entity_enable(void *entity) {
  return dds_DataReader_enable(static_cast<dds_DataReader *>(entity));
}
dds_StatusCondition *entity_statuscondition(void *entity) {
  return static_cast<dds_DataReader *>(entity)->status_condition;
}
dds_StatusMask entity_status_changes(void *entity) {
  return dds_DataReader_get_status_changes(static_cast<dds_DataReader *>(entity));
}
// The table has static storage, so the address given to Entity_register_class stays valid for the
// life of the process.
constexpr EntityClassOps DATAREADER_OPS = {entity_enable, entity_statuscondition, entity_status_changes};

// Runs at the start of each creation, but registers once. Threads creating their first readers
// together wait in call_once until the registration is done, so none goes on with an unregistered
// class.
void register_class_once() {
  static std::once_flag once;
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_DATAREADER, &DATAREADER_OPS); });
}

// Steps back from the embedded `io` member to the start of its RtpsReader, then casts down to the
// DCPS reader. It works only for an `io` that sits inside a reader record; a separate RTPSReaderIO
// would give a wild pointer.
dds_DataReader *reader_of_io(RTPSReaderIO *io) {
  return static_cast<dds_DataReader *>(
      reinterpret_cast<RtpsReader *>(reinterpret_cast<char *>(io) - offsetof(RtpsReader, io)));
}

// The secured delivery path asks for the crypto handle of a matched writer.
uint64_t writer_crypto_handle(RTPSReaderIO *io, const rtps_GuidPrefix remote, rtps_EntityId writer) {
  // The lookup hands back a reference of its own, so the handle is copied out before that
  // reference is released; the proxy may be gone afterwards. A writer that is not matched gives 0.
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy(reader_of_io(io), remote, writer);
  if (proxy == nullptr) return 0;
  const uint64_t handle = proxy->crypto_handle;
  EntityRef_release(&proxy->ref);
  return handle;
}

void init_statuses(DataReaderStatuses *statuses) {
  *statuses = DataReaderStatuses{};
  // Each slot carries its own index as policy id, so a count can be raised by indexing with the
  // id, without a search. Slot 2, for example, starts as {2, 0}.
  for (int32_t i = 0; i < MATCH_QOS_POLICY_COUNT; ++i) {
    statuses->requested_incompatible_qos.policies[i] = {i, 0};
  }
}

// The descriptor's QoS without its sequences: set_qos then copies it deeply,
// and its immutability checks pass because old and new are equal.
void shallow_qos(dds_DataReaderQos *destination, const dds_DataReaderQos *source) {
  *destination = *source;
  // The assignment above copied the descriptor's pointers too. They are cleared because
  // DataReader_free finalizes the reader's QoS, and the reader must not hold arrays that belong to
  // the caller, even when set_qos fails halfway.
  destination->data_representation.value = nullptr;
  destination->property.value = nullptr;
  destination->property.binary_value = nullptr;
  destination->data_tags.tags = nullptr;
}

// The names of the three kinds the creation line reports.
const char *kind_text(dds_QosPolicyId_t policy, uint32_t kind, char *buffer, size_t size) {
  // Reliability has no name for kind 0, so its slot is null and falls through to the INVALID text,
  // as an out-of-range kind does. Kind 0 gives "INVALID RELIABILITY(0x0)", kind 2 gives
  // "RELIABLE".
  static constexpr const char *kReliability[] = {nullptr, "BEST_EFFORT", "RELIABLE"};
  static constexpr const char *kHistory[] = {"KEEP_LAST", "KEEP_ALL"};
  static constexpr const char *kDurability[] = {"VOLATILE", "TRANSIENT_LOCAL", "TRANSIENT", "PERSISTENT"};
  const char *name = nullptr;
  const char *family = "";
  if (policy == dds_RELIABILITY_QOS_POLICY_ID) {
    family = "RELIABILITY";
    // The kind is unsigned, so the one upper bound keeps the index inside the table.
    if (kind < 3) name = kReliability[kind];
  } else if (policy == dds_HISTORY_QOS_POLICY_ID) {
    family = "HISTORY";
    if (kind < 2) name = kHistory[kind];
  } else {
    family = "DURABILITY";
    if (kind < 4) name = kDurability[kind];
  }
  // The result is either a string literal or the caller's buffer, so it must not be freed, and it
  // lives only as long as that buffer. The longest invalid text, "INVALID
  // RELIABILITY(0xffffffff)", takes 32 bytes with its terminator.
  if (name != nullptr) return name;
  std::snprintf(buffer, size, "INVALID %s(0x%x)", family, kind);
  return buffer;
}

// Application readers are announced through SEDP; built-in and vendor ones
// are not. Discovery decides for statically described ones.
bool is_announced(const dds_DataReader *reader) {
  // The test looks at one bit of the id: 0x47 has bit 0x40 set and is kept back, 0x07 does not and
  // passes if it is not built-in either.
  return !Entity_is_builtin(reader->entity_id) && (reader->entity_id & VENDOR_KIND_BIT) == 0;
}

// The processing function of a built-in reader: discovery's for the readers
// it serves (none for SPDP and the stateless message without discovery),
// the receive path's for the rest.
DataReader_process_fn builtin_process(uint32_t entity_id) {
  // For the two ids named below the answer is returned even when it is null, so such a reader can
  // end up without a processing function. Other ids fall back to DataReader_process.
  DataReader_process_fn discovery = Discovery_reader_process(entity_id);
  if (entity_id == DATAREADER_ID_SPDP || entity_id == DATAREADER_ID_STATELESS_MESSAGE) return discovery;
  return discovery != nullptr ? discovery : DataReader_process;
}

}  // namespace

// ---- Creation -------------------------------------------------------------------

dds_DataReader *DataReader_create_w_desc(const DataReaderCreateDesc *desc) {
  register_class_once();
  // The zeroed memory matters: deletion and freeing tell by null pointers which parts of a
  // half-built reader exist. A new field must therefore treat zero as "not made yet".
  auto *reader = static_cast<dds_DataReader *>(std::calloc(1, sizeof(dds_DataReader)));
  if (reader == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: Cannot create DataReader");
    return nullptr;
  }
  dds_Subscriber *subscriber = desc->subscriber;
  dds_DomainParticipant *participant = dcps_of(subscriber->participant);
  reader->head.class_id = ENTITY_CLASS_DATAREADER;
  EntityRegistry_forget(reader);
  // From here the record is reference counted. DataReader_delete drops this first reference, and
  // DataReader_free runs when the last one goes, so the record must not be freed directly on a
  // failure path.
  EntityRef_init(&reader->head.ref, reader, DataReader_free);
  reader->weak = WeakRef_create(&reader->head.ref);

  // The handlers of received records belong to the receive path and, for the
  // built-in readers with handlers of their own, to discovery.
  if (desc->entity_id != 0) {
    // A given id belongs to a built-in reader or to a statically described one. Both take this
    // branch, and the latter get the receive path's function when discovery has none for their id.
    reader->entity_id = desc->entity_id;
    reader->process = builtin_process(desc->entity_id);
    // The key-exchange reader hands what it received to the security plug-in.
    reader->on_data = Discovery_reader_on_data(desc->entity_id);
  } else {
    reader->process = DataReader_process;
    // A topic without type support counts as keyless. The choice has to be made before the id is
    // allocated, because the kind is an input to the allocation.
    dds_TypeSupport *type = korvo::dcps::topic_type_support(desc->topic);
    const bool keyed = type != nullptr && type->keyed != 0;
    reader->entity_id =
        DomainParticipant_alloc_entityId(participant, keyed ? DATAREADER_KIND_KEYED : DATAREADER_KIND_KEYLESS);
  }
  reader->head.get_guid = DataReader_get_guid;
  reader->upcalls = DataReader_upcalls();
  reader->static_bound = desc->static_entry != nullptr ? 1 : 0;
  // Refused is the starting value for every reader and stays so where no plug-in is asked. It
  // therefore means a real refusal only together with a security handle, which is why
  // DataReader_delete tests both.
  reader->security_admission = DATAREADER_ADMISSION_REFUSED;
  // The reader keeps its participant, subscriber and topic alive until DataReader_free releases
  // them. A failed acquire is not handled at once but checked below, when the locks exist and the
  // common failure path can be used.
  reader->participant = static_cast<dds_DomainParticipant *>(korvo::dcps::acquire_entity(participant));
  reader->subscriber = static_cast<dds_Subscriber *>(korvo::dcps::acquire_entity(subscriber));
  reader->topic = static_cast<dds_TopicDescription *>(korvo::dcps::acquire_entity(desc->topic));
  // The locks are made before the first possible failure, because DataReader_free destroys them
  // without asking whether they were initialised.
  DataReader_init_locks(reader);
  pthread_mutex_init(&reader->status_mutex, nullptr);
  reader->io.participant = &participant->rtps;
  reader->io.entity_id = reader->entity_id;
  reader->io.writer_crypto_handle = writer_crypto_handle;

  // Every later failure goes through the ordinary deletion, which undoes whatever has been built
  // so far. The reader is no longer usable after the call, so each use returns at once.
  auto fail = [reader]() -> dds_DataReader * {
    DataReader_delete(reader);
    return nullptr;
  };
  if (reader->weak == nullptr || reader->participant == nullptr || reader->subscriber == nullptr ||
      reader->topic == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory");
    return fail();
  }

  reader->status_condition = StatusCondition_create(reader);
  if (reader->status_condition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory: Cannot create StatusCondition for DataReader");
    return fail();
  }
  StatusCondition_install(reader->status_condition, DataReader_StatusCondition_get_trigger_value,
                          DATAREADER_STATUS_MASK, DATAREADER_STATUS_MASK);
  reader->status_condition->set_enabled_statuses = DataReader_StatusCondition_set_enabled_statuses;

  init_statuses(&reader->statuses);
  // The three allocations are checked together; whichever of them succeeded is released through
  // the failure path.
  reader->loans = DataReaderLoans_create();
  reader->proxies = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  reader->readconditions = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  if (reader->loans == nullptr || reader->proxies == nullptr || reader->readconditions == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory");
    return fail();
  }

  shallow_qos(&reader->qos, desc->qos);
  // This runs while `created` is still 0, so setting the first QoS does not count as a change that
  // has to be announced again.
  dds_ReturnCode_t rc = dds_DataReader_set_qos(reader, desc->qos);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(rc));
    return fail();
  }

  rhc_storage storage{};
  // A negative result is a failure, 0 means the reader keeps no storage, and a positive one means
  // `storage` was filled in. Only the last case passes it on to the cache.
  const int stored = korvo::dcps::DataReader_open_storage(reader, &reader->qos, &storage);
  if (stored < 0) return fail();
  const rhc_hooks hooks = korvo::dcps::DataReader_cache_hooks(reader);
  if (!rhc_init(&reader->cache, reader, reader->entity_id, &reader->qos, stored > 0 ? &storage : nullptr, &hooks,
                rtps_time())) {
    // Until rhc_init succeeds the opened storage still belongs to this function. The deletion that
    // follows does not know of it, so it has to be destroyed here.
    if (stored > 0) storage.destroy(storage.self);
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory");
    return fail();
  }
  // With a security handle the plug-in's admission decides here, before the
  // reader enters any table or is announced; its answer also chooses the
  // subscriptions writer that announces it. A handle without its plug-in can
  // admit nothing.
  if (participant->rtps.security_handle != nullptr && !Entity_is_builtin(reader->entity_id)) {
    SECURITY_PLUGIN_API *api = security_plugin();
    const char *topic = korvo::dcps::topic_name(reader->topic);
    reader->security_admission =
        api != nullptr
            ? uint32_t(api->is_datareader_creatable(participant->rtps.security_handle, participant, reader, topic))
            : DATAREADER_ADMISSION_REFUSED;
    // Only the refusal ends the creation. Any other answer is kept in the reader, and
    // DataReader_announce later compares it with the secure admission.
    if (reader->security_admission == DATAREADER_ADMISSION_REFUSED) {
      // Judged as a writer is (see there): the line names what was judged.
      const std::string judged = Group_read_qos(subscriber, [reader](const dds_SubscriberQos &group) {
        // The text is built inside the callback and returned as a string of its own, so nothing of
        // the subscriber's QoS is used after the callback ends.
        return korvo::dcps::permission_text(group.partition.name, reader->qos.data_tags.tags);
      });
      DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataReader Failed to permitted to create DataReader[%s] by security plugin: %s",
                 topic, judged.c_str());
      return fail();
    }
  }

  // The listener is set before the reader enters a table, so whoever finds it there sees callbacks
  // that are already resolved. The call reads the subscriber's and participant's listeners, so
  // both references must have been checked before.
  rc = dds_DataReader_set_listener(reader, desc->listener, desc->mask);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
    return fail();
  }
  if (!Subscriber_add_datareader(subscriber, reader)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Cannot add DataReader to Subscriber");
    return fail();
  }
  if (!DomainParticipant_add_datareader(participant, reader)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Cannot add DataReader to DomainParticipant");
    Subscriber_remove_datareader(subscriber, reader);
    return fail();
  }

  // The writers discovery already knows, through the same match callbacks
  // (and security checks) as a writer discovered later.
  if (!Entity_is_builtin(reader->entity_id)) Discovery_match_local_reader(reader);

  // Each kind needs its own buffer, because all three results are arguments of one log call and
  // three invalid kinds would otherwise overwrite each other.
  char reliability[48], history[48], durability[48];
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader [%05x:%s]: created with (%s,%s,%s) qos policies", reader->entity_id,
             korvo::dcps::topic_name(reader->topic),
             kind_text(dds_RELIABILITY_QOS_POLICY_ID, reader->qos.reliability.kind, reliability, sizeof reliability),
             kind_text(dds_HISTORY_QOS_POLICY_ID, reader->qos.history.kind, history, sizeof history),
             kind_text(dds_DURABILITY_QOS_POLICY_ID, reader->qos.durability.kind, durability, sizeof durability));

  // The reader is already in both tables and may have matched writers. A failure here still
  // unwinds fully, since DataReader_delete unlinks it from both and deletes its proxies.
  if (!EntityRegistry_add(reader, ENTITY_CLASS_DATAREADER)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataReader out of memory");
    return fail();
  }
  // Set only when nothing can fail any more and before the first announcement, because QoS changes
  // announce the reader again from this point on.
  std::atomic_ref<uint8_t>(reader->created).store(1);
  if (desc->announce != 0) DataReader_announce(reader, false);
  return reader;
}

void DataReader_announce(dds_DataReader *reader, bool qos_changed) {
  if (!is_announced(reader)) return;
  // Anything but the secure admission takes the plain writer. That includes the refused starting
  // value, which readers of a participant without security keep.
  const BuiltinEndpointSlot slot = reader->security_admission == DATAREADER_ADMISSION_SECURE
                                       ? BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER
                                       : BUILTIN_SLOT_SUBSCRIPTIONS_WRITER;
  // A missing writer is only reported; discovery is still told about the reader below.
  if (DomainParticipant_builtin_writer(reader->participant, slot) == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Cannot find BuiltinSubscriptionsWriter");
  }
  // Writing the announcement through that writer is discovery's.
  Sedp_reader_created(reader);
  (void)qos_changed;
}

void DataReader_describe(dds_DataReader *reader) {
  dds_monitor_DataReaderDescription_publish(reader);
}

// ---- Deletion -------------------------------------------------------------------

bool DataReader_delete(dds_DataReader *reader) {
  // The exchange lets exactly one caller through. If two threads delete the same reader, the first
  // reads 0 and does the work, while the second reads 1 and gets false. False can also come from
  // the first call, when the subscriber did not list the reader.
  if (std::atomic_ref<uint8_t>(reader->deleted).exchange(1) != 0) return false;
  // A listener call running now still finds its reader live until it ends.
  Entity_close_listeners(&reader->head);
  (void)EntityRegistry_remove(reader);
  std::atomic_ref<uint8_t>(reader->enabled).store(0);
  // The disposal of an application reader of an enabled participant that
  // the security plug-in admitted (a refused one was never announced).
  const bool refused = reader->participant != nullptr && reader->participant->rtps.security_handle != nullptr &&
                       reader->security_admission == DATAREADER_ADMISSION_REFUSED;
  // The handle is part of `refused` because of the starting value: without it, the disposal of
  // every reader in a participant without security would be held back.
  if (reader->participant != nullptr && !refused && DomainParticipant_is_enabled(reader->participant) &&
      is_announced(reader))
    Sedp_reader_deleted(reader);

  // A half-built reader may lack any part; each step checks what it needs.
  bool removed = false;
  if (reader->subscriber != nullptr) removed = Subscriber_remove_datareader(dcps_of(reader->subscriber), reader);
  if (reader->participant != nullptr) {
    // Only this reader's own entry (a reader that failed to enter the table
    // must not remove another one of the same id).
    RtpsReader *listed = DomainParticipant_get_datareader(reader->participant, reader->entity_id);
    // The lookup returned a reference to whichever reader has this id, so it is released below
    // whether or not it was this one.
    if (listed == reader) DomainParticipant_remove_datareader(reader->participant, reader->entity_id);
    korvo::dcps::release_entity(listed);
    korvo::dcps::DataReader_cancel_lease_events(reader);
  }

  if (reader->proxies != nullptr) {
    // Each deletion unlinks the proxy from the reader, whether or not its
    // writer's record still lists it: the walk always ends.
    for (DataWriterProxy *proxy = nullptr; DataReader_first_datawriter_proxy(reader, &proxy);) {
      // The walk fetches the first proxy anew each time instead of stepping to the next, because
      // the deletion changes the list. A round that yields no proxy just asks again.
      if (proxy == nullptr) continue;
      DataWriterProxy_delete(proxy);
      // The reference came from the fetch above. It keeps the proxy's memory valid while
      // DataWriterProxy_delete unlinks it, and may be the last one.
      EntityRef_release(&proxy->ref);
    }
  }
  // DataReader_free does this once more, since holders of other references can still work with the
  // record after this function has returned.
  DataReader_drop_deferred_acks(reader);
  // The cache is closed at deletion, not at freeing, so code that holds only a reference must not
  // count on its samples. If creation failed before rhc_init, the cache is still all zero here.
  rhc_fini(&reader->cache);
  WeakRef_release(reader->weak);
  reader->weak = nullptr;
  // This may run DataReader_free at once, so the reader must not be touched afterwards; the result
  // was saved in a local for that reason.
  EntityRef_release(&reader->head.ref);
  return removed;
}

// Runs in whichever thread drops the last reference, which need not be the one that called
// DataReader_delete. The reader may be half-built, so parts can be null.
void DataReader_free(void *object) {
  auto *reader = static_cast<dds_DataReader *>(object);
  // The name is read from the topic, so this line has to come before the topic's release near the
  // end.
  DOMAIN_LOG(GLOG_LEVEL_INFO, "DataReader [%05x:%s] deleted", reader->entity_id,
             reader->topic != nullptr ? korvo::dcps::topic_name(reader->topic) : "");
  // The conditions are deleted while their list still exists; destroying the list first would lose
  // the way to them.
  if (reader->readconditions != nullptr) DataReader_delete_readconditions(reader);
  pn_linkedlist_destroy(reader->readconditions);
  pn_linkedlist_destroy(reader->proxies);
  DataReader_drop_deferred_acks(reader);
  std::free(reader->deferred_acks);
  StatusCondition_delete(reader->status_condition);
  delete reader->lz4_scratch;
  DataReaderLoans_delete(reader->loans);
  if (reader->lent_samples != nullptr) reader->lent_samples->close();
  xcdr_plan_free(reader->plan);
  rtps_reader_io_release(&reader->io);
  // Releases the deep copies that set_qos made of the QoS sequences.
  dds_DataReaderQos_finalize(&reader->qos);
  pthread_mutex_destroy(&reader->status_mutex);
  DataReader_destroy_locks(reader);
  // The plug-in forgets the reader it was asked about (the participant, held
  // until below, keeps its security handle alive).
  if (!Entity_is_builtin(reader->entity_id) && reader->participant != nullptr &&
      reader->participant->rtps.security_handle != nullptr) {
    // This also reaches readers the plug-in refused, and those whose creation failed before it was
    // asked. The reader's address serves as the key, so the call must come before the memory is
    // freed and could be reused.
    if (SECURITY_PLUGIN_API *api = security_plugin(); api != nullptr)
      api->remove_datareader(reader->participant->rtps.security_handle, reader);
  }
  // The participant goes last of the three because the plug-in call above needed it, and the
  // record itself goes only after its own references. The plain free matches the calloc at
  // creation.
  korvo::dcps::release_entity(reader->topic);
  korvo::dcps::release_entity(reader->subscriber);
  korvo::dcps::release_entity(reader->participant);
  std::free(reader);
}

// ---- Listener -------------------------------------------------------------------

void DataReader_update_available_listener(dds_DataReader *reader) {
  dds_Subscriber *subscriber = dcps_of(reader->subscriber);
  dds_DomainParticipant *participant = dcps_of(reader->participant);
  // The callbacks are worked out in a local array and handed over in one call, so a half-resolved
  // set is never built in the live record. The result is a snapshot: a changed listener or mask on
  // the reader, subscriber or participant needs another call.
  Entity_status_callback resolved[7];
  DataReaderListener_resolve(resolved, &reader->listener, reader->listener_mask, &subscriber->listener,
                             subscriber->listener_mask, korvo::dcps::participant_listener(participant),
                             korvo::dcps::participant_listener_mask(participant), Entity_is_builtin(reader->entity_id));
  Entity_store_callbacks(reader->resolved, resolved, 7);
}

// ---- Matched-writer list --------------------------------------------------------

// ---- Exported entity calls ------------------------------------------------------

extern "C" {

dds_ReturnCode_t dds_DataReader_enable(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  // A reader cannot be enabled before its subscriber. The refusal changes nothing, so the caller
  // may enable the subscriber and try again.
  if (std::atomic_ref<uint8_t>(self->subscriber->enabled).load() == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataReader Subscriber is not enabled");
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // The flag is set before the description is published. Enabling a reader that is already enabled
  // succeeds and publishes the description again.
  std::atomic_ref<uint8_t>(self->enabled).store(1);
  DataReader_describe(self);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataReader_set_listener(dds_DataReader *self, const dds_DataReaderListener *listener,
                                             dds_StatusMask mask) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  // The callbacks are copied, so the caller's structure may go away after the call. Null removes
  // all of the reader's own callbacks.
  self->listener = listener != nullptr ? *listener : dds_DataReaderListener{};
  // Statuses outside the reader's set are logged and cut off, not refused. With the allowed set
  // 0x55C4, a mask of 0x55C5 is stored as 0x55C4 and the call still returns OK.
  if ((mask & ~DATAREADER_STATUS_MASK) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "DataReader The mask contained some statuses that are not allowed: %x", mask);
  }
  self->listener_mask = mask & DATAREADER_STATUS_MASK;
  // Must follow both assignments, since the resolved callbacks are derived from the listener and
  // its mask together.
  DataReader_update_available_listener(self);
  return dds_RETCODE_OK;
}

dds_DataReaderListener dds_DataReader_get_listener(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return {};
  if (null_self(self)) return dds_DataReaderListener{};
  return self->listener;
}

void *dds_DataReader_get_listener_context(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (null_self(self)) return nullptr;
  return self->listener_context;
}

void *dds_DataReader_set_listener_context(dds_DataReader *self, void *context) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (null_self(self)) return nullptr;
  // The old context is returned so that the caller can dispose of it; the reader stores just the
  // pointer and does not free it, not even in DataReader_free.
  void *old = self->listener_context;
  self->listener_context = context;
  return old;
}

dds_InstanceHandle_t dds_DataReader_get_instance_handle(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_HANDLE_NIL;
  if (null_self(self)) return 0;
  // The handle is the record's address: a reader at 0x7f10 has handle 0x7f10. It is unique only
  // while the reader exists, as a later one may get the same address.
  return static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(self));
}

dds_TopicDescription *dds_DataReader_get_topicdescription(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (null_self(self)) return nullptr;
  // The pointer is lent without a new reference. It is backed by the reader's own, so it must not
  // be released by the caller or relied on once the reader is freed.
  return self->topic;
}

dds_Subscriber *dds_DataReader_get_subscriber(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  if (null_self(self)) return nullptr;
  return dcps_of(self->subscriber);
}

dds_TypeSupport *dds_DataReader_get_typesupport(dds_DataReader *self) {
  if (korvo::dcps::deleted(self, "DataReader")) return nullptr;
  return self == nullptr ? nullptr : korvo::dcps::topic_type_support(self->topic);
}

dds_ReturnCode_t dds_DataReader_get_name(dds_DataReader *self, char *buffer) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || buffer == nullptr) return dds_RETCODE_ERROR;
  // The copy is bounded by DATAREADER_NAME_SIZE, not by the caller's real size, so the buffer must
  // hold 256 bytes.
  korvo::dcps::copy_text(buffer, DATAREADER_NAME_SIZE, self->name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataReader_set_name(dds_DataReader *self, const char *name) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || name == nullptr) return dds_RETCODE_ERROR;
  korvo::dcps::copy_text(self->name, DATAREADER_NAME_SIZE, name);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataReader_get_matched_publications(dds_DataReader *self,
                                                         dds_InstanceHandleSeq *publication_handles) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (publication_handles == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: publication_handles");
    return dds_RETCODE_ERROR;
  }
  const bool listed = DataReader_each_datawriter_proxy(self, [publication_handles](DataWriterProxy *proxy) {
    // Returning true goes on with the next proxy, so an ignored writer is passed over without
    // ending the walk. With three matched writers, one of them ignored, two handles are added.
    if (std::atomic_ref<uint8_t>(proxy->info->ignored).load() != 0) return true;
    const auto handle = static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(proxy));
    // A failed append ends the walk and turns the result into an error. Handles added before that
    // stay in the sequence, which is also not emptied at the start.
    return dds_InstanceHandleSeq_add(publication_handles, handle) != 0;
  });
  return listed ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

dds_ReturnCode_t dds_DataReader_get_guid_from_publication_handle(dds_DataReader *self, dds_InstanceHandle_t handle,
                                                                 dds_GUID_t *guid) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr || guid == nullptr) return dds_RETCODE_ERROR;
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy_by_instance_handle(self, handle);
  // A handle that belongs to no matched writer of this reader is a failed precondition, and `guid`
  // is left untouched.
  if (proxy == nullptr) return dds_RETCODE_PRECONDITION_NOT_MET;
  std::memcpy(guid->prefix, proxy->participant_proxy->guid_prefix, sizeof(guid->prefix));
  // The proxy keeps the id in host byte order and the GUID carries it in network order, so
  // 0x00000102 is stored as the bytes 00 00 01 02 on every host.
  guid->entity_id = htonl(proxy->entity_id);
  EntityRef_release(&proxy->ref);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DataReader_get_matched_publication_data(dds_DataReader *self,
                                                             dds_PublicationBuiltinTopicData *publication_data,
                                                             dds_InstanceHandle_t publication_handle) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (publication_data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: publication_data");
    return dds_RETCODE_ERROR;
  }
  DataWriterProxy *proxy = DataReader_get_datawriter_proxy_by_instance_handle(self, publication_handle);
  if (proxy == nullptr) return dds_RETCODE_PRECONDITION_NOT_MET;
  // The starting value covers an ignored writer, which the caller thus cannot tell from an unknown
  // handle. An error is returned only when filling in the data fails. Both ways pass the release
  // below.
  dds_ReturnCode_t rc = dds_RETCODE_PRECONDITION_NOT_MET;
  if (std::atomic_ref<uint8_t>(proxy->info->ignored).load() == 0) {
    rc = DomainParticipant_fill_publication_data(publication_data, proxy->info) ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  }
  EntityRef_release(&proxy->ref);
  return rc;
}

dds_ReturnCode_t dds_DataReader_wait_for_historical_data(dds_DataReader *self, const dds_Duration_t *max_wait) {
  if (korvo::dcps::deleted(self, "DataReader")) return dds_RETCODE_ALREADY_DELETED;
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (max_wait == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: max_wait");
  } else if (!dds_Duration_is_valid(max_wait)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Invalid parameter: max_wait");
  }
  return dds_RETCODE_ERROR;
}

}  // extern "C"
