// Type and member descriptors: consistency, equality, copies, release, and
// the fills from a type description's records.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dynamic_type_internal.h"
#include "typeobject.h"

namespace korvo::dyntype {

// Fills a fixed 256-byte name buffer. A null source gives an empty name. Otherwise at most 255
// bytes are copied and the last place is kept for the terminator, so a 300-character name is cut
// to its first 255. The buffer is not cleared past the terminator, so names must be compared as
// strings and not as raw memory.
void copy_name(char (&to)[256], const char *from) {
  if (from == nullptr) {
    to[0] = '\0';
    return;
  }
  const size_t n = strnlen(from, 255);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

uint32_t bound_length(const dds_UnsignedLongSeq *bound) {
  return dds_UnsignedLongSeq_length(bound);
}

// True for the four kinds whose types list members of their own: fields, branches, enumerators or
// flags.
bool kind_has_members(uint8_t kind) {
  return kind == TK_STRUCTURE || kind == TK_UNION || kind == TK_ENUM || kind == TK_BITMASK;
}

// Takes ownership of an unregistered type. On success the same pointer comes back, now held by the
// factory, and is to be given up through release_type. On failure the type is deleted here and
// null is returned, so the caller must not touch the old pointer. A null type passes straight
// through, which lets a failed clone be handed in unchecked. The context text is put in front of
// the log messages.
dds_DynamicType *register_type(dds_DynamicType *type, const char *context) {
  if (type == nullptr) return nullptr;
  dds_DynamicTypeBuilderFactory *factory = dds_DynamicTypeBuilderFactory_get_instance();
  if (factory == nullptr) {
    DT_LOG(GLOG_LEVEL_FATAL, "%sFailed to get DynamicTypeBuilderFactory", context);
    DynamicType_delete(type);
    return nullptr;
  }
  if (!DynamicTypeBuilderFactory_add_type(factory, type)) {
    DT_LOG(GLOG_LEVEL_ERROR, "%sFailed to add type", context);
    DynamicType_delete(type);
    return nullptr;
  }
  return type;
}

// A null result covers both a failed clone and a failed registration.
dds_DynamicType *clone_registered(const dds_DynamicType *type) {
  return register_type(DynamicType_clone(type), "");
}

// Counterpart of register_type: registered types go back through the factory rather than being
// deleted directly. Null is accepted, so the descriptor release code can pass unset references.
// With no current factory the call does nothing.
void release_type(dds_DynamicType *type) {
  if (type == nullptr) return;
  dds_DynamicTypeBuilderFactory *factory = DynamicTypeBuilderFactory_get_current();
  if (factory != nullptr) dds_DynamicTypeBuilderFactory_delete_type(factory, type);
}

}  // namespace korvo::dyntype

using namespace korvo::dyntype;

namespace {

// A union selects its branch by an integral value: boolean, byte, the
// integers, the characters, enumerations and bitmasks (the IDL front-end
// takes a bitmask discriminator), or an alias of one of these.
// Anything else has no labels to compare, and its written description would
// not read back.
bool discriminator_kind_allowed(const dds_DynamicType *type) {
  // Follows aliases until a concrete kind decides. The depth limit ends a very long or circular
  // alias chain, which is then refused: at most 64 types are looked at, so 63 aliases in front of
  // an integer still pass. A null type or a missing descriptor also ends the loop with false, so a
  // union without a discriminator is not consistent.
  for (int depth = 0; type != nullptr && type->descriptor != nullptr && depth < 64; ++depth) {
    const dds_TypeDescriptor *d = type->descriptor;
    switch (d->kind) {
      case k::TK_BOOLEAN:
      case k::TK_BYTE:
      case k::TK_INT8:
      case k::TK_UINT8:
      case k::TK_INT16:
      case k::TK_UINT16:
      case k::TK_INT32:
      case k::TK_UINT32:
      case k::TK_INT64:
      case k::TK_UINT64:
      case k::TK_CHAR8:
      case k::TK_CHAR16:
      case k::TK_ENUM:
      case k::TK_BITMASK:
        return true;
      case k::TK_ALIAS:
        type = d->base_type;
        break;
      default:
        return false;
    }
  }
  return false;
}

// Checks the referenced types first, recursively, and then the shape the kind asks for. An unset
// reference is skipped here; the switch decides whether the kind needs it.
bool type_consistent(const dds_TypeDescriptor *d) {
  for (const dds_DynamicType *ref : {d->base_type, d->discriminator_type, d->element_type}) {
    if (ref != nullptr && (ref->descriptor == nullptr || !type_consistent(ref->descriptor))) return false;
  }
  const uint32_t n = bound_length(d->bound);
  const bool element = d->element_type != nullptr;
  switch (d->kind) {
    case k::TK_UNION:
      return discriminator_kind_allowed(d->discriminator_type) && !element && n == 0;
    // An array needs one bound per dimension, so bounds {3, 4} give n = 2 and pass, while the same
    // pair on a sequence fails the limit of one below.
    case k::TK_ARRAY:
      return element && n >= 1;
    case k::TK_SEQUENCE:
      return element && n <= 1;
    case k::TK_STRING8:
    case k::TK_STRING16:
    case k::TK_ENUM:
    case k::TK_BITMASK:
      return !element && n <= 1;
    // Structures, aliases and the remaining kinds may carry neither an element type nor a bound.
    default:
      return !element && n == 0;
  }
}

// Whether the text reads wholly as a value of the kind.
bool default_fits(uint8_t kind, const char *text) {
  switch (kind) {
    case k::TK_BOOLEAN:
      return strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0;
    case k::TK_BYTE:
    case k::TK_INT16:
    case k::TK_INT32:
    case k::TK_INT64:
    case k::TK_UINT16:
    case k::TK_UINT32:
    case k::TK_UINT64:
    case k::TK_INT8:
    case k::TK_UINT8: {
      // Base 0 lets the prefix choose the radix: "0x1F" reads as 31 and "010" as 8. The end
      // pointer must have moved and must stand on the terminator, so both "" and "12abc" are
      // refused.
      char *end = nullptr;
      errno = 0;
      (void)std::strtoll(text, &end, 0);
      return end != text && *end == '\0';
    }
    case k::TK_FLOAT32:
    case k::TK_FLOAT64:
    case k::TK_FLOAT128: {
      char *end = nullptr;
      (void)std::strtod(text, &end);
      return end != text && *end == '\0';
    }
    // Strings, characters, enumerations and the other kinds take any text as a default.
    default:
      return true;
  }
}

// An unset reference equals only another unset one; two set references are compared as types, not
// as pointers.
bool same_type(const dds_DynamicType *a, const dds_DynamicType *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return dds_DynamicType_equals(a, b);
}

bool same_bound(const dds_UnsignedLongSeq *a, const dds_UnsignedLongSeq *b) {
  const uint32_t n = dds_UnsignedLongSeq_length(a);
  if (n != dds_UnsignedLongSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (dds_UnsignedLongSeq_get(a, i) != dds_UnsignedLongSeq_get(b, i)) return false;
  }
  return true;
}

// A missing label list and an empty one count as different, since the null test comes before the
// lengths are compared.
bool same_labels(const dds_LongSeq *a, const dds_LongSeq *b) {
  if (a == nullptr || b == nullptr) return a == b;
  const uint32_t n = dds_LongSeq_length(a);
  if (n != dds_LongSeq_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (dds_LongSeq_get(a, i) != dds_LongSeq_get(b, i)) return false;
  }
  return true;
}

// A registered copy of a referenced type in *slot; false when it cannot be made.
bool copy_reference(dds_DynamicType **slot, const dds_DynamicType *source) {
  *slot = nullptr;
  // An absent source is a success with an empty slot, so callers can copy optional references
  // without testing them first.
  if (source == nullptr) return true;
  *slot = clone_registered(source);
  return *slot != nullptr;
}

// The dynamic type of a record: a builder made from it, built and registered.
dds_DynamicType *built_from(const cdr_meta *record) {
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create_from_meta(record);
  if (builder == nullptr) return nullptr;
  dds_DynamicType *type = DynamicTypeBuilderFactory_build_registered(builder);
  // The builder is only a tool here and is deleted whether or not the build succeeded; a null type
  // simply passes on to the caller.
  DynamicTypeBuilder_delete(builder);
  return type;
}

// Makes a bound sequence holding the given values in order, or null if any step fails; a
// half-filled sequence is never returned. A value of 0 is still stored, so {0} gives a sequence of
// length 1, not an empty one.
dds_UnsignedLongSeq *bound_of(std::initializer_list<uint32_t> values) {
  dds_UnsignedLongSeq *bound = dds_UnsignedLongSeq_create(static_cast<uint32_t>(values.size()));
  if (bound == nullptr) return nullptr;
  for (uint32_t v : values) {
    if (dds_UnsignedLongSeq_add(bound, v) == 0) {
      dds_UnsignedLongSeq_delete(bound);
      return nullptr;
    }
  }
  return bound;
}

// Any value other than appendable or mutable is taken as final.
uint32_t extensibility_of(uint32_t cdr_extensibility) {
  switch (cdr_extensibility) {
    case CDR_EXTENSIBILITY_APPENDABLE:
      return dds_APPENDABLE_EXTENSIBILITY;
    case CDR_EXTENSIBILITY_MUTABLE:
      return dds_MUTABLE_EXTENSIBILITY;
    default:
      return dds_FINAL_EXTENSIBILITY;
  }
}

}  // namespace

// Releases what the descriptor owns but not the descriptor itself, and leaves the pointers as they
// were. The caller must then clear, discard or free the structure, or a later release would hit
// the same pointers again.
void TypeDescriptor_fini(dds_TypeDescriptor *d) {
  if (d == nullptr) return;
  release_type(d->base_type);
  release_type(d->discriminator_type);
  release_type(d->element_type);
  dds_UnsignedLongSeq_delete(d->bound);
}

// Same contract as TypeDescriptor_fini. The default text is released with free, so it must come
// from the C allocator, as the strndup in the copy does.
void MemberDescriptor_fini(dds_MemberDescriptor *d) {
  if (d == nullptr) return;
  release_type(d->type);
  std::free(d->default_value);
  dds_LongSeq_delete(d->label);
}

// For descriptors that were themselves allocated with malloc or calloc; one on the stack or inside
// another object needs the fini or finalize form. Null is harmless.
void TypeDescriptor_delete(dds_TypeDescriptor *d) {
  TypeDescriptor_fini(d);
  std::free(d);
}

void MemberDescriptor_delete(dds_MemberDescriptor *d) {
  MemberDescriptor_fini(d);
  std::free(d);
}

// Fills d from a type record and returns false on failure. The checks before the memset leave d
// untouched; later failures go through the fail helper and leave it zeroed.
bool TypeDescriptor_fill_with_meta(dds_TypeDescriptor *d, const cdr_meta *meta) {
  if (d == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (meta == nullptr) {
    DT_NULL("meta");
    return false;
  }
  if (dds_DynamicTypeBuilderFactory_get_instance() == nullptr) {
    DT_LOG(GLOG_LEVEL_FATAL, "Failed to get DynamicTypeBuilderFactory");
    return false;
  }
  // A record that links to another type is only a reference, so the linked record is the one
  // described.
  const cdr_meta *r = meta->linked_type != nullptr ? meta->linked_type : meta;
  const uint8_t kind = korvo::xtypes::TypeIdentifier_cdr_type_to_type_kind(r->kind);
  if (kind == TK_NONE) {
    DT_LOG(GLOG_LEVEL_ERROR, "Invalid type kind: %u", 0u);
    return false;
  }
  std::memset(d, 0, sizeof *d);
  // A failure releases what was made so far and leaves the descriptor empty.
  const auto fail = [d](const char *why) {
    // A null reason means the cause was already logged, as on the out-of-memory path.
    if (why != nullptr) DT_LOG(GLOG_LEVEL_ERROR, "Failed to fill type descriptor: %s", why);
    TypeDescriptor_fini(d);
    std::memset(d, 0, sizeof *d);
    return false;
  };
  d->kind = kind;
  copy_name(d->name, r->type_name);
  bool ok = true;
  const cdr_meta *element = nullptr;
  switch (r->kind) {
    case CDR_KIND_STRING:
    case CDR_KIND_WSTRING:
      ok = (d->bound = bound_of({r->maximum})) != nullptr;
      break;
    case CDR_KIND_SEQUENCE:
      ok = (d->bound = bound_of({r->maximum})) != nullptr;
      // The element's record follows directly after the sequence's own. It is only pointed at here
      // and checked after the switch, before it is used.
      element = r + 1;
      break;
    case CDR_KIND_ARRAY: {
      d->bound = dds_UnsignedLongSeq_create(8);
      // The first dimension is stored unconditionally; later ones are added until the first 0 or
      // the eighth slot. Dimensions {3, 4, 0, ...} thus give the bound {3, 4}.
      ok = d->bound != nullptr && dds_UnsignedLongSeq_add(d->bound, r->dimensions[0]) != 0;
      for (int i = 1; ok && i < 8 && r->dimensions[i] != 0; ++i) {
        ok = dds_UnsignedLongSeq_add(d->bound, r->dimensions[i]) != 0;
      }
      element = r + 1;
      break;
    }
    case CDR_KIND_ENUM:
    case CDR_KIND_BITMASK:
      ok = (d->bound = bound_of({r->bit_bound})) != nullptr;
      break;
    case CDR_KIND_ALIAS:
    case CDR_KIND_STRUCT: {
      // An alias's related type is the record after it; a structure's base
      // is a record of its own.
      const cdr_meta *base = r->kind == CDR_KIND_STRUCT ? r->base : r->member_count != 0 ? r + 1 : nullptr;
      if (base != nullptr && (d->base_type = built_from(base)) == nullptr) return fail("Failed to create base type");
      break;
    }
    case CDR_KIND_UNION:
      // A union record without a discriminator still fills successfully, but the consistency check
      // will refuse the resulting descriptor.
      if (r->discriminator == nullptr) break;
      d->discriminator_type = built_from(r->discriminator);
      if (d->discriminator_type == nullptr) {
        return fail("Failed to create discriminator type");
      }
      break;
    default:
      break;
  }
  // Only a failed bound sequence clears ok; type-building failures have already returned with
  // their own message.
  if (!ok) {
    DT_OUT_OF_MEMORY();
    return fail(nullptr);
  }
  if (element != nullptr) {
    // The member count is tested first because a count of 0 means no record follows, and element
    // must not be read in that case.
    if (r->member_count == 0 || element->kind == 0) {
      return fail("Invalid element type");
    }
    d->element_type = built_from(element);
    if (d->element_type == nullptr) {
      return fail("Failed to create element type");
    }
  }
  d->extensibility_kind = extensibility_of(r->extensibility);
  d->is_nested = r->nested != 0;
  return true;
}

// Fills d from a member's record; index is the position the caller assigns. The record's default
// text is not read, so default_value stays null.
bool MemberDescriptor_fill_with_meta(dds_MemberDescriptor *d, const cdr_meta *meta, uint32_t index) {
  if (d == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (meta == nullptr) {
    DT_NULL("meta");
    return false;
  }
  std::memset(d, 0, sizeof *d);
  copy_name(d->name, meta->name);
  d->id = meta->id;
  // The type comes from the linked record when there is one, while name, id, labels and flags are
  // read from the member's own record.
  const cdr_meta *typed = meta->linked_type != nullptr ? meta->linked_type : meta;
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create_from_meta(typed);
  if (builder == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to fill member descriptor: Failed to create DynamicTypeBuilder");
    return false;
  }
  // Built without registering, so that the literal slots can be written into the type's metadata
  // before the factory receives it.
  dds_DynamicType *type = DynamicTypeBuilder_build(builder);
  DynamicTypeBuilder_delete(builder);
  if (type == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to fill member descriptor: Failed to create DynamicType");
    return false;
  }
  // An enumerator's value or a flag's position travels in the bound slots of
  // the member type's own record, where dynamic data and the snippet writer
  // read it. Only scalar records carry one (a union's slots hold its
  // discriminator).
  if (cdr_type_is_primitive(meta->kind) && type->metadata != nullptr) {
    // Copies from meta and not from typed, because the value belongs to the member. The two slots
    // are 8 bytes together.
    std::memcpy(type->metadata->dimensions, meta->dimensions, 2 * sizeof(uint32_t));
    type->literal_from_description = true;
  }
  dds_DynamicTypeBuilderFactory *factory = dds_DynamicTypeBuilderFactory_get_instance();
  if (factory == nullptr || !DynamicTypeBuilderFactory_add_type(factory, type)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to fill member descriptor: Failed to create DynamicType");
    // The type never reached the factory, so it is deleted directly instead of going through
    // release_type.
    DynamicType_delete(type);
    return false;
  }
  // Stored only after registration, because MemberDescriptor_fini gives the type back through the
  // factory.
  d->type = type;
  d->index = index;
  // Without labels d->label stays null rather than becoming an empty sequence, which same_labels
  // would treat as different.
  const uint32_t labels = cdr_sequence_length(meta->labels);
  if (labels != 0) {
    d->label = dds_LongSeq_create(8);
    bool ok = d->label != nullptr;
    for (uint32_t i = 0; ok && i < labels; ++i) {
      // Labels are read as 64-bit values and narrowed to 32 bits, so 0xFFFFFFFFFFFFFFFF becomes
      // the label -1.
      ok = dds_LongSeq_add(d->label, static_cast<int32_t>(cdr_sequence_get_u64(meta->labels, i))) != 0;
    }
    if (!ok) {
      DT_OUT_OF_MEMORY();
      // The type is already registered and owned by d at this point, so the release covers it
      // along with the partial label list.
      MemberDescriptor_fini(d);
      std::memset(d, 0, sizeof *d);
      return false;
    }
  }
  // The masked bits are compared without shifting. Values other than 2 and 3, including 0 when
  // nothing was set, mean discard.
  switch (meta->flags & CDR_FLAG_TRY_CONSTRUCT_MASK) {
    case 2:
      d->try_construct_kind = dds_USE_DEFAULT_TRY_CONSTRUCT;
      break;
    case 3:
      d->try_construct_kind = dds_TRIM_TRY_CONSTRUCT;
      break;
    default:
      d->try_construct_kind = dds_DISCARD_TRY_CONSTRUCT;
      break;
  }
  d->is_key = meta->key != 0;
  d->is_optional = (meta->flags & CDR_FLAG_OPTIONAL) != 0;
  d->is_must_understand = (meta->flags & CDR_FLAG_MUST_UNDERSTAND) != 0;
  d->is_default_label = (meta->flags & CDR_FLAG_DEFAULT_LABEL) != 0;
  d->is_shared = (meta->flags & CDR_FLAG_EXTERNAL) != 0;
  return true;
}

extern "C" {

bool dds_TypeDescriptor_is_consistent(const dds_TypeDescriptor *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  return type_consistent(self);
}

// A member needs a name and a type that has a descriptor and is itself consistent. An empty
// default text counts as no default, so it is not tested against the kind.
bool dds_MemberDescriptor_is_consistent(const dds_MemberDescriptor *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (self->name[0] == '\0' || self->type == nullptr || self->type->descriptor == nullptr) return false;
  if (!type_consistent(self->type->descriptor)) return false;
  if (self->default_value != nullptr && self->default_value[0] != '\0') {
    // The kind is the member type's own and aliases are not followed, so a default on an alias
    // type is accepted as any text.
    return default_fits(self->type->descriptor->kind, self->default_value);
  }
  return true;
}

bool dds_TypeDescriptor_equals(const dds_TypeDescriptor *self, const dds_TypeDescriptor *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return false;
  }
  // The cheap kind and name comparisons come first, so the type comparisons run only when those
  // agree.
  return self->kind == other->kind && strncmp(self->name, other->name, 256) == 0 &&
         same_type(self->base_type, other->base_type) &&
         same_type(self->discriminator_type, other->discriminator_type) && same_bound(self->bound, other->bound) &&
         same_type(self->element_type, other->element_type) && self->extensibility_kind == other->extensibility_kind &&
         self->is_nested == other->is_nested;
}

bool dds_MemberDescriptor_equals(const dds_MemberDescriptor *self, const dds_MemberDescriptor *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return false;
  }
  // Defaults are compared as text, so "1" and "0x1" differ, and so do a null default and an empty
  // one. The pointer comparison is used only when at least one side is null, where it is true just
  // for two nulls.
  const bool defaults = (self->default_value == nullptr || other->default_value == nullptr)
                            ? self->default_value == other->default_value
                            : std::strcmp(self->default_value, other->default_value) == 0;
  return strncmp(self->name, other->name, 256) == 0 && self->id == other->id && same_type(self->type, other->type) &&
         defaults && self->index == other->index && same_labels(self->label, other->label) &&
         self->try_construct_kind == other->try_construct_kind && self->is_key == other->is_key &&
         self->is_optional == other->is_optional && self->is_must_understand == other->is_must_understand &&
         self->is_default_label == other->is_default_label && self->is_shared == other->is_shared;
}

dds_ReturnCode_t dds_TypeDescriptor_copy_from(dds_TypeDescriptor *self, const dds_TypeDescriptor *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // The copy is built in a zeroed local and assigned to self only when complete, so a failure
  // leaves self unchanged. The zeroing also matters for cleanup: members not reached yet are null
  // when TypeDescriptor_fini runs.
  dds_TypeDescriptor copy{};
  copy.kind = other->kind;
  copy_name(copy.name, other->name);
  // The referenced types are cloned and registered anew, so the copy holds its own references and
  // can be released independently of the source.
  bool ok = copy_reference(&copy.base_type, other->base_type) &&
            copy_reference(&copy.discriminator_type, other->discriminator_type);
  if (ok && other->bound != nullptr) ok = (copy.bound = dds_UnsignedLongSeq_clone(other->bound)) != nullptr;
  ok = ok && copy_reference(&copy.element_type, other->element_type);
  if (!ok) {
    DT_OUT_OF_MEMORY();
    TypeDescriptor_fini(&copy);
    return dds_RETCODE_ERROR;
  }
  copy.extensibility_kind = other->extensibility_kind;
  copy.is_nested = other->is_nested;
  *self = copy;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_MemberDescriptor_copy_from(dds_MemberDescriptor *self, const dds_MemberDescriptor *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // Works as in the type descriptor copy: a zeroed local collects the owned parts, and self
  // changes only on success.
  dds_MemberDescriptor copy{};
  copy_name(copy.name, other->name);
  copy.id = other->id;
  bool ok = copy_reference(&copy.type, other->type);
  if (ok && other->default_value != nullptr) {
    ok = (copy.default_value = strndup(other->default_value, 256)) != nullptr;
  }
  copy.index = other->index;
  // A null label list stays null in the copy, so that the copy still compares equal to its source.
  if (ok && other->label != nullptr) ok = (copy.label = dds_LongSeq_clone(other->label)) != nullptr;
  if (!ok) {
    DT_OUT_OF_MEMORY();
    MemberDescriptor_fini(&copy);
    return dds_RETCODE_ERROR;
  }
  copy.try_construct_kind = other->try_construct_kind;
  copy.is_key = other->is_key;
  copy.is_optional = other->is_optional;
  copy.is_must_understand = other->is_must_understand;
  copy.is_default_label = other->is_default_label;
  copy.is_shared = other->is_shared;
  *self = copy;
  return dds_RETCODE_OK;
}

// Empties a descriptor whose storage belongs to the caller; the structure itself is not freed.
dds_ReturnCode_t dds_TypeDescriptor_finalize(dds_TypeDescriptor *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  TypeDescriptor_fini(self);
  // Clears the pointers just released, so a second finalize finds nothing left to release.
  std::memset(self, 0, sizeof *self);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_MemberDescriptor_finalize(dds_MemberDescriptor *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  MemberDescriptor_fini(self);
  // Leaves an empty member descriptor, with no name or type, which the consistency check refuses
  // until it is filled again.
  std::memset(self, 0, sizeof *self);
  return dds_RETCODE_OK;
}

}  // extern "C"
