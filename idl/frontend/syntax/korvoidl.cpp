// Entry of the IDL front-end: text to parse tree to syntax tree, the
// definition dispatch, and the release of finished trees.
#include "korvoidl_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <korvodds/idl_grammars.h>

#include "idl_const.h"
#include "idl_enum.h"
#include "idl_interface.h"
#include "idl_module.h"
#include "idl_struct.h"
#include "memory.h"
#include "preprocessor.h"
#include "idl_rules.h"

namespace {

constexpr uint64_t kDefinitionMapCapacity = 32;

// No declared name may be one of these (compared case-sensitively).
constexpr const char *kReservedWords[] = {
    "any",   "bitfield", "bitmask", "bitset", "boolean", "case",   "char",    "const",    "default", "double",
    "enum",  "FALSE",    "false",   "fixed",  "float",   "long",   "map",     "module",   "octet",   "sequence",
    "short", "string",   "struct",  "switch", "TRUE",    "true",   "typedef", "unsigned", "union",   "void",
    "wchar", "wstring",  "int8",    "uint8",  "int16",   "uint16", "int32",   "uint32",   "int64",   "uint64"};

// A plain node_destroy is enough on the failure paths here, since no definition has been
// registered under the root yet.
idl_node *new_root(const preproc_root *pp) {
  idl_node *root = idl_node_new(NODE_ROOT, nullptr, kDefinitionMapCapacity);
  if (root == nullptr) return nullptr;
  // The text is a view into the preprocessor's buffer, not a copy, so `pp` must stay alive and
  // unchanged until finish_root clears both fields.
  root->u.root.text = idl_string{pp->out.data, pp->out.len, IDL_STRING_VIEW_CAPACITY, 1};
  root->u.root.anchors = pp;
  pn_hashmap *words = root->u.root.reserved_words;
  for (const char *w : kReservedWords) {
    if (!words->put(words, const_cast<char *>(w), const_cast<char *>(w))) {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to add item to hashmap");
      node_destroy(root);
      return nullptr;
    }
  }
  root->name = idl_string_strdup("", 0);
  root->scoped_name = idl_string_strdup("", 0);
  if (root->name.data == nullptr || root->scoped_name.data == nullptr) {
    node_destroy(root);
    return nullptr;
  }
  return root;
}

// The struct a "#pragma keylist" names: by its scoped name, else the one
// struct whose scoped name ends in the name as written (a pragma inside a
// module names the type without the module).
idl_node *keylist_type(idl_node *root, const pp_string &written) {
  pn_hashmap *registry = root->u.root.registry;
  // The leading "::" makes the later suffix test stop at a name boundary: "Foo" becomes "::Foo",
  // which matches "::M::Foo" but not "::M::MyFoo".
  const std::string scoped = written.rfind("::", 0) == 0 ? std::string(written) : "::" + std::string(written);
  auto *node = static_cast<idl_node *>(registry->get(registry, const_cast<char *>(scoped.c_str())));
  // An exact hit settles the lookup even when it is not a struct; the suffix search below runs
  // only when the name is not registered at all.
  if (node != nullptr) return node->kind == NODE_STRUCT ? node : nullptr;
  idl_node *found = nullptr;
  pn_iterator it;
  const pn_iterator_ops *ops = registry->value_view->iterator;
  ops->init(&it, registry->value_view);
  while (ops->has_next(&it)) {
    auto *candidate = static_cast<idl_node *>(ops->next(&it));
    const std::string_view name(candidate->scoped_name.data != nullptr ? candidate->scoped_name.data : "");
    // The length test has to come first: with a shorter name the unsigned subtraction would wrap
    // and substr would throw.
    if (candidate->kind != NODE_STRUCT || name.size() < scoped.size() ||
        name.substr(name.size() - scoped.size()) != scoped)
      continue;
    // Two matching structs give null, so the caller reports an ambiguous name the same way as an
    // unknown one.
    if (found != nullptr) return nullptr;  // ambiguous
    found = candidate;
  }
  return found;
}

// Makes the members each "#pragma keylist" names the key of its struct, as
// a @key annotation would. False after reporting a type or member that is
// not there.
bool apply_keylists(idl_node *root, const preproc_root *pp) {
  // Members handled before a failure keep their new annotation; the caller copes by destroying the
  // whole tree when this returns false.
  for (const preproc_keylist &k : pp->keylists) {
    idl_node *type = keylist_type(root, k.type);
    if (type == nullptr) {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s:%zu: #pragma keylist names no struct '%s'", k.file.c_str(),
                     static_cast<size_t>(k.line), k.type.c_str());
      return false;
    }
    for (const pp_string &m : k.members) {
      pn_hashmap *members = type->u.structure.member_map;
      auto *member = static_cast<idl_node *>(members->get(members, const_cast<char *>(m.c_str())));
      if (member == nullptr || member->kind != NODE_MEMBER) {
        KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s:%zu: #pragma keylist: '%s' has no member '%s'", k.file.c_str(),
                       static_cast<size_t>(k.line), type->name.data, m.c_str());
        return false;
      }
      auto *key = static_cast<annoappl *>(korvoidl_calloc(1, sizeof(annoappl)));
      if (key == nullptr) return idl_out_of_memory(), false;
      key->name = idl_string_strdup("key", 3);
      // The key belongs to this function until idl_annotation_add succeeds; after that the
      // member's annotation list holds it and it must not be freed here.
      if (key->name.data == nullptr || !idl_annotation_add(&member->u.member.annotations, key)) {
        annoappl_free(key);
        return false;
      }
    }
  }
  return true;
}

// A finished tree keeps nothing that points into the text it was built from.
void finish_root(idl_node *root) {
  root->u.root.text = idl_string{};
  root->u.root.anchors = nullptr;
}

}  // namespace

namespace {

// IDL constructs the grammar does not read at all: when a parse fails on a
// line that starts with one of them, the message names it instead of only
// the place.
std::string_view unsupported_construct(const char *text, size_t size, size_t pos) {
  static constexpr std::string_view kUnread[] = {"valuetype", "eventtype", "abstract",  "custom", "component",
                                                 "home",      "porttype",  "connector", "local"};
  // Clamping keeps both scans below inside the text when the error position lies past its end.
  if (pos > size) pos = size;
  // Back up to the start of the line, skip blanks, then take one identifier. A failure anywhere in
  // "  local interface A" gives the word "local", while "locale" is read whole and matches
  // nothing.
  size_t start = pos;
  while (start > 0 && text[start - 1] != '\n') start--;
  while (start < size && (text[start] == ' ' || text[start] == '\t')) start++;
  size_t end = start;
  while (end < size && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) end++;
  const std::string_view word(text + start, end - start);
  for (std::string_view unread : kUnread)
    if (word == unread) return unread;
  return {};
}

}  // namespace

bool idl_dispatch_definition(const ast *def, idl_node *parent) {
  // Visitors that return a node signal failure with null, which is turned into false here; the
  // typedef visitor already returns a bool.
  switch (idl_ast_type(def)) {
    case IDL_annotation_dcl: {
      // The name is printed by its length, so it need not end in a zero.
      idl_string name = idl_ast_text(parent, idl_ast_child(def, 0));
      KORVOIDL_WRITE(GLOG_LEVEL_WARN, "Custom annotation '%.*s' will be ignored", static_cast<int>(name.len),
                     name.data);
      return true;
    }
    case IDL_module_dcl:
      return idl_visit_module_dcl(def, parent) != nullptr;
    case IDL_const_dcl:
      return idl_visit_const_dcl(def, parent) != nullptr;
    case IDL_struct_forward_dcl:
      return idl_visit_struct_forward_dcl(def, parent) != nullptr;
    case IDL_struct_def:
      return idl_visit_struct_def(def, parent) != nullptr;
    case IDL_union_forward_dcl:
      return idl_visit_union_forward_dcl(def, parent) != nullptr;
    case IDL_union_def:
      return idl_visit_union_def(def, parent) != nullptr;
    case IDL_typedef_dcl:
      return idl_visit_typedef_dcl(def, parent);
    case IDL_interface_dcl:
      return idl_visit_interface_dcl(def, parent) != nullptr;
    case IDL_except_dcl:
      return idl_visit_except_dcl(def, parent) != nullptr;
    case IDL_bitset_dcl:
      return idl_visit_bitset_dcl(def, parent) != nullptr;
    case IDL_bitmask_dcl:
      return idl_visit_bitmask_dcl(def, parent) != nullptr;
    case IDL_enum_dcl:
      return idl_visit_enum_dcl(def, parent) != nullptr;
    default:
      // A native declaration: nothing of this system can stand for it.
      idl_node_error(parent, idl_ast_start(def), "Native declarations are not supported");
      return false;
  }
}

idl_node *korvoidl_build_tree(const preproc_root *pp) {
  ParserPtr p(idl_parser_new());
  if (p == nullptr) {
    idl_out_of_memory();
    return nullptr;
  }
  input in;
  // Empty preprocessor output may have a null data pointer; the parser then gets an empty string
  // instead.
  input_init(&in, pp->out.data != nullptr ? pp->out.data : "", pp->out.len);
  AstPtr tree(parse(p.get(), &in));
  if (tree == nullptr) {
    idl_out_of_memory();
    return nullptr;
  }
  // A syntax error arrives as a tree of the error kind, whereas a null tree above means memory ran
  // out.
  if (tree->kind == PEG_NODE_ERROR) {
    const char *file = "";
    uint64_t line = tree->data.error->line;
    // The parser counts lines of the preprocessed text, so the position is mapped back to the
    // source file; the values set above stand in if the mapping leaves them alone.
    preproc_source_of_line(pp, tree->data.error->line, &file, &line);
    const std::string_view construct = unsupported_construct(in.data, in.size, tree->data.error->pos);
    if (!construct.empty()) {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to parse: %s:%zu: %.*s declarations are not supported", file,
                     static_cast<size_t>(line), static_cast<int>(construct.size()), construct.data());
    } else {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to parse: %s:%zu", file, static_cast<size_t>(line));
    }
    return nullptr;
  }
  idl_node *root = new_root(pp);
  if (root == nullptr) return nullptr;
  const ast *spec = tree.get();
  for (size_t i = 0; i < idl_ast_count(spec); i++) {
    // Definitions build names and literals in std::string: short of memory
    // (-1), the parse fails like any other.
    const int defined = korvo::guard(-1, [&] { return idl_dispatch_definition(idl_ast_child(spec, i), root) ? 1 : 0; });
    if (defined != 1) {
      if (defined < 0) idl_out_of_memory();
      korvoidl_destroy(root);
      return nullptr;
    }
    // The definition's parse subtree is no longer needed once its nodes are built, so it is freed
    // early rather than held until the end.
    idl_ast_release_child(spec, i);
  }
  if (!apply_keylists(root, pp)) {
    korvoidl_destroy(root);
    return nullptr;
  }
  finish_root(root);
  return root;
}

namespace {

// The elements of an optional list, in order.
template <typename T>
std::vector<T> list_items(const pn_linkedlist *list) {
  // The vector holds the list's own element pointers, so the list must outlive it; a null list
  // gives an empty vector.
  std::vector<T> out;
  if (list != nullptr)
    for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) out.push_back(static_cast<T>(n->element));
  return out;
}

}  // namespace

idl_node *korvoidl_parse(const char *path, idl_string *text, pn_linkedlist *macros, pn_linkedlist *include_dirs) {
  std::vector<const preproc_macro *> macro_array;
  std::vector<const char *> dir_array;
  if (!korvo::guard(false, [&] {
        macro_array = list_items<const preproc_macro *>(macros);
        dir_array = list_items<const char *>(include_dirs);
        return true;
      })) {
    idl_out_of_memory();
    // This function takes over `text`: it frees it on the failures before preprocessing, and
    // leaves it to korvoidl_preproc from that call on.
    if (text != nullptr) idl_string_free(text);
    return nullptr;
  }
  preproc_root pp;
  if (!preproc_root_init(&pp, macro_array.data(), macro_array.size(), dir_array.data(), dir_array.size())) {
    if (text != nullptr) idl_string_free(text);
    return nullptr;
  }
  idl_node *root = korvoidl_preproc(&pp, text, path) ? korvoidl_build_tree(&pp) : nullptr;
  // Runs whether or not a tree was built, and only after the build, which reads the output and
  // anchors held in `pp`.
  preproc_root_fini(&pp);
  return root;
}

// Nodes are destroyed one by one from the registry instead of by descending the tree.
void korvoidl_destroy(idl_node *root) {
  if (root == nullptr) return;
  pn_hashmap *registry = root->u.root.registry;
  if (registry != nullptr) {
    pn_iterator it;
    const pn_iterator_ops *ops = registry->value_view->iterator;
    ops->init(&it, registry->value_view);
    while (ops->has_next(&it)) {
      auto *node = static_cast<idl_node *>(ops->next(&it));
      // The root is skipped and destroyed last, because the registry being walked belongs to it.
      if (node != root) node_destroy(node);
    }
  }
  node_destroy(root);
}

char *korvoidl_strdup(const char *s) {
  // The count includes the terminator, so "abc" copies 4 bytes; `s` must not be null.
  size_t n = std::strlen(s) + 1;
  auto *copy = static_cast<char *>(korvoidl_malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}
