// korvoidl as users run it: command line, usage text, exit status, output
// tree and overwrite policy, and refused IDL.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "korvoidl_process.h"

namespace {

using korvo::test::count_of;
using korvo::test::files_under;
using korvo::test::read_file;
using korvo::test::run_korvoidl;
using korvo::test::TempDir;
using korvo::test::write_file;
namespace fs = std::filesystem;

// kUsageFirst and kUsageLast are the two ends of the usage text. Counting both shows that the text
// came out whole and once, without repeating all of it in each row; UsageTextIsExact compares the
// lines between them. They must match the program's output byte for byte, spelling included.
const char *const kUsageFirst = "usage: korvoidl lang idl_path output_path [...]\n";
const char *const kUsageLast = "  --rpc                   Create rpc clinet/service files (cpp).\n";
// The same sentence ends the message of the "unknown language" row, so a language added to
// korvoidl changes both places as well as the {c | cpp | cs | java} line in UsageTextIsExact.
const char *const kBuilt = "the languages korvoidl generates are: c, cpp, cs, java";
// The match stops at the "v", so whatever version text follows does not affect the tests.
const char *const kBanner = "KorvoIDL Standalone v";
// Expected for option errors: a value outside the listed ones, an abbreviated option, a value
// given to a flag, and an option whose argument is missing. None of these prints the usage text.
const char *const kUnrecognized = "Unrecognized command line argparse.";

// For c this input gives seven files: three for the struct (header, type support header and
// source), three for the enum and one header for the constant N. OutputTreeAndOverwritePolicy
// lists them by name and LogPathTakesTheCompilerLines counts on 7, so a declaration added here
// changes both.
const char *const kIdl =
    "module A { struct Foo { @key long id; string<8> name; }; enum E { X, Y }; };\n"
    "const long N = 2 * 8;\n";

// One run of korvoidl and what must be seen of it. The run starts in a directory that holds
// in.idl, so args can use relative paths.
struct CommandRow {
  const char *name;
  std::vector<std::string> args;
  int status;
  bool usage;           // the usage text is printed
  // Null means that no message is checked, not that none is printed: the "missing input" row only
  // fixes the status and the absence of usage and Done.
  const char *message;  // printed on standard output, or null
  // Checked both ways: true asks for exactly one Done line, false for none at all.
  bool done;            // "Done" printed
};

// Fewer than three operands print the usage and answer 1, while -h prints the same text and
// answers 0. Help wins over a later mistake: "--log-level trace" answers 1 on its own, but 0 once
// -h stands before it. Operands past the third do not fail the run.
const CommandRow kCommands[] = {
    {"no operand", {}, 1, true, nullptr, false},
    {"help", {"-h"}, 0, true, nullptr, false},
    {"help before a wrong option", {"c", "-h", "--log-level", "trace"}, 0, true, nullptr, false},
    {"long help", {"--help"}, 0, true, nullptr, false},
    {"two operands", {"c", "x.idl"}, 1, true, nullptr, false},
    // A language or road without renderers says so, and which language works.
    {"unknown language",
     {"rust", "x.idl", "out"},
     1,
     false,
     "Unknown language rust: the languages korvoidl generates are: c, cpp, cs, java\n",
     false},
    {"cpp", {"cpp", "in.idl", "out"}, 0, false, nullptr, true},
    {"java", {"java", "in.idl", "out", "--examples", "--examples-compiler", "gcc"}, 0, false, nullptr, true},
    {"cs", {"cs", "in.idl", "out", "--examples"}, 0, false, nullptr, true},
    {"cs with a C compiler", {"cs", "in.idl", "out", "--examples-compiler", "gcc"}, 1, false, nullptr, false},
    {"language is case-sensitive", {"CPP", "in.idl", "out"}, 1, false, "Unknown language CPP", false},
    {"cs in capitals is no language", {"CS", "in.idl", "out"}, 1, false, kBuilt, false},
    {"language alone", {"cpp"}, 1, true, nullptr, false},
    {"rpc with c", {"c", "in.idl", "out", "--rpc"}, 1, false, "--rpc is built for cpp only", false},
    {"cpp rpc", {"cpp", "in.idl", "out", "--rpc"}, 0, false, nullptr, true},
    {"log level debug", {"c", "in.idl", "out", "--log-level=debug"}, 0, false, nullptr, true},
    {"log level in capitals", {"--log-level", "Debug", "c", "in.idl", "out"}, 0, false, nullptr, true},
    {"log level trace", {"c", "in.idl", "out", "--log-level=trace"}, 1, false, kUnrecognized, false},
    {"unknown compiler", {"c", "in.idl", "out", "--examples-compiler", "clang"}, 1, false, kUnrecognized, false},
    {"abbreviated option", {"c", "in.idl", "out", "--rep"}, 1, false, kUnrecognized, false},
    {"value for a flag", {"c", "in.idl", "out", "--replace=1"}, 1, false, kUnrecognized, false},
    {"missing final argument", {"c", "in.idl", "out", "--log-path"}, 1, false, kUnrecognized, false},
    {"missing input", {"c", "nosuch.idl", "out"}, 1, false, nullptr, false},
    {"extra operands ignored",
     {"c", "in.idl", "out", "more", "-I", "inc", "-D", "UNUSED_MACRO=1"},
     0,
     false,
     nullptr,
     true},
};

// Each row gets a directory of its own, so files generated for one language can't be found as
// already existing by the next row, and the rows can be reordered freely.
TEST(KorvoidlProgram, CommandLines) {
  for (const CommandRow &row : kCommands) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Written for all rows, also those that name another file. The rust row names x.idl, which
    // does not exist, and still expects the message about the language, so the language is judged
    // before a missing input is reported.
    write_file(dir.path() / "in.idl", kIdl);
    auto r = run_korvoidl(dir.path(), row.args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // The banner is expected exactly once in each run, whether it succeeds, fails or only prints
    // help.
    EXPECT_EQ(count_of(r.out, kBanner), 1u) << r.out;
    // Counting instead of searching also catches a usage text printed twice, or printed by a run
    // that should only give an error.
    EXPECT_EQ(count_of(r.out, kUsageFirst), row.usage ? 1u : 0u) << r.out;
    EXPECT_EQ(count_of(r.out, kUsageLast), row.usage ? 1u : 0u) << r.out;
    if (row.message != nullptr) {
      EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
    }
    // Together with the status this keeps failing runs from announcing success: the rows that
    // expect 1 all expect no Done line.
    EXPECT_EQ(count_of(r.out, " Done\n"), row.done ? 1u : 0u) << r.out;
  }
}

// CommandLines looks only at the first and last usage lines; here the whole text is compared, so
// any change to an option's description has to be made here too.
TEST(KorvoidlProgram, UsageTextIsExact) {
  TempDir dir;
  auto r = run_korvoidl(dir.path(), {"-h"});
  ASSERT_EQ(r.status, 0);
  // Drops what is printed before the usage, such as the banner. Nothing is cut at the end, so
  // output after the last usage line fails the comparison. Were the first line absent, find would
  // give npos and substr would throw std::out_of_range.
  const std::string usage = r.out.substr(r.out.find(kUsageFirst));
  // The std::string around kUsageFirst makes the + a string concatenation; the literals in between
  // are joined by the compiler into one before it applies.
  EXPECT_EQ(usage, std::string(kUsageFirst) +
                       "\n"
                       "positional arguments:\n"
                       "  <lang>                  Specify the language used by the template.\n"
                       "                          {c | cpp | cs | java}\n"
                       "  <idl_path>              Specify the idl to parse.\n"
                       "  <output_path>           Specify the output location where the code will be generated.\n"
                       "\n"
                       "optional arguments:\n"
                       "  -h, --help              Display this help message and exit.\n"
                       "  -I <directory>          Specify the include directory.\n"
                       "  -D <macro>              Specify the macro to be used by the preprocessor\n"
                       "  --log-path <file>       Place the log output into <file>.\n"
                       "  --log-level <level>     Specify the log level for the program.\n"
                       "                          {verbose | debug | info | warn | error | fatal}\n"
                       "  --replace               Overwrite existing files.\n"
                       "  --examples              Create example files.\n"
                       "  --examples-compiler     Create example compiler files.\n"
                       "    c, cpp                {gcc | msvc}\n"
                       "    cs                    {.net_framework_4.6.1 | .net_framework_4.8.1 | .net5 | .net6 | "
                       ".netcore3.1}\n"
                       "  --examples-target       Create example and compiler files of specified type.\n"
                       "                          <typename>\n" +
                       kUsageLast);
}

// Three runs share one output directory and their order matters: the first fills it, the second
// finds everything there, and the third replaces it.
TEST(KorvoidlProgram, OutputTreeAndOverwritePolicy) {
  TempDir dir;
  write_file(dir.path() / "in.idl", kIdl);
  // None of a, a/b and a/b/c exists yet, so this run also shows that korvoidl creates the missing
  // parent directories.
  auto first = run_korvoidl(dir.path(), {"c", "in.idl", "a/b/c"});
  ASSERT_EQ(first.status, 0) << first.out;
  // The vectors are compared element by element, so the list must keep the order files_under
  // returns, here ascending by byte: "E.h" stands before "ETypeSupport.h" because '.' sorts before
  // 'T'. One file too many fails as well as one too few.
  const std::vector<std::string> expected{
      "include/A/E.h", "include/A/ETypeSupport.h", "include/A/Foo.h",       "include/A/FooTypeSupport.h",
      "include/N.h",   "src/A_ETypeSupport.c",     "src/A_FooTypeSupport.c"};
  const fs::path out = dir.path() / "a/b/c";
  ASSERT_EQ(files_under(out), expected);

  // A second run writes nothing: every file is reported and the run is done.
  write_file(out / "include/A/Foo.h", "kept");
  auto second = run_korvoidl(dir.path(), {"c", "in.idl", "a/b/c"});
  // Files that already exist are no error: the run answers 0 and still prints Done.
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(count_of(second.out, "Already exists. This file will be ignored: "), expected.size()) << second.out;
  EXPECT_EQ(count_of(second.out, " Done\n"), 1u);
  // The messages alone would not prove that the file was left alone; the marker text put in place
  // of the generated header does.
  EXPECT_EQ(read_file(out / "include/A/Foo.h"), "kept");

  // With --replace every file is written again.
  auto third = run_korvoidl(dir.path(), {"--replace", "--log-level", "debug", "c", "in.idl", "a/b/c"});
  // The options stand before the operands in this run, unlike in most rows of kCommands, and must
  // be accepted there too.
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(count_of(third.out, "The file has been overwritten: "), expected.size()) << third.out;
  // The marker must be gone, which shows that the file was really written and not just reported.
  EXPECT_NE(read_file(out / "include/A/Foo.h"), "kept");
}

// The output path a/b/c needs a/b as a directory, but a regular file has that name. The run must
// fail with a message and not print Done.
TEST(KorvoidlProgram, OutputPathPreemptedByAFile) {
  TempDir dir;
  write_file(dir.path() / "in.idl", kIdl);
  fs::create_directories(dir.path() / "a");
  // An empty file is enough, since what stands in the way is that a/b is no directory, not what it
  // holds.
  write_file(dir.path() / "a/b", "");
  auto r = run_korvoidl(dir.path(), {"c", "in.idl", "a/b/c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Directory preempted by filename. failed to create directory: a/b"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, " Done\n"), 0u);
}

// A file that cannot be written fails the run, while the other files are
// still written.
TEST(KorvoidlProgram, FileThatCannotBeWrittenAnswersOne) {
  TempDir dir;
  write_file(dir.path() / "in.idl", kIdl);
  // A directory with the name of the header makes opening it for writing fail for any user.
  // Removing write permission would not do so for root, which test containers often run as.
  fs::create_directories(dir.path() / "out/include/A/Foo.h");
  auto r = run_korvoidl(dir.path(), {"c", "in.idl", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Can not overrite: "), std::string::npos) << r.out;
  // One file that failed is enough to withhold the Done line, even though the others were written.
  EXPECT_EQ(count_of(r.out, " Done\n"), 0u);
  // This source belongs to the same struct as the blocked header, so its presence shows that the
  // run went on after the failure.
  EXPECT_TRUE(fs::exists(dir.path() / "out/src/A_FooTypeSupport.c"));
}

// With --log-path the messages must move to the log file, not be copied there: none may be left on
// standard output.
TEST(KorvoidlProgram, LogPathTakesTheCompilerLines) {
  TempDir dir;
  write_file(dir.path() / "in.idl", kIdl);
  // Fills the output directory, so that the next run has one "Already exists" line to log for each
  // file.
  ASSERT_EQ(run_korvoidl(dir.path(), {"c", "in.idl", "out"}).status, 0);
  auto r = run_korvoidl(dir.path(), {"c", "in.idl", "out", "--log-path", "k.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count_of(r.out, "Already exists"), 0u) << r.out;
  std::string logged;
  // Takes any file whose name begins with k.log, so a suffix added to the given name does no harm;
  // rfind with position 0 is a "starts with" test. The directory order is unspecified, which is
  // fine because the joined text is only counted.
  for (const auto &e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("k.log", 0) == 0) logged += read_file(e.path());
  // Seven is the number of files the c output of kIdl has.
  EXPECT_EQ(count_of(logged, "Already exists. This file will be ignored: "), 7u) << logged;
}

// One IDL text that korvoidl must refuse, with the part of the message that has to appear.
struct RefusedRow {
  const char *name;
  const char *idl;
  const char *message;  // names the file and line, and the construct
};

const RefusedRow kRefused[] = {
    {"map", "struct S {\n  map<long, long> m;\n};\n", "in.idl:2: Unsupported type 'map<long, long>'"},
    {"fixed", "struct S {\n  fixed<5,2> f;\n};\n", "in.idl:2: Unsupported type 'fixed<5,2>'"},
    {"native", "\nnative N;\n", "in.idl:2: Native declarations are not supported"},
    {"fixed constant", "\nconst fixed F = 1.5d;\n", "in.idl:2: Unsupported constant type 'fixed'"},
    {"any", "struct S {\n  any a;\n};\n", "in.idl:2: Failed to find 'any'"},
    {"Object", "struct S {\n  Object o;\n};\n", "in.idl:2: Failed to find 'Object'"},
    // No grammar rule reads these: the message names the place and the construct.
    {"valuetype", "\nvaluetype V {\n  long x;\n};\n", "in.idl:2: valuetype declarations are not supported"},
    {"eventtype", "\neventtype E { };\n", "in.idl:2: eventtype declarations are not supported"},
    // Types no sample can have, or whose layout is unknown where they are used.
    {"huge array", "struct S {\n  long x[100000][100000][100000];\n};\n",
     "in.idl:2: Array 'x' has more than 268435456 elements"},
    {"bit_bound 0", "\n@bit_bound(0) bitmask B { F1 };\n", "in.idl:2: @bit_bound(0) is outside 1 to 64"},
    {"bit_bound 65", "\n@bit_bound(65) bitmask B { F1 };\n", "in.idl:2: @bit_bound(65) is outside 1 to 64"},
    {"flags past the bound", "\n@bit_bound(2) bitmask B { F1, F2, F3 };\n",
     "in.idl:2: Bitmask 'B' has 3 flags, more than its 2 bits"},
    {"itself by value", "struct S {\n  long x;\n  S inner;\n};\n",
     "in.idl:3: 'S' is used by value before its definition is complete"},
    {"forward by value", "struct T;\nstruct U {\n  T t;\n};\nstruct T { long x; };\n",
     "in.idl:3: 'T' is used by value before its definition is complete"},
    {"union branch by value", "union U switch (long) {\n  case 1: U u;\n};\n",
     "in.idl:2: 'U' is used by value before its definition is complete"},
    {"keylist member", "struct S { long x; };\n#pragma keylist S nosuch\n",
     "in.idl:2: #pragma keylist: 'S' has no member 'nosuch'"},
    {"keylist type", "struct S { long x; };\n#pragma keylist Nope x\n",
     "in.idl:2: #pragma keylist names no struct 'Nope'"},
    {"label twice", "union U switch (long) {\n  case 1: long a;\n  case 1: short b;\n};\n",
     "in.idl:3: Union 'U' has the label '1' twice"},
    {"two defaults", "union U switch (long) {\n  default: long a;\n  default: short b;\n};\n",
     "in.idl:3: Union 'U' has more than one default case"},
    {"long double", "struct S {\n  long double d;\n};\n", "'S::d' has a type without a type code"},
};

TEST(KorvoidlProgram, UnsupportedConstructsAnswerOne) {
  for (const RefusedRow &row : kRefused) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.path() / "in.idl", row.idl);
    auto r = run_korvoidl(dir.path(), {"c", "in.idl", "out"});
    EXPECT_EQ(r.status, 1);
    // Both streams are searched, so a row does not fix on which of them its message is printed.
    EXPECT_NE((r.out + r.err).find(row.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, " Done\n"), 0u);
    // A refusal of the front-end (file:line) comes before any file is written.
    if (std::string(row.message).rfind("in.idl:", 0) == 0) {
      // The output directory may be missing or present but empty. The exists test comes first so
      // that files_under is not asked about a directory that isn't there.
      EXPECT_TRUE(!fs::exists(dir.path() / "out") || files_under(dir.path() / "out").empty());
    }
  }
}

// "#pragma keylist" makes the named members the key, as @key does, also for
// a struct named without its module from inside the module.
TEST(KorvoidlProgram, PragmaKeylistMakesTheKey) {
  TempDir dir;
  write_file(dir.path() / "in.idl",
             "module M {\n  struct S { long id; string name; long v; };\n#pragma keylist S id name\n};\n"
             "struct T { long a; long b; };\n#pragma keylist ::T b\n");
  auto r = run_korvoidl(dir.path(), {"c", "in.idl", "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string s = read_file(dir.path() / "out/src/M_STypeSupport.c");
  // The quotes are part of the text searched for, so the whole string literal of a member has to
  // match and not just a piece of a longer one.
  EXPECT_NE(s.find("\"i(key,name=id)\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"'(key,name=name)\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"i(name=v)\""), std::string::npos) << s;
  const std::string t = read_file(dir.path() / "out/src/TTypeSupport.c");
  EXPECT_NE(t.find("\"i(name=a)\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"i(key,name=b)\""), std::string::npos) << t;
}

// What a type may still say of a type being defined: hold it in a sequence or
// by pointer.
TEST(KorvoidlProgram, IncompleteTypesThroughSequencesAndPointersAreKept) {
  TempDir dir;
  // Node refers to itself in the three permitted ways: in a sequence, with @external and with
  // @optional. The "itself by value" row of kRefused is the counterpart, where a plain member of
  // the same kind is refused.
  write_file(dir.path() / "in.idl",
             "struct Node {\n  long v;\n  sequence<Node> kids;\n  @external Node next;\n  @optional Node other;\n};\n");
  auto r = run_korvoidl(dir.path(), {"c", "in.idl", "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Large inputs cost memory in proportion: a hundred thousand macro
// definitions, or a struct of a hundred thousand members, are compiled
// within a bound on the peak resident memory of the korvoidl process (read
// from its resource usage; never its time). An address-sanitizer build keeps
// freed memory aside on purpose, so there the bound says nothing.
TEST(KorvoidlProgram, LargeInputsStayWithinAMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  // GTEST_SKIP returns from the test, and the rest of the body is not even compiled in such a
  // build.
  GTEST_SKIP() << "resident memory is not the program's own under the address sanitizer";
#else
  struct Case {
    const char *name;
    std::string idl;
    // In kilobytes, the unit in which Linux reports ru_maxrss: 200 * 1024 = 204800 kB, or 200 MiB.
    long bound_kb;
  };
  // The members in ten structs: a type description holds at most 65535 records.
  std::string defines, members = "module A {\n";
  for (int i = 0; i < 100000; ++i) {
    defines += "#define M" + std::to_string(i) + " " + std::to_string(i) + "\n";
    // Opens a new struct at each multiple of 10000 and closes the one before it, except at 0,
    // where none is open. So m0 to m9999 fall in S0, m10000 starts S1, and S9 is left open for the
    // line after the loop to close.
    if (i % 10000 == 0) members += (i == 0 ? "  struct S" : "  };\n  struct S") + std::to_string(i / 10000) + " {\n";
    members += "    long m" + std::to_string(i) + ";\n";
  }
  // The macros alone declare nothing to generate. This struct gives the run an output, under the
  // same name A::S0 as in the other case, so one file check serves both.
  defines += "module A { struct S0 { long x; }; };\n";
  members += "  };\n};\n";
  const Case cases[] = {
      {"100k #define lines", defines, 200 * 1024},
      {"100k members", members, 200 * 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "in.idl", c.idl);
    // Here korvoidl is started directly and the child stays in the test's working directory, so
    // both paths include the temporary directory. They are built before the fork, which leaves the
    // child little to do.
    const std::string in = (dir.path() / "in.idl").string(), out = (dir.path() / "out").string();
    std::fflush(stdout);  // nothing buffered is written twice
    // Forked by hand because wait4 reports the resource usage of exactly the child it waited for.
    // The RUSAGE_CHILDREN figure of getrusage is the maximum over all children so far, so the
    // first case would blur the second.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves with _exit, so that it runs none of the test program's exit handlers. 126
      // stands for a failed redirection and 127 for a failed exec, which keeps both apart from
      // korvoidl's own 0 and 1.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      // Returns only on failure. The closing null needs its cast because a variadic call does not
      // convert it to a pointer by itself.
      execl(KORVOIDL_PATH, KORVOIDL_PATH, "c", in.c_str(), out.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    // The exit status has a meaning only for a process that exited by itself; one ended by a
    // signal, for instance for lack of memory, stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "out/src/A_S0TypeSupport.c"));
    // Printed also when the bound holds, so the log shows how much room is left under it.
    std::printf("[ large input ] %s: peak resident memory %ld kB\n", c.name, usage.ru_maxrss);
    EXPECT_LT(usage.ru_maxrss, c.bound_kb) << "kB";
  }
#endif
}

}  // namespace
