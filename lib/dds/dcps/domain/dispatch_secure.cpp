// Secured receive and the end of the security handshake. A participant
// decodes a protected submessage or message only with a security handle and
// a plug-in that can decrypt; without them the protected record is logged
// and dropped by the caller, since its content cannot be read.
#include "data.h"
#include "domain_log_internal.h"
#include "participant.h"
#include "participant_proxy.h"

namespace {

// Decryption is a service the security plug-in offers; the table the bridge
// installs carries the send-side transforms only, so a protected record that
// reaches a participant with a handle cannot be opened either.
bool can_decrypt(const dds_DomainParticipant *) {
  return false;
}

}  // namespace

void DomainParticipant_on_encoded_submessage(dds_DomainParticipant *participant, Data *record) {
  if (participant->rtps.security_handle == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_INFO, "Participant Failed to read a submessage. it's encrypt submessage.");
    return;
  }
  if (!can_decrypt(participant)) {
    const uint8_t *s = record->source_prefix;
    DOMAIN_LOG(GLOG_LEVEL_INFO,
               "Participant Failed to decrypt encrypted submessage from %02x%02x%02x%02x %02x%02x%02x%02x "
               "%02x%02x%02x%02x",
               s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]);
  }
}

void DomainParticipant_on_encoded_rtps_message(dds_DomainParticipant *participant, Data *) {
  if (participant->rtps.security_handle == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot decode secure rtps message");
    return;
  }
  if (!can_decrypt(participant)) DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant Failed to decrypt a message");
}

void DomainParticipant_finish_auth_exchange(dds_DomainParticipant *participant, const uint8_t remote_prefix[12],
                                            void *) {
  if (participant == nullptr || remote_prefix == nullptr) return;
  DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(participant, remote_prefix);
  if (remote == nullptr) return;
  EntityRef_release(&remote->ref);
  const uint8_t *s = remote_prefix;
  DOMAIN_LOG(GLOG_LEVEL_INFO,
             "Participant Finish auth exchange with [%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x]", s[0], s[1],
             s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]);
  // The handshake is over: its pending resends to that participant go.
  (void)korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT,
                           select_guid_prefix_event_cancel_selector,
                           uint64_t(reinterpret_cast<uintptr_t>(remote_prefix)));
}
