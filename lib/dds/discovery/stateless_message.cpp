// The authentication handshake's endpoints: each handshake message goes by
// unicast to one remote participant outside the writer's history, a pending
// handshake is driven every 50 ms for as long as the plug-in reports it
// pending, and received messages (reassembled when fragmented) go to the
// plug-in together with the local participant's own SPDP data.
//
// The handshake timer's writer reference and GUID copy belong to the queued
// event: the handler frees the copy when the timer ends or hands it to the
// re-armed event, the dispatcher releases the reference, and the cancel
// callback releases both when the event is cancelled or refused.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "auth_endpoints.h"
#include "data.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "discovery_log_internal.h"
#include "event.h"
#include "fragment_reassembly_internal.h"
#include "rtps_participant.h"
#include "participant_proxy.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "spdp.h"

namespace {

constexpr uint8_t kPayloadHeader[4] = {0x00, 0x01, 0x00, 0x00};  // CDR_LE, options 0
constexpr size_t kPdpBufferSize = 4096;

FragmentReassembly &reassembly() {
  static FragmentReassembly table("P2P(s)", "DataReader Cannot allocate BuiltinMessage Assembly Data");
  return table;
}

void write_guid(uint8_t guid[16], const uint8_t prefix[12]) {
  std::memcpy(guid, prefix, 12);
  guid[12] = 0x00;
  guid[13] = 0x00;
  guid[14] = 0x01;
  guid[15] = 0xc1;
}

// Arm event 0x1006 for `guid` (taken over) with a new reference on the
// writer. A refused event has already given both back.
void arm_timer(RtpsWriter *writer, uint8_t *guid) {
  korvo_event *engine = writer->participant->event_engine;
  if (engine == nullptr || EntityRef_acquire(&writer->header.ref) == nullptr) {
    std::free(guid);
    return;
  }
  (void)korvo_event_add2(engine, PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT, HANDSHAKE_TIMER_NS,
                         uint64_t(uintptr_t(&writer->header)), uint64_t(uintptr_t(guid)),
                         BuiltinParticipantStatelessMessageWriter_timeout_canceled);
}

}  // namespace

Data *stateless_reassemble(const uint8_t receiver[12], Data *fragment, uint64_t now) {
  if (fragment == nullptr) return nullptr;
  if (fragment->kind == RTPS_KIND_DATA) return fragment;
  return reassembly().add(receiver, fragment, now);
}

Data *BuiltinParticipantStatelessMessageWriter_create_data(RtpsWriter *writer, DomainParticipantProxy *destination,
                                                           void *message) {
  SECURITY_PLUGIN_API *api = security_plugin();
  if (writer == nullptr || destination == nullptr || message == nullptr || api == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataWriter Null pointer on %s",
                  "BuiltinParticipantStatelessMessageWriter_create_data");
    return nullptr;
  }
  RtpsParticipant *participant = writer->participant;
  Data *data = Data_alloc();
  if (data == nullptr) return nullptr;
  data->kind = RTPS_KIND_DATA;
  std::memcpy(data->source_prefix, participant->rtps.guid_prefix, 12);
  std::memcpy(data->destination_prefix, destination->guid_prefix, 12);
  data->writer_id = STATELESS_MESSAGE_WRITER_ENTITY_ID;
  data->reader_id = STATELESS_MESSAGE_READER_ENTITY_ID;
  data->source_timestamp = rtps_time();
  data->sample.sequence_number = rtps_SequenceNumber(DataWriter_next_sequence(writer));
  void *handle = participant->rtps.security_handle;
  const uint32_t size = api->get_auth_message_size(handle, message);
  auto *payload = size != 0 ? static_cast<uint8_t *>(Data_alloc_serialized(data, 4 + size_t(size))) : nullptr;
  if (payload == nullptr) {
    api->destroy_auth_announce_message(message);
    Data_free(data);
    return nullptr;
  }
  uint32_t word = 0;
  uint8_t flag = 0;
  if (!api->announce_auth_message(handle, 0, payload + 4, &word, &flag, message)) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter DDSSEC: failed to authenticate handshake message generation");
    Data_free(data);
    return nullptr;
  }
  std::memcpy(payload, kPayloadHeader, 4);
  data->sample.payload_is_serialized = 1;
  return data;
}

void BuiltinParticipantStatelessMessageWriter_on_write(RtpsWriter *writer, const uint8_t guid[16], void *message) {
  SECURITY_PLUGIN_API *api = security_plugin();
  if (writer == nullptr || guid == nullptr || message == nullptr || api == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataWriter Invalid arguments");
    return;
  }
  RtpsParticipant *participant = writer->participant;
  DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(participant, guid);
  if (remote == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR,
                  "DataWriter Failed to find DomainParticipantProxy(guidPrefix=" DISCOVERY_PREFIX_FORMAT ")",
                  DISCOVERY_PREFIX_ARGS(guid));
    api->destroy_auth_announce_message(message);
    return;
  }
  // One timer per remote participant: the new message restarts it.
  if (participant->event_engine != nullptr)
    (void)korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_STATELESS_MESSAGE_TIMEOUT,
                             select_guid_event_cancel_selector, uint64_t(uintptr_t(guid)));
  Data *data = BuiltinParticipantStatelessMessageWriter_create_data(writer, remote, message);
  // The timer runs whether or not the message left, so the plug-in gets its
  // timeout call.
  if (auto *copy = static_cast<uint8_t *>(std::malloc(16)); copy != nullptr) {
    std::memcpy(copy, guid, 16);
    arm_timer(writer, copy);
  }
  if (data == nullptr || BuiltinParticipantWriter_write_created(writer, data, remote) != 0)
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot send P2P unicast");
  EntityRef_release(&remote->ref);
}

void BuiltinParticipantStatelessMessageWriter_timeout(RtpsWriter *writer, uint8_t *guid) {
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = writer != nullptr ? writer->participant->rtps.security_handle : nullptr;
  if (api == nullptr || handle == nullptr || guid == nullptr ||
      api->get_remote_participant_handshake_status(handle, guid) != 1) {
    std::free(guid);
    return;
  }
  api->process_handshake_timeout(handle, guid);
  arm_timer(writer, guid);
}

void BuiltinParticipantStatelessMessageWriter_timeout_canceled(korvo_event_node *node) {
  if (node->word1 != 0) EntityRef_release(&reinterpret_cast<EntityHeader *>(uintptr_t(node->word1))->ref);
  std::free(reinterpret_cast<void *>(uintptr_t(node->word2)));
}

int BuiltinParticipantStatelessMessageReader_process(RtpsReader *reader, Data *data) {
  if (reader == nullptr || data == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer on %s",
                  "BuiltinParticipantStatelessMessageReader_process");
    if (data != nullptr) Data_free(data);
    return -2;
  }
  RtpsParticipant *participant = reader->participant;
  data = stateless_reassemble(participant->rtps.guid_prefix, data, rtps_time());
  if (data == nullptr) return 0;
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = participant->rtps.security_handle;
  const bool enabled =
      std::atomic_ref<uint8_t>(reader->enabled).load() != 0 && DomainParticipant_is_enabled(participant);
  if (enabled && api != nullptr && handle != nullptr) {
    const uint8_t *source = data->source_prefix;
    DomainParticipantProxy *remote = DomainParticipant_get_participant_proxy(participant, source);
    if (remote == nullptr) {
      DISCOVERY_LOG(GLOG_LEVEL_ERROR,
                    "DataReader Failed to find DomainParticipantProxy(guidPrefix=" DISCOVERY_PREFIX_FORMAT
                    " on StatelessMessage processing",
                    DISCOVERY_PREFIX_ARGS(source));
    } else {
      const uint32_t w = data->writer_id;
      DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Recv P2P(s) from " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
                    DISCOVERY_PREFIX_ARGS(source), w >> 24, (w >> 16) & 0xff, (w >> 8) & 0xff, w & 0xff);
      const uint64_t size = Data_has_serialized(data) ? Data_get_serialized_size(data) : 0;
      // A message the plug-in can read carries at least its 4-byte header.
      if (size >= 4 && size <= UINT32_MAX) {
        uint8_t guid[16];
        write_guid(guid, source);
        uint8_t pdp[kPdpBufferSize];
        const uint32_t pdp_length = Spdp_get_serialized_pdp_be(participant, pdp, sizeof pdp);
        (void)api->detect_auth_message(handle, guid, 0, static_cast<const uint8_t *>(Data_get_serialized_data(data)),
                                       uint32_t(size), pdp, pdp_length);
      }
      EntityRef_release(&remote->ref);
    }
  }
  Data_free(data);
  return 0;
}
