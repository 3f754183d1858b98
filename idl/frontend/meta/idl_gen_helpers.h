/* What the code generators read of the syntax tree through the front-end:
 * the definitions a node depends on, scoped names and namespaces, C and IDL
 * spellings of types and array dimensions, and random version-4 identifiers.
 *
 * Ownership: helpers that return an idl_string by value allocated its buffer
 * (the caller frees it with idl_string_free); helpers given an `out` string
 * empty it and write the whole text into it. Dependency lists are linked
 * lists of idl_node pointers that do not own the nodes; whoever created the
 * list destroys it. Nothing here changes the tree. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "idl_node.h"

/* ---- Dependencies ------------------------------------------------------- */

/* The struct, union, enum, typedef and bitmask nodes that the definition of
 * `node` depends on, each once, in order of first reference (a struct's base,
 * then member types in declaration order; a union's discriminator, then case
 * types; a typedef's type; a constant's type and the nodes its value names; an
 * interface's operation result and parameter types, then attribute types).
 * Sequences are looked through to their element. Without `recursive`, a
 * struct member annotated external or optional adds nothing (it refers to its
 * type by pointer). With `recursive`, each node newly added is followed by
 * its own dependencies, each once (so self-referring types end).
 * `list`: null for a new list, or a list to extend. Returns the list, or null
 * when a new list cannot be created. */
pn_linkedlist *node_get_imports(const idl_node *node, pn_linkedlist *list, bool recursive);

/* The step for one type reference: the node it names through sequences (when
 * any, and when the external/optional rule above keeps it for `member`) is
 * added to `list`, with its dependencies when `recursive`. `member`: the
 * struct member the reference belongs to, or null. Returns `list`. */
pn_linkedlist *node_get_imports_iter(const idl_node *member, pn_linkedlist *list, const idl_typespec *type,
                                     bool recursive);

/* ---- Names -------------------------------------------------------------- */

/* The node's scoped name without its leading "::" ("::M::A" -> "M::A"), a
 * view into the node's own text. */
std::string_view idl_scoped_name_text(const idl_node *node);

/* New string: the scoped name without its leading "::", each "::" replaced
 * by `separator` ("::M::A" with "_" gives "M_A"). */
idl_string node_fqn_to_string(const idl_node *node, const char *separator);

/* New string: the names of the scopes enclosing the node, outermost first,
 * joined with `separator`, then, with `include_self`, the node's own name
 * ("::M::N::A" with "." gives "M.N", or "M.N.A"; a top-level node gives "" or
 * "A"). */
idl_string node_get_namespace(const idl_node *node, const char *separator, bool include_self);

/* ---- Spellings (each empties `out`, writes the text and returns `out`) --- */

/* "[n]" per array size of a member, case, typedef, parameter or attribute,
 * outermost first ("[2][3]"); empty for other nodes and no dimensions. */
idl_string *dimensions_to_c_string(const idl_node *node, idl_string *out);

/* The C type name: dds_Boolean, dds_Char, dds_Wchar, dds_Octet (octet,
 * uint8), int8_t (int8), dds_Short, dds_UnsignedShort, dds_Long,
 * dds_UnsignedLong, dds_LongLong, dds_UnsignedLongLong, dds_Float,
 * dds_Double, long double, dds_String, dds_Wstring, void; a named type's
 * scoped name joined with "_"; a sequence the element's name followed by
 * "Seq" (dds_DataSeq for a sequence of sequences, dds_OctetSeq for a sequence
 * of int8). Bounds do not appear. Empty for a kind without a spelling. */
idl_string *typespec_to_c_string(const idl_typespec *type, idl_string *out);

/* The IDL spelling: boolean, char, wchar, octet (octet, uint8), int8, short,
 * unsigned short, long, unsigned long, int64, uint64, float, double, long
 * double, string, wstring, void, sequence<element>, and a named type's scoped
 * name without the leading "::". Bounds are not written. Empty for a kind
 * without a spelling. */
idl_string *typespec_to_idl_type(const idl_typespec *type, idl_string *out);

/* ---- Identifiers ---------------------------------------------------------- */

/* Fills `uuid` with a new random version-4 identifier (variant bits 10) from
 * the operating system's random source. */
void uuid4_generate(uint8_t uuid[16]);

/* Writes the 36-character text form (8-4-4-4-12 hexadecimal digits, upper
 * case with `upper`) and a NUL into `text` (at least 37 bytes); returns 36. */
int uuid4_to_format(const uint8_t uuid[16], char *text, bool upper);
