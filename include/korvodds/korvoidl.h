/* Entry of the IDL front-end: IDL file or text in, syntax tree out, and the
 * allocation hooks every front-end allocation goes through. */
#pragma once

#include <stddef.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

struct idl_node;
struct idl_string;
struct pn_linkedlist;

/* Preprocesses and parses one IDL file, or the IDL text `text` when it is not
 * null, and returns the root of a new syntax tree, or null after logging why
 * (the first error ends the parse; nothing built is kept).
 * - path: the file's path (used when text is null);
 * - text: null, or a string whose heap block (front-end allocator) is handed
 *   over and freed once read; messages then name an empty file;
 * - macros: null, or a list of preprocessor macro records defined before the
 *   first line;
 * - include_dirs: null, or a list of NUL-terminated directory paths searched
 *   by #include, in order.
 * The lists are read, not kept. Release the tree with korvoidl_destroy. */
KORVO_API struct idl_node *korvoidl_parse(const char *path, struct idl_string *text, struct pn_linkedlist *macros,
                                          struct pn_linkedlist *include_dirs);

/* Releases a tree made by korvoidl_parse (root must not be null). */
KORVO_API void korvoidl_destroy(struct idl_node *root);

/* NUL-terminated copy of `s` from the front-end allocator, or null when that fails. */
KORVO_API char *korvoidl_strdup(const char *s);

/* Replaces the four allocation hooks at once (malloc, free, calloc, realloc; a
 * null argument keeps that hook). Set them before the first tree is built and
 * do not change them while a tree exists. */
KORVO_API void korvoidl_set_mem_func(void *(*malloc_fn)(size_t), void (*free_fn)(void *),
                                     void *(*calloc_fn)(size_t, size_t), void *(*realloc_fn)(void *, size_t));

KORVO_END_DECLS
