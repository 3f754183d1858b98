// The record format inside a shared-memory slot: Data images written by the
// sender and turned back into Data records by the receiver.
//
// The receiving side treats the slot as untrusted: each record is first
// copied into a private Data record and its lengths are read from that copy,
// so a peer that rewrites the slot meanwhile cannot make the lengths differ
// between the check and the copy; every length is checked with 64-bit
// arithmetic against what is left of the slot.
#include <cstring>

#include "ref_core.h"
#include "rtps_shm.h"
#include "rtps_time.h"

namespace {

constexpr size_t kSampleFixed = DATA_HEAD_SIZE + DATA_SAMPLE_TAIL;  // 208
constexpr uint8_t kFlagEndian = 0x01;
constexpr uint8_t kFlagBit1 = 0x02;  // final (ACKNACK, HEARTBEAT), inline QoS (DATA)
constexpr uint8_t kFlagBit2 = 0x04;  // liveliness (HEARTBEAT), payload (DATA), key (DATA_FRAG)
constexpr uint8_t kFlagBit3 = 0x08;  // key (DATA)

size_t tail_length(uint16_t kind) {
  switch (kind) {
    case RTPS_KIND_HEARTBEAT:
      return DATA_HEARTBEAT_TAIL;
    case RTPS_KIND_HEARTBEAT_FRAG:
      return DATA_HEARTBEAT_FRAG_TAIL;
    case RTPS_KIND_GAP:
    case RTPS_KIND_ACKNACK:
    case RTPS_KIND_NACK_FRAG:
      return DATA_BITMAP_TAIL;
    case RTPS_KIND_DATA:
    case RTPS_KIND_DATA_FRAG:
      return DATA_SAMPLE_TAIL;
    default:
      return 0;
  }
}

uint64_t payload_length(const Data *data) {
  return data->sample.shared_slot != 0 ? 0 : data->sample.serialized_size;
}

// Fields of a sample image that meant something only in the sender's process
// (pointers, and the sizes that go with them). All of them, not only the
// payload streams: a stale type-support or fragment-set pointer would be
// followed by the receiver's Data_free.
void clear_process_local(Data *data) {
  DataSample &s = data->sample;
  s.inline_qos = nullptr;
  s.type_support = nullptr;
  s.serialized = nullptr;
  s.deserialized = nullptr;
  s.deserialized_size = 0;
  s.stream_context = nullptr;
  s.reserved3 = nullptr;
  s.fragments_received = nullptr;
  s.serialize_state = DATA_SERIALIZE_IDLE;
  std::memset(reinterpret_cast<uint8_t *>(data) + kSampleFixed, 0, offsetof(Data, ref_count) - kSampleFixed);
}

void swap_prefixes(Data *data) {
  rtps_GuidPrefix held;
  std::memcpy(held, data->source_prefix, sizeof held);
  std::memcpy(data->source_prefix, data->destination_prefix, sizeof held);
  std::memcpy(data->destination_prefix, held, sizeof held);
}

// The bitmap bits a record keeps, as the wire reader keeps them: a peer's
// image may claim more than the record's words hold.
uint32_t kept_bits(uint32_t bits) {
  constexpr uint32_t kMaxBits = DATA_BITMAP_WORDS * 32;
  return bits < kMaxBits ? bits : kMaxBits;
}

// Whether a DATA_FRAG's fragments belong to its sample and the `carried`
// bytes hold them, by the wire reader's rule: later stages rely on it of
// every DATA_FRAG record, whichever way it came.
bool fragments_carried(const DataSample &s, uint64_t carried) {
  const uint64_t needed = DataSample_fragment_bytes(s);
  return needed != 0 && carried >= needed;
}

// Copy `length` bytes of `from`, or zeros when there is no source.
void put_bytes(uint8_t *out, const void *from, uint64_t length) {
  if (length == 0) return;
  if (from != nullptr)
    std::memcpy(out, from, length);
  else
    std::memset(out, 0, length);
}

}  // namespace

uint64_t rtps_shm_record_length(const Data *data) {
  const uint64_t fixed = DATA_HEAD_SIZE + tail_length(data->kind);
  if (!Data_is_sample(data)) return fixed;
  return fixed + data->sample.inline_qos_length + payload_length(data);
}

uint64_t rtps_shm_write_record(uint8_t *out, const Data *data, const rtps_GuidPrefix *destination) {
  const auto *image = reinterpret_cast<const uint8_t *>(data);
  const size_t fixed = DATA_HEAD_SIZE + tail_length(data->kind);
  std::memcpy(out, image, fixed);
  if (destination != nullptr)
    std::memcpy(out + offsetof(Data, destination_prefix), *destination, sizeof(rtps_GuidPrefix));
  if (!Data_is_sample(data)) return fixed;
  out[offsetof(Data, sample.serialize_state)] = DATA_SERIALIZE_IDLE;  // process-local once-flag
  uint64_t at = fixed;
  const uint32_t inline_length = data->sample.inline_qos_length;
  put_bytes(out + at, data->sample.inline_qos != nullptr ? data->sample.inline_qos->memory : nullptr, inline_length);
  at += inline_length;
  const uint64_t payload = payload_length(data);
  put_bytes(out + at, data->sample.serialized != nullptr ? DataStreamRef_get_object(data->sample.serialized) : nullptr,
            payload);
  return at + payload;
}

size_t rtps_shm_read_slot(const uint8_t *bytes, uint32_t size, Data **records, size_t maximum) {
  size_t count = 0;
  uint64_t at = 0;
  while (count < maximum && size - at >= DATA_HEAD_SIZE) {
    Data *data = Data_alloc();
    if (data == nullptr) break;
    auto *image = reinterpret_cast<uint8_t *>(data);
    std::memcpy(image, bytes + at, DATA_HEAD_SIZE);
    // Only this process's security plug-in marks a record as opened; a
    // peer's slot must not carry the mark in.
    data->opened = 0;
    const size_t tail = tail_length(data->kind);
    if (size - at < DATA_HEAD_SIZE + tail) {
      Data_free(data);
      break;
    }
    std::memcpy(image + DATA_HEAD_SIZE, bytes + at + DATA_HEAD_SIZE, tail);
    uint64_t length = DATA_HEAD_SIZE + tail;
    data->source_timestamp = data->timestamp;
    data->timestamp = rtps_time();
    // A key-only sample (the writer's record says so as DATA's key flag)
    // keeps its key flag; any other payload is data.
    const bool key_only = Data_is_key_only(data);
    data->flags = kFlagEndian;
    bool ok = true;
    switch (data->kind) {
      case RTPS_KIND_ACKNACK:
        if (data->acknack.final != 0) data->flags |= kFlagBit1;
        data->acknack.num_bits = kept_bits(data->acknack.num_bits);
        swap_prefixes(data);
        break;
      case RTPS_KIND_NACK_FRAG:
        data->nack_frag.num_bits = kept_bits(data->nack_frag.num_bits);
        swap_prefixes(data);
        break;
      case RTPS_KIND_GAP:
        data->gap.num_bits = kept_bits(data->gap.num_bits);
        break;
      case RTPS_KIND_HEARTBEAT:
        if (data->heartbeat.final != 0) data->flags |= kFlagBit1;
        if (data->heartbeat.liveliness != 0) data->flags |= kFlagBit2;
        break;
      case RTPS_KIND_DATA:
      case RTPS_KIND_DATA_FRAG: {
        clear_process_local(data);
        const uint64_t inline_length = data->sample.inline_qos_length;
        const uint64_t payload = payload_length(data);
        const uint64_t left = size - at - length;
        if (inline_length > left || payload > left - inline_length ||
            (data->kind == RTPS_KIND_DATA_FRAG && !fragments_carried(data->sample, payload))) {
          ok = false;
          break;
        }
        if (inline_length != 0) {
          data->sample.inline_qos = DataRef_create_w_pool(inline_length);
          if (data->sample.inline_qos == nullptr) {
            ok = false;
            break;
          }
          std::memcpy(data->sample.inline_qos->memory, bytes + at + length, inline_length);
          data->flags |= kFlagBit1;
          length += inline_length;
        }
        if (data->sample.serialized_size != 0) {
          // DATA_FRAG has no data flag: its bit 2 is the key flag.
          if (key_only) {
            data->flags |= data->kind == RTPS_KIND_DATA ? kFlagBit3 : kFlagBit2;
          } else if (data->kind == RTPS_KIND_DATA) {
            data->flags |= kFlagBit2;
          }
          if (payload != 0) {
            void *to = Data_alloc_serialized_dirty(data, payload);
            if (to == nullptr) {
              ok = false;
              break;
            }
            std::memcpy(to, bytes + at + length, payload);
            length += payload;
          }
        }
        break;
      }
      default:
        break;
    }
    if (!ok) {
      Data_free(data);
      break;
    }
    records[count++] = data;
    at += length;
  }
  return count;
}
