// The C type code of korvoidl over a corpus of every type kind: each
// generated file compiles as C11 with every warning an error, the generated
// type supports link against the library and run, and the metastring each
// one hands the library reads back exactly as the front-end's description
// of the same type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/korvoidl.h>

#include "idl_gen_helpers.h"
#include "idl_meta.h"
#include "korvoidl_process.h"

namespace {

using korvo::test::files_under;
using korvo::test::quoted;
using korvo::test::read_file;
using korvo::test::run_korvoidl;
using korvo::test::run_shell;
using korvo::test::TempDir;
using korvo::test::write_file;
namespace fs = std::filesystem;
using korvo::test::cat;

const std::string kCorpus = std::string(KORVO_C_CORPUS) + "/types.idl";

std::string gcc_line() {
  std::string line = cat("gcc -std=c11 -Wall -Wextra -Werror -I", quoted(KORVO_INCLUDE_DIR), " -Iout/include");
  std::string sanitize = KORVO_TEST_SANITIZE;
  if (!sanitize.empty()) line += cat(" -fsanitize=", sanitize);
  return line;
}

// The library's normalised text of a laid-out description.
std::string normalised(cdr_meta *meta) {
  if (cdr_init(meta) != 0) return "<layout failed>";
  char *text = cdr_to_string(meta);
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// The front-end's descriptions without expansion, each linked to those of
// the types it refers to: what the library makes of the IDL itself.
class LinkedMetas {
 public:
  ~LinkedMetas() {
    for (auto &[node, meta] : metas_) cdr_free_meta(meta);
  }
  cdr_meta *get(const idl_node *node) {
    if (auto it = metas_.find(node); it != metas_.end()) return it->second;
    pn_linkedlist *pieces = node_dump_meta(node, false);
    std::string text = idl_meta_list_join(pieces);
    idl_meta_list_free(pieces);
    cdr_meta *meta = nullptr;
    if (cdr_create(&meta, text.c_str()) <= 0) {
      ADD_FAILURE() << "not accepted: " << text;
      return nullptr;
    }
    metas_[node] = meta;
    pn_linkedlist *deps = node_get_imports(node, nullptr, true);
    for (const pn_linkedlist_node *n = deps->head; n != nullptr; n = n->next)
      if (cdr_meta *dep = get(static_cast<const idl_node *>(n->element))) cdr_register_type(meta, dep);
    pn_linkedlist_destroy(deps);
    return meta;
  }

 private:
  std::map<const idl_node *, cdr_meta *> metas_;
};

// F (the flat name) of every struct, union, enum, bitmask and typedef of the
// corpus, with the library's normalised text of its description.
std::map<std::string, std::string> expected_metastrings() {
  std::map<std::string, std::string> out;
  idl_node *root = korvoidl_parse(kCorpus.c_str(), nullptr, nullptr, nullptr);
  if (root == nullptr) {
    ADD_FAILURE() << "corpus does not parse";
    return out;
  }
  {
    LinkedMetas linked;
    pn_iterator it;
    pn_hashmap *registry = root->u.root.registry;
    const pn_iterator_ops *ops = registry->value_view->iterator;
    ops->init(&it, registry->value_view);
    while (ops->has_next(&it)) {
      auto *node = static_cast<const idl_node *>(ops->next(&it));
      if ((node->kind & (NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF)) == 0) continue;
      idl_string flat = node_fqn_to_string(node, "_");
      std::string name(flat.data, flat.len);
      idl_string_free(&flat);
      cdr_meta *meta = linked.get(node);
      out[name] = meta != nullptr ? normalised(meta) : "<not accepted>";
    }
  }
  korvoidl_destroy(root);
  return out;
}

class KorvoidlC : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_korvoidl(dir_.path(), {"c", kCorpus, "out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    files_ = files_under(dir_.path() / "out");
  }
  std::vector<std::string> with_suffix(const std::string &suffix) const {
    std::vector<std::string> picked;
    for (const std::string &f : files_)
      if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0)
        picked.push_back(f);
    return picked;
  }
  TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(KorvoidlC, EveryGeneratedFileCompilesAsC11) {
  std::vector<std::string> headers = with_suffix(".h"), sources = with_suffix(".c");
  ASSERT_EQ(sources.size(), 21u);
  ASSERT_EQ(headers.size(), 21u * 2 + 3u);  // type and type-support headers, three constants
  for (const std::string &h : headers) {
    SCOPED_TRACE(h);
    // Each header alone, as the first and only include of a unit.
    write_file(dir_.path() / "one.c", "#include \"out/" + h + "\"\n");
    auto r = run_shell(dir_.path(), gcc_line() + " -c one.c -o one.o");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (const std::string &s : sources) {
    SCOPED_TRACE(s);
    auto r = run_shell(dir_.path(), gcc_line() + " -c " + quoted(cat("out/", s)) + " -o unit.o");
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(KorvoidlC, ConstantsKeepTheirExpressionText) {
  EXPECT_NE(read_file(dir_.path() / "out/include/Geo/NAME_LEN.h").find("#define Geo_NAME_LEN (2 * 8)\n"),
            std::string::npos);
}

struct LineRow {
  const char *file;
  const char *line;  // a whole line the file must hold
};

// Declarations the C mapping fixes: pointers for sequences and optionals,
// arrays of records inline as the library lays them out, pointers to arrays
// for external arrays, enumerator and
// bit values, sequence macros, and the order of a union's references.
const LineRow kLines[] = {
    {"include/Geo/Sample.h", "\tdds_LongSeq* values;"},
    {"include/Geo/Sample.h", "\tGeo_Point corners[4];"},
    {"include/Geo/Sample.h", "\tShapes_Circle circle;"},
    {"include/Geo/Sample.h", "\tdds_Long* maybe;"},
    {"include/Geo/Sample.h", "\tGeo_Point* maybe_point;"},
    {"include/Geo/Sample.h", "\tdds_Long (*ext)[3];"},
    {"include/Geo/Sample.h", "\tdds_Long matrix[2][3];"},
    {"include/Geo/Sample.h", "\tGeo_ColorSeq* colors;"},
    {"include/Geo/Sample.h", "\tdds_DataSeq* grid;"},
    {"include/Geo/Sample.h", "typedef struct Geo_Point Geo_Point;"},
    {"include/Geo/Sample.h", "#include <Shapes/Circle.h>"},
    {"include/Geo/Derived.h", "\tGeo_Sample parent;"},
    {"include/Geo/Color.h", "\tRED,"},
    {"include/Geo/Color.h", "\tGREEN = 5,"},
    {"include/Geo/Color.h", "#define Geo_ColorSeq                                       dds_LongSeq"},
    {"include/Geo/Flags.h", "\tLOCKED = 16,"},
    {"include/Geo/Flags.h", "\tHIDDEN = 32,"},
    {"include/Geo/Flags.h", "typedef uint8_t Geo_Flags;"},
    {"include/Geo/WideFlags.h", "typedef uint32_t Geo_WideFlags;"},
    {"include/Geo/LongList.h", "typedef dds_LongSeq Geo_LongList;"},
    {"include/Geo/LongList.h",
     "#define Geo_LongListSeq_get(seq, index)                       (Geo_LongList*)dds_DataSeq_get((seq), (index))"},
    {"include/Geo/LongList.h",
     "#define Geo_LongList_add_at(seq, element, index)           dds_LongSeq_add_at((seq), (index), (element))"},
    {"include/Geo/ColorAlias.h",
     "#define Geo_ColorAliasSeq_get(seq, index)                       (Geo_ColorAlias)Geo_ColorSeq_get((seq), "
     "(index))"},
    {"include/Geo/ByColor.h", "\t\tGeo_PointSeq* path;"},
    {"include/Geo/ByColor.h", "\tGeo_Color _d;"},
    {"include/Geo/ByLong.h", "\t\tdds_Octet raw[4];"},
    {"include/Geo/ByEvent.h", "\tGeo_EventKind _d;"},
    {"include/Geo/EventKind.h", "typedef uint16_t Geo_EventKind;"},
    {"src/Geo_ByEventTypeSupport.c", "extern dds_TypeSupport* Geo_EventKindTypeSupport_get_instance(void);"},
    {"include/Geo/ByFlags.h", "\tGeo_Flags _d;"},
    {"src/Geo_ByAliasTypeSupport.c", "extern dds_TypeSupport* Geo_ColorAliasTypeSupport_get_instance(void);"},
    // A type holding a sequence of itself links its element to itself.
    {"src/Geo_NodeTypeSupport.c",
     "\treturn dds_TypeSupport_get_singleton(&ts, metadata_str_arr, METADATA_STR_ARR_LEN, references, 1);"},
    {"include/Geo/ColorTypeSupport.h", "dds_TypeSupport* Geo_ColorTypeSupport_get_instance(void);"},
    // Unregistering answers a return code, as the library call it wraps.
    {"include/Geo/SampleTypeSupport.h",
     "dds_ReturnCode_t Geo_SampleDataWriter_unregister_instance(dds_DataWriter* self, const Geo_Sample* "
     "instance_data, dds_InstanceHandle_t handle);"},
};

TEST_F(KorvoidlC, DeclarationsFollowTheCMapping) {
  for (const LineRow &row : kLines) {
    SCOPED_TRACE(std::string(row.file) + ": " + row.line);
    const std::string text = read_file(dir_.path() / "out" / row.file);
    EXPECT_NE(cat("\n", text).find(cat("\n", row.line, "\n")), std::string::npos) << text;
  }
  // Only structs and unions get the typed functions.
  EXPECT_EQ(read_file(dir_.path() / "out/include/Geo/ColorTypeSupport.h").find("_alloc"), std::string::npos);
  EXPECT_NE(read_file(dir_.path() / "out/include/Geo/ByColorTypeSupport.h").find("Geo_ByColorTypeSupport_alloc(void)"),
            std::string::npos);
}

// Links every generated type support with a program that asks each for the
// metastring the library laid out, and compares it with the library's
// reading of the front-end's own description of the type.
TEST_F(KorvoidlC, GeneratedTypeSupportsGiveTheLibraryTheSameTypes) {
  std::vector<std::string> sources = with_suffix("TypeSupport.c");
  std::string main_c = "#include <stdio.h>\n#include <stdlib.h>\n";
  std::string body;
  std::string objects;
  for (const std::string &s : sources) {
    std::string flat = fs::path(s).stem().string();
    flat.resize(flat.size() - std::string("TypeSupport").size());
    main_c += cat("dds_TypeSupport* ", flat, "TypeSupport_get_instance(void);\n");
    body += cat("  show(\"", flat, "\", ", flat, "TypeSupport_get_instance());\n");
    objects += ' ';
    objects += quoted(cat("out/", s));
  }
  main_c = cat("#include <korvodds/dds.h>\n", main_c,
               "static void show(const char* name, dds_TypeSupport* ts) {\n"
               "  char* text = ts != NULL ? dds_TypeSupport_extract_metastring(ts) : NULL;\n"
               "  printf(\"%s\\t%s\\n\", name, text != NULL ? text : \"<none>\");\n"
               "  free(text);\n"
               "}\n"
               "#include <Geo/SampleTypeSupport.h>\n"
               "int main(void) {\n",
               body,
               "  Geo_Sample* s = Geo_SampleTypeSupport_alloc();\n"
               "  if (s == NULL) return 2;\n"
               "  s->id = 7;\n"
               "  Geo_SampleTypeSupport_free(s);\n"
               "  return 0;\n"
               "}\n");
  write_file(dir_.path() / "main.c", main_c);
  const fs::path lib = KORVODDS_LIBRARY;
  auto built = run_shell(dir_.path(), gcc_line() + " main.c" + objects + " " + quoted(lib.string()) + " -Wl,-rpath," +
                                          quoted(lib.parent_path().string()) + " -o types");
  ASSERT_EQ(built.status, 0) << built.err;
  auto ran = run_shell(dir_.path(), "./types");
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  std::map<std::string, std::string> got;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) got[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::map<std::string, std::string> expected = expected_metastrings();
  ASSERT_EQ(expected.size(), sources.size());
  for (const auto &[name, text] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got[name], text);
  }
}

// One program over the generated Geo::Node (a struct holding a sequence of
// itself): "codec" builds a three-level tree and prints what each encoding
// (XCDR1, XCDR2) decodes back to; "pub R" keeps writing the tree with data
// representation R, "sub R" prints the first tree it takes.
const char *const kTreeProgram = R"c(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <korvodds/dds.h>
#include <Geo/NodeTypeSupport.h>

static Geo_Node* make(int id, int levels) {
  Geo_Node* n = Geo_NodeTypeSupport_alloc();
  n->value = id;
  n->children = Geo_NodeSeq_create(3);
  for (int i = 0; levels > 1 && i < 3 - levels % 2; i++) Geo_NodeSeq_add(n->children, make(id * 10 + i, levels - 1));
  return n;
}

static void show(const Geo_Node* n) {
  printf("%d(", n->value);
  for (uint32_t i = 0; n->children != NULL && i < Geo_NodeSeq_length(n->children); i++) {
    if (i > 0) printf(",");
    show(Geo_NodeSeq_get(n->children, i));
  }
  printf(")");
}

static int codec(dds_TypeSupport* ts, const Geo_Node* tree) {
  for (int repr = 0; repr <= 2; repr += 2) {
    uint64_t size = 0;
    void* bytes = dds_TypeSupport_serialize_w_repr_id(ts, tree, &size, (dds_DataRepresentationId_t)repr);
    if (bytes == NULL) return 10 + repr;
    Geo_Node* back = (Geo_Node*)dds_TypeSupport_deserialize(ts, bytes, (uint32_t)size);
    free(bytes);
    if (back == NULL) return 11 + repr;
    printf("xcdr%d ", repr == 0 ? 1 : 2);
    show(back);
    printf("\n");
    Geo_NodeTypeSupport_free(back);
  }
  return 0;
}

static void set_representation(dds_DataRepresentationQosPolicy* policy, int repr) {
  dds_DataRepresentationIdSeq_delete(policy->value);
  policy->value = dds_DataRepresentationIdSeq_create(1);
  dds_DataRepresentationIdSeq_add(policy->value, (dds_DataRepresentationId_t)repr);
}

static int endpoint(int publish, int repr, const Geo_Node* tree) {
  dds_DomainParticipantFactory* factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipantQos pq;
  dds_DomainParticipantFactory_get_default_participant_qos(factory, &pq);
  dds_DomainParticipant* dp = dds_DomainParticipantFactory_create_participant(factory, 0, &pq, NULL, 0);
  dds_DomainParticipantQos_finalize(&pq);
  if (dp == NULL) return 2;
  const char* type_name = Geo_NodeTypeSupport_get_type_name();
  if (Geo_NodeTypeSupport_register_type(dp, type_name) != dds_RETCODE_OK) return 3;
  dds_TopicQos tq;
  dds_DomainParticipant_get_default_topic_qos(dp, &tq);
  dds_Topic* topic = dds_DomainParticipant_create_topic(dp, "Geo_Node", type_name, &tq, NULL, 0);
  dds_TopicQos_finalize(&tq);
  if (topic == NULL) return 4;
  int found = 0;
  if (publish) {
    dds_PublisherQos pubq;
    dds_DomainParticipant_get_default_publisher_qos(dp, &pubq);
    dds_Publisher* pub = dds_DomainParticipant_create_publisher(dp, &pubq, NULL, 0);
    dds_PublisherQos_finalize(&pubq);
    dds_DataWriterQos wq;
    dds_Publisher_get_default_datawriter_qos(pub, &wq);
    set_representation(&wq.data_representation, repr);
    dds_DataWriter* dw = dds_Publisher_create_datawriter(pub, topic, &wq, NULL, 0);
    dds_DataWriterQos_finalize(&wq);
    if (dw == NULL) return 5;
    /* Until the subscriber has its sample and ends this process. */
    for (int round = 0; round < 1500; round++) {
      if (Geo_NodeDataWriter_write(dw, tree, dds_HANDLE_NIL) != dds_RETCODE_OK) return 6;
      dds_Duration_t delay = {0, 100 * 1000 * 1000};
      dds_Time_sleep(&delay);
    }
  } else {
    dds_SubscriberQos sq;
    dds_DomainParticipant_get_default_subscriber_qos(dp, &sq);
    dds_Subscriber* sub = dds_DomainParticipant_create_subscriber(dp, &sq, NULL, 0);
    dds_SubscriberQos_finalize(&sq);
    dds_DataReaderQos rq;
    dds_Subscriber_get_default_datareader_qos(sub, &rq);
    set_representation(&rq.data_representation, repr);
    dds_DataReader* dr = dds_Subscriber_create_datareader(sub, (dds_TopicDescription*)topic, &rq, NULL, 0);
    dds_DataReaderQos_finalize(&rq);
    if (dr == NULL) return 5;
    Geo_NodeSeq* samples = Geo_NodeSeq_create(8);
    dds_SampleInfoSeq* infos = dds_SampleInfoSeq_create(8);
    for (int round = 0; round < 1500 && !found; round++) {
      if (Geo_NodeDataReader_take(dr, samples, infos, 8, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                  dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
        dds_Duration_t delay = {0, 100 * 1000 * 1000};
        dds_Time_sleep(&delay);
        continue;
      }
      for (uint32_t i = 0; i < dds_SampleInfoSeq_length(infos) && !found; i++) {
        if (!((dds_SampleInfo*)dds_SampleInfoSeq_get(infos, i))->valid_data) continue;
        printf("taken ");
        show(Geo_NodeSeq_get(samples, i));
        printf("\n");
        found = 1;
      }
      Geo_NodeDataReader_return_loan(dr, samples, infos);
    }
    Geo_NodeSeq_delete(samples);
    dds_SampleInfoSeq_delete(infos);
  }
  dds_DomainParticipant_delete_contained_entities(dp);
  dds_DomainParticipantFactory_delete_participant(factory, dp);
  return found ? 0 : 7;
}

int main(int argc, char** argv) {
  dds_TypeSupport* ts = Geo_NodeTypeSupport_get_instance();
  if (ts == NULL) return 1;
  Geo_Node* tree = make(1, 3);
  int rc = 1;
  if (argc == 2 && strcmp(argv[1], "codec") == 0) rc = codec(ts, tree);
  if (argc == 3) rc = endpoint(strcmp(argv[1], "pub") == 0, atoi(argv[2]), tree);
  Geo_NodeTypeSupport_free(tree);
  return rc;
}
)c";

// The tree every side must see: three levels, every member and element kept.
const char *const kTree = "1(10(100(),101(),102()),11(110(),111(),112()))";

TEST_F(KorvoidlC, TypeHoldingASequenceOfItselfKeepsItsNestedElements) {
  write_file(dir_.path() / "tree.c", kTreeProgram);
  const fs::path lib = KORVODDS_LIBRARY;
  auto built = run_shell(dir_.path(), gcc_line() + " tree.c out/src/Geo_NodeTypeSupport.c " + quoted(lib.string()) +
                                          " -Wl,-rpath," + quoted(lib.parent_path().string()) + " -o tree");
  ASSERT_EQ(built.status, 0) << built.err;

  auto coded = run_shell(dir_.path(), "./tree codec");
  EXPECT_EQ(coded.status, 0) << coded.err;
  EXPECT_EQ(coded.out, cat("xcdr1 ", kTree, "\nxcdr2 ", kTree, "\n"));

  // Across processes, in the test's own network namespace, with each data
  // representation on the wire.
  for (const char *repr : {"0", "2"}) {
    SCOPED_TRACE(cat("representation ", repr));
    auto crossed = run_shell(dir_.path(), cat("(./tree pub ", repr, " > pub.log 2>&1 & pub=$!; timeout 150 ./tree sub ",
                                              repr, "; rc=$?; kill $pub; wait $pub; exit $rc)"));
    EXPECT_EQ(crossed.status, 0) << crossed.out << crossed.err << read_file(dir_.path() / "pub.log");
    EXPECT_EQ(crossed.out, cat("taken ", kTree, "\n"));
  }
}

// Optional and external members as the generated C record declares them and
// as the library's codec lays them out. Each row is a final struct of one
// member; a generated C program encodes a sample with the member set and one
// with it absent (null), in both data representations, and writes the bytes
// to files that a second run of the program decodes back. A record that
// declared a member one pointer level off would put the slot's address on
// the wire where the value belongs.
struct OptionalRow {
  const char *name;         // the struct, and the row's files
  const char *member;       // its one member, as declared in the IDL
  const char *declaration;  // the line of the generated record
  const char *set;          // C statements filling `s->m`
  const char *show;         // C statements printing a present `s->m` into (out, n)
  const char *shown;        // what the read-back prints
  const char *present;      // XCDR2 encoding with the member set
  const char *absent;       // XCDR2 encoding with it absent, or null for a member that is never absent
};

// XCDR2 final struct: no DHEADER; an optional member is a presence byte,
// then its value at its alignment (at most 4). The header's last byte is the
// count of padding bytes the body ends with.
const OptionalRow kOptionalRows[] = {
    {"OString", "@optional string m;", "\tdds_String m;", "s->m = dup(\"hello\");", "snprintf(out, n, \"%s\", s->m);",
     "hello",
     "00 07 00 02  01 00 00 00  06 00 00 00  68 65 6c 6c 6f 00 00 00",  // flag, 3 pad, length, "hello\0", 2 pad
     "00 07 00 03  00 00 00 00"},                                       // flag 0, 3 pad
    {"OTag", "@optional Tag m;", "\tOpt_Tag m;", "s->m = dup(\"tag\");", "snprintf(out, n, \"%s\", s->m);", "tag",
     "00 07 00 00  01 00 00 00  04 00 00 00  74 61 67 00", "00 07 00 03  00 00 00 00"},
    {"OWide", "@optional wstring m;", "\tdds_Wstring m;",
     "s->m = calloc(3, sizeof *s->m);\n\ts->m[0] = 'h';\n\ts->m[1] = 'i';",
     "snprintf(out, n, \"%c%c\", (char)s->m[0], (char)s->m[1]);", "hi",
     "00 07 00 00  01 00 00 00  02 00 00 00  68 00 69 00",  // count of 16-bit units, no terminator
     "00 07 00 03  00 00 00 00"},
    {"OLong", "@optional long m;", "\tdds_Long* m;", "s->m = malloc(sizeof *s->m);\n\t*s->m = 42;",
     "snprintf(out, n, \"%d\", (int)*s->m);", "42", "00 07 00 00  01 00 00 00  2a 00 00 00",
     "00 07 00 03  00 00 00 00"},
    {"OInner", "@optional Inner m;", "\tOpt_Inner* m;", "s->m = calloc(1, sizeof *s->m);\n\ts->m->a = 7;",
     "snprintf(out, n, \"{a=%d}\", (int)s->m->a);", "{a=7}", "00 07 00 00  01 00 00 00  07 00 00 00",
     "00 07 00 03  00 00 00 00"},
    {"OSeq", "@optional sequence<long> m;", "\tdds_LongSeq* m;",
     "s->m = dds_LongSeq_create(2);\n\tdds_LongSeq_add(s->m, 5);\n\tdds_LongSeq_add(s->m, 6);",
     "snprintf(out, n, \"[%d,%d]\", (int)dds_LongSeq_get(s->m, 0), (int)dds_LongSeq_get(s->m, 1));", "[5,6]",
     "00 07 00 00  01 00 00 00  02 00 00 00  05 00 00 00  06 00 00 00", "00 07 00 03  00 00 00 00"},
    {"OColor", "@optional Color m;", "\tOpt_Color* m;", "s->m = malloc(sizeof *s->m);\n\t*s->m = BLUE;",
     "snprintf(out, n, \"%d\", (int)*s->m);", "2", "00 07 00 00  01 00 00 00  02 00 00 00", "00 07 00 03  00 00 00 00"},
    {"XString", "@external string m;", "\tdds_String m;", "s->m = dup(\"ext\");", "snprintf(out, n, \"%s\", s->m);",
     "ext", "00 07 00 00  04 00 00 00  65 78 74 00", nullptr},
};

std::string optional_idl() {
  std::string idl =
      "module Opt {\n"
      "  @final struct Inner { long a; };\n"
      "  typedef string<8> Tag;\n"
      "  enum Color { RED, GREEN, BLUE };\n";
  for (const OptionalRow &row : kOptionalRows) idl += cat("  @final struct ", row.name, " { ", row.member, " };\n");
  return idl + "};\n";
}

// "write DIR" prints and stores every encoding; "read DIR" decodes each file
// with the row's type support and prints the member. Rows are numbered in
// the file names; the states are "set" and "absent".
std::string optional_program() {
  std::string c =
      "#define _POSIX_C_SOURCE 200809L\n"
      "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n";
  for (const OptionalRow &row : kOptionalRows) c += cat("#include <Opt/", row.name, "TypeSupport.h>\n");
  // An optional record is only declared ahead by its holder's header.
  c += "#include <Opt/Inner.h>\n";
  c += "static char* dup(const char* text) {\n"
       "\tchar* copy = malloc(strlen(text) + 1);\n"
       "\treturn copy != NULL ? strcpy(copy, text) : NULL;\n"
       "}\n";
  std::string rows;
  for (const OptionalRow &row : kOptionalRows) {
    const std::string T = cat("Opt_", row.name);
    c += cat("static void set_", row.name, "(void* p) {\n\t", T, "* s = p;\n\t", row.set, "\n}\n");
    c += cat("static void show_", row.name, "(const void* p, char* out, size_t n) {\n\tconst ", T,
             "* s = p;\n\tif (s->m == NULL) {\n\t\tsnprintf(out, n, \"absent\");\n\t\treturn;\n\t}\n\t", row.show,
             "\n}\n");
    rows += cat("\t{\"", row.name, "\", ", T, "TypeSupport_get_instance, set_", row.name, ", show_", row.name, ", ",
                row.absent != nullptr ? "1" : "0", "},\n");
  }
  c +=
      cat("typedef struct {\n"
          "\tconst char* name;\n"
          "\tdds_TypeSupport* (*ts)(void);\n"
          "\tvoid (*set)(void*);\n"
          "\tvoid (*show)(const void*, char*, size_t);\n"
          "\tint may_be_absent;\n"
          "} row;\n"
          "static const row rows[] = {\n",
          rows,
          "};\n"
          "#define ROWS (sizeof rows / sizeof rows[0])\n"
          "static int write_rows(const char* dir) {\n"
          "\tfor (size_t i = 0; i < ROWS; i++) {\n"
          "\t\tdds_TypeSupport* ts = rows[i].ts();\n"
          "\t\tfor (int set = 1; set >= !rows[i].may_be_absent; set--) {\n"
          "\t\t\tvoid* sample = dds_TypeSupport_alloc(ts);\n"
          "\t\t\tif (sample == NULL) return 2;\n"
          "\t\t\tif (set) rows[i].set(sample);\n"
          "\t\t\tfor (int repr = 0; repr <= 2; repr += 2) {\n"
          "\t\t\t\tuint64_t size = 0;\n"
          "\t\t\t\tunsigned char* bytes = dds_TypeSupport_serialize_w_repr_id(ts, sample, &size, "
          "(dds_DataRepresentationId_t)repr);\n"
          "\t\t\t\tif (bytes == NULL) return 3;\n"
          "\t\t\t\tprintf(\"%s %s xcdr%d:\", rows[i].name, set ? \"set\" : \"absent\", repr == 0 ? 1 : 2);\n"
          "\t\t\t\tfor (uint64_t b = 0; b < size; b++) printf(\" %02x\", bytes[b]);\n"
          "\t\t\t\tprintf(\"\\n\");\n"
          "\t\t\t\tchar path[512];\n"
          "\t\t\t\tsnprintf(path, sizeof path, \"%s/%zu-%s-%d.bin\", dir, i, set ? \"set\" : \"absent\", repr);\n"
          "\t\t\t\tFILE* f = fopen(path, \"wb\");\n"
          "\t\t\t\tif (f == NULL || fwrite(bytes, 1, size, f) != size) return 4;\n"
          "\t\t\t\tfclose(f);\n"
          "\t\t\t\tfree(bytes);\n"
          "\t\t\t}\n"
          "\t\t\tdds_TypeSupport_free(ts, sample);\n"
          "\t\t}\n"
          "\t}\n"
          "\treturn 0;\n"
          "}\n"
          "static int read_rows(const char* dir) {\n"
          "\tfor (size_t i = 0; i < ROWS; i++) {\n"
          "\t\tdds_TypeSupport* ts = rows[i].ts();\n"
          "\t\tfor (int set = 1; set >= !rows[i].may_be_absent; set--) {\n"
          "\t\t\tfor (int repr = 0; repr <= 2; repr += 2) {\n"
          "\t\t\t\tchar path[512];\n"
          "\t\t\t\tsnprintf(path, sizeof path, \"%s/%zu-%s-%d.bin\", dir, i, set ? \"set\" : \"absent\", repr);\n"
          "\t\t\t\tunsigned char bytes[4096];\n"
          "\t\t\t\tFILE* f = fopen(path, \"rb\");\n"
          "\t\t\t\tif (f == NULL) return 5;\n"
          "\t\t\t\tsize_t size = fread(bytes, 1, sizeof bytes, f);\n"
          "\t\t\t\tfclose(f);\n"
          "\t\t\t\tvoid* sample = dds_TypeSupport_deserialize(ts, bytes, (uint32_t)size);\n"
          "\t\t\t\tchar shown[256] = \"<not decoded>\";\n"
          "\t\t\t\tif (sample != NULL) rows[i].show(sample, shown, sizeof shown);\n"
          "\t\t\t\tprintf(\"%s %s xcdr%d: %s\\n\", rows[i].name, set ? \"set\" : \"absent\", repr == 0 ? 1 : 2, "
          "shown);\n"
          "\t\t\t\tif (sample != NULL) dds_TypeSupport_free(ts, sample);\n"
          "\t\t\t}\n"
          "\t\t}\n"
          "\t}\n"
          "\treturn 0;\n"
          "}\n"
          "int main(int argc, char** argv) {\n"
          "\tif (argc != 3) return 1;\n"
          "\treturn strcmp(argv[1], \"write\") == 0 ? write_rows(argv[2]) : read_rows(argv[2]);\n"
          "}\n");
  return c;
}

// "00 07 00 02  01 00" -> "00 07 00 02 01 00": the table groups bytes by
// fours for reading.
std::string single_spaced(std::string text) {
  std::string out;
  for (char ch : text)
    if (ch != ' ' || (!out.empty() && out.back() != ' ')) out += ch;
  return out;
}

TEST(KorvoidlCOptional, MembersEncodeAsTheLibraryLaysThemOut) {
  TempDir dir;
  write_file(dir.path() / "opt.idl", optional_idl());
  auto generated = run_korvoidl(dir.path(), {"c", "opt.idl", "out"});
  ASSERT_EQ(generated.status, 0) << generated.out << generated.err;
  for (const OptionalRow &row : kOptionalRows) {
    SCOPED_TRACE(row.name);
    const std::string header = read_file(dir.path() / "out/include/Opt" / cat(row.name, ".h"));
    EXPECT_NE(header.find(cat("\n", row.declaration, "\n")), std::string::npos) << header;
  }
  write_file(dir.path() / "opt.c", optional_program());
  const fs::path lib = KORVODDS_LIBRARY;
  auto built = run_shell(dir.path(), gcc_line() + " opt.c out/src/*.c " + quoted(lib.string()) + " -Wl,-rpath," +
                                         quoted(lib.parent_path().string()) + " -o opt");
  ASSERT_EQ(built.status, 0) << built.err;
  fs::create_directory(dir.path() / "bytes");
  auto wrote = run_shell(dir.path(), "./opt write bytes");
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  auto read = run_shell(dir.path(), "./opt read bytes");
  ASSERT_EQ(read.status, 0) << read.out << read.err;

  std::string expected_read;
  for (const OptionalRow &row : kOptionalRows) {
    SCOPED_TRACE(row.name);
    for (const char *state : {"set", "absent"}) {
      const char *xcdr2 = std::string_view(state) == "set" ? row.present : row.absent;
      if (xcdr2 == nullptr) continue;
      EXPECT_NE(wrote.out.find(cat(row.name, " ", state, " xcdr2: ", single_spaced(xcdr2), "\n")), std::string::npos)
          << wrote.out;
      const char *shown = std::string_view(state) == "set" ? row.shown : "absent";
      for (const char *repr : {"xcdr1", "xcdr2"})
        expected_read += cat(row.name, " ", state, " ", repr, ": ", shown, "\n");
    }
  }
  EXPECT_EQ(read.out, expected_read) << wrote.out;
}

}  // namespace
