// RTPS message writer: fixed parts into the message's buffer, payloads and
// long inline QoS lists referenced through the gather list.
//
// Every writer checks everything it will need (room including the padding to
// a 4-byte boundary, gather entries, the 16-bit octetsToNextHeader) before it
// writes a byte, so a refused write leaves the message exactly as it was and
// the sender can simply start a new message.

#include "rtps_message.h"

#include <cstring>

#include "ref.h"
#include "ref_core.h"
#include "rtps_message_bytes.h"

namespace {

using namespace korvo::wire;
using korvo::rt::runtime_log;

// Room and buffer space for `n` more bytes of the message's own buffer.
bool fits(const IOMessage *m, uint64_t n) {
  return n <= IOMessage_room(m) && uint64_t(m->write_pos) + n <= IOMESSAGE_BUFFER_SIZE;
}

// Gather entries a reference needs: the open buffer stretch, then itself. One
// entry always stays free for the stretch that IOMessage_finish closes.
uint32_t entries_for_reference(const IOMessage *m) {
  return (m->gathered_pos < m->write_pos ? 1u : 0u) + 1u;
}
bool gather_can_take(const IOMessage *m, uint32_t entries) {
  return uint64_t(m->gather_count) + entries + 1 <= IOMESSAGE_MAX_GATHER;
}

uint8_t *take(IOMessage *m, uint32_t n) {
  uint8_t *p = m->buffer + m->write_pos;
  m->write_pos += n;
  m->total_length += n;
  return p;
}

uint8_t *submessage_header(IOMessage *m, uint8_t id, uint8_t flags, uint32_t body) {
  uint8_t *h = take(m, RTPS_SUBMESSAGE_HEADER_SIZE + body);
  h[0] = id;
  h[1] = flags;
  store16le(h + 2, static_cast<uint16_t>(body));
  return h;
}

void add_octets(uint8_t *header, uint32_t n) {
  store16le(header + 2, static_cast<uint16_t>(load16(header + 2, true) + n));
}

void close_stretch(IOMessage *m) {
  if (m->gathered_pos < m->write_pos) {
    m->gather[m->gather_count++] = {m->buffer + m->gathered_pos, m->write_pos - m->gathered_pos};
    m->gathered_pos = m->write_pos;
  }
}

void reference(IOMessage *m, const void *bytes, uint32_t length) {
  if (length == 0) return;
  close_stretch(m);
  m->gather[m->gather_count++] = {const_cast<void *>(bytes), length};
  m->total_length += length;
}

// Checks of an append of `length` bytes to the submessage at `header`.
bool can_append(const IOMessage *m, const uint8_t *header, uint64_t length, bool referenced) {
  if (length > IOMessage_room(m)) return false;
  if (load16(header + 2, true) + length > 0xFFFF) return false;
  if (referenced) return gather_can_take(m, entries_for_reference(m));
  return uint64_t(m->write_pos) + length <= IOMESSAGE_BUFFER_SIZE;
}

void append(IOMessage *m, uint8_t *header, const void *bytes, uint32_t length, bool referenced) {
  if (referenced) {
    reference(m, bytes, length);
  } else {
    std::memcpy(m->buffer + m->write_pos, bytes, length);
    m->write_pos += length;
    m->total_length += length;
  }
  add_octets(header, length);
}

bool qos_is_referenced(uint32_t length) {
  return length >= IOMESSAGE_INLINE_QOS_COPY_LIMIT;
}

void put_ids(uint8_t *body, const Data *d) {
  store_entity_id(body, d->reader_id);
  store_entity_id(body + 4, d->writer_id);
}

// Header and entity ids of a record submessage with a body of `body` bytes;
// null (nothing written) when the message has no room for it.
uint8_t *record_submessage(IOMessage *m, const Data *d, uint8_t id, uint8_t flags, uint32_t body) {
  if (!fits(m, RTPS_SUBMESSAGE_HEADER_SIZE + uint64_t(body))) return nullptr;
  uint8_t *b = submessage_header(m, id, flags, body) + RTPS_SUBMESSAGE_HEADER_SIZE;
  put_ids(b, d);
  return b;
}

// Bitmap words in use for `num_bits` (capped at the record's 256 bits).
uint32_t bitmap_bits(uint32_t num_bits) {
  return num_bits < 256 ? num_bits : 256;
}
uint32_t bitmap_words(uint32_t num_bits) {
  return (bitmap_bits(num_bits) + 31) / 32;
}

void put_bitmap(uint8_t *p, const uint32_t *words, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) store32le(p + 4 * i, words[i]);
}

// The serialized payload of a sample record. A DATA holding only its
// deserialized sample is serialized on demand (once per record, whichever
// sender gets there first); a DATA_FRAG carries the fragment bytes it holds.
struct Payload {
  const uint8_t *bytes = nullptr;
  uint64_t size = 0;
};
Payload payload_of(Data *d) {
  if (d->kind == RTPS_KIND_DATA) {
    const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(d));
    const uint64_t size = Data_get_serialized_size(d);
    if (bytes == nullptr || size == 0) return {};
    return {bytes, size};
  }
  if (!Data_has_serialized(d)) return {};
  return {static_cast<const uint8_t *>(DataStreamRef_get_object(d->sample.serialized)), d->sample.serialized_size};
}

// DATA and DATA_FRAG: everything checked first, then written in one go.
int write_sample(IOMessage *m, Data *d, bool frag) {
  const uint32_t fixed_body = frag ? 32 : 20;
  const DataSample &s = d->sample;
  const uint8_t *qos = s.inline_qos != nullptr ? static_cast<const uint8_t *>(s.inline_qos->memory) : nullptr;
  const uint32_t q = qos != nullptr ? s.inline_qos_length : 0;
  const Payload p = payload_of(d);

  if (frag && s.fragment_starting_num == 1) {
    // A first fragment must start with an encapsulation id the receivers know.
    const uint32_t id = p.size >= 2 ? load_encapsulation_id(p.bytes) : 0xFFFFFFFFu;
    if (id > 0xFFFF ||
        !(standard_encapsulation(static_cast<uint16_t>(id)) || vendor_encapsulation(static_cast<uint16_t>(id)))) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR, "Cannot write unknown cdr body type: encapsulation[%u]", id);
      return -2;
    }
  }

  const uint64_t body = uint64_t(fixed_body) + q + p.size;
  const uint32_t pad = pad4(body);
  if (body + pad > 0xFFFF) return -1;
  if (uint64_t(RTPS_SUBMESSAGE_HEADER_SIZE) + body + pad > IOMessage_room(m)) return -1;
  // Buffer: header, fixed part, a copied QoS list, padding.
  const bool qos_ref = qos_is_referenced(q);
  if (uint64_t(m->write_pos) + RTPS_SUBMESSAGE_HEADER_SIZE + fixed_body + (qos_ref ? 0 : q) + pad >
      IOMESSAGE_BUFFER_SIZE)
    return -1;
  const uint32_t entries = (qos_ref && q != 0 ? 2 : 0) + (p.size != 0 ? 2 : 0);
  if (!gather_can_take(m, entries)) return -1;

  uint8_t flags = RTPS_FLAG_E;
  if (q != 0) flags |= RTPS_FLAG_Q;
  // The payload is data (D, DATA only) or, for a key-only sample, a
  // serialized key: DATA's K flag, DATA_FRAG's 0x04.
  if (p.size != 0 && Data_is_key_only(d)) {
    flags |= frag ? RTPS_FLAG_FRAG_K : RTPS_FLAG_K;
  } else if (!frag && p.size != 0) {
    flags |= RTPS_FLAG_D;
  }
  uint8_t *h = submessage_header(m, static_cast<uint8_t>(d->kind), flags, fixed_body);
  uint8_t *b = h + RTPS_SUBMESSAGE_HEADER_SIZE;
  store16le(b, 0);                             // extraFlags
  store16le(b + 2, uint16_t(fixed_body - 4));  // octetsToInlineQos
  put_ids(b + 4, d);
  store_sn_le(b + 12, s.sequence_number);
  if (frag) {
    store32le(b + 20, s.fragment_starting_num);
    store16le(b + 24, s.fragments_in_submessage);
    store16le(b + 26, static_cast<uint16_t>(s.fragment_size));
    store32le(b + 28, s.sample_size);
  }
  if (q != 0) append(m, h, qos, q, qos_ref);
  if (p.size != 0) append(m, h, p.bytes, static_cast<uint32_t>(p.size), true);
  if (pad != 0) {
    std::memset(take(m, pad), 0, pad);
    add_octets(h, pad);
  }
  return 0;
}

}  // namespace

uint32_t IOMessage_room(const IOMessage *m) {
  return m->total_length < m->size_limit ? m->size_limit - m->total_length : 0;
}

int IOMessage_write_RTPSHeader(IOMessage *m, const rtps_GuidPrefix prefix) {
  if (!fits(m, RTPS_HEADER_SIZE)) return -1;
  uint8_t *p = take(m, RTPS_HEADER_SIZE);
  std::memcpy(p, "RTPS", 4);
  p[4] = 2;
  p[5] = 3;
  std::memcpy(p + 6, OWN_VENDOR_ID, 2);
  std::memcpy(p + 8, prefix, sizeof(rtps_GuidPrefix));
  return 0;
}

int IOMessage_write_InfoTimestampMessage(IOMessage *m, int32_t seconds, uint32_t fraction) {
  if (!fits(m, 12)) return -1;
  uint8_t *b = submessage_header(m, RTPS_KIND_INFO_TS, RTPS_FLAG_E, 8) + 4;
  store32le(b, static_cast<uint32_t>(seconds));
  store32le(b + 4, fraction);
  return 0;
}

int IOMessage_write_InfoDestinationMessage(IOMessage *m, const rtps_GuidPrefix prefix) {
  if (!fits(m, 16)) return -1;
  uint8_t *b = submessage_header(m, RTPS_KIND_INFO_DST, RTPS_FLAG_E, 12) + 4;
  std::memcpy(b, prefix, sizeof(rtps_GuidPrefix));
  return 0;
}

int IOMessage_write_HeartbeatMessage(IOMessage *m, const Data *d) {
  const DataHeartbeat &hb = d->heartbeat;
  const uint8_t flags = RTPS_FLAG_E | (hb.final ? RTPS_FLAG_F : 0) | (hb.liveliness ? RTPS_FLAG_L : 0);
  uint8_t *b = record_submessage(m, d, RTPS_KIND_HEARTBEAT, flags, 28);
  if (b == nullptr) return -1;
  store_sn_le(b + 8, hb.first_sn);
  store_sn_le(b + 16, hb.last_sn);
  store32le(b + 24, hb.count);
  return 0;
}

int IOMessage_write_HeartbeatFragMessage(IOMessage *m, const Data *d) {
  const DataHeartbeatFrag &hf = d->heartbeat_frag;
  uint8_t *b = record_submessage(m, d, RTPS_KIND_HEARTBEAT_FRAG, RTPS_FLAG_E, 24);
  if (b == nullptr) return -1;
  store_sn_le(b + 8, hf.writer_sn);
  store32le(b + 16, hf.last_fragment_num);
  store32le(b + 20, hf.count);
  return 0;
}

int IOMessage_write_GapMessage(IOMessage *m, const Data *d) {
  const DataGap &g = d->gap;
  const uint32_t n = bitmap_words(g.num_bits);
  uint8_t *b = record_submessage(m, d, RTPS_KIND_GAP, RTPS_FLAG_E, 28 + 4 * n);
  if (b == nullptr) return -1;
  store_sn_le(b + 8, g.gap_start);
  store_sn_le(b + 16, g.bitmap_base);
  store32le(b + 24, bitmap_bits(g.num_bits));
  put_bitmap(b + 28, g.bitmap, n);
  return 0;
}

int IOMessage_write_AckNackMessage(IOMessage *m, const Data *d) {
  const DataAckNack &a = d->acknack;
  const uint32_t n = bitmap_words(a.num_bits);
  uint8_t *b = record_submessage(m, d, RTPS_KIND_ACKNACK, RTPS_FLAG_E | (a.final ? RTPS_FLAG_F : 0), 24 + 4 * n);
  if (b == nullptr) return -1;
  store_sn_le(b + 8, a.bitmap_base);
  store32le(b + 16, bitmap_bits(a.num_bits));
  put_bitmap(b + 20, a.bitmap, n);
  store32le(b + 20 + 4 * n, a.count);
  return 0;
}

int IOMessage_write_NackFragMessage(IOMessage *m, const Data *d) {
  const DataNackFrag &nf = d->nack_frag;
  const uint32_t n = bitmap_words(nf.num_bits);
  uint8_t *b = record_submessage(m, d, RTPS_KIND_NACK_FRAG, RTPS_FLAG_E, 28 + 4 * n);
  if (b == nullptr) return -1;
  store_sn_le(b + 8, nf.writer_sn);
  store32le(b + 16, nf.bitmap_base);
  store32le(b + 20, bitmap_bits(nf.num_bits));
  put_bitmap(b + 24, nf.bitmap, n);
  store32le(b + 24 + 4 * n, nf.count);
  return 0;
}

int IOMessage_write_DataMessage(IOMessage *m, Data *d) {
  return write_sample(m, d, false);
}

int IOMessage_write_DataFragMessage(IOMessage *m, Data *d) {
  return write_sample(m, d, true);
}

int IOMessage_write_InlineQos(IOMessage *m, uint8_t *header, const void *bytes, uint32_t length) {
  const bool referenced = qos_is_referenced(length);
  if (!can_append(m, header, length, referenced)) return -1;
  append(m, header, bytes, length, referenced);
  return 0;
}

int IOMessage_write_SerializedPayload(IOMessage *m, uint8_t *header, const void *bytes, uint32_t length) {
  if (!can_append(m, header, length, true)) return -1;
  append(m, header, bytes, length, true);
  return 0;
}

int IOMessage_finish(IOMessage *m) {
  if (m->gathered_pos < m->write_pos && m->gather_count >= IOMESSAGE_MAX_GATHER) return -1;
  close_stretch(m);
  m->send_header.msg_name = &m->destination;
  m->send_header.msg_namelen = m->destination_length;
  m->send_header.msg_iov = m->gather;
  m->send_header.msg_iovlen = m->gather_count;
  // A message is reused without clearing; whatever these held before would
  // make sendmsg refuse the message (EINVAL).
  m->send_header.msg_control = nullptr;
  m->send_header.msg_controllen = 0;
  m->send_header.msg_flags = 0;
  return 0;
}

size_t IOMessage_copy(const IOMessage *m, void *out, size_t capacity) {
  if (m->total_length > capacity) return 0;
  auto *dst = static_cast<uint8_t *>(out);
  size_t n = 0;
  for (uint32_t i = 0; i < m->gather_count; ++i) {
    if (n + m->gather[i].iov_len > capacity) return 0;
    std::memcpy(dst + n, m->gather[i].iov_base, m->gather[i].iov_len);
    n += m->gather[i].iov_len;
  }
  return n;
}
