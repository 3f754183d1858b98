// Names and scopes: node names, written scoped names and their resolution,
// the duplicate-name check, inheritance and raises clauses.
#include "idl_scope.h"

#include <cstring>

#include "memory.h"
#include "idl_rules.h"

namespace {

// The map a scope kind is searched through, or null for kinds not looked into.
pn_hashmap *scope_map(const idl_node *n) {
  switch (n->kind) {
    case NODE_ROOT:
      return n->u.root.definition_map;
    case NODE_MODULE:
      return n->u.module.definition_map;
    case NODE_ENUM:
      return n->u.enum_.enumerator_map;
    case NODE_BITMASK:
      return n->u.bitmask.bit_value_map;  // flags are named through their bitmask
    // Structs, unions, interfaces and other kinds give no map, so a lookup that starts inside a
    // struct passes over its members and goes on to the enclosing scope.
    default:
      return nullptr;
  }
}

// The map that must not already hold a new child's name.
pn_hashmap *conflict_map(const idl_node *parent) {
  switch (parent->kind) {
    case NODE_ROOT:
      return parent->u.root.definition_map;
    case NODE_MODULE:
      return parent->u.module.definition_map;
    // A struct keeps its forward kind until close_definition runs after its last member, so
    // members are linked under the forward kind and both kinds must lead to the same map.
    case NODE_STRUCT:
    case NODE_STRUCT_FORWARD:
      return parent->u.structure.member_map;
    case NODE_EXCEPTION:
      return parent->u.exception.member_map;
    case NODE_UNION:
    case NODE_UNION_FORWARD:
      return parent->u.union_.case_map;
    case NODE_ENUM:
      return parent->u.enum_.enumerator_map;
    case NODE_BITMASK:
      return parent->u.bitmask.bit_value_map;
    case NODE_BITSET:
      return parent->u.bitset.bitfield_map;
    case NODE_INTERFACE:
      return parent->u.interface.operation_map;
    default:
      return nullptr;
  }
}

// Strings without data match nothing, not even each other, so a parent that has no name cannot
// clash with its child.
bool same_text(const idl_string &a, const idl_string &b) {
  return a.data != nullptr && b.data != nullptr && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

}  // namespace

bool idl_node_set_names(idl_node *node, const ast *identifier) {
  node->name = idl_ast_strdup(node, identifier);
  if (node->name.data == nullptr) return false;
  // The node's parent must be set before this call. Parent "::M" and name "S" give "::M::S"; a
  // parent without a scoped name counts as empty and gives "::S".
  const idl_string &outer = node->parent->scoped_name;
  node->scoped_name = idl_string_strdup(outer.data != nullptr ? outer.data : "", outer.len);
  if (node->scoped_name.data == nullptr) return false;
  if (!idl_string_append_string(&node->scoped_name, "::", 2) ||
      !idl_string_append_string2(&node->scoped_name, &node->name)) {
    // The half-built scoped name is dropped, while the plain name stays in the node for whoever
    // destroys it.
    idl_string_free(&node->scoped_name);
    return false;
  }
  return true;
}

bool idl_visit_simple_declarator(const ast *declarator, idl_node *parent, idl_node *node) {
  // No dimensions: the list stays null, as the declarator annotations do (a
  // list record per member was most of a large struct's memory).
  node->root = parent->root;
  node->parent = parent;
  return idl_node_set_names(node, idl_ast_child(declarator, 0));
}

idl_scoped_name *idl_visit_scoped_name(const ast *tree, const idl_node *context) {
  auto *name = static_cast<idl_scoped_name *>(korvoidl_calloc(1, sizeof(idl_scoped_name)));
  if (name == nullptr) {
    idl_out_of_memory();
    return nullptr;
  }
  size_t first = 0, count = idl_ast_count(tree);
  const ast *c0 = idl_ast_child(tree, 0);
  // A leading character node marks an absolute name, and two children are skipped for it: four
  // children leave two parts. With a lone child first becomes 1, so the subtraction below cannot
  // wrap around.
  if (c0 != nullptr && c0->kind == PEG_NODE_CHAR) {
    name->absolute = 1;
    first = count >= 2 ? 2 : count;
  }
  uint64_t parts = count - first;
  if (parts > 0) {
    name->parts = static_cast<idl_string *>(korvoidl_calloc(parts, sizeof(idl_string)));
    if (name->parts == nullptr) {
      idl_out_of_memory();
      korvoidl_free(name);
      return nullptr;
    }
  }
  for (uint64_t i = 0; i < parts; i++) {
    name->parts[i] = idl_ast_strdup(context, idl_ast_child(tree, first + i));
    if (name->parts[i].data == nullptr) {
      idl_scoped_name_free(name);
      return nullptr;
    }
    // The count follows the copies made, so after a failed copy idl_scoped_name_free releases just
    // the parts filled so far.
    name->count = i + 1;
  }
  name->count = parts;
  return name;
}

void idl_scoped_name_free(idl_scoped_name *name) {
  if (name == nullptr) return;
  for (uint64_t i = 0; i < name->count; i++) idl_string_free(&name->parts[i]);
  korvoidl_free(name->parts);
  korvoidl_free(name);
}

// Climbs from the scope until the first part is found, then goes down only. For A::B looked up
// from ::M::N, A is tried in N, then M, then the root; once M yields an A, B must be in that A,
// and an A further out is not tried.
idl_node *idl_node_find_by_scoped_name(idl_node *scope, const idl_scoped_name *name) {
  if (scope == nullptr || name == nullptr || name->count == 0) return nullptr;
  idl_node *current = name->absolute ? scope->root : scope;
  bool outward = !name->absolute;
  for (uint64_t i = 0; i < name->count;) {
    pn_hashmap *map = scope_map(current);
    auto *found = map != nullptr ? static_cast<idl_node *>(map->get(map, name->parts[i].data)) : nullptr;
    if (found != nullptr) {
      current = found;
      outward = false;
      i++;
      continue;
    }
    // Ends the search when a part after the first is missing, when an absolute name is not in the
    // root, or when the climb has passed the outermost scope.
    if (!outward || current->parent == nullptr) return nullptr;
    current = current->parent;
  }
  return current;
}

bool idl_resolve_scoped_name(const ast *tree, idl_node *scope, idl_node **found) {
  *found = nullptr;
  idl_scoped_name *name = idl_visit_scoped_name(tree, scope);
  if (name == nullptr) return false;
  *found = idl_node_find_by_scoped_name(scope, name);
  // The record served just for the lookup. The node found belongs to the tree and does not depend
  // on it.
  idl_scoped_name_free(name);
  return true;
}

idl_string idl_scoped_name_last(const idl_node *any, const ast *tree) {
  return idl_ast_text(any, idl_ast_child(tree, idl_ast_count(tree) - 1));
}

bool idl_node_is_conflict_name(idl_node *node, uint64_t offset) {
  const idl_node *parent = node->parent;
  pn_hashmap *map = conflict_map(parent);
  // Parents without a conflict map skip the whole check, the reserved words included.
  if (map == nullptr) return false;
  pn_hashmap *reserved = node->root->u.root.reserved_words;
  // This has to run before the node enters the parent's map, or its own name would count as taken.
  // All three clashes give the same message.
  if (map->contains_key(map, node->name.data) || same_text(node->name, parent->name) ||
      reserved->contains_key(reserved, node->name.data)) {
    idl_node_error(node, offset, "Duplicate name '%s'", node->name.data);
    return true;
  }
  return false;
}

bool idl_node_set_source(idl_node *node, uint64_t offset) {
  const char *file = "";
  node->source_line = get_current_line(node->root, offset, &file);
  // The node may already hold a file name from an earlier call, which would leak if it were
  // overwritten.
  idl_string_free(&node->source_file);
  node->source_file = idl_string_strdup(file, std::strlen(file));
  if (node->source_file.data != nullptr) return true;
  idl_out_of_memory();
  return false;
}

bool idl_node_link(idl_node *node, uint64_t offset) {
  if (!idl_node_set_source(node, offset)) {
    idl_node_discard(node);
    return false;
  }
  // The order matters: the name is checked first, so a duplicate is never registered or added to
  // the parent. A false result means the node is already discarded, and callers such as
  // idl_visit_member must not discard it again.
  if (idl_node_is_conflict_name(node, offset) || !idl_root_register_node(node->root->u.root.registry, node) ||
      !node_add_child(node->parent, node)) {
    idl_node_discard(node);
    return false;
  }
  return true;
}

idl_node *idl_visit_inherit_dcl(const ast *inherit, idl_node *node) {
  idl_node *found = nullptr;
  idl_resolve_scoped_name(idl_ast_child(inherit, 0), node, &found);
  return found;
}

idl_node *idl_resolve_base(const ast *inherit, idl_node *node, uint32_t kind, const char *what) {
  idl_node *base = idl_visit_inherit_dcl(inherit, node);
  if (base == nullptr) {
    idl_node_error(node, idl_ast_start(inherit), "Failed to find %s to inherit in '%s'", what, node->scoped_name.data);
    return nullptr;
  }
  // With NODE_STRUCT wanted, a struct that is just forward-declared is refused, and so is one that
  // names itself as base, since it still has its forward kind here.
  bool accepted = base->kind == kind;
  if (base->kind == NODE_TYPEDEF && kind != NODE_BITSET) {
    const idl_node *target = base;
    // Follows aliases to the last typedef. With A a typedef of struct S and B a typedef of A, base
    // B steps to A, whose type is the struct S, and is accepted if S is complete.
    while (target->kind == NODE_TYPEDEF && target->u.typedef_.type.kind == TYPESPEC_ALIAS)
      target = target->u.typedef_.type.value.node;
    accepted = target->kind == NODE_TYPEDEF && target->u.typedef_.type.kind == TYPESPEC_STRUCT &&
               target->u.typedef_.type.value.node->kind == NODE_STRUCT;
  }
  if (!accepted) {
    idl_node_error(node, idl_ast_start(inherit), "Inherited '%s' in '%s' is not %s", base->name.data,
                   node->scoped_name.data, what);
    return nullptr;
  }
  // For a typedef this is the typedef node itself, not the structure behind it, so users of the
  // base must follow the aliases again.
  return base;
}

bool idl_visit_raises_expr(const ast *raises, idl_node *node) {
  pn_linkedlist *list = node->kind == NODE_OPERATION ? node->u.operation.raises : node->u.attribute.get_raises;
  for (size_t i = 0; i < idl_ast_count(raises); i++) {
    idl_scoped_name *name = idl_visit_scoped_name(idl_ast_child(raises, i), node);
    if (name == nullptr) return false;
    if (idl_node_find_by_scoped_name(node, name) == nullptr) {
      KORVOIDL_WRITE(GLOG_LEVEL_FATAL, "Undefined Excpetion : %s", name->count > 0 ? name->parts[0].data : "");
      idl_scoped_name_free(name);
      continue;
    }
    // Once added, the record is left to the list; if adding fails it is still held here and must
    // be freed.
    if (!idl_list_add(list, name)) {
      idl_scoped_name_free(name);
      return false;
    }
  }
  return true;
}
