/* Names and scopes of the IDL syntax tree: naming nodes, parsing written
 * scoped names, resolving them outward from a scope, and the name checks. */
#pragma once

#include "idl_node.h"

/* Names a node from a simple_declarator: root, parent, an empty dimension
 * list, no declarator annotations, name and scoped name. */
bool idl_visit_simple_declarator(const ast *declarator, idl_node *parent, idl_node *node);
/* Sets name (the identifier's text) and scoped name (parent's + "::" + name);
 * false after the out-of-memory line. */
bool idl_node_set_names(idl_node *node, const ast *identifier);
/* A new record from a scoped_name parse node, or null (out of memory). */
idl_scoped_name *idl_visit_scoped_name(const ast *scoped_name, const idl_node *context);
void idl_scoped_name_free(idl_scoped_name *name);
/* The node the name denotes from `scope`, or null. */
idl_node *idl_node_find_by_scoped_name(idl_node *scope, const idl_scoped_name *name);
/* Parses and resolves a scoped_name parse node from `scope`. `found` is set
 * to false when nothing is found (null result); false overall only when
 * memory runs out. */
bool idl_resolve_scoped_name(const ast *scoped_name, idl_node *scope, idl_node **found);
/* The last identifier of a scoped_name parse node (for messages). */
idl_string idl_scoped_name_last(const idl_node *any, const ast *scoped_name);
/* True, after "Duplicate name '%s'" at offset, when the node's name is taken
 * in its parent, equals the parent's name or is reserved. */
bool idl_node_is_conflict_name(idl_node *node, uint64_t offset);
/* Keeps the file and line of `offset` in the node, so that generators can
 * name the definition later; false after the out-of-memory line. */
bool idl_node_set_source(idl_node *node, uint64_t offset);
/* The shared tail of every node-making visitor: the source position of
 * `offset` kept in the node, the name check at `offset`, registration and
 * linking to the parent. On failure the node is discarded
 * (unregistered when it holds its registry entry, and destroyed). */
bool idl_node_link(idl_node *node, uint64_t offset);
/* The node an inheritance clause names, looked up from `node`, or null. */
idl_node *idl_visit_inherit_dcl(const ast *inherit, idl_node *node);
/* The base an inheritance clause of `node` names: a node of `kind`, or (for
 * structures and interfaces) a typedef whose alias chain ends at a defined
 * structure. Null after "Failed to find %s to inherit in '%s'" or
 * "Inherited '%s' in '%s' is not %s" (`what` names the kind). */
idl_node *idl_resolve_base(const ast *inherit, idl_node *node, uint32_t kind, const char *what);
/* Fills the raises list of an operation or attribute. */
bool idl_visit_raises_expr(const ast *raises, idl_node *node);
