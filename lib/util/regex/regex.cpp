// Regular-expression matcher: compiling into a fixed buffer and searching.
//
// The search gives the answer of a backtracking matcher (first start index;
// at that index the first success when "?" tries zero occurrences first and
// "*" / "+" take as many characters as they can, then fewer) but runs the
// pattern as a small priority-ordered NFA over the text, one step per byte.
// That keeps every pattern linear in the text (a*a*a*a*b cannot blow up),
// needs no recursion and allocates nothing: all state lives in fixed arrays
// sized by the 255-token limit.
#include <korvodds/regex.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_word(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '_';
}
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The escaped character `e` (after a backslash) as a class element.
bool match_escape(unsigned char c, unsigned char e) {
  switch (e) {
    case 'd':
      return is_digit(c);
    case 'D':
      return !is_digit(c);
    case 'w':
      return is_word(c);
    case 'W':
      return !is_word(c);
    case 's':
      return is_space(c);
    case 'S':
      return !is_space(c);
    default:
      return c == e;
  }
}

// Is "x-y" (x not "-") at s a range holding c? "-" itself is never in a range.
bool match_range(unsigned char c, const unsigned char *s) {
  return c != '-' && s[0] != '\0' && s[0] != '-' && s[1] == '-' && s[2] != '\0' &&
         static_cast<int8_t>(c) >= static_cast<int8_t>(s[0]) && static_cast<int8_t>(c) <= static_cast<int8_t>(s[2]);
}

// Scans the class text from its start; every position is tried as a range,
// an escape or a plain character, and the first element that holds c decides.
bool match_class(unsigned char c, const unsigned char *cls) {
  for (const unsigned char *s = cls; *s != '\0'; ++s) {
    if (match_range(c, s)) return true;
    if (s[0] == '\\') {
      ++s;
      if (*s == '\0') return false;
      if (match_escape(c, *s)) return true;
    } else if (c == s[0]) {
      // An unescaped "-" stands for itself only first or last in the class.
      if (c == '-') return s == cls || s[1] == '\0';
      return true;
    }
  }
  return false;
}

bool match_one(const re_token &t, unsigned char c) {
  switch (t.type) {
    case RE_DOT:
      return true;
    case RE_CHAR:
      return c == t.value.ch;
    case RE_CHAR_CLASS:
      return match_class(c, t.value.ccl);
    case RE_INV_CHAR_CLASS:
      return !match_class(c, t.value.ccl);
    case RE_DIGIT:
      return is_digit(c);
    case RE_NOT_DIGIT:
      return !is_digit(c);
    case RE_ALPHA:
      return is_word(c);
    case RE_NOT_ALPHA:
      return !is_word(c);
    case RE_WHITESPACE:
      return is_space(c);
    case RE_NOT_WHITESPACE:
      return !is_space(c);
    default:
      return false;  // anchors and quantifiers out of place match nothing
  }
}

bool is_quantifier(uint8_t type) {
  return type == RE_QUESTIONMARK || type == RE_STAR || type == RE_PLUS;
}

// ---- the NFA -----------------------------------------------------------------

enum class Op : uint8_t { kByte, kSplit, kAtEnd, kMatch };

struct Inst {
  Op op;
  uint16_t x;  // kByte, kAtEnd: next; kSplit: preferred branch
  uint16_t y;  // kSplit: other branch
  const re_token *token;
};

// Every item takes at most two instructions, plus the final match.
constexpr std::size_t kMaxInst = 2 * RE_MAX_TOKENS + 2;

struct Program {
  Inst inst[kMaxInst];
  uint16_t size = 0;

  uint16_t add(Op op, uint16_t x, uint16_t y, const re_token *t) {
    inst[size] = Inst{op, x, y, t};
    return size++;
  }
};

// Translates tokens the way the backtracking reading sees them: a token with
// a quantifier after it forms one item; "$" as the very last token tests the
// end of the text; anything else must match one character. At most `count`
// tokens are read: a full array need not be terminated.
void build(const re_token *t, std::size_t count, Program &prog) {
  std::size_t i = 0;
  while (i < count && t[i].type != RE_UNUSED) {
    const re_token *tok = &t[i];
    const uint8_t next = i + 1 < count ? t[i + 1].type : uint8_t{RE_UNUSED};
    const auto here = prog.size;
    if (is_quantifier(next)) {
      if (next == RE_QUESTIONMARK) {  // zero occurrences first
        prog.add(Op::kSplit, static_cast<uint16_t>(here + 2), static_cast<uint16_t>(here + 1), nullptr);
        prog.add(Op::kByte, static_cast<uint16_t>(here + 2), 0, tok);
      } else if (next == RE_STAR) {  // as many as possible first
        prog.add(Op::kSplit, static_cast<uint16_t>(here + 1), static_cast<uint16_t>(here + 2), nullptr);
        prog.add(Op::kByte, here, 0, tok);
      } else {  // one, then as many as possible
        prog.add(Op::kByte, static_cast<uint16_t>(here + 1), 0, tok);
        prog.add(Op::kSplit, here, static_cast<uint16_t>(here + 2), nullptr);
      }
      i += 2;
    } else if (tok->type == RE_END && next == RE_UNUSED) {
      prog.add(Op::kAtEnd, static_cast<uint16_t>(here + 1), 0, nullptr);
      i += 1;
    } else {
      prog.add(Op::kByte, static_cast<uint16_t>(here + 1), 0, tok);
      i += 1;
    }
  }
  prog.add(Op::kMatch, 0, 0, nullptr);
}

struct Thread {
  uint16_t pc;
  std::size_t start;
};

struct ThreadList {
  Thread items[kMaxInst];
  std::size_t count = 0;
};

class Vm {
 public:
  Vm(const Program &prog, const unsigned char *text, std::size_t len) : prog_(prog), text_(text), len_(len) {}

  // Leftmost match, the start and end of the first success in priority order.
  bool search(bool anchored, std::size_t *start, std::size_t *end);

 private:
  // Adds the thread at pc and everything reachable without consuming, in
  // priority order (preferred branches first).
  void add(ThreadList &list, uint16_t pc, std::size_t start, std::size_t at);

  const Program &prog_;
  const unsigned char *text_;
  std::size_t len_;
  uint32_t seen_[kMaxInst] = {};
  uint32_t generation_ = 0;
  uint16_t stack_[2 * kMaxInst];
  ThreadList lists_[2];
};

void Vm::add(ThreadList &list, uint16_t pc, std::size_t start, std::size_t at) {
  std::size_t top = 0;
  stack_[top++] = pc;
  while (top > 0) {
    const uint16_t p = stack_[--top];
    if (seen_[p] == generation_) continue;
    seen_[p] = generation_;
    const Inst &in = prog_.inst[p];
    switch (in.op) {
      case Op::kSplit:
        stack_[top++] = in.y;
        stack_[top++] = in.x;
        break;
      case Op::kAtEnd:
        if (at == len_) stack_[top++] = in.x;
        break;
      case Op::kByte:
      case Op::kMatch:
        list.items[list.count++] = Thread{p, start};
        break;
    }
  }
}

bool Vm::search(bool anchored, std::size_t *start, std::size_t *end) {
  bool found = false;
  ThreadList *cur = &lists_[0];
  ThreadList *next = &lists_[1];
  cur->count = 0;
  ++generation_;
  for (std::size_t at = 0;; ++at) {
    // A new attempt starting here ranks below every attempt that started
    // earlier; none is begun once a match is known.
    if (!found && (!anchored || at == 0)) add(*cur, 0, at, at);
    if (cur->count == 0) break;
    next->count = 0;
    ++generation_;
    for (std::size_t i = 0; i < cur->count; ++i) {
      const Thread th = cur->items[i];
      const Inst &in = prog_.inst[th.pc];
      if (in.op == Op::kMatch) {
        found = true;
        *start = th.start;
        *end = at;
        break;  // lower-ranked attempts can no longer win
      }
      if (at < len_ && match_one(*in.token, text_[at])) add(*next, in.x, th.start, at + 1);
    }
    ThreadList *t = cur;
    cur = next;
    next = t;
    if (at == len_) break;
  }
  return found;
}

}  // namespace

extern "C" {

re_t re_compile(const char *pattern, re_buffer *buffer) {
  if (pattern == nullptr || buffer == nullptr) return nullptr;
  std::memset(buffer, 0, sizeof *buffer);
  const auto *p = reinterpret_cast<const unsigned char *>(pattern);
  unsigned char *store = buffer->classes;
  std::size_t used = 1;  // byte 0 stays zero
  std::size_t i = 0;
  std::size_t j = 0;
  while (p[i] != '\0' && j + 1 < RE_MAX_TOKENS) {
    re_token &t = buffer->tokens[j];
    switch (p[i]) {
      case '.':
        t.type = RE_DOT;
        break;
      case '^':
        t.type = RE_BEGIN;
        break;
      case '$':
        t.type = RE_END;
        break;
      case '?':
        t.type = RE_QUESTIONMARK;
        break;
      case '*':
        t.type = RE_STAR;
        break;
      case '+':
        t.type = RE_PLUS;
        break;
      case '\\':
        if (p[i + 1] == '\0') {  // a trailing backslash gives no token
          ++i;
          continue;
        }
        ++i;
        switch (p[i]) {
          case 'd':
            t.type = RE_DIGIT;
            break;
          case 'D':
            t.type = RE_NOT_DIGIT;
            break;
          case 'w':
            t.type = RE_ALPHA;
            break;
          case 'W':
            t.type = RE_NOT_ALPHA;
            break;
          case 's':
            t.type = RE_WHITESPACE;
            break;
          case 'S':
            t.type = RE_NOT_WHITESPACE;
            break;
          default:
            t.type = RE_CHAR;
            t.value.ch = p[i];
            break;
        }
        break;
      case '[': {
        t.type = RE_CHAR_CLASS;
        if (p[i + 1] == '^') {
          t.type = RE_INV_CHAR_CLASS;
          ++i;
          if (p[i + 1] == '\0') return nullptr;
        }
        const std::size_t begin = used;
        for (++i; p[i] != ']'; ++i) {
          if (p[i] == '\0') return nullptr;  // no closing bracket
          if (p[i] == '\\') {
            if (p[i + 1] == '\0') return nullptr;
            if (used + 2 >= RE_CLASS_STORE) return nullptr;
            store[used++] = p[i++];
          }
          if (used + 1 >= RE_CLASS_STORE) return nullptr;
          store[used++] = p[i];
        }
        if (used >= RE_CLASS_STORE) return nullptr;
        store[used++] = '\0';
        t.value.ccl = store + begin;
        break;
      }
      default:
        t.type = RE_CHAR;
        t.value.ch = p[i];
        break;
    }
    ++i;
    ++j;
  }
  return buffer->tokens;
}

int re_matchp(re_t pattern, const char *text, int *length_out) {
  if (length_out != nullptr) *length_out = 0;
  if (pattern == nullptr || text == nullptr) return -1;
  const std::size_t len = std::strlen(text);
  if (len > static_cast<std::size_t>(INT_MAX)) return -1;
  const bool anchored = pattern[0].type == RE_BEGIN;
  Program prog;
  if (anchored)
    build(pattern + 1, RE_MAX_TOKENS - 1, prog);
  else
    build(pattern, RE_MAX_TOKENS, prog);
  Vm vm(prog, reinterpret_cast<const unsigned char *>(text), len);
  std::size_t start = 0;
  std::size_t end = 0;
  if (!vm.search(anchored, &start, &end)) return -1;
  // An unanchored match that only starts at the terminating zero is none.
  if (!anchored && start == len) return -1;
  if (length_out != nullptr) *length_out = static_cast<int>(end - start);
  return static_cast<int>(start);
}

int re_match_pattern(const char *pattern, const char *text, int *length_out) {
  re_buffer buffer;
  return re_matchp(re_compile(pattern, &buffer), text, length_out);
}

void re_print(re_t pattern) {
  static const char *const kNames[] = {"UNUSED",         "DOT",       "BEGIN", "END",        "QUESTIONMARK",
                                       "STAR",           "PLUS",      "CHAR",  "CHAR_CLASS", "INV_CHAR_CLASS",
                                       "DIGIT",          "NOT_DIGIT", "ALPHA", "NOT_ALPHA",  "WHITESPACE",
                                       "NOT_WHITESPACE", "BRANCH"};
  if (pattern == nullptr) return;
  for (std::size_t i = 0; i < RE_MAX_TOKENS && pattern[i].type != RE_UNUSED; ++i) {
    const re_token &t = pattern[i];
    std::printf("type: %s", t.type <= RE_BRANCH ? kNames[t.type] : "UNKNOWN");
    if (t.type == RE_CHAR_CLASS || t.type == RE_INV_CHAR_CLASS) {
      std::printf(" [");
      for (std::size_t k = 0; k < RE_CLASS_STORE; ++k) {
        const unsigned char c = t.value.ccl[k];
        if (c == '\0' || c == ']') break;
        std::printf("%c", c);
      }
      std::printf("]");
    } else if (t.type == RE_CHAR) {
      std::printf(" '%c'", t.value.ch);
    }
    std::printf("\n");
  }
}

}  // extern "C"
