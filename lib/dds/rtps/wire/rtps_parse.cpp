// RTPS message parser. Lengths are validated here once, with 64-bit sums:
// after a submessage header has been accepted its octetsToNextHeader lies
// within the message, and every field a reader takes lies within it.

#include "rtps_parse.h"

#include <cstdlib>
#include <cstring>

#include "ref.h"
#include "ref_core.h"
#include "rtps_message.h"
#include "rtps_message_bytes.h"
#include "rtps_param_walk.h"

using namespace korvo::wire;
using korvo::rt::runtime_log;

// Turns the bytes of one RTPS message into a chain of Data records for the caller. rtps_read_Data
// reads the message header into a first record, then calls read_submessage once per record; that
// function applies timestamp, source and destination submessages to the record at hand, passes
// over padding and unknown kinds, and stops at the first submessage that carries data, control or
// protected bytes. Cursor and remaining count move together, and the readers rely on the
// submessage length having been checked against the remaining count. A record's flags must be set
// before its body is read, because they give the byte order.
const uint8_t SUBMESSAGE_CASE_KIND_JUMP_TABLE[256] = {
    // 0x00: header extension, PAD, ..., ACKNACK, HEARTBEAT, GAP, INFO_TS, ..., INFO_SRC,
    //       INFO_REPLY_IP4, INFO_DST, INFO_REPLY
    1, 2, 0, 0, 0, 0, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10,
    // 0x10: NACK_FRAG, HEARTBEAT_FRAG, DATA, DATA_FRAG
    0, 0, 11, 12, 0, 13, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x30: SEC_PREFIX, SRTPS_PREFIX
    0, 16, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x40 .. 0xFF: none
};

namespace {

// Passed over like padding: the length moves the cursor and the content is not looked at.
constexpr uint8_t RTPS_KIND_HEADER_EXTENSION = 0x00;
// The two postfix kinds are looked for only by the secure readers. One met on its own in
// read_submessage reaches the default case and is skipped as unknown.
constexpr uint8_t RTPS_KIND_SEC_POSTFIX = 0x32;
constexpr uint8_t RTPS_KIND_SRTPS_POSTFIX = 0x34;

// Valid only once the flags of the current submessage are in the record; each submessage carries
// its own byte order, so a message may mix both.
bool little(const Data *d) {
  return (d->flags & RTPS_FLAG_E) != 0;
}

// Does not check n. The caller must have shown that n is at most the remaining count, or the
// unsigned subtraction wraps: 4 left minus 8 gives 4294967292.
void advance(uint8_t **cursor, uint32_t *remaining, uint32_t n) {
  *cursor += n;
  *remaining -= n;
}

// Uses the vendor id that rtps_read_RTPSHeader stored, so the header has to be read first. It
// decides whether vendor encapsulations are accepted.
bool from_own_vendor(const Data *d) {
  return is_own_vendor(d->vendor_id);
}

// The shared part of ACKNACK, GAP and NACK_FRAG: numBits at `bits_at`, then
// the bitmap as sent. The record keeps at most 256 bits; `tail_after` is what
// follows the full bitmap (the count, 4 bytes, or nothing).
rtps_ReturnCode read_bitmap(const uint8_t *b, uint32_t length, bool le, uint32_t bits_at, uint32_t tail_after,
                            uint32_t *num_bits, uint32_t *words, uint32_t *tail_pos, bool full_bitmap_on_wire) {
  // The caller must have checked that the body reaches bits_at + 4, since this load comes before
  // the length test below.
  const uint32_t bits = load32(b + bits_at, le);
  const uint32_t kept = bits < 256 ? bits : 256;
  // Rounds up to whole words: 40 bits need (40 + 31) / 32 = 2 words, and 256 bits need 8, the most
  // that `words` must be able to hold.
  const uint64_t kept_words = (uint64_t(kept) + 31) / 32;
  // The count follows the bitmap as sent, not the part that is kept. With 300 bits announced, 8
  // words are stored but 10 lie on the wire, so the tail sits 40 bytes after numBits rather than
  // 32. When nothing follows the bitmap, only the kept words have to be present.
  const uint64_t wire_words = full_bitmap_on_wire ? (uint64_t(bits) + 31) / 32 : kept_words;
  // The 64-bit arithmetic matters: 0xFFFFFFFF announced bits plus 31 would wrap to 30 in 32 bits
  // and pass as zero words, whereas here they come to 134217728 words and fail the test.
  if (uint64_t(bits_at) + 4 + 4 * wire_words + tail_after > length) return rtps_RETCODE_ILLEGAL_LENGTH;
  *num_bits = kept;
  for (uint64_t i = 0; i < kept_words; ++i) words[i] = load32(b + bits_at + 4 + 4 * i, le);
  *tail_pos = static_cast<uint32_t>(bits_at + 4 + 4 * wire_words);
  return rtps_RETCODE_OK;
}

// Inline QoS of DATA and DATA_FRAG: from `p`, within `n` bytes. Ends at the
// sentinel (included) or exactly at the end of the submessage.
rtps_ReturnCode read_inline_qos(Data *d, const uint8_t *p, uint32_t n, uint32_t *used) {
  *used = 0;
  // A set Q flag with no bytes behind it is accepted and leaves the record without inline QoS.
  if (n == 0) return rtps_RETCODE_OK;
  ParamWalk walk{p, n, little(d)};
  for (;;) {
    ParamStep step = walk.next();
    if (step == ParamStep::Parameter) continue;
    // One to three stray bytes, or a parameter that runs past the submessage, reject the whole
    // list; nothing has been attached to the record by then.
    if (step == ParamStep::Short || step == ParamStep::Overrun) return rtps_RETCODE_ERROR;
    break;  // sentinel or end
  }
  // What the walk consumed, sentinel included. A 4-byte parameter value (8 bytes with its head)
  // and a sentinel (4) out of 40 bytes give 12, leaving 28 for the payload. If the list ends
  // without a sentinel it takes all 40 and the payload is empty.
  const uint32_t length = static_cast<uint32_t>(n - walk.left);
  // Head and copy in one pooled block: every keyed DATA carries inline QoS,
  // and the C allocator per record showed in the receive path.
  DataRef *ref = DataRef_create_w_pool(length);
  if (ref == nullptr) return rtps_RETCODE_OUT_OF_RESOURCES;
  std::memcpy(ref->memory, p, length);
  // From here the block belongs to the record. Later error returns do not detach it, so discarding
  // the record is left to the caller.
  d->sample.inline_qos = ref;
  d->sample.inline_qos_length = length;
  *used = length;
  return rtps_RETCODE_OK;
}

// A DATA or DATA_FRAG's inline QoS, when flagged, from `start`; then where
// its payload lies: the rest of the submessage.
rtps_ReturnCode read_qos_and_payload(Data *d, const uint8_t *b, uint32_t length, uint32_t start,
                                     const uint8_t **payload, uint32_t *n) {
  // Stays 0 when the Q flag is clear, so the payload then begins at `start` itself.
  uint32_t qos = 0;
  if (d->flags & RTPS_FLAG_Q) {
    // The subtraction cannot wrap, because sample_start has already limited `start` to `length`.
    const rtps_ReturnCode rc = read_inline_qos(d, b + start, length - start, &qos);
    if (rc != rtps_RETCODE_OK) return rc;
  }
  *payload = b + start + qos;
  *n = length - start - qos;
  return rtps_RETCODE_OK;
}

// Where a DATA or DATA_FRAG's inline QoS (or payload) starts: octetsToInlineQos
// counts from the end of its own field; it may not reach back into the fixed part.
rtps_ReturnCode sample_start(const uint8_t *b, uint32_t length, bool le, uint32_t fixed, uint32_t *start) {
  // Must come first: the offset field and the fixed fields read by the callers all lie within
  // `fixed` bytes.
  if (length < fixed) return rtps_RETCODE_ILLEGAL_LENGTH;
  // The field occupies bytes 2 and 3, so counting starts at byte 4. A DATA with the value 16
  // starts at 20, right behind its fixed part; a DATA_FRAG needs at least 28 to reach 32.
  const uint32_t at = 4u + load16(b + 2, le);
  // An offset equal to `length` is allowed and means that neither inline QoS nor payload follows.
  if (at < fixed || at > length) return rtps_RETCODE_ILLEGAL_LENGTH;
  *start = at;
  return rtps_RETCODE_OK;
}

// The ids sit 4 bytes further in than in the control submessages, because two 16-bit fields, the
// second being octetsToInlineQos, come before them.
void take_sample_head(Data *d, const uint8_t *b, bool le) {
  d->reader_id = load_entity_id(b + 4);
  d->writer_id = load_entity_id(b + 8);
  d->sample.sequence_number = load_sn(b + 12, le);
}

// Asks the record for a buffer of n bytes and fills it whole, so no byte of it is left as the
// allocation found it.
bool copy_payload(Data *d, const uint8_t *p, uint32_t n) {
  void *bytes = Data_alloc_serialized_dirty(d, n);
  if (bytes == nullptr) return false;
  std::memcpy(bytes, p, n);
  return true;
}

// A fragment's bytes as a counted view of the stream that holds the message
// when there is one: the reader copies them into its assembly once, and the
// view keeps the receive buffer alive for as long as the record lives,
// wherever it is queued. Without a stream, a copy.
bool take_fragment_payload(Data *d, const uint8_t *p, uint32_t n, DataStreamRef *backing) {
  if (backing == nullptr) return copy_payload(d, p, n);
  // The payload pointer must lie inside the object of `backing`, since the view is described by
  // its offset from that object's start. A caller that passes a stream must therefore parse that
  // stream's own bytes, not a copy of them.
  const auto *base = static_cast<const uint8_t *>(DataStreamRef_get_object(backing));
  DataStreamRef *view = DataStreamRef_create_view(backing, size_t(p - base));
  if (view == nullptr) return false;
  Data_set_serialized_data(d, view, n);
  return true;
}

// DATA_FRAG, its fragment bytes taken as take_fragment_payload does.
rtps_ReturnCode read_data_frag(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length,
                               DataStreamRef *backing) {
  const uint8_t *b = *cursor;
  const bool le = little(d);
  uint32_t start = 0;
  // The 32 fixed bytes are the 20 that DATA has plus the starting fragment number (4), the
  // fragment count (2), the fragment size (2) and the sample size (4).
  rtps_ReturnCode rc = sample_start(b, length, le, 32, &start);
  if (rc != rtps_RETCODE_OK) return rc;
  take_sample_head(d, b, le);
  DataSample &s = d->sample;
  s.fragment_starting_num = load32(b + 20, le);
  s.fragments_in_submessage = load16(b + 24, le);
  s.fragment_size = load16(b + 26, le);
  s.sample_size = load32(b + 28, le);
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE, "DataFragMessage: flags: %02x, len: %u, readerId: %08x, writerId: %08x",
             d->flags, length, d->reader_id, d->writer_id);
  const uint8_t *payload = nullptr;
  uint32_t n = 0;
  rc = read_qos_and_payload(d, b, length, start, &payload, &n);
  if (rc != rtps_RETCODE_OK) return rc;
  // Only the first fragment begins with the encapsulation header; in later ones the same position
  // holds sample bytes, so testing them would reject valid data at random.
  if (s.fragment_starting_num == 1) {
    if (n < 4) return rtps_RETCODE_ILLEGAL_LENGTH;
    const uint16_t id = load_encapsulation_id(payload);
    if (!standard_encapsulation(id) && !vendor_encapsulation(id)) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Illegal CDR encapsulation type(frag): 0x%x", id);
      return rtps_RETCODE_UNSUPPORTED;
    }
    // Vendor encapsulations pass the test above for any sender, and are turned down here when the
    // message comes from another vendor.
    if (vendor_encapsulation(id) && !from_own_vendor(d)) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Unsupported CDR encapsulation type: 0x%x", id);
      return rtps_RETCODE_UNSUPPORTED;
    }
  }
  // The byte count these fragment fields call for; zero is refused as a malformed combination.
  const uint64_t expected = DataSample_fragment_bytes(s);
  if (expected == 0) return rtps_RETCODE_ILLEGAL_LENGTH;
  // Too few bytes is an error, but extra ones are accepted and stay in the record's payload, which
  // is n long rather than `expected`.
  if (n < expected) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Illegal DATA_FRAG message: fragmentSize: %u, remains: %u",
               static_cast<uint32_t>(expected), n);
    return rtps_RETCODE_ILLEGAL_LENGTH;
  }
  if (!take_fragment_payload(d, payload, n, backing)) return rtps_RETCODE_OUT_OF_RESOURCES;
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

// Reads one submessage header that must lie within the bytes left, and the
// body it announces (a zero length is taken literally). `at` moves past it.
bool walk_submessage(const uint8_t *&at, uint64_t &left, uint8_t *id) {
  // Position and remaining count change only on success, although *id may already be written when
  // the length turns out too long.
  if (left < 4) return false;
  *id = at[0];
  const uint64_t len = load16(at + 2, (at[1] & RTPS_FLAG_E) != 0);
  if (len > left - 4) return false;
  at += 4 + len;
  left -= 4 + len;
  return true;
}

// Joins an optional head and a byte range in one malloc'd block that the record then holds. The
// record's secure fields are set last, so a failure leaves them untouched.
rtps_ReturnCode keep_secure(Data *d, const uint8_t *head, uint32_t head_length, const uint8_t *from, uint64_t n) {
  if (uint64_t(head_length) + n > UINT32_MAX) return rtps_RETCODE_ILLEGAL_LENGTH;
  auto *copy = static_cast<uint8_t *>(std::malloc(head_length + n));
  if (copy == nullptr) return rtps_RETCODE_OUT_OF_RESOURCES;
  // The secure submessage passes a null head of length zero, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (head_length != 0) std::memcpy(copy, head, head_length);
  std::memcpy(copy + head_length, from, n);
  d->secure.secure_bytes = copy;
  d->secure.secure_length = static_cast<uint32_t>(head_length + n);
  return rtps_RETCODE_OK;
}

// A record submessage of at least `min` bytes: `read(body, little_endian)`
// takes the kind's fields (answering a code), the entity ids are taken, and
// the cursor leaves the submessage by its length.
template <typename Read>
rtps_ReturnCode read_record(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length, uint32_t min, Read read) {
  // This one test lets the kinds' lambdas load their fixed fields without checks of their own;
  // `min` must cover each of these fields and the 8 bytes of entity ids.
  if (length < min) return rtps_RETCODE_ILLEGAL_LENGTH;
  const uint8_t *b = *cursor;
  const rtps_ReturnCode rc = read(b, little(d));
  // On failure the cursor stays at the body and the ids are not taken, though the lambda may have
  // filled some fields, so the record has to be discarded.
  if (rc != rtps_RETCODE_OK) return rc;
  d->reader_id = load_entity_id(b);
  d->writer_id = load_entity_id(b + 4);
  // Moves by the announced length rather than by what was read, so extra bytes after the known
  // fields are skipped.
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode read_submessage(uint8_t **cursor, uint32_t *remaining, Data *d, const uint8_t *message_start,
                                DataStreamRef *backing) {
  // Limits how many submessages one call may pass over without meeting a record kind, which bounds
  // the loop on messages full of padding.
  for (size_t passed = 0; passed < RTPS_MAX_RECORDS_PER_MESSAGE; ++passed) {
    // Four bytes or fewer cannot hold a header with a body; they are left unread and the call
    // still succeeds.
    if (*remaining <= 4) return rtps_RETCODE_OK;
    // Kept because the cursor is about to move past the header, and a zero length is patched
    // there.
    uint8_t *header = *cursor;
    uint8_t id = 0, flags = 0;
    uint16_t length16 = 0;
    rtps_read_SubmessageHeader(cursor, remaining, &id, &flags, &length16);
    uint32_t length = length16;
    // The bound on which the readers below rest: from here the body lies within the message.
    if (length > *remaining) return rtps_RETCODE_ILLEGAL_LENGTH;
    // PAD and INFO_TS are exempt because an empty body is legal for them, such as an INFO_TS that
    // only clears the timestamp. For other kinds zero means the rest: with 100 bytes left the
    // length becomes 100. More than 65535 cannot be written back to the 16-bit field.
    if (length == 0 && id != RTPS_KIND_PAD && id != RTPS_KIND_INFO_TS) {
      // Extends to the end of the message; written back so later readers agree.
      if (*remaining > 0xFFFF) return rtps_RETCODE_ILLEGAL_LENGTH;
      length = *remaining;
      store16(header + 2, static_cast<uint16_t>(length), (flags & RTPS_FLAG_E) != 0);
    }
    // Set before dispatch, since the readers take the byte order and their options from the
    // record's flags.
    d->flags = flags;
    d->kind = id;
    rtps_ReturnCode rc;
    // Kinds that end in `break` change receiver state or are skipped, and the loop goes on with
    // the same record; kinds that `return` complete it.
    switch (id) {
      case RTPS_KIND_INFO_TS:
        rc = rtps_read_InfoTimestampMessage(cursor, remaining, d, length);
        break;
      case RTPS_KIND_INFO_SRC:
        rc = rtps_read_InfoSourceMessage(cursor, remaining, d, length);
        break;
      case RTPS_KIND_INFO_DST:
        rc = rtps_read_InfoDestinationMessage(cursor, remaining, d, length);
        break;
      case RTPS_KIND_PAD:
      case RTPS_KIND_HEADER_EXTENSION:
      case RTPS_KIND_INFO_REPLY_IP4:
      case RTPS_KIND_INFO_REPLY:
        rc = rtps_read_PadMessage(cursor, remaining, d, length);
        break;
      case RTPS_KIND_ACKNACK:
        return rtps_read_AckNackMessage(cursor, remaining, d, length);
      case RTPS_KIND_HEARTBEAT:
        return rtps_read_HeartbeatMessage(cursor, remaining, d, length);
      case RTPS_KIND_GAP:
        return rtps_read_GapMessage(cursor, remaining, d, length);
      case RTPS_KIND_NACK_FRAG:
        return rtps_read_NackFragMessage(cursor, remaining, d, length);
      case RTPS_KIND_HEARTBEAT_FRAG:
        return rtps_read_HeartbeatFragMessage(cursor, remaining, d, length);
      case RTPS_KIND_DATA:
        return rtps_read_DataMessage(cursor, remaining, d, length);
      case RTPS_KIND_DATA_FRAG:
        return read_data_frag(cursor, remaining, d, length, backing);
      case RTPS_KIND_SEC_PREFIX:
        return rtps_read_SecureSubmessage(cursor, remaining, d, length);
      case RTPS_KIND_SRTPS_PREFIX:
        return rtps_read_SecureRtpsMessage(cursor, remaining, d, length, message_start);
      default: {
        // Dumps at most 32 bytes of the body; they are in bounds because the length was checked
        // above.
        glog *log = runtime_log();
        if (log != nullptr && log->config.level <= GLOG_LEVEL_DEBUG)
          glog_write(log, GLOG_LEVEL_DEBUG, 0, *cursor, length < 32 ? length : 32,
                     "Unknown submessage header id=0x%x, flags=0x%02x, length=%u, buffer_left=%u", id, flags, length,
                     *remaining);
        rc = rtps_read_PadMessage(cursor, remaining, d, length);
        break;
      }
    }
    if (rc != rtps_RETCODE_OK) return rc;
  }
  return rtps_RETCODE_OK;
}

// Also nulls the entries, so the caller's array keeps no pointers to freed records.
void free_all(Data **records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Data_free(records[i]);
    records[i] = nullptr;
  }
}

}  // namespace

// Returns how many records were stored, which then belong to the caller. A parse or allocation
// failure in any submessage drops those already read and returns 0; running out of room in
// `records` keeps them. The cursor may have moved even when 0 is returned.
size_t rtps_read_Data(uint8_t **cursor, uint32_t *remaining, Data **records, size_t max_count,
                      rtps_MessageFilter filter, void *filter_arg, DataStreamRef *backing) {
  if (max_count == 0) return 0;
  Data *first = Data_alloc();
  if (first == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory");
    return 0;
  }
  first->timestamp = rtps_time();
  // A header with nothing after it is rejected too. Testing the magic here turns away foreign
  // packets before the header reader logs them.
  if (*remaining <= RTPS_HEADER_SIZE || std::memcmp(*cursor, "RTPS", 4) != 0) {
    Data_free(first);
    return 0;
  }
  const uint8_t *message_start = *cursor;
  rtps_ReturnCode rc = rtps_read_RTPSHeader(cursor, remaining, first);
  if (rc != rtps_RETCODE_OK) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_DEBUG, "Not a RTPS message or broken RTPS message: %s",
               rtps_ReturnCode_to_string(rc));
    Data_free(first);
    return 0;
  }
  rc = read_submessage(cursor, remaining, first, message_start, backing);
  if (rc != rtps_RETCODE_OK) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot parse Submessage: %s", rtps_ReturnCode_to_string(rc));
    Data_free(first);
    return 0;
  }
  // Asked once, about the first record only; a refusal drops the message before the remaining
  // submessages are parsed.
  if (filter != nullptr && !filter(first, filter_arg)) {
    Data_free(first);
    return 0;
  }
  records[0] = first;
  size_t count = 1;
  // Matches the limit in read_submessage, which does nothing with 4 bytes or fewer; a looser test
  // here would add records that hold no submessage.
  while (*remaining >= 5) {
    if (count == max_count) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_ERROR,
                 "The message is not parsed completely: remains: %u bytes, max messages per packet: %zu", *remaining,
                 max_count);
      return count;
    }
    Data *next = Data_alloc();
    if (next == nullptr) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory");
      free_all(records, count);
      return 0;
    }
    // Receiver state: what INFO_TS, INFO_SRC and INFO_DST set stays in force.
    std::memcpy(next, records[count - 1], offsetof(Data, flags) + 2);
    rc = read_submessage(cursor, remaining, next, message_start, backing);
    if (rc != rtps_RETCODE_OK) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Cannot parse RTPS submessage: %s", rtps_ReturnCode_to_string(rc));
      Data_free(next);
      free_all(records, count);
      return 0;
    }
    records[count++] = next;
  }
  return count;
}

// Without a message start a protected whole message is answered as unsupported, and without a
// stream fragment bytes are copied.
rtps_ReturnCode rtps_read_Submessage(uint8_t **cursor, uint32_t *remaining, Data *record) {
  return read_submessage(cursor, remaining, record, nullptr, nullptr);
}

// Layout used here: magic at 0, version at 4, vendor id at 6, GUID prefix at 8. The version is
// only logged, not checked.
rtps_ReturnCode rtps_read_RTPSHeader(uint8_t **cursor, uint32_t *remaining, Data *d) {
  if (*remaining < RTPS_HEADER_SIZE) return rtps_RETCODE_ILLEGAL_LENGTH;
  const uint8_t *p = *cursor;
  if (std::memcmp(p, "RTPS", 4) != 0) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE, "Invalid RTPS Magic value detected");
    return rtps_RETCODE_INVALID_MAGIC;
  }
  const uint8_t *g = p + 8;
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE,
             "RTPS %u.%u vendorId: %02x:%02x, guidPrefix: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", p[4],
             p[5], p[6], p[7], g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11]);
  std::memcpy(d->vendor_id, p + 6, 2);
  std::memcpy(d->source_prefix, g, sizeof(rtps_GuidPrefix));
  advance(cursor, remaining, RTPS_HEADER_SIZE);
  return rtps_RETCODE_OK;
}

// Decodes the length in the byte order of this submessage's own E flag. It does not compare the
// length with the bytes left; the caller must.
rtps_ReturnCode rtps_read_SubmessageHeader(uint8_t **cursor, uint32_t *remaining, uint8_t *id, uint8_t *flags,
                                           uint16_t *length) {
  if (*remaining < RTPS_SUBMESSAGE_HEADER_SIZE) return rtps_RETCODE_ILLEGAL_LENGTH;
  const uint8_t *p = *cursor;
  *id = p[0];
  *flags = p[1];
  *length = load16(p + 2, (p[1] & RTPS_FLAG_E) != 0);
  advance(cursor, remaining, RTPS_SUBMESSAGE_HEADER_SIZE);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_PadMessage(uint8_t **cursor, uint32_t *remaining, Data *, uint32_t length) {
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_InfoTimestampMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  if (d->flags & RTPS_FLAG_I) {
    d->source_timestamp = 0;
  } else {
    if (length < 8) return rtps_RETCODE_ILLEGAL_LENGTH;
    // Seconds are signed and the fraction unsigned, each loaded as its own 32-bit word in the
    // submessage's byte order.
    rtps_WireTime wire{static_cast<int32_t>(load32(*cursor, little(d))), load32(*cursor + 4, little(d))};
    d->source_timestamp = rtps_wiretime_to_time(&wire);
  }
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_InfoSourceMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  // The prefix occupies bytes 8 to 19, hence at least 20.
  if (length < 20) return rtps_RETCODE_ILLEGAL_LENGTH;
  std::memcpy(d->source_prefix, *cursor + 8, sizeof(rtps_GuidPrefix));
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_InfoDestinationMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  if (length < 12) return rtps_RETCODE_ILLEGAL_LENGTH;
  std::memcpy(d->destination_prefix, *cursor, sizeof(rtps_GuidPrefix));
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_HeartbeatMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  // The minimum of 28 is 8 for the ids, two 8-byte sequence numbers and a 4-byte count.
  return read_record(cursor, remaining, d, length, 28, [d](const uint8_t *b, bool le) {
    d->heartbeat.first_sn = load_sn(b + 8, le);
    d->heartbeat.last_sn = load_sn(b + 16, le);
    d->heartbeat.count = load32(b + 24, le);
    d->heartbeat.liveliness = (d->flags & RTPS_FLAG_L) ? 1 : 0;
    d->heartbeat.final = (d->flags & RTPS_FLAG_F) ? 1 : 0;
    return rtps_RETCODE_OK;
  });
}

rtps_ReturnCode rtps_read_HeartbeatFragMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  // Here 24 is 8 for the ids, 8 for the sequence number and 4 each for the last fragment number
  // and the count.
  return read_record(cursor, remaining, d, length, 24, [d](const uint8_t *b, bool le) {
    d->heartbeat_frag.writer_sn = load_sn(b + 8, le);
    d->heartbeat_frag.last_fragment_num = load32(b + 16, le);
    d->heartbeat_frag.count = load32(b + 20, le);
    return rtps_RETCODE_OK;
  });
}

rtps_ReturnCode rtps_read_GapMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  return read_record(cursor, remaining, d, length, 28, [d, length](const uint8_t *b, bool le) {
    uint32_t end = 0;
    // Nothing is read behind a GAP's bitmap, so the tail is 0 and only the kept words must be
    // present: 300 announced bits need 24 + 4 + 32 = 60 bytes.
    const rtps_ReturnCode rc = read_bitmap(b, length, le, 24, 0, &d->gap.num_bits, d->gap.bitmap, &end, false);
    d->gap.gap_start = load_sn(b + 8, le);
    d->gap.bitmap_base = load_sn(b + 16, le);
    // The two loads above lie within the 28-byte minimum, so they are in bounds even when the
    // bitmap was refused; read_record then passes that code on.
    return rc;
  });
}

rtps_ReturnCode rtps_read_AckNackMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  return read_record(cursor, remaining, d, length, 20, [d, length](const uint8_t *b, bool le) {
    uint32_t count_at = 0;
    DataAckNack &a = d->acknack;
    // With 40 bits the body needs 16 + 4 + 8 + 4 = 32 bytes and the count is at 28. With no bits
    // it still needs 24, more than the minimum of 20 that covers numBits.
    const rtps_ReturnCode rc = read_bitmap(b, length, le, 16, 4, &a.num_bits, a.bitmap, &count_at, true);
    if (rc != rtps_RETCODE_OK) return rc;
    a.bitmap_base = load_sn(b + 8, le);
    a.count = load32(b + count_at, le);
    a.final = (d->flags & RTPS_FLAG_F) ? 1 : 0;
    return rc;
  });
}

rtps_ReturnCode rtps_read_NackFragMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  return read_record(cursor, remaining, d, length, 24, [d, length](const uint8_t *b, bool le) {
    uint32_t count_at = 0;
    DataNackFrag &n = d->nack_frag;
    const rtps_ReturnCode rc = read_bitmap(b, length, le, 20, 4, &n.num_bits, n.bitmap, &count_at, true);
    if (rc != rtps_RETCODE_OK) return rc;
    n.writer_sn = load_sn(b + 8, le);
    // The base is a 32-bit fragment number, not a sequence number, which puts numBits at 20
    // instead of 16 as in ACKNACK.
    n.bitmap_base = load32(b + 16, le);
    n.count = load32(b + count_at, le);
    return rc;
  });
}

rtps_ReturnCode rtps_read_DataMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  const uint8_t *b = *cursor;
  const bool le = little(d);
  uint32_t start = 0;
  rtps_ReturnCode rc = sample_start(b, length, le, 20, &start);
  if (rc != rtps_RETCODE_OK) return rc;
  take_sample_head(d, b, le);
  GLOG_WRITE(runtime_log(), GLOG_LEVEL_VERBOSE, "DataMessage: flags: %02x, len: %u, readerId: %08x, writerId: %08x",
             d->flags, length, d->reader_id, d->writer_id);
  const uint8_t *payload = nullptr;
  uint32_t n = 0;
  rc = read_qos_and_payload(d, b, length, start, &payload, &n);
  if (rc != rtps_RETCODE_OK) return rc;
  // With neither D nor K set there is no payload to take: bytes that remain are skipped and the
  // record carries only its head and any inline QoS.
  if (d->flags & (RTPS_FLAG_D | RTPS_FLAG_K)) {
    if (n < 4) return rtps_RETCODE_ILLEGAL_LENGTH;
    const uint16_t id = load_encapsulation_id(payload);
    // Standard encapsulations are taken from any sender, vendor ones only when the RTPS header
    // named our own vendor.
    if (!standard_encapsulation(id) && !(vendor_encapsulation(id) && from_own_vendor(d))) {
      GLOG_WRITE(runtime_log(), GLOG_LEVEL_WARN, "Unsupported CDR encapsulation type: 0x%x", id);
      return rtps_RETCODE_UNSUPPORTED;
    }
    if (!copy_payload(d, payload, n)) return rtps_RETCODE_OUT_OF_RESOURCES;
  }
  advance(cursor, remaining, length);
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_DataFragMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  return read_data_frag(cursor, remaining, d, length, nullptr);
}

rtps_ReturnCode rtps_read_SecureSubmessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length) {
  // Steps back over the prefix's header, so the cursor must stand right behind that header in the
  // same buffer. The kept bytes run from there to the end of the postfix.
  const uint8_t *start = *cursor - RTPS_SUBMESSAGE_HEADER_SIZE;
  const uint8_t *at = *cursor + length;
  // A prefix that announced length zero was stretched to the end of the message by
  // read_submessage, so nothing is left here and the walk below fails.
  uint64_t left = uint64_t(*remaining) - length;
  uint8_t id = 0;
  if (!walk_submessage(at, left, &id)) return rtps_RETCODE_ILLEGAL_LENGTH;  // the protected submessage
  if (left < 4) return rtps_RETCODE_ILLEGAL_LENGTH;
  if (at[0] != RTPS_KIND_SEC_POSTFIX) return rtps_RETCODE_UNSUPPORTED;
  if (!walk_submessage(at, left, &id)) return rtps_RETCODE_ILLEGAL_LENGTH;
  // With a 20-byte prefix body, a 60-byte protected body and a 16-byte postfix body, 24 + 64 + 20
  // = 108 bytes are kept.
  rtps_ReturnCode rc = keep_secure(d, nullptr, 0, start, uint64_t(at - start));
  if (rc != rtps_RETCODE_OK) return rc;
  // Counted from behind the prefix's header, which was already consumed: 104 in the same example.
  advance(cursor, remaining, static_cast<uint32_t>(at - *cursor));
  return rtps_RETCODE_OK;
}

rtps_ReturnCode rtps_read_SecureRtpsMessage(uint8_t **cursor, uint32_t *remaining, Data *d, uint32_t length,
                                            const uint8_t *message_start) {
  // The copy has to begin with the RTPS header, which a caller reading a lone submessage cannot
  // supply.
  if (message_start == nullptr) return rtps_RETCODE_UNSUPPORTED;
  const uint8_t *start = *cursor - RTPS_SUBMESSAGE_HEADER_SIZE;
  const uint8_t *at = *cursor + length;
  uint64_t left = uint64_t(*remaining) - length;
  for (;;) {
    // The message ended before a postfix was met. This test comes first so that an unfinished
    // message is told apart from a submessage with a bad length.
    if (left <= 3) return rtps_RETCODE_UNSUPPORTED;
    uint8_t id = 0;
    if (!walk_submessage(at, left, &id)) return rtps_RETCODE_ILLEGAL_LENGTH;
    if (id == RTPS_KIND_SRTPS_POSTFIX) break;
  }
  // The copy is the RTPS header followed directly by prefix to postfix; submessages that stood
  // between the header and the prefix are not part of it.
  rtps_ReturnCode rc = keep_secure(d, message_start, RTPS_HEADER_SIZE, start, uint64_t(at - start));
  if (rc != rtps_RETCODE_OK) return rc;
  advance(cursor, remaining, static_cast<uint32_t>(at - *cursor));
  return rtps_RETCODE_OK;
}

// Moves past the list including its sentinel, or past all remaining bytes when the list ends
// exactly there without one. On a malformed list the cursor and count stay as they were.
rtps_ReturnCode rtps_skip_ParameterList(uint8_t **cursor, uint32_t *remaining, bool little_endian) {
  ParamWalk walk{*cursor, *remaining, little_endian};
  for (;;) {
    ParamStep step = walk.next();
    if (step == ParamStep::Parameter) continue;
    if (step == ParamStep::Short || step == ParamStep::Overrun) return rtps_RETCODE_ILLEGAL_LENGTH;
    break;
  }
  advance(cursor, remaining, static_cast<uint32_t>(*remaining - walk.left));
  return rtps_RETCODE_OK;
}
