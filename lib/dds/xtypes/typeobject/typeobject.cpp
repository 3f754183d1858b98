// Type objects: the complete and minimal XTypes TypeObject of a cdr_meta
// record, built only to be serialized and hashed, and the assignability test
// between two type objects.
//
// Both forms come from one builder: the minimal form carries the same values
// as the complete one, with 4-byte member-name hashes in place of names and
// without the type-name details.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <korvodds/cdr_sample.h>
#include <korvodds/export.h>
#include <korvodds/glog.h>
#include <korvodds/md5.h>

#include "cdr_record.h"
#include "sample_view.h"
#include "typeobject.h"

namespace korvo::xtypes {

namespace {

using namespace korvo::xtypes_detail;
using korvo::cdr::for_each_member;

// Builds complete or minimal type objects from cdr_meta records and decides whether a source type
// is assignable to a target type. Builder selects the branch for the record's kind, fills header
// and members, and describes member types through TypeIdentifier_init, which may in turn build and
// hash further type objects. The assignability side reads finished objects: objects_assignable
// matches form and kind, then the struct and union tests list the members of both sides and pair
// them. Those lists borrow pointers from the objects, so both objects must outlive the test.
constexpr uint32_t kNameMax = 256;
constexpr uint32_t kNameHashSize = 4;

void create_failed(const char *why) {
  GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "TypeObject Failed to create TypeObject: %s", why);
}

// Takes the first four bytes of the MD5 of the name. The length is capped at the size of the
// record's name array, so a name that fills it without a terminator is not read past its end.
void name_hash(const char *name, uint8_t out[kNameHashSize]) {
  uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, name, strnlen(name, sizeof(cdr_meta::name)));
  crypto_md5_final(digest, &md5);
  std::memcpy(out, digest, kNameHashSize);
}

// Fills one type object in one form. Its methods return false on failure and leave the partly
// filled object to TypeObject_create_from_cdr_meta, which frees it as a whole, so they do no
// cleanup of their own.
class Builder {
 public:
  explicit Builder(uint8_t ek) : ek_(ek), complete_(ek == EK_COMPLETE) {}

  // Two selections nest here: the equivalence kind picks the form, then the type kind picks the
  // branch inside it. Primitives and strings end in the default, since their identifiers describe
  // them in full without a type object.
  bool build(Node object, const cdr_meta *record) {
    Node form = select(object, ek_, complete_ ? "complete" : "minimal");
    switch (record->kind) {
      case CDR_KIND_SEQUENCE:
        return sequence(select(form, TK_SEQUENCE, "sequence_type"), record);
      case CDR_KIND_ARRAY:
        return array(select(form, TK_ARRAY, "array_type"), record);
      case CDR_KIND_ALIAS:
        return alias(select(form, TK_ALIAS, "alias_type"), record);
      case CDR_KIND_ENUM:
        return enumerated(select(form, TK_ENUM, "enumerated_type"), record);
      case CDR_KIND_BITMASK:
        return bitmask(select(form, TK_BITMASK, "bitmask_type"), record);
      case CDR_KIND_UNION:
        return union_type(select(form, TK_UNION, "union_type"), record);
      case CDR_KIND_STRUCT:
        return struct_type(select(form, TK_STRUCTURE, "struct_type"), record);
      default:
        create_failed("Invalid type kind");
        return false;
    }
  }

 private:
  // Any node that cannot be reached was an allocation that failed.
  static bool ok(Node n) {
    // An empty node fails this test, so other methods use ok(Node{}) as a short way to log and
    // return false.
    if (n) return true;
    create_failed("Out of memory");
    return false;
  }

  bool identifier(Node at, const cdr_meta *record) { return ok(at) && TypeIdentifier_init(at.at, record, ek_); }

  bool type_name(Node header, const cdr_meta *record) {
    // The minimal form carries no type name, so renaming a type without touching anything else
    // leaves its minimal hash as it was.
    if (!complete_) return true;
    Node name = member(member(header, "detail"), "type_name");
    if (ok(name) && put_string(name, record->type_name, kNameMax)) return true;
    create_failed("Out of memory");
    return false;
  }

  // The member's name (complete) or its name hash (minimal).
  bool detail(Node element, const cdr_meta *record) {
    Node d = member(element, "detail");
    if (!complete_) {
      uint8_t hash[kNameHashSize];
      name_hash(record->name, hash);
      put_bytes(member(d, "name_hash"), hash, kNameHashSize);
      return ok(d);
    }
    if (ok(d) && put_string(member(d, "name"), record->name, kNameMax)) return true;
    create_failed("Out of memory");
    return false;
  }

  // One element per member record, each filled by `fill`.
  template <typename Fill>
  bool members(Node seq_member, const cdr_meta *record, Fill &&fill) {
    if (new_sequence(seq_member, record->member_count) == nullptr) {
      create_failed("Out of memory");
      return false;
    }
    return for_each_member(record, [&](const cdr_meta *m) {
      // Each element is appended first and then filled in place. The order in which
      // for_each_member visits the records is therefore the order of the serialized elements, and
      // the hash depends on it.
      Node element = append_element(seq_member);
      if (!element) {
        if (complete_)
          create_failed("Out of memory");
        else
          GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "TypeObject Failed to add TypeObject: Out of memory");
        return false;
      }
      return fill(element, m);
    });
  }

  bool collection_element(Node type, const cdr_meta *record) {
    Node common = member(member(type, "element"), "common");
    put(member(common, "element_flags"), TypeIdentifier_get_member_flags(record + 1));
    return identifier(member(common, "type"), record + 1);
  }

  bool sequence(Node type, const cdr_meta *record) {
    if (!ok(type) || record->member_count == 0) return ok(Node{});
    put(member(type, "collection_flag"), TypeIdentifier_get_type_flags(record));
    // An unbounded 0 is stored as the largest 32-bit value, so that a plain comparison ranks it as
    // the widest bound: an unbounded target accepts a source bounded at 100, but not the reverse.
    put(member(member(member(type, "header"), "common"), "bound"),
        record->maximum == 0 ? 0xFFFFFFFFu : record->maximum);
    return collection_element(type, record);
  }

  bool array(Node type, const cdr_meta *record) {
    if (!ok(type) || record->member_count == 0) return ok(Node{});
    put(member(type, "collection_flag"), TypeIdentifier_get_type_flags(record));
    Node header = member(type, "header");
    cdr_sequence *bounds = new_sequence(member(member(header, "common"), "bound_seq"), 8);
    if (bounds == nullptr) return ok(Node{});
    // The list ends at the first zero or after eight entries: {3, 4, 0, ...} adds 3 and 4. Bounds
    // are 32-bit here whatever their size, so there is no SMALL and LARGE split as in an
    // identifier.
    for (uint32_t i = 0; i < 8 && record->dimensions[i] != 0; ++i)
      if (cdr_sequence_add_u32(bounds, record->dimensions[i]) == 0) return ok(Node{});
    return type_name(header, record) && collection_element(type, record);
  }

  bool alias(Node type, const cdr_meta *record) {
    if (!ok(type) || record->member_count == 0) return ok(Node{});
    put(member(type, "alias_flags"), TypeIdentifier_get_type_flags(record));
    if (!type_name(member(type, "header"), record)) return false;
    Node common = member(member(type, "body"), "common");
    put(member(common, "related_flags"), TypeIdentifier_get_type_flags(record + 1));
    return identifier(member(common, "related_type"), record + 1);
  }

  bool enumerated(Node type, const cdr_meta *record) {
    if (!ok(type)) return false;
    put(member(type, "enum_flags"), TypeIdentifier_get_type_flags(record));
    Node header = member(type, "header");
    put(member(member(header, "common"), "bit_bound"), record->bit_bound);
    if (!type_name(header, record)) return false;
    return members(member(type, "literal_seq"), record, [&](Node literal, const cdr_meta *m) {
      Node common = member(literal, "common");
      // The cast keeps the bit pattern of a negative literal within 32 bits: -1 is passed on as
      // 0xFFFFFFFF.
      put(member(common, "value"), static_cast<uint32_t>(m->value));
      put(member(common, "flags"), TypeIdentifier_get_member_flags(m));
      return detail(literal, m);
    });
  }

  bool bitmask(Node type, const cdr_meta *record) {
    if (!ok(type)) return false;
    put(member(type, "bitmask_flags"), TypeIdentifier_get_type_flags(record));
    Node header = member(type, "header");
    put(member(member(header, "common"), "bit_bound"), record->bit_bound);
    if (!type_name(header, record)) return false;
    return members(member(type, "flag_seq"), record, [&](Node flag, const cdr_meta *m) {
      Node common = member(flag, "common");
      // A flag is recorded by its bit position, where an enumeration literal is recorded by its
      // value.
      put(member(common, "position"), m->position);
      put(member(common, "flags"), TypeIdentifier_get_member_flags(m));
      return detail(flag, m);
    });
  }

  bool union_type(Node type, const cdr_meta *record) {
    if (!ok(type) || record->discriminator == nullptr) return ok(Node{});
    put(member(type, "union_flags"), TypeIdentifier_get_type_flags(record));
    if (!type_name(member(type, "header"), record)) return false;
    // The discriminator's identifier is its bare type kind, also for an
    // enumeration.
    Node disc = member(member(type, "discriminator"), "common");
    put(member(disc, "member_flags"), 0);
    select(member(disc, "type_id"), TypeIdentifier_cdr_type_to_type_kind(record->discriminator->kind), "");
    return members(member(type, "member_seq"), record, [&](Node element, const cdr_meta *m) {
      Node common = member(element, "common");
      put(member(common, "member_id"), m->id);
      put(member(common, "member_flags"), TypeIdentifier_get_member_flags(m));
      if (!identifier(member(common, "type_id"), m)) return false;
      // A case without labels still gets a label sequence, left empty. case_for later takes an
      // empty label list as the mark of a default case.
      const uint32_t count = cdr_sequence_length(m->labels);
      cdr_sequence *labels = new_sequence(member(common, "label_seq"), 1);
      if (labels == nullptr) return ok(Node{});
      // Each label is narrowed on its own: 0x100000001 becomes 1, while -1 has all its low bits
      // set and stays -1.
      for (uint32_t i = 0; i < count; ++i) {
        // Labels are 32-bit on the wire: keep the low half of the 64-bit label.
        const auto label = static_cast<int32_t>(static_cast<uint32_t>(cdr_sequence_get_s64(m->labels, i)));
        if (cdr_sequence_add_s32(labels, label) == 0) return ok(Node{});
      }
      return detail(element, m);
    });
  }

  bool struct_type(Node type, const cdr_meta *record) {
    if (!ok(type)) return false;
    put(member(type, "struct_flags"), TypeIdentifier_get_type_flags(record));
    Node header = member(type, "header");
    // The base goes in by identifier, so a change to a base struct also changes the hash of this
    // one. A struct without a base leaves the field as allocated.
    if (record->base != nullptr && !identifier(member(header, "base_type"), record->base)) return false;
    if (!type_name(header, record)) return false;
    return members(member(type, "member_seq"), record, [&](Node element, const cdr_meta *m) {
      Node common = member(element, "common");
      put(member(common, "member_id"), m->id);
      put(member(common, "member_flags"), TypeIdentifier_get_member_flags(m));
      // For a member of constructed type this call builds, serializes and hashes another type
      // object before it returns, so the cost grows with the depth of the type.
      if (!identifier(member(common, "member_type_id"), m)) return false;
      return detail(element, m);
    });
  }

  uint8_t ek_;
  // True exactly when ek_ is EK_COMPLETE; it decides between names and name hashes.
  bool complete_;
};

// ---- Assignability ---------------------------------------------------------

constexpr uint16_t kExtensibilityBits = IS_FINAL | IS_APPENDABLE | IS_MUTABLE;

// The members (struct members or union cases) of one type object, with what
// the checks read of each.
struct Member {
  uint32_t id;
  uint16_t flags;
  // Refers to the identifier inside the type object; it is not a copy.
  Node type_id;
  const char *name;     // complete form
  const uint8_t *hash;  // minimal form
  // Read for union cases; the struct checks do not use it.
  Node labels;
};

// Serves structs and unions alike; type_id_name carries the one field name that differs between
// them, member_type_id or type_id. The order of the object is kept, because case_for takes the
// first case that fits.
std::vector<Member> members_of(Node type, const char *type_id_name, bool complete) {
  std::vector<Member> out;
  Node seq = member(type, "member_seq", false);
  for (uint32_t i = 0; i < length(seq); ++i) {
    Node element = xtypes_detail::element(seq, i);
    Node common = member(element, "common", false);
    Node d = member(element, "detail", false);
    out.push_back({static_cast<uint32_t>(get(member(common, "member_id", false))),
                   static_cast<uint16_t>(get(member(common, "member_flags", false))),
                   member(common, type_id_name, false), complete ? get_string(member(d, "name", false)) : nullptr,
                   complete ? nullptr : bytes(member(d, "name_hash", false)), member(common, "label_seq", false)});
  }
  return out;
}

// The first match wins if an id occurs twice. The result points into the list, so the vector must
// not change while it is in use, and paired relies on comparing such pointers for identity.
const Member *by_id(const std::vector<Member> &list, uint32_t id) {
  for (const Member &m : list)
    if (m.id == id) return &m;
  return nullptr;
}

// Compares names when either side has one, else the 4-byte hashes. A name against a hash, or two
// members with neither, counts as different.
bool same_name(const Member &a, const Member &b) {
  if (a.name != nullptr || b.name != nullptr)
    return a.name != nullptr && b.name != nullptr && std::strncmp(a.name, b.name, kNameMax) == 0;
  return a.hash != nullptr && b.hash != nullptr && std::memcmp(a.hash, b.hash, kNameHashSize) == 0;
}

const Member *by_name(const std::vector<Member> &list, const Member &like) {
  for (const Member &m : list)
    if (same_name(m, like)) return &m;
  return nullptr;
}

// Pairs a target member with the source member of its id, and unless names
// are ignored insists that the source member of its name is that same one.
bool paired(const dds_TypeConsistencyEnforcementQosPolicy &policy, const std::vector<Member> &source,
            const Member &target, const Member **match) {
  *match = by_id(source, target.id);
  // Both lookups must agree, also in finding nothing. If the target has "speed" under id 3 and the
  // source has it under id 4, the id lookup gives null and the name lookup does not, so the pair
  // is refused. With neither id nor name in the source, it passes with a null match.
  return policy.ignore_member_names || by_name(source, target) == *match;
}

// Tells which members may not be missing on the other side: keys whatever their other flags, and
// must-understand members unless they are optional.
bool required(const Member &m) {
  return (m.flags & IS_KEY) != 0 || ((m.flags & IS_MUST_UNDERSTAND) != 0 && (m.flags & IS_OPTIONAL) == 0);
}

// A key member's identifier in the target must be of the source's kind and,
// for strings and plain sequences, bound at least as widely.
bool key_type_fits(Node target, Node source) {
  const auto d = static_cast<uint8_t>(discriminator(source));
  if (discriminator(target) != d) return false;
  const char *name = nullptr;
  switch (d) {
    case TI_STRING8_SMALL:
    case TI_STRING16_SMALL:
      name = "string_sdefn";
      break;
    case TI_STRING8_LARGE:
    case TI_STRING16_LARGE:
      name = "string_ldefn";
      break;
    case TI_PLAIN_SEQUENCE_SMALL:
      name = "seq_sdefn";
      break;
    case TI_PLAIN_SEQUENCE_LARGE:
      name = "seq_ldefn";
      break;
    // These kinds have no bound looked at here, so equal discriminators are enough.
    default:
      return true;
  }
  // A target bound of 64 takes a source bound of 32, but not the reverse. A SMALL form against a
  // LARGE one has already failed on the discriminator.
  return get(member(branch(target, name), "bound", false)) >= get(member(branch(source, name), "bound", false));
}

// Makes three passes: target members are paired with the source, required target members are
// looked up in the source, then source members are checked against the target. Both directions are
// needed because a required member may be missing on either side.
bool structs_assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node target, Node source,
                        bool complete) {
  if ((get(member(target, "struct_flags")) & kExtensibilityBits) !=
      (get(member(source, "struct_flags")) & kExtensibilityBits)) {
    return false;
  }
  const std::vector<Member> t = members_of(target, "member_type_id", complete);
  const std::vector<Member> s = members_of(source, "member_type_id", complete);
  if (t.empty()) return false;
  bool any = false;
  for (const Member &m : t) {
    const Member *match = nullptr;
    if (!paired(policy, s, m, &match)) return false;
    any = any || match != nullptr;
  }
  // Two structs without a single member id in common are refused even when nothing in them is
  // required.
  if (!any) return false;
  // Members are paired by id: a list walked by position would compare
  // unrelated members and read past the shorter list.
  for (const Member &m : t)
    if (required(m) && by_id(s, m.id) == nullptr) return false;
  for (const Member &m : s) {
    const Member *other = by_id(t, m.id);
    if (required(m) && other == nullptr) return false;
    // An extra source member that is not required has no counterpart to compare, so it does not
    // stand in the way.
    if (other == nullptr) continue;
    // A key's bound may grow on the target's side; any other member's type
    // must be assignable under the policy (a string bound included).
    if ((m.flags & IS_KEY) != 0) {
      if (!key_type_fits(other->type_id, m.type_id)) return false;
    } else if (!TypeIdentifier_is_assignable(policy, other->type_id.at, m.type_id.at)) {
      return false;
    }
  }
  return true;
}

// Gathers the labels of the whole union into a set, so that two unions compare equal however their
// labels are spread or ordered. Default cases add nothing.
std::set<int32_t> labels_of(const std::vector<Member> &list) {
  std::set<int32_t> out;
  for (const Member &m : list) {
    const cdr_sequence *seq = get_sequence(m.labels);
    for (uint32_t i = 0; i < cdr_sequence_length(seq); ++i) out.insert(cdr_sequence_get_s32(seq, i));
  }
  return out;
}

// The target case a source case lands in: the one carrying one of its labels,
// else the target's default case (the first without labels).
const Member *case_for(const std::vector<Member> &target, const Member &source) {
  const cdr_sequence *labels = get_sequence(source.labels);
  for (const Member &t : target) {
    const cdr_sequence *tl = get_sequence(t.labels);
    // A source default case has no labels, so this loop does nothing for it and the search goes on
    // to the target's default.
    for (uint32_t i = 0; i < cdr_sequence_length(labels); ++i)
      for (uint32_t j = 0; j < cdr_sequence_length(tl); ++j)
        if (cdr_sequence_get_s32(labels, i) == cdr_sequence_get_s32(tl, j)) return &t;
  }
  // The default is looked for in a second pass, after no case has shared a label. In a single
  // pass, a default listed early would take a source case whose labels match a later one.
  for (const Member &t : target)
    if (cdr_sequence_length(get_sequence(t.labels)) == 0) return &t;
  return nullptr;
}

// Checks flags, discriminator, names, case types and labels in that order. A source case that
// finds no target case is no failure by itself; the label test at the end decides whether the
// unions overlap enough.
bool unions_assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node target, Node source, bool complete) {
  const uint64_t tflags = get(member(target, "union_flags"));
  if ((tflags & kExtensibilityBits) != (get(member(source, "union_flags")) & kExtensibilityBits)) return false;
  Node td = member(member(target, "discriminator"), "common");
  Node sd = member(member(source, "discriminator"), "common");
  if (!TypeIdentifier_is_assignable(policy, member(td, "type_id").at, member(sd, "type_id").at)) return false;
  if ((get(member(td, "member_flags")) & IS_KEY) != (get(member(sd, "member_flags")) & IS_KEY)) return false;
  const std::vector<Member> t = members_of(target, "type_id", complete);
  const std::vector<Member> s = members_of(source, "type_id", complete);
  // Unlike structs, unions need no common member id, so with names ignored this pass would have
  // nothing to refuse.
  if (!policy.ignore_member_names) {
    for (const Member &m : t) {
      const Member *match = nullptr;
      if (!paired(policy, s, m, &match)) return false;
    }
  }
  for (const Member &m : s) {
    const Member *into = case_for(t, m);
    if (into != nullptr && !TypeIdentifier_is_assignable(policy, into->type_id.at, m.type_id.at)) return false;
  }
  const std::set<int32_t> tl = labels_of(t);
  const std::set<int32_t> sl = labels_of(s);
  // Extensibility was found equal above, so the target's flag speaks for both. A final union needs
  // identical label sets, so {1, 2} against {1, 2, 3} fails; an appendable or mutable one passes
  // on the shared label 1.
  if ((tflags & IS_FINAL) != 0) return tl == sl;
  for (int32_t label : tl)
    if (sl.count(label) != 0) return true;
  return false;
}

// Elements are held by identifier, so element structs are compared by hash and not member by
// member.
bool collection_elements_assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node target, Node source) {
  Node te = member(member(member(target, "element"), "common"), "type");
  Node se = member(member(member(source, "element"), "common"), "type");
  return TypeIdentifier_is_assignable(policy, te.at, se.at);
}

// The number of dimensions and each bound must match. No policy is passed in, because none of its
// settings relaxes array bounds.
bool same_bounds(Node target, Node source) {
  const cdr_sequence *a = get_sequence(member(member(member(target, "header"), "common"), "bound_seq"));
  const cdr_sequence *b = get_sequence(member(member(member(source, "header"), "common"), "bound_seq"));
  const uint32_t n = cdr_sequence_length(a);
  if (n != cdr_sequence_length(b)) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (cdr_sequence_get_u32(a, i) != cdr_sequence_get_u32(b, i)) return false;
  return true;
}

bool objects_assignable(const dds_TypeConsistencyEnforcementQosPolicy &policy, Node target, Node source) {
  const uint64_t ek = discriminator(target);
  // The two forms cannot be mixed, since one holds member names and the other holds hashes.
  if (ek != discriminator(source)) return false;
  if (ek != EK_COMPLETE && ek != EK_MINIMAL) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR,
               "TypeObject An error occurred while checking assignability: Invalid EquivalenceKind");
    return false;
  }
  const bool complete = ek == EK_COMPLETE;
  const char *form = complete ? "complete" : "minimal";
  Node tf = branch(target, form);
  Node sf = branch(source, form);
  const uint64_t type_kind = discriminator(tf);
  if (type_kind != discriminator(sf)) return false;
  switch (type_kind) {
    case kind::TK_ENUM:
    case kind::TK_BITMASK: {
      const char *name = type_kind == kind::TK_ENUM ? "enumerated_type" : "bitmask_type";
      auto bit_bound = [&](Node f) {
        return get(member(member(member(branch(f, name), "header"), "common"), "bit_bound"));
      };
      // Just the bit bound is compared; the literals or flags themselves play no part.
      return bit_bound(tf) == bit_bound(sf);
    }
    case kind::TK_SEQUENCE: {
      Node t = branch(tf, "sequence_type");
      Node s = branch(sf, "sequence_type");
      auto bound = [](Node n) { return get(member(member(member(n, "header"), "common"), "bound")); };
      // The target must have room for the longest sequence the source allows. As 0xFFFFFFFF stands
      // for unbounded, an unbounded source fits only an unbounded target unless the policy ignores
      // bounds.
      if (!policy.ignore_sequence_bounds && bound(t) < bound(s)) return false;
      return collection_elements_assignable(policy, t, s);
    }
    case kind::TK_ARRAY: {
      Node t = branch(tf, "array_type");
      Node s = branch(sf, "array_type");
      return same_bounds(t, s) && collection_elements_assignable(policy, t, s);
    }
    case kind::TK_STRUCTURE:
      return structs_assignable(policy, branch(tf, "struct_type"), branch(sf, "struct_type"), complete);
    case kind::TK_UNION:
      return unions_assignable(policy, branch(tf, "union_type"), branch(sf, "union_type"), complete);
    default:
      return false;
  }
}

}  // namespace

// The caller releases the object with cdr_free and type_object_meta(). The equivalence kind is
// checked before allocating, because Builder would treat any value but EK_COMPLETE as the minimal
// form.
void *TypeObject_create_from_cdr_meta(const cdr_meta *record, uint8_t equivalence_kind) {
  if (record == nullptr) return nullptr;
  if (equivalence_kind != EK_COMPLETE && equivalence_kind != EK_MINIMAL) {
    create_failed("Invalid EquivalenceKind");
    return nullptr;
  }
  const cdr_meta *meta = type_object_meta();
  void *object = meta != nullptr ? cdr_alloc(meta) : nullptr;
  if (object == nullptr) {
    create_failed("Out of memory");
    return nullptr;
  }
  // The build runs under korvo::guard with false as its fallback value, so failures meet in one
  // place and the partly filled object is freed just below.
  const bool built = korvo::guard(false, [&] { return Builder(equivalence_kind).build(root(meta, object), record); });
  if (built) return object;
  cdr_free(meta, object);
  return nullptr;
}

// Argument order matters: sequence and key bounds may be wider on the target's side, not on the
// source's, so swapping the two can change the answer.
bool TypeObject_is_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const void *target, const void *source) {
  const cdr_meta *meta = type_object_meta();
  if (target == nullptr || source == nullptr || meta == nullptr) return false;
  return korvo::guard(false, [&] {
    return objects_assignable(policy, root(meta, const_cast<void *>(target)), root(meta, const_cast<void *>(source)));
  });
}

// Parses both texts, builds a complete object from each and compares them. False covers a failed
// parse or build as well as incompatible types, so the result does not tell them apart.
bool TypeObject_metastrings_assignable(dds_TypeConsistencyEnforcementQosPolicy policy, const char *target,
                                       const char *source) {
  const cdr_meta *meta = type_object_meta();
  if (target == nullptr || source == nullptr || meta == nullptr) return false;
  struct MetaFree {
    void operator()(cdr_meta *m) const { cdr_free_meta(m); }
  };
  struct ObjectFree {
    // cdr_free needs the type description along with the object, so the deleter carries it.
    const cdr_meta *meta;
    void operator()(void *p) const { cdr_free(meta, p); }
  };
  using Object = std::unique_ptr<void, ObjectFree>;
  return korvo::guard(false, [&] {
    auto complete = [&](const char *text) {
      cdr_meta *parsed = nullptr;
      const bool ok = cdr_parse(&parsed, text) >= 1;
      // Takes over the records even when parsing failed, so that a partial result is released too.
      // They are freed when the lambda returns, so the finished type object has to stand without
      // them.
      std::unique_ptr<cdr_meta, MetaFree> owner(parsed);
      return Object(ok ? TypeObject_create_from_cdr_meta(owner.get(), EK_COMPLETE) : nullptr, ObjectFree{meta});
    };
    const Object t = complete(target);
    const Object s = complete(source);
    return t != nullptr && s != nullptr && TypeObject_is_assignable(policy, t.get(), s.get());
  });
}

}  // namespace korvo::xtypes
