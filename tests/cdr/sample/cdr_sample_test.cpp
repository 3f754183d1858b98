// Sample memory: clone, equals, free and clear over every kind, against the C
// structures generated code would declare for the same types.
#include "cdr_sample_test_util.h"

#include <korvodds/cdr_sample.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using korvo::cdr::test::linked;
using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;

// Inner, U1 and Rich are written by hand to match the type texts kInner, kU1 and kRich. The
// library works from the layout it computes from the text, so a member added or moved here must
// change in the text as well, in the same position.
struct Inner {
  int8_t c;
  double d;
};
// _d selects the live member of _u: 1 is a, 2 is b, 3 is s. Only s owns memory, so a wrong _d
// would make clone and free treat a number as a pointer or lose the string.
struct U1 {
  int32_t _d;
  union {
    double a;
    int8_t b;
    char *s;
  } _u;
};
// Structs and unions sit inline in arr and u, but behind pointers when optional (oinner, ou) or
// held in a sequence (inners, unions). Strings and sequences are pointers already, so their
// optional form needs no second pointer.
struct Rich {
  char *s;
  uint16_t *ws;
  cdr_sequence *inners;  // of Inner*
  Inner arr[3];          // inline
  int32_t *opt;
  Inner *oinner;
  U1 u;
  char *names[2];
  cdr_sequence *strs;  // of char*
  cdr_sequence *ints;  // of int32
  U1 *ou;
  cdr_sequence *unions;  // of U1*
  char *bounded;
  double f;
  cdr_sequence *optseq;  // optional sequence: the slot is the sequence pointer itself
};

// Each record is a kind character with its attributes in parentheses, and a container's element
// record follows it directly. The member count covers direct members only: kRich says 15 and Rich
// has 15 fields, while element records such as i() after ints are not counted.
constexpr const char *kInner = "!a{(type=Inner,member=2)b(name=c)d(name=d)";
constexpr const char *kU1 =
    "!au(type=U1,member=3,discriminator_type=i)d(name=a,discriminator_value=1)"
    "b(name=b,discriminator_value=2)'(name=s,discriminator_value=3)";
constexpr const char *kRich =
    "!a{(type=Rich,member=15)'(name=s)W(name=ws)<(name=inners){(type=Inner)"
    "[(dimension=3,name=arr){(type=Inner)i(name=opt,optional){(type=Inner,name=oinner,optional)"
    "u(type=U1,name=u)[(dimension=2,name=names)'()<(name=strs)'()<(name=ints)i()"
    "u(type=U1,name=ou,optional)<(name=unions)u(type=U1)'(maximum=3,name=bounded)d(name=f)"
    "<(name=optseq,optional)i()";

// Strings come from the malloc heap because the sample later goes to cdr_free or cdr_clear, and
// because some tests release single members with std::free.
char *text(const char *s) {
  return strdup(s);
}

// Builds a zero-terminated array of 16-bit units; u"wide" takes (4 + 1) * 2 = 10 bytes. The
// caller, normally a sample, owns the result.
uint16_t *wide(const std::u16string &s) {
  auto *w = static_cast<uint16_t *>(std::malloc((s.size() + 1) * 2));
  for (size_t i = 0; i < s.size(); ++i) w[i] = s[i];
  w[s.size()] = 0;
  return w;
}

template <typename T>
T *boxed(T value) {
  // No constructor runs on this memory, so T has to be a plain struct or number, as it is for each
  // use here.
  T *p = static_cast<T *>(std::calloc(1, sizeof(T)));
  *p = value;
  return p;
}

// The linked type Rich with its dependencies Inner and U1.
class Types {
 public:
  // Members are initialized in declaration order, so inner and u1 are parsed before linked() takes
  // their addresses. If either failed to parse, linked() returns null and ok stays false.
  Types() : inner(parse(kInner)), u1(parse(kU1)), rich(linked(kRich, {&inner, &u1})) { ok = bool(rich); }
  Meta inner, u1, rich;
  bool ok = false;
};

class CdrSample : public ::testing::Test {
 protected:
  // The tests write through Rich while the library uses computed offsets, so a layout mismatch
  // would corrupt memory. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(types_.ok);
    ASSERT_EQ(types_.rich->size, sizeof(Rich));
    // ou lies behind the inline array, the inline union and names, so its offset is right only if
    // those sizes agree too; optseq is the last member.
    ASSERT_EQ(cdr_get_offset(meta(), "ou"), offsetof(Rich, ou));
    ASSERT_EQ(cdr_get_offset(meta(), "optseq"), offsetof(Rich, optseq));
  }

  const cdr_meta *meta() const { return types_.rich.get(); }

  // A sample with every member set.
  Rich *full() {
    // names[1] is never assigned below, yet a test expects it to be null, so this relies on
    // cdr_alloc returning zeroed memory.
    auto *r = static_cast<Rich *>(cdr_alloc(meta()));
    r->s = text("hello");
    r->ws = wide(u"wide");
    // The capacity is 1 but two elements are added, so the sequence also has to grow. The element
    // size is 8 because it holds pointers to Inner, not Inner values.
    r->inners = cdr_sequence_create(1, 8);
    cdr_sequence_add_uptr(r->inners, reinterpret_cast<uintptr_t>(boxed(Inner{1, 1.5})));
    cdr_sequence_add_uptr(r->inners, reinterpret_cast<uintptr_t>(boxed(Inner{2, 2.5})));
    for (int i = 0; i < 3; ++i) r->arr[i] = Inner{static_cast<int8_t>(i), i * 0.25};
    r->opt = boxed<int32_t>(42);
    r->oinner = boxed(Inner{7, 7.5});
    // The discriminator must agree with the branch written next: 3 selects s, the branch that owns
    // memory.
    r->u._d = 3;
    r->u._u.s = text("branch");
    r->names[0] = text("n0");
    // Covers the three states of a string element: text, null and empty. A clone must keep null
    // and "" apart.
    r->strs = cdr_sequence_create(4, 8);
    cdr_sequence_add_str(r->strs, text("a"));
    cdr_sequence_add_str(r->strs, nullptr);
    cdr_sequence_add_str(r->strs, text(""));
    r->ints = cdr_sequence_create(2, 4);
    for (int32_t v : {5, 6, 7}) cdr_sequence_add_s32(r->ints, v);
    r->ou = boxed(U1{});
    r->ou->_d = 1;
    r->ou->_u.a = 3.25;
    r->unions = cdr_sequence_create(2, 8);
    U1 *e0 = boxed(U1{});
    e0->_d = 3;
    e0->_u.s = text("in seq");
    U1 *e1 = boxed(U1{});
    e1->_d = 2;
    e1->_u.b = -1;
    cdr_sequence_add_uptr(r->unions, reinterpret_cast<uintptr_t>(e0));
    cdr_sequence_add_uptr(r->unions, reinterpret_cast<uintptr_t>(e1));
    // Six characters against the maximum=3 in kRich, which leaves text beyond the bound for
    // BoundedStringsCompareWithinTheirBound to change.
    r->bounded = text("abcdef");
    r->f = 1.0;
    r->optseq = cdr_sequence_create(1, 4);
    cdr_sequence_add_s32(r->optseq, 9);
    return r;
  }

  Types types_;
};

// Differing pointers show that the copy has its own storage, and matching values show that the
// contents came along. Both are needed, since a shallow copy would pass the value checks alone.
TEST_F(CdrSample, CloneIsDeepAndEqual) {
  Rich *original = full();
  auto *copy = static_cast<Rich *>(cdr_clone(meta(), original));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(cdr_equals(meta(), copy, original));
  EXPECT_TRUE(cdr_equals(meta(), original, copy));
  // Nothing is shared.
  EXPECT_NE(copy->s, original->s);
  EXPECT_STREQ(copy->s, "hello");
  EXPECT_NE(copy->ws, original->ws);
  EXPECT_NE(copy->inners, original->inners);
  // The element pointers must differ too; a new sequence holding the old pointers would lead to a
  // double free below.
  EXPECT_NE(cdr_sequence_get_uptr(copy->inners, 0), cdr_sequence_get_uptr(original->inners, 0));
  EXPECT_EQ(reinterpret_cast<Inner *>(cdr_sequence_get_uptr(copy->inners, 1))->d, 2.5);
  // full() stores i * 0.25, so element 2 holds 0.5.
  EXPECT_EQ(copy->arr[2].d, 0.5);
  EXPECT_NE(copy->opt, original->opt);
  EXPECT_EQ(*copy->opt, 42);
  EXPECT_NE(copy->u._u.s, original->u._u.s);
  EXPECT_STREQ(copy->u._u.s, "branch");
  EXPECT_EQ(copy->names[1], nullptr);
  EXPECT_EQ(cdr_sequence_get_str(copy->strs, 1), nullptr);
  EXPECT_STREQ(cdr_sequence_get_str(copy->strs, 2), "");
  EXPECT_EQ(copy->ou->_u.a, 3.25);
  EXPECT_STREQ(reinterpret_cast<U1 *>(cdr_sequence_get_uptr(copy->unions, 0))->_u.s, "in seq");
  EXPECT_NE(copy->optseq, original->optseq);
  // A cloned sequence has capacity max(length, 128) and the element size of its kind.
  EXPECT_EQ(cdr_sequence_capacity(copy->ints), 128u);
  EXPECT_EQ(cdr_sequence_length(copy->ints), 3u);
  EXPECT_EQ(cdr_sequence_element_size(copy->ints), 4u);
  // The elements are pointers to Inner, so the size is 8, not sizeof(Inner).
  EXPECT_EQ(cdr_sequence_element_size(copy->inners), 8u);

  // A clone of the clone, then everything released (LeakSanitizer checks).
  void *again = cdr_clone(meta(), copy);
  // Compared with the original rather than with copy, so that a loss in either of the two clone
  // steps shows.
  EXPECT_TRUE(cdr_equals(meta(), again, original));
  cdr_free(meta(), again);
  cdr_free(meta(), copy);
  cdr_free(meta(), original);
}

// Each change of one member makes an otherwise equal copy unequal.
TEST_F(CdrSample, EveryMemberTakesPartInEquality) {
  // Each entry alters one member of the copy and leaves it fit for cdr_free. The "bound reached"
  // entry changes index 2, the last character inside the bound of 3;
  // BoundedStringsCompareWithinTheirBound changes index 3, so together they pin the limit from
  // both sides.
  const std::vector<std::pair<const char *, std::function<void(Rich *)>>> changes = {
      {"string", [](Rich *r) { r->s[0] = 'j'; }},
      {"string absent",
       [](Rich *r) {
         // Freed before the pointer is dropped, because cdr_free can release only what the sample
         // still holds.
         std::free(r->s);
         r->s = nullptr;
       }},
      {"wide string after first unit", [](Rich *r) { r->ws[2] = u'X'; }},
      {"struct in sequence", [](Rich *r) { reinterpret_cast<Inner *>(cdr_sequence_get_uptr(r->inners, 1))->c = 9; }},
      {"sequence length", [](Rich *r) { r->ints->length = 2; }},
      {"array of structs", [](Rich *r) { r->arr[1].d = -1; }},
      {"optional value", [](Rich *r) { *r->opt = 43; }},
      {"optional absent",
       [](Rich *r) {
         std::free(r->opt);
         r->opt = nullptr;
       }},
      {"optional struct", [](Rich *r) { r->oinner->c = 0; }},
      {"union branch value", [](Rich *r) { r->u._u.s[0] = 'B'; }},
      {"array of strings", [](Rich *r) { r->names[1] = text("n1"); }},
      {"string in sequence", [](Rich *r) { cdr_sequence_get_str(r->strs, 0)[0] = 'z'; }},
      {"optional union", [](Rich *r) { r->ou->_u.a = 0; }},
      {"union in sequence", [](Rich *r) { reinterpret_cast<U1 *>(cdr_sequence_get_uptr(r->unions, 1))->_u.b = 1; }},
      {"bound reached", [](Rich *r) { r->bounded[2] = 'X'; }},
      {"double", [](Rich *r) { r->f = 2.0; }},
      {"optional sequence", [](Rich *r) { cdr_sequence_set_s32(r->optseq, 0, 10); }},
  };
  // A fresh pair for each entry keeps one change from hiding another. Both argument orders are
  // checked, since a test for null or length made on one side only would pass in one direction.
  for (const auto &[name, change] : changes) {
    Rich *original = full();
    auto *copy = static_cast<Rich *>(cdr_clone(meta(), original));
    ASSERT_NE(copy, nullptr) << name;
    change(copy);
    EXPECT_FALSE(cdr_equals(meta(), copy, original)) << name;
    EXPECT_FALSE(cdr_equals(meta(), original, copy)) << name;
    cdr_free(meta(), copy);
    cdr_free(meta(), original);
  }
}

TEST_F(CdrSample, BoundedStringsCompareWithinTheirBound) {
  Rich *a = full();
  auto *b = static_cast<Rich *>(cdr_clone(meta(), a));
  b->bounded[3] = 'X';  // beyond the bound of 3
  EXPECT_TRUE(cdr_equals(meta(), a, b));
  // This has to follow the equality check above, because from here on the samples differ in s as
  // well: "hello" against "hellX".
  b->s[4] = 'X';  // unbounded
  EXPECT_FALSE(cdr_equals(meta(), a, b));
  cdr_free(meta(), a);
  cdr_free(meta(), b);
}

TEST(CdrSampleScalars, FloatsCompareBitForBit) {
  Meta m = parse("!a{(type=F,member=2)d(name=d)f(name=f)");
  ASSERT_TRUE(m);
  struct F {
    double d;
    float f;
  };
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  double nan_b = nan_a;
  uint64_t bits;
  std::memcpy(&bits, &nan_b, 8);
  // Flipping the lowest bit leaves the exponent and the quiet bit alone, so nan_b is still a NaN.
  bits ^= 1;  // another payload
  std::memcpy(&nan_b, &bits, 8);
  struct Case {
    double d1, d2;
    float f1, f2;
    bool equal;
    const char *what;
  };
  // Operator == would give the opposite answer for the signed zeros and for the NaNs with equal
  // bits, so these rows tell a bitwise comparison from a numeric one.
  const Case cases[] = {
      {0.0, -0.0, 0, 0, false, "+0.0 and -0.0 (double)"}, {1, 1, 0.0f, -0.0f, false, "+0.0 and -0.0 (float)"},
      {nan_a, nan_a, 0, 0, true, "NaNs with equal bits"}, {nan_a, nan_b, 0, 0, false, "NaNs with different payloads"},
      {1.5, 1.5, 2.5f, 2.5f, true, "equal values"},
  };
  for (const Case &c : cases) {
    F a{c.d1, c.f1}, b{c.d2, c.f2};
    EXPECT_EQ(cdr_equals(m.get(), &a, &b), c.equal) << c.what;
  }
}

TEST(CdrSampleScalars, LinkedBitmaskAndEnumAreCopiedAtTheirWidth) {
  // Only bit 31 has a name, but the value used below, 0x80000001, also sets bit 0. The copy must
  // keep the unnamed bit, and a copy narrower than 32 bits would lose the named one.
  Meta mask = parse("!am(type=M,member=1,bit_bound=32)z(name=A,position=31)");
  Meta color = parse("!ae(type=Color,member=2,bit_bound=32)z(name=RED,value=0)z(name=BLUE,value=1)");
  Meta s = linked("!a{(type=S,member=3)m(type=M,name=m)b(name=x)e(type=Color,name=c,optional)", {&mask, &color});
  ASSERT_TRUE(s);
  struct S {
    uint32_t m;
    int8_t x;
    int32_t *c;
  };
  ASSERT_EQ(s->size, sizeof(S));
  S src{0x80000001u, 3, boxed<int32_t>(1)};
  auto *copy = static_cast<S *>(cdr_clone(s.get(), &src));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->m, 0x80000001u);
  ASSERT_NE(copy->c, nullptr);
  EXPECT_EQ(*copy->c, 1);
  EXPECT_TRUE(cdr_equals(s.get(), copy, &src));
  cdr_free(s.get(), copy);
  // src lives on the stack, so its single heap member is released by hand; cdr_free would try to
  // free the struct itself too.
  std::free(src.c);
}

TEST(CdrSampleStructs, BaseAndArraysOfStructsInline) {
  Meta base = parse("!a{(type=Base,member=2)'(name=name)i(name=a)");
  // The inherited part comes first in the layout and is not counted in member=2. Registering base
  // once serves both the inherit attribute and the element type of arr.
  Meta derived = linked("!a{(type=D,inherit=Base,member=2)[(dimension=4,name=arr){(type=Base)W(name=w)", {&base});
  ASSERT_TRUE(derived);
  struct Base {
    char *name;
    int32_t a;
  };
  struct D {
    Base base;
    Base arr[4];
    uint16_t *w;
  };
  ASSERT_EQ(derived->size, sizeof(D));
  D d{};
  d.base.name = text("base");
  for (int i = 0; i < 4; ++i) d.arr[i] = Base{text(std::to_string(i).c_str()), i};
  d.w = wide(u"x");
  auto *copy = static_cast<D *>(cdr_clone(derived.get(), &d));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->base.name, "base");
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(copy->arr[i].name, d.arr[i].name);
    EXPECT_STREQ(copy->arr[i].name, std::to_string(i).c_str());
    EXPECT_EQ(copy->arr[i].a, i);
  }
  EXPECT_TRUE(cdr_equals(derived.get(), copy, &d));
  copy->base.a = 5;  // the base part is compared too
  EXPECT_FALSE(cdr_equals(derived.get(), copy, &d));
  cdr_free(derived.get(), copy);
  // cdr_clear releases what the members own and zeroes the sample but leaves its memory in place,
  // which is what a stack object needs.
  cdr_clear(derived.get(), &d);
  const D zero{};
  EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0);
}

TEST(CdrSampleUnions, NoBranchSelected) {
  Meta u = parse(
      "!au(type=U,member=2,discriminator_type=B)'(name=a,discriminator_value=1)"
      "i(name=b,discriminator_value=2)");
  ASSERT_TRUE(u);
  struct U {
    uint8_t _d;
    union {
      char *a;
      int32_t b;
    } _u;
  };
  U src{};
  src._d = 0xFF;  // no label, no default branch
  // A nonzero value in the branch area, so that a clone copying the union's raw bytes would be
  // noticed.
  src._u.b = 77;
  auto *copy = static_cast<U *>(cdr_clone(u.get(), &src));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->_d, 0xFF);
  EXPECT_EQ(copy->_u.b, 0);  // only the discriminator is copied
  {
    LogCapture log;
    // The discriminators match, but with no branch selected there is nothing to compare, and the
    // answer is unequal plus a log line.
    EXPECT_FALSE(cdr_equals(u.get(), copy, &src));
    EXPECT_NE(log.text().find("Can not find member by discriminator"), std::string::npos);
  }
  cdr_free(u.get(), copy);
}

TEST(CdrSampleUnions, InvalidDiscriminatorSize) {
  Meta u = parse("!au(type=U,member=1,discriminator_type=i)i(name=a,discriminator_value=1)");
  ASSERT_TRUE(u);
  // Overwritten after parsing to reach the error paths for a discriminator width that is not
  // supported.
  u->discriminator->size = 3;
  // Each int64_t stands in as sample memory: a 4-byte discriminator and a 4-byte branch.
  int64_t a = 0, b = 0;
  LogCapture log;
  EXPECT_EQ(cdr_clone(u.get(), &a), nullptr);
  EXPECT_FALSE(cdr_equals(u.get(), &a, &b));
  cdr_clear(u.get(), &a);
  // The capture spans all three calls, so the checks below do not tell which call wrote which
  // message.
  const std::string lines = log.text();
  EXPECT_NE(lines.find("Invalid union discriminator size"), std::string::npos);
  EXPECT_NE(lines.find("Invalid union discriminator type"), std::string::npos);
}

TEST(CdrSampleEdges, NullSamplesAndClear) {
  Meta m = parse("!a{(type=T,member=3)'(name=s)<(name=q)i()i(name=x)");
  ASSERT_TRUE(m);
  struct T {
    char *s;
    cdr_sequence *q;
    int32_t x;
  };
  // Cloning null gives a new zeroed sample that the test owns and frees at the end.
  auto *zero = static_cast<T *>(cdr_clone(m.get(), nullptr));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->s, nullptr);
  EXPECT_EQ(zero->q, nullptr);
  EXPECT_EQ(zero->x, 0);
  // Null members stay null in a copy; equal samples.
  auto *copy = static_cast<T *>(cdr_clone(m.get(), zero));
  EXPECT_TRUE(cdr_equals(m.get(), copy, zero));
  cdr_free(m.get(), copy);

  zero->s = text("s");
  // With capacity 0, the first add has to allocate the storage.
  zero->q = cdr_sequence_create(0, 4);
  cdr_sequence_add_s32(zero->q, 1);
  zero->x = 3;
  cdr_clear(m.get(), zero);
  const T cleared{};
  EXPECT_EQ(std::memcmp(zero, &cleared, sizeof(T)), 0);
  EXPECT_TRUE(cdr_equals(m.get(), nullptr, nullptr));
  // zero was just cleared, yet an all-zero sample still differs from no sample at all.
  EXPECT_FALSE(cdr_equals(m.get(), zero, nullptr));
  {
    LogCapture log;
    cdr_free(m.get(), nullptr);
    cdr_clear(m.get(), nullptr);
    EXPECT_NE(log.text().find("Data is NULL"), std::string::npos);
  }
  cdr_free(m.get(), zero);
}

// An optional sequence or text is absent when null and present when set,
// however empty: the two differ. A plain sequence's null and empty are one
// value.
TEST(CdrSampleEdges, AbsentAndEmptyOptionalMembersDiffer) {
  Meta m = parse("!a{(type=O,member=3)<(name=oq,optional)i()'(name=os,optional)<(name=q)i()");
  ASSERT_TRUE(m);
  struct O {
    cdr_sequence *oq;
    char *os;
    cdr_sequence *q;
  };
  O absent{};
  // Each member is set but empty. Since q counts as equal either way, the inequality below can
  // come only from oq and os.
  O present{cdr_sequence_create(0, 4), text(""), cdr_sequence_create(0, 4)};
  EXPECT_FALSE(cdr_equals(m.get(), &absent, &present));
  EXPECT_FALSE(cdr_equals(m.get(), &present, &absent));
  O plain_empty{nullptr, nullptr, cdr_sequence_create(0, 4)};
  EXPECT_TRUE(cdr_equals(m.get(), &absent, &plain_empty));
  // A copy keeps the presence of each.
  auto *copy = static_cast<O *>(cdr_clone(m.get(), &present));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->oq, nullptr);
  EXPECT_NE(copy->os, nullptr);
  EXPECT_TRUE(cdr_equals(m.get(), copy, &present));
  cdr_free(m.get(), copy);
  cdr_clear(m.get(), &present);
  cdr_clear(m.get(), &plain_empty);
}

// Nested containers: a sequence of sequences of strings and a sequence of
// inline arrays of strings (elements that own memory without being slots).
TEST(CdrSampleEdges, NestedContainers) {
  Meta m = parse("!a{(type=N,member=2)<(name=ss)<()'()<(name=sa)[(dimension=2)'()");
  ASSERT_TRUE(m);
  struct N {
    cdr_sequence *ss;
    cdr_sequence *sa;
  };
  // An inner sequence is held by an 8-byte pointer, while an array of two strings lies inline in
  // its element, which makes 16 bytes.
  N n{cdr_sequence_create(1, 8), cdr_sequence_create(1, 16)};
  cdr_sequence *inner = cdr_sequence_create(1, 8);
  cdr_sequence_add_str(inner, text("x"));
  cdr_sequence_add_uptr(n.ss, reinterpret_cast<uintptr_t>(inner));
  char *pair[2] = {text("p"), nullptr};
  // The 16-byte element is written directly into the storage, so the length must be set by hand.
  // Capacity 1 provides the room.
  n.sa->length = 1;
  std::memcpy(n.sa->data, pair, sizeof pair);
  auto *copy = static_cast<N *>(cdr_clone(m.get(), &n));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(cdr_equals(m.get(), copy, &n));
  char *copied[2];
  std::memcpy(copied, copy->sa->data, sizeof copied);
  EXPECT_NE(copied[0], pair[0]);
  EXPECT_STREQ(copied[0], "p");
  // Writes through the pointer taken from the copy, so only the copy's string changes and n still
  // holds "p".
  copied[0][0] = 'q';
  EXPECT_FALSE(cdr_equals(m.get(), copy, &n));
  cdr_free(m.get(), copy);
  cdr_clear(m.get(), &n);
}

// A sequence whose element size contradicts its type is never read past its storage.
TEST(CdrSampleEdges, MismatchedSequenceIsRefused) {
  Meta m = parse("!a{(type=T,member=1)<(name=q)l()");
  ASSERT_TRUE(m);
  cdr_sequence *q = cdr_sequence_create(2, 4);  // int64 elements need 8 bytes
  cdr_sequence_add_s32(q, 1);
  cdr_sequence_add_s32(q, 2);
  // This clone takes no type, so it keeps the 4-byte element size. The comparison then gets two
  // sequences with the same contents and must still refuse them.
  cdr_sequence *other = cdr_sequence_clone(q);
  LogCapture log;
  // The type has one member, a sequence pointer at offset 0, so the address of q serves as the
  // sample.
  EXPECT_EQ(cdr_clone(m.get(), &q), nullptr);
  EXPECT_FALSE(cdr_equals(m.get(), &q, &other));
  cdr_clear(m.get(), &q);  // frees the storage without reading elements
  cdr_clear(m.get(), &other);
  EXPECT_EQ(q, nullptr);
}

}  // namespace
