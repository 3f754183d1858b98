// The dynamic data factory and records: creation at defaults, deletion,
// clones, comparison, member queries, loans and clears.

#include <korvodds/arch.h>
#include <korvodds/cdr_sample.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "dynamic_data_internal.h"

using korvo::cdr::read_pointer;
using korvo::cdr::write_pointer;

// Owns the dynamic data records made by create and clone: a record enters `live` once its sample
// is ready, leaves it on deletion, and whatever is still listed goes when the factory is deleted.
// A record pairs a type with a sample laid out as the type's CDR metadata says; the functions
// below resolve aliases, find a member slot or an element inside the sample, and use reset to
// bring storage back to its starting value. Loaned views have the same shape but point into
// another record's sample and are not listed by make_view. `mutex` guards the set alone, so the
// contents of a record are not locked.
struct dds_DynamicDataFactory {
  std::mutex mutex;
  std::unordered_set<dds_DynamicData *> live;  // owned data not yet deleted
};

namespace korvo::dyndata {

// Follows typedefs to the first type that is not an alias. The step limit ends a cyclic chain: an
// alias still unresolved after kMaxDepth steps gives null, as does an alias without a base type,
// so callers test the result.
const dds_DynamicType *resolve(const dds_DynamicType *type) {
  for (int i = 0; type != nullptr && type->descriptor != nullptr && type->descriptor->kind == k::TK_ALIAS; ++i) {
    if (i == kMaxDepth) return nullptr;
    type = type->descriptor->base_type;
  }
  return type;
}

// The kind behind any typedefs; TK_NONE stands for a null or unresolvable type, so callers can
// compare kinds without a null test first.
uint8_t kind_of(const dds_DynamicType *type) {
  type = resolve(type);
  return type != nullptr && type->descriptor != nullptr ? type->descriptor->kind : k::TK_NONE;
}

// The metadata that sizes, clones and frees samples of this type, found after both the typedefs
// and the metadata's own references are resolved. Null when the type carries none, which callers
// must treat as "cannot touch the storage".
const cdr_meta *meta_of(const dds_DynamicType *type) {
  type = resolve(type);
  return type != nullptr && type->metadata != nullptr ? korvo::cdr::resolve_type(type->metadata) : nullptr;
}

// Width in bytes of a plain value. Zero means the kind is not a primitive: strings, enumerations,
// bitmasks and aggregates all land there, and callers use that as their test.
uint32_t primitive_width(uint8_t kind) {
  switch (kind) {
    case k::TK_BOOLEAN:
    case k::TK_BYTE:
    case k::TK_INT8:
    case k::TK_UINT8:
    case k::TK_CHAR8:
      return 1;
    case k::TK_INT16:
    case k::TK_UINT16:
    case k::TK_CHAR16:
      return 2;
    case k::TK_INT32:
    case k::TK_UINT32:
    case k::TK_FLOAT32:
      return 4;
    case k::TK_INT64:
    case k::TK_UINT64:
    case k::TK_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// Storage width of an enumeration or bitmask, taken from the metadata size and rounded up to a
// width an integer can have: a size of 3 gives 4, and 5 to 8 give 8. Zero means no metadata or a
// size above 8, and then the value must not be read or written.
uint32_t enum_width(const dds_DynamicType *type) {
  const cdr_meta *meta = meta_of(type);
  if (meta == nullptr) return 0;
  if (meta->size <= 1) return 1;
  if (meta->size == 2) return 2;
  if (meta->size <= 4) return 4;
  if (meta->size <= 8) return 8;
  return 0;
}

// The first bound of a string, enumeration or bitmask, with 0 when none is recorded. Its meaning
// depends on the kind: reset takes 0 as "unbounded" for strings but refuses it as a bit bound.
uint32_t first_bound(const dds_DynamicType *type) {
  type = resolve(type);
  if (type == nullptr || type->descriptor == nullptr || type->descriptor->bound == nullptr) return 0;
  return cdr_sequence_length(type->descriptor->bound) > 0 ? cdr_sequence_get_u32(type->descriptor->bound, 0) : 0;
}

// Tests the type only: a valid record may still have a null sample or a type without metadata,
// which callers check apart. `data` itself must not be null.
bool valid(const dds_DynamicData *data) {
  return data->type != nullptr && data->type->descriptor != nullptr && resolve(data->type) != nullptr;
}

// Members without a descriptor count as not found, so a caller may dereference `descriptor` on any
// non-null result.
const dds_DynamicTypeMember *member_by_id(const dds_DynamicType *type, uint32_t id) {
  type = resolve(type);
  if (type == nullptr || type->members == nullptr) return nullptr;
  const auto it = type->members->by_id.find(id);
  return it != type->members->by_id.end() && it->second->descriptor != nullptr ? it->second : nullptr;
}

// Address of the place a member takes inside its aggregate, which for a member held by pointer is
// the pointer's place and not the value's; member_value makes that last step.
uint8_t *member_slot(const dds_DynamicType *aggregate, const dds_DynamicTypeMember *member, uint8_t *base) {
  aggregate = resolve(aggregate);
  // The discriminator is entry 0 of a union's slots and sits at the very start of the union, so it
  // needs no metadata record.
  if (kind_of(aggregate) == k::TK_UNION && !aggregate->members->slots.empty() && aggregate->members->slots[0] == member)
    return base;
  if (member->owner_record == nullptr || member->member_record == nullptr) return nullptr;
  // A member's position is its record's offset less that of the record owning it: with the owner
  // at 16 and the member at 24, the slot is base + 8.
  return base + member->member_record->offset - member->owner_record->offset;
}

// True when the slot holds a pointer to separately allocated storage. External and optional
// members do, except for kinds that are already a pointer themselves: their slot is used directly,
// since a second level of indirection does not exist there.
bool member_held_by_pointer(const dds_DynamicTypeMember *member) {
  const cdr_meta *record = member->member_record;
  if (record == nullptr || (record->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL)) == 0) return false;
  const cdr_meta *type = korvo::cdr::resolve_type(record);
  return type != nullptr && !korvo::cdr::is_self_pointer(type->kind);
}

// Address of the member's value, going through the pointer when there is one. For an absent value,
// `create` decides between returning null and allocating zeroed storage that the sample then owns;
// new storage holds no defaults, so creators run reset on it. Null with `create` set means
// failure.
uint8_t *member_value(const dds_DynamicType *aggregate, const dds_DynamicTypeMember *member, uint8_t *base,
                      bool create) {
  uint8_t *slot = member_slot(aggregate, member, base);
  if (slot == nullptr || !member_held_by_pointer(member)) return slot;
  auto *value = static_cast<uint8_t *>(read_pointer(slot));
  if (value != nullptr || !create) return value;
  const cdr_meta *meta = meta_of(member->descriptor->type);
  // At least one byte is requested because calloc of size zero may return null, which would look
  // like a lack of memory.
  value = static_cast<uint8_t *>(std::calloc(1, meta != nullptr && meta->size > 0 ? meta->size : 1));
  if (value == nullptr) {
    DD_OUT_OF_MEMORY();
    return nullptr;
  }
  write_pointer(slot, value);
  return value;
}

// Works out how elements of a sequence or array are stored, so that the other functions can walk
// them without knowing the type. The collection's metadata must have exactly one member record,
// the entry right after it, which describes the element.
bool elements_of(const dds_DynamicType *collection, Elements *out) {
  collection = resolve(collection);
  const cdr_meta *meta = meta_of(collection);
  if (meta == nullptr || (meta->kind != CDR_KIND_SEQUENCE && meta->kind != CDR_KIND_ARRAY) || meta->member_count != 1)
    return false;
  const cdr_meta *record = meta + 1;
  const cdr_meta *type = korvo::cdr::resolve_type(record);
  if (type == nullptr) return false;
  const bool sequence = meta->kind == CDR_KIND_SEQUENCE;
  out->type = collection->descriptor->element_type;
  out->record = record;
  // `slots` means that each place holds a pointer. `allocated` narrows this to pointers to a
  // separate element value; for a self-pointer kind the place is the value, although it still owns
  // heap memory.
  out->slots = sequence ? korvo::cdr::sequence_uses_slots(record, type) : korvo::cdr::array_uses_slots(record, type);
  out->allocated = out->slots && !korvo::cdr::is_self_pointer(type->kind);
  out->stride = out->slots ? sizeof(void *) : record->size;
  return out->type != nullptr && out->stride > 0;
}

// First element and element count of a collection value at `at`. An array lies in place, so its
// count comes from the metadata; a sequence is reached through a pointer, and one not created yet
// gives null and a count of 0.
uint8_t *element_storage(const dds_DynamicType *collection, uint8_t *at, uint32_t *count) {
  const cdr_meta *meta = meta_of(collection);
  *count = 0;
  if (meta == nullptr) return nullptr;
  if (meta->kind == CDR_KIND_ARRAY) {
    *count = get_dimension(meta);
    return at;
  }
  auto *seq = static_cast<cdr_sequence *>(read_pointer(at));
  if (seq == nullptr) return nullptr;
  *count = seq->length;
  return static_cast<uint8_t *>(seq->data);
}

// Address of element `i`, which must be below the count. The result is null for an allocated
// element whose slot is empty, as reset leaves the slots of an array.
uint8_t *element_value(const Elements &e, uint8_t *storage, uint32_t i) {
  uint8_t *place = storage + static_cast<size_t>(i) * e.stride;
  return e.allocated ? static_cast<uint8_t *>(read_pointer(place)) : place;
}

// Frees what one element owns and leaves its place reusable. The slot of an allocated element is
// set to null so that a later release of the same place does not free it twice.
void release_element(const Elements &e, uint8_t *place) {
  const cdr_meta *meta = meta_of(e.type);
  if (meta == nullptr) return;
  if (e.allocated) {
    if (void *value = read_pointer(place); value != nullptr) cdr_free(meta, value);
    write_pointer(place, nullptr);
    return;
  }
  cdr_clear(meta, place);
}

// The sequence header is stored in the sample as soon as it is made, so the sample owns it from
// then on. Its element size is the stride, which is the size of a pointer when elements live in
// slots.
cdr_sequence *sequence_at(const Elements &e, uint8_t *slot, bool create) {
  auto *seq = static_cast<cdr_sequence *>(read_pointer(slot));
  if (seq != nullptr || !create) return seq;
  seq = cdr_sequence_create(8, e.stride);
  if (seq == nullptr) {
    DD_OUT_OF_MEMORY();
    return nullptr;
  }
  write_pointer(slot, seq);
  return seq;
}

// Appends the element_size bytes at `bytes`. For elements in slots those bytes are the pointer
// itself, so ownership of what it points to moves into the sequence on success and stays with the
// caller on failure. The memcpy into a local lets `bytes` have any alignment.
bool sequence_append(cdr_sequence *seq, const void *bytes) {
  switch (seq->element_size) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, bytes, 1);
      return cdr_sequence_add_u8(seq, v) == 1;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, bytes, 2);
      return cdr_sequence_add_u16(seq, v) == 1;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, bytes, 4);
      return cdr_sequence_add_u32(seq, v) == 1;
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, bytes, 8);
      return cdr_sequence_add_u64(seq, v) == 1;
    }
    default: {
      // Inline aggregates of other sizes: grow by one, then copy in.
      if (seq->length == seq->capacity) {
        // Capacity doubles from 1, so five appends to an empty sequence grow it through 1, 2, 4
        // and 8. The data may move, which invalidates views of inline elements.
        const uint32_t capacity = seq->capacity == 0 ? 1 : seq->capacity * 2;
        void *data = std::realloc(seq->data, static_cast<size_t>(capacity) * seq->element_size);
        // The old block is still intact and still recorded after a failed realloc, so the sequence
        // stays usable.
        if (data == nullptr) return false;
        seq->data = data;
        seq->capacity = capacity;
      }
      std::memcpy(static_cast<uint8_t *>(seq->data) + static_cast<size_t>(seq->length) * seq->element_size, bytes,
                  seq->element_size);
      ++seq->length;
      return true;
    }
  }
}

void release_value(const dds_DynamicType *type, uint8_t *at) {
  if (const cdr_meta *meta = meta_of(type); meta != nullptr && at != nullptr) cdr_clear(meta, at);
}

namespace {

// UTF-8 text to a heap string of 16-bit units (pairs above U+FFFF), at most
// `bound` units; malformed bytes are taken one unit each.
uint16_t *utf8_to_utf16(const char *text, uint32_t bound) {
  const size_t n = std::strlen(text);
  // One unit per input byte plus a terminator is enough: one to three bytes make one unit, and
  // four bytes make at most two.
  auto *out = static_cast<uint16_t *>(std::calloc(n + 1, sizeof(uint16_t)));
  if (out == nullptr) return nullptr;
  size_t units = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const auto *end = p + n;
  while (p < end && units < bound) {
    uint32_t cp = *p;
    size_t len = 1;
    // The remaining-length tests keep a sequence cut off at the end of the text from being read
    // past it; its lead byte then falls through and is copied as a unit of its own.
    if (cp >= 0xF0 && cp < 0xF8 && end - p >= 4) {
      cp = ((cp & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      len = 4;
    } else if (cp >= 0xE0 && cp < 0xF0 && end - p >= 3) {
      cp = ((cp & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      len = 3;
    } else if (cp >= 0xC0 && cp < 0xE0 && end - p >= 2) {
      cp = ((cp & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      len = 2;
    }
    p += len;
    if (cp > 0xFFFF) {
      // A surrogate pair is kept whole or dropped: with one unit left under the bound the text
      // ends here, since half a pair is not a character.
      if (units + 2 > bound) break;
      // For U+1F600 the remainder is 0xF600, which gives the pair 0xD83D (0xD800 + 0x3D) and
      // 0xDE00 (0xDC00 + 0x200).
      cp -= 0x10000;
      out[units++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      out[units++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[units++] = static_cast<uint16_t>(cp);
    }
  }
  out[units] = 0;
  return out;
}

// Only `a` is lowered, so `b` must be given in lower case. The final comparison is true only when
// both strings end together, which rejects prefixes.
bool case_equal(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    if (x != *b) return false;
  }
  return *a == *b;
}

// Writes a primitive from its default text, or zero without one. Returns 1 for a kind without a
// primitive width, leaving the storage alone.
int32_t reset_primitive(uint8_t kind, uint8_t *at, const char *text) {
  const uint32_t width = primitive_width(kind);
  if (width == 0) {
    if (text != nullptr) {
      DD_LOG(GLOG_LEVEL_FATAL, "Failed to clear dynamic data: Invalid type");
    } else {
      DD_LOG(GLOG_LEVEL_FATAL, "Invalid primitive type size");
    }
    return 1;
  }
  if (text == nullptr) {
    std::memset(at, 0, width);
    return 0;
  }
  switch (kind) {
    case k::TK_BOOLEAN: {
      uint8_t v = 0;
      if (case_equal(text, "true")) {
        v = 1;
      } else if (!case_equal(text, "false")) {
        // Text other than true or false, in any letter case, is read as a number, and any non-zero
        // value is stored as 1, so "2" becomes 1.
        v = arch_strtoull(text, nullptr, 0) != 0 ? 1 : 0;
      }
      *at = v;
      return 0;
    }
    case k::TK_CHAR8:
      *at = static_cast<uint8_t>(text[0]);
      return 0;
    case k::TK_CHAR16: {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(text[0])));
      std::memcpy(at, &v, 2);
      return 0;
    }
    case k::TK_FLOAT32: {
      const auto v = static_cast<float>(std::strtod(text, nullptr));
      std::memcpy(at, &v, 4);
      return 0;
    }
    case k::TK_FLOAT64: {
      const double v = std::strtod(text, nullptr);
      std::memcpy(at, &v, 8);
      return 0;
    }
    default:
      korvo::cdr::write_unsigned(at, width, arch_strtoull(text, nullptr, 0));
      return 0;
  }
}

bool has_label(const dds_MemberDescriptor *d, int64_t value) {
  if (d->label == nullptr) return false;
  for (uint32_t i = 0; i < cdr_sequence_length(d->label); ++i)
    if (cdr_sequence_get_s32(d->label, i) == value) return true;
  return false;
}

}  // namespace

// Brings the value at `at` back to its starting state, releasing what it held. `text` is a default
// for strings, enumerations, bitmasks and primitives; aggregates and collections ignore it, and
// structures take each member's own default text instead. `at` must hold a valid or zeroed value,
// because old pointers in it are freed. Returns 0 on success; on failure, parts already reset stay
// reset.
int32_t reset(const dds_DynamicType *declared, uint8_t *at, const char *text, int depth) {
  const dds_DynamicType *type = resolve(declared);
  // The depth limit stops a type that contains itself through non-optional members, which would
  // otherwise allocate and recurse without end.
  if (type == nullptr || type->descriptor == nullptr || depth > kMaxDepth) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return 1;
  }
  const uint8_t kind = type->descriptor->kind;
  switch (kind) {
    case k::TK_STRING8: {
      std::free(read_pointer(at));
      // Cleared before the copy is made, so that a failed allocation leaves a null string and not
      // a dangling pointer.
      write_pointer(at, nullptr);
      if (text == nullptr) return 0;
      const uint32_t bound = first_bound(type);
      // A bound of 0 or 0xFFFFFFFF means unbounded; otherwise longer text is cut to the bound in
      // bytes, so "hello" under a bound of 3 is stored as "hel".
      const size_t n = strnlen(text, bound == 0 || bound == 0xFFFFFFFFu ? 0xFFFFFFFEu : bound);
      auto *copy = static_cast<char *>(std::malloc(n + 1));
      if (copy == nullptr) {
        DD_OUT_OF_MEMORY();
        return 1;
      }
      std::memcpy(copy, text, n);
      copy[n] = '\0';
      write_pointer(at, copy);
      return 0;
    }
    case k::TK_STRING16: {
      std::free(read_pointer(at));
      write_pointer(at, nullptr);
      if (text == nullptr) return 0;
      const uint32_t bound = first_bound(type);
      uint16_t *copy = utf8_to_utf16(text, bound == 0 || bound == 0xFFFFFFFFu ? 0xFFFFFFFEu : bound);
      if (copy == nullptr) {
        DD_OUT_OF_MEMORY();
        return 1;
      }
      write_pointer(at, copy);
      return 0;
    }
    case k::TK_ENUM:
    case k::TK_BITMASK: {
      // A zero bit bound is logged but not treated as a failure: the value stays as it was, and a
      // structure holding it goes on with its other members.
      if (first_bound(type) == 0) {
        DD_LOG(GLOG_LEVEL_ERROR, "Bit bound value cannot be zero");
        return 0;
      }
      const uint32_t width = enum_width(type);
      if (width == 0) return 0;
      korvo::cdr::write_unsigned(at, width,
                                 text != nullptr ? static_cast<uint64_t>(arch_strtoll(text, nullptr, 0)) : 0);
      return 0;
    }
    case k::TK_STRUCTURE: {
      if (type->members == nullptr) return 0;
      for (const dds_DynamicTypeMember *m : type->members->slots) {
        if (m == nullptr || m->descriptor == nullptr) continue;
        uint8_t *slot = member_slot(type, m, at);
        if (slot == nullptr) return 1;
        // An optional member becomes absent, and its default text is not applied. Storage held by
        // pointer is freed and the slot set to null; a self-pointer kind is cleared in its slot.
        if (m->descriptor->is_optional) {
          if (member_held_by_pointer(m)) {
            if (void *value = read_pointer(slot); value != nullptr) cdr_free(meta_of(m->descriptor->type), value);
            write_pointer(slot, nullptr);
          } else {
            release_value(m->descriptor->type, slot);
          }
          continue;
        }
        // Storage is created for a missing external member, so that after a reset every
        // non-optional member has a value to read.
        uint8_t *value = member_value(type, m, at, true);
        if (value == nullptr) return 1;
        if (const int32_t r = reset(m->descriptor->type, value, m->descriptor->default_value, depth + 1); r != 0)
          return r;
      }
      return 0;
    }
    case k::TK_UNION: {
      // Whatever branch was selected goes; discriminator 0 selects the
      // branch labelled 0 (or the default one), reset without text.
      release_value(type, at);
      if (type->members == nullptr) return 0;
      const dds_DynamicTypeMember *chosen = nullptr;
      // An explicit label 0 wins over the default branch wherever the two stand, hence two passes:
      // the default is looked for only when no branch is labelled 0. Both start at 1 to skip the
      // discriminator.
      for (size_t i = 1; i < type->members->slots.size() && chosen == nullptr; ++i) {
        const dds_DynamicTypeMember *m = type->members->slots[i];
        if (m != nullptr && m->descriptor != nullptr && has_label(m->descriptor, 0)) chosen = m;
      }
      for (size_t i = 1; i < type->members->slots.size() && chosen == nullptr; ++i) {
        const dds_DynamicTypeMember *m = type->members->slots[i];
        if (m != nullptr && m->descriptor != nullptr && m->descriptor->is_default_label) chosen = m;
      }
      // With no branch for 0 the discriminator alone is the value, and an optional branch is left
      // absent; both are complete results.
      if (chosen == nullptr || chosen->descriptor->is_optional) return 0;
      uint8_t *value = member_value(type, chosen, at, true);
      return value != nullptr ? reset(chosen->descriptor->type, value, nullptr, depth + 1) : 1;
    }
    case k::TK_SEQUENCE: {
      Elements e;
      if (!elements_of(type, &e)) return 1;
      cdr_sequence *seq = sequence_at(e, at, true);
      if (seq == nullptr) return 1;
      // Elements can own heap memory, so they are released while `length` still says how many
      // there are. Inline primitives own nothing and skip the walk.
      if (e.slots) {
        for (uint32_t i = 0; i < seq->length; ++i)
          release_element(e, static_cast<uint8_t *>(seq->data) + static_cast<size_t>(i) * e.stride);
      } else if (!cdr_type_is_primitive(korvo::cdr::resolve_type(e.record)->kind)) {
        for (uint32_t i = 0; i < seq->length; ++i)
          release_value(e.type, static_cast<uint8_t *>(seq->data) + static_cast<size_t>(i) * e.stride);
      }
      cdr_sequence_clear(seq);
      return 0;
    }
    case k::TK_ARRAY: {
      Elements e;
      if (!elements_of(type, &e)) return 1;
      uint32_t count = 0;
      uint8_t *storage = element_storage(type, at, &count);
      if (!e.slots && cdr_type_is_primitive(korvo::cdr::resolve_type(e.record)->kind)) {
        std::memset(storage, 0, static_cast<size_t>(count) * e.stride);
        return 0;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t *place = storage + static_cast<size_t>(i) * e.stride;
        // Elements in slots end up null and are not created anew, while inline aggregates are
        // reset one by one, so the members of a structure element receive their own defaults.
        if (e.slots) {
          release_element(e, place);
        } else if (const int32_t r = reset(e.type, place, nullptr, depth + 1); r != 0) {
          return r;
        }
      }
      return 0;
    }
    default:
      return reset_primitive(kind, at, text);
  }
}

// Makes a record that borrows `at` from another sample. The caller gives it back through
// return_loaned_value, which frees the record alone; delete_data would also free the borrowed
// storage. The view holds only while the parent sample keeps that storage in place.
dds_DynamicData *make_view(const dds_DynamicType *type, void *at) {
  auto *view = static_cast<dds_DynamicData *>(std::malloc(sizeof(dds_DynamicData)));
  if (view == nullptr) {
    DD_OUT_OF_MEMORY();
    return nullptr;
  }
  view->type = const_cast<dds_DynamicType *>(type);
  view->sample = at;
  return view;
}

}  // namespace korvo::dyndata

using namespace korvo::dyndata;

namespace {

// The process-wide factory; creation is serialised, deletion swaps it out.
std::atomic<dds_DynamicDataFactory *> dd_factory{nullptr};
std::mutex dd_factory_lock;

// Frees an owned record and its sample. The type must still exist here, because its metadata tells
// which nested storage to free.
void delete_record(dds_DynamicData *data) {
  if (data->type != nullptr && data->sample != nullptr) {
    if (const cdr_meta *meta = meta_of(data->type); meta != nullptr) {
      cdr_free(meta, data->sample);
    } else {
      std::free(data->sample);
    }
  }
  std::free(data);
}

// Enters an owned record in the list; true when it did.
bool adopt(dds_DynamicDataFactory *factory, dds_DynamicData *data) {
  std::lock_guard<std::mutex> lock(factory->mutex);
  // The insert can run out of memory; the exception is turned into a result here because the
  // callers include extern "C" functions. Entering a record already listed also returns true.
  try {
    factory->live.insert(data);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// The selected branch of a union value (null when none).
const dds_DynamicTypeMember *selected_branch(const dds_DynamicType *type, const uint8_t *at) {
  const dds_DynamicTypeMember *fallback = nullptr;
  if (type->members == nullptr || type->members->slots.empty()) return nullptr;
  const dds_DynamicTypeMember *disc = type->members->slots[0];
  if (disc == nullptr || disc->descriptor == nullptr) return nullptr;
  const dds_DynamicType *dt = disc->descriptor->type;
  const uint8_t dk = kind_of(dt);
  uint32_t width = dk == k::TK_ENUM || dk == k::TK_BITMASK ? enum_width(dt) : primitive_width(dk);
  if (width == 0) return nullptr;
  // Label and discriminator are compared in the discriminator's width. For a 16-bit discriminator
  // of -1 the value read is 0xFFFF, and the label -1, sign-extended to 64 bits, masks to 0xFFFF as
  // well. Width 8 is handled apart since shifting a 64-bit value by 64 is undefined.
  const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1;
  const uint64_t value = korvo::cdr::read_unsigned(at, width) & mask;
  for (size_t i = 1; i < type->members->slots.size(); ++i) {
    const dds_DynamicTypeMember *m = type->members->slots[i];
    if (m == nullptr || m->descriptor == nullptr) continue;
    // The default branch is only remembered, because a later branch may carry the exact label.
    // `type` must already be resolved, as its members are read directly.
    if (m->descriptor->is_default_label) fallback = m;
    const dds_LongSeq *labels = m->descriptor->label;
    for (uint32_t j = 0; labels != nullptr && j < cdr_sequence_length(labels); ++j) {
      const auto label = static_cast<uint64_t>(static_cast<int64_t>(cdr_sequence_get_s32(labels, j)));
      if ((label & mask) == value) return m;
    }
  }
  return fallback;
}

// Clears one member of a structure or union: an optional one becomes
// absent, any other is reset without its default text.
dds_ReturnCode_t clear_member(const dds_DynamicType *type, const dds_DynamicTypeMember *m, uint8_t *base) {
  uint8_t *slot = member_slot(type, m, base);
  if (slot == nullptr) return dds_RETCODE_BAD_PARAMETER;
  if (kind_of(type) == k::TK_UNION && type->members->slots[0] == m) {
    // The discriminator decides which storage is live: the union goes back
    // to its zero value as a whole.
    return reset(type, base, nullptr, 0) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  }
  if (m->descriptor->is_optional) {
    if (member_held_by_pointer(m)) {
      if (void *value = read_pointer(slot); value != nullptr) cdr_free(meta_of(m->descriptor->type), value);
      write_pointer(slot, nullptr);
    } else {
      release_value(m->descriptor->type, slot);
    }
    return dds_RETCODE_OK;
  }
  // Passing no text means a member with default text "5" becomes 0 here, while a reset of the
  // whole structure gives it 5. Members inside a nested structure still get their own defaults.
  uint8_t *value = member_value(type, m, base, true);
  if (value == nullptr) return dds_RETCODE_ERROR;
  return reset(m->descriptor->type, value, nullptr, 0) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

}  // namespace

namespace korvo::dyndata {

// Shared precondition check: a usable type and a non-null sample. `value` is examined only for
// getters; callers without an output pass null and false.
dds_ReturnCode_t check_data(const dds_DynamicData *self, const void *value, bool getter) {
  if (self == nullptr) {
    DD_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (getter && value == nullptr) {
    DD_NULL("value");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (!valid(self) || self->sample == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return dds_RETCODE_BAD_PARAMETER;
  }
  return dds_RETCODE_OK;
}

}  // namespace korvo::dyndata

// Unlike get_instance, this does not create the factory; null means there is none at the moment.
dds_DynamicDataFactory *DynamicDataFactory_get_current() {
  return dd_factory.load(std::memory_order_acquire);
}

bool DynamicDataFactory_add_data(dds_DynamicDataFactory *factory, dds_DynamicData *data) {
  return factory != nullptr && data != nullptr && adopt(factory, data);
}

// Takes a record off the list without freeing it. False means it was not listed, as for a loaned
// view.
bool DynamicDataFactory_remove_data(dds_DynamicDataFactory *factory, dds_DynamicData *data) {
  if (factory == nullptr || data == nullptr) return false;
  std::lock_guard<std::mutex> lock(factory->mutex);
  return factory->live.erase(data) > 0;
}

size_t DynamicDataFactory_data_count(dds_DynamicDataFactory *factory) {
  if (factory == nullptr) return 0;
  std::lock_guard<std::mutex> lock(factory->mutex);
  return factory->live.size();
}

extern "C" {

dds_DynamicDataFactory *dds_DynamicDataFactory_get_instance(void) {
  // Fast path without the lock: the acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees a fully built factory.
  if (dds_DynamicDataFactory *f = dd_factory.load(std::memory_order_acquire); f != nullptr) return f;
  std::lock_guard<std::mutex> lock(dd_factory_lock);
  // Looked up again under the lock, since another thread may have built the factory while this one
  // waited.
  dds_DynamicDataFactory *f = dd_factory.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  // Nothing is published when the logger or the allocation fails, so a later call tries again.
  if (!logger_init()) return nullptr;
  f = new (std::nothrow) dds_DynamicDataFactory();
  if (f == nullptr) {
    DD_OUT_OF_MEMORY();
    return nullptr;
  }
  dd_factory.store(f, std::memory_order_release);
  return f;
}

dds_ReturnCode_t dds_DynamicDataFactory_delete_instance(void) {
  // The exchange gives the pointer to a single caller, so two deletions cannot free the same
  // factory; a later get_instance builds a new one. Records still listed are freed below, so
  // pointers to them end here, and no other thread may still be using the factory.
  dds_DynamicDataFactory *f = dd_factory.exchange(nullptr, std::memory_order_acq_rel);
  if (f == nullptr) return dds_RETCODE_OK;
  for (dds_DynamicData *data : f->live) delete_record(data);
  delete f;
  return dds_RETCODE_OK;
}

// Makes an owned record at its defaults. `type` is kept as a pointer, not copied, so it must
// outlive the data: deletion needs its metadata.
dds_DynamicData *dds_DynamicDataFactory_create_data(dds_DynamicDataFactory *self, dds_DynamicType *type) {
  if (self == nullptr) {
    DD_NULL("self");
    return nullptr;
  }
  if (type == nullptr) {
    DD_NULL("type");
    return nullptr;
  }
  const cdr_meta *meta = meta_of(type);
  if (type->descriptor == nullptr || meta == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Failed to create dynamic data: Invalid type");
    return nullptr;
  }
  auto *data = static_cast<dds_DynamicData *>(std::calloc(1, sizeof(dds_DynamicData)));
  void *sample = data != nullptr ? cdr_alloc(meta) : nullptr;
  // One test covers both allocations, because the sample is not attempted when the record failed;
  // freeing a null record does nothing.
  if (sample == nullptr) {
    DD_OUT_OF_MEMORY();
    std::free(data);
    return nullptr;
  }
  data->type = type;
  data->sample = sample;
  if (reset(type, static_cast<uint8_t *>(sample), nullptr, 0) != 0) {
    DD_LOG(GLOG_LEVEL_ERROR, "Failed to create dynamic data: Failed to initialize data");
    delete_record(data);
    return nullptr;
  }
  // Listed last, once the record is complete, so that the failure paths can delete it without
  // taking it off the list.
  if (!adopt(self, data)) {
    DD_OUT_OF_MEMORY();
    delete_record(data);
    return nullptr;
  }
  return data;
}

dds_ReturnCode_t dds_DynamicDataFactory_delete_data(dds_DynamicDataFactory *self, dds_DynamicData *data) {
  if (self == nullptr) {
    DD_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (data == nullptr) {
    DD_NULL("data");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // The result is ignored on purpose of the flow: the record is freed whether or not it was
  // listed, so it must be an owned one and not a loaned view.
  DynamicDataFactory_remove_data(self, data);
  delete_record(data);
  return dds_RETCODE_OK;
}

// Gives an independent, listed record with its own sample and the same type pointer. Cloning a
// loaned view therefore yields data that is deleted with delete_data and no longer depends on the
// parent.
dds_DynamicData *dds_DynamicData_clone(const dds_DynamicData *self) {
  dds_DynamicDataFactory *factory = dds_DynamicDataFactory_get_instance();
  if (factory == nullptr) return nullptr;
  if (self == nullptr) {
    DD_NULL("self");
    return nullptr;
  }
  const cdr_meta *meta = valid(self) ? meta_of(self->type) : nullptr;
  auto *copy = static_cast<dds_DynamicData *>(std::calloc(1, sizeof(dds_DynamicData)));
  if (copy == nullptr) {
    DD_OUT_OF_MEMORY();
    return nullptr;
  }
  copy->type = self->type;
  copy->sample = meta != nullptr ? cdr_clone(meta, self->sample) : nullptr;
  if (copy->sample == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Failed to clone dynamic data");
    std::free(copy);
    return nullptr;
  }
  if (!adopt(factory, copy)) {
    DD_OUT_OF_MEMORY();
    delete_record(copy);
    return nullptr;
  }
  return copy;
}

bool dds_DynamicData_equals(const dds_DynamicData *self, const dds_DynamicData *other) {
  if (self == nullptr) {
    DD_NULL("self");
    return false;
  }
  if (other == nullptr) {
    DD_NULL("other");
    return false;
  }
  if (!valid(self) || !valid(other)) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return false;
  }
  // The same type pointer skips the structural comparison. Types must match before the samples are
  // compared, because both are read with the metadata of `self`.
  if (self->type != other->type && !dds_DynamicType_equals(self->type, other->type)) return false;
  return cdr_equals(meta_of(self->type), self->sample, other->sample);
}

void *dds_DynamicData_get_data(const dds_DynamicData *self) {
  if (self == nullptr) {
    DD_NULL("self");
    return nullptr;
  }
  // The sample stays owned by the record: the pointer ends with the record and must not be freed
  // by the caller.
  return self->sample;
}

// ---- Queries --------------------------------------------------------------------

dds_ReturnCode_t dds_DynamicData_get_descriptor(const dds_DynamicData *self, dds_MemberDescriptor *descriptor,
                                                uint32_t id) {
  if (self == nullptr) {
    DD_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (descriptor == nullptr) {
    DD_NULL("value");
    return dds_RETCODE_BAD_PARAMETER;
  }
  const dds_DynamicType *type = resolve(self->type);
  // The order matters: `type` can be null after resolve, and valid rules that out before its
  // members are read.
  if (!valid(self) || type->members == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Failed to get descriptor: dynamic data has invalid type");
    return dds_RETCODE_BAD_PARAMETER;
  }
  const dds_DynamicTypeMember *m = member_by_id(type, id);
  if (m == nullptr) {
    DD_LOG(GLOG_LEVEL_WARN, "Failed to get descriptor: dynamic data '%s' has no member with the given id '%u'",
           type->descriptor->name, id);
    return dds_RETCODE_BAD_PARAMETER;
  }
  return dds_MemberDescriptor_copy_from(descriptor, m->descriptor);
}

uint32_t dds_DynamicData_get_member_id_by_name(const dds_DynamicData *self, const char *name) {
  if (self == nullptr || name == nullptr) {
    DD_NULL("self");
    return dds_MEMBER_ID_INVALID;
  }
  const dds_DynamicType *type = resolve(self->type);
  if (!valid(self) || type->members == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return dds_MEMBER_ID_INVALID;
  }
  const auto it = type->members->by_name.find(name);
  return it != type->members->by_name.end() && it->second->descriptor != nullptr ? it->second->descriptor->id
                                                                                 : dds_MEMBER_ID_INVALID;
}

// The index follows the order of the type's slots, not the ids. For a union, index 0 is the
// discriminator and the branches start at 1.
uint32_t dds_DynamicData_get_member_id_at_index(const dds_DynamicData *self, uint32_t index) {
  if (self == nullptr) {
    DD_NULL("self");
    return dds_MEMBER_ID_INVALID;
  }
  const dds_DynamicType *type = resolve(self->type);
  if (!valid(self) || type->members == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return dds_MEMBER_ID_INVALID;
  }
  if (index >= type->members->slots.size()) return dds_MEMBER_ID_INVALID;
  const dds_DynamicTypeMember *m = type->members->slots[index];
  return m != nullptr && m->descriptor != nullptr ? m->descriptor->id : dds_MEMBER_ID_INVALID;
}

// What counts as an item depends on the kind: elements for collections, declared members for
// structures (absent optional ones included), declared flags for bitmasks whether set or not, and
// 1 for any plain value.
uint32_t dds_DynamicData_get_item_count(const dds_DynamicData *self) {
  if (self == nullptr) {
    DD_NULL("self");
    return 0;
  }
  if (!valid(self)) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return 0;
  }
  const dds_DynamicType *type = resolve(self->type);
  switch (type->descriptor->kind) {
    case k::TK_ARRAY:
    case k::TK_SEQUENCE: {
      uint32_t count = 0;
      if (self->sample != nullptr) element_storage(type, static_cast<uint8_t *>(self->sample), &count);
      return count;
    }
    case k::TK_STRUCTURE:
    case k::TK_BITMASK:
      return type->members != nullptr ? static_cast<uint32_t>(type->members->slots.size()) : 0;
    case k::TK_UNION:
      if (self->sample == nullptr) return 0;
      // The discriminator is always one item and a selected branch is the second, so a union whose
      // discriminator matches no label and has no default branch counts 1.
      return selected_branch(type, static_cast<const uint8_t *>(self->sample)) != nullptr ? 2 : 1;
    default:
      return 1;
  }
}

// ---- Loans --------------------------------------------------------------------------

dds_DynamicData *dds_DynamicData_loan_value(dds_DynamicData *self, uint32_t id) {
  if (self == nullptr) {
    DD_LOG(GLOG_LEVEL_FATAL, "Null pointer: self");
    return nullptr;
  }
  if (!valid(self) || self->sample == nullptr) return nullptr;
  const dds_DynamicType *type = resolve(self->type);
  auto *base = static_cast<uint8_t *>(self->sample);
  switch (type->descriptor->kind) {
    case k::TK_STRUCTURE:
    case k::TK_UNION: {
      const dds_DynamicTypeMember *m = member_by_id(type, id);
      // The discriminator is not lent: changing it through a view would
      // leave the branch storage behind.
      if (m == nullptr || (type->descriptor->kind == k::TK_UNION && type->members->slots[0] == m)) return nullptr;
      // Asked without creating, so an absent optional or external member gives null and lending
      // leaves the sample unchanged.
      uint8_t *value = member_value(type, m, base, false);
      return value != nullptr ? make_view(m->descriptor->type, value) : nullptr;
    }
    case k::TK_ARRAY:
    case k::TK_SEQUENCE: {
      Elements e;
      uint32_t count = 0;
      uint8_t *storage = element_storage(type, base, &count);
      // For collections `id` is the element index. A view of an inline sequence element points
      // into the sequence's data, so appending to or removing from the sequence can move or
      // replace what it shows.
      if (!elements_of(type, &e) || storage == nullptr || id >= count) return nullptr;
      uint8_t *value = element_value(e, storage, id);
      return value != nullptr ? make_view(e.type, value) : nullptr;
    }
    default:
      return nullptr;
  }
}

dds_ReturnCode_t dds_DynamicData_return_loaned_value(dds_DynamicData *self, dds_DynamicData *value) {
  if (self == nullptr) {
    DD_LOG(GLOG_LEVEL_FATAL, "Null pointer: self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // Null is accepted so that the result of a failed loan can be returned without a test.
  if (value == nullptr) return dds_RETCODE_OK;
  dds_DynamicDataFactory *factory = dds_DynamicDataFactory_get_instance();
  if (factory == nullptr) {
    DD_LOG(GLOG_LEVEL_FATAL, "Failed to return loaned value: Failed to get dynamic data factory");
    return dds_RETCODE_ERROR;
  }
  DynamicDataFactory_remove_data(factory, value);
  // Only the view record is freed; the value it showed belongs to the parent's sample.
  std::free(value);
  return dds_RETCODE_OK;
}

// ---- Clears -----------------------------------------------------------------------------

dds_ReturnCode_t dds_DynamicData_clear_all_values(dds_DynamicData *self) {
  if (const dds_ReturnCode_t r = check_data(self, nullptr, false); r != dds_RETCODE_OK) return r;
  // A structure is reset as a whole, so its members return to their default texts and not merely
  // to zero.
  return reset(self->type, static_cast<uint8_t *>(self->sample), nullptr, 0) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
}

// Clears one member or element by id. An unknown member or an index past the end counts as already
// clear and returns OK.
dds_ReturnCode_t dds_DynamicData_clear_value(dds_DynamicData *self, uint32_t id) {
  if (const dds_ReturnCode_t r = check_data(self, nullptr, false); r != dds_RETCODE_OK) return r;
  const dds_DynamicType *type = resolve(self->type);
  auto *base = static_cast<uint8_t *>(self->sample);
  switch (type->descriptor->kind) {
    case k::TK_STRUCTURE:
    case k::TK_UNION: {
      const dds_DynamicTypeMember *m = member_by_id(type, id);
      return m != nullptr ? clear_member(type, m, base) : dds_RETCODE_OK;
    }
    case k::TK_SEQUENCE: {
      Elements e;
      if (!elements_of(type, &e)) return dds_RETCODE_BAD_PARAMETER;
      cdr_sequence *seq = sequence_at(e, base, false);
      if (seq == nullptr || id >= seq->length) return dds_RETCODE_OK;
      auto *data = static_cast<uint8_t *>(seq->data);
      uint8_t *place = data + static_cast<size_t>(id) * e.stride;
      if (e.slots) {
        release_element(e, place);
      } else {
        release_value(e.type, place);
      }
      // Clearing a sequence element removes it: with 4 elements and id 1, the two after it move
      // down and the length becomes 3, so later elements change index. The old last place keeps
      // stale bytes, in slots a duplicate pointer, and must stay outside `length`.
      std::memmove(place, place + e.stride, static_cast<size_t>(seq->length - id - 1) * e.stride);
      --seq->length;
      return dds_RETCODE_OK;
    }
    case k::TK_ARRAY: {
      Elements e;
      uint32_t count = 0;
      uint8_t *storage = element_storage(type, base, &count);
      if (!elements_of(type, &e)) return dds_RETCODE_BAD_PARAMETER;
      // An array keeps its size, so the element is emptied in place and its neighbours keep their
      // index. An element in a slot becomes null or empty; an inline one is reset.
      if (id >= count) return dds_RETCODE_OK;
      uint8_t *place = storage + static_cast<size_t>(id) * e.stride;
      if (e.slots) {
        release_element(e, place);
        return dds_RETCODE_OK;
      }
      return reset(e.type, place, nullptr, 0) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
    }
    default:
      // Strings, primitives, enumerations and bitmasks have no parts to select, so `id` is ignored
      // and the whole value is cleared.
      return reset(type, base, nullptr, 0) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  }
}

dds_ReturnCode_t dds_DynamicData_clear_nonkey_values(dds_DynamicData *self) {
  if (const dds_ReturnCode_t r = check_data(self, nullptr, false); r != dds_RETCODE_OK) return r;
  const dds_DynamicType *type = resolve(self->type);
  auto *base = static_cast<uint8_t *>(self->sample);
  const uint8_t kind = type->descriptor->kind;
  // Kinds without members have no keys, so everything in them is cleared.
  if (kind != k::TK_STRUCTURE && kind != k::TK_UNION) return dds_DynamicData_clear_all_values(self);
  if (type->members == nullptr) return dds_RETCODE_OK;
  if (kind == k::TK_UNION) {
    const dds_DynamicTypeMember *disc = type->members->slots.empty() ? nullptr : type->members->slots[0];
    // Without a key discriminator no part of the union has to survive, so it is reset whole and
    // selects the branch for 0 again.
    if (disc == nullptr || disc->descriptor == nullptr || !disc->descriptor->is_key)
      return reset(type, base, nullptr, 0) == 0 ? dds_RETCODE_OK : dds_RETCODE_ERROR;
    // A key discriminator stays, and with it the branch it selects.
    const dds_DynamicTypeMember *branch = selected_branch(type, base);
    return branch != nullptr ? clear_member(type, branch, base) : dds_RETCODE_OK;
  }
  for (const dds_DynamicTypeMember *m : type->members->slots) {
    // A key member is skipped as a whole, including any non-key members nested in it.
    if (m == nullptr || m->descriptor == nullptr || m->descriptor->is_key) continue;
    // Stops at the first failure; members cleared before it stay cleared.
    if (const dds_ReturnCode_t r = clear_member(type, m, base); r != dds_RETCODE_OK) return r;
  }
  return dds_RETCODE_OK;
}

}  // extern "C"
