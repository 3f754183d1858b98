// The participant message: writer liveliness asserted to remote participants
// (ParticipantMessageData, 28 bytes), sent by the plain and the secure
// participant-message writers and received by their readers, where it keeps
// the sender's lease and the leases of its writers of the kind it asserts
// (AUTOMATIC or MANUAL_BY_PARTICIPANT), reviving those that had lost it.
//
// Lock order while receiving: the record's lease lock alone, then its writer
// table mutex, then each discovery record's proxy mutex.
#include "participant_message.h"

#include <cstring>

#include "data.h"
#include "rtps_reader.h"
#include "rtps_writer.h"
#include "endpoint.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "remote_participant.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "spdp_internal.h"

namespace {

struct Channel {
  uint32_t writer_id;
  uint32_t reader_id;
  const char *write_trace;
  const char *send_line;
  const char *receive_line;
  const char *illegal_line;
  bool secure;
};

constexpr Channel PLAIN{
    PARTICIPANT_MESSAGE_WRITER_ENTITY_ID,
    PARTICIPANT_MESSAGE_READER_ENTITY_ID,
    "DataWriter BuiltinParticipantMessageWriter_write_liveliness: reader: " DISCOVERY_PREFIX_FORMAT,
    "DataWriter Send DATA(m) from \t%04x to " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
    "DataReader Recv P2P(DATA[m])\t%04x from " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
    "DataReader Illegal P2P(DATA[m]) message: encapsulation: %0x",
    false,
};
constexpr Channel SECURE{
    SECURE_PARTICIPANT_MESSAGE_WRITER_ENTITY_ID,
    SECURE_PARTICIPANT_MESSAGE_READER_ENTITY_ID,
    "DataWriter BuiltinParticipantMessageSecureWriter_write_liveliness: reader: " DISCOVERY_PREFIX_FORMAT,
    "DataWriter Send Secure DATA(m) from \t%04x to " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
    "DataReader Recv Secure P2P(DATA[m])\t%04x from " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
    "DataReader Illegal Secure P2P(DATA[m]) message: encapsulation: %0x",
    true,
};

#define ID_ARGS(id) ((id) >> 24) & 0xff, ((id) >> 16) & 0xff, ((id) >> 8) & 0xff, (id)&0xff

int write_liveliness(const Channel &channel, RtpsWriter *writer, DomainParticipantProxy *record, uint32_t kind) {
  if (writer == nullptr) return 1;
  static constexpr uint8_t NONE[12] = {};
  const uint8_t *remote = record != nullptr ? record->guid_prefix : NONE;
  DISCOVERY_LOG(GLOG_LEVEL_VERBOSE, channel.write_trace, DISCOVERY_PREFIX_ARGS(remote));
  Data *data = Data_alloc();
  if (data == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate data");
    return 1;
  }
  data->kind = RTPS_KIND_DATA;
  std::memcpy(data->source_prefix, writer->participant->rtps.guid_prefix, 12);
  data->writer_id = channel.writer_id;
  data->reader_id = channel.reader_id;
  data->source_timestamp = rtps_time();
  auto *bytes = static_cast<uint8_t *>(Data_alloc_serialized_dirty(data, PARTICIPANT_MESSAGE_SIZE));
  if (bytes == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    Data_free(data);
    return 1;
  }
  participant_message_encode(bytes, writer->participant->rtps.guid_prefix, kind);
  data->sample.payload_is_serialized = 1;
  const uint8_t *d = data->destination_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, channel.send_line, data->writer_id, DISCOVERY_PREFIX_ARGS(d),
                ID_ARGS(data->reader_id));
  const dds_ReturnCode_t rc = DataWriter_try_write_data(writer, data);
  if (rc != dds_RETCODE_OK) Data_free(data);
  return int(rc);
}

// Whether the local participant authenticated the sender: only then does the
// sender's lease depend on the secure channel alone.
bool authenticated(const RtpsParticipant *participant, const DomainParticipantProxy *record) {
  return participant->rtps.security_handle != nullptr &&
         (record->builtin_endpoint_set & BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_WRITER) != 0;
}

// With a security plug-in, protected liveliness counts only through the
// secure channel and unprotected liveliness only through the plain one; a
// writer without any proxy is skipped by both. Called under the info's
// proxy mutex, with its proxy list.
bool counts_on(const Channel &channel, void *handle, SECURITY_PLUGIN_API *api, const pn_linkedlist *proxies) {
  if (handle == nullptr || api == nullptr || api->is_discovered_datawriter_liveliness_protected == nullptr) return true;
  const pn_linkedlist_node *first = proxies->head;
  if (first == nullptr) return false;
  const auto *proxy = static_cast<const DataWriterProxy *>(first->element);
  return api->is_discovered_datawriter_liveliness_protected(handle, proxy->crypto_handle) == channel.secure;
}

// The liveliness kind of the sender's writers that a message of `kind`
// asserts; false for a kind that asserts none of them.
bool asserted_kind(uint32_t kind, dds_LivelinessQosPolicyKind *out) {
  if (kind == PARTICIPANT_MESSAGE_KIND_AUTOMATIC) {
    *out = dds_AUTOMATIC_LIVELINESS_QOS;
  } else if (kind == PARTICIPANT_MESSAGE_KIND_MANUAL) {
    *out = dds_MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
  } else {
    return false;
  }
  return true;
}

// Every proxy of the sender's writers of liveliness kind `kind` was heard
// from at `when`, and one that had lost liveliness is alive again for its
// local reader.
void assert_writers(const Channel &channel, RtpsParticipant *participant, DomainParticipantProxy *record,
                    dds_LivelinessQosPolicyKind kind, rtps_Time when) {
  void *handle = participant->rtps.security_handle;
  SECURITY_PLUGIN_API *api = security_plugin();
  korvo::MutexGuard table(&record->writer_infos_lock);
  pn_iterator it;
  pn_map_view *values = record->datawriter_infos->value_view;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it)) {
    auto *info = static_cast<DataWriterInfo *>(values->iterator->next(&it));
    if (info->qos.liveliness.kind != kind) continue;
    DataWriterInfo_with_proxies(info, [&](const pn_linkedlist *proxies) {
      for (pn_linkedlist_node *node = counts_on(channel, handle, api, proxies) ? proxies->head : nullptr;
           node != nullptr; node = node->next)
        DataWriterProxy_assert_liveliness(static_cast<DataWriterProxy *>(node->element), when);
    });
  }
}

void on_data_available(const Channel &channel, RtpsReader *reader, Data *data) {
  const uint8_t *p = data->source_prefix;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, channel.receive_line, data->reader_id, DISCOVERY_PREFIX_ARGS(p),
                ID_ARGS(data->writer_id));
  // The kind sits behind the encapsulation and the sender's prefix; a
  // message too short to hold it keeps only the participant's lease.
  uint32_t kind = 0;
  if (Data_has_serialized(data)) {
    const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(data));
    const uint64_t size = Data_get_serialized_size(data);
    const uint16_t encapsulation = size >= 2 ? uint16_t(uint16_t(bytes[0]) << 8 | bytes[1]) : uint16_t(0xffff);
    if (encapsulation != 0x0001 && encapsulation != 0x0000) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN, channel.illegal_line, encapsulation);
      return;
    }
    if (size >= 20) kind = uint32_t(bytes[16]) << 24 | uint32_t(bytes[17]) << 16 | uint32_t(bytes[18]) << 8 | bytes[19];
  } else if (channel.secure) {
    return;
  }
  RtpsParticipant *participant = reader->participant;
  DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(participant, p);
  if (record == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_DEBUG,
                  "DataReader Cannot find DomainParticipantProxy(guidPrefix=" DISCOVERY_PREFIX_FORMAT ")",
                  DISCOVERY_PREFIX_ARGS(p));
    return;
  }
  if (channel.secure || !authenticated(participant, record)) {
    korvo::WriteGuard guard(&record->lease_lock);
    record->last_source_time = data->source_timestamp;
    record->last_reception_time.store(data->timestamp, std::memory_order_relaxed);
  }
  dds_LivelinessQosPolicyKind asserted{};
  if (asserted_kind(kind, &asserted)) assert_writers(channel, participant, record, asserted, rtps_time());
  EntityRef_release(&record->ref);
}

}  // namespace

void participant_message_encode(uint8_t out[PARTICIPANT_MESSAGE_SIZE], const uint8_t prefix[12], uint32_t kind) {
  static constexpr uint8_t CDR_LE[4] = {0x00, 0x01, 0x00, 0x00};
  std::memcpy(out, CDR_LE, 4);
  std::memcpy(out + 4, prefix, 12);
  // The kind is an octet array: its bytes go out high byte first.
  out[16] = uint8_t(kind >> 24);
  out[17] = uint8_t(kind >> 16);
  out[18] = uint8_t(kind >> 8);
  out[19] = uint8_t(kind);
  // One data octet: the sequence length (little-endian), the 0, padding.
  static constexpr uint8_t DATA_SEQUENCE[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(out + 20, DATA_SEQUENCE, 8);
}

int BuiltinParticipantMessageWriter_write_liveliness(RtpsWriter *writer, DomainParticipantProxy *record,
                                                     uint32_t kind) {
  return write_liveliness(PLAIN, writer, record, kind);
}

int BuiltinParticipantMessageSecureWriter_write_liveliness(RtpsWriter *writer, DomainParticipantProxy *record,
                                                           uint32_t kind) {
  return write_liveliness(SECURE, writer, record, kind);
}

int BuiltinParticipantMessageReader_on_data_available(RtpsReader *reader, Data *data) {
  if (data == nullptr) return 0;
  if (reader != nullptr) on_data_available(PLAIN, reader, data);
  Data_free(data);
  return 0;
}

int BuiltinParticipantMessageSecureReader_on_data_available(RtpsReader *reader, Data *data) {
  if (data == nullptr) return 0;
  if (reader != nullptr) on_data_available(SECURE, reader, data);
  Data_free(data);
  return 0;
}

void ParticipantMessage_assert_liveliness(RtpsParticipant *participant, bool manual) {
  if (participant == nullptr) return;
  RtpsWriter *plain = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER);
  RtpsWriter *secure = DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_WRITER);
  const uint32_t kind = manual ? PARTICIPANT_MESSAGE_KIND_MANUAL : PARTICIPANT_MESSAGE_KIND_AUTOMATIC;
  bool failed = false;
  // Written outside the table's lock: delivery in this process takes a
  // remote record's lock and then, in the other participant, its table's.
  for (DomainParticipantProxy *record : DomainParticipant_counted_participant_proxies(participant)) {
    // The automatic round stops sending at the first failure.
    if (!failed && plain != nullptr && BuiltinParticipantMessageWriter_write_liveliness(plain, record, kind) != 0) {
      failed = !manual;
    } else if (!failed && secure != nullptr &&
               BuiltinParticipantMessageSecureWriter_write_liveliness(secure, record, kind) != 0) {
      failed = !manual;
    }
    EntityRef_release(&record->ref);
  }
}
