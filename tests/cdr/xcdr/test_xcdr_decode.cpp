// XCDR decoder on hand-written payloads: the tolerance rules between a
// writer's and a reader's view of a type, member headers in every form, bound
// handling, and hostile lengths.
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>

#include "cdr/meta/cdr_test_util.h"

#include <cstring>
#include <vector>

namespace {

using korvo::cdr::test::LogCapture;
using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using Bytes = std::vector<uint8_t>;

// A decoded sample, freed with its type.
struct Decoded {
  Meta meta;
  // Stays null unless a decode yields a sample, so the destructor can tell a failed decode, which
  // leaves nothing to free, from a successful one.
  void *sample = nullptr;
  int32_t rc = 0;
  // The body runs before the members are destroyed, so the type description in meta still exists
  // while cdr_free uses it to release what the sample holds.
  ~Decoded() {
    if (sample != nullptr) cdr_free(meta.get(), sample);
  }
  // Reads the sample through a struct that the caller declares to match the described type's
  // memory layout; nothing here checks that the two agree. Callers assert rc first, because a
  // failed decode leaves no sample to dereference.
  template <typename T>
  const T &as() const {
    return *static_cast<const T *>(sample);
  }
};

// Parses the type, then decodes the bytes against it, leaving the type, the result code and the
// sample with the caller's Decoded. It returns void because ASSERT_TRUE leaves the enclosing
// function with a plain return, which is also why the result comes back through a pointer.
void decode(Decoded *d, const char *type, const Bytes &bytes) {
  d->meta = parse(type);
  ASSERT_TRUE(d->meta) << type;
  d->rc = xcdr_deserialize(d->meta.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &d->sample);
}

// In memory a string member is a char pointer, so a decoded text can be told apart as null, empty
// or filled.
struct I32Str {
  int32_t a;
  char *b;
};
// Also serves a structure nested in another: the inner structure is stored inline, so its one
// int32 and the outer int32 lie side by side like a and b.
struct I32I32 {
  int32_t a;
  int32_t b;
};

// Identifier 0x0009 announces a little-endian DHEADER. It says 4 bytes, which a uses up, so the
// reader knows that the writer had no b and fills in an empty string, not a null pointer.
TEST(XcdrDecode, MissingTrailingMemberOfAppendableTakesDefault) {
  const Bytes payload = {0x00, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  Decoded d;
  decode(&d, "!a{(type=P,member=2,appendable)i(name=a)'(name=b)", payload);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.as<I32Str>().a, 5);
  ASSERT_NE(d.as<I32Str>().b, nullptr);
  EXPECT_STREQ(d.as<I32Str>().b, "");

  // A final type has no DHEADER to say where the writer stopped, so the same missing member is a
  // truncated payload: after a = 5 the string's length lies past the end. The failure must also
  // leave the output pointer null.
  Decoded f;
  decode(&f, "!a{(type=P,member=2,final)i(name=a)'(name=b)", {0x00, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});
  EXPECT_EQ(f.rc, CDR_OUT_OF_BUFFER);
  EXPECT_EQ(f.sample, nullptr);
}

TEST(XcdrDecode, MembersBeyondWhatTheReaderKnowsAreSkipped) {
  // final { appendable { int32 a } p; int32 z } from a writer whose p has a
  // second member.
  const Bytes payload = {0x00, 0x07, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // DHEADER of p: 8 bytes
                         0x05, 0x00, 0x00, 0x00,                          // a
                         0x06, 0x00, 0x00, 0x00,                          // unknown to this reader
                         0x07, 0x00, 0x00, 0x00};                         // z
  // After reading a at offset 8 the reader must jump to offset 16, where the 8 bytes of the
  // DHEADER end. Going on from where its own view of p stops would give z the value 6.
  Decoded d;
  decode(&d, "!a{(type=O,member=2,final){(name=p,type=P,member=1,appendable)i(name=a)i(name=z)", payload);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.as<I32I32>().a, 5);
  EXPECT_EQ(d.as<I32I32>().b, 7);
}

TEST(XcdrDecode, MutableMembersInEveryHeaderForm) {
  // The members have no id annotation, so they take ids by position: 0 for a and 1 for b, which
  // are the ids that the payloads below use.
  const char *const type = "!a{(type=P,member=2,mutable)i(name=a)i(name=b)";
  const struct {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"XCDR1 with an unknown member and the 0x3F02 list end",
       {0x00, 0x03, 0x00, 0x00, 0x09, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0x00, 0x00,  // id 9, 2 bytes, padding
        0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,                          // b
        0x00, 0x40, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00,                          // a, must-understand flag
        0x02, 0x3F, 0x00, 0x00}},
      {"XCDR1 extended parameter header", {0x00, 0x02, 0x00, 0x00, 0x7F, 0x01, 0x00, 0x08,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,  // id 0, 4 bytes
                                           0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x04,
                                           0x00, 0x00, 0x00, 0x07, 0x7F, 0x02, 0x00, 0x00}},
      {"XCDR2 with LC 4 and an unknown LC 5 member",
       {0x00, 0x0B, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,                          // DHEADER 32
        0x00, 0x00, 0x00, 0x40, 0x04, 0x00, 0x00, 0x00,                          // id 0, LC 4, NEXTINT 4
        0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x50, 0x02, 0x00, 0x00, 0x00,  // id 9, LC 5: 4 + 2 bytes
        0x61, 0x00, 0x00, 0x00,                                                  // "a", padding
        0x01, 0x00, 0x00, 0xA0, 0x07, 0x00, 0x00, 0x00}},                        // id 1, LC 2, must understand
  };
  // Each payload carries a = 5 and b = 7. The first sends b before a, so members have to be
  // matched by id and not by order, and the unknown id 9 has to be skipped together with its
  // padding, or the next header would be read from the wrong offset.
  for (const auto &c : cases) {
    Decoded d;
    decode(&d, type, c.bytes);
    ASSERT_EQ(d.rc, 0) << c.what;
    EXPECT_EQ(d.as<I32I32>().a, 5) << c.what;
    EXPECT_EQ(d.as<I32I32>().b, 7) << c.what;
  }
}

TEST(XcdrDecode, SequenceMemberWithLengthCodeSix) {
  struct S {
    cdr_sequence *q;
  };
  // With length code 6 the sequence's own length doubles as NEXTINT and counts 4-byte units. The
  // member is therefore 4 + 2 * 4 = 12 bytes, and its 4-byte header brings the DHEADER to 16.
  const Bytes payload = {0x00, 0x0B, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60,  // id 0, LC 6
                         0x02, 0x00, 0x00, 0x00,  // NEXTINT and length: 2
                         0x0A, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00};
  Decoded d;
  decode(&d, "!a{(type=P,member=1,mutable)<(name=q)i()", payload);
  ASSERT_EQ(d.rc, 0);
  const cdr_sequence *q = d.as<S>().q;
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->length, 2u);
  // Checking the second element shows that the length was read once: taking NEXTINT and the length
  // as separate fields would have used up the first element, 10, as the length.
  EXPECT_EQ(static_cast<int32_t *>(q->data)[1], 11);
}

TEST(XcdrDecode, LargeAndHighIdMembersUseExtendedHeadersInXcdr1) {
  struct S {
    cdr_sequence *q;
    int32_t h;
  };
  // Each member breaks a different limit of the short XCDR1 header: q is longer than a 16-bit
  // length can say, and id 16384 (0x4000) falls on the bit that the short form uses as its
  // must-understand flag.
  Meta meta = parse("!a{(type=P,member=2,mutable)<(name=q)B()i(name=h,id=16384)");
  ASSERT_TRUE(meta);
  // The sample lives on the stack and owns just the sequence, so the sequence is deleted by hand
  // at the end, while the decoded sample goes through cdr_free.
  S sample{cdr_sequence_create(70000, 1), 42};
  // The octets are written straight into data, without the add functions, so the length has to be
  // set by hand to match.
  sample.q->length = 70000;
  std::memset(sample.q->data, 0x5A, 70000);
  const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), &sample, true, 1);
  Bytes bytes(static_cast<size_t>(size));
  ASSERT_EQ(
      xcdr_serialize_w_version(meta.get(), &sample, bytes.data(), static_cast<uint32_t>(size), XCDR_LITTLE_ENDIAN, 1),
      size);
  // id 0 with 70004 bytes (length field and octets) in the extended form.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 16),
            (Bytes{0x01, 0x7F, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x74, 0x11, 0x01, 0x00}));
  // The second header follows the 4-byte encapsulation header, the 12-byte extended header and the
  // 70004 bytes of q: 4 + 12 + 70004 = 70020, already a multiple of 4, so there is no padding. It
  // carries id 0x4000 and length 4.
  EXPECT_EQ(Bytes(bytes.begin() + 70020, bytes.begin() + 70032),
            (Bytes{0x01, 0x7F, 0x08, 0x00, 0x00, 0x40, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}));
  void *decoded = nullptr;
  ASSERT_EQ(xcdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(size), &decoded), 0);
  EXPECT_TRUE(cdr_equals(meta.get(), decoded, &sample));
  cdr_free(meta.get(), decoded);
  cdr_sequence_delete(sample.q);
}

// The wire length of 11 counts the terminator but the bound does not, so the ten letters fit
// maximum=10 and exceed maximum=5. Without try_construct an over-long text fails the whole sample.
TEST(XcdrDecode, StringBoundByTryConstruct) {
  const Bytes payload = {0x00, 0x07, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 'a',  'b',  'c',  'd',
                         'e',  'f',  'g',  'h',  'i',  'j',  0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
  struct S {
    char *s;
    int32_t n;
  };
  const struct {
    const char *type;
    int32_t rc;
    const char *text;
  } cases[] = {
      {"!a{(type=P,member=2,final)'(name=s,maximum=5)i(name=n)", CDR_INVALID_DATA, nullptr},
      {"!a{(type=P,member=2,final)'(name=s,maximum=5,try_construct=use_default)i(name=n)", 0, ""},
      {"!a{(type=P,member=2,final)'(name=s,maximum=5,try_construct=trim)i(name=n)", 0, "abcde"},
      {"!a{(type=P,member=2,final)'(name=s,maximum=10)i(name=n)", 0, "abcdefghij"},
  };
  for (const auto &c : cases) {
    Decoded d;
    decode(&d, c.type, payload);
    ASSERT_EQ(d.rc, c.rc) << c.type;
    if (c.rc != 0) continue;
    EXPECT_STREQ(d.as<S>().s, c.text) << c.type;
    // The reader has to step over all 11 bytes of text and one of padding even when it keeps five
    // letters or none. If it moved on by what it kept, n would be read from the middle of the
    // text.
    EXPECT_EQ(d.as<S>().n, 9) << c.type;
  }
}

TEST(XcdrDecode, TextsEndInsideTheirLength) {
  struct S {
    char *s;
  };
  // The last byte that the length counts is taken as the terminator's place whatever it holds, so
  // a length of 3 yields two characters and the c is dropped.
  Decoded d;  // "abc" without its terminator
  decode(&d, "!a{(type=P,member=1,final)'(name=s)", {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0});
  ASSERT_EQ(d.rc, 0);
  EXPECT_STREQ(d.as<S>().s, "ab");
  // A null string differs from an empty one, whose length would be 1 for its terminator. It also
  // differs from a string member that the writer left out, which becomes an empty string.
  Decoded n;  // length 0: null
  decode(&n, "!a{(type=P,member=1,final)'(name=s)", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.as<S>().s, nullptr);
}

TEST(XcdrDecode, UnionWithoutMatchingBranch) {
  // The %s slot takes the extensibility, so the two types differ in nothing else. There is no
  // default branch, so the discriminator 3 in both payloads matches nothing.
  const char *const base = "u(type=U,member=1,discriminator_type=i%s)i(name=x,discriminator_value=1)";
  char final_type[128], appendable_type[128];
  std::snprintf(final_type, sizeof final_type, ("!a" + std::string(base)).c_str(), ",final");
  std::snprintf(appendable_type, sizeof appendable_type, ("!a" + std::string(base)).c_str(), ",appendable");
  Decoded f;
  decode(&f, final_type, {0x00, 0x07, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
  EXPECT_EQ(f.rc, CDR_INVALID_DATA);
  Decoded a;
  decode(&a, appendable_type, {0x00, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
  ASSERT_EQ(a.rc, 0);
  // The discriminator is stored at the start of the union's sample, so reading it as an int32
  // shows that the unmatched value 3 was kept even though no branch was.
  EXPECT_EQ(a.as<int32_t>(), 3);
}

TEST(XcdrDecode, IdentifierNamesVersionAndByteOrderOnly) {
  const char *const type = "!a{(type=P,member=1,final)i(name=a)";
  const Bytes body_le = {0x2A, 0x00, 0x00, 0x00};
  // Under all of these identifiers the same four bytes after the header must decode, even where
  // the identifier speaks of parameter lists or a DHEADER, because the type is final and has
  // neither. Identifier 4 is left to the test of bad headers, which expects it to be refused.
  for (uint8_t id : {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13}) {
    Bytes bytes = {0x00, id, 0x00, 0x00};
    // An odd identifier means little-endian, so the body goes in as it is; for an even one it goes
    // in reversed, putting 0x2A last. Both must read as 42.
    for (int i = 0; i < 4; ++i) bytes.push_back((id & 1) != 0 ? body_le[i] : body_le[3 - i]);
    Decoded d;
    decode(&d, type, bytes);
    ASSERT_EQ(d.rc, 0) << int{id};
    EXPECT_EQ(d.as<int32_t>(), 42) << int{id};
  }
  // An unannotated structure: DHEADER under the delimited identifier, none
  // under the plain one (a peer that treats unannotated types as final).
  Decoded plain, delimited;
  decode(&plain, "!a{(type=P,member=1)i(name=a)", {0x00, 0x07, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00});
  decode(&delimited, "!a{(type=P,member=1)i(name=a)",
         {0x00, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00});
  ASSERT_EQ(plain.rc, 0);
  ASSERT_EQ(delimited.rc, 0);
  EXPECT_EQ(plain.as<int32_t>(), 42);
  EXPECT_EQ(delimited.as<int32_t>(), 42);
}

TEST(XcdrDecode, BadHeadersAndArguments) {
  // Declared ahead of the decodes because the messages they log are searched for at the end.
  LogCapture log;
  // Three separate failures: an identifier that is not accepted, a first header byte other than 0,
  // and a payload of 3 bytes that ends inside the 4-byte header. Each has its own result code.
  Decoded four, foreign, shortened;
  decode(&four, "!ai()", {0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  decode(&foreign, "!ai()", {0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  decode(&shortened, "!ai()", {0x00, 0x01, 0x00});
  EXPECT_EQ(four.rc, CDR_INVALID_ARGUMENT);
  EXPECT_EQ(foreign.rc, CDR_NOT_IMPLEMENTED);
  EXPECT_EQ(shortened.rc, CDR_OUT_OF_BUFFER);
  void *out = nullptr;
  // The length of 4 is enough for a header, so it is the null pointer that gets refused and not a
  // short buffer. The description parsed for the first case is still valid, as only that decode
  // failed.
  EXPECT_EQ(xcdr_deserialize(four.meta.get(), nullptr, 4, &out), CDR_INVALID_ARGUMENT);
  const std::string text = log.text();
  EXPECT_NE(text.find("Invalid encoding type"), std::string::npos);
  EXPECT_NE(text.find("Invalid encoding header"), std::string::npos);
  EXPECT_NE(text.find("Failed to read encoding options from the buffer: Out of buffer"), std::string::npos);
  EXPECT_NE(text.find("CDR buffer is null"), std::string::npos);
}

TEST(XcdrDecode, HostileLengthsFailBeforeAllocating) {
  // Every payload claims more than it holds, each in a different field: element counts, text
  // lengths, a DHEADER and a NEXTINT. The wide string is the subtle one: its length 4 counts
  // two-byte units, so it needs 8 bytes where 6 follow, though 4 bytes would have fitted.
  const struct {
    const char *type;
    Bytes bytes;
  } cases[] = {
      {"!a{(type=P,member=1,final)<(name=q)l()", {0x00, 0x01, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"!a{(type=P,member=1,final)<(name=q)'()", {0x00, 0x07, 0x00, 0x00, 0x08, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x3F}},
      {"!a{(type=P,member=1,final)'(name=s)", {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}},
      {"!a{(type=P,member=1,final)W(name=s)", {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 0, 'b', 0, 'c', 0}},
      {"!a{(type=P,member=1,appendable)i(name=a)", {0x00, 0x09, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"!a{(type=P,member=1,mutable)i(name=a)",
       {0x00, 0x0B, 0x00, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    Decoded d;
    decode(&d, c.type, c.bytes);
    // The appendable type fails here too: missing members take defaults when the DHEADER ends
    // early, not when the DHEADER itself reaches past the end of the payload.
    EXPECT_EQ(d.rc, CDR_OUT_OF_BUFFER) << c.type;
  }
}

TEST(XcdrDecode, MemberGivenTwiceKeepsTheLastValue) {
  struct S {
    char *s;
  };
  // Two members with id 0 and length code 5, each a 4-byte header, a 4-byte length and 4 bytes of
  // text with padding, together the 24 bytes (0x18) of the DHEADER.
  const Bytes payload = {0x00, 0x0B, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x50, 0x03, 0x00, 0x00, 0x00, 'a',  'b',  0x00, 0x00, 0x00, 0x00,
                         0x00, 0x50, 0x04, 0x00, 0x00, 0x00, 'x',  'y',  'z',  0x00};
  Decoded d;
  decode(&d, "!a{(type=P,member=1,mutable)'(name=s)", payload);
  ASSERT_EQ(d.rc, 0);
  // The second value must replace the first and release it: a decoder that merely overwrote the
  // pointer would leak "ab".
  EXPECT_STREQ(d.as<S>().s, "xyz");
}

TEST(XcdrDecode, OverBoundStringIsABoundViolationEvenWhenItsBytesAreMissing) {
  // appendable { string<3> s; int32 n }: the length says 11, the DHEADER
  // holds only 8 bytes. The bound is what the reader checks first.
  const Bytes payload = {0x00, 0x09, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // DHEADER: 8 bytes
                         0x0B, 0x00, 0x00, 0x00, 'a',  'b',  'c',  'd'};  // length 11, 4 of them here
  const struct {
    const char *type;
    int32_t rc;
  } cases[] = {
      {"!a{(type=P,member=2,appendable)'(name=s,maximum=3)i(name=n)", CDR_INVALID_DATA},
      // A bound that keeps the text: the bytes are missing, so the writer
      // stopped early and the members take their defaults.
      {"!a{(type=P,member=2,appendable)'(name=s,maximum=3,try_construct=trim)i(name=n)", 0},
      {"!a{(type=P,member=2,appendable)'(name=s,maximum=20)i(name=n)", 0},
  };
  // Of the DHEADER's 8 bytes the length takes 4, leaving 4 for a text of 11. A bound of 3 without
  // try_construct rejects the length before this shortage matters; with trim, or with a bound of
  // 20, the shortage decides and s becomes empty.
  for (const auto &c : cases) {
    Decoded d;
    decode(&d, c.type, payload);
    EXPECT_EQ(d.rc, c.rc) << c.type;
    if (d.rc == 0) {
      EXPECT_STREQ(*static_cast<char *const *>(d.sample), "") << c.type;
    }
  }
}

TEST(XcdrDecode, UnionThatSelectsNoBranchEncodesOnlyWhatDecodes) {
  // appendable { int32 a; U u } cut short after a: u takes discriminator 0,
  // which selects no branch. Whatever the encoder writes of it must decode.
  const struct {
    const char *type;
    bool encodes;
  } cases[] = {
      {"!a{(type=P,member=2,appendable)i(name=a)u(name=u,type=U,member=1,discriminator_type=i,final)"
       "i(name=x,discriminator_value=1)",
       false},
      {"!a{(type=P,member=2,appendable)i(name=a)u(name=u,type=U,member=1,discriminator_type=i,appendable)"
       "i(name=x,discriminator_value=1)",
       true},
      {"!a{(type=P,member=2,appendable)i(name=a)u(name=u,type=U,member=1,discriminator_type=i,final)"
       "i(name=x,discriminator_value=default)",
       true},
  };
  // The final union without a default must be refused on encoding, since a reader would reject its
  // unmatched discriminator. The appendable one may carry the bare discriminator, and in the third
  // type 0 falls to the default branch, so both of those encode.
  for (const auto &c : cases) {
    Decoded d;
    decode(&d, c.type, {0x00, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});
    ASSERT_EQ(d.rc, 0) << c.type;
    LogCapture log;
    for (uint32_t version : {1u, 2u}) {
      const int64_t size = xcdr_get_buffer_size_w_version(d.meta.get(), d.sample, true, version);
      EXPECT_EQ(size >= 0, c.encodes) << c.type << " v" << version;
      // The refusal already shows in the size calculation, so there is nothing to serialize or
      // decode for this version.
      if (size < 0) continue;
      Bytes bytes(static_cast<size_t>(size));
      ASSERT_EQ(xcdr_serialize_w_version(d.meta.get(), d.sample, bytes.data(), static_cast<uint32_t>(size),
                                         XCDR_LITTLE_ENDIAN, version),
                size);
      void *again = nullptr;
      ASSERT_EQ(xcdr_deserialize(d.meta.get(), bytes.data(), static_cast<uint32_t>(size), &again), 0) << c.type;
      cdr_free(d.meta.get(), again);
    }
  }
}

// sequence<sequence<E>> where E puts no byte on the wire: counts that no
// byte pays for must neither make a sample quadratic in the payload nor
// stop what the encoder writes from decoding again.
const char *const kEmptyElementTypes[] = {
    "!a{(type=P,member=1,final)<(name=q)<(){(type=E,member=0,final)",
    "!a{(type=P,member=1,final)<(name=q)<(){(type=N,member=1,final)i(name=x,non_serialized)",
};

TEST(XcdrDecode, SequencesOfElementsWithoutWireBytesRoundTrip) {
  for (const char *type : kEmptyElementTypes) {
    Meta meta = parse(type);
    ASSERT_TRUE(meta) << type;
    // Three inner sequences of 1000 zeroed elements each.
    cdr_sequence *outer = cdr_sequence_create(3, sizeof(void *));
    for (int i = 0; i < 3; ++i) {
      cdr_sequence *inner = cdr_sequence_create(1000, sizeof(void *));
      // Structure elements are held by pointer, hence the pointer-sized slots, and each needs an
      // allocation of its own for cdr_free to release. Eight zeroed bytes are enough for either
      // element type, the larger holding one int32.
      for (int k = 0; k < 1000; ++k) cdr_sequence_add_uptr(inner, reinterpret_cast<uintptr_t>(std::calloc(1, 8)));
      cdr_sequence_add_uptr(outer, reinterpret_cast<uintptr_t>(inner));
    }
    // Storing the outer sequence in the sample hands over the whole tree, so the one cdr_free
    // after the loops releases it.
    void *sample = cdr_alloc(meta.get());
    *static_cast<cdr_sequence **>(sample) = outer;
    for (uint32_t version : {1u, 2u}) {
      for (uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
        const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), sample, true, version);
        ASSERT_GT(size, 0) << type;
        Bytes bytes(static_cast<size_t>(size));
        ASSERT_EQ(
            xcdr_serialize_w_version(meta.get(), sample, bytes.data(), static_cast<uint32_t>(size), endian, version),
            size);
        void *again = nullptr;
        ASSERT_EQ(xcdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(size), &again), 0)
            << type << " v" << version;
        // The elements add no bytes, so the counts on the wire are all that can bring the three
        // sequences of 1000 back; the comparison would catch a decoder that cut them down.
        EXPECT_TRUE(cdr_equals(meta.get(), again, sample)) << type << " v" << version;
        cdr_free(meta.get(), again);
      }
    }
    cdr_free(meta.get(), sample);
  }
}

TEST(XcdrDecode, ElementsWithoutWireBytesAreCapped) {
  // XCDR1: 512 inner sequences, each claiming as many elements as bytes
  // follow its count: half a million elements from 2 KiB.
  const uint32_t inner = 512;
  Bytes payload = {0x00, 0x01, 0x00, 0x00};
  // Appends in little-endian order, to agree with identifier 0x0001 in the payload's header.
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(inner);
  // The first count is 4 * 511 = 2044 and the last is 0, each exactly the number of bytes after
  // it. A check of each count against the remaining bytes would pass them all; it is their sum,
  // 523264, that has to be refused.
  for (uint32_t i = 0; i < inner; ++i) put(4 * (inner - 1 - i));
  for (const char *type : kEmptyElementTypes) {
    Decoded d;
    decode(&d, type, payload);
    EXPECT_EQ(d.rc, CDR_INVALID_DATA) << type;
    // The encoder refuses what the decoder would: one sequence of as many.
    Meta meta = parse(type);
    // 2 * 512 * 512 = 524288 elements, just above the 523264 that the payload claims in total, but
    // here in a single sequence.
    cdr_sequence *one = cdr_sequence_create(2 * inner * inner, sizeof(void *));
    // The slots are filled with null pointers instead of half a million allocated elements, and
    // the length is then raised to the capacity so that all of them count.
    std::memset(one->data, 0, size_t{one->capacity} * sizeof(void *));
    one->length = one->capacity;
    cdr_sequence *outer = cdr_sequence_create(1, sizeof(void *));
    cdr_sequence_add_uptr(outer, reinterpret_cast<uintptr_t>(one));
    void *sample = cdr_alloc(meta.get());
    *static_cast<cdr_sequence **>(sample) = outer;
    LogCapture log;
    for (uint32_t version : {1u, 2u}) {
      EXPECT_LT(xcdr_get_buffer_size_w_version(meta.get(), sample, true, version), 0) << type << " v" << version;
    }
    cdr_free(meta.get(), sample);
  }
}

// An optional sequence holds its presence in its pointer: an empty one that
// was sent arrives as an empty sequence, not as an absent member, and an
// absent one stays absent, whatever the extensibility, version and byte order.
// An external sequence is never absent: sent empty, it arrives as one.
TEST(XcdrDecode, APresentEmptyOptionalSequenceArrivesPresent) {
  struct OptSeqU8 {
    cdr_sequence *q;
    uint8_t b;
  };
  struct Case {
    const char *type;
    bool external;
  };
  for (const Case &c : {Case{"!a{(type=P,member=2,final)<(name=q,optional)i()B(name=b)", false},
                        Case{"!a{(type=P,member=2,appendable)<(name=q,optional)i()B(name=b)", false},
                        Case{"!a{(type=P,member=2,mutable)<(name=q,optional)i()B(name=b)", false},
                        Case{"!a{(type=P,member=2,final)<(name=q,optional)'()B(name=b)", false},
                        Case{"!a{(type=P,member=2,final)<(name=q,external)i()B(name=b)", true},
                        Case{"!a{(type=P,member=2,mutable)<(name=q,external)i()B(name=b)", true}}) {
    Meta meta = parse(c.type);
    ASSERT_TRUE(meta) << c.type;
    for (const bool present : {true, false}) {
      // The pointer is the whole difference between the two samples: a sequence of length 0
      // against null. The sample is on the stack, so its sequence is deleted by hand after the
      // inner loops.
      OptSeqU8 sample{present ? cdr_sequence_create(0, sizeof(int32_t)) : nullptr, 7};
      for (uint32_t version : {1u, 2u}) {
        for (uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
          SCOPED_TRACE(::testing::Message() << c.type << " present " << present << " v" << version << " e" << endian);
          const int64_t size = xcdr_get_buffer_size_w_version(meta.get(), &sample, true, version);
          ASSERT_GT(size, 0);
          Bytes bytes(static_cast<size_t>(size));
          ASSERT_EQ(
              xcdr_serialize_w_version(meta.get(), &sample, bytes.data(), static_cast<uint32_t>(size), endian, version),
              size);
          void *decoded = nullptr;
          ASSERT_EQ(xcdr_deserialize(meta.get(), bytes.data(), static_cast<uint32_t>(size), &decoded), 0);
          const auto &got = *static_cast<const OptSeqU8 *>(decoded);
          // A sender's null external sequence is its empty value: either way back.
          if (present || !c.external) {
            EXPECT_EQ(got.q != nullptr, present);
          }
          if (got.q != nullptr) {
            EXPECT_EQ(cdr_sequence_length(got.q), 0u);
          }
          // In the final types b comes right after q on the wire, so a presence mark or a count
          // read with the wrong size would show up as a wrong b.
          EXPECT_EQ(got.b, 7);
          cdr_free(meta.get(), decoded);
        }
      }
      if (sample.q != nullptr) cdr_sequence_delete(sample.q);
    }
  }
}

}  // namespace
