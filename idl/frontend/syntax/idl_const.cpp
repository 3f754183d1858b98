// Constant expressions: the evaluator, constant declarations, annotation
// applications and the integer constants of bounds and array sizes.
#include "idl_const.h"

#include <string>

#include <korvodds/arch.h>

#include "idl_scope.h"
#include "idl_type.h"
#include "memory.h"
#include "idl_rules.h"

namespace {

// Parenthesised and unary expressions nest through the evaluator; bound the
// recursion so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// Spelling of an operator for diagnostics. A node type outside the list gives "?" and not null, so
// the result can go straight to a %s.
const char *operator_text(size_t type) {
  switch (type) {
    case IDL_bitor_oper:
      return "|";
    case IDL_bitxor_oper:
      return "^";
    case IDL_bitand_oper:
      return "&";
    case IDL_rshift_oper:
      return ">>";
    case IDL_lshift_oper:
      return "<<";
    case IDL_plus_oper:
      return "+";
    case IDL_minus_oper:
      return "-";
    case IDL_mult_oper:
      return "*";
    case IDL_div_oper:
      return "/";
    case IDL_mod_oper:
      return "%";
    default:
      return "?";
  }
}

// One evaluation: the scope names are resolved from, whether a name that
// denotes nothing is accepted (annotation parameters name values that no
// declaration defines), the constant being defined (which may not name
// itself), and the bitmask whose flags plain names may name first (the
// discriminator of a union whose labels are being read).
class Evaluator {
 public:
  // Keeps the pointers as given and owns none of them. A null self turns off the self-reference
  // check, and null flags sends each name straight to scope lookup.
  Evaluator(idl_node *scope, bool allow_unresolved, const idl_node *self, const idl_node *flags = nullptr)
      : scope_(scope), allow_unresolved_(allow_unresolved), self_(self), flags_(flags) {}

  // Walks the tree recursively and writes the result into v. The number fields of v must arrive
  // zeroed: an integer literal sets int_value but does not clear is_float, and a string literal
  // writes nothing. Each descent passes depth + 1, even through nodes that merely wrap one child,
  // so the limit counts tree levels and not written parentheses.
  bool eval(const ast *e, idl_constvalue *v, int depth = 0) {
    if (depth > kMaxDepth) {
      idl_node_error(scope_, idl_ast_start(e), "Expression nested too deeply");
      return false;
    }
    switch (idl_ast_type(e)) {
      case IDL_const_expr:
      case IDL_positive_int_const:
        return eval(idl_ast_child(e, 0), v, depth + 1);
      case IDL_or_expr:
      case IDL_xor_expr:
      case IDL_and_expr:
      case IDL_shift_expr:
      case IDL_add_expr:
      case IDL_mult_expr:
      case IDL_primary_expr:
        return chain(e, v, depth);
      case IDL_unary_expr:
        // A unary node with a single child carries no operator and just passes its operand
        // through.
        return idl_ast_count(e) == 1 ? eval(idl_ast_child(e, 0), v, depth + 1) : unary(e, v, depth);
      case IDL_integer_literal:
        return integer_literal(e, v);
      case IDL_floating_pt_literal:
        return idl_visit_floating_literal(e, scope_, v);
      case IDL_fixed_pt_literal:
        return idl_visit_floating_literal(idl_ast_child(e, 0), scope_, v);
      case IDL_character_literal:
        return character_literal(e, v);
      case IDL_boolean_literal: {
        idl_string t = idl_ast_text(scope_, e);
        v->int_value = t.len > 0 && (t.data[0] == 'T' || t.data[0] == 't') ? 1 : 0;
        return true;
      }
      case IDL_string_literal:
      case IDL_string_literals:
        // Strings have no numeric value. Their spelling reaches v->text through append_text,
        // outside the evaluator.
        return true;
      case IDL_scoped_name:
        return named_value(e, v);
      default: {
        idl_string t = idl_ast_text(scope_, e);
        idl_node_error(scope_, idl_ast_start(e), "Unsupported expression '%.*s'", static_cast<int>(t.len),
                       t.data != nullptr ? t.data : "");
        return false;
      }
    }
  }

 private:
  // Folds operand, operator, operand, ... from left to right, with v as the accumulator: 10 - 3 -
  // 2 goes 10, 7, 5. A node with one child skips the loop and yields that child's value.
  bool chain(const ast *e, idl_constvalue *v, int depth) {
    if (!eval(idl_ast_child(e, 0), v, depth + 1)) return false;
    for (size_t i = 1; i + 1 < idl_ast_count(e); i += 2) {
      // The right operand starts with zeroed numbers but borrows the text buffer and the refs list
      // of v, so names used on either side land in one list. Since b owns neither, it is not
      // passed to idl_constvalue_fini.
      idl_constvalue b{};
      b.text = v->text;
      b.refs = v->refs;
      bool ok = eval(idl_ast_child(e, i + 1), &b, depth + 1);
      // This runs before ok is tested, so that v holds the current buffer on the failure path too,
      // where the caller still has to free it.
      v->text = b.text;  // the text may have been grown through the copy
      if (!ok || !apply(idl_ast_child(e, i), v, b)) return false;
    }
    return true;
  }

  // Mixed integer and floating operands: the integer one is converted.
  static void promote(idl_constvalue *a, idl_constvalue *b) {
    if (a->is_float == b->is_float) return;
    idl_constvalue *i = a->is_float ? b : a;
    // The bits are read as signed: an operand of -1, held as 0xFFFFFFFFFFFFFFFF, becomes -1.0 and
    // not a huge positive number.
    i->float_value = static_cast<long double>(static_cast<int64_t>(i->int_value));
    i->is_float = 1;
  }

  // Combines a and b into a. The integer-only operators are settled in the first switch and return
  // there; the arithmetic ones go on to promotion. b is taken by value, so promoting it does not
  // touch the caller's operand.
  bool apply(const ast *op, idl_constvalue *a, idl_constvalue b) {
    size_t type = idl_ast_type(op);
    bool is_float = a->is_float || b.is_float;
    uint64_t x = a->int_value, y = b.int_value;
    switch (type) {
      case IDL_bitor_oper:
      case IDL_bitxor_oper:
      case IDL_bitand_oper:
      case IDL_rshift_oper:
      case IDL_lshift_oper:
      case IDL_mod_oper:
        if (is_float) {
          idl_node_error(scope_, idl_ast_start(op), "Wrong type argument to '%s'", operator_text(type));
          return false;
        }
        if (type == IDL_mod_oper && y == 0) {
          idl_node_error(scope_, idl_ast_start(op), "Division by zero");
          return false;
        }
        // The shift count is reduced modulo 64 because C++ leaves a shift by the full width or
        // more undefined. For example, 1 << 65 becomes 1 << 1, which is 2.
        a->int_value = type == IDL_bitor_oper    ? x | y
                       : type == IDL_bitxor_oper ? x ^ y
                       : type == IDL_bitand_oper ? x & y
                       : type == IDL_rshift_oper ? x >> (y % 64)
                       : type == IDL_lshift_oper ? x << (y % 64)
                                                 : x % y;
        return true;
      default:
        break;
    }
    // From here the integer and the floating result are both computed, and is_float, set at the
    // end, tells which one counts. Integer arithmetic is unsigned, so overflow wraps in a defined
    // way: 2 - 5 gives the bit pattern that reads as -3 when cast to int64_t.
    promote(a, &b);
    long double p = a->float_value, q = b.float_value;
    switch (type) {
      case IDL_plus_oper:
        a->int_value = x + y;
        a->float_value = p + q;
        break;
      case IDL_minus_oper:
        a->int_value = x - y;
        a->float_value = p - q;
        break;
      case IDL_mult_oper:
        a->int_value = x * y;
        a->float_value = p * q;
        break;
      case IDL_div_oper:
        // Only the representation in use decides whether the divisor is zero. In 1.0 / 2.0 the
        // divisor's int_value is still 0, and testing it would reject a valid division.
        if (is_float ? q == 0 : y == 0) {
          idl_node_error(scope_, idl_ast_start(op), "Division by zero");
          return false;
        }
        // The half that is not in use may have a zero divisor, so each division is guarded by
        // itself. For 6 / 3 the integer half is 2, while the floating divisor is 0 and that half
        // is set to 0.
        a->int_value = y != 0 ? x / y : 0;
        a->float_value = q != 0 ? p / q : 0;
        break;
      default:
        idl_node_error(scope_, idl_ast_start(op), "Unsupported operator");
        return false;
    }
    a->is_float = is_float ? 1 : 0;
    return true;
  }

  // The operand is evaluated first and then changed in place, so v->is_float is already known when
  // the operator is checked.
  bool unary(const ast *e, idl_constvalue *v, int depth) {
    const ast *op = idl_ast_child(e, 0);
    if (!eval(idl_ast_child(e, 1), v, depth + 1)) return false;
    switch (idl_ast_type(op)) {
      case IDL_minus_oper:
        // Two's complement negation on the unsigned value, which avoids signed overflow. Both
        // halves are negated, so the sign is right whichever one is_float selects.
        v->int_value = ~v->int_value + 1;
        v->float_value = -v->float_value;
        return true;
      case IDL_plus_oper:
        return true;
      case IDL_tilde_oper:
        if (v->is_float) {
          idl_node_error(scope_, idl_ast_start(op), "Wrong type argument to bit-complement");
          return false;
        }
        v->int_value = ~v->int_value;
        return true;
      default:
        idl_node_error(scope_, idl_ast_start(op), "Unsupported operator");
        return false;
    }
  }

  // Base 0 lets the prefix choose the radix: 42 is decimal, 0x1F gives 31 and 017 gives 15. The
  // text is copied because it comes as pointer and length, while the conversion needs a terminated
  // string.
  bool integer_literal(const ast *e, idl_constvalue *v) {
    idl_string t = idl_ast_text(scope_, e);
    std::string digits(t.data != nullptr ? t.data : "", t.len);
    if (idl_ast_count(e) > 0 && !digits.empty()) digits.pop_back();  // the "l"/"L" suffix
    v->int_value = arch_strtoul(digits.c_str(), nullptr, 0);
    return true;
  }

  bool character_literal(const ast *e, idl_constvalue *v) {
    const ast *c = idl_ast_child(e, 0);
    if (c != nullptr && c->kind == PEG_NODE_CHAR) {
      // An unescaped character is sign-extended from 8 bits: 'A' gives 65, while the byte 0xE9
      // gives -23.
      v->int_value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c->data.c)));
      return true;
    }
    idl_string t = idl_ast_text(scope_, c);
    std::string digits(t.data != nullptr ? t.data : "", t.len);
    switch (idl_ast_type(c)) {
      case IDL_CONTROL_ESCAPE: {
        static const char kFrom[] = "abfnrtv\\'\"?";
        static const uint8_t kTo[] = {7, 8, 12, 10, 13, 9, 11, 92, 39, 34, 63};
        // kFrom and kTo are parallel, so 'n' at index 3 maps to 10. The bound comes from kTo
        // because kFrom also holds a terminating NUL; a new escape must be added to both at the
        // same position.
        for (size_t i = 0; i < sizeof kTo; i++)
          if (!digits.empty() && digits[0] == kFrom[i]) v->int_value = kTo[i];
        return true;
      }
      case IDL_OCTAL_ESCAPE:
        v->int_value = arch_strtoul(digits.c_str(), nullptr, 8);
        return true;
      case IDL_HEX_ESCAPE:
        v->int_value = arch_strtoul(digits.c_str(), nullptr, 16);
        return true;
      default: {
        idl_string all = idl_ast_text(scope_, e);
        idl_node_error(scope_, idl_ast_start(e), "Unsupported expression '%.*s'", static_cast<int>(all.len), all.data);
        return false;
      }
    }
  }

  // A flag of flags_ for a plain name (the labels of a union discriminated by
  // a bitmask name its flags as the flags are declared, unqualified), else the
  // node the name resolves to from the scope outward.
  bool resolve(const ast *e, idl_node **found) {
    if (flags_ == nullptr) return idl_resolve_scoped_name(e, scope_, found);
    *found = nullptr;
    // The parsed name belongs to this function. Both lookups below read it, so it is freed only
    // after the second one.
    idl_scoped_name *name = idl_visit_scoped_name(e, scope_);
    if (name == nullptr) return false;
    // Only a single unqualified part can be a flag. A name such as A::F or ::F skips the map and
    // is looked up from the scope.
    if (!name->absolute && name->count == 1) {
      pn_hashmap *map = flags_->u.bitmask.bit_value_map;
      *found = static_cast<idl_node *>(map->get(map, name->parts[0].data));
    }
    // Reached when no flag matched, so a flag hides a declaration of the same name. *found may
    // still be null on a true return; named_value decides whether that is an error.
    if (*found == nullptr) *found = idl_node_find_by_scoped_name(scope_, name);
    idl_scoped_name_free(name);
    return true;
  }

  bool named_value(const ast *e, idl_constvalue *v) {
    idl_node *found = nullptr;
    if (!resolve(e, &found)) return false;
    // A constant is linked into its scope before its expression is evaluated, so in "const long A
    // = A + 1" the name A finds the constant itself. Treating that as not found reports an error
    // and keeps an unfinished value from being read.
    if (found == self_) found = nullptr;
    if (found == nullptr) {
      // The numbers in v stay as they were and no reference is recorded.
      if (allow_unresolved_) return true;
      idl_string last = idl_scoped_name_last(scope_, e);
      idl_node_error(scope_, idl_ast_start(e), "Failed to find '%.*s'", static_cast<int>(last.len), last.data);
      return false;
    }
    // The node is recorded before its kind is examined, so a name that resolves to something
    // without a numeric value is also listed in refs.
    if (!idl_list_add(v->refs, found)) return false;
    if (found->kind == NODE_CONST) {
      v->is_float = found->u.const_.value.is_float;
      v->int_value = found->u.const_.value.int_value;
      v->float_value = found->u.const_.value.float_value;
    } else if (found->kind == NODE_ENUMERATOR) {
      v->int_value = found->u.enumerator.value.int_value;
      v->float_value = 0;
    } else if (found->kind == NODE_BIT_VALUE) {
      // A flag stands for the value with its bit set, so that labels and
      // constants can be written as flags and combinations of them.
      const int32_t position = found->u.bit_value.position;
      // The range check must come before the shift below, which is defined only for 0 to 63.
      // Position 3 gives 8, and flags at positions 0 and 2 joined with | give 5.
      if (position < 0 || position > 63) {
        idl_node_error(scope_, idl_ast_start(e), "Position %d of '%s' is outside a 64-bit value", position,
                       found->name.data);
        return false;
      }
      v->int_value = uint64_t{1} << position;
      v->float_value = 0;
    }
    return true;
  }

  idl_node *scope_;
  bool allow_unresolved_;
  const idl_node *self_;
  const idl_node *flags_;
};

// A null text buffer means that the caller wants just the value, which counts as success. The
// source text is added to what is already there, so repeated calls accumulate.
bool append_text(idl_node *scope, const ast *expr, idl_constvalue *v) {
  if (v->text.data == nullptr) return true;
  idl_string t = idl_ast_text(scope, expr);
  return idl_string_append_string2(&v->text, &t);
}

}  // namespace

// Gives v a text buffer and an empty refs list, to be released with idl_constvalue_fini. On
// failure whatever was allocated is released and v is zeroed, so a cleanup path that calls
// idl_constvalue_fini again meets no stale pointers.
bool idl_constvalue_init(idl_constvalue *v) {
  *v = idl_constvalue{};
  v->text = idl_string_strdup("", 0);
  bool ok = v->text.data != nullptr && idl_string_try_grow(&v->text, 1023);
  if (ok) {
    v->refs = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
    ok = v->refs != nullptr;
  }
  if (!ok) {
    idl_out_of_memory();
    idl_constvalue_fini(v);
    *v = idl_constvalue{};
  }
  return ok;
}

void idl_constvalue_fini(idl_constvalue *v) {
  idl_string_free(&v->text);
  pn_linkedlist_destroy(v->refs);
  v->refs = nullptr;
}

// Strict evaluation: a name that resolves to nothing is an error. v must have been initialised,
// because resolved names are added to v->refs.
bool idl_dispatch_expr(const ast *expr, idl_node *scope, idl_constvalue *v) {
  return Evaluator(scope, false, nullptr).eval(expr, v);
}

bool idl_eval_expr_with_text(const ast *expr, idl_node *scope, idl_constvalue *v) {
  return append_text(scope, expr, v) && idl_dispatch_expr(expr, scope, v);
}

// The union serves as the scope for both the text and the names. With null flags this behaves like
// idl_eval_expr_with_text.
bool idl_eval_label_with_text(const ast *expr, idl_node *union_node, const idl_node *flags, idl_constvalue *v) {
  return append_text(union_node, expr, v) && Evaluator(union_node, false, nullptr, flags).eval(expr, v);
}

bool idl_visit_floating_literal(const ast *literal, idl_node *scope, idl_constvalue *v) {
  idl_string t = idl_ast_text(scope, literal);
  std::string text(t.data != nullptr ? t.data : "", t.len);
  // Each type suffix child stands for one trailing character, which is cut before conversion: 1.5f
  // becomes 1.5.
  for (size_t i = 0; i < idl_ast_count(literal); i++)
    if (idl_ast_type(idl_ast_child(literal, i)) == IDL_FLOAT_TYPE_SUFFIX && !text.empty()) text.pop_back();
  // A literal such as .5 is rewritten as 0.5 before conversion.
  if (!text.empty() && text[0] == '.') text.insert(0, 1, '0');
  v->float_value = arch_strtold(text.c_str(), nullptr);
  v->is_float = 1;
  return true;
}

// Evaluates the constant and checks it for the given use: zero is refused as an array size but
// accepted as a bound. *out is written whenever evaluation succeeds, even if the value is then
// rejected, so callers must go by the return value.
bool idl_eval_positive_int(const ast *pic, idl_node *scope, idl_int_use use, int64_t *out) {
  idl_constvalue v;
  if (!idl_constvalue_init(&v)) return false;
  bool ok = idl_eval_expr_with_text(idl_ast_child(pic, 0), scope, &v);
  if (ok) {
    // The signed view makes negative results visible to the checks below. A value of 2^63 or more
    // also turns negative here and is refused for both uses.
    auto value = static_cast<int64_t>(v.int_value);
    if (v.is_float) {
      idl_node_error(scope, idl_ast_start(pic), "Integer expression expected: %s", v.text.data);
      ok = false;
    } else if (use == IDL_INT_ARRAY_SIZE && value <= 0) {
      idl_node_error(scope, idl_ast_start(pic), "Array size must be positive: %s", v.text.data);
      ok = false;
    } else if (use == IDL_INT_BOUND && value < 0) {
      idl_node_error(scope, idl_ast_start(pic), "Bound must not be negative: %s", v.text.data);
      ok = false;
    }
    *out = value;
  }
  idl_constvalue_fini(&v);
  return ok;
}

// Consumes the run of annotations that starts at *index and leaves *index on the first child that
// is not one, where the caller goes on. On failure, annotations added earlier stay in *list.
bool idl_visit_annotations(const ast *tree, size_t *index, idl_node *scope, pn_linkedlist **list) {
  for (; idl_ast_type(idl_ast_child(tree, *index)) == IDL_annotation_appl; ++*index) {
    annoappl *a = idl_visit_anno_appl(idl_ast_child(tree, *index), scope);
    if (a == nullptr) return false;
    // The list takes over the annotation only when the add succeeds; until then it must be freed
    // here.
    if (!idl_annotation_add(list, a)) {
      annoappl_free(a);
      return false;
    }
  }
  return true;
}

annoappl *idl_visit_anno_appl(const ast *tree, idl_node *scope) {
  auto *a = static_cast<annoappl *>(korvoidl_calloc(1, sizeof(annoappl)));
  if (a == nullptr) {
    idl_out_of_memory();
    return nullptr;
  }
  a->name = idl_ast_strdup(scope, idl_ast_child(tree, 0));
  if (a->name.data == nullptr) {
    annoappl_free(a);
    return nullptr;
  }
  const ast *params = idl_ast_child(tree, 1);
  // An annotation without parameters keeps a null params list.
  if (params == nullptr) return a;
  a->params = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  if (a->params == nullptr) {
    idl_out_of_memory();
    annoappl_free(a);
    return nullptr;
  }
  // A lone value stands alone under the params node; named ones each have a node.
  bool named = idl_ast_type(idl_ast_child(params, 0)) == IDL_annotation_appl_param;
  size_t count = named ? idl_ast_count(params) : 1;
  for (size_t i = 0; i < count; i++) {
    const ast *child = named ? idl_ast_child(params, i) : idl_ast_child(params, 0);
    auto *p = static_cast<annoappl_param *>(korvoidl_calloc(1, sizeof(annoappl_param)));
    // Once ok turns false the remaining steps are skipped, and everything is undone in one place
    // below. The zeroed allocation matters there: fields that were not reached are still null when
    // they are released.
    bool ok = p != nullptr;
    if (!ok) idl_out_of_memory();
    ok = ok && idl_constvalue_init(&p->value);
    const ast *expr = named ? idl_ast_child(child, 1) : child;
    if (ok && named) ok = (p->name = idl_ast_strdup(scope, idl_ast_child(child, 0))).data != nullptr;
    if (ok) ok = (p->text = idl_ast_strdup(scope, expr)).data != nullptr;
    // Unresolved names are accepted here, but other errors, such as a division by zero, still fail
    // the annotation.
    ok = ok && append_text(scope, expr, &p->value) && Evaluator(scope, true, nullptr).eval(expr, &p->value);
    if (ok && !idl_list_add(a->params, p)) ok = false;
    if (!ok) {
      // p has not entered the list at this point, so it is released by hand, while the annotation
      // itself goes to annoappl_free.
      if (p != nullptr) {
        idl_string_free(&p->name);
        idl_string_free(&p->text);
        idl_constvalue_fini(&p->value);
        korvoidl_free(p);
      }
      annoappl_free(a);
      return nullptr;
    }
  }
  return a;
}

// The children of the tree are the type, the name and the expression, in that order. The node is
// named and linked into parent first, and the type and value are filled in afterwards.
idl_node *idl_visit_const_dcl(const ast *tree, idl_node *parent) {
  idl_node *node = idl_node_new(NODE_CONST, parent, 0);
  if (node == nullptr) return nullptr;
  const ast *name = idl_ast_child(tree, 1);
  if (!idl_constvalue_init(&node->u.const_.value) || !idl_node_set_names(node, name)) {
    // The node is not linked yet, so it can be destroyed directly. After idl_node_link the failure
    // path uses idl_node_discard instead.
    node_destroy(node);
    return nullptr;
  }
  if (!idl_node_link(node, idl_ast_start(name))) return nullptr;
  const ast *type = idl_ast_child(idl_ast_child(tree, 0), 0);
  idl_typespec *spec = &node->u.const_.type;
  bool ok;
  switch (idl_ast_type(type)) {
    case IDL_bounded_string_type:
    case IDL_unbounded_string_type:
    case IDL_scoped_name:
      ok = idl_visit_type(type, parent, spec);
      break;
    default:
      spec->kind = idl_basic_type_kind(type);
      // Kind 0 means that the node is not a basic type. Wide characters are known but refused as
      // the type of a constant.
      ok = spec->kind != 0 && spec->kind != TYPESPEC_WCHAR;
      if (!ok) {
        idl_string t = idl_ast_text(parent, type);
        idl_node_error(parent, idl_ast_start(type), "Unsupported constant type '%.*s'", static_cast<int>(t.len),
                       t.data);
      }
      break;
  }
  // The node is passed both as the scope, from which lookup goes outward, and as self, so that its
  // own name is rejected.
  ok = ok && append_text(parent, idl_ast_child(tree, 2), &node->u.const_.value) &&
       Evaluator(node, false, node).eval(idl_ast_child(tree, 2), &node->u.const_.value);
  if (!ok) {
    idl_node_discard(node);
    return nullptr;
  }
  return node;
}
