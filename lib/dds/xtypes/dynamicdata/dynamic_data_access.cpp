// The value and collection accessors of dynamic data, each family written
// once over a table of kinds, and the enumeration and nested-value pairs.

#include <korvodds/cdr_sample.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "dynamic_data_internal.h"

using namespace korvo::dyndata;
using korvo::cdr::read_pointer;
using korvo::cdr::write_pointer;

namespace {

constexpr dds_ReturnCode_t kOk = dds_RETCODE_OK;
constexpr dds_ReturnCode_t kError = dds_RETCODE_ERROR;
constexpr dds_ReturnCode_t kBad = dds_RETCODE_BAD_PARAMETER;

// One accessor kind: its type kind and the word its messages carry.
struct Kind {
  // Compared with the kind of a member's or an element's type, or with the data's own kind;
  // nothing is converted between kinds, so an int32 accessor on an int64 member is refused.
  uint8_t type_kind;
  const char *word;
};

// True for char * and uint16_t *, the kinds whose place in the sample holds a pointer to heap
// text. The templates below use it to choose the branches that duplicate and free.
template <typename T>
constexpr bool kText = std::is_pointer_v<T>;

// Bitmask flags through the boolean pair.
dds_ReturnCode_t flag_place(const dds_DynamicData *self, uint32_t id, uint32_t *width, uint32_t *position) {
  const dds_DynamicType *type = resolve(self->type);
  if (type->descriptor->bound == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Bound in the bitmask's typedescripor is NULL");
    return kError;
  }
  // An empty bound sequence is refused here because the width below is derived from the bound.
  if (cdr_sequence_length(type->descriptor->bound) == 0) {
    DD_LOG(GLOG_LEVEL_ERROR, "Length of the bitmask's bound sequence must be greater then 1");
    return kError;
  }
  *width = enum_width(type);
  // The width counts bytes, and 0 stands for a bit bound that has no storage size.
  if (*width == 0) {
    DD_LOG(GLOG_LEVEL_ERROR, "Bitmask's bit_bound size(%d) is over our support", static_cast<int>(first_bound(type)));
    return kError;
  }
  const dds_DynamicTypeMember *m = member_by_id(type, id);
  if (m == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data has no member with id '%u'", id);
    return kBad;
  }
  *position = DynamicTypeMember_flag_position(m);
  // Keeps the callers' shift inside the bits they read. With a width of 2 the positions 0 to 15
  // pass and 16 is refused.
  if (*position >= *width * 8) {
    DD_LOG(GLOG_LEVEL_ERROR, "Bitmask flag position %u is beyond the storage of %u bits", *position, *width * 8);
    return kError;
  }
  return kOk;
}

// Where the accessor of kind `kind` reads or writes: the member, the element
// (a setter may append: *append is then set and the place is null), or the
// data itself. A result other than OK has been logged.
struct Target {
  // Stays null when one of the three fields below is set, so callers must test those before they
  // dereference it.
  uint8_t *at = nullptr;
  cdr_sequence *append_to = nullptr;  // setter past the end of a sequence
  bool absent = false;                // an optional member without value (getter)
  // The data is a bitmask and the accessor a boolean one; the caller still has to find the flag
  // with flag_place.
  bool bitmask = false;
};

// What `id` means depends on the data: a member id for a structure or union, an index for a
// sequence or array, a flag's member id for a bitmask, and nothing for a plain value. With `set` a
// missing member or sequence may be created, so the kind is compared before that point and a
// refused call leaves the sample as it was.
dds_ReturnCode_t locate(const dds_DynamicData *self, uint32_t id, const Kind &kind, bool text, bool set,
                        Target *target) {
  const dds_DynamicType *type = resolve(self->type);
  auto *base = static_cast<uint8_t *>(self->sample);
  const uint8_t data_kind = type->descriptor->kind;
  switch (data_kind) {
    case k::TK_STRUCTURE:
    case k::TK_UNION: {
      const dds_DynamicTypeMember *m = member_by_id(type, id);
      if (m == nullptr) {
        DD_LOG(GLOG_LEVEL_ERROR, "Failed to get member value: Member with id '%u' is not found", id);
        return kBad;
      }
      if (kind_of(m->descriptor->type) != kind.type_kind) {
        DD_LOG(GLOG_LEVEL_ERROR, "Type of the member with id '%u' is not %s", id, kind.word);
        return kBad;
      }
      // Reading must not create the member. A null value behind a pointer-held member is a valid
      // state, reported as OK with `absent` set, and get_value turns it into a zero value.
      if (!set && member_held_by_pointer(m) && member_value(type, m, base, false) == nullptr) {
        target->absent = true;
        return kOk;
      }
      target->at = member_value(type, m, base, set);
      return target->at != nullptr ? kOk : kError;
    }
    case k::TK_SEQUENCE:
    case k::TK_ARRAY: {
      Elements e;
      // Leaving the switch leads to the shared mismatch message and BAD_PARAMETER at the end, as
      // for a plain value of another kind.
      if (!elements_of(type, &e) || kind_of(e.type) != kind.type_kind) break;
      uint32_t count = 0;
      uint8_t *storage = element_storage(type, base, &count);
      // An existing element is reached in place by getters and setters alike; what follows deals
      // with an index at or past the end.
      if (id < count) {
        target->at = element_value(e, storage, id);
        return kOk;
      }
      if (!set) {
        DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the size of the collection", id);
        return kError;
      }
      // An array has a fixed number of elements, so a setter cannot grow it.
      if (data_kind == k::TK_ARRAY) {
        DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the size of the array", id);
        return kError;
      }
      // A bound of 0 and one of 0xFFFFFFFF both mean no limit. Otherwise the current count
      // decides, not the index: with bound 4 and 4 elements index 4 is refused, while with 3
      // elements index 9 is accepted and the value is appended at index 3.
      const uint32_t bound = first_bound(type);
      if (bound != 0 && bound != 0xFFFFFFFFu && count >= bound) {
        DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the maximum size of the collection", id);
        return kError;
      }
      target->append_to = sequence_at(e, base, true);
      return target->append_to != nullptr ? kOk : kError;
    }
    case k::TK_BITMASK:
      // No flag is looked up yet, so an unknown flag id is reported later, by flag_place.
      if (kind.type_kind == k::TK_BOOLEAN) {
        target->bitmask = true;
        return kOk;
      }
      // Numeric kinds end here with ERROR, while the two text kinds fall through to the general
      // mismatch and get BAD_PARAMETER.
      if (!text) {
        DD_LOG(GLOG_LEVEL_ERROR, "Bitmasks can have only boolean values as members");
        return kError;
      }
      break;
    default:
      // The data is itself a value of the wanted kind, so the sample is the place and `id` is
      // ignored.
      if (data_kind == kind.type_kind) {
        target->at = base;
        return kOk;
      }
      break;
  }
  if (text) {
    DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data is not %s", kind.word);
  } else {
    DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data is not '%s'", kind.word);
  }
  return kBad;
}

// Copies the value out of the place that locate finds. For the text kinds that value is the stored
// pointer, not a duplicate: the text still belongs to the sample, and a later set_value on the
// same place frees it.
template <typename T>
dds_ReturnCode_t get_value(const dds_DynamicData *self, T *value, uint32_t id, const Kind &kind) {
  if (const dds_ReturnCode_t r = check_data(self, value, true); r != kOk) return r;
  Target target;
  if (const dds_ReturnCode_t r = locate(self, id, kind, kText<T>, false, &target); r != kOk) return r;
  // Has to come before any use of target.at, which is null here. Numbers read as 0, booleans as
  // false and texts as null.
  if (target.absent) {
    *value = T{};
    return kOk;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (target.bitmask) {
      uint32_t width = 0;
      uint32_t position = 0;
      // The flag is moved down to bit 0 and masked. With storage 0b1010 and position 3 the shift
      // gives 1, so the result is true; position 2 gives 0b10, whose lowest bit is 0, so it is
      // false.
      if (const dds_ReturnCode_t r = flag_place(self, id, &width, &position); r != kOk) return r;
      *value = ((korvo::cdr::read_unsigned(self->sample, width) >> position) & 1u) != 0;
      return kOk;
    }
    *value = *target.at != 0;
  } else {
    // Copying bytes avoids a typed access to the raw sample storage.
    std::memcpy(value, target.at, sizeof(T));
  }
  return kOk;
}

// For the text kinds the sample takes over the pointer itself on success, so it must come from the
// malloc family, since a later set frees it. After an error the pointer has not been stored and
// still belongs to the caller.
template <typename T>
dds_ReturnCode_t set_value(dds_DynamicData *self, uint32_t id, T value, const Kind &kind) {
  if (const dds_ReturnCode_t r = check_data(self, nullptr, false); r != kOk) return r;
  Target target;
  if (const dds_ReturnCode_t r = locate(self, id, kind, kText<T>, true, &target); r != kOk) return r;
  if constexpr (std::is_same_v<T, bool>) {
    if (target.bitmask) {
      uint32_t width = 0;
      uint32_t position = 0;
      if (const dds_ReturnCode_t r = flag_place(self, id, &width, &position); r != kOk) return r;
      uint64_t bits = korvo::cdr::read_unsigned(self->sample, width);
      // The other flags keep their state. From 0b0101, setting position 1 gives 0b0111 and
      // clearing position 2 gives 0b0001. The one is widened to 64 bits first, because shifting a
      // plain int by 32 or more is undefined.
      bits = value ? bits | (uint64_t{1} << position) : bits & ~(uint64_t{1} << position);
      korvo::cdr::write_unsigned(self->sample, width, bits);
      return kOk;
    }
  }
  // target.at is null in this case, so the append has to finish before the in-place write below.
  if (target.append_to != nullptr) {
    if (!sequence_append(target.append_to, &value)) {
      DD_OUT_OF_MEMORY();
      return kError;
    }
    return kOk;
  }
  if constexpr (kText<T>) {
    void *old = read_pointer(target.at);
    // Storing the pointer that is already there must not free it, or the sample would keep a
    // dangling pointer. A null old text is harmless to free.
    if (old != value) std::free(old);
  }
  if constexpr (std::is_same_v<T, bool>) {
    *target.at = value ? 1 : 0;
  } else {
    std::memcpy(target.at, &value, sizeof(T));
  }
  return kOk;
}

// ---- Whole collections ----------------------------------------------------------

// The collection member `id` of a structure or union, with its elements of
// the pair's kind. A result other than OK has been logged.
dds_ReturnCode_t collection_member(const dds_DynamicData *self, uint32_t id, const Kind &kind, bool text,
                                   uint8_t **slot, const dds_DynamicType **type, Elements *e) {
  // Both whole-collection pairs enter here. The outputs `type` and `slot` are written only after
  // the kinds match, so a BAD_PARAMETER result leaves them untouched.
  if (!valid(self) || self->sample == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return kBad;
  }
  const dds_DynamicType *aggregate = resolve(self->type);
  const uint8_t data_kind = aggregate->descriptor->kind;
  // Whole collections are reached only as members. Data that is itself a sequence or array is
  // refused here, although locate accepts it for single elements.
  if (data_kind != k::TK_STRUCTURE && data_kind != k::TK_UNION) {
    DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data is not an aggregated type data");
    return kBad;
  }
  const dds_DynamicTypeMember *m = member_by_id(aggregate, id);
  if (m == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Failed to get member value: Member with id '%u' is not found", id);
    return kBad;
  }
  const uint8_t member_kind = kind_of(m->descriptor->type);
  if (member_kind != k::TK_SEQUENCE && member_kind != k::TK_ARRAY) {
    DD_LOG(GLOG_LEVEL_ERROR, "Type of the member with id '%u' is not a collection type", id);
    return kBad;
  }
  if (!elements_of(m->descriptor->type, e) || kind_of(e->type) != kind.type_kind) {
    if (text) {
      DD_LOG(GLOG_LEVEL_ERROR, "Type of the member with id '%u' is not a collection of %s", id, kind.word);
    } else {
      DD_LOG(GLOG_LEVEL_ERROR, "Type of the member with id '%u' is not a collection of %s", id, kind.word);
    }
    return kBad;
  }
  *type = m->descriptor->type;
  *slot = member_value(aggregate, m, static_cast<uint8_t *>(self->sample), true);
  return *slot != nullptr ? kOk : kError;
}

// Appends the member's elements to `out` instead of replacing what it holds: 2 entries in `out`
// and 3 in the member leave 5. Texts are duplicated, so the caller owns the new entries and has to
// free them.
template <typename T>
dds_ReturnCode_t get_values(const dds_DynamicData *self, cdr_sequence *out, uint32_t id, const Kind &kind) {
  if (self == nullptr) {
    DD_NULL("self");
    return kBad;
  }
  if (out == nullptr) {
    DD_NULL("value");
    return kBad;
  }
  uint8_t *at = nullptr;
  const dds_DynamicType *type = nullptr;
  Elements e;
  if (const dds_ReturnCode_t r = collection_member(self, id, kind, kText<T>, &at, &type, &e); r != kOk) return r;
  uint32_t count = 0;
  uint8_t *storage = element_storage(type, at, &count);
  // An empty collection is a success that adds nothing, and it is decided before the element size
  // of `out` is compared.
  if (storage == nullptr || count == 0) return kOk;
  // Appending copies elements of the size that `out` was made for, so a different stride would
  // misread the storage.
  if (out->element_size != e.stride) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return kBad;
  }
  // Marks where the caller's own entries end, for the rollback below.
  const uint32_t before = out->length;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *place = storage + static_cast<size_t>(i) * e.stride;
    bool ok = true;
    if constexpr (std::is_same_v<T, char *>) {
      char *text = static_cast<char *>(read_pointer(place));
      char *copy = text != nullptr ? dds_strdup(text) : nullptr;
      // A null text is a legal element and is passed on as null; only a failed duplicate or a
      // failed append counts as an error.
      ok = (text == nullptr || copy != nullptr) && sequence_append(out, &copy);
      // A copy that was not appended is out of reach of the rollback loop, so it is freed here.
      if (!ok) std::free(copy);
    } else if constexpr (std::is_same_v<T, uint16_t *>) {
      auto *text = static_cast<uint16_t *>(read_pointer(place));
      uint16_t *copy = text != nullptr ? dds_wcsdup(text) : nullptr;
      ok = (text == nullptr || copy != nullptr) && sequence_append(out, &copy);
      if (!ok) std::free(copy);
    } else {
      ok = sequence_append(out, place);
    }
    if (!ok) {
      // The caller's sequence goes back to what it held.
      while (out->length > before) {
        // Lowering the length first makes it the index of the entry to drop. With 2 entries before
        // and 4 now, entries 3 and 2 go, and the caller's own two stay.
        --out->length;
        if constexpr (kText<T>)
          std::free(read_pointer(static_cast<uint8_t *>(out->data) + static_cast<size_t>(out->length) * 8));
      }
      DD_OUT_OF_MEMORY();
      return kError;
    }
  }
  return kOk;
}

// Replaces the member's content with that of `in`. The input is only read and its texts are
// duplicated, so it stays the caller's. A null `in` counts as an empty sequence.
template <typename T>
dds_ReturnCode_t set_values(dds_DynamicData *self, uint32_t id, const cdr_sequence *in, const Kind &kind) {
  if (self == nullptr) {
    DD_NULL("self");
    return kBad;
  }
  uint8_t *at = nullptr;
  const dds_DynamicType *type = nullptr;
  Elements e;
  if (const dds_ReturnCode_t r = collection_member(self, id, kind, kText<T>, &at, &type, &e); r != kOk) return r;
  const uint32_t n = in != nullptr ? in->length : 0;
  // The size is not compared for an empty input, so clearing a sequence works with an input of
  // whatever element size.
  if (n > 0 && in->element_size != e.stride) {
    DD_LOG(GLOG_LEVEL_ERROR, "Invalid dynamic data");
    return kBad;
  }
  const auto *input = n > 0 ? static_cast<const uint8_t *>(in->data) : nullptr;
  // Copies of the input's texts first, so a failure changes nothing.
  cdr_sequence *copies = nullptr;
  if constexpr (kText<T>) {
    copies = cdr_sequence_create(n, sizeof(void *));
    if (copies == nullptr) {
      DD_OUT_OF_MEMORY();
      return kError;
    }
    for (uint32_t i = 0; i < n; ++i) {
      auto text = static_cast<T>(read_pointer(input + static_cast<size_t>(i) * 8));
      T copy = nullptr;
      if constexpr (std::is_same_v<T, char *>) {
        copy = text != nullptr ? dds_strdup(text) : nullptr;
      } else {
        copy = text != nullptr ? dds_wcsdup(text) : nullptr;
      }
      // A null result is a failure only when there was a text to duplicate.
      if (text != nullptr && copy == nullptr) {
        for (uint32_t j = 0; j < copies->length; ++j)
          std::free(reinterpret_cast<void *>(cdr_sequence_get_uptr(copies, j)));
        cdr_sequence_delete(copies);
        DD_OUT_OF_MEMORY();
        return kError;
      }
      cdr_sequence_add_uptr(copies, reinterpret_cast<uintptr_t>(copy));
    }
    // From here on the input is the private copies, so both branches below can move the pointers
    // into the member without touching the caller's texts.
    input = static_cast<const uint8_t *>(copies->data);
  }
  dds_ReturnCode_t result = kOk;
  if (kind_of(type) == k::TK_ARRAY) {
    uint32_t count = 0;
    uint8_t *storage = element_storage(type, at, &count);
    // The shorter side decides. Surplus input is dropped and the result is still OK: 5 values for
    // an array of 3 store the first 3.
    const uint32_t copied = n < count ? n : count;
    if constexpr (kText<T>) {
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t *place = storage + static_cast<size_t>(i) * 8;
        // Text places past the input become null, whereas the numeric branch leaves its remaining
        // elements as they were. A moved copy is nulled in `copies`, so the loop at the end frees
        // just the surplus: with 5 texts for 3 places, copies 3 and 4.
        std::free(read_pointer(place));
        write_pointer(place, i < copied ? read_pointer(input + static_cast<size_t>(i) * 8) : nullptr);
        if (i < copied) write_pointer(static_cast<uint8_t *>(copies->data) + static_cast<size_t>(i) * 8, nullptr);
      }
    } else if (copied > 0) {
      std::memcpy(storage, input, static_cast<size_t>(copied) * e.stride);
    }
  } else {
    const uint32_t bound = first_bound(type);
    cdr_sequence *seq = nullptr;
    // Checked before the sequence is touched, so too long an input changes no element. With bound
    // 10 and 11 values the message names index 10.
    if (bound != 0 && bound != 0xFFFFFFFFu && n > bound) {
      DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the maximum size of the collection", n - 1);
      result = kError;
    } else if ((seq = sequence_at(e, at, true)) == nullptr) {
      result = kError;
    } else if (seq->capacity < n && n > 0) {
      // The result goes to a separate variable because a failed realloc leaves the old block valid
      // and still in use. A successful one keeps the old contents, which the text loop below needs
      // in order to free the previous strings.
      void *data = std::realloc(seq->data, static_cast<size_t>(n) * e.stride);
      if (data == nullptr) {
        DD_OUT_OF_MEMORY();
        result = kError;
      } else {
        seq->data = data;
        seq->capacity = n;
      }
    }
    // The old texts are freed only once the room for the new elements is certain.
    if (result == kOk) {
      if constexpr (kText<T>) {
        for (uint32_t i = 0; i < seq->length; ++i)
          std::free(read_pointer(static_cast<uint8_t *>(seq->data) + static_cast<size_t>(i) * 8));
      }
      // With no elements the input pointer may be null, so the copy is skipped and just the length
      // is reset.
      if (n > 0) std::memcpy(seq->data, input, static_cast<size_t>(n) * e.stride);
      seq->length = n;
      // The pointers now belong to the member; a length of 0 keeps the loop below from freeing
      // them again. On an error the length stays, and that loop frees the unused copies.
      if constexpr (kText<T>) copies->length = 0;
    }
  }
  if constexpr (kText<T>) {
    for (uint32_t i = 0; i < copies->length; ++i)
      std::free(read_pointer(static_cast<uint8_t *>(copies->data) + static_cast<size_t>(i) * 8));
    // Reached on success and failure alike, after the texts that did not move have been freed.
    cdr_sequence_delete(copies);
  }
  return result;
}

// ---- Enumerations -------------------------------------------------------------------

dds_ReturnCode_t check_enum_bound(const dds_DynamicType *enumeration) {
  const dds_DynamicType *type = resolve(enumeration);
  if (type->descriptor->bound == nullptr) {
    DD_LOG(GLOG_LEVEL_ERROR, "Bound in the enum's typedescripor is NULL");
    return kError;
  }
  if (cdr_sequence_length(type->descriptor->bound) == 0) {
    DD_LOG(GLOG_LEVEL_ERROR, "Length of the bitmask's bound sequence must be greater then 1");
    return kError;
  }
  // Values travel as int64_t, so a wider enumeration could not be represented.
  if (first_bound(type) > 64) {
    DD_LOG(GLOG_LEVEL_ERROR, "Enum's bit_bound size(%d) is over our support", static_cast<int>(first_bound(type)));
    return kError;
  }
  return kOk;
}

// Walks the member slots, skipping empty ones, and compares full 64-bit values. A type without a
// member list has no literals, so the setter refuses every value for it.
bool is_literal(const dds_DynamicType *enumeration, int64_t value) {
  const dds_DynamicType *type = resolve(enumeration);
  if (type->members == nullptr) return false;
  for (const dds_DynamicTypeMember *m : type->members->slots)
    if (m != nullptr && m->descriptor != nullptr && DynamicTypeMember_enumerator_value(m) == value) return true;
  return false;
}

// The enumeration value's place and type: a member of that kind, or the
// data itself. `member` tells which.
dds_ReturnCode_t enum_place(const dds_DynamicData *self, uint32_t id, bool set, uint8_t **at,
                            const dds_DynamicType **type, bool *member) {
  const dds_DynamicType *t = resolve(self->type);
  auto *base = static_cast<uint8_t *>(self->sample);
  const uint8_t data_kind = t->descriptor->kind;
  *member = data_kind == k::TK_STRUCTURE || data_kind == k::TK_UNION;
  // The member's type is handed back even when its value is absent, because the callers check the
  // bound and the literals against it.
  if (*member) {
    const dds_DynamicTypeMember *m = member_by_id(t, id);
    if (m == nullptr) {
      DD_LOG(GLOG_LEVEL_ERROR, "Failed to get member value: Member with id '%u' is not found", id);
      return kBad;
    }
    if (kind_of(m->descriptor->type) != k::TK_ENUM) {
      DD_LOG(GLOG_LEVEL_ERROR, "Type of the member with id '%u' is not enum", id);
      return kBad;
    }
    *type = m->descriptor->type;
    *at = member_value(t, m, base, set);
    // With `set` false a null place still gives OK: it means an absent member, and the caller
    // decides what follows. With `set` true it means that creating the member failed.
    return *at != nullptr || !set ? kOk : kError;
  }
  // The data is the enumeration itself, so `id` plays no part.
  if (data_kind == k::TK_ENUM) {
    *type = t;
    *at = base;
    return kOk;
  }
  DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data is not 'TK_ENUM'");
  return kBad;
}

// The nested value's place for the complex pair: a member's slot or value,
// or an element's place. A result other than OK has been logged.
struct ComplexPlace {
  const dds_DynamicType *type = nullptr;
  // Null while an append is pending, because there is no element at that index yet.
  uint8_t *slot = nullptr;  // the member's slot or the element's place
  bool optional = false;    // an optional member (a null value makes it absent)
  bool allocated = false;   // the slot points to a separate allocation of the value
  // Filled in for members only. The message that prints it is not reached for elements, since a
  // null value is refused earlier for them.
  const char *name = nullptr;
  // Set when the index is at or past the end of a sequence; the value then goes there instead of
  // to `slot`.
  cdr_sequence *append_to = nullptr;
};

}  // namespace

extern "C" {

// The accessor macros paste the word onto this prefix to find the type kind. Kinds that share a C
// type stay apart this way: byte and uint8 both use uint8_t, yet the one accessor refuses a member
// of the other kind.
#define KORVO_DD_VALUE_KIND_int8 k::TK_INT8
#define KORVO_DD_VALUE_KIND_uint8 k::TK_UINT8
#define KORVO_DD_VALUE_KIND_int16 k::TK_INT16
#define KORVO_DD_VALUE_KIND_uint16 k::TK_UINT16
#define KORVO_DD_VALUE_KIND_int32 k::TK_INT32
#define KORVO_DD_VALUE_KIND_uint32 k::TK_UINT32
#define KORVO_DD_VALUE_KIND_int64 k::TK_INT64
#define KORVO_DD_VALUE_KIND_uint64 k::TK_UINT64
#define KORVO_DD_VALUE_KIND_float32 k::TK_FLOAT32
#define KORVO_DD_VALUE_KIND_float64 k::TK_FLOAT64
#define KORVO_DD_VALUE_KIND_char8 k::TK_CHAR8
#define KORVO_DD_VALUE_KIND_char16 k::TK_CHAR16
#define KORVO_DD_VALUE_KIND_byte k::TK_BYTE
#define KORVO_DD_VALUE_KIND_boolean k::TK_BOOLEAN
#define KORVO_DD_VALUE_KIND_string k::TK_STRING8
#define KORVO_DD_VALUE_KIND_wstring k::TK_STRING16

// Gives the templates plain C names. For int32 it defines dds_DynamicData_get_int32_value and its
// setter, which call get_value and set_value with the kind k::TK_INT32 and the word "int32" for
// the messages.
#define KORVO_DD_DEFINE_VALUE(w, T)                                                                      \
  dds_ReturnCode_t dds_DynamicData_get_##w##_value(const dds_DynamicData *self, T *value, uint32_t id) { \
    return get_value<T>(self, value, id, Kind{KORVO_DD_VALUE_KIND_##w, #w});                             \
  }                                                                                                      \
  dds_ReturnCode_t dds_DynamicData_set_##w##_value(dds_DynamicData *self, uint32_t id, T value) {        \
    return set_value<T>(self, id, value, Kind{KORVO_DD_VALUE_KIND_##w, #w});                             \
  }
// A kind added to this list also needs its KORVO_DD_VALUE_KIND_ line above, or the pasted name
// will not compile.
DDS_DYNAMICDATA_VALUE_KINDS(KORVO_DD_DEFINE_VALUE)
#undef KORVO_DD_DEFINE_VALUE

// The element type of each collection pair is the value pair's.
#define KORVO_DD_ELEMENT_int8 int8_t
#define KORVO_DD_ELEMENT_uint8 uint8_t
#define KORVO_DD_ELEMENT_int16 int16_t
#define KORVO_DD_ELEMENT_uint16 uint16_t
#define KORVO_DD_ELEMENT_int32 int32_t
#define KORVO_DD_ELEMENT_uint32 uint32_t
#define KORVO_DD_ELEMENT_int64 int64_t
#define KORVO_DD_ELEMENT_uint64 uint64_t
#define KORVO_DD_ELEMENT_float32 float
#define KORVO_DD_ELEMENT_float64 double
#define KORVO_DD_ELEMENT_char8 char
#define KORVO_DD_ELEMENT_char16 uint16_t
#define KORVO_DD_ELEMENT_byte uint8_t
#define KORVO_DD_ELEMENT_boolean bool
#define KORVO_DD_ELEMENT_string char *
#define KORVO_DD_ELEMENT_wstring uint16_t *

#define KORVO_DD_DEFINE_VALUES(w, S)                                                                                 \
  dds_ReturnCode_t dds_DynamicData_get_##w##_values(const dds_DynamicData *self, dds_##S##Seq *value, uint32_t id) { \
    return get_values<KORVO_DD_ELEMENT_##w>(self, value, id, Kind{KORVO_DD_VALUE_KIND_##w, #w});                     \
  }                                                                                                                  \
  dds_ReturnCode_t dds_DynamicData_set_##w##_values(dds_DynamicData *self, uint32_t id, const dds_##S##Seq *value) { \
    return set_values<KORVO_DD_ELEMENT_##w>(self, id, value, Kind{KORVO_DD_VALUE_KIND_##w, #w});                     \
  }
DDS_DYNAMICDATA_COLLECTION_KINDS(KORVO_DD_DEFINE_VALUES)
#undef KORVO_DD_DEFINE_VALUES

dds_ReturnCode_t dds_DynamicData_get_enum_value(const dds_DynamicData *self, int64_t *value, uint32_t id) {
  if (const dds_ReturnCode_t r = check_data(self, value, true); r != kOk) return r;
  uint8_t *at = nullptr;
  const dds_DynamicType *type = nullptr;
  bool member = false;
  if (const dds_ReturnCode_t r = enum_place(self, id, false, &at, &type, &member); r != kOk) return r;
  if (const dds_ReturnCode_t r = check_enum_bound(type); r != kOk) return r;
  // Nothing is stored in `value` on this path, unlike get_value, which writes a zero value for an
  // absent member.
  if (at == nullptr) return kOk;  // an absent optional member
  const uint32_t width = enum_width(type);
  if (width == 0) return kError;
  const uint64_t raw = korvo::cdr::read_unsigned(at, width);
  // A member's bits are taken without sign extension, and at 8 bytes there is nothing to extend.
  // With one byte of 0xFF a member reads as 255, and data that is itself the enumeration reads as
  // -1.
  if (member || width == 8) {
    *value = static_cast<int64_t>(raw);
  } else {
    // Moves the stored sign bit up to bit 63 so that the signed shift back fills with it. With a
    // width of 2 the shift is 48, and 0xFFFE comes back as -2.
    const uint32_t shift = 64 - width * 8;
    *value = static_cast<int64_t>(raw << shift) >> shift;
  }
  return kOk;
}

dds_ReturnCode_t dds_DynamicData_set_enum_value(dds_DynamicData *self, uint32_t id, int64_t value) {
  if (const dds_ReturnCode_t r = check_data(self, nullptr, false); r != kOk) return r;
  uint8_t *at = nullptr;
  const dds_DynamicType *type = nullptr;
  bool member = false;
  // The literal is checked before the member is created.
  if (const dds_ReturnCode_t r = enum_place(self, id, false, &at, &type, &member); r != kOk) return r;
  // Runs on the type alone, so it works for an absent member too, and a refused value does not
  // bring that member into existence.
  if (!is_literal(type, value)) {
    if (member) {
      DD_LOG(GLOG_LEVEL_ERROR, "Invalid value. '%ld' is not enum literal value", static_cast<long>(value));
    } else {
      DD_LOG(GLOG_LEVEL_ERROR, "Invalid value. is it not enum literal value");
    }
    return kBad;
  }
  if (const dds_ReturnCode_t r = check_enum_bound(type); r != kOk) return r;
  const uint32_t width = enum_width(type);
  if (width == 0) return kError;
  // The second lookup, now with `set` true, happens only when the first found no value, and it has
  // to yield a place before the write.
  if (at == nullptr && enum_place(self, id, true, &at, &type, &member) != kOk) return kError;
  korvo::cdr::write_unsigned(at, width, static_cast<uint64_t>(value));
  return kOk;
}

// ---- Nested values ----------------------------------------------------------------------

dds_ReturnCode_t dds_DynamicData_get_complex_value(dds_DynamicData *self, dds_DynamicData **value, uint32_t id) {
  if (const dds_ReturnCode_t r = check_data(self, value, true); r != kOk) return r;
  const dds_DynamicType *type = resolve(self->type);
  // The switch only validates `id`, so that a wrong member or index gets its own message and code
  // before the loan is made.
  switch (type->descriptor->kind) {
    case k::TK_STRUCTURE:
    case k::TK_UNION:
      if (member_by_id(type, id) == nullptr) {
        DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data has no member with id '%u'", id);
        return kBad;
      }
      break;
    case k::TK_SEQUENCE:
    case k::TK_ARRAY: {
      uint32_t count = 0;
      // Called just for the count; the returned storage is not needed here.
      element_storage(type, static_cast<uint8_t *>(self->sample), &count);
      if (id >= count) {
        DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the size of the collection", id);
        return kError;
      }
      break;
    }
    case k::TK_BITMASK:
      DD_LOG(GLOG_LEVEL_ERROR, "Bitmasks can have only boolean values as members");
      return kError;
    default:
      DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data is not an aggregated or collection type data");
      return kBad;
  }
  *value = dds_DynamicData_loan_value(self, id);
  return kOk;
}

// Moves the sample of `value` into this data without a deep copy, then gives up the record through
// dds_DynamicData_return_loaned_value. The error returns before that move leave the sample with
// `value`, so it is still the caller's. A null `value` makes an optional member absent.
dds_ReturnCode_t dds_DynamicData_set_complex_value(dds_DynamicData *self, uint32_t id, dds_DynamicData *value) {
  if (const dds_ReturnCode_t r = check_data(self, nullptr, false); r != kOk) return r;
  const dds_DynamicType *type = resolve(self->type);
  auto *base = static_cast<uint8_t *>(self->sample);
  ComplexPlace place;
  switch (type->descriptor->kind) {
    case k::TK_STRUCTURE:
    case k::TK_UNION: {
      const dds_DynamicTypeMember *m = member_by_id(type, id);
      if (m == nullptr) {
        DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data has no member with id '%u'", id);
        return kBad;
      }
      place.type = m->descriptor->type;
      // The slot is needed rather than the value, because for a pointer-held member the pointer
      // itself is replaced.
      place.slot = member_slot(type, m, base);
      place.optional = m->descriptor->is_optional;
      place.allocated = member_held_by_pointer(m);
      place.name = m->descriptor->name;
      if (place.slot == nullptr) return kBad;
      break;
    }
    case k::TK_ARRAY:
    case k::TK_SEQUENCE: {
      // Elements cannot be absent, so null has a meaning only for members.
      if (value == nullptr) {
        DD_LOG(GLOG_LEVEL_ERROR, "Invalid complex value");
        return kBad;
      }
      Elements e;
      if (!elements_of(type, &e)) return kBad;
      uint32_t count = 0;
      uint8_t *storage = element_storage(type, base, &count);
      place.type = e.type;
      place.allocated = e.allocated;
      if (type->descriptor->kind == k::TK_ARRAY) {
        if (id >= count) {
          DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the size of the collection", id);
          return kError;
        }
      } else {
        const uint32_t bound = first_bound(type);
        // Here the index itself must lie below the bound: with bound 4 and one element, index 4 is
        // refused, whereas set_value would append. Bounds of 0 and 0xFFFFFFFF again mean no limit.
        if ((bound != 0 && bound != 0xFFFFFFFFu && id >= bound) ||
            (id >= count && bound != 0 && bound != 0xFFFFFFFFu && count >= bound)) {
          DD_LOG(GLOG_LEVEL_WARN, "The given index '%u' exceeds the maximum size of the collection", id);
          return kError;
        }
        // An index past the end appends one element, whatever its distance. The break skips the
        // slot computation below, which would point outside the storage.
        if (id >= count) {
          place.append_to = sequence_at(e, base, true);
          if (place.append_to == nullptr) return kError;
          break;
        }
      }
      place.slot = storage + static_cast<size_t>(id) * e.stride;
      break;
    }
    case k::TK_BITMASK:
      DD_LOG(GLOG_LEVEL_ERROR, "Bitmasks can have only boolean values as members");
      return kError;
    default:
      DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data is not an aggregated type data");
      return kBad;
  }
  if (value == nullptr) {
    if (!place.optional) {
      DD_LOG(GLOG_LEVEL_ERROR, "The member '%s' is not optional", place.name);
      return kError;
    }
    // A pointer-held value is freed and its slot nulled, and that null is how the getters
    // recognise an absent member. A value stored in place has only its content released.
    if (place.allocated) {
      if (void *old = read_pointer(place.slot); old != nullptr) cdr_free(meta_of(place.type), old);
      write_pointer(place.slot, nullptr);
    } else {
      release_value(place.type, place.slot);
    }
    return kOk;
  }
  const dds_DynamicType *vt = resolve(value->type);
  const dds_DynamicType *pt = resolve(place.type);
  // Types are compared by descriptor, not by address, so a separately built but equal type is
  // accepted. The match matters because the storage is taken over byte for byte.
  if (!valid(value) || value->sample == nullptr || pt == nullptr || pt->descriptor == nullptr ||
      !dds_TypeDescriptor_equals(vt->descriptor, pt->descriptor)) {
    DD_LOG(GLOG_LEVEL_ERROR, "The given dynamic data value is not consistent with the type definition");
    return kBad;
  }
  const cdr_meta *meta = meta_of(place.type);
  if (place.append_to != nullptr) {
    // A sequence of separately allocated elements stores pointers, so the address of the sample
    // pointer is passed; otherwise the sample's own bytes become the element.
    const bool ok = place.allocated ? sequence_append(place.append_to, &value->sample)
                                    : sequence_append(place.append_to, value->sample);
    if (!ok) {
      DD_OUT_OF_MEMORY();
      return kError;
    }
    // The bytes now live in the sequence, along with the pointers inside them, so only the emptied
    // top-level block is freed. For allocated elements the block itself became the element and
    // must stay.
    if (!place.allocated) std::free(value->sample);
  } else if (place.allocated) {
    // The old value goes before its pointer is overwritten, as nothing else in the slot refers to
    // it.
    if (void *old = read_pointer(place.slot); old != nullptr) cdr_free(meta, old);
    write_pointer(place.slot, value->sample);
  } else {
    // The place's content goes, the value's top-level storage moves in and
    // its now empty block is freed.
    release_value(place.type, place.slot);
    // A shallow copy of the top level: nested pointers move with it and now belong to this data,
    // which is why the block is then freed without releasing its content.
    std::memcpy(place.slot, value->sample, meta->size);
    std::free(value->sample);
  }
  // The sample now belongs to this data, so the record must not carry it into the return call
  // below, where it could be released a second time.
  value->sample = nullptr;
  return dds_DynamicData_return_loaned_value(self, value);
}

}  // extern "C"
