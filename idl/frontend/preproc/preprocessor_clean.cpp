// Comment removal: the text of a file written back from the comment-removal
// grammar's nodes with comments turned into blanks, line continuations joined
// and every line break made a single newline, while each line keeps its
// number (a joined or commented-out line break is written after the line).

#include <cstdio>

#include <korvodds/idl_preproc_grammars.h>

#include "idlcleaner_rules.h"
#include "preprocessor.h"

namespace {

struct InputDeleter {
  void operator()(input *in) const { input_and_data_delete(in); }
};

// Writes the children of the root node into `out`.
bool write_clean(const ast_tree &root, const char *data, idl_string *out) {
  uint64_t blanks = 0;        // spaces owed before the next text
  uint64_t line_breaks = 0;   // line breaks owed at the next line break
  bool line_comment = false;  // inside a // comment continued by backslashes
  const vector *kids = root.children;
  for (size_t i = 0; kids != nullptr && i < kids->count; i++) {
    const ast *child = static_cast<const ast *>(kids->items[i]);
    if (child->kind != PEG_NODE_TREE) return false;
    const ast_tree &t = *child->data.tree;
    switch (t.type) {
      case IDLCLEANER_Text:
        if (line_comment) break;
        if (!idl_string_append_set(out, ' ', blanks) || !idl_string_append_string(out, data + t.start, t.end - t.start))
          return false;
        blanks = 0;
        break;
      case IDLCLEANER_S:
        blanks += t.end - t.start;
        break;
      case IDLCLEANER_NewLine:
        if (!idl_string_append_set(out, '\n', line_breaks + 1)) return false;
        blanks = line_breaks = 0;
        line_comment = false;
        break;
      case IDLCLEANER_MultiLine:
        line_breaks++;
        break;
      case IDLCLEANER_SINGLE_COMMENT:
        line_comment = true;
        break;
      case IDLCLEANER_MULTI_COMMENT: {
        size_t inner = t.children != nullptr ? t.children->count : 0;
        if (inner <= 2) {
          blanks += t.end - t.start;
          break;
        }
        // k line breaks inside: write them now; the text after the comment
        // keeps its column on the comment's last line.
        const ast *last = static_cast<const ast *>(t.children->items[inner - 2]);
        if (last->kind != PEG_NODE_TREE) return false;
        if (!idl_string_append_set(out, '\n', inner - 2)) return false;
        blanks += t.end - last->data.tree->end;
        break;
      }
      default:
        return false;
    }
  }
  // Line breaks that joined lines still owe at the end keep the line count.
  return idl_string_append_set(out, '\n', line_breaks);
}

}  // namespace

bool idlpreproc_clean_file(idl_string *text, const char *path, idl_string *out) {
  std::unique_ptr<input, InputDeleter> in;
  if (text == nullptr) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
      KORVOIDL_WRITE(4, "Unable to open file: %s", path);
      return false;
    }
    in.reset(input_from_file_new(f));
    std::fclose(f);
  } else {
    // The block is handed over: the input frees it with itself. A text
    // without a block is an empty text.
    in.reset(input_new(text->data, text->data != nullptr ? text->len : 0));
    if (!in) idl_string_free(text);
    *text = idl_string{};
  }
  if (!in) {
    KORVOIDL_WRITE(4, "Failed to create input");
    return false;
  }
  ParserPtr p(idlcleaner_parser_new());
  if (!p) {
    KORVOIDL_WRITE(4, "Failed to create parser");
    return false;
  }
  AstPtr tree(parse(p.get(), in.get()));
  if (!tree) {
    KORVOIDL_WRITE(4, "Failed to create ast from %s", path);
    return false;
  }
  if (tree->kind == PEG_NODE_ERROR) {
    KORVOIDL_WRITE(4, "Failed to parse file: %s:%zu:%zu", path, tree->data.error->line, tree->data.error->column);
    return false;
  }
  if (tree->kind == PEG_NODE_EMPTY) return true;
  if (tree->kind != PEG_NODE_TREE) return false;
  return write_clean(*tree->data.tree, in->data, out);
}
