// Macros of the preprocessor: definitions by output line, the expansion pass
// and the evaluation of #if conditions.
//
// Expansion scans the text item by item with the line-text grammar and
// replaces each use in place, then rescans the replacement. Each replacement
// is remembered as a region painted with its macro's name: a name is never
// expanded inside a region of its own (so #define A A + 1 stops), and every
// use is looked up at its own output line, so a later #define or #undef does
// not reach back. Line breaks inside a use (arguments over several lines) are
// kept after its expansion, so the text keeps its line count.

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include <korvodds/arch.h>

#include "directive_rules.h"
#include "ifexpr_rules.h"
#include "non_directive_rules.h"
#include "preprocessor.h"

namespace {

// Bounds on one expansion pass over outside text.
constexpr uint64_t kMaxExpansions = 1000000;
constexpr uint64_t kMaxGrowth = 16ull << 20;
// Arguments are expanded before they are substituted, each by an expander of
// its own; this bounds how deeply macro calls may nest in arguments.
constexpr size_t kMaxArgumentDepth = 200;

const ast_tree *tree_of(const ast *a) {
  return a != nullptr && a->kind == PEG_NODE_TREE ? a->data.tree : nullptr;
}

size_t child_count(const ast_tree &t) {
  return t.children != nullptr ? t.children->count : 0;
}

const ast *child(const ast_tree &t, size_t i) {
  return i < child_count(t) ? static_cast<const ast *>(t.children->items[i]) : nullptr;
}

uint64_t count_newlines(const char *p, uint64_t n) {
  uint64_t k = 0;
  for (uint64_t i = 0; i < n; i++) k += p[i] == '\n';
  return k;
}

void log_oom() {
  KORVOIDL_WRITE(6, "Out of memory: Unable to allocate memory");
}

// ---- Definitions -------------------------------------------------------------

bool build_tokens(preproc_root *root, const ast_tree &list, const char *text, preproc_macro &m) {
  size_t n = child_count(list);
  for (size_t i = 0; i < n; i++) {
    const ast_tree *t = tree_of(child(list, i));
    if (t == nullptr) return false;
    const ast_tree *prev = i > 0 ? tree_of(child(list, i - 1)) : nullptr;
    const ast_tree *next = i + 1 < n ? tree_of(child(list, i + 1)) : nullptr;
    std::string_view span(text + t->start, t->end - t->start);
    switch (t->type) {
      case DIRECTIVE_TokenConcat:
        if (prev == nullptr || next == nullptr) {
          preproc_error_at(root, root->line, "'##' cannot appear at either end of a macro expansion");
          return false;
        }
        break;
      case DIRECTIVE_Token2String:
        if (next == nullptr) {
          preproc_error_at(root, root->line, "'#' is not followed by a macro parameter");
          return false;
        }
        break;
      case DIRECTIVE_Identifier: {
        preproc_token tok;
        size_t k = 0;
        while (k < m.parameters.size() && std::string_view(m.parameters[k]) != span) k++;
        if (m.kind == PREPROC_MACRO_FUNCTION && k < m.parameters.size()) {
          tok.kind = prev != nullptr && prev->type == DIRECTIVE_Token2String ? TOKEN_STRINGIFY : TOKEN_PARAMETER;
          tok.index = k;
          tok.raw = (prev != nullptr && prev->type == DIRECTIVE_TokenConcat) ||
                    (next != nullptr && next->type == DIRECTIVE_TokenConcat);
        } else {
          tok.text.assign(span.data(), span.size());
        }
        m.tokens.push_back(std::move(tok));
        break;
      }
      default: {  // PPNumber, Extra
        preproc_token tok;
        tok.text.assign(span.data(), span.size());
        m.tokens.push_back(std::move(tok));
        break;
      }
    }
  }
  return true;
}

// ---- Expansion -------------------------------------------------------------

struct Region {
  uint64_t start;
  uint64_t end;
  const preproc_macro *macro;
};

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the source text may be cut between two windows: outside literals and
// never inside a name or number. A quote that is not closed on its line is an
// ordinary byte, as the line-text grammar reads it.
class CutFinder {
 public:
  CutFinder(const char *src, uint64_t len) : src_(src), len_(len) {}

  // The first cut at or after `want`, scanning from `from` (itself a cut).
  uint64_t cut(uint64_t from, uint64_t want) {
    uint64_t i = from;
    while (i < len_) {
      if (i >= want && i > from && !(is_name_byte(src_[i - 1]) && is_name_byte(src_[i])) &&
          !(src_[i - 1] == '\r' && src_[i] == '\n') && src_[i - 1] != '\\')
        return i;
      uint64_t close = literal_end(i);
      i = close != 0 ? close : i + 1;
    }
    return len_;
  }

  // Just past the literal that opens at `i`, or 0 when none does.
  uint64_t literal_end(uint64_t i) {
    char c = src_[i];
    if ((c != '"' && c != '\'') || i < open_fails_[c == '"']) return 0;
    return closing(i, c);
  }

 private:
  // Just past the literal opened at `at`, or 0 when its line does not close
  // it (then no quote of that kind before the line's end closes either).
  uint64_t closing(uint64_t at, char q) {
    for (uint64_t i = at + 1; i < len_; i++) {
      char c = src_[i];
      if (c == '\n' || c == '\r') {
        open_fails_[q == '"'] = i;
        return 0;
      }
      if (c == '\\') {
        if (i + 1 < len_ && src_[i + 1] != '\n' && src_[i + 1] != '\r') i++;
        continue;
      }
      if (c == q) return i + 1;
    }
    open_fails_[q == '"'] = len_;
    return 0;
  }

  const char *src_;
  uint64_t len_;
  uint64_t open_fails_[2] = {0, 0};  // quotes before these offsets open nothing
};

// Expands one text. The scan works in a small window (`work_`) that takes
// source text as it goes and hands finished text on to `out_`, so a
// replacement only moves the window's bytes, never the rest of the text.
class Expander {
 public:
  Expander(preproc_root &root, const char *src, uint64_t len, uint64_t line, bool condition, size_t depth = 0,
           pp_vector<const preproc_macro *> blocked = {})
      : root_(root),
        src_(src),
        src_len_(len),
        cuts_(src, len),
        line_(line),
        condition_(condition),
        depth_(depth),
        blocked_(std::move(blocked)) {}

  bool run();
  pp_string &result() { return out_; }

 private:
  static constexpr uint64_t kWindow = 1024;

  // Parses one item at `pos` of the window; null after the message.
  AstPtr item(uint64_t pos, uint64_t &next);
  // Takes source text until the window holds `want` bytes (or all of it).
  void fill(uint64_t want);
  // Takes source text through the group that opens after blanks at `at`.
  // False when no group opens there or it is never closed.
  bool fill_group(uint64_t at);
  // Whether the source after `tail_` closes `depth` open parentheses.
  bool source_closes(uint64_t depth);
  // Charges an inserted text to the run's budgets; false after the message.
  bool charge(const pp_string &with, const preproc_macro *m);
  // Hands the window's bytes before `pos_` on to the output.
  void commit();
  bool painted(const preproc_macro *m, uint64_t at) const;
  bool replace(uint64_t start, uint64_t end, const pp_string &with, const preproc_macro *m);
  bool expand_function(const preproc_macro &m, const ast_tree &args, uint64_t at, pp_string &out);
  bool expand_argument(std::string_view arg, uint64_t at, pp_string &out);
  void advance(uint64_t to) {
    line_ += count_newlines(work_.data() + pos_, to - pos_);
    pos_ = to;
  }

  preproc_root &root_;
  const char *src_;
  uint64_t src_len_;
  uint64_t tail_ = 0;  // source bytes before this offset are in the window or done
  CutFinder cuts_;
  pp_string work_;
  uint64_t pos_ = 0;  // scan position in the window
  pp_string out_;
  uint64_t line_;
  bool condition_;
  size_t depth_;
  pp_vector<const preproc_macro *> blocked_;  // painted around the whole text
  pp_vector<Region> regions_;
  uint64_t expansions_ = 0;
  uint64_t growth_ = 0;
  // The closing parentheses of the source, listed when a group first runs
  // past the window: each one whose level (closing minus opening parentheses
  // since the source offset where the listing began) exceeds the level at
  // every later one, in source order. The first one after `tail_` holds the
  // highest level still to come, so whether a group ever closes is known
  // without scanning to the end again: a run of unclosed calls costs what it
  // covers, not that times the rest of the text.
  struct Closer {
    uint64_t after;  // source offset just past the parenthesis
    int64_t level;
  };
  bool closers_built_ = false;
  pp_vector<Closer> closers_;
  size_t closers_front_ = 0;
  uint64_t level_at_ = 0;  // a source offset and the level there
  int64_t level_ = 0;
};

void Expander::fill(uint64_t want) {
  if (work_.size() >= want || tail_ >= src_len_) return;
  uint64_t cut = cuts_.cut(tail_, tail_ + (want - work_.size()));
  work_.append(src_ + tail_, cut - tail_);
  tail_ = cut;
}

bool Expander::source_closes(uint64_t depth) {
  if (!closers_built_) {
    closers_built_ = true;
    level_at_ = tail_;
    int64_t level = 0;
    for (uint64_t i = tail_; i < src_len_; i++) {
      uint64_t close = cuts_.literal_end(i);
      if (close != 0) {
        i = close - 1;
        continue;
      }
      if (src_[i] == '(') level--;
      if (src_[i] != ')') continue;
      level++;
      while (!closers_.empty() && closers_.back().level <= level) closers_.pop_back();
      closers_.push_back(Closer{i + 1, level});
    }
  }
  // The level at tail_, from where it was last known: tail_ only moves on.
  for (uint64_t i = level_at_; i < tail_; i++) {
    uint64_t close = cuts_.literal_end(i);
    if (close != 0) {
      i = close - 1;
      continue;
    }
    if (src_[i] == '(') level_--;
    if (src_[i] == ')') level_++;
  }
  level_at_ = std::max(level_at_, tail_);
  while (closers_front_ < closers_.size() && closers_[closers_front_].after <= tail_) closers_front_++;
  return closers_front_ < closers_.size() && closers_[closers_front_].level - level_ >= static_cast<int64_t>(depth);
}

bool Expander::fill_group(uint64_t at) {
  for (;;) {
    while (at < work_.size() && is_blank(work_[at])) at++;
    if (at < work_.size() || tail_ >= src_len_) break;
    fill(work_.size() + kWindow);
  }
  if (at >= work_.size() || work_[at] != '(') return false;
  // Count the group's parentheses in the window, then in the source, both
  // passing over literals: a parenthesis quoted in an argument neither opens
  // nor closes the group.
  uint64_t depth = 0;
  CutFinder window(work_.data(), work_.size());
  for (uint64_t i = at; i < work_.size(); i++) {
    uint64_t close = window.literal_end(i);
    if (close != 0) {
      i = close - 1;
      continue;
    }
    if (work_[i] == '(') depth++;
    if (work_[i] == ')' && depth > 0 && --depth == 0) return true;
  }
  if (tail_ >= src_len_ || !source_closes(depth)) return false;  // never closed: no argument list
  // The rest of the group lies in the source.
  uint64_t end = 0;
  for (uint64_t i = tail_; i < src_len_ && depth > 0; i++) {
    uint64_t close = cuts_.literal_end(i);
    if (close != 0) {
      i = close - 1;
      continue;
    }
    if (src_[i] == '(') depth++;
    if (src_[i] == ')' && --depth == 0) end = i + 1;
  }
  if (end == 0) return false;
  work_.append(src_ + tail_, end - tail_);
  tail_ = end;
  return true;
}

void Expander::commit() {
  out_.append(work_, 0, pos_);
  work_.erase(0, pos_);
  pp_vector<Region> kept;
  for (Region r : regions_) {
    if (r.end <= pos_) continue;
    r.start = r.start > pos_ ? r.start - pos_ : 0;
    r.end -= pos_;
    kept.push_back(r);
  }
  regions_.swap(kept);
  pos_ = 0;
}

AstPtr Expander::item(uint64_t pos, uint64_t &next) {
  input in;
  input_init(&in, work_.data(), work_.size());
  in.pos = pos;
  AstPtr a(parse(root_.non_directive_parser.get(), &in));
  if (!a || a->kind == PEG_NODE_ERROR) {
    KORVOIDL_WRITE(4, "Failed to create ast");
    return nullptr;
  }
  next = in.pos;
  return a;
}

bool Expander::painted(const preproc_macro *m, uint64_t at) const {
  for (const preproc_macro *b : blocked_)
    if (b->name == m->name) return true;
  for (const Region &r : regions_)
    if (r.macro->name == m->name && r.start <= at && at < r.end) return true;
  return false;
}

bool Expander::charge(const pp_string &with, const preproc_macro *m) {
  uint64_t words = 0;
  for (size_t i = 0; i < with.size(); i++)
    if (!is_blank(with[i]) && (i == 0 || is_blank(with[i - 1]))) words++;
  root_.expansion_words += words;
  root_.expansion_bytes += with.size();
  if (root_.expansion_words > root_.expansion_word_budget) {
    preproc_error_at(&root_, line_, "Macro '%s' exceeds the expansion budget of %llu words", m->name.c_str(),
                     static_cast<unsigned long long>(root_.expansion_word_budget));
    return false;
  }
  if (root_.expansion_bytes > root_.expansion_byte_budget) {
    preproc_error_at(&root_, line_, "Macro '%s' exceeds the expansion budget of %llu bytes", m->name.c_str(),
                     static_cast<unsigned long long>(root_.expansion_byte_budget));
    return false;
  }
  return true;
}

bool Expander::replace(uint64_t start, uint64_t end, const pp_string &with, const preproc_macro *m) {
  const uint64_t n = with.size();
  if (n > end - start) growth_ += n - (end - start);
  if (++expansions_ > kMaxExpansions || growth_ > kMaxGrowth) {
    preproc_error_at(&root_, line_, "Macro '%s' expands without end", m->name.c_str());
    return false;
  }
  if (!charge(with, m)) return false;
  work_.replace(start, end - start, with);
  pp_vector<Region> kept;
  for (Region r : regions_) {
    if (r.end <= start) continue;  // behind the scan for good
    if (r.start >= end) {
      r.start = r.start - end + start + n;
      r.end = r.end - end + start + n;
    } else if (r.end >= end) {
      r.end = r.end - end + start + n;  // the use lies inside: the region grows with it
    } else {
      r.end = start + n;  // the use leaves the region: its whole expansion counts as inside
    }
    kept.push_back(r);
  }
  kept.push_back(Region{start, start + n, m});
  regions_.swap(kept);
  return true;
}

// An argument is expanded on its own, with the names painted at the use.
bool Expander::expand_argument(std::string_view arg, uint64_t at, pp_string &out) {
  if (depth_ >= kMaxArgumentDepth) {
    preproc_error_at(&root_, line_, "Macro calls nested too deeply in arguments");
    return false;
  }
  pp_vector<const preproc_macro *> blocked = blocked_;
  for (const Region &r : regions_)
    if (r.start <= at && at < r.end) blocked.push_back(r.macro);
  pp_string copy(arg);  // the window changes while the argument expands
  Expander sub(root_, copy.data(), copy.size(), line_, condition_, depth_ + 1, std::move(blocked));
  sub.expansions_ = expansions_;
  sub.growth_ = growth_;
  bool ok = sub.run();
  expansions_ = sub.expansions_;
  growth_ = sub.growth_;
  if (ok) out += sub.out_;
  return ok;
}

bool Expander::expand_function(const preproc_macro &m, const ast_tree &args, uint64_t at, pp_string &out) {
  size_t given = child_count(args);
  if (given != m.parameters.size()) {
    preproc_error_at(&root_, line_, "Macro '%s' requires %zu arguments, but only %zu given", m.name.c_str(),
                     m.parameters.size(), given);
    return false;
  }
  // Arguments as written: copies, since expanding one may change the window.
  pp_vector<pp_string> written;
  for (size_t i = 0; i < given; i++) {
    const ast_tree *arg = tree_of(child(args, i));
    written.emplace_back(arg != nullptr ? std::string_view(work_.data() + arg->start, arg->end - arg->start)
                                        : std::string_view());
  }
  for (const preproc_token &t : m.tokens) {
    if (t.kind == TOKEN_TEXT) {
      out += t.text;
      continue;
    }
    std::string_view text = t.index < written.size() ? std::string_view(written[t.index]) : std::string_view();
    if (t.kind == TOKEN_PARAMETER && t.raw) {
      out.append(text.data(), text.size());
    } else if (t.kind == TOKEN_PARAMETER) {
      if (!expand_argument(text, at, out)) return false;
    } else {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      out += '"';
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return true;
}

bool Expander::run() {
  for (;;) {
    if (pos_ >= kWindow) commit();
    fill(pos_ + kWindow);
    if (pos_ >= work_.size()) break;
    // A parenthesis that follows no function-like macro opens a group whose
    // contents are text like any other: step inside without parsing the group.
    uint64_t open = pos_;
    while (open < work_.size() && is_blank(work_[open])) open++;
    if (open < work_.size() && work_[open] == '(') {
      advance(open + 1);
      continue;
    }
    // Blanks yield nothing, alone or at the front of other text: pass them
    // here, without a parse (whose set-up costs more than a blank).
    if (open > pos_) {
      advance(open);
      continue;
    }
    // A name is read here too: the grammar's Identifier is exactly a letter
    // or underscore followed by letters, digits and underscores, and every
    // other item comes first only where a blank or a parenthesis stands.
    uint64_t next = pos_;
    AstPtr a;
    const ast_tree *t = nullptr;
    if (is_name_byte(work_[pos_]) && !(work_[pos_] >= '0' && work_[pos_] <= '9')) {
      next = pos_ + 1;
      while (next < work_.size() && is_name_byte(work_[next])) next++;
    } else {
      a = item(pos_, next);
      if (!a) return false;
      t = tree_of(a.get());
      if (next <= pos_) {  // nothing matched (cannot happen before the end): step on
        advance(pos_ + 1);
        continue;
      }
      if (t == nullptr || t->type != NON_DIRECTIVE_Identifier) {
        advance(next);
        continue;
      }
    }
    const uint64_t start = t != nullptr ? t->start : pos_;
    const char *name = work_.data() + start;
    const size_t len = (t != nullptr ? t->end : next) - start;
    if (condition_ && len == 7 && std::memcmp(name, "defined", 7) == 0) {
      // The operand of defined is the name as written.
      advance(next);
      while (pos_ < work_.size() && (work_[pos_] == ' ' || work_[pos_] == '\t')) pos_++;
      fill_group(pos_);
      uint64_t after = pos_;
      AstPtr operand = item(pos_, after);
      if (!operand) return false;
      const ast_tree *o = tree_of(operand.get());
      if (o != nullptr && (o->type == NON_DIRECTIVE_Identifier || o->type == NON_DIRECTIVE_Func)) advance(after);
      continue;
    }
    const preproc_macro *m = preproc_find_macro(&root_, name, len, line_);
    if (m == nullptr || painted(m, start)) {
      advance(next);
      continue;
    }
    pp_string expansion;
    uint64_t use_end = start + len;
    if (m->kind == PREPROC_MACRO_OBJECT) {
      for (const preproc_token &tok : m->tokens) expansion += tok.text;
    } else {
      const uint64_t size_before = work_.size(), tail_before = tail_;
      // A group that never closes is no argument list: the name stays, and
      // the window is not parsed for one (per call, that would make a run of
      // unclosed calls cost the square of its length).
      const bool closed = fill_group(next);
      uint64_t after = next;
      AstPtr args;
      if (closed) {
        args = item(next, after);
        if (!args) return false;
      }
      const ast_tree *f = tree_of(args.get());
      if (f == nullptr || f->type != NON_DIRECTIVE_Func) {
        // A function-like name without arguments stays; source text taken
        // for the look goes back, unchanged.
        work_.resize(size_before);
        tail_ = tail_before;
        advance(next);
        continue;
      }
      if (!expand_function(*m, *f, start, expansion)) return false;
      use_end = after;
    }
    // Line breaks inside the use stay, after the expansion.
    for (char &c : expansion)
      if (c == '\n' || c == '\r') c = ' ';
    expansion.append(count_newlines(work_.data() + start, use_end - start), '\n');
    if (!replace(start, use_end, expansion, m)) return false;
    pos_ = start;
  }
  commit();
  return true;
}

// ---- Conditions ----------------------------------------------------------------

class Evaluator {
 public:
  Evaluator(preproc_root &root, const char *text) : root_(root), text_(text) {}
  // Evaluates `node`; `live` is false inside an operand that && or || never
  // needs (where a division by zero is no error, as in C).
  bool eval(const ast *node, bool live, uint64_t &value);

 private:
  bool fail(const char *msg) {
    preproc_error_at(&root_, root_.line, "%s", msg);
    return false;
  }
  bool character(const ast_tree &t, uint64_t &value);
  bool binary(const ast_tree &t, bool live, uint64_t &value);

  preproc_root &root_;
  const char *text_;
  size_t depth_ = 0;
};

// Unary operators nest without bound in the grammar; so much nesting in one
// condition is refused rather than recursed through.
constexpr size_t kMaxExprDepth = 1000;

bool Evaluator::character(const ast_tree &t, uint64_t &value) {
  const ast *c = child(t, 0);
  if (c == nullptr) return false;
  if (c->kind == PEG_NODE_CHAR) {
    value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c->data.c)));
    return true;
  }
  const ast_tree *e = tree_of(c);
  if (e == nullptr) return false;
  std::string digits(text_ + e->start, e->end - e->start);
  switch (e->type) {
    case IFEXPR_CONTROL_ESCAPE: {
      const ast *ch = child(*e, 0);
      if (ch == nullptr || ch->kind != PEG_NODE_CHAR) return false;
      static const char from[] = "abfnrtv\\?'\"";
      static const uint8_t to[] = {7, 8, 12, 10, 13, 9, 11, 92, 63, 39, 34};
      const char *at = std::strchr(from, ch->data.c);
      if (at == nullptr || *at == '\0') return false;
      value = to[at - from];
      return true;
    }
    case IFEXPR_OCTAL_ESCAPE:
    case IFEXPR_HEX_ESCAPE: {
      uint64_t v = std::strtoull(digits.c_str(), nullptr, e->type == IFEXPR_OCTAL_ESCAPE ? 8 : 16);
      value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v & 0xff)));
      return true;
    }
    default:
      return false;  // a unicode escape has no value in one byte
  }
}

bool Evaluator::binary(const ast_tree &t, bool live, uint64_t &value) {
  if (!eval(child(t, 0), live, value)) return false;
  for (size_t i = 1; i + 1 < child_count(t); i += 2) {
    const ast_tree *op = tree_of(child(t, i));
    if (op == nullptr) return false;
    const bool l = value != 0;
    bool needed = live;
    if (op->type == IFEXPR_AndOper && !l) needed = false;
    if (op->type == IFEXPR_OrOper && l) needed = false;
    uint64_t r = 0;
    if (!eval(child(t, i + 1), needed, r)) return false;
    switch (op->type) {
      case IFEXPR_OrOper:
        value = l || r != 0;
        break;
      case IFEXPR_AndOper:
        value = l && r != 0;
        break;
      case IFEXPR_BitOrOper:
        value |= r;
        break;
      case IFEXPR_BitXorOper:
        value ^= r;
        break;
      case IFEXPR_BitAndOper:
        value &= r;
        break;
      case IFEXPR_EqualOper:
        value = value == r;
        break;
      case IFEXPR_NotEqualOper:
        value = value != r;
        break;
      case IFEXPR_LessOper:
        value = value < r;
        break;
      case IFEXPR_GreaterOper:
        value = value > r;
        break;
      case IFEXPR_LessOrEqualOper:
        value = value <= r;
        break;
      case IFEXPR_GreaterOrEqualOper:
        value = value >= r;
        break;
      case IFEXPR_LShiftOper:
        value = value << (r & 63);
        break;
      case IFEXPR_RShiftOper:
        value = value >> (r & 63);
        break;
      case IFEXPR_PlusOper:
        value += r;
        break;
      case IFEXPR_MinusOper:
        value -= r;
        break;
      case IFEXPR_MultOper:
        value *= r;
        break;
      case IFEXPR_DivOper:
      case IFEXPR_ModOper:
        if (r == 0) {
          if (live) return fail("division by zero in preprocessor expression");
          value = 0;
        } else {
          value = op->type == IFEXPR_DivOper ? value / r : value % r;
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

bool Evaluator::eval(const ast *node, bool live, uint64_t &value) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr) return false;
  if (depth_ >= kMaxExprDepth) return fail("preprocessor expression nested too deeply");
  struct Depth {
    size_t &d;
    explicit Depth(size_t &x) : d(x) { d++; }
    ~Depth() { d--; }
  } depth(depth_);
  switch (t->type) {
    case IFEXPR_LogicalOrExpr:
    case IFEXPR_LogicalAndExpr:
    case IFEXPR_OrExpr:
    case IFEXPR_XorExpr:
    case IFEXPR_AndExpr:
    case IFEXPR_EqualityExpr:
    case IFEXPR_RelationalExpr:
    case IFEXPR_ShiftExpr:
    case IFEXPR_AdditiveExpr:
    case IFEXPR_MultiplicativeExpr:
      return binary(*t, live, value);
    case IFEXPR_UnaryExpr: {
      const ast_tree *op = tree_of(child(*t, 0));
      const ast_tree *operand = tree_of(child(*t, 1));
      if (op == nullptr || operand == nullptr) return false;
      if (op->type == IFEXPR_UnaryDefOper) {
        if (operand->type != IFEXPR_Identifier) return fail("operator \"defined\" requires an identifier");
        value =
            preproc_find_macro(&root_, text_ + operand->start, operand->end - operand->start, root_.line) != nullptr;
        return true;
      }
      uint64_t v = 0;
      if (!eval(child(*t, 1), live, v)) return false;
      switch (op->type) {
        case IFEXPR_MinusOper:
          value = 0 - v;
          break;
        case IFEXPR_TildeOper:
          value = ~v;
          break;
        case IFEXPR_ExclamationOper:
          value = v == 0;
          break;
        case IFEXPR_PlusOper:
          value = v;
          break;
        default:
          return false;
      }
      return true;
    }
    case IFEXPR_IntegerLiteral: {
      size_t len = t->end - t->start - (child_count(*t) > 0 ? 1 : 0);
      std::string digits(text_ + t->start, len);
      value = arch_strtoul(digits.c_str(), nullptr, 0);
      return true;
    }
    case IFEXPR_CharacterLiteral:
      if (!character(*t, value)) return fail("invalid character constant in preprocessor expression");
      return true;
    case IFEXPR_Identifier:
      value = 0;
      return true;
    case IFEXPR_StringLiteral:
      return fail("cannot use string constant in preprocessor expression");
    case IFEXPR_FloatingPtLiteral:
      return fail("cannot use floating constant in preprocessor expression");
    default:
      return fail("invalid preprocessor expression");
  }
}

}  // namespace

preproc_macro *preproc_macro_create_object(const char *name, const char *value) {
  if (name == nullptr) return nullptr;
  try {
    auto m = std::make_unique<preproc_macro>();
    m->name = name;
    if (value != nullptr) {
      preproc_token t;
      t.text = value;
      m->tokens.push_back(std::move(t));
    }
    return m.release();
  } catch (const std::bad_alloc &) {
    KORVOIDL_WRITE(6, "Out of memory: Unable to duplicate string");
    return nullptr;
  }
}

void preproc_macro_destroy(preproc_macro *macro) {
  delete macro;
}

bool preproc_add_macro(preproc_root *root, std::unique_ptr<preproc_macro> macro) {
  try {
    auto it = root->macros.find(std::string_view(macro->name));
    if (it == root->macros.end()) it = root->macros.emplace(macro->name, preproc_macro_list()).first;
    it->second.push_back(std::move(macro));
    return true;
  } catch (const std::bad_alloc &) {
    log_oom();
    return false;
  }
}

const preproc_macro *preproc_find_macro(const preproc_root *root, const char *name, size_t len, uint64_t line) {
  auto it = root->macros.find(std::string_view(name, len));
  if (it == root->macros.end()) return nullptr;
  const preproc_macro *found = nullptr;
  for (const auto &m : it->second)
    if (m->first_line <= line && line <= m->last_line) found = m.get();
  return found;
}

bool preproc_define(preproc_root *root, const ast *node, const char *line_text) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr) return false;
  try {
    auto m = std::make_unique<preproc_macro>();
    m->kind = t->type == DIRECTIVE_DefineDirectiveArg ? PREPROC_MACRO_FUNCTION : PREPROC_MACRO_OBJECT;
    m->first_line = root->line;
    for (size_t i = 0; i < child_count(*t); i++) {
      const ast_tree *c = tree_of(child(*t, i));
      if (c == nullptr) return false;
      std::string_view span(line_text + c->start, c->end - c->start);
      if (i == 0) {
        m->name.assign(span.data(), span.size());
      } else if (c->type == DIRECTIVE_Identifier) {
        for (const pp_string &p : m->parameters) {
          if (std::string_view(p) == span) {
            preproc_error_at(root, root->line, "duplicate macro parameter \"%.*s\"", static_cast<int>(span.size()),
                             span.data());
            return false;
          }
        }
        m->parameters.emplace_back(span.data(), span.size());
      } else if (c->type == DIRECTIVE_ReplacementList) {
        if (!build_tokens(root, *c, line_text, *m)) return false;
      }
    }
    return preproc_add_macro(root, std::move(m));
  } catch (const std::bad_alloc &) {
    log_oom();
    return false;
  }
}

void preproc_undef(preproc_root *root, const char *name, size_t len) {
  auto it = root->macros.find(std::string_view(name, len));
  if (it == root->macros.end()) return;  // never defined: nothing to end
  for (auto &m : it->second)
    if (m->first_line <= root->line && root->line <= m->last_line) m->last_line = root->line;
}

bool preproc_normalize_string(preproc_root *root, idl_string *text, uint64_t first_line, bool condition) {
  try {
    Expander e(*root, text->data != nullptr ? text->data : "", text->len, first_line, condition);
    if (!e.run()) return false;
    const pp_string &r = e.result();
    idl_string_clear(text);
    return idl_string_append_string(text, r.data(), r.size());
  } catch (const std::bad_alloc &) {
    log_oom();
    return false;
  }
}

int preproc_constexpr(preproc_root *root, const char *text, size_t len) {
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r')) len--;
  idl_string expr = idl_string_strdup(text, len);
  if (expr.data == nullptr) return -1;
  struct Free {
    idl_string *s;
    ~Free() { idl_string_free(s); }
  } free_expr{&expr};
  if (!preproc_normalize_string(root, &expr, root->line, true)) return -1;
  // Expansion may leave blanks at either end; the grammar takes none there.
  uint64_t b = 0, e = expr.len;
  while (b < e && (expr.data[b] == ' ' || expr.data[b] == '\t')) b++;
  while (e > b && (expr.data[e - 1] == ' ' || expr.data[e - 1] == '\t')) e--;
  if (b == e) {
    preproc_error_at(root, root->line, "#if with no expression");
    return -1;
  }
  input in;
  input_init(&in, expr.data + b, e - b);
  AstPtr tree(parse(root->ifexpr_parser.get(), &in));
  if (!tree) {
    preproc_error_at(root, root->line, "Failed to create ast from if expression");
    return -1;
  }
  if (tree->kind == PEG_NODE_ERROR) {
    preproc_error_at(root, root->line, "Failed to parse if expression");
    return -1;
  }
  uint64_t value = 0;
  if (!Evaluator(*root, expr.data + b).eval(tree.get(), true, value)) return -1;
  return value != 0 ? 1 : 0;
}
