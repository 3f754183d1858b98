// Name and type helpers the code generators read the syntax tree through.
#include "idl_gen_helpers.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "memory.h"

namespace {

constexpr uint64_t kNewTextCapacity = 128;
// Tested as a bit mask, so one test covers five kinds. Bitsets are left out: named_target then
// yields no import for them, while spelled_node adds the bit back because they still have a name
// to print.
constexpr uint32_t kNamedKinds = TYPESPEC_STRUCT | TYPESPEC_UNION | TYPESPEC_ENUM | TYPESPEC_ALIAS | TYPESPEC_BITMASK;

// An empty owned string of the capacity new texts start with; the empty
// record after the out-of-memory line.
idl_string new_text() {
  idl_string s = idl_string_strdup("", 0);
  if (s.data != nullptr && !idl_string_try_grow(&s, kNewTextCapacity - 1)) idl_string_free(&s);
  return s;
}

// Appends `text` with every "::" replaced by `separator`.
void append_replacing_scopes(idl_string *out, std::string_view text, const char *separator) {
  const size_t sep_len = std::strlen(separator);
  // Each pass copies the part before the next "::" and then the separator, and drops both from the
  // view: "A::B::C" with "_" gives "A_", "B_" and, after the loop, the tail "C". Only the
  // remaining input is searched, so a separator that itself holds "::" cannot loop.
  for (;;) {
    const size_t at = text.find("::");
    if (at == std::string_view::npos) break;
    idl_string_append_string(out, text.data(), at);
    idl_string_append_string(out, separator, sep_len);
    text.remove_prefix(at + 2);
  }
  idl_string_append_string(out, text.data(), text.size());
}

void append(idl_string *out, std::string_view text) {
  idl_string_append_string(out, text.data(), text.size());
}

// A null list counts as empty. The list stores untyped pointers, so T must be the type that was
// really put in; nothing checks the cast.
template <typename T>
void for_each(const pn_linkedlist *list, auto &&fn) {
  if (list == nullptr) return;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) fn(static_cast<const T *>(n->element));
}

// ---- Dependencies ------------------------------------------------------------

// The node a type reference leads to, looking through sequences; null for
// kinds that lead nowhere.
const idl_node *named_target(const idl_typespec *type) {
  while (type->kind == TYPESPEC_SEQUENCE && type->value.seq != nullptr) type = &type->value.seq->element;
  return (type->kind & kNamedKinds) != 0 ? type->value.node : nullptr;
}

// Appends dependencies to a borrowed list without repeating a node. The order of use is construct,
// exclude the starting node if it must stay out, then pass the candidates from direct() or
// reference() to collect().
class ImportCollector {
 public:
  ImportCollector(pn_linkedlist *list, bool recursive) : list_(list), recursive_(recursive) {
    for_each<idl_node>(list, [&](const idl_node *n) { seen_.insert(n); });
  }

  // The node itself is never its own dependency.
  void exclude(const idl_node *node) { seen_.insert(node); }

  // The direct dependencies of a definition, in order, repeats included.
  std::vector<const idl_node *> direct(const idl_node *node) const {
    std::vector<const idl_node *> out;
    // Only struct members pass their own node here, since reference() may drop a member by how it
    // is held; the other users of a type pass null.
    const auto type = [&](const idl_node *member, const idl_typespec *t) { reference(member, t, &out); };
    switch (node->kind) {
      case NODE_TYPEDEF:
        type(nullptr, &node->u.typedef_.type);
        break;
      case NODE_STRUCT:
        // The base goes in ahead of the members and skips the pointer test, so it counts in both
        // modes.
        if (node->u.structure.base != nullptr) out.push_back(node->u.structure.base);
        for_each<idl_node>(node->u.structure.members, [&](const idl_node *m) { type(m, &m->u.member.type); });
        break;
      case NODE_UNION:
        type(nullptr, &node->u.union_.discriminator);
        for_each<idl_node>(node->u.union_.cases, [&](const idl_node *c) { type(nullptr, &c->u.case_.type); });
        break;
      case NODE_CONST:
        type(nullptr, &node->u.const_.type);
        // A constant depends on its type and also on the definitions its value refers to.
        for_each<idl_node>(node->u.const_.value.refs, [&](const idl_node *r) { out.push_back(r); });
        break;
      case NODE_INTERFACE:
        for_each<idl_node>(node->u.interface.operations, [&](const idl_node *op) {
          type(nullptr, &op->u.operation.return_type);
          for_each<idl_node>(op->u.operation.parameters,
                             [&](const idl_node *p) { type(nullptr, &p->u.parameter.type); });
        });
        for_each<idl_node>(node->u.interface.attributes,
                           [&](const idl_node *a) { type(nullptr, &a->u.attribute.type); });
        break;
      // Other kinds yield no dependencies, so a recursive walk ends at them.
      default:
        break;
    }
    return out;
  }

  void reference(const idl_node *member, const idl_typespec *type, std::vector<const idl_node *> *out) const {
    const idl_node *target = named_target(type);
    // A direct-only collection leaves out members held by pointer. A recursive one takes them too,
    // and never asks how the member is held.
    if (target != nullptr && (recursive_ || !idl_member_held_by_pointer(member))) out->push_back(target);
  }

  // Adds the candidates in order, each new one followed by its own
  // dependencies when recursive: a depth-first walk kept on the heap, since
  // chains of definitions in outside IDL can be arbitrarily long.
  void collect(std::vector<const idl_node *> first) {
    struct Frame {
      std::vector<const idl_node *> deps;
      size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({std::move(first), 0});
    while (!stack.empty()) {
      Frame &top = stack.back();
      if (top.next == top.deps.size()) {
        stack.pop_back();
        continue;
      }
      // The node is copied out and the index advanced before anything is pushed: push_back below
      // may move the frames and leave `top` dangling.
      const idl_node *dep = top.deps[top.next++];
      // Marking a node before its dependencies are walked is what ends cycles: two structs that
      // refer to each other are each added once.
      if (!seen_.insert(dep).second) continue;
      // A zero return means the append failed. The walk stops there, and the nodes already added
      // stay in the list.
      if (list_->add_last(list_, const_cast<idl_node *>(dep)) == 0) {
        KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to add item to linkedlist");
        return;
      }
      // The new frame is finished before the one below resumes. If A needs B and C, and B needs D,
      // the list receives B, D, C.
      if (recursive_) stack.push_back({direct(dep), 0});
    }
  }

 private:
  pn_linkedlist *list_;
  bool recursive_;
  // Starts with the nodes already in the list, so several collections can share one list without
  // duplicates.
  std::unordered_set<const idl_node *> seen_;
};

pn_linkedlist *list_or_new(pn_linkedlist *list) {
  if (list != nullptr) return list;
  list = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  if (list == nullptr) KORVOIDL_WRITE(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
  return list;
}

// ---- Spellings -----------------------------------------------------------------

struct Spelling {
  uint32_t kind;
  const char *c;
  const char *idl;
};

constexpr Spelling kSpellings[] = {
    {TYPESPEC_BOOLEAN, "dds_Boolean", "boolean"},
    {TYPESPEC_CHAR, "dds_Char", "char"},
    {TYPESPEC_WCHAR, "dds_Wchar", "wchar"},
    {TYPESPEC_OCTET, "dds_Octet", "octet"},
    {TYPESPEC_UINT8, "dds_Octet", "octet"},
    // int8 is signed: the octet type would change its values' sign.
    {TYPESPEC_INT8, "int8_t", "int8"},
    {TYPESPEC_SHORT, "dds_Short", "short"},
    {TYPESPEC_USHORT, "dds_UnsignedShort", "unsigned short"},
    {TYPESPEC_LONG, "dds_Long", "long"},
    {TYPESPEC_ULONG, "dds_UnsignedLong", "unsigned long"},
    {TYPESPEC_LONGLONG, "dds_LongLong", "int64"},
    {TYPESPEC_ULONGLONG, "dds_UnsignedLongLong", "uint64"},
    {TYPESPEC_FLOAT, "dds_Float", "float"},
    {TYPESPEC_DOUBLE, "dds_Double", "double"},
    {TYPESPEC_LONGDOUBLE, "long double", "long double"},
    {TYPESPEC_STRING, "dds_String", "string"},
    {TYPESPEC_WSTRING, "dds_Wstring", "wstring"},
    {TYPESPEC_VOID, "void", "void"},
};

// Compares whole kinds, not bits. Null for a kind outside the table, for which the callers append
// nothing.
const Spelling *basic_spelling(uint32_t kind) {
  for (const Spelling &s : kSpellings) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// The node a named type refers to: the named kinds, and bitsets, interfaces
// and exceptions, which the tree keeps as kind 0 with their node.
const idl_node *spelled_node(const idl_typespec *type) {
  if ((type->kind & (kNamedKinds | TYPESPEC_BITSET)) != 0 || type->kind == 0) return type->value.node;
  return nullptr;
}

// A sequence is its element's C name plus "Seq": sequence<long> becomes dds_LongSeq and
// sequence<M::Foo> becomes M_FooSeq. Sequences of sequences all share one type name, so the
// recursion goes only one level deep.
void append_c(idl_string *out, const idl_typespec *type) {
  if (type->kind == TYPESPEC_SEQUENCE) {
    if (type->value.seq == nullptr) return;
    const idl_typespec *element = &type->value.seq->element;
    switch (element->kind) {
      case TYPESPEC_SEQUENCE:
        append(out, "dds_DataSeq");
        return;
      case TYPESPEC_INT8:  // no signed byte sequence type; the bytes are the same
        append(out, "dds_OctetSeq");
        return;
      case TYPESPEC_LONGDOUBLE:  // no sequence type at all
        return;
      default:
        break;
    }
    // An element without a spelling appends nothing; comparing lengths keeps a bare "Seq" from
    // being written as a type name.
    const uint64_t before = out->len;
    append_c(out, element);
    if (out->len != before) append(out, "Seq");
    return;
  }
  if (const idl_node *node = spelled_node(type)) {
    append_replacing_scopes(out, idl_scoped_name_text(node), "_");
  } else if (const Spelling *s = basic_spelling(type->kind)) {
    append(out, s->c);
  }
}

// Unlike the C form, nested sequences are spelled out in full, as in sequence<sequence<long>>, and
// scoped names keep their "::".
void append_idl(idl_string *out, const idl_typespec *type) {
  if (type->kind == TYPESPEC_SEQUENCE) {
    if (type->value.seq == nullptr) return;
    append(out, "sequence<");
    append_idl(out, &type->value.seq->element);
    append(out, ">");
  } else if (const idl_node *node = spelled_node(type)) {
    append(out, idl_scoped_name_text(node));
  } else if (const Spelling *s = basic_spelling(type->kind)) {
    append(out, s->idl);
  }
}

}  // namespace

// With a null list a new one is created and returned for the caller to keep; null comes back only
// if that creation fails. A null node leaves the list as it is.
pn_linkedlist *node_get_imports(const idl_node *node, pn_linkedlist *list, bool recursive) {
  list = list_or_new(list);
  if (list == nullptr || node == nullptr) return list;
  ImportCollector collector(list, recursive);
  collector.exclude(node);
  collector.collect(collector.direct(node));
  return list;
}

// Starts from a single type instead of a definition. No list is created for a null one, and no
// owner is excluded, so a type that leads back to the definition holding `member` can add that
// definition.
pn_linkedlist *node_get_imports_iter(const idl_node *member, pn_linkedlist *list, const idl_typespec *type,
                                     bool recursive) {
  if (list == nullptr || type == nullptr) return list;
  ImportCollector collector(list, recursive);
  std::vector<const idl_node *> first;
  collector.reference(member, type, &first);
  collector.collect(std::move(first));
  return list;
}

// The view points into the node's own string, so it must not outlive that name. A leading "::" is
// dropped, which keeps generated names from starting with a separator.
std::string_view idl_scoped_name_text(const idl_node *node) {
  std::string_view text(node->scoped_name.data != nullptr ? node->scoped_name.data : "", node->scoped_name.len);
  if (text.starts_with("::")) text.remove_prefix(2);
  return text;
}

idl_string node_fqn_to_string(const idl_node *node, const char *separator) {
  idl_string out = new_text();
  if (out.data != nullptr) append_replacing_scopes(&out, idl_scoped_name_text(node), separator);
  return out;
}

// For "A::B::C" and "_" the result is "A_B", or "A_B_C" with include_self. A top-level name
// without include_self gives an empty string, which differs from the null data of a failed
// allocation.
idl_string node_get_namespace(const idl_node *node, const char *separator, bool include_self) {
  idl_string out = new_text();
  if (out.data == nullptr) return out;
  std::string_view text = idl_scoped_name_text(node);
  if (!include_self) {
    const size_t last = text.rfind("::");
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last);
  }
  append_replacing_scopes(&out, text, separator);
  return out;
}

idl_string *dimensions_to_c_string(const idl_node *node, idl_string *out) {
  idl_string_clear(out);
  pn_linkedlist **dims = idl_node_dimensions(const_cast<idl_node *>(node));
  if (dims == nullptr) return out;
  for (const pn_linkedlist_node *n = (*dims != nullptr ? (*dims)->head : nullptr); n != nullptr; n = n->next) {
    // The size is stored in the element pointer itself, which must not be dereferenced. Sizes 3
    // and 4 give "[3][4]".
    idl_string_append_format(out, "[%" PRIu64 "]", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n->element)));
  }
  return out;
}

idl_string *typespec_to_c_string(const idl_typespec *type, idl_string *out) {
  idl_string_clear(out);
  append_c(out, type);
  return out;
}

idl_string *typespec_to_idl_type(const idl_typespec *type, idl_string *out) {
  idl_string_clear(out);
  append_idl(out, type);
  return out;
}

void uuid4_generate(uint8_t uuid[16]) {
  size_t filled = 0;
  while (filled < 16) {
    // May return fewer bytes than asked, so the loop continues from `filled`. An interrupted call
    // is retried; any other error leaves the remaining bytes to the fallback below.
    const ssize_t n = getrandom(uuid + filled, 16 - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < 16) {  // a kernel without getrandom
    std::random_device device;
    for (; filled < 16; ++filled) uuid[filled] = static_cast<uint8_t>(device());
  }
  // Only the high four bits are replaced, so 0xAB becomes 0x4B. This must follow the filling,
  // which would overwrite it.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are replaced: 0xC5 becomes 0x85.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // variant 10
}

// `text` needs room for 37 bytes: 32 digits, 4 hyphens and the terminator. The returned length,
// 36, leaves out the terminator.
int uuid4_to_format(const uint8_t uuid[16], char *text, bool upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int at = 0;
  for (int i = 0; i < 16; ++i) {
    text[at++] = digits[uuid[i] >> 4];
    text[at++] = digits[uuid[i] & 0x0F];
    // Hyphens follow bytes 4, 6, 8 and 10 counted from one, giving digit groups of 8-4-4-4-12.
    if (i == 3 || i == 5 || i == 7 || i == 9) text[at++] = '-';
  }
  text[at] = '\0';
  return at;
}
