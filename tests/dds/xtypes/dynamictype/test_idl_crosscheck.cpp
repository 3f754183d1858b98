// Across the compiler boundary: every type of the compiler's C corpus, as the
// generated C code hands it to the library, against the same type loaded at
// run time from the same IDL file (and text, and from the generated
// description itself): the same normalised text and the same type hashes
// under both hash methods.
#include <map>
#include <sstream>

#include <korvodds/md5.h>
#include <korvodds/typesupport.h>

#include "config.h"
#include "dynamictype_test_util.h"
#include "idl/compiler/korvoidl_process.h"
#include "typeobject.h"
#include "typesupport_internal.h"

namespace korvo::dyntype::test {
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

const std::string kCorpusDir = KORVO_C_CORPUS;
const std::string kCorpus = kCorpusDir + "/types.idl";

std::string hex(const uint8_t (&hash)[16]) {
  std::string out;
  char two[3];
  for (uint8_t b : hash) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The type hash the library gives a type support of this text under a method.
std::string type_hash(const std::string &metastring, uint32_t method) {
  const uint32_t saved = KORVODDS_CONFIG->extra.typehash_method;
  KORVODDS_CONFIG->extra.typehash_method = method;
  dds_TypeSupport *ts = dds_TypeSupport_create(metastring.c_str());
  std::string out = "<none>";
  if (ts != nullptr && TypeSupport_init_typehash(ts) == 0) out = hex(ts->typehash);
  if (ts != nullptr) dds_TypeSupport_delete(ts);
  KORVODDS_CONFIG->extra.typehash_method = saved;
  return out;
}

struct Generated {
  std::string metastring;
  std::string md5;  // of the metastring, computed by the generated program
};

// Runs korvoidl on the corpus, builds a C program from the generated type
// supports with gcc and reads each type's name, metastring and hash.
std::map<std::string, Generated> generated_types(const fs::path &dir) {
  std::map<std::string, Generated> out;
  auto r = run_korvoidl(dir, {"c", kCorpus, "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string decls, body, objects;
  for (const std::string &s : files_under(dir / "out")) {
    const std::string suffix = "TypeSupport.c";
    if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string flat = fs::path(s).stem().string();
    flat.resize(flat.size() - std::string("TypeSupport").size());
    decls += cat("dds_TypeSupport* ", flat, "TypeSupport_get_instance(void);\n");
    body += cat("  show(", flat, "TypeSupport_get_instance());\n");
    objects += cat(" ", quoted(cat("out/", s)));
  }
  const std::string main_c =
      cat("#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <korvodds/dds.h>\n"
          "#include <korvodds/md5.h>\n",
          decls,
          "static void show(dds_TypeSupport* ts) {\n"
          "  char* text = dds_TypeSupport_extract_metastring(ts);\n"
          "  dds_md5_ctx* c = dds_md5_ctx_alloc();\n"
          "  unsigned char hash[16];\n"
          "  dds_md5_init(c);\n"
          "  dds_md5_update(c, text, strlen(text));\n"
          "  dds_md5_final(hash, c);\n"
          "  free(c);\n"
          "  printf(\"%s\\t%s\\t\", dds_TypeSupport_get_type_name(ts), text);\n"
          "  for (int i = 0; i < 16; i++) printf(\"%02x\", hash[i]);\n"
          "  printf(\"\\n\");\n"
          "  free(text);\n"
          "}\n"
          "int main(void) {\n",
          body, "  return 0;\n}\n");
  write_file(dir / "main.c", main_c);
  std::string gcc = cat("gcc -std=c11 -Wall -Wextra -Werror -I", quoted(KORVO_INCLUDE_DIR), " -Iout/include");
  const std::string sanitize = KORVO_TEST_SANITIZE;
  if (!sanitize.empty()) gcc += cat(" -fsanitize=", sanitize);
  const fs::path lib = KORVODDS_LIBRARY;
  auto built = run_shell(dir, cat(gcc, " main.c", objects, " ", quoted(lib.string()), " -Wl,-rpath,",
                                  quoted(lib.parent_path().string()), " -o types"));
  EXPECT_EQ(built.status, 0) << built.err;
  auto ran = run_shell(dir, "./types");
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    out[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  return out;
}

std::string text_of_builder(dds_DynamicTypeBuilder *b) {
  if (b == nullptr) return "<no builder>";
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  return t != nullptr ? normalised(t->metastring) : "<no type>";
}

using CompilerBoundary = DynamicTypeTest;

TEST_F(CompilerBoundary, RunTimeTypesMatchTheGeneratedOnes) {
  ASSERT_TRUE(korvo::xtypes::xtypes_init());
  TempDir dir;
  const std::map<std::string, Generated> generated = generated_types(dir.path());
  ASSERT_EQ(generated.size(), 21u);
  const std::string document = read_file(kCorpus);
  dds_StringSeq *includes = dds_StringSeq_create(1);
  dds_StringSeq_add(includes, strdup(kCorpusDir.c_str()));
  for (const auto &[name, gen] : generated) {
    SCOPED_TRACE(name);
    // The generated program and the library agree on the metastring method.
    EXPECT_EQ(type_hash(gen.metastring, CONFIG_TYPEHASH_METASTRING), gen.md5);
    const std::string from_uri = text_of_builder(
        dds_DynamicTypeBuilderFactory_create_type_w_uri(factory_, kCorpus.c_str(), name.c_str(), nullptr));
    EXPECT_EQ(from_uri, gen.metastring);
    for (uint32_t method : {CONFIG_TYPEHASH_METASTRING, CONFIG_TYPEHASH_TYPEOBJECT}) {
      EXPECT_NE(type_hash(gen.metastring, method), "<none>") << method;
      EXPECT_EQ(type_hash(from_uri, method), type_hash(gen.metastring, method)) << method;
    }
    EXPECT_EQ(text_of_builder(dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, document.c_str(),
                                                                                   name.c_str(), includes)),
              gen.metastring);
    cdr_meta *meta = nullptr;
    ASSERT_GT(cdr_parse(&meta, gen.metastring.c_str()), 0);
    dds_DynamicTypeBuilder *b = DynamicTypeBuilder_create_from_meta(meta);
    EXPECT_EQ(text_of_builder(b), gen.metastring);
    DynamicTypeBuilder_delete(b);
    cdr_free_meta(meta);
  }
  dds_StringSeq_delete(includes);
}

}  // namespace
}  // namespace korvo::dyntype::test
