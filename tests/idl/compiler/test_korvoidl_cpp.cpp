// The C++ code of korvoidl: the text where it differs from the C code, the
// IDL corpus compiled by g++ as C++17 and C++20 against an installed tree,
// the MSVC projects of the cpp road, and the generated example programs,
// built with the generated Makefile against the installed binding and run
// as processes that meet each other and the C examples on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "korvoidl_process.h"

namespace {

using namespace korvo::test;
namespace fs = std::filesystem;

const std::string kCorpus = std::string(KORVO_C_CORPUS) + "/types.idl";

// The sanitizer flags a program needs to load this build's libraries.
std::string sanitize_flags() {
  const std::string sanitize = KORVO_TEST_SANITIZE;
  return sanitize.empty() ? "" : " -fsanitize=" + sanitize;
}

// ---- The text where C++ differs from C --------------------------------------

const char *const kEdgeIdl =
    "module E {\n"
    "  const long N = 2 * 8;\n"
    "  enum Ops { A, B = 2 * 3, C };\n"
    "  @bit_bound(8) enum Small { S0, S1 };\n"
    "  @bit_bound(64) bitmask Big { LOW, @position(63) TOP };\n"
    "  typedef long Count;\n"
    "  struct Plain { long x; double y; };\n"
    "  struct Uses { Plain p; Ops op; };\n"
    "};\n";

struct EdgeRow {
  const char *lang;
  const char *file;
  const char *line;  // a whole line of the file
  bool present;
};

const EdgeRow kEdges[] = {
    // An enumerator's value: the expression as written in C++, the number in C.
    {"cpp", "include/E/Ops.hpp", "\tB = 2 * 3,", true},
    {"c", "include/E/Ops.h", "\tB = 6,", true},
    {"cpp", "include/E/Ops.hpp", "\tA,", true},
    // Enum sequences hold 4-byte elements whatever the bit bound, as the
    // library stores every enum.
    {"cpp", "include/E/Small.hpp", "#define E_SmallSeq                                       dds_LongSeq", true},
    // A flag at position 63: unsigned in C++, as a signed long in C.
    {"cpp", "include/E/Big.hpp", "\tTOP = 9223372036854775808,", true},
    {"c", "include/E/Big.h", "\tTOP = -9223372036854775808,", true},
    {"cpp", "include/E/Big.hpp", "typedef uint64_t E_Big;", true},
    // Guards and includes name the C++ headers.
    {"cpp", "include/E/Plain.hpp", "#ifndef __E_PLAIN_HPP__", true},
    {"cpp", "include/E/Plain.hpp", "#include <korvodds/dds.hpp>", true},
    {"cpp", "include/E/Plain.hpp", "#include <stdint.h>", false},
    {"cpp", "include/E/Plain.hpp", "#endif /* __E_PLAIN_HPP__ */", true},
    {"cpp", "include/E/Uses.hpp", "#include <E/Plain.hpp>", true},
    {"cpp", "include/E/Uses.hpp", "extern \"C\" {", true},
    {"cpp", "include/E/N.hpp", "#define E_N (2 * 8)", true},
    {"cpp", "include/E/N.hpp", "#include <korvodds/dds.hpp>", true},
    {"cpp", "include/E/N.hpp", "#endif /* __E_N_HPP__ */", true},
    // Type-support headers: the traits for structs and unions only, and no
    // typed writer or reader functions.
    {"cpp", "include/E/PlainTypeSupport.hpp", "\tstruct is_topic_type<E_Plain> {", true},
    {"cpp", "include/E/PlainTypeSupport.hpp", "\t\t\treturn E_PlainTypeSupport_get_type_name();", true},
    {"cpp", "include/E/PlainTypeSupport.hpp", "#include \"Plain.hpp\"", true},
    {"cpp", "include/E/OpsTypeSupport.hpp", "namespace dds { namespace topic {", false},
    {"cpp", "include/E/BigTypeSupport.hpp", "namespace dds { namespace topic {", false},
    {"cpp", "include/E/CountTypeSupport.hpp", "namespace dds { namespace topic {", false},
    {"cpp", "include/E/CountTypeSupport.hpp", "dds_TypeSupport* E_CountTypeSupport_get_instance(void);", true},
    // Type-support sources: the referenced accessors keep C linkage; a struct
    // that refers to nothing has no extern "C" block.
    {"cpp", "src/E_PlainTypeSupport.cpp", "extern \"C\" {", false},
    {"cpp", "src/E_PlainTypeSupport.cpp", "#include <E/PlainTypeSupport.hpp>", true},
    {"cpp", "src/E_PlainTypeSupport.cpp", "#include <string.h>", false},
    // The accessor is safe for first calls from several threads.
    {"cpp", "src/E_PlainTypeSupport.cpp",
     "\treturn dds_TypeSupport_get_singleton(&ts, metadata_str_arr, METADATA_STR_ARR_LEN, NULL, 0);", true},
    {"cpp", "src/E_UsesTypeSupport.cpp", "extern \"C\" {", true},
    {"cpp", "src/E_UsesTypeSupport.cpp", "extern dds_TypeSupport* E_OpsTypeSupport_get_instance(void);", true},
    {"c", "src/E_UsesTypeSupport.c", "extern \"C\" {", false},
};

TEST(KorvoidlCpp, TextWhereCppDiffersFromC) {
  TempDir dir;
  write_file(dir.path() / "e.idl", kEdgeIdl);
  for (const char *lang : {"c", "cpp"}) {
    auto r = run_korvoidl(dir.path(), {lang, "e.idl", lang});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  for (const EdgeRow &row : kEdges) {
    SCOPED_TRACE(cat(row.lang, " ", row.file, ": ", row.line));
    const std::string text = read_file(dir.path() / row.lang / row.file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(cat("\n", text).find(cat("\n", row.line, "\n")) != std::string::npos, row.present) << text;
  }
  // No typed writer and reader functions: the binding's templates serve.
  const std::string plain = read_file(dir.path() / "cpp/include/E/PlainTypeSupport.hpp");
  EXPECT_EQ(plain.find("DataWriter"), std::string::npos);
  EXPECT_EQ(plain.find("DataReader"), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "cpp/src/E_PlainTypeSupport.cpp").find("DataReader"), std::string::npos);
  // The same records as in C: the type header's body is the C one.
  auto body = [](const std::string &t) {
    const size_t from = t.find("extern \"C\" {");
    return t.substr(from, t.find("#ifdef __cplusplus\n}") - from);
  };
  EXPECT_EQ(body(read_file(dir.path() / "cpp/include/E/Uses.hpp")), body(read_file(dir.path() / "c/include/E/Uses.h")));

  // The whole type-support header of a struct.
  auto r = run_korvoidl(dir.path(), {"cpp", "e.idl", "cpp"});
  const std::string version =
      r.out.substr(r.out.find("Standalone v") + 12, r.out.find(" is running") - r.out.find("Standalone v") - 12);
  EXPECT_EQ(plain, "/*\n * This file is generated by the KorvoIDL v" + version +
                       "\n */\n\n"
                       "#ifndef __E_PLAIN_TYPESUPPORT_HPP__\n#define __E_PLAIN_TYPESUPPORT_HPP__\n\n"
                       "#include <korvodds/dds.hpp>\n#include \"Plain.hpp\"\n\n"
                       "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n"
                       "//DDS_TYPESUPPORT_CPP(E_PlainTypeSupport, E_Plain);\n"
                       "dds_TypeSupport* E_PlainTypeSupport_get_instance(void);\n"
                       "dds_ReturnCode_t E_PlainTypeSupport_register_type(const dds_DomainParticipant* domain, const "
                       "char* type_name);\n"
                       "const char* E_PlainTypeSupport_get_type_name(void);\n"
                       "E_Plain* E_PlainTypeSupport_alloc(void);\n"
                       "void E_PlainTypeSupport_free(E_Plain* data);\n"
                       "void* E_PlainTypeSupport_serialize(E_Plain* data, size_t* output_size);\n"
                       "void* E_PlainTypeSupport_serialize_w_repr_id(E_Plain* data, size_t* output_size, "
                       "dds_DataRepresentationId_t repr_id);\n"
                       "E_Plain* E_PlainTypeSupport_deserialize(void* input, size_t input_size);\n\n"
                       "#ifdef __cplusplus\n}\n#endif\n\n"
                       "namespace dds { namespace topic {\n"
                       "\ttemplate <>\n\tstruct is_topic_type<E_Plain> {\n\t\tenum { value = 1 };\n\t};\n"
                       "\ttemplate <>\n\tstruct topic_type_support<E_Plain> {\n\t\tstatic dds_TypeSupport* ref() {\n"
                       "\t\t\treturn E_PlainTypeSupport_get_instance();\n\t\t}\n\t};\n"
                       "\ttemplate <>\n\tstruct topic_type_name<E_Plain> {\n\t\tstatic std::string value() {\n"
                       "\t\t\treturn E_PlainTypeSupport_get_type_name();\n\t\t}\n\t};\n"
                       "}}\n"
                       "#endif /* __E_PLAIN_TYPESUPPORT_HPP__ */\n\n");
}

// ---- The corpus as C++ ----------------------------------------------------------

// Every generated header and source of the corpus compiles as C++17 and
// C++20 with every warning an error, against the installed headers only;
// a program that includes a type-support header prints the type's name
// through the binding's trait.
TEST(KorvoidlCpp, CorpusCompilesAsCpp17AndCpp20) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  install_into(dir.path(), prefix);
  auto r = run_korvoidl(dir.path(), {"cpp", kCorpus, "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string headers_unit, objects = "headers.o name.o";
  size_t header_count = 0, source_count = 0;
  for (const std::string &f : files_under(dir.path() / "out")) {
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".hpp") == 0) {
      headers_unit += cat("#include <", f.substr(std::string("include/").size()), ">\n");
      ++header_count;
    } else if (f.compare(0, 4, "src/") == 0) {
      objects += " " + fs::path(f).stem().string() + ".o";
      ++source_count;
    }
  }
  ASSERT_EQ(source_count, 21u);
  ASSERT_EQ(header_count, 21u * 2 + 3u);
  write_file(dir.path() / "headers.cpp", headers_unit);
  write_file(dir.path() / "name.cpp",
             "#include <iostream>\n#include <Geo/SampleTypeSupport.hpp>\n"
             "int main() {\n"
             "  static_assert(dds::topic::is_topic_type<Geo_Sample>::value, \"a topic type\");\n"
             "  std::cout << dds::topic::topic_type_name<Geo_Sample>::value() << std::endl;\n"
             "  return 0;\n}\n");
  // One rule per unit, so that the units compile side by side. C++17 is
  // only checked; the C++20 objects make the program (they need no
  // sanitizer instrumentation: its runtime comes in at the link).
  write_file(dir.path() / "units.mk",
             cat("vpath %.cpp .. ../out/src\nall: ", objects, "\n%.o: %.cpp\n\tg++ -std=$(STD) -Wall -Wextra -Werror",
                 " -I", quoted((prefix / "include").string()), " -I../out/include $(HOW) $<\n\t$(THEN)\n"));
  for (const char *standard : {"c++17", "c++20"}) {
    SCOPED_TRACE(standard);
    fs::create_directories(dir.path() / standard);
    const char *how = std::string(standard) == "c++17" ? "HOW=-fsyntax-only THEN='touch $@'" : "HOW='-c -o $@' THEN=";
    auto built = run_shell(dir.path(), cat("make -s -j2 -C ", standard, " -f ../units.mk STD=", standard, " ", how));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
  }
  const fs::path lib = prefix / "lib";
  auto linked = run_shell(dir.path(), cat("g++", sanitize_flags(), " -o name c++20/*.o -L", quoted(lib.string()),
                                          " -Wl,-rpath,", quoted(lib.string()), " -lkorvodds_psm_cxx -lkorvodds"));
  ASSERT_EQ(linked.status, 0) << linked.err;
  auto ran = run_shell(dir.path(), "./name");
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("Geo::Sample\n"), std::string::npos) << ran.out;
}

// ---- MSVC projects ----------------------------------------------------------------

TEST(KorvoidlCpp, MsvcProjectsBuildCppSources) {
  TempDir dir;
  auto r = run_korvoidl(dir.path(), {"cpp", kCorpus, "out", "--examples-compiler", "msvc"});
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path out = dir.path() / "out";
  const std::string sln = read_file(out / "examples.sln");
  std::set<std::string> project_guids;
  size_t projects = 0;
  for (const std::string &file : files_under(out)) {
    if (file.find(".vcxproj") == std::string::npos) continue;
    SCOPED_TRACE(file);
    auto lint = run_shell(out, "xmllint --noout " + quoted(file));
    EXPECT_EQ(lint.status, 0) << lint.err;
    const std::string text = read_file(out / file);
    for (const std::string &item : all_matches(text, std::regex("<ClCompile Include=\"([^\"]*)\"")))
      EXPECT_EQ(item.substr(item.size() - 4), ".cpp") << item;
    if (file.size() > 8 && file.compare(file.size() - 8, 8, ".vcxproj") == 0) {
      ++projects;
      EXPECT_EQ(count_of(text, "<AdditionalDependencies>korvodds_psm_cxx.lib;libkorvodds.lib;"), 1u);
      auto own = all_matches(text, std::regex("<ProjectGuid>\\{([0-9a-f-]{36})\\}</ProjectGuid>"));
      ASSERT_EQ(own.size(), 1u);
      project_guids.insert(upper(own[0]));
      // Named once by the solution's project line and by its eight configuration lines.
      EXPECT_EQ(count_of(sln, "{" + upper(own[0]) + "}"), 9u);
      EXPECT_EQ(count_of(sln, cat("\"", file, "\", \"{", upper(own[0]), "}\"")), 1u);
    }
  }
  EXPECT_EQ(projects, 22u);  // publisher and subscriber of the 11 structs and unions
  EXPECT_EQ(project_guids.size(), projects);
  EXPECT_EQ(count_of(sln, "EndProject\n"), projects);
}

// ---- Examples on the wire ---------------------------------------------------------

const char *const kExampleIdl =
    "module M {\n"
    "  struct Inner { long a; double b; };\n"
    "  struct K { @key long id; Inner inner; string name; sequence<long> values; };\n"
    "};\n";

enum class Started { subscriber_first, publisher_first };

struct WireRow {
  const char *name;
  const char *publisher;  // program, relative to the test folder
  const char *subscriber;
  Started started;
};

// The generated C++ examples meet in either start order, and meet the C
// examples of the same IDL both ways: one layout, one type name, one hash.
const WireRow kWire[] = {
    {"C++ with C++, subscriber first", "cpp/M_K_publisher", "cpp/M_K_subscriber", Started::subscriber_first},
    {"C++ with C++, publisher first", "cpp/M_K_publisher", "cpp/M_K_subscriber", Started::publisher_first},
    {"C++ publisher, C subscriber", "cpp/M_K_publisher", "c/M_K_subscriber", Started::subscriber_first},
    // The C publisher writes once 1.5 s after it starts, without waiting
    // for a match: its subscriber is started first.
    {"C publisher, C++ subscriber", "c/M_K_publisher", "cpp/M_K_subscriber", Started::subscriber_first},
};

TEST(KorvoidlCpp, GeneratedExamplesMeetAcrossProcesses) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  install_into(dir.path(), prefix);
  write_file(dir.path() / "x.idl", kExampleIdl);
  const std::string home = quoted(prefix.string());
  for (const char *lang : {"c", "cpp"}) {
    SCOPED_TRACE(lang);
    // C++ as a user would ask for it; the C examples of the keyed type only.
    std::vector<std::string> args{lang, "x.idl", lang, "--examples", "--examples-compiler", "gcc"};
    if (std::string(lang) == "c") args.insert(args.end(), {"--examples-target", "M::K"});
    auto r = run_korvoidl(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The generated Makefile as it stands; only sanitizer flags are added
    // where this build needs them to load its libraries.
    const std::string cc = std::string(lang) == "c" ? "gcc" : "g++";
    const std::string flags = sanitize_flags();
    auto built = run_shell(dir.path(), cat("make -s -C ", lang, " KORVODDS_HOME=", home,
                                           flags.empty() ? std::string() : cat(" CC=", quoted(cc + flags))));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
  }
  // The library's own allocations of a process that ends without shutting
  // it down are not the examples' to free.
  const std::string env = "ASAN_OPTIONS=detect_leaks=0 ";
  for (const WireRow &row : kWire) {
    SCOPED_TRACE(row.name);
    const std::string first = (row.started == Started::subscriber_first) ? row.subscriber : row.publisher;
    const std::string second = (row.started == Started::subscriber_first) ? row.publisher : row.subscriber;
    const std::string first_log = (row.started == Started::subscriber_first) ? "sub.log" : "pub.log";
    const std::string second_log = (row.started == Started::subscriber_first) ? "pub.log" : "sub.log";
    auto ran = run_shell(
        dir.path(), cat("(", env, "timeout 120 ./", first, " >", first_log, " 2>&1 & first=$!; ", env, "timeout 120 ./",
                        second, " >", second_log, " 2>&1; second=$?; ", "wait $first; echo \"$? $second\")"));
    const std::string sub = read_file(dir.path() / "sub.log"), pub = read_file(dir.path() / "pub.log");
    EXPECT_EQ(ran.out, "0 0\n") << "subscriber:\n" << sub << "publisher:\n" << pub;
    EXPECT_EQ(count_of(sub, "Data received!\n"), 1u) << sub;
  }
}

}  // namespace
