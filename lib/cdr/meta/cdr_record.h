// Helpers over single cdr_meta records, shared inside the library (codecs,
// dumps, accessors, type support and XTypes read them); not exported.
#pragma once

#include <korvodds/cdr.h>
#include <korvodds/stringstream.h>

#include <cstdint>
#include <cstring>

// Nesting limit of descriptions: parsing, layout and writing recurse once per
// level, so a hostile or cyclic description must not exhaust the stack.
inline constexpr int kCdrMaxDepth = 256;

// Elements of room a decoded sample's default (empty) sequence is made with;
// a description's sample cost counts it.
inline constexpr uint32_t kCdrDefaultSequenceRoom = 128;

extern "C" {

// Flag tests of one record.
bool is_external(const cdr_meta *meta);
bool is_optional(const cdr_meta *meta);
// External or optional: the member's slot holds a pointer to its value.
bool is_pointer(const cdr_meta *meta);
bool is_must_understand(const cdr_meta *meta);
bool is_non_serialized(const cdr_meta *meta);
bool is_default(const cdr_meta *meta);
// flags & 3: 0 none, 1 discard, 2 use_default, 3 trim.
uint32_t try_construct_type(const cdr_meta *meta);

// First record that is not an alias, following each alias's linked type when
// set, else the record after it (the aliased type). Null for null.
const cdr_meta *get_alias_type(const cdr_meta *meta);
// Whether the member stored at `slot` has no value (see the kinds in cdr.c).
bool is_null(const cdr_meta *meta, const void *slot);
// Product of the array extents up to the first 0 (at most eight); 0 when the
// first is 0; saturates at UINT32_MAX.
uint32_t get_dimension(const cdr_meta *meta);
// qsort comparator over two `const cdr_meta *` by ascending id.
int metaid_compare(const void *a, const void *b);

// Appends one record (and its side record and members) as metastring text.
// `parent` is the record this one belongs to, null for record 0.
// Returns false when meta is null or an append fails.
bool metadata_to_metastring(const cdr_meta *meta, pn_stringstream *out, const cdr_meta *parent);

}  // extern "C"

namespace korvo::cdr {

// Kinds whose slot holds a pointer of their own (text or sequence): an
// optional or external member of these kinds adds no second indirection.
inline bool is_self_pointer(uint32_t kind) {
  return kind == CDR_KIND_STRING || kind == CDR_KIND_WSTRING || kind == CDR_KIND_SEQUENCE;
}

// Element storage of the library's one layout. A sequence holds strings,
// sequences, structures, unions and pointer (optional or external) elements
// in 8-byte slots, every other element inline at its size; an array holds
// only pointer elements and the self-pointer kinds in slots.
inline bool sequence_uses_slots(const cdr_meta *element, const cdr_meta *type) {
  return (element->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL)) != 0 || is_self_pointer(type->kind) ||
         type->kind == CDR_KIND_STRUCT || type->kind == CDR_KIND_UNION;
}
inline bool array_uses_slots(const cdr_meta *element, const cdr_meta *type) {
  return (element->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL)) != 0 || is_self_pointer(type->kind);
}

// The pointer a slot of sample memory holds, and storing one (slots need not
// be aligned).
inline void *read_pointer(const void *slot) {
  void *p = nullptr;
  std::memcpy(&p, slot, sizeof p);
  return p;
}
inline void write_pointer(void *slot, const void *p) {
  std::memcpy(slot, &p, sizeof p);
}

// The widths a single unsigned value (discriminator, enumeration, scalar)
// can have.
inline bool valid_width(uint32_t width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

// An unsigned value of 1, 2 or 4 bytes in sample memory; any other width
// reads (writes) 8 bytes.
inline uint64_t read_unsigned(const void *at, uint32_t width) {
  switch (width) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, at, 1);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, at, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, at, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, at, 8);
      return v;
    }
  }
}
inline void write_unsigned(void *at, uint32_t width, uint64_t v) {
  switch (width) {
    case 1: {
      const auto x = static_cast<uint8_t>(v);
      std::memcpy(at, &x, 1);
      break;
    }
    case 2: {
      const auto x = static_cast<uint16_t>(v);
      std::memcpy(at, &x, 2);
      break;
    }
    case 4: {
      const auto x = static_cast<uint32_t>(v);
      std::memcpy(at, &x, 4);
      break;
    }
    default:
      std::memcpy(at, &v, 8);
      break;
  }
}

// The record whose layout and members stand for `meta`: its linked type, or
// the aliased type of an alias, repeatedly. Null for null or a link cycle.
const cdr_meta *resolve_type(const cdr_meta *meta);

// An optional or external sequence's pointer is its presence: one decoded
// as present but without elements, its slot still null, gets an empty
// sequence of the type's element stride, or it would read as absent (an
// external member never is). Anything else is left as it is. CDR_OK,
// CDR_OUT_OF_MEMORY or CDR_INVALID_METADATA.
int32_t keep_present_sequence(void *slot, const cdr_meta *type);

// Calls fn on each direct member of a record (start at meta + 1, step by each
// member's subtree_count, member_count times) until fn returns false.
// Returns false when fn stopped the walk.
template <typename Meta, typename Fn>
bool for_each_member(Meta *meta, Fn &&fn) {
  Meta *member = meta + 1;
  for (uint32_t i = 0; i < meta->member_count; ++i) {
    if (!fn(member)) return false;
    member += member->subtree_count == 0 ? 1 : member->subtree_count;
  }
  return true;
}

}  // namespace korvo::cdr
