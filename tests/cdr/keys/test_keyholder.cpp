// Key holders against bytes written by hand (padding commented), key hashes
// against md5sum, and random keyed samples whose key holder copied out of
// every encapsulation equals the one written from the sample.
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_key.h>

#include "cdr/meta/cdr_test_util.h"
#include "test_keyholder_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using korvo::cdr::test::Meta;
using korvo::cdr::test::parse;
using Bytes = std::vector<uint8_t>;

// The structs from here to Derived lay out in memory what the type strings further down describe.
// Members stand in declaration order with natural alignment, and strings and sequences are
// pointers, so a change to one side needs the same change to the other.
struct U32 {
  uint32_t k;
};
struct Str {
  char *s;
};
// Declared b first, while the type string gives b id 2 and a id 1. The sample {2, 1} therefore has
// to come out as a = 1, then b = 2.
struct TwoKeys {
  uint32_t b;
  uint8_t a;
};
struct Mixed {
  int32_t x;
  uint8_t k1;
  char *name;
  uint64_t k2;
};
struct Inner {
  uint16_t p;
  uint8_t q;
};
struct Outer {
  Inner in;
  uint32_t k;
};
// The discriminator comes first and the branches share the storage behind it. Nothing here ties
// the two together, so a sample must set d to the value of the branch it fills.
struct Uni {
  int32_t d;
  union {
    uint16_t x;
    double y;
  };
};
struct KeyedUnion {
  Uni u;
};
struct SeqHolder {
  cdr_sequence *q;
};
struct Elem {
  uint8_t a;
  uint32_t b;
};
// The type string puts both members in a base structure and adds none of its own. The sample is
// flat, with the base's members at the front.
struct Derived {
  int32_t a;
  uint8_t b;
};

char kAbc[] = "abc";
char kName[] = "zz";
U32 one{1};
Str abc{kAbc};
TwoKeys two_keys{2, 1};
// k2 has eight different bytes, so a wrong byte order or a shifted copy shows in the comparison. x
// and name are not keys and must leave no trace in the holder.
Mixed mixed{-1, 7, kName, 0x0102030405060708ull};
Outer outer{{0x0A0B, 0x0C}, 5};
// Discriminator 2 selects y in both union types. The double 1.0 is 3F F0 followed by six zero
// bytes in big-endian order, which the table below spells out.
KeyedUnion union_y{{2, {.y = 1.0}}};
Elem kElem1{1, 2};
Elem kElem2{3, 4};
// A sequence of structures holds pointers to its elements, not the elements themselves. The 8 in
// kElemSeq is therefore the size of a pointer on a 64-bit platform.
Elem *kElems[] = {&kElem1, &kElem2};
cdr_sequence kElemSeq = {kElems, 2, 2, 8, nullptr, nullptr};
SeqHolder seq_of_structs{&kElemSeq};
Derived derived{42, 7};

const char *const kU32 = "!a{(type=P,member=1)I(name=k,key)";
const char *const kStr = "!a{(type=P,member=1)'(name=s,key)";
// The ids run against the declaration order on purpose: a holder written in declaration order
// would start with b and fail the comparison.
const char *const kTwoKeys = "!a{(type=P,member=2)I(name=b,id=2,key)B(name=a,id=1,key)";
const char *const kMixedMutable = "!a{(type=P,member=4,mutable)i(name=x)B(name=k1,key)'(name=name)L(name=k2,key)";
// The inner structure marks no member as key although it is itself a key member of the outer one,
// so p and q both count.
const char *const kNested =
    "!a{(type=P,member=2,appendable){(name=in,type=I,member=2,key)S(name=p)B(name=q)I(name=k,key)";
const char *const kUnionKey =
    "!a{(type=P,member=1)u(name=u,type=U,member=2,discriminator_type=i,key)S(name=x,discriminator_value=1)"
    "d(name=y,discriminator_value=2)";
// Differs from kUnionKey only in discriminator_key=1. Both are used with union_y, and the holder
// shrinks from 12 bytes (4 + 8) to the 4 of the discriminator.
const char *const kUnionDiscKey =
    "!a{(type=P,member=1)u(name=u,type=U,member=2,discriminator_type=i,discriminator_key=1,key)"
    "S(name=x,discriminator_value=1)d(name=y,discriminator_value=2)";
const char *const kDerivedKeyedBase =
    "!a{(type=D,member=1,mutable,inherit){(type=B,member=1,mutable)i(name=a,key)B(name=b)";
const char *const kSeqOfStructs = "!a{(type=P,member=1)<(name=q,key){(type=E,member=2,mutable)B(name=a)I(name=b)";

// How a type hashes its key: by the longest key holder its bounds allow,
// not by one sample's.
enum class Hash { kPadded, kMd5 };

// One row of the table. The sample pointer is untyped, so nothing but the author of a row ensures
// that it has the layout the meta string describes.
struct Case {
  const char *what;
  const char *meta;
  const void *sample;
  Bytes holder;
  Hash hash = Hash::kPadded;
};

// Holders are big-endian and carry no encapsulation header. In the last row the DHEADER counts
// what follows it: 4 bytes of length plus two elements of 8 make 20 (0x14), and the whole holder
// is 24 bytes.
const Case kCases[] = {
    {"uint32 key", kU32, &one, {0x00, 0x00, 0x00, 0x01}},
    {"unbounded string key", kStr, &abc, {0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x00}, Hash::kMd5},
    {"keys in member-id order",
     kTwoKeys,
     &two_keys,
     {0x01,                      // a (id 1)
      0x00, 0x00, 0x00,          // padding to 4
      0x00, 0x00, 0x00, 0x02}},  // b (id 2)
    {"mutable type: no headers, non-keys left out",
     kMixedMutable,
     &mixed,
     {0x07,                                              // k1
      0x00, 0x00, 0x00,                                  // padding: 8-byte values align to 4
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},  // k2
    {"keyless nested structure: all its members",
     kNested,
     &outer,
     {0x0A, 0x0B,                // in.p
      0x0C,                      // in.q
      0x00,                      // padding
      0x00, 0x00, 0x00, 0x05}},  // k
    {"union key: discriminator and branch",
     kUnionKey,
     &union_y,
     {0x00, 0x00, 0x00, 0x02,                            // discriminator
      0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // y, aligned to 4
    {"union whose discriminator is the key", kUnionDiscKey, &union_y, {0x00, 0x00, 0x00, 0x02}},
    {"key of the base part", kDerivedKeyedBase, &derived, {0x00, 0x00, 0x00, 0x2A}},
    {"sequence of mutable structures",
     kSeqOfStructs,
     &seq_of_structs,
     {0x00, 0x00, 0x00, 0x14,                          // DHEADER: 20 bytes
      0x00, 0x00, 0x00, 0x02,                          // length
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // {a, padding, b}, no headers
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},
     Hash::kMd5},  // an unbounded sequence
};

// The digest of bytes as the md5sum tool computes it.
Bytes md5sum(const Bytes &bytes) {
  // A writable array, not a pointer to a literal, because mkstemp replaces the six X characters in
  // place with the name it chose.
  char path[] = "/tmp/keyholder-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // A short write counts as a failure: the digest of part of the bytes would look valid and
  // mislead the comparison.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  Bytes digest;
  // The command runs only if the file was written in full; otherwise p is null and the digest
  // stays empty. The tool prints the hex digits first and the file name after a space, so reading
  // one word is enough.
  if (FILE *p = written ? popen((std::string("md5sum ") + path).c_str(), "r") : nullptr; p != nullptr) {
    // 32 hex digits and the terminating NUL. The width in %32s keeps the read inside the array.
    char hex[33] = {};
    if (std::fscanf(p, "%32s", hex) == 1) {
      // Two digits make one byte: the characters "2a" at hex + 2 * i become 0x2A.
      for (int i = 0; i < 16; ++i)
        digest.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
    }
    pclose(p);
  }
  // Reached on each path once the file exists, also when the write or the command failed, so no
  // temporary file stays behind.
  std::remove(path);
  // Empty when something went wrong. Callers compare it with 16 bytes of hash, so a failure to run
  // the tool fails the test and cannot pass as agreement.
  return digest;
}

// GoogleTest finds this overload through the namespace of Case and prints the row's label instead
// of dumping the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.what;
}

class KeyHolderCases : public testing::TestWithParam<Case> {};

// Takes each row through four steps: holder size and bytes, key hash, the hash recomputed from a
// serialized key, and the holder extracted from full payloads in both versions and byte orders.
TEST_P(KeyHolderCases, HolderHashAndExtraction) {
  const Case &c = GetParam();
  Meta meta = parse(c.meta);
  ASSERT_TRUE(meta) << c.meta;
  const auto size = static_cast<int64_t>(c.holder.size());
  EXPECT_EQ(xcdr_get_keyholder_size(meta.get(), c.sample), size);
  // Filled with 0xCC so that padding the serializer skips shows up: in the row with a at id 1,
  // bytes 1 to 3 must be written as zeros, not left as they were.
  Bytes holder(64, 0xCC);
  ASSERT_EQ(xcdr_serialize_keyholder(meta.get(), c.sample, holder.data(), 64), size);
  holder.resize(c.holder.size());
  EXPECT_EQ(holder, c.holder);

  uint8_t hash[16];
  // The false leaves the choice between padding and MD5 to the type; true would ask for the digest
  // whatever the type allows.
  ASSERT_EQ(xcdr_get_keyhash(meta.get(), c.sample, false, hash), 0);
  Bytes padded = c.holder;
  // Zeros fill the holder up to the 16 bytes of a hash. The 24-byte holder of the sequence row is
  // cut here instead, which does no harm because that row expects MD5 and does not use padded.
  padded.resize(16, 0);
  EXPECT_EQ(Bytes(hash, hash + 16), c.hash == Hash::kPadded ? padded : md5sum(c.holder));

  // The serialized key a dispose carries names the same instance.
  for (const uint32_t version : {1u, 2u}) {
    Bytes key(256);
    const int64_t n = xcdr_serialize_key(meta.get(), c.sample, version, key.data(), 256);
    // More than 4, since the encapsulation header alone takes 4 bytes and at least one key byte
    // must follow it.
    ASSERT_GT(n, 4) << "XCDR" << version;
    // A null buffer of size 0 asks only for the length, which must be the one the real write
    // returned.
    EXPECT_EQ(xcdr_serialize_key(meta.get(), c.sample, version, nullptr, 0), n);
    uint8_t of_key[16];
    ASSERT_EQ(xcdr_keyhash_of_key(meta.get(), key.data(), static_cast<uint32_t>(n), false, of_key), 0);
    EXPECT_EQ(Bytes(of_key, of_key + 16), Bytes(hash, hash + 16)) << "XCDR" << version;
  }

  for (const uint32_t version : {1u, 2u}) {
    for (const uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
      Bytes payload(256);
      const int64_t n = xcdr_serialize_w_version(meta.get(), c.sample, payload.data(), 256, endian, version);
      ASSERT_GT(n, 0);
      Bytes extracted(64, 0xCC);
      // The holder has to be the same big-endian bytes whatever the version and byte order of the
      // payload, so extraction must swap little-endian values and drop DHEADERs and member
      // headers.
      ASSERT_EQ(xcdr_extract_keyholder(meta.get(), extracted.data(), 64, payload.data(), static_cast<uint32_t>(n)),
                size)
          << "XCDR" << version << " endian " << endian;
      extracted.resize(c.holder.size());
      EXPECT_EQ(extracted, c.holder) << "XCDR" << version << " endian " << endian;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyHolderCases, testing::ValuesIn(kCases));

TEST(KeyHash, SeventeenBytesAndAskedDigestsAreMd5) {
  Meta meta = parse(kStr);
  // Twelve characters and the NUL make 13 bytes, plus 4 for the length: one byte more than a key
  // hash can hold.
  char twelve[] = "abcdefghijkl";  // 4 + 13 bytes: a 17-byte key holder
  const Str sample{twelve};
  Bytes holder(17);
  // The buffer has exactly the needed size, so this also checks that an exact fit is accepted.
  ASSERT_EQ(xcdr_serialize_keyholder(meta.get(), &sample, holder.data(), 17), 17);
  const Bytes expected = md5sum(holder);
  // Checked apart from the hash, so that a failure to run md5sum is told from a wrong digest.
  ASSERT_EQ(expected.size(), 16u);
  uint8_t hash[16];
  ASSERT_EQ(xcdr_get_keyhash(meta.get(), &sample, false, hash), 0);
  EXPECT_EQ(Bytes(hash, hash + 16), expected);

  const Bytes short_holder = {0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x00};
  // With true the caller asks for MD5 itself. The digest covers the 8 bytes of the holder alone,
  // without the zeros that would pad it to 16.
  ASSERT_EQ(xcdr_get_keyhash(meta.get(), &abc, true, hash), 0);
  EXPECT_EQ(Bytes(hash, hash + 16), md5sum(short_holder));
}

// The hash follows the longest key holder the key type allows: padded when
// that fits in 16 bytes, MD5 otherwise, whatever the sample's own key holder.
struct BoundCase {
  const char *what;
  const char *meta;
  // Whether the longest holder the type allows takes 16 bytes or less.
  bool fits;
};

// The rows sit close to the limit. A string<11> needs 4 + 11 + 1 = 16 bytes and fits, a string<12>
// needs 17. The octet before a string<8> would make 14 bytes without the 3 of padding for the
// length's alignment, but makes 17 with them. A sequence of octets has no NUL, so a bound of 12
// still fits.
const BoundCase kBoundCases[] = {
    {"int32", "!a{(type=P,member=1)i(name=k,key)", true},
    {"int64 and int32 (8 + 4)", "!a{(type=P,member=2)l(name=a,key)i(name=b,key)", true},
    {"string<8> (4 + 9)", "!a{(type=P,member=1)'(name=k,maximum=8,key)", true},
    {"string<11> (4 + 12, exactly 16)", "!a{(type=P,member=1)'(name=k,maximum=11,key)", true},
    {"string<12> (4 + 13)", "!a{(type=P,member=1)'(name=k,maximum=12,key)", false},
    {"string<128>", "!a{(type=P,member=1)'(name=k,maximum=128,key)", false},
    {"unbounded string", "!a{(type=P,member=1)'(name=k,key)", false},
    {"octet then string<8>: padding counts (1 + 3 + 13)", "!a{(type=P,member=2)B(name=a,key)'(name=k,maximum=8,key)",
     false},
    {"sequence<octet,12> (4 + 12)", "!a{(type=P,member=1)<(name=k,maximum=12,key)B()", true},
    {"unbounded sequence", "!a{(type=P,member=1)<(name=k,key)B()", false},
    {"non-key string<128> beside an int32 key", "!a{(type=P,member=2)i(name=k,key)'(name=s,maximum=128)", true},
};

void PrintTo(const BoundCase &c, std::ostream *os) {
  *os << c.what;
}

class KeyHashBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(KeyHashBounds, LongestKeyHolderDecides) {
  const BoundCase &c = GetParam();
  Meta meta = parse(c.meta);
  ASSERT_TRUE(meta) << c.meta;
  EXPECT_EQ(xcdr_keyholder_fits_keyhash(meta.get()), c.fits);
  // A sample of zeros: its own key holder is short in every case.
  Bytes sample(meta->size, 0);
  // In the sample of zeros, strings and sequences are null pointers. A null key string still takes
  // room in the holder, so the size is above 0 in each row.
  const int64_t size = xcdr_get_keyholder_size(meta.get(), sample.data());
  ASSERT_GT(size, 0);
  // Keeps the test meaningful: every holder here would fit in the hash, so an MD5 result can come
  // only from the type's bounds and not from the sample's length.
  ASSERT_LE(size, 16);
  Bytes holder(static_cast<size_t>(size));
  ASSERT_EQ(xcdr_serialize_keyholder(meta.get(), sample.data(), holder.data(), static_cast<uint32_t>(size)), size);
  Bytes padded = holder;
  padded.resize(16, 0);
  uint8_t hash[16];
  ASSERT_EQ(xcdr_get_keyhash(meta.get(), sample.data(), false, hash), 0);
  EXPECT_EQ(Bytes(hash, hash + 16), c.fits ? padded : md5sum(holder));
}

INSTANTIATE_TEST_SUITE_P(Table, KeyHashBounds, testing::ValuesIn(kBoundCases));

// A key-only payload as another implementation sends it for a final type:
// the key members alone in the sample's own encoding.
TEST(SerializedKey, ForeignKeyOnlyPayloadsNameTheInstance) {
  Meta keyed_seq = parse("!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()");
  Meta named = parse("!a{(type=P,member=2)i(name=x)'(name=k,maximum=128,key)");
  ASSERT_TRUE(keyed_seq && named);
  // 42 is 0x2A. The hash is big-endian and padded with zeros whichever byte order the payload
  // used, so one expected value serves two payloads.
  const Bytes keyval_42 = {0x00, 0x00, 0x00, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The bound of 128 allows a holder of 4 + 129 bytes, so even the 8 bytes of "abc" are hashed
  // with MD5. The digest is taken over the big-endian holder, not over the little-endian payload.
  const Bytes abc_digest = md5sum({0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x00});
  struct {
    const char *what;
    const cdr_meta *meta;
    Bytes payload;
    Bytes hash;
  } const cases[] = {
      {"XCDR1 little endian", keyed_seq.get(), {0x00, 0x01, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00}, keyval_42},
      {"XCDR2 big endian", keyed_seq.get(), {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}, keyval_42},
      {"bounded string, XCDR1",
       named.get(),
       {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00},
       abc_digest},
  };
  for (const auto &c : cases) {
    uint8_t hash[16];
    // The payload holds a header and the key members only. Reading it as a full sample would fail:
    // in KeyedSeq the first 4 bytes would be taken for seq, and nothing would be left for keyval.
    ASSERT_EQ(xcdr_keyhash_of_key(c.meta, c.payload.data(), static_cast<uint32_t>(c.payload.size()), false, hash), 0)
        << c.what;
    EXPECT_EQ(Bytes(hash, hash + 16), c.hash) << c.what;
  }
  // Short or foreign bytes are refused, not read past.
  const uint8_t cut[] = {0x00, 0x01, 0x00, 0x00, 0x2A, 0x00};
  uint8_t hash[16];
  EXPECT_NE(xcdr_keyhash_of_key(keyed_seq.get(), cut, sizeof cut, false, hash), 0);
  EXPECT_EQ(xcdr_keyhash_of_key(nullptr, cut, sizeof cut, false, hash), CDR_INVALID_ARGUMENT);
}

TEST(KeyHolder, NullArgumentsAndShortBuffers) {
  Meta meta = parse(kU32);
  uint8_t out[4];
  EXPECT_EQ(xcdr_get_keyholder_size(nullptr, &one), CDR_INVALID_ARGUMENT);
  // A null sample has size 0 and is no error here, while the serializing call two lines down
  // refuses it.
  EXPECT_EQ(xcdr_get_keyholder_size(meta.get(), nullptr), 0);
  EXPECT_EQ(xcdr_serialize_keyholder(nullptr, &one, out, 4), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_serialize_keyholder(meta.get(), nullptr, out, 4), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_serialize_keyholder(meta.get(), &one, nullptr, 4), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_serialize_keyholder(meta.get(), &one, out, 3), CDR_OUT_OF_BUFFER);
  const uint8_t payload[] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(xcdr_extract_keyholder(nullptr, out, 4, payload, 8), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_extract_keyholder(meta.get(), nullptr, 4, payload, 8), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_extract_keyholder(meta.get(), out, 4, nullptr, 8), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_extract_keyholder(meta.get(), out, 3, payload, 8), CDR_OUT_OF_BUFFER);
  // Three bytes do not even hold the 4-byte encapsulation header. The call before it has a whole
  // payload but one byte too little room for the holder; both give the same code.
  EXPECT_EQ(xcdr_extract_keyholder(meta.get(), out, 4, payload, 3), CDR_OUT_OF_BUFFER);
  ASSERT_EQ(xcdr_extract_keyholder(meta.get(), out, 4, payload, 8), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x00, 0x00, 0x01}));
  uint8_t hash[16];
  EXPECT_EQ(xcdr_get_keyhash(meta.get(), nullptr, false, hash), CDR_INVALID_ARGUMENT);
  EXPECT_EQ(xcdr_keyhash_of_keyholder(nullptr, 1, false, hash), CDR_INVALID_ARGUMENT);
  // A null pointer is accepted when the length is 0, because there are no bytes to read; with
  // length 1, as above, it is an error.
  EXPECT_EQ(xcdr_keyhash_of_keyholder(nullptr, 0, false, hash), 0);
}

// A thousand random keyed samples of random types: the key holder copied
// out of each of the four encapsulations is the one written from the sample.
TEST(KeyHolder, ExtractionAgreesWithSerializationOnRandomSamples) {
  // A fixed seed, so a failing type comes up again on the next run.
  std::mt19937 rng(112);
  korvo::cdr::test::KeyedTypeGen types(rng);
  int samples = 0;
  // Ten samples for each type, so 100 types in all.
  while (samples < 1000) {
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    for (int i = 0; i < 10; ++i, ++samples) {
      void *sample = korvo::cdr::test::random_sample(rng, meta.get());
      const int64_t size = xcdr_get_keyholder_size(meta.get(), sample);
      ASSERT_GE(size, 0);
      // The spare byte keeps data() from being null when the holder is empty, since a null output
      // is refused. The call is still told the exact size, so it must manage without the extra
      // byte.
      Bytes expected(static_cast<size_t>(size) + 1);
      ASSERT_EQ(xcdr_serialize_keyholder(meta.get(), sample, expected.data(), static_cast<uint32_t>(size)), size);
      expected.resize(static_cast<size_t>(size));
      for (const uint32_t version : {1u, 2u}) {
        for (const uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
          Bytes payload(static_cast<size_t>(xcdr_get_buffer_size_w_version(meta.get(), sample, true, version)));
          const int64_t n = xcdr_serialize_w_version(meta.get(), sample, payload.data(),
                                                     static_cast<uint32_t>(payload.size()), endian, version);
          ASSERT_GT(n, 0) << korvo::cdr::test::write(meta.get());
          // One byte more than needed, and the call is told so: the returned length then reflects
          // the holder and not the room it was given.
          Bytes got(static_cast<size_t>(size) + 1);
          ASSERT_EQ(xcdr_extract_keyholder(meta.get(), got.data(), static_cast<uint32_t>(got.size()), payload.data(),
                                           static_cast<uint32_t>(n)),
                    size)
              << korvo::cdr::test::write(meta.get()) << " XCDR" << version << " endian " << endian;
          got.resize(static_cast<size_t>(size));
          ASSERT_EQ(got, expected) << korvo::cdr::test::write(meta.get()) << " XCDR" << version;
        }
      }
      cdr_free(meta.get(), sample);
    }
  }
}

// A type's compiled plan writes the key holder straight from the sample
// where its keys are numbers of the structure's own that fit a key hash, and
// declines the rest: on random types and samples every holder it writes is
// the walker's, and a table of types shows which ones it takes. It also
// reads the holder from payloads where the keys lie at fixed places.
TEST(KeyHolder, PlanWritesTheWalkersHolderOrDeclines) {
  // Hides the Case of the table above inside this test; here a row needs only the type and the
  // length the plan should return.
  struct Case {
    const char *text;
    int32_t direct_length;  // -1: declined
  };
  // Lengths follow from alignment and id order. In the second row k1 takes 1 byte, padding 3 and
  // k2 8, so 12. In the third, b comes first by id and a follows without padding, giving 5; in
  // declaration order it would be 1 + 3 + 4 = 8.
  const Case cases[] = {
      {"!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()", 4},
      {"!a{(type=T,member=4)i(name=x)B(name=k1,key)'(name=name)L(name=k2,key)", 12},
      {"!a{(type=T,member=2,appendable)B(name=a,key,id=9)I(name=b,key,id=3)", 5},  // by id: b, then a
      {"!a{(type=T,member=2,mutable)B(name=a,key,id=9)I(name=b,key,id=3)", -1},    // no plan of its own
      {"!a{(type=T,member=3)d(name=a,key)l(name=b,key)s(name=c)", 16},
      {"!a{(type=T,member=3)d(name=a,key)l(name=b,key)s(name=c,key)", -1},  // 18 bytes: hashed by MD5
      {"!a{(type=T,member=1)'(name=s,key)", -1},
      {"!a{(type=T,member=1)z(name=flag,key)", -1},
      {"!a{(type=T,member=1)e(name=e,key,type=E,member=2)z(name=A)z(name=B)", -1},
      {"!a{(type=T,member=2){(name=in,key,type=In,member=1)I(name=v)I(name=k,key)", -1},
      {"!a{(type=T,member=1)I(name=v)", -1},  // no key
  };
  for (const Case &c : cases) {
    Meta meta = parse(c.text);
    ASSERT_TRUE(meta) << c.text;
    // A plan is made for each type, also where it declines to write holders. Declining shows only
    // in the -1 of the call below.
    xcdr_plan *plan = xcdr_plan_create(meta.get());
    ASSERT_NE(plan, nullptr) << c.text;
    void *sample = cdr_alloc(meta.get());
    // This overwrites the string and sequence pointers as well, so until the sample is zeroed
    // again nothing may follow them. It works because the plan and the walker read only numeric
    // keys in the rows compared here.
    std::memset(sample, 0xA5, meta->size);  // the key bytes: what the holder must carry
    uint8_t holder[XCDR_KEYHASH_LENGTH];
    EXPECT_EQ(xcdr_plan_keyholder(plan, sample, holder), c.direct_length) << c.text;
    if (c.direct_length >= 0) {
      Bytes walked(static_cast<size_t>(c.direct_length));
      ASSERT_EQ(xcdr_serialize_keyholder(meta.get(), sample, walked.data(), c.direct_length), c.direct_length);
      EXPECT_EQ(Bytes(holder, holder + c.direct_length), walked) << c.text;
      // The plan must also clear the bytes behind the holder, up to 16, so that the buffer can
      // serve as a padded key hash as it stands.
      EXPECT_EQ(Bytes(holder + c.direct_length, holder + XCDR_KEYHASH_LENGTH),
                Bytes(XCDR_KEYHASH_LENGTH - c.direct_length, 0));
    }
    // Replaces the 0xA5 pointers with nulls before the free, which would otherwise follow them to
    // addresses that were never allocated.
    std::memset(sample, 0, meta->size);
    cdr_free(meta.get(), sample);
    xcdr_plan_free(plan);
  }
  // &cases is merely some non-null address: the null plan has to be noticed before the sample or
  // the null output is touched.
  EXPECT_EQ(xcdr_plan_keyholder(nullptr, &cases, nullptr), -1);

  // ddsperf's type from another vendor's writer: no key hash on the wire,
  // the holder read where the key lies in each encapsulation; cut short or
  // with a DHEADER that stops before the key, the plan declines.
  {
    Meta meta = parse(cases[0].text);
    xcdr_plan *plan = xcdr_plan_create(meta.get());
    void *sample = cdr_alloc(meta.get());
    // Index 1 is keyval, at offset 4 behind seq. Its four bytes differ, so a holder left in
    // little-endian order would read 4, 3, 2, 1.
    static_cast<uint32_t *>(sample)[1] = 0x01020304;
    const Bytes expected{1, 2, 3, 4};
    for (const uint32_t version : {1u, 2u}) {
      for (const uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
        Bytes payload(64);
        const int64_t n =
            xcdr_serialize_w_version(meta.get(), sample, payload.data(), uint32_t(payload.size()), endian, version);
        ASSERT_GT(n, 0);
        uint8_t holder[XCDR_KEYHASH_LENGTH];
        ASSERT_EQ(xcdr_plan_keyholder_of_payload(plan, payload.data(), uint32_t(n), holder), 4);
        EXPECT_EQ(Bytes(holder, holder + 4), expected) << "XCDR" << version << " endian " << endian;
        // 16 bytes for version 2 and 12 for version 1. One byte less cuts off the last byte of
        // keyval, the nearest miss the plan has to notice.
        const uint32_t needed = version == 2 ? 4 + 4 + 8 : 4 + 8;  // header, DHEADER, seq, keyval
        EXPECT_EQ(xcdr_plan_keyholder_of_payload(plan, payload.data(), needed - 1, holder), -1);
        if (version == 2) {
          // Writes the length 7 in the payload's own byte order: 4 bytes of seq and 3 of keyval.
          // The full size n is still passed, so only the DHEADER can tell the plan to stop.
          payload[endian == XCDR_LITTLE_ENDIAN ? 4 : 7] = 7;  // the DHEADER ends inside keyval
          payload[endian == XCDR_LITTLE_ENDIAN ? 5 : 6] = 0;
          payload[endian == XCDR_LITTLE_ENDIAN ? 6 : 5] = 0;
          payload[endian == XCDR_LITTLE_ENDIAN ? 7 : 4] = 0;
          EXPECT_EQ(xcdr_plan_keyholder_of_payload(plan, payload.data(), uint32_t(n), holder), -1);
        }
      }
    }
    // In a parameter list each member carries its own header and may lie anywhere, so there is no
    // fixed place to read. The 16 bytes would be long enough, which leaves the encapsulation id as
    // the reason to decline.
    const uint8_t parameter_list[16] = {0, XCDR_ID_PL_CDR_LE, 0, 0};
    uint8_t holder[XCDR_KEYHASH_LENGTH];
    EXPECT_EQ(xcdr_plan_keyholder_of_payload(plan, parameter_list, sizeof parameter_list, holder), -1);
    cdr_free(meta.get(), sample);
    xcdr_plan_free(plan);
  }

  std::mt19937 rng(113);
  korvo::cdr::test::KeyedTypeGen types(rng);
  // These count how often the plan answered. Declining is allowed throughout the loop, so without
  // the counts a plan that declined everything would pass.
  int direct = 0;
  int from_payload = 0;
  for (int t = 0; t < 2000; ++t) {
    const std::string text = types.root();
    Meta meta = parse(text);
    ASSERT_TRUE(meta) << text;
    xcdr_plan *plan = xcdr_plan_create(meta.get());
    ASSERT_NE(plan, nullptr) << text;
    for (int i = 0; i < 4; ++i) {
      void *sample = korvo::cdr::test::random_sample(rng, meta.get());
      uint8_t holder[XCDR_KEYHASH_LENGTH];
      const int32_t n = xcdr_plan_keyholder(plan, sample, holder);
      // A decline is accepted without asking why; which types must be taken is settled by the
      // table above.
      if (n >= 0) {
        ++direct;
        ASSERT_EQ(xcdr_get_keyholder_size(meta.get(), sample), n) << text;
        Bytes walked(static_cast<size_t>(n) + 1);
        ASSERT_EQ(xcdr_serialize_keyholder(meta.get(), sample, walked.data(), static_cast<uint32_t>(walked.size())), n);
        walked.resize(static_cast<size_t>(n));
        ASSERT_EQ(Bytes(holder, holder + n), walked) << text;
      }
      // From each encapsulation the walker writes, the holder the plan
      // reads is the one the decoding extraction gives, or none.
      for (const uint32_t version : {1u, 2u}) {
        for (const uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
          Bytes payload(static_cast<size_t>(xcdr_get_buffer_size_w_version(meta.get(), sample, true, version)));
          const int64_t size =
              xcdr_serialize_w_version(meta.get(), sample, payload.data(), uint32_t(payload.size()), endian, version);
          ASSERT_GT(size, 0) << text;
          uint8_t read[XCDR_KEYHASH_LENGTH];
          const int32_t m = xcdr_plan_keyholder_of_payload(plan, payload.data(), uint32_t(size), read);
          // The plan may decline a payload even if it wrote the holder from the sample, or the
          // reverse, so the two counts are kept apart.
          if (m < 0) continue;
          ++from_payload;
          // Larger than the 16 bytes a plan can return, so a longer holder comes out at its real
          // length and differs from m, instead of failing for lack of room.
          uint8_t extracted[64];
          ASSERT_EQ(xcdr_extract_keyholder(meta.get(), extracted, sizeof extracted, payload.data(), uint32_t(size)), m)
              << text;
          ASSERT_EQ(Bytes(read, read + m), Bytes(extracted, extracted + m)) << text << " XCDR" << version;
        }
      }
      cdr_free(meta.get(), sample);
    }
    xcdr_plan_free(plan);
  }
  // Out of 2000 types with 4 samples each, so 8000 attempts; the payload count below has four
  // encapsulations per sample, 32000 attempts.
  EXPECT_GT(direct, 200);  // the random types do exercise the direct holder
  EXPECT_GT(from_payload, 200);
}

}  // namespace
