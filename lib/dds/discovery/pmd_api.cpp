// The core services the security plug-in calls back (`PMD_API`): facts about
// the participants, writers and readers the core handed it, and plug-in work
// queued on a participant's protocol engine. Installed into the I/O layer's
// slot when the library is loaded, so the loader hands it to the plug-in.
//
// The getters run on whatever thread the plug-in calls them from and read the
// entity without locks; the plug-in calls them only while the entity lives.
#include "pmd_api.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <korvodds/export.h>
#include <korvodds/typesupport.h>

#include "auth_endpoints.h"
#include "builtin_types.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_secure.h"
#include "security_records_fill.h"

namespace {

// The core event each plug-in event type becomes; 0: none.
constexpr uint32_t kCoreEvent[PMD_EVENT_TYPE_MAX + 1] = {
    0,
    PARTICIPANT_EVENT_SECURE_PARTICIPANT_WRITE,
    PARTICIPANT_EVENT_SECURE_PUBLICATIONS_WRITE,
    PARTICIPANT_EVENT_SECURE_SUBSCRIPTIONS_WRITE,
    PARTICIPANT_EVENT_SECURE_PARTICIPANT_MESSAGE_WRITE,
    0,  // 5: the stateless message is sent at once, in the caller's thread
    PARTICIPANT_EVENT_VOLATILE_MESSAGE_WRITE,
    PARTICIPANT_EVENT_SECURITY_LOG,
    PARTICIPANT_EVENT_CREATE_SECURITY_LOG_WRITER,
    0,  // 9: refused
    PARTICIPANT_EVENT_FINISH_AUTH_EXCHANGE,
};

uint32_t core_event(int32_t type) {
  return type >= 1 && type <= PMD_EVENT_TYPE_MAX ? kCoreEvent[type] : 0;
}

RtpsParticipant *participant_of(void *p) {
  return static_cast<RtpsParticipant *>(p);
}

// The entity the event of `type` works on, or null when the participant has
// none (its reference is not raised).
EntityHeader *target_of(RtpsParticipant *p, int32_t type) {
  auto writer = [p](BuiltinEndpointSlot slot) { return static_cast<EntityHeader *>(p->builtin_endpoints[slot]); };
  switch (type) {
    // The plug-in's secured discovery samples leave through the plain
    // discovery writers.
    case 1:
      return writer(BUILTIN_SLOT_PARTICIPANT_WRITER);
    case 2:
      return writer(BUILTIN_SLOT_PUBLICATIONS_WRITER);
    case 3:
      return writer(BUILTIN_SLOT_SUBSCRIPTIONS_WRITER);
    case 4:
      return writer(BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER);
    case 5:
      return writer(BUILTIN_SLOT_STATELESS_MESSAGE_WRITER);
    case 6:
      return writer(BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_WRITER);
    default:
      return &p->entity;
  }
}

void *copy_guid(const void *value) {
  if (value == nullptr) return nullptr;
  void *copy = std::malloc(16);
  if (copy != nullptr) std::memcpy(copy, value, 16);
  return copy;
}

void *clone_log_sample(const void *message) {
  if (message == nullptr) return nullptr;
  return dds_TypeSupport_clone_data(DDS_Security_BuiltinLoggingTypeTypeSupport_get_instance(), message);
}

void fill_endpoint_qos(PMD_EndpointQos *out, const dds_PropertyQosPolicy &property, const dds_TagSeq *tags,
                       const dds_StringSeq *partitions) {
  PMD_PropertyQos_fill(&out->property, property);
  out->data_tag_count = PMD_fill_data_tags(out->data_tags, tags);
  PMD_EndpointQos_fill_partitions(out, partitions);
}

int32_t register_event(void *participant, int32_t type, uint64_t delay_ns, void *value, void *message,
                       uintptr_t fourth) {
  if (participant == nullptr || type < 1 || type > PMD_EVENT_TYPE_MAX) return 0;
  RtpsParticipant *p = participant_of(participant);
  EntityHeader *target = target_of(p, type);
  if (target == nullptr) return 0;
  // Type 5 sends the handshake message at once, on the plug-in's thread,
  // through the stateless message writer.
  if (type == 5) {
    BuiltinParticipantStatelessMessageWriter_on_write(reinterpret_cast<RtpsWriter *>(target),
                                                      static_cast<const uint8_t *>(value), message);
    return 1;
  }
  const uint32_t code = core_event(type);
  if (code == 0 || p->event_engine == nullptr) return 0;
  void *second = value;
  void *third = message;
  if (type == 6 || type == 10) {
    second = copy_guid(value);
    if (second == nullptr) return 0;
  } else if (type == 7) {
    third = clone_log_sample(message);
    if (third == nullptr) return 0;
  }
  if (EntityRef_acquire(&target->ref) == nullptr) {
    // Being deleted: nothing is queued.
    if (second != value) std::free(second);
    if (third != message)
      DDS_Security_BuiltinLoggingTypeTypeSupport_free(static_cast<DDS_Security_BuiltinLoggingType *>(third));
    return 0;
  }
  // A refused queueing runs RMP_Event_cancel, which gives all of it back.
  return korvo_event_add4(p->event_engine, code, delay_ns, uint64_t(uintptr_t(target)), uint64_t(uintptr_t(second)),
                          uint64_t(uintptr_t(third)), uint64_t(fourth), RMP_Event_cancel)
             ? 1
             : 0;
}

void cancel_events(void *participant, int32_t type, void *target) {
  const uint32_t code = core_event(type);
  if (participant == nullptr || code == 0) return;
  RtpsParticipant *p = participant_of(participant);
  if (p->event_engine == nullptr) return;
  (void)korvo_event_cancel(p->event_engine, code, uintptr_t{1}, uint64_t(uintptr_t(target)));
}

const PMD_API kCoreServices = {
    PMD_DomainParticipant_get_domain_id,
    PMD_DomainParticipant_get_guid,
    PMD_DomainParticipant_get_qos,
    PMD_DomainParticipant_get_nic_ip,
    PMD_DataWriter_get_guid,
    PMD_DataWriter_get_qos,
    PMD_DataReader_get_guid,
    PMD_DataReader_get_qos,
    PMD_Topic_get_qos,
    PMD_Event_register,
    PMD_Event_cancel,
};

}  // namespace

const PMD_API *PMD_api() {
  return &kCoreServices;
}

int32_t PMD_DomainParticipant_get_domain_id(void *participant) {
  return participant != nullptr ? int32_t(participant_of(participant)->domain_id) : -1;
}

void PMD_DomainParticipant_get_guid(void *participant, uint8_t guid[16]) {
  if (participant == nullptr || guid == nullptr) return;
  PMD_write_guid(guid, participant_of(participant)->rtps.guid_prefix, PARTICIPANT_ENTITY_ID);
}

void PMD_DomainParticipant_get_qos(void *participant, PMD_PropertyQos *qos) {
  if (participant == nullptr || qos == nullptr) return;
  PMD_PropertyQos_fill(qos, participant_of(participant)->qos.property);
}

void PMD_DomainParticipant_get_nic_ip(void *participant, uint32_t *address) {
  if (participant == nullptr || address == nullptr) return;
  // The participant's interface record is the one found by its configured
  // interface text; an IPv6 or missing address converts to INADDR_NONE.
  const arch_nicinfo nic = rtps_participant_nic(&participant_of(participant)->rtps);
  char text[sizeof(arch_nicinfo::address)];
  std::memcpy(text, nic.address, sizeof text);
  text[sizeof text - 1] = '\0';
  *address = inet_addr(text);
}

void PMD_DataWriter_get_guid(void *writer, uint8_t guid[16]) {
  if (writer == nullptr || guid == nullptr) return;
  const auto *w = static_cast<const RtpsWriter *>(writer);
  PMD_write_guid(guid, w->participant->rtps.guid_prefix, w->entity_id);
}

void PMD_DataWriter_get_qos(void *writer, PMD_EndpointQos *qos) {
  if (writer == nullptr || qos == nullptr) return;
  const auto *w = static_cast<const RtpsWriter *>(writer);
  if (w->publisher == nullptr) {
    fill_endpoint_qos(qos, w->qos.property, w->qos.data_tags.tags, nullptr);
    return;
  }
  // The plug-in may ask on any thread while set_qos replaces the names.
  Group_read_qos(w->publisher, [qos, w](const dds_PublisherQos &group) {
    fill_endpoint_qos(qos, w->qos.property, w->qos.data_tags.tags, group.partition.name);
  });
}

void PMD_DataReader_get_guid(void *reader, uint8_t guid[16]) {
  if (reader == nullptr || guid == nullptr) return;
  const auto *r = static_cast<const RtpsReader *>(reader);
  PMD_write_guid(guid, r->participant->rtps.guid_prefix, r->entity_id);
}

void PMD_DataReader_get_qos(void *reader, PMD_EndpointQos *qos) {
  if (reader == nullptr || qos == nullptr) return;
  const auto *r = static_cast<const RtpsReader *>(reader);
  if (r->subscriber == nullptr) {
    fill_endpoint_qos(qos, r->qos.property, r->qos.data_tags.tags, nullptr);
    return;
  }
  Group_read_qos(r->subscriber, [qos, r](const dds_SubscriberQos &group) {
    fill_endpoint_qos(qos, r->qos.property, r->qos.data_tags.tags, group.partition.name);
  });
}

void PMD_Topic_get_qos(void *) {}

int32_t PMD_Event_register(void *participant, int32_t type, uint64_t delay_ns, void *value, void *message,
                           uintptr_t fourth) {
  // Called from the plug-in's own code: nothing may unwind into it.
  return korvo::guard(0, [&] { return register_event(participant, type, delay_ns, value, message, fourth); });
}

void PMD_Event_cancel(void *participant, int32_t type, void *target) {
  korvo::guard([&] { cancel_events(participant, type, target); });
}

void RMP_Event_cancel(korvo_event_node *node) {
  if (node->word1 != 0) EntityRef_release(&reinterpret_cast<EntityHeader *>(uintptr_t(node->word1))->ref);
  SECURITY_PLUGIN_API *api = security_plugin();
  void *message = reinterpret_cast<void *>(uintptr_t(node->word3));
  switch (node->type) {
    case 0x1004:
      if (api != nullptr && message != nullptr) api->destroy_auth_announce_message(message);
      std::free(reinterpret_cast<void *>(uintptr_t(node->word2)));
      break;
    case PARTICIPANT_EVENT_VOLATILE_MESSAGE_WRITE:
    case PARTICIPANT_EVENT_FINISH_AUTH_EXCHANGE:
      if (api != nullptr && message != nullptr) api->destroy_crypto_announce_message(message);
      std::free(reinterpret_cast<void *>(uintptr_t(node->word2)));
      break;
    case PARTICIPANT_EVENT_SECURITY_LOG:
      DDS_Security_BuiltinLoggingTypeTypeSupport_free(static_cast<DDS_Security_BuiltinLoggingType *>(message));
      break;
    default:
      break;
  }
}
