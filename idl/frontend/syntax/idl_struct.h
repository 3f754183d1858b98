/* Structures and unions of the IDL syntax tree: forward declarations,
 * definitions with inheritance and members, unions with their cases. */
#pragma once

#include "idl_node.h"

/* New unnamed forward nodes under `parent`, or null (out of memory). */
idl_node *idl_struct_create(idl_node *parent);
idl_node *idl_union_create(idl_node *parent);
/* Each returns the node made (named, registered, linked to `parent`), or
 * null after reporting why; nothing of a failed declaration stays registered. */
idl_node *idl_visit_struct_forward_dcl(const ast *tree, idl_node *parent);
idl_node *idl_visit_union_forward_dcl(const ast *tree, idl_node *parent);
idl_node *idl_visit_struct_def(const ast *tree, idl_node *parent);
idl_node *idl_visit_union_def(const ast *tree, idl_node *parent);
/* One NODE_MEMBER of `scope` (a struct or exception) per declarator. */
bool idl_visit_member(const ast *tree, idl_node *scope);
