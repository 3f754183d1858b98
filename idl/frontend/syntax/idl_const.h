/* Constant values of the IDL syntax tree: the expression evaluator, constant
 * declarations, annotation applications and the integer constants of bounds,
 * array sizes and case labels. */
#pragma once

#include "idl_node.h"

/* Zeroes the record and gives it a 1024-byte text and an empty refs list. */
bool idl_constvalue_init(idl_constvalue *value);
/* Frees the text and the refs list of a record (not the record). */
void idl_constvalue_fini(idl_constvalue *value);
/* Evaluates an expression into the record, resolving names from `scope`
 * outward. A name that denotes nothing is an error. */
bool idl_dispatch_expr(const ast *expr, idl_node *scope, idl_constvalue *value);
/* Appends the expression's text to the record's text, then evaluates it. */
bool idl_eval_expr_with_text(const ast *expr, idl_node *scope, idl_constvalue *value);
/* The same for a union's case label. When the discriminator is a bitmask
 * (`flags`, else null), a plain name that is one of its flags names that flag,
 * as the labels of such a union are written. */
bool idl_eval_label_with_text(const ast *expr, idl_node *union_node, const idl_node *flags, idl_constvalue *value);
bool idl_visit_floating_literal(const ast *literal, idl_node *scope, idl_constvalue *value);
/* The new constant, named, registered and linked to `parent`, or null. */
idl_node *idl_visit_const_dcl(const ast *const_dcl, idl_node *parent);
/* A new annotation application owned by the caller (annoappl_free), or null. */
annoappl *idl_visit_anno_appl(const ast *annotation_appl, idl_node *scope);
/* Visits the annotation_appl children of `tree` from child *index on into
 * `*list` (made at the first annotation); *index moves past them. */
bool idl_visit_annotations(const ast *tree, size_t *index, idl_node *scope, pn_linkedlist **list);

/* What an integer constant of a positive_int_const is used for: the range
 * each use accepts. */
enum idl_int_use { IDL_INT_BOUND, IDL_INT_ARRAY_SIZE };
/* Evaluates the expression under a positive_int_const in a fresh record (so
 * constant names resolve) and checks it for its use. */
bool idl_eval_positive_int(const ast *positive_int_const, idl_node *scope, enum idl_int_use use, int64_t *out);
