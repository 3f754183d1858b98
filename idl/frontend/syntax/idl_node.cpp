// Syntax-tree nodes: creation with the containers of each kind, release with
// what each kind owns, linking to parents and the registry, and the error
// lines that name a file and line of the IDL text.
#include "idl_node.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "idl_const.h"
#include "idl_scope.h"
#include "memory.h"
#include "preprocessor.h"
#include "idl_rules.h"

namespace {

constexpr const char kOutOfMemory[] = "Out of memory: Unable to allocate memory";

// `ok` is carried through a run of creations: after the first failure the later calls do nothing
// and return null, so idl_node_new can test it once at the end.
pn_hashmap *new_map(uint64_t capacity, bool &ok) {
  if (!ok) return nullptr;
  pn_hashmap *m = pn_hashmap_create(PN_TYPE_STRING, PN_POOL_SYSTEM, capacity);
  if (m == nullptr) ok = false;
  return m;
}

pn_linkedlist *new_list(bool &ok, uint32_t type = PN_TYPE_POINTER) {
  if (!ok) return nullptr;
  pn_linkedlist *l = pn_linkedlist_create(type, PN_POOL_SYSTEM);
  if (l == nullptr) ok = false;
  return l;
}

// Releases every element of a list with `release`, then the list.
template <typename T, typename Release>
void release_list(pn_linkedlist *list, Release release) {
  // Annotation lists stay null until they hold something, so null is an ordinary input here.
  if (list == nullptr) return;
  for (pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) release(static_cast<T *>(n->element));
  pn_linkedlist_destroy(list);
}

void free_annotation_list(pn_linkedlist *list) {
  release_list<annoappl>(list, annoappl_free);
}

void declarator_fields_free(pn_linkedlist *dimensions, pn_linkedlist *declarator_annotations) {
  pn_linkedlist_destroy(dimensions);
  free_annotation_list(declarator_annotations);
}

}  // namespace

// Reads only the member's own annotations, not those written on its declarator. Names are matched
// by prefix, and the annotation's parameters are not looked at.
bool idl_member_held_by_pointer(const idl_node *member) {
  if (member == nullptr || member->kind != NODE_MEMBER || member->u.member.annotations == nullptr) return false;
  for (const pn_linkedlist_node *n = member->u.member.annotations->head; n != nullptr; n = n->next) {
    const auto *a = static_cast<const annoappl *>(n->element);
    const std::string_view name(a->name.data != nullptr ? a->name.data : "", a->name.len);
    if (name.starts_with("external") || name.starts_with("optional")) return true;
  }
  return false;
}

void idl_out_of_memory(void) {
  KORVOIDL_WRITE(GLOG_LEVEL_FATAL, "%s", kOutOfMemory);
}

// Only the upward links are set here; the parent learns of the node later, through node_add_child,
// once the name it is keyed by exists. The zeroed memory matters: fields not filled in below stay
// null or 0, and node_destroy depends on that for nodes that are only partly built.
idl_node *idl_node_new(uint32_t kind, idl_node *parent, uint64_t cap) {
  auto *n = static_cast<idl_node *>(korvoidl_calloc(1, sizeof(idl_node)));
  if (n == nullptr) {
    idl_out_of_memory();
    return nullptr;
  }
  n->kind = kind;
  n->parent = parent;
  // A node without a parent is its own root, so `root` can be followed from any node without a
  // test for null.
  n->root = parent != nullptr ? parent->root : n;
  bool ok = true;
  switch (kind) {
    case NODE_ROOT:
      n->u.root.definition_map = new_map(cap, ok);
      n->u.root.registry = new_map(cap, ok);
      n->u.root.reserved_words = new_map(48, ok);
      n->u.root.definitions = new_list(ok);
      // The assignment to `ok` inside would hide an earlier failed map or list, hence the guard.
      // The message buffer is made along with the root so that idl_node_error has somewhere to
      // assemble its lines.
      if (ok) {
        n->u.root.message = idl_string_strdup("", 0);
        ok = n->u.root.message.data != nullptr && idl_string_try_grow(&n->u.root.message, 1024);
      }
      break;
    case NODE_MODULE:
      n->u.module.definition_map = new_map(cap, ok);
      n->u.module.definitions = new_list(ok);
      break;
    case NODE_STRUCT:
    case NODE_STRUCT_FORWARD:
      n->u.structure.member_map = new_map(cap, ok);
      n->u.structure.members = new_list(ok);
      break;
    case NODE_UNION:
    case NODE_UNION_FORWARD:
      n->u.union_.case_map = new_map(cap, ok);
      n->u.union_.cases = new_list(ok);
      break;
    case NODE_MEMBER:
      break;
    case NODE_CASE:
      n->u.case_.labels = new_list(ok);
      break;
    case NODE_ENUM:
      n->u.enum_.enumerator_map = new_map(cap, ok);
      n->u.enum_.enumerators = new_list(ok);
      break;
    case NODE_BITMASK:
      n->u.bitmask.bit_value_map = new_map(cap, ok);
      n->u.bitmask.bit_values = new_list(ok);
      break;
    case NODE_BITSET:
      n->u.bitset.bitfield_map = new_map(cap, ok);
      n->u.bitset.bitfields = new_list(ok);
      break;
    // Operations and attributes have separate maps and lists; node_add_child picks the pair by the
    // kind of the child.
    case NODE_INTERFACE:
      n->u.interface.operation_map = new_map(cap, ok);
      n->u.interface.operations = new_list(ok);
      n->u.interface.attribute_map = new_map(cap, ok);
      n->u.interface.attributes = new_list(ok);
      break;
    case NODE_OPERATION:
      n->u.operation.raises = new_list(ok);
      n->u.operation.parameters = new_list(ok);
      break;
    case NODE_PARAMETER:
      break;
    case NODE_ATTRIBUTE:
      n->u.attribute.get_raises = new_list(ok);
      n->u.attribute.set_raises = new_list(ok);
      break;
    case NODE_EXCEPTION:
      n->u.exception.member_map = new_map(cap, ok);
      n->u.exception.members = new_list(ok);
      break;
    default:
      break;
  }
  // One test covers all the creations above. Those skipped after a failure left null in their
  // fields, and the ones that succeeded are released with the node.
  if (!ok) {
    idl_out_of_memory();
    node_destroy(n);
    return nullptr;
  }
  return n;
}

void annoappl_free(annoappl *a) {
  if (a == nullptr) return;
  idl_string_free(&a->name);
  release_list<annoappl_param>(a->params, [](annoappl_param *p) {
    idl_string_free(&p->name);
    idl_string_free(&p->text);
    idl_constvalue_fini(&p->value);
    korvoidl_free(p);
  });
  korvoidl_free(a);
}

// Works inward first: for sequence<sequence<long>> the inner record is freed before the outer one.
// Other element kinds hold a number or a node that is not owned, so nothing is released for them.
void idl_typespec_fini(idl_seqspec *seq) {
  if (seq == nullptr) return;
  if (seq->element.kind == TYPESPEC_SEQUENCE) idl_typespec_fini(seq->element.value.seq);
  free_annotation_list(seq->element_annotations);
  korvoidl_free(seq);
}

// Zeroing afterwards makes a second call harmless and leaves no pointer to a freed sequence. A
// reference to a named type is merely dropped, since the node belongs to the registry.
void idl_typespec_clear(idl_typespec *t) {
  if (t->kind == TYPESPEC_SEQUENCE) idl_typespec_fini(t->value.seq);
  t->kind = 0;
  t->value.raw = 0;
}

// Children are mostly left alone, because the registry owns them; parameters and attributes are
// the exception and go with their parent. The node must already be out of the registry, or the
// entry would point to freed memory; idl_node_discard does both steps in order.
void node_destroy(idl_node *n) {
  if (n == nullptr) return;
  idl_string_free(&n->source_file);
  switch (n->kind) {
    // The registered nodes are not passed to node_destroy here, and the registry that lists them
    // goes away, so they have to be dealt with before the root.
    case NODE_ROOT:
      pn_hashmap_destroy(n->u.root.definition_map);
      pn_hashmap_destroy(n->u.root.registry);
      pn_hashmap_destroy(n->u.root.reserved_words);
      pn_linkedlist_destroy(n->u.root.definitions);
      idl_string_free(&n->u.root.message);
      break;
    case NODE_MODULE:
      pn_hashmap_destroy(n->u.module.definition_map);
      pn_linkedlist_destroy(n->u.module.definitions);
      break;
    case NODE_EXCEPTION:
      pn_hashmap_destroy(n->u.exception.member_map);
      pn_linkedlist_destroy(n->u.exception.members);
      break;
    case NODE_STRUCT:
    case NODE_STRUCT_FORWARD:
      pn_hashmap_destroy(n->u.structure.member_map);
      pn_linkedlist_destroy(n->u.structure.members);
      free_annotation_list(n->u.structure.annotations);
      break;
    case NODE_UNION:
    case NODE_UNION_FORWARD:
      pn_hashmap_destroy(n->u.union_.case_map);
      pn_linkedlist_destroy(n->u.union_.cases);
      free_annotation_list(n->u.union_.annotations);
      idl_typespec_clear(&n->u.union_.discriminator);
      break;
    case NODE_MEMBER:
      declarator_fields_free(n->u.member.dimensions, n->u.member.declarator_annotations);
      free_annotation_list(n->u.member.annotations);
      idl_typespec_clear(&n->u.member.type);
      break;
    case NODE_CASE: {
      declarator_fields_free(n->u.case_.dimensions, n->u.case_.declarator_annotations);
      free_annotation_list(n->u.case_.annotations);
      idl_typespec_clear(&n->u.case_.type);
      // Each label is a separately allocated record: its text and reference list are released
      // first, then the record itself.
      release_list<idl_constvalue>(n->u.case_.labels, [](idl_constvalue *v) {
        idl_constvalue_fini(v);
        korvoidl_free(v);
      });
      break;
    }
    case NODE_TYPEDEF:
      declarator_fields_free(n->u.typedef_.dimensions, n->u.typedef_.declarator_annotations);
      idl_typespec_clear(&n->u.typedef_.type);
      break;
    case NODE_ENUM:
      pn_hashmap_destroy(n->u.enum_.enumerator_map);
      pn_linkedlist_destroy(n->u.enum_.enumerators);
      break;
    case NODE_ENUMERATOR:
      idl_constvalue_fini(&n->u.enumerator.value);
      break;
    case NODE_BITMASK:
      pn_hashmap_destroy(n->u.bitmask.bit_value_map);
      pn_linkedlist_destroy(n->u.bitmask.bit_values);
      break;
    case NODE_BITSET:
      pn_hashmap_destroy(n->u.bitset.bitfield_map);
      pn_linkedlist_destroy(n->u.bitset.bitfields);
      break;
    case NODE_BITFIELD:
      idl_constvalue_fini(&n->u.bitfield.width);
      break;
    case NODE_CONST:
      idl_typespec_clear(&n->u.const_.type);
      idl_constvalue_fini(&n->u.const_.value);
      break;
    case NODE_INTERFACE: {
      pn_hashmap_destroy(n->u.interface.operation_map);
      pn_linkedlist_destroy(n->u.interface.operations);
      pn_hashmap_destroy(n->u.interface.attribute_map);
      // Attributes are not in the registry, so the interface is what destroys them. Its operations
      // are registered, and above only the list that refers to them is dropped.
      release_list<idl_node>(n->u.interface.attributes, node_destroy);
      free_annotation_list(n->u.interface.annotations);
      break;
    }
    case NODE_OPERATION: {
      idl_typespec_clear(&n->u.operation.return_type);
      release_list<idl_scoped_name>(n->u.operation.raises, idl_scoped_name_free);
      // Parameters are not in the registry either, so they are destroyed with their operation.
      release_list<idl_node>(n->u.operation.parameters, node_destroy);
      free_annotation_list(n->u.operation.annotations);
      break;
    }
    case NODE_PARAMETER:
      declarator_fields_free(n->u.parameter.dimensions, n->u.parameter.declarator_annotations);
      free_annotation_list(n->u.parameter.annotations);
      idl_string_free(&n->u.parameter.direction);
      idl_typespec_clear(&n->u.parameter.type);
      break;
    case NODE_ATTRIBUTE:
      declarator_fields_free(n->u.attribute.dimensions, n->u.attribute.declarator_annotations);
      free_annotation_list(n->u.attribute.annotations);
      idl_typespec_clear(&n->u.attribute.type);
      // The scoped names in the raises lists belong to the accessor operations.
      pn_linkedlist_destroy(n->u.attribute.get_raises);
      pn_linkedlist_destroy(n->u.attribute.set_raises);
      break;
    default:
      break;
  }
  // The names are common to all kinds and go last, just before the node's own memory.
  idl_string_free(&n->name);
  idl_string_free(&n->scoped_name);
  korvoidl_free(n);
}

// A null list counts as a failed add. On failure the element is not taken over and stays with the
// caller.
bool idl_list_add(pn_linkedlist *list, void *element) {
  if (list != nullptr && list->add(list, element)) return true;
  KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to add item to linkedlist");
  return false;
}

// Takes the address of the list field because the first annotation has to store a new list there.
// If the add fails after that, the list stays in the field, empty, and `a` still belongs to the
// caller.
bool idl_annotation_add(pn_linkedlist **list, annoappl *a) {
  if (*list == nullptr) {
    bool ok = true;
    *list = new_list(ok);
    if (!ok) {
      idl_out_of_memory();
      return false;
    }
  }
  return idl_list_add(*list, a);
}

namespace {

// Keeps map and list in step: the child ends up in both or in neither. With a null list the map
// entry alone is enough.
bool put_and_append(pn_hashmap *map, pn_linkedlist *list, idl_node *child) {
  if (!map->put(map, child->name.data, child)) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to add item to hashmap");
    return false;
  }
  if (list == nullptr || idl_list_add(list, child)) return true;
  // Takes back the entry made above, so that a lookup by name cannot find a child that is missing
  // from the ordered list.
  map->remove(map, child->name.data);
  return false;
}

}  // namespace

// The child needs its name before this call, since the name is the map key. Only the parent's
// containers change: `child->parent` is not set or compared, and the registry is a separate step.
bool node_add_child(idl_node *parent, idl_node *child) {
  if (parent == nullptr || child == nullptr || child->name.data == nullptr) return false;
  switch (parent->kind) {
    case NODE_ROOT:
      return put_and_append(parent->u.root.definition_map, parent->u.root.definitions, child);
    case NODE_MODULE:
      return put_and_append(parent->u.module.definition_map, parent->u.module.definitions, child);
    case NODE_EXCEPTION:
      return put_and_append(parent->u.exception.member_map, parent->u.exception.members, child);
    case NODE_STRUCT:
    case NODE_STRUCT_FORWARD:
      return put_and_append(parent->u.structure.member_map, parent->u.structure.members, child);
    case NODE_UNION:
    case NODE_UNION_FORWARD:
      return put_and_append(parent->u.union_.case_map, parent->u.union_.cases, child);
    case NODE_ENUM:
      return put_and_append(parent->u.enum_.enumerator_map, parent->u.enum_.enumerators, child);
    case NODE_BITMASK:
      return put_and_append(parent->u.bitmask.bit_value_map, parent->u.bitmask.bit_values, child);
    case NODE_BITSET:
      return put_and_append(parent->u.bitset.bitfield_map, parent->u.bitset.bitfields, child);
    case NODE_INTERFACE:
      if (child->kind == NODE_OPERATION)
        return put_and_append(parent->u.interface.operation_map, parent->u.interface.operations, child);
      if (child->kind == NODE_ATTRIBUTE)
        return put_and_append(parent->u.interface.attribute_map, parent->u.interface.attributes, child);
      // An interface takes no other kind of child.
      return false;
    case NODE_OPERATION:
      // Parameters have no map, only the ordered list, so nothing here checks for two with the
      // same name.
      return idl_list_add(parent->u.operation.parameters, child);
    default:
      return false;
  }
}

// A missing registry, a node without a scoped name and a failed put all end in the same log line
// and false; the node is not freed.
bool idl_root_register_node(pn_hashmap *registry, idl_node *node) {
  if (registry != nullptr && node->scoped_name.data != nullptr && registry->put(registry, node->scoped_name.data, node))
    return true;
  KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to add item to hashmap");
  return false;
}

void idl_root_unregister_node(idl_node *node) {
  // A node given up before it had a scoped name cannot have been registered, so there is nothing
  // to remove.
  if (node == nullptr || node->scoped_name.data == nullptr || node->root == nullptr) return;
  pn_hashmap *registry = node->root->u.root.registry;
  if (registry != nullptr && registry->get(registry, node->scoped_name.data) == node)
    registry->remove(registry, node->scoped_name.data);
}

// The order is fixed: unregistering reads the node's scoped name and root, which are gone after
// node_destroy.
void idl_node_discard(idl_node *node) {
  idl_root_unregister_node(node);
  node_destroy(node);
}

// Asks the preprocessor's anchors first, as they know the original file. Without them, or when
// they cannot place the offset, lines are counted in the text itself and the file name is empty.
size_t get_current_line(const idl_node *root, uint64_t offset, const char **file) {
  uint64_t line = 0;
  if (root->u.root.anchors != nullptr && preproc_locate(root->u.root.anchors, offset, file, &line))
    return static_cast<size_t>(line);
  // Without anchors the text is its own source.
  const idl_string &text = root->u.root.text;
  // Starts again from 1, since preproc_locate was given the address of `line`.
  line = 1;
  uint64_t end = offset < text.len ? offset : text.len;
  for (uint64_t i = 0; i < end; i++) line += text.data[i] == '\n';
  *file = "";
  return static_cast<size_t>(line);
}

// Any node will do as the first argument, since the text, the anchors and the message buffer are
// all reached through its root. The line is only logged, not kept for the caller.
void idl_node_error(const idl_node *any, uint64_t offset, const char *format, ...) {
  idl_node *root = any->root;
  const char *file = "";
  size_t line = get_current_line(root, offset, &file);
  idl_string *msg = &root->u.root.message;
  char body[1024];
  va_list ap;
  va_start(ap, format);
  // A message longer than 1023 characters is cut here, and the file and line are put in front
  // afterwards, so they are never what gets lost to this limit.
  std::vsnprintf(body, sizeof body, format, ap);
  va_end(ap);
  if (idl_string_append_format(msg, "%s:%zu: %s", file, line, body)) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s", msg->data);
  } else {
    // When the buffer cannot take the line, it is logged straight from the pieces, so the error is
    // still reported.
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s:%zu: %s", file, line, body);
  }
  // Emptied after each use because the next error is appended to the same buffer.
  idl_string_clear(msg);
}

// Returns the address of the field, not the list, so that code handling declarators can create the
// list in place for all five kinds. Test the result for null before following it.
pn_linkedlist **idl_node_dimensions(idl_node *n) {
  switch (n->kind) {
    case NODE_MEMBER:
      return &n->u.member.dimensions;
    case NODE_CASE:
      return &n->u.case_.dimensions;
    case NODE_TYPEDEF:
      return &n->u.typedef_.dimensions;
    case NODE_PARAMETER:
      return &n->u.parameter.dimensions;
    case NODE_ATTRIBUTE:
      return &n->u.attribute.dimensions;
    default:
      return nullptr;
  }
}

pn_linkedlist **idl_node_declarator_annotations(idl_node *n) {
  switch (n->kind) {
    case NODE_MEMBER:
      return &n->u.member.declarator_annotations;
    case NODE_CASE:
      return &n->u.case_.declarator_annotations;
    case NODE_TYPEDEF:
      return &n->u.typedef_.declarator_annotations;
    case NODE_PARAMETER:
      return &n->u.parameter.declarator_annotations;
    case NODE_ATTRIBUTE:
      return &n->u.attribute.declarator_annotations;
    default:
      return nullptr;
  }
}

// SIZE_MAX lets callers switch on the type without a check for null first: declared_type, for
// example, ends in its default case.
size_t idl_ast_type(const ast *a) {
  return a != nullptr && a->kind == PEG_NODE_TREE ? a->data.tree->type : SIZE_MAX;
}

size_t idl_ast_count(const ast *a) {
  return a != nullptr && a->kind == PEG_NODE_TREE ? a->data.tree->children->count : 0;
}

// The one bounds test also covers a null or non-tree `a`, because idl_ast_count gives 0 for those
// and every index is then out of range.
const ast *idl_ast_child(const ast *a, size_t i) {
  if (i >= idl_ast_count(a)) return nullptr;
  return static_cast<const ast *>(vector_get(a->data.tree->children, i));
}

void idl_ast_release_child(const ast *a, size_t i) {
  if (i >= idl_ast_count(a)) return;
  // The tree is the builder's own (korvoidl_build_tree); the visitors see it
  // read-only everywhere else.
  void *&child = a->data.tree->children->items[i];
  ast_recursive_delete(static_cast<ast *>(child));
  // The slot is emptied, not removed, so the count and the indices of the siblings stay valid for
  // a loop in progress, such as the one over a module's definitions.
  child = nullptr;
}

// A missing node gives offset 0, so an error reported for it points at the start of the text.
uint64_t idl_ast_start(const ast *a) {
  return a != nullptr && a->kind == PEG_NODE_TREE ? a->data.tree->start : 0;
}

// The result borrows the root's text and must not be used after that text is released. Blanks are
// trimmed only at the end: a node covering "Foo " with its trailing space gives length 3, while
// leading blanks would be kept.
idl_string idl_ast_text(const idl_node *any, const ast *a) {
  const idl_string &text = any->root->u.root.text;
  if (a == nullptr || a->kind != PEG_NODE_TREE || text.data == nullptr) return idl_string{};
  uint64_t start = a->data.tree->start, end = a->data.tree->end;
  if (end > text.len) end = text.len;
  // Together with the line above this keeps start <= end <= text.len, so the subtraction for the
  // length cannot wrap around.
  if (start > end) start = end;
  while (end > start && std::strchr(" \t\r\n", text.data[end - 1]) != nullptr) end--;
  return idl_string{text.data + start, end - start, IDL_STRING_VIEW_CAPACITY, 1};
}

idl_string idl_ast_strdup(const idl_node *any, const ast *a) {
  idl_string v = idl_ast_text(any, a);
  // A missing node becomes an empty owned string, so null data in the result means that memory ran
  // out, not that the node was absent. The caller frees the copy.
  return idl_string_strdup(v.data != nullptr ? v.data : "", v.len);
}
