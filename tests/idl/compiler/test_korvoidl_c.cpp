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

}  // namespace
