// Helpers of the type-description tests: IDL text to a tree, and a node's
// description as a vector of pieces.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "idl_meta.h"
#include "idl/frontend/syntax/syntax_test_util.h"

namespace korvo::idl::test {

// The node of a scoped name ("::M::A") in a tree, failing the test when absent.
inline idl_node *node_of(const Tree &tree, const std::string &scoped_name) {
  idl_node *node = tree ? lookup(tree.get(), scoped_name.c_str()) : nullptr;
  EXPECT_NE(node, nullptr) << scoped_name;
  return node;
}

// The description's pieces, or nothing when the writer refused the type.
inline std::optional<std::vector<std::string>> meta_pieces(const idl_node *node, bool expand) {
  pn_linkedlist *list = node_dump_meta(node, expand);
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next)
    out.push_back(str(*static_cast<const idl_string *>(n->element)));
  idl_meta_list_free(list);
  return out;
}

inline std::string meta_text(const idl_node *node, bool expand) {
  pn_linkedlist *list = node_dump_meta(node, expand);
  std::string text = idl_meta_list_join(list);
  idl_meta_list_free(list);
  return text;
}

}  // namespace korvo::idl::test
