// Types written in DDS-XML and in IDL are one type: the converter's
// metastring, read and written back by the library, equals what the IDL
// front-end writes for the same definition after the same normalisation.
// Also the growable text stream the converter writes into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <korvodds/cdr.h>

#include "idl/frontend/meta/test_meta_util.h"
#include "sstream.h"
#include "xml2cdr.h"
#include "xml_tree.h"

using namespace korvo::idl::test;

namespace {

// Deleter for text that comes from the C allocator: the strings handed back by xml2cdr_convert and
// cdr_to_string end in std::free. A unique_ptr with its default deleter would call delete on them,
// which does not match malloc.
struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Lets an early return or a failed assertion release the parsed document. Elements found through
// xml_root belong to the document, so a Doc has to outlive every element pointer taken from it.
struct FreeDoc {
  void operator()(XmlDocument *d) const { xml_free(d); }
};
using Doc = std::unique_ptr<XmlDocument, FreeDoc>;

// The library's normalised text of a metastring, or "" when it is refused.
std::string normalised(const std::string &meta) {
  // Starts as null and is filled by cdr_parse. A result below 1 counts as a refusal, and on that
  // path the pointer is neither read nor freed.
  cdr_meta *parsed = nullptr;
  if (cdr_parse(&parsed, meta.c_str()) < 1) return "";
  // The text is a separate allocation owned by Text, so the parsed description can be released on
  // the next line before the text is read.
  Text text(cdr_to_string(parsed));
  cdr_free_meta(parsed);
  // A null text also becomes "", so callers see one value for both a refused metastring and a
  // failed write-back. The characters are copied into the returned string before Text frees them.
  return text ? text.get() : "";
}

// Gives an empty Doc when the text does not parse, which callers test with operator bool. The
// length is passed explicitly, so the parser is not left to find the end of the text.
Doc parse_xml(const std::string &xml) {
  return Doc(xml_parse_text(xml.data(), xml.size(), nullptr));
}

// The converter's metastring for a type of the `types` element of `xml`.
std::string convert(const std::string &xml, const char *name) {
  // Held in a local until the function returns, because the `types` element given to the converter
  // lives inside this document.
  Doc doc = parse_xml(xml);
  // A marker that is not empty keeps a typing error in a test's XML apart from a refused
  // conversion. If this were "", RefusedTypes would pass on a document that never parsed.
  if (!doc) return "<not well-formed>";
  // A document without a `types` element makes xml_child answer null, which the converter turns
  // into null, and so the result is "" as for any other refusal.
  Text text(xml2cdr_convert(xml_child(xml_root(doc.get()), "types"), name));
  return text ? text.get() : "";
}

// The same corpus in both vocabularies.
constexpr const char *kTypesXml = R"(<dds><types>
  <module name="M">
    <const name="N" type="int32" value="4"/>
    <const name="NEG" type="int32" value="-5"/>
    <enum name="Color">
      <enumerator name="RED"/><enumerator name="GREEN" value="5"/><enumerator name="BLUE"/>
    </enum>
    <enum name="Small" bitBound="8"><enumerator name="A"/><enumerator name="B" value="N"/></enum>
    <bitmask name="Flags" bitBound="16"><flag name="F0"/><flag name="F1"/><flag name="F9" position="9"/></bitmask>
    <struct name="Point"><member name="x" type="int32"/><member name="y" type="int32"/></struct>
    <typedef name="PointAlias" type="nonBasic" nonBasicTypeName="Point"/>
    <typedef name="PointAlias2" type="nonBasic" nonBasicTypeName="M::PointAlias"/>
    <typedef name="Name" type="string" stringMaxLength="32"/>
    <typedef name="Matrix" type="int32" arrayDimensions="2,3"/>
    <typedef name="PointSeq" type="nonBasic" nonBasicTypeName="Point" sequenceMaxLength="N"/>
    <module name="Inner">
      <struct name="Leaf"><member name="id" type="int16" key="true"/><member name="tag" type="string" stringMaxLength="16"/></struct>
    </module>
    <struct name="S">
      <member name="id" type="int32" key="true"/>
      <member name="c" type="nonBasic" nonBasicTypeName="Color"/>
      <member name="v" type="float64" sequenceMaxLength="N"/>
      <member name="s" type="string" stringMaxLength="8"/>
    </struct>
    <struct name="Keys"><member name="a" type="int32" key="1"/><member name="b" type="uint64" key="true"/><member name="c" type="char8"/></struct>
    <struct name="Prims">
      <member name="b" type="boolean"/><member name="c" type="char8"/><member name="wc" type="char16"/>
      <member name="o" type="byte"/><member name="i8" type="int8"/><member name="u8" type="uint8"/>
      <member name="s" type="int16"/><member name="us" type="uint16"/><member name="l" type="int32"/>
      <member name="ul" type="uint32"/><member name="ll" type="int64"/><member name="ull" type="uint64"/>
      <member name="f" type="float32"/><member name="d" type="float64"/>
    </struct>
    <struct name="Strings">
      <member name="s" type="string"/><member name="s5" type="string" stringMaxLength="5"/>
      <member name="w" type="wstring"/><member name="w4" type="wstring" stringMaxLength="4"/>
    </struct>
    <struct name="Seqs">
      <member name="a" type="int32" sequenceMaxLength="-1"/>
      <member name="b" type="string" sequenceMaxLength="3" stringMaxLength="5"/>
      <member name="d" type="nonBasic" nonBasicTypeName="Point" sequenceMaxLength="N"/>
    </struct>
    <struct name="Arrays">
      <member name="a" type="int32" arrayDimensions="4"/>
      <member name="p" type="nonBasic" nonBasicTypeName="Point" arrayDimensions="2,N"/>
      <member name="k" type="int32" arrayDimensions="2" key="true"/>
    </struct>
    <struct name="Shape" baseType="Point"><member name="r" type="float64"/></struct>
    <struct name="Shape3" baseType="M::Shape"><member name="id" type="int32" key="true"/></struct>
    <struct name="Mut" extensibility="mutable">
      <member name="o" type="int32" optional="true"/>
      <member name="m" type="int32" mustUnderstand="true" id="7"/>
      <member name="k" type="string" key="true"/>
    </struct>
    <struct name="App" extensibility="appendable">
      <member name="c" type="nonBasic" nonBasicTypeName="::M::Color"/>
      <member name="f" type="nonBasic" nonBasicTypeName="Flags"/>
      <member name="e" type="nonBasic" nonBasicTypeName="Small"/>
    </struct>
    <struct name="Fin" extensibility="final"><member name="x" type="int32"/></struct>
    <struct name="UsesAliases">
      <member name="p" type="nonBasic" nonBasicTypeName="PointAlias2"/>
      <member name="m" type="nonBasic" nonBasicTypeName="Matrix"/>
      <member name="ps" type="nonBasic" nonBasicTypeName="PointSeq"/>
      <member name="n" type="nonBasic" nonBasicTypeName="Name"/>
      <member name="leaf" type="nonBasic" nonBasicTypeName="Inner::Leaf"/>
    </struct>
    <union name="ByColor">
      <discriminator type="nonBasic" nonBasicTypeName="Color"/>
      <case><caseDiscriminator value="RED"/><member name="r" type="int32"/></case>
      <case><caseDiscriminator value="M::Color::GREEN"/><caseDiscriminator value="BLUE"/><member name="gb" type="string"/></case>
    </union>
    <union name="ByLong">
      <discriminator type="int32"/>
      <case><caseDiscriminator value="-1"/><member name="neg" type="float64"/></case>
      <case><caseDiscriminator value="NEG"/><member name="neg5" type="float32"/></case>
      <case><caseDiscriminator value="1"/><caseDiscriminator value="0x2"/><member name="pos" type="int16"/></case>
      <case><caseDiscriminator value="default"/><member name="other" type="byte"/></case>
    </union>
    <union name="ByInt8">
      <discriminator type="int8"/>
      <case><caseDiscriminator value="-2"/><member name="m" type="int32"/></case>
      <case><caseDiscriminator value="3"/><member name="p" type="nonBasic" nonBasicTypeName="Point"/></case>
    </union>
    <union name="ByUShort" extensibility="mutable">
      <discriminator type="uint16"/>
      <case><caseDiscriminator value="N"/><member name="a" type="int32"/></case>
      <case><caseDiscriminator value="9"/><member name="b" type="nonBasic" nonBasicTypeName="ByLong"/></case>
    </union>
    <struct name="Nested">
      <member name="u" type="nonBasic" nonBasicTypeName="ByColor"/>
      <member name="us" type="nonBasic" nonBasicTypeName="ByLong" sequenceMaxLength="2"/>
    </struct>
  </module>
  <struct name="Top"><member name="s" type="nonBasic" nonBasicTypeName="M::S"/><member name="n" type="int32" arrayDimensions="M::N"/></struct>
</types></dds>)";

// Must stay in step with kTypesXml: same names, member order, bounds, keys and labels, or the
// comparison fails for the type that differs. Some pairs are spelled differently on purpose:
// sequenceMaxLength="-1" is a sequence without a bound, arrayDimensions="2,3" is [2][3], key="1"
// is @key, and Small's B takes its 4 from N in the XML but from a literal here.
constexpr const char *kTypesIdl = R"(
module M {
  const long N = 4;
  const long NEG = -5;
  enum Color { RED, @value(5) GREEN, BLUE };
  @bit_bound(8) enum Small { A, @value(4) B };
  @bit_bound(16) bitmask Flags { F0, F1, @position(9) F9 };
  struct Point { long x; long y; };
  typedef Point PointAlias;
  typedef M::PointAlias PointAlias2;
  typedef string<32> Name;
  typedef long Matrix[2][3];
  typedef sequence<Point, N> PointSeq;
  module Inner { struct Leaf { @key short id; string<16> tag; }; };
  struct S { @key long id; Color c; sequence<double, N> v; string<8> s; };
  struct Keys { @key long a; @key unsigned long long b; char c; };
  struct Prims {
    boolean b; char c; wchar wc; octet o; int8 i8; uint8 u8; short s; unsigned short us;
    long l; unsigned long ul; long long ll; unsigned long long ull; float f; double d;
  };
  struct Strings { string s; string<5> s5; wstring w; wstring<4> w4; };
  struct Seqs { sequence<long> a; sequence<string<5>, 3> b; sequence<Point, N> d; };
  struct Arrays { long a[4]; Point p[2][N]; @key long k[2]; };
  struct Shape : Point { double r; };
  struct Shape3 : M::Shape { @key long id; };
  @mutable struct Mut { @optional long o; @must_understand @id(7) long m; @key string k; };
  @appendable struct App { ::M::Color c; Flags f; Small e; };
  @final struct Fin { long x; };
  struct UsesAliases { PointAlias2 p; Matrix m; PointSeq ps; Name n; Inner::Leaf leaf; };
  union ByColor switch (Color) { case RED: long r; case M::Color::GREEN: case BLUE: string gb; };
  union ByLong switch (long) { case -1: double neg; case NEG: float neg5; case 1: case 0x2: short pos; default: octet other; };
  union ByInt8 switch (int8) { case -2: long m; case 3: Point p; };
  @mutable union ByUShort switch (unsigned short) { case N: long a; case 9: ByLong b; };
  struct Nested { ByColor u; sequence<ByLong, 2> us; };
};
struct Top { M::S s; long n[M::N]; };
)";

// Each type takes two routes to text: XML through convert, and IDL through parse_text, node_of and
// meta_text. Both results then go through normalised, so differences in writing that the library
// evens out do not count, while a different member, bound or label does.
TEST(Xml2Cdr, XmlAndIdlDescribeTheSameTypes) {
  Tree tree = parse_text(kTypesIdl);
  ASSERT_NE(tree, nullptr);
  // Structures and unions only. An enum or a typedef cannot be converted by its own name, as
  // RefusedTypes shows, so those are reached through types that use them: App for Color, Flags and
  // Small, and UsesAliases for the typedefs.
  static constexpr const char *kTypes[] = {
      "M::S",      "M::Keys",     "M::Prims",  "M::Strings", "M::Seqs",        "M::Arrays",     "M::Shape",
      "M::Shape3", "M::Mut",      "M::App",    "M::Fin",     "M::UsesAliases", "M::ByColor",    "M::ByLong",
      "M::ByInt8", "M::ByUShort", "M::Nested", "Top",        "M::Point",       "M::Inner::Leaf"};
  for (const char *type : kTypes) {
    SCOPED_TRACE(type);
    const std::string xml_meta = convert(kTypesXml, type);
    // An assertion here leaves the whole test, not just this round of the loop, so types later in
    // the list go unchecked once one fails.
    ASSERT_FALSE(xml_meta.empty());
    // The lookup on the IDL side takes a name rooted at the global scope, hence the leading "::",
    // while the converter is given the same name without it.
    const idl_node *node = node_of(tree, std::string("::") + type);
    ASSERT_NE(node, nullptr);
    const std::string idl_meta = meta_text(node, true);
    const std::string from_xml = normalised(xml_meta);
    // Needed beside the equality below: normalised gives "" for a refused text, so two refused
    // metastrings would otherwise compare equal and pass.
    EXPECT_FALSE(from_xml.empty()) << xml_meta;
    EXPECT_EQ(from_xml, normalised(idl_meta)) << "xml: " << xml_meta << "\nidl: " << idl_meta;
  }
}

// The two literal examples, with the bounds and enumerator values kept.
TEST(Xml2Cdr, LiteralExamples) {
  // Compared with exact text and without normalisation, so this pins the converter's own spelling
  // and order of attributes, which the comparison with IDL would let change.
  const std::string structure = R"(<dds><types><module name="M">
    <const name="N" type="int32" value="4"/>
    <enum name="Color"><enumerator name="RED"/><enumerator name="GREEN" value="5"/><enumerator name="BLUE"/></enum>
    <struct name="S">
      <member name="id" type="int32" key="true"/>
      <member name="c" type="nonBasic" nonBasicTypeName="Color"/>
      <member name="v" type="float64" sequenceMaxLength="N"/>
      <member name="s" type="string" stringMaxLength="8"/>
    </struct></module></types></dds>)";
  // Traced from the XML: the const N becomes maximum=4 on v, and BLUE has no value of its own, so
  // it follows GREEN as 5 + 1 = 6. The enum is written out in place, its three z entries standing
  // between c and v, yet the structure still counts member=4. The element of the sequence, d(),
  // carries no name.
  EXPECT_EQ(convert(structure, "M::S"),
            "!a{(type=M::S,member=4)i(name=id,key)e(type=M::Color,member=3,bit_bound=32,name=c)"
            "z(name=RED,value=0)z(name=GREEN,value=5)z(name=BLUE,value=6)<(maximum=4,name=v)d()"
            "'(maximum=8,name=s)");
  // A single colon is accepted as a scope separator. Two failed conversions would also be equal
  // here, but the check above already fixes the result for "M::S".
  EXPECT_EQ(convert(structure, "M:S"), convert(structure, "M::S"));
  const std::string union_text = R"(<dds><types><union name="U"><discriminator type="int32"/>
    <case><caseDiscriminator value="1"/><member name="a" type="int16"/></case>
    <case><caseDiscriminator value="2"/><member name="b" type="string"/></case></union></types></dds>)";
  // The discriminator becomes an attribute of the union instead of a member, so member=2 counts
  // the cases alone, and each label moves onto the member it selects. The string has no bound, so
  // no maximum is written.
  EXPECT_EQ(convert(union_text, "U"),
            "!au(type=U,member=2,discriminator_type=i)s(name=a,discriminator_value=1)'(name=b,discriminator_value=2)");
}

// What cannot be converted fails the whole conversion.
TEST(Xml2Cdr, RefusedTypes) {
  // One document holds a different cause for each name: E and T exist but are neither structure
  // nor union, Q has a member type that is refused, R names a missing type, and W fails only
  // through R. L has an unknown dimension, K depends on C and B, which refer to each other and so
  // never give a number, and U has a string as discriminator.
  const std::string xml = R"(<dds><types><module name="M">
    <enum name="E"><enumerator name="A"/></enum>
    <typedef name="T" type="int32"/>
    <struct name="Q"><member name="q" type="float128"/></struct>
    <struct name="R"><member name="r" type="nonBasic" nonBasicTypeName="Missing"/></struct>
    <struct name="W"><member name="w" type="nonBasic" nonBasicTypeName="R"/></struct>
    <struct name="L"><member name="l" type="int32" arrayDimensions="Unknown"/></struct>
    <const name="C" type="int32" value="B"/><const name="B" type="int32" value="C"/>
    <struct name="K"><member name="k" type="int32" arrayDimensions="C"/></struct>
    <union name="U"><discriminator type="string"/><case><caseDiscriminator value="1"/><member name="a" type="int32"/></case></union>
  </module></types></dds>)";
  // The last three are bad names rather than bad types: an empty name, one that is not declared,
  // and a module.
  for (const char *name : {"M::E", "M::T", "M::Q", "M::R", "M::W", "M::L", "M::K", "M::U", "", "M::Nope", "M"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(convert(xml, name), "");
  }
  // Called directly because convert hides the difference between a null result and an empty text;
  // here the answer must be null itself.
  EXPECT_EQ(xml2cdr_convert(nullptr, "M::E"), nullptr);
}

// A type that refers to itself through a sequence stays a reference where it
// recurs, and the description is accepted.
TEST(Xml2Cdr, SelfReferenceIsBounded) {
  const std::string xml = R"(<dds><types>
    <struct name="Node"><member name="v" type="int32"/><member name="kids" type="nonBasic" nonBasicTypeName="Node" sequenceMaxLength="-1"/></struct>
    <typedef name="Loop" type="nonBasic" nonBasicTypeName="Loop"/>
    <struct name="UsesLoop"><member name="x" type="nonBasic" nonBasicTypeName="Loop"/></struct>
  </types></dds>)";
  // The outer Node is written with its two members. Where it recurs, as the element of kids, just
  // {(type=Node) appears, with no member count and no members, which ends the recursion. The bound
  // of -1 leaves no maximum on kids.
  EXPECT_EQ(convert(xml, "Node"), "!a{(type=Node,member=2)i(name=v)<(name=kids){(type=Node)");
  // Loop is an alias of itself, so following it never reaches a real type; the conversion has to
  // give up instead of going round for ever.
  EXPECT_EQ(convert(xml, "UsesLoop"), "");
}

// ---- The stream ----

TEST(Sstream, GrowsKeepingEverythingAndEndsWithZero) {
  // The stream reports through these two variables of the caller, updating them as it writes.
  // Growth may move the buffer, so text has to be read afresh after a write and a saved copy of
  // the pointer may dangle.
  char *text = nullptr;
  size_t length = 0;
  Sstream *s = sstream_open(&text, &length);
  ASSERT_NE(s, nullptr);
  // Both variables are usable straight after opening, before anything is written: the text is an
  // empty string, not null.
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(text, "");
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    ASSERT_GE(sstream_printf(s, "piece%d;", i), 0);
    expected += "piece" + std::to_string(i) + ";";
    // The length leaves out the closing zero, which makes text[length] the terminator and a valid
    // byte to read.
    ASSERT_EQ(length, expected.size());
    ASSERT_EQ(text[length], '\0');
    // Building the string from the pointer alone stops at the first zero, so equality also shows
    // that no stray zero was left between pieces.
    ASSERT_EQ(std::string(text), expected);
    // Raw writes are mixed in at i = 0, 7, 14 up to 196, to show that formatted and raw output
    // continue from the same end. A write answers the number of bytes it took.
    if (i % 7 == 0) {
      ASSERT_EQ(sstream_write(s, "raw", 3), 3);
      expected += "raw";
      ASSERT_EQ(std::string(text, length), expected);
    }
  }
  // Refused calls must leave the stream as it was, which the comparison after closing confirms.
  EXPECT_EQ(sstream_write(s, nullptr, 1), -1);
  EXPECT_EQ(sstream_write(nullptr, "x", 1), -1);
  // Closing ends the stream but not the text: the buffer passes to the caller, who reads it below
  // and must free it.
  EXPECT_EQ(sstream_close(s), 0);
  EXPECT_EQ(std::string(text, length), expected);
  std::free(text);
}

// Any value above zero makes every reallocation fail until it is set back to 0; it is not counted
// down. It sits at namespace scope because the plain function pointer given to the stream can
// carry no state.
int g_fail_reallocations = 0;  // the injected failure's switch (one test thread)
// Failing without touching p follows realloc's own contract: the old block stays valid and still
// belongs to the caller.
void *failing_realloc(void *p, size_t n) {
  return g_fail_reallocations > 0 ? nullptr : std::realloc(p, n);
}

TEST(Sstream, FailedGrowthLeavesTextAndLength) {
  char *text = nullptr;
  size_t length = 0;
  // The switch is still 0 here, so whatever the stream allocates through this function while
  // opening succeeds.
  Sstream *s = sstream_open_with(&text, &length, failing_realloc);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(sstream_printf(s, "%s", "0123456789"), 10);
  // From here to the reset there are only EXPECT checks, which do not leave the test, so the
  // switch cannot stay on for later code.
  g_fail_reallocations = 1;
  // The piece has 35 characters, so with the 10 already there and the closing zero it needs 46
  // bytes. The test relies on the buffer being smaller than that at this point and at least 13
  // bytes, so that "ab" still fits below.
  EXPECT_LT(sstream_printf(s, "%s", "a longer piece that needs more room"), 0);
  EXPECT_EQ(sstream_write(s, "a longer piece that needs more room", 35), -1);
  // Neither failed call may leave part of its piece behind: the length, the text and its
  // terminator are those from before.
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(text, "0123456789");
  // A failed growth does not put the stream in a lasting error state, so a short piece is still
  // accepted while reallocation keeps failing.
  EXPECT_EQ(sstream_printf(s, "%s", "ab"), 2);  // fits without growing
  g_fail_reallocations = 0;
  // With reallocation working again the stream carries on from where it stood: 10 + 2 + 27 = 39
  // characters, with nothing of the refused pieces between them.
  EXPECT_EQ(sstream_printf(s, "%s", " and more after the failure"), 27);
  EXPECT_STREQ(text, "0123456789ab and more after the failure");
  // The stream is closed before its text is freed, so it never holds a pointer to a released
  // buffer.
  sstream_close(s);
  std::free(text);
}

}  // namespace
