// The handler of the participant's two engines, the cancel duties of each
// participant event code, and the receive callback and filter the participant
// hands to its I/O set.
#include <cstdlib>
#include <cstring>

#include "builtin_types.h"
#include "config.h"
#include "data.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "dispatch_internal.h"
#include "dcps_log.h"
#include "endpoint.h"
#include "rtps_participant.h"
#include "rtps_time.h"

namespace {

// What an event's words hold, by participant code (the handling cases of the
// code table; 0 is "no handling").
enum EventCase : uint8_t {
  CASE_NONE = 0,
  CASE_ANNOUNCE,              // W1 SPDP writer, W2 proxy or 0
  CASE_PARTICIPANT_TIMER,     // W1 P (liveliness rounds)
  CASE_ENTITY,                // W1 entity (writer liveliness, writer deadline)
  CASE_LEASE_CHECK,           // W1 proxy, W2 P
  CASE_REMOTE_CHANGED,        // W1 function, W2 P, W3 record, W4 handle
  CASE_NETWORK_CHANGED,       // W1 function, W2 P, W3 record
  CASE_READER_LIVELINESS,     // W1 reader, W2 writer proxy
  CASE_STATISTICS,            // W1 function, W2 entity, W3 record
  CASE_DATA,                  // W1 P, W2 Data
  CASE_SECURITY,              // poster-owned words (their cancel is the poster's)
  CASE_SECURITY_PARTICIPANT,  // W1 P
  CASE_ENDPOINT_DATA,         // W1 entity, W2 Data
};

// The participant code table.
EventCase event_case(uint32_t type) {
  switch (type) {
    case PARTICIPANT_EVENT_ANNOUNCE:
      return CASE_ANNOUNCE;
    case PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS:
    case PARTICIPANT_EVENT_MANUAL_LIVELINESS:
      return CASE_PARTICIPANT_TIMER;
    case PARTICIPANT_EVENT_WRITER_LIVELINESS:
    case PARTICIPANT_EVENT_WRITER_DEADLINE:
      return CASE_ENTITY;
    case PARTICIPANT_EVENT_LEASE_CHECK:
      return CASE_LEASE_CHECK;
    case PARTICIPANT_EVENT_REMOTE_PARTICIPANT_CHANGED:
    case PARTICIPANT_EVENT_REMOTE_PUBLICATION_CHANGED:
    case PARTICIPANT_EVENT_REMOTE_SUBSCRIPTION_CHANGED:
      return CASE_REMOTE_CHANGED;
    case PARTICIPANT_EVENT_NETWORK_CHANGED:
      return CASE_NETWORK_CHANGED;
    case PARTICIPANT_EVENT_READER_LIVELINESS:
      return CASE_READER_LIVELINESS;
    case PARTICIPANT_EVENT_STATISTICS:
      return CASE_STATISTICS;
    case PARTICIPANT_EVENT_DATA:
      return CASE_DATA;
    case PARTICIPANT_EVENT_SECURE_PARTICIPANT_WRITE:
    case PARTICIPANT_EVENT_SECURE_PUBLICATIONS_WRITE:
    case PARTICIPANT_EVENT_SECURE_SUBSCRIPTIONS_WRITE:
    case PARTICIPANT_EVENT_SECURE_PARTICIPANT_MESSAGE_WRITE:
    case 0x1004:
    case PARTICIPANT_EVENT_VOLATILE_MESSAGE_WRITE:
    case PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT:
    case PARTICIPANT_EVENT_FINISH_AUTH_EXCHANGE:
      return CASE_SECURITY;
    case PARTICIPANT_EVENT_SECURITY_LOG:
    case PARTICIPANT_EVENT_CREATE_SECURITY_LOG_WRITER:
      return CASE_SECURITY_PARTICIPANT;
    case PARTICIPANT_EVENT_WRITER_DATA:
    case PARTICIPANT_EVENT_READER_DATA:
      return CASE_ENDPOINT_DATA;
    default:
      return CASE_NONE;
  }
}

void release_entity(uint64_t word) {
  if (word != 0) EntityRef_release(&reinterpret_cast<EntityHeader *>(uintptr_t(word))->ref);
}

void release_writer_proxy(uint64_t word) {
  if (word != 0) EntityRef_release(&reinterpret_cast<DataWriterProxy *>(uintptr_t(word))->ref);
}

void release_data(uint64_t word) {
  if (word != 0) Data_free(reinterpret_cast<Data *>(uintptr_t(word)));
}

void free_word(uint64_t word) {
  std::free(reinterpret_cast<void *>(uintptr_t(word)));
}

// An event that names a remote participant record holds one count on it.
void release_proxy(uint64_t word) {
  if (word != 0) EntityRef_release(&reinterpret_cast<DomainParticipantProxy *>(uintptr_t(word))->ref);
}

RtpsParticipant *participant_of(uint64_t word) {
  return reinterpret_cast<RtpsParticipant *>(uintptr_t(word));
}

// The discovery of the participant whose SPDP writer an announcement holds.
const RtpsDiscoveryHooks *announcing_participant(korvo_event_node *node) {
  auto *writer = reinterpret_cast<RtpsWriter *>(uintptr_t(node->word1));
  return writer != nullptr ? writer->participant->discovery : nullptr;
}

// The participant a security event runs for: its first word holds one of
// the participant's built-in writers.
RtpsParticipant *security_event_participant(korvo_event_node *node) {
  return reinterpret_cast<RtpsWriter *>(uintptr_t(node->word1))->participant;
}

// A generic call event: word 1 is a function of one to three of the
// following words; bits 24 to 26 free words 2 to 4 afterwards.
void dispatch_call(korvo_event_node *node) {
  const uint32_t arity = node->type >> 28;
  void *fn = reinterpret_cast<void *>(uintptr_t(node->word1));
  auto w = [](uint64_t word) { return reinterpret_cast<void *>(uintptr_t(word)); };
  if (fn != nullptr) {
    switch (arity) {
      case 1:
      case 4:
        reinterpret_cast<void (*)(void *)>(fn)(w(node->word2));
        break;
      case 2:
      case 5:
        reinterpret_cast<void (*)(void *, void *)>(fn)(w(node->word2), w(node->word3));
        break;
      case 3:
      case 6:
        reinterpret_cast<void (*)(void *, void *, void *)>(fn)(w(node->word2), w(node->word3), w(node->word4));
        break;
      default:
        break;
    }
  }
  if ((node->type & 0x01000000u) != 0) free_word(node->word2);
  if ((node->type & 0x02000000u) != 0) free_word(node->word3);
  if ((node->type & 0x04000000u) != 0) free_word(node->word4);
}

}  // namespace

void DomainParticipant_cancel_event(korvo_event_node *node) {
  switch (event_case(node->type)) {
    case CASE_ANNOUNCE:
      release_entity(node->word1);
      release_proxy(node->word2);
      break;
    case CASE_PARTICIPANT_TIMER:
    case CASE_ENTITY:
      release_entity(node->word1);
      break;
    case CASE_LEASE_CHECK:
      release_proxy(node->word1);
      release_entity(node->word2);
      break;
    case CASE_REMOTE_CHANGED:
    case CASE_NETWORK_CHANGED:
    case CASE_STATISTICS:
      // The application's events: the DCPS side knows what they hold.
      if (node->word2 != 0) participant_of(node->word2)->upcalls->cancel_event(node);
      break;
    case CASE_READER_LIVELINESS:
      release_entity(node->word1);
      release_writer_proxy(node->word2);
      break;
    case CASE_DATA:
      release_data(node->word2);
      break;
    case CASE_ENDPOINT_DATA:
      release_entity(node->word1);
      release_data(node->word2);
      break;
    case CASE_SECURITY:
    case CASE_SECURITY_PARTICIPANT:
      // Their posters supply cancel callbacks of their own.
      break;
    case CASE_NONE:
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant Unknown event type: %u", node->type);
      break;
  }
}

void DomainParticipant_dispatch_event(korvo_event_node *node) {
  const uint32_t family = node->type >> 28;
  if (family >= 1 && family <= 6) {
    dispatch_call(node);
    return;
  }
  if (family != 0) return;
  switch (event_case(node->type)) {
    case CASE_PARTICIPANT_TIMER:
      if (node->type == PARTICIPANT_EVENT_AUTOMATIC_LIVELINESS)
        DomainParticipant_on_automatic_liveliness(participant_of(node->word1));
      else
        DomainParticipant_on_manual_liveliness(participant_of(node->word1));
      release_entity(node->word1);
      break;
    case CASE_ENTITY: {
      auto *writer = reinterpret_cast<RtpsWriter *>(uintptr_t(node->word1));
      if (node->type == PARTICIPANT_EVENT_WRITER_LIVELINESS)
        DataWriter_on_liveliness(writer);
      else
        DataWriter_on_deadline(writer);
      release_entity(node->word1);
      break;
    }
    case CASE_ANNOUNCE:
      if (const RtpsDiscoveryHooks *ops = announcing_participant(node); ops != nullptr)
        ops->on_announce(reinterpret_cast<RtpsWriter *>(uintptr_t(node->word1)),
                         reinterpret_cast<DomainParticipantProxy *>(uintptr_t(node->word2)));
      DomainParticipant_cancel_event(node);
      break;
    case CASE_LEASE_CHECK:
      if (const RtpsDiscoveryHooks *ops = participant_of(node->word2)->discovery; ops != nullptr)
        ops->on_lease_check(reinterpret_cast<DomainParticipantProxy *>(uintptr_t(node->word1)),
                            participant_of(node->word2));
      DomainParticipant_cancel_event(node);
      break;
    case CASE_READER_LIVELINESS:
      // The lease check gives back both counts the event holds.
      DataReader_on_liveliness(reinterpret_cast<RtpsReader *>(uintptr_t(node->word1)),
                               reinterpret_cast<DataWriterProxy *>(uintptr_t(node->word2)));
      break;
    case CASE_DATA:
      DomainParticipant_route_record(participant_of(node->word1), reinterpret_cast<Data *>(uintptr_t(node->word2)));
      break;
    case CASE_REMOTE_CHANGED:
    case CASE_NETWORK_CHANGED:
    case CASE_STATISTICS:
      // The application's events, run by the DCPS side (which also gives
      // back what they hold).
      participant_of(node->word2)->upcalls->dispatch_event(node);
      break;
    case CASE_SECURITY:
      if (node->type == PARTICIPANT_EVENT_FINISH_AUTH_EXCHANGE) {
        DomainParticipant_finish_auth_exchange(participant_of(node->word1),
                                               reinterpret_cast<const uint8_t *>(uintptr_t(node->word2)),
                                               reinterpret_cast<void *>(uintptr_t(node->word3)));
        release_entity(node->word1);
        free_word(node->word2);
        break;
      }
      {
        // Discovery runs the plug-in's requests and the handshake timer; the
        // referenced first word and the copied remote GUID stay ours to give
        // back (the timer's GUID copy is the handler's once it ran).
        const RtpsDiscoveryHooks *ops = security_event_participant(node)->discovery;
        const bool ran = ops != nullptr && ops->on_security_event(node);
        release_entity(node->word1);
        if (node->type == 0x1004 || node->type == PARTICIPANT_EVENT_VOLATILE_MESSAGE_WRITE ||
            (node->type == PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT && !ran))
          free_word(node->word2);
        break;
      }
    case CASE_SECURITY_PARTICIPANT: {
      // The plug-in's log requests, run by the DCPS side; the log sample a
      // request carries is a copy of the plug-in's, ours to free after.
      RtpsParticipant *p = participant_of(node->word1);
      if (node->type == PARTICIPANT_EVENT_CREATE_SECURITY_LOG_WRITER)
        p->upcalls->create_security_log_writer(p);
      else
        p->upcalls->write_security_log(p, reinterpret_cast<const void *>(uintptr_t(node->word3)));
      release_entity(node->word1);
      if (node->type == PARTICIPANT_EVENT_SECURITY_LOG)
        DDS_Security_BuiltinLoggingTypeTypeSupport_free(
            reinterpret_cast<DDS_Security_BuiltinLoggingType *>(uintptr_t(node->word3)));
      break;
    }
    case CASE_ENDPOINT_DATA:
      // Nothing handles these hand-overs yet: the event gives back what it holds.
      DomainParticipant_cancel_event(node);
      break;
    case CASE_NONE:
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant Unknown event type: %u", node->type);
      break;
  }
}
