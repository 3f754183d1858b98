// Dynamic types and their members: making a type from a builder, building,
// cloning, deleting, the metastring snippets, getters and comparisons.
#include <korvodds/stringstream.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cdr_record.h"
#include "dynamic_type_internal.h"
#include "typeobject.h"

using namespace korvo::dyntype;

namespace {

// A result of 0 means the kind has no code; both snippet writers treat that as a failure.
char kind_code(uint8_t kind) {
  return korvo::xtypes::TypeIdentifier_type_kind_to_cdr_type(kind);
}

// The list owns its members through `slots`. The two maps hold the same pointers, so only the
// slots are walked, and empty slots are harmless because DynamicTypeMember_delete ignores null.
void delete_members(MemberList *members) {
  if (members == nullptr) return;
  for (dds_DynamicTypeMember *m : members->slots) DynamicTypeMember_delete(m);
  delete members;
}

// Slots of the base type's member list (the inherited members), 0 without.
size_t inherited_slots(const dds_TypeDescriptor *d) {
  if (d->base_type == nullptr || d->base_type->members == nullptr) return 0;
  // Other kinds can carry a base_type too, but they take over no slots from it, so nothing may be
  // subtracted or skipped for them.
  if (d->kind != TK_STRUCTURE && d->kind != TK_UNION) return 0;
  return d->base_type->members->slots.size();
}

// Appends the attributes of one record, a comma between two.
class Attributes {
 public:
  explicit Attributes(pn_stringstream *out) : out_(out) {}
  template <typename... Args>
  void add(const char *format, Args... args) {
    // A failure sticks: once ok_ is false, later calls write nothing. Callers can therefore add a
    // whole run of attributes and ask ok() once at the end.
    if (ok_ && !first_) ok_ = pn_stringstream_add_char(out_, ',') != 0;
    first_ = false;
    if (!ok_) return;
    if constexpr (sizeof...(Args) == 0) {
      ok_ = pn_stringstream_append_fmt(out_, "%s", format) != 0;  // a plain text, never a format
    } else {
      ok_ = pn_stringstream_append_fmt(out_, format, args...) != 0;
    }
  }
  bool ok() const { return ok_; }

 private:
  // Borrowed: the stream has to outlive this object, and whoever created it also finalizes it.
  pn_stringstream *out_;
  bool first_ = true;
  bool ok_ = true;
};

// Whether a discriminator of this kind code is written as a record of its own
// (the kind code alone does not describe it).
bool discriminator_written_out(char code) {
  // type_attributes and append_trailing both ask this and must get the same answer. A bare
  // "discriminator_type" announces a record that append_trailing then writes, while
  // "discriminator_type=" with a code letter has no record following.
  return code == CDR_KIND_ALIAS || code == CDR_KIND_ENUM || code == CDR_KIND_BITMASK;
}

// The attributes a type contributes to its own record or to the record of a
// member of that type (items 1 to 7 of both writers).
void type_attributes(const dds_DynamicType *type, Attributes *a) {
  const dds_TypeDescriptor *d = type->descriptor;
  if (d->name[0] != '\0') a->add("type=%.255s", d->name);
  if (type->members != nullptr) {
    size_t n = type->members->slots.size();
    // Slot 0 of a union holds the implicit discriminator, which is not counted as a member.
    if (d->kind == TK_UNION && n > 0) --n;
    // Inherited members are counted by the base's own record. A structure with 5 slots whose base
    // has 2 writes "member=3". The min keeps the unsigned count from wrapping below zero.
    n -= std::min(n, inherited_slots(d));
    a->add("member=%zu", n);
  }
  if (d->kind == TK_ALIAS) a->add("member=1");
  if (d->bound != nullptr) {
    const uint32_t n = bound_length(d->bound);
    if (d->kind == TK_ARRAY) {
      // A dimension takes at most 10 digits plus a '*', so eight of them need no more than 88
      // characters and the text fits with its terminator. Bounds 3 and 4 give "3*4"; an empty
      // bound sequence leaves the initial "0".
      char text[8 * 11 + 16] = "0";
      int used = 0;
      for (uint32_t i = 0; i < n && i < 8; ++i) {
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), i == 0 ? "%u" : "*%u",
                              dds_UnsignedLongSeq_get(d->bound, i));
      }
      a->add("dimension=%s", text);
    } else if (d->kind == TK_ENUM || d->kind == TK_BITMASK) {
      // Outside arrays just the first bound counts, and an empty sequence is written as 0.
      a->add("bit_bound=%u", n != 0 ? dds_UnsignedLongSeq_get(d->bound, 0) : 0u);
    } else {
      a->add("maximum=%u", n != 0 ? dds_UnsignedLongSeq_get(d->bound, 0) : 0u);
    }
  }
  // This only announces the base; append_trailing writes the base's record after the closing
  // parenthesis.
  if (d->base_type != nullptr && (d->kind == TK_STRUCTURE || d->kind == TK_UNION)) a->add("inherit");
  if (d->discriminator_type != nullptr && d->discriminator_type->descriptor != nullptr) {
    const char code = kind_code(d->discriminator_type->descriptor->kind);
    if (discriminator_written_out(code)) {
      a->add("discriminator_type");
    } else {
      a->add("discriminator_type=%c", code);
    }
  }
  if (d->extensibility_kind == dds_APPENDABLE_EXTENSIBILITY) a->add("extensibility=appendable");
  if (d->extensibility_kind == dds_MUTABLE_EXTENSIBILITY) a->add("extensibility=mutable");
}

// Creates the snippet of the nested type on first use and stores it there, so a type used in
// several places is formatted once. This is why `type` is not const.
bool append_type_snippet(pn_stringstream *out, dds_DynamicType *type) {
  return type->descriptor != nullptr && DynamicType_create_metastring_snippet(type) &&
         pn_stringstream_append_str(out, type->snippet) != 0;
}

// What follows a record of this type: the discriminator written out, the
// base, the element, then the type's own members (not the inherited ones, not
// a union's implicit discriminator in slot 0).
bool append_trailing(pn_stringstream *out, dds_DynamicType *type) {
  // The order here is fixed: discriminator, base, element, members. The records carry no marker of
  // their role, so a reader can tell them apart only by this order and by the attributes written
  // before them.
  const dds_TypeDescriptor *d = type->descriptor;
  if (d->discriminator_type != nullptr) {
    if (d->discriminator_type->descriptor == nullptr) return false;
    if (discriminator_written_out(kind_code(d->discriminator_type->descriptor->kind)) &&
        !append_type_snippet(out, d->discriminator_type)) {
      return false;
    }
  }
  // Written for whatever kind has a base_type, although the "inherit" attribute is added for
  // structures and unions alone.
  if (d->base_type != nullptr && !append_type_snippet(out, d->base_type)) return false;
  if (d->element_type != nullptr && !append_type_snippet(out, d->element_type)) return false;
  if (type->members == nullptr) return true;
  size_t first = inherited_slots(d);
  // With no inherited slots a union still starts at slot 1, past its discriminator; a larger
  // inherited count wins over that.
  if (d->kind == TK_UNION) first = std::max<size_t>(first, 1);
  for (size_t i = first; i < type->members->slots.size(); ++i) {
    dds_DynamicTypeMember *m = type->members->slots[i];
    // An empty slot makes the whole text fail, since the "member=" count already includes it.
    if (m == nullptr || !DynamicTypeMember_create_metastring_snippet(m)) return false;
    if (pn_stringstream_append_str(out, m->snippet) == 0) return false;
  }
  return true;
}

}  // namespace

// Picks the first source that applies: the value in the literal's metadata, then a default_value
// that is entirely a number, then the member's index. The descriptor and its type must not be
// null; neither is checked here.
int64_t DynamicTypeMember_enumerator_value(const dds_DynamicTypeMember *member) {
  const dds_MemberDescriptor *m = member->descriptor;
  if (m->type->literal_from_description && m->type->metadata != nullptr) return m->type->metadata->value;
  if (m->default_value != nullptr && m->default_value[0] != '\0') {
    char *end = nullptr;
    // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. The text must be used up to its
    // end, so "12abc" is not taken as 12 but falls through to the index.
    const long long v = std::strtoll(m->default_value, &end, 0);
    if (end != m->default_value && *end == '\0') return v;
  }
  return m->index;
}

// Follows the same order as the enumerator value but without the default_value step: the
// metadata's position first, else the index. The descriptor and its type must not be null.
uint32_t DynamicTypeMember_flag_position(const dds_DynamicTypeMember *member) {
  const dds_MemberDescriptor *m = member->descriptor;
  if (m->type->literal_from_description && m->type->metadata != nullptr) return m->type->metadata->position;
  return m->index;
}

// A member held by pointer (optional or external) of a named type is written
// by name only, as the library writes every description's text: its type is
// linked to the record once the text is read.
bool korvo::dyntype::written_as_reference(const dds_DynamicTypeMember *member) {
  // The member writer and link_referenced_types both depend on this test. If they disagreed, a
  // member would be written by name and never linked. A type without a name cannot be referred to,
  // so it is written out in full.
  const dds_MemberDescriptor *m = member->descriptor;
  return (m->is_optional || m->is_shared) && m->type != nullptr && m->type->descriptor != nullptr &&
         m->type->descriptor->name[0] != '\0';
}

namespace {

// Keeps the text written into `out` as *slot, or drops it.
bool keep(pn_stringstream *out, bool ok, char **slot) {
  // The text has to be taken before the stream is finalized. The slot then owns it, and the
  // owner's delete function releases it with std::free.
  if (ok) *slot = pn_stringstream_get(out);
  // Runs on success and failure alike, so the caller must not touch the stream after keep returns.
  pn_stringstream_finalize(out);
  if (ok && *slot == nullptr) ok = false;
  if (!ok) DT_LOG(GLOG_LEVEL_ERROR, "Failed to create cdr metastring");
  return ok;
}

// Shared preconditions of the three lookups. Once it returns true, the descriptor and the member
// list can be used without further checks.
bool lookup_ready(const TypeShape *self, const dds_DynamicTypeMember *member) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (member == nullptr) {
    DT_NULL("member");
    return false;
  }
  if (self->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to get member from DynamicType: Null descriptor");
    return false;
  }
  if (self->descriptor->kind != TK_STRUCTURE && self->descriptor->kind != TK_UNION) {
    DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' is not a structure or a union", self->descriptor->name);
    return false;
  }
  // A structure or union without a member list is refused without a log line; the caller still
  // returns dds_RETCODE_BAD_PARAMETER.
  return self->members != nullptr;
}

dds_ReturnCode_t found(dds_DynamicTypeMember *member, const dds_DynamicTypeMember *m) {
  // Lookups hand out a copy in the caller's member, never a pointer to the member stored in the
  // type.
  return DynamicTypeMember_copy_from(member, m);
}

}  // namespace

// ---- Shared lookups (types and builders) --------------------------------------

namespace {

// What `get` reads from an object's descriptor, or `failure` (logged) for a
// null object or one without descriptor.
template <typename Object, typename T, typename Get>
T read_descriptor(const Object *self, const char *what, T failure, Get get) {
  if (self == nullptr) {
    DT_NULL("self");
    return failure;
  }
  if (self->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "%s: Null descriptor", what);
    return failure;
  }
  // `get` runs only with a descriptor present. T is deduced from `failure` alone, so the type of
  // that argument fixes the return type; this is why callers spell it out, as in uint8_t{TK_NONE}
  // or a cast nullptr.
  return get(self->descriptor);
}

}  // namespace

namespace korvo::dyntype {

uint8_t shape_get_kind(const TypeShape *self) {
  return read_descriptor(self, "Failed to get TypeKind from DynamicType", uint8_t{TK_NONE},
                         [](const dds_TypeDescriptor *d) { return d->kind; });
}

const char *shape_get_name(const TypeShape *self) {
  // The name returned is the descriptor's own storage, so it must not be freed or used after the
  // type is deleted.
  return read_descriptor(self, "Failed to get name from DynamicType", static_cast<const char *>(nullptr),
                         [](const dds_TypeDescriptor *d) -> const char * { return d->name; });
}

uint32_t shape_get_member_count(const TypeShape *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return 0;
  }
  if (self->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to get member count from DynamicType: Null descriptor");
    return 0;
  }
  if (self->descriptor->kind != TK_STRUCTURE && self->descriptor->kind != TK_UNION) {
    DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' is not a structure or a union", self->descriptor->name);
    return 0;
  }
  // Counts slots as they are, including inherited members, a union's discriminator and empty
  // slots. It can thus exceed the "member=" number in the metastring: a union with 3 cases has 4
  // slots but writes "member=3".
  return self->members != nullptr ? static_cast<uint32_t>(self->members->slots.size()) : 0;
}

// `quote` puts the id and index between quotes (the builder's wording).
dds_ReturnCode_t shape_get_member(const TypeShape *self, dds_DynamicTypeMember *member, uint32_t id, bool quote) {
  if (!lookup_ready(self, member)) return dds_RETCODE_BAD_PARAMETER;
  // The id is the one stored in the member's descriptor and is unrelated to the slot position; use
  // shape_get_member_by_index for positions.
  auto it = self->members->by_id.find(id);
  if (it == self->members->by_id.end()) {
    if (quote) {
      DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' has no member with id '%u'", self->descriptor->name, id);
    } else {
      DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' has no member with id %u", self->descriptor->name, id);
    }
    return dds_RETCODE_BAD_PARAMETER;
  }
  return found(member, it->second);
}

dds_ReturnCode_t shape_get_member_by_name(const TypeShape *self, dds_DynamicTypeMember *member, const char *name) {
  if (!lookup_ready(self, member)) return dds_RETCODE_BAD_PARAMETER;
  if (name == nullptr) {
    DT_NULL("name");
    return dds_RETCODE_BAD_PARAMETER;
  }
  auto it = self->members->by_name.find(name);
  if (it == self->members->by_name.end()) {
    DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' has no member with name %s", self->descriptor->name, name);
    return dds_RETCODE_BAD_PARAMETER;
  }
  return found(member, it->second);
}

dds_ReturnCode_t shape_get_member_by_index(const TypeShape *self, dds_DynamicTypeMember *member, uint32_t index,
                                           bool quote) {
  if (!lookup_ready(self, member)) return dds_RETCODE_BAD_PARAMETER;
  // The range test must come first, as it protects the slot access. An empty slot is reported like
  // an index past the end. In a union, index 0 is the discriminator.
  if (index >= self->members->slots.size() || self->members->slots[index] == nullptr) {
    if (quote) {
      DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' has no member with index '%u'", self->descriptor->name, index);
    } else {
      DT_LOG(GLOG_LEVEL_WARN, "Dynamic type '%s' has no member with index %u", self->descriptor->name, index);
    }
    return dds_RETCODE_BAD_PARAMETER;
  }
  return found(member, self->members->slots[index]);
}

// Same slot count and pairwise equal members (both lists absent counts as equal).
bool same_members(const MemberList *a, const MemberList *b) {
  // A missing list equals only another missing list; against an empty list the result is false.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->slots.size() != b->slots.size()) return false;
  // Position matters: the same members in another order compare as different.
  for (size_t i = 0; i < a->slots.size(); ++i) {
    const dds_DynamicTypeMember *x = a->slots[i];
    const dds_DynamicTypeMember *y = b->slots[i];
    // Two empty slots match; an empty slot against a filled one does not.
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    if (!dds_DynamicTypeMember_equals(x, y)) return false;
  }
  return true;
}

}  // namespace korvo::dyntype

// ---- Members ------------------------------------------------------------------

namespace {

// Links the types of members written by name only (anywhere in the type) to
// their records of `meta`; the codecs follow the link to the value.
void link_referenced_types(const dds_DynamicType *type, cdr_meta *meta, size_t depth) {
  // The depth limit ends the walk for types nested too deeply or reachable from themselves.
  if (type == nullptr || type->descriptor == nullptr || depth > kMaxNesting) return;
  const dds_TypeDescriptor *d = type->descriptor;
  for (const dds_DynamicType *ref : {d->base_type, d->discriminator_type, d->element_type}) {
    link_referenced_types(ref, meta, depth + 1);
  }
  if (type->members == nullptr) return;
  for (const dds_DynamicTypeMember *m : type->members->slots) {
    if (m == nullptr || m->descriptor == nullptr) continue;
    // A referenced type is registered but not entered, because its contents are not part of this
    // text. Members written out in full are entered, as they may hold references further down.
    if (written_as_reference(m)) {
      // The records in `meta` then refer to metadata owned by the member's type, so that type has
      // to live as long as `meta` is used.
      if (m->descriptor->type->metadata != nullptr) cdr_register_type(meta, m->descriptor->type->metadata);
    } else {
      link_referenced_types(m->descriptor->type, meta, depth + 1);
    }
  }
}

}  // namespace

// Returns a member owning its own copy of `descriptor`, or null. The flag fields, snippet and
// record links are not set here; DynamicTypeMember_clone adds the flags.
dds_DynamicTypeMember *DynamicTypeMember_create(const dds_MemberDescriptor *descriptor) {
  auto *member = new (std::nothrow) dds_DynamicTypeMember;
  auto *copy = static_cast<dds_MemberDescriptor *>(std::calloc(1, sizeof(dds_MemberDescriptor)));
  if (member == nullptr || copy == nullptr || dds_MemberDescriptor_copy_from(copy, descriptor) != dds_RETCODE_OK) {
    // A failed descriptor copy also ends up here, but is not reported as lack of memory.
    if (member == nullptr || copy == nullptr) DT_OUT_OF_MEMORY();
    delete member;
    std::free(copy);
    return nullptr;
  }
  member->descriptor = copy;
  return member;
}

// The snippet and the record links are left out on purpose of ownership: the links point into the
// metadata of the source's type, and DynamicType_build_members sets them anew for the type that
// receives the clone.
dds_DynamicTypeMember *DynamicTypeMember_clone(const dds_DynamicTypeMember *source) {
  if (source == nullptr || source->descriptor == nullptr) return nullptr;
  dds_DynamicTypeMember *member = DynamicTypeMember_create(source->descriptor);
  if (member == nullptr) return nullptr;
  member->bitmask_flag = source->bitmask_flag;
  member->enumerator = source->enumerator;
  return member;
}

dds_ReturnCode_t DynamicTypeMember_copy_from(dds_DynamicTypeMember *destination, const dds_DynamicTypeMember *source) {
  // The new descriptor is completed before the destination is touched, so a failure leaves the
  // destination as it was.
  auto *copy = static_cast<dds_MemberDescriptor *>(std::calloc(1, sizeof(dds_MemberDescriptor)));
  if (copy == nullptr) {
    DT_OUT_OF_MEMORY();
    return dds_RETCODE_ERROR;
  }
  const dds_ReturnCode_t rc = dds_MemberDescriptor_copy_from(copy, source->descriptor);
  if (rc != dds_RETCODE_OK) {
    std::free(copy);
    return rc;
  }
  MemberDescriptor_delete(destination->descriptor);
  destination->descriptor = copy;
  destination->bitmask_flag = source->bitmask_flag;
  destination->enumerator = source->enumerator;
  // The old snippet described the replaced descriptor. Kept, it would be returned as up to date by
  // DynamicTypeMember_create_metastring_snippet.
  std::free(destination->snippet);
  destination->snippet = nullptr;
  // Both record pointers are borrowed from the metadata of the type the source belongs to; they
  // become invalid when that type is deleted.
  destination->owner_record = source->owner_record;
  destination->member_record = source->member_record;
  return dds_RETCODE_OK;
}

void DynamicTypeMember_delete(dds_DynamicTypeMember *member) {
  if (member == nullptr) return;
  // The record pointers are not released here, since the type's metadata owns those records.
  MemberDescriptor_delete(member->descriptor);
  std::free(member->snippet);
  delete member;
}

// ---- Types ------------------------------------------------------------------

dds_DynamicType *DynamicType_create_from_builder(const TypeShape *source) {
  if (source == nullptr) {
    DT_NULL("builder");
    return nullptr;
  }
  if (source->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to clone DynamicType: Null descriptor");
    return nullptr;
  }
  auto *type = new (std::nothrow) dds_DynamicType;
  auto *descriptor = static_cast<dds_TypeDescriptor *>(std::calloc(1, sizeof(dds_TypeDescriptor)));
  if (type == nullptr || descriptor == nullptr) {
    DT_OUT_OF_MEMORY();
    delete type;
    std::free(descriptor);
    return nullptr;
  }
  if (dds_TypeDescriptor_copy_from(descriptor, source->descriptor) != dds_RETCODE_OK) {
    delete type;
    std::free(descriptor);
    return nullptr;
  }
  type->descriptor = descriptor;
  if (source->members == nullptr) return type;
  try {
    type->members = new MemberList;
    // Reserving first means push_back below cannot throw, so a fresh clone always reaches `slots`.
    // If a map insertion throws afterwards, DynamicType_delete still finds and frees that clone.
    type->members->slots.reserve(source->members->slots.size());
    for (const dds_DynamicTypeMember *m : source->members->slots) {
      dds_DynamicTypeMember *clone = nullptr;
      // An empty source slot stays empty in the copy, so that later members keep their index.
      if (m != nullptr && (clone = DynamicTypeMember_clone(m)) == nullptr) {
        DynamicType_delete(type);
        return nullptr;
      }
      type->members->slots.push_back(clone);
      if (clone == nullptr) continue;
      // The maps are keyed from the clone's descriptor and point to the clone, so nothing in them
      // refers back to the source.
      type->members->by_id.emplace(clone->descriptor->id, clone);
      type->members->by_name.emplace(clone->descriptor->name, clone);
    }
  } catch (const std::bad_alloc &) {
    DT_OUT_OF_MEMORY();
    DynamicType_delete(type);
    return nullptr;
  }
  return type;
}

// Turns the builder into a finished type in fixed steps: copy, snippet, metastring, metadata,
// member links. Each step needs the result of the one before, and a failure deletes the partial
// type and returns null.
dds_DynamicType *DynamicTypeBuilder_build(const dds_DynamicTypeBuilder *builder) {
  if (builder == nullptr) {
    DT_NULL("self1");
    return nullptr;
  }
  if (builder->descriptor == nullptr || !dds_TypeDescriptor_is_consistent(builder->descriptor)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to build dynamic type: Inconsistent TypeDescriptor");
    return nullptr;
  }
  if (builder->members != nullptr) {
    for (size_t i = 0; i < builder->members->slots.size(); ++i) {
      // Slots can be empty while a builder is being filled. Writing the text would fail on one
      // anyway; checking here lets the log name the index.
      if (builder->members->slots[i] == nullptr) {
        DT_LOG(GLOG_LEVEL_ERROR, "Failed to build dynamic type: Member index '%u' is empty", static_cast<unsigned>(i));
        return nullptr;
      }
    }
  }
  dds_DynamicType *type = DynamicType_create_from_builder(builder);
  if (type == nullptr) return nullptr;
  if (!DynamicType_create_metastring_snippet(type)) {
    DynamicType_delete(type);
    return nullptr;
  }
  const size_t n = std::strlen(type->snippet);
  // Two characters for the "!a" prefix, n for the snippet and one for the terminator, which the
  // second memcpy brings along with its n + 1.
  type->metastring = static_cast<char *>(std::malloc(n + 3));
  if (type->metastring == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create cdr metastring");
    DynamicType_delete(type);
    return nullptr;
  }
  std::memcpy(type->metastring, "!a", 2);
  std::memcpy(type->metastring + 2, type->snippet, n + 1);
  // Members written by name are linked before the layout: an enumeration
  // known only by name has no width until then.
  cdr_meta *meta = nullptr;
  bool ok = cdr_create(&meta, type->metastring) > 0;
  if (ok) link_referenced_types(type, meta, 0);
  // The short-circuit matters: cdr_init and the size check run only on metadata that was created.
  // A type whose data size exceeds the sample limit is refused here rather than when a sample is
  // written.
  ok = ok && cdr_init(meta) == 0 && cdr_data_size(meta) <= cdr_get_max_sample_size();
  if (!ok) {
    cdr_free_meta(meta);
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create cdr metadata");
    DynamicType_delete(type);
    return nullptr;
  }
  // The type owns the metadata from here on. It has to be set before the next call, which does
  // nothing without it.
  type->metadata = meta;
  DynamicType_build_members(type);
  return type;
}

namespace {

// Links the members in slots offset.. to the member records of `record` (a
// structure or union), its base's first.
size_t link_members(dds_DynamicType *type, const cdr_meta *record, size_t depth) {
  if (record == nullptr || depth > kMaxNesting) return 0;
  // A record may merely stand for another one, for example when written by name; the members are
  // found on the linked record.
  const cdr_meta *r = record->linked_type != nullptr ? record->linked_type : record;
  if (r->kind != CDR_KIND_STRUCT && r->kind != CDR_KIND_UNION) return 0;
  size_t offset = 0;
  auto &slots = type->members->slots;
  if (r->kind == CDR_KIND_STRUCT && r->base != nullptr) offset = link_members(type, r->base, depth + 1);
  if (r->kind == CDR_KIND_UNION) {
    if (!slots.empty() && slots[0] != nullptr) {
      // The owner is the record that declares the member, so inherited members point to the base's
      // record and not to the derived one.
      slots[0]->owner_record = r;
      slots[0]->member_record = r->discriminator;
    }
    offset = 1;
  }
  size_t i = 0;
  korvo::cdr::for_each_member(r, [&](const cdr_meta *m) {
    // Records without a matching filled slot are passed over, but `i` still advances so that the
    // following members stay aligned.
    if (offset + i < slots.size() && slots[offset + i] != nullptr) {
      slots[offset + i]->owner_record = r;
      slots[offset + i]->member_record = m;
    }
    ++i;
    return true;
  });
  return offset + i;
}

}  // namespace

void DynamicType_build_members(dds_DynamicType *type) {
  // Types without members have nothing to link, and without metadata there are no records to link
  // to.
  if (type == nullptr || type->members == nullptr || type->metadata == nullptr) return;
  link_members(type, type->metadata, 0);
}

dds_DynamicType *DynamicType_clone(const dds_DynamicType *source) {
  dds_DynamicType *type = DynamicType_create_from_builder(source);
  if (type == nullptr) return nullptr;
  // Read only after the null check above: a null source has already made
  // DynamicType_create_from_builder return null.
  type->literal_from_description = source->literal_from_description;
  if (source->snippet != nullptr && (type->snippet = strdup(source->snippet)) == nullptr) {
    DT_OUT_OF_MEMORY();
    DynamicType_delete(type);
    return nullptr;
  }
  if (source->metadata != nullptr && (type->metadata = cdr_clone_meta(source->metadata)) == nullptr) {
    DT_OUT_OF_MEMORY();
    DynamicType_delete(type);
    return nullptr;
  }
  // The copied records still link members written by reference to the
  // source's member types, which go when the source does: point them at the
  // clone's own.
  if (type->metadata != nullptr) link_referenced_types(type, type->metadata, 0);
  // Comes last because it needs the clone's own metadata; the cloned members have no record links
  // until this call.
  DynamicType_build_members(type);
  return type;
}

// Also used on partly built types by the error paths above, so fields that were never filled must
// be null.
void DynamicType_delete(dds_DynamicType *type) {
  if (type == nullptr) return;
  delete_members(type->members);
  TypeDescriptor_delete(type->descriptor);
  std::free(type->snippet);
  std::free(type->metastring);
  cdr_free_meta(type->metadata);
  delete type;
}

bool DynamicType_create_metastring_snippet(dds_DynamicType *type) {
  if (type == nullptr || type->descriptor == nullptr) return false;
  // The snippet is made once and kept. A change to the descriptor or members after this point
  // would not show in the text.
  if (type->snippet != nullptr) return true;
  const char code = kind_code(type->descriptor->kind);
  if (code == 0) return false;
  pn_stringstream out;
  if (pn_stringstream_init(&out, 256) == nullptr) {
    DT_OUT_OF_MEMORY();
    return false;
  }
  // A record opens with its kind code and a parenthesis. For a type named Point with two members
  // and appendable extensibility, the attributes inside read
  // "type=Point,member=2,extensibility=appendable".
  const char head[3] = {code, '(', '\0'};
  bool ok = pn_stringstream_append_str(&out, head) != 0;
  Attributes a(&out);
  if (ok) type_attributes(type, &a);
  ok = ok && a.ok() && pn_stringstream_add_char(&out, ')') != 0 && append_trailing(&out, type);
  return keep(&out, ok, &type->snippet);
}

bool DynamicTypeMember_create_metastring_snippet(dds_DynamicTypeMember *member) {
  if (member == nullptr || member->descriptor == nullptr) return false;
  if (member->snippet != nullptr) return true;
  const dds_MemberDescriptor *m = member->descriptor;
  if (m->type == nullptr || m->type->descriptor == nullptr) return false;
  const char code = kind_code(m->type->descriptor->kind);
  // The second test guards the index into kTryConstruct further down.
  if (code == 0 || m->try_construct_kind > dds_TRIM_TRY_CONSTRUCT) return false;
  pn_stringstream out;
  if (pn_stringstream_init(&out, 256) == nullptr) {
    DT_OUT_OF_MEMORY();
    return false;
  }
  const char head[3] = {code, '(', '\0'};
  bool ok = pn_stringstream_append_str(&out, head) != 0;
  Attributes a(&out);
  const bool reference = written_as_reference(member);
  if (ok) {
    if (reference) {
      // The record still opens with the kind code of the referenced type, but gives none of its
      // other attributes.
      a.add("type=%.255s", m->type->descriptor->name);
    } else {
      type_attributes(m->type, &a);
    }
    if (m->name[0] != '\0') a.add("name=%.255s", m->name);
    a.add("id=%u", m->id);
    // Each label gets an attribute of its own: labels 1 and 2 give
    // "discriminator_value=1,discriminator_value=2". A default label is added separately below, so
    // a case can have both.
    for (uint32_t i = 0, n = dds_LongSeq_length(m->label); i < n; ++i) {
      a.add("discriminator_value=%" PRId32, dds_LongSeq_get(m->label, i));
    }
    static const char *const kTryConstruct[] = {"use_default", "discard", "trim"};
    a.add("try_construct=%s", kTryConstruct[m->try_construct_kind]);
    if (m->is_key) a.add("key");
    if (m->is_optional) a.add("optional");
    if (m->is_shared) a.add("external");
    if (m->is_must_understand) a.add("must_understand");
    if (m->is_default_label) a.add("discriminator_value=default");
    if (member->bitmask_flag) a.add("position=%u", DynamicTypeMember_flag_position(member));
    if (member->enumerator) a.add("value=%" PRId64, DynamicTypeMember_enumerator_value(member));
  }
  // A reference ends at the parenthesis. Writing its type out could recurse without end if that
  // type leads back to itself, because a snippet is stored only once it is complete.
  ok = ok && a.ok() && pn_stringstream_add_char(&out, ')') != 0 && (reference || append_trailing(&out, m->type));
  return keep(&out, ok, &member->snippet);
}

// ---- Exported calls -----------------------------------------------------------

extern "C" {

uint8_t dds_DynamicType_get_kind(const dds_DynamicType *self) {
  return shape_get_kind(self);
}

const char *dds_DynamicType_get_name(const dds_DynamicType *self) {
  return shape_get_name(self);
}

uint32_t dds_DynamicType_get_member_count(const dds_DynamicType *self) {
  return shape_get_member_count(self);
}

dds_ReturnCode_t dds_DynamicType_get_descriptor(const dds_DynamicType *self, dds_TypeDescriptor *descriptor) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (descriptor == nullptr) {
    DT_NULL("desc");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (self->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to get Descriptor: Null descriptor");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // The caller receives a copy in its own descriptor and does not share the type's.
  return dds_TypeDescriptor_copy_from(descriptor, self->descriptor);
}

dds_ReturnCode_t dds_DynamicType_get_member(const dds_DynamicType *self, dds_DynamicTypeMember *member, uint32_t id) {
  return shape_get_member(self, member, id, false);
}

dds_ReturnCode_t dds_DynamicType_get_member_by_name(const dds_DynamicType *self, dds_DynamicTypeMember *member,
                                                    const char *name) {
  return shape_get_member_by_name(self, member, name);
}

dds_ReturnCode_t dds_DynamicType_get_member_by_index(const dds_DynamicType *self, dds_DynamicTypeMember *member,
                                                     uint32_t index) {
  return shape_get_member_by_index(self, member, index, false);
}

bool dds_DynamicType_equals(const dds_DynamicType *self, const dds_DynamicType *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return false;
  }
  // Types without a descriptor never compare equal, not even to each other;
  // dds_DynamicTypeMember_equals decides this differently.
  if (self->descriptor == nullptr || other->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to compare DynamicType: Null descriptor");
    return false;
  }
  // The cheap name and kind tests run before the descriptor and member comparisons. Snippets,
  // metastrings and metadata play no part in equality.
  return strncmp(self->descriptor->name, other->descriptor->name, 256) == 0 &&
         self->descriptor->kind == other->descriptor->kind &&
         dds_TypeDescriptor_equals(self->descriptor, other->descriptor) && same_members(self->members, other->members);
}

const char *dds_DynamicType_get_metastring(const dds_DynamicType *self) {
  // The text belongs to the type and is not a copy. DynamicTypeBuilder_build fills it;
  // DynamicType_clone does not carry it over.
  return self != nullptr ? self->metastring : nullptr;
}

// The lookups fill such a member through DynamicTypeMember_copy_from, which replaces earlier
// contents, so one member can serve several lookups. Release it with dds_DynamicTypeMember_free.
dds_DynamicTypeMember *dds_DynamicTypeMember_alloc(void) {
  auto *member = new (std::nothrow) dds_DynamicTypeMember;
  if (member == nullptr) DT_OUT_OF_MEMORY();
  return member;
}

void dds_DynamicTypeMember_free(dds_DynamicTypeMember *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return;
  }
  DynamicTypeMember_delete(self);
}

uint32_t dds_DynamicTypeMember_get_id(const dds_DynamicTypeMember *self) {
  return read_descriptor(self, "Failed to get id from type member", uint32_t{dds_MEMBER_ID_INVALID},
                         [](const dds_MemberDescriptor *d) { return d->id; });
}

const char *dds_DynamicTypeMember_get_name(const dds_DynamicTypeMember *self) {
  // The pointer refers to the member's current descriptor. A later lookup into the same member
  // deletes that descriptor, so copy the name if it is needed longer.
  return read_descriptor(self, "Failed to get name from type member", static_cast<const char *>(nullptr),
                         [](const dds_MemberDescriptor *d) -> const char * { return d->name; });
}

dds_ReturnCode_t dds_DynamicTypeMember_get_descriptor(const dds_DynamicTypeMember *self,
                                                      dds_MemberDescriptor *descriptor) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (descriptor == nullptr) {
    DT_NULL("descriptor");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (self->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to get descriptor from type member: Null descriptor");
    return dds_RETCODE_BAD_PARAMETER;
  }
  return dds_MemberDescriptor_copy_from(descriptor, self->descriptor);
}

bool dds_DynamicTypeMember_equals(const dds_DynamicTypeMember *self, const dds_DynamicTypeMember *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return false;
  }
  // Two members without descriptor are equal; one with and one without are not. The bitmask_flag
  // and enumerator fields are not compared.
  if (self->descriptor == nullptr || other->descriptor == nullptr) return self->descriptor == other->descriptor;
  return dds_MemberDescriptor_equals(self->descriptor, other->descriptor);
}

}  // extern "C"
