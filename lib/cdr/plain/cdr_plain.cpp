// Plain CDR codec: a sample written without encapsulation header, aligned
// from the buffer start, in the machine's byte order or swapped.
//
// Outside bytes are never trusted: every length read is checked against the
// bytes left (64-bit arithmetic) before storage is allocated, texts are
// terminated inside the length they came with, and nesting is limited.
#include <korvodds/cdr_plain.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>

#include "cdr_plain_internal.h"
#include "cdr_record.h"
#include "xcdr_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Sample memory, kinds and walking are the XCDR codec's: both codecs read
// the same samples.
using korvo::cdr::write_pointer;
using korvo::xcdr::array_uses_slots;
using korvo::xcdr::DepthGuard;
using korvo::xcdr::held_by_pointer;
using korvo::xcdr::is_plain_value;
using korvo::xcdr::is_self_pointer;
using korvo::xcdr::load_unsigned;
using korvo::xcdr::member_at;
using korvo::xcdr::sequence_uses_slots;
using korvo::xcdr::store_unsigned;
using korvo::xcdr::value_type;

// These are the widths that byte swapping can handle. The decoder also uses the test to make sure
// a wire value fits its 8-byte scratch buffer.
bool swappable(uint32_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

// Copies count values of size bytes (1, 2, 4, 8), byte-swapped when asked.
void copy_values(uint8_t *to, const uint8_t *from, uint64_t count, uint32_t size, bool swap) {
  // The copy comes first and the swap then works in place on the destination, so the source values
  // are never altered.
  std::memcpy(to, from, count * size);
  if (swap) korvo::xcdr::swap_values(to, count, size);
}

// Bytes needed to bring idx up to a multiple of align: idx 5 with align 4 gives over = 1 and a pad
// of 3, idx 8 gives 0. An align of 0 or 1 means no alignment and returns before the modulo could
// divide by zero.
uint64_t pad_for(uint32_t idx, uint32_t align) {
  if (align <= 1) return 0;
  const uint32_t over = idx % align;
  return over == 0 ? 0 : align - over;
}

void log_out_of_buffer(const cdr_buffer &b, uint64_t n, uint64_t pad) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Out of buffer: buf->idx(%u) + len(%u) + pad(%u) > buf->len(%u)",
             b.idx, static_cast<uint32_t>(n), static_cast<uint32_t>(pad), b.len);
}

void log_illegal_size(uint32_t size) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Illegal data size: %u", size);
}

// Pads, then writes count values, and returns the value bytes without the padding, or a negative
// code. Both checks come before idx moves, so a refused write leaves the buffer as it was.
int64_t write_values(cdr_buffer &b, const void *values, uint32_t count, uint32_t size, uint32_t align,
                     bool host_order) {
  const uint64_t pad = pad_for(b.idx, align);
  const uint64_t n = uint64_t{count} * size;
  // pad and n are 64-bit, so the sum cannot wrap even for the largest 32-bit count and size. With
  // idx 5, align 4 and two 4-byte values, pad is 3 and n is 8, so len must be at least 16.
  if (b.idx + pad + n > b.len) {
    log_out_of_buffer(b, n, pad);
    return CDR_OUT_OF_BUFFER;
  }
  // With a null buf or null values nothing is copied but idx still advances. cdr_buffer_size
  // relies on this to measure a sample without storage.
  const bool copy = b.buf != nullptr && values != nullptr;
  if (copy && !host_order && !swappable(size)) {
    log_illegal_size(size);
    return CDR_INVALID_ARGUMENT;
  }
  // Padding is zeroed so that the output depends on the sample alone and not on what the buffer
  // held before.
  if (b.buf != nullptr) std::memset(b.buf + b.idx, 0, pad);
  b.idx += static_cast<uint32_t>(pad);
  if (copy) copy_values(b.buf + b.idx, static_cast<const uint8_t *>(values), count, size, !host_order);
  b.idx += static_cast<uint32_t>(n);
  return static_cast<int64_t>(n);
}

// Reads (or skips, with null values) count values; `log` off for a decoder
// that expects to run short.
int64_t read_values(cdr_buffer &b, void *values, uint64_t count, uint32_t size, uint32_t align, bool host_order,
                    bool log) {
  const uint64_t pad = pad_for(b.idx, align);
  const uint64_t n = count * size;
  // The same 64-bit check as in write_values, made before idx moves. A read that runs short
  // consumes nothing, not even the padding.
  if (b.idx + pad + n > b.len) {
    if (log) log_out_of_buffer(b, n, pad);
    return CDR_OUT_OF_BUFFER;
  }
  if (values != nullptr && !host_order && !swappable(size)) {
    log_illegal_size(size);
    return CDR_INVALID_ARGUMENT;
  }
  b.idx += static_cast<uint32_t>(pad);
  if (values != nullptr) copy_values(static_cast<uint8_t *>(values), b.buf + b.idx, count, size, !host_order);
  b.idx += static_cast<uint32_t>(n);
  return static_cast<int64_t>(n);
}

template <typename T>
T *load_pointer(const void *slot) {
  return static_cast<T *>(korvo::cdr::read_pointer(slot));
}

// The XCDR walk over a struct's base chain and members, without the members
// that are never serialized.
template <typename Fn>
int32_t walk_struct(const cdr_meta *t, Fn &&fn) {
  return korvo::xcdr::walk_struct(t, [&](const cdr_meta *m, const cdr_meta *container) {
    // Answering CDR_OK passes over the member and lets the walk go on. It takes no wire byte, and
    // the decoder leaves its place in the sample untouched.
    return is_non_serialized(m) ? CDR_OK : fn(m, container);
  });
}

// Fewest bytes one value can take; bounds element counts before storage
// is allocated.
uint64_t min_size(const cdr_meta *t, int depth) {
  // The cut-off ends the recursion for types that contain themselves. Returning 0 keeps the result
  // a lower bound; an element whose bytes all lie deeper than this counts as taking none, and so
  // falls under the memory cap of no_wire_bytes.
  if (t == nullptr || depth > 3) return 0;
  switch (t->kind) {
    case CDR_KIND_STRING:
    case CDR_KIND_WSTRING:
    case CDR_KIND_SEQUENCE:
      // The length prefix alone: an absent text or an empty sequence is written as a 32-bit 0.
      return 4;
    case CDR_KIND_ARRAY:
      // The element record follows the array record directly. Clamping to UINT32_MAX keeps this
      // product, and the later count times min_size in Decoder::sequence, within 64 bits.
      return std::min<uint64_t>(uint64_t{get_dimension(t)} * min_size(value_type(t + 1), depth + 1), UINT32_MAX);
    case CDR_KIND_STRUCT: {
      uint64_t sum = 0;
      walk_struct(t, [&](const cdr_meta *m, const cdr_meta *) {
        // An absent optional member still costs its presence byte. Padding is left out, so a
        // structure of an int32, a string and an optional int64 gives 4 + 4 + 1 = 9.
        sum += is_optional(m) ? 1 : min_size(value_type(m), depth + 1);
        // The error code only serves to stop the walk once the sum has reached the clamp; it is
        // not reported to anyone.
        return sum < UINT32_MAX ? CDR_OK : CDR_INVALID_DATA;
      });
      return std::min<uint64_t>(sum, UINT32_MAX);
    }
    case CDR_KIND_UNION:
      // Only the discriminator is certain to be there: a value that selects no branch is followed
      // by nothing.
      return min_size(value_type(t->discriminator), depth + 1);
    default:
      return t->cdr_size;
  }
}

// Elements of a sequence that may take no byte (an empty structure, an
// array of dimension 0): a few bytes could claim gigabytes of them, so the
// sample memory they make is capped, in the encoder too.
bool no_wire_bytes(const cdr_meta *et) {
  return min_size(et, 0) == 0;
}

// ---- Encoder -----------------------------------------------------------------

class Encoder {
 public:
  // The buffer is held by reference, so the caller sees idx advance; encode reads the final length
  // from it.
  Encoder(cdr_buffer &b, bool host_order) : b_(b), host_(host_order) {}

  // Writes what a slot holds, where the slot is either the value itself or a pointer to it.
  // Structure members, union branches and most elements come through here, as does the root, so
  // the rules for optional and null are kept in one place.
  int32_t member(const uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = value_type(m);
    if (t == nullptr) return illegal();
    if (!held_by_pointer(m)) return typed(slot, t);
    // Strings and sequences are their own pointer: null is the absent value.
    const auto *value = load_pointer<const uint8_t>(slot);
    // The presence byte goes ahead of the value and its alignment. An absent member is the single
    // byte 0 and nothing more.
    if (is_optional(m)) {
      const uint8_t present = value != nullptr ? 1 : 0;
      if (const int32_t rc = put(&present, 1, 1, 1); rc != CDR_OK || present == 0) return rc;
    }
    // The text and sequence handlers load the pointer from the slot themselves, so they get the
    // slot and not the value it points to.
    if (is_self_pointer(t->kind)) return typed(slot, t);
    // Without a presence byte the wire cannot express a missing value, so a null pointer is
    // written as a value with all its memory zero.
    return value != nullptr ? typed(value, t) : zero_value(t);
  }

 private:
  // Drops the byte count of a successful write, so the handlers only have to compare with CDR_OK.
  int32_t put(const void *v, uint32_t count, uint32_t size, uint32_t align) {
    const int64_t rc = write_values(b_, v, count, size, align, host_);
    return rc < 0 ? static_cast<int32_t>(rc) : CDR_OK;
  }
  int32_t u32(uint32_t v) { return put(&v, 1, 4, 4); }

  static int32_t illegal() {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Illegal CDR Type");
    return CDR_INVALID_METADATA;
  }

  // Pointers inside the zeroed value are null too, so members held by pointer that are not
  // optional come back here in turn. For a type that holds itself that way, the depth limit in
  // typed ends the chain.
  int32_t zero_value(const cdr_meta *t) {
    // The extra byte keeps the request above zero: calloc may return null for size 0, which would
    // be taken for lack of memory.
    std::unique_ptr<uint8_t, decltype(&std::free)> zeros(static_cast<uint8_t *>(std::calloc(1, t->size + 1)),
                                                         &std::free);
    if (zeros == nullptr) return CDR_OUT_OF_MEMORY;
    return typed(zeros.get(), t);
  }

  int32_t typed(const uint8_t *v, const cdr_meta *t) {
    // Each step down into a nested value passes through typed, so this one check bounds the
    // recursion, even for a sample whose pointers lead back to themselves.
    const DepthGuard depth(depth_);
    if (depth.too_deep()) return CDR_INVALID_DATA;
    return korvo::xcdr::dispatch(*this, v, t);
  }

 public:  // handlers of the XCDR codec's dispatch by kind
  // Memory bytes go out as they are, so this is only right for kinds whose memory and wire widths
  // agree. Enumerations may differ in the two and have their own handler.
  int32_t plain(const uint8_t *v, const cdr_meta *t) { return put(v, 1, t->cdr_size, t->cdr_align); }

  int32_t text(const uint8_t *v, const cdr_meta *, uint32_t unit) {
    // Wide text is counted in units without its terminator, narrow text in bytes with it: "ab" has
    // length 2 and 4 bytes when wide, length 3 and 3 bytes when narrow.
    if (unit == 2) {
      const uint16_t *text = load_pointer<const uint16_t>(v);
      const uint32_t n = cdr_wide_string_len(text);
      if (const int32_t rc = u32(n); rc != CDR_OK || n == 0) return rc;
      return put(text, n, 2, 2);
    }
    const char *text = load_pointer<const char>(v);
    // A null text is length 0, while an empty one is length 1 and its NUL, so the decoder can give
    // back the difference.
    if (text == nullptr) return u32(0);
    const size_t n = std::strlen(text) + 1;
    if (n > UINT32_MAX) return CDR_INVALID_DATA;
    if (const int32_t rc = u32(static_cast<uint32_t>(n)); rc != CDR_OK) return rc;
    return put(text, static_cast<uint32_t>(n), 1, 1);
  }

  int32_t sequence(const uint8_t *v, const cdr_meta *t) {
    const cdr_sequence *seq = load_pointer<const cdr_sequence>(v);
    // A sequence without storage counts as empty whatever its length field says, so data is not
    // followed when null.
    const uint32_t n = seq == nullptr || seq->data == nullptr ? 0 : seq->length;
    const cdr_meta *et = value_type(t + 1);
    if (et == nullptr) return illegal();
    // The total runs over the whole sample, so many small sequences add up to the same cap as one
    // large one. The check stands before the length is written.
    if (n > 0 && no_wire_bytes(et)) {
      empty_bytes_ += korvo::xcdr::element_bytes(t + 1, et, n);
      if (empty_bytes_ > korvo::xcdr::kMaxEmptyElementBytes) {
        GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Sequence of %u elements without wire bytes exceeds the cap",
                   n);
        return CDR_INVALID_DATA;
      }
    }
    if (const int32_t rc = u32(n); rc != CDR_OK || n == 0) return rc;
    return elements(static_cast<const uint8_t *>(seq->data), n, t + 1, et, true);
  }

  // No count goes on the wire: writer and reader both take it from the type.
  int32_t array(const uint8_t *v, const cdr_meta *t) {
    const cdr_meta *et = value_type(t + 1);
    if (et == nullptr) return illegal();
    return elements(v, get_dimension(t), t + 1, et, false);
  }

  int32_t structure(const uint8_t *v, const cdr_meta *t) {
    return walk_struct(
        t, [&](const cdr_meta *m, const cdr_meta *container) { return member(member_at(v, container, m), m); });
  }

  // The value passes through a 64-bit integer because memory and wire widths may differ: with size
  // 4 and cdr_size 2, four bytes are loaded and two written. The wire bytes are built in host
  // order, and put swaps them if asked.
  int32_t enumeration(const uint8_t *v, const cdr_meta *t) {
    uint64_t value = 0;
    uint8_t wire[8];
    if (!load_unsigned(v, t->size, &value) || !store_unsigned(wire, t->cdr_size, value)) return illegal();
    return put(wire, 1, t->cdr_size, t->cdr_align);
  }

  int32_t elements(const uint8_t *data, uint32_t count, const cdr_meta *element, const cdr_meta *et, bool in_sequence) {
    const bool slots = in_sequence ? sequence_uses_slots(element, et) : array_uses_slots(element, et);
    // Plain values lie next to each other in memory, so they go out in one copy, with padding only
    // ahead of the first.
    if (!slots && is_plain_value(et->kind)) return put(data, count, et->cdr_size, et->cdr_align);
    const uint64_t stride = slots ? sizeof(void *) : element->size;
    // Structures and unions in a sequence are reached through a pointer per element even when the
    // element record has no pointer flag; in an array they take the member path.
    const bool samples =
        in_sequence && !held_by_pointer(element) && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t *at = data + i * stride;
      int32_t rc;
      if (samples) {
        const auto *sample = load_pointer<const uint8_t>(at);
        // The count is already on the wire, so a null element must still produce a value; leaving
        // it out would shift all that follows.
        rc = sample != nullptr ? typed(sample, et) : zero_value(et);
      } else {
        // The element record is passed rather than its resolved type, because the flags that
        // decide how the slot is held sit on the record.
        rc = member(at, element);
      }
      if (rc != CDR_OK) return rc;
    }
    return CDR_OK;
  }

  // The discriminator lies at the start of the union's memory. It is loaded for choosing the
  // branch and written with its own kind ahead of it; a value that matches no branch writes the
  // discriminator alone.
  int32_t union_(const uint8_t *v, const cdr_meta *t) {
    const cdr_meta *dt = value_type(t->discriminator);
    uint64_t value = 0;
    if (dt == nullptr || !load_unsigned(v, dt->size, &value)) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
      return CDR_INVALID_METADATA;
    }
    if (const int32_t rc = typed(v, dt); rc != CDR_OK) return rc;
    const cdr_meta *branch = cdr_get_member_by_discriminator(t, value);
    return branch == nullptr ? CDR_OK : member(member_at(v, t, branch), branch);
  }

  cdr_buffer &b_;
  bool host_;
  int depth_ = 0;
  uint64_t empty_bytes_ = 0;  // sample memory of the elements without wire bytes written so far
};

// ---- Decoder -----------------------------------------------------------------

class Decoder {
 public:
  // The log switch covers only the messages about running short. Broken metadata and failed
  // allocations are logged either way.
  Decoder(cdr_buffer &b, bool host_order, bool log) : b_(b), host_(host_order), log_(log) {}

  // Mirror of Encoder::member. Absent and empty values leave the slot as it is, so the slot must
  // already be zero for them to read as null.
  int32_t member(uint8_t *slot, const cdr_meta *m) {
    const cdr_meta *t = value_type(m);
    if (t == nullptr) return invalid();
    if (!held_by_pointer(m)) return typed(slot, t);
    if (is_optional(m)) {
      uint8_t present = 0;
      // Any presence byte other than 0 counts as present.
      if (const int32_t rc = get(&present, 1, 1, 1); rc != CDR_OK || present == 0) return rc;
    }
    if (is_self_pointer(t->kind)) {
      const int32_t rc = typed(slot, t);
      // A zero length leaves the slot null, which is also how an absent sequence looks, so the
      // present case needs this further step after the decoding.
      return rc == CDR_OK ? korvo::cdr::keep_present_sequence(slot, t) : rc;
    }
    auto *value = static_cast<uint8_t *>(std::calloc(1, t->size + 1));
    if (value == nullptr) return out_of_memory();
    // The value is linked into the sample before it is decoded, so that releasing the sample after
    // a failure also reaches a half-filled value.
    write_pointer(slot, value);
    return typed(value, t);
  }

 private:
  // Cannot go below zero, since read_values moves idx only after checking it against len.
  uint64_t left() const { return b_.len - b_.idx; }

  int32_t get(void *to, uint64_t count, uint32_t size, uint32_t align) {
    const int64_t rc = read_values(b_, to, count, size, align, host_, log_);
    return rc < 0 ? static_cast<int32_t>(rc) : CDR_OK;
  }
  int32_t u32(uint32_t *v) { return get(v, 1, 4, 4); }
  // A length that announces more bytes than are left.
  int32_t short_by(uint64_t need) {
    // Padding is not counted here; this is an early test ahead of an allocation, and get still
    // makes the exact one.
    if (need <= left()) return CDR_OK;
    if (log_) log_out_of_buffer(b_, need, 0);
    return CDR_OUT_OF_BUFFER;
  }

  static int32_t invalid() {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid CDR metadata");
    return CDR_INVALID_METADATA;
  }
  static int32_t out_of_memory() {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Out of memory");
    return CDR_OUT_OF_MEMORY;
  }

  int32_t typed(uint8_t *v, const cdr_meta *t) {
    // Input can drive the nesting: where a type holds itself as an optional member, each presence
    // byte of 1 opens another level. The limit turns that into CDR_INVALID_DATA.
    const DepthGuard depth(depth_);
    if (depth.too_deep()) return CDR_INVALID_DATA;
    return korvo::xcdr::dispatch(*this, v, t);
  }

 public:  // handlers of the XCDR codec's dispatch by kind
  int32_t plain(uint8_t *v, const cdr_meta *t) { return get(v, 1, t->cdr_size, t->cdr_align); }

  int32_t array(uint8_t *v, const cdr_meta *t) {
    const cdr_meta *et = value_type(t + 1);
    if (et == nullptr) return invalid();
    return elements(v, get_dimension(t), t + 1, et, false);
  }

  int32_t structure(uint8_t *v, const cdr_meta *t) {
    return walk_struct(
        t, [&](const cdr_meta *m, const cdr_meta *container) { return member(member_at(v, container, m), m); });
  }

  int32_t enumeration(uint8_t *v, const cdr_meta *t) {
    uint8_t wire[8] = {};
    uint64_t value = 0;
    // Must come before get, which writes cdr_size bytes into the 8-byte array. It also settles the
    // width for the load_unsigned below, whose result is therefore not tested.
    if (!swappable(t->cdr_size)) return invalid();
    if (const int32_t rc = get(wire, 1, t->cdr_size, t->cdr_align); rc != CDR_OK) return rc;
    load_unsigned(wire, t->cdr_size, &value);
    return store_unsigned(v, t->size, value) ? CDR_OK : invalid();
  }

  // Strings: a length counting the NUL; the text is stored with a NUL after
  // the bytes sent, so a sender that left it out cannot make readers run on.
  // Wide strings: a count of units, stored with a 0 unit after them.
  int32_t text(uint8_t *slot, const cdr_meta *, uint32_t unit) {
    uint32_t n = 0;
    // Length 0 leaves the slot null, which the encoder in turn writes as length 0.
    if (const int32_t rc = u32(&n); rc != CDR_OK || n == 0) return rc;
    // Checked before the allocation, so a 4-byte length cannot ask for more memory than the bytes
    // left can fill.
    if (const int32_t rc = short_by(uint64_t{n} * unit); rc != CDR_OK) return rc;
    // One unit more than announced, for the terminator: "ab" sent with its NUL has n = 3 and takes
    // 4 bytes, sent without it n = 2 and takes 3.
    auto *storage = static_cast<uint8_t *>(std::malloc((size_t{n} + 1) * unit));
    if (storage == nullptr) return out_of_memory();
    if (const int32_t rc = get(storage, n, unit, unit); rc != CDR_OK) {
      // The slot does not hold the storage yet, so nothing else would release it.
      std::free(storage);
      return rc;
    }
    std::memset(storage + size_t{n} * unit, 0, unit);
    write_pointer(slot, storage);
    return CDR_OK;
  }

  int32_t sequence(uint8_t *slot, const cdr_meta *t) {
    const cdr_meta *element = t + 1;
    const cdr_meta *et = value_type(element);
    if (et == nullptr) return invalid();
    uint32_t n = 0;
    if (const int32_t rc = u32(&n); rc != CDR_OK) return rc;
    // An empty sequence stays null, as the XCDR decoder leaves it.
    if (n == 0) return CDR_OK;
    // The count is bounded before storage is made. A million int32 elements need 4,000,000 bytes,
    // so with 100 left they are refused here. Elements that may take no byte cannot be bounded
    // that way, so the sample memory they would occupy is added up and capped.
    if (!no_wire_bytes(et)) {
      if (const int32_t rc = short_by(uint64_t{n} * min_size(et, 0)); rc != CDR_OK) return rc;
    } else if ((empty_bytes_ += korvo::xcdr::element_bytes(element, et, n)) > korvo::xcdr::kMaxEmptyElementBytes) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_DEBUG, "Sequence of %u elements without wire bytes exceeds the cap",
                 n);
      return CDR_INVALID_DATA;
    }
    const bool slots = sequence_uses_slots(element, et);
    const uint32_t stride = slots ? sizeof(void *) : element->size;
    // Room is made for at least 128 elements, and a stride of 0 is passed on as an element size of
    // 1.
    cdr_sequence *seq = cdr_sequence_create(std::max<uint32_t>(n, 128), stride == 0 ? 1 : stride);
    if (seq == nullptr) return out_of_memory();
    // Elements not decoded yet must read as null pointers and zero values, both for the member
    // rules and for a release after a failure.
    std::memset(seq->data, 0, size_t{seq->capacity} * seq->element_size);
    // From here the sample owns the sequence, so the error returns below do not free it.
    write_pointer(slot, seq);
    auto *data = static_cast<uint8_t *>(seq->data);
    if (!slots && is_plain_value(et->kind)) {
      if (const int32_t rc = get(data, n, et->cdr_size, et->cdr_align); rc != CDR_OK) return rc;
      seq->length = n;
      return CDR_OK;
    }
    // Element by element; the length covers what has been decoded so far, so
    // a failure leaves a sample that releases cleanly.
    const bool samples = !held_by_pointer(element) && (et->kind == CDR_KIND_STRUCT || et->kind == CDR_KIND_UNION);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t *at = data + uint64_t{i} * stride;
      // Set before element i is decoded, so that a release covers the one that fails: an error in
      // the third element leaves length 3.
      seq->length = i + 1;
      int32_t rc;
      if (samples) {
        auto *sample = static_cast<uint8_t *>(std::calloc(1, et->size + 1));
        if (sample == nullptr) return out_of_memory();
        // Linked before decoding, for the same reason as in member. If the allocation above fails,
        // the slot is still null from the memset.
        write_pointer(at, sample);
        rc = typed(sample, et);
      } else {
        rc = member(at, element);
      }
      if (rc != CDR_OK) return rc;
    }
    return CDR_OK;
  }

  // Array elements lie in memory the enclosing sample already has, so nothing is allocated here
  // for the array itself, only for what its elements point to.
  int32_t elements(uint8_t *data, uint32_t count, const cdr_meta *element, const cdr_meta *et, bool in_sequence) {
    const bool slots = in_sequence ? sequence_uses_slots(element, et) : array_uses_slots(element, et);
    if (!slots && is_plain_value(et->kind)) return get(data, count, et->cdr_size, et->cdr_align);
    const uint64_t stride = slots ? sizeof(void *) : element->size;
    for (uint32_t i = 0; i < count; ++i) {
      if (const int32_t rc = member(data + i * stride, element); rc != CDR_OK) return rc;
    }
    return CDR_OK;
  }

  int32_t union_(uint8_t *v, const cdr_meta *t) {
    const cdr_meta *dt = value_type(t->discriminator);
    uint64_t value = 0;
    if (dt == nullptr || !swappable(dt->size)) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
      return CDR_INVALID_METADATA;
    }
    if (const int32_t rc = typed(v, dt); rc != CDR_OK) return rc;
    // The value is taken from the sample after decoding, not from the wire: there it is already in
    // host order and at its memory width, as the branch lookup needs it.
    load_unsigned(v, dt->size, &value);
    const cdr_meta *branch = cdr_get_member_by_discriminator(t, value);
    // An unknown discriminator is not an error: it is kept, and the branch memory stays as it was,
    // matching what the encoder writes.
    return branch == nullptr ? CDR_OK : member(member_at(v, t, branch), branch);
  }

  cdr_buffer &b_;
  bool host_;
  bool log_;
  int depth_ = 0;
  uint64_t empty_bytes_ = 0;  // sample memory made for elements without wire bytes
};

bool bytes_missing(const void *bytes) {
  if (bytes != nullptr) return false;
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Buffer is NULL");
  return true;
}

int64_t encode(const cdr_meta *meta, const void *sample, cdr_buffer &b, bool host_order) {
  if (meta == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Illegal CDR Type");
    return CDR_INVALID_METADATA;
  }
  // A null sample is encoded as a fresh one from cdr_alloc, which the guard releases on every
  // return.
  std::unique_ptr<void, decltype(&std::free)> zero(nullptr, &std::free);
  if (sample == nullptr) {
    zero.reset(cdr_alloc(meta));
    if (zero == nullptr) return CDR_OUT_OF_MEMORY;
    sample = zero.get();
  }
  // The root is treated like any other member. validate_description refuses pointer flags on
  // record 0 of a type, since the sample itself would then be taken for a pointer slot.
  if (const int32_t rc = Encoder(b, host_order).member(static_cast<const uint8_t *>(sample), meta); rc != CDR_OK) {
    return rc;
  }
  // The total length is rounded up to a multiple of 4: 9 bytes become 12. The buffer needs room
  // for these last zero bytes too, or the call fails although the values fitted.
  if (cdr_buffer_roundup(&b, 4) < 0) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Out of buffer");
    return CDR_OUT_OF_BUFFER;
  }
  // The 64-bit result keeps lengths above INT32_MAX apart from the negative error codes.
  return b.idx;
}

// The cast is sound because the decoder only reads from the buffer. Bytes left over after the
// value, such as the encoder's final padding, are not an error. After a failure the sample may be
// partly filled, and releasing it is up to the caller.
int32_t decode(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void *sample, bool host_order, bool log) {
  cdr_buffer b;
  cdr_buffer_init(&b, const_cast<uint8_t *>(bytes), length);
  return Decoder(b, host_order, log).member(static_cast<uint8_t *>(sample), meta);
}

}  // namespace

namespace korvo::cdr {

// For callers that try this decoding and expect it may run short. The pointers are passed on
// untested, so the caller must supply valid ones.
int32_t plain_decode_quiet(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void *sample, bool host_order) {
  return decode(meta, bytes, length, sample, host_order, false);
}

}  // namespace korvo::cdr

extern "C" {

// idx 0 is also the point from which alignment is counted. Null bytes are accepted and make a
// buffer that only counts what is written.
void cdr_buffer_init(cdr_buffer *buffer, uint8_t *bytes, uint32_t length) {
  if (buffer == nullptr) return;
  buffer->buf = bytes;
  buffer->idx = 0;
  buffer->len = length;
}

int64_t cdr_buffer_write(cdr_buffer *buffer, const void *values, uint32_t count, uint32_t size, uint32_t align,
                         bool host_order) {
  if (buffer == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "buf is NULL");
    return CDR_NULL_BUFFER;
  }
  return write_values(*buffer, values, count, size, align, host_order);
}

// Unlike the internal read_values, which skips when values is null, this entry refuses null. The
// tests run in order, so buffer is known to be there before its buf is looked at.
int64_t cdr_buffer_read(cdr_buffer *buffer, void *values, uint32_t count, uint32_t size, uint32_t align,
                        bool host_order) {
  const char *missing = buffer == nullptr        ? "buf is NULL"
                        : buffer->buf == nullptr ? "buf->buf is NULL"
                        : values == nullptr      ? "data is NULL"
                                                 : nullptr;
  if (missing != nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "%s", missing);
    return CDR_NULL_BUFFER;
  }
  return read_values(*buffer, values, count, size, align, host_order, true);
}

// Returns the number of bytes added, 0 when idx is already a multiple of n, or a negative code.
// With a null buf only idx moves, as cdr_buffer_size needs.
int32_t cdr_buffer_roundup(cdr_buffer *buffer, uint32_t n) {
  if (buffer == nullptr) return CDR_NULL_BUFFER;
  const uint64_t pad = pad_for(buffer->idx, n);
  if (pad == 0) return 0;
  if (buffer->idx + pad > buffer->len) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Out of buffer: buf->idx(%u) + pad(%d) > buf->len(%u)",
               buffer->idx, static_cast<int>(pad), buffer->len);
    return CDR_NULL_BUFFER;
  }
  if (buffer->buf != nullptr) std::memset(buffer->buf + buffer->idx, 0, pad);
  buffer->idx += static_cast<uint32_t>(pad);
  return static_cast<int32_t>(pad);
}

int64_t cdr_serialize(const cdr_meta *meta, const void *sample, uint8_t *bytes, uint32_t length, bool host_order) {
  // A null buffer would put the encoder in measuring mode and report success with nothing written,
  // so it is turned away here.
  if (bytes_missing(bytes)) return CDR_NULL_BUFFER;
  cdr_buffer b;
  cdr_buffer_init(&b, bytes, length);
  return encode(meta, sample, b, host_order);
}

// Runs the real encoder over a buffer without storage, so the size agrees with what cdr_serialize
// writes, padding included. The byte order passed does not matter, as nothing is copied.
int64_t cdr_buffer_size(const cdr_meta *meta, const void *sample) {
  cdr_buffer b;
  cdr_buffer_init(&b, nullptr, UINT32_MAX);
  return encode(meta, sample, b, true);
}

int32_t cdr_deserialize(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void **out, bool host_order) {
  if (bytes_missing(bytes) || meta == nullptr || out == nullptr) return CDR_NULL_BUFFER;
  void *sample = cdr_alloc(meta);
  if (sample == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Out of memory");
    return CDR_OUT_OF_MEMORY;
  }
  // On failure the partly decoded sample is released here and *out is left as it was; on success
  // the sample passes to the caller.
  if (const int32_t rc = decode(meta, bytes, length, sample, host_order, true); rc != CDR_OK) {
    cdr_free(meta, sample);
    return rc;
  }
  *out = sample;
  return CDR_OK;
}

// Decodes into memory the caller owns, which should come in zeroed: absent optionals and empty
// texts or sequences leave their slots unchanged, and old contents would pass for decoded ones. A
// failed call leaves what was decoded so far in the sample.
int32_t cdr_deserialize_direct(const cdr_meta *meta, const uint8_t *bytes, uint32_t length, void *sample,
                               bool host_order) {
  if (bytes_missing(bytes) || meta == nullptr || sample == nullptr) return CDR_NULL_BUFFER;
  return decode(meta, bytes, length, sample, host_order, true);
}

// These wrappers expose the allocator the decoder itself uses for texts and pointed-to values, so
// such memory can be released through cdr_c_free.
void *cdr_c_malloc(size_t size) {
  return std::malloc(size);
}
void cdr_c_free(void *pointer) {
  std::free(pointer);
}
void *cdr_c_calloc(size_t count, size_t size) {
  return std::calloc(count, size);
}
void *cdr_c_realloc(void *pointer, size_t size) {
  return std::realloc(pointer, size);
}
// A null text gives null, since strdup must not be called with one. The copy belongs to the
// caller.
char *cdr_c_strdup(const char *text) {
  return text == nullptr ? nullptr : strdup(text);
}

}  // extern "C"
