// Builders from complete XTypes type objects (the generated TypeObject
// sample, made by this library or received from a peer).
#include <cstring>
#include <vector>

#include "dynamic_type_internal.h"
#include "sample_view.h"

using namespace korvo::dyntype;
using namespace korvo::xtypes_detail;
namespace x = korvo::xtypes;

namespace {

// Releases the types made while reading a type object (each holder keeps a
// registered copy of its own).
class MadeTypes {
 public:
  // The factory is borrowed and must outlive this object, since the destructor hands the types
  // back to it.
  explicit MadeTypes(dds_DynamicTypeBuilderFactory *factory) : factory_(factory) {}
  ~MadeTypes() {
    // Runs on every way out of the reader, so error paths need no cleanup of their own for kept
    // types.
    for (dds_DynamicType *t : types_) dds_DynamicTypeBuilderFactory_delete_type(factory_, t);
  }
  // A copy would hold the same pointers, and both destructors would delete the same types.
  MadeTypes(const MadeTypes &) = delete;
  MadeTypes &operator=(const MadeTypes &) = delete;
  // Takes ownership of the type and answers the same pointer, which stays usable until this object
  // ends. Null passes through, so a factory call can be wrapped directly and tested once.
  dds_DynamicType *keep(dds_DynamicType *t) {
    if (t == nullptr) return nullptr;
    try {
      types_.push_back(t);
    } catch (const std::bad_alloc &) {
      // A type that could not be entered in the list would be released by nobody, so it goes now
      // and the caller sees an ordinary failure.
      dds_DynamicTypeBuilderFactory_delete_type(factory_, t);
      return nullptr;
    }
    return t;
  }
  dds_DynamicTypeBuilderFactory *factory() const { return factory_; }

 private:
  dds_DynamicTypeBuilderFactory *factory_;
  std::vector<dds_DynamicType *> types_;
};

// A registered type from a factory builder, the builder deleted.
dds_DynamicType *built(MadeTypes *made, dds_DynamicTypeBuilder *builder) {
  // Null passes through, so callers can nest the factory's create call in the argument.
  if (builder == nullptr) return nullptr;
  dds_DynamicType *type = dds_DynamicTypeBuilder_build(builder);
  // The builder is deleted whether or not the build succeeded; keep() then passes on a null type
  // as the failure.
  DynamicTypeBuilder_delete(builder);
  return made->keep(type);
}

// In a type object a bound of 0 means unbounded, which is handed on as the largest 32-bit value: 0
// becomes 0xFFFFFFFF, while 255 stays 255.
uint32_t string_bound(uint64_t bound) {
  return bound == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bound);
}

// The type a type identifier names: a primitive, a string, or a plain
// sequence or array of those. Null (logged) for an identifier that is a hash:
// the type behind it is known only by reference.
dds_DynamicType *type_of(MadeTypes *made, Node id, int depth) {
  // Callers start at depth 0 and each sequence or array level adds one, so an identifier at depth
  // 64 is still read and one at 65 is refused. This keeps a deeply nested identifier from
  // exhausting the stack. For a sequence of sequences of a primitive, the primitive is made at
  // depth 2, then the inner sequence, then the outer one; all three stay in `made` and only the
  // outer one is answered.
  if (!id || depth > 64) return nullptr;
  dds_DynamicTypeBuilderFactory *f = made->factory();
  const auto d = static_cast<uint8_t>(discriminator(id));
  if (x::TypeKind_is_primitive(d)) return made->keep(dds_DynamicTypeBuilderFactory_get_primitive_type(f, d));
  switch (d) {
    case x::TI_STRING8_SMALL:
    case x::TI_STRING16_SMALL:
    case x::TI_STRING8_LARGE:
    case x::TI_STRING16_LARGE: {
      const bool small = d == x::TI_STRING8_SMALL || d == x::TI_STRING16_SMALL;
      // The small and large forms differ here only in the branch that holds the bound; the
      // character width is chosen separately below.
      const uint32_t bound = string_bound(get(member(branch(id, small ? "string_sdefn" : "string_ldefn"), "bound")));
      const bool wide = d == x::TI_STRING16_SMALL || d == x::TI_STRING16_LARGE;
      return built(made, wide ? dds_DynamicTypeBuilderFactory_create_wstring_type(f, bound)
                              : dds_DynamicTypeBuilderFactory_create_string_type(f, bound));
    }
    case x::TI_PLAIN_SEQUENCE_SMALL:
    case x::TI_PLAIN_SEQUENCE_LARGE: {
      Node defn = branch(id, d == x::TI_PLAIN_SEQUENCE_SMALL ? "seq_sdefn" : "seq_ldefn");
      // The element comes first because the factory call needs a finished type. It belongs to
      // `made`, so a later failure needs no release here.
      dds_DynamicType *element = type_of(made, member(defn, "element_identifier", false), depth + 1);
      if (element == nullptr) return nullptr;
      return built(made, dds_DynamicTypeBuilderFactory_create_sequence_type(
                             f, element, static_cast<uint32_t>(get(member(defn, "bound")))));
    }
    case x::TI_PLAIN_ARRAY_SMALL:
    case x::TI_PLAIN_ARRAY_LARGE: {
      const bool small = d == x::TI_PLAIN_ARRAY_SMALL;
      Node defn = branch(id, small ? "array_sdefn" : "array_ldefn");
      dds_DynamicType *element = type_of(made, member(defn, "element_identifier", false), depth + 1);
      if (element == nullptr) return nullptr;
      const cdr_sequence *bounds = get_sequence(member(defn, "array_bound_seq"));
      dds_UnsignedLongSeq *dims = dds_UnsignedLongSeq_create(8);
      // A failed add deletes the list and sets it to null, which both ends the loop and tells the
      // check below that memory ran out.
      for (uint32_t i = 0, n = cdr_sequence_length(bounds); dims != nullptr && i < n; ++i) {
        // The small form stores its dimensions as bytes and the large form as 32-bit values, so
        // the reader must match the form or it would take the wrong elements.
        const uint32_t v = small ? cdr_sequence_get_u8(bounds, i) : cdr_sequence_get_u32(bounds, i);
        if (dds_UnsignedLongSeq_add(dims, v) == 0) {
          dds_UnsignedLongSeq_delete(dims);
          dims = nullptr;
        }
      }
      if (dims == nullptr) {
        DT_OUT_OF_MEMORY();
        return nullptr;
      }
      dds_DynamicType *type = built(made, dds_DynamicTypeBuilderFactory_create_array_type(f, element, dims));
      dds_UnsignedLongSeq_delete(dims);
      return type;
    }
    // One such member is enough to refuse a whole structure or union: add_members answers false
    // and its caller drops the builder.
    default:
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create type builder: Member type known only by reference (0x%02x)",
             unsigned{d});
      return nullptr;
  }
}

void fill_type_flags(dds_TypeDescriptor *d, uint64_t flags, Node header) {
  d->is_nested = (flags & x::IS_NESTED) != 0;
  // The flags are tested in order, so final wins if several are set, and a type with none of them
  // counts as final.
  d->extensibility_kind = (flags & x::IS_FINAL) != 0        ? dds_FINAL_EXTENSIBILITY
                          : (flags & x::IS_APPENDABLE) != 0 ? dds_APPENDABLE_EXTENSIBILITY
                          : (flags & x::IS_MUTABLE) != 0    ? dds_MUTABLE_EXTENSIBILITY
                                                            : dds_FINAL_EXTENSIBILITY;
  copy_name(d->name, get_string(member(member(header, "detail"), "type_name")));
}

// Adds the members of a structure or union type object; false (logged) when
// a member's type cannot be made or the builder refuses it.
bool add_members(MadeTypes *made, dds_DynamicTypeBuilder *builder, Node type, bool is_union) {
  Node seq = member(type, "member_seq");
  const uint32_t n = length(seq);
  for (uint32_t i = 0; i < n; ++i) {
    Node entry = element(seq, i);
    Node common = member(entry, "common");
    dds_MemberDescriptor md{};
    md.id = static_cast<uint32_t>(get(member(common, "member_id")));
    // Structure members are numbered from 0 and union members from 1: three members get 0, 1, 2 in
    // a structure and 1, 2, 3 in a union.
    md.index = is_union ? i + 1 : i;
    const uint64_t flags = get(member(common, "member_flags"));
    const bool one = (flags & x::TRY_CONSTRUCT1) != 0, two = (flags & x::TRY_CONSTRUCT2) != 0;
    // The two flags form one two-bit choice: both give trim, the second alone gives use-default,
    // and the first alone or neither gives discard.
    md.try_construct_kind = one && two ? dds_TRIM_TRY_CONSTRUCT
                            : two      ? dds_USE_DEFAULT_TRY_CONSTRUCT
                                       : dds_DISCARD_TRY_CONSTRUCT;
    md.is_key = (flags & x::IS_KEY) != 0;
    md.is_optional = (flags & x::IS_OPTIONAL) != 0;
    md.is_must_understand = (flags & x::IS_MUST_UNDERSTAND) != 0;
    md.is_shared = (flags & x::IS_EXTERNAL) != 0;
    copy_name(md.name, get_string(member(member(entry, "detail"), "name")));
    // Structures and unions name this field differently. The type stays with `made`, so no path
    // below releases it.
    md.type = type_of(made, member(common, is_union ? "type_id" : "member_type_id", false), 0);
    if (md.type == nullptr) {
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create type builder: Unsupported type of member '%s'", md.name);
      return false;
    }
    if (is_union) {
      md.is_default_label = (flags & x::IS_DEFAULT) != 0;
      const cdr_sequence *labels = get_sequence(member(common, "label_seq"));
      // Null after the loop means failure, as the list is dropped when an add fails; a member
      // without labels still has an empty list.
      md.label = dds_LongSeq_create(8);
      for (uint32_t l = 0, count = cdr_sequence_length(labels); md.label != nullptr && l < count; ++l) {
        if (dds_LongSeq_add(md.label, cdr_sequence_get_s32(labels, l)) == 0) {
          dds_LongSeq_delete(md.label);
          md.label = nullptr;
        }
      }
      if (md.label == nullptr) {
        DT_OUT_OF_MEMORY();
        return false;
      }
    }
    const dds_ReturnCode_t rc = dds_DynamicTypeBuilder_add_member(builder, &md);
    // Released before the result is looked at, so success and failure both free the labels.
    dds_LongSeq_delete(md.label);
    if (rc != dds_RETCODE_OK) {
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create type builder: Failed to add member '%s'", md.name);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_with_type_object(
    dds_DynamicTypeBuilderFactory *self, const void *type_object) {
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  if (type_object == nullptr) {
    DT_NULL("type");
    return nullptr;
  }
  const cdr_meta *meta = x::type_object_meta();
  if (meta == nullptr) return nullptr;
  // The view only reads: absent parts are never created (member(..., false)
  // where an optional part may be missing).
  Node object = root(meta, const_cast<void *>(type_object));
  const uint64_t ek = discriminator(object);
  // A minimal type object carries hashes in place of member names, and the descriptors filled here
  // need the names.
  if (ek == x::EK_MINIMAL) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create type builder: Minimal TypeObject is not supported");
    return nullptr;
  }
  if (ek != x::EK_COMPLETE) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create type builder: Invalid EquivalenceKind");
    return nullptr;
  }
  Node complete = branch(object, "complete");
  // Lives until the function returns, so the types the descriptors point to remain valid while the
  // builder is created and its members are added.
  MadeTypes made(self);
  dds_TypeDescriptor d{};
  d.kind = static_cast<uint8_t>(discriminator(complete));
  Node type;
  bool ok = true;
  switch (d.kind) {
    case k::TK_STRUCTURE:
      type = branch(complete, "struct_type");
      fill_type_flags(&d, get(member(type, "struct_flags")), member(type, "header"));
      break;
    case k::TK_UNION: {
      type = branch(complete, "union_type");
      fill_type_flags(&d, get(member(type, "union_flags")), member(type, "header"));
      Node id = member(member(member(type, "discriminator"), "common"), "type_id", false);
      // The discriminator's identifier is used directly as a primitive kind; when the factory
      // gives no type for it, the union is refused.
      d.discriminator_type =
          made.keep(dds_DynamicTypeBuilderFactory_get_primitive_type(self, static_cast<uint8_t>(discriminator(id))));
      ok = d.discriminator_type != nullptr;
      break;
    }
    case k::TK_ARRAY:
    case k::TK_SEQUENCE: {
      const bool array = d.kind == k::TK_ARRAY;
      type = branch(complete, array ? "array_type" : "sequence_type");
      Node common = member(member(type, "header"), "common");
      // An array gets one entry per dimension, so a 2 by 3 array gives 2, 3. A sequence gets
      // exactly one entry, passed as read: a 0 stays 0, unlike a string's bound.
      d.bound = dds_UnsignedLongSeq_create(8);
      ok = d.bound != nullptr;
      if (array) {
        const cdr_sequence *bounds = get_sequence(member(common, "bound_seq"));
        for (uint32_t i = 0, n = cdr_sequence_length(bounds); ok && i < n; ++i) {
          ok = dds_UnsignedLongSeq_add(d.bound, cdr_sequence_get_u32(bounds, i)) != 0;
        }
      } else if (ok) {
        ok = dds_UnsignedLongSeq_add(d.bound, static_cast<uint32_t>(get(member(common, "bound")))) != 0;
      }
      if (!ok) DT_OUT_OF_MEMORY();
      // The element is made after the memory check, so a failure to make it is not logged as lack
      // of memory.
      if (ok) {
        d.element_type = type_of(&made, member(member(member(type, "element"), "common"), "type", false), 0);
        ok = d.element_type != nullptr;
      }
      break;
    }
    default:
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create type builder: Unsupported TypeKind");
      // Returning directly is fine for this kind because the descriptor owns no bound yet.
      return nullptr;
  }
  dds_DynamicTypeBuilder *builder = nullptr;
  if (ok) {
    // Checked before creation so that a description with contradictory parts is reported as such.
    // When an earlier step failed, both are skipped and control goes on to release the bound.
    if (!dds_TypeDescriptor_is_consistent(&d)) {
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder: Invalid type descriptor");
    } else {
      builder = DynamicTypeBuilder_create(&d);
    }
  }
  // The descriptor's types belong to `made`; only the bound is its own.
  dds_UnsignedLongSeq_delete(d.bound);
  if (builder == nullptr) return nullptr;
  // Members can only be added once the builder exists, and `type` still points at the branch
  // chosen in the switch.
  if ((d.kind == k::TK_STRUCTURE || d.kind == k::TK_UNION) &&
      !add_members(&made, builder, type, d.kind == k::TK_UNION)) {
    // The builder is not registered yet, so it is deleted directly, with no factory list to take
    // it from.
    DynamicTypeBuilder_delete(builder);
    return nullptr;
  }
  // Registration comes last, so the factory's list does not receive a builder with only some of
  // its members.
  return DynamicTypeBuilderFactory_register_builder(self, builder);
}
