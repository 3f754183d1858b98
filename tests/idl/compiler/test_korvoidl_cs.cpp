// The C# type code and project files of korvoidl, checked as text: the
// mapping's edge cases line by line with their indentation, unions that
// carry their discriminator, members without a C# spelling refused, and the
// .NET project and solution files (well-formed XML, GUIDs, framework texts,
// compile items, the overwrite policy's zero GUID).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "korvoidl_process.h"

namespace {

using korvo::test::cat;
using korvo::test::count_of;
using korvo::test::files_under;
using korvo::test::quoted;
using korvo::test::read_file;
using korvo::test::run_korvoidl;
using korvo::test::run_shell;
using korvo::test::TempDir;
using korvo::test::write_file;
namespace fs = std::filesystem;

const std::string kEdges = std::string(KORVO_CS_CORPUS) + "/edges.idl";

struct LineRow {
  const char *file;
  const char *line;  // a whole line the file must hold, tabs included
};

const LineRow kLines[] = {
    // A struct at file level: no namespace, class members one tab deep.
    {"Point.cs", "public class Point {"},
    {"Point.cs", "\tpublic int x;"},
    {"Point.cs", "\tpublic double y;"},
    {"Point.cs", "\t\tstream.Serialize(value.x);"},
    {"Point.cs", "\t\tstream.Serialize(value.y);"},
    {"Point.cs", "\t\tstream.Deserialize(out value.y);"},
    {"Point.cs", "\t\t\"!a{(type=Point,member=2)\","},
    {"Point.cs", "\tpublic override ISerializable<Point> GetSerializable() => PointSerializable.Instance;"},
    // Module a.b: the namespace, and every class line one tab deeper.
    {"a/b/S.cs", "namespace a.b {"},
    {"a/b/S.cs", "\tpublic class S {"},
    {"a/b/S.cs", "\t\tpublic string s;"},
    {"a/b/S.cs", "\t\tpublic char c;"},
    {"a/b/S.cs", "\t\t\tstream.Serialize(value.s, true);"},
    {"a/b/S.cs", "\t\t\tstream.Serialize(value.c, false);"},
    {"a/b/S.cs", "\t\t\tstream.Deserialize(out value.s, true);"},
    // A 2-D array: one comma, serialized plainly, read with its extents.
    {"a/b/S.cs", "\t\tpublic int[,] m;"},
    {"a/b/S.cs", "\t\t\tstream.Serialize(value.m);"},
    {"a/b/S.cs", "\t\t\tstream.Deserialize(out value.m, 3, 4);"},
    // A sequence of sequences of a struct, its serializer and its type.
    {"a/b/S.cs", "\t\tpublic Sequence<Sequence<a.T>> q;"},
    {"a/b/S.cs", "\t\t\tstream.Serialize(value.q, a.TSerializable.Instance);"},
    {"a/b/S.cs", "\t\t\tstream.Deserialize(out value.q, a.TSerializable.Instance);"},
    // Enum members plain; bitmask members plain with their type named.
    {"a/b/S.cs", "\t\tpublic a.b.Color color;"},
    {"a/b/S.cs", "\t\t\tstream.Serialize(value.color);"},
    {"a/b/S.cs", "\t\t\tstream.Serialize(value.flags);"},
    {"a/b/S.cs", "\t\t\tInstance.ReferType(a.b.FlagsTypeSupport.Instance);"},
    {"a/b/S.cs", "\t\t\tInstance.Initialize();"},
    {"a/b/S.cs", "}"},
    // Enums: plain members with their values, the namespace closed by "};".
    {"a/b/Color.cs", "\tpublic enum Color {"},
    {"a/b/Color.cs", "\t\tRED = 0,"},
    {"a/b/Color.cs", "\t\tGREEN = 5,"},
    {"a/b/Color.cs", "\t\tBLUE = 6,"},
    {"a/b/Color.cs", "\t}"},
    {"a/b/Color.cs", "};"},
    // A union carries its discriminator and writes only the selected case.
    {"a/b/U.cs", "\t\tpublic a.b.Color _d;"},
    {"a/b/U.cs", "\t\tpublic int r;"},
    {"a/b/U.cs", "\t\tpublic a.T t;"},
    {"a/b/U.cs", "\t\t\tstream.Serialize(value._d);"},
    {"a/b/U.cs", "\t\t\tif (value._d == (a.b.Color)(0)) {"},
    {"a/b/U.cs", "\t\t\t\tstream.Serialize(value.r);"},
    {"a/b/U.cs", "\t\t\t} else if (value._d == (a.b.Color)(5) || value._d == (a.b.Color)(6)) {"},
    {"a/b/U.cs", "\t\t\t\tstream.Serialize(value.t, a.TSerializable.Instance);"},
    {"a/b/U.cs", "\t\t\t} else {"},
    {"a/b/U.cs", "\t\t\t\tstream.Serialize(value.z, true);"},
    {"a/b/U.cs", "\t\t\tstream.Deserialize(out value._d);"},
    {"a/b/U.cs", "\t\t\t\tstream.Deserialize(out value.z, true);"},
    {"a/b/U.cs", "\t\t\tInstance.ReferType(a.TTypeSupport.Instance);"},
    {"a/b/V.cs", "\t\tpublic short _d;"},
    {"a/b/V.cs", "\t\t\tif (value._d == (short)(-1)) {"},
    {"a/b/V.cs", "\t\t\t} else if (value._d == (short)(2)) {"},
    {"a/b/V.cs", "\t\t\t\tstream.Deserialize(out value.w, false);"},
    // A discriminator named through a typedef: spelled as the type it
    // stands for, and its typedef referred to.
    {"a/b/W.cs", "\t\tpublic a.b.Color _d;"},
    {"a/b/W.cs", "\t\t\tif (value._d == (a.b.Color)(5)) {"},
    {"a/b/W.cs", "\t\t\tInstance.ReferType(a.b.ShadeTypeSupport.Instance);"},
    // Typedefs: one member named value.
    {"a/b/Longs.cs", "\t\tpublic Sequence<int> value;"},
    {"a/b/Longs.cs", "\t\t\tstream.Serialize(value.value);"},
    {"a/b/Ts.cs", "\t\tpublic a.T[] value;"},
    {"a/b/Ts.cs", "\t\t\tstream.Deserialize(out value.value, a.TSerializable.Instance, 2);"},
    {"a/b/Ts.cs", "\t\t\tInstance.ReferType(a.TTypeSupport.Instance);"},
};

bool has_line(const std::string &text, const std::string &line) {
  return cat("\n", text).find(cat("\n", line, "\n")) != std::string::npos;
}

TEST(KorvoidlCs, EdgeCasesLineByLine) {
  TempDir dir;
  auto r = run_korvoidl(dir.path(), {"cs", kEdges, "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(files_under(dir.path() / "out"),
            (std::vector<std::string>{"Point.cs", "a/T.cs", "a/b/Color.cs", "a/b/Longs.cs", "a/b/S.cs", "a/b/Shade.cs",
                                      "a/b/Ts.cs", "a/b/U.cs", "a/b/V.cs", "a/b/W.cs"}));
  for (const LineRow &row : kLines) {
    SCOPED_TRACE(cat(row.file, ": ", row.line));
    const std::string text = read_file(dir.path() / "out" / row.file);
    EXPECT_TRUE(has_line(text, row.line)) << text;
  }
  const std::string point = read_file(dir.path() / "out/Point.cs");
  EXPECT_EQ(point.find("namespace"), std::string::npos);
  EXPECT_EQ(point.substr(point.size() - 2), "}\n");
  const std::string s = read_file(dir.path() / "out/a/b/S.cs");
  // A type named by two members is referred to twice; enums never.
  EXPECT_EQ(count_of(s, "Instance.ReferType(a.TTypeSupport.Instance);"), 3u);
  EXPECT_EQ(count_of(s, "ColorTypeSupport"), 0u);
  // The discriminator stays out of the case list: one field, one read, one write.
  const std::string u = read_file(dir.path() / "out/a/b/U.cs");
  EXPECT_EQ(count_of(u, "value._d);"), 2u);
  EXPECT_EQ(count_of(u, "_d;"), 1u);
  const std::string color = read_file(dir.path() / "out/a/b/Color.cs");
  EXPECT_EQ(color.find("KorvoNetworks"), std::string::npos);
  EXPECT_EQ(color.substr(color.size() - 6), "\t}\n};\n");
}

// Members whose type C# cannot spell, and names or arrays beyond the
// renderers' limits, end the run with status 1 and a message naming the
// file, the line and the member.
TEST(KorvoidlCs, UnspellableMembersAreRefused) {
  struct Row {
    const char *name;
    std::string idl;
    const char *message;
  };
  std::string many_dims = "struct Big {\n  long m";
  for (int i = 0; i < 65; ++i) many_dims += "[1]";
  many_dims += ";\n};\n";
  // Modules nested six deep with 200-character names: a namespace of more
  // than 1024 bytes in a path the file system still takes.
  std::string deep, closing;
  for (int i = 0; i < 6; ++i) {
    deep += "module " + std::string(200, static_cast<char>('a' + i)) + " { ";
    closing += "}; ";
  }
  deep += "struct S { long a; }; " + closing + "\n";
  const Row rows[] = {
      {"long double", "struct Ok { long a; };\nstruct Q {\n  long a;\n  long double ld;\n};\n",
       "in.idl:4: member Q::ld: the type long double has no C# spelling"},
      {"65 dimensions", many_dims, "in.idl:2: member Big::m: more than 64 array dimensions"},
      {"long namespace", deep, "in.idl: the name of S is longer than 1023 bytes"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.path() / "in.idl", row.idl);
    auto r = run_korvoidl(dir.path(), {"cs", "in.idl", "out"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
  }
}

std::string guid_in(const std::string &text, const std::regex &pattern) {
  std::smatch m;
  return std::regex_search(text, m, pattern) ? m[1].str() : "";
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char *const kModuleIdl = "module m {\n  struct P { long v; };\n  struct S { @key long id; P p; };\n};\n";

TEST(KorvoidlCs, SdkStyleProjectsAndSolution) {
  TempDir dir;
  write_file(dir.path() / "in.idl", kModuleIdl);
  auto r =
      run_korvoidl(dir.path(), {"cs", "in.idl", "out", "--examples-compiler", ".net6", "--examples-target", "m::S"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(
      files_under(dir.path() / "out"),
      (std::vector<std::string>{"examples.sln", "m/P.cs", "m/S.cs", "m_S_publisher.csproj", "m_S_subscriber.csproj"}));
  const std::string pub = read_file(dir.path() / "out/m_S_publisher.csproj");
  EXPECT_TRUE(has_line(pub, "<Project Sdk=\"Microsoft.NET.Sdk\">"));
  EXPECT_TRUE(has_line(pub, "    <TargetFramework>net6.0</TargetFramework>"));
  // The type's own file, then the type it uses, then the example.
  EXPECT_NE(pub.find("    <Compile Include=\"m\\S.cs\" />\n    <Compile Include=\"m\\P.cs\" />\n"
                     "    <Compile Include=\"examples\\m_S_publisher.cs\" />\n"),
            std::string::npos)
      << pub;
  const std::string sln = read_file(dir.path() / "out/examples.sln");
  const std::regex in_sln_pub("\"m_S_publisher\", \"m_S_publisher.csproj\", \"\\{([0-9A-F-]{36})\\}\"");
  const std::regex in_sln_sub("\"m_S_subscriber\", \"m_S_subscriber.csproj\", \"\\{([0-9A-F-]{36})\\}\"");
  const std::string sub = read_file(dir.path() / "out/m_S_subscriber.csproj");
  // SDK-style projects carry no GUID of their own; the solution's are upper
  // case, distinct, and each has its eight configuration lines.
  const std::string g_pub = guid_in(sln, in_sln_pub), g_sub = guid_in(sln, in_sln_sub);
  ASSERT_FALSE(g_pub.empty()) << sln;
  ASSERT_FALSE(g_sub.empty()) << sln;
  EXPECT_NE(g_pub, g_sub);
  EXPECT_EQ(count_of(sln, "{" + g_pub + "}."), 8u);
  EXPECT_NE(sln.find("\t\t{" + g_sub + "}.Release|x64.Build.0 = Release|x64\n"), std::string::npos);
  auto xml = run_shell(dir.path(), "xmllint --noout out/m_S_publisher.csproj out/m_S_subscriber.csproj");
  EXPECT_EQ(xml.status, 0) << xml.err;
}

TEST(KorvoidlCs, OldStyleProjectsKeepTheirGuidInTheSolution) {
  for (const char *framework : {".net_framework_4.6.1", ".net_framework_4.8.1"}) {
    SCOPED_TRACE(framework);
    TempDir dir;
    write_file(dir.path() / "in.idl", kModuleIdl);
    auto r = run_korvoidl(dir.path(), {"cs", "in.idl", "out", "--examples", "--examples-compiler", framework});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string version = std::string(framework).substr(std::string(".net_framework_").size());
    const std::regex project_guid("<ProjectGuid>\\{([0-9a-f-]{36})\\}</ProjectGuid>");
    const std::string sln = read_file(dir.path() / "out/examples.sln");
    for (const char *name : {"m_P_publisher", "m_P_subscriber", "m_S_publisher", "m_S_subscriber"}) {
      SCOPED_TRACE(name);
      const std::string proj = read_file(dir.path() / "out" / cat(name, ".csproj"));
      EXPECT_TRUE(has_line(proj, cat("    <TargetFrameworkVersion>v", version, "</TargetFrameworkVersion>")));
      EXPECT_TRUE(has_line(proj, cat("    <AssemblyName>", name, "</AssemblyName>")));
      EXPECT_TRUE(has_line(proj,
                           "<Project ToolsVersion=\"15.0\" "
                           "xmlns=\"http://schemas.microsoft.com/developer/msbuild/2003\">"));
      const std::string lower = guid_in(proj, project_guid);
      ASSERT_EQ(lower.size(), 36u) << proj;
      EXPECT_NE(sln.find(cat("\"", name, "\", \"", name, ".csproj\", \"{", upper(lower), "}\"")), std::string::npos)
          << sln;
      EXPECT_EQ(count_of(sln, "{" + upper(lower) + "}."), 8u);
    }
    auto xml = run_shell(dir.path(), "xmllint --noout out/*.csproj");
    EXPECT_EQ(xml.status, 0) << xml.err;
    // A second run skips the existing projects: the solution it writes then
    // shows the zero GUID for each of them.
    fs::remove(dir.path() / "out/examples.sln");
    auto again = run_korvoidl(dir.path(), {"cs", "in.idl", "out", "--examples-compiler", framework});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(count_of(again.out, "Already exists. This file will be ignored"), 2u + 4u) << again.out;
    const std::string skipped = read_file(dir.path() / "out/examples.sln");
    EXPECT_EQ(count_of(skipped, "\"{00000000-0000-0000-0000-000000000000}\"\nEndProject\n"), 4u) << skipped;
  }
}

TEST(KorvoidlCs, WithoutADotNetChoiceNoProjectIsWritten) {
  TempDir dir;
  write_file(dir.path() / "in.idl", kModuleIdl);
  auto r = run_korvoidl(dir.path(), {"cs", "in.idl", "out", "--examples"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(files_under(dir.path() / "out"),
            (std::vector<std::string>{"examples/m_P_publisher.cs", "examples/m_P_subscriber.cs",
                                      "examples/m_S_publisher.cs", "examples/m_S_subscriber.cs", "m/P.cs", "m/S.cs"}));
  // gcc and msvc build no C#: the run fails once the first type is written.
  auto gcc = run_korvoidl(dir.path(), {"cs", "in.idl", "out2", "--examples-compiler", "msvc"});
  EXPECT_EQ(gcc.status, 1) << gcc.out;
}

}  // namespace
