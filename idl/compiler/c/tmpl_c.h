/* The C renderers of korvoidl: type headers, constant headers, type-support
 * headers and sources (one file per call, written through render_template). */
#pragma once

#include <stdio.h>

#include "idl_node.h"
#include "tmpl.h"

/* include/A/B/N.h of a struct, union, enum, bitmask or typedef. */
bool tmpl_render_c_header(FILE *out, idl_node *node, void *context);
/* include/A/B/N.h of a constant. */
bool tmpl_render_c_common_header(FILE *out, idl_node *node, void *context);
/* include/A/B/NTypeSupport.h of a struct, union, enum, bitmask or typedef. */
bool tmpl_render_c_typesupport_header(FILE *out, idl_node *node, void *context);
/* src/FTypeSupport.c: the metastring pieces, the thread-safe accessor and,
 * for a struct or union, the typed forwarding functions. False when the
 * type's metastring cannot be written. */
bool tmpl_render_c_typesupport_source(FILE *out, idl_node *node, void *context);

/* Whether an annotation list holds one named external... or optional... */
bool has_pointer(const pn_linkedlist *annotations);
/* Whether a member, case or typedef is declared with a '*' after its type. */
bool is_pointer(const idl_node *node);

/* Makefile for gcc; context: the examples target text or null. */
bool tmpl_render_c_gcc(FILE *out, idl_node *root, void *context);
/* F_role.vcxproj; context: one example_project, whose GUID it draws. */
bool tmpl_render_c_msvc_proj(FILE *out, idl_node *node, void *context);
/* F_role.vcxproj.filters; context: one example_project. */
bool tmpl_render_c_msvc_proj_filter(FILE *out, idl_node *node, void *context);
/* examples.sln; context: the list of example_project records, or null. */
bool tmpl_render_c_msvc_sln(FILE *out, idl_node *root, void *context);
/* examples/F_publisher.c and examples/F_subscriber.c of a struct or union. */
bool tmpl_render_c_example_publisher(FILE *out, idl_node *node, void *context);
bool tmpl_render_c_example_subscriber(FILE *out, idl_node *node, void *context);
