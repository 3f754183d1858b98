// YAML configuration tree: path resolution, node kinds, typed getters, data-type
// bits, edits, writing, printing, and hostile input.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <yaml.h>

#include <korvodds/yconfig.h>

namespace {

// Lets Tree release through yconfig_destroy, so a tree is also freed when a failed ASSERT leaves
// the test early. unique_ptr skips the deleter for a null pointer, which is what a refused load
// yields.
struct TreeDeleter {
  void operator()(yconfig *t) const { yconfig_destroy(t); }
};
using Tree = std::unique_ptr<yconfig, TreeDeleter>;

// Parses text that is expected to load. errno starts at -1 so that the 0 checked afterwards must
// have been written by the call itself. The checks only record a failure, so the caller may still
// get a null Tree.
Tree from_text(const std::string &text) {
  errno = -1;
  Tree t(yconfig_create_from_yaml(text.data(), text.size()));
  EXPECT_TRUE(t) << "errno " << errno << " for:\n" << text;
  EXPECT_EQ(errno, 0);
  return t;
}

// A file in a fresh temporary directory, removed with the fixture.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place and returns the same buffer, so the template has to
  // be a writable string. path_ takes its own copy before that string goes.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yconfig-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before its path is returned. Writing the same name again truncates the file, which
  // the table-driven tests rely on.
  std::string write(const std::string &name, const std::string &content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Shared by the path, length, edit and write tests, which each parse their own copy, so an edit in
// one can't reach another. Those tests hard-code its shape: three top-level keys, three items in
// b, two keys in map.
constexpr const char *kDoc = R"(
a:
  b:
    - c: first
    - c: second
    - c: third
  empty: []
  map: {x: 1, y: 2}
a.b: dotted
scalar: 42
)";

// A step is a slash and a key, optionally followed by one zero-based index: "/a/b[2]/c" goes to a,
// then b, then its third item, then c. Text left over after a step makes the whole lookup null,
// not a partial match. The twenty-digit index exceeds 64 bits and must not wrap round to an
// existing item.
TEST(YconfigPath, ResolvesKeysAndIndexes) {
  Tree t = from_text(kDoc);
  struct Case {
    const char *path;
    const char *text;  // null: no scalar there
  } cases[] = {
      {"/a/b[2]/c", "third"},
      {"/a/b[0]/c", "first"},
      {"/a/b[3]/c", nullptr},  // index past the end
      {"/a/b/c", nullptr},     // a sequence where a mapping is needed
      {"/a/b[x]", nullptr},    // "[" without digits ends the key, "[x]" is left over
      {"/a/b[1", nullptr},     // digits not closed
      {"/a.b", nullptr},       // "." ends the key even though "a.b" exists
      {"", nullptr},
      {"/", nullptr},
      {"scalar", nullptr},
      {"/scalar", "42"},
      {"/scalar/x", nullptr},  // below a scalar
      {"/a/b[2]/c[0]", nullptr},
      {"/a/b[2]/c.d", nullptr},
      {"//a", nullptr},
      {"/a/b[2]/c/", nullptr},
      {"/a/b[99999999999999999999]/c", nullptr},
  };
  for (const Case &c : cases) {
    const char *got = yconfig_get(t.get(), c.path);
    if (c.text == nullptr)
      EXPECT_EQ(got, nullptr) << c.path;
    else
      EXPECT_STREQ(got, c.text) << c.path;
  }
  EXPECT_EQ(yconfig_get(nullptr, "/a"), nullptr);
  EXPECT_EQ(yconfig_get(t.get(), nullptr), nullptr);
}

// The kind comes from the tag and not from how the text looks: an untagged 5 is a string, while
// !!int 5 is an integer. An unknown tag gives the same kind as a missing path, so
// YCONFIG_TYPE_NONE doesn't prove that nothing is there.
TEST(YconfigPath, KindsKeysAndLengths) {
  Tree t = from_text(R"(
plain_int: 5
plain_bool: true
tagged_int: !!int 5
tagged_bool: !!bool true
tagged_float: !!float 1.5
tagged_str: !!str x
stamp: !!timestamp 2001-12-14
bin: !!binary aGVsbG8=
custom: !mytag x
seq: [1, 2]
map: {k: v}
)");
  struct Case {
    const char *path;
    int32_t kind;
  } kinds[] = {
      {"/plain_int", YCONFIG_TYPE_STR},    {"/plain_bool", YCONFIG_TYPE_STR},     {"/tagged_int", YCONFIG_TYPE_INT},
      {"/tagged_bool", YCONFIG_TYPE_BOOL}, {"/tagged_float", YCONFIG_TYPE_FLOAT}, {"/tagged_str", YCONFIG_TYPE_STR},
      {"/stamp", YCONFIG_TYPE_TIMESTAMP},  {"/bin", YCONFIG_TYPE_BINARY},         {"/custom", YCONFIG_TYPE_NONE},
      {"/seq", YCONFIG_TYPE_SEQUENCE},     {"/map", YCONFIG_TYPE_MAPPING},        {"/missing", YCONFIG_TYPE_NONE},
  };
  for (const Case &c : kinds) EXPECT_EQ(yconfig_type(t.get(), c.path), c.kind) << c.path;

  Tree d = from_text(kDoc);
  // 0 means an empty collection and -1 means no collection at all, so callers must not treat the
  // two alike.
  EXPECT_EQ(yconfig_length(d.get(), "/a/b"), 3);
  EXPECT_EQ(yconfig_length(d.get(), "/a/empty"), 0);
  EXPECT_EQ(yconfig_length(d.get(), "/a/map"), 2);
  EXPECT_EQ(yconfig_length(d.get(), "/scalar"), -1);
  EXPECT_EQ(yconfig_length(d.get(), "/nothing"), -1);

  // Keys are numbered in document order. An index outside the mapping at either end, or a node
  // that is a sequence, gives null.
  EXPECT_STREQ(yconfig_key(d.get(), "/a/map", 0), "x");
  EXPECT_STREQ(yconfig_key(d.get(), "/a/map", 1), "y");
  EXPECT_EQ(yconfig_key(d.get(), "/a/map", 2), nullptr);
  EXPECT_EQ(yconfig_key(d.get(), "/a/map", -1), nullptr);
  EXPECT_EQ(yconfig_key(d.get(), "/a/b", 0), nullptr);

  // "/" is the root: its keys can be listed.
  EXPECT_EQ(yconfig_type(d.get(), "/"), YCONFIG_TYPE_MAPPING);
  // The count includes "a.b", which can be listed here although no path reaches it.
  EXPECT_EQ(yconfig_length(d.get(), "/"), 3);
  EXPECT_STREQ(yconfig_key(d.get(), "/", 0), "a");
  EXPECT_EQ(yconfig_get(d.get(), "/"), nullptr);
}

TEST(YconfigValues, TypedGettersWrapAndIgnoreTrailingText) {
  Tree t = from_text(R"(
i300: 300
oct: 010
hex: 0x10
tail: 12abc
neg: -5
big: 18446744073709551615
t1: TRUE
t2: "yes"
f: 2.5
word: hello
seq: [1]
)");
  const yconfig *y = t.get();
  // 300 is 256 + 44, so the 8-bit getters keep 44, while the 16-bit one holds the full value.
  EXPECT_EQ(yconfig_get_int8(y, "/i300"), 44);
  EXPECT_EQ(yconfig_get_uint8(y, "/i300"), 44);
  EXPECT_EQ(yconfig_get_int16(y, "/i300"), 300);
  // The prefix selects the base: 010 is read as octal 8 and 0x10 as hexadecimal 16.
  EXPECT_EQ(yconfig_get_int32(y, "/oct"), 8);
  EXPECT_EQ(yconfig_get_int32(y, "/hex"), 16);
  EXPECT_EQ(yconfig_get_int32(y, "/tail"), 12);
  EXPECT_EQ(yconfig_get_int64(y, "/neg"), -5);
  // A negative number wraps modulo 2^32: 4294967296 - 5 is 0xFFFFFFFB.
  EXPECT_EQ(yconfig_get_uint32(y, "/neg"), 0xFFFFFFFBu);
  // This value doesn't fit a signed 64-bit integer, so the unsigned getter can't go through the
  // signed conversion.
  EXPECT_EQ(yconfig_get_uint64(y, "/big"), UINT64_MAX);
  // Letter case doesn't matter for the word true, but other affirmative words such as yes count as
  // false.
  EXPECT_TRUE(yconfig_get_bool(y, "/t1"));
  EXPECT_FALSE(yconfig_get_bool(y, "/t2"));
  EXPECT_EQ(yconfig_get_char(y, "/word"), 'h');
  EXPECT_FLOAT_EQ(yconfig_get_float(y, "/f"), 2.5f);
  EXPECT_DOUBLE_EQ(yconfig_get_double(y, "/f"), 2.5);
  // 2.5 is exact in binary floating point, so plain equality holds here.
  EXPECT_EQ(yconfig_get_ldouble(y, "/f"), 2.5L);
  // Nothing there, or not a scalar: 0.
  EXPECT_EQ(yconfig_get_int32(y, "/seq"), 0);
  // A missing node can't be told from a stored 0 by the number alone; yconfig_get or yconfig_type
  // tells them apart.
  EXPECT_EQ(yconfig_get_int32(y, "/none"), 0);
  EXPECT_EQ(yconfig_get_char(y, "/none"), '\0');
  EXPECT_EQ(yconfig_get_double(nullptr, "/f"), 0.0);
}

// The mask has a bit for each type that could hold the text, so bits fall away as the number
// grows. 127 gives 0x3FFC and 128 gives 0x3FF8: 0x4 stands only while the value fits a signed
// byte. Likewise 1e39 loses 0x400, being too large for a float, and 1e400 also loses 0x800, being
// too large for a double. Integers beyond 64 bits, and 1e5000, keep only 0x2000 and gain 0x4000.
TEST(YconfigValues, DataTypeBits) {
  struct Case {
    const char *text;
    uint32_t bits;
  } cases[] = {
      {"5", 0x3FFE},
      {"x", 0x2002},
      {"TRUE", 0x2001},
      {"false", 0x2001},
      {"'   '", 0x2000},
      {"200", 0x3FF8},
      {"-1", 0x3D54},
      {"1.5", 0x3C00},
      {"1e400", 0x3000},
      {"1e5000", 0x6000},
      {"0x1F", 0x23FC},
      {"abc", 0x2000},
      {"127", 0x3FFC},
      {"128", 0x3FF8},
      {"256", 0x3FF0},
      {"32768", 0x3FE0},
      {"65536", 0x3FC0},
      {"-129", 0x3D50},
      {"-32769", 0x3D40},
      {"-2147483649", 0x3D00},
      {"2147483648", 0x3F80},
      {"4294967296", 0x3F00},
      {"9223372036854775808", 0x3E00},
      {"18446744073709551616", 0x6000},
      {"-9223372036854775809", 0x6000},
      {"' 42 '", 0x3FFC},
      {"12abc", 0x2000},
      {"1e39", 0x3800},
  };
  for (const Case &c : cases) {
    // The text is pasted into YAML, so quotes in the table are YAML's own: "' 42 '" yields a value
    // with its spaces, which still counts as a number.
    Tree t = from_text(std::string("v: ") + c.text);
    EXPECT_EQ(yconfig_get_datatypes(t.get(), "/v"), c.bits) << c.text;
  }
  Tree t = from_text("m: {a: 1}");
  // Each scalar in the table has at least 0x2000 set, so 0 means that there is no scalar at the
  // path.
  EXPECT_EQ(yconfig_get_datatypes(t.get(), "/m"), 0u);
  EXPECT_EQ(yconfig_get_datatypes(t.get(), "/none"), 0u);
  EXPECT_EQ(yconfig_get_datatypes(nullptr, "/m"), 0u);
}

TEST(YconfigEdit, SetReplacesOnlyExistingScalars) {
  Tree t = from_text(kDoc);
  // A refused edit must leave the tree as it was, so the target is looked up again after each of
  // the first two refusals.
  EXPECT_FALSE(yconfig_set(t.get(), "/a/map", "x"));
  EXPECT_EQ(yconfig_length(t.get(), "/a/map"), 2);
  EXPECT_FALSE(yconfig_set(t.get(), "/a/new", "x"));
  EXPECT_EQ(yconfig_get(t.get(), "/a/new"), nullptr);
  EXPECT_FALSE(yconfig_set(t.get(), "/scalar", nullptr));
  // The new text is far longer than the old "42", so it can't fit in the old storage. The type
  // bits are then those of the new text, with no numeric ones left.
  ASSERT_TRUE(yconfig_set(t.get(), "/scalar", "a much longer replacement text"));
  EXPECT_STREQ(yconfig_get(t.get(), "/scalar"), "a much longer replacement text");
  EXPECT_EQ(yconfig_get_datatypes(t.get(), "/scalar"), 0x2000u);
}

TEST(YconfigFile, CreateReportsWhyThroughErrno) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(yconfig_create((dir.path() + "/missing.yaml").c_str()), nullptr);
  // 1 reports a file that could not be opened, and 3 further down reports text that the parser
  // refused.
  EXPECT_EQ(errno, 1);
  errno = 0;
  EXPECT_EQ(yconfig_create(dir.write("bad.yaml", "a: [1, 2\nb: }").c_str()), nullptr);
  EXPECT_EQ(errno, 3);
  errno = 0;
  EXPECT_EQ(yconfig_create_from_yaml("a: \"unterminated", 15), nullptr);
  EXPECT_EQ(errno, 3);

  // An empty file is a tree without a root.
  errno = -1;
  Tree empty(yconfig_create(dir.write("empty.yaml", "").c_str()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(yconfig_type(empty.get(), "/a"), YCONFIG_TYPE_NONE);

  // Only the first document is loaded; the path is kept.
  const std::string p = dir.write("two.yaml", "a: 1\n---\na: 2\n");
  Tree two(yconfig_create(p.c_str()));
  ASSERT_TRUE(two);
  EXPECT_STREQ(yconfig_get(two.get(), "/a"), "1");
  EXPECT_EQ(p, two->path);
}

// Where loading stopped, as a person fixing the file needs it: 1-based line
// and column and the parser's words.
TEST(YconfigFile, CreateWithErrorNamesLineAndColumn) {
  TempDir dir;
  const struct {
    const char *name;
    const char *text;  // null: no such file
    unsigned long line, column;
    const char *problem;
  } cases[] = {
      {"loads", "a: 1\n", 0, 0, ""},
      {"missing file", nullptr, 0, 0, ""},
      {"indented key", "WIRE:\n  interface: lo\n   enable_loopback: true\n", 3, 19,
       "mapping values are not allowed in this context"},
      {"unclosed flow", "a: [1, 2\nb: 3\n", 2, 2, "did not find expected ',' or ']' while parsing a flow sequence"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.text != nullptr ? dir.write("f.yaml", c.text) : dir.path() + "/none.yaml";
    yconfig_error error;
    // Filled with junk so that the zeros and the empty problem text expected after a good load, or
    // for a missing file, must have been written by the call.
    std::memset(&error, 0x5a, sizeof error);
    Tree t(yconfig_create_w_error(path.c_str(), &error));
    EXPECT_EQ(bool(t), c.text != nullptr && c.line == 0);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_STREQ(error.problem, c.problem);
  }
}

TEST(YconfigFile, WriteConsumesTheDocument) {
  TempDir dir;
  Tree t = from_text(kDoc);
  // Edited before writing, so that reading "changed" back proves the output comes from the tree in
  // memory.
  ASSERT_TRUE(yconfig_set(t.get(), "/a/b[1]/c", "changed"));
  const std::string out = dir.path() + "/out.yaml";
  FILE *f = std::fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(yconfig_write(t.get(), f));
  std::fclose(f);
  // The tree is empty afterwards; a second write has nothing to write.
  EXPECT_EQ(yconfig_get(t.get(), "/scalar"), nullptr);
  EXPECT_EQ(yconfig_length(t.get(), "/a/b"), -1);
  // stdout is a valid stream, so this refusal can only come from the emptied tree. The null stream
  // at the end is the opposite case: a full tree with nowhere to go.
  EXPECT_FALSE(yconfig_write(t.get(), stdout));

  Tree back(yconfig_create(out.c_str()));
  ASSERT_TRUE(back);
  EXPECT_STREQ(yconfig_get(back.get(), "/a/b[1]/c"), "changed");
  EXPECT_STREQ(yconfig_get(back.get(), "/a.b"), nullptr);
  EXPECT_EQ(yconfig_length(back.get(), "/a/b"), 3);
  EXPECT_FALSE(yconfig_write(back.get(), nullptr));
}

// Returns what yconfig_dump prints to stdout. GoogleTest allows one stdout capture at a time, so
// calls must not nest.
std::string dump_of(const yconfig *t) {
  testing::internal::CaptureStdout();
  yconfig_dump(t);
  return testing::internal::GetCapturedStdout();
}

TEST(YconfigDump, IndentsByTabsAndMasksSecrets) {
  Tree t = from_text("a:\n  - x\n  - y\nb: z\n");
  // Each level adds one tab, an index takes a level of its own, and a blank line follows the
  // sequence.
  EXPECT_EQ(dump_of(t.get()), "a:\n\t[0]\n\t\t\"x\"\n\t[1]\n\t\t\"y\"\n\nb:\n\t\"z\"\n");

  Tree s = from_text("PERSISTENT_SERVICE:\n  type: ODBC\n  ODBC:\n    connect_string: \"DSN=db;UID=u;PWD=hunter2\"\n");
  const std::string dump = dump_of(s.get());
  EXPECT_EQ(dump.find("hunter2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("connect_string:\n\t\t\t\"********\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"ODBC\""), std::string::npos) << dump;
}

// Whatever lies under a key that names a credential prints masked: nested in
// collections, reached through an alias, or under a key that only contains
// such a word.
TEST(YconfigDump, MasksEverythingUnderSecretKeys) {
  // The search for SECRET is case-sensitive, so key names such as Client_Secret don't trip it. In
  // the alias cases the value is first met under another key, as in list: [&x SECRET], and must be
  // masked there too. Printing therefore can't decide from the keys above a node alone.
  const char *docs[] = {
      "password: [SECRET]",
      "password: {value: SECRET}",
      "password: {SECRET: x}",
      "db_password: SECRET",
      "passwd: SECRET",
      "Client_Secret: SECRET",
      "Connect_String: SECRET",
      "a:\n  password:\n    - - {k: [SECRET]}",
      "dsn: &cs SECRET\nconnect_string: *cs",
      "shared: &s {user: u, pw: SECRET}\nPASSWORD: *s",
      "list: [&x SECRET]\nsecret_key: [*x]",
  };
  for (const char *doc : docs) {
    Tree t = from_text(std::string(doc) + "\nuser: alice\n");
    ASSERT_TRUE(t);
    const std::string dump = dump_of(t.get());
    EXPECT_EQ(dump.find("SECRET"), std::string::npos) << doc << "\n" << dump;
    // The mask must appear, so silently dropping the value isn't enough. The appended user entry
    // guards the other side: masking must end with the secret key's own subtree.
    EXPECT_NE(dump.find("********"), std::string::npos) << doc << "\n" << dump;
    EXPECT_NE(dump.find("\"alice\""), std::string::npos) << doc << "\n" << dump;
  }
}

// Builds text nested exactly depth levels: for depth 2, "[[]]" or "{a: {a: x}}". Braces need a key
// at each level and a value in the innermost, so they can't be made by repeating one character.
std::string nested_flow(size_t depth, char open, char close) {
  std::string text(depth, open);
  if (open == '{') {
    text.clear();
    for (size_t i = 0; i < depth; ++i) text += "{a: ";
    text += "x";
  }
  return text + std::string(depth, close);
}

// Nesting deeper than 1000 collections is refused before the tree is built,
// from text and from a file alike; 20,000 open brackets would otherwise cost
// libyaml's scanner the square of their number.
TEST(YconfigHostile, DeepNestingIsRefusedOnLoading) {
  TempDir dir;
  const struct {
    std::string text;
    bool loads;
  } cases[] = {
      {nested_flow(1000, '[', ']'), true},
      {nested_flow(1001, '[', ']'), false},
      {nested_flow(20000, '[', ']'), false},
      {nested_flow(1000, '{', '}'), true},
      {nested_flow(1001, '{', '}'), false},
      {"a: 1\n---\n" + nested_flow(5000, '[', ']'), true},  // only the first document counts
      {std::string(20000, '['), false},
  };
  for (const auto &c : cases) {
    errno = -1;
    Tree t(yconfig_create_from_yaml(c.text.data(), c.text.size()));
    // Failures are labelled by size, because the text itself can run to tens of thousands of
    // characters.
    EXPECT_EQ(t != nullptr, c.loads) << c.text.size();
    EXPECT_EQ(errno, c.loads ? 0 : 3) << c.text.size();
    errno = -1;
    Tree f(yconfig_create(dir.write("deep.yaml", c.text).c_str()));
    EXPECT_EQ(f != nullptr, c.loads) << c.text.size();
    EXPECT_EQ(errno, c.loads ? 0 : 3) << c.text.size();
  }
  // The deepest document that loads also writes.
  const std::string deepest = nested_flow(1000, '[', ']');
  Tree t = from_text(deepest);
  FILE *devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  EXPECT_TRUE(yconfig_write(t.get(), devnull));
  std::fclose(devnull);
}

// A chain of `depth` sequences, each the only item of the one before; the
// innermost holds `inner` (0: nothing). Answers the outermost.
int sequence_chain(yaml_document_t *doc, int depth, int inner) {
  // Built from the inside out, because libyaml wants an item's node to exist before it is
  // appended. With depth 2 and inner 7, the first sequence holds 7, the second holds the first,
  // and the second is returned. Node ids start at 1, which leaves 0 free to mean no item.
  int outer = inner;
  for (int i = 0; i < depth; ++i) {
    const int seq = yaml_document_add_sequence(doc, nullptr, YAML_FLOW_SEQUENCE_STYLE);
    if (outer != 0) yaml_document_append_sequence_item(doc, seq, outer);
    outer = seq;
  }
  return outer;
}

// The write guard measures depth as the emitter walks: in document order. Here
// the root's first item nests 1,500 deep, through a chain that the root's
// second item reaches again after two levels; walked from the back, the
// document looks 752 deep.
TEST(YconfigFile, WriteRefusesNestingDeeperThanTheEmitterMayGo) {
  Tree t = from_text("a: 1");
  yconfig_lock(t.get());
  yaml_document_t *doc = t->document;
  // Deleting frees the nodes but not the yaml_document_t itself, so the same object can be
  // initialized again and the tree keeps its pointer.
  yaml_document_delete(doc);
  ASSERT_NE(yaml_document_initialize(doc, nullptr, nullptr, nullptr, 1, 1), 0);
  const int root = yaml_document_add_sequence(doc, nullptr, YAML_BLOCK_SEQUENCE_STYLE);
  ASSERT_EQ(root, 1);  // the first node is the root
  const int leaf = yaml_document_add_scalar(doc, nullptr, reinterpret_cast<yaml_char_t *>(const_cast<char *>("x")), 1,
                                            YAML_PLAIN_SCALAR_STYLE);
  // Both routes end in this chain: 750 sequences with the scalar at the bottom.
  const int shared = sequence_chain(doc, 750, leaf);
  // 750 sequences on top of the 750 in shared give the 1,500. This item must be appended before
  // the short route, since the test depends on the deep one coming first in document order.
  yaml_document_append_sequence_item(doc, root, sequence_chain(doc, 750, shared));
  yaml_document_append_sequence_item(doc, root, shared);
  yconfig_unlock(t.get());

  FILE *devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  EXPECT_FALSE(yconfig_write(t.get(), devnull));
  std::fclose(devnull);
  // Refused before the emitter took it: the document is kept.
  ASSERT_NE(t->document, nullptr);
  const yaml_node_t *kept = yaml_document_get_root_node(t->document);
  ASSERT_NE(kept, nullptr);
  // top minus start counts the items in libyaml's array, so both of the root's items are still
  // there.
  EXPECT_EQ(kept->data.sequence.items.top - kept->data.sequence.items.start, 2);
}

// Input that once could crash or hang a naive reader.
TEST(YconfigHostile, MalformedAndPathologicalDocuments) {
  const std::string deep_seq = std::string(20000, '[') + std::string(20000, ']');
  std::string deep_map;
  for (int i = 0; i < 3000; ++i) deep_map += "{a: ";
  deep_map += "x" + std::string(3000, '}');
  // Each level names the one before ten times, so l9 stands for 10^10 scalars when aliases are
  // expanded, although the text stays short.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *l" : "*l") + std::to_string(i - 1);
    laughs += "]\n";
  }
  const char *bad[] = {
      "a: *undefined_alias",
      "a: &x [*x]",
      "{",
      "- a\nb: c",
      "a: b: c",
      "\t- x",
      "%YAML 9.9\n---\na: 1",
      "a: !<tag:yaml.org,2002:int> 1",
      "\xff\xfe\x00",
      "a: \"\\u12\"",
  };
  for (const char *text : bad) {
    // strlen ends the "\xff\xfe\x00" entry at its zero byte, so only two bytes are parsed.
    Tree t(yconfig_create_from_yaml(text, std::strlen(text)));
    // Either outcome is accepted; the test is that parsing returns and that whatever loads can be
    // dumped and searched.
    if (t) {
      (void)dump_of(t.get());
      (void)yconfig_get(t.get(), "/a/b[0]/c");
    }
  }
  for (const std::string *text :
       {&deep_seq, static_cast<const std::string *>(&deep_map), static_cast<const std::string *>(&laughs)}) {
    Tree t(yconfig_create_from_yaml(text->data(), text->size()));
    // The two deep texts exceed the 1000-level limit and stop here, so the size bound below
    // matters for the alias document.
    if (!t) continue;
    const std::string dump = dump_of(t.get());
    EXPECT_LT(dump.size(), 100u * 1024 * 1024);
    FILE *devnull = std::fopen("/dev/null", "w");
    ASSERT_NE(devnull, nullptr);
    (void)yconfig_write(t.get(), devnull);
    std::fclose(devnull);
  }
  // A self-referencing sequence prints once and then as an alias.
  Tree cyc(yconfig_create_from_yaml("a: &x [1, *x]", 13));
  ASSERT_TRUE(cyc);
  // Item 1 is the sequence itself, so following it would never end; the dump prints a marker
  // there.
  EXPECT_EQ(dump_of(cyc.get()), "a:\n\t[0]\n\t\t\"1\"\n\t[1]\n\t\t*alias\n\n");
  // Item 1 is the sequence again and its item 0 is "1", yet the answer is null: a step takes a
  // single index.
  EXPECT_STREQ(yconfig_get(cyc.get(), "/a[1][0]"), nullptr);
}

TEST(YconfigLock, LockAndUnlockFromCreation) {
  Tree t = from_text("a: 1");
  yconfig_lock(t.get());
  // A lookup must work while its own caller holds the lock, without blocking on it.
  EXPECT_STREQ(yconfig_get(t.get(), "/a"), "1");
  yconfig_unlock(t.get());
  yconfig_destroy(nullptr);
}

}  // namespace
