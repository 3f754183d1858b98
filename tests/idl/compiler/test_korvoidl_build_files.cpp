// The example build files korvoidl writes for C: the Makefile for gcc, and
// MSVC projects, filters and solution (well-formed XML, distinct GUIDs, the
// solution naming the projects' GUIDs).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "korvoidl_process.h"

namespace {

using korvo::test::all_matches;
using korvo::test::count_of;
using korvo::test::files_under;
using korvo::test::quoted;
using korvo::test::read_file;
using korvo::test::run_korvoidl;
using korvo::test::run_shell;
using korvo::test::TempDir;
using korvo::test::upper;
using korvo::test::write_file;
namespace fs = std::filesystem;

// The program runs after a cd into the temporary folder, so KORVO_C_CORPUS has to be an absolute
// path.
const std::string kCorpus = std::string(KORVO_C_CORPUS) + "/types.idl";
// The structs and unions of the corpus, flat.
const std::vector<std::string> kRecords{"Geo_ByAlias", "Geo_ByColor",      "Geo_ByEvent",  "Geo_ByFlags",
                                        "Geo_ByLong",  "Geo_Deep_Er_Leaf", "Geo_Derived",  "Geo_Node",
                                        "Geo_Point",   "Geo_Sample",       "Shapes_Circle"};

// Gathers the GUIDs of 22 projects (11 records, each as publisher and subscriber) and their filter
// files, then looks the projects' own up in the solution. Needs xmllint on the path, since a
// missing tool fails the lint check as bad XML would.
TEST(KorvoidlBuildFiles, MsvcFilesAreWellFormedWithDistinctGuids) {
  TempDir dir;
  auto r = run_korvoidl(dir.path(), {"c", kCorpus, "out", "--examples-compiler", "msvc"});
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path out = dir.path() / "out";
  std::set<std::string> guids;
  size_t guid_count = 0;
  std::vector<std::string> project_guids;
  for (const std::string &F : kRecords) {
    for (const char *role : {"publisher", "subscriber"}) {
      const std::string stem = F + "_" + role + ".vcxproj";
      SCOPED_TRACE(stem);
      for (const std::string &file : {stem, stem + ".filters"}) {
        ASSERT_TRUE(fs::exists(out / file));
        auto lint = run_shell(out, "xmllint --noout " + quoted(file));
        EXPECT_EQ(lint.status, 0) << lint.err;
        const std::string text = read_file(out / file);
        // The pattern takes both tags, so project files and filter files go through the same loop.
        // Upper-casing makes two GUIDs that differ only in letter case count as a repeat.
        for (const std::string &g : all_matches(text, std::regex("<(?:ProjectGuid|UniqueIdentifier)>\\{([^}]*)\\}"))) {
          guids.insert(upper(g));
          ++guid_count;
        }
      }
      const std::string project = read_file(out / stem);
      // Stricter than the pattern above: 36 characters of lower-case hex digits and hyphens, and
      // exactly one such tag in each project. The test stops here otherwise, as own[0] is read
      // next.
      auto own = all_matches(project, std::regex("<ProjectGuid>\\{([0-9a-f-]{36})\\}</ProjectGuid>"));
      ASSERT_EQ(own.size(), 1u);
      project_guids.push_back(upper(own[0]));
      EXPECT_NE(project.find("<ClCompile Include=\"examples\\" + F + "_" + role + ".c\" />"), std::string::npos);
      EXPECT_NE(project.find("<ClCompile Include=\"src\\" + F + "TypeSupport.c\" />"), std::string::npos);
      // The semicolon in the searched text means the library comes first in the list with others
      // after it; the count allows one such list in the project.
      EXPECT_EQ(count_of(project, "<AdditionalDependencies>libkorvodds.lib;"), 1u);
    }
  }
  // The set drops repeats while the counter doesn't, so the two differ as soon as any GUID turns
  // up twice.
  EXPECT_EQ(guids.size(), guid_count);          // every GUID drawn once
  // One project GUID and three filter GUIDs make 4 for each role, 8 for each record and 88 for the
  // corpus.
  EXPECT_EQ(guid_count, kRecords.size() * 8u);  // a project and three filters per file pair

  const std::string sln = read_file(out / "examples.sln");
  // The search is case-sensitive and uses the upper-cased form, so the solution must write in
  // capitals the GUIDs that the projects write in lower case.
  for (const std::string &g : project_guids) EXPECT_EQ(count_of(sln, "{" + g + "}"), 9u) << g;
  EXPECT_FALSE(fs::exists(out / "examples"));  // no example sources without --examples

  // The sources a record uses through other types are built with it.
  const std::string sample = read_file(out / "Geo_Sample_publisher.vcxproj");
  EXPECT_NE(sample.find("src\\Geo_Deep_Er_LeafTypeSupport.c"), std::string::npos);
  EXPECT_NE(sample.find("src\\Shapes_CircleTypeSupport.c"), std::string::npos);

  // A second run rewrites no project; a solution written again shows the
  // projects it did not write with zero GUIDs.
  fs::remove(out / "examples.sln");
  auto again = run_korvoidl(dir.path(), {"c", kCorpus, "out", "--examples-compiler", "msvc"});
  ASSERT_EQ(again.status, 0);
  // All 22 projects are still in place from the first run, so each of their nine mentions holds
  // the zero GUID: 11 * 2 * 9 = 198.
  EXPECT_EQ(count_of(read_file(out / "examples.sln"), "{00000000-0000-0000-0000-000000000000}"),
            kRecords.size() * 2 * 9);
}

// One run of the generator: extra goes after the common arguments, every piece in present must
// occur in the Makefile and no piece in absent may.
struct MakefileRow {
  const char *name;
  std::vector<std::string> extra;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Pieces are matched as exact text, tabs and line ends included. A piece ending in \n also fixes
// where its line stops, so the second row's .PHONY line can't list further targets. In the last
// row the bare name Sample selects nothing, yet the run still succeeds and writes empty target
// lists.
const MakefileRow kMakefiles[] = {
    {"every record", {}, {".PHONY: all clean Geo_", " Shapes_Circle_publisher Shapes_Circle_subscriber"}, {}},
    {"target with its used types",
     {"--examples-target", "Geo::Sample"},
     {".PHONY: all clean Geo_Sample_publisher Geo_Sample_subscriber\n",
      "GEO_SAMPLE_TYPE_SRCS = src/Geo_SampleTypeSupport.c ", " src/Geo_Deep_Er_LeafTypeSupport.c",
      "GEO_SAMPLE_PUB_SRCS = $(GEO_SAMPLE_TYPE_SRCS) examples/Geo_Sample_publisher.c\n",
      "all: Geo_Sample_publisher Geo_Sample_subscriber\n",
      "Geo_Sample_subscriber:\n\t$(CC) -o $@ $(GEO_SAMPLE_SUB_SRCS) $(INCS) $(LIB_DIRS) $(LIBS)\n"},
     {"Geo_Point_publisher"}},
    {"target needs its module", {"--examples-target", "Sample"}, {".PHONY: all clean\n\n", "all:\n"}, {"_publisher"}},
};

// Each row gets its own folder, so a Makefile left by one row can't satisfy the next.
TEST(KorvoidlBuildFiles, Makefile) {
  for (const MakefileRow &row : kMakefiles) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::vector<std::string> args{"c", kCorpus, "out", "--examples-compiler", "gcc"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    auto r = run_korvoidl(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string text = read_file(dir.path() / "out/Makefile");
    // rfind with position 0 can only match at the very start, which makes this a starts-with test;
    // the version after the v is left open.
    EXPECT_EQ(text.rfind("# This file is generated by the KorvoIDL v", 0), 0u);
    for (const std::string &p : row.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const std::string &a : row.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

// An enum alone gives no example programs, so the Makefile shrinks to its fixed frame, which is
// small enough to compare whole.
TEST(KorvoidlBuildFiles, MakefileWithoutRecords) {
  TempDir dir;
  write_file(dir.path() / "e.idl", "enum E { A, B };\n");
  auto r = run_korvoidl(dir.path(), {"c", "e.idl", "out", "--examples-compiler", "gcc"});
  ASSERT_EQ(r.status, 0);
  // The version is taken from what the program printed: the five characters after " v", so 1.2.3
  // fits while a longer one such as 1.10.3 would be cut and the comparison fail.
  EXPECT_EQ(read_file(dir.path() / "out/Makefile"),
            "# This file is generated by the KorvoIDL v" + std::string(r.out.substr(r.out.find(" v") + 2, 5)) +
                "\n\n.PHONY: all clean\n\nCC = gcc\nLIB_DIRS = -L$(KORVODDS_HOME)/lib "
                "-Wl,-rpath,$(KORVODDS_HOME)/lib\nLIBS = -lkorvodds\nINCS = -I$(KORVODDS_HOME)/include "
                "-I./include\n\nall:\n\nclean:\n\trm -f\n\n");
}

}  // namespace

namespace {

// Several rows may name the same file; each is searched for on its own, so the order of rows says
// nothing about the order within the program.
struct ExampleRow {
  const char *file;
  const char *text;  // a piece the program must hold
};

// The publisher and subscriber walk the entity lifecycle; each step answers
// its own status so that a failed run tells where it stopped.
const ExampleRow kExamples[] = {
    {"Geo_Sample_publisher.c", "#include <Geo/SampleTypeSupport.h>\n"},
    // The participant QoS holds sequences: the program releases it as it does the others.
    {"Geo_Sample_publisher.c",
     "NULL, 0);\n\tdds_DomainParticipantQos_finalize(&participant_qos);\n\tif (participant == NULL) {\n\t\treturn 3;"},
    {"Geo_Sample_subscriber.c", "\tdds_DomainParticipantQos_finalize(&participant_qos);\n"},
    {"Geo_Sample_publisher.c",
     "\t// Get type name(Geo::Sample)\n\tconst char* type_name = "
     "Geo_SampleTypeSupport_get_type_name();\n\tif (type_name == NULL) {\n\t\treturn 4;"},
    {"Geo_Sample_publisher.c",
     "dds_DomainParticipant_create_topic(participant, \"Geo_Sample\", type_name, &topic_qos, "
     "NULL, 0);\n\tif (topic == NULL) {\n\t\treturn 7;"},
    {"Geo_Sample_publisher.c", "Geo_SampleTypeSupport_alloc();\n\tif (sample == NULL) {\n\t\treturn 16;"},
    {"Geo_Sample_publisher.c",
     "Geo_SampleDataWriter_write(dw, sample, dds_HANDLE_NIL);\n\tif (ret != dds_RETCODE_OK) {\n\t\treturn 17;"},
    {"Geo_Sample_publisher.c", "\tdds_DomainParticipantFactory_shutdown();\n\n\treturn 0;\n}\n"},
    {"Geo_Sample_subscriber.c", "dds_SampleInfoSeq_create(8);\n\tif (sampleinfos == NULL) {\n\t\treturn 17;"},
    {"Geo_Sample_subscriber.c",
     "Geo_SampleDataReader_take(dr, samples, sampleinfos, 8, dds_ANY_SAMPLE_STATE, "
     "dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);"},
    {"Geo_Sample_subscriber.c", "printf(\"Data received!\\n\");"},
};

// Generates the examples for Geo::Sample only and checks their text; the programs are neither
// compiled nor run here.
TEST(KorvoidlBuildFiles, ExamplePrograms) {
  TempDir dir;
  auto r = run_korvoidl(dir.path(), {"c", kCorpus, "out", "--examples", "--examples-target", "Geo::Sample"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Compares the full list, so an example for any other record fails too. files_under sorts, which
  // puts the publisher first.
  EXPECT_EQ(files_under(dir.path() / "out/examples"),
            (std::vector<std::string>{"Geo_Sample_publisher.c", "Geo_Sample_subscriber.c"}));
  for (const ExampleRow &row : kExamples) {
    // The trace carries the searched text, since the failure message itself prints only the whole
    // program.
    SCOPED_TRACE(std::string(row.file) + ": " + row.text);
    const std::string text = read_file(dir.path() / "out/examples" / row.file);
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
  }
}

}  // namespace
