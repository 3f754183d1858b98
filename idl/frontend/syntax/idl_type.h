/* Type references of the IDL syntax tree: type specifications, sequence
 * records and declarators with their array sizes. */
#pragma once

#include "idl_node.h"

/* The kind of a basic type node (integer_type, floating_pt_type, char_type,
 * wide_char_type, boolean_type, octet_type), or 0 for any other node. */
uint32_t idl_basic_type_kind(const ast *type);
/* The typespec kind a reference to `node` gets (0 for kinds without one). */
uint32_t idl_typespec_kind_of_node(const idl_node *node);
/* Resolves a scoped_name used as a type; "Failed to find '%s'" when it
 * denotes nothing, "'%s' is not a type" when it names no type. */
bool idl_visit_named_type(const ast *scoped_name, idl_node *scope, idl_typespec *out);
/* Fills a typespec from a type_spec node, or from the node that stands for
 * the type directly (a basic, template or named type). */
bool idl_visit_type_spec(const ast *type_spec, idl_node *scope, idl_typespec *out);
bool idl_visit_type(const ast *type, idl_node *scope, idl_typespec *out);
bool idl_visit_sequence(const ast *sequence, idl_node *scope, idl_typespec *out);
/* Names `node` from a declarator under `parent` and fills its dimensions and
 * declarator annotations. */
bool idl_visit_declarator(const ast *declarator, idl_node *parent, idl_node *node);
