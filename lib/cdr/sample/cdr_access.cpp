// Field accessors. Every exported function is one line generated from the
// kind table in cdr_access.h: it turns its addressing form into a Target
// (member record and slot address) and calls one of the templates below, so
// both forms and all kinds share a single implementation.
#include "cdr_record.h"

#include <korvodds/cdr_access.h>
#include <korvodds/glog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

using korvo::cdr::is_self_pointer;
using korvo::cdr::read_pointer;
using korvo::cdr::read_unsigned;
using korvo::cdr::resolve_type;
using korvo::cdr::write_unsigned;

// Only logs: each caller still returns its own refusal value.
void wrong_type() {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "CDR type is wrong");
}
// Reached from scalar_width alone, and in practice for unions: bitmask_width and enum_width return
// just 1, 2, 4 or 8, while union_width can give 0 or an odd size.
void bad_discriminator() {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "Invalid union discriminator size");
}

// The largest value lets every room check against a slot pass, so for a field handle the limit
// comes from the record: value_of takes the smaller of this and the member's inline size.
constexpr uint32_t kUnknownRoom = std::numeric_limits<uint32_t>::max();

// A member and the address of its slot (its inline storage, or the pointer
// slot of a member held by pointer). `room` bounds what may be touched from
// the slot on: known for the record-index form (the base's storage), unknown
// for a field handle. member is null when the address could not be formed.
struct Target {
  const cdr_meta *member = nullptr;
  char *slot = nullptr;
  // Stays 0 in an empty target; the functions below test member for null before they use the rest.
  uint32_t room = 0;
};

// Index 0 is the base itself, and the sample pointer must address the base's storage. With a base
// at offset 16 of size 40 and a member at offset 24, rel is 8 and room is 32.
Target target(const cdr_meta *base, const void *sample, uint16_t index) {
  if (base == nullptr || sample == nullptr || index >= base->subtree_count) return {};
  const cdr_meta *member = base + index;
  // Signed 64-bit arithmetic lets a member offset below the base's come out negative, so the next
  // check refuses it instead of seeing a huge wrapped distance.
  const int64_t rel = int64_t{member->offset} - int64_t{base->offset};
  // A distance equal to the base's size is accepted but leaves room 0, so any later read or write
  // of at least one byte is refused.
  if (rel < 0 || rel > int64_t{base->size}) return {};
  // The const is dropped because getters and setters share Target. The getters go through
  // value_of, which does not write, so a sample passed as const stays unchanged.
  return {member, const_cast<char *>(static_cast<const char *>(sample)) + rel, static_cast<uint32_t>(base->size - rel)};
}

// The handle's offset is added as it stands, with no base offset to subtract, so the sample must
// be the object that offset is measured from.
Target target(const cdr_field *field, const void *sample) {
  if (field == nullptr || field->meta == nullptr || sample == nullptr) return {};
  return {field->meta, const_cast<char *>(static_cast<const char *>(sample)) + field->offset, kUnknownRoom};
}

// The value a member holds: at its slot, or behind the slot's pointer (null
// when absent), with the bytes available there.
struct Value {
  char *at = nullptr;
  uint32_t room = 0;
};

// For a self-pointer kind the pointer in the slot already is the value, so following it would go
// one level too deep. With no resolved type the member is treated as inline.
bool held_by_pointer(const cdr_meta *member, const cdr_meta *type) {
  return is_pointer(member) && type != nullptr && !is_self_pointer(type->kind);
}

// Bytes the member takes in its parent: 8 when the slot holds a pointer of either sort, otherwise
// the record's size. array_of also uses this as the distance between elements.
uint32_t inline_size(const cdr_meta *member, const cdr_meta *type) {
  if (is_pointer(member) || (type != nullptr && is_self_pointer(type->kind))) return 8;
  return member->size;
}

// The callers have already ruled out a null member. An absent value shows as a null address, which
// the getters turn into 1 or a zero value and value_for_write turns into an allocation.
Value value_of(const Target &t) {
  const cdr_meta *type = resolve_type(t.member);
  if (held_by_pointer(t.member, type)) {
    // Without room for a whole pointer, reading the slot would run past the base's storage.
    if (t.room < sizeof(void *)) return {};
    // Behind the pointer the slot's room no longer applies; the limit becomes the size of the type
    // pointed to.
    return {static_cast<char *>(read_pointer(t.slot)), type->size};
  }
  // Both limits count: a 4-byte member with 32 bytes left in the base gets room 4, so an 8-byte
  // access to it is refused.
  return {t.slot, std::min(t.room, inline_size(t.member, type))};
}

// As value_of; an absent value held by pointer is allocated first (zeroed,
// the type's size or `need` bytes, whichever is larger). Null when that fails.
Value value_for_write(const Target &t, uint32_t need) {
  // A value that is already there is used as it is and not regrown. If its type is smaller than
  // the caller needs, the caller's own room check refuses the write.
  Value v = value_of(t);
  if (v.at != nullptr || t.member == nullptr) return v;
  const cdr_meta *type = resolve_type(t.member);
  // Tested before allocating, because a new block needs a full pointer slot to be stored in;
  // otherwise nothing would own it.
  if (!held_by_pointer(t.member, type) || t.room < sizeof(void *)) return {};
  // The 1 avoids calloc(1, 0), which may return null and look like a failure. A type of 4 bytes
  // with a need of 8 gets 8; array_of passes a need of 0, so there the type's size decides.
  const uint32_t size = std::max({type->size, need, 1u});
  void *value = std::calloc(1, size);
  if (value == nullptr) return {};
  // From here the sample owns the block, which came from calloc and so has to be released with
  // free. Copying the pointer's bytes puts no alignment demand on the slot.
  std::memcpy(t.slot, &value, sizeof value);
  return {static_cast<char *>(value), size};
}

// Reads through memcpy, so the address need not be aligned for T.
template <typename T>
T load(const char *at) {
  if constexpr (std::is_same_v<T, bool>) {
    return *reinterpret_cast<const uint8_t *>(at) != 0;  // any byte gives a valid bool
  } else {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
}

template <typename T>
void store(char *at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// ---- Typed values ----------------------------------------------------------

// Kind code of each accessor kind.
#define KORVO_ACCESS_CODE(k, T, CODE)      \
  struct kind_##k {                        \
    using type = T;                        \
    static constexpr uint32_t code = CODE; \
  };
// KORVO_DEFINE_KIND pastes kind_ and the table's name together, so a kind added to
// CDR_ACCESS_KINDS needs a tag here under the same name. For string and wstring the value type is
// the pointer, not the text.
KORVO_ACCESS_CODE(s8, int8_t, CDR_KIND_INT8)
KORVO_ACCESS_CODE(s16, int16_t, CDR_KIND_INT16)
KORVO_ACCESS_CODE(s32, int32_t, CDR_KIND_INT32)
KORVO_ACCESS_CODE(s64, int64_t, CDR_KIND_INT64)
KORVO_ACCESS_CODE(u8, uint8_t, CDR_KIND_UINT8)
KORVO_ACCESS_CODE(u16, uint16_t, CDR_KIND_UINT16)
KORVO_ACCESS_CODE(u32, uint32_t, CDR_KIND_UINT32)
KORVO_ACCESS_CODE(u64, uint64_t, CDR_KIND_UINT64)
KORVO_ACCESS_CODE(f32, float, CDR_KIND_FLOAT)
KORVO_ACCESS_CODE(f64, double, CDR_KIND_DOUBLE)
KORVO_ACCESS_CODE(bool, bool, CDR_KIND_BOOLEAN)
KORVO_ACCESS_CODE(char, char, CDR_KIND_CHAR)
KORVO_ACCESS_CODE(wchar, uint16_t, CDR_KIND_WCHAR)
KORVO_ACCESS_CODE(string, char *, CDR_KIND_STRING)
KORVO_ACCESS_CODE(wstring, uint16_t *, CDR_KIND_WSTRING)
#undef KORVO_ACCESS_CODE

template <typename K>
int32_t get_typed(const Target &t, typename K::type *out) {
  // Returns 0 with the value, 1 when a value held by pointer is absent, and -1 on refusal; out is
  // written only when the result is 0.
  if (t.member == nullptr) return -1;
  // The kind compared is that of the record get_alias_type yields, whereas set_typed looks at the
  // member's own kind, so the two need not accept the same members.
  const cdr_meta *type = get_alias_type(t.member);
  if (type == nullptr || type->kind != K::code) {
    wrong_type();
    return -1;
  }
  const Value v = value_of(t);
  if (v.at == nullptr) return held_by_pointer(t.member, resolve_type(t.member)) ? 1 : -1;
  if (v.room < sizeof(typename K::type)) return -1;
  *out = load<typename K::type>(v.at);
  return 0;
}

template <typename K>
typename K::type get_value(const Target &t) {
  using T = typename K::type;
  // No kind check here: the leading sizeof(T) bytes are read whatever the member's kind. A
  // refusal, an absent value and a stored zero all give the same result; get_typed tells them
  // apart.
  if (t.member == nullptr) return T{};
  const Value v = value_of(t);
  // Asking for 4 bytes of an inline 2-byte member ends here with zero, rather than reading into
  // its neighbour.
  if (v.at == nullptr || v.room < sizeof(T)) return T{};
  return load<T>(v.at);
}

template <typename K>
int32_t set_typed(const Target &t, typename K::type value) {
  using T = typename K::type;
  if (t.member == nullptr) return -1;
  // Checked before value_for_write, so a call with the wrong kind leaves an absent value absent
  // instead of allocating it.
  if (t.member->kind != K::code) {
    wrong_type();
    return -1;
  }
  const Value v = value_for_write(t, sizeof(T));
  if (v.at == nullptr || v.room < sizeof(T)) return -1;
  // For the string kinds this stores the caller's pointer itself; the text is not copied, and the
  // pointer that was there is overwritten without being freed.
  store<T>(v.at, value);
  return 0;
}

// ---- Untyped values ----------------------------------------------------------

template <typename T>
int32_t get_bits(const Target &t, T *out) {
  // Works for any kind, limited only by the bytes available. Results are as in get_typed: 0, 1 for
  // an absent value held by pointer, or -1.
  if (t.member == nullptr) return -1;
  const Value v = value_of(t);
  if (v.at == nullptr) return held_by_pointer(t.member, resolve_type(t.member)) ? 1 : -1;
  if (v.room < sizeof(T)) return -1;
  *out = load<T>(v.at);
  return 0;
}

template <typename T>
int32_t set_bits(const Target &t, T value) {
  if (t.member == nullptr) return -1;
  // Passing sizeof(T) as the need makes a newly allocated value large enough for the store even
  // when the type's own size is smaller.
  const Value v = value_for_write(t, sizeof(T));
  if (v.at == nullptr || v.room < sizeof(T)) return -1;
  store<T>(v.at, value);
  return 0;
}

// ---- Arrays ----------------------------------------------------------------------

struct Array {
  bool ok = false;
  // Record of the element, which directly follows the array's own record.
  const cdr_meta *element = nullptr;
  char *first = nullptr;  // null when the array is held by pointer and absent
  uint32_t count = 0;
  // Distance between elements: 8 when each element is a pointer slot, otherwise the element
  // record's size.
  uint32_t stride = 0;
  // Bytes available from first on; element_of keeps every element inside it, whatever count says.
  uint32_t room = 0;
};

Array array_of(const Target &t, bool allocate) {
  // An array needs exactly one child record, and a subtree of at least 2 guarantees that the
  // record at member + 1 belongs to it.
  if (t.member == nullptr || t.member->kind != CDR_KIND_ARRAY || t.member->member_count != 1 ||
      t.member->subtree_count < 2) {
    return {};
  }
  const cdr_meta *element = t.member + 1;
  const Value v = allocate ? value_for_write(t, 0) : value_of(t);
  // A null address is a failure only when allocation was asked for. A plain read still succeeds
  // for an absent array, so its count can be reported with a null first.
  if (allocate && v.at == nullptr) return {};
  return {true, element, v.at, get_dimension(t.member), inline_size(element, resolve_type(element)), v.room};
}

// The element at `position` as a target of its own (member = element record).
Target element_of(const Array &a, uint32_t position) {
  if (!a.ok || a.first == nullptr || position >= a.count) return {};
  // Widened to 64 bits, since position 65536 times a stride of 65536 would wrap to 0 in 32 bits
  // and pass for the first element.
  const uint64_t at = uint64_t{position} * a.stride;
  // The whole element must fit: with stride 8 and room 32, position 3 ends at 32 and is accepted,
  // while position 4 is refused even if count allows it.
  if (at + a.stride > a.room) return {};
  return {a.element, a.first + at, static_cast<uint32_t>(a.room - at)};
}

int32_t get_array(const Target &t, uint32_t *count, void **first) {
  // Reading does not allocate, so success can come with a null first and a nonzero count.
  const Array a = array_of(t, false);
  if (!a.ok) return -1;
  *count = a.count;
  *first = a.first;
  return 0;
}

template <typename K>
typename K::type get_element(const Target &t, uint32_t position) {
  // A position out of range or an absent array gives an empty target and so the zero value. The
  // element's kind is not compared with K.
  const Target e = element_of(array_of(t, false), position);
  return e.member != nullptr ? get_value<K>(e) : typename K::type{};
}

template <typename K>
int32_t set_element(const Target &t, uint32_t position, typename K::type value) {
  // The subtree check has to come first, because the next test reads the record after the array's.
  if (t.member == nullptr || t.member->subtree_count < 2) return -1;
  if (t.member[1].kind != K::code) {
    wrong_type();
    return -1;
  }
  // An absent array is allocated before the position is looked at, so it stays in the sample,
  // zeroed, even when the position is then refused.
  const Target e = element_of(array_of(t, true), position);
  return e.member != nullptr ? set_typed<K>(e, value) : -1;
}

// Struct elements are inline: exchanged by address (get) and by copy (set).
void *get_struct_element(const Target &t, uint32_t position) {
  const Target e = element_of(array_of(t, false), position);
  // The address points into the sample, not to a copy, so it is good only as long as that storage
  // is.
  return e.member != nullptr ? value_of(e).at : nullptr;
}

int32_t set_struct_element(const Target &t, uint32_t position, const void *value) {
  if (t.member == nullptr || t.member->subtree_count < 2) return -1;
  if (t.member[1].kind != CDR_KIND_STRUCT) {
    wrong_type();
    return -1;
  }
  const Target e = element_of(array_of(t, true), position);
  const cdr_meta *type = e.member != nullptr ? resolve_type(e.member) : nullptr;
  if (type == nullptr || value == nullptr) return -1;
  // Asks for the full struct size, so the copy below has room for the whole element or is refused.
  const Value v = value_for_write(e, type->size);
  if (v.at == nullptr || v.room < type->size) return -1;
  // memmove allows the source to overlap the element, for instance when it is the element itself.
  // The copy is shallow: pointers inside the struct end up shared with the source.
  std::memmove(v.at, value, type->size);
  return 0;
}

// ---- Sequences -------------------------------------------------------------------

bool is_sequence(const Target &t) {
  // A sequence is reached through a pointer in its slot, so the slot must have room for one.
  return t.member != nullptr && t.member->kind == CDR_KIND_SEQUENCE && t.room >= sizeof(void *);
}

int32_t get_sequence(const Target &t, cdr_sequence **out) {
  // Success can still deliver null, when the slot holds no sequence; get_sequence_value returns
  // null for that case and for a refusal alike.
  if (!is_sequence(t)) return -1;
  *out = static_cast<cdr_sequence *>(read_pointer(t.slot));
  return 0;
}

cdr_sequence *get_sequence_value(const Target &t) {
  return is_sequence(t) ? static_cast<cdr_sequence *>(read_pointer(t.slot)) : nullptr;
}

int32_t set_sequence(const Target &t, cdr_sequence *value) {
  if (!is_sequence(t)) return -1;
  // Replaces the pointer only: the new sequence is not copied and the one that was there is not
  // freed, so the caller has to keep track of it.
  std::memcpy(t.slot, &value, sizeof value);
  return 0;
}

// ---- Unions, bitmasks, enums: zero-extended values of a computed width -------------

// A member read as an unsigned value of a width its record gives; a member of
// another kind is refused (with "CDR type is wrong" when `log`).
struct Scalar {
  uint32_t kind;
  // Has a second effect: get_scalar_value checks the kind only when this is false.
  bool log;
  uint32_t (*width)(const cdr_meta *member);
};

// A union is read and written here through its discriminator, so the width is the discriminator's,
// not the union's. The result 0 means no usable one was found, which scalar_width reports.
uint32_t union_width(const cdr_meta *member) {
  const cdr_meta *type = resolve_type(member);
  const cdr_meta *d = type != nullptr ? type->discriminator : nullptr;
  if (type == nullptr || type->kind != CDR_KIND_UNION || d == nullptr) return 0;
  // A discriminator record without a size of its own takes that of the type it resolves to: size 0
  // with a resolved size of 4 gives 4.
  if (d->size == 0 && resolve_type(d) != nullptr) return resolve_type(d)->size;
  return d->size;
}

// Rounds the bit bound up to a whole integer: 12 bits take 2 bytes, 33 take 8, and a bound of 0
// takes 1. A linked type's bound wins over the member's own.
uint32_t bitmask_width(const cdr_meta *member) {
  const cdr_meta *type = member->linked_type != nullptr ? member->linked_type : member;
  const uint32_t bits = type->bit_bound;
  return bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
}

// Rounds the size up to an integer width: 0 gives 1, 3 gives 4, and anything above 4 gives 8.
uint32_t enum_width(const cdr_meta *member) {
  const cdr_meta *type = member->linked_type != nullptr ? member->linked_type : member;
  const uint32_t size = type->size;
  return size <= 1 ? 1 : size == 2 ? 2 : size <= 4 ? 4 : 8;
}

// With log false, a member that is not a union is refused silently in the checked forms and in the
// value form too.
constexpr Scalar kUnion{CDR_KIND_UNION, false, union_width};
constexpr Scalar kBitmask{CDR_KIND_BITMASK, true, bitmask_width};
constexpr Scalar kEnum{CDR_KIND_ENUM, true, enum_width};

// The width, or 0 after the refusal was reported.
uint32_t scalar_width(const Scalar &s, const Target &t, bool checked) {
  if (t.member == nullptr) return 0;
  // Without this check a value form goes on to compute a width from whatever record it was given.
  if (checked && t.member->kind != s.kind) {
    if (s.log) wrong_type();
    return 0;
  }
  const uint32_t width = s.width(t.member);
  // Restricts the width to those of the unsigned integer types before it reaches read_unsigned or
  // write_unsigned.
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    bad_discriminator();
    return 0;
  }
  return width;
}

int32_t get_scalar(const Scalar &s, const Target &t, uint64_t *out) {
  const uint32_t width = scalar_width(s, t, true);
  if (width == 0) return -1;
  const Value v = value_of(t);
  // As in get_typed, 1 reports an absent value held by pointer, and -1 a refusal.
  if (v.at == nullptr) return held_by_pointer(t.member, resolve_type(t.member)) ? 1 : -1;
  if (v.room < width) return -1;
  *out = read_unsigned(v.at, width);
  return 0;
}

uint64_t get_scalar_value(const Scalar &s, const Target &t) {
  // Unions refuse another kind in every form; bitmask and enum value forms
  // read whatever the member holds.
  const uint32_t width = scalar_width(s, t, !s.log);
  if (width == 0) return 0;
  const Value v = value_of(t);
  // Zero also stands for an absent value or too little room; get_scalar separates these from a
  // stored zero.
  return v.at != nullptr && v.room >= width ? read_unsigned(v.at, width) : 0;
}

int32_t set_scalar(const Scalar &s, const Target &t, uint64_t value) {
  const uint32_t width = scalar_width(s, t, true);
  if (width == 0) return -1;
  // An absent union is allocated at its full type size, not just the discriminator's width, so its
  // other bytes start out zero.
  const Value v = value_for_write(t, width);
  if (v.at == nullptr || v.room < width) return -1;
  write_unsigned(v.at, width, value);
  return 0;
}

}  // namespace

// ---- The exported functions, both forms from one set of macros ------------------

// NAMES: the parameter names of the form's leading parameters.
#define KORVO_INDEX_NAMES meta, sample, index
// These names must match the parameters declared by the CDR_ACCESS macros. The number of arguments
// picks the target overload: three for a record index, two for a field handle.
#define KORVO_FIELD_NAMES field, sample

// With P as cdr_ and k as s32 this yields cdr_get_s32, cdr_get_s32_value, cdr_set_s32,
// cdr_get_array_s32_value and cdr_set_array_s32_value. NAMES arrives as one macro argument and
// expands inside the call, so its commas do not split the argument list; an extra forwarding macro
// would break that.
#define KORVO_DEFINE_KIND(P, GET, SET, NAMES, k, T)                   \
  int32_t P##get_##k(GET, T *value) {                                 \
    return get_typed<kind_##k>(target(NAMES), value);                 \
  }                                                                   \
  T P##get_##k##_value(GET) {                                         \
    return get_value<kind_##k>(target(NAMES));                        \
  }                                                                   \
  int32_t P##set_##k(SET, T value) {                                  \
    return set_typed<kind_##k>(target(NAMES), value);                 \
  }                                                                   \
  T P##get_array_##k##_value(GET, uint32_t position) {                \
    return get_element<kind_##k>(target(NAMES), position);            \
  }                                                                   \
  int32_t P##set_array_##k##_value(SET, uint32_t position, T value) { \
    return set_element<kind_##k>(target(NAMES), position, value);     \
  }

// N serves both as part of the name and as the integer width: 16 gives get_16_bit and set_16_bit
// on uint16_t.
#define KORVO_DEFINE_BITS(P, GET, SET, NAMES, N)      \
  int32_t P##get_##N##_bit(GET, uint##N##_t *value) { \
    return get_bits(target(NAMES), value);            \
  }                                                   \
  int32_t P##set_##N##_bit(SET, uint##N##_t value) {  \
    return set_bits(target(NAMES), value);            \
  }

// For an absent array held by pointer, get_array_value gives null while get_array_size still gives
// the dimension; a refused call gives null and 0.
#define KORVO_DEFINE_AGGREGATES(P, GET, SET, NAMES)                              \
  int32_t P##get_array(GET, uint32_t *count, void **first) {                     \
    return get_array(target(NAMES), count, first);                               \
  }                                                                              \
  void *P##get_array_value(GET) {                                                \
    uint32_t count = 0;                                                          \
    void *first = nullptr;                                                       \
    return get_array(target(NAMES), &count, &first) == 0 ? first : nullptr;      \
  }                                                                              \
  uint32_t P##get_array_size(GET) {                                              \
    uint32_t count = 0;                                                          \
    void *first = nullptr;                                                       \
    return get_array(target(NAMES), &count, &first) == 0 ? count : 0;            \
  }                                                                              \
  void *P##get_array_struct_value(GET, uint32_t position) {                      \
    return get_struct_element(target(NAMES), position);                          \
  }                                                                              \
  int32_t P##set_array_struct_value(SET, uint32_t position, const void *value) { \
    return set_struct_element(target(NAMES), position, value);                   \
  }                                                                              \
  int32_t P##get_sequence(GET, cdr_sequence **value) {                           \
    return get_sequence(target(NAMES), value);                                   \
  }                                                                              \
  cdr_sequence *P##get_sequence_value(GET) {                                     \
    return get_sequence_value(target(NAMES));                                    \
  }                                                                              \
  int32_t P##set_sequence(SET, cdr_sequence *value) {                            \
    return set_sequence(target(NAMES), value);                                   \
  }                                                                              \
  int32_t P##get_union(GET, uint64_t *value) {                                   \
    return get_scalar(kUnion, target(NAMES), value);                             \
  }                                                                              \
  uint64_t P##get_union_value(GET) {                                             \
    return get_scalar_value(kUnion, target(NAMES));                              \
  }                                                                              \
  int32_t P##set_union(SET, uint64_t value) {                                    \
    return set_scalar(kUnion, target(NAMES), value);                             \
  }                                                                              \
  int32_t P##get_bitmask(GET, uint64_t *value) {                                 \
    return get_scalar(kBitmask, target(NAMES), value);                           \
  }                                                                              \
  uint64_t P##get_bitmask_value(GET) {                                           \
    return get_scalar_value(kBitmask, target(NAMES));                            \
  }                                                                              \
  int32_t P##set_bitmask(SET, uint64_t value) {                                  \
    return set_scalar(kBitmask, target(NAMES), value);                           \
  }                                                                              \
  int32_t P##get_enum(GET, uint64_t *value) {                                    \
    return get_scalar(kEnum, target(NAMES), value);                              \
  }                                                                              \
  uint64_t P##get_enum_value(GET) {                                              \
    return get_scalar_value(kEnum, target(NAMES));                               \
  }                                                                              \
  int32_t P##set_enum(SET, uint64_t value) {                                     \
    return set_scalar(kEnum, target(NAMES), value);                              \
  }

// The two forms carry different prefixes because functions with C linkage cannot be overloaded on
// their parameters.
#define KORVO_INDEX_KIND(k, T) \
  KORVO_DEFINE_KIND(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, KORVO_INDEX_NAMES, k, T)
#define KORVO_FIELD_KIND(k, T) \
  KORVO_DEFINE_KIND(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, KORVO_FIELD_NAMES, k, T)
#define KORVO_BOTH_BITS(N)                                                                  \
  KORVO_DEFINE_BITS(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, KORVO_INDEX_NAMES, N) \
  KORVO_DEFINE_BITS(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, KORVO_FIELD_NAMES, N)

extern "C" {

// Runs the kind table once per form, so a new table row produces the accessors of both without
// further edits to these lines.
CDR_ACCESS_KINDS(KORVO_INDEX_KIND)
CDR_ACCESS_KINDS(KORVO_FIELD_KIND)
KORVO_BOTH_BITS(8)
KORVO_BOTH_BITS(16)
KORVO_BOTH_BITS(32)
KORVO_BOTH_BITS(64)
KORVO_DEFINE_AGGREGATES(cdr_, CDR_ACCESS_INDEX_GET, CDR_ACCESS_INDEX_SET, KORVO_INDEX_NAMES)
KORVO_DEFINE_AGGREGATES(cdr_field_, CDR_ACCESS_FIELD_GET, CDR_ACCESS_FIELD_SET, KORVO_FIELD_NAMES)

}  // extern "C"
