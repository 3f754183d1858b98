// Preprocessor: comment removal keeps every line in place, conditional
// sections, includes with line anchors, macros, and #if evaluation compared
// with the system's C preprocessor.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "idl/frontend/limited_alloc.h"
#include "preprocessor.h"

namespace fs = std::filesystem;

namespace {

// Collects the front-end's log lines for the test's duration.
class LogCapture {
 public:
  LogCapture() {
    file_ = std::tmpfile();
    glog_config c;
    glog_copy_default_config_stdout(&c);
    c.stream = file_;
    log_ = glog_create(&c);
    log_->file = file_;
    KORVOIDL_LOG = log_;
  }
  ~LogCapture() {
    KORVOIDL_LOG = nullptr;
    glog_destroy(log_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE *file_;
  glog *log_;
};

struct Result {
  bool ok = false;
  std::string out;
  std::string log;
};

// Preprocesses text (path null) or a file, with include directories.
Result run(const std::string &text, const char *path = nullptr, std::vector<std::string> dirs = {},
           std::vector<preproc_macro *> macros = {}, uint64_t word_budget = kPreprocExpansionWords,
           uint64_t byte_budget = kPreprocExpansionBytes) {
  LogCapture log;
  preproc_root root;
  root.expansion_word_budget = word_budget;
  root.expansion_byte_budget = byte_budget;
  std::vector<const char *> d;
  for (auto &s : dirs) d.push_back(s.c_str());
  Result r;
  if (!preproc_root_init(&root, macros.data(), macros.size(), d.data(), d.size())) return r;
  idl_string t = idl_string_strdup(text.data(), text.size());
  r.ok = korvoidl_preproc(&root, path != nullptr ? nullptr : &t, path);
  if (path != nullptr) idl_string_free(&t);
  r.out.assign(root.out.data != nullptr ? root.out.data : "", root.out.len);
  preproc_root_fini(&root);
  for (auto *m : macros) preproc_macro_destroy(m);
  r.log = log.text();
  return r;
}

std::string clean(const std::string &text) {
  idl_string out = idl_string_strdup("", 0);
  idl_string t = idl_string_strdup(text.data(), text.size());
  EXPECT_TRUE(idlpreproc_clean_file(&t, "<t>", &out));
  std::string s(out.data, out.len);
  idl_string_free(&out);
  return s;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvo_pp_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string &name, const std::string &text) const {
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

size_t lines_of(const std::string &s) {
  return std::count(s.begin(), s.end(), '\n');
}

TEST(PreprocessorClean, CommentsBecomeBlanksAndLinesStay) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"x/*1234*/y", "x        y"},
      {"a\n/* c\nd\n*/ z\n", "a\n\n\n   z\n"},
      {"a // c\nb", "a\nb"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"a \\ \nb\nc", "a b\n\nc"},
      {"// c \\\n d\ne", "\n\ne"},
      {"/* open", "/* open"},
      {"x/**/y", "x    y"},
      {"*/ a", "*/ a"},
      {"s = \"a//b\"; // c", "s = \"a//b\";"},
      {"c = '\"'; /* x */ d", "c = '\"';         d"},
      {"u = \"/* no\" x */ y", "u = \"/* no\" x */ y"},
      {"", ""},
      {"\f\v a", "\f\v a"},
  };
  for (const auto &c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

// An unclosed comment is text. Its line breaks are read one way only: with
// two readings of each, the cleaner would try every combination of them
// before giving up on the comment.
TEST(PreprocessorClean, AnUnclosedCommentOverManyLinesStaysText) {
  std::string in = "a /* open";
  for (int i = 0; i < 400; ++i) in += i % 2 == 0 ? "\nx" : "\r\ny";
  std::string out = in;
  for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
  EXPECT_EQ(clean(in), out);
}

// Random mixes of comments, continuations, line ends and conditional
// sections: the output keeps the input's line count and every kept token
// stays on the line where its logical line starts.
TEST(PreprocessorClean, RandomMixesKeepLines) {
  std::mt19937 rng(17);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int iter = 0; iter < 1000; iter++) {
    std::string text;
    std::vector<std::pair<std::string, size_t>> kept;  // token, expected line (0-based)
    std::vector<std::string> dropped;
    // The output line being written, and the line breaks that joined lines
    // owe: they follow the joined line.
    size_t line = 0, owed = 0;
    int tok = 0;
    const char *ends[] = {"\n", "\r\n", "\r"};
    auto end_line = [&]() {
      text += ends[pick(3)];
      line += owed + 1;
      owed = 0;
    };
    auto token = [&](char prefix) { return prefix + std::to_string(tok++); };
    int nlines = 1 + pick(25);
    for (int i = 0; i < nlines; i++) {
      if (pick(10) == 0) {  // a conditional section with a false group
        text += pick(2) ? "#if 0" : "  #  ifdef NOT_DEFINED /* x */";
        end_line();
        for (int k = pick(3); k >= 0; k--) {
          std::string t = token('d');
          dropped.push_back(t);
          text += " " + t + " // " + t;
          end_line();
        }
        if (pick(2)) {
          text += "#else";
          end_line();
          std::string t = token('k');
          kept.emplace_back(t, line);
          text += t;
          end_line();
        }
        text += "#endif";
        end_line();
        continue;
      }
      int ntok = 1 + pick(4);
      for (int k = 0; k < ntok; k++) {
        int sep = pick(6);
        if (sep == 0) {
          text += "/* zz */";
        } else if (sep == 1) {
          text += "\t";
        } else if (sep == 2) {  // a block comment over line breaks: the text
          text += "/* y";       // after it stays on the comment's last line
          for (int b = pick(3); b >= 0; b--) {
            text += ends[pick(3)];
            text += "y";  // a lone CR must not meet the next LF
            line++;
          }
          text += " */ ";
        } else if (sep == 3 && k > 0) {  // a continuation joins the next line
          text += pick(2) ? " \\ " : " \\";
          text += ends[pick(3)];
          owed++;
        } else {
          text += " ";
        }
        std::string t = token('k');
        kept.emplace_back(t, line);
        text += t;
      }
      if (pick(3) == 0) text += " // tail " + std::string(pick(2) ? "x" : "");
      if (pick(2) || i + 1 < nlines) end_line();
    }
    Result r = run(text);
    ASSERT_TRUE(r.ok) << r.log;
    size_t in_breaks = 0;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\n')
        in_breaks++;
      else if (text[i] == '\r') {
        in_breaks++;
        if (i + 1 < text.size() && text[i + 1] == '\n') i++;
      }
    }
    ASSERT_EQ(lines_of(r.out), in_breaks) << text;
    for (const auto &[t, l] : kept) {
      size_t at = r.out.find(t + " ");
      if (at == std::string::npos) at = r.out.find(t + "\n");
      if (at == std::string::npos && r.out.size() >= t.size() &&
          r.out.compare(r.out.size() - t.size(), t.size(), t) == 0)
        at = r.out.size() - t.size();
      ASSERT_NE(at, std::string::npos) << t << " in " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.begin() + at, '\n'), static_cast<long>(l)) << t << " in\n"
                                                                                           << text << "\n---\n"
                                                                                           << r.out;
    }
    for (const auto &t : dropped) EXPECT_EQ(r.out.find(t + " "), std::string::npos);
  }
}

TEST(Preprocessor, ConditionalSections) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"#if 0\na\n#endif\nb\n", "\n\n\nb\n"},
      {"#if 0\n#if 1\na\n#else\nb\n#endif\n#else\nc\n#endif\n", "\n\n\n\n\n\n\nc\n\n"},
      {"#if 1\na\n#elif 1\nb\n#else\nc\n#endif", "\na\n\n\n\n\n"},
      {"#define X\n#ifdef X\na\n#endif\n#ifndef X\nb\n#endif\n", "\n\na\n\n\n\n\n"},
      {"#if 1\na\n#else\nb\n#else\nc\n#endif\n", "\na\n\n\n\n\n\n"},
      {"#if 0\n#define Z 1\n#include \"none.idl\"\n#endif\nZ\n", "\n\n\n\nZ\n"},
      {"#pragma keylist X a\nx\n", "\nx\n"},
      {"#if 0\n#pragma anything\n#endif\n", "\n\n\n"},
      {"#if 0\n#else\n#elif 1\na\n#endif\n", "\n\n\n\n\n"},
  };
  for (const auto &c : cases) {
    Result r = run(c.in);
    EXPECT_TRUE(r.ok) << c.in << r.log;
    EXPECT_EQ(r.out, c.out) << c.in;
  }
  EXPECT_NE(run("#if 1\na\n#else\nb\n#else\nc\n#endif\n").log.find("#else after #else"), std::string::npos);
}

TEST(Preprocessor, InvalidDirectivesAndUnbalancedConditionalsFail) {
  const struct {
    const char *in;
    const char *message;
  } cases[] = {
      {"x\n#line 3\n", "Invalid directive: :2"},
      {"#if 0\n#error no\n#endif\n", "Invalid directive: :2"},
      {"#\n", "Invalid directive"},
      {"#elsewhere\n", "Invalid directive"},
      {"#ifdef X Y\n#endif\n", "Invalid directive"},
      {"#define X(1) y\n", "Invalid directive"},
      {"#if1\n#endif\n", "Invalid directive"},
      {"#include <a>b>\n", "Invalid directive"},
      {"#undef X Y\n", "Invalid directive"},
      {"#define E(a,)\n", "Invalid directive"},
      {"#endif\n", "#endif without #if"},
      {"#else\n", "#else without #if"},
      {"#elif 1\n", "#elif without #if"},
      {"#if 1\n", "unterminated #if"},
      {"#if \"s\"\n#endif\n", "cannot use string constant"},
      {"#if 1 + \"s\"\n#endif\n", "cannot use string constant"},
      {"#if 1.5\n#endif\n", "cannot use floating constant"},
      {"#if 1 ? 2 : 3\n#endif\n", "Failed to parse if expression"},
      {"#if\n#endif\n", "#if with no expression"},
      {"#if 1 / 0\n#endif\n", "division by zero"},
      {"#define X a ##\n", "'##' cannot appear"},
      {"#define X ## a\n", "'##' cannot appear"},
      {"#define F(x) #\n", "'#' is not followed"},
      {"#define F(a, a) a\n", "duplicate macro parameter"},
      {"#define F(x) x\nF()\n", "Macro 'F' requires 1 arguments, but only 0 given"},
      {"#define F(x) x\nF(1, 2)\n", "Macro 'F' requires 1 arguments, but only 2 given"},
      {"#include \"missing.idl\"\n", "Failed to file from missing.idl"},
  };
  for (const auto &c : cases) {
    Result r = run(c.in);
    EXPECT_FALSE(r.ok) << c.in;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << c.in << "\n" << r.log;
  }
}

TEST(Preprocessor, MacroExpansion) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"#define A 1\nA;\n", "\n1;\n"},
      {"#define F(x, y) x ## y\nF(p, q);\n", "\npq;\n"},
      {"#define S(x) #x\nS(abc) S(a \"b\");\n", "\n\"abc\" \"a \\\"b\\\"\";\n"},
      {"#define F(x) x\nF;\n", "\nF;\n"},
      {"#define A\nxA A y\n", "\nxA  y\n"},
      {"#define A B\n#define B 2\nA\n", "\n\n2\n"},
      {"#define A 1\n(A) \"A\" 'A'\n", "\n(1) \"A\" 'A'\n"},
      {"A\n#define A 1\nA\n#undef A\nA\n#define A 2\nA\n", "A\n\n1\n\nA\n\n2\n"},
      {"#define X (y)\nX(3)\n", "\n(y)(3)\n"},
      {"#define X(y) <y>\nX (3)\n", "\n<3>\n"},
      {"#define C(a, b) a ## b\n#define AB x\n#define A 1\nC(A, B)\n", "\n\n\nx\n"},
      {"#define X (1)\nX\n", "\n(1)\n"},
      {"#define F(x) # y\nF(1)\n", "\ny\n"},
      {"#define A A + 1\nA;\n", "\nA + 1;\n"},
      {"#define A B\n#define B A\nA B\n", "\n\nA B\n"},
      {"#define F(x) [x]\nF(F(1))\n", "\n[[1]]\n"},
      {"#define F(a, b) a + b\nF(1,\n 2) z\n", "\n1 + 2\n z\n"},
      {"#define f(x) x\n#define g f\ng(1)\n", "\n\n1\n"},
      {"#define S \"a#b\"\nS\n", "\n\"a#b\"\n"},
  };
  for (const auto &c : cases) {
    Result r = run(c.in);
    EXPECT_TRUE(r.ok) << c.in << r.log;
    EXPECT_EQ(r.out, c.out) << c.in;
  }
  // Command-line macros: without a value they expand to nothing.
  // An argument that runs on past the expander's working window, with a
  // parenthesis inside a literal before the window's end.
  const std::string pad(3000, 'a');
  Result quoted = run("#define F(x) [x]\nF(\")\" " + pad + ")\n");
  EXPECT_TRUE(quoted.ok) << quoted.log;
  EXPECT_EQ(quoted.out, "\n[\")\" " + pad + "]\n");
  Result r = run("#ifdef D\nD x V\n#endif\n", nullptr, {},
                 {preproc_macro_create_object("D", nullptr), preproc_macro_create_object("V", "a b")});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "\n x a b\n\n");
}

// A macro that multiplies its text at every level ends with an error, not a hang.
TEST(Preprocessor, ExplosiveExpansionIsBounded) {
  std::string text;
  for (int i = 0; i < 40; i++)
    text += "#define M" + std::to_string(i) + " M" + std::to_string(i + 1) + " M" + std::to_string(i + 1) + "\n";
  text += "#define M40 " + std::string(4000, 'x') + "\nM0\n";
  Result r = run(text);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("expands without end"), std::string::npos);
}

// Ten words doubled ten-fold per level: A5 is a million words, within the
// default budget; A6 would be ten million and fails as soon as the budget is
// spent. Budgets count every word and byte expansion inserts, over the run.
std::string tenfold(int levels) {
  std::string text = "#define A0 x x x x x x x x x x\n";
  for (int i = 1; i <= levels; i++) {
    text += "#define A" + std::to_string(i);
    for (int j = 0; j < 10; j++) text += " A" + std::to_string(i - 1);
    text += "\n";
  }
  return text + "A" + std::to_string(levels) + "\n";
}

TEST(Preprocessor, ExpansionHasABudgetOfWordsAndBytes) {
  const std::string big(100, 'b');
  const struct {
    std::string text;
    uint64_t words;
    uint64_t bytes;
    const char *failure;  // null: the run succeeds
  } cases[] = {
      {tenfold(6), kPreprocExpansionWords, kPreprocExpansionBytes, "exceeds the expansion budget of 4000000 words"},
      {"#define P a b c\nP P P\n", 9, kPreprocExpansionBytes, nullptr},
      {"#define P a b c\nP P P\n", 8, kPreprocExpansionBytes, "Macro 'P' exceeds the expansion budget of 8 words"},
      // Words of nested uses count where each is inserted: Q's three, then P's.
      {"#define P a b c\n#define Q P P P\nQ\n", 12, kPreprocExpansionBytes, nullptr},
      {"#define P a b c\n#define Q P P P\nQ\n", 11, kPreprocExpansionBytes, "budget of 11 words"},
      // Conditions spend the same budget as text.
      {"#define P 1 + 1\n#if P\nP\n#endif\n", 5, kPreprocExpansionBytes, "budget of 5 words"},
      {"#define B " + big + "\nB B B B B B B B B B\n", kPreprocExpansionWords, 1000, nullptr},
      {"#define B " + big + "\nB B B B B B B B B B B\n", kPreprocExpansionWords, 1000,
       "Macro 'B' exceeds the expansion budget of 1000 bytes"},
  };
  for (const auto &c : cases) {
    Result r = run(c.text, nullptr, {}, {}, c.words, c.bytes);
    EXPECT_EQ(r.ok, c.failure == nullptr) << c.text.substr(0, 80) << "\n" << r.log;
    if (c.failure != nullptr) {
      EXPECT_NE(r.log.find(c.failure), std::string::npos) << r.log;
    }
  }
  Result five = run(tenfold(5));
  ASSERT_TRUE(five.ok) << five.log;
  EXPECT_EQ(std::count(five.out.begin(), five.out.end(), 'x'), 1000000);
}

// Allocations (of the front-end and its parser runtime) while preprocessing.
long allocations_of(const std::string &text) {
  korvo::test::use_limited_allocation();
  korvo::test::g_allocations_left = 1L << 40;
  korvo::test::g_limited = true;
  Result r = run(text);
  korvo::test::g_limited = false;
  korvo::test::use_c_allocation();
  EXPECT_TRUE(r.ok) << r.log;
  return (1L << 40) - korvo::test::g_allocations_left;
}

// A name of a function-like macro whose parenthesis never closes stays as it
// is, and costs no parse of the text after it: 6,000 such calls allocate
// hardly more than the same text with a name that is no macro (a parse per
// call would allocate at least once per call).
TEST(Preprocessor, UnclosedCallsAreNotParsedAgainPerCall) {
  std::string calls = "#define F(x) [x]\n", plain = calls;
  for (int i = 0; i < 6000; i++) {
    calls += "F( ";
    plain += "G( ";
  }
  calls += "\n";
  plain += "\n";
  const long extra = allocations_of(calls) - allocations_of(plain);
  EXPECT_LT(extra, 600);

  // Whether a group closes is decided by the whole rest of the text, also
  // when the window ends inside it and unclosed calls come first. `P` stands
  // for 3,000 bytes, more than the window holds.
  const std::string pad(3000, 'a');
  const struct {
    std::string text;
    std::string out;
  } cases[] = {
      {"F( F( P) )", "[[P] ]"},
      {"F( F( P)", "F( [P]"},
      {"F( F( (P) F(b)", "F( F( (P) [b]"},
      {"F( \")\" F( P \")\")", "F( \")\" [P \")\"]"},
      {"F( F( P) F(b", "F( [P] F(b"},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    text.replace(text.find('P'), 1, pad);
    Result r = run("#define F(x) [x]\n" + text + "\n");
    ASSERT_TRUE(r.ok) << r.log;
    std::string out = r.out;
    if (const size_t at = out.find(pad); at != std::string::npos) out.replace(at, pad.size(), "P");
    EXPECT_EQ(out, "\n" + c.out + "\n") << c.text;
  }
}

// #if expressions evaluate as the system's C preprocessor does.
TEST(Preprocessor, ConditionsMatchCpp) {
  if (access("/usr/bin/cpp", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/cpp";
  const char *exprs[] = {
      "2 - 1",
      "1 - 1",
      "0x10 == 16 && 010 == 8",
      "'a' == 97",
      "'\\n' == 10",
      "'\\x41' == 65",
      "'\\101' == 65",
      "'\\0'",
      "defined(X)",
      "defined X",
      "defined(NOPE)",
      "!defined(NOPE)",
      "NOPE",
      "X",
      "X + 1 == 2",
      "Y == 5",
      "F(3) == 6",
      "(1 + 2) * 3 == 9",
      "1 + 2 * 3 == 7",
      "7 / 2 == 3 && 7 % 2 == 1",
      "1 << 4 == 16",
      "256 >> 4 == 16",
      "~0 != 0",
      "!0",
      "!!7",
      "- -1 == 1",
      "-(-1) == 1",
      "6 & 3",
      "6 | 1",
      "6 ^ 6",
      "3 > 2 && 2 >= 2 && 1 < 2 && 2 <= 2",
      "1 || 0",
      "0 || 0",
      "0 && 1 / 0",
      "1 || 1 / 0",
      "10L == 10",
      "0x1fl == 31",
      "1 != 1",
      "((((1))))",
      "1 == 1 == 1",
      "2 == 2 != 0",
      "3 - 1 - 1",
      "100 / 10 / 5",
  };
  // One file, one #if block per expression, through both preprocessors.
  std::string text = "#define X 1\n#define Y 5\n#define F(a) a * 2\n";
  const size_t count = sizeof exprs / sizeof exprs[0];
  for (size_t i = 0; i < count; i++)
    text +=
        std::string("#if ") + exprs[i] + "\nyes" + std::to_string(i) + "\n#else\nno" + std::to_string(i) + "\n#endif\n";
  TempDir dir;
  std::string cmd = "/usr/bin/cpp -P " + dir.write("c.h", text);
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string cpp_out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) cpp_out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  Result r = run(text);
  ASSERT_TRUE(r.ok) << r.log;
  auto answer = [](const std::string &out, size_t i) {
    std::istringstream lines(out);
    std::string l;
    while (lines >> l) {
      if (l == "yes" + std::to_string(i)) return 1;
      if (l == "no" + std::to_string(i)) return 0;
    }
    return -1;
  };
  for (size_t i = 0; i < count; i++) {
    ASSERT_NE(answer(cpp_out, i), -1) << exprs[i];
    EXPECT_EQ(answer(r.out, i), answer(cpp_out, i)) << exprs[i];
  }
}

// Where the first occurrence of `token` in the output came from.
struct Located {
  const char *token;
  std::string file;
  uint64_t line;
};

template <size_t N>
void expect_located(const preproc_root *root, const std::string &out, const Located (&table)[N]) {
  for (const auto &w : table) {
    const char *file;
    uint64_t line;
    ASSERT_TRUE(preproc_locate(root, out.find(w.token), &file, &line));
    EXPECT_EQ(file, w.file) << w.token;
    EXPECT_EQ(line, w.line) << w.token;
  }
}

TEST(PreprocessorInclude, AnchorsMapLinesBackToFiles) {
  TempDir dir;
  dir.write("inc.idl", "a\nb\n#bogus\n");
  std::string top = dir.write("top.idl", "x\n#include \"inc.idl\"\ny\n");
  Result r = run("", top.c_str());
  EXPECT_FALSE(r.ok);
  std::string real = fs::canonical(dir.path()).string();
  EXPECT_NE(r.log.find("Invalid directive: " + real + "/inc.idl:3"), std::string::npos) << r.log;

  dir.write("inc.idl", "a\n\nb\n");
  LogCapture log;
  preproc_root root;
  ASSERT_TRUE(preproc_root_init(&root, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(korvoidl_preproc(&root, nullptr, top.c_str()));
  std::string out(root.out.data, root.out.len);
  EXPECT_EQ(out, "x\na\n\nb\n\ny\n");
  const Located where[] = {{"x", real + "/top.idl", 1},
                           {"a", real + "/inc.idl", 1},
                           {"b", real + "/inc.idl", 3},
                           {"y", real + "/top.idl", 3}};
  ASSERT_NO_FATAL_FAILURE(expect_located(&root, out, where));
  preproc_root_fini(&root);

  // An error in the including file after the #include names its own line.
  top = dir.write("top.idl", "#include \"inc.idl\"\n#define F(x) x\nF()\n");
  r = run("", top.c_str());
  EXPECT_NE(r.log.find(real + "/top.idl:3: Macro 'F'"), std::string::npos) << r.log;
  // Nested includes: the lines after each #include return to their file.
  dir.write("sub/c.idl", "c1\nc2\n");
  dir.write("sub/b.idl", "b1\n#include \"c.idl\"\nb3\n#bad\n");
  r = run("", dir.write("n.idl", "n1\n#include \"sub/b.idl\"\n").c_str());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("Invalid directive: " + real + "/sub/b.idl:4"), std::string::npos) << r.log;
  dir.write("sub/b.idl", "b1\n#include \"c.idl\"\nb3\n");
  std::string n = dir.write("n.idl", "n1\n#include \"sub/b.idl\"\nn3\n");
  ASSERT_TRUE(preproc_root_init(&root, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(korvoidl_preproc(&root, nullptr, n.c_str()));
  out.assign(root.out.data, root.out.len);
  const Located nested[] = {{"n1", real + "/n.idl", 1},
                            {"b1", real + "/sub/b.idl", 1},
                            {"c2", real + "/sub/c.idl", 2},
                            {"b3", real + "/sub/b.idl", 3},
                            {"n3", real + "/n.idl", 3}};
  ASSERT_NO_FATAL_FAILURE(expect_located(&root, out, nested));
  preproc_root_fini(&root);
  // An empty included file leaves one empty line.
  dir.write("empty.idl", "");
  r = run("", dir.write("e.idl", "#include \"empty.idl\"\nz\n").c_str());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "\nz\n");
  // An #include on a last line without a line break adds none.
  r = run("", dir.write("f.idl", "z\n#include \"inc.idl\"").c_str());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "z\na\n\nb\n");
}

TEST(PreprocessorInclude, SearchOrder) {
  TempDir dir;
  dir.write("src/pick.idl", "local\n");
  dir.write("one/pick.idl", "one\n");
  dir.write("two/pick.idl", "two\n");
  dir.write("two/only.idl", "two-only\n");
  fs::create_directories(fs::path(dir.path()) / "one" / "only.idl");  // a directory: passed over
  std::vector<std::string> dirs = {dir.path() + "/missing", dir.path() + "/one", dir.path() + "/two"};
  auto first_line = [](const std::string &s) { return s.substr(0, s.find('\n')); };
  std::string q = dir.write("src/q.idl", "#include \"pick.idl\"\n");
  std::string a = dir.write("src/a.idl", "#include<pick.idl>\n");
  std::string o = dir.write("src/o.idl", "#include <only.idl>\n");
  EXPECT_EQ(first_line(run("", q.c_str(), dirs).out), "local");
  EXPECT_EQ(first_line(run("", a.c_str(), dirs).out), "one");
  EXPECT_EQ(first_line(run("", o.c_str(), dirs).out), "two-only");
  fs::remove(fs::path(dir.path()) / "src/pick.idl");
  EXPECT_EQ(first_line(run("", q.c_str(), dirs).out), "one");
  EXPECT_FALSE(run("", a.c_str()).ok);  // angled: include directories only

  // Text mode: quoted names resolve against the include directories, never
  // against the filesystem root.
  Result r = run("#include \"pick.idl\"\n", nullptr, dirs);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(first_line(r.out), "one");
  r = run("#include \"etc/hostname\"\n#include \"../../../../../../etc/passwd\"\n");
  EXPECT_FALSE(r.ok);
  r = run("#include \"/etc/passwd\"\n");
  EXPECT_FALSE(r.ok);
}

TEST(PreprocessorInclude, RecursionEndsWithAnError) {
  TempDir dir;
  std::string self = dir.write("self.idl", "#include \"self.idl\"\n");
  Result r = run("", self.c_str());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("includes itself"), std::string::npos) << r.log;
  dir.write("b.idl", "#include \"c.idl\"\n");
  dir.write("c.idl", "#include \"b.idl\"\n");
  r = run("", dir.write("a.idl", "#include \"b.idl\"\n").c_str());
  EXPECT_FALSE(r.ok);
  // Including one file twice in a row is no recursion.
  dir.write("t.idl", "t\n");
  r = run("", dir.write("twice.idl", "#include \"t.idl\"\n#include \"t.idl\"\n").c_str());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "t\n\nt\n\n");
}

// Hostile text: deep nesting and stray bytes end cleanly.
TEST(Preprocessor, HostileInputEndsCleanly) {
  std::string deep(5000, '(');
  deep += "x";
  deep += std::string(5000, ')');
  const std::string cases[] = {
      "#define F(x) x\nF" + deep + "\n",
      "#if " + std::string(2000, '(') + "1" + std::string(2000, ')') + "\n#endif\n",
      std::string("a\0b\n#if 0\n\0\n#endif\n", 20),
      "\"unterminated // c\n'x\n",
      "#include <>\n",
      "#define A(x) A(x)\nA(A(A(1)))\n",
      "#define F(x) x\nF(" + std::string(100000, 'a') + "\n",
      "x \"" + std::string(100000, ' ') + "\n",
      std::string(100000, '(') + "\n",
  };
  for (const auto &c : cases) {
    Result r = run(c);
    (void)r;  // any outcome, as long as it ends
  }
  // Many uses on one long line cost what they cover; each two quotes enclose
  // a string literal, whose names stay.
  std::string many = "#define A x\n";
  for (int i = 0; i < 50000; i++) many += i % 1000 == 0 ? "A \" " : "A ";
  Result r = run(many);
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'x'), 25000);
}

}  // namespace

namespace {

using korvo::test::g_allocations_left;
using korvo::test::g_limited;

// Running out of memory anywhere ends the run with false, never a crash or a
// leak (checked under the sanitizers); with enough memory the run succeeds.
TEST(PreprocessorMemory, EveryAllocationMayFail) {
  TempDir dir;
  dir.write("inc.idl", "#define F(x, y) x ## y + G\nstruct S { long a; };\n");
  std::string top = dir.write("top.idl",
                              "#include \"inc.idl\"\n#define G 2 /* c */\n#if F(1, 0) == 10 + G\nF(p, q)\n"
                              "#else\nno\n#endif\n");
  const std::string expected = "\nstruct S { long a; };\n\n\n\npq + 2\n\n\n\n";
  long needed = -1;
  LogCapture log;
  for (long n = 0; n < 200000; n += (n < 400 ? 1 : 13)) {
    korvo::test::use_limited_allocation();
    g_allocations_left = n;
    g_limited = true;
    preproc_root root;
    bool ok = preproc_root_init(&root, nullptr, 0, nullptr, 0) && korvoidl_preproc(&root, nullptr, top.c_str());
    g_limited = false;
    std::string out = ok ? std::string(root.out.data, root.out.len) : std::string();
    preproc_root_fini(&root);
    korvo::test::use_c_allocation();
    if (ok) {
      EXPECT_EQ(out, expected);
      needed = n;
      break;
    }
  }
  EXPECT_GT(needed, 100);
}

}  // namespace
