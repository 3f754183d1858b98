// IDL documents loaded at run time: one parsed IDL text and the type
// descriptions made from it, each linked to those of the types it refers to.
// A document belongs to one thread; descriptions it hands out live until it
// is destroyed.
#pragma once

#include <korvodds/cdr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

struct idl_node;

struct korvoidl_doc {
  std::unordered_map<std::string, cdr_meta *> cache;  // scoped name -> laid-out description; owned
  idl_node *idl = nullptr;                            // the syntax tree; owned
};

// A document from an IDL file or an IDL text, with the include directories
// searched in order; null after the front-end logged why.
korvoidl_doc *korvoidl_doc_create_w_uri(const char *path, const char *const *include_dirs, uint32_t count);
korvoidl_doc *korvoidl_doc_create_w_text(const char *text, const char *const *include_dirs, uint32_t count);
// The description of the type of that scoped name ("::A::B"), owned by the
// document; null (logged) when there is none or it cannot be described.
cdr_meta *korvoidl_doc_get_type(korvoidl_doc *doc, const char *scoped_name);
// Frees the tree, every description and the document. Null is ignored.
void korvoidl_doc_destroy(korvoidl_doc *doc);
