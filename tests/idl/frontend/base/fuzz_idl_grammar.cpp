// Fuzz target for the IDL grammar: any bytes must end in a parse tree whose
// spans nest inside the input, or in a parse error inside it; never a crash,
// an overread or a hang.
#include <korvodds/idl_grammars.h>
#include <korvodds/peg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check_tree(const ast *a, size_t lo, size_t hi) {
  if (a->kind != PEG_NODE_TREE) return;
  const ast_tree *t = a->data.tree;
  if (t->start < lo || t->end > hi || t->start > t->end || t->type >= 221) std::abort();
  for (size_t i = 0; i < t->children->count; i++)
    check_tree(static_cast<const ast *>(vector_get(t->children, i)), t->start, t->end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static parser *p = idl_parser_new();
  if (p == nullptr) std::abort();
  // An exact-size copy, so that reading one byte too far is caught.
  std::vector<char> text(data, data + size);
  input in;
  input_init(&in, text.data(), text.size());
  ast *result = parse(p, &in);
  if (result == nullptr) std::abort();
  if (result->kind == PEG_NODE_TREE) {
    check_tree(result, 0, size);
  } else if (result->kind != PEG_NODE_ERROR || result->data.error->pos > size) {
    std::abort();
  }
  ast_recursive_delete(result);
  return 0;
}
