// Secured receive and the end of the security handshake. A protected
// submessage or message is opened by the security plug-in into a bounded
// buffer; the plain bytes are the peer's and go through the ordinary parser,
// and the records it makes are routed as any received record. A protected
// record that reaches a participant without a security handle, or that the
// plug-in cannot open, is logged and dropped by the caller.
#include <array>
#include <cstring>

#include "data.h"
#include "dispatch_internal.h"
#include "dcps_log.h"
#include "rtps_participant.h"
#include "participant_proxy.h"
#include "rtps_parse.h"
#include "rtps_secure.h"

namespace {

// Room for the plain form of one protected submessage or message: a UDP
// datagram never carries more.
constexpr uint32_t kPlainRoom = 65536;
using PlainBuffer = std::array<uint8_t, kPlainRoom>;

// The participant GUID of the record's sender: the decryption keys belong to
// the participant, not to the endpoint.
void sender_guid(const Data *record, uint8_t guid[16]) {
  std::memcpy(guid, record->source_prefix, 12);
  guid[12] = uint8_t(PARTICIPANT_ENTITY_ID >> 24);
  guid[13] = uint8_t(PARTICIPANT_ENTITY_ID >> 16);
  guid[14] = uint8_t(PARTICIPANT_ENTITY_ID >> 8);
  guid[15] = uint8_t(PARTICIPANT_ENTITY_ID);
}

// Kinds the dispatcher routes; a plain submessage that leaves the record at
// anything else (INFO_TS, PAD, nothing at all) carried no record.
bool is_record_kind(uint16_t kind) {
  switch (kind) {
    case RTPS_KIND_ACKNACK:
    case RTPS_KIND_HEARTBEAT:
    case RTPS_KIND_GAP:
    case RTPS_KIND_NACK_FRAG:
    case RTPS_KIND_HEARTBEAT_FRAG:
    case RTPS_KIND_DATA:
    case RTPS_KIND_DATA_FRAG:
    case RTPS_KIND_SEC_PREFIX:
    case RTPS_KIND_SRTPS_PREFIX:
      return true;
    default:
      return false;
  }
}

// The record of one decrypted submessage, with the receiver state of the
// protected one; null when the bytes make no record. The sender stays the one
// whose keys opened the bytes, whatever an INFO_SRC inside says.
Data *record_of_submessage(const Data *secured, uint8_t *plain, uint32_t length) {
  Data *record = Data_alloc();
  if (record == nullptr) return nullptr;
  std::memcpy(record, secured, offsetof(Data, flags));
  record->kind = 0;
  uint8_t *cursor = plain;
  uint32_t remaining = length;
  if (rtps_read_Submessage(&cursor, &remaining, record) != rtps_RETCODE_OK || !is_record_kind(record->kind)) {
    Data_free(record);
    return nullptr;
  }
  std::memcpy(record->source_prefix, secured->source_prefix, sizeof record->source_prefix);
  record->opened = 1;
  return record;
}

}  // namespace

void DomainParticipant_on_encoded_submessage(RtpsParticipant *participant, Data *record) {
  void *handle = participant->rtps.security_handle;
  if (handle == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_INFO, "Participant Failed to read a submessage. it's encrypt submessage.");
    return;
  }
  SECURITY_PLUGIN_API *api = security_plugin();
  uint8_t guid[16];
  sender_guid(record, guid);
  PlainBuffer plain;
  uint32_t length = 0;
  bool error = false;
  const bool opened = api != nullptr && record->secure.secure_bytes != nullptr &&
                      api->decrypt_submessage(handle, guid, record->secure.secure_bytes, record->secure.secure_length,
                                              &error, plain.data(), kPlainRoom, &length) &&
                      length <= kPlainRoom;
  Data *plain_record = opened ? record_of_submessage(record, plain.data(), length) : nullptr;
  if (plain_record == nullptr) {
    if (error) {
      const uint8_t *s = record->source_prefix;
      DOMAIN_LOG(GLOG_LEVEL_INFO,
                 "Participant Failed to decrypt encrypted submessage from %02x%02x%02x%02x %02x%02x%02x%02x "
                 "%02x%02x%02x%02x",
                 s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]);
    } else {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Failed to decrypt encrypted submessage; invalid submessage");
    }
    return;
  }
  // Queued behind the records already waiting, as a received one would be.
  DomainParticipant_post_records(participant, &plain_record, 1);
}

void DomainParticipant_on_encoded_rtps_message(RtpsParticipant *participant, Data *record) {
  void *handle = participant->rtps.security_handle;
  if (handle == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot decode secure rtps message");
    return;
  }
  SECURITY_PLUGIN_API *api = security_plugin();
  uint8_t guid[16];
  sender_guid(record, guid);
  PlainBuffer plain;
  uint32_t length = 0xFFFF;
  const bool opened = api != nullptr && record->secure.secure_bytes != nullptr &&
                      api->decrypt_message(handle, guid, record->secure.secure_bytes, record->secure.secure_length,
                                           plain.data(), &length) &&
                      length <= 0xFFFF;
  if (!opened) {
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant Failed to decrypt a message");
    return;
  }
  std::array<Data *, RTPS_MAX_RECORDS_PER_MESSAGE> records;
  uint8_t *cursor = plain.data();
  uint32_t remaining = length;
  const size_t count = rtps_read_Data(&cursor, &remaining, records.data(), records.size(),
                                      DomainParticipant_message_filter, participant);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(records[i]->source_prefix, record->source_prefix, sizeof record->source_prefix);
    records[i]->timestamp = record->timestamp;
    records[i]->opened = 1;
  }
  DomainParticipant_post_records(participant, records.data(), count);
}

void DomainParticipant_finish_auth_exchange(RtpsParticipant *participant, const uint8_t remote_prefix[12],
                                            void *announcement) {
  SECURITY_PLUGIN_API *api = security_plugin();
  auto drop = [&] {
    if (announcement != nullptr && api != nullptr) api->destroy_crypto_announce_message(announcement);
  };
  if (participant == nullptr || remote_prefix == nullptr) return drop();
  DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(participant, remote_prefix);
  if (remote == nullptr) return drop();
  const uint8_t *s = remote_prefix;
  DOMAIN_LOG(GLOG_LEVEL_INFO,
             "Participant Finish auth exchange with [%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x]", s[0], s[1],
             s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]);
  // The handshake is over: its pending resends to that participant go.
  (void)korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT,
                           select_guid_prefix_event_cancel_selector,
                           uint64_t(reinterpret_cast<uintptr_t>(remote_prefix)));
  // The key-exchange endpoints, the tokens and the built-in connection are
  // discovery's; without it the announcement has nowhere to go.
  const RtpsDiscoveryHooks *ops = participant->discovery;
  if (ops != nullptr) {
    ops->finish_authentication(remote, announcement);
  } else {
    drop();
  }
  EntityRef_release(&remote->ref);
}
