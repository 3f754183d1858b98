/* Type descriptions in metastring form written from the syntax tree: the
 * text the generated code hands the library for every type (and the library
 * itself writes for IDL loaded at run time).
 *
 * A description is returned as an ordered list of pieces, one per record in
 * pre-order ("!a" and the type's own record first); joined in list order they
 * are the metastring. The caller owns the list and every piece in it
 * (idl_meta_list_free releases both). Nothing here changes the tree. */
#pragma once

#include <stdint.h>

#include <string>

#include "idl_node.h"

/* The pieces of the description of a struct, union, enum, bitmask or typedef
 * node: a list of idl_string records (idl_string_create'd).
 * - expand false: types referred to are written as references ("type=" and
 *   the scoped name), which the library links to their own descriptions;
 * - expand true: every type referred to is written inline with its base,
 *   discriminator and members, except one that is already being written out
 *   further up (a type that contains itself), which stays a reference.
 * Another node kind logs "Unknown node type" and gives the one piece ")".
 * Null after logging why when the type cannot be described: a member of a
 * type the library has no code for (long double, bitset, interface ...), a
 * description of more than 65535 records or nested more than 256 deep, or
 * no memory. */
pn_linkedlist *node_dump_meta(const idl_node *node, bool expand);

/* Appends the pieces of one member, case, enumerator, bit value or typedef
 * record to `list`. False (an empty piece appended) for other node kinds, and
 * false after logging why when the record cannot be written. */
bool node_field_dump_meta(const idl_node *node, pn_linkedlist *list, bool expand);

/* Writes the type part of a record into `piece` (code, "(" and attributes,
 * not the closing ")") and appends the pieces of nested records to `list`.
 * `node`: the member, case or typedef whose array dimensions apply, or null.
 * `annotations`: the list written after the type's attributes, or null.
 * False after logging why when the type cannot be described. */
bool node_type_dump_meta(idl_string *piece, const idl_node *node, const idl_typespec *type,
                         const pn_linkedlist *annotations, pn_linkedlist *list, bool expand);

/* Appends the applied annotations as attributes: ",name" or ",name=value".
 * Left out: "verbatim", names the metastring cannot carry, and the
 * value-less flags (key, optional, ...) applied with FALSE. An annotation
 * whose parameters do not form one metastring value is written by its name
 * alone. False when memory runs out. */
bool dump_annotations(idl_string *piece, const pn_linkedlist *annotations);

/* Appends "dimension=" and the array sizes joined by "*". */
bool dump_dimensions(idl_string *piece, const pn_linkedlist *dimensions);

/* The metastring kind code of a typespec kind; a blank for kinds the library
 * has no code for (long double, bitset, 0 ...). */
char typespec2encode(uint32_t kind);

/* Destroys every piece of a list and the list. Null is ignored. */
void idl_meta_list_free(pn_linkedlist *list);

/* The pieces joined into one text (empty for null). */
std::string idl_meta_list_join(const pn_linkedlist *list);
