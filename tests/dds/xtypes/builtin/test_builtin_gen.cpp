// The type-support generator on small declaration files: what it writes for
// references, labels and layouts, and the declarations it refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "str_cat.h"

#ifndef KORVO_BUILTIN_GEN
#error "KORVO_BUILTIN_GEN must name the generator program"
#endif

namespace korvo::builtin::test {
namespace {

// The exit code stays -1 when the generator did not exit normally. The header and unit are filled
// only after exit code 0, while the error text is kept either way.
struct Generated {
  int exit_code = -1;
  std::string errors, header, unit;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the generator program once through the shell on the given declarations, and reads its
// outputs back before deleting them.
Generated generate(const std::string &declarations) {
  // The process id keeps test processes running in parallel apart. Calls within one process share
  // the same names, so they must not overlap.
  const std::string dir = ::testing::TempDir() + "builtin_gen_" + std::to_string(::getpid());
  const std::string defs = dir + ".def", header = dir + ".h", prefix = dir + "_", errors = dir + ".err";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the generator opens it.
  std::ofstream(defs) << declarations;
  // The space between 1 and 2> matters: the shell passes 1 as the last argument and sends standard
  // error to the errors file.
  const std::string command =
      korvo::test::cat(KORVO_BUILTIN_GEN, " ", defs, " ", header, " ", prefix, " 1 2> ", errors);
  Generated g;
  const int status = std::system(command.c_str());
  g.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  g.errors = slurp(errors);
  if (g.exit_code == 0) {
    g.header = slurp(header);
    g.unit = slurp(prefix + "0.cpp");
  }
  // A refused run may not have written every output; the result of remove is ignored for that
  // reason.
  for (const std::string &path : {defs, header, errors, prefix + "0.cpp", prefix + "index.cpp"})
    std::remove(path.c_str());
  return g;
}

TEST(BuiltinGen, WritesReferencesLabelsAndLayouts) {
  // The directives change midway, so one run covers both styles: Color and Point are plain with a
  // layout, Choice is xtypes without one.
  const Generated g = generate(
      "%style plain\n%layout on\n%module M\n"
      "enum Color\n  RED 0\n  BLUE 5\n"
      "struct Point\n  int32 x\n  Color c\n  sequence<Point> next\n  string<8> tag key\n"
      "%style xtypes\n%layout off\n"
      "union Choice FINAL\n  Point p : 1 2\n  octet[3] raw : default\n");
  ASSERT_EQ(g.exit_code, 0) << g.errors;
  // Each piece traces back to one declaration: "string<8> tag key" gives maximum=8 and key, "p : 1
  // 2" gives two discriminator values, and "octet[3] raw : default" gives dimension=3 with a
  // default label.
  for (const char *piece :
       {"\"!ae(type=M::Color,member=2,bit_bound=0)\"", "\"z(name=BLUE,value=5)\"", "\"!a{(type=M::Point,member=4)\"",
        "\"e(type=M::Color,name=c)\"", "\"<(name=next)\"", "\"{(type=M::Point)\"", "\"'(maximum=8,key,name=tag)\"",
        "\"!au(type=M::Choice,member=2,discriminator_type=B,extensibility=FINAL,nested)\"",
        "\"{(type=M::Point,name=p,discriminator_value=1,discriminator_value=2)\"",
        "\"[(dimension=3,name=raw,discriminator_value=default)\""})
    EXPECT_NE(g.unit.find(piece), std::string::npos) << piece;
  // Point names itself and Color: both are dependencies, each once.
  EXPECT_NE(g.unit.find("references, 2)"), std::string::npos);
  // The match covers member order and spacing: the enum is held by value, while the sequence and
  // the bounded string become pointers.
  EXPECT_NE(
      g.header.find("typedef struct M_Point {\n  int32_t x;\n  M_Color c;\n  cdr_sequence *next;\n  char *tag;\n"),
      std::string::npos)
      << g.header;
  EXPECT_NE(g.header.find("M_RED = 0, M_BLUE = 5"), std::string::npos);
  EXPECT_NE(g.header.find("typedef struct M_Choice M_Choice;"), std::string::npos);
  EXPECT_NE(g.header.find("M_Choice *M_ChoiceTypeSupport_alloc(void);"), std::string::npos);
  EXPECT_NE(g.header.find("dds_TypeSupport *M_ColorTypeSupport_get_instance(void);"), std::string::npos);
  EXPECT_EQ(g.header.find("M_ColorTypeSupport_alloc"), std::string::npos);  // accessor alone
}

// Each text breaks a single rule, and the message must name it. The last case differs from Point
// above, whose sequence<Point> is a pointer in the layout and may therefore refer to its own type.
TEST(BuiltinGen, RefusesBrokenDeclarations) {
  const struct {
    const char *what;
    const char *text;
    const char *message;
  } cases[] = {
      {"unknown type", "struct A\n  Missing m\n", "unknown type 'Missing'"},
      {"duplicate", "struct A\nstruct A\n", "duplicate type A"},
      {"union member without labels", "union U FINAL\n  int32 a\n", "union member without labels"},
      {"labels on a struct member", "struct S\n  int32 a : 1\n", "labels on a struct member"},
      {"xtypes without extensibility", "%style xtypes\nstruct S\n", "needs its extensibility"},
      {"member outside a declaration", "  int32 a\n", "member outside a declaration"},
      {"bad array", "struct S\n  int32[x] a\n", "bad number"},
      {"layout of a union", "%layout on\nunion U FINAL\n  int32 a : 1\n", "no layout is generated for unions"},
      {"contained by value", "%layout on\nstruct S\n  S self\n", "contains itself by value"},
  };
  for (const auto &c : cases) {
    const Generated g = generate(c.text);
    // A generator that crashed or could not be started also gives a nonzero code, so the message
    // check below is what proves a deliberate refusal.
    EXPECT_NE(g.exit_code, 0) << c.what;
    EXPECT_NE(g.errors.find(c.message), std::string::npos) << c.what << ": " << g.errors;
  }
}

}  // namespace
}  // namespace korvo::builtin::test
