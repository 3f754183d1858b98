// The native side of the Java binding (class cc.korvo.cdr.CDR): type
// descriptions, samples and member accessors of libkorvodds for Java.
//
// Ownership: a sample made by cdr_alloc or deserialize belongs to the Java
// object that asked for it until cdr_free; the count of such samples is kept
// so that a program (and the tests) can see none is left behind. Setters
// never make a sample share memory with what it was set from: strings are
// duplicated, sequences and struct elements copied deeply, and what a member
// held before is released. The library stores strings and sequences as given
// and copies struct elements shallowly, so this is done here, with the
// library's own clone and free calls.
//
// Members whose record is an alias (a typedef'd member) are read by the
// library's typed getters, which look through aliases; the typed setters
// compare the record's own kind, so a typedef'd member is written through the
// untyped bit setters once its resolved kind has been checked here.
//
// The JNI handles below are looked up once in JNI_OnLoad and only read after.
#include <jni.h>

#include <korvodds/cdr.h>
#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/xcdr.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Raised by alloc_sample and deserialize, lowered by free_sample. Copies made for struct elements
// are not counted, since they belong to a sample. Relaxed ordering is enough because the number
// guards no other memory.
std::atomic<int64_t> g_live_samples{0};

// The classes kept here are global references, because a local one ends with the native call that
// made it. Method and field IDs are plain values that need no reference of their own.
struct Handles {
  jfieldID meta_pointer;
  jfieldID seq_pointer, seq_element, seq_kind;
  jmethodID seq_values;
  jclass big_integer;
  jmethodID big_from_text;
  jclass boolean, character, byte, short_, integer, long_, float_, double_;
  jmethodID boolean_of, character_of, byte_of, short_of, integer_of, long_of, float_of, double_of;
  jmethodID boolean_value, char_value;
  jclass number;
  jmethodID number_long, number_float, number_double;
  jclass illegal_argument;
};
Handles h;

// Addresses cross into Java as long values; going through uintptr_t keeps the bits unchanged in
// both directions, and null is 0.
void *at(jlong address) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

jlong address_of(const void *p) {
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(p));
}

// Null stands both for a null Java object and for a description whose pointer field is 0, so
// callers have one test to make.
const cdr_meta *meta_of(JNIEnv *env, jobject meta) {
  if (meta == nullptr) return nullptr;
  return static_cast<const cdr_meta *>(at(env->GetLongField(meta, h.meta_pointer)));
}

// The record index a Java int names, or false when it cannot be one.
bool index_of(const cdr_meta *m, jint index, uint16_t *out) {
  // The root record's subtree_count bounds the index: with 5 records, 0 to 4 pass and 5 is
  // refused. Index 0, the root record itself, passes too. The out value is untouched on failure.
  if (m == nullptr || index < 0 || index >= m->subtree_count) return false;
  *out = static_cast<uint16_t>(index);
  return true;
}

// What a record stands for once aliases and references are followed.
const cdr_meta *resolve(const cdr_meta *r) {
  // The limit of 64 steps ends the walk when descriptions link in a circle; the result is then
  // null, as it is for an alias without exactly one member.
  for (int depth = 0; r != nullptr && depth < 64; ++depth) {
    // A record with a linked type and no members of its own is only a reference and is followed.
    // Sequences and arrays are excepted so that the container itself is returned.
    if (r->linked_type != nullptr && r->member_count == 0 && r->kind != CDR_KIND_SEQUENCE &&
        r->kind != CDR_KIND_ARRAY) {
      r = r->linked_type;
    } else if (r->kind == CDR_KIND_ALIAS) {
      // An alias's target is the record right after it. A typedef of a typedef of a string
      // therefore takes two such steps and ends at the string record.
      r = r->member_count == 1 ? r + 1 : nullptr;
    } else {
      return r;
    }
  }
  return nullptr;
}

// Rounds the size up to a width the bit accessors know: 0 and 1 give 1, 2 gives 2, 3 and 4 give 4,
// anything larger gives 8.
uint32_t enum_width(const cdr_meta *r) {
  return r->size <= 1 ? 1 : r->size == 2 ? 2 : r->size <= 4 ? 4 : 8;
}

// The bit count picks the smallest holder: a bitmask of 12 bits takes 2 bytes, one of 33 bits
// takes 8.
uint32_t bitmask_width(const cdr_meta *r) {
  return r->bit_bound <= 8 ? 1 : r->bit_bound <= 16 ? 2 : r->bit_bound <= 32 ? 4 : 8;
}

// Untyped access of `width` bytes of a member.
int32_t get_bits(const cdr_meta *m, const void *s, uint16_t i, uint32_t width, uint64_t *out) {
  // Stays -1 for a width other than 1, 2, 4 or 8, in which case out is not written.
  int32_t rc = -1;
  switch (width) {
    case 1: {
      // The accessor writes exactly one byte, so it gets a variable of that size; the assignment
      // to out then clears the upper 56 bits. The 2 and 4 byte cases work alike.
      uint8_t v = 0;
      rc = cdr_get_8_bit(m, s, i, &v);
      *out = v;
      break;
    }
    case 2: {
      uint16_t v = 0;
      rc = cdr_get_16_bit(m, s, i, &v);
      *out = v;
      break;
    }
    case 4: {
      uint32_t v = 0;
      rc = cdr_get_32_bit(m, s, i, &v);
      *out = v;
      break;
    }
    case 8:
      rc = cdr_get_64_bit(m, s, i, out);
      break;
    default:
      break;
  }
  return rc;
}

// The value is cut to the width without a range check: 0x1FF stored with width 1 becomes 0xFF.
int32_t set_bits(const cdr_meta *m, void *s, uint16_t i, uint32_t width, uint64_t v) {
  switch (width) {
    case 1:
      return cdr_set_8_bit(m, s, i, static_cast<uint8_t>(v));
    case 2:
      return cdr_set_16_bit(m, s, i, static_cast<uint16_t>(v));
    case 4:
      return cdr_set_32_bit(m, s, i, static_cast<uint32_t>(v));
    case 8:
      return cdr_set_64_bit(m, s, i, v);
    default:
      return -1;
  }
}

template <typename C>
uint64_t bits_of(C v) {
  // The value's bytes land in the low end of a zeroed word on a little-endian machine, so set_bits
  // can cut them out again: 1.0f gives 0x3F800000. C must be at most 8 bytes wide.
  uint64_t out = 0;
  std::memcpy(&out, &v, sizeof v);
  return out;
}

// A typed setter, or for an alias member whose resolved kind is `code`, the
// bit setter of the value's width.
template <typename C>
int32_t set_member(const cdr_meta *m, void *s, uint16_t i, uint32_t code, C v,
                   int32_t (*typed)(const cdr_meta *, void *, uint16_t, C)) {
  // For an alias member the bit setter checks no kind, so the resolved kind is compared here; a
  // float value for a typedef'd int32 member returns -1 and writes nothing.
  if (m[i].kind != CDR_KIND_ALIAS) return typed(m, s, i, v);
  const cdr_meta *r = resolve(m + i);
  if (r == nullptr || r->kind != code) return -1;
  return set_bits(m, s, i, sizeof(C), bits_of(v));
}

// ---- Java values -------------------------------------------------------------

template <typename J, typename C>
J to_java(C v) {
  // Going through unsigned char avoids sign extension where char is signed: the byte 0xE9 becomes
  // 0x00E9 in Java and not 0xFFE9.
  if constexpr (std::is_same_v<C, char>) {
    return static_cast<J>(static_cast<unsigned char>(v));
  } else {
    return static_cast<J>(v);
  }
}

template <typename C, typename J>
C from_java(J v) {
  // Any non-zero jboolean counts as true. Other values are narrowed without a range check: a short
  // of 300 set to a uint8 member is stored as 44.
  if constexpr (std::is_same_v<C, bool>) {
    return v != 0;
  } else {
    return static_cast<C>(v);
  }
}

// Built from decimal text because a Java long is signed: the largest uint64 would arrive as -1,
// whereas its text keeps 18446744073709551615. Null means that a Java exception is pending.
jobject big_of(JNIEnv *env, uint64_t v) {
  jstring text = env->NewStringUTF(std::to_string(v).c_str());
  if (text == nullptr) return nullptr;
  jobject big = env->NewObject(h.big_integer, h.big_from_text, text);
  env->DeleteLocalRef(text);
  return big;
}

// longValue gives the low 64 bits, so a BigInteger above the signed range comes back unchanged
// after the cast. Null counts as 0. Callers check for a pending exception before they use the
// result.
uint64_t unbig(JNIEnv *env, jobject big) {
  if (big == nullptr) return 0;
  return static_cast<uint64_t>(env->CallLongMethod(big, h.number_long));
}

// A copy of a Java string in the library's form (system allocator), or null.
char *text_of(JNIEnv *env, jstring s) {
  // Null comes back for a null string and for a failure alike; callers tell the two apart by
  // looking at the string they passed in.
  if (s == nullptr) return nullptr;
  const char *utf = env->GetStringUTFChars(s, nullptr);
  if (utf == nullptr) return nullptr;
  char *copy = strdup(utf);
  env->ReleaseStringUTFChars(s, utf);
  return copy;
}

uint16_t *wide_of(JNIEnv *env, jstring s) {
  if (s == nullptr) return nullptr;
  const jsize n = env->GetStringLength(s);
  // GetStringRegion writes no terminator, so one extra zeroed unit supplies it. "ab" takes 3
  // units, 6 bytes. A surrogate pair counts as two units.
  auto *copy = static_cast<uint16_t *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(uint16_t)));
  if (copy == nullptr) return nullptr;
  env->GetStringRegion(s, 0, n, reinterpret_cast<jchar *>(copy));
  return copy;
}

jstring java_text(JNIEnv *env, const char *p) {
  return p != nullptr ? env->NewStringUTF(p) : nullptr;
}

// The native text carries no length, so it is counted up to its terminator. A null pointer stays a
// Java null and is not turned into an empty string.
jstring java_wide(JNIEnv *env, const uint16_t *p) {
  if (p == nullptr) return nullptr;
  return env->NewString(reinterpret_cast<const jchar *>(p), static_cast<jsize>(cdr_wide_string_len(p)));
}

// ---- Descriptions and samples ------------------------------------------------

jlong JNICALL parse(JNIEnv *env, jclass, jstring text) {
  // Returns 0 for null or unparsable text. Otherwise the caller owns the description and gives it
  // back through cdr_free_meta.
  if (text == nullptr) return 0;
  const char *utf = env->GetStringUTFChars(text, nullptr);
  if (utf == nullptr) return 0;
  cdr_meta *m = cdr_parse_simple(utf);
  env->ReleaseStringUTFChars(text, utf);
  return address_of(m);
}

jstring JNICALL type_name(JNIEnv *env, jclass, jlong meta) {
  const auto *m = static_cast<const cdr_meta *>(at(meta));
  return m != nullptr ? env->NewStringUTF(m->type_name) : nullptr;
}

// Sequences filled by get_sequence keep the address of a record inside this description, so it
// must outlive them as well as its samples.
void JNICALL free_meta(JNIEnv *, jclass, jlong meta) {
  cdr_free_meta(static_cast<cdr_meta *>(at(meta)));
}

jint JNICALL get_index(JNIEnv *env, jclass, jobject meta, jstring path) {
  const cdr_meta *m = meta_of(env, meta);
  if (m == nullptr || path == nullptr) return -1;
  const char *utf = env->GetStringUTFChars(path, nullptr);
  if (utf == nullptr) return -1;
  // The result is passed on after the UTF characters are released, so that the string is given
  // back whether or not the path was found.
  const int32_t index = cdr_get_index(m, utf);
  env->ReleaseStringUTFChars(path, utf);
  return index;
}

jint JNICALL get_offset(JNIEnv *env, jclass, jobject meta, jstring path) {
  const cdr_meta *m = meta_of(env, meta);
  if (m == nullptr || path == nullptr) return -1;
  const char *utf = env->GetStringUTFChars(path, nullptr);
  if (utf == nullptr) return -1;
  const uint32_t offset = cdr_get_offset(m, utf);
  env->ReleaseStringUTFChars(path, utf);
  // The library marks an unknown path with the largest uint32, which is turned into the -1 that
  // Java callers test for.
  return offset == 0xFFFFFFFFu ? -1 : static_cast<jint>(offset);
}

jlong JNICALL alloc_sample(JNIEnv *env, jclass, jobject meta) {
  const cdr_meta *m = meta_of(env, meta);
  void *sample = m != nullptr ? cdr_alloc(m) : nullptr;
  // Counted only when a sample was really made, so a failed allocation cannot unbalance the count.
  if (sample != nullptr) g_live_samples.fetch_add(1, std::memory_order_relaxed);
  return address_of(sample);
}

// The description must be the one the sample was made with, as it tells cdr_free which strings and
// sequences to release. A zero address is ignored and not counted.
void JNICALL free_sample(JNIEnv *env, jclass, jobject meta, jlong sample) {
  const cdr_meta *m = meta_of(env, meta);
  if (m == nullptr || sample == 0) return;
  cdr_free(m, at(sample));
  g_live_samples.fetch_sub(1, std::memory_order_relaxed);
}

jlong JNICALL live_samples(JNIEnv *, jclass) {
  return g_live_samples.load(std::memory_order_relaxed);
}

// This only makes the exception pending; native code runs on, so every caller returns right after
// it.
void throw_illegal(JNIEnv *env, const std::string &what) {
  env->ThrowNew(h.illegal_argument, what.c_str());
}

jbyteArray JNICALL serialize(JNIEnv *env, jclass, jobject meta, jlong sample, jint version) {
  const cdr_meta *m = meta_of(env, meta);
  if (m == nullptr || sample == 0) {
    throw_illegal(env, "no description or no sample");
    return nullptr;
  }
  const auto v = static_cast<uint32_t>(version);
  // The size pass comes first so that the buffer can be allocated in one piece. A result of 0 or
  // less is a refusal, and one above INT32_MAX would not fit a Java array.
  const int64_t size = xcdr_get_buffer_size_w_version(m, at(sample), true, v);
  if (size <= 0 || size > INT32_MAX) {
    throw_illegal(env, "sample cannot be encoded: " + std::string(retcode_to_str(static_cast<int32_t>(size))));
    return nullptr;
  }
  // A vector, so that the buffer is released on each of the returns below.
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  const int64_t n =
      xcdr_serialize_w_version(m, at(sample), buffer.data(), static_cast<uint32_t>(size), XCDR_LITTLE_ENDIAN, v);
  if (n < 0) {
    throw_illegal(env, "sample cannot be encoded: " + std::string(retcode_to_str(static_cast<int32_t>(n))));
    return nullptr;
  }
  // The Java array takes the length the encoder reports, not the size computed beforehand.
  jbyteArray out = env->NewByteArray(static_cast<jsize>(n));
  if (out == nullptr) return nullptr;
  env->SetByteArrayRegion(out, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte *>(buffer.data()));
  return out;
}

jlong JNICALL deserialize(JNIEnv *env, jclass, jobject meta, jbyteArray payload) {
  const cdr_meta *m = meta_of(env, meta);
  if (m == nullptr || payload == nullptr) {
    throw_illegal(env, "no description or no payload");
    return 0;
  }
  const jsize n = env->GetArrayLength(payload);
  // The payload is copied out of the Java heap first, so the decoder reads a plain native buffer
  // that ends with this call.
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  env->GetByteArrayRegion(payload, 0, n, reinterpret_cast<jbyte *>(bytes.data()));
  void *sample = nullptr;
  const int32_t rc = xcdr_deserialize(m, bytes.data(), static_cast<uint32_t>(n), &sample);
  // A refused payload leaves the sample count alone and yields an exception with the library's own
  // reason.
  if (rc != 0) {
    throw_illegal(env, "payload refused: " + std::string(retcode_to_str(rc)));
    return 0;
  }
  // From here the sample belongs to the Java caller, just like one from alloc_sample, and is
  // released the same way.
  g_live_samples.fetch_add(1, std::memory_order_relaxed);
  return address_of(sample);
}

// ---- Members of the kinds with a Java primitive ------------------------------

// Getters, setters and array element accessors of one kind; k the library's
// kind name, C its value type, J and JA the Java value and array types, R the
// JNI array region name, CODE the kind code.
#define KORVO_JAVA_PRIMITIVE(k, C, J, JA, R, CODE)                                                                  \
  jint JNICALL get_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, JA out) {                       \
    const cdr_meta *m = meta_of(env, meta);                                                                         \
    uint16_t i = 0;                                                                                                 \
    C v{};                                                                                                          \
    if (!index_of(m, index, &i) || out == nullptr) return -1;                                                       \
    const int32_t rc = cdr_get_##k(m, at(sample), i, &v);                                                           \
    if (rc == 0) {                                                                                                  \
      const J j = to_java<J>(v);                                                                                    \
      env->Set##R##ArrayRegion(out, 0, 1, &j);                                                                      \
    }                                                                                                               \
    return rc;                                                                                                      \
  }                                                                                                                 \
  jint JNICALL set_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, J value) {                      \
    const cdr_meta *m = meta_of(env, meta);                                                                         \
    uint16_t i = 0;                                                                                                 \
    if (!index_of(m, index, &i)) return -1;                                                                         \
    return set_member<C>(m, at(sample), i, CODE, from_java<C>(value), cdr_set_##k);                                 \
  }                                                                                                                 \
  J JNICALL get_array_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position) {             \
    const cdr_meta *m = meta_of(env, meta);                                                                         \
    uint16_t i = 0;                                                                                                 \
    if (!index_of(m, index, &i) || position < 0) return J{};                                                        \
    return to_java<J>(cdr_get_array_##k##_value(m, at(sample), i, static_cast<uint32_t>(position)));                \
  }                                                                                                                 \
  jint JNICALL set_array_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position, J value) { \
    const cdr_meta *m = meta_of(env, meta);                                                                         \
    uint16_t i = 0;                                                                                                 \
    if (!index_of(m, index, &i) || position < 0) return -1;                                                         \
    return cdr_set_array_##k##_value(m, at(sample), i, static_cast<uint32_t>(position), from_java<C>(value));       \
  }

/* clang-format off */
#define KORVO_JAVA_PRIMITIVES(X)                                 \
  X(s8, int8_t, jbyte, jbyteArray, Byte, CDR_KIND_INT8, "B")    \
  X(s16, int16_t, jshort, jshortArray, Short, CDR_KIND_INT16, "S") \
  X(s32, int32_t, jint, jintArray, Int, CDR_KIND_INT32, "I")    \
  X(s64, int64_t, jlong, jlongArray, Long, CDR_KIND_INT64, "J") \
  X(u8, uint8_t, jshort, jshortArray, Short, CDR_KIND_UINT8, "S") \
  X(u16, uint16_t, jint, jintArray, Int, CDR_KIND_UINT16, "I")  \
  X(u32, uint32_t, jlong, jlongArray, Long, CDR_KIND_UINT32, "J") \
  X(f32, float, jfloat, jfloatArray, Float, CDR_KIND_FLOAT, "F") \
  X(f64, double, jdouble, jdoubleArray, Double, CDR_KIND_DOUBLE, "D") \
  X(bool, bool, jboolean, jbooleanArray, Boolean, CDR_KIND_BOOLEAN, "Z") \
  X(char, char, jchar, jcharArray, Char, CDR_KIND_CHAR, "C")    \
  X(wchar, uint16_t, jint, jintArray, Int, CDR_KIND_WCHAR, "I")
/* clang-format on */

#define KORVO_JAVA_DEFINE(k, C, J, JA, R, CODE, SIG) KORVO_JAVA_PRIMITIVE(k, C, J, JA, R, CODE)
// Makes four natives for each listed kind. Unsigned kinds use the next wider Java type, so a
// uint16 of 65535 arrives as 65535 and not as -1. Getters return a code and put the value in
// out[0]; element getters return the value itself, so a refused index looks like 0.
KORVO_JAVA_PRIMITIVES(KORVO_JAVA_DEFINE)
#undef KORVO_JAVA_DEFINE

// ---- Members held as objects: uint64, strings, wide strings -----------------

jint JNICALL get_u64(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jobjectArray out) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  uint64_t v = 0;
  // uint64 has no wider Java primitive, so the value travels as a BigInteger in out[0], with the
  // return code kept apart from it.
  if (!index_of(m, index, &i) || out == nullptr) return -1;
  const int32_t rc = cdr_get_u64(m, at(sample), i, &v);
  if (rc == 0) {
    jobject big = big_of(env, v);
    if (big == nullptr) return -1;
    env->SetObjectArrayElement(out, 0, big);
    env->DeleteLocalRef(big);
  }
  return rc;
}

jint JNICALL set_u64(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jobject value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  if (!index_of(m, index, &i)) return -1;
  const uint64_t v = unbig(env, value);
  // longValue runs Java code and may throw; leaving here means the member keeps its old value.
  if (env->ExceptionCheck()) return -1;
  return set_member<uint64_t>(m, at(sample), i, CDR_KIND_UINT64, v, cdr_set_u64);
}

jobject JNICALL get_array_u64(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  // A refused index gives a BigInteger of zero, in line with the zero that the primitive element
  // getters return.
  if (!index_of(m, index, &i) || position < 0) return big_of(env, 0);
  return big_of(env, cdr_get_array_u64_value(m, at(sample), i, static_cast<uint32_t>(position)));
}

jint JNICALL set_array_u64(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position, jobject value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  if (!index_of(m, index, &i) || position < 0) return -1;
  const uint64_t v = unbig(env, value);
  if (env->ExceptionCheck()) return -1;
  return cdr_set_array_u64_value(m, at(sample), i, static_cast<uint32_t>(position), v);
}

// Strings and wide strings: the sample gets its own copy and releases the
// text it held.
template <typename Unit>
struct TextKind {
  // One table of library calls per text type lets the four templates below serve both char and
  // 16-bit text. The copy function must allocate from the malloc family, since replaced text is
  // released with free.
  int32_t (*get)(const cdr_meta *, const void *, uint16_t, Unit **);
  Unit *(*get_value)(const cdr_meta *, const void *, uint16_t);
  int32_t (*set)(const cdr_meta *, void *, uint16_t, Unit *);
  Unit *(*get_element)(const cdr_meta *, const void *, uint16_t, uint32_t);
  int32_t (*set_element)(const cdr_meta *, void *, uint16_t, uint32_t, Unit *);
  // The kind that an alias member must resolve to before set_member writes the pointer through the
  // bit setter.
  uint32_t code;
  Unit *(*copy)(JNIEnv *, jstring);
  jstring (*to_java)(JNIEnv *, const Unit *);
};

const TextKind<char> kString{cdr_get_string,
                             cdr_get_string_value,
                             cdr_set_string,
                             cdr_get_array_string_value,
                             cdr_set_array_string_value,
                             CDR_KIND_STRING,
                             text_of,
                             java_text};
const TextKind<uint16_t> kWide{cdr_get_wstring,
                               cdr_get_wstring_value,
                               cdr_set_wstring,
                               cdr_get_array_wstring_value,
                               cdr_set_array_wstring_value,
                               CDR_KIND_WSTRING,
                               wide_of,
                               java_wide};

template <typename Unit>
jint get_text(const TextKind<Unit> &k, JNIEnv *env, jobject meta, jlong sample, jint index, jobjectArray out) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  Unit *v = nullptr;
  if (!index_of(m, index, &i) || out == nullptr) return -1;
  // The pointer still belongs to the sample; only the Java string made from it leaves this
  // function.
  const int32_t rc = k.get(m, at(sample), i, &v);
  if (rc == 0) {
    jstring s = k.to_java(env, v);
    // A null string is a valid result for a member without text, so a failed conversion is
    // recognised by the pending exception instead.
    if (env->ExceptionCheck()) return -1;
    env->SetObjectArrayElement(out, 0, s);
    if (s != nullptr) env->DeleteLocalRef(s);
  }
  return rc;
}

template <typename Unit>
jint set_text(const TextKind<Unit> &k, JNIEnv *env, jobject meta, jlong sample, jint index, jstring value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  if (!index_of(m, index, &i)) return -1;
  Unit *copy = k.copy(env, value);
  // A null Java string is allowed and clears the member; only a null copy of a real string is a
  // failure.
  if (value != nullptr && copy == nullptr) return -1;
  // The old pointer must be read before the setter overwrites it, or it could no longer be
  // released.
  Unit *old = k.get_value(m, at(sample), i);
  const int32_t rc = set_member<Unit *>(m, at(sample), i, k.code, copy, k.set);
  // Exactly one of the two texts is left without an owner: the old one after a successful store,
  // the new copy after a refused one. Freeing null does nothing.
  std::free(rc == 0 ? old : copy);
  return rc;
}

template <typename Unit>
jstring get_text_element(const TextKind<Unit> &k, JNIEnv *env, jobject meta, jlong sample, jint index, jint position) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  // Null is returned both for a refused index and for an element without text.
  if (!index_of(m, index, &i) || position < 0) return nullptr;
  return k.to_java(env, k.get_element(m, at(sample), i, static_cast<uint32_t>(position)));
}

template <typename Unit>
jint set_text_element(const TextKind<Unit> &k, JNIEnv *env, jobject meta, jlong sample, jint index, jint position,
                      jstring value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  if (!index_of(m, index, &i) || position < 0) return -1;
  Unit *copy = k.copy(env, value);
  if (value != nullptr && copy == nullptr) return -1;
  const auto p = static_cast<uint32_t>(position);
  // Same order as in set_text: make the copy, remember the old element, store, then free the text
  // that was not kept.
  Unit *old = k.get_element(m, at(sample), i, p);
  const int32_t rc = k.set_element(m, at(sample), i, p, copy);
  std::free(rc == 0 ? old : copy);
  return rc;
}

// The four natives of a text kind (string, wstring) over its TextKind K.
#define KORVO_JAVA_TEXT(k, K)                                                                                 \
  jint JNICALL get_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jobjectArray out) {       \
    return get_text(K, env, meta, sample, index, out);                                                        \
  }                                                                                                           \
  jint JNICALL set_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jstring value) {          \
    return set_text(K, env, meta, sample, index, value);                                                      \
  }                                                                                                           \
  jstring JNICALL get_array_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position) { \
    return get_text_element(K, env, meta, sample, index, position);                                           \
  }                                                                                                           \
  jint JNICALL set_array_##k(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position,      \
                             jstring value) {                                                                 \
    return set_text_element(K, env, meta, sample, index, position, value);                                    \
  }
// Each expansion yields the get, set and two element natives under the names that the registration
// table refers to.
KORVO_JAVA_TEXT(string, kString)
KORVO_JAVA_TEXT(wstring, kWide)
#undef KORVO_JAVA_TEXT

// ---- Enums and bitmasks: their value as a Java long --------------------------

struct ScalarKind {
  uint32_t code;
  int32_t (*get)(const cdr_meta *, const void *, uint16_t, uint64_t *);
  int32_t (*set)(const cdr_meta *, void *, uint16_t, uint64_t);
  uint32_t (*width)(const cdr_meta *);
};
const ScalarKind kEnum{CDR_KIND_ENUM, cdr_get_enum, cdr_set_enum, enum_width};
const ScalarKind kBitmask{CDR_KIND_BITMASK, cdr_get_bitmask, cdr_set_bitmask, bitmask_width};

jint get_scalar(const ScalarKind &k, JNIEnv *env, jobject meta, jlong sample, jint index, jlongArray out) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  uint64_t v = 0;
  if (!index_of(m, index, &i) || out == nullptr) return -1;
  int32_t rc = -1;
  // The typed getter serves a plain member. An alias is read as raw bits, and only if it resolves
  // to the wanted kind; otherwise rc stays -1 and out is left alone.
  if (m[i].kind != CDR_KIND_ALIAS) {
    rc = k.get(m, at(sample), i, &v);
  } else if (const cdr_meta *r = resolve(m + i); r != nullptr && r->kind == k.code) {
    rc = get_bits(m, at(sample), i, k.width(r), &v);
  }
  if (rc == 0) {
    // The cast keeps all 64 bits, so a bitmask with bit 63 set shows up in Java as a negative
    // long.
    const auto j = static_cast<jlong>(v);
    env->SetLongArrayRegion(out, 0, 1, &j);
  }
  return rc;
}

jint set_scalar(const ScalarKind &k, JNIEnv *env, jobject meta, jlong sample, jint index, jlong value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  if (!index_of(m, index, &i)) return -1;
  const auto v = static_cast<uint64_t>(value);
  // The same split as in get_scalar; the resolved record also supplies the width, because the
  // alias record is not the one that describes the enum or bitmask.
  if (m[i].kind != CDR_KIND_ALIAS) return k.set(m, at(sample), i, v);
  const cdr_meta *r = resolve(m + i);
  if (r == nullptr || r->kind != k.code) return -1;
  return set_bits(m, at(sample), i, k.width(r), v);
}

jint JNICALL get_enum(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jlongArray out) {
  return get_scalar(kEnum, env, meta, sample, index, out);
}
jint JNICALL set_enum(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jlong value) {
  return set_scalar(kEnum, env, meta, sample, index, value);
}
jint JNICALL get_bitmask(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jlongArray out) {
  return get_scalar(kBitmask, env, meta, sample, index, out);
}
jint JNICALL set_bitmask(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jlong value) {
  return set_scalar(kBitmask, env, meta, sample, index, value);
}

// ---- Arrays of structs ---------------------------------------------------------

jlong JNICALL get_array_size(JNIEnv *env, jclass, jobject meta, jlong sample, jint index) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  // A refused index reads as size 0, so a Java loop over the elements simply does not run.
  if (!index_of(m, index, &i)) return 0;
  return cdr_get_array_size(m, at(sample), i);
}

jlong JNICALL get_array_struct(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  // The address returned for a valid position points at the element held by the sample, not at a
  // copy. It lasts as long as the sample and must not be given to cdr_free.
  if (!index_of(m, index, &i) || position < 0) return 0;
  return address_of(cdr_get_array_struct_value(m, at(sample), i, static_cast<uint32_t>(position)));
}

jint JNICALL set_array_struct(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jint position, jlong value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  // A subtree_count below 2 means that no element record follows the array's own, so there would
  // be nothing to clone or clear by.
  if (!index_of(m, index, &i) || position < 0 || value == 0 || m[i].kind != CDR_KIND_ARRAY || m[i].subtree_count < 2)
    return -1;
  const auto p = static_cast<uint32_t>(position);
  const cdr_meta *element = m + i + 1;
  void *old = cdr_get_array_struct_value(m, at(sample), i, p);
  if (old == nullptr) return -1;
  // Setting an element to itself changes nothing, so the clone is spared.
  if (old == at(value)) return 0;
  // The library copies the element's bytes; a deep copy made first gives the
  // sample its own strings and sequences, and the element's old ones go.
  void *copy = cdr_clone(element, at(value));
  // The clone is made before the old element is cleared, so running out of memory here leaves the
  // array as it was.
  if (copy == nullptr) return -1;
  cdr_clear(element, old);
  const int32_t rc = cdr_set_array_struct_value(m, at(sample), i, p, copy);
  // After a successful store the array holds the strings and sequences the copy pointed to, so
  // only the outer block is freed. After a refusal the copy still owns them and is released whole.
  if (rc == 0) {
    std::free(copy);
  } else {
    cdr_free(element, copy);
  }
  return rc;
}

// ---- Sequences ---------------------------------------------------------------------

// A sequence member: its slot is read and written through the sequence
// accessors, or through the bit accessors for an alias member.
struct SequenceMember {
  const cdr_meta *element = nullptr;  // resolved
  uint32_t slot = 0;                  // bytes per element in the sequence
};

// Strings, sequences, structs and unions lie in a sequence as 8-byte pointers, while scalars lie
// there by value: a sequence of uint16 has slots of 2 bytes, one of strings slots of 8.
uint32_t slot_size(const cdr_meta *e) {
  switch (e->kind) {
    case CDR_KIND_STRING:
    case CDR_KIND_WSTRING:
    case CDR_KIND_SEQUENCE:
    case CDR_KIND_STRUCT:
    case CDR_KIND_UNION:
      return 8;
    case CDR_KIND_ENUM:
      return enum_width(e);
    case CDR_KIND_BITMASK:
      return bitmask_width(e);
    default:
      return e->size;
  }
}

bool sequence_member(const cdr_meta *m, uint16_t i, SequenceMember *out) {
  const cdr_meta *r = resolve(m + i);
  // The element's record directly follows the sequence's own, so a subtree of fewer than 2 records
  // has no element to describe.
  if (r == nullptr || r->kind != CDR_KIND_SEQUENCE || r->subtree_count < 2) return false;
  out->element = resolve(r + 1);
  if (out->element == nullptr) return false;
  out->slot = slot_size(out->element);
  // A slot of 0 bytes would make all elements share one address, so such a sequence is refused.
  return out->slot != 0;
}

cdr_sequence *sequence_of(const cdr_meta *m, const void *s, uint16_t i) {
  // An alias member is read as the 8 bytes of its pointer. A failed read gives null, the same as a
  // member with no sequence.
  if (m[i].kind == CDR_KIND_SEQUENCE) return cdr_get_sequence_value(m, s, i);
  uint64_t bits = 0;
  return get_bits(m, s, i, 8, &bits) == 0 ? static_cast<cdr_sequence *>(at(static_cast<jlong>(bits))) : nullptr;
}

// On 0 the sample has taken over seq; on any other result the caller still owns it and has to
// release it.
int32_t store_sequence(const cdr_meta *m, void *s, uint16_t i, cdr_sequence *seq) {
  if (m[i].kind == CDR_KIND_SEQUENCE) return cdr_set_sequence(m, s, i, seq);
  return set_bits(m, s, i, 8, static_cast<uint64_t>(address_of(seq)));
}

void *pointer_at(const char *slot) {
  // Slots are plain bytes, so the pointer is copied out rather than read through a cast, which
  // would break the aliasing rules.
  void *p = nullptr;
  std::memcpy(&p, slot, sizeof p);
  return p;
}

// Serves both the sequence that a member used to hold and a new one that was abandoned half way. A
// null sequence is accepted, since a member may have held none.
void release_elements(const cdr_meta *e, cdr_sequence *seq) {
  if (seq == nullptr) return;
  for (uint32_t n = 0; n < seq->length; ++n) {
    void *p = pointer_at(static_cast<const char *>(seq->data) + size_t{n} * seq->element_size);
    switch (e->kind) {
      case CDR_KIND_STRING:
      case CDR_KIND_WSTRING:
        std::free(p);
        break;
      case CDR_KIND_STRUCT:
      case CDR_KIND_UNION:
        // A struct slot can be null when set_sequence zeroed it and then failed to fill it.
        if (p != nullptr) cdr_free(e, p);
        break;
      default:
        break;
    }
  }
  cdr_sequence_delete(seq);
}

// Copies one element of a native sequence into a new one's slot.
bool copy_element(const cdr_meta *e, char *dst, const char *src, uint32_t slot) {
  // Pointer kinds set copy and leave the switch, to have the pointer stored at the end; plain
  // values are copied in the default case, which returns at once.
  void *copy = nullptr;
  switch (e->kind) {
    case CDR_KIND_STRING: {
      const auto *text = static_cast<const char *>(pointer_at(src));
      // A null text stays null and counts as success; only a failed duplication returns false.
      if (text != nullptr && (copy = strdup(text)) == nullptr) return false;
      break;
    }
    case CDR_KIND_WSTRING: {
      const auto *text = static_cast<const uint16_t *>(pointer_at(src));
      if (text == nullptr) break;
      // The length excludes the terminator, so one unit is added: a text of 2 units needs 6 bytes.
      const size_t bytes = (size_t{cdr_wide_string_len(text)} + 1) * sizeof(uint16_t);
      if ((copy = std::malloc(bytes)) == nullptr) return false;
      std::memcpy(copy, text, bytes);
      break;
    }
    case CDR_KIND_STRUCT:
    case CDR_KIND_UNION:
      if ((copy = cdr_clone(e, pointer_at(src))) == nullptr) return false;
      break;
    case CDR_KIND_SEQUENCE:
      return false;  // no Java spelling
    default:
      std::memcpy(dst, src, slot);
      return true;
  }
  std::memcpy(dst, &copy, sizeof copy);
  return true;
}

// Writes one Java value into a new sequence's slot.
bool store_element(JNIEnv *env, const cdr_meta *e, char *dst, uint32_t slot, jobject v) {
  // A null Java value is stored as a null pointer for strings and as zero for numbers, characters
  // and booleans.
  void *copy = nullptr;
  uint64_t bits = 0;
  switch (e->kind) {
    case CDR_KIND_STRING:
      copy = text_of(env, static_cast<jstring>(v));
      if (v != nullptr && copy == nullptr) return false;
      std::memcpy(dst, &copy, sizeof copy);
      return true;
    case CDR_KIND_WSTRING:
      copy = wide_of(env, static_cast<jstring>(v));
      if (v != nullptr && copy == nullptr) return false;
      std::memcpy(dst, &copy, sizeof copy);
      return true;
    case CDR_KIND_STRUCT:
    case CDR_KIND_UNION: {
      // A struct or union element comes from Java as a number holding the address of a native
      // sample. It is cloned, so the caller goes on owning that sample.
      void *from = v != nullptr ? at(env->CallLongMethod(v, h.number_long)) : nullptr;
      if (env->ExceptionCheck() || (copy = cdr_clone(e, from)) == nullptr) return false;
      std::memcpy(dst, &copy, sizeof copy);
      return true;
    }
    case CDR_KIND_BOOLEAN:
      bits = v != nullptr && env->CallBooleanMethod(v, h.boolean_value) ? 1 : 0;
      break;
    case CDR_KIND_CHAR:
      bits = v != nullptr ? env->CallCharMethod(v, h.char_value) : 0;
      break;
    case CDR_KIND_FLOAT: {
      // Floating kinds have their own cases because longValue in the default case would drop the
      // fraction.
      const float f = v != nullptr ? env->CallFloatMethod(v, h.number_float) : 0.0f;
      std::memcpy(dst, &f, sizeof f);
      return !env->ExceptionCheck();
    }
    case CDR_KIND_DOUBLE: {
      const double d = v != nullptr ? env->CallDoubleMethod(v, h.number_double) : 0.0;
      std::memcpy(dst, &d, sizeof d);
      return !env->ExceptionCheck();
    }
    case CDR_KIND_SEQUENCE:
      return false;
    default:  // integers, enums and bitmasks: the low bytes of the value
      // A value too large for the slot loses its high bytes: 65537 in a 2-byte slot is stored as
      // 1.
      bits = v != nullptr ? static_cast<uint64_t>(env->CallLongMethod(v, h.number_long)) : 0;
      break;
  }
  // bits holds 8 bytes, so copying a larger slot would read past it. The exception check covers
  // the Java calls made in the switch above.
  if (env->ExceptionCheck() || slot > sizeof bits) return false;
  std::memcpy(dst, &bits, slot);  // little-endian: the low bytes first
  return true;
}

jint JNICALL get_sequence(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jobject out) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  SequenceMember sm;
  if (!index_of(m, index, &i) || out == nullptr || !sequence_member(m, i, &sm)) return -1;
  // The Java object receives the address of the sample's own sequence, not a copy, or 0 if the
  // member has none. It is therefore valid only until the member is set again or the sample is
  // freed.
  env->SetLongField(out, h.seq_pointer, address_of(sequence_of(m, at(sample), i)));
  // The resolved element record goes along with the pointer, so that sequence_get can tell how to
  // read a slot without the member's description.
  env->SetLongField(out, h.seq_element, address_of(sm.element));
  env->SetCharField(out, h.seq_kind, static_cast<jchar>(sm.element->kind));
  return 0;
}

jint JNICALL set_sequence(JNIEnv *env, jclass, jobject meta, jlong sample, jint index, jobject value) {
  const cdr_meta *m = meta_of(env, meta);
  uint16_t i = 0;
  SequenceMember sm;
  if (!index_of(m, index, &i) || sample == 0 || !sequence_member(m, i, &sm)) return -1;
  // A sequence that came from a sample has a native pointer and is copied from there. One filled
  // in Java has pointer 0 and is read through its values method. A null value stores an empty
  // sequence.
  const auto *from =
      value != nullptr ? static_cast<const cdr_sequence *>(at(env->GetLongField(value, h.seq_pointer))) : nullptr;
  auto values = from == nullptr && value != nullptr
                    ? static_cast<jobjectArray>(env->CallObjectMethod(value, h.seq_values))
                    : nullptr;
  if (env->ExceptionCheck()) return -1;
  // The copy loop steps through both sequences with sm.slot, so a source with another element size
  // would be read at wrong offsets.
  if (from != nullptr && from->element_size != sm.slot) return -1;
  const uint32_t count = from != nullptr ? from->length : values != nullptr ? env->GetArrayLength(values) : 0;
  cdr_sequence *seq = cdr_sequence_create(count, sm.slot);
  if (seq == nullptr) return -1;
  // Zeroed slots let release_elements meet a null pointer, not a stray one, in an element that
  // could not be filled.
  if (count > 0) std::memset(seq->data, 0, size_t{count} * sm.slot);
  bool ok = true;
  for (uint32_t n = 0; ok && n < count; ++n) {
    // The product is formed in size_t, as a large count times the slot size can exceed 32 bits.
    char *dst = static_cast<char *>(seq->data) + size_t{n} * sm.slot;
    if (from != nullptr) {
      ok = copy_element(sm.element, dst, static_cast<const char *>(from->data) + size_t{n} * sm.slot, sm.slot);
    } else {
      jobject v = env->GetObjectArrayElement(values, static_cast<jsize>(n));
      ok = !env->ExceptionCheck() && store_element(env, sm.element, dst, sm.slot, v);
      // Local references otherwise last until the native returns, so a long list would pile up one
      // for each element.
      if (v != nullptr) env->DeleteLocalRef(v);
    }
    // The length grows with the loop and takes in an element that has just failed, whose slot is
    // then still zero or complete.
    seq->length = n + 1;  // released with the others when a later one fails
  }
  if (values != nullptr) env->DeleteLocalRef(values);
  // The old sequence is released only after the new one is stored. This also makes setting a
  // member from its own sequence work, because every element has been copied by then.
  cdr_sequence *old = sequence_of(m, at(sample), i);
  // If an element failed, the store is not attempted. Either way the member keeps its old sequence
  // and the new one is released.
  if (!ok || store_sequence(m, at(sample), i, seq) != 0) {
    release_elements(sm.element, seq);
    return -1;
  }
  release_elements(sm.element, old);
  return 0;
}

struct SequenceView {
  const cdr_sequence *seq;
  const cdr_meta *element;
};

// Reads back the two addresses that get_sequence wrote; both are 0 for a sequence object that was
// never filled from a sample.
SequenceView view_of(JNIEnv *env, jobject s) {
  return {static_cast<const cdr_sequence *>(at(env->GetLongField(s, h.seq_pointer))),
          static_cast<const cdr_meta *>(at(env->GetLongField(s, h.seq_element)))};
}

jint JNICALL sequence_length(JNIEnv *env, jclass, jobject s) {
  if (s == nullptr) return 0;
  return static_cast<jint>(cdr_sequence_length(view_of(env, s).seq));
}

template <typename C>
C load(const char *p) {
  // Copying the bytes reads the value without any demand on the alignment of p.
  C v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

jobject JNICALL sequence_get(JNIEnv *env, jclass, jobject s, jint index) {
  if (s == nullptr) return nullptr;
  const SequenceView view = view_of(env, s);
  // The sign is tested before the cast, since -1 as uint32 would be a huge index. An empty view or
  // a position at or past the length gives null, not an exception.
  if (view.seq == nullptr || view.element == nullptr || index < 0 || static_cast<uint32_t>(index) >= view.seq->length)
    return nullptr;
  const char *p =
      static_cast<const char *>(view.seq->data) + size_t{static_cast<uint32_t>(index)} * view.seq->element_size;
  switch (view.element->kind) {
    case CDR_KIND_BOOLEAN:
      return env->CallStaticObjectMethod(h.boolean, h.boolean_of, static_cast<jboolean>(load<uint8_t>(p) != 0));
    case CDR_KIND_CHAR:
      return env->CallStaticObjectMethod(h.character, h.character_of, to_java<jchar>(load<char>(p)));
    case CDR_KIND_INT8:
      return env->CallStaticObjectMethod(h.byte, h.byte_of, static_cast<jbyte>(load<int8_t>(p)));
    case CDR_KIND_UINT8:
      // Boxed in the next wider type, as the member getters do: the byte 200 becomes a Short of
      // 200.
      return env->CallStaticObjectMethod(h.short_, h.short_of, static_cast<jshort>(load<uint8_t>(p)));
    case CDR_KIND_INT16:
      return env->CallStaticObjectMethod(h.short_, h.short_of, static_cast<jshort>(load<int16_t>(p)));
    case CDR_KIND_UINT16:
    // A wide character is handed out as a number, matching the int that the wchar member getter
    // delivers.
    case CDR_KIND_WCHAR:
      return env->CallStaticObjectMethod(h.integer, h.integer_of, static_cast<jint>(load<uint16_t>(p)));
    case CDR_KIND_INT32:
      return env->CallStaticObjectMethod(h.integer, h.integer_of, static_cast<jint>(load<int32_t>(p)));
    case CDR_KIND_UINT32:
      return env->CallStaticObjectMethod(h.long_, h.long_of, static_cast<jlong>(load<uint32_t>(p)));
    case CDR_KIND_INT64:
      return env->CallStaticObjectMethod(h.long_, h.long_of, static_cast<jlong>(load<int64_t>(p)));
    case CDR_KIND_UINT64:
      return big_of(env, load<uint64_t>(p));
    case CDR_KIND_FLOAT:
      return env->CallStaticObjectMethod(h.float_, h.float_of, load<float>(p));
    case CDR_KIND_DOUBLE:
      return env->CallStaticObjectMethod(h.double_, h.double_of, load<double>(p));
    case CDR_KIND_STRING:
      return java_text(env, static_cast<const char *>(pointer_at(p)));
    case CDR_KIND_WSTRING:
      return java_wide(env, static_cast<const uint16_t *>(pointer_at(p)));
    case CDR_KIND_STRUCT:
    case CDR_KIND_UNION:
      // The Long holds the address of a struct that the sequence still owns; Java may read through
      // it but must not free it.
      return env->CallStaticObjectMethod(h.long_, h.long_of, address_of(pointer_at(p)));
    case CDR_KIND_ENUM:
    case CDR_KIND_BITMASK: {
      uint64_t bits = 0;
      // Copying into a zeroed word widens the value: a 2-byte slot with the bytes 05 00 gives 5.
      // The limit of 8 keeps the copy inside bits.
      std::memcpy(&bits, p, view.seq->element_size <= sizeof bits ? view.seq->element_size : sizeof bits);
      return env->CallStaticObjectMethod(h.long_, h.long_of, static_cast<jlong>(bits));
    }
    default:
      return nullptr;
  }
}

// ---- Registration --------------------------------------------------------------------

#define META "Lcc/korvo/cdr/CDRMeta;"
// String literals rather than constants, so that they join with their neighbours into one JNI
// signature at compile time.
#define SEQ "Lcc/korvo/cdr/CDRSequence;"
#define BIG "Ljava/math/BigInteger;"
#define STR "Ljava/lang/String;"

// Four table entries for one kind. For s32 the getter's signature becomes
// "(Lcc/korvo/cdr/CDRMeta;JI[I)I". The casts to void pointer hide the C++ parameter types from the
// compiler, so a signature that differs from its function is not caught in the build.
#define KORVO_JAVA_ACCESSORS(k, GET, SET, GET_ELEMENT, SET_ELEMENT, SIG, ARRAY_SIG)                                   \
  {const_cast<char *>("cdr_get_" #k), const_cast<char *>("(" META "JI" ARRAY_SIG ")I"),                               \
   reinterpret_cast<void *>(GET)},                                                                                    \
      {const_cast<char *>("cdr_set_" #k), const_cast<char *>("(" META "JI" SIG ")I"), reinterpret_cast<void *>(SET)}, \
      {const_cast<char *>("cdr_get_array_" #k "_value"), const_cast<char *>("(" META "JII)" SIG),                     \
       reinterpret_cast<void *>(GET_ELEMENT)},                                                                        \
      {const_cast<char *>("cdr_set_array_" #k "_value"), const_cast<char *>("(" META "JII" SIG ")I"),                 \
       reinterpret_cast<void *>(SET_ELEMENT)},

// The Java array type is derived by putting "[" before SIG, so SIG in the kind list has to agree
// with both J and JA of its row.
#define KORVO_JAVA_REGISTER(k, C, J, JA, R, CODE, SIG) \
  KORVO_JAVA_ACCESSORS(k, get_##k, set_##k, get_array_##k, set_array_##k, SIG, "[" SIG)

// The trailing comma is part of the macro, which is why the table's rows carry no separators.
#define KORVO_JAVA_NATIVE(name, sig, fn) \
  {const_cast<char *>(name), const_cast<char *>(sig), reinterpret_cast<void *>(fn)},

/* clang-format off */
const JNINativeMethod kMethods[] = {
    KORVO_JAVA_NATIVE("parse", "(" STR ")J", parse)
    KORVO_JAVA_NATIVE("type_name", "(J)" STR, type_name)
    KORVO_JAVA_NATIVE("cdr_free_meta", "(J)V", free_meta)
    KORVO_JAVA_NATIVE("cdr_get_index", "(" META STR ")I", get_index)
    KORVO_JAVA_NATIVE("cdr_get_offset", "(" META STR ")I", get_offset)
    KORVO_JAVA_NATIVE("cdr_alloc", "(" META ")J", alloc_sample)
    KORVO_JAVA_NATIVE("cdr_free", "(" META "J)V", free_sample)
    KORVO_JAVA_NATIVE("live_samples", "()J", live_samples)
    KORVO_JAVA_NATIVE("serialize", "(" META "JI)[B", serialize)
    KORVO_JAVA_NATIVE("deserialize", "(" META "[B)J", deserialize)
    KORVO_JAVA_PRIMITIVES(KORVO_JAVA_REGISTER)
    KORVO_JAVA_ACCESSORS(u64, get_u64, set_u64, get_array_u64, set_array_u64, BIG, "[" BIG)
    KORVO_JAVA_ACCESSORS(string, get_string, set_string, get_array_string, set_array_string, STR, "[" STR)
    KORVO_JAVA_ACCESSORS(wstring, get_wstring, set_wstring, get_array_wstring, set_array_wstring, STR, "[" STR)
    KORVO_JAVA_NATIVE("cdr_get_enum", "(" META "JI[J)I", get_enum)
    KORVO_JAVA_NATIVE("cdr_set_enum", "(" META "JIJ)I", set_enum)
    KORVO_JAVA_NATIVE("cdr_get_bitmask", "(" META "JI[J)I", get_bitmask)
    KORVO_JAVA_NATIVE("cdr_set_bitmask", "(" META "JIJ)I", set_bitmask)
    KORVO_JAVA_NATIVE("cdr_get_array_size", "(" META "JI)J", get_array_size)
    KORVO_JAVA_NATIVE("cdr_get_array_struct_value", "(" META "JII)J", get_array_struct)
    KORVO_JAVA_NATIVE("cdr_set_array_struct_value", "(" META "JIIJ)I", set_array_struct)
    KORVO_JAVA_NATIVE("cdr_get_sequence", "(" META "JI" SEQ ")I", get_sequence)
    KORVO_JAVA_NATIVE("cdr_set_sequence", "(" META "JI" SEQ ")I", set_sequence)
    KORVO_JAVA_NATIVE("cdr_sequence_length", "(" SEQ ")I", sequence_length)
    KORVO_JAVA_NATIVE("cdr_sequence_get", "(" SEQ "I)Ljava/lang/Object;", sequence_get)
};
/* clang-format on */

jclass global_class(JNIEnv *env, const char *name) {
  // On failure null is returned with the Java exception left pending, so the load error names the
  // class.
  jclass local = env->FindClass(name);
  if (local == nullptr) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// Finds the static valueOf of a boxing class. Both outputs are written straight into the handles
// and are usable only when true is returned.
bool box(JNIEnv *env, const char *name, const char *sig, jclass *cls, jmethodID *of) {
  *cls = global_class(env, name);
  return *cls != nullptr && (*of = env->GetStaticMethodID(*cls, "valueOf", sig)) != nullptr;
}

// Stops at the first name that cannot be found, because calling further JNI lookups with an
// exception pending is not allowed.
bool look_up(JNIEnv *env) {
  jclass meta = env->FindClass("cc/korvo/cdr/CDRMeta");
  if (meta == nullptr || (h.meta_pointer = env->GetFieldID(meta, "pointer", "J")) == nullptr) return false;
  // Only the field ID is kept, so the class reference can go; the same holds for the sequence
  // class below.
  env->DeleteLocalRef(meta);
  jclass seq = env->FindClass("cc/korvo/cdr/CDRSequence");
  if (seq == nullptr || (h.seq_pointer = env->GetFieldID(seq, "pointer", "J")) == nullptr ||
      (h.seq_element = env->GetFieldID(seq, "element", "J")) == nullptr ||
      (h.seq_kind = env->GetFieldID(seq, "kind", "C")) == nullptr ||
      (h.seq_values = env->GetMethodID(seq, "values", "()[Ljava/lang/Object;")) == nullptr)
    return false;
  env->DeleteLocalRef(seq);
  h.big_integer = global_class(env, "java/math/BigInteger");
  if (h.big_integer == nullptr ||
      (h.big_from_text = env->GetMethodID(h.big_integer, "<init>", "(Ljava/lang/String;)V")) == nullptr)
    return false;
  h.illegal_argument = global_class(env, "java/lang/IllegalArgumentException");
  // The value methods are looked up on Number, so one ID works for every boxed type and for
  // BigInteger by virtual dispatch.
  h.number = global_class(env, "java/lang/Number");
  if (h.illegal_argument == nullptr || h.number == nullptr) return false;
  if (!box(env, "java/lang/Boolean", "(Z)Ljava/lang/Boolean;", &h.boolean, &h.boolean_of) ||
      !box(env, "java/lang/Character", "(C)Ljava/lang/Character;", &h.character, &h.character_of) ||
      !box(env, "java/lang/Byte", "(B)Ljava/lang/Byte;", &h.byte, &h.byte_of) ||
      !box(env, "java/lang/Short", "(S)Ljava/lang/Short;", &h.short_, &h.short_of) ||
      !box(env, "java/lang/Integer", "(I)Ljava/lang/Integer;", &h.integer, &h.integer_of) ||
      !box(env, "java/lang/Long", "(J)Ljava/lang/Long;", &h.long_, &h.long_of) ||
      !box(env, "java/lang/Float", "(F)Ljava/lang/Float;", &h.float_, &h.float_of) ||
      !box(env, "java/lang/Double", "(D)Ljava/lang/Double;", &h.double_, &h.double_of))
    return false;
  // These come last because they are looked up on the class references stored above.
  return (h.boolean_value = env->GetMethodID(h.boolean, "booleanValue", "()Z")) != nullptr &&
         (h.char_value = env->GetMethodID(h.character, "charValue", "()C")) != nullptr &&
         (h.number_long = env->GetMethodID(h.number, "longValue", "()J")) != nullptr &&
         (h.number_float = env->GetMethodID(h.number, "floatValue", "()F")) != nullptr &&
         (h.number_double = env->GetMethodID(h.number, "doubleValue", "()D")) != nullptr;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_8) != JNI_OK) return JNI_ERR;
  // The handles are filled before any native is registered, so no native can run with an empty
  // one.
  if (!look_up(env)) return JNI_ERR;
  jclass cdr = env->FindClass("cc/korvo/cdr/CDR");
  if (cdr == nullptr) return JNI_ERR;
  // Binds the whole table in one call; it fails if the class declares no native method with one of
  // the names and signatures. The entry count comes from the array, so new rows need no change
  // here.
  const jint rc = env->RegisterNatives(cdr, kMethods, static_cast<jint>(sizeof kMethods / sizeof kMethods[0]));
  env->DeleteLocalRef(cdr);
  // Returning the version tells the virtual machine which JNI level the library needs; JNI_ERR
  // makes loading the library fail.
  return rc == JNI_OK ? JNI_VERSION_1_8 : JNI_ERR;
}
