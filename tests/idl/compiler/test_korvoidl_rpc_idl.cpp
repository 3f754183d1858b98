// The request/reply IDL of service interfaces: operation hashes against an
// independent MD5 (python's hashlib), the request and reply types as our own
// front-end reads them back, the text accepted by another vendor's IDL
// compiler, and the inputs that cannot travel refused with file and line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "idl/frontend/syntax/syntax_test_util.h"
#include "tmpl_rpc.h"

using korvo::idl::test::parse_text;
using korvo::idl::test::Tree;

namespace {

// The service of the examples: every shape of operation the transform knows.
const char *const kCalcIdl = R"(
module demo {
  enum Mode { FAST, @value(7) EXACT };
  @bit_bound(8) bitmask Flags { F_A, @position(3) F_B };
  typedef sequence<long, 8> Longs;
  struct Base { long id; };
  struct Point : Base { double x; double y; string<16> label; Mode mode; Flags flags; @optional long extra; };
  typedef sequence<Point> Trail;
  union Pick switch (Mode) { case FAST: long quick; case EXACT: Point where; };
  exception Failed { string reason; };
  @DDSService
  interface Calc {
    long add(in long a, inout long b);
    void rename(in string old_name, out  string new_name);
    void ping();
    readonly attribute long speed;
    Point move(in Point p, in Mode m, in Longs steps, in Trail trail);
    Pick choose(in Pick p) raises (Failed);
  };
};
module other { exception Failed { long code; }; };
)";

// Parses idl and turns it into request/reply IDL, checking that the outcome is the one expected.
// With expect_ok false a refusal is the pass, and the caller reads the reason through error. If
// the parse itself fails the result is empty and *error is left as it was.
std::string transform(const std::string &idl, bool expect_ok = true, std::string *error = nullptr) {
  Tree tree = parse_text(idl);
  EXPECT_NE(tree, nullptr);
  if (!tree) return {};
  std::string text, err;
  bool ok = rpc_idl_text(tree.get(), &text, &err);
  EXPECT_EQ(ok, expect_ok) << err;
  if (error != nullptr) *error = err;
  return text;
}

// Runs a shell command and returns its standard output; a command that wants its error output
// checked too must add 2>&1. If popen fails the result is empty.
std::string run(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // Failure is marked in the text itself, which callers find by searching for "<exit" or by a
  // wrong number of lines. The number is the raw wait status, so exit code 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n<exit " + std::to_string(status) + ">";
  return out;
}

// Names of a struct's own members in declaration order, without those of its base: Point gives x
// to extra, not the id of Base. A null node gives an empty list, so a failed lookup shows up as a
// mismatch, not a crash. Any other node must be a struct, since the union u is read without a
// check.
std::vector<std::string> member_names(const idl_node *s) {
  std::vector<std::string> out;
  if (s == nullptr) return out;
  for (const pn_linkedlist_node *n = s->u.structure.members->head; n != nullptr; n = n->next) {
    const auto *m = static_cast<const idl_node *>(n->element);
    // Built from pointer and length, so the name does not have to end in a null byte.
    out.emplace_back(m->name.data, m->name.len);
  }
  return out;
}

TEST(RpcIdl, HashesAgreeWithAnIndependentMd5) {
  // The hash is the first four digest bytes read low byte first. The MD5 of "abc" begins 90 01 50
  // 98, which gives 0x98500190 = 2555380112.
  EXPECT_EQ(rpc_name_hash("abc"), 2555380112u);
  EXPECT_EQ(rpc_name_hash("add"), 4235783220u);
  // The edge cases are the empty name and one of 69 bytes, which does not fit in a single 64-byte
  // MD5 block and so needs a second round.
  const std::vector<std::string> names = {"",
                                          "a",
                                          "add",
                                          "get_attribute_speed",
                                          "set_attribute_speed",
                                          "a_rather_long_operation_name_beyond_one_md5_block_of_sixty_four_bytes"};
  // The names go unescaped into single quotes for python, within double quotes for the shell, so
  // none may contain a quote, a backslash or a dollar sign.
  std::string script = "import hashlib\nfor n in [";
  for (const auto &n : names) script += "'" + n + "',";
  script += "]: print(int.from_bytes(hashlib.md5(n.encode()).digest()[:4], 'little'))\n";
  std::string out = run("python3 -c \"" + script + "\"");
  std::vector<std::string> lines;
  size_t start = 0;
  // Keeps only lines that end in a newline. If python fails, the marker that run adds leaves the
  // wrong number of lines, and the assertion below prints the output.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), names.size()) << out;
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(std::to_string(rpc_name_hash(names[i])), lines[i]) << names[i];

  // The constants written for them.
  std::string text = transform("module demo { @DDSService interface Calc { long add(in long a); void abc(); }; };");
  // The same value as for "add" above: the constant is made from the operation's name alone,
  // without its interface or module.
  EXPECT_NE(text.find("const uint32 Calc_add_Hash = 4235783220;"), std::string::npos) << text;
  EXPECT_NE(text.find("const uint32 Calc_abc_Hash = 2555380112;"), std::string::npos) << text;
}

TEST(RpcIdl, RequestAndReplyTypesReadBackByOurFrontEnd) {
  std::string text = transform(kCalcIdl);
  // The tree owns its nodes, so back has to outlive root, point and everything looked up below.
  Tree back = parse_text(text);
  ASSERT_NE(back, nullptr) << text;
  using korvo::idl::test::lookup;
  idl_node *root = back.get();
  struct Row {
    const char *structure;
    std::vector<std::string> members;
  };
  // An operation without parameters, or without anything to return, gets one member named dummy in
  // place of an empty struct. A result comes last, as return_, after the out and inout parameters.
  // The readonly attribute becomes an operation named get_attribute_speed.
  const Row rows[] = {
      {"::demo::Calc_add_In", {"a", "b"}},  // inout stands in both, in parameter order
      {"::demo::Calc_add_Out", {"b", "return_"}},
      {"::demo::Calc_rename_In", {"old_name"}},  // several blanks after the keyword
      {"::demo::Calc_rename_Out", {"new_name"}},
      {"::demo::Calc_ping_In", {"dummy"}},
      {"::demo::Calc_ping_Out", {"dummy"}},
      {"::demo::Calc_get_attribute_speed_In", {"dummy"}},
      {"::demo::Calc_get_attribute_speed_Out", {"return_"}},
      {"::demo::Calc_move_In", {"p", "m", "steps", "trail"}},
      {"::demo::Point", {"x", "y", "label", "mode", "flags", "extra"}},
  };
  for (const Row &row : rows) EXPECT_EQ(member_names(lookup(root, row.structure)), row.members) << row.structure;
  // Carried over as declared: the base, the bound, the enum value.
  const idl_node *point = lookup(root, "::demo::Point");
  // Asserted, not just expected, because the lines below dereference the node and then its base.
  ASSERT_NE(point, nullptr);
  ASSERT_NE(point->u.structure.base, nullptr);
  EXPECT_EQ(std::string(point->u.structure.base->scoped_name.data), "::demo::Base");
  EXPECT_NE(text.find("string<16> label;"), std::string::npos);
  EXPECT_NE(text.find("sequence<long, 8> Longs;"), std::string::npos);
  EXPECT_NE(text.find("@value(7) EXACT"), std::string::npos);
  EXPECT_NE(lookup(root, "::demo::Calc_Call"), nullptr);
  EXPECT_NE(lookup(root, "::demo::Calc_Return"), nullptr);
  EXPECT_NE(lookup(root, "::demo::Calc_add_Result"), nullptr);
  // Exceptions of one simple name in two modules keep two constants apart.
  EXPECT_NE(lookup(root, "::demo::Failed_Ex_Hash"), nullptr);
  EXPECT_NE(lookup(root, "::other::Failed_Ex_Hash"), nullptr);
  // An interface without operations still gets both unions, default only.
  std::string empty = transform("@DDSService interface Idle { };");
  EXPECT_NE(empty.find("union Idle_Call switch(uint32) {\n\tdefault:\n\t\toctet unknownOp;\n};"), std::string::npos)
      << empty;
  // The text comparison above fixes the form of one union; reading the text back shows that the
  // whole of it is valid for our front-end.
  EXPECT_NE(parse_text(empty), nullptr) << empty;
}

TEST(RpcIdl, AcceptedByAnotherVendorsCompiler) {
  if (run("command -v fastddsgen").empty()) FAIL() << "fastddsgen (scripts/deps.sh) is required";
  std::string text = transform(kCalcIdl);
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
  // characters.
  char dir_template[] = "/tmp/korvo_rpc_idl_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the compiler reads it.
  std::ofstream(dir / "calc_rr.idl") << text;
  std::string out = run("cd '" + dir.string() + "' && fastddsgen -replace calc_rr.idl 2>&1");
  // From here on only EXPECT is used, so a failed check still reaches the removal of the directory
  // at the end.
  EXPECT_EQ(out.find("<exit"), std::string::npos) << out << "\n" << text;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(dir / "calc_rr.h")) << out;
  std::filesystem::remove_all(dir);
}

TEST(RpcIdl, InputsThatCannotTravelAreNamed) {
  struct Case {
    const char *idl;
    const char *needle;
  };
  // In each text the line to be named is the second: the member v in the first, the interface
  // itself in the other two. Two operations with one hash could not be told apart in a request, so
  // the message has to name both.
  const Case cases[] = {
      {"struct S {\n long double v; };\n@DDSService interface I { void f(in S s); };", "long double"},
      {"\n@DDSService interface I { long double f(); };", "long double"},
      // op75347 and op128229 share the first four digest bytes.
      {"\n@DDSService interface I { void op75347(); void op128229(); };", "op75347 and op128229"},
  };
  for (const Case &c : cases) {
    std::string error;
    // Passing false makes transform itself check for the refusal; the returned text is of no
    // interest here.
    transform(c.idl, false, &error);
    EXPECT_NE(error.find(c.needle), std::string::npos) << error;
    EXPECT_NE(error.find(":2: "), std::string::npos) << error;  // the line of the construct or its interface
  }
}

}  // namespace
