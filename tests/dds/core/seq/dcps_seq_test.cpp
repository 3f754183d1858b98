// DCPS sequence types: the capacity rules, null answers, widening, element
// ownership of the string, property and tag sequences, and a round trip of
// every type generated from the same table as the functions.
#include <korvodds/cdr.h>
#include <korvodds/dcps_seq.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// ---- Every type, from the table ---------------------------------------------

template <typename E>
E sample_value() {
  // Static, so that the address returned for `void *` elements stays valid after the call.
  static int anchor;
  if constexpr (std::is_same_v<E, void *>) {
    return &anchor;
  } else if constexpr (std::is_pointer_v<E>) {
    return nullptr;  // owning types: a null element is theirs to hold and free
  } else {
    // A non-zero value with a sign, converted to the element type: a signed type keeps -3, an
    // 8-bit unsigned one holds 253. A zero would look the same as the neutral answer of a failed
    // read.
    return static_cast<E>(-3);
  }
}

// Compares object bytes, so one helper serves integers, floating-point values and pointers alike,
// and a floating-point element must come back bit for bit.
template <typename E>
bool same(E a, E b) {
  return std::memcmp(&a, &b, sizeof(E)) == 0;
}

// Builds one test from the T and E columns of a table row. One `add`, three from the array and one
// `add_at` make 5 elements in a sequence created for 2, so it has to grow. Reading from index 3
// with room for 8 yields the 2 that are left, and `remove` brings the length to 4. Owning pointer
// types use null elements, so the removed value needs no free.
#define ROUND_TRIP(T, E, KIND, CAPACITY, ELEMENTS)             \
  TEST(DcpsSeqEveryType, T) {                                  \
    using Elem = E;                                            \
    const Elem v = sample_value<Elem>();                       \
    dds_##T##Seq *seq = dds_##T##Seq_create(2);                \
    ASSERT_NE(seq, nullptr);                                   \
    EXPECT_EQ(dds_##T##Seq_capacity(seq), 2u);                 \
    EXPECT_EQ(dds_##T##Seq_add(seq, v), 1);                    \
    const Elem more[3] = {v, v, v};                            \
    EXPECT_EQ(dds_##T##Seq_add_array(seq, more, 3), 1);        \
    EXPECT_EQ(dds_##T##Seq_add_at(seq, 0, v), 1);              \
    EXPECT_EQ(dds_##T##Seq_length(seq), 5u);                   \
    EXPECT_GE(dds_##T##Seq_capacity(seq), 5u);                 \
    EXPECT_TRUE(same(dds_##T##Seq_get(seq, 4), v));            \
    Elem out[8] = {};                                          \
    EXPECT_EQ(dds_##T##Seq_get_array(seq, out, 3, 8), 2u);     \
    EXPECT_TRUE(same(out[1], v));                              \
    EXPECT_TRUE(same(dds_##T##Seq_remove(seq, 0), v));         \
    EXPECT_EQ(dds_##T##Seq_length(seq), 4u);                   \
    dds_##T##Seq *copy = dds_##T##Seq_clone(seq);              \
    ASSERT_NE(copy, nullptr);                                  \
    EXPECT_EQ(dds_##T##Seq_length(copy), 4u);                  \
    EXPECT_EQ(cdr_sequence_element_size(copy), sizeof(Elem));  \
    dds_##T##Seq_delete(copy);                                 \
    dds_##T##Seq_delete(seq);                                  \
    /* Null sequences answer the neutral value. */             \
    EXPECT_EQ(dds_##T##Seq_length(nullptr), 0u);               \
    EXPECT_EQ(dds_##T##Seq_capacity(nullptr), 0u);             \
    EXPECT_EQ(dds_##T##Seq_add(nullptr, v), 0);                \
    EXPECT_EQ(dds_##T##Seq_add_at(nullptr, 0, v), 0);          \
    EXPECT_EQ(dds_##T##Seq_add_array(nullptr, more, 3), 0);    \
    EXPECT_EQ(dds_##T##Seq_get_array(nullptr, out, 0, 8), 0u); \
    dds_##T##Seq_delete(nullptr);                              \
  }
// Expands to one test per row, so a type added to the table is covered without an edit here.
DDS_SEQ_TABLE(ROUND_TRIP)
#undef ROUND_TRIP

// ---- Capacity rules ------------------------------------------------------------

TEST(DcpsSeq, CreateCapacityRules) {
  // `create` returns the common `cdr_sequence` type, which lets sequences of different element
  // types share one loop and one delete call.
  struct Case {
    const char *what;
    std::function<cdr_sequence *()> create;
    uint32_t capacity;
    uint32_t element_size;
  };
  // The answer to a request depends on the type. Asking for 0 gives 1 for some types and stays 0
  // for strings, instance handles and representation ids. The two property sequences stop at 8, so
  // 100 and 9 both give 8 while 3 stays 3; a LongLong sequence keeps the full 100.
  const Case cases[] = {
      {"OctetSeq(0)", [] { return dds_OctetSeq_create(0); }, 1, 1},
      {"StringSeq(0)", [] { return dds_StringSeq_create(0); }, 0, 8},
      {"InstanceHandleSeq(0)", [] { return dds_InstanceHandleSeq_create(0); }, 0, 8},
      {"DataSeq(0)", [] { return dds_DataSeq_create(0); }, 1, 8},
      {"PropertySeq(100)", [] { return dds_PropertySeq_create(100); }, 8, 8},
      {"PropertySeq(3)", [] { return dds_PropertySeq_create(3); }, 3, 8},
      {"TagSeq(0)", [] { return dds_TagSeq_create(0); }, 1, 8},
      {"BinaryPropertySeq(9)", [] { return dds_BinaryPropertySeq_create(9); }, 8, 8},
      {"DataRepresentationIdSeq(0)", [] { return dds_DataRepresentationIdSeq_create(0); }, 0, 2},
      {"LongLongSeq(100)", [] { return dds_LongLongSeq_create(100); }, 100, 8},
      {"WcharSeq(0)", [] { return dds_WcharSeq_create(0); }, 1, 2},
      {"BooleanSeq2(0)", [] { return dds_BooleanSeq_create2(0, nullptr, nullptr); }, 1, 1},
  };
  for (const Case &c : cases) {
    cdr_sequence *seq = c.create();
    ASSERT_NE(seq, nullptr) << c.what;
    EXPECT_EQ(seq->capacity, c.capacity) << c.what;
    EXPECT_EQ(seq->element_size, c.element_size) << c.what;
    EXPECT_EQ(seq->length, 0u) << c.what;
    cdr_sequence_delete(seq);
  }
  // A sequence created with capacity 0 still grows.
  dds_StringSeq *s = dds_StringSeq_create(0);
  // The sequence takes over the duplicated text and frees it in the delete below, so the test must
  // not free it.
  EXPECT_EQ(dds_StringSeq_add(s, dds_strdup("x")), 1);
  EXPECT_EQ(dds_StringSeq_element_size(s), 8u);
  dds_StringSeq_delete(s);
}

TEST(DcpsSeq, NullAnswers) {
  // Representation ids answer -1 for a null sequence, where the other numeric types checked here
  // answer 0.
  EXPECT_EQ(dds_DataRepresentationIdSeq_get(nullptr, 0), -1);
  EXPECT_EQ(dds_DataRepresentationIdSeq_remove(nullptr, 0), -1);
  EXPECT_EQ(dds_ShortSeq_get(nullptr, 0), 0);
  EXPECT_EQ(dds_DataReaderSeq_get(nullptr, 0), nullptr);
  EXPECT_EQ(dds_DoubleSeq_remove(nullptr, 0), 0.0);
  EXPECT_EQ(dds_OctetSeq_toarray(nullptr), nullptr);
  EXPECT_EQ(dds_WstringSeq_element_size(nullptr), 0u);
  EXPECT_EQ(dds_StringSeq_clone(nullptr), nullptr);
  EXPECT_EQ(dds_TagSeq_clone(nullptr), nullptr);
  EXPECT_EQ(dds_LongSeq_clone(nullptr), nullptr);
  EXPECT_EQ(dds_StringSeq_copy(nullptr, nullptr), 0u);
  // Property sequences answer an empty one.
  for (cdr_sequence *empty : {dds_PropertySeq_clone(nullptr), dds_BinaryPropertySeq_clone(nullptr)}) {
    // The clone of a null property sequence is a real allocation with length 0 and capacity 1, so
    // the caller has to delete it like any other.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_EQ(empty->capacity, 1u);
    cdr_sequence_delete(empty);
  }
  // Out of range.
  dds_DataRepresentationIdSeq *ids = dds_DataRepresentationIdSeq_create(1);
  dds_DataRepresentationIdSeq_add(ids, 2);
  EXPECT_EQ(dds_DataRepresentationIdSeq_get(ids, 0), 2);
  // An index past the end gives 0, not the -1 that a null sequence gives, so callers can tell the
  // two cases apart.
  EXPECT_EQ(dds_DataRepresentationIdSeq_get(ids, 1), 0);
  dds_DataRepresentationIdSeq_delete(ids);
}

// ---- Kinds and widening --------------------------------------------------------

std::vector<uint64_t> hooked;
// Receives each added element already widened to 64 bits and appends it to `hooked`, in the order
// of the add calls across all sequences that use the hook.
void record_hook(cdr_sequence *, uint32_t, uint64_t value) {
  hooked.push_back(value);
}

TEST(DcpsSeq, ElementsAreWidenedWithTheirSignedness) {
  // `hooked` is shared at file scope, so values from an earlier run in the same process would
  // break the exact comparison below.
  hooked.clear();
  dds_ShortSeq *s = dds_ShortSeq_create2(1, record_hook, nullptr);
  dds_UnsignedShortSeq *u = dds_UnsignedShortSeq_create2(1, record_hook, nullptr);
  dds_CharSeq *c = dds_CharSeq_create2(1, record_hook, nullptr);
  dds_OctetSeq *o = dds_OctetSeq_create2(1, record_hook, nullptr);
  dds_ShortSeq_add(s, -1);
  dds_UnsignedShortSeq_add(u, 0xFFFF);
  dds_CharSeq_add(c, static_cast<char>(-2));
  dds_OctetSeq_add(o, 0xFE);
  // Signed elements are sign-extended and unsigned ones zero-extended: the short -1 becomes 64 one
  // bits, 0xFFFF stays 0xFFFF, the char -2 becomes 0xFFFFFFFFFFFFFFFE and the octet 0xFE stays
  // 0xFE.
  EXPECT_EQ(hooked, (std::vector<uint64_t>{~uint64_t{0}, 0xFFFF, ~uint64_t{1}, 0xFE}));
  EXPECT_EQ(dds_ShortSeq_get(s, 0), -1);
  EXPECT_EQ(dds_UnsignedShortSeq_toarray(u)[0], 0xFFFF);
  // A function of another width refuses the sequence.
  EXPECT_EQ(dds_LongSeq_add(s, 5), 0);
  // The refused 4-byte add must leave the 2-byte sequence untouched, so it still holds only the
  // -1.
  EXPECT_EQ(dds_ShortSeq_length(s), 1u);
  dds_ShortSeq_delete(s);
  dds_UnsignedShortSeq_delete(u);
  dds_CharSeq_delete(c);
  dds_OctetSeq_delete(o);

  dds_InstanceHandleSeq *h = dds_InstanceHandleSeq_create(0);
  // A negative handle must survive the trip through the 64-bit slot, here in a sequence that
  // starts with capacity 0.
  dds_InstanceHandleSeq_add(h, -5);
  EXPECT_EQ(dds_InstanceHandleSeq_get(h, 0), -5);
  dds_InstanceHandleSeq_delete(h);
}

// ---- Owning sequences ----------------------------------------------------------

std::vector<std::string> strings_of(const dds_StringSeq *seq) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < dds_StringSeq_length(seq); ++i) {
    const char *s = dds_StringSeq_get(seq, i);
    // A `std::string` cannot be built from a null pointer, so null elements get a marker and keep
    // their position in the comparison.
    out.push_back(s != nullptr ? s : "<null>");
  }
  return out;
}

TEST(DcpsSeqOwning, StringCopyAndClone) {
  dds_StringSeq *src = dds_StringSeq_create(4);
  dds_StringSeq_add(src, dds_strdup("a"));
  dds_StringSeq_add(src, nullptr);
  dds_StringSeq_add(src, dds_strdup("c"));
  dds_StringSeq *dst = dds_StringSeq_create(0);
  dds_StringSeq_add(dst, dds_strdup("old1"));  // freed by the copy
  dds_StringSeq_add(dst, dds_strdup("old2"));
  // The result counts the elements copied, the null one included. The destination has to drop its
  // two old texts and grow to take three.
  EXPECT_EQ(dds_StringSeq_copy(dst, src), 3u);
  EXPECT_EQ(strings_of(dst), (std::vector<std::string>{"a", "<null>", "c"}));
  // Both sequences free their texts, so a shared pointer would be freed twice at the end of the
  // test.
  EXPECT_NE(dds_StringSeq_get(dst, 0), dds_StringSeq_get(src, 0));
  // Copying frees the destination's texts first, which would destroy the source when both are the
  // same sequence; this case has to be recognised before that.
  EXPECT_EQ(dds_StringSeq_copy(dst, dst), 3u);  // copying onto itself keeps it
  EXPECT_EQ(strings_of(dst), strings_of(src));

  dds_StringSeq *clone = dds_StringSeq_clone(src);
  ASSERT_NE(clone, nullptr);
  // The clone takes over the capacity of 4, not the length of 3.
  EXPECT_EQ(dds_StringSeq_capacity(clone), 4u);
  EXPECT_EQ(strings_of(clone), strings_of(src));
  // Removing hands the text back to the caller.
  char *taken = dds_StringSeq_remove(clone, 0);
  EXPECT_STREQ(taken, "a");
  // A removed text no longer belongs to the sequence, and it is released with `free`, not through
  // a sequence call.
  std::free(taken);
  char *arr[2] = {};
  // After the removal the clone holds null and "c". The pointers written to `arr` are only lent,
  // so the test does not free them.
  EXPECT_EQ(dds_StringSeq_get_array(clone, arr, 0, 2), 2u);
  EXPECT_EQ(arr[0], nullptr);
  EXPECT_STREQ(arr[1], "c");

  dds_StringSeq *empty = dds_StringSeq_create(0);
  // An empty source is not a no-op: the three texts in `dst` are freed and its length drops to 0.
  EXPECT_EQ(dds_StringSeq_copy(dst, empty), 0u);
  EXPECT_EQ(dds_StringSeq_length(dst), 0u);
  dds_StringSeq_delete(empty);
  // Ends the test's ownership just as a plain delete does; `clone` must not be used after this
  // call.
  dds_StringSeq_delayed_delete(clone);
  dds_StringSeq_delete(dst);
  dds_StringSeq_delete(src);
}

// The sample sequences of the built-in keyed-string and bytes types own
// their samples with the texts and octet sequences inside: one check per
// type, over a sample made and read back by the row's two helpers.
template <typename Sample>
Sample *make_sample(const char *key, const char *value) {
  // Zeroed memory leaves every field that is not set below as null. It comes from the C allocator,
  // as the texts do, because the sequence that receives the sample will free it.
  auto *s = static_cast<Sample *>(std::calloc(1, sizeof(Sample)));
  // `dds_Bytes` has no `key` member, so the access has to be discarded at compile time; an
  // ordinary `if` would not build for that type.
  if constexpr (!std::is_same_v<Sample, dds_Bytes>) s->key = key != nullptr ? dds_strdup(key) : nullptr;
  if constexpr (std::is_same_v<Sample, dds_KeyedString>) {
    s->value = value != nullptr ? dds_strdup(value) : nullptr;
  } else if (value != nullptr) {
    s->value = dds_OctetSeq_create(4);
    // Octets are stored without the terminating zero, so "one" becomes 3 elements.
    dds_OctetSeq_add_array(s->value, reinterpret_cast<const uint8_t *>(value), uint32_t(std::strlen(value)));
  }
  return s;
}

// Turns a sample into text so that whole sequences can be compared by content. A keyed sample
// gives "k1=one", a `dds_Bytes` gives "=one", and missing parts and null samples get markers of
// their own.
template <typename Sample>
std::string describe(const Sample *s) {
  if (s == nullptr) return "<null>";
  std::string out;
  if constexpr (!std::is_same_v<Sample, dds_Bytes>) out += s->key != nullptr ? s->key : "<nokey>";
  out += "=";
  if constexpr (std::is_same_v<Sample, dds_KeyedString>) {
    out += s->value != nullptr ? s->value : "<novalue>";
  } else if (s->value == nullptr) {
    out += "<novalue>";
  } else {
    // Read by index up to the length, since an octet sequence carries no terminator.
    for (uint32_t i = 0; i < dds_OctetSeq_length(s->value); ++i) out += char(dds_OctetSeq_get(s->value, i));
  }
  return out;
}

// Runs the same ownership checks for each sample type; `Calls` supplies that type's functions as
// members. A failed ASSERT leaves only this helper, not the test that called it.
template <typename Sample, typename Calls>
void check_sample_sequence(const Calls &c) {
  cdr_sequence *src = c.create(4);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(c.element_size(src), sizeof(void *));
  c.add(src, make_sample<Sample>("k1", "one"));
  c.add(src, nullptr);
  c.add(src, make_sample<Sample>(nullptr, nullptr));
  c.add_at(src, 0, make_sample<Sample>("k0", "zero"));
  auto contents = [&](const cdr_sequence *seq) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < c.length(seq); ++i) out.push_back(describe(c.get(seq, i)));
    return out;
  };
  // The insertion at index 0 comes last and moves the others up. For keyed strings the contents
  // are "k0=zero", "k1=one", "<null>", "<nokey>=<novalue>".
  const std::vector<std::string> expected = contents(src);
  ASSERT_EQ(expected.size(), 4u);
  // The null sample was added at index 1 and sits at 2 after the insertion.
  EXPECT_EQ(expected[2], describe(static_cast<const Sample *>(nullptr)));

  // Copy into a sequence that holds samples: those are freed first (the
  // sanitizer build would report them otherwise), the copy is deep.
  cdr_sequence *dst = c.create2(0, nullptr, nullptr);
  ASSERT_NE(dst, nullptr);
  c.add(dst, make_sample<Sample>("old", "gone"));
  EXPECT_EQ(c.copy(dst, src), 4u);
  EXPECT_EQ(contents(dst), expected);
  EXPECT_NE(c.get(dst, 0), c.get(src, 0));
  EXPECT_EQ(c.get(dst, 2), nullptr);
  // A new sample struct is not enough for a deep copy: the key inside must be a new allocation
  // too, or both sequences would free the same text.
  if constexpr (!std::is_same_v<Sample, dds_Bytes>) {
    EXPECT_NE(c.get(dst, 0)->key, c.get(src, 0)->key);
  }
  // The same check for the nested octet sequence of the two bytes types. It is a separate object
  // that the sample owns, so sharing it would also lead to a double free.
  if constexpr (!std::is_same_v<Sample, dds_KeyedString>) {
    EXPECT_NE(c.get(dst, 0)->value, c.get(src, 0)->value);
  }

  // clone: the source's capacity, a deep copy.
  cdr_sequence *clone = c.clone(src);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(c.capacity(clone), c.capacity(src));
  EXPECT_EQ(contents(clone), expected);
  EXPECT_EQ(c.clone(nullptr), nullptr);
  // A null on either side answers 0, which is also the answer for an empty source, so the result
  // alone does not tell them apart.
  EXPECT_EQ(c.copy(nullptr, src), 0u);
  EXPECT_EQ(c.copy(dst, nullptr), 0u);

  // remove hands the sample to the caller; get_array lends pointers.
  Sample *taken = c.remove(clone, 0);
  EXPECT_EQ(describe(taken), expected[0]);
  cdr_sequence *holder = c.create(1);
  // Handing the sample to another sequence frees it along with its nested texts or octets, so no
  // separate release code is needed for each type.
  c.add(holder, taken);  // a sequence frees what it holds
  Sample *lent[4] = {};
  // Three samples are left after the removal, so only three of the four slots are filled. The lent
  // pointers stay owned by `clone` and are not used after it is destroyed.
  EXPECT_EQ(c.get_array(clone, lent, 0, 4), 3u);
  EXPECT_EQ(describe(lent[0]), expected[1]);
  EXPECT_EQ(c.get(clone, 7), nullptr);

  c.delayed_delete(holder);
  c.destroy(clone);
  c.destroy(dst);
  c.destroy(src);
  c.destroy(nullptr);
}

// Collects the functions of one sequence type under fixed member names, so that the template can
// write `c.add(...)` for any of them. Each member takes its type from the function itself, so
// arguments and results keep their real sample type without casts. A function the template starts
// to use has to be added here first.
#define SAMPLE_SEQUENCE_CALLS(T)                                                         \
  struct T##Calls {                                                                      \
    decltype(&dds_##T##Seq_create) create = dds_##T##Seq_create;                         \
    decltype(&dds_##T##Seq_create2) create2 = dds_##T##Seq_create2;                      \
    decltype(&dds_##T##Seq_length) length = dds_##T##Seq_length;                         \
    decltype(&dds_##T##Seq_capacity) capacity = dds_##T##Seq_capacity;                   \
    decltype(&dds_##T##Seq_element_size) element_size = dds_##T##Seq_element_size;       \
    decltype(&dds_##T##Seq_add) add = dds_##T##Seq_add;                                  \
    decltype(&dds_##T##Seq_add_at) add_at = dds_##T##Seq_add_at;                         \
    decltype(&dds_##T##Seq_remove) remove = dds_##T##Seq_remove;                         \
    decltype(&dds_##T##Seq_get) get = dds_##T##Seq_get;                                  \
    decltype(&dds_##T##Seq_get_array) get_array = dds_##T##Seq_get_array;                \
    decltype(&dds_##T##Seq_copy) copy = dds_##T##Seq_copy;                               \
    decltype(&dds_##T##Seq_clone) clone = dds_##T##Seq_clone;                            \
    decltype(&dds_##T##Seq_delete) destroy = dds_##T##Seq_delete;                        \
    decltype(&dds_##T##Seq_delayed_delete) delayed_delete = dds_##T##Seq_delayed_delete; \
  };
SAMPLE_SEQUENCE_CALLS(KeyedString)
SAMPLE_SEQUENCE_CALLS(Bytes)
SAMPLE_SEQUENCE_CALLS(KeyedBytes)
#undef SAMPLE_SEQUENCE_CALLS

TEST(DcpsSeqOwning, BuiltinSampleSequences) {
  {
    // All three runs fail at the same lines of the shared helper, so the trace names the type in
    // the message. The braces end each trace before the next type starts.
    SCOPED_TRACE("KeyedString");
    check_sample_sequence<dds_KeyedString>(KeyedStringCalls{});
  }
  {
    SCOPED_TRACE("Bytes");
    check_sample_sequence<dds_Bytes>(BytesCalls{});
  }
  {
    SCOPED_TRACE("KeyedBytes");
    check_sample_sequence<dds_KeyedBytes>(KeyedBytesCalls{});
  }
}

TEST(DcpsSeqOwning, WideStrings) {
  auto wide = [](const char16_t *s) {
    size_t n = std::char_traits<char16_t>::length(s);
    // Two bytes for each unit plus one unit for the terminator: "hi" takes 6 bytes. It is
    // allocated with `malloc` because the sequence will free it.
    auto *w = static_cast<uint16_t *>(std::malloc((n + 1) * 2));
    // The loop runs to n inclusive so that the terminating zero is copied as well; the length
    // function needs it to find the end.
    for (size_t i = 0; i <= n; ++i) w[i] = s[i];
    return w;
  };
  dds_WstringSeq *src = dds_WstringSeq_create(1);
  dds_WstringSeq_add(src, wide(u"hi"));
  dds_WstringSeq_add(src, nullptr);
  dds_WstringSeq *copy = dds_WstringSeq_clone(src);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(dds_WstringSeq_length(copy), 2u);
  const uint16_t *w = dds_WstringSeq_get(copy, 0);
  EXPECT_NE(w, dds_WstringSeq_get(src, 0));
  // The length is in 16-bit units and leaves out the terminator.
  EXPECT_EQ(cdr_wide_string_len(w), 2u);
  EXPECT_EQ(w[1], u'i');
  EXPECT_EQ(dds_WstringSeq_get(copy, 1), nullptr);
  dds_WstringSeq *dst = dds_WstringSeq_create(0);
  // The null element counts towards the result, and the destination has to grow from capacity 0.
  EXPECT_EQ(dds_WstringSeq_copy(dst, src), 2u);
  dds_WstringSeq_delete(dst);
  dds_WstringSeq_delete(copy);
  dds_WstringSeq_delete(src);
}

// Makes a property whose struct and two texts are separate allocations, all passed on to the
// sequence it is added to. A null name or value stays null, which the tests use to check that
// absent texts survive copying.
dds_Property_t *property(const char *name, const char *value, uint8_t propagate) {
  auto *p = static_cast<dds_Property_t *>(std::calloc(1, sizeof(dds_Property_t)));
  p->name = name != nullptr ? dds_strdup(name) : nullptr;
  p->value = value != nullptr ? dds_strdup(value) : nullptr;
  p->propagate = propagate;
  return p;
}

TEST(DcpsSeqOwning, Properties) {
  // Two 8-byte pointers and a one-byte flag make 17 bytes, padded to 24 for pointer alignment on a
  // 64-bit platform.
  EXPECT_EQ(sizeof(dds_Property_t), 24u);
  dds_PropertySeq *src = dds_PropertySeq_create(2);
  dds_PropertySeq_add(src, property("k", "v", 1));
  dds_PropertySeq_add(src, nullptr);
  dds_PropertySeq_add(src, property("n", nullptr, 0));
  dds_PropertySeq *clone = dds_PropertySeq_clone(src);
  ASSERT_NE(clone, nullptr);
  // The source was created for 2 and grew when the third element was added; the clone is sized to
  // what is held, unlike a string sequence's clone, which keeps the capacity.
  EXPECT_EQ(dds_PropertySeq_capacity(clone), 3u);  // the source's length
  ASSERT_EQ(dds_PropertySeq_length(clone), 3u);
  const dds_Property_t *p = dds_PropertySeq_get(clone, 0);
  EXPECT_NE(p, dds_PropertySeq_get(src, 0));
  EXPECT_STREQ(p->name, "k");
  EXPECT_STREQ(p->value, "v");
  EXPECT_EQ(p->propagate, 1);
  EXPECT_EQ(dds_PropertySeq_get(clone, 1), nullptr);
  // An absent value must stay null in the clone and not turn into an empty text.
  EXPECT_EQ(dds_PropertySeq_get(clone, 2)->value, nullptr);

  dds_PropertySeq *dst = dds_PropertySeq_create(1);
  dds_PropertySeq_add(dst, property("old", "gone", 0));
  EXPECT_EQ(dds_PropertySeq_copy(dst, src), 3u);
  // The last property is still at index 2, so the null element before it was copied in place and
  // not skipped.
  EXPECT_STREQ(dds_PropertySeq_get(dst, 2)->name, "n");
  dds_PropertySeq_delete(dst);
  dds_PropertySeq_delete(clone);
  dds_PropertySeq_delete(src);
}

TEST(DcpsSeqOwning, BinaryPropertiesAndTags) {
  auto *bp = static_cast<dds_BinaryProperty_t *>(std::calloc(1, sizeof(dds_BinaryProperty_t)));
  bp->name = dds_strdup("blob");
  // The property owns this nested sequence, so it is never deleted here. It is created for 2
  // octets and has to grow for the 3 added below.
  bp->value = dds_OctetSeq_create(2);
  const uint8_t bytes[3] = {1, 2, 3};
  dds_OctetSeq_add_array(bp->value, bytes, 3);
  bp->propagate = 1;
  dds_BinaryPropertySeq *src = dds_BinaryPropertySeq_create(5);
  dds_BinaryPropertySeq_add(src, bp);
  dds_BinaryPropertySeq *clone = dds_BinaryPropertySeq_clone(src);
  ASSERT_NE(clone, nullptr);
  // Only one property is held, so a capacity of 5 shows that this type does not shrink to the
  // length as the plain property sequence does.
  EXPECT_EQ(dds_BinaryPropertySeq_capacity(clone), 5u);  // the source's capacity
  const dds_BinaryProperty_t *c = dds_BinaryPropertySeq_get(clone, 0);
  ASSERT_NE(c, nullptr);
  // `bp` can still be read here because `src` owns it and is deleted only afterwards.
  EXPECT_NE(c->value, bp->value);
  EXPECT_EQ(dds_OctetSeq_length(c->value), 3u);
  EXPECT_EQ(dds_OctetSeq_toarray(c->value)[2], 3);
  EXPECT_EQ(c->propagate, 1);
  dds_BinaryPropertySeq_delete(clone);
  dds_BinaryPropertySeq_delete(src);

  auto *tag = static_cast<dds_Tag *>(std::calloc(1, sizeof(dds_Tag)));
  // Only the name is set; the zeroed `value` stays null and must be null in the clone too.
  tag->name = dds_strdup("t");
  dds_TagSeq *tags = dds_TagSeq_create(0);
  dds_TagSeq_add(tags, tag);
  dds_TagSeq_add(tags, nullptr);
  dds_TagSeq *tag_clone = dds_TagSeq_clone(tags);
  ASSERT_NE(tag_clone, nullptr);
  EXPECT_EQ(dds_TagSeq_length(tag_clone), 2u);
  EXPECT_STREQ(dds_TagSeq_get(tag_clone, 0)->name, "t");
  EXPECT_EQ(dds_TagSeq_get(tag_clone, 0)->value, nullptr);
  EXPECT_EQ(dds_TagSeq_get(tag_clone, 1), nullptr);
  dds_TagSeq *empty = dds_TagSeq_create(0);
  dds_TagSeq *empty_clone = dds_TagSeq_clone(empty);
  ASSERT_NE(empty_clone, nullptr);
  // An empty source gives a usable clone with room for one element, whereas a null tag sequence is
  // answered with null.
  EXPECT_EQ(dds_TagSeq_capacity(empty_clone), 1u);
  dds_TagSeq_delete(empty_clone);
  dds_TagSeq_delete(empty);
  dds_TagSeq_delete(tag_clone);
  dds_TagSeq_delete(tags);
}

TEST(DcpsSeq, Strdup) {
  char *s = dds_strdup("text");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "text");
  std::free(s);
  // Null in gives null out, so optional texts can be duplicated without a check by the caller.
  EXPECT_EQ(dds_strdup(nullptr), nullptr);
}

}  // namespace
