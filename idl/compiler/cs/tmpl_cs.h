/* The C# renderers of korvoidl: one source file per struct, union, typedef
 * and enum, the example programs and the .NET project and solution files
 * (one file per call, written through render_template). */
#pragma once

#include <stdio.h>

#include "idl_node.h"
#include "tmpl.h"

/* A/B/N.cs of a struct, union or typedef: data, serializer and type-support
 * classes; context: the option record. False (after naming the IDL file and
 * the member) when a member's type has no C# spelling or a name or array
 * does not fit the renderer's limits. */
bool tmpl_render_cs_struct(FILE *out, idl_node *node, void *context);
bool tmpl_render_cs_union(FILE *out, idl_node *node, void *context);
bool tmpl_render_cs_typedef(FILE *out, idl_node *node, void *context);
/* A/B/N.cs of an enum. */
bool tmpl_render_cs_enum(FILE *out, idl_node *node, void *context);

/* examples/F_publisher.cs and examples/F_subscriber.cs of a struct or union. */
bool tmpl_render_cs_example_publisher(FILE *out, idl_node *node, void *context);
bool tmpl_render_cs_example_subscriber(FILE *out, idl_node *node, void *context);
/* F_role.csproj; context: one example_project, whose GUID it draws. */
bool tmpl_render_cs_net_csproj(FILE *out, idl_node *node, void *context);
/* examples.sln; context: the list of example_project records, or null. */
bool tmpl_render_cs_net_sln(FILE *out, idl_node *root, void *context);
