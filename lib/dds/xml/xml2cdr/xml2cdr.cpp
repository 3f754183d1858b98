// DDS-XML types to metastring. Names are resolved as IDL resolves them (a
// plain name from the innermost enclosing module outwards, a scoped name by
// its first piece and then downwards, a name starting with "::" from the
// `types` element), and numbers are signed numbers or constants found the
// same way, so an XML definition and the same definition in IDL give one
// type on the wire.
#include "xml2cdr.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <korvodds/glog.h>

#include "rtps_time.h"
#include "sstream.h"

// Turns one struct or union element into a text of nested records, depth first. The entry function
// walks from `types` down to the named element and hands it to a Converter, which owns the output
// stream and a stack of the elements being written. A record is a code character and a
// parenthesised attribute list; the records of its members or its target type follow it. Struct
// and union writers call the member writer, which emits array and sequence wrappers and then calls
// back into the writer for the type. A false result from any step abandons the whole conversion.
#define X2C_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

// Deepest nesting of records (types inside types) and longest typedef or
// constant chain followed.
constexpr int32_t kMaxDepth = 256;

// Null equals nothing, not even null, so an absent attribute can be compared without a check
// first.
bool same(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool tag_is(const XmlElement *e, const char *tag) {
  return same(xml_tag(e), tag);
}

// Elements that name something a reference can resolve to.
bool is_named_definition(const XmlElement *e) {
  static constexpr const char *kTags[] = {"module", "struct", "union", "enum", "typedef", "bitmask", "const"};
  for (const char *t : kTags)
    if (tag_is(e, t)) return true;
  return false;
}

bool is_scope(const XmlElement *e) {
  return tag_is(e, "module") || tag_is(e, "types");
}

const XmlElement *named_child(const XmlElement *scope, std::string_view name) {
  for (const XmlElement *c = xml_first_child(scope); c != nullptr; c = xml_next_sibling(c)) {
    const char *n = xml_attr(c, "name");
    // Members and cases are not definitions, so a member that shares its name with a type does not
    // hide it. With duplicate names, the first in document order wins.
    if (n != nullptr && name == n && is_named_definition(c)) return c;
  }
  return nullptr;
}

// Without a `types` ancestor the topmost element serves as the root.
const XmlElement *types_root(const XmlElement *e) {
  const XmlElement *last = e;
  for (; e != nullptr; e = xml_parent(e)) {
    if (tag_is(e, "types")) return e;
    last = e;
  }
  return last;
}

// Pieces of a scoped name: cut at ':' runs, empty pieces dropped. `absolute`
// tells whether the name started with a colon.
struct Pieces {
  // The pieces are views into the caller's string, which must outlive this object.
  std::string_view piece[kMaxDepth];
  int32_t count = 0;
  bool absolute = false;
  explicit Pieces(const char *name) {
    std::string_view rest(name);
    // "::A::B" gives A and B with `absolute` set; "A::B" gives the same pieces without it.
    absolute = !rest.empty() && rest.front() == ':';
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(':');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find(':');
      if (count == kMaxDepth) {
        // Too many pieces give -1, not a shortened name that could match the wrong definition.
        // Users test for a count above 0.
        count = -1;
        return;
      }
      piece[count++] = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
};

// The definition `name` refers to from `from`, by IDL's scoping rules; null
// when nothing of that name is visible.
const XmlElement *resolve(const XmlElement *from, const char *name) {
  const Pieces pieces(name);
  if (pieces.count <= 0) return nullptr;
  auto descend = [&](const XmlElement *scope) -> const XmlElement * {
    const XmlElement *e = named_child(scope, pieces.piece[0]);
    for (int32_t i = 1; e != nullptr && i < pieces.count; ++i) e = named_child(e, pieces.piece[i]);
    return e;
  };
  if (pieces.absolute) return descend(types_root(from));
  // The search starts at the parent, so a member sees the definitions inside its own struct first,
  // then those of the enclosing modules. For a member of struct S in module A, "T" is looked up in
  // S, in A and last in `types`.
  for (const XmlElement *scope = xml_parent(from); scope != nullptr; scope = xml_parent(scope)) {
    if (!is_scope(scope) && !tag_is(scope, "struct") && !tag_is(scope, "union")) continue;
    // The first piece decides the scope: a match of it that leads nowhere
    // is an error, as in IDL, not a reason to look further out.
    if (named_child(scope, pieces.piece[0]) != nullptr) return descend(scope);
    if (tag_is(scope, "types")) break;
  }
  return nullptr;
}

// A signed decimal, hexadecimal (0x) or octal (leading 0) number, the whole
// text; false otherwise.
bool parse_number(const char *text, int64_t *out) {
  while (*text == ' ' || *text == '\t') ++text;
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  // strtoll reports a text without digits as 0 and sets no error that could be relied on, so a
  // digit is required up front. This also sends constant names back to the caller quickly.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char *end = nullptr;
  // Base 0 picks the base from the prefix: "0x10" is 16 and "010" is 8. "08" stops after the 0,
  // and the check for leftover text then refuses it.
  long long value = std::strtoll(text, &end, 0);
  if (errno != 0) {
    // Unsigned 64-bit values above INT64_MAX (masks, labels): kept as bits.
    errno = 0;
    if (*text == '-') return false;
    // "0xFFFFFFFFFFFFFFFF" overflows strtoll, is read here as unsigned and comes out as -1 with
    // the same 64 bits.
    value = static_cast<long long>(std::strtoull(text, &end, 0));
    if (errno != 0) return false;
  }
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = value;
  return true;
}

bool resolve_number(const XmlElement *from, const char *text, int64_t *out, int32_t depth = 0) {
  if (text == nullptr) return false;
  // A literal is tried first, and only a text that is not a number is looked up as a constant.
  if (parse_number(text, out)) return true;
  const XmlElement *c = resolve(from, text);
  // The constant's own value is resolved from the constant's place, not from the place that used
  // it, so a plain name in it means what it means in the constant's module. The depth limit ends a
  // chain of constants that refer to each other.
  if (c == nullptr || !tag_is(c, "const") || depth >= kMaxDepth ||
      !resolve_number(c, xml_attr(c, "value"), out, depth + 1)) {
    // Once, for the text the type holds, not for every constant on the way.
    if (depth == 0) X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot resolve number '%s'", text);
    return false;
  }
  return true;
}

struct BasicKind {
  const char *word;
  char code;
};
// Several words share one code, so "long" and "int32" give the same text, as do "double" and
// "float64". A word not listed here is reported as unsupported.
constexpr BasicKind kBasicKinds[] = {
    {"boolean", 'z'}, {"byte", 'B'},    {"uint8", 'B'},   {"int8", 'b'},         {"int16", 's'}, {"uint16", 'S'},
    {"int32", 'i'},   {"long", 'i'},    {"uint32", 'I'},  {"unsignedLong", 'I'}, {"int64", 'l'}, {"uint64", 'L'},
    {"float32", 'f'}, {"float64", 'd'}, {"double", 'd'},  {"char8", 'c'},        {"char", 'c'},  {"char16", 'w'},
    {"wchar", 'w'},   {"string", '\''}, {"wstring", 'W'},
};

// What an element's type is: a basic kind code, or a definition.
struct Kind {
  char code = 0;                           // basic kind, or 0
  const XmlElement *definition = nullptr;  // typedef, enum, bitmask, struct or union
};

// On success exactly one of the two Kind members is set, provided the caller passes a fresh Kind;
// the writers branch on `code != 0`.
bool kind_of(const XmlElement *e, Kind *kind) {
  const char *type = xml_attr(e, "type");
  if (type == nullptr) {
    X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'type' is missing");
    return false;
  }
  if (!same(type, "nonBasic")) {
    for (const BasicKind &k : kBasicKinds) {
      if (same(type, k.word)) {
        kind->code = k.code;
        return true;
      }
    }
    X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Type '%s' is not supported", type);
    return false;
  }
  const char *name = xml_attr(e, "nonBasicTypeName");
  if (name == nullptr) {
    X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'nonBasicTypeName' is missing");
    return false;
  }
  const XmlElement *d = resolve(e, name);
  // resolve() can also return a module or a constant, and neither can be the type of a member.
  if (d == nullptr || !(tag_is(d, "typedef") || tag_is(d, "enum") || tag_is(d, "bitmask") || tag_is(d, "struct") ||
                        tag_is(d, "union"))) {
    const char *referrer = xml_attr(e, "name");
    X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot find non-basic type (%s) in (%s)", name,
            referrer != nullptr ? referrer : "");
    return false;
  }
  kind->definition = d;
  return true;
}

// The decoration of the record written for one member: its name and flags,
// used by the first record written for it.
struct Field {
  // A default Field decorates nothing. `labels` and `union_node` are set together, and only for a
  // union's case member.
  const XmlElement *member = nullptr;  // struct member or case member
  const XmlElement *labels = nullptr;  // the `case` of a union member
  const XmlElement *union_node = nullptr;
};

bool is_true(const char *v) {
  return same(v, "true") || same(v, "1");
}

class Converter {
 public:
  // The stream writes through to text_ and length_. Their initializers run before this body, so
  // they cannot overwrite what the open call stores.
  Converter() { stream_ = sstream_open(&text_, &length_); }
  ~Converter() {
    sstream_close(stream_);
    std::free(text_);
  }
  // A copy would share the stream, which points at the first object's members, and both
  // destructors would free the same text.
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;

  bool opened() const { return stream_ != nullptr; }
  char *release() {
    char *t = text_;
    // Clearing the pointer passes ownership to the caller; the destructor then frees null, which
    // does nothing.
    text_ = nullptr;
    return t;
  }

  bool put(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int n = sstream_vprintf(stream_, format, args);
    va_end(args);
    if (n < 0) return false;
    // The limit is tested after the append, so the text can briefly exceed it by one piece before
    // the conversion fails.
    if (length_ > XML2CDR_MAX_TEXT) {
      X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Type description longer than %zu bytes", XML2CDR_MAX_TEXT);
      return false;
    }
    return true;
  }

  bool top(const XmlElement *e) {
    if (tag_is(e, "struct")) return write_struct(e, Field{});
    if (tag_is(e, "union")) return write_union(e, Field{});
    X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR '%s' type is not supported", xml_tag(e));
    return false;
  }

 private:
  // ",attr" or "attr" for the first attribute of a record.
  bool attr(bool *first, const char *format, ...) __attribute__((format(printf, 3, 4))) {
    if (!*first && !put(",")) return false;
    *first = false;
    va_list args;
    va_start(args, format);
    const int n = sstream_vprintf(stream_, format, args);
    va_end(args);
    // The size limit is not tested here. A record's closing bracket goes through put(), which
    // catches text that attributes made too long.
    return n >= 0;
  }

  // Adds a member's attributes in a fixed order: name, flags, id, then case labels. Callers pass
  // `first` as false when the record already holds attributes, so that a comma comes before the
  // name.
  bool decorate(const Field &f, bool *first) {
    if (f.member == nullptr) return true;
    const XmlElement *m = f.member;
    const char *name = xml_attr(m, "name");
    if (name == nullptr) {
      X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'name' is missing");
      return false;
    }
    if (!attr(first, "name=%s", name)) return false;
    if (is_true(xml_attr(m, "key")) && !attr(first, "key")) return false;
    if (is_true(xml_attr(m, "optional")) && !attr(first, "optional")) return false;
    if (is_true(xml_attr(m, "mustUnderstand")) && !attr(first, "must_understand")) return false;
    if (is_true(xml_attr(m, "external")) && !attr(first, "external")) return false;
    if (const char *id = xml_attr(m, "id")) {
      int64_t value = 0;
      // The id may be a constant's name, and it must lie between 0 and 268435455 once resolved.
      if (!resolve_number(m, id, &value) || value < 0 || value > 0x0FFFFFFF) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Invalid member id '%s' of '%s'", id, name);
        return false;
      }
      if (!attr(first, "id=%" PRId64, value)) return false;
    }
    if (f.labels != nullptr) return write_labels(f, first);
    return true;
  }

  // The underlying enum or bitmask of a discriminator type, through typedefs.
  const XmlElement *underlying(const XmlElement *e) {
    // The bound ends a circle of typedefs. Null also comes back when the chain ends in a basic
    // type, and labels are then read as numbers or booleans.
    for (int32_t depth = 0; depth < kMaxDepth && e != nullptr; ++depth) {
      Kind k;
      if (!kind_of(e, &k) || k.definition == nullptr) return nullptr;
      if (!tag_is(k.definition, "typedef")) return k.definition;
      e = k.definition;
    }
    return nullptr;
  }

  bool label_value(const XmlElement *disc, const XmlElement *type, const char *text, int64_t *out) {
    if (type != nullptr && tag_is(type, "enum")) {
      const Pieces p(text);
      if (p.count > 0) {
        int64_t value = -1;
        // The walk starts at the first enumerator because an enumerator without a value is one
        // more than its predecessor. For A, B=5, C the label C gives 6.
        for (const XmlElement *en = xml_child(type, "enumerator"); en != nullptr; en = xml_next(en)) {
          if (!enumerator_value(en, &value)) return false;
          const char *n = xml_attr(en, "name");
          // Only the last piece counts, so "Color::RED" and "RED" both match RED. A label that
          // matches no enumerator goes on to be tried as a number.
          if (n != nullptr && p.piece[p.count - 1] == n) {
            *out = value;
            return true;
          }
        }
      }
    } else if (type != nullptr && tag_is(type, "bitmask")) {
      // Flag names joined by '|' are combined into a mask: flags at positions 0 and 3 give 1 + 8 =
      // 9. Unlike an enum label, an unmatched word fails at once and is not tried as a number.
      uint64_t mask = 0;
      std::string_view rest(text);
      while (!rest.empty()) {
        const size_t bar = rest.find('|');
        std::string word(rest.substr(0, bar));
        word.erase(0, word.find_first_not_of(" \t"));
        word.erase(word.find_last_not_of(" \t") + 1);
        // The pieces point into `word`, so both must live until the flags have been compared.
        const Pieces p(word.c_str());
        int64_t position = -1;
        bool found = false;
        // Stopping at the match keeps `position` at the matched flag. Earlier flags must still be
        // visited, since a missing position counts on from the one before.
        for (const XmlElement *fl = xml_child(type, "flag"); fl != nullptr && !found; fl = xml_next(fl)) {
          if (!flag_position(fl, &position)) return false;
          const char *n = xml_attr(fl, "name");
          found = p.count > 0 && n != nullptr && p.piece[p.count - 1] == n;
        }
        if (!found) {
          X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot resolve case label '%s'", text);
          return false;
        }
        // flag_position() has limited the position to 0 through 63, so the shift is defined.
        mask |= uint64_t{1} << position;
        rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
      }
      *out = static_cast<int64_t>(mask);
      return true;
    } else if (same(xml_attr(disc, "type"), "boolean")) {
      if (same(text, "true") || same(text, "TRUE")) return *out = 1, true;
      if (same(text, "false") || same(text, "FALSE")) return *out = 0, true;
    }
    if (resolve_number(disc, text, out)) return true;
    X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot resolve case label '%s'", text);
    return false;
  }

  bool write_labels(const Field &f, bool *first) {
    const XmlElement *disc = xml_child(f.union_node, "discriminator");
    const XmlElement *type = disc != nullptr && same(xml_attr(disc, "type"), "nonBasic") ? underlying(disc) : nullptr;
    // Several labels on one case give several attributes, for example
    // "discriminator_value=1,discriminator_value=2".
    for (const XmlElement *l = xml_child(f.labels, "caseDiscriminator"); l != nullptr; l = xml_next(l)) {
      const char *text = xml_attr(l, "value");
      if (text == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'value' is missing");
        return false;
      }
      if (same(text, "default")) {
        if (!attr(first, "discriminator_value=default")) return false;
        continue;
      }
      int64_t value = 0;
      if (!label_value(disc, type, text, &value) || !attr(first, "discriminator_value=%" PRId64, value)) return false;
    }
    return true;
  }

  // A record's head "<code>(type=<scoped name>"; false without a scoped name.
  bool head(char code, const XmlElement *e) {
    std::string fqn;
    for (const XmlElement *a = e; a != nullptr && !tag_is(a, "types"); a = xml_parent(a)) {
      // Only the element itself and its modules form the name; other enclosing elements are passed
      // over. Struct P in module B in module A becomes "A::B::P", built from the inside out by
      // inserting at the front.
      if (a != e && !tag_is(a, "module")) continue;
      const char *n = xml_attr(a, "name");
      if (n == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'name' is missing");
        return false;
      }
      fqn.insert(0, a == e ? n : std::string(n) + "::");
    }
    return put("%c(type=%s", code, fqn.c_str());
  }

  bool enter(const XmlElement *e) {
    // The stack has exactly kMaxDepth slots, so this test also guards the array. Members take
    // slots as well as types, so a struct nested through a member uses two.
    if (depth_ >= kMaxDepth) {
      X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Types nested deeper than %d", kMaxDepth);
      return false;
    }
    stack_[depth_++] = e;
    return true;
  }
  bool on_stack(const XmlElement *e) const {
    for (int32_t i = 0; i < depth_; ++i)
      if (stack_[i] == e) return true;
    return false;
  }

  bool extensibility(const XmlElement *e, bool *first) {
    const char *ext = xml_attr(e, "extensibility");
    if (ext != nullptr) {
      // "append" is the one word that is renamed; other values are written as they stand.
      const char *word = same(ext, "append") ? "appendable" : ext;
      if (!attr(first, "extensibility=%s", word)) return false;
    }
    if (same(xml_attr(e, "autoid"), "hash") && !attr(first, "autoid=hash")) return false;
    if (is_true(xml_attr(e, "nested")) && !attr(first, "nested")) return false;
    return true;
  }

  // Walks with the same calls as the writers, so the member count in a record's head agrees with
  // the records that follow.
  static uint32_t count(const XmlElement *e, const char *tag) {
    uint32_t n = 0;
    for (const XmlElement *c = xml_child(e, tag); c != nullptr; c = xml_next(c)) ++n;
    return n;
  }

  // A type already being written further up (a type that contains itself,
  // through a sequence) stays a reference by name.
  bool reference(char code, const XmlElement *e, const Field &f) {
    bool first = false;
    // Such a record has no member count. For a struct Node with a sequence `kids` of Node, the
    // member becomes "<(name=kids){(type=Node)".
    return head(code, e) && decorate(f, &first) && put(")");
  }

  bool write_struct(const XmlElement *e, const Field &f) {
    if (on_stack(e)) return reference('{', e, f);
    const char *base_name = xml_attr(e, "baseType");
    const XmlElement *base = nullptr;
    if (base_name != nullptr) {
      base = resolve(e, base_name);
      if (base == nullptr || !tag_is(base, "struct")) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot find base type (%s) of (%s)", base_name, xml_attr(e, "name"));
        return false;
      }
    }
    bool first = false;
    // A struct P in module A with one int32 member x gives "{(type=A::P,member=1)i(name=x)". The
    // count covers the struct's own members only, not those of its base.
    if (!head('{', e) || !put(",member=%u", count(e, "member")) || !extensibility(e, &first) ||
        (base != nullptr && !attr(&first, "inherit")) || !decorate(f, &first) || !put(")"))
      return false;
    if (!enter(e)) return false;
    // The base's records come directly after the head marked "inherit" and before the struct's own
    // members. The base gets an empty Field, as the decoration belongs to the derived struct.
    if (base != nullptr && !write_struct(base, Field{})) return false;
    for (const XmlElement *m = xml_child(e, "member"); m != nullptr; m = xml_next(m)) {
      if (xml_attr(m, "name") == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'name' is missing");
        return false;
      }
      if (!write_any(m, Field{m, nullptr, nullptr})) return false;
    }
    // Popped only on success; after a failure the Converter is discarded, so the leftover depth
    // does no harm.
    --depth_;
    return true;
  }

  bool write_union(const XmlElement *e, const Field &f) {
    if (on_stack(e)) return reference('u', e, f);
    const XmlElement *disc = xml_child(e, "discriminator");
    if (disc == nullptr) {
      X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot find discriminator tag");
      return false;
    }
    Kind k;
    if (!kind_of(disc, &k)) return false;
    // Strings cannot select a case, and neither can a struct or union named directly.
    if (k.code == '\'' || k.code == 'W' ||
        (k.definition != nullptr && !tag_is(k.definition, "enum") && !tag_is(k.definition, "bitmask") &&
         !tag_is(k.definition, "typedef"))) {
      X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Discriminator type is wrong");
      return false;
    }
    bool first = false;
    if (!head('u', e) || !put(",member=%u", count(e, "case")) || !extensibility(e, &first)) return false;
    // A basic discriminator is given in the head as its code, such as "discriminator_type=i".
    // Otherwise the bare word is written, and the full record of the type follows before the first
    // case.
    if (k.code != 0 ? !attr(&first, "discriminator_type=%c", k.code) : !attr(&first, "discriminator_type"))
      return false;
    if (!decorate(f, &first) || !put(")")) return false;
    if (!enter(e)) return false;
    if (k.code == 0 && !write_any(disc, Field{})) return false;
    for (const XmlElement *c = xml_child(e, "case"); c != nullptr; c = xml_next(c)) {
      const XmlElement *m = xml_child(c, "member");
      if (m == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot get member node");
        return false;
      }
      if (xml_child(c, "caseDiscriminator") == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot get caseDiscriminator node");
        return false;
      }
      if (xml_attr(m, "name") == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'name' is missing");
        return false;
      }
      // The labels travel with the member, so a case with label 1 and an int16 member a becomes
      // "s(name=a,discriminator_value=1)".
      if (!write_any(m, Field{m, c, e})) return false;
    }
    --depth_;
    return true;
  }

  bool enumerator_value(const XmlElement *en, int64_t *value) {
    const char *v = xml_attr(en, "value");
    if (v == nullptr) {
      // `*value` holds the previous enumerator's value on entry. Callers start it at -1, so a
      // first enumerator without a value becomes 0.
      ++*value;
      return true;
    }
    return resolve_number(en, v, value);
  }

  bool flag_position(const XmlElement *fl, int64_t *position) {
    const char *v = xml_attr(fl, "position");
    if (v == nullptr) {
      ++*position;
    } else if (!resolve_number(fl, v, position)) {
      return false;
    }
    // The implied position is tested too: a flag without a position after one at 63 would be 64
    // and is refused.
    if (*position < 0 || *position > 63) {
      X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Invalid flag position %" PRId64, *position);
      return false;
    }
    return true;
  }

  bool bit_bound(const XmlElement *e, int64_t *bound) {
    const char *v = xml_attr(e, "bitBound");
    *bound = 32;
    return v == nullptr || resolve_number(e, v, bound);
  }

  // An enumeration ('e', enumerators with values) or a bitmask ('m', flags
  // with positions).
  bool write_enumerated(const XmlElement *e, const Field &f, bool bitmask) {
    const char *tag = bitmask ? "flag" : "enumerator";
    int64_t bound = 0;
    bool first = false;
    if (!bit_bound(e, &bound) || !head(bitmask ? 'm' : 'e', e) ||
        !put(",member=%u,bit_bound=%" PRId64, count(e, tag), bound) || !decorate(f, &first) || !put(")"))
      return false;
    int64_t value = -1;
    for (const XmlElement *c = xml_child(e, tag); c != nullptr; c = xml_next(c)) {
      const char *n = xml_attr(c, "name");
      if (n == nullptr) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Attribute 'name' is missing");
        return false;
      }
      // The entries share the code 'z' with booleans but carry a value or position. An enum Color
      // with RED, GREEN=5, BLUE gives
      // "e(type=Color,member=3,bit_bound=32)z(name=RED,value=0)z(name=GREEN,value=5)z(name=BLUE,value=6)".
      if (!(bitmask ? flag_position(c, &value) : enumerator_value(c, &value)) ||
          !put("z(name=%s,%s=%" PRId64 ")", n, bitmask ? "position" : "value", value))
        return false;
    }
    return true;
  }

  // The array and sequence wrappers of a member or typedef, outermost first;
  // the first record written takes the field's decoration.
  bool wrappers(const XmlElement *e, Field *f) {
    // The array comes before the sequence, so a member with both attributes is an array of
    // sequences. Once a wrapper has taken the decoration, the Field is emptied so that the name
    // and flags are not written twice.
    if (const char *dims = xml_attr(e, "arrayDimensions")) {
      bool first = true;
      if (!put("[(")) return false;
      std::string_view rest(dims);
      std::string dimension;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string piece(rest.substr(0, comma));
        int64_t n = 0;
        // Each dimension may be a number or a constant and must be from 1 to UINT32_MAX. With N
        // equal to 3, "2,N" is written as "dimension=2*3".
        if (!resolve_number(e, piece.c_str(), &n) || n <= 0 || n > UINT32_MAX) {
          X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Invalid array dimension '%s'", dims);
          return false;
        }
        if (!dimension.empty()) dimension += '*';
        dimension += std::to_string(n);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!attr(&first, "dimension=%s", dimension.c_str()) || !decorate(*f, &first) || !put(")")) return false;
      *f = Field{};
    }
    if (const char *max = xml_attr(e, "sequenceMaxLength")) {
      int64_t n = 0;
      if (!resolve_number(e, max, &n) || n < -1 || n > UINT32_MAX) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Invalid sequence bound '%s'", max);
        return false;
      }
      bool first = true;
      // -1 (and 0) is an unbounded sequence, written without a maximum.
      if (!put("<(") || (n > 0 && !attr(&first, "maximum=%" PRId64, n)) || !decorate(*f, &first) || !put(")"))
        return false;
      *f = Field{};
    }
    return true;
  }

  // One member, case member, discriminator or typedef: its wrappers and then
  // the record of its type.
  bool write_any(const XmlElement *e, Field f) {
    // Entering the member or typedef before its type is looked at lets the typedef check below
    // find it and bounds the recursion.
    if (!enter(e)) return false;
    Kind k;
    if (!kind_of(e, &k) || !wrappers(e, &f)) return false;
    bool ok = false;
    if (k.code != 0) {
      bool first = true;
      ok = put("%c(", k.code);
      if (ok && (k.code == '\'' || k.code == 'W')) {
        if (const char *max = xml_attr(e, "stringMaxLength")) {
          int64_t n = 0;
          // As with sequences, -1 and 0 mean no maximum. A bound of 64 on a string member s gives
          // "'(maximum=64,name=s)".
          ok = resolve_number(e, max, &n) && n >= -1 && n <= UINT32_MAX;
          if (!ok) X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Invalid string bound '%s'", max);
          if (ok && n > 0) ok = attr(&first, "maximum=%" PRId64, n);
        }
      }
      ok = ok && decorate(f, &first) && put(")");
    } else if (tag_is(k.definition, "typedef")) {
      bool first = false;
      if (on_stack(k.definition)) {
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Typedef '%s' refers to itself", xml_attr(k.definition, "name"));
        return false;
      }
      // The alias takes the decoration, and the type behind it follows without any: a member n of
      // typedef Len, an int32, gives "a(type=Len,member=1,name=n)i()".
      ok = head('a', k.definition) && put(",member=1") && decorate(f, &first) && put(")") &&
           write_any(k.definition, Field{});
    } else if (tag_is(k.definition, "enum") || tag_is(k.definition, "bitmask")) {
      ok = write_enumerated(k.definition, f, tag_is(k.definition, "bitmask"));
    } else if (tag_is(k.definition, "struct")) {
      ok = write_struct(k.definition, f);
    } else {
      ok = write_union(k.definition, f);
    }
    if (ok) --depth_;
    return ok;
  }

  char *text_ = nullptr;
  size_t length_ = 0;
  Sstream *stream_ = nullptr;
  const XmlElement *stack_[kMaxDepth] = {};
  int32_t depth_ = 0;
};

}  // namespace

// Returns null on any failure; otherwise the caller owns the text and releases it with free().
char *xml2cdr_convert(const XmlElement *types, const char *type_name) {
  if (types == nullptr || type_name == nullptr) return nullptr;
  try {
    const Pieces pieces(type_name);
    const XmlElement *e = types;
    // The name is followed strictly downwards from `types`, so a leading "::" makes no difference.
    // A name without pieces leaves `e` at `types`, and top() then accepts or refuses it by its
    // tag.
    for (int32_t i = 0; i < pieces.count; ++i) {
      const XmlElement *next = nullptr;
      for (const XmlElement *c = xml_first_child(e); c != nullptr && next == nullptr; c = xml_next_sibling(c)) {
        const char *n = xml_attr(c, "name");
        if (n != nullptr && pieces.piece[i] == n) next = c;
      }
      if (next == nullptr) {
        const std::string piece(pieces.piece[i]);
        X2C_LOG(GLOG_LEVEL_ERROR, "XML/XML2CDR Cannot find node by name '%s'", piece.c_str());
        return nullptr;
      }
      e = next;
    }
    Converter converter;
    if (!converter.opened() || !converter.put("!a") || !converter.top(e)) return nullptr;
    return converter.release();
  } catch (...) {
    // String operations can throw when memory is short. Unwinding destroys the Converter, which
    // closes the stream and frees the partial text.
    X2C_LOG(GLOG_LEVEL_FATAL, "XML/XML2CDR out of memory: Cannot convert type");
    return nullptr;
  }
}
