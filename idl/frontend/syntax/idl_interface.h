/* Interfaces (operations, parameters, attributes and the accessor operations
 * of attributes) and exceptions of the IDL syntax tree. */
#pragma once

#include "idl_node.h"

idl_node *idl_visit_except_dcl(const ast *tree, idl_node *parent);
idl_node *idl_visit_interface_dcl(const ast *tree, idl_node *parent);
/* New empty operation and attribute nodes of an interface, or null. */
idl_node *idl_operation_create(idl_node *interface);
idl_node *idl_attribtue_create(idl_node *interface);
