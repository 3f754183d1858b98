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

std::string sanitize_flags() {
  const std::string sanitize = KORVO_TEST_SANITIZE;
  return sanitize.empty() ? "" : " -fsanitize=" + sanitize + " -fno-sanitize-recover=all";
}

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

TEST(RpcTypes, NothingOutsideTheOutputFolderIsTouched) {
  struct Case {
    const char *name;
    const char *idl;
    int status;
  };
  const Case cases[] = {
      {"a service", kCalcIdl, 0},
      {"an interface that is no service", "module m { interface Plain { void f(); }; };\n", 1},
      {"a long double", "struct S { long double v; };\n@DDSService interface I { void f(in S s); };\n", 1},
  };
  for (const Case &c : cases) {
    TempDir dir;
    for (const auto &[name, text] : kUserFiles) write_file(dir.path() / name, text);
    write_file(dir.path() / "calc.idl", c.idl);
    auto r = run_korvoidl(dir.path(), {"cpp", "calc.idl", "out", "--rpc"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const auto &[name, text] : kUserFiles) EXPECT_EQ(read_file(dir.path() / name), text) << c.name << name;
    for (const std::string &f : files_under(dir.path())) {
      EXPECT_EQ(fs::path(f).filename() == "temp.idl", f == "temp.idl") << c.name << ": " << f;
      // Everything new is under the output folder.
      bool user = false;
      for (const auto &[name, text] : kUserFiles) user = user || f == name;
      EXPECT_TRUE(user || f == "calc.idl" || f.rfind("out/", 0) == 0) << c.name << ": " << f;
    }
    if (c.status != 0) {
      EXPECT_NE(r.out.find(c.status != 0 && std::string(c.name).find("service") != std::string::npos
                               ? "[RPC] Interface Plain is required DDSService"
                               : "long double"),
                std::string::npos)
          << c.name << r.out;
    }
  }
}

TEST(RpcTypes, EveryGeneratedFileCompilesAsCxx17) {
  TempDir dir;
  write_file(dir.path() / "calc.idl", kCalcIdl);
  auto r = run_korvoidl(dir.path(), {"cpp", "calc.idl", "out", "--rpc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path out = dir.path() / "out";
  std::vector<std::string> files = files_under(out);
  const std::string types = read_file(out / "types.cmake");
  size_t sources = 0, headers = 0;
  std::string list;
  for (const std::string &f : files) {
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".cpp") == 0) {
      // The generated sources are listed; the examples beside them are not.
      EXPECT_EQ(types.find("${CMAKE_CURRENT_LIST_DIR}/" + f) != std::string::npos, f.rfind("src/", 0) == 0) << f;
      list += "src " + f + "\n";
      sources++;
    } else if (f.size() > 4 && f.compare(f.size() - 4, 4, ".hpp") == 0) {
      headers++;
      // A type-support header includes its value-class header first, so
      // compiling it alone compiles both alone; other headers go alone.
      const std::string stem = f.substr(0, f.size() - 4);
      if (std::find(files.begin(), files.end(), stem + "TypeSupport.hpp") != files.end()) continue;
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
  EXPECT_GT(sources, 20u);
  EXPECT_GT(headers, 40u);
  write_file(dir.path() / "list.txt", list);
  // Each source, and each header alone in a translation unit of its own.
  const std::string flags = "g++ -std=c++17 -Wall -Wextra -Werror" + includes(out);
  write_file(dir.path() / "one.sh", cat("set -e\nkind=$1; f=$2; t=$(mktemp -d)\n", "if [ $kind = src ]; then ", flags,
                                        " -fsyntax-only out/$f;\n", "else echo \"#include <$f>\" > $t/alone.cpp; ",
                                        flags, " -fsyntax-only $t/alone.cpp; fi\n", "rm -rf $t\n"));
  auto compiled = run_shell(dir.path(), "xargs -P 2 -L 1 bash one.sh < list.txt");
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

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

TEST(RpcTypes, ValueClassesAtWork) {
  TempDir dir;
  write_file(dir.path() / "values.idl", kValueIdl);
  auto r = run_korvoidl(dir.path(), {"cpp", "values.idl", "out", "--rpc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  write_file(dir.path() / "main.cpp", kValueProgram);
  const fs::path lib = fs::path(KORVODDS_LIBRARY).parent_path();
  auto built = run_shell(dir.path(), cat("g++ -std=c++17 -g -Wall -Wextra -Werror", sanitize_flags(),
                                         includes(dir.path() / "out"), " -o values main.cpp out/src/*.cpp -L",
                                         quoted(lib.string()), " -Wl,-rpath,", quoted(lib.string()), " -lkorvodds"));
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  auto ran = run_shell(dir.path(), "./values");
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("values ok"), std::string::npos) << ran.out << ran.err;
}

}  // namespace
