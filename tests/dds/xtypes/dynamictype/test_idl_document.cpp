// IDL documents loaded at run time: type names, references linked between
// the descriptions of one document, files and include paths, failures.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dynamictype_test_util.h"
#include "idl_document.h"

namespace korvo::dyntype::test {
namespace {

// Two types share the name Point on purpose: the root one has two members and the one in M has
// one, so a member count tells which was found. Inside M a plain Point would mean M::Point, so
// Path writes ::Point to reach the root one. Node refers to itself through a sequence.
const char *const kIdl = R"(
struct Point { long x; long y; };
module M {
  struct Point { double a; };
  struct Path { sequence<::Point> points; string<16> label; };
  struct Node { long value; sequence<Node> children; };
};
)";

using IdlDocument = DynamicTypeTest;

// The leading :: is optional in a requested name and is absent from the builder's name. A plain
// "Point" is looked up at the root, so it gives the type with two members, never M::Point with
// one.
TEST_F(IdlDocument, TypeNamesResolveFromTheRoot) {
  struct Row {
    const char *name;
    const char *expected;  // type name of the builder
    uint32_t members;
  } rows[] = {
      {"Point", "Point", 2}, {"::Point", "Point", 2}, {"M::Point", "M::Point", 1}, {"::M::Point", "M::Point", 1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, kIdl, row.name, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(dds_DynamicTypeBuilder_get_name(b), row.expected);
    EXPECT_EQ(dds_DynamicTypeBuilder_get_member_count(b), row.members);
    EXPECT_NE(dds_DynamicTypeBuilder_build(b), nullptr);
  }
}

TEST_F(IdlDocument, AnUnknownOrOverlongNameGivesNothing) {
  LogCapture log;
  // Two logs are involved: the document reports to the global one, and the factory to the one
  // captured by the other object.
  GlobalLogCapture doc_log;
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, kIdl, "Nope", nullptr), nullptr);
  // The name was given as "Nope" and is reported as "::Nope", since the lookup works on names from
  // the root.
  EXPECT_TRUE(doc_log.has("Failed to find '::Nope' type"));
  EXPECT_TRUE(log.has("DynamicType Failed to create DynamicTypeBuilder with document: Failed to get type"));
  // A name that does not fit the buffer is not cut to another name.
  const std::string long_name = std::string(260, 'P');
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, kIdl, long_name.c_str(), nullptr), nullptr);
  // Each null argument is refused with a message that names it, so the checks below tell the
  // arguments apart.
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_document(nullptr, kIdl, "Point", nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Null pointer: self"));
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, nullptr, "Point", nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Null pointer: document"));
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_uri(factory_, nullptr, "Point", nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Null pointer: document_uri"));
  // The expected message is about the missing type name, so the file need not exist for this case.
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_uri(factory_, "x.idl", nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Null pointer: type_name"));
}

TEST_F(IdlDocument, ASyntaxErrorFailsTheParse) {
  LogCapture log;
  GlobalLogCapture doc_log;
  // A structure without a name is not valid IDL, so the parse fails before any type is looked up.
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, "struct { long x; };", "X", nullptr),
            nullptr);
  EXPECT_TRUE(log.has("DynamicType Failed to create DynamicTypeBuilder with document: Failed to parse document"));
  // A file that cannot be read is reported as a failed parse too. Only "with uri" in place of
  // "with document" shows which entry point was used.
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_w_uri(factory_, "/nonexistent/none.idl", "X", nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Failed to create DynamicTypeBuilder with uri: Failed to parse document"));
}

TEST_F(IdlDocument, ReferencedStructuresAreLinked) {
  dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, kIdl, "M::Path", nullptr);
  ASSERT_NE(b, nullptr);
  dds_DynamicTypeMember *m = dds_DynamicTypeMember_alloc();
  // The check goes down one level at a time: the member "points", its descriptor, the sequence
  // type in that, and the sequence's element type.
  ASSERT_EQ(dds_DynamicTypeBuilder_get_member_by_name(b, m, "points"), dds_RETCODE_OK);
  dds_MemberDescriptor md{};
  ASSERT_EQ(dds_DynamicTypeMember_get_descriptor(m, &md), dds_RETCODE_OK);
  dds_TypeDescriptor seq{};
  ASSERT_EQ(dds_DynamicType_get_descriptor(md.type, &seq), dds_RETCODE_OK);
  ASSERT_NE(seq.element_type, nullptr);
  EXPECT_STREQ(dds_DynamicType_get_name(seq.element_type), "Point");
  // Two members prove that the element is the root Point with its content and not just a name;
  // M::Point would give 1.
  EXPECT_EQ(dds_DynamicType_get_member_count(seq.element_type), 2u);
  // Released from the inside out, because the sequence descriptor was read from a type held by the
  // member descriptor.
  dds_TypeDescriptor_finalize(&seq);
  dds_MemberDescriptor_finalize(&md);
  dds_DynamicTypeMember_free(m);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  ASSERT_NE(t, nullptr);
  // The element type is written out in full right after the sequence's header. It has no member
  // name of its own, and its ids start again at 0.
  EXPECT_EQ(normalised(t->metastring),
            "!a{(type=M::Path,member=2)<(member=1,name=points,id=0){(type=Point,member=2)i(name=x,id=0)i(name=y,id=1)'("
            "maximum=16,name=label,id=1)");
}

TEST_F(IdlDocument, ADocumentCachesAndLinksItsDescriptions) {
  korvoidl_doc *doc = korvoidl_doc_create_w_text(kIdl, nullptr, 0);
  ASSERT_NE(doc, nullptr);
  // At this level names are passed in full, with the leading ::, unlike the names given to the
  // factory.
  cdr_meta *path = korvoidl_doc_get_type(doc, "::M::Path");
  ASSERT_NE(path, nullptr);
  // The same pointer comes back on a second request, so a description is shared and belongs to the
  // document. The test frees none of them itself.
  EXPECT_EQ(korvoidl_doc_get_type(doc, "::M::Path"), path);
  // A structure holding a sequence of itself loads; the reference to itself
  // stays a name, as in the compiler's description of it.
  cdr_meta *node = korvoidl_doc_get_type(doc, "::M::Node");
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->initialized, 0);
  // A description is a flat array in the order of the text: 0 is Node, 1 is value, 2 is the
  // sequence children and 3 is its element, the reference back to Node.
  EXPECT_EQ(node[2].kind, static_cast<uint32_t>(CDR_KIND_SEQUENCE));
  EXPECT_EQ(node[3].linked_type, nullptr);
  // The descriptions obtained above must not be used after this call.
  korvoidl_doc_destroy(doc);
  dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_w_document(factory_, kIdl, "M::Node", nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(dds_DynamicTypeBuilder_build(b), nullptr);
}

// A description can be linked to a dependency that is not laid out yet; laying
// the description out lays the dependency out too.
TEST_F(IdlDocument, ADependencyIsLinkedBeforeItIsLaidOut) {
  cdr_meta *point = nullptr;
  cdr_meta *holder = nullptr;
  ASSERT_GT(cdr_create(&point, "!a{(type=P,member=2)i(name=x)d(name=y)"), 0);
  // The element of ps gives only the name P and no members, so it is a reference that has to be
  // linked before the text can be complete.
  ASSERT_GT(cdr_create(&holder, "!a{(type=H,member=2)<(name=ps){(type=P)i(name=n)"), 0);
  EXPECT_EQ(point->initialized, 0);
  // Linking comes before cdr_init, while both descriptions are still not laid out.
  EXPECT_EQ(cdr_register_type(holder, point), 1);
  ASSERT_EQ(cdr_init(holder), 0);
  EXPECT_NE(point->initialized, 0);
  // Entry 2 is the element of ps, after H itself at 0 and the sequence at 1.
  EXPECT_EQ(holder[2].linked_type, point);
  dds_DynamicTypeBuilder *b = DynamicTypeBuilder_create_from_meta(holder);
  ASSERT_NE(b, nullptr);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  DynamicTypeBuilder_delete(b);
  ASSERT_NE(t, nullptr);
  // The reference is replaced by P's full text, with x and y. The member n still gets id 1,
  // because ids count only H's own members.
  EXPECT_EQ(normalised(t->metastring),
            "!a{(type=H,member=2)<(member=1,name=ps,id=0){(type=P,member=2)i(name=x,id=0)d(name=y,id=1)i(name=n,id=1)");
  // The holder points at the other description, so it is freed first.
  cdr_free_meta(holder);
  cdr_free_meta(point);
}

// A description that contains itself other than by name cannot be written
// out: its builder is refused instead of recursing without end.
TEST_F(IdlDocument, ADescriptionThatContainsItselfIsRefused) {
  cdr_meta *node = nullptr;
  // The entries are N at 0, v at 1, next at 2 and the reference to N at 3. There is no cdr_init
  // here, so the link set by hand below reaches the builder as it is.
  ASSERT_GT(cdr_create(&node, "!a{(type=N,member=2)i(name=v)<(name=next){(type=N)"), 0);
  node[3].linked_type = node;  // linked to itself, as no layout accepts
  LogCapture log;
  EXPECT_EQ(DynamicTypeBuilder_create_from_meta(node), nullptr);
  EXPECT_TRUE(log.has("DynamicType Failed to create DynamicTypeBuilder: Type 'N' contains itself"));
  cdr_free_meta(node);
}

TEST_F(IdlDocument, FilesAndIncludePaths) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir_template[] = "/tmp/dyntype-idl-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::filesystem::create_directory(dir / "inc");
  std::ofstream(dir / "inc" / "shapes.idl") << "module Shapes { struct Circle { double r; }; };\n";
  // The included file is in inc and not beside main.idl, so it is found only through the include
  // path given below. Each stream is a temporary that closes at the end of its statement, so both
  // files are complete before the load.
  std::ofstream(dir / "main.idl") << "#include \"shapes.idl\"\nstruct Holder { Shapes::Circle c; };\n";
  dds_StringSeq *paths = dds_StringSeq_create(1);
  // The joined path is a temporary that ends with this statement, hence the copy of its
  // characters.
  dds_StringSeq_add(paths, strdup((dir / "inc").c_str()));
  dds_DynamicTypeBuilder *b =
      dds_DynamicTypeBuilderFactory_create_type_w_uri(factory_, (dir / "main.idl").c_str(), "Holder", paths);
  ASSERT_NE(b, nullptr);
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  ASSERT_NE(t, nullptr);
  // A structure used as a member puts its type name and member name in one header. The ids restart
  // inside it, so both c and r have id 0.
  EXPECT_EQ(normalised(t->metastring),
            "!a{(type=Holder,member=1){(type=Shapes::Circle,member=1,name=c,id=0)d(name=r,id=0)");
  dds_StringSeq_delete(paths);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvo::dyntype::test
