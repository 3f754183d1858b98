// The validator's `types` library: modules, constants, structures, unions,
// enumerations, bitmasks, aliases, annotations and verbatim texts. Modules
// nest, so the walk recurses; the element tree's depth bound bounds it.

#include "validator_internal.h"

namespace {

// Checks a `types` element and its declarations one by one, for shape and attribute values: a name
// that refers to another type is tested only as text. `Validator_validate_types` matches children
// by tag against a table and calls the check for that kind, and `validate_module` calls back into
// it, so nested modules are walked the same way. The checks build on shared helpers for names,
// optional attributes and annotations. Errors are written from the inside out: the helper that
// meets the problem writes the detail, and its callers add wider context lines before they return
// false.
bool fail(const XmlElement *e, const char *message) {
  Validator_print_error(e, message);
  return false;
}

// `name` present and an identifier, both at `e`.
bool identifier_name(const XmlElement *e) {
  // Checks of named declarations call this before anything else, so a missing or bad name is
  // reported ahead of their other errors.
  const char *name = xml_attr(e, "name");
  if (name == nullptr) return fail(e, "Attribute 'name' missing");
  if (!Validator_validate_txt_identifier_name(name)) return fail(e, "Invalid name");
  return true;
}

// An optional attribute that, when present, passes `check`, else `message`.
bool optional_attr(const XmlElement *e, const char *attr, bool (*check)(const char *), const char *message) {
  // Only null counts as absent; an attribute that is present goes to `check` even when its text is
  // empty. Callers chain these calls so that they stop at the first bad attribute and one error is
  // reported.
  const char *value = xml_attr(e, attr);
  if (value != nullptr && !check(value)) return fail(e, message);
  return true;
}

// The match is exact, and a null `value` matches nothing because `text_is` is false for null.
// `validate_forward` depends on that.
bool one_of(const char *value, std::initializer_list<const char *> words) {
  for (const char *w : words)
    if (text_is(value, w)) return true;
  return false;
}

// The structure and union head words: this system's and the published XML
// type representation's.
bool extensibility_word(const char *v) {
  return one_of(v, {"final", "append", "appendable", "mutable"});
}
bool autoid_word(const char *v) {
  return one_of(v, {"hash", "sequencial", "sequential"});
}

// Serves both `annotation` declarations and `annotate` children, so the two follow the same rule:
// an identifier as name, and one for each member.
bool validate_annotation(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  for (const XmlElement *m = xml_child(node, "member"); m != nullptr; m = xml_next(m))
    if (!identifier_name(m)) return fail(m, "Invalid annotation member");
  return true;
}

bool validate_verbatim(const XmlElement *node) {
  const XmlElement *text = xml_child(node, "text");
  if (text == nullptr) return fail(node, "Element 'text' missing");
  const XmlElement *first = xml_first_child(node);
  // `text` was found above, so there is a first child to start from. Any second child fails,
  // whatever its tag, and the error is placed at the first.
  if (xml_next_sibling(first) != nullptr) return fail(first, "Invalid number of child tags");
  // The text is never absent: an empty `text` passes.
  return true;
}

// `annotate` children must pass the annotation check ("Invalid annotation"
// at the failing one).
bool annotates(const XmlElement *node) {
  for (const XmlElement *a = xml_child(node, "annotate"); a != nullptr; a = xml_next(a))
    if (!validate_annotation(a)) return fail(a, "Invalid annotation");
  return true;
}

bool validate_const(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  const char *type = xml_attr(node, "type");
  if (type == nullptr) return fail(node, "Attribute 'type' missing");
  if (!Validator_validate_txt_all_type_kind(type)) return fail(node, "Invalid type name");
  if (!optional_attr(node, "nonBasicTypeName", Validator_validate_txt_identifier_name, "Invalid non-basic type name"))
    return false;
  // Only presence is asked for, so an empty `value` passes.
  if (xml_attr(node, "value") == nullptr) return fail(node, "Attribute 'value' missing");
  return true;
}

// Used for structure members and union case members alike, so it holds just the attributes common
// to both. `struct_member` adds the id and the flags that apply to structures.
bool validate_member(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  const char *type = xml_attr(node, "type");
  if (type == nullptr) return fail(node, "Attribute 'type' missing");
  if (!Validator_validate_txt_all_type_kind(type)) return fail(node, "Invalid type name");
  return optional_attr(node, "nonBasicTypeName", Validator_validate_txt_identifier_name,
                       "Invalid non-basic type name") &&
         optional_attr(node, "external", Validator_validate_txt_boolean, "Invalid 'external' value") &&
         optional_attr(
             node, "tryConstruct",
             [](const char *v) {
               return one_of(v, {"discard", "use_default", "trim"});
             },
             "Invalid 'truConstruct' value") &&
         optional_attr(node, "mapKeyType", Validator_validate_txt_all_type_kind, "Invalid 'mapKeyType' value") &&
         optional_attr(node, "mapKeyNonBasicTypeName", Validator_validate_txt_identifier_name,
                       "Invalid 'mapKeyNonBasicTypeName' value");
}

// Writes the detail but not the closing line, because it does not know which of the two it was
// given; `validate_struct` and `validate_union` each add their own.
bool validate_struct_or_union(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  if (!optional_attr(node, "nested", Validator_validate_txt_boolean, "Invalid 'nested' value") ||
      !optional_attr(node, "extensibility", extensibility_word, "Invalid 'extensibility' value") ||
      !optional_attr(node, "autoid", autoid_word, "Invalid 'autoid' value"))
    return false;
  // This pass runs over all children before the caller starts its own loop, so a bad annotation at
  // the end of a structure is reported ahead of a bad member that precedes it.
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    if (text_is(xml_tag(c), "annotate") && !validate_annotation(c)) return fail(c, "Invalid annotation");
    if (text_is(xml_tag(c), "verbatim") && !validate_verbatim(c)) return fail(c, "Invalid verbatim");
  }
  return true;
}

bool struct_member(const XmlElement *m) {
  if (!validate_member(m)) {
    // This line has no element position; the "Invalid structure member" line that the caller
    // writes next supplies it.
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Cannot validate member");
    return false;
  }
  const char *id = xml_attr(m, "id");
  uint64_t value = 0;
  // The text check must come first, since `Validator_number_at_most` expects a text already known
  // to be a non-negative number. The bound is 268435455: that id passes and 268435456 fails.
  // `value` only fills the output argument.
  if (id != nullptr &&
      (!Validator_validate_txt_nonnegative_integer(id) || !Validator_number_at_most(id, 0x0FFFFFFF, &value)))
    return fail(m, "Invalid member id");
  return optional_attr(m, "optional", Validator_validate_txt_boolean, "Invalid 'optional' value") &&
         optional_attr(m, "mustUnderstand", Validator_validate_txt_boolean, "Invalid 'mustUnderstand' value") &&
         optional_attr(m, "nonSerialized", Validator_validate_txt_boolean, "Invalid 'nonSerialized' value") &&
         optional_attr(m, "key", Validator_validate_txt_boolean, "Invalid 'key' value");
}

bool validate_struct(const XmlElement *node) {
  // Each failing path of this function ends with "Invalid structure", which is why the `struct`
  // row in `Validator_validate_types` has no closing text. A new failing return must write it too.
  if (!validate_struct_or_union(node)) return fail(node, "Invalid structure");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "const") && !validate_const(c)) {
      Validator_print_error(c, "Invalid constant");
      return fail(node, "Invalid structure");
    }
    // For a member id of 268435456 the log reads: the out-of-range line, "Invalid member id" and
    // "Invalid structure member" at the member, then "Invalid structure" at the structure.
    if (text_is(tag, "member") && !struct_member(c)) {
      Validator_print_error(c, "Invalid structure member");
      return fail(node, "Invalid structure");
    }
  }
  return true;
}

bool validate_discriminator(const XmlElement *d) {
  const char *type = xml_attr(d, "type");
  if (type == nullptr) return fail(d, "Attribute 'type' missing");
  if (!Validator_validate_txt_all_type_kind(type)) return fail(d, "Invalid 'type' value");
  // Annotations stand last in the chain, so they are looked at only when the attributes have
  // passed.
  return optional_attr(d, "nonBasicTypeName", Validator_validate_txt_identifier_name,
                       "Invalid 'nonBasicTypeName' value") &&
         optional_attr(d, "key", Validator_validate_txt_boolean, "Invalid 'key' value") && annotates(d);
}

bool validate_case(const XmlElement *c) {
  for (const XmlElement *x = xml_first_child(c); x != nullptr; x = xml_next_sibling(x)) {
    const char *tag = xml_tag(x);
    // A case may hold several `caseDiscriminator` children; each needs a value, and their number
    // is not limited here.
    if (text_is(tag, "caseDiscriminator") && xml_attr(x, "value") == nullptr) {
      Validator_print_error(x, "Attribute 'value' mising");
      return fail(x, "Invalid case discriminator");
    }
    if (text_is(tag, "member")) {
      if (!validate_member(x)) return fail(x, "Invalid union member");
      // Tested at the first member, once that member has passed its own check. The error is placed
      // at the first member, not at the extra one.
      if (xml_child(c, "member") == x && xml_next(x) != nullptr) return fail(x, "Invalid number of members");
    }
  }
  return true;
}

bool validate_union(const XmlElement *node) {
  // As with structures, each failure here closes with "Invalid union", and the table row for
  // `union` adds nothing.
  if (!validate_struct_or_union(node)) return fail(node, "Invalid union");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "discriminator")) {
      if (!validate_discriminator(c)) {
        Validator_print_error(c, "Invalid discriminator");
        return fail(node, "Invalid union");
      }
      // The same look-ahead from the first occurrence as for case members, but the detail goes to
      // the second discriminator. That one is refused before its own attributes are checked.
      if (xml_child(node, "discriminator") == c && xml_next(c) != nullptr) {
        Validator_print_error(xml_next(c), "Invalid number of discriminators");
        return fail(node, "Invalid union");
      }
    } else if (text_is(tag, "case")) {
      if (!validate_case(c)) {
        Validator_print_error(c, "Invalid union case");
        return fail(node, "Invalid union");
      }
    }
  }
  return true;
}

bool bit_bound(const XmlElement *node, uint64_t max) {
  const char *bound = xml_attr(node, "bitBound");
  uint64_t value = 0;
  // The order matters: `value` holds the parsed number only after the first two tests have passed,
  // and the last one then rejects 0, which they let through. With a `max` of 32, 1 and 32 pass
  // while 0 and 33 fail. An absent bound passes.
  if (bound != nullptr && (!Validator_validate_txt_nonnegative_integer(bound) ||
                           !Validator_number_at_most(bound, max, &value) || value < 1))
    return fail(node, "Invalid 'bitBound' value");
  return true;
}

bool validate_enum(const XmlElement *node) {
  if (!identifier_name(node) || !bit_bound(node, 32)) return false;
  // Tested before the walk, so an enumeration without enumerators is reported as such even when it
  // also has a bad annotation. A bitmask without flags passes.
  if (xml_child(node, "enumerator") == nullptr) return fail(node, "Enumerator missing");
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "annotate") && !validate_annotation(c)) return fail(c, "Invalid annotation");
    if (text_is(tag, "verbatim") && !validate_verbatim(c)) return fail(c, "Invalid verbatim");
    // Whichever of the three tests fails has written its own detail, so one closing line serves
    // them all.
    if (text_is(tag, "enumerator") &&
        (!identifier_name(c) ||
         !optional_attr(c, "defaultLiteral", Validator_validate_txt_boolean, "Invalid 'defaultLiteral' value") ||
         !annotates(c)))
      return fail(c, "Invalid enumerator");
  }
  return true;
}

bool validate_bitmask(const XmlElement *node) {
  if (!identifier_name(node) || !bit_bound(node, 64)) return false;
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    const char *tag = xml_tag(c);
    if (text_is(tag, "annotate") && !validate_annotation(c)) return fail(c, "Invalid annotation");
    if (!text_is(tag, "flag")) continue;
    if (!identifier_name(c)) return fail(c, "Invalid flag");
    const char *position = xml_attr(c, "position");
    uint64_t value = 0;
    // Positions run from 0 to 63, the bits of the widest mask that `bit_bound` admits above.
    // Unlike a bound, a position may be 0.
    if (position != nullptr &&
        (!Validator_validate_txt_nonnegative_integer(position) || !Validator_number_at_most(position, 63, &value))) {
      Validator_print_error(c, "Invalid 'position' value");
      return fail(c, "Invalid flag");
    }
    if (!annotates(c)) return fail(c, "Invalid flag");
  }
  return true;
}

bool validate_typedef(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  const char *type = xml_attr(node, "type");
  if (type == nullptr) return fail(node, "Attribute 'type' missing");
  if (!Validator_validate_txt_all_type_kind(type)) return fail(node, "Invalid type");
  // A failure returns with just the detail written; the table row for `typedef` supplies "Invalid
  // alias".
  return optional_attr(node, "nonBasicTypeName", Validator_validate_txt_identifier_name,
                       "Invalid 'nonBasicTypeName' value") &&
         optional_attr(node, "mapKeyType", Validator_validate_txt_all_type_kind, "Invalid 'mapKeyType' value") &&
         optional_attr(node, "mapKeyNonBasicTypeName", Validator_validate_txt_identifier_name,
                       "Invalid 'mapKeyNonBasicTypeName' value") &&
         optional_attr(node, "external", Validator_validate_txt_boolean, "Invalid 'external' value");
}

bool validate_forward(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  const char *kind = xml_attr(node, "kind");
  // Logging does not end the check. The null goes on to `one_of`, which matches nothing, so a
  // missing `kind` leaves this line and then "Invalid kind" at the element.
  if (kind == nullptr) VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: txt");
  if (!one_of(kind, {"enum", "struct", "union", "bitmask"})) return fail(node, "Invalid kind");
  return true;
}

bool validate_module(const XmlElement *node) {
  if (!identifier_name(node)) return false;
  if (!optional_attr(node, "autoid", autoid_word, "Invalid 'autoid' value")) return false;
  // This is where the walk recurses. Each enclosing module adds two lines on the way out, "Invalid
  // element" here and "Invalid module" from the table, so an error two modules deep gathers four.
  if (!Validator_validate_types(node)) return fail(node, "Invalid element");
  return true;
}

}  // namespace

bool Validator_validate_types(const XmlElement *node) {
  // The guard serves outside callers; `validate_module` passes an element whose attributes it has
  // already read.
  if (node == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: node");
    return false;
  }
  // `closing` is the context line written at the child when `check` fails; null marks a check that
  // writes its closing line itself.
  struct Entry {
    const char *tag;
    bool (*check)(const XmlElement *);
    const char *closing;
  };
  static constexpr Entry kEntries[] = {
      {"include",
       [](const XmlElement *e) { return xml_attr(e, "file") != nullptr || fail(e, "Attribute 'file' is missing"); },
       "Invalid file inclusion"},
      {"forward_dcl", validate_forward, "Invalid forward declaration"},
      {"const", validate_const, "Invalid constant"},
      {"module", validate_module, "Invalid module"},
      {"struct", validate_struct, nullptr},
      {"union", validate_union, nullptr},
      {"annotation", validate_annotation, "Invalid annotation"},
      {"typedef", validate_typedef, "Invalid alias"},
      {"enum", validate_enum, "Invalid enumeration"},
      {"bitmask", validate_bitmask, "Invalid bitmask"},
  };
  for (const XmlElement *c = xml_first_child(node); c != nullptr; c = xml_next_sibling(c)) {
    for (const Entry &entry : kEntries) {
      // `check` runs only when the tag matches. After a success the loop goes on, but no further
      // row can match because each tag has one row. A child whose tag is in no row is accepted.
      if (!text_is(xml_tag(c), entry.tag) || entry.check(c)) continue;
      if (entry.closing != nullptr) Validator_print_error(c, entry.closing);
      return false;
    }
  }
  return true;
}
