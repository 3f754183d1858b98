// Metastring parser: records, attributes, defaults, side records, result codes,
// and malformed or hostile texts (which must fail cleanly, never crash or hang).
#include "cdr_test_util.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using korvo::cdr::test::create;
using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;

TEST(CdrParse, SingleRecordDefaults) {
  cdr_meta *meta = nullptr;
  ASSERT_EQ(cdr_create(&meta, "!ai()"), 1);
  Meta owned(meta);
  EXPECT_EQ(meta->kind, static_cast<uint32_t>('i'));
  EXPECT_EQ(meta->member_count, 0);
  EXPECT_EQ(meta->subtree_count, 1);
  EXPECT_EQ(meta->flags, 1);
  EXPECT_EQ(meta->size, 4u);
  EXPECT_EQ(meta->align, 4);
  EXPECT_EQ(meta->cdr_size, 4u);
  EXPECT_EQ(meta->encoding_versions, 255);
}

TEST(CdrParse, StructWithMembers) {
  cdr_meta *meta = nullptr;
  ASSERT_EQ(cdr_create(&meta, "!2{(type=P,member=2)i(name=x)d(name=y) \r\n"), 3);  // white space may follow
  Meta owned(meta);
  EXPECT_EQ(meta->subtree_count, 3);
  EXPECT_EQ(meta->encoding_versions, 2);
  EXPECT_STREQ(meta->type_name, "P");
  EXPECT_STREQ(meta[1].name, "x");
  EXPECT_STREQ(meta[2].name, "y");
  EXPECT_EQ(meta[2].kind, static_cast<uint32_t>('d'));
}

TEST(CdrParse, ResultCodes) {
  struct Case {
    const char *text;
    int32_t result;
  };
  const Case cases[] = {
      {"", -1},   {"ai()", -1}, {"!x i()", -1}, {"!3i()", -1},    {"!", -1},
      {"!a", -2}, {"!ai", -2},  {"!a i", -2},   {"!1  \ti()", 1},
  };
  for (const Case &c : cases) {
    cdr_meta *meta = nullptr;
    EXPECT_EQ(cdr_create(&meta, c.text), c.result) << c.text;
    cdr_free_meta(meta);
  }
  cdr_meta *untouched = reinterpret_cast<cdr_meta *>(0x1);
  EXPECT_EQ(cdr_create(&untouched, "!ax()"), -2);
  EXPECT_EQ(untouched, reinterpret_cast<cdr_meta *>(0x1));
  EXPECT_EQ(cdr_create(nullptr, "!ai()"), -1);
  EXPECT_EQ(cdr_create(&untouched, nullptr), -1);
}

TEST(CdrParse, BoundsOfSequencesStringsAndWideStrings) {
  Meta seq = create("!a<(maximum=10)i()");
  Meta str = create("!a'(maximum=10)");
  Meta wstr = create("!aW(maximum=10)");
  ASSERT_TRUE(seq && str && wstr);
  EXPECT_EQ(seq->maximum, 10u);
  EXPECT_EQ(seq->member_count, 1);
  EXPECT_EQ(seq->subtree_count, 2);
  EXPECT_EQ(str->maximum, 10u);
  EXPECT_EQ(wstr->maximum, 10u);
  EXPECT_EQ(str->cdr_size, 4u);
  EXPECT_EQ(str->size, 8u);
  // Without a bound, or with the other spelling of none, they are unbounded;
  // other numbers sharing the bound's storage never become one.
  const char *const unbounded[] = {"!a<()i()",
                                   "!aW()",
                                   "!a<(maximum=0)i()",
                                   "!aW(maximum=0)",
                                   "!a<(dimension=7,value=9)i()",
                                   "!aW(bit_bound=5,position=6)"};
  for (const char *text : unbounded) {
    Meta m = create(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->maximum, 0xFFFFFFFFu) << text;
  }
}

TEST(CdrParse, MemberCountsFixedByKind) {
  Meta prim = create("!a{(member=1)i(member=5)");
  ASSERT_TRUE(prim);
  EXPECT_EQ(prim[1].member_count, 0);
  EXPECT_EQ(prim->subtree_count, 2);
  EXPECT_FALSE(create("!a<()"));  // a sequence must be followed by its element
}

TEST(CdrParse, EnumAndBitmaskSizesByBitBound) {
  Meta e = create("!ae(member=2)z(name=A)z(name=B)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bit_bound, 32);
  EXPECT_EQ(e->size, 4u);
  EXPECT_EQ(e->cdr_size, 4u);
  Meta e8 = create("!ae(member=1,bit_bound=8)z(name=A)");
  EXPECT_EQ(e8->cdr_size, 1u);
  EXPECT_EQ(e8->size, 4u);
  Meta m8 = create("!am(member=1,bit_bound=8)z(name=A)");
  EXPECT_EQ(m8->size, 1u);
  EXPECT_EQ(m8->cdr_size, 1u);
  Meta m40 = create("!am(member=1,bit_bound=0x28)z(name=A)");
  EXPECT_EQ(m40->bit_bound, 40);
  EXPECT_EQ(m40->size, 8u);
  Meta ref = create("!ae(type=Color)");
  EXPECT_EQ(ref->size, 0u);
}

TEST(CdrParse, UnionDiscriminators) {
  Meta byval = create("!au(member=1,discriminator_type=i)d(name=a,discriminator_value=1)");
  ASSERT_TRUE(byval);
  ASSERT_NE(byval->discriminator, nullptr);
  EXPECT_EQ(byval->discriminator->kind, static_cast<uint32_t>('i'));
  EXPECT_STREQ(byval->discriminator->name, "discriminator");
  EXPECT_EQ(byval->discriminator->size, 4u);

  Meta inline_enum = create(
      "!au(type=U,member=1,discriminator_type)e(type=Color,member=2)z(name=R,value=0)z(name=G,"
      "value=1)"
      "d(name=a,discriminator_value=1)");
  ASSERT_TRUE(inline_enum);
  EXPECT_EQ(inline_enum->subtree_count, 2);  // the discriminator is not part of the array
  const cdr_meta *d = inline_enum->discriminator;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, static_cast<uint32_t>('e'));
  EXPECT_STREQ(d->type_name, "Color");
  EXPECT_EQ(d->subtree_count, 3);
  EXPECT_STREQ(d[2].name, "G");
  EXPECT_EQ(inline_enum[1].kind, static_cast<uint32_t>('d'));

  Meta keyed = create("!au(member=0,discriminator_key=1,discriminator_type=s)");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->discriminator->key, 1);
  EXPECT_EQ(keyed->discriminator->kind, static_cast<uint32_t>('s'));
}

TEST(CdrParse, Bases) {
  Meta byname = create("!a{(type=D,inherit=B,member=1)i(name=x)");
  ASSERT_TRUE(byname);
  ASSERT_NE(byname->base, nullptr);
  EXPECT_EQ(byname->base->kind, static_cast<uint32_t>('{'));
  EXPECT_STREQ(byname->base->type_name, "B");
  EXPECT_EQ(byname->subtree_count, 2);

  Meta inline_base = create("!a{(type=D,inherit,member=1){(type=B,member=1)s(name=b)i(name=x)");
  ASSERT_TRUE(inline_base);
  EXPECT_EQ(inline_base->base->member_count, 1);
  EXPECT_STREQ(inline_base->base[1].name, "b");
  EXPECT_STREQ(inline_base[1].name, "x");
  EXPECT_FALSE(create("!a{(inherit,member=0)i()"));  // a base must be a struct
}

TEST(CdrParse, Labels) {
  Meta u = create(
      "!au(member=4,discriminator_type=i)d(name=a,discriminator_value=65,discriminator_value=A)"
      "b(name=b,discriminator_value=true,discriminator_value=-1)c(name=c,discriminator_value=default)"
      "s(name=e,discriminator_value=d,discriminator_value=t)");
  ASSERT_TRUE(u);
  EXPECT_EQ(cdr_sequence_length(u[1].labels), 2u);
  EXPECT_EQ(cdr_sequence_get_u64(u[1].labels, 0), 65u);
  EXPECT_EQ(cdr_sequence_get_u64(u[1].labels, 1), 65u);
  EXPECT_EQ(cdr_sequence_get_u64(u[2].labels, 0), 1u);
  EXPECT_EQ(cdr_sequence_get_u64(u[2].labels, 1), UINT64_MAX);
  EXPECT_EQ(u[3].labels, nullptr);
  EXPECT_TRUE(u[3].flags & CDR_FLAG_DEFAULT_LABEL);
  // Words match whole: "d" and "t" are the characters, not default and true.
  EXPECT_FALSE(u[4].flags & CDR_FLAG_DEFAULT_LABEL);
  EXPECT_EQ(cdr_sequence_get_u64(u[4].labels, 0), static_cast<uint64_t>('d'));
  EXPECT_EQ(cdr_sequence_get_u64(u[4].labels, 1), static_cast<uint64_t>('t'));
}

TEST(CdrParse, AttributeKeywordsAndValues) {
  Meta m = create(
      "!a{(type=T,member=4,extensibility=APPENDABLE,autoid=HASH,nested)"
      "i(name=a,id=0x1001,try_construct=TRIM,key,optional)"
      "l(name=b,id=17,try_construct=use_default,external,must_understand,non_serialized)"
      "[(dimension=2*3*4*1*1*1*1*1*9,name=c,id=010)s()"
      "'(name=d,try_construct,unknown_attr=5,mutable)");
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->type_name, "T");
  EXPECT_EQ(m->extensibility, 2u);
  EXPECT_EQ(m->autoid_hash, 0);
  EXPECT_EQ(m->nested, 1);
  EXPECT_STREQ(m[1].name, "a");
  EXPECT_EQ(m[1].id, 0x1001u);
  EXPECT_EQ(m[1].flags, CDR_FLAG_OPTIONAL);  // try_construct TRIM is no keyword: cleared to 0
  EXPECT_EQ(m[1].key, 1);
  EXPECT_EQ(m[2].id, 17u);
  EXPECT_EQ(m[2].flags, 2 | CDR_FLAG_EXTERNAL | CDR_FLAG_MUST_UNDERSTAND | CDR_FLAG_NON_SERIALIZED);
  const uint32_t dims[8] = {2, 3, 4, 1, 1, 1, 1, 1};
  EXPECT_EQ(std::memcmp(m[3].dimensions, dims, sizeof dims), 0);
  EXPECT_EQ(m[3].id, 10u);  // ids are decimal (or 0x hexadecimal), never octal
  EXPECT_EQ(m[5].flags, 1);
  EXPECT_EQ(m[5].extensibility, 3u);
}

TEST(CdrParse, MalformedListsEndEarlyWithoutError) {
  // "=" without a value, a value followed by "=", or a character that cannot
  // begin a name ends the list; what was read stays.
  Meta a = create("!ai(name=x,id=,key)");
  ASSERT_TRUE(a);
  EXPECT_STREQ(a->name, "x");
  EXPECT_EQ(a->key, 0);
  Meta b = create("!ai(name=x=y,key)");
  ASSERT_TRUE(b);
  EXPECT_STREQ(b->name, "");
  Meta c = create("!ai(key,,name=x)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, 1);
  EXPECT_STREQ(c->name, "");
  Meta d = create("!ai(:name=x)");
  ASSERT_TRUE(d);
  // Long names are cut at 255 characters.
  Meta e = create("!ai(name=" + std::string(400, 'n') + ")");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::strlen(e->name), 255u);
}

TEST(CdrParse, VariantAttributesNeverOverwriteTheDiscriminator) {
  // The union's discriminator shares storage with bounds and values: such
  // attributes on a union record are ignored rather than corrupt the pointer.
  Meta u = create("!au(discriminator_type=i,value=99,dimension=5,maximum=7,bit_bound=3,member=0)");
  ASSERT_TRUE(u);
  ASSERT_NE(u->discriminator, nullptr);
  EXPECT_EQ(u->discriminator->kind, static_cast<uint32_t>('i'));
  // Discriminator and base attributes on other kinds are ignored too.
  Meta arr = create("!a[(dimension=3,discriminator_type=i,inherit=X)i()");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->dimensions[0], 3u);
  EXPECT_EQ(arr->base, nullptr);
}

// Texts from outside: none may crash, overread or hang; all fail with -1/-2
// (checked under AddressSanitizer in the sanitizer build).
TEST(CdrParse, MalformedInputsFailCleanly) {
  const std::vector<std::string> bad = {
      "!a(",
      "!ai(",
      "!ai(name=x",
      "!ai(name=a b)",
      "!ai(name=x.y)",
      "!ai(name=\xff)",
      "!a{(member=3)i()",
      "!a{(member=2)i()x()",
      "!a[(dimension=2)",
      "!au(discriminator_type)",
      "!au(discriminator_type=x,member=0)",
      "!au(discriminator_type,member=1)",
      "!au(discriminator_type,member=0)q()",
      "!a{(inherit)",
      "!a{(inherit,member=1){(member=2)i()",
      "!a\xc3\xa9()",
      "!a" + std::string(100000, '<'),
      "!a" + std::string(2000, ' '),
  };
  for (const std::string &text : bad) {
    cdr_meta *meta = nullptr;
    const int32_t result = cdr_create(&meta, text.c_str());
    EXPECT_EQ(result, -2) << text.substr(0, 60);
    EXPECT_EQ(meta, nullptr);
  }
}

TEST(CdrParse, NestingAndSizeLimits) {
  // Deep nesting is refused before the stack runs out.
  std::string deep = "!a";
  for (int i = 0; i < 5000; ++i) deep += "<()";
  deep += "i()";
  cdr_meta *meta = nullptr;
  EXPECT_EQ(cdr_create(&meta, deep.c_str()), -2);
  std::string deep_union = "!a";
  for (int i = 0; i < 5000; ++i) deep_union += "u(discriminator_type,member=0)";
  EXPECT_EQ(cdr_create(&meta, deep_union.c_str()), -2);

  // 16-bit record counts: 65535 records fit, one more does not.
  std::string wide = "!a{(member=65534)";
  for (int i = 0; i < 65534; ++i) wide += "b()";
  ASSERT_EQ(cdr_create(&meta, wide.c_str()), 65535);
  EXPECT_EQ(meta->subtree_count, 65535);
  cdr_free_meta(meta);
  meta = nullptr;
  std::string wider = "!a{(member=65535)";
  for (int i = 0; i < 65535; ++i) wider += "b()";
  EXPECT_EQ(cdr_create(&meta, wider.c_str()), -2);
  EXPECT_EQ(meta, nullptr);
}

TEST(CdrParse, ParseLaysOutAndReportsLayoutFailure) {
  cdr_meta *meta = nullptr;
  EXPECT_EQ(cdr_parse(&meta, "!a{(member=1)a(type=T,name=x)"), -1);  // alias without its type
  EXPECT_EQ(meta, nullptr);
  EXPECT_EQ(cdr_parse(&meta, "!a[(dimension=65536*65536)b()"), -1);  // beyond 32-bit sizes
  EXPECT_EQ(cdr_parse(&meta, "!a"), -2);
  EXPECT_EQ(cdr_parse_simple("!q"), nullptr);
  Meta ok = parse("!a{(member=1)i(name=x)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->initialized, 1);
}

TEST(CdrParse, KeywordsMatchWholeWords) {
  // An abbreviation is an unknown attribute (ignored), never the keyword it
  // begins: "(e)" once read as "external" and gave record 0 a pointer slot.
  Meta bare = parse("!a{(e)");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->flags, 1);
  Meta m = parse("!a{(t=T,member=2)i(n=a,k,o,e,must,non)'(name=s,try_construct=use,extensibility=m)");
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->type_name, "");
  EXPECT_STREQ(m[1].name, "");
  EXPECT_EQ(m[1].key, 0);
  EXPECT_EQ(m[1].flags, 1);
  EXPECT_EQ(m[2].flags, 0);  // an unknown try_construct mode is none
  EXPECT_EQ(m[2].extensibility, 0u);
  EXPECT_EQ(m->member_count, 2);
}

// Descriptions a peer may send that the codecs, dumpers or sample code cannot
// handle: each once parsed and then overran a sample, leaked or misread.
TEST(CdrParse, DescriptionsTheCodecsCannotHandleAreRefused) {
  struct Case {
    const char *why;
    std::string text;
    int32_t result;  // of cdr_parse
  };
  const Case cases[] = {
      {"external type", "!a{(type=S,member=1,external)i(name=a)", -1},
      {"optional type", "!a{(type=S,member=1,optional)i(name=a)", -1},
      {"key type", "!ai(key)", -1},
      {"non_serialized type", "!a'(non_serialized)", -1},
      {"optional inline base", "!a{(type=D,inherit,member=1){(type=B,member=1,optional)s(name=b)i(name=x)", -1},
      {"external discriminator", "!au(discriminator_type,member=0)i(external)", -1},
      {"string discriminator", "!au(discriminator_type,member=1)'()i(name=a,discriminator_value=1)", -1},
      {"wide string discriminator", "!au(discriminator_type,member=0)W()", -1},
      {"wide string discriminator by kind", "!au(discriminator_type=W,member=0)", -1},
      {"sequence discriminator", "!au(discriminator_type,member=0)<()i()", -1},
      {"struct discriminator", "!au(discriminator_type,member=0){(member=1)i(name=x)", -1},
      {"union discriminator", "!au(discriminator_type=u,member=0)", -1},
      {"alias of a string as discriminator", "!au(discriminator_type,member=0)a(member=1)'()", -1},
      {"memberless enum member", "!a{(member=1)e(name=c,type=Color)", -1},
      {"memberless bitmask member", "!a{(member=1)m(name=c,type=Bits)", -1},
      {"memberless enum element", "!a<()e(type=Color)", -1},
      {"memberless enum discriminator", "!au(discriminator_type,member=0)e(type=Color)", -1},
      {"memberless enum type", "!ae(type=Color)", -1},
      {"member count above 16 bits", "!a{(member=65537)i(name=a)", -2},
      {"member count far above 16 bits", "!a{(member=99999999999999999999)i(name=a)", -2},
      {"text after the last record", "!a{(type=P,member=1)i(name=x)d(name=y)", -2},
      {"junk after the last record", "!ai() trailing junk (", -2},
      {"union without a discriminator", "!au(member=1)i(name=a,discriminator_value=1)", -1},
      {"union member without a discriminator", "!a{(member=1)u(name=v,member=0)", -1},
      {"4 GiB sample", "!a{(member=1)[(name=r,dimension=536870911)d()", -1},
      {"512 MiB sequence element", "!a<(){(member=1)[(dimension=65536*8192)b()", -1},
      {"2^29 empty elements", "!a{(member=1)[(name=r,dimension=536873481)[()d()", -1},
      {"2^32 empty structs", "!a[(dimension=65536*65536)[(dimension=65536*65536){()", -1},
  };
  LogCapture quiet;
  for (const Case &c : cases) {
    cdr_meta *meta = nullptr;
    EXPECT_EQ(cdr_parse(&meta, c.text.c_str()), c.result) << c.why << ": " << c.text;
    EXPECT_EQ(meta, nullptr) << c.why;
  }
}

// What the validation must keep: the nearest valid forms of the cases above.
TEST(CdrParse, ValidNeighboursOfRefusedDescriptionsStillParse) {
  const char *const texts[] = {
      "!a{(type=S,member=1)i(name=a,external)",
      "!a{(type=S,member=2)i(name=a,optional,key)'(name=s,non_serialized)",
      "!au(discriminator_type,discriminator_key=1,member=1)i()i(name=a,discriminator_value=1)",
      "!au(discriminator_type,member=1)m(type=M,member=1)z(name=A)i(name=a,discriminator_value=1)",
      "!au(discriminator_type,member=1)a(member=1)S()i(name=a,discriminator_value=1)",
      "!au(discriminator_type,member=0)e(type=Color,member=1)z(name=R)",
      "!a{(member=1)e(name=c,type=Color,member=1)z(name=R)",
  };
  for (const char *text : texts) {
    cdr_meta *meta = nullptr;
    EXPECT_GT(cdr_parse(&meta, text), 0) << text;
    cdr_free_meta(meta);
  }
}

TEST(CdrParse, SampleSizeCapIsASetting) {
  EXPECT_EQ(cdr_get_max_sample_size(), CDR_DEFAULT_MAX_SAMPLE_SIZE);
  const uint32_t previous = cdr_set_max_sample_size(64);
  EXPECT_EQ(previous, CDR_DEFAULT_MAX_SAMPLE_SIZE);
  LogCapture quiet;
  EXPECT_TRUE(parse("!a[(dimension=8)d()"));
  EXPECT_FALSE(parse("!a[(dimension=9)d()"));
  EXPECT_FALSE(parse("!a<(){(member=1)[(dimension=9)d()"));  // one element is allocated per entry
  // Elements without storage are still walked one by one.
  EXPECT_TRUE(parse("!a[(dimension=64){()"));
  EXPECT_FALSE(parse("!a[(dimension=65){()"));
  EXPECT_FALSE(parse("!a[(dimension=2)[(dimension=33)[()i()"));
  // Descriptions laid out directly are not capped: they do not come from text.
  Meta local = create("!a[(dimension=9)d()");
  ASSERT_TRUE(local);
  EXPECT_EQ(cdr_init(local.get()), 0);
  // A text or a sequence costs what its default value allocates, not its
  // slot alone: an array of many texts or sequences allocates each of them.
  cdr_set_max_sample_size(1000);
  EXPECT_TRUE(parse("!a[(dimension=20)'()"));
  EXPECT_FALSE(parse("!a[(dimension=40)'()"));  // 320 bytes of slots, 1,600 in all
  EXPECT_FALSE(parse("!a[(dimension=30)W()"));
  EXPECT_FALSE(parse("!a[(dimension=2)<()d()"));  // two empty sequences with room for 128 each
  EXPECT_EQ(cdr_set_max_sample_size(UINT32_MAX), 1000u);
  EXPECT_TRUE(parse("!a{(member=1)[(name=r,dimension=536870911)d()"));
  cdr_set_max_sample_size(previous);
}

}  // namespace
