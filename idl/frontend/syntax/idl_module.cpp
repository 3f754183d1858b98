// Modules and typedefs.
#include "idl_module.h"

#include "idl_enum.h"
#include "idl_scope.h"
#include "idl_struct.h"
#include "idl_type.h"
#include "korvoidl_internal.h"
#include "memory.h"
#include "idl_rules.h"

namespace {

// Modules nest through the dispatch; bound the depth against hostile input.
constexpr int kMaxModuleDepth = 128;

constexpr uint64_t kDefinitionMapCapacity = 32;

// Counts the steps from the node up to the root, which itself counts as 0: a module directly under
// the root gives 1, a module inside that one gives 2.
int depth_of(const idl_node *n) {
  int depth = 0;
  for (; n != nullptr && n->kind != NODE_ROOT; n = n->parent) depth++;
  return depth;
}

}  // namespace

idl_node *idl_visit_module_dcl(const ast *tree, idl_node *parent) {
  const ast *name = idl_ast_child(tree, 0);
  // Checked before anything is allocated. A parent at depth 127 still gets a child, which then
  // sits at depth 128; a parent at depth 128 is refused.
  if (depth_of(parent) >= kMaxModuleDepth) {
    idl_node_error(parent, idl_ast_start(name), "Modules nested too deeply");
    return nullptr;
  }
  // The lookup needs its own copy, since a view from idl_ast_text would run on into the IDL text
  // after the name. Each path below has to free it.
  idl_string text = idl_ast_strdup(parent, name);
  if (text.data == nullptr) return nullptr;
  // A parent that is not a module is taken to be the root, so callers may pass only these two
  // kinds.
  pn_hashmap *map = parent->kind == NODE_MODULE ? parent->u.module.definition_map : parent->u.root.definition_map;
  auto *module = static_cast<idl_node *>(map->get(map, text.data));
  if (module != nullptr && module->kind != NODE_MODULE) {
    idl_node_error(parent, idl_ast_start(name), "Duplicate name '%s'", text.data);
    idl_string_free(&text);
    return nullptr;
  }
  idl_string_free(&text);
  if (module == nullptr) {
    module = idl_node_new(NODE_MODULE, parent, kDefinitionMapCapacity);
    if (module == nullptr) return nullptr;
    if (!idl_node_set_names(module, name)) {
      node_destroy(module);
      return nullptr;
    }
    if (!idl_node_link(module, idl_ast_start(name))) return nullptr;
  }
  // Child 0 is the name, so the definitions start at 1: a module with two definitions has three
  // children.
  for (size_t i = 1; i < idl_ast_count(tree); i++) {
    if (!idl_dispatch_definition(idl_ast_child(tree, i), module)) {
      if (idl_ast_type(idl_ast_child(tree, i)) == IDL_except_dcl) KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed excpetion");
      idl_node_discard(module);
      return nullptr;
    }
    idl_ast_release_child(tree, i);
  }
  return module;
}

namespace {

// The type of a typedef whose type part declares a structure or union: the
// declaration is built once and every declarator refers to its node (a
// bitset declared here is the one case of TYPESPEC_BITSET).
bool declared_type(const ast *type, idl_node *parent, idl_typespec *out, bool *declared) {
  // A false return means that building the declaration failed. A true return with `declared` false
  // means that nothing was built and `out` is untouched, so the caller must read the type itself.
  idl_node *node = nullptr;
  *declared = true;
  switch (idl_ast_type(type)) {
    case IDL_struct_def:
      node = idl_visit_struct_def(type, parent);
      break;
    case IDL_struct_forward_dcl:
      node = idl_visit_struct_forward_dcl(type, parent);
      break;
    case IDL_union_def:
      node = idl_visit_union_def(type, parent);
      break;
    case IDL_union_forward_dcl:
      node = idl_visit_union_forward_dcl(type, parent);
      break;
    case IDL_enum_dcl:
      node = idl_visit_enum_dcl(type, parent);
      break;
    case IDL_bitmask_dcl:
      node = idl_visit_bitmask_dcl(type, parent);
      break;
    case IDL_bitset_dcl:
      node = idl_visit_bitset_dcl(type, parent);
      break;
    default:
      *declared = false;
      return true;
  }
  if (node == nullptr) return false;
  out->kind = node->kind == NODE_BITSET ? uint32_t{TYPESPEC_BITSET} : idl_typespec_kind_of_node(node);
  out->value.node = node;
  return true;
}

}  // namespace

// In "typedef struct S { long x; } a, b;" S is built once and both typedef nodes point to it; in
// "typedef sequence<long> a, b;" the type is visited twice, because each node frees its own
// sequence record.
bool idl_visit_typedef_dcl(const ast *tree, idl_node *parent) {
  const ast *type = idl_ast_child(tree, 0);
  const ast *declarators = idl_ast_child(tree, 1);
  idl_typespec declared{};
  bool is_declared = false;
  if (!declared_type(type, parent, &declared, &is_declared)) return false;
  for (size_t d = 0; d < idl_ast_count(declarators); d++) {
    const ast *declarator = idl_ast_child(declarators, d);
    idl_node *node = idl_node_new(NODE_TYPEDEF, parent, 0);
    if (node == nullptr) return false;
    // Each node gets its own copy of the type (its own sequence records).
    bool ok =
        is_declared ? (node->u.typedef_.type = declared, true) : idl_visit_type(type, parent, &node->u.typedef_.type);
    // Discarding the typedef leaves a structure declared in it alone, as idl_typespec_clear frees
    // only sequence records.
    if (!ok || !idl_visit_declarator(declarator, parent, node)) {
      idl_node_discard(node);
      return false;
    }
    if (!idl_node_link(node, idl_ast_start(declarator))) return false;
  }
  return true;
}
