// Metastring writer: the exact normalised text, and the fixed point that peers
// rely on: the written text parses back to a description that writes the same.
#include "cdr_test_util.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using korvo::cdr::test::create;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using korvo::cdr::test::write;

// write(parse(text)), then the same once more on the result: equal texts.
void expect_fixed_point(const std::string &text) {
  Meta first = parse(text);
  ASSERT_TRUE(first) << text;
  const std::string once = write(first.get());
  Meta second = parse(once);
  ASSERT_TRUE(second) << once;
  EXPECT_EQ(write(second.get()), once) << "from " << text;
}

TEST(CdrWrite, ExactNormalisedText) {
  struct Case {
    const char *text;
    const char *written;
  };
  const Case cases[] = {
      {"!2{(type=P,member=2)i(name=x)d(name=y)", "!a{(type=P,member=2)i(name=x,id=0)d(name=y,id=1)"},
      {"!1{(type=P,member=1)<(name=s,id=2)i()", "!a{(type=P,member=1)<(member=1,name=s,id=2)i()"},
      {"!a{(type=P,member=2)'(name=s,maximum=16)'(name=t)",
       "!a{(type=P,member=2)'(maximum=16,name=s,id=0)'(name=t,id=1)"},
      {"!au(type=U,member=2,discriminator_type=z)i(name=a,discriminator_value=1,discriminator_"
       "value=2)"
       "i(name=b,discriminator_value=default,key)",
       "!au(type=U,discriminator_type,member=2)z(name=discriminator,id=0)"
       "i(name=a,id=1,discriminator_value=true,discriminator_value=true)"
       "i(name=b,id=2,key,discriminator_value=default)"},
      {"!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1,discriminator_"
       "value=-2)",
       "!au(type=U,discriminator_type,member=1)i(name=discriminator,id=0)"
       "i(name=a,id=1,discriminator_value=1,discriminator_value=-2)"},
      {"!a{(type=M,member=1,mutable)i(name=a,optional,external,must_understand,non_serialized,try_"
       "construct=trim)",
       "!a{(type=M,member=1,extensibility=mutable)"
       "i(name=a,id=0,try_construct=trim,optional,non_serialized,external,must_understand)"},
      {"!a{(type=F,member=1,final,autoid=hash,nested)i(name=a,try_construct=use_default)",
       "!a{(type=F,member=1,autoid=hash)i(name=a,id=0,try_construct=use_default)"},
      {"!am(type=M,member=2,bit_bound=8)z(name=A,position=0)z(name=B,position=7)",
       "!am(type=M,member=2,bit_bound=8)z(name=A,id=0,position=0)z(name=B,id=1,position=7)"},
      {"!a[(dimension=2*3)W()", "!a[(member=1,dimension=2*3)W()"},
      {"!a{(member=1)<(maximum=5,name=q)i(key)", "!a{(member=1)<(member=1,maximum=5,name=q,id=0)i(key)"},
  };
  for (const Case &c : cases) {
    Meta meta = parse(c.text);
    ASSERT_TRUE(meta) << c.text;
    EXPECT_EQ(write(meta.get()), c.written) << c.text;
  }
}

TEST(CdrWrite, LinkedTypesAreWrittenInlineUnlessHeldByPointer) {
  Meta inner = parse("!a{(type=Inner,member=2,appendable)b(name=c)d(name=d)");
  Meta color = parse("!ae(type=Color,member=3)z(name=R,value=0)z(name=G,value=1)z(name=B,value=-1)");
  Meta outer = create("!a{(type=O,member=3){(type=Inner,name=a){(type=Inner,name=b,optional)e(type=Color,name=c)");
  cdr_register_type(outer.get(), inner.get());
  cdr_register_type(outer.get(), color.get());
  ASSERT_EQ(cdr_init(outer.get()), 0);
  EXPECT_EQ(write(outer.get()),
            "!a{(type=O,member=3)"
            "{(type=Inner,member=2,extensibility=appendable,name=a,id=0)b(name=c,id=0)d(name=d,id=1)"
            "{(type=Inner,name=b,id=1,optional)"
            "e(type=Color,member=3,bit_bound=32,name=c,id=2)z(name=R,id=0,value=0)z(name=G,id=1,value=1)"
            "z(name=B,id=2,value=-1)");
}

// Unions as member types and derived structs: the discriminator and base
// records follow the member's ")", so the member's text announces them.
TEST(CdrWrite, LinkedUnionsAndBasesParseBackToThemselves) {
  Meta u = parse(
      "!au(type=U,member=2,discriminator_type=s)d(name=a,discriminator_value=1)b(name=b,"
      "discriminator_value=2)");
  Meta base = parse("!a{(type=Base,member=2)i(name=a,key)s(name=b)");
  Meta mid = create("!a{(type=Mid,inherit=Base,member=1)l(name=m)");
  cdr_register_type(mid.get(), base.get());
  ASSERT_EQ(cdr_init(mid.get()), 0);
  Meta outer = create("!a{(type=O,member=3,inherit=Mid)u(type=U,name=un){(type=Mid,name=st)<(name=seq)u(type=U)");
  cdr_register_type(outer.get(), u.get());
  cdr_register_type(outer.get(), mid.get());
  ASSERT_EQ(cdr_init(outer.get()), 0);

  const std::string text = write(outer.get());
  EXPECT_EQ(text,
            "!a{(type=O,inherit,member=3)"
            "{(type=Mid,inherit,member=1,id=0){(type=Base,member=2,id=0)i(name=a,id=0,key)s(name=b,id=1)"
            "l(name=m,id=2)"
            "u(type=U,discriminator_type,member=2,name=un,id=3)s(name=discriminator,id=0)"
            "d(name=a,id=1,discriminator_value=1)b(name=b,id=2,discriminator_value=2)"
            "{(type=Mid,inherit,member=1,name=st,id=4){(type=Base,member=2,id=0)i(name=a,id=0,key)s(name="
            "b,id=1)"
            "l(name=m,id=2)"
            "<(member=1,name=seq,id=5)u(type=U,discriminator_type,member=2)s(name=discriminator,id=0)"
            "d(name=a,id=1,discriminator_value=1)b(name=b,id=2,discriminator_value=2)");
  Meta again = parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(write(again.get()), text);
  // The text alone describes the same layout as the linked description.
  EXPECT_EQ(again->size, outer->size);
  EXPECT_EQ(cdr_get_offset(again.get(), "un._u.b"), cdr_get_offset(outer.get(), "un._u.b"));
  EXPECT_EQ(cdr_get_offset(again.get(), "st.b"), cdr_get_offset(outer.get(), "st.b"));
  EXPECT_EQ(again->has_key, 1);
}

// A bound written by either writer survives write -> parse -> write, for
// every kind that has one; texts without a bound stay without one, so the
// texts of earlier writers read as they always did.
TEST(CdrWrite, BoundsSurviveTheRoundTrip) {
  struct Case {
    const char *text;
    const char *written;
  };
  const Case cases[] = {
      {"!a'(maximum=16)", "!a'(maximum=16)"},
      {"!aW(maximum=8)", "!aW(maximum=8)"},
      {"!a<(maximum=4)i()", "!a<(member=1,maximum=4)i()"},
      {"!a<(maximum=4294967294)d()", "!a<(member=1,maximum=4294967294)d()"},
      {"!a<(maximum=3)<(maximum=2)W(maximum=5)", "!a<(member=1,maximum=3)<(member=1,maximum=2)W(maximum=5)"},
      {"!a{(type=S,member=3)W(name=w,maximum=9)<(name=q,maximum=7)'(maximum=2)'(name=s,maximum=1)",
       "!a{(type=S,member=3)W(maximum=9,name=w,id=0)<(member=1,maximum=7,name=q,id=1)'(maximum=2)"
       "'(maximum=1,name=s,id=2)"},
      {"!aa(type=T,member=1)<(maximum=6)i()", "!aa(type=T,member=1)<(member=1,maximum=6,id=0)i()"},
      {"!a<()i()", "!a<(member=1)i()"},
      {"!aW()", "!aW()"},
      {"!a<(maximum=0)i()", "!a<(member=1)i()"},
      {"!aW(maximum=4294967295)", "!aW()"},
  };
  for (const Case &c : cases) {
    Meta meta = parse(c.text);
    ASSERT_TRUE(meta) << c.text;
    EXPECT_EQ(write(meta.get()), c.written) << c.text;
    expect_fixed_point(c.text);
  }
}

TEST(CdrWrite, EveryAttributeIsSeparatedSoTheListParsesBack) {
  // A record whose first attribute is a flag, and an array of extent 0: both
  // must come back with all their attributes.
  expect_fixed_point("!a<()i(key,optional)");
  expect_fixed_point("!a{(member=2)[(dimension=0,name=z,key)i()i(name=after)");
  expect_fixed_point("!au(member=1,discriminator_type=i)i(discriminator_value=3)");
  expect_fixed_point("!au(discriminator_type,member=0)b(key)");
}

TEST(CdrWrite, UnionUnderAnEnumWritesNoValue) {
  // An enumerator record of union kind: its variant part holds the
  // discriminator pointer, which must never leak into the text as a value.
  Meta m = parse("!ae(type=E,member=2)u(discriminator_type=i)z(name=B,value=3)");
  ASSERT_TRUE(m);
  EXPECT_EQ(write(m.get()),
            "!ae(type=E,member=2,bit_bound=32)u(discriminator_type,id=0)i(name=discriminator,id=0)"
            "z(name=B,id=1,value=3)");
  expect_fixed_point("!ae(type=E,member=2)u(discriminator_type=i)z(name=B,value=3)");
}

// A text or sequence record under a bitmask or enumeration keeps its bound
// where a flag keeps its position and an enumerator its value: the written
// text carries the whole bound ahead of them, so it reads back as itself.
TEST(CdrWrite, TextsAmongFlagsAndEnumeratorsKeepTheirBound) {
  for (const char *text :
       {"!am(type=F,member=2)W(name=w,maximum=4)z(name=a)", "!am(type=F,member=1)'(name=s,maximum=4294967295)",
        "!ae(type=E,member=2)<(name=q,maximum=3)i()z(name=a)"}) {
    SCOPED_TRACE(text);
    expect_fixed_point(text);
  }
}

// At least one text for every kind, with the attribute forms both writers use.
const char *const kCorpus[] = {
    "!az()",
    "!ac()",
    "!aw()",
    "!aB()",
    "!ab()",
    "!as()",
    "!aS()",
    "!ai()",
    "!aI()",
    "!al()",
    "!aL()",
    "!af()",
    "!ad()",
    "!a'(maximum=32)",
    "!aW(maximum=32)",
    "!a<(maximum=7)<()'(maximum=3)",
    "!a[(dimension=2*3*4)d()",
    "!aa(type=Alias,member=1)[(dimension=4)l()",
    "!ae(type=E,member=2,bit_bound=16)z(name=A,value=-5)z(name=B,value=0x10)",
    "!am(type=M,member=3,bit_bound=64)z(name=A,position=0)z(name=B,position=33)z(name=C,position="
    "63)",
    "!a{(type=S,member=0)",
    "!a{(type=Prims,member=13)z(name=a)c(name=b)w(name=c)B(name=d)b(name=e)s(name=f)S(name=g)i("
    "name=h)"
    "I(name=i)l(name=j)L(name=k)f(name=l)d(name=m)",
    "!2{(type=Keyed,member=3,appendable)i(name=id,key,id=3)'(name=name,optional)<(name=seq,"
    "external)i()",
    "!a{(type=Ext,member=2,mutable)i(name=a,id=0x1001,must_understand)d(name=b,id=5,try_construct="
    "trim)",
    "!a{(type=D,inherit,member=1){(type=B,member=1,final)i(name=x,key)l(name=y)",
    "!a{(type=D2,inherit,member=1){(type=B1,inherit,member=1){(type=B0,member=1)c(name=c)s(name=s)"
    "d(name=d)",
    "!au(type=U,member=3,discriminator_type=l)i(name=a,discriminator_value=1)'(name=b,"
    "discriminator_value=2,"
    "discriminator_value=3)d(name=c,discriminator_value=default)",
    "!au(type=UE,member=2,discriminator_type,discriminator_key=1)e(type=Color,member=2)z(name=R,"
    "value=0)"
    "z(name=G,value=1)i(name=a,discriminator_value=0){(type=In,member=1,name=b,discriminator_value="
    "1)c(name=c)",
    "!au(type=UB,member=2,discriminator_type=z)s(name=t,discriminator_value=true)s(name=f,"
    "discriminator_value=false)",
    "!au(type=UC,member=2,discriminator_type=c)i(name=a,discriminator_value=a)i(name=b,"
    "discriminator_value=Z)",
    "!a{(type=Nest,member=3){(type=In,member=2,name=in)<(name=q)u(type=IU,member=1,discriminator_"
    "type=B)"
    "d(name=v,discriminator_value=1)[(dimension=2,name=arr)e(type=E,member=1)z(name=X,value=1)"
    "m(type=M,member=1,bit_bound=12,name=mask)z(name=Y,position=11)'(name=s,maximum=9)",
    "!a{(type=Opt,member=4)u(type=U,member=1,discriminator_type=i,name=u,optional)i(name=x,"
    "discriminator_value=1)"
    "{(type=S,member=1,name=s,external)i(name=y)[(dimension=3,name=a,optional)s()W(name=w,"
    "optional)",
    "!aa(type=A2,member=1)a(type=A1,member=1){(type=S,member=1)a(type=A0,member=1,name=m)<()W()",
    "!a{(type=Seqs,member=2)<(name=a)<()<()i()<(name=b)u(type=U,member=1,discriminator_type=S)"
    "z(name=c,discriminator_value=7)",
    "!a{(type=Anon,member=1)u(member=1,name=u,discriminator_type=i)i(name=x,discriminator_value=1)",
    "!a{(type=AnonBase,member=1,inherit){(member=1)i(name=b)i(name=x)",
};

TEST(CdrWrite, CorpusIsAFixedPoint) {
  EXPECT_GE(std::size(kCorpus), 30u);
  for (const char *text : kCorpus) expect_fixed_point(text);
}

// Deterministic mutations of the corpus: the parser must never crash or hang
// (the sanitizer build checks for overreads), and whatever parses and lays
// out must write a text that is a fixed point, as must its clone.
TEST(CdrWrite, MutatedTextsAreSafeAndFixedPoints) {
  std::mt19937 random(20260101);
  const std::string alphabet = "!a12{}()<>[]'Wuemzcidsb,=*:-_0123456789xX tnkoi";
  int parsed = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = kCorpus[random() % std::size(kCorpus)];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 2:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        default:
          text.insert(at, text.substr(at, random() % 12));
          break;
      }
    }
    Meta meta = parse(text);
    if (!meta) continue;
    ++parsed;
    const std::string once = write(meta.get());
    Meta copy(cdr_clone_meta(meta.get()));
    meta.reset();  // the copy must not depend on its source
    ASSERT_EQ(write(copy.get()), once) << text;
    Meta again = parse(once);
    ASSERT_TRUE(again) << text << " -> " << once;
    ASSERT_EQ(write(again.get()), once) << text;
  }
  EXPECT_GT(parsed, 100);
}

TEST(CdrWrite, NullAndUnlaidDescriptions) {
  EXPECT_EQ(cdr_to_string(nullptr), nullptr);
  // A self-containing linked type has no finite text.
  Meta self = create("!a{(type=Self,member=1){(type=Self,name=a)");
  cdr_register_type(self.get(), self.get());
  EXPECT_EQ(cdr_to_string(self.get()), nullptr);
  // Through a sequence the reference back to the type stays a reference.
  Meta tree = create("!a{(type=Tree,member=1)<(name=kids){(type=Tree)");
  cdr_register_type(tree.get(), tree.get());
  ASSERT_EQ(cdr_init(tree.get()), 0);
  char *text = cdr_to_string(tree.get());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "!a{(type=Tree,member=1)<(member=1,name=kids,id=0){(type=Tree)");
  std::free(text);
}

}  // namespace
