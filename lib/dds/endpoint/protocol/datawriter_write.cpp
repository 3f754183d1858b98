// The writer's write path: from a sample (or a serialized buffer) to a
// numbered record in the history, then on to sending by publish mode.
//
// The hot path serializes through the type's compiled XCDR walk, made once
// per writer, so no write walks the type description; the LZ4 representation
// compresses from the writer's reusable scratch buffer.
#include <algorithm>
#include <chrono>
#include <cstring>

#include <korvodds/cdr_sample.h>
#include <korvodds/persistence.h>
#include <korvodds/xcdr_key.h>

#include "rtps_writer.h"
#include "plan_once.h"
#include "xcdr_plan_try.h"
#include "rtps_writer_internal.h"
#include "dcps_log.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "rtps_publisher.h"
#include "rtps_param.h"
#include "rtps_message_bytes.h"
#include "rtps_param_values.h"
#include "rtps_param_walk.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "topic_description.h"
#include "type_registry.h"
#include "typesupport_key_holder.h"

uint64_t writer_pace_bytes(const RtpsWriter *writer) {
  constexpr uint64_t kLeast = uint64_t(256) << 10;
  constexpr uint64_t kMost = uint64_t(512) << 10;
  // The participant's own user-data socket stands for the readers': the
  // same configuration and, mostly, the same kind of host.
  RTPSEngineChannel &channel = writer->participant->rtps.io.user_unicast.channel;
  const int32_t granted = std::atomic_ref<int32_t>(channel.receive_buffer).load(std::memory_order_relaxed);
  return std::clamp<uint64_t>(granted > 0 ? uint64_t(granted) / 4 : 0, kLeast, kMost);
}

namespace {

// Values of PID_STATUS_INFO (its last byte on the wire).
constexpr uint8_t STATUS_INFO_DISPOSED = 1;
constexpr uint8_t STATUS_INFO_UNREGISTERED = 2;
constexpr uint8_t STATUS_INFO_FILLER = 3;

dds_TypeSupport *type_support_of(const RtpsWriter *writer) {
  TypeRegistryEntry *type = writer->topic->type(writer->topic);
  return type != nullptr ? type->support : nullptr;
}

// Kinds 0x02, 0x07, 0xc2 and 0xc7 carry keys.
bool is_keyed(const RtpsWriter *writer) {
  const uint32_t kind = writer->entity_id & 0x0f;
  return kind == 0x02 || kind == 0x07;
}

bool has_security(const RtpsWriter *writer) {
  return writer->participant->rtps.security_handle != nullptr;
}

bool is_volatile(const RtpsWriter *writer) {
  return writer->qos.durability.kind == dds_VOLATILE_DURABILITY_QOS;
}

// Types whose samples are not plain memory images (dynamic data) or whose
// support replaces the serializer go through the type support's own calls.
bool uses_generic_path(const dds_TypeSupport *ts) {
  return ts->dynamic != 0 || ts->ops.serialize_direct_w_repr_id != nullptr ||
         ts->ops.get_serialized_size_w_repr_id != nullptr;
}

const xcdr_plan *plan_of(RtpsWriter *writer, const dds_TypeSupport *ts) {
  return plan_made_once(writer->plan, ts->meta);
}

bool key_hash_of(RtpsWriter *writer, const dds_TypeSupport *ts, const void *sample, uint8_t out[16]) {
  const bool digest = has_security(writer);
  if (ts->ops.extract_key != nullptr) {
    ts->ops.extract_key(ts->ops.context, sample, out, digest ? 1 : 0);
    return true;
  }
  // Keys that are numbers of the sample's own structure: read straight
  // from the sample, where the description's walk costs as much as a small
  // sample's serialization.
  if (!uses_generic_path(ts)) {
    uint8_t holder[XCDR_KEYHASH_LENGTH];
    const xcdr_plan *plan = plan_of(writer, ts);
    if (const int32_t n = xcdr_plan_keyholder(plan, sample, holder); n >= 0)
      return xcdr_keyhash_of_keyholder(holder, uint64_t(n), digest, out) == 0;
  }
  return xcdr_get_keyhash(ts->meta, sample, digest, out) == 0;
}

// The serialized XCDR1 (version 1) or XCDR2 (version 2) image of the sample,
// little-endian, into `buffer`; the bytes written or a negative code.
int64_t serialized_size(RtpsWriter *writer, const dds_TypeSupport *ts, const void *sample, int16_t repr) {
  if (uses_generic_path(ts)) return dds_TypeSupport_get_serialized_size_w_repr_id(ts, sample, repr);
  const xcdr_plan *plan = plan_of(writer, ts);
  if (plan == nullptr) return -1;
  return xcdr_plan_get_buffer_size(plan, sample, true, repr == dds_XCDR2_DATA_REPRESENTATION ? 2 : 1);
}

int64_t serialize_into(RtpsWriter *writer, const dds_TypeSupport *ts, const void *sample, int16_t repr, void *buffer,
                       uint64_t size) {
  if (size > UINT32_MAX) return -1;
  if (uses_generic_path(ts))
    return dds_TypeSupport_serialize_direct_w_repr_id(ts, sample, buffer, static_cast<uint32_t>(size), repr);
  const xcdr_plan *plan = plan_of(writer, ts);
  if (plan == nullptr) return -1;
  return xcdr_plan_serialize(plan, sample, buffer, static_cast<uint32_t>(size), XCDR_LITTLE_ENDIAN,
                             repr == dds_XCDR2_DATA_REPRESENTATION ? 2 : 1);
}

// Compress an XCDR1 image into a new payload of `data`.
bool set_lz4_payload(RtpsWriter *writer, Data *data, const uint8_t *xcdr1, size_t size, int32_t acceleration) {
  const size_t bound = lz4_payload_bound(size);
  if (bound == 0) return false;
  auto *out = static_cast<uint8_t *>(Data_alloc_serialized_dirty(data, bound));
  if (out == nullptr) return false;
  const size_t written = lz4_payload_compress(xcdr1, size, out, bound, acceleration);
  if (written == 0) {
    DataStreamRef *stream = data->sample.serialized;
    Data_set_serialized_data(data, nullptr, 0);
    DataStreamRef_release(stream);
    return false;
  }
  (void)writer;
  Data_set_serialized_data(data, data->sample.serialized, written);
  return true;
}

// Make `slot` (taken, count raised) the payload of `data`: the record's
// count on the slot is the one the taker raised, given back when the record
// goes (acknowledged and out of the history, or never written).
void hold_slot(RtpsWriter *writer, Data *data, DataStreamRef *slot, uint64_t size) {
  Data_set_serialized_data(data, slot, size);
  data->sample.shared_slot = DataWriter_slot_index(writer, slot);
}

// A free slot; when all are held, records every reader has acknowledged
// are let go first (a volatile writer keeps none of them), which frees their
// slots for reuse.
DataStreamRef *take_free_slot(RtpsWriter *writer) {
  DataStreamRef *slot = DataWriter_take_slot(writer);
  if (slot != nullptr || !is_volatile(writer)) return slot;
  DataWriter_vacuum_buffer(writer);
  return DataWriter_take_slot(writer);
}

// Serialize straight into a free slot of the writer's data-sharing segment.
// False, with nothing taken, when the writer has no segment, every slot is
// held, or the sample does not fit a slot: the caller then serializes into
// a heap stream, so a busy or small segment never fails a write.
bool serialize_into_slot(RtpsWriter *writer, const dds_TypeSupport *ts, Data *data, const void *sample, int16_t repr) {
  if (writer->share.base == nullptr) return false;
  const uint64_t room = writer->share.slot_size - DATAWRITER_SHARE_SLOT_HEAD;
  const int64_t size = serialized_size(writer, ts, sample, repr);
  if (size <= 0 || uint64_t(size) > room) return false;
  DataStreamRef *slot = take_free_slot(writer);
  if (slot == nullptr) return false;
  const int64_t written = serialize_into(writer, ts, sample, repr, DataStreamRef_get_object(slot), room);
  if (written <= 0) {
    DataStreamRef_release(slot);
    return false;
  }
  hold_slot(writer, data, slot, static_cast<uint64_t>(written));
  return true;
}

// A loaned sample passed to write: the record lends the slot as its sample,
// unserialized (in-process readers take it as it is; serialization for the
// wire happens on demand). The loan's count on the slot passes to the record.
// The slot index stays 0: a peer process cannot use another process's sample
// image, so the serialized form travels to it inline.
void lend_slot(RtpsWriter *writer, dds_TypeSupport *ts, Data *data, DataStreamRef *slot) {
  const int16_t repr = writer->data_representation;
  data->sample.type_support = ts;
  data->sample.representation = repr == DATAWRITER_REPRESENTATION_LZ4 ? dds_XCDR_DATA_REPRESENTATION : repr;
  Data_set_deserialized_data(data, slot, ts->meta[0].size);
  data->sample.payload_is_serialized = 0;
}

// A raw write through a writer with a data-sharing segment: a buffer lent
// from a slot is used where it is, any other is copied into a free slot. OK
// when the payload now lies in a slot; NO_DATA when the writer has no
// segment or no slot is free (the caller copies to the heap); ERROR (logged)
// when the bytes exceed a slot.
dds_ReturnCode_t raw_into_slot(RtpsWriter *writer, Data *data, const uint8_t *bytes, uint32_t size) {
  if (writer->share.base == nullptr || writer->data_representation == DATAWRITER_REPRESENTATION_LZ4)
    return dds_RETCODE_NO_DATA;
  const size_t room = writer->share.slot_size - DATAWRITER_SHARE_SLOT_HEAD;
  if (size > room) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "DataWriter Cannot write raw data: raw data size[%u] is bigger than shared memory buffer size[%zu]",
               size, room);
    // A lent buffer goes back with the failed write.
    if (DataStreamRef *lent = DataWriter_slot_of(writer, bytes)) DataStreamRef_release(lent);
    return dds_RETCODE_ERROR;
  }
  DataStreamRef *slot = DataWriter_slot_of(writer, bytes);
  if (slot == nullptr) {
    slot = take_free_slot(writer);
    if (slot == nullptr) return dds_RETCODE_NO_DATA;
    std::memcpy(DataStreamRef_get_object(slot), bytes, size);
  }
  hold_slot(writer, data, slot, size);
  return dds_RETCODE_OK;
}

bool in_slot(const DataStreamRef *stream) {
  return stream != nullptr && stream->parent == nullptr && (stream->flags & DATASTREAM_IN_PLACE) != 0;
}

// The record an instance keeps as its key sample: a copy of `data` whose
// payload lies on the heap. A slot must come back once its sample is
// acknowledged; the key sample stays as long as the instance.
Data *key_sample_of(RtpsWriter *writer, Data *data) {
  Data *copy = Data_clone(data);
  if (copy == nullptr) return nullptr;
  DataStreamRef *serialized = copy->sample.serialized;
  if (in_slot(serialized)) {
    const uint64_t size = copy->sample.serialized_size;
    DataStreamRef *heap = DataStreamRef_create_dirty(size, nullptr, nullptr);
    if (heap == nullptr) {
      Data_free(copy);
      return nullptr;
    }
    std::memcpy(DataStreamRef_get_object(heap), DataStreamRef_get_object(serialized), size);
    Data_set_serialized_data(copy, heap, size);
    DataStreamRef_release(serialized);
    copy->sample.shared_slot = 0;
  }
  DataStreamRef *lent = copy->sample.deserialized;
  if (in_slot(lent)) {
    Data_set_deserialized_data(copy, nullptr, 0);
    copy->sample.type_support = nullptr;
    const bool made = DataWriter_serialize_data(writer, copy, DataStreamRef_get_object(lent), false);
    DataStreamRef_release(lent);
    if (!made) {
      Data_free(copy);
      return nullptr;
    }
  }
  return copy;
}

// Bytes of the parameters in a little-endian list before its sentinel (the
// whole list when it has none); false when a parameter runs past the bytes.
bool parameters_before_sentinel(const uint8_t *list, uint64_t size, uint64_t *length) {
  korvo::wire::ParamWalk walk{list, size, true};
  for (;;) {
    switch (walk.next()) {
      case korvo::wire::ParamStep::Parameter:
        continue;
      case korvo::wire::ParamStep::Sentinel:
        *length = size - walk.left - 4;
        return true;
      case korvo::wire::ParamStep::End:
        *length = size;
        return true;
      default:
        return false;
    }
  }
}

// Append the parameters `extra` (little-endian, no sentinel needed) to the
// record's inline QoS, which keeps ending with the sentinel.
bool add_inline_parameters(Data *data, const uint8_t *extra, uint32_t extra_size) {
  uint64_t added = 0;
  if (!parameters_before_sentinel(extra, extra_size, &added) || added % 4 != 0) return false;
  if (added == 0) return true;
  const uint8_t *held =
      data->sample.inline_qos != nullptr ? static_cast<const uint8_t *>(data->sample.inline_qos->memory) : nullptr;
  uint64_t kept = 0;
  if (held != nullptr && !parameters_before_sentinel(held, data->sample.inline_qos_length, &kept)) return false;
  const uint64_t length = kept + added + 4;
  if (length > UINT16_MAX) return false;
  DataRef *ref = DataRef_create_w_pool(length);
  if (ref == nullptr) return false;
  auto *out = static_cast<uint8_t *>(ref->memory);
  if (kept != 0) std::memcpy(out, held, kept);
  std::memcpy(out + kept, extra, added);
  korvo::wire::store16le(out + kept + added, korvo::wire::PID_SENTINEL_VALUE);
  korvo::wire::store16le(out + kept + added + 2, 0);
  if (data->sample.inline_qos != nullptr) DataRef_release(data->sample.inline_qos, nullptr, nullptr);
  data->sample.inline_qos = ref;
  data->sample.inline_qos_length = static_cast<uint32_t>(length);
  return true;
}

// With a security handle: the writer needs its plug-in handle, and a payload
// the plug-in protects is replaced by its encrypted form (the encapsulation
// header stays); inline QoS the plug-in returns with it goes into the
// record's inline QoS, so every message of the sample carries it.
dds_ReturnCode_t protect_payload(RtpsWriter *writer, Data *data) {
  void *handle = writer->participant->rtps.security_handle;
  SECURITY_PLUGIN_API *api = security_plugin();
  if (handle == nullptr || api == nullptr) return dds_RETCODE_OK;
  const uint64_t writer_handle = api->get_datawriter_handle(handle, &writer->io.base);
  if (writer_handle == 0) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Failed to get DataWriter's security handle");
    return dds_RETCODE_ERROR;
  }
  if (!api->is_datawriter_payload_protected(handle, writer_handle)) return dds_RETCODE_OK;
  const uint64_t size = Data_get_serialized_size(data);
  const auto *plain = static_cast<const uint8_t *>(Data_get_serialized_data(data));
  if (plain == nullptr || size < 4 || size > UINT32_MAX - 44) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Failed to encrypt a payload");
    return dds_RETCODE_ERROR;
  }
  DataStreamRef *secured = DataStreamRef_create_dirty(size + 44, nullptr, nullptr);
  if (secured == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  auto *out = static_cast<uint8_t *>(DataStreamRef_get_object(secured));
  std::memcpy(out, plain, 4);
  auto room = static_cast<uint32_t>(size + 40);
  uint8_t extra[64];
  uint32_t extra_size = sizeof extra;
  if (!api->encrypt_serialized_payload(handle, writer_handle, plain + 4, static_cast<uint32_t>(size - 4), out + 4,
                                       &room, extra, &extra_size) ||
      room > size + 40 || extra_size > sizeof extra ||
      (extra_size != 0 && !add_inline_parameters(data, extra, extra_size))) {
    DataStreamRef_release(secured);
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Failed to encrypt a payload");
    return dds_RETCODE_ERROR;
  }
  DataStreamRef *held = data->sample.serialized;
  Data_set_serialized_data(data, secured, uint64_t(room) + 4);
  DataStreamRef_release(held);
  // The slot, if any, no longer holds what is sent.
  data->sample.shared_slot = 0;
  data->sample.payload_is_serialized = 1;
  return dds_RETCODE_OK;
}

// A parameter of up to 24 value bytes in the caller's storage, its PID stored
// little-endian as rtps_Parameter_alloc stores it: the inline QoS of every
// keyed write is built without a heap block per parameter.
class StackParameter {
 public:
  StackParameter(uint16_t pid, uint16_t length) {
    korvo::wire::store16le(bytes_, pid);
    param()->length = length;
  }
  rtps_Parameter *param() { return reinterpret_cast<rtps_Parameter *>(bytes_); }

 private:
  alignas(rtps_Parameter) uint8_t bytes_[sizeof(rtps_Parameter) + 24] = {};
};

// The inline QoS of a record: the sample identity of `identity` (its
// publication GUID and sequence number) when given, PID_KEY_HASH when
// `key_hash` is given, then PID_STATUS_INFO when `status` is not 0, then the
// sentinel.
bool set_inline_qos(Data *data, const uint8_t *key_hash, uint8_t status, const dds_SampleInfoEx *identity = nullptr) {
  StackParameter related(PID_RELATED_SAMPLE_IDENTITY, 24);
  StackParameter key(PID_KEY_HASH, 16);
  StackParameter info(PID_STATUS_INFO, 4);
  rtps_Parameter *params[3] = {};
  uint32_t count = 0;
  if (identity != nullptr) {
    // Prefix, entity id as the caller holds it, sequence number low word first.
    uint8_t *value = related.param()->value;
    std::memcpy(value, identity->src_guid_prefix, 12);
    std::memcpy(value + 12, &identity->src_entity_id, 4);
    korvo::wire::store32le(value + 16, static_cast<uint32_t>(static_cast<uint64_t>(identity->seq)));
    korvo::wire::store32le(value + 20, static_cast<uint32_t>(static_cast<uint64_t>(identity->seq) >> 32));
    params[count++] = related.param();
  }
  if (key_hash != nullptr) {
    std::memcpy(key.param()->value, key_hash, 16);
    params[count++] = key.param();
  }
  if (status != 0) {
    info.param()->value[3] = status;
    params[count++] = info.param();
  }
  if (count == 0) return true;
  const uint32_t length = rtps_Parameter_get_length(params, count, true);
  DataRef *ref = DataRef_create_w_pool(length);
  if (ref == nullptr || rtps_serialize_PL(ref->memory, length, params, count, false) != rtps_RETCODE_OK) {
    if (ref != nullptr) DataRef_release(ref, nullptr, nullptr);
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot allocate inline qos parameters (keyhash)");
    return false;
  }
  if (data->sample.inline_qos != nullptr) DataRef_release(data->sample.inline_qos, nullptr, nullptr);
  data->sample.inline_qos = ref;
  data->sample.inline_qos_length = length;
  return true;
}

void stamp_header(RtpsWriter *writer, Data *data, const dds_Time_t *source_timestamp) {
  data->kind = RTPS_KIND_DATA;
  data->source_timestamp = rtps_dds_time_to_time(source_timestamp);
  // Every delivery path stamps a record's `timestamp` as its INFO_TS (the
  // receiver's source time): without it the readers would see time 0.
  data->timestamp = data->source_timestamp;
  data->writer_id = writer->entity_id;
  std::memcpy(data->source_prefix, writer->participant->rtps.guid_prefix, sizeof data->source_prefix);
}

dds_Time_t as_dds_time(rtps_Time now) {
  dds_Time_t t;
  t.sec = static_cast<int32_t>(now / 1000000000ULL);
  t.nanosec = static_cast<uint32_t>(now % 1000000000ULL);
  return t;
}

dds_Time_t now_time() {
  return as_dds_time(rtps_time());
}

bool check_timestamp(const dds_Time_t *source_timestamp) {
  if (source_timestamp == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: source_timestamp");
    return false;
  }
  if (!dds_Time_is_valid(source_timestamp)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Invalid parameter: source_timestamp");
    return false;
  }
  return true;
}

bool null_self(const RtpsWriter *writer) {
  if (writer != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: self");
  return true;
}

void stamp_sequence(Data *data, uint64_t seq) {
  data->sample.sequence_number = static_cast<rtps_SequenceNumber>(seq);
  // A slot's number is read by other processes: published after its bytes.
  auto stamp = [seq](DataStreamRef *stream) {
    if (stream != nullptr)
      std::atomic_ref<int64_t>(stream->sequence_number).store(static_cast<int64_t>(seq), std::memory_order_release);
  };
  stamp(data->sample.serialized);
  stamp(data->sample.deserialized);
}

bool has_matched_reader(RtpsWriter *writer) {
  std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
  return !writer->proxies.empty();
}

// A writer in AUTO mode whose readers still owe acknowledgements for more
// than the sample before this one is streaming: its samples go through the
// publisher's engine, whose drain packs a burst into few datagrams with a
// heartbeat per batch instead of a datagram and an acknowledgement per
// sample; a writer of small samples packs them itself when the engine falls
// behind (pack_here). A writer whose readers keep up (request and reply, one
// sample at a time) still sends at once, without the hop to the engine.
bool streaming(RtpsWriter *writer, const Data *data) {
  const auto seq = static_cast<uint64_t>(data->sample.sequence_number);
  return seq > 2 && writer_awaits_acknowledgement(writer, seq - 2);
}

// The largest payload a streaming writer packs into datagrams on its own
// thread (pack_here), and how many bytes of samples it lets wait for the
// publisher's engine first. Samples this small cost more in their hand-off
// to the engine than in their send: a 64 B stream between two processes ran
// at 1.15M-1.44M samples/s with the writer packing against 0.88M-1.12M
// without, while 1 KiB samples, whose sends cost more, ran slower packed
// on the writing thread (0.44M-0.88M against 1.0M-1.2M): there the engine's
// thread sending beside the writing one is what pays.
constexpr uint64_t kPackMostPayload = 128;
constexpr uint64_t kPackBytes = 16384;
constexpr uint64_t kPackMostSamples = 128;
constexpr uint64_t kPackSampleHead = 64;  // a sample's submessage and inline QoS

// A streaming writer of small samples whose publisher's engine has fallen a
// datagram's worth behind drains the history itself, unless a drain runs.
void pack_here(RtpsWriter *writer, const Data *data) {
  const uint64_t payload = Data_get_payload_size(data);
  if (payload > kPackMostPayload) return;
  const auto seq = static_cast<uint64_t>(data->sample.sequence_number);
  const uint64_t pack = std::min(kPackBytes / (payload + kPackSampleHead), kPackMostSamples);
  if (seq < writer->drained_to.load(std::memory_order_relaxed) + pack) return;
  std::unique_lock<std::recursive_mutex> drain(writer->drain_mutex, std::try_to_lock);
  if (!drain.owns_lock()) return;
  DataWriter_drain(writer);
  DataWriter_flush_if_pending(writer);
}

// After a successful push: send now, or let the publisher's engine do it.
// A synchronous first push sends the one record; after blocking, the whole
// backlog is drained.
void publish(RtpsWriter *writer, Data *data, bool first_push) {
  // Readers of this process take the sample here, without the engine's
  // hop, a HEARTBEAT or an ACKNACK; the rest goes the ordinary way.
  if (DataWriter_deliver_direct(writer, data)) return;
  const bool large = Data_get_payload_size(data) >= writer->publish_threshold;
  switch (writer->publish_mode) {
    case DATAWRITER_PUBLISH_SYNC:
      if (first_push)
        DataWriter_send_data_sync(writer, data);
      else
        DataWriter_deliver(writer);
      break;
    case DATAWRITER_PUBLISH_ASYNC:
      Publisher_enqueue_async_sending(writer->publisher, writer);
      break;
    case DATAWRITER_PUBLISH_AUTO:
      if (large) {
        Publisher_enqueue_async_sending(writer->publisher, writer);
      } else if (writer->async_queued.load() != 0 || streaming(writer, data)) {
        Publisher_enqueue_async_sending(writer->publisher, writer);
        pack_here(writer, data);
      } else if (first_push)
        DataWriter_send_data_sync(writer, data);
      else
        DataWriter_deliver(writer);
      break;
    default:
      break;  // the record waits in the history for the next drain
  }
}

// The end of a wait for room: max_blocking_time from now.
class BlockingDeadline {
 public:
  explicit BlockingDeadline(const RtpsWriter *writer)
      : BlockingDeadline(rtps_dds_duration_to_time(&writer->qos.reliability.max_blocking_time)) {}
  explicit BlockingDeadline(rtps_Time limit) {
    infinite_ = limit > RTPS_TIME_MAX_FINITE_DURATION;
    end_ = infinite_ ? Clock::time_point::max() : Clock::now() + std::chrono::nanoseconds(limit);
  }
  bool passed() const { return !infinite_ && Clock::now() >= end_; }
  // At most `slice` ns, less when the deadline comes first.
  int64_t slice(int64_t slice) const {
    if (infinite_) return slice;
    const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - Clock::now()).count();
    return std::min(slice, std::max<int64_t>(left, 0));
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool infinite_;
  Clock::time_point end_;
};

// Wait for room in the history until the deadline, on the history's own
// wake-up: nothing is allocated while the write is blocked. The readers
// holding the window are asked for an answer when the wait starts and again
// every kSolicitPeriodNs while it lasts: room must not depend on a
// heartbeat that was lost or dropped as outrun, with the periodic one
// seconds away.
void wait_for_room(RtpsWriter *writer, const BlockingDeadline &deadline, uint64_t blocked_on) {
  for (;;) {
    DataWriter_solicit_acknowledgements(writer);
    if (Buffer_wait_for_room(writer->history, deadline.slice(kSolicitPeriodNs), blocked_on)) return;
    if (deadline.passed()) return;
  }
}

// A reliable KEEP_ALL writer runs at most a window of samples ahead of its
// slowest reliable reader: about writer_pace_bytes(writer) of the reader's
// socket buffer, each sample charged its payload and kSampleOverhead (its
// submessages and its share of a packed datagram's buffer), at most
// kPaceSamples samples, at least one: a sample larger than the window (a
// 1 MiB one) waits for the one before it to be acknowledged, as two of them
// in flight overran a default socket buffer. Written faster, the samples
// overran the readers' socket buffers and the stream turned into repairs,
// far slower than the pace the acknowledgements set. The wait is bounded by
// max_blocking_time (one second at most) and a window that stays stalled
// lets the next window of writes through before one waits again: pacing
// slows a write, it never fails one.
// A window of 256 small samples (16 KiB at 64 B, a few datagrams once
// packed) had the writer stop for an acknowledgement every few drains and
// left the cores idle between them. Above 512 samples (2,048 were tried at
// 64 B) the stream now and then stopped for about a second, the whole wait
// of a paced write, with no datagram lost to a full socket; the cause was
// not found. Measured again later, 2,048 neither stopped nor gained.
// Readers that all take the records by hand-over inside this process have
// no socket to overrun: their window is the whole count. Sized by the
// socket, 16 KiB samples ran 15 at a time and 64 KiB ones 3, and the writer
// stopped for the acknowledgement of nearly every batch of the drain.
constexpr uint64_t kPaceSamples = 512;
constexpr uint64_t kSampleOverhead = 192;
constexpr uint64_t kPaceMaxWaitNs = 1000000000;

void pace(RtpsWriter *writer, const Data *data) {
  if (writer->qos.history.kind != dds_KEEP_ALL_HISTORY_QOS || DataWriter_is_builtin(writer) ||
      writer->ack_floor.load(std::memory_order_relaxed) == INT64_MAX)
    return;
  const uint64_t size = Data_get_payload_size(data) + kSampleOverhead;
  const uint64_t window = writer->floor_in_process.load(std::memory_order_relaxed)
                              ? kPaceSamples
                              : std::clamp<uint64_t>(writer_pace_bytes(writer) / size, 1, kPaceSamples);
  if (Buffer_pace(writer->history, window, 0, &writer->pace_stalled)) return;
  const rtps_Time blocking = rtps_dds_duration_to_time(&writer->qos.reliability.max_blocking_time);
  const BlockingDeadline deadline(std::min(blocking, rtps_Time(kPaceMaxWaitNs)));
  // The slices of the wait mark nothing: only the whole wait running out
  // lets the next window of writes through without waiting. Marked after
  // the first slice, a reader held up by one lost sample for more than
  // kSolicitPeriodNs had the writer stop pacing and flood its socket.
  uint64_t slice_stalled = 0;
  for (;;) {
    DataWriter_solicit_acknowledgements(writer);
    slice_stalled = 0;
    if (Buffer_pace(writer->history, window, deadline.slice(kSolicitPeriodNs), &slice_stalled)) return;
    if (deadline.passed()) break;
  }
  (void)Buffer_pace(writer->history, window, 1, &writer->pace_stalled);
}

// The instance of a dispose or unregister, named by the sample, the handle or
// both; OK with h and the key hash, or the failure code.
dds_ReturnCode_t resolve_instance(RtpsWriter *writer, const void *sample, dds_InstanceHandle_t handle, uint64_t *h,
                                  uint8_t key_hash[16]) {
  InstanceDriver *table = writer->instances;
  const auto given = static_cast<uint64_t>(handle);
  if (sample == nullptr && handle == dds_HANDLE_NIL) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Invalid parameter: instance_data and handle");
    return dds_RETCODE_ERROR;
  }
  if (sample != nullptr) {
    dds_TypeSupport *ts = type_support_of(writer);
    if (ts == nullptr || ts->meta == nullptr || !key_hash_of(writer, ts, sample, key_hash)) return dds_RETCODE_ERROR;
    if (handle != dds_HANDLE_NIL) {
      uint8_t of_handle[16];
      if (!InstanceDriver_copy_keyhash(table, given, of_handle) || std::memcmp(of_handle, key_hash, 16) != 0)
        return dds_RETCODE_PRECONDITION_NOT_MET;
    }
  } else if (!InstanceDriver_copy_keyhash(table, given, key_hash)) {
    return dds_RETCODE_BAD_PARAMETER;
  }
  *h = InstanceDriver_get_handle_by_keyhash(table, key_hash);
  if (*h == 0) return dds_RETCODE_BAD_PARAMETER;
  if (handle != dds_HANDLE_NIL && *h != given) return dds_RETCODE_PRECONDITION_NOT_MET;
  if (InstanceDriver_get_handle_by_handle(table, *h) != *h) return dds_RETCODE_BAD_PARAMETER;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t enter_history(RtpsWriter *writer, Data *data, uint64_t handle);
dds_ReturnCode_t convey(RtpsWriter *writer, Data *data, const dds_SampleInfoEx *identity,
                        const dds_Time_t *source_timestamp, uint64_t now);

// The serialized key of an instance, which a dispose or unregister carries
// (flagged as a key, not data): other implementations find the instance by
// it, as the key hash is optional to them. Made from the caller's sample, or
// else from the instance's registered sample, before the instance changes;
// empty when neither gives one (the record then carries the key hash alone).
class SerializedKey {
 public:
  SerializedKey(RtpsWriter *writer, const void *instance_data, uint64_t h) {
    // Discovery's writers key their samples by parameter lists of their own.
    if (DataWriter_is_builtin(writer)) return;
    const dds_TypeSupport *ts = type_support_of(writer);
    if (ts == nullptr || ts->meta == nullptr) return;
    const uint32_t version = writer->data_representation == dds_XCDR2_DATA_REPRESENTATION ? 2 : 1;
    if (instance_data != nullptr) {
      make(ts->meta, instance_data, version);
      return;
    }
    // The registered sample's payload, decoded (a dispose by handle only).
    Data *key_sample = InstanceDriver_get_data_by_handle(writer->instances, h);
    const void *payload = key_sample != nullptr ? Data_get_serialized_data(key_sample) : nullptr;
    const uint64_t size = key_sample != nullptr ? Data_get_serialized_size(key_sample) : 0;
    if (payload == nullptr || size == 0 || size > UINT32_MAX ||
        lz4_payload_is_compressed(static_cast<const uint8_t *>(payload), size))
      return;
    void *sample = nullptr;
    if (xcdr_deserialize(ts->meta, payload, uint32_t(size), &sample) != CDR_OK) return;
    make(ts->meta, sample, version);
    cdr_free(ts->meta, sample);
  }
  ~SerializedKey() { DataStreamRef_release(stream_); }
  SerializedKey(const SerializedKey &) = delete;
  SerializedKey &operator=(const SerializedKey &) = delete;

  // The record's payload becomes the key (one more count on it).
  void attach(Data *data) const {
    if (stream_ == nullptr) return;
    Data_set_serialized_data(data, DataStreamRef_acquire(stream_), size_);
    data->sample.payload_is_serialized = 1;
    data->flags = RTPS_FLAG_K;
  }

 private:
  // A reader that finds a serialized key of at most 16 bytes (its
  // encapsulation header included) may take those bytes as the instance's
  // key hash, as some implementations do: it would file the record under an
  // instance that never had data. A shorter key is followed by zeros up to
  // kLeastSize, which every decoder of the key passes over, so that such a
  // reader goes by the inline key hash the record carries as well.
  static constexpr int64_t kLeastSize = 20;

  void make(const cdr_meta *meta, const void *sample, uint32_t version) {
    const int64_t n = xcdr_serialize_key(meta, sample, version, nullptr, 0);
    if (n <= 4 || n > UINT32_MAX) return;
    const int64_t size = n < kLeastSize ? kLeastSize : n;
    DataStreamRef *stream = DataStreamRef_create_dirty(size_t(size), nullptr, nullptr);
    if (stream == nullptr) return;
    auto *bytes = static_cast<uint8_t *>(DataStreamRef_get_object(stream));
    if (xcdr_serialize_key(meta, sample, version, bytes, uint32_t(n)) != n) {
      DataStreamRef_release(stream);
      return;
    }
    std::memset(bytes + n, 0, size_t(size - n));
    stream_ = stream;
    size_ = uint64_t(size);
  }

  DataStreamRef *stream_ = nullptr;
  uint64_t size_ = 0;
};

// A record carrying the key of instance h (its hash, and its serialized key
// when there is one) and a status.
dds_ReturnCode_t write_status(RtpsWriter *writer, uint64_t h, const uint8_t key_hash[16], const SerializedKey &key,
                              uint8_t status, const dds_Time_t *source_timestamp) {
  Data *data = Data_alloc();
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate data");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  stamp_header(writer, data, source_timestamp);
  std::memcpy(data->sample.key_hash, key_hash, 16);
  if (!set_inline_qos(data, key_hash, status)) {
    Data_free(data);
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  key.attach(data);
  const dds_ReturnCode_t ret = enter_history(writer, data, h);
  if (ret != dds_RETCODE_OK) Data_free(data);
  return ret;
}

}  // namespace

// ---- Serialization ---------------------------------------------------------------------

namespace {

// A small sample of a compiled type is serialized once, onto the stack, and
// copied into its payload: sizing it first walked it twice, and that walk was
// a tenth of a 64 B write. A writer whose samples outgrew the stack buffer
// goes straight to sizing from then on.
constexpr uint32_t kOnePassBytes = 512;

enum class OnePass { kDone, kSizeFirst, kFailed };

OnePass serialize_small(RtpsWriter *writer, const dds_TypeSupport *ts, Data *data, const void *sample, int16_t repr) {
  if (uses_generic_path(ts) || writer->one_pass_missed.load(std::memory_order_relaxed)) return OnePass::kSizeFirst;
  uint8_t scratch[kOnePassBytes];
  const int64_t n = xcdr_plan_try_serialize(plan_of(writer, ts), sample, scratch, sizeof scratch,
                                            repr == dds_XCDR2_DATA_REPRESENTATION ? 2 : 1);
  if (n == CDR_OUT_OF_BUFFER || n == CDR_NOT_IMPLEMENTED) {
    writer->one_pass_missed.store(true, std::memory_order_relaxed);
    return OnePass::kSizeFirst;
  }
  // The encoder refused the sample and logged why; sizing it would only
  // refuse it again.
  if (n <= 0) return OnePass::kFailed;
  void *buffer = Data_alloc_serialized_dirty(data, static_cast<size_t>(n));
  if (buffer == nullptr) return OnePass::kFailed;
  std::memcpy(buffer, scratch, static_cast<size_t>(n));
  return OnePass::kDone;
}

}  // namespace

bool DataWriter_serialize_data(RtpsWriter *writer, Data *data, const void *sample, bool use_shm) {
  dds_TypeSupport *ts = type_support_of(writer);
  if (ts == nullptr || ts->meta == nullptr) return false;
  const int16_t repr = writer->data_representation;
  if (use_shm && repr != DATAWRITER_REPRESENTATION_LZ4 && serialize_into_slot(writer, ts, data, sample, repr)) {
    data->sample.payload_is_serialized = 1;
    return true;
  }
  if (repr == DATAWRITER_REPRESENTATION_LZ4) {
    const int64_t size = serialized_size(writer, ts, sample, dds_XCDR_DATA_REPRESENTATION);
    if (size <= 4) return false;
    std::lock_guard<std::mutex> lock(writer->lz4.lock);
    uint8_t *scratch = writer->lz4.reserve(static_cast<size_t>(size), LZ4_PAYLOAD_MAX_BODY + LZ4_PAYLOAD_HEADER_SIZE);
    if (scratch == nullptr) return false;
    const int64_t written =
        serialize_into(writer, ts, sample, dds_XCDR_DATA_REPRESENTATION, scratch, static_cast<uint64_t>(size));
    if (written <= 4) return false;
    if (!set_lz4_payload(writer, data, scratch, static_cast<size_t>(written), writer->lz4_acceleration)) return false;
  } else if (const OnePass once = serialize_small(writer, ts, data, sample, repr); once == OnePass::kFailed) {
    return false;
  } else if (once == OnePass::kSizeFirst) {
    const int64_t size = serialized_size(writer, ts, sample, repr);
    if (size <= 0) return false;
    void *buffer = Data_alloc_serialized_dirty(data, static_cast<size_t>(size));
    if (buffer == nullptr) return false;
    const int64_t written = serialize_into(writer, ts, sample, repr, buffer, static_cast<uint64_t>(size));
    if (written <= 0) {
      DataStreamRef *stream = data->sample.serialized;
      Data_set_serialized_data(data, nullptr, 0);
      DataStreamRef_release(stream);
      return false;
    }
    if (written != size) Data_set_serialized_data(data, data->sample.serialized, static_cast<uint64_t>(written));
  }
  data->sample.payload_is_serialized = 1;
  return Data_has_serialized(data);
}

// ---- Into the history ----------------------------------------------------------------------

namespace {

// One more count on a record the caller owns, dropped with the scope.
class RecordHold {
 public:
  explicit RecordHold(Data *data) : data_(Data_acquire(data)) {}
  ~RecordHold() { Data_free(data_); }
  RecordHold(const RecordHold &) = delete;
  RecordHold &operator=(const RecordHold &) = delete;

 private:
  Data *data_;
};

InstanceSeqs *seqs_of(Instance *entry) {
  return entry != nullptr ? &entry->seqs : nullptr;
}

// Number and push one record filed under instance `handle` (0: none). The
// instance learns the number of its latest record, so a withdrawn instance
// stays until that record is acknowledged.
dds_ReturnCode_t enter_history(RtpsWriter *writer, Data *data, uint64_t handle) {
  // Once pushed the record is the history's: an acknowledgement handled on
  // another thread (a reader of this process answers at once) may drop it
  // from the window and free it while publish below still sends it. The
  // write holds a count of its own until it is done with the record.
  const RecordHold hold(data);
  pace(writer, data);
  std::unique_lock<std::mutex> lock(writer->seq_lock);
  // The instance's record stays while seq_lock is held: purging takes it.
  Instance *entry = handle != 0 ? InstanceDriver_entry(writer->instances, handle) : nullptr;
  const uint64_t seq = writer->seq + 1;
  stamp_sequence(data, seq);
  // A count seen above zero is a matched reader (one leaving meanwhile is the
  // same race as under the lock); none is looked at again under the lock.
  if (is_volatile(writer) && !DataWriter_is_builtin(writer) &&
      writer->proxy_count.load(std::memory_order_relaxed) == 0 && !has_matched_reader(writer)) {
    // Nobody can ever ask for it: the number is used, the record is not kept.
    writer->seq = seq;
    if (entry != nullptr) InstanceDriver_note_sample(entry, seq);
    lock.unlock();
    Buffer_skip(writer->history, seq);
    Data_free(data);
    return dds_RETCODE_OK;
  }
  uint64_t blocked_on = 0;
  if (Buffer_push_instance(writer->history, data, seqs_of(entry), &blocked_on)) {
    writer->seq = seq;
    if (entry != nullptr) InstanceDriver_note_sample(entry, seq);
    lock.unlock();
    publish(writer, data, true);
    return dds_RETCODE_OK;
  }
  lock.unlock();
  // The history may not have heard acknowledgements that have arrived: the
  // thread that took them releases what they free just after it noted them.
  // Heard here first, a write that follows wait_for_acknowledgments
  // answering OK finds the room, instead of failing at once without
  // max_blocking_time or waiting for it.
  if (writer_vacuums_anywhere(writer)) DataWriter_vacuum_buffer(writer);
  const dds_Duration_t &max_blocking = writer->qos.reliability.max_blocking_time;
  const bool may_block = DataWriter_is_reliable(writer) && (max_blocking.sec != 0 || max_blocking.nanosec != 0);

  // Another writing thread may take the room a wait saw: wait again until
  // the write fits or the deadline passes.
  const BlockingDeadline deadline(writer);
  for (bool waited = false;; waited = true) {
    if (waited) wait_for_room(writer, deadline, blocked_on);
    lock.lock();
    entry = handle != 0 ? InstanceDriver_entry(writer->instances, handle) : nullptr;
    const uint64_t retry = writer->seq + 1;
    stamp_sequence(data, retry);
    blocked_on = 0;
    if (Buffer_push_instance(writer->history, data, seqs_of(entry), &blocked_on)) {
      writer->seq = retry;
      if (entry != nullptr) InstanceDriver_note_sample(entry, retry);
      lock.unlock();
      publish(writer, data, !waited);
      return dds_RETCODE_OK;
    }
    lock.unlock();
    if (!may_block) return dds_RETCODE_OUT_OF_RESOURCES;
    if (waited && deadline.passed()) break;
  }
  if (writer->share.base != nullptr) writer->share.loan_counter.fetch_sub(1);
  return dds_RETCODE_TIMEOUT;
}

// Withdrawn instances whose records nobody still needs leave the table, so
// its max_instances counts live instances only.
void purge_withdrawn(RtpsWriter *writer) {
  uint64_t first = 0, last = 0;
  Buffer_seq(writer->history, &first, &last);
  uint64_t needed_up_to = last;
  {
    std::shared_lock<std::shared_mutex> lock(writer->proxies_lock);
    if (writer->reliable_proxy_count != 0) {
      korvo::MutexGuard history_guard(&writer->history->mutex);
      needed_up_to = writer->history->acked;
    }
  }
  std::lock_guard<std::mutex> lock(writer->seq_lock);
  InstanceDriver_purge_acked(writer->instances, needed_up_to, writer->history);
}

}  // namespace

dds_ReturnCode_t DataWriter_try_write_data(RtpsWriter *writer, Data *data) {
  return enter_history(writer, data, 0);
}

dds_ReturnCode_t DataWriter_keep_data(RtpsWriter *writer, Data *data) {
  std::lock_guard<std::mutex> lock(writer->seq_lock);
  const uint64_t seq = writer->seq + 1;
  stamp_sequence(data, seq);
  if (!Buffer_push(writer->history, data, nullptr, nullptr)) return dds_RETCODE_OUT_OF_RESOURCES;
  writer->seq = seq;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t DataWriter_write_data(RtpsWriter *writer, Data *data) {
  const dds_ReturnCode_t ret = DataWriter_try_write_data(writer, data);
  if (ret != dds_RETCODE_OK) Data_free(data);
  return ret;
}

void DataWriter_deliver(RtpsWriter *writer) {
  std::lock_guard<std::recursive_mutex> lock(writer->drain_mutex);
  DataWriter_drain(writer);
  DataWriter_flush_if_pending(writer);
}

dds_ReturnCode_t DataWriter_convey_data(RtpsWriter *writer, Data *data, const dds_SampleInfoEx *identity,
                                        const dds_Time_t *source_timestamp) {
  return convey(writer, data, identity, source_timestamp, rtps_time());
}

namespace {

// `now`: the library time of the write, the instance's push time. A write
// stamped with the clock passes the reading its source timestamp came from:
// a second reading per write was a measurable share of a small sample's cost.
dds_ReturnCode_t convey(RtpsWriter *writer, Data *data, const dds_SampleInfoEx *identity,
                        const dds_Time_t *source_timestamp, uint64_t now) {
  stamp_header(writer, data, source_timestamp);
  uint64_t handle = 0;
  bool stamped = false;
  if (is_keyed(writer)) {
    const uint8_t *key_hash = data->sample.key_hash;
    handle = InstanceDriver_update_at(writer->instances, key_hash, writer->history, now);
    stamped = handle != 0;
    if (handle == 0) {
      Data *key_sample = key_sample_of(writer, data);
      if (key_sample == nullptr) {
        DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter out of memory: cannot allocate serialized");
        return dds_RETCODE_ERROR;
      }
      purge_withdrawn(writer);
      handle = InstanceDriver_register(writer->instances, key_hash, writer->history, key_sample);
      if (handle == 0) Data_free(key_sample);
    }
    if (handle == 0) return dds_RETCODE_OUT_OF_RESOURCES;
    if (!set_inline_qos(data, key_hash, 0, identity)) return dds_RETCODE_ERROR;
  } else if (identity != nullptr && !set_inline_qos(data, nullptr, 0, identity)) {
    return dds_RETCODE_ERROR;
  }
  if (!stamped) InstanceDriver_update_last_pushed_time_at(writer->instances, handle, now);
  if (const dds_ReturnCode_t protected_ = protect_payload(writer, data); protected_ != dds_RETCODE_OK)
    return protected_;
  const uint64_t payload_size = Data_get_payload_size(data);
  // The storage gets a count of its own, taken before the history may let
  // the sample go (an acknowledged KEEP_LAST sample can leave at once).
  auto *storage = static_cast<dds_InstanceStorage *>(writer->storage);
  Data *stored = storage != nullptr ? Data_acquire(data) : nullptr;
  const dds_ReturnCode_t ret = enter_history(writer, data, handle);
  if (stored != nullptr) {
    if (ret == dds_RETCODE_OK) {
      const int32_t rc = storage->vtbl->insert(storage, stored);
      if (rc != 0)
        DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Failed putting persistent service storage, error code: %d", rc);
    }
    Data_free(stored);
  }
  if (ret != dds_RETCODE_OK) return ret;
  writer->pushed_sample_count.fetch_add(1, std::memory_order_relaxed);
  writer->pushed_sample_bytes.fetch_add(payload_size, std::memory_order_relaxed);
  writer->last_liveliness.store(rtps_dds_time_to_time(source_timestamp), std::memory_order_relaxed);
  return dds_RETCODE_OK;
}

}  // namespace

// ---- Filler and replacement records ------------------------------------------------------

Data *DataWriter_create_dummy_data(RtpsWriter *writer) {
  Data *data = Data_alloc();
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory");
    return nullptr;
  }
  const dds_Time_t now = now_time();
  stamp_header(writer, data, &now);
  // Built-in writers address their one reader kind.
  if (DataWriter_is_builtin(writer)) data->reader_id = (writer->entity_id & ~0xffu) | 0xc7;
  if (!set_inline_qos(data, nullptr, STATUS_INFO_FILLER)) {
    Data_free(data);
    return nullptr;
  }
  return data;
}

void DataWriter_replace_empty_data_by_keyhash(RtpsWriter *writer, const uint8_t key_hash[16]) {
  Data *entry = nullptr;
  if (Buffer_read_by_keyhash(writer->history, &entry, 1, key_hash) == 0 || entry == nullptr) return;
  Data *empty = Data_alloc();
  if (empty == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate data");
  } else {
    std::memcpy(empty, entry, DATA_HEAD_SIZE);
    empty->sample.sequence_number = entry->sample.sequence_number;
    if (!Buffer_replace_by_keyhash(writer->history, empty)) Data_free(empty);
  }
  Data_free(entry);
}

// ---- The writer's operations behind the exported calls
// ------------------------------------------------------------------------

namespace {

// A write, once its arguments passed their checks: `identity`, when given,
// travels as the sample's identity; `now` is the library time of the write.
dds_ReturnCode_t write_sample(RtpsWriter *self, const void *instance_data, const dds_Time_t *source_timestamp,
                              const dds_SampleInfoEx *identity, uint64_t now) {
  dds_TypeSupport *ts = type_support_of(self);
  if (ts == nullptr || ts->meta == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Cannot write data: typesupport has no meta data");
    return dds_RETCODE_ERROR;
  }
  if (self->topic->accepts != nullptr &&
      !self->topic->accepts(self->topic, const_cast<void *>(instance_data), ts->meta))
    return dds_RETCODE_BAD_PARAMETER;
  Data *data = Data_alloc();
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter out of memory: Cannot allocate data");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  if (is_keyed(self) && !key_hash_of(self, ts, instance_data, data->sample.key_hash)) {
    Data_free(data);
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Serialization failed");
    return dds_RETCODE_ERROR;
  }
  if (DataStreamRef *slot = DataWriter_slot_of(self, instance_data)) {
    lend_slot(self, ts, data, slot);
  } else if (!DataWriter_serialize_data(self, data, instance_data, true)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Serialization failed");
    Data_free(data);
    return dds_RETCODE_ERROR;
  }
  const dds_ReturnCode_t ret = convey(self, data, identity, source_timestamp, now);
  if (ret != dds_RETCODE_OK) Data_free(data);
  return ret;
}

// A raw write, once its arguments passed their checks: the bytes are an
// encapsulated serialization, filed under the record's key hash as given.
dds_ReturnCode_t raw_write_bytes(RtpsWriter *self, const void *raw_data, uint32_t size,
                                 const dds_Time_t *source_timestamp, const dds_SampleInfoEx *identity, uint64_t now) {
  Data *data = Data_alloc();
  if (data == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter out of memory: Cannot allocate data");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  const auto *bytes = static_cast<const uint8_t *>(raw_data);
  const dds_ReturnCode_t shared = raw_into_slot(self, data, bytes, size);
  if (shared == dds_RETCODE_ERROR) {
    Data_free(data);
    return dds_RETCODE_ERROR;
  }
  if (shared == dds_RETCODE_OK) {
    // In a slot of the segment already.
  } else if (self->data_representation == DATAWRITER_REPRESENTATION_LZ4) {
    // Compressed from the caller's bytes; the caller's buffer is never changed.
    if (!set_lz4_payload(self, data, bytes, size, 1)) {
      Data_free(data);
      return dds_RETCODE_ERROR;
    }
  } else {
    void *buffer = Data_alloc_serialized_dirty(data, size);
    if (buffer == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: Cannot allocate data serialized payload buf");
      Data_free(data);
      return dds_RETCODE_ERROR;
    }
    std::memcpy(buffer, bytes, size);
  }
  data->sample.payload_is_serialized = 1;
  if (identity != nullptr && is_keyed(self)) std::memcpy(data->sample.key_hash, identity->key_hash, 16);
  const dds_ReturnCode_t ret = convey(self, data, identity, source_timestamp, now);
  if (ret != dds_RETCODE_OK) Data_free(data);
  return ret;
}

// The checks every write opens with: the writer, that it is enabled, and the
// caller's bytes (`what` names them in the log line). OK when all pass.
dds_ReturnCode_t check_write(const RtpsWriter *self, const void *payload, const char *what) {
  if (null_self(self)) return dds_RETCODE_ERROR;
  if (self->enabled.load() == 0) return dds_RETCODE_NOT_ENABLED;
  if (payload != nullptr) return dds_RETCODE_OK;
  DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: %s", what);
  return dds_RETCODE_ERROR;
}

bool null_sampleinfoex(const dds_SampleInfoEx *sampleinfoex) {
  if (sampleinfoex != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: sampleinfoex");
  return true;
}

}  // namespace

namespace {

// A write with its source timestamp, taken at library time `now`.
dds_ReturnCode_t write_stamped(RtpsWriter *self, const void *instance_data, const dds_Time_t *source_timestamp,
                               uint64_t now) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (const dds_ReturnCode_t rc = check_write(self, instance_data, "instance_data"); rc != dds_RETCODE_OK) return rc;
    if (!check_timestamp(source_timestamp)) return dds_RETCODE_ERROR;
    return write_sample(self, instance_data, source_timestamp, nullptr, now);
  });
}

dds_ReturnCode_t raw_write_stamped(RtpsWriter *self, const void *raw_data, uint32_t size,
                                   const dds_Time_t *source_timestamp, uint64_t now) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (const dds_ReturnCode_t rc = check_write(self, raw_data, "raw_data"); rc != dds_RETCODE_OK) return rc;
    if (!check_timestamp(source_timestamp)) return dds_RETCODE_ERROR;
    return raw_write_bytes(self, raw_data, size, source_timestamp, nullptr, now);
  });
}

}  // namespace

dds_ReturnCode_t DataWriter_write_w_timestamp(RtpsWriter *self, const void *instance_data, dds_InstanceHandle_t handle,
                                              const dds_Time_t *source_timestamp) {
  (void)handle;
  return write_stamped(self, instance_data, source_timestamp, rtps_time());
}

dds_ReturnCode_t DataWriter_write_w_sampleinfoex(RtpsWriter *self, const void *instance_data,
                                                 const dds_SampleInfoEx *sampleinfoex) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (const dds_ReturnCode_t rc = check_write(self, instance_data, "instance_data"); rc != dds_RETCODE_OK) return rc;
    if (null_sampleinfoex(sampleinfoex)) return dds_RETCODE_ERROR;
    // The caller's source timestamp is taken as it is.
    return write_sample(self, instance_data, &sampleinfoex->info.source_timestamp, sampleinfoex, rtps_time());
  });
}

dds_ReturnCode_t DataWriter_write(RtpsWriter *self, const void *instance_data, dds_InstanceHandle_t handle) {
  (void)handle;
  const rtps_Time clock = rtps_time();
  const dds_Time_t now = as_dds_time(clock);
  return write_stamped(self, instance_data, &now, clock);
}

dds_ReturnCode_t DataWriter_raw_write_w_timestamp(RtpsWriter *self, const void *raw_data, uint32_t size,
                                                  const dds_Time_t *source_timestamp) {
  return raw_write_stamped(self, raw_data, size, source_timestamp, rtps_time());
}

dds_ReturnCode_t DataWriter_raw_write_w_sampleinfoex(RtpsWriter *self, const void *raw_data, uint32_t size,
                                                     dds_SampleInfoEx *sampleinfoex) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (const dds_ReturnCode_t rc = check_write(self, raw_data, "raw_data"); rc != dds_RETCODE_OK) return rc;
    if (null_sampleinfoex(sampleinfoex)) return dds_RETCODE_ERROR;
    // The sample is stamped now, and the caller learns the time it got.
    const rtps_Time clock = rtps_time();
    sampleinfoex->info.source_timestamp = as_dds_time(clock);
    return raw_write_bytes(self, raw_data, size, &sampleinfoex->info.source_timestamp, sampleinfoex, clock);
  });
}

dds_ReturnCode_t DataWriter_raw_write(RtpsWriter *self, const void *raw_data, uint32_t size) {
  const rtps_Time clock = rtps_time();
  const dds_Time_t now = as_dds_time(clock);
  return raw_write_stamped(self, raw_data, size, &now, clock);
}

dds_InstanceHandle_t DataWriter_register_instance_w_timestamp(RtpsWriter *self, const void *instance_data,
                                                              const dds_Time_t *source_timestamp) {
  return korvo::guard(dds_InstanceHandle_t{dds_HANDLE_NIL}, [&]() -> dds_InstanceHandle_t {
    if (null_self(self)) return dds_HANDLE_NIL;
    if (self->enabled.load() == 0) {
      DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter DataWriter is not enabled");
      return dds_HANDLE_NIL;
    }
    if (instance_data == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: instance_data");
      return dds_HANDLE_NIL;
    }
    if (!check_timestamp(source_timestamp)) return dds_HANDLE_NIL;
    if (!is_keyed(self)) return dds_HANDLE_NIL;
    dds_TypeSupport *ts = type_support_of(self);
    if (ts == nullptr || ts->meta == nullptr) return dds_HANDLE_NIL;
    uint8_t key_hash[16] = {};
    if (!key_hash_of(self, ts, instance_data, key_hash)) return dds_HANDLE_NIL;
    if (InstanceDriver_has(self->instances, key_hash))
      return static_cast<dds_InstanceHandle_t>(InstanceDriver_update(self->instances, key_hash, self->history));
    Data *data = Data_alloc();
    if (data == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate data");
      return dds_HANDLE_NIL;
    }
    if (!DataWriter_serialize_data(self, data, instance_data, false)) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataWriter Serialization failed");
      Data_free(data);
      return dds_HANDLE_NIL;
    }
    data->kind = RTPS_KIND_DATA;
    std::memcpy(data->sample.key_hash, key_hash, 16);
    // The table takes the record over as the instance's key sample.
    purge_withdrawn(self);
    const uint64_t h = InstanceDriver_register(self->instances, key_hash, self->history, data);
    if (h == 0) Data_free(data);
    return static_cast<dds_InstanceHandle_t>(h);
  });
}

dds_InstanceHandle_t DataWriter_register_instance(RtpsWriter *self, const void *instance_data) {
  const dds_Time_t now = now_time();
  return DataWriter_register_instance_w_timestamp(self, instance_data, &now);
}

dds_InstanceHandle_t DataWriter_lookup_instance(RtpsWriter *self, const void *instance_data) {
  return korvo::guard(dds_InstanceHandle_t{dds_HANDLE_NIL}, [&]() -> dds_InstanceHandle_t {
    if (null_self(self)) return dds_HANDLE_NIL;
    if (instance_data == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: instance_data");
      return dds_HANDLE_NIL;
    }
    if (!is_keyed(self)) {
      DOMAIN_LOG(GLOG_LEVEL_DEBUG, "DataWriter DataWriter is not with key");
      return dds_HANDLE_NIL;
    }
    dds_TypeSupport *ts = type_support_of(self);
    uint8_t key_hash[16] = {};
    if (ts == nullptr || ts->meta == nullptr || !key_hash_of(self, ts, instance_data, key_hash)) return dds_HANDLE_NIL;
    return static_cast<dds_InstanceHandle_t>(InstanceDriver_get_handle_by_keyhash(self->instances, key_hash));
  });
}

dds_ReturnCode_t DataWriter_get_key_value(RtpsWriter *self, void *key_holder, dds_InstanceHandle_t handle) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (null_self(self)) return dds_RETCODE_ERROR;
    if (key_holder == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: key_holder");
      return dds_RETCODE_ERROR;
    }
    if (handle == dds_HANDLE_NIL) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: handle");
      return dds_RETCODE_ERROR;
    }
    if (!is_keyed(self)) return dds_RETCODE_ILLEGAL_OPERATION;
    const auto h = static_cast<uint64_t>(handle);
    if (InstanceDriver_get_handle_by_handle(self->instances, h) == 0) return dds_RETCODE_BAD_PARAMETER;
    Data *key_sample = InstanceDriver_get_data_by_handle(self->instances, h);
    if (key_sample == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: data");
      return dds_RETCODE_ERROR;
    }
    // No count is taken on the key sample: the table keeps it while the
    // instance is registered, which it is until this writer unregisters it.
    dds_TypeSupport *ts = type_support_of(self);
    // The registered key sample is a whole sample: decoded apart, and only
    // its key members go to the holder, so that nothing else is left for
    // the caller to free. A dynamic holder takes the decode itself.
    bool filled = false;
    if (ts != nullptr) {
      const auto *payload = static_cast<const uint8_t *>(Data_get_serialized_data(key_sample));
      const uint64_t size = Data_get_serialized_size(key_sample);
      auto fill = [&](const void *bytes, uint32_t length) {
        if (ts->dynamic != 0 || ts->meta == nullptr)
          return dds_TypeSupport_deserialize_direct(ts, bytes, length, key_holder);
        void *whole = dds_TypeSupport_deserialize(ts, bytes, length);
        if (whole == nullptr) return false;
        TypeSupport_extract_key_holder(ts, whole, key_holder);
        dds_TypeSupport_free(ts, whole);
        return true;
      };
      if (lz4_payload_is_compressed(payload, size)) {
        std::lock_guard<std::mutex> lock(self->lz4.lock);
        const size_t room = lz4_payload_decompressed_capacity(payload, size);
        uint8_t *scratch = self->lz4.reserve(room, LZ4_PAYLOAD_MAX_BODY + LZ4_PAYLOAD_HEADER_SIZE);
        const size_t n = scratch != nullptr ? lz4_payload_decompress(payload, size, scratch, room) : 0;
        filled = n != 0 && fill(scratch, static_cast<uint32_t>(n));
      } else if (payload != nullptr && size <= UINT32_MAX) {
        filled = fill(payload, static_cast<uint32_t>(size));
      }
    }
    if (!filled) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "DataWriter Null pointer: deserialized");
      return dds_RETCODE_ERROR;
    }
    return dds_RETCODE_OK;
  });
}

dds_ReturnCode_t DataWriter_dispose_w_timestamp(RtpsWriter *self, const void *instance_data,
                                                dds_InstanceHandle_t handle, const dds_Time_t *source_timestamp) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (null_self(self)) return dds_RETCODE_ERROR;
    if (self->enabled.load() == 0) return dds_RETCODE_NOT_ENABLED;
    if (!check_timestamp(source_timestamp)) return dds_RETCODE_ERROR;
    if (!is_keyed(self)) return dds_RETCODE_PRECONDITION_NOT_MET;
    uint64_t h = 0;
    uint8_t key_hash[16] = {};
    const dds_ReturnCode_t found = resolve_instance(self, instance_data, handle, &h, key_hash);
    if (found != dds_RETCODE_OK) return found;
    const SerializedKey key(self, instance_data, h);
    if (!InstanceDriver_dispose_by_handle(self->instances, h)) return dds_RETCODE_ERROR;
    return write_status(self, h, key_hash, key, STATUS_INFO_DISPOSED, source_timestamp);
  });
}

dds_ReturnCode_t DataWriter_dispose(RtpsWriter *self, const void *instance_data, dds_InstanceHandle_t handle) {
  const dds_Time_t now = now_time();
  return DataWriter_dispose_w_timestamp(self, instance_data, handle, &now);
}

dds_ReturnCode_t DataWriter_unregister_instance_w_timestamp(RtpsWriter *self, const void *instance_data,
                                                            dds_InstanceHandle_t handle,
                                                            const dds_Time_t *source_timestamp) {
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&]() -> dds_ReturnCode_t {
    if (null_self(self)) return dds_RETCODE_ERROR;
    if (self->enabled.load() == 0) return dds_RETCODE_NOT_ENABLED;
    if (!check_timestamp(source_timestamp)) return dds_RETCODE_ERROR;
    if (!is_keyed(self)) return dds_RETCODE_PRECONDITION_NOT_MET;
    uint64_t h = 0;
    uint8_t key_hash[16] = {};
    const dds_ReturnCode_t found = resolve_instance(self, instance_data, handle, &h, key_hash);
    if (found != dds_RETCODE_OK) return found;
    const SerializedKey key(self, instance_data, h);
    if (InstanceDriver_unregister_by_handle(self->instances, h, self->history) != 0) return dds_RETCODE_ERROR;
    const dds_ReturnCode_t ret = write_status(self, h, key_hash, key, STATUS_INFO_UNREGISTERED, source_timestamp);
    if (ret != dds_RETCODE_OK || !self->qos.writer_data_lifecycle.autodispose_unregistered_instances) return ret;
    // The dispose follows the unregister. An instance disposed before has
    // nothing left to announce.
    if (!InstanceDriver_dispose_by_handle(self->instances, h)) return dds_RETCODE_OK;
    const dds_Time_t now = now_time();
    return write_status(self, h, key_hash, key, STATUS_INFO_DISPOSED, &now);
  });
}

dds_ReturnCode_t DataWriter_unregister_instance(RtpsWriter *self, const void *instance_data,
                                                dds_InstanceHandle_t handle) {
  const dds_Time_t now = now_time();
  return DataWriter_unregister_instance_w_timestamp(self, instance_data, handle, &now);
}

void DataWriter_end_before_delete(RtpsWriter *self) {
  if (self == nullptr || self->enabled.load() == 0 || DataWriter_is_builtin(self)) return;
  // Without a matched reader nobody would hear of it: a writer being deleted
  // has no late joiners.
  if (!has_matched_reader(self)) return;
  (void)korvo::guard(false, [&] {
    if (is_keyed(self) && self->qos.writer_data_lifecycle.autodispose_unregistered_instances) {
      InstanceDriver *table = self->instances;
      const dds_Time_t now = now_time();
      for (uint64_t h = InstanceDriver_get_next_handle(table, 0); h != 0;) {
        const uint64_t next = InstanceDriver_get_next_handle(table, h);
        uint8_t key_hash[16] = {};
        // Only the instances this writer still has registered; one record
        // says both, so that no reader sees the instance without writers
        // before it sees it disposed. One disposed before is only
        // unregistered.
        if (InstanceDriver_copy_keyhash(table, h, key_hash)) {
          // Taken while the instance still holds its registered sample.
          const SerializedKey key(self, nullptr, h);
          if (InstanceDriver_unregister_by_handle(table, h, self->history) == 0) {
            const uint8_t status = STATUS_INFO_UNREGISTERED |
                                   (InstanceDriver_dispose_by_handle(table, h) ? STATUS_INFO_DISPOSED : uint8_t{0});
            // A full history that stays full: the rest would wait as long.
            if (write_status(self, h, key_hash, key, status, &now) != dds_RETCODE_OK) break;
          }
        }
        h = next;
      }
    }
    // The readers learn of the deletion on another channel, which may
    // overtake the last records (these disposals, or the application's own)
    // and end the match before they arrive: the writer lingers a moment for
    // its reliable readers to acknowledge what they have not yet.
    const dds_Duration_t linger{1, 0};
    (void)DataWriter_wait_for_acknowledgments(self, &linger);
    return true;
  });
}
