// Text dumps: type listings, the three sample formats, the callback listing
// and the bounded buffer form.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvodds/cdr.h>
#include <korvodds/cdr_dump.h>
#include <korvodds/cdr_sample.h>

#include "stream_capture.h"

namespace {

// Owns a parsed type description for one test. The constructor uses EXPECT because gtest's ASSERT
// macros return from the function and cannot be used in a constructor. Use it in place: a copy
// would free the same description twice.
struct Meta {
  cdr_meta *m = nullptr;
  explicit Meta(const char *text) { EXPECT_GT(cdr_parse(&m, text), 0) << text; }
  ~Meta() { cdr_free_meta(m); }
};

// Must match kP member by member, since the dump reads the sample through that description. The
// optional double is a pointer, and null means it is absent.
struct P {
  int32_t x;
  double *y;
};
const char *const kP = "!a{(type=P,member=2)i(name=x)d(name=y,optional)";

TEST(CdrDump, KindNames) {
  EXPECT_STREQ(cdr_name('x'), "NONE");
  EXPECT_STREQ(cdr_name('i'), "INT32");
  EXPECT_STREQ(cdr_type_name('w'), "uint16_t");
  EXPECT_STREQ(cdr_type_name('\''), "char*");
}

TEST(CdrDump, FieldListingAndDeclaration) {
  Meta one("!a{(type=S,member=1)i(name=x)");
  std::string fields = capture([&](FILE *f) { cdr_dump(one.m, f); });
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(fields.rfind("Field Name: \nType Name: S\nType: STRUCT\n", 0), 0u) << fields;
  EXPECT_NE(fields.find("    Field Name: x\n    Type Name: \n    Type: INT32\n"), std::string::npos);
  EXPECT_NE(fields.find("    Size: 4\n"), std::string::npos);
  // The line count catches a line added to or lost from the listing, which the substring checks
  // above would let pass.
  size_t lines = 0;
  for (char c : fields) lines += c == '\n';
  EXPECT_EQ(lines, 22u);

  Meta p(kP);
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_struct(p.m, f); }), "struct {\n    int32_t x;\n    double* y;\n} P;\n\n");
}

TEST(CdrDump, SampleFormatsOfOptionalStruct) {
  Meta p(kP);
  P sample{5, nullptr};
  // The absent optional shows differently by format: C prints 0, while YAML and JSON print
  // 0.000000.
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(p.m, &sample, f, CDR_DUMP_C); }),
            "P {\n\tint32_t x: 5\n\tdouble* y: 0\n}\n");
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(p.m, &sample, f, CDR_DUMP_YAML); }), "x: 5 ()\ny: 0.000000 ()\n");
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(p.m, &sample, f, CDR_DUMP_JSON); }),
            "{\n    \"x\": 5, \n    \"y\": 0.000000\n}\n");
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(p.m, &sample, f, 5); }), "");
  double y = 1.5;
  sample.y = &y;
  // With the pointer set, the value it points to is printed, and the type label stays double*.
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(p.m, &sample, f, CDR_DUMP_C); }),
            "P {\n\tint32_t x: 5\n\tdouble* y: 1.500000\n}\n");
}

// Sample layout for the description with a string, an int32 sequence and an array of two int16.
// The sequence is held by pointer, while the array lies inside the struct.
struct Rich {
  char *s;
  cdr_sequence *q;
  int16_t a[2];
};

TEST(CdrDump, JsonEscapesStringsAndListsCollections) {
  Meta rich("!a{(type=R,member=3)'(name=s)<(name=q)i()[(name=a,dimension=2)s()");
  Rich r{};
  r.s = strdup("say \"hi\" \\ now\n");
  // Room for two elements of 4 bytes. The length is set by hand below, after the data is copied
  // in, and is what tells the dump how many elements to list.
  r.q = cdr_sequence_create(2, 4);
  int32_t v[2] = {7, -1};
  std::memcpy(r.q->data, v, sizeof v);
  r.q->length = 2;
  r.a[0] = 3;
  r.a[1] = 4;
  // The expected text is escaped twice, once for C++ and once for JSON: the newline at the end of
  // the string must come out as a backslash and an n.
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(rich.m, &r, f, CDR_DUMP_JSON); }),
            "{\n    \"s\": \"say \\\"hi\\\" \\\\ now\\n\", \n    \"q\": [ 7, -1 ], \n    \"a\": [ 3, 4 ]\n}\n");
  // A JSON parser accepts the text (skipped where no parser is installed).
  const std::string json = capture([&](FILE *f) { cdr_dump_data(rich.m, &r, f, CDR_DUMP_JSON); });
  if (std::system("python3 -c '' >/dev/null 2>&1") == 0) {
    FILE *parser = popen("python3 -c 'import json,sys; json.load(sys.stdin)'", "w");
    ASSERT_NE(parser, nullptr);
    std::fwrite(json.data(), 1, json.size(), parser);
    // pclose waits for the parser and gives its exit status, which is nonzero when json.load
    // raises an error.
    EXPECT_EQ(pclose(parser), 0) << json;
  }
  // YAML writes the string as it is, so its own newline splits the entry and the closing " ()"
  // lands on the next line.
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(rich.m, &r, f, CDR_DUMP_YAML); }),
            "s: say \"hi\" \\ now\n ()\nq(SEQUENCE - int32_t):\n    q[0]: 7\n    q[1]: -1\n"
            "a(ARRAY - int16_t):\n    a[0]: 3\n    a[1]: 4\n");
  std::free(r.s);
  cdr_sequence_delete(r.q);
}

// A decode may hold millions of elements; every format prints the first 1024
// and counts the rest, so the text stays a screenful instead of megabytes.
TEST(CdrDump, LongCollectionsAreElided) {
  Meta rich("!a{(type=R,member=3)'(name=s)<(name=q)i()[(name=a,dimension=2)s()");
  constexpr uint32_t kCount = 1u << 23;
  // The string stays null here, so each format also has to cope with a null char pointer.
  Rich r{};
  r.q = cdr_sequence_create(kCount, 4);
  ASSERT_NE(r.q, nullptr);
  std::memset(r.q->data, 0, size_t{kCount} * 4);
  r.q->length = kCount;
  // With 8388608 elements and 1024 shown, the notice must count 8387584 more.
  const std::string more = "... " + std::to_string(kCount - 1024) + " more elements";
  for (int format : {CDR_DUMP_C, CDR_DUMP_YAML, CDR_DUMP_JSON}) {
    SCOPED_TRACE(format);
    const std::string text = capture([&](FILE *f) { EXPECT_EQ(cdr_dump_data(rich.m, &r, f, format), 0); });
    EXPECT_LT(text.size(), size_t{64} << 10);
    EXPECT_NE(text.find(more), std::string::npos) << text.substr(0, 200);
    if (format == CDR_DUMP_YAML) {
      // Indices start at 0, so q[1023] is the last of the 1024 printed elements and q[1024] must
      // not appear.
      EXPECT_NE(text.find("q[1023]: 0\n"), std::string::npos);
      EXPECT_EQ(text.find("q[1024]"), std::string::npos);
    }
    if (format == CDR_DUMP_JSON && std::system("python3 -c '' >/dev/null 2>&1") == 0) {
      // The 1025 entries are the 1024 values plus the notice, which has to be an array element of
      // its own for the text to remain valid JSON.
      FILE *parser = popen("python3 -c 'import json,sys; assert len(json.load(sys.stdin)[\"q\"]) == 1025'", "w");
      ASSERT_NE(parser, nullptr);
      std::fwrite(text.data(), 1, text.size(), parser);
      EXPECT_EQ(pclose(parser), 0);
    }
  }
  // Exactly the shown count: nothing is elided.
  r.q->length = 1024;
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(rich.m, &r, f, CDR_DUMP_YAML); }).find("more elements"),
            std::string::npos);
  cdr_sequence_delete(r.q);
}

// Callback listing: escapes of text, and the walk stops when the callback does.
struct Collected {
  std::string text;
  int pieces = 0;
  // The piece count starts at 1 and rises, so -1 is not met and the walk runs to its end.
  int stop_after = -1;
};
bool collect(void *context, const char *text, uint32_t length) {
  auto *c = static_cast<Collected *>(context);
  c->text.append(text, length);
  // The piece is stored and counted before the answer is given: with stop_after 2 the second piece
  // is still kept, and then the callback returns false.
  return ++c->pieces != c->stop_after;
}

TEST(CdrDump, CallbackListingEscapesAndStops) {
  Meta m("!a{(type=T,member=2)'(name=s)z(name=b)");
  struct {
    char *s;
    bool b;
  } sample{strdup("a\tb"), true};
  Collected all;
  EXPECT_TRUE(cdr_dump_data_v2(m.m, &sample, collect, &all, CDR_DUMP_C));
  EXPECT_EQ(all.text, "T {\n\tchar s: a\\tb\n\tbool b: true\n}\n");
  Collected some;
  some.stop_after = 2;
  EXPECT_FALSE(cdr_dump_data_v2(m.m, &sample, collect, &some, CDR_DUMP_C));
  // The count stays at 2 only if the walk makes no further call once the callback has refused.
  EXPECT_EQ(some.pieces, 2);
  // The callback form answers false for the YAML format and for a null callback.
  EXPECT_FALSE(cdr_dump_data_v2(m.m, &sample, collect, &all, CDR_DUMP_YAML));
  EXPECT_FALSE(cdr_dump_data_v2(m.m, &sample, nullptr, &all, CDR_DUMP_C));
  std::free(sample.s);
}

TEST(CdrDump, BufferFormsStayWithinTheirSize) {
  Meta p(kP);
  P sample{5, nullptr};
  const std::string full = "P {\n\tint32_t x: 5\n\tdouble* y: 0\n}\n";
  // The full text has 34 characters. Capacity 1 leaves room for the terminator alone, 7 keeps six
  // characters, 34 loses the last one, and 35 is the first that holds everything.
  for (uint64_t capacity : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{full.size()}, uint64_t{full.size() + 1}}) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // The result is the length of the whole text whatever the capacity, so a caller can detect
    // truncation and size a second buffer.
    EXPECT_EQ(cdr_dump_data_to_buffer(p.m, &sample, buffer, capacity), static_cast<int64_t>(full.size()));
    // Bytes from the capacity onward must still hold the fill character, which shows that nothing
    // was written past the limit.
    for (size_t i = capacity; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], '#') << "capacity " << capacity;
    }
    if (capacity > 0) {
      EXPECT_EQ(std::string(buffer), full.substr(0, capacity - 1));
    }
  }
  char appended[128] = "head:";
  // In this format the third argument is a string buffer that is appended to, not a FILE. No size
  // is passed, so the caller must leave room: here 5 + 34 characters and the terminator in 128
  // bytes.
  EXPECT_EQ(cdr_dump_data(p.m, &sample, appended, CDR_DUMP_C_BUFFER), 0);
  EXPECT_EQ(std::string(appended), "head:" + full);
  EXPECT_EQ(cdr_dump_data(p.m, &sample, nullptr, CDR_DUMP_C_BUFFER), CDR_INVALID_ARGUMENT);
}

TEST(CdrDump, UnionListsDiscriminatorAndBranch) {
  Meta u(
      "!a{(type=H,member=1)u(type=U,name=u,member=2,discriminator_type=i)s(name=x,discriminator_value=1)"
      "d(name=y,discriminator_value=2)");
  // The double needs 8-byte alignment, so the union's branch starts at offset 8, and pad spells
  // out the gap after the discriminator. Value 2 selects y, so x must not be listed.
  struct {
    int32_t d;
    int32_t pad;
    double y;
  } sample{2, 0, 2.5};
  EXPECT_EQ(
      capture([&](FILE *f) { cdr_dump_data(u.m, &sample, f, CDR_DUMP_JSON); }),
      "{\n    \"u\": {\n        \"_d\": 2,\n        \"_u\": {\n            \"y\": 2.500000\n        }\n    }\n}\n");
  EXPECT_EQ(capture([&](FILE *f) { cdr_dump_data(u.m, &sample, f, CDR_DUMP_C); }),
            "H {\n\tU u {\n\t\tint32_t _d: 2\n\t\tdouble y: 2.500000\n\t}\n}\n");
}

}  // namespace
