// Type support object: creation paths, registration with a type registry,
// the type hash, generated singletons (cycles, concurrent first use),
// serialization, keys, the operations table and dumps.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>
#include <korvodds/typesupport.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_key.h>

#include "config.h"
#include "rtps_time.h"
#include "type_registry.h"
#include "typesupport_internal.h"
#include "stream_capture.h"

// The participant is not built yet: a test participant is its registry.
extern "C" TypeRegistry *DomainParticipant_get_type_registry(struct dds_DomainParticipant *participant) {
  return reinterpret_cast<TypeRegistry *>(participant);
}

namespace {

// Owns one type support for a scope. A test that deletes the object itself must set `p` to null,
// or the destructor would delete it a second time.
struct Ts {
  dds_TypeSupport *p;
  explicit Ts(dds_TypeSupport *ts) : p(ts) {}
  ~Ts() {
    if (p != nullptr) dds_TypeSupport_delete(p);
  }
};

// Routes the library logger to a memory stream for one test.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_TRUE(logger_init());
    // The stream allocates its own buffer and publishes it through data_ and size_, which are
    // valid only after a flush or close.
    stream_ = open_memstream(&data_, &size_);
    glog_config config;
    glog_copy_default_config_stdout(&config);
    config.stream = stream_;
    config.flush = true;
    log_ = glog_create(&config);
    log_->file = stream_;  // the standard-output kind writes to its file
    // Saved before the swap so that the destructor can put the earlier logger back.
    saved_ = KORVODDS_LOG;
    KORVODDS_LOG = log_;
  }
  ~LogCapture() {
    // The order matters: the global stops pointing at log_ before log_ is destroyed, the stream is
    // closed once no logger uses it, and the buffer is freed last because fclose may still write
    // to it.
    KORVODDS_LOG = saved_;
    glog_destroy(log_);
    std::fclose(stream_);
    std::free(data_);
  }
  std::string text() {
    // Without the flush, data_ and size_ could miss the latest output or not be set at all.
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  FILE *stream_ = nullptr;
  char *data_ = nullptr;
  size_t size_ = 0;
  glog *log_ = nullptr;
  glog *saved_ = nullptr;
};

// Sets TYPEHASH_METHOD for one scope.
class HashMethod {
 public:
  explicit HashMethod(uint32_t method) {
    EXPECT_TRUE(logger_init());
    // Kept for the destructor, so a test can use a different method in each block without
    // affecting the tests after it.
    saved_ = KORVODDS_CONFIG->extra.typehash_method;
    KORVODDS_CONFIG->extra.typehash_method = method;
  }
  ~HashMethod() { KORVODDS_CONFIG->extra.typehash_method = saved_; }

 private:
  uint32_t saved_;
};

// Two types with a single int32 member; they differ in type name and in the key mark, so their
// metastrings differ as well.
const char *const kInt = "!a{(type=I,member=1,final)i(name=v)";
const char *const kIntKeyed = "!a{(type=K,member=1,final)i(name=v,key)";

TEST(TypeSupport, CreationPaths) {
  Ts whole(dds_TypeSupport_create(kInt));
  ASSERT_NE(whole.p, nullptr);
  EXPECT_STREQ(dds_TypeSupport_get_type_name(whole.p), "I");
  // Four bytes of encapsulation header plus four for the int32.
  EXPECT_EQ(whole.p->xcdr1_size, 8u);
  EXPECT_EQ(whole.p->xcdr2_size, 8u);
  EXPECT_FALSE(whole.p->keyed);
  EXPECT_TRUE(dds_TypeSupport_is_plain(whole.p));
  const std::string text = kIntKeyed;
  // Cuts after 1, 4, 7 and so on characters, so that many pieces end in the middle of a word; that
  // works only if the pieces are joined before they are parsed.
  for (size_t cut = 1; cut < text.size(); cut += 3) {
    std::string a = text.substr(0, cut), b = text.substr(cut);
    const char *pieces[] = {a.c_str(), b.c_str()};
    Ts joined(dds_TypeSupport_create2(pieces, 2));
    ASSERT_NE(joined.p, nullptr) << cut;
    EXPECT_TRUE(joined.p->keyed);
  }
  EXPECT_EQ(dds_TypeSupport_early_create2(nullptr, 0), nullptr);
  const char *none[] = {nullptr};
  EXPECT_EQ(dds_TypeSupport_early_create2(none, 0), nullptr);
  // In turn: no leading marker, an unknown letter after the "!", nothing at all, and a header that
  // breaks off.
  for (const char *bad : {"{(type=I,member=1)i(name=v)", "!x{(type=I,member=1)i(name=v)", "", "!a{(type"})
    EXPECT_EQ(dds_TypeSupport_create(bad), nullptr) << bad;
  Ts text_member(dds_TypeSupport_create("!a{(type=S,member=1)'(name=s)"));
  // A string has no fixed length, so the size is reported as 0 and the type is not plain.
  EXPECT_EQ(text_member.p->xcdr1_size, 0u);
  EXPECT_FALSE(dds_TypeSupport_is_plain(text_member.p));
  EXPECT_EQ(dds_TypeSupport_raw_create_w_typehash(nullptr, 1), nullptr);
}

TEST(TypeSupport, LayoutFailureFailsInitialization) {
  // Both members claim id 1. The text itself parses, so early creation succeeds and the clash
  // shows only when the layout is made in early_initialize.
  const char *duplicate = "!a{(type=D,member=2)i(name=a,id=1)i(name=b,id=1,key)";
  EXPECT_EQ(dds_TypeSupport_create(duplicate), nullptr);
  Ts early(dds_TypeSupport_early_create(duplicate));
  ASSERT_NE(early.p, nullptr);
  EXPECT_EQ(dds_TypeSupport_early_initialize(early.p), 1);
  EXPECT_FALSE(early.p->keyed);  // the key test never ran
  EXPECT_EQ(early.p->metastring, nullptr);
}

TEST(TypeSupport, NamesAndClone) {
  Ts ts(dds_TypeSupport_create(kInt));
  std::string long_name(300, 'n');
  EXPECT_EQ(dds_TypeSupport_set_name(ts.p, long_name.c_str()), 0);
  char buffer[256];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(dds_TypeSupport_get_name(ts.p, buffer), 0);
  // Compared by explicit length because the 300-character name fills all 255 bytes and no
  // terminator is written.
  EXPECT_EQ(std::string(buffer, 255), long_name.substr(0, 255));
  EXPECT_EQ(buffer[255], 'x');  // a bounded copy of 255 bytes
  dds_TypeSupport_Operations ops{};
  // Pointing the context at the object itself lets the test see that cloning redirects it to the
  // copy instead of leaving it on the original.
  ops.context = ts.p;
  EXPECT_TRUE(dds_TypeSupport_set_operations(ts.p, &ops));
  dds_TypeSupport *copy = dds_TypeSupport_clone(ts.p);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ops.context, copy);
  // The original goes first, so the reads that follow succeed only if the copy owns its type name
  // and metastring.
  dds_TypeSupport_delete(ts.p);
  ts.p = nullptr;
  EXPECT_STREQ(dds_TypeSupport_get_type_name(copy), "I");
  EXPECT_NE(copy->metastring, nullptr);
  copy->ops.context = nullptr;
  void *sample = dds_TypeSupport_alloc(copy);
  EXPECT_NE(sample, nullptr);
  dds_TypeSupport_free(copy, sample);
  dds_TypeSupport_delete(copy);
}

// Lower-case digits, two for each byte, to match what md5sum prints.
std::string hex(const uint8_t *bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// Checks the hash against an independent tool: the metastring goes to a temporary file, md5sum
// reads it, and the two digests are compared as text.
TEST(TypeSupport, TypeHashIsMd5sumOfMetastring) {
  HashMethod method(CONFIG_TYPEHASH_METASTRING);
  Ts ts(dds_TypeSupport_create(kIntKeyed));
  ASSERT_EQ(TypeSupport_init_typehash(ts.p), 0);
  char name[] = "/tmp/ts_hashXXXXXX";
  int fd = mkstemp(name);
  // Only strlen bytes are written, so the expected digest does not cover the terminating zero.
  ASSERT_EQ(write(fd, ts.p->metastring, std::strlen(ts.p->metastring)),
            static_cast<ssize_t>(std::strlen(ts.p->metastring)));
  close(fd);
  std::string command = std::string("md5sum ") + name;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[64] = {};
  ASSERT_NE(std::fgets(digest, sizeof digest, pipe), nullptr);
  pclose(pipe);
  std::remove(name);
  // The md5sum line starts with the 32 digest digits; the file name after them is left out.
  EXPECT_EQ(hex(ts.p->typehash, 16), std::string(digest, 32));
}

TEST(TypeSupport, RegistrationByTypeHash) {
  // Lets registration find its registry through the function at the top, which casts the
  // participant pointer back to the registry it really is.
  TypeSupport_install_registry_lookup(DomainParticipant_get_type_registry);
  TypeRegistry registry;
  // The 7 is the participant id that the log line checked below must show.
  ASSERT_TRUE(TypeRegistry_init(&registry, 7));
  auto *participant = reinterpret_cast<dds_DomainParticipant *>(&registry);
  Ts a(dds_TypeSupport_create(kInt));
  // Same type name as `a` but an int64 member, so only the metastring, and with it the hash, tells
  // them apart.
  Ts b(dds_TypeSupport_create("!a{(type=I,member=1,final)l(name=v)"));
  {
    HashMethod method(CONFIG_TYPEHASH_METASTRING);
    LogCapture log;
    EXPECT_EQ(dds_TypeSupport_register_type(a.p, participant, "T"), dds_RETCODE_OK);
    // Registering an identical type again succeeds without adding an entry, so the size stays 1.
    EXPECT_EQ(dds_TypeSupport_register_type(a.p, participant, "T"), dds_RETCODE_OK);
    EXPECT_EQ(TypeRegistry_size(&registry), 1u);
    EXPECT_NE(TypeRegistry_find(&registry, "T"), a.p);  // the registry keeps a clone
    EXPECT_EQ(dds_TypeSupport_register_type(b.p, participant, "T"), dds_RETCODE_ERROR);
    const std::string text = log.text();
    EXPECT_NE(text.find("TypeSupport Cannot register a type due to typecode inconsistency"), std::string::npos);
    EXPECT_NE(text.find(std::string("TypeSupport Previous: ") + a.p->metastring), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("TypeSupport Current:  ") + b.p->metastring), std::string::npos) << text;
    EXPECT_NE(text.find("TypeSupport Type registered: paritcipant_id[7] type_name[T]"), std::string::npos);
  }
  {
    // With no hash there is nothing to compare, so a different type under a name already taken is
    // accepted; the registry then holds two names, "T" and "U".
    HashMethod method(CONFIG_TYPEHASH_NONE);
    Ts c(dds_TypeSupport_create(kInt)), d(dds_TypeSupport_create(kIntKeyed));
    EXPECT_EQ(dds_TypeSupport_register_type(c.p, participant, "U"), dds_RETCODE_OK);
    EXPECT_EQ(dds_TypeSupport_register_type(d.p, participant, "U"), dds_RETCODE_OK);
    EXPECT_EQ(TypeRegistry_size(&registry), 2u);
  }
  {
    HashMethod method(CONFIG_TYPEHASH_TYPEOBJECT);  // not available yet: refused
    EXPECT_EQ(dds_TypeSupport_register_type(a.p, participant, "V"), dds_RETCODE_ERROR);
  }
  // Each argument is null in turn while the others are valid, so each check is exercised by
  // itself.
  EXPECT_EQ(dds_TypeSupport_register_type(nullptr, participant, "T"), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_TypeSupport_register_type(a.p, nullptr, "T"), dds_RETCODE_ERROR);
  EXPECT_EQ(dds_TypeSupport_register_type(a.p, participant, nullptr), dds_RETCODE_ERROR);
  TypeRegistry_finalize(&registry);
}

// ---- Generated singletons ----------------------------------------------------

// Two types referring to each other through external members.
dds_TypeSupport_singleton node_a, node_b;
// Declared ahead because NodeA's reference table needs this getter, while NodeB's table needs
// NodeA's.
dds_TypeSupport *NodeB_get_instance();
dds_TypeSupport *NodeA_get_instance() {
  // The description is split between two members. The references are getters rather than objects,
  // which lets each type name the other before either exists.
  static const char *const pieces[] = {"!a{(type=NodeA,member=2)i(name=v,key)", "{(type=NodeB,name=b,external)"};
  static dds_TypeSupport *(*const refs[])(void) = {NodeB_get_instance};
  return dds_TypeSupport_get_singleton(&node_a, pieces, 2, refs, 1);
}
dds_TypeSupport *NodeB_get_instance() {
  static const char *const pieces[] = {"!a{(type=NodeB,member=2)i(name=w){(type=NodeA,name=a,external,optional)"};
  static dds_TypeSupport *(*const refs[])(void) = {NodeA_get_instance};
  return dds_TypeSupport_get_singleton(&node_b, pieces, 1, refs, 1);
}

// Asking for NodeA has to build NodeB too, whose own reference leads back to the unfinished NodeA;
// the build must close that loop rather than recurse for ever.
TEST(TypeSupportSingleton, CycleThroughExternalMembers) {
  dds_TypeSupport *a = NodeA_get_instance();
  ASSERT_NE(a, nullptr);
  dds_TypeSupport *b = NodeB_get_instance();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(NodeA_get_instance(), a);
  EXPECT_TRUE(a->meta->initialized);
  EXPECT_TRUE(b->meta->initialized);
  // Entry 0 describes the type itself and entry 1 the integer, so entry 2 is the external member;
  // each must lead to the other type's table.
  EXPECT_EQ(a->meta[2].linked_type, b->meta);
  EXPECT_EQ(b->meta[2].linked_type, a->meta);
  EXPECT_TRUE(a->keyed);
  // A sample crossing the cycle round-trips.
  void *sa = dds_TypeSupport_alloc(a);
  void *sb = dds_TypeSupport_alloc(b);
  *static_cast<int32_t *>(sa) = 3;
  *static_cast<int32_t *>(sb) = 4;
  // Stores the pointer itself in the external member. From here `sb` belongs to `sa`, and the test
  // frees only `sa`. The optional member of `sb` is left unset, which ends the nesting.
  std::memcpy(static_cast<char *>(sa) + a->meta[2].offset, &sb, sizeof sb);
  uint64_t size = 0;
  void *bytes = dds_TypeSupport_serialize(a, sa, &size);
  ASSERT_NE(bytes, nullptr);
  void *back = dds_TypeSupport_deserialize(a, bytes, static_cast<uint32_t>(size));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(cdr_equals(a->meta, sa, back));
  std::free(bytes);
  dds_TypeSupport_free(a, back);
  dds_TypeSupport_free(a, sa);
}

dds_TypeSupport_singleton raced;
std::atomic<int> raced_builds{0};
// Counts calls of the getter, not objects made, so a second build of the root would show up as a
// second call.
dds_TypeSupport *Counted_get_instance() {
  raced_builds.fetch_add(1);
  static const char *const pieces[] = {"!a{(type=Leaf,member=1)i(name=x)"};
  return nullptr == pieces[0] ? nullptr : dds_TypeSupport_get_singleton(&raced, pieces, 1, nullptr, 0);
}
dds_TypeSupport_singleton raced_root;
dds_TypeSupport *Raced_get_instance() {
  static const char *const pieces[] = {"!a{(type=Root,member=2)i(name=k,key){(type=Leaf,name=leaf)"};
  static dds_TypeSupport *(*const refs[])(void) = {Counted_get_instance};
  return dds_TypeSupport_get_singleton(&raced_root, pieces, 1, refs, 1);
}

TEST(TypeSupportSingleton, ConcurrentFirstUseSeesOneFinishedObject) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<dds_TypeSupport *> seen(kThreads);
  // Plain ints rather than bool, because std::vector<bool> packs its elements together and threads
  // writing neighbouring ones would race.
  std::vector<int> complete(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that their first calls overlap as much as
      // possible.
      while (ready.load() < kThreads) {
      }
      dds_TypeSupport *ts = Raced_get_instance();
      seen[i] = ts;
      // Checked on the calling thread straight after the getter returns, since by the time of the
      // join a half-built object could have been finished by another thread.
      complete[i] = ts != nullptr && ts->meta->initialized && ts->metastring != nullptr && ts->keyed &&
                    ts->meta[2].linked_type != nullptr && ts->meta[2].linked_type->initialized;
    });
  }
  // Joining also makes the threads' writes to both vectors visible to the checks below.
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_TRUE(complete[i]) << i;
  }
  EXPECT_EQ(raced_builds.load(), 1);  // the root was built once, so its reference fetched once
}

// ---- Samples -----------------------------------------------------------------------

TEST(TypeSupportOps, SerializeInBothRepresentations) {
  Ts ts(dds_TypeSupport_create(kInt));
  int32_t one = 1;
  uint64_t size = 0;
  auto *le = static_cast<uint8_t *>(dds_TypeSupport_serialize(ts.p, &one, &size));
  ASSERT_EQ(size, 8u);
  // The header 00 01 00 00 means plain CDR version 1, little-endian, without options; the value 1
  // follows with its low byte first.
  const uint8_t expect_le[] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(le, expect_le, 8), 0);
  auto *be = static_cast<uint8_t *>(dds_TypeSupport_serialize_be(ts.p, &one, &size));
  ASSERT_EQ(size, 8u);
  uint8_t header[4];
  // The big-endian form uses the version 2 plain header, so the two default forms differ in
  // version as well as in byte order.
  ASSERT_EQ(xcdr_get_enc_header(2, XCDR_ENCODING_PLAIN, XCDR_BIG_ENDIAN, header), 0);
  EXPECT_EQ(std::memcmp(be, header, 4), 0);
  const uint8_t body_be[] = {0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(be + 4, body_be, 4), 0);
  auto *id0 = static_cast<uint8_t *>(dds_TypeSupport_serialize_w_repr_id(ts.p, &one, &size, 0));
  ASSERT_NE(id0, nullptr);
  EXPECT_EQ(std::memcmp(le, id0, 8), 0);
  // Refused ids give null from serialization and 0 from the size query. 0x8001 is negative as an
  // int16_t.
  for (int16_t id : {int16_t{1}, int16_t{3}, static_cast<int16_t>(0x8001)}) {
    EXPECT_EQ(dds_TypeSupport_serialize_w_repr_id(ts.p, &one, &size, id), nullptr) << id;
    EXPECT_EQ(dds_TypeSupport_get_serialized_size_w_repr_id(ts.p, &one, id), 0) << id;
  }
  EXPECT_EQ(dds_TypeSupport_get_serialized_size_w_repr_id(ts.p, &one, 2), 8);
  // Room for the header and only half of the integer, so the direct call must report a negative
  // result.
  uint8_t small[6];
  EXPECT_LT(dds_TypeSupport_serialize_direct(ts.p, &one, small, sizeof small), 0);
  int32_t back = 0;
  EXPECT_TRUE(dds_TypeSupport_deserialize_direct(ts.p, be, 8, &back));
  EXPECT_EQ(back, 1);
  // Five bytes leave one byte of the four-byte integer after the header.
  EXPECT_FALSE(dds_TypeSupport_deserialize_direct(ts.p, be, 5, &back));  // truncated payload
  std::free(le);
  std::free(be);
  std::free(id0);
}

TEST(TypeSupportOps, KeyHashByImageLength) {
  Ts keyed(dds_TypeSupport_create(kIntKeyed));
  int32_t one = 1;
  uint8_t hash[16];
  TypeSupport_extract_key(keyed.p, &one, hash, false);
  // The key image is the integer in big-endian order, 00 00 00 01; it fits in 16 bytes, so the
  // remaining twelve are zero.
  const uint8_t expect[16] = {0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(hash, expect, 16), 0);
  TypeSupport_extract_key(keyed.p, &one, hash, true);
  uint8_t digest[16];
  dds_md5_ctx md5;
  dds_md5_init(&md5);
  // Forcing MD5 digests only the four image bytes, without the zero padding.
  dds_md5_update(&md5, expect, 4);
  dds_md5_final(digest, &md5);
  EXPECT_EQ(std::memcmp(hash, digest, 16), 0);

  Ts plain(dds_TypeSupport_create(kInt));
  // The fill pattern shows that a type without a key leaves the caller's buffer untouched, even
  // when MD5 is forced.
  std::memset(hash, 0xAB, sizeof hash);
  TypeSupport_extract_key(plain.p, &one, hash, true);
  for (uint8_t b : hash) EXPECT_EQ(b, 0xAB);
}

// Fills one sample that has key members of many kinds, copies its key into a holder, and compares
// the two by their serialized key, which avoids a check for each kind.
TEST(TypeSupportOps, KeyHolderCopiesKeyMembersOfEveryKind) {
  Ts ts(dds_TypeSupport_create(
      "!a{(type=All,member=11)B(name=o,key)W(name=w,key)e(name=e,type=E,member=2,bit_bound=32,key)z(name=A)z(name=B)"
      "m(name=m,type=M,member=2,bit_bound=8,key)z(name=F0,position=0)z(name=F1,position=1)"
      "{(type=In,name=in,member=2,key)i(name=x)'(name=s)"
      "u(type=Un,name=un,member=2,discriminator_type=i,key)'(name=t,discriminator_value=1)i(name=n,discriminator_value="
      "2)"
      "[(name=arr,dimension=2,key)'()<(name=seq,key)'()a(name=al,type=Al,member=1,key)l()'(name=str,key)i(name=rest)"));
  ASSERT_NE(ts.p, nullptr);
  const cdr_meta *m = ts.p->meta;
  void *src = dds_TypeSupport_alloc(ts.p);
  // Turns a member path into an address: the index picks the table entry, whose offset is added to
  // the start of the sample.
  auto at = [&](const char *path) {
    return static_cast<char *>(src) + m[dds_TypeSupport_get_member_index(ts.p, path)].offset;
  };
  *reinterpret_cast<uint8_t *>(at("o")) = 9;
  // Two 16-bit characters plus the zero that calloc leaves as terminator.
  auto *w = static_cast<uint16_t *>(std::calloc(3, 2));
  w[0] = 'h';
  w[1] = 'i';
  std::memcpy(at("w"), &w, sizeof w);
  *reinterpret_cast<uint32_t *>(at("e")) = 1;
  *reinterpret_cast<uint8_t *>(at("m")) = 3;
  EXPECT_EQ(
      dds_TypeSupport_set_s32(ts.p, src, static_cast<uint16_t>(dds_TypeSupport_get_member_index(ts.p, "in.x")), 5), 0);
  // Strings placed in the sample are heap copies, since the test leaves their release to
  // dds_TypeSupport_free.
  EXPECT_EQ(dds_TypeSupport_set_string(ts.p, src, static_cast<uint16_t>(dds_TypeSupport_get_member_index(ts.p, "in.s")),
                                       strdup("inner")),
            0);
  // Discriminator 1 selects the string branch `t`, so the pointer stored next must be a string.
  EXPECT_EQ(
      dds_TypeSupport_set_union(ts.p, src, static_cast<uint16_t>(dds_TypeSupport_get_member_index(ts.p, "un")), 1), 0);
  char *branch = strdup("branch");
  // at("un") adds the union's offset and the subtraction takes it away again, which leaves the
  // offset of `un._u.t` from the start of the sample.
  std::memcpy(at("un") + m[dds_TypeSupport_get_member_index(ts.p, "un._u.t")].offset -
                  m[dds_TypeSupport_get_member_index(ts.p, "un")].offset,
              &branch, sizeof branch);
  for (int i = 0; i < 2; ++i) {
    char *s = strdup(i == 0 ? "a0" : "a1");
    // The array lies inside the sample as two adjacent 8-byte string pointers.
    std::memcpy(at("arr") + 8 * i, &s, sizeof s);
  }
  cdr_sequence *seq = cdr_sequence_create(1, 8);
  char *s0 = strdup("q0");
  std::memcpy(seq->data, &s0, sizeof s0);
  // The length is set by hand, because the element was copied straight into the buffer.
  seq->length = 1;
  std::memcpy(at("seq"), &seq, sizeof seq);
  *reinterpret_cast<int64_t *>(at("al")) = -2;
  char *str = strdup("key");
  std::memcpy(at("str"), &str, sizeof str);
  *reinterpret_cast<int32_t *>(at("rest")) = 77;

  void *holder = dds_TypeSupport_alloc(ts.p);
  TypeSupport_extract_key_holder(ts.p, src, holder);
  int64_t n = xcdr_get_keyholder_size(m, src);
  ASSERT_GT(n, 0);
  EXPECT_EQ(xcdr_get_keyholder_size(m, holder), n);
  std::vector<uint8_t> from_src(static_cast<size_t>(n)), from_holder(static_cast<size_t>(n));
  ASSERT_EQ(xcdr_serialize_keyholder(m, src, from_src.data(), static_cast<uint32_t>(n)), n);
  ASSERT_EQ(xcdr_serialize_keyholder(m, holder, from_holder.data(), static_cast<uint32_t>(n)), n);
  EXPECT_EQ(from_src, from_holder);
  // `rest` is not a key: the source holds 77, while the holder must keep the 0 it was allocated
  // with.
  EXPECT_EQ(*reinterpret_cast<int32_t *>(static_cast<char *>(holder) +
                                         m[dds_TypeSupport_get_member_index(ts.p, "rest")].offset),
            0);
  // The holder owns its own copies.
  dds_TypeSupport_free(ts.p, src);
  uint8_t again[512];
  ASSERT_LE(n, 512);
  // Serialized again after the source is gone; a pointer shared with the source would now refer to
  // freed memory.
  EXPECT_EQ(xcdr_serialize_keyholder(m, holder, again, sizeof again), n);
  EXPECT_EQ(std::memcmp(again, from_holder.data(), static_cast<size_t>(n)), 0);
  dds_TypeSupport_free(ts.p, holder);
}

TEST(TypeSupportOps, KeyHolderTakesKeysOfTheBasePart) {
  // Early creation leaves both types unfinished, so that Derived can be given its base by
  // refer_to_type first; Base is then initialized before the type that builds on it.
  Ts base(dds_TypeSupport_early_create("!a{(type=Base,member=2)'(name=id,key)i(name=other)"));
  Ts derived(dds_TypeSupport_early_create("!a{(type=Derived,member=1,inherit=Base)i(name=extra)"));
  ASSERT_EQ(dds_TypeSupport_early_refer_to_type(derived.p, base.p), 0);
  ASSERT_EQ(dds_TypeSupport_early_initialize(base.p), 0);
  ASSERT_EQ(dds_TypeSupport_early_initialize(derived.p), 0);
  // Derived declares no key of its own, so it is keyed only through `id` in Base.
  EXPECT_TRUE(derived.p->keyed);
  void *src = dds_TypeSupport_alloc(derived.p);
  char *id = strdup("the-id");
  // The base part comes first and `id` is its first member, so its pointer lies at offset 0.
  std::memcpy(src, &id, sizeof id);
  void *holder = dds_TypeSupport_alloc(derived.p);
  TypeSupport_extract_key_holder(derived.p, src, holder);
  char *copied = nullptr;
  std::memcpy(&copied, holder, sizeof copied);
  ASSERT_NE(copied, nullptr);
  // A different address with the same text proves a deep copy, which the two separate frees below
  // depend on.
  EXPECT_NE(copied, id);
  EXPECT_STREQ(copied, "the-id");
  dds_TypeSupport_free(derived.p, src);
  dds_TypeSupport_free(derived.p, holder);
}

// Operations table: a slot replaces the generic path and gets the context.
void *fake_serialize(void *context, const void *, uint64_t *size) {
  // The context is the test's counter, so a rising count shows both that the slot ran and that it
  // was given the right context.
  ++*static_cast<int *>(context);
  *size = 3;
  // Allocated on the heap because the caller releases the result with free, as it does for the
  // generic path.
  return std::calloc(1, 3);
}

TEST(TypeSupportOps, SlotsReplaceGenericPaths) {
  Ts ts(dds_TypeSupport_create(kInt));
  int calls = 0;
  dds_TypeSupport_Operations ops{};
  ops.context = &calls;
  ops.serialize = fake_serialize;
  ASSERT_TRUE(dds_TypeSupport_set_operations(ts.p, &ops));
  int32_t v = 0;
  uint64_t size = 0;
  // The generic path refuses 0x8001, so a non-null result means the slot is taken before the id is
  // judged; the size of 3 is the slot's too, as the generic one would be 8.
  void *bytes = dds_TypeSupport_serialize_w_repr_id(ts.p, &v, &size, 0x8001);
  EXPECT_NE(bytes, nullptr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(calls, 1);
  std::free(bytes);
  EXPECT_FALSE(dds_TypeSupport_set_operations(ts.p, nullptr));
}

// Global because the callback receives only a name and has no context to carry a list; clear it
// before each walk.
std::vector<std::string> names;
bool record(const char *name) {
  names.emplace_back(name);
  return true;
}
bool refuse(const char *name) {
  // Recorded before refusing, so the test can count how many members were visited.
  names.emplace_back(name);
  return false;
}

TEST(TypeSupportOps, MembersAndForwarders) {
  Ts un(dds_TypeSupport_create(
      "!au(type=U,member=2,discriminator_type=i)s(name=x,discriminator_value=1)d(name=y,discriminator_value=2)"));
  names.clear();
  EXPECT_TRUE(dds_TypeSupport_foreach_members(un.p, record));
  // A union's discriminator is visited first, under the name "_d", followed by the branches in
  // declared order.
  EXPECT_EQ(names, (std::vector<std::string>{"_d", "x", "y"}));
  names.clear();
  EXPECT_FALSE(dds_TypeSupport_foreach_members(un.p, refuse));
  // The walk stops at the first false, so only "_d" was recorded.
  EXPECT_EQ(names.size(), 1u);
  Ts ts(dds_TypeSupport_create("!a{(type=A,member=2)i(name=v)[(name=arr,dimension=3)b()"));
  void *s = dds_TypeSupport_alloc(ts.p);
  const auto arr = static_cast<uint16_t>(dds_TypeSupport_get_member_index(ts.p, "arr"));
  // Index 2 is the last element of the dimension of 3.
  EXPECT_EQ(dds_TypeSupport_set_array_s8_value(ts.p, s, arr, 2, -4), 0);
  EXPECT_EQ(dds_TypeSupport_get_array_s8_value(ts.p, s, arr, 2), -4);
  EXPECT_EQ(dds_TypeSupport_set_array_s8_value(ts.p, nullptr, arr, 2, 1), -1);
  EXPECT_EQ(dds_TypeSupport_get_string_value(nullptr, s, 1), nullptr);
  // Only `v` and `arr` count; the element type inside the array is not a member of its own.
  EXPECT_EQ(dds_TypeSupport_get_member_count(ts.p), 2);
  EXPECT_EQ(dds_TypeSupport_get_member_index(ts.p, "nope"), -1);
  dds_TypeSupport_free(ts.p, s);
}

TEST(TypeSupportOps, DumpFormats) {
  Ts ts(dds_TypeSupport_create("!a{(type=P,member=2)i(name=x)d(name=y,optional)"));
  // Matches the layout the description gives: an optional member is held as a pointer, and null
  // means it is absent.
  struct {
    int32_t x;
    double *y;
  } sample{5, nullptr};
  // The C form prints the absent optional as a null pointer, 0, while the YAML and JSON forms
  // below print it as the number 0.000000.
  EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(dds_TypeSupport_dump_data(ts.p, &sample, f, "c"), 0); }),
            "P {\n\tint32_t x: 5\n\tdouble* y: 0\n}\n");
  EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(dds_TypeSupport_dump_data(ts.p, &sample, f, "yaml"), 0); }),
            "x: 5 ()\ny: 0.000000 ()\n");
  EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(dds_TypeSupport_dump_data(ts.p, &sample, f, "json"), 0); }),
            "{\n    \"x\": 5, \n    \"y\": 0.000000\n}\n");
  // The "xml" format reports success yet writes nothing.
  EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(dds_TypeSupport_dump_data(ts.p, &sample, f, "xml"), 0); }), "");
  // A null stream or a null sample returns 1 instead of being used.
  EXPECT_EQ(dds_TypeSupport_dump_data(ts.p, &sample, nullptr, "c"), 1);
  EXPECT_EQ(dds_TypeSupport_dump_data(ts.p, nullptr, stdout, "c"), 1);
}

}  // namespace
