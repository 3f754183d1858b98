// Parsing of filter expressions, bounded for texts that come from peers.
//
// The PEG runtime keeps its own stacks on the heap, so parsing a hostile text
// cannot exhaust the thread's stack; its memory grows with the text's length,
// which is bounded here. The evaluator walks the tree recursively, once per
// sample, so the tree's depth is bounded too: a tree deeper than
// DDS_SQL_MAX_DEPTH is refused here, at the one place every tree comes from.
#include "sql_filter.h"

#include <cstring>

#include "dds_sql_rules.h"

namespace {

// True when no path from `node` down is longer than `room` tree levels. The
// recursion stops at the bound, so its own depth is bounded as well.
bool depth_within(const struct ast *node, size_t room) {
  if (node == nullptr || node->kind != PEG_NODE_TREE) return true;
  if (room == 0) return false;
  const struct vector *children = node->data.tree->children;
  if (children == nullptr) return true;
  for (size_t i = 0; i < children->count; ++i) {
    if (!depth_within(static_cast<const struct ast *>(children->items[i]), room - 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" struct ast *dds_sql_parse(const char *expression) {
  if (expression == nullptr) return nullptr;
  const size_t length = strnlen(expression, DDS_SQL_MAX_EXPRESSION_LENGTH + 1);
  if (length > DDS_SQL_MAX_EXPRESSION_LENGTH) return nullptr;
  struct parser *p = dds_sql_parser_new();
  if (p == nullptr) return nullptr;
  struct input in;
  input_init(&in, expression, length);
  struct ast *tree = parse(p, &in);
  parser_delete(p);
  if (tree == nullptr) return nullptr;
  if (tree->kind != PEG_NODE_TREE || tree->data.tree->type != DDS_SQL_FilterExpression ||
      !depth_within(tree, DDS_SQL_MAX_DEPTH)) {
    ast_recursive_delete(tree);
    return nullptr;
  }
  return tree;
}
