// Type description records: ownership (free, clone), flag tests and the small
// per-record helpers every walker of a description uses.
#include "cdr_record.h"

#include <korvodds/cdr_sequence.h>

#include <cstdlib>
#include <cstring>

namespace {

// Frees, copies and queries type descriptions stored as flat arrays, where record 0's
// subtree_count spans the whole array and a record's first member directly follows it. A base or a
// union's discriminator is a separately owned array, so freeing and cloning recurse into both,
// while linked_type is followed but never freed. The flag tests share one helper that treats a
// null record as having no flags and accepts any one of several bits. Alias resolution comes
// before the null test, and full link resolution before an empty sequence is made.
bool flag(const cdr_meta *meta, uint16_t bit) {
  return meta != nullptr && (meta->flags & bit) != 0;
}

// The kind is tested first because discriminator shares storage with bounds, dimensions and
// values; on other kinds those bytes are not a pointer.
bool owns_discriminator(const cdr_meta *meta) {
  return meta->kind == CDR_KIND_UNION && meta->discriminator != nullptr;
}

}  // namespace

extern "C" {

const char *retcode_to_str(int32_t code) {
  switch (code) {
    case CDR_OK:
      return "OK";
    case CDR_NULL_BUFFER:
      return "Null Buffer";
    case CDR_OUT_OF_MEMORY:
      return "Out of memory";
    case CDR_OUT_OF_BUFFER:
      return "Out of buffer";
    case CDR_INVALID_METADATA:
      return "Invalid metadata";
    case CDR_INVALID_ARGUMENT:
      return "Invalid argument";
    case CDR_INVALID_DATA:
      return "Invalid data";
    case CDR_NOT_IMPLEMENTED:
      return "Not implemented";
    case CDR_INCOMPLETE_BUFFER:
      return "Incomplete buffer";
    default:
      return "Unknown error";
  }
}

// Takes the start of an allocated array, never a record inside one, since the pointer itself goes
// to free().
void cdr_free_meta(cdr_meta *meta) {
  if (meta == nullptr) return;
  // Record 0's subtree_count is re-read on every step, as it bounds the array.
  for (uint32_t i = 0; i < meta[0].subtree_count; ++i) {
    cdr_meta *record = &meta[i];
    if (record->base != nullptr) cdr_free_meta(record->base);
    if (owns_discriminator(record)) cdr_free_meta(record->discriminator);
    std::free(record->ordered_by_id);
    cdr_sequence_delete(record->labels);
  }
  std::free(meta);
}

cdr_meta *cdr_clone_meta(const cdr_meta *meta) {
  if (meta == nullptr) return nullptr;
  const uint32_t count = meta[0].subtree_count;
  // A source with a zero count yields one zeroed record, so null still means only a null source or
  // no memory.
  auto *copy = static_cast<cdr_meta *>(std::calloc(count == 0 ? 1 : count, sizeof(cdr_meta)));
  if (copy == nullptr || count == 0) return copy;
  // linked_type is copied as it stands: the clone's links lead to the same records as the
  // source's.
  std::memcpy(copy, meta, size_t{count} * sizeof(cdr_meta));
  // Clear every owned pointer first, so that a failure part-way frees exactly
  // what was duplicated so far.
  for (uint32_t i = 0; i < count; ++i) {
    // Cleared on unions only; elsewhere this would wipe the bound or dimensions just copied.
    if (owns_discriminator(&copy[i])) copy[i].discriminator = nullptr;
    copy[i].base = nullptr;
    copy[i].ordered_by_id = nullptr;
    copy[i].labels = nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const cdr_meta &from = meta[i];
    cdr_meta &to = copy[i];
    bool ok = true;
    if (from.base != nullptr) ok = ok && (to.base = cdr_clone_meta(from.base)) != nullptr;
    if (owns_discriminator(&from)) {
      ok = ok && (to.discriminator = cdr_clone_meta(from.discriminator)) != nullptr;
    }
    // The index holds one 16-bit entry per member, so 3 members copy 6 bytes. With no members the
    // clone's index stays null.
    if (ok && from.ordered_by_id != nullptr && from.member_count > 0) {
      const size_t bytes = size_t{from.member_count} * sizeof(uint16_t);
      to.ordered_by_id = static_cast<uint16_t *>(std::malloc(bytes));
      ok = to.ordered_by_id != nullptr;
      if (ok) std::memcpy(to.ordered_by_id, from.ordered_by_id, bytes);
    }
    // A label sequence without data is not cloned, which leaves labels null in the copy.
    if (ok && from.labels != nullptr && from.labels->data != nullptr) {
      ok = (to.labels = cdr_sequence_clone(from.labels)) != nullptr;
    }
    if (!ok) {
      cdr_free_meta(copy);
      return nullptr;
    }
  }
  return copy;
}

bool is_external(const cdr_meta *meta) {
  return flag(meta, CDR_FLAG_EXTERNAL);
}
bool is_optional(const cdr_meta *meta) {
  return flag(meta, CDR_FLAG_OPTIONAL);
}
// Either flag is enough: external and optional members both keep a pointer in their slot.
bool is_pointer(const cdr_meta *meta) {
  return flag(meta, CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL);
}
bool is_must_understand(const cdr_meta *meta) {
  return flag(meta, CDR_FLAG_MUST_UNDERSTAND);
}
bool is_non_serialized(const cdr_meta *meta) {
  return flag(meta, CDR_FLAG_NON_SERIALIZED);
}
bool is_default(const cdr_meta *meta) {
  return flag(meta, CDR_FLAG_DEFAULT_LABEL);
}

// Returns the raw mode bits; the parser stores 1 for discard, 2 for use_default, 3 for trim and 0
// for an unknown word.
uint32_t try_construct_type(const cdr_meta *meta) {
  return meta == nullptr ? 0 : meta->flags & CDR_FLAG_TRY_CONSTRUCT_MASK;
}

// Follows links only while the record is an alias. Null means a null input or a chain that used up
// kCdrMaxDepth steps.
const cdr_meta *get_alias_type(const cdr_meta *meta) {
  // Bounded: a link cycle through aliases must not hang the caller.
  for (int step = 0; meta != nullptr && step < kCdrMaxDepth; ++step) {
    if (meta->kind != CDR_KIND_ALIAS) return meta;
    if (meta->linked_type != nullptr) {
      meta = meta->linked_type;
    } else if (meta->member_count > 0) {
      // Without a link, the aliased type is the alias's own member, the next record in the array.
      meta = meta + 1;
    } else {
      return meta;  // an unlinked alias reference: nothing follows it
    }
  }
  return nullptr;
}

bool is_null(const cdr_meta *meta, const void *slot) {
  // The kind comes from the resolved type, but the flags are read from the member's own record
  // below, since an alias target does not carry them.
  const cdr_meta *type = get_alias_type(meta);
  if (type == nullptr || slot == nullptr) return true;
  // Read the slot as a pointer only where it holds one: an inline member may
  // be narrower than a pointer.
  const auto pointer_slot_empty = [slot] { return *static_cast<void *const *>(slot) == nullptr; };
  switch (type->kind) {
    case CDR_KIND_UINT8:
    case CDR_KIND_UINT32:
    case CDR_KIND_UINT64:
    case CDR_KIND_UINT16:
    case CDR_KIND_ARRAY:
    case CDR_KIND_INT8:
    case CDR_KIND_CHAR:
    case CDR_KIND_DOUBLE:
    case CDR_KIND_ENUM:
    case CDR_KIND_FLOAT:
    case CDR_KIND_INT32:
    case CDR_KIND_INT64:
    case CDR_KIND_BITMASK:
    case CDR_KIND_INT16:
    case CDR_KIND_UNION:
    case CDR_KIND_WCHAR:
    case CDR_KIND_BOOLEAN:
    case CDR_KIND_STRUCT:
      // The flag test must come first: it keeps an inline value, such as a one-byte integer, from
      // being read as a pointer.
      return is_pointer(meta) && pointer_slot_empty();
    case CDR_KIND_STRING:
    case CDR_KIND_WSTRING:
    case CDR_KIND_SEQUENCE:
      return pointer_slot_empty();
    default:
      // An alias that leads nowhere ends up here too and counts as null.
      return true;
  }
}

// Multiplies up to eight extents, stopping at the first zero: {3, 4, 0} gives 12.
uint32_t get_dimension(const cdr_meta *meta) {
  if (meta == nullptr || meta->dimensions[0] == 0) return 0;
  uint64_t product = 1;
  for (int i = 0; i < 8 && meta->dimensions[i] != 0; ++i) {
    product *= meta->dimensions[i];
    // Checked after each factor, so the 64-bit product cannot overflow: 65536 * 65536 exceeds 32
    // bits and returns UINT32_MAX.
    if (product > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(product);
}

// Sorts an array of record pointers, hence the double indirection. Ids are compared, not
// subtracted, because an unsigned difference can wrap.
int metaid_compare(const void *a, const void *b) {
  const uint32_t x = (*static_cast<const cdr_meta *const *>(a))->id;
  const uint32_t y = (*static_cast<const cdr_meta *const *>(b))->id;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Enums and bitmasks are not primitive here, although their values are integers.
bool cdr_type_is_primitive(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_UINT8:
    case CDR_KIND_UINT32:
    case CDR_KIND_UINT64:
    case CDR_KIND_UINT16:
    case CDR_KIND_INT8:
    case CDR_KIND_CHAR:
    case CDR_KIND_DOUBLE:
    case CDR_KIND_FLOAT:
    case CDR_KIND_INT32:
    case CDR_KIND_INT64:
    case CDR_KIND_INT16:
    case CDR_KIND_WCHAR:
    case CDR_KIND_BOOLEAN:
      return true;
    default:
      return false;
  }
}

// Counts 16-bit units, not characters, so a surrogate pair counts as 2. Null, or no terminator
// within the limit, gives 0.
uint32_t cdr_wide_string_len(const uint16_t *text) {
  if (text == nullptr) return 0;
  for (uint32_t n = 0; n < 0x7FFFFFFFu; ++n) {
    if (text[n] == 0) return n;
  }
  return 0;
}

}  // extern "C"

namespace korvo::cdr {

// Unlike get_alias_type, follows linked_type on a record of any kind, so a reference to a struct
// reaches its definition.
const cdr_meta *resolve_type(const cdr_meta *meta) {
  for (int step = 0; meta != nullptr && step < kCdrMaxDepth; ++step) {
    if (meta->linked_type != nullptr) {
      meta = meta->linked_type;
    } else if (meta->kind == CDR_KIND_ALIAS && meta->member_count > 0) {
      meta = meta + 1;
    } else {
      return meta;
    }
  }
  return nullptr;
}

// Gives an empty slot an empty sequence; a filled slot or another kind is left alone. The type is
// not resolved here, so an alias of a sequence does nothing.
int32_t keep_present_sequence(void *slot, const cdr_meta *type) {
  if (type == nullptr || type->kind != CDR_KIND_SEQUENCE || read_pointer(slot) != nullptr) return CDR_OK;
  const cdr_meta *element = type + 1;
  const cdr_meta *element_type = resolve_type(element);
  if (element_type == nullptr) return CDR_INVALID_METADATA;
  // Elements kept through slots take a pointer each; others take the size in the element's own
  // record, not in the resolved one.
  const uint32_t stride = sequence_uses_slots(element, element_type) ? sizeof(void *) : element->size;
  // No room: the sequence only has to exist, and a payload of many present
  // empty sequences should not make a reader hold room for elements.
  cdr_sequence *seq = cdr_sequence_create(0, stride == 0 ? 1 : stride);
  // The slot is written only after this check, so it stays null on failure.
  if (seq == nullptr) return CDR_OUT_OF_MEMORY;
  write_pointer(slot, seq);
  return CDR_OK;
}

}  // namespace korvo::cdr
