// The preprocessor's state and file walk: each file's comment-free text is
// walked line by line and appended to the output, directive lines and lines
// of false sections as blank lines, an #include line as the included file's
// processed text. Anchors record, for each stretch of output lines, the file
// and line it continues.

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <korvodds/arch.h>
#include <korvodds/idl_grammars.h>
#include <korvodds/idl_preproc_grammars.h>

#include "directive_rules.h"
#include "preprocessor.h"

namespace {

// First allocation asked for both the shared output text and the comment-free text of each file
// walked.
constexpr uint64_t kOutBlock = 10240;

// One open conditional of a file.
struct Cond {
  // Only the top entry of a file's stack is consulted, so a conditional opened inside a false
  // section must start with this set too.
  bool skipping = false;  // the current group's lines are blanked
  // Once set, it stays set until #endif, which is how at most one group of an #if chain is kept
  // and how the groups nested in a false section stay blank.
  bool taken = false;     // a group was taken, or the enclosing section is false
  bool else_seen = false;
};

// Null for a null node or one that is not a tree, so callers need one test before they read
// offsets or children.
const ast_tree *tree_of(const ast *a) {
  return a != nullptr && a->kind == PEG_NODE_TREE ? a->data.tree : nullptr;
}

// Null when the child is absent or is not a tree; the directive code treats that as a failure
// instead of reading an operand that is not there.
const ast_tree *child_tree(const ast_tree &t, size_t i) {
  return t.children != nullptr && i < t.children->count ? tree_of(static_cast<const ast *>(t.children->items[i]))
                                                        : nullptr;
}

bool append_newline_blank(idl_string *out) {
  return idl_string_append_char(out, '\n');
}

// Follows symbolic links, since it uses stat and not lstat, and turns down directories and devices
// that merely have the right name.
bool is_regular_file(const char *path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// "/a/b.idl" gives "/a", "/b.idl" gives "/" and "b.idl" gives ".". Only an empty path gives an
// empty result, and resolve() relies on that: an empty directory means text handed in without a
// file.
pp_string directory_of(const pp_string &path) {
  size_t slash = path.rfind('/');
  if (slash == pp_string::npos) return path.empty() ? pp_string() : pp_string(".");
  if (slash == 0) return pp_string("/");
  return path.substr(0, slash);
}

// Adds a slash only when one is needed: "/" and "x.idl" give "/x.idl", not "//x.idl". The name
// comes with a length because it is a slice of the directive line and has no terminator of its
// own.
pp_string join_path(const pp_string &dir, const char *name, size_t len) {
  pp_string s = dir;
  if (!s.empty() && s.back() != '/') s += '/';
  s.append(name, len);
  return s;
}

// Control runs in a recursion: walk() hands each '#' line to directive(), which hands an #include
// to include(), which calls walk() on the file found. All levels share one root, so macros defined
// in an included file remain for the file that includes it, and the output and its line count grow
// in one sequence. The stack of conditionals belongs to one walk() call, so an #endif cannot close
// an #if of another file.
class Walker {
 public:
  explicit Walker(preproc_root &root) : root_(root) {}

  // Walks one file (or the text when `text` is not null), appending to `out`.
  bool walk(const pp_string &path, idl_string *text);

 private:
  bool register_anchor(const pp_string &file, uint64_t source_line);
  bool include(const ast_tree &node, const char *line, bool line_break, const pp_string &path, const pp_string &dir,
               uint64_t source_line, bool quoted);
  bool directive(const char *line, size_t len, const pp_string &path, const pp_string &dir, uint64_t source_line,
                 pp_vector<Cond> &stack, bool &keep_line);
  bool resolve(const char *name, size_t len, const pp_string &dir, bool quoted, pp_string &found) const;

  preproc_root &root_;
};

// The root's line count never goes down during a walk, so anchors stay in ascending order of
// output line, which the binary search in preproc_source_of_line needs. When a file opens with an
// #include, both files register at the same output line and the included one is kept.
bool Walker::register_anchor(const pp_string &file, uint64_t source_line) {
  preproc_anchor a;
  a.file = file;
  a.source_line = source_line;
  a.output_line = root_.line;
  // A later anchor at the same output line replaces the earlier one (an
  // empty included file starts and ends on one line).
  if (!root_.anchors.empty() && root_.anchors.back().output_line == a.output_line)
    root_.anchors.back() = std::move(a);
  else
    root_.anchors.push_back(std::move(a));
  return true;
}

bool Walker::resolve(const char *name, size_t len, const pp_string &dir, bool quoted, pp_string &found) const {
  // The candidates are tested through c_str(), so a NUL inside the name would cut it short and a
  // different file would be looked up.
  if (len == 0 || std::memchr(name, '\0', len) != nullptr) return false;
  // A directory with the wanted name does not end the search; the next place is tried.
  auto exists = [](const pp_string &candidate) {
    return is_regular_file(candidate.c_str()) && arch_fexists(candidate.c_str());
  };
  if (name[0] == '/') {
    // An absolute name only from a file's quoted include: text handed in
    // reaches no file by the filesystem root.
    pp_string candidate(name, len);
    if (!quoted || dir.empty() || !exists(candidate)) return false;
    found = std::move(candidate);
    return true;
  }
  // Quoted names first next to the including file.
  if (quoted && !dir.empty()) {
    pp_string candidate = join_path(dir, name, len);
    if (exists(candidate)) {
      found = std::move(candidate);
      return true;
    }
  }
  // Directories are searched in the order they were given and the first match wins. Each is made
  // canonical at every lookup, so a relative one follows the working directory of that moment.
  for (const pp_string &d : root_.include_dirs) {
    char *canon = arch_realpath(d.c_str(), nullptr);
    if (canon == nullptr) continue;  // a directory that does not exist is passed over
    pp_string candidate = join_path(pp_string(canon), name, len);
    std::free(canon);
    if (exists(candidate)) {
      found = std::move(candidate);
      return true;
    }
  }
  // Text has no directory of its own: its quoted names fall back to the
  // working directory.
  if (quoted && dir.empty()) {
    pp_string candidate = join_path(pp_string("."), name, len);
    if (exists(candidate)) {
      found = std::move(candidate);
      return true;
    }
  }
  return false;
}

bool Walker::include(const ast_tree &node, const char *line, bool line_break, const pp_string &path,
                     const pp_string &dir, uint64_t source_line, bool quoted) {
  // Offsets in the syntax tree count from the start of the directive line, because the parser was
  // given exactly that line.
  const char *name = line + node.start;
  size_t len = node.end - node.start;
  pp_string found;
  if (!resolve(name, len, dir, quoted, found)) {
    preproc_error_at(&root_, root_.line, "Failed to file from %.*s", static_cast<int>(len), name);
    return false;
  }
  // The list holds only the files open at this moment, so the limit bounds the depth of the
  // recursion and not the total number of #include lines.
  if (root_.walking.size() >= kPreprocMaxIncludeDepth) {
    preproc_error_at(&root_, root_.line, "#include nested too deeply: %s", found.c_str());
    return false;
  }
  // A file already being walked would include itself without end.
  char *canon = arch_realpath(found.c_str(), nullptr);
  // The canonical path is the identity of a file, so two spellings or a link to the same file are
  // recognized as one. The path as found is the fallback, and it is also what gets walked and
  // shown in messages.
  pp_string key = canon != nullptr ? pp_string(canon) : found;
  std::free(canon);
  for (const pp_string &w : root_.walking) {
    if (w == key) {
      preproc_error_at(&root_, root_.line, "#include of %s: the file includes itself", found.c_str());
      return false;
    }
  }
  // Must be on the list before the walk, so that an #include further down sees it, and off
  // afterwards, so that the same file can be included again from a sibling line.
  root_.walking.push_back(key);
  bool ok = walk(found, nullptr);
  root_.walking.pop_back();
  if (!ok) return false;
  // The #include line's own line break ends the included text; the next
  // output line continues the including file.
  if (!line_break) return true;
  if (!append_newline_blank(&root_.out)) return false;
  root_.line++;
  return register_anchor(path, source_line + 1);
}

bool Walker::directive(const char *line, size_t len, const pp_string &path, const pp_string &dir, uint64_t source_line,
                       pp_vector<Cond> &stack, bool &keep_line) {
  keep_line = false;
  input in;
  input_init(&in, line, len);
  AstPtr result(parse(root_.directive_parser.get(), &in));
  if (!result) {
    KORVOIDL_WRITE(4, "Failed to create ast");
    return false;
  }
  if (result->kind == PEG_NODE_ERROR) {
    KORVOIDL_WRITE(4, "Invalid directive: %s:%zu", path.c_str(), static_cast<size_t>(source_line));
    return false;
  }
  const ast_tree *node = tree_of(result.get());
  if (node == nullptr) return false;
  // The top entry is enough, since an entry pushed inside a false section is itself marked as
  // skipping.
  const bool skipping = !stack.empty() && stack.back().skipping;
  const char *file = path.c_str();
  auto error = [&](const char *msg) {
    KORVOIDL_WRITE(4, "%s:%zu: %s", file, static_cast<size_t>(source_line), msg);
    return false;
  };
  switch (node->type) {
    case DIRECTIVE_IfDirective:
    case DIRECTIVE_IfdefDirective:
    case DIRECTIVE_IfndefDirective: {
      Cond c;
      if (skipping) {
        // The condition is not evaluated in a false section, but an entry is still pushed so that
        // the matching #endif removes this one and not the outer one. With taken set, a later
        // #elif or #else cannot switch the lines on.
        c.skipping = c.taken = true;
      } else {
        const ast_tree *operand = child_tree(*node, 0);
        if (operand == nullptr) return false;
        int value;
        if (node->type == DIRECTIVE_IfDirective) {
          value = preproc_constexpr(&root_, line + operand->start, operand->end - operand->start);
          // A negative value means that the expression could not be evaluated, which is different
          // from false and ends the walk.
          if (value < 0) return false;
        } else {
          bool defined =
              preproc_find_macro(&root_, line + operand->start, operand->end - operand->start, root_.line) != nullptr;
          // Comparing the two truth values covers both directives: #ifdef with a defined name is
          // true == true, giving 1; #ifndef with a defined name is false == true, giving 0;
          // #ifndef with an undefined name is false == false, giving 1.
          value = (node->type == DIRECTIVE_IfdefDirective) == defined;
        }
        c.skipping = value == 0;
        c.taken = value != 0;
      }
      stack.push_back(c);
      return true;
    }
    case DIRECTIVE_ElifDirective: {
      if (stack.empty()) return error("#elif without #if");
      Cond &c = stack.back();
      // After a taken group the expression is not evaluated, so an operand that would fail there
      // does no harm.
      if (c.taken) {
        c.skipping = true;
        return true;
      }
      const ast_tree *operand = child_tree(*node, 0);
      if (operand == nullptr) return false;
      int value = preproc_constexpr(&root_, line + operand->start, operand->end - operand->start);
      if (value < 0) return false;
      c.skipping = value == 0;
      c.taken = value != 0;
      return true;
    }
    case DIRECTIVE_ElseDirective: {
      if (stack.empty()) return error("#else without #if");
      Cond &c = stack.back();
      if (!c.taken) {
        c.skipping = false;
        c.taken = true;
      } else {
        c.skipping = true;
        // A repeated #else is only logged: its lines are blanked and the walk goes on.
        if (c.else_seen) KORVOIDL_WRITE(4, "%s:%zu: #else after #else", file, static_cast<size_t>(source_line));
      }
      c.else_seen = true;
      return true;
    }
    case DIRECTIVE_EndifDirective:
      if (stack.empty()) return error("#endif without #if");
      stack.pop_back();
      return true;
    case DIRECTIVE_IncludeAbsolutePath:
    case DIRECTIVE_IncludeRelativePath:
      if (skipping) return true;
      keep_line = true;  // replaced by the included text
      // The line holds at least the '#', so its last character exists. It tells include() whether
      // a line break has to be put back after the included text.
      return include(*node, line, line[len - 1] == '\n', path, dir, source_line,
                     node->type == DIRECTIVE_IncludeRelativePath);
    case DIRECTIVE_DefineDirective:
    case DIRECTIVE_DefineDirectiveArg:
      if (skipping) return true;
      return preproc_define(&root_, result.get(), line);
    case DIRECTIVE_UndefineGroup: {
      if (skipping) return true;
      const ast_tree *name = child_tree(*node, 0);
      if (name == nullptr) return false;
      preproc_undef(&root_, line + name->start, name->end - name->start);
      return true;
    }
    case DIRECTIVE_PragmaDirective: {
      if (skipping) return true;
      // Blank-separated words after "pragma".
      pp_vector<pp_string> words;
      // Searched within the line only: the text after it is another line's.
      const std::string_view text(line, len);
      const size_t at = text.find("pragma");
      const char *end = line + len;
      for (const char *p = at != std::string_view::npos ? line + at + 6 : end; p < end;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
        const char *start = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
        if (p > start) words.emplace_back(start, static_cast<size_t>(p - start));
      }
      if (words.empty() || words[0] != "keylist") {
        KORVOIDL_WRITE(1, "%s:%zu: #pragma ignored", file, static_cast<size_t>(source_line));
        return true;
      }
      // A type without members is accepted and recorded with an empty member list.
      if (words.size() < 2) return error("#pragma keylist names no type");
      preproc_keylist keylist;
      keylist.type = words[1];
      keylist.members.assign(words.begin() + 2, words.end());
      keylist.file = path;
      keylist.line = source_line;
      root_.keylists.push_back(std::move(keylist));
      return true;
    }
    default:
      return error("Invalid directive");
  }
}

bool Walker::walk(const pp_string &path, idl_string *text) {
  // Each walk has its own cleaned text. Line pointers and directive operands point into it and not
  // into the shared output, so they stay valid while a nested file makes that output grow.
  idl_string clean{};
  uint64_t cap = kOutBlock;
  if (!idl_string_try_grow(&clean, cap)) {
    if (text != nullptr) idl_string_free(text);
    return false;
  }
  // Releases the cleaned text on every way out of the function, an exception from a container
  // included.
  struct Free {
    idl_string *s;
    ~Free() { idl_string_free(s); }
  } free_clean{&clean};
  if (!idlpreproc_clean_file(text, path.c_str(), &clean)) return false;

  pp_string dir = text != nullptr ? pp_string() : directory_of(path);
  if (!register_anchor(path, 1)) return false;

  pp_vector<Cond> stack;
  uint64_t source_line = 1;
  uint64_t pos = 0;
  while (pos < clean.len) {
    const char *line = clean.data + pos;
    const char *nl = static_cast<const char *>(std::memchr(line, '\n', clean.len - pos));
    // The length includes the line break. Only the last line of a text can lack one.
    size_t len = nl != nullptr ? static_cast<size_t>(nl - line) + 1 : clean.len - pos;
    pos += len;
    bool has_newline = nl != nullptr;

    size_t first = 0;
    while (first < len && (line[first] == ' ' || line[first] == '\t' || line[first] == '\f' || line[first] == '\v' ||
                           line[first] == '\r'))
      first++;
    bool blank_line = true;
    if (first < len && line[first] == '#') {
      bool keep_line = false;
      if (!directive(line, len, path, dir, source_line, stack, keep_line)) return false;
      // include() has already advanced the output line count and set the anchor, so only the
      // source line moves on here; counting the output line again would shift every later
      // position.
      if (keep_line) {
        // The included text took the line's place, its line break included.
        source_line++;
        continue;
      }
    } else if (stack.empty() || !stack.back().skipping) {
      blank_line = false;
    }
    if (blank_line) {
      // Blanked lines keep their line break, so output and source lines advance together within a
      // file and one anchor serves until the next #include.
      if (has_newline && !append_newline_blank(&root_.out)) return false;
    } else if (!idl_string_append_string(&root_.out, line, len)) {
      return false;
    }
    if (has_newline) root_.line++;
    source_line++;
  }
  if (!stack.empty()) {
    KORVOIDL_WRITE(4, "%s:%zu: unterminated #if", path.c_str(),
                   static_cast<size_t>(source_line - (clean.len > 0 ? 1 : 0)));
    return false;
  }
  return true;
}

void log_oom() {
  KORVOIDL_WRITE(6, "Out of memory: Unable to allocate memory");
}

}  // namespace

bool preproc_source_of_line(const preproc_root *root, uint64_t output_line, const char **file, uint64_t *source_line) {
  // Anchors are added in output order: the last one at or before the line.
  const auto after = std::upper_bound(root->anchors.begin(), root->anchors.end(), output_line,
                                      [](uint64_t line, const preproc_anchor &a) { return line < a.output_line; });
  if (after == root->anchors.begin()) return false;
  const preproc_anchor *found = &*(after - 1);
  *file = found->file.c_str();
  *source_line = output_line - found->output_line + found->source_line;
  return true;
}

// Takes a line of the output, not of a source file, and translates it through the anchors. A
// message longer than 511 characters is cut, and one without a matching anchor is logged without a
// position.
void preproc_error_at(const preproc_root *root, uint64_t output_line, const char *format, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  const char *file;
  uint64_t line;
  if (preproc_source_of_line(root, output_line, &file, &line))
    KORVOIDL_WRITE(4, "%s:%zu: %s", file, static_cast<size_t>(line), msg);
  else
    KORVOIDL_WRITE(4, "%s", msg);
}

bool preproc_locate(const preproc_root *root, uint64_t offset, const char **file, uint64_t *line) {
  // An offset past the end counts as the end of the text.
  const uint64_t end = offset < root->out.len ? offset : root->out.len;
  const auto breaks_before = std::lower_bound(root->line_breaks.begin(), root->line_breaks.end(), end);
  const uint64_t output_line = 1 + static_cast<uint64_t>(breaks_before - root->line_breaks.begin());
  return preproc_source_of_line(root, output_line, file, line);
}

// Macros are copied, so the caller keeps its own; null entries among macros and directories are
// passed over. Each failure calls preproc_root_fini before returning false, so no half-built
// parsers or buffers are left behind.
bool preproc_root_init(preproc_root *root, const preproc_macro *const *macros, size_t macro_count,
                       const char *const *include_dirs, size_t dir_count) {
  try {
    for (size_t i = 0; i < macro_count; i++) {
      if (macros[i] == nullptr) continue;
      auto copy = std::make_unique<preproc_macro>(*macros[i]);
      // Copied first because the macro has been moved away by the time the message needs its name.
      pp_string name = copy->name;
      if (!preproc_add_macro(root, std::move(copy))) {
        KORVOIDL_WRITE(1, "Failed to add macro: <id: %s>", name.c_str());
        preproc_root_fini(root);
        return false;
      }
    }
    for (size_t i = 0; i < dir_count; i++)
      if (include_dirs[i] != nullptr) root->include_dirs.emplace_back(include_dirs[i]);
    // Output lines count from 1, as source lines do.
    root->line = 1;
    if (!idl_string_try_grow(&root->out, kOutBlock)) {
      preproc_root_fini(root);
      return false;
    }
  } catch (const std::bad_alloc &) {
    log_oom();
    preproc_root_fini(root);
    return false;
  }
  root->directive_parser.reset(directive_parser_new());
  if (!root->directive_parser) {
    KORVOIDL_WRITE(4, "Failed to create directive parser");
    preproc_root_fini(root);
    return false;
  }
  root->non_directive_parser.reset(non_directive_parser_new());
  if (!root->non_directive_parser) {
    KORVOIDL_WRITE(4, "Failed to create non_directive parser");
    preproc_root_fini(root);
    return false;
  }
  root->ifexpr_parser.reset(ifexpr_parser_new());
  if (!root->ifexpr_parser) {
    KORVOIDL_WRITE(4, "Failed to create if expression parser");
    preproc_root_fini(root);
    return false;
  }
  return true;
}

void preproc_root_fini(preproc_root *root) {
  root->non_directive_parser.reset();
  root->directive_parser.reset();
  root->ifexpr_parser.reset();
  idl_string_free(&root->out);
  root->out = idl_string{};
  // Swapping with an empty temporary also gives back the container's memory, which clear() need
  // not do.
  preproc_macro_map().swap(root->macros);
  pp_vector<pp_string>().swap(root->include_dirs);
  pp_vector<preproc_anchor>().swap(root->anchors);
  pp_vector<uint64_t>().swap(root->line_breaks);
  pp_vector<pp_string>().swap(root->walking);
  root->line = 1;
}

// Takes either a text or a path; the path is used only when the text is null. The files are joined
// first and preproc_normalize_string then works on the whole output at once.
bool korvoidl_preproc(preproc_root *root, idl_string *text, const char *path) {
  try {
    pp_string name;
    if (text == nullptr) {
      char *canon = path != nullptr ? arch_realpath(path, nullptr) : nullptr;
      if (canon == nullptr) {
        KORVOIDL_WRITE(4, "Failed to find file: %s", path != nullptr ? path : "(null)");
        return false;
      }
      name = canon;
      std::free(canon);
      // The main file goes on the list too, so an included file that includes it back is detected.
      root->walking.push_back(name);
    }
    Walker walker(*root);
    bool ok = walker.walk(name, text);
    root->walking.clear();
    if (!ok || !preproc_normalize_string(root, &root->out, 1, false)) return false;
    // Built last, because preproc_locate needs offsets into the final text. Scanning from the
    // front leaves them sorted, as its binary search requires.
    root->line_breaks.clear();
    for (uint64_t i = 0; i < root->out.len; i++)
      if (root->out.data[i] == '\n') root->line_breaks.push_back(i);
    return true;
  } catch (const std::bad_alloc &) {
    log_oom();
    if (text != nullptr) idl_string_free(text);
    return false;
  }
}
