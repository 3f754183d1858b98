// The built-in discovery topics as the application reads them: copies of
// the records discovery accepted, and departures discovery decided.
#include "builtin_topic_feed.h"

#include <cstdlib>
#include <cstring>

#include "data.h"
#include "ref.h"
#include "rtps_message.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "rtps_reader.h"
#include "rtps_time.h"

namespace {

constexpr uint32_t kDisposedAndUnregistered = 0x3;

// The plain and the secure reader of each kind, and the writer id a
// departure names (the built-in writer of the plain pair).
struct KindSlots {
  BuiltinEndpointSlot plain;
  BuiltinEndpointSlot secure;
  uint32_t writer_id;
  uint32_t reader_id;
};

KindSlots slots_of(DiscoveredEntity kind) {
  switch (kind) {
    case DiscoveredEntity::kParticipant:
      return {BUILTIN_SLOT_PARTICIPANT_READER, BUILTIN_SLOT_PARTICIPANT_SECURE_READER, 0x000100c2u, 0x000100c7u};
    case DiscoveredEntity::kPublication:
      return {BUILTIN_SLOT_PUBLICATIONS_READER, BUILTIN_SLOT_PUBLICATIONS_SECURE_READER, 0x000003c2u, 0x000003c7u};
    case DiscoveredEntity::kSubscription:
      break;
  }
  return {BUILTIN_SLOT_SUBSCRIPTIONS_READER, BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_READER, 0x000004c2u, 0x000004c7u};
}

// A payload-less DATA with key hash (prefix, entity_id) and status
// disposed|unregistered as inline QoS, stamped now; null when memory is
// short. Encoded little-endian and flagged so, as if received that way: the
// cache reads the status in the record's own byte order.
Data *departure_record(const uint8_t prefix[12], uint32_t entity_id, const KindSlots &slots) {
  Data *data = Data_alloc();
  if (data == nullptr) return nullptr;
  std::memcpy(data->source_prefix, prefix, sizeof data->source_prefix);
  data->writer_id = slots.writer_id;
  data->reader_id = slots.reader_id;
  data->source_timestamp = rtps_time();
  data->timestamp = data->source_timestamp;
  data->kind = RTPS_KIND_DATA;
  data->flags = RTPS_FLAG_E | RTPS_FLAG_Q;
  rtps_Parameter *params[2] = {};
  uint32_t count = 0;
  bool ok = rtps_Parameter_add(params, &count, rtps_KeyHash_alloc(prefix, entity_id));
  if (ok) ok = rtps_Parameter_add(params, &count, rtps_StatusInfo_alloc(kDisposedAndUnregistered));
  const uint32_t length = rtps_Parameter_get_length(params, count, true);
  DataRef *ref = ok ? DataRef_create_w_pool(length) : nullptr;
  if (ref == nullptr || rtps_serialize_PL(ref->memory, length, params, count, true) != rtps_RETCODE_OK) {
    if (ref != nullptr) DataRef_release(ref, nullptr, nullptr);
    for (uint32_t i = 0; i < count; ++i) std::free(params[i]);
    Data_free(data);
    return nullptr;
  }
  data->sample.inline_qos = ref;
  data->sample.inline_qos_length = length;
  return data;
}

}  // namespace

void BuiltinTopic_deliver(RtpsReader *reader, const Data *data, const uint8_t prefix[12], uint32_t entity_id) {
  if (reader == nullptr || data == nullptr) return;
  Data *copy = Data_clone(data);
  if (copy == nullptr) return;
  (void)Data_set_writer_proxy(copy, nullptr);
  std::memcpy(copy->sample.key_hash, prefix, 12);
  for (int i = 0; i < 4; ++i) copy->sample.key_hash[12 + i] = uint8_t(entity_id >> (24 - 8 * i));
  // The cached sample keeps bytes of its own, not the receive buffer its
  // record came in.
  if (Data_has_serialized(copy)) {
    // `data` keeps the shared stream, and these bytes, alive.
    const uint64_t size = Data_get_serialized_size(copy);
    const void *bytes = Data_get_serialized_data(copy);
    const uint8_t serialized = copy->sample.payload_is_serialized;
    void *own = bytes != nullptr ? Data_alloc_serialized_dirty(copy, size) : nullptr;
    if (own == nullptr) {
      Data_free(copy);
      return;
    }
    std::memcpy(own, bytes, size);
    copy->sample.payload_is_serialized = serialized;
  }
  if (copy->sample.inline_qos != nullptr && copy->sample.inline_qos_length != 0) {
    DataRef *own = DataRef_create_w_pool(copy->sample.inline_qos_length);
    if (own == nullptr) {
      Data_free(copy);
      return;
    }
    std::memcpy(own->memory, copy->sample.inline_qos->memory, copy->sample.inline_qos_length);
    DataRef_release(copy->sample.inline_qos, nullptr, nullptr);
    copy->sample.inline_qos = own;
  }
  // A full cache refuses the copy for the application alone.
  if (reader->upcalls->deliver(reader, copy)) reader->upcalls->data_available(reader);
}

void BuiltinTopic_depart(RtpsParticipant *participant, DiscoveredEntity kind, const uint8_t prefix[12],
                         uint32_t entity_id) {
  if (participant == nullptr || !DomainParticipant_is_enabled(participant)) return;
  const KindSlots slots = slots_of(kind);
  RtpsReader *readers[2] = {DomainParticipant_builtin_reader(participant, slots.plain),
                            DomainParticipant_builtin_reader(participant, slots.secure)};
  if (readers[0] == nullptr && readers[1] == nullptr) return;
  Data *departure = departure_record(prefix, entity_id, slots);
  if (departure == nullptr) return;
  for (RtpsReader *reader : readers) BuiltinTopic_deliver(reader, departure, prefix, entity_id);
  Data_free(departure);
}
