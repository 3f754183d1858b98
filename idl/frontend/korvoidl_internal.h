/* The IDL front-end's entry internals: building a tree from preprocessed
 * text, and the definition dispatch shared by the top level and modules. */
#ifndef KORVO_IDL_FRONTEND_KORVOIDL_INTERNAL_H
#define KORVO_IDL_FRONTEND_KORVOIDL_INTERNAL_H

#include <korvodds/korvoidl.h>

#include "idl/frontend/idl_node.h"

/* Builds a tree from text that needs no preprocessing (it holds no
 * directives), naming `file_name` in messages. The text is only read. */
idl_node *korvoidl_parse_preprocessed(const char *text, size_t size, const char *file_name);

/* Builds the definition `def` (a child of a specification or module) under
 * `parent`; false after a failure. */
bool idl_dispatch_definition(const ast *def, idl_node *parent);

#endif /* KORVO_IDL_FRONTEND_KORVOIDL_INTERNAL_H */
