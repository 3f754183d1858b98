// Value encodings of the parameter ids. Values share a handful of shapes
// (words, wire durations, strings, octet data, locators, GUIDs, ...): one
// encoder and one decoder per shape serve every PID of that shape, and the
// PID table (RTPS_PID_TABLE) picks the decoder of a received parameter.
//
// Decoders trust nothing but the parameter's own length field, which the
// list walkers have already checked against the received bytes; every inner
// length (strings, sequences, counts) is checked against it with 64-bit sums.

#include "rtps_param_values.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ref_core.h"
#include "rtps_message_bytes.h"

using namespace korvo::wire;
using korvo::rt::runtime_log;

namespace {

// The enumerator names are pasted from the SHAPE column of the PID table and the setter list, so a
// rename has to be made there too. Each shape except None has its branch in decode(), which sets
// the least length the value must have and the type `out` must point to.
enum class Shape : uint8_t {
  None,
  Words1,
  Words2,
  Words3,
  // One 32-bit word that is big-endian even in a little-endian list, the form status_info()
  // writes.
  BigWord,
  Octets2,
  WireDuration,
  TwoWireDurations,
  KindWireDuration,
  DurabilityService,
  Presentation,
  Flag,
  Locator,
  AnyLocator,
  Guid,
  EntityId,
  // Sixteen bytes read in one of two ways: a zero sub_id copies them raw, any other value decodes
  // them as a GUID with its entity id converted.
  KeyHash,
  Hash16,
  String,
  // A CDR string returned as a heap text through a char ** that the caller then owns.
  CdrMeta,
  OctetData,
  Partition,
  DataRepresentation,
  TypeConsistency,
  TypeInformation,
  // A heap copy of the whole parameter, header included, returned through an rtps_Parameter **
  // that the caller then owns.
  Token,
  DataTags,
  PropertyList,
  ProductVersion,
  SampleIdentity
};

// Installed by the layer that owns the TypeInformation type.
std::atomic<const rtps_TypeInformationCodec *> type_information_codec{nullptr};

// Layouts the word and duration decoders write into.
struct KindDuration {
  uint32_t kind;
  dds_Duration_t duration;
};
// KindWireDuration copies a whole KindDuration over either policy, so the duration has to sit at
// the same offset in all three types.
static_assert(offsetof(dds_ReliabilityQosPolicy, max_blocking_time) == offsetof(KindDuration, duration));
static_assert(offsetof(dds_LivelinessQosPolicy, lease_duration) == offsetof(KindDuration, duration));
// decode_words copies 4 bytes per word straight into the policy: 2 words for history, 3 for
// resource limits. A field added to one of these structs must stop the build here.
static_assert(sizeof(dds_HistoryQosPolicy) == 8 && sizeof(dds_ResourceLimitsQosPolicy) == 12);
static_assert(sizeof(dds_DurabilityQosPolicy) == 4 && sizeof(dds_OwnershipStrengthQosPolicy) == 4);
static_assert(offsetof(dds_DurabilityServiceQosPolicy, history_kind) == 8);
static_assert(offsetof(dds_ReaderDataLifecycleQosPolicy, autopurge_disposed_samples_delay) == 8);
// decode_octet_data writes all three policies through dds_UserDataQosPolicy, which works only
// while the size follows a value array of the same length in each.
static_assert(offsetof(dds_UserDataQosPolicy, size) == DDS_QOS_DATA_MAX &&
              offsetof(dds_TopicDataQosPolicy, size) == DDS_QOS_DATA_MAX &&
              offsetof(dds_GroupDataQosPolicy, size) == DDS_QOS_DATA_MAX);

// ---- Value writer of the builders ---------------------------------------------------

// Appends a value to a parameter under construction; sizes are summed first
// by a dry run (`out` null), then the parameter is allocated and written.
struct ValueWriter {
  // Null during the measuring pass: the writers then only advance pos.
  uint8_t *out = nullptr;
  // Counted in 64 bits so that an oversized value is seen at its true size by the limit check in
  // build() and cannot wrap into a small one.
  uint64_t pos = 0;
  bool le = true;

  void bytes(const void *p, uint64_t n) {
    // The test of n keeps a null pointer that comes with an empty sequence away from memcpy.
    if (out != nullptr && n != 0) std::memcpy(out + pos, p, n);
    pos += n;
  }
  void u16(uint16_t v) {
    if (out != nullptr) store16(out + pos, v, le);
    pos += 2;
  }
  void u32(uint32_t v) {
    if (out != nullptr) store32(out + pos, v, le);
    pos += 4;
  }
  // For fields that are big-endian whatever the list's order: entity ids and the status info.
  void be32(uint32_t v) {
    if (out != nullptr) store32(out + pos, v, false);
    pos += 4;
  }
  // Only moves pos, counted from the start of the value. A value of 6 bytes goes on to 8, one of 8
  // stays.
  void pad() { pos += pad4(pos); }  // parameters are zeroed when allocated
  // The length word counts the NUL. "abcd" takes 4 + 5 + 3 padding = 12 bytes. A null text is
  // written like an empty one: length 1, the NUL and 3 padding bytes, 8 in all.
  void string(const char *s) {
    const uint64_t n = s != nullptr ? std::strlen(s) + 1 : 1;
    u32(static_cast<uint32_t>(n));
    bytes(s != nullptr ? s : "", n);
    pad();
  }
  // Same layout as string() but without a NUL in the count: 5 octets take 4 + 5 + 3 = 12 bytes.
  // This is why decode_property_list can read octets with the string reader.
  void octets(const uint8_t *p, uint64_t n) {
    u32(static_cast<uint32_t>(n));
    bytes(p, n);
    pad();
  }
  // Goes through rtps_Time because the wire carries seconds and a binary fraction of a second,
  // while the policy holds seconds and nanoseconds.
  void wire_duration(const dds_Duration_t &d) {
    rtps_WireTime w;
    rtps_time_to_wiretime(rtps_dds_duration_to_time(&d), &w);
    u32(static_cast<uint32_t>(w.seconds));
    u32(w.fraction);
  }
};

// Runs `fill` twice (measure, then write) and returns the finished parameter.
template <typename Fill>
rtps_Parameter *build(uint16_t pid, bool le, Fill fill) {
  // `fill` runs once to measure and once to write into a block of exactly that size. It must
  // therefore produce the same bytes both times, and the strings and sequences it reads must not
  // change in between, or the second run would write past the block.
  ValueWriter measure{nullptr, 0, le};
  fill(measure);
  // Rounds the length field itself up to a multiple of 4, so the next parameter starts aligned.
  // Two octets of protocol version give a length of 4. The writing pass needs no such step, since
  // the tail of the block is already zero.
  measure.pad();
  // The length field has 16 bits. As measured sizes are multiples of 4 here, 65532 is the largest
  // value that can be built; beyond it the answer is null, just as when memory is short.
  if (measure.pos > 0xFFFF) return nullptr;
  rtps_Parameter *p = rtps_Parameter_alloc(pid, static_cast<uint16_t>(measure.pos), le);
  if (p == nullptr) return nullptr;
  ValueWriter w{p->value, 0, le};
  fill(w);
  return p;
}

rtps_Parameter *words(uint16_t pid, bool le, std::initializer_list<uint32_t> values) {
  return build(pid, le, [&](ValueWriter &w) {
    for (uint32_t v : values) w.u32(v);
  });
}

// A size of 0 or less gives an empty sequence, just the length word 0. A size above
// DDS_QOS_DATA_MAX is cut to that limit instead of being refused.
rtps_Parameter *octet_data(uint16_t pid, bool le, const uint8_t *value, int32_t size) {
  const uint64_t n = size <= 0 ? 0 : (size > DDS_QOS_DATA_MAX ? DDS_QOS_DATA_MAX : uint64_t(size));
  return build(pid, le, [&](ValueWriter &w) { w.octets(value, n); });
}

// Writes 12 bytes: the kind, then seconds and fraction. Shape::KindWireDuration reads them back at
// offsets 0 and 4.
rtps_Parameter *kind_duration(uint16_t pid, uint32_t kind, const dds_Duration_t &d) {
  return build(pid, true, [&](ValueWriter &w) {
    w.u32(kind);
    w.wire_duration(d);
  });
}

rtps_Parameter *wire_duration(uint16_t pid, const dds_Duration_t &d) {
  return build(pid, true, [&](ValueWriter &w) { w.wire_duration(d); });
}

// Writes 24 bytes: kind and port as words in list order, then the 16 address octets unconverted. A
// null locator gives a null parameter, which rtps_Parameter_add refuses.
rtps_Parameter *locator(uint16_t pid, bool le, const rtps_Locator *l) {
  if (l == nullptr) return nullptr;
  return build(pid, le, [&](ValueWriter &w) {
    w.u32(static_cast<uint32_t>(l->kind));
    w.u32(l->port);
    w.bytes(l->address, 16);
  });
}

// Writes 16 bytes: the prefix as it stands and the entity id big-endian, so the value is the same
// in both list orders and only the parameter's header differs.
rtps_Parameter *guid(uint16_t pid, bool le, const rtps_GuidPrefix prefix, rtps_EntityId id) {
  return build(pid, le, [&](ValueWriter &w) {
    w.bytes(prefix, sizeof(rtps_GuidPrefix));
    w.be32(id);
  });
}

// Copies the bytes unconverted. The length field covers the padding too, so 5 bytes are sent as a
// value of 8 and the receiver cannot tell the original length.
rtps_Parameter *raw(uint16_t pid, bool le, const void *bytes, uint64_t n) {
  return build(pid, le, [&](ValueWriter &w) { w.bytes(bytes, n); });
}

// ---- Value reader of the decoders ------------------------------------------------------

// A bounded view of one parameter's value.
struct Value {
  const uint8_t *p;
  // The length field as received, so it includes whatever padding the sender counted.
  uint64_t n;
  bool le;

  // Does not check the bounds: the caller must have made sure that at + 4 is within n.
  uint32_t u32(uint64_t at) const { return load32(p + at, le); }
  // A CDR string at `at` lying within the value: its characters (length with
  // the NUL) and the offset after its padding.
  bool string(uint64_t at, const uint8_t **chars, uint32_t *length, uint64_t *next) const {
    // The sums are in 64 bits, so a length near 2^32 cannot wrap past the test. For a value of 12
    // bytes holding length 5, the characters span 4 to 9 and the next offset is 4 + 5 + 3 = 12.
    // That offset may lie beyond n when the last padding is missing; the next read is then refused
    // by this same test.
    if (at + 4 > n) return false;
    const uint32_t len = u32(at);
    if (at + 4 + uint64_t(len) > n) return false;
    *chars = p + at + 4;
    *length = len;
    *next = at + 4 + len + pad4(len);
    return true;
  }
};

// Takes the parameter as it lies in the list, starting at its PID, and reads the length in the
// list's byte order. The walkers must have checked that length against the received bytes.
Value value_of(const void *parameter, bool le) {
  const auto *p = static_cast<const uint8_t *>(parameter);
  return {p + 4, load16(p + 2, le), le};
}

// A heap text of `length` characters (the wire's NUL dropped), NUL-terminated.
char *heap_text(const uint8_t *chars, uint32_t length) {
  // Only one trailing NUL is dropped, and a text sent without one is accepted whole. Length 0
  // gives an empty heap text, not null, so null means that memory ran out. The result is released
  // with free().
  const uint32_t n = length != 0 && chars[length - 1] == 0 ? length - 1 : length;
  auto *s = static_cast<char *>(std::malloc(uint64_t(n) + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, chars, n);
  s[n] = 0;
  return s;
}

// The count may be at most 3, the size of the local array. Words beyond those wanted are ignored,
// and `out` is untouched when the value is too short.
bool decode_words(const Value &v, void *out, uint32_t count) {
  if (v.n < 4ull * count) return false;
  uint32_t w[3];
  for (uint32_t i = 0; i < count; ++i) w[i] = v.u32(4 * i);
  std::memcpy(out, w, 4ull * count);
  return true;
}

dds_Duration_t read_wire_duration(const Value &v, uint64_t at) {
  rtps_WireTime w{static_cast<int32_t>(v.u32(at)), v.u32(at + 4)};
  dds_Duration_t d;
  // A fraction of all ones bypasses the conversion, so the RTPS infinite duration 0x7FFFFFFF /
  // 0xFFFFFFFF arrives with both words unchanged. Callers check beforehand that 8 bytes are there
  // from `at` on.
  if (w.fraction == 0xFFFFFFFFu) return {w.seconds, w.fraction};
  rtps_time_to_dds_duration(rtps_wiretime_to_time(&w), &d);
  return d;
}

bool decode_locator(const Value &v, void *out, bool check_kind, uint32_t kind) {
  if (v.n < 24) return false;
  rtps_Locator l;
  l.kind = static_cast<int32_t>(v.u32(0));
  // With check_kind a locator of another kind is refused, leaving `out` as it was. A load without
  // a sub_id asks for kind 0 in the Locator shape; AnyLocator skips the test.
  if (check_kind && l.kind != static_cast<int32_t>(kind)) return false;
  l.port = v.u32(4);
  std::memcpy(l.address, v.p + 8, 16);
  std::memcpy(out, &l, sizeof l);
  return true;
}

// The entity id is converted from its wire form whatever the list's order, reversing guid().
// `need` must be at least 16, as that many bytes are read.
bool decode_guid(const Value &v, void *out, uint64_t need) {
  if (v.n < need) return false;
  rtps_GUID g;
  std::memcpy(g.prefix, v.p, sizeof g.prefix);
  g.entity_id = load_entity_id(v.p + 12);
  std::memcpy(out, &g, sizeof g);
  return true;
}

bool decode_string(const Value &v, char *out, uint32_t capacity) {
  const uint8_t *chars;
  uint32_t length;
  uint64_t next;
  if (!v.string(0, &chars, &length, &next)) return false;
  const uint32_t n = length != 0 && chars[length - 1] == 0 ? length - 1 : length;
  // The capacity includes the NUL: a text of 5 characters needs 6. One that is too long is
  // refused, not cut, and the caller's buffer keeps its content.
  if (uint64_t(n) + 1 > capacity) return false;
  std::memcpy(out, chars, n);
  out[n] = 0;
  return true;
}

bool decode_octet_data(const Value &v, void *out) {
  if (v.n < 4) return false;
  const uint64_t len = v.u32(0);
  if (4 + len > v.n) return false;
  // A sequence that lies within the value but exceeds DDS_QOS_DATA_MAX is shortened to that limit
  // and still accepted. The clamp also bounds the copy into the policy's fixed array.
  const int32_t copied = static_cast<int32_t>(len < DDS_QOS_DATA_MAX ? len : DDS_QOS_DATA_MAX);
  auto *policy = static_cast<dds_UserDataQosPolicy *>(out);  // same layout for user, group and topic data
  std::memcpy(policy->value, v.p + 4, static_cast<size_t>(copied));
  policy->size = copied;
  return true;
}

constexpr uint32_t kPartitionNamesKept = 8;

// The sequence decoders replace the caller's sequence with a new, empty one
// (deleting the old one frees its elements), then append what they read.
// Each element record is added to its sequence before its texts are made, so
// the sequence owns whatever was allocated when something fails midway.

bool decode_partition(const Value &v, dds_PartitionQosPolicy *policy) {
  // From here on the caller's old names are gone, even if decoding fails: the policy is then left
  // with an empty or partly filled sequence.
  dds_StringSeq_delete(policy->name);
  policy->name = dds_StringSeq_create(kPartitionNamesKept);
  if (policy->name == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "out of memory: cannto create StringSeq");
    return false;
  }
  if (v.n < 4) return false;
  const uint32_t count = v.u32(0);
  uint64_t at = 4;
  // Names after the eighth are neither read nor checked, and the result is still true. The bound
  // also keeps a huge count from the wire from driving the loop.
  for (uint32_t i = 0; i < count && i < kPartitionNamesKept; ++i) {
    const uint8_t *chars;
    uint32_t length;
    if (!v.string(at, &chars, &length, &at)) return false;
    char *name = heap_text(chars, length);
    if (name == nullptr || !dds_StringSeq_add(policy->name, name)) {
      // The sequence did not take the name, so it is still ours to free; a null name is harmless
      // to free().
      std::free(name);
      return false;
    }
  }
  return true;
}

bool decode_data_representation(const Value &v, dds_DataRepresentationQosPolicy *policy) {
  dds_DataRepresentationIdSeq_delete(policy->value);
  policy->value = dds_DataRepresentationIdSeq_create(2);
  if (policy->value == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "Out of memory: cannot create DataRepresentationIdSeq");
    return false;
  }
  if (v.n < 4) return false;
  const uint64_t count = v.u32(0);
  // The ids are 2 bytes each: 3 of them need 4 + 6 = 10 bytes, which a padded value of 12 holds.
  // The 64-bit count keeps the doubling from wrapping.
  if (4 + 2 * count > v.n) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const auto id = static_cast<dds_DataRepresentationId_t>(load16(v.p + 4 + 2 * i, v.le));
    if (!dds_DataRepresentationIdSeq_add(policy->value, id)) return false;
  }
  return true;
}

// PID_TYPE_INFORMATION comes in two forms: ours, an encapsulated sample
// (an encapsulation header, options 00 00: the value's own byte order), and
// the one the XTypes specification gives, the bare XCDR2 body in the
// parameter list's byte order (it opens with the mutable TypeInformation's
// DHEADER). The bare form is decoded behind the encapsulation header its byte
// order implies; a value that could be either (a DHEADER whose bytes look
// like a header) is tried as ours first. The codec checks every inner length
// against the value's; without a codec the parameter is refused and callers
// keep their defaults.
bool decode_type_information(const Value &v, bool le, void *out) {
  // The acquire pairs with the release in rtps_set_type_information_codec, so the codec's function
  // pointers are seen filled in once the pointer is.
  const rtps_TypeInformationCodec *codec = type_information_codec.load(std::memory_order_acquire);
  if (codec == nullptr || codec->decode == nullptr || v.n < 4 || v.n > UINT16_MAX) return false;
  const bool header =
      v.p[0] == 0 && (v.p[1] <= 0x03 || (v.p[1] >= 0x06 && v.p[1] <= 0x0b)) && v.p[2] == 0 && v.p[3] == 0;
  // A bare body's DHEADER counts the bytes after it, less the parameter's
  // padding; anything else is neither form and is passed over undecoded.
  const uint64_t counted = load32(v.p, le);
  // Up to 3 bytes of padding may follow the body. With a value of 96 bytes the DHEADER may say 89
  // to 92: 90 passes as 90 <= 92 and 94 > 92, while 88 fails because 92 > 92 is false.
  const bool bare = counted <= v.n - 4 && counted + 4 > v.n - 4;
  // A refusal by the codec here does not end the attempt: a value that also fits the bare form is
  // decoded again below, into the same `out`.
  if (header && codec->decode(v.p, static_cast<uint32_t>(v.n), out)) return true;
  if (!bare) return false;
  // Discovery's path, not the data path: one block the size of the value.
  const std::unique_ptr<uint8_t[]> holder(new (std::nothrow) uint8_t[v.n + 4]);
  uint8_t *framed = holder.get();
  if (framed == nullptr) return false;
  framed[0] = 0;
  framed[1] = le ? 0x0b : 0x0a;  // PL_CDR2, little or big endian
  framed[2] = 0;
  framed[3] = 0;
  // The whole value is copied, DHEADER included, behind the 4 header bytes; hence a block of n + 4
  // bytes.
  std::memcpy(framed + 4, v.p, v.n);
  return codec->decode(framed, static_cast<uint32_t>(v.n + 4), out);
}

// A zeroed element record already owned by `seq`, or null (logged).
template <typename Record, typename Add>
Record *add_record(void *seq, Add add, const char *out_of_memory) {
  // Zeroing keeps the record's text pointers null until they are made, so a record whose texts
  // fail midway can stay in the sequence that owns it.
  auto *r = static_cast<Record *>(std::calloc(1, sizeof(Record)));
  if (r == nullptr || !add(seq, r)) {
    // The sequence has not taken the record in this branch, so it is freed here.
    std::free(r);
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "%s", out_of_memory);
    return nullptr;
  }
  return r;
}

// True when two CDR strings lie within the value from `at` on.
bool pair_fits(const Value &v, uint64_t at) {
  // A trial run on a copy of the offset. It lets the callers reject a malformed pair before a
  // record is added, so no empty element is left behind.
  const uint8_t *chars;
  uint32_t length;
  return v.string(at, &chars, &length, &at) && v.string(at, &chars, &length, &at);
}

// Two CDR strings at `at` into a name/value pair of heap texts.
bool text_pair(const Value &v, uint64_t &at, char **name, char **value) {
  // Advances the caller's offset past both strings. If one allocation fails, the other text stays
  // in the record and is released with the sequence.
  const uint8_t *n, *t;
  uint32_t n_length, t_length;
  if (!v.string(at, &n, &n_length, &at) || !v.string(at, &t, &t_length, &at)) return false;
  *name = heap_text(n, n_length);
  *value = heap_text(t, t_length);
  return *name != nullptr && *value != nullptr;
}

bool decode_data_tags(const Value &v, dds_DataTagQosPolicy *policy) {
  // Tested before the old tags are deleted, so a value too short for the count leaves the policy
  // as it was, unlike in the other sequence decoders.
  if (v.n < 4) return false;
  const uint32_t count = v.u32(0);
  dds_TagSeq_delete(policy->tags);
  policy->tags = dds_TagSeq_create(count);
  if (policy->tags == nullptr) return false;
  uint64_t at = 4;
  uint32_t read = 0;
  while (read < count && at < v.n) {
    if (!pair_fits(v, at)) break;  // a tag not within the parameter ends the reading
    auto *tag = add_record<dds_Tag>(
        policy->tags, [](void *s, dds_Tag *t) { return dds_TagSeq_add(static_cast<dds_TagSeq *>(s), t) != 0; },
        "out of memory; cannot alloc tag");
    if (tag == nullptr || !text_pair(v, at, &tag->name, &tag->value)) break;
    ++read;
  }
  // Tags read before a break stay in the policy although the answer is false. The answer is true
  // only when the announced count was reached.
  return read == count;
}

constexpr const char *kPropertyOutOfMemory = "out of memory; cannot alloc property";

bool decode_property_list(const Value &v, dds_PropertyQosPolicy *policy) {
  dds_PropertySeq_delete(policy->value);
  dds_BinaryPropertySeq_delete(policy->binary_value);
  policy->value = dds_PropertySeq_create(1);
  policy->binary_value = dds_BinaryPropertySeq_create(1);
  if (policy->value == nullptr || policy->binary_value == nullptr) {
    GLOG_WRITE(runtime_log(), GLOG_LEVEL_FATAL, "%s", kPropertyOutOfMemory);
    return false;
  }
  if (v.n < 4) return false;
  uint64_t at = 4;
  // The count is not trusted: the loop ends with a refusal at the first pair that does not fit in
  // the value.
  for (uint32_t i = 0, count = v.u32(0); i < count; ++i) {
    if (!pair_fits(v, at)) return false;
    auto *p = add_record<dds_Property_t>(
        policy->value,
        [](void *s, dds_Property_t *r) { return dds_PropertySeq_add(static_cast<dds_PropertySeq *>(s), r) != 0; },
        kPropertyOutOfMemory);
    if (p == nullptr) return false;
    // The flag is not on the wire. Since rtps_PropertyList_alloc sends only propagated properties,
    // a received one is marked as such.
    p->propagate = 1;
    if (!text_pair(v, at, &p->name, &p->value)) return false;
  }
  // Other vendors end the list after its string properties; no count is no
  // binary property, not a malformed list.
  if (at + 4 > v.n) return true;
  const uint32_t binary_count = v.u32(at);
  at += 4;
  for (uint32_t i = 0; i < binary_count; ++i) {
    // An octet sequence has the shape of a string: length, bytes, padding.
    const uint8_t *name, *bytes;
    uint32_t name_length, length;
    // Both parts are read through a local offset before the record is added; `at` moves on only
    // once the element is complete.
    uint64_t next = at;
    if (!v.string(next, &name, &name_length, &next) || !v.string(next, &bytes, &length, &next)) return false;
    auto *p = add_record<dds_BinaryProperty_t>(
        policy->binary_value,
        [](void *s, dds_BinaryProperty_t *r) {
          return dds_BinaryPropertySeq_add(static_cast<dds_BinaryPropertySeq *>(s), r) != 0;
        },
        kPropertyOutOfMemory);
    if (p == nullptr) return false;
    p->propagate = 1;
    p->name = heap_text(name, name_length);
    // Unlike a text, the octets keep their full length, with no trailing zero dropped.
    p->value = dds_OctetSeq_create(length);
    if (p->name == nullptr || p->value == nullptr || (length != 0 && !dds_OctetSeq_add_array(p->value, bytes, length)))
      return false;
    at = next;
  }
  return true;
}

bool decode(Shape shape, const void *parameter, bool le, uint32_t sub_id, void *out) {
  // A null parameter or target is refused here for all shapes, so the branches below use both
  // without a test.
  if (parameter == nullptr || out == nullptr) return false;
  const Value v = value_of(parameter, le);
  switch (shape) {
    case Shape::Words1:
      return decode_words(v, out, 1);
    case Shape::Words2:
      return decode_words(v, out, 2);
    case Shape::Words3:
      return decode_words(v, out, 3);
    case Shape::BigWord: {
      if (v.n < 4) return false;
      const uint32_t w = load32(v.p, false);
      std::memcpy(out, &w, 4);
      return true;
    }
    case Shape::Octets2:
      if (v.n < 2) return false;
      std::memcpy(out, v.p, 2);
      return true;
    case Shape::WireDuration: {
      if (v.n < 8) return false;
      const dds_Duration_t d = read_wire_duration(v, 0);
      std::memcpy(out, &d, sizeof d);
      return true;
    }
    case Shape::TwoWireDurations: {
      if (v.n < 16) return false;
      const dds_Duration_t d[2] = {read_wire_duration(v, 0), read_wire_duration(v, 8)};
      std::memcpy(out, d, sizeof d);
      return true;
    }
    case Shape::KindWireDuration: {
      // The kind takes 4 bytes and the duration 8. The result is assembled locally and then copied
      // over the policy.
      if (v.n < 12) return false;
      const KindDuration kd{v.u32(0), read_wire_duration(v, 4)};
      std::memcpy(out, &kd, sizeof kd);
      return true;
    }
    case Shape::DurabilityService: {
      // The duration takes 8 bytes and the five words after it 20, so the history kind is at
      // offset 8 and the last limit at 24.
      if (v.n < 28) return false;
      dds_DurabilityServiceQosPolicy p;
      p.service_cleanup_delay = read_wire_duration(v, 0);
      p.history_kind = v.u32(8);
      p.history_depth = static_cast<int32_t>(v.u32(12));
      p.max_samples = static_cast<int32_t>(v.u32(16));
      p.max_instances = static_cast<int32_t>(v.u32(20));
      p.max_samples_per_instance = static_cast<int32_t>(v.u32(24));
      std::memcpy(out, &p, sizeof p);
      return true;
    }
    case Shape::Presentation: {
      // The word and two flag octets are enough. Our own builder pads them to 8, but a length of 6
      // is accepted.
      if (v.n < 6) return false;
      auto *p = static_cast<dds_PresentationQosPolicy *>(out);
      p->access_scope = v.u32(0);
      p->coherent_access = v.p[4] != 0;
      p->ordered_access = v.p[5] != 0;
      return true;
    }
    case Shape::Flag:
      if (v.n < 1) return false;
      *static_cast<uint8_t *>(out) = v.p[0] != 0;
      return true;
    case Shape::Locator:
      return decode_locator(v, out, true, sub_id);
    case Shape::AnyLocator:
      return decode_locator(v, out, false, 0);
    case Shape::Guid:
      return decode_guid(v, out, 16);
    case Shape::EntityId: {
      if (v.n < 4) return false;
      const rtps_EntityId id = load_entity_id(v.p);
      std::memcpy(out, &id, 4);
      return true;
    }
    // The sub_id chooses the form: not zero yields an rtps_GUID with the entity id in host form,
    // zero falls through to the plain 16-byte copy.
    case Shape::KeyHash:
      if (sub_id != 0) return decode_guid(v, out, 16);
      [[fallthrough]];
    case Shape::Hash16:
      if (v.n < 16) return false;
      std::memcpy(out, v.p, 16);
      return true;
    case Shape::String:
      // Without a sub_id the target is taken to be a buffer of RTPS_PARAMETER_STRING_MAX
      // characters, so a smaller one must pass its capacity.
      return decode_string(v, static_cast<char *>(out), sub_id != 0 ? sub_id : RTPS_PARAMETER_STRING_MAX);
    case Shape::CdrMeta: {
      const uint8_t *chars;
      uint32_t length;
      uint64_t next;
      if (!v.string(0, &chars, &length, &next)) return false;
      // The old pointer in `out` is overwritten, not freed. The caller releases the new text with
      // free().
      char *text = heap_text(chars, length);
      if (text == nullptr) return false;
      *static_cast<char **>(out) = text;
      return true;
    }
    case Shape::OctetData:
      return decode_octet_data(v, out);
    case Shape::Partition:
      return decode_partition(v, static_cast<dds_PartitionQosPolicy *>(out));
    case Shape::DataRepresentation:
      return decode_data_representation(v, static_cast<dds_DataRepresentationQosPolicy *>(out));
    case Shape::TypeConsistency: {
      // Two octets of kind and five flags; the eighth octet our builder sends is padding. A kind
      // other than 1 is read as disallowing coercion.
      if (v.n < 7) return false;
      auto *p = static_cast<dds_TypeConsistencyEnforcementQosPolicy *>(out);
      p->kind = load16(v.p, le) == 1 ? dds_ALLOW_TYPE_COERCION : dds_DISALLOW_TYPE_COERCION;
      p->ignore_sequence_bounds = v.p[2] != 0;
      p->ignore_string_bounds = v.p[3] != 0;
      p->ignore_member_names = v.p[4] != 0;
      p->prevent_type_widening = v.p[5] != 0;
      p->force_type_validation = v.p[6] != 0;
      return true;
    }
    case Shape::TypeInformation:
      return decode_type_information(v, le, out);
    case Shape::Token: {
      // The copy holds PID and length in host order whatever the list's order, the layout
      // rtps_PmdParameter_alloc reads. The caller frees it.
      auto *copy = static_cast<rtps_Parameter *>(std::malloc(4 + v.n));
      if (copy == nullptr) return false;
      copy->pid = load16(static_cast<const uint8_t *>(parameter), le);
      copy->length = static_cast<uint16_t>(v.n);
      std::memcpy(copy->value, v.p, v.n);
      *static_cast<rtps_Parameter **>(out) = copy;
      return true;
    }
    case Shape::DataTags:
      return decode_data_tags(v, static_cast<dds_DataTagQosPolicy *>(out));
    case Shape::PropertyList:
      return decode_property_list(v, static_cast<dds_PropertyQosPolicy *>(out));
    case Shape::ProductVersion: {
      if (v.n < 2) return false;
      // Read high octet first in either list order: 02 03 gives 0x0203, matching
      // rtps_ProductVersion_alloc.
      const uint16_t version = load16(v.p, false);
      std::memcpy(out, &version, 2);
      return true;
    }
    case Shape::SampleIdentity:
      // The 24 bytes are copied without converting any field, whatever the list's order.
      if (v.n < 24) return false;
      std::memcpy(out, v.p, 24);
      return true;
    case Shape::None:
      break;
  }
  return false;
}

// The PID table expands into one case per entry, so a number listed twice does not compile. A PID
// outside the table maps to None, which decode() answers with false.
Shape shape_of(uint16_t pid) {
  switch (pid) {
#define RTPS_PID_CASE(ID, NAME, SHAPE) \
  case ID:                             \
    return Shape::SHAPE;
    RTPS_PID_TABLE(RTPS_PID_CASE)
#undef RTPS_PID_CASE
    default:
      return Shape::None;
  }
}

}  // namespace

// ---- Decoders -------------------------------------------------------------------------

bool Parameter_load_w_sub_id(const void *parameter, bool little_endian, uint32_t sub_id, void *out) {
  if (parameter == nullptr) return false;
  // The PID is taken from the parameter itself and picks the decoder. The vendor is not known
  // here: the callers filter vendor PIDs and treat the lease duration separately.
  const uint16_t pid = load16(static_cast<const uint8_t *>(parameter), little_endian);
  return decode(shape_of(pid), parameter, little_endian, sub_id, out);
}

// Our own vendor sends seconds and nanoseconds as plain words, others the RTPS form with a binary
// fraction. Half a second arrives as 0 / 500000000 from us and as 0 / 0x80000000 from others, so
// taking one form for the other gives a wrong lease.
bool rtps_ParticipantLease_set(dds_Duration_t *out, const void *parameter, bool little_endian, bool own_vendor) {
  return decode(own_vendor ? Shape::Words2 : Shape::WireDuration, parameter, little_endian, 0, out);
}

// Each setter decodes with the shape fixed in the setter list and does not look at the parameter's
// PID, so the caller must pass the right one. The sub_id is 0, with the defaults that implies for
// locators, key hashes and strings.
#define RTPS_PARAMETER_SETTER_DEFINE(NAME, FIELD, SHAPE)                          \
  bool rtps_##NAME##_set(FIELD *out, const void *parameter, bool little_endian) { \
    return decode(Shape::SHAPE, parameter, little_endian, 0, out);                \
  }
RTPS_PARAMETER_SETTERS(RTPS_PARAMETER_SETTER_DEFINE)
#undef RTPS_PARAMETER_SETTER_DEFINE

// ---- Builders --------------------------------------------------------------------------

rtps_Parameter *rtps_Sentinel_alloc() {
  // An empty parameter that closes a list, 01 00 00 00 when serialized. As the last entry it keeps
  // rtps_serialize_PL from adding another sentinel.
  return rtps_Parameter_alloc(PID_SENTINEL, 0, true);
}
rtps_Parameter *rtps_Sentinel_alloc_be() {
  return rtps_Parameter_alloc(PID_SENTINEL, 0, false);
}

// Writes seconds and nanoseconds as plain words, not the wire fraction: 1.5 s becomes 1 and
// 500000000. This is the form rtps_ParticipantLease_set expects from our own vendor.
static rtps_Parameter *ns_duration(uint16_t pid, bool le, rtps_Time ns) {
  dds_Duration_t d;
  rtps_time_to_dds_duration(ns, &d);
  return words(pid, le, {static_cast<uint32_t>(d.sec), d.nanosec});
}
rtps_Parameter *rtps_Duration_alloc(uint16_t pid, rtps_Time ns) {
  return ns_duration(pid, true, ns);
}
rtps_Parameter *rtps_Duration_alloc_be(uint16_t pid, rtps_Time ns) {
  return ns_duration(pid, false, ns);
}

// Octets have no byte order, so `le` affects only the PID. The values 2 and 3 become 02 03 00 00
// with a length of 4.
static rtps_Parameter *two_octets(uint16_t pid, bool le, uint8_t a, uint8_t b) {
  const uint8_t v[2] = {a, b};
  return raw(pid, le, v, 2);
}
rtps_Parameter *rtps_ProtocolVersion_alloc(uint8_t major, uint8_t minor) {
  return two_octets(PID_PROTOCOL_VERSION, true, major, minor);
}
rtps_Parameter *rtps_ProtocolVersion_alloc_be(uint8_t major, uint8_t minor) {
  return two_octets(PID_PROTOCOL_VERSION, false, major, minor);
}
rtps_Parameter *rtps_VendorId_alloc(const uint8_t vendor_id[2]) {
  return two_octets(PID_VENDORID, true, vendor_id[0], vendor_id[1]);
}
rtps_Parameter *rtps_VendorId_alloc_be(const uint8_t vendor_id[2]) {
  return two_octets(PID_VENDORID, false, vendor_id[0], vendor_id[1]);
}

rtps_Parameter *rtps_String_alloc(uint16_t pid, const char *text) {
  return build(pid, true, [&](ValueWriter &w) { w.string(text); });
}
rtps_Parameter *rtps_String_alloc_be(uint16_t pid, const char *text) {
  return build(pid, false, [&](ValueWriter &w) { w.string(text); });
}

// Writes the count, then each string with its own padding. The names "a" and "bcd" take 4 + (4 + 2
// + 2) + (4 + 4) = 20 bytes.
rtps_Parameter *rtps_StringSeq_alloc(uint16_t pid, const dds_StringSeq *strings) {
  return build(pid, true, [&](ValueWriter &w) {
    const uint32_t n = dds_StringSeq_length(strings);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i) w.string(dds_StringSeq_get(strings, i));
  });
}

rtps_Parameter *rtps_Locator_alloc(uint16_t pid, const rtps_Locator *l) {
  return locator(pid, true, l);
}
rtps_Parameter *rtps_Locator_alloc_be(uint16_t pid, const rtps_Locator *l) {
  return locator(pid, false, l);
}

rtps_Parameter *rtps_GUID_alloc(uint16_t pid, const rtps_GuidPrefix prefix, rtps_EntityId id) {
  return guid(pid, true, prefix, id);
}
rtps_Parameter *rtps_GUID_alloc_be(uint16_t pid, const rtps_GuidPrefix prefix, rtps_EntityId id) {
  return guid(pid, false, prefix, id);
}

// The id is big-endian in both forms; only the header follows the list's order.
static rtps_Parameter *entity_id(uint16_t pid, bool le, rtps_EntityId id) {
  return build(pid, le, [&](ValueWriter &w) { w.be32(id); });
}
rtps_Parameter *rtps_EntityId_alloc(uint16_t pid, rtps_EntityId id) {
  return entity_id(pid, true, id);
}
rtps_Parameter *rtps_EntityId_alloc_be(uint16_t pid, rtps_EntityId id) {
  return entity_id(pid, false, id);
}

rtps_Parameter *rtps_BuiltinEndpointSet_alloc(uint16_t pid, uint32_t bits) {
  return words(pid, true, {bits});
}
rtps_Parameter *rtps_BuiltinEndpointSet_alloc_be(uint16_t pid, uint32_t bits) {
  return words(pid, false, {bits});
}

// The hash of an entity is its GUID, 16 bytes with a big-endian id. Loading it with a non-zero
// sub_id gives the GUID back.
rtps_Parameter *rtps_KeyHash_alloc(const rtps_GuidPrefix prefix, rtps_EntityId id) {
  return guid(PID_KEY_HASH, true, prefix, id);
}
rtps_Parameter *rtps_KeyHash_alloc_be(const rtps_GuidPrefix prefix, rtps_EntityId id) {
  return guid(PID_KEY_HASH, false, prefix, id);
}
rtps_Parameter *rtps_KeyHash_alloc_from_key(const uint8_t key[16]) {
  return raw(PID_KEY_HASH, true, key, 16);
}
rtps_Parameter *rtps_KeyHash_alloc_from_key_be(const uint8_t key[16]) {
  return raw(PID_KEY_HASH, false, key, 16);
}

// The status bits are big-endian in either list, so bit 0 is in the last octet: a value of 1 is
// sent as 00 00 00 01.
static rtps_Parameter *status_info(bool le, uint32_t bits) {
  return build(PID_STATUS_INFO, le, [&](ValueWriter &w) { w.be32(bits); });
}
rtps_Parameter *rtps_StatusInfo_alloc(uint32_t bits) {
  return status_info(true, bits);
}
rtps_Parameter *rtps_StatusInfo_alloc_be(uint32_t bits) {
  return status_info(false, bits);
}

rtps_Parameter *rtps_MD5_alloc(uint16_t pid, const uint8_t hash[16]) {
  return raw(pid, true, hash, 16);
}
rtps_Parameter *rtps_MD5_alloc_be(uint16_t pid, const uint8_t hash[16]) {
  return raw(pid, false, hash, 16);
}
rtps_Parameter *rtps_StaticDiscoveryHash_alloc(const uint8_t hash[16]) {
  return raw(PID_STATIC_DISCOVERY_HASH, true, hash, 16);
}

rtps_Parameter *rtps_ProductVersion_alloc(uint16_t version) {
  // Splitting by shifts puts the high octet first regardless of the host: 0x0203 goes out as 02
  // 03.
  return two_octets(PID_PRODUCT_VERSION, true, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version));
}
rtps_Parameter *rtps_ProductVersion_alloc_be(uint16_t version) {
  return two_octets(PID_PRODUCT_VERSION, false, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version));
}

// Writes 24 bytes: the prefix, the id as it lies in memory, then the low word of the sequence
// number ahead of the high one. Shape::SampleIdentity copies them back unconverted.
rtps_Parameter *rtps_SampleIdentity_alloc(const rtps_GuidPrefix prefix, rtps_EntityId id, uint32_t sn_low,
                                          int32_t sn_high) {
  return build(PID_RELATED_SAMPLE_IDENTITY, true, [&](ValueWriter &w) {
    w.bytes(prefix, sizeof(rtps_GuidPrefix));
    w.bytes(&id, 4);
    w.u32(sn_low);
    w.u32(static_cast<uint32_t>(sn_high));
  });
}

// Re-encodes a parameter whose PID and length are in host order, such as the copy made for the
// Token shape. The value bytes are not converted, and the original stays with the caller.
rtps_Parameter *rtps_PmdParameter_alloc(const void *parameter) {
  if (parameter == nullptr) return nullptr;
  const auto *p = static_cast<const rtps_Parameter *>(parameter);
  return raw(p->pid, true, p->value, p->length);
}
rtps_Parameter *rtps_PmdParameter_alloc_be(const void *parameter) {
  if (parameter == nullptr) return nullptr;
  const auto *p = static_cast<const rtps_Parameter *>(parameter);
  return raw(p->pid, false, p->value, p->length);
}

rtps_Parameter *rtps_UserData_alloc(const dds_UserDataQosPolicy *p) {
  return octet_data(PID_USER_DATA, true, p->value, p->size);
}
rtps_Parameter *rtps_UserData_alloc_be(const dds_UserDataQosPolicy *p) {
  return octet_data(PID_USER_DATA, false, p->value, p->size);
}
rtps_Parameter *rtps_GroupData_alloc(const dds_GroupDataQosPolicy *p) {
  return octet_data(PID_GROUP_DATA, true, p->value, p->size);
}
rtps_Parameter *rtps_TopicData_alloc(const dds_TopicDataQosPolicy *p) {
  return octet_data(PID_TOPIC_DATA, true, p->value, p->size);
}

rtps_Parameter *rtps_Durability_alloc(const dds_DurabilityQosPolicy *p) {
  return words(PID_DURABILITY, true, {p->kind});
}

// Writes 28 bytes in the order the decoder expects: the duration in wire form, the history kind,
// then the history depth and the three limits.
rtps_Parameter *rtps_DurabilityService_alloc(const dds_DurabilityServiceQosPolicy *p) {
  return build(PID_DURABILITY_SERVICE, true, [&](ValueWriter &w) {
    w.wire_duration(p->service_cleanup_delay);
    w.u32(p->history_kind);
    for (int32_t v : {p->history_depth, p->max_samples, p->max_instances, p->max_samples_per_instance})
      w.u32(static_cast<uint32_t>(v));
  });
}

rtps_Parameter *rtps_Presentation_alloc(const dds_PresentationQosPolicy *p) {
  return build(PID_PRESENTATION, true, [&](ValueWriter &w) {
    w.u32(p->access_scope);
    const uint8_t flags[2] = {uint8_t(p->coherent_access ? 1 : 0), uint8_t(p->ordered_access ? 1 : 0)};
    w.bytes(flags, 2);
  });
}

rtps_Parameter *rtps_Deadline_alloc(const dds_DeadlineQosPolicy *p) {
  return wire_duration(PID_DEADLINE, p->period);
}
rtps_Parameter *rtps_LatencyBudget_alloc(const dds_LatencyBudgetQosPolicy *p) {
  return wire_duration(PID_LATENCY_BUDGET, p->duration);
}
rtps_Parameter *rtps_Lifespan_alloc(const dds_LifespanQosPolicy *p) {
  return wire_duration(PID_LIFESPAN, p->duration);
}
rtps_Parameter *rtps_TimeBasedFilter_alloc(const dds_TimeBasedFilterQosPolicy *p) {
  return wire_duration(PID_TIME_BASED_FILTER, p->minimum_separation);
}
rtps_Parameter *rtps_Ownership_alloc(const dds_OwnershipQosPolicy *p) {
  return words(PID_OWNERSHIP, true, {p->kind});
}
rtps_Parameter *rtps_OwnershipStrength_alloc(const dds_OwnershipStrengthQosPolicy *p) {
  // The cast keeps the bit pattern: a strength of -1 is sent as 0xFFFFFFFF and is -1 again after
  // decoding.
  return words(PID_OWNERSHIP_STRENGTH, true, {static_cast<uint32_t>(p->value)});
}
rtps_Parameter *rtps_Liveliness_alloc(const dds_LivelinessQosPolicy *p) {
  return kind_duration(PID_LIVELINESS, p->kind, p->lease_duration);
}
rtps_Parameter *rtps_Reliability_alloc(const dds_ReliabilityQosPolicy *p) {
  return kind_duration(PID_RELIABILITY, p->kind, p->max_blocking_time);
}
// All names are sent, although decode_partition keeps only the first eight of a received list.
rtps_Parameter *rtps_Partition_alloc(const dds_PartitionQosPolicy *p) {
  return rtps_StringSeq_alloc(PID_PARTITION, p->name);
}
rtps_Parameter *rtps_DestinationOrder_alloc(const dds_DestinationOrderQosPolicy *p) {
  return words(PID_DESTINATION_ORDER, true, {p->kind});
}
rtps_Parameter *rtps_History_alloc(const dds_HistoryQosPolicy *p) {
  return words(PID_HISTORY, true, {p->kind, static_cast<uint32_t>(p->depth)});
}
rtps_Parameter *rtps_ResourceLimits_alloc(const dds_ResourceLimitsQosPolicy *p) {
  return words(PID_RESOURCE_LIMITS, true,
               {static_cast<uint32_t>(p->max_samples), static_cast<uint32_t>(p->max_instances),
                static_cast<uint32_t>(p->max_samples_per_instance)});
}
rtps_Parameter *rtps_TransportPriority_alloc(const dds_TransportPriorityQosPolicy *p) {
  return words(PID_TRANSPORT_PRIORITY, true, {static_cast<uint32_t>(p->value)});
}

rtps_Parameter *rtps_DataRepresentation_alloc(const dds_DataRepresentationIdSeq *ids) {
  return build(PID_DATA_REPRESENTATION, true, [&](ValueWriter &w) {
    const uint32_t n = dds_DataRepresentationIdSeq_length(ids);
    w.u32(n);
    // Ids take 2 bytes each and only the end is padded: one id gives 4 + 2, rounded up to 8.
    for (uint32_t i = 0; i < n; ++i) w.u16(static_cast<uint16_t>(dds_DataRepresentationIdSeq_get(ids, i)));
  });
}

rtps_Parameter *rtps_TypeConsistencyEnforcement_alloc(const dds_TypeConsistencyEnforcementQosPolicy *p) {
  return build(PID_TYPE_CONSISTENCY_ENFORCEMENT, true, [&](ValueWriter &w) {
    // The wire kind is mapped explicitly and does not depend on the values of the dds_ constants;
    // the decoder maps 1 back the same way.
    w.u16(p->kind == dds_ALLOW_TYPE_COERCION ? 1 : 0);
    const uint8_t flags[6] = {uint8_t(p->ignore_sequence_bounds ? 1 : 0), uint8_t(p->ignore_string_bounds ? 1 : 0),
                              uint8_t(p->ignore_member_names ? 1 : 0),    uint8_t(p->prevent_type_widening ? 1 : 0),
                              uint8_t(p->force_type_validation ? 1 : 0),  0};
    w.bytes(flags, 6);
  });
}

// Only the pointer is stored, so the codec must stay valid as long as parameters are built or
// decoded. Installing null makes both directions refuse type information again.
void rtps_set_type_information_codec(const rtps_TypeInformationCodec *codec) {
  type_information_codec.store(codec, std::memory_order_release);
}

rtps_Parameter *rtps_TypeInformation_alloc(const void *type_information) {
  const rtps_TypeInformationCodec *codec = type_information_codec.load(std::memory_order_acquire);
  if (codec == nullptr || codec->encode == nullptr || type_information == nullptr) return nullptr;
  uint64_t size = 0;
  void *bytes = codec->encode(type_information, &size);
  if (bytes == nullptr) return nullptr;
  // raw() refuses a value beyond the 16-bit length.
  rtps_Parameter *p = raw(PID_TYPE_INFORMATION, true, bytes, size);
  // The encoder's block is ours to release with free(), so a codec must allocate it with malloc.
  // raw() has copied the bytes by then.
  std::free(bytes);
  return p;
}

rtps_Parameter *rtps_PropertyList_alloc(const dds_PropertyQosPolicy *p) {
  return build(PID_PROPERTY_LIST, true, [&](ValueWriter &w) {
    // The count comes before the pairs on the wire, so the propagated entries are counted first
    // and written in a second loop. Both loops must use the same test, or the receiver would take
    // a length for a count. Entries without the propagate flag are left out.
    uint32_t n = 0;
    const uint32_t count = dds_PropertySeq_length(p->value);
    for (uint32_t i = 0; i < count; ++i) {
      const dds_Property_t *e = dds_PropertySeq_get(p->value, i);
      n += e != nullptr && e->propagate ? 1 : 0;
    }
    w.u32(n);
    for (uint32_t i = 0; i < count; ++i) {
      const dds_Property_t *e = dds_PropertySeq_get(p->value, i);
      if (e == nullptr || !e->propagate) continue;
      w.string(e->name);
      w.string(e->value);
    }
    uint32_t b = 0;
    const uint32_t binary_count = dds_BinaryPropertySeq_length(p->binary_value);
    for (uint32_t i = 0; i < binary_count; ++i) {
      const dds_BinaryProperty_t *e = dds_BinaryPropertySeq_get(p->binary_value, i);
      b += e != nullptr && e->propagate ? 1 : 0;
    }
    // Written even when it is 0, so a list with no properties at all is 8 bytes: two zero counts.
    w.u32(b);
    for (uint32_t i = 0; i < binary_count; ++i) {
      const dds_BinaryProperty_t *e = dds_BinaryPropertySeq_get(p->binary_value, i);
      if (e == nullptr || !e->propagate) continue;
      w.string(e->name);
      w.octets(dds_OctetSeq_toarray(e->value), dds_OctetSeq_length(e->value));
    }
  });
}

rtps_Parameter *rtps_DataTagList_alloc(const dds_TagSeq *tags) {
  return build(PID_DATA_TAGS, true, [&](ValueWriter &w) {
    const uint32_t n = dds_TagSeq_length(tags);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i) {
      const dds_Tag *t = dds_TagSeq_get(tags, i);
      // A null element is sent as two empty strings, 16 bytes, because the count already written
      // includes it.
      w.string(t != nullptr ? t->name : nullptr);
      w.string(t != nullptr ? t->value : nullptr);
    }
  });
}
