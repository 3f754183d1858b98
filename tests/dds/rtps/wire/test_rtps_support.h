// Helpers of the wire-format tests: records of every submessage kind the
// writer emits, messages written from them, and the golden bytes they must
// produce (shared by the golden, fuzz and benchmark code).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data.h"
#include "ref.h"
#include "rtps_message.h"

namespace korvo::test {

using Bytes = std::vector<uint8_t>;

inline constexpr rtps_GuidPrefix kSender = {0x01, 0x0f, 0xaa, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
inline constexpr rtps_GuidPrefix kReceiver = {0x01, 0x0f, 0xbb, 0x02, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02};
inline constexpr rtps_EntityId kWriter = 0x00000102;  // user writer with key
inline constexpr rtps_EntityId kReader = 0x00000107;  // user reader with key

struct RecordDeleter {
  void operator()(Data *d) const { Data_free(d); }
};
using RecordPtr = std::unique_ptr<Data, RecordDeleter>;

inline RecordPtr make_record(uint16_t kind) {
  RecordPtr d(Data_alloc());
  d->kind = kind;
  d->writer_id = kWriter;
  d->reader_id = kReader;
  return d;
}

// A DATA or DATA_FRAG record with an inline QoS list and a payload (copied).
inline RecordPtr make_sample(uint16_t kind, int64_t sn, const Bytes &inline_qos, const Bytes &payload) {
  RecordPtr d = make_record(kind);
  d->sample.sequence_number = sn;
  if (!inline_qos.empty()) {
    void *q = std::malloc(inline_qos.size());
    std::memcpy(q, inline_qos.data(), inline_qos.size());
    d->sample.inline_qos = DataRef_create(q);
    d->sample.inline_qos_length = static_cast<uint32_t>(inline_qos.size());
  }
  if (!payload.empty()) std::memcpy(Data_alloc_serialized(d.get(), payload.size()), payload.data(), payload.size());
  return d;
}

struct MessageDeleter {
  void operator()(IOMessage *m) const { delete m; }
};
using MessagePtr = std::unique_ptr<IOMessage, MessageDeleter>;

inline MessagePtr new_message(uint16_t size_limit = 65507) {
  MessagePtr m(new IOMessage());
  m->size_limit = size_limit;
  return m;
}

// The finished message as one flat datagram.
inline Bytes flatten(IOMessage *m) {
  IOMessage_finish(m);
  Bytes out(m->total_length);
  IOMessage_copy(m, out.data(), out.size());
  return out;
}

inline Bytes rtps_header(const rtps_GuidPrefix prefix = kSender) {
  Bytes b = {0x52, 0x54, 0x50, 0x53, 0x02, 0x03, 0x01, 0x11};
  b.insert(b.end(), prefix, prefix + 12);
  return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A datagram of HEARTBEATs and ACKNACKs filling `size` bytes (at most).
inline Bytes heartbeat_acknack_datagram(size_t size) {
  MessagePtr m = new_message(static_cast<uint16_t>(size));
  IOMessage_write_RTPSHeader(m.get(), kSender);
  RecordPtr hb = make_record(RTPS_KIND_HEARTBEAT);
  hb->heartbeat = {1, 100, 3, 0, 0, {}};
  RecordPtr an = make_record(RTPS_KIND_ACKNACK);
  an->acknack.bitmap_base = 5;
  an->acknack.num_bits = 64;
  an->acknack.count = 9;
  an->acknack.bitmap[0] = 0xF0000000u;
  for (int i = 0;; ++i) {
    const int rc = i % 2 == 0 ? IOMessage_write_HeartbeatMessage(m.get(), hb.get())
                              : IOMessage_write_AckNackMessage(m.get(), an.get());
    if (rc != 0) break;
  }
  return flatten(m.get());
}

// INFO_TS + DATA with a payload of `payload_size` bytes (CDR_LE header first).
inline Bytes info_ts_data_datagram(size_t payload_size) {
  MessagePtr m = new_message();
  Bytes payload(payload_size, 0x5a);
  payload[0] = 0x00;
  payload[1] = 0x01;
  payload[2] = payload[3] = 0x00;
  RecordPtr d = make_sample(RTPS_KIND_DATA, 42, {}, payload);
  IOMessage_write_RTPSHeader(m.get(), kSender);
  IOMessage_write_InfoTimestampMessage(m.get(), 1700000000, 0x80000000u);
  IOMessage_write_DataMessage(m.get(), d.get());
  return flatten(m.get());
}

}  // namespace korvo::test
