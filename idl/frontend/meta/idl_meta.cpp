// Type-description writer: a type node of the syntax tree as metastring
// pieces, one per record, in the pre-order the library's parser reads them.
//
// Everything written must parse back to the same type, since the text is all
// the library ever sees of it: attribute text is limited to the characters
// the parser accepts, a side record (base or discriminator) follows its owner
// right after the owner's record, and the writer refuses (with a reason)
// whatever the library could not read: a kind without a code, more records
// than a description holds, deeper nesting than the parser follows.
#include "idl_meta.h"

#include <cctype>
#include <cinttypes>
#include <string_view>
#include <vector>

#include "idl_gen_helpers.h"
#include "memory.h"

namespace {

constexpr uint64_t kPieceCapacity = 512;
// Record counts of a description are 16-bit; the parser follows at most this
// many nesting levels.
constexpr uint64_t kMaxRecords = 0xFFFF;
constexpr int kMaxDepth = 256;

std::string_view text_of(const idl_string &s) {
  return {s.data != nullptr ? s.data : "", static_cast<size_t>(s.len)};
}

int int_len(std::string_view s) {
  return static_cast<int>(s.size());
}

uint64_t size_of(const pn_linkedlist *list) {
  return list != nullptr ? list->size : 0;
}

template <typename T, typename Fn>
bool all_of(const pn_linkedlist *list, Fn &&fn) {
  if (list == nullptr) return true;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) {
    if (!fn(static_cast<const T *>(n->element))) return false;
  }
  return true;
}

// An attribute is preceded by a comma unless the record's "(" just opened.
bool separate(idl_string *piece) {
  if (piece->len > 0 && piece->data[piece->len - 1] == '(') return true;
  return idl_string_append_char(piece, ',');
}

bool append(idl_string *piece, std::string_view text) {
  return idl_string_append_string(piece, text.data(), text.size());
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool is_value_char(char c) {
  return is_name_char(c) || c == ':' || c == '*' || c == '-';
}
template <typename Pred>
bool all_chars(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Annotations the library reads as flags whatever value they carry: applied
// with FALSE they must not be written at all.
bool is_flag_annotation(std::string_view name) {
  constexpr std::string_view kFlags[] = {
      "key", "optional", "external", "must_understand", "nested", "non_serialized", "mutable", "appendable", "final"};
  for (std::string_view f : kFlags) {
    if (name == f) return true;
  }
  return false;
}

// A node's name in messages (a type part may be written for no node).
std::string_view name_of(const idl_node *node) {
  return node != nullptr ? idl_scoped_name_text(node) : std::string_view("(type)");
}

bool is_defined_type(const idl_node *node) {
  return (node->kind & (NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF)) != 0;
}

char header_code(uint32_t node_kind) {
  switch (node_kind) {
    case NODE_STRUCT:
      return '{';
    case NODE_UNION:
      return 'u';
    case NODE_ENUM:
      return 'e';
    case NODE_BITMASK:
      return 'm';
    case NODE_TYPEDEF:
      return 'a';
    default:
      return ' ';
  }
}

// Logs the out-of-memory line; false, for the failing call to return.
bool out_of_memory() {
  KORVOIDL_WRITE(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
  return false;
}

class MetaWriter {
 public:
  MetaWriter(pn_linkedlist *list, bool expand, const idl_node *subject)
      : list_(list), expand_(expand), subject_(subject), owner_(subject) {}

  // The description's first record: "!a", the type's own record and, after
  // it, its side record and members.
  bool header(const idl_node *node) {
    idl_string *piece = new_piece();
    if (piece == nullptr) return false;
    const char open[] = {'!', 'a', header_code(node->kind), '('};
    if (!append(piece, std::string_view(open, sizeof open))) return out_of_memory();
    return body(piece, node, 0) && close(piece);
  }

  // One member, case, enumerator, bit value or typedef record.
  bool field(const idl_node *node, int depth) {
    idl_string *piece = new_piece();
    if (piece == nullptr) return false;
    const std::string_view name = text_of(node->name);
    const idl_node *saved_owner = owner_;
    owner_ = node;
    bool ok = false;
    switch (node->kind) {
      case NODE_ENUMERATOR:
        ok = idl_string_append_format(piece, "z(name=%.*s,value=%" PRIu64 ")", int_len(name), name.data(),
                                      node->u.enumerator.value.int_value) ||
             out_of_memory();
        break;
      case NODE_BIT_VALUE:
        ok = idl_string_append_format(piece, "z(name=%.*s,position=%d)", int_len(name), name.data(),
                                      node->u.bit_value.position) ||
             out_of_memory();
        break;
      case NODE_MEMBER:
        ok = type_part(piece, node, &node->u.member.type, node->u.member.annotations, depth) &&
             member_name(piece, name) && close(piece);
        break;
      case NODE_CASE:
        ok = type_part(piece, node, &node->u.case_.type, node->u.case_.annotations, depth) &&
             member_name(piece, name) && labels(piece, node) && close(piece);
        break;
      case NODE_TYPEDEF:
        ok = type_part(piece, node, &node->u.typedef_.type, nullptr, depth) && close(piece);
        break;
      default:
        break;  // no record form: the empty piece stays
    }
    owner_ = saved_owner;
    return ok;
  }

  // The type part of a record: code, "(" and attributes (the caller closes
  // the piece); nested records follow as pieces of their own.
  bool type_part(idl_string *piece, const idl_node *node, const idl_typespec *type, const pn_linkedlist *annotations,
                 int depth) {
    if (depth > kMaxDepth) return too_deep();
    idl_node *declarator = const_cast<idl_node *>(node);
    pn_linkedlist **dims = declarator != nullptr ? idl_node_dimensions(declarator) : nullptr;
    if (dims != nullptr && size_of(*dims) > 0) {
      if (!append(piece, "[(") || !dump_dimensions(piece, *dims)) return out_of_memory();
      idl_string *element = new_piece();
      if (element == nullptr) return false;
      pn_linkedlist **element_annotations = idl_node_declarator_annotations(declarator);
      if (!type_part(element, nullptr, type, element_annotations != nullptr ? *element_annotations : nullptr,
                     depth + 1) ||
          !close(element))
        return false;
    } else {
      const char code = typespec2encode(type->kind);
      if (code == ' ') return unsupported();
      const char open[] = {code, '('};
      if (!append(piece, std::string_view(open, sizeof open))) return out_of_memory();
      switch (type->kind) {
        case TYPESPEC_STRING:
        case TYPESPEC_WSTRING:
          if (type->value.bound != -1 && !attribute(piece, "maximum=%" PRId64, type->value.bound)) return false;
          break;
        case TYPESPEC_SEQUENCE: {
          const idl_seqspec *seq = type->value.seq;
          if (seq == nullptr) return unsupported();
          if (seq->bound != -1 && !attribute(piece, "maximum=%" PRId64, seq->bound)) return false;
          idl_string *element = new_piece();
          if (element == nullptr || !type_part(element, nullptr, &seq->element, seq->element_annotations, depth + 1) ||
              !close(element))
            return false;
          break;
        }
        case TYPESPEC_STRUCT:
        case TYPESPEC_UNION:
        case TYPESPEC_ENUM:
        case TYPESPEC_ALIAS:
        case TYPESPEC_BITMASK:
          if (!named(piece, type->value.node, depth + 1)) return false;
          break;
        default:
          break;
      }
    }
    return this->annotations(piece, annotations);
  }

 private:
  // Marks a type as being written out inline while alive.
  class Expansion {
   public:
    Expansion(MetaWriter *w, const idl_node *type) : w_(w) { w_->expanding_.push_back(type); }
    ~Expansion() { w_->expanding_.pop_back(); }
    Expansion(const Expansion &) = delete;
    Expansion &operator=(const Expansion &) = delete;

   private:
    MetaWriter *w_;
  };

  bool expanding(const idl_node *type) const {
    for (const idl_node *t : expanding_) {
      if (t == type) return true;
    }
    return false;
  }

  // A referenced type: inline when expanding and the type is defined and not
  // already being written out further up; otherwise its name.
  bool named(idl_string *piece, const idl_node *type, int depth) {
    if (expand_ && is_defined_type(type) && !expanding(type)) return body(piece, type, depth);
    const std::string_view name = idl_scoped_name_text(type);
    return attribute(piece, "type=%.*s", int_len(name), name.data());
  }

  // The attributes of a defined type and, as pieces after it, its side
  // record and members.
  bool body(idl_string *piece, const idl_node *type, int depth) {
    if (depth > kMaxDepth) return too_deep();
    Expansion expansion(this, type);
    const std::string_view name = idl_scoped_name_text(type);
    if (!attribute(piece, "type=%.*s", int_len(name), name.data())) return false;
    const auto fields = [&](const pn_linkedlist *children) {
      return all_of<idl_node>(children, [&](const idl_node *c) { return field(c, depth + 1); });
    };
    switch (type->kind) {
      case NODE_STRUCT: {
        const auto &s = type->u.structure;
        if (!attribute(piece, "member=%" PRIu64, size_of(s.members)) || !base(piece, s.base, depth) ||
            !annotations(piece, s.annotations))
          return false;
        return fields(s.members);
      }
      case NODE_UNION: {
        const auto &u = type->u.union_;
        if (!attribute(piece, "member=%" PRIu64, size_of(u.cases)) || !discriminator(piece, &u.discriminator, depth) ||
            !annotations(piece, u.annotations))
          return false;
        return fields(u.cases);
      }
      case NODE_ENUM:
        if (!attribute(piece, "member=%" PRIu64 ",bit_bound=%d", size_of(type->u.enum_.enumerators),
                       type->u.enum_.bit_bound))
          return false;
        return fields(type->u.enum_.enumerators);
      case NODE_BITMASK:
        if (!attribute(piece, "member=%" PRIu64 ",bit_bound=%d", size_of(type->u.bitmask.bit_values),
                       type->u.bitmask.bit_bound))
          return false;
        return fields(type->u.bitmask.bit_values);
      case NODE_TYPEDEF:
        return attribute(piece, "member=1") && field(type, depth + 1);
      default:
        return unsupported();
    }
  }

  // A struct's base: by name, or inline (bare "inherit", the base's record
  // next) when expanding.
  bool base(idl_string *piece, const idl_node *base_type, int depth) {
    if (base_type == nullptr) return true;
    const std::string_view name = idl_scoped_name_text(base_type);
    if (!expand_ || !is_defined_type(base_type) || expanding(base_type))
      return attribute(piece, "inherit=%.*s", int_len(name), name.data());
    if (!attribute(piece, "inherit")) return false;
    idl_string *record = new_piece();
    return record != nullptr && (append(record, "{(") || out_of_memory()) && body(record, base_type, depth + 1) &&
           close(record);
  }

  // "discriminator_type=<code>", or, for an enum, bitmask or typedef, a bare
  // "discriminator_type" with the type's record next: a kind code alone gives
  // the library no enumerators and no bit bound, hence no width to read.
  bool discriminator(idl_string *piece, const idl_typespec *type, int depth) {
    const char code = typespec2encode(type->kind);
    if (code == ' ') return unsupported();
    if (!attribute(piece, "discriminator_type")) return false;
    if (type->kind != TYPESPEC_ENUM && type->kind != TYPESPEC_ALIAS && type->kind != TYPESPEC_BITMASK) {
      return idl_string_append_format(piece, "=%c", code) || out_of_memory();
    }
    idl_string *record = new_piece();
    if (record == nullptr) return false;
    const char open[] = {code, '('};
    return (append(record, std::string_view(open, sizeof open)) || out_of_memory()) &&
           named(record, type->value.node, depth + 1) && close(record);
  }

  bool member_name(idl_string *piece, std::string_view name) {
    return attribute(piece, "name=%.*s", int_len(name), name.data());
  }

  // One attribute per label; the default label (an all-zero record that was
  // never given a text) as "default", beside the case's other labels.
  bool labels(idl_string *piece, const idl_node *c) {
    return all_of<idl_constvalue>(c->u.case_.labels, [&](const idl_constvalue *label) {
      if (c->u.case_.has_default && label->text.data == nullptr) return attribute(piece, "discriminator_value=default");
      return attribute(piece, "discriminator_value=%" PRId64, static_cast<int64_t>(label->int_value));
    });
  }

  template <typename... Args>
  bool attribute(idl_string *piece, const char *format, Args... args) {
    return (separate(piece) && idl_string_append_format(piece, format, args...)) || out_of_memory();
  }
  bool attribute(idl_string *piece, const char *text) {
    return (separate(piece) && append(piece, text)) || out_of_memory();
  }

  bool annotations(idl_string *piece, const pn_linkedlist *list) {
    return dump_annotations(piece, list) || out_of_memory();
  }

  bool close(idl_string *piece) { return idl_string_append_char(piece, ')') || out_of_memory(); }

  idl_string *new_piece() {
    if (list_->size >= kMaxRecords) {
      report("more than 65535 records");
      return nullptr;
    }
    idl_string *piece = idl_string_create(kPieceCapacity);
    if (piece != nullptr && list_->add_last(list_, piece) != 0) return piece;
    idl_string_destroy(piece);
    out_of_memory();
    return nullptr;
  }

  bool unsupported() {
    const std::string_view owner = name_of(owner_);
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to write the type description: '%.*s' has a type without a type code",
                   int_len(owner), owner.data());
    return false;
  }

  bool too_deep() { return report("nested more than 256 levels"); }

  bool report(const char *why) {
    const std::string_view subject = name_of(subject_);
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to write the type description of '%.*s': %s", int_len(subject),
                   subject.data(), why);
    return false;
  }

  pn_linkedlist *list_;
  bool expand_;
  const idl_node *subject_;  // the node the description was asked for
  const idl_node *owner_;    // the member, case or typedef being written
  std::vector<const idl_node *> expanding_;
};

pn_linkedlist *new_list() {
  pn_linkedlist *list = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  if (list == nullptr) out_of_memory();
  return list;
}

}  // namespace

pn_linkedlist *node_dump_meta(const idl_node *node, bool expand) {
  if (node == nullptr) return nullptr;
  pn_linkedlist *list = new_list();
  if (list == nullptr) return nullptr;
  if (header_code(node->kind) == ' ') {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Unknown node type");
    idl_string *piece = idl_string_create(kPieceCapacity);
    if (piece != nullptr && idl_string_append_char(piece, ')') && list->add_last(list, piece) != 0) return list;
    idl_string_destroy(piece);
    out_of_memory();
    idl_meta_list_free(list);
    return nullptr;
  }
  if (!MetaWriter(list, expand, node).header(node)) {
    idl_meta_list_free(list);
    return nullptr;
  }
  return list;
}

bool node_field_dump_meta(const idl_node *node, pn_linkedlist *list, bool expand) {
  return MetaWriter(list, expand, node).field(node, 0);
}

bool node_type_dump_meta(idl_string *piece, const idl_node *node, const idl_typespec *type,
                         const pn_linkedlist *annotations, pn_linkedlist *list, bool expand) {
  return MetaWriter(list, expand, node).type_part(piece, node, type, annotations, 0);
}

bool dump_annotations(idl_string *piece, const pn_linkedlist *annotations) {
  return all_of<annoappl>(annotations, [&](const annoappl *a) {
    const std::string_view name = text_of(a->name);
    if (name == "verbatim" || !all_chars(name, is_name_char)) return true;
    const pn_linkedlist *params = a->params;
    std::string_view value;
    if (size_of(params) == 1) {
      value = text_of(static_cast<const annoappl_param *>(params->head->element)->text);
      if (is_flag_annotation(name) && equals_ignoring_case(value, "FALSE")) return true;
      // A value the parser cannot read whole would end the attribute list.
      if (!all_chars(value, is_value_char)) value = {};
    }
    // Several parameters have no metastring form either: the name stands alone.
    if (!separate(piece) || !append(piece, name)) return false;
    if (value.empty()) return true;
    if (!idl_string_append_char(piece, '=')) return false;
    // The library knows these values in lower case only (IDL spells them
    // as enumerators: HASH, USE_DEFAULT, TRIM ...).
    if (name != "autoid" && name != "try_construct") return append(piece, value);
    for (char c : value) {
      if (!idl_string_append_char(piece, static_cast<char>(std::tolower(static_cast<unsigned char>(c))))) return false;
    }
    return true;
  });
}

bool dump_dimensions(idl_string *piece, const pn_linkedlist *dimensions) {
  if (!separate(piece) || !append(piece, "dimension=")) return false;
  bool first = true;
  return all_of<void>(dimensions, [&](const void *size) {
    const bool ok = idl_string_append_format(piece, first ? "%" PRIu64 : "*%" PRIu64,
                                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(size)));
    first = false;
    return ok;
  });
}

char typespec2encode(uint32_t kind) {
  switch (kind) {
    case TYPESPEC_BOOLEAN:
      return 'z';
    case TYPESPEC_CHAR:
      return 'c';
    case TYPESPEC_WCHAR:
      return 'w';
    case TYPESPEC_OCTET:
      return 'B';
    case TYPESPEC_UINT8:
      return 'B';
    case TYPESPEC_INT8:
      return 'b';
    case TYPESPEC_SHORT:
      return 's';
    case TYPESPEC_USHORT:
      return 'S';
    case TYPESPEC_LONG:
      return 'i';
    case TYPESPEC_ULONG:
      return 'I';
    case TYPESPEC_LONGLONG:
      return 'l';
    case TYPESPEC_ULONGLONG:
      return 'L';
    case TYPESPEC_FLOAT:
      return 'f';
    case TYPESPEC_DOUBLE:
      return 'd';
    case TYPESPEC_SEQUENCE:
      return '<';
    case TYPESPEC_STRING:
      return '\'';
    case TYPESPEC_WSTRING:
      return 'W';
    case TYPESPEC_STRUCT:
      return '{';
    case TYPESPEC_UNION:
      return 'u';
    case TYPESPEC_ENUM:
      return 'e';
    case TYPESPEC_ALIAS:
      return 'a';
    case TYPESPEC_BITMASK:
      return 'm';
    default:
      return ' ';
  }
}

void idl_meta_list_free(pn_linkedlist *list) {
  if (list == nullptr) return;
  for (pn_linkedlist_node *n = list->head; n != nullptr; n = n->next)
    idl_string_destroy(static_cast<idl_string *>(n->element));
  pn_linkedlist_destroy(list);
}

std::string idl_meta_list_join(const pn_linkedlist *list) {
  std::string out;
  if (list == nullptr) return out;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next)
    out.append(text_of(*static_cast<const idl_string *>(n->element)));
  return out;
}
