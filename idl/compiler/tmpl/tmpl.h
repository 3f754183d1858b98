/* What the korvoidl driver and its renderers share: the option record, the
 * example-project record, the renderer signature and the file writer. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

#include <korvodds/collections.h>

#include "idl_node.h"

/* The compiler's version text, shown in the banner and in generated files. */
#define KORVOIDL_VERSION "1.0.0"

typedef uint32_t tmpl_lang;
enum { TMPL_LANG_C = 0, TMPL_LANG_CPP = 1, TMPL_LANG_CS = 2, TMPL_LANG_JAVA = 3 };

typedef int examples_compiler;

/* The options of one run (see korvoidl's usage text). Texts marked borrowed
 * point into the argument vector. */
typedef struct argparse {
  tmpl_lang lang;
  const char *idl_path;        /* borrowed */
  const char *output_path;     /* borrowed */
  pn_linkedlist *include_dirs; /* owned texts */
  pn_linkedlist *macros;       /* preproc_macro * */
  const char *log_path;        /* borrowed */
  int log_level;               /* 0 verbose .. 6 fatal; 3 by default */
  bool replace;                /* overwrite existing regular files */
  bool examples;               /* write example publisher and subscriber */
  examples_compiler compiler;  /* 0 none, 1 gcc, 2 msvc, 3.. .NET targets */
  const char *examples_target; /* borrowed; null: every struct and union */
  bool rpc;
} argparse;

/* One generated project file; the project renderer fills the GUID when it
 * writes the file. */
typedef struct example_project {
  uint8_t guid[16];
  const char *role; /* "publisher" or "subscriber" */
  idl_node *node;   /* the struct or union */
  const char *source_extension;
  int net_flag;
} example_project;

/* Writes one file's text for a node; true when the file was rendered. */
typedef bool (*tmpl_render_func)(FILE *out, idl_node *node, void *context);

/* Writes `path` through `render` unless it exists and `replace` is false (or
 * it is not a regular file). Returns the renderer's result, false when the
 * file was skipped or could not be opened. */
bool render_template(const char *path, idl_node *node, bool replace, tmpl_render_func render, void *context);

/* What became of one file: written, left alone because it exists (without
 * replace), or not written (not a regular file, cannot be opened, or the
 * renderer failed; the error is logged). */
typedef enum render_outcome { RENDER_DONE, RENDER_SKIPPED, RENDER_FAILED } render_outcome;

/* render_template telling a skipped file from a failed one. */
render_outcome render_file(const char *path, idl_node *node, bool replace, tmpl_render_func render, void *context);

/* Creates one directory (mode 0755); true when it exists as a directory
 * afterwards. */
bool create_dir(const char *path);

/* A metastring piece (or any text) as the inside of a C, C++, Java or C#
 * string literal: double quotes and backslashes escaped, line ends as \n. */
std::string tmpl_string_literal(std::string_view text);

/* Calls fn(node) for every node of the tree's registry whose kind is one of
 * `kinds`, in the registry's iteration order (the order files are written
 * in). */
template <typename Fn>
void tmpl_for_each_node(idl_node *root, uint32_t kinds, Fn &&fn) {
  pn_hashmap *registry = root->u.root.registry;
  pn_iterator it;
  const pn_iterator_ops *ops = registry->value_view->iterator;
  ops->init(&it, registry->value_view);
  while (ops->has_next(&it)) {
    auto *node = static_cast<idl_node *>(ops->next(&it));
    if ((node->kind & kinds) != 0) fn(node);
  }
}
