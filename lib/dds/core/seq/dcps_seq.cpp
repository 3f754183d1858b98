// DCPS sequence types: every dds_<T>Seq function is generated from the one
// table in dcps_seq.h; what differs between types (element kind, capacity
// rule, element ownership) is a policy chosen by the table's columns.
#include <korvodds/arch.h>
#include <korvodds/cdr.h>
#include <korvodds/dcps_seq.h>

#include "seq_records.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// ---- Element kinds: the typed cdr_sequence functions of one kind ----------

#define KORVO_SEQ_KIND(K, V)                                                                                      \
  struct kind_##K {                                                                                               \
    using value = V;                                                                                              \
    static int add(cdr_sequence *s, V v) { return cdr_sequence_add_##K(s, v); }                                   \
    static int add_at(cdr_sequence *s, uint32_t i, V v) { return cdr_sequence_add_at_##K(s, i, v); }              \
    static V remove(cdr_sequence *s, uint32_t i) { return cdr_sequence_remove_##K(s, i); }                        \
    static V get(const cdr_sequence *s, uint32_t i) { return cdr_sequence_get_##K(s, i); }                        \
    static int add_array(cdr_sequence *s, V const *a, uint32_t n) { return cdr_sequence_add_array_##K(s, a, n); } \
    static uint32_t get_array(const cdr_sequence *s, V *o, uint32_t start, uint32_t n) {                          \
      return cdr_sequence_get_array_##K(s, o, start, n);                                                          \
    }                                                                                                             \
  };
// The kind, not the stored type, picks the function family: wc and u16 both store uint16_t but
// call different cdr_sequence functions. Each struct has only static members, so Seq can take a
// kind as a type parameter.
KORVO_SEQ_KIND(uptr, uintptr_t)
KORVO_SEQ_KIND(str, char *)
KORVO_SEQ_KIND(wstr, uint16_t *)
KORVO_SEQ_KIND(c, char)
KORVO_SEQ_KIND(wc, uint16_t)
KORVO_SEQ_KIND(u8, uint8_t)
KORVO_SEQ_KIND(s16, int16_t)
KORVO_SEQ_KIND(u16, uint16_t)
KORVO_SEQ_KIND(s32, int32_t)
KORVO_SEQ_KIND(u32, uint32_t)
KORVO_SEQ_KIND(s64, int64_t)
KORVO_SEQ_KIND(u64, uint64_t)
KORVO_SEQ_KIND(f32, float)
KORVO_SEQ_KIND(f64, double)
#undef KORVO_SEQ_KIND

// Element type <-> stored word (handles and pointers travel as uintptr_t).
template <typename To, typename From>
To convert(From v) {
  // The branches are chosen at compile time because no single cast fits every pair: static_cast
  // cannot turn a pointer into an integer, and reinterpret_cast cannot convert between arithmetic
  // types such as float and double.
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_pointer_v<To> || std::is_pointer_v<From>) {
    return reinterpret_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// ---- Capacity rules of create ---------------------------------------------

enum class Capacity { AS_GIVEN, ZERO_TO_ONE, AT_MOST_8 };

// With AT_MOST_8 a request for 0 gives 1, 5 gives 5 and 20 gives 8. ZERO_TO_ONE changes only 0, so
// 20 stays 20. The result is just what create asks for: cloning a 20-element sequence under
// AT_MOST_8 starts at 8 and depends on K::add to take the rest.
constexpr uint32_t capacity_for(Capacity rule, uint32_t n) {
  switch (rule) {
    case Capacity::AS_GIVEN:
      return n;
    case Capacity::ZERO_TO_ONE:
      return n == 0 ? 1 : n;
    case Capacity::AT_MOST_8:
      return n == 0 ? 1 : (n < 8 ? n : 8);
  }
  // Reached only by a value outside the three enumerators, which is then treated like AS_GIVEN.
  return n;
}

// ---- Element ownership ------------------------------------------------------

// Values or pointers stored as given.
struct WORDS {
  // Seq tests this flag with if constexpr, so a policy that sets it to false needs no duplicate or
  // release. It also means destroy leaves pointers stored under this policy alone.
  static constexpr bool owning = false;
};

// Owning policies: duplicate(in, &out) makes an independent copy (null stays
// null) and answers false when memory is short; release frees one element.
// kNullCloneIsEmpty: clone(null) answers an empty sequence instead of null.
// kCloneByLength: clone creates with the source's length, else its capacity.

bool duplicate_text(const char *in, char **out) {
  *out = in != nullptr ? dds_strdup(in) : nullptr;
  // A null result alone is ambiguous, so the input decides: null from null is a success, null from
  // a text is a failed allocation.
  return in == nullptr || *out != nullptr;
}

// Elements are single heap texts. Whatever a sequence with this policy holds when it is destroyed
// or overwritten by copy goes to std::free, so a pointer put into it must come from the malloc
// family and have no other owner.
struct STRINGS {
  static constexpr bool owning = true;
  static constexpr bool kNullCloneIsEmpty = false;
  static constexpr bool kCloneByLength = false;
  static bool duplicate(const char *in, char **out) { return duplicate_text(in, out); }
  static void release(char *e) { std::free(e); }
};

struct WSTRINGS {
  static constexpr bool owning = true;
  static constexpr bool kNullCloneIsEmpty = false;
  static constexpr bool kCloneByLength = false;
  static bool duplicate(const uint16_t *in, uint16_t **out) {
    *out = dds_wcsdup(in);
    return in == nullptr || *out != nullptr;
  }
  // Pairs with the std::malloc in dds_wcsdup; the two have to change together.
  static void release(uint16_t *e) { std::free(e); }
};

// The owned fields of a record: texts and octet sequences.
bool duplicate_field(const char *in, char **out) {
  return duplicate_text(in, out);
}
// The overload for a field that is itself a sequence. Records picks between this and the text
// version by the field's type, so a new type of owned field needs both a duplicate_field and a
// release_field overload.
bool duplicate_field(const cdr_sequence *in, cdr_sequence **out) {
  *out = dds_OctetSeq_clone(in);
  return in == nullptr || *out != nullptr;
}
void release_field(char *e) {
  std::free(e);
}
void release_field(cdr_sequence *e) {
  dds_OctetSeq_delete(e);
}

// Records whose `Fields` (members) are owned; their other members are plain
// values copied as they are.
template <typename Record, bool NullCloneIsEmpty, bool CloneByLength, auto... Fields>
struct Records {
  static constexpr bool owning = true;
  static constexpr bool kNullCloneIsEmpty = NullCloneIsEmpty;
  static constexpr bool kCloneByLength = CloneByLength;

  // Works in three steps: a plain struct assignment brings over the unowned members, the owned
  // pointers are cleared so that the copy never shares them with the source, and then each owned
  // field is duplicated. On failure *out stays null and nothing remains allocated.
  static bool duplicate(const Record *in, Record **out) {
    *out = nullptr;
    if (in == nullptr) return true;
    auto *copy = static_cast<Record *>(std::calloc(1, sizeof(Record)));
    if (copy == nullptr) return false;
    *copy = *in;
    ((copy->*Fields = nullptr), ...);
    // In the fold below, duplicate_field stands to the left of && ok, so it runs for every field
    // even after one has failed. An earlier failure still sticks: with results false, then true,
    // ok ends as false.
    bool ok = true;
    ((ok = duplicate_field(in->*Fields, &(copy->*Fields)) && ok), ...);
    if (!ok) {
      // Fields that were duplicated before or after the failing one are freed here together with
      // the record; a field that failed is null.
      release(copy);
      return false;
    }
    *out = copy;
    return true;
  }

  // Frees the owned fields before the record, because their pointers are read from the record
  // itself. A null record is accepted, which lets callers pass on a null element unchecked.
  static void release(Record *e) {
    if (e == nullptr) return;
    (release_field(e->*Fields), ...);
    std::free(e);
  }
};

using PROPERTIES = Records<dds_Property_t, true, true, &dds_Property_t::name, &dds_Property_t::value>;
using BINARY_PROPERTIES =
    Records<dds_BinaryProperty_t, true, false, &dds_BinaryProperty_t::name, &dds_BinaryProperty_t::value>;
using TAGS = Records<dds_Tag, false, true, &dds_Tag::name, &dds_Tag::value>;
// Samples of the built-in keyed-string and bytes types.
using KEYED_STRINGS = Records<dds_KeyedString, false, false, &dds_KeyedString::key, &dds_KeyedString::value>;
using BYTES = Records<dds_Bytes, false, false, &dds_Bytes::value>;
using KEYED_BYTES = Records<dds_KeyedBytes, false, false, &dds_KeyedBytes::key, &dds_KeyedBytes::value>;

// ---- One row of the table -----------------------------------------------------

#define KORVO_SEQ_ROW(T, E, KIND, CAPACITY, ELEMENTS)        \
  struct Row_##T {                                           \
    using element = E;                                       \
    using kind = kind_##KIND;                                \
    using elements = ELEMENTS;                               \
    static constexpr Capacity capacity = Capacity::CAPACITY; \
  };
// Each table row becomes an empty struct that Seq reads at compile time. A policy has to fit in
// one macro argument, so a Records type, with its commas, can be used in the table only through an
// alias such as PROPERTIES.
DDS_SEQ_TABLE(KORVO_SEQ_ROW)
#undef KORVO_SEQ_ROW

// What get and remove answer for a null sequence.
template <typename Row>
typename Row::element null_element() {
  // Zero is a real representation here (XCDR_DATA_REPRESENTATION), so -1 is used to keep a null
  // sequence distinguishable from one holding that value.
  if constexpr (std::is_same_v<Row, Row_DataRepresentationId>) {
    return -1;
  } else {
    // Gives zero for numbers and null for pointers. For numbers this cannot be told from a stored
    // zero, so callers who care must check the sequence first.
    return typename Row::element{};
  }
}

// Joins one row's kind, capacity rule and ownership policy into the operations behind its public
// functions. It has no state of its own: everything lives in the cdr_sequence. Member functions
// are instantiated only when used, so copy, which needs duplicate and release, does no harm in
// rows with WORDS.
template <typename Row>
struct Seq {
  using E = typename Row::element;
  using K = typename Row::kind;
  using V = typename K::value;
  using Own = typename Row::elements;
  // The array functions reinterpret an E array as a V array, so with different sizes every element
  // after the first would be read from the wrong place.
  static_assert(sizeof(E) == sizeof(V), "an element must fill its stored word");

  static cdr_sequence *create(uint32_t n) { return cdr_sequence_create(capacity_for(Row::capacity, n), sizeof(V)); }
  // Applies the same capacity rule as create, so a row's rule holds with hooks too.
  static cdr_sequence *create2(uint32_t n, cdr_sequence_hook add_hook, cdr_sequence_hook remove_hook) {
    return cdr_sequence_create2(capacity_for(Row::capacity, n), sizeof(V), add_hook, remove_hook);
  }

  // Answers 0 for a null sequence, the same value that copy takes as a refused add.
  static int add(cdr_sequence *s, E e) { return s != nullptr ? K::add(s, convert<V>(e)) : 0; }
  static int add_at(cdr_sequence *s, uint32_t i, E e) { return s != nullptr ? K::add_at(s, i, convert<V>(e)) : 0; }
  // The element is handed back without being released. Under an owning policy the caller therefore
  // becomes responsible for freeing it.
  static E remove(cdr_sequence *s, uint32_t i) {
    return s != nullptr ? convert<E>(K::remove(s, i)) : null_element<Row>();
  }
  // Unlike remove, this leaves the element in the sequence. Under an owning policy the returned
  // pointer is only borrowed and must not be used after destroy, or after a copy into this
  // sequence.
  static E get(const cdr_sequence *s, uint32_t i) {
    return s != nullptr ? convert<E>(K::get(s, i)) : null_element<Row>();
  }
  // Element arrays are handed to the generic functions as arrays of their
  // stored word (same size; the generic functions copy bytes).
  static int add_array(cdr_sequence *s, const E *a, uint32_t n) {
    return s != nullptr ? K::add_array(s, reinterpret_cast<const V *>(a), n) : 0;
  }
  static uint32_t get_array(const cdr_sequence *s, E *out, uint32_t start, uint32_t n) {
    return s != nullptr ? K::get_array(s, reinterpret_cast<V *>(out), start, n) : 0;
  }

  // For owning policies the clone is all or nothing: either every element was duplicated or the
  // answer is null.
  static cdr_sequence *clone(const cdr_sequence *s) {
    if constexpr (!Own::owning) {
      return cdr_sequence_clone(s);
    } else {
      // Where kNullCloneIsEmpty is set, a null answer always means that creation or copying
      // failed, never that the source was null.
      if (s == nullptr) return Own::kNullCloneIsEmpty ? create(1) : nullptr;
      // For a source with 3 elements and capacity 10, cloning by length asks for 3 and cloning by
      // capacity asks for 10; the row's capacity rule is then applied to that number.
      cdr_sequence *c = create(Own::kCloneByLength ? s->length : s->capacity);
      if (c == nullptr) return nullptr;
      // If the third of 5 elements cannot be duplicated, copy answers 2; the two finished
      // duplicates are then freed along with the new sequence.
      if (copy(c, s) != s->length) {
        destroy(c);
        return nullptr;
      }
      return c;
    }
  }

  static void destroy(cdr_sequence *s) {
    if (s == nullptr) return;
    if constexpr (Own::owning) {
      // Counts from length down to 1 and uses i - 1 as the index, so 3 elements are released as 2,
      // 1, 0 and the unsigned counter never wraps. An empty sequence skips the loop.
      for (uint32_t i = s->length; i > 0; --i) Own::release(convert<E>(K::get(s, i - 1)));
    }
    // Must come last, since the loop above still reads the elements through the sequence.
    cdr_sequence_delete(s);
  }

  // Empties the destination (freeing its elements, last to first), then
  // appends a duplicate of each source element. Stops when memory runs
  // short; answers the number appended.
  static uint32_t copy(cdr_sequence *dst, const cdr_sequence *src) {
    // A null source leaves the destination as it was rather than emptying it. The answer 0 is also
    // given for an empty source, so it does not by itself mean failure.
    if (dst == nullptr || src == nullptr) return 0;
    // Answers the full length, just as a complete copy would, so a caller that compares the result
    // with the source length sees success.
    if (dst == src) return src->length;  // emptying first would lose the source
    while (dst->length > 0) Own::release(convert<E>(K::remove(dst, dst->length - 1)));
    uint32_t appended = 0;
    for (uint32_t i = 0; i < src->length; ++i) {
      E duplicate{};
      if (!Own::duplicate(convert<E>(K::get(src, i)), &duplicate)) break;
      // Ownership of the duplicate passes to the destination only when add accepts it. After a
      // refusal nothing else points to it, so it has to be released here.
      if (!K::add(dst, convert<V>(duplicate))) {
        Own::release(duplicate);
        break;
      }
      ++appended;
    }
    // After a short copy the destination keeps the leading duplicates and its former elements are
    // gone. Comparing this count with the source length is how clone detects the shortfall.
    return appended;
  }
};

}  // namespace

extern "C" {

char *dds_strdup(const char *text) {
  return arch_strdup(text);
}

// Copies 16-bit units up to the terminator. Null is answered both for a null text and for a failed
// allocation, so WSTRINGS::duplicate looks at its input to tell them apart.
uint16_t *dds_wcsdup(const uint16_t *text) {
  if (text == nullptr) return nullptr;
  // The length is widened to 64 bits before the terminator is added. Three units give (3 + 1) * 2
  // = 8 bytes: 6 are copied and unit 8 / 2 - 1 = 3 is set to zero. An empty text gives 2 bytes,
  // just the terminator.
  const uint64_t bytes = (uint64_t{cdr_wide_string_len(text)} + 1) * sizeof(uint16_t);
  auto *copy = static_cast<uint16_t *>(std::malloc(bytes));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, bytes - sizeof(uint16_t));
  copy[bytes / sizeof(uint16_t) - 1] = 0;
  return copy;
}

// The results of Seq are returned without a cast, so the sequence types of all rows are
// interchangeable to the compiler. Passing a sequence to another row's delete would compile and
// apply the wrong ownership policy.
#define KORVO_SEQ_DEFINE(T, E, KIND, CAPACITY, ELEMENTS)                                             \
  dds_##T##Seq *dds_##T##Seq_create(uint32_t capacity) {                                             \
    return Seq<Row_##T>::create(capacity);                                                           \
  }                                                                                                  \
  dds_##T##Seq *dds_##T##Seq_clone(const dds_##T##Seq *seq) {                                        \
    return Seq<Row_##T>::clone(seq);                                                                 \
  }                                                                                                  \
  void dds_##T##Seq_delete(dds_##T##Seq *seq) {                                                      \
    Seq<Row_##T>::destroy(seq);                                                                      \
  }                                                                                                  \
  uint32_t dds_##T##Seq_length(const dds_##T##Seq *seq) {                                            \
    return cdr_sequence_length(seq);                                                                 \
  }                                                                                                  \
  uint32_t dds_##T##Seq_capacity(const dds_##T##Seq *seq) {                                          \
    return cdr_sequence_capacity(seq);                                                               \
  }                                                                                                  \
  int dds_##T##Seq_add(dds_##T##Seq *seq, E element) {                                               \
    return Seq<Row_##T>::add(seq, element);                                                          \
  }                                                                                                  \
  int dds_##T##Seq_add_at(dds_##T##Seq *seq, uint32_t index, E element) {                            \
    return Seq<Row_##T>::add_at(seq, index, element);                                                \
  }                                                                                                  \
  E dds_##T##Seq_remove(dds_##T##Seq *seq, uint32_t index) {                                         \
    return Seq<Row_##T>::remove(seq, index);                                                         \
  }                                                                                                  \
  E dds_##T##Seq_get(const dds_##T##Seq *seq, uint32_t index) {                                      \
    return Seq<Row_##T>::get(seq, index);                                                            \
  }                                                                                                  \
  int dds_##T##Seq_add_array(dds_##T##Seq *seq, E const *array, uint32_t count) {                    \
    return Seq<Row_##T>::add_array(seq, array, count);                                               \
  }                                                                                                  \
  uint32_t dds_##T##Seq_get_array(const dds_##T##Seq *seq, E *out, uint32_t start, uint32_t count) { \
    return Seq<Row_##T>::get_array(seq, out, start, count);                                          \
  }
#define KORVO_SEQ_DEFINE_CREATE2(T)                                                                                  \
  dds_##T##Seq *dds_##T##Seq_create2(uint32_t capacity, cdr_sequence_hook add_hook, cdr_sequence_hook remove_hook) { \
    return Seq<Row_##T>::create2(capacity, add_hook, remove_hook);                                                   \
  }
#define KORVO_SEQ_DEFINE_ELEMENT_SIZE(T)                        \
  uint32_t dds_##T##Seq_element_size(const dds_##T##Seq *seq) { \
    return cdr_sequence_element_size(seq);                      \
  }
// E comes from the toarray list here, not from the row, so the size check in Seq does not cover
// it. The two have to be kept in step.
#define KORVO_SEQ_DEFINE_TOARRAY(T, E)                  \
  E *dds_##T##Seq_toarray(const dds_##T##Seq *seq) {    \
    return static_cast<E *>(cdr_sequence_toarray(seq)); \
  }

// The table produces the functions common to all types, the shorter lists the optional ones. A
// type in the create2 or copy list also needs a table row, since both use its Row struct, and one
// in the copy list needs an owning policy, or Seq::copy will not compile.
DDS_SEQ_TABLE(KORVO_SEQ_DEFINE)
DDS_SEQ_WITH_CREATE2(KORVO_SEQ_DEFINE_CREATE2)
DDS_SEQ_WITH_ELEMENT_SIZE(KORVO_SEQ_DEFINE_ELEMENT_SIZE)
DDS_SEQ_WITH_TOARRAY(KORVO_SEQ_DEFINE_TOARRAY)

#undef KORVO_SEQ_DEFINE
#undef KORVO_SEQ_DEFINE_CREATE2
#undef KORVO_SEQ_DEFINE_ELEMENT_SIZE
#undef KORVO_SEQ_DEFINE_TOARRAY

#define KORVO_SEQ_DEFINE_COPY(T)                                                      \
  uint32_t dds_##T##Seq_copy(dds_##T##Seq *destination, const dds_##T##Seq *source) { \
    return Seq<Row_##T>::copy(destination, source);                                   \
  }
#define KORVO_SEQ_DEFINE_DELAYED_DELETE(T)              \
  void dds_##T##Seq_delayed_delete(dds_##T##Seq *seq) { \
    dds_##T##Seq_delete(seq);                           \
  }
DDS_SEQ_WITH_COPY(KORVO_SEQ_DEFINE_COPY)
DDS_SEQ_WITH_DELAYED_DELETE(KORVO_SEQ_DEFINE_DELAYED_DELETE)
#undef KORVO_SEQ_DEFINE_COPY
#undef KORVO_SEQ_DEFINE_DELAYED_DELETE

}  // extern "C"

// These three let code elsewhere free a single record, for example one taken out with remove, by
// the same rule the sequences use: the name and value first, then the record. Null is accepted.
void seq_release_property(dds_Property_t *p) {
  PROPERTIES::release(p);
}
void seq_release_binary_property(dds_BinaryProperty_t *p) {
  BINARY_PROPERTIES::release(p);
}
void seq_release_tag(dds_Tag *t) {
  TAGS::release(t);
}
