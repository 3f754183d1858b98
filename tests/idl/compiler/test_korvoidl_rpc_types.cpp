// korvoidl cpp --rpc as a user runs it: what it writes (and never writes
// outside the output folder), every generated file compiled by g++ as C++17
// with warnings as errors, and the value classes at work in a program of our
// own (built with the sanitizers of this build): defaults, moves, copies,
// conversions, union equality and printing, and a round trip through the type
// support's serialized form.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "idl/compiler/korvoidl_process.h"
#include "str_cat.h"

namespace {

using korvo::test::cat;
using korvo::test::files_under;
using korvo::test::quoted;
using korvo::test::read_file;
using korvo::test::run_korvoidl;
using korvo::test::run_shell;
using korvo::test::TempDir;
using korvo::test::write_file;
namespace fs = std::filesystem;

// The one service definition that two tests share. It mixes in, inout and out parameters, an
// operation without any, a readonly attribute, a derived structure, an enumeration, an optional
// member and a sequence typedef, so one run generates code for each. The module, interface and
// operation names reappear in the expected paths and in the constant demo_Calc_add_Hash, so a
// rename here has to be carried there.
const char *const kCalcIdl = R"(
module demo {
  enum Mode { FAST, @value(7) EXACT };
  struct Base { long id; };
  struct Point : Base { double x; double y; string label; Mode mode; @optional long extra; };
  typedef sequence<long> Longs;
  @DDSService
  interface Calc {
    long add(in long a, inout long b);
    void rename(in string old_name, out string new_name);
    void ping();
    readonly attribute long speed;
    Point move(in Point p, in Mode m, in Longs steps);
  };
};
)";

// Each type serves a part of kValueProgram. Holder has every kind of member that copies, moves and
// conversions must handle. Memo is small enough to spell out its bytes by hand: for id 7 and note
// "hi" the body is 7 in four bytes, then member id 1 with length 7, which is the four-byte text
// length 3 plus 'h', 'i' and the ending zero. An absent note leaves only the header with length 0.
// Derived adds a base part, and Choice has a default branch that label 77 falls into.
const char *const kValueIdl = R"(
module vt {
  struct Inner { long n; string s; };
  struct Holder {
    string text;
    sequence<long> nums;
    sequence<string> names;
    @optional long maybe;
    @optional string note;
    Inner inner;
    long grid[2][3];
  };
  struct Memo { long id; @optional string note; };
  struct Derived : Inner { long k; };
  union Choice switch (unsigned long) { case 1: long a; case 2: Inner in_; default: octet raw; };
};
)";

// Builds the flags from the KORVO_TEST_SANITIZE string. An empty setting gives an empty string,
// since a bare -fsanitize= would not be a usable flag; "address,undefined" gives "
// -fsanitize=address,undefined -fno-sanitize-recover=all". The leading space lets the caller join
// the result straight onto a command. Without the no-recover flag an undefined-behaviour report
// would be printed and the program could still end with status 0, which build_and_run would take
// as success.
std::string sanitize_flags() {
  const std::string sanitize = KORVO_TEST_SANITIZE;
  return sanitize.empty() ? "" : " -fsanitize=" + sanitize + " -fno-sanitize-recover=all";
}

// Takes the output folder itself and appends "include", so callers must not pass the include
// folder. Each path is quoted because the result becomes part of a shell command, and each flag
// starts with a space so that the text can follow the compiler's options directly.
std::string includes(const fs::path &out) {
  return cat(" -I", quoted(KORVO_INCLUDE_DIR), " -I", quoted(KORVO_RPC_INCLUDE_DIR), " -I",
             quoted((out / "include").string()));
}

// The user's own files in the working directory, which no run may touch.
const std::vector<std::pair<std::string, std::string>> kUserFiles = {
    {"temp.idl", "module mine { struct Keep { long k; }; };\n"},
    {"types.cmake", "# my own list\n"},
    {"CMakeLists.txt", "project(mine)\n"},
    {"Calc_client.cpp", "int main() { return 42; }\n"},
};

// Each case fills a folder with the user's files, runs the compiler there, then checks the
// contents of those files and the name of every file present afterwards. Two of the cases end in a
// refusal, so the promise is checked for failed runs as well as for a successful one.
TEST(RpcTypes, NothingOutsideTheOutputFolderIsTouched) {
  struct Case {
    const char *name;
    const char *idl;
    int status;
  };
  // The name is more than a label: for a failing case the check at the end of the loop looks for
  // the word "service" in it to choose the expected message. "an interface that is no service"
  // therefore expects the DDSService message and "a long double" expects the other one. A new
  // failing case with a third message needs that choice extended.
  const Case cases[] = {
      {"a service", kCalcIdl, 0},
      {"an interface that is no service", "module m { interface Plain { void f(); }; };\n", 1},
      {"a long double", "struct S { long double v; };\n@DDSService interface I { void f(in S s); };\n", 1},
  };
  for (const Case &c : cases) {
    // A folder per case, so that files left by one run are not taken for the work of the next.
    TempDir dir;
    // These must be in place before the run, as the test is about files that already exist. Some
    // have names that the compiler also uses for its own output, such as types.cmake and
    // CMakeLists.txt, so writing to the working directory instead of out/ would change their text.
    for (const auto &[name, text] : kUserFiles) write_file(dir.path() / name, text);
    write_file(dir.path() / "calc.idl", c.idl);
    // The input and the output folder are given as relative paths and the run starts in the case's
    // folder, so a file written to the wrong relative place still lands where the listing below
    // can see it.
    auto r = run_korvoidl(dir.path(), {"cpp", "calc.idl", "out", "--rpc"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const auto &[name, text] : kUserFiles) EXPECT_EQ(read_file(dir.path() / name), text) << c.name << name;
    for (const std::string &f : files_under(dir.path())) {
      // The two sides differ only when a file called temp.idl sits somewhere other than the top
      // folder. For "out/temp.idl" the left side is true and the right side false, so an
      // intermediate file left in the output folder fails the test too, although the next check
      // would accept its place.
      EXPECT_EQ(fs::path(f).filename() == "temp.idl", f == "temp.idl") << c.name << ": " << f;
      // Everything new is under the output folder.
      bool user = false;
      for (const auto &[name, text] : kUserFiles) user = user || f == name;
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test: "out/src/a.cpp" passes, while "other/out/a.cpp" does not.
      EXPECT_TRUE(user || f == "calc.idl" || f.rfind("out/", 0) == 0) << c.name << ": " << f;
    }
    // A refusal must also say why, and on standard output, since r.out is the text searched here
    // and r.err is not.
    if (c.status != 0) {
      EXPECT_NE(r.out.find(c.status != 0 && std::string(c.name).find("service") != std::string::npos
                               ? "[RPC] Interface Plain is required DDSService"
                               : "long double"),
                std::string::npos)
          << c.name << r.out;
    }
  }
}

// Works in two stages: the loop turns the generated files into a list of compile jobs, one "kind
// path" pair per line, and a small shell script then checks each job with g++. The checks between
// the stages make sure that the list is neither empty nor missing the service's own files.
TEST(RpcTypes, EveryGeneratedFileCompilesAsCxx17) {
  TempDir dir;
  write_file(dir.path() / "calc.idl", kCalcIdl);
  auto r = run_korvoidl(dir.path(), {"cpp", "calc.idl", "out", "--rpc"});
  // Stops the test here on failure, because everything below reads files that only a successful
  // run leaves behind.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path out = dir.path() / "out";
  std::vector<std::string> files = files_under(out);
  const std::string types = read_file(out / "types.cmake");
  size_t sources = 0, headers = 0;
  std::string list;
  for (const std::string &f : files) {
    // The length test comes first because f.size() - 4 is unsigned: for a three-letter name it
    // would wrap to a huge position and compare would throw.
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".cpp") == 0) {
      // The generated sources are listed; the examples beside them are not.
      EXPECT_EQ(types.find("${CMAKE_CURRENT_LIST_DIR}/" + f) != std::string::npos, f.rfind("src/", 0) == 0) << f;
      // The path stays relative to out/, as the script puts "out/" in front of it. The examples
      // are listed here as well, so they have to compile without warnings even though types.cmake
      // leaves them out.
      list += "src " + f + "\n";
      sources++;
    } else if (f.size() > 4 && f.compare(f.size() - 4, 4, ".hpp") == 0) {
      // Counted before the skip below, so the total covers every generated header and not just
      // those that get a compile job.
      headers++;
      // A type-support header includes its value-class header first, so
      // compiling it alone compiles both alone; other headers go alone.
      const std::string stem = f.substr(0, f.size() - 4);
      // With both X.hpp and XTypeSupport.hpp present, X.hpp is skipped. XTypeSupport.hpp is kept,
      // because the search for its own partner looks for XTypeSupportTypeSupport.hpp and finds
      // nothing.
      if (std::find(files.begin(), files.end(), stem + "TypeSupport.hpp") != files.end()) continue;
      // Cuts the eight characters of "include/" so that the name reads as a user would include it:
      // "include/demo/Calc.hpp" becomes "demo/Calc.hpp". The cut is made by length alone and
      // relies on every generated header lying under include/.
      list += "hdr " + f.substr(std::string("include/").size()) + "\n";
    }
  }
  // One hash constant per operation, at global scope under its flat name.
  EXPECT_NE(read_file(out / "include/demo/Calc_add_Hash.hpp")
                .find("const dds_UnsignedLong demo_Calc_add_Hash = (4235783220u);"),
            std::string::npos);
  // The service's own files: its interface code and the examples.
  for (const char *f : {"include/demo/Calc.hpp", "src/demo_Calc.cpp", "demo_Calc_client.cpp", "demo_Calc_service.cpp",
                        "CMakeLists.txt"})
    EXPECT_TRUE(std::find(files.begin(), files.end(), f) != files.end()) << f;
  // Lower bounds rather than exact counts, so that extra generated files do not break the test.
  // They guard the compile step, which would have little to say about a run that generated almost
  // nothing.
  EXPECT_GT(sources, 20u);
  EXPECT_GT(headers, 40u);
  write_file(dir.path() / "list.txt", list);
  // Each source, and each header alone in a translation unit of its own.
  const std::string flags = "g++ -std=c++17 -Wall -Wextra -Werror" + includes(out);
  // The script takes the kind and the path as its two arguments. A source is checked where it
  // lies; a header is included by a one-line source in a temporary folder, so nothing included
  // earlier can hide a missing include. The set -e matters: without it the final rm would decide
  // the exit status and a failed compile would count as success.
  write_file(dir.path() / "one.sh", cat("set -e\nkind=$1; f=$2; t=$(mktemp -d)\n", "if [ $kind = src ]; then ", flags,
                                        " -fsyntax-only out/$f;\n", "else echo \"#include <$f>\" > $t/alone.cpp; ",
                                        flags, " -fsyntax-only $t/alone.cpp; fi\n", "rm -rf $t\n"));
  // With -L 1 each line of the list becomes one call of the script, its two words arriving as $1
  // and $2, and -P 2 keeps two calls running at once. After a failed compile xargs goes on with
  // the other lines and ends with a nonzero status, so one run reports all the broken files.
  auto compiled = run_shell(dir.path(), "xargs -P 2 -L 1 bash one.sh < list.txt");
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

// CHECK counts a failure and goes on, and "values ok" is printed only if the count is still zero
// at the end. The values build on each other: a is filled, b and c are copied from it, c moves
// into d and d into e, and e is then converted, serialized and printed, so a change to an early
// step reaches the later ones. Inside the encodings loop the name e means the table entry instead.
// Printing 255 after the union shows the stream is still decimal, as a leftover hexadecimal mode
// would give "ff".
const char *const kValueProgram = R"(
#include <iostream>
#include <sstream>
#include <vt/Holder.hpp>
#include <vt/HolderTypeSupport.hpp>
#include <vt/Choice.hpp>
#include <vt/ChoiceTypeSupport.hpp>
#include <vt/Memo.hpp>
#include <vt/Derived.hpp>
#include <vt/MemoTypeSupport.hpp>
#include <cstring>

static int failures = 0;
#define CHECK(x) do { if (!(x)) { std::cerr << "FAILED: " #x " (line " << __LINE__ << ")\n"; failures++; } } while (0)

int main() {
  using vt::Holder;
  // Defaults: empty library texts, empty sequences, allocated optional members.
  Holder a;
  CHECK(a.text() != nullptr && a.text()[0] == '\0');
  CHECK(a.nums().empty() && a.names().empty());
  CHECK(a.maybe() != nullptr && *a.maybe() == 0);
  CHECK(a.note() != nullptr && *a.note() != nullptr && (*a.note())[0] == '\0');
  CHECK(a.inner().s() != nullptr && a.inner().n() == 0);

  a.text(dds_strdup("hello"));
  a.nums() = {1, 2, 3};
  a.names().push_back(dds_strdup("x"));
  a.names().push_back(dds_strdup("y"));
  *a.maybe() = 7;
  a.note(new dds_String(dds_strdup("remember")));
  a.inner().n() = 4;
  a.grid()[1][2] = 9;

  // Copies compare equal by value (texts by content) and are independent.
  Holder b(a);
  CHECK(b == a);
  CHECK(b.text() != a.text());
  b.nums().push_back(4);
  CHECK(b != a);

  // Copy assignment replaces sequence elements; it never appends.
  Holder c;
  c.nums() = {9, 9, 9, 9, 9};
  c.names().push_back(dds_strdup("old"));
  c = a;
  CHECK(c.nums() == a.nums());
  CHECK(c.names().size() == 2);
  CHECK(c == a);

  // Self-assignment changes nothing.
  Holder &same = c;
  c = same;
  CHECK(c == a);

  // A moved-from value stays valid and is destroyed without a double free.
  Holder d(std::move(c));
  CHECK(d == a);
  CHECK(c.text() != nullptr && c.text()[0] == '\0');
  CHECK(c.maybe() == nullptr);
  Holder e;
  e = std::move(d);
  CHECK(e == a);
  CHECK(d.text() != nullptr && d.text()[0] == '\0');
  CHECK(d.maybe() == nullptr);

  // A derived value moves with its base part.
  vt::Derived derived;
  derived.n() = 3;
  derived.s(dds_strdup("base text"));
  derived.k() = 4;
  vt::Derived moved_derived(std::move(derived));
  CHECK(moved_derived.n() == 3 && moved_derived.k() == 4 && std::strcmp(moved_derived.s(), "base text") == 0);
  vt::Derived assigned_derived;
  assigned_derived = std::move(moved_derived);
  CHECK(assigned_derived.n() == 3 && assigned_derived.k() == 4 && std::strcmp(assigned_derived.s(), "base text") == 0);

  // Conversions leave their library sequences with the value, which frees them.
  for (int i = 0; i < 3; i++) {
    vt::Holder_DataType record = e.convertToDataType();
    CHECK(dds_LongSeq_length(record.nums) == 3);
    CHECK(dds_StringSeq_length(record.names) == 2);
  }

  // Through the type support's serialized form and back.
  size_t size = 0;
  void *bytes = vt_HolderTypeSupport_serialize(&e, &size);
  CHECK(bytes != nullptr && size > 0);
  Holder *back = vt_HolderTypeSupport_deserialize(bytes, size);
  CHECK(back != nullptr && *back == e);
  CHECK(back != nullptr && back->grid()[1][2] == 9 && *back->maybe() == 7);
  CHECK(back != nullptr && back->note() != nullptr && std::strcmp(*back->note(), "remember") == 0);
  vt_HolderTypeSupport_free(back);
  dds_free(bytes);
  // An absent optional member travels as absent.
  Holder f;
  f.maybe(nullptr);
  f.note(nullptr);
  bytes = vt_HolderTypeSupport_serialize(&f, &size);
  back = vt_HolderTypeSupport_deserialize(bytes, size);
  CHECK(back != nullptr && back->maybe() == nullptr && back->note() == nullptr && *back == f);
  vt_HolderTypeSupport_free(back);
  dds_free(bytes);

  // An optional text is laid out as the library keeps it (the text itself,
  // null when absent): after the encapsulation, the id, then the member's
  // header (id 1, length) and the text with its length.
  struct Encoded {
    const char *note;
    std::vector<unsigned char> body;
  };
  const Encoded encodings[] = {
      {"hi", {7, 0, 0, 0, 1, 0, 7, 0, 3, 0, 0, 0, 'h', 'i', 0}},
      {nullptr, {7, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const Encoded &e : encodings) {
    vt::Memo memo;
    memo.id() = 7;
    memo.note(e.note != nullptr ? new dds_String(dds_strdup(e.note)) : nullptr);
    bytes = vt_MemoTypeSupport_serialize(&memo, &size);
    CHECK(bytes != nullptr && size >= 4 + e.body.size());
    if (bytes != nullptr && size >= 4 + e.body.size())
      CHECK(std::memcmp(static_cast<unsigned char *>(bytes) + 4, e.body.data(), e.body.size()) == 0);
    vt::Memo *memo_back = vt_MemoTypeSupport_deserialize(bytes, size);
    CHECK(memo_back != nullptr && *memo_back == memo);
    CHECK(memo_back != nullptr && (memo_back->note() == nullptr) == (e.note == nullptr));
    vt_MemoTypeSupport_free(memo_back);
    dds_free(bytes);
  }

  // Unions: equal only with equal discriminators and equal values.
  vt::Choice x, y, z;
  x.a(5);
  y.a(5);
  CHECK(x == y);
  y.a(6);
  CHECK(x != y);
  vt::Inner inner;
  z.in_(inner);
  CHECK(z != x);
  bool threw = false;
  try { (void)z.a(); } catch (const std::runtime_error &) { threw = true; }
  CHECK(threw);
  bytes = vt_ChoiceTypeSupport_serialize(&x, &size);
  vt::Choice *xb = vt_ChoiceTypeSupport_deserialize(bytes, size);
  CHECK(xb != nullptr && *xb == x);
  vt_ChoiceTypeSupport_free(xb);
  dds_free(bytes);

  // The default branch prints its octet in hexadecimal; the stream's flags stay.
  vt::Choice r;
  r._d(77);
  r.raw() = 0xab;
  std::ostringstream os;
  const auto flags = os.flags();
  os << r;
  CHECK(os.flags() == flags);
  CHECK(os.str().find("raw: <ab") != std::string::npos);
  os << 255;
  CHECK(os.str().find("255") != std::string::npos);
  std::ostringstream hs;
  hs << e;
  CHECK(hs.str().find("hello") != std::string::npos);

  if (failures == 0) std::cout << "values ok\n";
  return failures == 0 ? 0 : 1;
}
)";

// Builds `program` (main.cpp in `dir`) with the generated sources under
// out/, with this build's sanitizers, runs it and expects `ok` in its output.
void build_and_run(const fs::path &dir, const char *program, const std::string &ok) {
  write_file(dir / "main.cpp", program);
  // KORVODDS_LIBRARY names the library file, while the linker and the loader both want its folder.
  // The rpath below lets ./program find the shared library without any environment setting.
  const fs::path lib = fs::path(KORVODDS_LIBRARY).parent_path();
  auto built = run_shell(dir, cat("g++ -std=c++17 -g -Wall -Wextra -Werror", sanitize_flags(), includes(dir / "out"),
                                  " -o program main.cpp out/src/*.cpp -L", quoted(lib.string()), " -Wl,-rpath,",
                                  quoted(lib.string()), " -lkorvodds"));
  // Without a program there is nothing to run. This ends only the helper and not the test that
  // called it, so both callers keep the call as their last step.
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  auto ran = run_shell(dir, "./program");
  // Nonzero when a CHECK in the program failed and also when a sanitizer ended it, so memory
  // errors fail the test even if every comparison held.
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  // The programs print this text as their last act, which shows that main reached its end.
  EXPECT_NE(ran.out.find(ok), std::string::npos) << ran.out << ran.err;
}

// Generates from an IDL without a service, so --rpc has to produce value classes and type support
// for plain types too. The type names in kValueIdl and kValueProgram must stay in step, since the
// program includes the generated headers by name.
TEST(RpcTypes, ValueClassesAtWork) {
  TempDir dir;
  write_file(dir.path() / "values.idl", kValueIdl);
  auto r = run_korvoidl(dir.path(), {"cpp", "values.idl", "out", "--rpc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  build_and_run(dir.path(), kValueProgram, "values ok");
}

// Members and branches that hold containers of value classes, enumerations,
// texts and further sequences, and pointer-held structures and sequences.
const char *const kShapesIdl = R"(
module sh {
  enum Mode { A, @value(7) B };
  @bit_bound(16) bitmask Flags { F0, F1, F2 };
  struct Inner { long n; string s; };
  union Pick switch (long) { case 1: long a; case 2: string t; default: octet raw; };
  struct SeqStruct { sequence<Inner> v; long after; };
  struct SeqUnion { sequence<Pick> v; };
  struct SeqEnum { sequence<Mode> m; sequence<Flags> f; };
  struct SeqSeq { sequence<sequence<long>> n; sequence<sequence<string>> t; sequence<sequence<Inner>> s; };
  struct Texts { sequence<wstring> w; wstring one; };
  struct ArrText { string v[2][3]; long after; };
  struct ArrStruct { Inner v[2][2]; Pick p[2]; };
  struct ArrSeq { sequence<string> v[2]; sequence<Inner> s[2]; };
  struct Held { @optional Inner s; @optional Pick u; @external Inner e; @optional sequence<Inner> q; @external sequence<long> x; };
  union Branches switch (long) {
    case 1: sequence<long> n;
    case 2: sequence<Inner> s;
    case 3: Inner a[2];
    case 4: string t[2];
    case 5: sequence<sequence<string>> ss;
  };
};
)";

// check() takes one shape through copying, assigning, converting, serializing, moving and
// printing. `other` is applied to a fresh value and to a copy of the filled one, and must give
// something unequal to `fill` both times. It may change the branch of a union, as the
// array-of-structures case does by going from a to t. replace() and set_text() give back the old
// texts first, because plain dds_String pointers in a vector or array are not freed by overwriting
// them. The lambdas capture nothing, which lets them convert to the function pointers that check()
// takes.
const char *const kShapesProgram = R"(
#include <iostream>
#include <sstream>
#include <string>
#include <sh/SeqStructTypeSupport.hpp>
#include <sh/SeqUnionTypeSupport.hpp>
#include <sh/SeqEnumTypeSupport.hpp>
#include <sh/SeqSeqTypeSupport.hpp>
#include <sh/TextsTypeSupport.hpp>
#include <sh/ArrTextTypeSupport.hpp>
#include <sh/ArrStructTypeSupport.hpp>
#include <sh/ArrSeqTypeSupport.hpp>
#include <sh/HeldTypeSupport.hpp>
#include <sh/BranchesTypeSupport.hpp>
#include <rpc/korvo/util/ValueRecords.hpp>

static int failures = 0;
static const char *shape = "";
#define CHECK(x) do { if (!(x)) { std::cerr << "FAILED " << shape << ": " #x " (line " << __LINE__ << ")\n"; failures++; } } while (0)

static sh::Inner inner(int n, const char *s) {
  sh::Inner i;
  i.n() = n;
  i.s(dds_strdup(s));
  return i;
}
static sh::Pick pick_text(const char *t) {
  sh::Pick p;
  p.t(t);
  return p;
}
static sh::Pick pick_long(int a) {
  sh::Pick p;
  p.a(a);
  return p;
}
static std::vector<dds_String> texts(std::initializer_list<const char *> list) {
  std::vector<dds_String> v;
  for (const char *t : list) v.push_back(dds_strdup(t));
  return v;
}
static dds_Wstring wide(const char16_t *t) {
  return dds_wcsdup(reinterpret_cast<const uint16_t *>(t));
}
// Replaces a container that owns texts, giving the old ones back.
template <typename C>
static void replace(C &slot, C value) {
  korvo::util::release(slot);
  slot = std::move(value);
}
static void set_text(dds_String &slot, const char *t) {
  dds_free(slot);
  slot = dds_strdup(t);
}

template <typename T>
struct Support;
#define SUPPORT(T, F)                                                                              \
  template <>                                                                                      \
  struct Support<T> {                                                                              \
    static void *serialize(T *v, size_t *n) { return F##TypeSupport_serialize(v, n); }             \
    static T *deserialize(void *b, size_t n) { return F##TypeSupport_deserialize(b, n); }          \
    static void free(T *v) { F##TypeSupport_free(v); }                                             \
  };
SUPPORT(sh::SeqStruct, sh_SeqStruct)
SUPPORT(sh::SeqUnion, sh_SeqUnion)
SUPPORT(sh::SeqEnum, sh_SeqEnum)
SUPPORT(sh::SeqSeq, sh_SeqSeq)
SUPPORT(sh::Texts, sh_Texts)
SUPPORT(sh::ArrText, sh_ArrText)
SUPPORT(sh::ArrStruct, sh_ArrStruct)
SUPPORT(sh::ArrSeq, sh_ArrSeq)
SUPPORT(sh::Held, sh_Held)
SUPPORT(sh::Branches, sh_Branches)

// One shape: `fill` gives a value, `other` a different one with more elements.
template <typename T>
void check(const char *name, void (*fill)(T &), void (*other)(T &)) {
  shape = name;
  T value;
  fill(value);
  T different;
  other(different);
  CHECK(different != value);

  // Copies are deep and equal by value; a change to one leaves the other.
  T copy(value);
  CHECK(copy == value);
  other(copy);
  CHECK(copy != value);
  // Copy assignment replaces what the target held; it never appends.
  copy = value;
  CHECK(copy == value);
  T &same = copy;
  copy = same;
  CHECK(copy == value);

  // Conversions, repeated: each frees what the one before made; the
  // destructor frees the last ones (a leak check sees the rest).
  for (int i = 0; i < 3; i++) (void)value.convertToDataType();
  (void)copy.convertToDataType();

  // Through the type support's serialized form and back.
  size_t size = 0;
  void *bytes = Support<T>::serialize(&value, &size);
  CHECK(bytes != nullptr && size > 0);
  T *back = bytes != nullptr ? Support<T>::deserialize(bytes, size) : nullptr;
  CHECK(back != nullptr && *back == value);
  if (back != nullptr && *back != value) std::cerr << "  sent " << value << "\n  came " << *back << "\n";
  if (back != nullptr) {
    // A decoded value is a value like any other: it converts and copies.
    T again(*back);
    (void)again.convertToDataType();
    Support<T>::free(back);
  }
  dds_free(bytes);

  // Moves keep the elements and leave a source that copies and ends cleanly.
  T moved(std::move(copy));
  CHECK(moved == value);
  T assigned;
  other(assigned);
  (void)assigned.convertToDataType();
  assigned = std::move(moved);
  CHECK(assigned == value);
  T from_moved(copy);
  (void)from_moved.convertToDataType();
  T from_assigned(moved);
  (void)from_assigned.convertToDataType();

  std::ostringstream os;
  os << value;
  CHECK(os.str().size() > 2);
}

int main() {
  check<sh::SeqStruct>(
      "sequence of structures",
      [](sh::SeqStruct &v) {
        v.v() = {inner(1, "one"), inner(2, "two")};
        v.after() = 9;
      },
      [](sh::SeqStruct &v) { v.v() = {inner(3, "x"), inner(4, "y"), inner(5, "z")}; });
  check<sh::SeqUnion>(
      "sequence of unions", [](sh::SeqUnion &v) { v.v() = {pick_text("t"), pick_long(5)}; },
      [](sh::SeqUnion &v) { v.v() = {pick_long(1), pick_long(2), pick_text("u")}; });
  check<sh::SeqEnum>(
      "sequences of enumerations and bitmasks",
      [](sh::SeqEnum &v) {
        v.m() = {sh::B, sh::A, sh::B};
        v.f() = {sh::F2, static_cast<sh::Flags>(sh::F0 | sh::F1)};
      },
      [](sh::SeqEnum &v) { v.m() = {sh::A, sh::A, sh::A, sh::B}; });
  check<sh::SeqSeq>(
      "sequences of sequences",
      [](sh::SeqSeq &v) {
        v.n() = {{1, 2}, {}, {3}};
        replace(v.t(), {texts({"a", "b"}), texts({"c"})});
        v.s() = {{inner(1, "p")}, {}, {inner(2, "q"), inner(3, "r")}};
      },
      [](sh::SeqSeq &v) {
        v.n() = {{4}, {5}, {6}, {7}};
        replace(v.t(), {texts({"d"}), texts({}), texts({"e", "f", "g"})});
      });
  check<sh::Texts>(
      "sequence of wide strings",
      [](sh::Texts &v) {
        replace(v.w(), {wide(u"wide"), wide(u"")});
        v.one(wide(u"alone"));
      },
      [](sh::Texts &v) { replace(v.w(), {wide(u"x"), wide(u"y"), wide(u"z")}); });
  check<sh::ArrText>(
      "array of strings",
      [](sh::ArrText &v) {
        set_text(v.v()[1][2], "last");
        set_text(v.v()[0][0], "first");
        v.after() = 3;
      },
      [](sh::ArrText &v) { set_text(v.v()[1][1], "middle"); });
  check<sh::ArrStruct>(
      "arrays of structures and unions",
      [](sh::ArrStruct &v) {
        v.v()[1][0] = inner(7, "seven");
        v.p()[1] = pick_text("second");
      },
      [](sh::ArrStruct &v) { v.p()[0] = pick_long(3); });
  check<sh::ArrSeq>(
      "arrays of sequences",
      [](sh::ArrSeq &v) {
        replace(v.v()[1], texts({"a", "b"}));
        v.s()[0] = {inner(1, "one")};
      },
      [](sh::ArrSeq &v) { replace(v.v()[0], texts({"c", "d", "e"})); });
  check<sh::Held>(
      "present pointer-held structure, union and sequence",
      [](sh::Held &v) {
        v.s()->n() = 4;
        v.u()->t("held");
        v.e()->s(dds_strdup("external"));
        v.q()->push_back(inner(8, "eight"));
      },
      [](sh::Held &v) { v.q()->assign(3, inner(1, "many")); });
  check<sh::Held>(
      "absent pointer-held members",
      [](sh::Held &v) {
        v.s(nullptr);
        v.u(nullptr);
        v.q(nullptr);
      },
      [](sh::Held &v) { v.s(new sh::Inner(inner(1, "back"))); });
  check<sh::Held>(
      "present empty optional sequence", [](sh::Held &v) { v.q()->clear(); },
      [](sh::Held &v) { v.q(nullptr); });
  check<sh::Branches>(
      "union branch: sequence", [](sh::Branches &v) { v.n({1, 2, 3}); },
      [](sh::Branches &v) { v.n({4, 5, 6, 7}); });
  check<sh::Branches>(
      "union branch: sequence of structures", [](sh::Branches &v) { v.s({inner(1, "a"), inner(2, "b")}); },
      [](sh::Branches &v) { v.s({inner(1, "a"), inner(2, "b"), inner(3, "c")}); });
  check<sh::Branches>(
      "union branch: array of structures",
      [](sh::Branches &v) {
        std::array<sh::Inner, 2> a;
        a[1] = inner(2, "b");
        v.a(a);
      },
      [](sh::Branches &v) { v.t({"x", "y"}); });
  check<sh::Branches>(
      "union branch: array of strings", [](sh::Branches &v) { v.t({"p", "q"}); },
      [](sh::Branches &v) { v.t({"p", "r"}); });
  check<sh::Branches>(
      "union branch: sequence of sequences", [](sh::Branches &v) { v.ss({{"a", "b"}, {}, {"c"}}); },
      [](sh::Branches &v) { v.ss({{"a"}, {"b"}, {"c"}, {"d"}}); });

  // A union branch that holds texts prints them as texts.
  sh::Branches printed;
  printed.t({"hello", "world"});
  std::ostringstream os;
  os << printed;
  shape = "printing";
  CHECK(os.str().find("hello world") != std::string::npos);

  if (failures == 0) std::cout << "shapes ok\n";
  return failures == 0 ? 0 : 1;
}
)";

// Checks the shapes first at compile time, header by header, and then at run time with
// kShapesProgram. The header check is an expectation and not an assertion, so the program is still
// built and run when a header fails.
TEST(RpcTypes, ContainerShapesAtWork) {
  TempDir dir;
  write_file(dir.path() / "shapes.idl", kShapesIdl);
  auto r = run_korvoidl(dir.path(), {"cpp", "shapes.idl", "out", "--rpc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Every value-class header compiles alone.
  std::string list;
  // The listing starts at out/include, so each name can go between the angle brackets of an
  // include as it is. Type-support headers are left out: they would bring in other headers, and
  // the aim here is each value class on its own.
  for (const std::string &f : files_under(dir.path() / "out" / "include"))
    if (f.find("TypeSupport") == std::string::npos) list += f + "\n";
  write_file(dir.path() / "headers.txt", list);
  const std::string flags = "g++ -std=c++17 -Wall -Wextra -Werror" + includes(dir.path() / "out");
  // Only one kind of file is checked here, so the script needs just the header name as $1. As in
  // one.sh, set -e keeps the rm at the end from hiding a failed compile.
  write_file(dir.path() / "alone.sh", cat("set -e\nt=$(mktemp -d)\necho \"#include <$1>\" > $t/alone.cpp\n", flags,
                                          " -fsyntax-only $t/alone.cpp\nrm -rf $t\n"));
  // One call per header, two at a time; a single header that fails makes the status of xargs
  // nonzero.
  auto alone = run_shell(dir.path(), "xargs -P 2 -L 1 bash alone.sh < headers.txt");
  EXPECT_EQ(alone.status, 0) << alone.out << alone.err;

  build_and_run(dir.path(), kShapesProgram, "shapes ok");
}

// What the value classes still cannot carry is named with file and line.
TEST(RpcTypes, ShapesStillRefusedAreNamed) {
  struct Case {
    const char *idl;
    const char *message;
  };
  // The messages are searched for as parts of the output, so they may leave out what surrounds
  // them. Where the member and its type are named, the type has its full scope: a structure
  // outside any module is "::S". The last case reaches the array through a typedef, so the refusal
  // has to look behind the name Pair to its dimensions.
  const Case cases[] = {
      {"struct S { @optional long a[2]; };\n", "an optional or external array is not supported by --rpc ('a' of ::S)"},
      {"union U switch (long) { case 1: wstring w; };\n", "union branch 'w' is a wide string"},
      {"union U switch (long) { case 1: sequence<wstring> w; };\n",
       "sequences of wide strings in a union branch are not supported by --rpc ('w' of ::U)"},
      {"typedef long Pair[2];\nstruct S { sequence<Pair> p; };\n",
       "sequences of typedefs with array dimensions are not supported by --rpc ('p' of ::S)"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    write_file(dir.path() / "refused.idl", c.idl);
    auto r = run_korvoidl(dir.path(), {"cpp", "refused.idl", "out", "--rpc"});
    // A refusal must end with status 1 exactly, so a crash or another exit code does not pass for
    // one.
    EXPECT_EQ(r.status, 1) << c.idl << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.idl << r.out << r.err;
    // The fault names a file and a line.
    EXPECT_NE(r.out.find(".idl:"), std::string::npos) << c.idl << r.out;
  }
}

}  // namespace
