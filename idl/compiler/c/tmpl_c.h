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

/* What the type code of one language of the C family writes differently:
 * the C and C++ type code declare the same C records through the same
 * renderers, and a dialect holds the texts and choices that differ. */
typedef struct c_dialect {
  const char *extension;         /* of headers: "h" or "hpp" */
  const char *guard;             /* guard suffix before "__": "H" or "HPP" */
  const char *type_includes;     /* fixed includes of a type header */
  const char *constant_includes; /* fixed includes of a constant header */
  const char *interface_include; /* first include of a type-support header */
  const char *source_includes;   /* a type-support source's includes before its header */
  bool enumerators_as_written;   /* explicit enumerator values as their IDL text */
  bool unsigned_bit_values;      /* bit values printed unsigned */
  bool typed_endpoints;          /* typed data writer and data reader functions */
  bool extern_c_references;      /* referenced accessors declared in an extern "C" block */
  const char *record_traits;     /* after a struct's or union's declarations ("%F": its name), or null */
} c_dialect;

/* The C type code. */
extern const c_dialect C_DIALECT;

/* The four type files in a dialect: type header, constant header,
 * type-support header, type-support source. */
bool tmpl_render_header_in(FILE *out, idl_node *node, const c_dialect *dialect);
bool tmpl_render_common_header_in(FILE *out, idl_node *node, const c_dialect *dialect);
bool tmpl_render_typesupport_header_in(FILE *out, idl_node *node, const c_dialect *dialect);
bool tmpl_render_typesupport_source_in(FILE *out, idl_node *node, const c_dialect *dialect);

/* Whether an annotation list holds one named external... or optional... */
bool has_pointer(const pn_linkedlist *annotations);
/* Whether a member, case or typedef is declared with a '*' after its type. */
bool is_pointer(const idl_node *node);

/* What the examples' Makefile says differently per language of the family:
 * the compiler, the libraries and the sources' extension. */
typedef struct makefile_dialect {
  const char *compiler;
  const char *libs;
  const char *extension;
} makefile_dialect;
extern const makefile_dialect C_MAKEFILE;
/* The Makefile in a dialect, for every struct and union or only `target`. */
bool tmpl_render_gcc_in(FILE *out, idl_node *root, const char *target, const makefile_dialect *dialect);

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

/* The C++ renderers: the type code as the C type code in the C++ dialect,
 * the examples over the C++ binding (korvodds/dds.hpp), the g++ Makefile.
 * The MSVC project, filter and solution renderers above serve C++ too. */
bool tmpl_render_cpp_header(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_common_header(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_typesupport_header(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_typesupport_source(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_example_publisher(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_example_subscriber(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_gcc(FILE *out, idl_node *root, void *context);
