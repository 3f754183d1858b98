// Loading DDS-XML documents into a document list: every document is parsed
// (refused unless well-formed) and validated on its way in, and a failing
// load frees everything it loaded. Nothing is cached between calls.
#pragma once

#include "parser.h"

// The documents of a ':'-separated file list followed by the working
// directory's "korvodds_profile.xml" when there is one; without a list, the
// files named by the environment variable KORVODDS_PROFILE (the working
// directory's file is then not read), or an empty list when it is not set.
// Null on any failure.
DomTree *dds_xml_load(const char *profile_files);
// The documents of a ':'-separated file list (an empty piece is a path that
// cannot be opened), or null.
DomTree *Parser_create_dom_tree(const char *xml_paths);
// A list holding the document of one XML text (the text is not changed), or
// null.
DomTree *Parser_create_dom_tree_expr(const char *xml_expr);
