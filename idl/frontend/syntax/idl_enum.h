/* Enumerations (with enumerators visible beside the enumeration), bitmasks
 * and bitsets of the IDL syntax tree. */
#pragma once

#include "idl_node.h"

/* Each returns the new node, named, registered and linked to `parent`, with
 * its children; null after reporting why (nothing of it stays registered). */
idl_node *idl_visit_enum_dcl(const ast *tree, idl_node *parent);
idl_node *idl_visit_bitmask_dcl(const ast *tree, idl_node *parent);
idl_node *idl_visit_bitset_dcl(const ast *tree, idl_node *parent);
/* One NODE_BITFIELD of the bitset per name of the bitfield line. */
bool idl_visit_bitfield(const ast *tree, idl_node *bitset);
