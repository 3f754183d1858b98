// The secure SPDP reader. Only plain SPDP creates a remote participant's
// record; what arrives on the secure twin refreshes the lease of a known
// participant or ends it. A disposal is recognised by its status info, as on
// the plain reader: a payload-less sample that carries inline QoS without
// the disposed or unregistered bits is a refresh. With a security handle,
// only what the plug-in opened counts: a plain submessage addressed to the
// secure reader id could otherwise end an authenticated participant.
#include <pthread.h>

#include <atomic>

#include "auth_endpoints.h"
#include "builtin_topic_feed.h"
#include "data.h"
#include "rtps_reader.h"
#include "discovery_log_internal.h"
#include "rtps_participant.h"
#include "participant_proxy.h"
#include "pthread_guard.h"
#include "remote_participant.h"
#include "rtps_param.h"
#include "rtps_param_values.h"

namespace {

constexpr uint32_t kDisposedOrUnregistered = 0x3;

bool is_disposal(const Data *data) {
  uint32_t status = 0;
  return data->sample.inline_qos_length != 0 && rtps_Parameter_load(data, true, PID_STATUS_INFO, &status) &&
         (status & kDisposedOrUnregistered) != 0;
}

}  // namespace

int BuiltinParticipantSecureReader_on_data_available(RtpsReader *reader, Data *data) {
  if (reader == nullptr || data == nullptr) {
    if (data != nullptr) Data_free(data);
    return 0;
  }
  RtpsParticipant *participant = reader->participant;
  const bool disposal = is_disposal(data);
  const uint8_t *p = data->source_prefix;
  const uint32_t w = data->writer_id;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataReader Recv Secure SPDP(p%s) from " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
                disposal ? "[UD]" : "", DISCOVERY_PREFIX_ARGS(p), w >> 24, (w >> 16) & 0xff, (w >> 8) & 0xff, w & 0xff);
  if (participant->rtps.security_handle != nullptr && data->opened == 0) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Ignore unprotected Secure SPDP from " DISCOVERY_PREFIX_FORMAT,
                  DISCOVERY_PREFIX_ARGS(p));
    Data_free(data);
    return 0;
  }
  DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(participant, p);
  if (record == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataReader Failed to find DomainParticipantProxy[" DISCOVERY_PREFIX_FORMAT "]",
                  DISCOVERY_PREFIX_ARGS(p));
    Data_free(data);
    return 0;
  }
  if (disposal) {
    participant->upcalls->remote_participant_changed(participant, record, nullptr);
    (void)DomainParticipantProxy_delete(record);
  } else {
    {
      korvo::WriteGuard guard(&record->lease_lock);
      record->last_source_time = data->source_timestamp;
      record->last_reception_time.store(data->timestamp, std::memory_order_relaxed);
    }
    DISCOVERY_LOG(GLOG_LEVEL_DEBUG, "DataReader DomainParticipantProxy updated: " DISCOVERY_PREFIX_FORMAT,
                  DISCOVERY_PREFIX_ARGS(p));
    // The secure built-in participant topic shows the participant once it
    // announced itself securely; the announcements after that refresh its
    // lease and change nothing there.
    if (Data_has_serialized(data) && std::atomic_ref<uint8_t>(record->secure_topic_told).exchange(1) == 0)
      BuiltinTopic_deliver(reader, data, p, BUILTIN_TOPIC_PARTICIPANT_ENTITY_ID);
  }
  EntityRef_release(&record->ref);
  Data_free(data);
  return 0;
}
