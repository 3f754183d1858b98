// Enumerations, bitmasks and bitsets.
#include "idl_enum.h"

#include <cstring>

#include "idl_const.h"
#include "idl_scope.h"
#include "idl_type.h"
#include "memory.h"
#include "idl_rules.h"

namespace {

constexpr uint64_t kEnumMapCapacity = 32;
constexpr uint64_t kBitMapCapacity = 8;
constexpr int32_t kDefaultBitBound = 32;

// The annotations these declarations know are read and not kept: visits the
// annotation_appl children from *index on and stores the first parameter of
// the one called `name` (with parentheses) into *value. True when read.
bool read_annotations(const ast *tree, size_t *index, idl_node *scope, const char *name, int64_t *value, bool *found) {
  pn_linkedlist *list = nullptr;
  bool ok = idl_visit_annotations(tree, index, scope, &list);
  for (pn_linkedlist_node *n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next) {
    auto *a = static_cast<annoappl *>(n->element);
    if (ok && a->params != nullptr && a->params->head != nullptr && std::strcmp(a->name.data, name) == 0) {
      *value = static_cast<int64_t>(static_cast<annoappl_param *>(a->params->head->element)->value.int_value);
      *found = true;
    }
    annoappl_free(a);
  }
  pn_linkedlist_destroy(list);
  return ok;
}

// Names a fresh child of `parent` from the identifier and links it (name check,
// registry, parent's map and list); the node is discarded on failure.
bool name_and_link(idl_node *node, const ast *name) {
  if (!idl_node_set_names(node, name)) {
    node_destroy(node);
    return false;
  }
  return idl_node_link(node, idl_ast_start(name));
}

// An enumerator's plain name is also a name of the scope that holds the enum.
bool add_to_enclosing_scope(idl_node *enumerator) {
  idl_node *scope = enumerator->parent->parent;
  pn_hashmap *map = scope->kind == NODE_ROOT     ? scope->u.root.definition_map
                    : scope->kind == NODE_MODULE ? scope->u.module.definition_map
                                                 : nullptr;
  if (map == nullptr || map->put(map, enumerator->name.data, enumerator)) return true;
  KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "Failed to add item to hashmap");
  return false;
}

bool visit_enumerator(const ast *tree, idl_node *enumeration, uint64_t next_value) {
  idl_node *node = idl_node_new(NODE_ENUMERATOR, enumeration, 0);
  if (node == nullptr) return false;
  idl_constvalue *value = &node->u.enumerator.value;
  if (!idl_constvalue_init(value)) {
    node_destroy(node);
    return false;
  }
  size_t i = 0;
  int64_t annotated = 0;
  bool has_value = false;
  if (!read_annotations(tree, &i, enumeration, "value", &annotated, &has_value)) {
    node_destroy(node);
    return false;
  }
  if (!name_and_link(node, idl_ast_child(tree, i))) return false;
  if (!add_to_enclosing_scope(node)) {
    idl_node_discard(node);
    return false;
  }
  node->u.enumerator.explicit_value = has_value ? 1 : 0;
  value->int_value = has_value ? static_cast<uint64_t>(annotated) : next_value;
  if (const ast *expr = idl_ast_child(tree, i + 1)) {
    node->u.enumerator.explicit_value = 1;
    value->int_value = 0;
    if (!idl_eval_expr_with_text(idl_ast_child(expr, 0), enumeration, value)) {
      idl_node_discard(node);
      return false;
    }
  }
  return true;
}

bool visit_bit_value(const ast *tree, idl_node *bitmask, int32_t next_position) {
  idl_node *node = idl_node_new(NODE_BIT_VALUE, bitmask, 0);
  if (node == nullptr) return false;
  size_t i = 0;
  int64_t position = 0;
  bool has_position = false;
  if (!read_annotations(tree, &i, bitmask, "position", &position, &has_position)) {
    node_destroy(node);
    return false;
  }
  // Without @position a bit value takes the position after the previous one.
  node->u.bit_value.position = has_position ? static_cast<int32_t>(position) : next_position;
  return name_and_link(node, idl_ast_child(tree, i));
}

}  // namespace

namespace {

// A bitmask cannot hold more flags than it has bits.
bool flags_fit(const idl_node *bitmask, uint64_t offset) {
  const uint64_t flags = bitmask->u.bitmask.bit_values->size;
  if (flags <= static_cast<uint64_t>(bitmask->u.bitmask.bit_bound)) return true;
  idl_node_error(bitmask, offset, "Bitmask '%s' has %llu flags, more than its %d bits", bitmask->name.data,
                 static_cast<unsigned long long>(flags), bitmask->u.bitmask.bit_bound);
  return false;
}

// Enumerations and bitmasks share their shape: the "bit_bound" annotation,
// the name, then one child node per element, each numbered on from the one
// before. `visit` makes one element from (tree, container, next number); `next`
// gives the number after the last element made.
template <typename Visit, typename Next>
idl_node *visit_enumerated(const ast *tree, idl_node *parent, uint32_t kind, uint64_t capacity, Visit visit,
                           Next next) {
  idl_node *node = idl_node_new(kind, parent, capacity);
  if (node == nullptr) return nullptr;
  size_t i = 0;
  int64_t bound = 0;
  bool found = false;
  if (!read_annotations(tree, &i, parent, "bit_bound", &bound, &found)) {
    node_destroy(node);
    return nullptr;
  }
  // A bitmask is held in 1 to 64 bits: a bound outside that cannot be laid
  // out, so it is refused, not replaced by the default.
  if (kind == NODE_BITMASK && found && (bound < 1 || bound > 64)) {
    idl_node_error(parent, idl_ast_start(tree), "@bit_bound(%lld) is outside 1 to 64", static_cast<long long>(bound));
    node_destroy(node);
    return nullptr;
  }
  if (kind == NODE_ENUM)
    node->u.enum_.bit_bound = static_cast<int32_t>(bound);
  else
    node->u.bitmask.bit_bound = found ? static_cast<int32_t>(bound) : kDefaultBitBound;
  if (!name_and_link(node, idl_ast_child(tree, i))) return nullptr;
  for (size_t c = i + 1; c < idl_ast_count(tree); c++) {
    if (!visit(idl_ast_child(tree, c), node, next(node, c == i + 1))) {
      idl_node_discard(node);
      return nullptr;
    }
  }
  if (kind == NODE_BITMASK && !flags_fit(node, idl_ast_start(tree))) {
    idl_node_discard(node);
    return nullptr;
  }
  return node;
}

}  // namespace

idl_node *idl_visit_enum_dcl(const ast *tree, idl_node *parent) {
  return visit_enumerated(tree, parent, NODE_ENUM, kEnumMapCapacity, visit_enumerator,
                          [](const idl_node *e, bool first) -> uint64_t {
                            if (first) return 0;
                            auto *last = static_cast<idl_node *>(e->u.enum_.enumerators->tail->element);
                            return last->u.enumerator.value.int_value + 1;
                          });
}

idl_node *idl_visit_bitmask_dcl(const ast *tree, idl_node *parent) {
  return visit_enumerated(tree, parent, NODE_BITMASK, kBitMapCapacity, visit_bit_value,
                          [](const idl_node *m, bool first) -> int32_t {
                            if (first) return 0;
                            auto *last = static_cast<idl_node *>(m->u.bitmask.bit_values->tail->element);
                            return last->u.bit_value.position + 1;
                          });
}

idl_node *idl_visit_bitset_dcl(const ast *tree, idl_node *parent) {
  idl_node *node = idl_node_new(NODE_BITSET, parent, kBitMapCapacity);
  if (node == nullptr || !name_and_link(node, idl_ast_child(tree, 0))) return nullptr;
  size_t i = 1;
  bool ok = true;
  if (idl_ast_type(idl_ast_child(tree, 1)) == IDL_inherit_dcl) {
    node->u.bitset.base = idl_resolve_base(idl_ast_child(tree, 1), node, NODE_BITSET, "bitset");
    ok = node->u.bitset.base != nullptr;
    i = 2;
  }
  for (; ok && i < idl_ast_count(tree); i++) ok = idl_visit_bitfield(idl_ast_child(tree, i), node);
  if (!ok) {
    idl_node_discard(node);
    return nullptr;
  }
  return node;
}

bool idl_visit_bitfield(const ast *tree, idl_node *bitset) {
  const ast *spec = idl_ast_child(tree, 0);
  if (idl_ast_count(tree) < 2) {
    idl_node_error(bitset, idl_ast_start(tree), "Unnamed bitfields are not supported");
    return false;
  }
  // 'bitfield<3> a, b;' has no comma in the grammar: each further name is
  // another bitfield of the same width.
  for (size_t n = 1; n < idl_ast_count(tree); n++) {
    idl_node *node = idl_node_new(NODE_BITFIELD, bitset, 0);
    if (node == nullptr) return false;
    if (!idl_constvalue_init(&node->u.bitfield.width)) {
      node_destroy(node);
      return false;
    }
    if (!name_and_link(node, idl_ast_child(tree, n))) return false;
    const ast *destination = idl_ast_child(spec, 1);
    node->u.bitfield.destination_kind = destination != nullptr ? idl_basic_type_kind(idl_ast_child(destination, 0)) : 0;
    if (!idl_eval_expr_with_text(idl_ast_child(idl_ast_child(spec, 0), 0), bitset, &node->u.bitfield.width)) {
      idl_node_discard(node);
      return false;
    }
  }
  return true;
}
