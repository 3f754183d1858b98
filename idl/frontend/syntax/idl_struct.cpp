// Structures and unions: forward declarations, completion of forward nodes,
// inheritance, members, discriminators and cases.
#include "idl_struct.h"

#include "idl_const.h"
#include "idl_scope.h"
#include "idl_type.h"
#include "memory.h"
#include "idl_rules.h"

namespace {

constexpr uint64_t kMemberMapCapacity = 32;
constexpr uint64_t kCaseMapCapacity = 8;

pn_hashmap *definition_map(const idl_node *parent) {
  if (parent->kind == NODE_ROOT) return parent->u.root.definition_map;
  if (parent->kind == NODE_MODULE) return parent->u.module.definition_map;
  return nullptr;
}

pn_linkedlist *definitions(const idl_node *parent) {
  if (parent->kind == NODE_ROOT) return parent->u.root.definitions;
  if (parent->kind == NODE_MODULE) return parent->u.module.definitions;
  return nullptr;
}

// Makes a forward node of `forward_kind` named by the identifier and linked to
// the parent, or null.
idl_node *new_named(uint32_t forward_kind, const ast *name, idl_node *parent) {
  idl_node *node = forward_kind == NODE_STRUCT_FORWARD ? idl_struct_create(parent) : idl_union_create(parent);
  if (node == nullptr) return nullptr;
  if (!idl_node_set_names(node, name)) {
    node_destroy(node);
    return nullptr;
  }
  return idl_node_link(node, idl_ast_start(name)) ? node : nullptr;
}

// The first steps of a struct or union definition: the leading annotations are
// counted into *index (which then points at the name), the node is found as an
// earlier forward declaration of the same kind or made anew, and the
// annotations are added to it. Null after a failure (reported).
idl_node *open_definition(const ast *tree, idl_node *parent, uint32_t forward_kind, size_t *index) {
  size_t n = 0;
  while (idl_ast_type(idl_ast_child(tree, n)) == IDL_annotation_appl) n++;
  const ast *name = idl_ast_child(tree, n);
  idl_node *node = nullptr;
  if (pn_hashmap *map = definition_map(parent)) {
    idl_string text = idl_ast_strdup(parent, name);
    if (text.data == nullptr) return nullptr;
    node = static_cast<idl_node *>(map->get(map, text.data));
    idl_string_free(&text);
    if (node != nullptr && node->kind != forward_kind) {
      idl_node_error(parent, idl_ast_start(name), "'%s' type does not match previous declaration", node->name.data);
      return nullptr;
    }
  }
  if (node == nullptr && (node = new_named(forward_kind, name, parent)) == nullptr) return nullptr;
  pn_linkedlist **annotations =
      forward_kind == NODE_STRUCT_FORWARD ? &node->u.structure.annotations : &node->u.union_.annotations;
  size_t i = 0;
  if (!idl_visit_annotations(tree, &i, parent, annotations)) {
    idl_node_discard(node);
    return nullptr;
  }
  *index = n + 1;
  return node;
}

// A completed definition takes its place in declaration order where its body
// stands, not where it was forward-declared.
bool close_definition(idl_node *node, uint32_t kind) {
  node->kind = kind;
  pn_linkedlist *list = definitions(node->parent);
  if (list == nullptr || list->get_last(list) == node) return true;
  list->remove(list, node);
  return idl_list_add(list, node);
}

// Integer, char, boolean, octet, enumeration and bitmask types (also through
// typedefs that are no arrays) may discriminate a union: each is one unsigned
// value of 1, 2, 4 or 8 bytes, which is all the codecs read a branch by.
bool valid_discriminator(const idl_node *node) {
  while (node->kind == NODE_TYPEDEF) {
    const pn_linkedlist *dims = node->u.typedef_.dimensions;
    if (dims != nullptr && dims->size > 0) return false;
    const idl_typespec &t = node->u.typedef_.type;
    if (t.kind == TYPESPEC_ALIAS || t.kind == TYPESPEC_ENUM || t.kind == TYPESPEC_BITMASK) {
      node = t.value.node;
      continue;
    }
    constexpr uint32_t kIntegral = TYPESPEC_INT8 | TYPESPEC_SHORT | TYPESPEC_LONG | TYPESPEC_LONGLONG | TYPESPEC_UINT8 |
                                   TYPESPEC_USHORT | TYPESPEC_ULONG | TYPESPEC_ULONGLONG | TYPESPEC_CHAR |
                                   TYPESPEC_BOOLEAN | TYPESPEC_OCTET;
    return (t.kind & kIntegral) != 0;
  }
  return node->kind == NODE_ENUM || node->kind == NODE_BITMASK;
}

// The bitmask a union's discriminator is, through typedefs; null for any
// other discriminator.
const idl_node *discriminator_bitmask(const idl_node *union_node) {
  const idl_typespec *t = &union_node->u.union_.discriminator;
  while (t->kind == TYPESPEC_ALIAS && t->value.node != nullptr && t->value.node->kind == NODE_TYPEDEF)
    t = &t->value.node->u.typedef_.type;
  if (t->kind != TYPESPEC_BITMASK || t->value.node == nullptr || t->value.node->kind != NODE_BITMASK) return nullptr;
  return t->value.node;
}

bool visit_discriminator(const ast *switch_type_spec, idl_node *node) {
  const ast *type = idl_ast_child(switch_type_spec, 0);
  idl_typespec *d = &node->u.union_.discriminator;
  switch (idl_ast_type(type)) {
    case IDL_integer_type:
    case IDL_char_type:
    case IDL_boolean_type:
    case IDL_octet_type:
      d->kind = idl_basic_type_kind(type);
      return true;
    case IDL_scoped_name: {
      idl_node *found = nullptr;
      if (!idl_resolve_scoped_name(type, node, &found)) return false;
      if (found == nullptr) {
        idl_string last = idl_scoped_name_last(node, type);
        idl_node_error(node, idl_ast_start(type), "Failed to find '%.*s'", static_cast<int>(last.len), last.data);
        return false;
      }
      if (!valid_discriminator(found)) break;
      d->kind = idl_typespec_kind_of_node(found);
      d->value.node = found;
      return true;
    }
    default:
      break;
  }
  idl_node_error(node, idl_ast_start(type), "Statement requires expression of integer type");
  return false;
}

// A label of a union on a bitmask holds bits of that bitmask only: the
// discriminator is read as wide as its bit_bound, so a higher bit would make
// the label stand for another value.
bool label_fits(const idl_node *flags, const idl_constvalue *value, uint64_t offset, const idl_node *union_node) {
  if (flags == nullptr) return true;
  const int32_t bits = flags->u.bitmask.bit_bound;
  if (bits >= 64 || (value->int_value >> bits) == 0) return true;
  idl_node_error(union_node, offset, "Label '%s' has bits outside the %d of '%s'", value->text.data, bits,
                 flags->name.data);
  return false;
}

// A member held by value needs the complete definition of its type: a type
// still being defined (itself, or a forward declaration not yet completed)
// would have no size. Sequences, and members held by pointer (@external,
// @optional), may name it.
bool complete_by_value(const idl_typespec *type, const idl_node *member, idl_node *scope, uint64_t offset) {
  const idl_node *target = type->value.node;
  while (type->kind == TYPESPEC_ALIAS && target != nullptr && target->kind == NODE_TYPEDEF) {
    type = &target->u.typedef_.type;
    target = type->value.node;
  }
  if ((type->kind != TYPESPEC_STRUCT && type->kind != TYPESPEC_UNION) || target == nullptr) return true;
  if (target->kind != NODE_STRUCT_FORWARD && target->kind != NODE_UNION_FORWARD) return true;
  if (member != nullptr && idl_member_held_by_pointer(member)) return true;
  idl_node_error(scope, offset, "'%s' is used by value before its definition is complete", target->name.data);
  return false;
}

// No two cases of a union share a label, and at most one is the default.
bool labels_distinct(const idl_node *union_node, const idl_node *case_node, uint64_t offset) {
  for (const pn_linkedlist_node *c = union_node->u.union_.cases->head; c != nullptr; c = c->next) {
    const auto *other = static_cast<const idl_node *>(c->element);
    if (other == case_node) continue;
    if (other->u.case_.has_default != 0 && case_node->u.case_.has_default != 0) {
      idl_node_error(union_node, offset, "Union '%s' has more than one default case", union_node->name.data);
      return false;
    }
    for (const pn_linkedlist_node *a = case_node->u.case_.labels->head; a != nullptr; a = a->next) {
      const auto *mine = static_cast<const idl_constvalue *>(a->element);
      if (mine->text.data == nullptr) continue;
      for (const pn_linkedlist_node *b = other->u.case_.labels->head; b != nullptr; b = b->next) {
        const auto *theirs = static_cast<const idl_constvalue *>(b->element);
        if (theirs->text.data == nullptr || theirs->int_value != mine->int_value) continue;
        idl_node_error(union_node, offset, "Union '%s' has the label '%s' twice", union_node->name.data,
                       mine->text.data);
        return false;
      }
    }
  }
  return true;
}

bool visit_label(const ast *label, idl_node *union_node, idl_node *case_node) {
  auto *value = static_cast<idl_constvalue *>(korvoidl_calloc(1, sizeof(idl_constvalue)));
  if (value == nullptr) {
    idl_out_of_memory();
    return false;
  }
  const ast *expr = idl_ast_child(label, 0);
  bool ok = true;
  if (expr == nullptr) {
    case_node->u.case_.has_default = 1;
  } else {
    const idl_node *flags = discriminator_bitmask(union_node);
    ok = idl_constvalue_init(value) && idl_eval_label_with_text(expr, union_node, flags, value) &&
         label_fits(flags, value, idl_ast_start(expr), union_node);
  }
  if (ok && idl_list_add(case_node->u.case_.labels, value)) return true;
  idl_constvalue_fini(value);
  korvoidl_free(value);
  return false;
}

bool visit_case(const ast *tree, idl_node *union_node) {
  idl_node *node = idl_node_new(NODE_CASE, union_node, 0);
  if (node == nullptr) return false;
  size_t i = 0;
  bool ok = true;
  for (; ok && idl_ast_type(idl_ast_child(tree, i)) == IDL_case_label; i++)
    ok = visit_label(idl_ast_child(tree, i), union_node, node);
  const ast *element = idl_ast_child(tree, i);
  size_t j = 0;
  ok = ok && idl_visit_annotations(element, &j, union_node, &node->u.case_.annotations) &&
       idl_visit_type_spec(idl_ast_child(element, j), union_node, &node->u.case_.type) &&
       idl_visit_declarator(idl_ast_child(element, j + 1), union_node, node) &&
       complete_by_value(&node->u.case_.type, nullptr, union_node, idl_ast_start(element)) &&
       labels_distinct(union_node, node, idl_ast_start(tree));
  if (!ok) {
    idl_node_discard(node);
    return false;
  }
  return idl_node_link(node, idl_ast_start(element));
}

}  // namespace

idl_node *idl_struct_create(idl_node *parent) {
  return idl_node_new(NODE_STRUCT_FORWARD, parent, kMemberMapCapacity);
}

idl_node *idl_union_create(idl_node *parent) {
  return idl_node_new(NODE_UNION_FORWARD, parent, kCaseMapCapacity);
}

idl_node *idl_visit_struct_forward_dcl(const ast *tree, idl_node *parent) {
  return new_named(NODE_STRUCT_FORWARD, idl_ast_child(tree, 0), parent);
}

idl_node *idl_visit_union_forward_dcl(const ast *tree, idl_node *parent) {
  return new_named(NODE_UNION_FORWARD, idl_ast_child(tree, 0), parent);
}

idl_node *idl_visit_struct_def(const ast *tree, idl_node *parent) {
  size_t i = 0;
  idl_node *node = open_definition(tree, parent, NODE_STRUCT_FORWARD, &i);
  if (node == nullptr) return nullptr;
  bool ok = true;
  if (idl_ast_type(idl_ast_child(tree, i)) == IDL_inherit_dcl) {
    node->u.structure.base = idl_resolve_base(idl_ast_child(tree, i++), node, NODE_STRUCT, "struct");
    ok = node->u.structure.base != nullptr;
  }
  for (; ok && i < idl_ast_count(tree); i++) {
    ok = idl_visit_member(idl_ast_child(tree, i), node);
    if (ok) idl_ast_release_child(tree, i);
  }
  if (!ok || !close_definition(node, NODE_STRUCT)) {
    idl_node_discard(node);
    return nullptr;
  }
  return node;
}

idl_node *idl_visit_union_def(const ast *tree, idl_node *parent) {
  size_t i = 0;
  idl_node *node = open_definition(tree, parent, NODE_UNION_FORWARD, &i);
  if (node == nullptr) return nullptr;
  bool ok = visit_discriminator(idl_ast_child(tree, i), node);
  const ast *body = idl_ast_child(tree, i + 1);
  for (size_t c = 0; ok && c < idl_ast_count(body); c++) ok = visit_case(idl_ast_child(body, c), node);
  if (!ok || !close_definition(node, NODE_UNION)) {
    idl_node_discard(node);
    return nullptr;
  }
  return node;
}

bool idl_visit_member(const ast *tree, idl_node *scope) {
  size_t n = 0;
  while (idl_ast_type(idl_ast_child(tree, n)) == IDL_annotation_appl) n++;
  const ast *type_spec = idl_ast_child(tree, n);
  const ast *declarators = idl_ast_child(tree, n + 1);
  for (size_t d = 0; d < idl_ast_count(declarators); d++) {
    const ast *declarator = idl_ast_child(declarators, d);
    idl_node *member = idl_node_new(NODE_MEMBER, scope, 0);
    if (member == nullptr) return false;
    size_t i = 0;
    // Every declarator gets its own annotation and sequence records.
    bool ok = idl_visit_annotations(tree, &i, scope, &member->u.member.annotations) &&
              idl_visit_type_spec(type_spec, scope, &member->u.member.type) &&
              idl_visit_declarator(declarator, scope, member) &&
              complete_by_value(&member->u.member.type, member, scope, idl_ast_start(declarator));
    if (!ok) {
      idl_node_discard(member);
      return false;
    }
    if (!idl_node_link(member, idl_ast_start(declarator))) return false;
  }
  return true;
}
