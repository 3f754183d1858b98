// Validation of a description before layout. Descriptions arrive as text from
// peers, so the walkers downstream (layout, XCDR and plain codecs, dumpers,
// sample code) may only see record trees whose shape and kinds they handle:
// one pass here, instead of a check in each of them.
#include "cdr_validate_internal.h"

#include "cdr_record.h"

#include <korvodds/glog.h>

namespace korvo::cdr_detail {
namespace {

using korvo::cdr::resolve_type;
using korvo::cdr::valid_width;

// Where a record stands, which decides the flags it may carry.
enum class Role {
  kType,           // record 0 of a type (or of a base): it has no slot to hold a pointer
  kDiscriminator,  // record 0 of a union's discriminator: inline, may be a key
  kMember,         // any other record
};

bool refuse(const char *what, const cdr_meta *r) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN, "Invalid type description: %s (%s%s%s)", what, r->type_name,
             r->type_name[0] != '\0' && r->name[0] != '\0' ? " " : "", r->name);
  return false;
}

// Memory width of the primitive kinds; 0 for every other kind.
uint32_t primitive_width(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_BOOLEAN:
    case CDR_KIND_CHAR:
    case CDR_KIND_INT8:
    case CDR_KIND_UINT8:
      return 1;
    case CDR_KIND_INT16:
    case CDR_KIND_UINT16:
    case CDR_KIND_WCHAR:
      return 2;
    case CDR_KIND_INT32:
    case CDR_KIND_UINT32:
    case CDR_KIND_FLOAT:
      return 4;
    case CDR_KIND_INT64:
    case CDR_KIND_UINT64:
    case CDR_KIND_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

bool known_kind(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_STRING:
    case CDR_KIND_WSTRING:
    case CDR_KIND_SEQUENCE:
    case CDR_KIND_ARRAY:
    case CDR_KIND_STRUCT:
    case CDR_KIND_UNION:
    case CDR_KIND_ALIAS:
    case CDR_KIND_ENUM:
    case CDR_KIND_BITMASK:
      return true;
    default:
      return primitive_width(kind) != 0;
  }
}

class Validator {
 public:
  // One record array: its record 0 in `role`, then the whole tree.
  bool array(const cdr_meta *root, Role role, int depth) {
    if (role == Role::kType && ((root->flags & kTypeRefused) != 0 || root->key != 0)) {
      return refuse("optional, external, key or non_serialized on the type itself", root);
    }
    if (role == Role::kDiscriminator && (root->flags & kTypeRefused) != 0) {
      return refuse("optional, external or non_serialized discriminator", root);
    }
    return record(root, root + root->subtree_count, depth);
  }

 private:
  // Flags that give a record a pointer slot or take it off the wire; record 0
  // of a type has no slot of its own, and the codecs would treat the sample
  // itself as that slot.
  static constexpr uint16_t kTypeRefused = CDR_FLAG_OPTIONAL | CDR_FLAG_EXTERNAL | CDR_FLAG_NON_SERIALIZED;

  // A record and its members, all inside [r, end).
  bool record(const cdr_meta *r, const cdr_meta *end, int depth) {
    if (depth > kCdrMaxDepth) return refuse("nested too deeply", r);
    if (r->subtree_count == 0 || r->subtree_count > end - r) return refuse("record counts out of range", r);
    if (!known_kind(r->kind)) return refuse("unknown kind", r);
    const cdr_meta *last = r + r->subtree_count;
    const cdr_meta *m = r + 1;
    for (uint32_t i = 0; i < r->member_count; ++i) {
      if (m >= last) return refuse("more members than records", r);
      if (!record(m, last, depth + 1)) return false;
      m += m->subtree_count;
    }
    if (m != last) return refuse("records left over after the members", r);
    return kind_rules(r, depth);
  }

  bool kind_rules(const cdr_meta *r, int depth) {
    if (const uint32_t width = primitive_width(r->kind); width != 0) {
      if (r->member_count != 0 || r->size != width || r->cdr_size != width) return refuse("primitive sizes", r);
      return true;
    }
    // A reference stands for the type it is linked to; that type is checked
    // when it is laid out.
    if (r->linked_type != nullptr) return true;
    switch (r->kind) {
      case CDR_KIND_STRING:
      case CDR_KIND_WSTRING:
        // A pointer to the text, whatever the flags.
        if (r->member_count != 0 || r->size != 8) return refuse("string sizes", r);
        return true;
      case CDR_KIND_SEQUENCE:
        if (r->size != 8) return refuse("sequence size", r);
        [[fallthrough]];
      case CDR_KIND_ARRAY:
      case CDR_KIND_ALIAS:
        if (r->member_count != 1) return refuse("sequence, array or alias without exactly one element", r);
        return true;
      case CDR_KIND_ENUM:
      case CDR_KIND_BITMASK:
        return enumeration(r);
      case CDR_KIND_UNION:
        return union_(r, depth);
      default:
        return true;  // structs: members checked above, the base when laid out
    }
  }

  // Without enumerators an enumeration or bitmask has no width: its value
  // would be read and written at a size its storage does not have.
  static bool enumeration(const cdr_meta *r) {
    if (r->member_count == 0) return refuse("enumeration or bitmask without enumerators", r);
    if (!valid_width(r->size) || !valid_width(r->cdr_size)) return refuse("enumeration width", r);
    if (r->kind == CDR_KIND_BITMASK && r->size != r->cdr_size) return refuse("bitmask width", r);
    return true;
  }

  // The discriminator decides the branch, so the codecs read it as one
  // unsigned value of 1, 2, 4 or 8 bytes held inline: scalars only (text,
  // sequences and aggregates own storage the codecs would never release).
  bool union_(const cdr_meta *r, int depth) {
    const cdr_meta *d = r->discriminator;
    if (d == nullptr) return refuse("union without a discriminator type", r);
    if (!array(d, Role::kDiscriminator, depth + 1)) return false;
    const cdr_meta *type = resolve_type(d);
    if (type == nullptr) return refuse("discriminator type links in a cycle", r);
    if (primitive_width(type->kind) != 0) return true;
    if (type->kind != CDR_KIND_ENUM && type->kind != CDR_KIND_BITMASK) {
      return refuse("discriminator of a kind other than integer, character, boolean, enumeration or bitmask", r);
    }
    // A linked enumeration was not seen by the walk above.
    return type->member_count != 0 || refuse("discriminator enumeration without enumerators", r);
  }
};

}  // namespace

bool validate_description(const cdr_meta *meta) {
  return Validator().array(meta, Role::kType, 0);
}

}  // namespace korvo::cdr_detail
