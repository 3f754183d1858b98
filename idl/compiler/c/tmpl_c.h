/* The C-family renderers of korvoidl: the type code of C and C++ (one file
 * per call, written through render_template), examples and build files. */
#pragma once

#include <stdio.h>

#include "idl_node.h"
#include "tmpl.h"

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

/* The C and the C++ type code. */
extern const c_dialect C_DIALECT;
extern const c_dialect CPP_DIALECT;

/* The four type files in a dialect. The type header (include/A/B/N.h or
 * .hpp) of a struct, union, enum, bitmask or typedef; the constant header of
 * a constant; the type-support header; the type-support source
 * (src/FTypeSupport.c or .cpp: the metastring pieces, the thread-safe
 * accessor and, for a struct or union, the forwarding functions), false
 * when the type's metastring cannot be written. */
bool tmpl_render_header_in(FILE *out, idl_node *node, const c_dialect *dialect);
bool tmpl_render_common_header_in(FILE *out, idl_node *node, const c_dialect *dialect);
bool tmpl_render_typesupport_header_in(FILE *out, idl_node *node, const c_dialect *dialect);
bool tmpl_render_typesupport_source_in(FILE *out, idl_node *node, const c_dialect *dialect);

/* A renderer (tmpl_render_func) of one file kind in one fixed dialect; the
 * context is not read. */
template <bool (*Render)(FILE *, idl_node *, const c_dialect *), const c_dialect *Dialect>
bool tmpl_render_in(FILE *out, idl_node *node, void *) {
  return Render(out, node, Dialect);
}

/* The four renderers of a dialect: tmpl_c_files::header is the C type
 * header's renderer, tmpl_cpp_files::typesupport_source the C++ type-support
 * source's, and so on. */
template <const c_dialect *Dialect>
struct tmpl_type_files {
  static constexpr tmpl_render_func header = tmpl_render_in<tmpl_render_header_in, Dialect>;
  static constexpr tmpl_render_func common_header = tmpl_render_in<tmpl_render_common_header_in, Dialect>;
  static constexpr tmpl_render_func typesupport_header = tmpl_render_in<tmpl_render_typesupport_header_in, Dialect>;
  static constexpr tmpl_render_func typesupport_source = tmpl_render_in<tmpl_render_typesupport_source_in, Dialect>;
};
using tmpl_c_files = tmpl_type_files<&C_DIALECT>;
using tmpl_cpp_files = tmpl_type_files<&CPP_DIALECT>;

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
extern const makefile_dialect CPP_MAKEFILE;

/* The Makefile for gcc or g++ in a dialect; context: the examples target
 * text, or null for every struct and union. */
bool tmpl_render_gcc_in(FILE *out, idl_node *root, const char *target, const makefile_dialect *dialect);
template <const makefile_dialect *Dialect>
bool tmpl_render_gcc(FILE *out, idl_node *root, void *context) {
  return tmpl_render_gcc_in(out, root, static_cast<const char *>(context), Dialect);
}
inline constexpr tmpl_render_func tmpl_render_c_gcc = tmpl_render_gcc<&C_MAKEFILE>;
inline constexpr tmpl_render_func tmpl_render_cpp_gcc = tmpl_render_gcc<&CPP_MAKEFILE>;

/* F_role.vcxproj; context: one example_project, whose GUID it draws; its
 * source extension ("c" or "cpp") tells the languages apart. */
bool tmpl_render_c_msvc_proj(FILE *out, idl_node *node, void *context);
/* F_role.vcxproj.filters; context: one example_project. */
bool tmpl_render_c_msvc_proj_filter(FILE *out, idl_node *node, void *context);
/* examples.sln; context: the list of example_project records, or null. */
bool tmpl_render_c_msvc_sln(FILE *out, idl_node *root, void *context);
/* examples/F_publisher.c and examples/F_subscriber.c of a struct or union. */
bool tmpl_render_c_example_publisher(FILE *out, idl_node *node, void *context);
bool tmpl_render_c_example_subscriber(FILE *out, idl_node *node, void *context);
/* examples/F_publisher.cpp and examples/F_subscriber.cpp, written against
 * the C++ binding (korvodds/dds.hpp). */
bool tmpl_render_cpp_example_publisher(FILE *out, idl_node *node, void *context);
bool tmpl_render_cpp_example_subscriber(FILE *out, idl_node *node, void *context);
