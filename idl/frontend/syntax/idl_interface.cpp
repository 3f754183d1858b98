// Interfaces with operations, parameters, attributes and their accessor
// operations, and exceptions.
//
// Raises records of an attribute are held by its get_raises/set_raises lists
// but owned by the accessor operation that takes them over; until then (and
// when no accessor comes to take them) the attribute visitor frees them.
#include "idl_interface.h"

#include <string>

#include "idl_const.h"
#include "idl_scope.h"
#include "idl_struct.h"
#include "idl_type.h"
#include "memory.h"
#include "idl_rules.h"

namespace {

// Handed to idl_node_new for exceptions and interfaces; operations, parameters and attributes pass
// 0 there.
constexpr uint64_t kMapCapacity = 32;

// Frees the records only: the list and its nodes stay, still pointing at freed memory, so a list
// may go through here once and its elements must not be read afterwards. `list` must not be null.
void free_raises_records(pn_linkedlist *list) {
  for (pn_linkedlist_node *n = list->head; n != nullptr; n = n->next)
    idl_scoped_name_free(static_cast<idl_scoped_name *>(n->element));
}

// Parameter directions are kept without the blank that follows the keyword.
bool set_direction(idl_node *param, const ast *attribute) {
  // A missing direction is stored as "in", so later readers find text in every parameter that
  // passed this step. False means that the string could not be allocated.
  param->u.parameter.direction = attribute != nullptr ? idl_ast_strdup(param, attribute) : idl_string_strdup("in", 2);
  return param->u.parameter.direction.data != nullptr;
}

// The type under a param_type_spec (or op_type_spec) node.
const ast *param_type(const ast *param_type_spec) {
  return idl_ast_child(param_type_spec, 0);
}

// Builds one parameter of `op` from its annotations, optional direction, type and declarator. The
// node joins the operation as the very last step, so on any failure it still belongs to this
// function and is destroyed here.
bool visit_param(const ast *tree, idl_node *op) {
  idl_node *param = idl_node_new(NODE_PARAMETER, op, 0);
  if (param == nullptr) return false;
  size_t i = 0;
  bool ok = idl_visit_annotations(tree, &i, op, &param->u.parameter.annotations);
  const ast *attribute = nullptr;
  // The index moves on only when a direction is present. With one annotation and a direction, the
  // type is child 2 and the declarator child 3; without the direction they are children 1 and 2.
  if (ok && idl_ast_type(idl_ast_child(tree, i)) == IDL_param_attribute) attribute = idl_ast_child(tree, i++);
  ok = ok && set_direction(param, attribute) &&
       idl_visit_type(param_type(idl_ast_child(tree, i)), op, &param->u.parameter.type) &&
       idl_visit_simple_declarator(idl_ast_child(idl_ast_child(tree, i + 1), 0), op, param) &&
       node_add_child(op, param);
  if (!ok) node_destroy(param);
  return ok;
}

// Registers an operation and adds it to its interface; discards it on failure.
bool link_operation(idl_node *op) {
  // From registration on, a failed node has to be discarded, not just destroyed, because the
  // registry may already refer to it. Callers therefore must not touch `op` after a false result.
  if (idl_root_register_node(op->root->u.root.registry, op) && node_add_child(op->parent, op)) return true;
  idl_node_discard(op);
  return false;
}

// Builds an operation completely before registering it: names, conflict check, annotations, return
// type, then parameters and raises. Until link_operation is reached nothing else holds the node,
// so each earlier failure simply destroys it.
bool visit_op(const ast *tree, idl_node *iface) {
  idl_node *op = idl_operation_create(iface);
  if (op == nullptr) return false;
  // Counts the leading annotations, since the other children are found relative to them. With two
  // annotations k is 2: the return type is child 2, the name child 3, and parameters or raises
  // start at child 4.
  size_t k = 0;
  while (idl_ast_type(idl_ast_child(tree, k)) == IDL_annotation_appl) k++;
  if (!idl_node_set_names(op, idl_ast_child(tree, k + 1)) ||
      !idl_node_set_source(op, idl_ast_start(idl_ast_child(tree, k + 1)))) {
    node_destroy(op);
    return false;
  }
  if (idl_node_is_conflict_name(op, idl_ast_start(idl_ast_child(tree, 0)))) {
    node_destroy(op);
    return false;
  }
  size_t i = 0;
  bool ok = idl_visit_annotations(tree, &i, iface, &op->u.operation.annotations);
  const ast *result = idl_ast_child(idl_ast_child(tree, k), 0);
  // When the annotations failed, the else branch is taken but its `ok &&` keeps the type from
  // being visited and leaves ok false.
  if (ok && idl_ast_type(result) == IDL_void_type)
    op->u.operation.return_type.kind = TYPESPEC_VOID;
  else
    ok = ok && idl_visit_type(param_type(result), iface, &op->u.operation.return_type);
  // What follows the name is either a parameter list, whose children are visited in order as one
  // parameter each, or else a raises clause. The first failure stops both loops.
  for (size_t c = k + 2; ok && c < idl_ast_count(tree); c++) {
    const ast *child = idl_ast_child(tree, c);
    if (idl_ast_type(child) == IDL_parameter_dcl) {
      for (size_t p = 0; ok && p < idl_ast_count(child); p++) ok = visit_param(idl_ast_child(child, p), op);
    } else {
      ok = idl_visit_raises_expr(child, op);
    }
  }
  if (!ok) {
    node_destroy(op);
    return false;
  }
  return link_operation(op);
}

// Moves the records of an attribute's raises list into the accessor's raises;
// records that cannot be moved are freed, so the list is consumed either way.
bool take_raises(pn_linkedlist *from, idl_node *op) {
  // Once one record fails, the rest are freed and not moved. With three records and a failure on
  // the second, the first belongs to `op`, the second and third are freed, and the result is
  // false. The nodes of `from` keep their old pointers, so the caller must not free its records
  // again.
  bool ok = true;
  for (pn_linkedlist_node *n = from->head; n != nullptr; n = n->next) {
    auto *name = static_cast<idl_scoped_name *>(n->element);
    if (!ok || !idl_list_add(op->u.operation.raises, name)) {
      idl_scoped_name_free(name);
      ok = false;
    }
  }
  return ok;
}

// Makes one accessor operation ("set_attribute_%s" or "get_attribute_%s").
// The setter's parameter is named by the attribute's own declarator.
bool make_accessor(const ast *spec, size_t type_index, const ast *declarator, idl_node *iface, idl_node *attr,
                   bool setter) {
  const std::string attr_name(attr->name.data, attr->name.len);
  pn_linkedlist *raises = setter ? attr->u.attribute.set_raises : attr->u.attribute.get_raises;
  idl_node *op = idl_operation_create(iface);
  // The caller counts the list as consumed even when no operation could be made, so its records
  // are freed here.
  if (op == nullptr) {
    free_raises_records(raises);
    return false;
  }
  // Done before the other steps that can fail: from here the operation holds the records that were
  // moved, and destroying it is the whole cleanup.
  bool ok = take_raises(raises, op);
  // The names are composed here because no identifier in the source spells them. An attribute
  // `speed` gives `set_attribute_speed`, and the scoped name is the interface's own followed by
  // `::set_attribute_speed`.
  std::string name = (setter ? "set_attribute_" : "get_attribute_") + attr_name;
  op->name = idl_string_strdup(name.data(), name.size());
  op->scoped_name = idl_string_strdup(iface->scoped_name.data, iface->scoped_name.len);
  ok = ok && op->name.data != nullptr && op->scoped_name.data != nullptr &&
       idl_string_append_string(&op->scoped_name, "::", 2) && idl_string_append_string2(&op->scoped_name, &op->name);
  const ast *type = param_type(idl_ast_child(spec, type_index));
  if (ok && setter) {
    op->u.operation.return_type.kind = TYPESPEC_VOID;
    // The parameter is created under the interface, and its type and declarator are visited there
    // too. It reaches the operation's list last, so until then it has to be destroyed separately
    // from `op`.
    idl_node *param = idl_node_new(NODE_PARAMETER, iface, 0);
    ok = param != nullptr && set_direction(param, nullptr) && idl_visit_type(type, iface, &param->u.parameter.type) &&
         idl_visit_simple_declarator(declarator, iface, param) && idl_list_add(op->u.operation.parameters, param);
    if (!ok) node_destroy(param);
  } else if (ok) {
    // The getter's own copy of the type (its own sequence records).
    ok = idl_visit_type(type, iface, &op->u.operation.return_type);
  }
  // Catches an operation the user declared under the accessor's name. It has to run before
  // link_operation, while the accessor itself is not yet registered.
  if (ok && idl_node_is_conflict_name(op, idl_ast_start(idl_ast_child(spec, 0)))) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR,
                   "It is illegal to have an interface with an attribute named '%s' and user-defined "
                   "operations named 'get_attribute_%s' or 'set_attribute_%s'",
                   attr_name.c_str(), attr_name.c_str(), attr_name.c_str());
    ok = false;
  }
  if (!ok) {
    node_destroy(op);
    return false;
  }
  return link_operation(op);
}

// Fills an attribute's raises lists from a raises_expr (readonly) or an
// attr_raises_expr (getraises / setraises).
bool visit_attribute_raises(const ast *raises, idl_node *attr) {
  if (idl_ast_type(raises) == IDL_raises_expr) {
    if (idl_visit_raises_expr(raises, attr)) return true;
    KORVOIDL_WRITE(GLOG_LEVEL_WARN, "Unsupported keyword: raises");
    return false;
  }
  for (size_t c = 0; c < idl_ast_count(raises); c++) {
    const ast *clause = idl_ast_child(raises, c);
    size_t type = idl_ast_type(clause);
    if (type != IDL_get_excep_expr && type != IDL_set_excep_expr) {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Unexcepted exception type");
      continue;
    }
    // The clause's own kind selects the list, so getraises and setraises may come in either order.
    pn_linkedlist *list = type == IDL_get_excep_expr ? attr->u.attribute.get_raises : attr->u.attribute.set_raises;
    const ast *names = idl_ast_child(clause, 0);
    for (size_t i = 0; i < idl_ast_count(names); i++) {
      idl_scoped_name *name = idl_visit_scoped_name(idl_ast_child(names, i), attr);
      bool ok = name != nullptr;
      // The exception has to be resolvable at this point, so it must be declared before the
      // attribute that raises it.
      if (ok && idl_node_find_by_scoped_name(attr, name) == nullptr) {
        KORVOIDL_WRITE(GLOG_LEVEL_FATAL, "Undefined Excpetion");
        ok = false;
      }
      // The list holds the record only after a successful add; until then it is freed here.
      // Records added earlier stay in the lists for visit_one_attribute to free.
      if (ok && !idl_list_add(list, name)) ok = false;
      if (!ok) {
        idl_scoped_name_free(name);
        KORVOIDL_WRITE(GLOG_LEVEL_WARN, "Unsupported keyword: raises");
        return false;
      }
    }
  }
  return true;
}

// One attribute named by `declarator` (a simple_declarator), with its
// accessors. `raises` is the raises clause of a one-attribute declaration.
bool visit_one_attribute(const ast *spec, size_t type_index, const ast *declarator, const ast *raises, idl_node *iface,
                         bool readonly) {
  idl_node *attr = idl_attribtue_create(iface);
  if (attr == nullptr) return false;
  attr->u.attribute.readonly = readonly ? 1 : 0;
  size_t i = 0;
  // Linking to the interface comes last, so a failure anywhere in this chain leaves an attribute
  // that nobody else owns. The raises records are freed first because their lists are reached
  // through the attribute.
  bool ok = idl_visit_type(param_type(idl_ast_child(spec, type_index)), attr, &attr->u.attribute.type) &&
            idl_visit_simple_declarator(declarator, iface, attr) &&
            (raises == nullptr || visit_attribute_raises(raises, attr)) &&
            idl_visit_annotations(spec, &i, attr, &attr->u.attribute.annotations) && node_add_child(iface, attr);
  if (!ok) {
    free_raises_records(attr->u.attribute.get_raises);
    free_raises_records(attr->u.attribute.set_raises);
    node_destroy(attr);
    return false;
  }
  // From here the interface owns the attribute; each accessor consumes its list.
  if (!readonly && !make_accessor(spec, type_index, declarator, iface, attr, true)) {
    // The setter has consumed its own list, but the getter that would have taken this one will not
    // be made. The attribute is not destroyed, as it already belongs to the interface.
    free_raises_records(attr->u.attribute.get_raises);
    return false;
  }
  return make_accessor(spec, type_index, declarator, iface, attr, false);
}

// Splits a declaration into single attributes: `attribute long a, b` gives two attributes with a
// setter and a getter each, all visiting the same type node anew.
bool visit_attr(const ast *tree, idl_node *iface) {
  const ast *spec = idl_ast_child(tree, 0);
  bool readonly = idl_ast_type(spec) == IDL_readonly_attr_spec;
  size_t type_index = 0;
  while (idl_ast_type(idl_ast_child(spec, type_index)) == IDL_annotation_appl) type_index++;
  const ast *declarators = idl_ast_child(spec, type_index + 1);
  const ast *second = idl_ast_child(declarators, 1);
  // Two children can mean two names or one name with its raises clause; the kind of the second
  // tells them apart. `readonly attribute long a raises(E)` takes this path, `attribute long a, b`
  // the loop below.
  if (idl_ast_count(declarators) == 2 && idl_ast_type(second) != IDL_simple_declarator)
    return visit_one_attribute(spec, type_index, idl_ast_child(declarators, 0), second, iface, readonly);
  for (size_t d = 0; d < idl_ast_count(declarators); d++)
    if (!visit_one_attribute(spec, type_index, idl_ast_child(declarators, d), nullptr, iface, readonly)) return false;
  return true;
}

}  // namespace

idl_node *idl_operation_create(idl_node *interface) {
  return idl_node_new(NODE_OPERATION, interface, 0);
}

idl_node *idl_attribtue_create(idl_node *interface) {
  return idl_node_new(NODE_ATTRIBUTE, interface, 0);
}

// The exception is linked before its members are visited, so a failing member calls for a discard.
// A failed idl_node_link has already discarded the node, hence the bare return there.
idl_node *idl_visit_except_dcl(const ast *tree, idl_node *parent) {
  idl_node *node = idl_node_new(NODE_EXCEPTION, parent, kMapCapacity);
  if (node == nullptr) return nullptr;
  const ast *name = idl_ast_child(tree, 0);
  if (!idl_node_set_names(node, name)) {
    node_destroy(node);
    return nullptr;
  }
  if (!idl_node_link(node, idl_ast_start(name))) return nullptr;
  for (size_t i = 1; i < idl_ast_count(tree); i++) {
    if (!idl_visit_member(idl_ast_child(tree, i), node)) {
      idl_node_discard(node);
      return nullptr;
    }
  }
  return node;
}

idl_node *idl_visit_interface_dcl(const ast *tree, idl_node *parent) {
  const ast *header = idl_ast_child(tree, 0);
  size_t n = 0;
  while (idl_ast_type(idl_ast_child(header, n)) == IDL_annotation_appl) n++;
  const ast *name = idl_ast_child(header, n);
  // Only the root and modules have a map to check for duplicates; under another parent the check
  // is skipped. The copied text serves just this lookup and its message, and is freed on both
  // outcomes.
  pn_hashmap *map = parent->kind == NODE_ROOT     ? parent->u.root.definition_map
                    : parent->kind == NODE_MODULE ? parent->u.module.definition_map
                                                  : nullptr;
  idl_string text = idl_ast_strdup(parent, name);
  if (text.data == nullptr) return nullptr;
  bool taken = map != nullptr && map->contains_key(map, text.data);
  if (taken) KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "[Inteface] Duplicate name '%s'", text.data);
  idl_string_free(&text);
  if (taken) return nullptr;
  idl_node *node = idl_node_new(NODE_INTERFACE, parent, kMapCapacity);
  if (node == nullptr) return nullptr;
  if (!idl_node_set_names(node, name) || !idl_node_set_source(node, idl_ast_start(name))) {
    node_destroy(node);
    return nullptr;
  }
  // The interface is registered and linked before its base and body are visited, so operations and
  // attributes are added to a node already in the tree. Every later failure must discard it.
  if (!idl_root_register_node(node->root->u.root.registry, node) || !node_add_child(parent, node)) {
    idl_node_discard(node);
    return nullptr;
  }
  // Starts again from 0 to visit the annotations that were merely counted above. They are resolved
  // from the parent, not from inside the interface.
  size_t i = 0;
  bool ok = idl_visit_annotations(header, &i, parent, &node->u.interface.annotations);
  if (ok && idl_ast_type(idl_ast_child(header, n + 1)) == IDL_inherit_dcl) {
    node->u.interface.base = idl_resolve_base(idl_ast_child(header, n + 1), node, NODE_INTERFACE, "struct");
    ok = node->u.interface.base != nullptr;
  }
  const ast *body = idl_ast_child(tree, 1);
  for (size_t e = 0; ok && e < idl_ast_count(body); e++) {
    // Each body entry wraps its declaration as child 0. Anything but an operation or an attribute
    // makes the whole interface fail.
    const ast *item = idl_ast_child(idl_ast_child(body, e), 0);
    switch (idl_ast_type(item)) {
      case IDL_op_dcl:
        ok = visit_op(item, node);
        break;
      case IDL_attr_dcl:
        ok = visit_attr(item, node);
        break;
      default:
        ok = false;
        break;
    }
  }
  if (!ok) {
    idl_node_discard(node);
    return nullptr;
  }
  return node;
}
