// The participant's view of what it discovered: the ignore operations, the
// discovered participants and topics, manual liveliness assertion, the
// remote-change callbacks and the types remote endpoints delivered.
//
// Instance handles come from the application: each is first looked up in the
// participant's own tables (compared as a number) and only a found entry is
// used, so a stale or bogus handle is refused instead of followed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "datareader.h"
#include "datawriter.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "participant.h"
#include "participant_proxy.h"
#include "pthread_guard.h"
#include "rtps_time.h"
#include "entity_live.h"

namespace {

// Lets callers chain checks with ||. In dds_DomainParticipant_get_discovered_participants a null
// self ends the test there, so only the first missing argument is logged.
bool present(const void *p, const char *name) {
  if (p != nullptr) return true;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: %s", name);
  return false;
}

// OK the first time a flag is raised, ERROR when it was already up.
dds_ReturnCode_t raise_flag(uint8_t *flag) {
  // The exchange sets the flag and reads its old value in one step, so of two threads ignoring the
  // same entity exactly one sees 0 and gets OK. The field is a plain byte, so other concurrent
  // accesses must also go through atomic_ref.
  return std::atomic_ref<uint8_t>(*flag).exchange(1) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

// Reads a flag that raise_flag may be setting on another thread, hence the atomic load of a plain
// byte.
bool is_ignored(uint8_t *flag) {
  return std::atomic_ref<uint8_t>(*flag).load() != 0;
}

// What the application learns of a remote participant: its key and the
// user data it announced last (rewritten under the record's lease lock).
void fill_participant_data(dds_ParticipantBuiltinTopicData *data, DomainParticipantProxy *proxy) {
  // The key's own size sets how many bytes are read, so guid_prefix must be at least that long.
  // The prefix is copied before the lease lock is taken; the lock covers only the user data.
  std::memcpy(data->key, proxy->guid_prefix, sizeof data->key);
  // Held until the function returns, so the length and the bytes below belong to the same
  // announcement.
  korvo::ReadGuard guard(&proxy->lease_lock);
  // The announced length may exceed what the record kept.
  const size_t n = std::min<size_t>({proxy->user_data_length, sizeof proxy->user_data, sizeof data->user_data.value});
  // n is the smallest of three limits. Were 300 bytes announced with 256 kept and 256 available in
  // the record, 256 would be copied.
  std::memcpy(data->user_data.value, proxy->user_data, n);
  // Reports the clamped count, not the announced one, so a reader of the record stays within the
  // bytes copied.
  data->user_data.size = int32_t(n);
}

// Either field at its maximum is enough: {0x7fffffff, 0} and {5, 0xffffffff} both count as
// infinite.
bool infinite(const dds_Duration_t &d) {
  return d.sec == 0x7fffffff || d.nanosec == 0xffffffffu;
}

// The parts both records share, taken from an info under its lock. False
// when a sequence could not be copied (the record then owns what was copied).
template <typename Record, typename Info>
bool fill_record(Record *data, Info *info) {
  // The record must arrive zeroed, as the calloc in the callbacks below provides. Members whose
  // source is null are skipped rather than cleared, and the finalizer would otherwise meet stray
  // pointers there. Only the leading bytes of the key are written; the rest keep their zeros.
  std::memcpy(data->key.value, &info->entity_id, sizeof info->entity_id);
  std::memcpy(data->participant_key, info->guid, sizeof data->participant_key);
  // Copies a fixed number of bytes whatever the length of the name. The last byte is left alone,
  // so the zero already in the record ends the string even when the source fills its array.
  std::memcpy(data->topic_name, info->topic_name, sizeof data->topic_name - 1);
  std::memcpy(data->type_name, info->type_name, sizeof data->type_name - 1);
  BuiltinTopicData_copy_common_policies(info->qos, data);
  data->presentation = info->group_qos.presentation;
  std::memcpy(&data->topic_data, &info->topic_data, sizeof data->topic_data);
  std::memcpy(&data->group_data, &info->group_qos.group_data, sizeof data->group_data);
  bool ok = true;
  // A null partition list is passed on as null, which keeps "no list" distinct from an empty one.
  if (info->group_qos.partition.name != nullptr) {
    // One more than needed, so an empty list still asks for room for one entry: 0 names ask for 1,
    // 3 names ask for 4.
    data->partition.name = dds_StringSeq_create(dds_StringSeq_length(info->group_qos.partition.name) + 1);
    // The copy counts as complete only when it reports as many names as the source holds. A short
    // copy leaves its partial list in the record for the caller's finalizer.
    ok = data->partition.name != nullptr && dds_StringSeq_copy(data->partition.name, info->group_qos.partition.name) ==
                                                dds_StringSeq_length(info->group_qos.partition.name);
  }
  // Once a step has failed the remaining clones are skipped, and in a zeroed record their pointers
  // stay null.
  if (ok && info->qos.data_representation.value != nullptr) {
    data->representation.value = dds_DataRepresentationIdSeq_clone(info->qos.data_representation.value);
    ok = data->representation.value != nullptr;
  }
  if (ok && info->qos.data_tags.tags != nullptr) {
    data->data_tags.tags = dds_TagSeq_clone(info->qos.data_tags.tags);
    ok = data->data_tags.tags != nullptr;
  }
  // The record gets its own clone because it outlives the endpoint lock and is read later, on the
  // callback engine.
  if (ok && info->type_information != nullptr) {
    data->type_information =
        dds_TypeSupport_clone_data(DDS_XTypes_TypeInformationTypeSupport_get_instance(), info->type_information);
    ok = data->type_information != nullptr;
  }
  return ok;
}

// Queue a remote-change callback with its freshly allocated record. The
// record is the event's from here on, whatever the result: the event releases
// it and the participant's reference, and so does a refused post (the engine
// stopping while the participant goes), through the cancel callback.
bool post_remote_change(dds_DomainParticipant *participant, uint32_t type, DomainParticipant_remote_changed_fn fn,
                        void *record, void *handle) {
  // The queued event needs its own reference so that the participant outlives the wait until the
  // callback runs. A failed acquire means the participant is already going, and nothing may be
  // queued for it.
  if (EntityRef_acquire(&participant->entity.ref) == nullptr) {
    // The node starts zeroed, so word2 stays 0 and the cancel below releases no participant
    // reference, since none was taken. The type must be set because it selects the finalizer for
    // the record.
    korvo_event_node refused{};
    refused.type = type;
    refused.word3 = uint64_t(reinterpret_cast<uintptr_t>(record));
    DomainParticipant_cancel_application_event(&refused);
    return false;
  }
  // The words are the callback, the participant, the record and the handle, in that order. The
  // dispatch and cancel functions below read them back by position as word1 to word4, so all three
  // must change together.
  return korvo_event_add4(participant->callback_engine, type, 0, uint64_t(reinterpret_cast<uintptr_t>(fn)),
                          uint64_t(reinterpret_cast<uintptr_t>(participant)),
                          uint64_t(reinterpret_cast<uintptr_t>(record)), uint64_t(reinterpret_cast<uintptr_t>(handle)),
                          DomainParticipant_cancel_application_event);
}

}  // namespace

// Fills the record under the endpoint lock, so that all policies come from one state of the info.
// The writer-only policies are added even after a failed sequence copy, but the result still
// reports the failure. On false the caller must finalize the record, which may hold some of the
// lists.
bool DomainParticipant_fill_publication_data(dds_PublicationBuiltinTopicData *data, DataWriterInfo *info) {
  if (data == nullptr || info == nullptr) return false;
  return EndpointInfo_with_lock(info, [data, info] {
    const bool ok = fill_record(data, info);
    data->durability_service = info->qos.durability_service;
    data->lifespan = info->qos.lifespan;
    data->ownership_strength = info->qos.ownership_strength;
    return ok;
  });
}

// The reader's counterpart of the publication filler, with the same locking and the same duty to
// finalize on false. Only the last two policies are specific to readers.
bool DomainParticipant_fill_subscription_data(dds_SubscriptionBuiltinTopicData *data, DataReaderInfo *info) {
  if (data == nullptr || info == nullptr) return false;
  return EndpointInfo_with_lock(info, [data, info] {
    const bool ok = fill_record(data, info);
    data->time_based_filter = info->qos.time_based_filter;
    data->type_consistency = info->qos.type_consistency;
    return ok;
  });
}

// True means that nothing went wrong, which includes having no callback installed. A null proxy is
// an error only when there is a callback to serve. The handle is not looked into here; it travels
// in the event and reaches the callback as given.
bool DomainParticipant_invoke_remote_participant_changed(dds_DomainParticipant *participant,
                                                         DomainParticipantProxy *proxy,
                                                         DomainParticipantProxy *handle) {
  if (participant == nullptr || participant->on_remote_participant_changed == nullptr) return true;
  if (proxy == nullptr) return false;
  // Zeroed memory keeps the user data bytes beyond the copied part at zero. This record holds no
  // lists, so a plain free is enough to release it.
  auto *data = static_cast<dds_ParticipantBuiltinTopicData *>(std::calloc(1, sizeof(dds_ParticipantBuiltinTopicData)));
  if (data == nullptr) return false;
  fill_participant_data(data, proxy);
  return post_remote_change(participant, PARTICIPANT_EVENT_REMOTE_PARTICIPANT_CHANGED,
                            participant->on_remote_participant_changed, data, handle);
}

// A null info is caught by the fill function, so it takes the same cleanup path as a failed copy.
bool DomainParticipant_invoke_remote_publication_changed(dds_DomainParticipant *participant, DataWriterInfo *info,
                                                         DataWriterInfo *handle) {
  if (participant == nullptr || participant->on_remote_publication_changed == nullptr) return true;
  auto *data = static_cast<dds_PublicationBuiltinTopicData *>(std::calloc(1, sizeof(dds_PublicationBuiltinTopicData)));
  if (data == nullptr) return false;
  if (!DomainParticipant_fill_publication_data(data, info)) {
    // The record has not been posted yet and still belongs to this function. The lists copied
    // before the failure must be released before the block that points to them.
    PublicationBuiltinTopicData_finalize(data);
    std::free(data);
    return false;
  }
  // The record must not be touched after this call, even when it returns false, because it may
  // already have been freed.
  return post_remote_change(participant, PARTICIPANT_EVENT_REMOTE_PUBLICATION_CHANGED,
                            participant->on_remote_publication_changed, data, handle);
}

// Follows the publication path step by step, but with the reader's filler, event type and
// finalizer. The event type must match the record, since the cancel function picks the finalizer
// from it.
bool DomainParticipant_invoke_remote_subscription_changed(dds_DomainParticipant *participant, DataReaderInfo *info,
                                                          DataReaderInfo *handle) {
  if (participant == nullptr || participant->on_remote_subscription_changed == nullptr) return true;
  auto *data =
      static_cast<dds_SubscriptionBuiltinTopicData *>(std::calloc(1, sizeof(dds_SubscriptionBuiltinTopicData)));
  if (data == nullptr) return false;
  if (!DomainParticipant_fill_subscription_data(data, info)) {
    SubscriptionBuiltinTopicData_finalize(data);
    std::free(data);
    return false;
  }
  return post_remote_change(participant, PARTICIPANT_EVENT_REMOTE_SUBSCRIPTION_CHANGED,
                            participant->on_remote_subscription_changed, data, handle);
}

extern "C" {

// The handle is the address of a participant proxy turned into a number. The first call for a
// known participant gives OK and a repeated one ERROR.
dds_ReturnCode_t dds_DomainParticipant_ignore_participant(dds_DomainParticipant *self, dds_InstanceHandle_t handle) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self")) return dds_RETCODE_ERROR;
  // Stays in place when no entry matches, because the lambda that overwrites it runs only for a
  // proxy that was found.
  dds_ReturnCode_t rc = dds_RETCODE_BAD_PARAMETER;
  DomainParticipant_with_participant_proxy(self, reinterpret_cast<const void *>(uintptr_t(handle)),
                                           [&rc](DomainParticipantProxy *proxy) { rc = raise_flag(&proxy->ignored); });
  return rc;
}

// Remote writers are reached through the proxies that the local readers hold, so each reader is
// asked in turn until one knows the handle. A writer that no local reader has a proxy for gives
// BAD_PARAMETER.
dds_ReturnCode_t dds_DomainParticipant_ignore_publication(dds_DomainParticipant *self, dds_InstanceHandle_t handle) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self")) return dds_RETCODE_ERROR;
  dds_ReturnCode_t rc = dds_RETCODE_BAD_PARAMETER;
  // Zero is the nil handle, so it is refused without walking the readers.
  if (handle == 0) return rc;
  DomainParticipant_each_reader(self, [&](RtpsReader *reader) {
    DataWriterProxy *proxy = DataReader_get_datawriter_proxy_by_instance_handle(reader, handle);
    // True tells the walk to go on to the next reader; the false further down ends it at the first
    // match.
    if (proxy == nullptr) return true;
    // The flag is raised on the info behind the proxy, not on the proxy itself.
    rc = raise_flag(&proxy->info->ignored);
    // The lookup returned a counted proxy. The reference is given back only after the flag is
    // raised, since the proxy may go with it.
    EntityRef_release(&proxy->ref);
    return false;
  });
  return rc;
}

// Mirrors ignore_publication: remote readers are found through the proxies of the local writers,
// and the first match ends the walk.
dds_ReturnCode_t dds_DomainParticipant_ignore_subscription(dds_DomainParticipant *self, dds_InstanceHandle_t handle) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self")) return dds_RETCODE_ERROR;
  dds_ReturnCode_t rc = dds_RETCODE_BAD_PARAMETER;
  if (handle == 0) return rc;
  DomainParticipant_each_writer(self, [&](RtpsWriter *writer) {
    DataReaderProxy *proxy = DataWriter_get_datareader_proxy_by_instance_handle(writer, handle);
    if (proxy == nullptr) return true;
    rc = raise_flag(&proxy->info->ignored);
    // Balances the reference taken by the lookup, and has to come after the last use of the proxy.
    EntityRef_release(&proxy->ref);
    return false;
  });
  return rc;
}

dds_ReturnCode_t dds_DomainParticipant_ignore_topic(dds_DomainParticipant *self, dds_InstanceHandle_t /*handle*/) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self")) return dds_RETCODE_ERROR;
  return dds_RETCODE_ERROR;
}

// Sends nothing itself; it only refreshes the time of the last assertion.
dds_ReturnCode_t dds_DomainParticipant_assert_liveliness(dds_DomainParticipant *self) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self")) return dds_RETCODE_ERROR;
  // With an infinite manual lease there is no deadline to meet, so the call succeeds without
  // touching the timestamp.
  if (infinite(self->manual_liveliness)) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Participant The participant will not send liveliness message");
    return dds_RETCODE_OK;
  }
  // The store is atomic because the field is a plain integer that other threads may read while the
  // application asserts.
  std::atomic_ref<uint64_t>(self->last_liveliness).store(uint64_t(rtps_time()));
  return dds_RETCODE_OK;
}

// The handles added are proxy addresses, the same numbers that ignore_participant and
// get_discovered_participant_data accept. They are appended to what the sequence already holds,
// and after a failed add the earlier ones remain in it.
dds_ReturnCode_t dds_DomainParticipant_get_discovered_participants(dds_DomainParticipant *self,
                                                                   dds_InstanceHandleSeq *participant_handles) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(participant_handles, "participant_handles")) return dds_RETCODE_ERROR;
  dds_ReturnCode_t rc = dds_RETCODE_OK;
  DomainParticipantIterator *it = DomainParticipant_get_participant_proxies(self);
  while (it->has_next(it)) {
    auto *proxy = static_cast<DomainParticipantProxy *>(it->next(it));
    // After a failed add the loop keeps stepping instead of breaking out. Nothing here closes or
    // frees the iterator, so an early exit would leave its walk unfinished.
    if (rc != dds_RETCODE_OK || is_ignored(&proxy->ignored)) continue;
    // The participant hears its own announcements; it is not one it discovered.
    if (std::memcmp(proxy->guid_prefix, self->rtps.guid_prefix, sizeof proxy->guid_prefix) == 0) continue;
    // A result of 0 means the handle could not be added. The error is remembered in rc and
    // returned once the walk is over.
    if (dds_InstanceHandleSeq_add(participant_handles,
                                  static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(proxy))) == 0)
      rc = dds_RETCODE_ERROR;
  }
  return rc;
}

// An ignored participant is still answered, as the flag is not consulted here. When the handle
// matches no proxy the caller's record is left as it was.
dds_ReturnCode_t dds_DomainParticipant_get_discovered_participant_data(
    dds_DomainParticipant *self, dds_ParticipantBuiltinTopicData *participant_data, dds_InstanceHandle_t handle) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(participant_data, "participant_data")) return dds_RETCODE_ERROR;
  const void *wanted = reinterpret_cast<const void *>(uintptr_t(handle));
  // Clears the record before filling it, so nothing from an earlier use remains behind a shorter
  // user data value.
  const auto fill = [participant_data](DomainParticipantProxy *proxy) {
    *participant_data = dds_ParticipantBuiltinTopicData{};
    fill_participant_data(participant_data, proxy);
  };
  return DomainParticipant_with_participant_proxy(self, wanted, fill) ? dds_RETCODE_OK
                                                                      : dds_RETCODE_PRECONDITION_NOT_MET;
}

dds_ReturnCode_t dds_DomainParticipant_get_discovered_topics(dds_DomainParticipant *self,
                                                             dds_InstanceHandleSeq *topic_handles) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(topic_handles, "topic_handles")) return dds_RETCODE_ERROR;
  return dds_RETCODE_ERROR;
}

dds_ReturnCode_t dds_DomainParticipant_get_discovered_topic_data(dds_DomainParticipant *self, void *topic_data,
                                                                 dds_InstanceHandle_t handle) {
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (!present(self, "self") || !present(topic_data, "topic_data")) return dds_RETCODE_ERROR;
  if (handle == 0) DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Invalid handle: topic_handle");
  return dds_RETCODE_ERROR;
}

}  // extern "C"

// ---- The callback engine's application events --------------------------------------------

void DomainParticipant_cancel_application_event(korvo_event_node *node) {
  // The single place where an event's holdings are given back: the dispatcher ends here, and so do
  // cancelled and refused posts. A word2 of 0 means that no participant reference was taken.
  if (node->word2 != 0) EntityRef_release(&reinterpret_cast<EntityHeader *>(uintptr_t(node->word2))->ref);
  // A statistics record does not belong to the event, so only the participant reference is dropped
  // and the record is kept.
  if (node->type == PARTICIPANT_EVENT_STATISTICS) return;
  // The endpoint records own their sequences (partitions, tags,
  // representations, type information).
  if (node->type == PARTICIPANT_EVENT_REMOTE_PUBLICATION_CHANGED && node->word3 != 0)
    PublicationBuiltinTopicData_finalize(reinterpret_cast<dds_PublicationBuiltinTopicData *>(node->word3));
  else if (node->type == PARTICIPANT_EVENT_REMOTE_SUBSCRIPTION_CHANGED && node->word3 != 0)
    SubscriptionBuiltinTopicData_finalize(reinterpret_cast<dds_SubscriptionBuiltinTopicData *>(node->word3));
  // Frees the block itself, after any lists inside it have gone. Records of the other event types
  // hold nothing to finalize, and a null record is harmless to free.
  std::free(reinterpret_cast<void *>(uintptr_t(node->word3)));
}

// The callback may use the record only while it runs, because the record is released right after
// it returns. The participant is kept alive for the callback by the reference taken when the event
// was posted.
void DomainParticipant_dispatch_application_event(korvo_event_node *node) {
  // The same word is read as an EntityHeader by the cancel function, so the participant and both
  // of these views must share one address.
  auto *participant = static_cast<dds_DomainParticipant *>(reinterpret_cast<RtpsParticipant *>(uintptr_t(node->word2)));
  void *record = reinterpret_cast<void *>(uintptr_t(node->word3));
  switch (node->type) {
    case PARTICIPANT_EVENT_REMOTE_PARTICIPANT_CHANGED:
    case PARTICIPANT_EVENT_REMOTE_PUBLICATION_CHANGED:
    case PARTICIPANT_EVENT_REMOTE_SUBSCRIPTION_CHANGED:
      // The function pointer is cast back to the type it was posted with; these three event types
      // share one signature, with the handle as third argument.
      reinterpret_cast<DomainParticipant_remote_changed_fn>(uintptr_t(node->word1))(
          participant, record, reinterpret_cast<void *>(uintptr_t(node->word4)));
      break;
    case PARTICIPANT_EVENT_NETWORK_CHANGED:
      // Network callbacks take no handle, so word4 is not read for them.
      reinterpret_cast<DomainParticipant_network_changed_fn>(uintptr_t(node->word1))(participant, record);
      break;
    case PARTICIPANT_EVENT_STATISTICS:
      // Statistics are run by monitoring and keep their record.
      reinterpret_cast<void (*)(void *, void *)>(uintptr_t(node->word1))(participant, record);
      break;
    // An event of an unknown type calls nothing, but it still reaches the release below.
    default:
      break;
  }
  DomainParticipant_cancel_application_event(node);
}
