/* Modules (opened again by later declarations of the same name) and typedefs
 * (one node per declarator) of the IDL syntax tree. */
#pragma once

#include "idl_node.h"

/* The module, new or reopened, with its definitions built; null on failure. */
idl_node *idl_visit_module_dcl(const ast *tree, idl_node *parent);
/* True when every declarator became a NODE_TYPEDEF of `parent`. */
bool idl_visit_typedef_dcl(const ast *tree, idl_node *parent);
