// The option scanner against a table of command lines: what each call
// returns, the final operand order and x_optind, and the exact error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "x_getopt.h"

namespace {

// Feeds a table of command lines to the option scanner and compares return values, arguments,
// operand order and printed text with what each row expects. The table test builds a writable
// argv, resets the scanner, redirects standard error through a small capture class and calls the
// scanner until the row ends. The scanner keeps state between calls, so x_getopt_reset must come
// before each new command line. Two smaller tests check that the argument texts stay intact and
// that an unknown letter lands in x_optopt.
int g_flag = 0;

// Values from 0x100 up cannot collide with a short option letter. The two dup entries carry
// different values, which makes --dup ambiguous, and flagged stores 7 in g_flag while the call
// returns 0. The row with the null name ends the table, since no length is passed to the scanner.
const x_option kLong[] = {
    {"help", 0, nullptr, 'h'},      {"log-path", 1, nullptr, 0x100}, {"log-level", 1, nullptr, 0x101},
    {"replace", 0, nullptr, 0x102}, {"examples", 0, nullptr, 0x103}, {"dup", 0, nullptr, 0x200},
    {"dup", 0, nullptr, 0x201},     {"flagged", 0, &g_flag, 7},      {nullptr, 0, nullptr, 0},
};

struct Step {
  int ret;
  const char *arg;  // expected x_optarg, null for none
};

struct Row {
  const char *name;
  std::vector<const char *> argv;  // without the program name
  const char *optstring;
  bool with_table;
  bool opterr;
  // A row lists one step per call. The silent row has two bad arguments but one step, because the
  // loop stops at the first error.
  std::vector<Step> steps;             // up to and including -1 or an error
  // Compared only when the last step is END; rows that end in an error leave it empty.
  std::vector<const char *> operands;  // after -1: argv[x_optind..]
  const char *err;                     // everything printed on standard error
};

constexpr int END = -1;

// In the row for moved operands, -I stands last on the command line, so it must fail rather than
// take c, which the scan has already passed over.
const Row kRows[] = {
    {"options after operands",
     {"c", "x.idl", "out", "-I", "inc", "--replace"},
     "I:D:h",
     true,
     true,
     {{'I', "inc"}, {0x102, nullptr}, {END, nullptr}},
     {"c", "x.idl", "out"},
     ""},
    {"options before operands",
     {"-I", "inc", "c", "x.idl", "out"},
     "I:D:h",
     true,
     true,
     {{'I', "inc"}, {END, nullptr}},
     {"c", "x.idl", "out"},
     ""},
    {"options between operands",
     {"c", "-I", "inc", "x.idl", "out", "--replace"},
     "I:D:h",
     true,
     true,
     {{'I', "inc"}, {0x102, nullptr}, {END, nullptr}},
     {"c", "x.idl", "out"},
     ""},
    {"abbreviation refused", {"--rep"}, "I:D:h", true, true, {{'?', nullptr}}, {}, "no such a option: rep\n"},
    {"longer name refused", {"--replacex"}, "I:D:h", true, true, {{'?', nullptr}}, {}, "no such a option: replacex\n"},
    {"attached long argument",
     {"--log-level=debug", "a"},
     "I:D:h",
     true,
     true,
     {{0x101, "debug"}, {END, nullptr}},
     {"a"},
     ""},
    {"separate long argument",
     {"a", "--log-level", "debug"},
     "I:D:h",
     true,
     true,
     {{0x101, "debug"}, {END, nullptr}},
     {"a"},
     ""},
    {"argument to a flag option",
     {"--replace=1"},
     "I:D:h",
     true,
     true,
     {{'?', nullptr}},
     {},
     "no argument for replace\n"},
    {"unknown long with value",
     {"--nosuch=3"},
     "I:D:h",
     true,
     true,
     {{'?', nullptr}},
     {},
     "no such a option: nosuch=3\n"},
    {"unknown long, empty table", {"--help"}, "h", false, true, {{'?', nullptr}}, {}, "prog: invalid option -- -\n"},
    {"ambiguous long", {"--dup"}, "h", true, true, {{'?', nullptr}}, {}, "ambiguous option: dup\n"},
    {"attached short argument", {"-Ifoo"}, "I:D:h", true, true, {{'I', "foo"}, {END, nullptr}}, {}, ""},
    {"moved operands are no argument",
     {"c", "x.idl", "out", "-I"},
     "I:D:h",
     true,
     true,
     {{'?', nullptr}},
     {},
     "prog: option requires an argument -- I\n"},
    {"colon mode for a missing argument",
     {"-I"},
     ":I:",
     false,
     true,
     {{':', nullptr}},
     {},
     "prog: option requires an argument -- I\n"},
    {"operand taken as argument",
     {"c", "-I", "x.idl", "out"},
     "I:D:h",
     true,
     true,
     {{'I', "x.idl"}, {END, nullptr}},
     {"c", "out"},
     ""},
    {"invalid short option", {"-x"}, "I:D:h", true, true, {{'?', nullptr}}, {}, "prog: invalid option -- x\n"},
    {"silent when opterr is 0", {"-x", "--nosuch"}, "I:D:h", true, false, {{'?', nullptr}}, {}, ""},
    {"double dash ends options",
     {"-h", "--", "-I", "x"},
     "I:D:h",
     true,
     true,
     {{'h', nullptr}, {END, nullptr}},
     {"-I", "x"},
     ""},
    {"operands before double dash keep order",
     {"a", "-h", "--", "-b"},
     "h",
     false,
     true,
     {{'h', nullptr}, {END, nullptr}},
     {"a", "-b"},
     ""},
    {"lone dash and empty element skipped",
     {"-", "", "-h", "a"},
     "h",
     false,
     true,
     {{'h', nullptr}, {END, nullptr}},
     {"a"},
     ""},
    {"long argument missing at the end",
     {"a", "--log-level"},
     "I:D:h",
     true,
     true,
     {{'?', nullptr}},
     {},
     "prog: option requires an argument -- log-level\n"},
    {"plus mode stops at an operand", {"a", "-h"}, "+h", false, true, {{END, nullptr}}, {"a", "-h"}, ""},
    {"minus mode returns operands in order",
     {"a", "-h", "b"},
     "-h",
     false,
     true,
     {{1, "a"}, {'h', nullptr}, {1, "b"}, {END, nullptr}},
     {},
     ""},
    {"flag pointer", {"--flagged"}, "h", true, true, {{0, nullptr}, {END, nullptr}}, {}, ""},
};

// Collects what the scanner prints on standard error during one row.
class StderrCapture {
 public:
  StderrCapture() {
    // Flushes text buffered earlier, so that it reaches the real standard error and not the
    // capture file.
    std::fflush(stderr);
    file_ = std::tmpfile();
    // Keeps a second descriptor for the real standard error; finish() needs it to undo the
    // redirection.
    saved_ = dup(fileno(stderr));
    dup2(fileno(file_), fileno(stderr));
  }
  // Call it once per object: it restores standard error, closes both handles and returns the text.
  // There is no destructor to do this instead.
  std::string finish() {
    // Must precede dup2, or text still in the buffer would go to the real standard error and be
    // lost to the test.
    std::fflush(stderr);
    dup2(saved_, fileno(stderr));
    close(saved_);
    std::string text;
    // The writes went through a duplicate descriptor that shares this file's offset, so reading
    // has to start over from the beginning.
    std::rewind(file_);
    // An int holds EOF apart from a byte of value 0xff.
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    std::fclose(file_);
    return text;
  }

 private:
  FILE *file_;
  int saved_;
};

TEST(XGetopt, Table) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> texts{"prog"};
    for (const char *a : row.argv) texts.emplace_back(a);
    std::vector<char *> argv;
    // Pointers are taken only after texts is complete, because a growing vector may move short
    // strings and leave earlier pointers dangling.
    for (std::string &t : texts) argv.push_back(t.data());
    const int argc = static_cast<int>(argv.size());
    // Added after argc is computed, so the terminator is not counted.
    argv.push_back(nullptr);

    x_getopt_reset();
    x_opterr = row.opterr ? 1 : 0;
    // Cleared for each row, so the final check for 7 holds only while the flagged row is the last
    // in the table.
    g_flag = 0;
    StderrCapture err;
    std::vector<Step> got;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      // A negative start value shows whether the scanner wrote the table index.
      int index = -5;
      int r = row.with_table ? x_getopt_long(argc, argv.data(), row.optstring, kLong, &index)
                             : x_getopt(argc, argv.data(), row.optstring);
      got.push_back({r, x_optarg});
      if (r == END || r == '?' || r == ':') break;
      if (r >= 0x100 || r == 0) {
        EXPECT_GE(index, 0);
      }
    }
    // Runs before the first ASSERT, which would leave the test with standard error still
    // redirected.
    std::string printed = err.finish();
    x_opterr = 1;

    // Guards the indexing below when the scanner stopped early; the loop above cannot collect more
    // entries than there are steps.
    ASSERT_EQ(got.size(), row.steps.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ret, row.steps[i].ret) << "call " << i;
      EXPECT_STREQ(got[i].arg, row.steps[i].arg) << "call " << i;
    }
    EXPECT_EQ(printed, row.err);
    // Reordering the operands must leave the terminator in place.
    EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
    if (row.steps.back().ret == END) {
      // For the first row argc is 7 and x_optind ends at 4, so the range holds c, x.idl and out.
      std::vector<std::string> operands(argv.begin() + x_optind, argv.begin() + argc);
      EXPECT_EQ(operands, std::vector<std::string>(row.operands.begin(), row.operands.end()));
    }
  }
  EXPECT_EQ(g_flag, 7);
}

TEST(XGetopt, ElementTextsAreNeverChanged) {
  std::vector<std::string> texts{"prog", "c", "--log-level=debug", "-Iinc", "x"};
  std::vector<std::string> before = texts;
  std::vector<char *> argv;
  for (std::string &t : texts) argv.push_back(t.data());
  x_getopt_reset();
  while (x_getopt_long(static_cast<int>(argv.size()), argv.data(), "I:", kLong, nullptr) != END) {
  }
  // Each element is read up to its zero byte, so cutting --log-level=debug at the equals sign
  // would show up here. Sorting both lists ignores the reordering, which is allowed.
  std::vector<std::string> after(argv.begin(), argv.end());
  std::sort(after.begin(), after.end());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
}

TEST(XGetopt, InvalidOptionSetsOptopt) {
  std::vector<std::string> texts{"prog", "-q"};
  std::vector<char *> argv{texts[0].data(), texts[1].data()};
  x_getopt_reset();
  x_opterr = 0;
  EXPECT_EQ(x_getopt(2, argv.data(), "h"), '?');
  x_opterr = 1;
  // q is not in the option string h, so the call returns a question mark and the letter is found
  // here.
  EXPECT_EQ(x_optopt, 'q');
}

}  // namespace
