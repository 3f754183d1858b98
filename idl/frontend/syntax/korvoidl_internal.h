/* The IDL front-end's entry internals: building a tree from preprocessed
 * text, and the definition dispatch shared by the top level and modules. */
#pragma once

#include <korvodds/korvoidl.h>

#include "idl_node.h"

struct preproc_root;

/* Builds a tree from the output text of a finished preprocessor run, whose
 * anchors name the files and lines of messages. The state is only read. */
idl_node *korvoidl_build_tree(const preproc_root *pp);

/* Builds the definition `def` (a child of a specification or module) under
 * `parent`; false after a failure. */
bool idl_dispatch_definition(const ast *def, idl_node *parent);
