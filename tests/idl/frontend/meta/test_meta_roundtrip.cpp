// Type descriptions written from IDL, read by the library: for each type the
// library's normalised text of what the front-end wrote must equal that of a
// description written here by hand. The front-end's text is taken both ways
// the system uses it: with references linked to the referenced types' own
// descriptions (generated code, IDL loaded at run time), and expanded into one
// self-contained text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>

#include "idl_gen_helpers.h"
#include "str_cat.h"
#include "test_meta_util.h"

using namespace korvo::idl::test;

namespace {

// Both tests parse this text. The labels are spelled in several ways on purpose of coverage:
// scoped (Geo::RED), bare (F0, resolved through the discriminator's type), qualified by the
// bitmask (Events::THROUGHPUT) and as an expression (F1 | F5). ByEvents and ByAlias reach their
// discriminator types through typedefs. A type added here is checked once it also has a row in
// kRows.
constexpr const char *kIdl = R"(
module Geo {
  enum Color { RED, GREEN, BLUE };
  @bit_bound(8) bitmask Flags { F0, F1, @position(5) F5 };
  struct Point { long x; long y; };
  module Deep { module Er { struct Leaf { @key short id; string<16> tag; }; }; };
  typedef Point PointAlias;
  typedef PointAlias PointAlias2;
  typedef long Matrix[2][3];
  typedef sequence<Point, 8> PointSeq;
  typedef string<32> Name;
};
struct Prims {
  boolean b; char c; wchar wc; octet o; int8 i8; uint8 u8; short s; unsigned short us;
  long l; unsigned long ul; long long ll; unsigned long long ull; float f; double d;
};
struct Strings { string s; string<5> s5; wstring w; wstring<4> w4; };
struct Seqs { sequence<long> a; sequence<string, 3> b; sequence<sequence<double> > c; sequence<Geo::Point> d; };
struct Arrays { long a[4]; Geo::Point p[2][2]; string<3> t[2]; @key long k[2]; };
struct Shape : Geo::Point { double r; };
struct Shape3 : Shape { @key long id; };
@mutable struct Mut { @optional long o; @external Geo::Point e; @key string k; };
@appendable struct App { Geo::Color c; Geo::Flags f; };
union ByColor switch (Geo::Color) { case Geo::RED: long r; case Geo::GREEN: case Geo::BLUE: string gb; };
union ByLong switch (long) { case -1: double neg; case 1: case 2: short pos; default: octet other; };
union ByBool switch (boolean) { case TRUE: long t; case FALSE: float f; };
union ByChar switch (char) { case 'a': long a; case 'b': Geo::Point b; };
union ByInt8 switch (int8) { case -2: long m; case 3: long p; };
typedef long LongT;
typedef LongT LongT2;
union ByAlias switch (LongT2) { case 1: long one; };
@bit_bound(16) bitmask Events { LATENCY, THROUGHPUT, @position(12) DISCOVERY };
union ByFlags switch (Geo::Flags) { case F0: long a; case F1 | F5: double b; default: octet c; };
typedef Events EventsT;
union ByEvents switch (EventsT) { case DISCOVERY: case LATENCY: string<7> s; case Events::THROUGHPUT: short t; };
struct UsesAliases { Geo::PointAlias2 p; Geo::Matrix m; Geo::PointSeq ps; Geo::Name n; LongT2 l; };
struct Nested { ByColor u; Geo::Deep::Er::Leaf leaf; sequence<ByLong> us; };
struct Empty {};
typedef Geo::Color ColorT;
typedef sequence<ByBool> BoolUnions;
@autoid(HASH) struct Hashed { @try_construct(TRIM) string<4> s; @key long k; };
)";

// Descriptions written by hand: every referenced type inline, in the forms
// the library's parser reads (bare "inherit" and "discriminator_type"
// followed by their record, letters as labels, defaults left out).
#define POINT "{(type=Geo::Point,member=2)i(name=x)i(name=y)"
// These fragments are macros because only literals join at compile time. This one leaves out the
// enum's own record, since that record differs by place: it has 'name=c' inside App and no name as
// the discriminator of ByColor.
#define COLOR_ENUMERATORS "z(name=RED,value=0)z(name=GREEN,value=1)z(name=BLUE,value=2)"
// The labels are the enumerators' numbers. GREEN and BLUE share one branch, so its record carries
// discriminator_value twice, as 1 and 2.
#define BYCOLOR_BRANCHES "i(name=r,discriminator_value=0)'(name=gb,discriminator_value=1,discriminator_value=2)"
// Shared by ByLong itself and by Nested, where the same union is the element of a sequence.
#define BYLONG_BRANCHES                                                                       \
  "d(name=neg,discriminator_value=-1)s(name=pos,discriminator_value=1,discriminator_value=2)" \
  "B(name=other,discriminator_value=default)"

// A type of kIdl and the description it must be equivalent to. Both sides go through the library
// before they are compared, so by_hand may differ from the front-end's text in spelling and in the
// order of attributes.
struct Row {
  const char *type;
  const char *by_hand;
  bool expands_alike;  // false where the library never expands (members held by pointer)
};

// Several rows differ from the front-end's spelling and so depend on normalisation: the enum omits
// bit_bound, 'key' stands after the name, Mut says 'extensibility=mutable', and ByBool labels its
// branches true and false while BoolUnions uses 1 and 0 for the same union. Bitmask labels are bit
// values, not positions: F1 | F5 is 2 + 32 = 34, and DISCOVERY at position 12 is 4096. A
// referenced type is repeated in full at each use, as Point is in UsesAliases.
const Row kRows[] = {
    {"::Geo::Color", "!ae(type=Geo::Color,member=3)" COLOR_ENUMERATORS, true},
    {"::Geo::Flags",
     "!am(type=Geo::Flags,member=3,bit_bound=8)z(name=F0,position=0)z(name=F1,position=1)"
     "z(name=F5,position=5)",
     true},
    {"::Geo::Point", "!a" POINT, true},
    {"::Geo::Deep::Er::Leaf", "!a{(type=Geo::Deep::Er::Leaf,member=2)s(name=id,key)'(maximum=16,name=tag)", true},
    {"::Geo::PointAlias", "!aa(type=Geo::PointAlias,member=1)" POINT, true},
    {"::Geo::PointAlias2", "!aa(type=Geo::PointAlias2,member=1)a(type=Geo::PointAlias,member=1)" POINT, true},
    {"::Geo::Matrix", "!aa(type=Geo::Matrix,member=1)[(dimension=2*3)i()", true},
    {"::Geo::PointSeq", "!aa(type=Geo::PointSeq,member=1)<(maximum=8)" POINT, true},
    {"::Geo::Name", "!aa(type=Geo::Name,member=1)'(maximum=32)", true},
    {"::Prims",
     "!a{(type=Prims,member=14)z(name=b)c(name=c)w(name=wc)B(name=o)b(name=i8)B(name=u8)s(name=s)"
     "S(name=us)i(name=l)I(name=ul)l(name=ll)L(name=ull)f(name=f)d(name=d)",
     true},
    {"::Strings", "!a{(type=Strings,member=4)'(name=s)'(name=s5,maximum=5)W(name=w)W(name=w4,maximum=4)", true},
    {"::Seqs", "!a{(type=Seqs,member=4)<(name=a)i()<(name=b,maximum=3)'()<(name=c)<()d()<(name=d)" POINT, true},
    {"::Arrays",
     "!a{(type=Arrays,member=4)[(name=a,dimension=4)i()[(name=p,dimension=2*2)" POINT
     "[(name=t,dimension=2)'(maximum=3)[(name=k,key,dimension=2)i()",
     true},
    {"::Shape", "!a{(type=Shape,member=1,inherit)" POINT "d(name=r)", true},
    {"::Shape3", "!a{(type=Shape3,member=1,inherit){(type=Shape,member=1,inherit)" POINT "d(name=r)i(name=id,key)",
     true},
    {"::Mut",
     "!a{(type=Mut,member=3,extensibility=mutable)i(name=o,optional){(type=Geo::Point,name=e,"
     "external)"
     "'(name=k,key)",
     false},
    {"::App",
     "!a{(type=App,member=2,extensibility=appendable)e(type=Geo::Color,member=3,name="
     "c)" COLOR_ENUMERATORS "m(type=Geo::Flags,member=3,bit_bound=8,name=f)z(name=F0,position=0)z(name=F1,position=1)"
     "z(name=F5,position=5)",
     true},
    {"::ByColor",
     "!au(type=ByColor,member=2,discriminator_type)e(type=Geo::Color,member=3)" COLOR_ENUMERATORS BYCOLOR_BRANCHES,
     true},
    {"::ByLong", "!au(type=ByLong,member=3,discriminator_type=i)" BYLONG_BRANCHES, true},
    {"::ByBool",
     "!au(type=ByBool,member=2,discriminator_type=z)i(name=t,discriminator_value=true)"
     "f(name=f,discriminator_value=false)",
     true},
    {"::ByChar",
     "!au(type=ByChar,member=2,discriminator_type=c)i(name=a,discriminator_value=a)"
     "{(type=Geo::Point,member=2,name=b,discriminator_value=b)i(name=x)i(name=y)",
     true},
    {"::ByInt8",
     "!au(type=ByInt8,member=2,discriminator_type=b)i(name=m,discriminator_value=-2)"
     "i(name=p,discriminator_value=3)",
     true},
    {"::ByFlags",
     "!au(type=ByFlags,member=3,discriminator_type)m(type=Geo::Flags,member=3,bit_bound=8)z(name=F0,position=0)"
     "z(name=F1,position=1)z(name=F5,position=5)i(name=a,discriminator_value=1)d(name=b,discriminator_value=34)"
     "B(name=c,discriminator_value=default)",
     true},
    {"::ByEvents",
     "!au(type=ByEvents,member=2,discriminator_type)a(type=EventsT,member=1)m(type=Events,member=3,bit_bound=16)"
     "z(name=LATENCY,position=0)z(name=THROUGHPUT,position=1)z(name=DISCOVERY,position=12)"
     "'(name=s,maximum=7,discriminator_value=4096,discriminator_value=1)s(name=t,discriminator_value=2)",
     true},
    {"::LongT2", "!aa(type=LongT2,member=1)a(type=LongT,member=1)i()", true},
    {"::ByAlias",
     "!au(type=ByAlias,member=1,discriminator_type)a(type=LongT2,member=1)a(type=LongT,member=1)i()"
     "i(name=one,discriminator_value=1)",
     true},
    {"::UsesAliases",
     "!a{(type=UsesAliases,member=5)a(type=Geo::PointAlias2,member=1,name=p)"
     "a(type=Geo::PointAlias,member=1)" POINT "a(type=Geo::Matrix,member=1,name=m)[(dimension=2*3)i()"
     "a(type=Geo::PointSeq,member=1,name=ps)<(maximum=8)" POINT "a(type=Geo::Name,member=1,name=n)'(maximum=32)"
     "a(type=LongT2,member=1,name=l)a(type=LongT,member=1)i()",
     true},
    {"::Nested",
     "!a{(type=Nested,member=3)u(type=ByColor,member=2,discriminator_type,name=u)"
     "e(type=Geo::Color,member=3)" COLOR_ENUMERATORS BYCOLOR_BRANCHES
     "{(type=Geo::Deep::Er::Leaf,member=2,name=leaf)s(name=id,key)'(maximum=16,name=tag)"
     "<(name=us)u(type=ByLong,member=3,discriminator_type=i)" BYLONG_BRANCHES,
     true},
    {"::Empty", "!a{(type=Empty)", true},
    {"::ColorT", "!aa(type=ColorT,member=1)e(type=Geo::Color,member=3)" COLOR_ENUMERATORS, true},
    {"::BoolUnions",
     "!aa(type=BoolUnions,member=1)<()u(type=ByBool,member=2,discriminator_type=z)"
     "i(name=t,discriminator_value=1)f(name=f,discriminator_value=0)",
     true},
    {"::Hashed",
     "!a{(type=Hashed,member=2,autoid=hash)'(name=s,maximum=4,try_construct=trim)"
     "i(name=k,key)",
     true},
};

// Releases the text of cdr_to_string with free, where the default deleter of unique_ptr would use
// delete.
struct TextDeleter {
  void operator()(char *p) const { std::free(p); }
};

// The library's normalised text of a laid-out description; "" (after a
// failure message) when it does not parse or lay out.
std::string normalised(cdr_meta *meta, const std::string &source) {
  // The description stays with the caller; this overload lays it out and prints it. The source
  // text serves the failure message alone.
  if (cdr_init(meta) != 0) {
    ADD_FAILURE() << "layout failed: " << source;
    return "";
  }
  std::unique_ptr<char, TextDeleter> text(cdr_to_string(meta));
  return text ? text.get() : "";
}

// For a text that stands alone. It creates the description, passes it to the overload above and
// frees it again; the result is a separate string, so it outlives the description.
std::string normalised(const std::string &source) {
  cdr_meta *meta = nullptr;
  if (cdr_create(&meta, source.c_str()) <= 0) {
    ADD_FAILURE() << "not accepted: " << source;
    return "";
  }
  std::string out = normalised(meta, source);
  cdr_free_meta(meta);
  return out;
}

// Descriptions of the front-end without expansion, each linked to those of
// the types it refers to, as the library does for IDL loaded at run time.
class LinkedMetas {
 public:
  // The map holds one entry per node, so a description is freed once however many others were
  // linked to it. Pointers returned by get are borrowed: callers must not free them or keep them
  // beyond this object.
  ~LinkedMetas() {
    for (auto &[node, meta] : metas_) cdr_free_meta(meta);
  }

  // Returns the description of a node, building it and those it depends on at the first request.
  // The result is null, with a failure recorded, when the library does not accept the text.
  cdr_meta *get(const idl_node *node) {
    if (auto it = metas_.find(node); it != metas_.end()) return it->second;
    const std::string text = meta_text(node, false);
    cdr_meta *meta = nullptr;
    if (cdr_create(&meta, text.c_str()) <= 0) {
      ADD_FAILURE() << "not accepted: " << text;
      return nullptr;
    }
    // Stored before the dependencies are visited. A type that reaches itself then finds this entry
    // and gets the pointer back, where a later store would let the recursion run without end.
    metas_[node] = meta;
    // The elements are nodes of the tree rather than pieces of text, so the list is released below
    // with pn_linkedlist_destroy and not with idl_meta_list_free.
    pn_linkedlist *deps = node_get_imports(node, nullptr, true);
    for (const pn_linkedlist_node *n = deps->head; n != nullptr; n = n->next) {
      // A dependency that could not be built is skipped, as get has already recorded its failure.
      // The others are built and linked to their own dependencies first, except where a cycle
      // leads back to an entry still being linked.
      if (cdr_meta *dep = get(static_cast<const idl_node *>(n->element))) cdr_register_type(meta, dep);
    }
    pn_linkedlist_destroy(deps);
    return meta;
  }

 private:
  std::map<const idl_node *, cdr_meta *> metas_;
};

// Checks a type by two routes against the same expected text: the linked descriptions and the
// self-contained expansion. One LinkedMetas serves all rows, so types that depend on the same type
// share its description.
TEST(MetaRoundTrip, LibraryReadsWhatTheFrontEndWrites) {
  Tree tree = parse_text(kIdl);
  ASSERT_NE(tree, nullptr);
  LinkedMetas linked;
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.type);
    const idl_node *node = node_of(tree, row.type);
    if (node == nullptr) continue;
    const std::string expected = normalised(row.by_hand);
    // An empty text is how normalised reports a failure. Going on would let two failures compare
    // equal.
    ASSERT_FALSE(expected.empty());

    cdr_meta *meta = linked.get(node);
    ASSERT_NE(meta, nullptr);
    // The description itself was built by get; the text is written again here just to name the
    // source in a failure message.
    EXPECT_EQ(normalised(meta, meta_text(node, false)), expected);

    const std::string expanded = meta_text(node, true);
    if (row.expands_alike) {
      EXPECT_EQ(normalised(expanded), expected) << expanded;
    } else {
      // For these rows the expanded text is checked for being accepted, not for equality. In Mut
      // the external member 'e' stays a bare reference in the text by hand, with no records of
      // Point after it.
      cdr_meta *parsed = nullptr;
      EXPECT_GT(cdr_create(&parsed, expanded.c_str()), 0) << expanded;
      cdr_free_meta(parsed);
    }
  }
}

// Unions switched on bitmasks, from IDL to payload bytes: the description
// the front-end writes, linked as generated code links it, lays the
// discriminator out as wide as the bitmask's bit_bound, and samples encode to
// the bytes written here by hand and decode back to themselves.
struct ByFlagsSample {  // discriminator Geo::Flags, bit_bound 8
  // The C layout the library has to match: the discriminator first, then a union aligned for its
  // widest branch. Where a double aligns to 8, 'b' starts at offset 8 and the whole takes 16
  // bytes.
  uint8_t d;
  union {
    int32_t a;
    double b;
    uint8_t c;
  };
};
// The pointer branch sets the alignment of the union here, so the size follows the platform's
// pointers. The test compares against sizeof and offsetof for that reason instead of using fixed
// numbers.
struct ByEventsSample {  // discriminator EventsT, a typedef of Events, bit_bound 16
  uint16_t d;
  union {
    char *s;
    int16_t t;
  };
};

// The discriminator must agree with the branch that is set, because the encoder chooses the branch
// by it. 34 is the label of 'b'; in the next sample 2, bit 1, is the label of 't'.
ByFlagsSample by_flags{34, {.b = 2.0}};  // F1 | F5
ByEventsSample by_events{2, {.t = -3}};  // THROUGHPUT

// One sample in one encoding. The type name and the sample must belong together, since the void
// pointer hides the struct from the compiler. The bytes include the four of the encapsulation
// header.
struct Payload {
  const char *type;
  const void *sample;
  uint32_t version;
  uint32_t endian;
  std::vector<uint8_t> bytes;
};

// Alignment counts from the end of the 4-byte header. In XCDR1 the double aligns to 8, so the
// discriminator is followed by 7 bytes of padding and the payload has 4 + 1 + 7 + 8 = 20 bytes.
// XCDR2 aligns it to 4, which saves 4 bytes that the DHEADER takes up again: 4 + 4 + 1 + 3 + 8 =
// 20. The DHEADER covers what follows it, 1 + 3 + 8 = 12. For ByEvents, -3 as a 16-bit number is
// 0xFFFD, and both fields fit without padding.
const Payload kPayloads[] = {
    {"::ByFlags", &by_flags, 1, XCDR_LITTLE_ENDIAN, {0x00, 0x01, 0x00, 0x00,  // plain XCDR1
                                                     0x22, 0x00, 0x00, 0x00, 0x00,
                                                     0x00, 0x00, 0x00,  // discriminator: one byte, 7 bytes padding
                                                     0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0x00, 0x00, 0x40}},  // b = 2.0
    {"::ByFlags",
     &by_flags,
     2,
     XCDR_LITTLE_ENDIAN,
     {0x00, 0x09, 0x00, 0x00,                            // delimited XCDR2
      0x0C, 0x00, 0x00, 0x00,                            // DHEADER 12
      0x22, 0x00, 0x00, 0x00,                            // discriminator, 3 bytes padding (XCDR2 aligns to 4)
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}},  // b
    {"::ByEvents",
     &by_events,
     1,
     XCDR_BIG_ENDIAN,
     {0x00, 0x00, 0x00, 0x00,    // plain XCDR1
      0x00, 0x02, 0xFF, 0xFD}},  // discriminator: two bytes; t = -3
    {"::ByEvents",
     &by_events,
     2,
     XCDR_BIG_ENDIAN,
     {0x00, 0x08, 0x00, 0x00,    // delimited XCDR2
      0x00, 0x00, 0x00, 0x04,    // DHEADER 4
      0x00, 0x02, 0xFF, 0xFD}},  // discriminator, t
};

// Goes from layout to bytes: first the description must agree with the C structs, then the samples
// are encoded and decoded through it.
TEST(MetaRoundTrip, UnionsOnBitmasksEncodeAsTheirBitBoundAsks) {
  Tree tree = parse_text(kIdl);
  ASSERT_NE(tree, nullptr);
  LinkedMetas linked;
  cdr_meta *flags = linked.get(node_of(tree, "::ByFlags"));
  cdr_meta *events = linked.get(node_of(tree, "::ByEvents"));
  ASSERT_TRUE(flags != nullptr && events != nullptr);
  // The layout has to be computed before size and offsets are read below. The payload loop gets
  // these same two objects back from the map, so it needs no further call.
  ASSERT_EQ(cdr_init(flags), 0);
  ASSERT_EQ(cdr_init(events), 0);
  // The library reads the samples through a void pointer, so its layout must equal the compiler's.
  // A discriminator of another width could shift the branches or change the size.
  EXPECT_EQ(flags->size, sizeof(ByFlagsSample));
  EXPECT_EQ(events->size, sizeof(ByEventsSample));
  // The library's path to a branch goes through '_u', though the union in the struct here has no
  // name. Offset 8 is expected where a double aligns to 8.
  EXPECT_EQ(cdr_get_offset(flags, "_u.b"), offsetof(ByFlagsSample, b));

  for (const Payload &p : kPayloads) {
    SCOPED_TRACE(korvo::test::cat(p.type, p.version == 1 ? " XCDR1" : " XCDR2"));
    const cdr_meta *meta = linked.get(node_of(tree, p.type));
    // The 8 spare bytes let an encoding that is too long show up as a wrong count. The filler 0xEE
    // differs from 0x00, so padding that was never written fails the comparison.
    std::vector<uint8_t> out(p.bytes.size() + 8, 0xEE);
    const int64_t written =
        xcdr_serialize_w_version(meta, p.sample, out.data(), static_cast<uint32_t>(out.size()), p.endian, p.version);
    // Must hold before the resize: a negative result, converted to size_t, would ask for an
    // enormous vector.
    ASSERT_EQ(written, static_cast<int64_t>(p.bytes.size()));
    out.resize(static_cast<size_t>(written));
    EXPECT_EQ(out, p.bytes);
    void *decoded = nullptr;
    // Decodes the bytes written by hand rather than the encoder's output, so the decoder is
    // checked against the same independent source.
    ASSERT_EQ(xcdr_deserialize(meta, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), &decoded), 0);
    EXPECT_TRUE(cdr_equals(meta, decoded, p.sample));
    // The decoder allocated the sample, so it is released through the library, which needs the
    // description to find what the sample holds.
    cdr_free(meta, decoded);
  }
}

}  // namespace
