// The IDL preprocessor: turns one IDL file, or IDL text held in memory, into
// one text for the IDL grammar, with comments blanked, includes spliced in,
// false conditional sections and directive lines blanked and macros expanded.
//
// Every line keeps its place: the output has as many lines as the input (an
// #include line becomes the included file's lines), and the line anchors map
// each output line back to the file and line it came from. One state serves
// one run on one thread: preproc_root_init, korvoidl_preproc, reads of `out`
// and the anchors, preproc_root_fini.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <korvodds/peg.h>

#include "idlstring.h"
#include "memory.h"

// Standard containers of the preprocessor draw on the front-end's hooks; an
// exhausted hook throws std::bad_alloc, which the entry points turn into the
// out-of-memory message and a failed run.
template <class T>
struct IdlAllocator {
  using value_type = T;
  IdlAllocator() = default;
  template <class U>
  IdlAllocator(const IdlAllocator<U> &) noexcept {}
  T *allocate(size_t n) {
    void *p = n > SIZE_MAX / sizeof(T) ? nullptr : korvoidl_malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) noexcept { korvoidl_free(p); }
  template <class U>
  bool operator==(const IdlAllocator<U> &) const noexcept {
    return true;
  }
};

using pp_string = std::basic_string<char, std::char_traits<char>, IdlAllocator<char>>;
template <class T>
using pp_vector = std::vector<T, IdlAllocator<T>>;

struct ParserDeleter {
  void operator()(parser *p) const { parser_delete(p); }
};
using ParserPtr = std::unique_ptr<parser, ParserDeleter>;

struct AstDeleter {
  void operator()(ast *a) const { ast_recursive_delete(a); }
};
using AstPtr = std::unique_ptr<ast, AstDeleter>;

enum : uint32_t { PREPROC_MACRO_FUNCTION = 0, PREPROC_MACRO_OBJECT = 1 };
enum : uint32_t { TOKEN_TEXT = 0, TOKEN_PARAMETER = 1, TOKEN_STRINGIFY = 2 };

// One element of a replacement list: literal text, or a parameter by index
// (substituted as written, or stringified).
struct preproc_token {
  uint32_t kind = TOKEN_TEXT;
  pp_string text;
  uint64_t index = 0;
  bool raw = false;  // a parameter next to '##': substituted as written, not expanded
};

// One definition of a name, in force from output line `first_line` up to and
// including `last_line` (all ones until an #undef ends it).
struct preproc_macro {
  pp_string name;
  uint32_t kind = PREPROC_MACRO_OBJECT;
  pp_vector<pp_string> parameters;  // function-like: names in order
  pp_vector<preproc_token> tokens;
  uint64_t first_line = 1;
  uint64_t last_line = UINT64_MAX;
};

// From output line `output_line` on, output lines continue `file` at
// `source_line`.
struct preproc_anchor {
  pp_string file;
  uint64_t source_line = 0;
  uint64_t output_line = 0;
};

// A "#pragma keylist TYPE MEMBER..." line: the members become the type's
// key once the tree is built (where a wrong name is reported at this place).
struct preproc_keylist {
  pp_string type;  // as written: "S", "M::S" or "::M::S"
  pp_vector<pp_string> members;
  pp_string file;
  uint64_t line = 0;
};

using preproc_macro_list = pp_vector<std::unique_ptr<preproc_macro>>;
using preproc_macro_map =
    std::map<pp_string, preproc_macro_list, std::less<>, IdlAllocator<std::pair<const pp_string, preproc_macro_list>>>;

// Default budgets of macro expansion over one run.
inline constexpr uint64_t kPreprocExpansionWords = 4000000;
inline constexpr uint64_t kPreprocExpansionBytes = 64ull << 20;

struct preproc_root {
  ParserPtr non_directive_parser;
  ParserPtr directive_parser;
  ParserPtr ifexpr_parser;
  idl_string out{};          // the output text (owned)
  preproc_macro_map macros;  // every definition of a name, in order
  pp_vector<pp_string> include_dirs;
  pp_vector<preproc_anchor> anchors;
  // Offsets of the output text's line breaks, in order, once preprocessing
  // is done: a byte's line is found by search, not by counting from the
  // start (every node of the tree asks for its own).
  pp_vector<uint64_t> line_breaks;
  pp_vector<preproc_keylist> keylists;
  uint64_t line = 1;  // output line being processed
  // Files being walked, outermost first: an #include of one of them is an
  // error instead of an endless recursion.
  pp_vector<pp_string> walking;
  // What macro expansion may insert over the whole run, in words (runs of
  // non-blank text) and bytes: a few lines of nested definitions can ask for
  // more than any real file needs, and past either budget the run fails.
  uint64_t expansion_word_budget = kPreprocExpansionWords;
  uint64_t expansion_byte_budget = kPreprocExpansionBytes;
  uint64_t expansion_words = 0;  // spent so far
  uint64_t expansion_bytes = 0;
};

// Files nest at most this deep through #include.
inline constexpr size_t kPreprocMaxIncludeDepth = 200;

// Sets up `root` (caller memory): copies the command-line macros and the
// include directories, creates the parsers and the output text. Returns true,
// or false after logging and releasing everything.
bool preproc_root_init(preproc_root *root, const preproc_macro *const *macros, size_t macro_count,
                       const char *const *include_dirs, size_t dir_count);
// Releases everything the state owns. Copes with a partly set-up state.
void preproc_root_fini(preproc_root *root);
// Preprocesses the file at `path` when `text` is null, else the text (whose
// block is handed over and freed once read; `path` is then unused). On
// success `root->out` holds the result. Returns true or false after logging.
bool korvoidl_preproc(preproc_root *root, idl_string *text, const char *path);
// The file and line of byte `offset` of the output text; false when there is
// no anchor (nothing was preprocessed).
bool preproc_locate(const preproc_root *root, uint64_t offset, const char **file, uint64_t *line);

// Appends the comment-free text of the file at `path` (text null) or of
// `text` (its block is handed over and freed) to `out`. True or false after
// logging.
bool idlpreproc_clean_file(idl_string *text, const char *path, idl_string *out);

// Macros.
// A command-line macro: object-like, in force from line 1, with `value` (or
// nothing when null) as one text token, unchanged.
preproc_macro *preproc_macro_create_object(const char *name, const char *value);
void preproc_macro_destroy(preproc_macro *macro);
bool preproc_add_macro(preproc_root *root, std::unique_ptr<preproc_macro> macro);
// The definition of `name` in force at `line`, or null.
const preproc_macro *preproc_find_macro(const preproc_root *root, const char *name, size_t len, uint64_t line);
// Records the #define node `node` (directive tree over `line_text`) at the
// current line. True or false after logging.
bool preproc_define(preproc_root *root, const ast *node, const char *line_text);
// Ends the definitions of `name` in force at the current line.
void preproc_undef(preproc_root *root, const char *name, size_t len);
// Expands the macros of `text` in place, each name by the definition in force
// at its own output line (the text starts at output line `first_line`). In
// condition mode the operand of `defined` is left alone. Every line break
// stays (the text keeps its line count). True or false after logging.
bool preproc_normalize_string(preproc_root *root, idl_string *text, uint64_t first_line, bool condition);
// Evaluates the condition text of #if or #elif at the current line: 1 true,
// 0 false, -1 failure (logged).
int preproc_constexpr(preproc_root *root, const char *text, size_t len);

// The file and source line of output line `output_line`, through the anchors;
// false when no anchor covers it.
bool preproc_source_of_line(const preproc_root *root, uint64_t output_line, const char **file, uint64_t *source_line);
// Logs "file:line: message" at level 4 for output line `output_line` (just
// the message when no anchor covers it).
void preproc_error_at(const preproc_root *root, uint64_t output_line, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
