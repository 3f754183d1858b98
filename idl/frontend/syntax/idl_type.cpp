// Type specifications, sequence records and declarators.
#include "idl_type.h"

#include "idl_const.h"
#include "idl_scope.h"
#include "memory.h"
#include "idl_rules.h"

namespace {

// Sequences of sequences nest the visit; bound it against hostile input.
constexpr int kMaxTypeDepth = 64;

uint32_t integer_kind(const ast *integer_type) {
  switch (idl_ast_type(idl_ast_child(integer_type, 0))) {
    case IDL_signed_tiny_int:
      return TYPESPEC_INT8;
    case IDL_signed_short_int:
      return TYPESPEC_SHORT;
    case IDL_signed_long_int:
      return TYPESPEC_LONG;
    case IDL_signed_longlong_int:
      return TYPESPEC_LONGLONG;
    case IDL_unsigned_tiny_int:
      return TYPESPEC_UINT8;
    case IDL_unsigned_short_int:
      return TYPESPEC_USHORT;
    case IDL_unsigned_long_int:
      return TYPESPEC_ULONG;
    case IDL_unsigned_longlong_int:
      return TYPESPEC_ULONGLONG;
    default:
      // Zero is no valid kind; visit_type turns it into the "Unsupported type" message.
      return 0;
  }
}

uint32_t floating_kind(const ast *floating_type) {
  switch (idl_ast_type(idl_ast_child(floating_type, 0))) {
    case IDL_float_point:
      return TYPESPEC_FLOAT;
    case IDL_double_point:
      return TYPESPEC_DOUBLE;
    case IDL_longdouble_point:
      return TYPESPEC_LONGDOUBLE;
    default:
      return 0;
  }
}

// Declared ahead because visit_type and visit_sequence call each other for nested sequences.
bool visit_type(const ast *type, idl_node *scope, idl_typespec *out, int depth);

bool visit_sequence(const ast *tree, idl_node *scope, idl_typespec *out, int depth) {
  auto *seq = static_cast<idl_seqspec *>(korvoidl_calloc(1, sizeof(idl_seqspec)));
  if (seq == nullptr) {
    idl_out_of_memory();
    return false;
  }
  size_t n = 0;
  // This moves n past the annotations to the element type. With one annotation the element is
  // child 1 and a bound, if there is one, child 2.
  bool ok = idl_visit_annotations(tree, &n, scope, &seq->element_annotations);
  const ast *element = idl_ast_child(tree, n);
  ok = ok && visit_type(idl_ast_child(element, 0), scope, &seq->element, depth + 1);
  // A bound of -1 means unbounded: sequence<long> keeps it, while sequence<long, 10> replaces it
  // with 10 below.
  seq->bound = -1;
  if (ok && idl_ast_type(tree) == IDL_bounded_sequence_type)
    ok = idl_eval_positive_int(idl_ast_child(tree, n + 1), scope, IDL_INT_BOUND, &seq->bound);
  if (!ok) {
    idl_typespec_fini(seq);
    return false;
  }
  // The output is written only after element and bound have succeeded, so a failed sequence leaves
  // no pointer to its record behind.
  out->kind = TYPESPEC_SEQUENCE;
  out->value.seq = seq;
  return true;
}

bool visit_type(const ast *type, idl_node *scope, idl_typespec *out, int depth) {
  // The depth starts at 0 and grows by one per enclosing sequence, so 64 nested sequences pass and
  // the element of a 65th is refused. A named type adds no depth, as its definition is looked up
  // and not visited again.
  if (depth > kMaxTypeDepth) {
    idl_node_error(scope, idl_ast_start(type), "Type nested too deeply");
    return false;
  }
  switch (idl_ast_type(type)) {
    case IDL_bounded_sequence_type:
    case IDL_unbounded_sequence_type:
      return visit_sequence(type, scope, out, depth);
    case IDL_bounded_string_type:
      out->kind = TYPESPEC_STRING;
      return idl_eval_positive_int(idl_ast_child(type, 0), scope, IDL_INT_BOUND, &out->value.bound);
    case IDL_unbounded_string_type:
      out->kind = TYPESPEC_STRING;
      out->value.bound = -1;
      return true;
    case IDL_bounded_wide_string_type:
      out->kind = TYPESPEC_WSTRING;
      return idl_eval_positive_int(idl_ast_child(type, 0), scope, IDL_INT_BOUND, &out->value.bound);
    case IDL_unbounded_wide_string_type:
      out->kind = TYPESPEC_WSTRING;
      out->value.bound = -1;
      return true;
    case IDL_scoped_name:
      return idl_visit_named_type(type, scope, out);
    default:
      // What the cases above do not handle must be a basic type; a kind of 0 means it is not one
      // either.
      out->kind = idl_basic_type_kind(type);
      if (out->kind != 0) return true;
      idl_string t = idl_ast_text(scope, type);
      idl_node_error(scope, idl_ast_start(type), "Unsupported type '%.*s'", static_cast<int>(t.len), t.data);
      return false;
  }
}

}  // namespace

// Integer and floating types are told apart by their first child, the others by their own node
// type. Unions use this for their discriminators too, so a new basic kind may also concern
// valid_discriminator.
uint32_t idl_basic_type_kind(const ast *type) {
  switch (idl_ast_type(type)) {
    case IDL_integer_type:
      return integer_kind(type);
    case IDL_floating_pt_type:
      return floating_kind(type);
    case IDL_char_type:
      return TYPESPEC_CHAR;
    case IDL_wide_char_type:
      return TYPESPEC_WCHAR;
    case IDL_boolean_type:
      return TYPESPEC_BOOLEAN;
    case IDL_octet_type:
      return TYPESPEC_OCTET;
    default:
      return 0;
  }
}

uint32_t idl_typespec_kind_of_node(const idl_node *node) {
  switch (node->kind) {
    case NODE_STRUCT:
    // Forward and complete nodes give the same kind, because close_definition completes a node in
    // place and type specifications made earlier must stay right.
    case NODE_STRUCT_FORWARD:
      return TYPESPEC_STRUCT;
    case NODE_UNION:
    case NODE_UNION_FORWARD:
      return TYPESPEC_UNION;
    case NODE_ENUM:
      return TYPESPEC_ENUM;
    case NODE_TYPEDEF:
      return TYPESPEC_ALIAS;
    case NODE_BITMASK:
      return TYPESPEC_BITMASK;
    default:
      return 0;
  }
}

bool idl_visit_named_type(const ast *tree, idl_node *scope, idl_typespec *out) {
  idl_node *found = nullptr;
  if (!idl_resolve_scoped_name(tree, scope, &found)) return false;
  // Needed just for the messages below, which print it by length.
  idl_string last = idl_scoped_name_last(scope, tree);
  if (found == nullptr) {
    idl_node_error(scope, idl_ast_start(tree), "Failed to find '%.*s'", static_cast<int>(last.len), last.data);
    return false;
  }
  // Names of values, modules and the insides of declarations are not types.
  // Bitsets, interfaces and exceptions keep kind 0 with the node.
  constexpr uint32_t kNotTypes = NODE_ROOT | NODE_MODULE | NODE_MEMBER | NODE_CASE | NODE_ENUMERATOR | NODE_BIT_VALUE |
                                 NODE_BITFIELD | NODE_CONST | NODE_OPERATION | NODE_PARAMETER | NODE_ATTRIBUTE;
  // Node kinds are separate bits, so one mask tests them all. Forward structs and unions pass
  // here; complete_by_value decides later whether a member may hold them.
  if ((found->kind & kNotTypes) != 0) {
    idl_node_error(scope, idl_ast_start(tree), "'%.*s' is not a type", static_cast<int>(last.len), last.data);
    return false;
  }
  out->kind = idl_typespec_kind_of_node(found);
  // Points at the node in the tree, so a forward declaration completed later is seen complete
  // through this specification.
  out->value.node = found;
  return true;
}

bool idl_visit_type(const ast *type, idl_node *scope, idl_typespec *out) {
  return visit_type(type, scope, out, 0);
}

bool idl_visit_type_spec(const ast *type_spec, idl_node *scope, idl_typespec *out) {
  // Takes a type_spec wrapper or the bare type inside it.
  const ast *type = idl_ast_type(type_spec) == IDL_type_spec ? idl_ast_child(type_spec, 0) : type_spec;
  return visit_type(type, scope, out, 0);
}

bool idl_visit_sequence(const ast *sequence, idl_node *scope, idl_typespec *out) {
  return visit_sequence(sequence, scope, out, 0);
}

bool idl_visit_declarator(const ast *declarator, idl_node *parent, idl_node *node) {
  const ast *d = idl_ast_type(declarator) == IDL_declarator ? idl_ast_child(declarator, 0) : declarator;
  // A declarator without dimensions ends here, leaving the dimension list null; the rest handles
  // arrays.
  if (idl_ast_type(d) == IDL_simple_declarator) return idl_visit_simple_declarator(d, parent, node);
  if (idl_ast_type(d) != IDL_array_declarator) return false;
  pn_linkedlist **dims = idl_node_dimensions(node);
  pn_linkedlist **annos = idl_node_declarator_annotations(node);
  // A node that has no place for dimensions or declarator annotations cannot be declared as an
  // array.
  if (dims == nullptr || annos == nullptr) return false;
  *dims = pn_linkedlist_create(PN_TYPE_UINT64, PN_POOL_SYSTEM);
  if (*dims == nullptr) {
    idl_out_of_memory();
    return false;
  }
  // Root and parent come before the naming, which builds the scoped name from the parent's.
  node->root = parent->root;
  node->parent = parent;
  if (!idl_node_set_names(node, idl_ast_child(d, 0))) return false;
  // Child 0 is the name. Annotations start at 1, and the visit moves i on to the first dimension.
  size_t i = 1;
  if (!idl_visit_annotations(d, &i, parent, annos)) return false;
  // Every element takes at least a byte, so dimensions whose product passes
  // the library's largest sample describe a type no sample of can exist.
  constexpr uint64_t kMostElements = 256u * 1024u * 1024u;
  uint64_t elements = 1;
  for (; i < idl_ast_count(d); i++) {
    int64_t size = 0;
    if (!idl_eval_positive_int(idl_ast_child(d, i), parent, IDL_INT_ARRAY_SIZE, &size)) return false;
    // Dividing the limit avoids a product that could overflow. For [20000][20000] the second size
    // is compared with 268435456 / 20000 = 13421 and refused. Sizes must be positive, as a zero
    // would make the next division fail.
    if (static_cast<uint64_t>(size) > kMostElements / elements) {
      idl_node_error(parent, idl_ast_start(d), "Array '%s' has more than %llu elements", node->name.data,
                     static_cast<unsigned long long>(kMostElements));
      return false;
    }
    elements *= static_cast<uint64_t>(size);
    // The size itself is stored as the pointer value; the limit above keeps it within 32 bits.
    if (!idl_list_add(*dims, reinterpret_cast<void *>(static_cast<uintptr_t>(size)))) return false;
  }
  return true;
}
