/* The Java renderers of korvoidl: one final class per struct, wrapping a
 * native sample of the Java binding (cc.korvo.cdr), and one enum per enum. */
#pragma once

#include <stdio.h>

#include "idl_node.h"
#include "tmpl.h"

/* B/A/B/N.java of a struct. False, after naming the file, line and member,
 * when a member has a type Java code cannot reach (a union, long double, an
 * array of enums, bitmasks or sequences, a typedef of an array, a sequence
 * of unions or of sequences), or when a name or the dimensions exceed what is written. */
bool tmpl_render_java_struct(FILE *out, idl_node *node, void *context);
/* B/A/B/N.java of an enum, in the package korvoidl.types. */
bool tmpl_render_java_enum(FILE *out, idl_node *node, void *context);
/* Writes nothing: unions have no Java class. */
bool tmpl_render_java_union(FILE *out, idl_node *node, void *context);

/* Every enum of the tree lands in the one package korvoidl.types, so two
 * enums of one simple name would be one class. False after naming both. */
bool tmpl_java_check_enum_names(idl_node *root);
